// BLOB sub-tree repair (see the header file): the start by corruption code,
// the key callback that rebuilds index entries from header records, steps,
// and the finish that puts the sub-tree back in service.
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"

#include <stdio.h>

#include <string>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/disk/ml_strand_repair.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Written over the magic numbers during destruction. They differ from the live values, so the
// check reports a mismatch once destruction has begun.
constexpr uint32_t DEAD_TRAILING = 0xC97111E1;
constexpr uint32_t DEAD_LEADING = 0xA1316F17;

// Gives the last entry of the stack, or an empty string for a null or empty one. Use the text
// before the stack is destroyed or gets another entry.
const char *text_of(const ml_error_stack *e) { return e && e->count ? e->entries[e->count - 1] : ""; }

// Two digits per byte: a 16-byte tag gives 32 digits. The size passed is one larger to count the
// terminator that a string keeps after its last character. Zero bytes give an empty string without
// a call.
std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string h(2 * n, '0');
    if (n > 0) misc_bintohex_buf(bytes, n, h.data(), h.size() + 1);
    return h;
}

uint32_t setting(const bp_settings_t *s, uint64_t id) { return uint32_t(bp_settings_get_integer(s, id)); }

// Empty when file affinities are switched off, which callers turn into a null pointer. Otherwise
// the prefix is followed by the low 16 bits of the number: "BPBI" with 2 gives "BPBI0002", and
// with 0x12345 gives "BPBI2345".
std::string label(const bp_settings_t *s, const char *prefix, uint32_t number) {
    if (bp_settings_get_integer(s, BP_SETTINGS_FILE_AFFINITIES) == 0) return "";
    char b[16];
    snprintf(b, sizeof b, "%s%04X", prefix, number & 0xFFFF);
    return b;
}

// Exclusive lock held.
void update_corruption_code(bp_blob_bplus_tree_t *t, ml_log *log, const ml_error_stack *e) {
    // Reads the code from the error as the strand layer gave it, so callers run this before they
    // map the error for their own callers.
    if (e == nullptr) {
        ML_FAIL("Error stack is NULL.");
        return;
    }
    int32_t c = ml_error_stack_code(e);
    const uint32_t before = t->corruption_code;
    uint32_t code = before;
    // 301 is folded into 311, because the start accepts 311 for a rebuild but has no case for 301.
    // Codes not named here keep the recorded one: with 211 recorded, error 301 changes it to 311,
    // while an error such as 5 leaves 211.
    if (c == 311 || c == 301) code = 311;
    else if (c == 331 || c == 332 || c == 333) code = uint32_t(c);
    if (code != before && log != nullptr)
        ML_LOG(log, ml_log_level::Debug, "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", t->number,
               before, code);
    t->corruption_code = code;
}

}  // namespace

void bp_blob_bplus_tree_repair_check(const bp_blob_bplus_tree_repair_t *r) {
    if (r == nullptr) ML_FAIL("NULL BLOB B+ Tree Repair object.");
    else if (r->magic1 != BP_BLOB_BPLUS_TREE_REPAIR_MAGIC1 || r->magic2 != BP_BLOB_BPLUS_TREE_REPAIR_MAGIC2)
        ML_FAIL("BLOB B+ Tree Repair magic number mismatch.");
    else if (r->strand_repair == nullptr) ML_FAIL("NULL strand repair object.");
}

// Needs open files and gives null without them, which the whole-repair function turns into
// BP_ERROR_AGAIN. The tree is borrowed and has to outlive the repair object.
bp_blob_bplus_tree_repair_t *bp_blob_bplus_tree_repair_create(bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    if (t->strands == nullptr) {
        ML_FAIL("BLOB sub-tree 0x%08X files not open. %s", t->number, "Internal reference #240694AB");
        return nullptr;
    }
    auto *r = new bp_blob_bplus_tree_repair_t();
    r->magic1 = BP_BLOB_BPLUS_TREE_REPAIR_MAGIC1;
    r->tree = t;
    int64_t tenure = bp_settings_get_integer(t->settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD);
    if (tenure == 0) ML_FAIL("Invalid BLOB tenure threshold.");
    // Zero, negative values and values beyond 32 bits all become the largest 32-bit number, so the
    // threshold is never 0 and an instance given it does not look partly deleted.
    r->tenure_threshold = tenure <= 0 || tenure > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(tenure);
    // Without a states object the reference counts are taken as trusted; with one, only the value
    // 1 means trusted.
    r->counts_trusted = t->states == nullptr || bp_states_get(t->states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
    r->tag_width = t->tag_width;
    std::string one = label(t->settings, "BPBI", t->number), two = label(t->settings, "BPBJ", t->number);
    // The repair object itself is handed over as the callback's data, so it must stay at this
    // address until the strand repair is destroyed. The key width is the tag width and the user
    // data is one header of the current size, which the callback has to match.
    r->strand_repair = ml_strand_repair_create(
        t->strands, one.empty() ? nullptr : one.c_str(), two.empty() ? nullptr : two.c_str(),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE), uint32_t(t->tag_width),
        uint32_t(bp_blob_header_current_size()), setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE), bp_blob_bplus_tree_repair_rebuild_entry,
        r, t->repair_report_lines, t->index_io, t->data_io, t->log);
    // Set last, so an object that is only partly built does not pass the check.
    r->magic2 = BP_BLOB_BPLUS_TREE_REPAIR_MAGIC2;
    return r;
}

