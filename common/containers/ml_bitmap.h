// In-memory bitmaps: a fixed number of bits in 64-bit words behind a
// 32-byte header, all in one block of the default bank. Bit i is bit
// (i mod 64) of word i / 64. Bits of the last word above the bit count are
// kept zero by every operation here, so whole-word equality, counting and
// searching see only real bits. The byte stream form is ceil(n / 8) bytes,
// most significant bit first in each byte. No locking; position and range
// errors are assertions.
#pragma once

#include <stdint.h>

constexpr uint32_t ML_BITMAP_MAGIC = 0xE636A664;
constexpr uint32_t ML_BITMAP_DEAD = 0x19C9599B;

struct ml_bitmap {
    uint32_t magic;
    uint32_t unused;
    uint64_t bit_count;
    uint64_t word_bytes;
    uint8_t popcount;
    uint8_t reserved[7];
    // followed by word_bytes of words
};
static_assert(sizeof(ml_bitmap) == 32, "bitmap header is 32 bytes");

ml_bitmap *ml_bitmap_create(uint64_t bits);
void ml_bitmap_destroy(ml_bitmap *b);
ml_bitmap *ml_bitmap_duplicate(const ml_bitmap *b);
// Copies words and bit count when both have the same word bytes; false
// otherwise.
bool ml_bitmap_copy(ml_bitmap *destination, const ml_bitmap *source);
// New bitmap holding the first min(n, bits) bits, the rest 0.
ml_bitmap *ml_bitmap_create_resized(const ml_bitmap *b, uint64_t bits);
bool ml_bitmap_is_equal(const ml_bitmap *a, const ml_bitmap *b);
uint64_t ml_bitmap_get_memory_size(const ml_bitmap *b);
uint64_t ml_bitmap_get_bit_count(const ml_bitmap *b);
uint64_t ml_bitmap_get_byte_count(const ml_bitmap *b);

bool ml_bitmap_test_bit(const ml_bitmap *b, uint64_t i);
void ml_bitmap_set_bit(ml_bitmap *b, uint64_t i);
void ml_bitmap_clear_bit(ml_bitmap *b, uint64_t i);
bool ml_bitmap_test_and_set_bit(ml_bitmap *b, uint64_t i);
bool ml_bitmap_test_and_clear_bit(ml_bitmap *b, uint64_t i);
bool ml_bitmap_toggle_bit(ml_bitmap *b, uint64_t i);
// Bits i .. n-2 move up one place, bit n-1 is lost, bit i := value.
void ml_bitmap_insert_bit(ml_bitmap *b, uint64_t i, bool value);

void ml_bitmap_set_range(ml_bitmap *b, uint64_t first, uint64_t count);
void ml_bitmap_clear_range(ml_bitmap *b, uint64_t first, uint64_t count);
void ml_bitmap_set_all(ml_bitmap *b);
void ml_bitmap_clear_all(ml_bitmap *b);
// ORs other's words in over the smaller word count.
void ml_bitmap_or(ml_bitmap *b, const ml_bitmap *other);
bool ml_bitmap_compare_range(const ml_bitmap *b1, const ml_bitmap *b2, uint64_t first1,
                             uint64_t first2, uint64_t count);

// Lowest position in [first, first + count) whose bit equals value.
bool ml_bitmap_find_in_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count,
                             uint64_t *position);
// The same search under the name the engine's callers use.
bool ml_bitmap_search_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count,
                            uint64_t *position);
bool ml_bitmap_find_first(const ml_bitmap *b, bool value, uint64_t *position);
bool ml_bitmap_find_last(const ml_bitmap *b, bool value, uint64_t *position);
// Start of the first run of at least length bits equal to value.
bool ml_bitmap_find_run(const ml_bitmap *b, bool value, uint64_t length, uint64_t *first);
// First set bit and the count up to and including the last set bit.
bool ml_bitmap_get_set_extent(const ml_bitmap *b, uint64_t *first, uint64_t *count);
uint64_t ml_bitmap_count_set_in_range(const ml_bitmap *b, uint64_t first, uint64_t count);
uint64_t ml_bitmap_count_set(const ml_bitmap *b);
uint64_t ml_bitmap_count_in_range(const ml_bitmap *b, bool value, uint64_t first, uint64_t count);

// Byte stream form; length must be ceil(n / 8).
void ml_bitmap_store_bytes(const ml_bitmap *b, void *buffer, uint64_t length);
void ml_bitmap_load_bytes(ml_bitmap *b, const void *bytes, uint64_t length);

struct o_stream;
// Dumps: a header line, the title when given, the bits as 0/1 with a line
// break after every absolute position i (i > 0) where i mod 70 = 69, and a
// final newline.
void ml_bitmap_dump_range(const ml_bitmap *b, o_stream *out, const char *title, uint64_t first,
                          uint64_t count);
void ml_bitmap_dump(const ml_bitmap *b, o_stream *out, const char *title);
