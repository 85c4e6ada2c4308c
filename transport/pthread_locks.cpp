// Transport locks and small system wrappers: see pthread_locks.h.
#include "transport/pthread_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "transport/util.h"

// Turns failures of the pthread calls into process aborts. Pthread functions hand back their error
// code instead of setting errno, so the lock and condition wrappers keep it in err and pass it to
// OST_ASSERT. A nonzero code ends up in ost_assert_fail, which logs with severity 1, prints to
// stderr and aborts, so callers have no error path to handle. The system wrappers instead leave
// failures to the caller as plain return values.
void ost_assert_fail(const char *file, int line, const char *text) {
    stdmsg_log(file, line, 1, "Assertion failed: %s", text);
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, text);
    fflush(stderr);
    abort();
}

void ost_mutex_init(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    OST_ASSERT(err == 0);
    // With this type a relock by the owner returns EDEADLK, which ost_mutex_lock can assert on; a
    // normal mutex would just block there.
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    OST_ASSERT(err == 0);
    err = pthread_mutex_init(mutex, &attr);
    OST_ASSERT(err == 0);
    err = pthread_mutexattr_destroy(&attr);
    OST_ASSERT(err == 0);
}

void ost_mutex_lock(pthread_mutex_t *mutex) {
    int err = pthread_mutex_lock(mutex);
    OST_ASSERT(err == 0);
}

void ost_mutex_unlock(pthread_mutex_t *mutex) {
    int err = pthread_mutex_unlock(mutex);
    OST_ASSERT(err == 0);
}

void ost_mutex_destroy(pthread_mutex_t *mutex) {
    int err = pthread_mutex_destroy(mutex);
    OST_ASSERT(err == 0);
}

void ost_cond_init(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    int err = pthread_condattr_init(&attr);
    OST_ASSERT(err == 0);
    err = pthread_cond_init(cond, &attr);
    OST_ASSERT(err == 0);
    err = pthread_condattr_destroy(&attr);
    OST_ASSERT(err == 0);
}

void ost_cond_destroy(pthread_cond_t *cond) {
    int err = pthread_cond_destroy(cond);
    OST_ASSERT(err == 0);
}

// The caller must hold mutex, which is released while waiting and held again on return. Wakeups
// can be spurious, so the condition has to be retested in a loop.
void ost_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    int err = pthread_cond_wait(cond, mutex);
    OST_ASSERT(err == 0);
}

int ost_cond_signal(pthread_cond_t *cond) {
    int err = pthread_cond_signal(cond);
    OST_ASSERT(err == 0);
    return 0;
}

void ost_cond_broadcast(pthread_cond_t *cond) {
    int err = pthread_cond_broadcast(cond);
    OST_ASSERT(err == 0);
}

int ost_errno() { return errno; }

int ost_close(int fd) { return close(fd); }

int ost_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    return poll(fds, count, timeout_ms);
}

int ost_fcntl_nonblock(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

// The swap took place exactly when the result equals expected.
uint64_t ost_atomic_cas(volatile uint64_t *ptr, uint64_t expected, uint64_t desired) {
    return __sync_val_compare_and_swap(ptr, expected, desired);
}

int ost_strerror_r(int errnum, char *buf, size_t size) {
    if (errnum == 0) errnum = errno;
    if (buf != nullptr && size > 0) {
        char tmp[256];
        // GNU strerror_r may return a static text instead of filling tmp.
        const char *text = strerror_r(errnum, tmp, sizeof tmp);
        size_t n = strlen(text);
        // Leaves room for the terminator: with size 4, "Success" is cut to "Suc".
        if (n > size - 1) n = size - 1;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return errnum;
}
