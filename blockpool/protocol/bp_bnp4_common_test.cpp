// BNP4 message codecs: golden encodings, the size rules shared by both
// sides, and the refusal of malformed peer values.
#include "blockpool/protocol/bp_bnp4_common.h"

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/protocol/bp_bnp4_blocklet_reply.h"
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"
#include "blockpool/protocol/bp_bnp4_menu_reply.h"
#include "blockpool/protocol/bp_bnp4_menu_request.h"
#include "blockpool/protocol/bp_bnp4_stitch.h"
#include "blockpool/protocol/bp_bnp4_tag_request.h"
#include "blockpool/protocol/bp_session_test_util.h"
#include "blockpool/core/bp_statistics.h"
#include "common/network/transact.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress.h"

using bp_test::text_of;

namespace {

class Bnp4Codec : public test_capture::BankTest {
protected:
    static void SetUpTestSuite() { bp_test::apply_test_identity(); }
};

constexpr uint64_t kWidth = 20;
const bp_bnp4_limits_t kLimits = {kWidth, 1024, 1 << 20};

std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

std::string unhex(const std::string &h) {
    std::string o;
    for (size_t i = 0; i + 1 < h.size(); i += 2) o += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
}

// Bytes the writer put on the channel, as the peer receives them.
std::string received(transact_t *t, uint16_t channel, uint64_t n) {
    std::string s(n, '\0');
    bool complete = false;
    uint64_t got = 0;
    EXPECT_EQ(text_of(tr_read_exact(t, channel, s.data(), n, &complete, &got)), "");
    EXPECT_TRUE(complete);
    return s;
}

void send_raw(transact_t *t, uint16_t channel, const std::string &bytes) {
    ASSERT_EQ(text_of(tr_write(t, channel, bytes.data(), bytes.size())), "");
    ASSERT_EQ(text_of(tr_flush(t, channel)), "");
}

bp_parsed_blocklet blocklet(uint8_t seed, uint32_t flags, uint64_t length) {
    uint8_t hash[kWidth];
    for (uint64_t i = 0; i < kWidth; ++i) hash[i] = uint8_t(seed + i);
    bp_parsed_blocklet b;
    bool meta = flags & BP_PARSED_BLOCKLET_META_DATA;
    bp_parsed_blocklet_initialise(&b, nullptr, length, (flags & BP_PARSED_BLOCKLET_COMPRESSED) ? length / 2 : 0,
                                  meta ? length + 7 : length, meta ? 0 : length, flags,
                                  (flags & BP_PARSED_BLOCKLET_PATTERN) ? 0 : 9,
                                  (flags & BP_PARSED_BLOCKLET_PATTERN) ? 0x41 : 0, hash, kWidth);
    return b;
}

TEST_F(Bnp4Codec, OpenAndConfigurationForms) {
    bp_test::TransactPair p;
    // 402 of size 6 as this system writes it.
    ASSERT_EQ(text_of(bp_bnp4_write_open(p.client, 0x03, 5)), "");
    EXPECT_EQ(hex(received(p.server, 6, 14)), "00000192000000060000000300" "05");

    struct OpenCase {
        const char *bytes;
        uint32_t flags;
        uint16_t version;
        const char *error;
    } opens[] = {
        {"000001920000000600000001000500000192", 1, 5, ""},  // then the next header
        {"000001920000000400000002", 2, 2, ""},              // older client: version 2
        {"00000192000000080000000100040000", 1, 4, ""},      // extra bytes skipped
        {"000001920000000300000000", 0, 0,
         "10031: The package size 3 is too small. Should at least be 4."},
    };
    for (const auto &c : opens) {
        bp_test::TransactPair q;
        send_raw(q.client, 6, unhex(c.bytes));
        bp_bnp4_header_t h;
        ASSERT_EQ(text_of(bp_bnp4_read_header(q.server, 6, &h)), "");
        uint32_t flags = 0;
        uint16_t version = 0;
        EXPECT_EQ(text_of(bp_bnp4_read_open(q.server, &h, &flags, &version)), c.error) << c.bytes;
        if (*c.error == 0) {
            EXPECT_EQ(flags, c.flags);
            EXPECT_EQ(version, c.version);
        }
    }
    // 402 of size 6 followed by a header: the reader stopped exactly there.
    {
        bp_test::TransactPair q;
        send_raw(q.client, 6, unhex("0000019200000006000000010005" "0000019100000008"));
        bp_bnp4_header_t h;
        uint32_t flags;
        uint16_t version;
        ASSERT_EQ(text_of(bp_bnp4_read_header(q.server, 6, &h)), "");
        ASSERT_EQ(text_of(bp_bnp4_read_open(q.server, &h, &flags, &version)), "");
        ASSERT_EQ(text_of(bp_bnp4_read_header(q.server, 6, &h)), "");
        EXPECT_EQ(h.command, 401u);
    }

    ASSERT_EQ(text_of(bp_bnp4_write_config(p.server, 6, 1024, 2)), "");
    EXPECT_EQ(hex(received(p.client, 6, 20)), "00000191" "0000000c" "00000006" "00000400" "00000002");

    struct ConfigCase {
        const char *bytes;
        uint32_t menu, format;
        const char *error;
    } configs[] = {
        {"000001910000000800000006000000ff", 255, 2, ""},
        {"000001910000000c0000000600000100" "00000003", 256, 3, ""},
        {"00000191000000100000000600000100" "00000002" "ffffffff", 256, 2, ""},
        {"000001910000000400000006", 0, 0, "10031: Configuration message of size 4 is malformed."},
        {"000001910000000a0000000600000100" "0000", 0, 0,
         "10031: Configuration message of size 10 is malformed."},
        {"000001910000000c0000000600000100" "00000004", 0, 0,
         "10031: Configuration carries compressed-block header format 4."},
        {"000001910000000800000006" "00000000", 0, 0, "10031: Configuration carries menu size 0."},
    };
    for (const auto &c : configs) {
        bp_test::TransactPair q;
        send_raw(q.server, 6, unhex(c.bytes));
        bp_bnp4_header_t h;
        ASSERT_EQ(text_of(bp_bnp4_read_header(q.client, 6, &h)), "");
        uint32_t pending = 0, menu = 1024, format = 2;
        EXPECT_EQ(text_of(bp_bnp4_read_config(q.client, &h, &pending, &menu, &format)), c.error)
            << c.bytes;
        if (*c.error == 0) {
            EXPECT_EQ(pending, 6u);
            EXPECT_EQ(menu, c.menu);
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(tr_available(q.client, 6), 0u);
        }
    }
}

TEST_F(Bnp4Codec, EntrySizesAndFields) {
    bp_parsed_blocklet plain = blocklet(1, 0, 8192);
    bp_parsed_blocklet compressed = blocklet(2, BP_PARSED_BLOCKLET_COMPRESSED, 8192);
    bp_parsed_blocklet meta = blocklet(3, BP_PARSED_BLOCKLET_META_DATA, 100);
    bp_parsed_blocklet pattern = blocklet(4, BP_PARSED_BLOCKLET_PATTERN, 4096);
    EXPECT_EQ(bp_bnp4_entry_size(&plain), kWidth + 19);
    EXPECT_EQ(bp_bnp4_entry_size(&compressed), kWidth + 23);
    std::string s;
    bp_bnp4_put_blocklet_entry(&s, &compressed);
    std::string h(reinterpret_cast<const char *>(bp_blocklet_hash_data(&compressed.hash)), kWidth);
    EXPECT_EQ(hex(s), "002b" "04" "0014" + hex(h) + "00002000" "00002000" "0000000000000009" "00001000");
    s.clear();
    bp_bnp4_put_blocklet_entry(&s, &meta);  // second length: the input length
    EXPECT_EQ(hex(s.substr(3 + 2 + kWidth)), "00000064" "0000006b" "0000000000000009");
    s.clear();
    bp_bnp4_put_blocklet_entry(&s, &pattern);  // value: the pattern
    EXPECT_EQ(hex(s.substr(3 + 2 + kWidth)), "00001000" "00001000" "0000000000000041");

    // Round trip through a channel: every form is rebuilt as it was.
    bp_test::TransactPair p;
    for (const bp_parsed_blocklet *b : {&plain, &compressed, &meta, &pattern}) {
        std::string one;
        bp_bnp4_put_blocklet_entry(&one, b);
        send_raw(p.client, 4, one);
        bp_bnp4_in_t in = {p.server, 4, int64_t(one.size())};
        bp_parsed_blocklet back;
        uint64_t consumed = 0;
        ASSERT_EQ(text_of(bp_bnp4_read_blocklet_entry(&in, &kLimits, &back, &consumed)), "");
        EXPECT_EQ(consumed, one.size());
        EXPECT_EQ(in.remaining, 0);
        EXPECT_EQ(back.length, b->length);
        EXPECT_EQ(back.compressed_length, b->compressed_length);
        EXPECT_EQ(back.input_length, b->input_length);
        EXPECT_EQ(back.unfiltered_length, b->unfiltered_length);
        EXPECT_EQ(back.cluster, b->cluster);
        EXPECT_EQ(back.pattern, b->pattern);
        EXPECT_EQ(back.flags, b->flags);
        EXPECT_TRUE(bp_blocklet_hash_equal(&back.hash, &b->hash));
    }
}

TEST_F(Bnp4Codec, ErrorRecordAndTagField) {
    std::string s;
    bp_bnp4_put_error(&s, nullptr);
    EXPECT_EQ(hex(s), "0000000400000000");
    EXPECT_EQ(bp_bnp4_error_size(nullptr), 4u);
    bp_test::TransactPair p;
    send_raw(p.client, 4, unhex("00" "0000000400000000" "ff"));
    bp_bnp4_in_t in = {p.server, 4, 5};
    bp_bnp4_tag_t tag;
    ASSERT_EQ(text_of(bp_bnp4_read_tag(&in, &tag)), "");
    EXPECT_EQ(tag.width, 0u);
    EXPECT_EQ(in.remaining, 4);
    ml_error_stack *peer = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_read_error(&in, &peer)), "");
    EXPECT_EQ(peer, nullptr);
    EXPECT_EQ(in.remaining, 0);
    uint8_t next = 0;
    EXPECT_EQ(tr_read(p.server, 4, &next, 1), 1u);
    EXPECT_EQ(next, 0xff);

    // A tag wider than 32 bytes is refused before anything is read into it.
    send_raw(p.client, 4, unhex("21"));
    bp_bnp4_in_t wide = {p.server, 4, 40};
    EXPECT_EQ(text_of(bp_bnp4_read_tag(&wide, &tag)), "10031: BLOB tag width 33 is above 32.");
}

