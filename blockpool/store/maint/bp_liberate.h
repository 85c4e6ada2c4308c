// Liberate: frees, in a Blockpool that keeps no reference counts, the
// blocklets no BLOB holds any more. A run on its thread "liberate" works in
// passes of at most LiberateClusterCount clusters: it builds a blocklet
// filter of every hash that some BLOB holds in the pass's clusters (threads
// "buildfltr_N" read the BLOBs of each sub-tree in disk order), then sets
// each cluster's counts by the filter and compacts the clusters that
// changed (threads "updaterefs_N"). The caller starts a run, polls its
// status, may cancel it and finally waits for it.
//
// Invariants: the filter is made once per run and installed in the
// Blockpool while the run holds exclusive access, so every store that runs
// at the same time registers with it and the filter holds its rows; it is
// removed and freed only after every store that may have taken it ended.
// A pass changes no cluster unless the filter holds the rows of every BLOB
// of the pool: a BLOB whose list cannot be read, or a cancel, ends the pass
// before its updates. The mutex "liberate" guards the claim counters, the
// progress counts, the phase error and the status record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_blob_order_iterator_t;
struct bp_blob_tree_t;
struct bp_blocklet_filter_t;
struct bp_blockpool_t;
struct bp_cluster_view_t;
struct bp_index;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_observe;
struct ml_progress;
struct ml_thread;

constexpr uint32_t BP_LIBERATE_MAGIC1 = 0x92915F8E;
constexpr uint32_t BP_LIBERATE_MAGIC2 = 0x05A68A88;
constexpr uint32_t BP_LIBERATE_DEAD1 = 0x6D6EA071;
constexpr uint32_t BP_LIBERATE_DEAD2 = 0xFA597577;

// What a run works with: the parts of the transaction that runs it.
struct bp_liberate_context_t {
    bp_blockpool_t *blockpool;  // settings, states, the installed filter
    bp_blob_tree_t *tree;
    bp_index *index;
    bp_cluster_view_t *view;
    ml_observe *observe;  // progress and cancel; may be NULL
    // The transaction's access (mode and special operation as bp_access,
    // waiting until granted); NULL: no access control.
    ml_error_stack *(*start_operation)(void *context, ml_log *log, uint32_t mode, uint32_t operation);
    void (*finish_operation)(void *context);
    void *operation_context;
};


struct bp_liberate_t {
    uint32_t magic1;
    uint32_t run_state;
    ml_mutex *mutex;  // "liberate"
    bp_liberate_context_t context;
    bp_blob_order_iterator_t *order;
    ml_log *log;
    ml_progress *progress;
    ml_error_stack *phase_error;
    uint64_t chunk;
    uint64_t next_blob;
    uint64_t next_cluster;
    std::vector<uint32_t> pass_clusters;
    uint32_t skip_compaction;
    bp_statistics_t *statistics;
    bp_liberate_status_t status;
    uint8_t cancelled;
    uint32_t flush_interval;
    std::vector<uint32_t> *clusters;  // the caller's list (sorted, unique); NULL: all
    ml_thread *thread;
    ml_error_stack *result;
    // Of the run: the filter, the threads per phase and whether the
    // transaction holds an operation.
    bp_blocklet_filter_t *filter;
    uint32_t threads;
    uint8_t in_operation;
    uint32_t magic2;
};

bp_liberate_t *bp_liberate_create();
void bp_liberate_destroy(bp_liberate_t *liberate);
void bp_liberate_check(const bp_liberate_t *liberate);

// Starts a run over the listed clusters (sorted and made unique first; 0
// or a number above the highest cluster is refused before anything
// starts), or over every cluster when clusters is NULL. skip_compaction:
// counts are set but no cluster is compacted.
ml_error_stack *bp_liberate_start(bp_liberate_t *liberate, const bp_liberate_context_t *context, ml_log *log,
                                  bp_statistics_t *statistics, const uint32_t *clusters, size_t count,
                                  bool skip_compaction);
void bp_liberate_get_status(bp_liberate_t *liberate, bp_liberate_status_t *out);
void bp_liberate_cancel(bp_liberate_t *liberate);
// Joins the run and ends it: its first error, or 10017 "Liberate cancelled
// by user." after a cancel that nothing else failed.
ml_error_stack *bp_liberate_wait(bp_liberate_t *liberate);
// Create, start, wait, destroy.
ml_error_stack *bp_liberate_run(const bp_liberate_context_t *context, ml_log *log, bp_statistics_t *statistics,
                                const uint32_t *clusters, size_t count, bool skip_compaction);

// The filter's sizing for a run of clusters: capacity min(LiberateClusterCount,
// clusters) and about ten bits per blocklet a cluster can hold.
uint64_t bp_liberate_filter_capacity(bp_blockpool_t *blockpool, uint64_t clusters);
uint64_t bp_liberate_filter_sizing_factor(bp_blockpool_t *blockpool);
