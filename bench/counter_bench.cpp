// Statistics counter updates against a bare atomic add in the same run.
//
// One thread: bp_statistics_add on one counter beside fetch_add on one
// std::atomic<int64_t>. Many threads (as many as cores): each thread adds to
// its own counter of one statistics object; the rate is compared with the
// one-thread rate times the thread count (linear scaling). Prints updates
// per second and the ratios. Usage: counter_bench [million updates per
// thread, default 50]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "blockpool/core/bp_statistics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of three passes of fn(), in updates per second.
template <typename F>
double best_rate(uint64_t updates, F fn) {
    double best = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        double rate = double(updates) / seconds(t0);
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t n = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 50) * 1000000ull;
    usebanks_initialise(0, MB_NO_LIMIT);
    bp_statistics_t *s = bp_statistics_create();
    std::atomic<int64_t> bare{0};

    double bare_rate = best_rate(n, [&] {
        for (uint64_t i = 0; i < n; i++) bare.fetch_add(1, std::memory_order_relaxed);
    });
    double one_rate = best_rate(n, [&] {
        for (uint64_t i = 0; i < n; i++) bp_statistics_add(s, nullptr, 14, 1);
    });

    unsigned threads = std::thread::hardware_concurrency();
    if (threads < 1) threads = 1;
    if (threads > 64) threads = 64;
    double many_rate = best_rate(n * threads, [&] {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                for (uint64_t i = 0; i < n; i++) bp_statistics_add(s, nullptr, 100 + t, 1);
            });
        for (auto &t : pool) t.join();
    });

    // The same threads on bare padded atomics: what the machine gives now.
    struct alignas(64) padded {
        std::atomic<int64_t> v{0};
    };
    std::vector<padded> own(threads);
    double many_bare = best_rate(n * threads, [&] {
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&, t] {
                for (uint64_t i = 0; i < n; i++) own[t].v.fetch_add(1, std::memory_order_relaxed);
            });
        for (auto &t : pool) t.join();
    });

    printf("%-44s %14s %10s\n", "case", "updates/s", "ratio");
    printf("%-44s %14.0f %10s\n", "bare fetch_add, 1 thread", bare_rate, "1.00");
    printf("%-44s %14.0f %10.2f  (cost vs bare; target <= 1.5)\n", "bp_statistics_add, 1 thread", one_rate,
           bare_rate / one_rate);
    printf("%-44s %14.0f %10.2f  (vs linear; target >= 0.80)\n",
           (std::string("bp_statistics_add, ") + std::to_string(threads) + " threads, own counters").c_str(), many_rate,
           many_rate / (one_rate * threads));
    printf("%-44s %14.0f %10.2f  (machine's own scaling vs linear)\n",
           (std::string("bare fetch_add, ") + std::to_string(threads) + " threads, own lines").c_str(), many_bare,
           many_bare / (bare_rate * threads));
    printf("%-44s %14s %10.2f  (counters vs bare atomics, same threads)\n", "", "", many_rate / many_bare);
    // Machine-readable rows for bench/run.sh (ratios are throughput ratios).
    printf("ROW\tcounter\tbare fetch_add, 1 thread\t%.1f\tM/s\t-\t-\n", bare_rate / 1e6);
    printf("ROW\tcounter\tbp_statistics_add, 1 thread\t%.1f\tM/s\t%.2f\tbare fetch_add, 1 thread\n", one_rate / 1e6,
           one_rate / bare_rate);
    printf("ROW\tcounter\tbp_statistics_add, %u threads\t%.1f\tM/s\t%.2f\tlinear (1-thread rate x %u)\n", threads,
           many_rate / 1e6, many_rate / (one_rate * threads), threads);
    printf("ROW\tcounter\tbp_statistics_add, %u threads\t%.1f\tM/s\t%.2f\tbare padded atomics, same threads\n",
           threads, many_rate / 1e6, many_rate / many_bare);
    if (bp_statistics_get(s, 14) != int64_t(3 * n)) {
        fprintf(stderr, "counter mismatch\n");
        return 1;
    }
    bp_statistics_destroy(s);
    usebanks_finalise();
    return 0;
}
