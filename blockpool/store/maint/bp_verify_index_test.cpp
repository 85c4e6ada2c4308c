// Index verification on a disk-backed pool (real clusters and a Memory-mode
// index): entries leading nowhere removed with one line per cycle, missing
// links added (or, while a repopulation is being resumed, a cluster whose
// first hash is linked left alone), the IndexMaxSize rules of the links
// check, and repopulation of an empty index (refused for a non-empty one,
// skipped-dedupe blocklets marked not indexed).
#include "blockpool/store/maint/bp_verify_index.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/cluster/bp_cluster_compact.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;

class VerifyIndex : public verify_test::PhaseFixture {};

TEST_F(VerifyIndex, EntriesLeadingNowhereAreRemovedOncePerCycle) {
    fill_cluster(1, 1, 4);
    fill_cluster(2, 1, 2);
    const uint32_t top = bp_cluster_view_get_highest_cluster_number(view);
    // Beyond the highest cluster; and in cluster 2, which never held it.
    const std::vector<std::vector<uint8_t>> beyond{hash(7, 0), hash(7, 1), hash(7, 2)};
    for (const auto &h : beyond) index_add(top + 5, h);
    index_add(2, hash(8, 0));
    std::set<uint32_t> cycles;
    for (const auto &h : beyond) cycles.insert(cycle_of(h));
    cycles.insert(cycle_of(hash(8, 0)));
    const uint64_t before = bp_index_get_entry_count(index);

    ASSERT_EQ(take(bp_verify_index_entry_links(&context, log)), "");
    for (const auto &h : beyond) EXPECT_FALSE(indexed(top + 5, h));
    EXPECT_FALSE(indexed(2, hash(8, 0)));
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(indexed(1, hash(1, i))) << i;
    for (uint32_t i = 0; i < 2; i++) EXPECT_TRUE(indexed(2, hash(2, i))) << i;
    EXPECT_EQ(bp_index_get_entry_count(index), before - 4);
    EXPECT_EQ(count_lines("contained bad links. Fixed."), int(cycles.size()));
    // Nothing left to remove.
    clear_lines();
    ASSERT_EQ(take(bp_verify_index_entry_links(&context, log)), "");
    EXPECT_EQ(count_lines("bad links"), 0);
}

struct LinkCase {
    const char *name;
    int64_t resume;        // BP_STATES_REPOPULATE_INDEX_CLUSTER
    uint32_t missing;      // blocklet of cluster 1 whose entry is removed
    bool fixed;
};

class VerifyLinks : public VerifyIndex, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(VerifyLinks, MissingLinkAdded) {
    const LinkCase &k = GetParam();
    fill_cluster(1, 1, 4);
    fill_cluster(2, 1, 2);
    index_delete(1, hash(1, k.missing));
    bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, k.resume);
    ASSERT_EQ(take(bp_verify_cluster_header_links(&context, log)), "");
    EXPECT_EQ(indexed(1, hash(1, k.missing)), k.fixed);
    EXPECT_EQ(count_lines("6 Index missing links to cluster 1. Fixed."), k.fixed ? 1 : 0);
    EXPECT_EQ(count_lines("Index missing links to cluster 2."), 0);
    EXPECT_EQ(bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER), 0);
}

const LinkCase LINK_CASES[] = {
    {"plain", 0, 2, true},
    {"first", 0, 0, true},
    // A repopulation being resumed: a cluster whose first hash is linked
    // counts as indexed.
    {"resumed", 3, 2, false},
    {"resumedFirst", 3, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, VerifyLinks, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

struct MaxSizeCase {
    const char *name;
    int64_t sifted;   // BP_STATES_HAS_SIFTED_INDEX
    int64_t max_size;  // IndexMaxSize
    const char *notice;
    bool runs;
};

class VerifyMaxSize : public VerifyIndex, public ::testing::WithParamInterface<MaxSizeCase> {};

TEST_P(VerifyMaxSize, LinksCheckFollowsTheRules) {
    const MaxSizeCase &k = GetParam();
    fill_cluster(1, 1, 3);
    index_delete(1, hash(1, 1));
    bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, k.sifted);
    bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MAX_SIZE, k.max_size);
    ASSERT_EQ(take(bp_verify_index_blocklet_references(&context, log)), "");
    EXPECT_EQ(indexed(1, hash(1, 1)), k.runs);
    if (k.notice[0] != '\0') {
        EXPECT_EQ(count_lines(std::string("5 ") + k.notice), 1);
    }
    EXPECT_EQ(count_lines("links check"), k.notice[0] != '\0' ? 1 : 0);
}

const MaxSizeCase MAX_SIZE_CASES[] = {
    {"neverSiftedUnlimited", 0, 0, "", true},
    {"neverSiftedLimited", 0, 1 << 20, "The cluster links check will be performed since the index has not been\nsifted", true},
    {"siftedLimited", 1, 1 << 20, "Cluster header links check skipped since index is not expected to be complete.", false},
    {"siftedUnlimited", 1, 0, "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links", true},
};
INSTANTIATE_TEST_SUITE_P(Cases, VerifyMaxSize, ::testing::ValuesIn(MAX_SIZE_CASES),
                         [](const ::testing::TestParamInfo<MaxSizeCase> &i) { return std::string(i.param.name); });

TEST_F(VerifyIndex, RepopulateRefusesANonEmptyIndexBeforeChangingAnything) {
    fill_cluster(1, 1, 2);
    bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, 1);
    int32_t code = 0;
    std::string t = take(bp_verify_repopulate_index(&context, log), &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED) << t;
    EXPECT_NE(t.find("This operation can only repopulate an empty index."), std::string::npos) << t;
    EXPECT_EQ(bp_states_get(states, BP_STATES_HAS_SIFTED_INDEX), 1);
}

