// RLC block method and RLC bitmap coder: the documented examples, round
// trips, decoder bounds, and bit access on the coded form against a plain
// bitmap.
#include "common/transforms/cf_rlc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/test_samples.h"

using test_samples::Bytes;

namespace {

Bytes rlc(const Bytes &in, uint64_t room = 1 << 20) {
    Bytes out(room);
    uint64_t n = 0;
    if (!cf_rlc_compress(in.data(), in.size(), out.data(), room, &n)) return {};
    out.resize(n);
    return out;
}

bool unrlc(const Bytes &body, uint64_t n, Bytes *out) {
    out->assign(n + 1, 0xEE);  // a guard byte the decoder must not touch
    bool ok = cf_rlc_decompress(body.data(), body.size(), out->data(), n);
    EXPECT_EQ(out->back(), 0xEE);
    out->pop_back();
    return ok;
}

Bytes bitmap_code(const Bytes &bitmap, uint64_t capacity = 1 << 16) {
    Bytes out(capacity);
    uint64_t n = 0;
    if (!cf_rlc_bitmap_compress(bitmap.data(), bitmap.size(), out.data(), capacity, &n)) return {};
    out.resize(n);
    return out;
}

}  // namespace

class RlcTest : public test_capture::BankTest {};

TEST_F(RlcTest, BlockExamples) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    Bytes run255(255, 0x41), run256(256, 0x41);
    const Case cases[] = {
        {run255, {255, 0x41, 255}},
        {run256, {255, 0x41, 255, 0x41}},
        {{0xFF}, {255, 0xFF, 1}},
        {{0xFF, 0xFF}, {255, 0xFF, 2}},
        {{7, 7}, {7, 7}},
        {{7, 7, 7}, {255, 7, 3}},
        {{1, 2, 2, 3}, {1, 2, 2, 3}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rlc(c.in), c.out);
        Bytes back;
        EXPECT_TRUE(unrlc(c.out, c.in.size(), &back));
        EXPECT_EQ(back, c.in);
    }
}

TEST_F(RlcTest, BlockCompressFailsOnEmptyOrSmallRoom) {
    uint8_t out[8] = {};
    uint64_t n = 0;
    EXPECT_FALSE(cf_rlc_compress(out, 0, out + 4, 4, &n));
    Bytes in = {1, 2, 3, 4, 5};
    EXPECT_FALSE(cf_rlc_compress(in.data(), in.size(), out, 4, &n));
    EXPECT_TRUE(cf_rlc_compress(in.data(), in.size(), out, 5, &n));
    EXPECT_EQ(n, 5u);
    Bytes ff = {0xFF};
    EXPECT_FALSE(cf_rlc_compress(ff.data(), 1, out, 2, &n));
}

TEST_F(RlcTest, BlockRoundTrips) {
    for (const Bytes &in : {test_samples::zeros(1000), test_samples::text(5000),
                            test_samples::random_bytes(3000), test_samples::mixed(100000)}) {
        Bytes body = rlc(in, in.size() * 3 + 3);
        ASSERT_FALSE(body.empty());
        Bytes back;
        ASSERT_TRUE(unrlc(body, in.size(), &back));
        EXPECT_EQ(back, in);
    }
}

TEST_F(RlcTest, BlockDecoderStopsAtItsBounds) {
    Bytes out;
    // A run item cut short, a run past the output, a literal past the
    // output, and bodies that give fewer bytes than stated.
    EXPECT_FALSE(unrlc({255, 1}, 1, &out));
    EXPECT_FALSE(unrlc({255}, 1, &out));
    EXPECT_FALSE(unrlc({255, 1, 5}, 4, &out));
    EXPECT_FALSE(unrlc({1, 2, 3}, 2, &out));
    EXPECT_FALSE(unrlc({1, 2}, 3, &out));
    EXPECT_FALSE(unrlc({255, 9, 0}, 1, &out));
    EXPECT_TRUE(unrlc({255, 9, 0, 4}, 1, &out));
    EXPECT_EQ(out, Bytes{4});
}

TEST_F(RlcTest, BitmapExamples) {
    EXPECT_EQ(bitmap_code({0x80}), (Bytes{0, 7}));
    EXPECT_EQ(bitmap_code({0x00}), (Bytes{8}));
    EXPECT_EQ(bitmap_code({0x01}), (Bytes{7, 0}));
    EXPECT_EQ(bitmap_code({0x00, 0x00, 0x00, 0x01}), (Bytes{31, 0}));
    // 254 zeros before a one bit needs the u16 form; 0x10000 the u32 form.
    Bytes b(32, 0);
    b[31] = 0x02;  // bit 254
    EXPECT_EQ(bitmap_code(b), (Bytes{254, 0, 254, 1}));
    Bytes big(0x2001, 0);
    big[0x2000] = 0x80;  // bit 0x10000
    EXPECT_EQ(bitmap_code(big), (Bytes{255, 0, 1, 0, 0, 7}));
    EXPECT_TRUE(bitmap_code({}).empty());
}

