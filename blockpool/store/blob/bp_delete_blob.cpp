// Deleting BLOBs: the n-references and all-references deletes over the BLOB
// tree, and the batched release of an instance's rows in the cluster store
// (slot counts, duplicate copies and their index entries, compaction for
// reuse, the "Cancelled" remnant of a release cut short).
#include "blockpool/store/blob/bp_delete_blob.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_blocklet_quarantine.h"
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/blob/bp_remnant_clusters.h"
#include "blockpool/store/blob/bp_sort_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index.h"
#include "common/containers/array.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_observe.h"

namespace {

// Gives back the references that a BLOB's rows hold on blocklets in clusters, and removes
// instances left without any. Both public deletes run inside one frame that holds the tag's delete
// lock; they write an instance's lowered counts first and release its rows afterwards, so an
// interruption leaks space rather than releasing twice. Rows are gathered into batches, sorted,
// and released with one cluster held at a time. What a stopped release did not reach goes into a
// remnant BLOB, which a resume later releases through the same path. The batches of one release
// share a Release object and its statistics list.
constexpr uint32_t STAT_FILTERED_BYTES = 67;
constexpr uint32_t STAT_FILTERED_BLOCKLETS = 68;
constexpr uint32_t STAT_FILTERED_BLOBS = 69;
constexpr uint32_t STAT_BUDGET_LIMITED_BLOBS = 162;
constexpr uint32_t STAT_OP_DELETE_BLOB_COUNT = 20;
constexpr uint32_t STAT_NON_LINEAR_SEGMENT_BYTES = 436;
constexpr uint32_t STAT_NON_LINEAR_SEGMENT_COUNT = 437;
// Byte and blocklet pairs start at 0, 2 and 4: input totals, filtered totals of the released rows,
// and filtered totals of dropped duplicate copies. The last two use the same ids but stay apart,
// because only the first four amounts are later multiplied by the BLOB reference count. The list
// travels without a length and has BP_STAT_COUNT as its last id.
constexpr uint32_t LIST_LAYOUT[BP_DELETE_STATISTICS_PAIRS] = {
    BP_STAT_INPUT_BYTES, BP_STAT_INPUT_BLOCKLETS, STAT_FILTERED_BYTES, STAT_FILTERED_BLOCKLETS,
    STAT_FILTERED_BYTES, STAT_FILTERED_BLOCKLETS, BP_STAT_COUNT};

// Takes ownership of e: it is either stored as the first error or destroyed, so a follow-up
// failure neither hides the original cause nor leaks. The caller must not use e afterwards.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    if (e == nullptr) return;
    if (*first == nullptr)
        *first = e;
    else
        ml_error_stack_destroy(e);
}

