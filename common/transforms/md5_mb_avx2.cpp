// Multi-buffer MD5, eight lanes in AVX2 registers. Blocks are read with
// plain unaligned loads and transposed in registers (8 x 8 words).
#include <immintrin.h>

#include "common/transforms/md5_vector_kernels.h"

namespace {

// Supplies the eight-lane vocabulary for the shared MD5 kernel text: a vector type, arithmetic,
// the round functions and a loader that turns eight separate blocks into sixteen vectors, one per
// message word. The macros must be defined before the include at the end, which uses them to form
// the kernel. AVX2 has no 32-bit rotate, so one is put together from two shifts.
inline __m256i rotl(__m256i x, int s) {
    return _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - s));
}

inline void load_words(__m256i W[16], const uint8_t *const *p) {
    // A 64-byte block fills two registers: g 0 brings words 0 to 7, g 1 words 8 to 15.
    for (int g = 0; g < 2; ++g) {
        __m256i r[8], t[8], u[8];
        for (int l = 0; l < 8; ++l) r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[l] + 32 * g));
        for (int k = 0; k < 4; ++k) {
            // Unpacking works inside each 128-bit half, so t[0] holds words 0 and 1 of lanes 0 and
            // 1 in its low half and words 4 and 5 in its high half.
            t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
            t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
        }
        for (int k = 0; k < 2; ++k) {
            u[4 * k + 0] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
            u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
            u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
            u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
        }
        // u[m] holds word m (low half) and word m + 4 (high half) of lanes
        // 0-3; u[4 + m] the same of lanes 4-7.
        for (int m = 0; m < 4; ++m) {
            // 0x20 joins the two low halves, giving word m of lanes 0 to 7; 0x31 joins the high
            // halves for word m + 4.
            W[8 * g + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
            W[8 * g + m + 4] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
        }
    }
}

}  // namespace

#define VEC __m256i
#define LANES 8
#define KERNEL_NAME md5_mb_avx2
#define V_LOAD(p) _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p))
#define V_STORE(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v)
#define V_ADD(x, y) _mm256_add_epi32(x, y)
#define V_SET1(k) _mm256_set1_epi32(static_cast<int>(k))
#define V_ROTL(x, s) rotl(x, s)
// Picks c where b has a 1 bit and d where it has a 0, in three operations.
#define V_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
#define V_G(b, c, d) _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)))
#define V_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
// The xor with all ones is the NOT of d, for which there is no single instruction.
#define V_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))))
#define LOAD_WORDS(W, p) load_words(W, p)
#include "common/transforms/md5_mb_kernel.inc"
