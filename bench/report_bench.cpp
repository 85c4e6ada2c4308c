// A Full report beside a bare walk of the same pool in the same run: a
// unique stream of MIB MiB stored through cluster views, every blocklet in
// a Memory-mode index, BLOBs of 16 blocklets each over them; then, with the
// cluster cache emptied before each pass,
//  - the bare walk: every cluster with a header checked out and in through
//    the cluster iterator, every BLOB of the BLOB tree read and dropped;
//  - a Full report (the same walks counting the distributions, the index
//    scan, the basic fields).
// The ratio is the Full report's time over the bare walk's (target <= 1.2),
// the better of two passes each.
//   report_bench [DIRECTORY] [MIB]   (default /var/tmp, 256)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_space.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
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
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_cache.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_report.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"
#include "common/transforms/signature.h"

namespace {

const char *NAME = "report_bench";
// make() writes whole 8-byte words, so BLOCKLET must stay a multiple of 8. A full BLOB spans 16 *
// 8192 bytes, 128 KiB.
constexpr uint32_t BLOCKLET = 8192;
constexpr uint32_t BLOB_ROWS = 16;
// Equal to 8192 blocklets, a multiple of BLOB_ROWS, so no BLOB is left half built when a commit
// ends its view.
constexpr uint64_t COMMIT = 64u << 20;

// A pool assembled by hand from its parts, which share one set of settings, states and statistics.
// The member view serves the measured walks and the report; store() makes short-lived views of its
// own over the same cache. The record bp is lent these parts' settings, states and statistics
// because the report asks for a Blockpool.
struct Pool {
    std::string dir;
    bp_settings_t *settings = nullptr;
    bp_states_t *states = nullptr;
    bp_statistics_t *statistics = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_settings_t *own = nullptr;  // the record's own settings, given back at the end
    signature_t *sg = nullptr;
    uint64_t width = 0;

