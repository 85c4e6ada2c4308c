// Size, time and number conversions, and the leak report.
#include "common/runtime/misc.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/ot.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

// Converts sizes, times, hexadecimal and numbers to and from text, with rounding and prime helpers
// and a leak report alongside. The suffix parsers share one path: the input is copied into a Text,
// split_size or split_time cuts the suffix and picks a multiplier, and the remaining digits are
// parsed and multiplied with an overflow check. These parsers return null on success and an error
// text otherwise, and they set the output to 0 first. The formatters write into a buffer of the
// caller, which must hold MISC_TEXT_SIZE characters, and return it.
constexpr char kSizeLarge[] = "Size is too large after applying suffix.";
constexpr char kSizeSmall[] = "Size is too small after applying suffix.";
constexpr char kTimeLarge[] = "Time is too large after applying suffix.";
constexpr char kTimeSmall[] = "Time is too small after applying suffix.";

// A writable copy of a text, cut from its end as suffixes are taken off.
class Text {
public:
    // Texts of up to 63 characters fit in small_ with their terminator; longer ones come from the
    // memory bank.
    explicit Text(const char *text) : size_(strlen(text)) {
        data_ = size_ < sizeof(small_) ? small_ : static_cast<char *>(mb_allocate(size_ + 1));
        memcpy(data_, text, size_ + 1);
    }
    ~Text() {
        if (data_ != small_) mb_free(data_);
    }
    // data_ may point into the object itself, so a member-wise copy would point into the other
    // object's buffer or free the same block twice.
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    size_t size() const { return size_; }
    char operator[](size_t i) const { return data_[i]; }
    // Only for shortening: the buffer is not enlarged, so n must not exceed the current size.
    void resize(size_t n) {
        size_ = n;
        data_[n] = '\0';
    }
    const char *c_str() const { return data_; }

private:
    char small_[64];
    char *data_;
    size_t size_;
};

// Ignores case, so "10kb" ends with "KB". The casts are needed because toupper() is undefined for
// negative char values other than EOF.
bool ends_with(const Text &text, const char *suffix) {
    size_t n = strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (toupper(static_cast<unsigned char>(text[text.size() - n + i])) !=
            toupper(static_cast<unsigned char>(suffix[i])))
            return false;
    }
    return true;
}

// Chooses the size multiplier by the text's ending and cuts the suffix.
void split_size(Text &text, uint64_t *multiplier) {
    // A single character is left alone, so "K" reaches the number parser as it stands instead of
    // becoming an empty text.
    if (text.size() <= 1) return;
    static const struct {
        const char *one;
        const char *two;
        uint64_t value;
    } units[] = {{"K", "KB", uint64_t{1} << 10}, {"M", "MB", uint64_t{1} << 20},
                 {"G", "GB", uint64_t{1} << 30}, {"T", "TB", uint64_t{1} << 40},
                 {"P", "PB", uint64_t{1} << 50}};
    bool matched = false;
    for (const auto &u : units) {
        if (ends_with(text, u.one) || ends_with(text, u.two)) {
            *multiplier = u.value;
            matched = true;
            break;
        }
    }
    // A bare "B" overrides the caller's default: with a default multiplier of 1024, "12" means
    // 12288 but "12B" means 12. Without any suffix the multiplier keeps the value the caller put
    // in.
    if (!matched && ends_with(text, "B")) *multiplier = 1;
    // Two-letter suffixes are tried first, because cutting only the "B" from "12KB" would leave
    // "12K" for the number parser.
    for (const auto &u : units) {
        if (ends_with(text, u.two)) {
            text.resize(text.size() - 2);
            return;
        }
    }
    if (ends_with(text, "B") || ends_with(text, "K") || ends_with(text, "M") ||
        ends_with(text, "G") || ends_with(text, "T") || ends_with(text, "P"))
        text.resize(text.size() - 1);
}

