// Shared parts of the harnesses that drive code over in-memory transactions:
// the memory banks' set-up, a connection pair carrying the harness's own
// transaction and its peer's, and the two input scripts a peer plays.
//
// Channel writes: a list of (channel byte taken modulo a channel count,
// length byte, that many bytes; a length past the input's end is cut to
// it). Step list: a step byte (bits 0-4 the channel, bits 6-7 the kind:
// 0 write the next length byte's bytes and flush, 1 end of channel, 2 end
// of transaction, which ends the script). In both, nothing is written on a
// channel after its end.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <vector>

#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace fuzz_transact {

// Sets up the memory banks for the whole run and closes them at exit.
inline int initialise() {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

struct PairOptions {
    uint64_t me_timeout_ms = 1000;  // bounds the harness side's waits
    uint64_t peer_timeout_ms = 0;   // 0: the peer's reads keep the default
    uint32_t channels = 32;         // 0: both keep the default channel count
    bool me_on_b = false;           // the harness's end is the pair's second
};

// Two connected in-memory connections, each with a transaction: `me` is the
// harness's, `peer` the side that plays the input.
class Pair {
public:
    explicit Pair(const PairOptions &o = {}) {
        cs_create_pair(&a, &b);
        cs_t *mine = o.me_on_b ? b : a, *theirs = o.me_on_b ? a : b;
        cs_set_read_timeout(mine, o.me_timeout_ms);
        if (o.peer_timeout_ms != 0) cs_set_read_timeout(theirs, o.peer_timeout_ms);
        transact_t *first = tr_create(a), *second = tr_create(b);
        me = o.me_on_b ? second : first;
        peer = o.me_on_b ? first : second;
        peer_cs = theirs;
        if (o.channels != 0) {
            tr_set_channel_count(me, o.channels);
            tr_set_channel_count(peer, o.channels);
        }
    }
    ~Pair() {
        tr_destroy(me);
        tr_destroy(peer);
        cs_destroy(a);
        cs_destroy(b);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    // Ends the peer's side of the connection: the harness's reads then end
    // at the data sent, never at a time-out.
    void close_peer() { cs_pipe_close(peer_cs); }

    cs_t *a = nullptr, *b = nullptr;
    transact_t *me = nullptr, *peer = nullptr;

private:
    cs_t *peer_cs = nullptr;
};

// What ends a channel in a list of channel writes.
enum class Ends {
    kNever,         // a zero length is skipped
    kAtZeroLength,  // a zero length ends the channel
    kAtFirstWrite,  // a channel's first entry is its whole content
};

// Plays a list of channel writes on `peer`. Channels in `ended` count as
// ended before the list starts.
inline void play_writes(transact_t *peer, const uint8_t *data, size_t size, uint16_t channels, Ends ends,
                        std::initializer_list<uint16_t> ended = {}) {
    std::vector<bool> done(channels, false);
    for (uint16_t c : ended)
        if (c < channels) done[c] = true;
    for (size_t i = 0; i + 2 <= size;) {
        uint16_t channel = uint16_t(data[i] % channels);
        size_t length = data[i + 1];
        i += 2;
        if (length > size - i) length = size - i;
        if (!done[channel]) {
            if (length != 0) ml_error_stack_drop(tr_write(peer, channel, data + i, length));
            if (ends == Ends::kAtFirstWrite || (ends == Ends::kAtZeroLength && length == 0)) {
                ml_error_stack_drop(tr_send_eoc(peer, channel));
                done[channel] = true;
            }
        }
        i += length;
    }
}

// Plays a step list on `peer`; channels in `ended` count as ended before
// the list starts. Returns whether a step ended the transaction.
inline bool play_steps(transact_t *peer, const uint8_t *data, size_t size, std::initializer_list<uint16_t> ended = {}) {
    bool eot = false;
    bool done[32] = {};
    for (uint16_t c : ended)
        if (c < 32) done[c] = true;
    for (size_t i = 0; i < size && !eot;) {
        uint16_t channel = data[i] % 32;
        uint8_t kind = data[i] >> 6;
        ++i;
        if (kind == 1) {
            if (!done[channel]) ml_error_stack_drop(tr_send_eoc(peer, channel));
            done[channel] = true;
        } else if (kind == 2) {
            ml_error_stack_drop(tr_send_eot(peer));
            eot = true;
        } else if (i < size) {
            size_t length = data[i++];
            if (length > size - i) length = size - i;
            if (length != 0 && !done[channel]) {
                ml_error_stack_drop(tr_write(peer, channel, data + i, length));
                ml_error_stack_drop(tr_flush(peer, channel));
            }
            i += length;
        }
    }
    return eot;
}

}  // namespace fuzz_transact
