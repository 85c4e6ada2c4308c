// Verification work items on a real work queue and cluster table, with the
// cluster and BLOB checks faked: requests for one cluster (refusals, merged
// duplicates sharing the error, a closing queue), the clusters scrub with
// its "Verified" flags and states, and the BLOBs scrub's batches.
#include "blockpool/store/maint/bp_verify_work_items.h"

#include <unistd.h>

#include "blockpool/store/maint/bp_verify_items_test_util.h"
#include "common/runtime/test_wait.h"

namespace {

using items_test::Pool;

class VerifyItems : public Pool {};

std::string text_of(ml_error_stack *e) { return e == nullptr ? "" : ml_error_stack_text(e, 2); }

// One request per row against clusters 1..5 of which 3 is corrupt: the
// outcome code, and whether the check ran at all.
TEST_F(VerifyItems, VerifyClusterOutcomes) {
    open_table(5);
    make_queue(1);
    checks.corrupt_clusters = {3};
    struct Row {
        uint32_t cluster;
        uint32_t action;
        int32_t code;
        bool checked;
    };
    const Row rows[] = {
        {2, BP_VERIFY_ACTION_CLUSTER, 0, true},
        {2, BP_VERIFY_ACTION_CLUSTER_FAST, 0, true},
        {3, BP_VERIFY_ACTION_CLUSTER_FAST, BP_ERROR_CORRUPT, true},
        {0, BP_VERIFY_ACTION_CLUSTER, BP_ERROR_INVALID_ARGUMENT, false},
        {6, BP_VERIFY_ACTION_CLUSTER, BP_ERROR_INVALID_ARGUMENT, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cluster);
        size_t before = checks.verified_list().size();
        ml_error_stack *e = bp_verify_cluster_queued(queue, &context, r.cluster, r.action, 10000, log);
        EXPECT_EQ(ml_error_stack_code_or_zero(e), r.code);
        if (r.code == BP_ERROR_INVALID_ARGUMENT) {
            EXPECT_NE(text_of(e).find("The cluster is not in the blockpool."), std::string::npos);
        }
        if (e != nullptr) ml_error_stack_destroy(e);
        EXPECT_EQ(checks.verified_list().size(), before + (r.checked ? 1 : 0));
        if (r.checked) {
            EXPECT_EQ(checks.decompress.back(), r.action == BP_VERIFY_ACTION_CLUSTER);
        }
    }
    EXPECT_EQ(bp_statistics_get(pool->statistics, 99), 3);
    EXPECT_EQ(checks.open_transactions_settled(), 0);
    EXPECT_TRUE(test_capture::messages().empty());
}

// Two requests for the same corrupt cluster and action, the second made
// while the first is queued and the other while it runs: each merges into
// the one item, which checks the cluster once, and every requester gets
// the error.
TEST_F(VerifyItems, DuplicateRequestsMergeAndShareTheError) {
    open_table(5);
    make_queue(1);
    checks.corrupt_clusters = {4};
    std::mutex m;
    std::condition_variable cv;
    bool in_check = false, release = false;
    checks.in_cluster_check = [&](uint32_t) {
        std::unique_lock<std::mutex> g(m);
        in_check = true;
        cv.notify_all();
        test_wait::until(cv, g, [&] { return release; }, "the test to release the cluster check");
    };
    // Held: nothing runs until all three requests are made.
    bp_settings_set_integer(pool->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    bp_work_queue_update_throttle(queue, log);
    int32_t codes[3] = {-1, -1, -1};
    auto request = [&](int i) {
        ml_error_stack *e = bp_verify_cluster_queued(queue, &context, 4, BP_VERIFY_ACTION_CLUSTER, 20000, log);
        codes[i] = ml_error_stack_code_or_zero(e);
        if (e != nullptr) ml_error_stack_destroy(e);
    };
    std::thread a(request, 0);
    std::thread b(request, 1);
    test_wait::until([&] { return count_lines("Duplicated entry with type \"VC\"") >= 1; },
                     "the second request to merge into the queued item");
    EXPECT_EQ(bp_work_queue_get_queued_count(queue), 1u);
    bp_settings_set_integer(pool->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 100);
    bp_work_queue_update_throttle(queue, log);
    {
        std::unique_lock<std::mutex> g(m);
        test_wait::until(cv, g, [&] { return in_check; }, "the item's cluster check");
    }
    std::thread c(request, 2);
    test_wait::until([&] { return count_lines("Duplicated entry with type \"VC\"") >= 2; },
                     "the third request to merge into the running item");
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(checks.verified_list(), std::vector<uint32_t>{4});
    for (int32_t code : codes) EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_TRUE(test_capture::messages().empty());
}

// A request on a terminated queue is freed and answers "The Blockpool is
// closing."; one on a suspended queue gives up with a time-out and its
// item, still queued, writes nothing into the gone requester's variable
// when it later runs.
TEST_F(VerifyItems, ClosingAndSuspendedQueues) {
    open_table(5);
    make_queue(1);
    checks.corrupt_clusters = {2};
    bp_settings_set_integer(pool->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    bp_work_queue_update_throttle(queue, log);
    ml_error_stack *e = bp_verify_cluster_queued(queue, &context, 2, BP_VERIFY_ACTION_CLUSTER, 50, log);
    EXPECT_EQ(ml_error_stack_code_or_zero(e), BP_ERROR_TIMEOUT);
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(count_lines("The work queue is suspended"), 1);
    bp_settings_set_integer(pool->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 100);
    bp_work_queue_update_throttle(queue, log);
    test_wait::until([&] { return bp_work_queue_get_queued_count(queue) == 0; }, "the timed-out item to run");
    EXPECT_EQ(checks.verified_list(), std::vector<uint32_t>{2});  // ran; its error was only logged
    bp_work_queue_terminate(queue, log);
    e = bp_verify_cluster_queued(queue, &context, 1, BP_VERIFY_ACTION_CLUSTER, 1000, log);
    EXPECT_EQ(ml_error_stack_code_or_zero(e), BP_ERROR_CANCELLED);
    EXPECT_NE(text_of(e).find("The Blockpool is closing."), std::string::npos);
    if (e != nullptr) ml_error_stack_destroy(e);
    bp_work_queue_destroy(queue);
    queue = nullptr;
    EXPECT_TRUE(test_capture::messages().empty());
}

// A clusters scrub checks every cluster not yet flagged "Verified", flags
// each, records its started and finished times and finishes the cluster
// table's bookkeeping; one whose clusters all carry the flag checks nothing.
TEST_F(VerifyItems, ClustersScrubKeepsItsProgressInTheClusterTable) {
    open_table(6);
    make_queue(2);
    for (uint32_t c : {1u, 2u, 5u})
        ASSERT_EQ(bp_cluster_table_set_flags(table, c, BP_CLUSTER_TABLE_VERIFIED, true, BP_CLUSTER_TABLE_SET_PLAIN),
                  nullptr);
    checks.corrupt_clusters = {4};  // repaired or not, the pass goes on
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ml_error_stack *result = nullptr;
        bp_verify_clusters_t *item = nullptr;
        ASSERT_EQ(bp_verify_clusters_create(&context, nullptr, false, false, false, log, &result, &item), nullptr);
        EXPECT_EQ(bp_verify_clusters_description(item), "non-recovery, non-cluster-table-only, non-decompress");
        uint64_t job =
            bp_work_queue_add_entry(queue, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, nullptr, BP_WORK_PRIORITY_LOW, item,
                                    false, log);
        ASSERT_NE(job, 0u);
        bp_work_queue_wait_for_job(queue, job, log);
        EXPECT_EQ(result, nullptr);
        test_wait::until([&] { return count_lines("is finished.") >= round + 1; }, "the pass's \"is finished.\" line");
        auto seen = checks.verified_list();
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<uint32_t>{3, 4, 6}));  // the second pass adds none
        for (uint32_t c = 1; c <= 6; c++) EXPECT_TRUE(verified_flag(c)) << c;
        EXPECT_EQ(checks.finished_table_count(), round + 1);
    }
    int64_t started = bp_states_get(pool->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME);
    int64_t finished = bp_states_get(pool->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME);
    EXPECT_TRUE(dt_is_valid(dt_t(started)));
    EXPECT_GE(finished, started);
    EXPECT_EQ(count_lines("Verify clusters (non-recovery, non-cluster-table-only, non-decompress) is started."), 2);
    EXPECT_EQ(checks.open_transactions_settled(), 0);
    EXPECT_TRUE(test_capture::messages().empty());
}

