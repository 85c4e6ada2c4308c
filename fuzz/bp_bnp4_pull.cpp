// Fuzz harness: the pull messages of channel 6. The first byte picks the
// reader (even: the source reading pull requests 601; odd: the puller
// reading the source's answer, 602 or 701); the rest are the channel's
// bytes.
#include <stdlib.h>

#include "blockpool/protocol/bp_bnp4_pull.h"

#include "fuzz/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bnp4_fuzz::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        bnp4_fuzz::run(BP_BNP4_CHANNEL_CONTROL, data + 1, size - 1, [](transact_t *t, const bp_bnp4_header_t *h) {
            bp_bnp4_pull_request_t r;
            ml_error_stack *e = bp_bnp4_read_pull_request(t, h, &r);
            if (e == nullptr && r.tag.width > 32) abort();
            bool ok = e == nullptr;
            ml_error_stack_drop(e);
            return ok;
        });
        return 0;
    }
    fuzz_transact::Pair pair;
    transact_t *me = pair.me, *peer = pair.peer;
    if (size > 1) ml_error_stack_drop(tr_write(peer, BP_BNP4_CHANNEL_CONTROL, data + 1, size - 1));
    ml_error_stack_drop(tr_send_eoc(peer, BP_BNP4_CHANNEL_CONTROL));
    ml_error_stack_drop(tr_send_eot(peer));
    for (int i = 0; i < 64; ++i) {
        uint32_t flags = 0;
        uint16_t version = 0;
        ml_error_stack *received = nullptr;
        ml_error_stack *e = bp_bnp4_read_pull_reply(me, &flags, &version, &received);
        if (e != nullptr && received != nullptr) abort();
        ml_error_stack_drop(received);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            break;
        }
    }
    return 0;
}
