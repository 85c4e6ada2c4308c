// Engine transaction of a local session: create (session journal, then
// cluster view), the operation bracket over the pool's access object, the
// commit order (cluster view, session journal, cluster table and BLOB
// tree, states and statistics) and finish.
#include "blockpool/store/local/bp_transaction.h"

#include <atomic>

#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_disk_reserve.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

std::atomic<const bp_transaction_cluster_hooks *> g_hooks{nullptr};

// A transaction that only read changed no stored data, so it needs no room
// on the disk: journal entries of earlier work it cannot write for lack of
// room, and the states and counters it cannot write at all (their save
// reports every failure as an I/O error), stay pending in memory and go out
// with a later flush or the close, which report their errors; the reads
// stand. Other errors, and every error of a writing transaction, are
// returned.
ml_error_stack *waits_for_room(const bp_transaction_t *t, ml_error_stack *e, ml_log *log, bool any = false) {
    if (e == nullptr || !t->read_only || (!any && ml_error_stack_code(e) != BP_ERROR_DISK_FULL)) return e;
    const ml::ErrorStackPtr owned(e);
    if (log) ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                 "A read-only transaction left writes for a later flush.");
    return nullptr;
}

}  // namespace

void bp_transaction_set_cluster_hooks(const bp_transaction_cluster_hooks *hooks) { g_hooks.store(hooks); }

ml_error_stack *bp_transaction_create(bp_blockpool_t *blockpool, ml_log *log, bp_transaction_t **out) {
    *out = nullptr;
    ml_error_stack *e = nullptr;
    if (blockpool == nullptr || !bp_blockpool_is_open(blockpool))
        e = ml_error_stack_create(BP_ERROR_SESSION, "The Blockpool is not open.");
    const bp_transaction_cluster_hooks *hooks = g_hooks.load();
    bp_session_journal_cluster_hooks journal_hooks{};
    bool have_hooks = e == nullptr && hooks != nullptr && hooks->journal_hooks != nullptr &&
                      hooks->journal_hooks(blockpool, &journal_hooks);
    bp_session_journal_t *journal = nullptr;
    if (e == nullptr)
        e = bp_session_journal_create(bp_blockpool_get_settings(blockpool), log, have_hooks ? &journal_hooks : nullptr,
                                      bp_blockpool_get_master_journal(blockpool), &journal);
    void *view = nullptr;
    if (e == nullptr && hooks != nullptr && hooks->create_view != nullptr) {
        e = hooks->create_view(blockpool, log, journal, &view);
        if (e != nullptr) e = ml_error_stack_keep_first(e, bp_session_journal_destroy(journal, log));
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error starting new transaction.");
        return e;
    }
    auto *t = new bp_transaction_t{};
    t->magic1 = BP_TRANSACTION_MAGIC1;
    t->blockpool = blockpool;
    t->session_journal = journal;
    t->cluster_view = view;
    t->read_only = 1;
    t->magic2 = BP_TRANSACTION_MAGIC2;
    *out = t;
    return nullptr;
}

void bp_transaction_check(const bp_transaction_t *transaction) {
    ML_ASSERT(transaction != nullptr, "NULL.");
    if (transaction == nullptr) return;
    ML_ASSERT(transaction->magic1 == BP_TRANSACTION_MAGIC1, "Mag1.");
    ML_ASSERT(transaction->magic2 == BP_TRANSACTION_MAGIC2, "Mag2.");
}

ml_error_stack *bp_transaction_start_operation(bp_transaction_t *t, ml_log *, uint32_t mode, uint32_t operation,
                                               uint32_t wait) {
    bp_transaction_check(t);
    if (t->access_lock != nullptr) return ml_error_stack_create(BP_ERROR_SESSION, "Already in operation.");
    if (ml_error_stack *e = bp_wrap_terminate_check(BP_ERROR_CANCELLED, "5B0C2E71")) return e;
    bp_access_lock_t *lock = nullptr;
    if (ml_error_stack *e =
            bp_access_acquire(bp_blockpool_get_access(t->blockpool), mode, operation, wait == 1, &lock))
        return e;
    t->access_lock = lock;
    if (!bp_access_mode_is_shared_read(mode)) t->read_only = 0;
    return nullptr;
}

void bp_transaction_finish_operation(bp_transaction_t *t) {
    bp_transaction_check(t);
    if (t->access_lock == nullptr) {
        ML_FAIL("Not in operation.");
        return;
    }
    bp_access_release(bp_blockpool_get_access(t->blockpool), t->access_lock);
    t->access_lock = nullptr;
}

