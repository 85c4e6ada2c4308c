// Cluster pool and creator: objects handed out reset and given back
// without their body, the refused shrink, counts from the header log, gaps
// left by a skipped number or a discarded cluster, and the cluster limit.
#include <algorithm>

#include "blockpool/store/cluster/bp_cluster_creator.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/core/bp_error.h"

namespace {

class ClusterPool : public chl_test::LogFixture {};

TEST_F(ClusterPool, HandsOutResetObjectsAndRefusesAShrinkBelowWhatIsOut) {
    bp_cluster_pool_t *p = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_pool_create(settings, states, 10, log, &p)), "");
    EXPECT_EQ(bp_cluster_pool_get_count(p), 10u);
    std::vector<bp_cluster_t *> out;
    for (uint32_t i = 1; i <= 8; i++) out.push_back(bp_cluster_pool_get(p, i, i % 2 == 0));
    EXPECT_EQ(bp_cluster_get_number(out[4]), 5u);
    EXPECT_TRUE(bp_cluster_is_complete(out[1]));
    EXPECT_FALSE(bp_cluster_is_complete(out[0]));
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_pool_resize(p, 5), &code);
    EXPECT_NE(t.find("Need to shrink the cluster pool by 5 clusters, but only 2 clusters are in its object pool."),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Error shrinking cluster pool."), std::string::npos);
    EXPECT_EQ(bp_cluster_pool_get_count(p), 10u);
    bp_cluster_pool_check(p, BP_CLUSTER_POOL_CHECK_FULL);
    // Past the total the pool makes more; a complete object comes back
    // without its body and is reset on its next use.
    for (uint32_t i = 9; i <= 12; i++) out.push_back(bp_cluster_pool_get(p, i, false));
    EXPECT_EQ(bp_cluster_pool_get_count(p), 12u);
    EXPECT_EQ(bp_cluster_pool_get_outstanding(p), 12u);
    for (bp_cluster_t *c : out) bp_cluster_pool_put(p, c);
    bp_cluster_t *again = bp_cluster_pool_get(p, 77, false);
    EXPECT_EQ(bp_cluster_get_number(again), 77u);
    EXPECT_FALSE(bp_cluster_is_complete(again));
    EXPECT_EQ(bp_cluster_get_blocklet_count(again), 0u);
    bp_cluster_pool_put(p, again);
    ASSERT_EQ(disk_test::take(bp_cluster_pool_resize(p, 5)), "");
    EXPECT_EQ(bp_cluster_pool_get_count(p), 5u);
    EXPECT_GT(bp_cluster_pool_get_memory_size(p), 5 * bp_cluster_get_memory_size(settings, states));
    bp_cluster_pool_check(p, BP_CLUSTER_POOL_CHECK_FULL);
    bp_cluster_pool_destroy(p, log);
}

TEST_F(ClusterPool, CreatorCountsGapsAndTheLimit) {
    create_files();
    open();
    ASSERT_EQ(disk_test::take(append({1, 2})), "");
    bp_settings_set_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT, 10);
    bp_cluster_creator_t *cr = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_create(settings, states, statistics, log, chl, nullptr, cpool, &cr)), "");
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 2u);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 2u);
    EXPECT_FALSE(bp_cluster_creator_is_new(cr, 2));
    bp_cluster_t *five = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_new_cluster(cr, log, 5, &five)), "");
    EXPECT_TRUE(bp_cluster_is_complete(five));
    EXPECT_EQ(bp_cluster_get_modified_state(five) & 6, 6);
    EXPECT_EQ(bp_statistics_get(statistics, 590), 5);
    struct Case {
        uint32_t n;
        bool fresh;
    };
    for (const Case &c : {Case{3, true}, Case{4, true}, Case{5, false}, Case{6, true}, Case{1, false}})
        EXPECT_EQ(bp_cluster_creator_is_new(cr, c.n), c.fresh) << c.n;
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 3u);
    // Past MaxClusterCount the pool is full and nothing changes.
    bp_cluster_t *eleven = nullptr;
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_creator_new_cluster(cr, log, 11, &eleven), &code);
    EXPECT_EQ(code, BP_ERROR_FULL);
    EXPECT_NE(t.find("Reached maximum number of clusters."), std::string::npos) << t;
    EXPECT_NE(t.find("Blockpool is full."), std::string::npos) << t;
    EXPECT_EQ(eleven, nullptr);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 5u);
    EXPECT_TRUE(bp_cluster_creator_is_new(cr, 11));
    // A gap number is used, then discarded: new again, count down, highest kept.
    bp_cluster_t *four = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_creator_new_cluster(cr, log, 4, &four)), "");
    EXPECT_FALSE(bp_cluster_creator_is_new(cr, 4));
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 4u);
    bp_cluster_creator_discard(cr, four);
    EXPECT_TRUE(bp_cluster_creator_is_new(cr, 4));
    EXPECT_EQ(bp_cluster_creator_get_count(cr), 3u);
    EXPECT_EQ(bp_cluster_creator_get_highest(cr), 5u);
    bp_cluster_pool_put(cpool, five);
    bp_cluster_creator_destroy(cr);
}

}  // namespace
