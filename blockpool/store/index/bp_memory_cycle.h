// The Memory form of a cycle cache entry (index cache mode Memory): the
// whole cycle image in memory, searched and changed there, written to
// index_data by a flush or a check-in. A check-out hands out the entry's
// own image.
//
// Invariant: while loaded the entry's form is its image, whose header
// number is the entry's cycle number.
#pragma once

#include "blockpool/store/index/bp_cycle_cache.h"

ml_error_stack *bp_memory_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
void bp_memory_cycle_unload(bp_cycle_cache_entry *entry);
ml_error_stack *bp_memory_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
bp_cycle_t *bp_memory_cycle_check_out(bp_cycle_cache_entry *entry);
ml_error_stack *bp_memory_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
// Probe in an image (Memory and Compact images alike): the callback for each
// entry of the key, in probe order; LRU sifting moves a hit to the end of
// its bucket.
ml_error_stack *bp_memory_cycle_probe(const bp_cycle_cache_io &io, uint8_t *buckets, uint32_t bucket_count,
                                      const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                      bp_cycle_lookup_context *context);
ml_error_stack *bp_memory_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                       const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                       bp_cycle_lookup_context *context);
void bp_memory_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                  bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key);
void bp_memory_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                               uint64_t key);
void bp_memory_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                  uint64_t key, bool report);
