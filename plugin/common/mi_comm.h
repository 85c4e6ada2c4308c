// MI message layer: the MI header, the table of the 58 MI messages with the
// XDR routines of their request and reply bodies, and miSendRequest, the one
// door through which the plug-in talks to the appliance's MI service.
//
// Invariants:
// - Every body is the MI header (36 bytes of XDR) followed by the message's
//   structure, inside one 4096-byte buffer whose rest is zero.
// - Replies are input from the network: a reply that is not a reply to the
//   request, or that does not decode, is an error code (errno values: 22,
//   74, 12, 34, 5), never an assertion. Counted arrays and strings are
//   bounded by what can fit in a 4096-byte body, so a bogus count cannot
//   make the decoder allocate more than a body's worth.
// - Decoding allocates strings and arrays with malloc; miFreeReply (or
//   mi_xdr_free) releases them and leaves null pointers and zero counts, so
//   releasing twice is harmless. A failed decode releases what it allocated.
// - The layer keeps no state besides the constant table.
#pragma once

#include <rpc/xdr.h>
#include <stddef.h>
#include <stdint.h>

#include "transport/ost_mi.h"

// Message type of the MI header.
enum {
    MI_MSG_REQUEST = 0,
    MI_MSG_REPLY = 1,
};

// The plug-in's messages.
enum : uint32_t {
    MI_AUTHENTICATE_CLIENT = 0x20000006,
    MI_RESERVE_LSUSPACE = 0x20000011,
    MI_GET_VERSION = 0x20000018,
    MI_CONFIG_GET_AUTH_ATTR = 0x2000001B,
    MI_BFST_SET_EXTENT = 0x2000001C,
    MI_BFST_GET_EXTENT = 0x2000001D,
    MI_BFST_HOLD_TAG = 0x2000001E,
    MI_BFST_DROP_TAG = 0x2000001F,
    MI_BFST_SET_EXTENT_CHARGEBACK = 0x20000033,
    MI_ADMIN_ALERT = 0x20000034,
    MI_BFST_SET_EXTENT_ACCEL = 0x20000035,
    MI_OPEN_FILE = 0x20000036,
    MI_CLOSE_FILE = 0x20000037,
    MI_DM_PORT = 0x20000038,
    MI_CHECK_SPACE = 0x20000039,
    MI_SET_USER_AGENT = 0x20000049,
    MI_GET_SERVER_ADDRESSES = 0x2000004A,
    MI_IDENTITY = 0x2000004B,
};

// Open modes of MI_OPEN_FILE.
enum : uint32_t {
    MI_OPEN_READ = 1,
    MI_OPEN_WRITE = 2,
    MI_OPEN_EXCL = 4,
    MI_OPEN_CREATE = 8,
};

// Values the plug-in sends in MI_GET_VERSION and MI_CONFIG_GET_AUTH_ATTR.
enum {
    MI_PGN_MIN_VERSION = 9,
    MI_PGN_MAX_VERSION = 11,
    MI_PGN_OPERATING_VERSION = 0xA0000 | 11,
    MI_AUTH_ATTR_CHALLENGE = 1,   // attribute asked for; also the reply arm with the value
    MI_AUTH_ATTR_NONE = 0,        // reply arm without a value
    MI_CRED_PLAIN = 0,            // credential arm: two strings
    MI_CRED_DIGEST = 1,           // credential arm: user name and MD5 digest
    MI_AUTH_VALUE_SIZE = 64,
    MI_AUTH_DIGEST_SIZE = 16,
};

// The MI header at the start of every body.
typedef struct {
    uint64_t first;      // 0 in requests
    uint64_t send_time;  // seconds of the time of day when the request was built
    int32_t type;        // MI_MSG_REQUEST or MI_MSG_REPLY (XDR enum)
    int32_t msg_id;      // the message id (XDR enum)
    uint64_t fifth;      // 0 in requests
    int32_t sixth;       // 0 in requests
} mi_header_t;

enum { MI_HEADER_XDR_SIZE = 36 };

// An XDR routine over one body structure (encode, decode or free, after the
// XDR stream's operation).
typedef bool_t (*mi_xdr_routine_t)(XDR *xdrs, void *body);

// One row of the MI message table.
typedef struct {
    uint32_t id;
    uint32_t protocol;   // 9 in every row
    uint64_t spare;      // 0 in every row
    uint64_t flag;
    mi_xdr_routine_t request_routine;  // null: no request body
    uint64_t request_size;             // sizeof the request structure (0 without routine)
    mi_xdr_routine_t reply_routine;    // null: no reply body
    uint64_t reply_size;
} mi_message_t;

