// Cluster header log: appends against a model over several roll-overs and
// through low space (newest header per cluster, consecutive time stamps,
// reopen), the rewrite percentage by grade, the guard flush, failed writes
// and syncs (which fence the pool's folder), the settings check, roll-over
// dumps and a second append.
#include "blockpool/store/cluster/bp_cluster_header_log.h"

#include <dirent.h>
#include <string.h>

#include <random>
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/ml_fence.h"

namespace {

using chl_test::LogFixture;

constexpr uint32_t STAT_WRITE = 48, STAT_REWRITE = 148, STAT_GUARD = 149, STAT_ROLLOVER = 152;

std::vector<uint32_t> random_batch(std::mt19937 &rng, uint32_t clusters, uint32_t max_batch) {
    std::vector<uint32_t> b(1 + rng() % max_batch);
    for (auto &c : b) c = 1 + rng() % clusters;
    return b;
}

class HeaderLog : public LogFixture {};

TEST_F(HeaderLog, AppendsFollowTheModelOverRollOversAndReopens) {
    create_files();
    open();
    const char *env = getenv("CORVANE_LONG_TESTS");
    const uint64_t total = env != nullptr ? 100000 : 8000;
    std::mt19937 rng(7);
    std::set<uint32_t> grades;
    uint64_t done = 0, checks = 0;
    while (done < total) {
        auto b = random_batch(rng, 150, 40);
        ASSERT_EQ(disk_test::take(append(b)), "");
        done += b.size();
        auto p = positions();
        ASSERT_GE(p.available, p.critical_threshold);
        uint32_t percent = bp_cluster_header_log_rewrite_percent(chl);
        if (percent != 0) {
            // The grade from the free space, the percentage doubling per grade.
            uint64_t grade = (p.low_threshold - p.available) * 5 / (p.low_threshold - p.critical_threshold);
            ASSERT_EQ(percent, 50u << grade) << "available " << p.available;
            grades.insert(percent);
        }
        if (rng() % 40 == 0) {
            ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, rng() % 2 == 0)), "");
        }
        if (done / 3000 != checks) {
            checks = done / 3000;
            expect_model("after " + std::to_string(done));
            expect_consecutive("after " + std::to_string(done));
        }
    }
    EXPECT_GE(bp_statistics_get(statistics, STAT_ROLLOVER), 3);
    EXPECT_GT(bp_statistics_get(statistics, STAT_REWRITE), 0);
    EXPECT_EQ(bp_statistics_get(statistics, STAT_WRITE) - bp_statistics_get(statistics, STAT_REWRITE), int64_t(done));
    EXPECT_GE(grades.size(), 2u);
    EXPECT_EQ(uint64_t(bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TIME_STAMP)) + 1, positions().next_time_stamp);
    EXPECT_EQ(uint64_t(bp_states_get(states, BP_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET)), positions().tail);
    expect_model("before reopen");
    const auto before = positions();
    open();
    const auto after = positions();
    if (before.available > before.critical_threshold) {
        EXPECT_EQ(after.tail, before.tail);
        EXPECT_EQ(after.next_time_stamp, before.next_time_stamp);
        EXPECT_EQ(after.head, before.head);
    } else {
        // Closed in critical low space: the open moves entries first.
        EXPECT_EQ(count_lines("critical low space during open"), 1);
        EXPECT_GT(after.available, after.critical_threshold);
    }
    EXPECT_EQ(count_lines("is invalid"), 0);
    EXPECT_EQ(count_lines("rebuild"), 0);
    expect_model("after reopen");
    expect_consecutive("after reopen");
}

TEST_F(HeaderLog, BatchesTheIndexAndTheLogAgreeOn) {
    create_files();
    open();
    // A batch that holds one cluster twice marks only its first record new;
    // its later record is the newest header.
    std::vector<bp_cluster_header_log_record_t> r(3);
    std::vector<uint32_t> clusters = {5, 7, 5};
    for (size_t i = 0; i < r.size(); i++) {
        bp_cluster_reset(cluster, clusters[i], false);
        bp_cluster_set_integrity_tag(cluster, uint32_t(100 + i));
        r[i].cluster = clusters[i];
        r[i].entry = bp_cluster_header_log_make_entry(chl, cluster);
    }
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_append(chl, log, r.data(), 3)), "");
    EXPECT_EQ(r[0].new_cluster, 1u);
    EXPECT_EQ(r[1].new_cluster, 1u);
    EXPECT_EQ(r[2].new_cluster, 0u);
    for (auto &x : r) bp_cluster_header_log_free_entry(x.entry);
    EXPECT_EQ(read_tag(5), 102u);
    EXPECT_EQ(read_tag(7), 101u);
    EXPECT_EQ(bp_cluster_header_log_find_cluster(chl, 5), 2u);
    EXPECT_EQ(bp_cluster_header_log_find_cluster(chl, 9), BP_CLUSTER_HEADER_LOG_NONE);
    EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl), 2u);
    EXPECT_EQ(bp_cluster_header_log_get_highest_cluster(chl), 7u);
    std::string where;
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_get_entry_location(chl, 5, &where)), "");
    EXPECT_NE(where.find("offset"), std::string::npos) << where;
    // Cluster 0 is refused before anything is written.
    bp_cluster_header_log_record_t zero;
    zero.entry = r[0].entry;
    int32_t code = 0;
    disk_test::take(bp_cluster_header_log_append(chl, log, &zero, 1), &code);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(positions().tail, 3u);
}

