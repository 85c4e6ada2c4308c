// Single-word bit operations.
#include "common/containers/ml_bit.h"

#include "common/runtime/ml_assertion.h"

// Shifts, counts and locates bits inside one 64-bit word, with no state kept between calls.
uint64_t ml_bit_insert_zero(uint64_t value, uint32_t b) {
    if (b > 63) {
        ML_FAIL("Bit is out of range.");
        return value;
    }
    // Bit 63 is a case of its own because shifting by 64 is undefined.
    uint64_t low_mask = b == 63 ? ~uint64_t{0} : (uint64_t{1} << (b + 1)) - 1;
    return (value & ~low_mask) | ((value << 1) & low_mask);
}

uint32_t ml_bit_popcount(uint64_t value) { return static_cast<uint32_t>(__builtin_popcountll(value)); }

int ml_bit_highest_set(uint64_t value) { return value == 0 ? -1 : 63 - __builtin_clzll(value); }
