// Data-mover service of the stand-in appliance: see dm_service.h.
#include "appliance/dm_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "appliance/lock_order.h"
#include "appliance/mount_check.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_ranked_mutex.h"
#include "transport/dm.h"
#include "transport/pthread_locks.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Session;

// A file open on a connection. The table entry's fd and owner change under
// the table's mutex; everything else belongs to the owner's thread.
struct OpenFile {
    int fd = -1;
    Session *owner = nullptr;  // the session that opened it; null: free
    std::string path;          // relative to the store
    bool extents = false;      // read through the extent callbacks
    bool used = false;         // its use was taken (end_use at its close)
    bool reading = false;      // extent reads since the last extent_done
    uint64_t reader = 0;       // names the file's reads to the extent reader
    Clock::time_point last_read{};
    // The errno value of the first of its syncs that failed (or that it
    // was answered from the file's failure kept by identity), or 0. The
    // pages that sync could not write may be marked clean and never written
    // again, so no later sync of the file proves them: every later sync and
    // the close answer this.
    uint16_t sync_failed = 0;
    // A failed sync of its file that the service could not keep by the
    // file's identity (note_failed_sync), marked on every handle that may
    // be open on that file when it failed, by whichever session's thread
    // saw it: answered as sync_failed is, until the handle closes. Read
    // and written under the table's mutex.
    uint16_t unkept_failure = 0;
};

// A file whose sync failed, kept by its identity: its descriptor is held,
// so that its inode is never another file's while it is kept.
struct FailedSync {
    uint64_t dev = 0, ino = 0;
    int held = -1;
    uint16_t error = 0;
};

struct Held {
    Clock::time_point due;
    xcomm_msg_t *rsp;
    Session *sess;
};

// What a session's thread hands to the I/O thread.
enum class OutKind {
    kReply,  // send
    kPage,   // a page reply: send, or hold it when replies are delayed or reordered
    kStall,  // send half of it and leave the connection silent
    kDrop,   // close the connection
};

struct Out {
    Session *sess;
    xcomm_msg_t *rsp;
    OutKind kind;
    // A reply of the config exchange: the connection is admitted before it
    // goes out (admit), or closed once it has gone out (refused).
    bool admit = false;
    bool refused = false;
};

constexpr size_t kMaxFiles = 4096;
constexpr size_t kReplyBuf = 262144;  // data buffers of page-read replies
// Spare reply buffers kept: a client reads ahead 16 MiB by default (64
// pages), and the I/O thread sends up to 16 replies at once, which come back
// together; fewer spares freed buffers that the next pages then allocated
// afresh and faulted in again (16 MiB kept at most).
constexpr size_t kSpareMax = 64;
// The first 2 x kSpareMax reply buffers (a restore's replies in flight
// reach past its read-ahead while they wait for the socket: 32 MiB) are cut
// from slabs of kSlab bytes that are faulted in by huge pages (one fault per
// slab instead of one per 4 KiB page on their first use); they are kept
// until the service is destroyed.
constexpr size_t kSlab = size_t(2) << 20;
constexpr size_t kSlabMax = 2 * kSpareMax * kReplyBuf / kSlab;
constexpr uint32_t kExtentIdleMs = 10000;
// Files whose sync failed that are kept by identity at once (each holds a
// descriptor); a failure beyond them is marked on the handles open on its
// file instead.
constexpr size_t kMaxFailedSyncs = 256;
constexpr uint32_t kMaxSessions = 64;
constexpr int kRefusalRoom = 8;  // room beyond the limit for connections not yet configured
constexpr uint32_t kLoginTimeoutMs = 30000;
// The I/O thread's longest wait on the sockets (and its wake descriptor): it
// looks at a stop this often.
constexpr int kIdlePollMs = 20;

// Readers are numbered over the process: services on several addresses
// share one extent reader.
std::atomic<uint64_t> g_next_reader{0};

// One connection's requests, served in order on a thread of its own. The
// I/O thread queues them and sends what the thread hands back; once the
// connection has gone (or the service stops) nothing more is sent for it,
// the queue is dropped, the session's files are closed and the thread ends.
struct Session {
    xcomm_fd_t *conn = nullptr;  // I/O thread only, while the connection lasts
    bool tls = false;            // the connection is TLS (fixed at its first request)
    ml::RankedMutex mu{appliance::lock_order::kDmSession};
    std::condition_variable_any cv;
    std::deque<xcomm_msg_t *> queue GUARDED_BY(mu);  // requests not yet served
    std::atomic<bool> gone{false};                   // set under mu
    bool finished GUARDED_BY(mu) = false;            // the thread is done with the session
    std::thread th;
    std::vector<size_t> files;  // indexes of its open files (its thread only)
    std::string address;        // the client's address (fixed at the first request)
    uint64_t login = 0;         // the login it acts for (its thread only, once configured)
    Clock::time_point last_request = Clock::now();  // its thread only
    bool idle_closed = false;                       // its thread only
};

}  // namespace

struct dm_service_t {
    dm_service_opts_t o{};
    std::string bind;
    int store_fd = -1;
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    bool endp_up = false;
    // The table's entries change under files_mu as OpenFile says (the
    // vector itself is fixed).
    ml::RankedMutex files_mu{appliance::lock_order::kDmFiles};
    std::vector<OpenFile> files = std::vector<OpenFile>(kMaxFiles);  // index = server part of the handle
    ml::RankedMutex reg_mu{appliance::lock_order::kDmRegistry};
    std::map<uint64_t, std::string> registry GUARDED_BY(reg_mu);
    // I/O thread only.
    std::vector<Held> held;  // page replies waiting to be sent
    Clock::time_point last_rx = Clock::now();
    xcomm_fd_t *stalled = nullptr;  // connection left in the middle of a reply
    std::vector<Session *> live;    // sessions whose thread is not yet joined
    std::vector<Session *> closing; // refused: closed once their replies are out
    // Fault switch counts, over all sessions.
    ml::RankedMutex fault_mu{appliance::lock_order::kDmFaults};
    uint64_t page_reqs GUARDED_BY(fault_mu) = 0;
    uint64_t written GUARDED_BY(fault_mu) = 0;
    uint64_t moved GUARDED_BY(fault_mu) = 0;
    std::atomic<uint64_t> writes{0}, reads{0};
    // Data buffers of page-read replies (kReplyBuf bytes each) whose bytes
    // have all gone out: those cut from the slabs, and at most kSpareMax
    // others, the one freed last at the end. A reply is read from the file
    // into a buffer a reply before it has just left, as a plain server reads
    // into the one buffer it sends from. Only the bytes read into it are
    // sent.
    ml::RankedMutex spare_mu{appliance::lock_order::kDmSpares};
    std::vector<unsigned char *> spare GUARDED_BY(spare_mu);
    std::vector<unsigned char *> slabs GUARDED_BY(spare_mu);  // at most kSlabMax, cut into reply buffers
    // Replies the session threads have made, for the I/O thread to send.
    // A session thread that hands one out makes wake_fd readable (after
    // queueing it), which ends the I/O thread's wait on the sockets; the I/O
    // thread empties it in that wait and then takes the whole outbox, so no
    // reply waits for the next traffic or time-out.
    ml::RankedMutex out_mu{appliance::lock_order::kDmOutbox};
    std::vector<Out> outbox GUARDED_BY(out_mu);
    int wake_fd = -1;  // an eventfd, polled with the connections
    std::atomic<uint64_t> wakeups{0};  // passes of the I/O loop (for tests)
    std::thread th;
    std::atomic<bool> stop{false};
    bool running = false;
    ml::RankedMutex sess_mu{appliance::lock_order::kDmSessions};
    std::set<Session *> sessions GUARDED_BY(sess_mu);  // sessions that made the config exchange
    // Files whose sync failed (by any handle or path), at most
    // kMaxFailedSyncs: each answers its failure to every later sync of it
    // until it has no name left or an open truncates it. A failure that
    // cannot be kept so (the table full, the file's identity or a
    // descriptor of it not to be had) is marked on the handles open on
    // its file then (every open handle where the file is not known), as
    // OpenFile's unkept_failure, and ends with them: no failure is kept
    // for files it does not concern, nor beyond what it concerns.
    ml::RankedMutex failed_mu{appliance::lock_order::kDmFailedSyncs};
    std::vector<FailedSync> failed GUARDED_BY(failed_mu);
};

