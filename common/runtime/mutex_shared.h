// Shared mutexes: a named read/write lock made of a system read/write lock
// and a "gate" mutex. Shared lockers pass the gate on their way in; an
// exclusive locker keeps the gate from its lock to its unlock, so a writer
// that waits for the readers to drain holds back every reader that arrives
// after it. Unlock names the mode that was locked. System errors are
// assertion failures; only setting one up can fail quietly (NULL / false).
// The level is the lock's rank (common/runtime/ml_lock_rank.h), checked at
// each lock in either mode in debug and test builds; the gate is not ranked.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "common/runtime/ml_mutex.h"

constexpr uint32_t MUTEX_SHARED_MAGIC1 = 0xF5DD92C7;
constexpr uint32_t MUTEX_SHARED_MAGIC2 = 0x8B378218;
constexpr uint32_t MUTEX_SHARED_DEAD1 = 0x0A226D38;
constexpr uint32_t MUTEX_SHARED_DEAD2 = 0x74C87DE7;

// Lock modes.
enum : int32_t {
    ML_LOCK_UNLOCKED = 124552355,
    ML_LOCK_SHARED = 124552356,
    ML_LOCK_EXCLUSIVE = 124552357,
};

struct mutex_shared {
    uint32_t magic1;
    const char *name;  // not owned
    pthread_rwlock_t lock;
    ml_mutex gate;
    uint32_t rank;  // ml::lock_rank_of_level(level)
    uint32_t magic2;
};

mutex_shared *mutex_shared_create(const char *name, uint32_t level);
bool mutex_shared_initialise(mutex_shared *mutex, const char *name, uint32_t level);
void mutex_shared_finalise(mutex_shared *mutex);
void mutex_shared_destroy(mutex_shared *mutex);
bool mutex_shared_check(const mutex_shared *mutex);

void mutex_shared_lock(mutex_shared *mutex, int32_t mode);
// True when acquired.
bool mutex_shared_trylock(mutex_shared *mutex, int32_t mode);
void mutex_shared_unlock(mutex_shared *mutex, int32_t mode);

// Holds a shared mutex in one mode for one scope.
struct mutex_shared_hold {
    mutex_shared_hold(mutex_shared *m, int32_t mode) : m_(m), mode_(mode) { mutex_shared_lock(m_, mode_); }
    ~mutex_shared_hold() { mutex_shared_unlock(m_, mode_); }
    mutex_shared_hold(const mutex_shared_hold &) = delete;
    mutex_shared_hold &operator=(const mutex_shared_hold &) = delete;
    mutex_shared *m_;
    int32_t mode_;
};

const char *mutex_shared_name(const mutex_shared *mutex);
// "unlocked", "lock shared", "lock exclusive"; another mode is an assertion.
const char *mutex_shared_mode_name(int32_t mode);
void mutex_shared_assert_locked(const mutex_shared *mutex, int32_t mode);
void mutex_shared_assert_unlocked(const mutex_shared *mutex);

struct ml_error_stack;
// mutex_shared_create without a lock-order level; the first two arguments
// are not used. Code 50010 on failure.
ml_error_stack *mutex_shared_create_checked(void *unused1, void *unused2, const char *name,
                                            mutex_shared **out);
