// MI message layer: XDR routines of the MI header and of every MI message
// body, the constant message table, and miSendRequest with its encode and
// reply-check steps. See mi_comm.h for the invariants it keeps.
#include "plugin/common/mi_comm.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

// The functions below return the host's own errno macros, so a platform that numbers them
// differently fails to build instead of handing callers other values.
static_assert(EIO == 5 && ENOMEM == 12 && EINVAL == 22 && ERANGE == 34 && EBADMSG == 74,
              "the MI layer reports Linux errno values");
// x_enum hands an int32_t pointer to a filter that expects an enum_t pointer. With a wider enum_t,
// a decode would write past the field into its neighbour.
static_assert(sizeof(enum_t) == sizeof(int32_t) && sizeof(bool_t) == sizeof(int32_t));
// The same holds for the unsigned overloads of xf: the library filters write through u_quad_t and
// u_int pointers into uint64_t and uint32_t fields.
static_assert(sizeof(u_quad_t) == sizeof(uint64_t) && sizeof(u_int) == sizeof(uint32_t));

namespace {

// Nothing longer than a body can arrive in one; these bounds only keep a
// bogus length or count from turning into a huge allocation.
constexpr u_int kBodyRoom = static_cast<u_int>(OST_MI_BODY_SIZE) - MI_HEADER_XDR_SIZE;
// Looser than kBodyRoom, because it just caps what xdr_string may allocate from a received length.
// The memory stream itself refuses to read past its end.
constexpr u_int kMaxString = OST_MI_BODY_SIZE;
// Smallest encodings of array elements: a byte (4), an address entry (empty
// string, two hypers: 20), a named record (empty string and the record: 112).
constexpr u_int kMaxBytes = kBodyRoom / 4;
// These divisors follow the element routines further down. If an element's smallest encoding
// shrinks, its divisor must shrink too, or full arrays that would fit are refused; if it grows,
// the bound merely becomes looser.
constexpr u_int kMaxAddresses = kBodyRoom / 20;
constexpr u_int kMaxNamedRecords = kBodyRoom / 112;

// ---- primitives, one overload per field type ----

bool_t xf(XDR *x, int32_t *v) { return xdr_int(x, v); }
bool_t xf(XDR *x, uint32_t *v) { return xdr_u_int(x, v); }
bool_t xf(XDR *x, uint64_t *v) { return xdr_u_hyper(x, v); }
bool_t xf(XDR *x, int64_t *v) { return xdr_hyper(x, v); }
// Decoding requires *s to be null on entry: xdr_string allocates then, but writes into the
// existing memory when the pointer is set. That is why bodies and array elements are zeroed before
// they are decoded. The free pass accepts a null string and nulls the pointer it releases.
bool_t xf(XDR *x, char **s) {
    if (x->x_op == XDR_ENCODE && *s == nullptr) return FALSE;  // no text to send
    return xdr_string(x, s, kMaxString);
}
bool_t x_enum(XDR *x, int32_t *v) { return xdr_enum(x, v); }
bool_t x_bool(XDR *x, bool_t *v) { return xdr_bool(x, v); }
// Fixed-length bytes travel without a count, so both sides must agree on n; XDR pads the data to a
// multiple of four.
bool_t x_opaque(XDR *x, unsigned char *p, u_int n) {
    return xdr_opaque(x, reinterpret_cast<char *>(p), n);
}

// Records and arrays, defined below.
bool_t xf(XDR *x, mi_bytes_t *b);
bool_t xf(XDR *x, mi_r1_t *r);
bool_t xf(XDR *x, mi_r2_t *r);
bool_t xf(XDR *x, mi_r3_t *r);
bool_t xf(XDR *x, mi_r4_t *r);
bool_t xf(XDR *x, mi_r5_t *r);
bool_t xf(XDR *x, mi_named_r4_t *e);
bool_t xf(XDR *x, mi_server_address_t *a);

// The fold runs left to right and stops at the first failure, so the argument order is the wire
// order and swapping two arguments changes the message format. The xf overloads have to be
// declared above this template, since a later one in the unnamed namespace would not be found when
// it is instantiated.
template <class... T>
bool_t fields(XDR *x, T *...f) {
    return (xf(x, f) && ...);
}

// A counted array with elements of their own routine. Decoding allocates
// the elements zeroed and leaves what it got for the free pass on failure;
// the free pass releases everything and leaves a null pointer, count 0.
template <class T, class Elem>
bool_t x_array(XDR *x, T **val, u_int *len, u_int max, Elem elem) {
    switch (x->x_op) {
    case XDR_FREE:
        // Elements go first because they may own strings that can be reached through the array
        // alone. The loop trusts *len, so pointer and count must belong together.
        if (*val != nullptr) {
            for (u_int i = 0; i < *len; i++) elem(x, &(*val)[i]);
            free(*val);
        }
        *val = nullptr;
        *len = 0;
        return TRUE;
    case XDR_ENCODE:
        // A null pointer with count 0 is a valid empty array and is sent as just the four-byte
        // zero count.
        if (*len > max || (*len > 0 && *val == nullptr)) return FALSE;
        if (!xdr_u_int(x, len)) return FALSE;
        break;
    case XDR_DECODE:
        *val = nullptr;
        // When the count cannot be read, *len keeps its old value; the null pointer set just
        // before makes the free pass skip the elements.
        if (!xdr_u_int(x, len)) return FALSE;
        // The check comes before the allocation. Clearing the count keeps it in step with the null
        // pointer for whoever looks at the body next.
        if (*len > max) {
            *len = 0;
            return FALSE;
        }
        // An empty array keeps its null pointer. Otherwise the elements must start out zeroed,
        // both for the string decoding in xf and so that the free pass can visit elements that
        // were not reached.
        if (*len == 0) return TRUE;
        *val = static_cast<T *>(calloc(*len, sizeof(T)));
        if (*val == nullptr) {
            *len = 0;
            return FALSE;
        }
        break;
    }
    // Encoding and decoding share this loop. If a decode of three elements fails in the second,
    // *len stays 3: the free pass releases what the first two hold and finds nulls in the third.
    for (u_int i = 0; i < *len; i++) {
        if (!elem(x, &(*val)[i])) return FALSE;
    }
    return TRUE;
}

// XDR widens a single byte to a four-byte unit, so five bytes take 4 + 5 * 4 = 24 bytes with their
// count. This is where the division by 4 in kMaxBytes comes from.
bool_t x_byte(XDR *x, unsigned char *b) { return xdr_u_char(x, b); }
bool_t xf(XDR *x, mi_bytes_t *b) { return x_array(x, &b->val, &b->len, kMaxBytes, x_byte); }

// ---- shared records ----

bool_t xf(XDR *x, mi_r1_t *r) {
    return fields(x, &r->f1, &r->f2, &r->f3, &r->f4, &r->f5, &r->f6, &r->f7);
}
// The nested r1 record is written inline ahead of the other fields, with no marker or length, so a
// change to mi_r1_t's routine also moves everything that follows it here.
bool_t xf(XDR *x, mi_r2_t *r) {
    return fields(x, &r->r1, &r->f8, &r->f9, &r->f10, &r->f11, &r->f12, &r->f13);
}
bool_t xf(XDR *x, mi_r3_t *r) {
    // f14 is an int32_t, for which overload resolution would choose the plain integer filter;
    // x_enum names the enum filter explicitly. Both put the same four bytes on the wire.
    return fields(x, &r->r1, &r->f8, &r->f9, &r->f10, &r->f11, &r->f12, &r->f13) &&
           x_enum(x, &r->f14) && fields(x, &r->f15, &r->f16, &r->f17, &r->f18);
}
bool_t xf(XDR *x, mi_r4_t *r) {
    return fields(x, &r->f1, &r->f2, &r->f3, &r->f4, &r->f5, &r->f6, &r->f7, &r->f8, &r->f9,
                  &r->f10, &r->f11, &r->f12, &r->f13, &r->f14, &r->f15, &r->f16);
}
bool_t xf(XDR *x, mi_r5_t *r) {
    // The free pass does not read which, so text must be null or heap-allocated whichever arm is
    // in use. Zeroing the body before a decode keeps it null when the value arm arrives.
    if (x->x_op == XDR_FREE) return fields(x, &r->text);
    // The selector travels first because the decoder needs it to know which arm follows. Any
    // nonzero which is sent as 1.
    if (!x_bool(x, &r->which)) return FALSE;
    return r->which ? fields(x, &r->value) : fields(x, &r->text);
}
bool_t xf(XDR *x, mi_named_r4_t *e) { return fields(x, &e->name, &e->record); }
bool_t xf(XDR *x, mi_server_address_t *a) {
    return fields(x, &a->address, &a->weight, &a->cost);
}

// ---- the plug-in's messages ----

bool_t x_config_get_auth_attr_req(XDR *x, mi_config_get_auth_attr_req_t *p) {
    return x_enum(x, &p->attr);
}
// Union arm: MI_AUTH_ATTR_CHALLENGE carries the 64-byte value, NONE nothing.
bool_t x_auth_value(XDR *x, int32_t *kind, unsigned char *value) {
    // Neither arm owns memory. Leaving early also means that an unknown kind cannot make the free
    // pass fail and cut short the fields after it.
    if (x->x_op == XDR_FREE) return TRUE;
    if (!x_enum(x, kind)) return FALSE;
    switch (*kind) {
    case MI_AUTH_ATTR_CHALLENGE:
        return x_opaque(x, value, MI_AUTH_VALUE_SIZE);
    case MI_AUTH_ATTR_NONE:
        return TRUE;
    // An unknown kind is refused in both directions: its arm has no known length, so a decoder
    // could not tell where the next field starts.
    default:
        return FALSE;
    }
}
bool_t x_config_get_auth_attr_reply(XDR *x, mi_config_get_auth_attr_reply_t *p) {
    return fields(x, &p->status) && x_auth_value(x, &p->kind, p->value);
}
bool_t x_authenticate_client_req(XDR *x, mi_authenticate_client_req_t *p) {
    // Both strings are released without looking at kind, which may hold an unknown value after a
    // failed decode. In the digest arm text is still null from the zeroed body.
    if (x->x_op == XDR_FREE) return fields(x, &p->user, &p->text);
    if (!x_enum(x, &p->kind)) return FALSE;
    switch (p->kind) {
    case MI_CRED_PLAIN:
        // Both strings must be set here, as a null one makes the encoding fail; an empty string is
        // accepted and sent as length 0.
        return fields(x, &p->user, &p->text);
    case MI_CRED_DIGEST:
        // The digest arm leaves p->text out of the message, so a text set by the caller is
        // ignored.
        return fields(x, &p->user) && x_opaque(x, p->digest, MI_AUTH_DIGEST_SIZE);
    default:
        return FALSE;
    }
}
bool_t x_status_reply(XDR *x, mi_status_reply_t *p) { return fields(x, &p->status); }
bool_t x_get_version_req(XDR *x, mi_get_version_req_t *p) {
    return fields(x, &p->text, &p->min_version, &p->max_version, &p->operating_version);
}
bool_t x_get_version_reply(XDR *x, mi_get_version_reply_t *p) {
    return fields(x, &p->status, &p->version);
}
bool_t x_set_user_agent_req(XDR *x, mi_set_user_agent_req_t *p) {
    return fields(x, &p->user_agent);
}
bool_t x_get_server_addresses_reply(XDR *x, mi_get_server_addresses_reply_t *p) {
    // The array routine is passed as a lambda because xf is an overload set, from which the Elem
    // template parameter could not be deduced.
    return fields(x, &p->status) &&
           x_array(x, &p->addresses.val, &p->addresses.len, kMaxAddresses,
                   [](XDR *xx, mi_server_address_t *a) { return xf(xx, a); }) &&
           fields(x, &p->identity);
}
bool_t x_identity_reply(XDR *x, mi_identity_reply_t *p) {
    return fields(x, &p->status, &p->identity);
}
bool_t x_dm_port_req(XDR *x, mi_dm_port_req_t *p) { return fields(x, &p->reserved); }
bool_t x_dm_port_reply(XDR *x, mi_dm_port_reply_t *p) { return fields(x, &p->status, &p->port); }
bool_t x_open_file_req(XDR *x, mi_open_file_req_t *p) { return fields(x, &p->mode, &p->path); }
bool_t x_open_file_reply(XDR *x, mi_open_file_reply_t *p) {
    return fields(x, &p->status, &p->flags, &p->file_id);
}
bool_t x_file_req(XDR *x, mi_file_req_t *p) { return fields(x, &p->reserved, &p->file_id); }
bool_t x_file_reply(XDR *x, mi_file_reply_t *p) { return fields(x, &p->status, &p->unused); }
bool_t x_reserve_lsuspace_req(XDR *x, mi_reserve_lsuspace_req_t *p) {
    return fields(x, &p->file_id, &p->bytes);
}
bool_t x_bfst_get_extent_req(XDR *x, mi_bfst_get_extent_req_t *p) {
    return fields(x, &p->file_id, &p->offset);
}
bool_t x_bfst_get_extent_reply(XDR *x, mi_bfst_get_extent_reply_t *p) {
    return fields(x, &p->status, &p->tag, &p->tag_offset, &p->length);
}
bool_t x_bfst_tag_req(XDR *x, mi_bfst_tag_req_t *p) { return fields(x, &p->file_id, &p->tag); }

// The leading fields shared by the three extent messages.
template <class T>
bool_t x_extent_fields(XDR *x, T *p) {
    // T is matched by field names alone, so a struct fits as soon as it has these ten. Changing
    // the list or its order changes the wire format of all three messages at once.
    return fields(x, &p->file_id, &p->offset, &p->tag, &p->tag_offset, &p->length,
                  &p->virtual_tx, &p->virtual_rx, &p->actual_tx, &p->actual_rx,
                  &p->bfst_time_ms);
}
template <class T>
bool_t x_chargeback_fields(XDR *x, T *p) {
    // The larger messages extend the smaller ones at the end: 10 fields for the plain extent, 10 +
    // 3 = 13 with chargeback, and 13 + 6 = 19 for the accel request.
    return x_extent_fields(x, p) &&
           fields(x, &p->input_bytes, &p->unique_bytes, &p->unique_compressed_bytes);
}
bool_t x_bfst_set_extent_req(XDR *x, mi_bfst_set_extent_req_t *p) {
    return x_extent_fields(x, p);
}
bool_t x_bfst_set_extent_chargeback_req(XDR *x, mi_bfst_set_extent_chargeback_req_t *p) {
    return x_chargeback_fields(x, p);
}
bool_t x_bfst_set_extent_accel_req(XDR *x, mi_bfst_set_extent_accel_req_t *p) {
    return x_chargeback_fields(x, p) &&
           fields(x, &p->IngestDataBytes, &p->IngestUniqueBytes, &p->IngestSynthBytes,
                  &p->DataExtents, &p->SynthExtents, &p->CloseLatencyMS);
}
bool_t x_admin_alert_req(XDR *x, mi_admin_alert_req_t *p) {
    return fields(x, &p->file_id, &p->pid, &p->elapsed_s, &p->text, &p->flags);
}

// ---- the other messages ----

bool_t x_int_req(XDR *x, mi_int_req_t *p) { return fields(x, &p->f1); }
bool_t x_u64_req(XDR *x, mi_u64_req_t *p) { return fields(x, &p->f1); }
bool_t x_u64_pair_req(XDR *x, mi_u64_pair_req_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_string_req(XDR *x, mi_string_req_t *p) { return fields(x, &p->f1); }
bool_t x_string_int_req(XDR *x, mi_string_int_req_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_string_pair_req(XDR *x, mi_string_pair_req_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_string_r1_req(XDR *x, mi_string_r1_req_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_string_r1_int_req(XDR *x, mi_string_r1_int_req_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3);
}
bool_t x_string_r1_int2_req(XDR *x, mi_string_r1_int2_req_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3, &p->f4);
}
// The record is the whole body here, so its own encode, decode and free rules apply unchanged.
bool_t x_r5_req(XDR *x, mi_r5_t *p) { return xf(x, p); }
bool_t x_req_02(XDR *x, mi_req_02_t *p) { return fields(x, &p->f1) && x_enum(x, &p->f2); }
bool_t x_req_0b(XDR *x, mi_req_0b_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3, &p->f4, &p->f5, &p->f6, &p->f7, &p->f8, &p->f9,
                  &p->f10);
}
bool_t x_req_10(XDR *x, mi_req_10_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_req_23(XDR *x, mi_req_23_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3, &p->f4, &p->f5);
}
bool_t x_req_28(XDR *x, mi_req_28_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3, &p->f4, &p->f5, &p->f6, &p->f7);
}
bool_t x_req_3a(XDR *x, mi_req_3a_t *p) { return fields(x, &p->f1, &p->f2, &p->f3, &p->f4); }
bool_t x_req_3f(XDR *x, mi_req_3f_t *p) {
    // The flags f2 to f6 go through x_bool because bool_t is an integer type: as a plain field, a
    // flag of 5 would be sent as 5, while xdr_bool sends 1.
    return fields(x, &p->f1) && x_bool(x, &p->f2) && x_bool(x, &p->f3) && x_bool(x, &p->f4) &&
           x_bool(x, &p->f5) && x_bool(x, &p->f6) &&
           fields(x, &p->f7, &p->f8, &p->f9, &p->f10, &p->f11, &p->f12, &p->f13);
}
bool_t x_req_42(XDR *x, mi_req_42_t *p) { return fields(x, &p->f1, &p->f2, &p->f3); }
bool_t x_req_43(XDR *x, mi_req_43_t *p) { return fields(x, &p->f1, &p->f2); }
bool_t x_req_44(XDR *x, mi_req_44_t *p) { return fields(x, &p->f1) && x_bool(x, &p->f2); }
bool_t x_req_45(XDR *x, mi_req_45_t *p) {
    return fields(x, &p->f1, &p->f2, &p->f3, &p->f4, &p->f5);
}
bool_t x_req_46(XDR *x, mi_req_46_t *p) { return fields(x, &p->f1, &p->f2, &p->f3, &p->f4); }

bool_t x_reply_01(XDR *x, mi_reply_01_t *p) { return x_enum(x, &p->f1); }
// No status leads this reply: the kind comes first, then its value if it has one, then f2. The
// position of f2 therefore depends on the kind.
bool_t x_reply_02(XDR *x, mi_reply_02_t *p) {
    return x_auth_value(x, &p->kind, p->value) && fields(x, &p->f2);
}
bool_t x_status_u64_reply(XDR *x, mi_status_u64_reply_t *p) {
    return fields(x, &p->status, &p->f2);
}
bool_t x_status_r1_reply(XDR *x, mi_status_r1_reply_t *p) {
    return fields(x, &p->status, &p->f2);
}
bool_t x_status_r2_reply(XDR *x, mi_status_r2_reply_t *p) {
    return fields(x, &p->status, &p->f2);
}
bool_t x_status_r4_reply(XDR *x, mi_status_r4_reply_t *p) {
    return fields(x, &p->status, &p->f2);
}
bool_t x_status_string_reply(XDR *x, mi_status_string_reply_t *p) {
    return fields(x, &p->status, &p->f2);
}
bool_t x_status_u64_int_reply(XDR *x, mi_status_u64_int_reply_t *p) {
    return fields(x, &p->status, &p->f2, &p->f3);
}
bool_t x_status_u64_int2_reply(XDR *x, mi_status_u64_int2_reply_t *p) {
    return fields(x, &p->status, &p->f2, &p->f3, &p->f4);
}
bool_t x_status_u64_u32_reply(XDR *x, mi_status_u64_u32_reply_t *p) {
    return fields(x, &p->status, &p->f2, &p->f3);
}
bool_t x_reply_42(XDR *x, mi_reply_42_t *p) {
    return fields(x, &p->status, &p->f2) &&
           x_array(x, &p->f3.val, &p->f3.len, kMaxNamedRecords,
                   [](XDR *xx, mi_named_r4_t *e) { return xf(xx, e); });
}
bool_t x_reply_48(XDR *x, mi_reply_48_t *p) {
    if (!fields(x, &p->status)) return FALSE;
    // The number of values is fixed by the array in the struct and is not sent, so resizing p->f
    // changes the message format.
    for (uint64_t &v : p->f) {
        if (!fields(x, &v)) return FALSE;
    }
    return TRUE;
}

// ---- the table ----

template <class T, bool_t (*F)(XDR *, T *)>
bool_t body_routine(XDR *x, void *body) {
    // The table needs one function type for all bodies. Wrapping each typed routine avoids calling
    // it through a cast function pointer, which is undefined behaviour, and taking it as a
    // template argument keeps the table a compile-time constant.
    return F(x, static_cast<T *>(body));
}

// Expands to two initialisers, the routine and the size of its struct, so that the two cannot
// drift apart. The size matters because mi_check_reply zeroes that many bytes of the caller's
// reply.
#define MI_BODY(T, fn) body_routine<T, fn>, sizeof(T)
// A null routine marks a direction without a body. The matching checks then insist on a null
// pointer from the caller.
#define MI_NONE nullptr, 0
#define MI_STATUS MI_BODY(mi_status_reply_t, x_status_reply)

// A row gives the id, three numbers that the functions below do not read, then routine and size
// for the request and the same for the reply. For example, MI_SET_USER_AGENT ends in MI_NONE, so
// miSendRequest hands no reply buffer to the transport and decodes nothing.
constexpr mi_message_t kMessages[] = {
    {0x20000001, 9, 0, 0, MI_BODY(mi_int_req_t, x_int_req), MI_BODY(mi_reply_01_t, x_reply_01)},
    {0x20000002, 9, 0, 0, MI_BODY(mi_req_02_t, x_req_02), MI_BODY(mi_reply_02_t, x_reply_02)},
    {0x20000003, 9, 0, 1, MI_NONE, MI_STATUS},
    {MI_AUTHENTICATE_CLIENT, 9, 0, 1,
     MI_BODY(mi_authenticate_client_req_t, x_authenticate_client_req), MI_STATUS},
    {0x2000000B, 9, 0, 1, MI_BODY(mi_req_0b_t, x_req_0b),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x2000000D, 9, 0, 1, MI_BODY(mi_string_r1_int_req_t, x_string_r1_int_req),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x2000000E, 9, 0, 1, MI_BODY(mi_string_r1_int_req_t, x_string_r1_int_req), MI_STATUS},
    {0x2000000F, 9, 0, 1, MI_BODY(mi_string_r1_int_req_t, x_string_r1_int_req),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x20000010, 9, 0, 1, MI_BODY(mi_req_10_t, x_req_10), MI_STATUS},
    {MI_RESERVE_LSUSPACE, 9, 0, 1, MI_BODY(mi_reserve_lsuspace_req_t, x_reserve_lsuspace_req),
     MI_STATUS},
    {0x20000012, 9, 0, 1, MI_BODY(mi_u64_pair_req_t, x_u64_pair_req), MI_STATUS},
    {0x20000013, 9, 0, 1, MI_BODY(mi_u64_req_t, x_u64_req),
     MI_BODY(mi_status_r2_reply_t, x_status_r2_reply)},
    {0x20000014, 9, 0, 1, MI_BODY(mi_string_r1_req_t, x_string_r1_req),
     MI_BODY(mi_status_r2_reply_t, x_status_r2_reply)},
    {0x20000015, 9, 0, 1, MI_BODY(mi_string_int_req_t, x_string_int_req),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x20000016, 9, 0, 1, MI_BODY(mi_u64_req_t, x_u64_req), MI_STATUS},
    {0x20000017, 9, 0, 1, MI_BODY(mi_u64_req_t, x_u64_req),
     MI_BODY(mi_status_r1_reply_t, x_status_r1_reply)},
    {MI_GET_VERSION, 9, 0, 1, MI_BODY(mi_get_version_req_t, x_get_version_req),
     MI_BODY(mi_get_version_reply_t, x_get_version_reply)},
    {0x20000019, 9, 0, 1, MI_BODY(mi_string_r1_int_req_t, x_string_r1_int_req),
     MI_BODY(mi_status_u64_int_reply_t, x_status_u64_int_reply)},
    {0x2000001A, 9, 0, 1, MI_BODY(mi_string_r1_int_req_t, x_string_r1_int_req),
     MI_BODY(mi_status_u64_int_reply_t, x_status_u64_int_reply)},
    {MI_CONFIG_GET_AUTH_ATTR, 9, 0, 0,
     MI_BODY(mi_config_get_auth_attr_req_t, x_config_get_auth_attr_req),
     MI_BODY(mi_config_get_auth_attr_reply_t, x_config_get_auth_attr_reply)},
    {MI_BFST_SET_EXTENT, 9, 0, 1, MI_BODY(mi_bfst_set_extent_req_t, x_bfst_set_extent_req),
     MI_STATUS},
    {MI_BFST_GET_EXTENT, 9, 0, 1, MI_BODY(mi_bfst_get_extent_req_t, x_bfst_get_extent_req),
     MI_BODY(mi_bfst_get_extent_reply_t, x_bfst_get_extent_reply)},
    {MI_BFST_HOLD_TAG, 9, 0, 1, MI_BODY(mi_bfst_tag_req_t, x_bfst_tag_req), MI_STATUS},
    {MI_BFST_DROP_TAG, 9, 0, 1, MI_BODY(mi_bfst_tag_req_t, x_bfst_tag_req), MI_STATUS},
    {0x20000020, 9, 0, 1, MI_BODY(mi_string_r1_int2_req_t, x_string_r1_int2_req),
     MI_BODY(mi_status_u64_int2_reply_t, x_status_u64_int2_reply)},
    {0x20000021, 9, 0, 1, MI_BODY(mi_string_r1_int2_req_t, x_string_r1_int2_req),
     MI_BODY(mi_status_u64_int2_reply_t, x_status_u64_int2_reply)},
    {0x20000022, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req),
     MI_BODY(mi_status_u64_u32_reply_t, x_status_u64_u32_reply)},
    {0x20000023, 9, 0, 1, MI_BODY(mi_req_23_t, x_req_23),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x20000024, 9, 0, 1, MI_BODY(mi_int_req_t, x_int_req),
     MI_BODY(mi_status_string_reply_t, x_status_string_reply)},
    {0x20000028, 9, 0, 1, MI_BODY(mi_req_28_t, x_req_28),
     MI_BODY(mi_status_string_reply_t, x_status_string_reply)},
    {0x20000029, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req), MI_STATUS},
    {0x2000002A, 9, 0, 1, MI_BODY(mi_string_int_req_t, x_string_int_req),
     MI_BODY(mi_status_u64_u32_reply_t, x_status_u64_u32_reply)},
    {0x20000032, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req),
     MI_BODY(mi_status_string_reply_t, x_status_string_reply)},
    {MI_BFST_SET_EXTENT_CHARGEBACK, 9, 0, 1,
     MI_BODY(mi_bfst_set_extent_chargeback_req_t, x_bfst_set_extent_chargeback_req), MI_STATUS},
    {MI_ADMIN_ALERT, 9, 0, 1, MI_BODY(mi_admin_alert_req_t, x_admin_alert_req), MI_STATUS},
    {MI_BFST_SET_EXTENT_ACCEL, 9, 0, 1,
     MI_BODY(mi_bfst_set_extent_accel_req_t, x_bfst_set_extent_accel_req), MI_STATUS},
    {MI_OPEN_FILE, 9, 0, 1, MI_BODY(mi_open_file_req_t, x_open_file_req),
     MI_BODY(mi_open_file_reply_t, x_open_file_reply)},
    {MI_CLOSE_FILE, 9, 0, 1, MI_BODY(mi_file_req_t, x_file_req),
     MI_BODY(mi_file_reply_t, x_file_reply)},
    {MI_DM_PORT, 9, 0, 1, MI_BODY(mi_dm_port_req_t, x_dm_port_req),
     MI_BODY(mi_dm_port_reply_t, x_dm_port_reply)},
    {MI_CHECK_SPACE, 9, 0, 1, MI_BODY(mi_file_req_t, x_file_req),
     MI_BODY(mi_file_reply_t, x_file_reply)},
    {0x2000003A, 9, 0, 1, MI_BODY(mi_req_3a_t, x_req_3a), MI_STATUS},
    {0x2000003B, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req), MI_STATUS},
    {0x2000003C, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req), MI_STATUS},
    {0x2000003D, 9, 0, 1, MI_BODY(mi_string_pair_req_t, x_string_pair_req), MI_STATUS},
    {0x2000003E, 9, 0, 1, MI_BODY(mi_r5_t, x_r5_req),
     MI_BODY(mi_status_r4_reply_t, x_status_r4_reply)},
    {0x2000003F, 9, 0, 1, MI_BODY(mi_req_3f_t, x_req_3f), MI_STATUS},
    {0x20000040, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req),
     MI_BODY(mi_status_u64_reply_t, x_status_u64_reply)},
    {0x20000041, 9, 0, 1, MI_BODY(mi_u64_req_t, x_u64_req), MI_STATUS},
    {0x20000042, 9, 0, 1, MI_BODY(mi_req_42_t, x_req_42), MI_BODY(mi_reply_42_t, x_reply_42)},
    {0x20000043, 9, 0, 1, MI_BODY(mi_req_43_t, x_req_43), MI_STATUS},
    {0x20000044, 9, 0, 1, MI_BODY(mi_req_44_t, x_req_44), MI_STATUS},
    {0x20000045, 9, 0, 1, MI_BODY(mi_req_45_t, x_req_45),
     MI_BODY(mi_open_file_reply_t, x_open_file_reply)},
    {0x20000046, 9, 0, 1, MI_BODY(mi_req_46_t, x_req_46), MI_STATUS},
    {0x20000047, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req),
     MI_BODY(mi_status_string_reply_t, x_status_string_reply)},
    {0x20000048, 9, 0, 1, MI_BODY(mi_string_req_t, x_string_req),
     MI_BODY(mi_reply_48_t, x_reply_48)},
    {MI_SET_USER_AGENT, 9, 0, 1, MI_BODY(mi_set_user_agent_req_t, x_set_user_agent_req),
     MI_NONE},
    {MI_GET_SERVER_ADDRESSES, 9, 0, 0, MI_NONE,
     MI_BODY(mi_get_server_addresses_reply_t, x_get_server_addresses_reply)},
    {MI_IDENTITY, 9, 0, 0, MI_NONE, MI_BODY(mi_identity_reply_t, x_identity_reply)},
};

