// The index side of cluster repair with the blocklet matcher behind it: a
// `bp::RepairIndex` whose search for another good copy of a blocklet is the
// matcher's (the cached clusters first, then each cluster the index names
// for the hash, judged by the matcher's slot test: any copy kind, not
// corrupt), so that entries leading to clusters without the blocklet are
// noted stale and deleted at unlock. Locking, verification lookups and
// entry changes are those of `bp::IndexRepairSide`.
//
// Invariants: as `bp::IndexRepairSide` (one thread, at most one cycle held,
// every operation but lock under the lock). No cluster is held when a call
// returns: the copy the matcher found is put back before the caller's test
// is asked about it.
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_index_repair.h"

namespace bp {

class MatcherRepairIndex final : public RepairIndex {
public:
    MatcherRepairIndex(const bp_blocklet_matcher_context_t *context, bp_cluster_view_t *view, ml_log *log)
        : context_(context), view_(view), log_(log), side_(context->index, log) {}
    MatcherRepairIndex(const MatcherRepairIndex &) = delete;
    MatcherRepairIndex &operator=(const MatcherRepairIndex &) = delete;

    void lock(const uint8_t *hash) override { side_.lock(hash); }
    void unlock() override { side_.unlock(); }
    bool is_locked() const override { return side_.is_locked(); }
    // The matcher finds the copy; good_copy (may be NULL) is then asked
    // about that one cluster only and has the last word (it may check the
    // cluster out again and keep it).
    ml_error_stack *find_other_copy(bp_blob_budget_t *budget, uint32_t excluded, const uint8_t *hash,
                                    bp_index_match_fn good_copy, void *user, bool *found, uint32_t *cluster) override;
    ml_error_stack *find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) override;
    ml_error_stack *replace_entry(uint32_t cluster, const uint8_t *hash) override {
        return side_.replace_entry(cluster, hash);
    }
    void note_stale(const uint8_t *hash, uint32_t cluster) override { side_.note_stale(hash, cluster); }

private:
    const bp_blocklet_matcher_context_t *context_;
    bp_cluster_view_t *view_;
    ml_log *log_;
    IndexRepairSide side_;
};

}  // namespace bp