TEST_F(Bnp4Codec, MenuRequestForms) {
    bp_parsed_blocklet e[3] = {blocklet(1, 0, 100), blocklet(2, BP_PARSED_BLOCKLET_COMPRESSED, 200),
                               blocklet(3, 0, 300)};
    bp_bnp4_tag_t tag;
    uint8_t tb[16];
    memset(tb, 0xAB, sizeof tb);
    bp_bnp4_tag_set(&tag, tb, 16);
    // Version 2: 101 whose size counts 2 more per entry than is sent.
    bp_test::TransactPair p;
    ASSERT_EQ(text_of(bp_bnp4_menu_request_write(p.client, 2, 0x11, 0, e, 3, 600, &tag)), "");
    ASSERT_EQ(text_of(bp_bnp4_write_header(p.client, 4, BP_BNP4_CANCEL, 4)), "");
    ASSERT_EQ(text_of(tr_flush(p.client, 4)), "");
    uint64_t payload = 18 + 17 + 3 * 2 + (kWidth + 19) * 2 + (kWidth + 23);
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 4, &h)), "");
    EXPECT_EQ(h.command, 101u);
    EXPECT_EQ(h.size, payload + 6);
    bp_bnp4_menu_request_t *r = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_menu_request_read(p.server, &h, &kLimits, &r)), "");
    EXPECT_EQ(r->flags, 0x11);
    EXPECT_EQ(r->blob_length, 600u);
    EXPECT_TRUE(bp_bnp4_tag_equal(&r->tag, &tag));
    ASSERT_EQ(r->entries.size(), 3u);
    EXPECT_EQ(r->entries[1].compressed_length, 100u);
    bp_bnp4_menu_request_destroy(r);
    // The reader stopped exactly at the next message.
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 4, &h)), "");
    EXPECT_EQ(h.command, 301u);

    // Version 3 and above: 104 with its exact size.
    ASSERT_EQ(text_of(bp_bnp4_menu_request_write(p.client, 5, 0x13, 0, nullptr, 0, 0, nullptr)), "");
    EXPECT_EQ(hex(received(p.server, 4, 8 + 19)),
              "00000068" "00000013" "0013" "00000000" "00000000" "0000000000000000" "00");
}

