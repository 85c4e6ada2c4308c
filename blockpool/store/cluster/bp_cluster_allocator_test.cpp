// Cluster allocator and preallocator: the pending stack and resume list in
// the order views see them, MaxClusterCount, an allocation that fails half
// way, threads that never share a number; the preallocator's request
// thresholds, a failed pre-allocation retried by the next wait, the clean-up
// at destruction and the open-time fix of bodies left pre-allocated.
#include "blockpool/store/cluster/bp_cluster_allocator.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_preallocator.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/array.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_failure_points.h"

namespace {

namespace fs = std::filesystem;
using disk_test::take;

std::vector<uint32_t> values(const array *a) {
    std::vector<uint32_t> v(array_get_length(a));
    for (size_t i = 0; i < v.size(); i++) v[i] = *static_cast<uint32_t *>(array_get(a, i));
    return v;
}

struct Numbers {
    Numbers() : a(array_create(sizeof(uint32_t))) {}
    explicit Numbers(const std::vector<uint32_t> &v) : Numbers() {
        for (uint32_t c : v) array_append(a, &c);
    }
    ~Numbers() { array_destroy(a); }
    Numbers(const Numbers &) = delete;
    Numbers &operator=(const Numbers &) = delete;
    array *a;
};

class Allocator : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE, 32);
    }
    void TearDown() override {
        if (allocator != nullptr) bp_cluster_allocator_destroy(allocator);
        if (table != nullptr) EXPECT_OK(bp_cluster_table_close(table));
        EXPECT_EQ(test_capture::messages(), expected_assertions);
        Fixture::TearDown();
    }
    // With a cluster table when reuse is wanted, else fresh numbers only.
    void create(uint32_t maximum, bool reuse) {
        bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, maximum);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS, reuse ? 1 : 0);
        if (reuse) ASSERT_OK(bp_cluster_table_create(statistics, log, dir.dir.c_str()));
        if (reuse) ASSERT_OK(bp_cluster_table_open(&table, statistics, log, dir.dir.c_str(), settings, states, true, 0));
        ASSERT_OK(bp_cluster_allocator_create(&allocator, table, statistics, log, settings));
    }
    std::vector<uint32_t> allocate(uint32_t count, uint32_t *resume = nullptr) {
        Numbers n;
        uint32_t r = 0;
        EXPECT_OK(bp_cluster_allocator_allocate(allocator, count, &r, n.a));
        if (resume != nullptr) *resume = r;
        return values(n.a);
    }
    void give_back(const std::vector<uint32_t> &v, uint32_t current, bool pending) {
        Numbers n(v);
        bp_cluster_allocator_return_clusters(allocator, current, n.a, pending);
    }

    disk_test::TempDir dir{true};
    bp_cluster_table_t *table = nullptr;
    bp_cluster_allocator_t *allocator = nullptr;
    std::vector<std::string> expected_assertions;
};

