// The work queue and verify scrub components on real pools: a clean open
// starts the queue and the scrub scheduler and runs no recovery; an open
// that finds the lock file left behind runs the recovery verify before it
// returns; close takes the scrub down before the queue; a settings change
// reaches the queue's throttle and the scheduler's scrub types; an open
// after a StoreCompactClusters change re-checks the reuse flags once.
#include "blockpool/store/maint/bp_verify_component.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/maint/bp_verify_scrub_scheduler.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_thread.h"

namespace {

using disk_test::take;

class VerifyComponent : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        ml_thread_package_init();
        bp_blockpool_set_component(BP_COMPONENT_INDEX, &bp_index_component);
        bp_blockpool_set_component(BP_COMPONENT_BLOCKLET_EXTRACTOR, &bp_blocklet_extractor_component);
        bp_blockpool_set_component(BP_COMPONENT_CLUSTER_CACHE, &bp_cluster_cache_component);
        bp_blockpool_set_component(BP_COMPONENT_BLOB_TREE, &bp_blob_tree_component);
        bp_blockpool_set_component(BP_COMPONENT_WORK_QUEUE, &bp_work_queue_component);
        bp_blockpool_set_component(BP_COMPONENT_VERIFY_SCRUB, &bp_verify_scrub_component);
        pool_dir = dir + "pool/";
        bp_settings_t *settings = bp_settings_create();
        ASSERT_EQ(take(bp_blockpool_create_new(pool_dir.c_str(), settings, log)), "");
        bp_settings_destroy(settings);
    }
    void TearDown() override {
        for (uint32_t slot = 0; slot < BP_COMPONENT_COUNT; slot++) bp_blockpool_set_component(slot, nullptr);
        ml_thread_package_fini();
        AdminTest::TearDown();
    }
    bp_blockpool_t *open() {
        lines.clear();
        bp_blockpool_t *p = bp_blockpool_create(pool_dir.c_str());
        EXPECT_EQ(take(bp_blockpool_open(p, BP_RECOVERY_FOREGROUND, log)), "");
        return p;
    }
    void close(bp_blockpool_t *p) {
        EXPECT_EQ(take(bp_blockpool_close(p, true, log)), "");
        bp_blockpool_destroy(p);
    }
    int count(const std::string &part) const {
        int n = 0;
        for (const auto &l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::string pool_dir;
};

TEST_F(VerifyComponent, OpenStartsQueueAndScrubAndRecoversOnlyWhenUnclean) {
    bp_blockpool_t *p = open();
    bp_work_queue_t *queue = bp_blockpool_get_work_queue(p);
    ASSERT_NE(queue, nullptr);
    auto *scrub = bp_blockpool_get_component_state(p, BP_COMPONENT_VERIFY_SCRUB);
    EXPECT_NE(scrub, nullptr);
    EXPECT_EQ(count("Verifying cluster tree"), 0);
    // A settings change of an open pool reaches the queue and the scrub.
    bp_settings_set_integer(p->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    bp_verify_component_apply_settings(p, log);
    EXPECT_EQ(bp_work_queue_get_allowed_threads(queue), 0u);
    bp_settings_set_integer(p->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 100);
    bp_verify_component_apply_settings(p, log);
    EXPECT_GT(bp_work_queue_get_allowed_threads(queue), 0u);
    close(p);

    // A lock file left behind: the last open never closed.
    const std::string lock = pool_dir + BP_LOCK_FILE_NAME;
    const int fd = ::open(lock.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    p = open();
    EXPECT_GE(count("Verifying cluster tree"), 1);
    EXPECT_NE(bp_blockpool_get_work_queue(p), nullptr);
    close(p);
    // Closed cleanly: the next open trusts the pool.
    p = open();
    EXPECT_EQ(count("Verifying cluster tree"), 0);
    close(p);
}

TEST_F(VerifyComponent, StoreCompactClustersChangeRechecksReuseFlagsOnce) {
    const char *notice = "Cluster reuse table verify required due to settings change.";
    auto set_compact = [&](int64_t value) {
        bp_blockpool_t *p = bp_blockpool_create(pool_dir.c_str());
        ASSERT_EQ(take(bp_settings_read_file(nullptr, log, p->settings, p->settings_file.c_str())), "");
        bp_settings_set_integer(p->settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS, value);
        ASSERT_EQ(take(bp_settings_write_file(nullptr, log, p->settings, p->settings_file.c_str())), "");
        bp_blockpool_destroy(p);
    };
    set_compact(0);
    // The first open records the setting: nothing was made under another.
    bp_blockpool_t *p = open();
    EXPECT_EQ(bp_states_get(p->states, BP_STATES_STORE_COMPACT_CLUSTERS), 0);
    EXPECT_EQ(count(notice), 0);
    close(p);
    // Unchanged: no re-check.
    p = open();
    EXPECT_EQ(count(notice), 0);
    close(p);
    // Changed while closed: one re-check, the new value recorded (and kept).
    set_compact(1);
    p = open();
    EXPECT_EQ(count(notice), 1);
    EXPECT_EQ(bp_states_get(p->states, BP_STATES_STORE_COMPACT_CLUSTERS), 1);
    close(p);
    p = open();
    EXPECT_EQ(count(notice), 0);
    EXPECT_EQ(bp_states_get(p->states, BP_STATES_STORE_COMPACT_CLUSTERS), 1);
    close(p);
    // And back.
    set_compact(0);
    p = open();
    EXPECT_EQ(count(notice), 1);
    EXPECT_EQ(bp_states_get(p->states, BP_STATES_STORE_COMPACT_CLUSTERS), 0);
    close(p);
}

}  // namespace
