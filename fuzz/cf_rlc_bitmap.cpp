// Fuzz harness: RLC-coded bitmaps read from disk. The codes either fail to
// decode or decode to whole bytes; within the bits they describe, reading a
// bit from the codes agrees with the decoded bitmap, and setting one on the
// codes gives the codes of the bitmap with that bit set.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/cf_rlc.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr uint64_t kCapacity = 1 << 16;
    std::vector<uint8_t> plain(kCapacity);
    uint64_t bytes = 0;
    if (!cf_rlc_bitmap_decompress(data, size, plain.data(), kCapacity, &bytes)) return 0;
    if (bytes > kCapacity) __builtin_trap();
    uint64_t bits = bytes * 8;
    if (bits == 0) return 0;
    rope *coded = rope_create_bytes(data, size);
    // Probe a spread of bits, chosen from the input so runs differ.
    for (uint64_t k = 0; k < 16; ++k) {
        uint64_t bit = (k * 2654435761u + (size > k ? data[k] : 0)) % bits;
        bool expect = (plain[bit / 8] >> (7 - bit % 8)) & 1;
        if (cf_rlc_test_bit(coded, bit) != expect) __builtin_trap();
    }
    uint64_t bit = (size * 40503u) % bits;
    bool was = (plain[bit / 8] >> (7 - bit % 8)) & 1;
    if (cf_rlc_set_bit(coded, bit) != was) __builtin_trap();
    plain[bit / 8] = static_cast<uint8_t>(plain[bit / 8] | (0x80u >> (bit % 8)));
    std::vector<uint8_t> again(kCapacity);
    uint64_t again_bytes = 0;
    if (!cf_rlc_bitmap_decompress(rope_data(coded), rope_length(coded), again.data(), kCapacity,
                                  &again_bytes) ||
        again_bytes != bytes || memcmp(again.data(), plain.data(), bytes) != 0)
        __builtin_trap();
    rope_destroy(coded);
    return 0;
}
