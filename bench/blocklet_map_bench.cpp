// The blocklet map beside std::unordered_multimap on the same random keys:
// one thread inserting, looking up and removing every key (target: within
// 2x of the multimap), then T threads (T = cores, at most 8) on their own
// keys in one map against the map's one-thread rate (target 5x) and against
// the multimap behind a std::shared_mutex (lookups shared) with the same
// threads (target: faster).   blocklet_map_bench [million keys, default 2]
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_blocklet_map.h"
#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Inserts, looks up and removes keys[from, to) with cluster numbers 1 + i % 7.
void map_work(bp_blocklet_map *map, const std::vector<uint64_t> &keys, size_t from, size_t to) {
    // Elements of 4 bytes, the size of the uint32_t cluster numbers that are inserted.
    array *result = array_create(4);
    for (size_t i = from; i < to; i++) bp_blocklet_map_insert(map, keys[i], 1 + uint32_t(i % 7));
    for (size_t i = from; i < to; i++) {
        // Emptied for each key, so that numbers found for an earlier key do not pile up in the
        // array.
        array_set_length(result, 0);
        if (bp_blocklet_map_lookup(map, keys[i], result) == 0) {
            fprintf(stderr, "lookup lost a key\n");
            exit(1);
        }
    }
    // The number comes from the absolute index i, not from the offset in the range, so it equals
    // the one inserted for this key: i = 13 gives 7 both times.
    for (size_t i = from; i < to; i++) bp_blocklet_map_remove(map, keys[i], 1 + uint32_t(i % 7));
    array_destroy(result);
}

// Does the work of map_work on the multimap. lock and shared are callables whose returned guard
// lives until the end of one loop step, so each single operation takes and releases the lock, as
// threads sharing the map would need.
template <class Lock, class Shared>
void multimap_work(std::unordered_multimap<uint64_t, uint32_t> &m, const std::vector<uint64_t> &keys, size_t from,
                   size_t to, Lock lock, Shared shared) {
    std::vector<uint32_t> out;
    for (size_t i = from; i < to; i++) {
        [[maybe_unused]] auto g = lock();
        m.emplace(keys[i], 1 + uint32_t(i % 7));
    }
    for (size_t i = from; i < to; i++) {
        [[maybe_unused]] auto g = shared();
        out.clear();
        auto r = m.equal_range(keys[i]);
        // Copies the numbers out while the guard is held, to match a lookup that fills a result
        // array.
        for (auto it = r.first; it != r.second; ++it) out.push_back(it->second);
        if (out.empty()) {
            fprintf(stderr, "lookup lost a key\n");
            exit(1);
        }
    }
    for (size_t i = from; i < to; i++) {
        [[maybe_unused]] auto g = lock();
        auto r = m.equal_range(keys[i]);
        for (auto it = r.first; it != r.second; ++it)
            if (it->second == 1 + uint32_t(i % 7)) {
                // Removes one pair only. The erase invalidates it, so the loop has to stop here
                // and not advance.
                m.erase(it);
                break;
            }
    }
}

}  // namespace

int main(int argc, char **argv) {
    double millions = argc > 1 ? atof(argv[1]) : 2;
    // Fractions work too: 0.5 gives 500,000 keys.
    const size_t n = size_t(millions * 1e6);
    usebanks_initialise(0, MB_NO_LIMIT);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> keys(n);
    for (auto &k : keys) k = rng();
    // Three operations per key, so 2 million keys count as 6 million operations.
    const double ops = 3.0 * double(n);

    bp_blocklet_map *map = nullptr;
    bench::ok(bp_blocklet_map_create(n, nullptr, &map));
    auto t0 = clock_type::now();
    map_work(map, keys, 0, n);
    double map_one = bench::seconds_since(t0);

    std::unordered_multimap<uint64_t, uint32_t> mm;
    // The buckets are made before the clock starts, which keeps rehashing out of the multimap's
    // time.
    mm.reserve(n);
    // An empty guard, so the one-thread run pays for no mutex.
    struct NoLock {};
    t0 = clock_type::now();
    multimap_work(mm, keys, 0, n, [] { return NoLock{}; }, [] { return NoLock{}; });
    double mm_one = bench::seconds_since(t0);
    bench::row("blocklet_map", "one thread, insert + lookup + remove", ops / map_one / 1e6, "Mops/s", map_one / mm_one,
               "std::unordered_multimap time (target at most 2)");

    unsigned hw = std::thread::hardware_concurrency();
    // An unknown core count of 0 becomes 1, and more than 8 becomes 8.
    const unsigned threads = hw < 1 ? 1 : (hw > 8 ? 8 : hw);
    // Splits the keys into ranges that meet without gap or overlap: 10 keys on 3 threads give 0 to
    // 3, 3 to 6 and 6 to 10, each without its end. The time includes starting and joining the
    // threads.
    auto run_threads = [&](auto body) {
        std::vector<std::thread> pool;
        auto start = clock_type::now();
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&, t] { body(n * t / threads, n * (t + 1) / threads); });
        for (auto &th : pool) th.join();
        return bench::seconds_since(start);
    };
    // map_work removed what it inserted, so the threads start on an empty map. The number of
    // operations is the same as before, which makes the ratio of the two times the speed-up.
    double map_many = run_threads([&](size_t from, size_t to) { map_work(map, keys, from, to); });
    bench::row("blocklet_map", std::to_string(threads) + " threads, insert + lookup + remove", ops / map_many / 1e6,
               "Mops/s", map_one / map_many, "its one-thread rate (target at least 5 with 8 threads)");

    std::shared_mutex sm;
    mm.clear();
    double mm_many = run_threads([&](size_t from, size_t to) {
        // Inserts and removals exclude all other threads, while lookups may overlap one another.
        multimap_work(mm, keys, from, to, [&] { return std::unique_lock<std::shared_mutex>(sm); },
                      [&] { return std::shared_lock<std::shared_mutex>(sm); });
    });
    bench::row("blocklet_map", std::to_string(threads) + " threads beside a shared_mutex multimap",
               ops / map_many / 1e6, "Mops/s", mm_many / map_many,
               "std::unordered_multimap + std::shared_mutex rate (target above 1)");
    // Every thread removes its own pairs, so the count should be back at 0. A remainder is only
    // printed and does not change the exit status.
    if (bp_blocklet_map_get_count(map) != 0) fprintf(stderr, "entries left: %lu\n", (unsigned long)bp_blocklet_map_get_count(map));
    bp_blocklet_map_destroy(map);
    usebanks_finalise();
    return 0;
}
