// The Compact form of a cycle cache entry (index cache mode Compact): the
// whole cycle in memory like the Memory form, but in only as many 512-byte
// buckets as its entries need at IndexCompactTarget_ percent fullness. The
// bucket array grows when an add finds the entries at the high-water mark
// and shrinks when a delete leaves them below the low-water mark; each
// resize re-adds every entry. Buckets are laid out as in a cycle image and
// probed the same way, over the compact bucket count; the full image is
// expanded from it for check-outs and writes.
//
// Invariants: bucket count >= 1; entry count = the occupied slots of the
// array; every entry lies at its home bucket (low 32 bits of the key mod
// the bucket count) or after only full buckets.
#pragma once

#include "blockpool/store/index/bp_cycle_cache.h"

#pragma pack(push, 1)
struct bp_compact_cycle {
    int32_t number;
    int32_t mask_bits;
    uint32_t capacity;
    uint64_t mask;
    uint32_t bucket_count;
    uint32_t entry_count;
    uint32_t low_water;
    uint32_t high_water;
    uint8_t target;
    uint8_t tolerance;
    uint8_t *buckets;
};
#pragma pack(pop)
static_assert(sizeof(bp_compact_cycle) == 46, "the compact record is 46 bytes packed");

// Buckets for n entries at a target, and the marks of a bucket count.
uint32_t bp_compact_cycle_bucket_count(uint32_t n, uint32_t target);
void bp_compact_cycle_marks(uint32_t buckets, uint32_t target, uint32_t tolerance, uint32_t *low, uint32_t *high);

ml_error_stack *bp_compact_cycle_load(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, bp_cycle_t *image);
void bp_compact_cycle_unload(bp_cycle_cache_entry *entry);
bp_cycle_t *bp_compact_cycle_check_out(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
ml_error_stack *bp_compact_cycle_check_in(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                          bp_cycle_t *image);
ml_error_stack *bp_compact_cycle_flush(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io);
ml_error_stack *bp_compact_cycle_flush_into(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                            bp_cycle_t *image);
void bp_compact_cycle_add_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                uint64_t key);
void bp_compact_cycle_add_entry_at(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                   bp_cycle_lookup_context *context, uint32_t cluster, uint64_t key);
void bp_compact_cycle_delete_entry(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io, uint32_t cluster,
                                   uint64_t key, bool report);
ml_error_stack *bp_compact_cycle_lookup(bp_cycle_cache_entry *entry, const bp_cycle_cache_io &io,
                                        const bp_cycle_match &match, uint64_t key, bool *matched, uint32_t *cluster,
                                        bp_cycle_lookup_context *context);
void bp_compact_cycle_expand(const bp_compact_cycle *record, bp_cycle_t *image, const bp_settings_t *settings,
                             ml_log *log);
void bp_compact_cycle_add_memory_usage(const bp_cycle_cache_entry *entry, bp_index_memory_usage *usage);
const bp_compact_cycle *bp_compact_cycle_record(const bp_cycle_cache_entry *entry);
