// The Compact form of a cycle cache entry (see the header).
#include "blockpool/store/index/bp_compact_cycle.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_disk_cache_cycle.h"
#include "blockpool/store/index/bp_disk_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_memory_cycle.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Keeps a cycle in memory as a hash table with about as many buckets as its entries need at a
// target fullness, resizing as entries come and go. Load and check-in fill the table from a full
// cycle image; expanding turns it back into an image to hand out or write. An entry goes into the
// first bucket with room from its key's home, so a bucket that is not full ends a search, and
// deletes and resizes place entries again to keep that true. A disk cache record is consumed only
// when it held no changes or after the cycle was written. No lock is taken here.
bp_compact_cycle *record_of(const bp_cycle_cache_entry *entry) {
    auto *r = static_cast<bp_compact_cycle *>(entry->form);
    ML_ASSERT(r != nullptr, "Compact Cycle is NULL");
    return r;
}

// Widened to 64 bits so the byte offset cannot wrap.
uint8_t *bucket_at(bp_compact_cycle *r, uint32_t k) { return r->buckets + uint64_t{k} * BP_CYCLE_BUCKET_SIZE; }
// Only the low 32 bits of the key count. The home depends on the bucket count: low bits of 100
// give bucket 13 of 29 but bucket 0 of 25, so a resize has to place every entry again.
uint32_t home_of(const bp_compact_cycle *r, uint64_t key) { return static_cast<uint32_t>(key) % r->bucket_count; }
uint32_t next_of(const bp_compact_cycle *r, uint32_t k) { return k + 1 == r->bucket_count ? 0 : k + 1; }

uint8_t *new_array(uint32_t buckets) {
    uint64_t size = uint64_t{buckets} * BP_CYCLE_BUCKET_SIZE;
    auto *a = static_cast<uint8_t *>(mem_aligned_allocate(size, 512));
    // A zeroed bucket has to read as empty; delete clears buckets the same way.
    memset(a, 0, size);
    return a;
}

void set_marks(bp_compact_cycle *r) {
    bp_compact_cycle_marks(r->bucket_count, r->target, r->tolerance, &r->low_water, &r->high_water);
}

// The first bucket with room from the key's home, or the home bucket.
uint32_t probe_target(bp_compact_cycle *r, uint64_t key) {
    uint32_t home = home_of(r, key), d = home;
    for (uint32_t i = 0; i < r->bucket_count; i++) {
        if (!bp_cycle_bucket_is_full(bucket_at(r, d))) return d;
        d = next_of(r, d);
    }
    return home;
}

// Puts an entry in place without the high-water test (resizes re-add).
void place(bp_compact_cycle *r, ml_log *log, uint32_t cluster, uint64_t key) {
    uint8_t *b = bucket_at(r, probe_target(r, key));
    bool full = bp_cycle_bucket_get_count(b) == BP_CYCLE_BUCKET_ENTRIES;
    bp_cycle_bucket_add_entry(b, log, cluster, key);
    if (!full) r->entry_count++;
}

void add_to_bucket(bp_compact_cycle *r, ml_log *log, uint32_t k, uint32_t cluster, uint64_t key);

// Rebuilds the table for the present entry count. The marks decide when this is called, the target
// decides the new size. At target 80 and tolerance 10, 29 buckets holding 1097 entries grow to 32,
// and at 852 entries they shrink to 25.
void resize(bp_compact_cycle *r, ml_log *log) {
    ML_ASSERT(r->entry_count < r->capacity, "Entry count too high");
    uint32_t old_count = r->bucket_count;
    uint32_t count = bp_compact_cycle_bucket_count(r->entry_count, r->target);
    // The size already fits, as with a nearly empty table of one bucket, so only the marks are
    // renewed and no entry moves.
    if (count == old_count) {
        set_marks(r);
        return;
    }
    if (count > old_count) {
        r->low_water = r->high_water;
    } else {
        r->bucket_count = count;
        set_marks(r);
    }
    uint8_t *old = r->buckets;
    r->buckets = new_array(count);
    r->bucket_count = count;
    // Counted afresh by place, which unlike add_to_bucket cannot start another resize while the
    // old array is being read.
    r->entry_count = 0;
    for (uint32_t k = 0; k < old_count; k++) {
        uint8_t *b = old + uint64_t{k} * BP_CYCLE_BUCKET_SIZE;
        uint32_t n = bp_cycle_bucket_get_count(b);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t c = bp_cycle_bucket_get_cluster(b, i);
            if (c != 0) place(r, log, c, bp_cycle_bucket_get_key(b, i));
        }
    }
    mem_aligned_free(old);
}

