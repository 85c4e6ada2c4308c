// Fuzz harness: the client halves of the Liberate conversation reading a
// server's reply over an in-memory transaction. The first byte picks the
// transaction (start of every cluster, start of a list, status, cancel,
// finish); the rest is a list of channel writes (channel byte modulo 32,
// length byte, bytes) that the server sends before its EOT. Every reply
// ends in a result, never an assertion or a wait past the read time-out;
// a status record is filled only on success and zeroed otherwise.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/engine/bp_trans_liberate.h"
#include "fuzz/fuzz_transact.h"

namespace {
const uint32_t kClusters[] = {1, 2, 7};

bool zero(const bp_liberate_status_t &s) {
    return s.state == 0 && s.clusters_per_pass == 0 && s.blobs_in_pool == 0 && s.blobs_processed == 0 &&
           s.clusters_total == 0 && s.clusters_processed == 0 && s.passes == 0;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    bp_liberate_status_t status{};
    status.passes = 99;
    switch (data[0] % 5) {
    case 0:
        ml_error_stack_drop(bp_trans_liberate_start_client(me, nullptr, 0, 0));
        break;
    case 1:
        ml_error_stack_drop(bp_trans_liberate_start_client(me, kClusters, 3, BP_LIBERATE_FLAG_SKIP_COMPACTION));
        break;
    case 2:
    case 4: {
        ml_error_stack *e = data[0] % 5 == 2 ? bp_trans_liberate_status_client(me, &status)
                                             : bp_trans_liberate_finish_client(me, &status);
        if (e != nullptr && !zero(status)) abort();
        ml_error_stack_drop(e);
        break;
    }
    default:
        ml_error_stack_drop(bp_trans_liberate_cancel_client(me));
        break;
    }
    return 0;
}
