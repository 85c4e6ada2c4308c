// The Hybrid form of a cycle cache entry (see the header).
#include "blockpool/store/index/bp_hybrid_cycle.h"

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_disk_cache_cycle.h"
#include "blockpool/store/index/bp_disk_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_le.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Holds a cycle's recent changes in a write cache in front of the copy on disk, and answers
// lookups from memory where it can. Load builds the record behind entry->form, and the other
// functions fetch it from there, so load must succeed before they are called and unload comes
// last. Adds and deletes fill the write cache; when it is full, the next change first folds it
// into the cycle image and writes that. A lookup goes on to the disk only when bitmap and write
// cache leave the answer open. The fold is shared by the flushes to index_data and the check-out.
constexpr uint32_t kStatBitmapTest = 34;
constexpr uint32_t kStatBitmapHit = 35;

bp_hybrid_cycle *record_of(const bp_cycle_cache_entry *entry) {
    auto *h = static_cast<bp_hybrid_cycle *>(entry->form);
    ML_ASSERT(h != nullptr && h->magic1 == BP_HYBRID_CYCLE_MAGIC1 && h->magic2 == BP_HYBRID_CYCLE_MAGIC2,
              "Hybrid cycle is damaged.");
    return h;
}

// The bitmap is finalised only when has_bitmap is set, because load initialises it only then.
void free_record(bp_hybrid_cycle *h) {
    if (h->has_bitmap) bp_bitmap_finalise(&h->bitmap);
    bp_index_write_cache_finalise(&h->write_cache);
    h->magic1 = BP_HYBRID_CYCLE_DEAD1;
    h->magic2 = BP_HYBRID_CYCLE_DEAD2;
    delete h;
}

// Folds the write cache into image and writes it; the write cache is reset
// and the cycle's disk-cache record consumed only once the write succeeded.
ml_error_stack *fold(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_hybrid_cycle *h, bp_cycle_t *image) {
    bp_index_write_cache *wc = &h->write_cache;
    uint16_t n = bp_index_write_cache_get_new_count(wc), d = bp_index_write_cache_get_deleted_count(wc);
    // With no changes the image stays as it was read, nothing is written, and the entry count is
    // left alone.
    if (n + d == 0) return nullptr;
    // Deletes go first, so an entry that was deleted and then added again is still in the image
    // afterwards.
    if (d > 0) bp_cycle_delete_entries(image, io.log, bp_index_write_cache_get_deleted_entries(wc), d, false);
    if (n > 0) bp_cycle_add_entries(image, io.log, bp_index_write_cache_get_new_entries(wc), n);
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image);
    if (e != nullptr) return e;
    bp_index_write_cache_reset(wc);
    entry->entry_count = bp_cycle_count_entries(image);
    bp_cycle_cache_consume_record(io, uint32_t(entry->number));
    return nullptr;
}

void add_new_keys(bp_hybrid_cycle *h) {
    const uint8_t *p = bp_index_write_cache_get_new_entries(&h->write_cache);
    uint16_t n = bp_index_write_cache_get_new_count(&h->write_cache);
    for (uint16_t i = 0; i < n; i++) {
        // Each entry is 12 bytes with the key in its first 8, so entry 2 is read at offset 24; the
        // cluster behind the key is not needed.
        bp_bitmap_add(&h->bitmap, bp_le_get64(p + 12 * i));
    }
}

}  // namespace