void add_probing(bp_compact_cycle *r, ml_log *log, uint32_t cluster, uint64_t key) {
    if (cluster == 0) {
        ML_FAIL("Cluster none.");
        return;
    }
    add_to_bucket(r, log, probe_target(r, key), cluster, key);
}

// Bucket k must come from a probe of the table as it is now. It is used only below the high-water
// mark; a resize moves the homes, so the key is then probed again.
void add_to_bucket(bp_compact_cycle *r, ml_log *log, uint32_t k, uint32_t cluster, uint64_t key) {
    // The record never holds more than the full-size cycle could; an entry beyond that is refused.
    if (r->entry_count >= r->capacity) {
        ML_FAIL("Entry count too high");
        return;
    }
    if (r->entry_count < r->high_water) {
        uint8_t *b = bucket_at(r, k);
        // Read before the add, because only a bucket that had room gains an entry.
        bool full = bp_cycle_bucket_get_count(b) == BP_CYCLE_BUCKET_ENTRIES;
        bp_cycle_bucket_add_entry(b, log, cluster, key);
        if (!full) r->entry_count++;
        return;
    }
    resize(r, log);
    if (r->entry_count >= r->high_water) set_marks(r);
    uint8_t *b = bucket_at(r, probe_target(r, key));
    bool full = bp_cycle_bucket_get_count(b) == BP_CYCLE_BUCKET_ENTRIES;
    bp_cycle_bucket_add_entry(b, log, cluster, key);
    if (!full) r->entry_count++;
}

// Needs the buckets and marks from size_for first. Entries whose cluster is 0 are skipped, and the
// mask is kept so that expand can restore it.
void fill(bp_compact_cycle *r, ml_log *log, bp_cycle_t *image) {
    r->entry_count = 0;
    r->mask_bits = int32_t(bp_cycle_get_mask_bits(image));
    r->mask = bp_cycle_get_mask(image);
    uint32_t b = bp_cycle_get_bucket_count(image);
    for (uint32_t k = 0; k < b; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(image, k);
        uint32_t n = bp_cycle_bucket_get_count(bucket);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t c = bp_cycle_bucket_get_cluster(bucket, i);
            if (c != 0) add_probing(r, log, c, bp_cycle_bucket_get_key(bucket, i));
        }
    }
}

// Overwrites the bucket pointer without freeing it, so a caller with an old array frees that
// first.
void size_for(bp_compact_cycle *r, uint32_t entries) {
    r->bucket_count = bp_compact_cycle_bucket_count(entries, r->target);
    set_marks(r);
    r->buckets = new_array(r->bucket_count);
}

}  // namespace

// Adds spare room of (100 - target) percent to the entries and divides by 42 a bucket, rounding
// up. For 1000 entries at target 80 that is 1200 / 42 = 28.6, so 29 buckets. The result is at
// least 1, because home_of divides by it.
uint32_t bp_compact_cycle_bucket_count(uint32_t n, uint32_t target) {
    if (n == 0) return 1;
    double b = ceil((double(100 - int32_t(target)) * (double(n) / 100.0) + double(n)) / 42.0);
    return b < 1 ? 1 : uint32_t(b);
}

