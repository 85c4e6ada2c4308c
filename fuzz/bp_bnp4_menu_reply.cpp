// Fuzz harness: the BNP4 menu reply reader (103). An accepted reply holds
// no more marks than the menu size and its count equals its marks.
#include "blockpool/protocol/bp_bnp4_menu_reply.h"

#include "fuzz/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bnp4_fuzz::run(BP_BNP4_CHANNEL_MENU, data, size, [](transact_t *t, const bp_bnp4_header_t *h) {
        bp_bnp4_menu_reply_t *r = nullptr;
        ml_error_stack *e = bp_bnp4_menu_reply_read(t, h, &bnp4_fuzz::kLimits, &r);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            return false;
        }
        if (r->count > bnp4_fuzz::kLimits.menu_size || r->marks.size() != r->count || r->tag.width > 32) abort();
        bp_bnp4_menu_reply_destroy(r);
        return true;
    });
    return 0;
}
