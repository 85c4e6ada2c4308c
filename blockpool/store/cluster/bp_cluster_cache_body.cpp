// Cluster cache body operations: blocklet data out of checked-out clusters
// (whole body in memory, or merged aligned range reads of the body file
// through the cluster queue), compaction of one cluster, liberation of one
// cluster against a blocklet filter and the body check.
// Every range buffer is 4096-aligned: the caller context's is kept for its
// next read, any other is freed before return; a corrupt slot fails the call
// before anything is read; a body read only in its referenced
// ranges (0xFB elsewhere) never outlives a failed compaction; compaction
// copies only blocklets that give back their hashes (else the whole body is
// read and the header rebuilt from it, or the cluster is left); liberation
// never waits for a cluster's lock and leaves every cluster it read either
// in the header cache or back in the pool.
#include "blockpool/store/cluster/bp_cluster_cache_body.h"

#include <string.h>

#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache_index.h"
#include "blockpool/store/cluster/bp_cluster_cache_internal.h"
#include "blockpool/store/cluster/bp_cluster_compact.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_queue.h"
#include "blockpool/store/cluster/bp_cluster_reconstruct.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/array.h"
#include "common/containers/ml_cache.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

constexpr uint32_t STAT_GET_BLOCKLET_REQUESTS = 453;
constexpr uint32_t STAT_GET_BLOCKLET_HITS = 454;
constexpr uint32_t STAT_CLUSTER_COMPACT_COUNT = 442;
constexpr uint32_t STAT_LIBERATE_CLUSTERS_PROCESSED = 582;
constexpr uint32_t STAT_LIBERATE_CLUSTERS_MODIFIED = 583;
constexpr uint32_t STAT_LIBERATE_BYTES_LIBERATED = 584;
constexpr uint64_t RANGE_BUFFER_ALIGNMENT = 4096;
// Cluster flags byte: the cluster holds unreferenced blocklets.
constexpr uint8_t CLUSTER_FLAG_UNREFERENCED = 0x2;

// The aligned cover of [offset, offset + length) cut at the body length;
// false when the range itself passes the end (a damaged table).
bool aligned_range(const bp_cluster_cache_t *cache, uint64_t body_length, uint64_t offset, uint64_t length,
                   uint64_t *start, uint64_t *size) {
    if (offset > body_length || length > body_length - offset) return false;
    uint64_t unit = cache->transfer_size == 0 ? 1 : cache->transfer_size;
    *start = offset / unit * unit;
    uint64_t end = (offset + length + unit - 1) / unit * unit;
    if (end > body_length) end = body_length;
    *size = end - *start;
    return true;
}

ml_error_stack *past_end() {
    return ml_error_stack_create(BP_ERROR_CORRUPT, "Attempt to read past end of cluster body.");
}

// Extracts records first .. first + count - 1 out of bytes that start at
// body offset base.
ml_error_stack *extract(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_context_t *context, bp_cluster_t *cluster,
                        uint64_t decompress_set, const uint8_t *bytes, uint64_t base, uint64_t length,
                        array *requests, uint64_t first, uint64_t count) {
    bp_cluster_header_t *header = bp_cluster_get_header(cluster);
    if (cache->extractor != nullptr)
        return bp_blocklet_extractor_run_c(static_cast<bp_blocklet_extractor_holder *>(cache->extractor), ctx,
                                           header, decompress_set, context, bytes, base, length, requests, first,
                                           count);
    auto *records = static_cast<bp_cluster_data_request_t *>(array_get(requests, first));
    return bp_cluster_header_get_blocklets_data(header, ctx, decompress_set, context, bytes, base, length, records,
                                                count);
}