std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    // The converter also writes a terminator, hence the size plus one: 3 bytes give 6 digits and
    // need 7 characters, the last of which is the string's own terminator.
    if (n != 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

const bp_settings_t *settings_of(const bp_delete_context_t *c) { return bp_blockpool_get_settings(c->blockpool); }
uint64_t setting(const bp_delete_context_t *c, uint64_t id) { return uint64_t(bp_settings_get_integer(settings_of(c), id)); }

bool terminated(const bp_delete_context_t *c) {
    // A callback in the context replaces the process-wide termination check; the two are not
    // combined.
    if (c->terminated != nullptr) return c->terminated(c->terminated_context);
    return ms_hard_termination_requested();
}

// Adds to the pair that starts at index first, which must be 0, 2 or 4 for bytes and blocklets to
// land in their own slots. The layout is checked on each call because the position alone decides
// which statistic an amount belongs to.
void add_list(bp_statistics_pair *list, uint32_t first, int64_t bytes, int64_t blocklets) {
    bp_delete_check_statistics_list(list);
    list[first].amount += bytes;
    list[first + 1].amount += blocklets;
}

// One release of rows: the state shared by its batches.
struct Release {
    const bp_delete_context_t *c;
    bp_blob_t *blob;
    ml_log *log;
    // Taken from a blocklet's count once for each row that names it, so a BLOB with two rows on
    // the same blocklet lowers that count twice.
    uint32_t blocklet_references;
    bool no_compaction;
    // Walks the rows from the last to the first and sorts each batch by first occurrence instead
    // of header position.
    bool reverse;
    bp_statistics_operation_t *operation;
    // Borrowed from the caller's stack: the amounts gathered by all batches meet here and are
    // subtracted once, at the end of the release.
    bp_statistics_pair *list;
    // Set when a row's blocklet could not be found or read. The release goes on, and one summary
    // warning follows if it ends without an error.
    bool missing = false;
    std::string tag_text;
    bool unrecorded = false;  // a record of clusters failed: not tried again
};

// Creates the quarantine at the first event, so a batch without trouble leaves the pointer null.
// release_batch owns the object and finishes it after its last cluster.
void quarantine_event(bp_blocklet_quarantine_t **q, const Release &r, bp_cluster_t *cluster, uint32_t slot,
                      const char *description, const char *text) {
    if (*q == nullptr) *q = bp_blocklet_quarantine_create(r.c->blockpool, r.blob, r.log);
    bp_blocklet_quarantine_add_event(*q, r.c->view, cluster, slot, description, text);
}

// Lowers one slot's count and reports the new value in now. An attempt to take more than is there
// becomes a quarantine event instead of an error, so the release carries on with the next record.
void decrement(bp_blocklet_quarantine_t **q, const Release &r, bp_cluster_t *cluster, uint32_t slot, uint32_t amount,
               uint32_t *now) {
    // Read before the decrement because the event text needs the old count, for example a count of
    // 1 lowered by 3.
    const uint32_t before = bp_cluster_get_blocklet_reference_count(cluster, slot);
    bool too_low = false;
    *now = bp_cluster_decrement_reference_count(cluster, bp_blockpool_get_statistics(r.c->blockpool), r.log, slot,
                                                amount, r.operation, &too_low);
    if (too_low) {
        char text[128];
        snprintf(text, sizeof text, "reference count was %u and we tried to decrement by %u", before, amount);
        quarantine_event(q, r, cluster, slot, BP_BLOCKLET_QUARANTINE_LOW_COUNTS, text);
    }
}

// Records clusters whose counts the release is about to change where they
// may never be written (bp_delete_context_t::record_clusters), for the next
// open to recount. A record that cannot be made is logged once and the
// release goes on: what a close then drops waits for a verify.
void record_before_release(Release &r, const std::vector<uint32_t> &clusters) {
    // Does nothing unless the context asks for records. After one failed attempt it also stays
    // silent for the rest of this release, which keeps the warning from being repeated for each
    // batch and copy.
    if (!r.c->record_clusters || r.unrecorded || clusters.empty() || r.c->blockpool == nullptr) return;
    const std::string path = bp_remnant_clusters_path(bp_blockpool_get_root_directory(r.c->blockpool));
    if (const ml::ErrorStackPtr e{bp_remnant_clusters_add(path, clusters)}) {
        r.unrecorded = true;
        ML_LOG(r.log, ml_log_level::Warning,
               "The clusters of BLOB %s's released references could not be recorded; if their counts are not "
               "written, a verify gives them back: %s",
               r.tag_text.c_str(), ml_error_stack_text(e.get(), 1));
    }
}

// Drops the duplicate copies of the kept hashes and their index entries.
ml_error_stack *drop_copies(bp_blocklet_quarantine_t **q, Release &r, uint32_t original,
                            const std::vector<std::vector<uint8_t>> &hashes) {
    const bp_delete_context_t *c = r.c;
    ml_error_stack *result = nullptr;
    // The copy cluster met last, with 0 for none. Its compaction waits until another cluster turns
    // up, so neighbouring copies share one pass: entries 7, 7, 9 compact cluster 7 once when 9
    // appears, and 9 after the loop.
    uint32_t previous = 0;
    for (const std::vector<uint8_t> &hash : hashes) {
        bp_cycle_lock lock;
        // The hash stays locked over the search, the decrement and the index delete, so others who
        // take the same lock cannot meet an index entry whose copy is already released.
        bp_index_lock_blocklet(c->index, r.log, &lock, hash.data());
        bool found = false;
        uint32_t entry = 0;
        bp_cluster_t *copy = nullptr;
        int32_t slot = -1;
        // A finder supplied by the context gets its own context pointer; the default one gets the
        // delete context, which it casts back to const. The original's cluster number is passed
        // along to be excluded from the search.
        bp_delete_find_copy_fn find = c->find_copy != nullptr ? c->find_copy : bp_delete_find_copy;
        void *find_context = c->find_copy != nullptr ? c->find_copy_context : const_cast<bp_delete_context_t *>(c);
        ml_error_stack *e = find(find_context, c->index, c->view, r.log, original, hash.data(), &lock, &found,
                                 &entry, &copy, &slot);
        bool keep_entry = false;
        // A search can succeed without a copy, in which case there is no count to lower and this
        // hash is simply done.
        if (e == nullptr && copy != nullptr && slot >= 0) {
            bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(copy);
            // Only a blocklet flagged as a copy may lose a reference here. Lowering another one
            // would take away a reference that belongs to some BLOB's row.
            if (!bp_cluster_blocklets_has_flags(table, uint32_t(slot), BP_CLUSTER_BLOCKLET_COPY)) {
                // An entry of the original's own kind: not ours to drop.
                ML_LOG(r.log, ml_log_level::Warning,
                       "Blocklet %u in cluster %u is not a blocklet copy; its index entry is kept.", uint32_t(slot),
                       entry);
                quarantine_event(q, r, copy, uint32_t(slot), BP_BLOCKLET_QUARANTINE_LOW_COUNTS,
                                 "index entry of a duplicate copy leads to a blocklet that is not a copy");
                keep_entry = true;
            } else {
                // The copy usually lies in a cluster that is not part of the batch's own record,
                // so it is recorded separately, before its count changes.
                record_before_release(r, {bp_cluster_get_number(copy)});
                uint32_t now = 0;
                decrement(q, r, copy, uint32_t(slot), 1, &now);
                // A copy is expected to hold a single reference. If some remain, that is logged
                // and quarantined, yet the index entry is still deleted below.
                if (now != 0) {
                    char text[128];
                    snprintf(text, sizeof text, "duplicate copy kept reference count %u after its release", now);
                    ML_LOG(r.log, ml_log_level::Warning, "Blocklet copy %u in cluster %u: %s.", uint32_t(slot),
                           entry, text);
                    quarantine_event(q, r, copy, uint32_t(slot), BP_BLOCKLET_QUARANTINE_LOW_COUNTS, text);
                }
                if (bp_cluster_blocklets_has_flags(table, uint32_t(slot), BP_CLUSTER_BLOCKLET_METADATA))
                    add_list(r.list, 4, bp_cluster_blocklets_get_length(table, uint32_t(slot)), 1);
            }
        }
        // Runs after the decrement and under the same lock. The entry stays if the search failed
        // or if it leads to a blocklet that is not a copy.
        if (e == nullptr && found && !keep_entry)
            e = bp_index_delete_entry(c->index, r.log, &lock, bp_cycle_lock_key_of(hash.data()), entry);
        bp_index_unlock(c->index, r.log, &lock);
        // The finder may hand back a cluster even when it reports nothing found, so the return
        // depends on the pointer and not on found.
        if (copy != nullptr) keep_first(&e, bp_cluster_view_put_cluster(c->view, copy, 0));
        // Done after the hash lock is released and the copy's cluster is put back. Only a change
        // of cluster triggers it, so the cluster still collecting releases is left for later.
        if (!r.no_compaction && found && previous != 0 && previous != entry) {
            ml_error_stack *x = bp_compact_cluster_number(c->index, c->view, previous, nullptr, nullptr, r.log);
            // Compaction only reclaims space, and the counts are already lowered. A cluster that
            // cannot be compacted at the moment is therefore no reason to stop the delete.
            if (ml_error_stack_code_or_zero(x) == BP_ERROR_AGAIN) ml_error_stack_destroy(x), x = nullptr;
            keep_first(&e, x);
        }
        if (found) previous = entry;
        keep_first(&result, e);
        // The hashes after a failure keep their copies and index entries; the last copy cluster is
        // still compacted below.
        if (result != nullptr) break;
    }
    // The loop compacts a cluster only when the next one appears, so the last one is left over for
    // this step.
    if (!r.no_compaction && previous != 0) {
        ml_error_stack *x = bp_compact_cluster_number(c->index, c->view, previous, nullptr, nullptr, r.log);
        if (ml_error_stack_code_or_zero(x) == BP_ERROR_AGAIN) ml_error_stack_destroy(x), x = nullptr;
        keep_first(&result, x);
    }
    return result;
}

// Checks the cluster in (compacted for reuse when a blocklet reached zero)
// and drops the copies of the kept hashes.
ml_error_stack *finish_cluster(bp_blocklet_quarantine_t **q, Release &r, bp_cluster_t *cluster, bool zero,
                               std::vector<std::vector<uint8_t>> *hashes) {
    // Taken now because the cluster is given back before drop_copies needs its number.
    const uint32_t number = bp_cluster_get_number(cluster);
    ml_error_stack *e = nullptr;
    // Without a blocklet at zero there is nothing new to reclaim, so the cluster just goes back to
    // the view. Callers clear their pointer after this call, whichever branch ran and whatever it
    // answered.
    if (!zero || r.no_compaction) {
        e = bp_cluster_view_put_cluster(r.c->view, cluster, 0);
    } else {
        e = bp_compact_cluster_for_reuse(r.c->index, r.c->view, cluster, nullptr, nullptr, r.log, true);
        if (ml_error_stack_code_or_zero(e) == BP_ERROR_AGAIN) ml_error_stack_destroy(e), e = nullptr;
    }
    // Copies are dropped only after the original's cluster has been given back, so this path does
    // not hold it while it locks hashes and fetches other clusters.
    if (e == nullptr && !hashes->empty()) e = drop_copies(q, r, number, *hashes);
    // Cleared after a failure too, so that the next cluster cannot inherit hashes that belong to
    // this one.
    hashes->clear();
    return e;
}

// Handles the records of one batch from *next on; *next ends at the first
// record not handled.
ml_error_stack *release_batch(Release &r, array *records, uint64_t *next) {
    const bp_delete_context_t *c = r.c;
    const uint64_t count = array_get_length(records);
    const uint64_t pool_width = bp_blockpool_get_hash_width(c->blockpool);
    // Full hashes can be compared only if the BLOB stores them in the pool's width. With another
    // width, a match on the hash key alone has to do.
    const bool full_hashes = pool_width == bp_blob_get_hash_width(r.blob);
    const bool references_required = bp_blob_test_flag(r.blob, BP_BLOB_FLAG_REFERENCES_REQUIRED);
    const uint64_t threshold = setting(c, BP_SETTINGS_DEDUPLICATE_THRESHOLD);
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(c->view);
    bp_blocklet_quarantine_t *q = nullptr;
    std::vector<uint32_t> clusters;
    for (uint64_t i = 0; i < count; i++) {
        const auto *rec = static_cast<const bp_sort_blocklet_t *>(array_get(records, i));
        // Skipping repeats of the last number keeps the vector short before the sort: clusters 5,
        // 5, 3, 5 are stored as 5, 3, 5 and end as 3, 5.
        if (clusters.empty() || clusters.back() != rec->cluster) clusters.push_back(rec->cluster);
    }
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    // Has to come before the first decrement, or a close in between could drop changes that no
    // record mentions.
    record_before_release(r, clusters);
    ml_error_stack *e = nullptr;
    // The journal learns of the batch's clusters before any count changes. If that fails, the
    // early return leaves *next untouched, so the caller still treats the whole batch as
    // unreleased.
    if (c->journal != nullptr) e = bp_session_journal_open_clusters(c->journal, r.log, clusters);
    if (e != nullptr) return e;

    // The held cluster, the zero flag and the hashes belong together: they build up over
    // neighbouring records of one cluster and are settled by finish_cluster when the number
    // changes or the loop ends.
    bp_cluster_t *held = nullptr;
    bool zero = false;
    std::vector<std::vector<uint8_t>> hashes;
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(r.blob);
    uint64_t i = *next;
    for (; i < count && e == nullptr; i++) {
        const auto *rec = static_cast<const bp_sort_blocklet_t *>(array_get(records, i));
        // Tested before the record is touched, so the index stays on it and this record goes to
        // the remnant with those behind it.
        if (terminated(c)) {
            e = ml_error_stack_create(BP_ERROR_CANCELLED, "Internal reference #85313D3A.");
            ml_error_stack_push(e, "Transaction has been canceled.");
            break;
        }
        // A row naming cluster 0 or one beyond the view's highest has no count to lower. It is
        // passed over as missing and counts as handled, so it does not reach a remnant.
        if (rec->cluster > highest || rec->cluster == 0) {
            r.missing = true;
            continue;
        }
        if (held == nullptr || bp_cluster_get_number(held) != rec->cluster) {
            if (held != nullptr) {
                // Settles the previous cluster before the next is fetched, so at most one is held
                // by this loop. If this fails, the current record has not been released and the
                // index still points at it.
                e = finish_cluster(&q, r, held, zero, &hashes);
                held = nullptr;
                zero = false;
                if (e != nullptr) break;
            }
            e = bp_cluster_view_get_cluster(c->view, r.log, rec->cluster, 0, &held);
            if (e != nullptr) {
                // A failed fetch may still have handed out a cluster, which must go back. Its own
                // error is dropped in favour of the fetch error.
                if (held != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(c->view, held, 0));
                held = nullptr;
                break;
            }
        }
        if (held == nullptr) continue;
        // Leaves the counts alone while the view reports this state for a BLOB that requires its
        // references. The record still counts as handled.
        if (references_required && bp_cluster_view_is_rcvol_active(c->view)) continue;
        std::vector<uint8_t> full;
        if (full_hashes) {
            // The row was read when the batch was gathered; a read that fails
            // now (the window moved on and the disk answers badly) leaves the
            // blocklet its references, as a missing one.
            ml_error_stack *x = bp_blob_get_blocklet(r.blob, rec->blocklet_index, r.log, row);
            if (x != nullptr) {
                ML_LOG(r.log, ml_log_level::Warning,
                       "Getting already-loaded BLOB blocklet %" PRIu64 " failed while deleting BLOB %s: %s",
                       rec->blocklet_index, r.tag_text.c_str(), ml_error_stack_text(x, 1));
                ml_error_stack_destroy(x);
                r.missing = true;
                continue;
            }
            full.resize(pool_width);
            bp_blob_blocklet_get_hash(row, full.data(), pool_width);
        }
        // Finds the slot by the short hash key alone, so two different blocklets with the same key
        // can be confused. The full hash comparison below settles it where the widths allow.
        const int64_t found = bp_cluster_find_blocklet_key(held, rec->hash_key);
        if (found < 0) {
            uint8_t key[8];
            // Lays the key out lowest byte first for the log: 0x0807060504030201 is printed as the
            // bytes 01 to 08.
            for (int b = 0; b < 8; b++) key[b] = uint8_t(rec->hash_key >> (8 * b));
            ML_LOG(r.log, ml_log_level::Warning,
                   "Error deleting blocklet with partial hash %s in cluster %u: blocklet is missing.",
                   hex(key, 8).c_str(), rec->cluster);
            r.missing = true;
            continue;
        }
        const uint32_t slot = uint32_t(found);
        bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(held);
        const uint8_t *stored = bp_cluster_blocklets_get_hash(table, slot);
        // Same key but different content: the count belongs to another blocklet and must not be
        // lowered. The slot is reported to the quarantine, and the row's own reference counts as
        // handled.
        if (full_hashes && !std::equal(full.begin(), full.end(), stored)) {
            char text[512];
            snprintf(text, sizeof text,
                     "partial hash %" PRIX64 " matched blocklet %u in cluster %u with full hash %s. BLOB being deleted "
                     "expected a blocklet with full hash %s.",
                     rec->hash_key, slot, rec->cluster, hex(stored, pool_width).c_str(),
                     hex(full.data(), pool_width).c_str());
            ML_LOG(r.log, ml_log_level::Warning, "Inconsistency found while deleting blocklet: %s", text);
            quarantine_event(&q, r, held, slot, BP_BLOCKLET_QUARANTINE_PARTIAL_HASH, text);
            continue;
        }
        uint32_t now = 0;
        decrement(&q, r, held, slot, r.blocklet_references, &now);
        // One slot at zero is enough to have the whole cluster compacted when it is finished.
        if (now == 0) zero = true;
        // A duplicate copy is kept only while the count is above the threshold. With a threshold
        // of 100, going from 150 to 149 keeps it, while going from 101 to 100 clears the flag and
        // queues the copy for removal.
        if ((now == 0 || now <= threshold) && bp_cluster_blocklets_has_flags(table, slot, BP_CLUSTER_BLOCKLET_COPIED)) {
            bp_cluster_set_blocklet_flags(held, slot, BP_CLUSTER_BLOCKLET_COPIED, false);
            const uint64_t w = bp_settings_get_hash_width(settings_of(c));
            // The bytes are copied out because the cluster is given back, and perhaps compacted,
            // before drop_copies reads them.
            hashes.emplace_back(stored, stored + w);
        }
        // Length and flags are read while the cluster is still held and not yet compacted. A
        // metadata blocklet of 4096 bytes adds 4096 and 1 to both the input pair and the filtered
        // pair.
        const uint32_t length = bp_cluster_blocklets_get_length(table, slot);
        add_list(r.list, 0, length, 1);
        if (bp_cluster_blocklets_has_flags(table, slot, BP_CLUSTER_BLOCKLET_METADATA)) add_list(r.list, 2, length, 1);
    }
    bp_blob_blocklet_destroy(row);
    *next = i;
    // The last cluster is settled after an error as well, since its counts may already be lowered.
    // An error from the loop takes precedence over one from here.
    if (held != nullptr) keep_first(&e, finish_cluster(&q, r, held, zero, &hashes));
    // Closes exactly the list opened above. Each exit after the opening passes here, so later code
    // must not return early from the loop.
    if (c->journal != nullptr) bp_session_journal_close_clusters(c->journal, r.log, clusters);
    ml_metrics_record("delete buffer blocklets", ml_metrics_now());
    if (q != nullptr) {
        // An object without events only needs finishing; the warning is for batches in which at
        // least one count or hash did not fit.
        if (bp_blocklet_quarantine_has_events(q))
            ML_LOG(r.log, ml_log_level::Warning,
                   "Blocklet reference counts were detected as untrusted while deleting BLOB %s with serial %u and "
                   "sequence number %" PRIu64 ", from BLOB tree %u.",
                   r.tag_text.c_str(), bp_blob_get_serial_number(r.blob), bp_blob_get_sequence_number(r.blob),
                   bp_blob_get_sub_tree_id(r.blob));
        bp_blocklet_quarantine_finish(q);
    }
    return e;
}

// Rows first .. first + count - 1 as batch records; pattern rows counted.
ml_error_stack *gather_batch(Release &r, uint64_t first, uint64_t count, array *records) {
    // The array is reused from batch to batch. After a read error it holds only part of the rows,
    // and the caller empties it.
    array_clear(records);
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(r.blob);
    std::unordered_map<uint32_t, uint64_t> first_met;  // cluster -> first row met (reverse)
    ml_error_stack *e = nullptr;
    for (uint64_t k = 0; k < count && e == nullptr; k++) {
        // In reverse the same range is walked from its end: first 4 and count 3 give rows 6, 5, 4.
        const uint64_t n = r.reverse ? first + count - 1 - k : first + k;
        e = bp_blob_get_blocklet(r.blob, n, r.log, row);
        if (e != nullptr) break;
        // A pattern row refers to no cluster, so it adds to the input totals here and never
        // becomes a record to release.
        if (bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_PATTERN)) {
            add_list(r.list, 0, bp_blob_blocklet_get_length(row), 1);
            continue;
        }
        const uint32_t cluster = bp_blob_blocklet_get_cluster(row);
        uint32_t position = 0xFFFFFFFF;
        e = bp_cluster_view_find_header_entry(r.c->view, cluster, &position);
        if (e != nullptr) break;
        bp_sort_blocklet_t rec;
        bp_sort_blocklet_init(&rec, cluster, bp_blob_blocklet_get_hash_key(row), position, n);
        // The first row met in a cluster is given to all of that cluster's records. If rows 9, 8,
        // 7 lie in clusters 4, 6, 4, they get 9, 8, 9, which lets the sort bring both records of
        // cluster 4 together.
        if (r.reverse) rec.first_occurrence = first_met.try_emplace(cluster, n).first->second;
        array_append(records, &rec);
    }
    bp_blob_blocklet_destroy(row);
    return e;
}