// Entry counts at which the table is resized, as percentages of its slots. 29 buckets have 1218
// slots; with target 80 and tolerance 10, low is 70% or 853 and high is 90% or 1097, both rounded
// up. The 1000 entries that gave 29 buckets lie between them.
void bp_compact_cycle_marks(uint32_t buckets, uint32_t target, uint32_t tolerance, uint32_t *low, uint32_t *high) {
    double u = double(buckets) * 42.0 / 100.0;
    *high = uint32_t(ceil(double(target + tolerance) * u));
    double l = ceil(double(int32_t(target) - int32_t(tolerance)) * u);
    *low = l < 0 ? 0 : uint32_t(l);
}

// Builds the compact form from the caller's image, or from disk when image is null. A caller's
// image is never destroyed here, but pending changes are applied to it. On an error entry->form is
// left untouched.
ml_error_stack *bp_compact_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    int64_t target = bp_settings_get_integer(io.settings, BP_SETTINGS_INDEX_COMPACT_TARGET);
    int64_t tolerance = bp_settings_get_integer(io.settings, BP_SETTINGS_INDEX_COMPACT_TOLERANCE);
    // Keeps both marks within 0 to 100 percent and both values within their uint8_t fields: 80
    // with 10 passes, 95 with 10 is refused at 105.
    if (target + tolerance > 100 || target < tolerance || target > 100 || tolerance < 0) {
        ML_FAIL("Target fullness greater than 100%%");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Target fullness greater than 100%%");
    }
    uint32_t number = uint32_t(entry->number);
    bp_cycle_t *work = image;
    ml_error_stack *e = nullptr;
    if (work == nullptr) {
        e = bp_disk_cycle_read_new(number, io, &work);
        if (e != nullptr) return e;
    }
    bool changes = false;
    if (io.disk_cache != nullptr) {
        bp_disk_cache_cycle *record = nullptr;
        e = bp_index_disk_cache_fetch(io.disk_cache, io.log, number, true, &record);
        if (e != nullptr) {
            if (work != image) bp_cycle_destroy(work);
            return e;
        }
        // Noted before the record is released, since it decides below whether the record may be
        // consumed.
        changes = bp_disk_cache_cycle_get_total(record) > 0;
        bp_disk_cache_cycle_apply(record, io.log, work);
        bp_disk_cache_cycle_release(record);
    }
    auto *r = new bp_compact_cycle{};
    r->number = int32_t(number);
    r->capacity = bp_cycle_get_bucket_count(work) * BP_CYCLE_BUCKET_ENTRIES;
    r->target = uint8_t(target);
    r->tolerance = uint8_t(tolerance);
    // Counted after the changes were applied, so the table is sized for what it will hold.
    uint64_t entries = bp_cycle_count_entries(work);
    size_for(r, uint32_t(entries));
    entry->entry_count = entries;
    fill(r, io.log, work);
    if (work != image) bp_cycle_destroy(work);
    entry->form = r;
    // With changes applied the record waits for the next write of the cycle.
    if (io.disk_cache != nullptr && !changes) bp_cycle_cache_consume_record(io, number);
    return nullptr;
}

// Frees the form without writing it, so whatever must survive has to be flushed before. The form
// has to be present.
void bp_compact_cycle_unload(bp_cycle_cache_entry *entry) {
    bp_compact_cycle *r = record_of(entry);
    mem_aligned_free(r->buckets);
    delete r;
    entry->form = nullptr;
}

