// Cluster view tests over a disk-backed pool with a real cluster cache and
// session journal: how fill clusters are picked (a match, a key collision
// skipped but kept, a rejected candidate, new numbers, a resumed cluster),
// the journal's open and close records, a flush that has nothing to do, a
// failed flush followed by one that writes, and pruning of the modified set.
#include "blockpool/store/cluster/bp_cluster_view.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/containers/hash_table.h"
#include "common/disk/ml_array_file.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 2000;
constexpr uint32_t BATCH = 16;
enum : uint32_t { SUCCESS = 163, MATCH = 164, NOT_THIN = 165, COLLISION = 166 };

// A blocklet to store: its data, its hash and the parsed form the view
// takes.
struct Blocklet {
    std::vector<uint8_t> data, hash;
    bp_parsed_blocklet parsed{};
};

// Counts (and optionally fails) every write, sync, truncation and rename
// of the on-disk files.
std::atomic<int> g_disk_calls{0};
std::atomic<int> g_fail_errno{0};
int count_calls(const char *, const char *) {
    g_disk_calls++;
    return g_fail_errno.load();
}

class View : public chl_test::LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        set_cache_settings(2, 0);
        ASSERT_NO_FATAL_FAILURE(create_pool_files());
        ASSERT_EQ(mkdir((pool + "journal").c_str(), 0700), 0);
        ASSERT_OK(bp_master_journal_open(log, pool.c_str(), settings, statistics, states,
                                         (pool + "states.dat").c_str(), nullptr, &master));
        open_cache();
    }
    void TearDown() override {
        ml_array_file_set_fault(nullptr);
        close_cache();
        if (master != nullptr) EXPECT_OK(bp_master_journal_close(master, log));
        LogFixture::TearDown();
    }
    void open_cache() {
        ASSERT_OK(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
        hooks.cache = cache;
        hooks.is_open = [](void *c) { return bp_cluster_cache_is_open(static_cast<bp_cluster_cache_t *>(c)); };
        hooks.is_cluster_clean = [](void *c, uint32_t n) {
            return bp_cluster_cache_is_cluster_clean(static_cast<bp_cluster_cache_t *>(c), n);
        };
        hooks.flush_clusters = [](void *c, ml_log *l, const std::vector<uint32_t> &list) {
            return bp_cluster_cache_flush_clusters(static_cast<bp_cluster_cache_t *>(c), l, list);
        };
        ASSERT_OK(bp_session_journal_create(settings, log, &hooks, master, &sj));
        view = make_view();
    }
    bp_cluster_view_t *make_view() {
        bp_cluster_view_t *v = nullptr;
        EXPECT_OK(bp_cluster_view_create(&v, log, cache, settings, statistics, states, sj));
        return v;
    }
    void end_view(bp_cluster_view_t *v) {
        EXPECT_OK(bp_cluster_view_flush(v, log));
        EXPECT_OK(bp_cluster_view_return_fill_clusters(v, log));
        bp_cluster_view_destroy(v);
    }
    void close_cache() {
        if (view != nullptr) end_view(view);
        view = nullptr;
        if (sj != nullptr) EXPECT_OK(bp_session_journal_destroy(sj, log));
        sj = nullptr;
        if (cache != nullptr) EXPECT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
    }
    Blocklet blocklet(uint32_t seed) {
        Blocklet b;
        b.data = cluster_test::noise(DATA, seed);
        b.hash = digest(b.data);
        init(&b);
        return b;
    }
    // Another blocklet whose hash shares the first 8 bytes (the key) with b.
    Blocklet same_key(const Blocklet &b, uint32_t seed) {
        Blocklet c = blocklet(seed);
        std::copy(b.hash.begin(), b.hash.begin() + 8, c.hash.begin());
        init(&c);
        return c;
    }
    void init(Blocklet *b) {
        ASSERT_OK(bp_parsed_blocklet_try_initialise(&b->parsed, b->data.data(), DATA, 0, DATA, DATA, 0, 0, 0,
                                                    b->hash.data(), b->hash.size()));
    }
    void store(bp_cluster_t *c, const Blocklet &b) {
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b.data.data(), DATA, DATA,
                                            b.hash.data(), 0, 1, log));
    }
    bp_cluster_t *fill(const Blocklet &b, bool match, bool *matched, bp_cluster_view_t *v = nullptr) {
        bp_cluster_t *c = nullptr;
        EXPECT_OK(bp_cluster_view_get_fill_cluster(v != nullptr ? v : view, log, &b.parsed, match, &c, matched));
        return c;
    }
    bp_cluster_t *get(uint32_t n, uint32_t flags = BP_CLUSTER_GET_COMPLETE) {
        bp_cluster_t *c = nullptr;
        EXPECT_OK(bp_cluster_view_get_cluster(view, log, n, flags, &c));
        return c;
    }
    void put(bp_cluster_t *c) { EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0)); }
    std::vector<uint32_t> fill_clusters() const {
        std::vector<uint32_t> v;
        for (uint64_t i = 0; i < array_get_length(view->fill); i++)
            v.push_back(*static_cast<uint32_t *>(array_get(view->fill, i)));
        return v;
    }
    static std::vector<uint32_t> range(uint32_t first, uint32_t last) {
        std::vector<uint32_t> v;
        for (uint32_t n = first; n <= last; n++) v.push_back(n);
        return v;
    }
    // Clusters the session journal's file lists as open.
    std::vector<uint32_t> journal_on_disk() {
        bp_journal_t *j = nullptr;
        EXPECT_OK(bp_journal_open(sj->journal->path.c_str(), log, settings, statistics, &j));
        std::vector<uint32_t> out = bp_journal_open_cluster_list(j);
        EXPECT_OK(bp_journal_close(j, log, true));
        return out;
    }
    bool journal_holds_open(uint32_t n) {
        auto it = sj->clusters.find(n);
        return it != sj->clusters.end() && it->second.state == 0;
    }
    // The view's state under its mutex.
    uint64_t modified_count() const {
        ml_mutex_hold l(view->mutex);
        return hash_table_get_count(view->modified);
    }
    uint8_t modified_mark() const {
        ml_mutex_hold l(view->mutex);
        return view->modified_mark;
    }
    uint64_t prune_threshold() const {
        ml_mutex_hold l(view->mutex);
        return view->prune_threshold;
    }
    void set_prune_threshold(uint64_t n) {
        ml_mutex_hold l(view->mutex);
        view->prune_threshold = n;
    }
    int64_t st(uint32_t n) { return bp_statistics_get(statistics, n); }

    bp_cluster_cache_t *cache = nullptr;
    bp_master_journal_t *master = nullptr;
    bp_session_journal_t *sj = nullptr;
    bp_session_journal_cluster_hooks hooks{};
    bp_cluster_view_t *view = nullptr;
};

