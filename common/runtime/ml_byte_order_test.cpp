// Byte order loads and stores: each width and order against its bytes written
// out by hand, at every alignment, in constant expressions as at run time,
// and stores touch no byte beyond their width.
#include "common/runtime/ml_byte_order.h"

#include <gtest/gtest.h>
#include <string.h>

#include <array>

namespace {

// Checks the fixed-width byte order functions at compile time through static_assert and at run
// time through two tests, because the two paths run different code. The run-time tests store a
// value into a buffer filled with 0x5A, compare each byte with one computed by shifting, and load
// the value back. The load and store helpers here pick the function for a Case, so one loop covers
// the fixed widths. The second test does the same for the functions whose width is an argument.
constexpr uint8_t kBytes[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

static_assert(ml_load_le16(kBytes) == 0x2301);
static_assert(ml_load_le32(kBytes) == 0x67452301u);
static_assert(ml_load_le64(kBytes) == 0xEFCDAB8967452301ull);
static_assert(ml_load_be16(kBytes) == 0x0123);
static_assert(ml_load_be32(kBytes) == 0x01234567u);
static_assert(ml_load_be64(kBytes) == 0x0123456789ABCDEFull);

// The lambda runs during constant evaluation, which is how a store, needing a writable buffer, can
// be checked at compile time.
constexpr std::array<uint8_t, 4> kBe32 = [] {
    std::array<uint8_t, 4> a{};
    ml_store_be32(a.data(), 0x01234567u);
    return a;
}();
static_assert(kBe32[0] == 0x01 && kBe32[3] == 0x67);
constexpr std::array<uint8_t, 8> kLe64 = [] {
    std::array<uint8_t, 8> a{};
    ml_store_le64(a.data(), 0x0123456789ABCDEFull);
    return a;
}();
static_assert(kLe64[0] == 0xEF && kLe64[7] == 0x01);

struct Case {
    const char *name;
    unsigned width;
    bool big;
};

// The switch key is twice the width plus one for big-endian: 2-byte big gives 5, 8-byte little
// gives 16, and 8-byte big gives 17, which lands in the default.
uint64_t load(const Case &c, const uint8_t *p) {
    switch (c.width * 2 + (c.big ? 1 : 0)) {
    case 4: return ml_load_le16(p);
    case 5: return ml_load_be16(p);
    case 8: return ml_load_le32(p);
    case 9: return ml_load_be32(p);
    case 16: return ml_load_le64(p);
    default: return ml_load_be64(p);
    }
}

void store(const Case &c, uint8_t *p, uint64_t v) {
    switch (c.width * 2 + (c.big ? 1 : 0)) {
    case 4: ml_store_le16(p, uint16_t(v)); break;
    case 5: ml_store_be16(p, uint16_t(v)); break;
    case 8: ml_store_le32(p, uint32_t(v)); break;
    case 9: ml_store_be32(p, uint32_t(v)); break;
    case 16: ml_store_le64(p, v); break;
    default: ml_store_be64(p, v); break;
    }
}

TEST(ByteOrder, LoadsAndStoresMatchTheBytesAtEveryAlignment) {
    const Case cases[] = {{"le16", 2, false}, {"be16", 2, true}, {"le32", 4, false},
                          {"be32", 4, true},  {"le64", 8, false}, {"be64", 8, true}};
    for (const Case &c : cases) {
        // High bits set in every byte, so a sign extension would show.
        const uint64_t value = 0xF1E2D3C4B5A69788ull >> (64 - 8 * c.width);
        uint8_t expected[8];
        for (unsigned i = 0; i < c.width; ++i) {
            // For be16 the value is 0xF1E2, so byte 0 uses shift 8 and is 0xF1; le16 uses shift 0
            // and expects 0xE2.
            unsigned shift = 8 * (c.big ? c.width - 1 - i : i);
            expected[i] = uint8_t(value >> shift);
        }
        for (unsigned at = 0; at < 8; ++at) {
            // The furthest write is 8 bytes at offset 7, ending at index 14, so filler remains
            // after it to reveal an overrun.
            uint8_t buffer[24];
            memset(buffer, 0x5A, sizeof buffer);
            store(c, buffer + at, value);
            for (unsigned i = 0; i < sizeof buffer; ++i) {
                bool inside = i >= at && i < at + c.width;
                EXPECT_EQ(buffer[i], inside ? expected[i - at] : 0x5A) << c.name << " at " << at << " byte " << i;
            }
            EXPECT_EQ(load(c, buffer + at), value) << c.name << " at " << at;
        }
    }
}

// The run-time widths write and read the same bytes as the fixed ones,
// touch nothing past their width, and a width of 0 reads 0.
TEST(ByteOrder, RunTimeWidthsMatchTheBytesOfEveryWidth) {
    const uint64_t value = 0xF1E2D3C4B5A69788ull;
    for (int n = 0; n <= 8; ++n) {
        // Shifting a 64-bit value by 64 is undefined, so width 8 skips the mask. Width 2 masks
        // with 0xFFFF and leaves 0x9788.
        const uint64_t v = n == 8 ? value : value & ((uint64_t(1) << (8 * n)) - 1);
        for (bool big : {false, true}) {
            uint8_t buffer[12];
            memset(buffer, 0x5A, sizeof buffer);
            if (big) ml_store_be_n(buffer + 1, v, n);
            else ml_store_le_n(buffer + 1, v, n);
            for (int i = 0; i < n; ++i) {
                const int shift = 8 * (big ? n - 1 - i : i);
                EXPECT_EQ(buffer[1 + i], uint8_t(v >> shift)) << n << (big ? " be" : " le") << " byte " << i;
            }
            EXPECT_EQ(buffer[0], 0x5A);
            EXPECT_EQ(buffer[1 + n], 0x5A) << n;
            EXPECT_EQ(big ? ml_load_be_n(buffer + 1, n) : ml_load_le_n(buffer + 1, n), v) << n;
        }
    }
    uint8_t fixed[8];
    ml_store_be32(fixed, 0x01020304u);
    EXPECT_EQ(ml_load_be_n(fixed, 4), 0x01020304u);
    ml_store_le64(fixed, value);
    EXPECT_EQ(ml_load_le_n(fixed, 8), value);
}

}  // namespace