// Accepts null. The strand repair goes before the object because it holds a pointer to it as
// callback data.
void bp_blob_bplus_tree_repair_destroy(bp_blob_bplus_tree_repair_t *r) {
    if (r == nullptr) return;
    bp_blob_bplus_tree_repair_check(r);
    r->magic2 = DEAD_TRAILING;
    ml_strand_repair_destroy(r->strand_repair);
    r->magic1 = DEAD_LEADING;
    delete r;
}

// Decides for one chain whether it returns to the index. Every path returns null, so a chain that
// is left out is shown only by keep being false and the repair goes on with the next one.
ml_error_stack *bp_blob_bplus_tree_repair_rebuild_entry(void *data, bool *keep, std::vector<uint8_t> *key,
                                                        std::vector<uint8_t> *user_data, const uint8_t *first,
                                                        uint64_t length, uint64_t address, bool linked,
                                                        ml_log *log) {
    auto *r = static_cast<bp_blob_bplus_tree_repair_t *>(data);
    bp_blob_bplus_tree_t *t = r->tree;
    *keep = false;
    // The reader gets a copy of the pointer because it takes the cursor by address and may move
    // it.
    const uint8_t *cursor = first;
    bp_blob_header_t *h = nullptr;
    ml_error_stack *e = bp_blob_header_read_checked(t->settings, &cursor, length, 0, &h);
    if (e != nullptr) {
        // Not a header record of this sub-tree: left out, so that one damaged
        // chain does not fail every repair of the sub-tree.
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "BLOB sub-tree 0x%08X repair not recovering the data at address %lu: %s", t->number,
                   static_cast<unsigned long>(address), text_of(e));
        ml_error_stack_destroy(e);
        return nullptr;
    }
    // Both counts must be nonzero for a live instance. If either is 0, the instance was being
    // deleted, and indexing it again would bring it back.
    if (h->blob_references != 0 && h->blocklet_references != 0) {
        // Leaves out, without a log line, an instance whose header counts rows while no further
        // segment is linked. With blocklet_count 5 and linked false it is dropped; with
        // blocklet_count 0 an unlinked header is complete and is kept.
        if (!(!linked && h->blocklet_count > 0)) {
            // Only the BLOB reference count is replaced, and only in the new index entry built
            // here. The threshold gives the instance tenure, so a count that is too low cannot
            // make it look disposable.
            if (!r->counts_trusted) h->blob_references = r->tenure_threshold;
            h->version = 3;
            key->assign(h->tag, h->tag + h->tag_length);
            // Sized and zeroed before serialising, to the same width that was announced when the
            // strand repair was created.
            user_data->assign(bp_blob_header_current_size(), 0);
            bp_blob_header_serialise(h, user_data->data(), user_data->size());
            *keep = true;
        }
    } else if (log != nullptr) {
        ML_LOG(log, ml_log_level::Information,
               "BLOB sub-tree 0x%08X repair not recovering partially deleted BLOB %s at address %lu.", t->number,
               hex(h->tag, h->tag_length).c_str(), static_cast<unsigned long>(address));
    }
    // Reached by kept and skipped chains alike; the key and user data are copies, so the header
    // can go.
    bp_blob_header_destroy(h);
    return nullptr;
}