TEST_F(RlcTest, BitmapCompressStaysBelowCapacity) {
    Bytes out(4);
    uint64_t n = 0;
    uint8_t b = 0x80;  // codes 0, 7: two bytes
    EXPECT_FALSE(cf_rlc_bitmap_compress(&b, 1, out.data(), 2, &n));
    EXPECT_TRUE(cf_rlc_bitmap_compress(&b, 1, out.data(), 3, &n));
    EXPECT_EQ(n, 2u);
}

TEST_F(RlcTest, BitmapSizeLimit) {
    // The largest bitmap is taken (all zero pages: one u32 code); one more
    // byte is refused before any byte is read.
    const size_t size = CF_RLC_BITMAP_MAX + 1;
    void *m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    uint8_t out[8];
    uint64_t n = 0;
    EXPECT_TRUE(cf_rlc_bitmap_compress(m, CF_RLC_BITMAP_MAX, out, sizeof out, &n));
    EXPECT_EQ(Bytes(out, out + n), (Bytes{255, 0xFF, 0xFF, 0xFF, 0xF8}));
    EXPECT_TRUE(test_capture::reports().empty());
    EXPECT_FALSE(cf_rlc_bitmap_compress(m, size, out, sizeof out, &n));
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Block too large."});
    munmap(m, size);
}

TEST_F(RlcTest, BitmapRoundTripsAndBitAccess) {
    std::mt19937 g(11);
    for (int round = 0; round < 40; ++round) {
        size_t bytes = 1 + g() % 20000;
        Bytes plain(bytes, 0);
        // Sparse, dense or clustered one bits, so every code form occurs.
        unsigned ones = g() % 4 == 0 ? 0 : g() % (round % 3 == 0 ? 8 : 400);
        for (unsigned k = 0; k < ones; ++k) {
            uint64_t bit = g() % (bytes * 8);
            plain[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
        }
        Bytes code = bitmap_code(plain, bytes * 2 + 16);
        ASSERT_FALSE(code.empty());
        Bytes back(bytes + 1, 0xEE);
        uint64_t produced = 0;
        ASSERT_TRUE(cf_rlc_bitmap_decompress(code.data(), code.size(), back.data(), bytes,
                                             &produced));
        EXPECT_EQ(produced, bytes);
        EXPECT_EQ(back.back(), 0xEE);
        back.pop_back();
        ASSERT_EQ(back, plain);

        rope *r = rope_create_bytes(code.data(), code.size());
        for (int k = 0; k < 200; ++k) {
            uint64_t bit = g() % (bytes * 8);
            bool expect = (plain[bit / 8] >> (7 - bit % 8)) & 1;
            ASSERT_EQ(cf_rlc_test_bit(r, bit), expect) << bit;
            if (k % 2 == 0) {
                EXPECT_EQ(cf_rlc_set_bit(r, bit), expect);
                plain[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
                EXPECT_TRUE(cf_rlc_test_bit(r, bit));
            }
        }
        // The edited codes are exactly the codes of the edited bitmap.
        EXPECT_EQ(Bytes(rope_data(r), rope_data(r) + rope_length(r)),
                  bitmap_code(plain, bytes * 2 + 16));
        rope_destroy(r);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(RlcTest, BitmapDecoderRefusesBadCodes) {
    uint8_t out[64];
    const Bytes bad[] = {
        {},                    // empty
        {7},                   // 7 bits: not whole bytes
        {254, 0},              // u16 form cut short
        {254, 0, 253},         // u16 form of a one-byte value
        {255, 0, 0, 0xFF},     // u32 form cut short
        {255, 0, 0, 0xFF, 0xFE},  // u32 form below 0xFFFF
        {254, 2, 7},           // 519 bits: not whole bytes
        {254, 2, 0},           // 64 bytes, one more than the capacity below
    };
    for (const Bytes &b : bad) {
        EXPECT_FALSE(cf_rlc_bitmap_decompress(b.data(), b.size(), out, 63));
    }
    EXPECT_TRUE(cf_rlc_bitmap_decompress(Bytes{254, 1, 0xF8}.data(), 3, out, 63));
    // 0xFFFF in the u32 form is still read.
    Bytes ok = {255, 0, 0, 0xFF, 0xFF, 0};
    Bytes big(0x2000);
    uint64_t produced = 0;
    EXPECT_TRUE(cf_rlc_bitmap_decompress(ok.data(), ok.size(), big.data(), big.size(), &produced));
    EXPECT_EQ(produced, 0x2000u);
    EXPECT_EQ(big[0x1FFF], 0x01);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(RlcTest, BitAccessOutsideTheCodesIsReported) {
    Bytes code = {0, 7};  // the byte 0x80
    rope *r = rope_create_bytes(code.data(), code.size());
    EXPECT_TRUE(cf_rlc_test_bit(r, 0));
    EXPECT_FALSE(cf_rlc_test_bit(r, 7));
    EXPECT_TRUE(test_capture::reports().empty());
    EXPECT_FALSE(cf_rlc_test_bit(r, 8));
    EXPECT_FALSE(cf_rlc_set_bit(r, 9));
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Error accessing bit.", "Error accessing bit."}));
    // Setting the last bit splits the final run: 0, 6, 0.
    EXPECT_FALSE(cf_rlc_set_bit(r, 7));
    EXPECT_EQ(Bytes(rope_data(r), rope_data(r) + rope_length(r)), (Bytes{0, 6, 0}));
    rope_destroy(r);
}
