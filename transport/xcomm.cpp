// Framed message transport: header codecs, contexts, endpoints, connections,
// negotiation, sending, receiving, acknowledgement and the poll loop.
//
// Everything of an endpoint is guarded by its mutex; internal steps expect it
// held. Peer input is checked before it can touch a slot, a list or a buffer:
// a header with an unknown type, an oversize length, a sequence number from
// the future, a reply or acknowledgement that names no matching pending
// message, or a bad negotiate message fails that connection's handler, and
// the poll loop then shuts that connection down. See xcomm.h.
#include "transport/xcomm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/runtime/ml_byte_order.h"
#include "transport/pthread_locks.h"
#include "transport/xcomm_ssl.h"

// Moves framed messages between two peers over TCP, optionally under TLS, behind a fixed 24-byte
// big-endian header. A send takes a slot, queues the message on the endpoint's pending list and
// writes what the socket accepts; select_once sends the rest later, reads input through a
// per-connection stage into allocated messages, and msg_handler matches replies and
// acknowledgements to slots. Finished messages move to the completed list, from which
// xcomm_endp_wait hands them out. A context is set up first, then an endpoint, which connects or
// listens before traffic flows; an endpoint must be shut down before it is released.
#define XERR(...) stdmsg_log(__FILE__, __LINE__, 3, __VA_ARGS__)
// The third argument is a severity, not a log level: stdmsg_log maps 3 to level 3, 2 to level 5
// and anything unlisted, such as this 4, to level 4.
#define XWARN(...) stdmsg_log(__FILE__, __LINE__, 4, __VA_ARGS__)
#define XNOTICE(...) stdmsg_log(__FILE__, __LINE__, 2, __VA_ARGS__)
#define XINFO(...) stdmsg_info(__FILE__, __LINE__, __VA_ARGS__)
// Unlike XTRACE, the arguments are evaluated even while debug is off, so formatting calls passed
// here cost their time on each use.
#define XDEBUG(...) stdmsg_debug_if(__FILE__, __LINE__, __VA_ARGS__)
#define XTRACE(...) STDMSG_TRACE_AT(1, __VA_ARGS__)

// Steps back from the address of an embedded member to the start of its record. The lists link
// records through such members, so the member named must be the one that is really on the list.
#define CONTAINER_OF(ptr, type, member) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

