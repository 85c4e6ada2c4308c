// Cluster header log beside its baselines in the same run:
//  - appends in batches of 1920 entries of the default entry length
//    (32 KiB) and a final flush, against fio writing the same bytes
//    sequentially with one fsync at the end;
//  - in low space, the bytes written per new header at each rewrite grade
//    against (1 + percentage / 100) x the entry length;
//  - opening a log of 100k slots with its index against the same open
//    after the index file was deleted (rebuilt from the log).
// Without fio the fio row is skipped with a line saying so.
//   cluster_header_log_bench [DIRECTORY] [BATCHES]   (default /var/tmp, 4)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "cluster_header_log_bench";
// Statistic numbers for bp_statistics_get. low_space subtracts the second from the first, which
// relies on rewritten entries being counted among the writes too.
constexpr uint32_t STAT_WRITE = 48, STAT_REWRITE = 148;

// fio's sequential buffered write of bytes in 1 MiB blocks, fsync at the end: MB/s.
double fio_mbps(const std::string &directory, uint64_t bytes) {
    // The size is cut to whole MiB. The default run loses nothing: 4 x 1920 entries of 32 KiB are
    // exactly 240 MiB.
    std::string command = "fio --name=chl --directory=" + directory + " --rw=write --bs=1M --size=" +
                          std::to_string(bytes / 1048576) + "M --ioengine=psync --end_fsync=1";
    return bench::fio_value(command, directory + "/fio.json", "write", "bw_bytes") / 1e6;
}

// One header log with what it needs to run. The settings exist as soon as the object does, so a
// caller can change them before start() reads them. There is no destructor: finish() must be
// called to release everything and delete the directory.
struct Pool {
    bp_settings_t *settings = bp_settings_create();
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    bp_cluster_pool_t *pool = nullptr;
    bp_cluster_header_log_t *chl = nullptr;
    bp_cluster_t *cluster = nullptr;
    std::string dir;
    // Entry length in bytes under the settings in force at start(); 0 until then.
    uint64_t L = 0;

    void start(const std::string &where) {
        // The trailing slash matters: open_times appends a bare file name to dir.
        dir = where + "/";
        std::filesystem::create_directories(dir);
        L = bp_cluster_header_log_get_entry_length(settings, states);
        bench::ok(bp_cluster_pool_create(settings, states, 2, nullptr, &pool));
        // The index and log files are created once here; open() can then be repeated on them,
        // which is how open_times measures opening alone.
        bench::ok(bp_cluster_header_index_create(statistics, nullptr, dir.c_str()));
        bench::ok(bp_cluster_header_log_create(statistics, settings, states, nullptr, dir.c_str()));
        cluster = bp_cluster_create(1, false, settings, states);
        open();
    }
    void open() { bench::ok(bp_cluster_header_log_open(nullptr, pool, nullptr, nullptr, settings, states, statistics, dir.c_str(), &chl)); }
    void close() {
        bench::ok(bp_cluster_header_log_close(chl, nullptr));
        // Null marks the log as closed, so finish() does not close it a second time.
        chl = nullptr;
    }
    // Entries for the clusters, made once per batch shape.
    std::vector<bp_cluster_header_log_record_t> records(const std::vector<uint32_t> &clusters) {
        std::vector<bp_cluster_header_log_record_t> r(clusters.size());
        for (size_t i = 0; i < clusters.size(); i++) {
            // One scratch cluster is reset to each number in turn, which avoids creating a cluster
            // per entry. The log must be open, as the entry is made through it.
            bp_cluster_reset(cluster, clusters[i], false);
            r[i].cluster = clusters[i];
            // The caller owns the entry and releases it with free_records; appending leaves it
            // usable, so the same entries can be appended again.
            r[i].entry = bp_cluster_header_log_make_entry(chl, cluster);
        }
        return r;
    }
    // Closes the log if it is still open, then releases the cluster and pool before the settings
    // and states they were created with.
    void finish() {
        if (chl != nullptr) close();
        bp_cluster_destroy(cluster);
        bp_cluster_pool_destroy(pool, nullptr);
        bp_statistics_destroy(statistics);
        bp_states_destroy(states);
        bp_settings_destroy(settings);
        std::filesystem::remove_all(dir);
    }
};

