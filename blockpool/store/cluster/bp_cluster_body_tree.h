// The cluster body tree: the cluster layer's door to cluster bodies, one
// body per cluster number. Whole and ranged reads, plain and safe
// (temporary-file) writes, truncation, finishing an interrupted
// replacement, preserving a body for forensics, pre-allocating body files
// ahead of use (reserved space, logical length 0) and removing unused ones,
// and the body count up to which directories are known to exist. Contents
// go through the strategy chosen by PoolType_; names and directories
// through the path object.
//
// Invariants: the tree mutex guards the body count, the pre-allocated set,
// directory preparation and the flush; reads, writes, truncations and
// commits run without it, in parallel, and the callers serialise the
// operations on one cluster. The pre-allocated set lives only in memory:
// after a restart a pre-allocated body is known by its sizes (logical 0,
// allocated equal to the body size). Every operation checks the tree first;
// cluster 0 is an assertion.
#pragma once

#include <stdint.h>

struct array;
struct bp_cluster_body_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine;
struct ml_quarantine_event;
struct o_stream;
struct rope;

constexpr uint32_t BP_CLUSTER_BODY_TREE_MAGIC1 = 0x1111FD12;
constexpr uint32_t BP_CLUSTER_BODY_TREE_MAGIC2 = 0xF1015DC1;
constexpr uint32_t BP_CLUSTER_BODY_TREE_DEAD1 = 0xEEEE02ED;
constexpr uint32_t BP_CLUSTER_BODY_TREE_DEAD2 = 0x0EFEA23E;

struct bp_cluster_body_tree_t;

// PoolType_ 0 gives the Filesystem strategy, 1 the Analysis strategy; any
// other value is error 8. On error nothing is left made.
ml_error_stack *bp_cluster_body_tree_create(bp_cluster_body_tree_t **out, ml_quarantine *quarantine, ml_log *log,
                                            const bp_settings_t *settings, bp_states_t *states,
                                            bp_statistics_t *statistics, const char *directory);
ml_error_stack *bp_cluster_body_tree_destroy(bp_cluster_body_tree_t *tree, ml_log *log, bool flush_first);
void bp_cluster_body_tree_check(const bp_cluster_body_tree_t *tree, uint32_t strength);
ml_error_stack *bp_cluster_body_tree_flush(bp_cluster_body_tree_t *tree, ml_log *log);

// body must be empty; it gets the body read (empty when the cluster has no
// body file).
ml_error_stack *bp_cluster_body_tree_read(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                          bp_cluster_body_t *body);
// Reads length bytes at offset; bytes beyond the body's end read as 0xFE.
ml_error_stack *bp_cluster_body_tree_read_range(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                                uint64_t offset, uint64_t length, void *buffer, uint64_t *read);
// With temporary set the body replaces the old one through ".tmp".
ml_error_stack *bp_cluster_body_tree_write(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                           const bp_cluster_body_t *body, bool temporary, int64_t *pending);
// A missing body file is success with a warning.
ml_error_stack *bp_cluster_body_tree_truncate(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                              uint64_t length, int64_t disk_delta);
ml_error_stack *bp_cluster_body_tree_commit_temporary(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster);
ml_error_stack *bp_cluster_body_tree_preserve(bp_cluster_body_tree_t *tree, ml_quarantine_event *event, ml_log *log,
                                              uint32_t cluster);
bool bp_cluster_body_tree_supports_truncation(const bp_cluster_body_tree_t *tree);
uint64_t bp_cluster_body_tree_get_body_size(const bp_cluster_body_tree_t *tree);
uint32_t bp_cluster_body_tree_get_body_count(bp_cluster_body_tree_t *tree);
void bp_cluster_body_tree_set_body_count(bp_cluster_body_tree_t *tree, uint32_t count);
// Makes sure the directories exist for every cluster up to the given one.
ml_error_stack *bp_cluster_body_tree_make_directories(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t up_to);
// A fresh pre-allocated body counts as not existing unless count_preallocated.
ml_error_stack *bp_cluster_body_tree_body_exists(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                                 bool count_preallocated, bool *exists);
// Pre-allocates body files of length bytes for count consecutive clusters,
// a leaf directory at a time. On error none of them is left.
ml_error_stack *bp_cluster_body_tree_preallocate(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t first,
                                                 uint32_t count, uint64_t length);
ml_error_stack *bp_cluster_body_tree_remove_preallocated(bp_cluster_body_tree_t *tree, ml_log *log,
                                                         uint32_t cluster);
ml_error_stack *bp_cluster_body_tree_release_unused(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster);
// A new array of the u32 cluster numbers pre-allocated and not yet written;
// the caller destroys it.
array *bp_cluster_body_tree_get_preallocated(bp_cluster_body_tree_t *tree);
// A new rope with the path of the cluster's body file.
rope *bp_cluster_body_tree_get_body_path(bp_cluster_body_tree_t *tree, uint32_t cluster);
ml_error_stack *bp_cluster_body_tree_print(bp_cluster_body_tree_t *tree, ml_log *log, uint32_t cluster,
                                           o_stream *out);
void bp_cluster_body_tree_apply_settings(bp_cluster_body_tree_t *tree, ml_log *log, const bp_settings_t *settings);
// Creates the cluster_bodies directory under a Blockpool directory.
ml_error_stack *bp_cluster_body_tree_create_directory(bp_statistics_t *statistics, ml_log *log,
                                                      const char *directory);
