// MI remote-call client: MI frame layout, the client record and the
// request/reply exchange. See ost_mi.h for the invariants it keeps.
#include "transport/ost_mi.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "transport/pthread_locks.h"
#include "transport/xcomm_ssl.h"

namespace {

constexpr int kOutstandingRequests = 256;
constexpr uint16_t kDefaultPort = 4647;
constexpr const char *kServiceName = "ost_mi_client";

// Read once per session, while ost_mi_client_init sets up TLS. A later change through
// ost_mi_set_tls_host_check therefore affects sessions opened afterwards, not endpoints that are
// already configured.
std::atomic<bool> g_tls_host_check{true};

// Takes a finished request off the endpoint's completed list.
void reclaim(ost_mi_client_t *client, xcomm_msg_t *msg) {
    // xcomm_endp_wait takes the address of a message pointer, so it gets a local copy and the
    // caller's own pointer stays as it was.
    xcomm_msg_t *m = msg;
    xcomm_endp_wait(&client->ctx, &client->endp, &m, XCOMM_QUEUE_POLL, 0);
}

// Sends the request and waits for its reply; the reply hangs off msg->rsp.
// On return msg is no longer held by the transport.
int ost_mi_sync_rpc(ost_mi_client_t *client, xcomm_msg_t *msg) {
    // Nothing has been queued at this point, so the caller can release msg straight away.
    if (!client->transport || client->endp.fds == nullptr) return XCOMM_ERR_NOCONN;
    int rc;
    do {
        // Set again on each pass, so that a retry after XCOMM_ERR_BUSY also goes out as a request.
        msg->hdr.type = XCOMM_MSG_REQ;
        rc = xcomm_send_msg(&client->ctx, &client->endp, msg, 0);
    } while (rc == XCOMM_ERR_BUSY);
    if (rc < 0) return rc;
    xcomm_msg_t *m = msg;
    // The wait for the whole reply (and for the rest of the request to go
    // out) is bounded by the limit of a wait on the appliance.
    long ms = xcomm_wait_limit_ms(-1);
    // The clock starts after the send loop, so time spent retrying a busy endpoint does not count
    // against the limit.
    int64_t start = xcomm_now_ms();
    for (;;) {
        struct timeval limit = {0, 0};
        // What is left is worked out afresh on each pass, so a wait that ends early does not
        // restart the full limit. A negative ms means no limit: left stays -1 and the wait gets a
        // null timeout.
        long left = ms < 0 ? -1 : ms - long(xcomm_now_ms() - start);
        if (ms >= 0 && left <= 0) {
            rc = XCOMM_ERR_TIMEOUT;
            break;
        }
        // Splits milliseconds into seconds and microseconds: with ms 30000 and 12500 already gone,
        // left is 17500 and limit becomes {17, 500000}.
        if (left >= 0) limit = {left / 1000, (left % 1000) * 1000};
        rc = xcomm_endp_wait(&client->ctx, &client->endp, &m, left >= 0 ? &limit : nullptr, 1);
        // A timeout of a single wait is not final. The loop goes round, and the check on left
        // decides whether the whole limit is used up.
        if (rc != XCOMM_ERR_TIMEOUT) break;
    }
    // Success here means only that the wait ended without an error. transport_exchange still has
    // to look at the message status and at rsp before it uses the reply.
    if (rc >= 0) return 0;
    if (rc == XCOMM_ERR_TIMEOUT) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_ERROR,
                   "MI request to appliance %s: no answer within %.1f s, connection dropped\n",
                   client->endp.name, double(xcomm_now_ms() - start) / 1000.0);
    }
    if (msg->status != XCOMM_STS_PENDING) {
        // The connection went away: the request was cancelled onto the
        // completed list.
        reclaim(client, msg);
        return rc;
    }
    // The wait failed with the request still outstanding: the session cannot
    // go on. Closing the endpoint cancels the request; take it back by hand,
    // since the endpoint is gone.
    xcomm_endp_shutdown(&client->ctx, &client->endp);
    // Takes the request out of its doubly linked list. The neighbours must be joined first,
    // because linking msg to itself overwrites the pointers that lead to them. The self-link
    // leaves it as a list of one.
    msg->link.prev->next = msg->link.next;
    msg->link.next->prev = msg->link.prev;
    msg->link.next = msg->link.prev = &msg->link;
    return rc;
}

