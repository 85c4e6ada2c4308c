// The Disk form of a cycle cache entry (see the header).
#include "blockpool/store/index/bp_disk_cycle.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_disk_cache_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Looks up, adds and deletes entries directly in the cycle's buckets on disk, using a bucket
// buffer lent by the caller and keeping only the entry count in memory. A lookup walks from the
// key's home bucket to the first one that is not full, and leaves that bucket in the buffer and
// its index in the context. An add then changes the buffer and writes it back to that index, so
// the buffer and context must pass untouched from the lookup to the add. Loading a pending record,
// some deletes and check-outs work on an image of the whole cycle instead. A null return means
// success.
constexpr uint32_t kStatFound = 79;
constexpr uint32_t kStatNotFound = 80;
constexpr uint32_t kStatOverflow = 81;
constexpr uint32_t kStatFull = 82;
constexpr uint32_t kStatError = 83;

void count(const bp_cycle_cache_io &io, uint32_t stat) {
    if (io.st != nullptr) bp_statistics_add(io.st, io.log, stat, 1);
}

ml_error_stack *logic(const char *text) { return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text); }

}  // namespace

// On success the caller owns the image and must hand it to bp_cycle_destroy or to a check-in.
ml_error_stack *bp_disk_cycle_read_new(uint32_t number, const bp_cycle_cache_io &io, bp_cycle_t **image) {
    // The read sets every byte (zeros past the end of the file), so the
    // image is not cleared first.
    *image = bp_cycle_create_unfilled(io.settings);
    ml_error_stack *e = bp_cycle_read(io.array, io.log, io.st, io.settings, *image, number);
    if (e != nullptr) {
        bp_cycle_destroy(*image);
        *image = nullptr;
    }
    return e;
}

ml_error_stack *bp_disk_cycle_lookup(uint32_t number, const bp_cycle_cache_io &io, bp_blob_budget_t *budget,
                                     const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                     bp_cycle_lookup_context *context, uint8_t *bucket) {
    *matched = false;
    *cluster = 0;
    if (bucket == nullptr) {
        ML_FAIL("Bucket must not be NULL.");
        return logic("Bucket must not be NULL.");
    }
    uint32_t b = bp_cycle_buckets_per_cycle(io.settings);
    uint32_t home = bp_cycle_home_bucket_settings(io.settings, key);
    uint32_t d = home;
    // The step limit ends the walk when no bucket has a free slot. With 4 buckets, all full, it
    // makes 4 reads and the home bucket is then read once more, 5 in all.
    for (uint32_t step = 0; step < b; step++) {
        ml_error_stack *e = bp_cycle_read_bucket(io.array, io.log, io.st, budget, bucket, number, d);
        // The context is set even when the read fails, so it names the bucket that was tried last.
        context->bucket = d;
        if (e != nullptr) {
            count(io, kStatError);
            return e;
        }
        // Without a match function the walk compares no keys and only finds the bucket an add
        // should use.
        if (match.fn != nullptr) {
            uint32_t n = bp_cycle_bucket_get_count(bucket);
            for (uint32_t i = 0; i < n; i++) {
                uint32_t c = bp_cycle_bucket_get_cluster(bucket, i);
                // An equal key is only a candidate: the callback decides with the cluster, and
                // after a miss the scan goes on, since several entries may share one key.
                if (bp_cycle_bucket_get_key(bucket, i) != key || c == 0) continue;
                bool hit = false;
                e = match.fn(match.user, io.log, match.blocklet, c, &hit);
                if (e != nullptr) {
                    count(io, kStatError);
                    return e;
                }
                if (hit) {
                    *matched = true;
                    *cluster = c;
                    count(io, kStatFound);
                    return nullptr;
                }
            }
        }
        // An add moves past a bucket only when it is full, so a free slot here proves that the key
        // was not pushed further on.
        if (!bp_cycle_bucket_is_full(bucket)) {
            count(io, kStatNotFound);
            return nullptr;
        }
        // Counted once for each full bucket passed, not once per lookup: a walk over three full
        // buckets adds 3.
        count(io, kStatOverflow);
        d = bp_cycle_next_bucket_settings(io.settings, d);
    }
    // The buffer holds the last bucket probed at this point. Reading the home bucket again makes
    // buffer and context agree, or a following add would write one bucket's content over another.
    context->bucket = home;
    count(io, kStatFull);
    return bp_cycle_read_bucket(io.array, io.log, io.st, budget, bucket, number, home);
}

