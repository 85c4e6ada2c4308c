// Blocklet map: a fixed-size concurrent multimap from 64-bit hash keys to
// cluster numbers, one entry per (key, cluster) pair, by linear probing over
// a table of 12-byte slots (two slots per 24-byte pair record). Cluster
// number 0 marks an empty slot; so does a region of 256 slots never written
// (a bitmap beside the table), so that a new map's pages stay untouched. The home slot of key k is k mod N.
//
// Invariants: every entry lies between its home slot and the first empty
// slot after it (wrapping at the table end); at least one slot is empty; no
// pair is stored twice; removal shifts later entries back, leaving no
// tombstones. Each insert, remove and lookup holds exactly the mutexes (of a
// fixed array of 4096) that cover its key's probe run, taken in ascending
// order; iterate holds them all. The entry count is kept in per-CPU stripes
// and is exact only while no writer runs. The map never grows: a new capacity
// is a new map filled by iterate.
#pragma once

#include <stdint.h>

struct array;
struct ml_error_stack;
struct ml_log;
struct bp_blocklet_map;

constexpr uint32_t BP_BLOCKLET_MAP_MAGIC1 = 0xBC68FAFD;
constexpr uint32_t BP_BLOCKLET_MAP_MAGIC2 = 0x0743F3D7;
constexpr uint32_t BP_BLOCKLET_MAP_DEAD1 = 0x43970502;
constexpr uint32_t BP_BLOCKLET_MAP_DEAD2 = 0xF8BC0C28;
constexpr uint64_t BP_BLOCKLET_MAP_MUTEX_COUNT = 4096;

typedef void (*bp_blocklet_map_begin_fn)(void *context, uint64_t count);
// False stops the walk.
typedef bool (*bp_blocklet_map_entry_fn)(void *context, uint64_t key, uint32_t cluster);

// Builds a map for n entries (N = ceil(n / 0.75) slots, at least n + 1). An
// allocation failure of the table is the out-of-memory error naming the
// internal reference "DB64CA84"; *out is then NULL.
ml_error_stack *bp_blocklet_map_create(uint64_t n, ml_log *log, bp_blocklet_map **out);
void bp_blocklet_map_destroy(bp_blocklet_map *map);
// strength: ML_CHECK_QUICK or above (above also checks the table array).
void bp_blocklet_map_check(const bp_blocklet_map *map, uint32_t strength);

// The entries with this key that the scan met (the pair itself counts when
// it was already present); the pair is added unless present.
uint64_t bp_blocklet_map_insert(bp_blocklet_map *map, uint64_t key, uint32_t cluster);
// 1 when the pair was present and is removed, else 0.
uint64_t bp_blocklet_map_remove(bp_blocklet_map *map, uint64_t key, uint32_t cluster);
// Appends the cluster of every entry with this key to result (4-byte
// elements), in probe order; answers how many.
uint32_t bp_blocklet_map_lookup(bp_blocklet_map *map, uint64_t key, array *result);
// Holds every mutex for the whole walk: begin (when given) with the count,
// then entry for each occupied slot in ascending slot order until it
// answers false.
void bp_blocklet_map_iterate(bp_blocklet_map *map, void *context, bp_blocklet_map_begin_fn begin,
                             bp_blocklet_map_entry_fn entry);
// Sum of the stripes, read without locks.
uint64_t bp_blocklet_map_get_count(const bp_blocklet_map *map);
uint64_t bp_blocklet_map_get_memory_size(const bp_blocklet_map *map);
uint64_t bp_blocklet_map_estimate_memory_size(uint64_t n);
// The slot count N.
uint64_t bp_blocklet_map_get_slot_count(const bp_blocklet_map *map);
