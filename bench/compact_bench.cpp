// Compaction beside fio on the same file system in the same run: a pool of
// MIB MiB of unique 16 KiB blocklets, every other one unreferenced, so that
// every cluster is flagged and has its body rewritten with the other half;
// bodies uncached when the run starts. Figures: body bytes rewritten per
// second with CompactThreadCount 1 beside fio writing as many bytes
// sequentially, and CompactThreadCount 4 (on a second pool of the same
// content) over one thread.
//   compact_bench [DIRECTORY] [MIB]   (default /var/tmp, 1024)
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
#include "blockpool/store/cluster/bp_blocklet_extractor.h"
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
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_compact.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

// Builds a throwaway pool, compacts it and reports the rate, once with one thread and once with
// four. Pool owns the handles and the run directory; store() fills it through cluster views,
// compact() times the work and then walks the clusters to total the bytes, and fio_write_mbps()
// supplies the baseline. Each round needs that order, since compact() works on what store() left
// and fio is asked to write the byte count compact() returned. The one-thread rate is kept until
// the end as the divisor for the four-thread row.
const char *NAME = "compact_bench";
constexpr uint32_t BLOCKLET = 16384;
// Bytes between commits, a whole multiple of BLOCKLET: 67108864 / 16384 = 4096 blocklets. The
// remainder test in store() relies on that.
constexpr uint64_t COMMIT = 64u << 20;

// Owns raw handles that its destructor closes, so pass it by reference; a copy would tear the same
// handles down twice.
struct Pool {
    std::string dir;
    bp_settings_t *settings = nullptr;
    // Filled in by lend_blockpool and handed back to release_blockpool, separate from the settings
    // above.
    bp_settings_t *own_settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_blocklet_extractor_holder *extractor = nullptr;
    bp_index *index = nullptr;
    bp_blockpool_t *bp = nullptr;
    signature_t *sg = nullptr;
    uint64_t width = 0;

    explicit Pool(const std::string &base) {
        // The path must end in a slash, because "index/" and the fio file names are appended to it
        // directly.
        dir = bench::make_run_dir(base, "compact_bench");
        settings = bp_settings_create();
        // These are set before the store, cache and index are created, as each of them is given
        // this settings object.
        bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
        states = bp_states_create();
        statistics = bp_statistics_create();
        bench::create_cluster_store(statistics, settings, states, dir);
        extractor = bp_blocklet_extractor_create_c(nullptr, settings);
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr,
                                          nullptr, extractor, true));
        bench::ok(bp_index_create(&index, statistics, states, dir + "index/", settings, BP_INDEX_CACHE_MEMORY));
        bool created = false;
        bench::ok(bp_index_open(index, nullptr, 64 * bp_cycle_size(settings), &created));
        bp = bench::lend_blockpool(dir, settings, states, statistics, &own_settings);
        bp->hash_width = bp_settings_get_hash_width(settings);
        sg = sg_create(bp_settings_get_signature_id(settings));
        width = bp_settings_get_hash_width(settings);
    }
    // Index and cache are closed first, then the directory is removed, and statistics, states and
    // settings go last because the earlier objects were created with them.
    ~Pool() {
        bench::ok(bp_index_close(index, nullptr));
        bench::ok(bp_cluster_cache_close(cache, nullptr));
        bench::release_blockpool(bp, own_settings);
        bp_blocklet_extractor_destroy_c(extractor);
        sg_destroy(sg);
        std::filesystem::remove_all(dir);
        bp_statistics_destroy(statistics);
        bp_states_destroy(states);
        bp_settings_destroy(settings);
    }
    // Fills data with a xorshift sequence seeded from i alone, then digests it. The same i gives
    // the same bytes in any pool, which is how two pools get equal content.
    void make(uint64_t i, uint8_t *data, uint8_t *hash) const {
        // The multiplier is odd, so different i give different seeds, and i + 1 keeps blocklet 0
        // from seeding with zero, a state xorshift never leaves. Each xorshift step is reversible,
        // so different seeds also differ in their first eight bytes.
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (uint32_t k = 0; k < BLOCKLET; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(data + k, &x, 8);
        }
        sg_digest(sg, data, BLOCKLET, hash);
    }
};