// Chooses the time multiplier by the text's ending and cuts the suffix; the
// first match wins.
void split_time(Text &text, uint64_t *multiplier) {
    *multiplier = 1;
    if (text.size() < 2) return;
    static const struct {
        const char *suffix;
        uint64_t value;
    } units[] = {{"s", 1},     {"sec", 1},   {"m", 60},    {"min", 60},
                 {"h", 3600},  {"hr", 3600}, {"d", 86400}, {"day", 86400}};
    // The eight suffixes end in eight different letters, so a text matches at most one of them.
    // "5min" does not match "m", for instance, because its last letter is "n".
    for (const auto &u : units) {
        if (ends_with(text, u.suffix)) {
            text.resize(text.size() - strlen(u.suffix));
            *multiplier = u.value;
            return;
        }
    }
}

const char *multiply_unsigned(const char *text, uint64_t multiplier, uint64_t *out,
                              const char *large) {
    uint64_t value = 0;
    const char *error = ml_string_parse_u64(text, &value);
    if (error != nullptr) return error;
    uint64_t product;
    // The product is checked before it is stored, so on overflow the caller's output keeps the 0
    // set at the start. For example, 16384P is 2 to the power 64 and is just too large.
    if (__builtin_mul_overflow(value, multiplier, &product)) return large;
    *out = product;
    return nullptr;
}

const char *multiply_signed(const char *text, uint64_t multiplier, int64_t *out,
                            const char *small, const char *large) {
    int64_t value = 0;
    const char *error = ml_string_parse_i64(text, &value);
    if (error != nullptr) return error;
    int64_t product;
    // The multiplier is positive and at most 2 to the power 50, so the cast is exact and the sign
    // of value alone tells which limit was passed.
    if (__builtin_mul_overflow(value, static_cast<int64_t>(multiplier), &product))
        return value < 0 ? small : large;
    *out = product;
    return nullptr;
}

// Gives -1 for a character that is not a hexadecimal digit, which misc_hextobin_buf uses as its
// validity test.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Ordered from largest to smallest and matched by index with kSizeNames, so the loops below pick
// the largest unit that fits.
constexpr uint64_t kSizeUnits[] = {uint64_t{1} << 50, uint64_t{1} << 40, uint64_t{1} << 30,
                                   uint64_t{1} << 20, uint64_t{1} << 10};
constexpr const char *kSizeNames[] = {"P", "T", "G", "M", "K"};

}  // namespace

const char *misc_parse_size(const char *text, uint64_t default_multiplier, uint64_t *out) {
    *out = 0;
    // Null goes straight to the number parser, because Text calls strlen() on its argument.
    if (text == nullptr) return ml_string_parse_u64(text, out);
    Text t(text);
    uint64_t multiplier = default_multiplier;
    split_size(t, &multiplier);
    return multiply_unsigned(t.c_str(), multiplier, out, kSizeLarge);
}

const char *misc_parse_size_signed(const char *text, int64_t *out) {
    *out = 0;
    if (text == nullptr) return ml_string_parse_i64(text, out);
    Text t(text);
    uint64_t multiplier = 1;
    split_size(t, &multiplier);
    return multiply_signed(t.c_str(), multiplier, out, kSizeSmall, kSizeLarge);
}

const char *misc_parse_time(const char *text, uint64_t *out) {
    *out = 0;
    if (text == nullptr) return ml_string_parse_u64(text, out);
    Text t(text);
    uint64_t multiplier;
    split_time(t, &multiplier);
    return multiply_unsigned(t.c_str(), multiplier, out, kTimeLarge);
}

const char *misc_parse_time_signed(const char *text, int64_t *out) {
    *out = 0;
    if (text == nullptr) return ml_string_parse_i64(text, out);
    Text t(text);
    uint64_t multiplier;
    split_time(t, &multiplier);
    return multiply_signed(t.c_str(), multiplier, out, kTimeSmall, kTimeLarge);
}

