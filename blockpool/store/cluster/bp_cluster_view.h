// Cluster view: one operation's front end of the cluster cache. It checks
// clusters out and in for the operation, records which clusters the
// operation modified so that its flush writes exactly those and lets the
// session journal close them, and hands out fill clusters for new blocklets:
// numbers taken from the cluster allocator in batches, reusable clusters
// preferred in the allocator's order, each number opened in the session
// journal before it is filled and closed when it goes back.
//
// Invariants: a number is in the modified set from the check-in that left
// its cluster modified until a flush has written it (a failed flush puts
// the numbers back, so a retried flush writes and waits for them again);
// every number in the fill-cluster array is held from the allocator and has
// an open record in the session journal; the current fill cluster is 0 or a
// member of that array. The view mutex guards the modified set and mark
// only; the fill-cluster calls are made by one thread at a time and take no
// lock. The mutex is never held across a call into the cache, except for
// the cleanliness tests of pruning (view mutex, then the cache's: their
// levels rise).
#pragma once

#include <stdint.h>

#include <vector>

#include "common/runtime/ml_thread_annotations.h"

struct array;
struct bp_blob_budget_t;
struct bp_cluster_liberation_filter_t;
struct bp_cluster_cache_t;
struct bp_cluster_context_t;
struct bp_cluster_t;
struct bp_parsed_blocklet;
struct bp_session_journal_t;
struct bp_settings_t;
struct bp_states_t;
struct bp_statistics_t;
struct hash_table;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_quarantine_event;

constexpr uint32_t BP_CLUSTER_VIEW_MAGIC1 = 0x822D442B;
constexpr uint32_t BP_CLUSTER_VIEW_MAGIC2 = 0xC503E396;
constexpr uint32_t BP_CLUSTER_VIEW_DEAD1 = 0x7DD2BBD4;
constexpr uint32_t BP_CLUSTER_VIEW_DEAD2 = 0x3AFC1C69;
constexpr uint32_t BP_CLUSTER_VIEW_MUTEX_LEVEL = 21;

struct bp_cluster_view_t {
    uint32_t magic1;
    bp_cluster_cache_t *cache;          // not owned
    bp_statistics_t *statistics;        // not owned
    bp_session_journal_t *journal;      // not owned; may be NULL
    ml_mutex *mutex;                    // "cluster view mutex"
    uint64_t prune_threshold GUARDED_BY(mutex);
    hash_table *modified GUARDED_BY(mutex);  // u32 cluster numbers, no values
    uint64_t batch_size;                // ClusterAllocateBatchCount_
    array *fill;                        // u32 cluster numbers held by this view
    uint32_t current;                   // last fill cluster handed out, 0: none
    uint8_t modified_mark GUARDED_BY(mutex);
    uint8_t thin_checkout;              // StoreCompactClusters
    uint8_t rcvol_active;
    uint32_t magic2;
};

void bp_cluster_view_check(const bp_cluster_view_t *view);

// Creation and end. journal may be NULL (no journal records are written).
ml_error_stack *bp_cluster_view_create(bp_cluster_view_t **out, ml_log *ctx, bp_cluster_cache_t *cache,
                                       const bp_settings_t *settings, bp_statistics_t *statistics,
                                       bp_states_t *states, bp_session_journal_t *journal);
// Asserts "Clusters are still allocated." while fill clusters are held.
void bp_cluster_view_destroy(bp_cluster_view_t *view);
// Gives back the unused fill clusters and writes every cluster this view
// modified; a failure keeps those clusters recorded for the next flush.
ml_error_stack *bp_cluster_view_flush(bp_cluster_view_t *view, ml_log *ctx);
ml_error_stack *bp_cluster_view_open_cache(bp_cluster_view_t *view);

// Clusters.
ml_error_stack *bp_cluster_view_get_cluster(bp_cluster_view_t *view, ml_log *ctx, uint32_t number, uint32_t flags,
                                            bp_cluster_t **out);
