// Work queue: the queue's rules as one table of scenarios (duplicates,
// priority order, cancel while executing, cancel of an unknown job,
// terminate, adds after it), several workers on one entry, WouldBlock with
// and without other workers, a failed worker start, and misuse reported
// through the assertion handler.
#include "blockpool/store/base/bp_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_work_entry_common.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"
#include "common/runtime/test_wait.h"

namespace {

// A gate that a job's slice can wait on until it is opened; only the
// watchdog ends the wait, so that a fault shows as a failed expectation,
// not a hung test.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        return test_wait::until(cv, g, [&] { return open; }, "the gate to open");
    }
};

struct Recorder {
    std::mutex m;
    std::vector<std::string> order;  // names of slices run, in order
    std::vector<std::string> destroyed;
    void ran(const std::string &name) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(name);
    }
    std::vector<std::string> ran_list() {
        std::lock_guard<std::mutex> g(m);
        return order;
    }
    std::vector<std::string> destroyed_list() {
        std::lock_guard<std::mutex> g(m);
        return destroyed;
    }
};

struct Job {
    std::string name;
    int key = 0;
    Recorder *recorder = nullptr;
    // One slice: answers a status; the default completes at once.
    std::function<uint32_t(Job &)> slice;
    std::atomic<int> runs{0};
    std::atomic<int> merged{0};
};

uint32_t execute(void *handle, ml_log *) {
    auto *j = static_cast<Job *>(handle);
    j->runs++;
    j->recorder->ran(j->name);
    return j->slice ? j->slice(*j) : uint32_t(BP_WORK_STATUS_COMPLETED);
}
void units(void *, uint64_t *done, uint64_t *remaining) { *done = *remaining = 0; }
int compare(void *a, void *b) { return static_cast<Job *>(a)->key == static_cast<Job *>(b)->key ? 0 : 1; }
void merge(void *queued, void *) { static_cast<Job *>(queued)->merged++; }
void destroy(void *handle, ml_log *) {
    auto *j = static_cast<Job *>(handle);
    std::lock_guard<std::mutex> g(j->recorder->m);
    j->recorder->destroyed.push_back(j->name);
}

class WorkQueue : public test_capture::BankTest {
public:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, this);
        settings = bp_settings_create();
        statistics = bp_statistics_create();
    }
    void TearDown() override {
        bp_statistics_destroy(statistics);
        bp_settings_destroy(settings);
        ml_log_destroy(log);
        test_failure_points::disarm();
        ml_thread_package_fini();
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        auto *t = static_cast<WorkQueue *>(context);
        std::lock_guard<std::mutex> g(t->lines_mutex);
        t->lines.push_back(message);
    }
    bool logged(const std::string &prefix) {
        std::lock_guard<std::mutex> g(lines_mutex);
        for (const auto &l : lines) {
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
    bp_work_queue_t *make(int64_t threads) {
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, threads);
        bp_work_queue_t *q = nullptr;
        ml_error_stack *e = bp_work_queue_create(settings, statistics, log, &q);
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) ml_error_stack_destroy(e);
        return q;
    }
    Job &job(const std::string &name, int key = 0, std::function<uint32_t(Job &)> slice = nullptr) {
        jobs.emplace_back();
        Job &j = jobs.back();
        j.name = name;
        j.key = key;
        j.recorder = &recorder;
        j.slice = std::move(slice);
        return j;
    }
    uint64_t add(bp_work_queue_t *q, Job &j, uint32_t priority, bool blocks_termination = false) {
        return bp_work_queue_add_custom_entry(q, "TEST", j.name.c_str(), priority, &j, execute, compare, merge,
                                              units, destroy, blocks_termination, log);
    }
    void finish(bp_work_queue_t *q) {
        bp_work_queue_terminate(q, log);
        bp_work_queue_destroy(q);
    }

    ml_log *log = nullptr;
    bp_settings_t *settings = nullptr;
    bp_statistics_t *statistics = nullptr;
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::deque<Job> jobs;
    Recorder recorder;
};