// Takes one of three ways by corruption code: recover files and then rebuild, rebuild at once, or
// refuse. The exclusive lock is released on every way out, and the steps then run without it.
ml_error_stack *bp_blob_bplus_tree_repair_start(bp_blob_bplus_tree_repair_t *r, ml_log *log) {
    bp_blob_bplus_tree_repair_check(r);
    bp_blob_bplus_tree_t *t = r->tree;
    uint32_t c = t->corruption_code;
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Repairing BLOB sub-tree 0x%08X with error code %u. This may take a while.",
               t->number, c);
    bp_blob_bplus_tree_lock(t, true);
    r->started = false;
    ml_error_stack *e = nullptr;
    bool rebuild = false;
    // These codes go through the recovery of directories and data before the rebuild. Each step
    // runs only if the one before it gave no error.
    if (c == 203 || c == 331 || c == 332 || c == 333 || c == 351) {
        if (c == 332 || c == 333) e = ml_strand_system_close_files(t->strands, log);
        if (e == nullptr) e = bp_blob_bplus_tree_recover_directories(t, log);
        bool created = false;
        if (e == nullptr)
            e = ml_strand_system_recreate_data(t->directory.c_str(), "blob",
                                               setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
                                               setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS),
                                               setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS),
                                               t->data_io, log, &created, 0);
        // This block only writes log lines. An error while looking for the index is dropped and
        // leaves it reported as missing, which does not change what the repair does.
        if (e == nullptr && log != nullptr) {
            if (created) {
                ML_LOG(log, ml_log_level::Information,
                       "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.", t->number);
            } else {
                bool index = false;
                ml_error_stack *x = ml_strand_system_index_exists(t->directory.c_str(), "blob", nullptr, log, &index, 0);
                if (x != nullptr) ml_error_stack_destroy(x);
                if (!index) ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X index reported missing, rebuilding.", t->number);
            }
        }
        // With 333 the files may only need opening again, so that is tried before the costly
        // rebuild.
        if (e == nullptr && c == 333) {
            ml_error_stack *x = bp_blob_bplus_tree_check_files(t);
            if (x == nullptr) {
                std::string two = label(t->settings, "BPBJ", t->number);
                x = ml_strand_system_reopen_files(t->strands, two.empty() ? nullptr : two.c_str(), log);
            }
            // Reopening worked, so started stays false: the next step reports finished at once,
            // and the finish skips the strand repair and goes on to prepare the index.
            if (x == nullptr) {
                bp_blob_bplus_tree_unlock(t, true);
                return nullptr;
            }
            // A failed reopening does not fail the repair. It may change the recorded code, for
            // example from 333 to 311, and the rebuild below still runs.
            update_corruption_code(t, log, x);
            ml_error_stack_destroy(x);
        }
        rebuild = e == nullptr;
    } else if (c == 211 || c == 311) {
        rebuild = true;
    } else {
        // Any other code, including 0 for a healthy sub-tree, ends here without touching the
        // files.
        e = ml_error_stack_create(BP_ERROR_LOGIC, "BLOB sub-tree 0x%08X repair failed. Error code %u is not repairable.",
                                  t->number, c);
    }
    if (rebuild) {
        e = ml_strand_repair_start(r->strand_repair, t->read_errors, log);
        if (e != nullptr) {
            // The recorded code is updated first, as the next line replaces the error with its
            // mapped form.
            update_corruption_code(t, log, e);
            e = bp_blob_bplus_tree_map_error(e, true);
        } else {
            // Set only once the strand repair is running; the step and the finish both decide by
            // this flag whether there is work for it.
            r->started = true;
            if (!r->counts_trusted) {
                // The callback will replace the counts with the tenure threshold, so the states
                // record that the BLOB reference counts are not valid.
                if (t->states != nullptr) bp_states_set(t->states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Warning,
                           "BLOB reference counts not trusted during BLOB tree rebuild. Giving all BLOBs tenure.");
            }
        }
    }
    if (e != nullptr && log != nullptr)
        ML_LOG(log, ml_log_level::Error, "BLOB sub-tree 0x%08X repair failed. %s", t->number, text_of(e));
    bp_blob_bplus_tree_unlock(t, true);
    return e;
}

bool bp_blob_bplus_tree_repair_step(bp_blob_bplus_tree_repair_t *r, ml_log *log, bool *back_off) {
    bp_blob_bplus_tree_repair_check(r);
    *back_off = false;
    // Nothing to scan when the start only reopened the files, so the caller's loop ends on its
    // first call.
    if (!r->started) return true;
    int64_t batch = bp_settings_get_integer(r->tree->settings, BP_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS);
    if (batch > 0xFFFFFFFFLL) ML_FAIL("Too many batch blocks for repair.");
    // A batch of 0 or less means 10000 units, and one beyond 32 bits is cut to the largest 32-bit
    // number; a setting of 500 is used as it is.
    uint32_t units = batch <= 0 ? 10000u : batch > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(batch);
    return ml_strand_repair_step(r->strand_repair, units, log, back_off);
}

void bp_blob_bplus_tree_repair_get_progress(bp_blob_bplus_tree_repair_t *r, uint64_t *done, uint64_t *remaining) {
    bp_blob_bplus_tree_repair_check(r);
    ml_strand_repair_get_progress(r->strand_repair, done, remaining);
}