// One request after another on one view: what the view hands out, whether
// it reports a match, which counters move and which fill clusters it keeps.
TEST_F(View, FillClustersArePickedInAllocatorOrder) {
    Blocklet a = blocklet(1), b = same_key(a, 2), c = blocklet(3);
    struct Step {
        const char *what;
        const Blocklet *blocklet;
        bool match;
        std::function<void()> before;
        uint32_t cluster;
        bool matched;
        int64_t success, found, rejected, collided;  // counter changes
        std::vector<uint32_t> kept;
        std::function<void(bp_cluster_t *)> after;
    };
    const Step steps[] = {
        {"first blocklet: a new number, a new empty cluster", &a, false, [] {}, 1, false, 1, 0, 0, 0, range(1, BATCH),
         [&](bp_cluster_t *k) {
             EXPECT_TRUE(bp_cluster_is_complete(k));
             EXPECT_EQ(bp_cluster_get_blocklet_count(k), 0u);
             store(k, a);
         }},
        {"the same blocklet again, matching", &a, true, [] {}, 1, true, 0, 1, 0, 0, range(1, BATCH), nullptr},
        {"another blocklet under a's key skips cluster 1 but keeps it", &b, true, [] {}, 2, false, 1, 0, 0, 1,
         range(1, BATCH), nullptr},
        {"a cluster with a corrupt blocklet is rejected and given up", &c, false,
         [&] {
             bp_cluster_t *k = get(1);
             bp_cluster_set_blocklet_flags(k, 0, BP_CLUSTER_BLOCKLET_CORRUPT, true);
             put(k);
         },
         2, false, 1, 0, 1, 0, range(2, BATCH), nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        const int64_t success = st(SUCCESS), found = st(MATCH), rejected = st(NOT_THIN), collided = st(COLLISION);
        bool matched = false;
        bp_cluster_t *k = fill(*s.blocklet, s.match, &matched);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(bp_cluster_get_number(k), s.cluster);
        EXPECT_EQ(matched, s.matched);
        EXPECT_EQ(view->current, s.cluster);
        EXPECT_EQ(st(SUCCESS) - success, s.success);
        EXPECT_EQ(st(MATCH) - found, s.found);
        EXPECT_EQ(st(NOT_THIN) - rejected, s.rejected);
        EXPECT_EQ(st(COLLISION) - collided, s.collided);
        EXPECT_EQ(fill_clusters(), s.kept);
        if (s.after) s.after(k);
        put(k);
    }
    // The rejected cluster is closed in the journal; the others stay open.
    EXPECT_FALSE(journal_holds_open(1));
    for (uint32_t n = 2; n <= BATCH; n++) EXPECT_TRUE(journal_holds_open(n)) << n;
    // Giving the fill clusters back hands cluster 2, the current one, to
    // the next view first.
    ASSERT_OK(bp_cluster_view_return_fill_clusters(view, log));
    EXPECT_EQ(view->current, 0u);
    bp_cluster_view_t *next = make_view();
    bool matched = false;
    bp_cluster_t *k = fill(c, false, &matched, next);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(bp_cluster_get_number(k), 2u);
    EXPECT_EQ(next->current, 2u);
    EXPECT_OK(bp_cluster_view_put_cluster(next, k, 0));
    end_view(next);
}

// Every number of a batch is opened in the journal file before a cluster
// is handed out; the flush writes the modified cluster and closes them all.
TEST_F(View, JournalOpensTheBatchBeforeUseAndTheFlushClosesIt) {
    Blocklet a = blocklet(1);
    bool matched = false;
    bp_cluster_t *k = fill(a, false, &matched);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(journal_on_disk(), range(1, BATCH));
    store(k, a);
    put(k);
    EXPECT_EQ(modified_count(), 1u);
    // A released fill cluster is closed at once and recorded when modified.
    k = fill(a, false, &matched);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(bp_cluster_get_number(k), 2u);
    store(k, a);
    ASSERT_OK(bp_cluster_view_release_fill_cluster(view, log, k));
    EXPECT_FALSE(journal_holds_open(2));
    EXPECT_EQ(fill_clusters()[0], 1u);
    EXPECT_EQ(fill_clusters().size(), size_t(BATCH - 1));
    EXPECT_EQ(modified_count(), 2u);

    ASSERT_OK(bp_cluster_view_flush(view, log));
    EXPECT_TRUE(fill_clusters().empty());
    EXPECT_EQ(modified_count(), 0u);
    EXPECT_EQ(modified_mark(), 0u);
    EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, 1));
    EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, 2));
    // The written clusters' closes are released; the unused ones are closed
    // and leave with the journal's next flush.
    for (uint32_t n = 1; n <= BATCH; n++) EXPECT_FALSE(journal_holds_open(n)) << n;
    EXPECT_EQ(sj->clusters.count(1), 0u);
    EXPECT_EQ(sj->clusters.count(2), 0u);
    ASSERT_OK(bp_session_journal_flush(sj, log));
    EXPECT_TRUE(sj->clusters.empty());
    EXPECT_EQ(journal_on_disk(), std::vector<uint32_t>{});
    // Both clusters are on disk.
    close_cache();
    open_cache();
    for (uint32_t n : {1u, 2u}) {
        k = get(n);
        ASSERT_NE(k, nullptr);
        EXPECT_GE(bp_cluster_find_blocklet(k, a.hash.data()), 0) << n;
        put(k);
    }
}

