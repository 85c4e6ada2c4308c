// Fuzz harness: the Tunnel server half's reader of the path rope and its
// relay, over an in-memory transaction whose virtual server lists one
// socket path where nothing listens. The input is a list of client steps
// as in fuzz_transact.h, after "Tunnel" on channel 0; the client's side
// then closes. The half must return 0 or 2, whatever came.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_trans_tunnel.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_transact::Pair pair;
    ml_error_stack_drop(tr_write_string_eoc(pair.peer, 0, "Tunnel"));
    fuzz_transact::play_steps(pair.peer, data, size, {0});
    pair.close_peer();
    char name[255];
    tr_read(pair.me, 0, name, sizeof name);  // the dispatcher's read of the name
    bp_config_vserver_t vserver;
    vserver.tunnel_socket_paths = {"/corvane-fuzz-none.sock"};
    bp_server_session_call_t call{};
    call.transaction = pair.me;
    call.vserver = &vserver;
    int rc = bp_trans_tunnel_server(&call);
    if (rc != 0 && rc != 2) abort();
    return 0;
}