// Before the tail passes the head of the last flush the log files are
// flushed; a failed flush writes nothing; a failed write moves nothing.
// After a failed write the batch retried lands whole; after a failed flush
// every append and flush is refused naming it until the log is opened
// again, and then the batch lands whole.
TEST_F(HeaderLog, GuardFlushesFirstAndFailuresMoveNothing) {
    create_files();
    open();
    std::mt19937 rng(3);
    for (int i = 0; i < 40; i++) ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 20))), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
    const int64_t guards = bp_statistics_get(statistics, STAT_GUARD);
    // Append until a batch reaches past the guard: it flushes first.
    int n = 0;
    while (bp_statistics_get(statistics, STAT_GUARD) == guards && n++ < 400)
        ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 20))), "");
    ASSERT_GT(bp_statistics_get(statistics, STAT_GUARD), guards);

    struct Case {
        const char *point;
        uint64_t count;
    };
    // An append is written in passes; a failure ends it after the passes
    // already written: each cluster of the failed batch reads its old
    // header or one the batch gave it, every other cluster its own.
    for (const Case &c : {Case{"CLUSTER_HEADER_LOG_WRITE", 1}, Case{"CLUSTER_HEADER_LOG_SYNC", 1}}) {
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
        test_failure_points::arm(c.point, c.count, 5);
        ml_error_stack *e = nullptr;
        std::vector<uint32_t> batch;
        auto model_before = model;
        uint32_t first_tag = 0;
        for (int i = 0; i < 400 && e == nullptr; i++) {
            batch = random_batch(rng, 60, 20);
            model_before = model;
            first_tag = sequence + 1;
            e = append(batch);
        }
        test_failure_points::disarm();
        std::string text = disk_test::take(e);
        EXPECT_NE(text.find("Error writing cluster header log."), std::string::npos) << c.point << text;
        const uint32_t last_tag = sequence;
        for (const auto &[cl, tag] : model_before) {
            uint32_t got = read_tag(cl);
            bool in_batch = std::find(batch.begin(), batch.end(), cl) != batch.end();
            if (in_batch && got >= first_tag && got <= last_tag) continue;
            EXPECT_EQ(got, tag) << c.point << " cluster " << cl;
        }
        expect_consecutive(c.point);
        if (strcmp(c.point, "CLUSTER_HEADER_LOG_SYNC") == 0) {
            // Refused until opened again.
            const std::string refused = disk_test::take(append(batch));
            EXPECT_NE(refused.find("takes no change until it is opened again"), std::string::npos) << refused;
            EXPECT_NE(refused.find("Injected failure at " + std::string(c.point)), std::string::npos) << refused;
            EXPECT_NE(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
            open();
        }
        ASSERT_EQ(disk_test::take(append(batch)), "") << c.point;
        expect_model(c.point);
    }
    open();
    expect_model("reopened");
}

// The guard marks the head as of the last flush that made the log durable.
// A flush that fails leaves the guard where it was, and so does every later
// flush: a failed sync's pages may never reach the disk, and a later sync
// that succeeds does not write them, so the entries between the old guard
// and the head must stay until the log is opened again from the disk.
TEST_F(HeaderLog, AFailedFlushLeavesTheGuardAndAnswersEveryLaterFlush) {
    create_files();
    open();
    std::mt19937 rng(5);
    // Into the circular phase: the head moves as entries are rewritten.
    for (int i = 0; i < 40; i++) ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 20))), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
    const int64_t guards = bp_statistics_get(statistics, STAT_GUARD);
    for (int n = 0; bp_statistics_get(statistics, STAT_GUARD) == guards && n < 400; n++)
        ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 20))), "");
    ASSERT_GT(bp_statistics_get(statistics, STAT_GUARD), guards);
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
    const uint64_t guard = positions().guard;
    ASSERT_EQ(guard, positions().head);
    for (int n = 0; positions().head == guard && n < 400; n++)
        ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 4))), "");
    ASSERT_NE(positions().head, guard);
    test_failure_points::arm("CLUSTER_HEADER_LOG_SYNC", 1, 5);
    EXPECT_NE(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
    test_failure_points::disarm();
    EXPECT_EQ(positions().guard, guard);
    const std::string later = disk_test::take(bp_cluster_header_log_flush(chl, log, false));
    EXPECT_NE(later.find("Injected failure at CLUSTER_HEADER_LOG_SYNC"), std::string::npos) << later;
    EXPECT_EQ(positions().guard, guard);
    EXPECT_NE(disk_test::take(append(random_batch(rng, 60, 4))), "");
    open();
    ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 4))), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
    expect_model("reopened");
}

