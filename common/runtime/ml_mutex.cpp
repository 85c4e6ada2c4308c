// Named mutexes over POSIX mutexes of the normal type.
#include "common/runtime/ml_mutex.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_lock_rank.h"

namespace {

// Counts package starts against stops. No mutex operation here reads it, so a mutex works whatever
// its value.
std::atomic<uint32_t> package_count{0};

// Error texts print the name with %s, which must not be given a null pointer.
const char *name_of(const ml_mutex *m) { return m->name ? m->name : "(null)"; }

// Shared by heap and embedded mutexes. The magic words are written last, so the record does not
// pass check() while the system mutex is still being built.
void set_up(ml_mutex *m) {
    int rc = pthread_mutexattr_init(&m->attr);
    if (rc != 0) ML_FAIL("pthread_mutexattr_init() failed with code %d.", rc);
    // With the normal type a thread that locks a mutex it already holds waits forever instead of
    // getting an error code.
    rc = pthread_mutexattr_settype(&m->attr, PTHREAD_MUTEX_NORMAL);
    if (rc != 0) {
        ML_FAIL("pthread_mutexattr_settype(%d) failed with code %d.", PTHREAD_MUTEX_NORMAL, rc);
    }
    rc = pthread_mutex_init(&m->mutex, &m->attr);
    if (rc != 0) ML_FAIL("pthread_mutex_init() failed with code %d.", rc);
    m->magic1 = ML_MUTEX_MAGIC1;
    m->magic2 = ML_MUTEX_MAGIC2;
}

bool check(const ml_mutex *m) {
    if (m == nullptr) {
        ML_FAIL("Mutex is NULL.");
        return false;
    }
    if (m->magic1 != ML_MUTEX_MAGIC1) {
        ML_FAIL("Mag1 failed.");
        return false;
    }
    if (m->magic2 != ML_MUTEX_MAGIC2) {
        ML_FAIL("Mag2 failed.");
        return false;
    }
    return true;
}

}  // namespace

char *ml_mutex_format_name(const char *format, va_list args) {
    va_list copy;
    // The first vsnprintf uses up the list it is given, so the measuring pass works on a copy and
    // the writing pass gets the original. For the text "m12" it measures 3, and 4 bytes are
    // allocated. A formatting error counts as length 0, which still yields a block to be freed.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) n = 0;
    auto *name = static_cast<char *>(mb_allocate(static_cast<size_t>(n) + 1));
    vsnprintf(name, static_cast<size_t>(n) + 1, format, args);
    return name;
}

// An owned name must come from mb_allocate, because ml_mutex_destroy gives it to mb_free. A name
// that is not owned is kept as a pointer and has to outlive the mutex.
ml_mutex *ml_mutex_create(const char *name, bool name_owned, uint32_t level) {
    auto *m = static_cast<ml_mutex *>(mb_allocate(sizeof(ml_mutex)));
    memset(m, 0, sizeof(*m));
    m->name = name;
    m->name_owned = name_owned ? 1 : 0;
    m->rank = ml::lock_rank_of_level(level);
    set_up(m);
    return m;
}

ml_mutex *ml_mutex_create_vprintf(uint32_t level, const char *format, va_list args) {
    // The formatted name is a block of its own that nobody else holds, so the mutex takes
    // ownership of it.
    return ml_mutex_create(ml_mutex_format_name(format, args), true, level);
}

ml_mutex *ml_mutex_create_printf(uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_mutex *m = ml_mutex_create_vprintf(level, format, args);
    va_end(args);
    return m;
}

void ml_mutex_initialise(ml_mutex *mutex, const char *name, uint32_t level) {
    // Reads the record before setting it up, so the memory must hold defined values such as zeros.
    // An old name is freed only when magic1 marks a live mutex that owns it. Such a mutex must not
    // be locked or waited on at this point.
    if (mutex->magic1 == ML_MUTEX_MAGIC1 && mutex->name_owned && mutex->name != nullptr) {
        mb_free(const_cast<char *>(mutex->name));
    }
    mutex->name = name;
    mutex->name_owned = 0;
    mutex->rank = ml::lock_rank_of_level(level);
    set_up(mutex);
}

