// Framed message transport over TCP, optionally upgraded to TLS.
//
// A context holds endpoints; an endpoint is either a client (one or more
// connections dialled to a service) or a server (a listening socket and the
// connections it accepts). Every unit on the wire is a message: a 24-byte
// big-endian header followed by at most 16,777,215 data bytes. Messages that
// need an answer wait in one of the endpoint's numbered pending slots until it
// arrives; finished exchanges land on the endpoint's completed list, from
// which users take them with xcomm_endp_wait. All message handling happens
// inside xcomm_send_msg, xcomm_select and xcomm_endp_wait on the caller's
// thread; the only threads started are the I/O stages of TLS connections
// (xcomm_ssl.h), which do nothing but move the session's bytes between its
// socket and the caller and end before the connection is closed.
//
// Invariants: every record handed around carries XCOMM_MAGIC; every
// connection record is on exactly one of the endpoint's free and active
// lists; every pending slot is on exactly one of the pending and free slot
// lists; the endpoint mutex guards all of an endpoint and its connections.
// Bytes from a peer never break these: malformed input ends that connection
// with a negative XCOMM_ERR_* code. Misuse by the caller is an assertion.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "transport/util.h"

struct ssl_st;
struct ssl_ctx_st;

#define XCOMM_MAGIC 0xfeedfaceu
#define XCOMM_HDR_SIZE 24
#define XCOMM_MAX_PEEK 40
// Bytes a connection reads ahead in one call; a message's first bytes are
// taken from there, so small messages cost no call of their own.
#define XCOMM_RECV_STAGE 16384
// Longest single connect attempt of a client, in seconds.
#define XCOMM_CONNECT_LIMIT_SEC 30
#define XCOMM_MAX_SGL 4
#define XCOMM_MAX_DATA_LEN 16777215u
#define XCOMM_NAME_LEN 80
#define XCOMM_PATH_LEN 1024
// Time limit of xcomm_endp_wait meaning "only look, never poll".
#define XCOMM_QUEUE_POLL ((struct timeval *)-1)

// Message types.
enum {
    XCOMM_MSG_REQ = 1,       // request, answered by a reply
    XCOMM_MSG_RSP = 2,       // reply, acknowledged
    XCOMM_MSG_ONEWAY = 3,    // one-way, acknowledged
    XCOMM_MSG_ACK = 4,       // acknowledgement
    XCOMM_MSG_NOACK = 5,     // one-way, not acknowledged
    XCOMM_MSG_NEGOTIATE = 6, // connection set-up
};

// Message status.
enum {
    XCOMM_STS_DONE = 0,
    XCOMM_STS_PENDING = 1,
    XCOMM_STS_CANCELLED = 2,
    XCOMM_STS_FAILED = 3,
};

// Negotiate rpc_id values and flags.
enum {
    XCOMM_NEG_PLAIN = 0x55AA,
    XCOMM_NEG_TLS = 0x55AD,
    XCOMM_NEG_FLAG_TLS = 0x2,
    XCOMM_NEG_CLIENT_MSG_ID = 0xFFFF,
    XCOMM_PROTO_VERSION = 1,
};

// Endpoint state bits.
enum {
    XCOMM_ENDP_INIT = 0x01,
    XCOMM_ENDP_LISTEN = 0x02,
    XCOMM_ENDP_CONNECTED = 0x04,
    XCOMM_ENDP_SHUTDOWN = 0x08,
};

// Connection state bits.
enum {
    XCOMM_FD_ACTIVE = 0x01,
    XCOMM_FD_NEGOTIATED = 0x02,
    XCOMM_FD_CONNECTED = 0x04,
    XCOMM_FD_THROTTLED = 0x08,
    XCOMM_FD_ACCEPTED = 0x10,
};

// TLS settings of an endpoint.
enum {
    XCOMM_TLS_ENABLED = 0x1,
    XCOMM_TLS_REQUIRED = 0x2,
};

struct xcomm_ctx_t;
struct xcomm_endp_t;
struct xcomm_fd_t;
struct xcomm_msg_t;
struct xcomm_pmsg_t;

