// Data-mover client: see dm.h.
#include "transport/dm.h"

#include "transport/xcomm.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "transport/file_io.h"
#include "transport/pcache.h"
#include "transport/pthread_locks.h"
#include "transport/xcomm_ssl.h"

// Implements a client session with a storage appliance: requests are encoded into transport
// messages, sent over one endpoint, and their replies are matched, decoded and turned into file
// data or error codes. Control requests are synchronous and go through dm_sync_rpc, while page
// reads and writes take messages from a fixed pool, run many at a time and are finished later by
// dm_waitfor_io_msgs. Pages live in a cache shared by the session's files, although whole-page
// writes and wanted read replies can bypass it and use the caller's buffer. A session has to exist
// before a file is opened, and a failed page write surfaces later through the error latched on its
// file.
void dm_set_log(int level, PgnLogFuncPtr_t func) {
    stdmsg_set_switches(level >= OST_LOG_DEBUG ? 1 : 0, level >= OST_LOG_TRACE ? level - 7 : 0);
    stdmsg_set_plugin_log(func);
    stdmsg_init(nullptr, nullptr, stdmsg_forward);
}

// ---- Wire format ----

namespace {

// Byte order through the transport's codecs (big-endian for every peer).
void put16(unsigned char *p, uint16_t v) { xcomm_enc_u16(nullptr, p, &v); }
void put32(unsigned char *p, uint32_t v) { xcomm_enc_u32(nullptr, p, &v); }
void put64(unsigned char *p, uint64_t v) { xcomm_enc_u64(nullptr, p, &v); }
uint16_t get16(const unsigned char *p) {
    uint16_t v;
    xcomm_dec_u16(nullptr, p, &v);
    return v;
}
uint32_t get32(const unsigned char *p) {
    uint32_t v;
    xcomm_dec_u32(nullptr, p, &v);
    return v;
}
uint64_t get64(const unsigned char *p) {
    uint64_t v;
    xcomm_dec_u64(nullptr, p, &v);
    return v;
}

// The fields fill bytes 0 to 15 without gaps. The handle travels as two 16-bit halves, the
// server's at byte 4 and the client's at byte 6. Both sts_len and len_hi are copied raw, so a
// caller that wants a length in them calls dm_hdr_set_len first.
void enc_hdr(unsigned char *p, const dm_msg_hdr_t *h) {
    p[0] = h->cmd;
    p[1] = h->len_hi;
    put16(p + 2, h->sts_len);
    put16(p + 4, dm_handle_server(h->handle));
    put16(p + 6, dm_handle_client(h->handle));
    put64(p + 8, h->off);
}
// Mirror of enc_hdr, reading the same offsets. It checks no lengths itself; the callers make sure
// DM_HDR_SIZE bytes are there before they call it.
void dec_hdr(const unsigned char *p, dm_msg_hdr_t *h) {
    h->cmd = p[0];
    h->len_hi = p[1];
    h->sts_len = get16(p + 2);
    h->handle = dm_handle(get16(p + 4), get16(p + 6));
    h->off = get64(p + 8);
}

// Writes 24 bytes: four 32-bit fields followed by the 64-bit size at offset 16. dec_file_attrs
// reads the same offsets, so a change to one needs the same change in the other.
void enc_file_attrs(unsigned char *p, const dm_file_attrs_t *a) {
    put32(p, a->uid);
    put32(p + 4, a->gid);
    put32(p + 8, a->attr2);
    put32(p + 12, a->attr3);
    put64(p + 16, a->sz);
}
void dec_file_attrs(const unsigned char *p, dm_file_attrs_t *a) {
    a->uid = get32(p);
    a->gid = get32(p + 4);
    a->attr2 = get32(p + 8);
    a->attr3 = get32(p + 12);
    a->sz = get64(p + 16);
}

}  // namespace

// Splits a length over the two header fields, which hold 24 bits together. For len 0x012345,
// len_hi becomes 0x01 and sts_len 0x2345. Bits above the 24th are cut off, so 0x1000000 would be
// sent as 0 and callers must stay at or below 0xFFFFFF.
void dm_hdr_set_len(dm_msg_hdr_t *hdr, uint32_t len) {
    hdr->len_hi = (uint8_t)((len >> 16) & 0xFF);
    hdr->sts_len = (uint16_t)(len & 0xFFFF);
}

// Joins the two parts again: len_hi 0x01 and sts_len 0x2345 give 0x012345. dm_io_rd_msg uses it to
// learn how many bytes a pending read asked for.
uint32_t dm_hdr_len(const dm_msg_hdr_t *hdr) {
    return ((uint32_t)hdr->len_hi << 16) | hdr->sts_len;
}

// Translates open(2) flags into the protocol's own bits, because the platform's O_ values are not
// sent on the wire. Flags of 0 are answered first with DM_OPEN_RDONLY; otherwise the bits add up,
// so O_RDWR | O_CREAT gives DM_OPEN_RDWR | DM_OPEN_CREATE.
uint32_t dm_open_mode(int flags) {
    if (flags == 0) return DM_OPEN_RDONLY;
    uint32_t mode = 0;
    if (flags & O_RDWR) mode |= DM_OPEN_RDWR;
    if (flags & O_CREAT) mode |= DM_OPEN_CREATE;
    if (flags & O_TRUNC) mode |= DM_OPEN_TRUNC;
    return mode;
}

// The size functions give the fixed part of each request. Names and values that follow it are
// added by the code that builds the message, so these sizes are the offset at which the variable
// part begins.
int get_dm_hdr_size(const void *, const dm_msg_hdr_t *) { return DM_HDR_SIZE; }
int get_dm_config_req_size(const void *, const dm_config_req_t *) {
    return DM_HDR_SIZE + DM_SESS_ATTRS_SIZE;
}
int get_dm_open_req_size(const void *, const dm_open_req_t *) {
    return DM_HDR_SIZE + DM_FILE_ATTRS_SIZE + 8;
}
int get_dm_close_req_size(const void *, const dm_close_req_t *) { return DM_HDR_SIZE; }
int get_dm_delete_req_size(const void *, const dm_delete_req_t *) { return DM_HDR_SIZE; }
int get_dm_xattr_req_size(const void *, const dm_xattr_req_t *) { return DM_HDR_SIZE + 4; }

// The public encoders and decoders share one convention: the return value is the number of bytes
// used, or a negative code. A buffer that is too small to write into gives DM_ERR_INVALID_LEN,
// whereas dm_dec_hdr and its siblings report too little input as DM_ERR_BADMSG.
int dm_enc_hdr(const void *, unsigned char *buf, size_t room, const dm_msg_hdr_t *hdr) {
    if (buf == nullptr || hdr == nullptr) return DM_ERR_INVALID_ARGS;
    if (room < DM_HDR_SIZE) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, hdr);
    return DM_HDR_SIZE;
}

// Extra bytes after the header are accepted, which lets callers decode just the header of a longer
// reply before they decide how to read the rest.
int dm_dec_hdr(const void *, const unsigned char *buf, size_t avail, dm_msg_hdr_t *hdr) {
    if (buf == nullptr || hdr == nullptr) return DM_ERR_INVALID_ARGS;
    if (avail < DM_HDR_SIZE) return DM_ERR_BADMSG;
    dec_hdr(buf, hdr);
    return DM_HDR_SIZE;
}

// The header is followed by 16 bytes of session attributes: three 32-bit preferences, two single
// bytes at offsets 12 and 13, and a 16-bit value at offset 14.
int dm_enc_config_req(const void *endp, unsigned char *buf, size_t room, const dm_config_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_config_req_size(endp, req);
    if (room < (size_t)n) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, &req->hdr);
    unsigned char *p = buf + DM_HDR_SIZE;
    put32(p, req->attrs.pref_bsz);
    put32(p + 4, req->attrs.pref_compress);
    put32(p + 8, req->attrs.pref_dedup);
    p[12] = req->attrs.spare1;
    p[13] = req->attrs.spare2;
    put16(p + 14, req->attrs.pref_reserve_mb);
    return n;
}

// Used on the reply to a configuration request, which has the same layout as the request. The
// attributes read here are the ones the data mover answered with, and rmt_config makes them the
// session's attributes.
int dm_dec_config_req(const void *endp, const unsigned char *buf, size_t avail, dm_config_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_config_req_size(endp, req);
    if (avail < (size_t)n) return DM_ERR_BADMSG;
    dec_hdr(buf, &req->hdr);
    const unsigned char *p = buf + DM_HDR_SIZE;
    req->attrs.pref_bsz = get32(p);
    req->attrs.pref_compress = get32(p + 4);
    req->attrs.pref_dedup = get32(p + 8);
    req->attrs.spare1 = p[12];
    req->attrs.spare2 = p[13];
    req->attrs.pref_reserve_mb = get16(p + 14);
    return n;
}

// Encodes the fixed part: header, file attributes, then mode and spare. The file name is not part
// of it; dm_rmt_open appends the name at the offset returned here.
int dm_enc_open_req(const void *endp, unsigned char *buf, size_t room, const dm_open_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_open_req_size(endp, req);
    if (room < (size_t)n) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, &req->hdr);
    enc_file_attrs(buf + DM_HDR_SIZE, &req->attrs);
    put32(buf + DM_HDR_SIZE + DM_FILE_ATTRS_SIZE, req->mode);
    put32(buf + DM_HDR_SIZE + DM_FILE_ATTRS_SIZE + 4, req->spare);
    return n;
}

// Needs the complete fixed part, so a reply that carries a bare header fails with DM_ERR_BADMSG.
// dm_rmt_open therefore looks at the header's status before it calls this.
int dm_dec_open_req(const void *endp, const unsigned char *buf, size_t avail, dm_open_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_open_req_size(endp, req);
    if (avail < (size_t)n) return DM_ERR_BADMSG;
    dec_hdr(buf, &req->hdr);
    dec_file_attrs(buf + DM_HDR_SIZE, &req->attrs);
    req->mode = get32(buf + DM_HDR_SIZE + DM_FILE_ATTRS_SIZE);
    req->spare = get32(buf + DM_HDR_SIZE + DM_FILE_ATTRS_SIZE + 4);
    return n;
}

// The room argument may be larger than the fixed part: xattr_req passes the size of the whole
// message and continues after the returned offset with the names and the value.
int dm_enc_xattr_req(const void *endp, unsigned char *buf, size_t room, const dm_xattr_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_xattr_req_size(endp, req);
    if (room < (size_t)n) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, &req->hdr);
    put32(buf + DM_HDR_SIZE, req->value_len);
    return n;
}

// On a reply, value_len is the size the appliance announces. The value's bytes are neither read
// nor checked here, so dm_rmt_get_xattr compares the announced size with what has arrived.
int dm_dec_xattr_req(const void *endp, const unsigned char *buf, size_t avail, dm_xattr_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_xattr_req_size(endp, req);
    if (avail < (size_t)n) return DM_ERR_BADMSG;
    dec_hdr(buf, &req->hdr);
    req->value_len = get32(buf + DM_HDR_SIZE);
    return n;
}

int dm_enc_close_req(const void *endp, unsigned char *buf, size_t room, const dm_close_req_t *req) {
    if (req == nullptr) return DM_ERR_INVALID_ARGS;
    return dm_enc_hdr(endp, buf, room, &req->hdr);
}

int dm_dec_close_req(const void *endp, const unsigned char *buf, size_t avail, dm_close_req_t *req) {
    if (req == nullptr) return DM_ERR_INVALID_ARGS;
    return dm_dec_hdr(endp, buf, avail, &req->hdr);
}

// Copies the text with its zero byte and counts that byte in the result, so "ab" returns 3 and the
// next field can start right at that offset.
int dm_enc_str(unsigned char *buf, size_t room, const char *text) {
    if (buf == nullptr || text == nullptr) return DM_ERR_INVALID_ARGS;
    size_t len = strlen(text);
    if (room < len + 1) return DM_ERR_INVALID_LEN;
    memcpy(buf, text, len + 1);
    return (int)(len + 1);
}

// Points *text into buf instead of copying, so the text is valid only as long as the buffer. The
// search for the zero byte stops at avail, and a text without one is DM_ERR_BADMSG. The result is
// the length without the zero byte, one less than dm_enc_str returns for the same text.
int dm_dec_str(const unsigned char *buf, size_t avail, const char **text) {
    if (buf == nullptr || text == nullptr) return DM_ERR_INVALID_ARGS;
    const void *z = memchr(buf, 0, avail);
    if (z == nullptr) return DM_ERR_BADMSG;
    *text = (const char *)buf;
    return (int)((const unsigned char *)z - buf);
}

// ---- Client ----

