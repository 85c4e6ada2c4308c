// One cycle's record of index_cache.dat (see the header).
#include "blockpool/store/index/bp_disk_cache_cycle.h"

#include <string.h>

#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Keeps one cycle's added and deleted entries as two heap arrays owned by the record, and replays
// them either on a cycle image or into a write cache. A record is created empty, filled by set,
// then consumed by apply or by the move, which both leave it empty, and at last released. The
// order field decides which list is replayed first, and both replays must honour it in the same
// way. The public functions check the two magic values and the array/count pairing before they
// touch the arrays.
constexpr uint32_t kEntry = 12;

// Gives null for a count of zero, whatever pointer came in, which is the pairing that the check
// asks for.
uint8_t *copy(const uint8_t *entries, uint64_t n) {
    if (n == 0) return nullptr;
    auto *out = new uint8_t[n * kEntry];
    memcpy(out, entries, n * kEntry);
    return out;
}

// Nulls the pointers and counts as well, so the record can be filled again or cleared twice
// without a double delete.
void clear(bp_disk_cache_cycle *r) {
    delete[] r->new_entries;
    delete[] r->deleted_entries;
    r->new_entries = r->deleted_entries = nullptr;
    r->new_count = r->deleted_count = 0;
}

void add_new(bp_disk_cache_cycle *r, ml_log *log, bp_cycle_t *cycle) {
    for (uint64_t i = 0; i < r->new_count; i++) {
        const uint8_t *e = r->new_entries + kEntry * i;
        uint64_t key = bp_le_get64(e);
        uint32_t cluster = bp_le_get32(e + 8);
        // Skipping entries the cycle already holds makes a replay repeatable: a record applied a
        // second time, or one that lists an entry twice, adds no duplicates.
        if (bp_cycle_find_entry(cycle, cluster, key) == BP_CYCLE_NOT_FOUND) bp_cycle_add_entry(cycle, log, cluster, key);
    }
}

}  // namespace

bp_disk_cache_cycle *bp_disk_cache_cycle_create(bool order) {
    return new bp_disk_cache_cycle{BP_DISK_CACHE_CYCLE_MAGIC1, order ? 1 : 0, nullptr, 0, nullptr, 0,
                                   BP_DISK_CACHE_CYCLE_MAGIC2};
}

void bp_disk_cache_cycle_set(bp_disk_cache_cycle *record, const uint8_t *new_entries, uint64_t new_count,
                             const uint8_t *deleted_entries, uint64_t deleted_count) {
    bp_disk_cache_cycle_check(record);
    // The old arrays are freed before the new ones are copied, so the arguments must not point
    // into this record's own arrays.
    clear(record);
    record->new_entries = copy(new_entries, new_count);
    record->new_count = new_count;
    record->deleted_entries = copy(deleted_entries, deleted_count);
    record->deleted_count = deleted_count;
}

void bp_disk_cache_cycle_check(const bp_disk_cache_cycle *record) {
    if (record == nullptr) {
        ML_FAIL("Index disk cache cycle is NULL.");
        return;
    }
    ML_ASSERT(record->magic1 == BP_DISK_CACHE_CYCLE_MAGIC1, "Index disk cache cycle mag1.");
    ML_ASSERT(record->new_entries != nullptr || record->new_count == 0,
              "Index disk cache cycle new entry array is inconsistent.");
    ML_ASSERT(record->deleted_entries != nullptr || record->deleted_count == 0,
              "Index disk cache cycle deleted entry array is inconsistent.");
    ML_ASSERT(record->magic2 == BP_DISK_CACHE_CYCLE_MAGIC2, "Index disk cache cycle mag2.");
}

void bp_disk_cache_cycle_release(bp_disk_cache_cycle *record) {
    if (record == nullptr) return;
    bp_disk_cache_cycle_check(record);
    clear(record);
    record->magic1 = BP_DISK_CACHE_CYCLE_DEAD1;
    record->magic2 = BP_DISK_CACHE_CYCLE_DEAD2;
    delete record;
}

uint64_t bp_disk_cache_cycle_get_total(const bp_disk_cache_cycle *record) {
    bp_disk_cache_cycle_check(record);
    return record->new_count + record->deleted_count;
}

void bp_disk_cache_cycle_apply(bp_disk_cache_cycle *record, ml_log *log, bp_cycle_t *cycle) {
    bp_disk_cache_cycle_check(record);
    // The order matters when the same key and cluster stand in both lists: with order set the
    // entry is added and then removed, so it ends absent; without it the entry is removed first
    // and ends present.
    if (record->order) {
        add_new(record, log, cycle);
        bp_cycle_delete_entries(cycle, log, record->deleted_entries, record->deleted_count, false);
    } else {
        bp_cycle_delete_entries(cycle, log, record->deleted_entries, record->deleted_count, false);
        add_new(record, log, cycle);
    }
    clear(record);
}

bool bp_disk_cache_cycle_move_to_write_cache(bp_disk_cache_cycle *record, bp_cycle_t *cycle,
                                             bp_index_write_cache *wc) {
    bp_disk_cache_cycle_check(record);
    // Shared by both lambdas: once one runs out of room, the loop condition also keeps the other
    // from starting.
    bool all = true;
    auto move_new = [&]() {
        for (uint64_t i = 0; i < record->new_count && all; i++) {
            const uint8_t *e = record->new_entries + kEntry * i;
            uint64_t key = bp_le_get64(e);
            uint32_t cluster = bp_le_get32(e + 8);
            // An entry already in the image needs no second add, unless the write cache lists it
            // as deleted: the later fold would then remove it, so it must be added again. With
            // order 0 the deletes have been moved first, so this test sees them.
            if (bp_cycle_find_entry(cycle, cluster, key) != BP_CYCLE_NOT_FOUND &&
                !bp_index_write_cache_is_deleted(wc, cluster, key))
                continue;
            if (!bp_index_write_cache_has_room(wc, 0)) {
                all = false;
                break;
            }
            bp_index_write_cache_add_new(wc, cluster, key);
        }
    };
    auto move_deleted = [&]() {
        for (uint64_t i = 0; i < record->deleted_count && all; i++) {
            const uint8_t *e = record->deleted_entries + kEntry * i;
            if (!bp_index_write_cache_has_room(wc, 0)) {
                all = false;
                break;
            }
            bp_index_write_cache_add_deleted(wc, bp_le_get32(e + 8), bp_le_get64(e));
        }
    };
    if (record->order) {
        move_new();
        move_deleted();
    } else {
        move_deleted();
        move_new();
    }
    clear(record);
    return all;
}
