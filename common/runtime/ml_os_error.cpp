// OS error numbers to library codes and texts.
#include "common/runtime/ml_os_error.h"

#include <errno.h>
#include <string.h>

// Maps errno numbers to the library's own codes and to printable text, and wraps errno itself in
// get, set and clear calls. Numbers without a case of their own collapse into ML_ERROR_OS, so a
// caller that must tell them apart keeps the original number.
int ml_os_error_code(int number) {
    switch (number) {
        case 0: return 0;
        case ENOENT: return ML_ERROR_NOT_FOUND;
        case ENOMEM: return ML_ERROR_NO_MEMORY;
        case EFAULT:
        case EINVAL: return ML_ERROR_INVALID;
        case EEXIST: return ML_ERROR_EXISTS;
        case ENOSPC: return ML_ERROR_NO_SPACE;
        case EPIPE:
        case ECONNRESET: return ML_ERROR_DISCONNECTED;
        default: return ML_ERROR_OS;
    }
}

const char *ml_os_error_text(int number) {
    // Answered before strerror_r is asked, because this is a library code and not a system error
    // number.
    if (number == ML_ERROR_FAILURE_POINT) return "Failure point triggered";
    thread_local char buffer[256];
    buffer[0] = '\0';
    // GNU strerror_r: the text may or may not be placed in the buffer.
    const char *text = strerror_r(number, buffer, sizeof(buffer));
    if (text == nullptr) return "<<OS did not provide an error message>>";
    if (text[0] == '\0') return "<<OS returned an empty error message>>";
    return text;
}

int ml_errno_get() { return errno; }
void ml_errno_set(int number) { errno = number; }
void ml_errno_clear() { errno = 0; }
int ml_socket_error_get() { return errno; }
void ml_socket_error_set(int number) { errno = number; }
void ml_socket_error_clear() { errno = 0; }
