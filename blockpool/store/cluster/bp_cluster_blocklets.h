// Cluster blocklet table: the slots of one cluster (hash, three lengths,
// flags, reference count, body offset) in body order, the compacted entries
// kept from the far end of the table downwards, running counts of flagged and
// unreferenced slots, and the table's serialised form, which is the variable
// part of a cluster header log entry.
//
// Invariants: n + p <= capacity; the unreferenced count never exceeds n;
// body offsets are contiguous (slot 0 at 0, slot i+1 at offset i plus its
// serialised length); compacted entries always carry 0x402 and never 0x20 or
// 0x100. Every column of a row is little-endian with the widths the settings
// fix (serialised length s, data length and length d, flags 4, hash h).
// Range and consistency violations are assertions: the callers guarantee them.
// Stored tables are untrusted: the check bounds the counts before hashing.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "blockpool/core/bp_store_flags.h"
#include "blockpool/parse/bp_blocklet_hash.h"

struct bp_settings_t;
struct bp_states_t;
struct ml_log;
struct rope;

constexpr uint32_t BP_CLUSTER_BLOCKLETS_MAGIC1 = 0xc398691a;
constexpr uint32_t BP_CLUSTER_BLOCKLETS_MAGIC2 = 0x89b8baa8;
constexpr uint32_t BP_CLUSTER_BLOCKLETS_DEAD1 = 0x3c6796e5;
constexpr uint32_t BP_CLUSTER_BLOCKLETS_DEAD2 = 0x76474557;
constexpr uint64_t BP_CLUSTER_BLOCKLETS_OVERRIDE_OFF = 0x8000000000000000ull;
// Bytes of a header log entry in front of the table: the log entry header
// (64) and the header summary (104).
constexpr uint64_t BP_CLUSTER_ENTRY_TABLE_OFFSET = 168;

// One slot as it travels outside the table.
struct bp_cluster_blocklet_t {
    uint32_t reference_count;
    uint32_t offset;
    uint32_t serialised_length;
    uint32_t data_length;
    uint32_t length;
    uint32_t flags;
    bp_blocklet_hash hash;
};

struct bp_cluster_blocklets_t {
    uint32_t magic1;
    const bp_settings_t *settings;
    bp_states_t *states;
    uint32_t count;
    uint32_t compacted_count;
    uint32_t capacity;
    uint32_t corrupt_count;
    uint32_t skipped_compression_count;
    uint32_t skipped_dedupe_count;
    uint32_t rcvol_count;
    bool corrupt_marker;
    uint32_t unreferenced_count;
    uint64_t unreferenced_length;
    uint32_t unreferenced_suspect_count;
    uint64_t unreferenced_suspect_length;
    bool override_on;
    uint32_t override_value;
    bool digest_valid;
    uint8_t digest[16];
    // Widths of the row columns and the row width.
    uint32_t s, d, h, w;
    uint64_t serialised_size;  // S: a whole header log entry
    // Capacity entries each, made at the first slot written (a table that
    // stays empty never touches them) and not initialised: only slots
    // 0..n-1 and the compacted slots are ever read, and each is written
    // before it counts.
    std::unique_ptr<uint32_t[]> references;
    std::unique_ptr<uint8_t[]> rows;
    std::unique_ptr<uint32_t[]> offsets;
    uint32_t magic2;
};

// Widths and sizes for a Blockpool's settings (and states, for the capacity).
uint32_t bp_cluster_blocklets_capacity(const bp_settings_t *settings, bp_states_t *states);
uint64_t bp_cluster_blocklets_serialised_size(const bp_settings_t *settings, bp_states_t *states);
uint32_t bp_cluster_blocklets_row_width(const bp_settings_t *settings);
// Width in bytes of the serialised-length and data-length columns for a
// maximum blocklet length M.
uint32_t bp_cluster_blocklets_serialised_length_width(uint64_t maximum);
uint32_t bp_cluster_blocklets_data_length_width(uint64_t maximum);

