// Cluster cache tests: the layer opened and closed as one object over a
// disk-backed pool, check-out flags, the BLOB budget, a header cache too
// small for its users, a failed body load, threads against a model, a
// child killed while it flushes, and check-outs as ranked acquisitions.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_lock_rank.h"
#include "common/runtime/ml_ranked_mutex.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_wait.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 2000;

class Cache : public chl_test::LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 16 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, 0);
        set_capacity(64);
        create_files();
        ASSERT_OK(bp_cluster_table_create(statistics, log, pool.c_str()));
        ASSERT_OK(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str()));
    }
    void TearDown() override {
        if (cache != nullptr) EXPECT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        LogFixture::TearDown();
    }
    // A header cache of this many clusters.
    void set_capacity(uint64_t n) {
        uint64_t per = bp_cluster_get_memory_size(settings, states);
        if (bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE) == 1)
            per += bp_cluster_cache_index_memory_per_cluster(settings, states);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, int64_t(n * per));
    }
    void open_cache() {
        ASSERT_OK(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
    }
    void reopen() {
        if (cache != nullptr) ASSERT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        open_cache();
    }
    static std::vector<uint8_t> data_of(uint32_t c, uint32_t i) { return cluster_test::noise(DATA, c * 1000 + i); }
    // Appends blocklet i of cluster c (checked out, complete).
    void add(bp_cluster_t *c, uint32_t i) {
        std::vector<uint8_t> d = data_of(bp_cluster_get_number(c), i);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                            digest(d).data(), 0, 1, log));
    }
    bp_cluster_t *get(uint32_t n, uint32_t flags = 0, bp_blob_budget_t *budget = nullptr) {
        bp_cluster_t *c = nullptr;
        std::string t = take(bp_cluster_cache_get_cluster(cache, log, budget, n, flags, &c));
        EXPECT_EQ(t, "") << "cluster " << n;
        return c;
    }
    void put(bp_cluster_t *c, uint32_t flags = 0) { EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, flags)); }
    // The cluster holds blocklets 0 .. count - 1, the first intact of them
    // with their data.
    void expect_cluster(uint32_t n, uint32_t count, const std::string &where, uint32_t intact = ~0u) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr) << where;
        EXPECT_EQ(bp_cluster_get_blocklet_count(c), count) << where << " cluster " << n;
        bp_cluster_context_t *ctx = bp_cluster_context_create(settings);
        std::vector<uint8_t> buffer(DATA + 64);
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c) && i < count; i++) {
            uint32_t got = 0;
            int32_t code = 0;
            std::string t = take(bp_cluster_get_blocklet_data(c, log, ctx, i, buffer.data(), buffer.size(), &got), &code);
            // Slots added after the last flush may be torn: the body check of
            // a suspect cluster (integrity object) is what finds those.
            if (i >= intact) continue;
            EXPECT_EQ(t, "") << where << " cluster " << n << " slot " << i;
            buffer.resize(got);
            EXPECT_EQ(buffer, data_of(n, i)) << where << " cluster " << n << " slot " << i;
            buffer.resize(DATA + 64);
        }
        bp_cluster_context_destroy(ctx);
        put(c);
    }
    int64_t st(uint32_t n) { return bp_statistics_get(statistics, n); }

    bp_cluster_cache_t *cache = nullptr;
};

TEST_F(Cache, NewClustersAreWrittenByFlushAndEvictionAndReadBackAfterReopen) {
    open_cache();
    // Cluster n gets n blocklets; odd ones are written at check-in.
    for (uint32_t n = 1; n <= 6; n++) {
        bp_cluster_t *c = get(n);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(bp_cluster_is_complete(c));
        for (uint32_t i = 0; i < n; i++) add(c, i);
        put(c, n % 2 == 1 ? BP_CLUSTER_PUT_WRITE_NOW : 0);
    }
    EXPECT_EQ(st(122), 6);  // BP_STAT_STORED_CLUSTER_NEW
    EXPECT_EQ(bp_cluster_cache_get_highest_cluster_number(cache), 6u);
    ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1, 2, 3, 4, 5, 6}));
    for (uint32_t n = 1; n <= 6; n++) EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, n)) << n;
    // Unmodified check-in changes no statistic.
    bp_cluster_t *c = get(2);
    put(c);
    EXPECT_EQ(st(122), 6);
    // Emptying drops only clean clusters: a modified one stays.
    c = get(3, BP_CLUSTER_GET_COMPLETE);
    add(c, 3);
    put(c);
    ASSERT_OK(bp_cluster_cache_empty(cache, log));
    uint64_t objects = 0;
    bool full = false;
    EXPECT_EQ(bp_cluster_cache_get_counts(cache, &objects, &full), 1u);
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache), 65536u);
    reopen();
    for (uint32_t n = 1; n <= 6; n++) expect_cluster(n, n == 3 ? 4 : n, "reopened");
    EXPECT_EQ(count_lines("repaired"), 0);
}

