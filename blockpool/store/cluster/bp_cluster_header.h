// Cluster header: the in-memory description of one cluster that needs no
// body: its number, its blocklet table, a key map from hash keys to slots,
// the integrity tag, the generation and the modified state; every change of a
// reference count goes through it and keeps the statistics in step. Also the
// 104-byte header summary that precedes the serialised table in a header log
// entry.
//
// Invariants: every slot 0..n-1 has its hash key in the key map and no two
// slots share a key; compacted blocklets are not in the map. The modified
// state is 0x01 (clean) alone or a set of the other bits.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/store/cluster/bp_cluster_blocklets.h"

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct bp_statistics_operation_t;
struct hash_table;
struct ml_error_stack;
struct ml_log;

enum : uint8_t {
    BP_CLUSTER_MODIFIED_CLEAN = 0x01,
    BP_CLUSTER_MODIFIED_HEADER = 0x02,
    BP_CLUSTER_MODIFIED_BODY = 0x04,
    BP_CLUSTER_MODIFIED_BODY_CHECKED = 0x08,
    BP_CLUSTER_MODIFIED_BODY_SHRANK = 0x10,
};

// Cluster flags (one cluster-table bitmap each for the first six).
enum : uint8_t {
    BP_CLUSTER_FLAG_NORMAL = 0,
    BP_CLUSTER_FLAG_SKIP_REUSE = 0x01,
    BP_CLUSTER_FLAG_SKIPPED_COMPACTION = 0x02,
    BP_CLUSTER_FLAG_SKIPPED_COMPRESSION = 0x04,
    BP_CLUSTER_FLAG_SKIPPED_DEDUPE = 0x08,
    BP_CLUSTER_FLAG_CORRUPT = 0x10,
    BP_CLUSTER_FLAG_VERIFIED = 0x20,
    BP_CLUSTER_FLAG_RCVOL = 0x40,
};

constexpr uint32_t BP_CLUSTER_NONE = 0;
constexpr uint32_t BP_CLUSTER_HEADER_MAGIC1 = 0x978b5573;
constexpr uint32_t BP_CLUSTER_HEADER_MAGIC2 = 0xa58e2743;
constexpr uint32_t BP_CLUSTER_HEADER_DEAD1 = 0x6874aa8c;
constexpr uint32_t BP_CLUSTER_HEADER_DEAD2 = 0x5a71d8bc;
constexpr uint64_t BP_CLUSTER_SUMMARY_SIZE = 104;

struct bp_cluster_header_t {
    uint32_t magic1;
    uint8_t modified;
    uint32_t number;
    uint32_t integrity_tag;
    uint64_t generation;
    hash_table *key_map;  // u64 hash key -> u32 slot
    bp_cluster_blocklets_t *table;
    const bp_settings_t *settings;
    bp_states_t *states;
    uint32_t signature_id;
    int64_t compression_function;
    uint32_t tenure_threshold;
    bool compact_suspect;  // CompactBlockletsWithSuspectReferences is 1
    uint32_t magic2;
};

// The decoded summary of a stored header.
struct bp_cluster_summary_t {
    uint32_t number;
    uint32_t count;
    uint32_t integrity_tag;
    uint32_t compacted_count;
    uint64_t generation;
    uint32_t used_length;
};

