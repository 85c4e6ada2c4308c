// TLS over transport connections: see xcomm_ssl.h.
//
// Sessions never own their socket: the BIO below reads with recv and writes
// with send(MSG_NOSIGNAL) on the connection's descriptor (itself or through
// the connection's I/O stage) and leaves closing it to the transport. Every
// handshake or context failure is XCOMM_ERR_AUTH.
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <new>

#include "transport/pthread_locks.h"

#define XERR(...) stdmsg_log(__FILE__, __LINE__, 3, __VA_ARGS__)
#define XWARN(...) stdmsg_log(__FILE__, __LINE__, 4, __VA_ARGS__)
#define XDEBUG(...) stdmsg_debug_if(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) STDMSG_TRACE_AT(1, __VA_ARGS__)

namespace {

// ---- a socket BIO that never raises SIGPIPE ----
//
// While a session writes application data (xcomm_ssl_sendmsg) the BIO
// gathers the finished records in an output buffer and sends them many at a
// time, so a large message costs a few send calls instead of one per 16 KiB
// record; the records and their order are exactly those OpenSSL made. The
// transport drains the buffer (xcomm_ssl_flush) before it waits or returns
// from a send. Any other write (handshake, alerts, close_notify) first drains
// what is buffered, so nothing overtakes it.

BIO_METHOD *g_bio_method = nullptr;
int g_bio_type = 0;
pthread_once_t g_bio_once = PTHREAD_ONCE_INIT;
pthread_once_t g_version_once = PTHREAD_ONCE_INIT;

// Room of the output buffer: a 256 KiB message with its framing and record
// overhead goes out in one call.
constexpr size_t kOutCap = 512 * 1024;

// ---- the I/O stage of a connection ----
//
// Once the handshake is done, a connection may hand its socket to a thread
// of its own: the thread moves bytes between the socket and two rings while
// the session, on the caller's thread, writes its records into the output
// ring and reads them from the input ring. Encryption and the kernel's
// copies then run side by side instead of one after the other. The bytes
// and their order are exactly those the session reads and writes; only the
// thread that calls send and recv changes.
//
// Each ring has one writer and one reader: a side copies only the bytes its
// counters hand to it, then publishes the new counter. Sleeping follows one
// rule on both sides: raise the flag that asks for a wake-up, then look at
// the counters again; the other side publishes first and then looks at the
// flag, so one of the two always sees the other (sequentially consistent
// atomics). The caller never waits for the thread except when it stops it:
// it polls the wake descriptor, which the thread signals when input, the
// end of input, an error or output room has come for an armed caller. The
// thread sleeps in poll on the socket and its control descriptor, which the
// caller signals when it queues output for an idle thread, frees input room
// for a thread that had none, or stops it. At stop the thread sends what the
// socket takes at once (unless told not to) and ends; the caller joins it
// before the socket can be closed.

// Room of each ring: deep enough that neither side runs dry when the other
// is held up for a moment (a record burst, a scheduling delay), which costs
// far more than the memory.
constexpr size_t kStageIn = 2 * 1024 * 1024;
constexpr size_t kStageOut = 2 * 1024 * 1024;

struct ring {
    char *buf = nullptr;
    size_t cap = 0;
    // Bytes ever written / read, each on a cache line of its own: the two
    // sides write one each.
    alignas(64) std::atomic<uint64_t> wpos{0};
    alignas(64) std::atomic<uint64_t> rpos{0};

