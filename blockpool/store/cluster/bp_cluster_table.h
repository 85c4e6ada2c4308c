// Cluster table: six persistent flag bits per cluster number, one disk
// bitmap per flag under "cluster_table/" of the pool ("reuse", "compact",
// "compress", "dedupe", "corrupt", "verified"). Cluster c >= 1 is bit
// (c - 1) mod R of run (c - 1) div R, R = (ClusterTableBlockSize - 16) x 8.
// Runs are cached (key {flag, first cluster of the run}) and written back
// once ClusterTableFlushPercent_ of their bits changed, on eviction, flush
// and close; a set corrupt flag is written and flushed before the call
// returns.
//
// Invariants: a cached run's count is the population of its bits (also for
// a loaded run, whatever the counts file says), so a change never meets a
// count at its bound; a run that could not be read takes the flag's default
// (all set for "corrupt", all clear otherwise) and is written back at the
// next flush; a run that could not be written stays cached and dirty.
// Every public operation holds "cluster table mutex" for its whole length.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_bitmap;
struct ml_cache;
struct ml_disk_bitmap;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_range_list;

constexpr uint32_t BP_CLUSTER_TABLE_MAGIC1 = 0xD22F4DB8;
constexpr uint32_t BP_CLUSTER_TABLE_MAGIC2 = 0xED779BBA;
constexpr uint32_t BP_CLUSTER_TABLE_DEAD1 = 0x2DD0B247;
constexpr uint32_t BP_CLUSTER_TABLE_DEAD2 = 0x12886445;
constexpr uint32_t BP_CLUSTER_TABLE_ITERATOR_MAGIC1 = 0xDD57FE69;
constexpr uint32_t BP_CLUSTER_TABLE_ITERATOR_MAGIC2 = 0xE845520A;
constexpr uint32_t BP_CLUSTER_TABLE_ITERATOR_DEAD1 = 0x22A80196;
constexpr uint32_t BP_CLUSTER_TABLE_ITERATOR_DEAD2 = 0x17BAADF5;

// Flags of the table (cluster flag bits 0x01 .. 0x20).
enum : uint8_t {
    BP_CLUSTER_TABLE_REUSE = 0x01,
    BP_CLUSTER_TABLE_COMPACT = 0x02,
    BP_CLUSTER_TABLE_COMPRESS = 0x04,
    BP_CLUSTER_TABLE_DEDUPE = 0x08,
    BP_CLUSTER_TABLE_CORRUPT = 0x10,
    BP_CLUSTER_TABLE_VERIFIED = 0x20,
    BP_CLUSTER_TABLE_ALL = 0x3F,
};
constexpr uint32_t BP_CLUSTER_TABLE_FLAG_COUNT = 6;

// Set modes.
enum : uint32_t {
    BP_CLUSTER_TABLE_SET_PLAIN = 0x7C21923D,
    BP_CLUSTER_TABLE_SET_CORRECT = 0x4B4F018E,
    BP_CLUSTER_TABLE_SET_CORRECT_EMPTY = 0x26FE25EE,
};

// Answers of the cheap test.
enum : uint32_t {
    BP_CLUSTER_TABLE_NO = 0,
    BP_CLUSTER_TABLE_YES = 1,
    BP_CLUSTER_TABLE_UNKNOWN = 2,
};

constexpr uint32_t BP_CLUSTER_TABLE_VERIFY_DEFAULT = 0x0D80313E;
constexpr uint32_t BP_CLUSTER_TABLE_VERIFY_QUIET = 0x287456AA;

// A cached run.
struct bp_cluster_table_run_t {
    uint8_t flag;
    uint32_t first;
    ml_bitmap *bits;
    uint32_t count;
    uint32_t dirty;
    uint32_t pinned;
};

struct bp_cluster_table_t {
    uint32_t magic1;
    bool verify_requested;
    bool quiet_corrections;
    ml_mutex *mutex;
    bp_statistics_t *statistics;
    ml_log *log;
    ml_disk_bitmap *bitmaps[BP_CLUSTER_TABLE_FLAG_COUNT];
    ml_cache *cache;  // 5-byte key -> run pointer
    uint32_t run_bits;
    uint32_t dirty_threshold;
    uint32_t highest;
    bp_states_t *states;  // where the verify markers live
    bool reuse_clusters;
    uint32_t magic2;
};

struct bp_cluster_table_iterator_t {
    uint32_t magic1;
    bp_cluster_table_t *table;
    uint8_t flags;
    uint32_t last;
    uint32_t returned;
    uint32_t magic2;
};

