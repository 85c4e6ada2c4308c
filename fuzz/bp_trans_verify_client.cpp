// Fuzz harness: the client halves of the verify and compact transactions
// reading a server's reply over an in-memory transaction. The first byte
// picks the half (Verify, Verify2 with a cluster list, VerifyBLOB,
// VerifyCluster, the compact object: open, statistics, start, poll,
// close); the rest is a list of channel writes (channel byte modulo 32,
// length byte, bytes) that the server sends before its EOT. Every reply
// ends in a result, never an assertion or a wait past the read time-out; a
// status or valid flag is only reported with no error, the findings of a
// Verify2 only as bounded printable text.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "fuzz/fuzz_transact.h"

namespace {
const uint8_t kTag[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    int32_t status = -1;
    ml_error_stack *e = nullptr;
    switch (data[0] % 5) {
    case 0:
        e = bp_trans_verify_client(me, BP_VERIFY_DEPTH_FULL, &status);
        break;
    case 1: {
        const uint32_t list[] = {1, 2, 3};
        std::string findings;
        e = bp_trans_verify2_client(me, 0x20, true, list, 3, &status, &findings);
        // What the server says it found comes bounded, printable, and
        // only with a result.
        if (findings.size() > 65536 || (e != nullptr && !findings.empty())) abort();
        for (char c : findings)
            if (c != '\n' && (c < 0x20 || c >= 0x7F)) abort();
        break;
    }
    case 2: {
        bool valid = true;
        e = bp_trans_verify_blob_client(me, kTag, sizeof kTag, &valid);
        if (e != nullptr && valid) abort();
        status = 0;
        break;
    }
    case 3:
        e = bp_trans_verify_cluster_client(me, BP_VERIFY_ONE_CLUSTER, 1, true, &status);
        break;
    default: {
        bp_trans_compact_t *c = nullptr;
        e = bp_trans_compact_open(me, 1, &c);
        bp_compact_stat stat{};
        if (e == nullptr && !bp_trans_compact_is_closed(c)) e = bp_trans_compact_get_stat(c, &stat);
        if (e == nullptr && !bp_trans_compact_is_closed(c)) e = bp_trans_compact_start(c);
        bool running = false;
        if (e == nullptr && !bp_trans_compact_is_closed(c)) e = bp_trans_compact_poll_status(c, &running);
        if (running && (e != nullptr || bp_trans_compact_is_closed(c))) abort();
        if (!bp_trans_compact_is_closed(c)) ml_error_stack_drop(bp_trans_compact_close(c));
        if (!bp_trans_compact_is_closed(c)) abort();
        bp_trans_compact_destroy(c);
        status = 0;
        break;
    }
    }
    // A status other than Error comes only without an error.
    if (e != nullptr && status != BP_VERIFY_STATUS_ERROR && data[0] % 5 < 2) abort();
    ml_error_stack_drop(e);
    return 0;
}
