// Conditions over POSIX condition variables.
#include "common/runtime/condition.h"

#include <errno.h>
#include <time.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

// Runs before each use of an existing condition; on false the callers return without touching the
// pthread object.
bool condition_check(const condition *c) {
    if (c == nullptr) {
        ML_FAIL("Thread cond is NULL!");
        return false;
    }
    if (c->magic1 != CONDITION_MAGIC1) {
        ML_FAIL("Mag1 failed.");
        return false;
    }
    if (c->magic2 != CONDITION_MAGIC2) {
        ML_FAIL("Mag2 failed.");
        return false;
    }
    return true;
}

bool condition_initialise(condition *c, ml_mutex *mutex) {
    // Only the pointer is kept. The mutex is not destroyed with the condition and must outlive
    // every wait on it.
    c->mutex = mutex;
    int rc = pthread_cond_init(&c->cond, nullptr);
    if (rc != 0) {
        ML_FAIL("pthread_cond_init() failed with code %d.", rc);
        c->magic1 = 0;
        return false;
    }
    c->magic1 = CONDITION_MAGIC1;
    c->magic2 = CONDITION_MAGIC2;
    return true;
}

condition *condition_create(ml_mutex *mutex) {
    auto *c = static_cast<condition *>(mb_allocate(sizeof(condition)));
    if (!condition_initialise(c, mutex)) {
        mb_free(c);
        return nullptr;
    }
    return c;
}

void condition_finalise(condition *c) {
    if (!condition_check(c)) return;
    int rc = pthread_cond_destroy(&c->cond);
    if (rc != 0) ML_FAIL("pthread_cond_destroy() failed (errno=%d).", rc);
    c->magic1 = CONDITION_DEAD1;
    c->magic2 = CONDITION_DEAD2;
}

void condition_destroy(condition *c) {
    if (!condition_check(c)) return;
    // The pthread object has to be destroyed while its memory still exists, so finalising comes
    // before the free.
    condition_finalise(c);
    mb_free(c);
}

void condition_signal(condition *c) {
    if (!condition_check(c)) return;
    int rc = pthread_cond_signal(&c->cond);
    if (rc != 0) ML_FAIL("pthread_cond_signal() failed (errno=%d).", rc);
}

void condition_broadcast(condition *c) {
    if (!condition_check(c)) return;
    int rc = pthread_cond_broadcast(&c->cond);
    if (rc != 0) ML_FAIL("pthread_cond_broadcast() failed (errno=%d).", rc);
}

void condition_wait(condition *c) {
    if (!condition_check(c)) return;
    ml_mutex_assert_locked(c->mutex);
    // The mutex is released while sleeping and held again on return. POSIX allows wakeups without
    // a signal, so callers should recheck their own state in a loop.
    int rc = pthread_cond_wait(&c->cond, &c->mutex->mutex);
    if (rc != 0) ML_FAIL("pthread_cond_wait() failed (errno=%d).", rc);
}

// True means woken; false covers a timeout as well as any failure. The caller must hold the mutex.
bool condition_timed_wait(condition *c, uint64_t milliseconds) {
    if (!condition_check(c)) return false;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        ML_FAIL("Error getting time (errno=%d).", errno);
        return false;
    }
    timespec deadline{};
    // The deadline is absolute, and nanoseconds must stay below one second. At 0.9 s past the
    // second, 1250 ms gives ns = 1150000000, so tv_sec grows by 1 + 1 and tv_nsec is 150000000.
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + (milliseconds % 1000) * 1000000;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return pthread_cond_timedwait(&c->cond, &c->mutex->mutex, &deadline) == 0;
}

// NULL means success. On failure *out is NULL and the returned error stack describes the cause;
// the two unnamed parameters are ignored.
ml_error_stack *condition_create_checked(void *, void *, ml_mutex *mutex, condition **out) {
    *out = condition_create(mutex);
    if (*out != nullptr) return nullptr;
    ml_error_stack *e = ml_error_stack_create(ML_ERROR_NO_MEMORY, "Internal reference #AB5CD5BE");
    ml_error_stack_push(e, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error creating conditional variable.");
    return e;
}
