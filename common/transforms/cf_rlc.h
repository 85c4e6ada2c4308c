// RLC: the byte run-length block method (compression id 1) and the RLC
// bitmap coder (bitmap coder type 1) with bit access on the coded form.
//
// Block format: a byte other than 255 is a literal; 255, v, n stands for n
// copies of v. The encoder never emits a run longer than 255 and writes
// single and double bytes other than 255 as literals.
//
// Bitmap format: bits most significant first; one code per one bit giving
// the zero bits before it since the previous one bit (or the start), then a
// final code for the zero bits after the last one bit, so a bitmap has
// sum(codes) + count(codes) - 1 bits. A code v is one byte when v <= 253,
// 254 and v as u16 big-endian when v <= 0xFFFF, else 255 and v as u32
// big-endian. Readers refuse a 254-form value of 253 or less and a 255-form
// value below 0xFFFF. Every decoder stops at its input's end and reports
// failure instead of reading past it.
#pragma once

#include <stdint.h>

struct rope;

// Block method. compress fails on an empty source or when the output would
// pass room; decompress succeeds only when the body decodes to exactly
// uncompressed_length bytes.
bool cf_rlc_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                     uint64_t *body_length);
bool cf_rlc_decompress(const void *body, uint64_t length, void *destination,
                       uint64_t uncompressed_length);

// Largest bitmap the coder takes, in bytes; a larger one is the fatal
// "Block too large.".
constexpr uint64_t CF_RLC_BITMAP_MAX = 0x1FFFFFFF;

// Bitmap coder. compress fails on an empty bitmap and whenever the output
// would reach capacity (it always stays at least one byte below it).
// decompress fails on empty, cut short or non-minimal codes, on a bit count
// that is not whole bytes or needs more than capacity bytes; on success
// output_length (may be NULL) gets the bytes written.
bool cf_rlc_bitmap_compress(const void *bitmap, uint64_t length, void *output, uint64_t capacity,
                            uint64_t *output_length);
bool cf_rlc_bitmap_decompress(const void *codes, uint64_t length, void *output,
                              uint64_t capacity, uint64_t *output_length = nullptr);

// Bit access on the coded form. An index outside the coded bits, or codes
// that cannot be read, is the fatal "Error accessing bit." (false should the
// handler return). set answers the previous bit; setting a clear bit splits
// its zero run in two, and the rope grows or shrinks as the codes need.
bool cf_rlc_test_bit(const rope *coded, uint64_t index);
bool cf_rlc_set_bit(rope *coded, uint64_t index);

const char *cf_rlc_name();
const char *cf_rlc_description();
