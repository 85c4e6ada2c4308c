// Shared by the cluster cache's two modules only (the layer and its caches,
// check-out and check-in): the cache record, the header-cache entry and the
// steps of the layer that check-out and check-in run.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_queue.h"

struct bp_cluster_cache_index_t;
struct bp_cluster_creator_t;
struct bp_cluster_pool_t;
struct bp_cluster_preallocator_t;
struct bp_cluster_queue_t;
struct condition;
struct ml_cache;
struct ml_mutex;
struct mutex_space;

// One cached cluster (the header cache holds a pointer to it).
struct bp_cluster_cache_entry_t {
    bp_cluster_t *cluster;
    uint32_t number;
    uint8_t published_flags;
    uint8_t new_mark;
    uint32_t blocklet_count;
    uint64_t referenced_length;
    uint64_t referenced_end;
    uint64_t used_length;
    uint32_t corrupt_count;
};

struct bp_cluster_cache_t {
    uint32_t magic1;
    ml_mutex *mutex;
    std::atomic<uint8_t> open;
    condition *released;  // broadcast after every cluster-lock release
    mutex_space *locks;   // "clusters"
    bp_cluster_table_t *table;
    bp_cluster_body_tree_t *tree;
    bp_cluster_header_log_t *chl;
    bp_cluster_creator_t *creator;
    bp_cluster_pool_t *pool;
    bp_cluster_queue_t *queue;
    bp_cluster_preallocator_t *preallocator;
    ml_quarantine *quarantine;
    void *extractor;
    const bp_settings_t *settings;
    bp_states_t *states;
    bp_statistics_t *statistics;
    bp_integrity_t *integrity;
    uint64_t body_in_use;
    uint64_t body_cache_size;
    uint32_t capacity;
    uint64_t body_size;
    uint64_t memory_per_cluster;
    uint64_t transfer_size;
    uint64_t max_gap;
    ml_cache *headers;  // cluster number -> bp_cluster_cache_entry_t *
    ml_cache *bodies;   // cluster number -> bp_cluster_t *
    bp_cluster_cache_index_t *index;
    bp_cluster_allocator_t *allocator;
    std::string *directory;
    ml_log *log;
    std::vector<bool> *upgrade;
    uint8_t recount_deleted_bytes;
    uint8_t recount_deleted_clusters;
    uint8_t recount_usage;
    uint8_t too_small_reported;
    bp_cluster_cache_body_check_t body_check;
    void *body_check_context;
    // Clusters kept from eviction while a store fills them (pin counts),
    // guarded by the cache mutex.
    std::unordered_map<uint32_t, uint32_t> pinned;
    // Given to the queue at the close (bp_cluster_cache_on_dropped_headers).
    bp_cluster_queue_drop_hook dropped_headers;
    uint32_t magic2;
};

namespace bp_cluster_cache_internal {

constexpr uint32_t STAT_CLUSTER_HEADER_GET_REQUESTS = 36;
constexpr uint32_t STAT_CLUSTER_BODY_GET_REQUESTS = 39;
constexpr uint32_t STAT_STORED_CLUSTER_NEW = 122;
constexpr uint32_t STAT_STORED_CLUSTER_EMPTY = 123;
constexpr uint32_t STAT_BUDGET_DENIED_CLUSTER_HEADER_READ = 138;
constexpr uint32_t STAT_DELETED_CLUSTERS = 446;
constexpr uint32_t STAT_QUARANTINE_DISK = 447;

void lock_cluster(bp_cluster_cache_t *cache, uint32_t number);
bool try_lock_cluster(bp_cluster_cache_t *cache, uint32_t number);
// Releases the cluster's lock and broadcasts.
void unlock_cluster(bp_cluster_cache_t *cache, uint32_t number);

// All under the cache mutex.
bp_cluster_cache_entry_t *find_entry(bp_cluster_cache_t *cache, uint32_t number, bool age);
ml_error_stack *insert_entry(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_cache_entry_t *entry);
ml_error_stack *reserve_body(bp_cluster_cache_t *cache);
void release_body(bp_cluster_cache_t *cache);
void add_body_entry(bp_cluster_cache_t *cache, bp_cluster_t *cluster);
ml_error_stack *load_body(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster);
ml_error_stack *write_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster, bool copy_body,
                              bool blocking);
// Writes the cluster (its lock held) when modified and drops it from the
// caches; the cluster goes back to the pool.
ml_error_stack *remove_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_cache_entry_t *entry);

// A header-cache entry describing a cluster just read or made, and its
// publication to the allocator and the cluster table (cache mutex held).
void fill_entry(bp_cluster_cache_entry_t *entry, bp_cluster_t *cluster, bool is_new);
ml_error_stack *publish(bp_cluster_cache_t *cache, const bp_cluster_cache_entry_t *entry, bool is_new);
// What a check-in publishes of a changed cluster against its entry: the
// stored-cluster and usage statistics, the allocator's reusable mark and the
// cluster table flags (the entry's flags are brought up to date); the first
// flag error. update_entry then takes the cluster's counts and lengths.
ml_error_stack *publish_check_in(bp_cluster_cache_t *cache, ml_log *log, bp_cluster_t *cluster,
                                 bp_cluster_cache_entry_t *entry);
void update_entry(bp_cluster_cache_entry_t *entry, const bp_cluster_t *cluster);

// Index updates, without the cache mutex.
void index_add(bp_cluster_cache_t *cache, const bp_cluster_t *cluster, bool all);
void index_remove(bp_cluster_cache_t *cache, const bp_cluster_t *cluster);

}  // namespace bp_cluster_cache_internal
