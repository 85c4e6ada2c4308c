// Engine transaction of a local session. No local Blockpool can be opened
// in this system, so create answers engine error 7; the operation bracket
// and finish keep their checks for records made by other means.
#include "blockpool/engine/bp_transaction.h"

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

// Keeps the record of a local session's transaction: it brackets one operation at a time, hands
// out the stored pointers and finally retires the record. Creation refuses with an error and a
// null result, so the other functions work on records built elsewhere. Each of those first runs
// the magic check, then reads or changes the fields. A start must be paired with a finish before
// the next start, and finishing the transaction closes an operation left open.
ml_error_stack *bp_transaction_create(bp_blockpool_t *, ml_log *, bp_transaction_t **out) {
    *out = nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_UNSUPPORTED, "Blockpool feature is not supported.");
    ml_error_stack_push(e, "Error starting new transaction.");
    return e;
}

void bp_transaction_check(const bp_transaction_t *transaction) {
    ML_ASSERT(transaction != nullptr, "NULL.");
    if (transaction == nullptr) return;
    ML_ASSERT(transaction->magic1 == BP_TRANSACTION_MAGIC1, "Mag1.");
    ML_ASSERT(transaction->magic2 == BP_TRANSACTION_MAGIC2, "Mag2.");
}

// The operation and wait arguments are unused and no lock is taken here; the in_operation flag
// alone keeps a second start out, with a session error that leaves the record unchanged.
ml_error_stack *bp_transaction_start_operation(bp_transaction_t *transaction, ml_log *, uint32_t mode,
                                               uint32_t, uint32_t) {
    bp_transaction_check(transaction);
    if (transaction->in_operation != 0)
        return ml_error_stack_create(BP_ERROR_SESSION, "Already in operation.");
    transaction->in_operation = 1;
    // One-way: the first mode other than shared read clears read_only, and no later shared read
    // sets it again.
    if (mode != BP_ACCESS_SHARED_READ) transaction->read_only = 0;
    return nullptr;
}

void bp_transaction_finish_operation(bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    if (transaction->in_operation == 0) {
        ML_FAIL("Not in operation.");
        return;
    }
    transaction->in_operation = 0;
    // Forgets the lock pointer without releasing anything through it.
    transaction->access_lock = nullptr;
}

bool bp_transaction_in_operation(const bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    return transaction->in_operation != 0;
}

ml_error_stack *bp_transaction_wait_for_access(bp_transaction_t *transaction, ml_log *) {
    bp_transaction_check(transaction);
    return nullptr;
}

ml_error_stack *bp_transaction_commit(bp_transaction_t *transaction, ml_log *) {
    bp_transaction_check(transaction);
    return nullptr;
}

ml_error_stack *bp_transaction_finish(bp_transaction_t *transaction, ml_log *log) {
    bp_transaction_check(transaction);
    // An open operation is closed and logged before the commit instead of failing the call, so the
    // transaction is destroyed either way.
    if (transaction->in_operation != 0) {
        bp_transaction_finish_operation(transaction);
        ML_LOG(log, 10, "Transaction destroyed while still in operation.");
    }
    ml_error_stack *e = bp_transaction_commit(transaction, log);
    // The dead values are the bitwise complements of the live magics, so a retired record cannot
    // match the check. They must be written before the delete, which also requires that the record
    // was allocated with new.
    transaction->magic1 = BP_TRANSACTION_DEAD1;
    transaction->magic2 = BP_TRANSACTION_DEAD2;
    delete transaction;
    if (e != nullptr) ml_error_stack_push(e, "Error finishing transaction.");
    return e;
}

bp_blockpool_t *bp_transaction_get_blockpool(const bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    return transaction->blockpool;
}

void *bp_transaction_get_cluster_view(const bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    return transaction->cluster_view;
}

void *bp_transaction_get_session_journal(const bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    return transaction->session_journal;
}

void *bp_transaction_get_user_data(const bp_transaction_t *transaction) {
    bp_transaction_check(transaction);
    return transaction->user_data;
}

void bp_transaction_set_user_data(bp_transaction_t *transaction, void *data) {
    bp_transaction_check(transaction);
    transaction->user_data = data;
}
