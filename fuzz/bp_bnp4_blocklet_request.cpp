// Fuzz harness: the BNP4 blocklet request reader (201 and 203). An
// accepted request names 1 to menu-size blocklets of the session's width.
#include "blockpool/protocol/bp_bnp4_blocklet_request.h"

#include "fuzz/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_bnp4_blocklet_request_t *r = bp_bnp4_blocklet_request_create();
    bnp4_fuzz::run(BP_BNP4_CHANNEL_BLOCKLET, data, size, [r](transact_t *t, const bp_bnp4_header_t *h) {
        ml_error_stack *e = bp_bnp4_blocklet_request_read(t, h, &bnp4_fuzz::kLimits, r);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return false;
        }
        if (r->blocklets.empty() || r->blocklets.size() > bnp4_fuzz::kLimits.menu_size) abort();
        for (const auto &b : r->blocklets)
            if (bp_parsed_blocklet_hash_width(&b) != bnp4_fuzz::kLimits.hash_width) abort();
        return true;
    });
    bp_bnp4_blocklet_request_destroy(r);
    return 0;
}