#undef MI_BODY
#undef MI_NONE
#undef MI_STATUS

constexpr size_t kMessageCount = sizeof kMessages / sizeof kMessages[0];
// Adding or removing a row must be matched here, which catches a row dropped by accident.
static_assert(kMessageCount == 58);

constexpr bool ascending_ids() {
    for (size_t i = 1; i < kMessageCount; i++) {
        // Equal neighbours fail as well, so the ids are proven unique at build time. miFindMessage
        // stops at its first match and would otherwise hide the second row.
        if (kMessages[i - 1].id >= kMessages[i].id) return false;
    }
    return true;
}
static_assert(ascending_ids(), "the message table is kept in ascending id order");

// The layer's log lines, all at level 3, through the session's log function.
__attribute__((format(printf, 3, 4))) void mi_log(ost_mi_client_t *client, int line,
                                                  const char *fmt, ...) {
    // A null client is allowed and drops the line; mi_build_request and mi_check_reply can
    // therefore run without a session.
    if (client == nullptr || client->log_func == nullptr) return;
    // Longer messages are cut to 1023 characters plus the terminator.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument to "%s", so a percent sign in it is not taken as
    // a format. The line number comes from the caller, since __LINE__ here would name this spot.
    client->log_func(client->log_ctx, OST_LOG_ERROR, __FILE__, line, "%s", text);
}

