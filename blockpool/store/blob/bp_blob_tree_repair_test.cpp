// BLOB tree repair jobs on the real work queue with 1 and 4 threads: a
// sub-tree whose index was lost or damaged is taken out of service at the
// start, repaired by its job and back in service with the epoch grown by
// two; a repair that cannot succeed ends after its attempts (on its first
// failure when its store is fenced) and leaves the
// sub-tree out of service, and the whole-sub-tree scan then answers 17; a
// job refused by a terminated queue leaves the counts as they were; damage
// met before a queue was attached is repaired once one is.
#include "blockpool/store/blob/bp_blob_tree_repair.h"

#include <errno.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_blob_tree_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/disk/ml_fence.h"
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

// A repair whose attempt fails while its store is fenced is not tried
// again: every later attempt's writes would be refused until the store is
// opened again (with the retries a lasting failure held a reopen for 28 s).
TEST_P(RepairJob, RepairOfAFencedStoreEndsOnItsFirstFailure) {
    fill();
    fs::remove(sub_tree_file(0, "blob_index.dat"));
    fs::remove(sub_tree_file(0, "blob_data.dat"));
    fs::create_directory(sub_tree_file(0, "blob_data.dat"));
    ml_fence *fence = ml_fence_open(dir.c_str(), nullptr, nullptr);
    ASSERT_TRUE(ml_fence_failed((dir + "elsewhere.dat").c_str(), "fdatasync", EIO));
    reopen();
    settle();
    EXPECT_TRUE(logged("BLOB sub-tree 0x00000000 repair given up on attempt 1: the store is fenced"));
    EXPECT_FALSE(logged("repair failed after"));
    bp_work_queue_terminate(work, log);
    bp_blob_tree_shutdown(tree);
    tree = nullptr;
    bp_work_queue_destroy(work);
    work = nullptr;
    ml_fence_close(fence);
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
    clear_lines();
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 0, log);
    EXPECT_TRUE(logged("Failed to register repair job for BLOB sub-tree 0x00000000"));
    EXPECT_TRUE(bp_blob_tree_wait_repair_jobs(tree, 0));
    EXPECT_EQ(bp_blob_tree_get_repair_jobs(tree, 0), 0u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    bp_blob_tree_get_sub_tree(tree, 0)->corruption_code = 0;
}

// A pool opens its BLOB tree before its work queue runs: damage met then
// takes the sub-tree out of service without a job. Attaching the queue
// queues the job that repairs it; a tree detached from its queue again
// queues nothing and keeps the damage for the next queue.
TEST_P(RepairJob, DamageMetBeforeTheQueueIsRepairedOnceItIsAttached) {
    fill();
    fs::remove(sub_tree_file(0, "blob_index.dat"));
    queue = nullptr;
    reopen();
    for (int n = 1; n <= 4; n++) find_any(n);
    EXPECT_TRUE(logged("Unable to repair BLOB sub-tree 0x00000000: no work queue."));
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 1u);
    EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 0u);
    bp_blob_tree_attach_work_queue(tree, work, log);
    settle();
    EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 1u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 2u);
    for (int n = 1; n <= 3; n++) EXPECT_EQ(find(n), 0) << n;
    EXPECT_EQ(find(4), 1);

    // Detached: the next damage waits for a queue.
    bp_blob_tree_detach_work_queue(tree);
    clear_lines();
    bp_blob_tree_get_sub_tree(tree, 1)->corruption_code = 333;
    bp_blob_tree_corruption_handler(tree, 1, log);
    EXPECT_TRUE(logged("Unable to repair BLOB sub-tree 0x00000001: no work queue."));
    EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 1u);
    bp_blob_tree_attach_work_queue(tree, work, log);
    settle();
    EXPECT_EQ(bp_blob_tree_get_total_repair_jobs(tree), 2u);
    EXPECT_EQ(bp_blob_tree_get_available_count(tree), 2u);
    EXPECT_EQ(find(4), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, RepairJob, ::testing::Values(1, 4));

using RepairCrash = blob_test::TreeFixture;

