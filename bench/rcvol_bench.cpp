// Online reference-count verification beside its baselines in the same run.
// The pool: clusters of unique blocklets, each referenced once by the BLOB
// that holds its run. RCV (one batch) finds the counts right and writes
// nothing; RCVOL (from its start to the phase back at Idle: preparation,
// the rebuilding work item on a one-thread work queue and the closing
// cluster-table verify) zeroes every count and adds each BLOB's references
// back. Both leave the counts as they were, so each round sees the same
// pool, as a copy of it would.
// Then a store (new clusters of unique blocklets written through the
// cluster cache and one BLOB per cluster stored in the tree, under shared
// write access like any store) runs alone, and again while RCVOL rebuilds;
// its speed during the rebuild is measured from the end of the preparation
// (which holds exclusive access) to the end of the work item.
// RCVOL adds each BLOB's references, flushes the counts and rewrites the
// BLOB's header one BLOB at a time, so its cost per blocklet falls with
// the BLOB size: RCVOL_BENCH_ROWS sets the rows per BLOB (default 256,
// 1 MiB BLOBs, as in verify_references_bench).
//   rcvol_bench [DIRECTORY] [MIB]   (default /var/tmp, 256: blocklet bytes
//   stored; RCVOL_BENCH_MIB overrides both defaults and argument, e.g. 4096
//   for the full-size run)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pool_util.h"
#include "bench/bench_util.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "blockpool/store/maint/bp_verify_references_online.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

const char *NAME = "rcvol_bench";
constexpr uint32_t BLOCKLET = 4096;
constexpr uint32_t ROWS = 256;  // rows per BLOB unless RCVOL_BENCH_ROWS says

struct Pool {
    bp_settings_t *settings;
    bp_states_t *states;
    bp_statistics_t *statistics;
    bp_blockpool_t *bp;
    bp_cluster_cache_t *cache;
    bp_cluster_view_t *view;
    bp_blob_tree_t *tree;
    bp_access_t *access;
    ml_log *log;  // every facility at Silence
    uint32_t slots;
};

// Seconds of RCV in one batch; `wrong` slots are expected to be found with
// a high count (and set right).
double rcv(const Pool &p, uint64_t wrong = 0) {
    const bp_verify_context_t context{p.bp, p.tree, nullptr, p.view, nullptr, nullptr, nullptr, nullptr};
    bp_verify_references_totals_t totals{};
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_verify_references(&context, p.log, true, nullptr, 0, &totals));
    const double t = bench::seconds_since(t0);
    if (totals.orphans + totals.low + totals.missing != 0 || totals.high != wrong) {
        fprintf(stderr, "%s: RCV found %lu/%lu/%lu/%lu (orphans/high/low/missing), expected %lu high\n", NAME,
                (unsigned long)totals.orphans, (unsigned long)totals.high, (unsigned long)totals.low,
                (unsigned long)totals.missing, (unsigned long)wrong);
        exit(1);
    }
    return t;
}

// Every slot of clusters 1..clusters gets count 2 (each is held once), so
// a verification has every cluster to write; answers the slots changed.
uint64_t spoil_counts(const Pool &p, uint32_t clusters) {
    uint64_t slots = 0;
    for (uint32_t n = 1; n <= clusters; n++) {
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_view_get_cluster(p.view, p.log, n, 0, &c));
        for (uint32_t s = 0; s < bp_cluster_get_blocklet_count(c); s++, slots++)
            bp_cluster_set_reference_count(c, p.log, p.statistics, s, 2, nullptr);
        bp_cluster_set_modified(c, 0x02);
        bench::ok(bp_cluster_view_put_cluster(p.view, c, BP_CLUSTER_PUT_WRITE_NOW));
    }
    bench::ok(bp_cluster_view_flush(p.view, p.log));
    return slots;
}

