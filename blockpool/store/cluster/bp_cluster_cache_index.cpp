// Cluster cache index (see the header). The object holds its log and
// statistics, the capacity, the shared mutex "cluster cache index mutex"
// and the blocklet map; the full mark is an atomic flag so that the first
// refused add alone logs.
#include "blockpool/store/cluster/bp_cluster_cache_index.h"

#include <string.h>

#include <atomic>

#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/cluster/bp_blocklet_map.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/mutex_shared.h"

namespace {

// Answers which cached clusters may hold a blocklet, by keeping one map from hash keys to cluster
// numbers in step with the clusters' own tables. Adding and removing both walk a cluster's slots
// and read number, header and keys from the cluster itself, while a find needs only the hash. Each
// public call that takes an index first checks its marks and does nothing if they are wrong. The
// map pointer and the capacity are the state that resize swaps, so other calls read them under the
// mutex, taken shared.
constexpr uint32_t kMutexLevel = 23;
constexpr uint32_t kStatHitCount = 70;  // BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT

}  // namespace

struct bp_cluster_cache_index_t {
    uint32_t magic1 = BP_CLUSTER_CACHE_INDEX_MAGIC1;
    ml_log *log = nullptr;
    bp_statistics_t *statistics = nullptr;
    uint64_t capacity = 0;
    mutex_shared *mutex = nullptr;
    bp_blocklet_map *map = nullptr;
    std::atomic<bool> full{false};
    uint32_t magic2 = BP_CLUSTER_CACHE_INDEX_MAGIC2;
};

namespace {

// The two marks are the first and last fields, so an overwrite running in from either end of the
// object, or a destroyed index, shows up here. Callers have to leave at once on false.
bool check(const bp_cluster_cache_index_t *index) {
    if (index == nullptr) {
        ML_FAIL("Cluster cache index is NULL.");
        return false;
    }
    if (index->magic1 != BP_CLUSTER_CACHE_INDEX_MAGIC1) {
        ML_FAIL("Cluster cache index mag1.");
        return false;
    }
    if (index->magic2 != BP_CLUSTER_CACHE_INDEX_MAGIC2) {
        ML_FAIL("Cluster cache index mag2.");
        return false;
    }
    return true;
}

// Counted in blocklets, not clusters: 4 header cache clusters of 1000 blocklets each give 4000.
uint64_t capacity_for(const bp_settings_t *settings, bp_states_t *states, uint64_t header_cache_capacity) {
    return header_cache_capacity * bp_cluster_get_capacity(settings, states);
}

// Callback for the walk in resize; context is the new map that receives the pair.
bool copy_entry(void *context, uint64_t key, uint32_t cluster) {
    bp_blocklet_map_insert(static_cast<bp_blocklet_map *>(context), key, cluster);
    return true;
}

}  // namespace

uint64_t bp_cluster_cache_index_memory_per_cluster(const bp_settings_t *settings, bp_states_t *states) {
    return bp_blocklet_map_estimate_memory_size(bp_cluster_get_capacity(settings, states));
}

ml_error_stack *bp_cluster_cache_index_create(const bp_settings_t *settings, bp_states_t *states, ml_log *log,
                                              bp_statistics_t *statistics, uint64_t header_cache_capacity,
                                              bp_cluster_cache_index_t **out) {
    *out = nullptr;
    mutex_shared *mutex = mutex_shared_create("cluster cache index mutex", kMutexLevel);
    if (mutex == nullptr)
        return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of memory or other system resources.");
    uint64_t capacity = capacity_for(settings, states, header_cache_capacity);
    bp_blocklet_map *map = nullptr;
    ml_error_stack *e = bp_blocklet_map_create(capacity, log, &map);
    if (e != nullptr) {
        mutex_shared_destroy(mutex);
        return e;
    }
    // With a header cache capacity of 0 the prediction would be 0 bytes, which a map taking up any
    // memory would exceed, so the comparison is skipped.
    if (header_cache_capacity > 0) {
        double predicted =
            double(header_cache_capacity) * double(bp_cluster_cache_index_memory_per_cluster(settings, states));
        ML_ASSERT(double(bp_blocklet_map_get_memory_size(map)) <= predicted,
                  "Cluster cache index uses more memory than predicted.");
    }
    // From here the index owns the mutex and the map and frees both in destroy; log and statistics
    // remain the caller's and must outlive their use here.
    auto *index = new bp_cluster_cache_index_t;
    index->log = log;
    index->statistics = statistics;
    index->capacity = capacity;
    index->mutex = mutex;
    index->map = map;
    *out = index;
    return nullptr;
}

// Takes no lock, so the caller must make sure that no other call on the index is running or still
// to come.
void bp_cluster_cache_index_destroy(bp_cluster_cache_index_t *index) {
    if (!check(index)) return;
    index->magic1 = BP_CLUSTER_CACHE_INDEX_DEAD1;
    index->magic2 = BP_CLUSTER_CACHE_INDEX_DEAD2;
    bp_blocklet_map_destroy(index->map);
    mutex_shared_destroy(index->mutex);
    delete index;
}

void bp_cluster_cache_index_check(const bp_cluster_cache_index_t *index) { check(index); }

