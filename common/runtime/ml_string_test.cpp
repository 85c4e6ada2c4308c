// Characters, C strings, number parsers and the standard-string helpers.
#include "common/runtime/ml_string.h"

#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_string_helpers.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::BankTest;
using test_capture::messages;

// Checks the character functions, the C string functions, the number parsers and the
// standard-string helpers, mostly by running tables of inputs and expected results through them.
// Misuse is provoked while a Capture object is alive or inside the BankTest fixture, and
// messages() must then return exactly the expected assertion texts in call order. Tests that
// receive arrays, items, ropes or error stacks release them themselves. In the parser tables a
// null message stands for success.
constexpr ml_case S = ML_CASE_SENSITIVE;
constexpr ml_case I = ML_CASE_INSENSITIVE;

TEST(Chars, ClassesAgainstTheAsciiTable) {
    // Covers all 256 byte values, so bytes above 127 must fall in no class and pass through both
    // case conversions unchanged, also where char is signed and c is negative.
    for (int v = 0; v < 256; ++v) {
        char c = static_cast<char>(v);
        bool digit = v >= '0' && v <= '9', upper = v >= 'A' && v <= 'Z', lower = v >= 'a' && v <= 'z';
        EXPECT_EQ(ml_char_is_digit(c), digit) << v;
        EXPECT_EQ(ml_char_is_letter(c), upper || lower) << v;
        EXPECT_EQ(ml_char_is_printable(c), v >= 32 && v <= 126) << v;
        EXPECT_EQ(ml_char_is_blank(c), v == ' ' || v == '\t') << v;
        EXPECT_EQ(ml_char_to_upper(c), lower ? static_cast<char>(v - 32) : c) << v;
        EXPECT_EQ(ml_char_to_lower(c), upper ? static_cast<char>(v + 32) : c) << v;
        EXPECT_EQ(ml_char_is_hex_digit(c, ML_HEX_EITHER), digit || (v >= 'a' && v <= 'f') || (v >= 'A' && v <= 'F'));
        EXPECT_EQ(ml_char_is_hex_digit(c, ML_HEX_LOWER), digit || (v >= 'a' && v <= 'f'));
        EXPECT_EQ(ml_char_is_hex_digit(c, ML_HEX_UPPER), digit || (v >= 'A' && v <= 'F'));
    }
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Encoding and decoding are checked against the same alphabet, so every value from 0 to 63
    // must survive the round trip.
    for (int v = 0; v < 64; ++v) {
        EXPECT_EQ(ml_char_base64_digit(v), alphabet[v]);
        EXPECT_EQ(ml_char_base64_value(alphabet[v]), v);
        EXPECT_TRUE(ml_char_is_base64(alphabet[v]));
    }
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(ml_char_hex_value(ml_char_hex_digit(v, true)), v);
        EXPECT_EQ(ml_char_hex_value(ml_char_hex_digit(v, false)), v);
    }
    EXPECT_EQ(ml_char_hex_digit(11, true), 'B');
    EXPECT_EQ(ml_char_hex_digit(11, false), 'b');
    // Created after the valid calls, so the list below holds the four misuse texts. The fallback
    // answers are checked too: 100 cannot be a hex digit's value, while the base64 fallback 0 is
    // also the value of 'A', so only the message tells them apart.
    test_capture::Capture capture;
    EXPECT_EQ(ml_char_hex_value('g'), 100);
    EXPECT_FALSE(ml_char_is_hex_digit('a', 7));
    EXPECT_EQ(ml_char_base64_digit(64), 0);
    EXPECT_EQ(ml_char_base64_value('='), 0);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Bad argument.", "Bad case options argument.",
                                                    "Argument not in [0,63].",
                                                    "Argument is not a base64 digit."}));
}

