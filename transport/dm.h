// Data-mover client: log set-up, the data-mover wire format, and the client
// (session, file operations, page I/O with read-ahead and the write path).
//
// Every data-mover message is one transport message: the transport header,
// the 16-byte data-mover header, then the body. All integers are big-endian;
// texts are 8-bit and end in a zero byte. The structures below are the
// decoded forms; the encoders and decoders convert them at a given position
// of a buffer and never write or read past the room they are given. In the
// 32-bit file handle the server part is the low half and the client's file
// slot the high half. The endpoint argument is kept so that byte order could
// depend on the peer; every field is big-endian here.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "transport/util.h"

// Installs the plug-in's log function and the transport's forwarding log
// callback. A level of 7 or more turns the debug output on; 8 or more also
// the trace output (verbosity up to level - 7).
void dm_set_log(int level, PgnLogFuncPtr_t func);

// ---- Wire format ----

// Commands.
enum {
    DM_CMD_CONFIG = 0,
    DM_CMD_OPEN = 1,
    DM_CMD_CLOSE = 2,
    DM_CMD_READ = 3,   // page read
    DM_CMD_WRITE = 4,  // page write
    DM_CMD_5 = 5,
    DM_CMD_6 = 6,
    DM_CMD_DELETE = 7,
    DM_CMD_SYNC = 8,
    DM_CMD_9 = 9,
    DM_CMD_SET_XATTR = 10,
    DM_CMD_GET_XATTR = 11,
};

// Open mode bits.
enum {
    DM_OPEN_RDWR = 0x1,
    DM_OPEN_CREATE = 0x2,
    DM_OPEN_TRUNC = 0x4,
    DM_OPEN_RDONLY = 0x8,
};

#define DM_HDR_SIZE 16
#define DM_SESS_ATTRS_SIZE 16
#define DM_FILE_ATTRS_SIZE 24
#define DM_PAGE_LEN_MAX 0xFFFFFFu      // the length fields hold 24 bits
#define DM_HANDLE_BY_PATH 0xFFFFu       // server part of a request that names its file by path

typedef struct dm_msg_hdr_t {
    uint8_t cmd;
    uint8_t len_hi;   // page requests: bits 16-23 of the data length; otherwise 0
    uint16_t sts_len; // requests: bits 0-15 of the page data length; replies: status
    uint32_t handle;  // server part in the low half, client slot in the high half
    uint64_t off;     // page requests: file offset of the page; otherwise 0
} dm_msg_hdr_t;

typedef struct dm_sess_attrs_t {
    uint32_t pref_bsz;
    uint32_t pref_compress;
    uint32_t pref_dedup;
    uint8_t spare1;
    uint8_t spare2;
    uint16_t pref_reserve_mb;
} dm_sess_attrs_t;

// File attributes, the stats of an open data-mover file.
typedef struct dm_file_attrs_t {
    uint32_t uid;
    uint32_t gid;
    uint32_t attr2;
    uint32_t attr3;
    uint64_t sz;
} dm_file_attrs_t;

// Config request and reply.
typedef struct dm_config_req_t {
    dm_msg_hdr_t hdr;
    dm_sess_attrs_t attrs;
} dm_config_req_t;

// Open request (followed on the wire by the name and its zero byte); the
// reply has the same layout without the name (mode and spare are the two
// fields the client ignores).
typedef struct dm_open_req_t {
    dm_msg_hdr_t hdr;
    dm_file_attrs_t attrs;
    uint32_t mode;
    uint32_t spare;
} dm_open_req_t;

// Header-only requests: close, sync, command 9, delete (followed by the
// name), page read and write (followed by the page data).
typedef struct dm_close_req_t {
    dm_msg_hdr_t hdr;
} dm_close_req_t;
typedef dm_close_req_t dm_delete_req_t;

// Attribute requests and replies: header and the value length; the strings
// and the value follow on the wire.
typedef struct dm_xattr_req_t {
    dm_msg_hdr_t hdr;
    uint32_t value_len;
} dm_xattr_req_t;

// Handle halves.
inline uint32_t dm_handle(uint16_t server, uint16_t client) {
    return (uint32_t)server | ((uint32_t)client << 16);
}
inline uint16_t dm_handle_server(uint32_t handle) { return (uint16_t)(handle & 0xFFFFu); }
inline uint16_t dm_handle_client(uint32_t handle) { return (uint16_t)(handle >> 16); }

// Page data length in the header's length fields (len <= DM_PAGE_LEN_MAX).
void dm_hdr_set_len(dm_msg_hdr_t *hdr, uint32_t len);
uint32_t dm_hdr_len(const dm_msg_hdr_t *hdr);
// The status of a reply.
inline uint16_t dm_hdr_status(const dm_msg_hdr_t *hdr) { return hdr->sts_len; }