// Stores count unique blocklets through views, the odd ones with no
// reference; a commit every 64 MiB.
void store(Pool &p, uint64_t count) {
    std::vector<uint8_t> data(BLOCKLET), hash(64);
    bp_cluster_view_t *view = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        // Made on demand, so a commit that ends the loop leaves no empty view behind.
        if (view == nullptr)
            bench::ok(bp_cluster_view_create(&view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
        p.make(i, data.data(), hash.data());
        bp_parsed_blocklet parsed{};
        bench::ok(bp_parsed_blocklet_try_initialise(&parsed, data.data(), BLOCKLET, 0, BLOCKLET, BLOCKLET, 0, 0, 0,
                                                    hash.data(), p.width));
        // Even blocklets get one reference and odd ones none: of 65536 blocklets, 32768 stay
        // referenced.
        const uint32_t references = i % 2 == 0 ? 1 : 0;
        bp_cluster_t *c = nullptr;
        bool matched = false;
        bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
        // A refusal is taken to mean that this cluster cannot hold the blocklet. It is released
        // and another is fetched; a second refusal ends the program, as retrying further could
        // loop forever.
        if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET, BLOCKLET,
                                     hash.data(), 0, references, nullptr)) {
            bench::ok(bp_cluster_view_release_fill_cluster(view, nullptr, c));
            bench::ok(bp_cluster_view_get_fill_cluster(view, nullptr, &parsed, false, &c, &matched));
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                         BLOCKLET, hash.data(), 0, references, nullptr)) {
                fprintf(stderr, "%s: a fresh fill cluster refused a blocklet\n", NAME);
                exit(1);
            }
        }
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
        // True at i = 4095, 8191 and so on, and at the last blocklet. With 100 MiB, 6400
        // blocklets, commits fall after 4096 and 6400; without the second test the last view would
        // never be flushed or destroyed.
        if ((i + 1) * BLOCKLET % COMMIT == 0 || i + 1 == count) {
            bench::ok(bp_cluster_view_flush(view, nullptr));
            bench::ok(bp_cluster_view_return_fill_clusters(view, nullptr));
            bp_cluster_view_destroy(view);
            view = nullptr;
        }
    }
    // Flushed before it is emptied, so that compaction has to start from what is on disk.
    bench::ok(bp_cluster_cache_flush(p.cache, nullptr));
    bench::ok(bp_cluster_cache_empty(p.cache, nullptr));
}

// One compaction run with the thread count; answers the seconds and the
// body bytes written (the referenced half of every cluster).
double compact(Pool &p, uint32_t threads, uint64_t *rewritten, uint64_t *reclaimed) {
    // Set before the view and the compaction context are created.
    bp_settings_set_integer(p.settings, BP_SETTINGS_COMPACT_THREAD_COUNT, threads);
    bp_cluster_view_t *view = nullptr;
    bench::ok(bp_cluster_view_create(&view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
    bp_compact_transaction_t t{};
    t.blockpool = p.bp;
    t.index = p.index;
    t.view = view;
    bp_compact_context_t *c = nullptr;
    // The clock covers creating the context, all steps, destroying it and the cache flush, so
    // writes still pending after the last step count. The walk over the clusters below is not
    // timed.
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_compact_context_create(&t, 1, &c, nullptr));
    bool done = false;
    while (!done) bench::ok(bp_compact_step(c, 100, &done));
    *reclaimed = bp_compact_get_bytes_reclaimed(c);
    // The reclaimed figure has to be read before this, while the context exists.
    bench::ok(bp_compact_context_destroy(c));
    bench::ok(bp_cluster_cache_flush(p.cache, nullptr));
    const double seconds = bench::seconds_since(t0);
    bench::ok(bp_cluster_view_return_fill_clusters(view, nullptr));
    bp_cluster_view_destroy(view);
    // What stays in the bodies is what was written again.
    *rewritten = 0;
    // The total is derived from the blocklets left in the clusters. It equals the bytes rewritten
    // only if every cluster was compacted, which the alternating references in store() are meant
    // to bring about.
    const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(p.cache);
    bench::ok(bp_cluster_view_create(&view, nullptr, p.cache, p.settings, p.statistics, p.states, nullptr));
    // Cluster numbers start at 1 and the highest is included; a number with no cluster yields null
    // and needs no put.
    for (uint32_t n = 1; n <= highest; n++) {
        bp_cluster_t *cl = nullptr;
        bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &cl));
        if (cl == nullptr) continue;
        for (uint32_t s = 0; s < bp_cluster_get_blocklet_count(cl); s++) {
            bp_cluster_blocklet_t r{};
            bp_cluster_get_blocklet(cl, s, &r);
            *rewritten += r.serialised_length;
        }
        bench::ok(bp_cluster_view_put_cluster(view, cl, 0));
    }
    bp_cluster_view_destroy(view);
    return seconds;
}

