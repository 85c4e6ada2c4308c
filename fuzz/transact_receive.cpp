// Fuzz harness: the parcel receiver and the transaction reader over a byte
// stream from a peer. The first byte picks the set-up: bit 0 decrypts with
// AES-256-CBC (key 00..1f) from the first byte on, bits 1-3 switch
// channels 1-3 to compressed parcels. The rest is the peer's stream; up to
// four transactions are received and read. Nothing may abort or leak, and
// a failed transaction keeps answering its first error.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/transforms/encrypt.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    cs_t *peer, *local;
    cs_create_pair(&peer, &local);
    if (size > 1) cs_write(peer, data + 1, int64_t(size - 1));
    cs_pipe_close(peer);
    transact_t *t = tr_create(local);
    tr_set_channel_count(t, 32);
    tr_set_receive_budget(t, 0);
    if (mode & 1) {
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
        transact_receive_decrypt(t->receiver, ENCRYPTION_AES256_CBC, key, 32);
    }
    for (int round = 0; round < 4; ++round) {
        for (uint16_t ch = 1; ch <= 3; ++ch)
            if (mode & (1u << ch)) ml_error_stack_drop(transact_receive_set_decompress(t->receiver, ch));
        ml_error_stack *e = tr_wait_eot(t);
        if (e != nullptr) {
            ml_error_stack *again = tr_wait_eot(t);
            if (again == nullptr || !ml_error_stack_equal(e, again)) abort();
            ml_error_stack_drop(again);
            ml_error_stack_drop(e);
            break;
        }
        uint8_t buffer[4096];
        for (uint16_t ch = 0; ch < 32; ++ch)
            while (tr_read(t, ch, buffer, sizeof buffer) != 0) {
            }
        ml_error_stack_drop(tr_send_eot(t));
        ml_error_stack_drop(tr_next(t));
    }
    tr_destroy(t);
    cs_destroy(local);
    cs_destroy(peer);
    return 0;
}
