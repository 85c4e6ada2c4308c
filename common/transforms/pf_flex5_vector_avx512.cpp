// Flex5 stage-1 kernel, AVX-512BW: thirty-two positions per step in 16-bit
// lanes. Same log-step scan as the SSE2 kernel (pf_flex5_vector_sse2.cpp);
// this file is compiled for AVX-512BW and called only when the feature mask
// has AVX-512F and AVX-512BW.
// GCC 12 reports the undefined source vector inside its own widening
// intrinsic as maybe-uninitialized; the lanes it leaves are all written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#include <string.h>

#include "common/transforms/pf_flex5_vector.h"

namespace {

// Lanes k - S of prev:cur (S of 1, 2, 4 or 8). Shifts by whole dwords and
// qwords take one cross-lane instruction; a single lane takes two.
template <int S>
inline __m512i back(__m512i cur, __m512i prev) {
    if constexpr (S == 8) {
        return _mm512_alignr_epi64(cur, prev, 6);
    } else if constexpr (S == 4) {
        return _mm512_alignr_epi64(cur, prev, 7);
    } else if constexpr (S == 2) {
        return _mm512_alignr_epi32(cur, prev, 15);
    } else {
        __m512i mid = _mm512_alignr_epi64(cur, prev, 6);  // lanes k - 8
        return _mm512_alignr_epi8(cur, mid, 14);
    }
}

struct lanes {
    __m512i raw, e1, e2, e4;
};

inline __m512i step(lanes &st, __m512i raw) {
    __m512i e1 = _mm512_add_epi16(raw, _mm512_slli_epi16(back<1>(raw, st.raw), 1));
    __m512i e2 = _mm512_add_epi16(e1, _mm512_slli_epi16(back<2>(e1, st.e1), 2));
    __m512i e4 = _mm512_add_epi16(e2, _mm512_slli_epi16(back<4>(e2, st.e2), 4));
    __m512i e8 = _mm512_add_epi16(e4, _mm512_slli_epi16(back<8>(e4, st.e4), 8));
    st.raw = raw;
    st.e1 = e1;
    st.e2 = e2;
    st.e4 = e4;
    return e8;
}

inline __m512i load32(const uint8_t *p) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

}  // namespace

uint64_t pf_flex5_kernel_avx512(const uint8_t *pos, uint64_t n, uint16_t inverse,
                                uint16_t bias, uint16_t limit) {
    if (n < 32) return pf_flex5_kernel_tail(pos, 0, n, inverse, bias, limit);
    const __m512i vinv = _mm512_set1_epi16(static_cast<short>(inverse));
    const __m512i vbias = _mm512_set1_epi16(static_cast<short>(bias));
    const __m512i vlimit = _mm512_set1_epi16(static_cast<short>(limit));
    __m512i zero = _mm512_setzero_si512();
    lanes st{zero, zero, zero, zero};
    // Warm-up step at pos - 32 over a copy of b[pos - 33 .. pos - 2] in which
    // only the bytes from pos - 16 are real (the others reach no tested lane).
    uint8_t warm[32] = {0};
    memcpy(warm + 17, pos - 16, 15);
    step(st, load32(warm));
    uint64_t k = 0;
    for (; k + 32 <= n; k += 32) {
        _mm_prefetch(reinterpret_cast<const char *>(pos + k + 1024), _MM_HINT_T0);
        __m512i v = step(st, load32(pos + k - 1));
        __m512i r = _mm512_add_epi16(_mm512_mullo_epi16(v, vinv), vbias);
        uint32_t mask = _mm512_cmpgt_epi16_mask(r, vlimit);
        if (mask != 0) return k + __builtin_ctz(mask);
    }
    return pf_flex5_kernel_tail(pos, k, n, inverse, bias, limit);
}
