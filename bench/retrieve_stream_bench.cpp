// Local retrieve stream beside its baselines in the same run, on two
// streams of MIB MiB (at most 512) cut in 16 KiB blocklets and stored LZJB-
// compressed in clusters under the rows of one BLOB: generated
// half-compressible blocklets, and real data (a tar of system files, its
// repeated blocklets stored once). Each is read back through the retrieve
// stream in 1 MiB reads with the default settings (the read-ahead window of
// RetrieveStreamBufferSize, RetrieveQueueThreadCount workers), and in direct
// rounds of 1 MiB for comparison:
//  - hot (bodies in the page cache, a warm pass first) beside LZJB
//    decompression alone of the same blocklets (target >= 0.5) and beside
//    LZJB decompression plus the blocklet hash (MD5) on one thread, in MB/s
//    and in CPU time of the whole process (all its threads) per GiB
//    restored; read-ahead beside direct rounds;
//  - cold (bodies read with direct I/O, cache emptied) beside fio's
//    sequential read of the body files.
//   retrieve_stream_bench [DIRECTORY] [MIB]   (default /var/tmp, 256)
// For a profile, RETRIEVE_STREAM_BENCH_REPEAT=N reads each stream N more
// times hot through the read-ahead window (after the warm pass) and prints
// no rows, so that the retrieve outweighs the store in the samples.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_retrieve_stream.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/cf_lzjb.h"
#include "common/transforms/signature.h"

namespace {

const char *NAME = "retrieve_stream_bench";

// CPU seconds (user and system) of every thread of the process so far.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
constexpr uint32_t BLOCKLET = 16384;
constexpr uint64_t COMMIT = 64u << 20;
constexpr uint64_t READ = 1u << 20;

// The bytes of blocklet i of a stream.
using Source = std::function<void(uint64_t, uint8_t *)>;

// Half-compressible bytes of blocklet i: 32 random bytes, 32 zeros, ...
void make(uint64_t i, uint8_t *data) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    memset(data, 0, BLOCKLET);
    for (uint32_t k = 0; k < BLOCKLET; k += 64) {
        for (uint32_t j = 0; j < 32; j += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(data + k + j, &x, 8);
        }
    }
}

struct Pool {
    std::string dir;
    bp_settings_t *settings = nullptr, *own = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;  // the retrieve queue's reads
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *pool = nullptr;
    bp_retrieve_queue_t *queue = nullptr;
    signature_t *sg = nullptr;
    uint8_t tag[64] = {};