bp_cluster_blocklets_t *bp_cluster_blocklets_create(const bp_settings_t *settings, bp_states_t *states);
void bp_cluster_blocklets_destroy(bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_check(const bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_reset(bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_copy(bp_cluster_blocklets_t *destination, const bp_cluster_blocklets_t *source);
bp_cluster_blocklets_t *bp_cluster_blocklets_duplicate(const bp_cluster_blocklets_t *table);
uint64_t bp_cluster_blocklets_get_memory_size(const bp_cluster_blocklets_t *table);

void bp_cluster_blocklets_add(bp_cluster_blocklets_t *table, uint32_t reference_count, uint32_t data_length,
                              uint32_t length, uint32_t offset, uint32_t serialised_length, uint32_t flags,
                              const uint8_t *hash);
void bp_cluster_blocklets_add_compacted(bp_cluster_blocklets_t *table, uint32_t data_length, uint32_t length,
                                        uint32_t flags, const uint8_t *hash);
void bp_cluster_blocklets_get_blocklet(const bp_cluster_blocklets_t *table, uint32_t slot,
                                       bp_cluster_blocklet_t *record);
void bp_cluster_blocklets_get_compacted(const bp_cluster_blocklets_t *table, uint32_t i,
                                        bp_cluster_blocklet_t *record);
void bp_cluster_blocklets_set_blocklet(bp_cluster_blocklets_t *table, uint32_t slot,
                                       const bp_cluster_blocklet_t *record);
void bp_cluster_blocklets_set_flags(bp_cluster_blocklets_t *table, uint32_t slot, uint32_t flags);
void bp_cluster_blocklets_set_reference_count(bp_cluster_blocklets_t *table, uint32_t slot, uint32_t count);
void bp_cluster_blocklets_set_reference_count_override(bp_cluster_blocklets_t *table, uint64_t value);

uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_corrupt_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_skipped_compression_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_rcvol_count(const bp_cluster_blocklets_t *table);
uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets_t *table, bool exclude_suspect);
uint64_t bp_cluster_blocklets_get_unreferenced_length(const bp_cluster_blocklets_t *table, bool exclude_suspect);
const uint8_t *bp_cluster_blocklets_get_hash(const bp_cluster_blocklets_t *table, uint32_t slot);
uint64_t bp_cluster_blocklets_get_hash_key(const bp_cluster_blocklets_t *table, uint32_t slot);
rope *bp_cluster_blocklets_format_hash(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_serialised_length(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_length(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets_t *table, uint32_t slot);
uint32_t bp_cluster_blocklets_get_uncompressed_serialised_length(const bp_cluster_blocklets_t *table,
                                                                 uint32_t slot);
uint32_t bp_cluster_blocklets_get_compressed_length(const bp_cluster_blocklets_t *table, uint32_t slot);

bool bp_cluster_blocklets_has_flags(const bp_cluster_blocklets_t *table, uint32_t slot, uint32_t mask);
bool bp_cluster_blocklets_is_referenced(const bp_cluster_blocklets_t *table, uint32_t slot, bool suspect_by_count);
bool bp_cluster_blocklets_is_corrupt_without_data(const bp_cluster_blocklets_t *table, uint32_t slot);
bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets_t *table, uint32_t additional,
                                   bool count_unreferenced_as_free);
bool bp_cluster_blocklets_take_corrupt_marker(bp_cluster_blocklets_t *table);
void bp_cluster_blocklets_set_corrupt_marker(bp_cluster_blocklets_t *table, bool value);

// Serialised form: L = S - 168 bytes at destination / source.
void bp_cluster_blocklets_serialise(bp_cluster_blocklets_t *table, uint8_t *destination);
void bp_cluster_blocklets_deserialise(bp_cluster_blocklets_t *table, const uint8_t *source, uint32_t count,
                                      uint32_t compacted_count);
// Checks both digests of a stored table of L bytes. A count whose
// references and digest cannot fit L fails as "blocklet reference" before
// anything is hashed.
bool bp_cluster_blocklets_check_serialised(const uint8_t *source, uint32_t count, ml_log *log,
                                           const bp_settings_t *settings, bp_states_t *states,
                                           const char **failed_part);