// One RCVOL from start to Idle; *prepared (may be NULL) is called when the
// start returns, with the rebuilding queued. Answers the seconds of the
// whole and, in *rebuild, those from the start's return to Idle.
template <typename F>
double rcvol(const Pool &p, F prepared, double *rebuild) {
    bp_work_queue_t *queue = nullptr;
    bench::ok(bp_work_queue_create(p.settings, p.statistics, p.log, &queue));
    const bp_verify_references_online_context_t c{p.bp,     p.tree,  p.cache, nullptr, p.access,
                                                  queue,    nullptr, nullptr, nullptr};
    uint64_t job = 0;
    auto t0 = std::chrono::steady_clock::now();
    bench::ok(bp_verify_references_online_start(&c, p.log, p.statistics, nullptr, 0, false, &job));
    auto t1 = std::chrono::steady_clock::now();
    prepared();
    if (job != 0) bp_work_queue_wait_for_job(queue, job, p.log);
    // The finish (the cluster-table verify) sets the phase back to Idle.
    while (bp_states_get(p.states, BP_STATES_RCVOL_PHASE) != int64_t(BP_RCVOL_PHASE_IDLE)) {
        if (bench::seconds_since(t0) > 3600) {
            fprintf(stderr, "%s: RCVOL did not reach Idle (phase %lx)\n", NAME,
                    (unsigned long)bp_states_get(p.states, BP_STATES_RCVOL_PHASE));
            exit(1);
        }
        usleep(200);
    }
    const double t = bench::seconds_since(t0);
    *rebuild = bench::seconds_since(t1);
    bp_work_queue_terminate(queue, p.log);
    bp_work_queue_destroy(queue);
    return t;
}

// The store: until stop, under shared write access, one new cluster of
// unique blocklets (numbers from *next up) written through the cache, then
// one BLOB over its blocklets; bytes counts what was stored.
struct Store {
    const Pool *p;
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    std::atomic<uint64_t> bytes{0};
    uint32_t next;
    uint64_t blob;  // tag counter

    void one_cluster() {
        bp_access_lock_t *lock = nullptr;
        bench::ok(bp_access_acquire(p->access, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_NONE, false, &lock));
        const uint32_t n = next++;
        const uint64_t width = bp_settings_get_hash_width(p->settings);
        std::vector<uint8_t> data(BLOCKLET), hash(64);
        bp_cluster_t *c = nullptr;
        bench::ok(bp_cluster_cache_get_cluster_no_budget(p->cache, nullptr, n, 0, &c));
        bp_blob_t *b = nullptr;
        bench::ok(bp_blob_tree_new_blob(p->tree, nullptr, width, false, &b));
        uint64_t offset = 0;
        for (uint32_t s = 0; s < p->slots; s++) {
            bench::unique_blocklet(uint64_t(n - 1) * p->slots + s, data, hash);
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(), BLOCKLET, BLOCKLET,
                                         hash.data(), 0, 1, nullptr)) {
                fprintf(stderr, "%s: cluster %u refused slot %u\n", NAME, n, s);
                exit(1);
            }
            bench::ok(bp_blob_append_blocklet(b, nullptr, offset, n, 0, hash.data(), width, BLOCKLET, BLOCKLET, 0));
            offset += BLOCKLET;
        }
        bench::ok(bp_cluster_cache_put_cluster(p->cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(p->tree), 0);
        const uint64_t k = blob++;
        memcpy(tag.data(), &k, std::min<size_t>(8, tag.size()));
        tag[tag.size() - 1] = 2;  // apart from the pool's own BLOBs
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, nullptr, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_cluster_range(b, nullptr, 1, n, n);
        bp_blob_set_reference_counts(b, nullptr, 1, 1);
        bench::ok(bp_blob_tree_store_blob(p->tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, nullptr));
        bp_blob_destroy(b, nullptr);
        bp_access_release(p->access, lock);
        bytes += offset;
    }
    void run() {
        while (!go.load()) {
            if (stop.load()) return;
            usleep(100);
        }
        while (!stop.load()) one_cluster();
    }
};

// MB/s of the store for about `seconds` with nothing else running.
double store_alone(Store &store, double seconds) {
    store.bytes = 0;
    store.stop = false;
    store.go = true;
    auto t0 = std::chrono::steady_clock::now();
    std::thread t([&store] { store.run(); });
    while (bench::seconds_since(t0) < seconds) usleep(1000);
    store.stop = true;
    t.join();
    return double(store.bytes.load()) / bench::seconds_since(t0) / 1e6;
}