// Records the clusters of references a remnant holds that are not written
// (bp_remnant_clusters.h); a record that cannot be made is logged.
void note_unwritten(Release &r, const std::vector<uint32_t> &clusters) {
    // Unlike the record made before a release, this one depends neither on the context's
    // record_clusters setting nor on an earlier failure: the references listed here exist in
    // memory only.
    if (clusters.empty() || r.c->blockpool == nullptr) return;
    const std::string path = bp_remnant_clusters_path(bp_blockpool_get_root_directory(r.c->blockpool));
    if (ml_error_stack *e = bp_remnant_clusters_add(path, clusters)) {
        ML_LOG(r.log, ml_log_level::Warning,
               "The clusters of BLOB %s's unreleased references could not be recorded; if they are lost, a "
               "verify gives them back: %s",
               r.tag_text.c_str(), ml_error_stack_text(e, 1));
        ml_error_stack_destroy(e);
    }
}

// The references not yet released (the unhandled records of the batch
// from `handled`, then rows first .. first + count - 1) as a "Cancelled"
// remnant BLOB. It is written only once the view has written the counts
// it will take back (else a kill between the two could leave a remnant
// whose release takes back counts the disk never held); without that, or
// without room for it, the BLOB tree keeps it until there is. Answers
// whether they are held either way.
bool create_remnant(Release &r, array *records, uint64_t handled, uint64_t first, uint64_t count, uint32_t blob_refs,
                    bool counts_written) {
    std::vector<uint64_t> rows;
    // Records before the handled index are already released and must stay out, or a resume would
    // take their references a second time.
    for (uint64_t i = handled; i < array_get_length(records); i++)
        rows.push_back(static_cast<const bp_sort_blocklet_t *>(array_get(records, i))->blocklet_index);
    // The batch was sorted for release, so row order has to be restored. In a forward release the
    // rows appended next are higher, which makes the whole list ascending.
    std::sort(rows.begin(), rows.end());
    for (uint64_t n = first; n < first + count; n++) rows.push_back(n);
    // Nothing is left to hold, for example when the last cluster's compaction failed after all
    // rows had been handled.
    if (rows.empty()) return true;
    bp_blob_tree_remnant_t remnant{bp_blob_get_hash_width(r.blob), blob_refs, r.blocklet_references,
                                   bp_blob_new_blocklet_list(r.blob), {}};
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(r.blob);
    ml_error_stack *e = nullptr;
    // Rows are read again because the records carry only part of them. A failed read ends the
    // copy, leaving a list that is incomplete.
    for (uint64_t n : rows) {
        e = bp_blob_get_blocklet(r.blob, n, r.log, row);
        if (e != nullptr) break;
        bp_blob_blocklet_list_append_blocklet(remnant.rows, row);
        // Pattern rows go into the remnant's list too, but they add no cluster, since no count
        // stands behind them.
        if (!bp_blob_blocklet_has_flag(row, BP_BLOB_ROW_PATTERN))
            remnant.clusters.push_back(bp_blob_blocklet_get_cluster(row));
    }
    bp_blob_blocklet_destroy(row);
    std::sort(remnant.clusters.begin(), remnant.clusters.end());
    remnant.clusters.erase(std::unique(remnant.clusters.begin(), remnant.clusters.end()), remnant.clusters.end());
    if (e == nullptr && counts_written) e = bp_blob_tree_write_remnant(r.c->tree, r.log, &remnant);
    if (e == nullptr && counts_written) {
        // The written remnant no longer needs the list in memory. The branch that keeps the
        // remnant does not destroy it, because there the tree goes on using it.
        bp_blob_blocklet_list_destroy(remnant.rows);
        return true;
    }
    // Kept only in memory, they are lost to a kill or a close without room:
    // their clusters are recorded first, for the next open to recount.
    note_unwritten(r, remnant.clusters);
    // No error here means that the counts could not be written, so the remnant was not tried at
    // all. This case and a full disk both leave a complete list that can be written later.
    if (e == nullptr || ml_error_stack_code(e) == BP_ERROR_DISK_FULL) {
        ML_LOG(r.log, ml_log_level::Warning,
               "No room for the unreleased references of BLOB %s; they are kept until there is%s%s",
               r.tag_text.c_str(), e != nullptr ? ": " : ".", e != nullptr ? ml_error_stack_text(e, 1) : "");
        ml_error_stack_drop(e);
        bp_blob_tree_keep_remnant(r.c->tree, remnant);
        return true;
    }
    // Other errors, such as a row that cannot be read, end with the references held nowhere but in
    // the record of clusters made above.
    ML_LOG(r.log, ml_log_level::Warning, "Could not keep the unreleased references of BLOB %s: %s",
           r.tag_text.c_str(), ml_error_stack_text(e, 1));
    ml_error_stack_destroy(e);
    bp_blob_blocklet_list_destroy(remnant.rows);
    return false;
}