// Must follow a lookup for the same key and cycle, with the buffer and context it left: the whole
// buffer is written to context->bucket.
ml_error_stack *bp_disk_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key,
                                           uint8_t *bucket) {
    if (bucket == nullptr) {
        ML_FAIL("Bucket must not be NULL.");
        return logic("Bucket must not be NULL.");
    }
    bp_cycle_bucket_add_entry(bucket, io.log, cluster, key);
    ml_error_stack *e = bp_cycle_write_bucket(io.array, io.log, io.st, bucket, uint32_t(entry->number), context->bucket);
    if (e == nullptr) entry->entry_count++;
    return e;
}

ml_error_stack *bp_disk_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                        uint64_t key, uint8_t *bucket) {
    bp_cycle_lookup_context context{key, 0};
    bool matched = false;
    uint32_t found = 0;
    // An empty match turns the lookup into a search for a free slot, so this add does not notice
    // whether the entry is already stored.
    ml_error_stack *e = bp_disk_cycle_lookup(uint32_t(entry->number), io, nullptr, bp_cycle_match{}, key, &matched,
                                             &found, &context, bucket);
    if (e != nullptr) return e;
    return bp_disk_cycle_add_entry_at(entry, io, &context, cluster, key, bucket);
}

ml_error_stack *bp_disk_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           uint32_t cluster, uint64_t key, uint8_t *bucket, bool report) {
    if (bucket == nullptr) {
        ML_FAIL("Bucket must not be NULL.");
        return logic("Bucket must not be NULL.");
    }
    uint32_t number = uint32_t(entry->number);
    uint32_t home = bp_cycle_home_bucket_settings(io.settings, key);
    ml_error_stack *e = bp_cycle_read_bucket(io.array, io.log, io.st, nullptr, bucket, number, home);
    if (e != nullptr) return e;
    // A full home bucket may have sent entries on to later buckets. Taking one out of it alone
    // would leave a free slot, at which later lookups would stop and miss those entries, so the
    // delete is done on the whole image.
    if (bp_cycle_bucket_is_full(bucket)) {
        bp_cycle_t *image = nullptr;
        e = bp_disk_cycle_read_new(number, io, &image);
        if (e != nullptr) return e;
        // The cycle is written back only when an entry was really removed.
        if (bp_cycle_delete_entry(image, io.log, cluster, key, report)) {
            e = bp_cycle_write(io.array, io.log, io.st, image);
            if (e == nullptr && entry->entry_count > 0) entry->entry_count--;
        }
        bp_cycle_destroy(image);
        return e;
    }
    // The home bucket has a free slot, so an entry missing here is nowhere in the cycle; that
    // counts as success and nothing is written.
    if (!bp_cycle_bucket_delete_entry(bucket, io.log, cluster, key, report)) return nullptr;
    e = bp_cycle_write_bucket(io.array, io.log, io.st, bucket, number, home);
    // The test against 0 keeps the unsigned count from wrapping.
    if (e == nullptr && entry->entry_count > 0) entry->entry_count--;
    return e;
}

// Applies the cycle's pending disk-cache record, if it has entries, to index_data. A given image
// is updated and stays the caller's; with null, a temporary one is read and destroyed here.
ml_error_stack *bp_disk_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    if (io.disk_cache == nullptr) return nullptr;
    uint32_t number = uint32_t(entry->number);
    bp_disk_cache_cycle *record = nullptr;
    ml_error_stack *e = bp_index_disk_cache_fetch(io.disk_cache, io.log, number, true, &record);
    if (e != nullptr) return e;
    if (bp_disk_cache_cycle_get_total(record) > 0) {
        bp_cycle_t *work = image;
        if (work == nullptr) e = bp_disk_cycle_read_new(number, io, &work);
        if (e == nullptr) {
            bp_disk_cache_cycle_apply(record, io.log, work);
            e = bp_cycle_write(io.array, io.log, io.st, work);
            if (e == nullptr) entry->entry_count = bp_cycle_count_entries(work);
            if (work != image) bp_cycle_destroy(work);
        }
    }
    bp_disk_cache_cycle_release(record);
    // Consumed only after the changes were written, so a failure leaves the record to be applied
    // again at a later load. A record without entries is consumed too.
    if (e == nullptr) bp_cycle_cache_consume_record(io, number);
    return e;
}

ml_error_stack *bp_disk_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                        bp_cycle_t **image) {
    return bp_disk_cycle_read_new(uint32_t(entry->number), io, image);
}

// Ends a check-out and takes over the image: it is destroyed whether or not the write succeeds, so
// the caller must not use it afterwards.
ml_error_stack *bp_disk_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    ml_error_stack *e = bp_cycle_write(io.array, io.log, io.st, image);
    entry->entry_count = bp_cycle_count_entries(image);
    bp_cycle_destroy(image);
    return e;
}