// Builds the record from the cycle on disk, or from the image given, plus any pending disk-cache
// record. entry->form is set only at the very end, so a failed load frees everything made here and
// leaves the entry unchanged. An image passed in remains the caller's.
ml_error_stack *bp_hybrid_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    uint32_t number = uint32_t(entry->number);
    auto *h = new bp_hybrid_cycle{};
    h->magic1 = BP_HYBRID_CYCLE_MAGIC1;
    h->magic2 = BP_HYBRID_CYCLE_MAGIC2;
    h->has_bitmap = bp_settings_get_integer(io.settings, BP_SETTINGS_BITMAP_SIZE) > 0;
    if (h->has_bitmap) bp_bitmap_init(&h->bitmap, io.settings, entry->split_threshold);
    bp_index_write_cache_init(&h->write_cache, io.settings, number);
    bp_cycle_t *work = image;
    ml_error_stack *e = nullptr;
    if (work == nullptr) e = bp_disk_cycle_read_new(number, io, &work);
    bp_disk_cache_cycle *record = nullptr;
    if (e == nullptr && io.disk_cache != nullptr) e = bp_index_disk_cache_fetch(io.disk_cache, io.log, number, true, &record);
    if (e == nullptr && record != nullptr) {
        uint64_t total = bp_disk_cache_cycle_get_total(record);
        if (total == 0) {
            // An empty record holds no changes that could be lost, so it need not stay pending.
            bp_cycle_cache_consume_record(io, number);
        } else if (bp_index_write_cache_has_room(&h->write_cache, total)) {
            // The record stays pending until the write cache is folded or
            // saved again: until then its changes are only in memory.
            if (!bp_disk_cache_cycle_move_to_write_cache(record, work, &h->write_cache) && io.log != nullptr)
                ML_LOG(io.log, ml_log_level::Warning, "Index disk cache cycle %u did not fit its write cache.", number);
        } else {
            // A record too large for the write cache goes straight into the image. With room for
            // 10 entries and a record of 25, all 25 are applied and written at once, and the
            // record is consumed only after that write.
            bp_disk_cache_cycle_apply(record, io.log, work);
            e = bp_cycle_write(io.array, io.log, io.st, work);
            if (e == nullptr) bp_cycle_cache_consume_record(io, number);
        }
    }
    // The record is still null when there is no disk cache or an earlier step failed; release
    // accepts that.
    bp_disk_cache_cycle_release(record);
    if (e != nullptr) {
        // When the read failed and no image was given, both pointers are null and equal, so
        // nothing is destroyed.
        if (work != image) bp_cycle_destroy(work);
        free_record(h);
        return e;
    }
    if (h->has_bitmap) {
        // The rebuild sees only the image. Keys moved into the write cache are not in it and must
        // be added afterwards, or lookups would report them absent.
        bp_bitmap_rebuild(&h->bitmap, io.log, work);
        add_new_keys(h);
    }
    // Worked out signed, because deletes may outnumber the entries: 5 in the image, 2 new and 8
    // deleted give -1, which is stored as 0.
    int64_t count = int64_t(bp_cycle_count_entries(work)) + bp_index_write_cache_get_new_count(&h->write_cache) -
                    bp_index_write_cache_get_deleted_count(&h->write_cache);
    entry->entry_count = count < 0 ? 0 : uint64_t(count);
    if (work != image) bp_cycle_destroy(work);
    entry->form = h;
    return nullptr;
}

// Writes nothing: changes held only in the write cache are lost, so flush first if they must be
// kept.
void bp_hybrid_cycle_unload(bp_cycle_cache_entry *entry) {
    free_record(record_of(entry));
    entry->form = nullptr;
}

ml_error_stack *bp_hybrid_cycle_flush_to_disk(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    bp_hybrid_cycle *h = record_of(entry);
    if (bp_index_write_cache_get_total(&h->write_cache) == 0) return nullptr;
    // Taken before the fold, which resets the write cache and with it this count.
    uint16_t deleted = bp_index_write_cache_get_deleted_count(&h->write_cache);
    bp_cycle_t *image = nullptr;
    ml_error_stack *e = bp_disk_cycle_read_new(uint32_t(entry->number), io, &image);
    if (e != nullptr) return e;
    e = fold(entry, io, h, image);
    // Added keys entered the bitmap when they were added, so only deletes call for a rebuild; it
    // clears keys that would otherwise cost needless disk reads.
    if (e == nullptr && deleted > 0 && h->has_bitmap) bp_bitmap_rebuild(&h->bitmap, io.log, image);
    bp_cycle_destroy(image);
    return e;
}

// Saves to the disk cache only when there is one, saving is asked for, it has room for all changes
// and no record of this cycle is pending. In any other case the changes go to index_data.
ml_error_stack *bp_hybrid_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    bp_hybrid_cycle *h = record_of(entry);
    uint16_t total = bp_index_write_cache_get_total(&h->write_cache);
    // A pending record holds changes saved before: rewriting it in place
    // could drop them, so such a cycle is folded into index_data instead.
    if (io.disk_cache != nullptr && io.save_to_disk_cache && bp_index_disk_cache_has_room(io.disk_cache, total) &&
        !bp_index_disk_cache_is_pending(io.disk_cache, uint32_t(entry->number)))
        return bp_index_disk_cache_write_cycle(io.disk_cache, io.log, uint32_t(entry->number), &h->write_cache);
    return bp_hybrid_cycle_flush_to_disk(entry, io);
}

ml_error_stack *bp_hybrid_cycle_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_cycle_t *image) {
    bp_hybrid_cycle *h = record_of(entry);
    // The image is a work buffer lent by the caller. With nothing to flush it is not even read, so
    // after success it does not necessarily hold this cycle.
    if (bp_index_write_cache_get_total(&h->write_cache) == 0) return nullptr;
    ml_error_stack *e = bp_cycle_read(io.array, io.log, io.st, io.settings, image, uint32_t(entry->number));
    if (e != nullptr) return e;
    // The bitmap is not rebuilt here. Deleted keys left in it can cause extra disk reads but
    // cannot hide an entry.
    return fold(entry, io, h, image);
}

ml_error_stack *bp_hybrid_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                          uint64_t key) {
    bp_hybrid_cycle *h = record_of(entry);
    // Folding first frees a slot for the new entry. If that write fails, the error is returned
    // before bitmap, write cache or count are touched.
    if (bp_index_write_cache_is_full(&h->write_cache)) {
        ml_error_stack *e = bp_hybrid_cycle_flush_to_disk(entry, io);
        if (e != nullptr) return e;
    }
    // Without this bit a lookup would stop at the bitmap and never reach the new entry in the
    // write cache.
    if (h->has_bitmap) bp_bitmap_add(&h->bitmap, key);
    bp_index_write_cache_add_new(&h->write_cache, cluster, key);
    entry->entry_count++;
    return nullptr;
}

