// Verification work items: the three verifications that run as entries of
// the work queue. "Verify Cluster" (type 0) checks one cluster a client
// asked for; "Verify Scrub Clusters Fast" (type 1) checks every cluster, one
// per slice, and keeps its progress in the cluster table's "Verified" flag,
// so that a pass cut short by a close resumes where it stopped; "Verify
// Scrub BLOBs Fast" (type 2) checks the BLOBs in batches and keeps its
// position (the resume tag) in memory only.
//
// The checks themselves (one cluster, one BLOB), the item's transaction
// with its access operation and the iterators are reached through the
// function table of a context record, which the pool fills in; the items
// own the slicing, the result slots, the start and finish states and the
// cluster table's "Verified" flags.
//
// Invariants: an item's error is stored once and copied into every result
// slot (a later error is logged); a result slot is written only while its
// requester still waits (a requester that stops waiting withdraws it);
// cluster 0 and clusters above the highest are refused before any check.
#pragma once

#include <stdint.h>

#include <string>

#include "blockpool/store/base/bp_work_entry_common.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_mutex.h"

struct bp_blockpool_t;
struct bp_cluster_table_t;
struct bp_statistics_t;
struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;

// Actions of a Verify Cluster item.
enum : uint32_t {
    BP_VERIFY_ACTION_CLUSTER = 0x1000,       // "Cluster": decompressing check
    BP_VERIFY_ACTION_CLUSTER_FAST = 0x2000,  // "Cluster (fast)"
};

constexpr uint32_t BP_VERIFY_CLUSTER_ENTRY_MAGIC1 = 0x618807AF;
constexpr uint32_t BP_VERIFY_CLUSTER_ENTRY_MAGIC2 = 0x172B8DE9;
constexpr uint32_t BP_VERIFY_CLUSTERS_MAGIC1 = 0x856EDAB1;
constexpr uint32_t BP_VERIFY_CLUSTERS_MAGIC2 = 0x4B673A18;
constexpr uint32_t BP_VERIFY_BLOBS_MAGIC1 = 0x14E38C21;
constexpr uint32_t BP_VERIFY_BLOBS_MAGIC2 = 0x73A6CC48;

// What the items call of the verification and of the pool. transaction is
// the item's own (opaque) transaction.
struct bp_verify_items_ops_t {
    // A transaction with its access operation (shared read); wait: wait for
    // a conflicting operation instead of failing at once.
    ml_error_stack *(*begin)(void *context, bool wait, void **transaction, ml_log *log);
    ml_error_stack *(*end)(void *context, void *transaction, ml_log *log);
    // The check of one cluster; *corrupt set when it stays corrupt.
    ml_error_stack *(*verify_cluster)(void *context, void *transaction, uint32_t cluster,
                                      bp_statistics_t *statistics, bool recovery, bool table_only, bool decompress,
                                      void *cluster_context, bool reload, int32_t *corrupt, ml_log *log);
    void *(*cluster_context_create)(void *context);
    void (*cluster_context_destroy)(void *context, void *cluster_context);
    // All clusters, or (recovery) those the master journal names.
    ml_error_stack *(*iterator_create)(void *context, bool recovery, void **iterator, uint32_t *count);
    // The next cluster number; 0 at the end.
    ml_error_stack *(*iterator_next)(void *context, void *iterator, uint32_t *cluster);
    void (*iterator_destroy)(void *context, void *iterator);
    // Bookkeeping after a complete pass over all clusters.
    ml_error_stack *(*cluster_table_finish)(void *context, ml_log *log);
    // BLOBs the pass expects (recovery: the master journal's open ones).
    ml_error_stack *(*blob_count)(void *context, bool recovery, uint64_t *count);
    // Calls visit for every BLOB in tag order from the tag `from` (empty:
    // the first), the instances of one tag one after another, until visit
    // answers false.
    ml_error_stack *(*blob_iterate)(void *context, void *transaction, bool recovery, const std::string &from,
                                    bool (*visit)(void *argument, const std::string &tag, void *blob),
                                    void *argument);
    // The fast check of one BLOB; *was_flagged: it had BLOB flag 0x1 before.
    ml_error_stack *(*verify_blob)(void *context, void *transaction, void *blob, bool *was_flagged, ml_log *log);
};

struct bp_verify_items_context_t {
    bp_blockpool_t *blockpool;  // settings, states, statistics, verbose
    bp_cluster_table_t *table;  // "Verified" flags and the highest cluster
    const bp_verify_items_ops_t *ops;
    void *ops_context;
    dt_t (*now)();  // the date-time of the started and finished states; NULL: dt_now
};

struct bp_verify_cluster_entry_t {
    uint32_t magic1;
    uint32_t cluster;
    ml_mutex mutex;
    uint8_t done;
    const bp_verify_items_context_t *context;  // the pool's
    void *transaction;                         // bound to a transaction; NULL: its own
    ml_log *log;                               // kept only with a transaction
    uint32_t action;
    ml_error_stack *error;
    bp_work_result_slots_t *slots;
    uint32_t magic2;
};

struct bp_verify_clusters_t;
struct bp_verify_blobs_t;

// Registers the callbacks of work types 0, 1 and 2 with the work queue.
void bp_verify_work_items_register();

bp_verify_cluster_entry_t *bp_verify_cluster_entry_create(uint32_t cluster, uint32_t action,
                                                          const bp_verify_items_context_t *context,
                                                          ml_error_stack **slot);
bp_verify_cluster_entry_t *bp_verify_cluster_entry_create_in_transaction(uint32_t cluster, uint32_t action,
                                                                         const bp_verify_items_context_t *context,
                                                                         void *transaction, ml_log *log,
                                                                         ml_error_stack **slot);
bool bp_verify_cluster_entry_check(const bp_verify_cluster_entry_t *entry);

ml_error_stack *bp_verify_clusters_create(const bp_verify_items_context_t *context, bp_statistics_t *statistics,
                                          bool recovery, bool table_only, bool decompress, ml_log *log,
                                          ml_error_stack **slot, bp_verify_clusters_t **out);
ml_error_stack *bp_verify_blobs_create(const bp_verify_items_context_t *context, bool recovery, ml_log *log,
                                       ml_error_stack **slot, bp_verify_blobs_t **out);

// The description of a Verify Clusters item ("non-recovery, ...").
std::string bp_verify_clusters_description(const bp_verify_clusters_t *item);

// Queues a Verify Cluster item for cluster and waits for its end: the
// item's error, or 10017 when the queue is terminated (the item is freed),
// or BP_ERROR_TIMEOUT after wait_limit_ms while the queue is suspended.
// A duplicate request merges into a queued one and gets the same outcome.
ml_error_stack *bp_verify_cluster_queued(bp_work_queue_t *queue, const bp_verify_items_context_t *context,
                                         uint32_t cluster, uint32_t action, uint64_t wait_limit_ms, ml_log *log);