using Names = std::vector<std::string>;

TEST_F(WorkQueue, RulesTable) {
    struct Case {
        const char *name;
        int64_t threads;
        bool terminates;
        std::function<void(WorkQueue &, bp_work_queue_t *)> run;  // NOLINT
    };
    const std::vector<Case> cases = {
        {"a duplicate merges into the queued job; another priority or key queues anew", 0, false,
         [](WorkQueue &t, bp_work_queue_t *q) {
             Job &a = t.job("a", 1), &dup = t.job("dup", 1), &high = t.job("high", 1), &other = t.job("other", 2);
             uint64_t ja = t.add(q, a, BP_WORK_PRIORITY_NORMAL);
             EXPECT_EQ(t.add(q, dup, BP_WORK_PRIORITY_NORMAL), ja);
             EXPECT_EQ(a.merged.load(), 1);
             EXPECT_EQ(t.recorder.destroyed_list(), Names{"dup"});
             EXPECT_TRUE(t.logged("Duplicated entry with type \"CUSTOM\", priority \"Normal\" and status "
                                  "\"Continue\" in the queue, skip adding the new one."));
             uint64_t jh = t.add(q, high, BP_WORK_PRIORITY_HIGH);
             uint64_t jo = t.add(q, other, BP_WORK_PRIORITY_NORMAL);
             EXPECT_NE(jh, ja);
             EXPECT_NE(jo, ja);
             EXPECT_NE(jo, jh);
             EXPECT_EQ(bp_work_queue_get_queued_count(q), 3u);
         }},
        {"a High entry added after two Normal ones runs first; Normals in the order added", 1, false,
         [](WorkQueue &t, bp_work_queue_t *q) {
             Gate gate;
             Job &hold = t.job("hold", 0, [&](Job &) {
                 gate.wait();
                 return uint32_t(BP_WORK_STATUS_COMPLETED);
             });
             uint64_t jhold = t.add(q, hold, BP_WORK_PRIORITY_LOW);
             while (hold.runs.load() == 0) std::this_thread::yield();
             Job &n1 = t.job("n1", 1), &n2 = t.job("n2", 2), &h = t.job("h", 3), &low = t.job("low", 4);
             t.add(q, low, BP_WORK_PRIORITY_LOW);
             t.add(q, n1, BP_WORK_PRIORITY_NORMAL);
             t.add(q, n2, BP_WORK_PRIORITY_NORMAL);
             uint64_t jl = t.add(q, h, BP_WORK_PRIORITY_HIGH);
             gate.release();
             bp_work_queue_wait_for_job(q, jhold, t.log);
             bp_work_queue_wait_for_job(q, jl, t.log);
             while (t.recorder.destroyed_list().size() < 5) std::this_thread::yield();
             EXPECT_EQ(t.recorder.ran_list(), (Names{"hold", "h", "n1", "n2", "low"}));
         }},
        {"cancelling an executing job waits for its slice, then it is removed", 1, false,
         [](WorkQueue &t, bp_work_queue_t *q) {
             Gate gate;
             std::atomic<bool> slice_ended{false};
             Job &busy = t.job("busy", 0, [&](Job &) {
                 gate.wait();
                 slice_ended = true;
                 return uint32_t(BP_WORK_STATUS_CONTINUE);
             });
             uint64_t jb = t.add(q, busy, BP_WORK_PRIORITY_NORMAL);
             while (busy.runs.load() == 0) std::this_thread::yield();
             std::atomic<bool> cancelled{false};
             std::thread canceller([&] {
                 bp_work_queue_cancel_job(q, jb, t.log);
                 cancelled = true;
             });
             const std::string waits = "Work entry with job number " + std::to_string(jb) +
                                       " is executing: the cancel waits for its slices.";
             test_wait::until([&] { return t.logged(waits); }, "the cancel to wait for the executing slice");
             EXPECT_FALSE(cancelled.load());
             gate.release();
             canceller.join();
             EXPECT_TRUE(slice_ended.load());
             EXPECT_EQ(busy.runs.load(), 1);  // Continue after a cancel does not run it again
             // Unlinked before the cancel returns; its executing thread may
             // still be calling the entry's destroy.
             test_wait::until([&] { return !t.recorder.destroyed_list().empty(); },
                              "the cancelled entry to be destroyed");
             EXPECT_EQ(t.recorder.destroyed_list(), Names{"busy"});
             EXPECT_EQ(bp_work_queue_get_queued_count(q), 0u);
         }},
        {"cancelling a queued job removes it; an unknown job only logs", 0, false,
         [](WorkQueue &t, bp_work_queue_t *q) {
             Job &a = t.job("a", 1);
             uint64_t ja = t.add(q, a, BP_WORK_PRIORITY_NORMAL);
             bp_work_queue_cancel_job(q, ja, t.log);
             EXPECT_EQ(t.recorder.destroyed_list(), Names{"a"});
             bp_work_queue_cancel_job(q, 999, t.log);
             EXPECT_TRUE(t.logged("Work entry with job number 999 is cancelled."));
             bp_work_queue_wait_for_job(q, ja, t.log);  // gone: returns at once
             EXPECT_EQ(a.runs.load(), 0);
         }},
        {"terminate cancels entries that do not block it and waits for those that do", 1, true,
         [](WorkQueue &t, bp_work_queue_t *q) {
             Gate gate;
             Job &blocking = t.job("blocking", 1, [&](Job &j) {
                 if (j.runs.load() == 1) gate.wait();
                 return uint32_t(j.runs.load() < 3 ? BP_WORK_STATUS_CONTINUE : BP_WORK_STATUS_COMPLETED);
             });
             Job &plain = t.job("plain", 2, [](Job &) { return uint32_t(BP_WORK_STATUS_CONTINUE); });
             t.add(q, blocking, BP_WORK_PRIORITY_HIGH, true);
             t.add(q, plain, BP_WORK_PRIORITY_LOW, false);
             while (blocking.runs.load() == 0) std::this_thread::yield();
             // Opened once terminate has cancelled the entry that does not
             // block it, so the blocking one is waited for.
             std::thread releaser([&] {
                 test_wait::until([&] { return t.recorder.destroyed_list() == Names{"plain"}; },
                                  "terminate to cancel the entry that does not block it");
                 gate.release();
             });
             bp_work_queue_terminate(q, t.log);
             releaser.join();
             EXPECT_EQ(blocking.runs.load(), 3);
             EXPECT_EQ(plain.runs.load(), 0);
             auto d = t.recorder.destroyed_list();
             EXPECT_EQ(d.size(), 2u);
             EXPECT_EQ(bp_work_queue_get_queued_count(q), 0u);
             // Adds after terminate answer 0 and leave the handle alone.
             Job &late = t.job("late", 3);
             EXPECT_EQ(t.add(q, late, BP_WORK_PRIORITY_HIGH), 0u);
             EXPECT_EQ(t.recorder.destroyed_list().size(), 2u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jobs.clear();
        recorder.order.clear();
        recorder.destroyed.clear();
        bp_work_queue_t *q = make(c.threads);
        ASSERT_NE(q, nullptr);
        c.run(*this, q);
        if (!c.terminates) bp_work_queue_terminate(q, log);
        bp_work_queue_destroy(q);
        EXPECT_EQ(test_capture::messages(), Names{});
        test_capture::reports().clear();
        // Every handle given to the queue was destroyed exactly once (the
        // late one after terminate was never taken).
        size_t taken = 0;
        for (const Job &j : jobs) taken += j.name != "late";
        EXPECT_EQ(recorder.destroyed_list().size(), taken);
    }
}

// Four workers run one entry at once until it completes; it is destroyed
// once, after the last of them.
TEST_F(WorkQueue, SeveralWorkersOnOneEntry) {
    bp_work_queue_t *q = make(4);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    Job &wide = job("wide", 0, [&](Job &) {
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Stay until all four are in, then complete.
        test_wait::until([&] { return most.load() >= 4; }, "four workers in the entry at once");
        --inside;
        return uint32_t(BP_WORK_STATUS_COMPLETED);
    });
    uint64_t jw = add(q, wide, BP_WORK_PRIORITY_NORMAL);
    bp_work_queue_wait_for_job(q, jw, log);
    while (recorder.destroyed_list().empty()) std::this_thread::yield();
    EXPECT_EQ(most.load(), 4);
    EXPECT_EQ(wide.runs.load(), 4);
    finish(q);
    EXPECT_EQ(recorder.destroyed_list(), Names{"wide"});
}

// While another worker still executes an entry, a WouldBlock answer keeps
// every further worker off it; the last one out sets the status.
TEST_F(WorkQueue, WouldBlockKeepsOtherWorkersOff) {
    bp_work_queue_t *q = make(2);
    std::atomic<int> calls{0};
    std::atomic<bool> third_while_first{false};
    Job &j = job("j", 0, [&](Job &) {
        int n = ++calls;
        if (n == 1) {
            // The first slice waits for the second, then for a third that
            // must not come while it runs.
            test_wait::until([&] { return calls.load() >= 2; }, "the second slice");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (calls.load() > 2) third_while_first = true;
            return uint32_t(BP_WORK_STATUS_COMPLETED);
        }
        return uint32_t(BP_WORK_STATUS_WOULD_BLOCK);
    });
    uint64_t jj = add(q, j, BP_WORK_PRIORITY_NORMAL);
    bp_work_queue_wait_for_job(q, jj, log);
    EXPECT_FALSE(third_while_first.load());
    EXPECT_TRUE(logged("Work entry is blocked."));
    EXPECT_EQ(bp_statistics_get(statistics, 450), 1);
    finish(q);
}

// An entry alone on WouldBlock is retried after a pause (not at once) and
// completes; a change of the queue (a new entry) lets it run sooner.
TEST_F(WorkQueue, WouldBlockAloneRunsAgainAfterAPause) {
    bp_work_queue_t *q = make(1);
    Job &j = job("j", 0, [](Job &self) {
        return uint32_t(self.runs.load() < 4 ? BP_WORK_STATUS_WOULD_BLOCK : BP_WORK_STATUS_COMPLETED);
    });
    uint64_t start = dt_monotonic_ms();
    uint64_t jj = add(q, j, BP_WORK_PRIORITY_NORMAL);
    bp_work_queue_wait_for_job(q, jj, log);
    // Three pauses of the retry time between four slices; a worker that
    // spun would finish in microseconds.
    EXPECT_GE(dt_monotonic_ms() - start, 3 * BP_WORK_QUEUE_WOULD_BLOCK_RETRY_MS);
    EXPECT_EQ(j.runs.load(), 4);
    EXPECT_EQ(bp_statistics_get(statistics, 451), 3);
    EXPECT_TRUE(logged("The work entry is blocked without other threads working on it."));

    // Parked entry, then another entry is added: the parked one is released
    // by the change and both complete.
    Job &p = job("p", 1, [](Job &self) {
        return uint32_t(self.runs.load() < 2 ? BP_WORK_STATUS_WOULD_BLOCK : BP_WORK_STATUS_COMPLETED);
    });
    uint64_t jp = add(q, p, BP_WORK_PRIORITY_NORMAL);
    while (p.runs.load() == 0) std::this_thread::yield();
    Job &other = job("other", 2);
    uint64_t jo = add(q, other, BP_WORK_PRIORITY_LOW);
    bp_work_queue_wait_for_job(q, jo, log);
    bp_work_queue_wait_for_job(q, jp, log);
    EXPECT_EQ(p.runs.load(), 2);
    finish(q);
}

TEST_F(WorkQueue, FailedWorkerStartStopsTheOthers) {
    test_failure_points::arm("WORK_QUEUE_THREAD_START", 3, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 4);
    bp_work_queue_t *q = reinterpret_cast<bp_work_queue_t *>(1);
    ml_error_stack *e = bp_work_queue_create(settings, statistics, log, &q);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10009);
    ml_error_stack_destroy(e);
    EXPECT_EQ(q, nullptr);
}

TEST_F(WorkQueue, MisuseIsReported) {
    bp_work_queue_t *q = make(0);
    Job &a = job("a", 1);
    uint64_t ja = add(q, a, BP_WORK_PRIORITY_NORMAL);
    EXPECT_EQ(add(q, a, BP_WORK_PRIORITY_HIGH), 0u);  // same handle again
    bp_work_queue_destroy(q);                          // still active
    bp_work_queue_wait_for_job(q, 0, log);
    bp_work_queue_cancel_job(q, 0, log);
    EXPECT_EQ(bp_work_queue_add_custom_entry(q, "TEST", "x", BP_WORK_PRIORITY_LOW, &a, execute, nullptr, merge,
                                             units, destroy, false, log),
              0u);
    EXPECT_EQ(test_capture::messages(),
              (Names{"Same handle is passed into the work queue.", "Attempt to destroy active work queue.",
                     "Invalid job number.", "Invalid job number.",
                     "Callback function for custom work entry is NULL."}));
    bp_work_queue_terminate(q, log);
    bp_work_queue_terminate(q, log);
    EXPECT_EQ(test_capture::messages().back(), "Attempt to terminate already-terminated work queue.");
    bp_work_queue_destroy(q);
    EXPECT_EQ(recorder.destroyed_list(), Names{"a"});
    (void)ja;
}

// A clock that moves only when told: slices advance it by what they
// pretend to take, and every timed wait of the queue is recorded and
// answered at once (a time-out that advances the clock by the wait), unless
// a scripted step says otherwise.
struct FakeClock {
    std::atomic<uint64_t> now{1000};
    std::mutex m;
    std::vector<uint64_t> waits;  // every timed wait asked for, in order
    // Called on a wait with the mutex of the condition held; answers true
    // to pretend a wake-up. NULL: a plain time-out.
    std::function<bool(condition *, uint64_t)> on_wait;
    bp_work_queue_clock_t clock() { return bp_work_queue_clock_t{now_ms, timed_wait, this}; }
    static uint64_t now_ms(void *c) { return static_cast<FakeClock *>(c)->now.load(); }
    static bool timed_wait(void *c, condition *wake, uint64_t ms) {
        auto *f = static_cast<FakeClock *>(c);
        std::function<bool(condition *, uint64_t)> step;
        {
            std::lock_guard<std::mutex> g(f->m);
            f->waits.push_back(ms);
            step = f->on_wait;
        }
        if (step && step(wake, ms)) return true;
        f->now += ms;
        // Let the other threads of the queue have the mutex, as a real
        // wait would.
        ml_mutex_unlock(wake->mutex);
        std::this_thread::yield();
        ml_mutex_lock(wake->mutex);
        return false;
    }
    std::vector<uint64_t> wait_list() {
        std::lock_guard<std::mutex> g(m);
        return waits;
    }
};

// One worker throttled to 50 % pauses as long as its slice ran; woken in
// its pause by a change to 25 %, it waits for what is left of the longer
// pause the new throttle asks for. Four workers at 50 % run two at a time
// and do not pause.
TEST_F(WorkQueue, ThrottlePausesAsLongAsTheSliceAndRecomputesWhenChanged) {
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 50);
    bp_work_queue_t *q = make(1);
    EXPECT_EQ(bp_work_queue_get_allowed_threads(q), 1u);
    FakeClock fake;
    bp_work_queue_clock_t c = fake.clock();
    bp_work_queue_set_clock(q, &c);
    std::atomic<int> waits_seen{0};
    fake.on_wait = [&](condition *wake, uint64_t) {
        if (waits_seen++ != 0) return false;
        // Woken 50 ms into the first pause by a throttle change; the change
        // takes the queue mutex, which a waiting worker does not hold.
        fake.now += 50;
        ml_mutex_unlock(wake->mutex);
        bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 25);
        bp_work_queue_update_throttle(q, log);
        ml_mutex_lock(wake->mutex);
        return true;
    };
    Job &j = job("slices", 0, [&](Job &self) {
        fake.now += 200;
        return uint32_t(self.runs.load() < 2 ? BP_WORK_STATUS_CONTINUE : BP_WORK_STATUS_COMPLETED);
    });
    uint64_t jj = add(q, j, BP_WORK_PRIORITY_NORMAL);
    bp_work_queue_wait_for_job(q, jj, log);
    // 200 ms at 50 %: a 200 ms pause; at 25 % it is 600 ms, of which 50
    // have passed. The completing slice does not pause.
    EXPECT_EQ(fake.wait_list(), (std::vector<uint64_t>{200, 550}));
    EXPECT_EQ(j.runs.load(), 2);
    EXPECT_TRUE(logged("Work queue is throttled at 25% (previously was 50%)."));
    EXPECT_TRUE(logged("Work queue waited 50ms before being woken up."));
    finish(q);

    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 50);
    bp_work_queue_t *four = make(4);
    EXPECT_EQ(bp_work_queue_get_allowed_threads(four), 2u);
    FakeClock fake4;
    bp_work_queue_clock_t c4 = fake4.clock();
    bp_work_queue_set_clock(four, &c4);
    Job &k = job("four", 1, [&](Job &self) {
        fake4.now += 200;
        return uint32_t(self.runs.load() < 3 ? BP_WORK_STATUS_CONTINUE : BP_WORK_STATUS_COMPLETED);
    });
    uint64_t jk = add(four, k, BP_WORK_PRIORITY_NORMAL);
    bp_work_queue_wait_for_job(four, jk, log);
    EXPECT_EQ(fake4.wait_list(), std::vector<uint64_t>{});
    finish(four);
}