// The transport's frame exchange for sessions made by ost_mi_session.
int transport_exchange(void *arg, const unsigned char *frame, size_t frame_len,
                       unsigned char *reply, size_t reply_cap, size_t *reply_len) {
    // The argument is the client itself, which ost_mi_session stores in exchange_arg once the
    // record exists.
    auto *client = static_cast<ost_mi_client_t *>(arg);
    xcomm_msg_t *req = xcomm_new_msg(static_cast<uint32_t>(frame_len));
    if (req == nullptr) return DM_ERR_NOMEM;
    // The single memcpy below needs one contiguous segment of exactly the frame's size.
    OST_ASSERT_MSG(req->sgl_ents == 1 && req->sgl[0].iov_len == frame_len,
                   "req->sgl[0].iov_len == msz");
    memcpy(req->sgl[0].iov_base, frame, frame_len);
    int rc = ost_mi_sync_rpc(client, req);
    // Detaches the reply from the request, so that this function holds each of them separately and
    // releases each once at the end, on failure as well as on success.
    xcomm_msg_t *rsp = req->rsp;
    req->rsp = nullptr;
    // A cancelled request can end the wait without an error code. It is turned into
    // XCOMM_ERR_DROPPED, which exchange_frame logs as a cancellation.
    if (rc == 0 && (req->status == XCOMM_STS_CANCELLED || rsp == nullptr)) {
        rc = XCOMM_ERR_DROPPED;
    }
    if (rc == 0) {
        size_t len = 0;
        for (int i = 0; i < rsp->sgl_ents; i++) {
            size_t n = rsp->sgl[i].iov_len;
            // Copying stops at reply_cap but len keeps counting. With a capacity of 4096 and
            // segments of 3000 and 2000 bytes, 3000 and then 1096 bytes are copied and len ends at
            // 5000, so the caller can tell that the reply did not fit.
            if (len < reply_cap) {
                size_t take = n < reply_cap - len ? n : reply_cap - len;
                memcpy(reply + len, rsp->sgl[i].iov_base, take);
            }
            len += n;
        }
        *reply_len = len;
    }
    if (rsp != nullptr) xcomm_release_msg(rsp);
    if (req->ctx != nullptr) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING, "msg->ctx not NULL!\n");
    }
    xcomm_release_msg(req);
    return rc;
}

// Opens the client's context and endpoint. Returns 0, or the transport code
// with the failing step's name in *step.
int ost_mi_client_init(ost_mi_client_t *client, const char *host, int port, bool tls,
                       const char **step) {
    int rc = xcomm_ctx_init(&client->ctx);
    if (rc != 0) {
        *step = "xcomm_ctx_init failed";
        // A negative code passes through unchanged; a positive one is replaced by XCOMM_ERR_NAME.
        return rc < 0 ? rc : XCOMM_ERR_NAME;
    }
    // Set as soon as the context exists, so that ost_mi_shutdown closes the context even when one
    // of the later steps fails.
    client->transport = true;
    rc = xcomm_endp_init(&client->ctx, &client->endp, nullptr, 1, kOutstandingRequests,
                         htons(kDefaultPort), 0);
    if (rc != 0) {
        *step = "xcomm_endp_init failed";
        return rc;
    }
    client->endp.msgs_per_call = 1;
    if (client->tls_dir[0] != '\0') {
        rc = xcomm_ssl_initialize_config(client->tls_dir, &client->endp);
        if (rc != 0) {
            xcomm_endp_shutdown(&client->ctx, &client->endp);
            *step = "xcomm_ssl_initialize_config failed";
            return rc;
        }
        if (tls) client->endp.tls_flags |= XCOMM_TLS_REQUIRED;
        client->endp.verify_mode = 1;
        xcomm_ssl_set_host_check(&client->endp, g_tls_host_check.load());
    }
    // The endpoint name is "port@host": port 5000 and host "db1" give "5000@db1", while port 0
    // gives "ost_mi_client@db1", using the service name in place of a number.
    std::string name = port != 0 ? std::to_string(port) : std::string(kServiceName);
    name += "@";
    name += host;
    // The owner and the allocator must be in place before the endpoint is opened, because
    // ost_mi_msg_alloc finds the client through endp->owner.
    client->endp.owner = client;
    client->endp.alloc_msg = ost_mi_msg_alloc;
    // ost_mi_msg_alloc reads the MI type byte that follows the transport header, so the bytes
    // peeked have to cover both headers.
    client->endp.peek_sz = XCOMM_HDR_SIZE + OST_MI_HDR_SIZE;
    rc = xcomm_endp_open(&client->ctx, &client->endp, name.c_str());
    if (rc != 0) {
        // Only the endpoint is closed here; the context is left to ost_mi_shutdown, which
        // ost_mi_session calls on any failure.
        xcomm_endp_shutdown(&client->ctx, &client->endp);
        *step = "xcomm_endp_open failed";
        return rc;
    }
    return 0;
}

