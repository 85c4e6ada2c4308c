// Compaction: reclaims the body space of blocklets that lost their last
// reference. The clusters the cluster table flags "compact" are taken in
// batches; each cluster is compacted for reuse (its body rewritten or cut
// without the unreferenced blocklets, then their index entries deleted),
// the batch is held open in the session journal meanwhile, and the cluster
// view is flushed after it. A run first releases the references left in
// remnants of releases cut short (a store cancelled on a full disk; see
// bp_delete_blob.h), what still finds no room waiting for the next run, and
// then steps batch after batch until the flagged clusters are exhausted, an
// error, or a termination request.
//
// Invariants: one batch's clusters are compacted on the caller's thread
// (CompactThreadCount below 2) or on that many "compact_cluster" workers,
// each idle (awake 1) or busy (awake 0); only the stepping thread sets 0
// and only the worker sets 1, and the stepper reads a worker's counts and
// error only while it is idle. The totals count every cluster compacted,
// also those before an error. While online reference-count verification
// prepares or rebuilds, a cluster with slots it holds is left as it is
// (still flagged, for a later run). The access operation is held from
// create to destroy; every worker is joined by destroy.
#pragma once

#include <stdint.h>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_blockpool_t;
struct bp_cluster_view_t;
struct bp_compact_context_t;
struct bp_compact_thread_t;
struct bp_index;
struct bp_session_journal_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;
struct mutex_variable;

constexpr uint32_t BP_COMPACT_CONTEXT_MAGIC1 = 0xA1D1516E;
constexpr uint32_t BP_COMPACT_CONTEXT_MAGIC2 = 0xD0622351;
constexpr uint32_t BP_COMPACT_CONTEXT_DEAD1 = 0x5E2EAE91;
constexpr uint32_t BP_COMPACT_CONTEXT_DEAD2 = 0x2F9DDCAE;
constexpr uint32_t BP_COMPACT_THREAD_MAGIC1 = 0x17C07385;
constexpr uint32_t BP_COMPACT_THREAD_MAGIC2 = 0xB5758CD2;
constexpr uint32_t BP_COMPACT_THREAD_DEAD1 = 0xE83F8C7A;
constexpr uint32_t BP_COMPACT_THREAD_DEAD2 = 0x4A8A732D;

// What a compaction works with: the parts of the transaction that runs it.
struct bp_compact_transaction_t {
    bp_blockpool_t *blockpool;      // settings, states, statistics
    bp_index *index;
    bp_cluster_view_t *view;
    bp_session_journal_t *journal;  // may be NULL
    ml_observe *observe;            // progress and cancel; may be NULL
    // The access operation (shared write, the compact operation, failing at
    // once on a conflict); NULL: none to start.
    ml_error_stack *(*start_operation)(void *context, ml_log *log);
    void (*finish_operation)(void *context);
    void *operation_context;
    // Hard termination; NULL: the process's request.
    bool (*terminated)(void *context);
    void *terminated_context;
    // Whether online reference-count verification prepares or rebuilds;
    // NULL: the pool's RCVOL phase state says so.
    bool (*rcvol_preparing_or_rebuilding)(void *context);
    void *rcvol_context;
};


// flags: 0 or 1 (bit 0 has no effect). The transaction record must outlive
// the context.
ml_error_stack *bp_compact_context_create(const bp_compact_transaction_t *transaction, uint32_t flags,
                                          bp_compact_context_t **out, ml_log *log);
// Stops and joins the workers; their errors merged keep-first.
ml_error_stack *bp_compact_context_destroy(bp_compact_context_t *context);
// Compacts one batch of at most batch_size clusters; done when the flagged
// clusters are exhausted or an error ended the run.
ml_error_stack *bp_compact_step(bp_compact_context_t *context, uint32_t batch_size, bool *done);
// A whole run in batches of CompactClustersBatchCount_; cancelled when a
// termination request or a cancel ended it early (no error then).
ml_error_stack *bp_compact_run(const bp_compact_transaction_t *transaction, bool *cancelled, ml_log *log);

uint32_t bp_compact_get_clusters_compacted(const bp_compact_context_t *context);
uint64_t bp_compact_get_bytes_reclaimed(const bp_compact_context_t *context);
ml_error_stack *bp_compact_get_remaining(bp_compact_context_t *context, uint32_t *count);
ml_error_stack *bp_compact_get_stat(bp_compact_context_t *context, bp_compact_stat *stat);
void bp_compact_context_check(const bp_compact_context_t *context);

// One "compact_cluster" worker.
ml_error_stack *bp_compact_thread_create(bp_compact_thread_t **out, const bp_compact_transaction_t *transaction,
                                         mutex_variable *active, ml_log *log);
void bp_compact_thread_assign(bp_compact_thread_t *thread, uint32_t cluster);
ml_error_stack *bp_compact_thread_poll_idle(bp_compact_thread_t *thread, bool *idle);
ml_error_stack *bp_compact_thread_collect(bp_compact_thread_t *thread, uint32_t *compactions, uint64_t *bytes);
ml_error_stack *bp_compact_thread_destroy(bp_compact_thread_t *thread);

// Compacts one cluster for reuse (a cluster held by online reference-count
// verification while it prepares or rebuilds is left alone; one that is not
// there is no error). Error 17 while compaction is disabled.
ml_error_stack *bp_compact_one_cluster(const bp_compact_transaction_t *transaction, uint32_t cluster,
                                       uint64_t *bytes, ml_log *log);