// Throttle 0 suspends all work: nothing runs, the change is logged as a
// Warning, and a bounded waiter gives up with a time-out that names the
// suspended queue, having withdrawn its result slot; raising the throttle
// lets the entry run.
TEST_F(WorkQueue, ThrottleZeroSuspendsAllAndBoundedWaitsEnd) {
    bp_work_queue_t *q = make(1);
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 0);
    bp_work_queue_update_throttle(q, log);
    EXPECT_TRUE(logged("Work queue is throttled at 0% (previously was 100%). All work will be suspended."));
    EXPECT_EQ(bp_work_queue_get_allowed_threads(q), 0u);
    FakeClock fake;
    bp_work_queue_clock_t c = fake.clock();
    bp_work_queue_set_clock(q, &c);
    Job &j = job("held");
    uint64_t jj = add(q, j, BP_WORK_PRIORITY_NORMAL);
    void *withdrawn = nullptr;
    ml_error_stack *e = bp_work_queue_wait_for_job_bounded(
        q, jj, 5000, [](void *handle, void *context) { *static_cast<void **>(context) = handle; }, &withdrawn, log);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10032);
    ml_error_stack_destroy(e);
    EXPECT_EQ(withdrawn, &j);
    EXPECT_EQ(j.runs.load(), 0);
    EXPECT_TRUE(logged("The work queue is suspended (WorkQueueThrottlePercent is 0): stopped waiting for job"));
    // Bounded steps: no single wait is longer than the step.
    for (uint64_t w : fake.wait_list()) EXPECT_LE(w, 100u);

    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT, 100);
    bp_work_queue_update_throttle(q, log);
    bp_work_queue_wait_for_job(q, jj, log);
    EXPECT_EQ(j.runs.load(), 1);
    finish(q);
}

