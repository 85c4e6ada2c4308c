// Cluster check-out and check-in: taking a cluster's lock and finding,
// reading or making the cluster (header, and the body when asked), the
// publishing of its flags, the BLOB budget charge of header reads; and at
// check-in the statistics, flags, cache index and corruption forensics of
// what the holder changed, the optional write, the lock's release.
//
// Invariants: a caller holds a checked-out cluster's lock until check-in;
// every error path of a check-out releases the lock and broadcasts; a
// check-out that returns no cluster holds nothing.
#include <stdio.h>

#include <string>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_allocator.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_index.h"
#include "blockpool/store/cluster/bp_cluster_cache_internal.h"
#include "blockpool/store/cluster/bp_cluster_creator.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_preallocator.h"
#include "blockpool/store/cluster/bp_cluster_queue.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/ml_cache.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

using namespace bp_cluster_internal;
using namespace bp_cluster_cache_internal;

namespace {

// This is a bit in a blocklet's own flags, while the two flags below it are bits in the cluster's
// flags, so the values must not be mixed.
constexpr uint32_t BLOCKLET_RCVOL = 0x40000;
constexpr uint8_t FLAG_SKIP_REUSE = 0x01;
constexpr uint8_t FLAG_DELETED = 0x02;
// 62 is 0x3E, bits 1 to 5, and 30 is 0x1E, bits 1 to 4. Neither mask covers bit 0,
// FLAG_SKIP_REUSE, which reaches the allocator as a boolean instead. A cluster that was read
// rather than made leaves bit 5 of its table entry out of the update.
constexpr uint8_t TABLE_MASK_NEW = 62;
constexpr uint8_t TABLE_MASK_EXISTING = 30;
constexpr uint32_t STAT_DELETED_BYTES_ID = 84;

// Takes ownership of e: it either becomes the error to return or is destroyed here. This lets a
// sequence of steps run to its end and still report the earliest failure.
void keep_first(ml_error_stack **first, ml_error_stack *e) {
    if (e == nullptr) return;
    if (*first == nullptr)
        *first = e;
    else
        ml_error_stack_destroy(e);
}

// The running statistics recounts (cache mutex held).
void recount(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c) {
    const uint32_t n = bp_cluster_get_number(c);
    // Cluster n uses slot n - 1, and a slot already set means the cluster has been counted, so
    // repeated check-outs add nothing. With 100 slots, cluster 100 uses slot 99 and cluster 101 is
    // skipped. The subtraction is unsigned, so a number of 0 would wrap to a huge index and be
    // skipped as well.
    if (cache->upgrade == nullptr || n - 1 >= cache->upgrade->size() || (*cache->upgrade)[n - 1]) return;
    const uint8_t flags = bp_cluster_get_cluster_flags(c);
    // Only blocklets with no references left count as deleted bytes, and only in a cluster that
    // carries the deleted flag.
    if (cache->recount_deleted_bytes && (flags & FLAG_DELETED)) {
        uint64_t bytes = 0;
        bp_cluster_blocklet_t r;
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
            bp_cluster_get_blocklet(c, i, &r);
            if (r.reference_count == 0) bytes += r.serialised_length;
        }
        bp_statistics_add(cache->statistics, ctx, STAT_DELETED_BYTES_ID, static_cast<int64_t>(bytes));
    }
    if (cache->recount_deleted_clusters && (flags & FLAG_DELETED))
        bp_statistics_add(cache->statistics, ctx, STAT_DELETED_CLUSTERS, 1);
    if (cache->recount_usage) {
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_REFERENCED,
                                   bp_cluster_get_referenced_length(c), 1);
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_TRUNCATED,
                                   bp_cluster_get_referenced_end(c), 1);
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_SERIALSED,
                                   bp_cluster_get_used_length(c), 1);
    }
    (*cache->upgrade)[n - 1] = true;
}

// A failed check-out: the cache mutex is released by the caller first.
ml_error_stack *fail(bp_cluster_cache_t *cache, uint32_t n, ml_error_stack *e) {
    unlock_cluster(cache, n);
    return e;
}

