// Fuzz harness: the client halves of the query and administration
// transactions reading a server's reply over an in-memory transaction. The
// first byte picks the transaction (Ping, QueryBLOB, QueryBLOBLength,
// StoreParsedTag, ServerGet, Status); the rest is a list of channel writes
// (channel byte modulo 32, length byte, bytes) that the server sends before
// its EOT. Every reply ends in a result, never an assertion or a wait past
// the read time-out; outputs are written only on success.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/core/bp_statistics.h"
#include "blockpool/protocol/bp_trans_admin.h"
#include "blockpool/protocol/bp_trans_query.h"
#include "common/containers/array.h"
#include "common/runtime/ml_observe.h"
#include "fuzz/fuzz_transact.h"

namespace {
const uint8_t kTag[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    switch (data[0] % 6) {
    case 0:
        ml_error_stack_drop(bp_trans_ping_client(me));
        break;
    case 1: {
        uint32_t references = 0, values[4] = {};
        uint64_t length = 0, last = ~uint64_t{0};
        ml_error_stack *e =
            bp_trans_query_blob_client(me, kTag, sizeof kTag, &references, &length, values, &last);
        if (e != nullptr && (references != 0 || length != 0 || last != ~uint64_t{0})) abort();
        ml_error_stack_drop(e);
        break;
    }
    case 2: {
        bool exists = false;
        uint64_t length = 0;
        ml_error_stack *e = bp_trans_query_blob_length_client(me, kTag, sizeof kTag, &exists, &length);
        if (e != nullptr && (exists || length != 0)) abort();
        ml_error_stack_drop(e);
        break;
    }
    case 3: {
        bp_statistics_operation_t statistics;
        bp_statistics_operation_init(&statistics);
        ml_error_stack_drop(bp_trans_store_parsed_tag_client(me, nullptr, kTag, sizeof kTag, 1, false, &statistics));
        break;
    }
    case 4: {
        char *text = nullptr;
        ml_error_stack_drop(bp_trans_server_get_client(me, &text, true));
        free(text);
        break;
    }
    default: {
        array *sets = array_create(sizeof(ml_observe *));
        ml_error_stack_drop(bp_trans_status_client(me, sets));
        for (uint64_t i = 0; i < array_get_length(sets); ++i)
            ml_observe_destroy(*static_cast<ml_observe **>(array_get(sets, i)));
        array_destroy(sets);
        break;
    }
    }
    return 0;
}