TEST_F(Bnp4Codec, MenuRequestRefusals) {
    std::string entry;
    bp_parsed_blocklet b = blocklet(1, 0, 100);
    bp_bnp4_put_blocklet_entry(&entry, &b);
    std::string fixed = unhex("0010" "00000000" "00000001" "0000000000000064" "00");
    struct Case {
        std::string body;
        const char *error;
        uint32_t claimed = 0;  // size beyond the bytes sent
    } cases[] = {
        {unhex("0010" "00000000" "00000000" "0000000000000000" "00"),
         "10022: Inconsistent BNP4 menu state. No flag set on empty menu."},
        {unhex("0052" "00000000" "00000000" "0000000000000000" "00"), "10031: Conflicting menu flags."},
        {unhex("0010" "00000000" "00000401" "0000000000000064" "00") + entry,
         "10031: Menu request of 1025 entries does not fit its size or the menu size."},
        {unhex("0010" "00000000" "00000002" "0000000000000064" "00") + entry,
         "10031: Menu request of 2 entries does not fit its size or the menu size."},
        {fixed + unhex("0027" "00" "0010") + entry.substr(5), "10031: Incorrect hash length."},
        {fixed + unhex("0027" "00" "0021") + entry.substr(5), "10031: Incorrect hash length."},
        {fixed + unhex("0005" "00" "0014") + entry.substr(5, 2) + std::string(40, '\0'),
         "10031: Blocklet entry size 5 is smaller than its fields."},
        {fixed + entry.substr(0, 10), "10031: Timeout waiting for blocklet hash.", 40},
    };
    for (const auto &c : cases) {
        bp_test::TransactPair p;
        std::string m;
        bp_bnp4_put_header(&m, 104, uint32_t(c.body.size()) + c.claimed);
        send_raw(p.client, 4, m + c.body);
        ASSERT_EQ(text_of(tr_send_eoc(p.client, 4)), "");
        bp_bnp4_header_t h;
        ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 4, &h)), "");
        bp_bnp4_menu_request_t *r = nullptr;
        EXPECT_EQ(text_of(bp_bnp4_menu_request_read(p.server, &h, &kLimits, &r)), c.error) << hex(c.body);
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(Bnp4Codec, MenuReplyForms) {
    bp_bnp4_mark_t marks[2] = {{BP_BNP4_MARK_PRESENT, 7}, {BP_BNP4_MARK_ABSENT, 0}};
    bp_statistics_operation_t st;
    bp_statistics_operation_init(&st);
    for (bool with : {false, true}) {
        bp_test::TransactPair p;
        if (with) bp_statistics_operation_set(&st, 10, 20, 30);
        ASSERT_EQ(text_of(bp_bnp4_menu_reply_write(p.server, 1, nullptr, 5, marks, 2, nullptr, &st)), "");
        std::string expected = "00000067" + std::string(with ? "00000039" : "00000021") +
                               "0001" "0000000400000000" "00000005" "00000002"
                               "01" "0000000000000007" "00" "0000000000000000" "00";
        if (with) expected += "000000000000000a" "0000000000000014" "000000000000001e";
        EXPECT_EQ(hex(received(p.client, 4, expected.size() / 2)), expected);
        send_raw(p.server, 4, unhex(expected));
        bp_bnp4_header_t h;
        ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 4, &h)), "");
        bp_bnp4_menu_reply_t *r = nullptr;
        ASSERT_EQ(text_of(bp_bnp4_menu_reply_read(p.client, &h, &kLimits, &r)), "");
        EXPECT_EQ(r->count, 2u);
        EXPECT_EQ(r->marks[0].mark, BP_BNP4_MARK_PRESENT);
        EXPECT_EQ(r->marks[0].cluster, 7u);
        EXPECT_EQ(r->marks[1].mark, BP_BNP4_MARK_ABSENT);
        EXPECT_EQ(bool(r->statistics.valid), with);
        EXPECT_EQ(r->error, nullptr);
        bp_bnp4_menu_reply_destroy(r);
    }
    // A reply carrying an error; an entry count above the menu size.
    bp_test::TransactPair p;
    ml_error_stack *err = ml_error_stack_create(10031, "Incorrect hash length.");
    ASSERT_EQ(text_of(bp_bnp4_menu_reply_write(p.server, 0, err, 0, nullptr, 0, nullptr, nullptr)), "");
    ml_error_stack_destroy(err);
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 4, &h)), "");
    bp_bnp4_menu_reply_t *r = nullptr;
    ASSERT_EQ(text_of(bp_bnp4_menu_reply_read(p.client, &h, &kLimits, &r)), "");
    EXPECT_EQ(text_of(ml_error_stack_copy(r->error)), "10031: Incorrect hash length.");
    bp_bnp4_menu_reply_destroy(r);
    send_raw(p.server, 4, unhex("00000067" "00000016" "0000" "0000000400000000" "00000000" "00000401" "00"));
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 4, &h)), "");
    EXPECT_EQ(text_of(bp_bnp4_menu_reply_read(p.client, &h, &kLimits, &r)),
              "10031: Menu reply of 1025 entries does not fit its size or the menu size.");
}

