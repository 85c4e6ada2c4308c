// Parsed retrieve on the BLOB object (see the header file): the flags of a
// collected row, the collect of a BLOB with full hashes, the layout of
// parsed blocklets as retrieve-blocklet records, and the stored facts of a
// slot applied to a parsed blocklet.
#include "blockpool/store/blob/bp_retrieve_parsed.h"

#include <stdio.h>

#include <algorithm>
#include <string>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blocklet_quarantine.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// A parsed blocklet made from stored facts is refused as stored damage.
ml_error_stack *as_corrupt(ml_error_stack *e) {
    // A null error passes straight through, so a call can be wrapped without testing it first. An
    // existing error has its code replaced by BP_ERROR_CORRUPT, which is the code failed() looks
    // for before it flags the BLOB.
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
        ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    }
    return e;
}

}  // namespace

// Row bits without a counterpart here are dropped. A row with both the metadata and the pattern
// bit gives both parsed flags when patterns is true, and only the metadata flag when it is false.
uint32_t bp_retrieve_parsed_collect_flags(uint32_t row_flags, bool patterns) {
    uint32_t flags = 0;
    if (row_flags & BP_BLOB_ROW_METADATA) flags |= BP_PARSED_BLOCKLET_META_DATA;
    if (row_flags & BP_BLOB_ROW_HOLE_FILL) flags |= BP_PARSED_BLOCKLET_HOLE;
    if (patterns && (row_flags & BP_BLOB_ROW_PATTERN)) flags |= BP_PARSED_BLOCKLET_PATTERN;
    return flags;
}

// Builds the parsed blocklets from the BLOB rows alone, without opening a cluster, since the rows
// carry the whole hash. After an error, out and *collected still describe the rows that came
// before the failing one.
ml_error_stack *bp_retrieve_parsed_collect_full_hashes(bp_blob_t *blob, uint64_t first, uint64_t count,
                                                       bool patterns, ml_log *log, array *out, uint64_t *collected) {
    *collected = 0;
    // The element size stands in for a type check. It is tested before the clear, so an array of
    // another type keeps its contents.
    if (array_get_element_size(out) != sizeof(bp_parsed_blocklet)) {
        ML_FAIL("Array is wrong type.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Array is wrong type.");
    }
    array_clear(out);
    uint64_t total = bp_blob_get_blocklet_count(blob);
    // Starting at or past the end is an empty result, not an error. The test also keeps the
    // subtraction in the next step from wrapping.
    if (first >= total) return nullptr;
    // Clamps against what is left instead of testing first + count, which could overflow. With 10
    // rows, first 8 and count 5, the count becomes 2.
    if (count > total - first) count = total - first;
    bp_blob_blocklet_t *row = bp_blob_new_blocklet(blob);
    ml_error_stack *e = nullptr;
    for (uint64_t i = first; e == nullptr && i < first + count; i++) {
        uint64_t covered = 0;
        e = bp_blob_get_blocklet(blob, i, log, row);
        if (e == nullptr) e = bp_blob_get_blocklet_length(blob, i, log, &covered);
        if (e != nullptr) break;
        uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
        uint64_t width = bp_blob_blocklet_get_hash_width(row);
        // The width comes from the stored row and the buffer is fixed, so it has to be checked
        // before the hash is copied.
        if (width > sizeof(hash)) {
            e = ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB hash width %lu is too wide.", (unsigned long)width);
            break;
        }
        bp_blob_blocklet_get_hash(row, hash, width);
        uint32_t row_flags = bp_blob_blocklet_get_flags(row);
        uint64_t length = bp_blob_blocklet_get_length(row);
        // A pattern row is still collected when the caller did not ask for patterns, but then it
        // carries neither the pattern flag nor the pattern value.
        bool pattern = patterns && (row_flags & BP_BLOB_ROW_PATTERN);
        bp_parsed_blocklet b{};
        e = as_corrupt(bp_parsed_blocklet_try_initialise(
            &b, nullptr, length, 0, (row_flags & BP_BLOB_ROW_METADATA) ? 0 : length, covered,
            bp_retrieve_parsed_collect_flags(row_flags, patterns), bp_blob_blocklet_get_cluster(row),
            pattern ? bp_blob_blocklet_get_pattern(row) : 0, hash, width));
        if (e == nullptr) {
            array_append(out, &b);
            (*collected)++;
        }
    }
    // The loop leaves through break on errors, so that the row object is released here on each
    // path.
    bp_blob_blocklet_destroy(row);
    return e;
}

