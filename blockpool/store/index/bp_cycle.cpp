// Index cycles: images, buckets, entries, reads and writes, cycle buffers
// and the index's Dump hooks (see the header for the format and invariants).
#include "blockpool/store/index/bp_cycle.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/index/bp_index_budget.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_mask.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"

namespace {

constexpr uint32_t kClusterNone = 0;
constexpr uint32_t kStatCycleReadCount = 29;
constexpr uint32_t kStatCycleWriteCount = 30;
constexpr uint32_t kStatBucketReadCount = 31;
constexpr uint32_t kStatBucketWriteCount = 33;
constexpr const char *kMetricRead = "index cycle read";
constexpr const char *kMetricWrite = "index cycle write";

// Header fields.
constexpr uint32_t kNumber = 0;
constexpr uint32_t kMaskBits = 4;
constexpr uint32_t kMask = 8;
constexpr uint32_t kBuckets = 16;

inline uint8_t *slot(uint8_t *bucket, uint32_t i) { return bucket + 8 + BP_CYCLE_ENTRY_SIZE * i; }
inline uint64_t slot_key(const uint8_t *bucket, uint32_t i) { return bp_le_get64(bucket + 8 + 12 * i); }
inline uint32_t slot_cluster(const uint8_t *bucket, uint32_t i) { return bp_le_get32(bucket + 16 + 12 * i); }
inline void put_slot(uint8_t *bucket, uint32_t i, uint64_t key, uint32_t cluster) {
    bp_le_put64(bucket + 8 + 12 * i, key);
    bp_le_put32(bucket + 16 + 12 * i, cluster);
}

inline bool in_circular_range(uint32_t x, uint32_t a, uint32_t c) { return a <= c ? (a <= x && x <= c) : (x >= a || x <= c); }

inline uint32_t home_of(uint64_t key, uint32_t buckets) { return static_cast<uint32_t>(key) % buckets; }
inline uint32_t next_of(uint32_t k, uint32_t buckets) { return k + 1 == buckets ? 0 : k + 1; }

void check_cycle(const bp_cycle_t *cycle, const char *text) { ML_ASSERT(cycle != nullptr, "%s", text); }

void set_header(bp_cycle_t *cycle, uint32_t number, uint32_t bits, uint64_t mask, uint32_t buckets) {
    bp_le_put32(cycle + kNumber, number);
    bp_le_put32(cycle + kMaskBits, bits);
    bp_le_put64(cycle + kMask, mask);
    bp_le_put32(cycle + kBuckets, buckets);
}

ml_error_stack *logic(const char *text) { return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text); }

// Test support: the byte unfilled images are set to, or -1.
std::atomic<int> g_poison{-1};

}  // namespace

uint32_t bp_cycle_buckets_per_cycle(const bp_settings_t *settings) {
    int64_t size = bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_SIZE);
    if (size < 1024) return 0;
    return static_cast<uint32_t>((static_cast<uint64_t>(size) - 512) / 512);
}

uint64_t bp_cycle_size(const bp_settings_t *settings) {
    return uint64_t{BP_CYCLE_BUCKET_SIZE} * (bp_cycle_buckets_per_cycle(settings) + 1);
}

uint32_t bp_cycle_buckets_of(const bp_cycle_t *cycle) { return bp_le_get32(cycle + kBuckets); }

uint64_t bp_cycle_size_of(const bp_cycle_t *cycle) {
    return uint64_t{BP_CYCLE_BUCKET_SIZE} * (uint64_t{bp_cycle_buckets_of(cycle)} + 1);
}

bp_cycle_t *bp_cycle_create(const bp_settings_t *settings, uint32_t number, uint32_t mask_bits, uint64_t mask) {
    ml_metrics_register(kMetricRead);
    ml_metrics_register(kMetricWrite);
    uint64_t size = bp_cycle_size(settings);
    auto *cycle = static_cast<bp_cycle_t *>(mem_aligned_allocate(size, 512));
    memset(cycle, 0, size);
    set_header(cycle, number, mask_bits, mask, bp_cycle_buckets_per_cycle(settings));
    return cycle;
}

bp_cycle_t *bp_cycle_create_unfilled(const bp_settings_t *settings) {
    ml_metrics_register(kMetricRead);
    ml_metrics_register(kMetricWrite);
    uint64_t size = bp_cycle_size(settings);
    auto *cycle = static_cast<bp_cycle_t *>(mem_aligned_allocate(size, 512));
    int poison = g_poison.load(std::memory_order_relaxed);
    if (poison >= 0) memset(cycle, poison, size);
    return cycle;
}

