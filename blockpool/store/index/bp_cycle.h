// Index cycles: one block of the index data disk array, an open-addressing
// hash table of 512-byte buckets with linear probing, and the operations on
// one cycle image in memory, its buckets, its reads and writes, the buffers
// that hold runs of cycles, and the Dump hooks of the index's object types.
//
// Image: a 512-byte header (i32 cycle number, i32 mask bit count, u64 hash
// mask, i32 bucket count B, zeros) then B buckets; a bucket is a u8 entry
// count (0..42), 7 zero bytes and 42 entries of {u64 key, u32 cluster}. All
// fields little-endian. Invariants kept by every operation: entries are
// packed from slot 0 in age order (oldest first), slots at and above the
// count are zero, cluster 0 never stands in an entry, and an entry lies in
// its home bucket (low 32 bits of the key mod B) or in the first bucket that
// was not full when it was added, with no non-full bucket between; deletes
// shift entries back so that this holds. A probe never visits more than B
// buckets. A count byte above 42 counts as 42 and is rewritten as 42 when
// the bucket is examined. B and the mask are trusted only after
// bp_cycle_normalise, which every read applies.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_blob_budget_t;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_buffered_disk_array;
struct ml_disk_array;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_CYCLE_BUCKET_SIZE = 512;
constexpr uint32_t BP_CYCLE_BUCKET_ENTRIES = 42;
constexpr uint32_t BP_CYCLE_ENTRY_SIZE = 12;
constexpr uint32_t BP_CYCLE_NOT_FOUND = 0xFFFFFFFF;

constexpr uint32_t BP_CYCLE_BUFFER_MAGIC1 = 0xB1AC08D3;
constexpr uint32_t BP_CYCLE_BUFFER_MAGIC2 = 0xDD454E73;
constexpr uint32_t BP_CYCLE_BUFFER_DEAD1 = 0x4E53F72C;
constexpr uint32_t BP_CYCLE_BUFFER_DEAD2 = 0x22BAB18C;

// An image is a 512-aligned block of 512 x (B + 1) bytes.
typedef uint8_t bp_cycle_t;

struct bp_cycle_buffer {
    uint32_t magic1;
    uint64_t image_size;
    uint64_t capacity;
    uint8_t *images;
    uint32_t magic2;
};

// Sizes from the settings, and from an image's header.
uint32_t bp_cycle_buckets_per_cycle(const bp_settings_t *settings);
uint64_t bp_cycle_size(const bp_settings_t *settings);
uint32_t bp_cycle_buckets_of(const bp_cycle_t *cycle);
uint64_t bp_cycle_size_of(const bp_cycle_t *cycle);

bp_cycle_t *bp_cycle_create(const bp_settings_t *settings, uint32_t number, uint32_t mask_bits, uint64_t mask);
// An image of the settings' size whose bytes are not set: only for a caller
// that fills all of it at once (a cycle read, which answers zeros for what
// the file does not hold, or a copy of a whole image).
bp_cycle_t *bp_cycle_create_unfilled(const bp_settings_t *settings);
// Test support: every byte of an unfilled image is set to value (0..255)
// when it is made, or left as it is (-1, the default).
void bp_cycle_set_poison(int value);
void bp_cycle_reset(bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number, uint32_t mask_bits,
                    uint64_t mask);
void bp_cycle_destroy(bp_cycle_t *cycle);
void bp_cycle_copy(bp_cycle_t *target, const bp_cycle_t *source);

uint32_t bp_cycle_get_number(const bp_cycle_t *cycle);
void bp_cycle_set_number(bp_cycle_t *cycle, uint32_t number);
uint32_t bp_cycle_get_mask_bits(const bp_cycle_t *cycle);
void bp_cycle_set_mask_bits(bp_cycle_t *cycle, uint32_t bits);
uint64_t bp_cycle_get_mask(const bp_cycle_t *cycle);
void bp_cycle_set_mask(bp_cycle_t *cycle, uint64_t mask);
uint32_t bp_cycle_get_bucket_count(const bp_cycle_t *cycle);
uint8_t *bp_cycle_get_bucket(bp_cycle_t *cycle, uint32_t k);
uint64_t bp_cycle_get_capacity(const bp_cycle_t *cycle);

// Home bucket and probe step, B from a header or from the settings.
uint32_t bp_cycle_home_bucket(const bp_cycle_t *cycle, uint64_t key);
uint32_t bp_cycle_home_bucket_settings(const bp_settings_t *settings, uint64_t key);
uint32_t bp_cycle_next_bucket(const bp_cycle_t *cycle, uint32_t k);
uint32_t bp_cycle_next_bucket_settings(const bp_settings_t *settings, uint32_t k);