// Lays the blocklets end to end in memory and stops at the first that does not fit, without trying
// later, smaller ones. With room 100 and stored lengths 40, 50 and 20, the third finds only 10
// bytes left, so the result is 2 and *used is 90.
uint64_t bp_retrieve_parsed_make_records(uint8_t *memory, uint64_t room, bp_parsed_blocklet *blocklets, uint64_t count,
                                         bp_blocklet_quarantine_t *quarantine, bp_retrieve_blocklet_t *records,
                                         uint64_t *used) {
    uint64_t bytes = 0, n = 0;
    for (; n < count; n++) {
        bp_parsed_blocklet *b = &blocklets[n];
        uint64_t stored = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
        // Written as a subtraction so that a huge stored length cannot overflow a sum. Since each
        // accepted length fits, bytes stays at or below room and the difference cannot wrap.
        if (stored > room - bytes) break;
        bp_retrieve_blocklet_initialise(&records[n], b, memory + bytes, bp_parsed_blocklet_hash_key(b),
                                        bp_parsed_blocklet_get_cluster(b), bp_parsed_blocklet_get_pattern(b), stored,
                                        quarantine);
        // The pointer is set before any data has been read. The bytes behind it mean something
        // only once the records have gone through the retrieve queue without error.
        b->data = memory + bytes;
        bytes += stored;
    }
    *used = bytes;
    return n;
}

// Brings a parsed blocklet in line with what its cluster slot says. Flags are only added, so bits
// the caller already had stay set, and both lengths are overwritten whatever they held.
ml_error_stack *bp_retrieve_parsed_apply_stored(bp_parsed_blocklet *b, uint32_t slot_flags, uint64_t stored_length,
                                                uint64_t compression_function) {
    if (slot_flags & BP_CLUSTER_BLOCKLET_HASH_COLLISION) b->flags |= BP_PARSED_BLOCKLET_COLLIDED;
    // Compression functions 0 and 6 are left out of this rule. With function 3 and a slot that has
    // neither flag, the blocklet is marked incompressible; with either slot flag set it is not.
    if (compression_function != 0 && compression_function != 6 &&
        !(slot_flags & (BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION)))
        b->flags |= BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    b->compressed_length = 0;
    b->input_length = stored_length;
    // Validation comes last because it has to see the final flags and lengths. A combination it
    // refuses came from stored facts, hence the corrupt code.
    return as_corrupt(bp_parsed_blocklet_validate(b));
}

// ---------------------------------------------------------------------------
// The parsed retrieve object.

// The statistics operation a BLOB retrieve counts under.
constexpr uint32_t STAT_OP_RETRIEVE_BLOB_COUNT = 23;

// On success the BLOB is returned unlocked and the operation, if one was started, stays open for
// bp_retrieve_parsed_destroy to finish. On failure *out is null and the operation has already been
// finished here.
ml_error_stack *bp_retrieve_parsed_find_blob(const bp_delete_context_t *context, const uint8_t *tag,
                                             uint64_t tag_length, bool nested, ml_log *log, bp_blob_t **out) {
    *out = nullptr;
    // Checked before anything is started or counted, so a tag of the wrong length needs no
    // cleanup.
    if (tag_length != bp_blob_tree_get_tag_width(context->tree))
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "BLOB tag length %lu is not the tag width %lu.",
                                     (unsigned long)tag_length,
                                     (unsigned long)bp_blob_tree_get_tag_width(context->tree));
    ml_error_stack *e = nullptr;
    // A nested retrieve neither starts an operation nor counts in the statistics.
    const bool operation = !nested && context->start_operation != nullptr;
    if (operation && (e = context->start_operation(context->operation_context, log)) != nullptr) return e;
    // Counted before the lookup, so a retrieve of a BLOB that does not exist counts too.
    if (!nested && context->blockpool->statistics != nullptr)
        bp_statistics_add(context->blockpool->statistics, log, STAT_OP_RETRIEVE_BLOB_COUNT, 1);
    bp_blob_t *blob = nullptr;
    bool skipped = false;
    e = bp_blob_tree_find_blob(context->tree, tag, BP_BLOB_LOCK_READ, false, bp_blob_tree_completeness::available,
                               log, &skipped, &blob);
    // The lookup can succeed and still return no BLOB. That case becomes an error of its own with
    // the tag attached, so callers may rely on a BLOB whenever the result is null.
    if (e == nullptr && blob == nullptr) {
        e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        bp_error_add_blob_not_found(e, tag, tag_length);
    }
    if (e != nullptr) {
        if (operation && context->finish_operation != nullptr) context->finish_operation(context->operation_context);
        return e;
    }
    // The read lock is needed only for the lookup. It must not be held on return, because
    // bp_retrieve_parsed_store_flag later takes a write lock on the same BLOB.
    bp_blob_unlock(blob);
    *out = blob;
    return nullptr;
}