void free_records(std::vector<bp_cluster_header_log_record_t> &r) {
    for (auto &x : r) bp_cluster_header_log_free_entry(x.entry);
}

void appends(const std::string &base, uint64_t batches) {
    Pool p;
    p.start(base + "/append");
    const uint32_t B = 1920;
    std::vector<uint32_t> clusters(B);
    for (uint32_t i = 0; i < B; i++) clusters[i] = i + 1;
    auto r = p.records(clusters);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t b = 0; b < batches; b++) {
        // Only the record's cluster number changes from batch to batch, so the second batch is
        // 1921 to 3840. The entries themselves are reused, which keeps the cost of making them out
        // of the timing.
        for (uint32_t i = 0; i < B; i++) r[i].cluster = uint32_t(b * B + i + 1);
        bench::ok(bp_cluster_header_log_append(p.chl, nullptr, r.data(), B));
    }
    // The flush belongs inside the timed span, to match the fsync that ends fio's write.
    bench::ok(bp_cluster_header_log_flush(p.chl, nullptr, true));
    const double s = bench::seconds_since(t0);
    const uint64_t bytes = batches * B * p.L;
    free_records(r);
    // Deletes the log's files before fio starts, so the two do not take up disk space together.
    p.finish();
    const double mbps = bytes / s / 1e6;
    if (!bench::have_fio()) {
        printf("fio not found: the append row has no baseline\n");
        bench::row(NAME, "Appends, batches of 1920", mbps, "MB/s");
        return;
    }
    std::string fio_dir = base + "/fio";
    std::filesystem::create_directories(fio_dir);
    const double fio = fio_mbps(fio_dir, bytes);
    std::filesystem::remove_all(fio_dir);
    bench::row(NAME, "Appends, batches of 1920 x " + std::to_string(p.L / 1024) + " KiB", mbps, "MB/s",
               fio > 0 ? mbps / fio : -1, "fio sequential write, fsync at end (target >= 0.80)");
}

