// Server halves of "DeleteBLOB" and "defrag" on the store's maintenance.
// Wire (integers big-endian). DeleteBLOB request: channel 0 "DeleteBLOB"
// (EOC), 1 the tag bytes (the session's tag width), 2 u32 references (0:
// all), 3 "Yes"/"No" ignore compact disabled (EOC), 4 "Yes"/"No" wait for
// the BLOB's delete lock (EOC; anything but "No" waits). Reply: the reply
// error on channels 0 and 1 and, without error, the operation statistics
// (three u64) on channel 2. defrag request: channel 0 "defrag" (EOC), 1 u32
// sub-tree number; reply: one error record on channel 0.
//
// Invariants: a malformed DeleteBLOB request (a count that is not 4 bytes,
// a tag of another length than the session's) is not answered: the server
// ends the transaction and the connection; a delete's or defrag's own
// failure reaches the client as its reply and the connection goes on.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

// Server halves on the connection's store session: 0, or 2 when the
// connection is to be ended.
int bp_trans_delete_blob_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                bp::StoreSession *session);
int bp_trans_defrag_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance, bp::StoreSession *session);
// The dispatcher's halves by transaction id (rows 3 and 52).
int bp_trans_delete_blob_half(const bp_server_session_call_t *call);
int bp_trans_defrag_half(const bp_server_session_call_t *call);