bool request_matches(ost_mi_client_t *client, const mi_message_t *msg, const void *request) {
    // Both or neither must be present. Message 0x20000003 has no request body, for instance, so a
    // non-null request for it is refused just like a missing one elsewhere.
    if ((msg->request_routine != nullptr) != (request != nullptr)) {
        mi_log(client, __LINE__, "%s: req_data doesn't match request handling for message %d\n",
               "miSendRequest", static_cast<int>(msg->id));
        return false;
    }
    return true;
}

bool reply_matches(ost_mi_client_t *client, const mi_message_t *msg, const void *reply) {
    // Same rule for the reply: MI_SET_USER_AGENT has no reply body and takes a null pointer.
    if ((msg->reply_routine != nullptr) != (reply != nullptr)) {
        mi_log(client, __LINE__, "%s: reply_data doesn't match reply handling for message %d\n",
               "miSendRequest", static_cast<int>(msg->id));
        return false;
    }
    return true;
}

void free_body(mi_xdr_routine_t routine, void *body) {
    // A message without a body in this direction has nothing to release, so callers need not check
    // for that first.
    if (routine == nullptr || body == nullptr) return;
    XDR x;
    // No stream is created, because the routines touch no buffer in free mode; x_op is all they
    // look at. The body struct itself stays with its owner.
    memset(&x, 0, sizeof x);
    x.x_op = XDR_FREE;
    routine(&x, body);
}

}  // namespace

