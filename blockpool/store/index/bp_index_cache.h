// The index cache: the cycle cache entries of every cycle of an index, the
// per-cycle locks (a pool of IndexMutexCount_ mutexes, cycle n on mutex n
// mod the count), the number of cycles held in each mode, and the roll-over
// that moves cycles to cheaper modes when memory runs short (Memory or
// Compact to Hybrid, then Hybrid to Disk), one cycle per step.
//
// Lock order: a cycle's pool mutex is never waited for while the index
// cache mutex is held (the roll-over only try-locks it); notices are logged
// with the index cache mutex released. The mutex guards the entry array,
// the mode counts, the creation mode, the roll-over state and the cached
// memory figures; an entry itself is used only under its pool mutex.
//
// Invariants: mode_count[m] = the entries whose mode is m; the creation mode
// and the roll-over level only move down; a roll-over whose flush fails
// leaves that cycle in its mode (its changes are not dropped).
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/index/bp_cycle_cache.h"

struct ml_mutex;
struct mutex_pool;

constexpr uint32_t BP_INDEX_CACHE_MAGIC1 = 0xD8F12032;
constexpr uint32_t BP_INDEX_CACHE_MAGIC2 = 0xE2840497;
constexpr uint32_t BP_INDEX_CACHE_DEAD1 = 0x270EDFCD;
constexpr uint32_t BP_INDEX_CACHE_DEAD2 = 0x1D7BFB68;
constexpr uint64_t BP_INDEX_CACHE_OWN_MEMORY = 56;

struct bp_index_cache {
    uint32_t magic1;
    ml_mutex *mutex;
    mutex_pool *pool;
    bp_cycle_cache_io io;
    bp_cycle_t *spare;
    uint32_t creation_mode;
    uint32_t level;
    uint32_t position;
    uint8_t notice_memory_to_hybrid;
    uint8_t notice_hybrid_to_disk;
    std::vector<bp_cycle_cache_entry *> entries;
    int32_t mode_count[5];
    uint8_t figures_valid;
    bp_index_memory_usage figures;
    uint32_t magic2;
};

ml_error_stack *bp_index_cache_create(const bp_cycle_cache_io &io, uint32_t mode, bp_index_cache **out);
void bp_index_cache_destroy(bp_index_cache *cache);
void bp_index_cache_check(const bp_index_cache *cache);
// Appends the entry of the next cycle number in the creation mode; loads it
// when asked (the entry is kept even when its load fails).
ml_error_stack *bp_index_cache_add_cycle(bp_index_cache *cache, uint64_t entry_count, uint64_t split_threshold,
                                         bool load, bp_cycle_t *image);
void bp_index_cache_remove_last_cycle(bp_index_cache *cache);
uint32_t bp_index_cache_get_cycle_count(bp_index_cache *cache);
bp_cycle_cache_entry *bp_index_cache_get_entry(bp_index_cache *cache, uint32_t n);
bp_cycle_cache_entry *bp_index_cache_lock_cycle(bp_index_cache *cache, uint32_t n);
// Null when the index cache mutex or the cycle's mutex is busy.
bp_cycle_cache_entry *bp_index_cache_try_lock_cycle(bp_index_cache *cache, uint32_t n);
void bp_index_cache_unlock_cycle(bp_index_cache *cache, bp_cycle_cache_entry *entry);
uint32_t bp_index_cache_get_mode(bp_index_cache *cache);
int32_t bp_index_cache_get_mode_cycle_count(bp_index_cache *cache, uint32_t mode);
// True when a cycle was moved to a cheaper mode.
bool bp_index_cache_roll_over(bp_index_cache *cache);
void bp_index_cache_get_memory_usage(bp_index_cache *cache, bp_index_memory_usage *usage);