// Best effort: it returns nothing, and a failure is logged as a warning and destroyed, so the
// check-in goes on either way. It needs the old corrupt count, so it must run before update_entry
// overwrites that figure.
void collect_forensics(bp_cluster_cache_t *cache, bp_cluster_t *c, uint32_t old_count, uint32_t new_count) {
    const uint32_t n = bp_cluster_get_number(c);
    char message[160];
    if (old_count == new_count)
        snprintf(message, sizeof message, "Corruption detection flag is set on cluster %u with a corrupt blocklet count of %u",
                 n, new_count);
    else
        snprintf(message, sizeof message, "Corrupt blocklet count in cluster %u changed from %u to %u", n, old_count,
                 new_count);
    ml_log *log = cache->log;
    // Waits for the queue to finish with this cluster before its stored body and header entry are
    // preserved below.
    ml_error_stack *e = bp_cluster_queue_wait_cluster(cache->queue, log, n);
    if (e != nullptr) ml_error_stack_push(e, "Error flushing cluster %u.", n);
    ml_quarantine_event *event = nullptr;
    if (e == nullptr && cache->quarantine != nullptr)
        e = ml_quarantine_event_create(cache->quarantine, log, nullptr, message, &event);
    // Without a quarantine there is no event and no error, and the function ends without
    // collecting or logging.
    if (event != nullptr) {
        // Each step runs only if the ones before it succeeded. The stored body and header entry
        // come first, and the cluster as held in memory follows last under the label "new".
        if (e == nullptr) e = bp_cluster_body_tree_preserve(cache->tree, event, log, n);
        if (e == nullptr) e = bp_cluster_header_log_quarantine_entry(cache->chl, event, n, false, log);
        if (e == nullptr) e = bp_settings_quarantine(cache->settings, event, log);
        if (e == nullptr) e = bp_states_quarantine(cache->states, event, log);
        if (e == nullptr && cache->statistics != nullptr) e = bp_statistics_quarantine(cache->statistics, event, log);
        if (e == nullptr) e = bp_cluster_quarantine(c, log, event, "new");
        int64_t used = 0;
        // The event is closed even when a step above failed, and the space it used is charged to
        // the statistics in that case too. An error from closing is kept only if no earlier one
        // exists.
        keep_first(&e, ml_quarantine_event_close(event, log, &used));
        if (used > 0)
            bp_statistics_add2(cache->statistics, log, STAT_QUARANTINE_DISK, used, BP_STAT_DISK, used);
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error collecting corruption forensics for cluster %u.", n);
        ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__, "%s", message);
        ml_error_stack_destroy(e);
    }
}

}  // namespace