bool_t xdr_mi_header(XDR *xdrs, mi_header_t *hdr) {
    // Encoder and decoder share this order, so both directions stay in step. The header holds no
    // strings or arrays, which is why a failed header decode needs no free pass.
    return fields(xdrs, &hdr->first, &hdr->send_time) && x_enum(xdrs, &hdr->type) &&
           x_enum(xdrs, &hdr->msg_id) && fields(xdrs, &hdr->fifth, &hdr->sixth);
}

const mi_message_t *mi_message_table(size_t *count) {
    // The count may be left out with a null pointer. The returned rows are static and must not be
    // freed.
    if (count != nullptr) *count = kMessageCount;
    return kMessages;
}

const mi_message_t *miFindMessage(uint32_t id) {
    for (const mi_message_t &m : kMessages) {
        // A linear scan over the 58 rows. An unknown id gives null, which the request and reply
        // functions report as EBADMSG.
        if (m.id == id) return &m;
    }
    return nullptr;
}

void mi_xdr_free(mi_xdr_routine_t routine, void *body) { free_body(routine, body); }

// Releases what a decoded reply owns, but not the struct. Owned pointers end up null, so a second
// call does nothing. The reply must have been decoded or zeroed: when miSendRequest fails before
// decoding, for example with EIO, it leaves the caller's struct untouched, and uninitialised
// pointers in it would be freed here.
void miFreeReply(uint32_t id, void *reply) {
    const mi_message_t *msg = miFindMessage(id);
    if (msg != nullptr) free_body(msg->reply_routine, reply);
}

