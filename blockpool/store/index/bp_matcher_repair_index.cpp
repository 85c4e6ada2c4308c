// The repair's index side served by the blocklet matcher (see the header).
#include "blockpool/store/index/bp_matcher_repair_index.h"

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace bp {

// Answers a repair's two lookups by hash through the blocklet matcher, both passing it the cycle
// lock of side_. The search for another copy requires that lock to be held, lets the matcher pick
// a cluster and slot, puts the cluster back and then asks the caller's test. The outputs start as
// not found and change only when every step succeeded.
ml_error_stack *MatcherRepairIndex::find_other_copy(bp_blob_budget_t *budget, uint32_t excluded, const uint8_t *hash,
                                                    bp_index_match_fn good_copy, void *user, bool *found,
                                                    uint32_t *cluster) {
    *found = false;
    *cluster = 0;
    if (!is_locked()) {
        ML_FAIL("Cycle lock object must be locked.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Cycle lock object must be locked.");
    }
    bp_cluster_t *c = nullptr;
    int32_t slot = -1;
    bool collision = false;
    ml_error_stack *e = bp_blocklet_matcher_find_other_copy(context_, view_, log_, budget, excluded, hash,
                                                            side_.cycle_lock(), &c, &slot, &collision);
    const uint32_t n = c == nullptr ? 0 : bp_cluster_get_number(c);
    // Put back before the error and the slot are looked at, so no return leaves the cluster
    // checked out. The matcher's error outranks one from the put.
    if (c != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view_, c, 0));
    if (e != nullptr || slot < 0) return e;
    bool matched = true;
    // A null good_copy leaves matched true, so the matcher's choice stands. A refusal returns no
    // error and tries no further cluster.
    if (good_copy != nullptr) e = good_copy(user, log_, const_cast<uint8_t *>(hash), n, &matched);
    if (e == nullptr && matched) {
        *found = true;
        *cluster = n;
    }
    return e;
}

ml_error_stack *MatcherRepairIndex::find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) {
    *found = false;
    bp_cluster_t *none = nullptr;
    return bp_blocklet_matcher_find_for_verify(context_, view_, log_, expected, hash, &none, side_.cycle_lock(),
                                               found);
}

}  // namespace bp
