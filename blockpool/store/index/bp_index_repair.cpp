// The index side of cluster repair over the index object (see the header).
#include "blockpool/store/index/bp_index_repair.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"

namespace bp {
namespace {

struct OtherCopy {
    uint32_t excluded;
    bp_index_match_fn test;
    void *user;
};

// The damaged cluster is never a candidate; every other one goes to the
// caller's test.
ml_error_stack *other_cluster(void *user, ml_log *log, void *blocklet, uint32_t cluster, bool *matched) {
    auto *o = static_cast<OtherCopy *>(user);
    *matched = false;
    if (cluster == o->excluded) return nullptr;
    return o->test(o->user, log, blocklet, cluster, matched);
}

// Matches the expected cluster only; no cluster is read.
ml_error_stack *expected_cluster(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

ml_error_stack *misuse(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

bool owns(bp_index *index, const bp_cycle_lock *lock, const uint8_t *hash) {
    ml_mutex_lock(index->mutex);
    bool r = bp_index_tree_cycle_owns(index->tree, bp_cycle_lock_get_cycle_number(lock), bp_cycle_lock_key_of(hash));
    ml_mutex_unlock(index->mutex);
    return r;
}

}  // namespace

IndexRepairSide::~IndexRepairSide() {
    if (is_locked()) unlock();
}

void IndexRepairSide::lock(const uint8_t *hash) {
    if (is_locked()) {
        misuse("The repair already holds a cycle lock.");
        return;
    }
    bp_index_lock_blocklet(index_, log_, &lock_, hash);
}

void IndexRepairSide::unlock() {
    if (!is_locked()) {
        misuse("Cycle lock object must be locked.");
        return;
    }
    bp_index_unlock(index_, log_, &lock_);
}

bool IndexRepairSide::is_locked() const { return bp_cycle_lock_is_locked(&lock_); }

ml_error_stack *IndexRepairSide::find_other_copy(bp_blob_budget_t *budget, uint32_t excluded, const uint8_t *hash,
                                                 bp_index_match_fn good_copy, void *user, bool *found,
                                                 uint32_t *cluster) {
    *found = false;
    *cluster = 0;
    if (!is_locked()) return misuse("Cycle lock object must be locked.");
    if (good_copy == nullptr) return misuse("Missing match function.");
    OtherCopy o{excluded, good_copy, user};
    return bp_index_lookup(index_, log_, &lock_, budget, hash, other_cluster, &o, found, cluster);
}

ml_error_stack *IndexRepairSide::find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) {
    *found = false;
    if (!is_locked()) return misuse("Cycle lock object must be locked.");
    uint32_t cluster = 0;
    return bp_index_lookup(index_, log_, &lock_, nullptr, hash, expected_cluster, &expected, found, &cluster);
}

ml_error_stack *IndexRepairSide::replace_entry(uint32_t cluster, const uint8_t *hash) {
    if (!is_locked()) return misuse("Cycle lock object must be locked.");
    if (cluster == 0) return misuse("Cluster 0 is never indexed.");
    // An entry in a cycle that does not own its key would never be found
    // (a lock by blocklet can end on another cycle after many re-mappings).
    if (!owns(index_, &lock_, hash))
        return ml_error_stack_create(BP_ERROR_LOGIC, "The locked index cycle does not own the hash.");
    // A stale note for this very entry is withdrawn, so the entry survives
    // the unlock; otherwise the lookup both tells whether the entry is there
    // (no duplicate is added) and places the addition where it ended.
    if (!bp_cycle_lock_has_stale_entry(&lock_, hash, cluster)) {
        bool found = false;
        ml_error_stack *e = find_for_verify(cluster, hash, &found);
        if (e != nullptr || found) return e;
    }
    return bp_index_replace_entry(index_, log_, &lock_, cluster, hash);
}

void IndexRepairSide::note_stale(const uint8_t *hash, uint32_t cluster) {
    if (!is_locked()) {
        misuse("Cycle lock object must be locked.");
        return;
    }
    bp_cycle_lock_add_stale_entry(&lock_, hash, cluster);
}

}  // namespace bp
