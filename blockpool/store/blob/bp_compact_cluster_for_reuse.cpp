// Compaction for reuse: the cluster view compacts a checked-out cluster,
// then the index entries (hash -> this cluster) of the blocklets it dropped
// are deleted, each under its own cycle lock.
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"

#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Works in a fixed order: copy the hashes about to be dropped, compact, check the cluster in if
// asked, then delete the matching index entries. Compaction removes the slots the hashes come
// from, so they cannot be collected afterwards. The by-number form adds a non-waiting check-out in
// front, and the other two entry points only forward.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    if (e == nullptr) return;
    if (*first == nullptr)
        *first = e;
    else
        ml_error_stack_destroy(e);
}

}  // namespace

ml_error_stack *bp_compact_cluster_for_reuse(bp_index *index, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                             bool *compacted, uint64_t *freed, ml_log *log, bool check_in) {
    // Cleared first and set only at the very end, so an error while deleting index entries reports
    // false and 0 even though the cluster was compacted.
    if (compacted != nullptr) *compacted = false;
    if (freed != nullptr) *freed = 0;
    // Everything needed from the cluster is copied here, because it may be checked in before the
    // loop below.
    const uint32_t number = bp_cluster_get_number(cluster);
    const uint64_t width = bp_settings_get_hash_width(cluster->settings);
    const std::vector<uint8_t> hashes = bp_cluster_get_unreferenced_hashes(cluster);
    uint64_t bytes = 0;
    bool done = false;
    ml_error_stack *e = bp_cluster_view_compact_cluster(view, log, cluster, &bytes, &done);
    // Runs after a failed compaction too; the compaction's error is kept and a second one
    // destroyed.
    if (check_in) keep_first(&e, bp_cluster_view_put_cluster(view, cluster, 0));
    if (e != nullptr || !done) return e;
    // Hashes lie end to end: with width 20 and 40 bytes the offsets are 0 and 20. A width of 0
    // would never advance, so it skips the loop.
    for (uint64_t at = 0; width != 0 && at + width <= hashes.size() && e == nullptr; at += width) {
        const uint8_t *hash = hashes.data() + at;
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, hash);
        e = bp_index_delete_entry(index, log, &lock, bp_cycle_lock_key_of(hash), number);
        // Unlocks before the loop condition sees a failed deletion, so no cycle stays locked on
        // return.
        bp_index_unlock(index, log, &lock);
    }
    if (e != nullptr) return e;
    if (compacted != nullptr) *compacted = true;
    if (freed != nullptr) *freed = bytes;
    return nullptr;
}

ml_error_stack *bp_compact_cluster_number(bp_index *index, bp_cluster_view_t *view, uint32_t number,
                                          bool *compacted, uint64_t *freed, ml_log *log) {
    if (compacted != nullptr) *compacted = false;
    if (freed != nullptr) *freed = 0;
    // A number never allocated would be made as a new cluster by check-out.
    if (number == 0 || number > bp_cluster_view_get_highest_cluster_number(view)) return nullptr;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e =
        bp_cluster_view_get_cluster(view, log, number, BP_CLUSTER_GET_REFERENCED_ONLY | BP_CLUSTER_GET_TRY, &c);
    if (e != nullptr) {
        // A cluster handed out together with an error still has to go back.
        if (c != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    // No cluster and no error means there was nothing to take, and the outputs stay false and 0.
    if (c == nullptr) return nullptr;
    return bp_compact_cluster_for_reuse(index, view, c, compacted, freed, log, true);
}

ml_error_stack *bp_compare_blocklets_cluster(bp_index *index, bp_cluster_view_t *view, bp_cluster_t *cluster,
                                             bool *compacted, uint64_t *freed, ml_log *log, bool check_in) {
    return bp_compact_cluster_for_reuse(index, view, cluster, compacted, freed, log, check_in);
}

// Here freed comes before compacted, the reverse of the function it forwards to.
ml_error_stack *bp_compare_blocklets_cluster_number(bp_index *index, bp_cluster_view_t *view, uint32_t number,
                                                    uint64_t *freed, bool *compacted, ml_log *log) {
    return bp_compact_cluster_number(index, view, number, compacted, freed, log);
}