    size_t used() const { return size_t(wpos.load() - rpos.load()); }
    // The one or two pieces of the data (room false) or of the room (room
    // true) as of now.
    int span(bool room, struct iovec v[2]) const {
        uint64_t w = wpos.load(), r = rpos.load();
        size_t at = size_t((room ? w : r) % cap);
        size_t n = room ? cap - size_t(w - r) : size_t(w - r);
        size_t first = n < cap - at ? n : cap - at;
        v[0] = {buf + at, first};
        v[1] = {buf, n - first};
        return n == 0 ? 0 : (n > first ? 2 : 1);
    }
};

struct io_stage {
    int sock = -1;
    int wake_fd = -1;  // eventfd the caller polls
    int ctl_fd = -1;   // eventfd the thread polls
    pthread_t thread{};
    ring in, out;
    // Written by the thread.
    alignas(64) std::atomic<bool> in_eof{false};
    std::atomic<int> in_err{0}, out_err{0};  // errno of a failed recv / send
    std::atomic<bool> idle_out{false}, full_in{false};  // the thread sleeps
    // Written by the caller.
    alignas(64) std::atomic<bool> stop{false}, flush_at_stop{false};
    std::atomic<bool> armed_in{false}, armed_out{false};  // the caller waits
};

// -1 off, 1 on, 0 decided by the CPUs the process may run on.
std::atomic<int> g_stage_mode{0};

void fd_signal(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void fd_drain(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

// What the caller waits for: input or its end; room for more output (half
// the ring, so that one wake-up pays for many records) or a send failure.
bool in_ready(const io_stage *st) {
    return st->in.used() > 0 || st->in_eof.load() || st->in_err.load() != 0;
}
bool out_room(const io_stage *st) {
    return st->out_err.load() != 0 || st->out.used() <= st->out.cap / 2;
}

void wake_caller(io_stage *st) {
    bool due = (st->armed_in.load() && in_ready(st) && st->armed_in.exchange(false));
    due = (st->armed_out.load() && out_room(st) && st->armed_out.exchange(false)) || due;
    if (due) fd_signal(st->wake_fd);
}

void *stage_main(void *arg) {
    io_stage *st = static_cast<io_stage *>(arg);
    for (;;) {
        struct iovec v[2];
        bool moved = false, send_blocked = false, recv_blocked = false;
        bool stop = st->stop.load();
        if (stop && !st->flush_at_stop.load()) break;
        int cnt = st->out_err.load() == 0 ? st->out.span(false, v) : 0;
        if (cnt > 0) {
            struct msghdr mh = {};
            mh.msg_iov = v;
            mh.msg_iovlen = size_t(cnt);
            ssize_t n = sendmsg(st->sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
            int e = errno;
            if (n > 0) {
                st->out.rpos.fetch_add(uint64_t(n));
                moved = true;
            } else if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
                send_blocked = true;
            } else if (n < 0 && e == EINTR) {
                moved = true;
            } else {
                st->out_err.store(n < 0 ? e : EPIPE);
            }
            wake_caller(st);
        }
        if (stop) {
            // Only what the socket takes at once: a close never waits.
            if (moved) continue;
            break;
        }
        cnt = st->in_eof.load() || st->in_err.load() != 0 ? 0 : st->in.span(true, v);
        if (cnt > 0) {
            struct msghdr mh = {};
            mh.msg_iov = v;
            mh.msg_iovlen = size_t(cnt);
            ssize_t n = recvmsg(st->sock, &mh, MSG_DONTWAIT);
            int e = errno;
            if (n > 0) {
                st->in.wpos.fetch_add(uint64_t(n));
                moved = true;
            } else if (n == 0) {
                st->in_eof.store(true);
            } else if (e == EAGAIN || e == EWOULDBLOCK) {
                recv_blocked = true;
            } else if (e == EINTR) {
                moved = true;
            } else {
                st->in_err.store(e);
            }
            wake_caller(st);
        }
        if (moved) continue;
        // Nothing moved: ask to be woken, then look again before sleeping.
        bool input_open = !st->in_eof.load() && st->in_err.load() == 0;
        st->idle_out.store(true);
        st->full_in.store(input_open);
        bool can_send = st->out_err.load() == 0 && st->out.used() > 0;
        bool can_recv = input_open && st->in.used() < st->in.cap;
        if (st->stop.load() || (can_send && !send_blocked) || (can_recv && !recv_blocked)) {
            st->idle_out.store(false);
            st->full_in.store(false);
            continue;
        }
        short events = short((can_send ? POLLOUT : 0) | (can_recv ? POLLIN : 0));
        struct pollfd p[2] = {{events ? st->sock : -1, events, 0}, {st->ctl_fd, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r > 0 && (p[1].revents & POLLIN)) fd_drain(st->ctl_fd);
        st->idle_out.store(false);
        st->full_in.store(false);
    }
    return nullptr;
}

void stage_free(io_stage *st) {
    if (st->wake_fd >= 0) close(st->wake_fd);
    if (st->ctl_fd >= 0) close(st->ctl_fd);
    free(st->in.buf);
    free(st->out.buf);
    delete st;
}

// A running stage on sock, or null (the caller then keeps the socket).
io_stage *stage_start(int sock) {
    io_stage *st = new (std::nothrow) io_stage;
    if (st == nullptr) return nullptr;
    st->sock = sock;
    st->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    st->ctl_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    st->in.buf = static_cast<char *>(malloc(kStageIn));
    st->in.cap = kStageIn;
    st->out.buf = static_cast<char *>(malloc(kStageOut));
    st->out.cap = kStageOut;
    if (st->wake_fd < 0 || st->ctl_fd < 0 || st->in.buf == nullptr || st->out.buf == nullptr) {
        stage_free(st);
        return nullptr;
    }
    // Signals stay with the application's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&st->thread, nullptr, stage_main, st);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        stage_free(st);
        return nullptr;
    }
    return st;
}

// Ends the thread (after sending what the socket takes at once when flush)
// and frees the stage.
void stage_stop(io_stage *st, bool flush) {
    st->flush_at_stop.store(flush);
    st->stop.store(true);
    fd_signal(st->ctl_fd);
    pthread_join(st->thread, nullptr);
    stage_free(st);
}

// Up to len bytes of input: the count, 0 at the end of input, -1 with errno
// set (EAGAIN: nothing yet).
int stage_read(io_stage *st, char *buf, size_t len) {
    struct iovec v[2];
    int cnt = st->in.span(false, v);
    if (cnt == 0) {
        // The end of input or an error counts once every byte before it is read.
        bool eof = st->in_eof.load();
        int e = st->in_err.load();
        cnt = st->in.span(false, v);
        if (cnt == 0) {
            if (e != 0) {
                errno = e;
                return -1;
            }
            if (eof) return 0;
            errno = EAGAIN;
            return -1;
        }
    }
    size_t n = 0;
    for (int i = 0; i < cnt && n < len; i++) {
        size_t k = v[i].iov_len < len - n ? v[i].iov_len : len - n;
        memcpy(buf + n, v[i].iov_base, k);
        n += k;
    }
    st->in.rpos.fetch_add(n);
    if (st->full_in.load() && st->in.used() <= st->in.cap / 2 && st->full_in.exchange(false))
        fd_signal(st->ctl_fd);
    return int(n);
}

// Wakes an idle thread to send what is queued.
void stage_kick(io_stage *st) {
    if (st->idle_out.load() && st->idle_out.exchange(false)) fd_signal(st->ctl_fd);
}

// Queues up to len bytes of output: the count, or -1 with errno set (EAGAIN:
// no room; else the error that ended sending). With defer an idle thread is
// only woken once a quarter of the ring is queued (the caller kicks it when
// it is done writing).
int stage_write(io_stage *st, const char *buf, size_t len, bool defer) {
    int e = st->out_err.load();
    if (e != 0) {
        errno = e;
        return -1;
    }
    struct iovec v[2];
    int cnt = st->out.span(true, v);
    if (cnt == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 0;
    for (int i = 0; i < cnt && n < len; i++) {
        size_t k = v[i].iov_len < len - n ? v[i].iov_len : len - n;
        memcpy(v[i].iov_base, buf + n, k);
        n += k;
    }
    st->out.wpos.fetch_add(n);
    if (!defer || st->out.used() >= st->out.cap / 4) stage_kick(st);
    return int(n);
}

// What the caller can do now: POLLIN when input (or its end) waits, POLLOUT
// (when asked) when output room is free. With arm, the wake descriptor is
// armed for what is not ready yet.
short stage_ready(io_stage *st, short events, bool arm) {
    if (arm) {
        if (events & POLLIN) st->armed_in.store(true);
        if (events & POLLOUT) st->armed_out.store(true);
    }
    short r = 0;
    if ((events & POLLIN) && in_ready(st)) r |= POLLIN;
    if ((events & POLLOUT) && out_room(st)) r |= POLLOUT;
    // What is ready needs no wake-up (one already sent is used up by the
    // next poll).
    if (arm && (r & POLLIN)) st->armed_in.store(false);
    if (arm && (r & POLLOUT)) st->armed_out.store(false);
    return r;
}

// Whether a new connection gets a stage: by the mode set, else when the
// process may run on at least four CPUs (the stage and the caller on each of
// the two ends keep two apiece busy; with fewer the threads only take turns).
bool stage_wanted() {
    int mode = g_stage_mode.load();
    if (mode != 0) return mode > 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) >= 4;
}

struct sock_bio {
    int sock;
    bool gather;      // inside xcomm_ssl_sendmsg: records are buffered
    char *buf;        // kOutCap bytes once first needed
    size_t off, len;  // unsent bytes are buf[off, len)
    io_stage *stage;  // when set, all socket traffic goes through it
    // The last read found nothing: the session has used every byte it was
    // given and holds at most part of a record, which is no input to act on.
    bool starved;
};

sock_bio *state_of(BIO *b) { return static_cast<sock_bio *>(BIO_get_data(b)); }

int sock_of(BIO *b) {
    sock_bio *s = state_of(b);
    return s ? s->sock : -1;
}

bool retriable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Sends what the buffer holds: 1 when it is empty, 0 when the socket took
// no more (bytes remain), -1 on a failure (errno set).
int drain(sock_bio *s) {
    while (s->off < s->len) {
        ssize_t n = send(s->sock, s->buf + s->off, s->len - s->off, MSG_NOSIGNAL);
        if (n > 0) {
            s->off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (s->off > 0) {
                memmove(s->buf, s->buf + s->off, s->len - s->off);
                s->len -= s->off;
                s->off = 0;
            }
            return 0;
        }
        if (n == 0) errno = EPIPE;
        return -1;
    }
    s->off = s->len = 0;
    return 1;
}

int nosig_write(BIO *b, const char *buf, int len) {
    BIO_clear_retry_flags(b);
    sock_bio *s = state_of(b);
    if (s->stage != nullptr) {
        int n = stage_write(s->stage, buf, size_t(len), s->gather);
        if (n < 0 && errno == EAGAIN) BIO_set_retry_write(b);
        return n;
    }
    if (s->gather && s->buf == nullptr) s->buf = static_cast<char *>(malloc(kOutCap));
    if (s->gather && s->buf != nullptr && size_t(len) <= kOutCap) {
        if (s->len + size_t(len) > kOutCap) {
            int r = drain(s);
            if (r < 0) return -1;
            if (s->len + size_t(len) > kOutCap) {
                BIO_set_retry_write(b);
                return -1;
            }
        }
        memcpy(s->buf + s->len, buf, size_t(len));
        s->len += size_t(len);
        return len;
    }
    if (s->len > s->off) {
        int r = drain(s);
        if (r < 0) return -1;
        if (r == 0) {
            BIO_set_retry_write(b);
            return -1;
        }
    }
    ssize_t n = send(s->sock, buf, size_t(len), MSG_NOSIGNAL);
    if (n < 0 && retriable(errno)) BIO_set_retry_write(b);
    return int(n);
}

int nosig_read(BIO *b, char *buf, int len) {
    BIO_clear_retry_flags(b);
    sock_bio *s = state_of(b);
    int n;
    if (s->stage != nullptr) {
        n = stage_read(s->stage, buf, size_t(len));
    } else {
        ssize_t got = recv(s->sock, buf, size_t(len), 0);
        n = int(got);
    }
    bool retry = n < 0 && retriable(errno);
    s->starved = retry;
    if (retry) BIO_set_retry_read(b);
    return n;
}

int nosig_puts(BIO *b, const char *s) { return nosig_write(b, s, int(strlen(s))); }

long nosig_ctrl(BIO *b, int cmd, long, void *ptr) {
    switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
    case BIO_CTRL_SET_CLOSE:
        return 1;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_C_GET_FD:
        if (ptr) *static_cast<int *>(ptr) = sock_of(b);
        return sock_of(b);
    default:
        return 0;
    }
}

int nosig_create(BIO *b) {
    BIO_set_init(b, 1);
    return 1;
}

int nosig_destroy(BIO *b) {
    sock_bio *s = state_of(b);
    if (s) {
        if (s->stage) stage_stop(s->stage, false);
        free(s->buf);
        delete s;
    }
    BIO_set_data(b, nullptr);
    return 1;
}

void make_bio_method() {
    int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD *m = BIO_meth_new(type, "xcomm socket");
    if (m == nullptr) return;
    BIO_meth_set_write(m, nosig_write);
    BIO_meth_set_read(m, nosig_read);
    BIO_meth_set_puts(m, nosig_puts);
    BIO_meth_set_ctrl(m, nosig_ctrl);
    BIO_meth_set_create(m, nosig_create);
    BIO_meth_set_destroy(m, nosig_destroy);
    g_bio_type = type;
    g_bio_method = m;
}

BIO *new_socket_bio(int sock) {
    pthread_once(&g_bio_once, make_bio_method);
    if (g_bio_method == nullptr) return nullptr;
    sock_bio *s = new (std::nothrow) sock_bio{sock, false, nullptr, 0, 0, nullptr, false};
    if (s == nullptr) return nullptr;
    BIO *b = BIO_new(g_bio_method);
    if (b == nullptr) {
        delete s;
        return nullptr;
    }
    BIO_set_data(b, s);
    return b;
}

void log_version() {
    if (stdmsg_get_debug())
        XDEBUG("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
}

void log_queued(const char *func, const char *path) {
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char text[128];
        ERR_error_string_n(e, text, sizeof text);
        XERR("%s: (%s) err=%lu:%s\n", func, path, e, text);
    }
}

char *join_path(const char *dir, const char *file) {
    size_t len = strlen(dir) + 1 + strlen(file) + 1;
    if (len > XCOMM_PATH_LEN) return nullptr;
    char *p = static_cast<char *>(malloc(XCOMM_PATH_LEN));
    if (p) snprintf(p, XCOMM_PATH_LEN, "%s/%s", dir, file);
    return p;
}

const char *proto_name(int v, char *buf, size_t size) {
    switch (v) {
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default:
        snprintf(buf, size, "OpenSSL protocol version %d", v);
        return buf;
    }
}

// Logs and empties the thread's OpenSSL error queue; `prefix` names the
// failed call in each line.
void log_error_queue(const char *prefix, int ret) {
    unsigned long q;
    while ((q = ERR_get_error()) != 0) {
        char etext[128];
        ERR_error_string_n(q, etext, sizeof etext);
        XERR("%s, ret=%d, err=%lu:%s\n", prefix, ret, q, etext);
    }
}

// Text of an SSL_get_error code for log lines.
void describe(int code, char *buf, size_t size) {
    int e = errno;
    switch (code) {
    case SSL_ERROR_SSL:
        if (e) snprintf(buf, size, "SSL_ERROR_SSL: %d:%s", e, strerror(e));
        else snprintf(buf, size, "SSL_ERROR_SSL: remote connection closed by peer");
        break;
    case SSL_ERROR_SYSCALL:
        if (e) snprintf(buf, size, "SSL_ERROR_SYSCALL: %d:%s", e, strerror(e));
        else snprintf(buf, size, "SSL_ERROR_SYSCALL remote connection closed");
        break;
    case SSL_ERROR_ZERO_RETURN:
        snprintf(buf, size, "SSL_ERROR_ZERO_RETURN: %d:%s", e, strerror(e));
        break;
    case SSL_ERROR_WANT_READ: snprintf(buf, size, "SSL_ERROR_WANT_READ"); break;
    case SSL_ERROR_WANT_WRITE: snprintf(buf, size, "SSL_ERROR_WANT_WRITE: %d:%s", e, strerror(e)); break;
    default: snprintf(buf, size, "SSL error %d", code); break;
    }
}

void remote_text(xcomm_fd_t *fd, char *buf, size_t size) { xcomm_svc_to_name(&fd->remote, buf, size); }

bool is_ip_literal(const char *host) {
    unsigned char tmp[16];
    return inet_pton(AF_INET, host, tmp) == 1 || inet_pton(AF_INET6, host, tmp) == 1;
}

int verify_cert(xcomm_endp_t *endp, xcomm_fd_t *fd, const char *rname) {
    X509 *cert = SSL_get1_peer_certificate(fd->ssl);
    if (cert == nullptr) {
        XERR("%s: unable to get peer certificate\n", rname);
        return XCOMM_ERR_AUTH;
    }
    int rc = 0;
    long vr = SSL_get_verify_result(fd->ssl);
    if (vr != X509_V_OK) {
        XERR("%s: Certificate doesn't verify: %ld:%s\n", rname, vr,
             X509_verify_cert_error_string(vr));
        rc = XCOMM_ERR_AUTH;
    } else if (endp->verify_mode == 2) {
        int ret = X509_verify(cert, X509_get0_pubkey(cert));
        if (ret < 1) {
            XERR("%s: invalid signature on certificate, ret=%d\n", rname, ret);
            rc = XCOMM_ERR_AUTH;
        }
    }
    if (rc == 0 && stdmsg_get_debug()) {
        char subject[256], cn[256], issuer[256], start[64], end[64];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        cn[0] = '\0';
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
        xcomm_ssl_print_time(X509_get0_notBefore(cert), start);
        xcomm_ssl_print_time(X509_get0_notAfter(cert), end);
        XDEBUG("%s: subject=%s\n", rname, subject);
        XDEBUG("%s: Certificate Common Name (%s)\n", rname, cn);
        XDEBUG("%s: issuer=%s\n", rname, issuer);
        XDEBUG("%s: startdate=\"%s\", enddate=\"%s\"\n", rname, start, end);
    }
    X509_free(cert);
    return rc;
}

int ensure_ctx(xcomm_endp_t *endp, const char *func) {
    if (endp->tls_ctx != nullptr) return 0;
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc != 0)
        XERR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", func,
             endp->key_file ? endp->key_file : "NULL", rc);
    return rc;
}

