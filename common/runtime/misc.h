// Size, time and number conversions of the runtime, and the leak report.
//
// Sizes use binary units (K = 2^10 ... P = 2^50, B = 1) and durations s/sec,
// m/min, h/hr, d/day, suffixes read without regard to case. Parsers return
// NULL on success or a constant message text and leave 0 in the out value on
// any failure. Formatters write into a caller's buffer of at least
// MISC_TEXT_SIZE bytes and return it. The plain arithmetic forms work on
// 32-bit values, the _size forms on 64-bit sizes. Everything is pure except
// the leak report; misuse is an assertion.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct mb_bank;
struct rope;

constexpr size_t MISC_TEXT_SIZE = 30;

// Parsing.
const char *misc_parse_size(const char *text, uint64_t default_multiplier, uint64_t *out);
const char *misc_parse_size_signed(const char *text, int64_t *out);
const char *misc_parse_time(const char *text, uint64_t *out);
const char *misc_parse_time_signed(const char *text, int64_t *out);
// 1 to 23 octal digits, all consumed, no overflow; otherwise all ones.
uint64_t misc_parse_octal(const char *bytes, uint64_t length);
// Pairs of hexadecimal digits (either case), high nibble first.
const char *misc_hextobin_buf(const char *hex, uint64_t length, void *out, uint64_t out_size);
// Into an empty rope sized to length / 2 (left empty on failure).
const char *misc_hextobin(const char *hex, uint64_t length, rope *out);

// Formatting.
// Two upper-case digits per byte, no terminator; returns out.
char *misc_bintohex_buf(const void *bytes, uint64_t count, char *out, uint64_t out_size);
// The rope becomes the 2 * count digits.
void misc_bintohex(const void *bytes, uint64_t count, rope *out);
// Approximate size ("10239 bytes", "10K", ...).
char *misc_size_text(uint64_t value, char *buffer);
char *misc_size_text_signed(int64_t value, char *buffer);
// New rope: the exact number below 10,240, else misc_size_text.
rope *misc_size_rope(uint64_t value);
// The largest unit that divides the value exactly ("3G", "1536", "0").
char *misc_size_exact_text(uint64_t value, char *buffer);
char *misc_size_exact_text_signed(int64_t value, char *buffer);
// Seconds in the largest unit that divides exactly ("2h", "90s", "2m").
char *misc_time_text(uint64_t seconds, char *buffer);
char *misc_time_text_signed(int64_t seconds, char *buffer);
// ASCII control-character abbreviation of 0..31 and 127, else "".
const char *misc_ascii_name(uint32_t code);

// Arithmetic.
uint32_t misc_calcpad(uint32_t length, uint32_t multiple);
uint64_t misc_calcpad_size(uint64_t length, uint64_t multiple);
// Quotient rounded up; *remainder (when not NULL) gets a % b.
uint32_t misc_div_round_up(uint32_t a, uint32_t b, uint32_t *remainder);
uint64_t misc_div_round_up_size(uint64_t a, uint64_t b, uint64_t *remainder);
uint32_t misc_round_down(uint32_t a, uint32_t b);
uint32_t misc_round_up(uint32_t a, uint32_t b);
uint64_t misc_round_down_size(uint64_t a, uint64_t b);
uint64_t misc_round_up_size(uint64_t a, uint64_t b);
// c in [a, b) on a circle (a >= b wraps; a == b covers every value).
bool misc_in_circular_range(uint32_t a, uint32_t b, uint32_t c);
bool misc_in_circular_range_size(uint64_t a, uint64_t b, uint64_t c);
// c is one of a, 2a, 4a, ... not above b.
bool misc_is_doubling(uint64_t a, uint64_t b, uint64_t c);
int misc_sign(int64_t value);
uint64_t misc_select(int flag, uint64_t x, uint64_t y);
double misc_log2(double value);
uint32_t misc_ipow(uint32_t base, uint32_t exponent);
uint32_t misc_digit_count(uint64_t value);
// Values below 4 count as prime.
bool misc_is_prime(uint64_t value);
// Trial division by odd divisors; odd values below 9 are prime.
bool misc_is_odd_prime(uint64_t value);
// The prime nearest to n, the upper one on a tie (n itself below 4).
uint64_t misc_find_nearest_prime(uint64_t n);
// r with r * value = 1 modulo 65536 for odd values; 1 for divisors of 65536.
int32_t misc_inverse_mod_65536(uint16_t value);

// When the bank still holds blocks: with dump set, names every live block
// by its object kind, then writes the leak warning to the system log.
void ml_memory_leak_report(const mb_bank *bank, bool dump, const char *label);

struct o_stream;
// Hex dump: per chunk of up to 32 bytes "%s  %08lx  %s\n" (prefix, running
// offset, upper-case hex), then one more "\n".
void misc_hex_dump(o_stream *out, const char *prefix, uint64_t start, const void *bytes,
                   uint64_t length);
