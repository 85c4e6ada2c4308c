// Cluster allocator: hands out the numbers of fill clusters to cluster
// views. Candidates come from the reuse table (reusable clusters, then fresh
// numbers above the highest); numbers a view gives back may wait on a
// pending stack (last returned, first handed out again), and a view's
// partly filled current cluster goes on a resume list so that the next view
// can go on filling it.
//
// Invariants: a number is in the handed-out set while a view holds it or it
// sits on the pending stack, so no two views ever fill the same cluster;
// numbers above MaxClusterCount are in the set from creation and are never
// handed out; an allocation that fails leaves the array and the set as they
// were, except that numbers it popped from the stack are free again. The
// allocator mutex is taken before the reuse table's (and so the cluster
// table's); the reusability calls take only the reuse table's.
#pragma once

#include <stdint.h>

struct array;
struct bp_cluster_reuse_table_t;
struct bp_cluster_table_t;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_range_list;

constexpr uint32_t BP_CLUSTER_ALLOCATOR_MAGIC1 = 0xE9620F78;
constexpr uint32_t BP_CLUSTER_ALLOCATOR_MAGIC2 = 0xD728640F;
constexpr uint32_t BP_CLUSTER_ALLOCATOR_DEAD1 = 0x169DF087;
constexpr uint32_t BP_CLUSTER_ALLOCATOR_DEAD2 = 0x28D79BF0;
constexpr uint32_t BP_CLUSTER_ALLOCATOR_PENDING_SLOTS = 10000;

struct bp_cluster_allocator_t {
    uint32_t magic1;
    bp_cluster_reuse_table_t *reuse;
    ml_log *log;
    bp_statistics_t *statistics;
    ml_mutex *mutex;
    uint32_t maximum;             // MaxClusterCount
    ml_range_list *handed_out;
    array *resume;                // u32
    uint32_t *pending;            // BP_CLUSTER_ALLOCATOR_PENDING_SLOTS slots
    uint32_t pending_count;
    uint32_t magic2;
};

void bp_cluster_allocator_check(const bp_cluster_allocator_t *allocator);
ml_error_stack *bp_cluster_allocator_create(bp_cluster_allocator_t **out, bp_cluster_table_t *table,
                                            bp_statistics_t *statistics, ml_log *log, const bp_settings_t *settings);
// Asserts "Clusters are still allocated." when a number other than those of
// the pending stack is still handed out.
void bp_cluster_allocator_destroy(bp_cluster_allocator_t *allocator);
// Appends count numbers to clusters (u32 elements). *resume gets a cluster
// that an earlier view left partly filled and that the caller should fill
// first, or 0; it is handed out to the caller as well.
ml_error_stack *bp_cluster_allocator_allocate(bp_cluster_allocator_t *allocator, uint32_t count, uint32_t *resume,
                                              array *clusters);
// Takes back a view's numbers; current (0: none) is the view's current fill
// cluster, which goes on the resume list.
void bp_cluster_allocator_return_clusters(bp_cluster_allocator_t *allocator, uint32_t current, const array *clusters,
                                          bool pending);
void bp_cluster_allocator_release_cluster(bp_cluster_allocator_t *allocator, uint32_t cluster, bool pending);
ml_error_stack *bp_cluster_allocator_update_reusable(bp_cluster_allocator_t *allocator, uint32_t cluster,
                                                     bool reusable, uint32_t mode);
ml_error_stack *bp_cluster_allocator_correct_reusable(bp_cluster_allocator_t *allocator, uint32_t cluster,
                                                      bool reusable);