// A view returns 7, 8, 9 with 8 current: 9 and 7 go on the stack, then 8;
// the next view gets 8, 7, 9 and 8 leaves the resume list without being
// offered as a resume cluster (it is handed out already).
TEST_F(Allocator, PendingStackHandsOutLastReturnedFirst) {
    create(0xFFFFFFFFu, false);
    std::vector<uint32_t> first = allocate(9);
    ASSERT_EQ(first, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    give_back({1, 2, 3, 4, 5, 6}, 0, false);
    give_back({7, 8, 9}, 8, true);
    uint32_t resume = 99;
    EXPECT_EQ(allocate(3, &resume), (std::vector<uint32_t>{8, 7, 9}));
    EXPECT_EQ(resume, 0u);
    // 8 is no longer on the resume list: freed now, it is not offered.
    give_back({8, 7, 9}, 0, false);
    EXPECT_EQ(allocate(1, &resume), (std::vector<uint32_t>{10}));
    EXPECT_EQ(resume, 0u);
    give_back({10}, 0, false);
}

// With the stack full a returned fill cluster is freed and offered again
// as a resume cluster: the greatest entry not above the first number
// handed out, else the oldest entry.
TEST_F(Allocator, ResumeListOffersTheBestPartlyFilledCluster) {
    create(0xFFFFFFFFu, false);
    std::vector<uint32_t> all = allocate(10005);
    ASSERT_EQ(all.size(), 10005u);
    std::vector<uint32_t> stacked{10004};
    for (uint32_t c = 1; c <= 9999; c++) stacked.push_back(c);
    give_back(stacked, 0, true);  // 9999 .. 1, then 10004 on top: full
    for (uint32_t c : {10001u, 10005u, 10002u, 10003u}) give_back({c}, c, true);
    uint32_t resume = 0;
    EXPECT_EQ(allocate(1, &resume), (std::vector<uint32_t>{10004}));
    EXPECT_EQ(resume, 10003u);  // 10001 -> 10002 -> 10003; 10005 is above 10004
    EXPECT_EQ(allocate(1, &resume), (std::vector<uint32_t>{1}));
    EXPECT_EQ(resume, 10001u);  // nothing at or below 1: the oldest entry
    // Everything back; destruction then finds only the stack.
    give_back({10004, 1, 10003, 10001, 10000}, 0, false);
}

// No number above MaxClusterCount; when the pool is full half way through
// an allocation, none of its numbers stays handed out (also one popped
// from the stack) and the array is as it was.
TEST_F(Allocator, MaxClusterCountAndRollbackOnFailure) {
    create(10, true);
    std::vector<uint32_t> got = allocate(8);
    ASSERT_EQ(got.size(), 8u);
    for (uint32_t c : got) EXPECT_LE(c, 10u);
    give_back({got[7]}, 0, true);
    Numbers n({42});
    uint32_t resume = 0;
    int32_t code = 0;
    std::string t = take(bp_cluster_allocator_allocate(allocator, 4, &resume, n.a), &code);
    EXPECT_EQ(code, BP_ERROR_FULL) << t;
    EXPECT_NE(t.find("Blockpool is full."), std::string::npos) << t;
    EXPECT_EQ(values(n.a), (std::vector<uint32_t>{42}));
    // The popped number and the two the table gave are free again.
    std::vector<uint32_t> rest = allocate(3);
    std::set<uint32_t> seen(got.begin(), got.begin() + 7);
    for (uint32_t c : rest) {
        EXPECT_LE(c, 10u);
        EXPECT_TRUE(seen.insert(c).second) << c;
    }
    EXPECT_EQ(seen.size(), 10u);
    t = take(bp_cluster_allocator_allocate(allocator, 1, &resume, n.a), &code);
    EXPECT_EQ(code, BP_ERROR_FULL) << t;
    give_back(std::vector<uint32_t>(seen.begin(), seen.end()), 0, false);
}

// Reusability changes reach the cluster table; a wrong record is corrected.
TEST_F(Allocator, ReusabilityGoesToTheReuseTable) {
    create(100, true);
    ASSERT_OK(bp_cluster_allocator_update_reusable(allocator, 5, false, BP_CLUSTER_TABLE_SET_PLAIN));
    uint8_t flags = 0;
    ASSERT_OK(bp_cluster_table_get_flags(table, 5, &flags));
    EXPECT_EQ(flags & BP_CLUSTER_TABLE_REUSE, BP_CLUSTER_TABLE_REUSE);
    ASSERT_OK(bp_cluster_allocator_correct_reusable(allocator, 5, true));
    ASSERT_OK(bp_cluster_table_get_flags(table, 5, &flags));
    EXPECT_EQ(flags & BP_CLUSTER_TABLE_REUSE, 0);
    EXPECT_EQ(count_lines("incorrectly recorded as not reusable"), 1);
}

// Threads allocate, return (pending or not) and reallocate: no number is
// ever held by two of them at once.
TEST_F(Allocator, ConcurrentViewsNeverShareANumber) {
    create(400, true);
    std::mutex m;
    std::set<uint32_t> held;
    bool clash = false;
    auto view = [&](int seed) {
        uint32_t x = uint32_t(seed) * 2654435761u;
        for (int round = 0; round < 200; round++) {
            x = x * 1103515245u + 12345u;
            Numbers n;
            uint32_t resume = 0;
            ml_error_stack *e = bp_cluster_allocator_allocate(allocator, 1 + (x >> 16) % 5, &resume, n.a);
            if (e != nullptr) {
                ml_error_stack_destroy(e);
                continue;
            }
            std::vector<uint32_t> mine = values(n.a);
            if (resume != 0) mine.push_back(resume);
            {
                std::lock_guard<std::mutex> g(m);
                for (uint32_t c : mine) clash |= !held.insert(c).second || c > 400;
            }
            {
                std::lock_guard<std::mutex> g(m);
                for (uint32_t c : mine) held.erase(c);
            }
            uint32_t current = (x >> 8) % 2 ? mine.front() : 0;
            bp_cluster_allocator_return_clusters(allocator, current, n.a, (x >> 4) % 2);
            if (resume != 0) bp_cluster_allocator_release_cluster(allocator, resume, false);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) threads.emplace_back(view, i + 1);
    for (auto &t : threads) t.join();
    EXPECT_FALSE(clash);
}

TEST_F(Allocator, BadArgumentsAreAssertions) {
    create(100, false);
    uint32_t resume = 0;
    Numbers n;
    array *bytes = array_create(1);
    EXPECT_NE(take(bp_cluster_allocator_allocate(allocator, 0, &resume, n.a)), "");
    EXPECT_NE(take(bp_cluster_allocator_allocate(allocator, 1, &resume, nullptr)), "");
    EXPECT_NE(take(bp_cluster_allocator_allocate(allocator, 1, &resume, bytes)), "");
    bp_cluster_allocator_return_clusters(allocator, 0, bytes, false);
    array_destroy(bytes);
    expected_assertions = {"Asked to allocate 0 clusters.", "Cluster number array is NULL.",
                           "Cluster number array elements are wrong type.",
                           "Array is not an array of cluster numbers."};
    // A number still handed out at destruction.
    allocate(1);
    bp_cluster_allocator_destroy(allocator);
    allocator = nullptr;
    expected_assertions.push_back("Clusters are still allocated.");
}

constexpr uint64_t BODY_SIZE = 65536;

class Preallocator : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        ml_thread_package_init();
        open_pool();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, int64_t(BODY_SIZE));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD, 10);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD, 100);
        pool = dir.dir + "/pool/";
        open_tree();
    }
    void TearDown() override {
        if (pre != nullptr) EXPECT_OK(bp_cluster_preallocator_destroy(pre));
        close_tree();
        test_failure_points::disarm();
        EXPECT_EQ(test_capture::messages(), expected_assertions);
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    void open_tree() {
        ASSERT_OK(bp_cluster_body_tree_create(&tree, nullptr, log, settings, states, statistics, pool.c_str()));
    }
    void close_tree() {
        if (tree != nullptr) EXPECT_OK(bp_cluster_body_tree_destroy(tree, log, false));
        tree = nullptr;
    }
    void create() { ASSERT_OK(bp_cluster_preallocator_create(&pre, log, tree, statistics, settings)); }
    std::string path(uint32_t c) {
        rope *r = bp_cluster_body_tree_get_body_path(tree, c);
        std::string p = rope_cstr(r);
        rope_destroy(r);
        return p;
    }
    // A file pre-allocated and never written: logical size 0, blocks held.
    bool fresh(uint32_t c) {
        struct stat st;
        if (stat(path(c).c_str(), &st) != 0) return false;
        return st.st_size == 0 && st.st_blocks > 0;
    }
    void write_body(uint32_t c) {
        bp_cluster_body_t *body = nullptr;
        ASSERT_OK(bp_cluster_body_create_sized("test", 4096, &body));
        memset(bp_cluster_body_get_data(body), 0x5A, 4096);
        int64_t pending = 0;
        ASSERT_OK(bp_cluster_body_tree_write(tree, log, c, body, false, &pending));
        bp_cluster_body_destroy(body);
    }

    disk_test::TempDir dir;
    std::string pool;
    bp_cluster_body_tree_t *tree = nullptr;
    bp_cluster_preallocator_t *pre = nullptr;
    std::vector<std::string> expected_assertions;
};