    Pool(const std::string &base, bool direct) {
        dir = bench::make_run_dir(base, "retrieve_stream_bench");
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, direct ? 1 : 0);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
        states = bp_states_create();
        statistics = bp_statistics_create();
        bench::create_cluster_store(statistics, settings, states, dir);
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr,
                                          nullptr, nullptr, true));
        bench::ok(bp_cluster_view_create(&view, nullptr, cache, settings, statistics, states, nullptr));
        tree = bench::create_blob_tree(settings, states, statistics, dir);
        pool = bench::lend_blockpool(dir, settings, states, statistics, &own);
        bp_retrieve_queue_reader reader{read_cluster, this};
        bench::ok(bp_retrieve_queue_create(settings, &reader, nullptr, &queue));
        sg = sg_create(bp_settings_get_signature_id(settings));
        for (size_t i = 0; i < sizeof tag; i++) tag[i] = uint8_t(i * 7 + 1);
    }
    ~Pool() {
        bp_retrieve_queue_destroy(queue);
        bench::ok(bp_cluster_view_flush(view, nullptr));
        bp_cluster_view_destroy(view);
        bench::ok(bp_cluster_cache_close(cache, nullptr));
        bp_blob_tree_shutdown(tree);
        bench::release_blockpool(pool, own);
        sg_destroy(sg);
        std::filesystem::remove_all(dir);
        bp_statistics_destroy(statistics);
        bp_states_destroy(states);
        bp_settings_destroy(settings);
    }
    static ml_error_stack *read_cluster(void *c, bp_session_handle_t *, uint32_t cluster, uint64_t value,
                                        bp_cluster_context_t *context, bp_retrieve_blocklet_t *records,
                                        uint64_t count, ml_log *log) {
        auto *p = static_cast<Pool *>(c);
        return bp_retrieve_blocklets_read_cluster(nullptr, cluster, value, context, p->view, records, count, log);
    }
    // count blocklets through views (a commit every 64 MiB) and one BLOB of
    // their rows; a blocklet seen before is only a row.
    void store(uint64_t count, const Source &source) {
        std::vector<uint8_t> data(BLOCKLET), hash(64);
        std::map<std::vector<uint8_t>, uint32_t> seen;
        const uint64_t width = bp_settings_get_hash_width(settings);
        bp_blob_t *blob = nullptr;
        bench::ok(bp_blob_tree_new_blob(tree, nullptr, width, false, &blob));
        bp_cluster_view_t *v = nullptr;
        for (uint64_t i = 0; i < count; i++) {
            if (v == nullptr)
                bench::ok(bp_cluster_view_create(&v, nullptr, cache, settings, statistics, states, nullptr));
            source(i, data.data());
            sg_digest(sg, data.data(), BLOCKLET, hash.data());
            std::vector<uint8_t> key(hash.begin(), hash.begin() + long(width));
            if (auto it = seen.find(key); it != seen.end()) {
                bench::ok(bp_blob_append_blocklet(blob, nullptr, i * BLOCKLET, it->second, 0, hash.data(), width,
                                                  BLOCKLET, BLOCKLET, 0));
            } else {
                bp_parsed_blocklet parsed{};
                bench::ok(bp_parsed_blocklet_try_initialise(&parsed, data.data(), BLOCKLET, 0, BLOCKLET, BLOCKLET, 0, 0,
                                                            0, hash.data(), width));
                bp_cluster_t *c = nullptr;
                bool matched = false;
                bench::ok(bp_cluster_view_get_fill_cluster(v, nullptr, &parsed, false, &c, &matched));
                if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                             BLOCKLET, hash.data(), 0, 1, nullptr)) {
                    bench::ok(bp_cluster_view_release_fill_cluster(v, nullptr, c));
                    bench::ok(bp_cluster_view_get_fill_cluster(v, nullptr, &parsed, false, &c, &matched));
                    if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                                 BLOCKLET, hash.data(), 0, 1, nullptr)) {
                        fprintf(stderr, "%s: a fresh fill cluster refused a blocklet\n", NAME);
                        exit(1);
                    }
                }
                const uint32_t number = bp_cluster_get_number(c);
                seen.emplace(std::move(key), number);
                bench::ok(bp_cluster_view_put_cluster(v, c, 0));
                bench::ok(bp_blob_append_blocklet(blob, nullptr, i * BLOCKLET, number, 0, hash.data(), width, BLOCKLET,
                                                  BLOCKLET, 0));
            }
            if ((i + 1) * BLOCKLET % COMMIT == 0 || i + 1 == count) {
                bench::ok(bp_cluster_view_flush(v, nullptr));
                bench::ok(bp_cluster_view_return_fill_clusters(v, nullptr));
                bp_cluster_view_destroy(v);
                v = nullptr;
            }
        }
        bench::ok(bp_cluster_cache_flush(cache, nullptr));
        bp_blob_set_tag(blob, tag);
        bp_blob_set_flag(blob, nullptr, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_reference_counts(blob, nullptr, 1, 1);
        bench::ok(bp_blob_tree_store_blob(tree, nullptr, false, blob, BP_BLOB_LOCK_WRITE, nullptr));
        bp_blob_destroy(blob, nullptr);
    }
    // The BLOB through the retrieve stream in 1 MiB reads; seconds taken,
    // and the CPU seconds of the process in *cpu.
    double retrieve(uint64_t bytes, const Source &source, uint32_t mode = BP_RETRIEVE_STREAM_READ_AHEAD,
                    double *cpu = nullptr) {
        bp_delete_context_t context{};
        context.blockpool = pool;
        context.tree = tree;
        context.view = view;
        bp_retrieve_stream_t *s = nullptr;
        bench::ok(bp_retrieve_stream_create(&context, queue, nullptr, nullptr, tag, bp_blob_tree_get_tag_width(tree),
                                            mode, nullptr, &s));
        std::vector<uint8_t> buffer(READ), want(BLOCKLET);
        const double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        uint64_t at = 0;
        while (at < bytes) {
            uint64_t n = 0;
            bench::ok(bp_retrieve_stream_read(s, nullptr, buffer.data(), READ, &n));
            if (n == 0) break;
            if (at % (64u << 20) == 0) {  // a spot check of the bytes
                source(at / BLOCKLET, want.data());
                if (memcmp(buffer.data(), want.data(), std::min<uint64_t>(n, BLOCKLET)) != 0) {
                    fprintf(stderr, "%s: retrieved bytes differ at %lu\n", NAME, (unsigned long)at);
                    exit(1);
                }
            }
            at += n;
        }
        const double seconds = bench::seconds_since(t0);
        if (cpu != nullptr) *cpu = cpu_seconds() - cpu0;
        bp_retrieve_stream_destroy(s);
        if (at != bytes) {
            fprintf(stderr, "%s: retrieved %lu of %lu bytes\n", NAME, (unsigned long)at, (unsigned long)bytes);
            exit(1);
        }
        return seconds;
    }
};

