// Cycle cache entries: the mode of a cycle and the dispatch of its
// operations to the Disk, Hybrid, Memory and Compact forms (see the header).
#include "blockpool/store/index/bp_cycle_cache.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_compact_cycle.h"
#include "blockpool/store/index/bp_disk_cycle.h"
#include "blockpool/store/index/bp_hybrid_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_memory_cycle.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"

namespace {

// Names the load timing that bp_cycle_cache_create registers and bp_cycle_cache_ensure_loaded
// records; loads made through loaded or directly through bp_cycle_cache_load are not timed under
// it.
constexpr const char *kMetricLoad = "cycle cache load";

// The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
ml_error_stack *logic(const char *text) { return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text); }

// Answers a dispatch on a mode that has no case. The error follows ML_FAIL so that the caller
// still gets a failure when ML_FAIL returns.
ml_error_stack *unknown_mode() {
    ML_FAIL("Unknown index cache mode.");
    return logic("Unknown index cache mode.");
}

// True when the entry is free to use. The response to false is the caller's: the flushes turn it
// into a logic error, while release and set_mode return without a change.
bool not_checked_out(const bp_cycle_cache_entry *entry) {
    if (!entry->checked_out) return true;
    ML_FAIL("Cycle is checked out.");
    return false;
}

// Loads on first use, so the operations below also work on an entry that was never loaded or was
// released. It does not test checked_out, and it has no image to offer, so the form must get the
// cycle through io.
ml_error_stack *loaded(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    if (entry->loaded) return nullptr;
    return bp_cycle_cache_load(entry, io, nullptr);
}

}  // namespace

// Failures stay here rather than reaching the caller: the cycle's changes are already in
// index_data at this point, so the write itself has succeeded.
void bp_cycle_cache_consume_record(const bp_cycle_cache_io &io, uint32_t number) {
    if (io.disk_cache == nullptr) return;
    ml_error_stack *e = bp_index_disk_cache_consume(io.disk_cache, io.log, number);
    if (e == nullptr) return;
    // The log may be null, in which case the failure is dropped; the error is owned here and
    // destroyed either way.
    if (io.log != nullptr)
        ML_LOG(io.log, ml_log_level::Warning, "Index disk cache: %s", ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
}

// Does no input: the entry starts unloaded, not checked out and with a null form, and the first
// operation that needs the cycle loads it.
bp_cycle_cache_entry *bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count,
                                            uint64_t split_threshold) {
    ml_metrics_register(kMetricLoad);
    // The values follow the field order of bp_cycle_cache_entry; the first 0 is checked_out and
    // the second is loaded. A field added or moved there must be matched here.
    return new bp_cycle_cache_entry{BP_CYCLE_CACHE_MAGIC1, int32_t(number), 0, entry_count, split_threshold, mode, 0,
                                    nullptr, BP_CYCLE_CACHE_MAGIC2};
}

// The two marks are the first and last fields, so an overwrite running in from either side tends
// to show. Destroy replaces them with their bit complements, which makes use of a destroyed entry
// fail here as long as its memory is not reused.
void bp_cycle_cache_check(const bp_cycle_cache_entry *entry) {
    if (entry == nullptr) {
        ML_FAIL("Cycle cache entry is NULL.");
        return;
    }
    ML_ASSERT(entry->magic1 == BP_CYCLE_CACHE_MAGIC1, "Cycle cache entry mag1.");
    ML_ASSERT(entry->magic2 == BP_CYCLE_CACHE_MAGIC2, "Cycle cache entry mag2.");
}

// Accepts null. No flush is issued, so a caller that wants pending changes written flushes before
// this.
void bp_cycle_cache_destroy(bp_cycle_cache_entry *entry) {
    if (entry == nullptr) return;
    bp_cycle_cache_check(entry);
    not_checked_out(entry);
    // Must come before the dead marks are set, because unload checks the marks again.
    if (entry->loaded) bp_cycle_cache_unload(entry);
    entry->magic1 = BP_CYCLE_CACHE_DEAD1;
    entry->magic2 = BP_CYCLE_CACHE_DEAD2;
    delete entry;
}

