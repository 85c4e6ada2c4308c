// The multi-buffer MD5 kernels, one per instruction set, each built with its
// own target flags. Internal to the batch MD5.
//
// A kernel hashes `blocks` 64-byte blocks in every lane: lane l reads its
// block b at ptrs[l] + b * strides[l] (stride 0 repeats one block). state
// holds the four chaining words word-major: state[w * LANES + l].
#pragma once

#include <stdint.h>

typedef void (*md5_mb_kernel)(uint32_t *state, const uint8_t *const *ptrs, const uint64_t *strides,
                              uint64_t blocks);

void md5_mb_sse2(uint32_t *state, const uint8_t *const *ptrs, const uint64_t *strides, uint64_t blocks);
void md5_mb_avx2(uint32_t *state, const uint8_t *const *ptrs, const uint64_t *strides, uint64_t blocks);
void md5_mb_avx512(uint32_t *state, const uint8_t *const *ptrs, const uint64_t *strides, uint64_t blocks);
