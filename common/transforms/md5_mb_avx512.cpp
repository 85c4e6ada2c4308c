// Multi-buffer MD5, sixteen lanes in AVX-512 registers: rotates and
// ternary logic for the round functions; blocks are read with plain
// unaligned loads and transposed in registers (16 x 16 words).
#include <immintrin.h>

#include "common/transforms/md5_vector_kernels.h"

namespace {

inline void load_words(__m512i W[16], const uint8_t *const *p) {
    __m512i r[16], t[16], u[16];
    for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(p[l]);
    for (int k = 0; k < 8; ++k) {
        t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 4; ++k) {
        u[4 * k + 0] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    // u[4k + m], 128-bit chunk c: word 4c + m of lanes 4k .. 4k + 3.
    for (int m = 0; m < 4; ++m) {
        __m512i v0 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x88);
        __m512i v1 = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xDD);
        __m512i v2 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x88);
        __m512i v3 = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xDD);
        W[m] = _mm512_shuffle_i32x4(v0, v2, 0x88);
        W[8 + m] = _mm512_shuffle_i32x4(v0, v2, 0xDD);
        W[4 + m] = _mm512_shuffle_i32x4(v1, v3, 0x88);
        W[12 + m] = _mm512_shuffle_i32x4(v1, v3, 0xDD);
    }
}

}  // namespace

#define VEC __m512i
#define LANES 16
#define KERNEL_NAME md5_mb_avx512
#define V_LOAD(p) _mm512_loadu_si512(p)
#define V_STORE(p, v) _mm512_storeu_si512(p, v)
#define V_ADD(x, y) _mm512_add_epi32(x, y)
#define V_SET1(k) _mm512_set1_epi32(static_cast<int>(k))
#define V_ROTL(x, s) _mm512_rol_epi32(x, s)
#define V_F(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xCA)
#define V_G(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0xE4)
#define V_H(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x96)
#define V_I(b, c, d) _mm512_ternarylogic_epi32(b, c, d, 0x39)
#define LOAD_WORDS(W, p) load_words(W, p)
#include "common/transforms/md5_mb_kernel.inc"
