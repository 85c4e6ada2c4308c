// Reference-count verification: recomputes every cluster slot's reference
// count from the blocklet lists of the BLOBs and writes the right counts
// into the clusters, a batch of clusters at a time (as many as
// ReferenceCountVerifyCacheSize holds). Per batch three pools run one after
// the other: "pop_refs" loads each batch cluster's hash keys, "calc_refs"
// walks every BLOB and adds its references, "up_refs" compares and updates
// the clusters, adds nothing it cannot find, compacts clusters that hold
// orphans (a give-back run: every cluster that holds unreferenced
// blocklets) and logs what it fixed.
//
// Invariants: a batch record's key array is sorted by key, never longer
// than the cluster capacity, and is only read or changed under the
// record's mutex; every instance that holds references (Cancelled and
// Partial remnants included, whose rows are references until released) is
// counted; a BLOB whose blocklet list cannot be read to its end is flagged
// Possibly Corrupt, and in the clusters it may reference (its recorded
// cluster range, every cluster when it records none) counts are only
// raised, never lowered, and nothing is compacted for the rest of the run;
// the states that mark reference counts in doubt are cleared only by a run
// that covered every cluster and read every BLOB whole. Stored data never
// reaches an assertion: a cluster with more slots than its capacity is
// error 6. A run ends with the cluster view flushed, so the counts it
// wrote are on disk when it returns success.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "blockpool/store/maint/bp_verify.h"

struct bp_cluster_iterator_t;

// The five totals of a run, summed over all clusters.
struct bp_verify_references_totals_t {
    uint64_t orphans;
    uint64_t high;
    uint64_t low;
    uint64_t tenure;
    uint64_t missing;
};
void bp_verify_references_add_totals(bp_verify_references_totals_t *to, const bp_verify_references_totals_t *from);

// Clusters per batch for the settings: ReferenceCountVerifyCacheSize /
// (12 x capacity + 56 + 105), at least 1.
uint64_t bp_verify_references_batch_size(bp_blockpool_t *blockpool);
// Threads per pool: VerifyBlockletsThreadCount, 1 to 1000.
uint32_t bp_verify_references_thread_count(bp_blockpool_t *blockpool);

// RCV over the listed clusters (sorted first; 0 or a number above the
// highest allocated cluster is refused before anything changes), or over
// every cluster when list is NULL. totals may be NULL.
ml_error_stack *bp_verify_references(const bp_verify_context_t *context, ml_log *log, bool skip_compact,
                                     const uint32_t *list, size_t list_count, bp_verify_references_totals_t *totals);
// The same over the listed clusters (list NULL: every cluster), and every
// one of them that holds unreferenced blocklets afterwards is compacted,
// whether or not the run changed a count: the recount of clusters whose
// counts may have reached the disk without their compaction (or its flag in
// the cluster table) gives them back whatever the headers it finds hold.
ml_error_stack *bp_verify_references_give_back(const bp_verify_context_t *context, ml_log *log, const uint32_t *list,
                                               size_t list_count, bp_verify_references_totals_t *totals);
// The batch engine over any cluster iterator; whole tells that it covers
// every cluster (only then are the doubt states cleared).
ml_error_stack *bp_verify_references_clusters(const bp_verify_context_t *context, ml_log *log,
                                              bp_cluster_iterator_t *clusters, bool whole, bool skip_compact,
                                              bp_verify_references_totals_t *totals);