// A BLOBs scrub runs in batches: a batch of 3 whose third BLOB has a second
// instance checks 4 BLOBs and resumes at the next tag; corruption, new or
// known, is logged and the pass still completes and records its finish.
TEST_F(VerifyItems, BlobsScrubBatchesAndCorruption) {
    open_table(1);
    make_queue(1);
    bp_settings_set_integer(pool->settings, BP_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE, 3);
    bp_settings_set_integer(pool->settings, BP_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT, 1);
    checks.blobs = {{"a"}, {"b", true, true}, {"c"}, {"c"}, {"d", true}, {"e"}};
    ml_error_stack *result = nullptr;
    bp_verify_blobs_t *item = nullptr;
    ASSERT_EQ(bp_verify_blobs_create(&context, false, log, &result, &item), nullptr);
    uint64_t job =
        bp_work_queue_add_entry(queue, BP_WORK_TYPE_SCRUB_BLOBS_FAST, nullptr, BP_WORK_PRIORITY_LOW, item, false, log);
    bp_work_queue_wait_for_job(queue, job, log);
    EXPECT_EQ(result, nullptr);
    test_wait::until([&] { return count_lines("Verify BLOBs (non-recovery) is finished.") >= 1; },
                     "the pass's \"is finished.\" line");
    EXPECT_EQ(checks.batch_starts, (std::vector<std::string>{"", "d"}));
    EXPECT_EQ(checks.blobs_verified, (std::vector<std::string>{"a", "b", "c", "c", "d", "e"}));
    EXPECT_EQ(count_lines("Verify BLOBs found pre-existing corruption in BLOB 62."), 1);
    EXPECT_EQ(count_lines("Verify BLOBs found new corruption in BLOB 64."), 1);
    EXPECT_TRUE(dt_is_valid(dt_t(bp_states_get(pool->states, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME))));
    EXPECT_TRUE(test_capture::messages().empty());
}