std::string tag_text_of(const bp_delete_context_t *c, const uint8_t *tag) {
    return hex(tag, bp_blob_tree_get_tag_width(c->tree));
}

void publish(const bp_delete_context_t *c, const char *name, const char *value) {
    if (c->observe != nullptr) ml_observe_set(c->observe, name, value);
}

// Takes k references of one instance out of the pool totals. With 1000 bytes in 4 blocklets and k
// at 3, the input loses 3000 bytes, 12 blocklets and 3 BLOBs. It is called only after the
// instance's write and release have succeeded.
void update_statistics(const bp_delete_context_t *c, bp_blob_t *blob, uint32_t k, bool whole,
                       bp_statistics_operation_t *operation, ml_log *log) {
    bp_statistics_t *s = bp_blockpool_get_statistics(c->blockpool);
    // Widened before the multiplications, so the products are formed in 64 bits.
    const int64_t n = k;
    const int64_t length = int64_t(bp_blob_get_length(blob));
    if (operation != nullptr) {
        // While the states report this condition the operation's figures are reset instead of
        // extended.
        if (bp_states_rcvol_preparing_or_rebuilding(bp_blockpool_get_states(c->blockpool)))
            bp_statistics_operation_init(operation);
        else
            bp_statistics_operation_add(operation, uint64_t(length * n), 0, 0);
    }
    bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOCKLETS, int64_t(bp_blob_get_blocklet_count(blob)) * n);
    bp_statistics_subtract(s, log, BP_STAT_INPUT_BYTES, length * n);
    bp_statistics_subtract(s, log, STAT_FILTERED_BLOCKLETS, int64_t(bp_blob_get_metadata_blocklet_count(blob)) * n);
    bp_statistics_subtract(s, log, STAT_FILTERED_BYTES, int64_t(bp_blob_get_metadata_length(blob)) * n);
    bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOBS, n);
    if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_subtract(s, log, STAT_FILTERED_BLOBS, n);
    // Counted once for an instance and not for each reference, so it changes only when the last
    // reference goes.
    if (whole && bp_blob_test_flag(blob, BP_BLOB_FLAG_BUDGET_LIMITED))
        bp_statistics_subtract(s, log, STAT_BUDGET_LIMITED_BLOBS, 1);
    // Size bucket and segment figures are taken back only for instances that carry this flag;
    // others leave those totals alone.
    if (bp_blob_test_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
        bp_statistics_subtract(s, log, bp_statistics_blob_size_bucket(uint64_t(length)), n);
        bp_statistics_subtract(s, log, STAT_NON_LINEAR_SEGMENT_BYTES, length * n);
        bp_statistics_subtract(s, log, STAT_NON_LINEAR_SEGMENT_COUNT,
                               int64_t(bp_blob_get_non_linear_segment_count(blob)) * n);
    }
}

