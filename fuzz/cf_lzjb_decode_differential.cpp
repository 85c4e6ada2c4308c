// Fuzz harness: the LZJB decoder, in each of its versions (chosen through the
// processor feature mask), against the reference decoder kept for the tests,
// on arbitrary bodies: same answer, on success the same bytes, and nothing
// written outside the output (canary bytes on both sides). Input: bytes 0-1
// are the output length (little-endian), the rest is the body, held in a
// buffer of exactly its size so a read past it is seen. Any difference aborts.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "common/transforms/cf_lzjb.h"
#include "common/transforms/cf_lzjb_reference_test_util.h"
#include "common/transforms/crypt_cpu_features.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint64_t n = uint64_t{data[0]} | uint64_t{data[1]} << 8;
    const std::vector<uint8_t> body(data + 2, data + size);

    constexpr size_t kGuard = 32;
    constexpr uint8_t kCanary = 0xA5;
    std::vector<uint8_t> want(n + 2 * kGuard, kCanary);
    const bool want_ok = cf_lzjb_reference::decompress(body.data(), body.size(),
                                                       want.data() + kGuard, n);

    const uint32_t masks[] = {~uint32_t{CPU_FEATURE_AVX2 | CPU_FEATURE_AVX512F |
                                        CPU_FEATURE_AVX512BW},
                              ~uint32_t{0}};
    for (uint32_t mask : masks) {
        crypt_cpu_features_override(mask);
        std::vector<uint8_t> got(n + 2 * kGuard, kCanary);
        const bool got_ok = cf_lzjb_decompress(body.data(), body.size(), got.data() + kGuard, n);
        crypt_cpu_features_override_clear();
        if (got_ok != want_ok) __builtin_trap();
        for (size_t k = 0; k < kGuard; ++k)
            if (got[k] != kCanary || got[kGuard + n + k] != kCanary) __builtin_trap();
        if (got_ok && got != want) __builtin_trap();
    }
    return 0;
}
