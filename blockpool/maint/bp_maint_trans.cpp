// Shared ground of the maintenance transactions' server halves.
#include "blockpool/maint/bp_maint_trans.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/engine/bp_local_store_face.h"
#include "blockpool/protocol/bp_server.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Looks up the engine's own session or handle behind a connection, and answers the transaction
// with an unsupported error when there is none. Both lookups write *result only on that refusal,
// so a caller must test the returned pointer first. The scope class lends a transaction's
// observation set to a session and clears it again on destruction.
int refuse(const bp_server_session_call_t *call, uint32_t id) {
    ml_error_stack *error = ml_error_stack_create(
        BP_ERROR_UNSUPPORTED, "The transaction \"%s\" is not supported by this server. Try upgrading the server.",
        bp_server_transaction_name(id));
    int r = bp_server_refuse_transaction(call->transaction, call->log, id, error);
    ml_error_stack_destroy(error);
    // A 2 passes through unchanged and anything else, 0 included, becomes 1, so a refusal never
    // reports 0 to the caller.
    return r == 2 ? 2 : 1;
}

}  // namespace

bp_session_handle_t *bp_maint_trans_local_session(const bp_server_session_call_t *call, uint32_t id, int *result) {
    bp_session_handle_t *s = bp::LocalStore::engine_session(call->session);
    if (s == nullptr) *result = refuse(call, id);
    return s;
}

bp_handle_t *bp_maint_trans_local_handle(const bp_server_session_call_t *call, uint32_t id, int *result) {
    bp_handle_t *h = bp::LocalStore::engine_handle(call->handle);
    if (h == nullptr) *result = refuse(call, id);
    return h;
}

bp_maint_trans_observe_scope::bp_maint_trans_observe_scope(bp_session_handle_t *session, transact_t *t)
    : session_(session) {
    bp_session_handle_set_user_data(session_, tr_get_observe(t));
}

bp_maint_trans_observe_scope::~bp_maint_trans_observe_scope() { bp_session_handle_set_user_data(session_, nullptr); }
