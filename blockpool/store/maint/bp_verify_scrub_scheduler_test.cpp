// The verify scrub scheduler on a real work queue and cluster table with
// the checks faked and a clock that moves only when the test lets a wait
// end: classification of the started and finished times, the ScrubTypes
// text, switching types on and off (a running item is cancelled), a due
// clusters pass that clears the "Verified" flags, a resumed one that keeps
// them, and the interval between passes.
#include "blockpool/store/maint/bp_verify_scrub_scheduler.h"

#include "blockpool/core/bp_verify_scrub.h"
#include "blockpool/store/maint/bp_verify_items_test_util.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_wait.h"

namespace {

using items_test::Pool;

const dt_t kNoon = dt_make(2026, 5, 10, 12, 0, 0);

// Time moves only when the test grants a tick (the clock then moves by the
// wait); otherwise a wait ends as a wake-up after a short slice, or sooner
// when the condition is signalled.
struct FakeScrubClock {
    std::atomic<dt_t> now{kNoon};
    std::mutex m;
    std::vector<uint64_t> waits;
    int ticks = 0;
    bp_verify_scrub_clock_t clock() { return bp_verify_scrub_clock_t{now_of, timed_wait, this}; }
    static dt_t now_of(void *c) { return static_cast<FakeScrubClock *>(c)->now.load(); }
    static bool timed_wait(void *c, condition *wake, uint64_t seconds) {
        auto *f = static_cast<FakeScrubClock *>(c);
        {
            std::lock_guard<std::mutex> g(f->m);
            f->waits.push_back(seconds);
            if (f->ticks > 0) {
                f->ticks--;
                f->now = dt_add(f->now.load(), 0, 0, 0, int64_t(seconds));
                return false;
            }
        }
        // A slice without a tick ends as a wake-up, as a real wait may end
        // early: the caller looks at its state again and waits anew. A wait
        // that went on slicing here could miss a shutdown whose broadcast
        // met a slice's time-out, and never end.
        condition_timed_wait(wake, 5);
        return true;
    }
    void tick() {
        std::lock_guard<std::mutex> g(m);
        ticks++;
    }
    bool waited(uint64_t seconds) {
        std::lock_guard<std::mutex> g(m);
        for (uint64_t w : waits) {
            if (w == seconds) return true;
        }
        return false;
    }
};

template <typename F>
bool eventually(F done, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    return test_wait::until(done, "the scheduler's step", file, line);
}

class Scrub : public Pool {
protected:
    void SetUp() override {
        Pool::SetUp();
        bp_settings_set_integer(pool->settings, BP_SETTINGS_SCRUB_INTERVAL, 3600);
        bp_settings_set_integer(pool->settings, BP_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT, 1);
    }
    void TearDown() override {
        if (scrub != nullptr) bp_verify_scrub_shutdown(scrub);
        Pool::TearDown();
    }
    void start(uint64_t types) {
        bp_settings_set_integer(pool->settings, BP_SETTINGS_SCRUB_TYPES, int64_t(types));
        bp_verify_scrub_clock_t c = fake.clock();
        ASSERT_EQ(bp_verify_scrub_create(pool, queue, &context, &c, log, &scrub), nullptr);
    }
    void set_types(uint64_t types) {
        bp_settings_set_integer(pool->settings, BP_SETTINGS_SCRUB_TYPES, int64_t(types));
        bp_verify_scrub_update_types(scrub, log);
    }
    void set_verified(std::initializer_list<uint32_t> clusters) {
        for (uint32_t c : clusters)
            ASSERT_EQ(bp_cluster_table_set_flags(table, c, BP_CLUSTER_TABLE_VERIFIED, true, BP_CLUSTER_TABLE_SET_PLAIN),
                      nullptr);
    }
    dt_t state(uint32_t n) { return dt_t(bp_states_get(pool->states, n)); }

