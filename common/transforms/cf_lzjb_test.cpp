// LZJB: literal-only short inputs, round trips, the group reserve near a
// small room, a decoder that stops at the bounds of body and output, and a
// compressor whose output stays byte for byte that of the reference
// compressor (cf_lzjb_reference_test_util.h) at every alignment and at
// every blocklet length up to 1 MiB; and a decoder that answers as the
// reference decoder kept there on sound, clipped, cut, damaged and
// hand-made bodies (every offset with every length), writing nothing
// outside its output.
#include "common/transforms/cf_lzjb.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "common/transforms/cf_lzjb_reference_test_util.h"
#include "common/transforms/crypt_cpu_features.h"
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

// The versions (the compressor's hashing pass in AVX2 or in SSE2, the
// decoder's AVX-512 form or its portable one), each chosen through the
// processor feature mask; those this processor lacks are left out.
struct Version {
    const char *name;
    uint32_t mask;
};
std::vector<Version> versions() {
    constexpr uint32_t kAvx512 = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW;
    std::vector<Version> v = {{"SSE2", ~uint32_t{CPU_FEATURE_AVX2 | kAvx512}}};
    const uint32_t detected = crypt_cpu_features_detected();
    if (detected & CPU_FEATURE_AVX2) v.push_back({"AVX2", ~kAvx512});
    if ((detected & kAvx512) == kAvx512) v.push_back({"AVX-512", ~uint32_t{0}});
    return v;
}

struct FeatureOverride {
    explicit FeatureOverride(uint32_t mask) { crypt_cpu_features_override(mask); }
    ~FeatureOverride() { crypt_cpu_features_override_clear(); }
};

// Compresses the n bytes at src with the reference compressor and with
// each version of cf_lzjb_compress into rooms of exactly the given size;
// they must agree on success, body length and every body byte, and a body
// smaller than the source (the only kind the dispatcher keeps) must decode
// back.
void expect_same_as_reference(const std::vector<Version> &vs, const uint8_t *src, size_t n,
                              uint64_t room, const std::string &what) {
    Bytes want(room);
    uint64_t want_n = ~0ull;
    const bool want_ok = cf_lzjb_reference::compress(src, n, want.data(), room, &want_n);
    if (want_ok) want.resize(want_n);
    for (const Version &v : vs) {
        const std::string at = std::string(v.name) + " " + what;
        FeatureOverride use(v.mask);
        Bytes got(room);
        uint64_t got_n = ~0ull;
        const bool got_ok = cf_lzjb_compress(src, n, got.data(), room, &got_n);
        ASSERT_EQ(got_ok, want_ok) << at;
        if (!want_ok) continue;
        ASSERT_EQ(got_n, want_n) << at;
        got.resize(got_n);
        ASSERT_EQ(got, want) << at;
        if (got_n >= n) continue;  // a decoder takes such a body as the data
        Bytes back;
        ASSERT_TRUE(unlzjb(got, n, &back)) << at;
        ASSERT_TRUE(back == Bytes(src, src + n)) << at;
    }
}

