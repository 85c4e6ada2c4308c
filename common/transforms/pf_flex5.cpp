// Flex5 chunkers (see the header): setup, cut rule, the portable scanners
// and the dispatch point of the vector scanner.
#include "common/transforms/pf_flex5.h"

#include <string.h>

#include "common/runtime/mem_aligned.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/crypt_cpu_features.h"
#include "common/transforms/pf_flex5_vector.h"
#include "common/transforms/sf_crc.h"

namespace {

// Finds content-defined cut points: a rolling value over the last 16 bytes picks candidate
// positions, and for larger means a CRC-32 of those bytes must agree as well. Each public parser
// function passes its own scanner to entry, which answers the operation codes and sends a parse to
// cut. Cut runs setup when the ready flag is clear, then alternates between the scanner and the
// CRC test. Scanners read the state and change nothing in it, but they need the table or the
// vector constants that setup derives from the three lengths.
constexpr const char *kDescription = "High-speed parser with settable blocklet lengths";
// One entry for each 16-bit rolling value, so an index masked with 0xFFFF stays inside the table.
constexpr uint64_t kTableSize = 65536;

typedef uint64_t (*scanner)(const pf_flex5_state *, const uint8_t *, uint64_t);

bool has_sse2() { return (crypt_cpu_features() & CPU_FEATURE_SSE2) != 0; }

// Derives D, g, h, p, the table and the vector constants from the lengths.
// False (after an assertion report) when the lengths cannot be used.
bool setup(pf_flex5_state *s) {
    // The bound guarantees that the 16 bytes before the first tested position exist. A minimum of
    // 63 reports only the first message, 16 reports both.
    if (s->minimum < 64) {
        ML_FAIL("Min.");
        if (s->minimum <= 16) ML_FAIL("Min2.");
        return false;
    }
    if (s->maximum > PF_MAXIMUM_LENGTH_LIMIT) {
        ML_FAIL("Max.");
        return false;
    }
    if (s->minimum >= s->maximum) {
        ML_FAIL("MM.");
        return false;
    }
    uint64_t d = blocklet_parser_divisor(s->minimum, s->mean, s->maximum);
    // Integer arithmetic in thousandths: g is d / 4095 rounded up, h is d / g rounded to nearest.
    // For d = 8712, g = (2127 + 999) / 1000 = 3 and h = 2904, which leads to the prime 2903. A d
    // of 4 or less gives g = 0, which must be refused before the division by g.
    uint64_t g = ((1000 * d / 4095) + 999) / 1000;
    if (g == 0) {
        ML_FAIL("Stage 2 mean.");
        return false;
    }
    uint64_t h = ((1000 * d / g) + 500) / 1000;
    if (h > 0xFFFFFFFF) {
        ML_FAIL("Stage 1 mean.");
        return false;
    }
    if (g > 0xFFFFFFFF) {
        ML_FAIL("Stage 2 mean.");
        return false;
    }
    uint64_t p = misc_find_nearest_prime(h);
    // The cap is not prime but it is odd, so it still has the inverse modulo 65536 that the vector
    // test needs.
    if (p > 4095) p = 4095;
    if (p < 2) {
        ML_FAIL("Stage 1 mean.");
        return false;
    }
    for (uint64_t v = 0; v < kTableSize; ++v) s->table[v] = (v % p == 1) ? 1 : 0;
    // t is the number of table entries set: the values 1, 1 + p, 1 + 2p and so on below 65536. For
    // p = 1549 this is (65493 + 1547) / 1548 = 43.
    uint64_t t = ((65536 - (p + 65535) / p) + p - 2) / (p - 1);
    uint16_t inverse = static_cast<uint16_t>(misc_inverse_mod_65536(static_cast<uint16_t>(p)));
    // With q = (V - 1) * inverse mod 65536, V mod p == 1 exactly when q < t. Adding the bias to V
    // * inverse gives 0x8000 + q - t, so hits land at the top of the signed range, where one
    // signed compare against limit finds them. For t = 43, q = 0 gives 32725, above the limit
    // 32724, while q = 43 wraps to -32768.
    uint16_t bias = static_cast<uint16_t>((0x8000 - t - inverse) & 0xFFFF);
    uint16_t limit = static_cast<uint16_t>((0x7FFF - t) & 0xFFFF);
    for (int i = 0; i < 8; ++i) {
        s->inverse[i] = inverse;
        s->bias[i] = bias;
        s->limit[i] = limit;
    }
    s->prime = p;
    s->stage2 = g;
    s->ready = 1;
    return true;
}

// The cut rule over the n bytes at data.
uint64_t cut(pf_flex5_state *s, const uint8_t *data, uint64_t n, scanner scan) {
    // Refused lengths turn the whole input into one blocklet. Ready stays 0, so the next parse
    // tries setup and reports again.
    if (s->ready == 0 && !setup(s)) return n;
    const uint64_t m = s->minimum;
    if (n <= m) return n;
    // Both n and the maximum exceed m here, so the scan starts below L.
    const uint64_t L = s->maximum < n ? s->maximum : n;
    const uint64_t g = s->stage2;
    uint64_t x = m;
    for (;;) {
        // A scan without a hit returns L - x, which puts x on L, the forced cut.
        x += scan(s, data + x, L - x);
        if (g <= 1) break;
        if (sf_crc32_block(data + x - 16, 16) % g == 1) break;
        if (x >= L) break;
        // Step past the rejected hit; scanning from the same x would return 0 again and the loop
        // would not end.
        ++x;
        if (x >= L) break;
    }
    if (x == 0) ML_FAIL("p <= p_block.");
    if (x > L) ML_FAIL("p > p_post.");
    if (x < (m < n ? m : n)) ML_FAIL("Min.");
    if (x > L) ML_FAIL("Max.");
    return x;
}

uint64_t entry(const char *version, scanner scan, bool needs_sse2, uint32_t op, void *state,
               uint64_t a, uint64_t b) {
    switch (op) {
    case PF_OP_IDENTIFY:
        return PF_IDENTITY;
    case PF_OP_NAME:
        return reinterpret_cast<uintptr_t>("Flex5");
    case PF_OP_VERSION:
        return reinterpret_cast<uintptr_t>(version);
    case PF_OP_DESCRIPTION:
        return reinterpret_cast<uintptr_t>(kDescription);
    case PF_OP_AVAILABLE:
        return (!needs_sse2 || has_sse2()) ? 1 : 0;
    case PF_OP_STATE_SIZE:
        return PF_FLEX5_STATE_SIZE;
    default:
        break;
    }
    auto *s = static_cast<pf_flex5_state *>(state);
    if (op == PF_OP_INITIALISE) {
        if (needs_sse2 && !has_sse2())
            ML_FAIL("%s: Runtime support for this parser isn't available.", version);
        if (s == nullptr) return 0;
        // Only the default lengths are stored here. The table contents and constants wait for the
        // first parse, which sees ready at 0.
        s->ready = 0;
        s->minimum = 512;
        s->mean = 2048;
        s->maximum = 8192;
        s->table = static_cast<uint8_t *>(mem_aligned_allocate(kTableSize, kTableSize));
        return 0;
    }
    if (s == nullptr) {
        ML_FAIL("p_context can not be NULL for operation %d", static_cast<int>(op));
        return 0;
    }
    switch (op) {
    case PF_OP_FINALISE:
        if (s->table != nullptr) mem_aligned_free(s->table);
        // Clearing the pointer keeps a repeated finalise from freeing the table twice.
        s->table = nullptr;
        return 0;
    case PF_OP_GET_MINIMUM:
        return s->minimum;
    case PF_OP_GET_MEAN:
        return s->mean;
    case PF_OP_GET_MAXIMUM:
        return s->maximum;
    case PF_OP_SET_MINIMUM:
        // Lengths are not checked here, so they can be set one at a time through combinations
        // setup would refuse, such as minimum 8192 while the maximum is still 8192.
        s->minimum = b;
        s->ready = 0;
        return 0;
    case PF_OP_SET_MEAN:
        s->mean = b;
        s->ready = 0;
        return 0;
    case PF_OP_SET_MAXIMUM:
        s->maximum = b;
        s->ready = 0;
        return 0;
    case PF_OP_PARSE:
        // For a parse, a carries the address of the data and b its byte count.
        return cut(s, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a)), b, scan);
    default:
        ML_FAIL("%s: Unknown operation argument.", version);
        return 0;
    }
}

}  // namespace