// Ends the strand repair if one was started, opens the index, flushes, and only then declares the
// sub-tree healthy. Call it after the steps have reported finished. The exclusive lock is held
// from here until the sub-tree is back in service or the failure is recorded.
ml_error_stack *bp_blob_bplus_tree_repair_finish(bp_blob_bplus_tree_repair_t *r, ml_log *log,
                                                 bp_blob_bplus_tree_back_in_service_fn back_in_service, void *context) {
    bp_blob_bplus_tree_repair_check(r);
    bp_blob_bplus_tree_t *t = r->tree;
    bp_blob_bplus_tree_lock(t, true);
    // Both marks are cleared before anything can fail, so an early return cannot leave an older
    // verification standing.
    t->index_verified = false;
    t->fully_verified = false;
    ml_error_stack *e = nullptr;
    if (r->started) {
        e = ml_strand_repair_finish(r->strand_repair, log);
        // Cleared on success and failure alike, so a second finish does not end the same strand
        // repair twice.
        r->started = false;
        if (e != nullptr) {
            update_corruption_code(t, log, e);
            e = bp_blob_bplus_tree_map_error(e, true);
            if (ml_error_stack_code(e) == BP_ERROR_CANCELLED) {
                // Logged before the push, because the text shown is the last entry of the stack;
                // afterwards it would be the general line instead of the cause.
                if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X repair cancelled. %s", t->number, text_of(e));
                ml_error_stack_push(e, "BLOB sub-tree 0x%08X repair cancelled.", t->number);
            } else if (log != nullptr) {
                ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X repair failed. %s", t->number, text_of(e));
            }
            // This way out has no unlock of its own and leaves through this call. Its error is
            // dropped so that the caller gets the one from the repair.
            ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
            if (f != nullptr) ml_error_stack_destroy(f);
            return e;
        }
    }
    // Reached after a successful rebuild and also when the start only reopened the files.
    e = bp_blob_bplus_tree_prepare_index(t, log);
    if (e != nullptr) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Failed to open repaired BLOB sub-tree 0x%08X. %s", t->number, text_of(e));
        update_corruption_code(t, log, e);
        e = bp_blob_bplus_tree_map_error(e, true);
        ml_error_stack *f = bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
        if (f != nullptr) ml_error_stack_destroy(f);
        return e;
    }
    // Healthy again for the flush; the lock is kept until the sub-tree and
    // its caller's counts are back in service together.
    uint32_t code = t->corruption_code;
    // The old code is kept aside because the flush may still fail.
    t->corruption_code = 0;
    uint64_t size = 0;
    e = ml_strand_system_flush(t->strands, true, log, &size);
    if (e != nullptr) {
        e = bp_blob_bplus_tree_classify_error(t, log, bp_blob_bplus_tree_phase::write, "Internal reference #544F54D5.",
                                              e);
        // If the classification recorded no code of its own, the old one returns: with 211 before
        // and nothing recorded now, 211 is put back, so the sub-tree does not pass as healthy
        // after a failed flush and can be repaired again.
        if (t->corruption_code == 0) t->corruption_code = code;
        bp_blob_bplus_tree_notify_and_release(t, log);
        return e;
    }
    // Both sizes are made signed before subtracting, as the sub-tree may have shrunk: from 100 to
    // 40 gives -60, where unsigned numbers would wrap round to a huge value. The old size must be
    // read before the next line replaces it.
    bp_blob_bplus_tree_update_statistics(t, log, int64_t(size) - int64_t(t->size));
    t->size = size;
    // An index just rebuilt or reopened and flushed counts as verified, lightly and fully, until
    // the next change.
    t->index_verified = true;
    t->fully_verified = true;
    // Reset so that a later corruption is reported as a new one.
    t->corruption_reported = false;
    // Must stay before the unlock: other threads would otherwise see the sub-tree in service
    // before the caller has counted it.
    if (back_in_service != nullptr) back_in_service(context, t->number);
    bp_blob_bplus_tree_unlock(t, true);
    if (log != nullptr) ML_LOG(log, ml_log_level::Information, "BLOB sub-tree 0x%08X repair succeeded.", t->number);
    return nullptr;
}

// Destroys the repair object whether the start, a step or the finish failed. When the start fails,
// the steps and the finish are skipped, since the start has already released the lock and logged
// the failure.
ml_error_stack *bp_blob_bplus_tree_repair_run(bp_blob_bplus_tree_t *t, ml_log *log) {
    bp_blob_bplus_tree_repair_t *r = bp_blob_bplus_tree_repair_create(t);
    if (r == nullptr) return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open.", t->number);
    ml_error_stack *e = bp_blob_bplus_tree_repair_start(r, log);
    if (e == nullptr) {
        bool back_off = false;
        // The request to back off is not used here; the loop calls again at once and ends only
        // when a step reports finished.
        while (!bp_blob_bplus_tree_repair_step(r, log, &back_off)) {
        }
        e = bp_blob_bplus_tree_repair_finish(r, log);
    }
    bp_blob_bplus_tree_repair_destroy(r);
    return e;
}
