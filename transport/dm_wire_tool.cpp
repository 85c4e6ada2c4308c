// Test helper: prints data-mover messages as the encoders make them, and
// decodes messages given in hexadecimal, for the independent decoder in
// dm_wire_test.py.
//   dm_wire_tool encode          -> lines "<name> <hex>"
//   dm_wire_tool decode <hex>    -> "cmd len status server client off" and the body fields
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "transport/dm.h"

namespace {

// Turns fixed sample messages into hexadecimal lines, or one hexadecimal message back into decimal
// fields, so that another program can compare both directions. The encode side fills a local
// buffer and hands each message to the printer before the next one overwrites it. The decode side
// reads the header first and lets its command choose which body to decode. Results and decode
// errors go to standard output, and the exit code tells success from failure.
void print(const char *name, const unsigned char *b, size_t n) {
    printf("%s ", name);
    for (size_t i = 0; i < n; ++i) printf("%02x", b[i]);
    printf("\n");
}

int encode() {
    unsigned char b[512];
    dm_config_req_t cfg = {};
    cfg.hdr.cmd = DM_CMD_CONFIG;
    cfg.attrs = {262144, 1, 1, 0, 0, 0};
    print("config", b, (size_t)dm_enc_config_req(nullptr, b, sizeof b, &cfg));

    dm_open_req_t op = {};
    op.hdr.cmd = DM_CMD_OPEN;
    op.hdr.handle = dm_handle(0, 7);
    op.attrs.uid = 1001;
    op.attrs.gid = 2002;
    op.mode = dm_open_mode(O_RDWR | O_CREAT);
    int n = dm_enc_open_req(nullptr, b, sizeof b, &op);
    // Each text goes right behind what is already there. The returned count includes the closing
    // zero, so n stays the message length so far and the space offered shrinks with it.
    n += dm_enc_str(b + n, sizeof b - (size_t)n, "generic:42:/share/piece");
    print("open", b, (size_t)n);

    dm_msg_hdr_t w = {};
    w.cmd = DM_CMD_WRITE;
    w.handle = dm_handle(0x1234, 7);
    // The shifted offset is 0x48D159E240000, which has bits set in both 32-bit halves, so a
    // decoder that drops or swaps a half is noticed.
    w.off = 0x123456789ull << 18;
    dm_hdr_set_len(&w, 0x12345);
    print("write", b, (size_t)dm_enc_hdr(nullptr, b, sizeof b, &w));

    dm_xattr_req_t xa = {};
    xa.hdr.cmd = DM_CMD_SET_XATTR;
    xa.hdr.handle = dm_handle(DM_HANDLE_BY_PATH, 0);
    xa.value_len = 5;
    n = dm_enc_xattr_req(nullptr, b, sizeof b, &xa);
    n += dm_enc_str(b + n, sizeof b - (size_t)n, "generic:/share/piece");
    n += dm_enc_str(b + n, sizeof b - (size_t)n, "backup_info");
    // The value is raw bytes with no closing zero. Only value_len in the body tells its length, so
    // that field must stay equal to the 5 copied here.
    memcpy(b + n, "\x01\x02\x03\x04\x05", 5);
    n += 5;
    print("set_xattr", b, (size_t)n);

    dm_delete_req_t del = {};
    del.hdr.cmd = DM_CMD_DELETE;
    n = dm_enc_close_req(nullptr, b, sizeof b, &del);
    n += dm_enc_str(b + n, sizeof b - (size_t)n, "generic:/share/old");
    print("delete", b, (size_t)n);
    return 0;
}

int decode(const char *hex) {
    std::vector<unsigned char> b;
    // Takes two digits at a time and stops at the end of the text, so a single digit left over is
    // ignored: "abc" yields the one byte 0xAB.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char two[3] = {hex[i], hex[i + 1], 0};
        b.push_back((unsigned char)strtoul(two, nullptr, 16));
    }
    dm_msg_hdr_t h;
    if (dm_dec_hdr(nullptr, b.data(), b.size(), &h) < 0) {
        printf("error\n");
        return 1;
    }
    // Length and status are read from the same header bytes. Both are printed because the header
    // alone does not tell a request from a reply.
    printf("hdr %u %u %u %u %u %llu\n", h.cmd, dm_hdr_len(&h), dm_hdr_status(&h),
           dm_handle_server(h.handle), dm_handle_client(h.handle), (unsigned long long)h.off);
    if (h.cmd == DM_CMD_CONFIG) {
        dm_config_req_t c;
        // The header line is already out by now, so a message cut inside its body prints that line
        // followed by "error" and exits with 1.
        if (dm_dec_config_req(nullptr, b.data(), b.size(), &c) < 0) return printf("error\n"), 1;
        printf("attrs %u %u %u %u\n", c.attrs.pref_bsz, c.attrs.pref_compress, c.attrs.pref_dedup,
               c.attrs.pref_reserve_mb);
    } else if (h.cmd == DM_CMD_OPEN) {
        dm_open_req_t o;
        if (dm_dec_open_req(nullptr, b.data(), b.size(), &o) < 0) return printf("error\n"), 1;
        printf("file %u %u %llu\n", o.attrs.uid, o.attrs.gid, (unsigned long long)o.attrs.sz);
    } else if (h.cmd == DM_CMD_GET_XATTR || h.cmd == DM_CMD_SET_XATTR) {
        dm_xattr_req_t x;
        if (dm_dec_xattr_req(nullptr, b.data(), b.size(), &x) < 0) return printf("error\n"), 1;
        printf("value_len %u\n", x.value_len);
    }
    // Commands without a branch above print their header line only and still count as decoded.
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "encode") == 0) return encode();
    if (argc >= 3 && strcmp(argv[1], "decode") == 0) return decode(argv[2]);
    fprintf(stderr, "usage: %s encode | decode <hex>\n", argv[0]);
    return 2;
}