namespace {

// Internal result of the receive steps: the message is not complete yet and
// the handler should wait for more input.
constexpr int kWait = 1;
// How long an accepted connection may stay without finishing its negotiation before select_once
// closes it.
constexpr int kNegotiateTimeoutSec = 60;
// After this long without a poll, a server with completed messages waiting is made to poll once by
// xcomm_endp_wait.
constexpr int kServerSelectWarnSec = 120;
// Buffer size for xcomm_format_msg in log lines; longer text is cut at 179 characters.
constexpr int kFormatLen = 180;

// The lists are circular with the head as sentinel: an empty head points at itself, so append and
// remove need no null checks.
void list_init(xcomm_link_t *h) { h->next = h->prev = h; }
bool list_empty(const xcomm_link_t *h) { return h->next == h; }
// Adds at the tail, which keeps pending messages in sending order and completed ones in order of
// completion.
void list_append(xcomm_link_t *h, xcomm_link_t *n) {
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
// The node must be on a list. Its links become null, so a loop that may remove its current node
// has to save the successor first.
void list_remove(xcomm_link_t *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

void stamp(struct timeval *tv) { gettimeofday(tv, nullptr); }

// A signal cuts nanosleep short and leaves the unslept part in rem; sleeping that again makes up
// the full time.
void sleep_full(unsigned sec) {
    struct timespec req = {time_t(sec), 0}, rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Atomic because one thread may set it while waits on others read it; 0 means no limit.
std::atomic<int> g_peer_timeout_sec{0};
// The running set-up of this thread: its budget of waiting time (0: none)
// and what its waits have taken.
thread_local int64_t t_setup_budget_ms = 0;
thread_local int64_t t_setup_waited_ms = 0;
// Deadline of the exchange in progress on this thread (0: none).
thread_local int64_t t_exchange_deadline_ms = 0;

// Monotonic clock in microseconds.
int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// poll(), its time counted against the running set-up.
int counted_poll(struct pollfd *fds, nfds_t n, int timeout) {
    // Without a running set-up budget, or for a poll that cannot wait, the two clock reads are
    // saved.
    if (t_setup_budget_ms == 0 || timeout == 0) return poll(fds, n, timeout);
    const int64_t t0 = xcomm_now_ms();
    int r = poll(fds, n, timeout);
    xcomm_count_wait_ms(xcomm_now_ms() - t0);
    return r;
}

// Waits until sock is ready for events or ms milliseconds pass (-1: no
// limit). 1 ready, 0 time out, negative: poll failed.
int wait_sock(int sock, short events, long ms) {
    // The end is fixed once, so interruptions and repeated polls do not stretch the wait.
    int64_t end = ms >= 0 ? xcomm_now_ms() + ms : 0;
    for (;;) {
        struct pollfd p = {sock, events, 0};
        long left = ms >= 0 ? long(end - xcomm_now_ms()) : -1;
        if (ms >= 0 && left < 0) left = 0;
        // poll takes an int, so a longer wait is split: a return of 0 before the end just goes
        // round again. With ms -1 the timeout stays -1, which polls without limit.
        int r = counted_poll(&p, 1, left > INT32_MAX ? INT32_MAX : int(left));
        // An error or hang-up on the socket also counts as ready; the caller learns of it from its
        // next call on the socket.
        if (r > 0) return 1;
        if (r == 0) {
            if (ms >= 0 && xcomm_now_ms() >= end) return 0;
            continue;
        }
        // A signal is no failure: the loop recomputes the time left and polls again.
        if (errno != EINTR) return -1;
    }
}

const char *svc_text(const xcomm_svc_t *svc, char *buf, size_t size) {
    return xcomm_svc_to_name(svc, buf, size);
}

// Process-wide socket options applied to every new socket.
struct ConfOpt {
    const char *name;
    int opt;
    int level;
    int value;
};
// The position matters: option number n of xcomm_set_config_sockopt is entry n - 1, and
// set_config_sockopts chooses its test by index. A value of -1 leaves the system's setting alone.
ConfOpt g_conf_opts[6] = {
    {"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, 5242880}, {"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, 2097152},
    {"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, -1}, {"TCP_KEEPIDLE", TCP_KEEPIDLE, IPPROTO_TCP, -1},
    {"TCP_KEEPCNT", TCP_KEEPCNT, IPPROTO_TCP, -1}, {"TCP_KEEPINTVL", TCP_KEEPINTVL, IPPROTO_TCP, -1},
};

// SO_REUSEADDR lets a restarted server bind its port while old connections linger in TIME_WAIT; an
// unbound client has no use for it. The empty name ends the table.
const xcomm_sock_opts_t kBaseBound[] = {
    {"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1},
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};
const xcomm_sock_opts_t kBaseUnbound[] = {
    {"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1},
    {"", 0, 0, 0},
};

// Copies the configured options that apply into a terminated table and sets them in one go. Seven
// entries hold all six options and the terminator.
int set_config_sockopts(int sock) {
    xcomm_sock_opts_t table[7];
    int n = 0;
    for (int i = 0; i < 6; i++) {
        const ConfOpt &c = g_conf_opts[i];
        // What counts as set differs by option: buffer sizes apply unless 0, TCP_NODELAY applies
        // from 0 up because 0 is a real choice there, and the keep-alive values apply when
        // positive.
        bool apply = (i < 2) ? c.value != 0 : (i == 2 ? c.value >= 0 : c.value > 0);
        if (!apply) continue;
        table[n++] = {c.name, c.opt, c.level, c.value};
    }
    table[n] = {"", 0, 0, 0};
    int rc = xcomm_set_sockopts(sock, table);
    if (rc != 0) {
        // Saved before logging, since the log calls could change errno.
        int e = errno;
        XERR("%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
    }
    return rc;
}

int resolve_host(xcomm_svc_t *svc, const char *host, uint32_t port) {
    svc->addr.sin_family = AF_INET;
    svc->addr.sin_port = htons(uint16_t(port));
    svc->port = port;
    // An empty host means all local interfaces, the form used for listening on a bare port.
    if (host[0] == '\0') {
        svc->addr.sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%u", port);
    struct addrinfo *res = nullptr;
    // Only IPv4 stream addresses are asked for, so the result fits sockaddr_in; the first one
    // returned is used.
    if (getaddrinfo(host, port_text, &hints, &res) != 0 || res == nullptr) return XCOMM_ERR_NAME;
    memcpy(&svc->addr, res->ai_addr, sizeof svc->addr);
    freeaddrinfo(res);
    // Written again after the copy, so the port is the caller's whatever the resolver filled in.
    svc->addr.sin_port = htons(uint16_t(port));
    return 0;
}

// ---- pending slots ----

void insert_pending(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    // The free list must not be empty, which the callers check first: on an empty list this would
    // take the head itself. Message and slot point at each other until remove_pending parts them.
    xcomm_link_t *l = endp->free_slot_list.next;
    list_remove(l);
    xcomm_pmsg_t *pm = CONTAINER_OF(l, xcomm_pmsg_t, link);
    pm->msg = msg;
    msg->pmsg = pm;
    msg->status = XCOMM_STS_PENDING;
    // The tail position is the message's place in the sending order, as next_unsent walks this
    // list from the front.
    list_append(&endp->pending_list, &pm->link);
    endp->free_slot_cnt--;
    endp->pending_cnt++;
}

// Unlinks slot and message without releasing the message or touching its status; that is up to the
// caller.
void remove_pending(xcomm_endp_t *endp, xcomm_pmsg_t *pm) {
    list_remove(&pm->link);
    if (pm->msg) pm->msg->pmsg = nullptr;
    pm->msg = nullptr;
    // Going to the tail, a slot number is reused as late as possible, after the other free ones.
    list_append(&endp->free_slot_list, &pm->link);
    endp->pending_cnt--;
    endp->free_slot_cnt++;
}

// Acknowledgements get a slot record of their own from the heap, so they can be queued even when
// all numbered slots are taken. The pending count includes them, the free count does not.
int insert_pending_ack(xcomm_endp_t *endp, xcomm_msg_t *ack) {
    xcomm_pmsg_t *pm = static_cast<xcomm_pmsg_t *>(calloc(1, sizeof(xcomm_pmsg_t)));
    if (pm == nullptr) return XCOMM_ERR_NOMEM;
    pm->msg = ack;
    pm->slot = 0;
    ack->pmsg = pm;
    ack->status = XCOMM_STS_PENDING;
    list_append(&endp->pending_list, &pm->link);
    endp->pending_cnt++;
    return 0;
}

// Counterpart of insert_pending_ack: frees the slot record and releases the acknowledgement too.
// Neither may be used afterwards, and slots from the endpoint's array must not come here.
void remove_pending_ack(xcomm_endp_t *endp, xcomm_pmsg_t *pm) {
    list_remove(&pm->link);
    endp->pending_cnt--;
    xcomm_msg_t *ack = pm->msg;
    free(pm);
    if (ack) {
        ack->pmsg = nullptr;
        xcomm_release_msg(ack);
    }
}

// Puts the message on the completed list before calling back, so the callback sees it there with
// its final status. It runs with the endpoint mutex held and must not call functions that take
// that mutex.
void complete_msg(xcomm_endp_t *endp, xcomm_msg_t *msg, int status) {
    msg->status = status;
    list_append(&endp->completed_list, &msg->link);
    endp->completed_cnt++;
    if (msg->complete_cb) msg->complete_cb(endp, msg);
}

// Undoes a pending message of a connection being closed. Acknowledgements and negotiate messages
// were created inside the transport and are released; the others go to the completed list as
// cancelled, so their owner still gets them back.
void release_resource(xcomm_endp_t *endp, xcomm_pmsg_t *pm) {
    xcomm_msg_t *msg = pm->msg;
    char text[kFormatLen];
    XDEBUG("%s: cancelled %s\n", __func__, xcomm_format_msg(msg, text, sizeof text));
    if (msg->hdr.type == XCOMM_MSG_ACK) {
        remove_pending_ack(endp, pm);
        return;
    }
    if (msg->hdr.type == XCOMM_MSG_NEGOTIATE) {
        remove_pending(endp, pm);
        xcomm_release_msg(msg);
        return;
    }
    remove_pending(endp, pm);
    complete_msg(endp, msg, XCOMM_STS_CANCELLED);
    // Cleared after complete_msg, so the callback can still see the connection. It also keeps the
    // later pass of xcomm_fd_shutdown over the completed list from handling this message again.
    msg->fd = nullptr;
}

// Record 0 is the listening socket on a server but the data connection on a client, so the
// endpoint state has to be tested too.
bool is_listen_fd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    return (endp->state & XCOMM_ENDP_LISTEN) && fd == &endp->fds[0];
}

// One entry for plain and TLS sockets: returns the bytes taken, or a negative value with the cause
// in *err, which is written on a plain socket just for a failure.
ssize_t sys_sendmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int *err) {
    if (fd->ssl) return xcomm_ssl_sendmsg(endp, fd, iov, cnt, 0, err);
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(cnt);
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t n = sendmsg(fd->sock, &mh, MSG_NOSIGNAL);
    if (n < 0) *err = errno;
    return n;
}

// Receiving twin of sys_sendmsg; on a plain socket 0 means that the peer has closed its side.
ssize_t sys_recvmsg(xcomm_endp_t *endp, xcomm_fd_t *fd, struct iovec *iov, int cnt, int flags,
                    int *err) {
    if (fd->ssl) return xcomm_ssl_recvmsg(endp, fd, iov, cnt, flags, err);
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(cnt);
    ssize_t n = recvmsg(fd->sock, &mh, flags);
    if (n < 0) *err = errno;
    return n;
}

// ---- sending ----

// The next message of fd that still has bytes to send, after `from` (null:
// from the start of the pending list).
xcomm_msg_t *next_unsent(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *from) {
    // The unsent count spares a walk through the pending list, which may be long with requests
    // already sent and awaiting replies.
    if (fd->unsent <= 0) return nullptr;
    // A given start must still be pending, since its slot supplies the position in the list.
    xcomm_link_t *l = from ? from->pmsg->link.next : endp->pending_list.next;
    for (; l != &endp->pending_list; l = l->next) {
        xcomm_msg_t *m = CONTAINER_OF(l, xcomm_pmsg_t, link)->msg;
        if (m && m->fd == fd && m->done_len != m->total_len) return m;
    }
    return nullptr;
}

// Numbers a message about to go out and encodes its header.
void start_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *m, uint32_t seq_no) {
    // A message being resent keeps its old sequence number. Others take the one passed in, and the
    // header is encoded now because the number is not known when the message is queued.
    if (m->retries != 0)
        XTRACE("resending msg_p(%p), seq_no=%d\n", static_cast<void *>(m), int(m->hdr.seq_no));
    else
        m->hdr.seq_no = seq_no;
    xcomm_encode_hdr(endp, m->wire_hdr, m);
}

// Accounts for a message whose last byte went out.
void finish_sent(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
    // Forget the message before anything below can release it, or the next send would resume from
    // a dangling pointer.
    if (fd->send_msg == msg) {
        fd->send_msg = nullptr;
        fd->send_state = 0;
    }
    // Sequence numbers advance on completion, so a message cut short keeps the number already on
    // the wire.
    fd->next_send++;
    fd->unsent--;
    // Sent does not mean finished: a request stays pending until its reply, a reply or one-way
    // message until its acknowledgement. The other three types expect no answer and leave the
    // pending list here.
    switch (msg->hdr.type) {
    case XCOMM_MSG_REQ:
        endp->stats.snd_req++;
        break;
    case XCOMM_MSG_RSP:
        endp->stats.snd_rsp++;
        if (msg->sent_cb) msg->sent_cb(endp, msg);
        break;
    case XCOMM_MSG_ONEWAY:
        endp->stats.snd_oneway++;
        break;
    case XCOMM_MSG_ACK:
        endp->stats.snd_ack++;
        remove_pending_ack(endp, msg->pmsg);
        break;
    case XCOMM_MSG_NOACK:
        endp->stats.snd_noack++;
        remove_pending(endp, msg->pmsg);
        msg->status = XCOMM_STS_DONE;
        // A message without acknowledgement is marked done but not put on the completed list, so
        // its sender does not collect it through xcomm_endp_wait.
        break;
    case XCOMM_MSG_NEGOTIATE:
        remove_pending(endp, msg->pmsg);
        xcomm_release_msg(msg);
        break;
    default:
        break;
    }
}

// Sends what is queued on fd, in queue order. On a plain socket the queued
// messages go out together in one call (an acknowledgement travels with the
// request that follows it); over TLS one message at a time, each part as a
// record of its own, the records gathered and sent together by send_handler.
int send_queued(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (fd == nullptr) {
        XWARN("%s: fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    constexpr int kBatch = 16;
    int handled = 0;
    for (;;) {
        // State 1 means a message was numbered and perhaps partly written; it has to go on first,
        // or its bytes would mix with those of another message.
        if (fd->send_state == 0) {
            xcomm_msg_t *found = next_unsent(endp, fd, nullptr);
            if (found == nullptr) return 0;
            start_msg(endp, fd, found, uint32_t(fd->next_send));
            fd->send_msg = found;
            fd->send_state = 1;
        }
        // The batch starts with the message in progress. On a plain socket up to 16 messages share
        // one sendmsg, which saves system calls and small packets.
        xcomm_msg_t *batch[kBatch] = {};
        int nb = 0;
        // Room for a header and a full gather list per message, plus one entry for the first data
        // part split in two under TLS.
        struct iovec vec[kBatch * (XCOMM_MAX_SGL + 1) + 1];
        int cnt = 0;
        int limit = fd->ssl ? 1 : kBatch;
        for (xcomm_msg_t *msg = fd->send_msg; msg != nullptr && nb < limit;) {
            struct iovec *part = vec + cnt;
            int pc = 0;
            part[pc++] = {msg->wire_hdr, XCOMM_HDR_SIZE};
            for (int i = 0; i < msg->sgl_ents; i++) {
                // The receiver wants peek_sz bytes in hand before it chooses a buffer, so under
                // TLS those leading data bytes become a part of their own. With peek_sz 88 and
                // 1000 bytes of data, the parts are 24, 64 and 936.
                if (i == 0 && fd->ssl && endp->peek_sz > XCOMM_HDR_SIZE) {
                    size_t peek_len = size_t(endp->peek_sz - XCOMM_HDR_SIZE);
                    OST_ASSERT(msg->sgl[0].iov_len >= peek_len);
                    part[pc++] = {msg->sgl[0].iov_base, peek_len};
                    part[pc++] = {static_cast<char *>(msg->sgl[0].iov_base) + peek_len,
                                  msg->sgl[0].iov_len - peek_len};
                } else {
                    part[pc++] = msg->sgl[i];
                }
            }
            if (nb == 0) {
                // Only the first message can be partly sent. With done_len 30 the 24-byte header
                // is dropped and the data starts 6 bytes in. The adjustment works on the copied
                // vector, so the message's own gather list stays whole.
                struct iovec *iov = part;
                int left = pc;
                xcomm_iovec_advance(&iov, &left, size_t(msg->done_len));
                // Keep the vector packed from the start.
                memmove(part, iov, size_t(left) * sizeof *iov);
                pc = left;
            }
            cnt += pc;
            batch[nb++] = msg;
            if (nb >= limit) break;
            xcomm_msg_t *next = next_unsent(endp, fd, msg);
            // A follower that already has bytes on the wire must not start a fresh header, so it
            // ends the batch.
            if (next == nullptr || next->done_len != 0) break;
            // nb messages stand before this one, so it will be number next_send + nb. If the batch
            // is cut short it is numbered again later and gets the same value, as the queue order
            // does not change.
            start_msg(endp, fd, next, uint32_t(fd->next_send + nb));
            msg = next;
        }
        XTRACE("%s: calling xcomm_sendmsg, %d message(s), first type=%d, msg_id=%d, rpc_id=%d, "
               "seq_no=%d\n",
               __func__, nb, batch[0]->hdr.type, batch[0]->hdr.msg_id, batch[0]->hdr.rpc_id,
               int(batch[0]->hdr.seq_no));
        int err = 0;
        ssize_t n = cnt > 0 ? sys_sendmsg(endp, fd, vec, cnt, &err) : 0;
        // After an error the messages stay queued. The retryable cases report a partial write,
        // which makes select_once ask for POLLOUT; others give XCOMM_ERR_SEND, and the callers
        // then close the connection.
        if (n < 0) {
            if (err == EINTR || err == ENOBUFS) {
                XERR("xcomm_sendmsg failed: errno: %d, errmsg: %s\n", err, strerror(err));
                return XCOMM_ERR_PARTIAL_WRITE;
            }
            if (err == EAGAIN || err == EWOULDBLOCK) return XCOMM_ERR_PARTIAL_WRITE;
            XERR("xcomm_sendmsg failed - errno: %d, errmsg: %s\n", err, strerror(err));
            endp->stats.send_errors++;
            endp->stats.bytes_not_sent += uint64_t(batch[0]->total_len);
            XWARN("%s: exiting: sock=%d rc=%d\n", __func__, fd->sock, XCOMM_ERR_SEND);
            return XCOMM_ERR_SEND;
        }
        endp->stats.bytes_sent += uint64_t(n);
        size_t left = size_t(n);
        // Shares the accepted bytes out in order. If 150 bytes went out for two messages of 124
        // each, the first is finished and the second keeps done_len 26.
        for (int i = 0; i < nb; i++) {
            xcomm_msg_t *msg = batch[i];
            size_t want = size_t(msg->total_len - msg->done_len);
            if (left < want) {
                msg->done_len += int32_t(left);
                // Remembered as the message in progress, even if none of its bytes went out, since
                // its header is already numbered and encoded.
                fd->send_msg = msg;
                fd->send_state = 1;
                endp->stats.partial_writes++;
                return XCOMM_ERR_PARTIAL_WRITE;
            }
            left -= want;
            msg->done_len = msg->total_len;
            fd->send_msg = msg;
            finish_sent(endp, fd, msg);
            handled++;
        }
        if (next_unsent(endp, fd, nullptr) == nullptr) return 0;
        // Yields after msgs_per_call messages so that one busy connection cannot hold the mutex
        // without end. The partial-write result makes the poll loop come back for the rest.
        if (handled >= endp->msgs_per_call) return XCOMM_ERR_PARTIAL_WRITE;
    }
}

// send_queued, then over TLS the gathered records: XCOMM_ERR_PARTIAL_WRITE
// while any of them waits for room in the socket.
int send_handler(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    int rc = send_queued(endp, fd);
    if (fd == nullptr || fd->ssl == nullptr) return rc;
    // Records may be waiting even when send_queued stopped early, so the flush runs after a
    // partial write too; a real failure skips it.
    if (rc != 0 && rc != XCOMM_ERR_PARTIAL_WRITE && rc != XCOMM_ERR_NOMSG) return rc;
    int err = 0;
    int f = xcomm_ssl_flush(fd, &err);
    if (f == XCOMM_ERR_SEND) {
        endp->stats.send_errors++;
        XWARN("%s: exiting: sock=%d rc=%d\n", __func__, fd->sock, XCOMM_ERR_SEND);
        return XCOMM_ERR_SEND;
    }
    // Unflushed records outrank a clean result: the caller must wait for the socket although the
    // message queue may be empty.
    return f == XCOMM_ERR_PARTIAL_WRITE ? f : rc;
}

// Names the message by its msg_id, the sender's slot number, which is what the peer's msg_handler
// looks up. The data length stays 0, so just the 24-byte header travels.
int send_ack(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    if (msg->fd == nullptr) {
        XWARN("%s: msg->fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    xcomm_msg_t *ack = xcomm_new_msg(0);
    if (ack == nullptr || insert_pending_ack(endp, ack) != 0) {
        // A failed insert leaves the new message with this function; once inserted, it belongs to
        // the pending list.
        if (ack) xcomm_release_msg(ack);
        XWARN("%s: xcomm_insert_pending_ack failed\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    ack->hdr.type = XCOMM_MSG_ACK;
    ack->hdr.msg_id = msg->hdr.msg_id;
    ack->hdr.tag = msg->hdr.tag;
    ack->hdr.rpc_id = 0;
    ack->fd = msg->fd;
    ack->total_len = XCOMM_HDR_SIZE;
    ack->done_len = 0;
    msg->fd->unsent++;
    // Queued only: it goes out with the next message of the connection, or
    // before the endpoint next waits for input, whichever comes first.
    return 0;
}

// A server must answer on the connection the request came from, so the message has to name it. A
// client may use any usable connection and takes them in turn.
xcomm_fd_t *select_send_fd(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    const uint32_t usable = XCOMM_FD_CONNECTED | XCOMM_FD_NEGOTIATED;
    if (endp->state & XCOMM_ENDP_LISTEN) {
        xcomm_fd_t *fd = msg->fd;
        // The pointer must lie within this endpoint's own records before it is read through.
        if (fd == nullptr || fd < endp->fds || fd >= endp->fds + endp->n_fds) return nullptr;
        if (fd == &endp->fds[0]) return nullptr;  // the listening socket carries no traffic
        if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & usable) && fd->sock >= 0) return fd;
        return nullptr;
    }
    for (int i = 0; i < endp->n_fds; i++) {
        // next_fd moves on even past unusable records, so the following send starts behind the one
        // picked here and the load is spread.
        xcomm_fd_t *fd = &endp->fds[endp->next_fd];
        endp->next_fd = (endp->next_fd + 1) % endp->n_fds;
        if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & usable)) return fd;
    }
    return nullptr;
}

// ---- negotiation ----

void fill_negotiate_hdr(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_hdr_t *h, uint16_t rpc_id,
                        uint16_t msg_id) {
    // Caps the version before it is announced in gen_no; a lower one agreed with the peer is kept.
    if (fd->version >= 2) fd->version = XCOMM_PROTO_VERSION;
    memset(h, 0, sizeof *h);
    h->type = XCOMM_MSG_NEGOTIATE;
    h->sz_u = 1;
    // The length fields carry no size here: sz_u is fixed at 1, which the receiver checks, and
    // sz_l holds flags. Such a header must not go through xcomm_hdr_data_len.
    h->sz_l = (endp->tls_flags & XCOMM_TLS_ENABLED) ? XCOMM_NEG_FLAG_TLS : 0;
    h->rpc_id = rpc_id;
    h->msg_id = msg_id;
    // Both sides start counting at 0, so the negotiate message is number 0 and normal traffic
    // begins at 1.
    h->seq_no = uint32_t(fd->next_send);
    h->gen_no = fd->version;
    h->tag = 0;
}

// Runs without the endpoint mutex, on a connection not yet marked usable. The header is written
// directly instead of through the pending list, so the sequence counter is set by hand at the end.
int send_negotiate_connect(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    uint16_t rpc_id = XCOMM_NEG_PLAIN;
    if ((endp->tls_flags & XCOMM_TLS_REQUIRED) && xcomm_is_remote(&fd->local)) {
        rpc_id = XCOMM_NEG_TLS;
        XINFO("%s: request SSL TLS be used\n", __func__);
    }
    // Lives on the stack because nothing keeps it: only its encoded form is sent.
    xcomm_msg_t m;
    memset(&m, 0, sizeof m);
    fill_negotiate_hdr(endp, fd, &m.hdr, rpc_id, XCOMM_NEG_CLIENT_MSG_ID);
    XINFO("sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(flags)=%d\n",
          int(m.hdr.seq_no), int(m.hdr.gen_no), m.hdr.rpc_id, (unsigned long long)m.hdr.tag,
          m.hdr.sz_l);
    uint8_t wire[XCOMM_HDR_SIZE];
    xcomm_encode_hdr(endp, wire, &m);
    size_t done = 0;
    int64_t start = xcomm_now_ms();
    // Read once, then counted down from start, so a peer that takes a few bytes at a time does not
    // extend the limit.
    long ms = xcomm_wait_limit_ms(-1);
    while (done < sizeof wire) {
        ssize_t n = send(fd->sock, wire + done, sizeof wire - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        int e = errno;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)) {
            long left = ms < 0 ? -1 : long(ms - (xcomm_now_ms() - start));
            if (ms >= 0 && left < 0) left = 0;
            int w = wait_sock(fd->sock, POLLOUT, left);
            if (w == 0) {
                char rt[64];
                XERR("%s: negotiation with %s: could not send within %.1f s\n", __func__,
                     svc_text(&fd->remote, rt, sizeof rt), double(xcomm_now_ms() - start) / 1000.0);
                return XCOMM_ERR_TIMEOUT;
            }
            if (w > 0) continue;
            // Taken after wait_sock so that the log shows the poll failure, not the earlier
            // would-block.
            e = errno;
        }
        XWARN("%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
        endp->stats.send_errors++;
        endp->stats.bytes_not_sent += XCOMM_HDR_SIZE;
        return XCOMM_ERR_SEND;
    }
    // Number 0 was used up by the header just sent.
    fd->next_send = 1;
    return 0;
}

// Client side of the negotiation: reads the server's answer and starts the TLS handshake if it
// asks for one.
int get_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    // Exactly the negotiate header: what follows may be TLS records.
    uint8_t wire[XCOMM_HDR_SIZE];
    size_t got = 0;
    int64_t start = xcomm_now_ms();
    long ms = xcomm_wait_limit_ms(-1);
    while (got < sizeof wire) {
        ssize_t n = recv(fd->sock, wire + got, sizeof wire - got, MSG_DONTWAIT);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0) {
            // A close before the first byte is an orderly refusal by the peer; one in the middle
            // of the header is a receive error.
            if (got == 0) return XCOMM_ERR_CLOSED;
            XERR("%s: invalid hdr size received: %d\n", __func__, int(got));
            return XCOMM_ERR_RCV;
        }
        int e = errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
            XTRACE("%s: xcomm_recvmsg failed: %d:%s\n", __func__, e, strerror(e));
            return XCOMM_ERR_RCV;
        }
        long left = ms < 0 ? -1 : long(ms - (xcomm_now_ms() - start));
        if (ms >= 0 && left < 0) left = 0;
        int w = wait_sock(fd->sock, POLLIN, left);
        if (w == 0) {
            char rt[64];
            XERR("%s: negotiation with %s: no answer within %.1f s\n", __func__,
                 svc_text(&fd->remote, rt, sizeof rt), double(xcomm_now_ms() - start) / 1000.0);
            return XCOMM_ERR_TIMEOUT;
        }
        if (w < 0) return XCOMM_ERR_NOCONN;
    }
    xcomm_hdr_t h;
    xcomm_decode_hdr(endp, wire, &h);
    if (h.type != XCOMM_MSG_NEGOTIATE || h.sz_u != 1) return XCOMM_ERR_NEGOTIATE;
    // The lower of both versions wins for the connection, while the endpoint records what the peer
    // announced.
    if (h.gen_no < fd->version) fd->version = uint8_t(h.gen_no);
    endp->version = int32_t(h.gen_no);
    XDEBUG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d\n", unsigned(h.sz_l), int(h.seq_no),
           int(h.gen_no), h.rpc_id);
    // The answer bypassed recv_data, so its sequence number 0 is accounted for here; the server's
    // next message must carry 1.
    fd->next_recv = 1;
    if (h.rpc_id == XCOMM_NEG_TLS) {
        XDEBUG("SSL TLS requested by server to complete connection\n");
        int rc = xcomm_ssl_connect(endp, fd);
        if (rc != 0) {
            XERR("%s: xcomm_ssl_connect failed: rc=%d\n", __func__, rc);
            return rc;
        }
        return 0;
    }
    if (h.rpc_id == XCOMM_NEG_PLAIN) {
        // A client that requires TLS must not go on in the clear, so a plain answer ends the
        // connection attempt.
        if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
            XERR("SSL not supported by server\n");
            return XCOMM_ERR_NEGOTIATE;
        }
        return 0;
    }
    XERR("unexpected rpc_id recevied: %d\n", h.rpc_id);
    return XCOMM_ERR_NEGOTIATE;
}

// Checks a negotiate header (server side; also any later type-6 header).
int negotiate_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, const xcomm_hdr_t *h) {
    if (h->type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
    if (h->gen_no < fd->version) fd->version = uint8_t(h->gen_no);
    endp->version = int32_t(h->gen_no);
    // Another version is refused outright instead of negotiated down: sz_u and gen_no must both be
    // 1.
    if (h->sz_u != 1 || h->gen_no != 1) return XCOMM_ERR_NEGOTIATE;
    // Kept for finish_server_negotiate, which runs after the message has been consumed and chooses
    // the answer from it.
    fd->req_rpc_id = h->rpc_id;
    char l[64], r[64];
    svc_text(&fd->local, l, sizeof l);
    svc_text(&fd->remote, r, sizeof r);
    XDEBUG("%s: client requesting to connect, local: %s remote: %s, flags=0x%x\n", __func__, l, r,
           unsigned(h->sz_l));
    if (h->rpc_id == XCOMM_NEG_TLS) {
        if (endp->tls_flags & XCOMM_TLS_ENABLED) return 0;
        XERR("Client %s requires SSL but it is not enabled on this server.\n", r);
        return XCOMM_ERR_NEGOTIATE;
    }
    if (h->rpc_id == XCOMM_NEG_PLAIN) {
        if (!(endp->tls_flags & XCOMM_TLS_REQUIRED)) return 0;
        // The client asked for a plain connection but its flag says it can do TLS, so the request
        // is rewritten and the answer will ask for the handshake.
        if (h->sz_l & XCOMM_NEG_FLAG_TLS) {
            XDEBUG("Upgrading security on connection from %s to use TLS as required by this "
                   "server.\n",
                   r);
            fd->req_rpc_id = XCOMM_NEG_TLS;
            return 0;
        }
        XERR("Client %s does not support TLS but this server requires it.\n", r);
        return XCOMM_ERR_NEGOTIATE;
    }
    XERR("Unknown RPC ID %#x received from client %s.\n", unsigned(h->rpc_id), r);
    return XCOMM_ERR_NEGOTIATE;
}

// Asks the owner's callback, queues the answer and opens the connection for traffic. The endpoint
// mutex is held, also during the callback. Failures inside come back as XCOMM_ERR_NEGOTIATE, so
// the caller closes the connection.
int finish_server_negotiate(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    char l[64], r[64];
    svc_text(&fd->local, l, sizeof l);
    svc_text(&fd->remote, r, sizeof r);
    int rc = 0;
    if (endp->xcomm_accept_cb) {
        int cb = endp->xcomm_accept_cb(endp, fd);
        if (cb != 0) {
            XNOTICE("%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n", __func__, cb, l,
                    r);
            rc = XCOMM_ERR_NEGOTIATE;
        }
    }
    if (rc == 0) {
        xcomm_msg_t *m = xcomm_new_msg(0);
        if (m == nullptr) {
            rc = XCOMM_ERR_NOMEM;
        } else if (list_empty(&endp->free_slot_list)) {
            // The answer needs a numbered slot like an ordinary message; with none free the client
            // is turned away instead of waiting.
            endp->stats.busy_refused++;
            xcomm_release_msg(m);
            rc = XCOMM_ERR_BUSY;
        } else {
            insert_pending(endp, m);
            uint16_t rpc_id = XCOMM_NEG_PLAIN;
            if (fd->req_rpc_id == XCOMM_NEG_TLS && xcomm_is_remote(&fd->local)) {
                rpc_id = XCOMM_NEG_TLS;
                XDEBUG("%s: request SSL TLS be used\n", __func__);
                // Makes the next input go to the TLS accept instead of the header reader. The
                // answer itself still leaves in the clear, as no TLS session is attached yet.
                fd->receive_state = 2;
            }
            fill_negotiate_hdr(endp, fd, &m->hdr, rpc_id, uint16_t(m->pmsg->slot));
            m->fd = fd;
            m->total_len = XCOMM_HDR_SIZE;
            m->done_len = 0;
            fd->unsent++;
            XDEBUG("sending seq_no=%d, gen_no=%d, rpc_id=%d, tag(object)=0x%llx, sz_l(flags)=%d\n",
                   int(m->hdr.seq_no), int(m->hdr.gen_no), m->hdr.rpc_id,
                   (unsigned long long)m->hdr.tag, m->hdr.sz_l);
            int s = send_handler(endp, fd);
            // A partial write is fine: the answer stays queued and the poll loop completes it.
            if (s != 0 && s != XCOMM_ERR_PARTIAL_WRITE) rc = s;
        }
    }
    if (rc != 0) {
        XNOTICE("%s: accept negotiation failed - [%d], local:%s remote:%s\n", __func__, rc, l, r);
        if (endp->disconnect_cb) endp->disconnect_cb(endp, fd, XCOMM_ERR_DROPPED);
        return XCOMM_ERR_NEGOTIATE;
    }
    // Leaving the accepted state ends the negotiate timeout and lets fill_stage read ahead freely.
    fd->state = (fd->state & ~uint32_t(XCOMM_FD_ACCEPTED)) | XCOMM_FD_NEGOTIATED;
    stamp(&fd->changed);
    return 0;
}

// ---- receiving ----

int msg_handler(xcomm_endp_t *endp, xcomm_fd_t *fd, xcomm_msg_t *msg) {
    // recv_hdr marks a repeated message as failed. Its bytes had to be read to get past them, and
    // here they are thrown away.
    if (msg->status == XCOMM_STS_FAILED) {
        endp->stats.bytes_discarded += uint64_t(msg->total_len);
        endp->release_msg(msg);
        return 0;
    }
    endp->stats.msgs_handled++;
    msg->fd = fd;
    char text[kFormatLen];
    XTRACE("%s: %s\n", __func__, xcomm_format_msg(msg, text, sizeof text));
    switch (msg->hdr.type) {
    case XCOMM_MSG_REQ:
        // A request is acknowledged by nothing but its reply. It waits on the completed list for
        // the server to pick it up.
        complete_msg(endp, msg, XCOMM_STS_DONE);
        endp->stats.rcv_req++;
        return 0;
    case XCOMM_MSG_RSP: {
        uint16_t id = msg->hdr.rpc_id;
        // A reply names its request by slot number. The slot must hold a request on this very
        // connection that has gone out completely; a reply cannot answer bytes not yet sent.
        xcomm_msg_t *req = id < endp->n_slots ? endp->slots[id].msg : nullptr;
        if (req == nullptr || req->status != XCOMM_STS_PENDING || req->hdr.type != XCOMM_MSG_REQ ||
            req->fd != fd || req->done_len != req->total_len) {
            endp->stats.unknown_rsps++;
            XERR("%s: reply for no pending request: rpc_id[%d] seq_no[%d]\n", __func__, id,
                 int(msg->hdr.seq_no));
            endp->release_msg(msg);
            return XCOMM_ERR_BADMSG;
        }
        // The reply hangs on the request, which alone goes to the completed list; whoever collects
        // the request also gets the reply.
        req->rsp = msg;
        int ack = send_ack(endp, msg);
        // Done before completion, because the message may be collected and reused as soon as it is
        // on the completed list, and its slot must be free by then.
        remove_pending(endp, &endp->slots[id]);
        // The reply has arrived in either case; the failed status tells the owner that the peer
        // will not get its acknowledgement.
        complete_msg(endp, req, ack != 0 ? XCOMM_STS_FAILED : XCOMM_STS_DONE);
        endp->stats.rsp_matched++;
        return 0;
    }
    case XCOMM_MSG_ONEWAY: {
        int ack = send_ack(endp, msg);
        complete_msg(endp, msg, ack != 0 ? XCOMM_STS_FAILED : XCOMM_STS_DONE);
        endp->stats.rcv_oneway++;
        return 0;
    }
    case XCOMM_MSG_ACK: {
        uint16_t id = msg->hdr.msg_id;
        xcomm_msg_t *m = id < endp->n_slots ? endp->slots[id].msg : nullptr;
        int rc = 0;
        // The same strictness as for replies, but for the two types that wait for an
        // acknowledgement. A request is not among them, as its reply does that job.
        if (m == nullptr || m->fd != fd || m->status != XCOMM_STS_PENDING ||
            (m->hdr.type != XCOMM_MSG_RSP && m->hdr.type != XCOMM_MSG_ONEWAY) ||
            m->done_len != m->total_len) {
            endp->stats.unknown_acks++;
            XTRACE("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", __func__, id,
                   msg->hdr.rpc_id, int(msg->hdr.seq_no));
            XERR("%s: ACK for nothing pending: msg_id[%d] seq_no[%d]\n", __func__, id,
                 int(msg->hdr.seq_no));
            rc = XCOMM_ERR_BADMSG;
        } else {
            remove_pending(endp, &endp->slots[id]);
            complete_msg(endp, m, XCOMM_STS_DONE);
            endp->stats.ack_matched++;
        }
        // The acknowledgement has served its purpose either way; a release error is reported
        // unless there was already one.
        int rel = endp->release_msg(msg);
        if (rc == 0 && rel < 0) rc = rel;
        return rc;
    }
    case XCOMM_MSG_NOACK:
        complete_msg(endp, msg, XCOMM_STS_DONE);
        endp->stats.rcv_noack++;
        return 0;
    case XCOMM_MSG_NEGOTIATE:
        // Released before the answer is built, as what matters was saved in req_rpc_id. On a
        // connection already negotiated, a further negotiate message is dropped without effect.
        xcomm_release_msg(msg);
        if (fd->state & XCOMM_FD_ACCEPTED) return finish_server_negotiate(endp, fd);
        return 0;
    default:
        endp->release_msg(msg);
        return XCOMM_ERR_NOSUP;
    }
}

// Runs before msg_handler, so the connection is ready for the next header whatever the handler
// does. In particular, a switch to state 2 made during negotiation comes afterwards and survives.
void end_of_message(xcomm_fd_t *fd) {
    fd->receive_msg = nullptr;
    fd->rx_ready = 1;  // the next message may have come with this one
    if (fd->receive_state != 2) fd->receive_state = 0;
    fd->next_recv++;
}

// Reads the current message as one stream of header and data, continuing at done_len. Staged bytes
// are used first, then the socket. Returns kWait with the message kept in receive_msg when input
// runs out.
int recv_data(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    xcomm_msg_t *msg = fd->receive_msg;
    struct iovec vec[XCOMM_MAX_SGL + 1];
    int cnt = 0;
    vec[cnt++] = {fd->recv_hdr, XCOMM_HDR_SIZE};
    for (int i = 0; i < msg->sgl_ents; i++) vec[cnt++] = msg->sgl[i];
    struct iovec *iov = vec;
    // The vector is rebuilt on each call and moved past what has arrived. With done_len 124 the
    // header and 100 data bytes are skipped.
    xcomm_iovec_advance(&iov, &cnt, size_t(msg->done_len));
    // pre_recv and post_recv bracket one pass, not one message: a message that arrives in three
    // passes sees three pairs, and the error exits below close the bracket too.
    if (endp->pre_recv) OST_ASSERT(endp->pre_recv(msg) == 0);
    // Bytes already read ahead belong to this message first.
    int avail = fd->peek_bytes_available;
    // Take a message of 124 bytes in all with 64 staged: 24 go to recv_hdr and 40 to the data, and
    // the loop below asks the socket for the remaining 60.
    int used = 0;
    const uint8_t *ahead = fd->peek_buf + fd->peek_off;
    while (used < avail && cnt > 0) {
        size_t n = iov[0].iov_len;
        if (n > size_t(avail - used)) n = size_t(avail - used);
        memcpy(iov[0].iov_base, ahead + used, n);
        used += int(n);
        xcomm_iovec_advance(&iov, &cnt, n);
    }
    if (used > 0) {
        fd->peek_bytes_available = avail - used;
        // An emptied stage restarts at offset 0, giving the next read its full room.
        fd->peek_off = fd->peek_bytes_available == 0 ? 0 : fd->peek_off + used;
        msg->done_len += used;
        endp->stats.bytes_rcvd += uint64_t(used);
    }
    // The rest goes straight into the message, as far as the socket has it.
    while (cnt > 0 && msg->done_len < msg->total_len) {
        XTRACE("%s: calling xcomm_recvmsg, s:%p\n", __func__, static_cast<void *>(fd));
        int err = 0;
        ssize_t n = sys_recvmsg(endp, fd, iov, cnt, MSG_DONTWAIT, &err);
        if (n < 0) {
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                // Until poll reports the socket again, trying would only repeat the would-block.
                fd->rx_ready = 0;
                break;
            }
            if (endp->post_recv) OST_ASSERT(endp->post_recv(msg) == 0);
            XERR("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", __func__, err, strerror(err));
            return XCOMM_ERR_RCV;
        }
        if (n == 0) {
            if (endp->post_recv) OST_ASSERT(endp->post_recv(msg) == 0);
            XTRACE("%s: xcomm_recvmsg - rc=0\n", __func__);
            // The peer closed in the middle of a message, so this is a broken connection and not
            // an orderly end.
            return XCOMM_ERR_CONN;
        }
        XTRACE("%s: xcomm_recvmsg - rc=%d\n", __func__, int(n));
        msg->done_len += int32_t(n);
        endp->stats.bytes_rcvd += uint64_t(n);
        xcomm_iovec_advance(&iov, &cnt, size_t(n));
        // Under TLS a short read may just mark the end of a record, so there the loop reads on
        // until it would block.
        if (msg->done_len < msg->total_len && !fd->ssl) {
            // A short read of a plain socket: it is empty now.
            fd->rx_ready = 0;
            break;
        }
    }
    if (endp->post_recv) OST_ASSERT(endp->post_recv(msg) == 0);
    if (msg->done_len < msg->total_len) {
        endp->stats.partial_rcv++;
        XTRACE("%s: Got partial data %d received %d \n", __func__, msg->total_len, msg->done_len);
        return kWait;
    }
    XTRACE("%s: Got Full data %d \n", __func__, msg->total_len);
    // Header fields set by the allocator are replaced by those from the wire, the ones msg_handler
    // acts on.
    xcomm_decode_hdr(endp, fd->recv_hdr, &msg->hdr);
    end_of_message(fd);
    return msg_handler(endp, fd, msg);
}

// Checks that a message from an allocator can take exactly the announced data.
bool fits(const xcomm_msg_t *msg, uint32_t len) {
    // The message comes from a callback, so its entry count is tested before the entries are
    // walked.
    if (msg->magic != XCOMM_MAGIC || msg->sgl_ents < 0 || msg->sgl_ents > XCOMM_MAX_SGL) return false;
    uint64_t sum = 0;
    for (int i = 0; i < msg->sgl_ents; i++) {
        if (msg->sgl[i].iov_len != 0 && msg->sgl[i].iov_base == nullptr) return false;
        sum += msg->sgl[i].iov_len;
    }
    // Exactly equal: a smaller buffer would leave data to be read as the next header, a larger one
    // would swallow the start of the next message.
    return sum == len;
}

// Reads ahead into the connection's stage: as much as the socket has and the
// stage takes, but on a connection not yet negotiated only the bytes asked
// for (TLS records may follow the negotiate message).
int fill_stage(xcomm_endp_t *endp, xcomm_fd_t *fd, int want) {
    char l[64], r[64];
    while (fd->peek_bytes_available < want) {
        int avail = fd->peek_bytes_available;
        // Moves the unread bytes to the front when the wanted amount would run past the end, or
        // when nothing is left to keep.
        if (fd->peek_off + want > XCOMM_RECV_STAGE || (avail == 0 && fd->peek_off != 0)) {
            memmove(fd->peek_buf, fd->peek_buf + fd->peek_off, size_t(avail));
            fd->peek_off = 0;
        }
        uint8_t *at = fd->peek_buf + fd->peek_off + avail;
        size_t room = size_t(XCOMM_RECV_STAGE - fd->peek_off - avail);
        // TLS records behind the negotiate message must stay in the socket for the TLS library. If
        // 10 of 24 bytes are there, exactly 14 more are requested.
        if (fd->state & XCOMM_FD_ACCEPTED) room = size_t(want - avail);
        struct iovec vec = {at, room};
        XTRACE("%s: calling xcomm_recvmsg, s:%p\n", __func__, static_cast<void *>(fd));
        int err = 0;
        ssize_t n = sys_recvmsg(endp, fd, &vec, 1, MSG_DONTWAIT, &err);
        if (n < 0) {
            fd->rx_ready = 0;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
                XTRACE("%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s\n",
                       __func__, svc_text(&fd->local, l, sizeof l),
                       svc_text(&fd->remote, r, sizeof r), err, strerror(err));
                // With nothing staged there is no message at all; with some bytes a header has
                // begun. The poll loop carries on in both cases.
                return avail > 0 ? kWait : XCOMM_ERR_NOMSG;
            }
            svc_text(&fd->local, l, sizeof l);
            svc_text(&fd->remote, r, sizeof r);
            XERR("%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s.\n", __func__, l,
                 r, err, strerror(err));
            return XCOMM_ERR_RCV;
        }
        if (n == 0) {
            fd->rx_ready = 0;
            // End of input between messages is an orderly close; with leftover bytes the peer
            // broke off inside one.
            return avail > 0 ? XCOMM_ERR_CONN : XCOMM_ERR_CLOSED;
        }
        fd->peek_bytes_available += int32_t(n);
        if (size_t(n) < room && !fd->ssl) {
            fd->rx_ready = 0;  // the socket is empty
            break;
        }
        fd->rx_ready = 1;
    }
    return fd->peek_bytes_available < want ? kWait : 0;
}

// Decides from the staged header what to do with the next message, finds it a buffer and hands
// over to recv_data. The header is only looked at and stays staged, so returning early to wait
// loses nothing.
int recv_hdr(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp->peek_sz <= XCOMM_MAX_PEEK && endp->peek_sz >= XCOMM_HDR_SIZE);
    char l[64], r[64];
    if (fd->peek_bytes_available < endp->peek_sz) {
        int rc = fill_stage(endp, fd, endp->peek_sz);
        if (rc < 0) return rc;
    }
    // fill_stage may come back short of peek_sz; a short message needs no more than its header, so
    // the header alone is enough to go on.
    if (fd->peek_bytes_available < XCOMM_HDR_SIZE) return kWait;
    xcomm_hdr_t h;
    const uint8_t *ahead = fd->peek_buf + fd->peek_off;
    xcomm_decode_hdr(endp, ahead, &h);
    XTRACE("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
           __func__, h.type, h.sz_u, h.sz_l, (unsigned long long)h.tag, h.msg_id, h.rpc_id,
           int(h.seq_no));
    if (h.type < XCOMM_MSG_REQ || h.type > XCOMM_MSG_NEGOTIATE) {
        XERR("%s: bad msg hdr type=%d\n", __func__, h.type);
        return XCOMM_ERR_NOSUP;
    }
    xcomm_msg_t *msg = nullptr;
    // On a connection not yet negotiated, whatever comes first is held to the negotiate rules, so
    // another type fails there.
    if ((fd->state & XCOMM_FD_ACCEPTED) || h.type == XCOMM_MSG_NEGOTIATE) {
        int rc = negotiate_handler(endp, fd, &h);
        if (rc != 0) {
            svc_text(&fd->local, l, sizeof l);
            svc_text(&fd->remote, r, sizeof r);
            XWARN("%s: negotiate failed local:%s remote:%s\n", __func__, l, r);
            return rc;
        }
        msg = xcomm_new_msg(0);
        if (msg == nullptr) return XCOMM_ERR_NOMEM;
    } else {
        uint32_t len = xcomm_hdr_data_len(&h);
        // Checked before any buffer is requested, so an announced size over the endpoint's limit
        // costs no memory.
        if (len > endp->max_data_len) {
            XERR("%s: message of %u bytes exceeds the limit of %u\n", __func__, len,
                 endp->max_data_len);
            return XCOMM_ERR_BADMSG;
        }
        // Wait for the bytes the allocator may inspect, never past this message.
        int need = endp->peek_sz;
        // Example: with peek_sz 88 and 10 data bytes, 34 bytes are needed; waiting for 88 would
        // stall until another message came.
        if (uint32_t(need - XCOMM_HDR_SIZE) > len) need = XCOMM_HDR_SIZE + int(len);
        if (fd->peek_bytes_available < need && h.type != XCOMM_MSG_ACK) return kWait;
        if (h.seq_no < fd->next_recv) {
            XDEBUG("seq_no(%d) < next_recv(%d), discard it\n", int(h.seq_no), int(fd->next_recv));
            endp->stats.seq_errors++;
            // A repeated message still has to be read off the stream, so it gets a buffer from the
            // default allocator, and the owner's callback does not see it.
            msg = xcomm_alloc_msg(endp, fd, ahead);
            if (msg == nullptr) return XCOMM_ERR_NOMEM;
            msg->status = XCOMM_STS_FAILED;
        } else if (h.seq_no > fd->next_recv) {
            XERR("seq_no(%d) > next_recv(%d), bad sequence!\n", int(h.seq_no), int(fd->next_recv));
            endp->stats.seq_errors++;
            return XCOMM_ERR_RCV;
        } else {
            xcomm_alloc_cb_t alloc = endp->alloc_msg;
            // The owner's allocator runs unlocked and may therefore call functions that take the
            // mutex. Other threads can use the endpoint meanwhile.
            ost_mutex_unlock(&endp->mutex);
            msg = alloc(endp, fd, ahead);
            ost_mutex_lock(&endp->mutex);
            if (msg == nullptr) {
                // The allocator can ask for a pause by setting this flag and returning null. The
                // flag is used up, the header stays staged and the same message is offered again
                // later; a null without it is a failure.
                if (fd->state & XCOMM_FD_THROTTLED) {
                    fd->state &= ~uint32_t(XCOMM_FD_THROTTLED);
                    stamp(&fd->changed);
                    return XCOMM_ERR_THROTTLE;
                }
                return XCOMM_ERR_NOMEM;
            }
            if (!fits(msg, len)) {
                XERR("%s: receive buffer does not match the %u bytes announced\n", __func__, len);
                // Released only if it is a real message record: without the magic, the release
                // would assert.
                if (msg->magic == XCOMM_MAGIC) endp->release_msg(msg);
                return XCOMM_ERR_BADMSG;
            }
        }
    }
    fd->receive_msg = msg;
    // Counted from the first header byte: the header is still staged and recv_data copies it again
    // into recv_hdr.
    msg->done_len = 0;
    int32_t total = XCOMM_HDR_SIZE;
    for (int i = 0; i < msg->sgl_ents; i++) total += int32_t(msg->sgl[i].iov_len);
    msg->total_len = total;
    fd->receive_state = 1;
    return recv_data(endp, fd);
}

