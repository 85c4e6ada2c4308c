// One cycle's record fetched from index_cache.dat: its new and deleted
// entries (12 bytes each, {u64 key, u32 cluster} little-endian), applied to
// a cycle image or moved into the cycle's write cache. The order flag is set
// for records of format 1, whose new entries go in before the deleted ones
// are taken out; format 2 takes out first.
//
// Invariants: a NULL entry array goes with a zero count; no entry has
// cluster 0 (a record holding one is dropped when it is read).
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_cycle.h"

struct bp_index_write_cache;
struct ml_log;

constexpr uint32_t BP_DISK_CACHE_CYCLE_MAGIC1 = 0xD2B1DB3D;
constexpr uint32_t BP_DISK_CACHE_CYCLE_MAGIC2 = 0xE1A5E422;
constexpr uint32_t BP_DISK_CACHE_CYCLE_DEAD1 = 0x2D4E24C2;
constexpr uint32_t BP_DISK_CACHE_CYCLE_DEAD2 = 0x1E5A1BDD;

struct bp_disk_cache_cycle {
    uint32_t magic1;
    int32_t order;
    uint8_t *new_entries;
    uint64_t new_count;
    uint8_t *deleted_entries;
    uint64_t deleted_count;
    uint32_t magic2;
};

// An empty record.
bp_disk_cache_cycle *bp_disk_cache_cycle_create(bool order);
// Takes copies of the entries.
void bp_disk_cache_cycle_set(bp_disk_cache_cycle *record, const uint8_t *new_entries, uint64_t new_count,
                             const uint8_t *deleted_entries, uint64_t deleted_count);
void bp_disk_cache_cycle_check(const bp_disk_cache_cycle *record);
void bp_disk_cache_cycle_release(bp_disk_cache_cycle *record);
uint64_t bp_disk_cache_cycle_get_total(const bp_disk_cache_cycle *record);
void bp_disk_cache_cycle_apply(bp_disk_cache_cycle *record, ml_log *log, bp_cycle_t *cycle);
// False when the write cache ran out of room before every entry went in
// (only a record that did not come from this cycle's write cache can do
// that); the rest are dropped.
bool bp_disk_cache_cycle_move_to_write_cache(bp_disk_cache_cycle *record, bp_cycle_t *cycle,
                                             bp_index_write_cache *wc);
