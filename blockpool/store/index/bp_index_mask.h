// Hash-mask helpers of the blocklet index: the leading bits of a hash key
// that route it to its cycle, the index tree's limit on leaf depth, and the
// key fields the index bitmap and the sampling rule read.
#pragma once

#include <stdint.h>

// Key bits 28-31 select a bitmap run.
constexpr uint64_t BP_INDEX_MASK_RUN_BITS = 0xF0000000ull;

// The mask with only its leading n bits kept (0 when n is 0); n above 32 is
// an assertion.
uint64_t bp_index_mask_apply(uint64_t mask, uint32_t n);
// 32 minus the set bits in the low 8 bits of x.
uint32_t bp_index_mask_max_bits(uint64_t x);

inline uint32_t bp_index_mask_run_selector(uint64_t key) { return static_cast<uint32_t>((key >> 28) & 0xF); }
inline uint32_t bp_index_mask_bitmap_key(uint64_t key) { return static_cast<uint32_t>(key & 0x0FFFFFFF); }
// Whether a key is sampled under BlockletIndexFrequency f (a power of 2).
inline bool bp_index_mask_is_sampled(uint64_t key, uint64_t frequency) {
    return ((key >> 32) & (frequency - 1)) == 0;
}
