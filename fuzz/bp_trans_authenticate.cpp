// Fuzz harness: the server's reading of an Authenticate request and proof
// over in-memory transactions, and the client's reading of the server's
// side. The first byte picks the side (0 server reading a client, 1 client
// reading a server); the rest is a list of channel writes (channel byte
// modulo 32, length byte, bytes; a channel's first write ends it) that the
// peer sends before ending its half. Every run answers: 0 or 2 for the server, an error or success for
// the client.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_credential.h"
#include "blockpool/protocol/bp_trans_authenticate.h"
#include "fuzz/fuzz_transact.h"

namespace {

std::vector<bp_config_security_entry_t> *g_entries = nullptr;
bp_credential_t *g_credential = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    g_entries = new std::vector<bp_config_security_entry_t>;
    if (bp_config_parse_security("SHA-AES:secret, SHA256-None:secret, None", g_entries) != nullptr)
        abort();
    if (bp_credential_create("SHA-AES", "secret", &g_credential) != nullptr) abort();
    atexit([] {
        bp_config_free_security(g_entries);
        delete g_entries;
        bp_credential_destroy(g_credential);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::PairOptions options;
    options.peer_timeout_ms = 1000;
    fuzz_transact::Pair pair(options);
    transact_t *me = pair.me;
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kAtFirstWrite);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    pair.close_peer();
    if (data[0] % 2 == 0) {
        int rc = bp_trans_authenticate_server(me, nullptr, *g_entries);
        if (rc != 0 && rc != 2) abort();
    } else {
        ml_error_stack_drop(bp_trans_authenticate_client(me, nullptr, g_credential));
    }
    return 0;
}