bp_cluster_header_t *bp_cluster_header_create(uint32_t number, const bp_settings_t *settings, bp_states_t *states);
void bp_cluster_header_reinitialise(bp_cluster_header_t *header, bp_states_t *states, uint32_t number);
void bp_cluster_header_clear(bp_cluster_header_t *header);
void bp_cluster_header_copy(bp_cluster_header_t *destination, const bp_cluster_header_t *source);
void bp_cluster_header_destroy(bp_cluster_header_t *header);
void bp_cluster_header_check(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_memory_size(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_serialised_size(const bp_settings_t *settings, bp_states_t *states);
uint32_t bp_cluster_header_capacity(const bp_settings_t *settings, bp_states_t *states);

uint32_t bp_cluster_header_get_number(const bp_cluster_header_t *header);
bp_cluster_blocklets_t *bp_cluster_header_get_blocklets(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_blocklet_count(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_capacity(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_compacted_count(const bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_corrupt_count(const bp_cluster_header_t *header);
void bp_cluster_header_get_blocklet(const bp_cluster_header_t *header, uint32_t slot, bp_cluster_blocklet_t *record);
void bp_cluster_header_get_compacted(const bp_cluster_header_t *header, uint32_t i, bp_cluster_blocklet_t *record);
uint8_t bp_cluster_header_get_modified_state(const bp_cluster_header_t *header);
bool bp_cluster_header_is_modified(const bp_cluster_header_t *header);
void bp_cluster_header_set_modified(bp_cluster_header_t *header, uint8_t bits);
void bp_cluster_header_clear_modified(bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_integrity_tag(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_generation(const bp_cluster_header_t *header);
int64_t bp_cluster_header_get_compression_function(const bp_cluster_header_t *header);
bool bp_cluster_header_take_corrupt_marker(bp_cluster_header_t *header);
uint32_t bp_cluster_header_get_unreferenced_count(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_unreferenced_length(const bp_cluster_header_t *header);
bool bp_cluster_header_is_referenced(const bp_cluster_header_t *header, uint32_t slot);

int64_t bp_cluster_header_find_blocklet_key(const bp_cluster_header_t *header, uint64_t key);
int64_t bp_cluster_header_find_blocklet(const bp_cluster_header_t *header, const uint8_t *hash);

void bp_cluster_header_add_blocklet(bp_cluster_header_t *header, uint32_t data_length, uint32_t length,
                                    uint32_t offset, uint32_t serialised_length, const uint8_t *hash,
                                    uint32_t flags, uint32_t reference_count);
void bp_cluster_header_add_placeholder(bp_cluster_header_t *header, uint32_t data_length, uint32_t length,
                                       uint32_t offset, const uint8_t *hash, uint32_t flags,
                                       uint32_t reference_count);
void bp_cluster_header_add_compacted(bp_cluster_header_t *header, uint32_t data_length, uint32_t length,
                                     const uint8_t *hash, uint32_t flags);
void bp_cluster_header_set_blocklet_flags(bp_cluster_header_t *header, uint32_t slot, uint32_t bits, bool set);
void bp_cluster_header_set_integrity_tag(bp_cluster_header_t *header, uint32_t tag);
void bp_cluster_header_set_generation(bp_cluster_header_t *header, uint64_t generation);
void bp_cluster_header_set_reference_count(bp_cluster_header_t *header, ml_log *log, bp_statistics_t *statistics,
                                           uint32_t slot, uint32_t count, bp_statistics_operation_t *operation);
uint32_t bp_cluster_header_increment_reference_count(bp_statistics_t *statistics, ml_log *log,
                                                     bp_cluster_header_t *header, uint32_t slot,
                                                     uint32_t increment);
uint32_t bp_cluster_header_decrement_reference_count(bp_statistics_t *statistics, ml_log *log,
                                                     bp_cluster_header_t *header, uint32_t slot,
                                                     uint32_t decrement, bp_statistics_operation_t *operation,
                                                     bool *too_low);
void bp_cluster_header_mark_references_untrusted(bp_cluster_header_t *header, ml_log *log);
void bp_cluster_header_move_placeholder_to_end(bp_cluster_header_t *header, uint32_t *slot);
// The table's deserialise, then the key map rebuilt. Two slots sharing a
// hash key are stored damage: code 6 "Blocklet already present in map.".
ml_error_stack *bp_cluster_header_deserialise(bp_cluster_header_t *header, const uint8_t *table, uint32_t count,
                                              uint32_t compacted_count);
void bp_cluster_header_inherit_corrupt_marker(bp_cluster_header_t *header, bp_cluster_header_t *old_header);
// Hashes (hash width each, back to back) of the unreferenced, indexed slots.
std::vector<uint8_t> bp_cluster_header_get_unreferenced_hashes(const bp_cluster_header_t *header);
uint64_t bp_cluster_header_get_referenced_end(const bp_cluster_header_t *header);
uint8_t bp_cluster_header_get_cluster_flags(const bp_cluster_header_t *header);
bool bp_cluster_header_has_room(const bp_cluster_header_t *header, uint32_t additional,
                                bool count_unreferenced_as_free);

// Summary: writes the 104 bytes (MD5 included).
void bp_cluster_header_write_summary(const bp_cluster_header_t *header, uint32_t used_length, uint8_t *out);
// Decodes a summary without checking it.
void bp_cluster_header_read_summary(const uint8_t *in, bp_cluster_summary_t *summary);
