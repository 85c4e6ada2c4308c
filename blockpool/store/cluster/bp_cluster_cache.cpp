// Cluster cache: the layer's open and close, the header and body caches,
// eviction, body space, writing and flushing clusters. Check-out and
// check-in are in bp_cluster_checkout.cpp. See bp_cluster_cache.h.
#include "blockpool/store/cluster/bp_cluster_cache.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_allocator.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_cache_index.h"
#include "blockpool/store/cluster/bp_cluster_cache_internal.h"
#include "blockpool/store/cluster/bp_cluster_creator.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_preallocator.h"
#include "blockpool/store/cluster/bp_cluster_queue.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/containers/array.h"
#include "common/containers/ml_cache.h"
#include "common/runtime/condition.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_lock_rank.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/mutex_space.h"

using namespace bp_cluster_internal;
using namespace bp_cluster_cache_internal;

namespace {

// Lock order: a thread may take a cluster's lock and then the cache mutex, as flush_one's callers
// do. Code that already holds the mutex takes cluster locks by try-lock, because blocking there
// could deadlock with a thread that holds the cluster and wants the mutex.
constexpr uint32_t CACHE_MUTEX_LEVEL = 22;
constexpr uint32_t CLUSTERS_LEVEL = 14;
constexpr uint64_t CLUSTERS_EXPECTED_KEYS = 1501;
// Waits for room or for a check-in are cut into these slices, and the slices are added up. After
// 60 slices of 1000 ms or 600 of 100 ms the total reaches WARN_AFTER_MS and one warning is logged
// for that wait, which then goes on.
constexpr uint64_t BODY_WAIT_MS = 1000;
constexpr uint64_t LOCK_WAIT_MS = 100;
constexpr uint64_t WARN_AFTER_MS = 60000;
constexpr uint32_t STAT_DELETED_BYTES_ID = 84;

uint32_t key_of(const bp_cluster_cache_entry_t *e) { return e->number; }

// Takes ownership of e. The first error of a run of steps is kept for the caller and later ones
// are destroyed, so cleanup loops can carry on after a failure without leaking. A null e changes
// nothing.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    if (e == nullptr) return;
    if (*first == nullptr)
        *first = e;
    else
        ml_error_stack_destroy(e);
}

// The header cache stores entry pointers as its values, so a lookup yields the address of a stored
// pointer. This reads that pointer and turns a miss into null.
bp_cluster_cache_entry_t *entry_at(void *data) {
    return data == nullptr ? nullptr : *static_cast<bp_cluster_cache_entry_t **>(data);
}

// Both the open sequence and the header count ask this, so memory is set aside for the index
// exactly when one is created. With the cluster index mode at 1, an index cache mode of 2 and a
// frequency of 1 give false, while the same modes with a frequency of 4 give true.
bool index_enabled(const bp_settings_t *s) {
    int64_t mode = bp_settings_get_integer(s, BP_SETTINGS_INDEX_CACHE_MODE);
    return bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE) == 1 &&
           (mode == 0 || mode == 1 || bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY) > 1);
}

ml_error_stack *read_ahead_get(void *context, uint32_t cluster, uint8_t *destination, bool *found);

// Drops the body of a complete cluster (its lock held, cache mutex held).
ml_error_stack *drop_body(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c);

// Step 1 of writing a cluster: the body part.
ml_error_stack *write_body_part(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c, uint8_t state,
                                bool copy_body, bool blocking) {
    // Entered with the cluster's lock and the cache mutex held. The mutex is let go around queue
    // calls, so other cache state may have changed on return, while the cluster lock keeps this
    // cluster in place.
    const uint32_t n = bp_cluster_get_number(c);
    // Remembered so that the end of the function can tell whether the body left the cluster on the
    // way, whichever branch removed it, and settle the body cache once.
    const bool was_complete = bp_cluster_is_complete(c);
    ml_error_stack *e = nullptr;
    if (state & BP_CLUSTER_MODIFIED_BODY) {
        bp_cluster_round_body(c);
        bp_cluster_body_t *body = nullptr;
        // A flush copies the body so that the cached one stays usable. Eviction hands over the
        // body itself, which saves the copy but leaves the cluster incomplete from here on.
        if (copy_body) {
            e = bp_cluster_body_duplicate(bp_cluster_get_body(c), "cluster body copy", &body);
            if (e != nullptr) return e;
        } else {
            body = bp_cluster_detach_body(c);
        }
        const bool shrink = cache->preallocator != nullptr && !(state & BP_CLUSTER_MODIFIED_BODY_SHRANK);
        const bool safe = (state & BP_CLUSTER_MODIFIED_BODY_SHRANK) != 0;
        // The queue call can block, and threads that check clusters in or look for room need the
        // mutex meanwhile.
        ml_mutex_unlock(cache->mutex);
        e = bp_cluster_queue_write_body(cache->queue, ctx, c, body, shrink, safe, blocking);
        ml_mutex_lock(cache->mutex);
        // After a failed call the body still belongs to this function: a copy is destroyed, a
        // detached body goes back into its cluster. After success it belongs to the queue and is
        // not touched again.
        if (e != nullptr) {
            if (copy_body) {
                bp_cluster_body_destroy(body);
            } else {
                ml_error_stack *a = bp_cluster_attach_body(c, ctx, body, true);
                ML_ASSERT(a == nullptr, "This can't fail.");
                // Puts back the state found on entry, so that the body still counts as unwritten
                // and a later flush or eviction tries it again.
                bp_cluster_get_header(c)->modified = state;
            }
        } else if (!copy_body) {
            // The header must follow the body that was written.
            bp_cluster_get_header(c)->modified =
                static_cast<uint8_t>(bp_cluster_get_modified_state(c) | BP_CLUSTER_MODIFIED_HEADER);
            bp_cluster_get_header(c)->modified &= static_cast<uint8_t>(~BP_CLUSTER_MODIFIED_CLEAN);
        }
    } else if (state & BP_CLUSTER_MODIFIED_BODY_CHECKED) {
        if (cache->preallocator != nullptr) {
            ml_mutex_unlock(cache->mutex);
            e = bp_cluster_queue_shrink_allocate(cache->queue, ctx, n);
            ml_mutex_lock(cache->mutex);
        }
        if (bp_cluster_is_complete(c)) bp_cluster_body_destroy(bp_cluster_detach_body(c));
    }
    // The budget and the body list follow the cluster itself. If a failed write put the body back,
    // the cluster is still complete and neither is changed. If the body is gone, its bytes are
    // returned and its entry removed.
    if (was_complete && !bp_cluster_is_complete(c)) {
        release_body(cache);
        ML_ASSERT(ml_cache_remove(cache->bodies, &n) != nullptr, "Cluster not in data cache.");
    }
    return e;
}

