// The cluster header log object and the calls its three modules share: the
// log proper (space, writing, roll-over, append), its open, recovery and
// read-ahead thread, and the reading of single headers with forensics.
// Nothing outside those modules includes this file.
//
// Invariants: every field below the mutex is read and changed under it;
// the ring between the oldest extent and the ring write position is only
// read and consumed by the appender, the rest only written by the read
// thread; a cluster in the locked set is touched (read, moved, written)
// only by the thread that put it there.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_header_log_header.h"
#include "common/runtime/ml_mutex.h"

struct condition;
struct ml_buffered_disk_array;
struct ml_disk_array;
struct ml_mutex;
struct ml_thread;

struct bp_cluster_header_log_extent_t {
    uint64_t ring;
    uint64_t slot;
    uint32_t count;
    uint32_t consumed;
};

struct bp_cluster_header_log_t {
    uint32_t magic1 = BP_CLUSTER_HEADER_LOG_MAGIC1;
    bp_cluster_body_tree_t *body_tree = nullptr;
    bp_cluster_pool_t *pool = nullptr;
    ml_quarantine *quarantine = nullptr;
    const bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bool analysis = false;
    // The open's reconciliation with the body tree found no room on the disk
    // for a write it needs: the first such error, until the open's caller
    // takes it (the work is done again by the next open).
    ml_error_stack *deferred = nullptr;
    // Headers the open rebuilt because they were ahead of their bodies,
    // until the open's caller takes the count.
    uint32_t rebuilt_headers = 0;
    ml_mutex *mutex = nullptr;
    std::unordered_set<uint32_t> locked;
    condition *changed = nullptr;
    bool appending = false;
    bool cache_attached = false;
    bp_cluster_header_log_cache_t cache;
    condition *read_condition = nullptr;
    ml_thread *read_thread = nullptr;
    bool read_thread_running = false;
    bool read_thread_started = false;
    int32_t asleep = 1;
    bool stop = false;
    ml_log *read_log = nullptr;
    uint64_t buffer_entry_length = 0;
    uint64_t minimum_read = 1;
    uint64_t buffer_capacity = 0;
    std::vector<uint32_t> run_clusters;
    std::unique_ptr<uint8_t[]> ring;  // buffer capacity x L, pages touched as used
    uint64_t read_ahead_count = 0;
    uint64_t ring_write = 0;
    std::deque<bp_cluster_header_log_extent_t> extents;
    uint64_t read_position = BP_CLUSTER_HEADER_LOG_NONE;
    ml_error_stack *read_error = nullptr;
    bp_cluster_header_index_t *index = nullptr;
    uint64_t entry_length = 0;
    uint64_t log_count = 0;
    uint64_t capacity = 0;
    uint32_t scan_batch = 1;
    ml_disk_array *array = nullptr;
    ml_buffered_disk_array *buffered = nullptr;
    // Reads hold it shared; a write that grows the files holds it alone
    // (the disk array's growth is not safe against concurrent reads).
    std::shared_mutex io;
    uint32_t low_threshold = 0;
    uint32_t critical_threshold = 0;
    uint32_t rewrite_ratio = 50;
    uint32_t grades = 5;
    std::atomic<uint32_t> settings_changed{0};
    uint32_t maximum_gap = 1;
    uint64_t tail = 0;
    uint64_t head = BP_CLUSTER_HEADER_LOG_NONE;
    uint64_t guard = BP_CLUSTER_HEADER_LOG_NONE;
    // The first failed flush of the log's files (under the mutex): its
    // pages may never reach the disk, and a later flush does not write
    // them, so no later write or flush is answered as success (nor moves
    // the guard) until the log is opened again. "" while none failed. (A
    // failed write moves nothing: its slots are past the tail, written
    // again by the next batch; the file layer reports it to the fences.)
    std::string failure;
    int32_t failure_code = 0;
    uint64_t next_time_stamp = 1;
    bool dump_on_roll_over = false;
    std::string dump_directory;
    std::string directory;
    uint32_t magic2 = BP_CLUSTER_HEADER_LOG_MAGIC2;
};

