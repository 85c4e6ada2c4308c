// The memory a fenced Blockpool's reopens keep, beside plain session starts
// of the same run, through the local store (one process, one pool, one
// handle kept throughout, as a server keeps it):
//  - the baseline: N session starts (each ended) on a healthy pool;
//  - fence and reopen: N times the pool fenced (the fence API, as a failed
//    sync of one of its files fences it) and the next session start
//    opening it again from the disk;
//  - starts while the reopen fails: the pool fenced and every change of
//    the disk refused (the failure points), then N session starts, each
//    served by the fenced pool kept within its pause;
//  - failed reopens: the same with no pause, so that each of the N starts
//    tries the reopen again (a second pool object opened beside the kept
//    one, and freed when its open fails).
// Each figure is the growth of the resident memory (VmRSS) over its N
// cycles, after a warm-up of N / 4, per cycle (the pool objects are not
// bank memory). The ratios set each one's growth against the baseline's,
// each taken as at least one page over the whole run (the target: 1, flat
// whatever N).
//   reopen_bench [DIRECTORY] [N]   (default /var/tmp, 200)
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/local/bp_local_store_face.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_failure_point.h"

namespace {

const char *NAME = "reopen_bench";

// Resident bytes of this process.
uint64_t rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

// Every write, sync, truncation, rename and removal of the file layers
// fails with EIO while refusing is set. The reopen's probe of the disk
// passes (a failing probe would keep the fenced pool serving instead), so
// that each reopen tried is a whole open that fails.
std::atomic<bool> g_refusing{false};
bool refuse_changes(uint64_t *value, const char *name) {
    if (!g_refusing.load()) return false;
    const std::string n = name;
    if (n.rfind("BP_", 0) == 0 || n == "BLOCKPOOL_CREATE_RENAME" || n.rfind("REOPEN_PROBE_", 0) == 0) return false;
    for (const char *kind : {"WRITE", "SYNC", "TRUNCATE", "RENAME", "ALLOCATE", "DELETE"})
        if (n.find(kind) != std::string::npos) {
            *value = EIO;
            return true;
        }
    return false;
}

struct Growth {
    double rss = 0;  // bytes per cycle
    uint64_t rss_total = 0;
};

// Runs cycle n / 4 times, then n times measured.
template <typename F>
Growth measure(int n, F cycle) {
    for (int i = 0; i < std::max(1, n / 4); i++) cycle();
    const uint64_t rss0 = rss_bytes();
    for (int i = 0; i < n; i++) cycle();
    const uint64_t rss1 = rss_bytes();
    Growth g;
    g.rss_total = rss1 > rss0 ? rss1 - rss0 : 0;
    g.rss = double(g.rss_total) / n;
    return g;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const int n = argc > 2 ? std::max(1, atoi(argv[2])) : 200;
    bench::start_pool_server_process();
    const std::string dir = bench::make_run_dir(base, NAME);
    const std::string pool = dir + "pool/";
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 4 << 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 16 << 20);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bool created = false;
    bench::ok(bp::LocalStore::ensure_pool(pool.c_str(), settings, nullptr, &created));
    bp_settings_destroy(settings);
    ml_failure_point_set_handler(refuse_changes);
    {
        bp::LocalStore store;
        std::unique_ptr<bp::PoolHandle> handle;
        bench::ok(store.open(pool.c_str(), BP_RECOVER_BACKGROUND, nullptr, &handle).release());
        const std::string failed = pool + "clusters/bench";
        // A start that must succeed, ended at once.
        auto start = [&] {
            std::unique_ptr<bp::StoreSession> s;
            bench::ok(handle->start_session(nullptr, &s).release());
            bench::ok(s->end(nullptr).release());
        };
        // A start on the fenced pool kept while its reopen fails: served,
        // and the pool still fenced.
        auto kept = [&] {
            start();
            if (!bp::LocalStore::fenced(pool.c_str())) {
                fprintf(stderr, "%s: a pool whose reopen fails is no longer fenced\n", NAME);
                exit(1);
            }
        };
        const Growth plain = measure(n, start);
        const Growth reopen = measure(n, [&] {
            ml_fence_failed(failed.c_str(), "fdatasync", EIO);
            start();
        });
        // The reopens below fail: the first one is made here.
        ml_fence_failed(failed.c_str(), "fdatasync", EIO);
        g_refusing = true;
        bp::LocalStore::set_reopen_pause(3600 * 1000);
        kept();
        const Growth paced = measure(n, kept);
        bp::LocalStore::set_reopen_pause(0);
        const Growth retried = measure(n, kept);
        g_refusing = false;
        start();  // the disk well again: opened again
        bp::LocalStore::set_reopen_pause(30000);
        bench::ok(handle->close(nullptr).release());

        const double floor = 4096.0;
        const double base_total = std::max(floor, double(plain.rss_total));
        printf("%s: %d cycles each; resident bytes per cycle\n", NAME, n);
        printf("  %-34s %10.0f\n", "session start (baseline)", plain.rss);
        printf("  %-34s %10.0f\n", "fence and reopen", reopen.rss);
        printf("  %-34s %10.0f\n", "start while the reopen fails", paced.rss);
        printf("  %-34s %10.0f\n", "failed reopen (no pause)", retried.rss);
        bench::row(NAME, "session start: resident growth", plain.rss, "B/cycle");
        bench::row(NAME, "fence and reopen: resident growth", reopen.rss, "B/cycle",
                   std::max(floor, double(reopen.rss_total)) / base_total, "session start");
        bench::row(NAME, "start while the reopen fails: resident growth", paced.rss, "B/cycle",
                   std::max(floor, double(paced.rss_total)) / base_total, "session start");
        bench::row(NAME, "failed reopen: resident growth", retried.rss, "B/cycle",
                   std::max(floor, double(retried.rss_total)) / base_total, "session start");
    }
    ml_failure_point_set_handler(nullptr);
    std::filesystem::remove_all(dir);
    return 0;
}
