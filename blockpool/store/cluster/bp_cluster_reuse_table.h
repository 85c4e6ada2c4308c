// Cluster reuse table: picks the cluster number the allocator fills next.
// Numbers never used ("fresh": from the cluster table's highest cluster + 1
// up to MaxClusterCount) are handed out in ascending order; with
// ClusterTableReuseClusters_ set, clusters whose "Skip Reuse" flag is clear
// in the cluster table are found too, preferring the table run with the
// most of them and staying in that run (pinned in the table's cache) while
// it has candidates.
//
// Invariants: next fresh only grows (0 once the numbers are exhausted); at
// most one table run is pinned, the current one; a number is handed out
// only when it is fresh or its flag reads clear from a run in memory. The
// lock order is this table's mutex before the cluster table's.
#pragma once

#include <stdint.h>

struct bp_cluster_table_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_range_list;

constexpr uint32_t BP_CLUSTER_REUSE_TABLE_MAGIC1 = 0xB96C34F8;
constexpr uint32_t BP_CLUSTER_REUSE_TABLE_MAGIC2 = 0xC982AACB;
constexpr uint32_t BP_CLUSTER_REUSE_TABLE_DEAD1 = 0x4693CB07;
constexpr uint32_t BP_CLUSTER_REUSE_TABLE_DEAD2 = 0x367D5534;

struct bp_cluster_reuse_table_t {
    uint32_t magic1;
    bp_cluster_table_t *table;  // NULL: reuse off
    ml_mutex *mutex;
    uint32_t maximum;
    uint32_t next_fresh;
    uint32_t current;
    uint32_t next_candidate;
    uint32_t threshold;
    ml_log *log;
    uint32_t magic2;
};

void bp_cluster_reuse_table_check(const bp_cluster_reuse_table_t *table);
ml_error_stack *bp_cluster_reuse_table_create(bp_cluster_reuse_table_t **out, bp_cluster_table_t *table, ml_log *log,
                                              const bp_settings_t *settings);
// Unpins the current run; returns that error.
ml_error_stack *bp_cluster_reuse_table_destroy(bp_cluster_reuse_table_t *table);
// The next cluster to fill, never one of the excluded (may be NULL);
// error 10016 "Blockpool is full." when there is none.
ml_error_stack *bp_cluster_reuse_table_get_next(bp_cluster_reuse_table_t *table, const ml_range_list *excluded,
                                                uint32_t *cluster);
ml_error_stack *bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table_t *table, uint32_t cluster, bool reusable,
                                                    uint32_t mode);
ml_error_stack *bp_cluster_reuse_table_verify_cluster(bp_cluster_reuse_table_t *table, uint32_t cluster,
                                                      bool expected);
// 0 not reusable, 1 reusable, 2 unknown (cheap only: its run is not in
// memory).
ml_error_stack *bp_cluster_reuse_table_get_is_reusable(bp_cluster_reuse_table_t *table, uint32_t cluster, bool cheap,
                                                       uint32_t *out);
uint32_t bp_cluster_reuse_table_is_reusable_cheap(bp_cluster_reuse_table_t *table, uint32_t cluster);