// The active, connected connection of the client's endpoint, or null.
xcomm_fd_t *connected_fd(ost_mi_client_t *client) {
    if (!client->transport || client->endp.fds == nullptr) return nullptr;
    for (int i = 0; i < client->endp.n_fds; i++) {
        xcomm_fd_t *fd = &client->endp.fds[i];
        if ((fd->state & XCOMM_FD_ACTIVE) && (fd->state & XCOMM_FD_CONNECTED)) return fd;
    }
    return nullptr;
}

// Builds a frame of the given type around the request, has it carried and
// checks the reply frame; see ost_mi_xdr_req.
int exchange_frame(ost_mi_client_t *client, uint8_t type, bool locked, const void *req,
                   int req_len, void *reply, int reply_len) {
    OST_ASSERT(client != nullptr);
    // A request that is too large gets its own code and a log line. The other bad lengths, and a
    // null buffer with a non-zero length, return DM_ERR_INVALID_LEN silently. A null buffer with
    // length 0 is accepted.
    if (req_len > OST_MI_BODY_SIZE) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING,
                   "request size (%d), exceeds limit (%d)\n", req_len, OST_MI_BODY_SIZE);
        return DM_ERR_BADMSG;
    }
    if (req_len < 0 || reply_len < 0 || reply_len > OST_MI_BODY_SIZE ||
        (req_len > 0 && req == nullptr) || (reply_len > 0 && reply == nullptr)) {
        return DM_ERR_INVALID_LEN;
    }

    // The frame goes out at full size whatever req_len is, so it starts zeroed: a 100-byte request
    // is followed by zeros up to the end of the frame, not by leftover heap contents.
    unsigned char *frame = static_cast<unsigned char *>(calloc(1, OST_MI_FRAME_SIZE));
    unsigned char *rsp = static_cast<unsigned char *>(malloc(OST_MI_FRAME_SIZE));
    if (frame == nullptr || rsp == nullptr) {
        free(frame);
        free(rsp);
        return DM_ERR_NOMEM;
    }
    ost_mi_hdr_t hdr = {};
    hdr.type = type;
    ost_mi_hdr_encode(&hdr, frame);
    if (req_len > 0) memcpy(frame + OST_MI_HDR_SIZE, req, static_cast<size_t>(req_len));

    size_t rsp_len = 0;
    // Held for the whole round trip, so requests made with locked set go out one at a time on this
    // client. It can be dropped before the reply is checked, since rsp is private to this call.
    if (locked) ost_mutex_lock(&client->req_lock);
    int rc = client->exchange(client->exchange_arg, frame, OST_MI_FRAME_SIZE, rsp,
                              OST_MI_FRAME_SIZE, &rsp_len);
    if (locked) ost_mutex_unlock(&client->req_lock);

    if (rc == XCOMM_ERR_DROPPED) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_ERROR, "req %p cancelled\n",
                   static_cast<void *>(frame));
    } else if (rc < 0) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING,
                   "ost_mi_sync_rpc failed - [%d]\n", rc);
    } else if (rsp_len != OST_MI_FRAME_SIZE) {
        // The reply is the server's input to us: refuse it rather than read
        // past what arrived.
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_ERROR,
                   "reply size (%zu), expected (%d)\n", rsp_len, OST_MI_FRAME_SIZE);
        rc = XCOMM_ERR_BADMSG;
    } else {
        ost_mi_hdr_t rhdr;
        ost_mi_hdr_decode(rsp, &rhdr);
        if (rhdr.type != OST_MI_TYPE_XDR && rhdr.type != OST_MI_TYPE_PING) {
            ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING, "bad msg[%d]\n",
                       rhdr.type);
            rc = XCOMM_ERR_BADMSG;
        } else {
            if (rhdr.status != 0) {
                ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING, "failed - [%d]\n",
                           rhdr.status);
            } else {
                ost_mi_log(client, __FILE__, __LINE__, OST_LOG_DEBUG, "ost_mi_xdr_req ok\n");
            }
            // The body is copied even when the server reports a non-zero status, so the caller may
            // find data in reply along with a failing return value. On the error paths above,
            // reply is left untouched.
            if (reply_len > 0) {
                memcpy(reply, rsp + OST_MI_HDR_SIZE, static_cast<size_t>(reply_len));
            }
            // From here the return value is the server's own status, not a transport code.
            rc = rhdr.status;
        }
    }
    free(frame);
    free(rsp);
    return rc;
}

}  // namespace

