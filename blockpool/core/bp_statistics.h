// Statistics counters of a Blockpool and the statistics file.
//
// A statistics object holds BP_STAT_COUNT (594) named signed 64-bit
// counters, or more when a newer program's file brought them. Any thread may
// update any counter at any time: an update is a bounds check and one atomic
// add per counter, with no lock and no allocation; only a counter's first
// negative value takes the slow path (one log line, counted once in
// NEGATIVE_COUNT). Counters sit on cache lines of their own so threads
// updating different counters do not contend.
//
// The file is little-endian: u32 count n, n i64 values, then the MD5 of the
// bytes before it (8n + 20 bytes). Missing, short or corrupt files reset the
// statistics with a warning; a count that the bytes read cannot hold is
// treated as a short file, so the object never grows from an unchecked count.
// A save replaces the file whole (bp_admin_file), so a crash keeps the last
// saved counters.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct io_stat;
struct ml_quarantine_event;
struct ml_error_stack;
struct ml_log;
struct rope;

constexpr uint32_t BP_STAT_COUNT = 594;
constexpr uint32_t BP_STATISTICS_MAGIC1 = 0xde7f821a;
constexpr uint32_t BP_STATISTICS_MAGIC2 = 0xb521de33;
constexpr uint32_t BP_STATISTICS_DEAD1 = 0x21807de5;
constexpr uint32_t BP_STATISTICS_DEAD2 = 0x4ade21cc;
constexpr uint64_t BP_STATISTICS_FILE_MAX = 102400;
constexpr size_t BP_STATISTICS_NAME_SIZE = 128;

// One row of the name table.
struct bp_statistics_row {
    int32_t first;
    const char *name;
    int32_t dim1;
    int32_t dim2;
};
extern const bp_statistics_row bp_statistics_rows[];
extern const size_t bp_statistics_row_count;  // rows before the terminator

// Counter numbers used by name in the engine.
enum : uint32_t {
    BP_STAT_INPUT_BYTES = 0,
    BP_STAT_INPUT_BLOCKLETS = 1,
    BP_STAT_INPUT_BLOBS = 2,
    BP_STAT_DATA_BYTES = 3,
    BP_STAT_OPEN_COUNT = 12,
    BP_STAT_SEEK_COUNT = 13,
    BP_STAT_READ_COUNT = 14,
    BP_STAT_WRITE_COUNT = 15,
    BP_STAT_RENAME_COUNT = 16,
    BP_STAT_DELETE_COUNT = 17,
    BP_STAT_READ_BYTES = 18,
    BP_STAT_WRITE_BYTES = 19,
    BP_STAT_OP_QUERY_BLOB_COUNT = 21,
    BP_STAT_DISK = 57,
    BP_STAT_OP_QUERY_ALL_BLOB_COUNT = 71,
    BP_STAT_TRUNCATE_COUNT = 64,
    BP_STAT_DELETED_BYTES = 84,
    BP_STAT_ALLOC_NEW_COUNT = 153,
    BP_STAT_ALLOC_EXISTING_COUNT = 154,
    BP_STAT_UNALLOC_COUNT = 155,
    BP_STAT_BULK_ALLOC_COUNT = 156,
    BP_STAT_BULK_ALLOC_FILES_COUNT = 157,
    BP_STAT_UNALLOC_BYTES = 158,
    BP_STAT_ALLOC_BYTES = 159,
    BP_STAT_UNUSED_ALLOC_BYTES = 160,
    BP_STAT_FRAGMENTATION = 178,
    BP_STAT_FRAGMENTATION_SUMMARY = 398,
    BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT = 408,
    BP_STAT_BLOB_SIZE = 409,
    BP_STAT_NEGATIVE_COUNT = 443,
    BP_STAT_BLOB_STITCH_COUNT_BUCKETS = 455,
    BP_STAT_BLOB_STITCH_TIME = 463,
    BP_STAT_CLUSTER_REUSE_REFERENCED = 497,
    BP_STAT_CLUSTER_REUSE_TRUNCATE = 513,
    BP_STAT_CLUSTER_USAGE_REFERENCED = 530,
    BP_STAT_CLUSTER_USAGE_REFERENCED_UPDATE_COUNT = 546,
    BP_STAT_CLUSTER_USAGE_TRUNCATED = 547,
    BP_STAT_CLUSTER_USAGE_TRUNCATED_UPDATE_COUNT = 563,
    BP_STAT_CLUSTER_USAGE_SERIALSED = 564,
    BP_STAT_CLUSTER_USAGE_SERIALISED_UPDATE_COUNT = 580,
};

struct bp_statistics_counter {
    alignas(64) std::atomic<int64_t> value;
};

struct bp_statistics_t {
    uint32_t magic1;
    bp_statistics_counter *counters;
    std::atomic<uint64_t> *negative_reported;  // one bit per counter
    std::atomic<uint32_t> changed;
    std::atomic<int64_t> saved[4];  // counters 0, 3, 57, 84 at the last save
    uint32_t count;
    uint32_t magic2;
};

struct bp_statistics_pair {
    uint32_t id;
    int64_t amount;
};

bp_statistics_t *bp_statistics_create();
void bp_statistics_destroy(bp_statistics_t *s);
void bp_statistics_check(const bp_statistics_t *s);
bp_statistics_t *bp_statistics_snapshot(const bp_statistics_t *s);
uint32_t bp_statistics_count(const bp_statistics_t *s);

