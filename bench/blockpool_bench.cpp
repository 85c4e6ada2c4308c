// Local Blockpool records against plain baselines in the same run.
//
// Open and close of an empty pool, and of one whose journals hold 10,000
// open cluster entries, beside reading the same files with cat to
// /dev/null; the syncs of one admin-file write counted with strace (a
// regression figure; skipped without strace); access-control acquisitions
// of shared reads on 8 threads beside std::shared_mutex doing the same
// (target: at least 0.5). Usage: blockpool_bench [open/close rounds,
// default 20] [million acquisitions per thread, default 1]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

using bench::ok;
using bench::seconds_since;

// Seconds per open and close of the pool.
double open_close(const std::string &pool, int rounds) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        bp_blockpool_t *p = bp_blockpool_create(pool.c_str());
        ok(bp_blockpool_open(p, BP_RECOVERY_FOREGROUND, nullptr));
        ok(bp_blockpool_close(p, true, nullptr));
        bp_blockpool_destroy(p);
    }
    return seconds_since(t0) / rounds;
}

// Seconds per cat of the pool's admin and journal files to /dev/null.
double cat_files(const std::string &pool, int rounds) {
    std::string command = "find '" + pool + "' -type f -exec cat {} + > /dev/null";
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++)
        if (system(command.c_str()) != 0) fprintf(stderr, "cat failed\n");
    return seconds_since(t0) / rounds;
}

// Leaves journals holding `entries` open cluster entries: a session's
// journal given back with its entries kept stays on disk as the collector.
void fill_journals(const std::string &pool, uint32_t entries) {
    bp_blockpool_t *p = bp_blockpool_create(pool.c_str());
    ok(bp_blockpool_open(p, BP_RECOVERY_FOREGROUND, nullptr));
    bp_master_journal_t *master = bp_blockpool_get_master_journal(p);
    std::vector<uint32_t> clusters;
    for (uint32_t c = 0; c < entries; c++) clusters.push_back(c);
    bp_journal_t *j = nullptr;
    ok(bp_master_journal_take(master, nullptr, &j));
    ok(bp_journal_open_clusters(j, nullptr, clusters));
    ok(bp_master_journal_give_back(master, nullptr, j, true));
    ok(bp_blockpool_close(p, true, nullptr));
    bp_blockpool_destroy(p);
}

// fsync and fdatasync calls of one states write, counted by strace.
void count_syncs(const std::string &pool) {
    if (system("strace -V > /dev/null 2>&1") != 0) {
        printf("%-52s %s\n", "syncs per admin-file write", "(strace not available)");
        return;
    }
    std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    char exe[4096] = {0};
    if (readlink(self.c_str(), exe, sizeof exe - 1) <= 0) return;
    std::string command = "strace -f -c -e trace=fsync,fdatasync '" + std::string(exe) + "' --write-states '" + pool +
                          "' 2>&1 >/dev/null | awk '$NF==\"fsync\"||$NF==\"fdatasync\"{n+=$4} END{print n+0}'";
    FILE *f = popen(command.c_str(), "r");
    if (f == nullptr) return;
    long syncs = -1;
    if (fscanf(f, "%ld", &syncs) != 1) syncs = -1;
    pclose(f);
    printf("%-52s %14ld\n", "syncs per admin-file write (file + directory)", syncs);
    printf("ROW\tblockpool\tsyncs per admin-file write\t%ld\tcalls\t-\t-\n", syncs);
}

// Rate of shared acquisitions per second over `threads` threads.
template <typename F>
double rate(unsigned threads, uint64_t per_thread, F body) {
    double best = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&] {
                for (uint64_t i = 0; i < per_thread; i++) body();
            });
        for (auto &t : pool) t.join();
        double r = double(per_thread * threads) / seconds_since(t0);
        if (r > best) best = r;
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    if (argc == 3 && std::string(argv[1]) == "--write-states") {
        // The child strace watches: one crash-safe states write.
        bp_states_t *states = bp_states_create();
        bp_states_init_defaults(states);
        std::string path = std::string(argv[2]) + "admin/states.dat";
        ok(bp_states_write(states, nullptr, nullptr, path.c_str(), true));
        bp_states_destroy(states);
        usebanks_finalise();
        return 0;
    }
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    if (rounds < 1) rounds = 1;
    uint64_t per_thread = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 1) * 1000000ull;

    std::string base = "/tmp/blockpool_bench_XXXXXX";
    if (mkdtemp(base.data()) == nullptr) return 1;
    std::string pool = base + "/pool/";
    bp_settings_t *settings = bp_settings_create();
    ok(bp_blockpool_create_new(pool.c_str(), settings, nullptr));
    bp_settings_destroy(settings);

    printf("%-52s %14s %10s\n", "case", "ms", "ratio");
    double empty = open_close(pool, rounds), empty_cat = cat_files(pool, rounds);
    printf("%-52s %14.3f %10s\n", "cat of an empty pool's files", empty_cat * 1e3, "1.00");
    printf("%-52s %14.3f %10.2f  (vs cat)\n", "open + close, empty pool", empty * 1e3, empty / empty_cat);
    fill_journals(pool, 10000);
    double full = open_close(pool, rounds), full_cat = cat_files(pool, rounds);
    printf("%-52s %14.3f %10s\n", "cat of the files, 10,000 journal entries", full_cat * 1e3, "1.00");
    printf("%-52s %14.3f %10.2f  (vs cat)\n", "open + close, 10,000 journal entries", full * 1e3, full / full_cat);
    printf("ROW\tblockpool\topen + close, empty pool\t%.3f\tms\t%.2f\tcat of the same files\n", empty * 1e3,
           empty_cat / empty);
    printf("ROW\tblockpool\topen + close, 10,000 journal entries\t%.3f\tms\t%.2f\tcat of the same files\n",
           full * 1e3, full_cat / full);
    count_syncs(pool);

    const unsigned threads = 8;
    bp_access_t *access = nullptr;
    ok(bp_access_create(&access, nullptr));
    double granted = rate(threads, per_thread, [&] {
        bp_access_lock_t *lock = nullptr;
        ok(bp_access_acquire(access, BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_NONE, false, &lock));
        bp_access_release(access, lock);
    });
    bp_access_destroy(access);
    std::shared_mutex baseline;
    double shared = rate(threads, per_thread, [&] {
        baseline.lock_shared();
        baseline.unlock_shared();
    });
    printf("%-52s %14.0f %10s\n", "std::shared_mutex shared locks, 8 threads (/s)", shared, "1.00");
    printf("%-52s %14.0f %10.2f  (target >= 0.50)\n", "access shared reads, 8 threads (/s)", granted,
           granted / shared);
    printf("ROW\tblockpool\taccess shared reads, 8 threads\t%.2f\tM/s\t%.2f\tstd::shared_mutex, same threads\n",
           granted / 1e6, granted / shared);
    if (system(("rm -rf '" + base + "'").c_str()) != 0) return 1;
    usebanks_finalise();
    return 0;
}