// Built-in types: an entry gets its type's registered callbacks and
// default description; duplicates of one type merge. On a terminated queue
// the entry helper frees the handle and answers "The Blockpool is closing."
// (job number 0 never reaches a caller).
TEST_F(WorkQueue, BuiltInTypesAndClosingQueue) {
    bp_work_callbacks_t cb{execute, units, compare, merge, destroy};
    bp_work_queue_register_type(BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, &cb);
    bp_work_queue_t *q = make(0);
    Job &a = job("a", 1), &dup = job("dup", 1);
    uint64_t ja = bp_work_queue_add_entry(q, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, nullptr, BP_WORK_PRIORITY_LOW, &a,
                                          false, log);
    EXPECT_NE(ja, 0u);
    EXPECT_EQ(bp_work_queue_add_entry(q, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, nullptr, BP_WORK_PRIORITY_LOW, &dup,
                                      false, log),
              ja);
    EXPECT_TRUE(logged("Duplicated entry with type \"SCF\", priority \"Low\""));
    EXPECT_EQ(q->head->description, std::string("Verify Scrub Clusters Fast"));
    bp_work_queue_terminate(q, log);
    Job &late = job("late", 2);
    uint64_t jl = 99;
    ml_error_stack *e =
        bp_work_entry_queue(q, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST, BP_WORK_PRIORITY_LOW, &late, false, log, &jl);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 10017);
    EXPECT_NE(std::string(ml_error_stack_text(e, 2)).find("The Blockpool is closing."), std::string::npos);
    ml_error_stack_destroy(e);
    EXPECT_EQ(jl, 0u);
    bp_work_queue_destroy(q);
    EXPECT_EQ(recorder.destroyed_list(), (Names{"dup", "a", "late"}));
}

