// Compressible bitmaps: n bits held either as plain bytes (bit i is bit
// 7 - i mod 8 of byte i / 8) or as the output of a bitmap coder (RLC or
// Tanaka), still tested and set in the coded form. The record says which
// form its bytes are in; the bytes carry no header of their own. Clearing,
// resizing and bulk operations need the plain form.
//
// Compressing keeps the plain form when the coder fails (the bits are never
// lost); setting a bit of a Tanaka form that can no longer be coded turns
// the bitmap plain. Built into ml_transforms beside the coders. No locking.
#pragma once

#include <stdint.h>

#include "common/runtime/rope.h"

struct o_stream;

constexpr uint32_t BITMAP_MAGIC1 = 0xF8FC55B0;
constexpr uint32_t BITMAP_MAGIC2 = 0x84349FFD;
constexpr uint32_t BITMAP_DEAD1 = 0x0703AA4F;
constexpr uint32_t BITMAP_DEAD2 = 0x7BCB6002;

struct bitmap {
    uint32_t magic1;
    uint32_t function;  // 1 RLC, 2 Tanaka, 3 plain
    uint64_t bits;
    rope bytes;
    uint32_t magic2;
};

void bitmap_initialise(bitmap *b, uint64_t bits);
bitmap *bitmap_create(uint64_t bits);
bitmap *bitmap_duplicate(const bitmap *b);
void bitmap_copy(bitmap *destination, const bitmap *source);
bool bitmap_is_equal(const bitmap *a, const bitmap *b);
void bitmap_finalise(bitmap *b);
void bitmap_destroy(bitmap *b);
bool bitmap_check(const bitmap *b);

// The coder's success flag; on failure the bitmap stays plain.
bool bitmap_compress(bitmap *b, uint32_t function);
void bitmap_decompress(bitmap *b);
bool bitmap_is_compressed(const bitmap *b);

bool bitmap_test_bit(const bitmap *b, uint64_t i);
void bitmap_set_bit(bitmap *b, uint64_t i);
bool bitmap_test_and_set_bit(bitmap *b, uint64_t i);
void bitmap_clear_bit(bitmap *b, uint64_t i);
void bitmap_set_range(bitmap *b, uint64_t first, uint64_t count);
void bitmap_clear_range(bitmap *b, uint64_t first, uint64_t count);
void bitmap_clear_all(bitmap *b);
void bitmap_or(bitmap *b, const bitmap *other);

// Inclusive of last.
uint64_t bitmap_count_set_between(const bitmap *b, uint64_t first, uint64_t last);
uint64_t bitmap_count_set(const bitmap *b);
// The out position is left unchanged when there is none.
bool bitmap_find_first(const bitmap *b, bool value, uint64_t *position);
bool bitmap_find_between(const bitmap *b, bool value, uint64_t first, uint64_t last,
                         uint64_t *position);
bool bitmap_find(const bitmap *b, bool value, uint64_t first, uint64_t last, uint64_t *position);
bool bitmap_find_run(const bitmap *b, bool value, uint64_t length, uint64_t *first);
bool bitmap_get_set_extent(const bitmap *b, uint64_t *first, uint64_t *last);

uint64_t bitmap_get_bit_count(const bitmap *b);
uint64_t bitmap_get_byte_count(const bitmap *b);
void bitmap_resize(bitmap *b, uint64_t bits);
// A new rope with the plain bytes (the caller destroys it).
rope *bitmap_get_plain_bytes(const bitmap *b);
rope *bitmap_get_rope(bitmap *b);
void bitmap_load_rope(bitmap *b, const rope *source);
void bitmap_store_rope_at(bitmap *b, uint64_t first_bit, const rope *source);
uint64_t bitmap_get_memory_size(const bitmap *b);
void bitmap_dump_range(const bitmap *b, o_stream *out, const char *title, uint64_t first,
                       uint64_t last);
void bitmap_dump(const bitmap *b, o_stream *out, const char *title);
