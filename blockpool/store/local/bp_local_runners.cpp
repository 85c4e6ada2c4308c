// The maintenance runs of a local session (see the header): each builds
// the context of the store's maintenance job from the session's pool and
// transaction and runs it.
#include "blockpool/store/local/bp_local_runners.h"

#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_store_maintenance.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_local_session.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/store/maint/bp_liberate.h"
#include "blockpool/store/maint/bp_report.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/o_stream.h"

namespace {

// How long a waiting cluster verify waits while the work queue is
// suspended.
constexpr uint64_t kClusterWaitLimitMs = 600000;

bp_transaction_t *tx(bp_local_session_t *session) { return bp_local_session_transaction(session); }
bp_blockpool_t *pool_of(bp_local_session_t *session) { return bp_local_session_blockpool(session); }
// The user data is an untyped pointer that this file always takes as an observation set. Storing
// anything else there would break the verify, compaction, liberation and defragmentation runs. It
// is null when no set is attached.
ml_observe *observe_of(bp_local_session_t *session) {
    return static_cast<ml_observe *>(bp_transaction_get_user_data(tx(session)));
}

// The argument opens the message: Verify gives "Verify is unsupported on this Blockpool."
ml_error_stack *unsupported(const char *what) {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.", what);
}

// Fills the context for a verify over the session's pool, with the observation set attached at
// this moment. Without a cluster view or BLOB tree it returns an error and leaves the context
// unfilled, so callers must not use it then.
ml_error_stack *verify_context(bp_local_session_t *session, bp_verify_context_t *c) {
    bp_blockpool_t *pool = pool_of(session);
    auto *view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(tx(session)));
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (view == nullptr || tree == nullptr) return unsupported("Verify");
    *c = bp_verify_context_t{pool, tree, bp_blockpool_get_index(pool), view, observe_of(session), nullptr, nullptr,
                             nullptr};
    return nullptr;
}

// The stack keeps the code BP_ERROR_TAG_LENGTH, and the readable text is pushed onto it. A pool
// width of 20 reads "Expected 20 characters." The cast makes the 64-bit width match the format.
ml_error_stack *tag_length_error(uint64_t width) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_TAG_LENGTH, "Internal reference #F3F4F5D2.");
    ml_error_stack_push(e, "The specified tag was an incorrect length. Expected %lu characters.",
                        static_cast<unsigned long>(width));
    return e;
}

// A compaction's operations: shared write over the transaction, which
// holds the pool's disk reserve from the first until its finish.
ml_error_stack *start_compact(void *transaction, ml_log *log) {
    // The reserve is asked for before access is requested, at each start of an operation.
    // finish_compact ends the operation and does nothing about the reserve, which thus spans the
    // gaps between a compaction's operations.
    bp_transaction_hold_reserve(static_cast<bp_transaction_t *>(transaction), log);
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(transaction), log,
                                          BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_COMPACT, 0);
}
void finish_compact(void *transaction) {
    bp_transaction_finish_operation(static_cast<bp_transaction_t *>(transaction));
}

// Liberate's operations: the modes it asks for, over the transaction.
ml_error_stack *start_liberate(void *t, ml_log *log, uint32_t mode, uint32_t operation) {
    // The liberation picks mode and operation by itself for each access, so they are passed
    // through unchanged. The untyped pointer must be the transaction that bp_local_liberate_start
    // puts in operation_context.
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(t), log, mode, operation, 0);
}
void finish_liberate(void *t) { bp_transaction_finish_operation(static_cast<bp_transaction_t *>(t)); }

// Shared-read access to the pool around a report.
ml_error_stack *start_read(void *t, ml_log *log) {
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(t), log, BP_ACCESS_SHARED_READ, 0, 0);
}
void finish_read(void *t) { bp_transaction_finish_operation(static_cast<bp_transaction_t *>(t)); }

// Builds the pool's report context and adds the means to open and close shared read access.
// operation_user has to be the transaction, since start_read and finish_read cast it back to one.
bp_report_context_t report_context(bp_local_session_t *session) {
    auto *view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(tx(session)));
    bp_report_context_t c = bp_report_context_of_pool(pool_of(session), view);
    c.start_operation = start_read;
    c.finish_operation = finish_read;
    c.operation_user = tx(session);
    return c;
}

// The defragmentation's access: blocking starts, and a wait for the pool's
// access to change.
ml_error_stack *access_start(void *context, ml_log *log, uint32_t mode) {
    // The context is the transaction given as the last field of the access record in
    // bp_local_defrag. The tree chooses the mode for each start.
    return bp_transaction_start_operation(static_cast<bp_transaction_t *>(context), log, mode, 0, 0);
}
void access_finish(void *context) { bp_transaction_finish_operation(static_cast<bp_transaction_t *>(context)); }
ml_error_stack *access_wait(void *context, ml_log *log) {
    return bp_transaction_wait_for_access(static_cast<bp_transaction_t *>(context), log);
}

}  // namespace