// Suited to requests whose strings and arrays come from the heap, such as decoded ones. A request
// filled with string literals must not be passed, since its pointers go to free().
void miFreeRequest(uint32_t id, void *request) {
    const mi_message_t *msg = miFindMessage(id);
    if (msg != nullptr) free_body(msg->request_routine, request);
}

int mi_xdr_encode(const mi_header_t *hdr, mi_xdr_routine_t routine, const void *body,
                  unsigned char *buf, size_t len, size_t *used) {
    // The XDR stream takes a 32-bit length. Without the last check, a len of 4294967296 would be
    // cut to 0. On this early return *used is not set.
    if (hdr == nullptr || buf == nullptr || (routine != nullptr && body == nullptr) ||
        len > UINT32_MAX) {
        return ERANGE;
    }
    // Clears the bytes behind the encoded message, so that a reused buffer does not carry old
    // content along.
    memset(buf, 0, len);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf), static_cast<u_int>(len), XDR_ENCODE);
    // The XDR filters serve both directions and take non-const pointers; encoding leaves the
    // values as they were.
    bool ok = xdr_mi_header(&x, const_cast<mi_header_t *>(hdr)) &&
              (routine == nullptr || routine(&x, const_cast<void *>(body)));
    // A failure reports 0 bytes used, although the buffer may already hold the part that was
    // encoded before it.
    if (used != nullptr) *used = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    return ok ? 0 : ERANGE;
}

