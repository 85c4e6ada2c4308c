// Named mutexes for the class-based code: a library mutex (ml_mutex)
// embedded in an object that owns its name. The library mutex keeps a
// pointer to the name, so the object is neither copied nor moved; the name
// lives exactly as long as the mutex. The lock-order level is given once, at
// construction; it is the lock rank of the library mutex, checked at each
// lock in debug builds (common/runtime/ml_lock_rank.h).
//
// An object is usable after ml_named_mutex_construct and until it is
// destroyed; destruction finalises the library mutex, then releases the
// name. Locking an object that was never constructed is an assertion.
#pragma once

#include <stdint.h>

#include <string>

#include "common/runtime/ml_mutex.h"

namespace ml {

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;

    void lock();
    void unlock();
    // True when acquired, false when busy.
    bool try_lock();
    bool is_constructed() const { return constructed_; }
    const std::string &name() const { return name_; }
    uint32_t level() const { return level_; }
    ml_mutex *get() { return &mutex_; }

private:
    friend void construct_named_mutex(NamedMutex *mutex, uint32_t level, const std::string &name);
    std::string name_;
    ml_mutex mutex_{};
    uint32_t level_ = 0;
    bool constructed_ = false;
};

// Holds a named mutex for one scope.
class NamedMutexLock {
public:
    explicit NamedMutexLock(NamedMutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~NamedMutexLock() { mutex_.unlock(); }
    NamedMutexLock(const NamedMutexLock &) = delete;
    NamedMutexLock &operator=(const NamedMutexLock &) = delete;

private:
    NamedMutex &mutex_;
};

void construct_named_mutex(NamedMutex *mutex, uint32_t level, const std::string &name);

}  // namespace ml

// Formats the name into the object and initialises its library mutex in
// place with that name and level. Constructing an object twice is an
// assertion.
void ml_named_mutex_construct(ml::NamedMutex *mutex, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
