// Flex5 stage-1 kernel, SSE2: eight positions per step in 16-bit lanes.
//
// Lane k of a step at position x holds V(x + k). V is built by a log-step
// scan over the bytes b[x - 1 + k]: E1 = b + 2 b', E2 = E1 + 4 E1'', E4 =
// E2 + 16 E2'''', E8 = E4 + 256 E4^(8) (a prime marks lanes further back),
// where lanes from before x come from the previous step's vectors. Two
// warm-up steps over the 16 bytes before pos seed those vectors; bytes
// before pos - 16 do not reach any tested lane.
#include <emmintrin.h>
#include <string.h>

#include "common/transforms/pf_flex5_vector.h"

namespace {

// Lanes k - S of prev:cur.
template <int S>
inline __m128i back(__m128i cur, __m128i prev) {
    if constexpr (S == 8) {
        return prev;
    } else {
        return _mm_or_si128(_mm_slli_si128(cur, 2 * S), _mm_srli_si128(prev, 16 - 2 * S));
    }
}

struct lanes {
    __m128i raw, e1, e2, e4;
};

inline __m128i step(lanes &st, __m128i raw) {
    __m128i e1 = _mm_add_epi16(raw, _mm_slli_epi16(back<1>(raw, st.raw), 1));
    __m128i e2 = _mm_add_epi16(e1, _mm_slli_epi16(back<2>(e1, st.e1), 2));
    __m128i e4 = _mm_add_epi16(e2, _mm_slli_epi16(back<4>(e2, st.e2), 4));
    __m128i e8 = _mm_add_epi16(e4, _mm_slli_epi16(back<8>(e4, st.e4), 8));
    st.raw = raw;
    st.e1 = e1;
    st.e2 = e2;
    st.e4 = e4;
    return e8;
}

inline __m128i load8(const uint8_t *p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
}

}  // namespace

uint64_t pf_flex5_kernel_sse2(const uint8_t *pos, uint64_t n, uint16_t inverse, uint16_t bias,
                              uint16_t limit) {
    if (n < 8) return pf_flex5_kernel_tail(pos, 0, n, inverse, bias, limit);
    const __m128i vinv = _mm_set1_epi16(static_cast<short>(inverse));
    const __m128i vbias = _mm_set1_epi16(static_cast<short>(bias));
    const __m128i vlimit = _mm_set1_epi16(static_cast<short>(limit));
    lanes st{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    // Warm-up: the steps at pos - 16 and pos - 8 (their lanes are not
    // tested). Their bytes b[pos - 17 .. pos - 2] come from a copy, so
    // nothing before pos - 16 is read; b[pos - 17] reaches no tested lane.
    uint8_t warm[16] = {0};
    memcpy(warm + 1, pos - 16, 15);
    step(st, load8(warm));
    step(st, load8(warm + 8));
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        if ((k & 63) == 0) _mm_prefetch(reinterpret_cast<const char *>(pos + k + 1024), _MM_HINT_T0);
        __m128i v = step(st, load8(pos + k - 1));
        __m128i r = _mm_add_epi16(_mm_mullo_epi16(v, vinv), vbias);
        int mask = _mm_movemask_epi8(_mm_cmpgt_epi16(r, vlimit));
        if (mask != 0) return k + (__builtin_ctz(static_cast<unsigned>(mask)) >> 1);
    }
    return pf_flex5_kernel_tail(pos, k, n, inverse, bias, limit);
}