ml_error_stack *drop_body(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c) {
    if (!bp_cluster_is_complete(c)) return nullptr;
    const uint8_t state = bp_cluster_get_modified_state(c);
    ml_error_stack *e = nullptr;
    // Only a body with pending work goes through the queue. When it is written, the header is left
    // marked as modified, so a later write of the cluster still stores the header that belongs to
    // it.
    if (state != BP_CLUSTER_MODIFIED_CLEAN &&
        (state & (BP_CLUSTER_MODIFIED_BODY | BP_CLUSTER_MODIFIED_BODY_CHECKED))) {
        e = write_body_part(cache, ctx, c, state, false, true);
        if (e != nullptr) return e;
    } else {
        // The body is clean, or just the header has changes, so the body can be thrown away and
        // read again later. Header changes stay pending in the cluster.
        const uint32_t n = bp_cluster_get_number(c);
        bp_cluster_body_destroy(bp_cluster_detach_body(c));
        release_body(cache);
        ML_ASSERT(ml_cache_remove(cache->bodies, &n) != nullptr, "Cluster not in data cache.");
    }
    ML_ASSERT(!bp_cluster_is_complete(c), "Should be incomplete.");
    return nullptr;
}

// Evicts one cluster from the cold end (cache mutex held). *evicted tells
// whether one went; an error of a candidate is kept and the walk goes on.
ml_error_stack *evict_one(bp_cluster_cache_t *cache, ml_log *ctx, bool force, bool *evicted) {
    *evicted = false;
    ml_error_stack *first = nullptr;
    // Clusters whose removal failed in this call. Without the list the next pass would start at
    // the cold end and pick the same cluster for ever.
    std::vector<uint32_t> failed;
    // Pinned clusters go only when no other can.
    bool spare_pinned = !cache->pinned.empty();
    // Each pass scans afresh from the tail, because remove_cluster releases the mutex and the list
    // may have changed. Say clusters 7 and 9 are coldest and 7 cannot be written: 7 goes on the
    // failed list, 9 is evicted, and the caller gets both evicted as true and the error of 7.
    for (;;) {
        bp_cluster_cache_entry_t *pick = nullptr;
        ml_cache_iterator it;
        ml_cache_iterator_initialise(&it, cache->headers, ML_CACHE_FROM_TAIL);
        while (void *d = ml_cache_iterator_next(&it)) {
            bp_cluster_cache_entry_t *e = entry_at(d);
            if (std::find(failed.begin(), failed.end(), key_of(e)) != failed.end()) continue;
            if (spare_pinned && cache->pinned.count(key_of(e)) != 0) continue;
            // A cluster that is checked out fails the try-lock and is passed over. The one picked
            // stays locked until it has been removed, so nobody can check it out while the mutex
            // is released.
            if (!try_lock_cluster(cache, key_of(e))) continue;
            // Without force, modified clusters stay where they are, so the caller triggers no
            // write. The lock just taken has to be given back before moving on.
            if (!force && bp_cluster_is_modified(e->cluster)) {
                unlock_cluster(cache, key_of(e));
                continue;
            }
            pick = e;
            break;
        }
        ml_cache_iterator_finalise(&it);
        // The first search left pinned clusters out and found nothing, so one more search takes
        // them in. The flag is now false, so a second empty search ends the loop.
        if (pick == nullptr && spare_pinned) {
            spare_pinned = false;
            continue;
        }
        if (pick == nullptr) break;
        // The number is copied because a successful remove_cluster deletes the entry, and the lock
        // still has to be released by number.
        const uint32_t n = key_of(pick);
        ml_error_stack *e = remove_cluster(cache, ctx, pick);
        unlock_cluster(cache, n);
        if (e == nullptr) {
            *evicted = true;
            break;
        }
        keep_first(&first, e);
        failed.push_back(n);
    }
    return first;
}

// Takes down a fully opened layer as well as one whose opening stopped halfway, which is why each
// part is tested and then set to null. Users go before what they were built on: the queue before
// the header log and body tree, the allocator before the table, the creator before the log, tree
// and pool. Errors of the closing steps are dropped.
void close_layer(bp_cluster_cache_t *cache) {
    if (cache->index != nullptr) bp_cluster_cache_index_destroy(cache->index);
    cache->index = nullptr;
    if (cache->queue != nullptr) {
        // The hook has to be in place before the queue is destroyed, since that is when the queue
        // deals with what it still holds.
        if (cache->dropped_headers) bp_cluster_queue_set_drop_hook(cache->queue, cache->dropped_headers);
        bp_cluster_queue_destroy(cache->queue, cache->log);
    }
    cache->queue = nullptr;
    if (cache->allocator != nullptr) bp_cluster_allocator_destroy(cache->allocator);
    cache->allocator = nullptr;
    delete cache->upgrade;
    cache->upgrade = nullptr;
    if (cache->table != nullptr) ml_error_stack_drop(bp_cluster_table_close(cache->table));
    cache->table = nullptr;
    if (cache->creator != nullptr) bp_cluster_creator_destroy(cache->creator);
    cache->creator = nullptr;
    if (cache->chl != nullptr) ml_error_stack_drop(bp_cluster_header_log_close(cache->chl, cache->log));
    cache->chl = nullptr;
    if (cache->preallocator != nullptr) ml_error_stack_drop(bp_cluster_preallocator_destroy(cache->preallocator));
    cache->preallocator = nullptr;
    if (cache->tree != nullptr) ml_error_stack_drop(bp_cluster_body_tree_destroy(cache->tree, cache->log, true));
    cache->tree = nullptr;
    if (cache->pool != nullptr) bp_cluster_pool_destroy(cache->pool, cache->log);
    cache->pool = nullptr;
    if (cache->locks != nullptr) mutex_space_destroy(cache->locks);
    cache->locks = nullptr;
    if (cache->released != nullptr) condition_destroy(cache->released);
    cache->released = nullptr;
    if (cache->headers != nullptr) ml_cache_destroy(cache->headers);
    cache->headers = nullptr;
    if (cache->bodies != nullptr) ml_cache_destroy(cache->bodies);
    cache->bodies = nullptr;
}