// Accepts on the listening socket; on others it handles up to msgs_per_call messages, so a flood
// on one connection leaves time for the rest. State 0 expects a header, 1 continues a message, 2
// performs the TLS accept.
int recv_handler(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_fd_t *fd) {
    if (fd == nullptr) {
        XWARN("%s: fd is NULL!\n", __func__);
        endp->stats.send_errors++;
        return XCOMM_ERR_SEND;
    }
    if (is_listen_fd(endp, fd)) {
        endp->stats.accepts++;
        XTRACE("%s: Callng xcomm_accept \n", __func__);
        // Its result is not looked at: a client that could not be accepted must not make the poll
        // loop close the listening socket.
        xcomm_accept(endp, fd);
        XTRACE("%s: xcomm_accept succeeded s:%p \n", __func__, static_cast<void *>(fd));
        return 0;
    }
    for (int i = 0; i < endp->msgs_per_call; i++) {
        int rc;
        switch (fd->receive_state) {
        case 1:
            if (fd->receive_msg == nullptr) return XCOMM_ERR_ENDP;
            rc = recv_data(endp, fd);
            break;
        case 2: {
            rc = xcomm_ssl_accept(endp, fd);
            // The handshake needs more input; state 2 stays, so the next readiness continues it.
            if (rc == XCOMM_ERR_NOMSG) return 0;
            if (rc != 0) {
                char r[64];
                XNOTICE("xcomm_ssl_accept failed for (%s), rc=%d\n", svc_text(&fd->remote, r, sizeof r),
                        rc);
                return rc;
            }
            // From here on reads pass through TLS. The first request may have come with the last
            // handshake bytes, so it is looked for at once.
            fd->receive_state = 0;
            rc = recv_hdr(endp, fd);
            break;
        }
        case 0:
            rc = recv_hdr(endp, fd);
            break;
        default:
            continue;
        }
        if (rc == kWait) return 0;
        if (rc != 0) {
            // A lack of input or a throttle leaves things as they are for the next call. After
            // other errors, sent_cb gives the owner notice before the buffer is released.
            if (rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_THROTTLE && fd->receive_msg) {
                // The message being read can no longer be finished.
                xcomm_msg_t *m = fd->receive_msg;
                fd->receive_msg = nullptr;
                if (fd->receive_state != 2) fd->receive_state = 0;
                if (m->sent_cb) m->sent_cb(endp, m);
                endp->release_msg(m);
            }
            return rc;
        }
    }
    (void)ctx;
    return 0;
}