int mi_xdr_decode(const unsigned char *buf, size_t len, mi_header_t *hdr,
                  mi_xdr_routine_t routine, void *body, size_t body_size, size_t *used) {
    if (hdr == nullptr || buf == nullptr || (routine != nullptr && body == nullptr) ||
        len > UINT32_MAX) {
        return ERANGE;
    }
    // body_size must cover the whole struct that the routine fills. A pointer left over in the
    // body would be taken by xdr_string as memory to write into.
    if (routine != nullptr) memset(body, 0, body_size);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(buf)),
                  static_cast<u_int>(len), XDR_DECODE);
    bool ok = xdr_mi_header(&x, hdr);
    if (ok && routine != nullptr) {
        ok = routine(&x, body);
        // Strings and elements decoded before the failure are released here, so after an error the
        // body owns nothing and the caller need not free it.
        if (!ok) free_body(routine, body);
    }
    // Bytes left over after the message are not an error; a caller that cares can compare *used
    // with len. Message type and id are not checked here, unlike in mi_check_reply.
    if (used != nullptr) *used = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    return ok ? 0 : ERANGE;
}

int mi_build_request(ost_mi_client_t *client, uint32_t id, const void *request,
                     unsigned char *buf, size_t len) {
    const mi_message_t *msg = miFindMessage(id);
    // The id is looked up first, so an unknown message gives EBADMSG even when the other arguments
    // are wrong too.
    if (msg == nullptr) return EBADMSG;
    if (!request_matches(client, msg, request)) return EINVAL;
    if (buf == nullptr || len > UINT32_MAX) return EINVAL;

    struct timeval now;
    gettimeofday(&now, nullptr);
    mi_header_t hdr = {};
    // Whole seconds; the microseconds are dropped. Header fields not set here go out as zero.
    hdr.send_time = static_cast<uint64_t>(now.tv_sec);
    hdr.type = MI_MSG_REQUEST;
    hdr.msg_id = static_cast<int32_t>(id);

    // miSendRequest transmits the full buffer and not just the encoded part, so the rest must hold
    // defined bytes.
    memset(buf, 0, len);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf), static_cast<u_int>(len), XDR_ENCODE);
    int rc = 0;
    if (!xdr_mi_header(&x, &hdr)) {
        mi_log(client, __LINE__, "request xdr_mi_header failed\n");
        rc = ERANGE;
    } else if (msg->request_routine != nullptr &&
               !msg->request_routine(&x, const_cast<void *>(request))) {
        // Besides a body too large for the buffer, a null string or an unknown union kind ends
        // here, and each of them is reported as ERANGE.
        mi_log(client, __LINE__, "xdr_request failed\n");
        rc = ERANGE;
    }
    xdr_destroy(&x);
    return rc;
}

