// Bit streams over buffers and ropes.
#include "common/containers/bitstream.h"

#include <stdio.h>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/rope.h"

namespace {

// Reads and writes bits by absolute position through get and put, while the public calls keep a
// cursor on top of them. The cursor is held as byte_index and bit_offset, with current derived
// from data, and bitstream_seek is the one place that sets all three, so every move goes through
// it. A stream must first be filled by one of the init calls. After that, only
// bitstream_insert_bits changes the limit or the storage.
bool get(const bitstream *s, uint64_t p) { return (s->data[p / 8] >> (7 - p % 8)) & 1; }

// Changes one bit and keeps the other seven of its byte: p = 10 selects byte 1 with mask 0x80 >> 2
// = 0x20.
void put(bitstream *s, uint64_t p, bool value) {
    auto m = static_cast<uint8_t>(0x80u >> (p % 8));
    if (value)
        s->data[p / 8] |= m;
    else
        s->data[p / 8] &= static_cast<uint8_t>(~m);
}

}  // namespace

void bitstream_init_buffer(bitstream *s, void *buffer, uint64_t byte_length, uint64_t limit) {
    s->backing = nullptr;
    s->data = static_cast<uint8_t *>(buffer);
    s->byte_length = byte_length;
    s->limit = limit;
    bitstream_seek(s, 0);
}

void bitstream_init_rope(bitstream *s, rope *r, uint64_t limit) {
    s->backing = r;
    // The address of the rope's bytes is cached here, so resizing the rope other than through this
    // stream can leave data and current stale.
    s->data = reinterpret_cast<uint8_t *>(rope_data(r));
    s->byte_length = rope_length(r);
    s->limit = limit;
    bitstream_seek(s, 0);
}

uint64_t bitstream_get_position(const bitstream *s) { return s->byte_index * 8 + s->bit_offset; }
bool bitstream_at_end(const bitstream *s) { return bitstream_get_position(s) >= s->limit; }
// Needs a position at or below the limit, because the unsigned difference would wrap.
uint64_t bitstream_remaining(const bitstream *s) { return s->limit - bitstream_get_position(s); }
uint64_t bitstream_get_limit(const bitstream *s) { return s->limit; }

void bitstream_seek(bitstream *s, uint64_t position) {
    s->byte_index = position / 8;
    s->bit_offset = position % 8;
    s->current = s->data + s->byte_index;
}

void bitstream_skip(bitstream *s, uint64_t n) { bitstream_seek(s, bitstream_get_position(s) + n); }
void bitstream_rewind(bitstream *s, uint64_t n) { bitstream_seek(s, bitstream_get_position(s) - n); }

int bitstream_read_bit(bitstream *s) {
    uint64_t p = bitstream_get_position(s);
    int bit = get(s, p) ? 1 : 0;
    bitstream_seek(s, p + 1);
    return bit;
}

int bitstream_read_bits(bitstream *s, uint64_t n, void *buffer) {
    auto *out = static_cast<uint8_t *>(buffer);
    int bit = 0;
    for (uint64_t k = 0; k < n; ++k) {
        // Each output byte is cleared when its first bit arrives, so the buffer needs no
        // preparation. With n = 0 nothing is written and the result is 0.
        if (k % 8 == 0) out[k / 8] = 0;
        bit = bitstream_read_bit(s);
        out[k / 8] |= static_cast<uint8_t>(bit << (k % 8));
    }
    return bit;
}

void bitstream_write_bit(bitstream *s, int value) {
    uint64_t p = bitstream_get_position(s);
    put(s, p, value != 0);
    bitstream_seek(s, p + 1);
}

void bitstream_write_bits(bitstream *s, uint64_t n, const void *buffer) {
    const auto *in = static_cast<const uint8_t *>(buffer);
    for (uint64_t k = 0; k < n; ++k) bitstream_write_bit(s, (in[k / 8] >> (k % 8)) & 1);
}

uint64_t bitstream_count_zeros(bitstream *s) {
    uint64_t zeros = 0;
    while (!bitstream_at_end(s)) {
        if (bitstream_read_bit(s) == 1) break;
        ++zeros;
    }
    return zeros;
}

uint64_t bitstream_count_ones(bitstream *s) {
    uint64_t ones = 0;
    while (!bitstream_at_end(s)) ones += static_cast<uint64_t>(bitstream_read_bit(s));
    return ones;
}

void bitstream_insert_bits(bitstream *s, uint64_t n) {
    if (s->backing == nullptr) {
        ML_FAIL("bitstream_insert_bits: Insert only works for ropes.");
        return;
    }
    uint64_t position = bitstream_get_position(s), old_limit = s->limit;
    s->limit += n;
    uint64_t bytes = s->limit / 8 + (s->limit % 8 != 0 ? 1 : 0);
    if (rope_length(s->backing) < bytes) {
        rope_resize(s->backing, bytes);
        // The last byte can hold bits past the new limit that the loops below never write, so it
        // is zeroed first. Other added bytes are overwritten in full.
        rope_data(s->backing)[bytes - 1] = 0;
        if (rope_length(s->backing) != bytes) {
            ML_FAIL("bitstream_insert_bits: Rope unexpected length.");
            return;
        }
        s->data = reinterpret_cast<uint8_t *>(rope_data(s->backing));
        s->byte_length = rope_length(s->backing);
    }
    // Moves the tail up by n, starting from its last bit; going upwards would overwrite bits not
    // yet copied whenever n is smaller than the tail. For 0xFF with limit 8, position 2 and n = 4,
    // bits 2 to 7 land on 6 to 11.
    for (uint64_t p = old_limit; p > position; --p) put(s, p - 1 + n, get(s, p - 1));
    for (uint64_t k = 0; k < n; ++k) put(s, position + k, false);
    // The position is the same, but current must be recomputed in case data moved.
    bitstream_seek(s, position);
}

bool bitstream_compare(bitstream *a, bitstream *b) {
    if (a->limit != b->limit) return false;
    uint64_t pa = bitstream_get_position(a), pb = bitstream_get_position(b);
    bool equal = true;
    // Bits past the limit are not compared: with limit 7, 0x54 and 0x55 are equal.
    for (uint64_t p = 0; p < a->limit && equal; ++p) equal = get(a, p) == get(b, p);
    bitstream_seek(a, pa);
    bitstream_seek(b, pb);
    return equal;
}

void bitstream_print(bitstream *s) {
    uint64_t position = bitstream_get_position(s);
    for (uint64_t p = 0; p < s->limit; ++p) {
        if (p % 8 == 0) fputc(' ', stdout);
        fputc(get(s, p) ? '1' : '0', stdout);
    }
    fputc('\n', stdout);
    bitstream_seek(s, position);
}