// Messages (acknowledgements aside) an endpoint has finished sending.
uint64_t sent_count(const xcomm_endp_t *endp) {
    // Acknowledgements are left out because they alone are no progress that a waiting caller needs
    // to see.
    return endp->stats.snd_req + endp->stats.snd_rsp + endp->stats.snd_oneway +
           endp->stats.snd_noack;
}

int listen_locked(xcomm_endp_t *endp) {
    // Listening is refused on an endpoint that is not initialised or where another of the masked
    // state bits is set.
    if ((endp->state & 0x05) != XCOMM_ENDP_INIT) return XCOMM_ERR_ENDP;
    // The TLS context is made once, before the first client can arrive; a bad key thus fails the
    // listen call instead of later connections.
    if ((endp->tls_flags & XCOMM_TLS_ENABLED) && endp->tls_ctx == nullptr) {
        int rc = xcomm_ssl_initialize_ctx(endp);
        if (rc != 0) {
            XERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", __func__,
                 endp->key_file ? endp->key_file : "NULL", rc);
            return rc;
        }
    }
    // The first xcomm_socket of an endpoint takes the head of the free list, which is record 0;
    // is_listen_fd relies on that.
    xcomm_fd_t *lfd = &endp->fds[0];
    if (listen(lfd->sock, endp->n_fds) != 0) {
        int e = errno;
        XERR("%s: listen - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
        return XCOMM_ERR_LISTEN;
    }
    // Non-blocking, so that a client that vanished between poll and accept
    // cannot stall the server.
    ost_fcntl_nonblock(lfd->sock);
    // Marks the listening record as past negotiation, so the negotiate timeout, which looks for
    // accepted ones, passes it by.
    lfd->state |= XCOMM_FD_NEGOTIATED;
    stamp(&lfd->changed);
    endp->state |= XCOMM_ENDP_LISTEN;
    return 0;
}

// Wall-clock difference matching the gettimeofday stamps. The microsecond part may be negative:
// from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
long elapsed_ms(const struct timeval *from) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (now.tv_sec - from->tv_sec) * 1000L + (now.tv_usec - from->tv_usec) / 1000L;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages and codecs

int xcomm_get_hdr_size(xcomm_endp_t *) { return XCOMM_HDR_SIZE; }

// Layout: type, sz_u, then 16-bit sz_l, rpc_id and msg_id, 32-bit seq_no and gen_no, and the
// 64-bit tag, 24 bytes in network order. out needs that much room but no alignment.
void xcomm_encode_hdr(xcomm_endp_t *, void *out, const xcomm_msg_t *msg) {
    OST_ASSERT(out != nullptr && msg != nullptr);
    uint8_t *p = static_cast<uint8_t *>(out);
    const xcomm_hdr_t &h = msg->hdr;
    p[0] = h.type;
    p[1] = h.sz_u;
    ml_store_be16(p + 2, h.sz_l);
    ml_store_be16(p + 4, h.rpc_id);
    ml_store_be16(p + 6, h.msg_id);
    ml_store_be32(p + 8, h.seq_no);
    ml_store_be32(p + 12, h.gen_no);
    ml_store_be64(p + 16, h.tag);
}

// Exact inverse of the encoder. It checks no values; that is up to the receive steps.
void xcomm_decode_hdr(xcomm_endp_t *, const void *in, xcomm_hdr_t *hdr) {
    OST_ASSERT(in != nullptr && hdr != nullptr);
    const uint8_t *p = static_cast<const uint8_t *>(in);
    hdr->type = p[0];
    hdr->sz_u = p[1];
    hdr->sz_l = ml_load_be16(p + 2);
    hdr->rpc_id = ml_load_be16(p + 4);
    hdr->msg_id = ml_load_be16(p + 6);
    hdr->seq_no = ml_load_be32(p + 8);
    hdr->gen_no = ml_load_be32(p + 12);
    hdr->tag = ml_load_be64(p + 16);
}

// The length is 24 bits wide, split in two fields: 70000 travels as sz_u 1 and sz_l 4464, and
// 65536 + 4464 gives 70000 again.
uint32_t xcomm_hdr_data_len(const xcomm_hdr_t *hdr) {
    return uint32_t(hdr->sz_u) * 65536u + hdr->sz_l;
}