TEST_F(Bnp4Codec, BlockletRequestForms) {
    bp_parsed_blocklet e[3] = {blocklet(1, 0, 100), blocklet(2, 0, 200), blocklet(3, 0, 300)};
    bool present[3] = {false, true, false};
    bp_test::TransactPair p;
    uint64_t written = 0;
    ASSERT_EQ(text_of(bp_bnp4_blocklet_request_write(p.server, 5, 4, nullptr, e, present, 3, &written)), "");
    EXPECT_EQ(written, 2u);
    std::string h1(reinterpret_cast<const char *>(bp_blocklet_hash_data(&e[0].hash)), kWidth);
    std::string wire = received(p.client, 5, 8 + 7 + 2 * (2 + kWidth + 14));
    EXPECT_EQ(hex(wire.substr(0, 8 + 7 + 2 + 2 + kWidth + 12)),
              "000000cb" "0000004f" "0004" "00" "00000002" "0022" "0014" + hex(h1) +
                  "00000064" "0000000000000009");
    send_raw(p.server, 5, wire);
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 5, &h)), "");
    bp_bnp4_blocklet_request_t *r = bp_bnp4_blocklet_request_create();
    ASSERT_EQ(text_of(bp_bnp4_blocklet_request_read(p.client, &h, &kLimits, r)), "");
    ASSERT_EQ(r->blocklets.size(), 2u);
    EXPECT_EQ(r->blocklets[1].length, 300u);
    EXPECT_EQ(r->blocklets[1].cluster, 9u);
    EXPECT_TRUE(r->compressed_accepted);
    // A request naming no blocklet, or more than a menu holds.
    for (const char *body : {"000000cb" "00000007" "0000" "00" "00000000",
                             "000000cb" "00000007" "0000" "00" "00000401"}) {
        send_raw(p.server, 5, unhex(body));
        ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 5, &h)), "");
        std::string e2 = text_of(bp_bnp4_blocklet_request_read(p.client, &h, &kLimits, r));
        EXPECT_EQ(e2.rfind("10031: ", 0), 0u) << e2;
    }
    bp_bnp4_blocklet_request_destroy(r);
}

