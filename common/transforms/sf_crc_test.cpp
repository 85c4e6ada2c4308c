// CRC-32 and CRC-32C: every forced path against the portable one and zlib,
// the combine operation, and the feature mask override.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/transforms/sf_crc.h"
#include "common/transforms/transforms_test_util.h"

namespace {

// Bitwise CRC-32C, the reference for the tables and the instruction.
uint32_t crc32c_bitwise(uint32_t crc, const uint8_t *p, size_t n) {
    // The complement here and at the return makes results chain: the value returned for one piece
    // can be passed in for the next. Starting from 0 loads all ones, and n = 0 gives crc back
    // unchanged.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // One bit leaves at the low end per step, and the polynomial is folded in only when that
        // bit was 1.
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78 : crc >> 1;
    }
    return ~crc;
}

struct Path {
    const char *name;
    uint32_t mask;  // the override; the path runs only if the processor has it
    // Feature bits that must all be detected for the row to run; 0 means the row runs on any
    // processor.
    uint32_t needs;
};

// The override can only narrow what was detected, so ~0u in the "fast" row stands for everything
// this processor has, not for features it lacks.
const Path crc_paths[] = {
    {"portable", 0, 0},
    {"fast", ~0u, 0},
    {"sse4.2 only", CPU_FEATURE_SSE42, CPU_FEATURE_SSE42},
    {"pclmul only", CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ, CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ},
};

TEST_F(TransformsTest, EveryCrcPathEqualsZlibAndTheBitwiseReference) {
    std::mt19937 rng(1234);
    std::vector<uint8_t> buffer(70000);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    for (const Path &path : crc_paths) {
        // The comparison is with the full needs value because the pclmul row asks for two bits; a
        // plain nonzero test would accept a processor that has just one of them. Skipping comes
        // before the override is set, so nothing has to be undone.
        if ((crypt_cpu_features_detected() & path.needs) != path.needs) continue;
        SCOPED_TRACE(path.name);
        crypt_cpu_features_override(path.mask);
        for (int round = 0; round < 40; ++round) {
            size_t offset = rng() % 64;  // random alignment
            // Rounds 0 to 9 use lengths 0 to 9, which covers the empty buffer and the shortest
            // tails. Later lengths are at most 69935, and with an offset of at most 63 the last
            // byte read stays inside the 70000.
            size_t length = round < 10 ? static_cast<size_t>(round) : rng() % (buffer.size() - 64);
            const uint8_t *p = buffer.data() + offset;
            uint32_t want32 = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(length)));
            uint32_t want32c = crc32c_bitwise(0, p, length);
            EXPECT_EQ(sf_crc32_block(p, length), want32);
            // The two block functions differ in convention: CRC-32 is returned as is, CRC-32C
            // complemented, while the update functions return the standard value for both.
            EXPECT_EQ(sf_crc32c_block(p, length), ~want32c);
            EXPECT_EQ(ml_crc32_update(0, p, length), want32);
            EXPECT_EQ(ml_crc32c_update(0, p, length), want32c);
            // The registry objects, fed in pieces of 1, 3 and 1000 bytes.
            for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
                // Single-byte feeding makes one call per byte, so it is kept to lengths up to
                // 5000.
                if (piece == 1 && length > 5000) continue;
                signature_t *a = sg_create(SG_CRC32);
                signature_t *c = sg_create(SG_CRC32C);
                for (size_t off = 0; off < length; off += piece) {
                    // The last piece is cut to what is left: length 7 in pieces of 3 is fed as 3,
                    // 3, 1. With length 0 the loop makes no call, and a freshly created object
                    // must already yield the CRC of nothing.
                    size_t n = std::min(piece, length - off);
                    sg_block(a, p + off, n);
                    sg_block(c, p + off, n);
                }
                EXPECT_EQ(sg_retrieve_u32(a), want32);
                EXPECT_EQ(sg_retrieve_u32(c), ~want32c);
                sg_destroy(a);
                sg_destroy(c);
            }
        }
        // The record's own check passes on this path.
        sg_lookup(SG_CRC32)->check();
        // Without this, the mask of the last row would stay in force after the loop.
        crypt_cpu_features_override_clear();
    }
    EXPECT_TRUE(test_capture::messages().empty());
    // With NULL data the result is 0 even though the incoming CRC is 5 and the length is not zero;
    // the previous value is not passed through.
    EXPECT_EQ(ml_crc32_update(5, nullptr, 10), 0u);
    EXPECT_EQ(ml_crc32c_update(5, nullptr, 10), 0u);
}

TEST_F(TransformsTest, OverrideNarrowsTheMaskAndBumpsTheGeneration) {
    uint32_t detected = crypt_cpu_features_detected();
    uint32_t g = crypt_cpu_features_generation();
    crypt_cpu_features_override(CPU_FEATURE_SSE2);
    EXPECT_EQ(crypt_cpu_features(), detected & CPU_FEATURE_SSE2);
    // Only a change from the saved generation is required, not a particular step.
    EXPECT_NE(crypt_cpu_features_generation(), g);
    crypt_cpu_features_override_clear();
    EXPECT_EQ(crypt_cpu_features(), detected);
    // AVX2 without AVX never appears; AVX-512BW only with AVX-512F.
    if (detected & CPU_FEATURE_AVX2) {
        EXPECT_TRUE(detected & CPU_FEATURE_AVX);
    }
    if (detected & CPU_FEATURE_AVX512BW) {
        EXPECT_TRUE(detected & CPU_FEATURE_AVX512F);
    }
    // The CRC records follow the override at once.
    crypt_cpu_features_override(0);
    // The record is looked up while the mask is 0 and compared after clearing. A different record
    // is expected only if both SSE and PCLMULQDQ are present.
    const signature_impl_t *portable = sg_lookup(SG_CRC32);
    crypt_cpu_features_override_clear();
    if ((detected & (CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ)) == (CPU_FEATURE_SSE | CPU_FEATURE_PCLMULQDQ)) {
        EXPECT_NE(sg_lookup(SG_CRC32), portable);
    }
}