// The gathering state of fd's session; null without a session.
sock_bio *bio_state(xcomm_fd_t *fd) {
    if (fd->ssl == nullptr) return nullptr;
    BIO *b = SSL_get_wbio(fd->ssl);
    return b != nullptr && BIO_method_type(b) == g_bio_type ? state_of(b) : nullptr;
}

// True when the session holds input to act on without reading more:
// decrypted bytes, or buffered bytes it has not looked at since its last
// read (whole records read ahead, or what follows a record that was not
// application data). Part of a record alone, left by a read that found
// nothing more, waits for more input instead.
bool session_input(xcomm_fd_t *fd, sock_bio *s) {
    if (SSL_pending(fd->ssl) > 0) return true;
    return SSL_has_pending(fd->ssl) == 1 && (s == nullptr || !s->starved);
}

// Hands fd's socket to an I/O stage when one is wanted; without one (not
// wanted, or it cannot start) the session keeps using the socket itself.
void attach_stage(xcomm_fd_t *fd) {
    sock_bio *s = bio_state(fd);
    if (s == nullptr || s->stage != nullptr || !stage_wanted()) return;
    // Records gathered during the handshake go first, and the stage is
    // started only with nothing left in the gathering buffer.
    if (s->len > s->off && drain(s) <= 0) return;
    s->stage = stage_start(s->sock);
    if (s->stage == nullptr) XDEBUG("%s: no I/O stage for sock=%d\n", __func__, fd->sock);
}

}  // namespace