namespace {

const char *const CONTINUE_ON_ERROR = "Attempt to continue on error.";

std::string tag_text(const bp_retrieve_parsed_t *p) {
    std::string out(p->tag.size() * 2, '0');
    // Each tag byte becomes two digits, so 20 bytes need 40 characters. The size passed is one
    // larger to count the terminator that std::string keeps behind its data.
    misc_bintohex_buf(p->tag.data(), p->tag.size(), out.data(), out.size() + 1);
    return out;
}

// Every error of an operation: a corrupt BLOB is flagged on disk (a
// failure of that is dropped) and the object latched.
ml_error_stack *failed(bp_retrieve_parsed_t *p, ml_log *log, ml_error_stack *e) {
    if (e == nullptr) return nullptr;
    if (ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        if (ml_error_stack *f = bp_retrieve_parsed_store_flag(p->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true))
            ml_error_stack_destroy(f);
    }
    // From here on, operations that start with refuse_latched() return a logic error. The plain
    // getters and the two position setters do not look at the latch and keep working.
    p->latched = true;
    ml_error_stack_push(e, "Error retrieving BLOB %s.", tag_text(p).c_str());
    return e;
}

// The refusal is returned without going through failed(), so the first error stays the one that
// flagged the BLOB and named its tag.
ml_error_stack *refuse_latched(const bp_retrieve_parsed_t *p) {
    if (!p->latched) return nullptr;
    ML_FAIL("%s", CONTINUE_ON_ERROR);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", CONTINUE_ON_ERROR);
}

// Shared by the normal and the nested create. Steps that can return an error come before the
// object is allocated, so an early return has nothing to free.
ml_error_stack *make(const bp_delete_context_t *context, bp_retrieve_queue_t *queue, bp_session_handle_t *session,
                     const uint8_t *tag, uint64_t tag_length, uint64_t queue_value, bool patterns, bool nested,
                     bp_retrieve_parsed_t **out, ml_log *log) {
    *out = nullptr;
    const bp_settings_t *settings = context->blockpool->settings;
    if (ml_error_stack *e = bp_error_refuse_analysis_pool(settings, "#ED88DCE4", "Retrieve")) return e;
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_retrieve_parsed_find_blob(context, tag, tag_length, nested, log, &blob);
    if (e != nullptr) return e;
    auto *p = new bp_retrieve_parsed_t();
    p->magic1 = BP_RETRIEVE_PARSED_MAGIC1;
    p->magic2 = BP_RETRIEVE_PARSED_MAGIC2;
    // The context struct is copied, so the caller's own may go away. What its pointers refer to,
    // like the queue, the session and the log, is not copied and must outlive the object.
    p->context = *context;
    p->session = session;
    p->nested = nested;
    p->queue_value = queue_value;
    p->patterns = patterns;
    p->hash_width = bp_settings_get_hash_width(settings);
    p->compression_function = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_COMPRESSION_FUNCTION));
    p->queue = queue;
    p->tag.assign(tag, tag + tag_length);
    p->blob = blob;
    p->row = bp_blob_new_blocklet(blob);
    p->quarantine = bp_blocklet_quarantine_create(context->blockpool, blob, log);
    // Kept for bp_retrieve_parsed_destroy, which takes no log but needs one to release the BLOB.
    p->log = log;
    *out = p;
    return nullptr;
}