// Counted byte array (each byte travels as its own 4-byte unit).
typedef struct {
    u_int len;
    unsigned char *val;
} mi_bytes_t;

// ---------------------------------------------------------------------------
// Bodies of the plug-in's messages. Every reply starts with its int status:
// 0 or an MI status code (MI_STS_BASE 0x21E00000 plus a small number).

typedef struct { int32_t status; } mi_status_reply_t;

// MI_CONFIG_GET_AUTH_ATTR
typedef struct { int32_t attr; } mi_config_get_auth_attr_req_t;
typedef struct {
    int32_t status;
    int32_t kind;   // MI_AUTH_ATTR_CHALLENGE: value follows; MI_AUTH_ATTR_NONE: nothing
    unsigned char value[MI_AUTH_VALUE_SIZE];
} mi_config_get_auth_attr_reply_t;

// MI_AUTHENTICATE_CLIENT: a credential union. MI_CRED_DIGEST sends user and
// digest; MI_CRED_PLAIN sends user and text.
typedef struct {
    int32_t kind;
    char *user;
    char *text;
    unsigned char digest[MI_AUTH_DIGEST_SIZE];
} mi_authenticate_client_req_t;

// MI_GET_VERSION
typedef struct {
    char *text;
    int32_t min_version;
    int32_t max_version;
    int32_t operating_version;
} mi_get_version_req_t;
typedef struct {
    int32_t status;
    int32_t version;  // high 16 bits: MI protocol, low 16 bits: OST version
} mi_get_version_reply_t;

// MI_SET_USER_AGENT (no reply body)
typedef struct { char *user_agent; } mi_set_user_agent_req_t;

// MI_GET_SERVER_ADDRESSES (no request body)
typedef struct {
    char *address;  // IPv4 address text
    uint64_t weight;
    uint64_t cost;
} mi_server_address_t;
typedef struct {
    int32_t status;
    struct {
        u_int len;
        mi_server_address_t *val;
    } addresses;
    mi_bytes_t identity;
} mi_get_server_addresses_reply_t;

// MI_IDENTITY (no request body)
typedef struct {
    int32_t status;
    mi_bytes_t identity;
} mi_identity_reply_t;

// MI_DM_PORT
typedef struct { uint32_t reserved; } mi_dm_port_req_t;
typedef struct {
    int32_t status;
    int32_t port;
} mi_dm_port_reply_t;

// MI_OPEN_FILE
typedef struct {
    uint32_t mode;  // MI_OPEN_* bits
    char *path;
} mi_open_file_req_t;
typedef struct {
    int32_t status;
    uint32_t flags;
    uint64_t file_id;
} mi_open_file_reply_t;

// MI_CLOSE_FILE and MI_CHECK_SPACE
typedef struct {
    uint32_t reserved;
    uint64_t file_id;
} mi_file_req_t;
typedef struct {
    int32_t status;
    uint32_t unused;
} mi_file_reply_t;

// MI_RESERVE_LSUSPACE
typedef struct {
    uint64_t file_id;
    uint64_t bytes;
} mi_reserve_lsuspace_req_t;

// MI_BFST_GET_EXTENT
typedef struct {
    uint64_t file_id;
    uint64_t offset;
} mi_bfst_get_extent_req_t;
typedef struct {
    int32_t status;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
} mi_bfst_get_extent_reply_t;

// MI_BFST_HOLD_TAG and MI_BFST_DROP_TAG
typedef struct {
    uint64_t file_id;
    char *tag;
} mi_bfst_tag_req_t;

// MI_BFST_SET_EXTENT
typedef struct {
    uint64_t file_id;
    uint64_t offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
    uint64_t bfst_time_ms;
} mi_bfst_set_extent_req_t;

// MI_BFST_SET_EXTENT_CHARGEBACK: the fields of MI_BFST_SET_EXTENT, then three.
typedef struct {
    uint64_t file_id;
    uint64_t offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
    uint64_t bfst_time_ms;
    uint64_t input_bytes;
    uint64_t unique_bytes;             // before compression
    uint64_t unique_compressed_bytes;  // after compression
} mi_bfst_set_extent_chargeback_req_t;