void low_space(const std::string &base) {
    Pool p;
    // Body size and mean blocklet length are set before the entry length is asked for, because the
    // thresholds and buffer sizes below are multiples of that length.
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    bp_settings_set_integer(p.settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 16384);
    const uint64_t L = bp_cluster_header_log_get_entry_length(p.settings, p.states);
    // Low space begins at 600 entries' worth of bytes and critical space at 100, so a few thousand
    // small batches are enough to pass through the grades.
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(600 * L));
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, int64_t(100 * L));
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 0);
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(256 * L));
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, int64_t(16 * L));
    p.start(base + "/low");
    // A fixed seed gives the same sequence of cluster numbers in each run.
    std::mt19937 rng(1);
    // Both sums count entries, not bytes; they are multiplied by L when the rows are made.
    struct Sum {
        uint64_t fresh = 0, rewrites = 0;
    };
    std::map<uint32_t, Sum> by_percent;
    uint32_t next = 1;
    for (int i = 0; i < 6000; i++) {
        // The live set grows slowly, so the free space walks down the grades.
        std::vector<uint32_t> b(8);
        // About one draw in four takes the next new number and advances it; the others pick from 1
        // to next. Over 6000 batches of 8 that is some 12000 new numbers, and a batch may hold the
        // same cluster twice.
        for (auto &c : b) c = rng() % 4 == 0 ? next++ : 1 + rng() % next;
        auto r = p.records(b);
        // The grade is read before the append and again after it. A batch during which it changed
        // is left out, since its rewrites could not be assigned to one grade; so is a batch at
        // grade 0.
        const uint32_t percent = bp_cluster_header_log_rewrite_percent(p.chl);
        const int64_t w0 = bp_statistics_get(p.statistics, STAT_WRITE), r0 = bp_statistics_get(p.statistics, STAT_REWRITE);
        bench::ok(bp_cluster_header_log_append(p.chl, nullptr, r.data(), uint32_t(r.size())));
        free_records(r);
        const int64_t w = bp_statistics_get(p.statistics, STAT_WRITE) - w0;
        const int64_t rw = bp_statistics_get(p.statistics, STAT_REWRITE) - r0;
        if (percent == 0 || percent != bp_cluster_header_log_rewrite_percent(p.chl)) continue;
        by_percent[percent].fresh += uint64_t(w - rw);
        by_percent[percent].rewrites += uint64_t(rw);
    }
    p.finish();
    for (const auto &[percent, s] : by_percent) {
        // Too few new entries give an unsteady ratio. At 8 per batch, 200 takes 25 batches at the
        // grade.
        if (s.fresh < 200) continue;
        // With 1000 new entries and 500 rewrites this is 1.5 x L per new header. At grade 50 the
        // wanted figure is also 1.5 x L, so the row shows 1.00.
        const double per = double((s.fresh + s.rewrites) * L) / double(s.fresh);
        const double want = (1.0 + percent / 100.0) * double(L);
        bench::row(NAME, "Low space, grade " + std::to_string(percent) + " %: bytes per new header", per, "B",
                   per / want, "(1 + percentage / 100) x L (target 0.90 .. 1.10)");
    }
}

void open_times(const std::string &base) {
    Pool p;
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 65536);
    bp_settings_set_integer(p.settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 16384);
    bp_settings_set_integer(p.settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, 0);
    p.start(base + "/open");
    const uint32_t slots = 100000, B = 1000;
    std::vector<uint32_t> clusters(B);
    for (uint32_t i = 0; i < B; i++) clusters[i] = i + 1;
    auto r = p.records(clusters);
    // 100 batches of 1000 give clusters 1 to 100000 one entry each.
    for (uint32_t b = 0; b < slots / B; b++) {
        for (uint32_t i = 0; i < B; i++) r[i].cluster = b * B + i + 1;
        bench::ok(bp_cluster_header_log_append(p.chl, nullptr, r.data(), B));
    }
    free_records(r);
    bench::ok(bp_cluster_header_log_flush(p.chl, nullptr, true));
    p.close();
    auto t0 = std::chrono::steady_clock::now();
    p.open();
    const double with_index = bench::seconds_since(t0);
    p.close();
    // Done while the log is closed, so that the next open finds no index file. The tail offset in
    // the states is cleared with it, leaving no position that refers to the deleted file.
    std::filesystem::remove(p.dir + "cluster_header_index.dat");
    bp_states_set(p.states, BP_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET, 0);
    t0 = std::chrono::steady_clock::now();
    p.open();
    const double rebuilt = bench::seconds_since(t0);
    p.finish();
    // Rebuild time over load time: 500 ms against 5 ms would show 100, and higher is better.
    bench::row(NAME, "Open of 100k slots, index loaded", with_index * 1e3, "ms", rebuilt / with_index,
               "open rebuilding the index from the log, as a speed-up (target >= 50)");
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t batches = argc > 2 ? strtoull(argv[2], nullptr, 10) : 4;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    std::string directory = base + "/cluster_header_log_bench_XXXXXX";
    // mkdtemp replaces the X's in place, so directory holds the real name from here on.
    if (mkdtemp(directory.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    // The three parts run one after another, each with its own Pool and subdirectory, so no log or
    // setting carries over between them.
    appends(directory, batches);
    low_space(directory);
    open_times(directory);
    std::filesystem::remove_all(directory);
    ml_thread_package_fini();
    ml_metrics_finalise();
    return 0;
}
