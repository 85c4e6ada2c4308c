// Maintenance over the wire beside the same operation on a local copy of
// the pool, in the same run. A pool on disk of BP_BENCH_MAINT_MIB MiB
// (default 128; 4096 or more for the target scale) of unique data stored
// through a local session as pairs of BLOBs, 8 MiB that interleave two
// streams and 4 MiB of the first stream alone; the first of each pair
// deleted, so that its clusters hold half unreferenced blocklets; a copy
// of it; the engine's Blockpool server over the first on loopback.
// Figures:
//  - compaction: the Compact transaction steered from the client (start,
//    polls until the server pauses by itself, statistics) beside
//    bp_compact_run on the copy; local time over remote time (target
//    >= 0.95);
//  - paused: CPU time of the server's connection thread (its thread CPU
//    clock) over 2 s while the client holds the compaction paused, as a
//    share of 1 % of a core (target < 1);
//  - verify 127 through Verify2 beside the local verify (bp_verify through
//    the handle operation) on the copy, better of two passes each; local
//    time over remote time (target >= 0.95).
//   maint_trans_bench [DIRECTORY]   (default /var/tmp)
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/store/local/bp_local_maintenance.h"
#include "blockpool/maint/bp_maint_trans_test_util.h"
#include "blockpool/engine/bp_trans_compact.h"
#include "blockpool/engine/bp_trans_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/param.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr const char *NAME = "maint_trans_bench";
// A pair's pieces: 64 pieces of 64 KiB of each stream, 8 MiB in all.
constexpr uint32_t kPieceBytes = 64u << 10;
constexpr uint32_t kPieces = 64;
constexpr int kPausedSeconds = 2;

// The CPU clock of the connection thread that serves Compact.
std::atomic<bool> g_have_clock{false};
clockid_t g_connection_clock;

int compact_half(const bp_server_session_call_t *call) {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
        g_connection_clock = id;
        g_have_clock.store(true);
    }
    return bp_trans_compact_half(call);
}

double cpu_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void ok_text(const std::string &e, const char *what) {
    if (e.empty()) return;
    fprintf(stderr, "%s: %s: %s\n", NAME, what, e.c_str());
    exit(1);
}

