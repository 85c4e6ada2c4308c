// Cluster cache: the one object through which every cluster of an open
// Blockpool is read, changed and written. It owns the whole cluster layer
// (pool, body tree, header log, creator, cluster table, allocator, queue,
// optional preallocator and cache index), opened as one step on first use
// and closed in reverse. A header cache holds the in-memory clusters, a data
// cache those whose body is in memory (bounded in bytes, but for the bodies
// of pinned clusters, which stores are filling); each cluster has a
// lock in the "clusters" lock space, and holding it is having the cluster
// checked out. Modified clusters are written lazily through the cluster
// queue: on eviction, on a flush, or at a check-in with the write flag.
//
// Invariants: a cluster is in the data cache only when it is in the header
// cache and complete; one in-memory object per cached cluster; body bytes in
// use = ClusterBodySize x complete cached clusters once no reservation is in
// progress. Lock order: a cluster's lock, then "cluster cache mutex"; only
// try-locks of clusters are made under the cache mutex, and it is released
// around every queue request and cache index update. Every wait is timed in
// rounds that re-test their condition and logs one Warning after a minute.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

struct bp_blob_budget_t;
struct bp_cluster_t;
struct bp_cluster_table_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_header_log_t;
struct bp_cluster_allocator_t;
struct bp_integrity_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine;
struct bp_cluster_cache_t;

constexpr uint32_t BP_CLUSTER_CACHE_MAGIC1 = 0xD732BACF;
constexpr uint32_t BP_CLUSTER_CACHE_MAGIC2 = 0xE79AD5EE;
constexpr uint32_t BP_CLUSTER_CACHE_DEAD1 = 0x28CD4530;
constexpr uint32_t BP_CLUSTER_CACHE_DEAD2 = 0x18652A11;

// Check-out flags.
enum : uint32_t {
    BP_CLUSTER_GET_COMPLETE = 0x1,
    BP_CLUSTER_GET_CACHED_ONLY = 0x2,
    BP_CLUSTER_GET_NO_AGING = 0x4,
    BP_CLUSTER_GET_REFERENCED_ONLY = 0x8,
    BP_CLUSTER_GET_RELOAD = 0x10,
    BP_CLUSTER_GET_TRY = 0x20,
};
// Check-in flag.
constexpr uint32_t BP_CLUSTER_PUT_WRITE_NOW = 0x1;

// The body check a check-out runs on a cluster the integrity object names
// as due (the cluster is complete and checked out). Without one set, no
// check is run.
typedef ml_error_stack *(*bp_cluster_cache_body_check_t)(void *context, bp_cluster_cache_t *cache, ml_log *ctx,
                                                        bp_cluster_t *cluster);

// Creation and the layer. integrity, quarantine and extractor may be NULL.
ml_error_stack *bp_cluster_cache_create(bp_cluster_cache_t **out, ml_log *ctx, bp_statistics_t *statistics,
                                        bp_states_t *states, const char *directory, const bp_settings_t *settings,
                                        bp_integrity_t *integrity, ml_quarantine *quarantine, void *extractor,
                                        bool open_now);
ml_error_stack *bp_cluster_cache_open(bp_cluster_cache_t *cache);
ml_error_stack *bp_cluster_cache_ensure_open(bp_cluster_cache_t *cache);
bool bp_cluster_cache_is_open(const bp_cluster_cache_t *cache);
// Flushes, empties, closes the layer and frees the object.
ml_error_stack *bp_cluster_cache_close(bp_cluster_cache_t *cache, ml_log *ctx);
void bp_cluster_cache_check(const bp_cluster_cache_t *cache);
void bp_cluster_cache_set_body_check(bp_cluster_cache_t *cache, bp_cluster_cache_body_check_t check, void *context);

// Sizes.
uint32_t bp_cluster_cache_header_cache_count(const bp_settings_t *settings, bp_states_t *states);
uint64_t bp_cluster_cache_body_cache_count(const bp_settings_t *settings);

// Check-out and check-in.
ml_error_stack *bp_cluster_cache_get_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_blob_budget_t *budget,
                                             uint32_t number, uint32_t flags, bp_cluster_t **out);
ml_error_stack *bp_cluster_cache_get_cluster_no_budget(bp_cluster_cache_t *cache, ml_log *ctx, uint32_t number,
                                                       uint32_t flags, bp_cluster_t **out);
