// Cluster cache index: for every blocklet of a cluster held in the cluster
// cache, the pair (8-byte hash key, cluster number) in one blocklet map, so
// that the matcher can ask which cached clusters may hold a blocklet.
//
// Invariants: the map was made for the capacity (header cache capacity x
// blocklet capacity of one cluster, or the entry count when that was
// larger at a resize); an add is skipped whole while the map holds at least
// the capacity, and the full mark, once set, stays set ("Cluster cache index
// is full." is logged once). Adds, removes and finds run together under the
// index's shared mutex taken shared; only resize and destruction take it
// exclusively, so the map is never replaced under a reader.
#pragma once

#include <stdint.h>

struct array;
struct bp_cluster_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct bp_cluster_cache_index_t;

constexpr uint32_t BP_CLUSTER_CACHE_INDEX_MAGIC1 = 0xB8CC98BD;
constexpr uint32_t BP_CLUSTER_CACHE_INDEX_MAGIC2 = 0x8DD312E9;
constexpr uint32_t BP_CLUSTER_CACHE_INDEX_DEAD1 = 0x47336742;
constexpr uint32_t BP_CLUSTER_CACHE_INDEX_DEAD2 = 0x722CED16;

// log and statistics are the context that log lines and counters are
// charged to (statistics may be NULL).
ml_error_stack *bp_cluster_cache_index_create(const bp_settings_t *settings, bp_states_t *states, ml_log *log,
                                              bp_statistics_t *statistics, uint64_t header_cache_capacity,
                                              bp_cluster_cache_index_t **out);
void bp_cluster_cache_index_destroy(bp_cluster_cache_index_t *index);
void bp_cluster_cache_index_check(const bp_cluster_cache_index_t *index);

// Adds the slots first .. first + count - 1 of the cluster: every slot when
// all is set, else only the referenced ones.
void bp_cluster_cache_index_add_range(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster, uint32_t first,
                                      uint32_t count, bool all);
void bp_cluster_cache_index_add_cluster(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster, bool all);
void bp_cluster_cache_index_remove_cluster(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster);
// Removes the pairs of the cluster's unreferenced slots only.
void bp_cluster_cache_index_remove_unreferenced(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster);
// Appends to clusters (4-byte elements) every cluster recorded for the key
// of hash (its first 8 bytes); answers how many.
uint32_t bp_cluster_cache_index_find(bp_cluster_cache_index_t *index, bp_statistics_t *statistics,
                                     const uint8_t *hash, array *clusters);

uint64_t bp_cluster_cache_index_get_count(bp_cluster_cache_index_t *index);
uint64_t bp_cluster_cache_index_get_capacity(bp_cluster_cache_index_t *index);
uint64_t bp_cluster_cache_index_get_memory_size(bp_cluster_cache_index_t *index);
bool bp_cluster_cache_index_is_full(bp_cluster_cache_index_t *index);
// What one cached cluster costs the index (header cache sizing).
uint64_t bp_cluster_cache_index_memory_per_cluster(const bp_settings_t *settings, bp_states_t *states);

// After the header cache capacity changed: the capacity becomes the larger
// of the entry count and header cache capacity x blocklet capacity; a new
// map of that size takes every pair. When the new map cannot be made, the
// old map and capacity stay and the error is returned.
ml_error_stack *bp_cluster_cache_index_resize(ml_log *log, bp_cluster_cache_index_t *index,
                                              const bp_settings_t *settings, bp_states_t *states,
                                              uint64_t header_cache_capacity);
