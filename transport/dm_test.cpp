// Tests of the data-mover wire format: header fields and their byte
// positions, round trips of every body, open modes and bounds checks.
// (dm_wire_test.py checks the same bytes against Python's struct.)
#include "transport/dm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

// Encodes messages into byte arrays, compares the bytes with literal values, then decodes them and
// compares the fields. Both halves matter, since an encoder and a decoder that shared one mistake
// would still agree with each other. The tests share no state, so they can run in any order.
// Lengths take three bytes, highest first: 0x12345 becomes 01 23 45, and 0xFFFFFF is the largest
// that fits.
TEST(DmWire, PageLengthSplitsOverBytesOneToThree) {
    struct {
        uint32_t len;
        uint8_t b1, b2, b3;
    } cases[] = {{0x12345, 0x01, 0x23, 0x45}, {0x40000, 0x04, 0x00, 0x00}, {1, 0, 0, 1},
                 {0xFFFFFF, 0xFF, 0xFF, 0xFF}};
    for (auto &c : cases) {
        dm_msg_hdr_t h = {};
        h.cmd = DM_CMD_WRITE;
        dm_hdr_set_len(&h, c.len);
        h.handle = dm_handle(7, 3);
        h.off = 0x40000ull * 5;
        unsigned char b[16];
        ASSERT_EQ(dm_enc_hdr(nullptr, b, sizeof b, &h), 16);
        EXPECT_EQ(b[0], DM_CMD_WRITE);
        EXPECT_EQ(b[1], c.b1);
        EXPECT_EQ(b[2], c.b2);
        EXPECT_EQ(b[3], c.b3);
        dm_msg_hdr_t back = {};
        ASSERT_EQ(dm_dec_hdr(nullptr, b, sizeof b, &back), 16);
        EXPECT_EQ(dm_hdr_len(&back), c.len);
    }
}

TEST(DmWire, HeaderRoundTripKeepsHandleHalvesAndOffset) {
    dm_msg_hdr_t h = {};
    h.cmd = DM_CMD_SYNC;
    h.handle = dm_handle(0xBEEF, 31);
    h.off = 0x0102030405060708ull;
    unsigned char b[16];
    dm_close_req_t req = {h};
    // A close request is a bare header, so the count the encoder returns must equal what the size
    // function reports. Callers that size a buffer with one and fill it with the other depend on
    // that.
    ASSERT_EQ(dm_enc_close_req(nullptr, b, sizeof b, &req), get_dm_close_req_size(nullptr, &req));
    // Command 8, three zero length bytes, the server half of the handle (BE EF), the client half
    // (0 31), then the eight offset bytes, highest first. Every offset byte differs, so a swapped
    // pair would show.
    const unsigned char want[16] = {8, 0, 0, 0, 0xBE, 0xEF, 0, 31, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(b, want, 16), 0);
    dm_close_req_t back = {};
    ASSERT_EQ(dm_dec_close_req(nullptr, b, 16, &back), 16);
    EXPECT_EQ(back.hdr.cmd, DM_CMD_SYNC);
    EXPECT_EQ(dm_handle_server(back.hdr.handle), 0xBEEF);
    EXPECT_EQ(dm_handle_client(back.hdr.handle), 31);
    EXPECT_EQ(back.hdr.off, h.off);
    // A reply status sits where requests keep the length and comes back unchanged.
    unsigned char reply[16] = {1, 0, 0, 17, 0, 9, 0, 2};
    ASSERT_EQ(dm_dec_hdr(nullptr, reply, 16, &back.hdr), 16);
    EXPECT_EQ(dm_hdr_status(&back.hdr), 17);
}

