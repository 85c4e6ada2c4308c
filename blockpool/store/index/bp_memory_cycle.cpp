// The Memory form of a cycle cache entry (see the header).
#include "blockpool/store/index/bp_memory_cycle.h"

#include <string.h>

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_disk_cache_cycle.h"
#include "blockpool/store/index/bp_disk_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Keeps a cycle as one whole image in entry->form and does lookups and changes there. Loading
// takes the image from the caller or from disk and merges the cycle's disk cache record into it; a
// flush writes the image and then consumes the record. A lookup leaves in its context the bucket
// where it ended, which is where a following add puts the entry. The entry count is recounted on
// load and check-in and adjusted by adds and deletes in between.
constexpr int64_t kSiftLru = 6;

bp_cycle_t *image_of(bp_cycle_cache_entry *entry) { return static_cast<bp_cycle_t *>(entry->form); }

}  // namespace

ml_error_stack *bp_memory_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    uint32_t number = uint32_t(entry->number);
    bp_cycle_t *own = nullptr;
    ml_error_stack *e = nullptr;
    if (image != nullptr) {
        own = bp_cycle_create_unfilled(io.settings);
        // The given image may differ in size from what the settings ask for: a longer one is cut,
        // a shorter one is filled up with zeros. It is only copied, so it is not freed here.
        const uint64_t size = bp_cycle_size(io.settings), copied = std::min(size, bp_cycle_size_of(image));
        memcpy(own, image, copied);
        memset(own + copied, 0, size - copied);
    } else {
        e = bp_disk_cycle_read_new(number, io, &own);
        if (e != nullptr) return e;
    }
    if (io.disk_cache != nullptr) {
        bp_disk_cache_cycle *record = nullptr;
        e = bp_index_disk_cache_fetch(io.disk_cache, io.log, number, true, &record);
        if (e != nullptr) {
            // The entry does not own the image yet, so it has to be freed here.
            bp_cycle_destroy(own);
            return e;
        }
        // A record with changes outlives the load, because the merged result exists only in memory
        // until bp_memory_cycle_flush has written it.
        bool changes = bp_disk_cache_cycle_get_total(record) > 0;
        bp_disk_cache_cycle_apply(record, io.log, own);
        bp_disk_cache_cycle_release(record);
        // Without changes nothing waits for a write: the record goes now.
        if (!changes) bp_cycle_cache_consume_record(io, number);
    }
    entry->entry_count = bp_cycle_count_entries(own);
    entry->form = own;
    return nullptr;
}

void bp_memory_cycle_unload(bp_cycle_cache_entry *entry) {
    bp_cycle_destroy(image_of(entry));
    entry->form = nullptr;
}

ml_error_stack *bp_memory_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image_of(entry));
    // Consumed only after a successful write; after a failed one the record still holds the
    // changes merged at load.
    if (e == nullptr) bp_cycle_cache_consume_record(io, uint32_t(entry->number));
    return e;
}

bp_cycle_t *bp_memory_cycle_check_out(bp_cycle_cache_entry *entry) { return image_of(entry); }

ml_error_stack *bp_memory_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    if (image != image_of(entry)) {
        ML_FAIL("Attempting to put wrong index cycle.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Attempting to put wrong index cycle.");
    }
    // The holder may have changed the image directly, past the add and delete functions, so the
    // count is taken anew.
    entry->entry_count = bp_cycle_count_entries(image);
    return bp_memory_cycle_flush(entry, io);
}

ml_error_stack *bp_memory_cycle_probe(const bp_cycle_cache_io &io, uint8_t *buckets, uint32_t bucket_count,
                                      const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                      bp_cycle_lookup_context *context) {
    *matched = false;
    *cluster = 0;
    // Only the low 32 bits of the key choose the home bucket. With 5 buckets, key 0x100000007 is
    // cut to 7 and starts at bucket 2; the probe then goes on to 3, 4, 0 and 1.
    uint32_t home = static_cast<uint32_t>(key) % bucket_count;
    uint32_t d = home;
    bool lru = bp_settings_get_integer(io.settings, BP_SETTINGS_INDEX_SIFT_METHOD) == kSiftLru;
    for (uint32_t step = 0; step < bucket_count; step++) {
        uint8_t *bucket = buckets + uint64_t{d} * BP_CYCLE_BUCKET_SIZE;
        context->bucket = d;
        if (match.fn != nullptr) {
            uint32_t n = bp_cycle_bucket_get_count(bucket);
            for (uint32_t i = 0; i < n; i++) {
                uint32_t c = bp_cycle_bucket_get_cluster(bucket, i);
                // Several entries may share a key, so a refused one does not end the search.
                // Entries with cluster 0 are passed over.
                if (bp_cycle_bucket_get_key(bucket, i) != key || c == 0) continue;
                bool hit = false;
                ml_error_stack *e = match.fn(match.user, io.log, match.blocklet, c, &hit);
                if (e != nullptr) return e;
                if (hit) {
                    *matched = true;
                    *cluster = c;
                    // This reorders the bucket being walked, which is harmless only because the
                    // loop is left right after it.
                    if (lru) bp_cycle_bucket_touch_entry(bucket, i);
                    return nullptr;
                }
            }
        }
        // A bucket with room ends the chain, as entries move on to the next bucket only past full
        // ones. The context already names this bucket, so an add can use it.
        if (!bp_cycle_bucket_is_full(bucket)) return nullptr;
        d = d + 1 == bucket_count ? 0 : d + 1;
    }
    // All buckets were full without a hit. The context goes back to the home bucket; otherwise it
    // would name the last one probed, such as 1 for home 2 of 5.
    context->bucket = home;
    return nullptr;
}

ml_error_stack *bp_memory_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                       const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                       bp_cycle_lookup_context *context) {
    bp_cycle_t *image = image_of(entry);
    return bp_memory_cycle_probe(io, bp_cycle_get_bucket(image, 0), bp_cycle_get_bucket_count(image), match, key,
                                 matched, cluster, context);
}

void bp_memory_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                  bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key) {
    bp_cycle_t *image = image_of(entry);
    // The bucket comes from an earlier lookup, so it is checked against the image as it is now. On
    // a mismatch nothing is added and the count stays.
    if (context->bucket >= bp_cycle_get_bucket_count(image)) {
        ML_FAIL("Requested bucket larger than current number of buckets");
        return;
    }
    bp_cycle_bucket_add_entry(bp_cycle_get_bucket(image, context->bucket), io.log, cluster, key);
    entry->entry_count++;
}

void bp_memory_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                               uint64_t key) {
    bp_cycle_lookup_context context{key, 0};
    bool matched = false;
    uint32_t found = 0;
    // An empty match has no callback, so the probe compares no entries and just finds the first
    // bucket with room. A duplicate of the key and cluster is therefore not noticed here.
    ml_error_stack *e = bp_memory_cycle_lookup(entry, io, bp_cycle_match{}, key, &matched, &found, &context);
    if (e != nullptr) {
        ML_FAIL("An error shouldn't occur here!");
        ml_error_stack_destroy(e);
        return;
    }
    bp_memory_cycle_add_entry_at(entry, io, &context, cluster, key);
}

void bp_memory_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                  uint64_t key, bool report) {
    // The count follows only a delete that reports success, and never drops below zero.
    if (bp_cycle_delete_entry(image_of(entry), io.log, cluster, key, report) && entry->entry_count > 0)
        entry->entry_count--;
}