// Open mode from POSIX open flags: O_RDWR -> 0x1, O_CREAT -> 0x2,
// O_TRUNC -> 0x4, flags 0 -> 0x8.
uint32_t dm_open_mode(int flags);

// Sizes of the fixed parts of the requests.
int get_dm_hdr_size(const void *endp, const dm_msg_hdr_t *hdr);            // 16
int get_dm_config_req_size(const void *endp, const dm_config_req_t *req);  // 32
int get_dm_open_req_size(const void *endp, const dm_open_req_t *req);      // 48, without the name
int get_dm_close_req_size(const void *endp, const dm_close_req_t *req);    // 16
int get_dm_delete_req_size(const void *endp, const dm_delete_req_t *req);  // 16, without the name
int get_dm_xattr_req_size(const void *endp, const dm_xattr_req_t *req);    // 20

// Encoders write at buf (room bytes there) and return the bytes written;
// decoders read at buf (avail bytes there) and return the bytes read. Too
// little room gives DM_ERR_INVALID_LEN, too few bytes DM_ERR_BADMSG.
int dm_enc_hdr(const void *endp, unsigned char *buf, size_t room, const dm_msg_hdr_t *hdr);
int dm_dec_hdr(const void *endp, const unsigned char *buf, size_t avail, dm_msg_hdr_t *hdr);
int dm_enc_config_req(const void *endp, unsigned char *buf, size_t room, const dm_config_req_t *req);
int dm_dec_config_req(const void *endp, const unsigned char *buf, size_t avail, dm_config_req_t *req);
int dm_enc_open_req(const void *endp, unsigned char *buf, size_t room, const dm_open_req_t *req);
int dm_dec_open_req(const void *endp, const unsigned char *buf, size_t avail, dm_open_req_t *req);
int dm_enc_xattr_req(const void *endp, unsigned char *buf, size_t room, const dm_xattr_req_t *req);
int dm_dec_xattr_req(const void *endp, const unsigned char *buf, size_t avail, dm_xattr_req_t *req);
int dm_enc_close_req(const void *endp, unsigned char *buf, size_t room, const dm_close_req_t *req);
int dm_dec_close_req(const void *endp, const unsigned char *buf, size_t avail, dm_close_req_t *req);
// A text and its zero byte; returns the bytes written.
int dm_enc_str(unsigned char *buf, size_t room, const char *text);
// A zero-terminated text at buf within avail bytes: its length without the
// zero byte, or DM_ERR_BADMSG when no zero byte is there.
int dm_dec_str(const unsigned char *buf, size_t avail, const char **text);

// ---- Client ----
//
// dm_client_t is one data-mover session: one transport connection to the
// appliance's data-mover service, a pool of 512 page-I/O messages, 32 file
// slots and a page cache of 256 KiB pages. Everything runs on the caller's
// thread; the transport calls the receive and completion callbacks while the
// client sends or waits. A page being written keeps a reference from the copy
// until its reply is handled; a page being read is referenced from the arrival
// of its reply header until the reply is complete. A write that covers whole
// pages sends them from the caller's buffer without a copy, and returns only
// once they have left in full; a read receives the replies that fall inside
// its buffer straight into it. The first error a page reply reports is
// latched on the file (file_t::error) and stays there: later writes return it
// at once and close reports it.

struct pcache_t;
struct pcache_ent_t;
struct file_t;
struct xcomm_msg_t;
struct xcomm_endp_t;
struct xcomm_fd_t;

#define DM_PAGE_SZ 262144
#define DM_MAX_FILES 32
#define DM_MAX_PEND 256
#define DM_POOL_MSGS (2 * DM_MAX_PEND)
#define DM_NAME_MAX 254            // longest remote name the wire carries
#define DM_OFF_MAX 0x400000000000ull  // end of the largest writable range (64 TiB)
#define DM_READ_MAX 0x7EFFFF          // largest single read
#define DM_READ_PAGES_MAX (DM_READ_MAX / DM_PAGE_SZ + 2)  // pages a single read touches
#define DM_DEFAULT_PORT 5900          // taken in network byte order by the transport

// dmc_file_t flags.
enum {
    DMC_FILE_WRITE = 0x10,  // opened for writing
};

struct dm_client_t;

typedef struct dmc_file_t {
    file_t *f;               // shadow file; f->error is the file's latched error
    uint32_t handle;         // server part low, client slot high
    struct dmc_file_t *next; // free list
    int slot;
    uint32_t flags;
    dm_file_attrs_t stats;
    struct dm_client_t *dc;
    int io_started;
    uint64_t cl_ra_start;
    uint64_t cl_ra_end;
    int ra_factor;
    int ra_started;
    int64_t space_credit;
    uint64_t error_off;      // offset of the page request that latched f->error
    // Part of page wb_pg (bytes wb_start to wb_end) written but not sent
    // yet; -1: none. The page holds one reference for it.
    int64_t wb_pg;
    uint32_t wb_start;
    uint32_t wb_end;
    char name[DM_NAME_MAX + 1];  // remote name, for messages
} dmc_file_t;