void ost_mi_hdr_encode(const ost_mi_hdr_t *hdr, unsigned char out[OST_MI_HDR_SIZE]) {
    // Going through an unsigned type gives negative values a defined byte pattern, sent high byte
    // first on any host: status -2 becomes 0xfffe and is stored as ff, fe.
    const uint16_t status = static_cast<uint16_t>(hdr->status);
    out[0] = hdr->type;
    out[1] = hdr->byte1;
    out[2] = static_cast<unsigned char>(status >> 8);
    out[3] = static_cast<unsigned char>(status & 0xff);
    memcpy(out + 4, hdr->tail, sizeof hdr->tail);
}

void ost_mi_hdr_decode(const unsigned char in[OST_MI_HDR_SIZE], ost_mi_hdr_t *hdr) {
    hdr->type = in[0];
    hdr->byte1 = in[1];
    // Reverses the encoding: bytes ff, fe combine to 65534, and the cast to a signed 16-bit value
    // gives back -2.
    hdr->status = static_cast<int16_t>(static_cast<uint16_t>((in[2] << 8) | in[3]));
    memcpy(hdr->tail, in + 4, sizeof hdr->tail);
}

int ost_mi_max_msg_size() { return OST_MI_BODY_SIZE; }
int get_ost_mi_xdr_req_size() { return OST_MI_FRAME_SIZE; }
int get_ost_mi_ping_req_size() { return OST_MI_FRAME_SIZE; }

// Makes a client that carries frames through the given exchange function and opens no connection:
// calloc leaves transport false, so ost_mi_shutdown skips the context. Returns null when exchange
// is null or memory runs out.
ost_mi_client_t *ost_mi_client_create(void *log_ctx, PgnLogFuncPtr_t log_func,
                                      const char *tls_dir, ost_mi_exchange_t exchange,
                                      void *exchange_arg) {
    if (exchange == nullptr) return nullptr;
    auto *client = static_cast<ost_mi_client_t *>(calloc(1, sizeof(ost_mi_client_t)));
    if (client == nullptr) return nullptr;
    // A null directory is stored as an empty string, so tls_dir is never null in a finished client
    // and ost_mi_client_init can test its first character directly.
    client->tls_dir = strdup(tls_dir != nullptr ? tls_dir : "");
    if (client->tls_dir == nullptr) {
        free(client);
        return nullptr;
    }
    client->log_func = log_func;
    client->log_ctx = log_ctx;
    client->exchange = exchange;
    client->exchange_arg = exchange_arg;
    ost_mutex_init(&client->req_lock);
    return client;
}

