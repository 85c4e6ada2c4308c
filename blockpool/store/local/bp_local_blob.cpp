// The local branches of the BLOB operations on a transaction: find, delete
// (references or all), reference increments, the local retrieve stream, the delete context of a transaction
// and the pool's retrieve queue.
#include "blockpool/store/local/bp_local_blob.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_store.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_queue_component.h"
#include "blockpool/store/blob/bp_retrieve_stream.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/blob/bp_store_stream.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

// Carries out the BLOB work of a local transaction by collecting the pool's tree, index, journal
// and the transaction's cluster view into one delete context and handing that to the BLOB store.
// Deletes, reference increments, parsed stores and the two stream openers all begin by filling
// this context and give the "no BLOB store" error when a part they need is null; a find goes
// straight to the tree. The context also carries a start and finish pair over the transaction, so
// the BLOB store can bracket its own work. The two tables at namespace scope let the stream
// dispatch reach the store and retrieve streams without naming their functions.
bp_blob_tree_t *tree_of(bp_transaction_t *t) { return bp_blockpool_get_blob_tree(bp_transaction_get_blockpool(t)); }

ml_error_stack *no_store() { return bp_local_blob_no_store(); }

ml_error_stack *start_read(bp_transaction_t *t, ml_log *log) { return bp_local_blob_start_read(t, log); }

// The context holds its operation callbacks with an untyped argument, so this adapter casts it
// back to the transaction. It must therefore be paired with an operation_context that is a
// bp_transaction_t, as bp_transaction_get_delete_context sets it.
ml_error_stack *start_delete(void *t, ml_log *log) {
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(t), log, BP_ACCESS_SHARED_WRITE, 0, 0);
}

// Ends whichever operation is running on the transaction, whatever access it was started with.
// That is why retrieve_create can replace the start callback with a shared read and keep this one.
void finish_delete(void *t) { bp_transaction_finish_operation(static_cast<bp_transaction_t *>(t)); }

}  // namespace

// Writes two hexadecimal digits for each tag byte, so a 20-byte tag gives 40 characters with the
// terminator at index 40. The tag must hold at least as many bytes as the pool's tag width, up to
// 255.
std::string bp_local_blob_tag_text(const bp_blockpool_t *pool, const void *tag) {
    uint64_t width = bp_blockpool_get_tag_width(pool);
    // The clamp keeps the text inside the fixed buffer: 255 bytes need 510 digits, and the
    // terminator then lands on index 510, the last one. A wider tag would be shown cut to its
    // first 255 bytes.
    if (width > 255) width = 255;
    char text[2 * 255 + 1];
    misc_bintohex_buf(tag, width, text, sizeof text);
    text[2 * width] = '\0';
    return text;
}

ml_error_stack *bp_local_blob_no_store() {
    return ml_error_stack_create(BP_ERROR_SESSION, "The Blockpool has no BLOB store open.");
}

ml_error_stack *bp_local_blob_start_read(bp_transaction_t *t, ml_log *log) {
    return bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_READ, 0, 0);
}

// Keeps the rule that an error and a BLOB do not come back together. Set *out to null before the
// call, since it is looked at after an error. A null *out without an error means no BLOB was
// found, which the caller has to tell apart; bp_local_find_blob turns it into an error.
ml_error_stack *bp_local_blob_find(bp_blob_tree_t *tree, const void *tag, uint32_t lock_mode, ml_log *log,
                                   uint32_t *skipped, bp_blob_t **out) {
    bool skipped_any = false;
    ml_error_stack *e = bp_blob_tree_find_blob(tree, static_cast<const uint8_t *>(tag),
                                               static_cast<bp_blob_lock_type>(lock_mode), false,
                                               bp_blob_tree_completeness::available, log, &skipped_any, out);
    // Written on failure as well, so a caller can still learn that a sub-tree was passed over. The
    // pointer may be null when that is of no interest.
    if (skipped != nullptr) *skipped = skipped_any ? 1 : 0;
    // A caller that gets an error does not expect a BLOB to release, so one that came along with
    // it is destroyed here and the holder cleared.
    if (e != nullptr && *out != nullptr) {
        ML_FAIL("Can only have BLOB when no error detected.");
        bp_blob_destroy(*out, log);
        *out = nullptr;
    }
    return e;
}

