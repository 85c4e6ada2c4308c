// Fuzz harness: the asynchronous retrieve request record reader over an
// in-memory transaction. The input is what the peer sends on channel 20;
// records are read until one fails. An accepted record has a known buffer
// type, a segment kind of 1 to 3 and a key within the key limit for
// shared memory, and no key for memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/lib/bp_stream_buffer.h"
#include "blockpool/lib/bp_trans_stream_request.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

namespace {
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    transact_t *me = tr_create(a), *peer = tr_create(b);
    tr_set_channel_count(me, 32);
    tr_set_channel_count(peer, 32);
    if (size != 0) drop(tr_write(peer, 20, data, size));
    drop(tr_send_eot(peer));
    for (int i = 0; i < 64; ++i) {
        bp_trans_stream_request_record_t record;
        rope *key = rope_create_cstr("");
        ml_error_stack *received = nullptr;
        ml_error_stack *e = bp_trans_stream_read_request(me, 20, &record, key, &received);
        if (e != nullptr) {
            if (received != nullptr) abort();
            drop(e);
            rope_destroy(key);
            break;
        }
        bool shared = record.buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY;
        if (!shared && record.buffer_type != BP_STREAM_BUFFER_MEMORY) abort();
        if (!shared && rope_length(key) != 0) abort();
        if (rope_length(key) > BP_TRANS_STREAM_REQUEST_KEY_LIMIT) abort();
        if (shared && (record.segment_kind < 1 || record.segment_kind > 3)) abort();
        drop(received);
        rope_destroy(key);
    }
    tr_destroy(me);
    tr_destroy(peer);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