void bp_cycle_set_poison(int value) { g_poison.store(value, std::memory_order_relaxed); }

void bp_cycle_reset(bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number, uint32_t mask_bits,
                    uint64_t mask) {
    if (cycle == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return;
    }
    memset(cycle, 0, bp_cycle_size(settings));
    set_header(cycle, number, mask_bits, mask, bp_cycle_buckets_per_cycle(settings));
}

void bp_cycle_destroy(bp_cycle_t *cycle) {
    if (cycle != nullptr) mem_aligned_free(cycle);
}

void bp_cycle_copy(bp_cycle_t *target, const bp_cycle_t *source) {
    check_cycle(target, "Cycle is NULL.");
    check_cycle(source, "Cycle is NULL.");
    if (target == nullptr || source == nullptr) return;
    memcpy(target, source, bp_cycle_size_of(source));
}

uint32_t bp_cycle_get_number(const bp_cycle_t *cycle) { return bp_le_get32(cycle + kNumber); }
void bp_cycle_set_number(bp_cycle_t *cycle, uint32_t number) { bp_le_put32(cycle + kNumber, number); }
uint32_t bp_cycle_get_mask_bits(const bp_cycle_t *cycle) { return bp_le_get32(cycle + kMaskBits); }
void bp_cycle_set_mask_bits(bp_cycle_t *cycle, uint32_t bits) { bp_le_put32(cycle + kMaskBits, bits); }
uint64_t bp_cycle_get_mask(const bp_cycle_t *cycle) { return bp_le_get64(cycle + kMask); }
void bp_cycle_set_mask(bp_cycle_t *cycle, uint64_t mask) { bp_le_put64(cycle + kMask, mask); }
uint32_t bp_cycle_get_bucket_count(const bp_cycle_t *cycle) { return bp_cycle_buckets_of(cycle); }

uint8_t *bp_cycle_get_bucket(bp_cycle_t *cycle, uint32_t k) {
    return cycle + uint64_t{BP_CYCLE_BUCKET_SIZE} * (uint64_t{k} + 1);
}

uint64_t bp_cycle_get_capacity(const bp_cycle_t *cycle) {
    return uint64_t{bp_cycle_buckets_of(cycle)} * BP_CYCLE_BUCKET_ENTRIES;
}

uint32_t bp_cycle_home_bucket(const bp_cycle_t *cycle, uint64_t key) {
    uint32_t b = bp_cycle_buckets_of(cycle);
    return b == 0 ? 0 : home_of(key, b);
}

uint32_t bp_cycle_home_bucket_settings(const bp_settings_t *settings, uint64_t key) {
    uint32_t b = bp_cycle_buckets_per_cycle(settings);
    return b == 0 ? 0 : home_of(key, b);
}

uint32_t bp_cycle_next_bucket(const bp_cycle_t *cycle, uint32_t k) { return next_of(k, bp_cycle_buckets_of(cycle)); }

uint32_t bp_cycle_next_bucket_settings(const bp_settings_t *settings, uint32_t k) {
    return next_of(k, bp_cycle_buckets_per_cycle(settings));
}

void bp_cycle_normalise(bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number) {
    check_cycle(cycle, "Cycle is NULL.");
    if (cycle == nullptr) return;
    uint32_t bits = bp_cycle_get_mask_bits(cycle);
    if (bits > 32) bits = 32;
    set_header(cycle, number, bits, bp_index_mask_apply(bp_cycle_get_mask(cycle), bits),
               bp_cycle_buckets_per_cycle(settings));
}

uint32_t bp_cycle_bucket_get_count(uint8_t *bucket) {
    if (bucket[0] > BP_CYCLE_BUCKET_ENTRIES) bucket[0] = BP_CYCLE_BUCKET_ENTRIES;
    return bucket[0];
}

bool bp_cycle_bucket_is_full(uint8_t *bucket) { return bp_cycle_bucket_get_count(bucket) > 41; }

uint64_t bp_cycle_bucket_get_key(const uint8_t *bucket, uint32_t i) { return slot_key(bucket, i); }
uint32_t bp_cycle_bucket_get_cluster(const uint8_t *bucket, uint32_t i) { return slot_cluster(bucket, i); }

