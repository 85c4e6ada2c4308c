// Cluster header log: the durable home of every cluster's header. A circular
// log of fixed entries of L bytes ("cluster_headers" disk array, ".dat"),
// one entry per slot: a 64-byte entry header (own slot, time stamp, cluster,
// rewrite count, flags, MD5 check), the 104-byte header summary and the
// serialised blocklet table. A header is never changed in place: each change
// appends a new entry at the tail and the cluster header index records the
// newest slot of each cluster; live entries near the head are copied
// forward (rewritten) while new headers are appended, faster the closer the
// free space gets to the critical threshold. A "CHL_read" thread reads
// those live entries ahead while the log is in low space.
//
// Invariants: the time stamps from the head round to the tail rise by one
// per slot written; a slot is live exactly when the index maps its cluster
// to it; no write passes the roll-over point or the oldest live entry; the
// log files are flushed before the tail passes the head of the last flush
// (the guard), so every entry a flush made durable stays readable until a
// later flush. The guard moves only after a flush that succeeded with no
// failed flush before it: a failed flush is kept and answers every later
// append and flush until the log is opened again (a failed sync's pages may
// never reach the disk, and a later sync that succeeds does not write
// them). The states BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET and
// BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP follow every write; the open
// treats them as hints. The log mutex is taken before the index mutex.
#pragma once

#include <stdint.h>

#include <string>

struct bp_cluster_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_pool_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine;
struct ml_quarantine_event;
struct bp_cluster_header_log_t;
struct bp_cluster_header_log_iterator_t;

constexpr uint32_t BP_CLUSTER_HEADER_LOG_MAGIC1 = 0x77A78EB8;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_MAGIC2 = 0x0399DA3E;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_DEAD1 = 0x88587147;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_DEAD2 = 0xFC6625C1;
constexpr uint32_t BP_CLUSTER_HEADER_LOG_NONE = 0xFFFFFFFFu;

// One header to store. new_cluster is set by the append (1: the first
// record of a cluster that has no entry yet); entry is a buffer of L bytes
// with the serialised header from byte 64, whose first 64 bytes the log
// fills in.
struct bp_cluster_header_log_record_t {
    uint32_t cluster = 0;
    uint32_t new_cluster = 0;
    uint8_t *entry = nullptr;
    uint32_t rewrite_count = 0;
    uint32_t flags = 0;
};

// What the read-ahead thread asks the cluster cache: when the cluster is
// in memory, write its serialised header (summary and table, L - 64 bytes)
// to destination and set *found; *found false when it is not in memory. A
// returned error is parked for the next append.
typedef ml_error_stack *(*bp_cluster_header_log_cache_get)(void *context, uint32_t cluster, uint8_t *destination,
                                                           bool *found);
struct bp_cluster_header_log_cache_t {
    bp_cluster_header_log_cache_get get = nullptr;
    void *context = nullptr;
};

struct bp_cluster_header_log_memory_t {
    uint64_t header_log = 0;
    uint64_t index = 0;
};

// Settings and sizes.
ml_error_stack *bp_cluster_header_log_check_settings(const bp_settings_t *settings, bp_states_t *states);
uint64_t bp_cluster_header_log_get_entry_length(const bp_settings_t *settings, bp_states_t *states);
int64_t bp_cluster_header_log_check_version(const bp_settings_t *settings);

// Files. The create makes the log's (empty) disk array; the header index
// file is created separately.
ml_error_stack *bp_cluster_header_log_create(bp_statistics_t *statistics, const bp_settings_t *settings,
                                             bp_states_t *states, ml_log *log, const char *directory);
// Opens and recovers the log: the tail scan, the index brought up to date,
// room made when the log is found in critical low space, the body tree
// reconciled, the "CHL_read" thread started. pool and quarantine may be
// NULL (no rebuilt headers, no forensics events). An index rebuilt without
// room on the disk to write it stays in memory for a later flush (a kill
// before leaves the file behind the log, which the next open rebuilds).
ml_error_stack *bp_cluster_header_log_open(bp_cluster_body_tree_t *body_tree, bp_cluster_pool_t *pool,
                                           ml_quarantine *quarantine, ml_log *log, const bp_settings_t *settings,
                                           bp_states_t *states, bp_statistics_t *statistics, const char *directory,
                                           bp_cluster_header_log_t **out);
ml_error_stack *bp_cluster_header_log_close(bp_cluster_header_log_t *chl, ml_log *log);
// NULL, or why the open left part of its reconciliation with the body tree
// undone (code 10014: no room on the disk for a rebuilt header or a shrunk
// body); taken over by the caller. The log then holds headers ahead of
// their bodies as before the open: the caller writes nothing that depends
// on them (its pool opens read-only) and the next open rebuilds them.
ml_error_stack *bp_cluster_header_log_take_deferred(bp_cluster_header_log_t *chl);
// The number of headers the open found ahead of their bodies and rebuilt
// (written), taken: 0 afterwards.
uint32_t bp_cluster_header_log_take_rebuilt_headers(bp_cluster_header_log_t *chl);
// Waits until the read thread sleeps, then sets (or, with NULL, clears) the
// cache the read thread takes in-memory headers from.
void bp_cluster_header_log_attach_cache(bp_cluster_header_log_t *chl, const bp_cluster_header_log_cache_t *cache);
void bp_cluster_header_log_detach_cache(bp_cluster_header_log_t *chl);

