// The blocklet index's single-cycle and single-file pieces beside baselines
// of the same run:
//   - a cycle image of 29,000 random keys: adds and finds against
//     std::unordered_multimap<uint64_t, uint32_t> insert and find, deletes
//     (backward shift) against its erase;
//   - index bitmap tests of absent keys against std::unordered_set count,
//     and the false-positive rate at a 60 % split threshold;
//   - index_tree.dat of 65,536 cycles written (replaced, synced) and read,
//     and 1,000 index_cache.dat records written, synced and fetched, against
//     dd (conv=fsync for writes) moving the same bytes on the same file
//     system.
//   bp_index_bench [DIRECTORY]   (default /var/tmp)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_bitmap.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "blockpool/store/index/bp_index_write_cache.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/usebanks.h"

namespace {

// Times each index piece and its baseline in one process, then prints them as rows through
// bench::row. main creates the settings, statistics and log that the table functions share, along
// with one scratch directory for the files. Each table function builds its input outside the timed
// part from a fixed seed or size, times the index code, then times the baseline on the same keys
// or byte count. The ratio given for a speed is baseline time over index time, so above 1 means
// the index code was faster.
constexpr const char *NAME = "bp_index";

// Best of three: seconds of one call of f.
template <class F>
double best(F f) {
    // Starts above any real time, so the first pass always replaces it. Because f runs three
    // times, it must put back whatever state it needs by itself, as the add cases do by resetting
    // first.
    double b = 1e30;
    for (int i = 0; i < 3; i++) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        b = std::min(b, bench::seconds_since(t0));
    }
    return b;
}

// Best of three of what f measures itself (a part of its work).
template <class F>
double best_timed(F f) {
    // The passes return their own seconds, which lets a case refill its table before it starts its
    // clock.
    double b = 1e30;
    for (int i = 0; i < 3; i++) b = std::min(b, f());
    return b;
}

// Goes through a shell, so the time covers starting the shell and the command as well as the
// copying.
double run(const std::string &command) {
    auto t0 = std::chrono::steady_clock::now();
    if (system(command.c_str()) != 0) return 0;
    return bench::seconds_since(t0);
}

// dd writing `bytes` (in blocks of `block`) into f, synced, and reading it.
double dd_write(const std::string &f, uint64_t block, uint64_t count) {
    // With conv=fsync dd syncs the file before it exits, which puts it on the same footing as the
    // index writes that are synced.
    return run("dd if=/dev/zero of=" + f + " bs=" + std::to_string(block) + " count=" + std::to_string(count) +
               " conv=fsync status=none");
}
double dd_read(const std::string &f, uint64_t block) {
    return run("dd if=" + f + " of=/dev/null bs=" + std::to_string(block) + " status=none");
}

// Results are stored here because a volatile write cannot be dropped; without it the compiler
// could remove lookup loops whose sums nobody reads.
volatile uint64_t sink;

// Key i is stored with the value i + 1 on both sides. The order of the cases matters: the finds
// rely on the last add pass having left the table full.
void cycle_table(bp_settings_t *settings, ml_log *log) {
    constexpr uint32_t N = 29000;
    std::mt19937_64 rng(44);
    std::vector<uint64_t> keys(N);
    for (auto &k : keys) k = rng();
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    double add = best([&] {
        // The reset falls inside the timed part, as do clear and reserve in the multimap's insert
        // case.
        bp_cycle_reset(c, settings, 0, 0, 0);
        for (uint32_t i = 0; i < N; i++) bp_cycle_add_entry(c, log, i + 1, keys[i]);
    });
    double find = best([&] {
        uint64_t s = 0;
        for (uint32_t i = 0; i < N; i++) s += bp_cycle_find_entry(c, i + 1, keys[i]);
        sink = s;
    });
    // Deletes empty the table, so each pass fills it again first, and the clock starts only after
    // that.
    double del = best_timed([&] {
        bp_cycle_reset(c, settings, 0, 0, 0);
        for (uint32_t i = 0; i < N; i++) bp_cycle_add_entry(c, log, i + 1, keys[i]);
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < N; i++) bp_cycle_delete_entry(c, log, i + 1, keys[i], false);
        return bench::seconds_since(t0);
    });
    bp_cycle_destroy(c);

    std::unordered_multimap<uint64_t, uint32_t> m;
    double madd = best([&] {
        m.clear();
        m.reserve(N);
        for (uint32_t i = 0; i < N; i++) m.emplace(keys[i], i + 1);
    });
    double mfind = best([&] {
        uint64_t s = 0;
        // The result is used without a check against end(), which holds because every key was
        // inserted by the last pass above.
        for (uint32_t i = 0; i < N; i++) s += m.find(keys[i])->second;
        sink = s;
    });
    double mdel = best_timed([&] {
        m.clear();
        m.reserve(N);
        for (uint32_t i = 0; i < N; i++) m.emplace(keys[i], i + 1);
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < N; i++) m.erase(keys[i]);
        return bench::seconds_since(t0);
    });
    // Millions of operations per second: 29,000 keys in 0.001 s give 29 M/s.
    auto mops = [](double t) { return N / t / 1e6; };
    bench::row(NAME, "cycle add, 29,000 keys", mops(add), "M/s", madd / add, "unordered_multimap insert");
    bench::row(NAME, "cycle find, 29,000 keys", mops(find), "M/s", mfind / find, "unordered_multimap find");
    bench::row(NAME, "cycle delete, 29,000 keys", mops(del), "M/s", mdel / del, "unordered_multimap erase");
}