// Writes inside the pool's directory, so both figures come from the same file system. Dividing by
// 1e6 gives decimal megabytes, the unit main() uses for compaction.
double fio_write_mbps(const Pool &p, uint64_t bytes) {
    const std::string command = "fio --name=stream --filename=" + p.dir + "fio.dat --rw=write --bs=1M --size=" +
                                std::to_string(bytes) + " --direct=1 --ioengine=psync --end_fsync=1";
    const double mbps = bench::fio_value(command, p.dir + "fio.json", "write", "bw_bytes") / 1e6;
    std::filesystem::remove(p.dir + "fio.dat");
    return mbps;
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
    // 64 blocklets per MiB, so the default 1024 gives 65536.
    const uint64_t count = (mib << 20) / BLOCKLET;
    double one_mbps = 0, four_mbps = 0;
    {
        // The block's end destroys the pool and its directory before the second one is built, and
        // before the packages are shut down. fio must run inside it, while the directory exists.
        Pool p(base);
        store(p, count);
        uint64_t rewritten = 0, reclaimed = 0;
        const double seconds = compact(p, 1, &rewritten, &reclaimed);
        one_mbps = double(rewritten) / seconds / 1e6;
        printf("one thread: %.2f s, %llu bytes rewritten, %llu reclaimed\n", seconds,
               static_cast<unsigned long long>(rewritten), static_cast<unsigned long long>(reclaimed));
        // Zero stands for no fio figure and becomes a ratio of -1 in the row.
        const double f = fio ? fio_write_mbps(p, rewritten) : 0;
        bench::row(NAME, "Compaction of " + std::to_string(mib) + " MiB, one thread: body bytes rewritten", one_mbps,
                   "MB/s", f > 0 ? one_mbps / f : -1,
                   "fio sequential writes of as many bytes, direct (target >= 0.50)");
    }
    {
        Pool p(base);
        store(p, count);
        uint64_t rewritten = 0, reclaimed = 0;
        const double seconds = compact(p, 4, &rewritten, &reclaimed);
        four_mbps = double(rewritten) / seconds / 1e6;
        printf("four threads: %.2f s, %llu bytes rewritten, %llu reclaimed\n", seconds,
               static_cast<unsigned long long>(rewritten), static_cast<unsigned long long>(reclaimed));
    }
    // hardware_concurrency() may return 0, which is raised to 1. Two cores give a target of 1.4,
    // eight are capped at four and give 2.8.
    const double cores = std::min(4.0, double(std::max(1u, std::thread::hardware_concurrency())));
    char target[96];
    snprintf(target, sizeof target, "one thread (target >= 0.7 x min(4, cores) = %.1f)", 0.7 * cores);
    bench::row(NAME, "Compaction, CompactThreadCount 4: body bytes rewritten", four_mbps, "MB/s",
               one_mbps > 0 ? four_mbps / one_mbps : -1, target);
    // Shut down in the reverse order of the start, after both pools are gone.
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
