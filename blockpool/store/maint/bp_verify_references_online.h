// Online reference-count verification: rebuilds the blocklet reference
// counts of a pool while stores go on. The start zeroes the counts of the
// chosen clusters and marks each slot (0x40000) under exclusive access,
// marks every BLOB "References required" (0x400), and queues a work item
// that adds each marked BLOB's references back a batch at a time under
// shared write access; a cluster-table verify ends it. The phase in the
// states file (Idle, Preparing pool, Rebuilding references, Verifying
// cluster table) tells a later start what to resume.
//
// Invariants: the phase moves to "Verifying cluster table" only when a run
// walked the marked BLOBs to their end and none kept its mark, so no
// blocklet a BLOB still holds is left at count 0 once compaction may free
// it; a BLOB whose list cannot be read whole keeps its mark (and is flagged
// Possibly Corrupt), which keeps the phase at "Rebuilding references"; a
// work item that ends any other way (cancelled at close, a merged
// duplicate, never run) changes no phase; counts a run adds are written
// before the BLOB loses its mark, so a run cut short may count one BLOB
// twice (too high, never too low).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct bp_access_t;
struct bp_blob_tree_t;
struct bp_blockpool_t;
struct bp_cluster_cache_t;
struct bp_index;
struct bp_states_t;
struct bp_statistics_t;
struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;

constexpr uint32_t BP_VERIFY_REFERENCES_ONLINE_MAGIC1 = 0x69DA7205;
constexpr uint32_t BP_VERIFY_REFERENCES_ONLINE_MAGIC2 = 0x2E8B22F7;
constexpr uint32_t BP_VERIFY_REFERENCES_ONLINE_DEAD1 = 0x96258DFA;
constexpr uint32_t BP_VERIFY_REFERENCES_ONLINE_DEAD2 = 0xD174DD08;

// What the rebuilding works on; copied into the work item, so the parts it
// names must outlive the item (the pool's close terminates the queue
// first). access may be NULL (no access control); commit makes the states
// durable (NULL: nothing to do).
struct bp_verify_references_online_context_t {
    bp_blockpool_t *blockpool;  // settings, states
    bp_blob_tree_t *tree;
    bp_cluster_cache_t *cache;  // each run call works through a view of its own
    bp_index *index;            // for the closing cluster-table verify; may be NULL
    bp_access_t *access;
    bp_work_queue_t *queue;
    ml_observe *observe;  // progress and cancellation; may be NULL
    ml_error_stack *(*commit)(void *user, ml_log *log);
    void *user;
};

// Registers the callbacks of work type 3 with the work queue.
void bp_verify_references_online_register();

// Prepares the pool when the phase asks (Idle or Preparing pool) and queues
// the rebuilding work item (Rebuilding references or Verifying cluster
// table); any other phase is success at once. A list (cluster numbers) is
// only accepted from Idle or Preparing pool. *job (may be NULL) receives the
// item's job number. A closing pool answers 10017 "The Blockpool is
// closing." and changes no phase.
ml_error_stack *bp_verify_references_online_start(const bp_verify_references_online_context_t *context, ml_log *log,
                                                  bp_statistics_t *statistics, const uint32_t *list,
                                                  size_t list_count, bool announce, uint64_t *job);

bool bp_verify_references_online_is_preparing_or_rebuilding(bp_states_t *states);
bool bp_verify_references_online_phase_is_preparing_or_rebuilding(int64_t phase);
const char *bp_verify_references_online_phase_name(int64_t phase);