TEST_F(Cache, CheckOutFlagsCachedOnlyTryAndReload) {
    open_cache();
    for (uint32_t n = 1; n <= 2; n++) {
        bp_cluster_t *c = get(n);
        add(c, 0);
        put(c);
    }
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    // 0x2: an uncached cluster is none, no error, nothing read.
    EXPECT_EQ(get(1, BP_CLUSTER_GET_CACHED_ONLY), nullptr);
    uint64_t objects = 0;
    bool full = false;
    EXPECT_EQ(bp_cluster_cache_get_counts(cache, &objects, &full), 0u);
    // 0x20: a cluster held by another thread is none at once.
    bp_cluster_t *held = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(held, nullptr);
    std::thread other([&] { EXPECT_EQ(get(1, BP_CLUSTER_GET_TRY), nullptr); });
    other.join();
    // 0x10: a cached, modified cluster is written and read back.
    add(held, 1);
    put(held);
    bp_cluster_t *c = get(1, BP_CLUSTER_GET_RELOAD | BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(bp_cluster_is_modified(c));
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
    put(c);
    expect_cluster(1, 2, "reloaded");
    // Cached only finds it now, without its body when not asked.
    c = get(2, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(bp_cluster_is_complete(c));
    put(c);
    c = get(2, BP_CLUSTER_GET_CACHED_ONLY);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(bp_cluster_is_complete(c));
    put(c);
}

// A check-out is a ranked acquisition (though not a mutex): made after a
// lock that ranks after the clusters, or below a cluster already held, it
// is reported; a tag lock (of a service, ranked before every store lock)
// taken while a cluster is checked out is reported too.
std::vector<std::string> g_rank_reports;
void record_rank_report(const ml::LockRankReport &r) {
    g_rank_reports.push_back(std::string(r.taken_name) + " after " + r.held_name);
}

TEST_F(Cache, CheckOutsAreRankedAcquisitions) {
    if (!ml::kLockRankChecked) GTEST_SKIP() << "lock ranks are checked in debug builds only";
    open_cache();
    for (uint32_t n = 1; n <= 3; n++) put(get(n));
    ml_mutex *view = ml_mutex_create("cluster view mutex", false, BP_CLUSTER_VIEW_MUTEX_LEVEL);
    ml::RankedMutex tag({110, "tag lock"});
    struct Case {
        const char *what;
        std::function<void()> run;
        std::string report;  // "": none
    };
    const std::vector<Case> cases = {
        {"ascending cluster numbers", [&] {
             bp_cluster_t *a = get(1), *b = get(3);
             put(b);
             put(a);
         }, ""},
        {"a lower number after a higher one", [&] {
             bp_cluster_t *a = get(3), *b = get(2);
             put(b);
             put(a);
         }, "cluster check-out after clusters"},
        {"a try check-out cannot wait", [&] {
             bp_cluster_t *a = get(3), *b = get(2, BP_CLUSTER_GET_TRY);
             put(b);
             put(a);
         }, ""},
        {"a check-out under a store lock of a higher level", [&] {
             ml_mutex_lock(view);
             bp_cluster_t *a = get(1);
             ml_mutex_unlock(view);
             put(a);
         }, "cluster check-out after cluster view mutex"},
        {"a check-out under a tag lock", [&] {
             ml::RankedLock l(tag);
             put(get(1));
         }, ""},
        {"a tag lock while a cluster is checked out", [&] {
             bp_cluster_t *a = get(2);
             { ml::RankedLock l(tag); }
             put(a);
         }, "tag lock after clusters"},
    };
    ml::LockRankHandler previous = ml::lock_rank_set_handler(record_rank_report);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_rank_reports.clear();
        c.run();
        if (c.report.empty()) {
            EXPECT_TRUE(g_rank_reports.empty()) << g_rank_reports[0];
        } else {
            ASSERT_EQ(g_rank_reports.size(), 1u);
            EXPECT_EQ(g_rank_reports[0], c.report);
        }
        EXPECT_EQ(ml::lock_rank_held_count(), 0u);
    }
    ml::lock_rank_set_handler(previous);
    ml_mutex_destroy(view);
}

TEST_F(Cache, BudgetRefusesWithRoomAndIsChargedWhenFull) {
    set_capacity(2);
    open_cache();
    for (uint32_t n = 1; n <= 3; n++) {
        bp_cluster_t *c = get(n);
        add(c, 0);
        put(c);
    }
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    bp_blob_budget_t *none = bp_blob_budget_create_with(16384, 0, -1, 1);
    EXPECT_EQ(get(1, 0, none), nullptr);
    EXPECT_EQ(st(138), 1);  // BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ
    // Fill the header cache; then the same budget reads and is charged.
    for (uint32_t n = 1; n <= 2; n++) put(get(n));
    bp_cluster_t *c = get(3, 0, none);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), 1u);
    put(c);
    EXPECT_EQ(none->read_allowance, -1);
    EXPECT_EQ(st(138), 1);
    bp_blob_budget_destroy(none);
    // A budget with reads left reads with room and pays for it.
    bp_blob_budget_t *one = bp_blob_budget_create_with(16384, 1, -1, 1);
    ASSERT_OK(bp_cluster_cache_empty(cache, log));
    c = get(1, 0, one);
    ASSERT_NE(c, nullptr);
    put(c);
    EXPECT_FALSE(bp_blob_budget_allows(one, BP_BLOB_BUDGET_CLUSTER_HEADER_READS));
    bp_blob_budget_destroy(one);
}