// Sub-tree 0 lost its index. A child opens the tree with a one-thread work
// queue, lets the job repair the sub-tree, then stores tag 5 and deletes
// tag 1, killed before every file operation and at every job state. After
// reopen and the repair the next job makes, tags 2..4 are found, tag 1 is
// gone once the delete returned and tag 5 found once its store returned.
TEST_F(RepairCrash, KilledDuringARepairJob) {
    disk_test::TempDir memory(true);
    ml_thread_package_init();
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
    bp_blob_tree_shutdown(tree);
    tree = nullptr;
    dir = memory.dir + "/blobs/";
    bp_work_queue_t *work = nullptr;
    auto open_tree = [&](ml_log *l) {
        if (bp_work_queue_create(settings, nullptr, l, &work) != nullptr) return false;
        return bp_blob_tree_open(&tree, work, false, l, dir.c_str(), settings, nullptr, states, 8) == nullptr &&
               bp_blob_tree_start(tree) == nullptr;
    };
    auto close_tree = [&] {
        bp_work_queue_terminate(work, nullptr);
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
        bp_work_queue_destroy(work);
        work = nullptr;
    };
    auto settle = [&] {
        while (!bp_blob_tree_wait_repair_jobs(tree, 0)) ms_sleep_ms(2);
    };
    auto setup = [&] {
        fs::remove_all(memory.dir + "/blobs");
        bp_states_set(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT, 0);
        ASSERT_EQ(take(bp_blob_tree_create(dir.c_str(), 2, settings, states, nullptr, nullptr)), "");
        ASSERT_TRUE(open_tree(nullptr));
        for (int n = 1; n <= 4; n++) ASSERT_EQ(store(n, n == 4 ? 1 : 0, {{n, 10}}), "");
        close_tree();
        fs::remove(bp_blob_bplus_tree_directory(dir, 0) + "blob_index.dat");
    };
    auto work_fn = [&](const disk_test::Report &report) {
        if (!open_tree(nullptr)) _exit(6);
        settle();
        if (bp_blob_tree_get_available_count(tree) != 2) _exit(7);
        report(1);
        bp_blob_t *b = build(5, 0, {{5, 10}});
        if (bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, nullptr) != nullptr) _exit(8);
        bp_blob_destroy(b, nullptr);
        report(2);
        std::vector<uint8_t> t = tag_of(1);
        bool skipped = false;
        if (bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_DELETE, false, bp_blob_tree_completeness::complete,
                                   nullptr, &skipped, &b) != nullptr ||
            b == nullptr || bp_blob_tree_delete_blob(tree, b, nullptr) != nullptr)
            _exit(9);
        bp_blob_destroy(b, nullptr);
        report(3);
        close_tree();
    };
    setup();
    disk_test::KillRun full = disk_test::kill_run(0, false, work_fn);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), 3u);
    bool job_states = false;
    for (const std::string &name : full.names) job_states = job_states || name.find("blob tree repair") != std::string::npos;
    EXPECT_TRUE(job_states);
    int checked = 0;
    uint64_t seen = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        // The repair makes hundreds of file calls: by default every job
        // state and every eighth call, all with CORVANE_FULL_KILL_LOOP.
        bool state = full.names[p.at - 1].find("point ") == 0;
        if (!state && !disk_test::full_kill_loop() && seen++ % 8 != 0) continue;
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work_fn);
        ASSERT_TRUE(r.killed) << p.at;
        uint64_t done = r.reports.empty() ? 0 : r.reports.back();
        std::string where = std::to_string(p.at) + (p.tear ? " (torn) " : " ") + full.names[p.at - 1];
        ASSERT_TRUE(open_tree(log)) << where;
        settle();
        ASSERT_EQ(bp_blob_tree_get_available_count(tree), 2u) << where;
        for (int n = 2; n <= 4; n++) EXPECT_EQ(find(n), n == 4 ? 1 : 0) << where << " tag " << n;
        int one = find(1), five = find(5);
        // A delete or store cut short may have happened or not.
        EXPECT_TRUE(done >= 3 ? one == -1 : one == 0 || one == -1) << where << " tag 1 in " << one;
        EXPECT_TRUE(done >= 2 ? five == 0 : five == 0 || five == -1) << where << " tag 5 in " << five;
        close_tree();
        checked++;
    }
    EXPECT_GT(checked, 10);
    ml_thread_package_fini();
    test_capture::reports().clear();
    make("after");
}

}  // namespace