// MI_BFST_SET_EXTENT_ACCEL: the fields of MI_BFST_SET_EXTENT_CHARGEBACK, then six.
typedef struct {
    uint64_t file_id;
    uint64_t offset;
    char *tag;
    uint64_t tag_offset;
    uint64_t length;
    uint64_t virtual_tx;
    uint64_t virtual_rx;
    uint64_t actual_tx;
    uint64_t actual_rx;
    uint64_t bfst_time_ms;
    uint64_t input_bytes;
    uint64_t unique_bytes;
    uint64_t unique_compressed_bytes;
    uint64_t IngestDataBytes;
    uint64_t IngestUniqueBytes;
    uint64_t IngestSynthBytes;
    uint64_t DataExtents;
    uint64_t SynthExtents;
    uint64_t CloseLatencyMS;
} mi_bfst_set_extent_accel_req_t;

// MI_ADMIN_ALERT
typedef struct {
    uint64_t file_id;
    uint64_t pid;
    uint64_t elapsed_s;
    char *text;
    uint64_t flags;
} mi_admin_alert_req_t;

// ---------------------------------------------------------------------------
// Bodies of the other forty messages. Nothing in the plug-in sends them; the
// fields carry no names beyond their position (fN is the N-th field of the
// body, status being field 1 of a reply).

// Shared records.
typedef struct {
    char *f1, *f2, *f3, *f4;
    uint32_t f5, f6;
    char *f7;
} mi_r1_t;
typedef struct {
    mi_r1_t r1;
    char *f8, *f9;
    uint64_t f10, f11;
    uint32_t f12, f13;
} mi_r2_t;
typedef struct {
    mi_r1_t r1;
    char *f8, *f9, *f10;
    uint32_t f11, f12, f13;
    int32_t f14;  // enum
    uint32_t f15, f16;
    char *f17, *f18;
} mi_r3_t;
typedef struct {
    uint64_t f1, f2;
    uint32_t f3, f4, f5, f6;
    uint64_t f7, f8;
    int64_t f9, f10, f11, f12, f13, f14;
    uint32_t f15;
    uint64_t f16;
} mi_r4_t;
// Union on a bool: false carries text, true carries value.
typedef struct {
    bool_t which;
    char *text;
    uint64_t value;
} mi_r5_t;

// Request shapes.
typedef struct { int32_t f1; } mi_int_req_t;               // 0x01, 0x24
typedef struct { uint64_t f1; } mi_u64_req_t;              // 0x13, 0x16, 0x17, 0x41
typedef struct { uint64_t f1, f2; } mi_u64_pair_req_t;     // 0x12
typedef struct { char *f1; } mi_string_req_t;              // 0x22 0x29 0x32 0x3B 0x3C 0x40 0x47 0x48
typedef struct { char *f1; int32_t f2; } mi_string_int_req_t;   // 0x15, 0x2A
typedef struct { char *f1, *f2; } mi_string_pair_req_t;    // 0x3D
typedef struct { char *f1; mi_r1_t f2; } mi_string_r1_req_t;    // 0x14
typedef struct { char *f1; mi_r1_t f2; int32_t f3; } mi_string_r1_int_req_t;  // 0x0D 0x0E 0x0F 0x19 0x1A
typedef struct { char *f1; mi_r1_t f2; int32_t f3, f4; } mi_string_r1_int2_req_t;  // 0x20, 0x21
typedef struct { char *f1; int32_t f2; } mi_req_02_t;      // string, enum
typedef struct {
    uint64_t f1, f2, f3;
    char *f4, *f5, *f6, *f7;
    uint64_t f8;
    int32_t f9;
    uint32_t f10;
} mi_req_0b_t;
typedef struct { uint64_t f1; int32_t f2; } mi_req_10_t;
typedef struct { uint64_t f1, f2, f3, f4, f5; } mi_req_23_t;
typedef struct {
    char *f1;
    int32_t f2;
    mi_r3_t f3;
    char *f4;
    mi_r3_t f5;
    char *f6;
    int32_t f7;
} mi_req_28_t;
typedef struct { char *f1; uint32_t f2, f3, f4; } mi_req_3a_t;
typedef struct {
    mi_r5_t f1;
    bool_t f2, f3, f4, f5, f6;
    uint32_t f7, f8, f9;
    int64_t f10, f11, f12, f13;
} mi_req_3f_t;
typedef struct { uint64_t f1, f2; uint32_t f3; } mi_req_42_t;
typedef struct { mi_r5_t f1; uint64_t f2; } mi_req_43_t;
typedef struct { uint64_t f1; bool_t f2; } mi_req_44_t;
typedef struct { uint32_t f1; char *f2; uint32_t f3, f4, f5; } mi_req_45_t;
typedef struct { char *f1, *f2; uint32_t f3, f4; } mi_req_46_t;

