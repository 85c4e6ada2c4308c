// Blocklet filter tests: shards dealt round-robin and sized by the rule,
// a duplicate cluster refused without leaving a half-built filter, clusters
// outside the filter always answering "keep", and application to real
// clusters: members kept at 1, others dropped to 0, a cluster nobody
// references emptied, a blocklet whose probes collide kept. BLOB rows reach
// the filter through add, note and the registered partial BLOBs, from
// several threads at once.
#include "blockpool/store/blob/bp_blocklet_filter.h"

#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_thread.h"

namespace {

class Filter : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        cluster_test::Config c;
        c.hash_function = 11;  // 32-byte hashes: bytes 16 on are not probed
        open_pool(c);
    }
    void TearDown() override {
        for (bp_cluster_t *c : clusters) bp_cluster_destroy(c);
        for (bp_blob_t *b : blobs) bp_blob_destroy(b, log);
        if (filter != nullptr) bp_blocklet_filter_destroy(filter);
        Fixture::TearDown();
    }
    void make(uint64_t capacity, uint64_t factor) {
        ASSERT_EQ(take(bp_blocklet_filter_create(capacity, factor, &filter)), "");
    }
    std::string take(ml_error_stack *e) {
        std::string t = text(e);
        if (e != nullptr) {
            t = std::to_string(ml_error_stack_code(e)) + " " + t;
            ml_error_stack_destroy(e);
        }
        return t;
    }
    // A complete cluster with `slots` blocklets, every count 1; blocklet
    // hashes are hash_of(number, slot).
    bp_cluster_t *cluster(uint32_t number, uint32_t slots) {
        bp_cluster_t *c = bp_cluster_create(number, true, settings, states);
        for (uint32_t i = 0; i < slots; i++) {
            std::vector<uint8_t> d = cluster_test::noise(512, number * 1000 + i);
            std::vector<uint8_t> h = hash_of(number, i);
            EXPECT_TRUE(bp_cluster_add_blocklet(c, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), 512, 512,
                                                h.data(), 0, 1, log));
        }
        clusters.push_back(c);
        return c;
    }
    std::vector<uint8_t> hash_of(uint32_t cluster, uint32_t slot) const {
        return digest(cluster_test::noise(64, cluster * 7919 + slot));
    }
    // A BLOB being stored whose rows name (cluster, slot) pairs; cluster 0
    // rows are pattern rows.
    bp_blob_t *blob(const std::vector<std::pair<uint32_t, uint32_t>> &rows) {
        bp_blob_t *b = bp_blob_create_new(settings, statistics, log, nullptr, nullptr, width(), false);
        uint64_t offset = 0;
        for (auto [cluster, slot] : rows) {
            std::vector<uint8_t> h = hash_of(cluster, slot);
            EXPECT_EQ(take(bp_blob_append_blocklet(b, log, offset, cluster, 0, h.data(), width(), 512, 512,
                                                   cluster == 0 ? uint32_t(BP_BLOB_ROW_PATTERN) : 0u)),
                      "");
            offset += 512;
        }
        blobs.push_back(b);
        return b;
    }
    std::vector<uint32_t> counts(bp_cluster_t *c) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); i++)
            out.push_back(bp_cluster_get_blocklet_reference_count(c, i));
        return out;
    }

    bp_blocklet_filter_t *filter = nullptr;
    std::vector<bp_cluster_t *> clusters;
    std::vector<bp_blob_t *> blobs;
};

TEST_F(Filter, ShardsAreDealtRoundRobinAndSizedByTheRule) {
    make(10, 3);
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < 200; i++) list.push_back(1000 + i * 3);
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, list.data(), list.size(), log)), "");
    EXPECT_EQ(bp_blocklet_filter_get_cluster_count(filter), 200u);
    // 7 x ceil(200 x 3 / 128) bits per shard.
    EXPECT_EQ(bp_blocklet_filter_get_shard_bits(filter), 7u * 5u);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, list[0]), 0);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, list[127]), 127);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, list[128]), 0);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, list[199]), 71);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, 1001), -1);

    // Fewer clusters than shards: one shard each. Without a list, the
    // numbers 0 .. capacity - 1 (the capacity grew to 200).
    uint32_t few[] = {7, 9, 11};
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, few, 3, log)), "");
    EXPECT_EQ(bp_blocklet_filter_get_cluster_count(filter), 3u);
    EXPECT_EQ(bp_blocklet_filter_get_shard_bits(filter), 7u * 3u);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, 11), 2);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, 1000), -1);
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, nullptr, 0, log)), "");
    EXPECT_EQ(bp_blocklet_filter_get_cluster_count(filter), 200u);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, 199), 199 % 128);
    EXPECT_EQ(bp_blocklet_filter_get_shard(filter, 200), -1);
}