    FakeScrubClock fake;
    bp_verify_scrub_t *scrub = nullptr;
};

TEST(ScrubSchedule, Classification) {
    const dt_t hour_before = dt_add(kNoon, 0, -1, 0, 0);
    const dt_t two_hours_before = dt_add(kNoon, 0, -2, 0, 0);
    const dt_t later = dt_add(kNoon, 0, 0, 10, 0);
    struct Row {
        const char *name;
        dt_t started, finished;
        uint64_t interval;
        bp_verify_scrub_class kind;
        uint64_t remaining;
    };
    const Row rows[] = {
        {"never started", DT_INVALID, DT_INVALID, 3600, BP_VERIFY_SCRUB_DUE, 0},
        {"never started, an old finish", DT_INVALID, hour_before, 3600, BP_VERIFY_SCRUB_DUE, 0},
        {"started, never finished", hour_before, DT_INVALID, 3600, BP_VERIFY_SCRUB_RESUME, 0},
        {"started after the last finish", hour_before, two_hours_before, 60, BP_VERIFY_SCRUB_RESUME, 0},
        {"finished exactly an interval ago", two_hours_before, hour_before, 3600, BP_VERIFY_SCRUB_DUE, 0},
        {"finished longer ago", two_hours_before, hour_before, 600, BP_VERIFY_SCRUB_DUE, 0},
        {"finished an hour ago, daily", two_hours_before, hour_before, 86400, BP_VERIFY_SCRUB_WAITING, 82800},
        {"started and finished in the same second", kNoon, kNoon, 30, BP_VERIFY_SCRUB_WAITING, 30},
        {"the clock stands before the finish", hour_before, later, 500, BP_VERIFY_SCRUB_WAITING, 500},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        uint64_t remaining = 99;
        EXPECT_EQ(bp_verify_scrub_classify(r.started, r.finished, kNoon, r.interval, &remaining), r.kind);
        EXPECT_EQ(remaining, r.remaining);
    }
}

class ScrubTypesText : public test_capture::BankTest {};

TEST_F(ScrubTypesText, ParseAndText) {
    struct Row {
        const char *text;
        int64_t mask;  // -1: error
        const char *error;
    };
    const Row rows[] = {
        {"None", 0, nullptr},
        {" none ", 0, nullptr},
        {"ClustersFast", 1, nullptr},
        {"ClustersFast, BLOBsFast", 3, nullptr},
        {"blobsfast,CLUSTERSFAST", 3, nullptr},
        {"BLOBsFast,BLOBsFast", 2, nullptr},
        {"", -1, "Empty verify scrub type."},
        {"   ", -1, "Empty verify scrub type."},
        {"ClustersFast,", -1, "Missing verify scrub type after ',' in \"ClustersFast,\"."},
        {"ClustersFast,,BLOBsFast", -1, "Missing verify scrub type in \"ClustersFast,,BLOBsFast\"."},
        {",BLOBsFast", -1, "Missing verify scrub type in \",BLOBsFast\"."},
        {"Clusters", -1, "\"Clusters\" is not the name of a verify scrub type."},
        {"None,BLOBsFast", -1, "\"None\" is not the name of a verify scrub type."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        uint64_t mask = 77;
        ml_error_stack *e = bp_verify_scrub_types_parse(r.text, &mask);
        if (r.mask >= 0) {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(mask, uint64_t(r.mask));
            rope *t = bp_verify_scrub_types_to_text(mask);
            uint64_t back = 99;
            EXPECT_EQ(bp_verify_scrub_types_parse(rope_cstr(t), &back), nullptr);
            EXPECT_EQ(back, mask);
            rope_destroy(t);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_BAD_SETTINGS);
            EXPECT_NE(std::string(ml_error_stack_text(e, 2)).find(r.error), std::string::npos)
                << ml_error_stack_text(e, 2);
            ml_error_stack_destroy(e);
            EXPECT_EQ(mask, 77u);
        }
    }
    rope *three = bp_verify_scrub_types_to_text(3);
    EXPECT_STREQ(rope_cstr(three), "ClustersFast,BLOBsFast");
    rope_destroy(three);
}

// With "None" nothing is queued; switching to "BLOBsFast" queues a pass at
// once (it never ran), after which the thread waits ScrubInterval.
TEST_F(Scrub, SwitchingOnQueuesANeverRunScrubAtOnce) {
    open_table(3);
    make_queue(1);
    checks.blobs = {{"a"}, {"b"}};
    start(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count_lines("verify scrubbing work item"), 0);
    set_types(BP_VERIFY_SCRUB_BLOBS_FAST);
    EXPECT_EQ(count_lines("Verify scrub type \"BLOBsFast\" has been enabled."), 1);
    ASSERT_TRUE(eventually([&] { return fake.waited(3600); }));
    EXPECT_EQ(count_lines("Add a new \"BLOBsFast\" verify scrubbing work item."), 1);
    {
        std::lock_guard<std::mutex> g(checks.m);
        EXPECT_EQ(checks.blobs_verified, (std::vector<std::string>{"a", "b"}));
    }
    EXPECT_TRUE(checks.verified_list().empty());
    EXPECT_EQ(bp_statistics_get(pool->statistics, 452), 1);
}

// A due clusters pass clears every "Verified" flag first and checks every
// cluster; after the interval the next pass does the same again.
TEST_F(Scrub, ClustersPassesClearTheFlagsAndRepeatAfterTheInterval) {
    open_table(4);
    make_queue(1);
    set_verified({1, 2});
    start(BP_VERIFY_SCRUB_CLUSTERS_FAST);
    ASSERT_TRUE(eventually([&] { return fake.waited(3600); }));
    EXPECT_EQ(checks.verified_list(), (std::vector<uint32_t>{1, 2, 3, 4}));
    ASSERT_TRUE(eventually([&] { return dt_is_valid(state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME)); }));
    fake.tick();
    ASSERT_TRUE(eventually([&] { return checks.verified_list().size() == 8; }));
    EXPECT_EQ(count_lines("Add a new \"ClustersFast\" verify scrubbing work item."), 2);
    EXPECT_EQ(bp_statistics_get(pool->statistics, 449), 2);
    for (uint32_t c = 1; c <= 4; c++) EXPECT_TRUE(verified_flag(c)) << c;
}