ml_error_stack *bp_hybrid_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             uint32_t cluster, uint64_t key) {
    bp_hybrid_cycle *h = record_of(entry);
    if (bp_index_write_cache_is_full(&h->write_cache)) {
        ml_error_stack *e = bp_hybrid_cycle_flush_to_disk(entry, io);
        if (e != nullptr) return e;
    }
    // The bitmap keeps the key, since another entry may share it. The disk is not asked whether
    // the entry exists, which is why the count is guarded against going below 0.
    bp_index_write_cache_add_deleted(&h->write_cache, cluster, key);
    if (entry->entry_count > 0) entry->entry_count--;
    return nullptr;
}

// The fold writes pending changes before the image is handed out, so image and disk agree and the
// write cache is empty. On success the caller owns the image until check-in.
ml_error_stack *bp_hybrid_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t **image) {
    bp_hybrid_cycle *h = record_of(entry);
    ml_error_stack *e = bp_disk_cycle_read_new(uint32_t(entry->number), io, image);
    if (e != nullptr) return e;
    e = fold(entry, io, h, *image);
    if (e != nullptr) {
        bp_cycle_destroy(*image);
        *image = nullptr;
    }
    return e;
}

ml_error_stack *bp_hybrid_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    bp_hybrid_cycle *h = record_of(entry);
    // Rebuilt from the image alone, which relies on the write cache still being empty since the
    // check-out. A key added in between would drop out of the bitmap and lookups would miss it.
    if (h->has_bitmap) bp_bitmap_rebuild(&h->bitmap, io.log, image);
    entry->entry_count = bp_cycle_count_entries(image);
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image);
    // The image is destroyed even when the write failed; the caller must not use it again.
    bp_cycle_destroy(image);
    return e;
}

ml_error_stack *bp_hybrid_cycle_lookup_memory(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                              const bp_cycle_match &match, uint64_t key, uint32_t *status,
                                              uint32_t *cluster) {
    bp_hybrid_cycle *h = record_of(entry);
    *cluster = 0;
    if (h->has_bitmap) {
        if (io.st != nullptr) bp_statistics_add(io.st, io.log, kStatBitmapTest, 1);
        // A negative test is final, because the bitmap holds the keys of both the image and the
        // write cache. A positive one proves nothing, as deleted keys may still be set, so the
        // search goes on.
        if (!bp_bitmap_test(&h->bitmap, key)) {
            *status = BP_INDEX_LOOKUP_ABSENT;
            return nullptr;
        }
        if (io.st != nullptr) bp_statistics_add(io.st, io.log, kStatBitmapHit, 1);
    }
    return bp_index_write_cache_lookup(&h->write_cache, io.log, key, match.user, match.fn, match.blocklet, io.st, status,
                                       cluster);
}

ml_error_stack *bp_hybrid_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                       bp_blob_budget_t *budget, const bp_cycle_match &match, uint64_t key,
                                       bool *matched, uint32_t *cluster, uint8_t *bucket) {
    uint32_t status = BP_INDEX_LOOKUP_UNKNOWN;
    *matched = false;
    ml_error_stack *e = bp_hybrid_cycle_lookup_memory(entry, io, match, key, &status, cluster);
    // Only UNKNOWN leads on to the disk. An error, FOUND or ABSENT ends the lookup here, and the
    // bucket buffer is then not used.
    if (e != nullptr || status != BP_INDEX_LOOKUP_UNKNOWN) {
        *matched = e == nullptr && status == BP_INDEX_LOOKUP_FOUND;
        return e;
    }
    // The context stays local: adds go to the write cache in this form, so no caller needs the
    // bucket where the probe ended.
    bp_cycle_lookup_context own{key, 0};
    return bp_disk_cycle_lookup(uint32_t(entry->number), io, budget, match, key, matched, cluster, &own, bucket);
}

bool bp_hybrid_cycle_split_ready(const bp_cycle_cache_entry *entry) {
    bp_hybrid_cycle *h = record_of(entry);
    // True with 0 or 1 new entries or with a full write cache; with 2 or more new entries and room
    // left it is false.
    return bp_index_write_cache_is_full(&h->write_cache) || bp_index_write_cache_get_new_count(&h->write_cache) < 2;
}

void bp_hybrid_cycle_add_memory_usage(const bp_cycle_cache_entry *entry, bp_index_memory_usage *usage) {
    bp_hybrid_cycle *h = record_of(entry);
    uint64_t wc = bp_index_write_cache_get_memory_size(&h->write_cache);
    uint64_t bm = h->has_bitmap ? bp_bitmap_get_memory_size(&h->bitmap) : 0;
    // Adds to the running sums, so the caller must zero usage before the first entry. With a write
    // cache of 1000 bytes and a bitmap of 500, total grows by 1516, 16 more than the two parts
    // together.
    usage->total += wc + bm + 16;
    usage->write_caches += wc;
    usage->bitmaps += bm;
}
