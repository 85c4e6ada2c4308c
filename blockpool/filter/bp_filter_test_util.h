// Test and benchmark support for the stream filters: synthetic streams in
// the formats the filters know.
#pragma once

#include <stdint.h>

namespace bp_filter_test {

// Shapes the 8192 bytes at b into an RMAN block whose header the rman8K
// filter confirms alone: block type 0x06 and format 0xA2, a header of 198
// bytes with 40 bytes of padding, the tail that repeats bytes 8 and 9, and
// the XOR checksum of the block's 16-bit words at bytes 16-17. Bytes 4-14
// (the block number, the pass byte at 8) and the payload are kept as given.
inline void rman8k_block(uint8_t *b) {
    b[0] = 0x06;
    b[1] = 0xA2;
    b[2] = b[3] = 0;
    b[15] = 0x04;
    for (int s = 96; s <= 120; s += 8) b[s] = 0;
    b[100] = 0x00;
    b[101] = 0x01;
    b[102] = 0x18;
    b[103] = 0x00;
    b[104] = b[105] = 0xFF;
    b[109] = 0;
    b[110] = 40;
    b[8188] = 0;
    b[8189] = 0x06;
    b[8190] = b[8];
    b[8191] = b[9];
    b[16] = b[17] = 0;
    uint16_t x = 0;
    for (int i = 0; i < 8192; i += 2) x ^= uint16_t(b[i] << 8 | b[i + 1]);
    b[16] = uint8_t(x >> 8);
    b[17] = uint8_t(x);
}

}  // namespace bp_filter_test