// The common frame of both deletes: operation, lock, query; body runs the
// instance loop with the summed references.
template <typename Body>
ml_error_stack *delete_frame(const bp_delete_context_t *c, ml_log *log, const bp_delete_request_t *request,
                             bool all, Body body) {
    // Kept as text because the log, the published values and the error messages all use it.
    const std::string tag = tag_text_of(c, request->tag);
    const uint64_t start = ml_metrics_now();
    ml_error_stack *e = nullptr;
    if (c->start_operation != nullptr) e = c->start_operation(c->operation_context, log);
    // Nothing has been locked or published yet, and finish_operation is not called for an
    // operation that did not start.
    if (e != nullptr) {
        ml_error_stack_push(e, all ? "Error deleting all BLOB %s." : "Error deleting BLOB %s.", tag.c_str());
        return e;
    }
    bp_statistics_add(bp_blockpool_get_statistics(c->blockpool), log, STAT_OP_DELETE_BLOB_COUNT, 1);
    if (bp_blockpool_get_verbose(c->blockpool) != 0) {
        if (all)
            ML_LOG(log, ml_log_level::Information, "Deleting all BLOB %s.", tag.c_str());
        else
            ML_LOG(log, ml_log_level::Information, "Deleting %u BLOB %s.", request->amount, tag.c_str());
    }
    char amount[16];
    snprintf(amount, sizeof amount, "%u", request->amount);
    publish(c, "BLOB Tag", tag.c_str());
    publish(c, "Deletion Amount", all ? "ALL" : amount);
    bool locked = false;
    // A waiting request blocks for the tag lock; any other gets BP_ERROR_BUSY at once if the tag
    // is taken.
    if (request->wait) {
        e = bp_blob_tree_lock_tag(c->tree, request->tag, BP_BLOB_LOCK_DELETE);
        locked = e == nullptr;
    } else {
        locked = bp_blob_tree_try_lock_tag(c->tree, request->tag, BP_BLOB_LOCK_DELETE);
        if (!locked) e = ml_error_stack_create(BP_ERROR_BUSY, "BLOB is in use by another operation.");
    }
    // The body runs only with the tag locked, so its query, its writes and its tree changes see no
    // other holder of the delete lock.
    if (e == nullptr) e = body();
    if (e == nullptr) {
        if (c->observe != nullptr) {
            // The published values are removed only after a success; failing to remove them does
            // not fail the delete.
            ml_error_stack_drop(ml_observe_remove(c->observe, "BLOB Tag"));
            ml_error_stack_drop(ml_observe_remove(c->observe, "Deletion Amount"));
        }
    } else {
        ml_error_stack_push(e, all ? "Error deleting all BLOB %s." : "Error deleting BLOB %s.", tag.c_str());
    }
    // Given up only if it was obtained, and before the operation is finished, which is the reverse
    // of the order in which they were taken.
    if (locked) bp_blob_tree_unlock_tag(c->tree, request->tag, BP_BLOB_LOCK_DELETE);
    if (c->finish_operation != nullptr) c->finish_operation(c->operation_context);
    ml_metrics_record(all ? "delete BLOB (all references)" : "delete BLOB references", start);
    return e;
}

// The reference text tells apart the places that raise this error: a tag missing at the query, or
// instances that held no references.
ml_error_stack *not_in_pool(const char *reference, const bp_delete_context_t *c, const uint8_t *tag) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference %s.", reference);
    bp_error_add_blob_not_found(e, tag, bp_blob_tree_get_tag_width(c->tree));
    return e;
}

