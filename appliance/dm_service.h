// Data-mover service of the stand-in appliance.
//
// Serves the data-mover protocol on the listening side of the framed
// transport: the config exchange, open by name or by MI file identifier,
// page reads and writes into real files under a store directory, close, sync,
// delete and extended attributes (by handle and by path); an attribute set is
// answered once the file is synced (fsync), so that what a client marks a
// file with survives a power cut after the answer. A file whose sync failed
// answers that failure to every later sync of it, by any handle or path
// (an attribute set among them), and each handle whose sync answered it
// answers it to its close too: the pages the failed sync could not write
// may never reach the disk, and no later sync proves them (the system
// tells the failure only to descriptors open when it happened). The
// failure is kept by the file's device and inode, holding a descriptor of
// it, until the file has no name left or an open truncates it (written
// anew from its start); at most 256 such files at once. A failure beyond
// them (or whose file or a descriptor of it cannot be had) is marked on
// every handle open on its file then (every open handle where the file is
// not known), which answer it to their later syncs and closes; it ends
// when they close and never fails another file's sync. The failure point
// "DM_FILE_SYNC" (common/runtime/ml_failure_point.h) fails a sync of an
// open handle with its value, the call not made. Every remote name is
// confined to the store directory: "." and ".." components are refused and
// no component is followed as a symbolic link, and no file the caller names
// its own (own_file) is served by any name. With logins (admit), a session
// is served only for a client its owner admits, on the files that client may
// touch; connections that have not made the config exchange are bounded in
// number (per remote address and in all) and in time, and a refused one is
// closed once its answer is out. Each open file and each attribute request
// by path holds a use of its file that the caller is told of (so that a
// piece nobody writes can be looked at). Switches inject faults for tests.
//
// The transport's I/O runs either on a thread of its own (dm_service_start)
// or stepped from a caller's poll loop (dm_service_step); never both. It
// waits on the sockets and on a wake descriptor that a connection's thread
// makes readable when it hands out a reply, so it never polls while
// requests are served (its waits are bounded by a stop check). Each
// connection's requests are served in order on a thread of its own, made at
// its first request and joined once the connection has gone (at the latest
// by dm_service_stop); connections are served side by side. Only the I/O
// thread sends: nothing is sent on a connection after it has gone. Open
// files belong to the connection that opened them and are closed when it
// goes. What the extent reader keeps open for a file's reads never outlives
// them. A file opened for writing carries DM_WRITTEN_ATTRIBUTE from then on
// (before the open is answered): its bytes, however many, are its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The attribute a file opened for writing gets (the service's own: clients
// are refused "corvane." names), so that an empty file that never had it
// tells it holds no bytes of its own (its record names them elsewhere). It
// is durable with the client's next attribute set (answered once synced).
#define DM_WRITTEN_ATTRIBUTE "user.corvane.written"