void bp_cycle_bucket_add_entry(uint8_t *bucket, ml_log *log, uint32_t cluster, uint64_t key) {
    uint32_t count = bp_cycle_bucket_get_count(bucket);
    if (count < BP_CYCLE_BUCKET_ENTRIES) {
        put_slot(bucket, count, key, cluster);
        bucket[0] = static_cast<uint8_t>(count + 1);
        return;
    }
    if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "Adding entry to full index bucket. Clobbering old entry.");
    put_slot(bucket, 0, key, cluster);
}

bool bp_cycle_bucket_delete_entry(uint8_t *bucket, ml_log *log, uint32_t cluster, uint64_t key, bool report) {
    uint32_t count = bp_cycle_bucket_get_count(bucket);
    for (uint32_t i = 0; i < count; i++) {
        if (slot_key(bucket, i) != key || slot_cluster(bucket, i) != cluster) continue;
        memmove(slot(bucket, i), slot(bucket, i + 1), BP_CYCLE_ENTRY_SIZE * (count - 1 - i));
        memset(slot(bucket, count - 1), 0, BP_CYCLE_ENTRY_SIZE);
        bucket[0] = static_cast<uint8_t>(count - 1);
        return true;
    }
    if (log != nullptr && report)
        ML_LOG(log, ml_log_level::Debug, "Error deleting cycle entry, entry is missing.");
    return false;
}

void bp_cycle_bucket_touch_entry(uint8_t *bucket, uint32_t i) {
    uint32_t count = bp_cycle_bucket_get_count(bucket);
    if (i + 1 >= count) return;
    uint8_t entry[BP_CYCLE_ENTRY_SIZE];
    memcpy(entry, slot(bucket, i), BP_CYCLE_ENTRY_SIZE);
    memmove(slot(bucket, i), slot(bucket, i + 1), BP_CYCLE_ENTRY_SIZE * (count - 1 - i));
    memcpy(slot(bucket, count - 1), entry, BP_CYCLE_ENTRY_SIZE);
}

void bp_cycle_add_entry(bp_cycle_t *cycle, ml_log *log, uint32_t cluster, uint64_t key) {
    check_cycle(cycle, "Cycle is NULL.");
    if (cluster == kClusterNone) {
        ML_FAIL("Cluster none.");
        return;
    }
    uint32_t b = bp_cycle_buckets_of(cycle);
    if (cycle == nullptr || b == 0) return;
    uint32_t home = home_of(key, b);
    uint32_t k = home;
    for (uint32_t step = 0; step + 1 < b && bp_cycle_bucket_is_full(bp_cycle_get_bucket(cycle, k)); step++)
        k = next_of(k, b);
    if (bp_cycle_bucket_is_full(bp_cycle_get_bucket(cycle, k))) k = home;
    bp_cycle_bucket_add_entry(bp_cycle_get_bucket(cycle, k), log, cluster, key);
}

void bp_cycle_add_entries(bp_cycle_t *cycle, ml_log *log, const uint8_t *entries, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *e = entries + BP_CYCLE_ENTRY_SIZE * i;
        bp_cycle_add_entry(cycle, log, bp_le_get32(e + 8), bp_le_get64(e));
    }
}

uint32_t bp_cycle_find_entry(bp_cycle_t *cycle, uint32_t cluster, uint64_t key) {
    check_cycle(cycle, "Cycle is NULL.");
    uint32_t b = cycle == nullptr ? 0 : bp_cycle_buckets_of(cycle);
    if (b == 0) return BP_CYCLE_NOT_FOUND;
    uint32_t k = home_of(key, b);
    for (uint32_t visited = 0; visited < b; visited++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        uint32_t count = bp_cycle_bucket_get_count(bucket);
        for (uint32_t i = 0; i < count; i++)
            if (slot_key(bucket, i) == key && slot_cluster(bucket, i) == cluster) return k;
        if (count < BP_CYCLE_BUCKET_ENTRIES) return BP_CYCLE_NOT_FOUND;
        k = next_of(k, b);
    }
    return BP_CYCLE_NOT_FOUND;
}

std::vector<uint32_t> bp_cycle_find_clusters(bp_cycle_t *cycle, uint64_t key) {
    std::vector<uint32_t> out;
    check_cycle(cycle, "Cycle is NULL.");
    uint32_t b = cycle == nullptr ? 0 : bp_cycle_buckets_of(cycle);
    if (b == 0) return out;
    uint32_t k = home_of(key, b);
    for (uint32_t visited = 0; visited < b; visited++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        uint32_t count = bp_cycle_bucket_get_count(bucket);
        for (uint32_t i = 0; i < count; i++)
            if (slot_key(bucket, i) == key && slot_cluster(bucket, i) != kClusterNone)
                out.push_back(slot_cluster(bucket, i));
        if (count < BP_CYCLE_BUCKET_ENTRIES) break;
        k = next_of(k, b);
    }
    return out;
}