// LZJB decompression alone of the same blocklets, on one thread (MB/s of
// output; its CPU seconds in *cpu); with hash, each blocklet's digest (the
// pool's blocklet hash) follows its decompression, as a restore checks it.
// A blocklet that does not compress is copied, as the store keeps it raw.
double lzjb_mbps(uint64_t count, const Source &source, signature_t *hash, double *cpu) {
    std::vector<std::vector<uint8_t>> compressed(count);
    std::vector<uint8_t> data(BLOCKLET), out(BLOCKLET);
    uint8_t digest[64];
    for (uint64_t i = 0; i < count; i++) {
        source(i, data.data());
        compressed[i].resize(BLOCKLET * 2);
        uint64_t length = 0;
        if (!cf_lzjb_compress(data.data(), BLOCKLET, compressed[i].data(), compressed[i].size(), &length) ||
            length >= BLOCKLET)
            compressed[i].assign(data.begin(), data.end());
        else
            compressed[i].resize(length);
    }
    const double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; i++) {
        if (compressed[i].size() == BLOCKLET)
            memcpy(out.data(), compressed[i].data(), BLOCKLET);
        else if (!cf_lzjb_decompress(compressed[i].data(), compressed[i].size(), out.data(), BLOCKLET))
            exit(1);
        if (hash != nullptr) sg_digest(hash, out.data(), BLOCKLET, digest);
    }
    const double seconds = bench::seconds_since(t0);
    *cpu = cpu_seconds() - cpu0;
    return double(count) * BLOCKLET / seconds / 1e6;
}

double fio_read_mbps(const Pool &p) {
    const std::string command = "fio --name=bodies --readonly --opendir=" + p.dir +
                                "cluster_bodies --rw=read --bs=1M --file_service_type=sequential --direct=1 "
                                "--ioengine=psync";
    return bench::fio_value(command, p.dir + "fio.json", "read", "bw_bytes") / 1e6;
}

double over(double value, double baseline) { return baseline > 0 ? value / baseline : -1; }

// The rows of one stream: hot read-ahead and direct beside the baselines,
// then cold beside fio.
void measure(const std::string &base, const std::string &name, uint64_t count, const Source &source) {
    const uint64_t bytes = count * BLOCKLET;
    const double gib = double(bytes) / double(1u << 30);
    const std::string what = "Retrieve stream of " + name;
    {
        Pool p(base, false);
        p.store(count, source);
        p.retrieve(bytes, source);  // warms the page cache
        if (const char *repeat = getenv("RETRIEVE_STREAM_BENCH_REPEAT")) {
            for (long k = strtol(repeat, nullptr, 10); k > 0; k--) p.retrieve(bytes, source);
            return;
        }
        double hot_cpu = 0, lzjb_cpu = 0, both_cpu = 0;
        const double hot = double(bytes) / p.retrieve(bytes, source, BP_RETRIEVE_STREAM_READ_AHEAD, &hot_cpu) / 1e6;
        const double direct = double(bytes) / p.retrieve(bytes, source, BP_RETRIEVE_STREAM_DIRECT) / 1e6;
        const double lzjb = lzjb_mbps(count, source, nullptr, &lzjb_cpu);
        const double both = lzjb_mbps(count, source, p.sg, &both_cpu);
        bench::row(NAME, what + ", hot", hot, "MB/s", over(hot, lzjb),
                   "LZJB decompression alone of the same blocklets (target >= 0.5)");
        bench::row(NAME, what + ", hot", hot, "MB/s", over(hot, both),
                   "LZJB decompression plus the blocklet hash on one thread");
        bench::row(NAME, what + ", hot, CPU of all threads", hot_cpu / gib * 1e3, "ms/GiB", over(hot_cpu, both_cpu),
                   "CPU of LZJB decompression plus the blocklet hash alone");
        bench::row(NAME, what + ", hot, direct rounds of 1 MiB", direct, "MB/s", over(direct, lzjb),
                   "LZJB decompression alone of the same blocklets");
        bench::row(NAME, what + ", hot, read-ahead", hot, "MB/s", over(hot, direct),
                   "direct rounds of 1 MiB of the same BLOB");
    }
    {
        Pool p(base, true);
        p.store(count, source);
        bench::ok(bp_cluster_cache_empty(p.cache, nullptr));
        const double cold = double(bytes) / p.retrieve(bytes, source) / 1e6;
        const bool fio = bench::have_fio();
        if (!fio) printf("fio is not installed: the cold ratio is skipped\n");
        bench::row(NAME, what + ", cold", cold, "MB/s", fio ? over(cold, fio_read_mbps(p)) : -1,
                   "fio sequential reads of the body files, direct");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = std::min<uint64_t>(argc > 2 ? strtoull(argv[2], nullptr, 10) : 256, 512);
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const uint64_t count = (mib << 20) / BLOCKLET;
    measure(base, std::to_string(mib) + " MiB, generated", count, make);
    const std::vector<uint8_t> tar = bench::mixed_tar(size_t(count) * BLOCKLET);
    const uint64_t real = tar.size() / BLOCKLET;
    if (real == 0) {
        printf("no system files to read: the real-data rows are skipped\n");
    } else {
        measure(base, std::to_string((real * BLOCKLET) >> 20) + " MiB, tar of system files", real,
                [&](uint64_t i, uint8_t *data) { memcpy(data, tar.data() + i * BLOCKLET, BLOCKLET); });
    }
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
