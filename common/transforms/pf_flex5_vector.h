// The vector kernels of the Flex5 stage-1 scanner, one per instruction set,
// each in a file compiled for its set and called only where the processor
// feature mask allows. Plain C interface: no library code is compiled for
// the wider sets.
//
// Each returns the smallest k in 0..n-1 with (V(pos + k) - 1) * inverse mod
// 65536 below t (that is V mod p == 1), or n; the constants are those of
// the state (inverse, 0x8000 - t - inverse, 0x7FFF - t).
#pragma once

#include <stdint.h>

uint64_t pf_flex5_kernel_sse2(const uint8_t *pos, uint64_t n, uint16_t inverse, uint16_t bias,
                              uint16_t limit);
uint64_t pf_flex5_kernel_avx2(const uint8_t *pos, uint64_t n, uint16_t inverse, uint16_t bias,
                              uint16_t limit);
uint64_t pf_flex5_kernel_avx512(const uint8_t *pos, uint64_t n, uint16_t inverse,
                                uint16_t bias, uint16_t limit);

// The scalar form of the same test, for the tails.
static inline uint64_t pf_flex5_kernel_tail(const uint8_t *pos, uint64_t k, uint64_t n,
                                            uint16_t inverse, uint16_t bias, uint16_t limit) {
    uint32_t v = 0;
    for (int i = 16; i > 0; --i) v = (v << 1) + (pos + k)[-i];
    for (; k < n; ++k) {
        uint16_t r = static_cast<uint16_t>((v & 0xFFFFu) * uint32_t{inverse} + bias);
        if (static_cast<int16_t>(limit) < static_cast<int16_t>(r)) return k;
        v = (v << 1) + pos[k];
    }
    return n;
}