uint64_t pf_flex5_scan_optimised(const pf_flex5_state *s, const uint8_t *pos, uint64_t n) {
    const uint8_t *table = s->table;
    uint32_t v = pf_flex5_rolling_value(pos);
    uint64_t k = 0;
    while (k < n && table[v & 0xFFFF] == 0) {
        // Each step doubles the weight of older bytes. After 16 steps a byte weighs at least 65536
        // and drops out under the mask, so the outgoing byte needs no subtraction.
        v = (v << 1) + pos[k];
        ++k;
    }
    return k;
}

uint64_t pf_flex5_scan_plain(const pf_flex5_state *s, const uint8_t *pos, uint64_t n) {
    const uint8_t *table = s->table;
    uint32_t v = pf_flex5_rolling_value(pos);
    uint64_t k = 0;
    // Single bytes up to a 4-byte boundary, then four values per load.
    while (k < n && (reinterpret_cast<uintptr_t>(pos + k) & 3) != 0) {
        if (table[v & 0xFFFF]) return k;
        v = (v << 1) + pos[k];
        ++k;
    }
    while (k + 4 <= n) {
        uint32_t w;
        memcpy(&w, pos + k, 4);
        // v0 to v3 are the values at k to k + 3. The low byte of w is pos[k], so v1 takes it in
        // first; the fourth byte only enters the v carried to the next step.
        uint32_t v0 = v & 0xFFFF;
        uint32_t v1 = ((v0 << 1) + (w & 0xFF)) & 0xFFFF;
        uint32_t v2 = ((v1 << 1) + ((w >> 8) & 0xFF)) & 0xFFFF;
        uint32_t v3 = ((v2 << 1) + ((w >> 16) & 0xFF)) & 0xFFFF;
        // One combined test keeps the common no-hit step to a single branch. The checks inside run
        // in ascending order because the smallest position must win.
        if (table[v0] | table[v1] | table[v2] | table[v3]) {
            if (table[v0]) return k;
            if (table[v1]) return k + 1;
            if (table[v2]) return k + 2;
            return k + 3;
        }
        v = (v3 << 1) + (w >> 24);
        k += 4;
    }
    while (k < n) {
        if (table[v & 0xFFFF]) return k;
        v = (v << 1) + pos[k];
        ++k;
    }
    return k;
}

