// Data-mover client: log set-up and the data-mover wire format.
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

#include <stddef.h>
#include <stdint.h>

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
