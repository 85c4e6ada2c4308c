// Toofast: the documented bodies, round trips, the room rule and decoder
// bounds.
#include "common/transforms/cf_toofast.h"

#include <gtest/gtest.h>

#include "common/transforms/test_samples.h"

using test_samples::Bytes;

namespace {

Bytes toofast(const Bytes &in, uint64_t room) {
    Bytes out(room);
    uint64_t n = 0;
    if (!cf_toofast_compress(in.data(), in.size(), out.data(), room, &n)) return {};
    out.resize(n);
    return out;
}

}  // namespace

TEST(ToofastTest, DocumentedBodies) {
    EXPECT_EQ(toofast(Bytes(20, 0), 100), Bytes(3, 0));
    EXPECT_EQ(toofast({1, 2, 3}, 10), (Bytes{0x07, 1, 2, 3}));
    // "abab..." : a, b miss; the contexts (0,a) (a,b) then repeat once each.
    EXPECT_EQ(toofast({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a'}, 20),
              (Bytes{0x0F, 0x00, 'a', 'b', 'a', 'b'}));
    EXPECT_EQ(cf_toofast_bound(9), 11u);
}

TEST(ToofastTest, RoundTripsAndRoom) {
    for (const Bytes &in : {test_samples::zeros(1), test_samples::text(100001),
                            test_samples::random_bytes(4097), test_samples::mixed(1 << 20)}) {
        Bytes body = toofast(in, cf_toofast_bound(in.size()));
        ASSERT_FALSE(body.empty());
        Bytes back(in.size());
        ASSERT_TRUE(cf_toofast_decompress(body.data(), body.size(), back.data(), back.size()));
        EXPECT_EQ(back, in);
        // One byte less room than the body fails; one more always fits.
        EXPECT_TRUE(toofast(in, body.size() + 1) == body);
        EXPECT_TRUE(toofast(in, body.size() - 1).empty());
    }
    // Less room than the flag area fails at once.
    EXPECT_TRUE(toofast(Bytes(80, 0), 9).empty());
}

TEST(ToofastTest, DecoderBounds) {
    Bytes out(9);
    Bytes flags_short = {0xFF};  // 9 bytes need two flag bytes
    EXPECT_FALSE(cf_toofast_decompress(flags_short.data(), 1, out.data(), 9));
    Bytes no_literal = {0x07, 1, 2};  // three misses, two literals
    EXPECT_FALSE(cf_toofast_decompress(no_literal.data(), 3, out.data(), 3));
    Bytes ok = {0x07, 1, 2, 3};
    EXPECT_TRUE(cf_toofast_decompress(ok.data(), 4, out.data(), 3));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
}