// An injected failure of a write or sync of the log or of its index stands
// for a failed call of the file layer: it fences what holds the file, as a
// real one does, so that the pool is opened again from the disk.
TEST_F(HeaderLog, AnInjectedWriteOrSyncFailureFencesThePoolsFolder) {
    const char *const points[] = {"CLUSTER_HEADER_LOG_WRITE", "CLUSTER_HEADER_LOG_SYNC", "CLUSTER_HEADER_INDEX_WRITE",
                                  "CLUSTER_HEADER_INDEX_SYNC"};
    create_files();
    std::mt19937 rng(11);
    for (const char *point : points) {
        SCOPED_TRACE(point);
        open();
        ml_fence *domain = ml_fence_open(pool.c_str(), nullptr, nullptr);
        ASSERT_NE(domain, nullptr);
        test_failure_points::arm(point, 1, EIO);
        std::string failed;
        for (int n = 0; failed.empty() && n < 400; n++) {
            failed = disk_test::take(append(random_batch(rng, 60, 8)));
            if (failed.empty()) failed = disk_test::take(bp_cluster_header_log_flush(chl, log, false));
        }
        // The index syncs at the log's close.
        if (failed.empty()) {
            failed = disk_test::take(bp_cluster_header_log_close(chl, log));
            chl = nullptr;
        }
        test_failure_points::disarm();
        EXPECT_NE(failed.find(std::string("Injected failure at ") + point), std::string::npos) << failed;
        EXPECT_TRUE(ml_fence_is_fenced(domain));
        // Opened again, the log takes appends.
        if (chl != nullptr) ml_error_stack_drop(bp_cluster_header_log_close(chl, log));
        chl = nullptr;
        ml_fence_close(domain);
        open();
        ASSERT_EQ(disk_test::take(append(random_batch(rng, 60, 4))), "");
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, false)), "");
    }
}

TEST_F(HeaderLog, SettingsCheckNamesTheSafeValue) {
    chl_test::Sizes z;
    z.low = 4;
    z.critical = 4;
    configure(z);
    int32_t code = 0;
    std::string t = disk_test::take(bp_cluster_header_log_check_settings(settings, states), &code);
    EXPECT_EQ(code, BP_ERROR_BAD_SETTINGS);
    EXPECT_NE(t.find("The ClusterHeaderLowSpaceThreshold setting is too small. The minimum safe value consistent "
                     "with your other settings is 5K."),
              std::string::npos)
        << t << " L=" << L;
    t = disk_test::take(bp_cluster_header_log_create(statistics, settings, states, log, pool.c_str()), &code);
    EXPECT_EQ(code, BP_ERROR_BAD_SETTINGS);
    z.low = 8;
    configure(z);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(L - 1));
    t = disk_test::take(bp_cluster_header_log_check_settings(settings, states), &code);
    EXPECT_EQ(code, BP_ERROR_BAD_SETTINGS);
    EXPECT_NE(t.find("The ClusterHeaderBufferSize settings is too small. The minimum safe value consistent with your "
                     "other settings is 1K."),
              std::string::npos)
        << t;
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(L));
    EXPECT_EQ(disk_test::take(bp_cluster_header_log_check_settings(settings, states)), "");
}

TEST_F(HeaderLog, RollOverLeavesOneDumpFileEachAndRatioChangesLogOnce) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP, 1);
    create_files();
    open();
    std::mt19937 rng(5);
    while (bp_statistics_get(statistics, STAT_ROLLOVER) < 2) ASSERT_EQ(disk_test::take(append(random_batch(rng, 40, 10))), "");
    int files = 0;
    if (DIR *d = opendir((pool + "cluster_headers_dump").c_str())) {
        while (dirent *x = readdir(d)) files += std::string(x->d_name).rfind("cluster_header_log_dump", 0) == 0;
        closedir(d);
    }
    EXPECT_GE(files, 1);
    EXPECT_LE(files, 2);  // two roll-overs in the same millisecond share a name
    EXPECT_EQ(count_lines("is created for dumping"), 1);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO, 100);
    bp_cluster_header_log_set_settings_changed(chl);
    ASSERT_EQ(disk_test::take(append({1})), "");
    ASSERT_EQ(disk_test::take(append({2})), "");
    EXPECT_EQ(count_lines("rewrite ratio has changed from 50 to 100"), 1);
}

}  // namespace