// Replaces the whole content of image. Buckets cannot be copied over, because homes depend on the
// bucket count, so each entry is added anew.
void bp_compact_cycle_expand(const bp_compact_cycle *record, bp_cycle_t *image, const bp_settings_t *settings,
                             ml_log *log) {
    if (record == nullptr) {
        ML_FAIL("Compact Cycle is NULL");
        return;
    }
    if (image == nullptr) {
        ML_FAIL("Cycle is NULL");
        return;
    }
    ML_ASSERT(record->entry_count <= record->capacity, "Entry count too high");
    bp_cycle_reset(image, settings, uint32_t(record->number), uint32_t(record->mask_bits), record->mask);
    for (uint32_t k = 0; k < record->bucket_count; k++) {
        uint8_t *b = record->buckets + uint64_t{k} * BP_CYCLE_BUCKET_SIZE;
        uint32_t n = bp_cycle_bucket_get_count(b);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t c = bp_cycle_bucket_get_cluster(b, i);
            if (c != 0) bp_cycle_add_entry(image, log, c, bp_cycle_bucket_get_key(b, i));
        }
    }
}

// The caller owns the image until check_in destroys it. The compact form stays in place meanwhile
// and does not see changes made to the image.
bp_cycle_t *bp_compact_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    bp_cycle_t *image = bp_cycle_create(io.settings, uint32_t(entry->number), 0, 0);
    bp_compact_cycle_expand(record_of(entry), image, io.settings, io.log);
    return image;
}

// Rebuilds the table from the image, writes the image and destroys it, even when the write fails.
// After a failed write the memory form already has the new content.
ml_error_stack *bp_compact_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t *image) {
    bp_compact_cycle *r = record_of(entry);
    mem_aligned_free(r->buckets);
    uint64_t entries = bp_cycle_count_entries(image);
    size_for(r, uint32_t(entries));
    fill(r, io.log, image);
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image);
    entry->entry_count = entries;
    bp_cycle_destroy(image);
    // Consumed only after a good write; before that the cycle on disk may still lack the record's
    // changes.
    if (e == nullptr) bp_cycle_cache_consume_record(io, uint32_t(entry->number));
    return e;
}

// The image is scratch space that stays the caller's, so one image can serve several flushes.
ml_error_stack *bp_compact_cycle_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            bp_cycle_t *image) {
    bp_compact_cycle_expand(record_of(entry), image, io.settings, io.log);
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image);
    if (e == nullptr) bp_cycle_cache_consume_record(io, uint32_t(entry->number));
    return e;
}

ml_error_stack *bp_compact_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    bp_cycle_t *image = bp_cycle_create(io.settings, uint32_t(entry->number), 0, 0);
    ml_error_stack *e = bp_compact_cycle_flush_into(entry, io, image);
    bp_cycle_destroy(image);
    return e;
}

// The context filled by the probe carries the bucket that add_entry_at uses. Nothing may change
// the table between the two calls, or the bucket may no longer be the right one.
ml_error_stack *bp_compact_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                        const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                        bp_cycle_lookup_context *context) {
    bp_compact_cycle *r = record_of(entry);
    if (r->buckets == nullptr) {
        ML_FAIL("Bucket is NULL");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Bucket is NULL");
    }
    return bp_memory_cycle_probe(io, r->buckets, r->bucket_count, match, key, matched, cluster, context);
}

void bp_compact_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                   bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key) {
    bp_compact_cycle *r = record_of(entry);
    // Guards the array access when the context comes from a larger table.
    if (context->bucket >= r->bucket_count) {
        ML_FAIL("Requested bucket larger than current number of buckets");
        return;
    }
    add_to_bucket(r, io.log, context->bucket, cluster, key);
    // The cache entry keeps its own count beside the record's; resizing touches only the record's.
    entry->entry_count++;
}

// The lookup runs only to fill the context. Its match result is ignored, so an entry for a key
// already present is added beside it.
void bp_compact_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                uint64_t key) {
    bp_cycle_lookup_context context{key, 0};
    bool matched = false;
    uint32_t found = 0;
    ml_error_stack *e = bp_compact_cycle_lookup(entry, io, bp_cycle_match{}, key, &matched, &found, &context);
    if (e != nullptr) {
        ML_FAIL("An error shouldn't occur here!");
        ml_error_stack_destroy(e);
        return;
    }
    bp_compact_cycle_add_entry_at(entry, io, &context, cluster, key);
}

