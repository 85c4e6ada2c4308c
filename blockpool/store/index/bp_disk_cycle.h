// The Disk form of a cycle cache entry (index cache modes Disk and
// Extended): nothing of the cycle stays in memory; lookups read buckets of
// index_data one at a time into the cycle lock's bucket buffer, adds write
// one bucket, deletes one bucket or, when the entry may have overflowed
// into later buckets, the whole cycle. The bucket reads are shared with the
// Hybrid form's disk step.
//
// Invariant kept: a probe reads at most B buckets plus the home bucket once
// more when all were full, so that a following add overwrites its oldest
// entry as an in-memory add would.
#pragma once

#include "blockpool/store/index/bp_cycle_cache.h"

// Bucket reads charged to budget (may be null); cluster-0 slots of a damaged
// bucket are never offered to the callback.
ml_error_stack *bp_disk_cycle_lookup(uint32_t number, const bp_cycle_cache_io &io, bp_blob_budget_t *budget,
                                     const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                     bp_cycle_lookup_context *context, uint8_t *bucket);
ml_error_stack *bp_disk_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key,
                                           uint8_t *bucket);
ml_error_stack *bp_disk_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                        uint64_t key, uint8_t *bucket);
ml_error_stack *bp_disk_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                           uint32_t cluster, uint64_t key, uint8_t *bucket, bool report);
ml_error_stack *bp_disk_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
ml_error_stack *bp_disk_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                        bp_cycle_t **image);
ml_error_stack *bp_disk_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
// A new image of the entry's cycle read from index_data (null on error).
ml_error_stack *bp_disk_cycle_read_new(uint32_t number, const bp_cycle_cache_io &io, bp_cycle_t **image);