namespace {

// Opens a retrieve stream on the session's transaction. The index is not among the parts checked,
// as opposed to a store, which needs it; the retrieve queue is required instead. *out is cleared
// first, so it is null on each early return.
ml_error_stack *retrieve_create(bp_local_session_t *session, ml_log *log, const void *tag, uint64_t tag_length,
                                uint32_t buffer_mode, ml_observe *observe,
                                bp_retrieve_stream_t **out) {
    *out = nullptr;
    // A session without a transaction gets the same error as a pool without a BLOB store.
    bp_transaction_t *t = bp_local_session_transaction(session);
    if (t == nullptr) return no_store();
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    // A read needs no more than shared read access.
    context.start_operation = [](void *x, ml_log *l) { return start_read(static_cast<bp_transaction_t *>(x), l); };
    // The queue is handed around as an untyped pointer, so the cast here must match what
    // bp_local_retrieve_queue returns.
    auto *queue = static_cast<bp_retrieve_queue_t *>(bp_local_retrieve_queue(context.blockpool));
    if (context.tree == nullptr || context.view == nullptr || queue == nullptr) return no_store();
    // The session's token travels with the stream's reads: the queue's reader turns it back into
    // the session to find the transaction whose cluster view it reads through.
    return bp_retrieve_stream_create(&context, queue, bp_local_session_token(session), log,
                                     static_cast<const uint8_t *>(tag), tag_length,
                                     buffer_mode, observe, out);
}

}  // namespace

// The entries are matched to bp_local_retrieve_ops_t by position. get_length and tell have the
// same signature, so swapping them would still compile and give lengths for positions; keep the
// order of the struct.
const bp_local_retrieve_ops_t bp_local_retrieve_ops = {
    retrieve_create,
    bp_retrieve_stream_destroy,
    bp_retrieve_stream_get_length,
    bp_retrieve_stream_test_flag,
    bp_retrieve_stream_tell,
    bp_retrieve_stream_is_at_end,
    bp_retrieve_stream_seek,
    bp_retrieve_stream_read,
    bp_retrieve_stream_submit_requests,
    bp_retrieve_stream_wait_request,
    bp_retrieve_stream_cancel_request,
    bp_retrieve_stream_buffer_create,
    bp_retrieve_stream_buffer_release,
    bp_retrieve_stream_check_final_hash,
};

namespace {

// The API's two option records as the local store stream reads them; the
// flags' last word is the references every blocklet and the BLOB get.
ml_error_stack *store_create(bp_local_session_t *session, ml_log *log,
                             const bp_blob_store_params_t *params, const bp_blob_store_flags_t *flags,
                             bp_store_stream_t **out) {
    *out = nullptr;
    bp_transaction_t *t = bp_local_session_transaction(session);
    if (t == nullptr) return no_store();
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    if (context.tree == nullptr || context.index == nullptr || context.view == nullptr) return no_store();
    // Two records are filled: this one says how the input is cut and where stitches read from, the
    // next how blocklets are stored.
    bp_store_stream_options_t stream;
    stream.filter_type = params->filter_type;
    stream.filter_text = nullptr;
    stream.shift = params->shift;
    stream.non_blocking_stitch = params->non_blocking_stitch;
    // Queue and token serve write_from_blob, which reads its source BLOB through the pool's
    // retrieve queue on behalf of this same session.
    stream.source_queue = bp_blockpool_get_retrieve_queue(context.blockpool);
    stream.source_session = bp_local_session_token(session);
    bp_store_options_t store;
    store.check_data = flags->check_data;
    store.no_compaction_on_rollback = flags->skip_compaction;
    store.skip_compression = flags->skip_compression;
    store.skip_deduplication = flags->skip_deduplication;
    store.unfiltered = flags->no_filter;
    store.budgeted = flags->server_default;
    // The field names differ between the two records: the reference count is taken from bnp, just
    // as budgeted above is taken from server_default. Check both sides when either record changes.
    store.references = flags->bnp;
    return bp_store_stream_create(&context, log, &stream, &store, context.observe, out);
}

}  // namespace

// Matched to bp_local_store_ops_t by position. Three neighbouring pairs share a signature: tell
// and get_length, flush and cancel, tag and finish. The compiler would accept either order, and a
// swapped flush would cancel the store.
const bp_local_store_ops_t bp_local_store_ops = {
    store_create,
    bp_store_stream_destroy,
    bp_store_stream_write,
    bp_store_stream_write_unbuffered,
    bp_store_stream_write_from_blob,
    bp_store_stream_seek,
    bp_store_stream_tell,
    bp_store_stream_get_length,
    bp_store_stream_flush,
    bp_store_stream_cancel,
    bp_store_stream_tag,
    bp_store_stream_finish,
    bp_store_stream_merge_statistics,
    bp_store_stream_is_done,
};

