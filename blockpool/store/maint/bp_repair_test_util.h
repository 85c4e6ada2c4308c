// Test stand-in for the index side of cluster repair: an in-memory map of
// hash keys to clusters that also checks the lock discipline (every call
// but lock must hold the lock of the hash it names).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index_repair.h"

namespace repair_test {

// The index side in miniature: entries {key, cluster}; every call but lock
// must hold the lock of the hash it names.
class MapIndex final : public bp::RepairIndex {
public:
    // A wrong call is recorded with ADD_FAILURE, which lets the run go on; the new key then
    // replaces the old one, so later checks go by the latest hash.
    void lock(const uint8_t *hash) override {
        if (locked_) ADD_FAILURE() << "locked twice";
        locked_ = true;
        key_ = bp_cycle_lock_key_of(hash);
        locks++;
    }
    void unlock() override {
        if (!locked_) ADD_FAILURE() << "unlocked while not locked";
        locked_ = false;
        // Stale pairs leave the map only here, so a cluster noted under the lock can still be
        // found until the lock is released.
        for (auto &s : stale_) erase(s.first, s.second);
        stale_.clear();
    }
    bool is_locked() const override { return locked_; }
    ml_error_stack *find_other_copy(bp_blob_budget_t *, uint32_t excluded, const uint8_t *hash,
                                    bp_index_match_fn good_copy, void *user, bool *found, uint32_t *cluster) override {
        *found = false;
        *cluster = 0;
        require(hash);
        // The candidates are copied out first, so the walk stays valid even if good_copy changes
        // the entries.
        const std::vector<uint32_t> candidates = clusters_of(bp_cycle_lock_key_of(hash));
        for (uint32_t c : candidates) {
            if (c == excluded) continue;
            ml_error_stack *e = good_copy(user, nullptr, const_cast<uint8_t *>(hash), c, found);
            // Ends at the first error or match. With clusters 3, 5 and 7, 3 excluded and 5
            // rejected, the callback sees 5, then 7, and cluster becomes 7.
            if (e != nullptr || *found) {
                if (*found) *cluster = c;
                return e;
            }
        }
        return nullptr;
    }
    ml_error_stack *find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) override {
        require(hash);
        *found = holds(bp_cycle_lock_key_of(hash), expected);
        return nullptr;
    }
    ml_error_stack *replace_entry(uint32_t cluster, const uint8_t *hash) override {
        require(hash);
        const uint64_t key = bp_cycle_lock_key_of(hash);
        // A pair written again must lose its stale mark, or the next unlock would erase the entry
        // just confirmed.
        stale_.erase({key, cluster});
        if (!holds(key, cluster)) entries.insert({key, cluster});
        // Counts calls, including those that insert nothing because the pair is already present.
        replaced++;
        return nullptr;
    }
    void note_stale(const uint8_t *hash, uint32_t cluster) override {
        require(hash);
        stale_.insert({bp_cycle_lock_key_of(hash), cluster});
    }

    bool holds(uint64_t key, uint32_t cluster) const {
        auto r = entries.equal_range(key);
        return std::any_of(r.first, r.second, [&](const auto &e) { return e.second == cluster; });
    }
    std::vector<uint32_t> clusters_of(uint64_t key) const {
        std::vector<uint32_t> out;
        auto r = entries.equal_range(key);
        for (auto it = r.first; it != r.second; ++it) out.push_back(it->second);
        return out;
    }

    std::multimap<uint64_t, uint32_t> entries;
    int locks = 0, replaced = 0;

private:
    // Compares lock keys, not whole hashes, so two hashes with the same key pass under one lock.
    // After a failure the calling method still carries on.
    void require(const uint8_t *hash) const {
        if (!locked_ || key_ != bp_cycle_lock_key_of(hash)) ADD_FAILURE() << "index used without the hash's lock";
    }
    void erase(uint64_t key, uint32_t cluster) {
        auto r = entries.equal_range(key);
        for (auto it = r.first; it != r.second; ++it)
            if (it->second == cluster) {
                // Erasing invalidates the iterator, so the loop has to stop here; one call removes
                // at most one pair.
                entries.erase(it);
                return;
            }
    }
    bool locked_ = false;
    uint64_t key_ = 0;
    std::set<std::pair<uint64_t, uint32_t>> stale_;
};

}  // namespace repair_test
