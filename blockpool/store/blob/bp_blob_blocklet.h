// Blocklet rows of a BLOB: one row per blocklet (offset, cluster or fill
// pattern, stored and unfiltered lengths, flags, hash), copied out one at a
// time into blocklet records and held in blocklet lists; the serialised row
// (little-endian, w + 17 bytes, or w + 21 in an extended list) and the
// blocklet-list chunk a sub-tree stores (row count, rows, MD5 of the rows).
//
// Invariants: a row element is 24 + w bytes, w >= 8 (the first 8 hash bytes
// are the hash key, kept as a little-endian integer); a pattern row (flag
// 0x8) has no cluster, any other row a non-zero cluster; only the low 8
// flag bits are stored. A chunk read from disk never reaches an assertion:
// its size and digest are checked before a row is read.
#pragma once

#include <stdint.h>

#include <vector>

struct array;
struct ml_error_stack;

// Blocklet (row) flags.
enum bp_blob_row_flag : uint32_t {
    BP_BLOB_ROW_METADATA = 0x1,
    BP_BLOB_ROW_NEWLY_ADDED = 0x2,
    BP_BLOB_ROW_BUDGET_LIMITED = 0x4,
    BP_BLOB_ROW_PATTERN = 0x8,
    BP_BLOB_ROW_HOLE_FILL = 0x10,
};

constexpr uint32_t BP_BLOB_BLOCKLET_MAGIC = 0x0B8D170A;
constexpr uint32_t BP_BLOB_BLOCKLET_LIST_MAGIC1 = 0x85DD0F5E;
constexpr uint32_t BP_BLOB_BLOCKLET_LIST_MAGIC2 = 0xD1F03F05;
constexpr uint32_t BP_BLOB_BLOCKLET_LIST_DEAD1 = 0x7A22F0A1;
constexpr uint32_t BP_BLOB_BLOCKLET_LIST_DEAD2 = 0x2E0FC0FA;
constexpr uint64_t BP_BLOB_CHUNK_OVERHEAD = 20;  // count and MD5

struct bp_blob_blocklet_t {
    uint32_t magic;
    uint8_t empty;
    uint64_t hash_width;
    std::vector<uint8_t> row;  // one row element, 24 + w bytes
};

struct bp_blob_blocklet_list_t {
    uint32_t magic1;
    array *rows;
    uint64_t hash_width;
    uint8_t extended;
    uint32_t magic2;
};

// Records.
bp_blob_blocklet_t *bp_blob_blocklet_create(uint64_t hash_width);
void bp_blob_blocklet_destroy(bp_blob_blocklet_t *record);
void bp_blob_blocklet_check(const bp_blob_blocklet_t *record, bool require_non_empty);
void bp_blob_blocklet_set_empty(bp_blob_blocklet_t *record);
bool bp_blob_blocklet_is_empty(const bp_blob_blocklet_t *record);
uint64_t bp_blob_blocklet_get_hash_width(const bp_blob_blocklet_t *record);
uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet_t *record);
uint64_t bp_blob_blocklet_get_hash_key(const bp_blob_blocklet_t *record);
void bp_blob_blocklet_get_hash(const bp_blob_blocklet_t *record, void *destination, uint64_t length);
uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet_t *record);
uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet_t *record);
uint32_t bp_blob_blocklet_get_length(const bp_blob_blocklet_t *record);
uint32_t bp_blob_blocklet_get_unfiltered_length(const bp_blob_blocklet_t *record);
uint32_t bp_blob_blocklet_get_flags(const bp_blob_blocklet_t *record);
bool bp_blob_blocklet_has_flag(const bp_blob_blocklet_t *record, bp_blob_row_flag flag);
// Both pattern rows or neither, equal cluster-or-pattern, equal hash keys.
bool bp_blob_blocklet_same(const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b);

// Lists.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_create(uint64_t hash_width, bool extended);
// Takes ownership of rows, whose element size must be w + 24.
bp_blob_blocklet_list_t *bp_blob_blocklet_list_wrap(uint64_t hash_width, bool extended, array *rows);
bp_blob_blocklet_list_t *bp_blob_blocklet_list_duplicate(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list_t *list);
bp_blob_blocklet_t *bp_blob_blocklet_list_new_blocklet(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_check(const bp_blob_blocklet_list_t *list);
uint64_t bp_blob_blocklet_list_get_count(const bp_blob_blocklet_list_t *list);
// New rows are zero; 0 empties the list.
void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list_t *list, uint64_t count);
void bp_blob_blocklet_list_reserve(bp_blob_blocklet_list_t *list, uint64_t count);
uint64_t bp_blob_blocklet_list_get_reserve(const bp_blob_blocklet_list_t *list);
uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list_t *list);
bool bp_blob_blocklet_list_is_extended(const bp_blob_blocklet_list_t *list);
void bp_blob_blocklet_list_append(bp_blob_blocklet_list_t *list, uint64_t offset, const void *hash,
                                  uint64_t hash_length, uint32_t cluster, uint32_t pattern, uint32_t length,
                                  uint32_t unfiltered_length, uint32_t flags);
void bp_blob_blocklet_list_append_blocklet(bp_blob_blocklet_list_t *list, const bp_blob_blocklet_t *record);
void bp_blob_blocklet_list_get(const bp_blob_blocklet_list_t *list, uint64_t index, bp_blob_blocklet_t *record);
uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list_t *list, uint64_t index);
uint32_t bp_blob_blocklet_list_get_length(const bp_blob_blocklet_list_t *list, uint64_t index);
uint32_t bp_blob_blocklet_list_get_unfiltered_length(const bp_blob_blocklet_list_t *list, uint64_t index);
void bp_blob_blocklet_list_get_hash(const bp_blob_blocklet_list_t *list, uint64_t index, void *destination,
                                    uint64_t length);
// count 0: from first to the end of the source.
void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list_t *list, const bp_blob_blocklet_list_t *source,
                                        uint64_t first, uint64_t count);
void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list_t *list, uint64_t position,
                                        const bp_blob_blocklet_list_t *source, uint64_t first, uint64_t count);
void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list_t *list, uint64_t first, uint64_t count);
bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list_t *a, const bp_blob_blocklet_list_t *b);

uint64_t bp_blob_blocklet_row_size(uint64_t hash_width, bool extended);
uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list_t *list);
// Every row at *cursor in serialised form; advances the cursor.
void bp_blob_blocklet_list_write(const bp_blob_blocklet_list_t *list, uint8_t **cursor);
// The list becomes count rows read from *cursor (the caller has checked
// that they are there); advances the cursor.
void bp_blob_blocklet_list_read(bp_blob_blocklet_list_t *list, uint64_t count, const uint8_t **cursor);
uint64_t bp_blob_blocklet_window_capacity(uint64_t hash_width, uint64_t limit, uint64_t buffer_size);
uint64_t bp_blob_blocklet_list_window_capacity(const bp_blob_blocklet_list_t *list, uint64_t limit,
                                               uint64_t buffer_size);

// A chunk: count (u32 little-endian), the rows, MD5 of the rows.
std::vector<uint8_t> bp_blob_blocklet_list_write_chunk(const bp_blob_blocklet_list_t *list);
// Into an empty list: error 6 for a chunk too small, of the wrong size or
// failing its digest; the list then stays empty.
ml_error_stack *bp_blob_blocklet_list_read_chunk(bp_blob_blocklet_list_t *list, const uint8_t *chunk,
                                                 uint64_t length);
