// The cycle lock: a caller-owned object that holds one index cycle locked,
// with the result slot of the last lookup under it, the stale entries found
// along the way (deleted when the lock is released by the index) and a
// scratch bucket for bucket reads.
//
// Invariants: locked exactly when both magics hold their locked values and
// the entry is set; the bucket is set at most once per locking; the stale
// list holds 12-byte {key, cluster} records.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/index/bp_cycle_cache.h"

constexpr uint32_t BP_CYCLE_LOCK_MAGIC1 = 0x9EA1ED42;
constexpr uint32_t BP_CYCLE_LOCK_MAGIC2 = 0xE2CA258B;
constexpr uint32_t BP_CYCLE_LOCK_DEAD1 = 0x615E12BD;
constexpr uint32_t BP_CYCLE_LOCK_DEAD2 = 0x1D35DA74;

struct bp_cycle_lock_stale {
    uint64_t key;
    uint32_t cluster;
};

struct bp_cycle_lock {
    uint32_t magic1 = 0;
    bp_cycle_cache_entry *entry = nullptr;
    bp_cycle_lookup_context result{};
    std::vector<bp_cycle_lock_stale> *stale = nullptr;
    uint8_t *bucket = nullptr;
    bool heap_bucket = false;
    uint32_t magic2 = 0;
};

void bp_cycle_lock_init(bp_cycle_lock *lock, bp_cycle_cache_entry *entry);
void bp_cycle_lock_check(const bp_cycle_lock *lock);
bool bp_cycle_lock_is_locked(const bp_cycle_lock *lock);
bp_cycle_cache_entry *bp_cycle_lock_get_cycle(const bp_cycle_lock *lock);
uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock *lock);
bp_cycle_lookup_context *bp_cycle_lock_get_result(bp_cycle_lock *lock);
// The key of a hash record is its first 8 bytes, little-endian.
uint64_t bp_cycle_lock_key_of(const uint8_t *hash);
void bp_cycle_lock_add_stale_entry(bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster);
bool bp_cycle_lock_has_stale_entry(const bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster);
void bp_cycle_lock_remove_stale_entry(bp_cycle_lock *lock, const uint8_t *hash, uint32_t cluster);
const std::vector<bp_cycle_lock_stale> *bp_cycle_lock_get_stale_entries(const bp_cycle_lock *lock);
uint8_t *bp_cycle_lock_get_bucket(const bp_cycle_lock *lock);
void bp_cycle_lock_set_bucket(bp_cycle_lock *lock, uint8_t *bucket);
void bp_cycle_lock_release(bp_cycle_lock *lock);