namespace {

// Stored in a live client and cleared by free_client; client_ok compares against it before the
// client's other fields are used.
constexpr uint32_t kMagic = 0xfeedfaceu;
constexpr uint32_t kPoolFlag = 0x444d5030u;  // marks the client's pool messages
// A pool message of a page write sent from the caller's buffer (no page).
constexpr uint32_t kPoolDirect = 0x444d5031u;
// Unit of the page cache and of page requests. The start of a page is computed throughout as off -
// off % kPsz.
constexpr uint32_t kPsz = DM_PAGE_SZ;
// Longest single wait step in seconds. Longer waits are made of several steps, so the overall
// limit is looked at again between them.
constexpr int kWaitSec = 30;
// Process-wide and read when a session configures TLS on its endpoint; changing it later leaves
// open sessions as they are. It is atomic because sessions may be opened on other threads.
std::atomic<bool> g_tls_host_check{true};
constexpr int kOpenTries = 20;
// Seconds during which dm_session retries a data mover that has no session to spare. It is shared
// by all sessions of the process.
std::atomic<int> g_busy_timeout_sec{300};
constexpr int kBusyPauseMs = 1000;

// A macro rather than a function, so that __LINE__ is the line of the call that logs.
#define DMLOG(dc, lvl, ...) dm_log((dc), __LINE__, (lvl), __VA_ARGS__)

void lock(pthread_mutex_t *m) { ost_mutex_lock(m); }
void unlock(pthread_mutex_t *m) { ost_mutex_unlock(m); }

// Tests the pointer first and the magic second, so null is refused without being read.
bool client_ok(const dm_client_t *dc) { return dc != nullptr && dc->magic == kMagic; }

// The argument checks of the file operations: a file with its shadow file
// (and, where the operation needs one, a buffer), then a live client. Logs
// the operation's own texts; returns 0 with *dcp set, or the error code.
int check_file_args(dmc_file_t *df, bool buffer_ok, const char *no_client_text,
                    int no_client_code, dm_client_t **dcp) {
    if (df == nullptr || df->f == nullptr || !buffer_ok) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df,
              df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (!client_ok(df->dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "%s", no_client_text);
        return no_client_code;
    }
    *dcp = df->dc;
    return 0;
}

// Brings a recycled message back to its initial state. Entry 0 of the scatter list covers the
// protocol header inside the message; entry 1 stays empty until page data is attached. Setting ctx
// and flag is what lets is_pool_msg send the message back to this client's pool later.
void reset_pool_msg(dm_client_t *dc, xcomm_msg_t *m) {
    memset(&m->hdr, 0, sizeof m->hdr);
    m->sgl_ents = 1;
    m->sgl[0].iov_base = xcomm_msg_data(m);
    m->sgl[0].iov_len = DM_HDR_SIZE;
    for (int i = 1; i < XCOMM_MAX_SGL; ++i) m->sgl[i] = {nullptr, 0};
    m->status = 0;
    m->retries = 0;
    m->ctx = dc;
    m->fd = nullptr;
    m->rsp = nullptr;
    m->flag = kPoolFlag;
    m->complete_cb = nullptr;
    m->sent_cb = nullptr;
    m->link = {nullptr, nullptr};
    m->total_len = 0;
    m->done_len = 0;
    m->pmsg = nullptr;
}

// Decides which release path a message takes. Both flags count as pool messages, so a write sent
// from the caller's buffer returns to the pool as well, while acknowledgements go the transport's
// way.
bool is_pool_msg(const xcomm_msg_t *m) {
    return (m->flag == kPoolFlag || m->flag == kPoolDirect) && m->ctx != nullptr &&
           m->hdr.type != XCOMM_MSG_ACK;
}

// A plain request of len bytes after the transport header.
xcomm_msg_t *new_req(uint32_t len) {
    xcomm_msg_t *m = xcomm_new_msg(len);
    if (m != nullptr) m->hdr.type = XCOMM_MSG_REQ;
    return m;
}

// Releases a request together with its reply, the reply first because the request holds the
// pointer to it. Null and a request that was not answered are both accepted, so error paths can
// call it without a check.
void release_pair(xcomm_msg_t *req) {
    if (req == nullptr) return;
    if (req->rsp != nullptr) dm_msg_release(req->rsp);
    req->rsp = nullptr;
    dm_msg_release(req);
}

// Bytes of a received message after the transport header (plain messages
// only: one inline part).
const unsigned char *rsp_data(xcomm_msg_t *rsp, size_t *len) {
    *len = rsp->sgl_ents > 0 ? rsp->sgl[0].iov_len : 0;
    return rsp->sgl_ents > 0 ? (const unsigned char *)rsp->sgl[0].iov_base : nullptr;
}

// Finds the open file a reply belongs to from the client half of its handle. The slot comes off
// the wire, so it is range-checked before it indexes files. A null result has two meanings:
// bad_slot is set for a number outside the table, and clear for a slot whose file has been closed.
dmc_file_t *file_of_slot(dm_client_t *dc, uint32_t handle, bool *bad_slot) {
    uint16_t slot = dm_handle_client(handle);
    *bad_slot = slot >= DM_MAX_FILES;
    if (*bad_slot) return nullptr;
    dmc_file_t *df = &dc->files[slot];
    return df->f != nullptr ? df : nullptr;
}

// Records a page error on the file unless one is already there. ENOSPC and
// EDQUOT from the appliance are recorded as DM_ERR_NOSPC.
void latch_error(dmc_file_t *df, int code, uint64_t off) {
    // The first error wins: a later failure does not replace the code or the offset of the one
    // that came first.
    if (df->f == nullptr || code == 0 || df->f->error != 0) return;
    if (code == ENOSPC || code == EDQUOT) code = DM_ERR_NOSPC;
    df->f->error = code;
    df->error_off = off;
}

// The negative form of a latched error for a caller that expects a length.
int write_error(int err) {
    // Positive codes are statuses from the appliance and would look like a byte count, so they are
    // mapped to negative ones. EACCES, for example, becomes DM_ERR_PERM and EIO becomes
    // DM_ERR_UNKNOWN. Negative codes, including DM_ERR_NOSPC set by latch_error, pass unchanged.
    if (err <= 0) return err;
    if (err == EPERM || err == EACCES || err == EROFS) return DM_ERR_PERM;
    return DM_ERR_UNKNOWN;
}

void forget_pages(dmc_file_t *df) { pcache_flush_file(df->f, pcache_free, PCACHE_SYNC); }

// Drops the file's pages, closes its shadow file and frees its slot.
void drop_file(dmc_file_t *df) {
    // The client pointer is saved first because dm_file_release clears df->dc. The pages go before
    // the shadow file is closed, since the cache looks them up by that file object.
    dm_client_t *dc = df->dc;
    forget_pages(df);
    file_io_close(df->f);
    df->f = nullptr;
    dm_file_release(dc, df);
}

// Reads the cache size from the environment. Unset, empty or non-numeric text gives -1, which
// leaves the choice to dm_session. Numbers are clamped to 4 to 4096, so "2" gives 4 and "9999"
// gives 4096.
int page_count() {
    const char *env = getenv("DMC_PAGE_CNT");
    if (env == nullptr || *env == '\0') return -1;
    long v = 0;
    for (const char *p = env; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        // Stops adding digits once v has nine of them, so a very long number cannot overflow; it
        // is clamped below anyway.
        if (v < 100000000) v = v * 10 + (*p - '0');
    }
    if (v < 4) v = 4;
    if (v > 4096) v = 4096;
    return (int)v;
}

// Endpoint name for port 0: a registered "dm_client" service chosen at random.
void service_name(dm_client_t *dc, const char *host) {
    int found = 0;
    setservent(0);
    if (getservbyname("dm_client", "tcp") != nullptr) {
        found = 1;
        char name[32];
        // The numbered names must be consecutive, as the count ends at the first gap. With
        // dm_client, dm_client1 and dm_client2 registered, found is 3.
        for (int i = 1; i <= 98; ++i) {
            snprintf(name, sizeof name, "dm_client%d", i);
            if (getservbyname(name, "tcp") == nullptr) break;
            ++found;
        }
    }
    endservent();
    int k = 0;
    // k falls in 0 to found - 1, where 0 stands for the name without a number. With found at 3,
    // the result is dm_client, dm_client1 or dm_client2. With no registered service k stays 0 and
    // the plain name is used.
    if (found > 1) {
        srand((unsigned)time(nullptr));
        k = rand() % found;
    }
    if (k == 0)
        snprintf(dc->endp_name, sizeof dc->endp_name, "dm_client@%s", host);
    else
        snprintf(dc->endp_name, sizeof dc->endp_name, "dm_client%d@%s", k, host);
}

// Fills msgs, which keeps every pool message for the final clean-up, and free_msgs, the stack of
// those available now. If an allocation fails the counts still match what was made, so
// dm_msg_cleanup can release a half-filled pool.
int msg_init(dm_client_t *dc) {
    for (int i = 0; i < DM_POOL_MSGS; ++i) {
        xcomm_msg_t *m = xcomm_new_msg(DM_HDR_SIZE);
        if (m == nullptr) return DM_ERR_NOMEM;
        reset_pool_msg(dc, m);
        dc->msgs[dc->msg_cnt++] = m;
        dc->free_msgs[dc->free_msg_cnt++] = m;
    }
    return 0;
}

// Frees memory and nothing more: the endpoint, the message pool and the transport context must be
// shut down before this is called.
void free_client(dm_client_t *dc) {
    ost_mutex_destroy(&dc->lock);
    free(dc->rd_scratch);
    dc->magic = 0;
    free(dc->ctx);
    free(dc->endp);
    free(dc);
}

// Forgets the page a reply was being received into, when that reply can no
// longer be finished: the page's data is incomplete.
void abandon_receive(dm_client_t *dc) {
    // The fields are cleared before the early return, because a reply that goes straight to a
    // caller's buffer has no page but still has to be forgotten as the current one.
    pcache_ent_t *pce = dc->rcv_pce;
    dc->rcv_pce = nullptr;
    dc->rcv_msg = nullptr;
    dc->rcv_direct = 0;
    if (pce == nullptr) return;
    lock(&pce->mutex);
    // Clearing PCE_IOPEND and setting usz to 0 leaves a page that is neither awaited nor holds
    // usable bytes. Two references are dropped because dm_io_rd_msg left two on it: the one from
    // getting the page and the one it added for the receive.
    pce->state &= (uint16_t)~PCE_IOPEND;
    pce->usz = 0;
    pcache_free(dc->pc, pce);
    pcache_freepg(dc->pc, pce, 0);  // receive reference
    pcache_freepg(dc->pc, pce, 0);  // lookup reference
    unlock(&pce->mutex);
}

// Releases the write reference of the page a page write was sent from.
void release_write_page(dmc_file_t *df, uint64_t off) {
    dm_client_t *dc = df->dc;
    // The offset is rounded down because a write may start inside its page. The lookup returns the
    // page locked and with a reference of its own, which is why two references are dropped further
    // down for a single write.
    pcache_ent_t *pce = pcache_lookup_page(dc->pc, df->f, (dmoff_t)(off - off % kPsz), 1, PCACHE_SYNC);
    if (pce == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "no pce found for [%s] off[%llu]\n", df->f->path,
              (unsigned long long)off);
        latch_error(df, DM_ERR_NOPAGE, off);
        return;
    }
    DMLOG(dc, OST_LOG_TRACE, "f[%s] off[%llu] sz[%d]\n", df->f->path, (unsigned long long)off,
          (int)pce->usz);
    pcache_freepg(dc->pc, pce, 0);  // lookup reference
    pcache_freepg(dc->pc, pce, 0);  // write reference
    unlock(&pce->mutex);
}

int flush_pending_write(dmc_file_t *df);
int complete_write(dm_client_t *dc, const unsigned char *rsp, size_t len, bool has_page);

// Whether a caller of dm_waitfor_io_msgs waits on after result w: a 30 s
// step without replies is waited again, unless the limit of a wait on the
// appliance has passed.
bool wait_again(const dm_client_t *dc, int w) {
    // A wait result of 0 means that replies were handled and the caller should test its condition
    // again. Once timed_out is set a timeout becomes final, since the connection is gone and
    // nothing more will arrive.
    return w == 0 || (w == XCOMM_ERR_TIMEOUT && !dc->timed_out);
}

// Drops the connection after the appliance left a wait unanswered for
// waited_ms milliseconds.
void give_up(dm_client_t *dc, const char *what, int64_t waited_ms) {
    DMLOG(dc, OST_LOG_ERROR, "%s: no answer from appliance %s within %.1f s, connection dropped\n",
          what, dc->endp_name, double(waited_ms) / 1000.0);
    // Set before the connections are closed and not cleared again by the code here, so the session
    // stays unusable for I/O. dm_waitfor_io_msgs then goes on to hand out cancelled requests
    // without waiting.
    dc->timed_out = 1;
    ost_mutex_lock(&dc->endp->mutex);
    // Takes the head of the list on each pass instead of walking it, because the shutdown of a
    // connection changes the list. The loop relies on xcomm_fd_shutdown removing the entry, and
    // the endpoint's mutex is held throughout.
    while (dc->endp->active_fd_list.next != &dc->endp->active_fd_list) {
        xcomm_link_t *l = dc->endp->active_fd_list.next;
        xcomm_fd_shutdown(dc->endp, (xcomm_fd_t *)((char *)l - offsetof(xcomm_fd_t, link)));
    }
    ost_mutex_unlock(&dc->endp->mutex);
}

// A snapshot taken under the cache's lock; the number may change as soon as the lock is released.
// The write path compares it with wr_direct to limit the writes in flight.
int free_pages(dm_client_t *dc) {
    lock(&dc->pc->mutex);
    int n = dc->pc->free_cnt;
    unlock(&dc->pc->mutex);
    return n;
}

}  // namespace

void dm_log(dm_client_t *dc, int line, int level, const char *fmt, ...) {
    PgnLogFuncPtr_t fn = stdmsg_get_plugin_log();
    if (fn == nullptr) return;
    // Debug and trace lines cost no formatting while their output is off.
    if (level >= OST_LOG_TRACE ? stdmsg_get_trace() == 0
                               : level == OST_LOG_DEBUG && stdmsg_get_debug() == 0)
        return;
    // Longer messages are cut at 1023 characters. The finished text is handed on through a "%s"
    // format, so percent signs inside file names or replies are not taken for conversions.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fn(dc != nullptr ? dc->log_ctx : nullptr, level, "dm.cpp", line, "%s", buf);
}

// Accepts options that are exactly four bytes wide, and copies the value with memcpy because val
// need not be aligned for an int. An option the transport rejects is reported with the same
// DM_ERR_INVALID_LEN as a wrong size.
int dm_set_option(int opt, const void *val, int valsize) {
    if (valsize != 4 || val == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "valsize=%d, not supported\n", valsize);
        return DM_ERR_INVALID_LEN;
    }
    int v;
    memcpy(&v, val, 4);
    DMLOG(nullptr, OST_LOG_INFO, "opt=%d, val=%d\n", opt, v);
    if (xcomm_set_config_sockopt(opt, v) != 0) {
        DMLOG(nullptr, OST_LOG_ERROR, "opt=%d, not supported\n", opt);
        return DM_ERR_INVALID_LEN;
    }
    return 0;
}

// Counterpart of dm_set_option with the same size rule. The value goes through a local int, so the
// caller's memory is untouched when the option is unknown.
int dm_get_option(int opt, void *val, int valsize) {
    if (valsize != 4 || val == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "valsize=%d, not supported\n", valsize);
        return DM_ERR_INVALID_LEN;
    }
    int v;
    if (xcomm_get_config_sockopt(opt, &v) != 0) {
        DMLOG(nullptr, OST_LOG_ERROR, "opt=%d, not supported\n", opt);
        return DM_ERR_INVALID_LEN;
    }
    memcpy(val, &v, 4);
    return 0;
}

// ---- message pool and file slots ----

xcomm_msg_t *dm_new_io_msg(dm_client_t *dc) {
    if (dc == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments\n");
        return nullptr;
    }
    lock(&dc->lock);
    xcomm_msg_t *m = nullptr;
    // Takes the most recently returned message from the top of the stack. An empty pool gives null
    // without waiting; the senders respond to that by handling replies, which brings messages
    // back.
    if (dc->free_msg_cnt > 0) m = dc->free_msgs[--dc->free_msg_cnt];
    unlock(&dc->lock);
    if (m != nullptr) reset_pool_msg(dc, m);
    return m;
}

int dm_release_io_msg(dm_client_t *dc, xcomm_msg_t *msg) {
    if (dc == nullptr || msg == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments dmc(%p), msg(%p)\n", (void *)dc, (void *)msg);
        return DM_ERR_INVALID_ARGS;
    }
    // A message released while it is still the current receive means that its reply will not be
    // completed, so the page behind it is given up before the message can be reused.
    if (dc->rcv_msg == msg) abandon_receive(dc);
    // Ends the bookkeeping of a write from the caller's buffer. wr_last is cleared so that
    // drain_direct_writes does not watch a message that has already been recycled for another
    // request.
    if (msg->flag == kPoolDirect) {
        dc->wr_direct--;
        if (dc->wr_last == msg) dc->wr_last = nullptr;
        msg->flag = kPoolFlag;
    }
    lock(&dc->lock);
    // Guards the array against a message that is returned twice, which would push the count past
    // the pool size.
    OST_ASSERT(dc->free_msg_cnt < DM_POOL_MSGS);
    dc->free_msgs[dc->free_msg_cnt++] = msg;
    unlock(&dc->lock);
    return 0;
}