TEST_F(Filter, BadInputIsRefusedAndLeavesAFilterThatDropsNothing) {
    bp_blocklet_filter_t *none = nullptr;
    EXPECT_EQ(take(bp_blocklet_filter_create(4, 0, &none)).substr(0, 2), "8 ");
    EXPECT_EQ(none, nullptr);
    make(4, 8);
    uint32_t twice[] = {4, 5, 5};
    std::string t = take(bp_blocklet_filter_build(filter, twice, 3, log));
    EXPECT_EQ(t.substr(0, 2), "8 ") << t;
    EXPECT_NE(t.find("Duplicate cluster number"), std::string::npos) << t;
    EXPECT_EQ(bp_blocklet_filter_get_cluster_count(filter), 0u);
    // Covers nothing: every blocklet is kept and clusters are left alone.
    std::vector<uint8_t> h = hash_of(4, 0);
    EXPECT_TRUE(bp_blocklet_filter_test(filter, h.data(), h.size(), 4));
    bp_cluster_t *c = cluster(4, 3);
    EXPECT_FALSE(bp_blocklet_filter_apply_to_cluster(filter, c, statistics, log));
    EXPECT_EQ(counts(c), (std::vector<uint32_t>{1, 1, 1}));
    // A hash too narrow to probe is refused when noted, kept when tested.
    uint32_t ok[] = {4};
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, ok, 1, log)), "");
    EXPECT_EQ(take(bp_blocklet_filter_note_blocklet(filter, h.data(), 8, 4)).substr(0, 2), "8 ");
    EXPECT_TRUE(bp_blocklet_filter_test(filter, h.data(), 8, 4));
}

