// NUL-terminated string operations and number parsers.
#include "common/runtime/ml_string.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_char.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Compares, searches, edits and splits C strings, and turns text into numbers and back.
// Comparisons share one loop that takes a length limit, and the unsigned parsers share one digit
// loop that takes a base and a maximum. A parser returns nullptr on success or one of these
// constant messages, and stores its value only on success. Text arguments are tested for null
// before use, with a report and a neutral result. The editing functions work in place, so they
// need writable text and never make it longer.
constexpr char kEmptyDecimal[] = "Empty decimal constant.";
constexpr char kBadDecimal[] = "Bad decimal constant.";
constexpr char kLargeDecimal[] = "Decimal constant is too large.";
constexpr char kEmptyHex[] = "Empty hexadecimal constant.";
constexpr char kBadHex[] = "Bad hexadecimal constant.";
constexpr char kLargeHex[] = "Hexadecimal constant is too large.";

// The ctype functions need a value in the range of unsigned char; a plain char may be negative.
unsigned char u(char c) { return static_cast<unsigned char>(c); }

bool case_ok(ml_case mode) {
    if (mode != ML_CASE_SENSITIVE && mode != ML_CASE_INSENSITIVE) {
        ML_FAIL("Invalid case sensitivity argument.");
        return false;
    }
    return true;
}

bool not_null(const char *text) {
    if (text == nullptr) {
        ML_FAIL("NULL string!");
        return false;
    }
    return true;
}

// Compares at most n characters (n = -1: to the end of both strings).
int compare_n(const char *a, const char *b, ml_case mode, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        // The string that ends first sorts first: "ab" against "abc" gives -1. Stopping here also
        // keeps the loop inside both strings when n is larger than either.
        if (x == '\0' || y == '\0') return x == y ? 0 : (x == '\0' ? -1 : 1);
        if (mode == ML_CASE_SENSITIVE) {
            // Compared as signed values, so bytes from 0x80 upwards sort before ASCII: 0xE9 counts
            // as -23 and comes before "a", which is 97.
            signed char sx = static_cast<signed char>(x), sy = static_cast<signed char>(y);
            if (sx != sy) return sx < sy ? -1 : 1;
        } else {
            // This mode compares unsigned values, so its order for bytes from 0x80 upwards can
            // differ from the case-sensitive one. Text sorted in one mode must not be searched in
            // the other.
            unsigned char ux = u(ml_char_to_upper(x)), uy = u(ml_char_to_upper(y));
            if (ux != uy) return ux < uy ? -1 : 1;
        }
    }
    return 0;
}

// Digits only, value * base + digit within max.
const char *parse_unsigned(const char *text, uint64_t length, uint64_t max, unsigned base,
                           uint64_t *value) {
    bool hex = base == 16;
    if (length == 0) return hex ? kEmptyHex : kEmptyDecimal;
    uint64_t v = 0;
    for (uint64_t i = 0; i < length; ++i) {
        char c = text[i];
        bool ok = hex ? ml_char_is_hex_digit(c, ML_HEX_EITHER) : ml_char_is_digit(c);
        if (!ok) return hex ? kBadHex : kBadDecimal;
        uint64_t d = hex ? static_cast<uint64_t>(ml_char_hex_value(c)) : static_cast<uint64_t>(c - '0');
        // Tests v * base + d against max without computing it, since the product could wrap. With
        // max 65535 and the text 65536, v is 6553 and d is 6; (65535 - 6) / 10 is 6552, so the
        // value is refused. For a last digit of 5 the quotient is 6553 and it fits.
        if (v > (max - d) / base) return hex ? kLargeHex : kLargeDecimal;
        v = v * base + d;
    }
    *value = v;
    return nullptr;
}