// The open sequence, under the cache mutex.
ml_error_stack *open_layer(bp_cluster_cache_t *cache) {
    const bp_settings_t *s = cache->settings;
    ml_log *log = cache->log;
    const char *dir = cache->directory->c_str();
    cache->capacity = bp_cluster_cache_header_cache_count(s, cache->states);
    uint32_t aging = static_cast<uint32_t>(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM));
    // An unknown setting falls back to LRU. A negative one is covered too: -1 becomes 4294967295
    // in the unsigned type and fails the same test.
    if (aging > ML_CACHE_NONE) aging = ML_CACHE_LRU;
    cache->body_cache_size = static_cast<uint64_t>(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE));
    cache->body_size = static_cast<uint64_t>(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_BODY_SIZE));
    cache->memory_per_cluster = bp_cluster_get_memory_size(s, cache->states);
    cache->transfer_size = static_cast<uint64_t>(bp_settings_get_integer(s, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
    cache->max_gap = static_cast<uint64_t>(bp_settings_get_integer(s, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE));
    // Both caches have room for as many entries as there may be headers. The bodies are limited
    // more tightly by bytes, through body_in_use in reserve_body.
    cache->headers = ml_cache_create(cache->capacity, sizeof(uint32_t), sizeof(void *), aging);
    cache->bodies = ml_cache_create(cache->capacity, sizeof(uint32_t), sizeof(void *), aging);
    cache->body_in_use = 0;
    cache->too_small_reported = 0;
    ml_error_stack *e = nullptr;
    if (cache->headers == nullptr || cache->bodies == nullptr)
        e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error creating the cluster caches.");
    if (e == nullptr) {
        // One condition serves all waits of the cache: for a busy cluster, for room among the
        // headers and for room among the bodies. It is bound to the cache mutex, so waiters must
        // hold that.
        cache->released = condition_create(cache->mutex);
        if (cache->released == nullptr) e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error creating a condition.");
    }
    if (e == nullptr) {
        cache->locks = mutex_space_create("clusters", sizeof(uint32_t), CLUSTERS_EXPECTED_KEYS, CLUSTERS_LEVEL,
                                          MUTEX_SPACE_PLAIN);
        if (cache->locks == nullptr)
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error creating the cluster lock space.");
    }
    // From here each step runs only if all before it succeeded, and each part is built from
    // earlier ones: the log needs the tree and pool, the creator needs the log, the queue needs
    // the tree and log. Moving a step up would hand it a null part.
    if (e == nullptr) e = bp_cluster_pool_create(s, cache->states, cache->capacity, log, &cache->pool);
    if (e == nullptr)
        e = bp_cluster_body_tree_create(&cache->tree, cache->quarantine, log, s, cache->states, cache->statistics, dir);
    // This step depends on the tree alone and runs whether or not the settings lead to a
    // preallocator further down.
    if (e == nullptr) e = bp_cluster_preallocator_fix_unused(cache->tree, log);
    if (e == nullptr)
        e = bp_cluster_header_log_open(cache->tree, cache->pool, cache->quarantine, log, s, cache->states,
                                       cache->statistics, dir, &cache->chl);
    // There is no preallocator when the threshold is 0 or the tree reports a body size of 0. The
    // pointer then stays null, and write_body_part tests it before asking for any shrinking.
    if (e == nullptr && bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD) != 0 &&
        bp_cluster_body_tree_get_body_size(cache->tree) != 0)
        e = bp_cluster_preallocator_create(&cache->preallocator, log, cache->tree, cache->statistics, s);
    if (e == nullptr)
        e = bp_cluster_creator_create(s, cache->states, cache->statistics, log, cache->chl, cache->tree, cache->pool,
                                      &cache->creator);
    // This line runs after a failed step too, so the log may be null.
    const uint32_t highest = cache->chl == nullptr ? 0 : bp_cluster_header_log_get_highest_cluster(cache->chl);
    if (e == nullptr)
        e = bp_cluster_table_open(&cache->table, cache->statistics, log, dir, s, cache->states, false, highest);
    if (e == nullptr) {
        bp_states_t *st = cache->states;
        // Each recount asked for by the states starts with its statistic set to zero, so that the
        // old total is not added to the new one. The flag stays set until the matching finish
        // function is called.
        cache->recount_deleted_bytes = cache->recount_deleted_clusters = cache->recount_usage = 0;
        if (bp_states_get(st, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
            bp_statistics_set(cache->statistics, log, STAT_DELETED_BYTES_ID, 0);
            cache->recount_deleted_bytes = 1;
        }
        if (bp_states_get(st, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
            bp_statistics_set(cache->statistics, log, STAT_DELETED_CLUSTERS, 0);
            cache->recount_deleted_clusters = 1;
        }
        if (bp_states_get(st, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
            bp_statistics_set_cluster_usage_group(cache->statistics, log, BP_STAT_CLUSTER_USAGE_REFERENCED, 0);
            bp_statistics_set_cluster_usage_group(cache->statistics, log, BP_STAT_CLUSTER_USAGE_TRUNCATED, 0);
            bp_statistics_set_cluster_usage_group(cache->statistics, log, BP_STAT_CLUSTER_USAGE_SERIALSED, 0);
            cache->recount_usage = 1;
        }
        if (cache->recount_deleted_bytes || cache->recount_deleted_clusters || cache->recount_usage) {
            // A store without clusters has nothing to recount, so the flags are cleared at once.
            // Otherwise the pending recounts share one bitmap with a bit for each number up to the
            // highest: a highest number of 5 gives five bits, all false.
            if (highest == 0)
                cache->recount_deleted_bytes = cache->recount_deleted_clusters = cache->recount_usage = 0;
            else
                cache->upgrade = new std::vector<bool>(highest, false);
        }
    }
    if (e == nullptr) e = bp_cluster_allocator_create(&cache->allocator, cache->table, cache->statistics, log, s);
    if (e == nullptr)
        e = bp_cluster_queue_create(&cache->queue, log, cache->tree, cache->chl, cache->statistics, s, cache->states);
    if (e == nullptr && index_enabled(s))
        e = bp_cluster_cache_index_create(s, cache->states, log, cache->statistics, cache->capacity, &cache->index);
    // Whatever was built so far is taken down and all pointers are null again, so a later open can
    // start from the beginning.
    if (e != nullptr) {
        close_layer(cache);
        return e;
    }
    // The hook is attached last, when the parts it leads to exist. A read-ahead that asks before
    // the open flag is set gets the answer that nothing was found.
    bp_cluster_header_log_cache_t hook;
    hook.get = read_ahead_get;
    hook.context = cache;
    bp_cluster_header_log_attach_cache(cache->chl, &hook);
    // Many functions test this flag without the mutex and then use the parts, so it may be set
    // only once all of them are in place.
    cache->open.store(1);
    return nullptr;
}

// The read-ahead thread's question: the serialised header of a cluster in
// memory, taken without waiting and without aging.
ml_error_stack *read_ahead_get(void *context, uint32_t cluster, uint8_t *destination, bool *found) {
    auto *cache = static_cast<bp_cluster_cache_t *>(context);
    *found = false;
    if (!cache->open.load()) return nullptr;
    bp_cluster_t *c = nullptr;
    // Nothing is loaded for this request. A cluster that is not to be had at once comes back as
    // null without an error, and found stays false.
    ml_error_stack *e = bp_cluster_cache_get_cluster_no_budget(
        cache, cache->log, cluster, BP_CLUSTER_GET_CACHED_ONLY | BP_CLUSTER_GET_NO_AGING | BP_CLUSTER_GET_TRY, &c);
    if (e != nullptr || c == nullptr) return e;
    bp_cluster_serialise_header(c, destination);
    *found = true;
    // The check-out must be undone on this path, or the cluster would stay busy for good. An error
    // from the check-in is returned although the header has been copied and found is true.
    return bp_cluster_cache_put_cluster(cache, c, 0);
}

// Flushes one cluster whose lock the caller holds.
ml_error_stack *flush_one(bp_cluster_cache_t *cache, ml_log *ctx, uint32_t n) {
    ml_mutex_lock(cache->mutex);
    // The cluster may have been evicted or written since its number was listed, so it is looked up
    // again. The lookup does not age it, because a flush is no sign of use and should not alter
    // the order of eviction.
    bp_cluster_cache_entry_t *entry = find_entry(cache, n, false);
    ml_error_stack *e = nullptr;
    // The body is copied for the queue, so a flushed cluster normally keeps its body in the cache.
    if (entry != nullptr && bp_cluster_is_modified(entry->cluster)) e = write_cluster(cache, ctx, entry->cluster, true, true);
    ml_mutex_unlock(cache->mutex);
    return e;
}

// Holds one cluster lock at a time and goes through the list twice, so that one busy cluster does
// not hold up the others. For 4, 5, 6 with 5 checked out, it writes 4 and 6 first and then waits
// for 5. An error does not stop the walk; the first one is returned.
ml_error_stack *flush_list(bp_cluster_cache_t *cache, ml_log *ctx, const std::vector<uint32_t> &list) {
    ml_error_stack *first = nullptr;
    std::vector<uint32_t> busy;
    for (uint32_t n : list) {
        if (!try_lock_cluster(cache, n)) {
            busy.push_back(n);
            continue;
        }
        keep_first(&first, flush_one(cache, ctx, n));
        unlock_cluster(cache, n);
    }
    for (uint32_t n : busy) {
        lock_cluster(cache, n);
        keep_first(&first, flush_one(cache, ctx, n));
        unlock_cluster(cache, n);
    }
    return first;
}

}  // namespace

namespace bp_cluster_cache_internal {

void lock_cluster(bp_cluster_cache_t *cache, uint32_t n) {
    // A check-out may wait: ranked as a blocking acquisition (the try-lock
    // records it).
    if constexpr (ml::kLockRankChecked) {
        ml::LockRankKey key = ml::lock_rank_key(uint64_t{n});
        ml::lock_rank_check(nullptr, {ml::lock_rank_of_level(CLUSTERS_LEVEL), "cluster check-out",
                                      ml::LockRankRule::ascending}, &key);
    }
    // The free case needs no cache mutex. The caller must not hold that mutex, since the waiting
    // path below takes it.
    if (mutex_space_trylock(cache->locks, 0, &n)) return;
    ml_mutex_lock(cache->mutex);
    uint64_t waited = 0;
    bool warned = false;
    // The try is repeated under the mutex before each wait. unlock_cluster may broadcast without
    // the mutex, between a failed try and the wait; because the wait is timed, a wake-up missed
    // that way costs one slice and not a hang.
    while (!mutex_space_trylock(cache->locks, 0, &n)) {
        condition_timed_wait(cache->released, LOCK_WAIT_MS);
        waited += LOCK_WAIT_MS;
        if (!warned && waited >= WARN_AFTER_MS) {
            warned = true;
            BP_CLUSTER_LOG(cache->log, LOG_WARNING, "Waiting for cluster %u to be checked in.", n);
        }
    }
    ml_mutex_unlock(cache->mutex);
}

bool try_lock_cluster(bp_cluster_cache_t *cache, uint32_t n) { return mutex_space_trylock(cache->locks, 0, &n); }

// The condition is shared by threads waiting for this cluster, for header room and for body room,
// so all are woken and each tests its own case again. Waking a single one could pick a thread that
// this release does not help.
void unlock_cluster(bp_cluster_cache_t *cache, uint32_t n) {
    mutex_space_unlock(cache->locks, 0, &n);
    condition_broadcast(cache->released);
}

// Called with the cache mutex held. With age set, the entry counts as just used; without it, the
// lookup leaves the order of eviction alone.
bp_cluster_cache_entry_t *find_entry(bp_cluster_cache_t *cache, uint32_t n, bool age) {
    bp_cluster_cache_entry_t *e =
        entry_at(age ? ml_cache_find(cache->headers, &n) : ml_cache_peek(cache->headers, &n));
    // A complete cluster is in both caches, and both are aged together. Otherwise a body in steady
    // use could drift to the cold end and be dropped by reserve_body.
    if (e != nullptr && age && bp_cluster_is_complete(e->cluster))
        ML_ASSERT(ml_cache_find(cache->bodies, &n) != nullptr, "Cached cluster should also be in data cache.");
    return e;
}

// Called with the cache mutex held, which is released at times during eviction and waiting. The
// cache takes over the entry on success; after an error it has not been inserted and is still the
// caller's.
ml_error_stack *insert_entry(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_cache_entry_t *entry) {
    uint64_t waited = 0;
    bool warned = false;
    while (ml_cache_get_count(cache->headers) >= cache->capacity) {
        bool evicted = false;
        ml_error_stack *e = evict_one(cache, ctx, true, &evicted);
        // The count decides, not the result of the eviction. One candidate may have failed while
        // another went, or another thread may have made room while the mutex was free; the error
        // is then logged and the insertion goes ahead.
        if (ml_cache_get_count(cache->headers) < cache->capacity) {
            if (e != nullptr) {
                ml_log_printf_error(ctx, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                    "Error removing a cluster from the cluster header cache. Ignored.");
                ml_error_stack_destroy(e);
            }
            break;
        }
        if (e != nullptr) {
            ml_error_stack_push(e, "Error removing a cluster from the cluster header cache.");
            return e;
        }
        // Logged once for each opening of the layer, as open_layer resets the flag.
        if (!cache->too_small_reported) {
            cache->too_small_reported = 1;
            BP_CLUSTER_LOG(ctx, LOG_WARNING, "Cluster header cache is too small.");
        }
        // No cluster could be locked, so the thread sleeps until one is checked in or the slice
        // ends. If one was evicted but the room was taken by another thread meanwhile, the loop
        // tries again at once.
        if (!evicted) {
            condition_timed_wait(cache->released, LOCK_WAIT_MS);
            waited += LOCK_WAIT_MS;
            if (!warned && waited >= WARN_AFTER_MS) {
                warned = true;
                BP_CLUSTER_LOG(ctx, LOG_WARNING, "Waiting for room in the cluster header cache.");
            }
        }
    }
    ml_cache_put(cache->headers, &entry->number, &entry);
    return nullptr;
}

// Books the space for one body before it is loaded, with the cache mutex held. The budget counts
// whole bodies of body_size. With a size of 4 and a limit of 10, two bodies make 8; a third would
// make 12, so one must be dropped first, and the count goes 8, 4, 8.
ml_error_stack *reserve_body(bp_cluster_cache_t *cache) {
    uint64_t waited = 0;
    bool warned = false;
    for (;;) {
        // A body larger than the whole body cache is still let in alone.
        if (cache->body_in_use + cache->body_size <= cache->body_cache_size || cache->body_in_use == 0) {
            cache->body_in_use += cache->body_size;
            return nullptr;
        }
        bool freed = false, pinned = false;
        ml_error_stack *e = nullptr;
        ml_cache_iterator it;
        ml_cache_iterator_initialise(&it, cache->bodies, ML_CACHE_FROM_TAIL);
        while (void *d = ml_cache_iterator_next(&it)) {
            bp_cluster_t *c = *static_cast<bp_cluster_t **>(d);
            const uint32_t n = bp_cluster_get_number(c);
            // Unlike evict_one, this walk does not fall back on pinned clusters. It just notes
            // that one was seen.
            if (cache->pinned.count(n) != 0) {
                pinned = true;
                continue;
            }
            if (!try_lock_cluster(cache, n)) continue;
            // The iterator is closed before the body is dropped, since dropping takes the body off
            // the list being walked and may release the mutex.
            ml_cache_iterator_finalise(&it);
            e = drop_body(cache, cache->log, c);
            unlock_cluster(cache, n);
            freed = true;
            break;
        }
        if (!freed) ml_cache_iterator_finalise(&it);
        // A failed write ends the attempt with nothing booked, so the caller has no space to give
        // back.
        if (e != nullptr) return e;
        if (freed) continue;
        // Nothing could be dropped and waiting might not help, because a pinned body can stay for
        // a long time. The limit is exceeded instead: with the numbers above, 8 becomes 12. This
        // happens as soon as one pinned body was seen, even if the others were merely checked out.
        if (pinned) {
            // Only bodies of clusters being filled could make room.
            cache->body_in_use += cache->body_size;
            return nullptr;
        }
        condition_timed_wait(cache->released, BODY_WAIT_MS);
        waited += BODY_WAIT_MS;
        if (!warned && waited >= WARN_AFTER_MS) {
            warned = true;
            BP_CLUSTER_LOG(cache->log, LOG_WARNING, "Waiting for room in the cluster body cache.");
        }
    }
}

// Gives back what one successful reserve_body booked. The count is unsigned, so a second release
// of the same body would wrap to a huge value and block later loads; the assertion stops that.
void release_body(bp_cluster_cache_t *cache) {
    ML_ASSERT(cache->body_in_use >= cache->body_size, "Body cache size decreasing too far, current: %lu, size: %lu.",
              static_cast<unsigned long>(cache->body_in_use), static_cast<unsigned long>(cache->body_size));
    cache->body_in_use -= cache->body_size;
}

// Lists a body whose space is already booked; it books none itself. The values here are cluster
// pointers, while the header cache holds entry pointers.
void add_body_entry(bp_cluster_cache_t *cache, bp_cluster_t *cluster) {
    const uint32_t n = bp_cluster_get_number(cluster);
    ml_cache_put(cache->bodies, &n, &cluster);
}

// Needs the cluster's lock and the cache mutex. The space is booked first, under the mutex, so
// that several threads reading at once cannot together overrun the limit; the read itself runs
// with the mutex released.
ml_error_stack *load_body(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c) {
    ml_error_stack *e = reserve_body(cache);
    if (e != nullptr) return e;
    ml_mutex_unlock(cache->mutex);
    // The cluster leaves the index before its body arrives and is added again after a successful
    // attach. If the load fails, it stays out of the index.
    index_remove(cache, c);
    bp_cluster_body_t *body = bp_cluster_body_create();
    e = bp_cluster_queue_read_body(cache->queue, ctx, c, body);
    if (e == nullptr) {
        e = bp_cluster_attach_body(c, ctx, body, true);
        if (e != nullptr && bp_cluster_is_complete(c)) {
            // Damage repaired into a rebuilt header: the body is attached.
            ml_log_printf_error(ctx, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                "Cluster %u was repaired while its body was loaded.", bp_cluster_get_number(c));
            ml_error_stack_destroy(e);
            e = nullptr;
        }
    }
    if (e == nullptr) index_add(cache, c, true);
    ml_mutex_lock(cache->mutex);
    if (e != nullptr) {
        // Once attached, the body belongs to the cluster. If it was not attached, it is still
        // owned here and must be destroyed, and the booked space goes back as well.
        if (!bp_cluster_is_complete(c)) bp_cluster_body_destroy(body);
        release_body(cache);
        return e;
    }
    // Listed only now, with the mutex held again, so reserve_body does not find a body that is
    // still being read.
    add_body_entry(cache, c);
    return nullptr;
}

ml_error_stack *write_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c, bool copy_body,
                              bool blocking) {
    // Taken once at the start, because write_body_part changes the cluster's modified state. The
    // decision about the header below depends on what was pending on entry.
    const uint8_t state = bp_cluster_get_modified_state(c);
    if (state == BP_CLUSTER_MODIFIED_CLEAN) return nullptr;
    if (state & (BP_CLUSTER_MODIFIED_BODY | BP_CLUSTER_MODIFIED_BODY_CHECKED)) {
        ml_error_stack *e = write_body_part(cache, ctx, c, state, copy_body, blocking);
        if (e != nullptr) return e;
    }
    // The header is written after the body, and also when just the body had changed. A state with
    // nothing but a checked body needs no header write and goes straight to being marked clean.
    if (state & (BP_CLUSTER_MODIFIED_HEADER | BP_CLUSTER_MODIFIED_BODY)) {
        bp_cluster_increment_generation(c);
        ml_mutex_unlock(cache->mutex);
        ml_error_stack *e = bp_cluster_queue_write_header(cache->queue, c, blocking, ctx);
        ml_mutex_lock(cache->mutex);
        // The cluster stays modified, so the write is repeated later. If the body was copied, the
        // old state still stands and both parts are written again; if it was handed over, just the
        // header is still pending.
        if (e != nullptr) return e;
    }
    bp_cluster_clear_modified(c);
    return nullptr;
}

// Needs the cluster's lock and the cache mutex. On success the entry is deleted and the cluster is
// back in the pool, so the caller may use neither. On a write error the entry stays in the cache.
ml_error_stack *remove_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_cache_entry_t *entry) {
    bp_cluster_t *c = entry->cluster;
    const uint32_t n = entry->number;
    if (bp_cluster_is_modified(c)) {
        ml_error_stack *e = write_cluster(cache, ctx, c, false, true);
        if (e != nullptr) return e;
        ML_ASSERT(!bp_cluster_is_modified(c), "Cluster is modified.");
    }
    // A body handed to the queue has already been taken off the books by write_body_part. This
    // covers a body that needed no writing and is still attached.
    if (bp_cluster_is_complete(c)) {
        release_body(cache);
        ML_ASSERT(ml_cache_remove(cache->bodies, &n) != nullptr, "Cluster not in data cache.");
    }
    // The index is called without the cache mutex. The entry is still listed during that time, but
    // the cluster lock keeps others from checking it out, and it leaves the header cache after it
    // has left the index.
    ml_mutex_unlock(cache->mutex);
    index_remove(cache, c);
    ml_mutex_lock(cache->mutex);
    ML_ASSERT(ml_cache_remove(cache->headers, &n) != nullptr, "Cluster not in cache.");
    bp_cluster_pool_put(cache->pool, c);
    delete entry;
    return nullptr;
}

void index_add(bp_cluster_cache_t *cache, const bp_cluster_t *cluster, bool all) {
    if (cache->index != nullptr) bp_cluster_cache_index_add_cluster(cache->index, cluster, all);
}

void index_remove(bp_cluster_cache_t *cache, const bp_cluster_t *cluster) {
    if (cache->index != nullptr) bp_cluster_cache_index_remove_cluster(cache->index, cluster);
}

}  // namespace bp_cluster_cache_internal

