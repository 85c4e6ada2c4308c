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
// The frame exchange goes through the client's `exchange` function: for a
// session made by ost_mi_session it is the transport's send-and-wait on the
// client's own context and endpoint (xcomm_send_msg, retried at once while
// the endpoint's table of outstanding requests is full, then
// xcomm_endp_wait); ost_mi_client_create gives a client over any other
// exchange, without a transport. The client record begins with its transport
// context. The module starts no threads and never reconnects.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "transport/util.h"
#include "transport/xcomm.h"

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
struct ost_mi_client_t {
    xcomm_ctx_t ctx;            // first: the record is the transport context
    xcomm_endp_t endp;          // the client endpoint of ctx
    bool transport;             // ctx and endp are open (ost_mi_session)
    PgnLogFuncPtr_t log_func;   // may be null: nothing is logged
    void *log_ctx;              // first argument of every log_func call
    char *tls_dir;              // certificate directory, "" for plain TCP
    pthread_mutex_t req_lock;   // serialises send-and-wait
    ost_mi_exchange_t exchange; // the transport's send-and-wait, or a caller's
    void *exchange_arg;
};

// Opens an MI session to host (name or address text) on port (0: the service
// name "ost_mi_client"). With a non-empty tls_dir the endpoint is configured
// from its certificate files and TLS is demanded when tls is true; an empty
// tls_dir gives plain TCP. errp must not be null: 0, or the transport's
// negative code when null is returned (the failing step is logged as
// "<step>: <text>").
ost_mi_client_t *ost_mi_session(const char *host, int port, void *log_ctx,
                                PgnLogFuncPtr_t log_func, const char *tls_dir, bool tls,
                                int *errp);
// Process-wide: whether TLS sessions opened from now on check that the
// server's certificate names the host they dial (default on). Chain
// verification is never off.
void ost_mi_set_tls_host_check(bool on);
// True while the session's endpoint has an active connection.
bool ost_mi_client_is_connected(ost_mi_client_t *client);
// True when the session's connection runs over TLS.
bool ost_mi_client_is_tls(ost_mi_client_t *client);
// The address the session is connected to, as a new string (free()); "" when
// unknown.
char *ost_mi_client_remote_addr(ost_mi_client_t *client);
// The endpoint's allocator for incoming messages: refuses (null, logged
// "bad msg[%d]\n") a message whose MI frame type is not 1 or 2.
xcomm_msg_t *ost_mi_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr);

// Creates a client over the given frame exchange, without a transport (for
// tests and tools). tls_dir may be null (treated as ""). Returns null when
// memory runs out or exchange is null.
ost_mi_client_t *ost_mi_client_create(void *log_ctx, PgnLogFuncPtr_t log_func,
                                      const char *tls_dir, ost_mi_exchange_t exchange,
                                      void *exchange_arg);

// Shuts the client's transport context down (a failure is logged at level 4)
// and releases the client (not null).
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