struct dm_service_opts_t {
    const char *store_dir;   // required; must exist
    const char *bind_addr;   // default "127.0.0.1"
    uint16_t port;           // 0: a port chosen by the system
    uint32_t pref_bsz;       // answered in the config exchange; default 262144
    // Sessions (connections that made the config exchange) served at once;
    // default 64. The config exchange of one more is answered EBUSY, and
    // the connection closed once the answer has gone out.
    uint32_t max_sessions;
    uint16_t pref_reserve_mb;
    const char *tls_dir;     // certificate directory (cacert.pem, cert.pem, key.pem); null: plain TCP
    int tls_required;        // demand TLS from every client (needs tls_dir)
    // Fault switches (0 = off).
    uint64_t nospc_after;       // page writes that would take the bytes written past this fail with ENOSPC
    uint32_t fail_page;         // the Nth page request (1-based, reads and writes) fails ...
    uint32_t fail_page_count;   // ... and this many after it in all (default 1)
    uint16_t fail_status;       // with this status (default EIO)
    uint32_t delay_ms;          // every page reply is held this long
    uint32_t reorder;           // page replies are held in groups of this many and sent newest first
    uint32_t read_extra;        // page-read replies carry this many bytes more than asked
    uint64_t close_after_bytes; // the connection is closed once this many page bytes moved
    uint32_t silent_cmds;       // bit 1 << command: requests of that command are never answered
    uint64_t stall_after_bytes; // the page-read reply that takes the page bytes moved past this
                                // is sent only in part (plain TCP), and the connection then
                                // stays silent
    // Files stored by extents (the Tessel path) are read through these
    // instead of their store file (both null: every file is read from the
    // store). extent_size returns 1 with the end of the last extent when
    // the file (path relative to the store, open at fd) has extents, 0 when
    // it has none (its own bytes are read), -errno on failure; extent_read
    // fills up to len bytes at off (zeros in holes, short only at the end)
    // and returns 0 or -errno. reader names the open file whose page is
    // read: never 0, never given to another open in the process. The
    // callbacks run on the connections' threads, several at once; the calls
    // for one reader never overlap.
    int (*extent_size)(void *arg, const char *rel, int fd, uint64_t *size);
    int (*extent_read)(void *arg, uint64_t reader, const char *rel, uint64_t off, void *buf,
                       uint64_t len, uint64_t *got);
    void *extent_arg;
    // Called (when set) once the reads of a file read through extent_read
    // are over: at its close, when its connection goes, and when it has
    // had no page read for extent_idle_ms (default 10000) while open; the
    // reader then lets go of what it keeps open between that file's pages.
    void (*extent_done)(void *arg, uint64_t reader, const char *rel);
    uint32_t extent_idle_ms;
    // Called after a delete removed a file (its unlink synced), with its
    // path relative to the store, before the delete is answered (null:
    // nothing to tell): 0, or an errno value the delete is answered with
    // (the file is gone either way; what is left of its removal is finished
    // later).
    int (*on_delete)(void *arg, const char *rel);
    void *delete_arg;
    // Uses of files (when set): use is asked with a file's path relative to
    // the store before an open or an attribute request by path touches it
    // (0, or an errno value the request is answered with), and end_use is
    // told once that use is over (the open file closed, by request or with
    // its connection, or the attribute request answered), on the
    // connection's thread.
    int (*use)(void *arg, const char *rel);
    void (*end_use)(void *arg, const char *rel);
    void *use_arg;
    // Who is served (admit null: every connection may make the config
    // exchange and touch every file of the store). admit is asked at a
    // connection's config exchange with its remote address (IPv4 text):
    // the login its session acts for, or 0 when the client holds none (the
    // exchange is answered EACCES). A session of a login names only files
    // "share/name" (one directory below the store), and before an open
    // (ahead of any truncation), a delete or an attribute request by path
    // touches one, may is asked with the login and a descriptor open on the
    // file: 0, or -errno (-EACCES: not the login's) which answers the
    // request. live tells whether a login still holds: a session whose login
    // has ended makes no more opens, deletes or attribute requests by path,
    // and is closed once idle for login_timeout_ms. Attribute names
    // beginning with "corvane." are the service's own and refused to
    // every client.
    uint64_t (*admit)(void *arg, const char *address);
    int (*may)(void *arg, uint64_t login, int fd);
    int (*live)(void *arg, uint64_t login);
    // Called (when set) once the session of a login admitted has ended.
    void (*release)(void *arg, uint64_t login);
    void *login_arg;
    // Files of the caller's own that the store may also hold under another
    // name (a hard link, a file bind mount): own_file is asked (when set)
    // with the device and inode of each file an open, a delete or an
    // attribute request by path would touch, before anything is done to it
    // (no owner looked up or set, no truncation, no write mark); nonzero:
    // the request is answered EACCES. Called on the connections' threads,
    // several at once. A file on another mount than its folder (a file
    // bind mount, as mount_check.h tells it: by the devices where statx is
    // missing or refused) is answered EACCES the same way, whoever's it is.
    int (*own_file)(void *arg, uint64_t dev, uint64_t ino);
    void *own_file_arg;
    // A connection that has not made the config exchange within this many
    // milliseconds is closed (default 30000); so is one whose config
    // exchange was refused, once the refusal has gone out. Connections that
    // have not made the config exchange are bounded: at most max_sessions of
    // them from one remote address (more are closed at once), and at most
    // max_sessions + 8 in all (beyond that the address holding the most
    // gives up its oldest, or the new one is closed).
    uint32_t login_timeout_ms;
};

struct dm_service_t;

// Creates the service and binds its listening endpoint. Null with *rc set
// (a transport code, or -errno for the store directory) on failure.
dm_service_t *dm_service_create(const dm_service_opts_t *opts, int *rc);
// The bound port (host order).
uint16_t dm_service_port(const dm_service_t *svc);
// Runs the I/O loop on a thread of its own until dm_service_stop.
int dm_service_start(dm_service_t *svc);
// One step of the I/O loop: waits up to timeout_ms for traffic or a reply
// handed out, hands traffic to the connections' threads and sends the
// replies they made that are due.
// Returns 0 or a transport error.
int dm_service_step(dm_service_t *svc, int timeout_ms);
// Stops the I/O thread if running, ends every connection's thread and
// closes its files (the connections stay until destroy).
void dm_service_stop(dm_service_t *svc);
// Stops the thread if running, closes every connection and open file.
void dm_service_destroy(dm_service_t *svc);
// Opening "generic:<id>:/..." opens path (relative to the store directory).
// Thread-safe; a later registration of the same id replaces the path.
int dm_service_register_file(dm_service_t *svc, uint64_t id, const char *path);
// Counts of page requests served (for tests).
uint64_t dm_service_page_writes(const dm_service_t *svc);
uint64_t dm_service_page_reads(const dm_service_t *svc);
// Passes of the I/O loop (dm_service_step calls) so far (for tests).
uint64_t dm_service_io_wakeups(const dm_service_t *svc);