void bp_cluster_cache_check(const bp_cluster_cache_t *cache) {
    ML_ASSERT(cache != nullptr, "Cluster cache is NULL.");
    ML_ASSERT(cache->magic1 == BP_CLUSTER_CACHE_MAGIC1, "Magic1.");
    ML_ASSERT(cache->magic2 == BP_CLUSTER_CACHE_MAGIC2, "Magic2.");
}

// Turns the header cache size in bytes into a number of clusters, counting the index share if
// there is an index. With 1,000,000 bytes and 3,000 for a cluster the result is 333. It is kept
// between 1 and the largest 32-bit value, so the cache can hold at least one cluster.
uint32_t bp_cluster_cache_header_cache_count(const bp_settings_t *settings, bp_states_t *states) {
    uint64_t per = bp_cluster_get_memory_size(settings, states);
    if (index_enabled(settings)) per += bp_cluster_cache_index_memory_per_cluster(settings, states);
    uint64_t size = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE));
    uint64_t count = per == 0 ? 1 : size / per;
    if (count < 1) count = 1;
    if (count > 0xFFFFFFFFull) count = 0xFFFFFFFFull;
    return static_cast<uint32_t>(count);
}

// Whole bodies that fit in the body cache: a size of 100 and bodies of 30 give 3. A size of 20
// would give 0 but is reported as 1, which agrees with reserve_body letting a single body in when
// none is booked.
uint64_t bp_cluster_cache_body_cache_count(const bp_settings_t *settings) {
    uint64_t body = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    uint64_t size = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE));
    uint64_t count = body == 0 ? 1 : size / body;
    return count < 1 ? 1 : count;
}