// Reads the aligned cover of [offset, offset + length) and extracts the
// run's records out of it.
ml_error_stack *read_run(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_context_t *context,
                         bp_cluster_t *cluster, uint64_t decompress_set, uint64_t offset, uint64_t length,
                         array *requests, uint64_t first, uint64_t count) {
    uint64_t start = 0, size = 0;
    if (!aligned_range(cache, bp_cluster_get_body_length(cluster), offset, length, &start, &size)) return past_end();
    if (size == 0) return nullptr;
    // The worker's context keeps its range buffer between reads (up to two
    // bodies); a longer range, or a read without a context, has one of its own.
    void *buffer = context != nullptr
                       ? bp_cluster_context_range_buffer(context, size, 2 * bp_cluster_body_size(cache->settings))
                       : nullptr;
    const bool own = buffer == nullptr;
    if (own) buffer = mem_aligned_try_allocate(size, RANGE_BUFFER_ALIGNMENT);
    if (buffer == nullptr)
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory (%llu bytes, reference 1514A674).",
                                     static_cast<unsigned long long>(size));
    uint64_t got = 0;
    ml_error_stack *e =
        bp_cluster_queue_read_range(cache->queue, ctx, bp_cluster_get_number(cluster), start, size, buffer, &got);
    if (e == nullptr)
        e = extract(cache, ctx, context, cluster, decompress_set, static_cast<const uint8_t *>(buffer), start, size,
                    requests, first, count);
    if (own) mem_aligned_free(buffer);
    return e;
}

// Reads the referenced blocklets of an incomplete cluster into a body of
// its length (unreferenced ranges filled with 0xFB) and attaches it. On
// failure the cluster stays incomplete and nothing is held.
ml_error_stack *read_referenced(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster) {
    const uint64_t body_length = bp_cluster_get_body_length(cluster);
    const uint32_t n = bp_cluster_get_number(cluster);
    bp_cluster_body_t *body = nullptr;
    ml_error_stack *e = bp_cluster_body_create_sized("5CB93951", body_length, &body);
    if (e != nullptr) return e;
    uint8_t *data = bp_cluster_body_get_data(body);
    if (body_length != 0) memset(data, 0xFB, body_length);
    bp_cluster_header_t *header = bp_cluster_get_header(cluster);
    bp_cluster_blocklets_t *table = bp_cluster_get_blocklets(cluster);
    uint64_t run_offset = 0, run_length = 0;
    bool in_run = false;
    auto read_run = [&]() -> ml_error_stack * {
        uint64_t start = 0, size = 0;
        if (!aligned_range(cache, body_length, run_offset, run_length, &start, &size)) return past_end();
        if (size == 0) return nullptr;
        uint64_t got = 0;
        ml_error_stack *x = bp_cluster_queue_read_range(cache->queue, ctx, n, start, size, data + start, &got);
        // A stored body shorter than its header says is not the body the
        // header describes (a cut replacement): the whole body is loaded
        // instead, which rebuilds the header from what it holds.
        if (x == nullptr && got < size) x = past_end();
        return x;
    };
    const uint32_t slots = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t i = 0; i < slots && e == nullptr; i++) {
        if (!bp_cluster_header_is_referenced(header, i) || bp_cluster_blocklets_is_corrupt_without_data(table, i))
            continue;
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(cluster, i, &r);
        uint64_t o = 0, l = 0;
        if (in_run && bp_range_merge(run_offset, run_length, r.offset, r.serialised_length, cache->max_gap, &o, &l)) {
            run_offset = o;
            run_length = l;
            continue;
        }
        if (in_run) e = read_run();
        run_offset = r.offset;
        run_length = r.serialised_length;
        in_run = true;
    }
    if (e == nullptr && in_run) e = read_run();
    if (e == nullptr) e = bp_cluster_attach_body(cluster, ctx, body, false);
    if (e != nullptr) {
        if (!bp_cluster_is_complete(cluster)) bp_cluster_body_destroy(body);
        return e;
    }
    return nullptr;
}

// Drops a body read only in its referenced ranges. It holds 0xFB where
// unreferenced blocklets lie; kept, a later change would write it back over
// blocklets a store may still match and reference again.
void drop_partial_body(bp_cluster_cache_t *cache, bp_cluster_t *cluster) {
    using namespace bp_cluster_cache_internal;
    if (!bp_cluster_is_complete(cluster)) return;
    const uint32_t n = bp_cluster_get_number(cluster);
    bp_cluster_body_destroy(bp_cluster_detach_body(cluster));
    ml_mutex_lock(cache->mutex);
    ml_cache_remove(cache->bodies, &n);
    release_body(cache);
    ml_mutex_unlock(cache->mutex);
}

