// MI remote-call client: carries one management-interface request at a time
// to the appliance and hands back the reply.
//
// An MI frame is a 12-byte header (type, a spare byte, a signed 16-bit
// status, eight spare bytes; big-endian) followed by a body of exactly 4096
// bytes, whatever the size of the encoded request. The client knows nothing
// of what a body means. One request is outstanding per client at any time:
// the send-and-wait step runs under the client's request lock, frames are
// built and checked outside it. A reply frame of the wrong size or of an
// unknown frame type is refused with a transport code, never trusted.
//
// The frame exchange itself goes through the client's `exchange` function.
// INTEGRATION SEAM: once the framed transport (transport/xcomm.h) is in, the
// client record gains the transport context and endpoint, `ost_mi_session`
// opens them, and `exchange` becomes the transport's send-and-wait
// (xcomm_send_msg, retried while XCOMM_ERR_BUSY, then xcomm_endp_wait).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "transport/util.h"

enum {
    OST_MI_HDR_SIZE = 12,
    OST_MI_BODY_SIZE = 4096,
    OST_MI_FRAME_SIZE = OST_MI_HDR_SIZE + OST_MI_BODY_SIZE,
};

// Frame types.
enum {
    OST_MI_TYPE_XDR = 1,
    OST_MI_TYPE_PING = 2,
};

// The MI frame header as it is held in memory.
typedef struct {
    uint8_t type;
    uint8_t byte1;     // 0 in requests, not read
    int16_t status;    // 0 in requests; a reply's non-zero value is the server's failure
    uint8_t tail[8];   // 0 in requests, not read
} ost_mi_hdr_t;

// Writes / reads the 12 header bytes (big-endian status).
void ost_mi_hdr_encode(const ost_mi_hdr_t *hdr, unsigned char out[OST_MI_HDR_SIZE]);
void ost_mi_hdr_decode(const unsigned char in[OST_MI_HDR_SIZE], ost_mi_hdr_t *hdr);

// The largest request or reply body a caller may exchange: 4096.
int ost_mi_max_msg_size();
// Payload size of an XDR or ping frame: 12 + 4096.
int get_ost_mi_xdr_req_size();
int get_ost_mi_ping_req_size();

// Carries one encoded frame (frame_len bytes) to the server and waits for its
// reply frame, which it writes to reply (at most reply_cap bytes) with its
// length in *reply_len. Returns 0 or a negative transport code;
// XCOMM_ERR_DROPPED when the transport cancelled the request.
typedef int (*ost_mi_exchange_t)(void *arg, const unsigned char *frame, size_t frame_len,
                                 unsigned char *reply, size_t reply_cap, size_t *reply_len);

// One MI session.
typedef struct ost_mi_client {
    // TODO(xcomm): the transport context (the record begins with it) and the
    // client endpoint go here.
    PgnLogFuncPtr_t log_func;   // may be null: nothing is logged
    void *log_ctx;              // first argument of every log_func call
    char *tls_dir;              // certificate directory, "" for plain TCP
    pthread_mutex_t req_lock;   // serialises send-and-wait
    ost_mi_exchange_t exchange; // INTEGRATION SEAM, see above
    void *exchange_arg;
} ost_mi_client_t;

// TODO(xcomm): still to come with the transport, as the MI client's other
// entry points:
//   ost_mi_client_t *ost_mi_session(const char *host, int port, void *log_ctx,
//                                   PgnLogFuncPtr_t log_func, const char *tls_dir,
//                                   bool tls, int *errp);
//   bool ost_mi_client_is_connected(ost_mi_client_t *client);
//   char *ost_mi_client_remote_addr(ost_mi_client_t *client);  // caller frees

// Creates a client over the given frame exchange (until the transport is
// wired in, the way tests and tools get a client). tls_dir may be null
// (treated as ""). Returns null when memory runs out or exchange is null.
ost_mi_client_t *ost_mi_client_create(void *log_ctx, PgnLogFuncPtr_t log_func,
                                      const char *tls_dir, ost_mi_exchange_t exchange,
                                      void *exchange_arg);

// Releases the client (not null).
// TODO(xcomm): shut the transport context down first and log a failure at
// level 4 as "xcomm_ctx_shutdown failed - [%d]\n".
void ost_mi_shutdown(ost_mi_client_t *client);

// The TLS directory, never null.
const char *ost_mi_ssl_config_path(ost_mi_client_t *client);

// Sends request (req_len bytes, at most 4096) in an XDR frame and copies the
// first reply_len bytes of the reply body to reply (reply may be null when
// reply_len is 0). Returns 0 for a reply frame status of 0, the non-zero
// frame status (sign-extended; the body is copied all the same), or a
// negative code: DM_ERR_BADMSG for a request over 4096 bytes,
// DM_ERR_INVALID_LEN for a negative length or reply_len over 4096,
// DM_ERR_NOMEM, XCOMM_ERR_DROPPED for a cancelled request, XCOMM_ERR_BADMSG
// for a reply frame of the wrong size or type, or the exchange's code.
int ost_mi_xdr_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                   int reply_len);
// The same exchange with a ping frame, without the request lock.
int ost_mi_ping_req(ost_mi_client_t *client, const void *req, int req_len, void *reply,
                    int reply_len);

// Formats at most 1024 bytes and hands them to the client's log function as
// "%s" with this module's source name; nothing when client or function is null.
void ost_mi_log(ost_mi_client_t *client, const char *file, int line, int level,
                const char *fmt, ...) __attribute__((format(printf, 5, 6)));
