// Fuzz harness: error records, decoded from bytes and read from a
// transaction channel holding the same bytes. Both readers must agree on
// success, and a decoded record never claims more bytes than it was given.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/lib/bp_trans.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ml_error_stack *received = nullptr;
    uint64_t consumed = 0;
    ml_error_stack *e = bp_trans_error_record_decode(data, size, &received, &consumed);
    if (consumed > size) abort();
    bool decoded = e == nullptr;
    if (e != nullptr) ml_error_stack_destroy(e);
    if (received != nullptr) ml_error_stack_destroy(received);

    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    transact_t *writer = tr_create(b), *reader = tr_create(a);
    if (size != 0) tr_write(writer, 3, data, size);
    tr_send_eot(writer);
    ml_error_stack *w = tr_wait_eot(reader);
    if (w != nullptr) abort();
    e = bp_trans_read_error_record(reader, 3, &received);
    if ((e == nullptr) != decoded) abort();
    if (e != nullptr) ml_error_stack_destroy(e);
    if (received != nullptr) ml_error_stack_destroy(received);
    tr_destroy(writer);
    tr_destroy(reader);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