bool bp_cycle_delete_entry(bp_cycle_t *cycle, ml_log *log, uint32_t cluster, uint64_t key, bool report) {
    if (cluster == kClusterNone) {
        ML_FAIL("Cluster none.");
        return false;
    }
    uint32_t d = bp_cycle_find_entry(cycle, cluster, key);
    if (d == BP_CYCLE_NOT_FOUND) {
        if (log != nullptr && report)
            ML_LOG(log, ml_log_level::Debug, "Error deleting cycle entry, entry is missing.");
        return false;
    }
    uint32_t b = bp_cycle_buckets_of(cycle);
    uint8_t *hole_bucket = bp_cycle_get_bucket(cycle, d);
    bool was_full = bp_cycle_bucket_get_count(hole_bucket) == BP_CYCLE_BUCKET_ENTRIES;
    if (!bp_cycle_bucket_delete_entry(hole_bucket, nullptr, cluster, key, false)) {
        ML_FAIL("Entry was there a moment ago!");
        return false;
    }
    if (!was_full) return true;
    uint32_t h = d;
    for (uint32_t g = next_of(d, b); g != d; g = next_of(g, b)) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, g);
        uint32_t count = bp_cycle_bucket_get_count(bucket);
        bool g_full = count > 41;
        uint32_t first = next_of(h, b);
        for (uint32_t i = 0; i < count; i++) {
            uint64_t k = slot_key(bucket, i);
            if (in_circular_range(home_of(k, b), first, g)) continue;
            uint32_t c = slot_cluster(bucket, i);
            bp_cycle_bucket_add_entry(bp_cycle_get_bucket(cycle, h), nullptr, c, k);
            if (!bp_cycle_bucket_delete_entry(bucket, nullptr, c, k, false)) ML_FAIL("Overflow entry disappeared!");
            h = g;
            break;
        }
        if (!g_full) break;
    }
    return true;
}

uint64_t bp_cycle_delete_entries(bp_cycle_t *cycle, ml_log *log, const uint8_t *entries, uint64_t n, bool report) {
    uint64_t removed = 0;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t *e = entries + BP_CYCLE_ENTRY_SIZE * i;
        if (bp_cycle_delete_entry(cycle, log, bp_le_get32(e + 8), bp_le_get64(e), report)) removed++;
    }
    return removed;
}

uint64_t bp_cycle_count_entries(bp_cycle_t *cycle) {
    check_cycle(cycle, "Cycle is NULL.");
    if (cycle == nullptr) return 0;
    uint64_t total = 0;
    uint32_t b = bp_cycle_buckets_of(cycle);
    for (uint32_t k = 0; k < b; k++) total += bp_cycle_bucket_get_count(bp_cycle_get_bucket(cycle, k));
    return total;
}

uint64_t bp_cycle_rehash(bp_cycle_t *cycle, ml_log *log, const bp_settings_t *) {
    check_cycle(cycle, "Cycle is NULL.");
    if (cycle == nullptr) return 0;
    // The new image takes its size from the old header, so the copy back
    // always fits the old block.
    uint64_t size = bp_cycle_size_of(cycle);
    uint32_t b = bp_cycle_buckets_of(cycle);
    auto *fresh = static_cast<bp_cycle_t *>(mem_aligned_allocate(size, 512));
    memset(fresh, 0, size);
    set_header(fresh, bp_cycle_get_number(cycle), bp_cycle_get_mask_bits(cycle), bp_cycle_get_mask(cycle), b);
    uint64_t added = 0;
    for (uint32_t k = 0; k < b; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        for (uint32_t i = 0; i < BP_CYCLE_BUCKET_ENTRIES; i++) {
            uint32_t c = slot_cluster(bucket, i);
            if (c == kClusterNone) continue;
            bp_cycle_add_entry(fresh, log, c, slot_key(bucket, i));
            added++;
        }
    }
    memcpy(cycle, fresh, size);
    mem_aligned_free(fresh);
    return added;
}

