// Shared mutexes: read/write lock plus a gate that gives waiting writers
// precedence over arriving readers.
#include "common/runtime/mutex_shared.h"

#include <errno.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_lock_rank.h"

namespace {

// Any mode but shared counts as exclusive (after the assertion).
bool is_shared(const mutex_shared *m, int32_t mode) {
    if (mode == ML_LOCK_SHARED) return true;
    if (mode != ML_LOCK_EXCLUSIVE) {
        ML_FAIL("Trying to lock shared mutex \"%s\" with %s.", m->name,
                mutex_shared_mode_name(mode));
    }
    return false;
}

}  // namespace

bool mutex_shared_check(const mutex_shared *mutex) {
    if (mutex == nullptr) {
        ML_FAIL("mutex_shared is NULL.");
        return false;
    }
    if (mutex->magic1 != MUTEX_SHARED_MAGIC1) {
        ML_FAIL("Magic1 is wrong.");
        return false;
    }
    if (mutex->magic2 != MUTEX_SHARED_MAGIC2) {
        ML_FAIL("Magic2 is wrong.");
        return false;
    }
    return true;
}

// Sets up storage supplied by the caller. The name is kept as a pointer, so it must outlive the
// mutex.
bool mutex_shared_initialise(mutex_shared *mutex, const char *name, uint32_t level) {
    if (mutex == nullptr) {
        ML_FAIL("NULL shared mutex object.");
        return false;
    }
    mutex->magic1 = MUTEX_SHARED_MAGIC1;
    mutex->name = name;
    if (pthread_rwlock_init(&mutex->lock, nullptr) != 0) {
        // Clearing the first magic makes later checks reject the half-made object.
        mutex->magic1 = 0;
        return false;
    }
    memset(&mutex->gate, 0, sizeof(mutex->gate));
    // The gate is given no order of its own; the level is kept in rank and stands for the gate and
    // the lock together.
    ml_mutex_initialise(&mutex->gate, name, ML_MUTEX_NO_ORDER);
    mutex->rank = ml::lock_rank_of_level(level);
    mutex->magic2 = MUTEX_SHARED_MAGIC2;
    return true;
}

mutex_shared *mutex_shared_create(const char *name, uint32_t level) {
    auto *m = static_cast<mutex_shared *>(mb_allocate(sizeof(mutex_shared)));
    if (!mutex_shared_initialise(m, name, level)) {
        mb_free(m);
        return nullptr;
    }
    return m;
}

void mutex_shared_finalise(mutex_shared *mutex) {
    if (!mutex_shared_check(mutex)) return;
    ml_mutex_finalise(&mutex->gate);
    int rc = pthread_rwlock_destroy(&mutex->lock);
    if (rc != 0) {
        ML_FAIL("Destroying shared mutex \"%p\" has failed. Err: %d.", static_cast<void *>(mutex),
                rc);
    }
    mutex->magic1 = MUTEX_SHARED_DEAD1;
    mutex->magic2 = MUTEX_SHARED_DEAD2;
}

// For mutexes from mutex_shared_create only, because it also frees the memory. Storage set up by
// mutex_shared_initialise ends with mutex_shared_finalise.
void mutex_shared_destroy(mutex_shared *mutex) {
    if (!mutex_shared_check(mutex)) return;
    mutex_shared_finalise(mutex);
    mb_free(mutex);
}

void mutex_shared_lock(mutex_shared *mutex, int32_t mode) {
    if (!mutex_shared_check(mutex)) return;
    bool shared = is_shared(mutex, mode);
    // The rank is entered before the thread can block on the gate or the lock.
    if (mutex->rank != ml::kLockRankNone) ml::lock_rank_acquire(mutex, {mutex->rank, mutex->name});
    // Everyone passes the gate first. If A holds the lock shared and writer B waits for it, B
    // keeps the gate, so a new reader C queues behind B. For the same reason, a thread that holds
    // the lock shared must not lock it shared again, as it could wait for B while B waits for it.
    ml_mutex_lock(&mutex->gate);
    int rc = shared ? pthread_rwlock_rdlock(&mutex->lock) : pthread_rwlock_wrlock(&mutex->lock);
    if (rc != 0) {
        ML_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", mutex->name,
                mutex_shared_mode_name(shared ? ML_LOCK_SHARED : ML_LOCK_EXCLUSIVE), rc);
    }
    // Readers only pass through, so several can hold the lock together. A writer keeps the gate
    // until mutex_shared_unlock.
    if (shared) ml_mutex_unlock(&mutex->gate);
}

