// Fuzz harness: the server halves of DeleteBLOB, defrag and QueryAllBLOBs
// on a local session over a small Blockpool on disk (made once, in a fresh
// temporary directory, with a few stored BLOBs), against a client that
// sends the input. The first byte picks the transaction; the rest is a list
// of channel writes (channel byte modulo 8, length byte, bytes) sent before
// the client's EOT. A half ends with 0 or 2, never an assertion; what a
// delete removes stays removed for the next inputs.
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_handle_store.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/engine/bp_blob_query.h"
#include "blockpool/engine/bp_trans_delete.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"
#include "fuzz/fuzz_files.h"

namespace {

std::string g_dir;
bp_handle_t *g_handle = nullptr;
bp_session_handle_t *g_session = nullptr;

void stop() {
    if (g_session != nullptr) ml_error_stack_drop(bp_session_handle_destroy(g_session, nullptr));
    if (g_handle != nullptr) {
        ml_error_stack_drop(bp_handle_close(g_handle, true, nullptr, nullptr));
        bp_handle_destroy(g_handle);
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

ml_error_stack *store(const std::string &data) {
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_store_stream_handle_t *h = nullptr;
    ml_error_stack *e = bp_handle_store_stream_create(g_session, nullptr, &params, &flags, false, false, false,
                                                      nullptr, &h);
    if (e != nullptr) return e;
    e = bp_handle_store_stream_write(h, nullptr, data.data(), data.size(), true);
    uint8_t tag[32];
    if (e == nullptr) e = bp_handle_store_stream_finish(h, nullptr, tag);
    return ml_error_stack_keep_first(e, bp_handle_store_stream_destroy(h, nullptr));
}

ml_error_stack *start() {
    g_dir = fuzz_files::own_dir("fuzz_maint_blob_");
    const std::string pool = g_dir + "/pool/";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bool created = false;
    ml_error_stack *e = bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created);
    bp_settings_destroy(settings);
    if (e != nullptr) return e;
    g_handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "fuzz", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, pool.c_str());
    e = bp_handle_connect(g_handle, info);
    bp_connect_info_destroy(info);
    if (e == nullptr) e = bp_handle_open(g_handle, BP_RECOVERY_BACKGROUND, nullptr, nullptr);
    if (e == nullptr) e = bp_session_handle_create(g_handle, nullptr, &g_session);
    for (int i = 0; i < 4 && e == nullptr; ++i) e = store(std::string(3000 + 500 * i, char('a' + i)));
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (int r = fuzz_transact::initialise()) return r;
    ml_thread_package_init();
    ml_metrics_initialise();
    ml_error_stack *e = start();
    atexit(stop);
    if (e != nullptr) {
        ml_error_stack_drop(e);
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || g_session == nullptr) return 0;
    fuzz_transact::Pair pair(fuzz_transact::PairOptions{1000, 1000, 32, true});
    static const char *const kNames[] = {"DeleteBLOB", "defrag", "QueryAllBLOBs"};
    const uint8_t pick = data[0] % 3;
    ml_error_stack_drop(tr_write_string_eoc(pair.peer, 0, kNames[pick]));
    fuzz_transact::play_writes(pair.peer, data + 1, size - 1, 8, fuzz_transact::Ends::kAtZeroLength, {0});
    ml_error_stack_drop(tr_send_eot(pair.peer));
    bp::LocalMaintenance m(bp_session_handle_get_local(g_session));
    int result = pick == 0   ? bp_trans_delete_blob_server(pair.me, nullptr, &m, nullptr)
                 : pick == 1 ? bp_trans_defrag_server(pair.me, nullptr, &m, nullptr)
                             : bp_trans_query_all_blobs_server(pair.me, nullptr, &m, nullptr);
    if (result != 0 && result != 2) abort();
    return 0;
}
