// Index verification: keeps the blocklet index consistent with the
// clusters. The cycles are checked against the index tree ("Index (fast)"),
// every indexable blocklet of every cluster is linked from the index (the
// cluster header links), every index entry is checked to lead to a cluster
// that holds its key (the index entry links), and an empty index is
// rebuilt from the clusters (repopulation).
//
// Invariants: a cycle lock is always taken before a cluster is checked out;
// while a cluster is held a cycle is only try-locked, and on failure the
// cluster is checked in before the wait (so no thread waits for an index
// lock while it holds a cluster); a missing link is added only while the
// blocklet's cycle is locked and its cluster, checked out, holds it (a
// cluster given back for the wait is checked out again and looked at anew,
// as stores and compactions may have changed it); bad index data is
// repaired and logged,
// never reported as an error; errors of the index or cluster layers end the
// phase, and so does a cancellation seen by its progress.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/maint/bp_verify_references.h"

struct bp_cluster_t;
struct bp_cycle_lock;

// Checks and fixes each cycle against the index tree.
ml_error_stack *bp_verify_index_cycles(const bp_verify_context_t *context, ml_log *log);
// Links every indexable blocklet of every cluster from the index.
ml_error_stack *bp_verify_cluster_header_links(const bp_verify_context_t *context, ml_log *log);
// The Index Blocklet References phase: the cycles, then the cluster header
// links as IndexMaxSize and the index's sifting allow.
ml_error_stack *bp_verify_index_blocklet_references(const bp_verify_context_t *context, ml_log *log);
// One cluster's links; *fixed when an entry was added. With
// stop_at_first_linked a cluster whose first hash is linked counts as
// indexed.
ml_error_stack *bp_verify_cluster_links(const bp_verify_context_t *context, ml_log *log, uint32_t cluster,
                                        bool stop_at_first_linked, bool *fixed);
// The Index Cluster References phase: entries whose cluster does not hold
// their key, or lies above the highest cluster, are removed.
ml_error_stack *bp_verify_index_entry_links(const bp_verify_context_t *context, ml_log *log);
// The Repopulate Index phase: refused unless the index is empty.
ml_error_stack *bp_verify_repopulate_index(const bp_verify_context_t *context, ml_log *log);
// The hashes of a checked-out cluster to be indexed, in slot order, each of
// the table's hash width; decides (and records in slot flag 0x1000) the
// slots whose index state is unknown, or every slot with all.
std::vector<uint8_t> bp_verify_cluster_index_hashes(const bp_verify_context_t *context, bp_cluster_t *cluster,
                                                    bool all);
// Locks the cycle of hash; a held cluster (*held, or NULL) is kept only
// when the cycle could be locked without waiting, else it is checked in
// first and *held cleared.
ml_error_stack *bp_verify_lock_index_for_cluster(const bp_verify_context_t *context, ml_log *log,
                                                 bp_cluster_t **held, const uint8_t *hash, bp_cycle_lock *lock);
