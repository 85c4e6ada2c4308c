// Cluster header index: in memory, the slot of each cluster's newest entry
// in the cluster header log and the cluster each slot belongs to; on disk,
// "cluster_header_index.dat", one 64-byte record per log slot in the layout
// of the log's entry header (MD5 check in bytes 56-63), written in log
// order in whole runs of OptimumBlockTransferSize.
//
// Invariants: for every cluster c with a slot s, slot-to-cluster[s] = c and
// every nonzero slot-to-cluster entry is the slot of its cluster; dummy
// records (time stamp all ones) hold a position and never enter the maps;
// the queue holds the records from the written position on, and the written
// position is a multiple of the records per transfer between operations (a
// trailing partial run written by a flush stays queued and is written whole
// again once it fills). Both maps allocate only the pages they touch. A
// damaged or out-of-date file is never fatal: the load leaves the index
// empty (file cut to no blocks) for the log's open to rebuild. Every public
// operation takes "cluster header index mutex" (after the log's mutex).
#pragma once

#include <stdint.h>

#include "blockpool/store/cluster/bp_cluster_header_log_header.h"

struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct bp_cluster_header_index_t;

constexpr uint32_t BP_CLUSTER_HEADER_INDEX_MAGIC1 = 0xD0749EF0;
constexpr uint32_t BP_CLUSTER_HEADER_INDEX_MAGIC2 = 0x42426687;
constexpr uint32_t BP_CLUSTER_HEADER_INDEX_DEAD1 = 0x2F8B610F;
constexpr uint32_t BP_CLUSTER_HEADER_INDEX_DEAD2 = 0xBDBD9978;

constexpr uint32_t BP_CLUSTER_HEADER_NO_SLOT = 0xFFFFFFFFu;
constexpr uint64_t BP_CLUSTER_HEADER_DUMMY_TIME_STAMP = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t BP_CLUSTER_HEADER_INDEX_PAGE = 1048576;  // map elements per page

// An add element: the log's append record (the entry pointer is not used here).
enum : uint32_t { BP_CLUSTER_HEADER_RECORD_NORMAL = 0, BP_CLUSTER_HEADER_RECORD_DUMMY = 2 };
struct bp_cluster_header_index_add_t {
    uint32_t cluster = 0;
    uint32_t type = BP_CLUSTER_HEADER_RECORD_NORMAL;
    const void *entry = nullptr;
    uint32_t rewrite_count = 0;
    uint32_t flags = 0;
};

// Write-queue modes: bit 0 also writes a trailing partial run, bit 1 keeps
// a written partial run queued.
enum : uint32_t { BP_CLUSTER_HEADER_INDEX_WRITE_PARTIAL = 1, BP_CLUSTER_HEADER_INDEX_KEEP_PARTIAL = 2 };

// Creates the empty index file under the pool directory (ending in '/').
ml_error_stack *bp_cluster_header_index_create(bp_statistics_t *st, ml_log *log, const char *directory);
// Opens, validates and loads the index of a log of log_count slots.
ml_error_stack *bp_cluster_header_index_load(const bp_settings_t *settings, ml_log *log, bp_statistics_t *st,
                                             bp_states_t *states, const char *directory, uint64_t log_count,
                                             bp_cluster_header_index_t **out);
// While held (a rebuild at open), an add whose write of the full queue
// finds no room on the disk keeps the records queued in memory and goes on
// (the file lags the log, as after a kill, until a later flush writes
// them); else that write's error is the add's. An add at slot 0 (the log
// wrapped) writes what is queued before it starts the file again: its
// error stands even while held.
void bp_cluster_header_index_hold_when_full(bp_cluster_header_index_t *x, bool hold);
ml_error_stack *bp_cluster_header_index_add(bp_cluster_header_index_t *x, ml_log *log,
                                            const bp_cluster_header_index_add_t *elements, uint32_t count,
                                            uint64_t first_slot);
ml_error_stack *bp_cluster_header_index_add_one(bp_cluster_header_index_t *x, ml_log *log, uint32_t cluster,
                                                uint32_t rewrite_count, uint64_t slot);
ml_error_stack *bp_cluster_header_index_add_dummies(bp_cluster_header_index_t *x, ml_log *log, uint64_t count,
                                                    uint64_t first_slot);
// The map update of one record; an error (code 6) when the maps disagree.
ml_error_stack *bp_cluster_header_index_set(bp_cluster_header_index_t *x, uint32_t cluster, uint64_t slot);
uint32_t bp_cluster_header_index_find(bp_cluster_header_index_t *x, uint32_t cluster);
uint32_t bp_cluster_header_index_get_cluster(bp_cluster_header_index_t *x, uint64_t slot);
bool bp_cluster_header_index_test_slot(bp_cluster_header_index_t *x, uint64_t slot, uint32_t *cluster);
uint32_t bp_cluster_header_index_next_valid(bp_cluster_header_index_t *x, uint64_t start);
uint32_t bp_cluster_header_index_get_cluster_count(bp_cluster_header_index_t *x);
uint32_t bp_cluster_header_index_get_highest_cluster(bp_cluster_header_index_t *x);
uint64_t bp_cluster_header_index_get_next_time_stamp(bp_cluster_header_index_t *x);
uint64_t bp_cluster_header_index_get_disk_size(bp_cluster_header_index_t *x);
void bp_cluster_header_index_set_highest_cluster(bp_cluster_header_index_t *x, uint32_t cluster);
void bp_cluster_header_index_set_next_time_stamp(bp_cluster_header_index_t *x, uint64_t time_stamp);
// Bytes held by both maps.
uint64_t bp_cluster_header_index_get_memory_usage(bp_cluster_header_index_t *x);
uint32_t bp_cluster_header_index_get_buffer_records(const bp_settings_t *settings);
ml_error_stack *bp_cluster_header_index_write_queue(bp_cluster_header_index_t *x, ml_log *log, uint32_t mode);
ml_error_stack *bp_cluster_header_index_flush(bp_cluster_header_index_t *x, ml_log *log);
ml_error_stack *bp_cluster_header_index_close(bp_cluster_header_index_t *x, ml_log *log);
ml_error_stack *bp_cluster_header_index_destroy(bp_cluster_header_index_t *x, ml_log *log);
// Does nothing and succeeds (the log's matching hook calls it).
ml_error_stack *bp_cluster_header_index_hook(bp_cluster_header_index_t *x);
void bp_cluster_header_index_check(const bp_cluster_header_index_t *x, uint32_t strength);