void xcomm_ssl_set_io_stage(int mode) { g_stage_mode = mode < 0 ? -1 : mode > 0 ? 1 : 0; }

bool xcomm_ssl_staged(xcomm_fd_t *fd) {
    sock_bio *s = bio_state(fd);
    return s != nullptr && s->stage != nullptr;
}

int xcomm_ssl_poll_fd(xcomm_fd_t *fd) {
    sock_bio *s = bio_state(fd);
    return s != nullptr && s->stage != nullptr ? s->stage->wake_fd : fd->sock;
}

short xcomm_ssl_ready(xcomm_fd_t *fd, short events, bool arm) {
    sock_bio *s = bio_state(fd);
    if (s == nullptr || s->stage == nullptr) return 0;
    short r = stage_ready(s->stage, events, arm);
    if ((events & POLLIN) && session_input(fd, s)) r |= POLLIN;
    return r;
}

void xcomm_ssl_woken(xcomm_fd_t *fd) {
    sock_bio *s = bio_state(fd);
    if (s != nullptr && s->stage != nullptr) fd_drain(s->stage->wake_fd);
}

int xcomm_ssl_initialize_config(const char *dir, xcomm_endp_t *endp) {
    OST_ASSERT(dir != nullptr && endp != nullptr);
    xcomm_ssl_free_endp(endp);
    endp->ca_file = join_path(dir, "cacert.pem");
    endp->cert_file = join_path(dir, "cert.pem");
    endp->key_file = join_path(dir, "key.pem");
    if (endp->ca_file == nullptr || endp->cert_file == nullptr || endp->key_file == nullptr) {
        xcomm_ssl_free_endp(endp);
        return XCOMM_ERR_NOMEM;
    }
    char *crl = join_path(dir, "crl.pem");
    struct stat st;
    if (crl != nullptr && stat(crl, &st) == 0 && S_ISREG(st.st_mode)) endp->crl_file = crl;
    else free(crl);
    endp->tls_flags = XCOMM_TLS_ENABLED;
    endp->verify_mode = 1;
    return 0;
}

