// Operations on NUL-terminated byte strings: comparison with a case option,
// searches, in-place edits, number parsing with fixed message texts,
// splitting and bounded formatting. Parsers answer NULL on success and a
// fixed message text otherwise, writing the result only on success. Misuse
// (NULL strings, bad options) is an assertion. No shared state.
#pragma once

#include <stdarg.h>
#include <stdint.h>

struct array;
struct ml_error_stack;
struct rope;

// Case option of the comparing operations.
typedef uint32_t ml_case;
constexpr ml_case ML_CASE_SENSITIVE = 0x727E2EDC;
constexpr ml_case ML_CASE_INSENSITIVE = 0x7A79488A;

bool ml_string_equal(const char *a, const char *b, ml_case mode);
// Sensitive: bytes as signed values; insensitive: upper-cased bytes as
// unsigned values. A prefix sorts first.
int ml_string_compare(const char *a, const char *b, ml_case mode);
bool ml_string_has_prefix(const char *prefix, const char *text, ml_case mode);
bool ml_string_has_suffix(const char *suffix, const char *text, ml_case mode);
// The word equals one item of the comma-separated list, spaces removed from
// the items; empty items are skipped.
bool ml_string_in_list(const rope *list, const char *word, ml_case mode);
bool ml_string_contains_char(const char *text, char c);
uint64_t ml_string_count_char(const char *text, char c);
const char *ml_string_find_char(const char *text, char c);
const char *ml_string_find(const char *text, const char *pattern);
bool ml_string_chars_in_set(const char *text, const char *set);
uint64_t ml_string_length(const char *text);
bool ml_string_is_printable(const char *text);
// Article choice: the first character is one of "aeiouh".
bool ml_string_takes_an(const char *word);
uint64_t ml_string_count_leading_space(const char *text);
uint64_t ml_string_token_length(const char *text, char stop);

void ml_string_to_upper(char *text);
void ml_string_to_lower(char *text);
void ml_string_replace_char(char *text, char from, char to);
bool ml_string_replace_first_char(char *text, char from, char to);
// Every run of '\r' and '\n' becomes one replacement character.
void ml_string_fold_line_breaks(char *text, char replacement);
void ml_string_remove_char(char *text, char c);
void ml_string_trim_leading_blanks(char *text);
void ml_string_trim_trailing_blanks(char *text);

const char *ml_string_parse_u32(const char *text, uint32_t *value);
const char *ml_string_parse_decimal_part(const char *text, uint64_t offset, uint64_t count,
                                         uint32_t *value);
const char *ml_string_parse_u16(const char *text, uint16_t *value);
const char *ml_string_parse_u64(const char *text, uint64_t *value);
const char *ml_string_parse_i64(const char *text, int64_t *value);
const char *ml_string_parse_hex_u64(const char *text, uint64_t *value);
const char *ml_string_parse_u64_any(const char *text, uint64_t *value);
const char *ml_string_parse_i64_any(const char *text, int64_t *value);
const char *ml_string_parse_double(const char *text, double *value);

bool ml_string_extract_u32(const char *text, uint32_t *value);
bool ml_string_extract_u64(const char *text, uint64_t *value);
bool ml_string_extract_i64(const char *text, int64_t *value);
// New array of char* items, each a new string from the default bank; the
// caller frees the items and destroys the array.
array *ml_string_split(const char *text, char separator);
// New array of u32 in *out; on a bad item an ML_ERROR_INVALID stack and
// *out stays NULL.
ml_error_stack *ml_string_parse_u32_list(const char *text, char separator, array **out);
// Decimal text into buffer (at most 30 bytes used); returns buffer.
char *ml_string_format_u64(uint64_t value, char *buffer);
char *ml_string_format_u32(uint32_t value, char *buffer);
char *ml_string_format_i64(int64_t value, char *buffer);
// Appends to the string already in buffer within size; true when it fitted.
bool ml_string_vsnprintf(char *buffer, uint64_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
