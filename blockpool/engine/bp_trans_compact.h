// Compact transaction: the client steers a compaction on a Blockpool server
// with one-byte commands on channel 2 ('S' start or resume, 'P' pause, 'T'
// statistics); the server answers each 'S' or 'P' with the same byte on
// channel 0, compacts one batch per turn while running, says 'P' by itself
// when nothing is left, and sends the three statistics (u64, big-endian)
// on channels 3, 4 and 5 for each 'T'. The client ends it with EOT; the
// reply error then travels on channels 1 and 2. This is the client half
// and the compact handle operation, which runs a whole compaction locally
// or over the wire; the server half is blockpool/protocol/
// bp_trans_compact_server.h.
//
// Invariants: a client object is closed exactly once (by close, by the
// server's end or by a failure) and destroyed only closed.
#pragma once

#include <stdint.h>

#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/protocol/bp_trans_compact_server.h"

struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;
struct transact_t;

constexpr uint32_t BP_TRANS_COMPACT_MAGIC1 = 0xDFC22BDB;
constexpr uint32_t BP_TRANS_COMPACT_MAGIC2 = 0xEEC0CB9F;
constexpr uint32_t BP_TRANS_COMPACT_DEAD1 = 0x203DD424;
constexpr uint32_t BP_TRANS_COMPACT_DEAD2 = 0x113F3460;

// How long the client run sleeps between polls.
constexpr uint64_t BP_TRANS_COMPACT_CLIENT_POLL_MS = 500;

struct bp_trans_compact_t {
    uint32_t magic1;
    transact_t *transaction;
    uint8_t closed;
    uint8_t status;  // the last status byte: 'S', 'P' or 'T'
    uint32_t magic2;
};

// flags 0 or 1 ("K" on channel 1).
ml_error_stack *bp_trans_compact_open(transact_t *t, uint32_t flags, bp_trans_compact_t **out);
ml_error_stack *bp_trans_compact_start(bp_trans_compact_t *c);
ml_error_stack *bp_trans_compact_pause(bp_trans_compact_t *c);
// Takes what waits without blocking; *running when the last status is 'S'.
ml_error_stack *bp_trans_compact_poll_status(bp_trans_compact_t *c, bool *running);
ml_error_stack *bp_trans_compact_get_stat(bp_trans_compact_t *c, bp_compact_stat *stat);
ml_error_stack *bp_trans_compact_close(bp_trans_compact_t *c);
void bp_trans_compact_destroy(bp_trans_compact_t *c);
bool bp_trans_compact_is_closed(const bp_trans_compact_t *c);
void bp_trans_compact_check(const bp_trans_compact_t *c);
// A whole compaction driven from the client: start, poll every 500 ms until
// the server pauses; a termination request of the calling thread ends it
// early with *cancelled (no error).
ml_error_stack *bp_trans_compact_client_run(transact_t *t, bool *cancelled);

// The parts of a local session's transaction a compaction works with; the
// record must outlive the compaction.
void bp_trans_compact_local_transaction(bp_session_handle_t *session, bp_compact_transaction_t *out);
// A whole compaction: batches until done on a local session, the client run
// on a remote one; *stat (may be NULL) gets the totals at its end.
ml_error_stack *bp_handle_compact(bp_session_handle_t *session, ml_log *log, bool *cancelled, bp_compact_stat *stat);
