// Named mutexes: a system mutex of the "normal" type (never recursive, no
// error checking) in a record that carries a name for error texts. Every
// system error is an assertion failure naming the mutex; only trylock
// answers a failure (busy). The lock-order level given by the creator is the
// mutex's lock rank (common/runtime/ml_lock_rank.h): in debug and test
// builds every lock checks it against the ranks the thread holds (a level
// of ML_MUTEX_NO_ORDER is not ranked).
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "common/runtime/ml_thread_annotations.h"

constexpr uint32_t ML_MUTEX_MAGIC1 = 0xBBF47218;
constexpr uint32_t ML_MUTEX_MAGIC2 = 0xC3F4E2D3;
constexpr uint32_t ML_MUTEX_DEAD1 = 0x440B8DE7;
constexpr uint32_t ML_MUTEX_DEAD2 = 0x3C0B1D2C;
constexpr uint32_t ML_MUTEX_NO_ORDER = 0x7FFFFFFF;

struct CAPABILITY("mutex") ml_mutex {
    uint32_t magic1;
    uint32_t name_owned;
    const char *name;
    pthread_mutex_t mutex;
    pthread_mutexattr_t attr;
    uint32_t rank;  // ml::lock_rank_of_level(level)
    uint32_t magic2;
};

ml_mutex *ml_mutex_create(const char *name, bool name_owned, uint32_t level);
ml_mutex *ml_mutex_create_printf(uint32_t level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ml_mutex *ml_mutex_create_vprintf(uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// A new bank block of exactly the text's length + 1 holding the formatted
// name.
char *ml_mutex_format_name(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// Sets up a mutex embedded in another record; the name is not owned (an
// owned name left from before is freed first).
void ml_mutex_initialise(ml_mutex *mutex, const char *name, uint32_t level);
void ml_mutex_finalise(ml_mutex *mutex);
void ml_mutex_destroy(ml_mutex *mutex);

void ml_mutex_lock(ml_mutex *mutex);
// True when acquired; false when busy.
bool ml_mutex_trylock(ml_mutex *mutex);
void ml_mutex_unlock(ml_mutex *mutex);

const char *ml_mutex_name(const ml_mutex *mutex);
// Both magic words right; never asserts.
bool ml_mutex_is_valid(const ml_mutex *mutex);
// Hooks called before waits and locks; they check nothing.
void ml_mutex_check(const ml_mutex *mutex);
void ml_mutex_assert_locked(const ml_mutex *mutex);
void ml_mutex_assert_unlocked(const ml_mutex *mutex);
// Appends "   \"<name>\"\n" to an assertion report (the object table's dump
// routine of the kind "mutex").
void ml_mutex_dump(const void *mutex, char *report);

// A start count; answers true.
bool ml_mutex_package_init();
void ml_mutex_package_fini();

// Holds a mutex for one scope. The mutex is a capability of the compiler's
// thread-safety analysis through this holder only: the plain lock and
// unlock calls are not annotated (many callers take and let go of a mutex
// in different functions), so state GUARDED_BY an ml_mutex is checked
// where it is reached under an ml_mutex_hold or in a function that
// REQUIRES the mutex.
struct SCOPED_CAPABILITY ml_mutex_hold {
    explicit ml_mutex_hold(ml_mutex *m) ACQUIRE(m) : m_(m) { ml_mutex_lock(m_); }
    ~ml_mutex_hold() RELEASE() { ml_mutex_unlock(m_); }
    ml_mutex_hold(const ml_mutex_hold &) = delete;
    ml_mutex_hold &operator=(const ml_mutex_hold &) = delete;
    ml_mutex *m_;
};

// Lets go of a held mutex for one scope (a slow call made without it) and
// takes it again at the scope's end.
// (Not annotated: the compiler's analysis takes the mutex as held
// throughout.)
struct ml_mutex_release {
    explicit ml_mutex_release(ml_mutex *m) : m_(m) { ml_mutex_unlock(m_); }
    ~ml_mutex_release() { ml_mutex_lock(m_); }
    ml_mutex_release(const ml_mutex_release &) = delete;
    ml_mutex_release &operator=(const ml_mutex_release &) = delete;
    ml_mutex *m_;
};