// Makes sure every referenced blocklet compaction is about to copy gives
// back its hash. A header and body that do not belong together (after a
// kill between the writes of a rewritten cluster, the old header over the
// new body, whose length can round to the same size) read at the header's
// offsets give whole ranges of the wrong bytes. A partial body that fails
// is dropped for the whole body; a whole body that fails has its header
// rebuilt from what it holds; if even that does not match, the cluster is
// not compacted.
ml_error_stack *check_compaction_source(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster,
                                        bool *partial) {
    using namespace bp_cluster_cache_internal;
    bp_cluster_context_t *context = bp_cluster_context_create(cache->settings);
    ml_error_stack *e = bp_cluster_check_referenced(cluster, context);
    if (e != nullptr && *partial) {
        ml_error_stack_destroy(e);
        drop_partial_body(cache, cluster);
        *partial = false;
        ml_mutex_lock(cache->mutex);
        e = load_body(cache, ctx, cluster);
        ml_mutex_unlock(cache->mutex);
        if (e != nullptr) {
            bp_cluster_context_destroy(context);
            return e;
        }
        e = bp_cluster_check_referenced(cluster, context);
    }
    if (e != nullptr && bp_cluster_is_complete(cluster)) {
        ml_log_printf_error(ctx, bp_cluster_internal::LOG_WARNING, e, __FILE__, __func__, __LINE__,
                            "Cluster %u does not match its header; the header is rebuilt from its body.",
                            bp_cluster_get_number(cluster));
        ml_error_stack_destroy(e);
        index_remove(cache, cluster);
        e = bp_cluster_reparse_body(cluster, ctx, context, true);
        index_add(cache, cluster, true);
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e == nullptr) e = bp_cluster_check_referenced(cluster, context);
    }
    bp_cluster_context_destroy(context);
    return e;
}

}  // namespace

ml_error_stack *bp_cluster_cache_get_blocklets_data(bp_cluster_cache_t *cache, ml_log *ctx,
                                                    bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                    uint64_t decompress_set, array *requests) {
    bp_cluster_cache_check(cache);
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    uint64_t n = array_get_length(requests);
    bp_statistics_add(cache->statistics, ctx, STAT_GET_BLOCKLET_REQUESTS, static_cast<int64_t>(n));
    if (n == 0) return nullptr;
    if (bp_cluster_is_complete(cluster)) {
        bp_statistics_add(cache->statistics, ctx, STAT_GET_BLOCKLET_HITS, static_cast<int64_t>(n));
        bp_cluster_body_t *body = bp_cluster_get_body(cluster);
        return extract(cache, ctx, context, cluster, decompress_set, bp_cluster_body_get_data(body), 0,
                       bp_cluster_body_get_length(body), requests, 0, n);
    }
    uint32_t slots = bp_cluster_get_blocklet_count(cluster);
    uint64_t run_offset = 0, run_length = 0, run_first = 0, run_count = 0;
    for (uint64_t i = 0; i < n; i++) {
        auto *q = static_cast<bp_cluster_data_request_t *>(array_get(requests, i));
        if (q->slot >= slots) return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Bad blocklet slot %u.", q->slot);
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(cluster, q->slot, &r);
        if (r.flags & BP_CLUSTER_BLOCKLET_CORRUPT)
            return ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #1AD947DD.");
        if (run_count == 0) {
            run_offset = r.offset;
            run_length = r.serialised_length;
            run_first = i;
            run_count = 1;
            continue;
        }
        uint64_t o = 0, l = 0;
        if (bp_range_merge(run_offset, run_length, r.offset, r.serialised_length, cache->max_gap, &o, &l)) {
            run_offset = o;
            run_length = l;
            run_count++;
            continue;
        }
        e = read_run(cache, ctx, context, cluster, decompress_set, run_offset, run_length, requests, run_first,
                     run_count);
        if (e != nullptr) return e;
        run_offset = r.offset;
        run_length = r.serialised_length;
        run_first = i;
        run_count = 1;
    }
    return read_run(cache, ctx, context, cluster, decompress_set, run_offset, run_length, requests, run_first,
                    run_count);
}

ml_error_stack *bp_cluster_cache_check_cluster_body(bp_cluster_cache_t *cache, ml_log *ctx,
                                                    bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                    bool check_compressed, bool *corrupt) {
    bp_cluster_cache_check(cache);
    ML_ASSERT(corrupt != nullptr, "NULL output parameter \"p_is_corrupt\"");
    *corrupt = false;
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    // A temporary body left by an interrupted safe write is settled first.
    e = bp_cluster_queue_delete_temporary_body(cache->queue, ctx, bp_cluster_get_number(cluster));
    if (e != nullptr) return e;
    bp_cluster_cache_internal::index_remove(cache, cluster);
    e = bp_cluster_reparse_body(cluster, ctx, context, check_compressed);
    bp_cluster_cache_internal::index_add(cache, cluster, true);
    if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_CORRUPT) return e;
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        *corrupt = true;
    }
    // A tag the states do not hold (a pool open read-only for lack of room)
    // stamps nothing: the next open may give it out again.
    if (cache->integrity != nullptr && !bp_integrity_tag_is_unsaved(cache->integrity))
        bp_cluster_set_integrity_tag(cluster, bp_integrity_get_tag(cache->integrity));
    return nullptr;
}