// The number is stored signed and converted back here: 0xFFFFFFFF is held as -1 and returned as
// 0xFFFFFFFF.
uint32_t bp_cycle_cache_get_number(const bp_cycle_cache_entry *entry) { return uint32_t(entry->number); }
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache_entry *entry) { return entry->mode; }
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache_entry *entry) { return entry->entry_count; }
bool bp_cycle_cache_is_loaded(const bp_cycle_cache_entry *entry) { return entry->loaded != 0; }
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache_entry *entry) { return entry->checked_out != 0; }

// Setting the present mode again is a no-op that keeps the loaded form, even on a checked-out
// entry. A real change drops the form without a flush and loads nothing; the next operation loads
// the cycle in the new form.
void bp_cycle_cache_set_mode(bp_cycle_cache_entry *entry, uint32_t mode) {
    bp_cycle_cache_check(entry);
    if (entry->mode == mode) return;
    if (!not_checked_out(entry)) return;
    // Unload picks the form's release function by entry->mode, so it has to run before the mode
    // changes; otherwise a Hybrid form, for example, would be handed to the Memory unload.
    if (entry->loaded) bp_cycle_cache_unload(entry);
    entry->mode = mode;
}

// Only a successful load sets the loaded flag, so after a failure the entry still counts as
// unloaded and the next operation tries again.
ml_error_stack *bp_cycle_cache_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    bp_cycle_cache_check(entry);
    // A second load is refused instead of ignored; callers that do not know the state use
    // bp_cycle_cache_ensure_loaded.
    if (entry->loaded) {
        ML_FAIL("Already loaded.");
        return logic("Already loaded.");
    }
    ml_error_stack *e = nullptr;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: e = bp_disk_cycle_load(entry, io, image); break;
    case BP_INDEX_CACHE_HYBRID: e = bp_hybrid_cycle_load(entry, io, image); break;
    case BP_INDEX_CACHE_MEMORY: e = bp_memory_cycle_load(entry, io, image); break;
    case BP_INDEX_CACHE_COMPACT: e = bp_compact_cycle_load(entry, io, image); break;
    default: ML_FAIL("Unknown cache mode."); return logic("Unknown cache mode.");
    }
    if (e == nullptr) entry->loaded = 1;
    return e;
}

// Drops the form without flushing it. Disk and Extended keep nothing in memory, so for them only
// the flag changes.
void bp_cycle_cache_unload(bp_cycle_cache_entry *entry) {
    bp_cycle_cache_check(entry);
    if (!entry->loaded) {
        ML_FAIL("Not loaded.");
        return;
    }
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: break;
    case BP_INDEX_CACHE_HYBRID: bp_hybrid_cycle_unload(entry); break;
    case BP_INDEX_CACHE_MEMORY: bp_memory_cycle_unload(entry); break;
    case BP_INDEX_CACHE_COMPACT: bp_compact_cycle_unload(entry); break;
    // Returns with loaded still set, since no form was released.
    default: ML_FAIL("Unknown cache mode."); return;
    }
    entry->loaded = 0;
}

// Unlike bp_cycle_cache_load, accepts an entry that is already loaded, and then leaves image
// unused.
ml_error_stack *bp_cycle_cache_ensure_loaded(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             bp_cycle_t *image) {
    bp_cycle_cache_check(entry);
    if (!not_checked_out(entry)) return logic("Cycle is checked out.");
    // Leaves before the clock is read, so the metric holds real loads only; failed loads are
    // recorded too.
    if (entry->loaded) return nullptr;
    uint64_t start = ml_metrics_now();
    ml_error_stack *e = bp_cycle_cache_load(entry, io, image);
    ml_metrics_record(kMetricLoad, start);
    return e;
}

// The tolerant unload: an unloaded entry is left as it is, and a checked-out one keeps its form.
// Nothing is flushed first.
void bp_cycle_cache_release(bp_cycle_cache_entry *entry) {
    bp_cycle_cache_check(entry);
    if (!not_checked_out(entry)) return;
    if (entry->loaded) bp_cycle_cache_unload(entry);
}

