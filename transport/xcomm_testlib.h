// Test helpers for the framed transport: a server endpoint of this library
// run on its own thread that answers every request with the request's bytes
// reversed, raw-socket helpers for scripted peers, and header building.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/test_wait.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

namespace xtest {

// Fields are kept in host byte order. wire() and parse() convert to and from a 24-byte header with
// every multi-byte field sent high byte first. A payload length is split across two fields, with
// bits 16 to 23 in sz_u and the low 16 bits in sz_l.
struct Hdr {
    uint8_t type = 0, sz_u = 0;
    uint16_t sz_l = 0, rpc_id = 0, msg_id = 0;
    uint32_t seq_no = 0, gen_no = 0;
    uint64_t tag = 0;
};

// The size fields are sent exactly as the caller set them and are not derived from data, so a
// scripted peer can announce one length and send another.
inline std::string wire(const Hdr &h, const std::string &data = "") {
    uint8_t b[24];
    b[0] = h.type;
    b[1] = h.sz_u;
    b[2] = uint8_t(h.sz_l >> 8), b[3] = uint8_t(h.sz_l);
    b[4] = uint8_t(h.rpc_id >> 8), b[5] = uint8_t(h.rpc_id);
    b[6] = uint8_t(h.msg_id >> 8), b[7] = uint8_t(h.msg_id);
    // The shift goes 24, 16, 8, 0, so a seq_no of 0x01020304 fills bytes 8 to 11 with 01 02 03 04.
    for (int i = 0; i < 4; i++) b[8 + i] = uint8_t(h.seq_no >> (24 - 8 * i));
    for (int i = 0; i < 4; i++) b[12 + i] = uint8_t(h.gen_no >> (24 - 8 * i));
    for (int i = 0; i < 8; i++) b[16 + i] = uint8_t(h.tag >> (56 - 8 * i));
    return std::string(reinterpret_cast<char *>(b), 24) + data;
}

inline Hdr data_hdr(uint8_t type, uint32_t seq, const std::string &data, uint16_t rpc = 0,
                    uint16_t mid = 0) {
    Hdr h;
    h.type = type;
    // For 70000 bytes (0x11170) sz_u becomes 1 and sz_l 0x1170. The two fields hold 24 bits
    // together, so data must stay below 16 MiB for the length to be right.
    h.sz_u = uint8_t(data.size() >> 16);
    h.sz_l = uint16_t(data.size());
    h.seq_no = seq;
    h.rpc_id = rpc;
    h.msg_id = mid;
    return h;
}

// Here the size fields carry a fixed 1 and the flags instead of a payload length, so data_hdr()
// cannot build this header.
inline Hdr negotiate(uint16_t rpc_id, uint16_t flags = 0, uint16_t msg_id = 0xFFFF) {
    Hdr h;
    h.type = 6;
    h.sz_u = 1;
    h.sz_l = flags;
    h.rpc_id = rpc_id;
    h.msg_id = msg_id;
    h.gen_no = 1;
    return h;
}

// Returns a connected blocking socket that the caller must close, or -1 when the connection fails.
inline int dial(const char *ip, uint32_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Listening socket on ip with a system-chosen port.
inline int listen_any(const char *ip, uint32_t *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    // The address was bound with port 0, so the real port is known only after bind and has to be
    // read back. On failure *port is left untouched.
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// send may accept only part of the buffer, so the loop resumes at off until everything is handed
// over. False can therefore mean that some bytes were already sent.
inline bool send_all(int s, const std::string &b) {
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would end the test process.
        ssize_t n = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// Reads exactly n bytes (or fewer on end of stream, or after the long
// limit on a live peer).
inline std::string recv_n(int s, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        pollfd p{s, POLLIN, 0};
        // The limit applies to each wait, not to the whole read, so a peer that keeps sending
        // small pieces can hold this call longer.
        if (poll(&p, 1, int(test_wait::kPeerLimitMs)) <= 0) break;
        // Asking for no more than the missing bytes leaves later data in the socket for the next
        // call. With n = 5000 and a full first read of 4096, the second asks for 904.
        ssize_t r = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

// Needs at least 24 bytes and does not check, so callers of recv_n() must test the length of a
// short read first. Bytes after the header are ignored.
inline Hdr parse(const std::string &b) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(b.data());
    Hdr h;
    h.type = p[0];
    h.sz_u = p[1];
    h.sz_l = uint16_t(p[2] << 8 | p[3]);
    h.rpc_id = uint16_t(p[4] << 8 | p[5]);
    h.msg_id = uint16_t(p[6] << 8 | p[7]);
    for (int i = 0; i < 4; i++) h.seq_no = h.seq_no << 8 | p[8 + i];
    for (int i = 0; i < 4; i++) h.gen_no = h.gen_no << 8 | p[12 + i];
    for (int i = 0; i < 8; i++) h.tag = h.tag << 8 | p[16 + i];
    return h;
}

inline std::string msg_bytes(xcomm_msg_t *m) {
    std::string s;
    for (int i = 0; i < m->sgl_ents; i++)
        s.append(static_cast<char *>(m->sgl[i].iov_base), m->sgl[i].iov_len);
    return s;
}

// Sets only the type and tag. A reply also needs its rpc_id and fd filled in before sending, as
// handle() does.
inline xcomm_msg_t *make_msg(uint8_t type, const std::string &data, uint64_t tag = 0) {
    xcomm_msg_t *m = xcomm_new_msg(uint32_t(data.size()));
    if (!data.empty()) memcpy(xcomm_msg_data(m), data.data(), data.size());
    m->hdr.type = type;
    m->hdr.tag = tag;
    return m;
}

// Takes every completed message off an endpoint and releases it (and replies).
inline void drain(xcomm_ctx_t *ctx, xcomm_endp_t *endp) {
    for (;;) {
        xcomm_msg_t *m = nullptr;
        if (xcomm_endp_wait(ctx, endp, &m, XCOMM_QUEUE_POLL, 0) != 0 || m == nullptr) return;
        // The reply is reachable only through m, so it must be released first.
        if (m->rsp) xcomm_release_msg(m->rsp);
        xcomm_release_msg(m);
    }
}

// A server endpoint of this library answering requests on its own thread.
struct EchoServer {
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    std::thread th;
    std::atomic<bool> stop{false};
    // Guards errors and oneway, which the server thread appends to while the test thread reads
    // them through errs() and got().
    std::mutex mu;
    std::vector<int> errors;         // wait failures other than time-outs
    std::vector<std::string> oneway; // data of type 3 and 5 messages
    uint32_t port = 0;
    bool running = false;

    // Returns 0 or the failing transport code.
    int start(const char *bind, int conns = 4, int oreqs = 64, const char *tls_dir = nullptr,
              bool required = false) {
        // A failing step returns at once with running still false. shutdown() then skips the join
        // and uses endp.fds and ctx.endp_list.next to decide what to take down.
        int rc = xcomm_ctx_init(&ctx);
        if (rc) return rc;
        rc = xcomm_endp_init(&ctx, &endp, bind, conns, oreqs, 0, 0);
        if (rc) return rc;
        if (tls_dir) {
            rc = xcomm_ssl_initialize_config(tls_dir, &endp);
            if (rc) return rc;
            if (required) endp.tls_flags |= XCOMM_TLS_REQUIRED;
        }
        rc = xcomm_endp_listen(&ctx, &endp);
        if (rc) return rc;
        // Stored before the thread starts, so the caller can read it without locking once start()
        // returns.
        port = xcomm_endp_local_port(&endp);
        running = true;
        th = std::thread([this] { run(); });
        return 0;
    }

    // Takes ownership of m. A request whose status is not done gets no reply and is just released
    // at the end.
    void handle(xcomm_msg_t *m) {
        if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_STS_DONE) {
            std::string d = msg_bytes(m);
            std::string r(d.rbegin(), d.rend());
            xcomm_msg_t *rsp = make_msg(XCOMM_MSG_RSP, r, m->hdr.tag);
            // The reply names its request by carrying the request's msg_id in rpc_id, along with
            // the same tag and fd. All of these are read before m is released.
            rsp->hdr.rpc_id = m->hdr.msg_id;
            rsp->fd = m->fd;
            xcomm_release_msg(m);
            int rc;
            // While the send reports busy, rsp still belongs to this loop, which waits up to 10 ms
            // in xcomm_select before trying the same message again.
            while ((rc = xcomm_send_msg(&ctx, &endp, rsp, 0)) == XCOMM_ERR_BUSY) {
                timeval tv{0, 10000};
                xcomm_select(&ctx, &endp, &tv);
            }
            if (rc != 0) xcomm_release_msg(rsp);
            return;
        }
        // Received one-way messages (their status may read cancelled when the
        // peer closed before this thread took them).
        if (m->hdr.type == XCOMM_MSG_ONEWAY || m->hdr.type == XCOMM_MSG_NOACK) {
            std::lock_guard<std::mutex> g(mu);
            oneway.push_back(msg_bytes(m));
        }
        xcomm_release_msg(m);
    }

    void run() {
        while (!stop.load()) {
            xcomm_msg_t *m = nullptr;
            // The 20 ms limit lets the loop look at stop regularly even when no traffic arrives. A
            // time-out is therefore normal and is not recorded as an error.
            timeval tv{0, 20000};
            int rc = xcomm_endp_wait(&ctx, &endp, &m, &tv, 0);
            if (rc == 0 && m) {
                handle(m);
            } else if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
                std::lock_guard<std::mutex> g(mu);
                errors.push_back(rc);
            }
        }
    }

    std::vector<int> errs() {
        std::lock_guard<std::mutex> g(mu);
        return errors;
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> g(mu);
        return oneway;
    }

    void shutdown() {
        if (running) {
            // The thread uses ctx and endp without a lock, so it must be joined before anything
            // below touches them.
            stop = true;
            th.join();
            running = false;
        }
        if (endp.fds) {
            drain(&ctx, &endp);
            xcomm_endp_shutdown(&ctx, &endp);
            drain_after_shutdown();
        }
        if (ctx.endp_list.next) {
            xcomm_ctx_shutdown(&ctx);
            // Zeroing clears endp_list.next, so the later call from the destructor does not shut
            // the context down twice.
            memset(&ctx, 0, sizeof ctx);
        }
    }
    // Messages cancelled by the shutdown itself stay on the completed list.
    void drain_after_shutdown() {
        // The list is circular with its head inside endp, and it is empty when the head points to
        // itself.
        xcomm_link_t *h = &endp.completed_list;
        while (h->next != h) {
            xcomm_link_t *l = h->next;
            // The link is embedded in the message, so it is taken out of the list before the
            // message is released. Stepping back by the offset of link gives the message's
            // address.
            l->prev->next = l->next;
            l->next->prev = l->prev;
            xcomm_msg_t *m =
                reinterpret_cast<xcomm_msg_t *>(reinterpret_cast<char *>(l) - offsetof(xcomm_msg_t, link));
            xcomm_release_msg(m);
        }
    }
    ~EchoServer() { shutdown(); }
};

// A client endpoint of this library.
struct Client {
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    bool up = false;
    int open(const std::string &remote, int oreqs = 64, const char *tls_dir = nullptr,
             bool required = false, bool host_check = true) {
        int rc = xcomm_ctx_init(&ctx);
        if (rc) return rc;
        // Set as soon as the context exists, so close() still cleans up when a later step of
        // open() fails.
        up = true;
        rc = xcomm_endp_init(&ctx, &endp, nullptr, 1, oreqs, 0, 0);
        if (rc) return rc;
        if (tls_dir) {
            rc = xcomm_ssl_initialize_config(tls_dir, &endp);
            if (rc) return rc;
            if (required) endp.tls_flags |= XCOMM_TLS_REQUIRED;
            xcomm_ssl_set_host_check(&endp, host_check);
        }
        return xcomm_endp_open(&ctx, &endp, remote.c_str());
    }
    void close() {
        if (!up) return;
        if (endp.fds) drain(&ctx, &endp);
        if (endp.fds) xcomm_endp_shutdown(&ctx, &endp);
        xcomm_link_t *h = &endp.completed_list;
        // The extra null test covers an open() that failed before the list was set up, when endp
        // is still all zero.
        while (h->next && h->next != h) {
            xcomm_link_t *l = h->next;
            l->prev->next = l->next;
            l->next->prev = l->prev;
            xcomm_msg_t *m =
                reinterpret_cast<xcomm_msg_t *>(reinterpret_cast<char *>(l) - offsetof(xcomm_msg_t, link));
            if (m->rsp) xcomm_release_msg(m->rsp);
            xcomm_release_msg(m);
        }
        // The context goes last, after its endpoint is shut down and the leftover messages are
        // released.
        xcomm_ctx_shutdown(&ctx);
        up = false;
    }
    ~Client() { close(); }
};

}  // namespace xtest