void xcomm_ssl_set_host_check(xcomm_endp_t *endp, bool on) {
    OST_ASSERT(endp != nullptr);
    endp->tls_no_host_check = on ? 0 : 1;
}

void xcomm_ssl_free_endp(xcomm_endp_t *endp) {
    if (endp->tls_ctx) SSL_CTX_free(endp->tls_ctx);
    endp->tls_ctx = nullptr;
    free(endp->ca_file);
    free(endp->cert_file);
    free(endp->key_file);
    free(endp->crl_file);
    endp->ca_file = endp->cert_file = endp->key_file = endp->crl_file = nullptr;
}

int xcomm_ssl_initialize_ctx(xcomm_endp_t *endp) {
    OST_ASSERT(endp != nullptr);
    pthread_once(&g_version_once, log_version);
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        XERR("SSL_CTX_new TLS_method failed\n");
        return XCOMM_ERR_AUTH;
    }
    int rc = XCOMM_ERR_AUTH;
    do {
        if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
            XERR("SSL_CTX_set_min_proto_version failed\n");
            break;
        }
        if (!SSL_CTX_set_cipher_list(ctx, "AES256-SHA256")) {
            XERR("SSL_CTX_set_cipher_list failed\n");
            break;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Reads must come back to the poll loop after non-data records, and
        // a retried write may come from the same entry at a new address.
        SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_num_tickets(ctx, 0);
        // Records are read from the socket a few at a time (fewer calls);
        // what is read ahead counts as pending input (xcomm_ssl_pending).
        // The buffer stays small enough for a record to be read, decrypted
        // in place and copied out while it is still in the core's cache.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 32 * 1024);
        if (endp->cert_file == nullptr) {
            XERR("%s: SSL certificate file not specified\n", __func__);
            break;
        }
        if (SSL_CTX_use_certificate_file(ctx, endp->cert_file, SSL_FILETYPE_PEM) != 1) {
            log_queued(__func__, endp->cert_file);
            XERR("%s: Can't read SSL certificate file %s\n", __func__, endp->cert_file);
            break;
        }
        if (endp->key_file == nullptr) {
            XERR("%s: SSL key file not specified\n", __func__);
            break;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, endp->key_file, SSL_FILETYPE_PEM) != 1) {
            log_queued(__func__, endp->key_file);
            XERR("%s: Can't read SSL keyfile %s\n", __func__, endp->key_file);
            break;
        }
        if (SSL_CTX_check_private_key(ctx) != 1) {
            log_queued(__func__, endp->key_file);
            XERR("%s: SSL Key and Certificate don't match\n", __func__);
            break;
        }
        if (endp->crl_file != nullptr) {
            const char *crl = endp->crl_file;
            BIO *in = BIO_new(BIO_s_file());
            if (in == nullptr) {
                XERR("%s: BIO_new failed\n", __func__);
                break;
            }
            bool ok = false;
            X509_CRL *x = nullptr;
            X509_VERIFY_PARAM *param = nullptr;
            X509_STORE *store = nullptr;
            if (BIO_read_filename(in, crl) <= 0) {
                XERR("%s: BIO_read_filename %s failed\n", __func__, crl);
            } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
                XERR("%s: SSL_CTX_get_cert_store %s failed\n", __func__, crl);
            } else if ((x = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr)) == nullptr) {
                XERR("%s: PEM_read_bio_X509_CRL %s failed\n", __func__, crl);
            } else if (X509_STORE_add_crl(store, x) != 1) {
                XERR("%s: X509_STORE_add_crl %s failed\n", __func__, crl);
            } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
                XERR("%s: X509_VERIFY_PARAM_new %s failed\n", __func__, crl);
            } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1 ||
                       SSL_CTX_set1_param(ctx, param) != 1) {
                XERR("%s: X509_VERIFY_PARAM_set_flags %s failed\n", __func__, crl);
            } else {
                ok = true;
            }
            X509_VERIFY_PARAM_free(param);
            X509_CRL_free(x);
            BIO_free(in);
            if (!ok) break;
        }
        if (endp->ca_file == nullptr) {
            XERR("%s: SSL CA certificate not specified\n", __func__);
            break;
        }
        if (SSL_CTX_load_verify_locations(ctx, endp->ca_file, nullptr) != 1) {
            log_queued(__func__, endp->ca_file);
            XERR("%s: Can't read SSL CA certificate %s\n", __func__, endp->ca_file);
            break;
        }
        rc = 0;
    } while (false);
    ERR_clear_error();
    if (rc != 0) {
        SSL_CTX_free(ctx);
        return rc;
    }
    XDEBUG("SSL TLS ctx initialized OK\n");
    if (endp->tls_ctx) SSL_CTX_free(endp->tls_ctx);
    endp->tls_ctx = ctx;
    return 0;
}

