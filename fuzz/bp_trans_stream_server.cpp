// Fuzz harness: the StreamBLOB server's readers of the open request and of
// every sub-command, over an in-memory transaction with a store in memory
// (one stored BLOB, whose tag is the MD5 of "fuzz blob") and a segment
// prefix under which no segment exists. The input is a list of client
// steps (a step byte: bits 0-4 the channel, bits 6-7 the kind: 0 write the
// next length byte's bytes and flush, 1 end of channel, 2 end of
// transaction); the transaction name is sent first. Then the client's side
// of the connection closes, so the server never waits longer than the
// data; it must return, whatever came.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_stream_server.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_transact::PairOptions pair_options;
    pair_options.me_on_b = true;
    fuzz_transact::Pair pair(pair_options);
    transact_t *me = pair.me;
    ml_error_stack_drop(tr_write_string_eoc(pair.peer, 0, "StreamBLOB"));
    fuzz_transact::play_steps(pair.peer, data, size, {0});
    pair.close_peer();

    bp_test::MemoryStore store;
    store.put("fuzz blob");
    bp_test::MemoryStoreFace face(&store);
    bp_server_access_t *access = bp_server_access_create(nullptr, face);
    bp_trans_stream_server_options_t options;
    options.segment_prefix = "/corvane_fuzz_none_";
    int rc = bp_test::serve_stream_blob(me, access, &options);
    if (rc != 0 && rc != 2) abort();
    bp_server_access_destroy(access);
    return 0;
}
