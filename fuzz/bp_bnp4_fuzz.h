// Shared driver of the BNP4 reader harnesses: the input is sent as the
// bytes of one channel of an in-memory transaction, followed by the end of
// that channel and of the peer's half; the harness then reads messages
// from it with one reader until the reader fails or the bytes run out.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "blockpool/protocol/bp_bnp4_common.h"
#include "fuzz/fuzz_transact.h"

namespace bnp4_fuzz {

using fuzz_transact::initialise;

constexpr bp_bnp4_limits_t kLimits = {16, 64, 65536};

// read_one: reads one message whose header was read; false ends the run.
template <typename F>
void run(uint16_t channel, const uint8_t *data, size_t size, F read_one) {
    fuzz_transact::Pair pair;
    transact_t *me = pair.me, *peer = pair.peer;
    if (size != 0) ml_error_stack_drop(tr_write(peer, channel, data, size));
    ml_error_stack_drop(tr_send_eoc(peer, channel));
    ml_error_stack_drop(tr_send_eot(peer));
    for (int i = 0; i < 64; ++i) {
        bp_bnp4_header_t h;
        ml_error_stack *e = bp_bnp4_read_header(me, channel, &h);
        if (e != nullptr) {
            ml_error_stack_drop(e);
            break;
        }
        if (!read_one(me, &h)) break;
    }
}

// A pair whose peer has already played the input as channel writes
// (fuzz_transact::play_writes, channels modulo 8, a zero length ending a
// channel) and ended its half; the harness's waits end after 200 ms.
class PlayedPair : public fuzz_transact::Pair {
public:
    PlayedPair(const uint8_t *data, size_t size) : Pair(options()) {
        fuzz_transact::play_writes(peer, data, size, 8, fuzz_transact::Ends::kAtZeroLength);
        ml_error_stack_drop(tr_send_eot(peer));
    }

private:
    static fuzz_transact::PairOptions options() {
        fuzz_transact::PairOptions o;
        o.me_timeout_ms = 200;
        return o;
    }
};

}  // namespace bnp4_fuzz
