// Cluster creator: which cluster numbers are new, and the making of new
// clusters up to MaxClusterCount (past it the Blockpool is full).
//
// Invariants: the highest number never falls; the gap set holds only free
// numbers not above the highest; the count is the clusters that exist. A
// refused new cluster changes nothing. Lock order: "cluster creator mutex"
// before "Cluster pool mutex.".
#pragma once

#include <stdint.h>

struct bp_cluster_t;
struct bp_cluster_body_tree_t;
struct bp_cluster_header_log_t;
struct bp_cluster_pool_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct bp_cluster_creator_t;

constexpr uint32_t BP_CLUSTER_CREATOR_MAGIC1 = 0x10EB39B1;
constexpr uint32_t BP_CLUSTER_CREATOR_MAGIC2 = 0x8C58C091;
constexpr uint32_t BP_CLUSTER_CREATOR_DEAD1 = 0xEF14C64E;
constexpr uint32_t BP_CLUSTER_CREATOR_DEAD2 = 0x73A73F6E;

// Creator. The counts come from the header log (may be NULL: no clusters).
ml_error_stack *bp_cluster_creator_create(const bp_settings_t *settings, bp_states_t *states,
                                          bp_statistics_t *statistics, ml_log *log, bp_cluster_header_log_t *header_log,
                                          bp_cluster_body_tree_t *body_tree, bp_cluster_pool_t *pool,
                                          bp_cluster_creator_t **out);
bool bp_cluster_creator_is_new(bp_cluster_creator_t *creator, uint32_t cluster);
ml_error_stack *bp_cluster_creator_new_cluster(bp_cluster_creator_t *creator, ml_log *log, uint32_t cluster,
                                               bp_cluster_t **out);
void bp_cluster_creator_discard(bp_cluster_creator_t *creator, bp_cluster_t *cluster);
uint32_t bp_cluster_creator_get_count(bp_cluster_creator_t *creator);
uint32_t bp_cluster_creator_get_highest(bp_cluster_creator_t *creator);
void bp_cluster_creator_destroy(bp_cluster_creator_t *creator);
void bp_cluster_creator_check(const bp_cluster_creator_t *creator);