// Accepts octal digits only, without spaces or a sign, and reports a bad length, a bad character
// or an overflow as all ones.
uint64_t misc_parse_octal(const char *bytes, uint64_t length) {
    if (length < 1 || length > 23) return ~uint64_t{0};
    uint64_t value = 0;
    for (uint64_t i = 0; i < length; ++i) {
        char c = bytes[i];
        if (c < '0' || c > '7') return ~uint64_t{0};
        // Multiplying by 8 shifts three bits out at the top, so value must fit in the lower 61
        // bits before the next digit is added.
        if (value > (~uint64_t{0} >> 3)) return ~uint64_t{0};
        value = value * 8 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

const char *misc_hextobin_buf(const char *hex, uint64_t length, void *out, uint64_t out_size) {
    if (out_size < length / 2) return "Output buffer too small.";
    if (length % 2 != 0) return "Expecting an even number of hexadecimal digits.";
    // All digits are checked before the first byte is written, so a rejected text leaves the
    // output untouched.
    for (uint64_t i = 0; i < length; ++i) {
        if (hex_digit(hex[i]) < 0) return "Value must consist only of hexadecimal digits.";
    }
    auto *o = static_cast<unsigned char *>(out);
    for (uint64_t i = 0; i < length; i += 2)
        o[i / 2] = static_cast<unsigned char>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1]));
    return nullptr;
}

const char *misc_hextobin(const char *hex, uint64_t length, rope *out) {
    if (!rope_is_empty(out)) {
        ML_FAIL("misc_hextobin: Argument rope is not empty.");
        return "misc_hextobin: Argument rope is not empty.";
    }
    // An odd length rounds down here and is then refused by misc_hextobin_buf, after which the
    // rope is cleared again. On failure the caller therefore gets back an empty rope.
    rope_resize(out, length / 2);
    const char *error = misc_hextobin_buf(hex, length, rope_data(out), length / 2);
    if (error != nullptr) rope_clear(out);
    return error;
}

char *misc_bintohex_buf(const void *bytes, uint64_t count, char *out, uint64_t out_size) {
    // Dividing out_size avoids the overflow that 2 * count could have. No terminator is written,
    // so a caller that needs a C string must add one, as misc_hex_dump does.
    if (out_size / 2 < count) {
        ML_FAIL("Output buffer too short.");
        return out;
    }
    static const char digits[] = "0123456789ABCDEF";
    const auto *b = static_cast<const unsigned char *>(bytes);
    for (uint64_t i = 0; i < count; ++i) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    return out;
}

void misc_bintohex(const void *bytes, uint64_t count, rope *out) {
    rope_resize(out, 2 * count);
    misc_bintohex_buf(bytes, count, rope_data(out), 2 * count);
}

char *misc_size_text(uint64_t value, char *buffer) {
    for (int i = 0; i < 5; ++i) {
        // A unit is used only from ten of it upwards, which limits the loss from rounding down. So
        // 10239 gives "10239 bytes", 10240 gives "10K", and 1048576 gives "1024K" rather than
        // "1M".
        if (value >= 10 * kSizeUnits[i]) {
            snprintf(buffer, MISC_TEXT_SIZE, "%lu%s",
                     static_cast<unsigned long>(value / kSizeUnits[i]), kSizeNames[i]);
            return buffer;
        }
    }
    snprintf(buffer, MISC_TEXT_SIZE, "%lu%s", static_cast<unsigned long>(value), " bytes");
    return buffer;
}

char *misc_size_text_signed(int64_t value, char *buffer) {
    for (int i = 0; i < 5; ++i) {
        // A negative value is below each limit, so it is printed in plain bytes whatever its
        // magnitude.
        if (value >= static_cast<int64_t>(10 * kSizeUnits[i])) {
            snprintf(buffer, MISC_TEXT_SIZE, "%ld%s",
                     static_cast<long>(value / static_cast<int64_t>(kSizeUnits[i])),
                     kSizeNames[i]);
            return buffer;
        }
    }
    snprintf(buffer, MISC_TEXT_SIZE, "%ld bytes", static_cast<long>(value));
    return buffer;
}

rope *misc_size_rope(uint64_t value) {
    char buffer[MISC_TEXT_SIZE];
    // The limit equals ten of the smallest unit, so misc_size_text is only called when it will
    // choose a unit and the word "bytes" never appears in the rope.
    if (value < 10240) return rope_create_printf("%lu", static_cast<unsigned long>(value));
    return rope_create_cstr(misc_size_text(value, buffer));
}