// Low 10, high 100, no bodies yet: body 5 asks up to 105; 50 asks nothing
// more; 96 raises the request to 196. Destruction removes the unused bodies
// and keeps a written one.
TEST_F(Preallocator, RequestsFollowTheThresholds) {
    create();
    struct Step {
        uint32_t wait, requested;
    };
    for (Step s : {Step{5, 105}, Step{50, 105}, Step{96, 196}}) {
        ASSERT_OK(bp_cluster_preallocator_wait(pre, s.wait));
        EXPECT_EQ(bp_cluster_preallocator_get_requested(pre), s.requested) << s.wait;
        EXPECT_GE(bp_cluster_preallocator_get_prepared(pre), s.wait);
        EXPECT_TRUE(fresh(s.wait)) << s.wait;
    }
    write_body(3);
    ASSERT_OK(bp_cluster_preallocator_destroy(pre));
    pre = nullptr;
    EXPECT_TRUE(fs::exists(path(3)));
    EXPECT_EQ(fs::file_size(path(3)), 4096u);
    for (uint32_t c : {1u, 4u, 105u, 196u}) EXPECT_FALSE(fs::exists(path(c))) << c;
}

// MaxClusterCount caps the request; a number above it is an assertion.
TEST_F(Preallocator, RequestsStopAtMaxClusterCount) {
    bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, 50);
    create();
    ASSERT_OK(bp_cluster_preallocator_wait(pre, 45));
    EXPECT_EQ(bp_cluster_preallocator_get_requested(pre), 50u);
    ASSERT_OK(bp_cluster_preallocator_wait(pre, 50));
    EXPECT_NE(take(bp_cluster_preallocator_wait(pre, 51)), "");
    EXPECT_NE(take(bp_cluster_preallocator_wait(pre, 0)), "");
    expected_assertions = {"Too many clusters.", "Bad cluster number 0"};
}