// Writing.
ml_error_stack *bp_cluster_header_log_append(bp_cluster_header_log_t *chl, ml_log *log,
                                             bp_cluster_header_log_record_t *records, uint32_t count);
// A new entry buffer (L bytes) holding the cluster's serialised header at
// byte 64; release it with bp_cluster_header_log_free_entry.
uint8_t *bp_cluster_header_log_make_entry(bp_cluster_header_log_t *chl, bp_cluster_t *cluster);
void bp_cluster_header_log_free_entry(uint8_t *entry);
void bp_cluster_header_log_set_settings_changed(bp_cluster_header_log_t *chl);
ml_error_stack *bp_cluster_header_log_flush(bp_cluster_header_log_t *chl, ml_log *log, bool also_index);

// Questions.
uint64_t bp_cluster_header_log_entry_length(const bp_cluster_header_log_t *chl);
uint32_t bp_cluster_header_log_get_cluster_count(bp_cluster_header_log_t *chl);
uint32_t bp_cluster_header_log_get_highest_cluster(bp_cluster_header_log_t *chl);
uint64_t bp_cluster_header_log_get_disk_size(bp_cluster_header_log_t *chl);
ml_error_stack *bp_cluster_header_log_get_entry_location(bp_cluster_header_log_t *chl, uint32_t cluster,
                                                         std::string *text);
uint32_t bp_cluster_header_log_find_cluster(bp_cluster_header_log_t *chl, uint32_t cluster);
void bp_cluster_header_log_get_memory_usage(bp_cluster_header_log_t *chl, bp_cluster_header_log_memory_t *usage);
void bp_cluster_header_log_check(const bp_cluster_header_log_t *chl, uint32_t strength);

// Positions, for diagnostics and tests (taken under the log mutex).
struct bp_cluster_header_log_positions_t {
    uint64_t tail = 0;
    uint64_t head = BP_CLUSTER_HEADER_LOG_NONE;
    uint64_t guard = BP_CLUSTER_HEADER_LOG_NONE;
    uint64_t capacity = 0;
    uint64_t log_count = 0;
    uint64_t next_time_stamp = 1;
    uint64_t available = 0;
    uint32_t low_threshold = 0;
    uint32_t critical_threshold = 0;
    uint64_t read_ahead_count = 0;
};
void bp_cluster_header_log_get_positions(bp_cluster_header_log_t *chl, bp_cluster_header_log_positions_t *out);
// The current rewrite percentage (0 outside low space).
uint32_t bp_cluster_header_log_rewrite_percent(bp_cluster_header_log_t *chl);

// Reading (one cluster's newest entry, with rebuild from the body and
// corruption forensics).
ml_error_stack *bp_cluster_header_log_read_entries(bp_cluster_header_log_t *chl, ml_log *log, uint64_t first,
                                                   uint32_t count, uint8_t *buffer);
ml_error_stack *bp_cluster_header_log_read_cluster(bp_cluster_header_log_t *chl, ml_log *log, uint32_t cluster,
                                                   uint8_t **entry, uint32_t *slot, bp_cluster_t **out);
ml_error_stack *bp_cluster_header_log_read_header(bp_cluster_header_log_t *chl, ml_log *log, uint32_t cluster,
                                                  bp_cluster_t **out);
bp_cluster_t *bp_cluster_header_log_entry_to_cluster(bp_cluster_header_log_t *chl, uint32_t cluster,
                                                     const uint8_t *entry);
void bp_cluster_header_log_collect_forensics(bp_cluster_header_log_t *chl, const char *description, uint32_t cluster,
                                             uint32_t slot, const uint8_t *entry, ml_log *log);
ml_error_stack *bp_cluster_header_log_quarantine_entry(bp_cluster_header_log_t *chl, ml_quarantine_event *event,
                                                       uint32_t cluster, bool with_slice, ml_log *log);
ml_error_stack *bp_cluster_header_log_hook(bp_cluster_header_log_t *chl);
ml_error_stack *bp_cluster_header_log_index_hook(bp_cluster_header_log_t *chl);

// The log iterator: clusters in log order from the oldest live entry, then
// the remaining numbers in ascending order; 0 ends it.
bp_cluster_header_log_iterator_t *bp_cluster_header_log_iterator_create(bp_cluster_header_log_t *chl,
                                                                        uint32_t minimum_count,
                                                                        bool include_without_entry);
uint32_t bp_cluster_header_log_iterator_next(bp_cluster_header_log_iterator_t *it);
uint64_t bp_cluster_header_log_iterator_get_count(bp_cluster_header_log_iterator_t *it);
void bp_cluster_header_log_iterator_destroy(bp_cluster_header_log_iterator_t *it);
void bp_cluster_header_log_iterator_check(const bp_cluster_header_log_iterator_t *it);
