// Blocklet comparison and compaction for reuse through a cluster view over a
// disk-backed cluster cache, with a real blocklet index: stored blocklets
// compared by data and by full hash (a blocklet with itself needing no
// cluster, a missing one being corruption); compaction dropping exactly the index entries of the
// blocklets it dropped, leaving the index alone when compaction is refused
// or the cluster is busy, and the data of the kept blocklets intact.
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/blob/bp_compare_blocklets.h"

#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 4000;
constexpr uint32_t SLOTS = 6;

class Reuse : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(false);
        open_view();
        open_memory_index(&index);
    }
    void TearDown() override {
        if (index != nullptr) {
            EXPECT_EQ(take(bp_index_close(index, log)), "");
        }
        CacheFixture::TearDown();
    }
    // Cluster n: blocklet i holds data_of(n, i) (blocklet 5 of cluster 2
    // repeats blocklet 0 of cluster 1), every one indexed, counts 1.
    static std::vector<uint8_t> data_of(uint32_t n, uint32_t i) {
        if (n == 2 && i == 5) return data_of(1, 0);
        return cluster_test::noise(DATA, n * 100 + i);
    }
    void store(uint32_t n) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < SLOTS; i++) {
            std::vector<uint8_t> d = data_of(n, i);
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), 0, 1, log));
            bp_cycle_lock lock;
            bp_index_lock_blocklet(index, log, &lock, h.data());
            EXPECT_EQ(take(bp_index_add_entry(index, log, &lock, n, h.data())), "");
            bp_index_unlock(index, log, &lock);
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        settle({n});
    }
    void settle(const std::vector<uint32_t> &clusters) {
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, clusters)), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    std::vector<uint8_t> hash(uint32_t n, uint32_t i) { return digest(data_of(n, i)); }
    uint64_t key(uint32_t n, uint32_t i) { return bp_cycle_lock_key_of(hash(n, i).data()); }
    bool indexed(uint32_t n, uint32_t i) {
        std::vector<uint8_t> h = hash(n, i);
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        EXPECT_EQ(take(bp_index_lookup(index, log, &lock, nullptr, h.data(), cache_test::accept_cluster, &n, &found, &got)), "");
        bp_index_unlock(index, log, &lock);
        return found;
    }
    void unreference(uint32_t n, const std::vector<uint32_t> &slots) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i : slots) {
            bool too_low = false;
            bp_cluster_decrement_reference_count(c, statistics, log, i, 1, nullptr, &too_low);
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        settle({n});
    }
    std::string compare(bool data, uint32_t ca, uint64_t ka, uint32_t cb, uint64_t kb, bool *equal,
                        int32_t *code = nullptr) {
        return take(compare_blocklet_data(bp_settings_get_signature_id(settings), view, log, data, ca, ka, cb, kb,
                                          equal),
                    code);
    }

    bp_index *index = nullptr;
};

