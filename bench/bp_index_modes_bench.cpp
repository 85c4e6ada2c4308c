// The blocklet index in each cache mode beside baselines of the same run:
//   - random keys added and looked up (present and absent) under cycle
//     locks, per mode; memory per entry from bp_index_get_memory_usage;
//   - Memory-mode present lookups against std::unordered_multimap find on
//     the same keys, Hybrid absent lookups against Memory's;
//   - Disk-mode adds (a bucket read and a bucket write each) against fio's
//     random 512-byte direct read-plus-write rate on the same file system;
//   - loading every cycle of a saved index (Hybrid: read, bitmap built) on
//     the index_load threads against dd reading index_data.
// The index has CYCLES cycles of 512 KiB filled to 60 % (the split
// threshold's middle), so 512 cycles give 13.2 million keys.
//   bp_index_modes_bench [DIRECTORY] [CYCLES]   (default /var/tmp, 64)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_load.h"
#include "blockpool/store/index/bp_index_le.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

namespace fs = std::filesystem;
constexpr const char *NAME = "bp_index_modes";
// Hybrid's present lookups use this cap too. A default run of 64 cycles has about 1.65 million
// keys, so the capped loops touch only the first 20,000 of them.
constexpr uint32_t kDiskOps = 20000;  // adds and lookups of the modes that read buckets

// The volatile store makes the lookup totals observable, so the compiler cannot drop the timed
// loops that produce them.
volatile uint64_t sink;

// Candidate check that lookup() hands to bp_index_lookup. A candidate matches only if its cluster
// number equals the one user points to, so a present key must be looked up with the number it was
// added with. Nothing here can fail, hence the constant null.
ml_error_stack *accept(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

// Both lists are drawn from one generator in main. The absent keys are not compared with the
// present ones; among 64-bit random values an overlap is too unlikely to matter.
struct Keys {
    std::vector<uint64_t> present, absent;
};

// The first three are operations per second. bytes_per_entry is the index's total memory divided
// by the number of adds made in that mode.
struct Figures {
    double adds = 0, present = 0, absent = 0, bytes_per_entry = 0;
};

// cycles is widened before the multiplication because 8,192 cycles of 512 KiB are already 4 GiB,
// one more than 32 bits can hold. The caller closes the returned index; created is only there to
// satisfy the call.
bp_index *open_index(bp_settings_t *settings, bp_statistics_t *st, ml_log *log, const std::string &dir, uint32_t mode,
                     uint32_t cycles) {
    bp_index *x = nullptr;
    bool created = false;
    bench::ok(bp_index_create(&x, st, nullptr, dir, settings, mode));
    bench::ok(bp_index_open(x, log, uint64_t{cycles} * bp_cycle_size(settings), &created));
    return x;
}

// The key fills the first eight bytes of the hash and the other eight stay zero. The lock is
// picked from the hash, so the hash has to be complete before locking, and the entry is added
// while that lock is held.
void add(bp_index *x, ml_log *log, uint64_t key, uint32_t cluster) {
    uint8_t hash[16] = {};
    bp_le_put64(hash, key);
    bp_cycle_lock lock;
    bp_index_lock_blocklet(x, log, &lock, hash);
    bench::ok(bp_index_add_entry(x, log, &lock, cluster, hash));
    bp_index_unlock(x, log, &lock);
}

// Builds the hash exactly as add() does, otherwise no added key would be found. The address of
// cluster travels through bp_index_lookup to accept() as its user pointer.
bool lookup(bp_index *x, ml_log *log, uint64_t key, uint32_t cluster) {
    uint8_t hash[16] = {};
    bp_le_put64(hash, key);
    bp_cycle_lock lock;
    bp_index_lock_blocklet(x, log, &lock, hash);
    bool found = false;
    uint32_t got = 0;
    bench::ok(bp_index_lookup(x, log, &lock, nullptr, hash, accept, &cluster, &found, &got));
    bp_index_unlock(x, log, &lock);
    return found;
}

// Runs one mode on a fresh directory: adds, then the memory reading, then present and absent
// lookups. The order matters, since the lookups need the entries and the reading must follow the
// adds it is divided by.
Figures run_mode(bp_settings_t *settings, bp_statistics_t *st, ml_log *log, const std::string &base, uint32_t mode,
                 uint32_t cycles, const Keys &keys) {
    std::string dir = base + "/mode" + std::to_string(mode) + "/";
    fs::remove_all(dir);
    bp_index *x = open_index(settings, st, log, dir, mode, cycles);
    bool reads = mode == BP_INDEX_CACHE_DISK || mode == BP_INDEX_CACHE_EXTENDED;
    size_t n = reads ? std::min<size_t>(kDiskOps, keys.present.size()) : keys.present.size();
    Figures f;
    auto t0 = std::chrono::steady_clock::now();
    // Cluster numbers run from 1 to 1,000,000 and then start again, so key 1,000,000 gets number 1
    // like key 0. The present lookups below repeat this expression; if the two differed, accept()
    // would turn the candidates down.
    for (size_t i = 0; i < n; i++) add(x, log, keys.present[i], uint32_t(i % 1000000) + 1);
    f.adds = double(n) / bench::seconds_since(t0);
    bp_index_memory_usage usage{};
    bp_index_get_memory_usage(x, &usage);
    f.bytes_per_entry = double(usage.total) / double(n);
    uint64_t hits = 0;
    // Hybrid present keys are read from disk: a sample as for Disk.
    size_t p = mode == BP_INDEX_CACHE_HYBRID ? std::min<size_t>(kDiskOps, n) : n;
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < p; i++) hits += lookup(x, log, keys.present[i], uint32_t(i % 1000000) + 1);
    f.present = double(p) / bench::seconds_since(t0);
    // There are at most a million absent keys, so a large index is probed with fewer absent than
    // present keys; the rate divides by m for that reason.
    size_t m = std::min(n, keys.absent.size());
    t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < m; i++) hits += lookup(x, log, keys.absent[i], 1);
    f.absent = double(m) / bench::seconds_since(t0);
    sink = hits;
    // Closed before its directory is deleted, so the next mode starts without this one's files on
    // disk.
    bench::ok(bp_index_close(x, log));
    fs::remove_all(dir);
    return f;
}