// Reply shapes (0x45 answers with mi_open_file_reply_t, the status-only
// messages with mi_status_reply_t).
typedef struct { int32_t f1; } mi_reply_01_t;  // enum, no status
typedef struct {
    int32_t kind;  // 1: value follows, 0: nothing
    unsigned char value[MI_AUTH_VALUE_SIZE];
    int32_t f2;
} mi_reply_02_t;   // no status
typedef struct { int32_t status; uint64_t f2; } mi_status_u64_reply_t;  // 0x0B 0x0D 0x0F 0x15 0x23 0x40
typedef struct { int32_t status; mi_r1_t f2; } mi_status_r1_reply_t;    // 0x17
typedef struct { int32_t status; mi_r2_t f2; } mi_status_r2_reply_t;    // 0x13, 0x14
typedef struct { int32_t status; mi_r4_t f2; } mi_status_r4_reply_t;    // 0x3E
typedef struct { int32_t status; char *f2; } mi_status_string_reply_t;  // 0x24 0x28 0x32 0x47
typedef struct { int32_t status; uint64_t f2; int32_t f3; } mi_status_u64_int_reply_t;  // 0x19, 0x1A
typedef struct { int32_t status; uint64_t f2; int32_t f3, f4; } mi_status_u64_int2_reply_t;  // 0x20, 0x21
typedef struct { int32_t status; uint64_t f2; uint32_t f3; } mi_status_u64_u32_reply_t;  // 0x22, 0x2A
typedef struct {
    char *name;
    mi_r4_t record;
} mi_named_r4_t;
typedef struct {
    int32_t status;
    uint64_t f2;
    struct {
        u_int len;
        mi_named_r4_t *val;
    } f3;
} mi_reply_42_t;
typedef struct { int32_t status; uint64_t f[11]; } mi_reply_48_t;

// ---------------------------------------------------------------------------
// Table and exchange.

// The table in ascending id order; *count receives its length (58).
const mi_message_t *mi_message_table(size_t *count);

// The row of a message id, or null (a linear search from the first row).
const mi_message_t *miFindMessage(uint32_t id);

// XDR routine of the MI header.
bool_t xdr_mi_header(XDR *xdrs, mi_header_t *hdr);

// Sends one message on the session and decodes its reply. request must be
// given exactly when the message has a request body, reply exactly when it
// has a reply body; reply is overwritten (release an earlier decode into the
// same structure first). Returns 0 when the exchange completed (the reply's
// own status still has to be checked), 22 for a null client or a presence
// mismatch, 74 for an unknown id or a reply that is not a reply to this
// message, 12 when out of memory, 34 when encoding or decoding failed, and
// 5 for any failure of the MI client (transport code, bad reply frame,
// non-zero frame status). Failures are logged at level 3 through the
// session's log function (the plug-in's log).
int miSendRequest(ost_mi_client_t *client, uint32_t id, const void *request, void *reply);

// Releases what decoding put in a reply; nothing for an unknown id, a
// message without reply body, or a null reply.
void miFreeReply(uint32_t id, void *reply);
// The same for a decoded request (the serving side's counterpart).
void miFreeRequest(uint32_t id, void *request);

// The steps of miSendRequest, for callers that carry frames themselves.
// Builds the request body of message id into buf (len bytes, zero-filled
// first): header with the current time, then the request. Checks the
// request's presence against the table. Logs through client when not null.
// Returns 0, 22, 74 or 34.
int mi_build_request(ost_mi_client_t *client, uint32_t id, const void *request,
                     unsigned char *buf, size_t len);
// Checks and decodes a reply body to message id: header must decode (34),
// be a reply (type 1) to id (74); then the reply structure must decode (34;
// what was decoded is released). Returns 0, 22 (reply presence mismatch),
// 74 or 34.
int mi_check_reply(ost_mi_client_t *client, uint32_t id, const unsigned char *buf, size_t len,
                   void *reply);

// Plain codecs: header then body (routine may be null for no body).
// mi_xdr_encode zero-fills buf and writes *used (may be null) bytes;
// mi_xdr_decode zero-fills *body before decoding, reports the bytes consumed
// in *used (may be null) and releases a partial decode on failure. Both
// return 0 or 34 (ERANGE).
int mi_xdr_encode(const mi_header_t *hdr, mi_xdr_routine_t routine, const void *body,
                  unsigned char *buf, size_t len, size_t *used);
int mi_xdr_decode(const unsigned char *buf, size_t len, mi_header_t *hdr,
                  mi_xdr_routine_t routine, void *body, size_t body_size, size_t *used);
// Runs routine in free mode over body (null body or routine: nothing).
void mi_xdr_free(mi_xdr_routine_t routine, void *body);
