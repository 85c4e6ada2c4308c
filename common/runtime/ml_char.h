// ASCII character classes, case mapping, and decimal, hexadecimal and base64
// digits. Bytes of 128 and above are never letters, digits or blanks.
#pragma once

#include <stdint.h>

// Letter cases accepted by ml_char_is_hex_digit.
enum {
    ML_HEX_LOWER = 45,
    ML_HEX_UPPER = 23,
    ML_HEX_EITHER = 109,
};

bool ml_char_is_digit(char c);
bool ml_char_is_letter(char c);
bool ml_char_is_upper(char c);
bool ml_char_is_lower(char c);
bool ml_char_is_printable(char c);  // 32 to 126
bool ml_char_is_blank(char c);      // space or tab
char ml_char_to_upper(char c);
char ml_char_to_lower(char c);
char ml_char_from_digit(int value);  // value + '0', unchecked
int ml_char_digit_value(char c);     // c - '0', unchecked
bool ml_char_is_hex_digit(char c, int letter_case);
char ml_char_hex_digit(int value, bool upper);
// 0-15; anything else is an assertion and gives 100.
int ml_char_hex_value(char c);
bool ml_char_is_base64(char c);
char ml_char_base64_digit(int value);
int ml_char_base64_value(char c);