// A full disk fails the wait with the thread's error (logged once at
// level 7); the next wait drops it and the thread succeeds.
TEST_F(Preallocator, FailedPreallocationIsRetriedByTheNextWait) {
    test_failure_points::arm("CLUSTER_BODY_ALLOCATE", 1, ENOSPC);
    test_failure_points::arm("CLUSTER_BODY_ALLOCATE", 1, ENOSPC);
    create();
    int32_t code = 0;
    std::string t = take(bp_cluster_preallocator_wait(pre, 5), &code);
    EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
    EXPECT_NE(t.find("Preallocation failed for cluster 1 with count 105."), std::string::npos) << t;
    EXPECT_EQ(count_lines("7 "), 1);
    EXPECT_FALSE(fs::exists(path(1)));
    ASSERT_OK(bp_cluster_preallocator_wait(pre, 5));
    EXPECT_TRUE(fresh(105));
}

TEST_F(Preallocator, DisabledIsAnAssertion) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD, 0);
    EXPECT_NE(take(bp_cluster_preallocator_create(&pre, log, tree, statistics, settings)), "");
    EXPECT_EQ(pre, nullptr);
    expected_assertions = {"Do not instantiate the preallocator if it is disabled."};
}

// At open, bodies at the top that were pre-allocated and never written are
// removed from the highest down to the first written one, and the body
// count follows; an empty file with no blocks stops the walk too.
TEST_F(Preallocator, FixUnusedAtOpen) {
    for (uint32_t c = 1; c <= 3; c++) write_body(c);
    ASSERT_OK(bp_cluster_body_tree_preallocate(tree, log, 4, 4, BODY_SIZE));
    close_tree();  // the set of pre-allocated bodies is forgotten
    open_tree();
    ASSERT_EQ(bp_cluster_body_tree_get_body_count(tree), 7u);
    ASSERT_OK(bp_cluster_preallocator_fix_unused(tree, log));
    for (uint32_t c = 4; c <= 7; c++) EXPECT_FALSE(fs::exists(path(c))) << c;
    for (uint32_t c = 1; c <= 3; c++) EXPECT_TRUE(fs::exists(path(c))) << c;
    EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), 3u);
    EXPECT_EQ(count_lines("6 Cluster body 7 pre-allocated but unused. Fixed."), 1);
    EXPECT_EQ(count_lines("pre-allocated but unused. Fixed."), 4);
    EXPECT_EQ(count_lines("6 Unused pre-allocated cluster bodies found. 4 were fixed."), 1);
    // Nothing to fix: no message. An empty file without blocks ends the walk.
    clear_lines();
    ASSERT_OK(bp_cluster_body_tree_preallocate(tree, log, 4, 2, BODY_SIZE));
    std::ofstream(path(4), std::ios::trunc).close();
    close_tree();
    open_tree();
    ASSERT_OK(bp_cluster_preallocator_fix_unused(tree, log));
    EXPECT_FALSE(fs::exists(path(5)));
    EXPECT_TRUE(fs::exists(path(4)));
    EXPECT_EQ(bp_cluster_body_tree_get_body_count(tree), 4u);
    EXPECT_EQ(count_lines("were fixed"), 1);
}

}  // namespace
