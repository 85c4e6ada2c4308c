// The work queue and the verify scrub as store components of a local
// Blockpool. The work queue opens before the scrub and closes after it, as
// the close order of the pool's components has it (scrub, then queue). The
// scrub component keeps the verification's own cluster view over the
// pool's cluster cache; when the pool was found unclean it runs the
// recovery verify in its open, which is the last step of an open, so the
// pool admits no store before the recovery is done. When StoreCompactClusters
// differs from the value the states record, it then re-checks the reuse
// flags of the flagged clusters and records the setting (a pool that has
// never made a cluster only records it). It then gives back the references
// held by remnants of releases cut short (as a compaction's start does;
// without room they are logged and left for a compaction), recounts the
// references of the clusters of remnants that were never written (see
// blockpool/store/blob/bp_remnant_clusters.h; each of them that then holds
// unreferenced blocklets is compacted; the data statistics are then counted
// again from the clusters and BLOBs, since the file they were loaded from
// counted the counts in memory that those headers never reached), has the
// cluster cache add to that
// record the clusters whose header writes its close drops, and starts the
// scrub scheduler. A recovery without room on the disk (or with the pool
// already made read-only by an earlier step of the open) is left to a
// later open: the pool opens read-only, without the re-check, the remnants'
// release and the scheduler.
// The work queue is attached to the BLOB tree (which opened before it) for
// the repair of damaged BLOB sub-trees, and detached before it ends.
//
// Invariants: a component whose parts are missing (no cluster cache, no
// work queue) opens with nothing to do and closes cleanly; close stops the
// scheduler (cancelling running scrubs) before the view it uses goes away.
#pragma once

struct bp_blockpool_component;
struct bp_blockpool_t;
struct bp_verify_items_context_t;
struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;

extern const bp_blockpool_component bp_work_queue_component;
extern const bp_blockpool_component bp_verify_scrub_component;

bp_work_queue_t *bp_blockpool_get_work_queue(const bp_blockpool_t *pool);
// The verification items' context of an open pool, which lives until the
// pool closes (a queued cluster verify may outlive its requester); NULL
// when the pool has no cluster store.
const bp_verify_items_context_t *bp_blockpool_get_verify_items(const bp_blockpool_t *pool);
// Applies changed run-time settings of an open pool: WorkQueueThrottlePercent
// to the work queue, ScrubTypes to the scrub scheduler.
void bp_verify_component_apply_settings(bp_blockpool_t *pool, ml_log *log);
