// Tests of the repair's index side served by the blocklet matcher, on a real
// index and real clusters: the other copy found past the damaged cluster, a
// corrupt copy and a cluster without the blocklet (whose entry is deleted at
// unlock); the caller's test asked about the found cluster only, and
// having the last word; a cached copy found without the index; no copy at
// all; verification lookups and a re-pointed entry; a whole cluster repair
// through it.
#include "blockpool/store/index/bp_matcher_repair_index.h"

#include <vector>

#include "blockpool/store/index/bp_blocklet_matcher_test_util.h"
#include "blockpool/store/maint/bp_repair_cluster.h"

namespace {

using Blocklet = matcher_test::Blocklet;

struct Asked {
    std::vector<uint32_t> clusters;
    bool answer = true;
};

ml_error_stack *good_copy(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    auto *a = static_cast<Asked *>(user);
    a->clusters.push_back(cluster);
    *matched = a->answer;
    return nullptr;
}

class MatcherRepairIndex : public matcher_test::Fixture {
protected:
    // find_other_copy under a lock of the hash; the found cluster or 0.
    uint32_t other_copy(const Blocklet &b, uint32_t excluded, Asked *asked) {
        bp::MatcherRepairIndex side(&context, view, log);
        side.lock(b.hash.data());
        bool found = false;
        uint32_t cluster = 0;
        EXPECT_OK(side.find_other_copy(nullptr, excluded, b.hash.data(), good_copy, asked, &found, &cluster));
        side.unlock();
        EXPECT_EQ(found, cluster != 0);
        return cluster;
    }
};

TEST_F(MatcherRepairIndex, FindsAGoodCopyElsewhereAndDropsEntriesToClustersWithoutIt) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet b = blocklet(1), x = blocklet(2);
    store(2, {&b});  // the damaged cluster
    store(3, {&b});  // a corrupt copy
    for (uint32_t n : {2u, 3u}) {
        bp_cluster_t *c = get(n);
        bp_cluster_set_blocklet_flags(c, 0, BP_CLUSTER_BLOCKLET_CORRUPT, true);
        put(c);
    }
    store(4, {&x});  // never held it
    store(5, {&b});  // the good copy
    for (uint32_t n : {2u, 3u, 4u, 5u}) add_entry(b, n);
    uncache();
    Asked asked;
    EXPECT_EQ(other_copy(b, 2, &asked), 5u);
    EXPECT_EQ(asked.clusters, std::vector<uint32_t>{5});
    EXPECT_FALSE(indexed(b, 4));
    for (uint32_t n : {2u, 3u, 5u}) EXPECT_TRUE(indexed(b, n));
    // The caller's test has the last word.
    Asked refusing;
    refusing.answer = false;
    EXPECT_EQ(other_copy(b, 2, &refusing), 0u);
    EXPECT_EQ(refusing.clusters, std::vector<uint32_t>{5});
    // Without the good copy only corrupt ones are left: nothing is found
    // and the test is not asked.
    uncache();
    Asked none;
    EXPECT_EQ(other_copy(b, 5, &none), 0u);
    EXPECT_TRUE(none.clusters.empty());
}

TEST_F(MatcherRepairIndex, CachedCopyIsFoundWithoutAnEntryAndEntriesArePointedOnce) {
    open_index(BP_INDEX_CACHE_DISK);
    Blocklet b = blocklet(1);
    store(2, {&b});
    store(3, {&b});  // stays cached, not indexed
    add_entry(b, 2);
    Asked asked;
    EXPECT_EQ(other_copy(b, 2, &asked), 3u);
    bp::MatcherRepairIndex side(&context, view, log);
    side.lock(b.hash.data());
    bool found = true;
    EXPECT_OK(side.find_for_verify(3, b.hash.data(), &found));
    EXPECT_FALSE(found);
    EXPECT_OK(side.replace_entry(3, b.hash.data()));
    EXPECT_OK(side.replace_entry(3, b.hash.data()));
    EXPECT_OK(side.find_for_verify(3, b.hash.data(), &found));
    EXPECT_TRUE(found);
    side.unlock();
    EXPECT_TRUE(indexed(b, 2));
    EXPECT_EQ(bp_index_get_entry_count(index), 2u);
}

// The cluster repair finds its copies through the matcher: a and b are
// mended from clusters 3 and 4, c (no copy) is re-indexed to the damaged
// cluster, and the entry to a cluster without a is dropped on the way.
TEST_F(MatcherRepairIndex, RepairsAClusterFromCopiesTheMatcherFinds) {
    open_index(BP_INDEX_CACHE_MEMORY);
    Blocklet a = blocklet(1), b = blocklet(2), c = blocklet(3), x = blocklet(4);
    store(2, {&a, &b, &c});
    store(3, {&a});
    store(4, {&b});
    store(5, {&x});
    add_entry(a, 5);
    add_entry(a, 3);
    add_entry(b, 4);
    bp_cluster_t *cl = get(2, BP_CLUSTER_GET_COMPLETE);
    for (uint32_t s = 0; s < 3; s++) {
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(cl, s, &r);
        bp_cluster_body_get_data(bp_cluster_get_body(cl))[r.offset + 16] ^= 0x5A;
        bp_cluster_set_blocklet_flags(cl, s, BP_CLUSTER_BLOCKLET_CORRUPT, true);
    }
    ASSERT_OK(bp_cluster_view_put_cluster(view, cl, BP_CLUSTER_PUT_WRITE_NOW));
    uncache();
    bp::MatcherRepairIndex side(&context, view, log);
    uint32_t status = 99;
    ASSERT_OK(bp_repair_cluster(&side, view, 2, &status, log));
    EXPECT_EQ(status, uint32_t(BP_REPAIR_CLUSTER_SOME));
    EXPECT_EQ(slot_flags(2, a) & BP_CLUSTER_BLOCKLET_CORRUPT, 0u);
    EXPECT_EQ(slot_flags(2, b) & BP_CLUSTER_BLOCKLET_CORRUPT, 0u);
    EXPECT_NE(slot_flags(2, c) & BP_CLUSTER_BLOCKLET_CORRUPT, 0u);
    EXPECT_TRUE(indexed(c, 2));
    EXPECT_FALSE(indexed(a, 5));
    EXPECT_TRUE(indexed(a, 3));
    // The mended copies serve the store's own matches again.
    uncache();
    Blocklet only_a = blocklet(1);
    bp_cluster_t *last = get(2);
    bool matched = false, collision = false, none = false;
    int32_t slot = -1;
    bp_cycle_lock lock;
    std::vector<uint32_t> array;
    EXPECT_OK(bp_blocklet_matcher_match_blocklet(&context, view, log, nullptr, &array, &only_a.parsed, true, 0x1,
                                                 &lock, &matched, &last, &slot, &collision, &none));
    EXPECT_TRUE(matched);
    put(last);
}

}  // namespace