TEST_F(VerifyIndex, RepopulateIndexesEveryClusterButSkippedDedupe) {
    fill_cluster(1, 1, 4, 0, false);
    fill_cluster(2, 1, 2, BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE, false);
    fill_cluster(3, 1, 3, 0, false);
    ASSERT_EQ(bp_index_get_entry_count(index), 0u);
    ASSERT_EQ(take(bp_verify_repopulate_index(&context, log)), "");
    EXPECT_EQ(bp_index_get_entry_count(index), 7u);
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(indexed(1, hash(1, i))) << i;
    for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(indexed(3, hash(3, i))) << i;
    settle({1, 2, 3});
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_FALSE(indexed(2, hash(2, i))) << i;
        EXPECT_NE(slot_flags(2, i) & BP_CLUSTER_BLOCKLET_NOT_INDEXED, 0u) << i;
    }
    EXPECT_EQ(slot_flags(1, 0) & BP_CLUSTER_BLOCKLET_NOT_INDEXED, 0u);
    EXPECT_EQ(bp_states_get(states, BP_STATES_MAX_INDEX_FREQUENCY),
              bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY));
    // The links check then finds nothing missing.
    clear_lines();
    ASSERT_EQ(take(bp_verify_cluster_header_links(&context, log)), "");
    EXPECT_EQ(count_lines("Index missing links"), 0);
}

TEST_F(VerifyIndex, FailedRepairsEndThePhaseAndARerunMakesThem) {
    fill_cluster(1, 1, 3);
    const uint32_t top = bp_cluster_view_get_highest_cluster_number(view);
    index_delete(1, hash(1, 1));
    index_add(top + 3, hash(7, 0));
    int32_t code = 0;
    test_failure_points::arm("VERIFY_INDEX_REPAIR", 1, 5);
    std::string t = take(bp_verify_cluster_header_links(&context, log), &code);
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES) << t;
    EXPECT_NE(t.find("Error adding index links to cluster 1."), std::string::npos) << t;
    EXPECT_FALSE(indexed(1, hash(1, 1)));
    test_failure_points::arm("VERIFY_INDEX_REPAIR", 1, 5);
    t = take(bp_verify_index_entry_links(&context, log), &code);
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES) << t;
    EXPECT_TRUE(indexed(top + 3, hash(7, 0)));
    ASSERT_EQ(take(bp_verify_cluster_header_links(&context, log)), "");
    ASSERT_EQ(take(bp_verify_index_entry_links(&context, log)), "");
    EXPECT_TRUE(indexed(1, hash(1, 1)));
    EXPECT_FALSE(indexed(top + 3, hash(7, 0)));
}

TEST_F(VerifyIndex, CyclesOfAHealthyIndexStayAsTheyWere) {
    fill_cluster(1, 1, 4);
    const uint64_t before = bp_index_get_entry_count(index);
    ASSERT_EQ(take(bp_verify_index_cycles(&context, log)), "");
    EXPECT_EQ(bp_index_get_entry_count(index), before);
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(indexed(1, hash(1, i))) << i;
}

}  // namespace

// The links check gives its cluster back to wait for a busy cycle; while it
// waits, the cluster loses its blocklet 0 and that blocklet's link (as a
// store taking the cluster again after removals compacts it). The check
// links what the cluster holds once the cycle is its, so nothing is fixed
// and no link to the lost blocklet appears; the others stay linked.
TEST_F(VerifyIndex, NoLinkIsAddedForABlockletTheClusterLostWhileTheCheckWaited) {
    fill_cluster(1, 1, 4);
    const std::vector<uint8_t> lost = hash(1, 0);
    bp_cycle_lock busy;
    bp_index_lock_blocklet(index, log, &busy, lost.data());
    const int64_t gets = bp_statistics_get(statistics, 36);  // cluster header get requests
    std::atomic<bool> done{false};
    bool fixed = false;
    std::string result;
    std::thread check([&] {
        result = take(bp_verify_cluster_links(&context, log, 1, false, &fixed));
        done = true;
    });
    // The check asked for the cluster (it reads it from disk, holding it);
    // once a try check-out succeeds it has given it back to wait for the
    // cycle held here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (bp_statistics_get(statistics, 36) == gets && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    bp_cluster_t *c = nullptr;
    while (c == nullptr && std::chrono::steady_clock::now() < until) {
        c = get(1, BP_CLUSTER_GET_TRY | BP_CLUSTER_GET_COMPLETE);
        if (c == nullptr) std::this_thread::yield();
    }
    ASSERT_NE(c, nullptr) << "the links check never gave its cluster back";
    EXPECT_FALSE(done.load());
    const int64_t slot = bp_cluster_find_blocklet(c, lost.data());
    ASSERT_GE(slot, 0);
    bp_cluster_set_reference_count(c, log, nullptr, uint32_t(slot), 0, nullptr);
    uint64_t freed = 0;
    ASSERT_OK(bp_cluster_compact(c, statistics, &freed, log));
    ASSERT_LT(bp_cluster_find_blocklet(c, lost.data()), 0);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    ASSERT_OK(bp_index_delete_entry(index, log, &busy, bp_cycle_lock_key_of(lost.data()), 1));
    bp_index_unlock(index, log, &busy);
    check.join();
    EXPECT_EQ(result, "");
    EXPECT_FALSE(fixed);
    EXPECT_FALSE(indexed(1, lost));
    for (uint32_t i = 1; i < 4; i++) EXPECT_TRUE(indexed(1, hash(1, i))) << i;
}
