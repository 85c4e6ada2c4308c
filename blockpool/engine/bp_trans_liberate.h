// Liberate through a session handle: the handle liberate object that
// starts, watches, cancels and finishes a liberate run, on the Blockpool of
// a local session or through the "Liberate" conversation with a remote
// server, and the client transactions of that conversation (its server
// half is blockpool/protocol/bp_trans_liberate_server.h).
//
// The conversation is one start transaction, then on the same connection
// any number of status and cancel transactions and one finish transaction
// (a u32 command on channel 1); every reply carries an error record on
// channel 1, status and finish also the status record on channel 2 (u32
// length 56, then its seven members as u64). The server serves the
// follow-ups until the finish, a transaction error or a termination; a run
// whose client went away is cancelled, waited for and destroyed.
//
// Invariants: peer data is untrusted; the server makes the cluster array
// only once channel 3 holds exactly the 8 + 4N bytes its count announces,
// and a malformed reply is error 10021 with the output record zeroed. A
// remote object talks to the server only while a run it started there is
// not finished: after a failed start or the finish it answers status from
// its last record and sends nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blockpool/store/maint/bp_liberate.h"
#include "blockpool/protocol/bp_trans_liberate_server.h"

struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint32_t BP_HANDLE_LIBERATE_MAGIC1 = 0xFF930A7A;
constexpr uint32_t BP_HANDLE_LIBERATE_MAGIC2 = 0x6C4D7D84;
constexpr uint32_t BP_HANDLE_LIBERATE_DEAD = 0x006CF585;

struct bp_handle_liberate_t {
    uint32_t magic1;
    bp_session_handle_t *session;  // borrowed
    bp_liberate_t *liberate;       // local sessions: the run
    bp_liberate_status_t status;   // remote sessions: the last status received
    uint8_t finished;              // remote sessions: no run to talk to
    uint32_t magic2;
};

// Handle liberate (a local or a remote session).
bp_handle_liberate_t *bp_handle_liberate_create(bp_session_handle_t *session);
void bp_handle_liberate_check(const bp_handle_liberate_t *liberate);
// clusters NULL: every cluster; otherwise count > 0 cluster numbers.
ml_error_stack *bp_handle_liberate_start(bp_handle_liberate_t *liberate, ml_log *log, const uint32_t *clusters,
                                         size_t count, uint16_t flags);
ml_error_stack *bp_handle_liberate_status(bp_handle_liberate_t *liberate, bp_liberate_status_t *out);
ml_error_stack *bp_handle_liberate_cancel(bp_handle_liberate_t *liberate);
// Waits for the run to end; its error (10017 after a cancel).
ml_error_stack *bp_handle_liberate_finish(bp_handle_liberate_t *liberate);
// A local run still going is cancelled and waited for first.
void bp_handle_liberate_destroy(bp_handle_liberate_t *liberate);

// Client transactions on the client transaction of a remote session.
ml_error_stack *bp_trans_liberate_start_client(transact_t *t, const uint32_t *clusters, size_t count,
                                               uint16_t flags);
ml_error_stack *bp_trans_liberate_status_client(transact_t *t, bp_liberate_status_t *out);
ml_error_stack *bp_trans_liberate_cancel_client(transact_t *t);
ml_error_stack *bp_trans_liberate_finish_client(transact_t *t, bp_liberate_status_t *out);
