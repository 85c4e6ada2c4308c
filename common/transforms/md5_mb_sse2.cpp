// Multi-buffer MD5, four lanes in SSE2 registers. Blocks are read with
// plain unaligned loads and transposed in registers.
#include <emmintrin.h>

#include "common/transforms/md5_vector_kernels.h"

namespace {

// Supplies the four-lane vocabulary for the shared MD5 kernel text, using nothing beyond SSE2. The
// loader gathers the same message word of four separate blocks into one vector, so that one
// instruction advances four digests. The macros defined after it have to precede the include that
// consumes them. The rotate is built from two shifts and holds for counts from 1 to 31.
inline __m128i rotl(__m128i x, int s) { return _mm_or_si128(_mm_slli_epi32(x, s), _mm_srli_epi32(x, 32 - s)); }

inline void load_words(__m128i W[16], const uint8_t *const *p) {
    // Each pass transposes a 4 by 4 square of words; g 1 reads bytes 16 to 31 of each block and
    // fills W[4] to W[7].
    for (int g = 0; g < 4; ++g) {
        __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[0] + 16 * g));
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[1] + 16 * g));
        __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[2] + 16 * g));
        __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[3] + 16 * g));
        // t0 becomes word 0 of lanes 0 and 1, then word 1 of both; t2 is the same for lanes 2 and
        // 3.
        __m128i t0 = _mm_unpacklo_epi32(r0, r1);
        __m128i t1 = _mm_unpackhi_epi32(r0, r1);
        __m128i t2 = _mm_unpacklo_epi32(r2, r3);
        __m128i t3 = _mm_unpackhi_epi32(r2, r3);
        // Joining the low halves of t0 and t2 leaves one word across lanes 0 to 3, in lane order.
        W[4 * g + 0] = _mm_unpacklo_epi64(t0, t2);
        W[4 * g + 1] = _mm_unpackhi_epi64(t0, t2);
        W[4 * g + 2] = _mm_unpacklo_epi64(t1, t3);
        W[4 * g + 3] = _mm_unpackhi_epi64(t1, t3);
    }
}

}  // namespace

#define VEC __m128i
#define LANES 4
#define KERNEL_NAME md5_mb_sse2
#define V_LOAD(p) _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))
#define V_STORE(p, v) _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v)
#define V_ADD(x, y) _mm_add_epi32(x, y)
#define V_SET1(k) _mm_set1_epi32(static_cast<int>(k))
#define V_ROTL(x, s) rotl(x, s)
#define V_F(b, c, d) _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d)))
// Here d selects: b where its bit is 1, c where it is 0.
#define V_G(b, c, d) _mm_xor_si128(c, _mm_and_si128(d, _mm_xor_si128(b, c)))
#define V_H(b, c, d) _mm_xor_si128(_mm_xor_si128(b, c), d)
#define V_I(b, c, d) _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))))
#define LOAD_WORDS(W, p) load_words(W, p)
#include "common/transforms/md5_mb_kernel.inc"
