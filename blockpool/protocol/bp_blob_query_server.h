// "QueryAllBLOBs" server half: a batch of the stored BLOBs' records from
// the store's maintenance. Wire (integers big-endian). Request: channel 0
// "QueryAllBLOBs", 1 the start tag bytes (none: from the first tag), 2 u32
// maximum count M. Reply (N records of tag width W): the reply error on
// channels 0 and 1; 2 u32 W; 3 u32 N; 4 N x W tag bytes; 5 N x u32
// reference count; 6 N x u64 length; 7 N x u32 flags; 8, 9, 10 N x u32
// unique, lowest and highest cluster; 11 N x u64 disk address. A listing
// that ends before M records leaves one more, empty record (no tag bytes,
// reference count 0) on channels 5 to 11, not counted in N.
//
// Invariants: a start tag must be empty or the session's tag width long
// (10018 otherwise); the server reads at most one byte more than the
// longest tag of the start tag.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

// Server half on the connection's store session: 0, or 2 when the
// connection is to be ended.
int bp_trans_query_all_blobs_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                                    bp::StoreSession *session);
// The dispatcher's half by transaction id (row 10).
int bp_trans_query_all_blobs_half(const bp_server_session_call_t *call);