// The source needs no terminator at the end of the range; the copy gets its own. The caller
// releases it with mb_free.
char *copy_range(const char *text, uint64_t length) {
    char *copy = static_cast<char *>(mb_allocate(length + 1));
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

bool ml_string_equal(const char *a, const char *b, ml_case mode) {
    if (!case_ok(mode) || !not_null(a) || !not_null(b)) return false;
    return compare_n(a, b, mode, UINT64_MAX) == 0;
}

// 0 is also the answer for a null string or an invalid mode, so it means equality only for valid
// arguments.
int ml_string_compare(const char *a, const char *b, ml_case mode) {
    if (!case_ok(mode) || !not_null(a) || !not_null(b)) return 0;
    return compare_n(a, b, mode, UINT64_MAX);
}

// An empty prefix matches any text, because a comparison of 0 characters finds no difference.
bool ml_string_has_prefix(const char *prefix, const char *text, ml_case mode) {
    if (!case_ok(mode) || !not_null(prefix) || !not_null(text)) return false;
    uint64_t n = strlen(prefix);
    return strlen(text) >= n && compare_n(prefix, text, mode, n) == 0;
}

bool ml_string_has_suffix(const char *suffix, const char *text, ml_case mode) {
    if (!case_ok(mode) || !not_null(suffix) || !not_null(text)) return false;
    uint64_t n = strlen(suffix), t = strlen(text);
    // The length test must come first, or the start pointer would lie before the text. For ".txt"
    // in "name.txt" the comparison starts at offset 8 - 4 = 4.
    return t >= n && compare_n(suffix, text + t - n, mode, n) == 0;
}

// Blanks are dropped wherever they occur, also inside an item: "a b, c" holds the items "ab" and
// "c". The word itself is not stripped, so a word with a blank in it cannot match.
bool ml_string_in_list(const rope *list, const char *word, ml_case mode) {
    if (!case_ok(mode) || !not_null(word)) return false;
    const char *p = rope_cstr(list);
    if (p == nullptr) return false;
    // One buffer as long as the whole list has room for the longest possible item and is reused
    // for each.
    char *item = static_cast<char *>(mb_allocate(strlen(p) + 1));
    bool found = false;
    while (!found) {
        uint64_t n = 0;
        for (; *p != '\0' && *p != ','; ++p) {
            if (*p != ' ') item[n++] = *p;
        }
        item[n] = '\0';
        // Empty items, as in "a,,b", are passed over, so an empty word is not found in a list.
        if (n > 0 && compare_n(item, word, mode, UINT64_MAX) == 0) found = true;
        if (*p == '\0') break;
        ++p;
    }
    mb_free(item);
    return found;
}

bool ml_string_contains_char(const char *text, char c) {
    // strchr also finds the terminator, so NUL is ruled out first; it does not count as part of
    // the text.
    return not_null(text) && c != '\0' && strchr(text, c) != nullptr;
}

uint64_t ml_string_count_char(const char *text, char c) {
    if (!not_null(text)) return 0;
    uint64_t n = 0;
    for (; *text; ++text) n += *text == c;
    return n;
}

// Here NUL is allowed and gives a pointer to the terminator, unlike in ml_string_contains_char.
const char *ml_string_find_char(const char *text, char c) {
    return not_null(text) ? strchr(text, c) : nullptr;
}
// An empty pattern is found at the start of the text, as strstr defines it.
const char *ml_string_find(const char *text, const char *pattern) {
    return not_null(text) && not_null(pattern) ? strstr(text, pattern) : nullptr;
}

// Empty text gives true, since it has no character outside the set.
bool ml_string_chars_in_set(const char *text, const char *set) {
    if (!not_null(text) || !not_null(set)) return false;
    for (; *text; ++text) {
        if (strchr(set, *text) == nullptr) return false;
    }
    return true;
}

uint64_t ml_string_length(const char *text) { return not_null(text) ? strlen(text) : 0; }

bool ml_string_is_printable(const char *text) {
    if (!not_null(text)) return false;
    for (; *text; ++text) {
        if (!ml_char_is_printable(*text)) return false;
    }
    return true;
}

bool ml_string_takes_an(const char *word) {
    if (word == nullptr || word[0] == '\0') {
        ML_FAIL("String too small!");
        return false;
    }
    // Only the first letter is looked at, and only in lower case; "h" counts along with the
    // vowels.
    return strchr("aeiouh", word[0]) != nullptr;
}

uint64_t ml_string_count_leading_space(const char *text) {
    if (!not_null(text)) return 0;
    uint64_t n = 0;
    while (text[n] && isspace(u(text[n]))) ++n;
    return n;
}

// Stops at the stop character, at white space or at the end, whichever comes first: "key=val" with
// "=" gives 3.
uint64_t ml_string_token_length(const char *text, char stop) {
    if (!not_null(text)) return 0;
    uint64_t n = 0;
    while (text[n] && text[n] != stop && !isspace(u(text[n]))) ++n;
    return n;
}

void ml_string_to_upper(char *text) {
    if (not_null(text))
        for (; *text; ++text) *text = ml_char_to_upper(*text);
}
void ml_string_to_lower(char *text) {
    if (not_null(text))
        for (; *text; ++text) *text = ml_char_to_lower(*text);
}

// A NUL in from changes nothing, because the loop ends before it reaches the terminator.
void ml_string_replace_char(char *text, char from, char to) {
    if (not_null(text))
        for (; *text; ++text)
            if (*text == from) *text = to;
}

bool ml_string_replace_first_char(char *text, char from, char to) {
    // strchr would find the terminator for NUL, and overwriting that would leave the text without
    // an end.
    if (!not_null(text) || from == '\0') return false;
    char *p = strchr(text, from);
    if (p == nullptr) return false;
    *p = to;
    return true;
}

// A whole run of line breaks becomes one replacement: "a\r\n\r\nb" with a blank gives "a b". The
// write position never passes the read position, so no second buffer is needed.
void ml_string_fold_line_breaks(char *text, char replacement) {
    if (!not_null(text)) return;
    char *out = text;
    for (const char *in = text; *in;) {
        if (*in == '\r' || *in == '\n') {
            while (*in == '\r' || *in == '\n') ++in;
            *out++ = replacement;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

void ml_string_remove_char(char *text, char c) {
    if (!not_null(text)) return;
    char *out = text;
    for (const char *in = text; *in; ++in)
        if (*in != c) *out++ = *in;
    *out = '\0';
}

void ml_string_trim_leading_blanks(char *text) {
    if (!not_null(text)) return;
    uint64_t n = 0;
    while (ml_char_is_blank(text[n])) ++n;
    // The ranges overlap, hence memmove; the extra 1 moves the terminator along with the text.
    if (n) memmove(text, text + n, strlen(text + n) + 1);
}

// The text may consist of blanks alone; n then stops at 0 and the result is empty.
void ml_string_trim_trailing_blanks(char *text) {
    if (!not_null(text)) return;
    uint64_t n = strlen(text);
    while (n > 0 && ml_char_is_blank(text[n - 1])) --n;
    text[n] = '\0';
}

const char *ml_string_parse_u32(const char *text, uint32_t *value) {
    if (!not_null(text)) return kEmptyDecimal;
    uint64_t v;
    // Parsed in 64 bits with the 32-bit limit as the maximum, so the narrowing below loses
    // nothing.
    const char *error = parse_unsigned(text, strlen(text), UINT32_MAX, 10, &v);
    if (error == nullptr) *value = static_cast<uint32_t>(v);
    return error;
}

// Reads a field of fixed width: "20240131" with offset 4 and count 2 gives 1. The offset must not
// lie beyond the end of the text, because the length scan starts there.
const char *ml_string_parse_decimal_part(const char *text, uint64_t offset, uint64_t count,
                                         uint32_t *value) {
    if (!not_null(text)) return kEmptyDecimal;
    if (count == 0) return kEmptyDecimal;
    // Never read past the terminator: a short text is a bad constant.
    uint64_t available = strnlen(text + offset, count);
    if (available < count) return kBadDecimal;
    uint64_t v;
    const char *error = parse_unsigned(text + offset, count, UINT32_MAX, 10, &v);
    if (error == nullptr) *value = static_cast<uint32_t>(v);
    return error;
}

const char *ml_string_parse_u16(const char *text, uint16_t *value) {
    if (!not_null(text)) return kEmptyDecimal;
    uint64_t v;
    const char *error = parse_unsigned(text, strlen(text), UINT16_MAX, 10, &v);
    if (error == nullptr) *value = static_cast<uint16_t>(v);
    return error;
}

const char *ml_string_parse_u64(const char *text, uint64_t *value) {
    if (!not_null(text)) return kEmptyDecimal;
    // The caller's variable can be passed directly, because the digit loop stores the result only
    // after the last digit was accepted.
    return parse_unsigned(text, strlen(text), UINT64_MAX, 10, value);
}

// Takes bare digits; a leading 0x is a bad constant here and is stripped by the _any variants.
const char *ml_string_parse_hex_u64(const char *text, uint64_t *value) {
    if (!not_null(text)) return kEmptyHex;
    return parse_unsigned(text, strlen(text), UINT64_MAX, 16, value);
}

// Built on strtoll, so it accepts leading white space and a plus sign, which the unsigned parsers
// refuse.
const char *ml_string_parse_i64(const char *text, int64_t *value) {
    if (!not_null(text) || text[0] == '\0') return kEmptyDecimal;
    char *end = nullptr;
    // strtoll reports overflow only through errno, so it is cleared for the call and the caller's
    // value is put back afterwards.
    int saved = errno;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    int err = errno;
    errno = saved;
    // Trailing characters are tested before the range, so a number that is both too long and
    // followed by letters is reported as bad, not as too large.
    if (end == text || *end != '\0') return kBadDecimal;
    if (err == ERANGE) return kLargeDecimal;
    *value = v;
    return nullptr;
}

const char *ml_string_parse_u64_any(const char *text, uint64_t *value) {
    if (!not_null(text) || text[0] == '\0') return "Empty numeric constant.";
    // "0x" alone passes an empty string on and is reported as an empty hexadecimal constant.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ml_string_parse_hex_u64(text + 2, value);
    return ml_string_parse_u64(text, value);
}

const char *ml_string_parse_i64_any(const char *text, int64_t *value) {
    if (!not_null(text) || text[0] == '\0') return "Empty numeric constant.";
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        uint64_t v;
        const char *error = ml_string_parse_hex_u64(text + 2, &v);
        // Hexadecimal text gives the bit pattern, so 0xFFFFFFFFFFFFFFFF becomes -1. A minus sign
        // before 0x ends up in the decimal parser, which refuses the x.
        if (error == nullptr) *value = static_cast<int64_t>(v);
        return error;
    }
    return ml_string_parse_i64(text, value);
}

// Accepts an optional minus sign, digits and one decimal point. Exponents and a plus sign are
// invalid characters, so "1e5" fails.
const char *ml_string_parse_double(const char *text, double *value) {
    if (!not_null(text) || text[0] == '\0') return "Empty float constant.";
    // The largest unsigned 64-bit value. The sign is applied only at the end, so the same limit
    // holds for negative numbers.
    constexpr long double kMax = 18446744073709551615.0L;
    const char *p = text;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    long double v = 0;
    for (; *p && *p != '.'; ++p) {
        if (!ml_char_is_digit(*p)) return "Float constant contained invalid character.";
        v = v * 10 + (*p - '0');
        if (v > kMax) return "Float constant too large.";
    }
    if (*p == '.') {
        // Each digit after the point counts a tenth of the one before: 2.75 is built as 2 + 0.7 +
        // 0.05.
        long double weight = 0.1L;
        for (++p; *p; ++p) {
            if (*p == '.') return "Multiple decimals in float constant.";
            if (!ml_char_is_digit(*p)) return "Float constant contained invalid character.";
            v += weight * (*p - '0');
            weight /= 10;
            if (v > kMax) return "Float constant too large.";
        }
    }
    *value = static_cast<double>(negative ? -v : v);
    return nullptr;
}

namespace {

// Finds the first run of digits (with a leading '-' when allowed) and hands
// a copy of it to the parser.
template <typename T, typename Parse>
bool extract(const char *text, bool allow_minus, T *value, Parse parse) {
    if (!not_null(text)) return false;
    const char *p = text;
    while (*p) {
        if (ml_char_is_digit(*p)) break;
        // A minus sign counts only directly before a digit, so "a-b-12" gives -12. In the unsigned
        // variants the sign is skipped and the same text gives 12.
        if (allow_minus && *p == '-' && ml_char_is_digit(p[1])) break;
        ++p;
    }
    if (*p == '\0') return false;
    const char *end = p + (*p == '-' ? 1 : 0);
    while (ml_char_is_digit(*end)) ++end;
    // The parsers read up to a terminator, so the digits are copied out of the surrounding text
    // first.
    char *run = copy_range(p, static_cast<uint64_t>(end - p));
    // Only the first run is tried. If it is too large the result is false, even when a smaller
    // number follows.
    bool ok = parse(run, value) == nullptr;
    mb_free(run);
    return ok;
}

}  // namespace

bool ml_string_extract_u32(const char *text, uint32_t *value) {
    return extract(text, false, value, ml_string_parse_u32);
}
bool ml_string_extract_u64(const char *text, uint64_t *value) {
    return extract(text, false, value, ml_string_parse_u64);
}
bool ml_string_extract_i64(const char *text, int64_t *value) {
    return extract(text, true, value, ml_string_parse_i64);
}

// Empty items are left out: ",a,,b," gives "a" and "b". The array holds pointers to separate
// copies, so the caller frees each item with mb_free and then destroys the array. Null text gives
// an empty array, not nullptr.
array *ml_string_split(const char *text, char separator) {
    array *items = array_create(sizeof(char *));
    if (!not_null(text)) return items;
    const char *p = text;
    while (*p) {
        const char *end = p;
        while (*end && *end != separator) ++end;
        if (end > p) {
            char *item = copy_range(p, static_cast<uint64_t>(end - p));
            array_append(items, &item);
        }
        // Steps over the separator, but stays on the terminator so that the outer loop ends.
        p = *end ? end + 1 : end;
    }
    return items;
}

// On success the caller owns the new array of uint32_t values; on failure the output is nullptr
// and the error names the first bad item. Text without items gives an empty array.
ml_error_stack *ml_string_parse_u32_list(const char *text, char separator, array **out) {
    if (out == nullptr) {
        ML_FAIL("pp_array is NULL.");
        return nullptr;
    }
    *out = nullptr;
    array *items = ml_string_split(text, separator);
    array *values = array_create(sizeof(uint32_t));
    ml_error_stack *error = nullptr;
    uint64_t n = array_get_length(items);
    for (uint64_t i = 0; i < n; ++i) {
        char *item = *static_cast<char **>(array_get(items, i));
        uint32_t v = 0;
        // After the first error the loop goes on without parsing, because the remaining items
        // still have to be freed.
        const char *message = error ? nullptr : ml_string_parse_u32(item, &v);
        if (error == nullptr && message != nullptr) {
            error = ml_error_stack_create(ML_ERROR_INVALID, "%s", message);
            ml_error_stack_push(error, "Error parsing \"%s\".", item);
        } else if (error == nullptr) {
            array_append(values, &v);
        }
        mb_free(item);
    }
    // Releases only the array of pointers; the strings were freed one by one in the loop.
    array_destroy(items);
    if (error != nullptr) {
        array_destroy(values);
    } else {
        *out = values;
    }
    return error;
}

// The buffer must have room for 30 bytes; the largest value needs 20 digits and a terminator.
// Returning the buffer lets the call stand inside an expression.
char *ml_string_format_u64(uint64_t value, char *buffer) {
    snprintf(buffer, 30, "%lu", static_cast<unsigned long>(value));
    return buffer;
}
char *ml_string_format_u32(uint32_t value, char *buffer) {
    snprintf(buffer, 30, "%lu", static_cast<unsigned long>(value));
    return buffer;
}
char *ml_string_format_i64(int64_t value, char *buffer) {
    snprintf(buffer, 30, "%ld", static_cast<long>(value));
    return buffer;
}

// Appends to the text already in the buffer, so the buffer must hold a terminated string, if only
// an empty one, before the first call.
bool ml_string_vsnprintf(char *buffer, uint64_t size, const char *format, va_list args) {
    uint64_t used = strnlen(buffer, size);
    // strnlen returns size when it finds no terminator, and then there is no known place to
    // append.
    if (used >= size) {
        ML_FAIL("String is not correctly terminated or incorrectly sized.");
        return false;
    }
    int n = vsnprintf(buffer + used, size - used, format, args);
    // vsnprintf returns the length it wanted to write. With size 8 and "abc" present, 5 bytes are
    // left: 4 more characters fit, while 5 give false and leave a shortened but terminated text.
    return n >= 0 && static_cast<uint64_t>(n) < size - used;
}