// fio's random 512-byte direct reads and writes, half each: pairs per second.
double fio_pairs(const std::string &dir) {
    // The shell discards fio's error output. If fio is not installed the output is simply empty,
    // no figure is found below and the result is 0.
    std::string cmd = "fio --name=bp_index_modes --filename=" + dir +
                      "/fio.dat --size=256M --rw=randrw --rwmixread=50 --bs=512 --direct=1 --ioengine=psync "
                      "--runtime=5 --time_based --output-format=json 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    std::string out;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    pclose(p);
    fs::remove(dir + "/fio.dat");
    double iops[2] = {0, 0};
    size_t at = 0;
    for (int i = 0; i < 2; i++) {
        // The closing quote in the pattern keeps it from matching longer names such as iops_min.
        // It is nine characters long, so adding 9 lands on the number. fio lists read before
        // write, so the first two matches are those two rates.
        at = out.find("\"iops\" : ", at);
        if (at == std::string::npos) return 0;
        at += 9;
        iops[i] = strtod(out.c_str() + at, nullptr);
    }
    // A pair needs one read and one write, so the pair rate is the mean of the two: 9,000 reads
    // and 9,100 writes per second give 9,050 pairs.
    return (iops[0] + iops[1]) / 2;
}

// Loading every cycle of a saved Hybrid index against dd of index_data.
void load_table(bp_settings_t *settings, bp_statistics_t *st, ml_log *log, const std::string &base, uint32_t cycles) {
    std::string dir = base + "/load/";
    fs::remove_all(dir);
    // This first open and close only leaves a saved index on disk; no entries are added. The
    // second object created below is the one whose load is timed.
    bp_index *x = open_index(settings, st, log, dir, BP_INDEX_CACHE_HYBRID, cycles);
    bench::ok(bp_index_close(x, log));
    x = nullptr;
    bool created = false;
    bench::ok(bp_index_create(&x, st, nullptr, dir, settings, BP_INDEX_CACHE_HYBRID));
    // One file with IndexFileCount 1; read once so both sides start cached.
    std::string file = dir + "index_data.dat";
    if (system(("cat " + file + " > /dev/null").c_str()) != 0) return;
    // The clock starts after the object is created and the file is cached, so only the open and
    // the parallel load are timed.
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_index_open(x, log, uint64_t{cycles} * bp_cycle_size(settings), &created));
    bench::ok(bp_index_load_parallel(x, log));
    double t = bench::seconds_since(t0);
    bench::ok(bp_index_close(x, log));
    auto d0 = std::chrono::steady_clock::now();
    if (system(("dd if=" + file + " of=/dev/null bs=1M status=none").c_str()) != 0) return;
    double dd = bench::seconds_since(d0);
    double mb = double(cycles) * double(bp_cycle_size(settings)) / 1e6;
    // Both sides cover the same file, so the ratio of times is the ratio of speeds: dd in 0.02 s
    // against a load in 0.04 s gives 0.5, half of dd's speed.
    bench::row(NAME, "load " + std::to_string(cycles) + " Hybrid cycles, 4 threads", mb / t, "MB/s", dd / t,
               "dd read of index_data");
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    ml_metrics_initialise();
    // The process id keeps concurrent runs apart, which matters because the whole directory is
    // deleted at the end.
    std::string base = (argc > 1 ? argv[1] : "/var/tmp") + std::string("/bp_index_modes_") + std::to_string(getpid());
    uint32_t cycles = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 64;
    fs::create_directories(base);
    bp_settings_t *settings = bp_settings_create();
    // load_table reads index_data.dat as the complete index, which holds only with a single file.
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
    bp_statistics_t *st = bp_statistics_create();
    ml_log *log = ml_log_create(nullptr, "bench", nullptr);
    ml_log_set_levels(log, 0, ml_log_level::Severe);

    uint64_t capacity = uint64_t{bp_cycle_buckets_per_cycle(settings)} * 42;
    Keys keys;
    // The fixed seed gives the same keys on every run, so figures of different runs can be
    // compared.
    std::mt19937_64 rng(45);
    // The division comes before the multiplication by cycles, so every cycle counts the same whole
    // number of keys. With 1,024 buckets that is 43,008 * 6 / 10 = 25,804 per cycle.
    keys.present.resize(size_t(capacity * 6 / 10 * cycles));
    for (auto &k : keys.present) k = rng();
    keys.absent.resize(std::min<size_t>(keys.present.size(), 1000000));
    for (auto &k : keys.absent) k = rng();
    printf("%u cycles, %zu keys (60 %% full)\n", cycles, keys.present.size());

    // The mode number is the index into both names and f, whatever order the loop below runs the
    // modes in.
    const char *names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
    Figures f[5];
    for (uint32_t mode : {2u, 3u, 1u, 0u, 4u}) {
        f[mode] = run_mode(settings, st, log, base, mode, cycles, keys);
        std::string m = names[mode];
        bench::row(NAME, m + " adds", f[mode].adds / 1e3, "k/s");
        bench::row(NAME, m + " present lookups", f[mode].present / 1e3, "k/s");
        bench::row(NAME, m + " absent lookups", f[mode].absent / 1e3, "k/s");
        // Modes 0 and 4 stop at kDiskOps adds, so their memory is not spread over a filled index
        // and gets no row.
        if (mode != 0 && mode != 4) {
            double target = mode == 1 ? 4 : mode == 3 ? 14 : 20;
            bench::row(NAME, m + " bytes per entry", f[mode].bytes_per_entry, "B", f[mode].bytes_per_entry / target,
                       "the target (" + std::to_string(int(target)) + " B)");
        }
    }
    std::unordered_multimap<uint64_t, uint32_t> mm;
    // Reserving up front and filling before the clock starts leaves only find in the measured
    // time. Every key was inserted, so find does not return end().
    mm.reserve(keys.present.size());
    for (size_t i = 0; i < keys.present.size(); i++) mm.emplace(keys.present[i], uint32_t(i));
    auto t0 = std::chrono::steady_clock::now();
    uint64_t s = 0;
    for (uint64_t k : keys.present) s += mm.find(k)->second;
    double mm_rate = double(keys.present.size()) / bench::seconds_since(t0);
    sink = s;
    bench::row(NAME, "Memory present lookups vs map", f[2].present / 1e3, "k/s", f[2].present / mm_rate,
               "unordered_multimap find");
    bench::row(NAME, "Hybrid absent lookups vs Memory", f[1].absent / 1e3, "k/s", f[1].absent / f[2].absent,
               "Memory absent lookups");
    double pairs = fio_pairs(base);
    // One Disk add is set against one fio pair. A ratio of -1 marks a run in which fio gave no
    // figure.
    bench::row(NAME, "Disk adds vs fio", f[0].adds / 1e3, "k/s", pairs > 0 ? f[0].adds / pairs : -1,
               "fio 512-byte direct read+write");
    load_table(settings, st, log, base, cycles);

    ml_log_destroy(log);
    bp_statistics_destroy(st);
    bp_settings_destroy(settings);
    fs::remove_all(base);
    ml_metrics_finalise();
    return 0;
}