// Runs one clusters scrub pass over the table on a queue of one worker.
void run_clusters_pass(const bp_verify_items_context_t *context, bp_settings_t *settings, ml_log *log) {
    bp_work_queue_t *q = nullptr;
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
    if (bp_work_queue_create(settings, nullptr, log, &q) != nullptr) _exit(4);
    ml_error_stack *result = nullptr;
    bp_verify_clusters_t *item = nullptr;
    if (bp_verify_clusters_create(context, nullptr, false, false, false, log, &result, &item) != nullptr) _exit(5);
    uint64_t job =
        bp_work_queue_add_entry(q, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, nullptr, BP_WORK_PRIORITY_LOW, item, false, log);
    bp_work_queue_wait_for_job(q, job, log);
    bp_work_queue_terminate(q, log);
    bp_work_queue_destroy(q);
    if (result != nullptr) _exit(6);
}

// A clusters scrub killed at a write of the cluster table (or with the
// write torn) leaves a table that opens; the pass resumed afterwards
// keeps the flags that reached the disk and flags every cluster, and after
// a flush that returned, the resumed pass has nothing left to check.
TEST_F(VerifyItems, ClustersScrubKilledAnywhereResumes) {
    constexpr uint32_t kClusters = 40;
    open_table(kClusters);
    ASSERT_EQ(bp_cluster_table_close(table), nullptr);
    table = nullptr;
    bp_settings_set_integer(pool->settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 1);
    auto work = [&](const disk_test::Report &report) {
        bp_cluster_table_t *t = nullptr;
        if (bp_cluster_table_open(&t, nullptr, log, dir.dir.c_str(), pool->settings, pool->states, true, kClusters) !=
            nullptr)
            _exit(2);
        context.table = t;
        checks.table = t;
        run_clusters_pass(&context, pool->settings, log);
        if (bp_cluster_table_flush(t) != nullptr) _exit(3);
        report(1);
        if (bp_cluster_table_close(t) != nullptr) _exit(7);
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_GT(full.calls, 0u);
    // Every point with CORVANE_FULL_KILL_LOOP, else a sample of every
    // eighth and the last.
    const std::vector<disk_test::KillPoint> points = disk_test::kill_points(full);
    for (size_t i = 0; i < points.size(); i++) {
        if (!disk_test::full_kill_loop() && i % 8 != 0 && i + 1 != points.size()) continue;
        const disk_test::KillPoint &p = points[i];
        SCOPED_TRACE(testing::Message() << "kill before call " << p.at << (p.tear ? " (torn)" : ""));
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(r.killed || r.exit_code == 0) << r.exit_code;
        open_table(kClusters);
        {
            std::lock_guard<std::mutex> g(checks.m);
            checks.verified.clear();
        }
        run_clusters_pass(&context, pool->settings, log);
        for (uint32_t c = 1; c <= kClusters; c++) ASSERT_TRUE(verified_flag(c)) << c;
        if (!r.reports.empty()) {
            EXPECT_TRUE(checks.verified_list().empty());
        }
        // Back to no flags for the next point.
        ASSERT_EQ(bp_cluster_table_set_flags_range(table, 1, kClusters, BP_CLUSTER_TABLE_VERIFIED, false,
                                                   BP_CLUSTER_TABLE_SET_PLAIN),
                  nullptr);
        ASSERT_EQ(bp_cluster_table_close(table), nullptr);
        table = nullptr;
    }
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
