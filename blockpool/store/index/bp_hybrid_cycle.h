// The Hybrid form of a cycle cache entry (index cache mode Hybrid, the
// default): the cycle stays in index_data; memory holds its recent changes
// in a write cache and, when BitmapSize_ is above 0, a bitmap of all its
// keys. Adds and deletes go to the write cache; lookups ask the bitmap, the
// write cache, then the disk. The write cache is folded into the cycle on
// disk when it fills, at a check-out and when the index is flushed, or it is
// saved into index_cache.dat when the index is saved.
//
// Invariants: the bitmap holds every key of the cycle image and of the
// write cache's new entries (deleted keys stay until a rebuild); the write
// cache is reset only after the fold that holds its changes was written,
// so a failed write loses nothing; the entry count is the image's entries
// plus the new minus the deleted ones, never below 0.
#pragma once

#include "blockpool/store/index/bp_bitmap.h"
#include "blockpool/store/index/bp_cycle_cache.h"
#include "blockpool/store/index/bp_index_write_cache.h"

constexpr uint32_t BP_HYBRID_CYCLE_MAGIC1 = 0xD515AC76;
constexpr uint32_t BP_HYBRID_CYCLE_MAGIC2 = 0xE785231C;
constexpr uint32_t BP_HYBRID_CYCLE_DEAD1 = 0x2AEA5389;
constexpr uint32_t BP_HYBRID_CYCLE_DEAD2 = 0x187ADCE3;

struct bp_hybrid_cycle {
    uint32_t magic1;
    bp_index_write_cache write_cache;
    bp_bitmap bitmap;
    uint8_t has_bitmap;
    uint32_t magic2;
};

ml_error_stack *bp_hybrid_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
void bp_hybrid_cycle_unload(bp_cycle_cache_entry *entry);
ml_error_stack *bp_hybrid_cycle_flush_to_disk(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
ml_error_stack *bp_hybrid_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
ml_error_stack *bp_hybrid_cycle_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_cycle_t *image);
ml_error_stack *bp_hybrid_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                          uint64_t key);
ml_error_stack *bp_hybrid_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                             uint32_t cluster, uint64_t key);
ml_error_stack *bp_hybrid_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t **image);
ml_error_stack *bp_hybrid_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
ml_error_stack *bp_hybrid_cycle_lookup_memory(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                              const bp_cycle_match &match, uint64_t key, uint32_t *status,
                                              uint32_t *cluster);
ml_error_stack *bp_hybrid_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                       bp_blob_budget_t *budget, const bp_cycle_match &match, uint64_t key,
                                       bool *matched, uint32_t *cluster, uint8_t *bucket);
bool bp_hybrid_cycle_split_ready(const bp_cycle_cache_entry *entry);
void bp_hybrid_cycle_add_memory_usage(const bp_cycle_cache_entry *entry, bp_index_memory_usage *usage);
