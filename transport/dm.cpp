// Data-mover client: see dm.h.
#include "transport/dm.h"

#include <fcntl.h>
#include <string.h>

void dm_set_log(int level, PgnLogFuncPtr_t func) {
    stdmsg_set_switches(level >= OST_LOG_DEBUG ? 1 : 0, level >= OST_LOG_TRACE ? level - 7 : 0);
    stdmsg_set_plugin_log(func);
    stdmsg_init(nullptr, nullptr, stdmsg_forward);
}

// ---- Wire format ----

namespace {

void put16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (24 - 8 * i));
}
void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (56 - 8 * i));
}
uint16_t get16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void enc_hdr(unsigned char *p, const dm_msg_hdr_t *h) {
    p[0] = h->cmd;
    p[1] = h->len_hi;
    put16(p + 2, h->sts_len);
    put16(p + 4, dm_handle_server(h->handle));
    put16(p + 6, dm_handle_client(h->handle));
    put64(p + 8, h->off);
}
void dec_hdr(const unsigned char *p, dm_msg_hdr_t *h) {
    h->cmd = p[0];
    h->len_hi = p[1];
    h->sts_len = get16(p + 2);
    h->handle = dm_handle(get16(p + 4), get16(p + 6));
    h->off = get64(p + 8);
}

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

void dm_hdr_set_len(dm_msg_hdr_t *hdr, uint32_t len) {
    hdr->len_hi = (uint8_t)((len >> 16) & 0xFF);
    hdr->sts_len = (uint16_t)(len & 0xFFFF);
}

uint32_t dm_hdr_len(const dm_msg_hdr_t *hdr) {
    return ((uint32_t)hdr->len_hi << 16) | hdr->sts_len;
}

uint32_t dm_open_mode(int flags) {
    if (flags == 0) return DM_OPEN_RDONLY;
    uint32_t mode = 0;
    if (flags & O_RDWR) mode |= DM_OPEN_RDWR;
    if (flags & O_CREAT) mode |= DM_OPEN_CREATE;
    if (flags & O_TRUNC) mode |= DM_OPEN_TRUNC;
    return mode;
}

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

int dm_enc_hdr(const void *, unsigned char *buf, size_t room, const dm_msg_hdr_t *hdr) {
    if (buf == nullptr || hdr == nullptr) return DM_ERR_INVALID_ARGS;
    if (room < DM_HDR_SIZE) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, hdr);
    return DM_HDR_SIZE;
}

int dm_dec_hdr(const void *, const unsigned char *buf, size_t avail, dm_msg_hdr_t *hdr) {
    if (buf == nullptr || hdr == nullptr) return DM_ERR_INVALID_ARGS;
    if (avail < DM_HDR_SIZE) return DM_ERR_BADMSG;
    dec_hdr(buf, hdr);
    return DM_HDR_SIZE;
}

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

int dm_enc_xattr_req(const void *endp, unsigned char *buf, size_t room, const dm_xattr_req_t *req) {
    if (buf == nullptr || req == nullptr) return DM_ERR_INVALID_ARGS;
    int n = get_dm_xattr_req_size(endp, req);
    if (room < (size_t)n) return DM_ERR_INVALID_LEN;
    enc_hdr(buf, &req->hdr);
    put32(buf + DM_HDR_SIZE, req->value_len);
    return n;
}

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

int dm_enc_str(unsigned char *buf, size_t room, const char *text) {
    if (buf == nullptr || text == nullptr) return DM_ERR_INVALID_ARGS;
    size_t len = strlen(text);
    if (room < len + 1) return DM_ERR_INVALID_LEN;
    memcpy(buf, text, len + 1);
    return (int)(len + 1);
}

int dm_dec_str(const unsigned char *buf, size_t avail, const char **text) {
    if (buf == nullptr || text == nullptr) return DM_ERR_INVALID_ARGS;
    const void *z = memchr(buf, 0, avail);
    if (z == nullptr) return DM_ERR_BADMSG;
    *text = (const char *)buf;
    return (int)((const unsigned char *)z - buf);
}