void bitmap_table(bp_settings_t *settings) {
    // Widened to 64 bits before the multiplication, so the product is not formed in 32 bits.
    uint64_t capacity = uint64_t{bp_cycle_buckets_per_cycle(settings)} * BP_CYCLE_BUCKET_ENTRIES;
    // Multiplying before dividing keeps the precision; the result rounds down, so a capacity of
    // 1,001 would give 600.
    uint64_t threshold = capacity * 60 / 100;
    std::mt19937_64 rng(45);
    // Both sets come from one generator in sequence. Among 64-bit random values a key in both is
    // so unlikely that every hit on an absent key is counted as a false positive.
    std::vector<uint64_t> present(threshold), absent(1000000);
    for (auto &k : present) k = rng();
    for (auto &k : absent) k = rng();
    bp_bitmap b;
    bp_bitmap_init(&b, settings, threshold);
    for (uint64_t k : present) bp_bitmap_add(&b, k);
    uint64_t positives = 0;
    double t = best([&] {
        uint64_t p = 0;
        for (uint64_t k : absent) p += bp_bitmap_test(&b, k);
        // Assigned rather than added, so the three timing passes do not triple the count.
        positives = p;
    });
    std::unordered_set<uint64_t> set(present.begin(), present.end());
    double st = best([&] {
        uint64_t p = 0;
        for (uint64_t k : absent) p += set.count(k);
        sink = p;
    });
    bench::row(NAME, "bitmap test, absent keys", absent.size() / t / 1e6, "M/s", st / t, "unordered_set count");
    // For example, 700 hits among the 1,000,000 absent keys are 0.07 %, which gives a ratio of
    // 1.00 in the row below. Here a higher ratio is worse, unlike in the speed rows.
    double rate = 100.0 * double(positives) / double(absent.size());
    bench::row(NAME, "bitmap false positives at 60 %", rate, "%", rate / 0.07, "the design's 0.07 %");
    printf("bitmap: threshold %llu keys, %llu bytes, %.3f %% false positives (design 0.07 %%)\n",
           (unsigned long long)threshold, (unsigned long long)bp_bitmap_get_memory_size(&b), rate);
    bp_bitmap_finalise(&b);
}

void tree_table(bp_settings_t *settings, bp_statistics_t *st, ml_log *log, const std::string &dir) {
    bp_index_tree *tree = bp_index_tree_create(st, settings, dir + "/");
    bp_index_tree_build(tree, 65536);
    std::string file = dir + "/index_tree.dat";
    // Has to come first: the size taken next and the read case both need the file it leaves.
    double w = best([&] { bench::ok(bp_index_tree_write(tree, log, false)); });
    uint64_t bytes = std::filesystem::file_size(file);
    double r = best([&] {
        bool loaded = false;
        bench::ok(bp_index_tree_read(tree, log, &loaded));
        // A read can succeed without loading anything, and its time would then mean nothing, so
        // the run stops.
        if (!loaded) exit(1);
    });
    bp_index_tree_destroy(tree);
    std::string ddf = dir + "/dd_tree";
    // One block as large as the whole file, so dd moves the same bytes as the tree write.
    double ddw = best([&] { dd_write(ddf, bytes, 1); });
    double ddr = best([&] { dd_read(ddf, bytes); });
    std::filesystem::remove(ddf);
    double mb = double(bytes) / 1e6;
    bench::row(NAME, "index_tree.dat write, 65,536 cycles", mb / w, "MB/s", ddw / w, "dd conv=fsync");
    bench::row(NAME, "index_tree.dat read, 65,536 cycles", mb / r, "MB/s", ddr / r, "dd read");
}