void bp_transaction_hold_reserve(bp_transaction_t *t, ml_log *log) {
    bp_transaction_check(t);
    if (t->holds_reserve != 0) return;
    t->holds_reserve = 1;
    bp_disk_reserve_take(t->blockpool, log);
    // A session that started without room for its journal file takes one
    // now that the reserve's room may be there; else it still can only read.
    const ml::ErrorStackPtr e(bp_session_journal_take_again(t->session_journal, log));
    if (e != nullptr && log != nullptr)
        ml_log_printf_error(log, ml_log_level::Warning, e.get(), __FILE__, __func__, __LINE__,
                            "The session still has no journal file.");
}

bool bp_transaction_in_operation(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return t->access_lock != nullptr;
}

ml_error_stack *bp_flush_transaction(bp_transaction_t *t, uint32_t types, bool empty, ml_log *log) {
    bp_transaction_check(t);
    bp_flush_check_type(types);
    ml_error_stack *e = bp_transaction_start_operation(t, log, BP_ACCESS_SHARED_WRITE, 0, 0);
    if (e == nullptr) {
        e = bp_flush(t->blockpool, types, empty, log, true);
        bp_transaction_finish_operation(t);
    }
    if (e != nullptr) ml_error_stack_push(e, "Error flushing the Blockpool.");
    return e;
}

ml_error_stack *bp_transaction_wait_for_access(bp_transaction_t *t, ml_log *log) {
    bp_transaction_check(t);
    return bp_access_wait(bp_blockpool_get_access(t->blockpool), log);
}

ml_error_stack *bp_transaction_commit(bp_transaction_t *t, ml_log *log) {
    bp_transaction_check(t);
    const bp_transaction_cluster_hooks *hooks = g_hooks.load();
    ml_error_stack *e = nullptr;
    if (!t->read_only && t->cluster_view != nullptr && hooks != nullptr && hooks->flush_view != nullptr)
        e = hooks->flush_view(t->cluster_view, log);
    // Close entries reach the journal only after the clusters they cover.
    if (e == nullptr) e = waits_for_room(t, bp_session_journal_flush(t->session_journal, log), log);
    if (!t->read_only) {
        uint32_t types = BP_FLUSH_CLUSTER_TABLE;
        if (bp_settings_get_integer(bp_blockpool_get_settings(t->blockpool),
                                    BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH) == 1)
            types |= BP_FLUSH_BLOB_TREE;
        e = ml_error_stack_keep_first(e, bp_flush(t->blockpool, types, false, log, false));
    }
    // A fenced pool writes neither: its close writes nothing and its next
    // open reads both from the disk, so a read-only transaction leaves
    // nothing for a later flush either.
    if (t->read_only && bp_blockpool_is_fenced(t->blockpool)) return e;
    ml_error_stack *counts = bp_flush(t->blockpool, BP_FLUSH_STATES | BP_FLUSH_STATISTICS, false, log, false);
    return ml_error_stack_keep_first(e, waits_for_room(t, counts, log, true));
}

ml_error_stack *bp_transaction_finish(bp_transaction_t *t, ml_log *log) {
    bp_transaction_check(t);
    if (t->access_lock != nullptr) {
        bp_transaction_finish_operation(t);
        if (log) ML_LOG(log, 10, "Transaction destroyed while still in operation.");
    }
    ml_error_stack *e = bp_transaction_commit(t, log);
    const bp_transaction_cluster_hooks *hooks = g_hooks.load();
    if (t->cluster_view != nullptr && hooks != nullptr && hooks->destroy_view != nullptr)
        e = ml_error_stack_keep_first(e, hooks->destroy_view(t->cluster_view, log));
    e = ml_error_stack_keep_first(e, waits_for_room(t, bp_session_journal_destroy(t->session_journal, log), log));
    if (t->holds_reserve != 0) bp_disk_reserve_give(t->blockpool, log);
    t->magic1 = BP_TRANSACTION_DEAD1;
    t->magic2 = BP_TRANSACTION_DEAD2;
    delete t;
    if (e != nullptr) ml_error_stack_push(e, "Error finishing transaction.");
    return e;
}

bp_blockpool_t *bp_transaction_get_blockpool(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return t->blockpool;
}

void *bp_transaction_get_cluster_view(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return t->cluster_view;
}

void *bp_transaction_get_session_journal(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return t->session_journal;
}

void *bp_transaction_get_user_data(const bp_transaction_t *t) {
    bp_transaction_check(t);
    return t->user_data;
}

void bp_transaction_set_user_data(bp_transaction_t *t, void *data) {
    bp_transaction_check(t);
    t->user_data = data;
}