TEST_F(Reuse, StoredBlockletsCompareByDataOrByFullHash) {
    store(1);
    store(2);
    struct Case {
        bool data;
        uint32_t ca, sa, cb, sb;
        bool equal;
    } cases[] = {
        {true, 1, 0, 2, 5, true},  // one blocklet stored in two clusters
        {false, 1, 0, 2, 5, true},
        {false, 1, 0, 1, 1, false},
        {true, 1, 1, 1, 2, false},
        {false, 1, 3, 1, 3, true},
        {true, 2, 4, 1, 4, false},
    };
    for (const Case &k : cases) {
        bool equal = !k.equal;
        EXPECT_EQ(compare(k.data, k.ca, key(k.ca, k.sa), k.cb, key(k.cb, k.sb), &equal), "");
        EXPECT_EQ(equal, k.equal) << k.data << " " << k.ca << "/" << k.sa << " " << k.cb << "/" << k.sb;
    }
    // With itself: equal without a cluster (number 99 does not exist).
    bool equal = false;
    EXPECT_EQ(compare(true, 99, 7, 99, 7, &equal), "");
    EXPECT_TRUE(equal);
    // A missing blocklet is corruption, by data and by hash.
    for (bool data : {true, false}) {
        int32_t code = 0;
        std::string t = compare(data, 1, key(1, 0), 1, 0x1234, &equal, &code);
        EXPECT_EQ(code, BP_ERROR_CORRUPT) << t;
        EXPECT_NE(t.find(data ? "#3EDE42C1" : "#62649B2E"), std::string::npos) << t;
        EXPECT_NE(t.find("does not contain blocklet with partial hash 1234"), std::string::npos) << t;
    }
    // Every cluster went back: both can be held again.
    for (uint32_t n : {1u, 2u}) {
        bp_cluster_t *c = nullptr;
        ASSERT_EQ(take(bp_cluster_cache_get_cluster_no_budget(cache, log, n, BP_CLUSTER_GET_TRY, &c)), "");
        ASSERT_NE(c, nullptr) << n;
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
    }
}

TEST_F(Reuse, CompactionDropsTheIndexEntriesOfTheDroppedBlockletsOnly) {
    store(1);
    unreference(1, {1, 4});
    bool compacted = true;
    uint64_t freed = 0;

    // Refused while compaction is disabled: nothing changes.
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    int32_t code = 0;
    EXPECT_NE(take(bp_compact_cluster_number(index, view, 1, &compacted, &freed, log), &code), "");
    EXPECT_EQ(code, BP_ERROR_AGAIN);
    EXPECT_FALSE(compacted);
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_TRUE(indexed(1, i)) << i;
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);

    // Busy: left alone.
    bp_cluster_t *held = get(1, 0);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(take(bp_compact_cluster_number(index, view, 1, &compacted, &freed, log)), "");
    EXPECT_FALSE(compacted);
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, held, 0)), "");
    // Never allocated: nothing to do, nothing made.
    EXPECT_EQ(take(bp_compare_blocklets_cluster_number(index, view, 77, &freed, &compacted, log)), "");
    EXPECT_FALSE(compacted);
    EXPECT_EQ(bp_cluster_cache_get_highest_cluster_number(cache), 1u);

    EXPECT_EQ(take(bp_compact_cluster_number(index, view, 1, &compacted, &freed, log)), "");
    EXPECT_TRUE(compacted);
    EXPECT_GE(freed, 2u * DATA / 2);
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_EQ(indexed(1, i), i != 1 && i != 4) << i;
    settle({1});

    // The kept blocklets read back whole from disk, by data comparison
    // against a second copy of their data in cluster 2.
    bp_cluster_t *c = get(1, BP_CLUSTER_GET_COMPLETE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(c), SLOTS - 2);
    EXPECT_EQ(bp_cluster_get_unreferenced_count(c), 0u);
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
    store(2);
    bool equal = false;
    EXPECT_EQ(compare(true, 1, key(1, 0), 2, key(2, 5), &equal), "");
    EXPECT_TRUE(equal);

    // A cluster the caller keeps holding after compaction (check-in clear).
    unreference(2, {0});
    ASSERT_EQ(take(bp_cluster_view_get_cluster(view, log, 2, 0, &c)), "");
    ASSERT_EQ(take(bp_compare_blocklets_cluster(index, view, c, &compacted, &freed, log, false)), "");
    EXPECT_TRUE(compacted);
    bp_cluster_t *again = nullptr;
    ASSERT_EQ(take(bp_cluster_cache_get_cluster_no_budget(cache, log, 2, BP_CLUSTER_GET_TRY, &again)), "");
    EXPECT_EQ(again, nullptr);  // still held
    ASSERT_EQ(take(bp_cluster_view_put_cluster(view, c, 0)), "");
    EXPECT_FALSE(indexed(2, 0));
    EXPECT_TRUE(indexed(2, 1));
}

}  // namespace
