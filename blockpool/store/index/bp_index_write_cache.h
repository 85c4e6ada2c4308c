// The index write cache of one Hybrid cycle: its new entries since the last
// fold (from slot 0 up, in the order added) and its deleted entries (from
// the last slot down, the most recent first), answering lookups for those
// keys without I/O. After a reset the previous generation's new entries stay
// readable until overwritten. Its capacity is drawn per cycle from the
// runtime's MT19937 seeded with the cycle number + 1, between c and 2c
// entries (c = two thirds of IndexCycleWriteCacheSize_ / 12), never above
// the maximum M = four thirds of it that index_cache.dat records are sized
// for. Entries are 12 bytes, {u64 key, u32 cluster} little-endian, as the
// disk cache stores them.
//
// Invariants: new + deleted <= capacity; the deleted entries are contiguous
// and none has cluster 0. Used only under the cycle's lock.
#pragma once

#include <stdint.h>

struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_INDEX_WRITE_CACHE_MAGIC1 = 0xD300AA1A;
constexpr uint32_t BP_INDEX_WRITE_CACHE_MAGIC2 = 0xB3F90417;
constexpr uint32_t BP_INDEX_WRITE_CACHE_DEAD1 = 0x2CFF55E5;
constexpr uint32_t BP_INDEX_WRITE_CACHE_DEAD2 = 0x4C06FBE8;

// Lookup status.
enum : uint32_t {
    BP_INDEX_LOOKUP_FOUND = 0,
    BP_INDEX_LOOKUP_ABSENT = 1,
    BP_INDEX_LOOKUP_UNKNOWN = 2,
};

// (user, log, blocklet, cluster, out matched): asked for every candidate
// cluster of a key until it reports a match.
typedef ml_error_stack *(*bp_index_match_fn)(void *user, ml_log *log, void *blocklet, uint32_t cluster,
                                             bool *matched);

struct bp_index_write_cache {
    uint32_t magic1;
    uint16_t capacity;
    uint16_t new_count;
    uint16_t deleted_count;
    uint16_t previous_new_count;
    uint8_t *entries;
    uint32_t magic2;
};

void bp_index_write_cache_init(bp_index_write_cache *wc, const bp_settings_t *settings, uint32_t cycle);
void bp_index_write_cache_finalise(bp_index_write_cache *wc);
void bp_index_write_cache_check(const bp_index_write_cache *wc);
ml_error_stack *bp_index_write_cache_lookup(bp_index_write_cache *wc, ml_log *log, uint64_t key, void *user,
                                            bp_index_match_fn match, void *blocklet, bp_statistics_t *st,
                                            uint32_t *status, uint32_t *cluster);
void bp_index_write_cache_add_new(bp_index_write_cache *wc, uint32_t cluster, uint64_t key);
void bp_index_write_cache_add_deleted(bp_index_write_cache *wc, uint32_t cluster, uint64_t key);
bool bp_index_write_cache_is_deleted(const bp_index_write_cache *wc, uint32_t cluster, uint64_t key);
uint16_t bp_index_write_cache_get_new_count(const bp_index_write_cache *wc);
uint16_t bp_index_write_cache_get_deleted_count(const bp_index_write_cache *wc);
uint16_t bp_index_write_cache_get_total(const bp_index_write_cache *wc);
const uint8_t *bp_index_write_cache_get_new_entries(const bp_index_write_cache *wc);
const uint8_t *bp_index_write_cache_get_deleted_entries(const bp_index_write_cache *wc);
bool bp_index_write_cache_has_room(const bp_index_write_cache *wc, uint64_t n);
bool bp_index_write_cache_is_full(const bp_index_write_cache *wc);
void bp_index_write_cache_reset(bp_index_write_cache *wc);
uint64_t bp_index_write_cache_get_memory_size(const bp_index_write_cache *wc);
uint16_t bp_index_write_cache_max_capacity(const bp_settings_t *settings);
// The capacity the write cache of a cycle gets.
uint16_t bp_index_write_cache_capacity(const bp_settings_t *settings, uint32_t cycle);