// On failure out stays null and nothing is left allocated. Without open_now only the object and
// its mutex are made, and the layer is opened by the first call that goes through
// bp_cluster_cache_ensure_open.
ml_error_stack *bp_cluster_cache_create(bp_cluster_cache_t **out, ml_log *ctx, bp_statistics_t *statistics,
                                        bp_states_t *states, const char *directory, const bp_settings_t *settings,
                                        bp_integrity_t *integrity, ml_quarantine *quarantine, void *extractor,
                                        bool open_now) {
    *out = nullptr;
    auto *cache = new (std::nothrow) bp_cluster_cache_t();
    if (cache == nullptr) return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error allocating the cluster cache.");
    cache->magic1 = BP_CLUSTER_CACHE_MAGIC1;
    cache->magic2 = BP_CLUSTER_CACHE_MAGIC2;
    cache->log = ctx;
    cache->statistics = statistics;
    cache->states = states;
    cache->settings = settings;
    cache->integrity = integrity;
    cache->quarantine = quarantine;
    cache->extractor = extractor;
    cache->directory = new std::string(directory);
    cache->mutex = ml_mutex_create("cluster cache mutex", false, CACHE_MUTEX_LEVEL);
    if (cache->mutex == nullptr) {
        delete cache->directory;
        delete cache;
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error creating the cluster cache mutex.");
    }
    bp_cluster_cache_set_body_check(cache, bp_cluster_cache_body_check_hook, nullptr);
    if (open_now) {
        ml_error_stack *e = bp_cluster_cache_open(cache);
        if (e != nullptr) {
            ml_mutex_destroy(cache->mutex);
            delete cache->directory;
            cache->magic1 = BP_CLUSTER_CACHE_DEAD1;
            cache->magic2 = BP_CLUSTER_CACHE_DEAD2;
            delete cache;
            return e;
        }
    }
    *out = cache;
    return nullptr;
}