// Release function for both kinds of message, and the one the endpoint is given as its callback.
// Pool messages return to the client named in ctx; the others are freed by the transport.
int dm_msg_release(xcomm_msg_t *msg) {
    if (msg == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: msg(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    if (is_pool_msg(msg)) return dm_release_io_msg((dm_client_t *)msg->ctx, msg);
    return xcomm_release_msg(msg);
}

int dm_msg_cleanup(dm_client_t *dc) {
    if (dc == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    lock(&dc->lock);
    for (int i = 0; i < dc->msg_cnt; ++i) {
        // With the flag at 0 the message no longer counts as a pool message, so it is freed rather
        // than pushed back on the stack, which would also take dc->lock a second time.
        dc->msgs[i]->flag = 0;
        xcomm_release_msg(dc->msgs[i]);
        dc->msgs[i] = nullptr;
    }
    dc->msg_cnt = 0;
    dc->free_msg_cnt = 0;
    unlock(&dc->lock);
    return 0;
}

// Unlinks the first free slot. Null means that all DM_MAX_FILES slots are in use, which
// dm_file_open reports as DM_ERR_NOFILES. The slot still has its old contents, so the caller must
// initialise it.
dmc_file_t *dm_client_file_get(dm_client_t *dc) {
    lock(&dc->lock);
    dmc_file_t *df = dc->free_files;
    if (df != nullptr) {
        dc->free_files = df->next;
        df->next = nullptr;
        dc->free_file_cnt--;
    }
    unlock(&dc->lock);
    if (df == nullptr) DMLOG(dc, OST_LOG_WARNING, "dm_client_file_get failed\n");
    return df;
}

int dm_file_release(dm_client_t *dc, dmc_file_t *df) {
    if (dc == nullptr || df == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments dmc(%p), df(%p)\n", (void *)dc, (void *)df);
        return DM_ERR_INVALID_ARGS;
    }
    lock(&dc->lock);
    // With f cleared, file_of_slot no longer finds the file, so a late reply for the slot is
    // recognised as belonging to a closed file. The shadow file must already be closed, as its
    // pointer is lost here.
    df->f = nullptr;
    df->dc = nullptr;
    df->next = dc->free_files;
    dc->free_files = df;
    dc->free_file_cnt++;
    unlock(&dc->lock);
    return 0;
}

// ---- request primitives ----

int dm_send_req(dm_client_t *dc, xcomm_msg_t *req) {
    req->hdr.type = XCOMM_MSG_REQ;
    for (;;) {
        // XCOMM_ERR_BUSY is treated as temporary: replies are handled to make room and the same
        // message is offered again. On any error the request still belongs to the caller, who has
        // to release it.
        int rc = xcomm_send_msg(dc->ctx, dc->endp, req, 0);
        if (rc != XCOMM_ERR_BUSY) return rc;
        int w = dm_waitfor_io_msgs(dc, 32);
        if (!wait_again(dc, w)) {
            DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
            return w;
        }
    }
}

// Sends a request and waits for its own reply, leaving other finished requests queued for
// dm_waitfor_io_msgs. On 0 the reply is in req->rsp. In both cases the caller still owns the
// request and frees it with release_pair.
int dm_sync_rpc(dm_client_t *dc, xcomm_msg_t *req) {
    int rc = dm_send_req(dc, req);
    if (rc != 0) return rc;
    xcomm_msg_t *m = req;
    long ms = xcomm_wait_limit_ms(-1);
    int64_t start = xcomm_now_ms();
    for (;;) {
        // A negative limit means waiting without end. Otherwise the remaining time is measured
        // from start on each pass, so early wake-ups do not extend the total.
        long left = ms < 0 ? -1 : ms - long(xcomm_now_ms() - start);
        if (ms >= 0 && left <= 0) {
            rc = XCOMM_ERR_TIMEOUT;
            break;
        }
        // Converts milliseconds to a timeval: 2500 ms gives 2 s and 500000 us.
        struct timeval limit = {left / 1000, (left % 1000) * 1000};
        rc = xcomm_endp_wait(dc->ctx, dc->endp, &m, left >= 0 ? &limit : nullptr, 0);
        if (rc != XCOMM_ERR_TIMEOUT) break;
    }
    // The header is decoded back from the request so that the log can name the command that got no
    // answer. A request that is no longer pending was settled in the meantime and does not cost
    // the connection.
    if (rc == XCOMM_ERR_TIMEOUT && req->status == XCOMM_STS_PENDING) {
        dm_msg_hdr_t h = {};
        dm_dec_hdr(dc->endp, (const unsigned char *)req->sgl[0].iov_base, req->sgl[0].iov_len, &h);
        char what[64];
        snprintf(what, sizeof what, "data-mover request (command %d)", h.cmd);
        give_up(dc, what, xcomm_now_ms() - start);
    }
    if (rc != 0) {
        // The wait failed with the request unanswered: end its connection
        // (which cancels it) and take it off the completed list, so that
        // nothing refers to it once the caller releases it.
        if (req->status == XCOMM_STS_PENDING && req->fd != nullptr) {
            ost_mutex_lock(&dc->endp->mutex);
            xcomm_fd_shutdown(dc->endp, req->fd);
            ost_mutex_unlock(&dc->endp->mutex);
        }
        m = req;
        // A poll without waiting, made for its side effect of taking the request off the completed
        // list. Its result is ignored because rc already holds the reason for the failure.
        xcomm_endp_wait(dc->ctx, dc->endp, &m, XCOMM_QUEUE_POLL, 0);
        return rc;
    }
    // The wait can succeed for a request that was cancelled when its connection ended. Callers
    // read req->rsp without a check, so a missing reply is turned into an error here.
    if (req->status == XCOMM_STS_CANCELLED || req->rsp == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "req %p cancelled\n", (void *)req);
        return XCOMM_ERR_DROPPED;
    }
    return 0;
}

// ---- session ----

namespace {

int rmt_noop() { return 0; }

// Proposes the session's preferences and stores those the data mover returns. It has to succeed
// before files are opened: dm_session checks the returned block size, and dm_file_write uses
// pref_reserve_mb.
int rmt_config(dm_client_t *dc) {
    dm_config_req_t cfg = {};
    cfg.hdr.cmd = DM_CMD_CONFIG;
    cfg.attrs.pref_bsz = DM_PAGE_SZ;
    cfg.attrs.pref_compress = 1;
    cfg.attrs.pref_dedup = 1;
    cfg.attrs.pref_reserve_mb = 0;
    int n = get_dm_config_req_size(dc->endp, &cfg);
    xcomm_msg_t *req = new_req((uint32_t)n);
    if (req == nullptr) return DM_ERR_NOMEM;
    dm_enc_config_req(dc->endp, (unsigned char *)xcomm_msg_data(req), (size_t)n, &cfg);
    int rc = dm_sync_rpc(dc, req);
    if (rc != 0) {
        release_pair(req);
        return rc;
    }
    size_t len;
    const unsigned char *d = rsp_data(req->rsp, &len);
    dm_config_req_t got = {};
    // The reply must have exactly the size of the request, so a longer one is refused too.
    if (len != (size_t)n || dm_dec_config_req(dc->endp, d, len, &got) < 0) {
        DMLOG(dc, OST_LOG_ERROR, "dm_config_req reply of %zu bytes\n", len);
        release_pair(req);
        return DM_ERR_BADMSG;
    }
    release_pair(req);
    // EBUSY gets a code of its own because dm_session retries on it, while any other status ends
    // the set-up. The status can still be read after release_pair since got is a decoded copy.
    if (dm_hdr_status(&got.hdr) == EBUSY) {
        DMLOG(dc, OST_LOG_NOTICE, "dm_config_req refused: the data mover serves no more sessions\n");
        return DM_ERR_NOSESS;
    }
    if (dm_hdr_status(&got.hdr) != 0) {
        DMLOG(dc, OST_LOG_ERROR, "dm_config_req failed - [%d]\n", dm_hdr_status(&got.hdr));
        return DM_ERR_BADMSG;
    }
    dc->attrs = got.attrs;
    DMLOG(dc, OST_LOG_DEBUG,
          "dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], pref_reserve_mb[%u]\n",
          (int)got.attrs.pref_bsz, (int)got.attrs.pref_compress, (int)got.attrs.pref_dedup,
          (unsigned)got.attrs.pref_reserve_mb);
    return 0;
}

// Tears down what dm_session made after the transport context.
void session_fail(dm_client_t *dc, bool endp_up) {
    // endp_up says whether xcomm_endp_init succeeded, as an endpoint that was not initialised must
    // not be shut down. The page cache is missing from this list because creating it is the last
    // step of dm_session that can fail.
    if (endp_up) {
        xcomm_endp_shutdown(dc->ctx, dc->endp);
        xcomm_endp_release(dc->ctx, dc->endp);
    }
    dm_msg_cleanup(dc);
    xcomm_ctx_shutdown(dc->ctx);
    free_client(dc);
}

}  // namespace

// Builds a session in stages: memory, transport context, file slots, message pool, connection,
// configuration and page cache. A failure at any stage undoes the earlier ones, stores the code in
// *errp and returns null. The returned client is freed by dm_client_shutdown.
dm_client_t *dm_session(const char *host, int port, void *log_ctx, int small_cache,
                        const char *tls_dir, int tls_required, int *errp) {
    if (errp == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments\n");
        return nullptr;
    }
    *errp = 0;
    if (host == nullptr) host = "";
    dm_client_t *dc = (dm_client_t *)calloc(1, sizeof *dc);
    xcomm_ctx_t *ctx = (xcomm_ctx_t *)calloc(1, sizeof *ctx);
    xcomm_endp_t *endp = (xcomm_endp_t *)calloc(1, sizeof *endp);
    if (dc == nullptr || ctx == nullptr || endp == nullptr) {
        // free accepts null, so whichever of the three allocations succeeded is released without
        // asking which one failed.
        free(dc);
        free(ctx);
        free(endp);
        *errp = DM_ERR_NOMEM;
        return nullptr;
    }
    dc->magic = kMagic;
    ost_mutex_init(&dc->lock);
    dc->max_pend = DM_MAX_PEND;
    dc->ctx = ctx;
    dc->endp = endp;
    dc->log_ctx = log_ctx;

    // An explicit port gives an endpoint name such as "5000@host"; port 0 leaves the choice to the
    // registered services.
    if (port != 0)
        snprintf(dc->endp_name, sizeof dc->endp_name, "%d@%s", port, host);
    else
        service_name(dc, host);

    // File operations call through this table, so an implementation can be replaced per client.
    // write_pages compares write_page with dm_rmt_write_page before it sends from the caller's
    // buffer.
    dc->ops.open = dm_rmt_open;
    dc->ops.close = dm_rmt_sync_or_close;
    dc->ops.sync = dm_rmt_sync_or_close;
    dc->ops.cmd9 = dm_rmt_sync_or_close;
    dc->ops.del = dm_rmt_delete;
    dc->ops.read_page = dm_rmt_read_page;
    dc->ops.write_page = dm_rmt_write_page;
    dc->ops.noop = rmt_noop;
    dc->ops.set_xattr = dm_rmt_set_xattr;
    dc->ops.get_xattr = dm_rmt_get_xattr;

    // A small cache has 4 pages and a normal one 128. A valid number in the environment overrides
    // both.
    int pages = small_cache ? 4 : 128;
    int env_pages = page_count();
    if (env_pages > 0) pages = env_pages;

    // Without a certificate directory TLS is not configured, and tls_required is then ignored:
    // both settings are stored only when a directory is given.
    if (tls_dir != nullptr && tls_dir[0] != '\0') {
        ost_strlcpy(dc->tls_dir, tls_dir, sizeof dc->tls_dir);
        dc->tls_required = tls_required ? 1 : 0;
    }

    int rc = xcomm_ctx_init(ctx);
    if (rc != 0) {
        DMLOG(dc, OST_LOG_ERROR, "xcomm_ctx_init failed - [%d]\n", rc);
        *errp = rc;
        free_client(dc);
        return nullptr;
    }
    // Built from the last slot down, so that the list begins with slot 0 and slots are first
    // handed out in ascending order.
    for (int i = DM_MAX_FILES - 1; i >= 0; --i) {
        dc->files[i].slot = i;
        dc->files[i].next = dc->free_files;
        dc->free_files = &dc->files[i];
    }
    dc->free_file_cnt = DM_MAX_FILES;
    rc = msg_init(dc);
    if (rc != 0) {
        DMLOG(dc, OST_LOG_ERROR, "dm_msg_init failed: - [%d].\n", rc);
        *errp = DM_ERR_NOMEM;
        session_fail(dc, false);
        return nullptr;
    }

    // The waits of every try together take at most the limit of a wait on
    // the appliance (or what is left of it in the set-up this session is
    // part of).
    xcomm_setup_scope deadline;
    const int64_t busy_start = xcomm_now_ms();
    int busy_tries = 1;
open_again:
    // Each try initialises the endpoint from scratch, which is why the retry paths shut it down
    // and release it before they come back here.
    for (int attempt = 0;; ++attempt) {
        rc = xcomm_endp_init(ctx, endp, nullptr, 1, dc->max_pend, DM_DEFAULT_PORT, 0);
        if (rc != 0) {
            DMLOG(dc, OST_LOG_ERROR, "xcomm_endp_init failed - [%d]\n", rc);
            *errp = rc;
            session_fail(dc, false);
            return nullptr;
        }
        endp->owner = dc;
        endp->msgs_per_call = 1;
        // The transport shows dm_io_rd_msg the first bytes of a message before the body is read.
        // Both headers must be inside that window, because the callback decodes the protocol
        // header from it.
        endp->peek_sz = XCOMM_HDR_SIZE + DM_HDR_SIZE;
        endp->alloc_msg = dm_io_rd_msg;
        endp->release_msg = dm_msg_release;
        if (dc->tls_dir[0] != '\0') {
            rc = xcomm_ssl_initialize_config(dc->tls_dir, endp);
            if (rc != 0) {
                *errp = rc;
                session_fail(dc, true);
                return nullptr;
            }
            if (dc->tls_required) endp->tls_flags |= XCOMM_TLS_REQUIRED;
            endp->verify_mode = 1;
            xcomm_ssl_set_host_check(endp, g_tls_host_check.load());
        }
        rc = xcomm_endp_open(ctx, endp, dc->endp_name);
        if (rc == 0) {
            DMLOG(dc, OST_LOG_DEBUG, "xcomm_endp_open[%s] successful\n", dc->endp_name);
            break;
        }
        // A refused connection alone is retried, for up to 20 tries and only while a full second
        // of waiting time is left. Other errors, such as a TLS failure, are reported at once.
        if (rc == XCOMM_ERR_CONN && attempt + 1 < kOpenTries && xcomm_wait_limit_ms(1000) >= 1000) {
            DMLOG(dc, OST_LOG_DEBUG, "xcomm_endp_open[%s] failed - [%d], try=%d\n", dc->endp_name, rc,
                  attempt);
            xcomm_endp_shutdown(ctx, endp);
            xcomm_endp_release(ctx, endp);
            struct timespec ts = {1, 0};
            // nanosleep stores the remaining time back into ts, so after a signal the loop sleeps
            // what is left instead of starting over.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            // The pause waits for the appliance to come up: waiting time.
            xcomm_count_wait_ms(1000);
            continue;
        }
        // Tries were left, so it was the waiting limit that stopped the loop, and the result is
        // reported as a timeout. After the last try the connection error itself is kept.
        if (rc == XCOMM_ERR_CONN && attempt + 1 < kOpenTries) rc = XCOMM_ERR_TIMEOUT;
        DMLOG(dc, OST_LOG_ERROR, "xcomm_endp_open[%s] failed - [%d], tries=%d\n", dc->endp_name, rc,
              attempt + 1);
        *errp = rc;
        session_fail(dc, true);
        return nullptr;
    }

    rc = rmt_config(dc);
    if (rc == DM_ERR_NOSESS) {
        // The service is full: another try once a session may have ended,
        // for the busy limit.
        const int64_t limit_ms = (int64_t)g_busy_timeout_sec.load() * 1000;
        // The pause has to fit into what remains. With 300 s, a retry is made up to 299000 ms
        // after busy_start; with a limit of 0 the test fails at once and there is a single try.
        if (xcomm_now_ms() - busy_start + kBusyPauseMs <= limit_ms) {
            DMLOG(dc, OST_LOG_NOTICE, "dm_session: the data mover at %s serves no more sessions - retrying\n",
                  dc->endp_name);
            xcomm_endp_shutdown(ctx, endp);
            xcomm_endp_release(ctx, endp);
            struct timespec pause = {kBusyPauseMs / 1000, 0};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            ++busy_tries;
            // Connecting begins again with a new count of open tries, while busy_start and
            // busy_tries keep running over the whole set-up.
            goto open_again;
        }
        DMLOG(dc, OST_LOG_ERROR,
              "dm_session: the data mover at %s serves no more sessions; gave up after %d tries in %d seconds\n",
              dc->endp_name, busy_tries, g_busy_timeout_sec.load());
    }
    // Page requests can be as long as DM_PAGE_SZ, so a data mover that accepts only smaller blocks
    // cannot be used.
    if (rc == 0 && dc->attrs.pref_bsz < DM_PAGE_SZ) rc = DM_ERR_PAGESZ;
    if (rc == 0) {
        // Made last, when the session is known to work. The cache reports the reason for a failure
        // through rc, which the check below turns into the session's error.
        dc->pc = pcache_init(nullptr, kPsz, pages, pages / 4, &rc);
        if (dc->pc == nullptr) DMLOG(dc, OST_LOG_ERROR, "pcache_init failed: - [%d].\n", rc);
    }
    if (rc != 0) {
        *errp = rc;
        session_fail(dc, true);
        return nullptr;
    }
    DMLOG(dc, OST_LOG_DEBUG, "initialized pcache with %d pages\n", pages);
    // The cache size in bytes, which read_ahead uses to limit how far it runs ahead of the reader.
    dc->pc_size = (uint64_t)pages * kPsz;
    return dc;
}

void dm_set_tls_host_check(bool on) { g_tls_host_check = on; }
// Negative values count as 0, which means no retry after the first refusal.
void dm_set_busy_timeout(int sec) { g_busy_timeout_sec = sec < 0 ? 0 : sec; }

// Frees the client and all it holds. Files must be closed before, as their slots are part of the
// client's memory. Failures of single steps are logged, but the rest of the teardown goes on and
// the result is 0.
int dm_client_shutdown(dm_client_t *dc) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments\n");
        return DM_ERR_INVALID_ARGS;
    }
    // Messages still on the endpoint (or cancelled by its shutdown) go back
    // to the pool before the pool is freed.
    if (dc->endp->fds != nullptr) {
        // First takes the requests that have already finished, for as long as the poll returns
        // one. Page errors they carry are not looked at any more.
        for (;;) {
            xcomm_msg_t *m = nullptr;
            if (xcomm_endp_wait(dc->ctx, dc->endp, &m, XCOMM_QUEUE_POLL, 0) != 0 || m == nullptr) break;
            release_pair(m);
        }
        xcomm_endp_shutdown(dc->ctx, dc->endp);
        xcomm_link_t *h = &dc->endp->completed_list;
        // Shutting down the endpoint can add cancelled requests to the completed list, and these
        // are unlinked by hand. The test for null covers a list head that was not set up. Reading
        // h->next anew each time keeps the loop valid while entries disappear.
        while (h->next != nullptr && h->next != h) {
            xcomm_link_t *l = h->next;
            l->prev->next = l->next;
            l->next->prev = l->prev;
            release_pair((xcomm_msg_t *)((char *)l - offsetof(xcomm_msg_t, link)));
        }
    }
    int rc = dm_msg_cleanup(dc);
    if (rc != 0) DMLOG(dc, OST_LOG_WARNING, "dm_msg_cleanup failed - [%d]\n", rc);
    if (dc->pc != nullptr) {
        // The cache goes after the messages, because releasing a message in the middle of a
        // receive still touches its page in abandon_receive.
        rc = pcache_cleanup(dc->pc, 1);
        if (rc != 0) DMLOG(dc, OST_LOG_WARNING, "pcache_cleanup failed - [%d]\n", rc);
    }
    rc = xcomm_ctx_shutdown(dc->ctx);
    if (rc != 0) DMLOG(dc, OST_LOG_WARNING, "xcomm_ctx_shutdown failed - [%d]\n", rc);
    free_client(dc);
    return 0;
}

