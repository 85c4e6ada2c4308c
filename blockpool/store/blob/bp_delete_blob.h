// Deleting BLOBs: removing BLOB references from a tag and, when an
// instance loses its last BLOB reference, releasing the references it
// holds on its blocklets: each row's slot count falls by the instance's
// blocklet reference count, slots that fall to the deduplicate threshold
// lose their duplicate copy and its index entry, and clusters whose
// blocklets reached zero are compacted for reuse.
//
// Invariants: a delete holds the tag's Delete lock from its locking step to
// its end; an instance's counts are written before its rows are released,
// so a cut-short release never leaves references that count twice; rows are
// released in batches sorted so that each cluster is checked out once per
// batch, and every cluster a batch changes is open in the session journal
// until the batch ends; a release stopped part way (termination, or an
// error such as no room for a compaction's index write) moves exactly the
// references not yet released into a "Cancelled" remnant BLOB of the zero
// tag, or, without room for it, into a remnant the BLOB tree keeps until
// there is; a later resume releases both. Index entries are changed
// only under the cycle lock of their hash, one hash at a time. Stored rows
// and cluster slots never reach an assertion: a duplicate copy that is not
// one or does not reach zero is logged and quarantined.
#pragma once

#include <stdint.h>

struct bp_blob_t;
struct bp_blob_tree_t;
struct bp_blockpool_t;
struct bp_cluster_cache_t;
struct bp_cluster_t;
struct bp_cluster_view_t;
struct bp_cycle_lock;
struct bp_index;
struct bp_session_journal_t;
struct bp_statistics_operation_t;
struct bp_statistics_pair;
struct ml_error_stack;
struct ml_log;
struct ml_observe;

// Finds the index entry of hash that a delete removes (the entry of its
// duplicate copy, outside cluster `excluded`), under lock, which the caller
// holds on the hash's cycle. *cluster comes back checked out through the
// view (or NULL: the entry leads nowhere, or there is none) with *slot the
// copy's slot; *found says an entry was found.
typedef ml_error_stack *(*bp_delete_find_copy_fn)(void *context, bp_index *index, bp_cluster_view_t *view,
                                                  ml_log *log, uint32_t excluded, const uint8_t *hash,
                                                  bp_cycle_lock *lock, bool *found, uint32_t *entry,
                                                  bp_cluster_t **cluster, int32_t *slot);

// What a delete works with: the parts of the running transaction.
struct bp_delete_context_t {
    bp_blockpool_t *blockpool;      // settings, states, statistics, quarantine, hash width
    bp_blob_tree_t *tree;
    bp_index *index;
    bp_cluster_view_t *view;
    bp_session_journal_t *journal;  // may be NULL
    ml_observe *observe;            // the transaction's observation record; may be NULL
    // The transaction's operation; NULL: none to start.
    ml_error_stack *(*start_operation)(void *context, ml_log *log);
    void (*finish_operation)(void *context);
    void *operation_context;
    // NULL: the blocklet matcher (bp_delete_find_copy).
    bp_delete_find_copy_fn find_copy;
    void *find_copy_context;
    // Hard termination; NULL: the process's request.
    bool (*terminated)(void *context);
    void *terminated_context;
    // The counts a release changes may never reach the disk (a take-back on
    // a full disk, whose header writes a close still without room drops):
    // the clusters of each batch, and of each duplicate copy, are recorded
    // for the next open to recount (bp_remnant_clusters.h) before their
    // counts change.
    bool record_clusters = false;
};

// The delete request (fields in order).
struct bp_delete_request_t {
    const uint8_t *tag;
    uint32_t amount;       // references to remove; 0 only for "all"
    uint8_t no_compaction;  // do not compact; proceed while compaction is disabled
    uint8_t wait;           // wait for the tag's Delete lock
};

// The statistics list of one delete: six pairs closed by BP_STAT_COUNT.
constexpr uint32_t BP_DELETE_STATISTICS_PAIRS = 7;
void bp_delete_init_statistics_list(bp_statistics_pair *list);
void bp_delete_check_statistics_list(const bp_statistics_pair *list);

ml_error_stack *bp_delete_blob_references(const bp_delete_context_t *context, ml_log *log,
                                          const bp_delete_request_t *request, bp_statistics_operation_t *operation);
ml_error_stack *bp_delete_blob_all(const bp_delete_context_t *context, ml_log *log, const bp_delete_request_t *request,
                                   bp_statistics_operation_t *operation);
// Releases every row of blob with the statistics step (a cancelled store).
ml_error_stack *bp_delete_blob_blocklets(const bp_delete_context_t *context, bp_blob_t *blob, uint32_t blob_references,
                                         uint32_t blocklet_references, bool no_compaction, bool reverse, ml_log *log);
// The common release of rows 0 .. rows - 1 of blob.
ml_error_stack *bp_delete_blocklets(const bp_delete_context_t *context, bp_blob_t *blob, uint64_t rows,
                                    uint32_t blob_references, uint32_t blocklet_references, bool no_compaction,
                                    bool reverse, bool update_statistics, bp_statistics_operation_t *operation,
                                    ml_log *log);
// Writes the remnants the BLOB tree keeps for lack of room, then releases
// the references that interrupted releases left in "Cancelled" BLOBs (zero
// tag) and removes those BLOBs; "Partial" ones (stores still running) are
// left alone. One resume runs at a time (another returns at once). A
// resume stopped part way leaves what it did not release in a remnant of
// its own and returns its error (no room yet: the remnants wait). The
// pool's open (once its recovery has run) and each compaction resume.
ml_error_stack *bp_delete_resume_remnants(const bp_delete_context_t *context, ml_log *log, uint64_t *resumed);
// Whether a resume has work: a remnant kept, or a "Cancelled" BLOB that is
// not "Partial".
ml_error_stack *bp_delete_has_remnants(bp_blob_tree_t *tree, ml_log *log, bool *found);
// Writes the remnants the BLOB tree keeps, once the clusters they name are
// written through cache (the resume does it first; the pool's close does
// it before the BLOB tree shuts down). Those still without room stay kept.
ml_error_stack *bp_delete_write_kept_remnants(bp_blob_tree_t *tree, bp_cluster_cache_t *cache, ml_log *log);
// Whether an instance may leave the BLOB tree after error (code 0: none):
// never while it counts a reference or owns blocklets.
bool bp_delete_instance_is_removable(bp_blob_t *blob, int32_t error);

// The built-in find of a copy's index entry through the blocklet matcher;
// context is the delete context.
ml_error_stack *bp_delete_find_copy(void *context, bp_index *index, bp_cluster_view_t *view, ml_log *log,
                                    uint32_t excluded, const uint8_t *hash, bp_cycle_lock *lock, bool *found,
                                    uint32_t *entry, bp_cluster_t **cluster, int32_t *slot);
