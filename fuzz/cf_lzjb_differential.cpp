// Fuzz harness: the LZJB compressor, in each of its versions (chosen through
// the processor feature mask), against the reference compressor kept for
// the tests: same success, same body length, same body bytes; a body
// smaller than the source decodes back to it. Input: byte 0 picks the
// source's alignment (bits 0-2) and the room (bits 3-4: one below the
// source, as the dispatcher gives it; generous; 17 + byte 1; half the
// source plus 17); the rest is the source. Any difference aborts.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/transforms/cf_lzjb.h"
#include "common/transforms/cf_lzjb_reference_test_util.h"
#include "common/transforms/crypt_cpu_features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t align = data[0] & 7;
    const uint64_t n = size - 1;
    uint64_t room;
    switch ((data[0] >> 3) & 3) {
        case 0: room = n == 0 ? 0 : n - 1; break;
        case 1: room = n + n / 8 + 64; break;
        case 2: room = 17 + uint64_t{data[1]}; break;
        default: room = n / 2 + 17; break;
    }
    // The source ends exactly at its buffer, so a read past it is seen.
    std::vector<uint8_t> buffer(align + n);
    memcpy(buffer.data() + align, data + 1, n);
    const uint8_t *src = buffer.data() + align;

    std::vector<uint8_t> want(room);
    uint64_t want_n = 0;
    const bool want_ok = cf_lzjb_reference::compress(src, n, want.data(), room, &want_n);

    const uint32_t masks[] = {~uint32_t{CPU_FEATURE_AVX2}, ~uint32_t{0}};
    for (uint32_t mask : masks) {
        crypt_cpu_features_override(mask);
        std::vector<uint8_t> got(room);
        uint64_t got_n = 0;
        const bool got_ok = cf_lzjb_compress(src, n, got.data(), room, &got_n);
        crypt_cpu_features_override_clear();
        if (got_ok != want_ok) __builtin_trap();
        if (!got_ok) continue;
        if (got_n != want_n || memcmp(got.data(), want.data(), got_n) != 0) __builtin_trap();
        if (got_n >= n) continue;  // a decoder takes such a body as the data itself
        std::vector<uint8_t> body(got.begin(), got.begin() + static_cast<long>(got_n));
        std::vector<uint8_t> back(n);
        if (!cf_lzjb_decompress(body.data(), body.size(), back.data(), n)) __builtin_trap();
        if (memcmp(back.data(), src, n) != 0) __builtin_trap();
    }
    return 0;
}
