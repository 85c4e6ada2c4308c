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

#include "blockpool/lib/bp_config.h"
#include "blockpool/lib/bp_credential.h"
#include "blockpool/lib/bp_trans_authenticate.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {

std::vector<bp_config_security_entry_t> *g_entries = nullptr;
bp_credential_t *g_credential = nullptr;

void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    g_entries = new std::vector<bp_config_security_entry_t>;
    if (bp_config_parse_security("SHA-AES:secret, SHA256-None:secret, None", g_entries) != nullptr)
        abort();
    if (bp_credential_create("SHA-AES", "secret", &g_credential) != nullptr) abort();
    atexit([] {
        bp_config_free_security(g_entries);
        delete g_entries;
        bp_credential_destroy(g_credential);
        usebanks_finalise();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(a, 1000);
    cs_set_read_timeout(b, 1000);
    transact_t *me = tr_create(a), *peer = tr_create(b);
    tr_set_channel_count(me, 32);
    tr_set_channel_count(peer, 32);
    bool ended[32] = {false};
    for (size_t i = 1; i + 2 <= size;) {
        uint16_t channel = data[i] % 32;
        size_t length = data[i + 1];
        i += 2;
        if (length > size - i) length = size - i;
        if (!ended[channel]) {
            if (length != 0) drop(tr_write(peer, channel, data + i, length));
            drop(tr_send_eoc(peer, channel));
            ended[channel] = true;
        }
        i += length;
    }
    drop(tr_send_eot(peer));
    cs_pipe_close(b);
    if (data[0] % 2 == 0) {
        int rc = bp_trans_authenticate_server(me, nullptr, *g_entries);
        if (rc != 0 && rc != 2) abort();
    } else {
        drop(bp_trans_authenticate_client(me, nullptr, g_credential));
    }
    tr_destroy(me);
    tr_destroy(peer);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
