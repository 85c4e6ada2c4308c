// Bit streams: single bits and short bit strings read and written at a
// moving position over a byte buffer or a rope, most significant bit first
// within each byte (bit p is bit 7 - p mod 8 of byte p / 8). A stream is a
// plain record filled in place and owns nothing. Reads and writes are not
// bounds-checked: the caller keeps the position below the limit.
#pragma once

#include <stdint.h>

struct rope;

struct bitstream {
    rope *backing;  // NULL for a buffer stream
    uint8_t *data;
    uint64_t byte_length;
    uint64_t limit;  // bits in the stream
    uint8_t *current;
    uint64_t bit_offset;  // 0..7, 0 the most significant bit
    uint64_t byte_index;
};

void bitstream_init_buffer(bitstream *s, void *buffer, uint64_t byte_length, uint64_t limit);
void bitstream_init_rope(bitstream *s, rope *r, uint64_t limit);
bool bitstream_at_end(const bitstream *s);
uint64_t bitstream_remaining(const bitstream *s);
uint64_t bitstream_get_limit(const bitstream *s);
uint64_t bitstream_get_position(const bitstream *s);
void bitstream_seek(bitstream *s, uint64_t position);
void bitstream_skip(bitstream *s, uint64_t n);
void bitstream_rewind(bitstream *s, uint64_t n);
int bitstream_read_bit(bitstream *s);
// The k-th bit read goes to bit k mod 8 of buffer byte k / 8; returns the
// last bit read.
int bitstream_read_bits(bitstream *s, uint64_t n, void *buffer);
void bitstream_write_bit(bitstream *s, int value);
// The k-th bit written is bit k mod 8 of buffer byte k / 8.
void bitstream_write_bits(bitstream *s, uint64_t n, const void *buffer);
// Zero bits before the next one bit (which is consumed), or to the limit.
uint64_t bitstream_count_zeros(bitstream *s);
// One bits from the position to the limit; the position ends at the limit.
uint64_t bitstream_count_ones(bitstream *s);
// Inserts n zero bits at the position of a rope stream, growing the rope;
// the position stays before them.
void bitstream_insert_bits(bitstream *s, uint64_t n);
// Equal limits and bits; both positions are restored.
bool bitstream_compare(bitstream *a, bitstream *b);
// All bits to standard output, a space before every group of 8.
void bitstream_print(bitstream *s);