namespace {

// ---- names and paths ----

// Splits a remote name into an MI file identifier (when it has one) and a
// path relative to the store.
bool parse_name(dm_service_t *s, const char *name, std::string *rel) {
    std::string n = name;
    const std::string pfx = "generic:";
    if (n.compare(0, pfx.size(), pfx) == 0) {
        n = n.substr(pfx.size());
        size_t i = 0;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
        if (i > 0 && i < n.size() && n[i] == ':') {
            uint64_t id = strtoull(n.substr(0, i).c_str(), nullptr, 10);
            ml::RankedLock g(s->reg_mu);
            auto it = s->registry.find(id);
            if (it == s->registry.end()) return false;
            n = it->second;
        }
    }
    size_t b = n.find_first_not_of('/');
    if (b == std::string::npos) return false;
    *rel = n.substr(b);
    return true;
}

// Walks rel below the store without following symbolic links; returns a
// descriptor of the directory holding the last component (its name in
// *leaf), or -errno. With mkdirs, missing directories are made (0700).
int walk(dm_service_t *s, const std::string &rel, bool mkdirs, std::string *leaf) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        std::string c = rel.substr(at, slash - at);
        if (!c.empty()) {
            if (c == "." || c == "..") return -EACCES;
            parts.push_back(c);
        }
        at = slash + 1;
    }
    if (parts.empty()) return -EINVAL;
    int dir = dup(s->store_fd);
    if (dir < 0) return -errno;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && mkdirs) {
            if (mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
                int e = errno;
                close(dir);
                return -e;
            }
            next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int e = errno == ELOOP || errno == ENOTDIR ? EACCES : errno;
            close(dir);
            return -e;
        }
        close(dir);
        dir = next;
    }
    *leaf = parts.back();
    return dir;
}

// Whether the file is one of the caller's own, which no client touches.
bool own_file(dm_service_t *s, const struct stat &st) {
    return s->o.own_file != nullptr && s->o.own_file(s->o.own_file_arg, uint64_t(st.st_dev), uint64_t(st.st_ino)) != 0;
}

int open_rel(dm_service_t *s, const std::string &rel, int flags, bool mkdirs) {
    std::string leaf;
    int dir = walk(s, rel, mkdirs, &leaf);
    if (dir < 0) return dir;
    int fd = openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    int e = errno;
    const bool apart = fd >= 0 && appliance::mounted_apart(dir, fd, "");
    close(dir);
    if (fd < 0) return -(e == ELOOP ? EACCES : e);
    struct stat st;
    if (apart || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || own_file(s, st)) {
        close(fd);
        return -EACCES;
    }
    return fd;
}

// ---- replies ----

xcomm_msg_t *reply_for(xcomm_msg_t *req, size_t len) {
    xcomm_msg_t *r = xcomm_new_msg((uint32_t)len);
    if (r == nullptr) return nullptr;
    r->hdr.type = XCOMM_MSG_RSP;
    r->hdr.rpc_id = req->hdr.msg_id;
    r->hdr.tag = req->hdr.tag;
    r->fd = req->fd;
    return r;
}

unsigned char *body(xcomm_msg_t *m) { return (unsigned char *)xcomm_msg_data(m); }

// Whether a reply buffer was cut from a slab.
bool in_slab(dm_service_t *s, const unsigned char *buf) REQUIRES(s->spare_mu) {
    for (const unsigned char *slab : s->slabs)
        if (buf >= slab && buf < slab + kSlab) return true;
    return false;
}

// A data buffer of kReplyBuf bytes for a page-read reply: a spare one, else
// one of a new slab while there may be more, else a new one; null when
// memory runs out. Its bytes are stale.
unsigned char *take_spare(dm_service_t *s) {
    {
        ml::RankedLock g(s->spare_mu);
        if (!s->spare.empty()) {
            unsigned char *buf = s->spare.back();
            s->spare.pop_back();
            return buf;
        }
        void *slab = nullptr;
        if (s->slabs.size() < kSlabMax && posix_memalign(&slab, kSlab, kSlab) == 0) {
            madvise(slab, kSlab, MADV_HUGEPAGE);  // only advice
            unsigned char *base = static_cast<unsigned char *>(slab);
            s->slabs.push_back(base);
            for (size_t at = kSlab; at > kReplyBuf; at -= kReplyBuf) s->spare.push_back(base + at - kReplyBuf);
            return base;
        }
    }
    return static_cast<unsigned char *>(malloc(kReplyBuf));
}

// Gives a data buffer back: kept as a spare (a slab's always, another while
// there are fewer than kSpareMax spares), else freed.
void give_spare(dm_service_t *s, unsigned char *buf) {
    ml::RankedLock g(s->spare_mu);
    if (s->spare.size() < kSpareMax || in_slab(s, buf))
        s->spare.push_back(buf);
    else
        free(buf);
}

// The data buffer of a page-read reply (its ctx) goes back to the spares
// once the reply's bytes have all left (or will never leave).
int reply_sent(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    dm_service_t *s = (dm_service_t *)endp->owner;
    unsigned char *buf = (unsigned char *)msg->ctx;
    if (buf == nullptr) return 0;
    msg->ctx = nullptr;
    msg->sgl[1] = {nullptr, 0};
    give_spare(s, buf);
    return 0;
}

// Releases a reply that is not sent (with its data buffer, if any).
void drop_reply(dm_service_t *s, xcomm_msg_t *rsp) {
    reply_sent(&s->endp, rsp);
    xcomm_release_msg(rsp);
}

// I/O thread only.
void send_now(dm_service_t *s, xcomm_msg_t *rsp) {
    int rc;
    while ((rc = xcomm_send_msg(&s->ctx, &s->endp, rsp, 0)) == XCOMM_ERR_BUSY) {
        struct timeval tv = {0, 10000};
        xcomm_select(&s->ctx, &s->endp, &tv);
    }
    if (rc != 0) drop_reply(s, rsp);
}

// A reply of the header alone (and extra zeroed bytes after it).
xcomm_msg_t *hdr_reply(xcomm_msg_t *req, const dm_msg_hdr_t &rq, uint16_t status, size_t extra) {
    xcomm_msg_t *r = reply_for(req, DM_HDR_SIZE + extra);
    if (r == nullptr) return nullptr;
    dm_msg_hdr_t h = {};
    h.cmd = rq.cmd;
    h.sts_len = status;
    h.handle = rq.handle;
    h.off = rq.off;
    dm_enc_hdr(nullptr, body(r), DM_HDR_SIZE, &h);
    return r;
}

// Wakes the I/O thread from its wait on the sockets.
void wake_io(dm_service_t *s) {
    const uint64_t one = 1;
    // The counter only grows; a full one (never reached) is awake anyway.
    (void)!write(s->wake_fd, &one, sizeof one);
}

// Hands a reply (or the end of the connection) to the I/O thread.
void hand_out(dm_service_t *s, Session *sess, xcomm_msg_t *rsp, OutKind kind, bool admit = false,
              bool refused = false) {
    {
        ml::RankedLock g(s->out_mu);
        s->outbox.push_back({sess, rsp, kind, admit, refused});
    }
    wake_io(s);
}

// ---- logins ----