int mi_check_reply(ost_mi_client_t *client, uint32_t id, const unsigned char *buf, size_t len,
                   void *reply) {
    const mi_message_t *msg = miFindMessage(id);
    if (msg == nullptr) return EBADMSG;
    if (!reply_matches(client, msg, reply)) return EINVAL;
    // Without a reply body there is nothing to verify, so buf may be null and the header is not
    // looked at.
    if (msg->reply_routine == nullptr) return 0;
    if (buf == nullptr || len > UINT32_MAX) return EINVAL;

    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<unsigned char *>(buf)),
                  static_cast<u_int>(len), XDR_DECODE);
    mi_header_t hdr = {};
    int rc = 0;
    if (!xdr_mi_header(&x, &hdr)) {
        mi_log(client, __LINE__, "reply xdr_mi_header failed\n");
        rc = ERANGE;
    } else if (hdr.type != MI_MSG_REPLY || static_cast<uint32_t>(hdr.msg_id) != id) {
        // A well-formed header is not enough: a request, or the reply to another message, must not
        // be decoded with this message's routine.
        mi_log(client, __LINE__, "bad reply received\n");
        rc = EBADMSG;
    } else {
        // The caller's struct is cleared once the header has been accepted; on the earlier error
        // returns it keeps its old content.
        memset(reply, 0, msg->reply_size);
        if (!msg->reply_routine(&x, reply)) {
            free_body(msg->reply_routine, reply);
            mi_log(client, __LINE__, "xdr_reply failed\n");
            rc = ERANGE;
        }
    }
    xdr_destroy(&x);
    // Zero means that the reply was decoded. A status inside the body is not examined, so the
    // caller has to check it separately.
    return rc;
}

