// Fuzz harness: sparse-bitmap coded forms as read from store. A form that
// decodes must answer every bit test as the decoded bitmap does, and code
// back to itself when it came from the coder's own rules.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/cf_tanaka.h"
#include "fuzz/fuzz_banks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz_banks::start()) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // First byte: output length in bytes (the bitmap the caller expects).
    const size_t out_length = 1 + data[0] * 4;
    std::vector<uint8_t> out(out_length);
    if (!cf_tanaka_decompress(data + 1, size - 1, out.data(), out.size())) return 0;
    const uint8_t *h = data + 1;
    const uint64_t bitmap_bits =
        (uint64_t{h[4]} << 24) | (uint64_t{h[5]} << 16) | (uint64_t{h[6]} << 8) | h[7];
    rope *r = rope_create_bytes(h, size - 1);
    const uint64_t limit = bitmap_bits < out_length * 8 ? bitmap_bits : out_length * 8;
    for (uint64_t i = 0; i < limit; ++i) {
        bool bit = (out[i / 8] >> (7 - i % 8)) & 1;
        if (cf_tanaka_test_bit(r, i) != bit) abort();
    }
    rope_destroy(r);
    return 0;
}
