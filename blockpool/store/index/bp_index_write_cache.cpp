// The index write cache (see the header).
#include "blockpool/store/index/bp_index_write_cache.h"

#include <string.h>

#include <algorithm>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_index_le.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_random.h"

namespace {

// One array of 12-byte slots, a key of 8 bytes and then a cluster of 4, holds two lists that grow
// toward each other; the counters alone say which slots belong to which. Adding a deleted pair
// first takes it out of the new entries, because a lookup tries those before the deleted ones. A
// reset moves only counters, which is why old entries stay readable. Init must come first and
// finalise last: adds, lookups and resets check the magic numbers.
constexpr uint32_t kEntry = 12;
constexpr uint32_t kStatWriteCacheHits = 28;

inline uint64_t key_at(const bp_index_write_cache *wc, uint32_t slot) {
    return bp_le_get64(wc->entries + kEntry * slot);
}
inline uint32_t cluster_at(const bp_index_write_cache *wc, uint32_t slot) {
    return bp_le_get32(wc->entries + kEntry * slot + 8);
}
inline void put(bp_index_write_cache *wc, uint32_t slot, uint64_t key, uint32_t cluster) {
    bp_le_put64(wc->entries + kEntry * slot, key);
    bp_le_put32(wc->entries + kEntry * slot + 8, cluster);
}

// Whole entries that fit the configured size; a zero or negative setting gives 0, and so a cache
// without slots.
uint64_t entries_of(const bp_settings_t *settings) {
    int64_t size = bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE);
    return size > 0 ? static_cast<uint64_t>(size) / kEntry : 0;
}

// Slots that lookups search: the current and previous generation's new
// entries, below the deleted entries.
uint32_t searched(const bp_index_write_cache *wc) {
    // The larger count is used because new entries overwrite the previous generation from slot 0
    // up: with 300 old and 100 new ones, slots 100 to 299 still hold old entries. The deleted
    // entries may have grown down into that range, so they cut it short.
    return std::min<uint32_t>(wc->capacity - wc->deleted_count, std::max(wc->new_count, wc->previous_new_count));
}

// The hard limit for adding; bp_index_write_cache_is_full reports one slot earlier.
bool full(const bp_index_write_cache *wc) { return uint32_t{wc->new_count} + wc->deleted_count >= wc->capacity; }

}  // namespace

uint16_t bp_index_write_cache_max_capacity(const bp_settings_t *settings) {
    return static_cast<uint16_t>(entries_of(settings) * 4 / 3);
}

// Seeded by the cycle number alone, so the same settings and cycle give the same capacity again.
// For 1365 entries c is 910, and the capacity lies between 910 and 1820.
uint16_t bp_index_write_cache_capacity(const bp_settings_t *settings, uint32_t cycle) {
    uint64_t c = entries_of(settings) * 2 / 3;
    ml_random r;
    ml_random_initialise(&r, uint64_t{cycle} + 1);
    uint64_t capacity = ml_random_range(&r, c + 1) + c - 1;
    ml_random_finalise(&r);
    uint64_t most = bp_index_write_cache_max_capacity(settings);
    // Twice the rounded-down two thirds cannot exceed the rounded-down four thirds, so a draw
    // within its range does not get here while the maximum fits 16 bits.
    if (capacity > most) {
        ML_FAIL("Out of sync.");
        capacity = most;
    }
    return static_cast<uint16_t>(capacity);
}

void bp_index_write_cache_init(bp_index_write_cache *wc, const bp_settings_t *settings, uint32_t cycle) {
    wc->magic1 = BP_INDEX_WRITE_CACHE_MAGIC1;
    wc->capacity = bp_index_write_cache_capacity(settings, cycle);
    wc->new_count = wc->deleted_count = wc->previous_new_count = 0;
    // The extra byte keeps the allocation from being empty when the capacity is 0.
    wc->entries = new uint8_t[uint64_t{wc->capacity} * kEntry + 1];
    // Cluster 0 marks an empty slot, so zeroed slots are skipped by lookups.
    memset(wc->entries, 0, uint64_t{wc->capacity} * kEntry);
    wc->magic2 = BP_INDEX_WRITE_CACHE_MAGIC2;
}

void bp_index_write_cache_finalise(bp_index_write_cache *wc) {
    bp_index_write_cache_check(wc);
    delete[] wc->entries;
    wc->entries = nullptr;
    // The dead values make a later check of this cache report it; the struct itself stays the
    // caller's.
    wc->magic1 = BP_INDEX_WRITE_CACHE_DEAD1;
    wc->magic2 = BP_INDEX_WRITE_CACHE_DEAD2;
}

void bp_index_write_cache_check(const bp_index_write_cache *wc) {
    if (wc == nullptr) {
        ML_FAIL("Index write cache is NULL.");
        return;
    }
    ML_ASSERT(wc->magic1 == BP_INDEX_WRITE_CACHE_MAGIC1, "Index write cache mag1.");
    ML_ASSERT(uint32_t{wc->new_count} + wc->deleted_count <= wc->capacity, "Index write Cache is overfull.");
    ML_ASSERT(wc->magic2 == BP_INDEX_WRITE_CACHE_MAGIC2, "Index write cache mag2.");
}

