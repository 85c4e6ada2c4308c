// Cluster verification beside fio on the same file system in the same run:
// a unique stream of MIB MiB stored through cluster views, then every
// cluster verified with bodies uncached (direct I/O):
//  - the fast check on 8 "verify_cluster" workers, body MB/s beside fio
//    reading the body files sequentially in 1 MiB blocks, direct;
//  - the decompressing check on 1 and on 8 workers: the 8-worker figure
//    over min(8, cores) times the one-worker figure.
//   verify_clusters_bench [DIRECTORY] [MIB]   (default /var/tmp, 1024)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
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
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_clusters.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

const char *NAME = "verify_clusters_bench";
// The store size is counted in these: 1 MiB makes 64 blocklets, so the default 1024 MiB makes
// 65536.
constexpr uint32_t BLOCKLET = 16384;
// Must stay a multiple of BLOCKLET, because store() commits only when the bytes written land
// exactly on a multiple of it: 64 MiB is 4096 blocklets.
constexpr uint64_t COMMIT = 64u << 20;

// Owns a scratch store from creation to removal. The cache pointer is replaced on each verify(),
// so it must not be copied and kept across passes, and the Pool itself must not be copied, since
// its destructor frees everything it points to.
struct Pool {
    std::string dir;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_settings_t *own = nullptr;  // the record's own settings, given back at the end
    signature_t *sg = nullptr;
    uint64_t width = 0;

    // The settings are filled in before the store and cache are created from them. Paths are built
    // by plain concatenation, as in dir + "cluster_bodies", so dir has to end in a slash.
    explicit Pool(const std::string &base) {
        dir = bench::make_run_dir(base, "verify_clusters_bench");
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
        states = bp_states_create();
        statistics = bp_statistics_create();
        bench::create_cluster_store(statistics, settings, states, dir);
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
        bp = bench::lend_blockpool(dir, settings, states, statistics, &own);
        // The digest and the width handed on with each hash come from the same settings, so they
        // agree with what the store was created with.
        sg = sg_create(bp_settings_get_signature_id(settings));
        width = bp_settings_get_hash_width(settings);
    }
    // The cache is closed before its files are deleted, and statistics, states and settings go
    // last because the cache and the blockpool were set up with them.
    ~Pool() {
        bench::ok(bp_cluster_cache_close(cache, nullptr));
        bench::release_blockpool(bp, own);
        sg_destroy(sg);
        std::filesystem::remove_all(dir);
        bp_statistics_destroy(statistics);
        bp_states_destroy(states);
        bp_settings_destroy(settings);
    }
    // Unique, half compressible bytes of blocklet i, and its hash.
    void make(uint64_t i, uint8_t *data, uint8_t *hash) const {
        // Counting from i + 1 keeps the seed of blocklet 0 away from zero, a state the shifts and
        // XORs below could never leave. The odd multiplier maps different i to different seeds.
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (uint32_t k = 0; k < BLOCKLET; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Even words are zero and odd words take the generator's state, so 1024 of the 2048
            // words compress away. The state advances on every word, including those written as
            // zero.
            const uint64_t v = (k / 8) % 2 ? x : 0;
            memcpy(data + k, &v, 8);
        }
        // Word 0 was left zero by the loop, so writing i there makes each blocklet distinct
        // without touching a random word. It must come before the digest, which covers the final
        // bytes.
        memcpy(data, &i, 8);
        sg_digest(sg, data, BLOCKLET, hash);
    }
    // Stores count unique blocklets through views, a commit every 64 MiB.
    void store(uint64_t count) {
        std::vector<uint8_t> data(BLOCKLET), hash(64);
        bp_cluster_view_t *view = nullptr;
        for (uint64_t i = 0; i < count; i++) {
            // A view is made only when a blocklet needs one, so none is left open after the last
            // commit, and a count of zero creates none at all.
            if (view == nullptr)
                bench::ok(bp_cluster_view_create(&view, nullptr, cache, settings, statistics, states, nullptr));
            make(i, data.data(), hash.data());
            bp_parsed_blocklet parsed{};
            bench::ok(bp_parsed_blocklet_try_initialise(&parsed, data.data(), BLOCKLET, 0, BLOCKLET, BLOCKLET, 0, 0, 0,
                                                        hash.data(), width));
            bp_cluster_t *c = nullptr;
            bool matched = false;
            bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
            // A false result means this cluster did not take the blocklet. It is released as fill
            // cluster, another is requested and the same blocklet is offered once more; a second
            // refusal ends the run.
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET, BLOCKLET,
                                         hash.data(), 0, 1, nullptr)) {
                bench::ok(bp_cluster_view_release_fill_cluster(view, nullptr, c));
                bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
                if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                             BLOCKLET, hash.data(), 0, 1, nullptr)) {
                    fprintf(stderr, "%s: a fresh fill cluster refused a blocklet\n", NAME);
                    exit(1);
                }
            }
            bench::ok(bp_cluster_view_put_cluster(view, c, 0));
            // With i = 4095, 4096 * 16384 is exactly 64 MiB and the batch is committed. The second
            // condition commits a shorter last batch, which would otherwise leave its view
            // unflushed and undestroyed.
            if ((i + 1) * BLOCKLET % COMMIT == 0 || i + 1 == count) {
                bench::ok(bp_cluster_view_flush(view, nullptr));
                bench::ok(bp_cluster_view_return_fill_clusters(view, nullptr));
                bp_cluster_view_destroy(view);
                view = nullptr;
            }
        }
        bench::ok(bp_cluster_cache_flush(cache, nullptr));
    }
    // Sums the body files as they lie on disk, after compression, so the result is normally well
    // below the MiB passed to store(). All three verify rates use this figure.
    uint64_t body_bytes() const {
        uint64_t total = 0;
        for (const auto &f : std::filesystem::recursive_directory_iterator(dir + "cluster_bodies"))
            if (f.is_regular_file()) total += f.file_size();
        return total;
    }
    // Seconds of one pass over every cluster, bodies uncached. Each pass
    // checks every body again: the verified marks are cleared first by a
    // fresh cluster cache.
    double verify(uint32_t threads, bool decompress) {
        bench::ok(bp_cluster_cache_close(cache, nullptr));
        cache = nullptr;
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
        // Set before the check starts, and left in the shared settings until the next pass
        // overwrites it.
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, threads);
        bp_cluster_view_t *view = nullptr;
        bench::ok(bp_cluster_view_create(&view, nullptr, cache, settings, statistics, states, nullptr));
        const bp_verify_context_t context{bp, nullptr, nullptr, view, nullptr, nullptr, nullptr, nullptr};
        bp_cluster_iterator_t *it = nullptr;
        bench::ok(bp_cluster_iterator_create(view, &it));
        const bp_verify_cluster_options_t options{0, 0, uint8_t(decompress)};
        // The clock covers only the check itself: reopening the cache and creating the view and
        // iterator come before it, the flush and teardown after.
        auto t0 = std::chrono::steady_clock::now();
        bench::ok(bp_verify_cluster_tree(&context, nullptr, it, nullptr, &options));
        const double seconds = bench::seconds_since(t0);
        // The iterator was created from the view, so it goes first.
        bp_cluster_iterator_destroy(it);
        bench::ok(bp_cluster_view_flush(view, nullptr));
        bp_cluster_view_destroy(view);
        return seconds;
    }
};