TEST_F(View, FlushWithNothingModifiedTouchesNothing) {
    bp_cluster_t *k = get(1);
    ASSERT_NE(k, nullptr);
    store(k, blocklet(1));
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, k, 0));
    ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1}));
    // An unmodified check-in records nothing.
    k = get(1);
    put(k);
    EXPECT_EQ(modified_count(), 0u);
    g_disk_calls = 0;
    g_fail_errno = 0;
    ml_array_file_set_fault(count_calls);
    ASSERT_OK(bp_cluster_view_flush(view, log));
    ml_array_file_set_fault(nullptr);
    EXPECT_EQ(g_disk_calls.load(), 0);
    EXPECT_TRUE(sj->clusters.empty());
}

// Liberation through the view: a cluster whose counts the filter changed is
// recorded for the flush (and closed by it); an unchanged or busy one is
// not.
TEST_F(View, LiberationRecordsTheClustersItChanged) {
    for (uint32_t n : {1u, 2u}) {
        bp_cluster_t *k = get(n);
        ASSERT_NE(k, nullptr);
        store(k, blocklet(10 * n));
        store(k, blocklet(10 * n + 1));
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, k, 0));
    }
    ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, {1, 2}));
    ASSERT_OK(bp_cluster_cache_empty(cache, log));
    // The filter drops slot 1 of cluster 2 only.
    struct Drop {
        static bool apply(void *, bp_cluster_t *c, bp_statistics_t *s, ml_log *l) {
            if (bp_cluster_get_number(c) != 2 || bp_cluster_get_blocklet_reference_count(c, 1) == 0) return false;
            bp_cluster_set_reference_count(c, l, s, 1, 0, nullptr);
            return true;
        }
    };
    bp_cluster_liberation_filter_t filter{Drop::apply, nullptr};
    bool modified = true, cached = true;
    ASSERT_OK(bp_cluster_view_liberate_cluster(view, &filter, log, 1, nullptr, true, &modified, &cached));
    EXPECT_FALSE(modified);
    EXPECT_EQ(modified_count(), 0u);
    bp_cluster_t *held = get(2, 0);
    ASSERT_OK(bp_cluster_view_liberate_cluster(view, &filter, log, 2, nullptr, true, &modified, &cached));
    EXPECT_FALSE(modified);
    EXPECT_EQ(modified_count(), 0u);
    put(held);
    // Cached by that check-out already: changed in place.
    ASSERT_OK(bp_cluster_view_liberate_cluster(view, &filter, log, 2, nullptr, true, &modified, &cached));
    EXPECT_TRUE(modified);
    EXPECT_FALSE(cached);
    EXPECT_EQ(modified_count(), 1u);
    ASSERT_OK(bp_cluster_view_flush(view, log));
    EXPECT_EQ(modified_count(), 0u);
    EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, 2));
    ASSERT_OK(bp_cluster_cache_empty(cache, log));
    bp_cluster_t *k = get(2, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_reference_count(k, 1), 0u);
    EXPECT_EQ(bp_cluster_get_blocklet_reference_count(k, 0), 1u);
    put(k);
}