// Reads the records through the retrieve queue and waits for them.
ml_error_stack *read_records(bp_retrieve_parsed_t *p, uint64_t queue_value, bp_retrieve_blocklet_t *records,
                             uint64_t count) {
    // The wait before returning is what lets callers keep the records in a local vector.
    uint64_t job = bp_retrieve_queue_add_job(p->queue, p->session, queue_value, records, count);
    return bp_retrieve_queue_wait_job(p->queue, job);
}

ml_error_stack *not_enough(bp_retrieve_parsed_t *p, uint64_t count) {
    // The read position can be set past the end, so it is capped before the subtraction. With 10
    // blocklets and position 12, 0 are left and only a count of 0 passes.
    if (count <= bp_blob_get_blocklet_count(p->blob) - std::min(p->read_position, bp_blob_get_blocklet_count(p->blob)))
        return nullptr;
    ML_FAIL("Not enough blocklets in BLOB.");
    return ml_error_stack_create(BP_ERROR_LOGIC, "Not enough blocklets in BLOB.");
}

ml_error_stack *missing(const char *reference, const char *text) {
    // The corrupt code matters more than the text: it makes failed() mark the BLOB as possibly
    // corrupt when a cluster lacks a blocklet that the BLOB lists.
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "%s", text);
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// The cluster a run of blocklets is in, checked out through the view; the
// previous one is put back when the number changes.
struct held_cluster {
    // There is no destructor, so whoever uses this must call put() on each way out. That is why
    // the loops below leave with break instead of return.
    bp_cluster_view_t *view;
    bp_cluster_t *cluster = nullptr;
    uint32_t number = 0;

    ml_error_stack *get(ml_log *log, uint32_t n) {
        // The pointer is tested as well as the number, because number starts at 0 and would
        // otherwise match cluster 0 before anything is checked out. Neighbouring rows in one
        // cluster thus share a single checkout.
        if (cluster != nullptr && number == n) return nullptr;
        ml_error_stack *e = put();
        if (e != nullptr) return e;
        e = bp_cluster_view_get_cluster(view, log, n, 0, &cluster);
        if (e != nullptr) cluster = nullptr;
        number = n;
        return e;
    }
    ml_error_stack *put() {
        if (cluster == nullptr) return nullptr;
        ml_error_stack *e = bp_cluster_view_put_cluster(view, cluster, 0);
        // Cleared even if the put failed, so a second put() does nothing instead of returning the
        // same cluster twice.
        cluster = nullptr;
        return e;
    }
};

}  // namespace

// Changes a BLOB flag in memory and, where the BLOB has stored space, in its header as well. The
// caller must not hold the BLOB lock, since the write lock is taken here.
ml_error_stack *bp_retrieve_parsed_store_flag(bp_blob_t *blob, ml_log *log, uint32_t flag, bool on) {
    // A flag that already has the wanted value costs neither a lock nor a header write.
    if (bp_blob_test_flag(blob, flag) == on) return nullptr;
    // Without a space the flag is changed on the object only, with no lock and no header update.
    if (blob->space == nullptr) {
        bp_blob_set_flag(blob, log, flag, on);
        return nullptr;
    }
    ml_error_stack *e = bp_blob_lock(blob, log, BP_BLOB_LOCK_WRITE);
    if (e != nullptr) return e;
    bp_blob_set_flag(blob, log, flag, on);
    e = bp_blob_update_header(blob, false, true, log);
    // A header that cannot be written (its stored record is damaged) keeps
    // the flag as it was: so does the object.
    if (e != nullptr) bp_blob_take_back_flag(blob, flag, !on);
    // Reached whether or not the header update worked, so the lock is released in both cases.
    bp_blob_unlock(blob);
    return e;
}

ml_error_stack *bp_retrieve_parsed_create(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                          bp_session_handle_t *session, const uint8_t *tag, uint64_t tag_length,
                                          uint64_t queue_value, bool patterns, bp_retrieve_parsed_t **out,
                                          ml_log *log) {
    return make(context, queue, session, tag, tag_length, queue_value, patterns, false, out, log);
}

// For a retrieve that runs inside another operation. It differs from the normal create only in the
// nested flag, which suppresses the operation start, the operation finish and the statistics
// count.
ml_error_stack *bp_retrieve_parsed_create_nested(const bp_delete_context_t *context, bp_retrieve_queue_t *queue,
                                                 bp_session_handle_t *session, const uint8_t *tag,
                                                 uint64_t tag_length, uint64_t queue_value, bool patterns,
                                                 bp_retrieve_parsed_t **out, ml_log *log) {
    return make(context, queue, session, tag, tag_length, queue_value, patterns, true, out, log);
}