// Stores data as one BLOB of one reference; its tag.
std::vector<uint8_t> store(bp_session_handle_t *session, const std::vector<uint8_t> &data) {
    bp_blob_store_params_t params;
    bp_blob_store_flags_t flags;
    flags.bnp = 1;
    bp_store_stream_handle_t *s = nullptr;
    bench::ok(bp_handle_store_stream_create(session, nullptr, &params, &flags, false, false, false, nullptr, &s));
    bench::ok(bp_handle_store_stream_write(s, nullptr, data.data(), data.size(), true));
    std::vector<uint8_t> tag(bp_session_handle_get_tag_length(session));
    bench::ok(bp_handle_store_stream_finish(s, nullptr, tag.data()));
    bench::ok(bp_handle_store_stream_destroy(s, nullptr));
    return tag;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const char *mib_text = getenv("BP_BENCH_MAINT_MIB");
    const uint64_t mib = mib_text != nullptr ? strtoull(mib_text, nullptr, 10) : 128;
    const uint32_t pairs = uint32_t(std::max<uint64_t>(1, (mib << 20) / (2ull * kPieces * kPieceBytes)));
    bench::start_pool_server_process();
    const std::string dir = base + "/maint_trans_bench_" + std::to_string(getpid()) + "/";
    const std::string pool = dir + "pool/", copy = dir + "copy/";
    std::filesystem::create_directories(dir);
    {
        bool created = false;
        bp_settings_t *settings = bp_settings_create();
        bench::ok(bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created));
        bp_settings_destroy(settings);
    }

    // Pairs of BLOBs: one of pieces from two unique streams in turn, one of
    // the first stream's pieces alone (stored against the first); the first
    // BLOB of each pair deleted, so that its clusters keep the pieces the
    // second one references and lose the others.
    {
        bp_maint_test::Session s;
        ok_text(s.open_local(pool), "open the pool");
        std::vector<std::vector<uint8_t>> mixed;
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < pairs; ++i) {
            std::vector<uint8_t> both, kept;
            for (uint32_t j = 0; j < kPieces; ++j) {
                const std::vector<uint8_t> x = bp_maint_test::noise(kPieceBytes, (i * kPieces + j) * 2 + 1);
                const std::vector<uint8_t> y = bp_maint_test::noise(kPieceBytes, (i * kPieces + j) * 2 + 2);
                both.insert(both.end(), x.begin(), x.end());
                both.insert(both.end(), y.begin(), y.end());
                kept.insert(kept.end(), x.begin(), x.end());
            }
            mixed.push_back(store(s.session, both));
            store(s.session, kept);
        }
        printf("%u pairs of BLOBs stored in %.1f s\n", pairs, bench::seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        for (const std::vector<uint8_t> &tag : mixed)
            bench::ok(bp_session_handle_delete_blob(s.session, nullptr, tag.data(), 0, true, false, nullptr));
        printf("%u BLOBs deleted in %.1f s\n", pairs, bench::seconds_since(t0));
        ok_text(s.close(), "close the pool");
    }
    auto copied = std::chrono::steady_clock::now();
    if (system(("cp -a '" + pool + "' '" + copy + "'").c_str()) != 0) return 1;
    printf("pool copied in %.1f s\n", bench::seconds_since(copied));

    bp_config_t *config = bench::load_pool_server_config(pool, 3600000);
    static bp::LocalStore local_store;  // outlives the server
    bp_test::LoopbackServer server;
    const uint16_t port = server.start(config, nullptr, local_store, [](bp_server_halves_t *h) {
        h->maintenance = &bp::local_maintenance();
        h->by_id[BP_TRANS_COMPACT_ID] = compact_half;
        h->by_id[BP_TRANS_VERIFY2_ID] = bp_trans_verify2_half;
    });
    if (port == 0) return 1;
    const std::string size = std::to_string(mib) + " MiB";
    double local_s = 0, remote_s = 0, paused_us_per_s = 0;
    bp_compact_stat stat{};
    {
        bp_maint_test::Session local, remote;
        ok_text(local.open_local(copy), "open the copy");
        ok_text(remote.open_remote(port, 3600), "connect");
        transact_t *t = bp_client_get_transaction(bp_handle_get_client(remote.handle));

        // Compaction: the local run, then the one steered over the wire.
        bp_compact_transaction_t record;
        bp_trans_compact_local_transaction(local.session, &record);
        bool cancelled = false;
        auto t0 = std::chrono::steady_clock::now();
        bench::ok(bp_compact_run(&record, &cancelled, nullptr));
        local_s = bench::seconds_since(t0);
        bp_trans_compact_t *c = nullptr;
        t0 = std::chrono::steady_clock::now();
        bench::ok(bp_trans_compact_open(t, 1, &c));
        bench::ok(bp_trans_compact_start(c));
        for (bool running = true; running;) {
            bench::ok(bp_trans_compact_poll_status(c, &running));
            if (running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        bench::ok(bp_trans_compact_get_stat(c, &stat));
        remote_s = bench::seconds_since(t0);
        if (cancelled || stat.clusters_compacted == 0 || !g_have_clock.load()) {
            fprintf(stderr, "%s: the compaction did not run (%u clusters)\n", NAME, stat.clusters_compacted);
            return 1;
        }
        // Paused: the connection thread waits for the client.
        const double before = cpu_seconds(g_connection_clock);
        std::this_thread::sleep_for(std::chrono::seconds(kPausedSeconds));
        paused_us_per_s = (cpu_seconds(g_connection_clock) - before) * 1e6 / kPausedSeconds;
        bench::ok(bp_trans_compact_close(c));
        bp_trans_compact_destroy(c);
        printf("%u clusters compacted, %lu bytes reclaimed\n", stat.clusters_compacted,
               static_cast<unsigned long>(stat.bytes_reclaimed));
        bench::row(NAME, "Local compaction (bp_compact_run), " + size, local_s * 1000, "ms");
        bench::row(NAME, "Compaction steered over the wire, " + size, remote_s * 1000, "ms",
                   local_s / std::max(1e-9, remote_s), "local/remote (target >= 0.95)");
        bench::row(NAME, "Paused compaction: server connection thread CPU", paused_us_per_s, "us/s",
                   paused_us_per_s / 10000, "over 1 % of a core (target < 1)");

        // Verify 127, alternating, better of two passes each.
        double verify_local = 1e30, verify_remote = 1e30;
        for (int pass = 0; pass < 2; ++pass) {
            int32_t status = -1;
            t0 = std::chrono::steady_clock::now();
            bench::ok(bp_handle_verify(local.session, nullptr, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status));
            verify_local = std::min(verify_local, bench::seconds_since(t0));
            if (status != BP_VERIFY_STATUS_OK) return 1;
            status = -1;
            t0 = std::chrono::steady_clock::now();
            bench::ok(bp_trans_verify2_client(t, BP_VERIFY_DEPTH_FULL, false, nullptr, 0, &status));
            verify_remote = std::min(verify_remote, bench::seconds_since(t0));
            if (status != BP_VERIFY_STATUS_OK) return 1;
        }
        bench::row(NAME, "Local verify 127 (bp_verify), " + size, verify_local * 1000, "ms");
        bench::row(NAME, "Verify 127 through Verify2, " + size, verify_remote * 1000, "ms",
                   verify_local / std::max(1e-9, verify_remote), "local/remote (target >= 0.95)");
        ok_text(local.close(), "close the copy");
        ok_text(remote.close(), "disconnect");
    }
    server.stop();
    bp_config_destroy(config);
    std::filesystem::remove_all(dir);
    ml_metrics_finalise();
    ml_thread_package_fini();
    return 0;
}
