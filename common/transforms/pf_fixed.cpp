// Fixed-length blocklet parser (see the header). State: the length, u64.
#include "common/transforms/pf_fixed.h"

#include "common/runtime/ml_assertion.h"
#include "common/transforms/blocklet_parser.h"

// Answers each parser request through one function selected by op. Identity, texts and state size
// need no state; after them a null state is reported and yields 0. The state is a single length,
// which must be initialised before it is read and which then decides where blocklets are cut.
uint64_t pf_fixed(uint32_t op, void *state, uint64_t a, uint64_t b) {
    switch (op) {
    case PF_OP_IDENTIFY:
        return PF_IDENTITY;
    case PF_OP_NAME:
        return reinterpret_cast<uintptr_t>("Fixed");
    case PF_OP_VERSION:
        return reinterpret_cast<uintptr_t>("Fixed-01");
    case PF_OP_DESCRIPTION:
        return reinterpret_cast<uintptr_t>("Fixed-length parser with settable blocklet lengths");
    case PF_OP_AVAILABLE:
        return 1;
    case PF_OP_STATE_SIZE:
        return 8;
    default:
        break;
    }
    auto *length = static_cast<uint64_t *>(state);
    if (length == nullptr) {
        ML_FAIL("pf_fixed: Unknown operation argument.");
        return 0;
    }
    switch (op) {
    case PF_OP_INITIALISE:
        *length = 2048;
        return 0;
    case PF_OP_FINALISE:
        return 0;
    // One length serves as minimum, mean and maximum alike.
    case PF_OP_GET_MINIMUM:
    case PF_OP_GET_MEAN:
    case PF_OP_GET_MAXIMUM:
        return *length;
    case PF_OP_SET_MINIMUM:
        ML_FAIL("pf_fixed: Cannot set minimum length.");
        return 0;
    case PF_OP_SET_MEAN:
        if (b < 64) ML_FAIL("pf_fixed: Blocklet size too small.");
        *length = b;
        return 0;
    case PF_OP_SET_MAXIMUM:
        ML_FAIL("pf_fixed: Cannot set maximum length.");
        return 0;
    case PF_OP_PARSE:
        // With the initial 2048, b = 5000 gives 2048 and b = 900 gives 900, so the last piece may
        // be shorter.
        return b < *length ? b : *length;
    default:
        ML_FAIL("pf_fixed: Unknown operation argument.");
        return 0;
    }
}