// Whether the session may name rel: with logins, only "share/name" (empty
// components aside, as the walk below the store takes them) while its login
// holds. 0 or the status to answer.
uint16_t login_names(dm_service_t *s, Session *sess, const std::string &rel) {
    if (s->o.admit == nullptr) return 0;
    if (sess->login == 0 || s->o.live == nullptr || !s->o.live(s->o.login_arg, sess->login)) return EACCES;
    int parts = 0;
    for (size_t at = 0; at < rel.size();) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        if (slash > at) parts++;
        at = slash + 1;
    }
    return parts == 2 ? 0 : EACCES;
}

// Whether the session's login may touch the file open at fd. 0 or the
// status to answer.
uint16_t login_may(dm_service_t *s, Session *sess, int fd) {
    if (s->o.admit == nullptr) return 0;
    if (s->o.may == nullptr) return EACCES;
    int e = s->o.may(s->o.login_arg, sess->login, fd);
    return e == 0 ? 0 : (uint16_t)(e < 0 ? -e : EACCES);
}

// The open file of a request's handle, when the session opened it.
OpenFile *file_of(dm_service_t *s, const dm_msg_hdr_t &h, Session *sess) {
    uint16_t idx = dm_handle_server(h.handle);
    if (idx == 0 || idx >= kMaxFiles) return nullptr;
    ml::RankedLock g(s->files_mu);
    OpenFile *f = &s->files[idx];
    return f->fd >= 0 && f->owner == sess ? f : nullptr;
}

// The extent reads of f are over: the reader lets go of them.
void extent_reads_over(dm_service_t *s, OpenFile *f) {
    if (!f->extents || !f->reading) return;
    f->reading = false;
    if (s->o.extent_done != nullptr) s->o.extent_done(s->o.extent_arg, f->reader, f->path.c_str());
}

// Ends the extent reads of the session's open files that have been idle
// for the limit; the time until the next of them may be (or a second).
std::chrono::milliseconds end_idle_reads(dm_service_t *s, Session *sess) {
    const auto limit = std::chrono::milliseconds(s->o.extent_idle_ms);
    std::chrono::milliseconds next(1000);
    if (s->o.extent_done == nullptr) return next;
    const auto now = Clock::now();
    for (size_t idx : sess->files) {
        OpenFile *f = &s->files[idx];
        if (!f->reading) continue;
        if (now - f->last_read >= limit) {
            extent_reads_over(s, f);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(f->last_read + limit - now);
            next = std::min(next, left + std::chrono::milliseconds(1));
        }
    }
    return next;
}

// Closes an open file of the session (its extent reads end with it).
int close_file(dm_service_t *s, Session *sess, size_t idx) {
    OpenFile *f = &s->files[idx];
    extent_reads_over(s, f);
    sess->files.erase(std::remove(sess->files.begin(), sess->files.end(), idx), sess->files.end());
    const bool used = f->used;
    const std::string path = f->path;
    int rc = 0;
    {
        ml::RankedLock g(s->files_mu);
        rc = close(f->fd) != 0 ? errno : 0;
        f->fd = -1;
        f->owner = nullptr;
        f->extents = false;
        f->used = false;
        f->reading = false;
        f->sync_failed = 0;
        f->unkept_failure = 0;
    }
    // Once the descriptor is closed: the use's end may remove the file.
    if (used && s->o.end_use != nullptr) s->o.end_use(s->o.use_arg, path.c_str());
    return rc;
}

// Takes a use of rel for a request (0 or an errno value to answer).
uint16_t begin_use(dm_service_t *s, const std::string &rel) {
    if (s->o.use == nullptr) return 0;
    const int rc = s->o.use(s->o.use_arg, rel.c_str());
    return rc == 0 ? 0 : (uint16_t)(rc > 0 && rc < 65536 ? rc : EBUSY);
}

void end_use(dm_service_t *s, const std::string &rel) {
    if (s->o.use != nullptr && s->o.end_use != nullptr) s->o.end_use(s->o.use_arg, rel.c_str());
}

// ---- failed syncs, kept by the file's identity ----
//
// Linux tells a failed writeback only to the descriptors open when it
// happened (and only once to each), so a descriptor opened later, or one
// that was told already, may answer a later fsync as success although the
// pages it could not write are lost. The service keeps the failure by the
// file's identity instead: every later sync of the file, by any handle or
// path, answers it until the file is removed (no name left) or written
// anew from its start (an open that truncates it). A failure it cannot keep
// so is answered by the handles open on the file when it happened, until
// they close; it never fails another file's syncs.

// Lets go of the kept files that have no name left. Under failed_mu.
void forget_removed(dm_service_t *s) REQUIRES(s->failed_mu) {
    std::erase_if(s->failed, [](const FailedSync &f) {
        struct stat st;
        if (fstat(f.held, &st) == 0 && st.st_nlink > 0) return false;
        close(f.held);
        return true;
    });
}

// The failure kept for the file open at fd, or 0 (EIO where the file
// cannot be told, as a kept failure may be its).
uint16_t failed_sync_of(dm_service_t *s, int fd) {
    ml::RankedLock g(s->failed_mu);
    if (s->failed.empty()) return 0;
    forget_removed(s);
    struct stat st;
    if (fstat(fd, &st) != 0) return (uint16_t)EIO;
    for (const FailedSync &f : s->failed)
        if (f.dev == uint64_t(st.st_dev) && f.ino == uint64_t(st.st_ino)) return f.error;
    return 0;
}

// Keeps a failed sync of the file open at fd (its first failure stays).
// One that cannot be kept by the file's identity is marked on every
// handle open on the file now (on every open handle where the file is not
// known): each answers it to its later syncs and its close.
void note_failed_sync(dm_service_t *s, int fd, uint16_t error) {
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    {
        ml::RankedLock g(s->failed_mu);
        forget_removed(s);
        if (known) {
            for (const FailedSync &f : s->failed)
                if (f.dev == uint64_t(st.st_dev) && f.ino == uint64_t(st.st_ino)) return;
            if (s->failed.size() < kMaxFailedSyncs) {
                const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (held >= 0) {
                    s->failed.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino), held, error});
                    return;
                }
            }
        }
    }
    ml::RankedLock g(s->files_mu);
    for (OpenFile &o : s->files) {
        if (o.fd < 0 || o.unkept_failure != 0) continue;
        struct stat ost;
        if (known && fstat(o.fd, &ost) == 0 &&
            (uint64_t(ost.st_dev) != uint64_t(st.st_dev) || uint64_t(ost.st_ino) != uint64_t(st.st_ino)))
            continue;
        o.unkept_failure = error;
    }
}

// The file open at fd was written anew from its start (truncated): what
// an earlier sync could not write of it is gone.
void forget_failed_sync(dm_service_t *s, int fd) {
    ml::RankedLock g(s->failed_mu);
    if (s->failed.empty()) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::erase_if(s->failed, [&](const FailedSync &f) {
        if (f.dev != uint64_t(st.st_dev) || f.ino != uint64_t(st.st_ino)) return false;
        close(f.held);
        return true;
    });
}

// Syncs the file open at fd: 0, or the errno value of a failed sync of the
// file, this one or an earlier one by any handle or path. The failure
// point "DM_FILE_SYNC" fails a sync of an open handle (handle) with its
// value before the call (the pages stay unwritten, as after a failed
// fsync).
uint16_t sync_fd(dm_service_t *s, int fd, bool handle) {
    if (const uint16_t kept = failed_sync_of(s, fd)) return kept;
    uint64_t injected = 0;
    int e = 0;
    if (handle && ml_failure_point_is_set(&injected, "DM_FILE_SYNC"))
        e = injected > 0 && injected < 65536 ? int(injected) : EIO;
    else if (fsync(fd) != 0)
        e = errno > 0 && errno < 65536 ? errno : EIO;
    if (e != 0) {
        note_failed_sync(s, fd, (uint16_t)e);
        return (uint16_t)e;
    }
    // A sync of the file by another handle that failed meanwhile.
    return failed_sync_of(s, fd);
}