int64_t bp_statistics_get(const bp_statistics_t *s, uint32_t n);
int64_t bp_statistics_get_max(const bp_statistics_t *s, uint32_t n, int64_t value);
bool bp_statistics_get_name(uint32_t n, char *buffer);
uint32_t bp_statistics_find_by_name(const char *name);  // BP_STAT_COUNT when none
size_t bp_statistics_longest_name();

size_t bp_statistics_serialised_size(const bp_statistics_t *s);
rope *bp_statistics_serialise(const bp_statistics_t *s);
// Attaches the file image to a quarantine event as "serialized statistics".
ml_error_stack *bp_statistics_quarantine(const bp_statistics_t *s, ml_quarantine_event *event, ml_log *log);
ml_error_stack *bp_statistics_save(bp_statistics_t *s, ml_log *log, const char *path);
ml_error_stack *bp_statistics_save_if_changed(bp_statistics_t *s, ml_log *log, const char *path);
ml_error_stack *bp_statistics_load(bp_statistics_t *s, ml_log *log, const char *path);
// Loads a file image already in memory (what load does after reading).
void bp_statistics_load_image(bp_statistics_t *s, ml_log *log, const uint8_t *data, size_t size);
void bp_statistics_reset(bp_statistics_t *s);
bool bp_statistics_is_changed(const bp_statistics_t *s);

void bp_statistics_set(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t value);
void bp_statistics_set_cluster_usage_group(bp_statistics_t *s, ml_log *log, uint32_t group, int64_t value);
void bp_statistics_add(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount);
void bp_statistics_subtract(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount);
void bp_statistics_add2(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2);
void bp_statistics_add3(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                        uint32_t n3, int64_t a3);
void bp_statistics_add4(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                        uint32_t n3, int64_t a3, uint32_t n4, int64_t a4);
void bp_statistics_add5(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                        uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5);
void bp_statistics_add6(bp_statistics_t *s, ml_log *log, uint32_t n1, int64_t a1, uint32_t n2, int64_t a2,
                        uint32_t n3, int64_t a3, uint32_t n4, int64_t a4, uint32_t n5, int64_t a5, uint32_t n6,
                        int64_t a6);
// Pairs up to the one whose id is BP_STAT_COUNT (its amount must be 0).
void bp_statistics_add_list(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *list);
void bp_statistics_subtract_list(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *list);
void bp_statistics_add_pairs(bp_statistics_t *s, ml_log *log, const bp_statistics_pair *pairs, size_t count);
void bp_statistics_add_bucketed(bp_statistics_t *s, ml_log *log, uint32_t group, uint64_t bytes, int64_t amount);
void bp_statistics_move_cluster_usage(bp_statistics_t *s, ml_log *log, uint32_t group, uint32_t count_counter,
                                      uint64_t old_bytes, uint64_t new_bytes);
void bp_statistics_add_fragmentation(bp_statistics_t *s, ml_log *log, uint64_t length, uint64_t clusters);
void bp_statistics_remove_fragmentation(bp_statistics_t *s, ml_log *log, uint64_t length, uint64_t clusters);
void bp_statistics_add_io_metrics(bp_statistics_t *s, ml_log *log, const io_stat *io);
void bp_statistics_add_with_io_metrics(bp_statistics_t *s, ml_log *log, uint32_t n, int64_t amount, const io_stat *io);

// Bucket indexes (counter numbers) and bucket bounds for reports.
uint32_t bp_statistics_blob_size_bucket(uint64_t length);
uint32_t bp_statistics_stitch_count_bucket(uint64_t count);
uint32_t bp_statistics_stitch_time_bucket(uint64_t microseconds);
uint32_t bp_statistics_bucketed_counter(uint32_t group, uint64_t bytes);
uint32_t bp_statistics_fragmentation_column(uint64_t clusters_per_mib);
uint32_t bp_statistics_fragmentation_row(uint64_t length);
uint64_t bp_statistics_stitch_count_lower(uint32_t bucket);
uint64_t bp_statistics_stitch_count_upper(uint32_t bucket);  // UINT64_MAX: no bound
uint64_t bp_statistics_stitch_time_lower(uint32_t bucket);
uint64_t bp_statistics_stitch_time_upper(uint32_t bucket);

// Operation statistics: the byte counts of one store, replicate or delete.
constexpr uint32_t BP_STATISTICS_OPERATION_MAGIC1 = 0x45a967bb;
constexpr uint32_t BP_STATISTICS_OPERATION_MAGIC2 = 0x92e1a442;
struct bp_statistics_operation_t {
    uint32_t magic1;
    uint8_t valid;
    uint64_t input_bytes;
    uint64_t unique_before;
    uint64_t unique_after;
    uint32_t magic2;
};
void bp_statistics_operation_init(bp_statistics_operation_t *o);
void bp_statistics_operation_check(const bp_statistics_operation_t *o);
void bp_statistics_operation_set(bp_statistics_operation_t *o, uint64_t input, uint64_t before, uint64_t after);
void bp_statistics_operation_add(bp_statistics_operation_t *o, uint64_t input, uint64_t before, uint64_t after);
void bp_statistics_operation_copy(bp_statistics_operation_t *to, const bp_statistics_operation_t *from);
void bp_statistics_operation_merge(bp_statistics_operation_t *to, const bp_statistics_operation_t *from);
// The report form's four values as texts ("Operation stats are valid",
// "Input bytes", "Unique bytes pre-compression", "Unique bytes
// post-compression"); any may be NULL.
void bp_statistics_operation_report(bp_statistics_operation_t *o, const char *valid, const char *input,
                                    const char *before, const char *after);