char *misc_size_exact_text(uint64_t value, char *buffer) {
    // Zero is divisible by each unit and would come out as "0P" without this test.
    if (value != 0) {
        for (int i = 0; i < 5; ++i) {
            // Only exact multiples get a suffix, so nothing is lost: 2048 gives "2K", 1572864
            // gives "1536K" and 1536 stays "1536".
            if (value % kSizeUnits[i] == 0) {
                snprintf(buffer, MISC_TEXT_SIZE, "%lu%s",
                         static_cast<unsigned long>(value / kSizeUnits[i]), kSizeNames[i]);
                return buffer;
            }
        }
    }
    snprintf(buffer, MISC_TEXT_SIZE, "%lu", static_cast<unsigned long>(value));
    return buffer;
}

char *misc_size_exact_text_signed(int64_t value, char *buffer) {
    if (value != 0) {
        for (int i = 0; i < 5; ++i) {
            auto unit = static_cast<int64_t>(kSizeUnits[i]);
            // The remainder of a negative multiple is also 0, so -2048 gives "-2K".
            if (value % unit == 0) {
                snprintf(buffer, MISC_TEXT_SIZE, "%ld%s", static_cast<long>(value / unit),
                         kSizeNames[i]);
                return buffer;
            }
        }
    }
    snprintf(buffer, MISC_TEXT_SIZE, "%ld", static_cast<long>(value));
    return buffer;
}