// A pass that started and never finished (a close cut it short) resumes:
// the flags of the clusters it had checked stay, and only the rest is
// checked.
TEST_F(Scrub, AResumedClustersPassKeepsItsVerifiedFlags) {
    open_table(5);
    make_queue(1);
    set_verified({1, 2});
    bp_states_set(pool->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, dt_add(kNoon, 0, -1, 0, 0));
    bp_states_set(pool->states, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, DT_INVALID);
    start(BP_VERIFY_SCRUB_CLUSTERS_FAST);
    ASSERT_TRUE(eventually([&] { return fake.waited(3600); }));
    EXPECT_EQ(checks.verified_list(), (std::vector<uint32_t>{3, 4, 5}));
    for (uint32_t c = 1; c <= 5; c++) EXPECT_TRUE(verified_flag(c)) << c;
}

// Switching a type off while its item runs cancels the item: the pass
// stops after the slice in progress and records no finish.
TEST_F(Scrub, DisablingCancelsARunningItem) {
    open_table(5);
    make_queue(1);
    std::mutex m;
    std::condition_variable cv;
    bool in_check = false, release = false;
    checks.in_cluster_check = [&](uint32_t) {
        std::unique_lock<std::mutex> g(m);
        in_check = true;
        cv.notify_all();
        test_wait::until(cv, g, [&] { return release; }, "the test to release the cluster check");
    };
    start(BP_VERIFY_SCRUB_CLUSTERS_FAST);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(test_wait::until(cv, g, [&] { return in_check; }, "the item's first cluster check"));
    }
    std::thread off([&] { set_types(0); });
    // Released once the cancel waits for the running check.
    test_wait::until([&] { return count_lines("the cancel waits for its slices.") > 0; },
                     "the cancel to wait for the running item");
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
    off.join();
    EXPECT_EQ(count_lines("Verify scrub type \"ClustersFast\" has been disabled."), 1);
    ASSERT_TRUE(eventually([&] { return bp_work_queue_get_queued_count(queue) == 0; }));
    EXPECT_EQ(checks.verified_list(), std::vector<uint32_t>{1});
    EXPECT_FALSE(dt_is_valid(state(BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME)));
    EXPECT_EQ(count_lines("is finished."), 0);
}

// On a terminated queue (the pool is closing) the item a scheduling thread
// made is freed, "The Blockpool is closing." is logged, and the thread goes
// on waiting for its next round instead of failing.
TEST_F(Scrub, AClosingQueueFreesTheItem) {
    open_table(2);
    make_queue(1);
    bp_work_queue_terminate(queue, log);
    start(BP_VERIFY_SCRUB_CLUSTERS_FAST | BP_VERIFY_SCRUB_BLOBS_FAST);
    ASSERT_TRUE(eventually([&] { return count_lines("The Blockpool is closing.") == 2; }));
    ASSERT_TRUE(eventually([&] { return fake.waited(3600); }));
    EXPECT_TRUE(checks.verified_list().empty());
    bp_verify_scrub_shutdown(scrub);
    scrub = nullptr;
    bp_work_queue_destroy(queue);
    queue = nullptr;
}

}  // namespace