namespace {

// Large message blocks recently released, kept for the next large message
// (a fresh block of that size costs a page fault per page, and the system
// allocator hands such blocks back to the kernel at once). A receiver may
// hold many messages of one read pass at a time, so the store keeps up to
// kKeepCount blocks and kKeepBytes in all.
constexpr uint32_t kKeepMin = 65536;
// Larger blocks go straight back to the allocator, so one kept block takes at most a quarter of
// kKeepBytes.
constexpr uint32_t kKeepMax = 4u << 20;
constexpr int kKeepCount = 64;
constexpr uint64_t kKeepBytes = 16u << 20;
// Guards the store on its own, since messages are made and released from endpoints with different
// mutexes and without holding one.
std::mutex g_keep_mu;
xcomm_msg_t *g_keep[kKeepCount];
int g_keep_n = 0;
uint64_t g_keep_bytes = 0;

// A message record with room for length data bytes; the data area is
// cleared only when clear is set.
xcomm_msg_t *make_msg(uint32_t length, bool clear) {
    OST_ASSERT(length <= XCOMM_MAX_DATA_LEN);
    xcomm_msg_t *msg = nullptr;
    if (length >= kKeepMin && length <= kKeepMax) {
        // The block released last first: its bytes are the likeliest to
        // be in the processor's caches still.
        std::lock_guard<std::mutex> g(g_keep_mu);
        for (int i = g_keep_n - 1; i >= 0; i--) {
            // Big enough, but at most twice the need, so small messages do not tie up big blocks:
            // for 100000 bytes a block of 200000 is taken, one of 300000 is not.
            if (g_keep[i]->room >= length && g_keep[i]->room / 2 <= length) {
                msg = g_keep[i];
                // Closes the gap while keeping the order, so the last entry remains the one
                // released most recently.
                for (int j = i + 1; j < g_keep_n; j++) g_keep[j - 1] = g_keep[j];
                g_keep_n--;
                g_keep_bytes -= msg->room;
                break;
            }
        }
    }
    // A reused block keeps its true capacity here, while the length fields and sgl[0] show just
    // the requested length.
    uint32_t room = msg ? msg->room : length;
    if (msg == nullptr) msg = static_cast<xcomm_msg_t *>(malloc(sizeof(xcomm_msg_t) + length));
    if (msg == nullptr) return nullptr;
    // Covers the record alone. A reused block still holds its former data behind it, which matters
    // to callers of the variant that does not clear.
    memset(msg, 0, sizeof *msg);
    if (clear && length != 0) memset(msg + 1, 0, length);
    msg->room = room;
    msg->hdr.sz_l = uint16_t(length & 0xFFFF);
    msg->hdr.sz_u = uint8_t(length >> 16);
    if (length != 0) {
        msg->sgl[0].iov_base = msg + 1;
        msg->sgl[0].iov_len = length;
        msg->sgl_ents = 1;
    }
    // Set last, as the mark of a complete record; sending, receiving and releasing test it.
    msg->magic = XCOMM_MAGIC;
    return msg;
}

}  // namespace

// Returns null when memory runs out. A length of 0 gives a header-only message without a gather
// entry.
xcomm_msg_t *xcomm_new_msg(uint32_t length) { return make_msg(length, true); }
// The data area holds arbitrary bytes, so the caller has to write all of it before sending.
xcomm_msg_t *xcomm_new_msg_unset(uint32_t length) { return make_msg(length, false); }

// The data lies directly behind the record in the same block. For a length of 0 the pointer must
// not be used.
void *xcomm_msg_data(xcomm_msg_t *msg) { return msg + 1; }

xcomm_msg_t *xcomm_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr) {
    OST_ASSERT(endp != nullptr && fd != nullptr && hdr != nullptr);
    xcomm_hdr_t h;
    xcomm_decode_hdr(endp, hdr, &h);
    // The data area is filled by the receive (every byte of it, or the
    // message is dropped): only the record is cleared.
    return make_msg(xcomm_hdr_data_len(&h), false);
}

// Takes back a block from make_msg; the message must be off the lists, whose links it carries. A
// reply attached in rsp is not released with it.
int xcomm_release_msg(xcomm_msg_t *msg) {
    OST_ASSERT(msg != nullptr);
    OST_ASSERT_MSG(msg->magic == XCOMM_MAGIC, "msg->magic == 0xfeedface");
    // Catches pointers that are no message and, while a block sits in the store, a second release,
    // because the magic is cleared below.
    msg->magic = 0;
    if (msg->room >= kKeepMin && msg->room <= kKeepMax) {
        std::lock_guard<std::mutex> g(g_keep_mu);
        // Full by count or by size, the store turns the block away and it is freed. Either limit
        // can come first: 64 blocks of 65536 bytes make just 4 MiB, while four of 4 MiB reach the
        // 16 MiB.
        if (g_keep_n < kKeepCount && g_keep_bytes + msg->room <= kKeepBytes) {
            g_keep[g_keep_n++] = msg;
            g_keep_bytes += msg->room;
            return 0;
        }
    }
    free(msg);
    return 0;
}

char *xcomm_format_msg(const xcomm_msg_t *msg, char *buf, size_t size) {
    OST_ASSERT(msg != nullptr && buf != nullptr && size > 0);
    snprintf(buf, size,
             "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] "
             "sgl_ents[%d], status[%d] retries[%d], flag[%d]",
             static_cast<const void *>(msg), msg->hdr.type, int(xcomm_hdr_data_len(&msg->hdr)),
             (unsigned long long)msg->hdr.tag, msg->hdr.msg_id, msg->hdr.rpc_id,
             int(msg->hdr.seq_no), static_cast<void *>(msg->fd), msg->sgl_ents, msg->status,
             int(msg->retries), int(msg->flag));
    // Long text is cut, not refused; the result is a terminated string in buf, which is returned
    // for use inside a log call.
    buf[size - 1] = '\0';
    return buf;
}

void xcomm_enc_u8(xcomm_endp_t *, void *dst, const uint8_t *src) {
    *static_cast<uint8_t *>(dst) = *src;
}
void xcomm_dec_u8(xcomm_endp_t *, const void *src, uint8_t *dst) {
    *dst = *static_cast<const uint8_t *>(src);
}
void xcomm_enc_u16(xcomm_endp_t *, void *dst, const uint16_t *src) {
    ml_store_be16(static_cast<uint8_t *>(dst), *src);
}
void xcomm_dec_u16(xcomm_endp_t *, const void *src, uint16_t *dst) {
    *dst = ml_load_be16(static_cast<const uint8_t *>(src));
}
void xcomm_enc_u32(xcomm_endp_t *, void *dst, const uint32_t *src) {
    ml_store_be32(static_cast<uint8_t *>(dst), *src);
}
void xcomm_dec_u32(xcomm_endp_t *, const void *src, uint32_t *dst) {
    *dst = ml_load_be32(static_cast<const uint8_t *>(src));
}
// Copies the four bytes in the machine's own order, unlike the u32 pair, so both peers must share
// a byte order for such a field.
void xcomm_enc_raw32(xcomm_endp_t *, void *dst, const uint32_t *src) { memcpy(dst, src, 4); }
void xcomm_dec_raw32(xcomm_endp_t *, const void *src, uint32_t *dst) { memcpy(dst, src, 4); }
void xcomm_enc_u64(xcomm_endp_t *, void *dst, const uint64_t *src) {
    uint64_t v;
    // Goes through a local copy, so the source need not be aligned for a 64-bit access.
    memcpy(&v, src, 8);
    ml_store_be64(static_cast<uint8_t *>(dst), v);
}
void xcomm_dec_u64(xcomm_endp_t *, const void *src, uint64_t *dst) {
    uint64_t v = ml_load_be64(static_cast<const uint8_t *>(src));
    memcpy(dst, &v, 8);
}
size_t xcomm_string_size(const char *s) { return strlen(s) + 1; }
void xcomm_enc_string(xcomm_endp_t *, void *dst, const char *src) {
    // The terminator travels too: it is what the decoder searches for, and dst needs
    // xcomm_string_size bytes.
    memcpy(dst, src, strlen(src) + 1);
}
// Makes a heap copy that the caller has to free. *dst is null on failure, so it can be freed
// without a check.
int xcomm_dec_string(xcomm_endp_t *, const void *src, size_t max, char **dst) {
    OST_ASSERT(src != nullptr && dst != nullptr);
    *dst = nullptr;
    const char *s = static_cast<const char *>(src);
    // The search stops at max, the bytes left in the message, so a string without a terminator
    // gives -1 instead of a read past the end.
    const void *end = memchr(s, 0, max);
    if (end == nullptr) return -1;
    size_t len = size_t(static_cast<const char *>(end) - s);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return -1;
    memcpy(copy, s, len + 1);
    *dst = copy;
    return 0;
}
size_t xcomm_xdr_buf_size() { return 4096; }
// The size is fixed, matching xcomm_xdr_buf_size; both areas must hold 4096 bytes and may not
// overlap.
void xcomm_enc_xdr_buf(xcomm_endp_t *, void *dst, const void *src) { memcpy(dst, src, 4096); }
void xcomm_dec_xdr_buf(xcomm_endp_t *, const void *src, void *dst) { memcpy(dst, src, 4096); }

// Moves the vector past n bytes by changing the caller's pointer, count and entries. For lengths
// 24 and 100 with n 30, the first is dropped and the second shrinks to 94. Returns what the vector
// could not absorb.
size_t xcomm_iovec_advance(struct iovec **iov, int *cnt, size_t n) {
    // Empty entries at the front are dropped even when n is 0, so a remaining count above 0 means
    // there is still something to transfer.
    while (*cnt > 0 && (n > 0 || (*iov)[0].iov_len == 0)) {
        struct iovec *v = *iov;
        if (v->iov_len <= n) {
            n -= v->iov_len;
            (*iov)++;
            (*cnt)--;
        } else {
            v->iov_base = static_cast<char *>(v->iov_base) + n;
            v->iov_len -= n;
            n = 0;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Addressing and sockets

int xcomm_set_config_sockopt(int num, int value) {
    if (num < 1 || num > 6) return -1;
    // TCP_NODELAY is a switch: 7 is stored as 1, while a negative value stays and means leave the
    // system's setting alone.
    if (num == 3 && value >= 0) value = value ? 1 : 0;
    // Reaches sockets created afterwards; those already open keep their options.
    g_conf_opts[num - 1].value = value;
    return 0;
}

int xcomm_get_config_sockopt(int num, int *value) {
    if (num < 1 || num > 6 || value == nullptr) return -1;
    *value = g_conf_opts[num - 1].value;
    return 0;
}

// Splits a name of the form service@host, where the service may be a number or a name. Without an
// '@' the text is a host and the port is 0, which makes a bind choose a free port.
int xcomm_name_to_svc(uint16_t default_port, xcomm_svc_t *svc, const char *name) {
    OST_ASSERT(svc != nullptr && name != nullptr);
    memset(svc, 0, sizeof *svc);
    svc->addr.sin_family = AF_INET;
    svc->addr.sin_addr.s_addr = htonl(INADDR_ANY);
    svc->addr_len = sizeof(struct sockaddr_in);
    const char *at = strchr(name, '@');
    if (at == nullptr) return resolve_host(svc, name, 0);
    if (at == name) return 0;
    char service[256];
    size_t plen = size_t(at - name);
    if (plen >= sizeof service) return XCOMM_ERR_NAME;
    memcpy(service, name, plen);
    service[plen] = '\0';
    uint32_t port = 0;
    bool digits = true;
    for (size_t i = 0; i < plen; i++) {
        // The bound is tested before each further digit, so the number cannot overflow: it is at
        // most 65535 when multiplied and stays below 655360.
        if (service[i] < '0' || service[i] > '9' || port > 65535) {
            digits = false;
            break;
        }
        port = port * 10 + uint32_t(service[i] - '0');
    }
    // Whatever is no port from 1 to 65535 is looked up as a service name, and after that the
    // default port is tried.
    if (!digits || port == 0 || port > 65535) {
        port = 0;
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        if (getaddrinfo(nullptr, service, &hints, &res) == 0 && res != nullptr) {
            port = ntohs(reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_port);
            freeaddrinfo(res);
        }
        if (port == 0) {
            if (default_port == 0) return XCOMM_ERR_NAME;
            // The default is held in network byte order, unlike the port handled here. Without
            // one, an unknown service is an error.
            port = ntohs(default_port);
            XINFO("%s: using default port %d since we could not find the specified port in "
                  "'/etc/services'\n",
                  __func__, int(port));
        }
    }
    return resolve_host(svc, at + 1, port);
}

// Gives port@address, the form xcomm_name_to_svc reads; a failure is written into the text, so the
// result can be logged as it is.
char *xcomm_svc_to_name(const xcomm_svc_t *svc, char *buf, size_t size) {
    OST_ASSERT(svc != nullptr && buf != nullptr && size > 0);
    char addr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &svc->addr.sin_addr, addr, sizeof addr) == nullptr) {
        int e = errno;
        snprintf(buf, size, "inet_ntop failed: errno: %d, errmsg: %s", e, strerror(e));
    } else {
        snprintf(buf, size, "%d@%s", int(svc->port), addr);
    }
    return buf;
}

bool xcomm_is_remote(const xcomm_svc_t *svc) {
    char addr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &svc->addr.sin_addr, addr, sizeof addr) == nullptr) {
        int e = errno;
        XWARN("inet_ntop failed: errno: %d, errmsg: %s\n", e, strerror(e));
        return true;
    }
    XTRACE("%s: Service address %s \n", __func__, addr);
    return strcmp(addr, "127.0.0.1") != 0;
}

char *xcomm_svc_to_string(const xcomm_svc_t *svc) {
    char buf[128];
    return strdup(xcomm_svc_to_name(svc, buf, sizeof buf));
}

char *xcomm_svc_to_host_string(const xcomm_svc_t *svc) {
    char buf[128];
    xcomm_svc_to_name(svc, buf, sizeof buf);
    const char *at = strchr(buf, '@');
    // The copy belongs to the caller, who frees it.
    return strdup(at ? at + 1 : "");
}

// Stops at the first option that fails, leaving earlier ones set. The table ends with an entry
// whose name is empty or null.
int xcomm_set_sockopts(int sock, const xcomm_sock_opts_t *opts) {
    for (const xcomm_sock_opts_t *o = opts; o->name != nullptr && o->name[0] != '\0'; o++) {
        XDEBUG("name=%s, opt=%d\n", o->name, o->opt);
        int v = o->value;
        int rc = setsockopt(sock, o->level, o->opt, &v, sizeof v);
        if (rc != 0) {
            int e = errno;
            XERR("%s: setsockopt() - errno: %d, errmsg: %s rc = %d name = %s val = %d\n", __func__,
                 e, strerror(e), rc, o->name, v);
            return XCOMM_ERR_SOCKOPT;
        }
    }
    return 0;
}

// Takes a record off the free list with the mutex held, or returns null when the endpoint has its
// full number of connections.
xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp) {
    if (list_empty(&endp->free_fd_list)) return nullptr;
    xcomm_link_t *l = endp->free_fd_list.next;
    list_remove(l);
    endp->free_fds--;
    xcomm_fd_t *fd = CONTAINER_OF(l, xcomm_fd_t, link);
    // xcomm_insert_freefd left the record in exactly this state; a mismatch means that something
    // wrote to it while it was free.
    OST_ASSERT(fd->sock == -1 && fd->endp == endp && fd->state == 0);
    OST_ASSERT(fd->receive_state == 0 && fd->send_state == 0 && fd->version == 1);
    OST_ASSERT(fd->next_send == 0 && fd->next_recv == 0);
    OST_ASSERT(fd->receive_msg == nullptr && fd->send_msg == nullptr);
    OST_ASSERT(fd->peek_bytes_available == 0);
    return fd;
}

// Wipes the record, so the socket must be closed and messages detached before. The caller holds
// the mutex, or no other thread knows the endpoint yet.
void xcomm_insert_freefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    memset(fd, 0, sizeof *fd);
    fd->sock = -1;
    fd->endp = endp;
    fd->version = XCOMM_PROTO_VERSION;
    list_append(&endp->free_fd_list, &fd->link);
    endp->free_fds++;
}

// Assigns the state instead of adding to it, so further flags such as XCOMM_FD_ACCEPTED have to be
// set afterwards.
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    fd->state = XCOMM_FD_ACTIVE;
    stamp(&fd->changed);
    list_append(&endp->active_fd_list, &fd->link);
    endp->active_fds++;
    XTRACE("%s: endp[%p] fd[%d] \n", __func__, static_cast<void *>(endp), fd->sock);
}

// Leaves the record on neither list and with its state unchanged; it must then go back through
// xcomm_insert_freefd.
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    list_remove(&fd->link);
    endp->active_fds--;
}

void xcomm_fd_set_object(xcomm_fd_t *fd, void *object) {
    OST_ASSERT(fd != nullptr);
    fd->object = object;
}