// The flag is tested once without the mutex, to keep the common case cheap, and again with it,
// since another thread may have finished opening in between. After a failed open a later call
// tries again.
ml_error_stack *bp_cluster_cache_open(bp_cluster_cache_t *cache) {
    bp_cluster_cache_check(cache);
    if (cache->open.load()) return nullptr;
    ml_mutex_lock(cache->mutex);
    ml_error_stack *e = cache->open.load() ? nullptr : open_layer(cache);
    ml_mutex_unlock(cache->mutex);
    return e;
}

ml_error_stack *bp_cluster_cache_ensure_open(bp_cluster_cache_t *cache) { return bp_cluster_cache_open(cache); }

bool bp_cluster_cache_is_open(const bp_cluster_cache_t *cache) { return cache->open.load() != 0; }

void bp_cluster_cache_set_body_check(bp_cluster_cache_t *cache, bp_cluster_cache_body_check_t check, void *context) {
    bp_cluster_cache_check(cache);
    cache->body_check = check;
    cache->body_check_context = context;
}

// Writes what is pending, empties the caches and deletes the cache object, whatever errors occur
// on the way. The pointer is invalid afterwards even if an error, the first one met, is returned.
ml_error_stack *bp_cluster_cache_close(bp_cluster_cache_t *cache, ml_log *ctx) {
    bp_cluster_cache_check(cache);
    ml_error_stack *first = nullptr;
    if (cache->open.load()) {
        std::vector<uint32_t> list;
        ml_mutex_lock(cache->mutex);
        ml_cache_iterator it;
        ml_cache_iterator_initialise(&it, cache->headers, ML_CACHE_FROM_FRONT);
        while (void *d = ml_cache_iterator_next(&it)) {
            bp_cluster_cache_entry_t *e = entry_at(d);
            // A busy cluster cannot be examined now, so it is listed as if modified. flush_one
            // looks at it again once its lock has been obtained and skips it if it is clean.
            if (!try_lock_cluster(cache, e->number)) {
                list.push_back(e->number);
                continue;
            }
            if (bp_cluster_is_modified(e->cluster)) list.push_back(e->number);
            // Released without a broadcast: waiters repeat their try under the mutex, which is
            // held here throughout, so none of them went to sleep because of this short hold.
            mutex_space_unlock(cache->locks, 0, &e->number);
        }
        ml_cache_iterator_finalise(&it);
        ml_mutex_unlock(cache->mutex);
        if (!list.empty()) {
            ml_progress *p = bp_progress_create(ctx, "Flushing cluster cache", list.size(), nullptr);
            if (p != nullptr) bp_progress_start(p);
            uint64_t done = 0;
            for (uint32_t n : list) {
                lock_cluster(cache, n);
                keep_first(&first, flush_one(cache, ctx, n));
                unlock_cluster(cache, n);
                if (p != nullptr) bp_progress_update(p, ++done);
            }
            if (p != nullptr) {
                bp_progress_finish(p, first);
                bp_progress_destroy(p);
            }
        }
        // The clusters have been handed to the queue, so the queue is flushed next and then the
        // body tree. Both steps run even after an earlier error.
        keep_first(&first, bp_cluster_queue_flush(cache->queue, ctx));
        keep_first(&first, bp_cluster_body_tree_flush(cache->tree, ctx));
        // Read-ahead must stop asking the cache before the clusters are taken away below.
        bp_cluster_header_log_detach_cache(cache->chl);
        ml_mutex_lock(cache->mutex);
        const uint64_t total = ml_cache_get_count(cache->headers);
        ml_progress *p = bp_progress_create(ctx, "Emptying cluster cache", total, nullptr);
        if (p != nullptr) bp_progress_start(p);
        uint64_t done = 0;
        bp_cluster_cache_entry_t *entry;
        while ((entry = entry_at(ml_cache_get_last(cache->headers, false))) != nullptr) {
            const uint32_t n = entry->number;
            // By now each cluster has to be checked in. One still in use would be put in the pool
            // while somebody holds it.
            ML_ASSERT(try_lock_cluster(cache, n), "Cluster %u is still busy.", n);
            keep_first(&first, drop_body(cache, ctx, entry->cluster));
            // Still complete means that the body could not be written. It is taken off the books
            // anyway, and the entry is removed in any case, since the loop ends only when the
            // header cache is empty.
            if (bp_cluster_is_complete(entry->cluster)) {
                release_body(cache);
                ml_cache_remove(cache->bodies, &n);
            }
            ml_cache_remove(cache->headers, &n);
            unlock_cluster(cache, n);
            bp_cluster_pool_put(cache->pool, entry->cluster);
            delete entry;
            if (p != nullptr) bp_progress_update(p, ++done);
        }
        if (p != nullptr) {
            bp_progress_finish(p, nullptr);
            bp_progress_destroy(p);
        }
        // With no error, each booked body must have been released exactly once, so anything left
        // shows that reserve_body and release_body were not paired.
        if (first == nullptr) ML_ASSERT(cache->body_in_use == 0, "Cache size is too big.");
        cache->open.store(0);
        ml_mutex_unlock(cache->mutex);
        // The queue writes what it still holds before the log closes.
        close_layer(cache);
    }
    ml_mutex_destroy(cache->mutex);
    delete cache->directory;
    cache->magic1 = BP_CLUSTER_CACHE_DEAD1;
    cache->magic2 = BP_CLUSTER_CACHE_DEAD2;
    delete cache;
    return first;
}

