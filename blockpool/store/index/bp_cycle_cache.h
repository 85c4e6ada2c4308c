// The cycle cache entry of one index cycle: which index cache mode holds the
// cycle in memory, and the one set of operations (load, unload, flush,
// check-out and check-in, add, delete, lookups) carried out in the form that
// the mode selects: Disk (modes Disk and Extended: nothing in memory),
// Hybrid (a write cache and a bitmap), Memory (a whole image) and Compact
// (the entries in as few buckets as they need).
//
// Invariants: a checked-out entry is loaded and is neither loaded,
// unloaded, flushed nor changed in mode until it is checked in; form is
// null exactly when the entry is not loaded or its form keeps nothing.
//
// Durability: a load moves the cycle's pending index_cache.dat record into
// the cycle. The record is consumed only once its changes are in
// index_data: at once when the load writes the cycle (Disk form, or a
// record too large for a write cache), else at the form's next successful
// write of the cycle. Until then it stays pending, so a kill before that
// write reopens to the state of the last save. An entry is used only under
// its cycle's lock.
#pragma once

#include <stdint.h>

#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index_write_cache.h"

struct bp_blob_budget_t;
struct bp_index_disk_cache;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_disk_array;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_CYCLE_CACHE_MAGIC1 = 0xD7790156;
constexpr uint32_t BP_CYCLE_CACHE_MAGIC2 = 0xC213DB4D;
constexpr uint32_t BP_CYCLE_CACHE_DEAD1 = 0x2886FEA9;
constexpr uint32_t BP_CYCLE_CACHE_DEAD2 = 0x3DEC24B2;

// Index cache modes.
enum : uint32_t {
    BP_INDEX_CACHE_DISK = 0,
    BP_INDEX_CACHE_HYBRID = 1,
    BP_INDEX_CACHE_MEMORY = 2,
    BP_INDEX_CACHE_COMPACT = 3,
    BP_INDEX_CACHE_EXTENDED = 4,
};

struct bp_cycle_cache_entry {
    uint32_t magic1;
    int32_t number;
    uint8_t checked_out;
    uint64_t entry_count;
    uint64_t split_threshold;
    uint32_t mode;
    uint8_t loaded;
    void *form;
    uint32_t magic2;
};

// What every operation works with: the index's log, settings, statistics,
// index disk cache (may be null; loads fetch their records from it and
// consume them once written) and index data disk array. A Hybrid flush
// saves its write cache into the disk cache only when save_to_disk_cache is
// set.
struct bp_cycle_cache_io {
    ml_log *log;
    const bp_settings_t *settings;
    bp_statistics_t *st;
    bp_index_disk_cache *disk_cache;
    ml_disk_array *array;
    bool save_to_disk_cache = true;
};

// The cycle lock's result slot: the key looked up and the bucket where the
// probe ended (the hit, the first bucket with room, or the home bucket when
// all were full). An add at the context uses the bucket and clears the key.
struct bp_cycle_lookup_context {
    uint64_t key;
    uint32_t bucket;
};

// The match callback of a lookup and what it is called with; a null fn only
// positions the context.
struct bp_cycle_match {
    bp_index_match_fn fn;
    void *user;
    void *blocklet;
};

// Memory figures of the index, in bytes.
struct bp_index_memory_usage {
    uint64_t total;
    uint64_t bitmaps;
    uint64_t write_caches;
    uint64_t memory_cycles;
    uint64_t index_structures;
};

constexpr uint64_t BP_CYCLE_CACHE_ENTRY_MEMORY = 56;

bp_cycle_cache_entry *bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count,
                                            uint64_t split_threshold);
void bp_cycle_cache_destroy(bp_cycle_cache_entry *entry);
void bp_cycle_cache_check(const bp_cycle_cache_entry *entry);

uint32_t bp_cycle_cache_get_number(const bp_cycle_cache_entry *entry);
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache_entry *entry);
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache_entry *entry);
bool bp_cycle_cache_is_loaded(const bp_cycle_cache_entry *entry);
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache_entry *entry);
void bp_cycle_cache_set_mode(bp_cycle_cache_entry *entry, uint32_t mode);

// image, when given, is the cycle's current image, used instead of a read.
ml_error_stack *bp_cycle_cache_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
void bp_cycle_cache_unload(bp_cycle_cache_entry *entry);
ml_error_stack *bp_cycle_cache_ensure_loaded(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             bp_cycle_t *image);
void bp_cycle_cache_release(bp_cycle_cache_entry *entry);
// Hybrid saves its write cache into io.disk_cache when one is given and has
// room, else folds it into index_data.
ml_error_stack *bp_cycle_cache_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
// Always into index_data, spare as the work image.
ml_error_stack *bp_cycle_cache_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t *spare);
ml_error_stack *bp_cycle_cache_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                         bp_cycle_t **image);
ml_error_stack *bp_cycle_cache_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);

ml_error_stack *bp_cycle_cache_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                         uint64_t key, uint8_t *bucket);
ml_error_stack *bp_cycle_cache_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key,
                                            uint8_t *bucket);
ml_error_stack *bp_cycle_cache_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            uint32_t cluster, uint64_t key, uint8_t *bucket, bool report);
// Full lookup: matched and cluster of the candidate the callback accepted.
ml_error_stack *bp_cycle_cache_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_blob_budget_t *budget,
                                      const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                      bp_cycle_lookup_context *context, uint8_t *bucket);
// Without disk reads (Extended reads all the same): status 0 found, 1
// absent, 2 unknown.
ml_error_stack *bp_cycle_cache_lookup_memory(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             const bp_cycle_match &match, uint64_t key, uint32_t *status,
                                             uint32_t *cluster, bp_cycle_lookup_context *context, uint8_t *bucket);
// The disk part: Disk and Hybrid read buckets; the other modes answer not
// found without a search.
ml_error_stack *bp_cycle_cache_lookup_disk(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_blob_budget_t *budget, const bp_cycle_match &match, uint64_t key,
                                           bool *matched, uint32_t *cluster, bp_cycle_lookup_context *context,
                                           uint8_t *bucket);
void bp_cycle_cache_add_memory_usage(const bp_cycle_cache_entry *entry, const bp_settings_t *settings,
                                     bp_index_memory_usage *usage);

// For the forms: consumes the cycle's disk-cache record once its changes
// are in index_data (a failure to delete the emptied file is logged).
void bp_cycle_cache_consume_record(const bp_cycle_cache_io &io, uint32_t number);