void *xcomm_fd_get_object(xcomm_fd_t *fd) {
    OST_ASSERT(fd != nullptr);
    return fd->object;
}

// Creates the endpoint's own socket, bound when a name is given. The mutex is held just for taking
// and returning the record, since resolving and binding can take long; meanwhile the record is on
// no list.
int xcomm_socket(xcomm_endp_t *endp, const xcomm_sock_opts_t *base, const char *bind_name) {
    OST_ASSERT(endp != nullptr && base != nullptr);
    ost_mutex_lock(&endp->mutex);
    xcomm_fd_t *fd = xcomm_get_fd(endp);
    ost_mutex_unlock(&endp->mutex);
    if (fd == nullptr) return XCOMM_ERR_NOCONN;
    // A null name is treated like an empty one: the socket stays unbound.
    const char *bname = bind_name ? bind_name : "";
    int rc = xcomm_name_to_svc(endp->default_port, &fd->local, bname);
    int sock = -1;
    if (rc == 0) {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) {
            int e = errno;
            XERR("%s: socket() - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
            rc = XCOMM_ERR_SOCKET;
        }
    }
    if (rc == 0) rc = xcomm_set_sockopts(sock, base);
    if (rc == 0) rc = set_config_sockopts(sock);
    if (rc == 0 && bname[0] != '\0') {
        ost_strlcpy(endp->name, bname, sizeof endp->name);
        rc = XCOMM_ERR_BIND;
        // Five tries with pauses of 2, 4, 6 and 8 seconds, 20 in all, give a former owner of the
        // port time to let go.
        for (int k = 1; k <= 5; k++) {
            if (k > 1) sleep_full(unsigned(2 * (k - 1)));
            XDEBUG("bind to name=%s\n", bname);
            if (bind(sock, reinterpret_cast<struct sockaddr *>(&fd->local.addr),
                     sizeof fd->local.addr) == 0) {
                rc = 0;
                break;
            }
            int e = errno;
            XNOTICE("%s: bind failed - errno: %d, errmsg: %s \n", __func__, e, strerror(e));
        }
        if (rc == 0) {
            // Reads back what the system bound: with port 0 it has picked one, which
            // xcomm_endp_local_port then reports.
            socklen_t len = sizeof fd->local.addr;
            if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&fd->local.addr), &len) != 0) {
                int e = errno;
                XERR("%s: getsockname - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
                rc = XCOMM_ERR_NAME;
            } else {
                fd->local.port = ntohs(fd->local.addr.sin_port);
            }
        }
    } else if (rc == 0) {
        // An unbound socket has no address yet; xcomm_connect fills it in once connected.
        memset(&fd->local, 0, sizeof fd->local);
    }
    fd->local.addr_len = sizeof(struct sockaddr_in);
    ost_mutex_lock(&endp->mutex);
    // Failures of the steps above end here: the socket is closed if there is one, and the record
    // returns to the free list.
    if (rc != 0) {
        if (sock >= 0) close(sock);
        xcomm_insert_freefd(endp, fd);
    } else {
        fd->sock = sock;
        xcomm_insert_activefd(endp, fd);
    }
    ost_mutex_unlock(&endp->mutex);
    return rc;
}

// ---------------------------------------------------------------------------
// Contexts and endpoints

int xcomm_ctx_init(xcomm_ctx_t *ctx) {
    OST_ASSERT(ctx != nullptr);
    memset(ctx, 0, sizeof *ctx);
    ost_mutex_init(&ctx->mutex);
    list_init(&ctx->endp_list);
    // The name may come back without a terminator when it is too long, hence the forced one after
    // the call.
    if (gethostname(ctx->hostname, sizeof ctx->hostname) != 0) return -1;
    ctx->hostname[sizeof ctx->hostname - 1] = '\0';
    return 0;
}

// Allocates the fixed tables and opens the socket. On failure the allocations are undone and the
// endpoint is wiped, so fds is null and a later xcomm_endp_shutdown does nothing. conns limits
// connections, oreqs numbered messages in flight.
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *bind_name, int conns,
                    int oreqs, uint16_t default_port, int) {
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    // Slot numbers travel as 16-bit ids, so oreqs has to fit that range.
    OST_ASSERT(conns > 0 && oreqs > 0 && oreqs < 0xFFFF);
    memset(endp, 0, sizeof *endp);
    ost_mutex_init(&endp->mutex);
    list_init(&endp->free_fd_list);
    list_init(&endp->active_fd_list);
    list_init(&endp->pending_list);
    list_init(&endp->free_slot_list);
    list_init(&endp->completed_list);
    list_init(&endp->spare_list);
    endp->alloc_msg = xcomm_alloc_msg;
    endp->release_msg = xcomm_release_msg;
    endp->connect_tries = 4;
    endp->peek_sz = XCOMM_HDR_SIZE;
    endp->msgs_per_call = 16;
    endp->default_port = default_port;
    endp->max_data_len = XCOMM_MAX_DATA_LEN;
    OST_ASSERT(24 == xcomm_get_hdr_size(endp));
    // One record more than connections, for the listening socket.
    endp->n_fds = conns + 1;
    endp->wake_fd = -1;
    // Sized once and not moved until shutdown, so pointers to connections and slots stay valid and
    // pointer comparisons within the array work.
    endp->fds = static_cast<xcomm_fd_t *>(calloc(size_t(endp->n_fds), sizeof(xcomm_fd_t)));
    // One poll entry more than connections: the wake descriptor.
    endp->pfds = static_cast<struct pollfd *>(calloc(size_t(endp->n_fds) + 1, sizeof(struct pollfd)));
    endp->poll_fds = static_cast<xcomm_fd_t **>(calloc(size_t(endp->n_fds) + 1, sizeof(xcomm_fd_t *)));
    endp->slots = static_cast<xcomm_pmsg_t *>(calloc(size_t(oreqs), sizeof(xcomm_pmsg_t)));
    if (endp->fds == nullptr || endp->pfds == nullptr || endp->slots == nullptr ||
        endp->poll_fds == nullptr) {
        free(endp->fds);
        free(endp->pfds);
        free(endp->poll_fds);
        free(endp->slots);
        ost_mutex_destroy(&endp->mutex);
        memset(endp, 0, sizeof *endp);
        return XCOMM_ERR_NOMEM;
    }
    // Appended in index order, so the xcomm_socket call below gets record 0.
    for (int i = 0; i < endp->n_fds; i++) xcomm_insert_freefd(endp, &endp->fds[i]);
    endp->n_slots = oreqs;
    for (int i = 0; i < oreqs; i++) {
        // A slot learns its index once; that number is the id put into headers and used to find
        // the slot again.
        endp->slots[i].slot = i;
        list_append(&endp->free_slot_list, &endp->slots[i].link);
    }
    endp->free_slot_cnt = oreqs;
    const char *bname = bind_name ? bind_name : "";
    ost_strlcpy(endp->name, bname, sizeof endp->name);
    int rc = xcomm_socket(endp, bname[0] ? kBaseBound : kBaseUnbound, bname);
    if (rc != 0) {
        free(endp->fds);
        free(endp->pfds);
        free(endp->poll_fds);
        free(endp->slots);
        ost_mutex_destroy(&endp->mutex);
        memset(endp, 0, sizeof *endp);
        return rc;
    }
    ost_mutex_lock(&ctx->mutex);
    list_append(&ctx->endp_list, &endp->ctx_link);
    ctx->endp_cnt++;
    // Set last, after all steps have succeeded: the other calls refuse an endpoint without this
    // flag.
    endp->state = XCOMM_ENDP_INIT;
    ost_mutex_unlock(&ctx->mutex);
    return 0;
}

// Connects, negotiates and, if asked, completes TLS before returning. Network steps run without
// the mutex. An error leaves the socket with the endpoint, which the caller still has to shut
// down.
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
    OST_ASSERT(ctx != nullptr && endp != nullptr && remote_name != nullptr);
    ost_mutex_lock(&endp->mutex);
    if ((endp->state & 0x03) != XCOMM_ENDP_INIT) {
        ost_mutex_unlock(&endp->mutex);
        return XCOMM_ERR_ENDP;
    }
    xcomm_svc_t svc;
    if (xcomm_name_to_svc(endp->default_port, &svc, remote_name) != 0) {
        ost_mutex_unlock(&endp->mutex);
        return XCOMM_ERR_NAME;
    }
    const char *at = strchr(remote_name, '@');
    // The host as the caller wrote it, without the service part, is kept for the TLS step rather
    // than the resolved address.
    ost_strlcpy(endp->tls_peer_host, at ? at + 1 : remote_name, sizeof endp->tls_peer_host);
    char rname[64], lname[64];
    svc_text(&svc, rname, sizeof rname);
    for (int i = 0; i < endp->n_fds; i++) {
        xcomm_fd_t *fd = &endp->fds[i];
        // An endpoint has conns + 1 records, but a client opened just one in xcomm_endp_init; the
        // free ones are skipped.
        if (!(fd->state & XCOMM_FD_ACTIVE)) continue;
        fd->remote = svc;
        XINFO("%s: connect to: %s\n", __func__, rname);
        ost_mutex_unlock(&endp->mutex);
        // The socket never blocks: every wait below is a poll with a limit.
        ost_fcntl_nonblock(fd->sock);
        // With the default of 4 tries there are up to three pauses of a second between them.
        int tries = endp->connect_tries;
        bool ok = false;
        for (int t = 0; t < tries; t++) {
            int e = 0;
            if (connect(fd->sock, reinterpret_cast<struct sockaddr *>(&svc.addr), sizeof svc.addr) ==
                0) {
                ok = true;
                break;
            }
            e = errno;
            if (e == EINPROGRESS || e == EINTR) {
                long ms = xcomm_wait_limit_ms(XCOMM_CONNECT_LIMIT_SEC * 1000L);
                const int64_t t0 = xcomm_now_ms();
                int w = wait_sock(fd->sock, POLLOUT, ms);
                if (w == 0) {
                    XERR("%s: connect to %s: no answer within %.1f s\n", __func__, rname,
                         double(xcomm_now_ms() - t0) / 1000.0);
                    return XCOMM_ERR_TIMEOUT;
                }
                socklen_t elen = sizeof e;
                // Writable does not mean connected: the outcome of a non-blocking connect is in
                // SO_ERROR, where 0 is success.
                if (w < 0) e = errno;
                else if (getsockopt(fd->sock, SOL_SOCKET, SO_ERROR, &e, &elen) != 0) e = errno;
                if (e == 0) {
                    ok = true;
                    break;
                }
            }
            // Refused means that the host answered and nobody listens there, so repeating is left
            // to the caller.
            if (e == ECONNREFUSED) {
                XWARN("connect to: %s failed: errno: %d, errmsg: %s\n", rname, e, strerror(e));
                return XCOMM_ERR_CONN_REFUSED;
            }
            XTRACE("%s: connect[%d]- errno: %d, errmsg: %s\n", __func__, t, e, strerror(e));
            // The pause needs a whole second of the remaining time. With 400 ms left this gives
            // 400, and the attempt ends as timed out instead of overrunning.
            long left = xcomm_wait_limit_ms(1000);
            if (t == tries - 1 || left < 1000) {
                XWARN("connect to: %s failed: errno: %d, errmsg: %s\n", rname, e, strerror(e));
                return left < 1000 && t != tries - 1 ? XCOMM_ERR_TIMEOUT : XCOMM_ERR_CONN;
            }
            // The pause waits for the peer to come up: it is waiting time.
            sleep_full(1);
            xcomm_count_wait_ms(1000);
        }
        if (!ok) return XCOMM_ERR_CONN;
        // The negotiation with its TLS handshake ends within one limit of
        // its request, however the peer spreads out its answer.
        xcomm_exchange_scope negotiation;
        // Request first, then the answer: the server does not speak until it has been asked.
        int rc = send_negotiate_connect(endp, fd);
        if (rc != 0) {
            XERR("%s: send_negotiate_cmd_connect failed for (%s) rc=%d\n", __func__, rname, rc);
            return rc == XCOMM_ERR_TIMEOUT ? rc : XCOMM_ERR_NEGOTIATE;
        }
        rc = get_negotiate(endp, fd);
        if (rc != 0) {
            XERR("%s: get_negotiate failed for (%s) rc=%d\n", __func__, rname, rc);
            return rc;
        }
        // Only now does the system know the local address and port, so they are read after
        // connecting.
        socklen_t len = sizeof fd->local.addr;
        if (getsockname(fd->sock, reinterpret_cast<struct sockaddr *>(&fd->local.addr), &len) != 0) {
            int e = errno;
            XERR("%s: getsockname - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
            return XCOMM_ERR_NAME;
        }
        fd->local.port = ntohs(fd->local.addr.sin_port);
        XINFO("%s: successfully connected local: %s remote: %s\n", __func__,
              svc_text(&fd->local, lname, sizeof lname), rname);
        ost_mutex_lock(&endp->mutex);
        // Makes the connection eligible for select_send_fd. The mutex is taken again here because
        // the next round of the loop, or the code behind it, expects it held.
        fd->state |= XCOMM_FD_CONNECTED;
        stamp(&fd->changed);
        endp->stats.connects++;
    }
    endp->state |= XCOMM_ENDP_CONNECTED;
    ost_mutex_unlock(&endp->mutex);
    return 0;
}

int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name) {
    int rc = xcomm_connect(ctx, endp, remote_name);
    // On success the endpoint takes the name of its peer; after a failure the old name stays.
    if (rc == 0) ost_strlcpy(endp->name, remote_name, sizeof endp->name);
    return rc;
}

int xcomm_endp_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    ost_mutex_lock(&endp->mutex);
    int rc = listen_locked(endp);
    ost_mutex_unlock(&endp->mutex);
    return rc;
}

uint32_t xcomm_endp_local_port(xcomm_endp_t *endp) {
    OST_ASSERT(endp != nullptr && endp->fds != nullptr);
    return endp->fds[0].local.port;
}

namespace {

// The endpoint's bound on connections not admitted, for one accepted from
// raddr (the endpoint's mutex held; see xcomm_endp_t::unadmitted_max): true
// when it may be kept, after the oldest connection of the address holding
// the most was closed to make room.
bool unadmitted_room(xcomm_endp_t *endp, const struct sockaddr_in &raddr) {
    // A limit of 0 or less turns the bound off.
    if (endp->unadmitted_max <= 0) return true;
    struct Count {
        in_addr_t addr;
        int n;
        xcomm_fd_t *oldest;
    };
    // Counted afresh from the active list for each newcomer, which leaves no separate counters to
    // keep in step when connections close.
    std::vector<Count> counts;
    int total = 0;
    for (xcomm_link_t *l = endp->active_fd_list.next; l != &endp->active_fd_list; l = l->next) {
        xcomm_fd_t *fd = CONTAINER_OF(l, xcomm_fd_t, link);
        if (is_listen_fd(endp, fd) || fd->admitted) continue;
        total++;
        const in_addr_t a = fd->remote.addr.sin_addr.s_addr;
        auto it = std::find_if(counts.begin(), counts.end(), [a](const Count &c) { return c.addr == a; });
        if (it == counts.end()) {
            counts.push_back({a, 1, fd});
        } else {
            it->n++;
            // Compares accept times instead of relying on list order to find the oldest.
            if (fd->accepted_ms < it->oldest->accepted_ms) it->oldest = fd;
        }
    }
    int mine = 0;
    const Count *most = nullptr;
    for (const Count &c : counts) {
        if (c.addr == raddr.sin_addr.s_addr) mine = c.n;
        if (most == nullptr || c.n > most->n) most = &c;
    }
    // The limit per address comes first: a newcomer over it is refused without costing anyone else
    // a connection.
    if (endp->unadmitted_per_addr > 0 && mine >= endp->unadmitted_per_addr) return false;
    if (total < endp->unadmitted_max) return true;
    // Full: an address holding more than the new one's would then hold gives
    // up its oldest.
    if (most == nullptr || most->n <= mine + 1) return false;
    char r[64];
    XNOTICE("%s: too many connections not admitted, closing the oldest of remote: %s\n", __func__,
            svc_text(&most->oldest->remote, r, sizeof r));
    xcomm_fd_shutdown(endp, most->oldest);
    return true;
}

}  // namespace