// Removes the one entry with both this key and this cluster, as a key may name several clusters. A
// missing entry is logged only if report is set, and changes nothing.
void bp_compact_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                   uint64_t key, bool report) {
    bp_compact_cycle *r = record_of(entry);
    if (cluster == 0) {
        ML_FAIL("Cluster none.");
        return;
    }
    uint32_t d = home_of(r, key);
    bool found = false;
    for (uint32_t i = 0; i < r->bucket_count; i++) {
        uint8_t *b = bucket_at(r, d);
        uint32_t n = bp_cycle_bucket_get_count(b);
        for (uint32_t s = 0; s < n && !found; s++)
            found = bp_cycle_bucket_get_key(b, s) == key && bp_cycle_bucket_get_cluster(b, s) == cluster;
        // Leaves d on the bucket of the entry. A bucket with room ends the search, since the entry
        // would have been placed there.
        if (found || n < BP_CYCLE_BUCKET_ENTRIES) break;
        d = next_of(r, d);
    }
    if (!found) {
        if (io.log != nullptr && report)
            ML_LOG(io.log, ml_log_level::Warning, "Error deleting cycle entry, entry is missing.");
        return;
    }
    uint8_t *hole = bucket_at(r, d);
    bool was_full = bp_cycle_bucket_get_count(hole) == BP_CYCLE_BUCKET_ENTRIES;
    if (!bp_cycle_bucket_delete_entry(hole, nullptr, cluster, key, false)) {
        ML_FAIL("Entry was there a moment ago!");
        return;
    }
    r->entry_count--;
    // A hole in a full bucket would end later searches too early. Say buckets 3 and 4 are full and
    // 5 holds ten entries: after a delete from 3, a key with home 3 stored in 4 would no longer be
    // found. If the bucket had room before, no entry had passed it.
    if (was_full) {
        // Entries past the hole may have overflowed through it: take out the
        // run of buckets after it up to the first one that was not full and
        // place its entries again from their homes.
        std::vector<std::pair<uint64_t, uint32_t>> moved;
        uint32_t k = next_of(r, d);
        // Stops before coming back to the hole, even when every other bucket is full.
        for (uint32_t i = 1; i < r->bucket_count && k != d; i++) {
            uint8_t *b = bucket_at(r, k);
            uint32_t n = bp_cycle_bucket_get_count(b);
            for (uint32_t s = 0; s < n; s++) moved.emplace_back(bp_cycle_bucket_get_key(b, s), bp_cycle_bucket_get_cluster(b, s));
            memset(b, 0, BP_CYCLE_BUCKET_SIZE);
            r->entry_count -= n;
            // The first bucket with room is emptied too, as its entries may have overflowed
            // through the run; those beyond it cannot have.
            if (n < BP_CYCLE_BUCKET_ENTRIES) break;
            k = next_of(r, k);
        }
        for (const auto &m : moved)
            if (m.second != 0) place(r, io.log, m.second, m.first);
    }
    // Last, because resizing replaces the bucket array that the steps above point into.
    if (r->entry_count < r->low_water) resize(r, io.log);
    if (entry->entry_count > 0) entry->entry_count--;
}

// The size follows the bucket count, not the entry count, so it changes only when the table is
// resized.
void bp_compact_cycle_add_memory_usage(const bp_cycle_cache_entry *entry, bp_index_memory_usage *usage) {
    const bp_compact_cycle *r = record_of(entry);
    uint64_t m = uint64_t{r->bucket_count} * BP_CYCLE_BUCKET_SIZE + sizeof(bp_compact_cycle);
    usage->total += m;
    usage->memory_cycles += m;
}

// The record stays owned by the entry, and the pointer is dead after unload.
const bp_compact_cycle *bp_compact_cycle_record(const bp_cycle_cache_entry *entry) { return record_of(entry); }