// A flush whose writes fail keeps its clusters recorded (in the view and
// in the session journal, whose close waits for them). The file whose
// write failed takes no change until it is opened again: the retried
// flush is refused naming that first failure, writes nothing and keeps
// them recorded still; the close answers the failure. Opened again from
// the disk, the cache takes the blocklet and a flush writes it.
TEST_F(View, FailedFlushKeepsItsClustersForTheRetry) {
    Blocklet a = blocklet(1);
    bool matched = false;
    bp_cluster_t *k = fill(a, false, &matched);
    ASSERT_NE(k, nullptr);
    store(k, a);
    put(k);
    g_fail_errno = EIO;
    ml_array_file_set_fault(count_calls);
    int32_t code = 0;
    const std::string first = take(bp_cluster_view_flush(view, log), &code);
    EXPECT_NE(first, "");
    EXPECT_EQ(modified_count(), 1u);
    EXPECT_EQ(modified_mark(), 1u);
    EXPECT_EQ(sj->clusters.count(1), 1u);  // its close waits for the data
    g_fail_errno = 0;
    g_disk_calls = 0;
    const std::string retry = take(bp_cluster_view_flush(view, log));
    EXPECT_NE(retry.find("opened again: pwrite of \"" + pool), std::string::npos) << retry;
    EXPECT_NE(retry.find("Input/output error"), std::string::npos) << retry;
    EXPECT_EQ(g_disk_calls.load(), 0) << "the refused flush wrote";
    ml_array_file_set_fault(nullptr);
    EXPECT_EQ(modified_count(), 1u);
    EXPECT_FALSE(bp_cluster_cache_is_cluster_clean(cache, 1));
    EXPECT_EQ(sj->clusters.count(1), 1u);
    // The close: nothing is freed before it, and the cache's close answers
    // the failure.
    EXPECT_OK(bp_cluster_view_return_fill_clusters(view, log));
    bp_cluster_view_destroy(view);
    view = nullptr;
    take(bp_session_journal_destroy(sj, log));
    sj = nullptr;
    const std::string closed = take(bp_cluster_cache_close(cache, log));
    EXPECT_NE(closed.find("opened again: pwrite of"), std::string::npos) << closed;
    cache = nullptr;
    open_cache();
    k = fill(a, false, &matched);
    ASSERT_NE(k, nullptr);
    const uint32_t n = bp_cluster_get_number(k);
    if (bp_cluster_find_blocklet(k, a.hash.data()) < 0) store(k, a);
    put(k);
    ASSERT_OK(bp_cluster_view_flush(view, log));
    EXPECT_EQ(modified_count(), 0u);
    EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, n));
    EXPECT_EQ(sj->clusters.count(n), 0u);
    close_cache();
    open_cache();
    k = get(n);
    ASSERT_NE(k, nullptr);
    EXPECT_GE(bp_cluster_find_blocklet(k, a.hash.data()), 0);
    put(k);
}

