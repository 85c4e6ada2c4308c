// Paged bitmaps: a large bitmap spread over in-memory bitmap pages of a
// fixed byte size, so it can grow and shrink a page at a time. Bit i lives
// in page i / page_bits at position i mod page_bits; the page count is
// ceil(ceil(n / 8) / page bytes). Shrinking does not clear the bits of the
// kept pages beyond the new count: growing again shows them. No locking.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"

constexpr uint32_t BITMAP2_MAGIC1 = 0xA5CFB5EF;
constexpr uint32_t BITMAP2_MAGIC2 = 0xA65B67E7;
constexpr uint32_t BITMAP2_DEAD1 = 0x5A304A10;
constexpr uint32_t BITMAP2_DEAD2 = 0x59A49818;

struct bitmap2 {
    uint32_t magic1;
    uint64_t bit_count;
    array *pages;  // ml_bitmap pointers
    uint64_t page_bytes;
    uint32_t magic2;
};

bitmap2 *bitmap2_create(uint64_t bits, uint64_t page_bytes);
void bitmap2_destroy(bitmap2 *b);
bool bitmap2_check(const bitmap2 *b);
void bitmap2_set_bit(bitmap2 *b, uint64_t i);
void bitmap2_clear_bit(bitmap2 *b, uint64_t i);
bool bitmap2_test_bit(const bitmap2 *b, uint64_t i);
uint64_t bitmap2_get_bit_count(const bitmap2 *b);
void bitmap2_resize(bitmap2 *b, uint64_t bits);
// Lowest position >= start whose bit equals value; without one *position
// is all ones and the answer false.
bool bitmap2_find_first(const bitmap2 *b, bool value, uint64_t *position);
bool bitmap2_find_next(const bitmap2 *b, bool value, uint64_t start, uint64_t *position);
uint64_t bitmap2_get_memory_size(const bitmap2 *b);