char *misc_time_text(uint64_t seconds, char *buffer) {
    auto s = static_cast<unsigned long>(seconds);
    // Zero is handled first, as it would otherwise count as whole days. The largest unit that
    // divides exactly is used: 7200 gives "2h", 5400 gives "90m" and 90 gives "90s".
    if (s == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%lus", s);
    else if (s % 86400 == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%lud", s / 86400);
    else if (s % 3600 == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%luh", s / 3600);
    else if (s % 60 != 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%lus", s);
    else
        snprintf(buffer, MISC_TEXT_SIZE, "%lum", s / 60);
    return buffer;
}

char *misc_time_text_signed(int64_t seconds, char *buffer) {
    auto s = static_cast<long>(seconds);
    if (s == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%lds", s);
    else if (s % 86400 == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%ldd", s / 86400);
    else if (s % 3600 == 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%ldh", s / 3600);
    else if (s % 60 != 0)
        snprintf(buffer, MISC_TEXT_SIZE, "%lds", s);
    else
        snprintf(buffer, MISC_TEXT_SIZE, "%ldm", s / 60);
    return buffer;
}

const char *misc_ascii_name(uint32_t code) {
    static const char *const names[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    // Only control characters have names; printable characters and codes above 127 give an empty
    // string, not null.
    if (code < 32) return names[code];
    if (code == 127) return "DEL";
    return "";
}

uint64_t misc_calcpad_size(uint64_t length, uint64_t multiple) {
    if (multiple == 0) {
        ML_FAIL("misc.calcpad: Arg.");
        return 0;
    }
    uint64_t rest = length % multiple;
    // The number of bytes to add, not the padded length: length 13 with multiple 8 gives 3, and
    // length 16 gives 0 instead of a whole extra block.
    uint64_t pad = rest == 0 ? 0 : multiple - rest;
    ML_ASSERT(pad < multiple, "misc.calcpad: Pad.");
    ML_ASSERT((length + pad) % multiple == 0, "misc.calcpad: Result.");
    return pad;
}

uint32_t misc_calcpad(uint32_t length, uint32_t multiple) {
    if (multiple == 0) {
        ML_FAIL("misc.calcpad: Arg.");
        return 0;
    }
    uint32_t rest = length % multiple;
    uint32_t pad = rest == 0 ? 0 : multiple - rest;
    ML_ASSERT(pad < multiple, "misc.calcpad: Pad.");
    ML_ASSERT(static_cast<uint32_t>(length + pad) % multiple == 0, "misc.calcpad: Result.");
    return pad;
}

uint64_t misc_div_round_up_size(uint64_t a, uint64_t b, uint64_t *remainder) {
    if (b == 0) {
        ML_FAIL("Divide by zero.");
        return 0;
    }
    uint64_t r = a % b;
    if (remainder != nullptr) *remainder = r;
    // Adds one for a remainder instead of adding b - 1 to a beforehand, which could overflow. For
    // example, 10 by 4 gives 3 with remainder 2.
    return a / b + (r != 0 ? 1 : 0);
}

uint32_t misc_div_round_up(uint32_t a, uint32_t b, uint32_t *remainder) {
    uint64_t r = 0;
    // Computed in 64 bits and narrowed without loss, since the rounded quotient of two 32-bit
    // numbers never exceeds the dividend.
    auto q = static_cast<uint32_t>(misc_div_round_up_size(a, b, &r));
    if (remainder != nullptr) *remainder = static_cast<uint32_t>(r);
    return q;
}

uint64_t misc_round_down_size(uint64_t a, uint64_t b) {
    if (b == 0) {
        ML_FAIL("Divide by zero.");
        return a;
    }
    uint64_t result = a - a % b;
    ML_ASSERT(result % b == 0, "Number has not been rounded.");
    ML_ASSERT(result <= a, "Number larger than expected.");
    return result;
}

uint64_t misc_round_up_size(uint64_t a, uint64_t b) {
    if (b == 0) {
        ML_FAIL("Divide by zero.");
        return a;
    }
    uint64_t rest = a % b;
    if (rest == 0) return a;
    uint64_t result;
    // Near the top of the range the next multiple may not fit in 64 bits; then the failure is
    // reported and a comes back unrounded.
    if (__builtin_add_overflow(a, b - rest, &result)) {
        ML_FAIL("Number smaller than expected.");
        return a;
    }
    ML_ASSERT(result % b == 0, "Number has not been rounded.");
    return result;
}

uint32_t misc_round_down(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(misc_round_down_size(a, b));
}

uint32_t misc_round_up(uint32_t a, uint32_t b) {
    uint64_t result = misc_round_up_size(a, b);
    // The 64-bit sum cannot wrap for 32-bit inputs, so the limit is tested here. Rounding
    // 4294967295 up to a multiple of 2 gives 4294967296, which is reported as a failure.
    if (result > UINT32_MAX) {
        ML_FAIL("Number smaller than expected.");
        return a;
    }
    return static_cast<uint32_t>(result);
}

bool misc_in_circular_range_size(uint64_t a, uint64_t b, uint64_t c) {
    // The range includes a and excludes b. When a is larger than b it wraps past the top: from 10
    // to 3, both 12 and 1 are inside and 5 is not. Equal bounds mean the full circle, so each c is
    // inside.
    if (a < b) return a <= c && c < b;
    return c >= a || c < b;
}

bool misc_in_circular_range(uint32_t a, uint32_t b, uint32_t c) {
    return misc_in_circular_range_size(a, b, c);
}

bool misc_is_doubling(uint64_t a, uint64_t b, uint64_t c) {
    // Doubling 0 stays at 0 and the loop would not end, so this case is answered separately.
    if (a == 0) return c == 0 && c <= b;
    for (uint64_t v = a; v <= b; v *= 2) {
        if (v == c) return true;
        // Stops before v *= 2 could wrap around to a small number and go on matching. With a = 3
        // and b = 20 the values tried are 3, 6 and 12.
        if (v > UINT64_MAX / 2) break;
    }
    return false;
}

int misc_sign(int64_t value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }
// Only a flag of exactly 1 selects x; other nonzero values select y.
uint64_t misc_select(int flag, uint64_t x, uint64_t y) { return flag == 1 ? x : y; }
double misc_log2(double value) { return log(value) / log(2.0); }

uint32_t misc_ipow(uint32_t base, uint32_t exponent) {
    uint32_t result = 1;
    // Unsigned multiplication wraps modulo 2 to the power 32, so 2 to the power 32 gives 0 with no
    // report.
    for (uint32_t i = 0; i < exponent; ++i) result *= base;
    return result;
}

uint32_t misc_digit_count(uint64_t value) {
    // Starts at 1 so that 0 counts as one digit.
    uint32_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

bool misc_is_odd_prime(uint64_t value) {
    // Meant for odd input: only odd divisors are tried, so callers sort out even numbers first.
    // The values 3, 5 and 7 need no division.
    if (value < 9) return true;
    // The test d <= value / d stands for d * d <= value without the overflow the product could
    // have near the top of the range.
    for (uint64_t d = 3; d <= value / d; d += 2) {
        if (value % d == 0) return false;
    }
    return true;
}

bool misc_is_prime(uint64_t value) {
    if (value < 4) return true;
    if (value % 2 == 0) return false;
    return misc_is_odd_prime(value);
}

uint64_t misc_find_nearest_prime(uint64_t n) {
    if (n < 4 || (n % 2 == 1 && misc_is_odd_prime(n))) return n;
    for (uint64_t i = 1; i < n; ++i) {
        // Looks outward from n and tries the upper neighbour first, so a tie goes to the larger
        // prime: 9 gives 11, although 7 is just as near. The test up > n drops sums that have
        // wrapped.
        uint64_t up = n + i, down = n - i;
        if (up > n && up % 2 == 1 && misc_is_odd_prime(up)) return up;
        if (down == 3) return 3;
        if (down % 2 == 1 && misc_is_odd_prime(down)) return down;
    }
    ML_FAIL("misc_find_nearest_prime: Can't find nearest prime.");
    return n;
}

int32_t misc_inverse_mod_65536(uint16_t value) {
    if (value == 0) {
        ML_FAIL("Divide by zero.");
        return 0;
    }
    // Extended Euclid, keeping t * value congruent to r modulo 65536 at each step. For an odd
    // value the last nonzero remainder is 1, so old_t ends as the inverse.
    int64_t old_r = 65536, r = value, old_t = 0, t = 1;
    while (r != 0) {
        int64_t q = old_r / r;
        int64_t next_r = old_r - q * r;
        old_r = r;
        r = next_r;
        int64_t next_t = old_t - q * t;
        old_t = t;
        t = next_t;
    }
    // The result may be negative and then still has to be reduced by the caller: 3 gives -21845,
    // which is 43691 modulo 65536, and 3 * 43691 = 131073 leaves 1.
    return static_cast<int32_t>(old_t);
}

void ml_memory_leak_report(const mb_bank *bank, bool dump, const char *label) {
    uint64_t count = mb_block_count(bank);
    // An empty bank writes nothing to the log.
    if (count == 0) return;
    if (dump) {
        char report[ML_ASSERTION_REPORT_SIZE];
        memset(report, 0, sizeof(report));
        ot_dmp(bank, report);
        // The dump can be empty even though blocks remain, as with a bank that keeps no list of
        // them, so it is logged only when it has text. The count below is logged either way.
        if (report[0] != '\0') low_log_printf(LOW_LOG_WARNING, param_low_log_id(), "%s", report);
    }
    low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                   "%s\nA memory leak was detected just before termination.\n"
                   "The memory bank still contains %lu block(s).",
                   label ? label : "", static_cast<unsigned long>(count));
}

void misc_hex_dump(o_stream *out, const char *prefix, uint64_t start, const void *bytes,
                   uint64_t length) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    // Room for 32 bytes as 64 digits plus the terminator. The size passed on leaves out the last
    // place, which is kept for that terminator.
    char hex[65];
    for (uint64_t at = 0; at < length; at += 32) {
        uint64_t n = length - at < 32 ? length - at : 32;
        misc_bintohex_buf(b + at, n, hex, sizeof hex - 1);
        hex[2 * n] = '\0';
        // The offset counts from start, so the caller can show file positions instead of buffer
        // positions. A final line of fewer than 32 bytes is printed short, without padding.
        os_printf(out, "%s  %08lx  %s\n", prefix, static_cast<unsigned long>(start + at), hex);
    }
    // The closing blank line is written even when length is 0.
    os_write_str(out, "\n");
}
