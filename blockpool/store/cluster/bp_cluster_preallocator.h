// Cluster preallocator: a background thread ("preallocator") that has the
// body tree reserve body files for the numbers just above those in use, so
// that a new cluster finds its body file ready; and the open-time clean-up
// of bodies an earlier run pre-allocated and never wrote.
//
// Invariants: requested-up-to only grows and never passes MaxClusterCount;
// prepared-up-to follows it and never passes it; a failed pre-allocation is
// recorded until the next wait drops it and lets the thread try again. The
// "preallocator" mutex guards the counters, the error and the stop mark;
// the body tree is called without it. Every wait is timed in rounds that
// re-test their condition, ends with an error once the thread has stopped,
// and logs one Warning after a minute.
#pragma once

#include <stdint.h>

struct bp_cluster_body_tree_t;
struct bp_settings_t;
struct bp_statistics_t;
struct condition;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_thread;

constexpr uint32_t BP_CLUSTER_PREALLOCATOR_MAGIC1 = 0xBF6751AE;
constexpr uint32_t BP_CLUSTER_PREALLOCATOR_MAGIC2 = 0xAA2C9307;
constexpr uint32_t BP_CLUSTER_PREALLOCATOR_DEAD1 = 0x4098AE51;
constexpr uint32_t BP_CLUSTER_PREALLOCATOR_DEAD2 = 0x55D36CF8;

struct bp_cluster_preallocator_t {
    uint32_t magic1;
    ml_log *log;
    bp_cluster_body_tree_t *tree;
    bp_statistics_t *statistics;
    uint32_t low;   // ClusterAllocateLowThreshold
    uint32_t high;  // ClusterAllocateHighThreshold
    uint64_t body_size;
    uint32_t maximum;  // MaxClusterCount
    uint32_t prepared;
    uint32_t requested;
    ml_error_stack *error;
    uint8_t stop;
    ml_mutex *mutex;
    condition *done;
    condition *work;
    ml_thread *thread;
    uint32_t magic2;
};

void bp_cluster_preallocator_check(const bp_cluster_preallocator_t *preallocator);
// Asserts "Do not instantiate the preallocator if it is disabled." when the
// low threshold is 0.
ml_error_stack *bp_cluster_preallocator_create(bp_cluster_preallocator_t **out, ml_log *log,
                                               bp_cluster_body_tree_t *tree, bp_statistics_t *statistics,
                                               const bp_settings_t *settings);
// Returns once the body of cluster (1 .. MaxClusterCount) is prepared, or
// with the error that keeps it from being prepared.
ml_error_stack *bp_cluster_preallocator_wait(bp_cluster_preallocator_t *preallocator, uint32_t cluster);
// Stops the thread and removes the bodies pre-allocated and never written.
ml_error_stack *bp_cluster_preallocator_destroy(bp_cluster_preallocator_t *preallocator);
// Counters under the mutex.
uint32_t bp_cluster_preallocator_get_requested(bp_cluster_preallocator_t *preallocator);
uint32_t bp_cluster_preallocator_get_prepared(bp_cluster_preallocator_t *preallocator);
// At open: removes the bodies at the top of the tree that an earlier run
// pre-allocated and never wrote, and lowers the tree's body count to match.
ml_error_stack *bp_cluster_preallocator_fix_unused(bp_cluster_body_tree_t *tree, ml_log *log);