// status begins as an error, so a verify refused for want of a tree or view cannot be taken for a
// good one. The findings are reset as well, before the context is built.
ml_error_stack *bp_local_verify(bp_local_session_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                const uint32_t *list, size_t list_count, bool tell_untold, int32_t *status,
                                bp_verify_findings_t *findings) {
    *status = BP_VERIFY_STATUS_ERROR;
    bp_verify_findings_t found;
    // A caller that wants no findings passes null; the local record then takes them, so the code
    // below can write through the pointer without a test.
    if (findings == nullptr) findings = &found;
    *findings = bp_verify_findings_t{};
    bp_verify_context_t c;
    if (ml_error_stack *e = verify_context(session, &c)) return e;
    // The caller's wish to be told is combined with what the actions allow: with actions for which
    // bp_verify_tells_untold is false, tell_untold has no effect.
    return bp_verify(&c, log, actions, skip_compact, list, list_count, status, findings,
                     tell_untold && bp_verify_tells_untold(actions));
}

// The steps run as a chain that stops at the first error, and valid stays false unless the last of
// them sets it.
ml_error_stack *bp_local_verify_blob(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                     uint64_t tag_length, bool *valid) {
    *valid = false;
    const uint64_t width = bp_blockpool_get_tag_width(pool_of(session));
    bp_verify_context_t c;
    ml_error_stack *e = nullptr;
    // The length is checked before anything else because bp_verify_blob receives the tag without a
    // length; a shorter buffer would be read past its end.
    if (tag_length != width) e = tag_length_error(width);
    if (e == nullptr) e = verify_context(session, &c);
    if (e == nullptr) e = bp_verify_blob(&c, log, tag, valid);
    // Keeps the rule that an error never comes together with valid set. If the verify breaks it,
    // the failure is raised and the error wins.
    if (e != nullptr && *valid) {
        ML_FAIL("Error stack generated with valid BLOB verify.");
        *valid = false;
    }
    return e;
}

// Works through the pool's work queue and not through a verify context, so it needs neither the
// session's cluster view nor its observation set. A pool that lacks the queue or the verify items
// is refused.
ml_error_stack *bp_local_verify_cluster(bp_local_session_t *session, ml_log *log, uint32_t action, uint32_t cluster,
                                        bool wait, int32_t *status) {
    *status = BP_VERIFY_STATUS_ERROR;
    bp_blockpool_t *pool = pool_of(session);
    const bp_verify_items_context_t *items = bp_blockpool_get_verify_items(pool);
    bp_work_queue_t *queue = bp_blockpool_get_work_queue(pool);
    if (items == nullptr || queue == nullptr) return unsupported("Verify Cluster");
    // The limit of 600000 ms is ten minutes.
    return bp_verify_cluster(queue, items, log, action, cluster, wait, kClusterWaitLimitMs, status);
}

// Fills the record that a compaction context is created from. The observation set is read once,
// here, so it must be attached before this call; one attached later is not seen. The caller owns
// the record and has to keep it, and the transaction, for as long as the context lives.
void bp_local_compact_transaction(bp_local_session_t *session, bp_compact_transaction_t *out) {
    bp_blockpool_t *pool = pool_of(session);
    bp_transaction_t *tr = tx(session);
    *out = bp_compact_transaction_t{};
    out->blockpool = pool;
    out->index = bp_blockpool_get_index(pool);
    out->view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(tr));
    out->journal = static_cast<bp_session_journal_t *>(bp_transaction_get_session_journal(tr));
    out->observe = static_cast<ml_observe *>(bp_transaction_get_user_data(tr));
    out->start_operation = start_compact;
    out->finish_operation = finish_compact;
    out->operation_context = tr;
}