int xcomm_ssl_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    int rc = ensure_ctx(endp, __func__);
    if (rc != 0) return rc;
    char rname[64];
    remote_text(fd, rname, sizeof rname);
    XDEBUG("%s: attempt SSL connection to %s\n", __func__, rname);
    if (fd->ssl) xcomm_ssl_shutdown(fd, 1);
    fd->ssl = SSL_new(endp->tls_ctx);
    BIO *bio = fd->ssl ? new_socket_bio(fd->sock) : nullptr;
    if (bio == nullptr) {
        unsigned long e = ERR_get_error();
        XERR("SSL_new failed, err=%lu:%s\n", e, ERR_reason_error_string(e));
        return XCOMM_ERR_AUTH;
    }
    SSL_set_bio(fd->ssl, bio, bio);
    if (!endp->tls_no_host_check) {
        // The certificate must name what was dialled: the address when an
        // address was given, else the host name.
        char addr[INET_ADDRSTRLEN] = "";
        const char *host = endp->tls_peer_host;
        if (host[0] == '\0') host = inet_ntop(AF_INET, &fd->remote.addr.sin_addr, addr, sizeof addr);
        int set = 0;
        if (host == nullptr || host[0] == '\0') set = 0;
        else if (is_ip_literal(host)) set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(fd->ssl), host);
        else set = SSL_set1_host(fd->ssl, host);
        if (set != 1) {
            XERR("%s: cannot check the certificate against '%s'\n", __func__, host ? host : "");
            return XCOMM_ERR_AUTH;
        }
    }
    int ret;
    // The client socket never blocks: the handshake waits in poll, within
    // the limit of a wait on the peer.
    long limit = xcomm_wait_limit_ms(-1);
    int64_t start = xcomm_now_ms();
    for (;;) {
        ret = SSL_connect(fd->ssl);
        if (ret == 1) break;
        int code = SSL_get_error(fd->ssl, ret);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            long left = limit < 0 ? -1 : long(limit - (xcomm_now_ms() - start));
            if (limit >= 0 && left < 0) left = 0;
            int w = xcomm_wait_sock(fd->sock, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left);
            if (w > 0) continue;
            if (w == 0) {
                XERR("%s: TLS handshake with %s: no answer within %.1f s\n", __func__, rname,
                     double(xcomm_now_ms() - start) / 1000.0);
                return XCOMM_ERR_TIMEOUT;
            }
        }
        char text[160];
        describe(code, text, sizeof text);
        unsigned long e;
        while ((e = ERR_get_error()) != 0) {
            char etext[128];
            ERR_error_string_n(e, etext, sizeof etext);
            XERR("SSL_connect failed, ret=%d, err=%lu:%s\n", ret, e, etext);
        }
        XERR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", rname, ret, code, text);
        long vr = SSL_get_verify_result(fd->ssl);
        if (vr != X509_V_OK)
            XERR("%s: Certificate doesn't verify: %ld:%s\n", rname, vr,
                 X509_verify_cert_error_string(vr));
        return XCOMM_ERR_AUTH;
    }
    rc = verify_cert(endp, fd, rname);
    if (rc != 0) return rc;
    attach_stage(fd);
    char pbuf[48];
    XDEBUG("%s: %s %s OK\n", __func__, rname, proto_name(SSL_version(fd->ssl), pbuf, sizeof pbuf));
    return 0;
}