// After a failed write or release: a corruption is logged and dropped.
// Answers the error that ends the loop, if any.
ml_error_stack *after_instance_error(const bp_delete_context_t *c, ml_log *log, bp_blob_t *blob, ml_error_stack *e,
                                     bool mark_corrupt, const std::string &tag) {
    // The code is read once up front because the branches below decide by it, and the error itself
    // may be destroyed at the end.
    const int32_t code = ml_error_stack_code(e);
    // With both counts at zero, a cancelled or corrupt release has nothing left for this instance
    // to own, so it leaves the tree. The result of that deletion is dropped, since the first error
    // matters more.
    if (bp_delete_instance_is_removable(blob, code)) {
        ml_error_stack_drop(bp_blob_tree_delete_blob(c->tree, blob, log));
    } else if (code == BP_ERROR_CORRUPT && mark_corrupt) {
        const bool before = bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
        bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
        ml_error_stack *f = bp_blob_update_header(blob, false, true, log);
        // If the header cannot be written, the flag in memory goes back to its earlier value, so
        // memory does not claim a mark that storage lacks.
        if (f != nullptr) bp_blob_take_back_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT, before);
        ml_error_stack_drop(f);
    }
    // Corruption answers null and lets the caller's loop continue with the next instance. All
    // other errors go back to the caller, who then owns them.
    if (code != BP_ERROR_CORRUPT) return e;
    ML_LOG(log, ml_log_level::Warning,
           "BLOB blocklets or blocklet list was found to be corrupt while deleting BLOB %s. Not all blocklets could "
           "be deleted. May leak space in Blockpool. %s",
           tag.c_str(), ml_error_stack_text(e, 1));
    ml_error_stack_destroy(e);
    return nullptr;
}

}  // namespace

// Must run before the list reaches add_list or the final subtraction, as both check the ids
// against the layout.
void bp_delete_init_statistics_list(bp_statistics_pair *list) {
    for (uint32_t i = 0; i < BP_DELETE_STATISTICS_PAIRS; i++) list[i] = {LIST_LAYOUT[i], 0};
}

void bp_delete_check_statistics_list(const bp_statistics_pair *list) {
    for (uint32_t i = 0; i < BP_DELETE_STATISTICS_PAIRS; i++)
        ML_ASSERT(list[i].id == LIST_LAYOUT[i], "Unexpected statistics array.");
}

bool bp_delete_instance_is_removable(bp_blob_t *blob, int32_t error) {
    // Counts read from a stored header: one that owns blocklets without a
    // reference is damage a verify repairs, and stays.
    if (bp_blob_get_blob_reference_count(blob) != 0 || bp_blob_get_blocklet_reference_count(blob) != 0)
        return false;
    // With both counts at zero the error decides: success, cancellation and corruption allow
    // removal, while for example BP_ERROR_DISK_FULL leaves the instance in the tree.
    return error == 0 || error == BP_ERROR_CANCELLED || error == BP_ERROR_CORRUPT;
}

ml_error_stack *bp_delete_find_copy(void *context, bp_index *index, bp_cluster_view_t *view, ml_log *log,
                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock, bool *found,
                                    uint32_t *entry, bp_cluster_t **cluster, int32_t *slot) {
    // The context must be a delete context. drop_copies passes one only when no finder of the
    // caller's own is set.
    const auto *c = static_cast<const bp_delete_context_t *>(context);
    *found = false;
    *entry = 0;
    *cluster = nullptr;
    *slot = -1;
    const bp_blocklet_matcher_context_t matcher{index, bp_blockpool_get_statistics(c->blockpool),
                                                uint64_t(bp_settings_get_hash_width(settings_of(c)))};
    bool collision = false;
    ml_error_stack *e = bp_blocklet_matcher_find_for_delete(&matcher, view, log, nullptr, excluded, hash, lock,
                                                            cluster, slot, &collision);
    // Counts as found only with both a cluster and a slot. A cluster handed out without a slot
    // still has to be put back by the caller.
    if (e == nullptr && *cluster != nullptr && *slot >= 0) {
        *found = true;
        *entry = bp_cluster_get_number(*cluster);
    }
    return e;
}

// Releases the first rows of a BLOB in batches. The caller must already have written the
// instance's lowered counts. Rows left by an error are offered to a remnant here, so the caller
// must not release them again. A corrupt row list and missing blocklets are logged and answered as
// success.
ml_error_stack *bp_delete_blocklets(const bp_delete_context_t *c, bp_blob_t *blob, uint64_t rows,
                                    uint32_t blob_references, uint32_t blocklet_references, bool no_compaction,
                                    bool reverse, bool update_statistics, bp_statistics_operation_t *operation,
                                    ml_log *log) {
    // Without reference counting there are no counts to lower, so neither clusters nor statistics
    // are touched.
    if (setting(c, BP_SETTINGS_REFERENCE_COUNTING) == 0) return nullptr;
    const uint64_t start = ml_metrics_now();
    bp_statistics_pair list[BP_DELETE_STATISTICS_PAIRS];
    bp_delete_init_statistics_list(list);
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, tag.data());
    // The initializer is positional and must follow the order of the fields in Release; the text
    // is filled in on the next line.
    Release r{c, blob, log, blocklet_references, no_compaction, reverse, operation, list, false, {}};
    r.tag_text = hex(tag.data(), tag.size());
    const uint64_t batch = bp_sort_blocklet_batch_size(rows, setting(c, BP_SETTINGS_DELETE_BUFFER_SIZE));
    array *records = array_create(sizeof(bp_sort_blocklet_t));
    ml_error_stack *e = nullptr;
    uint64_t done = 0;
    uint64_t handled = 0;
    while (done < rows && e == nullptr) {
        const uint64_t l = std::min(batch, rows - done);
        // With 10 rows and batches of 4, a forward release takes rows 0-3, 4-7 and 8-9, and a
        // reverse one takes 6-9, 2-5 and 0-1.
        const uint64_t first = reverse ? rows - done - l : done;
        handled = 0;
        e = gather_batch(r, first, l, records);
        if (e != nullptr) {
            // Drops the partly gathered records. The done count has not moved, so a remnant would
            // pick up this whole batch by its row range instead, without listing rows twice.
            array_clear(records);
            if (ml_error_stack_code(e) != BP_ERROR_CORRUPT) break;
            ML_LOG(log, ml_log_level::Warning, "Error deleting blocklets, blocklet list corrupt. Ignored. %s",
                   ml_error_stack_text(e, 1));
            ml_error_stack_destroy(e);
            e = nullptr;
            // A corrupt list gives no dependable rows beyond this point. The rest is given up as
            // leaked space and the release ends without an error.
            done = rows;
            break;
        }
        if (reverse)
            bp_sort_blocklet_sort_by_first_occurrence(records);
        else
            bp_sort_blocklet_sort_by_header_position(records);
        e = release_batch(r, records, &handled);
        // Advances after a failure too, because the leftover part of this batch is described by
        // the records from handled on. Only rows outside the batch are still counted by range.
        done += l;
    }
    // Stopped part way (termination, no room for a compaction's index
    // write, a cluster that cannot be read): exactly the references not
    // yet released go to a remnant, which a later resume releases.
    if (e != nullptr) {
        // Writes the lowered counts first; whether that worked decides if the remnant may be
        // written now or only kept.
        ml_error_stack *f = bp_cluster_view_flush(c->view, log);
        // With 10 rows in batches of 4, a stop in the second batch after one record leaves done at
        // 8: the remnant gets the records from index 1 on plus rows 8 and 9, or rows 0 and 1 in
        // reverse.
        create_remnant(r, records, handled, reverse ? 0 : done, rows - done, blob_references, f == nullptr);
        ml_error_stack_drop(f);
    }
    array_destroy(records);
    if (e == nullptr && r.missing)
        ML_LOG(log, ml_log_level::Warning,
               "Error deleting BLOB %s blocklets %" PRIu64 "-%" PRIu64 ", some blocklets were missing. Ignored.",
               r.tag_text.c_str(), uint64_t(0), rows == 0 ? uint64_t(0) : rows - 1);
    // After an error the gathered amounts are always subtracted, since the delete loops update the
    // totals themselves only after a success. This keeps one release from being counted in both
    // places.
    if (e != nullptr || update_statistics) {
        bp_delete_check_statistics_list(list);
        // A row was released once on behalf of all BLOB references, but the input and filtered
        // totals count it for each of them. With 3 references, 1000 bytes become 3000. The copy
        // pair at 4 stays as it is, because one copy served them all.
        for (uint32_t i = 0; i < 4; i++) list[i].amount *= blob_references;
        bp_statistics_t *s = bp_blockpool_get_statistics(c->blockpool);
        bp_statistics_subtract_list(s, log, list);
        ml_error_stack_drop(bp_blockpool_save_statistics_if_changed(c->blockpool, log));
    }
    ml_metrics_record("delete blocklets range", start);
    return e;
}

