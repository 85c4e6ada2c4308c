// Fuzz harness: the client halves of DeleteBLOB, defrag and QueryAllBLOBs
// reading a server's reply over an in-memory transaction. The first byte
// picks the transaction (DeleteBLOB with or without the statistics
// feature, defrag, QueryAllBLOBs with a maximum of 1 to 4 records); the rest
// is a list of channel writes (channel byte modulo 16, length byte, bytes)
// that the server sends before its EOT. Every reply ends in a result, never
// an assertion or a wait past the read time-out; a failed QueryAllBLOBs
// adds nothing to the queue, a good one never more than the maximum.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "blockpool/protocol/bp_server_features.h"
#include "common/containers/ml_queue.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"

namespace {
const uint8_t kTag[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 16, fuzz_transact::Ends::kNever);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    const uint8_t pick = data[0];
    switch (pick % 4) {
    case 0:
    case 1: {
        bp_server_features_t *features =
            bp_server_features_create(nullptr, 0, pick % 4 == 0 ? "BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS" : "");
        bp_statistics_operation_t statistics;
        bp_delete_request_t request{kTag, uint32_t(pick >> 2), 0, 1};
        ml_error_stack *e = bp_trans_delete_blob_exchange(me, features, (pick & 4) != 0, &request, sizeof kTag,
                                                          &statistics);
        if (e != nullptr && statistics.valid != 0) abort();
        ml_error_stack_drop(e);
        bp_server_features_destroy(features);
        break;
    }
    case 2:
        ml_error_stack_drop(bp_trans_defrag_client(me, pick));
        break;
    default: {
        ml_queue *queue = ml_queue_create(sizeof(bp_blob_attr_t *));
        rope *start = rope_create_bytes(kTag, (pick & 4) != 0 ? sizeof kTag : 0);
        const uint32_t maximum = 1 + (pick >> 4) % 4;
        ml_error_stack *e = bp_trans_query_all_blobs_client(me, sizeof kTag, start, maximum, queue);
        const uint64_t count = ml_queue_get_count(queue);
        if ((e != nullptr && count != 0) || count > maximum) abort();
        ml_error_stack_drop(e);
        while (ml_queue_get_count(queue) != 0) {
            bp_blob_attr_t *a = nullptr;
            ml_queue_pop(queue, &a);
            if (bp_blob_tag_get_width(bp_blob_attr_get_tag(a)) != sizeof kTag) abort();
            bp_blob_attr_destroy(a);
        }
        ml_queue_destroy(queue);
        rope_destroy(start);
        break;
    }
    }
    return 0;
}
