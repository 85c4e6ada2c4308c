// Cluster pool: idle in-memory cluster objects kept for reuse, so that
// checking clusters in and out of the cluster cache does not allocate. It is
// filled at open with as many objects as the header cache holds and grows
// on demand.
//
// The memory of the bodies of its clusters is kept in a few spare buffers
// (bounded) when a body is destroyed, wherever that happens, and a new
// cluster's body takes one instead of mapping and faulting in fresh pages.
//
// Invariants: idle objects = total - outstanding; every object handed out is
// reset to its number; an object given back holds no body (a body it still
// held is destroyed, its memory kept as a spare). Every operation takes
// "Cluster pool mutex.".
#pragma once

#include <stdint.h>

struct bp_cluster_t;
struct bp_settings_t;
struct bp_states_t;
struct ml_error_stack;
struct ml_log;
struct bp_cluster_pool_t;

constexpr uint32_t BP_CLUSTER_POOL_MAGIC1 = 0xA121A97D;
constexpr uint32_t BP_CLUSTER_POOL_MAGIC2 = 0xD438590B;
constexpr uint32_t BP_CLUSTER_POOL_DEAD1 = 0x5EDE5682;
constexpr uint32_t BP_CLUSTER_POOL_DEAD2 = 0x2BC7A6F4;
constexpr uint32_t BP_CLUSTER_POOL_CHECK_FULL = 0x31EC0A17;

// Pool.
ml_error_stack *bp_cluster_pool_create(const bp_settings_t *settings, bp_states_t *states, uint64_t count,
                                       ml_log *log, bp_cluster_pool_t **out);
bp_cluster_t *bp_cluster_pool_get(bp_cluster_pool_t *pool, uint32_t cluster, bool complete);
void bp_cluster_pool_put(bp_cluster_pool_t *pool, bp_cluster_t *cluster);
// Spare body buffers held now (tests).
uint32_t bp_cluster_pool_get_spare_bodies(bp_cluster_pool_t *pool);
ml_error_stack *bp_cluster_pool_resize(bp_cluster_pool_t *pool, uint64_t count);
uint64_t bp_cluster_pool_get_count(bp_cluster_pool_t *pool);
uint64_t bp_cluster_pool_get_outstanding(bp_cluster_pool_t *pool);
uint64_t bp_cluster_pool_get_memory_size(bp_cluster_pool_t *pool);
void bp_cluster_pool_destroy(bp_cluster_pool_t *pool, ml_log *log);
void bp_cluster_pool_check(const bp_cluster_pool_t *pool, uint32_t strength);

