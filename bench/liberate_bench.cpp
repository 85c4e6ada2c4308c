// Liberate beside its baseline in the same run: a bare walk that reads
// every BLOB's blocklet list in disk order and checks every cluster of the
// pass out once; against it one liberate pass over the same clusters
// (counts set, no compaction, so every round sees the same pool). BLOBs
// hold every other blocklet of their run: the blocklets the filter keeps
// although no BLOB holds them give the false-positive rate.
//   liberate_bench [DIRECTORY] [MIB]   (default /var/tmp, 1024: blocklet
//   bytes stored)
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
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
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
#include "blockpool/store/maint/bp_blob_order_iterator.h"
#include "blockpool/store/maint/bp_liberate.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "liberate_bench";
constexpr uint32_t BLOCKLET = 4096;
constexpr uint32_t ROWS = 256;  // rows per BLOB

// Seconds of the bare walk: every BLOB's rows in disk order, then one
// check-out of every cluster.
double bare_walk(bp_cluster_view_t *view, bp_blob_tree_t *tree, uint32_t clusters, uint64_t *sink) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t s = 0; s < bp_blob_tree_get_sub_tree_count(tree); s++) {
        bp_blob_order_iterator_t *order = nullptr;
        bench::ok(bp_blob_order_iterator_create_sub_tree(tree, nullptr, s, &order));
        for (;;) {
            bp_blob_t *b = nullptr;
            bench::ok(bp_blob_order_iterator_next(order, nullptr, &b));
            if (b == nullptr) break;
            bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
            for (uint64_t r = 0; r < bp_blob_get_blocklet_count(b); r++) {
                bench::ok(bp_blob_get_blocklet(b, r, nullptr, row));
                *sink += bp_blob_blocklet_get_hash_key(row);
            }
            bp_blob_blocklet_destroy(row);
            bp_blob_destroy(b, nullptr);
        }
        bp_blob_order_iterator_destroy(order);
    }
    for (uint32_t n = 1; n <= clusters; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &c));
        *sink += bp_cluster_get_blocklet_count(c);
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
    }
    return bench::seconds_since(t0);
}

double liberate(const bp_liberate_context_t *context, bp_statistics_t *statistics) {
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_liberate_run(context, nullptr, statistics, nullptr, 0, true));
    return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const std::string dir = bench::make_run_dir(base, "liberate_bench");
    bp_settings_t *settings = bp_settings_create();
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, 0);
    const uint32_t capacity = bp_cluster_get_capacity(settings, states);
    const bench::RunStore store = bench::open_run_store(settings, states, statistics, dir, mib, BLOCKLET);
    const uint32_t slots = store.slots, clusters = store.clusters;
    bp_cluster_cache_t *cache = store.cache;
    bp_cluster_view_t *view = store.view;
    bp_blob_tree_t *tree = store.tree;
    const uint64_t width = bp_settings_get_hash_width(settings);

    // Clusters of unique blocklets; the BLOB of each run of ROWS holds all
    // but every eighth.
    bench::fill_unique_clusters(cache, NAME, clusters, slots, BLOCKLET);
    const uint64_t total = uint64_t(clusters) * slots;
    bench::store_run_blobs(tree, width, total, slots, ROWS, BLOCKLET, [](uint64_t i) { return i % 8 != 7; });

    bp_settings_t *own = nullptr;
    bp_blockpool_t *bp = bench::lend_blockpool(dir, settings, states, statistics, &own);
    const bp_liberate_context_t context{bp, tree, nullptr, view, nullptr, nullptr, nullptr, nullptr};

    uint64_t sink = 0;
    bare_walk(view, tree, clusters, &sink);  // warms the header cache and the tree
    liberate(&context, statistics);           // sets the counts the rounds then keep
    // Kept blocklets no BLOB holds (every eighth).
    uint64_t kept = 0, unheld = 0;
    for (uint32_t n = 1; n <= clusters; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &c));
        for (uint32_t s = 0; s < bp_cluster_get_blocklet_count(c); s++) {
            const uint64_t i = uint64_t(n - 1) * slots + s;
            if (i % 8 != 7) continue;
            unheld++;
            kept += bp_cluster_get_blocklet_reference_count(c, s) != 0;
        }
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
    }
    // The best of three of each, interleaved (other load moves single runs).
    double walk = 1e9, pass = 1e9;
    for (int round = 0; round < 3; round++) {
        walk = std::min(walk, bare_walk(view, tree, clusters, &sink));
        pass = std::min(pass, liberate(&context, statistics));
    }
    const std::string what = std::to_string(clusters) + " clusters of " + std::to_string(slots) + " (capacity " +
                             std::to_string(capacity) + "), " + std::to_string(total) + " blocklets";
    bench::row(NAME, "one liberate pass, " + what, double(total) / pass / 1e6, "M/s", pass / walk,
               "seconds over a bare disk-order walk of the lists and one read of the clusters (target <= 1.5)");
    bench::row(NAME, "false positives among blocklets no BLOB holds", 100.0 * double(kept) / double(std::max<uint64_t>(1, unheld)),
               "%", double(kept) / double(std::max<uint64_t>(1, unheld)) / 0.02, "of the 2 % target (target <= 1)");
    fprintf(stderr, "%s: %lu\n", NAME, (unsigned long)(sink & 1));

    bench::release_blockpool(bp, own);
    bp_blob_tree_shutdown(tree);
    bench::ok(bp_cluster_view_flush(view, nullptr));
    bench::ok(bp_cluster_view_return_fill_clusters(view, nullptr));
    bp_cluster_view_destroy(view);
    bench::ok(bp_cluster_cache_close(cache, nullptr));
    std::filesystem::remove_all(dir);
    bp_statistics_destroy(statistics);
    bp_states_destroy(states);
    bp_settings_destroy(settings);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
