// The maintenance runs of a local session: what each maintenance
// operation does on a Blockpool opened in this process, given the local
// session it runs on. The engine's session-handle operations (verify,
// compact, liberate, reports, delete and defragmentation) run these for a
// local session handle, and the local store's maintenance
// (bp::LocalMaintenance) runs them for the server halves.
//
// Invariants: each run takes the operations of the session's transaction
// it needs (shared read for reports and listings, shared write for
// deletes and compaction, the defragmentation's own modes) and finishes
// them on every path; the transaction's user data (its observation set) is
// what the run publishes on, the caller's to set and clear; a pool without
// the store components a run needs answers error 7 ("... is unsupported on
// this Blockpool.") and nothing runs.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <string>

struct bp_compact_transaction_t;
struct bp_liberate_t;
struct bp_local_session_t;
struct bp_report_t;
struct bp_verify_findings_t;
struct ml_error_stack;
struct ml_log;
struct o_stream;

// Verify with the actions on the session's pool (list: the clusters of the
// blocklet references check, NULL for all); findings may be NULL. With
// tell_untold (the findings go to an administrator) a run by depth takes
// the repairs no verify has told yet into them (bp_verify_tells_untold).
ml_error_stack *bp_local_verify(bp_local_session_t *session, ml_log *log, uint32_t actions, bool skip_compact,
                                const uint32_t *list, size_t list_count, bool tell_untold, int32_t *status,
                                bp_verify_findings_t *findings);
// One BLOB's verify; a tag not of the pool's width is error 10018.
ml_error_stack *bp_local_verify_blob(bp_local_session_t *session, ml_log *log, const uint8_t *tag,
                                     uint64_t tag_length, bool *valid);
// One cluster's verify through the pool's work queue (wait: for its end).
ml_error_stack *bp_local_verify_cluster(bp_local_session_t *session, ml_log *log, uint32_t action, uint32_t cluster,
                                        bool wait, int32_t *status);

// The compaction record of the session (no cluster view: not a pool that
// compacts), its operations shared write over the session's transaction
// (which holds the pool's disk reserve from the first until its finish),
// and the clusters a compaction step takes (CompactClustersBatchCount, at
// least 1).
void bp_local_compact_transaction(bp_local_session_t *session, bp_compact_transaction_t *out);
uint32_t bp_local_compact_batch(bp_local_session_t *session);

// Starts liberate's run on the session's pool (flags: the liberate flags of
// bp_store_maintenance.h); refused while reference counting is on.
ml_error_stack *bp_local_liberate_start(bp_local_session_t *session, bp_liberate_t *liberate, ml_log *log,
                                        const uint32_t *clusters, size_t count, uint16_t flags);
// Destroys a liberate object, cancelling and waiting for a run still
// going first: its thread never outlives the object (NULL: nothing).
void bp_local_liberate_destroy(bp_liberate_t *liberate);

// The report of type on the session's pool.
ml_error_stack *bp_local_report(bp_local_session_t *session, ml_log *log, uint32_t type, bp_report_t *report);
// The BLOBs report printed to stream, from tag (bytes; empty: the first).
ml_error_stack *bp_local_blob_report(bp_local_session_t *session, o_stream *stream, const std::string &tag,
                                     ml_log *log);

// Defragments one sub-tree of the pool's BLOB tree.
ml_error_stack *bp_local_defrag(bp_local_session_t *session, ml_log *log, uint32_t sub_tree);