TEST_F(TransformsTest, Crc32CombineMatchesZlib) {
    std::mt19937 rng(99);
    std::vector<uint8_t> buffer(20000);
    for (auto &b : buffer) b = static_cast<uint8_t>(rng());
    // Cuts 0 and 20000 leave one side empty, and 19999 leaves a single byte for the second piece.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}, size_t{19999}, size_t{20000}}) {
        uint32_t c1 = ml_crc32_update(0, buffer.data(), cut);
        uint32_t c2 = ml_crc32_update(0, buffer.data() + cut, buffer.size() - cut);
        uint32_t whole = ml_crc32_update(0, buffer.data(), buffer.size());
        EXPECT_EQ(ml_crc32_combine(c1, c2, buffer.size() - cut), whole) << cut;
    }
    // An empty second piece leaves the first CRC (its own CRC is 0).
    EXPECT_EQ(ml_crc32_combine(0x12345678, 0x9ABCDEF0, 0), 0x12345678u);
    // Combining needs only the two CRCs and a length, so random values serve and no buffer of that
    // size is needed. The last length exceeds 2^31, beyond a signed 32-bit integer.
    for (uint64_t len2 : {1ull, 255ull, 1ull << 20, (1ull << 31) + 12345}) {
        uint32_t a = rng(), b = rng();
        EXPECT_EQ(ml_crc32_combine(a, b, len2),
                  static_cast<uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(len2))))
            << len2;
    }
}

// zlib's combine method for any reflected polynomial (CRC-32C here).
uint32_t gf2_times(const uint32_t *mat, uint32_t vec) {
    // Multiplies a bit matrix by a vector, with XOR as addition: mat[n] is the image of bit n, so
    // vec = 5 gives mat[0] ^ mat[2]. The loop stops after the highest set bit and never reads past
    // 32 columns.
    uint32_t sum = 0;
    for (; vec != 0; vec >>= 1, ++mat)
        if (vec & 1) sum ^= *mat;
    return sum;
}
// Advances crc1 over len2 zero bytes, then XORs in crc2. Each matrix is the previous one squared,
// which doubles the number of zero bits it stands for.
uint32_t combine(uint32_t poly, uint32_t crc1, uint32_t crc2, uint64_t len2) {
    uint32_t odd[32], even[32];
    // The starting matrix advances a CRC by one zero bit: bit 0 turns into the polynomial, and bit
    // n moves to n - 1.
    odd[0] = poly;
    for (int n = 1; n < 32; ++n) odd[n] = 1u << (n - 1);
    // The two arrays must differ, since sq is written while m is still being read.
    auto square = [](uint32_t *sq, const uint32_t *m) {
        for (int n = 0; n < 32; ++n) sq[n] = gf2_times(m, m[n]);
    };
    // These give 2 and 4 zero bits, so the first squaring inside the loop gives 8, one byte,
    // matching the lowest bit of len2.
    square(even, odd);
    square(odd, even);
    // For len2 = 5 the one-byte matrix is applied, the two-byte one skipped and the four-byte one
    // applied. The matrices alternate between even and odd.
    while (len2 != 0) {
        square(even, odd);
        if (len2 & 1) crc1 = gf2_times(even, crc1);
        len2 >>= 1;
        if (len2 == 0) break;
        square(odd, even);
        if (len2 & 1) crc1 = gf2_times(odd, crc1);
        len2 >>= 1;
    }
    return crc1 ^ crc2;
}

// More than 4 GiB in one call: one 2 MiB piece of memory mapped over and
// over, the expected value combined from the piece's CRC.
TEST_F(TransformsTest, Crc32cOfMoreThanFourGibInOneCall) {
    if ((crypt_cpu_features_detected() & CPU_FEATURE_SSE42) == 0) GTEST_SKIP() << "no SSE4.2";
    constexpr size_t piece = 2u << 20;
    // The total does not fit 32 bits: a length cut to 32 bits would cover just 2 MiB, one piece,
    // and give a different digest.
    constexpr size_t count = 2049;  // 4 GiB + 2 MiB
    int fd = memfd_create("crc32c_piece", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, piece), 0);
    std::vector<uint8_t> pattern(piece);
    std::mt19937 rng(4);
    for (auto &b : pattern) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(pwrite(fd, pattern.data(), piece, 0), static_cast<ssize_t>(piece));
    // Reserving the whole range first gives the fixed mappings below a contiguous area of their
    // own, so MAP_FIXED replaces only pages of this reservation.
    uint8_t *base = static_cast<uint8_t *>(
        mmap(nullptr, piece * count, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // Each slot maps the same file pages from offset 0, so the 4 GiB view is backed by 2 MiB of
    // data.
    for (size_t i = 0; i < count; ++i)
        ASSERT_NE(mmap(base + i * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0), MAP_FAILED);
    uint32_t one = ml_crc32c_update(0, pattern.data(), piece);
    uint32_t want = one;
    // Starts with one piece already counted, so 2048 combinations append the rest.
    for (size_t i = 1; i < count; ++i) want = combine(0x82F63B78, want, one, piece);
    EXPECT_EQ(sf_crc32c_block(base, piece * count), ~want);
    munmap(base, piece * count);
    close(fd);
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
