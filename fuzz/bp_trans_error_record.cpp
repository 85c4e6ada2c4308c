// Fuzz harness: error records, decoded from bytes and read from a
// transaction channel holding the same bytes. Both readers must agree on
// success, and a decoded record never claims more bytes than it was given.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/protocol/bp_trans.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ml_error_stack *received = nullptr;
    uint64_t consumed = 0;
    ml_error_stack *e = bp_trans_error_record_decode(data, size, &received, &consumed);
    if (consumed > size) abort();
    bool decoded = e == nullptr;
    if (e != nullptr) ml_error_stack_destroy(e);
    if (received != nullptr) ml_error_stack_destroy(received);

    fuzz_transact::PairOptions options;
    options.channels = 0;
    fuzz_transact::Pair pair(options);
    transact_t *writer = pair.peer, *reader = pair.me;
    if (size != 0) ml_error_stack_drop(tr_write(writer, 3, data, size));
    ml_error_stack_drop(tr_send_eot(writer));
    ml_error_stack *w = tr_wait_eot(reader);
    if (w != nullptr) abort();
    e = bp_trans_read_error_record(reader, 3, &received);
    if ((e == nullptr) != decoded) abort();
    if (e != nullptr) ml_error_stack_destroy(e);
    if (received != nullptr) ml_error_stack_destroy(received);
    return 0;
}
