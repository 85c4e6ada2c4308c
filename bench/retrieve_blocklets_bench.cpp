// Retrieve blocklets beside fio on the same file system in the same run:
//  - every other 16 KiB blocklet of clusters whose bodies are not cached,
//    read cluster by cluster on four reader threads (as the retrieve queue's
//    workers read) with merged range reads (direct I/O): reads per
//    2 MiB of body spanned, and MB/s of the spanned ranges beside fio reading
//    the same body files in 2 MiB blocks;
//  - a unique stream of MIB MiB stored through cluster views, committed
//    every 64 MiB: stored MB/s beside fio sequential writes, bytes on disk
//    per unique byte, and the stream retrieved (bodies not cached) beside
//    fio sequential reads of the body files.
//   retrieve_blocklets_bench [DIRECTORY] [MIB]   (default /var/tmp, 1024)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

const char *NAME = "retrieve_blocklets_bench";
constexpr uint32_t BLOCKLET = 16384;
constexpr uint64_t RUN = 2u << 20;
constexpr uint64_t COMMIT = 64u << 20;
// Queue range reads of uncached bodies.
constexpr uint32_t STAT_Q_READ_RANDOM_TOTAL = 127;

struct Pool {
    std::string dir;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_blocklet_extractor_holder *extractor = nullptr;  // one worker per hardware thread
    signature_t *sg = nullptr;
    uint64_t width = 0;

    explicit Pool(const std::string &base) {
        dir = bench::make_run_dir(base, "retrieve_blocklets_bench");
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
        states = bp_states_create();
        statistics = bp_statistics_create();
        bench::create_cluster_store(statistics, settings, states, dir);
        extractor = bp_blocklet_extractor_create_c(nullptr, settings);
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr,
                                          nullptr, extractor, true));
        sg = sg_create(bp_settings_get_signature_id(settings));
        width = bp_settings_get_hash_width(settings);
    }
    ~Pool() {
        bench::ok(bp_cluster_cache_close(cache, nullptr));
        bp_blocklet_extractor_destroy_c(extractor);
        sg_destroy(sg);
        std::filesystem::remove_all(dir);
        bp_statistics_destroy(statistics);
        bp_states_destroy(states);
        bp_settings_destroy(settings);
    }
    // Unique bytes of blocklet i (xorshift), and its hash.
    void make(uint64_t i, uint8_t *data, uint8_t *hash) const {
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (uint32_t k = 0; k < BLOCKLET; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(data + k, &x, 8);
        }
        sg_digest(sg, data, BLOCKLET, hash);
    }
    // Bytes the pool's files take on disk.
    uint64_t disk_bytes() const {
        uint64_t total = 0;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir)) {
            struct stat st;
            if (f.is_regular_file() && stat(f.path().c_str(), &st) == 0) total += uint64_t(st.st_blocks) * 512;
        }
        return total;
    }
};

// fio reading every body file whole in blocks of bs (MB/s); 0 on failure.
double fio_read_mbps(const Pool &p, const char *bs) {
    const std::string command = "fio --name=bodies --readonly --opendir=" + p.dir + "cluster_bodies --rw=read --bs=" +
                                bs + " --file_service_type=sequential --direct=1 --ioengine=psync";
    return bench::fio_value(command, p.dir + "fio.json", "read", "bw_bytes") / 1e6;
}

// value over a baseline; -1 (no ratio) when the baseline failed.
double over(double value, double baseline) { return baseline > 0 ? value / baseline : -1; }

// fio writing a new file of `bytes` in the pool's directory sequentially
// (MB/s, synced at the end); 0 on failure.
double fio_write_mbps(const Pool &p, uint64_t bytes) {
    const std::string command = "fio --name=stream --filename=" + p.dir + "fio.dat --rw=write --bs=1M --size=" +
                                std::to_string(bytes) + " --direct=1 --ioengine=psync --end_fsync=1";
    const double mbps = bench::fio_value(command, p.dir + "fio.json", "write", "bw_bytes") / 1e6;
    std::filesystem::remove(p.dir + "fio.dat");
    return mbps;
}

// Stores `count` bytes of unique blocklets through views, a commit every
// 64 MiB; answers the seconds taken.
double store_stream(Pool &p, uint64_t count) {
    std::vector<uint8_t> data(BLOCKLET), hash(64);
    auto t0 = std::chrono::steady_clock::now();
    bp_cluster_view_t *view = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        if (view == nullptr)
            bench::ok(bp_cluster_view_create(&view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
        p.make(i, data.data(), hash.data());
        bp_parsed_blocklet parsed{};
        bench::ok(bp_parsed_blocklet_try_initialise(&parsed, data.data(), BLOCKLET, 0, BLOCKLET, BLOCKLET, 0, 0, 0,
                                                    hash.data(), p.width));
        bp_cluster_t *c = nullptr;
        bool matched = false;
        bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
        if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET, BLOCKLET,
                                     hash.data(), 0, 1, nullptr)) {
            // Full: the next fill cluster takes it.
            bench::ok(bp_cluster_view_release_fill_cluster(view, nullptr, c));
            bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                         BLOCKLET, hash.data(), 0, 1, nullptr)) {
                fprintf(stderr, "%s: a fresh fill cluster refused a blocklet\n", NAME);
                exit(1);
            }
        }
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
        if ((i + 1) * BLOCKLET % COMMIT == 0 || i + 1 == count) {
            bench::ok(bp_cluster_view_flush(view, nullptr));
            bench::ok(bp_cluster_view_return_fill_clusters(view, nullptr));
            bp_cluster_view_destroy(view);
            view = nullptr;
        }
    }
    bench::ok(bp_cluster_cache_flush(p.cache, nullptr));
    return bench::seconds_since(t0);
}