int xcomm_ssl_accept(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    XDEBUG("%s: process SSL_accept, fd=%p, ssl=%p\n", __func__, static_cast<void *>(fd),
           static_cast<void *>(fd->ssl));
    if (endp->tls_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    if (fd->ssl == nullptr) {
        fd->ssl = SSL_new(endp->tls_ctx);
        BIO *bio = fd->ssl ? new_socket_bio(fd->sock) : nullptr;
        if (bio == nullptr) {
            unsigned long e = ERR_get_error();
            XERR("SSL_new fd=%p, failed, err=%lu:%s\n", static_cast<void *>(fd), e,
                 ERR_reason_error_string(e));
            if (fd->ssl) SSL_free(fd->ssl);
            fd->ssl = nullptr;
            return XCOMM_ERR_AUTH;
        }
        SSL_set_bio(fd->ssl, bio, bio);
    }
    errno = 0;
    int ret = SSL_accept(fd->ssl);
    if (ret > 0) {
        XDEBUG("%s: SSL_accept fd=%p, complete\n", __func__, static_cast<void *>(fd));
        attach_stage(fd);
        return 0;
    }
    int code = SSL_get_error(fd->ssl, ret);
    if (code != SSL_ERROR_SSL && code != SSL_ERROR_SYSCALL && code != SSL_ERROR_ZERO_RETURN) {
        XDEBUG("%s: SSL_accept fp=%p, not complete, retry later\n", __func__,
               static_cast<void *>(fd));
        return XCOMM_ERR_NOMSG;
    }
    char text[160];
    describe(code, text, sizeof text);
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char etext[128];
        ERR_error_string_n(e, etext, sizeof etext);
        XWARN("SSL_accept fd=%p, failed, ret=%d, err=%lu:%s\n", static_cast<void *>(fd), ret, e,
              etext);
    }
    XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void *>(fd), ret, code, text);
    return XCOMM_ERR_AUTH;
}

bool xcomm_ssl_pending(xcomm_fd_t *fd) {
    if (fd->ssl == nullptr) return false;
    sock_bio *s = bio_state(fd);
    if (session_input(fd, s)) return true;
    return s != nullptr && s->stage != nullptr && stage_ready(s->stage, POLLIN, false) != 0;
}

int xcomm_ssl_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err) {
    OST_ASSERT(endp != nullptr && fd != nullptr && fd->ssl != nullptr && err != nullptr);
    XTRACE("Entering %s\n", __func__);
    (void)flags;  // every socket is non-blocking
    int total = 0;
    for (int i = 0; i < cnt; i++) {
        if (iov[i].iov_len == 0) continue;
        int want = iov[i].iov_len > 0x40000000 ? 0x40000000 : int(iov[i].iov_len);
        errno = 0;
        int n = SSL_read(fd->ssl, iov[i].iov_base, want);
        if (n > 0) {
            total += n;
            if (n < want) break;
            continue;
        }
        int code = SSL_get_error(fd->ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_NONE) {
            *err = EAGAIN;
            XTRACE("Exiting %s, reads=%d, rc=%d\n", __func__, total, total);
            return total > 0 ? total : XCOMM_ERR_RCV;
        }
        int e = errno;
        char text[160];
        describe(code, text, sizeof text);
        if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && e == 0 && n == 0)) {
            XDEBUG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                   static_cast<void *>(fd), fd->sock, n, code, text);
            return total;  // 0: the peer closed
        }
        log_error_queue("SSL_ERROR_SSL", n);
        XERR("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
             static_cast<void *>(fd), fd->sock, n, code, text);
        *err = e ? e : EINVAL;
        return XCOMM_ERR_RCV;
    }
    XTRACE("Exiting %s, reads=%d, rc=%d\n", __func__, total, total);
    return total;
}