// Table of remote operations; the file operations always go through it.
typedef struct dm_ops_t {
    int (*open)(struct dm_client_t *dc, const char *fname, int flags, dmc_file_t *df);
    int (*close)(dmc_file_t *df, int cmd);
    int (*sync)(dmc_file_t *df, int cmd);
    int (*cmd9)(dmc_file_t *df, int cmd);
    int (*del)(struct dm_client_t *dc, const char *fname);
    int (*read_page)(dmc_file_t *df, uint64_t off, uint32_t count);
    int (*write_page)(dmc_file_t *df, uint64_t off, unsigned char *data, uint32_t count, int sync);
    int (*noop)(void);
    int (*set_xattr)(struct dm_client_t *dc, dmc_file_t *df, const char *fname,
                     const char *attr_name, const void *value, size_t value_len);
    int (*get_xattr)(struct dm_client_t *dc, dmc_file_t *df, const char *fname,
                     const char *attr_name, void *value, size_t *value_len);
} dm_ops_t;

typedef struct dm_client_t {
    uint32_t magic;
    pthread_mutex_t lock;  // message pool and file slots
    int max_pend;
    int free_msg_cnt;
    int free_file_cnt;
    struct xcomm_ctx_t *ctx;
    struct xcomm_endp_t *endp;
    dmc_file_t files[DM_MAX_FILES];
    dmc_file_t *free_files;
    struct xcomm_msg_t *msgs[DM_POOL_MSGS];       // every pool message
    struct xcomm_msg_t *free_msgs[DM_POOL_MSGS];  // stack of free ones
    int msg_cnt;
    struct pcache_t *pc;
    dm_sess_attrs_t attrs;
    dm_ops_t ops;
    char endp_name[254];
    uint64_t pc_size;
    void *log_ctx;
    char tls_dir[256];
    int tls_required;
    // The page being received into and the message receiving it.
    struct pcache_ent_t *rcv_pce;
    struct xcomm_msg_t *rcv_msg;
    // A reply that broke the protocol (DM_ERR_BADMSG): the connection is
    // gone and later page failures report this.
    int proto_err;
    // Start (xcomm_now_ms) of the current stretch of waiting for page replies
    // without any arriving; 0 when not waiting.
    int64_t quiet_since;
    int64_t last_wait_end;  // when the last such wait returned
    // The appliance did not answer within the limit of a wait: the
    // connection was dropped and every later wait fails at once.
    int timed_out;
    // The buffer of the dm_read_ra call under way (null when none): a page
    // reply whose data lies wholly inside bytes [rd_off, rd_off + rd_len) of
    // the file rd_df is received straight into it, not into a cache page.
    // Bit i of rd_mask: bytes rd_lo[i] to rd_hi[i] of the i-th page from the
    // one holding rd_off arrived that way.
    unsigned char *rd_dst;
    struct dmc_file_t *rd_df;
    uint64_t rd_off;
    uint64_t rd_len;
    uint64_t rd_mask;
    uint64_t rd_lo[DM_READ_PAGES_MAX];
    uint64_t rd_hi[DM_READ_PAGES_MAX];
    // The reply being received goes to the caller's buffer (1), or went
    // there and was turned to rd_scratch when the call ended first (2).
    int rcv_direct;
    unsigned char *rd_scratch;  // DM_PAGE_SZ bytes, made when first needed
    // Whole-page writes sent straight from the caller's buffer: how many are
    // unanswered, and the last one sent (null once it is released). No write
    // returns before that one has left in full, so the caller may reuse its
    // buffer at once.
    int wr_direct;
    struct xcomm_msg_t *wr_last;
} dm_client_t;

// Opens a session to the data-mover service at host and port (port 0: a
// "dm_client" service of the services database, else port 3095). small_cache
// makes a 4-page cache; tls_dir (may be empty or null) turns TLS on,
// tls_required makes it mandatory. Returns the client, or null with *errp set.
// A service that serves no more sessions refuses the config exchange with
// EBUSY: the session is tried again, a second apart, for the busy limit
// (dm_set_busy_timeout), then fails with DM_ERR_NOSESS.
dm_client_t *dm_session(const char *host, int port, void *log_ctx, int small_cache,
                        const char *tls_dir, int tls_required, int *errp);
int dm_client_shutdown(dm_client_t *dc);
// Process-wide: whether later sessions check the appliance's host name
// against its TLS certificate (default on; the chain is always verified).
void dm_set_tls_host_check(bool on);
// Process-wide limit in seconds of dm_session's retries of a service that
// serves no more sessions (default 300; 0: no retry).
void dm_set_busy_timeout(int sec);