// Intrusive circular list; a list head is a link whose ends point at itself.
struct xcomm_link_t {
    xcomm_link_t *next;
    xcomm_link_t *prev;
};

// Header in host order, fields as on the wire.
struct xcomm_hdr_t {
    uint8_t type;
    uint8_t sz_u;
    uint16_t sz_l;
    uint16_t rpc_id;
    uint16_t msg_id;
    uint32_t seq_no;
    uint32_t gen_no;
    uint64_t tag;
};
static_assert(sizeof(xcomm_hdr_t) == 24, "header copy is 24 bytes");

typedef int (*xcomm_msg_cb_t)(xcomm_endp_t *endp, xcomm_msg_t *msg);

struct xcomm_msg_t {
    xcomm_hdr_t hdr;
    int32_t sgl_ents;
    int32_t status;
    uint32_t retries;
    void *ctx;
    xcomm_fd_t *fd;
    xcomm_msg_t *rsp;
    struct iovec sgl[XCOMM_MAX_SGL];
    uint32_t flag;
    xcomm_msg_cb_t complete_cb;
    xcomm_msg_cb_t sent_cb;
    xcomm_link_t link;
    int32_t total_len;
    int32_t done_len;
    xcomm_pmsg_t *pmsg;
    uint32_t magic;
    uint8_t wire_hdr[XCOMM_HDR_SIZE];  // the header as sent, while being sent
    uint32_t room;                     // bytes of the inline data area
    // The inline data area follows the record (xcomm_msg_data).
};

struct xcomm_pmsg_t {
    xcomm_msg_t *msg;
    int32_t slot;
    xcomm_link_t link;
};

struct xcomm_svc_t {
    struct sockaddr_in addr;
    uint32_t port;      // host order
    uint32_t addr_len;  // 16
};

struct xcomm_sock_opts_t {
    const char *name;  // empty name ends a table
    int32_t opt;
    int32_t level;
    int32_t value;
};

struct xcomm_fd_t {
    int32_t sock;
    uint32_t state;
    uint8_t version;
    int32_t next_send;
    uint32_t next_recv;
    xcomm_svc_t local;
    xcomm_svc_t remote;
    xcomm_link_t link;
    xcomm_endp_t *endp;
    uint8_t receive_state;  // 0 idle, 1 receiving, 2 TLS server handshake pending
    uint8_t send_state;     // 0 idle, 1 sending send_msg
    // Bytes read ahead: peek_bytes_available of them from peek_buf + peek_off.
    int32_t peek_bytes_available;
    int32_t peek_off;
    uint8_t peek_buf[XCOMM_RECV_STAGE];
    uint8_t send_hdr[XCOMM_HDR_SIZE];
    uint8_t recv_hdr[XCOMM_HDR_SIZE];
    xcomm_msg_t *receive_msg;
    xcomm_msg_t *send_msg;
    void *object;
    struct timeval changed;
    struct ssl_st *ssl;
    uint16_t req_rpc_id;
    // The last read filled what it was given: more may be waiting, so the
    // next pass reads again before it polls.
    uint8_t rx_ready;
    // Messages queued on this connection that have bytes left to send.
    int32_t unsent;
    // Server side: the owner has admitted the connection (xcomm_fd_admit),
    // and when it was accepted (xcomm_now_ms).
    uint8_t admitted;
    int64_t accepted_ms;
};

struct xcomm_stats_t {
    uint64_t rcv_noack;      // type 5 received
    uint64_t rcv_oneway;     // type 3 received
    uint64_t rcv_req;        // type 1 received
    uint64_t rsp_matched;
    uint64_t ack_matched;
    uint64_t partial_rcv;
    uint64_t snd_noack;
    uint64_t snd_oneway;
    uint64_t snd_req;
    uint64_t snd_rsp;
    uint64_t snd_ack;
    uint64_t partial_writes;
    uint64_t bytes_sent;
    uint64_t bytes_rcvd;
    uint64_t accepts;
    uint64_t connects;
    uint64_t bytes_discarded;
    uint64_t bytes_not_sent;
    uint64_t send_errors;
    uint64_t seq_errors;
    uint64_t unknown_acks;
    uint64_t unknown_rsps;
    uint64_t busy_refused;
    uint64_t polls;
    uint64_t msgs_handled;
};

