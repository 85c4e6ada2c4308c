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

#include "blockpool/lib/bp_server_access.h"
#include "blockpool/lib/bp_trans_stream_server.h"
#include "blockpool/lib/bp_trans_stream_test_store.h"
#include "common/network/clientsv.h"
#include "common/network/transact.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/usebanks.h"

namespace {
void drop(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_destroy(e);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!usebanks_initialise(0, MB_NO_LIMIT)) return 1;
    atexit([] { usebanks_finalise(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cs_t *a = nullptr, *b = nullptr;
    cs_create_pair(&a, &b);
    cs_set_read_timeout(b, 1000);
    transact_t *peer = tr_create(a), *me = tr_create(b);
    tr_set_channel_count(me, 32);
    tr_set_channel_count(peer, 32);
    drop(tr_write_string_eoc(peer, 0, "StreamBLOB"));
    bool eot = false;
    bool ended[32] = {};  // the peer writes nothing on a channel after its end
    ended[0] = true;
    for (size_t i = 0; i < size && !eot;) {
        uint16_t channel = data[i] % 32;
        uint8_t kind = data[i] >> 6;
        ++i;
        if (kind == 1) {
            if (!ended[channel]) drop(tr_send_eoc(peer, channel));
            ended[channel] = true;
        } else if (kind == 2) {
            drop(tr_send_eot(peer));
            eot = true;
        } else if (i < size) {
            size_t length = data[i++];
            if (length > size - i) length = size - i;
            if (length != 0 && !ended[channel]) {
                drop(tr_write(peer, channel, data + i, length));
                drop(tr_flush(peer, channel));
            }
            i += length;
        }
    }
    cs_pipe_close(a);

    bp_test::MemoryStore store;
    store.put("fuzz blob");
    bp_store_seam_t seam;
    bp_test::memory_store_seam(&store, &seam);
    bp_server_access_t *access = bp_server_access_create(nullptr, &seam);
    bp_trans_stream_server_options_t options;
    options.segment_prefix = "/corvane_fuzz_none_";
    int rc = bp_test::serve_stream_blob(me, access, &options);
    if (rc != 0 && rc != 2) abort();
    bp_server_access_destroy(access);
    tr_destroy(me);
    tr_destroy(peer);
    cs_destroy(a);
    cs_destroy(b);
    return 0;
}
