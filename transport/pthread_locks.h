// Transport locks and small system wrappers.
//
// Thin wrappers over POSIX mutexes and condition variables: every failure of
// a locking call is an immediate assertion, so a double lock or an unlock by
// a thread that does not hold the mutex (mutexes are error-checking) stops the
// process instead of deadlocking. The system wrappers add no locking of their
// own; lock ordering is the business of their callers.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

// Reports a failed transport assertion (file, line, the failed expression or
// message) through the transport log and on stderr, then aborts.
[[noreturn]] void ost_assert_fail(const char *file, int line, const char *text);

#define OST_ASSERT(cond)                                        \
    do {                                                        \
        if (!(cond)) ost_assert_fail(__FILE__, __LINE__, #cond); \
    } while (0)
#define OST_ASSERT_MSG(cond, msg)                               \
    do {                                                        \
        if (!(cond)) ost_assert_fail(__FILE__, __LINE__, msg);  \
    } while (0)

void ost_mutex_init(pthread_mutex_t *mutex);
void ost_mutex_lock(pthread_mutex_t *mutex);
void ost_mutex_unlock(pthread_mutex_t *mutex);
void ost_mutex_destroy(pthread_mutex_t *mutex);

void ost_cond_init(pthread_cond_t *cond);
void ost_cond_destroy(pthread_cond_t *cond);
void ost_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
int ost_cond_signal(pthread_cond_t *cond);
void ost_cond_broadcast(pthread_cond_t *cond);

int ost_errno();
int ost_close(int fd);
int ost_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
// Sets the descriptor's status flags to exactly O_NONBLOCK.
int ost_fcntl_nonblock(int fd);
// 64-bit compare-exchange; returns the value found at ptr.
uint64_t ost_atomic_cas(volatile uint64_t *ptr, uint64_t expected, uint64_t desired);
// With errnum 0 uses the current errno. Copies the error's text into buf
// (always terminated at size - 1) when buf is given; returns the number used.
int ost_strerror_r(int errnum, char *buf, size_t size);