struct bp_cluster_table_position_t {
    uint32_t first;  // first cluster of the run
    uint32_t bit;    // the cluster's bit in the run
};

void bp_cluster_table_check(const bp_cluster_table_t *table);
// Assertions: bits outside 0x3F "Invalid flags."; with single set, not
// exactly one flag "Single flag expected.".
void bp_cluster_table_check_flags(uint8_t flags, bool single);
const char *bp_cluster_table_flag_name(uint8_t flag);

ml_error_stack *bp_cluster_table_create(bp_statistics_t *statistics, ml_log *log, const char *directory);
ml_error_stack *bp_cluster_table_delete(bp_statistics_t *statistics, ml_log *log, const char *directory);
ml_error_stack *bp_cluster_table_exists(bp_statistics_t *statistics, ml_log *log, const char *directory,
                                        bool *exists);
ml_error_stack *bp_cluster_table_open(bp_cluster_table_t **out, bp_statistics_t *statistics, ml_log *log,
                                      const char *directory, const bp_settings_t *settings, bp_states_t *states,
                                      bool correct_sizes, uint32_t highest);
ml_error_stack *bp_cluster_table_close(bp_cluster_table_t *table);
ml_error_stack *bp_cluster_table_flush(bp_cluster_table_t *table);
ml_error_stack *bp_cluster_table_sync(bp_cluster_table_t *table);

ml_error_stack *bp_cluster_table_set_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t flags, bool value,
                                           uint32_t mode);
ml_error_stack *bp_cluster_table_set_flags_range(bp_cluster_table_t *table, uint32_t first, uint32_t last,
                                                 uint8_t flags, bool value, uint32_t mode);
ml_error_stack *bp_cluster_table_update_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t flags,
                                              uint8_t mask, uint32_t mode);
ml_error_stack *bp_cluster_table_get_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t *flags);
// all: every flag of the set must be set; else any of them.
ml_error_stack *bp_cluster_table_test_flags(bp_cluster_table_t *table, uint32_t cluster, uint8_t flags, bool all,
                                            bool *out);
// Without disk reads: NO, YES or UNKNOWN (a run not in memory).
uint32_t bp_cluster_table_test_flags_cheap(bp_cluster_table_t *table, uint32_t cluster, uint8_t flags, bool all);
ml_error_stack *bp_cluster_table_check_flag(bp_cluster_table_t *table, uint32_t cluster, uint8_t flag, bool expected,
                                            bool *corrected);
ml_error_stack *bp_cluster_table_clear_flag_after(bp_cluster_table_t *table, uint32_t cluster, uint8_t flag,
                                                  bool *corrected);
ml_error_stack *bp_cluster_table_pin_range(bp_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flag,
                                           uint32_t pin);
// Lowest cluster of [first, last] with any of the flags equal to want_set; 0
// when none.
ml_error_stack *bp_cluster_table_find(bp_cluster_table_t *table, uint32_t first, uint32_t last, uint8_t flags,
                                      bool want_set, uint32_t *cluster);
ml_error_stack *bp_cluster_table_find_best_run(bp_cluster_table_t *table, const ml_range_list *excluded, uint8_t flag,
                                               bool value, uint32_t *first, uint32_t *count);
bp_cluster_table_position_t bp_cluster_table_get_run_position(const bp_cluster_table_t *table, uint32_t cluster);
uint32_t bp_cluster_table_get_highest_cluster(bp_cluster_table_t *table);
bool bp_cluster_table_is_verify_requested(bp_cluster_table_t *table);
void bp_cluster_table_clear_verify_request(bp_cluster_table_t *table);
uint64_t bp_cluster_table_get_disk_size(bp_cluster_table_t *table);
uint64_t bp_cluster_table_get_memory_usage(bp_cluster_table_t *table);
void bp_cluster_table_empty_cache(bp_cluster_table_t *table);
std::string bp_cluster_table_dump_text(const std::vector<uint32_t> *clusters);

ml_error_stack *bp_cluster_table_iterator_create(bp_cluster_table_t *table, uint8_t flags,
                                                 bp_cluster_table_iterator_t **out);
// The next cluster with any of the flags set; 0 at the end.
ml_error_stack *bp_cluster_table_iterator_next(bp_cluster_table_iterator_t *it, uint32_t *cluster);
// Clusters with any of the flags set, those returned so far included (0 on
// an error).
ml_error_stack *bp_cluster_table_iterator_count(bp_cluster_table_iterator_t *it, uint32_t *count);
void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator_t *it);
void bp_cluster_table_iterator_check(const bp_cluster_table_iterator_t *it);
