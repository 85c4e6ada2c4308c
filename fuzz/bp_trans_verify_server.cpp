// Fuzz harness: the server halves of the verify and compact transactions
// reading a client's request over an in-memory transaction, on a local
// session of a small Blockpool on disk made once (one stored BLOB). The
// first byte picks the half (Verify, Verify2, VerifyBLOB, VerifyCluster,
// Compact); the rest is a list of channel writes (channel byte modulo 32,
// length byte, bytes; a zero length ends the channel) that the client
// sends before its EOT. Every request is answered or refused, never an
// assertion, a crash or a wait past the read time-out.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_root, g_dir;
bp_handle_t *g_handle = nullptr;
bp_session_handle_t *g_session = nullptr;

bool ok(ml_error_stack *e) {
    ml_error_stack_drop(e);
    return e == nullptr;
}

bool make_pool() {
    g_root = fuzz_files::own_dir("fuzz_verify_server");
    g_dir = g_root + "/pool/";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bool created = false;
    const bool made = ok(bp::LocalStore::ensure_pool(g_dir.c_str(), settings, nullptr, &created));
    bp_settings_destroy(settings);
    if (!made) return false;
    g_handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "fuzz", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, g_dir.c_str());
    const bool connected = ok(bp_handle_connect(g_handle, info));
    bp_connect_info_destroy(info);
    if (!connected || !ok(bp_handle_open(g_handle, BP_RECOVER_BACKGROUND, nullptr, nullptr))) return false;
    if (!ok(bp_session_handle_create(g_handle, nullptr, &g_session))) return false;
    // One BLOB of 40,000 bytes.
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 2654435761u >> 13);
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_store_stream_handle_t *s = nullptr;
    if (!ok(bp_handle_store_stream_create(g_session, nullptr, &params, &flags, false, false, false, nullptr, &s)))
        return false;
    std::vector<uint8_t> tag(bp_session_handle_get_tag_length(g_session));
    bool stored = ok(bp_handle_store_stream_write(s, nullptr, data.data(), data.size(), true));
    if (stored) stored = ok(bp_handle_store_stream_finish(s, nullptr, tag.data()));
    ml_error_stack_drop(bp_handle_store_stream_destroy(s, nullptr));
    return stored;
}

// A cluster verify may have been queued without waiting: the input ends
// once the pool's work queue holds no job, so that nothing of one input
// runs into the next (or is taken for a leak).
void wait_queue_idle() {
    bp_work_queue_t *q = bp_blockpool_get_work_queue(bp_session_handle_get_blockpool(g_session));
    if (q == nullptr) return;
    for (int i = 0; i < 10000; ++i) {
        ml_mutex_lock(&q->mutex);
        const bool idle = q->head == nullptr && q->destroying == 0;
        ml_mutex_unlock(&q->mutex);
        if (idle) return;
        usleep(1000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    ml_thread_package_init();
    ml_metrics_initialise();
    bp_local_store_install();
    if (!make_pool()) abort();
    atexit([] {
        ml_error_stack_drop(bp_session_handle_destroy(g_session, nullptr));
        ml_error_stack_drop(bp_handle_close(g_handle, true, nullptr, nullptr));
        bp_handle_destroy(g_handle);
        if (system(("rm -rf '" + g_root + "'").c_str()) != 0) abort();
        ml_metrics_finalise();
        ml_thread_package_fini();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    fuzz_transact::PairOptions options;
    options.me_on_b = true;
    fuzz_transact::Pair pair(options);
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 32, fuzz_transact::Ends::kAtZeroLength);
    ml_error_stack_drop(tr_send_eot(pair.peer));
    transact_t *me = pair.me;
    int r = 0;
    bp::LocalMaintenance m(bp_session_handle_get_local(g_session));
    switch (data[0] % 5) {
    case 0: r = bp_trans_verify_server(me, nullptr, &m, nullptr); break;
    case 1: r = bp_trans_verify2_server(me, nullptr, &m, nullptr, nullptr); break;
    case 2: r = bp_trans_verify_blob_server(me, nullptr, &m, nullptr); break;
    case 3: r = bp_trans_verify_cluster_server(me, nullptr, &m, nullptr); break;
    default: r = bp_trans_compact_server(me, nullptr, &m, nullptr); break;
    }
    if (r < 0 || r > 2) abort();
    // What the server sent is read to its end; the session stays usable.
    ml_error_stack_drop(tr_wait_eot(pair.peer));
    bp_session_handle_set_user_data(g_session, nullptr);
    wait_queue_idle();
    return 0;
}