// Writes the modified clusters that are free at the moment. The layer is not opened for it, and
// the queue itself is not flushed here.
ml_error_stack *bp_cluster_cache_flush(bp_cluster_cache_t *cache, ml_log *ctx) {
    bp_cluster_cache_check(cache);
    if (!cache->open.load()) return nullptr;
    std::vector<uint32_t> list;
    ml_mutex_lock(cache->mutex);
    ml_cache_iterator it;
    ml_cache_iterator_initialise(&it, cache->headers, ML_CACHE_FROM_FRONT);
    while (void *d = ml_cache_iterator_next(&it)) {
        bp_cluster_cache_entry_t *e = entry_at(d);
        // Unlike the close, a flush leaves out clusters that are checked out when the list is
        // made, so changes still in progress are not covered.
        if (!try_lock_cluster(cache, e->number)) continue;
        if (bp_cluster_is_modified(e->cluster)) list.push_back(e->number);
        mutex_space_unlock(cache->locks, 0, &e->number);
    }
    ml_cache_iterator_finalise(&it);
    ml_mutex_unlock(cache->mutex);
    return flush_list(cache, ctx, list);
}

ml_error_stack *bp_cluster_cache_flush_clusters(bp_cluster_cache_t *cache, ml_log *ctx,
                                                const std::vector<uint32_t> &clusters) {
    bp_cluster_cache_check(cache);
    if (clusters.empty() || !cache->open.load()) return nullptr;
    ml_error_stack *e = flush_list(cache, ctx, clusters);
    // The later steps make headers durable, so they must not run when one of the clusters could
    // not be written.
    if (e != nullptr) return e;
    // All clusters are waited for even after one has failed, so none of the listed writes is left
    // unobserved; the first error is returned.
    for (uint32_t n : clusters) keep_first(&e, bp_cluster_queue_wait_cluster(cache->queue, ctx, n));
    if (e != nullptr) return e;
    // The bodies' directories before the header log: a header made durable
    // never names a body file whose name is not.
    e = bp_cluster_body_tree_flush(cache->tree, ctx);
    if (e == nullptr) e = bp_cluster_header_log_flush(cache->chl, ctx, false);
    return e;
}

// Opens the layer if need be, while the other flush functions return at once when it is closed.
ml_error_stack *bp_cluster_cache_flush_queue(bp_cluster_cache_t *cache) {
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    return bp_cluster_queue_flush(cache->queue, cache->log);
}

bool bp_cluster_cache_is_queue_progressing(bp_cluster_cache_t *cache) {
    bp_cluster_cache_check(cache);
    return cache->open.load() && bp_cluster_queue_is_progressing(cache->queue);
}

// Evicts without force, so clean clusters that are not in use go, while modified and checked-out
// ones stay. Pinned clusters go too once no others are left. Each round removes one cluster or
// ends the loop.
ml_error_stack *bp_cluster_cache_empty(bp_cluster_cache_t *cache, ml_log *ctx) {
    bp_cluster_cache_check(cache);
    if (!cache->open.load()) return nullptr;
    ml_error_stack *first = nullptr;
    ml_mutex_lock(cache->mutex);
    for (;;) {
        bool evicted = false;
        keep_first(&first, evict_one(cache, ctx, false, &evicted));
        if (!evicted) break;
    }
    ml_mutex_unlock(cache->mutex);
    return first;
}

ml_error_stack *bp_cluster_cache_resize_header_cache(bp_cluster_cache_t *cache, ml_log *ctx) {
    bp_cluster_cache_check(cache);
    if (!cache->open.load()) return nullptr;
    uint32_t capacity = bp_cluster_cache_header_cache_count(cache->settings, cache->states);
    ml_mutex_lock(cache->mutex);
    if (capacity != cache->capacity) {
        // Set before evicting, because evict_one can release the mutex and a concurrent
        // insert_entry must already keep to the new limit.
        cache->capacity = capacity;
        while (ml_cache_get_count(cache->headers) > cache->capacity) {
            bool evicted = false;
            ml_error_stack *e = evict_one(cache, ctx, true, &evicted);
            if (e != nullptr) {
                ml_mutex_unlock(cache->mutex);
                return e;
            }
            if (!evicted) break;
        }
        if (ml_cache_get_count(cache->headers) > cache->capacity) {
            // Clusters in use cannot be evicted, so the limit is raised to what is really there.
            // Going from 100 to 40 with 55 clusters still cached gives 55, and the pool and index
            // are sized for that number.
            cache->capacity = static_cast<uint32_t>(ml_cache_get_count(cache->headers));
            BP_CLUSTER_LOG(ctx, LOG_INFORMATION, "Cluster header cache is too small. Increasing cache size.");
        }
        ml_error_stack *e = bp_cluster_pool_resize(cache->pool, cache->capacity);
        if (e == nullptr && cache->index != nullptr)
            e = bp_cluster_cache_index_resize(ctx, cache->index, cache->settings, cache->states, cache->capacity);
        if (e != nullptr) {
            ml_mutex_unlock(cache->mutex);
            return e;
        }
    }
    ml_mutex_unlock(cache->mutex);
    // Passed on even when the capacity is unchanged, as these parts depend on other settings as
    // well. The cache mutex is no longer held here.
    bp_cluster_body_tree_apply_settings(cache->tree, ctx, cache->settings);
    bp_cluster_header_log_set_settings_changed(cache->chl);
    return nullptr;
}

// Each getter opens the layer on demand. If that fails, the error is destroyed and the caller sees
// null. The part returned still belongs to the cache and goes away when the cache is closed.
#define BP_CLUSTER_CACHE_GETTER(type, name, field)                                 \
    type bp_cluster_cache_get_##name(bp_cluster_cache_t *cache) {                  \
        ml_error_stack *e = bp_cluster_cache_ensure_open(cache);                   \
        if (e != nullptr) {                                                        \
            ml_error_stack_destroy(e);                                             \
            return nullptr;                                                        \
        }                                                                          \
        return cache->field;                                                       \
    }
BP_CLUSTER_CACHE_GETTER(bp_cluster_table_t *, cluster_table, table)
BP_CLUSTER_CACHE_GETTER(bp_cluster_header_log_t *, header_log, chl)
BP_CLUSTER_CACHE_GETTER(bp_cluster_body_tree_t *, body_tree, tree)
BP_CLUSTER_CACHE_GETTER(bp_cluster_allocator_t *, allocator, allocator)
#undef BP_CLUSTER_CACHE_GETTER

namespace {

// For the getters that answer 0 when the layer cannot be opened.
bool opened_quietly(bp_cluster_cache_t *cache) {
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e == nullptr) return true;
    ml_error_stack_destroy(e);
    return false;
}

}  // namespace

uint32_t bp_cluster_cache_get_cluster_count(bp_cluster_cache_t *cache) {
    if (!opened_quietly(cache)) return 0;
    return bp_cluster_creator_get_count(cache->creator);
}

uint32_t bp_cluster_cache_get_highest_cluster_number(bp_cluster_cache_t *cache) {
    if (!opened_quietly(cache)) return 0;
    return bp_cluster_creator_get_highest(cache->creator);
}

