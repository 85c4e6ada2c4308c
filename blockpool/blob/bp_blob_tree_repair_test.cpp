// BLOB tree repair jobs on the real work queue with 1 and 4 threads: a
// sub-tree whose index was lost or damaged is taken out of service at the
// start, repaired by its job and back in service with the epoch grown by
// two; a repair that cannot succeed ends after its attempts and leaves the
// sub-tree out of service, and the whole-sub-tree scan then answers 17; a
// job refused by a terminated queue leaves the counts as they were.
#include "blockpool/blob/bp_blob_tree_repair.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blockpool/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/blob/bp_blob_tree_iterator.h"
#include "blockpool/blob/bp_blob_tree_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/maint/bp_work_queue.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"

namespace {

namespace fs = std::filesystem;
using blob_test::take;

class RepairJob : public blob_test::TreeFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        ml_thread_package_init();  // the workers are engine threads
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, GetParam());
        ASSERT_EQ(take(bp_work_queue_create(settings, nullptr, log, &work)), "");
        queue = work;
        reopen();
        bp_blob_tree_repair_set_retry_unit_ms(1);
    }
    void TearDown() override {
        if (work != nullptr) {
            bp_work_queue_terminate(work, log);
            bp_blob_tree_shutdown(tree);
            tree = nullptr;
            bp_work_queue_destroy(work);
        }
        ml_thread_package_fini();
        bp_blob_tree_repair_set_retry_unit_ms(1000);
        TreeFixture::TearDown();
    }
    // Tags 1..3 in sub-tree 0, tag 4 in sub-tree 1; then the tree is shut.
    void fill() {
        for (int n = 1; n <= 3; n++) ASSERT_EQ(store(n, 0, {{n, 10}, {n + 10, 20}}), "");
        ASSERT_EQ(store(4, 1, {{4, 10}}), "");
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
    }
    std::string sub_tree_file(uint32_t n, const std::string &name) {
        return bp_blob_bplus_tree_directory(dir, n) + name;
    }
    // Waits until no repair job is outstanding (the queue's own pace).
    void settle() {
        while (!bp_blob_tree_wait_repair_jobs(tree, 0)) ms_sleep_ms(5);
    }
    // A lookup that may meet the damage; its answer does not matter.
    void find_any(int n) {
        std::vector<uint8_t> t = tag_of(n);
        bool skipped = false;
        bp_blob_t *b = nullptr;
        take(bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_READ, false, bp_blob_tree_completeness::complete, log,
                                    &skipped, &b));
        if (b != nullptr) bp_blob_destroy(b, log);
    }
    bp_work_queue_t *work = nullptr;
};

TEST_P(RepairJob, DamagedIndexRepairedByItsJob) {
    struct Case {
        const char *name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"index lost", [&] { fs::remove(sub_tree_file(0, "blob_index.dat")); }},
        {"index node byte flipped",
         [&] {
             std::string path = sub_tree_file(0, "blob_index.dat");
             std::string data = test_capture::slurp(path);
             std::vector<uint8_t> t = tag_of(2);
             size_t at = data.find(std::string(t.begin(), t.end()));
             ASSERT_NE(at, std::string::npos);
             data[at + 1] = char(data[at + 1] ^ 0x40);
             test_capture::spit(path, data);
         }},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make("pool" + std::to_string(number++));
        fill();
        c.damage();
        reopen();
        // The damage is met at the start or by the first lookups.
        for (int n = 1; n <= 4; n++) find_any(n);
        settle();
        EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 1u);
        EXPECT_EQ(bp_blob_tree_get_available_count(tree), 2u);
        EXPECT_EQ(bp_blob_tree_get_corruption_epoch(tree), 2);
        for (int n = 1; n <= 3; n++) EXPECT_EQ(find(n), 0) << n;
        EXPECT_EQ(find(4), 1);
        EXPECT_TRUE(logged("Finalised BLOB sub-tree 0x00000000 repair on attempt 1."));
    }
}

TEST_P(RepairJob, RepairThatCannotSucceedEndsAfterItsAttempts) {
    fill();
    // The data file replaced by a directory: no start can recover it.
    fs::remove(sub_tree_file(0, "blob_index.dat"));
    fs::remove(sub_tree_file(0, "blob_data.dat"));
    fs::create_directory(sub_tree_file(0, "blob_data.dat"));
    reopen();
    settle();
    EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 1u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    EXPECT_TRUE(logged("BLOB sub-tree 0x00000000 repair failed after 8 attempts."));
    bp_blob_bplus_tree_iterator_t *scan = nullptr;
    EXPECT_EQ(take(bp_blob_tree_create_sub_tree_iterator(tree, log, 0, &scan)).substr(0, 3), "17:");
    EXPECT_EQ(scan, nullptr);
    ASSERT_EQ(take(bp_blob_tree_create_sub_tree_iterator(tree, log, 1, &scan)), "");
    bp_blob_bplus_tree_iterator_destroy(scan);
    // The healthy sub-tree still answers and takes new BLOBs.
    std::vector<uint8_t> t = tag_of(4);
    bool skipped = false;
    bp_blob_t *b = nullptr;
    EXPECT_EQ(take(bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_READ, false,
                                          bp_blob_tree_completeness::available, log, &skipped, &b)),
              "");
    ASSERT_NE(b, nullptr);
    bp_blob_destroy(b, log);
    EXPECT_EQ(store(5, 1, {{5, 10}}), "");
}

TEST_P(RepairJob, JobRefusedByATerminatedQueue) {
    bp_work_queue_terminate(work, log);
    lines.clear();
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, log);
    EXPECT_TRUE(logged("Failed to register repair job for BLOB sub-tree 0x00000000"));
    EXPECT_TRUE(bp_blob_tree_wait_repair_jobs(tree, 0));
    EXPECT_EQ(bp_blob_tree_get_repair_jobs(tree, 0), 0u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 0;
}

INSTANTIATE_TEST_SUITE_P(Threads, RepairJob, ::testing::Values(1, 4));

}  // namespace
