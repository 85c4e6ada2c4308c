// Flex5: every scanner form against the byte-by-byte scanner, the cut rule
// with and without stage 2, length changes and the setup's refusals.
#include "common/transforms/pf_flex5.h"

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/crypt_cpu_features.h"

namespace {

using test_capture::messages;

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(g());
    return v;
}

class Flex5 : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        parser_ = blocklet_parser_create(pf_flex5_01);
    }
    void TearDown() override {
        blocklet_parser_destroy(parser_);
        crypt_cpu_features_override_clear();
        BankTest::TearDown();
    }
    pf_flex5_state *state() { return static_cast<pf_flex5_state *>(parser_->state); }
    void lengths(uint64_t min, uint64_t mean, uint64_t max) {
        blocklet_parser_set_min(parser_, min);
        blocklet_parser_set_mean(parser_, mean);
        blocklet_parser_set_max(parser_, max);
    }
    // Sets the state up through a parse.
    void settle() {
        std::vector<uint8_t> d(100, 0);
        blocklet_parser_parse(parser_, d.data(), d.size());
    }
    // Every vector form (forced through the dispatch point) and the
    // four-byte scanner give the byte-by-byte result.
    void expect_all_agree(const uint8_t *pos, uint64_t n, const std::string &what) {
        uint64_t want = pf_flex5_scan_optimised(state(), pos, n);
        EXPECT_EQ(pf_flex5_scan_plain(state(), pos, n), want) << what;
        for (uint32_t f = 0; f < PF_FLEX5_FORM_COUNT; ++f) {
            auto form = static_cast<pf_flex5_form>(f);
            if (!pf_flex5_form_available(form)) continue;
            EXPECT_EQ(pf_flex5_scan_form(form, state(), pos, n), want)
                << what << " form " << pf_flex5_form_name(form);
        }
    }
    blocklet_parser *parser_ = nullptr;
};

TEST_F(Flex5, DerivedValuesForBothLengthSets) {
    settle();
    EXPECT_EQ(state()->prime, 1549u);
    EXPECT_EQ(state()->stage2, 1u);
    lengths(8192, 16384, 32768);
    EXPECT_EQ(state()->ready, 0);
    settle();
    EXPECT_EQ(state()->prime, 2903u);  // h = 2904
    EXPECT_EQ(state()->stage2, 3u);
    // The vector constants encode the table: V mod p == 1.
    uint16_t inv = state()->inverse[0];
    EXPECT_EQ(static_cast<uint16_t>(inv * 2903u), 1u);
    uint32_t hits = 0;
    for (uint32_t v = 0; v < 65536; ++v) hits += state()->table[v];
    EXPECT_EQ(hits, 65534u / 2903u + 1u);
    // A length change takes effect at the next parse.
    blocklet_parser_set_mean(parser_, 2048);
    blocklet_parser_set_min(parser_, 512);
    blocklet_parser_set_max(parser_, 8192);
    settle();
    EXPECT_EQ(state()->prime, 1549u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Flex5, EveryScannerFormMatchesTheByteScanner) {
    for (auto set : {0, 1}) {
        if (set == 1) lengths(8192, 16384, 32768);
        settle();
        auto data = random_bytes(1 << 18, 7 + set);
        std::mt19937_64 g(99);
        for (int i = 0; i < 400; ++i) {
            uint64_t pos = 16 + g() % (data.size() - 16);
            uint64_t n = g() % std::min<uint64_t>(20000, data.size() - pos + 1);
            expect_all_agree(data.data() + pos, n, "random " + std::to_string(pos));
            // Short counts run only the scalar tails, from arbitrary values.
            expect_all_agree(data.data() + pos, std::min<uint64_t>(g() % 70, data.size() - pos),
                             "short " + std::to_string(pos));
        }
        // Every hit of the buffer, walking from one to the next.
        for (uint64_t pos = 16; pos < data.size();) {
            uint64_t k = pf_flex5_scan_optimised(state(), data.data() + pos, data.size() - pos);
            expect_all_agree(data.data() + pos, data.size() - pos, "walk " + std::to_string(pos));
            pos += k + 1;
        }
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Flex5, HitsAtTheEdgesAndInputsEndingAfterAHit) {
    settle();
    // Zeros give V = 0 (no hit); one byte 1 just before x makes V(x) = 1.
    std::vector<uint8_t> data(4096, 0);
    const uint64_t pos = 64;
    for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{8}, uint64_t{31},
                        uint64_t{32}, uint64_t{33}, uint64_t{100}, uint64_t{1000}}) {
        std::fill(data.begin(), data.end(), 0);
        data[pos + at - 1] = 1;
        ASSERT_EQ(pf_flex5_scan_optimised(state(), data.data() + pos, at + 1), at);
        // The hit is the last position offered (L - 1) and then 1..64 bytes
        // more; with the input ending at the hit it is not seen.
        for (uint64_t extra = 0; extra <= 64; ++extra)
            expect_all_agree(data.data() + pos, at + extra, "hit " + std::to_string(at));
    }
    std::fill(data.begin(), data.end(), 0);
    expect_all_agree(data.data() + pos, data.size() - pos, "no hit");
    EXPECT_EQ(pf_flex5_scan_optimised(state(), data.data() + pos, data.size() - pos),
              data.size() - pos);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Flex5, DispatchFollowsTheFeatureMask) {
    uint32_t detected = crypt_cpu_features_detected();
    if (detected & CPU_FEATURE_AVX512BW) {
        EXPECT_EQ(pf_flex5_dispatch_form(), PF_FLEX5_FORM_AVX512);
    }
    crypt_cpu_features_override(~uint32_t{CPU_FEATURE_AVX512BW});
    if (detected & CPU_FEATURE_AVX2) {
        EXPECT_EQ(pf_flex5_dispatch_form(), PF_FLEX5_FORM_AVX2);
    }
    crypt_cpu_features_override(~uint32_t{CPU_FEATURE_AVX512BW | CPU_FEATURE_AVX2});
    EXPECT_EQ(pf_flex5_dispatch_form(), PF_FLEX5_FORM_SSE2);
}