// Releases all rows and subtracts the gathered statistics itself, without an operation to update.
// The resume of remnants uses this form, as it does no totals of its own.
ml_error_stack *bp_delete_blob_blocklets(const bp_delete_context_t *c, bp_blob_t *blob, uint32_t blob_references,
                                         uint32_t blocklet_references, bool no_compaction, bool reverse, ml_log *log) {
    return bp_delete_blocklets(c, blob, bp_blob_get_blocklet_count(blob), blob_references, blocklet_references,
                               no_compaction, reverse, true, nullptr, log);
}

// Takes the requested number of references from the tag's instances, one instance after another. A
// request above the total is refused before anything changes, and a tag at or above the tenure
// threshold is left as it is and answered as success.
ml_error_stack *bp_delete_blob_references(const bp_delete_context_t *c, ml_log *log,
                                          const bp_delete_request_t *request, bp_statistics_operation_t *operation) {
    ML_ASSERT(request->amount != 0, "Reference count is zero.");
    // Answered before the frame is entered, so no operation is started and no lock is taken for a
    // request that has to be repeated later.
    if (!request->no_compaction && bp_states_get(bp_blockpool_get_states(c->blockpool), BP_STATES_COMPACT_DISABLED) == 1)
        return ml_error_stack_create(BP_ERROR_AGAIN, "Compact operations are temporarily unavailable.");
    const std::string tag = tag_text_of(c, request->tag);
    return delete_frame(c, log, request, false, [&]() -> ml_error_stack * {
        bool exists = false;
        uint32_t sum = 0;
        ml_error_stack *e = bp_blob_tree_query_blob(c->tree, request->tag, BP_BLOB_LOCK_UNLOCKED, &exists, &sum,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (e != nullptr) return e;
        char text[16];
        snprintf(text, sizeof text, "%u", sum);
        publish(c, "BLOB References", text);
        if (!exists) return not_in_pool("#C0FE74EE", c, request->tag);
        // A sum of zero passes on purpose: the loop may still clear away an instance without
        // references, and the not-found error follows afterwards.
        if (sum > 0 && sum < request->amount) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #70A670D8.");
            ml_error_stack_push(e, "The delete reference count argument is higher than the BLOB reference count.");
            return e;
        }
        if (sum >= setting(c, BP_SETTINGS_BLOB_TENURE_THRESHOLD)) return nullptr;
        // Opened only after all refusals, and before the first write. From here on, the exits go
        // through the close below.
        if (c->journal != nullptr) e = bp_session_journal_open_blob(c->journal, log, request->tag);
        if (e != nullptr) return e;
        uint32_t n = request->amount;
        const uint64_t tenure = setting(c, BP_SETTINGS_BLOB_TENURE_THRESHOLD);
        while (n > 0 && e == nullptr) {
            bp_blob_t *blob = nullptr;
            bool skipped = false;
            e = bp_blob_tree_find_blob(c->tree, request->tag, BP_BLOB_LOCK_UNLOCKED, false,
                                       bp_blob_tree_completeness::complete, log, &skipped, &blob);
            if (e != nullptr) break;
            // Running out of instances is an internal error if the query counted references. With
            // a sum of zero it is just the end of the loop.
            if (blob == nullptr) {
                if (sum > 0) e = ml_error_stack_create(BP_ERROR_INTERNAL, "Internal reference #10982C8C.");
                break;
            }
            const uint32_t refs = bp_blob_get_blob_reference_count(blob);
            // An instance gives at most what it has. For an amount of 5 and instances with 2 and 4
            // references, the first gives 2 and goes, and the second gives 3 and stays with 1.
            const uint32_t k = std::min(n, refs);
            n -= k;
            ML_ASSERT(refs < tenure, "Attempting to delete tenured BLOB.");
            const uint64_t write_start = ml_metrics_now();
            ml_error_stack *x = nullptr;
            if (k < refs) {
                // The instance lives on with fewer BLOB references, so its rows keep their
                // references on the blocklets.
                bp_blob_subtract_reference_counts(blob, k, 0);
                x = bp_blob_write(blob, log);
            } else {
                // Saved before the subtraction brings it to zero, since the release needs the
                // amount that each row has to give back.
                const uint32_t m = bp_blob_get_blocklet_reference_count(blob);
                // Both counts reach storage as zero before any row is released. Stopping in
                // between leaves blocklets with too many references instead of an instance that
                // could release them again.
                bp_blob_subtract_reference_counts(blob, k, m);
                x = bp_blob_write(blob, log);
                // Passes false for the statistics because update_statistics subtracts the
                // instance's totals after a success; a failed release subtracts its own share.
                if (x == nullptr && m > 0)
                    x = bp_delete_blocklets(c, blob, bp_blob_get_blocklet_count(blob), k, m, request->no_compaction,
                                            false, false, operation, log);
            }
            ml_metrics_record("delete BLOB (update BLOB refcount)", write_start);
            if (x == nullptr) {
                update_statistics(c, blob, k, k == refs, operation, log);
                // Only an instance with both counts at zero leaves the tree; one that was merely
                // reduced is kept by this test.
                if (bp_delete_instance_is_removable(blob, 0)) x = bp_blob_tree_delete_blob(c->tree, blob, log);
            }
            // A corruption comes back as null and the loop continues; other errors end it.
            if (x != nullptr) e = after_instance_error(c, log, blob, x, true, tag);
            bp_blob_destroy(blob, log);
            // The amount left would never shrink on an instance with zero references, so without
            // this exit the loop might not end.
            if (k == 0) break;  // an instance without references: nothing more to take
        }
        if (c->journal != nullptr) bp_session_journal_close_blob(c->journal, log, request->tag);
        if (e == nullptr && sum == 0) e = not_in_pool("#C043AB70", c, request->tag);
        return e;
    });
}

