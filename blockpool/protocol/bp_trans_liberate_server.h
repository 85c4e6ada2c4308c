// Liberate conversation's server half: one start transaction, then on the
// same connection any number of status and cancel transactions and one
// finish transaction (a u32 command on channel 1); every reply carries an
// error record on channel 1, status and finish also the status record on
// channel 2 (u32 length 56, then its seven members as u64). The server
// serves the follow-ups until the finish, a transaction error or a
// termination; a run whose client went away is cancelled, waited for and
// destroyed. The run is the store maintenance's.
//
// Invariants: peer data is untrusted; the server makes the cluster array
// only once channel 3 holds exactly the 8 + 4N bytes its count announces.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

// Commands of the follow-up transactions (u32 on channel 1).
constexpr uint32_t BP_LIBERATE_COMMAND_STATUS = 0x0CDFFA98;
constexpr uint32_t BP_LIBERATE_COMMAND_CANCEL = 0x0FAA00A4;
constexpr uint32_t BP_LIBERATE_COMMAND_FINISH = 0x08CA20D5;
// The length announced before the status record's seven u64.
constexpr uint32_t BP_LIBERATE_STATUS_WIRE_LENGTH = 56;

// Server half on the connection's store session: 0 after the finish, 1
// when the start failed (no run), 2 when the connection is to be aborted.
int bp_trans_liberate_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                             bp::StoreSession *session);
// The dispatcher's half for "Liberate" (by transaction id).
int bp_trans_liberate_half(const bp_server_session_call_t *call);