// The cut rule written out plainly: the smallest x in m..L-1 with V(x) mod
// p == 1 and, when g > 1, CRC-32 (zlib) of the 16 bytes before x mod g == 1.
uint64_t reference_cut(const uint8_t *d, uint64_t n, uint64_t m, uint64_t M, uint64_t p,
                       uint64_t g) {
    if (n <= m) return n;
    uint64_t L = std::min(M, n);
    for (uint64_t x = m; x < L; ++x) {
        uint32_t v = 0;
        for (int i = 16; i > 0; --i) v = ((v << 1) + d[x - i]) & 0xFFFF;
        if (v % p != 1) continue;
        if (g <= 1 || crc32(0, d + x - 16, 16) % g == 1) return x;
    }
    return L;
}

TEST_F(Flex5, CutRuleOnEveryVersion) {
    auto data = random_bytes(1 << 20, 3);
    // Flex5-03 once per vector form, forced through the feature mask.
    const uint32_t all = crypt_cpu_features_detected();
    const uint32_t wide = CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW;
    struct run {
        pf_entry entry;
        uint32_t mask;
    } runs[] = {{pf_flex5_01, all},
                {pf_flex5_02, all},
                {pf_flex5_03, all & ~wide},
                {pf_flex5_03, all & ~uint32_t(CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW)},
                {pf_flex5_03, all},
                {pf_flex5_ck, all}};
    for (const auto &r : runs) {
        crypt_cpu_features_override(r.mask);
        pf_entry entry = r.entry;
        for (auto set : {0, 1}) {
            blocklet_parser *p = blocklet_parser_create(entry);
            if (set == 1) {
                blocklet_parser_set_min(p, 8192);
                blocklet_parser_set_mean(p, 16384);
                blocklet_parser_set_max(p, 32768);
            }
            uint64_t m = blocklet_parser_get_min(p), M = blocklet_parser_get_max(p);
            uint64_t prime = set == 0 ? 1549 : 2903, g = set == 0 ? 1 : 3;
            uint64_t at = 0, count = 0, rejected_hit = 0;
            while (at < data.size()) {
                uint64_t n = data.size() - at;
                uint64_t len = blocklet_parser_parse(p, data.data() + at, n);
                ASSERT_EQ(len, reference_cut(data.data() + at, n, m, M, prime, g)) << at;
                at += len;
                ++count;
            }
            if (set == 1) {
                // Some stage-1 hits were turned down by stage 2.
                for (uint64_t x = 16; x < 200000; ++x) {
                    uint32_t v = 0;
                    for (int i = 16; i > 0; --i) v = ((v << 1) + data[x - i]) & 0xFFFF;
                    if (v % prime == 1 && crc32(0, data.data() + x - 16, 16) % 3 != 1) {
                        ++rejected_hit;
                        break;
                    }
                }
                EXPECT_EQ(rejected_hit, 1u);
            }
            EXPECT_GT(count, data.size() / M);
            // A hit exactly at the minimum is found.
            std::vector<uint8_t> hit(3 * M, 0);
            hit[m - 1] = 1;
            if (g <= 1) {
                EXPECT_EQ(blocklet_parser_parse(p, hit.data(), hit.size()), m);
            }
            blocklet_parser_destroy(p);
        }
    }
    crypt_cpu_features_override_clear();
    // The small cases: a short tail is one blocklet, no hit gives L, a hit
    // exactly at the minimum is found.
    std::vector<uint8_t> zeros(20000, 0);
    EXPECT_EQ(blocklet_parser_parse(parser_, zeros.data(), 512), 512u);
    EXPECT_EQ(blocklet_parser_parse(parser_, zeros.data(), 100), 100u);
    EXPECT_EQ(blocklet_parser_parse(parser_, zeros.data(), 5000), 5000u);
    EXPECT_EQ(blocklet_parser_parse(parser_, zeros.data(), zeros.size()), 8192u);
    zeros[511] = 1;
    EXPECT_EQ(blocklet_parser_parse(parser_, zeros.data(), zeros.size()), 512u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Flex5, SetupRefusesBadLengths) {
    std::vector<uint8_t> data(1 << 16, 0);
    lengths(63, 2048, 8192);
    blocklet_parser_parse(parser_, data.data(), data.size());
    lengths(16, 2048, 8192);
    blocklet_parser_parse(parser_, data.data(), data.size());
    lengths(512, 2048, PF_MAXIMUM_LENGTH_LIMIT + 1);
    blocklet_parser_parse(parser_, data.data(), data.size());
    lengths(8192, 8192, 8192);
    blocklet_parser_parse(parser_, data.data(), data.size());
    EXPECT_EQ(messages(), (std::vector<std::string>{"Min.", "Min.", "Min2.", "Max.", "MM."}));
    test_capture::reports().clear();
    lengths(512, 2048, PF_MAXIMUM_LENGTH_LIMIT);
    EXPECT_EQ(blocklet_parser_parse(parser_, data.data(), data.size()), data.size());
    EXPECT_TRUE(messages().empty());
    // Operations that need a state, and unknown operations.
    pf_flex5_01(PF_OP_GET_MEAN, nullptr, 0, 0);
    pf_flex5_02(12345, state(), 0, 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"p_context can not be NULL for operation 4437",
                                                    "Flex5-02: Unknown operation argument."}));
}

}  // namespace
