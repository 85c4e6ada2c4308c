// The cycle lock object (see the header).
#include "blockpool/store/index/bp_cycle_lock.h"

#include <algorithm>

#include "blockpool/store/index/bp_index_le.h"
#include "common/runtime/ml_assertion.h"

// Keeps a caller-supplied lock record that ties one cycle cache entry to a lookup context, an
// optional bucket and a list of stale key and cluster pairs. Init must run first, since the
// accessors check the two magic values it sets around the fields. Release overwrites both magics
// and frees the stale list, so the record needs a new init before further use.
void bp_cycle_lock_init(bp_cycle_lock *lock, bp_cycle_cache_entry *entry) {
    if (entry == nullptr) {
        ML_FAIL("Cycle cache must not be NULL.");
        return;
    }
    lock->magic1 = BP_CYCLE_LOCK_MAGIC1;
    lock->entry = entry;
    lock->result = bp_cycle_lookup_context{0, 0};
    lock->stale = nullptr;
    lock->bucket = nullptr;
    lock->heap_bucket = false;
    lock->magic2 = BP_CYCLE_LOCK_MAGIC2;
}

void bp_cycle_lock_check(const bp_cycle_lock *lock) {
    if (lock == nullptr) {
        ML_FAIL("Cycle lock is NULL.");
        return;
    }
    ML_ASSERT(lock->magic1 == BP_CYCLE_LOCK_MAGIC1, "Cycle lock mag1.");
    ML_ASSERT(lock->magic2 == BP_CYCLE_LOCK_MAGIC2, "Cycle lock mag2.");
}

// Tests the same magics as the check but answers false instead of reporting, so it can be asked of
// a null or released lock.
bool bp_cycle_lock_is_locked(const bp_cycle_lock *lock) {
    return lock != nullptr && lock->magic1 == BP_CYCLE_LOCK_MAGIC1 && lock->magic2 == BP_CYCLE_LOCK_MAGIC2 &&
           lock->entry != nullptr;
}

bp_cycle_cache_entry *bp_cycle_lock_get_cycle(const bp_cycle_lock *lock) {
    bp_cycle_lock_check(lock);
    return lock->entry;
}

uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock *lock) {
    return bp_cycle_cache_get_number(bp_cycle_lock_get_cycle(lock));
}

bp_cycle_lookup_context *bp_cycle_lock_get_result(bp_cycle_lock *lock) {
    bp_cycle_lock_check(lock);
    return &lock->result;
}

// Stale entries are compared by this key alone, so two hashes that yield the same key count as one
// for a given cluster.
uint64_t bp_cycle_lock_key_of(const uint8_t *hash) { return bp_le_get64(hash); }

void bp_cycle_lock_add_stale_entry(bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster) {
    bp_cycle_lock_check(lock);
    // The list is allocated on the first add, so a lock without stale entries costs no allocation.
    // Pairs are not checked for duplicates.
    if (lock->stale == nullptr) lock->stale = new std::vector<bp_cycle_lock_stale>;
    lock->stale->push_back({bp_cycle_lock_key_of(hash), cluster});
}

bool bp_cycle_lock_has_stale_entry(const bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster) {
    bp_cycle_lock_check(lock);
    if (lock->stale == nullptr) return false;
    uint64_t key = bp_cycle_lock_key_of(hash);
    for (const auto &s : *lock->stale)
        if (s.key == key && s.cluster == cluster) return true;
    return false;
}

void bp_cycle_lock_remove_stale_entry(bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster) {
    bp_cycle_lock_check(lock);
    if (lock->stale == nullptr) {
        ML_FAIL("Cycle lock contains no stale entries.");
        return;
    }
    uint64_t key = bp_cycle_lock_key_of(hash);
    auto &v = *lock->stale;
    // Every equal pair goes at once: after adding the same pair twice, one removal erases both and
    // a second removal fails.
    auto end = std::remove_if(v.begin(), v.end(), [&](const bp_cycle_lock_stale &s) {
        return s.key == key && s.cluster == cluster;
    });
    if (end == v.end()) {
        ML_FAIL("Cycle lock does not contain stale entry.");
        return;
    }
    v.erase(end, v.end());
}

// Null until the first add, but an empty list once all pairs are removed. The lock owns it, and
// release invalidates the pointer.
const std::vector<bp_cycle_lock_stale> *bp_cycle_lock_get_stale_entries(const bp_cycle_lock *lock) {
    bp_cycle_lock_check(lock);
    return lock->stale;
}

uint8_t *bp_cycle_lock_get_bucket(const bp_cycle_lock *lock) {
    bp_cycle_lock_check(lock);
    return lock->bucket;
}

void bp_cycle_lock_set_bucket(bp_cycle_lock *lock, uint8_t *bucket) {
    bp_cycle_lock_check(lock);
    // Setting null leaves the slot open for a later call.
    if (lock->bucket != nullptr) {
        ML_FAIL("Cycle lock bucket can only be set once.");
        return;
    }
    lock->bucket = bucket;
}

void bp_cycle_lock_release(bp_cycle_lock *lock) {
    // A second release stops here, before the stale list is touched.
    if (!bp_cycle_lock_is_locked(lock)) {
        ML_FAIL("Cycle lock object must be locked.");
        return;
    }
    lock->magic1 = BP_CYCLE_LOCK_DEAD1;
    delete lock->stale;
    lock->stale = nullptr;
    lock->magic2 = BP_CYCLE_LOCK_DEAD2;
}
