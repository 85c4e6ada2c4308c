// Vector pre-filter of the scanner engines and its one dispatch point.
//
// A byte-pair filter names the offsets where some needle could start: the
// byte there and the byte `gap` further on must equal one of up to 16 pairs.
// The SSE2 and AVX2 kernels test 16 or 32 offsets at once and finish with the
// same scalar test, so every level returns the same candidate. The processor
// is asked once, on first use, what it supports; the level in force can be
// lowered for tests and benchmarks.
#include <string.h>

#include <atomic>

#include "common/containers/ml_scanner_engines.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Finds the first offset in a range whose two bytes match a pair filter, using a scalar, SSE2 or
// AVX2 kernel. pair_filter_add fills the filter, then pair_filter_find picks the kernel from the
// level its caller passes in; a result equal to limit means no candidate. The vector kernels leave
// the tail that is too short for a whole block to find_scalar. The level in force is a single
// atomic shared by the whole process, which ml_scanner_vector_force writes and vector_level reads.
#define ML_SCAN_X86 1
#endif

namespace ml_scan {
namespace {

uint32_t detect_supported() {
#if defined(ML_SCAN_X86)
    // This makes the queries below valid even when they run during static initialisation, before
    // the runtime has done its own setup.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return ML_SCANNER_VECTOR_AVX2;
    if (__builtin_cpu_supports("sse2")) return ML_SCANNER_VECTOR_SSE2;
#endif
    return ML_SCANNER_VECTOR_NONE;
}

uint32_t supported() {
    // A function-local static is initialised once, even with several threads arriving together. It
    // stays the upper bound for forced levels, whatever level is in force.
    static const uint32_t level = detect_supported();
    return level;
}

std::atomic<uint32_t> &level_in_force() {
    // The level starts at the best supported one. Returning a reference lets the same atomic serve
    // both loads and stores.
    static std::atomic<uint32_t> level{supported()};
    return level;
}

// Reads h[p + gap], so limit must be chosen such that gap bytes beyond the last offset are still
// readable. With gap 1 and the pair a, b, the text "xab" matches at p = 1.
inline bool pair_at(const pair_filter *f, const uint8_t *h, uint64_t p) {
    uint8_t a = h[p];
    for (uint32_t j = 0; j < f->count; ++j) {
        if (f->first[j] == a && f->second[j] == h[p + f->gap]) return true;
    }
    return false;
}

uint64_t find_scalar(const pair_filter *f, const uint8_t *h, uint64_t from, uint64_t limit) {
    for (uint64_t p = from; p < limit; ++p) {
        if (pair_at(f, h, p)) return p;
    }
    return limit;
}

#if defined(ML_SCAN_X86)
// Needs at least one pair, because a[0] and b[0] are used without a test, and from no greater than
// limit, because limit - p is unsigned. pair_filter_find ensures the second.
__attribute__((target("sse2"))) uint64_t find_sse2(const pair_filter *f, const uint8_t *h,
                                                    uint64_t from, uint64_t limit) {
    const uint32_t n = f->count;
    __m128i a[PAIR_MAX], b[PAIR_MAX];
    for (uint32_t j = 0; j < n; ++j) {
        a[j] = _mm_set1_epi8(static_cast<char>(f->first[j]));
        b[j] = _mm_set1_epi8(static_cast<char>(f->second[j]));
    }
    const uint8_t *second = h + f->gap;
    uint64_t p = from;
    // With 16 offsets left, the second load ends at h[p + gap + 15], the same byte the scalar test
    // may read for offset p + 15, so the block needs no extra readable bytes.
    while (limit - p >= 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + p));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(second + p));
        // Both comparisons of one pair are joined before the pairs are merged. Otherwise the first
        // byte of one pair together with the second byte of another would count as a match.
        __m128i m = _mm_and_si128(_mm_cmpeq_epi8(x, a[0]), _mm_cmpeq_epi8(y, b[0]));
        for (uint32_t j = 1; j < n; ++j) {
            m = _mm_or_si128(m, _mm_and_si128(_mm_cmpeq_epi8(x, a[j]), _mm_cmpeq_epi8(y, b[j])));
        }
        uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(m));
        // Bit k of the mask stands for offset p + k, so the lowest set bit is the earliest
        // candidate: bits 0x28 give p + 3. The zero test matters because __builtin_ctz(0) is
        // undefined.
        if (bits != 0) return p + static_cast<uint64_t>(__builtin_ctz(bits));
        p += 16;
    }
    return find_scalar(f, h, p, limit);
}