// Syncs an open file: 0, or the errno value of its first failed sync (this
// one or an earlier one, by this handle or kept for the file), kept on
// the handle.
uint16_t sync_file(dm_service_t *s, OpenFile *f) {
    auto unkept = [&] {
        ml::RankedLock g(s->files_mu);
        return f->unkept_failure;
    };
    if (f->sync_failed == 0) f->sync_failed = unkept();
    if (f->sync_failed == 0) f->sync_failed = sync_fd(s, f->fd, true);
    // A failure marked on it meanwhile by another handle's sync.
    if (f->sync_failed == 0) f->sync_failed = unkept();
    return f->sync_failed;
}

// The failure an open file's close answers: its first failed sync, or one
// of its file's marked on it (0: none).
uint16_t failure_of(dm_service_t *s, const OpenFile *f) {
    if (f->sync_failed != 0) return f->sync_failed;
    ml::RankedLock g(s->files_mu);
    return f->unkept_failure;
}

// ---- requests (on the session's thread) ----

// *admit: the session was let in (its connection is admitted); *refused:
// it was refused (its connection is closed once the answer is out).
xcomm_msg_t *do_config(dm_service_t *s, Session *sess, xcomm_msg_t *req, const unsigned char *d, size_t n,
                       bool *admit, bool *refused) {
    dm_config_req_t c = {};
    dm_msg_hdr_t h = {};
    dm_dec_hdr(nullptr, d, n, &h);
    if (dm_dec_config_req(nullptr, d, n, &c) < 0) return hdr_reply(req, h, EINVAL, 0);
    bool added = false;
    {
        ml::RankedLock g(s->sess_mu);
        if (s->sessions.count(sess) == 0 && !sess->gone.load()) {
            if (s->sessions.size() >= s->o.max_sessions) {
                *refused = true;
                return hdr_reply(req, h, EBUSY, DM_SESS_ATTRS_SIZE);
            }
            s->sessions.insert(sess);
            added = true;
        }
    }
    if (added && s->o.admit != nullptr) {
        // The session acts for a login of its client: one it asked MI for.
        sess->login = s->o.admit(s->o.login_arg, sess->address.c_str());
        if (sess->login == 0) {
            {
                ml::RankedLock g(s->sess_mu);
                s->sessions.erase(sess);
            }
            *refused = true;
            return hdr_reply(req, h, EACCES, DM_SESS_ATTRS_SIZE);
        }
    }
    if (added) *admit = true;
    if (s->o.admit != nullptr && sess->login == 0) {
        *refused = true;
        return hdr_reply(req, h, EACCES, DM_SESS_ATTRS_SIZE);
    }
    c.attrs.pref_bsz = s->o.pref_bsz;
    c.attrs.pref_reserve_mb = s->o.pref_reserve_mb;
    xcomm_msg_t *r = reply_for(req, DM_HDR_SIZE + DM_SESS_ATTRS_SIZE);
    if (r == nullptr) return nullptr;
    c.hdr.sts_len = 0;
    dm_enc_config_req(nullptr, body(r), DM_HDR_SIZE + DM_SESS_ATTRS_SIZE, &c);
    return r;
}

xcomm_msg_t *do_open(dm_service_t *s, Session *sess, xcomm_msg_t *req, const unsigned char *d, size_t n) {
    dm_open_req_t op = {};
    dm_msg_hdr_t h = {};
    dm_dec_hdr(nullptr, d, n, &h);
    const char *name = nullptr;
    if (dm_dec_open_req(nullptr, d, n, &op) < 0 || dm_dec_str(d + 48, n - 48, &name) < 0)
        return hdr_reply(req, h, EINVAL, 0);
    std::string rel;
    bool by_id = strncmp(name, "generic:", 8) == 0 && name[8] >= '0' && name[8] <= '9';
    if (!parse_name(s, name, &rel)) return hdr_reply(req, h, ENOENT, 0);
    if (uint16_t st = login_names(s, sess, rel)) return hdr_reply(req, h, st, 0);
    int flags = O_RDONLY;
    if (op.mode & (DM_OPEN_RDWR | DM_OPEN_CREATE | DM_OPEN_TRUNC)) flags = O_RDWR;
    if (op.mode & DM_OPEN_CREATE) {
        flags |= O_CREAT;
        // A named create without truncation is exclusive; a file opened by
        // its MI identifier already exists by MI's doing.
        if (!(op.mode & DM_OPEN_TRUNC) && !by_id) flags |= O_EXCL;
    }
    if (op.mode & DM_OPEN_TRUNC) flags |= O_TRUNC;
    // The file's use first: a removal of it under way is over before the
    // open looks at it.
    if (uint16_t st = begin_use(s, rel)) return hdr_reply(req, h, st, 0);
    // A free slot, held for the session while the file is opened.
    size_t idx = 1;
    {
        ml::RankedLock g(s->files_mu);
        while (idx < kMaxFiles && s->files[idx].owner != nullptr) ++idx;
        if (idx < kMaxFiles) s->files[idx].owner = sess;
    }
    if (idx == kMaxFiles) {
        end_use(s, rel);
        return hdr_reply(req, h, EMFILE, 0);
    }
    auto release_slot = [&] {
        {
            ml::RankedLock g(s->files_mu);
            s->files[idx].owner = nullptr;
        }
        end_use(s, rel);
    };
    // A file is truncated only once the login may touch it.
    int fd = open_rel(s, rel, flags & ~O_TRUNC, (flags & O_CREAT) != 0);
    if (fd < 0) {
        release_slot();
        return hdr_reply(req, h, (uint16_t)-fd, 0);
    }
    uint16_t denied = login_may(s, sess, fd);
    if (denied == 0 && (flags & O_TRUNC)) {
        if (ftruncate(fd, 0) != 0)
            denied = (uint16_t)errno;
        else
            forget_failed_sync(s, fd);  // written anew from its start
    }
    // A file written through here holds its own bytes. Without user
    // attributes (or room for one) it goes unmarked: only an empty such
    // file is then taken for one whose bytes are elsewhere.
    if (denied == 0 && (flags & O_RDWR) && fgetxattr(fd, DM_WRITTEN_ATTRIBUTE, nullptr, 0) < 0)
        (void)fsetxattr(fd, DM_WRITTEN_ATTRIBUTE, "", 0, 0);
    if (denied != 0) {
        close(fd);
        release_slot();
        return hdr_reply(req, h, denied, 0);
    }
    struct stat st;
    fstat(fd, &st);
    uint64_t size = (uint64_t)st.st_size;
    bool extents = false;
    if (s->o.extent_size && s->o.extent_read) {
        int e = s->o.extent_size(s->o.extent_arg, rel.c_str(), fd, &size);
        if (e < 0) {
            close(fd);
            release_slot();
            return hdr_reply(req, h, (uint16_t)-e, 0);
        }
        extents = e == 1;
        if (!extents) size = (uint64_t)st.st_size;
    }
    OpenFile *f = &s->files[idx];
    f->path = rel;
    f->used = s->o.use != nullptr;
    f->extents = extents;
    f->reading = false;
    f->reader = ++g_next_reader;
    {
        ml::RankedLock g(s->files_mu);
        f->fd = fd;
    }
    sess->files.push_back(idx);
    xcomm_msg_t *r = reply_for(req, 48);
    if (r == nullptr) return nullptr;
    dm_open_req_t rep = {};
    rep.hdr.cmd = DM_CMD_OPEN;
    rep.hdr.handle = dm_handle((uint16_t)idx, dm_handle_client(h.handle));
    rep.attrs.uid = (uint32_t)st.st_uid;
    rep.attrs.gid = (uint32_t)st.st_gid;
    rep.attrs.sz = size;
    dm_enc_open_req(nullptr, body(r), 48, &rep);
    return r;
}