ml_error_stack *bp_cluster_cache_delete_temporary_body(bp_cluster_cache_t *cache, ml_log *ctx, uint32_t number) {
    bp_cluster_cache_check(cache);
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    return bp_cluster_queue_delete_temporary_body(cache->queue, ctx, number);
}

ml_error_stack *bp_cluster_cache_quarantine_header_entry(bp_cluster_cache_t *cache, ml_quarantine_event *event,
                                                         uint32_t number, ml_log *ctx) {
    bp_cluster_cache_check(cache);
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    return bp_cluster_header_log_quarantine_entry(cache->chl, event, number, true, ctx);
}

ml_error_stack *bp_cluster_cache_body_check_hook(void *, bp_cluster_cache_t *cache, ml_log *ctx,
                                                 bp_cluster_t *cluster) {
    bool corrupt = false;
    return bp_cluster_cache_check_cluster_body(cache, ctx, nullptr, cluster, true, &corrupt);
}

ml_error_stack *bp_cluster_cache_compact_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster,
                                                 uint64_t *freed, bool *done) {
    using namespace bp_cluster_cache_internal;
    bp_cluster_cache_check(cache);
    *freed = 0;
    *done = false;
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    if (bp_states_get(cache->states, BP_STATES_COMPACT_DISABLED) == 1)
        return ml_error_stack_create(BP_ERROR_AGAIN, "Compact operations are temporarily unavailable.");
    const uint32_t n = bp_cluster_get_number(cluster);
    if (!(bp_cluster_get_cluster_flags(cluster) & CLUSTER_FLAG_UNREFERENCED)) {
        *done = true;
        return bp_cluster_table_set_flags(cache->table, n, BP_CLUSTER_TABLE_COMPACT, false,
                                          BP_CLUSTER_TABLE_SET_PLAIN);
    }
    // Counts being rebuilt by online reference verification are not yet
    // true: the cluster stays as it is until the rebuild ends.
    if (bp_cluster_blocklets_get_rcvol_count(bp_cluster_get_blocklets(cluster)) != 0 &&
        bp_states_rcvol_preparing_or_rebuilding(cache->states))
        return nullptr;
    bp_statistics_add(cache->statistics, ctx, STAT_CLUSTER_COMPACT_COUNT, 1);
    if (bp_cluster_body_tree_supports_truncation(cache->tree) && bp_cluster_can_truncate(cluster)) {
        if (cache->index != nullptr) bp_cluster_cache_index_remove_unreferenced(cache->index, cluster);
        e = bp_cluster_truncate(cluster, cache->statistics, freed, ctx);
        if (e == nullptr) e = bp_cluster_queue_truncate_body(cache->queue, ctx, cluster);
        if (e == nullptr) *done = true;
        return e;
    }
    bool partial = false;
    if (!bp_cluster_is_complete(cluster)) {
        ml_mutex_lock(cache->mutex);
        e = reserve_body(cache);
        ml_mutex_unlock(cache->mutex);
        if (e == nullptr) {
            e = read_referenced(cache, ctx, cluster);
            ml_mutex_lock(cache->mutex);
            if (e == nullptr)
                add_body_entry(cache, cluster);
            else
                release_body(cache);
            ml_mutex_unlock(cache->mutex);
        }
        partial = e == nullptr;
        if (e != nullptr) {
            ml_error_stack_destroy(e);
            ml_mutex_lock(cache->mutex);
            e = load_body(cache, ctx, cluster);
            ml_mutex_unlock(cache->mutex);
        }
    }
    if (e == nullptr) e = check_compaction_source(cache, ctx, cluster, &partial);
    if (cache->index != nullptr) bp_cluster_cache_index_remove_unreferenced(cache->index, cluster);
    if (e != nullptr) return e;
    uint64_t injected = 0;
    if (ml_failure_point_is_set(&injected, "CLUSTER_CACHE_COMPACT"))
        e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error compacting cluster %u.", n);
    else
        e = bp_cluster_compact(cluster, cache->statistics, freed, ctx);
    if (e == nullptr) {
        *done = true;
        return nullptr;
    }
    if (partial) drop_partial_body(cache, cluster);
    return e;
}