TEST_F(Filter, ApplicationKeepsMembersAndDropsTheRest) {
    make(4, 64);
    uint32_t list[] = {3, 4, 6};
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, list, 3, log)), "");
    bp_cluster_t *c3 = cluster(3, 8);
    bp_cluster_t *c4 = cluster(4, 4);
    bp_cluster_t *c5 = cluster(5, 2);  // outside the filter
    bp_cluster_t *c6 = cluster(6, 3);
    // Slot 2 of cluster 3 starts unreferenced and is referenced again.
    bp_cluster_set_reference_count(c3, log, statistics, 2, 0, nullptr);
    bp_blob_t *b = blob({{3, 0}, {3, 2}, {0, 0}, {3, 5}, {5, 1}, {4, 3}, {3, 7}});
    ASSERT_EQ(take(bp_blocklet_filter_add_blob(filter, b, log)), "");
    ASSERT_EQ(take(bp_blocklet_filter_note_blocklet(filter, hash_of(6, 1).data(), width(), 6)), "");

    struct Case {
        uint32_t cluster, slot;
        bool kept;
    } cases[] = {{3, 0, true}, {3, 1, false}, {3, 2, true}, {3, 5, true}, {3, 7, true}, {3, 6, false},
                 {4, 3, true}, {4, 0, false}, {6, 1, true}, {6, 0, false}, {5, 0, true}};
    for (const Case &k : cases)
        EXPECT_EQ(bp_blocklet_filter_test(filter, hash_of(k.cluster, k.slot).data(), width(), k.cluster), k.kept)
            << k.cluster << "/" << k.slot;

    EXPECT_TRUE(bp_blocklet_filter_apply_to_cluster(filter, c3, statistics, log));
    EXPECT_EQ(counts(c3), (std::vector<uint32_t>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_TRUE(bp_blocklet_filter_apply_to_cluster(filter, c4, statistics, log));
    EXPECT_EQ(counts(c4), (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_FALSE(bp_blocklet_filter_apply_to_cluster(filter, c5, statistics, log));
    EXPECT_EQ(counts(c5), (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(bp_blocklet_filter_apply_to_cluster(filter, c6, statistics, log));
    EXPECT_EQ(counts(c6), (std::vector<uint32_t>{0, 1, 0}));
    // Applying again changes nothing.
    EXPECT_FALSE(bp_blocklet_filter_apply_to_cluster(filter, c3, statistics, log));
    EXPECT_EQ(bp_cluster_get_unreferenced_count(c3), 4u);
}

TEST_F(Filter, UnreferencedClusterIsEmptiedAndCollidingProbesKeepABlocklet) {
    make(2, 64);
    uint32_t list[] = {8, 9};
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, list, 2, log)), "");
    bp_cluster_t *c8 = cluster(8, 3);
    // Slot 2 of cluster 9 has another 8-byte key than slot 0, but byte 7
    // differs by 7, which moves the three probes that read it by multiples
    // of 7 x 2^16, a multiple of the 448 bits of a shard: every probe lands
    // on a bit of slot 0, and the filter keeps both.
    ASSERT_EQ(bp_blocklet_filter_get_shard_bits(filter), 448u);
    bp_cluster_t *c9 = cluster(9, 2);
    std::vector<uint8_t> twin = hash_of(9, 0);
    twin[7] = static_cast<uint8_t>(twin[7] < 249 ? twin[7] + 7 : twin[7] - 7);
    std::vector<uint8_t> d = cluster_test::noise(300, 4242);
    ASSERT_TRUE(bp_cluster_add_blocklet(c9, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), 300, 300,
                                        twin.data(), 0, 1, log));
    ASSERT_EQ(take(bp_blocklet_filter_add_blob(filter, blob({{9, 0}}), log)), "");
    EXPECT_TRUE(bp_blocklet_filter_apply_to_cluster(filter, c8, statistics, log));
    EXPECT_EQ(counts(c8), (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_TRUE(bp_blocklet_filter_apply_to_cluster(filter, c9, statistics, log));
    EXPECT_EQ(counts(c9), (std::vector<uint32_t>{1, 0, 1}));
}

TEST_F(Filter, BuildAddsRegisteredBlobsAndAddsRunInParallel) {
    make(64, 16);
    bp_blob_t *partial = blob({{2, 0}, {2, 1}});
    bp_blocklet_filter_register_blob(filter, partial);
    bp_blob_t *other = blob({{3, 4}});
    bp_blocklet_filter_register_blob(filter, other);
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, nullptr, 0, log)), "");
    EXPECT_TRUE(bp_blocklet_filter_test(filter, hash_of(2, 1).data(), width(), 2));
    EXPECT_TRUE(bp_blocklet_filter_test(filter, hash_of(3, 4).data(), width(), 3));
    EXPECT_FALSE(bp_blocklet_filter_test(filter, hash_of(3, 5).data(), width(), 3));
    bp_blocklet_filter_unregister_blob(filter, partial);
    bp_blocklet_filter_unregister_blob(filter, other);
    ASSERT_EQ(take(bp_blocklet_filter_build(filter, nullptr, 0, log)), "");
    EXPECT_FALSE(bp_blocklet_filter_test(filter, hash_of(2, 1).data(), width(), 2));

    // Eight threads add BLOBs over every cluster at once; every row is found.
    std::vector<bp_blob_t *> many;
    for (uint32_t t = 0; t < 8; t++) {
        std::vector<std::pair<uint32_t, uint32_t>> rows;
        for (uint32_t i = 0; i < 200; i++) rows.push_back({1 + (i * 7 + t) % 63, t * 1000 + i});
        many.push_back(blob(rows));
    }
    std::vector<std::thread> threads;
    std::vector<std::string> results(many.size());
    for (size_t t = 0; t < many.size(); t++)
        threads.emplace_back([&, t] { results[t] = take(bp_blocklet_filter_add_blob(filter, many[t], log)); });
    for (auto &th : threads) th.join();
    for (uint32_t t = 0; t < 8; t++) {
        EXPECT_EQ(results[t], "");
        for (uint32_t i = 0; i < 200; i++) {
            uint32_t c = 1 + (i * 7 + t) % 63;
            EXPECT_TRUE(bp_blocklet_filter_test(filter, hash_of(c, t * 1000 + i).data(), width(), c));
        }
    }
}

}  // namespace