ml_error_stack *bp_cycle_cache_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io) {
    bp_cycle_cache_check(entry);
    if (!not_checked_out(entry)) return logic("Cycle is checked out.");
    // An unloaded entry holds no changes, so this is success and does not trigger a load.
    if (!entry->loaded) return nullptr;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: return nullptr;
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_flush(entry, io);
    case BP_INDEX_CACHE_MEMORY: return bp_memory_cycle_flush(entry, io);
    case BP_INDEX_CACHE_COMPACT: return bp_compact_cycle_flush(entry, io);
    default: return unknown_mode();
    }
}

// Only Hybrid and Compact receive spare. Memory goes through the same flush as
// bp_cycle_cache_flush, and Disk and Extended have nothing to write.
ml_error_stack *bp_cycle_cache_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t *spare) {
    bp_cycle_cache_check(entry);
    if (!not_checked_out(entry)) return logic("Cycle is checked out.");
    if (!entry->loaded) return nullptr;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: return nullptr;
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_flush_into(entry, io, spare);
    case BP_INDEX_CACHE_MEMORY: return bp_memory_cycle_flush(entry, io);
    case BP_INDEX_CACHE_COMPACT: return bp_compact_cycle_flush_into(entry, io, spare);
    default: return unknown_mode();
    }
}

// On success the entry stays checked out until bp_cycle_cache_check_in gets the image back;
// meanwhile flush, release and mode changes are refused.
ml_error_stack *bp_cycle_cache_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                         bp_cycle_t **image) {
    bp_cycle_cache_check(entry);
    *image = nullptr;
    if (entry->checked_out) {
        ML_FAIL("Cycle is already checked out.");
        return logic("Cycle is already checked out.");
    }
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: e = bp_disk_cycle_check_out(entry, io, image); break;
    case BP_INDEX_CACHE_HYBRID: e = bp_hybrid_cycle_check_out(entry, io, image); break;
    // The Memory and Compact forms report no error, so e keeps the null left by the successful
    // load.
    case BP_INDEX_CACHE_MEMORY: *image = bp_memory_cycle_check_out(entry); break;
    case BP_INDEX_CACHE_COMPACT: *image = bp_compact_cycle_check_out(entry, io); break;
    default: return unknown_mode();
    }
    // Set only on success, so a failed check-out leaves the entry free and no check-in is due.
    if (e == nullptr) entry->checked_out = 1;
    return e;
}

ml_error_stack *bp_cycle_cache_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image) {
    bp_cycle_cache_check(entry);
    // Tested before any state changes: if entry 7 is given the image of cycle 9, the entry stays
    // checked out and the image is not destroyed, so the right one can still be checked in.
    if (image == nullptr || bp_cycle_get_number(image) != uint32_t(entry->number)) {
        ML_FAIL("The cycle cache is caching a different cycle!");
        return logic("The cycle cache is caching a different cycle!");
    }
    if (!entry->checked_out) {
        ML_FAIL("Cycle is not checked out.");
        return logic("Cycle is not checked out.");
    }
    // Cleared before the form takes the image, so the entry is no longer checked out even when the
    // rest fails; a second check-in would be rejected.
    entry->checked_out = 0;
    // Check-out left the entry loaded, but bp_cycle_cache_unload does not test checked_out, so the
    // form may have to be loaded again.
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) {
        // No form will receive the image after a failed load, so it is destroyed here, except in
        // Memory mode, where it is left alone.
        if (entry->mode != BP_INDEX_CACHE_MEMORY) bp_cycle_destroy(image);
        return e;
    }
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: return bp_disk_cycle_check_in(entry, io, image);
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_check_in(entry, io, image);
    case BP_INDEX_CACHE_MEMORY: return bp_memory_cycle_check_in(entry, io, image);
    case BP_INDEX_CACHE_COMPACT: return bp_compact_cycle_check_in(entry, io, image);
    default: return unknown_mode();
    }
}

