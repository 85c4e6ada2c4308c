// Tests of the cluster cache index over real clusters: fullness refused
// once and logged once (one add may pass the capacity), two clusters under
// one key, referenced-only adds and remove-unreferenced, removal of a whole
// cluster, and resizes that keep every entry and never shrink below it.
#include "blockpool/store/cluster/bp_cluster_cache_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "blockpool/store/cluster/bp_blocklet_map.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "common/containers/array.h"

using namespace cluster_test;

namespace {

// Drives the index with clusters built from integer seeds: a seed determines a blocklet's bytes,
// the bytes its digest, and a lookup by that digest returns the numbers of the clusters that hold
// it. The fixture opens the pool and reads the per-cluster capacity first, since index sizes and
// the fullness test are worked out from it. A test calls create before it adds or finds anything,
// then compares the pair count and the lookups after each change. Clusters and index live until
// TearDown, so a test can remove or add again a cluster it made earlier.
constexpr uint32_t kHitCount = 70;

class CacheIndex : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
        capacity_ = bp_cluster_get_capacity(settings, states);
    }
    // The fixture owns every cluster the helper made and the index. The null check covers a test
    // that ends before an index exists.
    void TearDown() override {
        for (bp_cluster_t *c : clusters_) bp_cluster_destroy(c);
        if (index_ != nullptr) bp_cluster_cache_index_destroy(index_);
        Fixture::TearDown();
    }
    // The argument counts clusters, not entries: create(1) gives an index with room for capacity_
    // entries.
    void create(uint64_t header_cache_capacity) {
        ASSERT_EQ(bp_cluster_cache_index_create(settings, states, log, statistics, header_cache_capacity, &index_),
                  nullptr);
    }
    static std::vector<uint8_t> data(uint32_t seed) {
        std::vector<uint8_t> d(64);
        for (uint32_t i = 0; i < 64; i++) d[i] = uint8_t(seed * 7 + i);
        // Writing the whole seed over the first four bytes keeps blocklets distinct. The fill
        // alone repeats, because seed * 7 is cut to a byte: seeds 0 and 256 give the same pattern.
        memcpy(d.data(), &seed, 4);
        return d;
    }
    // A cluster whose slot i holds data(seeds[i]) with reference count refs(i).
    bp_cluster_t *cluster(uint32_t number, const std::vector<uint32_t> &seeds,
                          uint32_t (*refs)(uint32_t) = [](uint32_t) { return 1u; }) {
        bp_cluster_t *c = bp_cluster_create(number, true, settings, states);
        for (uint32_t i = 0; i < seeds.size(); i++) {
            std::vector<uint8_t> d = data(seeds[i]);
            EXPECT_TRUE(bp_cluster_add_blocklet(c, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(),
                                                uint32_t(d.size()), uint32_t(d.size()), digest(d).data(), 0, refs(i),
                                                log));
        }
        // Kept in creation order, so clusters_[0] is the first cluster a test made and back() the
        // latest.
        clusters_.push_back(c);
        return c;
    }
    static std::vector<uint32_t> range(uint32_t first, uint32_t count) {
        std::vector<uint32_t> s;
        for (uint32_t i = 0; i < count; i++) s.push_back(first + i);
        return s;
    }
    std::vector<uint32_t> find(uint32_t seed) {
        array *a = array_create(4);
        array_set_length(a, 0);
        uint32_t n = bp_cluster_cache_index_find(index_, statistics, digest(data(seed)).data(), a);
        // The numbers are copied out before the array is destroyed. The array's length decides how
        // many, and the check below holds the call's return value to the same count.
        std::vector<uint32_t> out(static_cast<uint32_t *>(array_get_data(a)),
                                  static_cast<uint32_t *>(array_get_data(a)) + array_get_length(a));
        EXPECT_EQ(n, out.size());
        array_destroy(a);
        return out;
    }
    bp_cluster_cache_index_t *index_ = nullptr;
    std::vector<bp_cluster_t *> clusters_;
    // Blocklets one cluster can hold, which is also the number of index entries allowed per
    // cluster of header cache.
    uint32_t capacity_ = 0;
};