// Process-wide socket options 1..6 (SO_RCVBUF, SO_SNDBUF, TCP_NODELAY,
// TCP_KEEPIDLE, TCP_KEEPCNT, TCP_KEEPINTVL); valsize must be 4.
int dm_set_option(int opt, const void *val, int valsize);
int dm_get_option(int opt, void *val, int valsize);
void dm_log(dm_client_t *dc, int line, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Message pool and file slots.
struct xcomm_msg_t *dm_new_io_msg(dm_client_t *dc);
int dm_release_io_msg(dm_client_t *dc, struct xcomm_msg_t *msg);
int dm_msg_release(struct xcomm_msg_t *msg);
int dm_msg_cleanup(dm_client_t *dc);
dmc_file_t *dm_client_file_get(dm_client_t *dc);
int dm_file_release(dm_client_t *dc, dmc_file_t *df);

// Request primitives.
int dm_send_req(dm_client_t *dc, struct xcomm_msg_t *req);
int dm_sync_rpc(dm_client_t *dc, struct xcomm_msg_t *req);

// File operations. All return 0 or a status: a positive reply status of the
// appliance or a negative code.
dmc_file_t *dm_file_open(dm_client_t *dc, const char *fname, int flags, int *errp);
int dm_file_close(dmc_file_t *df);
int dm_file_sync(dmc_file_t *df);
int dm_file_delete(dm_client_t *dc, const char *fname);
// Exactly one of df and fname names the file.
int dm_file_set_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                      const void *value, size_t value_len);
// *value_len: room in value on entry, the value's length on return (status
// 34: the room needed).
int dm_file_get_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                      void *value, size_t *value_len);
int dm_file_get_attrs(dmc_file_t *df, struct stat *st);
// Collects page replies until at most max_pending page requests of the
// file's session are outstanding (oldest first, as the appliance answers in
// order), so that a refusal among the others is latched on its file by then.
// Returns a failure of the wait, else the file's latched error (0: none).
int dm_file_settle(dmc_file_t *df, int max_pending);
// Sends the file's sync at once (behind every page write sent), then
// collects every page reply and the sync's reply: the appliance is never
// left idle between the last page write and the sync. Returns a refusal
// latched on the file (the file stays open, its offset in df->error_off) or
// another failure of the waits; else the sync's result, and a failed sync
// releases the file as dm_file_sync does.
int dm_file_sync_settle(dmc_file_t *df);
// Handles the page replies that have arrived, without waiting for more.
// Returns the file's latched error (its offset in df->error_off), a failure
// of the connection, or 0.
int dm_file_poll(dmc_file_t *df);

// Table entries.
int dm_rmt_open(dm_client_t *dc, const char *fname, int flags, dmc_file_t *df);
int dm_rmt_sync_or_close(dmc_file_t *df, int cmd);
int dm_rmt_delete(dm_client_t *dc, const char *fname);
int dm_rmt_set_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                     const void *value, size_t value_len);
int dm_rmt_get_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                     void *value, size_t *value_len);
int dm_rmt_read_page(dmc_file_t *df, uint64_t off, uint32_t count);
int dm_rmt_write_page(dmc_file_t *df, uint64_t off, unsigned char *data, uint32_t count, int sync);

// Page I/O. dm_file_write returns len or a negative code; dm_read_ra the bytes
// read (0 at or past the end) or a negative code; digest (16 bytes, may be
// null) receives the MD5 of the bytes read when data checksums are on.
long dm_file_write(dmc_file_t *df, const void *data, uint64_t off, size_t len);
long dm_file_write_sync(dmc_file_t *df, const void *data, uint64_t off, size_t len);
long dm_write(dmc_file_t *df, const void *data, uint64_t off, size_t len, int sync);
long dm_read_ra(dmc_file_t *df, void *dst, uint64_t off, size_t len, unsigned char *digest);
// Reads len bytes at off, any length, through dm_read_ra in reads of at
// most DM_READ_MAX bytes; every read but the last ends on a page boundary,
// so that no page is shared by two of them. Returns the bytes read (fewer
// only at the end of the file, 0 at or past it) or the negative code of the
// first read that failed.
long dm_read_block(dmc_file_t *df, void *dst, uint64_t off, size_t len);

// Transport callbacks and completion.
struct xcomm_msg_t *dm_io_rd_msg(struct xcomm_endp_t *endp, struct xcomm_fd_t *fd, const void *hdr);
int dm_io_rd_done(struct xcomm_endp_t *endp, struct xcomm_msg_t *msg);
int dm_io_complete(dm_client_t *dc, const unsigned char *rsp, size_t len);
int dm_waitfor_io_msgs(dm_client_t *dc, int n);
struct pcache_ent_t *dm_get_page(dm_client_t *dc, file_t *f, uint64_t off);
