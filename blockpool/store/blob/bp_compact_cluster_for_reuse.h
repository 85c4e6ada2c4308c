// Compaction for reuse: compacts a cluster (dropping its unreferenced
// blocklets through the cluster view's compaction) and then removes from
// the blocklet index the entries that led to the dropped blocklets, so that
// no entry points at a blocklet the cluster no longer holds. The store, the
// delete, compaction and reference-count verification use it.
//
// Invariants: the hashes removed are those of the unreferenced indexed
// slots taken before compaction, and they are removed only once the
// compaction reports it compacted; one index cycle is locked at a time and
// no cluster is held while a cycle lock is awaited (the cluster is checked
// in first when the caller asks for it; a caller that keeps the cluster
// holds no cycle lock).
#pragma once

#include <stdint.h>

struct bp_cluster_view_t;
struct bp_cluster_t;
struct bp_index;
struct ml_error_stack;
struct ml_log;

// cluster is checked out by the caller; with check_in it is checked back in
// (also on failure). compacted and freed may be NULL. Error 17 while
// compaction is disabled; the first error wins.
ml_error_stack *bp_compact_cluster_for_reuse(bp_index *index, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                             bool *compacted, uint64_t *freed, ml_log *log, bool check_in);
// Checks the cluster out (without waiting for a holder: a busy cluster is
// left alone) and compacts it for reuse; a cluster not there is no error.
ml_error_stack *bp_compact_cluster_number(bp_index *index, bp_cluster_view_t *view, uint32_t number,
                                          bool *compacted, uint64_t *freed, ml_log *log);

// The same two under the names maintenance calls them by.
ml_error_stack *bp_compare_blocklets_cluster(bp_index *index, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                             bool *compacted, uint64_t *freed, ml_log *log, bool check_in);
ml_error_stack *bp_compare_blocklets_cluster_number(bp_index *index, bp_cluster_view_t *view, uint32_t number,
                                                    uint64_t *freed, bool *compacted, ml_log *log);
