// Persistent states of a Blockpool: named 64-bit values that survive
// restarts (unclean-shutdown flag, integrity tag, sequence counters, log
// tails, upgrade and verification progress), read from and written to
// "admin/states.dat" with a copy in "backup/admin/states.dat".
//
// File (little-endian): u32 count n, n i64 values, MD5 of what precedes;
// exactly 8n + 20 bytes. Invariants: the object holds at least 42 values
// (more when a newer program's file held more, written back unchanged);
// every access holds the object's mutex; the dirty flag is set by every
// change and cleared only by a successful write; the counters never repeat
// a value; files are replaced whole (bp_admin_file).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_quarantine_event;
struct rope;

enum : uint32_t {
    BP_STATES_HAS_SIFTED_INDEX = 0,
    BP_STATES_UNCLEAN_SHUTDOWN = 1,
    BP_STATES_REPOPULATE_INDEX_CLUSTER = 2,
    BP_STATES_INTEGRITY_TAG = 3,
    BP_STATES_UPGRADE_CLUSTER_HEADER_STATE = 4,
    BP_STATES_UPGRADE_CLUSTER_HEADER_INITIAL_COUNT = 5,
    BP_STATES_UPGRADE_CLUSTER_HEADER_FINAL_COUNT = 6,
    BP_STATES_CLUSTER_TABLE_UPGRADING_VERSION = 7,
    BP_STATES_MAX_CLUSTER_RUN_SIZE = 8,
    BP_STATES_MIN_INDEX_FREQUENCY = 9,
    BP_STATES_MAX_INDEX_FREQUENCY = 10,
    BP_STATES_CLUSTER_CACHE2_INDEX_DISK_SYNC = 11,
    BP_STATES_INITIAL_COMPRESSION_FUNCTION = 12,
    BP_STATES_LAST_BLOB_SEQUENCE_NUMBER = 13,
    BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET = 14,
    BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET = 15,
    BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP = 16,
    BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_STATE = 17,
    BP_STATES_UPGRADE_CLUSTER_HEADER_ARRAY_COPY_PROGRESS = 18,
    BP_STATES_REFERENCE_JOURNAL_TAIL_OFFSET = 19,
    BP_STATES_REFERENCE_JOURNAL_OLDEST_VALID_OFFSET = 20,
    BP_STATES_REFERENCE_COUNTS_SUSPECT = 21,
    BP_STATES_CLUSTER_CACHE2_INDEX_AGE = 22,
    BP_STATES_MASTER_JOURNAL_COUNT = 23,
    BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED = 24,
    BP_STATES_BLOB_REFERENCE_COUNTS_INVALID = 25,
    BP_STATES_STORE_COMPACT_CLUSTERS = 26,
    BP_STATES_BACKGROUND_BLOB_REFERENCE_COUNT_VERIFY_NEXT_PARTIAL_TAG = 27,
    BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES = 28,
    BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS = 29,
    BP_STATES_CLUSTER_TABLE_VERIFY = 30,
    BP_STATES_BLOB_TREE_SUB_TREE_COUNT = 31,
    BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME = 32,
    BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME = 33,
    BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME = 34,
    BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME = 35,
    BP_STATES_COMPACT_DISABLED = 36,
    BP_STATES_RCVOL_PHASE = 37,
    BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT = 38,
    BP_STATES_CLUSTER_BODY_EPOCH = 39,
    BP_STATES_CLUSTER_UPGRADE_USAGE_STATS = 40,
    BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY = 41,
    BP_STATES_COUNT = 42,
};

constexpr int64_t BP_STATES_NOT_SET = 0x7FFFFFFFFFFFFFFF;

// Phases of the online reference-count verification (state 37).
enum : uint32_t {
    BP_RCVOL_PHASE_IDLE = 0x56A6D861,
    BP_RCVOL_PHASE_PREPARING_POOL = 0x1D9EFADA,
    BP_RCVOL_PHASE_REBUILDING_REFERENCES = 0x0BF1F11A,
    BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE = 0x7A3E682B,
};
constexpr uint64_t BP_STATES_FILE_MAX = 102400;
constexpr uint32_t BP_STATES_MAGIC1 = 0xe86edb42;
constexpr uint32_t BP_STATES_MAGIC2 = 0xde3946ec;
constexpr uint32_t BP_STATES_DEAD1 = 0x179124bd;
constexpr uint32_t BP_STATES_DEAD2 = 0x21c6b913;

struct bp_states_row {
    uint32_t index;
    int64_t default_value;
    const char *name;
};
extern const bp_states_row bp_states_table[BP_STATES_COUNT + 1];

struct bp_states_t {
    uint32_t magic1;
    std::vector<int64_t> values;
    uint32_t count;
    uint32_t dirty;
    ml_mutex *mutex;
    uint32_t magic2;
};

bp_states_t *bp_states_create();
void bp_states_destroy(bp_states_t *states);
void bp_states_check(const bp_states_t *states);
void bp_states_init_defaults(bp_states_t *states);
int64_t bp_states_get(bp_states_t *states, uint32_t n);
void bp_states_set(bp_states_t *states, uint32_t n, int64_t value);
bool bp_states_is_dirty(bp_states_t *states);
// Sets state n to value when it holds expected; true when it did.
bool bp_states_compare_and_set(bp_states_t *states, uint32_t n, int64_t expected, int64_t value);
// True while the RCVOL phase is "Preparing pool" or "Rebuilding references".
bool bp_states_rcvol_preparing_or_rebuilding(bp_states_t *states);
ml_error_stack *bp_states_check_value(uint32_t n, int64_t value);
int64_t bp_states_get_initial_compression_function(bp_states_t *states, const bp_settings_t *settings);
bool bp_states_get_store_compact_clusters(bp_states_t *states, const bp_settings_t *settings);
int64_t bp_states_next_cluster_body_epoch(bp_states_t *states);
int64_t bp_states_next_blob_sequence_number(bp_states_t *states);
uint64_t bp_states_next_sub_tree_id(bp_states_t *states);
// -1 when no state has the name; *default_value (may be NULL) gets its default.
int64_t bp_states_find_by_name(const char *name, int64_t *default_value);
const char *bp_states_name_of(uint32_t n);
uint64_t bp_states_serialised_size(bp_states_t *states);
rope *bp_states_serialise(bp_states_t *states);
ml_error_stack *bp_states_quarantine(bp_states_t *states, ml_quarantine_event *event, ml_log *log);

ml_error_stack *bp_states_write(bp_states_t *states, bp_statistics_t *statistics, ml_log *log, const char *path,
                                bool force);
ml_error_stack *bp_states_read(bp_states_t *states, bp_statistics_t *statistics, ml_log *log, const char *path,
                               bool read_only);
ml_error_stack *bp_states_backup(bp_states_t *states, ml_log *log, bp_statistics_t *statistics, const char *path);
// Parses a file image into the object (path names the file in messages).
ml_error_stack *bp_states_parse(bp_states_t *states, bp_statistics_t *statistics, ml_log *log, const char *path,
                                const uint8_t *data, size_t size, bool read_only);
// "backup/admin/states.dat" for "admin/states.dat" in path; "" when the path
// holds no such text.
std::string bp_states_backup_path(const char *path);