// On UNKNOWN, or when the callback fails, *cluster is left as it was; the caller must look at the
// status first.
ml_error_stack *bp_index_write_cache_lookup(bp_index_write_cache *wc, ml_log *log, uint64_t key, void *user,
                                            bp_index_match_fn match, void *blocklet, bp_statistics_t *st,
                                            uint32_t *status, uint32_t *cluster) {
    bp_index_write_cache_check(wc);
    *status = BP_INDEX_LOOKUP_UNKNOWN;
    uint32_t n = searched(wc);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t c = cluster_at(wc, i);
        // Slots blanked by a delete have cluster 0 and must not reach the callback.
        if (c == 0 || key_at(wc, i) != key) continue;
        bool matched = false;
        ml_error_stack *e = match(user, log, blocklet, c, &matched);
        if (e != nullptr) return e;
        if (matched) {
            *status = BP_INDEX_LOOKUP_FOUND;
            *cluster = c;
            if (st != nullptr) bp_statistics_add(st, log, kStatWriteCacheHits, 1);
            return nullptr;
        }
    }
    uint32_t first = wc->capacity - wc->deleted_count;
    for (uint32_t i = 0; i < wc->deleted_count; i++) {
        ML_ASSERT(cluster_at(wc, first + i) != 0, "Entry in cache is empty.");
        // Only the key is compared here, without the callback: a deleted pair makes its key absent
        // once no new entry has matched.
        if (key_at(wc, first + i) != key) continue;
        *status = BP_INDEX_LOOKUP_ABSENT;
        *cluster = 0;
        if (st != nullptr) bp_statistics_add(st, log, kStatWriteCacheHits, 1);
        return nullptr;
    }
    return nullptr;
}

// Does not look for duplicates or for a deleted entry of the same pair; both may then exist, and a
// lookup meets the new one first.
void bp_index_write_cache_add_new(bp_index_write_cache *wc, uint32_t cluster, uint64_t key) {
    bp_index_write_cache_check(wc);
    if (cluster == 0) {
        ML_FAIL("Can't add BP_CLUSTER_NONE.");
        return;
    }
    if (full(wc)) {
        ML_FAIL("Cache is already full.");
        return;
    }
    put(wc, wc->new_count, key, cluster);
    wc->new_count++;
}

void bp_index_write_cache_add_deleted(bp_index_write_cache *wc, uint32_t cluster, uint64_t key) {
    bp_index_write_cache_check(wc);
    if (cluster == 0) {
        ML_FAIL("Can't add BP_CLUSTER_NONE.");
        return;
    }
    // Checked before anything is removed, so a full cache refuses even a delete that would have
    // freed a slot or repeated an earlier one.
    if (full(wc)) {
        ML_FAIL("Cache is already full.");
        return;
    }
    uint32_t n = searched(wc);
    for (uint32_t i = 0; i < n; i++) {
        if (key_at(wc, i) != key || cluster_at(wc, i) != cluster) continue;
        // Below new_count the entries must stay without gaps, so the last one fills the hole and
        // the order of adding is lost. Above it lies the previous generation, where blanking is
        // enough.
        if (i < wc->new_count) {
            uint32_t last = wc->new_count - 1u;
            if (i != last) memcpy(wc->entries + kEntry * i, wc->entries + kEntry * last, kEntry);
            // The vacated slot can still lie within previous_new_count and be searched, so the
            // moved entry must not remain there as a second copy.
            put(wc, last, 0, 0);
            wc->new_count--;
        } else {
            put(wc, i, 0, 0);
        }
        break;
    }
    // Comes after the removal above, so a pair deleted, added again and deleted once more still
    // leaves the new entries, while its deleted entry is kept just once.
    if (bp_index_write_cache_is_deleted(wc, cluster, key)) return;
    wc->deleted_count++;
    // The count is raised first: with capacity 1000 the first delete goes to slot 999, the next to
    // 998. This may overwrite an old entry but no current one, as the cache was not full.
    put(wc, wc->capacity - wc->deleted_count, key, cluster);
}

bool bp_index_write_cache_is_deleted(const bp_index_write_cache *wc, uint32_t cluster, uint64_t key) {
    bp_index_write_cache_check(wc);
    for (uint32_t i = wc->capacity - wc->deleted_count; i < wc->capacity; i++)
        if (key_at(wc, i) == key && cluster_at(wc, i) == cluster) return true;
    return false;
}

uint16_t bp_index_write_cache_get_new_count(const bp_index_write_cache *wc) { return wc->new_count; }
uint16_t bp_index_write_cache_get_deleted_count(const bp_index_write_cache *wc) { return wc->deleted_count; }
uint16_t bp_index_write_cache_get_total(const bp_index_write_cache *wc) {
    return static_cast<uint16_t>(wc->new_count + wc->deleted_count);
}

// Points into the cache's own array, so it is valid until finalise and its contents change with
// later adds and deletes.
const uint8_t *bp_index_write_cache_get_new_entries(const bp_index_write_cache *wc) {
    return wc->new_count > 0 ? wc->entries : nullptr;
}

const uint8_t *bp_index_write_cache_get_deleted_entries(const bp_index_write_cache *wc) {
    return wc->deleted_count > 0 ? wc->entries + kEntry * (wc->capacity - wc->deleted_count) : nullptr;
}

// The strict comparison keeps one slot spare: with capacity 1000 and 5 used, 994 more have room
// and 995 do not.
bool bp_index_write_cache_has_room(const bp_index_write_cache *wc, uint64_t n) {
    return n + wc->new_count + wc->deleted_count < wc->capacity;
}

// True exactly when has_room fails for one more entry, although one add would still succeed.
bool bp_index_write_cache_is_full(const bp_index_write_cache *wc) {
    return uint32_t{wc->new_count} + wc->deleted_count + 1 >= wc->capacity;
}

void bp_index_write_cache_reset(bp_index_write_cache *wc) {
    bp_index_write_cache_check(wc);
    // Must be saved before new_count is cleared. Deleted entries get no such second generation:
    // their keys are no longer answered as absent.
    wc->previous_new_count = wc->new_count;
    wc->new_count = 0;
    wc->deleted_count = 0;
}

uint64_t bp_index_write_cache_get_memory_size(const bp_index_write_cache *wc) {
    return uint64_t{wc->capacity} * kEntry + 32;
}
