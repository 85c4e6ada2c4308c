// Operations on single 64-bit words.
#pragma once

#include <stdint.h>

// Bits above b unchanged, bits 0 .. b-1 moved up one place, old bit b
// dropped, bit 0 cleared; b above 63 is refused.
uint64_t ml_bit_insert_zero(uint64_t value, uint32_t b);
uint32_t ml_bit_popcount(uint64_t value);
// Index of the highest set bit, -1 for 0.
int ml_bit_highest_set(uint64_t value);
