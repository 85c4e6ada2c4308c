// MI remote-call client: MI frame layout, the client record and the
// request/reply exchange. See ost_mi.h for the invariants it keeps.
#include "transport/ost_mi.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "transport/pthread_locks.h"

namespace {

// Builds a frame of the given type around the request, has it carried and
// checks the reply frame; see ost_mi_xdr_req.
int exchange_frame(ost_mi_client_t *client, uint8_t type, bool locked, const void *req,
                   int req_len, void *reply, int reply_len) {
    OST_ASSERT(client != nullptr);
    if (req_len > OST_MI_BODY_SIZE) {
        ost_mi_log(client, __FILE__, __LINE__, OST_LOG_WARNING,
                   "request size (%d), exceeds limit (%d)\n", req_len, OST_MI_BODY_SIZE);
        return DM_ERR_BADMSG;
    }
    if (req_len < 0 || reply_len < 0 || reply_len > OST_MI_BODY_SIZE ||
        (req_len > 0 && req == nullptr) || (reply_len > 0 && reply == nullptr)) {
        return DM_ERR_INVALID_LEN;
    }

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
            if (reply_len > 0) {
                memcpy(reply, rsp + OST_MI_HDR_SIZE, static_cast<size_t>(reply_len));
            }
            rc = rhdr.status;
        }
    }
    free(frame);
    free(rsp);
    return rc;
}

}  // namespace

void ost_mi_hdr_encode(const ost_mi_hdr_t *hdr, unsigned char out[OST_MI_HDR_SIZE]) {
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
    hdr->status = static_cast<int16_t>(static_cast<uint16_t>((in[2] << 8) | in[3]));
    memcpy(hdr->tail, in + 4, sizeof hdr->tail);
}

int ost_mi_max_msg_size() { return OST_MI_BODY_SIZE; }
int get_ost_mi_xdr_req_size() { return OST_MI_FRAME_SIZE; }
int get_ost_mi_ping_req_size() { return OST_MI_FRAME_SIZE; }

ost_mi_client_t *ost_mi_client_create(void *log_ctx, PgnLogFuncPtr_t log_func,
                                      const char *tls_dir, ost_mi_exchange_t exchange,
                                      void *exchange_arg) {
    if (exchange == nullptr) return nullptr;
    auto *client = static_cast<ost_mi_client_t *>(calloc(1, sizeof(ost_mi_client_t)));
    if (client == nullptr) return nullptr;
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

void ost_mi_shutdown(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    ost_mutex_destroy(&client->req_lock);
    free(client->tls_dir);
    free(client);
}

const char *ost_mi_ssl_config_path(ost_mi_client_t *client) {
    OST_ASSERT(client != nullptr);
    return client->tls_dir;
}

int ost_mi_xdr_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                   int reply_len) {
    return exchange_frame(client, OST_MI_TYPE_XDR, true, req, req_len, reply, reply_len);
}

int ost_mi_ping_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                    int reply_len) {
    return exchange_frame(client, OST_MI_TYPE_PING, false, req, req_len, reply, reply_len);
}

void ost_mi_log(ost_mi_client_t *client, const char *file, int line, int level,
                const char *fmt, ...) {
    if (client == nullptr || client->log_func == nullptr) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    client->log_func(client->log_ctx, level, file, line, "%s", text);
}
