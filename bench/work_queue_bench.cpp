// Work queue slices beside a std::condition_variable ping-pong in the same
// run.
//
// The queue: one worker runs one entry whose slices do nothing and answer
// Continue until the count is reached (the worker takes the queue mutex to
// pick the entry and again to record each answer). The baseline: two
// threads hand a turn back and forth through one mutex and condition
// variable; one round trip counts as one hand-off. Prints slices and
// hand-offs per second and their ratio (best of three passes each) as
// table rows. The hand-off: a requester adds an entry that completes in
// one slice and waits for its job, again and again; one add-and-wait round
// trip hands the turn to the worker and back, as one ping-pong round trip
// does (target: at most twice its time).
// Usage: work_queue_bench [million slices, default 2]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/usebanks.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Slices {
    uint64_t left;
};

uint32_t slice(void *handle, ml_log *) {
    auto *s = static_cast<Slices *>(handle);
    return --s->left == 0 ? BP_WORK_STATUS_COMPLETED : BP_WORK_STATUS_CONTINUE;
}
void units(void *, uint64_t *done, uint64_t *remaining) { *done = *remaining = 0; }
int compare(void *, void *) { return 1; }
void merge(void *, void *) {}
void destroy(void *, ml_log *) {}

double queue_rate(bp_work_queue_t *q, uint64_t n) {
    Slices s{n};
    auto t0 = std::chrono::steady_clock::now();
    uint64_t job = bp_work_queue_add_custom_entry(q, "BENCH", "empty slices", BP_WORK_PRIORITY_NORMAL, &s, slice,
                                                  compare, merge, units, destroy, false, nullptr);
    bp_work_queue_wait_for_job(q, job, nullptr);
    return double(n) / seconds(t0);
}

uint32_t one_slice(void *, ml_log *) { return BP_WORK_STATUS_COMPLETED; }

double hand_off_rate(bp_work_queue_t *q, uint64_t n) {
    std::vector<Slices> handles(n);
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n; i++) {
        uint64_t job = bp_work_queue_add_custom_entry(q, "BENCH", "one slice", BP_WORK_PRIORITY_NORMAL, &handles[i],
                                                      one_slice, compare, merge, units, destroy, false, nullptr);
        bp_work_queue_wait_for_job(q, job, nullptr);
    }
    return double(n) / seconds(t0);
}

double ping_pong_rate(uint64_t n) {
    std::mutex m;
    std::condition_variable cv;
    bool ping = true;
    auto t0 = std::chrono::steady_clock::now();
    std::thread other([&] {
        for (uint64_t i = 0; i < n; i++) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return !ping; });
            ping = true;
            cv.notify_one();
        }
    });
    for (uint64_t i = 0; i < n; i++) {
        std::unique_lock<std::mutex> g(m);
        ping = false;
        cv.notify_one();
        cv.wait(g, [&] { return ping; });
    }
    other.join();
    return double(n) / seconds(t0);
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t n = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 2) * 1000000ull;
    usebanks_initialise(0, MB_NO_LIMIT);
    ml_thread_package_init();
    bp_settings_t *settings = bp_settings_create();
    bp_settings_set_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT, 1);
    bp_work_queue_t *q = nullptr;
    ml_error_stack *e = bp_work_queue_create(settings, nullptr, nullptr, &q);
    if (e != nullptr) {
        fprintf(stderr, "work queue: %s\n", ml_error_stack_text(e, 3));
        return 1;
    }
    double queue = 0, baseline = 0, hand_off = 0;
    for (int pass = 0; pass < 3; pass++) {
        double r = queue_rate(q, n);
        if (r > queue) queue = r;
        r = ping_pong_rate(n / 4);
        if (r > baseline) baseline = r;
        r = hand_off_rate(q, n / 8);
        if (r > hand_off) hand_off = r;
    }
    bp_work_queue_terminate(q, nullptr);
    bp_work_queue_destroy(q);
    bp_settings_destroy(settings);
    bench::row("work_queue", "condition_variable ping-pong", baseline, "/s");
    bench::row("work_queue", "empty slices, 1 thread (target >= 0.5)", queue, "/s", queue / baseline,
               "condition_variable ping-pong");
    bench::row("work_queue", "add and wait round trips, 1 thread (target >= 0.5)", hand_off, "/s",
               hand_off / baseline, "condition_variable ping-pong");
    ml_thread_package_fini();
    usebanks_finalise();
    return 0;
}