typedef xcomm_msg_t *(*xcomm_alloc_cb_t)(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr);
typedef int (*xcomm_release_cb_t)(xcomm_msg_t *msg);
typedef int (*xcomm_accept_cb_t)(xcomm_endp_t *endp, xcomm_fd_t *fd);
typedef void (*xcomm_disconnect_cb_t)(xcomm_endp_t *endp, xcomm_fd_t *fd, int code);
typedef int (*xcomm_recv_cb_t)(xcomm_msg_t *msg);

struct xcomm_endp_t {
    pthread_mutex_t mutex;
    uint8_t state;
    int32_t peek_sz;
    int32_t n_fds;
    int32_t next_fd;
    int32_t connect_tries;
    int32_t free_fds;
    int32_t active_fds;
    int32_t n_slots;
    int32_t pending_cnt;
    int32_t free_slot_cnt;
    int32_t completed_cnt;
    int32_t msgs_per_call;
    void *owner;
    int32_t version;
    uint16_t default_port;  // network byte order
    xcomm_fd_t *fds;
    struct pollfd *pfds;
    xcomm_fd_t **poll_fds;  // connection of each poll entry
    xcomm_link_t ctx_link;
    xcomm_link_t free_fd_list;
    xcomm_link_t active_fd_list;
    xcomm_pmsg_t *slots;
    xcomm_link_t pending_list;
    xcomm_link_t free_slot_list;
    xcomm_link_t completed_list;
    xcomm_link_t spare_list;  // always empty
    xcomm_alloc_cb_t alloc_msg;
    xcomm_release_cb_t release_msg;
    xcomm_accept_cb_t xcomm_accept_cb;
    xcomm_disconnect_cb_t disconnect_cb;
    xcomm_recv_cb_t pre_recv;
    xcomm_recv_cb_t post_recv;
    xcomm_stats_t stats;
    struct timeval last_select;
    char name[XCOMM_NAME_LEN];
    // Largest data length accepted from a peer; a header announcing more ends
    // the connection. XCOMM_MAX_DATA_LEN after xcomm_endp_init.
    uint32_t max_data_len;
    // TLS settings (xcomm_ssl.h).
    uint32_t tls_flags;
    int32_t verify_mode;
    struct ssl_ctx_st *tls_ctx;
    char *ca_file;
    char *cert_file;
    char *key_file;
    char *crl_file;
    // Non-zero turns off only the check that the server's certificate names
    // the host or address a client dialled; chain verification stays on.
    int32_t tls_no_host_check;
    // Host part of the remote name being dialled (for the certificate check).
    char tls_peer_host[256];
    // A descriptor that the owner's other threads make readable to end a
    // wait of the thread that runs the endpoint (an eventfd, or the read end
    // of a non-blocking pipe; the owner's, never closed here); -1 after
    // xcomm_endp_init: none. xcomm_select polls it beside the connections
    // and, when it is readable, empties it and returns 0 at once;
    // xcomm_endp_wait then ends as if its limit had passed (XCOMM_ERR_TIMEOUT,
    // no message).
    int32_t wake_fd;
    // Server side: connections that the owner has not admitted yet
    // (xcomm_fd_admit; a service admits a client that proved who it is).
    // unadmitted_max > 0 bounds them: a connection accepted when the
    // endpoint holds unadmitted_per_addr (> 0) unadmitted connections from
    // its remote address is closed at once; one accepted when it holds
    // unadmitted_max of them closes the oldest of the address that holds
    // the most, when that address holds more than the new one's (else the
    // new one is closed). admit_timeout_ms > 0 closes a connection not
    // admitted within that time of its accept. All 0 after xcomm_endp_init:
    // no bound.
    int32_t unadmitted_max;
    int32_t unadmitted_per_addr;
    int32_t admit_timeout_ms;
};

struct xcomm_ctx_t {
    pthread_mutex_t mutex;
    int32_t endp_cnt;
    volatile int32_t intr;
    char hostname[XCOMM_NAME_LEN];
    xcomm_link_t endp_list;
};

