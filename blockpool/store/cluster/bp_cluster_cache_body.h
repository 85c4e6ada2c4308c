// Cluster cache body operations: work of the cluster cache on a cluster's
// body or its referenced data rather than only its header. Blocklet data is copied out of a
// checked-out cluster: from its body when the body is in memory, otherwise
// from byte ranges of the body file read through the cluster queue, ranges
// within RetrieveMaxGapSize of each other merged into one read aligned to
// OptimumBlockTransferSize. Compaction truncates an unreferenced tail or
// rewrites the body in memory. The body check re-parses a checked-out cluster's
// body and stamps it with the integrity tag; damage it finds is reported
// through a flag, not as a failure. Liberation sets a cluster's reference
// counts from a blocklet filter (given through the cluster-side declaration
// below, so that this layer needs nothing of the BLOB store); it only ever
// try-locks the cluster, skipping one that is in use.
//
// Invariants: the caller holds the cluster checked out (its lock) and not
// the cache mutex; every buffer read here is freed before return; a slot
// flagged corrupt is never read.
#pragma once

#include <stdint.h>

struct array;
struct bp_cluster_cache_t;
struct bp_cluster_context_t;
struct bp_cluster_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_quarantine_event;

// A blocklet filter as liberation sees it: apply sets the reference count
// of each slot of a cluster the filter covers to 1 (member) or 0 (not a
// member) through the cluster's reference-count setter, counting on
// statistics, and answers whether any slot changed; a cluster the filter
// does not cover is left alone.
struct bp_cluster_liberation_filter_t {
    bool (*apply)(void *filter, bp_cluster_t *cluster, bp_statistics_t *statistics, ml_log *log);
    void *filter;
};

// Serves requests (an array of bp_cluster_data_request_t, each naming a
// slot of the cluster) through the cache's blocklet extractor, or on the
// caller with context when the cache has none.
ml_error_stack *bp_cluster_cache_get_blocklets_data(bp_cluster_cache_t *cache, ml_log *ctx,
                                                    bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                    uint64_t decompress_set, array *requests);

// Drops the unreferenced blocklets of a checked-out cluster: by truncation
// when they form the tail and the body tree can truncate, otherwise by
// compacting its body in memory (an incomplete cluster reads only its
// referenced ranges, or its whole body when that fails). A cluster without
// unreferenced blocklets is done at once and its table flag cleared.
ml_error_stack *bp_cluster_cache_compact_cluster(bp_cluster_cache_t *cache, ml_log *ctx, bp_cluster_t *cluster,
                                                 uint64_t *freed, bool *done);

// Re-checks the body of a checked-out cluster (a cluster without its body in
// memory gets the full check only). Corruption found sets *corrupt and is
// not an error. The cluster takes the integrity tag of the open, unless
// that tag is unsaved (a read-only pool), which stamps nothing.
ml_error_stack *bp_cluster_cache_check_cluster_body(bp_cluster_cache_t *cache, ml_log *ctx,
                                                    bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                    bool check_compressed, bool *corrupt);

// Queues the settling of a temporary body left by an interrupted safe write.
ml_error_stack *bp_cluster_cache_delete_temporary_body(bp_cluster_cache_t *cache, ml_log *ctx, uint32_t number);
// Attaches the cluster's newest header log entry to a quarantine event.
ml_error_stack *bp_cluster_cache_quarantine_header_entry(bp_cluster_cache_t *cache, ml_quarantine_event *event,
                                                         uint32_t number, ml_log *ctx);

// The body check that check-out runs on clusters the integrity object names
// (bp_cluster_cache_set_body_check).
ml_error_stack *bp_cluster_cache_body_check_hook(void *context, bp_cluster_cache_t *cache, ml_log *ctx,
                                                 bp_cluster_t *cluster);

// Liberates one cluster that the caller does not hold: when its lock is free,
// applies the filter to the cached cluster, or to its header read for the
// purpose; a busy cluster is skipped (success, nothing changed). *modified
// tells whether a slot changed. An uncached cluster is kept in the cache
// (*cached set, its referenced slots indexed) when keep is set and it now
// has unreferenced blocklets; otherwise it is written when changed and let
// go. The liberation statistics are counted on statistics.
ml_error_stack *bp_cluster_cache_liberate_cluster(bp_cluster_cache_t *cache,
                                                  const bp_cluster_liberation_filter_t *filter, ml_log *ctx,
                                                  uint32_t number, bp_statistics_t *statistics, bool keep,
                                                  bool *modified, bool *cached);