// The two marks are set on creation and overwritten by destroy. Public calls on the object begin
// with this check, so a null or foreign pointer is caught before its fields are used.
void bp_retrieve_parsed_check(const bp_retrieve_parsed_t *p) {
    ML_ASSERT(p != nullptr, "Retrieve parsed is NULL.");
    ML_ASSERT(p->magic1 == BP_RETRIEVE_PARSED_MAGIC1, "Retrieve parsed mag1.");
    ML_ASSERT(p->magic2 == BP_RETRIEVE_PARSED_MAGIC2, "Retrieve parsed mag2.");
}

// Null is accepted and does nothing. Jobs begun with bp_retrieve_parsed_start_job must be finished
// first, because their records point to the quarantine that is released here.
void bp_retrieve_parsed_destroy(bp_retrieve_parsed_t *p) {
    if (p == nullptr) return;
    bp_retrieve_parsed_check(p);
    // The first mark is killed before the parts are released and the second after, so a call that
    // arrives halfway through already fails the check.
    p->magic1 = BP_RETRIEVE_PARSED_DEAD1;
    // The quarantine and the row were both made from the BLOB, so they go before it.
    bp_blocklet_quarantine_finish(p->quarantine);
    bp_blob_blocklet_destroy(p->row);
    bp_blob_destroy(p->blob, p->log);
    // Closes the operation opened in bp_retrieve_parsed_find_blob, once the BLOB has been
    // released. A nested object leaves this to whoever opened the operation.
    if (!p->nested && p->context.finish_operation != nullptr)
        p->context.finish_operation(p->context.operation_context);
    p->magic2 = BP_RETRIEVE_PARSED_DEAD2;
    delete p;
}

uint64_t bp_retrieve_parsed_get_blocklet_count(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return bp_blob_get_blocklet_count(p->blob);
}

uint32_t bp_retrieve_parsed_get_blob_flags(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return bp_blob_get_flags(p->blob);
}

uint64_t bp_retrieve_parsed_get_length(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return bp_blob_get_length(p->blob);
}

// The pointer refers to the object's own copy of the tag, which is set once on creation, so it
// stays valid until destroy.
const uint8_t *bp_retrieve_parsed_get_tag(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return p->tag.data();
}

uint64_t bp_retrieve_parsed_get_read_position(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return p->read_position;
}

uint64_t bp_retrieve_parsed_get_collect_position(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return p->collect_position;
}

// True if at least one bit of the mask is set, not only when they all are.
bool bp_retrieve_parsed_test_blob_flag(bp_retrieve_parsed_t *p, uint32_t mask) {
    bp_retrieve_parsed_check(p);
    return (bp_blob_get_flags(p->blob) & mask) != 0;
}

bool bp_retrieve_parsed_has_more(bp_retrieve_parsed_t *p) {
    bp_retrieve_parsed_check(p);
    return p->read_position < bp_blob_get_blocklet_count(p->blob);
}

// The position is not checked against the blocklet count. Past the end,
// bp_retrieve_parsed_has_more returns false and a read of one or more blocklets is refused by
// not_enough().
void bp_retrieve_parsed_set_read_position(bp_retrieve_parsed_t *p, uint64_t position) {
    bp_retrieve_parsed_check(p);
    p->read_position = position;
}

void bp_retrieve_parsed_set_collect_position(bp_retrieve_parsed_t *p, uint64_t position) {
    bp_retrieve_parsed_check(p);
    p->collect_position = position;
}

ml_error_stack *bp_retrieve_parsed_set_blob_flag(bp_retrieve_parsed_t *p, ml_log *log, uint32_t mask, bool value) {
    bp_retrieve_parsed_check(p);
    if (ml_error_stack *e = refuse_latched(p)) return e;
    // A flag that cannot be stored counts as a failed operation and latches the object, just like
    // a failed read.
    return failed(p, log, bp_retrieve_parsed_store_flag(p->blob, log, mask, value));
}

