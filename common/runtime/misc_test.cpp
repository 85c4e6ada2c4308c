// Size, time and number conversions: tables of cases with reference values
// worked out by hand or by an independent computation in the test.
#include "common/runtime/misc.h"

#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Fixture shared by the cases in this file. Misuse of the conversions is checked through
// messages(), whose list is compared in full and in call order, so a new misuse call added to a
// test also needs an entry at the matching place.
class Misc : public test_capture::BankTest {};

const char *kTooLarge = "Size is too large after applying suffix.";

// The default multiplier counts only for text without a suffix: with 1024, "10" gives 10240 but
// "10B" gives 10. 17179869184P is 2^34 * 2^50 = 2^84, whose low 64 bits are all zero, so a wrapped
// product alone would look like a plain 0.
TEST_F(Misc, ParseSize) {
    struct Case {
        const char *text;
        uint64_t default_multiplier;
        const char *error;
        uint64_t value;
    } cases[] = {
        {"4k", 1, nullptr, 4096},
        {"4kb", 1, nullptr, 4096},
        {"4KB", 1, nullptr, 4096},
        {"2G", 1, nullptr, 1ull << 31},
        {"3tb", 1, nullptr, 3ull << 40},
        {"1P", 1, nullptr, 1ull << 50},
        {"10", 1024, nullptr, 10240},
        {"7", 1024, nullptr, 7168},
        {"10B", 1024, nullptr, 10},
        {"16m", 7, nullptr, 16ull << 20},
        {"17179869184P", 1, kTooLarge, 0},
        {"18446744073709551615", 2, kTooLarge, 0},
        {"", 1, "Empty decimal constant.", 0},
        {"K", 1, "Bad decimal constant.", 0},
        {"KB", 1, "Empty decimal constant.", 0},
        {"4x", 1, "Bad decimal constant.", 0},
        {"99999999999999999999", 1, "Decimal constant is too large.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no case expects, so a parser that leaves the out value untouched on
        // failure is caught by the comparison with 0.
        uint64_t v = 12345;
        const char *error = misc_parse_size(c.text, c.default_multiplier, &v);
        EXPECT_STREQ(error, c.error);
        EXPECT_EQ(v, c.value);
    }
    // The limits differ by sign: -8388608T is -(2^23 * 2^40) = -2^63 and just fits, while 8388608T
    // is 2^63, one above the largest signed value.
    struct SignedCase {
        const char *text;
        const char *error;
        int64_t value;
    } signed_cases[] = {
        {"-2K", nullptr, -2048},
        {"5m", nullptr, 5 << 20},
        {"-9223372036854775808", nullptr, INT64_MIN},
        {"-8388608T", nullptr, INT64_MIN},
        {"-8388609T", "Size is too small after applying suffix.", 0},
        {"8388608T", kTooLarge, 0},
    };
    for (const SignedCase &c : signed_cases) {
        SCOPED_TRACE(c.text);
        int64_t v = 1;
        EXPECT_STREQ(misc_parse_size_signed(c.text, &v), c.error);
        EXPECT_EQ(v, c.value);
    }
}

// A day is 86400 seconds, so 213503982334601d is the last unsigned value that fits in 64 bits and
// the case with 602 is the first that overflows. In the signed form the last fitting count is
// 106751991167300 days.
TEST_F(Misc, ParseTime) {
    struct Case {
        const char *text;
        const char *error;
        uint64_t value;
    } cases[] = {
        {"90s", nullptr, 90},   {"90", nullptr, 90},          {"5sec", nullptr, 5},
        {"2m", nullptr, 120},   {"3MIN", nullptr, 180},       {"2hr", nullptr, 7200},
        {"4h", nullptr, 14400}, {"3day", nullptr, 3 * 86400}, {"1d", nullptr, 86400},
        // The first matching ending wins: "s" is cut alone from "2days".
        {"2days", "Bad decimal constant.", 0},
        {"7", nullptr, 7},
        {"213503982334602d", "Time is too large after applying suffix.", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 1;
        EXPECT_STREQ(misc_parse_time(c.text, &v), c.error);
        EXPECT_EQ(v, c.value);
    }
    int64_t s = 0;
    EXPECT_EQ(misc_parse_time_signed("-2h", &s), nullptr);
    EXPECT_EQ(s, -7200);
    EXPECT_STREQ(misc_parse_time_signed("-106751991167301d", &s),
                 "Time is too small after applying suffix.");
    // The value was -7200 before the failed call, so 0 proves that the failure itself writes the
    // out value.
    EXPECT_EQ(s, 0);
}

TEST_F(Misc, OctalAndHex) {
    EXPECT_EQ(misc_parse_octal("755", 3), 0755u);
    // One leading 1 and 21 sevens are 1 + 63 set bits. This valid result equals the error value,
    // so the next line uses 2^63 - 1 to show that 22 digits are really read.
    EXPECT_EQ(misc_parse_octal("1777777777777777777777", 22), ~0ull);  // 2^64 - 1 in octal
    EXPECT_EQ(misc_parse_octal("0777777777777777777777", 22), 0777777777777777777777ull);
    EXPECT_EQ(misc_parse_octal("2000000000000000000000", 22), ~0ull);  // 2^64: overflow
    EXPECT_EQ(misc_parse_octal("", 0), ~0ull);
    EXPECT_EQ(misc_parse_octal("78", 2), ~0ull);
    EXPECT_EQ(misc_parse_octal("000000000000000000000001", 24), ~0ull);  // 24 digits

    unsigned char out[4] = {};
    EXPECT_EQ(misc_hextobin_buf("0aFF", 4, out, sizeof(out)), nullptr);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_STREQ(misc_hextobin_buf("abc", 3, out, sizeof(out)),
                 "Expecting an even number of hexadecimal digits.");
    EXPECT_STREQ(misc_hextobin_buf("0g", 2, out, sizeof(out)),
                 "Value must consist only of hexadecimal digits.");
    // Ten digits need five bytes and the buffer has four.
    EXPECT_STREQ(misc_hextobin_buf("0011223344", 10, out, sizeof(out)),
                 "Output buffer too small.");
    // No digits need no room, so a capacity of 0 is accepted.
    EXPECT_EQ(misc_hextobin_buf("", 0, out, 0), nullptr);

    const unsigned char bytes[] = {0x00, 0x9f, 0xA0, 0xff};
    // Exactly two digits per byte with no place for a terminator, which is why the comparison
    // builds its string with an explicit length.
    char hex[8];
    misc_bintohex_buf(bytes, 4, hex, sizeof(hex));
    EXPECT_EQ(std::string(hex, 8), "009FA0FF");
    rope *r = rope_create_cstr(nullptr);
    misc_bintohex(bytes, 4, r);
    EXPECT_STREQ(rope_cstr(r), "009FA0FF");
    rope_clear(r);
    EXPECT_EQ(misc_hextobin("009fa0ff", 8, r), nullptr);
    EXPECT_TRUE(rope_equal_bytes(r, bytes, 4));
    // Called for its message only. The rope still holds four bytes here and must be cleared before
    // the next conversion can be a valid call.
    misc_hextobin("00", 2, r);  // the rope is not empty
    rope_clear(r);
    // There is no prefix handling: the "x" is simply not a hexadecimal digit.
    EXPECT_NE(misc_hextobin("0x", 2, r), nullptr);
    EXPECT_TRUE(rope_is_empty(r));
    rope_destroy(r);
    // Four bytes need eight characters, so a capacity of 7 raises the second expected message.
    misc_bintohex_buf(bytes, 4, hex, 7);
    EXPECT_EQ(messages(), (std::vector<std::string>{"misc_hextobin: Argument rope is not empty.",
                                                    "Output buffer too short."}));
}

// The approximate text moves to the next unit only from 10,240 of the current one and cuts the
// fraction: 10485759 / 1024 is just under 10240 and prints as 10239K, and 3 * 2^30 stays at 3072M.
// The exact text never drops anything, so 1536 (1.5K) stays a plain number.
TEST_F(Misc, SizeAndTimeTexts) {
    char b[MISC_TEXT_SIZE];
    struct Case {
        uint64_t value;
        const char *approx;
        const char *exact;
    } cases[] = {
        {0, "0 bytes", "0"},
        {10239, "10239 bytes", "10239"},
        {10240, "10K", "10K"},
        {1536, "1536 bytes", "1536"},
        {(10ull << 20) - 1, "10239K", "10485759"},
        {3ull << 30, "3072M", "3G"},
        {10ull << 30, "10G", "10G"},
        {5ull << 50, "5120T", "5P"},
        {~0ull, "16383P", "18446744073709551615"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_STREQ(misc_size_text(c.value, b), c.approx);
        EXPECT_STREQ(misc_size_exact_text(c.value, b), c.exact);
    }
    // The 10,240 limit has no counterpart below zero: -20480 stays in bytes, while the exact form
    // does shorten -2048 to -2K.
    EXPECT_STREQ(misc_size_text_signed(-20480, b), "-20480 bytes");
    EXPECT_STREQ(misc_size_text_signed(20480, b), "20K");
    EXPECT_STREQ(misc_size_exact_text_signed(-2048, b), "-2K");
    EXPECT_STREQ(misc_size_exact_text_signed(0, b), "0");
    rope *small = misc_size_rope(10239), *large = misc_size_rope(10240);
    EXPECT_STREQ(rope_cstr(small), "10239");
    EXPECT_STREQ(rope_cstr(large), "10K");
    rope_destroy(small);
    rope_destroy(large);

    // 25 hours are 90000 seconds, not a whole number of days, so hours remain the largest exact
    // unit. Negative values keep the sign in front of the same text.
    struct TimeCase {
        int64_t seconds;
        const char *text;
    } times[] = {{0, "0s"},       {7200, "2h"}, {90, "90s"},       {120, "2m"},
                 {86400, "1d"},   {3600 * 25, "25h"}, {-120, "-2m"}, {-7, "-7s"}};
    for (const TimeCase &t : times) {
        EXPECT_STREQ(misc_time_text_signed(t.seconds, b), t.text);
        if (t.seconds >= 0) {
            EXPECT_STREQ(misc_time_text(static_cast<uint64_t>(t.seconds), b), t.text);
        }
    }
    // 2^64 - 1 is odd, so no minute, hour or day divides it. The text has 21 characters and fits
    // MISC_TEXT_SIZE.
    EXPECT_STREQ(misc_time_text(~0ull, b), "18446744073709551615s");
}

TEST_F(Misc, Primes) {
    // Independent reference: a sieve.
    std::vector<bool> composite(5000, false);
    // Crossing out can start at i * i because smaller multiples of i have a smaller factor. 0 and
    // 1 stay unmarked, so values below 4 are checked by their own loop.
    for (size_t i = 2; i < composite.size(); ++i)
        for (size_t j = i * i; j < composite.size(); j += i) composite[j] = true;
    for (uint64_t v = 4; v < composite.size(); ++v) ASSERT_EQ(misc_is_prime(v), !composite[v]) << v;
    for (uint64_t v : {0, 1, 2, 3}) EXPECT_TRUE(misc_is_prime(v));

    // 9 lies two from both 7 and 11, 26 three from both 23 and 29, and 4 one from both 3 and 5;
    // each takes the upper prime. 1024 goes down because 1021 is closer than 1031.
    struct Case {
        uint64_t n, prime;
    } cases[] = {{100, 101}, {24, 23}, {8, 7},     {9, 11}, {26, 29}, {1024, 1021},
                 {3, 3},     {0, 0},   {4, 5},     {5, 5},  {1, 1},   {2, 2}};
    for (const Case &c : cases) EXPECT_EQ(misc_find_nearest_prime(c.n), c.prime) << c.n;
    // Against the sieve: nearest, upper on a tie.
    for (uint64_t n = 4; n < 4000; ++n) {
        // Widens the distance until a prime is met on either side. The test n - d < 2 keeps the
        // unmarked 0 and 1 from passing as primes, and stopping n at 4000 leaves room for n + d
        // inside the sieve.
        uint64_t d = 0;
        while (composite[n + d] && (n - d < 2 || composite[n - d])) ++d;
        // Asking about the upper side first is what resolves a tie upwards.
        uint64_t expect = !composite[n + d] ? n + d : n - d;
        ASSERT_EQ(misc_find_nearest_prime(n), expect) << n;
    }
}

TEST_F(Misc, Arithmetic) {
    EXPECT_EQ(misc_calcpad(13, 8), 3u);
    EXPECT_EQ(misc_calcpad(16, 8), 0u);
    EXPECT_EQ(misc_calcpad_size(1, 4096), 4095u);
    uint32_t rem = 9;
    EXPECT_EQ(misc_div_round_up(10, 4, &rem), 3u);
    EXPECT_EQ(rem, 2u);
    EXPECT_EQ(misc_div_round_up(8, 4, &rem), 2u);
    EXPECT_EQ(rem, 0u);
    uint64_t rem64;
    // Adding b - 1 = 1 to the dividend first would wrap to 0, so this shows that the rounding does
    // not go through that sum.
    EXPECT_EQ(misc_div_round_up_size(~0ull, 2, &rem64), 1ull << 63);
    EXPECT_EQ(misc_round_up(13, 8), 16u);
    EXPECT_EQ(misc_round_up(16, 8), 16u);
    EXPECT_EQ(misc_round_down(13, 8), 8u);
    EXPECT_EQ(misc_round_up_size(5, 3), 6u);
    EXPECT_EQ(misc_round_down_size(~0ull, 1ull << 32), ~0ull - 0xFFFFFFFFull);
    // The range from 10 to 2 wraps past the top: 1 is inside and 5 is outside. The start belongs
    // to a range and the end does not.
    EXPECT_TRUE(misc_in_circular_range(10, 2, 1));
    EXPECT_FALSE(misc_in_circular_range(2, 10, 10));
    EXPECT_TRUE(misc_in_circular_range(2, 10, 2));
    EXPECT_TRUE(misc_in_circular_range(5, 5, 77));
    EXPECT_FALSE(misc_in_circular_range_size(10, 2, 5));
    EXPECT_TRUE(misc_is_doubling(3, 48, 24));
    EXPECT_TRUE(misc_is_doubling(3, 48, 48));
    // 48 is 3 * 16, a doubling, but lies above the limit of 40.
    EXPECT_FALSE(misc_is_doubling(3, 40, 48));
    EXPECT_FALSE(misc_is_doubling(3, 48, 12 + 1));
    EXPECT_EQ(misc_sign(-5), -1);
    EXPECT_EQ(misc_sign(0), 0);
    EXPECT_EQ(misc_sign(9), 1);
    EXPECT_EQ(misc_select(1, 4, 5), 4u);
    // Only a flag of exactly 1 picks x; 2 is not taken as true.
    EXPECT_EQ(misc_select(2, 4, 5), 5u);
    EXPECT_DOUBLE_EQ(misc_log2(1024.0), 10.0);
    EXPECT_EQ(misc_ipow(3, 4), 81u);
    EXPECT_EQ(misc_ipow(7, 0), 1u);
    EXPECT_EQ(misc_ipow(2, 33), 0u);  // 32-bit arithmetic
    for (uint64_t v : {0ull, 9ull, 10ull, 99999ull, 100000ull, ~0ull})
        EXPECT_EQ(misc_digit_count(v), std::to_string(v).size()) << v;
    for (uint32_t v = 1; v < 65536; v += 2) {
        // The inverse can be negative. Widening it to 64 bits keeps the sign in the product, and
        // adding 65536 after the first remainder brings a negative one into 0..65535: -3 becomes
        // 65533.
        int64_t r = misc_inverse_mod_65536(static_cast<uint16_t>(v));
        ASSERT_EQ(((r * v) % 65536 + 65536) % 65536, 1) << v;
    }
    EXPECT_EQ(misc_inverse_mod_65536(4096), 1);
    EXPECT_STREQ(misc_ascii_name(0), "NUL");
    EXPECT_STREQ(misc_ascii_name(10), "LF");
    EXPECT_STREQ(misc_ascii_name(31), "US");
    EXPECT_STREQ(misc_ascii_name(127), "DEL");
    EXPECT_STREQ(misc_ascii_name(65), "");
    // Checked before the deliberate misuse below, so a message from one of the valid calls shows
    // up here.
    EXPECT_TRUE(messages().empty());
    misc_calcpad(1, 0);
    // The next multiple of 16 would be 2^32, which a 32-bit result cannot hold.
    misc_round_up(0xFFFFFFFFu, 16);
    misc_round_up_size(~0ull, 16);
    misc_inverse_mod_65536(0);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"misc.calcpad: Arg.", "Number smaller than expected.",
                                        "Number smaller than expected.", "Divide by zero."}));
}

// Forty bytes make one full chunk of 32 and one of 8, whose offset is 0xFFF0 + 0x20 = 0x10010. The
// byte values wrap after 36 * 7 = 252, so FC is followed by 03.
TEST_F(Misc, HexDumpThroughStream) {
    o_stream *out = os_create();
    rope *text = rope_create_cstr(nullptr);
    os_att_rope(out, text);
    unsigned char bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    misc_hex_dump(out, ">", 0xFFF0, bytes, 40);
    EXPECT_STREQ(rope_cstr(text),
                 ">  0000fff0  00070E151C232A31383F464D545B626970777E858C939AA1A8AFB6BDC4CBD2D9\n"
                 ">  00010010  E0E7EEF5FC030A11\n\n");
    // The stream goes first because it is still attached to the rope.
    os_destroy(out);
    rope_destroy(text);
}

}  // namespace
