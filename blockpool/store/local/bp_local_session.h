// Local session: one unit of work of this process on a Blockpool opened in
// it, the store-side half of a local session handle (the engine's local
// session handles hold one, the local store face holds one per store
// session). It owns the transaction its BLOB operations, queries, streams
// and parsed stores run on, and is the token the pool's retrieve queue
// hands back to its reader for the reads queued on the session's behalf.
//
// Invariants: a session owns exactly one transaction from create to
// finish; finish commits that transaction (its view, journal, clusters,
// index and BLOB records written and synced) and frees the session,
// whatever fails. A retrieve-queue token names a live local session; the
// reader turns any other token (NULL, a freed session, another object) into
// an internal error, never into a read.
#pragma once

#include <stdint.h>

struct bp_blockpool_t;
struct bp_session_handle_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_LOCAL_SESSION_MAGIC1 = 0x5A17C0DE;
constexpr uint32_t BP_LOCAL_SESSION_MAGIC2 = 0x3B9E21F4;
constexpr uint32_t BP_LOCAL_SESSION_DEAD1 = 0x0DEAD5E5;
constexpr uint32_t BP_LOCAL_SESSION_DEAD2 = 0x7EA8D0FF;

struct bp_local_session_t {
    uint32_t magic1;
    bp_transaction_t *transaction;  // owned
    uint32_t magic2;
};

// Starts a transaction on the open pool; *out only on success.
ml_error_stack *bp_local_session_create(bp_blockpool_t *blockpool, ml_log *log, bp_local_session_t **out);
// Commits the session's transaction and frees the session (NULL: nothing).
ml_error_stack *bp_local_session_finish(bp_local_session_t *session, ml_log *log);
// True for a live local session.
bool bp_local_session_is_live(const bp_local_session_t *session);
bp_transaction_t *bp_local_session_transaction(const bp_local_session_t *session);
bp_blockpool_t *bp_local_session_blockpool(const bp_local_session_t *session);
// Adds amount to the pool's statistic id (a pool without statistics: nothing).
void bp_local_session_add_statistics(bp_local_session_t *session, ml_log *log, uint32_t id, int64_t amount);
void bp_local_add_statistics(bp_blockpool_t *blockpool, ml_log *log, uint32_t id, int64_t amount);

// The opaque session the BLOB store's streams, stitch sources and parsed
// retrieves queue their reads with, and back; the way back answers NULL
// for anything but a live local session.
bp_session_handle_t *bp_local_session_token(bp_local_session_t *session);
bp_local_session_t *bp_local_session_of_token(bp_session_handle_t *token);
