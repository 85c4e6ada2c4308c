// Tests of the index side of cluster repair over a real index in the three
// kinds of cycle form (on disk, Hybrid, in memory): another good copy found
// while the damaged cluster and clusters without the blocklet are skipped
// (their entries deleted at unlock); an entry re-pointed once, kept when it
// was noted stale, and still there after reopening; the cycle held while
// locked; repairs on several threads while cycles split.
#include "blockpool/store/index/bp_index_repair.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "blockpool/store/index/bp_index_tree.h"

namespace {

namespace fs = std::filesystem;

struct Hash {
    uint8_t bytes[16] = {};
    explicit Hash(uint64_t key) { bp_le_put64(bytes, key); }
};

// The cluster store's side in miniature: which clusters hold a good copy,
// which no longer hold the blocklet at all; every cluster asked is recorded.
struct Clusters {
    std::set<uint32_t> good, gone;
    std::vector<uint32_t> asked;
    bp::RepairIndex *index = nullptr;
};

ml_error_stack *good_copy(void *user, ml_log *, void *blocklet, uint32_t cluster, bool *matched) {
    auto *c = static_cast<Clusters *>(user);
    c->asked.push_back(cluster);
    *matched = c->good.count(cluster) != 0;
    if (c->gone.count(cluster) != 0) c->index->note_stale(static_cast<uint8_t *>(blocklet), cluster);
    return nullptr;
}

class IndexRepair : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        set(BP_SETTINGS_INDEX_MIN_SIZE, 0);
        dir = tmp.dir + "/index/";
    }
    void TearDown() override {
        if (index != nullptr) EXPECT_OK(bp_index_close(index, log));
        Fixture::TearDown();
    }
    void open(uint32_t mode, uint64_t cycles) {
        ASSERT_OK(bp_index_create(&index, st, nullptr, dir, settings, mode));
        bool created = false;
        ASSERT_OK(bp_index_open(index, log, cycles * bp_cycle_size(settings), &created));
    }
    void close() {
        ASSERT_OK(bp_index_close(index, log));
        index = nullptr;
    }
    void add(uint64_t key, uint32_t cluster) {
        Hash h(key);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.bytes);
        EXPECT_OK(bp_index_add_entry(index, log, &lock, cluster, h.bytes));
        bp_index_unlock(index, log, &lock);
    }
    bool holds(uint64_t key, uint32_t cluster) {
        Hash h(key);
        bp::IndexRepairSide side(index, log);
        side.lock(h.bytes);
        bool found = false;
        EXPECT_OK(side.find_for_verify(cluster, h.bytes, &found));
        side.unlock();
        return found;
    }

    std::string dir;
    bp_index *index = nullptr;
};

constexpr uint32_t kModes[] = {BP_INDEX_CACHE_DISK, BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_MEMORY};