bool pf_flex5_form_available(pf_flex5_form form) {
    uint32_t f = crypt_cpu_features();
    switch (form) {
    case PF_FLEX5_FORM_SSE2:
        return (f & CPU_FEATURE_SSE2) != 0;
    case PF_FLEX5_FORM_AVX2:
        return (f & CPU_FEATURE_AVX2) != 0;
    case PF_FLEX5_FORM_AVX512:
        // Both bits are required; with only the BW bit masked off, dispatch falls back to AVX2.
        return (f & (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW)) ==
               (CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW);
    default:
        return false;
    }
}

const char *pf_flex5_form_name(pf_flex5_form form) {
    switch (form) {
    case PF_FLEX5_FORM_SSE2:
        return "SSE2";
    case PF_FLEX5_FORM_AVX2:
        return "AVX2";
    case PF_FLEX5_FORM_AVX512:
        return "AVX-512BW";
    default:
        return "?";
    }
}

pf_flex5_form pf_flex5_dispatch_form() {
    if (pf_flex5_form_available(PF_FLEX5_FORM_AVX512)) return PF_FLEX5_FORM_AVX512;
    if (pf_flex5_form_available(PF_FLEX5_FORM_AVX2)) return PF_FLEX5_FORM_AVX2;
    // SSE2 is returned without a test, so callers must have made sure that it is present.
    return PF_FLEX5_FORM_SSE2;
}

uint64_t pf_flex5_scan_form(pf_flex5_form form, const pf_flex5_state *s, const uint8_t *pos,
                            uint64_t n) {
    switch (form) {
    case PF_FLEX5_FORM_AVX512:
        // The kernels use the constants instead of the table. Element 0 is enough because setup
        // fills all eight with the same value.
        return pf_flex5_kernel_avx512(pos, n, s->inverse[0], s->bias[0], s->limit[0]);
    case PF_FLEX5_FORM_AVX2:
        return pf_flex5_kernel_avx2(pos, n, s->inverse[0], s->bias[0], s->limit[0]);
    default:
        return pf_flex5_kernel_sse2(pos, n, s->inverse[0], s->bias[0], s->limit[0]);
    }
}

uint64_t pf_flex5_scan_sse(const pf_flex5_state *s, const uint8_t *pos, uint64_t n) {
    // The form is chosen on every scan, so a changed feature mask applies from the next one.
    return pf_flex5_scan_form(pf_flex5_dispatch_form(), s, pos, n);
}

uint64_t pf_flex5_scan_check(const pf_flex5_state *s, const uint8_t *pos, uint64_t n) {
    uint64_t plain = pf_flex5_scan_plain(s, pos, n);
    uint64_t byte = pf_flex5_scan_optimised(s, pos, n);
    if (plain != byte)
        ML_FAIL("Optimised and non-optimised differ: unopt %lu, opt %lu",
                static_cast<unsigned long>(plain), static_cast<unsigned long>(byte));
    for (uint32_t f = 0; f < PF_FLEX5_FORM_COUNT; ++f) {
        auto form = static_cast<pf_flex5_form>(f);
        // Skipping forms the processor lacks lets the checking version run without SSE2, which is
        // why it does not ask entry for it.
        if (!pf_flex5_form_available(form)) continue;
        uint64_t vec = pf_flex5_scan_form(form, s, pos, n);
        if (vec != byte)
            ML_FAIL("SSE parser and non-optimised parser differ: SSE %lu, unopt %lu",
                    static_cast<unsigned long>(vec), static_cast<unsigned long>(byte));
    }
    return plain;
}

uint64_t pf_flex5_01(uint32_t op, void *state, uint64_t a, uint64_t b) {
    return entry("Flex5-01", pf_flex5_scan_optimised, false, op, state, a, b);
}
uint64_t pf_flex5_02(uint32_t op, void *state, uint64_t a, uint64_t b) {
    return entry("Flex5-02", pf_flex5_scan_plain, false, op, state, a, b);
}
uint64_t pf_flex5_03(uint32_t op, void *state, uint64_t a, uint64_t b) {
    return entry("Flex5-03", pf_flex5_scan_sse, true, op, state, a, b);
}
uint64_t pf_flex5_ck(uint32_t op, void *state, uint64_t a, uint64_t b) {
    return entry("Flex5-CK", pf_flex5_scan_check, false, op, state, a, b);
}