xcomm_msg_t *do_close(dm_service_t *s, Session *sess, xcomm_msg_t *req, const dm_msg_hdr_t &h) {
    OpenFile *f = file_of(s, h, sess);
    if (f == nullptr) return hdr_reply(req, h, EBADF, 0);
    uint16_t st = 0;
    if (h.cmd == DM_CMD_SYNC) {
        st = sync_file(s, f);
    } else if (h.cmd == DM_CMD_CLOSE) {
        // A file whose sync failed closes with that failure: its bytes may
        // not all be on the disk, whatever the close itself answers.
        const uint16_t failed = failure_of(s, f);
        st = (uint16_t)close_file(s, sess, (size_t)(f - s->files.data()));
        if (failed != 0) st = failed;
    }
    return hdr_reply(req, h, st, 0);
}

xcomm_msg_t *do_delete(dm_service_t *s, Session *sess, xcomm_msg_t *req, const dm_msg_hdr_t &h,
                       const unsigned char *d, size_t n) {
    const char *name = nullptr;
    std::string rel, leaf;
    if (dm_dec_str(d + DM_HDR_SIZE, n - DM_HDR_SIZE, &name) < 0) return hdr_reply(req, h, EINVAL, 0);
    if (!parse_name(s, name, &rel)) return hdr_reply(req, h, ENOENT, 0);
    if (uint16_t st = login_names(s, sess, rel)) return hdr_reply(req, h, st, 0);
    int dir = walk(s, rel, false, &leaf);
    if (dir < 0) return hdr_reply(req, h, (uint16_t)-dir, 0);
    struct stat st;
    uint16_t status = 0;
    if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status = (uint16_t)errno;
    } else if (!S_ISREG(st.st_mode) || own_file(s, st) || appliance::mounted_apart(dir, dir, leaf.c_str())) {
        status = EACCES;
    } else if (s->o.admit != nullptr) {
        // Only a file of the login's goes.
        int fd = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        status = fd < 0 ? (uint16_t)errno : login_may(s, sess, fd);
        if (fd >= 0) close(fd);
    }
    if (status != 0)
        ;
    else if (unlinkat(dir, leaf.c_str(), 0) != 0)
        status = (uint16_t)errno;
    else if (s->o.on_delete != nullptr && fsync(dir) != 0)
        status = (uint16_t)errno;  // its removal waits for the next start
    close(dir);
    if (status == 0) {
        // A failed sync kept for the file goes with its last name.
        ml::RankedLock g(s->failed_mu);
        forget_removed(s);
    }
    // The file first, then its removal (the references it held given back
    // or owed): a kill between the two leaves a record whose file is gone,
    // which the next start removes; the delete is answered success only
    // once the removal is.
    if (status == 0 && s->o.on_delete != nullptr) {
        const int rc = s->o.on_delete(s->o.delete_arg, rel.c_str());
        if (rc != 0) status = (uint16_t)(rc > 0 && rc < 65536 ? rc : EIO);
    }
    return hdr_reply(req, h, status, 0);
}

// Attribute requests: the file is the open handle or the path in the body.
// Every reply carries the value length after the header, failures too.
xcomm_msg_t *do_xattr(dm_service_t *s, Session *sess, xcomm_msg_t *req, const unsigned char *d, size_t n) {
    dm_xattr_req_t x = {};
    dm_msg_hdr_t h = {};
    dm_dec_hdr(nullptr, d, n, &h);
    if (dm_dec_xattr_req(nullptr, d, n, &x) < 0) return hdr_reply(req, h, EINVAL, 4);
    size_t at = 20;
    int fd = -1;
    bool own = false;
    OpenFile *handle_file = nullptr;  // the open file of a request by handle
    std::string used_rel;  // the use taken for a request by path
    if (dm_handle_server(h.handle) == DM_HANDLE_BY_PATH) {
        const char *name = nullptr;
        int len = dm_dec_str(d + at, n - at, &name);
        std::string rel;
        if (len < 0) return hdr_reply(req, h, EINVAL, 4);
        at += (size_t)len + 1;
        if (!parse_name(s, name, &rel)) return hdr_reply(req, h, ENOENT, 4);
        if (uint16_t st = login_names(s, sess, rel)) return hdr_reply(req, h, st, 4);
        if (uint16_t st = begin_use(s, rel)) return hdr_reply(req, h, st, 4);
        used_rel = rel;
        fd = open_rel(s, rel, O_RDONLY, false);
        if (fd < 0) {
            end_use(s, rel);
            return hdr_reply(req, h, (uint16_t)-fd, 4);
        }
        if (uint16_t st = login_may(s, sess, fd)) {
            close(fd);
            end_use(s, rel);
            return hdr_reply(req, h, st, 4);
        }
        own = true;
    } else {
        OpenFile *f = file_of(s, h, sess);
        if (f == nullptr) return hdr_reply(req, h, EBADF, 4);
        fd = f->fd;
        handle_file = f;
    }
    const char *attr = nullptr;
    int alen = dm_dec_str(d + at, n - at, &attr);
    xcomm_msg_t *r = nullptr;
    if (alen <= 0) {
        r = hdr_reply(req, h, EINVAL, 4);
    } else if (strncmp(attr, "corvane.", 8) == 0) {
        r = hdr_reply(req, h, EACCES, 4);  // the service's own
    } else {
        at += (size_t)alen + 1;
        std::string key = std::string("user.") + attr;
        if (h.cmd == DM_CMD_SET_XATTR) {
            uint16_t st = 0;
            if (n - at != x.value_len)
                st = EINVAL;
            else if (fsetxattr(fd, key.c_str(), d + at, x.value_len, 0) != 0)
                st = (uint16_t)errno;
            // Durable before its answer: a client sets an attribute to say
            // something about the file (a piece's completion mark among
            // them) that a power cut must not take back once answered. On
            // an open file, as its other syncs: after a failed one, never.
            else if (handle_file != nullptr)
                st = sync_file(s, handle_file);
            else
                st = sync_fd(s, fd, false);
            r = hdr_reply(req, h, st, 4);
            if (r != nullptr) {
                uint32_t v = x.value_len;
                xcomm_enc_u32(nullptr, body(r) + DM_HDR_SIZE, &v);
            }
        } else {
            ssize_t need = fgetxattr(fd, key.c_str(), nullptr, 0);
            if (need < 0) {
                r = hdr_reply(req, h, (uint16_t)errno, 4);
            } else if ((size_t)need > x.value_len) {
                r = hdr_reply(req, h, ERANGE, 4);
                if (r != nullptr) {
                    uint32_t v = (uint32_t)need;
                    xcomm_enc_u32(nullptr, body(r) + DM_HDR_SIZE, &v);
                }
            } else {
                std::vector<unsigned char> v((size_t)need + 1);
                ssize_t got = fgetxattr(fd, key.c_str(), v.data(), v.size());
                if (got < 0) {
                    r = hdr_reply(req, h, (uint16_t)errno, 4);
                } else {
                    r = hdr_reply(req, h, 0, 4 + (size_t)got);
                    if (r != nullptr) {
                        uint32_t vl = (uint32_t)got;
                        xcomm_enc_u32(nullptr, body(r) + DM_HDR_SIZE, &vl);
                        memcpy(body(r) + 20, v.data(), (size_t)got);
                    }
                }
            }
        }
    }
    if (own) {
        close(fd);
        end_use(s, used_rel);
    }
    return r;
}

