// Fuzz harness: the typed and rope readers of a transaction. The first
// byte is the length k of a read script (k mod 32 bytes follow); the rest
// is what the peer sends on channel 1 (in pieces of 1 to 64 bytes, one
// parcel each), then its EOT. Each script byte picks a reader: u8, u16,
// u32, u64, a rope, an exact read of (byte >> 3) bytes, an available u32
// or a discard. Readers never hand out more than was sent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t k = data[0] % 32;
    if (size < 1 + k) return 0;
    const uint8_t *script = data + 1;
    const uint8_t *payload = data + 1 + k;
    size_t n = size - 1 - k;

    cs_t *a, *b;
    cs_create_pair(&a, &b);
    transact_t *client = tr_create(a), *server = tr_create(b);
    tr_set_buffering(client, 1, TR_BUFFERING_NONE, 0);
    for (size_t at = 0; at < n;) {
        size_t piece = 1 + (payload[at] % 64);
        if (piece > n - at) piece = n - at;
        ml_error_stack_drop(tr_write(client, 1, payload + at, piece));
        at += piece;
    }
    ml_error_stack_drop(tr_send_eot(client));

    uint64_t consumed = 0;
    for (size_t i = 0; i < k; ++i) {
        uint8_t op = script[i];
        ml_error_stack *e = nullptr;
        switch (op % 8) {
            case 0: { uint8_t v; e = tr_read_u8(server, 1, &v); if (!e) consumed += 1; break; }
            case 1: { uint16_t v; e = tr_read_u16(server, 1, &v); if (!e) consumed += 2; break; }
            case 2: { uint32_t v; e = tr_read_u32(server, 1, &v); if (!e) consumed += 4; break; }
            case 3: { uint64_t v; e = tr_read_u64(server, 1, &v); if (!e) consumed += 8; break; }
            case 4: {
                rope *r = rope_create(0);
                e = tr_read_rope(server, 1, r);
                if (e == nullptr && rope_length(r) > n) abort();
                rope_destroy(r);
                break;
            }
            case 5: {
                uint8_t buffer[32];
                bool complete = false;
                uint64_t got = 0;
                uint64_t want = (op >> 3) == 0 ? 1 : (op >> 3);
                e = tr_read_exact(server, 1, buffer, want, &complete, &got);
                if (got > want || (complete && got != want)) abort();
                break;
            }
            case 6: { uint32_t v; e = tr_read_available_u32(server, 1, &v); break; }
            default: {
                bool complete = false;
                uint64_t got = 0;
                e = tr_read_exact(server, 1, nullptr, 1 + (op >> 3), &complete, &got);
                break;
            }
        }
        ml_error_stack_drop(e);
        if (tr_available(server, 1) > n) abort();
    }
    if (consumed > n) abort();
    tr_destroy(server);
    tr_destroy(client);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
