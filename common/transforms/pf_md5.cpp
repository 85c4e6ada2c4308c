// MD5 blocklet parser (see the header).
//
// State (48 bytes): minimum, mean, maximum, divisor D, ready flag (never
// set, so every parse validates the lengths and recomputes D) and the MD5
// signature object the state owns between initialise and finalise.
#include "common/transforms/pf_md5.h"

#include "common/runtime/ml_assertion.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/signature.h"

namespace {

struct pf_md5_state {
    uint64_t minimum;
    uint64_t mean;
    uint64_t maximum;
    uint64_t divisor;
    uint8_t ready;
    // Created by PF_OP_INITIALISE and released by PF_OP_FINALISE, which leaves it null; parse
    // needs it to be live.
    signature_t *md5;
};
// PF_OP_STATE_SIZE reports a literal 48, so a new field that outgrows it must change both numbers.
static_assert(sizeof(pf_md5_state) <= 48);

constexpr uint32_t kMd5Id = 9;

uint64_t parse(pf_md5_state *s, const uint8_t *data, uint64_t n) {
    const uint64_t m = s->minimum, mean = s->mean, M = s->maximum;
    // The order matters: once M > m > 63 holds, M - 64 cannot wrap, and once m < M <= 102400
    // holds, m + 64 cannot overflow.
    if (m <= 63 || M > 102400 || M <= m || mean < m + 64 || mean > M - 64) {
        ML_FAIL("pf_md5: illegal blocklet length parameters.");
        // Bad lengths still yield a usable cut: M if it is nonzero and shorter than the data,
        // otherwise all n bytes.
        return (M != 0 && M < n) ? M : n;
    }
    s->divisor = blocklet_parser_divisor(m, mean, M);
    const uint64_t limit = n < M ? n : M;
    uint64_t result = limit;
    if (n >= m + 16) {
        // f is exclusive. A candidate x needs the 16 bytes x..x+15, so with m = 128 and n = 144
        // only x = 128 is tested. M itself needs no test, because result already defaults to
        // limit.
        const uint64_t f = (M < n - 15) ? M : n - 15;
        uint8_t digest[16];
        for (uint64_t x = m; x < f; ++x) {
            sg_digest(s->md5, data + x, 16, digest);
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
            if (v % s->divisor == 1) {
                result = x;
                break;
            }
        }
    }
    // A cut below the minimum is legal only when the data itself is shorter, in which case all n
    // bytes are returned.
    if (result < (m < n ? m : n)) ML_FAIL("pf_md5.md5_large_blocklets: Min.");
    if (result > limit) ML_FAIL("pf_md5.md5_large_blocklets: Max.");
    return result;
}

}  // namespace

uint64_t pf_md5(uint32_t op, void *state, uint64_t a, uint64_t b) {
    switch (op) {
    case PF_OP_IDENTIFY:
        return PF_IDENTITY;
    case PF_OP_NAME:
        return reinterpret_cast<uintptr_t>("MD5");
    case PF_OP_VERSION:
        return reinterpret_cast<uintptr_t>("MD5-02");
    case PF_OP_DESCRIPTION:
        return reinterpret_cast<uintptr_t>("MD5 based parser with settable blocklet lengths");
    case PF_OP_AVAILABLE:
        return 1;
    case PF_OP_STATE_SIZE:
        return 48;
    default:
        break;
    }
    auto *s = static_cast<pf_md5_state *>(state);
    // The operations above work without a state; the ones below all dereference it.
    if (s == nullptr) {
        ML_FAIL("pf_md5: Unknown operation argument.");
        return 0;
    }
    switch (op) {
    case PF_OP_INITIALISE:
        s->minimum = 128;
        s->mean = 2048;
        s->maximum = 8192;
        s->divisor = 0;
        s->ready = 0;
        // This overwrites the pointer, so a state already in use must be finalised first.
        s->md5 = sg_create(kMd5Id);
        return 0;
    case PF_OP_FINALISE:
        if (s->md5 != nullptr) sg_destroy(s->md5);
        s->md5 = nullptr;
        return 0;
    case PF_OP_GET_MINIMUM:
        return s->minimum;
    case PF_OP_GET_MEAN:
        return s->mean;
    case PF_OP_GET_MAXIMUM:
        return s->maximum;
    // The setters store without checking, which lets callers change the three lengths in any
    // order; parse judges the combination.
    case PF_OP_SET_MINIMUM:
        s->minimum = b;
        return 0;
    case PF_OP_SET_MEAN:
        s->mean = b;
        return 0;
    case PF_OP_SET_MAXIMUM:
        s->maximum = b;
        return 0;
    case PF_OP_PARSE:
        return parse(s, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a)), b);
    default:
        ML_FAIL("pf_md5: Unknown operation argument.");
        return 0;
    }
}