// One pair, the common single-needle case: two blocks of 32 per round.
__attribute__((target("avx2"))) uint64_t find_avx2_one(const pair_filter *f, const uint8_t *h,
                                                        uint64_t from, uint64_t limit) {
    const __m256i a = _mm256_set1_epi8(static_cast<char>(f->first[0]));
    const __m256i b = _mm256_set1_epi8(static_cast<char>(f->second[0]));
    const uint8_t *second = h + f->gap;
    uint64_t p = from;
    while (limit - p >= 64) {
        __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + p));
        __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + p));
        __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + p + 32));
        __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + p + 32));
        __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(x0, a), _mm256_cmpeq_epi8(y0, b));
        __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(x1, a), _mm256_cmpeq_epi8(y1, b));
        // testz returns 1 when no bit is set, so one branch dismisses 64 offsets and the masks are
        // extracted after a hit.
        if (!_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) {
            uint32_t bits0 = static_cast<uint32_t>(_mm256_movemask_epi8(m0));
            if (bits0 != 0) return p + static_cast<uint64_t>(__builtin_ctz(bits0));
            uint32_t bits1 = static_cast<uint32_t>(_mm256_movemask_epi8(m1));
            // The first block had no hit but the combined test did, so bits1 cannot be zero. A hit
            // at byte 5 of the second block returns p + 37.
            return p + 32 + static_cast<uint64_t>(__builtin_ctz(bits1));
        }
        p += 64;
    }
    // Fewer than 64 offsets remain, so this runs at most once. A range of 100 offsets is handled
    // as 64, then 32, then 4 in the scalar loop.
    while (limit - p >= 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + p));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + p));
        __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b));
        uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
        if (bits != 0) return p + static_cast<uint64_t>(__builtin_ctz(bits));
        p += 32;
    }
    return find_scalar(f, h, p, limit);
}

__attribute__((target("avx2"))) uint64_t find_avx2(const pair_filter *f, const uint8_t *h,
                                                    uint64_t from, uint64_t limit) {
    const uint32_t n = f->count;
    if (n == 1) return find_avx2_one(f, h, from, limit);
    __m256i a[PAIR_MAX], b[PAIR_MAX];
    for (uint32_t j = 0; j < n; ++j) {
        a[j] = _mm256_set1_epi8(static_cast<char>(f->first[j]));
        b[j] = _mm256_set1_epi8(static_cast<char>(f->second[j]));
    }
    const uint8_t *second = h + f->gap;
    uint64_t p = from;
    while (limit - p >= 32) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(h + p));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(second + p));
        __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(x, a[0]), _mm256_cmpeq_epi8(y, b[0]));
        for (uint32_t j = 1; j < n; ++j) {
            m = _mm256_or_si256(
                m, _mm256_and_si256(_mm256_cmpeq_epi8(x, a[j]), _mm256_cmpeq_epi8(y, b[j])));
        }
        uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m));
        if (bits != 0) return p + static_cast<uint64_t>(__builtin_ctz(bits));
        p += 32;
    }
    return find_scalar(f, h, p, limit);
}
#endif

}  // namespace

// A pair already present succeeds without using a slot. When a new pair finds the filter full, the
// filter is emptied, since one lacking a pair would skip places where a needle starts. A later add
// would begin a fresh list, so the caller has to give up on the first false.
bool pair_filter_add(pair_filter *f, uint8_t first, uint8_t second) {
    for (uint32_t j = 0; j < f->count; ++j) {
        if (f->first[j] == first && f->second[j] == second) return true;
    }
    if (f->count == PAIR_MAX) {
        f->count = 0;
        return false;
    }
    f->first[f->count] = first;
    f->second[f->count] = second;
    ++f->count;
    return true;
}

uint64_t pair_filter_find(const pair_filter *f, const uint8_t *haystack, uint64_t from,
                          uint64_t limit, uint32_t level) {
    // Handling the empty range here keeps limit - p from wrapping in the kernels.
    if (from >= limit) return limit;
#if defined(ML_SCAN_X86)
    // The level is not checked against the processor at this point, so callers must pass one it
    // supports, such as the result of vector_level. The comparisons rely on the level constants
    // rising with capability.
    if (level >= ML_SCANNER_VECTOR_AVX2) return find_avx2(f, haystack, from, limit);
    if (level >= ML_SCANNER_VECTOR_SSE2) return find_sse2(f, haystack, from, limit);
#endif
    return find_scalar(f, haystack, from, limit);
}

// Relaxed order is enough because the value guards no other data.
uint32_t vector_level() { return level_in_force().load(std::memory_order_relaxed); }

}  // namespace ml_scan

uint32_t ml_scanner_vector_supported() { return ml_scan::supported(); }

uint32_t ml_scanner_vector_level() { return ml_scan::vector_level(); }

uint32_t ml_scanner_vector_force(uint32_t level) {
    uint32_t best = ml_scan::supported();
    // A request above the supported level is cut down to it, so the returned level can differ from
    // the one asked for.
    uint32_t chosen = level < best ? level : best;
    ml_scan::level_in_force().store(chosen, std::memory_order_relaxed);
    return chosen;
}
