// Fuzz harness: the request readers of the RetrieveLocalBLOB and
// StoreLocalBLOB server halves, over an in-memory transaction (a client on
// the server's own address) with a store session of 16-byte tags. The first
// input byte picks the transaction (bit 0: StoreLocalBLOB) and whether the
// virtual server has a LocalFileRoot (bit 1; the root names a directory
// that does not exist, so no file is ever touched); the rest is a list of
// client steps as in fuzz_transact.h. The server half must return 0 or 2,
// whatever came.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_store_double_test_util.h"
#include "blockpool/protocol/bp_trans_local_blob.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool store = (data[0] & 1) != 0;
    fuzz_transact::Pair pair;
    fuzz_transact::play_steps(pair.peer, data + 1, size - 1);
    pair.close_peer();

    struct Session final : bp_test::RefusingSession {
        uint64_t tag_length() override { return 16; }
    } session;
    bp_config_vserver_t vserver;
    if ((data[0] & 2) != 0) {
        vserver.local_file_root.set = true;
        vserver.local_file_root.text = "/corvane-fuzz-none/";
    }
    bp_server_session_call_t call{};
    call.transaction = pair.me;
    call.session = &session;
    call.vserver = &vserver;
    int rc = store ? bp_trans_store_local_blob_server(&call) : bp_trans_retrieve_local_blob_server(&call);
    if (rc != 0 && rc != 2) abort();
    return 0;
}