TEST_F(Cache, CapacityOneHeaderCacheWaitsForTheHolderAndLogsOnce) {
    set_capacity(1);
    open_cache();
    EXPECT_EQ(bp_cluster_cache_get_capacity(cache), 1u);
    bp_cluster_t *first = get(1);
    add(first, 0);
    std::atomic<bool> done{false};
    std::thread second([&] {
        bp_cluster_t *c = get(2);
        done = true;
        ASSERT_NE(c, nullptr);
        add(c, 0);
        put(c);
    });
    // The second check-out logs the full cache before it waits for room.
    test_wait::until([&] { return count_lines("Cluster header cache is too small.") == 1; },
                     "the second check-out to find the cache full");
    EXPECT_FALSE(done.load());
    put(first);
    second.join();
    EXPECT_TRUE(done.load());
    // Cluster 1 was evicted (written first); more traffic logs nothing new.
    for (uint32_t n = 1; n <= 3; n++) put(get(n));
    EXPECT_EQ(count_lines("Cluster header cache is too small."), 1);
    reopen();
    expect_cluster(1, 1, "evicted");
    expect_cluster(2, 1, "evicted");
}

TEST_F(Cache, FailedBodyReadReleasesLockAndReservation) {
    open_cache();
    bp_cluster_t *c = get(1);
    add(c, 0);
    put(c);
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    // The body file replaced by a directory: the read fails.
    rope *r = bp_cluster_body_tree_get_body_path(bp_cluster_cache_get_body_tree(cache), 1);
    std::string path = rope_cstr(r);
    rope_destroy(r);
    std::filesystem::rename(path, path + ".saved");
    std::filesystem::create_directory(path);
    bp_cluster_t *got = nullptr;
    std::string t = take(bp_cluster_cache_get_cluster_no_budget(cache, log, 1, BP_CLUSTER_GET_COMPLETE, &got));
    EXPECT_NE(t, "");
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache), 0u);
    EXPECT_FALSE(bp_cluster_cache_is_body_cached(cache, 1));
    // The lock is free (a try succeeds) and the header stays cached.
    got = get(1, BP_CLUSTER_GET_TRY | BP_CLUSTER_GET_CACHED_ONLY);
    ASSERT_NE(got, nullptr);
    EXPECT_FALSE(bp_cluster_is_complete(got));
    put(got);
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".saved", path);
    expect_cluster(1, 1, "restored");
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache), 65536u);
}

// A body cache of one body held by a checked-out cluster: a second
// complete check-out waits until the first is checked in, then the first
// body is written out and dropped to make room.
TEST_F(Cache, BodyLoadWaitsWhileEveryCachedBodyIsBusy) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 65536);
    open_cache();
    bp_cluster_t *first = get(1);
    add(first, 0);
    std::atomic<bool> done{false};
    std::thread second([&] {
        bp_cluster_t *c = get(2, BP_CLUSTER_GET_COMPLETE);
        done = true;
        ASSERT_NE(c, nullptr);
        add(c, 0);
        put(c);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    put(first);
    second.join();
    EXPECT_FALSE(bp_cluster_cache_is_body_cached(cache, 1));
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache), 65536u);
    reopen();
    expect_cluster(1, 1, "dropped");
    expect_cluster(2, 1, "loaded");
}

