// ASCII character operations.
#include "common/runtime/ml_char.h"

#include "common/runtime/ml_assertion.h"

namespace {
// Classifies and converts single characters by comparing them with ASCII ranges, without
// consulting a locale. The digit conversions build on those classes, and the hexadecimal and
// base64 decoders assert on other input and then return a fallback. Because char may be signed,
// this cast makes bytes from 128 up compare as large values instead of negative ones.
unsigned char u(char c) { return static_cast<unsigned char>(c); }
// A digit's index is its value, so this order must agree with the ranges in ml_char_base64_value.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

bool ml_char_is_digit(char c) { return c >= '0' && c <= '9'; }
bool ml_char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ml_char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ml_char_is_letter(char c) { return ml_char_is_upper(c) || ml_char_is_lower(c); }
bool ml_char_is_printable(char c) { return u(c) >= 32 && u(c) <= 126; }
bool ml_char_is_blank(char c) { return c == ' ' || c == '\t'; }
char ml_char_to_upper(char c) { return ml_char_is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char ml_char_to_lower(char c) { return ml_char_is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char ml_char_from_digit(int value) { return static_cast<char>(value + '0'); }
int ml_char_digit_value(char c) { return c - '0'; }

bool ml_char_is_hex_digit(char c, int letter_case) {
    bool lower = c >= 'a' && c <= 'f', upper = c >= 'A' && c <= 'F';
    switch (letter_case) {
        case ML_HEX_LOWER: return ml_char_is_digit(c) || lower;
        case ML_HEX_UPPER: return ml_char_is_digit(c) || upper;
        case ML_HEX_EITHER: return ml_char_is_digit(c) || lower || upper;
        default:
            ML_FAIL("Bad case options argument.");
            return false;
    }
}

// The value is not checked: 11 with upper set gives 'B', while 16 would give 'G'.
char ml_char_hex_digit(int value, bool upper) {
    if (value < 10) return static_cast<char>('0' + value);
    return static_cast<char>((upper ? 'A' : 'a') + value - 10);
}

// The fallback of 100 lies outside 0 to 15, so a caller can tell it from a digit.
int ml_char_hex_value(char c) {
    if (ml_char_is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    ML_FAIL("Bad argument.");
    return 100;
}

bool ml_char_is_base64(char c) {
    return ml_char_is_letter(c) || ml_char_is_digit(c) || c == '+' || c == '/';
}

char ml_char_base64_digit(int value) {
    if (value < 0 || value > 63) {
        ML_FAIL("Argument not in [0,63].");
        return 0;
    }
    return kBase64[value];
}

// 'b' gives 27 and '0' gives 52. The fallback 0 is also the value of 'A', and the padding
// character '=' is rejected too.
int ml_char_base64_value(char c) {
    if (ml_char_is_upper(c)) return c - 'A';
    if (ml_char_is_lower(c)) return c - 'a' + 26;
    if (ml_char_is_digit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    ML_FAIL("Argument is not a base64 digit.");
    return 0;
}