namespace {

// Readers of single headers in three threads while the log appends through
// low space with its read thread copying entries forward: every read gives
// a header the cluster had, never an older one than the same reader saw.
TEST_F(HeaderLog, ConcurrentReadersSeeEachClustersHeadersInOrder) {
    create_files();
    open();
    constexpr uint32_t C = 50;
    for (uint32_t c = 1; c <= C; c++) ASSERT_EQ(disk_test::take(append({c})), "");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            std::vector<uint32_t> seen(C + 1, 0);
            while (!done.load()) {
                uint32_t c = 1 + rng() % C;
                bp_cluster_t *got = nullptr;
                ml_error_stack *e = bp_cluster_header_log_read_header(chl, nullptr, c, &got);
                if (e != nullptr || got == nullptr) {
                    if (e != nullptr) ml_error_stack_destroy(e);
                    bad++;
                    continue;
                }
                uint32_t tag = bp_cluster_get_integrity_tag(got);
                if (bp_cluster_get_number(got) != c || tag < seen[c]) bad++;
                seen[c] = tag;
                bp_cluster_pool_put(cpool, got);
                reads++;
            }
        });
    }
    std::mt19937 rng(8);
    for (int i = 0; i < 600; i++) {
        std::vector<uint32_t> b(1 + rng() % 10);
        for (auto &c : b) c = 1 + rng() % C;
        ASSERT_EQ(disk_test::take(append(b)), "");
    }
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0u);
    EXPECT_GE(bp_statistics_get(statistics, STAT_ROLLOVER), 2);
    expect_model("after concurrent reads");
}

}  // namespace

namespace {

struct FakeCache {
    const bp_settings_t *settings;
    bp_states_t *states;
    std::atomic<int> fail{0};
    std::atomic<int> served{0};
};

// Even clusters are "in memory" with a header of tag 900000 + number.
ml_error_stack *fake_get(void *context, uint32_t c, uint8_t *destination, bool *found) {
    auto *f = static_cast<FakeCache *>(context);
    *found = false;
    if (f->fail.load() > 0) {
        f->fail--;
        return ml_error_stack_create(BP_ERROR_IO, "Injected cache error.");
    }
    if (c % 2 != 0) return nullptr;
    bp_cluster_t *x = bp_cluster_create(c, false, f->settings, f->states);
    bp_cluster_set_integrity_tag(x, 900000 + c);
    bp_cluster_serialise_header(x, destination);
    bp_cluster_destroy(x);
    *found = true;
    f->served++;
    return nullptr;
}

// The read-ahead takes the headers of clusters in memory from the cache
// and the rest from disk; an error of the cache is handed to the next
// append that looks for read-ahead, once.
TEST_F(HeaderLog, ReadAheadTakesCachedHeadersFromTheCacheAndReportsItsErrorOnce) {
    create_files();
    open();
    FakeCache fake{settings, states};
    bp_cluster_header_log_cache_t hook;
    hook.get = fake_get;
    hook.context = &fake;
    bp_cluster_header_log_attach_cache(chl, &hook);
    std::mt19937 rng(12);
    // Clusters 1..40 are written once, then only 41..80 change: every
    // rewrite of 1..40 comes from the read-ahead.
    for (uint32_t c = 1; c <= 40; c++) ASSERT_EQ(disk_test::take(append({c})), "");
    for (int i = 0; i < 300; i++) {
        std::vector<uint32_t> b(1 + rng() % 6);
        for (auto &c : b) c = 41 + rng() % 40;
        ASSERT_EQ(disk_test::take(append(b)), "");
    }
    EXPECT_GT(fake.served.load(), 0);
    int from_cache = 0;
    for (uint32_t c = 1; c <= 40; c++) {
        uint32_t tag = read_tag(c);
        if (c % 2 == 0 && tag == 900000 + c) {
            from_cache++;
        } else {
            EXPECT_EQ(tag, model[c]) << c;
        }
    }
    EXPECT_GT(from_cache, 0);
    fake.fail = 1;
    int errors = 0, after = 0;
    for (int i = 0; i < 400 && after < 50; i++) {
        std::string t = disk_test::take(append({uint32_t(41 + i % 40)}));
        if (!t.empty()) {
            errors++;
            EXPECT_NE(t.find("Injected cache error."), std::string::npos) << t;
        }
        if (fake.fail.load() == 0) after++;
    }
    EXPECT_EQ(errors, 1);
    bp_cluster_header_log_detach_cache(chl);
}

}  // namespace