ml_error_stack *bp_retrieve_parsed_metadata_blocklets(bp_retrieve_parsed_t *p, uint64_t index, ml_log *log,
                                                      uint64_t *first, uint64_t *count) {
    bp_retrieve_parsed_check(p);
    if (ml_error_stack *e = refuse_latched(p)) return e;
    return failed(p, log, bp_blob_find_metadata_run(p->blob, index, log, first, count));
}

// Reads as many of the given blocklets as fit into memory, in order, and waits for them. The
// caller passes the blocklets that start at the read position, as they are not compared with the
// BLOB rows here.
ml_error_stack *bp_retrieve_parsed_read_next(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                             bp_parsed_blocklet *blocklets, uint64_t count, uint64_t *read,
                                             ml_log *log) {
    bp_retrieve_parsed_check(p);
    *read = 0;
    if (ml_error_stack *e = refuse_latched(p)) return e;
    if (ml_error_stack *e = not_enough(p, count)) return e;
    std::vector<bp_retrieve_blocklet_t> records(count);
    uint64_t used = 0;
    const uint64_t n = bp_retrieve_parsed_make_records(memory, room, blocklets, count, p->quarantine, records.data(),
                                                       &used);
    // Covers both a count of 0 and a first blocklet larger than the room. The result is success
    // with *read at 0, so a caller that loops must check for it or it will not advance.
    if (n == 0) return nullptr;
    ml_error_stack *e = read_records(p, p->queue_value, records.data(), n);
    if (e != nullptr) return failed(p, log, e);
    // Moved only after the wait succeeded, and by the number that fitted, so the next call
    // continues with the first blocklet left out.
    p->read_position += n;
    *read = n;
    return nullptr;
}

// The asynchronous half of a read: it queues the records and returns without waiting. Memory and
// blocklets must stay in place until bp_retrieve_parsed_finish_job, because the records point into
// both. The read position is not moved by either half; the caller does that.
ml_error_stack *bp_retrieve_parsed_start_job(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                             bp_parsed_blocklet *blocklets, uint64_t count, uint64_t queue_value,
                                             bp_retrieve_parsed_job_t *job) {
    bp_retrieve_parsed_check(p);
    *job = bp_retrieve_parsed_job_t{};
    if (ml_error_stack *e = refuse_latched(p)) return e;
    if (ml_error_stack *e = not_enough(p, count)) return e;
    auto *records = new bp_retrieve_blocklet_t[count == 0 ? 1 : count];
    uint64_t used = 0;
    const uint64_t n = bp_retrieve_parsed_make_records(memory, room, blocklets, count, p->quarantine, records, &used);
    // Nothing was queued, so the job stays in its empty state and there is nothing to finish.
    if (n == 0) {
        delete[] records;
        return nullptr;
    }
    // The array now belongs to the job. The queue works on it until the wait in
    // bp_retrieve_parsed_finish_job returns, so it cannot be a local.
    job->records = records;
    job->count = n;
    job->job = bp_retrieve_queue_add_job(p->queue, p->session, queue_value, records, n);
    return nullptr;
}

ml_error_stack *bp_retrieve_parsed_finish_job(bp_retrieve_parsed_t *p, bp_retrieve_parsed_job_t *job, ml_log *log,
                                              uint64_t *count) {
    bp_retrieve_parsed_check(p);
    *count = 0;
    // Job number 0 means that nothing was started or that the job was already finished. Waiting on
    // it is a caller error and does not latch the object.
    if (job->job == 0) {
        ML_FAIL("Invalid job number.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Invalid job number.");
    }
    ml_error_stack *e = bp_retrieve_queue_wait_job(p->queue, job->job);
    // Freed only after the wait, because the queue uses the records until then, and freed whether
    // or not the read worked.
    delete[] job->records;
    // The count is saved before the job is reset. The reset makes a second finish of the same job
    // fail on its number instead of freeing the records twice.
    const uint64_t n = job->count;
    *job = bp_retrieve_parsed_job_t{};
    if (e != nullptr) return failed(p, log, e);
    *count = n;
    return nullptr;
}