// ---- file operations ----

dmc_file_t *dm_file_open(dm_client_t *dc, const char *fname, int flags, int *errp) {
    if (!client_ok(dc) || errp == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments dc(%p), errp(%p)\n", (void *)dc, (void *)errp);
        if (errp != nullptr) *errp = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    *errp = 0;
    dmc_file_t *df = dm_client_file_get(dc);
    if (df == nullptr) {
        *errp = DM_ERR_NOFILES;
        return nullptr;
    }
    // The slot may have served another file, so its state is reset here. wb_pg is set to -1 for
    // "nothing pending", since 0 is a valid page offset.
    df->flags = 0;
    df->space_credit = 0;
    df->error_off = 0;
    df->wb_pg = -1;
    df->io_started = 0;
    df->ra_factor = dm_get_read_ahead_mb();
    df->dc = dc;
    ost_strlcpy(df->name, fname != nullptr ? fname : "", sizeof df->name);

    int rc = 0;
    df->f = file_io_shadow_open(file_io_shadow_dir(), 0, &rc);
    if (df->f == nullptr) {
        // errno is saved at once, before the text lookup and the logging can change it.
        int e = errno;
        char eb[128];
        ost_strerror_r(e, eb, sizeof eb);
        DMLOG(dc, OST_LOG_WARNING, "file_io_open (%s) failed [%d] errno=%d:%s\n",
              file_io_shadow_dir(), rc, e, eb);
        dm_file_release(dc, df);
        *errp = rc != 0 ? rc : FILE_ERR_OPEN;
        return nullptr;
    }
    DMLOG(dc, OST_LOG_INFO, "Creating shadow file %s for file %s\n", df->f->path, df->name);
    rc = dc->ops.open(dc, fname, flags, df);
    if (rc != 0) {
        file_io_close(df->f);
        df->f = nullptr;
        dm_file_release(dc, df);
        if (rc != DM_ERR_NOFILES)
            DMLOG(dc, OST_LOG_WARNING, "dm_rmt_open failed for %s, dm_error:%s\n",
                  fname ? fname : "(null)", ost_strerror(rc));
        *errp = rc;
        return nullptr;
    }
    DMLOG(dc, OST_LOG_DEBUG, "dc = %p, file name = %s\n", (void *)dc, df->name);
    return df;
}

// Sends the open request with the name behind the fixed part. It fills in the handle and the
// attributes of df but leaves the slot and the shadow file to the caller, who releases them if
// this fails.
int dm_rmt_open(dm_client_t *dc, const char *fname, int flags, dmc_file_t *df) {
    if (!client_ok(dc) || fname == nullptr || df == nullptr || df->f == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)\n",
              (void *)dc, (void *)fname, (void *)df, df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    size_t nlen = strlen(fname);
    if (nlen == 0 || nlen > DM_NAME_MAX) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)\n", (void *)fname,
              (int)nlen);
        return DM_ERR_INVALID_ARGS;
    }
    // Marks the file for the space accounting in dm_file_write.
    if (flags & (O_CREAT | O_SYNC | O_DSYNC)) df->flags |= DMC_FILE_WRITE;
    df->cl_ra_start = df->cl_ra_end = 0;
    df->ra_started = 0;

    dm_open_req_t op = {};
    op.hdr.cmd = DM_CMD_OPEN;
    // The server half is still unknown and sent as 0. The client half carries the slot number,
    // which the reply must return; later replies are matched to the file by it.
    op.hdr.handle = dm_handle(0, (uint16_t)df->slot);
    op.attrs.uid = (uint32_t)df->f->st.st_uid;
    op.attrs.gid = (uint32_t)df->f->st.st_gid;
    op.mode = dm_open_mode(flags);
    op.spare = 0;
    int fixed = get_dm_open_req_size(dc->endp, &op);
    xcomm_msg_t *req = new_req((uint32_t)(fixed + nlen + 1));
    if (req == nullptr) return DM_ERR_NOMEM;
    unsigned char *d = (unsigned char *)xcomm_msg_data(req);
    dm_enc_open_req(dc->endp, d, (size_t)fixed, &op);
    dm_enc_str(d + fixed, nlen + 1, fname);
    int rc = dm_sync_rpc(dc, req);
    if (rc != 0) {
        release_pair(req);
        return rc;
    }
    size_t len;
    const unsigned char *r = rsp_data(req->rsp, &len);
    dm_open_req_t got = {};
    dm_msg_hdr_t h = {};
    if (dm_dec_hdr(dc->endp, r, len, &h) < 0) {
        release_pair(req);
        return DM_ERR_BADMSG;
    }
    // The status is checked before the full reply is decoded, so a refusal that consists of a
    // header alone is reported with its own code and not as a malformed message.
    if (dm_hdr_status(&h) != 0) {
        DMLOG(dc, OST_LOG_WARNING, "dm_open_req[%s] failed - [%d]\n", df->f->path, dm_hdr_status(&h));
        release_pair(req);
        return dm_hdr_status(&h);
    }
    // A reply for another slot would attach the wrong server handle to this file, so it counts as
    // malformed.
    if (dm_dec_open_req(dc->endp, r, len, &got) < 0 || dm_handle_client(got.hdr.handle) != df->slot) {
        DMLOG(dc, OST_LOG_ERROR, "dm_open_req[%s] reply of %zu bytes\n", df->f->path, len);
        release_pair(req);
        return DM_ERR_BADMSG;
    }
    release_pair(req);
    // The complete handle is used in all later requests for the file. The size is stored twice:
    // stats.sz bounds the reads, and st_size is what dm_file_get_attrs returns.
    df->handle = got.hdr.handle;
    df->stats = got.attrs;
    df->f->st.st_size = (off_t)got.attrs.sz;
    DMLOG(dc, OST_LOG_TRACE, "dm_open_req[%s] ok\n", df->f->path);
    return 0;
}

namespace {

// Runs a header-only request (close, sync, command 9) on an open file.
int header_rpc(dm_client_t *dc, uint8_t cmd, uint32_t handle, uint16_t *status) {
    // status is written only when the result is 0. A nonzero result means that there was no usable
    // answer, while a refusal by the appliance arrives through status.
    dm_close_req_t cr = {};
    cr.hdr.cmd = cmd;
    cr.hdr.handle = handle;
    int n = get_dm_close_req_size(dc->endp, &cr);
    xcomm_msg_t *req = new_req((uint32_t)n);
    if (req == nullptr) return DM_ERR_NOMEM;
    dm_enc_close_req(dc->endp, (unsigned char *)xcomm_msg_data(req), (size_t)n, &cr);
    int rc = dm_sync_rpc(dc, req);
    if (rc == 0) {
        size_t len;
        const unsigned char *r = rsp_data(req->rsp, &len);
        dm_msg_hdr_t h = {};
        // The reply must repeat the command, so an answer to something else is not taken for a
        // successful close or sync.
        if (dm_dec_hdr(dc->endp, r, len, &h) < 0 || h.cmd != cmd)
            rc = DM_ERR_BADMSG;
        else
            *status = dm_hdr_status(&h);
    }
    release_pair(req);
    return rc;
}

}  // namespace

// One function serves close, sync and command 9, since these differ only in the command byte.
// Results come in order of weight: a transport failure, the appliance's status, then the error
// latched on the file by earlier page replies.
int dm_rmt_sync_or_close(dmc_file_t *df, int cmd) {
    dm_client_t *dc = df != nullptr ? df->dc : nullptr;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    uint16_t status = 0;
    int rc = header_rpc(dc, (uint8_t)cmd, df->handle, &status);
    if (rc != 0) return rc;
    if (status != 0) {
        DMLOG(dc, OST_LOG_WARNING, "dm_close_req failed - [%d]\n", status);
        return status;
    }
    // A page error met while the file was open is the result; it stays on
    // the file (a refused page write is never reported as done).
    int err = df->f->error;
    if (err != 0) DMLOG(dc, OST_LOG_WARNING, "file error found - [%d]\n", err);
    else DMLOG(dc, OST_LOG_TRACE, "dm_close_req ok\n");
    return err;
}

// Sends what is pending, waits for all outstanding replies and then closes on the appliance. Once
// the arguments are accepted the slot is freed whatever the result, so df must not be used
// afterwards.
int dm_file_close(dmc_file_t *df) {
    dm_client_t *dc = nullptr;
    if (int bad = check_file_args(df, true, "Invalid Arguments: dc(NULL)\n", DM_ERR_BADFILE, &dc))
        return bad;
    int rc = flush_pending_write(df);
    // Waits until the endpoint has nothing outstanding, which includes requests of other files in
    // the session. A refusal that arrives here is latched on the file and returned by the close
    // operation.
    while (rc == 0 && xcomm_endp_busy(dc->endp)) {
        int w = dm_waitfor_io_msgs(dc, 1);
        if (wait_again(dc, w)) continue;
        DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
        rc = w;
        break;
    }
    if (rc == 0) {
        rc = dc->ops.close(df, DM_CMD_CLOSE);
    } else {
        // The close is still sent after a failure so that the appliance can let go of the file,
        // but the first error is the one returned.
        dc->ops.close(df, DM_CMD_CLOSE);  // answer ignored
    }
    drop_file(df);
    return rc;
}

// Any failure drops the file, unlike in dm_file_settle. After a nonzero result from the flush or
// the sync, df no longer names an open file and must not be closed again.
int dm_file_sync(dmc_file_t *df) {
    dm_client_t *dc = nullptr;
    if (int bad = check_file_args(df, true, "Invalid Arguments: dc(NULL)\n", DM_ERR_INVALID_ARGS,
                                  &dc))
        return bad;
    int rc = flush_pending_write(df);
    if (rc == 0) rc = dc->ops.sync(df, DM_CMD_SYNC);
    if (rc != 0) drop_file(df);
    return rc;
}

// Waits until at most max_pending pool messages are in use. With 0 every page request has been
// answered, so the error returned at the end covers all writes of the file so far.
int dm_file_settle(dmc_file_t *df, int max_pending) {
    dm_client_t *dc = df != nullptr && df->f != nullptr ? df->dc : nullptr;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments df(%p)\n", (void *)df);
        return DM_ERR_INVALID_ARGS;
    }
    int sent = flush_pending_write(df);
    // A positive result is a status already latched on the file. It does not stop the wait and is
    // returned through df->f->error at the end; negative results leave at once.
    if (sent < 0) return sent;
    for (;;) {
        lock(&dc->lock);
        // Messages outside the pool's free stack are in flight. If 64 exist and 61 are free, 3 are
        // pending. The count covers all files of the client, not just this one.
        int pending = dc->msg_cnt - dc->free_msg_cnt;
        unlock(&dc->lock);
        if (pending <= max_pending) break;
        int w = dm_waitfor_io_msgs(dc, 1);
        if (!wait_again(dc, w)) {
            DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
            return w;
        }
    }
    return df->f->error;
}

int dm_file_sync_settle(dmc_file_t *df) {
    dm_client_t *dc = nullptr;
    if (int bad = check_file_args(df, true, "Invalid Arguments: dc(NULL)\n", DM_ERR_INVALID_ARGS,
                                  &dc))
        return bad;
    int rc = flush_pending_write(df);
    if (rc != 0) return rc;
    // The sync is answered after every page write sent before it; their
    // replies wait on the endpoint meanwhile and are handled after it.
    int sync_rc = dc->ops.sync(df, DM_CMD_SYNC);
    int settle_rc = dm_file_settle(df, 0);
    // A refusal of a page write comes first (the file stays open); a failed
    // sync releases the file, and its own code stands when the wait for it
    // is what ended the connection.
    bool ended = settle_rc == XCOMM_ERR_DROPPED || settle_rc == XCOMM_ERR_TIMEOUT;
    if (settle_rc != 0 && !(sync_rc != 0 && ended)) return settle_rc;
    // The settle above may report that the connection ended, but the file is still in its slot at
    // this point, so it is dropped here exactly once.
    if (sync_rc != 0 && df->f != nullptr) drop_file(df);
    return sync_rc;
}