TEST(DmWire, BodiesRoundTripAtTheirSizes) {
    unsigned char b[64];
    dm_config_req_t cfg = {};
    cfg.attrs = {0x40000, 1, 1, 0, 0, 64};
    ASSERT_EQ(dm_enc_config_req(nullptr, b, sizeof b, &cfg), 32);
    dm_config_req_t cfg2 = {};
    ASSERT_EQ(dm_dec_config_req(nullptr, b, 32, &cfg2), 32);
    // Comparing the whole struct also covers the attributes that no expectation names.
    EXPECT_EQ(memcmp(&cfg.attrs, &cfg2.attrs, sizeof cfg.attrs), 0);

    dm_open_req_t op = {};
    op.hdr.cmd = DM_CMD_OPEN;
    op.hdr.handle = dm_handle(0, 5);
    op.attrs = {1000, 100, 0, 0, 0};
    op.mode = dm_open_mode(O_RDWR | O_CREAT);
    ASSERT_EQ(dm_enc_open_req(nullptr, b, sizeof b, &op), 48);
    dm_open_req_t op2 = {};
    ASSERT_EQ(dm_dec_open_req(nullptr, b, 48, &op2), 48);
    EXPECT_EQ(op2.attrs.uid, 1000u);
    EXPECT_EQ(op2.attrs.gid, 100u);
    EXPECT_EQ(op2.mode, 3u);
    EXPECT_EQ(dm_handle_client(op2.hdr.handle), 5);

    dm_xattr_req_t xa = {};
    xa.hdr.cmd = DM_CMD_GET_XATTR;
    xa.hdr.handle = dm_handle(DM_HANDLE_BY_PATH, 0);
    xa.value_len = 80;
    // The 20 bytes are the 16 of the header and 4 for value_len. The value itself is not counted,
    // although value_len says 80.
    ASSERT_EQ(dm_enc_xattr_req(nullptr, b, sizeof b, &xa), 20);
    EXPECT_EQ(b[4], 0xFF);
    EXPECT_EQ(b[5], 0xFF);
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(b[7], 0);
    dm_xattr_req_t xa2 = {};
    ASSERT_EQ(dm_dec_xattr_req(nullptr, b, 20, &xa2), 20);
    EXPECT_EQ(xa2.value_len, 80u);
}

TEST(DmWire, OpenModes) {
    // In these rows O_RDWR adds 1, O_CREAT adds 2 and O_TRUNC adds 4, while O_EXCL changes
    // nothing. Plain read-only gives 8, but read-only with O_CREAT and O_TRUNC gives 6.
    struct {
        int flags;
        uint32_t mode;
    } cases[] = {{0, 8}, {O_CREAT | O_TRUNC, 6}, {O_RDWR | O_CREAT, 3},
                 {O_WRONLY | O_CREAT | O_EXCL, 2}, {O_RDWR, 1}, {O_WRONLY, 0}};
    for (auto &c : cases) EXPECT_EQ(dm_open_mode(c.flags), c.mode) << c.flags;
}

TEST(DmWire, ShortBuffersAreRefused) {
    unsigned char b[64] = {};
    dm_msg_hdr_t h = {};
    dm_config_req_t cfg = {};
    dm_open_req_t op = {};
    dm_xattr_req_t xa = {};
    // Each size below is one byte less than the message needs. Encoders answer DM_ERR_INVALID_LEN
    // and decoders DM_ERR_BADMSG, so a caller can tell its own small buffer from a truncated
    // message.
    EXPECT_EQ(dm_enc_hdr(nullptr, b, 15, &h), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_dec_hdr(nullptr, b, 15, &h), DM_ERR_BADMSG);
    EXPECT_EQ(dm_enc_config_req(nullptr, b, 31, &cfg), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_dec_config_req(nullptr, b, 31, &cfg), DM_ERR_BADMSG);
    EXPECT_EQ(dm_enc_open_req(nullptr, b, 47, &op), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_dec_open_req(nullptr, b, 47, &op), DM_ERR_BADMSG);
    EXPECT_EQ(dm_enc_xattr_req(nullptr, b, 19, &xa), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_dec_xattr_req(nullptr, b, 19, &xa), DM_ERR_BADMSG);
    EXPECT_EQ(dm_enc_hdr(nullptr, nullptr, 16, &h), DM_ERR_INVALID_ARGS);
    // Texts carry their zero byte; one without it within the bytes is refused.
    EXPECT_EQ(dm_enc_str(b, 4, "abcd"), DM_ERR_INVALID_LEN);
    EXPECT_EQ(dm_enc_str(b, 5, "abcd"), 5);
    const char *t = nullptr;
    // The encoder counted 5 bytes with the zero, while the decoder returns 4, the text alone. Code
    // that steps to a following text has to add one.
    EXPECT_EQ(dm_dec_str(b, 5, &t), 4);
    EXPECT_STREQ(t, "abcd");
    EXPECT_EQ(dm_dec_str(b, 4, &t), DM_ERR_BADMSG);
}

}  // namespace