uint32_t bp_local_compact_batch(bp_local_session_t *session) {
    const int64_t b =
        bp_settings_get_integer(bp_blockpool_get_settings(pool_of(session)), BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
    // Clamps the setting to 1 through 4294967295. 0 or -5 gives 1, so that a step has at least one
    // cluster to work on; 256 stays 256; 4294967296 gives 4294967295, where a plain cast would
    // wrap to 0.
    return b < 1 ? 1u : b > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(b);
}

// Starts the liberation on a liberate that the caller created and still owns. On an error the
// caller must destroy it with bp_local_liberate_destroy, as LocalMaintenance::liberate does.
ml_error_stack *bp_local_liberate_start(bp_local_session_t *session, bp_liberate_t *liberate, ml_log *log,
                                        const uint32_t *clusters, size_t count, uint16_t flags) {
    bp_transaction_t *t = tx(session);
    bp_blockpool_t *pool = bp_transaction_get_blockpool(t);
    // The check comes before the context is built, so a pool that counts references is refused
    // with nothing started.
    if (bp_settings_get_integer(bp_blockpool_get_settings(pool), BP_SETTINGS_REFERENCE_COUNTING) != 0)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED,
                                     "Liberate is only supported when reference counts are disabled.");
    bp_liberate_context_t context{};
    context.blockpool = pool;
    context.tree = bp_blockpool_get_blob_tree(pool);
    context.index = bp_blockpool_get_index(pool);
    context.view = static_cast<bp_cluster_view_t *>(bp_transaction_get_cluster_view(t));
    context.observe = static_cast<ml_observe *>(bp_transaction_get_user_data(t));
    context.start_operation = start_liberate;
    context.finish_operation = finish_liberate;
    context.operation_context = t;
    // The run needs all three parts, so a pool or session that lacks one is refused here and not
    // in the middle of the work.
    if (context.tree == nullptr || context.index == nullptr || context.view == nullptr)
        return bp_local_blob_no_store();
    // Only the skip-compaction bit of flags is looked at; other bits have no effect.
    return bp_liberate_start(liberate, &context, log, bp_blockpool_get_statistics(pool), clusters, count,
                             (flags & BP_LIBERATE_FLAG_SKIP_COMPACTION) != 0);
}

// Accepts null. A run still in the started state is cancelled first and then waited for, so the
// record is not freed while the run uses it. Waiting without the cancel could last as long as the
// whole liberation. The error of the wait is dropped; a caller that wants it calls
// bp_liberate_wait beforehand.
void bp_local_liberate_destroy(bp_liberate_t *liberate) {
    if (liberate == nullptr) return;
    if (liberate->run_state == BP_LIBERATE_STARTED) {
        bp_liberate_cancel(liberate);
        ml_error_stack_drop(bp_liberate_wait(liberate));
    }
    bp_liberate_destroy(liberate);
}

// Takes no access itself: the report gets the start and finish callbacks in its context. This
// differs from bp_local_blob_report, which opens the shared read on its own.
ml_error_stack *bp_local_report(bp_local_session_t *session, ml_log *log, uint32_t type, bp_report_t *report) {
    bp_report_context_t context = report_context(session);
    return bp_report_generate_for_transaction(report, log, &context, type);
}

ml_error_stack *bp_local_blob_report(bp_local_session_t *session, o_stream *stream, const std::string &tag,
                                     ml_log *log) {
    bp_blockpool_t *pool = pool_of(session);
    // The iterator is given the tag as a bare pointer, so its length must be proved here. An empty
    // tag is allowed and means that no start tag is given.
    if (!tag.empty() && tag.size() != bp_blockpool_get_tag_width(pool))
        return ml_error_stack_create(BP_ERROR_GENERIC, "BLOB tag sizes do not match.");
    bp_report_context_t context = report_context(session);
    // Shared read access is held around the iterator's whole life: it is taken before the iterator
    // is made and given back after it is destroyed. If it cannot be had, nothing has been made yet
    // and the function can return at once.
    if (ml_error_stack *e = start_read(tx(session), log)) return e;
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    const auto *start = reinterpret_cast<const uint8_t *>(tag.data());
    bp_blob_tree_iterator_t *it =
        tag.empty() ? bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED)
                    : bp_blob_tree_iterator_create_tag(tree, start, BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
    ml_error_stack *e = bp_report_print_blobs(&context, it, stream, log);
    bp_blob_tree_iterator_destroy(it);
    finish_read(tx(session));
    // Done after the access is given back, so a slow stream does not hold up the pool during the
    // flush. It also runs after a failed print, which sends on the part already written.
    os_flush(stream);
    return e;
}

// A sub_tree value is passed on as given; its range is not checked here.
ml_error_stack *bp_local_defrag(bp_local_session_t *session, ml_log *log, uint32_t sub_tree) {
    bp_transaction_t *t = tx(session);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool_of(session));
    if (tree == nullptr) return bp_local_blob_no_store();
    // The access record lets the tree open, close and wait for access by itself, since the
    // defragmentation does not run under one operation held from here. The record lives on this
    // stack frame, so it is valid only during the call.
    bp_blob_tree_access_t access{access_start, access_finish, access_wait,
                                 static_cast<ml_observe *>(bp_transaction_get_user_data(t)), t};
    return bp_blob_tree_defrag_sub_tree(tree, &access, log, sub_tree);
}
