// Tests of the thread wrapper: the runnable runs once on its named thread,
// a second start or join is an assertion, and a wrapper destroyed while its
// thread runs joins it first.
#include "common/runtime/ml_thread_wrap.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/runtime/test_capture.h"

namespace {

struct Counter : ml::IRunnable {
    explicit Counter(std::atomic<int> *runs, int delay_ms = 0) : runs_(runs), delay_ms_(delay_ms) {}
    void run() override {
        if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
        runs_->fetch_add(1);
    }
    std::atomic<int> *runs_;
    int delay_ms_;
};

class ThreadWrap : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    void TearDown() override {
        ml_thread_package_fini();
        BankTest::TearDown();
    }
};

TEST_F(ThreadWrap, RunsOnceAndMisuseIsAnAssertion) {
    std::atomic<int> runs{0};
    {
        ml::ThreadWrap<Counter> w("index_load", 524288, &runs);
        w.start();
        EXPECT_TRUE(w.running());
        w.join();
        EXPECT_FALSE(w.running());
        EXPECT_EQ(runs.load(), 1);
        test_capture::Capture capture;
        w.start();
        w.join();
        EXPECT_EQ(test_capture::messages(),
                  (std::vector<std::string>{"Thread already started.", "Thread already joined."}));
    }
    // Destroyed while running: the destructor joins.
    {
        ml::ThreadWrap<Counter> w("slow", 524288, &runs, 50);
        w.start();
    }
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