// ---- Messages and header codecs ----
int xcomm_get_hdr_size(xcomm_endp_t *endp);
void xcomm_encode_hdr(xcomm_endp_t *endp, void *out, const xcomm_msg_t *msg);
void xcomm_decode_hdr(xcomm_endp_t *endp, const void *in, xcomm_hdr_t *hdr);
// Data length announced by a header (sz_u * 65536 + sz_l).
uint32_t xcomm_hdr_data_len(const xcomm_hdr_t *hdr);
xcomm_msg_t *xcomm_new_msg(uint32_t length);
// As xcomm_new_msg, but the data area is left as it is: for a caller that
// fills every byte of it.
xcomm_msg_t *xcomm_new_msg_unset(uint32_t length);
// The inline data area of a message made by xcomm_new_msg.
void *xcomm_msg_data(xcomm_msg_t *msg);
xcomm_msg_t *xcomm_alloc_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr);
int xcomm_release_msg(xcomm_msg_t *msg);
char *xcomm_format_msg(const xcomm_msg_t *msg, char *buf, size_t size);

void xcomm_enc_u8(xcomm_endp_t *endp, void *dst, const uint8_t *src);
void xcomm_dec_u8(xcomm_endp_t *endp, const void *src, uint8_t *dst);
void xcomm_enc_u16(xcomm_endp_t *endp, void *dst, const uint16_t *src);
void xcomm_dec_u16(xcomm_endp_t *endp, const void *src, uint16_t *dst);
void xcomm_enc_u32(xcomm_endp_t *endp, void *dst, const uint32_t *src);
void xcomm_dec_u32(xcomm_endp_t *endp, const void *src, uint32_t *dst);
void xcomm_enc_raw32(xcomm_endp_t *endp, void *dst, const uint32_t *src);
void xcomm_dec_raw32(xcomm_endp_t *endp, const void *src, uint32_t *dst);
void xcomm_enc_u64(xcomm_endp_t *endp, void *dst, const uint64_t *src);
void xcomm_dec_u64(xcomm_endp_t *endp, const void *src, uint64_t *dst);
size_t xcomm_string_size(const char *s);
void xcomm_enc_string(xcomm_endp_t *endp, void *dst, const char *src);
// Decodes a terminated string of at most max bytes (terminator included) into
// a new copy (free()); -1 when no terminator lies within max bytes or memory is
// short.
int xcomm_dec_string(xcomm_endp_t *endp, const void *src, size_t max, char **dst);
size_t xcomm_xdr_buf_size();
void xcomm_enc_xdr_buf(xcomm_endp_t *endp, void *dst, const void *src);
void xcomm_dec_xdr_buf(xcomm_endp_t *endp, const void *src, void *dst);

// ---- Contexts, endpoints, connections ----
int xcomm_ctx_init(xcomm_ctx_t *ctx);
int xcomm_ctx_shutdown(xcomm_ctx_t *ctx);
int xcomm_endp_init(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *bind_name, int conns,
                    int oreqs, uint16_t default_port, int ignored);