ml_error_stack *bp_cluster_cache_put_cluster(bp_cluster_cache_t *cache, bp_cluster_t *cluster, uint32_t flags);
ml_error_stack *bp_cluster_cache_complete_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster);
bool bp_cluster_cache_is_cluster_clean(bp_cluster_cache_t *cache, uint32_t number);
// A store's fill cluster is pinned while the store fills it: eviction and
// body drops pass over pinned clusters while others can go, and a body is
// let in beyond the body cache size rather than wait when only pinned ones
// could make room (so the memory of the body cache may exceed its size by
// one body per pinned cluster). Pins count; each pin is undone once.
void bp_cluster_cache_pin(bp_cluster_cache_t *cache, uint32_t number, bool pin);
// Called at the close with the clusters whose queued header writes were
// dropped (failed for lack of room, or waiting for body writes that did):
// the disk keeps their older headers. The pool records them for its next
// open to recount.
void bp_cluster_cache_on_dropped_headers(bp_cluster_cache_t *cache,
                                         std::function<void(ml_log *, const std::vector<uint32_t> &)> hook);

// Flushes.
ml_error_stack *bp_cluster_cache_flush(bp_cluster_cache_t *cache, ml_log *ctx);
ml_error_stack *bp_cluster_cache_flush_clusters(bp_cluster_cache_t *cache, ml_log *ctx,
                                                const std::vector<uint32_t> &clusters);
ml_error_stack *bp_cluster_cache_flush_queue(bp_cluster_cache_t *cache);
bool bp_cluster_cache_is_queue_progressing(bp_cluster_cache_t *cache);
ml_error_stack *bp_cluster_cache_empty(bp_cluster_cache_t *cache, ml_log *ctx);
ml_error_stack *bp_cluster_cache_resize_header_cache(bp_cluster_cache_t *cache, ml_log *ctx);

// Getters (the layer is opened first; an open failure gives NULL or 0).
bp_cluster_table_t *bp_cluster_cache_get_cluster_table(bp_cluster_cache_t *cache);
bp_cluster_header_log_t *bp_cluster_cache_get_header_log(bp_cluster_cache_t *cache);
bp_cluster_body_tree_t *bp_cluster_cache_get_body_tree(bp_cluster_cache_t *cache);
bp_cluster_allocator_t *bp_cluster_cache_get_allocator(bp_cluster_cache_t *cache);
uint32_t bp_cluster_cache_get_cluster_count(bp_cluster_cache_t *cache);
uint32_t bp_cluster_cache_get_highest_cluster_number(bp_cluster_cache_t *cache);
uint64_t bp_cluster_cache_get_index_count(bp_cluster_cache_t *cache);
uint32_t bp_cluster_cache_find_cached_clusters(bp_cluster_cache_t *cache, bp_statistics_t *statistics,
                                               const uint8_t *hash, std::vector<uint32_t> *out);
// Header-cache entries (0 when not open), the pool's objects and the cache
// index's full mark.
uint64_t bp_cluster_cache_get_counts(bp_cluster_cache_t *cache, uint64_t *pool_objects, bool *index_full);
// Body bytes in use and the header cache capacity (diagnostics, tests).
uint64_t bp_cluster_cache_get_body_bytes(bp_cluster_cache_t *cache);
// Memory of the cached headers and bodies (0 when not open).
uint64_t bp_cluster_cache_get_memory_usage(bp_cluster_cache_t *cache);
uint32_t bp_cluster_cache_get_capacity(bp_cluster_cache_t *cache);
bool bp_cluster_cache_is_body_cached(bp_cluster_cache_t *cache, uint32_t number);

// The statistics recounts that cluster verification finishes.
void bp_cluster_cache_finish_deleted_bytes_upgrade(bp_cluster_cache_t *cache);
void bp_cluster_cache_finish_deleted_clusters_upgrade(bp_cluster_cache_t *cache);
void bp_cluster_cache_finish_usage_stats_upgrade(bp_cluster_cache_t *cache);
bool bp_cluster_cache_has_upgrade_bitmap(bp_cluster_cache_t *cache);

// The cluster layer's shares of the pool's memory estimate, in bytes (all 0
// when the layer is not open): the header cache (the cluster pool's objects
// and the cache's own entries), the cache index, the body cache (body bytes
// in use and the data cache's entries), then the shares the header log (its
// read-ahead and its index), the queue and the cluster table report.
struct bp_cluster_cache_memory_t {
    uint64_t header_cache;
    uint64_t cache_index;
    uint64_t body_cache;
    uint64_t header_log;
    uint64_t header_index;
    uint64_t queue;
    uint64_t table;
};
void bp_cluster_cache_get_memory_shares(bp_cluster_cache_t *cache, bp_cluster_cache_memory_t *out);
