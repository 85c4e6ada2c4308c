// Repair of one cluster: its referenced corrupt blocklets are mended from
// good copies of the same data that other clusters hold, and every
// referenced blocklet left corrupt is made reachable through the blocklet
// index, so that a later store of the same data finds it and repairs it.
//
// Invariants: the index is reached only through bp::RepairIndex, and its
// cycle lock is held only around the search and update of one hash; no
// cluster is held checked out while the lock is awaited (the index's lock
// order), except the copy that the search returns; clusters are checked
// out and in through the operation's cluster view, one at a time besides
// that copy. Corruption met on the way (code 6) is logged and skipped;
// any other error ends the repair.
#pragma once

#include <stdint.h>

struct bp_cluster_view_t;
struct ml_error_stack;
struct ml_log;

namespace bp {
class RepairIndex;
}

// Outcome of bp_repair_cluster.
enum : uint32_t {
    BP_REPAIR_CLUSTER_ALL = 0,   // every referenced corrupt blocklet repaired
    BP_REPAIR_CLUSTER_SOME = 1,
    BP_REPAIR_CLUSTER_NONE = 2,  // none repaired, or nothing to repair
};

ml_error_stack *bp_repair_cluster(bp::RepairIndex *index, bp_cluster_view_t *view, uint32_t cluster,
                                  uint32_t *status, ml_log *log);
// Repairs the blocklet of the hash in the cluster from a good copy found
// elsewhere; *repaired stays false when there is none.
ml_error_stack *bp_repair_cluster_blocklet(bp::RepairIndex *index, bp_cluster_view_t *view, uint32_t cluster,
                                           const uint8_t *hash, bool *repaired, ml_log *log);
// Writes known-good data into the cluster's copy of the blocklet of the
// hash (compacting the cluster first when only that makes room).
ml_error_stack *bp_repair_cluster_write_blocklet(bp_cluster_view_t *view, uint32_t cluster, const uint8_t *hash,
                                                 const void *data, uint32_t data_length, bool *repaired,
                                                 ml_log *log);