// Takes one client from the listening socket. The result is 0 whatever happens, since trouble with
// one client must not stop the server; the mutex is held by the caller.
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *lfd) {
    OST_ASSERT(endp != nullptr && lfd != nullptr);
    struct sockaddr_in raddr;
    socklen_t rlen = sizeof raddr;
    int s = accept4(lfd->sock, reinterpret_cast<struct sockaddr *>(&raddr), &rlen, SOCK_CLOEXEC);
    if (s < 0) {
        int e = errno;
        // The client has gone again or was never there; nothing to report, the next poll tells of
        // new ones.
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) return 0;
        XNOTICE("%s: accept failed - error %d:%s", __func__, e, strerror(e));
        // These errors would point to a broken descriptor or bad arguments in this process, not to
        // the network.
        OST_ASSERT(e != EFAULT && e != EINVAL && e != EBADF && e != ENOTSOCK);
        // Conditions such as a lack of descriptors leave the client queued, so poll would report
        // it at once; the pause prevents a busy loop.
        sleep_full(1);
        return 0;
    }
    struct sockaddr_in laddr;
    socklen_t llen = sizeof laddr;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&laddr), &llen) != 0) {
        int e = errno;
        XNOTICE("%s: getsockname failed - error %d:%s", __func__, e, strerror(e));
        close(s);
        return 0;
    }
    // Asked before a record is taken, because making room returns a closed connection's record to
    // the free list, where the next step can pick it up.
    if (!unadmitted_room(endp, raddr)) {
        char r[64];
        xcomm_svc_t remote = {};
        remote.addr = raddr;
        remote.port = ntohs(raddr.sin_port);
        XNOTICE("%s: too many connections not admitted, closing remote: %s\n", __func__,
                svc_text(&remote, r, sizeof r));
        close(s);
        return 0;
    }
    xcomm_fd_t *fd = xcomm_get_fd(endp);
    if (fd == nullptr) {
        XNOTICE("%s: xcomm_get_fd failed - free_fds[%d]\n", __func__, endp->free_fds);
        close(s);
        return 0;
    }
    // On the monotonic clock, which the admission timeout and the search for the oldest connection
    // both use.
    fd->accepted_ms = xcomm_now_ms();
    fd->sock = s;
    fd->local.addr = laddr;
    fd->local.port = ntohs(laddr.sin_port);
    fd->local.addr_len = sizeof laddr;
    fd->remote.addr = raddr;
    fd->remote.port = ntohs(raddr.sin_port);
    fd->remote.addr_len = sizeof raddr;
    ost_fcntl_nonblock(s);
    xcomm_insert_activefd(endp, fd);
    // After the insert, which resets the state. The flag starts the negotiate timeout and limits
    // reads to the negotiate header.
    fd->state |= XCOMM_FD_ACCEPTED;
    char l[64], r[64];
    XINFO("%s: accepted connection local: %s remote: %s\n", __func__,
          svc_text(&fd->local, l, sizeof l), svc_text(&fd->remote, r, sizeof r));
    return 0;
}

// Exempts a connection from the admission timeout and the bound on those not admitted. It takes
// the mutex itself, so it cannot be called from callbacks that run with the mutex held, such as
// the accept callback.
void xcomm_fd_admit(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    ost_mutex_lock(&endp->mutex);
    fd->admitted = 1;
    ost_mutex_unlock(&endp->mutex);
}

int xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    char l[64], r[64];
    XINFO("%s: closing connection local: %s remote: %s\n", __func__,
          svc_text(&fd->local, l, sizeof l), svc_text(&fd->remote, r, sizeof r));
    // TLS is ended while the socket is still open, as its closing message needs it.
    xcomm_ssl_shutdown(fd, 0);
    if (fd->sock >= 0) close(fd->sock);
    fd->sock = -1;
    return 0;
}

// Ends a connection and everything tied to it, with the mutex held. Pending messages are cancelled
// and stay collectable, the one being received is released, and the record is wiped for reuse, so
// fd must not be used as this connection afterwards.
void xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd) {
    OST_ASSERT(endp != nullptr && fd != nullptr);
    XDEBUG("%s: shutdown endp[%p] fd[%p], sock=%d, state=%d\n", __func__,
           static_cast<void *>(endp), static_cast<void *>(fd), fd->sock, int(fd->state));
    // The wiped record has state 0, so a second shutdown of the same connection does nothing.
    if (!(fd->state & XCOMM_FD_ACTIVE)) return;
    xcomm_remove_activefd(endp, fd);
    xcomm_close(endp, fd);
    for (xcomm_link_t *l = endp->pending_list.next; l != &endp->pending_list;) {
        // Saved first, because release_resource unlinks the current entry and may free it.
        xcomm_link_t *next = l->next;
        xcomm_pmsg_t *pm = CONTAINER_OF(l, xcomm_pmsg_t, link);
        if (pm->msg && pm->msg->fd == fd) {
            if (pm->msg->sent_cb) pm->msg->sent_cb(endp, pm->msg);
            release_resource(endp, pm);
        }
        l = next;
    }
    char text[kFormatLen];
    for (xcomm_link_t *l = endp->completed_list.next; l != &endp->completed_list; l = l->next) {
        xcomm_msg_t *m = CONTAINER_OF(l, xcomm_msg_t, link);
        if (m->fd != fd) continue;
        if (m->complete_cb) m->complete_cb(endp, m);
        if (m->sent_cb) m->sent_cb(endp, m);
        if (m->status != XCOMM_STS_CANCELLED) {
            XDEBUG("%s: cancelled %s\n", __func__, xcomm_format_msg(m, text, sizeof text));
            // The message outlives the connection on the completed list; a kept pointer would soon
            // name another client's record.
            m->fd = nullptr;
            m->status = XCOMM_STS_CANCELLED;
        }
    }
    if (fd->receive_msg) {
        xcomm_msg_t *m = fd->receive_msg;
        fd->receive_msg = nullptr;
        if (m->sent_cb) m->sent_cb(endp, m);
        endp->release_msg(m);
    }
    // Called while the record still has its addresses and object, which the next line erases.
    if (endp->disconnect_cb) endp->disconnect_cb(endp, fd, XCOMM_ERR_CLOSED);
    xcomm_insert_freefd(endp, fd);
}

// Closes the connections and frees the tables, but leaves the endpoint on the context's list;
// xcomm_endp_release takes it off. No other thread may still be using the endpoint, since its
// mutex is destroyed.
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    // Tested before locking: after a first shutdown the mutex no longer exists.
    if (endp->fds == nullptr) return 0;  // already shut down
    ost_mutex_lock(&endp->mutex);
    // Queued acknowledgements go out if the sockets take them at once.
    for (xcomm_link_t *l = endp->active_fd_list.next; l != &endp->active_fd_list; l = l->next) {
        xcomm_fd_t *fd = CONTAINER_OF(l, xcomm_fd_t, link);
        if (!is_listen_fd(endp, fd) && (fd->state & (XCOMM_FD_NEGOTIATED | XCOMM_FD_CONNECTED)))
            send_handler(endp, fd);
    }
    endp->state |= XCOMM_ENDP_SHUTDOWN;
    while (!list_empty(&endp->active_fd_list))
        xcomm_fd_shutdown(endp, CONTAINER_OF(endp->active_fd_list.next, xcomm_fd_t, link));
    // State 0 is what xcomm_endp_release demands as proof of the shutdown.
    endp->state = 0;
    OST_ASSERT(endp->active_fds == 0);
    // Pending slots can only hold messages of connections; none is left.
    OST_ASSERT(list_empty(&endp->pending_list));
    free(endp->fds);
    free(endp->pfds);
    free(endp->poll_fds);
    free(endp->slots);
    endp->fds = nullptr;
    endp->pfds = nullptr;
    endp->poll_fds = nullptr;
    endp->slots = nullptr;
    xcomm_ssl_free_endp(endp);
    // The mutex has to be unlocked before it can be destroyed.
    ost_mutex_unlock(&endp->mutex);
    ost_mutex_destroy(&endp->mutex);
    return 0;
}

int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    OST_ASSERT_MSG(endp->state == 0, "rel_endp->state == 0");
    ost_mutex_lock(&ctx->mutex);
    // The endpoint must be on this very context's list; unlinking it from another would leave both
    // counters wrong.
    bool found = false;
    for (xcomm_link_t *l = ctx->endp_list.next; l != &ctx->endp_list; l = l->next)
        if (l == &endp->ctx_link) found = true;
    OST_ASSERT(found);
    list_remove(&endp->ctx_link);
    ctx->endp_cnt--;
    ost_mutex_unlock(&ctx->mutex);
    return 0;
}

// Shuts down the endpoints still registered. Their memory belongs to whoever provided it and is
// not freed.
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx) {
    OST_ASSERT(ctx != nullptr);
    for (;;) {
        ost_mutex_lock(&ctx->mutex);
        if (list_empty(&ctx->endp_list)) {
            ost_mutex_unlock(&ctx->mutex);
            break;
        }
        xcomm_link_t *l = ctx->endp_list.next;
        list_remove(l);
        ctx->endp_cnt--;
        // One endpoint is unlinked at a time and shut down without the context mutex, so callbacks
        // during its shutdown do not run under that lock.
        ost_mutex_unlock(&ctx->mutex);
        xcomm_endp_shutdown(ctx, CONTAINER_OF(l, xcomm_endp_t, ctx_link));
    }
    OST_ASSERT_MSG(ctx->endp_cnt == 0, "ctx->endp_cnt == 0");
    ost_mutex_destroy(&ctx->mutex);
    return 0;
}

bool xcomm_endp_busy(xcomm_endp_t *endp) {
    OST_ASSERT(endp != nullptr);
    ost_mutex_lock(&endp->mutex);
    // Queued acknowledgements do not count: nobody waits for them, and they
    // go out with the connection's next message.
    bool busy = !list_empty(&endp->completed_list);
    for (xcomm_link_t *l = endp->pending_list.next; !busy && l != &endp->pending_list; l = l->next) {
        xcomm_msg_t *m = CONTAINER_OF(l, xcomm_pmsg_t, link)->msg;
        busy = m == nullptr || m->hdr.type != XCOMM_MSG_ACK;
    }
    ost_mutex_unlock(&endp->mutex);
    return busy;
}

// ---------------------------------------------------------------------------
// Sending, the poll loop and waiting

int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg, unsigned) {
    // Queues a message and sends what the socket takes at once. On success the message belongs to
    // the endpoint until it completes. Busy or no connection returns it to the caller with the
    // connections untouched.
    OST_ASSERT(ctx != nullptr && endp != nullptr && msg != nullptr);
    OST_ASSERT_MSG(msg->magic == XCOMM_MAGIC, "msg->magic == 0xfeedface");
    OST_ASSERT(msg->sgl_ents >= 0 && msg->sgl_ents <= XCOMM_MAX_SGL);
    OST_ASSERT(msg->hdr.type >= XCOMM_MSG_REQ && msg->hdr.type <= XCOMM_MSG_NOACK &&
               msg->hdr.type != XCOMM_MSG_ACK);
    // A message still holding a slot is in flight and must not be queued a second time.
    OST_ASSERT(msg->pmsg == nullptr);
    uint64_t len = 0;
    for (int i = 0; i < msg->sgl_ents; i++) len += msg->sgl[i].iov_len;
    OST_ASSERT(len <= XCOMM_MAX_DATA_LEN);
    ost_mutex_lock(&endp->mutex);
    // There is no waiting for a slot: at the limit the caller has to collect completions before it
    // tries again.
    if (list_empty(&endp->free_slot_list)) {
        endp->stats.busy_refused++;
        ost_mutex_unlock(&endp->mutex);
        return XCOMM_ERR_BUSY;
    }
    insert_pending(endp, msg);
    // The slot number is the message's name on the wire. A request also puts it into rpc_id, where
    // its reply must repeat it; in a reply rpc_id is left as the caller set it.
    msg->hdr.msg_id = uint16_t(msg->pmsg->slot);
    if (msg->hdr.type == XCOMM_MSG_REQ) msg->hdr.rpc_id = uint16_t(msg->pmsg->slot);
    // 70000 bytes of data give sz_l 4464, sz_u 1 and a total_len of 70024.
    msg->hdr.sz_l = uint16_t(len & 0xFFFF);
    msg->hdr.sz_u = uint8_t(len >> 16);
    msg->total_len = int32_t(len) + XCOMM_HDR_SIZE;
    xcomm_fd_t *fd = select_send_fd(endp, msg);
    if (fd == nullptr) {
        remove_pending(endp, msg->pmsg);
        msg->status = XCOMM_STS_DONE;
        ost_mutex_unlock(&endp->mutex);
        return XCOMM_ERR_FD;
    }
    msg->fd = fd;
    msg->done_len = 0;
    msg->rsp = nullptr;
    // Counted before sending, as next_unsent finds nothing on a connection whose count is 0.
    fd->unsent++;
    int rc = send_handler(endp, fd);
    // The rest stays queued and goes out from the poll loop, so for the caller the message is on
    // its way.
    if (rc == XCOMM_ERR_PARTIAL_WRITE) rc = 0;
    if (rc != 0) {
        XERR("%s: send message error = %d\n", __func__, rc);
        // The message is taken off first, so that the shutdown below does not also complete it as
        // cancelled; the caller learns of the failure from rc. Other messages of the connection
        // are cancelled.
        if (msg->pmsg != nullptr) remove_pending(endp, msg->pmsg);
        if (fd->send_msg == msg) {
            fd->send_msg = nullptr;
            fd->send_state = 0;
        }
        xcomm_fd_shutdown(endp, fd);
    }
    ost_mutex_unlock(&endp->mutex);
    return rc;
}