// MB/s of the store while RCVOL rebuilds (the preparation excluded); the
// rebuild's seconds go to *rebuild.
double store_during_rcvol(Store &store, const Pool &p, double *rebuild) {
    store.bytes = 0;
    store.stop = false;
    store.go = false;
    std::thread t([&store] { store.run(); });
    std::chrono::steady_clock::time_point t1;
    rcvol(
        p,
        [&] {
            t1 = std::chrono::steady_clock::now();
            store.go = true;
        },
        rebuild);
    const uint64_t bytes = store.bytes.load();
    const double seconds = bench::seconds_since(t1);
    store.stop = true;
    t.join();
    return double(bytes) / seconds / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string base = argc > 1 ? argv[1] : "/var/tmp";
    uint64_t mib = argc > 2 ? strtoull(argv[2], nullptr, 10) : 256;
    if (const char *e = getenv("RCVOL_BENCH_MIB")) mib = strtoull(e, nullptr, 10);
    uint32_t rows = ROWS;
    if (const char *e = getenv("RCVOL_BENCH_ROWS")) rows = uint32_t(std::max(1ul, strtoul(e, nullptr, 10)));
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_metrics_initialise();
    ml_thread_package_init();
    bp_verify_references_online_register();
    const std::string dir = bench::make_run_dir(base, NAME);
    Pool p{};
    p.log = ml_log_create(nullptr, "bench", nullptr);
    p.settings = bp_settings_create();
    p.states = bp_states_create();
    p.statistics = bp_statistics_create();
    bp_settings_set_integer(p.settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
    const bench::RunStore run = bench::open_run_store(p.settings, p.states, p.statistics, dir, mib, BLOCKLET);
    p.slots = run.slots;
    p.cache = run.cache;
    p.view = run.view;
    p.tree = run.tree;
    const uint32_t clusters = run.clusters;
    bench::fill_unique_clusters(p.cache, NAME, clusters, p.slots, BLOCKLET);
    const uint64_t total = uint64_t(clusters) * p.slots;
    bench::store_run_blobs(p.tree, bp_settings_get_hash_width(p.settings), total, p.slots, rows, BLOCKLET,
                           [](uint64_t) { return true; });
    bp_settings_t *own = nullptr;
    p.bp = bench::lend_blockpool(dir, p.settings, p.states, p.statistics, &own);
    bench::ok(bp_access_create(&p.access, nullptr));

    double rebuild = 0;
    rcv(p);  // warms the header cache and the tree
    // The best of two of each, interleaved (other load moves single runs).
    // RCV runs on the pool as it is (right counts: nothing to write) and on
    // the pool with every count wrong (every cluster written, as RCVOL
    // writes every cluster); RCVOL starts from the wrong counts too.
    double right_best = 1e9, wrong_best = 1e9, rcvol_best = 1e9, rebuild_best = 1e9;
    for (int round = 0; round < 2; round++) {
        right_best = std::min(right_best, rcv(p));
        const uint64_t wrong = spoil_counts(p, clusters);
        wrong_best = std::min(wrong_best, rcv(p, wrong));
        spoil_counts(p, clusters);
        rcvol_best = std::min(rcvol_best, rcvol(p, [] {}, &rebuild));
        rebuild_best = std::min(rebuild_best, rebuild);
        rcv(p);  // RCVOL left every count right
    }

    Store store;
    store.p = &p;
    store.next = clusters + 1;
    store.blob = 0;
    const double alone = store_alone(store, std::max(1.0, rebuild_best));
    const double during = store_during_rcvol(store, p, &rebuild);

    const std::string what = std::to_string(clusters) + " clusters, " + std::to_string(total) + " blocklets, " +
                             std::to_string(rows) + " rows a BLOB";
    fprintf(stderr, "%s: seconds: RCV right %.3f, RCV all wrong %.3f, RCVOL %.3f (rebuild %.3f)\n", NAME, right_best,
            wrong_best, rcvol_best, rebuild_best);
    bench::row(NAME, "RCVOL start to Idle, " + what, double(total) / rcvol_best / 1e3, "k/s", rcvol_best / wrong_best,
               "seconds over RCV on the same pool, every count wrong (target <= 2)");
    bench::row(NAME, "RCVOL start to Idle", double(total) / rcvol_best / 1e3, "k/s", rcvol_best / right_best,
               "seconds over RCV on the same pool, counts right (no writes)");
    bench::row(NAME, "RCVOL rebuild alone (after the preparation)", double(total) / rebuild_best / 1e3, "k/s",
               rebuild_best / wrong_best, "seconds over RCV, every count wrong");
    bench::row(NAME, "store during the RCVOL rebuild", during, "MB/s", during / alone,
               "of the same store alone (target >= 0.6)");

    bp_access_destroy(p.access);
    bench::release_blockpool(p.bp, own);
    bp_blob_tree_shutdown(p.tree);
    bench::ok(bp_cluster_view_flush(p.view, nullptr));
    bench::ok(bp_cluster_view_return_fill_clusters(p.view, nullptr));
    bp_cluster_view_destroy(p.view);
    bench::ok(bp_cluster_cache_close(p.cache, nullptr));
    std::filesystem::remove_all(dir);
    bp_statistics_destroy(p.statistics);
    bp_states_destroy(p.states);
    bp_settings_destroy(p.settings);
    ml_log_destroy(p.log);
    ml_thread_package_fini();
    ml_metrics_finalise();
    usebanks_finalise();
    return 0;
}