// Loads the cycle if needed. Only the Disk form is given bucket; the Memory and Compact adds
// return no error, so they count as success.
ml_error_stack *bp_cycle_cache_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                         uint64_t key, uint8_t *bucket) {
    bp_cycle_cache_check(entry);
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: return bp_disk_cycle_add_entry(entry, io, cluster, key, bucket);
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_add_entry(entry, io, cluster, key);
    case BP_INDEX_CACHE_MEMORY: bp_memory_cycle_add_entry(entry, io, cluster, key); return nullptr;
    case BP_INDEX_CACHE_COMPACT: bp_compact_cycle_add_entry(entry, io, cluster, key); return nullptr;
    default: return unknown_mode();
    }
}

// Adds at the position an earlier lookup of the same key left in context, which spares the form a
// new probe. The context serves one add.
ml_error_stack *bp_cycle_cache_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key,
                                            uint8_t *bucket) {
    bp_cycle_cache_check(entry);
    // A position found for another key may lie outside this key's probe path. The context is left
    // as it was on this refusal.
    if (context->key != key) {
        ML_FAIL("Context does not match blocklet.");
        return logic("Context does not match blocklet.");
    }
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) {
        context->key = 0;
        return e;
    }
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: e = bp_disk_cycle_add_entry_at(entry, io, context, cluster, key, bucket); break;
    // Hybrid takes no position; the context serves only for the key check here.
    case BP_INDEX_CACHE_HYBRID: e = bp_hybrid_cycle_add_entry(entry, io, cluster, key); break;
    case BP_INDEX_CACHE_MEMORY: bp_memory_cycle_add_entry_at(entry, io, context, cluster, key); break;
    case BP_INDEX_CACHE_COMPACT: bp_compact_cycle_add_entry_at(entry, io, context, cluster, key); break;
    default: e = unknown_mode();
    }
    // Reached by every mode, failed adds included, which is why the cases break instead of
    // returning. The add may have changed the bucket: one with 41 entries is full at 42, so the
    // old position must not be used again.
    context->key = 0;
    return e;
}

ml_error_stack *bp_cycle_cache_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            uint32_t cluster, uint64_t key, uint8_t *bucket, bool report) {
    bp_cycle_cache_check(entry);
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED: return bp_disk_cycle_delete_entry(entry, io, cluster, key, bucket, report);
    // Hybrid receives neither bucket nor report, so report has no effect in this mode.
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_delete_entry(entry, io, cluster, key);
    case BP_INDEX_CACHE_MEMORY: bp_memory_cycle_delete_entry(entry, io, cluster, key, report); return nullptr;
    case BP_INDEX_CACHE_COMPACT: bp_compact_cycle_delete_entry(entry, io, cluster, key, report); return nullptr;
    default: return unknown_mode();
    }
}

// The outputs are preset, so an error before the search leaves matched false and cluster 0, a
// number that never stands in an entry.
ml_error_stack *bp_cycle_cache_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_blob_budget_t *budget,
                                      const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                      bp_cycle_lookup_context *context, uint8_t *bucket) {
    bp_cycle_cache_check(entry);
    *matched = false;
    *cluster = 0;
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_EXTENDED:
        return bp_disk_cycle_lookup(uint32_t(entry->number), io, budget, match, key, matched, cluster, context, bucket);
    // Hybrid is not given the context, so a lookup here does not position it for
    // bp_cycle_cache_add_entry_at.
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_lookup(entry, io, budget, match, key, matched, cluster, bucket);
    case BP_INDEX_CACHE_MEMORY: return bp_memory_cycle_lookup(entry, io, match, key, matched, cluster, context);
    case BP_INDEX_CACHE_COMPACT: return bp_compact_cycle_lookup(entry, io, match, key, matched, cluster, context);
    default: return unknown_mode();
    }
}