ost_mi_client_t *ost_mi_session(const char *host, int port, void *log_ctx,
                                PgnLogFuncPtr_t log_func, const char *tls_dir, bool tls,
                                int *errp) {
    OST_ASSERT(errp != nullptr);
    *errp = 0;
    ost_mi_client_t *client = ost_mi_client_create(log_ctx, log_func, tls_dir,
                                                   transport_exchange, nullptr);
    if (client == nullptr) {
        *errp = XCOMM_ERR_NOMEM;
        return nullptr;
    }
    // Can only be filled in now, because the client's address was not known when
    // ost_mi_client_create was called.
    client->exchange_arg = client;
    const char *step = "";
    xcomm_setup_scope deadline;
    int rc = 0;
    try {
        rc = ost_mi_client_init(client, host != nullptr ? host : "", port, tls, &step);
    } catch (...) {
        // A failed allocation: the client goes, the caller sees the exception.
        ost_mi_shutdown(client);
        throw;
    }
    if (rc != 0) {
        if (log_func != nullptr) {
            // The message is built and logged before ost_mi_shutdown, and it goes straight to the
            // caller's log function.
            std::string text = std::string(step) + ": " + ost_strerror(rc);
            log_func(log_ctx, OST_LOG_ERROR, __FILE__, __LINE__, "%s\n", text.c_str());
        }
        *errp = rc;
        ost_mi_shutdown(client);
        return nullptr;
    }
    return client;
}

void ost_mi_set_tls_host_check(bool on) { g_tls_host_check = on; }

// Relies on the endpoint's count of active connections, whereas connected_fd looks for one that
// has both the active and the connected bit.
bool ost_mi_client_is_connected(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    return client->transport && client->endp.fds != nullptr && client->endp.active_fds > 0;
}

bool ost_mi_client_is_tls(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    xcomm_fd_t *fd = connected_fd(client);
    return fd != nullptr && fd->ssl != nullptr;
}

char *ost_mi_client_remote_addr(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    xcomm_fd_t *fd = connected_fd(client);
    // Without a connection the result is still a heap string, so the caller gets an empty text
    // rather than null unless strdup itself fails.
    if (fd == nullptr) return strdup("");
    return xcomm_svc_to_host_string(&fd->remote);
}

// Installed as the endpoint's alloc_msg. It vets the announced frame before allocating room for
// it, and returns null to refuse. Acknowledgements skip the MI checks, so they may be shorter than
// an MI header.
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr) {
    OST_ASSERT(endp != nullptr && fd != nullptr && hdr != nullptr);
    auto *client = static_cast<ost_mi_client_t *>(endp->owner);
    xcomm_hdr_t h;
    xcomm_decode_hdr(endp, hdr, &h);
    const uint32_t len = xcomm_hdr_data_len(&h);
    if (h.type != XCOMM_MSG_ACK) {
        // What a peer announces is input: a frame without its MI header is
        // refused like one of an unknown type, never asserted.
        if (len < OST_MI_HDR_SIZE) {
            ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING, "bad msg[%d]\n", -1);
            return nullptr;
        }
        const uint8_t type = static_cast<const uint8_t *>(hdr)[XCOMM_HDR_SIZE];
        if (type != OST_MI_TYPE_XDR && type != OST_MI_TYPE_PING) {
            ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING, "bad msg[%d]\n", type);
            return nullptr;
        }
    }
    return xcomm_new_msg(len);
}

// Frees the record itself, so the pointer is dead afterwards and no request may still be running
// on it. The context is embedded in the record and must be shut down before the memory goes.
void ost_mi_shutdown(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    if (client->transport) {
        int rc = xcomm_ctx_shutdown(&client->ctx);
        if (rc < 0) {
            ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING,
                       "xcomm_ctx_shutdown failed - [%d]\n", rc);
        }
        client->transport = false;
    }
    ost_mutex_destroy(&client->req_lock);
    free(client->tls_dir);
    free(client);
}

const char *ost_mi_ssl_config_path(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    // The string belongs to the client and is valid until ost_mi_shutdown.
    return client->tls_dir;
}

int ost_mi_xdr_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                   int reply_len) {
    // Takes req_lock, so calls from several threads queue behind each other.
    return exchange_frame(client, OST_MI_TYPE_XDR, true, req, req_len, reply, reply_len);
}

int ost_mi_ping_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                    int reply_len) {
    // Passes false for locked, so a ping does not wait for an XDR request that is still in
    // progress.
    return exchange_frame(client, OST_MI_TYPE_PING, false, req, req_len, reply, reply_len);
}

void ost_mi_log(ost_mi_client_t *client, const char *file, int line, int level,
                const char *fmt, ...) {
    if (client == nullptr || client->log_func == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off, and the result is always terminated.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so a percent sign inside it is not taken
    // as a format directive a second time.
    client->log_func(client->log_ctx, level, file, line, "%s", text);
}