ml_error_stack *bp_cycle_read(ml_disk_array *array, ml_log *log, bp_statistics_t *st, const bp_settings_t *settings,
                              bp_cycle_t *cycle, uint32_t number) {
    uint64_t start = ml_metrics_now();
    if (cycle == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return logic("Cycle is NULL!");
    }
    if (st != nullptr) bp_statistics_add(st, log, kStatCycleReadCount, 1);
    bool short_read = true;
    ml_error_stack *e = bp_disk_array_read_blocks(st, log, array, number, 1, &short_read, cycle);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error reading index cycle %u.", number);
        ml_metrics_record(kMetricRead, start);
        return e;
    }
    if (short_read && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Index file appears to have been truncated.");
    bp_cycle_normalise(cycle, settings, number);
    ml_metrics_record(kMetricRead, start);
    return nullptr;
}

ml_error_stack *bp_cycle_read_run(ml_buffered_disk_array *array, ml_log *log, bp_statistics_t *st,
                                  const bp_settings_t *settings, bp_cycle_buffer *buffer, uint32_t first,
                                  uint32_t count) {
    bp_cycle_buffer_check(buffer);
    if (buffer->capacity < count) {
        ML_FAIL("Cycle buffer is not large enough.");
        return logic("Cycle buffer is not large enough.");
    }
    if (st != nullptr) bp_statistics_add(st, log, kStatCycleReadCount, 1);
    bool short_read = true;
    ml_error_stack *e = bp_buffered_disk_array_read_blocks(st, log, array, 0, first, count, &short_read, buffer->images);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error reading %u index cycles starting at cycle %u.", count, first);
        return e;
    }
    if (short_read && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Index file appears to have been truncated.");
    for (uint32_t i = 0; i < count; i++) bp_cycle_normalise(bp_cycle_buffer_get(buffer, i), settings, first + i);
    return nullptr;
}

ml_error_stack *bp_cycle_write(ml_disk_array *array, ml_log *log, bp_statistics_t *st, bp_cycle_t *cycle) {
    uint64_t start = ml_metrics_now();
    if (cycle == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return logic("Cycle is NULL!");
    }
    if (st != nullptr) bp_statistics_add(st, log, kStatCycleWriteCount, 1);
    uint32_t number = bp_cycle_get_number(cycle);
    uint64_t grown = 0;
    ml_error_stack *e = bp_disk_array_write_blocks(st, log, array, number, 1, cycle, &grown);
    if (st != nullptr && grown > 0) bp_statistics_add(st, log, BP_STAT_DISK, static_cast<int64_t>(grown));
    if (e != nullptr) ml_error_stack_push(e, "Error writing index cycle %u.", number);
    ml_metrics_record(kMetricWrite, start);
    return e;
}

ml_error_stack *bp_cycle_write_run(ml_buffered_disk_array *array, ml_log *log, bp_statistics_t *st,
                                   bp_cycle_buffer *buffer, uint32_t first, uint32_t count) {
    bp_cycle_buffer_check(buffer);
    if (buffer->capacity < count) {
        ML_FAIL("Cycle buffer is not large enough.");
        return logic("Cycle buffer is not large enough.");
    }
    if (st != nullptr) bp_statistics_add(st, log, kStatCycleWriteCount, 1);
    uint64_t grown = 0;
    ml_error_stack *e = bp_buffered_disk_array_write_blocks(st, log, array, 0, first, count, buffer->images, &grown);
    if (st != nullptr && grown > 0) bp_statistics_add(st, log, BP_STAT_DISK, static_cast<int64_t>(grown));
    if (e != nullptr) ml_error_stack_push(e, "Error writing %u index cycles starting at cycle %u.", count, first);
    return e;
}

ml_error_stack *bp_cycle_buffer_write_sorted(ml_disk_array *array, ml_log *log, bp_statistics_t *st,
                                             bp_cycle_buffer *buffer, uint64_t count) {
    bp_cycle_buffer_check(buffer);
    if (count > buffer->capacity) {
        ML_FAIL("Cycle buffer is not large enough.");
        return logic("Cycle buffer is not large enough.");
    }
    std::vector<std::pair<uint32_t, uint64_t>> order;
    order.reserve(count);
    for (uint64_t i = 0; i < count; i++) order.emplace_back(bp_cycle_get_number(bp_cycle_buffer_get(buffer, i)), i);
    std::sort(order.begin(), order.end());
    for (const auto &o : order) {
        ml_error_stack *e = bp_cycle_write(array, log, st, bp_cycle_buffer_get(buffer, o.second));
        if (e != nullptr) return e;
    }
    return nullptr;
}