// Answers from the local copy without asking the appliance. The size is the one received when the
// file was opened.
int dm_file_get_attrs(dmc_file_t *df, struct stat *st) {
    if (df == nullptr || df->f == nullptr || st == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df,
              df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    *st = df->f->st;
    return 0;
}

// The local clean-up comes first and its result is ignored, so the outcome is that of the delete
// on the appliance. A null name skips the clean-up and is refused by dm_rmt_delete.
int dm_file_delete(dm_client_t *dc, const char *fname) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    // Local clean-up of a shadow path made from the name: refused by the
    // file layer for any name that could leave the shadow directory.
    if (fname != nullptr) file_io_shadow_cleanup(file_io_shadow_dir(), fname);
    return dc->ops.del(dc, fname);
}

// Deletes by name, so no file needs to be open. Results below zero are local or transport
// failures; a positive one is the appliance's status.
int dm_rmt_delete(dm_client_t *dc, const char *fname) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    size_t nlen = fname != nullptr ? strlen(fname) : 0;
    if (nlen == 0 || nlen > DM_NAME_MAX) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)\n", (void *)fname,
              (int)nlen);
        return DM_ERR_INVALID_ARGS;
    }
    dm_delete_req_t dr = {};
    dr.hdr.cmd = DM_CMD_DELETE;
    int fixed = get_dm_delete_req_size(dc->endp, &dr);
    xcomm_msg_t *req = new_req((uint32_t)(fixed + nlen + 1));
    if (req == nullptr) return DM_ERR_NOMEM;
    unsigned char *d = (unsigned char *)xcomm_msg_data(req);
    // A delete request has nothing but the header in its fixed part, so the encoder of the close
    // request is reused. The name follows with its zero byte.
    dm_enc_close_req(dc->endp, d, (size_t)fixed, &dr);
    dm_enc_str(d + fixed, nlen + 1, fname);
    int rc = dm_sync_rpc(dc, req);
    if (rc == 0) {
        size_t len;
        const unsigned char *r = rsp_data(req->rsp, &len);
        dm_msg_hdr_t h = {};
        if (dm_dec_hdr(dc->endp, r, len, &h) < 0 || h.cmd != DM_CMD_DELETE) {
            rc = DM_ERR_BADMSG;
        } else {
            rc = dm_hdr_status(&h);
            if (rc != 0)
                DMLOG(dc, OST_LOG_WARNING, "dm_delete_req[%s] failed - [%d]\n", fname, rc);
            else
                DMLOG(dc, OST_LOG_TRACE, "dm_delete_req[%s] ok\n", fname);
        }
    }
    release_pair(req);
    return rc;
}

// ---- extended attributes ----

namespace {

// Checks the arguments shared by both attribute requests; returns the name
// length (with its zero byte) of a file named by path, 0 for an open file.
int xattr_args(dm_client_t *dc, dmc_file_t *df, const char *fname, size_t *name_sz) {
    // The file must be given in exactly one way. The first comparison is true when both are null
    // or neither is, and both cases are refused.
    if ((df == nullptr) == (fname == nullptr) || (df != nullptr && df->f == nullptr)) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments: df(%p), fname(%p)\n", (void *)df, (void *)fname);
        return DM_ERR_INVALID_ARGS;
    }
    *name_sz = 0;
    if (fname != nullptr) {
        size_t n = strlen(fname) + 1;
        // n includes the zero byte, so a path may have 1 to 254 characters: 254 gives n = 255 and
        // passes, 255 gives 256 and fails. An empty path gives n = 1.
        if (n > 255 || n == 1) {
            DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments: fname(%p) is too long (%d)\n", (void *)fname,
                  (int)n);
            return DM_ERR_INVALID_ARGS;
        }
        *name_sz = n;
    }
    return 0;
}

xcomm_msg_t *xattr_req(dm_client_t *dc, uint8_t cmd, dmc_file_t *df, const char *fname,
                       size_t name_sz, const char *attr_name, uint32_t value_len,
                       const void *value, size_t value_sz) {
    dm_xattr_req_t xr = {};
    xr.hdr.cmd = cmd;
    // For a file named by path, a reserved server half tells the appliance to look for the name in
    // the message instead of an open handle.
    xr.hdr.handle = df != nullptr ? df->handle : dm_handle(DM_HANDLE_BY_PATH, 0);
    xr.value_len = value_len;
    int fixed = get_dm_xattr_req_size(dc->endp, &xr);
    size_t attr_sz = strlen(attr_name) + 1;
    // The parts follow each other without padding: fixed part, optional path, attribute name,
    // value. The path "/a", the name "k" and a 5-byte value need 3 + 2 + 5 = 10 bytes after the
    // fixed part.
    size_t total = (size_t)fixed + name_sz + attr_sz + value_sz;
    if (total > XCOMM_MAX_DATA_LEN) return nullptr;
    xcomm_msg_t *req = new_req((uint32_t)total);
    if (req == nullptr) return nullptr;
    unsigned char *d = (unsigned char *)xcomm_msg_data(req);
    // The room passed along is exact, so the string encoders cannot run out of it and their
    // results can be added to the offset without a test for errors.
    size_t at = (size_t)dm_enc_xattr_req(dc->endp, d, total, &xr);
    if (name_sz != 0) at += (size_t)dm_enc_str(d + at, total - at, fname);
    at += (size_t)dm_enc_str(d + at, total - at, attr_name);
    if (value_sz != 0) memcpy(d + at, value, value_sz);
    return req;
}

}  // namespace

// Public entry point that checks the client and forwards through the operation table; the other
// arguments are checked by the implementation. dm_file_get_xattr works the same way.
int dm_file_set_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                      const void *value, size_t value_len) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    return dc->ops.set_xattr(dc, df, fname, attr_name, value, value_len);
}

int dm_file_get_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                      void *value, size_t *value_len) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments dc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    return dc->ops.get_xattr(dc, df, fname, attr_name, value, value_len);
}

// Sets one attribute on an open file or on a path. An empty value is refused, and so is one above
// 0xFFFFFF bytes.
int dm_rmt_set_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                     const void *value, size_t value_len) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    size_t name_sz;
    int rc = xattr_args(dc, df, fname, &name_sz);
    if (rc != 0) return rc;
    if (value == nullptr || value_len == 0 || attr_name == nullptr || value_len > 0xFFFFFFu) {
        DMLOG(dc, OST_LOG_ERROR,
              "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)\n",
              (const void *)attr_name, value, (ssize_t)value_len);
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *req = xattr_req(dc, DM_CMD_SET_XATTR, df, fname, name_sz, attr_name,
                                 (uint32_t)value_len, value, value_len);
    if (req == nullptr) return DM_ERR_NOMEM;
    rc = dm_sync_rpc(dc, req);
    if (rc == 0) {
        size_t len;
        const unsigned char *r = rsp_data(req->rsp, &len);
        dm_xattr_req_t got = {};
        // The header is all that is needed from this reply, so a reply without the value_len field
        // is accepted.
        if (dm_dec_hdr(dc->endp, r, len, &got.hdr) < 0 || got.hdr.cmd != DM_CMD_SET_XATTR) {
            rc = DM_ERR_BADMSG;
        } else {
            rc = dm_hdr_status(&got.hdr);
            if (rc != 0)
                DMLOG(dc, OST_LOG_WARNING, "dm_set_xattr_req failed - [%d]\n", rc);
            else
                DMLOG(dc, OST_LOG_TRACE, "dm_set_xattr_req ok\n");
        }
    }
    release_pair(req);
    return rc;
}

// On entry *value_len is the room in value, and on success it becomes the size stored there. The
// value is not given a terminating zero byte.
int dm_rmt_get_xattr(dm_client_t *dc, dmc_file_t *df, const char *fname, const char *attr_name,
                     void *value, size_t *value_len) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Argument: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    size_t name_sz;
    int rc = xattr_args(dc, df, fname, &name_sz);
    if (rc != 0) return rc;
    if (attr_name == nullptr || value == nullptr || value_len == nullptr || *value_len == 0) {
        DMLOG(dc, OST_LOG_ERROR,
              "Invalid Arguments: attr_name(%p), attr_value(%p),  value_len(%zd)\n",
              (const void *)attr_name, value, value_len ? (ssize_t)*value_len : (ssize_t)0);
        return DM_ERR_INVALID_ARGS;
    }
    // The request announces the caller's room, capped at 24 bits. The capped number is also the
    // limit for the reply, so a larger value cannot run past the buffer.
    uint32_t room = *value_len > 0xFFFFFFu ? 0xFFFFFFu : (uint32_t)*value_len;
    xcomm_msg_t *req = xattr_req(dc, DM_CMD_GET_XATTR, df, fname, name_sz, attr_name, room,
                                 nullptr, 0);
    if (req == nullptr) return DM_ERR_NOMEM;
    rc = dm_sync_rpc(dc, req);
    if (rc == 0) {
        size_t len;
        const unsigned char *r = rsp_data(req->rsp, &len);
        dm_xattr_req_t got = {};
        if (dm_dec_xattr_req(dc->endp, r, len, &got) < 0 || got.hdr.cmd != DM_CMD_GET_XATTR) {
            rc = DM_ERR_BADMSG;
        } else if (dm_hdr_status(&got.hdr) != 0) {
            rc = dm_hdr_status(&got.hdr);
            DMLOG(dc, OST_LOG_WARNING, "dm_get_xattr_req failed - [%d]\n", rc);
            // ERANGE means that the room was too small. The size from the reply is passed back so
            // that the caller can try again with a larger buffer.
            if (rc == ERANGE) *value_len = got.value_len;
        } else {
            // Cannot wrap below zero: the decoder succeeded, so len is at least the fixed size.
            size_t body = len - (size_t)get_dm_xattr_req_size(dc->endp, &got);
            // The reply must hold exactly the value it announces, within the room.
            if (got.value_len != body || got.value_len > room) {
                DMLOG(dc, OST_LOG_ERROR, "dm_get_xattr_req reply: value_len %u, %zu bytes\n",
                      (unsigned)got.value_len, body);
                rc = DM_ERR_BADMSG;
            } else {
                memcpy(value, r + len - body, body);
                *value_len = body;
                DMLOG(dc, OST_LOG_TRACE, "dm_get_xattr_req ok\n");
            }
        }
    }
    release_pair(req);
    return rc;
}

// ---- page I/O ----

namespace {

// A page write of count bytes at off from data. With direct, data is the
// caller's buffer (no page holds it): the message is marked so, and counted
// in wr_direct until it is released.
int send_page_write(dmc_file_t *df, uint64_t off, unsigned char *data, uint32_t count, int sync,
                    bool direct) {
    // The client is taken from the file, so a null file and a file without a live client fail the
    // same check.
    dm_client_t *dc = df != nullptr ? df->dc : nullptr;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *m;
    // With the pool empty, handling replies is what returns messages to it, so the loop alternates
    // between the two.
    while ((m = dm_new_io_msg(dc)) == nullptr) {
        int w = dm_waitfor_io_msgs(dc, 32);
        if (!wait_again(dc, w)) {
            DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
            return w;
        }
    }
    // Checked after the wait, because replies handled there may have latched an error. Nothing
    // more is written to a file with a failed page, and the unused message goes back.
    if (df->f->error != 0) {
        dm_release_io_msg(dc, m);
        return df->f->error;
    }
    if (direct) {
        m->flag = kPoolDirect;
        dc->wr_direct++;
    }
    dm_msg_hdr_t h = {};
    h.cmd = DM_CMD_WRITE;
    dm_hdr_set_len(&h, count);
    h.handle = df->handle;
    h.off = off;
    dm_enc_hdr(dc->endp, (unsigned char *)xcomm_msg_data(m), DM_HDR_SIZE, &h);
    // The data is attached and not copied, so it has to stay valid until it has been sent. For a
    // cached page the write's reference ensures this; for a caller's buffer drain_direct_writes
    // does.
    m->sgl[1].iov_base = data;
    m->sgl[1].iov_len = count;
    m->sgl_ents = 2;
    // Without sync, a result of 0 means only that the write was sent. A refusal comes later
    // through complete_write. If the sending itself fails the message is released here, and the
    // page reference stays with the caller.
    if (!sync) {
        int rc = dm_send_req(dc, m);
        if (rc != 0)
            dm_release_io_msg(dc, m);
        else if (direct)
            dc->wr_last = m;
        return rc;
    }
    int rc = dm_sync_rpc(dc, m);
    if (rc != 0) {
        release_pair(m);
        return rc;
    }
    size_t len;
    const unsigned char *r = rsp_data(m->rsp, &len);
    // dm_sync_rpc took this reply itself, so it will not pass through handle_io_msg and has to be
    // processed here.
    rc = complete_write(dc, r, len, !direct);
    release_pair(m);
    if (rc < 0) return rc;
    return df->f->error;
}

// Waits until the last page write sent from a caller's buffer has left in
// full (or its connection is gone), so that the caller may reuse the buffer.
// A stretch without progress is bounded by the limit of a wait on the
// appliance; when the wait fails the connection is dropped, which ends every
// send from the buffer.
int drain_direct_writes(dm_client_t *dc) {
    long ms = xcomm_wait_limit_ms(-1);
    int64_t since = xcomm_now_ms();
    // Starts at -1 so that the first look counts as progress, whatever the number of bytes already
    // sent.
    int32_t seen = -1;
    for (;;) {
        // Looks only at the last write, so it relies on messages leaving in the order in which
        // they were queued. Null means that the write has already been released, or that there was
        // none.
        xcomm_msg_t *m = dc->wr_last;
        if (m == nullptr) return 0;
        ost_mutex_lock(&dc->endp->mutex);
        // A buffer is free again when the write is no longer pending, or when all its bytes are
        // out even though the reply is still missing. The fields are read under the endpoint's
        // mutex, as the transport updates them.
        bool out = m->status != XCOMM_STS_PENDING || m->done_len >= m->total_len;
        int32_t done = m->done_len;
        xcomm_fd_t *fd = m->fd;
        ost_mutex_unlock(&dc->endp->mutex);
        if (out) {
            dc->wr_last = nullptr;
            return 0;
        }
        int64_t now = xcomm_now_ms();
        // Any byte sent restarts the clock, so a slow but moving transfer is not cut off.
        if (done != seen) {
            seen = done;
            since = now;
        }
        // With a limit of 45 s and no progress, the waits are 30 s and then 15 s, after which the
        // connection is given up.
        long step = kWaitSec * 1000L;
        if (ms >= 0) {
            long left = ms - long(now - since);
            if (left <= 0) {
                give_up(dc, "page sends", now - since);
                dc->wr_last = nullptr;
                return XCOMM_ERR_TIMEOUT;
            }
            if (left < step) step = left;
        }
        struct timeval limit = {step / 1000, (step % 1000) * 1000};
        int rc = xcomm_select(dc->ctx, dc->endp, &limit);
        if (rc != 0 && rc != XCOMM_ERR_TIMEOUT) {
            ost_mutex_lock(&dc->endp->mutex);
            // The states are tested again under the mutex, because the failed select may have
            // ended the connection already. If it is still active with the write pending, it is
            // shut down so that the buffer is not read after the return.
            if (dc->wr_last == m && m->status == XCOMM_STS_PENDING && fd != nullptr &&
                (fd->state & XCOMM_FD_ACTIVE))
                xcomm_fd_shutdown(dc->endp, fd);
            ost_mutex_unlock(&dc->endp->mutex);
            dc->wr_last = nullptr;
            return rc;
        }
    }
}

}  // namespace

