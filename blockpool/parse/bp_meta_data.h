// Metadata records and metadata arrays.
//
// A record describes one region of a backup stream that a stream filter
// recognised as format metadata: its absolute stream offset, length, the
// filter type and kind, a flag marking a region already delivered by an
// earlier parse call, and a pointer to its bytes (not owned). Serialised
// records (little-endian: magic, type, kind, flag, offset, length, bytes)
// follow one another in META_DATA blocklets with non-decreasing offsets.
//
// An array keeps records in stream order, without overlaps, with their bytes
// in one buffer it owns; every record's data points into that buffer, and
// pointers are moved with the buffer when it grows or shrinks. It removes the
// regions from stream data (filter) and puts them back (insert).
#pragma once

#include <stdint.h>

#include <vector>

struct ml_error_stack;

constexpr uint32_t BP_META_DATA_MAGIC = 0x91391AE9;
constexpr uint64_t BP_META_DATA_HEADER = 19;

struct bp_meta_data {
    uint8_t flag;
    uint8_t filter_type;
    uint8_t kind;
    uint64_t offset;
    uint64_t length;
    const uint8_t *data;
};

void bp_meta_data_initialise(bp_meta_data *record, uint8_t filter_type, uint8_t kind, uint8_t flag,
                             uint64_t offset, const uint8_t *data, uint64_t length);
void bp_meta_data_finalise(bp_meta_data *record);
// Writes 19 + length bytes.
void bp_meta_data_serialise(const bp_meta_data *record, uint8_t *buffer, uint64_t capacity);
// False when the bytes are no serialised record; the data then points into
// buffer.
bool bp_meta_data_deserialise(bp_meta_data *record, const uint8_t *buffer, uint64_t available);
bool bp_meta_data_is_serialised_list(const uint8_t *buffer, uint64_t length);
// The length a metadata blocklet stands for in its stream: the sum of the
// lengths of its records not delivered before (flag 0); false when the
// bytes are no serialised list.
bool bp_meta_data_list_input_length(const uint8_t *buffer, uint64_t length, uint64_t *sum);

uint8_t bp_meta_data_get_flag(const bp_meta_data *record);
uint8_t bp_meta_data_get_filter_type(const bp_meta_data *record);
uint8_t bp_meta_data_get_kind(const bp_meta_data *record);
uint64_t bp_meta_data_get_offset(const bp_meta_data *record);
uint64_t bp_meta_data_get_length(const bp_meta_data *record);
const uint8_t *bp_meta_data_get_data(const bp_meta_data *record);
void bp_meta_data_set_offset(bp_meta_data *record, uint64_t offset);
void bp_meta_data_set_length(bp_meta_data *record, uint64_t length);
void bp_meta_data_set_data(bp_meta_data *record, const uint8_t *data);

constexpr uint32_t BP_META_DATA_ARRAY_MAGIC1 = 0xEAA10873;
constexpr uint32_t BP_META_DATA_ARRAY_MAGIC2 = 0xD05ECD47;
constexpr uint32_t BP_META_DATA_ARRAY_DEAD1 = 0x155EF78C;
constexpr uint32_t BP_META_DATA_ARRAY_DEAD2 = 0x2FA132B8;
constexpr uint64_t BP_META_DATA_ARRAY_INITIAL = 10240;

struct bp_meta_data_array {
    uint32_t magic1;
    uint8_t *buffer;
    uint64_t capacity;
    uint64_t used;
    std::vector<bp_meta_data> records;
    uint32_t magic2;
};

bp_meta_data_array *bp_meta_data_array_create();
void bp_meta_data_array_destroy(bp_meta_data_array *array);
// strength 0 checks the magics; above it also the buffer bookkeeping.
void bp_meta_data_array_check(const bp_meta_data_array *array, uint32_t strength);
void bp_meta_data_array_reserve(bp_meta_data_array *array, uint64_t records, uint64_t bytes);
void bp_meta_data_array_add(bp_meta_data_array *array, const bp_meta_data *record);
const bp_meta_data *bp_meta_data_array_get(const bp_meta_data_array *array, uint64_t n);
uint64_t bp_meta_data_array_count(const bp_meta_data_array *array);
void bp_meta_data_array_clear(bp_meta_data_array *array);
void bp_meta_data_array_find_range(const bp_meta_data_array *array, uint64_t from, uint64_t offset,
                                   uint64_t length, uint64_t *first, uint64_t *count,
                                   uint64_t *overlap);
void bp_meta_data_array_trim(bp_meta_data_array *array, uint64_t offset);
ml_error_stack *bp_meta_data_array_deserialise(bp_meta_data_array *array, const uint8_t *data,
                                               uint64_t length);
void bp_meta_data_array_filter(const bp_meta_data_array *array, const uint8_t *data,
                               uint64_t stream_offset, uint64_t length, uint8_t *output,
                               uint64_t capacity, uint64_t *output_length);
void bp_meta_data_array_insert(const bp_meta_data_array *array, uint64_t from, uint8_t *destination,
                               uint64_t stream_offset, uint64_t length);
uint64_t bp_meta_data_array_overlap_length(const bp_meta_data_array *array, uint64_t offset,
                                           uint64_t length);