// Reads only the blocklets whose bit is set, or every one if there is no bitmap. Unlike
// bp_retrieve_parsed_read_next it compares each chosen blocklet with its BLOB row, and for full
// hashes refreshes it from the cluster slot first.
ml_error_stack *bp_retrieve_parsed_read_selected(bp_retrieve_parsed_t *p, uint8_t *memory, uint64_t room,
                                                 bp_parsed_blocklet *blocklets, uint64_t count,
                                                 const uint8_t *bitmap, uint64_t bitmap_bits, ml_log *log) {
    bp_retrieve_parsed_check(p);
    if (ml_error_stack *e = refuse_latched(p)) return e;
    if (bitmap != nullptr && bitmap_bits != count) {
        ML_FAIL("Bitmap mask is wrong length.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Bitmap mask is wrong length.");
    }
    if (ml_error_stack *e = not_enough(p, count)) return e;
    const bool full = bp_blob_test_flag(p->blob, BP_BLOB_FLAG_FULL_HASH);
    held_cluster held{p->context.view};
    std::vector<bp_retrieve_blocklet_t> records;
    uint64_t bytes = 0;
    ml_error_stack *e = nullptr;
    for (uint64_t i = 0; e == nullptr && i < count; i++) {
        // Bits are numbered from the lowest of each byte: blocklet 10 is bit 2 of byte 1, mask
        // 0x04. A skipped blocklet is left untouched and takes no room in memory.
        if (bitmap != nullptr && !(bitmap[i / 8] & (1u << (i % 8)))) continue;
        bp_parsed_blocklet *b = &blocklets[i];
        if ((e = bp_blob_get_blocklet(p->blob, p->read_position + i, log, p->row)) != nullptr) break;
        const bool pattern = bp_blob_blocklet_has_flag(p->row, BP_BLOB_ROW_PATTERN);
        // Pattern rows have no cluster slot to look up. Rows without full hashes are not refreshed
        // here, as bp_retrieve_parsed_collect_blocklets already applied their slot facts.
        if (full && !pattern && p->context.view != nullptr) {
            const uint32_t n = bp_blob_blocklet_get_cluster(p->row);
            if ((e = held.get(log, n)) != nullptr) break;
            uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH] = {};
            const uint64_t width = std::min<uint64_t>(bp_blob_blocklet_get_hash_width(p->row), sizeof hash);
            bp_blob_blocklet_get_hash(p->row, hash, width);
            // A negative slot means the BLOB names a cluster that does not hold the hash. That is
            // stored damage, so the message gives the cluster and the hash in hex and the BLOB
            // gets flagged.
            const int64_t slot = bp_cluster_find_blocklet(held.cluster, hash);
            if (slot < 0) {
                std::string text(width * 2, '0');
                misc_bintohex_buf(hash, width, text.data(), text.size() + 1);
                std::string line = "Cluster " + std::to_string(n) + " does not contain blocklet: '" + text + "'.";
                e = missing("F69DB7BE", line.c_str());
                break;
            }
            bp_cluster_blocklet_t stored;
            bp_cluster_get_blocklet(held.cluster, uint32_t(slot), &stored);
            if ((e = bp_retrieve_parsed_apply_stored(b, stored.flags, stored.length, p->compression_function)))
                break;
        }
        // The hash key alone is not enough, as the same key could be paired with another cluster.
        // Pattern rows compare the pattern value instead.
        const bool same = bp_parsed_blocklet_hash_key(b) == bp_blob_blocklet_get_hash_key(p->row) &&
                          (pattern ? bp_parsed_blocklet_get_pattern(b) == bp_blob_blocklet_get_pattern(p->row)
                                   : bp_parsed_blocklet_get_cluster(b) == bp_blob_blocklet_get_cluster(p->row));
        if (!same) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Passed parsed blocklet list does not match BLOB list.");
            break;
        }
        const uint64_t stored = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) ? b->compressed_length : b->length;
        if (stored > room - bytes) break;
        // Growing the vector may move its elements, so the address of the records is taken only
        // after the loop has ended.
        records.emplace_back();
        bp_retrieve_blocklet_initialise(&records.back(), b, memory + bytes, bp_parsed_blocklet_hash_key(b),
                                        bp_parsed_blocklet_get_cluster(b), bp_parsed_blocklet_get_pattern(b), stored,
                                        p->quarantine);
        b->data = memory + bytes;
        bytes += stored;
    }
    // The last cluster goes back whether the loop finished or broke off, and before the wait on
    // the queue.
    e = ml_error_stack_keep_first(e, held.put());
    if (e == nullptr && !records.empty()) e = read_records(p, p->queue_value, records.data(), records.size());
    if (e != nullptr) return failed(p, log, e);
    p->read_position += count;
    return nullptr;
}