// Rooms as the dispatcher gives them (one below the source, so a body must
// shrink), a generous one, and below 20000 bytes also one that gives up at
// once (below 17 bytes a group does not fit) and one that gives up part way.
void expect_same_at_rooms(const std::vector<Version> &vs, const uint8_t *src, size_t n,
                          const std::string &what) {
    const uint64_t rooms[] = {n == 0 ? 0 : n - 1, n + n / 8 + 64, 17, n / 2 + 17};
    for (uint64_t room : rooms) {
        if (n > 20000 && room < n - 1) continue;
        expect_same_as_reference(vs, src, n, room, what + " room " + std::to_string(room));
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A period-byte random pattern repeated to n bytes.
Bytes repeated(size_t period, size_t n, uint32_t seed) {
    Bytes b = test_samples::random_bytes(period, seed);
    while (b.size() < n) b.push_back(b[b.size() - period]);
    b.resize(n);
    return b;
}

// Random bytes whose every stretch of len bytes recurs distance bytes
// later: matches of exactly len at exactly that distance.
Bytes echoes(size_t distance, size_t len, size_t n) {
    Bytes b = test_samples::random_bytes(n, static_cast<uint32_t>(distance * 131 + len));
    for (size_t at = distance; at + len <= n; at += distance + len) {
        for (size_t i = 0; i < len; ++i) b[at + i] = b[at - distance + i];
    }
    return b;
}

struct Case {
    std::string name;
    Bytes in;
};

// Inputs at the encoder's edges, shared by the encoder's and the decoder's
// tables: random bytes of random_length.
std::vector<Case> edge_cases(size_t random_length) {
    return {
        {"empty", {}},
        {"one byte", {0x41}},
        {"zeros", test_samples::zeros(65536)},
        {"random", test_samples::random_bytes(random_length)},
        {"text", test_samples::text(65536)},
        {"mixed", test_samples::mixed(65536, 11)},
        // Runs at the window's edge: copies 1023 back (the farthest
        // offset) and 1024 back (out of reach: the truncated offset points
        // elsewhere).
        {"period 1023", repeated(1023, 20000, 1)},
        {"period 1024", repeated(1024, 20000, 2)},
        // The longest match, 66 bytes, at the farthest offset, and one
        // byte longer so it is cut at 66.
        {"66 at 1023", echoes(1023, 66, 20000)},
        {"67 at 1023", echoes(1023, 67, 20000)},
        {"65 at 7", echoes(7, 65, 5000)},
        {"3 at 1", echoes(1, 3, 5000)},
    };
}

}  // namespace

TEST(LzjbTest, SameOutputAsTheReferenceAtEveryAlignment) {
    std::vector<Case> cases = edge_cases(65536);
    cases.push_back({"period 1025", repeated(1025, 20000, 3)});
    // Short periods: matches overlapping their own output.
    for (size_t period = 1; period <= 9; ++period)
        cases.push_back({"period " + std::to_string(period), repeated(period, 3000, 40)});
    // Incompressible data at many lengths up to a 64 KiB blocklet, around
    // the lengths where the encoder's paths change (the last 66 bytes, the
    // first 1023 positions, group multiples, the hashed stretch of 4096).
    for (size_t n : {2, 3, 7, 8, 9, 16, 17, 65, 66, 67, 73, 74, 75, 100, 529, 600, 1023, 1024,
                     1025, 1100, 4095, 4096, 4097, 4162, 4163, 8192 + 70, 16388, 65536})
        cases.push_back({"random " + std::to_string(n),
                         test_samples::random_bytes(n, static_cast<uint32_t>(n))});
    for (size_t n : {67, 140, 1090, 4163, 16388})
        cases.push_back({"mixed " + std::to_string(n),
                         test_samples::mixed(n, static_cast<uint32_t>(n))});

    const std::vector<Version> vs = versions();
    for (const Case &c : cases) {
        for (size_t align = 0; align < 8; ++align) {
            // Ends exactly at the source, so ASan sees any read past it.
            Bytes buffer(align + c.in.size());
            uint8_t *src = buffer.data() + align;
            if (!c.in.empty()) memcpy(src, c.in.data(), c.in.size());
            expect_same_at_rooms(vs, src, c.in.size(), c.name + " at +" + std::to_string(align));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(LzjbTest, SameOutputAsTheReferenceOnGeneratedBuffers) {
    // Seeded buffers mixing literals, copies from up to 1100 bytes back,
    // runs and random stretches, from a few bytes to a blocklet.
    const std::vector<Version> vs = versions();
    std::mt19937 g(20261214);
    for (int round = 0; round < 2000; ++round) {
        const size_t n = round % 200 == 0 ? 65536 - g() % 64 : g() % (round % 3 == 0 ? 300 : 3000);
        const unsigned copy_share = g() % 100;  // 0: incompressible
        Bytes b;
        b.reserve(n + 80);
        while (b.size() < n) {
            const unsigned what = g() % 100;
            if (what < copy_share && b.size() > 0) {
                const size_t back = 1 + g() % std::min<size_t>(b.size(), 1100);
                const size_t len = 1 + g() % 80;
                for (size_t i = 0; i < len; ++i) b.push_back(b[b.size() - back]);
            } else if (what < copy_share + 3) {
                b.insert(b.end(), 1 + g() % 100, static_cast<uint8_t>(g()));
            } else {
                for (size_t i = 1 + g() % 16; i > 0; --i) b.push_back(static_cast<uint8_t>(g()));
            }
        }
        b.resize(n);
        const size_t align = g() % 8;
        Bytes buffer(align + n);
        if (n != 0) memcpy(buffer.data() + align, b.data(), n);
        const uint64_t room = g() % 4 == 0 ? g() % (n + 40) : (n == 0 ? 0 : n - 1);
        expect_same_as_reference(vs, buffer.data() + align, n, room,
                                 "round " + std::to_string(round));
        if (HasFatalFailure()) return;
    }
}

namespace {

// The table index of the three bytes b0 b1 b2, as the encoder computes it.
uint32_t table_index(uint8_t b0, uint8_t b1, uint8_t b2) {
    return static_cast<uint32_t>((b0 + 13) ^ (b1 - 13) ^ b2) & 0x3FF;
}

}  // namespace

TEST(LzjbTest, SameOutputAsTheReferenceBeyond64KiB) {
    // Blocklets reach 1 MiB (the largest MaximumBlockletLength), where the
    // table's 16-bit positions wrap. The fixture: "XYZ" at 100 and again
    // 65536 + 5 later, zeros everywhere else. The string's entry, 65541
    // old, reads as 5 back; the bytes there are zeros, so the second "XYZ"
    // is literals. An encoder that took a wrapped entry for a near one
    // (testing or measuring against the bytes entered with it) writes a
    // false match there.
    Bytes wrapped(100 + 65536 + 5 + 200, 0);
    const size_t first = 100, second = first + 65536 + 5;
    for (size_t at : {first, second}) {
        wrapped[at] = 'X';
        wrapped[at + 1] = 'Y';
        wrapped[at + 2] = 'Z';
    }
    // No other three bytes of the fixture share the string's entry.
    const uint32_t xyz = table_index('X', 'Y', 'Z');
    for (const uint32_t other :
         {table_index(0, 0, 0), table_index(0, 0, 'X'), table_index(0, 'X', 'Y'),
          table_index('Y', 'Z', 0), table_index('Z', 0, 0)})
        ASSERT_NE(other, xyz);

    std::vector<Case> cases = {{"wrapped entry", wrapped}};
    for (size_t n : {65537, 65536 + 1023, 131072 + 7}) {
        cases.push_back({"random " + std::to_string(n),
                         test_samples::random_bytes(n, static_cast<uint32_t>(n))});
        cases.push_back({"mixed " + std::to_string(n),
                         test_samples::mixed(n, static_cast<uint32_t>(n))});
    }
    const std::vector<Version> vs = versions();
    for (const Case &c : cases) {
        for (size_t align : {0, 5}) {
            Bytes buffer(align + c.in.size());
            memcpy(buffer.data() + align, c.in.data(), c.in.size());
            expect_same_at_rooms(vs, buffer.data() + align, c.in.size(),
                                 c.name + " at +" + std::to_string(align));
            if (HasFatalFailure()) return;
        }
    }
    // The largest blocklet, once, in the room the dispatcher gives.
    const Bytes largest = test_samples::mixed(1 << 20, 20);
    expect_same_as_reference(vs, largest.data(), largest.size(), largest.size() - 1, "1 MiB");
}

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

namespace {

// Decodes body (copied to an exact-size buffer, so ASan sees a read past
// it) into n bytes with the reference decoder and with each version of
// cf_lzjb_decompress, each into a destination between canary bytes: they
// must agree on the answer and, on success, on every byte, and no version
// may touch a canary.
void expect_same_decoding(const std::vector<Version> &vs, const Bytes &body, uint64_t n,
                          const std::string &what) {
    constexpr size_t kGuard = 64;
    constexpr uint8_t kCanary = 0xA5;
    const Bytes b = body;
    Bytes want(n + 2 * kGuard, kCanary);
    const bool want_ok = cf_lzjb_reference::decompress(b.data(), b.size(), want.data() + kGuard, n);
    for (const Version &v : vs) {
        const std::string at = std::string(v.name) + " " + what;
        FeatureOverride use(v.mask);
        Bytes got(n + 2 * kGuard, kCanary);
        const bool got_ok = cf_lzjb_decompress(b.data(), b.size(), got.data() + kGuard, n);
        ASSERT_EQ(got_ok, want_ok) << at;
        for (size_t k = 0; k < kGuard; ++k) {
            ASSERT_EQ(got[k], kCanary) << at << " before the output, " << kGuard - k;
            ASSERT_EQ(got[kGuard + n + k], kCanary) << at << " after the output, " << k;
        }
        if (want_ok) ASSERT_TRUE(got == want) << at;
    }
}

// A hand-made body: items appended one by one, groups of eight behind
// their copy-map byte.
struct BodyWriter {
    Bytes body;
    size_t map_at = 0;
    unsigned items = 8;
    void start_item(bool match) {
        if (items == 8) {
            map_at = body.size();
            body.push_back(0);
            items = 0;
        }
        if (match) body[map_at] = static_cast<uint8_t>(body[map_at] | (1u << items));
        ++items;
    }
    void literal(uint8_t c) {
        start_item(false);
        body.push_back(c);
    }
    void match(unsigned length, unsigned offset) {
        start_item(true);
        body.push_back(static_cast<uint8_t>(((length - 3) << 2) | (offset >> 8)));
        body.push_back(static_cast<uint8_t>(offset));
    }
};

// Offsets of the match items of body (where their two bytes start).
std::vector<size_t> match_items(const Bytes &body) {
    std::vector<size_t> at;
    size_t i = 0;
    while (i < body.size()) {
        const unsigned map = body[i++];
        for (unsigned bit = 0; bit < 8 && i < body.size(); ++bit) {
            if ((map >> bit) & 1) {
                at.push_back(i);
                i += 2;
            } else {
                ++i;
            }
        }
    }
    return at;
}

}  // namespace

TEST(LzjbTest, DecoderMatchesTheReferenceOnCompressedBodies) {
    // Bodies made by the compressor, decoded into the length they encode,
    // into shorter and longer outputs (clipped matches, bodies that end too
    // soon), with garbage after them, and cut short at every position.
    std::vector<Case> cases = edge_cases(5000);
    for (size_t period = 1; period <= 33; ++period)
        cases.push_back({"period " + std::to_string(period), repeated(period, 3000, 40)});
    for (size_t n : {3, 9, 67, 140, 700, 1090, 4163})
        cases.push_back({"mixed " + std::to_string(n),
                         test_samples::mixed(n, static_cast<uint32_t>(n))});
    const std::vector<Version> vs = versions();
    const Bytes garbage = test_samples::random_bytes(40, 99);
    for (const Case &c : cases) {
        const Bytes body = lzjb(c.in, c.in.size() + c.in.size() / 8 + 64);
        const uint64_t n = c.in.size();
        if (body.size() < n) {
            // The sound body decodes to the input, with either decoder.
            Bytes back;
            ASSERT_TRUE(unlzjb(body, n, &back)) << c.name;
            ASSERT_TRUE(back == c.in) << c.name;
        }
        for (const uint64_t want :
             {n, n + 1, n + 1000, n - std::min<uint64_t>(n, 1), n - std::min<uint64_t>(n, 100),
              n / 2, uint64_t{0}, uint64_t{1}, uint64_t{700}}) {
            expect_same_decoding(vs, body, want, c.name + " into " + std::to_string(want));
            Bytes trailed = body;
            trailed.insert(trailed.end(), garbage.begin(), garbage.end());
            expect_same_decoding(vs, trailed, want,
                                 c.name + " with garbage into " + std::to_string(want));
            if (HasFatalFailure()) return;
        }
        if (n > 5000) continue;
        for (size_t cut = 0; cut < body.size(); ++cut) {
            expect_same_decoding(vs, Bytes(body.begin(), body.begin() + static_cast<long>(cut)), n,
                                 c.name + " cut at " + std::to_string(cut));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(LzjbTest, DecoderMatchesTheReferenceOnEveryOffsetAndLength) {
    // For each offset 1 to 1023: enough literals to reach back that far,
    // then every length 3 to 66 at that offset, in rising order and then
    // falling, then literals, so each match is copied both with the room
    // of a whole group ahead and near the end of the output (the shorter
    // outputs clip the last matches).
    const std::vector<Version> vs = versions();
    const Bytes prefix = test_samples::random_bytes(1023, 7);
    for (unsigned offset = 1; offset <= 1023; ++offset) {
        BodyWriter w;
        for (uint8_t c : prefix) w.literal(c);
        uint64_t n = prefix.size();
        for (unsigned length = 3; length <= 66; ++length, n += length - 1) w.match(length, offset);
        for (unsigned length = 66; length >= 3; --length, n += length + 1) w.match(length, offset);
        for (unsigned k = 0; k < 700; ++k, ++n) w.literal(static_cast<uint8_t>(k * 7));
        for (const uint64_t want : {n, n - 700, n - 701, n - 750, n + 3})
            expect_same_decoding(vs, w.body, want,
                                 "offset " + std::to_string(offset) + " into " +
                                     std::to_string(want));
        if (HasFatalFailure()) return;
    }
    // Groups of eight longest matches, the most a group can write, ending
    // 0 to 99 bytes before the end of the output: a decoder that takes the
    // room a group needs too lightly writes past the output.
    for (unsigned offset : {1u, 3u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 100u, 1023u}) {
        for (unsigned tail = 0; tail < 100; ++tail) {
            BodyWriter w;
            // 1024 literals: the matches fill whole groups.
            for (unsigned k = 0; k < 1024; ++k) w.literal(prefix[k % 1023]);
            for (unsigned k = 0; k < 24; ++k) w.match(66, offset);
            for (unsigned k = 0; k < tail; ++k) w.literal(static_cast<uint8_t>(k));
            expect_same_decoding(vs, w.body, 1024 + 24 * 66 + tail,
                                 "longest at " + std::to_string(offset) + " tail " +
                                     std::to_string(tail));
            if (HasFatalFailure()) return;
        }
    }
}

TEST(LzjbTest, DecoderMatchesTheReferenceOnMixedItems) {
    // Seeded bodies of literals and matches in random order and density, so
    // that each kind of match (from a short offset, longer than 16 bytes,
    // reaching into its own bytes or not) lands at every place of a group,
    // after literals and matches of the same group, and near the end of the
    // output; now and then a match reaches one byte before the start.
    const std::vector<Version> vs = versions();
    const unsigned offsets[] = {1,  2,  3,  4,  5,  7,  8,  9,  13, 15, 16,  17,
                                20, 31, 32, 33, 47, 64, 65, 66, 67, 80, 100, 1023};
    std::mt19937 g(2026);
    for (int round = 0; round < 1000; ++round) {
        BodyWriter w;
        uint64_t n = 0;
        const unsigned items = 20 + g() % 400;
        const unsigned in_eight = g() % 9;  // matches per eight items, about
        for (unsigned k = 0; k < items; ++k) {
            if (n == 0 || g() % 8 >= in_eight) {
                w.literal(static_cast<uint8_t>(g()));
                ++n;
                continue;
            }
            uint64_t offset = offsets[g() % std::size(offsets)];
            if (offset > n) offset = 1 + g() % n;
            if (g() % 200 == 0 && n < 1023) offset = n + 1;
            const unsigned length = g() % 2 ? 3 + g() % 14 : 3 + g() % 64;
            w.match(length, static_cast<unsigned>(offset));
            n += length;
        }
        for (const uint64_t want : {n, n + 1, n - 1, n - n / 3})
            expect_same_decoding(vs, w.body, want,
                                 "round " + std::to_string(round) + " into " +
                                     std::to_string(want));
        if (HasFatalFailure()) return;
    }
}

TEST(LzjbTest, DecoderMatchesTheReferenceOnDamagedBodies) {
    // Each match of sound bodies given offset 0, an offset reaching before
    // the start of the output (the highest, 1023, near the start) or one
    // too far by one; and seeded random changes of a few bytes.
    const std::vector<Version> vs = versions();
    for (const Bytes &in : {test_samples::text(3000), test_samples::mixed(4000, 5),
                            repeated(5, 2000, 9)}) {
        const Bytes body = lzjb(in, in.size() + in.size() / 8 + 64);
        ASSERT_FALSE(body.empty());
        const std::vector<size_t> matches = match_items(body);
        ASSERT_FALSE(matches.empty());
        for (size_t at : matches) {
            for (unsigned offset : {0u, 1023u}) {
                Bytes bad = body;
                bad[at] = static_cast<uint8_t>((bad[at] & 0xFC) | (offset >> 8));
                bad[at + 1] = static_cast<uint8_t>(offset);
                expect_same_decoding(vs, bad, in.size(),
                                     "offset " + std::to_string(offset) + " at " +
                                         std::to_string(at));
            }
            if (HasFatalFailure()) return;
        }
        std::mt19937 g(77);
        for (int round = 0; round < 2000; ++round) {
            Bytes bad = body;
            for (unsigned k = 1 + g() % 3; k > 0; --k)
                bad[g() % bad.size()] = static_cast<uint8_t>(g());
            expect_same_decoding(vs, bad, in.size(), "round " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
    // A match reaching one byte before the start, at every output position
    // of a run of literals.
    for (unsigned literals = 0; literals < 40; ++literals) {
        BodyWriter w;
        for (unsigned k = 0; k < literals; ++k) w.literal(static_cast<uint8_t>(k));
        w.match(10, literals + 1);
        for (unsigned k = 0; k < 700; ++k) w.literal(1);
        expect_same_decoding(vs, w.body, literals + 710, "before start after " +
                                                             std::to_string(literals));
        if (HasFatalFailure()) return;
    }
}