int xcomm_endp_open(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
int xcomm_connect(xcomm_ctx_t *ctx, xcomm_endp_t *endp, const char *remote_name);
int xcomm_endp_listen(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_accept(xcomm_endp_t *endp, xcomm_fd_t *fd);
// Admits a server-side connection (see xcomm_endp_t::unadmitted_max); takes
// the endpoint's mutex.
void xcomm_fd_admit(xcomm_endp_t *endp, xcomm_fd_t *fd);
int xcomm_endp_shutdown(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_endp_release(xcomm_ctx_t *ctx, xcomm_endp_t *endp);
int xcomm_close(xcomm_endp_t *endp, xcomm_fd_t *fd);
bool xcomm_endp_busy(xcomm_endp_t *endp);
// Port of a listening endpoint's socket in host order (0 when not bound).
uint32_t xcomm_endp_local_port(xcomm_endp_t *endp);

int xcomm_name_to_svc(uint16_t default_port, xcomm_svc_t *svc, const char *name);
char *xcomm_svc_to_name(const xcomm_svc_t *svc, char *buf, size_t size);
bool xcomm_is_remote(const xcomm_svc_t *svc);
// New strings (free()): "port@address", and the part after '@'.
char *xcomm_svc_to_string(const xcomm_svc_t *svc);
char *xcomm_svc_to_host_string(const xcomm_svc_t *svc);

int xcomm_socket(xcomm_endp_t *endp, const xcomm_sock_opts_t *base, const char *bind_name);
int xcomm_set_sockopts(int sock, const xcomm_sock_opts_t *opts);
// Process-wide options applied to every new socket: 1 SO_RCVBUF, 2 SO_SNDBUF,
// 3 TCP_NODELAY, 4 TCP_KEEPIDLE, 5 TCP_KEEPCNT, 6 TCP_KEEPINTVL. 0 or -1 for an
// unknown number.
int xcomm_set_config_sockopt(int num, int value);
int xcomm_get_config_sockopt(int num, int *value);

xcomm_fd_t *xcomm_get_fd(xcomm_endp_t *endp);
void xcomm_insert_freefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_insert_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_remove_activefd(xcomm_endp_t *endp, xcomm_fd_t *fd);
void xcomm_fd_set_object(xcomm_fd_t *fd, void *object);
void *xcomm_fd_get_object(xcomm_fd_t *fd);

// ---- Sending, receiving, waiting ----
int xcomm_send_msg(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t *msg, unsigned ignored);
int xcomm_select(xcomm_ctx_t *ctx, xcomm_endp_t *endp, struct timeval *limit);
int xcomm_endp_wait(xcomm_ctx_t *ctx, xcomm_endp_t *endp, xcomm_msg_t **msg,
                    struct timeval *limit, int only_if_pending);
void xcomm_fd_shutdown(xcomm_endp_t *endp, xcomm_fd_t *fd);

// ---- Limits of a client's waits on its peer ----
// Process-wide limit in seconds of every wait of a client on its peer: a
// whole reply, a page, a send, the negotiation, the TLS handshake; 0: no
// limit.
void xcomm_set_peer_timeout(int sec);
int xcomm_get_peer_timeout();
// Monotonic clock in milliseconds.
int64_t xcomm_now_ms();
// The set-up of sessions now running on this thread (xcomm_setup_scope):
// the waits on the peer within it (connect attempts and the pauses between
// them, negotiations, TLS handshakes, replies) together take at most the
// peer limit. Work of this process between the waits is not counted.
// Counts ms milliseconds spent waiting on the peer against the running
// set-up (nothing without one). The transport's own waits count
// themselves; callers count pauses of their own.
void xcomm_count_wait_ms(int64_t ms);
// Milliseconds a wait may take now: the peer limit (or `cap` when smaller
// and not negative), shortened by what is left of the running set-up's
// waiting time and by the deadline of the exchange in progress; -1: no
// limit.
long xcomm_wait_limit_ms(long cap);
// Starts the set-up's count of waiting time for its lifetime when no set-up
// is running on this thread and the peer limit is on.
struct xcomm_setup_scope {
    bool own = false;
    xcomm_setup_scope();
    ~xcomm_setup_scope();
    xcomm_setup_scope(const xcomm_setup_scope &) = delete;
    xcomm_setup_scope &operator=(const xcomm_setup_scope &) = delete;
};
// One exchange with the peer (a connection's negotiation with its TLS
// handshake): every wait within it ends by the deadline set when the scope
// began (now plus xcomm_wait_limit_ms), so the exchange as a whole, not
// each of its waits, is bounded. An inner scope keeps the outer deadline
// when that is earlier.
struct xcomm_exchange_scope {
    int64_t saved = 0;
    xcomm_exchange_scope();
    ~xcomm_exchange_scope();
    xcomm_exchange_scope(const xcomm_exchange_scope &) = delete;
    xcomm_exchange_scope &operator=(const xcomm_exchange_scope &) = delete;
};
// Waits until sock is ready for events or ms milliseconds pass (-1: no
// limit): 1 ready, 0 time out, negative when poll fails.
int xcomm_wait_sock(int sock, short events, long ms);
// Skips n bytes of an I/O vector in place (empty entries are passed over);
// returns the bytes it could not skip.
size_t xcomm_iovec_advance(struct iovec **iov, int *cnt, size_t n);