// Page reads and writes, with the fault switches. *drop: close the connection.
// With inline, a read's reply holds its data in the message itself (one
// part); else, on a plain connection and for a page or less, the data is read
// into a spare buffer that the reply sends as its second part.
xcomm_msg_t *do_page(dm_service_t *s, Session *sess, xcomm_msg_t *req, const dm_msg_hdr_t &h,
                     const unsigned char *d, size_t n, bool *drop, bool inline_data = false) {
    OpenFile *f = file_of(s, h, sess);
    uint32_t len = dm_hdr_len(&h);
    {
        ml::RankedLock g(s->fault_mu);
        ++s->page_reqs;
        uint32_t cnt = s->o.fail_page_count ? s->o.fail_page_count : 1;
        if (s->o.fail_page != 0 && s->page_reqs >= s->o.fail_page && s->page_reqs < s->o.fail_page + cnt)
            return hdr_reply(req, h, s->o.fail_status ? s->o.fail_status : EIO, 0);
        if (f == nullptr) return hdr_reply(req, h, EBADF, 0);
        if (s->o.close_after_bytes != 0 && s->moved + len > s->o.close_after_bytes) {
            *drop = true;
            return nullptr;
        }
        s->moved += len;
    }
    if (h.cmd == DM_CMD_WRITE) {
        s->writes++;
        if (n - DM_HDR_SIZE != len) return hdr_reply(req, h, EINVAL, 0);
        if (s->o.nospc_after != 0) {
            ml::RankedLock g(s->fault_mu);
            if (s->written + len > s->o.nospc_after) return hdr_reply(req, h, ENOSPC, 0);
        }
        size_t done = 0;
        while (done < len) {
            ssize_t w = pwrite(f->fd, d + DM_HDR_SIZE + done, len - done, (off_t)(h.off + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return hdr_reply(req, h, w < 0 ? (uint16_t)errno : (uint16_t)ENOSPC, 0);
            done += (size_t)w;
        }
        ml::RankedLock g(s->fault_mu);
        s->written += len;
        return hdr_reply(req, h, 0, 0);
    }
    s->reads++;
    // The file is read straight into the reply.
    size_t total = DM_HDR_SIZE + (size_t)len + s->o.read_extra;
    bool split = !inline_data && (size_t)len + s->o.read_extra <= kReplyBuf && !sess->tls;
    unsigned char *spare = nullptr;
    if (split) {
        spare = take_spare(s);
        split = spare != nullptr;
    }
    xcomm_msg_t *r = split ? xcomm_new_msg_unset(DM_HDR_SIZE) : xcomm_new_msg_unset((uint32_t)total);
    if (r == nullptr) {
        if (spare != nullptr) give_spare(s, spare);
        return nullptr;
    }
    if (split) {
        r->ctx = spare;
        r->sent_cb = reply_sent;
        r->sgl[1] = {spare, 0};
        r->sgl_ents = 2;
    }
    unsigned char *data = split ? spare : body(r) + DM_HDR_SIZE;
    size_t got = 0;
    if (f->extents) {
        // The image's pages are assembled from the BLOB ranges of its extents.
        uint64_t n = 0;
        f->reading = true;
        f->last_read = Clock::now();
        int e = s->o.extent_read(s->o.extent_arg, f->reader, f->path.c_str(), h.off, data, len, &n);
        if (e < 0 || n > len) {
            drop_reply(s, r);
            return hdr_reply(req, h, e < 0 ? (uint16_t)-e : (uint16_t)EIO, 0);
        }
        got = (size_t)n;
    }
    while (got < len && !f->extents) {
        ssize_t n = pread(f->fd, data + got, len - got, (off_t)(h.off + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            drop_reply(s, r);
            return hdr_reply(req, h, (uint16_t)e, 0);
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    memset(data + got, 0, s->o.read_extra);
    size_t used = DM_HDR_SIZE + got + s->o.read_extra;
    if (split) {
        r->sgl[0].iov_len = DM_HDR_SIZE;
        r->sgl[1].iov_len = got + s->o.read_extra;
    } else {
        r->sgl[0].iov_len = used;
    }
    r->hdr.sz_l = (uint16_t)(used & 0xFFFF);
    r->hdr.sz_u = (uint8_t)(used >> 16);
    r->hdr.type = XCOMM_MSG_RSP;
    r->hdr.rpc_id = req->hdr.msg_id;
    r->hdr.tag = req->hdr.tag;
    r->fd = req->fd;
    dm_msg_hdr_t rh = {};
    rh.cmd = h.cmd;
    rh.handle = h.handle;
    rh.off = h.off;
    dm_enc_hdr(nullptr, body(r), DM_HDR_SIZE, &rh);
    return r;
}

// Sends the transport header and the first half of a reply straight to the
// socket, so that the peer is left in the middle of a message; the
// connection answers nothing more. False when a send is under way there.
bool stall_in_reply(dm_service_t *s, xcomm_msg_t *r) {
    xcomm_fd_t *conn = r->fd;
    ost_mutex_lock(&s->endp.mutex);
    bool ok = conn != nullptr && (conn->state & XCOMM_FD_ACTIVE) && conn->send_state == 0 &&
              conn->ssl == nullptr;
    if (ok) {
        size_t len = r->sgl[0].iov_len;
        r->hdr.sz_l = (uint16_t)(len & 0xFFFF);
        r->hdr.sz_u = (uint8_t)(len >> 16);
        r->hdr.seq_no = (uint32_t)conn->next_send;
        std::vector<unsigned char> wire(XCOMM_HDR_SIZE + len / 2);
        xcomm_encode_hdr(&s->endp, wire.data(), r);
        memcpy(wire.data() + XCOMM_HDR_SIZE, r->sgl[0].iov_base, len / 2);
        ok = send(conn->sock, wire.data(), wire.size(), MSG_NOSIGNAL) == (ssize_t)wire.size();
        s->stalled = conn;
    }
    ost_mutex_unlock(&s->endp.mutex);
    return ok;
}

// Serves one request of the session; what it answers goes to the I/O
// thread.
void serve(dm_service_t *s, Session *sess, xcomm_msg_t *req) {
    size_t n = req->sgl_ents > 0 ? req->sgl[0].iov_len : 0;
    const unsigned char *d = n ? (const unsigned char *)req->sgl[0].iov_base : nullptr;
    dm_msg_hdr_t h = {};
    if (d == nullptr || dm_dec_hdr(nullptr, d, n, &h) < 0 ||
        (h.cmd < 32 && (s->o.silent_cmds & (1u << h.cmd)) != 0)) {
        xcomm_release_msg(req);  // never answered
        return;
    }
    bool stall = false;
    if (h.cmd == DM_CMD_READ && s->o.stall_after_bytes != 0) {
        ml::RankedLock g(s->fault_mu);
        stall = s->moved + dm_hdr_len(&h) > s->o.stall_after_bytes;
    }
    if (stall) {
        bool drop = false;
        xcomm_msg_t *r = do_page(s, sess, req, h, d, n, &drop, true);
        xcomm_release_msg(req);
        if (r != nullptr) hand_out(s, sess, r, OutKind::kStall);
        return;
    }
    xcomm_msg_t *r = nullptr;
    bool page = false, drop = false, admit = false, refused = false;
    sess->last_request = Clock::now();
    switch (h.cmd) {
    case DM_CMD_CONFIG: r = do_config(s, sess, req, d, n, &admit, &refused); break;
    case DM_CMD_OPEN: r = do_open(s, sess, req, d, n); break;
    case DM_CMD_CLOSE:
    case DM_CMD_SYNC:
    case DM_CMD_9: r = do_close(s, sess, req, h); break;
    case DM_CMD_DELETE: r = do_delete(s, sess, req, h, d, n); break;
    case DM_CMD_SET_XATTR:
    case DM_CMD_GET_XATTR: r = do_xattr(s, sess, req, d, n); break;
    case DM_CMD_READ:
    case DM_CMD_WRITE:
        page = true;
        r = do_page(s, sess, req, h, d, n, &drop);
        break;
    default: r = hdr_reply(req, h, ENOSYS, 0); break;
    }
    xcomm_release_msg(req);
    if (drop) {
        hand_out(s, sess, nullptr, OutKind::kDrop);
        return;
    }
    if (r != nullptr) hand_out(s, sess, r, page ? OutKind::kPage : OutKind::kReply, admit, refused);
}

// A session whose login has ended is closed once idle for the time-out.
void close_if_abandoned(dm_service_t *s, Session *sess) {
    if (s->o.admit == nullptr || sess->login == 0 || sess->idle_closed) return;
    if (Clock::now() - sess->last_request < std::chrono::milliseconds(s->o.login_timeout_ms)) return;
    if (s->o.live != nullptr && s->o.live(s->o.login_arg, sess->login)) return;
    sess->idle_closed = true;
    hand_out(s, sess, nullptr, OutKind::kDrop);
}

// The session's thread: its requests in order, the idle ends of its extent
// reads between them; at the end its files are closed. Its waits are
// bounded: it wakes at least once a second to look at its idle reads.
void session_main(dm_service_t *s, Session *sess) {
    ml::RankedLock l(sess->mu);
    std::chrono::milliseconds next(1000);
    for (;;) {
        if (sess->queue.empty() && !sess->gone.load()) sess->cv.wait_for(l, next);
        if (sess->gone.load()) break;
        if (sess->queue.empty()) {
            l.unlock();
            next = end_idle_reads(s, sess);
            close_if_abandoned(s, sess);
            l.lock();
            continue;
        }
        xcomm_msg_t *m = sess->queue.front();
        sess->queue.pop_front();
        l.unlock();
        serve(s, sess, m);
        next = end_idle_reads(s, sess);
        l.lock();
    }
    // The connection has gone: what is queued is never answered.
    while (!sess->queue.empty()) {
        xcomm_release_msg(sess->queue.front());
        sess->queue.pop_front();
    }
    l.unlock();
    while (!sess->files.empty()) close_file(s, sess, sess->files.back());
    if (sess->login != 0 && s->o.release != nullptr) s->o.release(s->o.login_arg, sess->login);
    l.lock();
    sess->finished = true;
}

// ---- the I/O thread ----

// Marks a session's connection gone (I/O thread, or the stopping thread);
// its thread ends.
void end_session(dm_service_t *s, Session *sess) {
    {
        ml::RankedLock g(s->sess_mu);
        s->sessions.erase(sess);
    }
    ml::RankedLock g(sess->mu);
    sess->gone = true;
    sess->cv.notify_all();
}

// Sends (or holds, stalls in, drops) what the session threads handed out;
// nothing goes to a connection that has gone since.
void flush_outbox(dm_service_t *s) {
    std::vector<Out> out;
    {
        ml::RankedLock g(s->out_mu);
        out.swap(s->outbox);
    }
    for (const Out &o : out) {
        if (o.sess->gone.load() || o.sess->conn == s->stalled) {
            if (o.rsp != nullptr) drop_reply(s, o.rsp);
            continue;
        }
        if (o.admit) xcomm_fd_admit(&s->endp, o.sess->conn);
        if (o.refused) s->closing.push_back(o.sess);
        switch (o.kind) {
        case OutKind::kReply: send_now(s, o.rsp); break;
        case OutKind::kPage:
            if (s->o.delay_ms != 0 || s->o.reorder > 1)
                s->held.push_back({Clock::now() + std::chrono::milliseconds(s->o.delay_ms), o.rsp, o.sess});
            else
                send_now(s, o.rsp);
            break;
        case OutKind::kStall:
            if (!stall_in_reply(s, o.rsp))
                send_now(s, o.rsp);
            else
                drop_reply(s, o.rsp);
            break;
        case OutKind::kDrop:
            ost_mutex_lock(&s->endp.mutex);
            if (o.sess->conn->state & XCOMM_FD_ACTIVE) xcomm_fd_shutdown(&s->endp, o.sess->conn);
            ost_mutex_unlock(&s->endp.mutex);
            break;
        }
    }
}

// A request goes to the queue of its connection's session (made, with its
// thread, at the connection's first request).
void dispatch(dm_service_t *s, xcomm_msg_t *req) {
    xcomm_fd_t *conn = req->fd;
    if (req->hdr.type != XCOMM_MSG_REQ || req->status != XCOMM_STS_DONE || conn == nullptr ||
        conn == s->stalled) {
        xcomm_release_msg(req);  // never answered
        return;
    }
    Session *sess = (Session *)xcomm_fd_get_object(conn);
    if (sess == nullptr) {
        sess = new Session;
        sess->conn = conn;
        sess->tls = conn->ssl != nullptr;
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &conn->remote.addr.sin_addr, address, sizeof address);
        sess->address = address;
        try {
            sess->th = std::thread(session_main, s, sess);
        } catch (const std::system_error &) {
            delete sess;
            xcomm_release_msg(req);
            ost_mutex_lock(&s->endp.mutex);
            if (conn->state & XCOMM_FD_ACTIVE) xcomm_fd_shutdown(&s->endp, conn);
            ost_mutex_unlock(&s->endp.mutex);
            return;
        }
        xcomm_fd_set_object(conn, sess);
        s->live.push_back(sess);
    }
    ml::RankedLock g(sess->mu);
    sess->queue.push_back(req);
    sess->cv.notify_one();
}

// Closes the refused connections whose answers have gone out (a client
// that does not take its answer is closed by the time-out of connections
// not admitted).
void close_refused(dm_service_t *s) {
    if (s->closing.empty()) return;
    ost_mutex_lock(&s->endp.mutex);
    for (auto it = s->closing.begin(); it != s->closing.end();) {
        Session *sess = *it;
        if (!sess->gone.load() && sess->conn->unsent > 0) {
            ++it;
            continue;
        }
        if (!sess->gone.load() && (sess->conn->state & XCOMM_FD_ACTIVE)) xcomm_fd_shutdown(&s->endp, sess->conn);
        it = s->closing.erase(it);
    }
    ost_mutex_unlock(&s->endp.mutex);
}

// Joins the threads of the sessions that are over.
void reap(dm_service_t *s) {
    std::vector<Session *> over;
    for (auto it = s->live.begin(); it != s->live.end();) {
        Session *sess = *it;
        bool done;
        {
            ml::RankedLock g(sess->mu);
            done = sess->finished;
        }
        if (done) {
            over.push_back(sess);
            it = s->live.erase(it);
        } else {
            ++it;
        }
    }
    if (over.empty()) return;
    flush_outbox(s);  // what they handed out last, before they go
    for (Session *sess : over) {
        s->closing.erase(std::remove(s->closing.begin(), s->closing.end(), sess), s->closing.end());
        sess->th.join();
        delete sess;
    }
}

// Sends held replies that are due: with reordering, a full group (or any
// group once the line has been quiet a while) goes out newest first. They
// leave the held list before any is sent (a send may end a connection),
// and none goes to a connection that has gone.
void send_due(dm_service_t *s) {
    if (s->held.empty()) return;
    auto now = Clock::now();
    std::vector<Held> due;
    if (s->o.reorder > 1) {
        bool quiet = now - s->last_rx > std::chrono::milliseconds(20);
        if (s->held.size() < s->o.reorder && !quiet) return;
        if (s->held.back().due > now) return;
        due.assign(s->held.rbegin(), s->held.rend());
        s->held.clear();
    } else {
        size_t i = 0;
        while (i < s->held.size() && s->held[i].due <= now) ++i;
        due.assign(s->held.begin(), s->held.begin() + (long)i);
        s->held.erase(s->held.begin(), s->held.begin() + (long)i);
    }
    for (const Held &h : due) {
        if (h.sess->gone.load())
            drop_reply(s, h.rsp);
        else
            send_now(s, h.rsp);
    }
}

// Called by the transport with the endpoint's mutex held.
void on_disconnect(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    dm_service_t *s = (dm_service_t *)endp->owner;
    if (s->stalled == fd) s->stalled = nullptr;
    Session *sess = (Session *)xcomm_fd_get_object(fd);
    if (sess != nullptr) {
        xcomm_fd_set_object(fd, nullptr);
        end_session(s, sess);
    }
    for (auto it = s->held.begin(); it != s->held.end();) {
        if (it->sess == sess || it->rsp->fd == fd) {
            drop_reply(s, it->rsp);
            it = s->held.erase(it);
        } else {
            ++it;
        }
    }
}

void drain_completed(dm_service_t *s) {
    xcomm_link_t *h = &s->endp.completed_list;
    while (h->next != nullptr && h->next != h) {
        xcomm_link_t *l = h->next;
        l->prev->next = l->next;
        l->next->prev = l->prev;
        xcomm_release_msg((xcomm_msg_t *)((char *)l - offsetof(xcomm_msg_t, link)));
    }
}

// Ends every session and joins its thread (the I/O thread is not running).
void end_sessions(dm_service_t *s) {
    if (s->live.empty()) return;
    for (Session *sess : s->live) end_session(s, sess);
    for (Session *sess : s->live) sess->th.join();
    flush_outbox(s);  // every session has gone: nothing is sent
    for (const Held &h : s->held) drop_reply(s, h.rsp);
    s->held.clear();
    ost_mutex_lock(&s->endp.mutex);
    for (Session *sess : s->live)
        if (xcomm_fd_get_object(sess->conn) == sess) xcomm_fd_set_object(sess->conn, nullptr);
    ost_mutex_unlock(&s->endp.mutex);
    for (Session *sess : s->live) delete sess;
    s->live.clear();
    s->closing.clear();
}

}  // namespace

dm_service_t *dm_service_create(const dm_service_opts_t *opts, int *rc) {
    int dummy;
    if (rc == nullptr) rc = &dummy;
    *rc = 0;
    if (opts == nullptr || opts->store_dir == nullptr) {
        *rc = -EINVAL;
        return nullptr;
    }
    dm_service_t *s = new dm_service_t;
    s->o = *opts;
    if (s->o.pref_bsz == 0) s->o.pref_bsz = DM_PAGE_SZ;
    if (s->o.extent_idle_ms == 0) s->o.extent_idle_ms = kExtentIdleMs;
    if (s->o.max_sessions == 0) s->o.max_sessions = kMaxSessions;
    if (s->o.max_sessions > 4096) s->o.max_sessions = 4096;
    if (s->o.login_timeout_ms == 0) s->o.login_timeout_ms = kLoginTimeoutMs;
    s->store_fd = open(opts->store_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->store_fd < 0) {
        *rc = -errno;
        delete s;
        return nullptr;
    }
    const char *addr = opts->bind_addr ? opts->bind_addr : "127.0.0.1";
    s->bind = opts->port ? std::to_string(opts->port) + "@" + addr : std::string(addr);
    s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake_fd < 0) {
        *rc = -errno;
        dm_service_destroy(s);
        return nullptr;
    }
    int r = xcomm_ctx_init(&s->ctx);
    // Room for every session, and beside them for the connections not yet
    // configured (bounded by the transport), so that the table never fills.
    const int room = (int)s->o.max_sessions + kRefusalRoom;
    const int conns = (int)s->o.max_sessions + room;
    if (r == 0) r = xcomm_endp_init(&s->ctx, &s->endp, s->bind.c_str(), conns, 1024, 0, 0);
    if (r == 0) {
        s->endp_up = true;
        s->endp.unadmitted_max = room;
        s->endp.unadmitted_per_addr = (int)s->o.max_sessions;
        s->endp.admit_timeout_ms = (int)std::min<uint32_t>(s->o.login_timeout_ms, INT32_MAX);
        s->endp.owner = s;
        s->endp.disconnect_cb = on_disconnect;
        s->endp.wake_fd = s->wake_fd;
        if (opts->tls_dir != nullptr && opts->tls_dir[0] != '\0') {
            r = xcomm_ssl_initialize_config(opts->tls_dir, &s->endp);
            if (opts->tls_required) s->endp.tls_flags |= XCOMM_TLS_REQUIRED;
        }
        if (r == 0) r = xcomm_endp_listen(&s->ctx, &s->endp);
    }
    if (r != 0) {
        *rc = r;
        dm_service_destroy(s);
        return nullptr;
    }
    return s;
}

uint16_t dm_service_port(const dm_service_t *s) {
    return (uint16_t)xcomm_endp_local_port(const_cast<xcomm_endp_t *>(&s->endp));
}

int dm_service_step(dm_service_t *s, int timeout_ms) {
    ++s->wakeups;
    // What was handed out before the wait goes first (its wake-up may end
    // the wait below once more, at once); what is handed out after this
    // ends the wait.
    flush_outbox(s);
    int wait_ms = std::max(timeout_ms, 0);
    if (!s->held.empty()) wait_ms = std::min(wait_ms, 5);
    xcomm_msg_t *m = nullptr;
    struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    int rc = xcomm_endp_wait(&s->ctx, &s->endp, &m, &tv, 0);
    if (rc == 0 && m != nullptr) {
        s->last_rx = Clock::now();
        dispatch(s, m);
    }
    flush_outbox(s);
    send_due(s);
    close_refused(s);
    reap(s);
    return rc == XCOMM_ERR_TIMEOUT ? 0 : rc;
}

int dm_service_start(dm_service_t *s) {
    if (s->running) return 0;
    s->stop = false;
    try {
        s->th = std::thread([s] {
            while (!s->stop.load()) dm_service_step(s, kIdlePollMs);
        });
    } catch (const std::system_error &) {
        return -EAGAIN;
    }
    s->running = true;
    return 0;
}

void dm_service_stop(dm_service_t *s) {
    if (s->running) {
        s->stop = true;
        wake_io(s);
        s->th.join();
        s->running = false;
    }
    end_sessions(s);
}

void dm_service_destroy(dm_service_t *s) {
    if (s == nullptr) return;
    dm_service_stop(s);
    for (auto &h : s->held) drop_reply(s, h.rsp);
    s->held.clear();
    if (s->endp_up) {
        for (;;) {
            xcomm_msg_t *m = nullptr;
            if (xcomm_endp_wait(&s->ctx, &s->endp, &m, XCOMM_QUEUE_POLL, 0) != 0 || m == nullptr) break;
            xcomm_release_msg(m);
        }
        xcomm_endp_shutdown(&s->ctx, &s->endp);
        drain_completed(s);
    }
    if (s->ctx.endp_list.next != nullptr) xcomm_ctx_shutdown(&s->ctx);
    for (auto &f : s->files)
        if (f.fd >= 0) close(f.fd);
    {
        ml::RankedLock g(s->failed_mu);
        for (const FailedSync &f : s->failed) close(f.held);
        s->failed.clear();
    }
    if (s->store_fd >= 0) close(s->store_fd);
    if (s->wake_fd >= 0) close(s->wake_fd);
    {
        ml::RankedLock g(s->spare_mu);
        for (unsigned char *b : s->spare)
            if (!in_slab(s, b)) free(b);
        for (unsigned char *slab : s->slabs) free(slab);
    }
    delete s;
}

int dm_service_register_file(dm_service_t *s, uint64_t id, const char *path) {
    if (s == nullptr || path == nullptr) return -EINVAL;
    ml::RankedLock g(s->reg_mu);
    s->registry[id] = path;
    return 0;
}

uint64_t dm_service_page_writes(const dm_service_t *s) { return s->writes.load(); }
uint64_t dm_service_page_reads(const dm_service_t *s) { return s->reads.load(); }
uint64_t dm_service_io_wakeups(const dm_service_t *s) { return s->wakeups.load(); }