// Reads the chosen slots (every one, or every other) of every cluster
// through retrieve blocklets, bodies uncached, on READERS threads that take
// clusters in turn as the retrieve queue's workers do; answers the seconds
// taken, *spanned the body bytes between each cluster's first and last
// chosen slot, *bytes the blocklet bytes delivered.
constexpr uint32_t READERS = 4;

double retrieve(Pool &p, uint32_t highest, bool every_other, uint64_t *spanned, uint64_t *bytes) {
    bench::ok(bp_cluster_cache_empty(p.cache, nullptr));
    bp_cluster_view_t *view = nullptr;
    bench::ok(bp_cluster_view_create(&view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
    std::vector<uint64_t> span(READERS), got(READERS);
    auto reader = [&](uint32_t t) {
        bp_cluster_context_t *context = bp_cluster_context_create(p.settings);
        std::vector<uint8_t> buffer;
        std::vector<bp_retrieve_blocklet_t> records;
        for (uint32_t n = 1 + t; n <= highest; n += READERS) {
            bp_cluster_t *c = nullptr;
            bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &c));
            const bp_cluster_blocklets_t *table = bp_cluster_get_header(c)->table;
            const uint32_t slots = bp_cluster_blocklets_get_count(table);
            records.clear();
            buffer.resize(uint64_t(slots) * BLOCKLET);
            uint64_t first = ~0ull, last = 0;
            for (uint32_t s = 0; s < slots; s += every_other ? 2 : 1) {
                bp_retrieve_blocklet_t r;
                bp_retrieve_blocklet_initialise(&r, nullptr, buffer.data() + uint64_t(s) * BLOCKLET,
                                                bp_cluster_blocklets_get_hash_key(table, s), n, 0, BLOCKLET, nullptr);
                records.push_back(r);
                const uint64_t o = bp_cluster_blocklets_get_offset(table, s);
                first = std::min(first, o);
                last = std::max(last, o + bp_cluster_blocklets_get_serialised_length(table, s));
            }
            bench::ok(bp_cluster_view_put_cluster(view, c, 0));
            if (records.empty()) continue;
            bench::ok(bp_retrieve_blocklets_read_cluster(nullptr, n, BP_RETRIEVE_BLOCKLETS_FULL_SET, context, view,
                                                         records.data(), records.size(), nullptr));
            span[t] += last - first;
            got[t] += records.size() * BLOCKLET;
        }
        bp_cluster_context_destroy(context);
    };
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < READERS; t++) threads.emplace_back(reader, t);
    for (auto &th : threads) th.join();
    const double seconds = bench::seconds_since(t0);
    *spanned = *bytes = 0;
    for (uint32_t t = 0; t < READERS; t++) {
        *spanned += span[t];
        *bytes += got[t];
    }
    bench::ok(bp_cluster_view_flush(view, nullptr));
    bp_cluster_view_destroy(view);
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const bool fio = bench::have_fio();
    if (!fio) printf("fio is not installed: the fio rows are skipped\n");
    {
        // Every other blocklet of uncached clusters (256 MiB of bodies;
        // CORVANE_BENCH_DIVISOR=N: 1/N of them).
        Pool p(base);
        store_stream(p, (uint64_t(bench::scaled(256)) << 20) / BLOCKLET);
        const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(p.cache);
        const int64_t before = bp_statistics_get(p.statistics, STAT_Q_READ_RANDOM_TOTAL);
        uint64_t spanned = 0, bytes = 0;
        const double seconds = retrieve(p, highest, true, &spanned, &bytes);
        const double reads = double(bp_statistics_get(p.statistics, STAT_Q_READ_RANDOM_TOTAL) - before);
        const double runs = double(spanned) / double(RUN);
        const double mbps = double(spanned) / seconds / 1e6;
        bench::row(NAME, "Every other blocklet, uncached: reads per 2 MiB run", reads / runs, "reads", reads / runs,
                   "reads per 2 MiB of body spanned (target <= 1.0)");
        if (fio) {
            const double f = fio_read_mbps(p, "2M");
            bench::row(NAME, "Every other blocklet, uncached: ranges read", mbps, "MB/s", over(mbps, f),
                       "fio reading the body files in 2 MiB blocks, direct (target >= 0.70)");
        }
    }
    {
        Pool p(base);
        const uint64_t count = (mib << 20) / BLOCKLET;
        const double stored = store_stream(p, count);
        const double unique = double(count) * BLOCKLET;
        const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(p.cache);
        const double on_disk = double(p.disk_bytes());
        uint64_t spanned = 0, bytes = 0;
        const double back = retrieve(p, highest, false, &spanned, &bytes);
        const double in_mbps = unique / stored / 1e6, out_mbps = double(bytes) / back / 1e6;
        const std::string size = std::to_string(mib) + " MiB";
        bench::row(NAME, "Unique stream of " + size + " through views, stored", in_mbps, "MB/s",
                   fio ? over(in_mbps, fio_write_mbps(p, uint64_t(unique))) : -1,
                   "fio sequential writes of as many bytes, direct (target >= 0.70)");
        bench::row(NAME, "Unique stream: bytes on disk per unique byte", on_disk / unique, "B/B", on_disk / unique,
                   "target <= 1.01");
        bench::row(NAME, "Unique stream retrieved, bodies uncached", out_mbps, "MB/s",
                   fio ? over(out_mbps, fio_read_mbps(p, "1M")) : -1,
                   "fio sequential reads of the body files, direct (target >= 0.70)");
    }
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