TEST(Strings, Comparison) {
    struct Case {
        const char *a, *b;
        int sensitive, insensitive;
    } cases[] = {
        {"abc", "abd", -1, -1}, {"ab", "abc", -1, -1},   {"ABC", "abc", -1, 0},
        {"", "", 0, 0},         {"\xe9", "a", -1, 1},    {"\xe9", "Z", -1, 1},
        {"ab\xe9", "ab", 1, 1}, {"a_", "aa", -1, 1},
    };
    // The rows with "\xe9" pin down the two byte orders: as a signed value it is -23 and sorts
    // before 'a' (97), as an unsigned one it is 233 and sorts after 'A' (65). In "a_" against
    // "aa", '_' (95) is below 'a' (97) but above the upper-cased 'A' (65), so the sign flips with
    // the option.
    for (const Case &c : cases) {
        EXPECT_EQ(ml_string_compare(c.a, c.b, S), c.sensitive) << c.a << "|" << c.b;
        // Swapping the operands must negate the result exactly, which also fixes the answers to
        // -1, 0 and 1.
        EXPECT_EQ(ml_string_compare(c.b, c.a, S), -c.sensitive);
        EXPECT_EQ(ml_string_compare(c.a, c.b, I), c.insensitive) << c.a << "|" << c.b;
        EXPECT_EQ(ml_string_equal(c.a, c.b, I), c.insensitive == 0);
    }
    EXPECT_TRUE(ml_string_has_prefix("AB", "abc", I));
    EXPECT_FALSE(ml_string_has_prefix("AB", "abc", S));
    // A prefix longer than the text must fail, as must the longer suffix further down, even though
    // all the shared characters match.
    EXPECT_FALSE(ml_string_has_prefix("abcd", "abc", S));
    EXPECT_TRUE(ml_string_has_suffix(".XML", "a.xml", I));
    EXPECT_FALSE(ml_string_has_suffix("xa.xml", "a.xml", I));
    test_capture::Capture capture;
    EXPECT_FALSE(ml_string_equal("a", "a", 5));
    EXPECT_EQ(ml_string_length(nullptr), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Invalid case sensitivity argument.", "NULL string!"}));
}

TEST(Strings, SearchesAndEdits) {
    // The terminator does not count as a character of the text.
    EXPECT_FALSE(ml_string_contains_char("abc", '\0'));
    EXPECT_TRUE(ml_string_contains_char("abc", 'c'));
    EXPECT_EQ(ml_string_count_char("banana", 'a'), 3u);
    // An empty text passes with any set, even an empty one, because no character breaks the rule.
    EXPECT_TRUE(ml_string_chars_in_set("", ""));
    EXPECT_FALSE(ml_string_chars_in_set("a", ""));
    EXPECT_TRUE(ml_string_chars_in_set("0110", "01"));
    EXPECT_TRUE(ml_string_takes_an("hour"));
    // The check is case sensitive: the capital 'A' is not among the lower-case letters it accepts.
    EXPECT_FALSE(ml_string_takes_an("Apple"));
    EXPECT_EQ(ml_string_count_leading_space(" \t\n x"), 4u);
    EXPECT_EQ(ml_string_token_length("key=value", '='), 3u);
    EXPECT_EQ(ml_string_token_length("=v", '='), 0u);
    // A space ends the token as well as the stop character, so the length is 1 and not 3.
    EXPECT_EQ(ml_string_token_length("a b", '='), 1u);
    EXPECT_FALSE(ml_string_is_printable("a\tb"));

    // Lambdas without captures convert to plain function pointers, which lets edits with extra
    // arguments share one table with the single-argument functions.
    struct Edit {
        const char *input;
        void (*apply)(char *);
        const char *output;
    } edits[] = {
        {"a\r\n\r\nb\nc", [](char *s) { ml_string_fold_line_breaks(s, ' '); }, "a b c"},
        {"\r\n", [](char *s) { ml_string_fold_line_breaks(s, '_'); }, "_"},
        {"banana", [](char *s) { ml_string_remove_char(s, 'a'); }, "bnn"},
        {" \t x y \t", ml_string_trim_leading_blanks, "x y \t"},
        {" \t x y \t", ml_string_trim_trailing_blanks, " \t x y"},
        {"MiXeD1", ml_string_to_lower, "mixed1"},
        {"MiXeD1", ml_string_to_upper, "MIXED1"},
        {"a.b.c", [](char *s) { ml_string_replace_char(s, '.', '/'); }, "a/b/c"},
        {"a.b.c", [](char *s) { ml_string_replace_first_char(s, '.', '/'); }, "a/b.c"},
    };
    for (const Edit &e : edits) {
        // The edits work in place and string literals must not be written to, so each row runs on
        // a copy. A new input must fit 64 bytes with its terminator.
        char buffer[64];
        strcpy(buffer, e.input);
        e.apply(buffer);
        EXPECT_STREQ(buffer, e.output) << e.input;
    }
}

TEST(Strings, UnsignedParsers) {
    struct Case {
        const char *text;
        const char *u16, *u32, *u64, *hex;
        // This is the decimal reading of the text. The hexadecimal parser reads "65535" as
        // 0x65535, so its expected value comes from strtoull in the loop instead.
        uint64_t value;
    } cases[] = {
        {"", "Empty decimal constant.", "Empty decimal constant.", "Empty decimal constant.", "Empty hexadecimal constant.", 0},
        {"65535", nullptr, nullptr, nullptr, nullptr, 65535},
        {"65536", "Decimal constant is too large.", nullptr, nullptr, nullptr, 65536},
        {"4294967295", "Decimal constant is too large.", nullptr, nullptr, nullptr, 4294967295u},
        {"4294967296", "Decimal constant is too large.", "Decimal constant is too large.", nullptr, nullptr, 4294967296u},
        {"18446744073709551615", "Decimal constant is too large.", "Decimal constant is too large.", nullptr, "Hexadecimal constant is too large.", UINT64_MAX},
        {"18446744073709551616", "Decimal constant is too large.", "Decimal constant is too large.", "Decimal constant is too large.", "Hexadecimal constant is too large.", 0},
        {"30000000000000000000", "Decimal constant is too large.", "Decimal constant is too large.", "Decimal constant is too large.", "Hexadecimal constant is too large.", 0},
        {"12a", "Bad decimal constant.", "Bad decimal constant.", "Bad decimal constant.", nullptr, 0},
        {"-1", "Bad decimal constant.", "Bad decimal constant.", "Bad decimal constant.", "Bad hexadecimal constant.", 0},
        {"ffffffffffffffff", "Bad decimal constant.", "Bad decimal constant.", "Bad decimal constant.", nullptr, UINT64_MAX},
        {"18000000000000000", "Decimal constant is too large.", "Decimal constant is too large.", nullptr, "Hexadecimal constant is too large.", 18000000000000000ull},
    };
    // The row with 30000000000000000000 guards the overflow check: wrapped to 64 bits it becomes
    // 11553255926290448384, still larger than the 3000000000000000000 before the last digit, so
    // testing whether the value shrank would miss it. The row with 18000000000000000 has 17
    // digits: a small number in decimal, but 68 bits in hexadecimal.
    for (const Case &c : cases) {
        // No row expects 7, so finding 7 after a failure shows that the parser left the result
        // alone.
        uint16_t v16 = 7;
        uint32_t v32 = 7;
        uint64_t v64 = 7, vh = 7;
        const char *r16 = ml_string_parse_u16(c.text, &v16);
        const char *r32 = ml_string_parse_u32(c.text, &v32);
        const char *r64 = ml_string_parse_u64(c.text, &v64);
        const char *rh = ml_string_parse_hex_u64(c.text, &vh);
        EXPECT_STREQ(r16, c.u16) << c.text;
        EXPECT_STREQ(r32, c.u32) << c.text;
        EXPECT_STREQ(r64, c.u64) << c.text;
        EXPECT_STREQ(rh, c.hex) << c.text;
        // The result is written only on success.
        EXPECT_EQ(v16, r16 ? 7 : c.value) << c.text;
        EXPECT_EQ(v32, r32 ? 7 : c.value) << c.text;
        EXPECT_EQ(v64, r64 ? 7 : c.value) << c.text;
        if (rh == nullptr) {
            EXPECT_EQ(vh, strtoull(c.text, nullptr, 16)) << c.text;
        }
    }
    uint32_t part = 0;
    // Offset 4 and count 2 select "09", which must give 9: a leading zero does not switch to
    // octal.
    EXPECT_EQ(ml_string_parse_decimal_part("20240917", 4, 2, &part), nullptr);
    EXPECT_EQ(part, 9u);
    EXPECT_STREQ(ml_string_parse_decimal_part("2024", 2, 0, &part), "Empty decimal constant.");
    // Four characters from offset 2 run past the end of "2024"; this is reported as a bad constant
    // and not cut short to 24.
    EXPECT_STREQ(ml_string_parse_decimal_part("2024", 2, 4, &part), "Bad decimal constant.");
    EXPECT_STREQ(ml_string_parse_decimal_part("20x4", 1, 2, &part), "Bad decimal constant.");
}

TEST(Strings, SignedAnyAndDoubleParsers) {
    struct I64 {
        const char *text;
        const char *error;
        int64_t value;
    } i64s[] = {
        {" 12", nullptr, 12}, {"+12", nullptr, 12}, {"-9223372036854775808", nullptr, INT64_MIN},
        {"12 ", "Bad decimal constant.", 0}, {"", "Empty decimal constant.", 0},
        {"x", "Bad decimal constant.", 0}, {"9223372036854775808", "Decimal constant is too large.", 0},
    };
    // Leading space and a plus sign are accepted, trailing space is not. The range is lopsided:
    // 9223372036854775808 is allowed only with a minus sign, since INT64_MAX is one less.
    for (const I64 &c : i64s) {
        int64_t v = 0;
        EXPECT_STREQ(ml_string_parse_i64(c.text, &v), c.error) << c.text;
        if (!c.error) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint64_t u = 0;
    int64_t s = 0;
    EXPECT_STREQ(ml_string_parse_u64_any("", &u), "Empty numeric constant.");
    // A bare prefix chooses the hexadecimal parser, which then finds no digits, so the message
    // differs from the one for an empty text.
    EXPECT_STREQ(ml_string_parse_u64_any("0x", &u), "Empty hexadecimal constant.");
    EXPECT_EQ(ml_string_parse_u64_any("0XfF", &u), nullptr);
    EXPECT_EQ(u, 255u);
    // Only the 0x prefix changes the base, so "077" is decimal 77 and not octal 63.
    EXPECT_EQ(ml_string_parse_u64_any("077", &u), nullptr);
    EXPECT_EQ(u, 77u);
    // Hexadecimal input may use all 64 bits and is taken as a bit pattern, so sixteen f digits
    // give -1 and not an overflow.
    EXPECT_EQ(ml_string_parse_i64_any("0xffffffffffffffff", &s), nullptr);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(ml_string_parse_i64_any("-5", &s), nullptr);
    EXPECT_EQ(s, -5);

    struct Double {
        const char *text;
        const char *error;
        double value;
    } doubles[] = {
        {"-1.5", nullptr, -1.5}, {"2", nullptr, 2.0}, {"0.25", nullptr, 0.25}, {".5", nullptr, 0.5},
        {"-", nullptr, -0.0}, {"", "Empty float constant.", 0},
        {"1.2.3", "Multiple decimals in float constant.", 0},
        {"1e5", "Float constant contained invalid character.", 0},
        {"+1", "Float constant contained invalid character.", 0},
        {"1.x", "Float constant contained invalid character.", 0},
        {"18446744073709551616", "Float constant too large.", 0},
    };
    // The accepted form is narrow: an optional minus sign, digits and one point, with no exponent
    // and no plus sign. The whole part is limited too, as 2 to the power 64 is refused.
    for (const Double &c : doubles) {
        double v = 99;
        EXPECT_STREQ(ml_string_parse_double(c.text, &v), c.error) << c.text;
        if (!c.error) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign of the lone "-" needs its own
    // check. Starting from 1, whose sign bit is clear, keeps an unwritten result from passing.
    double negzero = 1;
    ml_string_parse_double("-", &negzero);
    EXPECT_TRUE(std::signbit(negzero));
}

// A suite of its own is needed because googletest does not let TEST and TEST_F share a suite name.
class StringsWithBanks : public BankTest {};

TEST_F(StringsWithBanks, ExtractSplitAndLists) {
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    int64_t vi = 0;
    EXPECT_TRUE(ml_string_extract_u32("revision 58088 built", &v32));
    EXPECT_EQ(v32, 58088u);
    EXPECT_FALSE(ml_string_extract_u32("no digits", &v32));
    // 99999999999 is above the 32-bit limit of 4294967295, so extraction fails here, while the
    // 64-bit call below accepts the same text.
    EXPECT_FALSE(ml_string_extract_u32("x99999999999", &v32));
    EXPECT_TRUE(ml_string_extract_u64("x99999999999", &v64));
    EXPECT_EQ(v64, 99999999999u);
    EXPECT_TRUE(ml_string_extract_i64("t=-42s", &vi));
    EXPECT_EQ(vi, -42);
    // A minus sign counts only directly before the digits; here 'b' stands between them, so the
    // result is 7.
    EXPECT_TRUE(ml_string_extract_i64("a-b7", &vi));
    EXPECT_EQ(vi, 7);

    struct Split {
        const char *text;
        std::vector<std::string> items;
    } splits[] = {{",a,,b,", {"a", "b"}}, {"", {}}, {",,,", {}}, {"one", {"one"}}, {"a b,c", {"a b", "c"}}};
    for (const Split &c : splits) {
        array *items = ml_string_split(c.text, ',');
        std::vector<std::string> got;
        for (uint64_t i = 0; i < array_get_length(items); ++i) {
            // array_get gives the address of the slot, and the slot holds a char pointer, hence
            // the cast to char ** and the dereference. The text is copied into got before the item
            // is freed.
            char *item = *static_cast<char **>(array_get(items, i));
            got.push_back(item);
            mb_free(item);
        }
        // The items go first, because the array holds the only pointers to them.
        array_destroy(items);
        EXPECT_EQ(got, c.items) << c.text;
    }

    rope *list = rope_create_cstr("a, b ,c");
    rope *gaps = rope_create_cstr("a,,b,");
    rope *features = rope_create_cstr("Dedup, Encryption");
    EXPECT_TRUE(ml_string_in_list(list, "b", S));
    EXPECT_TRUE(ml_string_in_list(list, "c", S));
    // Spaces are removed from the list's items but not from the word, so " b" finds nothing.
    EXPECT_FALSE(ml_string_in_list(list, " b", S));
    EXPECT_TRUE(ml_string_in_list(gaps, "b", S));
    // The gaps in "a,,b," are skipped and do not act as empty items, so an empty word has no
    // match.
    EXPECT_FALSE(ml_string_in_list(gaps, "", S));
    EXPECT_TRUE(ml_string_in_list(features, "ENCRYPTION", I));
    EXPECT_FALSE(ml_string_in_list(features, "ENCRYPTION", S));
    rope_destroy(list);
    rope_destroy(gaps);
    rope_destroy(features);
}

TEST_F(StringsWithBanks, ParseU32List) {
    array *values = nullptr;
    // The empty item between the two colons is skipped, leaving three values; the last is the
    // largest a uint32_t can hold.
    EXPECT_EQ(ml_string_parse_u32_list("1:22::4294967295", ':', &values), nullptr);
    // ASSERT stops the test here, since the reads below would otherwise go through a null array.
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(array_get_length(values), 3u);
    EXPECT_EQ(*static_cast<uint32_t *>(array_get(values, 2)), 4294967295u);
    array_destroy(values);

    values = nullptr;
    ml_error_stack *error = ml_string_parse_u32_list("1,x2,3", ',', &values);
    // The "1" before the bad item was valid, yet no partial array is handed out.
    EXPECT_EQ(values, nullptr);
    ml_error_stack *expected = ml_error_stack_create(ML_ERROR_INVALID, "Bad decimal constant.");
    // The order matters for the comparison: the parser's own text is created first, then the text
    // naming the bad item is pushed on top.
    ml_error_stack_push(expected, "Error parsing \"x2\".");
    EXPECT_TRUE(ml_error_stack_equal(error, expected));
    ml_error_stack_destroy(error);
    ml_error_stack_destroy(expected);
    ml_string_parse_u32_list("1", ',', nullptr);
    // The null out pointer is the only assertion in this test, so the bad list above must have
    // been reported through its error stack alone.
    EXPECT_EQ(messages(), std::vector<std::string>{"pp_array is NULL."});
}

// Turns variadic arguments into the va_list that ml_string_vsnprintf takes. The buffer must
// already hold a terminated string, as the new text goes after it.
bool append(char *buffer, uint64_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = ml_string_vsnprintf(buffer, size, format, args);
    va_end(args);
    return ok;
}

TEST(Strings, FormattingIntoBuffers) {
    char buffer[128];
    EXPECT_STREQ(ml_string_format_u64(UINT64_MAX, buffer), "18446744073709551615");
    EXPECT_STREQ(ml_string_format_u32(7, buffer), "7");
    EXPECT_STREQ(ml_string_format_i64(INT64_MIN, buffer), "-9223372036854775808");
    char small[8] = "ab";
    // "ab1234" and its terminator take 7 of the 8 bytes, leaving room for one more character.
    EXPECT_TRUE(append(small, sizeof(small), "%d", 1234));
    EXPECT_STREQ(small, "ab1234");
    // Only 'x' of "xyz" fits. The call answers false but keeps the shortened, terminated text, so
    // a failed append still changes the buffer.
    EXPECT_FALSE(append(small, sizeof(small), "%s", "xyz"));
    EXPECT_STREQ(small, "ab1234x");
    test_capture::Capture capture;
    // All four bytes are filled and none is NUL, so there is no end to append at within the given
    // size.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_FALSE(append(unterminated, sizeof(unterminated), "x"));
    EXPECT_EQ(messages(), std::vector<std::string>{"String is not correctly terminated or incorrectly sized."});
}

TEST(StringHelpers, QuoteUnquoteFormat) {
    struct Case {
        std::string text, quoted;
    } cases[] = {{"", "\"\""}, {"plain", "\"plain\""}, {"a\"b\\c", "\"a\\\"b\\\\c\""}};
    for (const Case &c : cases) {
        EXPECT_EQ(ml::string::quote(c.text), c.quoted);
        EXPECT_EQ(ml::string::unquote(c.quoted), c.text);
    }
    EXPECT_EQ(ml::string::unquote("\"a\\\"b\" tail"), "a\"b");
    EXPECT_EQ(ml::string::unquote("x"), "x");
    // Without a closing quote the text runs to the end of the input; in the next case the lone
    // backslash at the end is dropped.
    EXPECT_EQ(ml::string::unquote("\"abc"), "abc");
    EXPECT_EQ(ml::string::unquote("\"ab\\"), "ab");
    EXPECT_EQ(ml::string::unquote("not quoted"), "not quoted");
    // The result has 5002 characters, more than vformat's 1024-byte local buffer, so this takes
    // the second formatting pass, while "42" takes the short path.
    std::string big(5000, 'z');
    EXPECT_EQ(ml::string::format("%s-%d", big.c_str(), 5), big + "-5");
    EXPECT_EQ(ml::string::format("%d", 42), "42");
    std::string target;
    // The target is still empty, so no separator is added; the second call puts ", " before "b".
    ml::string::append_with_separator(target, "a", ", ");
    ml::string::append_with_separator(target, "b", ", ");
    EXPECT_EQ(target, "a, b");
}

}  // namespace