// Fills all write caches before any timing, so the write case measures the disk cache and not the
// key generation. The file left by the last write pass is what the fetch case reads.
void disk_cache_table(bp_settings_t *settings, bp_statistics_t *st, ml_log *log, const std::string &dir) {
    constexpr uint32_t RECORDS = 1000;
    std::string path = dir + "/index_cache.dat";
    std::vector<bp_index_write_cache> wcs(RECORDS);
    std::mt19937_64 rng(46);
    for (uint32_t c = 0; c < RECORDS; c++) {
        bp_index_write_cache_init(&wcs[c], settings, c);
        // A full write cache, as an index close saves after heavy stores.
        while (!bp_index_write_cache_is_full(&wcs[c])) bp_index_write_cache_add_new(&wcs[c], c + 1, rng());
    }
    uint64_t bytes = 0, record = 0;
    double w = best([&] {
        // Each pass starts without the file, so no pass writes over the records of the one before.
        std::filesystem::remove(path);
        bp_index_disk_cache *dc = nullptr;
        bench::ok(bp_index_disk_cache_open(settings, st, log, path, &dc));
        for (uint32_t c = 0; c < RECORDS; c++) bench::ok(bp_index_disk_cache_write_cycle(dc, log, c, &wcs[c]));
        // Kept in the timed part to match dd's conv=fsync.
        bench::ok(bp_index_disk_cache_sync(dc, log));
        // Copied out while the cache is still open, since dc is destroyed on the next line; dd
        // uses it as its block size.
        record = dc->record_size;
        bench::ok(bp_index_disk_cache_destroy(dc, log));
    });
    bytes = std::filesystem::file_size(path);
    double r = best([&] {
        bp_index_disk_cache *dc = nullptr;
        bench::ok(bp_index_disk_cache_open(settings, st, log, path, &dc));
        for (uint32_t c = 0; c < RECORDS; c++) {
            bp_disk_cache_cycle *rec = nullptr;
            bench::ok(bp_index_disk_cache_fetch(dc, log, c, true, &rec));
            sink = rec->new_count;
            // Each fetched record is given back before the next fetch and before the cache is
            // destroyed.
            bp_disk_cache_cycle_release(rec);
        }
        bench::ok(bp_index_disk_cache_destroy(dc, log));
    });
    for (auto &wc : wcs) bp_index_write_cache_finalise(&wc);
    std::filesystem::remove(path);
    std::string ddf = dir + "/dd_cache";
    // The block count is a whole-number division, so dd writes full records only: 10,500 bytes in
    // records of 1,000 would be 10 blocks.
    double ddw = best([&] { dd_write(ddf, record, bytes / record); });
    double ddr = best([&] { dd_read(ddf, record); });
    std::filesystem::remove(ddf);
    double mb = double(bytes) / 1e6;
    bench::row(NAME, "index_cache.dat write+sync, 1,000 records", mb / w, "MB/s", ddw / w, "dd conv=fsync");
    bench::row(NAME, "index_cache.dat fetch, 1,000 records", mb / r, "MB/s", ddr / r, "dd read");
}

}  // namespace

int main(int argc, char **argv) {
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    // The process id keeps runs at the same time apart, and the removal at the end takes only this
    // subdirectory, not the directory the user named.
    std::string dir = base + "/bp_index_bench_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    bp_settings_t *settings = bp_settings_create();
    bp_statistics_t *st = bp_statistics_create();
    ml_log *log = ml_log_create(nullptr, "bench", nullptr);
    ml_log_set_levels(log, 0, ml_log_level::Severe);

    cycle_table(settings, log);
    bitmap_table(settings);
    tree_table(settings, st, log, dir);
    disk_cache_table(settings, st, log, dir);

    // Torn down after the last table function has returned, in the reverse order of creation.
    ml_log_destroy(log);
    bp_statistics_destroy(st);
    bp_settings_destroy(settings);
    std::filesystem::remove_all(dir);
    ml_metrics_finalise();
    return 0;
}