// Takes down the system mutex but frees neither the record nor the name, which suits a mutex
// embedded in another record. The mutex must be unlocked. magic1 is marked dead first, so later
// calls stop at check() before they reach the destroyed mutex.
void ml_mutex_finalise(ml_mutex *mutex) {
    if (!check(mutex)) return;
    mutex->magic1 = ML_MUTEX_DEAD1;
    int rc = pthread_mutex_destroy(&mutex->mutex);
    if (rc != 0) {
        ML_FAIL("Error destroying \"%s\"\nErrno was %d.\nError destroying mutex.", name_of(mutex),
                rc);
    }
    if (pthread_mutexattr_destroy(&mutex->attr) != 0) ML_FAIL("Error destroying mutex attr.");
    mutex->magic2 = ML_MUTEX_DEAD2;
}

void ml_mutex_destroy(ml_mutex *mutex) {
    if (!check(mutex)) return;
    bool owned = mutex->name_owned != 0;
    const char *name = mutex->name;
    // Finalising comes before the name is freed, because its error text still prints the name.
    ml_mutex_finalise(mutex);
    if (owned && name != nullptr) mb_free(const_cast<char *>(name));
    mb_free(mutex);
}

void ml_mutex_lock(ml_mutex *mutex) {
    if (!check(mutex)) return;
    // The rank is checked before the thread can block, so a wrong lock order is reported even in a
    // run where the lock would then never return.
    if (mutex->rank != ml::kLockRankNone) ml::lock_rank_acquire(mutex, {mutex->rank, mutex->name});
    int rc = pthread_mutex_lock(&mutex->mutex);
    if (rc == EDEADLK) {
        ML_FAIL("Deadlock detected in mutex %s (errno=%d).", name_of(mutex), rc);
    } else if (rc != 0) {
        ML_FAIL("Error locking mutex %s (errno=%d).", name_of(mutex), rc);
    }
}

bool ml_mutex_trylock(ml_mutex *mutex) {
    if (!check(mutex)) return false;
    int rc = pthread_mutex_trylock(&mutex->mutex);
    if (rc == 0) {
        // The rank is noted only once the mutex is held, so a busy answer leaves nothing to take
        // back. Busy is an ordinary result and is not reported, unlike other error codes.
        if (mutex->rank != ml::kLockRankNone) ml::lock_rank_note(mutex, {mutex->rank, mutex->name});
        return true;
    }
    if (rc != EBUSY && rc != EDEADLK) {
        ML_FAIL("Error locking mutex %s (errno=%d)", name_of(mutex), rc);
    }
    return false;
}

void ml_mutex_unlock(ml_mutex *mutex) {
    if (!check(mutex)) return;
    // The rank entry is dropped while the mutex is still held, in step with the lock call, which
    // adds it before locking.
    if (mutex->rank != ml::kLockRankNone) ml::lock_rank_release(mutex);
    int rc = pthread_mutex_unlock(&mutex->mutex);
    if (rc != 0) ML_FAIL("Error unlocking mutex %s (errno=%d).", name_of(mutex), rc);
}

// Null can mean two things here: a mutex that failed the check, which is also reported, or a valid
// mutex without a name.
const char *ml_mutex_name(const ml_mutex *mutex) { return check(mutex) ? mutex->name : nullptr; }

bool ml_mutex_is_valid(const ml_mutex *mutex) {
    return mutex != nullptr && mutex->magic1 == ML_MUTEX_MAGIC1 &&
           mutex->magic2 == ML_MUTEX_MAGIC2;
}

void ml_mutex_check(const ml_mutex *) {}
void ml_mutex_assert_locked(const ml_mutex *) {}
void ml_mutex_assert_unlocked(const ml_mutex *) {}

void ml_mutex_dump(const void *mutex, char *report) {
    ml_assertion_text_printf(report, "   \"%s\"\n", name_of(static_cast<const ml_mutex *>(mutex)));
}

bool ml_mutex_package_init() {
    uint32_t n = package_count.load();
    // At the largest count the call is reported and the counter left alone, since one more would
    // wrap it to 0 and make the next stop look unmatched. The answer is true in this case too.
    if (n == ~uint32_t{0}) {
        ML_FAIL("Mutex pkg init count overflow.");
        return true;
    }
    package_count.fetch_add(1);
    return true;
}

void ml_mutex_package_fini() {
    // A stop without a start is refused, because subtracting from 0 would wrap the counter to its
    // largest value.
    if (package_count.load() == 0) {
        ML_FAIL("Mutex pkg init unmatched with finalise.");
        return;
    }
    package_count.fetch_sub(1);
}