namespace {

// Empties the endpoint's wake descriptor (non-blocking: reads until none is
// left).
void drain_wake(int fd) {
    // Several wake-ups collapse into one. The descriptor has to be non-blocking, or the last read
    // would hang.
    uint64_t buf[8];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// xcomm_select; *woken tells whether the wake descriptor ended the wait.
int select_once(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *limit, bool *woken) {
    // One pass of the poll loop: drop connections past their time, send what is queued, poll
    // without the mutex, then receive and send where sockets are ready. The poll tables belong to
    // the endpoint, so one thread at a time may run it.
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    *woken = false;
    ost_mutex_lock(&endp->mutex);
    if (!(endp->state & XCOMM_ENDP_INIT)) {
        ost_mutex_unlock(&endp->mutex);
        return XCOMM_ERR_ENDP;
    }
    // An endpoint that neither connected nor listens becomes a server on its first poll.
    if (!(endp->state & (XCOMM_ENDP_LISTEN | XCOMM_ENDP_CONNECTED))) {
        int rc = listen_locked(endp);
        if (rc != 0) {
            ost_mutex_unlock(&endp->mutex);
            return rc;
        }
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const int64_t now_ms = endp->admit_timeout_ms > 0 ? xcomm_now_ms() : 0;
    for (xcomm_link_t *l = endp->active_fd_list.next; l != &endp->active_fd_list;) {
        // Saved before the shutdown, which moves the record to the free list.
        xcomm_link_t *next = l->next;
        xcomm_fd_t *fd = CONTAINER_OF(l, xcomm_fd_t, link);
        // Admission is the owner's decision and is timed from accept on the monotonic clock; the
        // negotiate timeout below covers just the handshake of the transport.
        if (endp->admit_timeout_ms > 0 && !fd->admitted && !is_listen_fd(endp, fd) &&
            now_ms - fd->accepted_ms > endp->admit_timeout_ms) {
            char lt[64], rt[64];
            XNOTICE("%s: not admitted in time local: %s remote:%s\n", __func__,
                    svc_text(&fd->local, lt, sizeof lt), svc_text(&fd->remote, rt, sizeof rt));
            xcomm_fd_shutdown(endp, fd);
        } else if ((fd->state & XCOMM_FD_ACCEPTED) && now.tv_sec - fd->changed.tv_sec > kNegotiateTimeoutSec) {
            char lt[64], rt[64];
            XWARN("%s: negotiate timeout local: %s remote:%s\n", __func__,
                  svc_text(&fd->local, lt, sizeof lt), svc_text(&fd->remote, rt, sizeof rt));
            xcomm_fd_shutdown(endp, fd);
        }
        l = next;
    }
    // Poll entries and the connections they belong to, in list order.
    const uint64_t sent_before = sent_count(endp);
    xcomm_fd_t **polled = endp->poll_fds;
    int n = 0;
    bool buffered = false;
    for (xcomm_link_t *l = endp->active_fd_list.next; l != &endp->active_fd_list;) {
        xcomm_link_t *next = l->next;
        xcomm_fd_t *fd = CONTAINER_OF(l, xcomm_fd_t, link);
        // Flushes queued acknowledgements and leftovers of earlier sends before anything waits;
        // POLLOUT is requested only if the socket could not take everything.
        int rc = send_handler(endp, fd);
        short events = POLLIN;
        if (rc == XCOMM_ERR_PARTIAL_WRITE) {
            events = POLLIN | POLLOUT;
        } else if (rc != 0 && rc != XCOMM_ERR_NOMSG) {
            xcomm_fd_shutdown(endp, fd);
            ost_mutex_unlock(&endp->mutex);
            return rc;
        }
        int sock = fd->sock;
        if (fd->ssl && xcomm_ssl_staged(fd)) {
            // The socket is the I/O stage's: wait on the stage instead.
            if (xcomm_ssl_ready(fd, events, true) != 0) buffered = true;
            sock = xcomm_ssl_poll_fd(fd);
            events = POLLIN;
        } else if (fd->ssl && xcomm_ssl_pending(fd)) {
            buffered = true;
        }
        // Input may already be in the stage or in the TLS layer, where poll on the socket would
        // not notice it; such a pass must not block.
        if (fd->rx_ready) buffered = true;
        endp->pfds[n] = {sock, events, 0};
        polled[n++] = fd;
        l = next;
    }
    ost_mutex_unlock(&endp->mutex);
    gettimeofday(&endp->last_select, nullptr);
    // The reference for the time left after a signal; last_select moves on with each round, this
    // stays.
    struct timeval started = endp->last_select;
    if (n == 0) {
        XWARN("%s: fds_in_set is empty\n", __func__);
        return XCOMM_ERR_NOCONN;
    }
    // The wake descriptor last, with no connection of its own.
    const int wake_fd = endp->wake_fd;
    int polled_n = n;
    if (wake_fd >= 0) {
        endp->pfds[polled_n] = {wake_fd, POLLIN, 0};
        polled[polled_n++] = nullptr;
    }
    // Rounded up, so that a wait never ends before its limit.
    long total_ms = limit ? limit->tv_sec * 1000L + (limit->tv_usec + 999) / 1000L : -1;
    // Messages that went out in the pass above are progress: the caller
    // looks at them before anything waits.
    if (sent_count(endp) != sent_before) buffered = true;
    long timeout = buffered ? 0 : total_ms;
    // A client with input it can read without waiting reads it at once; a
    // server still looks at all its sockets so that none is starved.
    bool skip_poll = buffered && !(endp->state & XCOMM_ENDP_LISTEN);
    // Results of the previous pass are still in the table; cleared, they cannot be taken for new
    // events.
    if (skip_poll)
        for (int i = 0; i < polled_n; i++) endp->pfds[i].revents = 0;
    for (; !skip_poll;) {
        endp->stats.polls++;
        int r = counted_poll(endp->pfds, nfds_t(polled_n), int(timeout));
        // With buffered input a result of 0 is no timeout, as the connections still have work to
        // do.
        if (r > 0 || (r == 0 && buffered)) break;
        if (r == 0) return XCOMM_ERR_TIMEOUT;
        int e = errno;
        if (e != EINTR) {
            XWARN("%s: select - errno: %d, errmsg: %s\n", __func__, e, strerror(e));
            return XCOMM_ERR_BADSEL;
        }
        // Looked at just after a signal, so the flag takes effect through the interruption of the
        // poll.
        if (ctx->intr) return XCOMM_ERR_INTR;
        if (endp->state & XCOMM_ENDP_SHUTDOWN) return XCOMM_ERR_NOCONN;
        if (total_ms >= 0) {
            // After an unrelated signal only the rest of the limit is waited for.
            timeout = total_ms - elapsed_ms(&started);
            if (timeout < 0) timeout = 0;
        }
        gettimeofday(&endp->last_select, nullptr);
    }
    if (polled_n > n && (endp->pfds[n].revents & POLLIN)) {
        drain_wake(wake_fd);
        *woken = true;
    }
    ost_mutex_lock(&endp->mutex);
    for (int i = 0; i < n; i++) {
        xcomm_fd_t *fd = polled[i];
        // The mutex was free during the poll, so another thread may have closed the connection, or
        // its record may already serve a new one; the socket comparison below catches the latter.
        if (!(fd->state & XCOMM_FD_ACTIVE)) continue;
        bool staged = fd->ssl && xcomm_ssl_staged(fd);
        if ((staged ? xcomm_ssl_poll_fd(fd) : fd->sock) != endp->pfds[i].fd) continue;
        short rev = endp->pfds[i].revents;
        // For a staged connection the polled descriptor is just a doorbell: it is reset, and the
        // real readiness is taken from the stage.
        if (staged) {
            if (rev & POLLIN) xcomm_ssl_woken(fd);
            rev = xcomm_ssl_ready(fd, POLLIN | POLLOUT, false);
        }
        // Hang-ups and errors count as input, because the read that follows finds out what
        // happened and ends the connection in the usual way.
        bool input = (rev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) || fd->rx_ready ||
                     (fd->ssl && xcomm_ssl_pending(fd));
        if (input) {
            XTRACE("%s: entering xcomm_recv_handler %p \n", __func__, static_cast<void *>(fd));
            int rc = recv_handler(ctx, endp, fd);
            if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_THROTTLE) {
                XTRACE("%s: xcomm_recv_handler %p %d \n", __func__, static_cast<void *>(fd), rc);
                // The pass stops at the first failed connection. Others that are ready lose
                // nothing, as poll reports them again next time.
                xcomm_fd_shutdown(endp, fd);
                ost_mutex_unlock(&endp->mutex);
                return rc;
            }
            XTRACE("%s: xcomm_recv_handler %p rc=%d\n", __func__, static_cast<void *>(fd), rc);
        }
        // Receiving may have changed the connection, so its state is tested once more before the
        // leftovers are sent.
        if ((fd->state & XCOMM_FD_ACTIVE) && (rev & POLLOUT)) {
            int rc = send_handler(endp, fd);
            if (rc != 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_PARTIAL_WRITE) {
                xcomm_fd_shutdown(endp, fd);
                ost_mutex_unlock(&endp->mutex);
                return rc;
            }
        }
    }
    ost_mutex_unlock(&endp->mutex);
    return 0;
}

}  // namespace

int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *limit) {
    bool woken = false;
    return select_once(ctx, endp, limit, &woken);
}

// Waits for a given message (*pmsg set), the next completed one (*pmsg null), or just one
// successful pass (pmsg null). A message returned is off the completed list and belongs to the
// caller. A null limit waits as long as it takes.
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **pmsg,
                    struct timeval *limit, int only_if_pending) {
    OST_ASSERT(ctx != nullptr && endp != nullptr);
    XTRACE("%s: entry msg: %p\n", __func__, pmsg ? static_cast<void *>(*pmsg) : nullptr);
    // The limit holds for the whole wait: bytes that trickle in (a message
    // that arrives a little at a time) do not start it again.
    const bool timed = limit != nullptr && limit != XCOMM_QUEUE_POLL;
    const int64_t deadline_us =
        timed ? now_us() + int64_t(limit->tv_sec) * 1000000 + int64_t(limit->tv_usec) : 0;
    bool waited = false;
    for (;;) {
        ost_mutex_lock(&endp->mutex);
        // A server busy with a backlog of completed messages may not poll for a long time; a pass
        // that does not wait keeps its connections served.
        if ((endp->state & XCOMM_ENDP_LISTEN) && endp->completed_cnt > 0 &&
            elapsed_ms(&endp->last_select) >= kServerSelectWarnSec * 1000L) {
            ost_mutex_unlock(&endp->mutex);
            XNOTICE("%s: server failed to select for new msgs within %d seconds\n", __func__,
                    kServerSelectWarnSec);
            struct timeval zero = {0, 0};
            int rc = xcomm_select(ctx, endp, &zero);
            if (rc < 0 && rc != XCOMM_ERR_TIMEOUT) return rc;
            ost_mutex_lock(&endp->mutex);
        }
        if (pmsg != nullptr) {
            xcomm_msg_t *want = *pmsg;
            for (xcomm_link_t *l = endp->completed_list.next; l != &endp->completed_list;
                 l = l->next) {
                xcomm_msg_t *m = CONTAINER_OF(l, xcomm_msg_t, link);
                if (want != nullptr && m != want) continue;
                // The connection still has a message partly sent, so its next request is held back
                // until that is out. Other connections are not affected.
                if ((endp->state & XCOMM_ENDP_LISTEN) && m->hdr.type == XCOMM_MSG_REQ &&
                    m->fd != nullptr && m->fd->send_state == 1)
                    continue;
                list_remove(&m->link);
                endp->completed_cnt--;
                *pmsg = m;
                ost_mutex_unlock(&endp->mutex);
                XTRACE("%s: exit: msg: %p, rc: 0\n", __func__, static_cast<void *>(m));
                return 0;
            }
            // Nothing in flight can complete any more, so waiting would be pointless for a caller
            // that set this flag.
            if (only_if_pending && list_empty(&endp->pending_list)) {
                XERR("%s: exited with msg: %p with no msg\n", __func__, static_cast<void *>(want));
                ost_mutex_unlock(&endp->mutex);
                return XCOMM_ERR_NOMSG;
            }
        }
        ost_mutex_unlock(&endp->mutex);
        // Looks at the queue without touching the network. The result is 0 here too and *pmsg is
        // as it was, so a caller that passed null finds null.
        if (limit == XCOMM_QUEUE_POLL) {
            XTRACE("%s: exit: msg: %p, wait: XCOMM_QUEUE_POLL\n", __func__,
                   pmsg ? static_cast<void *>(*pmsg) : nullptr);
            return 0;
        }
        struct timeval left = {0, 0};
        if (timed) {
            int64_t us = deadline_us - now_us();
            // The limit ends the wait only after a pass has run, so even a limit of 0 polls once.
            if (us <= 0 && waited) {
                XTRACE("%s: exit: msg: %p, limit reached\n", __func__, nullptr);
                return XCOMM_ERR_TIMEOUT;
            }
            if (us < 0) us = 0;
            left = {time_t(us / 1000000), suseconds_t(us % 1000000)};
        }
        XTRACE("%s: calling xcomm_select: %p\n", __func__, static_cast<void *>(endp));
        bool woken = false;
        int rc = select_once(ctx, endp, timed ? &left : limit, &woken);
        waited = true;
        // The owner has work of its own: the wait ends as if its limit had passed.
        if (rc == 0 && woken) return XCOMM_ERR_TIMEOUT;
        // A pass can end in a timeout slightly before the deadline; the rest is then waited for.
        if (rc == XCOMM_ERR_TIMEOUT && timed && now_us() < deadline_us) continue;
        if (rc < 0) {
            XTRACE("%s: exit: msg: %p, rc: %d\n", __func__, nullptr, rc);
            return rc;
        }
        XTRACE("%s: successful return from xcomm_select: %p\n", __func__, static_cast<void *>(endp));
        // Without a message to look for, one good pass is the result; otherwise the completed list
        // is searched again.
        if (pmsg == nullptr) return 0;
    }
}

// ---------------------------------------------------------------------------
// Limits of a client's waits

void xcomm_set_peer_timeout(int sec) { g_peer_timeout_sec = sec > 0 ? sec : 0; }
int xcomm_get_peer_timeout() { return g_peer_timeout_sec.load(); }

// Counts from an arbitrary start and is unaffected by changes of the wall clock, so values serve
// for differences and deadlines, not as dates.
int64_t xcomm_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void xcomm_count_wait_ms(int64_t ms) {
    // Counts just while this thread has a set-up running, so that waits outside one do not use up
    // a later budget.
    if (t_setup_budget_ms != 0 && ms > 0) t_setup_waited_ms += ms;
}

xcomm_setup_scope::xcomm_setup_scope() {
    int sec = xcomm_get_peer_timeout();
    // The outermost scope starts the budget and owns it; a nested one shares it, so a set-up made
    // of several steps gets the time once and not per step.
    if (t_setup_budget_ms == 0 && sec > 0) {
        t_setup_budget_ms = int64_t(sec) * 1000;
        t_setup_waited_ms = 0;
        own = true;
    }
}

xcomm_setup_scope::~xcomm_setup_scope() {
    if (own) {
        t_setup_budget_ms = 0;
        t_setup_waited_ms = 0;
    }
}

// Turns the limit valid now into a fixed deadline for this thread. A nested scope asks the same
// function, which already respects the outer deadline, so it cannot extend it.
xcomm_exchange_scope::xcomm_exchange_scope() : saved(t_exchange_deadline_ms) {
    long ms = xcomm_wait_limit_ms(-1);
    if (ms >= 0) t_exchange_deadline_ms = xcomm_now_ms() + ms;
}

// Restores the outer deadline, or 0 if there was none, so scopes have to end in reverse order, as
// automatic objects do.
xcomm_exchange_scope::~xcomm_exchange_scope() { t_exchange_deadline_ms = saved; }

// The smallest of four limits: the peer timeout, the caller's cap, the waiting time left to the
// set-up and the time to the exchange deadline. -1 means that none applies. With a 30 s timeout,
// cap 10000 and 4000 ms of budget left, the result is 4000.
long xcomm_wait_limit_ms(long cap) {
    long ms = -1;
    int sec = g_peer_timeout_sec.load();
    if (sec > 0) ms = long(sec) * 1000L;
    // A negative cap stands for no cap; 0 is a real one and allows no waiting.
    if (cap >= 0 && (ms < 0 || cap < ms)) ms = cap;
    // What is left of the running set-up's waiting time and of the exchange
    // in progress; -1: neither is running.
    long left = -1;
    if (t_setup_budget_ms != 0)
        left = long(std::max<int64_t>(t_setup_budget_ms - t_setup_waited_ms, 0));
    if (t_exchange_deadline_ms != 0) {
        long to_deadline = long(std::max<int64_t>(t_exchange_deadline_ms - xcomm_now_ms(), 0));
        if (left < 0 || to_deadline < left) left = to_deadline;
    }
    // left may be 0 when the time is used up: the result then is 0, a wait that ends at once, and
    // not -1, which would wait without limit.
    if (left >= 0 && (ms < 0 || left < ms)) ms = left;
    return ms;
}

int xcomm_wait_sock(int sock, short events, long ms) { return wait_sock(sock, events, ms); }
