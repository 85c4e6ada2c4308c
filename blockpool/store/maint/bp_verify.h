// Verification: what every phase of a verify shares. The context record of
// the running verify (the pool's parts the phases work on, taken from the
// transaction that runs it), the rule by which phases combine results, and
// the refusal of phases that an analysis pool cannot run.
//
// Invariants: results are combined so that the first hard error wins and
// otherwise the first soft one (BLOB not found, corrupt); the context is
// read only: phases never change which parts it names.
#pragma once

#include <stdint.h>

#include <mutex>
#include <set>
#include <string>

struct bp_blob_t;
struct bp_blob_tree_t;
struct bp_blockpool_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_index;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_observe;

// What a run repaired, from every verify thread: the clusters it found
// rebuilt (their cluster's mark taken), the index cycles it took bad links
// out of, the clusters whose missing index links it added and the clusters
// referenced by no BLOB it gave back.
struct bp_verify_rebuilt_t {
    std::mutex mutex;
    std::set<uint32_t> clusters;
    uint64_t bad_link_cycles = 0;
    uint64_t missing_link_clusters = 0;
    uint64_t given_back_clusters = 0;
};

// What a verify phase works with: the parts of the running transaction.
struct bp_verify_context_t {
    bp_blockpool_t *blockpool;  // settings, states, statistics
    bp_blob_tree_t *tree;       // may be NULL for cluster phases
    bp_index *index;            // NULL: corrupt clusters are left unrepaired
    bp_cluster_view_t *view;
    ml_observe *observe;        // progress and cancellation; may be NULL
    // The computed statistics of a verify gather each cluster and BLOB a
    // phase visits; either may be NULL (nothing gathered).
    ml_error_stack *(*add_cluster_statistics)(void *user, bp_statistics_t *statistics, bp_cluster_t *cluster,
                                              ml_log *log);
    ml_error_stack *(*add_blob_statistics)(void *user, bp_statistics_t *statistics, bp_blob_t *blob, ml_log *log);
    void *statistics_user;
    // Where the clusters found rebuilt and the index repairs go; NULL:
    // the clusters' marks are left for a run that tells.
    bp_verify_rebuilt_t *rebuilt = nullptr;
};

// Takes the cluster's rebuilt mark (bp_cluster_take_rebuilt) into the
// context's list, when the context has one.
void bp_verify_take_rebuilt(const bp_verify_context_t *context, bp_cluster_t *cluster);
// Counts index repairs of the run in the context's record, when it has one.
void bp_verify_count_index_repairs(const bp_verify_context_t *context, uint64_t bad_link_cycles,
                                   uint64_t missing_link_clusters);
// Counts a cluster given back for holding no referenced blocklet, when the
// context has a record.
void bp_verify_count_given_back(const bp_verify_context_t *context);

// Keeps one of two results and frees the other: the first, unless it is
// soft (5, 6) and the second hard.
ml_error_stack *bp_verify_merge_errors(ml_error_stack *first, ml_error_stack *second);
bool bp_verify_is_soft_error(const ml_error_stack *error);
// 7 on an analysis pool (PoolType_ 1), else none.
ml_error_stack *bp_verify_refuse_analysis_pool(bp_blockpool_t *blockpool);
// A tag (or any bytes) as upper-case hexadecimal text.
std::string bp_verify_tag_text(const uint8_t *tag, uint64_t length);