// Removes each instance of the tag whatever its count, without the amount and tenure checks of the
// other delete. Instances whose blocklet count has reached the tenure threshold disappear, but
// their rows are not released.
ml_error_stack *bp_delete_blob_all(const bp_delete_context_t *c, ml_log *log, const bp_delete_request_t *request,
                                   bp_statistics_operation_t *operation) {
    const std::string tag = tag_text_of(c, request->tag);
    return delete_frame(c, log, request, true, [&]() -> ml_error_stack * {
        bool exists = false;
        uint32_t sum = 0;
        ml_error_stack *e = bp_blob_tree_query_blob(c->tree, request->tag, BP_BLOB_LOCK_UNLOCKED, &exists, &sum,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (e != nullptr) return e;
        char text[16];
        snprintf(text, sizeof text, "%u", sum);
        publish(c, "BLOB References", text);
        if (!exists) return not_in_pool("#2C63ADEC", c, request->tag);
        if (c->journal != nullptr) e = bp_session_journal_open_blob(c->journal, log, request->tag);
        if (e != nullptr) return e;
        const uint64_t tenure = setting(c, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD);
        uint64_t released = 0;
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_tag(c->tree, request->tag, BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
        while (e == nullptr) {
            bp_blob_t *blob = nullptr;
            e = bp_blob_tree_iterator_next(it, log, &blob);
            if (e != nullptr || blob == nullptr) break;
            const uint32_t refs = bp_blob_get_blob_reference_count(blob);
            const uint32_t m = bp_blob_get_blocklet_reference_count(blob);
            // Only tells whether the tag held any reference at all. Instances with zero references
            // are still removed, and the call then answers that the BLOB was not found.
            released += refs;
            // Zeroed and written before the release for the same reason as in the counted delete:
            // an interruption may leak but cannot release twice. The old counts were saved above.
            bp_blob_set_reference_counts(blob, log, 0, 0);
            ml_error_stack *x = bp_blob_write(blob, log);
            // Rows are skipped if the instance held no blocklet references or too many to be given
            // back under the tenure threshold; the instance itself is still deleted below.
            if (x == nullptr && m > 0 && m < tenure)
                x = bp_delete_blocklets(c, blob, bp_blob_get_blocklet_count(blob), refs, m, request->no_compaction,
                                        false, false, operation, log);
            if (x == nullptr) {
                update_statistics(c, blob, refs, true, operation, log);
                x = bp_blob_tree_delete_blob(c->tree, blob, log);
            }
            // Passes false for the corrupt mark, so a corrupt instance is either removed or left
            // unmarked, and the iteration goes on.
            if (x != nullptr) e = after_instance_error(c, log, blob, x, false, tag);
            bp_blob_destroy(blob, log);
        }
        bp_blob_tree_iterator_destroy(it);
        if (c->journal != nullptr) bp_session_journal_close_blob(c->journal, log, request->tag);
        if (e == nullptr && released == 0) e = not_in_pool("#069A20CC", c, request->tag);
        return e;
    });
}

// Writes the remnants that so far exist only in the tree's memory. Without kept remnants it
// succeeds even if there is no cache.
ml_error_stack *bp_delete_write_kept_remnants(bp_blob_tree_t *tree, bp_cluster_cache_t *cache, ml_log *log) {
    const std::vector<uint32_t> clusters = bp_blob_tree_get_kept_remnant_clusters(tree);
    if (bp_blob_tree_get_kept_remnant_count(tree) == 0) return nullptr;
    if (cache == nullptr)
        return ml_error_stack_create(BP_ERROR_LOGIC, "No cluster cache to write the remnants' clusters.");
    // The lowered counts of these clusters must reach the disk before the remnants do. If the
    // flush fails, the remnants stay unwritten and the error is returned.
    ml_error_stack *e = bp_cluster_cache_flush_clusters(cache, log, clusters);
    if (e == nullptr) e = bp_blob_tree_write_kept_remnants(tree, log);
    return e;
}

namespace {

// A "Cancelled" BLOB a resume releases; a "Partial" one is a store still
// running.
bool is_remnant(bp_blob_t *blob) {
    // Both flags are tested because a running store may carry the cancelled flag together with the
    // partial one, and it must not be released underneath that store.
    return bp_blob_test_flag(blob, BP_BLOB_FLAG_CANCELLED) && !bp_blob_test_flag(blob, BP_BLOB_FLAG_PARTIAL);
}

}  // namespace

ml_error_stack *bp_delete_has_remnants(bp_blob_tree_t *tree, ml_log *log, bool *found) {
    *found = bp_blob_tree_get_kept_remnant_count(tree) != 0;
    // A remnant kept in memory answers the question without reading the tree.
    if (*found) return nullptr;
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_cancelled(tree, BP_BLOB_LOCK_UNLOCKED);
    ml_error_stack *e = nullptr;
    // Stops at the first remnant; partial BLOBs met on the way are destroyed in memory and passed
    // over.
    while (!*found) {
        bp_blob_t *blob = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &blob);
        if (e != nullptr || blob == nullptr) break;
        *found = is_remnant(blob);
        bp_blob_destroy(blob, log);
    }
    bp_blob_tree_iterator_destroy(it);
    return e;
}

ml_error_stack *bp_delete_resume_remnants(const bp_delete_context_t *c, ml_log *log, uint64_t *resumed) {
    // Set before the check for a running resume, so a call that is turned away reports 0 remnants
    // along with success.
    if (resumed != nullptr) *resumed = 0;
    // Two resumes of one remnant would release it twice.
    if (!bp_blob_tree_begin_resume(c->tree)) return nullptr;
    // The remnants that found no room first: written, they are resumed
    // below like the others.
    ml_error_stack *e = bp_delete_write_kept_remnants(c->tree, bp_cluster_view_get_cache(c->view), log);
    // No iterator is made if the kept remnants could not be written; the loop is then skipped and
    // the cleanup below tests for null.
    bp_blob_tree_iterator_t *it =
        e == nullptr ? bp_blob_tree_iterator_create_cancelled(c->tree, BP_BLOB_LOCK_UNLOCKED) : nullptr;
    while (e == nullptr) {
        bp_blob_t *blob = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &blob);
        if (e != nullptr || blob == nullptr) break;
        // A "Partial" BLOB is a store still running: not ours.
        if (!is_remnant(blob)) {
            bp_blob_destroy(blob, log);
            continue;
        }
        // Both counts are saved before they are zeroed, because the release needs the first for
        // the statistics and the second for the amount taken from each blocklet.
        const uint32_t b = bp_blob_get_blob_reference_count(blob);
        const uint32_t m = bp_blob_get_blocklet_reference_count(blob);
        // Counts first, as a delete does: a resume cut short leaks, never
        // releases twice.
        bp_blob_set_reference_counts(blob, log, 0, 0);
        // If this write fails, no row has been released and the remnant is not deleted; the error
        // ends the loop.
        e = bp_blob_write(blob, log);
        // A release stopped part way has put what it did not release into
        // a remnant of its own: this one goes either way.
        if (e == nullptr) {
            e = bp_delete_blob_blocklets(c, blob, b, m, false, false, log);
            // The deletion is evaluated whatever the release answered, and the release's error is
            // the one kept if both fail.
            e = ml_error_stack_keep_first(e, bp_blob_tree_delete_blob(c->tree, blob, log));
        }
        // Counts only remnants that were released and deleted without an error.
        if (e == nullptr && resumed != nullptr) ++*resumed;
        bp_blob_destroy(blob, log);
    }
    if (it != nullptr) bp_blob_tree_iterator_destroy(it);
    // Reached on each path after a successful begin, including a failed write of the kept
    // remnants; without it, later resumes would be turned away.
    bp_blob_tree_end_resume(c->tree);
    return e;
}