    explicit Pool(const std::string &base) {
        dir = bench::make_run_dir(base, "report_bench");
        settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 4);
        states = bp_states_create();
        statistics = bp_statistics_create();
        // The cluster store has to be on disk before the cache is created over it, and the cache
        // before any view.
        bench::create_cluster_store(statistics, settings, states, dir);
        bench::ok(bp_cluster_cache_create(&cache, nullptr, statistics, states, dir.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
        bench::ok(bp_cluster_view_create(&view, nullptr, cache, settings, statistics, states, nullptr));
        bench::ok(bp_index_create(&index, statistics, states, dir + "index/", settings, BP_INDEX_CACHE_MEMORY));
        bool created = false;
        bench::ok(bp_index_open(index, nullptr, 4 * bp_cycle_size(settings), &created));
        tree = bench::create_blob_tree(settings, states, statistics, dir);
        bp = bench::lend_blockpool(dir, settings, states, statistics, &own);
        sg = sg_create(bp_settings_get_signature_id(settings));
        width = bp_settings_get_hash_width(settings);
    }
    // Users go before what they use: the view is flushed and destroyed before its cache is closed,
    // and the directory is removed only when everything on it is shut. The settings, states and
    // statistics are destroyed last, after the record that borrowed them is released.
    ~Pool() {
        bp_blob_tree_shutdown(tree);
        bench::ok(bp_index_close(index, nullptr));
        bench::ok(bp_cluster_view_flush(view, nullptr));
        bp_cluster_view_destroy(view);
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
        // The multiplier is odd, so the state is zero only if i + 1 wraps to zero; i = 0 starts
        // from the constant itself.
        uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
        for (uint32_t k = 0; k < BLOCKLET; k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Even words are zero and odd words random, which makes half of the blocklet
            // compressible.
            const uint64_t v = (k / 8) % 2 ? x : 0;
            memcpy(data + k, &v, 8);
        }
        // Word 0 is one of the zero words; writing i there makes every blocklet differ whatever
        // the generator gives. For i = 5 the words begin 5, random, 0, random. The digest must
        // come after this, as it covers the final bytes.
        memcpy(data, &i, 8);
        sg_digest(sg, data, BLOCKLET, hash);
    }
    void index_add(uint32_t cluster, const uint8_t *hash) {
        // The lock is chosen by the hash and held over both the add and the split, so the split
        // works on the cycle that has just taken the entry.
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, nullptr, &lock, hash);
        bench::ok(bp_index_add_entry(index, nullptr, &lock, cluster, hash));
        bench::ok(bp_index_split_cycle(index, nullptr, &lock));
        bp_index_unlock(index, nullptr, &lock);
    }
    // Stores count unique blocklets through a view, a commit every 64 MiB,
    // each indexed and named by a row of a BLOB of BLOB_ROWS rows.
    void store(uint64_t count) {
        std::vector<uint8_t> data(BLOCKLET), hash(64);
        bp_cluster_view_t *fill = nullptr;
        bp_blob_t *blob = nullptr;
        uint64_t blobs = 0;
        for (uint64_t i = 0; i < count; i++) {
            // The first blocklet, and the first after each commit, opens a new view.
            if (fill == nullptr)
                bench::ok(bp_cluster_view_create(&fill, nullptr, cache, settings, statistics, states, nullptr));
            make(i, data.data(), hash.data());
            bp_parsed_blocklet parsed{};
            bench::ok(bp_parsed_blocklet_try_initialise(&parsed, data.data(), BLOCKLET, 0, BLOCKLET, BLOCKLET, 0, 0, 0,
                                                        hash.data(), width));
            bp_cluster_t *c = nullptr;
            bool matched = false;
            bench::ok(bp_cluster_view_get_fill_cluster(fill, nullptr, &parsed, false, &c, &matched));
            // A refusal means that this cluster has no room: it is released and another one asked
            // for. A second refusal cannot be lack of space left by earlier blocklets, so the run
            // stops.
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET, BLOCKLET,
                                         hash.data(), 0, 1, nullptr)) {
                bench::ok(bp_cluster_view_release_fill_cluster(fill, nullptr, c));
                bench::ok(bp_cluster_view_get_fill_cluster(fill, nullptr, &parsed, false, &c, &matched));
                if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET,
                                             BLOCKLET, hash.data(), 0, 1, nullptr)) {
                    fprintf(stderr, "%s: a fresh fill cluster refused a blocklet\n", NAME);
                    exit(1);
                }
            }
            // The number is read while the cluster is still checked out; after the put, c must not
            // be used.
            const uint32_t number = bp_cluster_get_number(c);
            bench::ok(bp_cluster_view_put_cluster(fill, c, 0));
            index_add(number, hash.data());
            if (blob == nullptr) bench::ok(bp_blob_tree_new_blob(tree, nullptr, 8, false, &blob));
            // The row gives the offset within the BLOB: blocklet 35 is row 3 of the third BLOB, at
            // 3 * 8192 = 24576.
            const uint64_t row = i % BLOB_ROWS;
            bench::ok(bp_blob_append_blocklet(blob, nullptr, row * BLOCKLET, number, 0, hash.data(), 8, BLOCKLET,
                                              BLOCKLET, 0));
            // The last BLOB may be short: 20 blocklets make one BLOB of 16 rows and one of 4.
            if (row + 1 == BLOB_ROWS || i + 1 == count) {
                std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(tree), 0);
                // The tag is a running number and not a hash of the content. Counting from 1 keeps
                // the tags distinct and never all zero.
                const uint64_t n = ++blobs;
                memcpy(tag.data(), &n, std::min<size_t>(8, tag.size()));
                bp_blob_set_tag(blob, tag.data());
                // The flag and the reference counts are set before the store, which takes the BLOB
                // as it stands then. The BLOB in memory remains the caller's to destroy.
                bp_blob_set_flag(blob, nullptr, BP_BLOB_FLAG_PARTIAL, false);
                bp_blob_set_reference_counts(blob, nullptr, 1, 1);
                bench::ok(bp_blob_tree_store_blob(tree, nullptr, false, blob, BP_BLOB_LOCK_WRITE, nullptr));
                bp_blob_destroy(blob, nullptr);
                blob = nullptr;
            }
            // True at i = 8191, where 8192 * 8192 is exactly 64 MiB, and at the last blocklet, so
            // no view is left open when the loop ends. The view is flushed before its fill
            // clusters are returned, and destroyed after both.
            if ((i + 1) * BLOCKLET % COMMIT == 0 || i + 1 == count) {
                bench::ok(bp_cluster_view_flush(fill, nullptr));
                bench::ok(bp_cluster_view_return_fill_clusters(fill, nullptr));
                bp_cluster_view_destroy(fill);
                fill = nullptr;
            }
        }
        // Clusters are flushed ahead of the BLOB tree whose rows name them.
        bench::ok(bp_cluster_cache_flush(cache, nullptr));
        bench::ok(bp_blob_tree_flush(tree, nullptr, true));
    }
    // Puts each pass on the same footing. The view is flushed before the cache below it is
    // emptied, and the BLOB tree's caches are emptied too, as both passes read BLOBs. Callers
    // start their clock after this, so its cost is not measured.
    void cold() {
        bench::ok(bp_cluster_view_flush(view, nullptr));
        bench::ok(bp_cluster_cache_empty(cache, nullptr));
        bench::ok(bp_blob_tree_empty_caches(tree, nullptr));
    }
    // Seconds of the bare walk; counts what it met.
    double bare(uint64_t *clusters, uint64_t *blobs) {
        cold();
        auto t0 = std::chrono::steady_clock::now();
        bp_cluster_iterator_t *it = nullptr;
        bench::ok(bp_cluster_iterator_create(view, &it));
        *clusters = 0;
        for (;;) {
            uint32_t n = 0;
            bench::ok(bp_cluster_iterator_next(it, &n));
            // Cluster number 0 marks the end of the iteration, so it can never name a cluster.
            if (n == 0) break;
            bp_cluster_t *c = nullptr;
            bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &c));
            // A number may come back with no cluster; it is neither counted nor put back. Every
            // cluster that does come back must be put.
            if (c == nullptr) continue;
            bench::ok(bp_cluster_view_put_cluster(view, c, 0));
            (*clusters)++;
        }
        bp_cluster_iterator_destroy(it);
        bp_blob_tree_iterator_t *bi = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
        *blobs = 0;
        for (;;) {
            bp_blob_t *b = nullptr;
            bench::ok(bp_blob_tree_iterator_next(bi, nullptr, &b));
            if (b == nullptr) break;
            // Each BLOB is the caller's and is freed before the next is read, so the walk holds
            // one at a time.
            bp_blob_destroy(b, nullptr);
            (*blobs)++;
        }
        bp_blob_tree_iterator_destroy(bi);
        return bench::seconds_since(t0);
    }
    // Runs the report over the same view, tree and index as bare(), from caches just as cold. Only
    // the generation is timed; creating the report and reading its fields are not.
    double full(uint64_t *blobs) {
        cold();
        bp_report_context_t rc{};
        rc.blockpool = bp;
        rc.tree = tree;
        rc.index = index;
        rc.view = view;
        bp_report_t *r = bp_report_create();
        auto t0 = std::chrono::steady_clock::now();
        bench::ok(bp_report_generate(r, nullptr, &rc, BP_REPORT_FULL));
        const double seconds = bench::seconds_since(t0);
        *blobs = 0;
        // The sum of these ten fields is taken as the number of BLOBs, which main checks against
        // the walk. The range is tied to the numbering of the report's fields and must follow it.
        for (uint32_t f = 39; f <= 48; f++) *blobs += bp_report_get_field(r, f);
        bp_report_destroy(r);
        return seconds;
    }
};

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    {
        Pool p(base);
        // The default of 256 MiB gives 32768 blocklets, so 2048 BLOBs and four commits.
        p.store((mib << 20) / BLOCKLET);
        uint64_t clusters = 0, blobs = 0, counted = 0;
        double bare = 1e9, full = 1e9;
        // The two kinds of pass alternate, so that a slow spell of the machine is less likely to
        // hit just one of them. Taking the smaller time of each drops the disturbed pass; 1e9 s is
        // merely a start that any real time beats.
        for (int pass = 0; pass < 2; pass++) {
            bare = std::min(bare, p.bare(&clusters, &blobs));
            full = std::min(full, p.full(&counted));
        }
        // The times compare only if both passes met the same BLOBs. Returning from here still runs
        // Pool's destructor, which removes the directory.
        if (counted != blobs) {
            fprintf(stderr, "%s: the report counted %lu BLOBs, the walk met %lu\n", NAME, (unsigned long)counted,
                    (unsigned long)blobs);
            return 1;
        }
        const std::string size = std::to_string(mib) + " MiB, " + std::to_string(clusters) + " clusters, " +
                                 std::to_string(blobs) + " BLOBs";
        bench::row(NAME, "Bare walk of cluster headers and BLOBs, " + size, bare * 1000, "ms");
        // A walk of 500 ms and a report of 575 ms give 1.15, within the target. The lower bound on
        // the divisor keeps a time of zero from dividing.
        bench::row(NAME, "Full report, " + size, full * 1000, "ms", full / std::max(1e-9, bare),
                   "the bare walk's time (target <= 1.20)");
    }
    // Reverse of the order of setting up, and after the block above, so the pool is closed while
    // threads, metrics and banks still work.
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
