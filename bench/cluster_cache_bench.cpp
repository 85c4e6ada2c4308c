// Cluster cache beside its baseline in the same run: check-out and check-in
// of clusters already in the header cache against a std::unordered_map
// lookup plus a std::mutex lock and unlock, on one thread; and 8 threads on
// distinct clusters against one thread.
//   cluster_cache_bench [DIRECTORY] [ROUNDS]   (default /var/tmp, 2000000)
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "cluster_cache_bench";
constexpr uint32_t CLUSTERS = 64;
constexpr uint32_t THREADS = 8;

// Check-outs and check-ins per second of thread t's clusters.
double cache_rate(bp_cluster_cache_t *cache, uint32_t threads, uint64_t rounds) {
    std::vector<std::thread> workers;
    // The clock starts before the threads do and stops after the last join, so starting them is
    // part of the measured time; the rounds must be many enough to make that cost small.
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t t = 0; t < threads; t++)
        workers.emplace_back([=] {
            // Each thread cycles through its own block of 64 / 8 = 8 clusters: thread 0 takes 1 to
            // 8, thread 7 takes 57 to 64. No two threads check out the same cluster, and all the
            // numbers lie in the range that main caches beforehand.
            const uint32_t per = CLUSTERS / THREADS;
            for (uint64_t i = 0; i < rounds; i++) {
                uint32_t n = 1 + t * per + uint32_t(i % per);
                bp_cluster_t *c = nullptr;
                // Each check-out is paired with a check-in, so a thread holds at most one cluster
                // at a time.
                bench::ok(bp_cluster_cache_get_cluster_no_budget(cache, nullptr, n, 0, &c));
                bench::ok(bp_cluster_cache_put_cluster(cache, c, 0));
            }
        });
    for (auto &w : workers) w.join();
    return double(rounds) * threads / bench::seconds_since(t0);
}

double map_rate(uint64_t rounds) {
    std::unordered_map<uint32_t, uint64_t> map;
    for (uint32_t n = 1; n <= CLUSTERS; n++) map[n] = n;
    std::mutex m;
    // Volatile forces a load and a store in each round, so the compiler cannot drop a lookup whose
    // result nothing else uses.
    volatile uint64_t sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < rounds; i++) {
        // Only one thread runs here, so this measures the lock without contention.
        m.lock();
        sink = sink + map.find(1 + uint32_t(i % CLUSTERS))->second;
        m.unlock();
    }
    return double(rounds) / bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t rounds = argc > 2 ? strtoull(argv[2], nullptr, 10) : 2000000;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const std::string dir = bench::make_run_dir(base, "cluster_cache_bench");
    bp_settings_t *settings = bp_settings_create();
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    bench::create_cluster_store(statistics, settings, states, dir);
    bp_cluster_cache_t *cache = nullptr;
    bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                                      nullptr, true));
    // The clusters, made and cached once.
    for (uint32_t n = 1; n <= CLUSTERS; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_cache_get_cluster_no_budget(cache, nullptr, n, 0, &c));
        bench::ok(bp_cluster_cache_put_cluster(cache, c, 0));
    }
    // Clean, so that a check-in has nothing to publish.
    bench::ok(bp_cluster_cache_flush(cache, nullptr));
    const double map = map_rate(rounds);
    const double one = cache_rate(cache, 1, rounds);
    // The rounds are split so that both runs do the same total work: by default 2000000 / 8 =
    // 250000 per thread.
    const double eight = cache_rate(cache, THREADS, rounds / THREADS);
    // Map rate over cache rate is the cache's time per round in units of the map's: 30 M/s against
    // 10 M/s gives 3.0, and lower is better.
    bench::row(NAME, "Check-out and check-in of a cached cluster, 1 thread", one / 1e6, "M/s", map / one,
               "unordered_map lookup + mutex per cache round (target <= 6.0)");
    // The cache's rates divide the other way round, so higher is better and 8.0 would be perfect
    // scaling.
    bench::row(NAME, "Check-out and check-in, 8 threads on distinct clusters", eight / 1e6, "M/s", eight / one,
               "8 threads over 1 thread (target >= 2.0)");
    // The cache was created with the directory, statistics, states and settings, so it is closed
    // before any of them goes away.
    bench::ok(bp_cluster_cache_close(cache, nullptr));
    std::filesystem::remove_all(dir);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
