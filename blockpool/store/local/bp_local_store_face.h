// The store over local Blockpools on disk: the bp::Store the server halves
// call, answered by local sessions and their store and retrieve streams
// (store/local). Each pool handle is the Blockpool object opened on its
// directory; each store session is a local session, whose transaction
// commits when the session ends.
//
// Invariants: the local store is installed before the first open (the
// LocalStore's construction does it); a session borrows its handle, which
// the server access keeps open while sessions use it; a session's end
// returns only once its transaction's clusters, header-log entries, index
// changes and BLOB records are on disk (the commit flushes the
// transaction's whole store), so a store the server reported finished
// survives a crash of the process. BNP4 stitch requests run at once
// through the BLOB store's stitch master (none deferred) and feed the
// session's tag calculator; hash-of-hashes and sequence tags are taken from
// the BLOB the session's parsed store builds.
#pragma once

#include <memory>

#include "blockpool/store/base/bp_store.h"

struct bp_file_spec_t;
struct bp_local_session_t;
struct bp_settings_t;
struct ml_error_stack;
struct ml_log;

namespace bp {

class LocalStore final : public Store {
public:
    LocalStore();
    // A second open of a directory in this process shares the first one's
    // Blockpool; only the last close closes it. A shared Blockpool that a
    // failed write, sync or truncation fenced is opened again from the disk
    // (as a start after a kill opens it), then closed, by the first session
    // start (or settings update) that finds no session using it; one that
    // finds sessions using it waits for them to end at most the hold (10
    // s), then starts on the fenced pool (and is not held again within the
    // pause). The reopen runs on a thread of its own; starts wait for it at
    // most 10 s, then answer that it runs (10019, naming the fence). It
    // first probes the disk (a small file in the pool's directory written,
    // synced and removed): while the disk takes no write and sync, the
    // reopen is put off (noted as failed in the record, paced as below) and
    // the fenced pool is kept; so it is when the new open fails (the fenced
    // pool stays in memory, doing nothing, while the new one opens). Until
    // a reopen opens it, sessions start on the fenced pool, which refuses
    // every change naming the fence and serves reads.
    // The pool's log (that of the first handle still open) tells the fence
    // and the reopen's outcome; the report tells the last fence and the
    // reopen after it (bp_blockpool_fence_record).
    // A reopen is tried again by the first start after a pause (30 s,
    // counted from the last reopen tried: put off, failed or fenced again
    // by its own open). A read-only pool's reopen whose open fails (the
    // read-only pool was closed first) is never published: until one
    // succeeds, every open of the directory, handle check, session start
    // and settings update answers an error naming the failed reopen's
    // error and when it is tried next; those within the pause touch no
    // disk. Handles hand out a copy of the last open's settings, valid
    // whatever reopens.
    // A Blockpool open read-only (its recovery found no room on the disk,
    // see bp_blockpool.h) is opened again from the disk the same way, by
    // the first session start (or settings update) that finds no session
    // using it once the pause after its last open (the first one's too)
    // has passed; until then sessions start on it as it is: it refuses
    // every change with 10014 and serves reads. A reopen that opens it
    // read-only again is published and paced the same way.
    ml::Error open(const char *directory, uint32_t recovery_mode, ml_log *log,
                   std::unique_ptr<PoolHandle> *handle) override;

    // Makes a new Blockpool at directory from settings when no Blockpool is
    // there yet; *created tells whether it did.
    static ml_error_stack *ensure_pool(const char *directory, const bp_settings_t *settings, ml_log *log,
                                       bool *created);

    // The local session behind a store session of this store, for the
    // maintenance that works on the local Blockpool itself. NULL when the
    // object is another store's (or NULL, or ended).
    static bp_local_session_t *local_session(StoreSession *session);

    // Whether the Blockpool of directory (as opened) is open in this
    // process and fenced, open read-only, or not open after a failed
    // reopen: its users should end the sessions they keep, so that the next
    // session start (after the pause) opens it again, and should leave
    // what needs its changes until then.
    static bool fenced(const char *directory);

    // For tests: the pause before a reopen that failed (or was fenced
    // again) is tried again, for every pool of the process, counted from
    // that reopen (0: at the next start).
    static void set_reopen_pause(uint64_t milliseconds);
    // The pause before a reopen that failed is tried again (30 s unless a
    // test set another).
    static uint64_t reopen_pause();
    // For tests: the hold (10 s unless set): how long an entry waits for
    // the sessions that keep a due reopen from running.
    static void set_reopen_hold(uint64_t milliseconds);
    static uint64_t reopen_hold();
    // For tests: how long an entry waits for a reopen that runs (10 s
    // unless set).
    static void set_reopen_wait(uint64_t milliseconds);
};

// The file transfer's spec of a file a server half opened for a store or
// retrieve that runs in this process.
bp_file_spec_t file_spec_of(const bp_store_local_file_t *file);

}  // namespace bp