// Sends data that lies in a cache page. The page must carry one reference for the write, which
// release_write_page drops when the reply arrives.
int dm_rmt_write_page(dmc_file_t *df, uint64_t off, unsigned char *data, uint32_t count, int sync) {
    return send_page_write(df, off, data, count, sync, false);
}

// Only sends the request; a result of 0 says nothing about the data. When the reply comes,
// dm_io_rd_msg chooses where the bytes go, and get_page waits for them.
int dm_rmt_read_page(dmc_file_t *df, uint64_t off, uint32_t count) {
    dm_client_t *dc = df != nullptr ? df->dc : nullptr;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    df->f->error = 0;
    xcomm_msg_t *m;
    while ((m = dm_new_io_msg(dc)) == nullptr) {
        int w = dm_waitfor_io_msgs(dc, 32);
        if (!wait_again(dc, w)) {
            DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
            return w;
        }
    }
    dm_msg_hdr_t h = {};
    h.cmd = DM_CMD_READ;
    dm_hdr_set_len(&h, count);
    h.handle = df->handle;
    h.off = off;
    // The encoded header stays in the message until the reply arrives. dm_io_rd_msg decodes it
    // again to check that the reply matches what was asked.
    dm_enc_hdr(dc->endp, (unsigned char *)xcomm_msg_data(m), DM_HDR_SIZE, &h);
    DMLOG(dc, OST_LOG_TRACE, "filename = %s, pce offset=%llu\n", df->f->path, (unsigned long long)off);
    int rc = dm_send_req(dc, m);
    if (rc != 0) dm_release_io_msg(dc, m);
    return rc;
}

namespace {

// Sends the part of a page that writes filled without sending it (the page
// keeps one reference for it until the reply). 0, or the write's failure.
int flush_pending_write(dmc_file_t *df) {
    if (df->wb_pg < 0) return 0;
    dm_client_t *dc = df->dc;
    uint64_t pg = (uint64_t)df->wb_pg;
    uint32_t start = df->wb_start, end = df->wb_end;
    // The pending part is marked as taken before the send, so a failed flush is not repeated by
    // the next call.
    df->wb_pg = -1;
    pcache_ent_t *pce = pcache_lookup_page(dc->pc, df->f, (dmoff_t)pg, 1, PCACHE_SYNC);
    if (pce == nullptr) {
        latch_error(df, DM_ERR_NOPAGE, pg + start);
        return DM_ERR_NOPAGE;
    }
    unsigned char *at = pce->data + start;
    // The page may be unlocked and still be read by the transport, because the reference kept for
    // the pending part now passes to the write. It is dropped by the reply, or below if the send
    // fails.
    pcache_freepg(dc->pc, pce, 0);  // lookup reference
    unlock(&pce->mutex);
    int rc = dc->ops.write_page(df, pg + start, at, end - start, 0);
    if (rc != 0) pcache_relpg(dc->pc, pce, 0);  // the write's reference
    return rc;
}

// The result of a failed page write for dm_write.
long failed_write(dm_client_t *dc, int rc) {
    // Negative codes are local or transport failures and pass as they are. A positive one would be
    // mistaken for a number of bytes written, so it goes through write_error.
    if (rc < 0) {
        DMLOG(dc, OST_LOG_ERROR, "remote write failed [%d]\n", rc);
        return rc;
    }
    // A status from the appliance already recorded on the file.
    return write_error(rc);
}

// Whether page pg of the file has a page in the cache (whose contents a
// write that bypasses the cache would leave stale).
bool page_cached(dmc_file_t *df, uint64_t pg) {
    dm_client_t *dc = df->dc;
    // Only existence matters, so the lock and the reference that come with a found page are given
    // back at once.
    pcache_ent_t *pce = pcache_lookup_page(dc->pc, df->f, (dmoff_t)pg, 1, PCACHE_SYNC);
    if (pce == nullptr) return false;
    pcache_freepg(dc->pc, pce, 0);
    unlock(&pce->mutex);
    return true;
}

// The body of dm_write.
long write_pages(dmc_file_t *df, dm_client_t *dc, const unsigned char *src, uint64_t off,
                 size_t len, int sync) {
    // Whole pages go straight from the caller's buffer (the table's own page
    // write only: a replaced one may keep the pointer).
    const bool direct_ok = !sync && dc->ops.write_page == dm_rmt_write_page;
    size_t done = 0;
    while (done < len) {
        // Each pass covers the part of the data inside one page. With page size P, off = P - 100
        // and len = 300, the first pass has pg = 0, in = P - 100, n = 100, and the second pg = P,
        // in = 0, n = 200.
        uint64_t pos = off + done;
        uint64_t pg = pos - pos % kPsz;
        uint32_t in = (uint32_t)(pos - pg);
        uint32_t n = (uint32_t)std::min<uint64_t>(len - done, kPsz - in);
        // A write extends the pending part only if it starts exactly where that part ends in the
        // same page. Otherwise the pending part is sent first, since a single start and end cannot
        // describe two separate pieces.
        bool extend = !sync && df->wb_pg == (int64_t)pg && in == df->wb_end;
        if (!extend && df->wb_pg >= 0) {
            int rc = flush_pending_write(df);
            if (rc != 0) return failed_write(dc, rc);
        }
        if (direct_ok && in == 0 && n == kPsz && !page_cached(df, pg)) {
            // As many writes in flight as the cache has pages.
            while (free_pages(dc) <= dc->wr_direct) {
                int w = dm_waitfor_io_msgs(dc, 1);
                if (!wait_again(dc, w)) {
                    DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
                    return w;
                }
            }
            // The cast drops const for the scatter list, which is shared with receives; a write
            // only reads from it.
            int rc = send_page_write(df, pos, const_cast<unsigned char *>(src + done), n, 0, true);
            if (rc != 0) return failed_write(dc, rc);
            done += n;
            DMLOG(dc, OST_LOG_TRACE, "wrote f[%s] off[%lld] sz[%d]\n", df->f->path, (long long)pos,
                  (int)n);
            continue;
        }
        if (!extend) {
            // Waits for a free page before asking for one, since the pages in use are released by
            // replies that this same thread handles.
            while (free_pages(dc) == 0) {
                int w = dm_waitfor_io_msgs(dc, 1);
                if (!wait_again(dc, w)) {
                    DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
                    return w;
                }
            }
        }
        pcache_ent_t *pce = pcache_get_page_ra(dc->pc, df->f, (dmoff_t)pg, 1, 16, PCACHE_SYNC);
        if (pce == nullptr) {
            DMLOG(dc, OST_LOG_ERROR, "page allocation failed\n");
            return -ENOMEM;
        }
        memcpy(pce->data + in, src + done, n);
        // usz is the end of the valid bytes and only grows here, so rewriting the start of a page
        // does not shorten it.
        if (pce->usz < in + n) pce->usz = in + n;
        unsigned char *at = pce->data + in;
        uint32_t usz = pce->usz;
        // Getting the page added a reference for this pass. The pending part already has one, and
        // a page write drops just one when it is answered.
        if (extend) pcache_freepg(dc->pc, pce, 0);  // the pending part holds the page
        unlock(&pce->mutex);
        done += n;
        if (extend) {
            // In this chain, data either joins the pending part, starts a new one that keeps the
            // page's reference, or is sent now. A new part starts when an unsynchronised write
            // stops before the page's end.
            df->wb_end = in + n;
        } else if (!sync && in + n < kPsz) {
            df->wb_pg = (int64_t)pg;
            df->wb_start = in;
            df->wb_end = in + n;
        } else {
            int rc = dc->ops.write_page(df, pos, at, n, sync);
            if (rc != 0) {
                pcache_relpg(dc->pc, pce, 0);
                return failed_write(dc, rc);
            }
        }
        // A part that reaches the page's end cannot grow any more. With page size P, four writes
        // of P / 4 from offset 0 collect in one page, and the fourth sends them as a single page
        // write.
        if (df->wb_pg >= 0 && df->wb_end == kPsz) {
            int rc = flush_pending_write(df);
            if (rc != 0) return failed_write(dc, rc);
        }
        DMLOG(dc, OST_LOG_TRACE, "wrote f[%s] off[%lld] sz[%d]\n", df->f->path, (long long)pos,
              (int)usz);
    }
    return (long)len;
}

}  // namespace

// Writes go into cache pages; a page is sent once the writes have filled it
// to its end (or in part when a write leaves it, or the file is settled,
// synced or closed), so that small blocks travel as whole pages. Whole pages
// of the caller's data are sent from its buffer; the call returns once they
// have left.
long dm_write(dmc_file_t *df, const void *data, uint64_t off, size_t len, int sync) {
    dm_client_t *dc = nullptr;
    if (int bad = check_file_args(df, data != nullptr, "Invalid Arguments: dmc(NULL)\n",
                                  DM_ERR_INVALID_ARGS, &dc))
        return bad;
    // Set before the length is checked, so a write of 0 bytes counts as started I/O too.
    df->io_started = 1;
    if (len == 0) return 0;
    long rc = write_pages(df, dc, (const unsigned char *)data, off, len, sync);
    // Called even when write_pages failed, because earlier pages may still be on their way out of
    // the caller's buffer. An error from the write itself takes precedence over one from this
    // wait.
    int drained = drain_direct_writes(dc);
    if (drained != 0 && rc >= 0) {
        DMLOG(dc, OST_LOG_ERROR, "remote write failed [%d]\n", drained);
        rc = drained;
    }
    return rc;
}

// The checked form of dm_write: it validates the range, reports errors latched by earlier replies
// and decides when a write has to wait for its answer. Except on the synchronous path, a positive
// result means accepted and not yet confirmed.
long dm_file_write(dmc_file_t *df, const void *data, uint64_t off, size_t len) {
    dm_client_t *dc = nullptr;
    if (int bad = check_file_args(df, true, "Invalid Arguments: dmc(NULL)\n", DM_ERR_INVALID_ARGS,
                                  &dc))
        return bad;
    // Written as a subtraction so that off + len is not computed before it is known to fit.
    if (off > DM_OFF_MAX || len > DM_OFF_MAX - off) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Offset: off=%llu\n", (unsigned long long)off);
        return DM_ERR_INVALID_LEN;
    }
    // An error latched by an earlier page reply fails every later write.
    if (df->f->error != 0) return write_error(df->f->error);
    bool sync = false;
    // The preference is in units of 2^20 bytes, so 64 becomes 67108864.
    int64_t reserve = (int64_t)dc->attrs.pref_reserve_mb << 20;
    // space_credit counts the bytes that may still be written without waiting. When it does not
    // cover the write, the write is synchronous, so that the appliance's answer is known before
    // more is granted.
    if ((df->flags & DMC_FILE_WRITE) && reserve != 0 && df->space_credit < (int64_t)len) sync = true;
    long rc = dm_write(df, data, off, len, sync ? 1 : 0);
    if (rc < 0) {
        DMLOG(dc, OST_LOG_ERROR, "off=%llu, len=%d failed [rc=%d]\n", (unsigned long long)off, (int)len,
              (int)rc);
        return rc;
    }
    if (df->f->error != 0) return write_error(df->f->error);
    // With a reserve of 64 MB and writes of 1 MB from a credit of 0, the first is synchronous and
    // leaves 63 MB. The next 63 run without waiting and use that up, and the one after is
    // synchronous again.
    if ((df->flags & DMC_FILE_WRITE) && reserve != 0)
        df->space_credit = sync ? df->space_credit + reserve - (int64_t)len
                                : df->space_credit - (int64_t)len;
    return rc;
}

// Waits for the answer to each page. It skips the range check, the look at earlier errors and the
// space accounting of dm_file_write.
long dm_file_write_sync(dmc_file_t *df, const void *data, uint64_t off, size_t len) {
    return dm_write(df, data, off, len, 1);
}

namespace {

// A page write's reply: a refusal is latched on the file; the page the
// write was sent from (when it had one) is released.
int complete_write(dm_client_t *dc, const unsigned char *rsp, size_t len, bool has_page) {
    dm_msg_hdr_t h = {};
    // Negative results mean a reply that makes no sense for the session. A write the appliance
    // refused is not among them: it returns 0 and is visible in the file's error.
    if (dm_dec_hdr(dc->endp, rsp, len, &h) < 0 || h.cmd != DM_CMD_WRITE) return DM_ERR_BADMSG;
    bool bad_slot;
    dmc_file_t *df = file_of_slot(dc, h.handle, &bad_slot);
    if (bad_slot) {
        DMLOG(dc, OST_LOG_ERROR, "cmd=%d, id=%d invalid\n", h.cmd, dm_handle_client(h.handle));
        return DM_ERR_BADFILE;
    }
    if (df == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "badfile, cmd=%d, off=%llu failed\n", h.cmd, (unsigned long long)h.off);
        return DM_ERR_BADFILE;
    }
    if (dm_hdr_status(&h) != 0) {
        DMLOG(dc, OST_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", h.cmd, (unsigned long long)h.off,
              dm_hdr_status(&h));
        latch_error(df, dm_hdr_status(&h), h.off);
    }
    // Done for refused writes as well, since the page's reference must go once the write has been
    // answered, whatever the answer was.
    if (has_page) release_write_page(df, h.off);
    return 0;
}

}  // namespace

// Completion of a write sent from a cache page. Writes sent from a caller's buffer have no page
// reference to drop and go to complete_write directly.
int dm_io_complete(dm_client_t *dc, const unsigned char *rsp, size_t len) {
    return complete_write(dc, rsp, len, true);
}

