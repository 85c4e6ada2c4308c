// The Fixed, MD5 and playback parsers.
#include <openssl/evp.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/pf_fixed.h"
#include "common/transforms/pf_md5.h"
#include "common/transforms/pf_playback.h"

namespace {

using test_capture::messages;

class Parsers : public test_capture::BankTest {};

// The fixed seed makes every run see the same bytes, so a failing offset can be reproduced.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(g());
    return v;
}

// First 8 bytes of the MD5 (OpenSSL) as a big-endian number.
uint64_t md5_head(const uint8_t *p) {
    uint8_t d[16];
    unsigned int len = 0;
    // Going through OpenSSL keeps the expected value independent of the signature object the
    // parser uses.
    EVP_Digest(p, 16, d, &len, EVP_md5(), nullptr);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return v;
}

TEST_F(Parsers, FixedCutsAtItsLength) {
    blocklet_parser *p = blocklet_parser_create(pf_fixed);
    blocklet_parser_set_mean(p, 4096);
    std::vector<uint8_t> data(10000, 1);
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), 10000), 4096u);
    // Data shorter than the fixed length comes back as one piece.
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), 700), 700u);
    EXPECT_EQ(blocklet_parser_get_min(p), 4096u);
    EXPECT_EQ(blocklet_parser_get_max(p), 4096u);
    EXPECT_TRUE(messages().empty());
    // Each of these three calls must be refused with exactly one message, and the messages are
    // compared in call order.
    blocklet_parser_set_min(p, 100);
    blocklet_parser_set_max(p, 100);
    blocklet_parser_set_mean(p, 63);
    EXPECT_EQ(messages(), (std::vector<std::string>{"pf_fixed: Cannot set minimum length.",
                                                    "pf_fixed: Cannot set maximum length.",
                                                    "pf_fixed: Blocklet size too small."}));
    blocklet_parser_destroy(p);
}

TEST_F(Parsers, Md5CutsWhereTheDigestAfterTheCutIsOneModuloD) {
    blocklet_parser *p = blocklet_parser_create(pf_md5);
    const uint64_t m = 128, M = 8192, D = 1951;
    // D is also used below to build the window and the expected cuts, so a change in the divisor
    // rule should fail here first.
    EXPECT_EQ(blocklet_parser_divisor(m, 2048, M), D);
    // A window whose MD5 passes, placed exactly at the minimum.
    auto data = random_bytes(20000, 11);
    std::mt19937_64 g(5);
    uint8_t window[16];
    // About one random window in 1951 passes, so this loop ends quickly.
    do {
        for (auto &b : window) b = static_cast<uint8_t>(g());
    } while (md5_head(window) % D != 1);
    // Offset m is the first candidate the parser tests, so the cut must fall there whatever the
    // later bytes hold.
    memcpy(data.data() + m, window, 16);
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), data.size()), m);
    // n = m + 15: too short to test anything.
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), m + 15), m + 15);
    // Random data against the rule written out with OpenSSL's MD5.
    auto rnd = random_bytes(60000, 12);
    // Cuts the buffer piece by piece, each parse starting where the last cut fell, so the short
    // tail is covered too.
    for (uint64_t at = 0; at < rnd.size();) {
        uint64_t n = rnd.size() - at;
        // Without a hit, the cut is the maximum or the end of the data, whichever comes first.
        uint64_t want = std::min(n, M);
        // This guard also keeps n - 15 from wrapping when fewer than 15 bytes remain.
        if (n >= m + 16)
            for (uint64_t x = m; x < std::min(M, n - 15); ++x)
                if (md5_head(rnd.data() + at + x) % D == 1) {
                    want = x;
                    break;
                }
        uint64_t got = blocklet_parser_parse(p, rnd.data() + at, n);
        // ASSERT rather than EXPECT: want is at least 1 here, so a zero cut stops the test instead
        // of looping forever at the same offset.
        ASSERT_EQ(got, want) << at;
        at += got;
    }
    EXPECT_TRUE(messages().empty());
    // One above the largest maximum that parse accepts; the setter stays silent and the parse
    // reports it.
    blocklet_parser_set_max(p, 102401);
    blocklet_parser_parse(p, rnd.data(), rnd.size());
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"pf_md5: illegal blocklet length parameters."}));
    blocklet_parser_destroy(p);
}

// A mock blocklet: magic, length, compressed length, flags, name, fill.
void write_mock(uint8_t *out, uint32_t length) {
    const uint8_t magic[4] = {0x44, 0xD4, 0x47, 0xE5};
    memcpy(out, magic, 4);
    memcpy(out + 4, &length, 4);  // little-endian host
    memset(out + 8, 0, 5);
    // The name length; the name then fills bytes 14 to 29 and the fill starts at 30, so length
    // must be at least 30.
    out[13] = 16;
    memset(out + 14, 'n', 16);
    for (uint32_t i = 30; i < length; ++i) out[i] = "MOCKPOOL"[(i - 30) % 8];
}

TEST_F(Parsers, PlaybackCutsAtMockBlocklets) {
    blocklet_parser *p = blocklet_parser_create(pf_playback);
    // A plain Flex5 parser supplies the expected cut wherever playback should fall back to it.
    blocklet_parser *flex5 = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
    auto data = random_bytes(20000, 21);
    write_mock(data.data(), 5000);
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), 20000), 5000u);
    // Only 3000 of the mock's 5000 bytes are passed, so the whole piece is expected back.
    EXPECT_EQ(blocklet_parser_parse(p, data.data(), 3000), 3000u);
    // A mock blocklet longer than the maximum is ignored: the next magic
    // after the minimum decides ...
    auto big = random_bytes(20000, 22);
    write_mock(big.data(), 9000);
    const uint8_t magic[4] = {0x44, 0xD4, 0x47, 0xE5};
    // Four magic bytes are enough here, since the search past the minimum does not look at the
    // rest of a header.
    memcpy(big.data() + 700, magic, 4);
    EXPECT_EQ(blocklet_parser_parse(p, big.data(), big.size()), 700u);
    // ... or, without one, the Flex5 cut.
    big[700] = 0;
    // Computed after the magic at 700 is broken, so both parsers see identical bytes. The
    // oversized mock header at offset 0 is still in place.
    uint64_t f = blocklet_parser_parse(flex5, big.data(), big.size());
    EXPECT_EQ(blocklet_parser_parse(p, big.data(), big.size()), f);
    // Plain data cuts as Flex5 does.
    auto plain = random_bytes(20000, 23);
    EXPECT_EQ(blocklet_parser_parse(p, plain.data(), plain.size()),
              blocklet_parser_parse(flex5, plain.data(), plain.size()));
    EXPECT_TRUE(messages().empty());
    blocklet_parser_destroy(flex5);
    blocklet_parser_destroy(p);
}

}  // namespace