double fio_read_mbps(const Pool &p) {
    const std::string command = "fio --name=bodies --readonly --opendir=" + p.dir +
                                "cluster_bodies --rw=read --bs=1M --file_service_type=sequential --direct=1 "
                                "--ioengine=psync";
    // The result file's path lies beside cluster_bodies rather than in it, so it is not among the
    // files fio reads, and it is inside the directory the Pool removes. Dividing by 1e6 turns
    // bytes per second into MB/s.
    return bench::fio_value(command, p.dir + "fio.json", "read", "bw_bytes") / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const bool fio = bench::have_fio();
    if (!fio) printf("fio is not installed: the fio row has no ratio\n");
    {
        // The inner scope destroys the Pool, closing its cache, before the packages below are shut
        // down.
        Pool p(base);
        p.store((mib << 20) / BLOCKLET);
        const double bytes = double(p.body_bytes());
        const std::string size = std::to_string(mib) + " MiB";
        const double fast = bytes / p.verify(8, false) / 1e6;
        // fio runs only after the fast pass has been timed, so the two don't compete for the disk.
        // The 1e-9 floor avoids dividing by zero if fio yields 0, and -1 stands in for the ratio
        // when fio is not installed.
        bench::row(NAME, "Fast verify, 8 threads, " + size + " of bodies", fast, "MB/s",
                   fio ? std::max(-1.0, fast / std::max(1e-9, fio_read_mbps(p))) : -1,
                   "fio sequential reads of the body files, 1 MiB, direct (target >= 0.80)");
        const double one = bytes / p.verify(1, true) / 1e6;
        const double eight = bytes / p.verify(8, true) / 1e6;
        // hardware_concurrency() may return 0 when the count is unknown, which is raised to 1;
        // above 8, more cores can't help 8 workers. On 4 cores, 500 MB/s with one thread and 1700
        // with eight give 1700 / (4 * 500) = 0.85.
        const double cores = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
        bench::row(NAME, "Decompressing verify, 1 thread", one, "MB/s");
        bench::row(NAME, "Decompressing verify, 8 threads", eight, "MB/s", eight / (cores * one),
                   "min(8, cores) x the one-thread figure (target >= 0.80)");
    }
    // Shut down in the reverse of the order they were initialised.
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
