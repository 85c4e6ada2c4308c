// The thread wrapper template: ml::ThreadWrap<T> holds a runnable T (an
// ml::IRunnable) and runs its run() on one named library thread with a
// given stack size. start() starts it once, join() waits for it once, and
// destroying a wrapper whose thread still runs joins it first. run() must
// not let an exception out: it runs on its own thread.
//
// Invariant: thread_ is non-null exactly between a start and its join.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_thread.h"

namespace ml {

class IRunnable {
public:
    IRunnable() = default;
    IRunnable(const IRunnable &) = delete;
    IRunnable &operator=(const IRunnable &) = delete;
    virtual void run() = 0;
    virtual ~IRunnable() = default;
};

template <class T>
class ThreadWrap {
public:
    template <class... Args>
    explicit ThreadWrap(std::string name, uint64_t stack_size, Args &&...args)
        : runnable_(std::forward<Args>(args)...), name_(std::move(name)), stack_size_(stack_size) {}
    ThreadWrap(const ThreadWrap &) = delete;
    ThreadWrap &operator=(const ThreadWrap &) = delete;
    ~ThreadWrap() {
        if (thread_ != nullptr) join();
    }

    // Throws ErrorStack (code 50010) when the system refuses the thread.
    void start() {
        if (started_) {
            ML_FAIL("Thread already started.");
            return;
        }
        thread_ = ml_thread_create_with_stack(stack_size_, body, &runnable_, "%s", name_.c_str());
        if (thread_ == nullptr) {
            ErrorStack e(ML_ERROR_NO_MEMORY, "Internal reference #0CC8BA33.");
            e.push("Out of memory or other system resources.");
            e.push("Error launching thread.");
            throw e;
        }
        started_ = true;
    }

    void join() {
        if (thread_ == nullptr) {
            ML_FAIL("Thread already joined.");
            return;
        }
        ml_thread_join(thread_);
        thread_ = nullptr;
    }

    T &runnable() { return runnable_; }
    bool running() const { return thread_ != nullptr; }

private:
    static void body(void *argument) { static_cast<IRunnable *>(static_cast<T *>(argument))->run(); }

    T runnable_;
    std::string name_;
    uint64_t stack_size_;
    ml_thread *thread_ = nullptr;
    bool started_ = false;
};

}  // namespace ml
