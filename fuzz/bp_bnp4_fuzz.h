// Shared driver of the BNP4 reader harnesses: the input is sent as the
// bytes of one channel of an in-memory transaction, followed by the end of
// that channel and of the peer's half; the harness then reads messages
// from it with one reader until the reader fails or the bytes run out.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "blockpool/lib/bp_bnp4_common.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace bnp4_fuzz {

inline void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

constexpr bp_bnp4_limits_t kLimits = {16, 64, 65536};

inline int initialise() {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

// read_one: reads one message whose header was read; false ends the run.
template <typename F>
void run(uint16_t channel, const uint8_t *data, size_t size, F read_one) {
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    transact_t *me = tr_create(a), *peer = tr_create(b);
    tr_set_channel_count(me, 32);
    tr_set_channel_count(peer, 32);
    if (size != 0) drop(tr_write(peer, channel, data, size));
    drop(tr_send_eoc(peer, channel));
    drop(tr_send_eot(peer));
    for (int i = 0; i < 64; ++i) {
        bp_bnp4_header_t h;
        ml_error_stack *e = bp_bnp4_read_header(me, channel, &h);
        if (e != nullptr) {
            drop(e);
            break;
        }
        if (!read_one(me, &h)) break;
    }
    tr_destroy(me);
    tr_destroy(peer);
    cs_destroy(a);
    cs_destroy(b);
}

}  // namespace bnp4_fuzz