void bp_cluster_cache_index_add_range(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster, uint32_t first,
                                      uint32_t count, bool all) {
    if (!check(index)) return;
    // Taken before the lock, so the recorded time includes waiting for the mutex.
    uint64_t started = ml_metrics_now();
    {
        // Shared mode keeps resize out but not other adds, removes or finds, so the map itself has
        // to cope with parallel changes.
        mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
        // Tested once for the whole range, not per slot, so the count can pass the capacity: with
        // capacity 1000 and 999 entries, a range of 10 new pairs may end at 1009. A capacity of 0
        // refuses even the first add.
        if (bp_blocklet_map_get_count(index->map) >= index->capacity) {
            if (!index->full.exchange(true))
                ML_LOG(index->log, ml_log_level::Warning, "Cluster cache index is full.");
        } else {
            uint32_t number = bp_cluster_get_number(cluster);
            bp_cluster_header_t *header = bp_cluster_get_header(cluster);
            bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
            ML_ASSERT(number != 0, "Bad cluster number.");
            // Zero is not a valid cluster number; testing it here again keeps such pairs out of
            // the map even if execution continues after the assertion. The range is not checked
            // against the cluster's blocklet count, so the caller must keep it within the table.
            for (uint32_t slot = first; number != 0 && slot < first + count; slot++) {
                if (!all && !bp_cluster_header_is_referenced(header, slot)) continue;
                bp_blocklet_map_insert(index->map, bp_cluster_blocklets_get_hash_key(table, slot), number);
            }
        }
    }
    ml_metrics_record("cluster cache index add range", started);
}

void bp_cluster_cache_index_add_cluster(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster, bool all) {
    bp_cluster_cache_index_add_range(index, cluster, 0, bp_cluster_get_blocklet_count(cluster), all);
}

namespace {

// Keys and number are read from the cluster at the time of removal, so both must still be what
// they were when the pairs were added; otherwise the old pairs would stay behind.
void remove_slots(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster, bool unreferenced_only) {
    mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
    uint32_t number = bp_cluster_get_number(cluster);
    bp_cluster_header_t *header = bp_cluster_get_header(cluster);
    bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
    uint32_t n = bp_cluster_get_blocklet_count(cluster);
    if (number == 0) return;
    for (uint32_t slot = 0; slot < n; slot++) {
        if (unreferenced_only && bp_cluster_header_is_referenced(header, slot)) continue;
        // The number goes with the key because other clusters can have pairs under the same key,
        // and those must stay.
        bp_blocklet_map_remove(index->map, bp_cluster_blocklets_get_hash_key(table, slot), number);
    }
}

}  // namespace

void bp_cluster_cache_index_remove_cluster(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster) {
    if (!check(index)) return;
    uint64_t started = ml_metrics_now();
    remove_slots(index, cluster, false);
    ml_metrics_record("cluster cache index remove_cluster", started);
}

void bp_cluster_cache_index_remove_unreferenced(bp_cluster_cache_index_t *index, const bp_cluster_t *cluster) {
    if (!check(index)) return;
    uint64_t started = ml_metrics_now();
    remove_slots(index, cluster, true);
    ml_metrics_record("cluster cache index remove unref", started);
}

uint32_t bp_cluster_cache_index_find(bp_cluster_cache_index_t *index, bp_statistics_t *statistics,
                                     const uint8_t *hash, array *clusters) {
    if (!check(index)) return 0;
    uint64_t key;
    // Copying avoids an unaligned read; hash must have at least 8 readable bytes. Different hashes
    // can share these bytes, so the clusters found are candidates to be compared in full.
    memcpy(&key, hash, 8);
    uint32_t found;
    {
        mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
        found = bp_blocklet_map_lookup(index->map, key, clusters);
    }
    // Counts finds that hit, not clusters: a find that yields 3 clusters adds 1.
    if (found > 0 && statistics != nullptr) bp_statistics_add(statistics, index->log, kStatHitCount, 1);
    return found;
}

uint64_t bp_cluster_cache_index_get_count(bp_cluster_cache_index_t *index) {
    if (!check(index)) return 0;
    mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
    return bp_blocklet_map_get_count(index->map);
}

uint64_t bp_cluster_cache_index_get_capacity(bp_cluster_cache_index_t *index) {
    if (!check(index)) return 0;
    mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
    return index->capacity;
}

uint64_t bp_cluster_cache_index_get_memory_size(bp_cluster_cache_index_t *index) {
    if (!check(index)) return 0;
    mutex_shared_hold lock(index->mutex, ML_LOCK_SHARED);
    return bp_blocklet_map_get_memory_size(index->map) + sizeof(bp_cluster_cache_index_t);
}

// Tells whether an add was ever refused, not whether the map is full now; removals and resize
// leave the mark set. Being atomic, it needs no lock.
bool bp_cluster_cache_index_is_full(bp_cluster_cache_index_t *index) {
    if (!check(index)) return false;
    return index->full.load();
}

ml_error_stack *bp_cluster_cache_index_resize(ml_log *log, bp_cluster_cache_index_t *index,
                                              const bp_settings_t *settings, bp_states_t *states,
                                              uint64_t header_cache_capacity) {
    if (!check(index)) return nullptr;
    // Exclusive from before the count is read until the swap is done, so no pair can be added to
    // the old map after it was copied.
    mutex_shared_hold lock(index->mutex, ML_LOCK_EXCLUSIVE);
    uint64_t wanted = capacity_for(settings, states, header_cache_capacity);
    uint64_t count = bp_blocklet_map_get_count(index->map);
    // Shrinking never drops pairs: with 2500 entries and a computed capacity of 2000, the new
    // capacity is 2500, and adds are then refused until something is removed.
    if (count > wanted) wanted = count;
    if (wanted == index->capacity) return nullptr;
    bp_blocklet_map *map = nullptr;
    ml_error_stack *e = bp_blocklet_map_create(wanted, log, &map);
    if (e != nullptr) return e;
    // The old map is destroyed only after the copy, and the failure return above comes before any
    // change to the index.
    bp_blocklet_map_iterate(index->map, map, nullptr, copy_entry);
    bp_blocklet_map_destroy(index->map);
    index->map = map;
    index->capacity = wanted;
    return nullptr;
}