bool mutex_shared_trylock(mutex_shared *mutex, int32_t mode) {
    if (!mutex_shared_check(mutex)) return false;
    bool shared = is_shared(mutex, mode);
    // The gate may be held briefly by a reader passing through, so false does not prove that a
    // writer has the lock.
    if (!ml_mutex_trylock(&mutex->gate)) return false;
    int rc = shared ? pthread_rwlock_tryrdlock(&mutex->lock)
                    : pthread_rwlock_trywrlock(&mutex->lock);
    // EBUSY is the normal answer for a lock in use, and EAGAIN means that the limit of read locks
    // is reached. Both just give false.
    if (rc != 0 && rc != EBUSY && !(shared && rc == EAGAIN)) {
        ML_FAIL("Trying to lock shared mutex \"%s\" for %s has failed. Err: %d.", mutex->name,
                mutex_shared_mode_name(shared ? ML_LOCK_SHARED : ML_LOCK_EXCLUSIVE), rc);
    }
    // Only a successful exclusive lock keeps the gate; every other outcome lets it go here.
    if (shared || rc != 0) ml_mutex_unlock(&mutex->gate);
    // Nothing is recorded for a failed attempt, since no unlock will follow to remove it.
    if (rc == 0 && mutex->rank != ml::kLockRankNone) ml::lock_rank_note(mutex, {mutex->rank, mutex->name});
    return rc == 0;
}

// The mode must match the one used to lock. It decides whether the gate is released, so unlocking
// an exclusive lock as shared would leave the gate closed to everyone.
void mutex_shared_unlock(mutex_shared *mutex, int32_t mode) {
    if (!mutex_shared_check(mutex)) return;
    bool shared = is_shared(mutex, mode);
    if (mutex->rank != ml::kLockRankNone) ml::lock_rank_release(mutex);
    int rc = pthread_rwlock_unlock(&mutex->lock);
    if (rc != 0) {
        ML_FAIL("Trying to unlock shared mutex \"%p\" has failed. Err: %d.",
                static_cast<void *>(mutex), rc);
    }
    // The gate opens last, so whoever passes it next finds this writer already out of the lock.
    if (!shared) ml_mutex_unlock(&mutex->gate);
}

const char *mutex_shared_name(const mutex_shared *mutex) {
    return mutex_shared_check(mutex) ? mutex->name : nullptr;
}

// Gives a string even for an unknown mode, after an assertion, so the result can go straight into
// a "%s".
const char *mutex_shared_mode_name(int32_t mode) {
    switch (mode) {
        case ML_LOCK_UNLOCKED:
            return "unlocked";
        case ML_LOCK_SHARED:
            return "lock shared";
        case ML_LOCK_EXCLUSIVE:
            return "lock exclusive";
        default:
            ML_FAIL("Unknown lock type %d.", mode);
            return "unknown";
    }
}

void mutex_shared_assert_locked(const mutex_shared *, int32_t) {}
void mutex_shared_assert_unlocked(const mutex_shared *) {}

// The mutex is created without a lock order. A null return means success; on failure *out is null
// and the caller receives the error stack.
ml_error_stack *mutex_shared_create_checked(void *, void *, const char *name,
                                            mutex_shared **out) {
    *out = mutex_shared_create(name, ML_MUTEX_NO_ORDER);
    if (*out != nullptr) return nullptr;
    ml_error_stack *e = ml_error_stack_create(ML_ERROR_NO_MEMORY, "Internal reference #AB5CD5AE");
    ml_error_stack_push(e, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error creating shared mutex.");
    return e;
}
