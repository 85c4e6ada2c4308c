// Bitmap coder dispatcher: routes each operation on a bitmap's bytes to the
// coder of its form (1 RLC, 2 Tanaka, 3 plain through the Null coder).
// Built into ml_transforms beside the coders it calls.
//
// Setting a bit of a Tanaka form whose coded form cannot stay valid turns
// the bytes into the plain bitmap with the bit set; the operations that set
// bits therefore take the form by address and update it.
#pragma once

#include <stdint.h>

struct rope;

enum : uint32_t {
    ML_BITMAP_RLC = 1,
    ML_BITMAP_TANAKA = 2,
    ML_BITMAP_PLAIN = 3,
};

bool compress_bitmap_compress(uint32_t function, const void *plain, uint64_t length, void *out,
                              uint64_t capacity, uint64_t *out_length);
// Expands to exactly out_length plain bytes; false for the plain form and on
// any coder failure.
bool compress_block(uint32_t function, const void *coded, uint64_t length, void *out,
                    uint64_t out_length);
bool ml_bitmap_compress_test_bit(uint32_t function, const rope *bytes, uint64_t i);
bool ml_bitmap_compress_put_bit(uint32_t *function, rope *bytes, uint64_t i);
// The previous value.
bool ml_bitmap_compress_set_bit(uint32_t *function, rope *bytes, uint64_t i);
// Plain form only.
bool ml_bitmap_compress_clear_bit(uint32_t function, rope *bytes, uint64_t i);
const char *ml_bitmap_compress_name(uint32_t function);