// First half of a split lookup: an unknown status tells the caller to go on with
// bp_cycle_cache_lookup_disk, while found or absent is final.
ml_error_stack *bp_cycle_cache_lookup_memory(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             const bp_cycle_match &match, uint64_t key, uint32_t *status,
                                             uint32_t *cluster, bp_cycle_lookup_context *context, uint8_t *bucket) {
    bp_cycle_cache_check(entry);
    *status = BP_INDEX_LOOKUP_UNKNOWN;
    *cluster = 0;
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    bool matched = false;
    switch (entry->mode) {
    // Nothing is in memory to search, so the status stays unknown.
    case BP_INDEX_CACHE_DISK: return nullptr;
    // Hybrid sets the status itself, because its memory may not settle the question; it bypasses
    // the conversion below.
    case BP_INDEX_CACHE_HYBRID: return bp_hybrid_cycle_lookup_memory(entry, io, match, key, status, cluster);
    case BP_INDEX_CACHE_MEMORY: e = bp_memory_cycle_lookup(entry, io, match, key, &matched, cluster, context); break;
    case BP_INDEX_CACHE_COMPACT: e = bp_compact_cycle_lookup(entry, io, match, key, &matched, cluster, context); break;
    case BP_INDEX_CACHE_EXTENDED:
        // Extended searches the disk buckets here, with no budget, and so gives a definite answer.
        e = bp_disk_cycle_lookup(uint32_t(entry->number), io, nullptr, match, key, &matched, cluster, context, bucket);
        break;
    default: return unknown_mode();
    }
    // Turns a completed search into found or absent; after an error the status stays unknown.
    if (e == nullptr) *status = matched ? BP_INDEX_LOOKUP_FOUND : BP_INDEX_LOOKUP_ABSENT;
    return e;
}

// Second half of the split lookup. For Hybrid it reads only the disk buckets: the search gets the
// cycle number, not the entry, so entries still in the write cache are found only by
// bp_cycle_cache_lookup_memory.
ml_error_stack *bp_cycle_cache_lookup_disk(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_blob_budget_t *budget, const bp_cycle_match &match, uint64_t key,
                                           bool *matched, uint32_t *cluster, bp_cycle_lookup_context *context,
                                           uint8_t *bucket) {
    bp_cycle_cache_check(entry);
    *matched = false;
    *cluster = 0;
    ml_error_stack *e = loaded(entry, io);
    if (e != nullptr) return e;
    switch (entry->mode) {
    case BP_INDEX_CACHE_DISK:
    case BP_INDEX_CACHE_HYBRID:
        return bp_disk_cycle_lookup(uint32_t(entry->number), io, budget, match, key, matched, cluster, context, bucket);
    case BP_INDEX_CACHE_MEMORY:
    case BP_INDEX_CACHE_COMPACT:
    // These modes were already answered in full by the memory half, so not found here does not
    // mean that the key is absent.
    case BP_INDEX_CACHE_EXTENDED: return nullptr;
    default: return unknown_mode();
    }
}

void bp_cycle_cache_add_memory_usage(const bp_cycle_cache_entry *entry, const bp_settings_t *settings,
                                     bp_index_memory_usage *usage) {
    bp_cycle_cache_check(entry);
    // Counted for unloaded entries as well, as a fixed figure rather than the size of the struct.
    usage->total += BP_CYCLE_CACHE_ENTRY_MEMORY;
    if (!entry->loaded) return;
    switch (entry->mode) {
    case BP_INDEX_CACHE_HYBRID: bp_hybrid_cycle_add_memory_usage(entry, usage); break;
    // A whole image counts in both total and memory_cycles. With 3 buckets it is 512 x 4 = 2048
    // bytes, so total grows by 2104 with the entry's 56.
    case BP_INDEX_CACHE_MEMORY: {
        uint64_t m = bp_cycle_size(settings);
        usage->total += m;
        usage->memory_cycles += m;
        break;
    }
    case BP_INDEX_CACHE_COMPACT: bp_compact_cycle_add_memory_usage(entry, usage); break;
    // Disk and Extended hold nothing beyond the entry itself.
    default: break;
    }
}
