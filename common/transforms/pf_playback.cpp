// Playback blocklet parser (see the header). The state operations are
// forwarded to the Flex5 version the registry prefers; the Flex5 cut is
// always computed so that playback costs what a real run costs.
#include "common/transforms/pf_playback.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/ml_mocklet.h"

namespace {

const uint8_t kMagic[4] = {0x44, 0xD4, 0x47, 0xE5};

pf_entry flex5() { return blocklet_parser_find(PF_ID_FLEX5); }

uint64_t parse(void *state, const uint8_t *data, uint64_t n) {
    pf_entry f5 = flex5();
    const uint64_t f = f5(PF_OP_PARSE, state, reinterpret_cast<uintptr_t>(data), n);
    const uint64_t min = f5(PF_OP_GET_MINIMUM, state, 0, 0);
    const uint64_t max = f5(PF_OP_GET_MAXIMUM, state, 0, 0);
    bool is_mock = false;
    uint64_t k = ml_mocklet_length(data, n, &is_mock);
    if (k > max) is_mock = false;
    if (is_mock && (k >= min || k >= n)) return k;
    if (n <= min) return f;
    // The next mock blocklet may start after the minimum.
    const uint64_t end = max < n ? max : n;
    if (end > min) {
        const void *hit = memmem(data + min, end - min, kMagic, sizeof(kMagic));
        if (hit != nullptr) return static_cast<uint64_t>(static_cast<const uint8_t *>(hit) - data);
    }
    return f;
}

}  // namespace

uint64_t pf_playback(uint32_t op, void *state, uint64_t a, uint64_t b) {
    switch (op) {
    case PF_OP_NAME:
        return reinterpret_cast<uintptr_t>("Playback_Flex5");
    case PF_OP_VERSION:
        return reinterpret_cast<uintptr_t>("Playback_Flex5-01");
    case PF_OP_DESCRIPTION:
        return reinterpret_cast<uintptr_t>("Playback parser simulating flex5 performance.");
    case PF_OP_IDENTIFY:
    case PF_OP_AVAILABLE:
    case PF_OP_STATE_SIZE:
    case PF_OP_INITIALISE:
    case PF_OP_FINALISE:
    case PF_OP_GET_MINIMUM:
    case PF_OP_GET_MEAN:
    case PF_OP_GET_MAXIMUM:
    case PF_OP_SET_MINIMUM:
    case PF_OP_SET_MEAN:
    case PF_OP_SET_MAXIMUM: {
        pf_entry f5 = flex5();
        if (f5 == nullptr) {
            ML_FAIL("Unknown operation argument.");
            return 0;
        }
        return f5(op, state, a, b);
    }
    case PF_OP_PARSE:
        return parse(state, reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(a)), b);
    default:
        ML_FAIL("Unknown operation argument.");
        return 0;
    }
}
