// Keyed cache: fixed-size data entries found by fixed-size keys through a
// hash table, kept in frames of a frame cache that grows a capacity's worth
// of frames at a time, and ordered on an aging list for eviction by LRU,
// LFU or None. It never evicts by itself: the owner asks for the entry at
// the tail and removes it. LRU keeps the most recently used entry at the
// front; LFU keeps the list in descending use count from the front (equal
// counts keep their order); None keeps insertion order. No locking: the
// owner serialises every operation, lookups included (they reorder).
#pragma once

#include <stdint.h>

#include "common/containers/link.h"

struct hash_table;
struct mem_cache;

constexpr uint32_t ML_CACHE_MAGIC1 = 0xABFBFE87;
constexpr uint32_t ML_CACHE_MAGIC2 = 0x8D559752;
constexpr uint32_t ML_CACHE_DEAD1 = 0x54040178;
constexpr uint32_t ML_CACHE_DEAD2 = 0x72AA68AD;
constexpr uint32_t ML_CACHE_ITERATOR_MAGIC1 = 0xA5DFE3FA;
constexpr uint32_t ML_CACHE_ITERATOR_MAGIC2 = 0x8F8DB6DD;
constexpr uint32_t ML_CACHE_ITERATOR_DEAD1 = 0x5A201C05;
constexpr uint32_t ML_CACHE_ITERATOR_DEAD2 = 0x70724922;

enum : uint32_t {
    ML_CACHE_LRU = 0,
    ML_CACHE_LFU = 1,
    ML_CACHE_NONE = 2,
    ML_CACHE_UNKNOWN = 3,
};

enum : uint32_t {
    ML_CACHE_FROM_FRONT = 0,
    ML_CACHE_FROM_TAIL = 1,
};

struct ml_cache {
    uint32_t magic1;
    uint32_t aging;
    hash_table *index;  // key -> entry address
    mem_cache *pool;
    uint64_t capacity;
    uint64_t key_size;
    uint64_t data_size;
    struct link aging_list;
    uint32_t magic2;
};

struct ml_cache_iterator {
    uint32_t magic1;
    ml_cache *cache;
    struct link *current;
    uint32_t direction;
    uint32_t magic2;
};

ml_cache *ml_cache_create(uint64_t capacity, uint64_t key_size, uint64_t data_size,
                          uint32_t aging);
void ml_cache_destroy(ml_cache *cache);
bool ml_cache_check(const ml_cache *cache);

void ml_cache_put(ml_cache *cache, const void *key, const void *data);
// As put, but false (nothing added) when no frame is free.
bool ml_cache_try_add(ml_cache *cache, const void *key, const void *data);
// The entry's data after aging it; NULL when absent.
void *ml_cache_find(ml_cache *cache, const void *key);
// The data without aging; NULL when absent.
void *ml_cache_peek(const ml_cache *cache, const void *key);
// The tail entry's data (aged first when age is set); NULL when empty.
void *ml_cache_get_last(ml_cache *cache, bool age);
// Answers the removed data, readable until a frame is next taken.
void *ml_cache_remove(ml_cache *cache, const void *key);
void ml_cache_clear(ml_cache *cache);
uint64_t ml_cache_get_count(const ml_cache *cache);
uint64_t ml_cache_get_frame_count(const ml_cache *cache);
uint64_t ml_cache_get_memory_size(const ml_cache *cache);

// "LRU", "LFU", "None" without regard to case; anything else gives 3.
uint32_t ml_cache_aging_from_name(const char *name);
const char *ml_cache_aging_name(uint32_t aging);

void ml_cache_iterator_initialise(ml_cache_iterator *it, ml_cache *cache, uint32_t direction);
ml_cache_iterator *ml_cache_iterator_create(ml_cache *cache, uint32_t direction);
// The current entry's data, then moves on; NULL once the list is done.
void *ml_cache_iterator_next(ml_cache_iterator *it);
void ml_cache_iterator_finalise(ml_cache_iterator *it);
void ml_cache_iterator_destroy(ml_cache_iterator *it);
bool ml_cache_iterator_check(const ml_cache_iterator *it);
