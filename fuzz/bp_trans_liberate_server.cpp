// Fuzz harness: the server half of the Liberate conversation (the start
// request's cluster list and flag, then the follow-up commands) against a
// local session on a small pool on disk without reference counts, built
// once: three blocklets in cluster 1, two of them held by BLOBs. The input
// is the client's side as a step list (fuzz/fuzz_transact.h) in which each
// end of transaction ends one transaction: the client then waits for the
// server's end and moves to the next one. After the last step the client's
// side closes, so the server never waits longer than the data. The half
// must return 0, 1 or 2, never assert, crash or hang, and leave no run.
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/engine/bp_trans_liberate.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "fuzz/fuzz_transact.h"
#include "fuzz/fuzz_files.h"

namespace {

struct Pool {
    std::string directory;
    bp_handle_t *handle = nullptr;
    bp_session_handle_t *session = nullptr;
};
Pool g_pool;

bool ok(ml_error_stack *e) {
    if (e == nullptr) return true;
    ml_error_stack_drop(e);
    return false;
}

void close_pool() {
    if (g_pool.session != nullptr) ml_error_stack_drop(bp_session_handle_destroy(g_pool.session, nullptr));
    if (g_pool.handle != nullptr) {
        ml_error_stack_drop(bp_handle_close(g_pool.handle, true, nullptr, nullptr));
        bp_handle_destroy(g_pool.handle);
    }
    std::error_code ignored;
    if (!g_pool.directory.empty()) std::filesystem::remove_all(g_pool.directory, ignored);
    ml_metrics_finalise();
    ml_thread_package_fini();
}

bool open_pool() {
    ml_thread_package_init();
    ml_metrics_initialise();
    bp_local_store_install();
    g_pool.directory = fuzz_files::own_dir("fuzz_liberate_");
    const std::string pool = g_pool.directory + "/pool/";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 2);
    bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
    const bool made = ok(bp_handle_create_blockpool(pool.c_str(), settings, nullptr));
    bp_settings_destroy(settings);
    if (!made) return false;
    g_pool.handle = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "fuzz", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, pool.c_str());
    bool opened = ok(bp_handle_connect(g_pool.handle, info));
    bp_connect_info_destroy(info);
    opened = opened && ok(bp_handle_open(g_pool.handle, BP_RECOVER_BACKGROUND, nullptr, nullptr));
    opened = opened && ok(bp_session_handle_create(g_pool.handle, nullptr, &g_pool.session));
    if (!opened) return false;
    bp_blockpool_t *bp = bp_session_handle_get_blockpool(g_pool.session);
    void *view = bp_transaction_get_cluster_view(bp_session_handle_get_transaction(g_pool.session));
    for (uint8_t i = 0; i < 3; i++) {
        std::vector<uint8_t> data(2000, uint8_t(i + 1));
        data[0] = 0x5A;
        uint32_t cluster = 0;
        if (!ok(local_store_test::store_blocklet(bp, view, nullptr, data, &cluster))) return false;
        std::vector<uint8_t> tag(bp_blockpool_get_tag_width(bp), uint8_t(i));
        if (i != 1 && !ok(local_store_test::store_blob_rows(bp, nullptr, tag, {{cluster, data}}, 0))) return false;
    }
    return true;
}

// The client: each EOT of the steps ends a transaction; it then waits for
// the server's and moves on. Its side closes at the end.
void play_client(fuzz_transact::Pair *pair, const uint8_t *data, size_t size) {
    transact_t *peer = pair->peer;
    size_t at = 0;
    bool first = true;
    while (at < size) {
        size_t end = at;
        // The segment up to and including the next EOT step.
        while (end < size) {
            const uint8_t kind = data[end] >> 6;
            if (kind == 2) {
                end++;
                break;
            }
            end += kind != 1 && end + 1 < size ? 2 + size_t(data[end + 1]) : 1;
        }
        if (end > size) end = size;
        if (first) ml_error_stack_drop(tr_write_string_eoc(peer, 0, "Liberate"));
        first = false;
        if (!fuzz_transact::play_steps(peer, data + at, end - at, {0})) break;
        if (!ok(tr_wait_eot(peer)) || !ok(tr_next(peer))) break;
        at = end;
    }
    pair->close_peer();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (fuzz_transact::initialise() != 0) return 1;
    if (!open_pool()) abort();
    atexit(close_pool);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_transact::PairOptions options;
    options.me_on_b = true;
    options.peer_timeout_ms = 5000;
    fuzz_transact::Pair pair(options);
    std::thread client(play_client, &pair, data, size);
    bp::LocalMaintenance m(bp_session_handle_get_local(g_pool.session));
    const int rc = bp_trans_liberate_server(pair.me, nullptr, &m, nullptr);
    // The client's waits end when the server's side closes.
    cs_pipe_close(pair.b);
    client.join();
    if (rc != 0 && rc != 1 && rc != 2) abort();
    // No run may be left holding the pool: a new one starts.
    bp_transaction_t *t = bp_session_handle_get_transaction(g_pool.session);
    if (bp_transaction_in_operation(t)) abort();
    return 0;
}