int miSendRequest(ost_mi_client_t *client, uint32_t id, const void *request, void *reply) {
    if (client == nullptr) return EINVAL;
    const mi_message_t *msg = miFindMessage(id);
    if (msg == nullptr) return EBADMSG;
    // Both bodies are checked before anything is sent. A reply mismatch found afterwards would
    // come too late, as the server might already have carried out the request.
    if (!request_matches(client, msg, request) || !reply_matches(client, msg, reply)) {
        return EINVAL;
    }

    // Request and reply buffers both get the maximum message size, so neither depends on the size
    // of the particular message.
    const int size = ost_mi_max_msg_size();
    unsigned char *req_buf = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(size)));
    if (req_buf == nullptr) return ENOMEM;
    int rc = mi_build_request(client, id, request, req_buf, static_cast<size_t>(size));
    if (rc != 0) {
        free(req_buf);
        return rc;
    }

    unsigned char *rep_buf = nullptr;
    int rep_len = 0;
    // For a message without a reply body the transport is given a null buffer and length 0.
    if (msg->reply_routine != nullptr) {
        rep_buf = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(size)));
        if (rep_buf == nullptr) {
            free(req_buf);
            return ENOMEM;
        }
        rep_len = size;
    }

    rc = ost_mi_xdr_req(client, req_buf, size, rep_buf, rep_len);
    if (rc != 0) {
        // The transport's own code appears in this log line alone; the caller sees EIO whatever
        // the cause was.
        mi_log(client, __LINE__, "ost_mi_xdr_req() failed. Mapping error %d to EIO.\n", rc);
        rc = EIO;
    } else if (msg->reply_routine != nullptr) {
        // The length is that of the whole buffer, not of the data received. The tail is zero from
        // calloc unless the transport wrote there.
        rc = mi_check_reply(client, id, rep_buf, static_cast<size_t>(rep_len), reply);
    }
    // Decoded strings and arrays have their own allocations, so the reply stays valid once its raw
    // buffer is gone. rep_buf may be null here, which free accepts.
    free(req_buf);
    free(rep_buf);
    return rc;
}