namespace bp_chl {

enum : uint32_t {
    STAT_CLUSTER_HEADER_READ_COUNT = 46,
    STAT_CLUSTER_HEADER_WRITE_COUNT = 48,
    STAT_CLUSTER_HEADER_RUN_READ_COUNT = 49,
    STAT_CLUSTER_HEADER_RUN_WRITE_COUNT = 50,
    STAT_DISK = 57,
    STAT_CLUSTER_HEADER_RUN_READ_LENGTH = 74,
    STAT_CLUSTER_HEADER_RUN_WRITE_LENGTH = 75,
    STAT_CLUSTER_HEADER_REREAD_COUNT = 146,
    STAT_CLUSTER_HEADER_RUN_REREAD_COUNT = 147,
    STAT_CLUSTER_HEADER_REWRITE_COUNT = 148,
    STAT_CLUSTER_HEADER_LOG_GUARD_COUNT = 149,
    STAT_CLUSTER_HEADER_LOG_CRITICAL_COUNT = 150,
    STAT_CLUSTER_HEADER_LOG_WAIT_COUNT = 151,
    STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT = 152,
    STAT_QUARANTINE_DISK = 447,
    STAT_CLUSTER_HEADER_LOG_CRITICAL_LIMIT_COUNT = 496,
};

constexpr uint32_t LOG_MUTEX_LEVEL = 57;
constexpr uint64_t WAIT_ROUND_MS = 100;
constexpr uint64_t WAIT_WARN_MS = 60000;

using Lock = ml_mutex_hold;

// A bounded wait on a condition in rounds: each round waits at most
// WAIT_ROUND_MS; after a minute in all it logs one Warning naming what it
// waits for. The caller re-tests its condition after every round.
class Waiter {
public:
    Waiter(ml_log *log, const char *what);
    void round(condition *c);

private:
    ml_log *log_;
    const char *what_;
    uint64_t start_;
    bool warned_ = false;
};

// Adds to an engine statistic (none without a statistics object).
void add_stat(bp_cluster_header_log_t *chl, ml_log *log, uint32_t n, int64_t amount);

// Injected failure at a named point (test builds), else NULL.
ml_error_stack *failure(const char *point);

// Space accounting and positions (locked).
uint64_t available(const bp_cluster_header_log_t *chl);
uint64_t contiguous_space(const bp_cluster_header_log_t *chl);
bool has_space(const bp_cluster_header_log_t *chl, uint64_t n);
bool in_low_space(const bp_cluster_header_log_t *chl);
bool in_critical_space(const bp_cluster_header_log_t *chl);
uint32_t rewrite_percent(const bp_cluster_header_log_t *chl);
uint64_t space_above_critical(const bp_cluster_header_log_t *chl);
uint64_t next_valid_offset(bp_cluster_header_log_t *chl, uint64_t start);
void advance_head(bp_cluster_header_log_t *chl);
void update_capacity(bp_cluster_header_log_t *chl, uint32_t new_clusters);
void roll_over(bp_cluster_header_log_t *chl, ml_log *log);
// Writes rewrites then new records at the tail (see the log module).
ml_error_stack *write_entries(bp_cluster_header_log_t *chl, ml_log *log, bool lock_clusters,
                              bp_cluster_header_log_record_t *rewrites, uint64_t n_rewrites,
                              bp_cluster_header_log_record_t *fresh, uint64_t n_fresh);
ml_error_stack *flush_disk(bp_cluster_header_log_t *chl, ml_log *log);
// Inserts the clusters in order until one is present; returns how many went in.
uint64_t try_lock_clusters(bp_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t n);
void unlock_clusters(bp_cluster_header_log_t *chl, const uint32_t *clusters, uint64_t n);
void set_states(bp_cluster_header_log_t *chl);

// Read-ahead (locked; the open module).
ml_error_stack *wait_read_ahead(bp_cluster_header_log_t *chl, ml_log *log);
void take_read_ahead(bp_cluster_header_log_t *chl, ml_log *log, uint64_t maximum,
                     std::vector<bp_cluster_header_log_record_t> *records, uint64_t *stale);
void consume_read_ahead(bp_cluster_header_log_t *chl, uint64_t n);
void wake_read_thread(bp_cluster_header_log_t *chl);
// The take rule for the entry read from slot p: false when the slot went
// stale, else the rewrite record.
bool take_entry(bp_cluster_header_log_t *chl, ml_log *log, uint64_t p, uint8_t *entry,
                bp_cluster_header_log_record_t *record);
uint64_t run_length(bp_cluster_header_log_t *chl, uint64_t start, uint64_t maximum, uint32_t *clusters);

// Rebuilds the header of cluster c from its body, documenting the old entry
// (slot and entry may be none); on failure the cluster is back in the pool
// and *cluster is NULL (the read module).
ml_error_stack *reconstruct(bp_cluster_header_log_t *chl, ml_log *log, uint32_t c, uint32_t slot, const uint8_t *entry,
                            bp_cluster_t **cluster);
// Unlocked read of count entries from slot first (the read module).
ml_error_stack *read_entries(bp_cluster_header_log_t *chl, ml_log *log, uint64_t first, uint64_t count,
                             uint8_t *buffer);

}  // namespace bp_chl
