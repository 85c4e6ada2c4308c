// The blocklet index as the repair of a cluster uses it: lock the cycle that
// owns a hash, find a good copy of the blocklet in a cluster other than the
// damaged one, ask whether the index holds the entry {hash key, cluster},
// point the hash's entry at a cluster, unlock. `bp::RepairIndex` is the
// interface the cluster store's repair calls; `bp::IndexRepairSide` carries
// it out over the index object and one cycle lock.
//
// Invariants: one object serves one thread and holds at most one cycle
// locked; every operation but lock needs the lock held and a hash its cycle
// owns; the object is destroyed unlocked or unlocks on destruction. The
// caller never holds a cluster checked out while it waits in lock (the
// index's lock order: cycle lock before any cluster). Clusters are judged by
// the caller's test: the index only knows which clusters its entries name.
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_cycle_lock.h"

struct bp_blob_budget_t;
struct bp_index;
struct ml_error_stack;
struct ml_log;

namespace bp {

class RepairIndex {
public:
    virtual ~RepairIndex() = default;
    // Waits for the cycle that owns the hash's key.
    virtual void lock(const uint8_t *hash) = 0;
    // Releases the cycle; stale entries noted under it are deleted then.
    virtual void unlock() = 0;
    virtual bool is_locked() const = 0;
    // Asks good_copy about each cluster the index names for the hash, other
    // than excluded, until it answers matched; found and cluster tell which.
    // Index bucket reads are charged to budget (NULL: no limit). A test may
    // note the entry that led to it as stale (note_stale).
    virtual ml_error_stack *find_other_copy(bp_blob_budget_t *budget, uint32_t excluded, const uint8_t *hash,
                                            bp_index_match_fn good_copy, void *user, bool *found,
                                            uint32_t *cluster) = 0;
    // Whether the index holds the entry {hash key, expected}; reads buckets
    // as needed, without a budget.
    virtual ml_error_stack *find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) = 0;
    // Makes the index hold {hash key, cluster}: nothing is added when it
    // already does (an entry noted stale under this lock is kept instead).
    virtual ml_error_stack *replace_entry(uint32_t cluster, const uint8_t *hash) = 0;
    // Notes {hash key, cluster} as pointing at a cluster that no longer
    // holds the blocklet: deleted at unlock unless replace_entry names it.
    virtual void note_stale(const uint8_t *hash, uint32_t cluster) = 0;
};

class IndexRepairSide final : public RepairIndex {
public:
    IndexRepairSide(bp_index *index, ml_log *log) : index_(index), log_(log) {}
    ~IndexRepairSide() override;
    IndexRepairSide(const IndexRepairSide &) = delete;
    IndexRepairSide &operator=(const IndexRepairSide &) = delete;

    void lock(const uint8_t *hash) override;
    void unlock() override;
    bool is_locked() const override;
    ml_error_stack *find_other_copy(bp_blob_budget_t *budget, uint32_t excluded, const uint8_t *hash,
                                    bp_index_match_fn good_copy, void *user, bool *found, uint32_t *cluster) override;
    ml_error_stack *find_for_verify(uint32_t expected, const uint8_t *hash, bool *found) override;
    ml_error_stack *replace_entry(uint32_t cluster, const uint8_t *hash) override;
    void note_stale(const uint8_t *hash, uint32_t cluster) override;

    // The cycle lock, for callers that run further index operations under it.
    bp_cycle_lock *cycle_lock() { return &lock_; }

private:
    bp_index *index_;
    ml_log *log_;
    bp_cycle_lock lock_;
};

}  // namespace bp
