// Flex5 stage-1 kernel, AVX2: sixteen positions per step in 16-bit lanes.
// Same log-step scan as the SSE2 kernel (pf_flex5_vector_sse2.cpp); this
// file is compiled for AVX2 and called only when the feature mask has it.
#include <immintrin.h>
#include <string.h>

#include "common/transforms/pf_flex5_vector.h"

namespace {

// Lanes k - S of prev:cur (S at most 8).
template <int S>
inline __m256i back(__m256i cur, __m256i prev) {
    __m256i mid = _mm256_permute2x128_si256(prev, cur, 0x21);  // lanes k - 8
    if constexpr (S == 8) {
        return mid;
    } else {
        return _mm256_alignr_epi8(cur, mid, 16 - 2 * S);
    }
}

struct lanes {
    __m256i raw, e1, e2, e4;
};

inline __m256i step(lanes &st, __m256i raw) {
    __m256i e1 = _mm256_add_epi16(raw, _mm256_slli_epi16(back<1>(raw, st.raw), 1));
    __m256i e2 = _mm256_add_epi16(e1, _mm256_slli_epi16(back<2>(e1, st.e1), 2));
    __m256i e4 = _mm256_add_epi16(e2, _mm256_slli_epi16(back<4>(e2, st.e2), 4));
    __m256i e8 = _mm256_add_epi16(e4, _mm256_slli_epi16(back<8>(e4, st.e4), 8));
    st.raw = raw;
    st.e1 = e1;
    st.e2 = e2;
    st.e4 = e4;
    return e8;
}

inline __m256i load16(const uint8_t *p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

}  // namespace

uint64_t pf_flex5_kernel_avx2(const uint8_t *pos, uint64_t n, uint16_t inverse, uint16_t bias,
                              uint16_t limit) {
    if (n < 16) return pf_flex5_kernel_tail(pos, 0, n, inverse, bias, limit);
    const __m256i vinv = _mm256_set1_epi16(static_cast<short>(inverse));
    const __m256i vbias = _mm256_set1_epi16(static_cast<short>(bias));
    const __m256i vlimit = _mm256_set1_epi16(static_cast<short>(limit));
    __m256i zero = _mm256_setzero_si256();
    lanes st{zero, zero, zero, zero};
    // Warm-up step at pos - 16 over a copy of b[pos - 17 .. pos - 2].
    uint8_t warm[16] = {0};
    memcpy(warm + 1, pos - 16, 15);
    step(st, load16(warm));
    uint64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        _mm_prefetch(reinterpret_cast<const char *>(pos + k + 1024), _MM_HINT_T0);
        __m256i v = step(st, load16(pos + k - 1));
        __m256i r = _mm256_add_epi16(_mm256_mullo_epi16(v, vinv), vbias);
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(r, vlimit)));
        if (mask != 0) return k + (__builtin_ctz(mask) >> 1);
    }
    return pf_flex5_kernel_tail(pos, k, n, inverse, bias, limit);
}
