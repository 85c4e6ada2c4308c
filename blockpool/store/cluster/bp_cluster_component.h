// The cluster store as store components of a local Blockpool: the cluster
// cache (with its header log and index, cluster table, body tree and
// queue) and the blocklet extractor it hands work to, and the parts an
// engine transaction takes from it: the session journal's view of the
// cache and one cluster view per transaction over the session journal.
//
// Invariants: the extractor opens before the cache and closes after it
// (the pool's component order); the cache component owns the flush bits
// "Cluster Table", "Cluster Header Index", "Cluster Cache" and "Cluster
// Queue"; a transaction's view gives its fill clusters back before it is
// destroyed, so no cluster number stays held by a finished transaction.
#pragma once

#include "blockpool/core/bp_blockpool.h"

struct bp_blocklet_extractor_holder;
struct bp_cluster_cache_t;
struct bp_session_journal_cluster_hooks;
struct bp_session_journal_t;

extern const bp_blockpool_component bp_cluster_cache_component;
extern const bp_blockpool_component bp_blocklet_extractor_component;

// The open pool's cluster cache and blocklet extractor; NULL when none.
bp_cluster_cache_t *bp_blockpool_get_cluster_cache(const bp_blockpool_t *pool);
bp_blocklet_extractor_holder *bp_blockpool_get_blocklet_extractor(const bp_blockpool_t *pool);

// A transaction's side: fills the session journal's hooks over the pool's
// cache (false: the pool has none); makes, flushes and destroys the
// transaction's cluster view (*view NULL when the pool has no cache).
bool bp_cluster_transaction_journal_hooks(bp_blockpool_t *pool, bp_session_journal_cluster_hooks *out);
ml_error_stack *bp_cluster_transaction_create_view(bp_blockpool_t *pool, ml_log *log, bp_session_journal_t *journal,
                                                   void **view);
ml_error_stack *bp_cluster_transaction_flush_view(void *view, ml_log *log);
ml_error_stack *bp_cluster_transaction_destroy_view(void *view, ml_log *log);