// A resize below the clusters checked out keeps their count as capacity.
TEST_F(Cache, ResizeBelowTheCheckedOutCountKeepsThatCount) {
    set_capacity(4);
    open_cache();
    std::vector<bp_cluster_t *> held;
    for (uint32_t n = 1; n <= 3; n++) held.push_back(get(n));
    put(get(4));
    set_capacity(1);
    ASSERT_OK(bp_cluster_cache_resize_header_cache(cache, log));
    EXPECT_EQ(bp_cluster_cache_get_capacity(cache), 3u);
    EXPECT_EQ(count_lines("4 Cluster header cache is too small. Increasing cache size."), 1);
    uint64_t objects = 0;
    bool full = false;
    EXPECT_EQ(bp_cluster_cache_get_counts(cache, &objects, &full), 3u);
    for (bp_cluster_t *c : held) put(c);
}

// The usage recount: no bitmap over an empty store; over clusters a bitmap
// until the verification pass says it is done.
TEST_F(Cache, UsageRecountBitmapOnlyOverClusters) {
    bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS, 1);
    open_cache();
    EXPECT_FALSE(bp_cluster_cache_has_upgrade_bitmap(cache));
    bp_cluster_t *c = get(1);
    add(c, 0);
    put(c);
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    EXPECT_TRUE(bp_cluster_cache_has_upgrade_bitmap(cache));
    put(get(1));
    bp_cluster_cache_finish_usage_stats_upgrade(cache);
    EXPECT_FALSE(bp_cluster_cache_has_upgrade_bitmap(cache));
}

// With the cache index on, a blocklet added at check-in is found in its
// cluster, a cluster read again is found after a reopen, and an evicted one
// is gone from the index.
TEST_F(Cache, CacheIndexFollowsCheckInsReadsAndEvictions) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CACHE_MODE, 1);
    set_capacity(2);
    open_cache();
    EXPECT_EQ(bp_cluster_cache_get_capacity(cache), 2u);
    auto found = [&](uint32_t n, uint32_t i) {
        std::vector<uint32_t> out;
        bp_cluster_cache_find_cached_clusters(cache, nullptr, digest(data_of(n, i)).data(), &out);
        return out;
    };
    bp_cluster_t *c = get(1);
    add(c, 0);
    EXPECT_TRUE(found(1, 0).empty());
    put(c);
    EXPECT_EQ(found(1, 0), std::vector<uint32_t>{1});
    c = get(1, BP_CLUSTER_GET_COMPLETE);
    add(c, 1);
    put(c);
    EXPECT_EQ(bp_cluster_cache_get_index_count(cache), 2u);
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    EXPECT_TRUE(found(1, 1).empty());
    put(get(1));
    EXPECT_EQ(found(1, 1), std::vector<uint32_t>{1});
    EXPECT_EQ(bp_cluster_cache_get_index_count(cache), 2u);
    // Two new clusters push cluster 1 out of a header cache of 2.
    put(get(2));
    put(get(3));
    EXPECT_TRUE(found(1, 0).empty());
    EXPECT_EQ(bp_cluster_cache_get_index_count(cache), 0u);
}