// Called by the transport with the headers of an incoming message to get the message its body is
// received into. For page data this decides the destination, so the bytes arrive in place without
// a further copy. Returning null refuses the message. It must not wait for pages, because it runs
// inside the receive path.
xcomm_msg_t *dm_io_rd_msg(xcomm_endp_t *endp, xcomm_fd_t *fd, const void *hdr) {
    if (endp == nullptr || fd == nullptr || hdr == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments endp(%p), fd(%p), mhdr(%p)\n", (void *)endp,
              (void *)fd, hdr);
        return nullptr;
    }
    dm_client_t *dc = (dm_client_t *)endp->owner;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments\n");
        return nullptr;
    }
    xcomm_hdr_t th;
    xcomm_decode_hdr(endp, hdr, &th);
    uint32_t size = xcomm_hdr_data_len(&th);
    if (th.type == XCOMM_MSG_ACK) return xcomm_new_msg(size);
    if (size == 0) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Size\n");
        return nullptr;
    }
    dm_msg_hdr_t h = {};
    // The window is decoded only if the message is long enough to contain a protocol header;
    // otherwise those bytes would not belong to it.
    if (size < DM_HDR_SIZE ||
        dm_dec_hdr(endp, (const unsigned char *)hdr + XCOMM_HDR_SIZE, DM_HDR_SIZE, &h) < 0) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Size\n");
        return nullptr;
    }
    DMLOG(dc, OST_LOG_TRACE, "cmd=%d, off=%llu\n", h.cmd, (unsigned long long)h.off);
    switch (h.cmd) {
    case DM_CMD_CONFIG:
    case DM_CMD_OPEN:
    case DM_CMD_CLOSE:
    case DM_CMD_5:
    case DM_CMD_6:
    case DM_CMD_DELETE:
    case DM_CMD_SYNC:
    case DM_CMD_9:
    case DM_CMD_SET_XATTR:
    case DM_CMD_GET_XATTR:
        return xcomm_new_msg(size);
    case DM_CMD_WRITE: {
        // A write reply is a bare header. Any other size or type is refused before memory is set
        // aside for it.
        if (th.type != XCOMM_MSG_RSP || size != DM_HDR_SIZE) {
            DMLOG(dc, OST_LOG_ERROR, "bad page write reply, type %d, size %u\n", th.type, size);
            return nullptr;
        }
        return xcomm_new_msg(DM_HDR_SIZE);
    }
    case DM_CMD_READ:
        break;
    default:
        DMLOG(dc, OST_LOG_WARNING, "bad msg[%d]\n", h.cmd);
        return nullptr;
    }
    if (th.type != XCOMM_MSG_RSP) {
        DMLOG(dc, OST_LOG_ERROR, "page read of type %d refused\n", th.type);
        return nullptr;
    }
    bool bad_slot;
    dmc_file_t *df = file_of_slot(dc, h.handle, &bad_slot);
    if (df == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df, nullptr);
        return nullptr;
    }
    // rpc_id comes from the peer and is used as an index, so it must be below the number of slots
    // the endpoint was set up with.
    if (th.rpc_id >= (uint32_t)dc->max_pend) {
        DMLOG(dc, OST_LOG_ERROR, "rpc_id(%u) >= max_pend(%u)\n", (unsigned)th.rpc_id,
              (unsigned)dc->max_pend);
        return nullptr;
    }
    xcomm_msg_t *req = endp->slots[th.rpc_id].msg;
    // The reply must belong to a request still waiting in that slot, and to one from the pool,
    // since the code below reads a page request's header from it.
    if (req == nullptr || req->status != XCOMM_STS_PENDING || !is_pool_msg(req)) {
        DMLOG(dc, OST_LOG_ERROR, "rpc_id(%u) not pending!\n", (unsigned)th.rpc_id);
        return nullptr;
    }
    dm_msg_hdr_t rq = {};
    dm_dec_hdr(endp, (const unsigned char *)xcomm_msg_data(req), DM_HDR_SIZE, &rq);
    uint32_t data_len = size - DM_HDR_SIZE;
    uint64_t pg = h.off - h.off % kPsz;
    uint32_t in = (uint32_t)(h.off - pg);
    // The reply must answer this request and fit inside its page: data past
    // what was asked, or past the page, is refused and never stored.
    if (rq.cmd != DM_CMD_READ || rq.off != h.off || rq.handle != h.handle ||
        data_len > dm_hdr_len(&rq) || (uint64_t)in + data_len > kPsz) {
        DMLOG(dc, OST_LOG_ERROR, "pce->usz: %d pg_sz: %d\n", (int)(in + data_len), (int)kPsz);
        latch_error(df, DM_ERR_BADMSG, h.off);
        // Kept on the client as well as on the file, so that page_error reports a broken protocol
        // ahead of the file's own error.
        dc->proto_err = DM_ERR_BADMSG;
        return nullptr;
    }
    // Requires the whole reply to lie inside the range being read. h.off >= rd_off is tested first
    // so that the difference cannot wrap. With checksums on this path is closed, because the
    // digest is computed over a page in the cache.
    if (dc->rd_dst != nullptr && df == dc->rd_df && data_len > 0 && h.off >= dc->rd_off &&
        h.off - dc->rd_off + data_len <= dc->rd_len && !dm_get_data_checksums()) {
        // The read under way wants exactly these bytes: they go straight
        // into its buffer.
        xcomm_msg_t *m = dm_new_io_msg(dc);
        if (m == nullptr) return nullptr;
        m->sgl[1].iov_base = dc->rd_dst + (h.off - dc->rd_off);
        m->sgl[1].iov_len = data_len;
        m->sgl_ents = 2;
        // Placed on the request, which makes dm_io_rd_done run when this reply is complete.
        req->complete_cb = dm_io_rd_done;
        dc->rcv_pce = nullptr;
        dc->rcv_msg = m;
        // 1 means that the bytes go to the reader's buffer. The end of the read changes it to 2 if
        // the reply is still incomplete by then.
        dc->rcv_direct = 1;
        return m;
    }
    if (free_pages(dc) == 0) {
        // No page can be had without waiting, and waiting here would stop
        // the only thread that frees pages.
        DMLOG(dc, OST_LOG_ERROR, "no free page for [%s] off[%llu]\n", df->f->path,
              (unsigned long long)h.off);
        latch_error(df, DM_ERR_NOPAGE, h.off);
        return nullptr;
    }
    // The message is taken before the page, so running out of messages leaves no page to give
    // back.
    xcomm_msg_t *m = dm_new_io_msg(dc);
    if (m == nullptr) return nullptr;
    pcache_ent_t *pce = pcache_get_page(dc->pc, df->f, (dmoff_t)pg, kPsz, 1, PCACHE_SYNC);
    if (pce == nullptr) {
        dm_release_io_msg(dc, m);
        return nullptr;
    }
    // Marks the page as incomplete. get_page does not return a page in this state, so the lock can
    // be released below while the data is still coming in.
    pce->state |= PCE_IOPEND;
    pce->refs++;  // receive reference, dropped by dm_io_rd_done
    m->sgl[1].iov_base = pce->data + in;
    m->sgl[1].iov_len = data_len;
    m->sgl_ents = 2;
    // The size is set before the bytes have arrived. If they do not arrive, dm_io_rd_done or
    // abandon_receive sets it back to 0.
    if (pce->usz < in + data_len) pce->usz = in + data_len;
    req->complete_cb = dm_io_rd_done;
    dc->rcv_pce = pce;
    dc->rcv_msg = m;
    unlock(&pce->mutex);
    return m;
}

// Runs when a read reply is complete and settles its destination: it records the range that
// reached the reader's buffer, or makes the cache page available. Errors in the data are latched
// on the file and not returned.
int dm_io_rd_done(xcomm_endp_t *endp, xcomm_msg_t *msg) {
    if (endp == nullptr || msg == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: endp(%p), msg(%p)\n", (void *)endp,
              (void *)msg);
        return DM_ERR_INVALID_ARGS;
    }
    xcomm_msg_t *rsp = msg->rsp;
    if (rsp == nullptr) return 0;
    dm_client_t *dc = (dm_client_t *)rsp->ctx;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: rsp->ctx(%p)\n", rsp->ctx);
        return DM_ERR_INVALID_ARGS;
    }
    // A reply that is not the current receive has no page or buffer to settle here.
    if (dc->rcv_msg != rsp) return 0;
    pcache_ent_t *pce = dc->rcv_pce;
    int direct = dc->rcv_direct;
    // Cleared before anything else, so that releasing the reply later does not make
    // dm_release_io_msg abandon a page that is complete.
    dc->rcv_pce = nullptr;
    dc->rcv_msg = nullptr;
    dc->rcv_direct = 0;
    dm_msg_hdr_t h = {};
    dm_dec_hdr(endp, (const unsigned char *)rsp->sgl[0].iov_base, DM_HDR_SIZE, &h);
    bool bad_slot;
    dmc_file_t *df = file_of_slot(dc, h.handle, &bad_slot);
    if (direct != 0) {
        bool ok = df != nullptr && dm_hdr_status(&h) == 0 && msg->status == XCOMM_STS_DONE;
        if (!ok && df != nullptr) {
            DMLOG(dc, OST_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", h.cmd, (unsigned long long)h.off,
                  dm_hdr_status(&h));
            latch_error(df, dm_hdr_status(&h) != 0 ? (int)dm_hdr_status(&h) : (int)XCOMM_ERR_DROPPED,
                        h.off);
        }
        // Noted for the read under way (a reply whose read has ended went to
        // the scratch page and is dropped).
        if (ok && direct == 1 && dc->rd_dst != nullptr && df == dc->rd_df) {
            // The page's place in the read, counted from the page that contains rd_off. With page
            // size P and rd_off = P + 100, first is P, and a reply at 2P gets index 1.
            uint64_t first = dc->rd_off - dc->rd_off % kPsz;
            uint64_t i = (h.off - h.off % kPsz - first) / kPsz;
            uint64_t lo = h.off, hi = h.off + (rsp->sgl[1].iov_len);
            // The index selects a bit of the 64-bit mask and an entry of the range arrays, so it
            // is checked before either is used.
            if (i < DM_READ_PAGES_MAX) {
                if ((dc->rd_mask >> i) & 1) {
                    // A second reply for the page: the bytes both cover.
                    if (lo <= dc->rd_hi[i] && hi >= dc->rd_lo[i]) {
                        lo = std::min(lo, dc->rd_lo[i]);
                        hi = std::max(hi, dc->rd_hi[i]);
                    }
                }
                // The recorded range lets dm_read_ra check that the reply covered all it needs, as
                // the mask bit alone only says that something arrived. If two replies for a page
                // neither overlap nor touch, the later range replaces the earlier.
                dc->rd_lo[i] = lo;
                dc->rd_hi[i] = hi;
                dc->rd_mask |= uint64_t(1) << i;
            }
        }
        return 0;
    }
    lock(&pce->mutex);
    pce->state &= (uint16_t)~PCE_IOPEND;
    if (df == nullptr || dm_hdr_status(&h) != 0 || msg->status != XCOMM_STS_DONE) {
        // A failed page read leaves nothing to serve.
        if (df != nullptr) {
            DMLOG(dc, OST_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", h.cmd, (unsigned long long)h.off,
                  dm_hdr_status(&h));
            latch_error(df, dm_hdr_status(&h) != 0 ? (int)dm_hdr_status(&h) : (int)XCOMM_ERR_DROPPED,
                        h.off);
        }
        pce->usz = 0;
        pcache_free(dc->pc, pce);
    } else if (dm_get_data_checksums()) {
        // The digest covers the full page and not just the bytes received. dm_read_ra computes it
        // over the same length, and the two must stay equal for the comparison to hold.
        ost_md5(pce->data, kPsz, pce->user);
        char hex[33];
        ost_md5_hex(pce->user, hex);
        DMLOG(dc, OST_LOG_DEBUG, "filename = %s, pce offset = %llu, digest = %s\n", df->f->path,
              (unsigned long long)pce->off, hex);
    }
    pcache_freepg(dc->pc, pce, 0);  // receive reference
    pcache_freepg(dc->pc, pce, 0);  // lookup reference
    unlock(&pce->mutex);
    return 0;
}

namespace {

// Handles one finished page request (or a request the connection's end
// cancelled): latches page errors on their files and releases the pages.
// Returns 0, or an error that breaks the session's protocol.
int handle_io_msg(dm_client_t *dc, xcomm_msg_t *m) {
    if (stdmsg_get_trace() != 0) {
        char text[256];
        DMLOG(dc, OST_LOG_TRACE, "%s\n", xcomm_format_msg(m, text, sizeof text));
    }
    if (m->status == XCOMM_STS_CANCELLED || m->rsp == nullptr) {
        DMLOG(dc, OST_LOG_DEBUG, "msg %p cancelled, ingnore it\n", (void *)m);
        // A page write that will never be answered: its page reference
        // goes, and the file learns that the write was not done.
        if (is_pool_msg(m)) {
            // A cancelled request has no reply, so the file and the offset come from the request's
            // own header.
            dm_msg_hdr_t rq = {};
            dm_dec_hdr(dc->endp, (const unsigned char *)xcomm_msg_data(m), DM_HDR_SIZE, &rq);
            bool bad_slot;
            dmc_file_t *df = file_of_slot(dc, rq.handle, &bad_slot);
            if (df != nullptr) {
                latch_error(df, XCOMM_ERR_DROPPED, rq.off);
                if (rq.cmd == DM_CMD_WRITE && m->flag != kPoolDirect) release_write_page(df, rq.off);
            }
        }
        release_pair(m);
        return 0;
    }
    if (m->hdr.type != XCOMM_MSG_REQ) {
        release_pair(m);
        return 0;
    }
    xcomm_msg_t *rsp = m->rsp;
    // The protocol header is in the first scatter entry. Page data, if there is any, lies in the
    // second and was dealt with when the reply completed.
    size_t len = rsp->sgl[0].iov_len;
    const unsigned char *r = (const unsigned char *)rsp->sgl[0].iov_base;
    dm_msg_hdr_t h = {};
    int err = 0;
    if (dm_dec_hdr(dc->endp, r, len, &h) < 0) {
        err = DM_ERR_BADMSG;
    } else {
        DMLOG(dc, OST_LOG_TRACE, "cmd=%d, off=%llu\n", h.cmd, (unsigned long long)h.off);
        if (h.cmd == DM_CMD_WRITE) {
            // The flag is read before release_pair, because releasing a direct write changes it
            // back to the ordinary pool flag.
            int c = complete_write(dc, r, len, m->flag != kPoolDirect);
            if (c < 0) err = c;
        } else if (h.cmd == DM_CMD_READ) {
            bool bad_slot;
            dmc_file_t *df = file_of_slot(dc, h.handle, &bad_slot);
            if (bad_slot) {
                err = DM_ERR_BADFILE;
            } else if (df == nullptr) {
                DMLOG(dc, OST_LOG_ERROR, "badfile, cmd=%d, off=%llu failed\n", h.cmd,
                      (unsigned long long)h.off);
                err = DM_ERR_BADFILE;
            }
            // dm_io_rd_done has already handled the page.
        } else {
            // Control commands are waited for by dm_sync_rpc, so only page reads and writes are
            // expected here.
            err = DM_ERR_BADMSG;
        }
    }
    if (err != 0) {
        DMLOG(dc, OST_LOG_ERROR, "cmd=%d, off=%llu failed [%d]\n", h.cmd, (unsigned long long)h.off,
              err);
        release_pair(m);
        return err;
    }
    release_pair(m);
    return 0;
}

}  // namespace

// Handles up to n finished requests, waiting for each one. It returns 0 after n rounds,
// XCOMM_ERR_TIMEOUT if a step passed without a reply, or the first error. This is where page
// references and pool messages come back, so code that runs short of either calls it in a loop
// with wait_again.
int dm_waitfor_io_msgs(dm_client_t *dc, int n) {
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments: dmc(NULL)\n");
        return DM_ERR_INVALID_ARGS;
    }
    for (int i = 0; i < n; ++i) {
        xcomm_msg_t *m = nullptr;
        if (dc->timed_out) {
            // The connection is gone: only what it left behind is handled.
            xcomm_endp_wait(dc->ctx, dc->endp, &m, XCOMM_QUEUE_POLL, 0);
            if (m == nullptr) return XCOMM_ERR_TIMEOUT;
        }
        // Steps of at most 30 s; all of them together without a reply are
        // bounded by the limit of a wait on the appliance.
        long ms = xcomm_wait_limit_ms(-1);
        // A stretch of waiting is one without a break: after a pause (the
        // caller did other work) it starts again.
        int64_t now = xcomm_now_ms();
        // If the last wait ended at 10000 ms, a call at 10400 continues the same quiet stretch and
        // one at 11500 begins a new one. A received message sets quiet_since to 0 and so ends the
        // stretch too.
        if (dc->quiet_since == 0 || now - dc->last_wait_end > 1000) dc->quiet_since = now;
        long step = kWaitSec * 1000L;
        if (ms >= 0) {
            // Shortens the step to what is left of the limit. A stretch that has already passed it
            // gets a step of 0, which still picks up a reply that has arrived.
            long left = ms - long(xcomm_now_ms() - dc->quiet_since);
            if (left < step) step = left < 0 ? 0 : left;
        }
        struct timeval limit = {step / 1000, (step % 1000) * 1000};
        int rc = m != nullptr ? 0 : xcomm_endp_wait(dc->ctx, dc->endp, &m, &limit, 0);
        dc->last_wait_end = xcomm_now_ms();
        // The connection is given up only if requests are really outstanding; an idle endpoint
        // that stays silent is no failure.
        if (rc == XCOMM_ERR_TIMEOUT && ms >= 0 && xcomm_now_ms() - dc->quiet_since >= ms &&
            xcomm_endp_busy(dc->endp)) {
            give_up(dc, "page replies", xcomm_now_ms() - dc->quiet_since);
            return XCOMM_ERR_TIMEOUT;
        }
        if (rc != 0) return rc;
        if (m == nullptr) continue;
        dc->quiet_since = 0;
        // Page errors do not stop the loop, since they are latched on their file. Only a reply
        // that breaks the protocol does.
        int err = handle_io_msg(dc, m);
        if (err != 0) return err;
    }
    return 0;
}

