// Operating-system error numbers: their library error codes and texts, and
// the accessors of the calling thread's error number (the socket error
// number is errno on this platform, so both triples act on errno).
#pragma once

#include <errno.h>

// Library error codes of the common library (the code of an error stack).
enum {
    ML_ERROR_OS = 50000,
    ML_ERROR_DLL = 50001,
    ML_ERROR_SYNTAX = 50002,
    ML_ERROR_INVALID = 50003,
    ML_ERROR_NETWORK = 50004,
    ML_ERROR_NOT_FOUND = 50005,
    ML_ERROR_EXISTS = 50006,
    ML_ERROR_NO_SPACE = 50007,
    ML_ERROR_UNSUPPORTED = 50008,
    ML_ERROR_FAILURE_POINT = 50009,
    ML_ERROR_NO_MEMORY = 50010,
    ML_ERROR_FORK = 50011,
    ML_ERROR_TERMINATED = 50013,
    ML_ERROR_CORRUPT = 50014,
    ML_ERROR_DISCONNECTED = 50015,
    ML_ERROR_PRIVILEGE = 50016,
    ML_ERROR_CERTIFICATE = 50017,
};

// 0 for 0; ENOENT, ENOMEM, EFAULT/EINVAL, EEXIST, ENOSPC, EPIPE/ECONNRESET
// have their own codes; anything else is ML_ERROR_OS.
int ml_os_error_code(int number);
// The system's text for the number ("Failure point triggered" for
// ML_ERROR_FAILURE_POINT); the pointer stays valid for the calling thread
// until its next call.
const char *ml_os_error_text(int number);

int ml_errno_get();
void ml_errno_set(int number);
void ml_errno_clear();
int ml_socket_error_get();
void ml_socket_error_set(int number);
void ml_socket_error_clear();

// Runs a system call (a callable answering -1 on failure) again while it
// fails with EINTR; errno is cleared before each try.
template <typename F>
auto ml_retry_interrupted(F call) {
    decltype(call()) r;
    do {
        errno = 0;
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}
