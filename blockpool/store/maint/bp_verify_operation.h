// The verify operation: checks and repairs a local Blockpool by a mask of
// actions, running the phases the mask selects in one fixed order (clusters,
// BLOB index, BLOB data, statistics, index blocklet references, then index
// cluster references, blocklet references or index repopulation by the
// exact mask), publishing its progress on the caller's observation set and
// answering an overall status next to its error stack. Beside it the
// narrower operations: one cluster (queued on the work queue), one BLOB tag,
// the recovery verify after an unclean shutdown and the cluster-table
// re-check after a StoreCompactClusters change.
//
// Invariants: the operation holds exactly one access lock of the pool at a
// time, with the verify special operation, and changes it only between
// phases, and waits for one for a bounded time; a second verify is refused
// (10019) before anything runs, and so is any verify of a pool open
// read-only (10014: the access grants it no verify); a
// request that cannot be served (unknown bits, a malformed online
// reference-count request, a cluster that is not in the pool) is refused
// before any phase runs; any phase error ends the run, and a failed run
// never clears the unclean-shutdown state. The observation values it adds
// are removed before it returns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/base/bp_store_maintenance.h"

struct bp_cluster_iterator_t;
struct bp_master_journal_t;
struct bp_verify_context_t;
struct bp_verify_items_context_t;
struct bp_verify_items_ops_t;
struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;

// Depths: fixed masks of actions.
enum : uint32_t { BP_VERIFY_DEPTH_DATA = 71, BP_VERIFY_DEPTH_INDEX = 79, BP_VERIFY_DEPTH_FULL = 127 };


// The name of one action bit; NULL for anything else.
const char *bp_verify_action_name(uint32_t action);
// The name of a depth mask; NULL for any other mask.
const char *bp_verify_depth_name(uint32_t actions);
// "OK", "Corrupt", "Error", "Requested"; NULL for any other value.
const char *bp_verify_status_name(int32_t status);

// The three status lines of a run of actions at phase code `phase`: the
// listed items already done, the one running ("Initialising" at phase 0,
// empty when none) and those still to come, each joined by ", ".
struct bp_verify_status_lines_t {
    std::string completed;
    std::string current;
    std::string pending;
};
bp_verify_status_lines_t bp_verify_status_lines(uint32_t actions, uint32_t phase);

// The longest a verify waits for the access one of its phases needs
// (exclusive for the statistics fix-up of a cluster and BLOB data run)
// while other operations hold the pool; then the run fails with 10019 and
// a line that says so. Process-wide; 0 restores the default.
constexpr uint64_t BP_VERIFY_ACCESS_WAIT_MS = 120000;
void bp_verify_set_access_wait_ms(uint64_t milliseconds);
// The longest a verify waits for the repairs of damaged BLOB sub-trees
// queued when it met the damage; then the run fails with the 17 of the
// sub-trees still out of service. Process-wide; 0 restores the default.
constexpr uint64_t BP_VERIFY_REPAIR_WAIT_MS = 600000;
void bp_verify_set_repair_wait_ms(uint64_t milliseconds);

// Runs the phases of actions over the context's parts; *status 0 OK, 1
// corrupt data found, 2 error. list (list_count numbers, or NULL for none)
// limits the reference-count phase to those clusters. The pool must be
// open (its access object is used). findings, when given, receives what the
// run found (also after a run that failed part way): the tags the BLOB Data
// phase found damaged; the clusters flagged corrupt in the cluster table
// when the run ended (after a phase that looks at clusters or BLOB data)
// and the blocklets those clusters hold flagged corrupt, with the clusters
// the run found corrupt data in or rebuilt (their header or body
// reconstructed, since a verify last told of them) though whole again;
// the index repairs the run made (bp_verify_findings_text words them).
// With tell_untold (and findings) the run also takes the repairs no verify
// has told yet, for its caller to tell: the BLOB sub-trees the BLOB Index
// phase waited to see repaired or found repaired since a verify last told,
// and the cluster headers rebuilt outside a verify since then (both kept
// with the pool, so also those of an earlier process: bp_untold_repairs);
// without it they stay for a verify that tells them. A pool open read-only
// has nothing taken (its record is not written).
ml_error_stack *bp_verify(const bp_verify_context_t *context, ml_log *log, uint32_t actions, bool skip_compact,
                          const uint32_t *list, size_t list_count, int32_t *status,
                          bp_verify_findings_t *findings = nullptr, bool tell_untold = false);
// Whether a verify of these actions, whose findings its caller prints to
// an administrator, tells the repairs no verify has told yet: the whole
// pool's verify by depth (data, index, full); a narrower one leaves them.
bool bp_verify_tells_untold(uint32_t actions);

// One cluster on the work queue (action 0x1000 or 0x2000). With wait the
// call waits for the item (at most wait_limit_ms while the queue is
// suspended) and *status stays 0 unless it failed; without wait *status is
// 3 once queued. Cluster 0 and clusters above the highest are refused
// before anything is queued, and so is every cluster of a pool open
// read-only (10014: the verify repairs what it finds).
ml_error_stack *bp_verify_cluster(bp_work_queue_t *queue, const bp_verify_items_context_t *items, ml_log *log,
                                  uint32_t action, uint32_t cluster, bool wait, uint64_t wait_limit_ms,
                                  int32_t *status);

// Every instance of one tag, cluster bodies checked; *valid false when the
// data is damaged (which is no error).
ml_error_stack *bp_verify_blob(const bp_verify_context_t *context, ml_log *log, const uint8_t *tag, bool *valid);

// After an unclean shutdown: the clusters and BLOBs the master journal says
// were open (all of them when the journal is damaged or missing) checked in
// recovery form, the BLOB tree's light check, partially deleted BLOBs
// removed, the view flushed and the integrity marked clean. A BLOB found
// damaged is repaired as a full verify repairs it (its BLOB sub-tree's
// files checked whole and a damaged sub-tree rebuilt, the BLOB checked
// again, the reference counts of its clusters recounted), told in one line;
// this costs nothing when nothing was found damaged. *status 1 when a BLOB
// is still damaged; unrepaired (may be NULL) receives their tags in
// hexadecimal.
ml_error_stack *bp_verify_recovery(const bp_verify_context_t *context, ml_log *log, bp_master_journal_t *master,
                                   int32_t *status, std::vector<std::string> *unrepaired = nullptr);
// After a change of StoreCompactClusters: the cluster-table flags of the
// clusters flagged "Skipped compaction" re-checked, then the state set to
// the setting.
ml_error_stack *bp_verify_reuse_table(const bp_verify_context_t *context, ml_log *log);

// The checks of the verification work items over a pool: the cluster check
// of the cluster verification, the fast check of one BLOB instance, the
// pool's access (shared read) as the items' transaction, the cluster
// iterators (all clusters, or the master journal's open ones in recovery)
// and the BLOB tree in tag order. The items' ops_context is the pool's
// bp_verify_context_t, which must outlive every item.
const bp_verify_items_ops_t *bp_verify_items_pool_ops();