// The header log cycles in low space while every cluster is cached: its
// read-ahead takes live headers from the cache, and after a reopen every
// cluster reads back with its newest reference counts.
TEST_F(Cache, ReadAheadTakesCachedHeadersWhileTheLogCycles) {
    open_cache();
    constexpr uint32_t CLUSTERS = 20, ROUNDS = 40;
    for (uint32_t n = 1; n <= CLUSTERS; n++) {
        bp_cluster_t *c = get(n);
        add(c, 0);
        put(c);
    }
    // The flush queues the writes; every header is in the log before the
    // rounds (a header waits in the queue for its body).
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    ASSERT_OK(bp_cluster_cache_flush_queue(cache));
    bp_cluster_header_log_t *chl_of_cache = bp_cluster_cache_get_header_log(cache);
    uint64_t low_rounds = 0;
    for (uint32_t r = 0; r < ROUNDS; r++) {
        // Only the first half changes: the rest stay live at the head.
        for (uint32_t n = 1; n <= CLUSTERS / 2; n++) {
            bp_cluster_t *c = get(n);
            bp_cluster_increment_reference_count(c, nullptr, log, 0, 1);
            put(c, BP_CLUSTER_PUT_WRITE_NOW);
        }
        // Looked at once the round's headers are in the log (the flush only
        // queues them).
        ASSERT_OK(bp_cluster_cache_flush(cache, log));
        ASSERT_OK(bp_cluster_cache_flush_queue(cache));
        low_rounds += bp_cluster_header_log_rewrite_percent(chl_of_cache) != 0;
    }
    bp_cluster_header_log_positions_t p;
    bp_cluster_header_log_get_positions(chl_of_cache, &p);
    EXPECT_GT(low_rounds, 0u);
    EXPECT_GT(uint64_t(ROUNDS) * CLUSTERS / 2, 2 * p.log_count);  // cycled more than twice
    reopen();
    for (uint32_t n = 1; n <= CLUSTERS; n++) {
        bp_cluster_t *c = get(n);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(bp_cluster_get_blocklet_reference_count(c, 0), n <= CLUSTERS / 2 ? 1 + ROUNDS : 1u) << n;
        put(c);
    }
    for (uint32_t n = 1; n <= CLUSTERS; n++) expect_cluster(n, 1, "cycled");
}

// Threads check out random clusters, add blocklets, check in (some with the
// write flag) and flush; a model keeps each cluster's count. The header and
// body caches are small so that eviction and body drops run all the time.
TEST_F(Cache, ThreadsAgainstAModel) {
    set_capacity(6);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 4 * 65536);
    open_cache();
    constexpr uint32_t CLUSTERS = 12, THREADS = 4, STEPS = 120, PER = 8;
    std::vector<std::atomic<uint32_t>> model(CLUSTERS + 1);
    std::atomic<uint32_t> created{0};
    std::mutex creating;
    auto worker = [&](uint32_t seed) {
        std::mt19937 rng(seed);
        for (uint32_t s = 0; s < STEPS; s++) {
            uint32_t n = 1 + rng() % CLUSTERS;
            {
                // New numbers are made in order, as the allocator would.
                std::lock_guard<std::mutex> g(creating);
                if (n > created + 1) n = created + 1;
                if (n > created) created = n;
            }
            uint32_t action = rng() % 10;
            if (action == 0) {
                std::vector<uint32_t> list{n, 1 + uint32_t(rng() % created)};
                EXPECT_OK(bp_cluster_cache_flush_clusters(cache, log, list));
                continue;
            }
            bp_cluster_t *c = nullptr;
            EXPECT_OK(bp_cluster_cache_get_cluster_no_budget(cache, log, n, BP_CLUSTER_GET_COMPLETE, &c));
            if (c == nullptr) return;
            uint32_t have = bp_cluster_get_blocklet_count(c);
            EXPECT_EQ(have, model[n].load()) << "cluster " << n;
            if (have < PER) {
                add(c, have);
                model[n] = have + 1;
            }
            put(c, action < 4 ? BP_CLUSTER_PUT_WRITE_NOW : 0);
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++) threads.emplace_back(worker, t + 1);
    for (auto &t : threads) t.join();
    ASSERT_OK(bp_cluster_cache_flush(cache, log));
    reopen();
    for (uint32_t n = 1; n <= created; n++) expect_cluster(n, model[n], "after threads");
    EXPECT_EQ(count_lines("repaired"), 0);
}

