// The BLOBs report over the wire beside the local one, in the same run: a
// pool of N BLOBs (BP_BENCH_REPORT_BLOBS, default 5000) on disk, the
// Blockpool server over it on loopback; the local report on a copy of the
// pool, then the remote one through BLOBReport batches and through the
// BLOBs-report dump. The ratio is the local time over the remote time
// (target >= 0.5), the better of two passes each.
//   trans_report_bench [DIRECTORY]   (default /var/tmp)
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/engine/bp_client.h"
#include "blockpool/engine/bp_handle.h"
#include "blockpool/engine/bp_local_store.h"
#include "blockpool/engine/bp_local_store_test_util.h"
#include "blockpool/engine/bp_session_handle.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "blockpool/store/local/bp_transaction.h"
#include "blockpool/engine/bp_trans_dump.h"
#include "blockpool/engine/bp_trans_report.h"
#include "blockpool/protocol/bp_config.h"
#include "blockpool/protocol/bp_server.h"
#include "blockpool/protocol/bp_server_access.h"
#include "blockpool/protocol/bp_trans_select.h"
#include "common/network/server.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/datetime.h"
#include "common/runtime/rope.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr const char *NAME = "trans_report_bench";

// Connects first, then opens. The connect info is needed just for the connect and is freed right
// after it. The caller owns the handle and gives it to close_local.
bp_handle_t *open_local(const std::string &where) {
    bp_handle_t *h = bp_handle_create(BP_HANDLE_TYPE_LOCAL, nullptr, "bench", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_LOCAL;
    rope_set_cstr(info->root_directory, where.c_str());
    bench::ok(bp_handle_connect(h, info));
    bp_connect_info_destroy(info);
    bench::ok(bp_handle_open(h, BP_RECOVERY_BACKGROUND, nullptr, nullptr));
    return h;
}

void close_local(bp_handle_t *h) {
    bench::ok(bp_handle_close(h, true, nullptr, nullptr));
    bp_handle_destroy(h);
}

// Seconds of the better of two runs of f, which writes to a rope stream.
template <typename F>
double best_of_two(F f, uint64_t *bytes) {
    // Larger than any real time, so the first pass replaces it.
    double best = 1e30;
    for (int pass = 0; pass < 2; ++pass) {
        // Each pass gets an empty rope, so the byte count is that of one report, the last one, not
        // the sum of both.
        rope *text = rope_create_cstr(nullptr);
        o_stream *out = os_create();
        os_att_rope(out, text);
        auto t0 = std::chrono::steady_clock::now();
        bench::ok(f(out));
        // Inside the measured time, and ahead of rope_length, so text still held in the stream is
        // counted.
        os_flush(out);
        best = std::min(best, bench::seconds_since(t0));
        *bytes = rope_length(text);
        // The stream writes to the rope, so it goes before the rope does.
        os_destroy(out);
        rope_destroy(text);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const char *n_text = getenv("BP_BENCH_REPORT_BLOBS");
    // Unset gives 5000; text that isn't a number gives 0.
    const uint32_t n = n_text != nullptr ? uint32_t(strtoul(n_text, nullptr, 10)) : 5000;
    bench::start_pool_server_process();
    // The process id keeps runs at the same time apart. The trailing slash is needed, because the
    // pool and copy paths are appended to it.
    const std::string dir = base + "/trans_report_bench_" + std::to_string(getpid()) + "/";
    const std::string pool = dir + "pool/", copy = dir + "copy/";
    std::filesystem::create_directories(dir);
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 16384);
    bool created = false;
    // The settings count at this point, when the pool is made, and are freed afterwards. The later
    // opens pass just the pool's path.
    bench::ok(bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created));
    bp_settings_destroy(settings);

    // N BLOBs over one blocklet.
    {
        // Fills the pool through a local handle and closes it again at the end of the block,
        // before the pool is copied or served.
        bp_handle_t *h = open_local(pool);
        bp_session_handle_t *s = nullptr;
        bench::ok(bp_session_handle_create(h, nullptr, &s));
        bp_blockpool_t *p = bp_handle_get_blockpool(h);
        const std::vector<uint8_t> data(4096, 0x5A);
        uint32_t cluster = 0;
        // Stores the 4096 bytes once and returns the cluster they went to; each BLOB below refers
        // to that cluster. The pool stays small, and the reports are measured on many BLOBs rather
        // than much data.
        bench::ok(local_store_test::store_blocklet(
            p, bp_transaction_get_cluster_view(bp_session_handle_get_transaction(s)), nullptr, data, &cluster));
        for (uint32_t i = 0; i < n; ++i) {
            // A 20-byte tag filled with the low byte of i * 7, whose first four bytes are then
            // replaced by i, highest byte first. For 300 the tag begins 00 00 01 2C and the rest
            // is 34 in hex. The first four bytes make each tag different.
            std::vector<uint8_t> tag(20, uint8_t(i * 7));
            for (int k = 0; k < 4; ++k) tag[size_t(k)] = uint8_t(i >> (24 - 8 * k));
            bench::ok(local_store_test::store_blob(p, nullptr, tag, cluster, data));
        }
        // The session belongs to the handle and ends before the handle is closed.
        bench::ok(bp_session_handle_destroy(s, nullptr));
        close_local(h);
    }
    // Taken while no handle has the pool open. The copy directory doesn't exist yet, so cp makes
    // it a duplicate of the pool rather than putting the pool inside it.
    if (system(("cp -a '" + pool + "' '" + copy + "'").c_str()) != 0) return 1;

    // The server over the pool.
    bp_config_t *config = bench::load_pool_server_config(pool, 600000);
    static bp::LocalStore local_store;  // outlives every server
    bp_server_access_t *access = bp_server_access_create(nullptr, local_store);
    bp_server_t *server = bp_server_create(config, nullptr, nullptr, access);
    // The maintenance half and the two report handlers are entered before the master starts, so
    // they are in place when the first client connects.
    server->halves.maintenance = &bp::local_maintenance();
    server->halves.by_id[BP_TRANSACTION_BLOB_REPORT] = bp_trans_blob_report_half;
    server->halves.by_id[BP_TRANSACTION_DUMP] = bp_trans_dump_half;
    server_t *master = server_create();
    bp_server_configure_master(server, master, "127.0.0.1");
    // Port 0 asks the system for a free port. The actual one appears in bound_port, and the loop
    // below waits until it is no longer 0 before any client connects.
    master->port = 0;
    master->log = nullptr;
    bp_server_add_master(server, master);
    // server_start keeps its thread until the stop is requested, hence the separate thread. An
    // error from it is freed without being reported.
    std::thread thread([master] {
        ml_error_stack *e = server_start(master);
        if (e != nullptr) ml_error_stack_destroy(e);
    });
    while (master->bound_port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    bp_handle_t *remote = bp_handle_create(BP_HANDLE_TYPE_REMOTE, nullptr, "bench", nullptr);
    bp_connect_info_t *info = bp_connect_info_create();
    info->handle_type = BP_HANDLE_TYPE_REMOTE;
    rope_set_cstr(info->host_name, "127.0.0.1");
    rope_set_cstr(info->server_id, "default");
    info->port = master->bound_port.load();
    info->difference_protocol = BP_BNP_4;
    bench::ok(bp_handle_connect(remote, info));
    bp_connect_info_destroy(info);
    bench::ok(bp_handle_open(remote, BP_RECOVER_BACKGROUND, nullptr, nullptr));
    bp_session_handle_t *rs = nullptr;
    bench::ok(bp_session_handle_create(remote, nullptr, &rs));
    // The transaction has to be started before its connection is fetched in the next line. Both
    // remote reports then run over this one session.
    bench::ok(bp_session_handle_transaction_start(rs));
    transact_t *t = bp_client_get_transaction(bp_session_handle_get_client(rs));

    // Opens the copy, because the server works on the pool itself.
    bp_handle_t *local = open_local(copy);
    bp_session_handle_t *ls = nullptr;
    bench::ok(bp_session_handle_create(local, nullptr, &ls));

    uint64_t local_bytes = 0, listed_bytes = 0, dumped_bytes = 0;
    const double local_s =
        best_of_two([&](o_stream *out) { return bp_handle_blob_report(ls, out, "", nullptr); }, &local_bytes);
    // Runs on the same transaction as the dump after it, so neither time includes connecting.
    const double listed_s = best_of_two(
        [&](o_stream *out) { return bp_trans_blob_report_listing(t, 20, "", out); }, &listed_bytes);
    const double dumped_s =
        best_of_two([&](o_stream *out) { return bp_trans_dump_blobs_report(out, nullptr, t, ""); }, &dumped_bytes);
    // Guards against a fast but incomplete remote report: each must have at least nine tenths of
    // the local size, so 1000000 local bytes ask for 900000. A longer one passes.
    if (listed_bytes < local_bytes * 9 / 10 || dumped_bytes < local_bytes * 9 / 10) {
        fprintf(stderr, "%s: the reports differ in size (%lu, %lu, %lu bytes)\n", NAME, (unsigned long)local_bytes,
                (unsigned long)listed_bytes, (unsigned long)dumped_bytes);
        return 1;
    }
    const std::string size = std::to_string(n) + " BLOBs";
    bench::row(NAME, "Local BLOBs report, " + size, local_s * 1000, "ms");
    // Local time over remote time: 10 ms against 20 ms gives 0.50, which just meets the target.
    // The lower bound of 1e-9 avoids a division by zero.
    bench::row(NAME, "Remote BLOBs report by BLOBReport batches, " + size, listed_s * 1000, "ms",
               local_s / std::max(1e-9, listed_s), "local/remote (target >= 0.5)");
    bench::row(NAME, "Remote BLOBs report by the dump, " + size, dumped_s * 1000, "ms",
               local_s / std::max(1e-9, dumped_s), "local/remote (target >= 0.5)");

    bench::ok(bp_session_handle_destroy(ls, nullptr));
    close_local(local);
    // The client side winds down in the reverse order of its set-up: transaction, session, handle,
    // connection. It does so while the server is still running to answer.
    bench::ok(bp_session_handle_transaction_finish(rs));
    bench::ok(bp_session_handle_destroy(rs, nullptr));
    bench::ok(bp_handle_close(remote, true, nullptr, nullptr));
    bench::ok(bp_handle_disconnect(remote));
    bp_handle_destroy(remote);
    // Makes server_start return, so the join can finish. The master may be removed and destroyed
    // only after that, as the thread uses it until then.
    server_request_stop(master);
    thread.join();
    bp_server_remove_master(server, master);
    server_destroy(master);
    // Closes what the access object still holds open before the server goes; the object itself
    // follows the server that was created with it.
    bp_server_access_close_all(access);
    bp_server_destroy(server);
    bp_server_access_destroy(access);
    bp_config_destroy(config);
    // Comes after the local handle, the remote handle and the server are closed, since the pool
    // and its copy both lie in this directory.
    std::filesystem::remove_all(dir);
    ml_metrics_finalise();
    ml_thread_package_fini();
    return 0;
}
