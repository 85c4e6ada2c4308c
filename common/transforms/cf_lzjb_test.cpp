// LZJB: literal-only short inputs, round trips, the group reserve near a
// small room, and a decoder that stops at the bounds of body and output.
#include "common/transforms/cf_lzjb.h"

#include <gtest/gtest.h>

#include "common/transforms/test_samples.h"

using test_samples::Bytes;

namespace {

Bytes lzjb(const Bytes &in, uint64_t room) {
    Bytes out(room);  // exactly room: ASan sees any write past it
    uint64_t n = 0;
    if (!cf_lzjb_compress(in.data(), in.size(), out.data(), room, &n)) return {};
    out.resize(n);
    return out;
}

bool unlzjb(const Bytes &body, uint64_t n, Bytes *out) {
    out->assign(n, 0);
    Bytes b = body;  // exact size, so reads past the body are seen
    return cf_lzjb_decompress(b.data(), b.size(), out->data(), n);
}

}  // namespace

TEST(LzjbTest, ShortInputsAreLiteralsOnly) {
    for (size_t n : {1, 3, 8, 9, 64, 65}) {
        Bytes in(n, 'a');
        Bytes body = lzjb(in, 2 * n + 64);
        ASSERT_FALSE(body.empty());
        // ceil(n / 8) copy-map bytes, all zero, and the n literals.
        size_t maps = (n + 7) / 8;
        ASSERT_EQ(body.size(), n + maps) << n;
        for (size_t i = 0; i < body.size(); i += 9) EXPECT_EQ(body[i], 0) << n;
    }
    // 66 bytes of one value still find no earlier copy at position 0, but a
    // longer run does.
    EXPECT_LT(lzjb(Bytes(200, 'a'), 400).size(), 20u);
}

TEST(LzjbTest, RoundTrips) {
    for (const Bytes &in :
         {test_samples::zeros(1), test_samples::zeros(100000), test_samples::text(70),
          test_samples::text(65536), test_samples::random_bytes(5000),
          test_samples::mixed(1 << 20), test_samples::mixed(16388, 9)}) {
        Bytes body = lzjb(in, in.size() + in.size() / 8 + 64);
        if (body.empty() || body.size() >= in.size()) {
            // Only tiny or incompressible inputs may fail to shrink.
            EXPECT_TRUE(in.size() < 100 || in == test_samples::random_bytes(in.size()));
            continue;
        }
        Bytes back;
        ASSERT_TRUE(unlzjb(body, in.size(), &back));
        EXPECT_EQ(back, in);
    }
}

TEST(LzjbTest, RepeatingPatternsOfEveryShortPeriod) {
    // Matches that overlap their own output, near and far from the end.
    for (size_t period = 1; period <= 17; ++period) {
        for (size_t n : {140, 300, 3000}) {
            Bytes in = test_samples::random_bytes(period, static_cast<uint32_t>(period));
            while (in.size() < n) in.push_back(in[in.size() - period]);
            Bytes body = lzjb(in, n);
            ASSERT_FALSE(body.empty()) << period;
            Bytes back;
            ASSERT_TRUE(unlzjb(body, n, &back)) << period << " " << n;
            EXPECT_EQ(back, in) << period << " " << n;
        }
    }
}

TEST(LzjbTest, GivesUpWithinTheRoom) {
    Bytes random = test_samples::random_bytes(1000);
    // Below 17 bytes of room it gives up before writing anything.
    for (uint64_t room : {0, 1, 16, 17, 18, 100, 1000, 1001}) {
        EXPECT_TRUE(lzjb(random, room).empty()) << room;
    }
    Bytes zeros = test_samples::zeros(1000);
    EXPECT_TRUE(lzjb(zeros, 16).empty());
    EXPECT_FALSE(lzjb(zeros, 60).empty());
}

TEST(LzjbTest, DecoderBounds) {
    Bytes out;
    // A body at least as long as the output is the data itself.
    ASSERT_TRUE(unlzjb({9, 8, 7, 6}, 3, &out));
    EXPECT_EQ(out, (Bytes{9, 8, 7}));
    // Literal, then a match of 4 at offset 1: "aaaaa".
    ASSERT_TRUE(unlzjb({0x02, 'a', 0x04, 0x01}, 5, &out));
    EXPECT_EQ(out, Bytes(5, 'a'));
    // A match clipped at the end of the output.
    ASSERT_TRUE(unlzjb({0x02, 'a', 0xFC, 0x01}, 6, &out));
    EXPECT_EQ(out, Bytes(6, 'a'));
    const struct {
        Bytes body;
        uint64_t n;
    } bad[] = {
        {{0x01, 0x00, 0x01}, 4},        // match before the start of the output
        {{0x02, 'a', 0x00, 0x00}, 5},    // offset 0
        {{0x02, 'a', 0x00, 0x02}, 5},    // offset beyond the bytes written
        {{0x02, 'a', 0x00}, 5},          // match cut short by the body's end
        {{0x00, 'a', 'b'}, 4},           // body ends before the output is full
        {{0x00}, 3},                     // copy map only
    };
    for (const auto &c : bad) EXPECT_FALSE(unlzjb(c.body, c.n, &out));
}