TEST_F(Bnp4Codec, BlockletReplyCarriesCompressedBlock) {
    std::string data(8192, 'a');
    for (size_t i = 0; i < data.size(); i += 7) data[i] = char(i);
    uint8_t hash[kWidth] = {1};
    bp_parsed_blocklet b;
    bp_parsed_blocklet_initialise(&b, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 0,
                                  data.size(), data.size(), 0, 0, 0, hash, kWidth);
    std::vector<uint8_t> work(data.size() + 4), out(data.size() + 32 + 4);
    ASSERT_EQ(text_of(bp_parsed_blocklet_compress(&b, 7, 2, work.data(), work.size(), out.data(), out.size())), "");
    ASSERT_TRUE(b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
    bp_test::TransactPair p;
    ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_write(p.client, 5, 2, nullptr, &b, nullptr)), "");
    ASSERT_EQ(text_of(tr_flush(p.client, 5)), "");
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_read_header(p.server, 5, &h)), "");
    EXPECT_EQ(h.size, 2 + 4 + 2 + kWidth + 23 + b.compressed_length);
    std::vector<uint8_t> buffer(data.size() + 64);
    bp_bnp4_blocklet_reply_t r;
    bp_bnp4_blocklet_reply_initialise(&r);
    ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_read(p.server, &h, &kLimits, buffer.data(), buffer.size(), &r, nullptr)), "");
    EXPECT_EQ(r.flags, 2u);
    std::vector<uint8_t> plain(data.size() + 4);
    uint64_t length = 0;
    ASSERT_EQ(text_of(compress_decompress_this(r.blocklet.data, r.blocklet.compressed_length,
                                               plain.data(), plain.size(), &length)), "");
    ASSERT_EQ(length, data.size() + 4);
    EXPECT_EQ(plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t(plain[3]) << 24, data.size());
    EXPECT_EQ(memcmp(plain.data() + 4, data.data(), data.size()), 0);
    // More data than the receiver's buffer holds.
    ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_write(p.client, 5, 0, nullptr, &b, nullptr)), "");
    ASSERT_EQ(text_of(tr_flush(p.client, 5)), "");
    ASSERT_EQ(text_of(bp_bnp4_blocklet_reply_read_header(p.server, 5, &h)), "");
    EXPECT_EQ(text_of(bp_bnp4_blocklet_reply_read(p.server, &h, &kLimits, buffer.data(), 16, &r, nullptr)),
              "10031: Replication settings mismatch");
    bp_bnp4_blocklet_reply_finalise(&r);
}

