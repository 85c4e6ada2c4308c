// Writes parcels and a captured parcel stream for the peer checks in
// transact_test.py: transact_tool DIR writes
//   eot.bin   one EOT parcel (filler bytes 0x5A)
//   aes.bin   one parcel of "hello" on channel 1 under AES-256-CBC, key 00..1f
//   rlc.bin   100 zero bytes on an RLC-compressed channel 1
//   capture.bin, capture.txt  a client's stream over three transactions,
//             AES-256-CBC from the second one on; capture.txt holds the
//             length of the plain part and the key in hex.
#include <stdio.h>

#include <string>

#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/network/transact_send.h"
#include "common/network/transact_test_util.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/compress.h"
#include "common/transforms/encrypt.h"

using namespace transact_test;

namespace {

const uint8_t kFiller = 0x5A;

void save(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

template <typename F>
std::string one_parcel(F send) {
    cs_t *a, *b;
    cs_create_pair(&a, &b);
    transact_send_t *s = transact_send_create(a);
    transact_send_set_fixed_filler(s, &kFiller);
    send(s);
    std::string out = take_all(b);
    transact_send_destroy(s);
    cs_destroy(a);
    cs_destroy(b);
    return out;
}

void check(ml_error_stack *e) {
    if (e == nullptr) return;
    fprintf(stderr, "%s\n", ml_error_stack_text(e, 3));
    ml_error_stack_destroy(e);
}

void round_trip(Link &l) {
    check(tr_send_eot(l.client));
    l.pump();
    check(tr_wait_eot(l.server));
    check(tr_send_eot(l.server));
    l.pump();
    check(tr_wait_eot(l.client));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    usebanks_initialise(0, MB_NO_LIMIT);
    std::string dir = argv[1];
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
    save(dir + "/eot.bin", one_parcel([](transact_send_t *s) {
             check(send_parcel(s, 0, 1, PARCEL_FLAG_EOT, nullptr, 0));
         }));
    save(dir + "/aes.bin", one_parcel([&](transact_send_t *s) {
             transact_send_encrypt(s, ENCRYPTION_AES256_CBC, key, 32);
             check(send_parcel(s, 1, 1, 0, "hello", 5));
         }));
    save(dir + "/rlc.bin", one_parcel([](transact_send_t *s) {
             static const char zeros[100] = {};
             transact_send_set_compression(s, 1, COMPRESS_RLC);
             check(send_parcel(s, 1, 1, 0, zeros, 100));
         }));
    {
        Link l;
        check(tr_write_string(l.client, 1, "plain text"));
        check(tr_write_u32(l.client, 2, 0xDEADBEEF));
        round_trip(l);
        size_t plain = l.sent.size();
        tr_enable_encryption(l.client, ENCRYPTION_AES256_CBC, key, 32);
        tr_enable_encryption(l.server, ENCRYPTION_AES256_CBC, key, 32);
        check(tr_next(l.client));
        check(tr_next(l.server));
        std::string big(300000, 'B');
        check(tr_write(l.client, 1, big.data(), big.size()));
        check(tr_write_string_eoc(l.client, 3, "secret"));
        round_trip(l);
        check(tr_next(l.client));
        check(tr_next(l.server));
        check(tr_write_string(l.client, 1, "third"));
        round_trip(l);
        save(dir + "/capture.bin", l.sent);
        std::string text = std::to_string(plain) + "\n";
        for (uint8_t k : key) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", k);
            text += hex;
        }
        save(dir + "/capture.txt", text + "\n");
    }
    usebanks_finalise();
    return 0;
}
