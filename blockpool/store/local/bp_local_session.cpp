// Local sessions (see the header): a transaction owned from create to
// finish, and the token the retrieve queue carries for them.
#include "blockpool/store/local/bp_local_session.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_error_stack.h"

// The session is allocated only after its transaction exists, so on failure *out stays NULL and
// the caller has nothing to finish.
ml_error_stack *bp_local_session_create(bp_blockpool_t *blockpool, ml_log *log, bp_local_session_t **out) {
    *out = nullptr;
    bp_transaction_t *transaction = nullptr;
    if (ml_error_stack *e = bp_transaction_create(blockpool, log, &transaction)) return e;
    *out = new bp_local_session_t{BP_LOCAL_SESSION_MAGIC1, transaction, BP_LOCAL_SESSION_MAGIC2};
    return nullptr;
}

ml_error_stack *bp_local_session_finish(bp_local_session_t *session, ml_log *log) {
    if (session == nullptr) return nullptr;
    // The commit's error is held while the session is freed and returned last, so a failed finish
    // also consumes the session and cannot be retried on the same pointer.
    ml_error_stack *e = session->transaction != nullptr ? bp_transaction_finish(session->transaction, log) : nullptr;
    session->transaction = nullptr;
    session->magic1 = BP_LOCAL_SESSION_DEAD1;
    session->magic2 = BP_LOCAL_SESSION_DEAD2;
    delete session;
    return e;
}

bool bp_local_session_is_live(const bp_local_session_t *session) {
    // The NULL test must come first because the others read through the pointer. An object whose
    // magic1 is 0x12345678 fails at the second test, before its transaction is looked at.
    return session != nullptr && session->magic1 == BP_LOCAL_SESSION_MAGIC1 &&
           session->magic2 == BP_LOCAL_SESSION_MAGIC2 && session->transaction != nullptr;
}

// The other accessors reach the transaction through here, so a session that is not live gives them
// NULL.
bp_transaction_t *bp_local_session_transaction(const bp_local_session_t *session) {
    return bp_local_session_is_live(session) ? session->transaction : nullptr;
}

bp_blockpool_t *bp_local_session_blockpool(const bp_local_session_t *session) {
    bp_transaction_t *t = bp_local_session_transaction(session);
    return t != nullptr ? bp_transaction_get_blockpool(t) : nullptr;
}

void bp_local_add_statistics(bp_blockpool_t *blockpool, ml_log *log, uint32_t id, int64_t amount) {
    // A session that is not live arrives here as a NULL pool, so its amount is dropped without an
    // error.
    if (blockpool == nullptr || bp_blockpool_get_statistics(blockpool) == nullptr) return;
    bp_statistics_add(bp_blockpool_get_statistics(blockpool), log, id, amount);
}

void bp_local_session_add_statistics(bp_local_session_t *session, ml_log *log, uint32_t id, int64_t amount) {
    bp_local_add_statistics(bp_local_session_blockpool(session), log, id, amount);
}

bp_session_handle_t *bp_local_session_token(bp_local_session_t *session) {
    // The token is the session's own address under another type: nothing is allocated, and it must
    // not be dereferenced as a session handle.
    return reinterpret_cast<bp_session_handle_t *>(session);
}

bp_local_session_t *bp_local_session_of_token(bp_session_handle_t *token) {
    auto *session = reinterpret_cast<bp_local_session_t *>(token);
    return bp_local_session_is_live(session) ? session : nullptr;
}