uint64_t bp_cluster_cache_get_index_count(bp_cluster_cache_t *cache) {
    if (!opened_quietly(cache)) return 0;
    return cache->index == nullptr ? 0 : bp_cluster_cache_index_get_count(cache->index);
}

uint32_t bp_cluster_cache_find_cached_clusters(bp_cluster_cache_t *cache, bp_statistics_t *statistics,
                                               const uint8_t *hash, std::vector<uint32_t> *out) {
    if (!opened_quietly(cache)) return 0;
    if (cache->index == nullptr) return 0;
    array *found = array_create(sizeof(uint32_t));
    uint32_t count = bp_cluster_cache_index_find(cache->index, statistics, hash, found);
    // Numbers are appended to out; what it already holds is kept.
    for (uint64_t i = 0; i < array_get_length(found); i++)
        out->push_back(*static_cast<uint32_t *>(array_get(found, i)));
    array_destroy(found);
    return count;
}

// Does not open the layer: a closed one gives 0 for both counts and false for the index.
uint64_t bp_cluster_cache_get_counts(bp_cluster_cache_t *cache, uint64_t *pool_objects, bool *index_full) {
    bp_cluster_cache_check(cache);
    *pool_objects = 0;
    *index_full = false;
    if (!cache->open.load()) return 0;
    ml_mutex_lock(cache->mutex);
    uint64_t n = ml_cache_get_count(cache->headers);
    *pool_objects = bp_cluster_pool_get_count(cache->pool);
    *index_full = cache->index != nullptr && bp_cluster_cache_index_is_full(cache->index);
    ml_mutex_unlock(cache->mutex);
    return n;
}

uint64_t bp_cluster_cache_get_body_bytes(bp_cluster_cache_t *cache) {
    ml_mutex_lock(cache->mutex);
    uint64_t n = cache->body_in_use;
    ml_mutex_unlock(cache->mutex);
    return n;
}

uint64_t bp_cluster_cache_get_memory_usage(bp_cluster_cache_t *cache) {
    bp_cluster_cache_check(cache);
    if (!cache->open.load()) return 0;
    ml_mutex_lock(cache->mutex);
    // Bodies are counted as booked, including those still being read. Ten clusters of 3,000 bytes
    // with 8,000 bytes booked give 38,000.
    uint64_t n = ml_cache_get_count(cache->headers) * cache->memory_per_cluster + cache->body_in_use;
    ml_mutex_unlock(cache->mutex);
    return n;
}

uint32_t bp_cluster_cache_get_capacity(bp_cluster_cache_t *cache) {
    ml_mutex_lock(cache->mutex);
    uint32_t n = cache->capacity;
    ml_mutex_unlock(cache->mutex);
    return n;
}

// Looks without aging, so asking does not keep a body in the cache. A body still being read is not
// listed yet and gives false.
bool bp_cluster_cache_is_body_cached(bp_cluster_cache_t *cache, uint32_t number) {
    if (!cache->open.load()) return false;
    ml_mutex_lock(cache->mutex);
    bool in = ml_cache_peek(cache->bodies, &number) != nullptr;
    ml_mutex_unlock(cache->mutex);
    return in;
}

namespace {
// The member pointer picks which recount has ended. The recounts share the bitmap, so it is freed
// when the last flag falls: with deleted bytes and usage pending, ending the first keeps it and
// ending the second deletes it.
void finish_upgrade(bp_cluster_cache_t *cache, uint8_t bp_cluster_cache_t::*flag) {
    bp_cluster_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    cache->*flag = 0;
    if (!cache->recount_deleted_bytes && !cache->recount_deleted_clusters && !cache->recount_usage) {
        delete cache->upgrade;
        cache->upgrade = nullptr;
    }
    ml_mutex_unlock(cache->mutex);
}
}  // namespace

void bp_cluster_cache_finish_deleted_bytes_upgrade(bp_cluster_cache_t *cache) {
    finish_upgrade(cache, &bp_cluster_cache_t::recount_deleted_bytes);
}
void bp_cluster_cache_finish_deleted_clusters_upgrade(bp_cluster_cache_t *cache) {
    finish_upgrade(cache, &bp_cluster_cache_t::recount_deleted_clusters);
}
void bp_cluster_cache_finish_usage_stats_upgrade(bp_cluster_cache_t *cache) {
    finish_upgrade(cache, &bp_cluster_cache_t::recount_usage);
}
bool bp_cluster_cache_has_upgrade_bitmap(bp_cluster_cache_t *cache) {
    ml_mutex_lock(cache->mutex);
    bool has = cache->upgrade != nullptr;
    ml_mutex_unlock(cache->mutex);
    return has;
}

void bp_cluster_cache_get_memory_shares(bp_cluster_cache_t *cache, bp_cluster_cache_memory_t *out) {
    bp_cluster_cache_check(cache);
    *out = bp_cluster_cache_memory_t{};
    if (!cache->open.load()) return;
    ml_mutex_lock(cache->mutex);
    out->header_cache = bp_cluster_pool_get_memory_size(cache->pool) + ml_cache_get_memory_size(cache->headers);
    out->cache_index = cache->index == nullptr ? 0 : bp_cluster_cache_index_get_memory_size(cache->index);
    out->body_cache = cache->body_in_use + ml_cache_get_memory_size(cache->bodies);
    // The pointers are copied under the mutex, so the calls below work on one consistent set.
    bp_cluster_header_log_t *chl = cache->chl;
    bp_cluster_queue_t *queue = cache->queue;
    bp_cluster_table_t *table = cache->table;
    ml_mutex_unlock(cache->mutex);
    // The parts keep their own mutexes; they are asked outside the cache's.
    bp_cluster_header_log_memory_t log{};
    if (chl != nullptr) bp_cluster_header_log_get_memory_usage(chl, &log);
    out->header_log = log.header_log;
    out->header_index = log.index;
    out->queue = queue == nullptr ? 0 : bp_cluster_queue_get_memory_usage(queue);
    out->table = table == nullptr ? 0 : bp_cluster_table_get_memory_usage(table);
}

// The hook is stored here, replacing an earlier one. close_layer passes it to the queue just
// before destroying the queue.
void bp_cluster_cache_on_dropped_headers(bp_cluster_cache_t *cache,
                                         std::function<void(ml_log *, const std::vector<uint32_t> &)> hook) {
    bp_cluster_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    cache->dropped_headers = std::move(hook);
    ml_mutex_unlock(cache->mutex);
}

// Pins are counted, so nested users can each pin the same cluster: two pins and one unpin leave it
// pinned. The cluster need not be in the cache. Number 0 is ignored, and so is an unpin without a
// matching pin.
void bp_cluster_cache_pin(bp_cluster_cache_t *cache, uint32_t number, bool pin) {
    bp_cluster_cache_check(cache);
    if (number == 0) return;
    ml_mutex_lock(cache->mutex);
    auto it = cache->pinned.find(number);
    if (pin) {
        cache->pinned[number]++;
    } else if (it != cache->pinned.end() && --it->second == 0) {
        // Erased at zero because the eviction code tests for the presence of a number, not its
        // count. An entry left at 0 would still protect the cluster.
        cache->pinned.erase(it);
    }
    ml_mutex_unlock(cache->mutex);
}
