// Sparse-bitmap coder: the lengths of the zero runs before each one bit in a
// Golomb-Rice code whose parameter follows the density of one bits, with
// single bits tested and set on the coded form.
//
// Coded form: a 16-byte header of four big-endian u32 (coded length in bits
// including the 128 header bits, bitmap length in bits, number of one bits,
// Rice parameter k 0..31), then per one bit the code of z, the zero bits
// since the previous one: floor(z / 2^k) zero bits, a one bit, z mod 2^k in
// k bits least significant first; bits most significant first in each byte,
// the last byte padded with zeros. Zeros after the last one bit are not
// coded. A coded form is valid only when its coded bits are fewer than the
// bitmap's: compress fails rather than produce another, and callers keep
// such bitmaps in another form. The bitmap is most significant bit first:
// bit i is bit 7 - i mod 8 of byte i / 8.
#pragma once

#include <stdint.h>

struct rope;

constexpr uint64_t CF_TANAKA_HEADER_BYTES = 16;
constexpr uint64_t CF_TANAKA_MAX_BYTES = 0x1FFFFF7F;

// The Rice parameter for `ones` one bits among `bits`; below 0 when the
// bitmap is too dense for this coder (about 62 % ones or more).
int cf_tanaka_parameter(uint64_t ones, uint64_t bits);

// False when the bitmap is empty, too dense, does not code into fewer bits
// than it has, or does not fit the capacity.
bool cf_tanaka_compress(const void *bitmap, uint64_t length, void *out, uint64_t capacity,
                        uint64_t *out_length);
// False for a malformed form (fewer than 16 bytes, a header that does not
// match the length, a code past the coded bits, runs beyond the output).
bool cf_tanaka_decompress(const void *coded, uint64_t length, void *out, uint64_t out_length);
bool cf_tanaka_test_bit(const rope *coded, uint64_t bit);
// True when the bit was set already. Otherwise sets it in the coded form;
// when the coded form cannot stay valid, the rope is rewritten as the plain
// bitmap with the bit set and *plain becomes true (else false).
bool cf_tanaka_set_bit(rope *coded, uint64_t bit, bool *plain);
const char *cf_tanaka_name();
const char *cf_tanaka_description();