int xcomm_ssl_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                      int *err) {
    OST_ASSERT(endp != nullptr && fd != nullptr && fd->ssl != nullptr && err != nullptr);
    (void)flags;
    XTRACE("Entering %s\n", __func__);
    // Records gather in the BIO's buffer until xcomm_ssl_flush.
    struct gathering {
        sock_bio *s;
        explicit gathering(sock_bio *st) : s(st) {
            if (s) s->gather = true;
        }
        ~gathering() {
            if (s) s->gather = false;
        }
    } scope(bio_state(fd));
    int total = 0;
    for (int i = 0; i < cnt; i++) {
        if (iov[i].iov_len == 0) continue;
        OST_ASSERT(iov[i].iov_len <= 0x40000000);
        errno = 0;
        int n = SSL_write(fd->ssl, iov[i].iov_base, int(iov[i].iov_len));
        if (n > 0) {
            total += n;
            continue;
        }
        int code = SSL_get_error(fd->ssl, n);
        int e = errno;
        char text[160];
        describe(code, text, sizeof text);
        if (code == SSL_ERROR_NONE || code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            *err = EAGAIN;
            XTRACE("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
                   static_cast<void *>(fd), fd->sock, n, code, text);
            XTRACE("Exiting %s, writes=%d, rc=%d\n", __func__, total, total);
            return total > 0 ? total : XCOMM_ERR_SEND;
        }
        // Any other failure ends the write: skipping the entry would lose data.
        log_error_queue("SSL_write failed", n);
        XERR("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", __func__,
             static_cast<void *>(fd), fd->sock, n, code, text);
        *err = e ? e : EINVAL;
        return XCOMM_ERR_SEND;
    }
    XTRACE("Exiting %s, writes=%d, rc=%d\n", __func__, total, total);
    return total;
}

int xcomm_ssl_flush(xcomm_fd_t *fd, int *err) {
    OST_ASSERT(fd != nullptr && err != nullptr);
    sock_bio *s = bio_state(fd);
    if (s != nullptr && s->stage != nullptr) {
        // Queued records are the stage's to send; only its failure shows.
        int e = s->stage->out_err.load();
        if (e == 0) {
            stage_kick(s->stage);
            return 0;
        }
        *err = e;
        XERR("%s: send failed, fd=%p, sock=%d, errno=%d:%s\n", __func__, static_cast<void *>(fd),
             fd->sock, e, strerror(e));
        return XCOMM_ERR_SEND;
    }
    if (s == nullptr || s->len == s->off) return 0;
    int r = drain(s);
    if (r > 0) return 0;
    if (r == 0) {
        *err = EAGAIN;
        return XCOMM_ERR_PARTIAL_WRITE;
    }
    *err = errno ? errno : EPIPE;
    XERR("%s: send failed, fd=%p, sock=%d, errno=%d:%s\n", __func__, static_cast<void *>(fd),
         fd->sock, *err, strerror(*err));
    return XCOMM_ERR_SEND;
}

bool xcomm_ssl_out_pending(xcomm_fd_t *fd) {
    sock_bio *s = bio_state(fd);
    if (s != nullptr && s->stage != nullptr)
        return s->stage->out_err.load() == 0 && s->stage->out.used() > 0;
    return s != nullptr && s->len > s->off;
}

int xcomm_ssl_shutdown(xcomm_fd_t *fd, int quiet) {
    OST_ASSERT(fd != nullptr);
    if (fd->ssl == nullptr) return 0;
    // Records already accepted from the transport go out as far as the
    // socket takes them now (a close never waits on the peer here).
    sock_bio *s = bio_state(fd);
    if (!quiet && s != nullptr && s->len > s->off) drain(s);
    if (!quiet && SSL_is_init_finished(fd->ssl)) {
        int ret = SSL_shutdown(fd->ssl);
        if (ret < 0) {
            int code = SSL_get_error(fd->ssl, ret);
            log_error_queue("SSL_shutdown failed", ret);
            char text[160];
            describe(code, text, sizeof text);
            XERR("SSL_shutdown failed, ret=%d, err=%d:%s\n", ret, code, text);
        }
    }
    ERR_clear_error();
    // The stage's thread ends (after sending what the socket takes at once
    // unless quiet) before the transport may close the socket.
    if (s != nullptr && s->stage != nullptr) {
        stage_stop(s->stage, !quiet);
        s->stage = nullptr;
    }
    SSL_free(fd->ssl);
    fd->ssl = nullptr;
    return 0;
}

void xcomm_ssl_print_time(const void *asn1_time, char *buf) {
    OST_ASSERT(buf != nullptr);
    buf[0] = '\0';
    if (asn1_time == nullptr) return;
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) return;
    if (ASN1_TIME_print(mem, static_cast<const ASN1_TIME *>(asn1_time)) == 1) {
        int n = BIO_read(mem, buf, 63);
        buf[n > 0 ? n : 0] = '\0';
    }
    BIO_free(mem);
}
