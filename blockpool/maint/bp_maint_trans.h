// Shared ground of the maintenance transactions' server halves: the local
// Blockpool behind a connection's session or handle. Maintenance runs on the
// Blockpool itself, so a server whose store seam is not this engine's local
// store refuses these transactions as not offered.
//
// Invariants: a half that gets NULL here has already answered the
// transaction (error 7 on its error channels) and returns *result to the
// dispatcher; the returned objects are borrowed from the connection.
#pragma once

#include <stdint.h>

struct bp_handle_t;
struct bp_server_session_call_t;
struct bp_session_handle_t;
struct transact_t;

// The connection's local session handle, or NULL after the refusal.
bp_session_handle_t *bp_maint_trans_local_session(const bp_server_session_call_t *call, uint32_t id, int *result);
// The connection's open local Blockpool handle (after Open), or NULL after
// the refusal.
bp_handle_t *bp_maint_trans_local_handle(const bp_server_session_call_t *call, uint32_t id, int *result);

// The transaction's observation set as the session's user data, where the
// local operations publish their values, for the lifetime of the scope:
// it is detached when the scope ends, so that the operations of later
// transactions on the same session never register with a set that is not
// attached to them.
class bp_maint_trans_observe_scope {
public:
    bp_maint_trans_observe_scope(bp_session_handle_t *session, transact_t *t);
    ~bp_maint_trans_observe_scope();
    bp_maint_trans_observe_scope(const bp_maint_trans_observe_scope &) = delete;
    bp_maint_trans_observe_scope &operator=(const bp_maint_trans_observe_scope &) = delete;

private:
    bp_session_handle_t *session_;
};