ml_error_stack *bp_cluster_cache_liberate_cluster(bp_cluster_cache_t *cache,
                                                  const bp_cluster_liberation_filter_t *filter, ml_log *ctx,
                                                  uint32_t n, bp_statistics_t *statistics, bool keep, bool *modified,
                                                  bool *cached) {
    using namespace bp_cluster_cache_internal;
    bp_cluster_cache_check(cache);
    ML_ASSERT(modified != nullptr, "NULL output parameter \"p_is_modified\"");
    ML_ASSERT(filter != nullptr && filter->apply != nullptr, "NULL blocklet filter.");
    *modified = false;
    if (cached != nullptr) *cached = false;
    if (statistics == nullptr) statistics = cache->statistics;
    ml_error_stack *e = bp_cluster_cache_ensure_open(cache);
    if (e != nullptr) return e;
    if (!try_lock_cluster(cache, n)) return nullptr;

    ml_mutex_lock(cache->mutex);
    bp_cluster_cache_entry_t *entry = find_entry(cache, n, false);
    ml_mutex_unlock(cache->mutex);
    const bool was_cached = entry != nullptr;
    bp_cluster_t *c = was_cached ? entry->cluster : nullptr;
    if (!was_cached) {
        e = bp_cluster_queue_read_header(cache->queue, ctx, n, &c);
        if (e != nullptr) {
            unlock_cluster(cache, n);
            return e;
        }
        if (bp_states_get(cache->states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
            bp_cluster_blocklets_set_reference_count_override(
                bp_cluster_get_blocklets(c),
                static_cast<uint64_t>(bp_settings_get_integer(cache->settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD)));
        entry = new bp_cluster_cache_entry_t();
        fill_entry(entry, c, false);
        ml_mutex_lock(cache->mutex);
        e = publish(cache, entry, false);
        ml_mutex_unlock(cache->mutex);
        if (e != nullptr) {
            delete entry;
            bp_cluster_pool_put(cache->pool, c);
            unlock_cluster(cache, n);
            return e;
        }
    }

    bp_cluster_header_t *header = bp_cluster_get_header(c);
    const uint64_t before = bp_cluster_header_get_unreferenced_length(header);
    const bool changed = filter->apply(filter->filter, c, statistics, ctx);
    bp_statistics_add(statistics, ctx, STAT_LIBERATE_CLUSTERS_PROCESSED, 1);
    ml_error_stack *first = nullptr;
    if (changed) {
        *modified = true;
        const uint64_t after = bp_cluster_header_get_unreferenced_length(header);
        bp_statistics_add2(statistics, ctx, STAT_LIBERATE_CLUSTERS_MODIFIED, 1, STAT_LIBERATE_BYTES_LIBERATED,
                           after > before ? static_cast<int64_t>(after - before) : 0);
        first = publish_check_in(cache, ctx, c, entry);
    }
    const bool kept = keep && bp_cluster_get_unreferenced_count(c) != 0;
    if (was_cached || kept) update_entry(entry, c);

    if (!was_cached) {
        bool inserted = false;
        if (kept) {
            ml_mutex_lock(cache->mutex);
            ml_error_stack *x = insert_entry(cache, ctx, entry);
            ml_mutex_unlock(cache->mutex);
            if (x == nullptr) {
                inserted = true;
                index_add(cache, c, false);
                if (cached != nullptr) *cached = true;
            } else if (first == nullptr) {
                first = x;
            } else {
                ml_error_stack_destroy(x);
            }
        }
        if (!inserted) {
            ml_mutex_lock(cache->mutex);
            ml_error_stack *x = write_cluster(cache, ctx, c, false, true);
            ml_mutex_unlock(cache->mutex);
            if (x != nullptr && first == nullptr)
                first = x;
            else if (x != nullptr)
                ml_error_stack_destroy(x);
            delete entry;
            bp_cluster_pool_put(cache->pool, c);
        }
    }
    unlock_cluster(cache, n);
    return first;
}
