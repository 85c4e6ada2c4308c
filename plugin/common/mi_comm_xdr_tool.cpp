// Test helper for the MI codecs, driven by mi_comm_xdr_test.py:
//   mi_comm_xdr_tool plugin   prints the encoding of sample bodies of the
//                             plug-in's messages, one "ID req|rep HEX" line each;
//   mi_comm_xdr_tool recode   reads "ID req|rep HEX" lines, decodes each body
//                             with the table's routine, encodes it again and
//                             prints "OK HEX", or "ERR reason" when the body
//                             does not decode or is not consumed exactly.
// Every header it writes carries the sample values of sample_header.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin/common/mi_comm.h"

namespace {

// Turns sample or supplied message bodies into hex text through the encode and decode routines
// that miFindMessage returns for a message ID. In plugin mode, dump_plugin fills one struct per
// sample and passes it through emit, which encodes it and prints the bytes with hex. In recode
// mode, each input line goes through unhex, decoding and encoding, so the output shows whether the
// two routines agree. The modes share no mutable state. Plugin mode reports failures in its exit
// status, whereas recode reports them only in its output lines.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The initialiser is positional, so it must follow the field order of mi_header_t. The 64-bit
// samples have differing bytes, which makes a swapped or byte-reversed field visible, and -7
// exercises a negative value.
mi_header_t sample_header(uint32_t id, int type) {
    return {0x0102030405060708ull, 0x1122334455667788ull, type, static_cast<int32_t>(id),
            0x8899AABBCCDDEEFFull, -7};
}

// Returns 0 on success and 1 when the ID is not found or encoding fails, so that callers can OR
// the results together.
int emit(uint32_t id, int type, const void *body) {
    const mi_message_t *m = miFindMessage(id);
    if (m == nullptr) return 1;
    mi_header_t h = sample_header(id, type);
    unsigned char buf[OST_MI_BODY_SIZE];
    size_t used = 0;
    // Any type other than MI_MSG_REQUEST selects the reply routine.
    mi_xdr_routine_t r = type == MI_MSG_REQUEST ? m->request_routine : m->reply_routine;
    if (mi_xdr_encode(&h, r, body, buf, sizeof buf, &used) != 0) {
        fprintf(stderr, "encode of %08x failed\n", id);
        return 1;
    }
    printf("%08x %s %s\n", id, type == MI_MSG_REQUEST ? "req" : "rep", hex(buf, used).c_str());
    return 0;
}

// Lets a literal fill a non-const string field. The characters are still a literal, so nothing may
// write through the pointer or free it.
char *S(const char *s) { return const_cast<char *>(s); }

int dump_plugin() {
    // Failures accumulate here instead of stopping the run, so the samples after a failed one are
    // still printed.
    int bad = 0;
    // The body travels as const void *, so the compiler cannot check that the struct matches the
    // ID. Each call must pair them correctly.
    auto req = [&](uint32_t id, const void *b) { bad |= emit(id, MI_MSG_REQUEST, b); };
    auto rep = [&](uint32_t id, const void *b) { bad |= emit(id, MI_MSG_REPLY, b); };

    mi_config_get_auth_attr_req_t aa = {MI_AUTH_ATTR_CHALLENGE};
    req(MI_CONFIG_GET_AUTH_ATTR, &aa);
    mi_config_get_auth_attr_reply_t aar = {0, MI_AUTH_ATTR_CHALLENGE, {}};
    // Gives neighbouring bytes different values: 1, 4, 7 and so on, with the cast keeping the low
    // eight bits.
    for (int i = 0; i < MI_AUTH_VALUE_SIZE; i++) aar.value[i] = static_cast<unsigned char>(i * 3 + 1);
    rep(MI_CONFIG_GET_AUTH_ATTR, &aar);

    mi_authenticate_client_req_t ac = {MI_CRED_DIGEST, S("oracle"), nullptr, {}};
    for (int i = 0; i < MI_AUTH_DIGEST_SIZE; i++) ac.digest[i] = static_cast<unsigned char>(0xF0 + i);
    req(MI_AUTHENTICATE_CLIENT, &ac);
    mi_status_reply_t st = {0x21E0001D};
    rep(MI_AUTHENTICATE_CLIENT, &st);

    mi_get_version_req_t gv = {S(""), MI_PGN_MIN_VERSION, MI_PGN_MAX_VERSION,
                               MI_PGN_OPERATING_VERSION};
    req(MI_GET_VERSION, &gv);
    mi_get_version_reply_t gvr = {0, 0x000B0003};
    rep(MI_GET_VERSION, &gvr);

    mi_set_user_agent_req_t ua = {S("Corvane RMAN plugin 1.2.1.4146 (via rman), SUSE (debian 12)")};
    req(MI_SET_USER_AGENT, &ua);

    // The second entry holds ~0ull, the largest 64-bit value, next to a zero, which covers both
    // extremes.
    mi_server_address_t addrs[2] = {{S("127.0.0.2"), 10, 3}, {S("127.0.0.3"), ~0ull, 0}};
    // Five bytes here and three in ident2 are not multiples of four, the unit to which XDR pads.
    unsigned char ident[5] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    mi_get_server_addresses_reply_t sa = {0, {2, addrs}, {5, ident}};
    rep(MI_GET_SERVER_ADDRESSES, &sa);
    unsigned char ident2[3] = {1, 2, 3};
    mi_identity_reply_t idr = {0, {3, ident2}};
    rep(MI_IDENTITY, &idr);

    mi_dm_port_req_t dp = {0};
    req(MI_DM_PORT, &dp);
    mi_dm_port_reply_t dpr = {0, 3095};
    rep(MI_DM_PORT, &dpr);

    mi_open_file_req_t of = {MI_OPEN_WRITE | MI_OPEN_CREATE, S("generic:/share/piece-1")};
    req(MI_OPEN_FILE, &of);
    mi_open_file_reply_t ofr = {0, 0x80000001u, 0x0123456789ABCDEFull};
    rep(MI_OPEN_FILE, &ofr);

    mi_file_req_t cf = {0, 0xFEDCBA9876543210ull};
    req(MI_CLOSE_FILE, &cf);
    mi_file_reply_t cfr = {0, 7};
    rep(MI_CLOSE_FILE, &cfr);

    mi_file_req_t cs = {0, 42};
    req(MI_CHECK_SPACE, &cs);
    mi_file_reply_t csr = {0x21E0001F, 0};
    rep(MI_CHECK_SPACE, &csr);

    // 1ull << 40 is 1099511627776, which does not fit in 32 bits, so a truncated field would show.
    mi_reserve_lsuspace_req_t rl = {43, 1ull << 40};
    req(MI_RESERVE_LSUSPACE, &rl);
    mi_status_reply_t rlr = {0x21E00022};
    rep(MI_RESERVE_LSUSPACE, &rlr);

    mi_bfst_get_extent_req_t ge = {44, 0x10000000};
    req(MI_BFST_GET_EXTENT, &ge);
    mi_bfst_get_extent_reply_t ger = {0, S("0123456789ABCDEF0123456789ABCDEF"), 5, 268435456};
    rep(MI_BFST_GET_EXTENT, &ger);

    mi_bfst_tag_req_t ht = {45, S("ABCDEF")};
    req(MI_BFST_HOLD_TAG, &ht);
    mi_status_reply_t ok = {0};
    rep(MI_BFST_HOLD_TAG, &ok);
    mi_bfst_tag_req_t dt = {46, S("A")};
    req(MI_BFST_DROP_TAG, &dt);
    mi_status_reply_t dtr = {0x21E00001};
    rep(MI_BFST_DROP_TAG, &dtr);

    // Each number is 100 plus the field's position, and the string T3 sits in third place. A field
    // encoded out of order is therefore easy to spot. The two longer variants below continue the
    // scheme to 113 and 119.
    mi_bfst_set_extent_req_t se = {101, 102, S("T3"), 104, 105, 106, 107, 108, 109, 110};
    req(MI_BFST_SET_EXTENT, &se);
    rep(MI_BFST_SET_EXTENT, &ok);
    mi_bfst_set_extent_chargeback_req_t sc = {101, 102, S("T3"), 104, 105, 106, 107,
                                              108, 109, 110, 111, 112, 113};
    req(MI_BFST_SET_EXTENT_CHARGEBACK, &sc);
    rep(MI_BFST_SET_EXTENT_CHARGEBACK, &ok);
    mi_bfst_set_extent_accel_req_t sx = {101, 102, S("T3"), 104, 105, 106, 107, 108, 109, 110,
                                         111, 112, 113, 114, 115, 116, 117, 118, 119};
    req(MI_BFST_SET_EXTENT_ACCEL, &sx);
    rep(MI_BFST_SET_EXTENT_ACCEL, &ok);

    mi_admin_alert_req_t al = {201, 202, 203, S("Backup piece stalled"), 205};
    req(MI_ADMIN_ALERT, &al);
    mi_status_reply_t alr = {0x21E0003D};
    rep(MI_ADMIN_ALERT, &alr);
    return bad;
}

// An odd number of digits fails at once, and an empty string succeeds with an empty vector. After
// a failure, out may hold the bytes converted so far.
bool unhex(const char *s, std::vector<unsigned char> *out) {
    size_t n = strlen(s);
    if (n % 2) return false;
    out->clear();
    for (size_t i = 0; i < n; i += 2) {
        // The terminating zero stops strtoul after two digits. For the pair "1g", end is left at
        // the g and the test below rejects it.
        char pair[3] = {s[i], s[i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (*end != 0) return false;
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// Prints one result for every line read and carries on after a bad one, so results can be matched
// to input by position.
int recode() {
    char line[65536];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = 0;
        char dir[8] = {};
        unsigned id = 0;
        int off = 0;
        // %n is not counted in sscanf's result, so two conversions are enough. It stores the
        // offset at which the hex digits start.
        if (sscanf(line, "%x %7s %n", &id, dir, &off) < 2) {
            printf("ERR syntax\n");
            continue;
        }
        std::vector<unsigned char> in;
        const mi_message_t *m = miFindMessage(id);
        bool is_req = strcmp(dir, "req") == 0;
        if (m == nullptr || !unhex(line + off, &in)) {
            printf("ERR input\n");
            continue;
        }
        mi_xdr_routine_t r = is_req ? m->request_routine : m->reply_routine;
        size_t size = is_req ? m->request_size : m->reply_size;
        // The extra byte keeps data() pointing at real storage when the message size is 0. The
        // vector starts zeroed, and the decoder is still told the true size.
        std::vector<unsigned char> body(size + 1);
        mi_header_t h;
        size_t used = 0;
        if (mi_xdr_decode(in.data(), in.size(), &h, r, body.data(), size, &used) != 0) {
            printf("ERR decode\n");
            continue;
        }
        unsigned char out[OST_MI_BODY_SIZE];
        size_t used2 = 0;
        // Encoding must come before mi_xdr_free, which releases what decoding attached to the
        // body. The decoded header is reused, so its fields make the round trip too.
        int rc = mi_xdr_encode(&h, r, body.data(), out, sizeof out, &used2);
        mi_xdr_free(r, body.data());
        // Checked after the free so that this path releases the body as well. If 36 of 40 input
        // bytes are consumed, the output is "ERR trailing 4", even when encoding also failed.
        if (used != in.size()) {
            printf("ERR trailing %zu\n", in.size() - used);
        } else if (rc != 0) {
            printf("ERR encode\n");
        } else {
            printf("OK %s\n", hex(out, used2).c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "plugin") == 0) return dump_plugin();
    if (argc == 2 && strcmp(argv[1], "recode") == 0) return recode();
    fprintf(stderr, "usage: %s plugin|recode\n", argv[0]);
    return 2;
}
