// Fuzz harness: the asynchronous retrieve request record reader over an
// in-memory transaction. The input is what the peer sends on channel 20;
// records are read until one fails. An accepted record has a known buffer
// type, a segment kind of 1 to 3 and a key within the key limit for
// shared memory, and no key for memory.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/store/base/bp_stream_buffer.h"
#include "blockpool/protocol/bp_trans_stream_request.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_transact::Pair pair;
    transact_t *me = pair.me, *peer = pair.peer;
    if (size != 0) ml_error_stack_drop(tr_write(peer, 20, data, size));
    ml_error_stack_drop(tr_send_eot(peer));
    for (int i = 0; i < 64; ++i) {
        bp_trans_stream_request_record_t record;
        rope *key = rope_create_cstr("");
        ml_error_stack *received = nullptr;
        ml_error_stack *e = bp_trans_stream_read_request(me, 20, &record, key, &received);
        if (e != nullptr) {
            if (received != nullptr) abort();
            ml_error_stack_drop(e);
            rope_destroy(key);
            break;
        }
        bool shared = record.buffer_type == BP_STREAM_BUFFER_SHARED_MEMORY;
        if (!shared && record.buffer_type != BP_STREAM_BUFFER_MEMORY) abort();
        if (!shared && rope_length(key) != 0) abort();
        if (rope_length(key) > BP_TRANS_STREAM_REQUEST_KEY_LIMIT) abort();
        if (shared && (record.segment_kind < 1 || record.segment_kind > 3)) abort();
        ml_error_stack_drop(received);
        rope_destroy(key);
    }
    return 0;
}
