// Hash-mask helpers of the blocklet index (see the header).
#include "blockpool/store/index/bp_index_mask.h"

#include "common/runtime/ml_assertion.h"

uint64_t bp_index_mask_apply(uint64_t mask, uint32_t n) {
    if (n > 32) {
        ML_FAIL("Hash mask bit count too high.");
        n = 32;
    }
    if (n == 0) return 0;
    return mask & (~0ull << (64 - n));
}

uint32_t bp_index_mask_max_bits(uint64_t x) {
    return 32u - static_cast<uint32_t>(__builtin_popcountll(x & 0xFF));
}