// At the threshold the clean clusters leave the set; when none is clean,
// the threshold doubles instead.
TEST_F(View, ModifiedSetIsPrunedAtItsThreshold) {
    EXPECT_EQ(prune_threshold(), 1000u);
    set_prune_threshold(4);
    auto modify = [&](uint32_t n) {
        bp_cluster_t *k = get(n);
        ASSERT_NE(k, nullptr);
        store(k, blocklet(n));
        put(k);
    };
    for (uint32_t n = 1; n <= 4; n++) modify(n);
    EXPECT_EQ(modified_count(), 4u);
    ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, range(1, 4)));
    modify(5);
    EXPECT_EQ(modified_count(), 1u);
    EXPECT_EQ(prune_threshold(), 4u);
    for (uint32_t n = 6; n <= 9; n++) modify(n);
    EXPECT_EQ(modified_count(), 5u);
    EXPECT_EQ(prune_threshold(), 8u);
    ASSERT_OK(bp_cluster_view_flush(view, log));
    for (uint32_t n = 5; n <= 9; n++) EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, n)) << n;
}

// Cluster verification's flag update: a table flag the header contradicts
// is corrected once, with one Debug line.
TEST_F(View, UpdateClusterFlagsCorrectsAStaleTableFlag) {
    bp_cluster_t *k = get(1);
    ASSERT_NE(k, nullptr);
    store(k, blocklet(1));
    put(k);
    ASSERT_OK(bp_cluster_view_flush(view, log));
    ASSERT_OK(bp_cluster_table_set_flags(bp_cluster_cache_get_cluster_table(cache), 1, 0x02, true, 0x7C21923D));
    ml_log_set_levels(log, 0xFFFFFFFF, ml_log_level::Debug_3);
    const std::string line =
        "3 Cluster table: cluster 1 flag \"Skipped compaction\" is stale (set) with respect to the header. "
        "Correcting. Internal reference #7916F0E2.";
    for (int round = 0; round < 2; round++) {
        k = get(1, 0);
        ASSERT_NE(k, nullptr);
        EXPECT_OK(bp_cluster_view_update_cluster_flags(view, k, log));
        put(k);
        bool set = true;
        ASSERT_OK(bp_cluster_view_test_flags(view, 1, 0x02, true, &set));
        EXPECT_FALSE(set);
        const std::vector<std::string> now = lines_now();
        EXPECT_EQ(std::count(now.begin(), now.end(), line), 1) << "round " << round;
    }
}

