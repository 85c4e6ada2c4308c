// BLOB map: a non-linear BLOB described as ranges, each a run of
// consecutive stored blocklet numbers covering one contiguous extent of the
// BLOB. Sorted by offset and numbered ("complete"), the ranges turn a
// logical blocklet number (position in offset order) into the stored one,
// and tell which bytes are present, where the holes are and whether a write
// would overlap data.
//
// Invariants: ranges of non-zero length never overlap; add_blocklet keeps
// the ranges sorted by offset and joins neighbours that touch and number on;
// start numbers are valid only while complete. The cursor is an index below
// the range count (or 0). In-memory only; not locked (one BLOB object owns
// it).
#pragma once

#include <stdint.h>

struct array;

constexpr uint32_t BP_BLOB_MAP_MAGIC1 = 0x16652B60;
constexpr uint32_t BP_BLOB_MAP_MAGIC2 = 0x8040A436;
constexpr uint32_t BP_BLOB_MAP_DEAD1 = 0xE99AD49F;
constexpr uint32_t BP_BLOB_MAP_DEAD2 = 0x7FBF5BC9;

struct bp_blob_map_range_t {
    uint64_t first;   // stored number of its first blocklet
    uint64_t last;    // stored number of its last blocklet
    uint64_t start;   // logical number of its first blocklet (complete maps)
    uint64_t offset;  // BLOB offset of its first byte
    uint64_t length;  // bytes covered
};

struct bp_blob_map_t {
    uint32_t magic1;
    uint64_t cursor;
    uint8_t complete;
    array *ranges;  // of bp_blob_map_range_t
    uint32_t magic2;
};

void bp_blob_map_check(const bp_blob_map_t *map);
bp_blob_map_t *bp_blob_map_create();
void bp_blob_map_destroy(bp_blob_map_t *map);
void bp_blob_map_clear(bp_blob_map_t *map);
bool bp_blob_map_is_complete(const bp_blob_map_t *map);
uint64_t bp_blob_map_get_count(const bp_blob_map_t *map);
void bp_blob_map_get_range(const bp_blob_map_t *map, uint64_t index, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length);
void bp_blob_map_add_blocklet(bp_blob_map_t *map, uint64_t number, uint64_t offset, uint64_t length);
void bp_blob_map_add_range(bp_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length);
void bp_blob_map_complete(bp_blob_map_t *map);
uint64_t bp_blob_map_number(bp_blob_map_t *map, uint64_t logical);
// As bp_blob_map_number, and *run is how many logical numbers from this one
// on map to consecutive stored numbers (the rest of its range).
uint64_t bp_blob_map_number_run(bp_blob_map_t *map, uint64_t logical, uint64_t *run);
bool bp_blob_map_find_range(const bp_blob_map_t *map, uint64_t offset, uint64_t *range_start, uint64_t *range_end,
                            uint64_t *first, uint64_t *last, uint64_t *cursor);
bool bp_blob_map_overlaps(const bp_blob_map_t *map, uint64_t offset, uint64_t length);
bool bp_blob_map_contains(const bp_blob_map_t *map, uint64_t offset);
bool bp_blob_map_find_hole(const bp_blob_map_t *map, uint64_t offset, uint64_t *hole_start, uint64_t *hole_length);