void bp_cycle_normalise(bp_cycle_t *cycle, const bp_settings_t *settings, uint32_t number);

// Buckets.
uint32_t bp_cycle_bucket_get_count(uint8_t *bucket);
bool bp_cycle_bucket_is_full(uint8_t *bucket);
uint64_t bp_cycle_bucket_get_key(const uint8_t *bucket, uint32_t i);
uint32_t bp_cycle_bucket_get_cluster(const uint8_t *bucket, uint32_t i);
void bp_cycle_bucket_add_entry(uint8_t *bucket, ml_log *log, uint32_t cluster, uint64_t key);
bool bp_cycle_bucket_delete_entry(uint8_t *bucket, ml_log *log, uint32_t cluster, uint64_t key, bool report);
void bp_cycle_bucket_touch_entry(uint8_t *bucket, uint32_t i);

// Entries.
void bp_cycle_add_entry(bp_cycle_t *cycle, ml_log *log, uint32_t cluster, uint64_t key);
void bp_cycle_add_entries(bp_cycle_t *cycle, ml_log *log, const uint8_t *entries, uint64_t n);
uint32_t bp_cycle_find_entry(bp_cycle_t *cycle, uint32_t cluster, uint64_t key);
std::vector<uint32_t> bp_cycle_find_clusters(bp_cycle_t *cycle, uint64_t key);
bool bp_cycle_delete_entry(bp_cycle_t *cycle, ml_log *log, uint32_t cluster, uint64_t key, bool report);
uint64_t bp_cycle_delete_entries(bp_cycle_t *cycle, ml_log *log, const uint8_t *entries, uint64_t n, bool report);
uint64_t bp_cycle_count_entries(bp_cycle_t *cycle);
uint64_t bp_cycle_rehash(bp_cycle_t *cycle, ml_log *log, const bp_settings_t *settings);

// Input and output.
ml_error_stack *bp_cycle_read(ml_disk_array *array, ml_log *log, bp_statistics_t *st, const bp_settings_t *settings,
                              bp_cycle_t *cycle, uint32_t number);
ml_error_stack *bp_cycle_read_run(ml_buffered_disk_array *array, ml_log *log, bp_statistics_t *st,
                                  const bp_settings_t *settings, bp_cycle_buffer *buffer, uint32_t first,
                                  uint32_t count);
ml_error_stack *bp_cycle_write(ml_disk_array *array, ml_log *log, bp_statistics_t *st, bp_cycle_t *cycle);
ml_error_stack *bp_cycle_write_run(ml_buffered_disk_array *array, ml_log *log, bp_statistics_t *st,
                                   bp_cycle_buffer *buffer, uint32_t first, uint32_t count);
ml_error_stack *bp_cycle_buffer_write_sorted(ml_disk_array *array, ml_log *log, bp_statistics_t *st,
                                             bp_cycle_buffer *buffer, uint64_t count);
ml_error_stack *bp_cycle_read_bucket(ml_disk_array *array, ml_log *log, bp_statistics_t *st, bp_blob_budget_t *budget,
                                     uint8_t *bucket, uint32_t number, uint32_t k);
ml_error_stack *bp_cycle_write_bucket(ml_disk_array *array, ml_log *log, bp_statistics_t *st, const uint8_t *bucket,
                                      uint32_t number, uint32_t k);

// Cycle buffers.
ml_error_stack *bp_cycle_buffer_create(ml_log *log, bp_statistics_t *st, const bp_settings_t *settings,
                                       uint64_t count, bp_cycle_buffer **out);
bp_cycle_t *bp_cycle_buffer_get(bp_cycle_buffer *buffer, uint64_t i);
void bp_cycle_buffer_destroy(bp_cycle_buffer *buffer);
void bp_cycle_buffer_check(const bp_cycle_buffer *buffer);

// Dump hooks of the Dump transaction's object types "BLOBList", "Cluster",
// "Cycle" and "Index-Tree": no output, success.
struct bp_dump_context;
ml_error_stack *bp_dump_blob_list(bp_dump_context *context);
ml_error_stack *bp_dump_cluster(bp_dump_context *context);
ml_error_stack *bp_dump_cycle(bp_dump_context *context);
ml_error_stack *bp_dump_index_tree(bp_dump_context *context);
