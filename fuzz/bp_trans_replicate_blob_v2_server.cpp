// Fuzz harness: the ReplicateBLOBV2 server's request reader (kinds, the
// source and destination fields, the u64, u32 and Yes/No field readers,
// the store options) and its checks before any copy, over an in-memory
// transaction with a store in memory, a LocalFileRoot that does not exist
// and no remote connection (so no copy starts). The input's first byte
// says whether the client is on the server's own address; the rest is a
// list of channel writes (fuzz_transact.h: channel byte, length byte,
// bytes; a channel's first write is its whole content), then the client's
// end of transaction, and its side closes. The half must return 0, 1 or 2.
#include <stdint.h>
#include <stdlib.h>

#include "blockpool/protocol/bp_host_path.h"
#include "blockpool/protocol/bp_trans_replicate_blob_v2.h"
#include "blockpool/protocol/bp_trans_stream_test_store.h"
#include "fuzz/fuzz_transact.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_transact::initialise(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::PairOptions pair_options;
    pair_options.me_on_b = true;
    fuzz_transact::Pair pair(pair_options);
    ml_error_stack_drop(tr_write_string_eoc(pair.peer, 0, "ReplicateBLOBV2"));
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kAtFirstWrite, {0});
    ml_error_stack_drop(tr_send_eot(pair.peer));
    pair.close_peer();

    bp_test::MemoryStore store;
    store.put("fuzz blob");
    bp_test::MemoryStoreFace face(&store);
    bp_host_path_policy_t policy;
    policy.root = "/nonexistent/corvane_fuzz/";
    bp_write_file_local_t local;
    local.session = &face.session;
    local.policy = &policy;
    bp_replicate_v2_remote_t remote;
    int rc = bp_trans_replicate_blob_v2_server(pair.me, nullptr, &local, &remote, (data[0] & 1) != 0);
    if (rc != 0 && rc != 1 && rc != 2) abort();
    return 0;
}