TEST_F(Bnp4Codec, CancelStitchAndTagMessages) {
    bp_test::TransactPair p;
    // 301 with an empty record, answered by 302.
    std::thread server([&] {
        bp_bnp4_header_t h;
        EXPECT_EQ(text_of(bp_bnp4_read_header(p.server, 4, &h)), "");
        EXPECT_EQ(h.command, 301u);
        EXPECT_EQ(h.size, 4u);
        EXPECT_EQ(hex(received(p.server, 4, 8)), "0000000400000000");
        EXPECT_EQ(text_of(bp_bnp4_write_cancel_reply(p.server)), "");
    });
    EXPECT_EQ(text_of(bp_bnp4_send_cancel(p.client, nullptr)), "");
    server.join();

    bp_bnp4_stitch_request_t sr = {1, {}, 100, 200};
    uint8_t t16[16];
    memset(t16, 0x5A, sizeof t16);
    bp_bnp4_tag_set(&sr.tag, t16, 16);
    ASSERT_EQ(text_of(bp_bnp4_stitch_request_write(p.client, &sr)), "");
    bp_bnp4_header_t h;
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 4, &h)), "");
    EXPECT_EQ(h.size, 16u + 1 + 18);
    bp_bnp4_stitch_request_t back;
    ASSERT_EQ(text_of(bp_bnp4_stitch_request_read(p.server, &h, &back)), "");
    EXPECT_EQ(back.offset, 100u);
    EXPECT_EQ(back.length, 200u);
    EXPECT_TRUE(bp_bnp4_tag_equal(&back.tag, &sr.tag));
    ASSERT_EQ(text_of(bp_bnp4_stitch_reply_write(p.server, 200, 1, nullptr)), "");
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 4, &h)), "");
    EXPECT_EQ(h.size, 14u);
    bp_bnp4_stitch_reply_t rr;
    ASSERT_EQ(text_of(bp_bnp4_stitch_reply_read(p.client, &h, &rr)), "");
    EXPECT_EQ(rr.bytes_stored, 200u);
    EXPECT_EQ(rr.flags, 1u);
    EXPECT_EQ(rr.error, nullptr);

    bp_bnp4_tag_request_t tq = {1, sr.tag, 4096, 1};
    ASSERT_EQ(text_of(bp_bnp4_tag_request_write(p.client, &tq)), "");
    ASSERT_EQ(text_of(tr_flush(p.client, 3)), "");
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 3, &h)), "");
    EXPECT_EQ(h.size, 17u + 14);
    bp_bnp4_tag_request_t tb;
    ASSERT_EQ(text_of(bp_bnp4_tag_request_read(p.server, &h, &tb)), "");
    EXPECT_EQ(tb.blob_length, 4096u);
    EXPECT_EQ(tb.reference_count, 1u);
    ASSERT_EQ(text_of(bp_bnp4_tag_reply_write(p.server, &tb.tag, 5, nullptr)), "");
    ASSERT_EQ(text_of(tr_flush(p.server, 3)), "");
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.client, 3, &h)), "");
    EXPECT_EQ(h.size, 17u + 2 + 4);
    bp_bnp4_tag_reply_t tr;
    ASSERT_EQ(text_of(bp_bnp4_tag_reply_read(p.client, &h, &tr)), "");
    EXPECT_EQ(tr.result, 5u);
    // A tag request whose size is smaller than its fields.
    send_raw(p.client, 3, unhex("00000001" "00000005" "0001" "00" "0000000000001000" "00000001"));
    ASSERT_EQ(text_of(bp_bnp4_read_header(p.server, 3, &h)), "");
    EXPECT_EQ(text_of(bp_bnp4_tag_request_read(p.server, &h, &tb)), "10031: Incorrect bytes read BNP4 message.");
}

}  // namespace
