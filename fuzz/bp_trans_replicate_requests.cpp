// Fuzz harness: the server's reading of a RemoteConnect request and of a
// ReplicateBLOB request over in-memory transactions. The first byte picks
// the request (even RemoteConnect, odd ReplicateBLOB); the rest is a list
// of channel writes (channel byte modulo 8, length byte, bytes; a
// channel's first write ends it) that the peer sends before ending its
// half. Nothing is dialled: only the readers run, and what they accept
// must hold to their checks.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_trans_remote.h"
#include "blockpool/engine/bp_trans_replicate.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::PairOptions options;
    options.peer_timeout_ms = 1000;
    fuzz_transact::Pair pair(options);
    transact_t *me = pair.me;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 8, fuzz_transact::Ends::kAtFirstWrite);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    pair.close_peer();
    ml_error_stack *e = tr_wait_eot(me);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 0;
    }
    if (data[0] % 2 == 0) {
        bp_trans_remote_connect_request_t r;
        e = bp_trans_remote_connect_read(me, &r);
        if (e == nullptr) {
            // Accepted: a port that can be dialled, no password in clear
            // (the pair is not encrypted; a TLS credential names files),
            // texts within their limits.
            const bool tls = r.method == "TLS-SHA256-AES256" || r.method == "tls-sha256-aes256";
            if (r.port == 0 || r.port > 65535 || (!r.secret.empty() && !tls) || r.address.size() > 256 ||
                r.virtual_server.size() > 256 || r.method.size() > 256)
                abort();
        }
    } else {
        bp_trans_replicate_blob_request_t r;
        e = bp_trans_replicate_blob_read(me, &r);
        if (e == nullptr && (r.tag.empty() || r.tag.size() > 32)) abort();
        if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_INVALID_ARGUMENT) abort();
    }
    ml_error_stack_drop(e);
    return 0;
}
