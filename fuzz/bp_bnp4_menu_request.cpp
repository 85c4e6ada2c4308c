// Fuzz harness: the BNP4 menu request reader (101 and 104). An accepted
// menu holds no more entries than the menu size, each of the session's
// hash width and valid as a parsed blocklet.
#include "blockpool/protocol/bp_bnp4_menu_request.h"

#include "fuzz/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bnp4_fuzz::run(BP_BNP4_CHANNEL_MENU, data, size, [](transact_t *t, const bp_bnp4_header_t *h) {
        bp_bnp4_menu_request_t *r = nullptr;
        ml_error_stack *e = bp_bnp4_menu_request_read(t, h, &bnp4_fuzz::kLimits, &r);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            if (r != nullptr) abort();
            return false;
        }
        if (r->entries.size() > bnp4_fuzz::kLimits.menu_size || r->tag.width > 32) abort();
        for (const auto &b : r->entries) {
            if (bp_parsed_blocklet_hash_width(&b) != bnp4_fuzz::kLimits.hash_width) abort();
            ml_error_stack *v = bp_parsed_blocklet_validate(&b);
            if (v != nullptr) abort();
        }
        bp_bnp4_menu_request_destroy(r);
        return true;
    });
    return 0;
}