namespace bp_cluster_cache_internal {

// Records the figures that the next check-in compares against. A new cluster starts with published
// flags of 0, whatever it carries, so its first check-in sees each set flag as a change: flags of
// 0x02 then add one to the deleted clusters.
void fill_entry(bp_cluster_cache_entry_t *entry, bp_cluster_t *c, bool is_new) {
    entry->cluster = c;
    entry->number = bp_cluster_get_number(c);
    entry->published_flags = is_new ? 0 : bp_cluster_get_cluster_flags(c);
    entry->new_mark = is_new ? 1 : 0;
    entry->blocklet_count = bp_cluster_get_blocklet_count(c);
    entry->referenced_length = bp_cluster_get_referenced_length(c);
    entry->referenced_end = bp_cluster_get_referenced_end(c);
    entry->used_length = bp_cluster_get_used_length(c);
    entry->corrupt_count = bp_cluster_get_corrupt_count(c);
}

// Tells the allocator and the cluster table about a cluster just read or
// made (cache mutex held).
ml_error_stack *publish(bp_cluster_cache_t *cache, const bp_cluster_cache_entry_t *entry, bool is_new) {
    // Uses the flags stored in the entry, so fill_entry must have run first.
    const uint8_t flags = entry->published_flags;
    uint32_t table_mode = is_new ? BP_CLUSTER_TABLE_SET_PLAIN
                          : entry->blocklet_count != 0 ? BP_CLUSTER_TABLE_SET_CORRECT
                                                       : BP_CLUSTER_TABLE_SET_CORRECT_EMPTY;
    // When the compaction state and the compaction setting disagree, the allocator gets the plain
    // mode even for a cluster just read. The table keeps the mode chosen above, so the two calls
    // below can differ.
    const bool state_compacts = bp_states_get(cache->states, BP_STATES_STORE_COMPACT_CLUSTERS) == 1;
    const bool setting_compacts = bp_settings_get_integer(cache->settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    const uint32_t allocator_mode = state_compacts != setting_compacts ? BP_CLUSTER_TABLE_SET_PLAIN : table_mode;
    // The table is updated even if the allocator update fails, and the first error is the one
    // returned.
    ml_error_stack *e = bp_cluster_allocator_update_reusable(cache->allocator, entry->number,
                                                             !(flags & FLAG_SKIP_REUSE), allocator_mode);
    keep_first(&e, bp_cluster_table_update_flags(cache->table, entry->number, flags,
                                                 is_new ? TABLE_MASK_NEW : TABLE_MASK_EXISTING, table_mode));
    return e;
}

// Compares the cluster with what its entry recorded at the last publish and passes on only the
// differences. Apart from the published flags it leaves the entry alone, because
// bp_cluster_cache_put_cluster still needs the old counts for the index range and the forensics.
ml_error_stack *publish_check_in(bp_cluster_cache_t *cache, ml_log *log, bp_cluster_t *c,
                                 bp_cluster_cache_entry_t *entry) {
    const uint32_t n = bp_cluster_get_number(c);
    const uint32_t count = bp_cluster_get_blocklet_count(c);
    const uint64_t referenced_length = bp_cluster_get_referenced_length(c);
    const uint64_t referenced_end = bp_cluster_get_referenced_end(c);
    const uint64_t used_length = bp_cluster_get_used_length(c);
    const uint8_t new_flags = bp_cluster_get_cluster_flags(c);
    bp_statistics_t *st = cache->statistics;
    // Growth is counted as a store into a new or an empty cluster, not as a number of blocklets.
    // Going from 0 to 3 counts once, as new while new_mark is set and as empty otherwise; going
    // from 5 to 8 counts as neither.
    if (count > entry->blocklet_count) {
        if (entry->new_mark)
            bp_statistics_add(st, log, STAT_STORED_CLUSTER_NEW, 1);
        else if (entry->blocklet_count == 0)
            bp_statistics_add(st, log, STAT_STORED_CLUSTER_EMPTY, 1);
    }
    const uint8_t old_flags = entry->published_flags;
    // Only a transition of the deleted flag moves the counter, so checking in a cluster that stays
    // deleted does not count it twice.
    if (!(old_flags & FLAG_DELETED) && (new_flags & FLAG_DELETED)) bp_statistics_add(st, log, STAT_DELETED_CLUSTERS, 1);
    if ((old_flags & FLAG_DELETED) && !(new_flags & FLAG_DELETED)) bp_statistics_add(st, log, STAT_DELETED_CLUSTERS, -1);
    // The entry's lengths are the old positions and the cluster's are the new ones, so the entry
    // must still hold its old values when these three moves run.
    bp_statistics_move_cluster_usage(st, log, BP_STAT_CLUSTER_USAGE_REFERENCED,
                                     BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT, entry->referenced_length,
                                     referenced_length);
    bp_statistics_move_cluster_usage(st, log, BP_STAT_CLUSTER_USAGE_TRUNCATED,
                                     BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT, entry->referenced_end,
                                     referenced_end);
    bp_statistics_move_cluster_usage(st, log, BP_STAT_CLUSTER_USAGE_SERIALSED,
                                     BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT, entry->used_length, used_length);

    ml_error_stack *flag_error = nullptr;
    const bool was_reusable = !(old_flags & FLAG_SKIP_REUSE);
    // The new side comes from bp_cluster_is_reusable and not from bit 0 of the new flags, while
    // the old side is read from the published bit.
    const bool reusable = bp_cluster_is_reusable(c);
    if (was_reusable != reusable)
        flag_error = bp_cluster_allocator_update_reusable(cache->allocator, n, reusable, BP_CLUSTER_TABLE_SET_PLAIN);
    // 0x3E is the same set of bits as TABLE_MASK_NEW, so the table is called only when a bit it
    // would take has changed. Going from 0x02 to 0x03 gives a difference of 0x01, which is masked
    // to 0, and the table is left alone; going from 0x02 to 0x06 updates it.
    if ((old_flags ^ new_flags) & 0x3E)
        keep_first(&flag_error,
                   bp_cluster_table_update_flags(cache->table, n, new_flags, TABLE_MASK_NEW, BP_CLUSTER_TABLE_SET_PLAIN));
    entry->published_flags = new_flags;
    return flag_error;
}

// Makes the cluster's present figures the base for the next check-in. The published flags are not
// touched here, since publish_check_in has already moved them on.
void update_entry(bp_cluster_cache_entry_t *entry, const bp_cluster_t *c) {
    entry->blocklet_count = bp_cluster_get_blocklet_count(c);
    entry->referenced_length = bp_cluster_get_referenced_length(c);
    entry->referenced_end = bp_cluster_get_referenced_end(c);
    entry->used_length = bp_cluster_get_used_length(c);
    entry->corrupt_count = bp_cluster_get_corrupt_count(c);
    // The mark survives check-ins that leave the cluster without blocklets, so the first real
    // store is still counted as going into a new cluster.
    if (entry->blocklet_count != 0) entry->new_mark = 0;
}

}  // namespace bp_cluster_cache_internal

// Takes the cluster's lock first and the cache mutex second, then uses the cached cluster, makes a
// new one or reads its header. A null return with *out null is not an error: the lock was busy
// under the try flag, a cached-only request missed, or the budget refused the read. Callers must
// test *out before using it, and they hold the lock only when it is set.
ml_error_stack *bp_cluster_cache_get_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_blob_budget_t *budget,
                                             uint32_t n, uint32_t flags, bp_cluster_t **out) {
    bp_cluster_cache_check(cache);
    ML_ASSERT(n != 0, "Bad cluster number.");
    *out = nullptr;
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    // Requests are counted before the lock is tried, so a try that finds the cluster busy, or a
    // read the budget refuses, is counted too.
    if (flags & BP_CLUSTER_GET_COMPLETE)
        bp_statistics_add2(cache->statistics, ctx, STAT_CLUSTER_HEADER_GET_REQUESTS, 1, STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    else
        bp_statistics_add(cache->statistics, ctx, STAT_CLUSTER_HEADER_GET_REQUESTS, 1);

    if (flags & BP_CLUSTER_GET_TRY) {
        if (!try_lock_cluster(cache, n)) return nullptr;
    } else {
        lock_cluster(cache, n);
    }
    ml_mutex_lock(cache->mutex);
    bp_cluster_t *c = nullptr;
    bool read = false;
    // A cached cluster exists, so the creator is only asked about others.
    bp_cluster_cache_entry_t *cached = find_entry(cache, n, !(flags & BP_CLUSTER_GET_NO_AGING));
    if (cached == nullptr && bp_cluster_creator_is_new(cache->creator, n)) {
        // Room for the body is reserved before the cluster is made. From here each failure has to
        // give it back with release_body, except a failure of the reservation itself.
        e = reserve_body(cache);
        if (e != nullptr) {
            ml_mutex_unlock(cache->mutex);
            return fail(cache, n, e);
        }
        e = bp_cluster_creator_new_cluster(cache->creator, ctx, n, &c);
        bp_cluster_cache_entry_t *entry = nullptr;
        if (e == nullptr && cache->preallocator != nullptr) e = bp_cluster_preallocator_wait(cache->preallocator, n);
        if (e == nullptr) {
            entry = new bp_cluster_cache_entry_t();
            fill_entry(entry, c, true);
            e = publish(cache, entry, true);
        }
        if (e == nullptr) e = insert_entry(cache, ctx, entry);
        // One exit serves failures at several stages. The cluster may not have been made and the
        // entry may still be null, which delete accepts. The cluster goes back through the
        // creator, not to the pool as on the read path.
        if (e != nullptr) {
            if (c != nullptr) bp_cluster_creator_discard(cache->creator, c);
            delete entry;
            release_body(cache);
            ml_mutex_unlock(cache->mutex);
            return fail(cache, n, e);
        }
        add_body_entry(cache, c);
        // A new cluster joins the three usage distributions at length 0, and later check-ins move
        // it on from there.
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_REFERENCED, 0, 1);
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_TRUNCATED, 0, 1);
        bp_statistics_add_bucketed(cache->statistics, ctx, BP_STAT_CLUSTER_USAGE_SERIALSED, 0, 1);
    } else {
        bp_cluster_cache_entry_t *entry = cached;
        // A reload drops the cached entry and then goes on as if the cluster had not been cached.
        // Together with the cached-only flag this ends with no cluster.
        if (entry != nullptr && (flags & BP_CLUSTER_GET_RELOAD)) {
            e = remove_cluster(cache, ctx, entry);
            if (e != nullptr) {
                ml_mutex_unlock(cache->mutex);
                return fail(cache, n, e);
            }
            entry = nullptr;
        }
        if (entry == nullptr && !(flags & BP_CLUSTER_GET_CACHED_ONLY)) {
            // A spent budget does not stop the read once the header cache is full. With a capacity
            // of 16 and 16 headers cached the read goes ahead, and it is still charged to the
            // budget below.
            bool allowed = budget == nullptr ||
                           bp_blob_budget_allows(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS) ||
                           ml_cache_get_count(cache->headers) >= cache->capacity;
            if (!allowed) {
                bp_statistics_add(cache->statistics, ctx, STAT_BUDGET_DENIED_CLUSTER_HEADER_READ, 1);
            } else {
                if (budget != nullptr) bp_blob_budget_consume(budget, BP_BLOB_BUDGET_CLUSTER_HEADER_READS);
                // The mutex is dropped for the read so that other cache users are not held up by
                // it. The cluster's lock stays held, which keeps another check-out of the same
                // number from reading and inserting it meanwhile.
                ml_mutex_unlock(cache->mutex);
                e = bp_cluster_queue_read_header(cache->queue, ctx, n, &c);
                ml_mutex_lock(cache->mutex);
                if (e != nullptr) {
                    ml_mutex_unlock(cache->mutex);
                    return fail(cache, n, e);
                }
                // While the state marks reference counts as suspect, the tenure threshold is set
                // as an override on the blocklets. This comes before fill_entry, so the entry's
                // figures are taken with the override in place.
                if (bp_states_get(cache->states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
                    bp_cluster_blocklets_set_reference_count_override(
                        bp_cluster_get_blocklets(c),
                        static_cast<uint64_t>(bp_settings_get_integer(cache->settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD)));
                entry = new bp_cluster_cache_entry_t();
                fill_entry(entry, c, false);
                e = publish(cache, entry, false);
                if (e == nullptr) e = insert_entry(cache, ctx, entry);
                // Nothing has been handed out yet, so the entry is deleted and the cluster
                // returned to the pool before the lock goes.
                if (e != nullptr) {
                    delete entry;
                    bp_cluster_pool_put(cache->pool, c);
                    ml_mutex_unlock(cache->mutex);
                    return fail(cache, n, e);
                }
                read = true;
            }
        }
        c = entry == nullptr ? nullptr : entry->cluster;
    }

    bool due = false;
    bool loaded = false;
    ml_error_stack *load_error = nullptr;
    if (c != nullptr) {
        // A due integrity check has the body loaded even when the caller asked only for the
        // header. A cached-only request still loads nothing.
        due = cache->integrity != nullptr &&
              bp_integrity_cluster_needs_check(cache->integrity, n, bp_cluster_get_integrity_tag(c));
        recount(cache, ctx, c);
        if (((flags & BP_CLUSTER_GET_COMPLETE) || due) && !bp_cluster_is_complete(c) &&
            !(flags & BP_CLUSTER_GET_CACHED_ONLY)) {
            load_error = load_body(cache, ctx, c);
            loaded = load_error == nullptr;
        }
    }
    ml_mutex_unlock(cache->mutex);
    // A body load put the cluster in the index already.
    if (read && !loaded) index_add(cache, c, !(flags & BP_CLUSTER_GET_REFERENCED_ONLY));
    // Tested after the index add, so a header that was read and entered in the cache is indexed
    // even when its body failed to load.
    if (load_error != nullptr) return fail(cache, n, load_error);
    // Runs without the cache mutex but under the cluster's lock. It is skipped when the cluster is
    // incomplete, as can happen with a cached-only request, and an error from it fails the whole
    // check-out.
    if (c != nullptr && due && cache->body_check != nullptr && bp_cluster_is_complete(c)) {
        e = cache->body_check(cache->body_check_context, cache, ctx, c);
        if (e != nullptr) return fail(cache, n, e);
    }
    if (c != nullptr && bp_cluster_blocklets_get_rcvol_count(bp_cluster_get_blocklets(c)) != 0 &&
        !bp_states_rcvol_preparing_or_rebuilding(cache->states)) {
        // Marks left by an online reference verification that no longer
        // prepares or rebuilds; while it does, they keep the counts it is
        // rebuilding from compaction.
        bp_cluster_blocklet_t r;
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++) {
            bp_cluster_get_blocklet(c, i, &r);
            if (r.flags & BLOCKLET_RCVOL) bp_cluster_set_blocklet_flags(c, i, BLOCKLET_RCVOL, false);
        }
    }
    if (c == nullptr) {
        // The busy try returned earlier, so only a cached-only miss or a budget refusal can get
        // here without a cluster.
        ML_ASSERT((flags & BP_CLUSTER_GET_CACHED_ONLY) || budget != nullptr, "No cluster and no budget.");
        unlock_cluster(cache, n);
        return nullptr;
    }
    ML_ASSERT(bp_cluster_get_number(c) == n, "Cluster number mismatch.");
    // This holds for cached-only requests too, which load no body: a caller that combines both
    // flags must know that the cached cluster, if there is one, has its body.
    if (flags & BP_CLUSTER_GET_COMPLETE) ML_ASSERT(bp_cluster_is_complete(c), "Cluster should be complete.");
    *out = c;
    return nullptr;
}

