// Flex5 chunkers: the default content-defined blocklet parser in four
// versions that share one state layout and one cut rule and differ only in
// how the stage-1 test is evaluated (byte by byte, four bytes per step,
// vector lanes, and a checking version that runs the others and compares).
//
// Invariants: every version cuts identical data at identical offsets; the
// derived values (divisor, stage-1 prime and table, vector constants,
// stage-2 divisor) are recomputed on the first parse after any length
// changed; a state is used by one thread at a time.
#pragma once

#include <stdint.h>

uint64_t pf_flex5_01(uint32_t op, void *state, uint64_t a, uint64_t b);
uint64_t pf_flex5_02(uint32_t op, void *state, uint64_t a, uint64_t b);
uint64_t pf_flex5_03(uint32_t op, void *state, uint64_t a, uint64_t b);
uint64_t pf_flex5_ck(uint32_t op, void *state, uint64_t a, uint64_t b);

constexpr uint64_t PF_FLEX5_STATE_SIZE = 128;

struct pf_flex5_state {
    uint64_t minimum;
    uint64_t mean;
    uint64_t maximum;
    uint64_t prime;          // stage-1 prime p
    uint8_t *table;          // 65,536 entries: V mod p == 1
    uint16_t inverse[8];     // p^-1 mod 65536
    uint16_t bias[8];        // 0x8000 - t - inverse
    uint16_t limit[8];       // 0x7FFF - t
    uint64_t stage2;         // g
    uint8_t ready;
};
static_assert(sizeof(pf_flex5_state) <= PF_FLEX5_STATE_SIZE);

// Vector forms of the Flex5-03 stage-1 scanner.
enum pf_flex5_form : uint32_t {
    PF_FLEX5_FORM_SSE2 = 0,    // 8 lanes
    PF_FLEX5_FORM_AVX2 = 1,    // 16 lanes
    PF_FLEX5_FORM_AVX512 = 2,  // 32 lanes (AVX-512BW)
    PF_FLEX5_FORM_COUNT = 3,
};

// Stage-1 scanners: the smallest k in 0..n-1 whose rolling value V(pos + k)
// passes the stage-1 test, or n. pos has at least 16 readable bytes before
// it; nothing at or past pos + n is read. The state must be set up.
uint64_t pf_flex5_scan_optimised(const pf_flex5_state *s, const uint8_t *pos, uint64_t n);
uint64_t pf_flex5_scan_plain(const pf_flex5_state *s, const uint8_t *pos, uint64_t n);
// The vector scanner through its dispatch point (the widest form the
// processor feature mask allows).
uint64_t pf_flex5_scan_sse(const pf_flex5_state *s, const uint8_t *pos, uint64_t n);
uint64_t pf_flex5_scan_check(const pf_flex5_state *s, const uint8_t *pos, uint64_t n);
// One vector form; false when the processor cannot run it.
bool pf_flex5_form_available(pf_flex5_form form);
uint64_t pf_flex5_scan_form(pf_flex5_form form, const pf_flex5_state *s, const uint8_t *pos,
                            uint64_t n);
// The form the dispatch point uses under the current feature mask.
pf_flex5_form pf_flex5_dispatch_form();
const char *pf_flex5_form_name(pf_flex5_form form);

// Rolling value over the 16 bytes before pos.
inline uint16_t pf_flex5_rolling_value(const uint8_t *pos) {
    uint32_t v = 0;
    for (int i = 16; i > 0; --i) v = (v << 1) + pos[-i];
    return static_cast<uint16_t>(v);
}