// Fills out with the next blocklets from the collect position, which is separate from the read
// position. Rows with full hashes need only the BLOB. Otherwise the row has just a hash key, and
// the cluster slot supplies the full hash and the stored facts.
ml_error_stack *bp_retrieve_parsed_collect_blocklets(bp_retrieve_parsed_t *p, uint64_t count, array *out,
                                                     ml_log *log) {
    bp_retrieve_parsed_check(p);
    if (ml_error_stack *e = refuse_latched(p)) return e;
    uint64_t collected = 0;
    if (bp_blob_test_flag(p->blob, BP_BLOB_FLAG_FULL_HASH)) {
        ml_error_stack *e = bp_retrieve_parsed_collect_full_hashes(p->blob, p->collect_position, count, p->patterns,
                                                                   log, out, &collected);
        // Advanced even after an error, so the position agrees with the number of blocklets
        // already placed in out.
        p->collect_position += collected;
        return failed(p, log, e);
    }
    if (array_get_element_size(out) != sizeof(bp_parsed_blocklet)) {
        ML_FAIL("Array is wrong type.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Array is wrong type.");
    }
    array_clear(out);
    const uint64_t total = bp_blob_get_blocklet_count(p->blob);
    // Capping the start at the total makes a position past the end collect nothing. With 10 rows,
    // position 12 gives first 10 and a count of 0.
    const uint64_t first = std::min(p->collect_position, total);
    count = std::min(count, total - first);
    held_cluster held{p->context.view};
    ml_error_stack *e = nullptr;
    for (uint64_t i = first; i < first + count; i++) {
        uint64_t covered = 0;
        if ((e = bp_blob_get_blocklet(p->blob, i, log, p->row)) != nullptr) break;
        if ((e = bp_blob_get_blocklet_length(p->blob, i, log, &covered)) != nullptr) break;
        const uint32_t row_flags = bp_blob_blocklet_get_flags(p->row);
        // A pattern row has no cluster slot from which a full hash could be taken, so on this path
        // it can only be reported as damage.
        if (row_flags & BP_BLOB_ROW_PATTERN) {
            // Stored rows never reach an assertion.
            e = as_corrupt(ml_error_stack_create(BP_ERROR_CORRUPT, "Pattern blocklets require the full hash."));
            break;
        }
        const uint32_t n = bp_blob_blocklet_get_cluster(p->row);
        if ((e = held.get(log, n)) != nullptr) break;
        const uint64_t key = bp_blob_blocklet_get_hash_key(p->row);
        // The lookup goes by the partial key, and the hash used further down is the one found in
        // the slot, not one from the row.
        const int64_t slot = bp_cluster_find_blocklet_key(held.cluster, key);
        if (slot < 0) {
            char line[128];
            snprintf(line, sizeof line, "Cluster %u does not contain blocklet with partial hash %lx.", n,
                     (unsigned long)key);
            e = missing("07D786E3", line);
            break;
        }
        bp_cluster_blocklet_t stored;
        bp_cluster_get_blocklet(held.cluster, uint32_t(slot), &stored);
        const uint64_t length = bp_blob_blocklet_get_length(p->row);
        const bool metadata = (row_flags & BP_BLOB_ROW_METADATA) != 0;
        bp_parsed_blocklet b{};
        e = as_corrupt(bp_parsed_blocklet_try_initialise(&b, nullptr, length, 0, metadata ? 0 : length, covered,
                                                         bp_retrieve_parsed_collect_flags(row_flags, p->patterns), n, 0,
                                                         stored.hash.hash, stored.hash.width));
        // Runs only on a blocklet that was initialised without error, since it adds to the flags
        // set there and then validates the whole again.
        if (e == nullptr) e = bp_retrieve_parsed_apply_stored(&b, stored.flags, stored.length, p->compression_function);
        if (e != nullptr) break;
        array_append(out, &b);
        // Moved row by row, so after a failure the position names the row that could not be
        // collected.
        p->collect_position++;
        collected++;
    }
    // Reached from each break as well as from the normal end, so the cluster in use is put back
    // before failed() may lock the BLOB to flag it.
    e = ml_error_stack_keep_first(e, held.put());
    return failed(p, log, e);
}