// Several threads of one operation put clusters through the same view
// while it prunes: the flush writes every cluster any of them modified.
TEST_F(View, ThreadsPutThroughOneView) {
    set_prune_threshold(8);
    constexpr uint32_t THREADS = 4, EACH = 6;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < EACH; i++) {
                const uint32_t n = 1 + t * EACH + i;
                bp_cluster_t *k = nullptr;
                EXPECT_OK(bp_cluster_view_get_cluster(view, log, n, BP_CLUSTER_GET_COMPLETE, &k));
                if (k == nullptr) return;
                Blocklet b = blocklet(n);
                EXPECT_TRUE(bp_cluster_add_blocklet(k, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b.data.data(), DATA,
                                                    DATA, b.hash.data(), 0, 1, log));
                EXPECT_OK(bp_cluster_view_put_cluster(view, k, 0));
            }
        });
    for (auto &t : threads) t.join();
    ASSERT_OK(bp_cluster_view_flush(view, log));
    for (uint32_t n = 1; n <= THREADS * EACH; n++) EXPECT_TRUE(bp_cluster_cache_is_cluster_clean(cache, n)) << n;
    EXPECT_EQ(modified_count(), 0u);
}

// A child stores one blocklet per commit through a view (fill cluster,
// check-in, flush) and is killed at every write, sync and rename it makes
// up to its last commit: after the reopen every blocklet of a flush that
// returned reads back intact.
TEST_F(View, KilledChildKeepsEveryFlushedBlocklet) {
    close_cache();
    EXPECT_OK(bp_master_journal_close(master, log));
    master = nullptr;
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    // In memory: a killed child leaves what it wrote in the page cache
    // either way, and the many syncs then cost nothing.
    disk_test::TempDir memory(true);
    const std::string kept = pool;
    pool = memory.dir + "/";
    bp_settings_set_integer(settings, BP_SETTINGS_DIRECT_IO, 0);
    const uint32_t STEPS = disk_test::full_kill_loop() ? 5 : 2;
    auto prepare = [&] {
        std::filesystem::remove_all(pool);
        std::filesystem::create_directories(pool + "journal");
        create_files();
        ASSERT_OK(bp_cluster_table_create(statistics, log, pool.c_str()));
        ASSERT_OK(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str()));
    };
    auto work = [&](const disk_test::Report &report) {
        if (bp_master_journal_open(log, pool.c_str(), settings, statistics, states, (pool + "states.dat").c_str(),
                                   nullptr, &master) != nullptr)
            _exit(2);
        if (bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                    nullptr, true) != nullptr)
            _exit(2);
        hooks.cache = cache;
        if (bp_session_journal_create(settings, log, &hooks, master, &sj) != nullptr) _exit(2);
        if (bp_cluster_view_create(&view, log, cache, settings, statistics, states, sj) != nullptr) _exit(2);
        for (uint32_t s = 1; s <= STEPS; s++) {
            Blocklet b = blocklet(s);
            bool matched = false;
            bp_cluster_t *c = nullptr;
            if (bp_cluster_view_get_fill_cluster(view, log, &b.parsed, false, &c, &matched) != nullptr) _exit(3);
            if (!bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, b.data.data(), DATA, DATA,
                                         b.hash.data(), 0, 1, log))
                _exit(4);
            if (bp_cluster_view_put_cluster(view, c, 0) != nullptr) _exit(5);
            if (bp_cluster_view_flush(view, log) != nullptr) _exit(6);
            report(s);
        }
        // Ends without closing: the closes are the cache's own kill test.
    };
    int refused = 0;
    auto check = [&](const disk_test::KillRun &run, const std::string &where) {
        ASSERT_TRUE(run.killed || run.exit_code == 0) << where << " exit " << run.exit_code;
        int32_t code = 0;
        std::string t = take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                                     nullptr, nullptr, true),
                             &code);
        if (!t.empty()) {
            // The log's open refuses a header that reached its file ahead
            // of the body it names (see the cluster queue's kill test).
            cache = nullptr;
            EXPECT_EQ(code, BP_ERROR_CORRUPT) << where << " " << t;
            refused++;
            return;
        }
        const uint32_t highest = bp_cluster_cache_get_highest_cluster_number(cache);
        for (uint64_t s : run.reports) {
            Blocklet b = blocklet(uint32_t(s));
            bool found = false;
            for (uint32_t n = 1; n <= highest && !found; n++) {
                bp_cluster_t *c = nullptr;
                ASSERT_OK(bp_cluster_cache_get_cluster_no_budget(cache, log, n, BP_CLUSTER_GET_COMPLETE, &c));
                const int64_t slot = bp_cluster_find_blocklet(c, b.hash.data());
                if (slot >= 0) {
                    found = true;
                    std::vector<uint8_t> buffer(DATA + 64);
                    uint32_t got = 0;
                    bp_cluster_context_t *context = bp_cluster_context_create(settings);
                    EXPECT_OK(bp_cluster_get_blocklet_data(c, log, context, uint32_t(slot), buffer.data(),
                                                           buffer.size(), &got));
                    bp_cluster_context_destroy(context);
                    buffer.resize(got);
                    EXPECT_EQ(buffer, b.data) << where << " blocklet " << s;
                }
                ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
            }
            EXPECT_TRUE(found) << where << " blocklet " << s;
        }
        EXPECT_OK(bp_cluster_cache_close(cache, log));
        cache = nullptr;
        // The journal the child left opens again for recovery.
        EXPECT_OK(bp_master_journal_open(log, pool.c_str(), settings, statistics, states,
                                         (pool + "states.dat").c_str(), nullptr, &master));
        EXPECT_OK(bp_master_journal_close(master, log));
        master = nullptr;
    };
    prepare();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), size_t(STEPS));
    check(full, "not killed");
    if (getenv("VIEW_KILL_NAMES") != nullptr)
        for (size_t i = 0; i < full.names.size(); i++) printf("%zu %s\n", i + 1, full.names[i].c_str());
    for (const disk_test::KillPoint &k : disk_test::kill_points(full)) {
        const std::string where = "point " + std::to_string(k.at) + (k.tear ? " torn " : " ") + full.names[k.at - 1];
        prepare();
        check(disk_test::kill_run(k.at, k.tear, work), where);
        if (HasFailure()) return;
    }
    if (refused > 0) printf("cache open refused %d of the killed runs (header ahead of its body)\n", refused);
    pool = kept;
}

}  // namespace