TEST_F(IndexRepair, FindsAnotherGoodCopySkippingTheDamagedCluster) {
    const uint64_t key = 0x5A5A000011112222ull;
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir);
        open(mode, 2);
        for (uint32_t c : {5u, 7u, 9u}) add(key, c);
        add(key + 1, 11);  // another key of the same cycle or not: never asked about
        Hash h(key);
        bp::IndexRepairSide side(index, log);
        Clusters clusters;
        clusters.index = &side;
        clusters.gone = {7};
        side.lock(h.bytes);
        EXPECT_TRUE(side.is_locked());
        // No good copy outside the damaged cluster 5: every other candidate
        // is asked, the damaged one never.
        clusters.good = {5};
        bool found = true;
        uint32_t cluster = 1;
        ASSERT_OK(side.find_other_copy(nullptr, 5, h.bytes, good_copy, &clusters, &found, &cluster));
        EXPECT_FALSE(found);
        EXPECT_EQ(cluster, 0u);
        EXPECT_EQ(std::set<uint32_t>(clusters.asked.begin(), clusters.asked.end()), (std::set<uint32_t>{7, 9}));
        clusters.good = {5, 9};
        clusters.asked.clear();
        ASSERT_OK(side.find_other_copy(nullptr, 5, h.bytes, good_copy, &clusters, &found, &cluster));
        EXPECT_TRUE(found);
        EXPECT_EQ(cluster, 9u);
        EXPECT_EQ(std::count(clusters.asked.begin(), clusters.asked.end(), 5u), 0);
        side.unlock();
        EXPECT_FALSE(side.is_locked());
        // The entry of the cluster that lost the blocklet went at unlock.
        EXPECT_FALSE(holds(key, 7));
        EXPECT_TRUE(holds(key, 5));
        EXPECT_TRUE(holds(key, 9));
        close();
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(IndexRepair, ReplaceEntryReindexesOnceAndSurvivesAStaleNote) {
    const uint64_t a = 0x0123456789ABCDEFull, b = 0xFEDCBA9876543210ull;
    for (uint32_t mode : kModes) {
        SCOPED_TRACE(mode);
        fs::remove_all(dir);
        open(mode, 2);
        add(b, 4);
        uint64_t before = bp_index_get_entry_count(index);
        {
            Hash h(a);
            bp::IndexRepairSide side(index, log);
            side.lock(h.bytes);
            bool found = true;
            ASSERT_OK(side.find_for_verify(3, h.bytes, &found));
            EXPECT_FALSE(found);
            // Pointed at cluster 3 twice: one entry.
            ASSERT_OK(side.replace_entry(3, h.bytes));
            ASSERT_OK(side.replace_entry(3, h.bytes));
            ASSERT_OK(side.find_for_verify(3, h.bytes, &found));
            EXPECT_TRUE(found);
            side.unlock();
        }
        EXPECT_EQ(bp_index_get_entry_count(index), before + 1);
        {
            // An entry a lookup found stale and the repair re-points to the
            // same cluster is kept; the destructor unlocks.
            Hash h(b);
            bp::IndexRepairSide side(index, log);
            side.lock(h.bytes);
            side.note_stale(h.bytes, 4);
            ASSERT_OK(side.replace_entry(4, h.bytes));
        }
        EXPECT_TRUE(holds(b, 4));
        close();
        open(mode, 2);
        EXPECT_TRUE(holds(a, 3));
        EXPECT_TRUE(holds(b, 4));
        EXPECT_EQ(bp_index_get_entry_count(index), before + 1);
        close();
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

// An add under the lock that splits the cycle moves half the keys to the
// new cycle: a replace of such a key under the old lock would put it where
// no lookup finds it, and is refused.
TEST_F(IndexRepair, ReplaceOfAKeyTheSplitMovedAwayIsRefused) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 25);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 30);
    open(BP_INDEX_CACHE_MEMORY, 1);
    Hash moved(0x0000000000000001ull);  // bit 63 clear: the right half
    bp::IndexRepairSide side(index, log);
    side.lock(moved.bytes);
    for (uint64_t i = 1; bp_index_get_cycle_count(index) == 1 && i < 200; i++) {
        Hash h(i << 40);
        ASSERT_OK(bp_index_add_entry(index, log, side.cycle_lock(), uint32_t(i), h.bytes));
    }
    ASSERT_EQ(bp_index_get_cycle_count(index), 2u);
    uint64_t entries = bp_index_get_entry_count(index);
    int32_t code = 0;
    std::string text = disk_test::take(side.replace_entry(3, moved.bytes), &code);
    EXPECT_EQ(code, BP_ERROR_LOGIC);
    EXPECT_NE(text.find("The locked index cycle does not own the hash."), std::string::npos) << text;
    EXPECT_EQ(bp_index_get_entry_count(index), entries);
    side.unlock();
    side.lock(moved.bytes);
    ASSERT_OK(side.replace_entry(3, moved.bytes));
    side.unlock();
    EXPECT_TRUE(holds(0x0000000000000001ull, 3));
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(IndexRepair, LockHoldsTheOwnerCycleUntilUnlock) {
    open(BP_INDEX_CACHE_MEMORY, 4);
    Hash h(0x8000000000000001ull);
    bp::IndexRepairSide side(index, log);
    side.lock(h.bytes);
    bool taken = true;
    std::thread([&] {
        bp_cycle_lock other;
        taken = bp_index_try_lock_blocklet(index, &other, h.bytes);
        if (taken) bp_index_unlock(index, log, &other);
    }).join();
    EXPECT_FALSE(taken);
    EXPECT_TRUE(bp_index_tree_cycle_owns(bp_index_get_tree(index), bp_cycle_lock_get_cycle_number(side.cycle_lock()),
                                         bp_cycle_lock_key_of(h.bytes)));
    side.unlock();
    std::thread([&] {
        bp_cycle_lock other;
        taken = bp_index_try_lock_blocklet(index, &other, h.bytes);
        if (taken) bp_index_unlock(index, log, &other);
    }).join();
    EXPECT_TRUE(taken);
}

// Repairs on four threads while low split thresholds make cycles split:
// every re-pointed entry lands in the cycle that owns its key, once.
TEST_F(IndexRepair, RepairsOnSeveralThreadsWhileCyclesSplit) {
    set(BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD, 25);
    set(BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD, 30);
    open(BP_INDEX_CACHE_MEMORY, 1);
    constexpr uint32_t kThreads = 4, kKeys = 100;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            std::mt19937_64 rng(t + 1);
            bp::IndexRepairSide side(index, log);
            for (uint32_t i = 0; i < kKeys; i++) {
                Hash h(rng());
                // An add may split the cycle and move the key out of it:
                // each repair takes the lock anew.
                for (int twice = 0; twice < 2; twice++) {
                    side.lock(h.bytes);
                    EXPECT_OK(side.replace_entry(t * 1000 + i + 1, h.bytes));
                    side.unlock();
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_GT(bp_index_get_cycle_count(index), 4u);
    EXPECT_EQ(bp_index_get_entry_count(index), uint64_t{kThreads} * kKeys);
    for (uint32_t t = 0; t < kThreads; t++) {
        std::mt19937_64 rng(t + 1);
        for (uint32_t i = 0; i < kKeys; i++) EXPECT_TRUE(holds(rng(), t * 1000 + i + 1));
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