// Makes progress without blocking: moves what the connection can take or give at once, then
// handles every finished request. The result is the file's latched error if there is one,
// otherwise the result of the select.
int dm_file_poll(dmc_file_t *df) {
    dm_client_t *dc = df != nullptr && df->f != nullptr ? df->dc : nullptr;
    if (!client_ok(dc)) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments df(%p)\n", (void *)df);
        return DM_ERR_INVALID_ARGS;
    }
    int rc = 0;
    // After a timeout the connection is gone, so the select is skipped and only the cancelled
    // requests in the queue are handled.
    if (!dc->timed_out) {
        struct timeval zero = {0, 0};
        rc = xcomm_select(dc->ctx, dc->endp, &zero);
        if (rc == XCOMM_ERR_TIMEOUT) rc = 0;
    }
    for (;;) {
        xcomm_msg_t *m = nullptr;
        xcomm_endp_wait(dc->ctx, dc->endp, &m, XCOMM_QUEUE_POLL, 0);
        if (m == nullptr) break;
        int err = handle_io_msg(dc, m);
        if (err != 0) return err;
    }
    if (df->f->error != 0) return df->f->error;
    return rc;
}

namespace {

// dm_get_page; with idx >= 0 it also stops (returning null with *direct set)
// once page idx of the read under way has arrived in the read's buffer.
pcache_ent_t *get_page(dm_client_t *dc, file_t *f, uint64_t off, int idx, bool *direct) {
    // Set once nothing is outstanding any more. One further lookup follows, and if that finds no
    // finished page either, the caller gets null and has to request the page itself.
    bool second = false;
    for (;;) {
        if (idx >= 0 && ((dc->rd_mask >> idx) & 1) != 0) {
            *direct = true;
            return nullptr;
        }
        pcache_ent_t *pce = pcache_lookup_page(dc->pc, f, (dmoff_t)off, 1, PCACHE_SYNC);
        // A page returned here is locked and carries a reference, and the caller has to give back
        // both.
        if (pce != nullptr && !(pce->state & PCE_IOPEND)) return pce;
        if (pce != nullptr) {
            // The page must be unlocked before the wait below, because dm_io_rd_done takes the
            // same mutex when it completes the page.
            pcache_freepg(dc->pc, pce, 0);
            unlock(&pce->mutex);
            if (second) {
                DMLOG(dc, OST_LOG_WARNING, "unexpected pce state, offset=%llu\n", (unsigned long long)off);
                return nullptr;
            }
        } else if (second) {
            return nullptr;
        }
        // As long as requests are outstanding, one of them may bring the page, so replies are
        // handled one at a time with a new look after each.
        if (xcomm_endp_busy(dc->endp)) {
            int w = dm_waitfor_io_msgs(dc, 1);
            if (!wait_again(dc, w)) {
                DMLOG(dc, OST_LOG_WARNING, "dm_waitfor_io_msgs rc[%d]\n", w);
                return nullptr;
            }
            second = false;
        } else {
            second = true;
        }
    }
}

// Marks the buffer of a dm_read_ra call as the place for the replies that
// fall inside it, for the call's lifetime. At its end a reply still being
// received there is turned to a scratch page and dropped when complete, so
// nothing is written to the buffer once the call has returned.
struct DirectRead {
    dm_client_t *dc;
    DirectRead(dm_client_t *c, dmc_file_t *df, unsigned char *dst, uint64_t off, uint64_t len) : dc(c) {
        dc->rd_dst = dst;
        dc->rd_df = df;
        dc->rd_off = off;
        dc->rd_len = len;
        // No page has arrived yet. The old entries of rd_lo and rd_hi can stay, as they are read
        // only for pages whose bit is set.
        dc->rd_mask = 0;
    }
    ~DirectRead() {
        // Covers a return in the middle of a receive, for example after an error on an earlier
        // page. The scratch page is allocated on first use and kept for the client's lifetime.
        if (dc->rcv_direct == 1 && dc->rcv_msg != nullptr) {
            if (dc->rd_scratch == nullptr) dc->rd_scratch = (unsigned char *)malloc(kPsz);
            if (dc->rd_scratch != nullptr) {
                dc->rcv_msg->sgl[1].iov_base = dc->rd_scratch;
                // 2 makes dm_io_rd_done drop the reply: it notes a range only for the value 1.
                dc->rcv_direct = 2;
            } else {
                // No room to finish the reply elsewhere: the connection ends.
                give_up(dc, "page replies (no memory)", 0);
            }
        }
        dc->rd_dst = nullptr;
        dc->rd_df = nullptr;
        dc->rd_mask = 0;
    }
    DirectRead(const DirectRead &) = delete;
    DirectRead &operator=(const DirectRead &) = delete;
};

}  // namespace

// Waits for a page that has been requested. With index -1 the reader's buffer is not considered,
// so a result other than null is a cache page, locked and referenced for the caller.
pcache_ent_t *dm_get_page(dm_client_t *dc, file_t *f, uint64_t off) {
    bool direct = false;
    return get_page(dc, f, off, -1, &direct);
}

namespace {

// Sends page reads ahead of the reader without waiting for them. The range from cl_ra_start to
// cl_ra_end holds what has been requested and not yet consumed; dm_read_ra moves its start forward
// as data is used.
int read_ahead(dmc_file_t *df, uint64_t o, uint64_t len) {
    dm_client_t *dc = df->dc;
    uint64_t sz = df->stats.sz;
    uint64_t A = o - o % kPsz;
    // Whole pages, always more than len: with page size P, a length of 1 gives P and a length of P
    // gives 2P. The surplus covers a read that begins inside a page and so touches one page more.
    uint64_t W = (len + kPsz) / kPsz * kPsz;
    uint64_t start = df->cl_ra_start, end = df->cl_ra_end;
    // Nothing is requested if the range already covers this read and is longer than the cache.
    // Asking for still more would only compete for pages that hold data not yet read.
    if (!(end <= start || end - start <= dc->pc_size || A < start || end < A + W)) return 0;
    uint64_t begin, amount;
    // The first read requests ra_factor times W and later ones W each. With page size P, reads of
    // P from offset 0 and a factor of 4, W is 2P: the first call requests 0 to 8P and the second
    // continues from 8P to 10P.
    if (!df->ra_started) {
        begin = A;
        df->cl_ra_start = A;
        amount = (uint64_t)df->ra_factor * W;
        df->ra_started = 1;
    } else {
        begin = end;
        // A read outside the known range is a jump, so reading ahead starts again at its own page.
        if (A < start || A > end) begin = A;
        amount = W;
    }
    if (begin >= sz) return 0;
    // Clipped at the end of the file; the comparison with sz above ensures that the subtraction
    // does not wrap.
    if (amount > sz - begin) amount = sz - begin;
    for (uint64_t at = begin; at < begin + amount;) {
        // One request per page, since dm_io_rd_msg refuses a reply that crosses a page boundary.
        uint64_t pg_end = at - at % kPsz + kPsz;
        uint64_t stop = std::min(pg_end, begin + amount);
        int rc = dc->ops.read_page(df, at, (uint32_t)(stop - at));
        if (rc != 0) {
            DMLOG(dc, OST_LOG_ERROR, "off=%llu, len=%d failed [%d]\n", (unsigned long long)o, (int)len, rc);
            return rc;
        }
        at = stop;
    }
    // Moved only when all requests went out. After a failure the old end stays, and the read
    // reports the error.
    df->cl_ra_end = begin + amount;
    return 0;
}

// The code a read that could not get its page reports.
int page_error(dmc_file_t *df, int rc) {
    // The most specific cause comes first: a broken protocol, then the file's latched error, then
    // the code of the request. DM_ERR_NOPAGE remains when the page is simply missing.
    if (df->dc->proto_err != 0) return df->dc->proto_err;
    if (df->f->error != 0) return write_error(df->f->error);
    return rc != 0 ? rc : DM_ERR_NOPAGE;
}

}  // namespace

// Reads up to DM_READ_MAX bytes and returns the number read, which is less than len only at the
// end of the file, or a negative code. Each page comes from the caller's buffer, where its reply
// may have been received, or from the cache. After an error dst may be partly filled.
long dm_read_ra(dmc_file_t *df, void *dst, uint64_t off, size_t len, unsigned char *digest) {
    if (df == nullptr || df->f == nullptr) {
        DMLOG(nullptr, OST_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n", (void *)df,
              df ? (void *)df->f : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client_t *dc = df->dc;
    if (!client_ok(dc) || dc->pc == nullptr || dst == nullptr) {
        DMLOG(dc, OST_LOG_ERROR, "Invalid Arguments dc(%p), dc->pc(%p)\n", (void *)dc,
              dc ? (void *)dc->pc : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    df->io_started = 1;
    // The pages of one read are tracked in a fixed mask and fixed arrays, so the length is
    // bounded; dm_read_block splits longer reads.
    if (len > DM_READ_MAX) return DM_ERR_INVALID_LEN;
    uint64_t sz = df->stats.sz;
    // At or past the end the result is 0 and no request is sent. The size is the one received when
    // the file was opened.
    if (off >= sz) return 0;
    if (len > sz - off) len = (size_t)(sz - off);
    unsigned char *out = (unsigned char *)dst;
    // Created before the read-ahead, so that its replies can already go to the buffer. The
    // destructor runs on every return below and detaches the buffer again.
    DirectRead direct_read(dc, df, out, off, len);
    if (df->ra_factor != 0) {
        int rc = read_ahead(df, off, len);
        if (rc != 0) return rc;
    }
    const uint64_t first = off - off % kPsz;
    size_t done = 0;
    while (done < len) {
        uint64_t pos = off + done;
        uint64_t pg = pos - pos % kPsz;
        uint32_t in = (uint32_t)(pos - pg);
        uint32_t n = (uint32_t)std::min<uint64_t>(len - done, kPsz - in);
        // Same numbering as in dm_io_rd_done: the page that contains off is 0.
        const int idx = (int)((pg - first) / kPsz);
        bool direct = false;
        pcache_ent_t *pce = get_page(dc, df->f, pg, idx, &direct);
        if (pce == nullptr && !direct) {
            // The last page of a file may be shorter than a page, so no more is requested than the
            // file holds. The whole page is requested even if the read needs a part of it.
            uint32_t want = (uint32_t)std::min<uint64_t>(kPsz, sz - pg);
            int rc = dc->ops.read_page(df, pg, want);
            // The page was neither cached nor on its way, so it is requested now and waited for
            // once. If it is still missing after that, the read fails.
            if (rc == 0) pce = get_page(dc, df->f, pg, idx, &direct);
            if (pce == nullptr && !direct) {
                rc = page_error(df, rc);
                DMLOG(dc, OST_LOG_ERROR, "off=%llu, len=%d failed [%d]\n", (unsigned long long)off,
                      (int)len, rc);
                return rc;
            }
        }
        if (direct) {
            // The reply went straight into the buffer: it must hold every
            // byte this page owes the read.
            if (dc->rd_lo[idx] > pos || dc->rd_hi[idx] < pos + n) {
                DMLOG(dc, OST_LOG_ERROR, "short page: f[%s] off[%llu] got[%llu-%llu]\n", df->name,
                      (unsigned long long)pg, (unsigned long long)dc->rd_lo[idx],
                      (unsigned long long)dc->rd_hi[idx]);
                return DM_ERR_NOPAGE;
            }
            done += n;
            // Moves the start of the read-ahead range to the page the reader has reached, which
            // makes room for the next read_ahead call to request more.
            df->cl_ra_start = (off + done) - (off + done) % kPsz;
            continue;
        }
        if (pce->usz < in + n) {
            // The appliance sent less than the file's size promises.
            DMLOG(dc, OST_LOG_ERROR, "short page: f[%s] off[%llu] usz[%d]\n", df->name,
                  (unsigned long long)pg, (int)pce->usz);
            pcache_freepg(dc->pc, pce, 0);
            unlock(&pce->mutex);
            return DM_ERR_NOPAGE;
        }
        if (dm_get_data_checksums()) {
            unsigned char md[16];
            // Recomputed over the whole page, like the digest stored on arrival. A page whose
            // bytes changed in the cache since then gives a different result.
            ost_md5(pce->data, kPsz, md);
            char exp[33], got[33];
            ost_md5_hex(pce->user, exp);
            ost_md5_hex(md, got);
            if (memcmp(md, pce->user, 16) != 0) {
                // Data that changed after it arrived is never handed out.
                DMLOG(dc, OST_LOG_ERROR,
                      "md5 digest did not match: file_name = %s, offset = %llu, exp_digest = %s, "
                      "rec_digest = %s\n",
                      df->name, (unsigned long long)pg, exp, got);
                pcache_free(dc->pc, pce);
                pcache_freepg(dc->pc, pce, 0);
                unlock(&pce->mutex);
                return DM_ERR_BADMSG;
            }
            DMLOG(dc, OST_LOG_DEBUG, "file_name = %s, offset = %llu, data digest = %s\n", df->name,
                  (unsigned long long)pg, got);
        }
        // Copied while the page is still locked and referenced, so it can be neither changed nor
        // reused under the copy.
        memcpy(out + done, pce->data + in, n);
        pcache_freepg(dc->pc, pce, 0);
        done += n;
        df->cl_ra_start = (off + done) - (off + done) % kPsz;
        unlock(&pce->mutex);
    }
    // The digest covers only the bytes delivered. With checksums off it is left untouched, so
    // callers must not rely on it being filled.
    if (digest != nullptr && dm_get_data_checksums()) ost_md5(dst, (long)len, digest);
    return (long)len;
}

// Reads any length by calling dm_read_ra in pieces. The result is the total, which is short at the
// end of the file. If a piece fails, its error is returned and the count of the bytes read before
// it is not.
long dm_read_block(dmc_file_t *df, void *dst, uint64_t off, size_t len) {
    if (dst == nullptr) return DM_ERR_INVALID_ARGS;
    // The result is a long, so a larger length could not be reported.
    if (len > size_t(LONG_MAX)) return DM_ERR_INVALID_LEN;
    unsigned char *out = static_cast<unsigned char *>(dst);
    size_t done = 0;
    while (done < len) {
        const uint64_t pos = off + done;
        size_t n = len - done;
        // Up to the last page boundary within reach (the page size divides
        // 2^64, so the remainder holds also where the sum wraps).
        if (n > DM_READ_MAX) n = size_t(DM_READ_MAX - (pos + DM_READ_MAX) % kPsz);
        const long got = dm_read_ra(df, out + done, pos, n, nullptr);
        if (got < 0) return got;
        done += size_t(got);
        if (size_t(got) < n) break;  // the end of the file
    }
    return long(done);
}