ml_error_stack *bp_cluster_view_get_cluster_with_budget(bp_cluster_view_t *view, ml_log *ctx,
                                                        bp_blob_budget_t *budget, uint32_t number, uint32_t flags,
                                                        bp_cluster_t **out);
// Checks the cluster in; one that was modified is recorded for the flush.
ml_error_stack *bp_cluster_view_put_cluster(bp_cluster_view_t *view, bp_cluster_t *cluster, uint32_t flags);
ml_error_stack *bp_cluster_view_complete_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster);
ml_error_stack *bp_cluster_view_compact_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster,
                                                uint64_t *freed, bool *done);
ml_error_stack *bp_cluster_view_check_cluster_body(bp_cluster_view_t *view, ml_log *ctx,
                                                   bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                   bool check_compressed, bool *corrupt);
// requests: an array of bp_cluster_data_request_t (see the cache).
ml_error_stack *bp_cluster_view_get_blocklets_data(bp_cluster_view_t *view, ml_log *ctx,
                                                   bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                   uint64_t decompress_set, array *requests);
ml_error_stack *bp_cluster_view_quarantine_header_entry(bp_cluster_view_t *view, ml_quarantine_event *event,
                                                        uint32_t number, ml_log *ctx);
ml_error_stack *bp_cluster_view_delete_temporary_body(bp_cluster_view_t *view, ml_log *ctx, uint32_t number);
// Liberates a cluster through the cache (a busy one is skipped); one whose
// counts changed is recorded for the flush. modified and cached may be NULL.
ml_error_stack *bp_cluster_view_liberate_cluster(bp_cluster_view_t *view, const bp_cluster_liberation_filter_t *filter,
                                                 ml_log *ctx, uint32_t number, bp_statistics_t *statistics,
                                                 bool keep, bool *modified, bool *cached);
// Cached clusters that may hold the hash (the cluster cache index).
uint32_t bp_cluster_view_find_cached_clusters(bp_cluster_view_t *view, bp_statistics_t *statistics,
                                              const uint8_t *hash, std::vector<uint32_t> *out);

// Fill clusters. The cluster comes back checked out; *matched says that it
// already holds the blocklet (only asked for when match is set).
ml_error_stack *bp_cluster_view_get_fill_cluster(bp_cluster_view_t *view, ml_log *ctx,
                                                 const bp_parsed_blocklet *blocklet, bool match, bp_cluster_t **out,
                                                 bool *matched);
// A checked-out fill cluster the caller will not fill further: checked in,
// given up by the view and closed in the journal.
ml_error_stack *bp_cluster_view_release_fill_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster);
ml_error_stack *bp_cluster_view_return_fill_clusters(bp_cluster_view_t *view, ml_log *ctx);

// Information.
uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view_t *view);
uint32_t bp_cluster_view_get_highest_cluster_number(bp_cluster_view_t *view);
bp_cluster_cache_t *bp_cluster_view_get_cache(bp_cluster_view_t *view);
// The header log slot of the cluster's newest header, 0xFFFFFFFF for none.
ml_error_stack *bp_cluster_view_find_header_entry(bp_cluster_view_t *view, uint32_t number, uint32_t *slot);
uint64_t bp_cluster_view_get_memory_usage(bp_cluster_view_t *view);
uint64_t bp_cluster_view_get_cache_counts(bp_cluster_view_t *view, uint64_t *pool_objects, bool *index_full);
uint64_t bp_cluster_view_get_cache_index_count(bp_cluster_view_t *view);
ml_error_stack *bp_cluster_view_test_flags(bp_cluster_view_t *view, uint32_t number, uint8_t flags, bool all,
                                           bool *out);
ml_error_stack *bp_cluster_view_get_metadata_disk_usage(bp_cluster_view_t *view, uint64_t *bytes);
bool bp_cluster_view_is_rcvol_active(const bp_cluster_view_t *view);
// Brings the allocator's reusable record and the cluster table's flags in
// line with a checked-out cluster's header (cluster verification).
ml_error_stack *bp_cluster_view_update_cluster_flags(bp_cluster_view_t *view, bp_cluster_t *cluster, ml_log *ctx);
