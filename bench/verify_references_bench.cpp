// Reference-count verification beside its baseline in the same run: a bare
// walk that checks every cluster out and reads each slot's key, then opens
// every BLOB and reads each row; against it RCV in one batch, and RCV with
// memory for a quarter of the clusters (four batches). The pool's counts
// are right, so RCV writes nothing and the figures compare the reads.
// Beside them the fast BLOB data verify (every BLOB's list checked against
// the cluster table's corrupt flags) over a bare walk of every BLOB's list.
//   verify_references_bench [DIRECTORY] [MIB]   (default /var/tmp, 1024:
//   blocklet bytes stored)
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
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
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
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_blobs.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "verify_references_bench";
constexpr uint32_t BLOCKLET = 4096;
constexpr uint32_t ROWS = 256;  // rows per BLOB

// Seconds of a bare walk of every BLOB's rows, in tag order: row by row,
// or (bulk) copied out a run at a time, as cheaply as a BLOB hands them out
// and the way the fast BLOB data verify reads them, so that row's ratio is
// the verify's own work.
double list_walk(bp_blob_tree_t *tree, uint64_t *sink, bool bulk = false) {
    auto t0 = std::chrono::steady_clock::now();
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_READ);
    for (;;) {
        bp_blob_t *b = nullptr;
        bench::ok(bp_blob_tree_iterator_next(it, nullptr, &b));
        if (b == nullptr) break;
        bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
        if (bulk) {
            bp_blob_blocklet_list_t *rows = bp_blob_new_blocklet_list(b);
            const uint64_t count = bp_blob_get_blocklet_count(b);
            for (uint64_t first = 0; first < count; first += 1024) {
                bp_blob_blocklet_list_set_count(rows, 0);
                bench::ok(bp_blob_copy_blocklets(b, first, std::min<uint64_t>(1024, count - first), nullptr, rows));
                for (uint64_t r = 0; r < bp_blob_blocklet_list_get_count(rows); r++) {
                    bp_blob_blocklet_list_get(rows, r, row);
                    *sink += bp_blob_blocklet_get_hash_key(row);
                }
            }
            bp_blob_blocklet_list_destroy(rows);
        } else {
            for (uint64_t r = 0; r < bp_blob_get_blocklet_count(b); r++) {
                bench::ok(bp_blob_get_blocklet(b, r, nullptr, row));
                *sink += bp_blob_blocklet_get_hash_key(row);
            }
        }
        bp_blob_blocklet_destroy(row);
        bp_blob_destroy(b, nullptr);
    }
    bp_blob_tree_iterator_destroy(it);
    return bench::seconds_since(t0);
}

// Seconds of the bare walk: every cluster's slot keys, every BLOB's rows.
double bare_walk(bp_cluster_view_t *view, bp_blob_tree_t *tree, uint32_t clusters, uint64_t *sink) {
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t n = 1; n <= clusters; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_view_get_cluster(view, nullptr, n, 0, &c));
        const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(c);
        for (uint32_t s = 0; s < bp_cluster_get_blocklet_count(c); s++) *sink += bp_cluster_blocklets_get_hash_key(t, s);
        bench::ok(bp_cluster_view_put_cluster(view, c, 0));
    }
    return bench::seconds_since(t0) + list_walk(tree, sink);
}

// Seconds of the fast BLOB data verify of every BLOB, as the verify
// operation runs it (a tag iterator of mode 4); the pool must check clean.
double blob_data_fast(const bp_verify_context_t *context) {
    auto t0 = std::chrono::steady_clock::now();
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_mode_4(context->tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    int32_t status = 0;
    bench::ok(bp_verify_blobs(context, nullptr, it, nullptr, &status, true));
    bp_blob_tree_iterator_destroy(it);
    const double t = bench::seconds_since(t0);
    if (status != 0) {
        fprintf(stderr, "%s: a BLOB checked as damaged\n", NAME);
        exit(1);
    }
    return t;
}

double rcv(const bp_verify_context_t *context) {
    bp_verify_references_totals_t totals{};
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_verify_references(context, nullptr, true, nullptr, 0, &totals));
    const double t = bench::seconds_since(t0);
    if (totals.orphans + totals.high + totals.low + totals.missing != 0) {
        fprintf(stderr, "%s: the pool's counts were not right\n", NAME);
        exit(1);
    }
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    const uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1024;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    const std::string dir = bench::make_run_dir(base, "verify_references_bench");
    bp_settings_t *settings = bp_settings_create();
    bp_states_t *states = bp_states_create();
    bp_statistics_t *statistics = bp_statistics_create();
    const uint32_t capacity = bp_cluster_get_capacity(settings, states);
    const bench::RunStore store = bench::open_run_store(settings, states, statistics, dir, mib, BLOCKLET);
    const uint32_t slots = store.slots, clusters = store.clusters;
    bp_cluster_cache_t *cache = store.cache;
    bp_cluster_view_t *view = store.view;
    bp_blob_tree_t *tree = store.tree;
    const uint64_t width = bp_settings_get_hash_width(settings);

    // Clusters of unique blocklets, each referenced once by the BLOB that
    // holds its run of ROWS.
    bench::fill_unique_clusters(cache, NAME, clusters, slots, BLOCKLET);
    const uint64_t total = uint64_t(clusters) * slots;
    bench::store_run_blobs(tree, width, total, slots, ROWS, BLOCKLET, [](uint64_t) { return true; });

    bp_settings_t *own = nullptr;
    bp_blockpool_t *bp = bench::lend_blockpool(dir, settings, states, statistics, &own);
    const bp_verify_context_t context{bp, tree, nullptr, view, nullptr, nullptr, nullptr, nullptr};

    uint64_t sink = 0;
    bare_walk(view, tree, clusters, &sink);  // warms the header cache and the tree
    rcv(&context);                           // and RCV's own first touches
    // The best of three of each, interleaved (other load moves single runs).
    const uint64_t record = 12 * uint64_t(capacity) + 56 + 105;
    double walk = 1e9, one = 1e9, quarter = 1e9;
    for (int round = 0; round < 3; round++) {
        walk = std::min(walk, bare_walk(view, tree, clusters, &sink));
        bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE, int64_t(1) << 30);
        one = std::min(one, rcv(&context));
        bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE,
                                int64_t(std::max<uint64_t>(1, clusters / 4) * record));
        quarter = std::min(quarter, rcv(&context));
    }
    const std::string what = std::to_string(clusters) + " clusters, " + std::to_string(total) + " blocklets";
    bench::row(NAME, "RCV in one batch, " + what, double(total) / one / 1e6, "M/s", one / walk,
               "seconds over a bare walk of headers and lists (target <= 1.5)");
    bench::row(NAME, "RCV with memory for a quarter of the clusters", double(total) / quarter / 1e6, "M/s",
               quarter / walk, "seconds over the bare walk (target <= 4.5)");
    // The fast BLOB data verify beside the bare walk of the lists alone.
    blob_data_fast(&context);
    double lists = 1e9, fast = 1e9;
    for (int round = 0; round < 3; round++) {
        lists = std::min(lists, list_walk(tree, &sink, true));
        fast = std::min(fast, blob_data_fast(&context));
    }
    bench::row(NAME, "Fast BLOB data verify, " + what, double(total) / fast / 1e6, "M/s", fast / lists,
               "seconds over a bare walk of every BLOB's list (target <= 1.3)");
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