ml_error_stack *bp_cycle_read_bucket(ml_disk_array *array, ml_log *log, bp_statistics_t *st, bp_blob_budget_t *budget,
                                     uint8_t *bucket, uint32_t number, uint32_t k) {
    if (st != nullptr) bp_statistics_add(st, log, kStatBucketReadCount, 1);
    if (budget != nullptr) bp_blob_budget_consume(budget, BP_BLOB_BUDGET_INDEX_BUCKET_READS);
    bool short_read = true;
    ml_error_stack *e = bp_disk_array_read_partial(st, log, array, number, BP_CYCLE_BUCKET_SIZE * (k + 1),
                                                   &short_read, bucket, BP_CYCLE_BUCKET_SIZE);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error reading bucket in index cycle %u.", number);
        return e;
    }
    if (short_read && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Index file appears to have been truncated.");
    return nullptr;
}

ml_error_stack *bp_cycle_write_bucket(ml_disk_array *array, ml_log *log, bp_statistics_t *st, const uint8_t *bucket,
                                      uint32_t number, uint32_t k) {
    if (st != nullptr) bp_statistics_add(st, log, kStatBucketWriteCount, 1);
    ml_error_stack *e =
        bp_disk_array_write_partial(st, log, array, number, BP_CYCLE_BUCKET_SIZE * (k + 1), bucket, BP_CYCLE_BUCKET_SIZE);
    if (e != nullptr) ml_error_stack_push(e, "Error writing bucket in index cycle %u.", number);
    return e;
}

ml_error_stack *bp_cycle_buffer_create(ml_log *, bp_statistics_t *, const bp_settings_t *settings, uint64_t count,
                                       bp_cycle_buffer **out) {
    *out = nullptr;
    uint64_t size = bp_cycle_size(settings);
    if (count != 0 && size > UINT64_MAX / count) return bp_error_create_out_of_memory("4E1C0B52", false, UINT64_MAX);
    void *images = nullptr;
    ml_error_stack *e = bp_wrap_allocate_aligned("4E1C0B52", size * count, 512, &images);
    if (e != nullptr) return e;
    memset(images, 0, size * count);
    auto *b = new bp_cycle_buffer;
    b->magic1 = BP_CYCLE_BUFFER_MAGIC1;
    b->image_size = size;
    b->capacity = count;
    b->images = static_cast<uint8_t *>(images);
    b->magic2 = BP_CYCLE_BUFFER_MAGIC2;
    *out = b;
    return nullptr;
}

bp_cycle_t *bp_cycle_buffer_get(bp_cycle_buffer *buffer, uint64_t i) {
    bp_cycle_buffer_check(buffer);
    if (i >= buffer->capacity) {
        ML_FAIL("Request for cycle at index %lu, but buffer only has room for %lu.", static_cast<unsigned long>(i),
                static_cast<unsigned long>(buffer->capacity));
        return nullptr;
    }
    return buffer->images + buffer->image_size * i;
}

void bp_cycle_buffer_destroy(bp_cycle_buffer *buffer) {
    if (buffer == nullptr) return;
    bp_cycle_buffer_check(buffer);
    buffer->magic1 = BP_CYCLE_BUFFER_DEAD1;
    buffer->magic2 = BP_CYCLE_BUFFER_DEAD2;
    mem_aligned_free(buffer->images);
    delete buffer;
}

void bp_cycle_buffer_check(const bp_cycle_buffer *buffer) {
    ML_ASSERT(buffer != nullptr, "Cycle buffer is NULL.");
    if (buffer == nullptr) return;
    ML_ASSERT(buffer->magic1 == BP_CYCLE_BUFFER_MAGIC1, "Cycle buffer magic 1.");
    ML_ASSERT(buffer->magic2 == BP_CYCLE_BUFFER_MAGIC2, "Cycle buffer magic 2.");
    ML_ASSERT(buffer->images != nullptr, "Cycle buffer has no buffer.");
}

ml_error_stack *bp_dump_blob_list(bp_dump_context *) { return nullptr; }
ml_error_stack *bp_dump_cluster(bp_dump_context *) { return nullptr; }
ml_error_stack *bp_dump_cycle(bp_dump_context *) { return nullptr; }
ml_error_stack *bp_dump_index_tree(bp_dump_context *) { return nullptr; }