// Borrows everything from the transaction and its pool and takes ownership of nothing, so the
// context must not outlive them. Tree, index and view may come back null; callers check the ones
// they use. The record is reset first, so a field not set here holds its default instead of stack
// contents.
void bp_transaction_get_delete_context(bp_transaction_t *t, bp_delete_context_t *c) {
    bp_blockpool_t *pool = bp_transaction_get_blockpool(t);
    *c = bp_delete_context_t{};
    c->blockpool = pool;
    c->tree = bp_blockpool_get_blob_tree(pool);
    c->index = bp_blockpool_get_index(pool);
    c->view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(t));
    c->journal = static_cast<bp_session_journal_t *>(bp_transaction_get_session_journal(t));
    // The transaction's user data is taken to be an ml_observe. Code that sets it to another type
    // would break the users of this context.
    c->observe = static_cast<ml_observe *>(bp_transaction_get_user_data(t));
    c->start_operation = start_delete;
    c->finish_operation = finish_delete;
    c->operation_context = t;
}

// Adds to bp_local_blob_find what an outside caller needs: a missing tree and a missing BLOB both
// become errors, so success means *blob_out is set.
ml_error_stack *bp_local_find_blob(bp_transaction_t *t, const void *tag, uint32_t lock_mode, ml_log *log,
                                          uint32_t *skipped, void **blob_out) {
    *blob_out = nullptr;
    bp_blob_tree_t *tree = tree_of(t);
    if (tree == nullptr) return no_store();
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_local_blob_find(tree, tag, lock_mode, log, skipped, &blob);
    if (e == nullptr && blob == nullptr) {
        e = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #0896D5CD.");
        // Attaches the tag, at the pool's width, to the error so that the message can name the
        // BLOB.
        bp_error_add_blob_not_found(e, tag, bp_blockpool_get_tag_width(bp_transaction_get_blockpool(t)));
    }
    *blob_out = blob;
    return e;
}

ml_error_stack *bp_local_delete_blob(bp_transaction_t *t, ml_log *log, const void *tag, uint32_t amount,
                                            bool no_compaction, bool wait, bp_statistics_operation_t *operation) {
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    // Checked before the reserve is taken, so a pool without a store is refused with nothing held.
    if (context.tree == nullptr || context.index == nullptr || context.view == nullptr) return no_store();
    // A delete gives room back: it may use the pool's disk reserve.
    bp_transaction_hold_reserve(t, log);
    bp_delete_request_t request{static_cast<const uint8_t *>(tag), amount, uint8_t(no_compaction ? 1 : 0),
                                uint8_t(wait ? 1 : 0)};
    // An amount of 0 is the request for the whole tag and takes the other path; an amount of 3
    // goes to the reference path and takes three references off.
    return amount == 0 ? bp_delete_blob_all(&context, log, &request, operation)
                       : bp_delete_blob_references(&context, log, &request, operation);
}

ml_error_stack *bp_local_increment_references(bp_transaction_t *t, ml_log *log, const void *tag,
                                                     uint32_t count, bool allow_corrupt, bool log_increment,
                                                     bool defer_flush, bp_statistics_operation_t *operation) {
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    if (context.tree == nullptr || context.view == nullptr) return no_store();
    bp_store_increment_t record;
    ml_error_stack *e = bp_store_parsed_increment_references(&context, log, static_cast<const uint8_t *>(tag), count,
                                                             allow_corrupt, log_increment, defer_flush, &record);
    // Statistics grow when the increment succeeded and the record says something changed; a failed
    // or empty increment leaves them as they were.
    if (e == nullptr && operation != nullptr && record.changed != 0)
        bp_statistics_operation_add(operation, record.bytes, 0, 0);
    return e;
}

void *bp_local_retrieve_queue(bp_blockpool_t *pool) {
    return pool != nullptr ? bp_blockpool_get_retrieve_queue(pool) : nullptr;
}

// Null options stand for a default-constructed bp_store_options_t. A non-null pointer is read as
// that same record, so the caller's bytes must have its layout.
ml_error_stack *bp_local_parsed_create(bp_transaction_t *t, const void *options, ml_log *log, bp_store_parsed_t **out) {
    *out = nullptr;
    bp_delete_context_t context;
    bp_transaction_get_delete_context(t, &context);
    if (context.tree == nullptr || context.index == nullptr || context.view == nullptr) return no_store();
    bp_store_options_t defaults;
    const auto *o = options != nullptr ? static_cast<const bp_store_options_t *>(options) : &defaults;
    return bp_store_parsed_create(&context, o, nullptr, log, out);
}

// Accepts null, so a cleanup path can call it whether or not the create succeeded.
void bp_local_parsed_destroy(bp_store_parsed_t *store, ml_log *log) {
    if (store == nullptr) return;
    if (!bp_store_parsed_is_done(store)) {
        // The temporary takes over the cancel's error and drops it at the end of the statement:
        // the function returns nothing, and the destroy must follow even when the cancel failed.
        ml::ErrorStackPtr(bp_store_parsed_cancel(store, log));
    }
    bp_store_parsed_destroy(store, log);
}