// Without a budget no header read is refused, so a null *out without an error comes only from the
// try or cached-only flag.
ml_error_stack *bp_cluster_cache_get_cluster_no_budget(bp_cluster_cache_t *cache, ml_log *ctx, uint32_t number,
                                                       uint32_t flags, bp_cluster_t **out) {
    return bp_cluster_cache_get_cluster(cache, ctx, nullptr, number, flags, out);
}

// Ends the caller's hold on the cluster on each return path, errors included, so the caller must
// not touch the cluster afterwards or check it in again.
ml_error_stack *bp_cluster_cache_put_cluster(bp_cluster_cache_t *cache, bp_cluster_t *c, uint32_t flags) {
    bp_cluster_cache_check(cache);
    const uint32_t n = bp_cluster_get_number(c);
    // An unmodified cluster has nothing to publish, so its entry is not looked up, and a request
    // to write now has no effect.
    if (!bp_cluster_is_modified(c)) {
        unlock_cluster(cache, n);
        return nullptr;
    }
    ml_log *log = cache->log;
    const uint32_t count = bp_cluster_get_blocklet_count(c);
    const uint32_t corrupt = bp_cluster_get_corrupt_count(c);
    ml_mutex_lock(cache->mutex);
    // Looked up without aging, so a check-in does not count as a use. The entry is read and
    // changed below after the mutex is released, which relies on the cluster's lock still being
    // held.
    bp_cluster_cache_entry_t *entry = find_entry(cache, n, false);
    ml_mutex_unlock(cache->mutex);
    ML_ASSERT(entry != nullptr, "Cluster is not in cache.");

    // The order matters: this step, the index range and the forensics all compare with the entry's
    // old figures, and update_entry replaces them only afterwards.
    ml_error_stack *flag_error = publish_check_in(cache, log, c, entry);

    // Only the blocklets added since the last check-in go into the cache index: growing from 5 to
    // 8 adds 3, starting at position 5.
    if (count > entry->blocklet_count && cache->index != nullptr)
        bp_cluster_cache_index_add_range(cache->index, c, entry->blocklet_count, count - entry->blocklet_count, true);

    // The marker is taken outside the condition, so this happens even when the quarantine quota is
    // 0 and nothing is collected.
    const bool marker = bp_cluster_take_corrupt_marker(c);
    // Without the marker, forensics run only when the corrupt count drops to zero: 2 to 0
    // collects, while 2 to 1 does not.
    if ((marker || (corrupt == 0 && entry->corrupt_count != 0)) &&
        bp_settings_get_integer(cache->settings, BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA) != 0)
        collect_forensics(cache, c, entry->corrupt_count, corrupt);

    update_entry(entry, c);

    // A publishing error is returned only after the entry has been updated, and it skips the
    // write. The lock is released all the same, so the caller has no second check-in to do.
    if (flag_error != nullptr) {
        unlock_cluster(cache, n);
        ml_error_stack_push(flag_error, "An error occurred while checking in cluster %u.", n);
        return flag_error;
    }
    if (flags & BP_CLUSTER_PUT_WRITE_NOW) {
        ml_mutex_lock(cache->mutex);
        ml_error_stack *e = write_cluster(cache, log, c, false, false);
        ml_mutex_unlock(cache->mutex);
        // A failed write does not fail the check-in: its error is destroyed and the caller gets
        // success.
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    unlock_cluster(cache, n);
    return nullptr;
}

// Loads the body of a cluster the caller has already checked out with its header only. On an error
// the caller still holds the lock and must check the cluster in.
ml_error_stack *bp_cluster_cache_complete_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *c) {
    bp_cluster_cache_check(cache);
    bp_statistics_add(cache->statistics, ctx, STAT_CLUSTER_BODY_GET_REQUESTS, 1);
    if (!bp_cluster_is_complete(c)) {
        ml_mutex_lock(cache->mutex);
        ml_error_stack *e = load_body(cache, ctx, c);
        ml_mutex_unlock(cache->mutex);
        if (e != nullptr) return e;
    }
    ML_ASSERT(bp_cluster_is_complete(c), "Cluster should be complete.");
    return nullptr;
}

// Answers without waiting: a closed cache counts as clean, and a cluster whose lock is taken
// counts as not clean, since its holder may be changing it.
bool bp_cluster_cache_is_cluster_clean(bp_cluster_cache_t *cache, uint32_t n) {
    bp_cluster_cache_check(cache);
    if (!bp_cluster_cache_is_open(cache)) return true;
    if (!try_lock_cluster(cache, n)) return false;
    ml_mutex_lock(cache->mutex);
    bp_cluster_cache_entry_t *entry = find_entry(cache, n, false);
    bool clean = entry == nullptr || !bp_cluster_is_modified(entry->cluster);
    ml_mutex_unlock(cache->mutex);
    // An unmodified cluster may still have writes in the queue, so that is asked as well. The
    // cluster's lock is held across both tests, so no other holder can modify the cluster between
    // them.
    if (clean) clean = !bp_cluster_queue_has_writes(cache->queue, n);
    unlock_cluster(cache, n);
    return clean;
}
