// The store seam over local Blockpools on disk: the operations the server
// halves call, answered by this engine's local handles, session handles and
// the store and retrieve dispatch bound to the local store. Each seam
// Blockpool handle is an engine handle opened on its directory; each seam
// session is a local session handle, whose transaction commits when the
// session ends.
//
// Invariants: the local store is installed before the first open; a seam
// session borrows its handle, which the server access keeps open while
// sessions use it; a session's end returns only once its transaction's
// clusters, header-log entries, index changes and BLOB records are on disk
// (the commit flushes the transaction's whole store), so a store the server
// reported finished survives a crash of the process. BNP4 stitch requests
// run at once through the BLOB store's stitch master (none deferred) and
// feed the session's tag calculator; hash-of-hashes and sequence tags are
// taken from the BLOB the session's parsed store builds.
#pragma once

struct bp_handle_t;
struct bp_session_handle_t;
struct bp_settings_t;
struct bp_store_handle_t;
struct bp_store_session_t;
struct bp_store_seam_t;
struct ml_error_stack;
struct ml_log;

// Fills the seam with the local store's operations. The operations the
// local store does not offer through the seam keep the refusal of
// bp_store_seam_init_unsupported (error 7).
void bp_store_seam_local(bp_store_seam_t *seam);

// Makes a new Blockpool at directory from settings when no Blockpool is
// there yet; *created tells whether it did.
ml_error_stack *bp_store_seam_local_ensure_pool(const char *directory, const bp_settings_t *settings, ml_log *log,
                                                bool *created);

// The engine objects behind a seam session or handle, for server halves
// that work on the local Blockpool itself (maintenance). NULL when the seam
// is not this one (another store answers the server) or the object is NULL.
bp_session_handle_t *bp_store_seam_local_session(const bp_store_seam_t *seam, bp_store_session_t *session);
bp_handle_t *bp_store_seam_local_handle(const bp_store_seam_t *seam, bp_store_handle_t *handle);