// A child checks out, changes and flushes clusters and is killed at every
// write, sync and rename of the log, index, table and body files: after
// the reopen each cluster holds at least what its last returned flush
// wrote, and every blocklet of that flush reads back intact.
TEST_F(Cache, KilledChildKeepsEveryFlushedCluster) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    const uint32_t STEPS = disk_test::full_kill_loop() ? 6 : 2;
    auto prepare = [&] {
        std::filesystem::remove_all(pool);
        std::filesystem::create_directories(pool);
        create_files();
        ASSERT_OK(bp_cluster_table_create(statistics, log, pool.c_str()));
        ASSERT_OK(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str()));
    };
    // Step s adds blocklet (s - 1) / 2 to cluster 1 + (s - 1) % 2.
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_cache_t *k = nullptr;
        if (bp_cluster_cache_create(&k, log, statistics, states, pool.c_str(), settings, nullptr, nullptr, nullptr,
                                    true) != nullptr)
            _exit(2);
        for (uint32_t s = 1; s <= STEPS; s++) {
            uint32_t n = 1 + (s - 1) % 2;
            bp_cluster_t *c = nullptr;
            if (bp_cluster_cache_get_cluster_no_budget(k, log, n, BP_CLUSTER_GET_COMPLETE, &c) != nullptr) _exit(3);
            std::vector<uint8_t> d = data_of(n, (s - 1) / 2);
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                         digest(d).data(), 0, 1, log))
                _exit(4);
            if (bp_cluster_cache_put_cluster(k, c, s % 2) != nullptr) _exit(5);
            if (bp_cluster_cache_flush_clusters(k, log, {n}) != nullptr) _exit(6);
            report(s);
        }
        if (bp_cluster_cache_close(k, log) != nullptr) _exit(7);
    };
    int refused = 0;
    auto check = [&](const disk_test::KillRun &run, const std::string &where) {
        ASSERT_TRUE(run.killed) << where << " exit " << run.exit_code;
        int32_t code = 0;
        std::string t = take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                                     nullptr, nullptr, true),
                             &code);
        if (!t.empty()) {
            // The log's open refuses a header that reached its file ahead
            // of the body it names (see the queue's kill test).
            cache = nullptr;
            EXPECT_EQ(code, BP_ERROR_CORRUPT) << where << " " << t;
            refused++;
            return;
        }
        uint32_t flushed[3] = {0, 0, 0};
        for (uint64_t s : run.reports) flushed[1 + (s - 1) % 2] = uint32_t((s - 1) / 2 + 1);
        for (uint32_t n = 1; n <= 2; n++) {
            if (flushed[n] == 0 && bp_cluster_cache_get_highest_cluster_number(cache) < n) continue;
            bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
            ASSERT_NE(c, nullptr) << where;
            uint32_t have = bp_cluster_get_blocklet_count(c);
            put(c);
            EXPECT_GE(have, flushed[n]) << where << " cluster " << n;
            expect_cluster(n, have, where, flushed[n]);
        }
        EXPECT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
    };
    prepare();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    if (getenv("CACHE_KILL_NAMES") != nullptr)
        for (size_t i = 0; i < full.names.size(); i++) printf("%zu %s\n", i + 1, full.names[i].c_str());
    for (const disk_test::KillPoint &k : disk_test::kill_points(full)) {
        const std::string where =
            "point " + std::to_string(k.at) + (k.tear ? " torn " : " ") + full.names[k.at - 1];
        prepare();
        check(disk_test::kill_run(k.at, k.tear, work), where);
        if (HasFailure()) return;
    }
    if (refused > 0) printf("cache open refused %d of the killed runs (header ahead of its body)\n", refused);
}

}  // namespace

namespace {

// A body cache of two bodies: clusters filled in turn drop the coldest
// body, but not a pinned one while an unpinned one can go; with only
// pinned bodies left a new body is let in beyond the size instead of
// waiting; once unpinned, the cluster's body goes like any other.
TEST_F(Cache, PinnedClustersKeepTheirBodiesWhileOthersCanGo) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE,
                            2 * bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    open_cache();
    auto fill = [&](uint32_t n) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        add(c, bp_cluster_get_blocklet_count(c));
        put(c);
    };
    fill(1);
    bp_cluster_cache_pin(cache, 1, true);
    for (uint32_t n = 2; n <= 5; n++) fill(n);
    EXPECT_TRUE(bp_cluster_cache_is_body_cached(cache, 1)) << "a pinned body was dropped";
    EXPECT_FALSE(bp_cluster_cache_is_body_cached(cache, 2));
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache),
              2 * uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE)));
    // Both bodies pinned: a third comes in beyond the size.
    bp_cluster_cache_pin(cache, 5, true);
    fill(6);
    EXPECT_TRUE(bp_cluster_cache_is_body_cached(cache, 1));
    EXPECT_TRUE(bp_cluster_cache_is_body_cached(cache, 5));
    EXPECT_TRUE(bp_cluster_cache_is_body_cached(cache, 6));
    // Unpinned (a pin taken twice is undone twice), cluster 1 goes again.
    bp_cluster_cache_pin(cache, 1, true);
    bp_cluster_cache_pin(cache, 1, false);
    bp_cluster_cache_pin(cache, 1, false);
    bp_cluster_cache_pin(cache, 5, false);
    for (uint32_t n = 7; n <= 9; n++) fill(n);
    EXPECT_FALSE(bp_cluster_cache_is_body_cached(cache, 1));
    for (uint32_t n = 1; n <= 9; n++) expect_cluster(n, 1, "after the pins");
}

}  // namespace
