// Ranked mutexes for the class-based code: a std::mutex with a lock rank
// (common/runtime/ml_lock_rank.h), checked at each lock in debug and test
// builds, and a capability of the compiler's thread-safety analysis
// (common/runtime/ml_thread_annotations.h), so that state GUARDED_BY it is
// checked at compile time and its rank at run time. RankedLock holds one
// for a scope; it is BasicLockable, so std::condition_variable_any waits
// on it (the wait lets go and takes the mutex again, rank checked).
#pragma once

#include <mutex>

#include "common/runtime/ml_lock_rank.h"
#include "common/runtime/ml_thread_annotations.h"

namespace ml {

class CAPABILITY("mutex") RankedMutex {
public:
    explicit RankedMutex(const LockRank &rank) : rank_(rank) {}
    RankedMutex(const RankedMutex &) = delete;
    RankedMutex &operator=(const RankedMutex &) = delete;

    void lock() ACQUIRE() {
        lock_rank_acquire(this, rank_);
        mu_.lock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!mu_.try_lock()) return false;
        lock_rank_note(this, rank_);
        return true;
    }
    void unlock() RELEASE() {
        lock_rank_release(this);
        mu_.unlock();
    }
    const LockRank &rank() const { return rank_; }

private:
    std::mutex mu_;
    LockRank rank_;
};

class SCOPED_CAPABILITY RankedLock {
public:
    explicit RankedLock(RankedMutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RankedLock() RELEASE() {
        if (owns_) mutex_.unlock();
    }
    RankedLock(const RankedLock &) = delete;
    RankedLock &operator=(const RankedLock &) = delete;

    // For a condition wait, or a slow call made without the mutex.
    void lock() ACQUIRE() {
        mutex_.lock();
        owns_ = true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        mutex_.unlock();
    }

private:
    RankedMutex &mutex_;
    bool owns_ = true;
};

}  // namespace ml