TEST_F(CacheIndex, FullRefusesWholeAddsAndLogsOnce) {
    create(1);
    ASSERT_EQ(bp_cluster_cache_index_get_capacity(index_), capacity_);
    // One entry short of the capacity, so the index still takes the next add.
    bp_cluster_cache_index_add_cluster(index_, cluster(1, range(0, capacity_ - 1)), true);
    EXPECT_FALSE(bp_cluster_cache_index_is_full(index_));
    // One add below the capacity may take the map past it.
    bp_cluster_cache_index_add_cluster(index_, cluster(2, range(100000, 5)), true);
    // An add that starts below the capacity goes in whole: (capacity_ - 1) + 5 = capacity_ + 4.
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), uint64_t(capacity_) + 4);
    // Two refused adds in a row, so that the count of one log line below proves the second refusal
    // stays silent.
    bp_cluster_cache_index_add_cluster(index_, cluster(3, range(200000, 3)), true);
    bp_cluster_cache_index_add_cluster(index_, cluster(4, range(300000, 3)), true);
    EXPECT_TRUE(bp_cluster_cache_index_is_full(index_));
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), uint64_t(capacity_) + 4);
    EXPECT_EQ(count_lines("Cluster cache index is full."), 1);
    EXPECT_EQ(count_lines("6 Cluster cache index is full."), 1);
    EXPECT_EQ(find(200000), std::vector<uint32_t>{});
    // Seed 100004 is the last of cluster 2's five, so finding it shows that the add was not cut
    // off at the capacity.
    EXPECT_EQ(find(100004), std::vector<uint32_t>{2});
    // The mark stays once set, even after room is made.
    bp_cluster_cache_index_remove_cluster(index_, clusters_[0]);
    EXPECT_TRUE(bp_cluster_cache_index_is_full(index_));
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(CacheIndex, TwoClustersUnderOneKeyAndHitCount) {
    create(4);
    // Seed 3 goes into both clusters, which makes 3 + 2 = 5 pairs under only four keys.
    bp_cluster_cache_index_add_cluster(index_, cluster(7, {1, 2, 3}), true);
    bp_cluster_cache_index_add_cluster(index_, cluster(9, {3, 4}), true);
    EXPECT_EQ(find(3), (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(find(1), std::vector<uint32_t>{7});
    // The statistic counts lookups that hit, not clusters returned: find(3) gave two numbers and
    // find(1) gave one, yet the total is 2. The miss that follows leaves it alone.
    EXPECT_EQ(bp_statistics_get(statistics, kHitCount), 2);
    EXPECT_EQ(find(99), std::vector<uint32_t>{});
    EXPECT_EQ(bp_statistics_get(statistics, kHitCount), 2);
    // Adding the same cluster again stores nothing twice.
    bp_cluster_cache_index_add_cluster(index_, clusters_[1], true);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 5u);
    bp_cluster_cache_index_remove_cluster(index_, clusters_[0]);
    EXPECT_EQ(find(3), std::vector<uint32_t>{9});
    // Removing cluster 7 takes its three pairs, 5 - 3 = 2. Cluster 9 keeps its own pair under the
    // shared key.
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 2u);
}

TEST_F(CacheIndex, ReferencedOnlyAddsAndRemoveUnreferencedKeepReferencedPairs) {
    create(4);
    // Reference count 0 for even slots and 1 for odd ones, so of seeds 10 to 15 only 11, 13 and 15
    // are referenced.
    auto odd_referenced = [](uint32_t i) { return i % 2; };
    bp_cluster_t *c = cluster(5, range(10, 6), odd_referenced);
    bp_cluster_cache_index_add_cluster(index_, c, false);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 3u);
    EXPECT_EQ(find(10), std::vector<uint32_t>{});
    EXPECT_EQ(find(11), std::vector<uint32_t>{5});

    // Adding all slots over the three pairs already held brings in just the unreferenced ones, 3 +
    // 3 = 6.
    bp_cluster_cache_index_add_cluster(index_, c, true);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 6u);
    bp_cluster_cache_index_remove_unreferenced(index_, c);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 3u);
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(find(10 + i), i % 2 ? std::vector<uint32_t>{5} : std::vector<uint32_t>{}) << i;
    // A range names slots: only slots 2..3 (slot 3 referenced).
    bp_cluster_cache_index_remove_cluster(index_, c);
    bp_cluster_cache_index_add_range(index_, c, 2, 2, false);
    // Slot 2 has no references and is skipped. Slot 3 holds seed 13, the one pair added.
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), 1u);
    EXPECT_EQ(find(13), std::vector<uint32_t>{5});
}

TEST_F(CacheIndex, ResizeKeepsEveryEntryAndNeverShrinksBelowIt) {
    create(2);
    for (uint32_t n = 1; n <= 3; n++)
        bp_cluster_cache_index_add_cluster(index_, cluster(n, range(n * 1000, 300)), true);
    const uint64_t held = bp_cluster_cache_index_get_count(index_);
    // The resize checks below rest on all 3 * 300 pairs being held, so the test stops here if any
    // add was refused.
    ASSERT_EQ(held, 900u);
    // Looks up all 900 seeds and wants exactly the one owning cluster for each, so a pair lost,
    // duplicated or moved to another cluster by a resize shows up.
    auto all_found = [&] {
        for (uint32_t n = 1; n <= 3; n++)
            for (uint32_t i = 0; i < 300; i++)
                if (find(n * 1000 + i) != std::vector<uint32_t>{n}) return false;
        return true;
    };
    uint64_t memory = bp_cluster_cache_index_get_memory_size(index_);
    ASSERT_EQ(bp_cluster_cache_index_resize(log, index_, settings, states, 10), nullptr);
    EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), 10ull * capacity_);
    EXPECT_GT(bp_cluster_cache_index_get_memory_size(index_), memory);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), held);
    EXPECT_TRUE(all_found());
    // Smaller than the entries held: the capacity stays at the count.
    ASSERT_EQ(bp_cluster_cache_index_resize(log, index_, settings, states, 0), nullptr);
    // Asked for room for 0 clusters, the index settles at 900, the entries it holds, instead of
    // dropping any.
    EXPECT_EQ(bp_cluster_cache_index_get_capacity(index_), held);
    EXPECT_EQ(bp_cluster_cache_index_get_count(index_), held);
    EXPECT_TRUE(all_found());
    // Now at capacity: a further add is refused.
    bp_cluster_cache_index_add_cluster(index_, cluster(4, {5}), true);
    // With 900 entries and a capacity of 900 the index is no longer below its capacity, so even a
    // single blocklet is turned away.
    EXPECT_EQ(find(5), std::vector<uint32_t>{});
    EXPECT_EQ(bp_cluster_get_number(clusters_.back()), 4u);
    // The memory estimate per cluster bounds the real map.
    EXPECT_LE(bp_blocklet_map_estimate_memory_size(capacity_), bp_cluster_cache_index_memory_per_cluster(settings, states));
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