// Result slots: an error reaches every requester as its own copy; merged
// requesters of a job that has already failed get the error at once; a
// withdrawn slot is never written; without slots the error is logged.
TEST_F(WorkQueue, ResultSlotsReachEveryRequester) {
    ml_mutex m;
    ml_mutex_initialise(&m, "slots test mutex", 90);
    ml_error_stack *first = nullptr, *second = nullptr, *third = nullptr, *gone = nullptr;
    bp_work_result_slots_t *slots = bp_work_result_slots_create(&first);
    bp_work_result_slots_t *fresh = bp_work_result_slots_create(&second);
    bp_work_entry_merge_results(fresh, &m, nullptr, &slots);
    bp_work_result_slots_destroy(fresh);
    bp_work_result_slots_t *leaving = bp_work_result_slots_create(&gone);
    bp_work_entry_merge_results(leaving, &m, nullptr, &slots);
    bp_work_result_slots_destroy(leaving);
    bp_work_entry_withdraw_result(&slots, &m, &gone);
    ml_error_stack *error = ml_error_stack_create(6, "BLOB or blocklet data is missing or corrupt.");
    bp_work_entry_distribute_error(error, slots, log);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_TRUE(ml_error_stack_equal(first, error));
    EXPECT_TRUE(ml_error_stack_equal(second, error));
    EXPECT_EQ(gone, nullptr);
    // A late duplicate of the failed job gets the error when merged.
    bp_work_result_slots_t *late = bp_work_result_slots_create(&third);
    bp_work_entry_merge_results(late, &m, &error, &slots);
    bp_work_result_slots_destroy(late);
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(ml_error_stack_equal(third, error));
    EXPECT_EQ(slots->slots.size(), 3u);
    bp_work_result_slots_destroy(slots);
    // Nobody asked: logged. A slot array whose only requester withdrew is
    // gone as well.
    bp_work_entry_distribute_error(error, nullptr, log);
    EXPECT_TRUE(logged("BLOB or blocklet data is missing or corrupt."));
    bp_work_result_slots_t *one = bp_work_result_slots_create(&gone);
    bp_work_entry_withdraw_result(&one, &m, &gone);
    EXPECT_EQ(one, nullptr);
    for (ml_error_stack *s : {first, second, third, error}) ml_error_stack_destroy(s);
    ml_mutex_finalise(&m);
    EXPECT_EQ(test_capture::messages(), Names{});
}

}  // namespace
