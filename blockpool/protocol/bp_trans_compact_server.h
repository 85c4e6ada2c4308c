// Compact transaction's server half: the client steers a compaction on
// the store's maintenance with one-byte commands on channel 2 ('S' start or
// resume, 'P' pause, 'T' statistics); the server answers each 'S' or 'P'
// with the same byte on channel 0, compacts one batch per turn while
// running, says 'P' by itself when nothing is left, and sends the three
// statistics (u64, big-endian) on channels 3, 4 and 5 for each 'T'. The
// client ends it with EOT; the reply error then travels on channels 1 and 2.
//
// Invariants: the compaction run lives from the transaction's start to its
// end and is finished (workers joined, access finished) before the reply;
// while paused the server waits for the client at most 250 ms per turn, so
// commands are seen at once and a paused compaction costs no core.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_server_session_call_t;
namespace bp {
class StoreSession;
}
struct ml_log;
struct transact_t;

enum : uint32_t { BP_TRANS_COMPACT_ID = 35 };

// How long the paused server waits for a parcel per turn.
constexpr uint64_t BP_TRANS_COMPACT_PAUSED_WAIT_US = 250000;

// Server half on the connection's store session: 0, or 2 when the
// connection failed.
int bp_trans_compact_server(transact_t *t, ml_log *log, bp::StoreMaintenance *maintenance,
                            bp::StoreSession *session);
int bp_trans_compact_half(const bp_server_session_call_t *call);
