// PID files over the I/O-accounting layer. The path is first opened with
// O_NOFOLLOW (creating it 0644) and checked to be a regular file with one
// link; the handle opened afterwards must name the same file. After the
// lock is taken the path must still name the locked file, else a holder
// deleted it in between and the claim starts again (a bounded number of
// times).
#include "common/containers/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/containers/ml_io.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_string.h"

namespace {

constexpr int kClaimAttempts = 100;

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the PID file without following a link and checks what it is.
// *changed: the file was deleted or replaced meanwhile (try again).
ml_error_stack *open_checked(const char *path, ml_log *log, ml_file_handle **out, bool *changed) {
    *out = nullptr;
    *changed = false;
    int fd = ml_os_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ml_error_stack_create_errno("Error opening file \"%s\".", path);
    struct stat raw;
    ml_error_stack *e = nullptr;
    if (fstat(fd, &raw) != 0)
        e = ml_error_stack_create_errno("Error opening file \"%s\".", path);
    else if (!S_ISREG(raw.st_mode))
        e = ml_error_stack_create(ML_ERROR_INVALID, "\"%s\" is not a regular file.", path);
    else if (raw.st_nlink == 0)
        *changed = true;
    else if (raw.st_nlink != 1)
        e = ml_error_stack_create(ML_ERROR_INVALID, "\"%s\" has %lu links.", path,
                                  static_cast<unsigned long>(raw.st_nlink));
    ml_file_handle *f = nullptr;
    if (e == nullptr && !*changed)
        e = ml_io_file_open(nullptr, log, nullptr, path, FILE_RDWR | FILE_CREATE | FILE_TEXT, &f);
    if (e == nullptr && f != nullptr) {
        struct stat opened;
        if (fstat(file_get_descriptor(f), &opened) != 0 || !same_file(opened, raw)) {
            *changed = true;
            ml_error_stack_drop(ml_io_file_close(log, nullptr, f));
            f = nullptr;
        }
    }
    // Closed before any lock is taken: closing a descriptor of the file
    // would release the process's record locks on it.
    close(fd);
    *out = f;
    return e;
}

// True when the path still names the file the handle has open.
bool path_names(const char *path, ml_file_handle *f) {
    struct stat by_path, by_handle;
    if (lstat(path, &by_path) != 0) return false;
    if (fstat(file_get_descriptor(f), &by_handle) != 0) return false;
    return S_ISREG(by_path.st_mode) && same_file(by_path, by_handle);
}

}  // namespace

const char *pid_file_parse(const void *data, uint64_t n, uint32_t *pid) {
    char text[PID_FILE_SIZE + 1];
    if (n > PID_FILE_SIZE) n = PID_FILE_SIZE;
    if (n > 0) memcpy(text, data, n);
    text[n] = '\0';
    char *newline = static_cast<char *>(memchr(text, '\n', n));
    if (newline != nullptr) *newline = '\0';
    return ml_string_parse_u32(text, pid);
}

ml_error_stack *pid_file_lock(const char *path, ml_log *log, int *status, pid_t *pid,
                              ml_file_handle **handle) {
    *status = PID_FILE_FAILED;
    *pid = 0;
    *handle = nullptr;
    ml_error_stack *e = nullptr;
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        ml_file_handle *f = nullptr;
        bool changed = false;
        e = open_checked(path, log, &f, &changed);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error opening PID file.");
            return e;
        }
        if (changed) continue;
        int lock = 2;
        e = ml_io_file_lock(log, nullptr, f, &lock);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error locking PID file.");
        } else if (lock == 0) {
            if (!path_names(path, f)) {
                // A holder deleted (and perhaps another made) the file while
                // we waited: our lock guards nothing. Start again.
                ml_error_stack_drop(ml_io_file_unlock(log, nullptr, f));
                ml_error_stack_drop(ml_io_file_close(log, nullptr, f));
                continue;
            }
            char buffer[PID_FILE_SIZE];
            memset(buffer, 0, sizeof(buffer));
            snprintf(buffer, sizeof(buffer), "%lu", static_cast<unsigned long>(getpid()));
            e = ml_io_file_seek(nullptr, log, nullptr, f, 0, SEEK_SET);
            if (e == nullptr) e = ml_io_file_write(nullptr, log, nullptr, f, buffer, sizeof(buffer));
            if (e == nullptr) e = ml_io_file_flush(log, nullptr, f);
            if (e == nullptr) {
                *status = PID_FILE_LOCKED;
                *handle = f;
                return nullptr;
            }
            ml_error_stack_push(e, "Error writing PID to PID file.");
            ml_error_stack_drop(ml_io_file_unlock(log, nullptr, f));
        } else {
            char buffer[PID_FILE_SIZE];
            int64_t count = 0;
            e = ml_io_file_read(nullptr, log, nullptr, f, buffer, sizeof(buffer), &count);
            if (e != nullptr) {
                ml_error_stack_push(e, "Error reading PID from PID file.");
            } else {
                uint32_t recorded = 0;
                const char *complaint =
                    pid_file_parse(buffer, count > 0 ? static_cast<uint64_t>(count) : 0, &recorded);
                if (complaint != nullptr) {
                    e = ml_error_stack_create(-1, "%s", complaint);
                    ml_error_stack_push(e, "Error reading from file \"%s\".", path);
                    ml_error_stack_push(e, "Error parsing PID from PID file.");
                } else if (recorded != 0 && ms_process_exists(static_cast<pid_t>(recorded))) {
                    *status = PID_FILE_HELD;
                    *pid = static_cast<pid_t>(recorded);
                } else {
                    *status = PID_FILE_STALE;
                }
            }
        }
        ml_error_stack_drop(ml_io_file_close(log, nullptr, f));
        if (e == nullptr && *status == PID_FILE_FAILED)
            e = ml_error_stack_create(-1, "pid_file_lock: Inconsistent error status returned.");
        return e;
    }
    return ml_error_stack_create(-1, "Error locking PID file: \"%s\" keeps changing.", path);
}

ml_error_stack *pid_file_unlock(ml_file_handle *handle, ml_log *log) {
    ml_error_stack *e = ml_io_file_unlock(log, nullptr, handle);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error unlocking PID file.");
        ml_error_stack_drop(ml_io_file_close(log, nullptr, handle));
        return e;
    }
    e = ml_io_file_close(log, nullptr, handle);
    if (e != nullptr) ml_error_stack_push(e, "Error closing PID file.");
    return e;
}

ml_error_stack *pid_file_unlock_and_delete(ml_file_handle *handle, ml_log *log) {
    // Deleted while still locked: a claimant that opened the old file before
    // the deletion finds, once it gets the lock, that the path no longer
    // names it, and starts again.
    const char *path = file_get_name(handle);
    ml_error_stack *e = ml_io_delete(log, nullptr, path, strlen(path), FT_FILE);
    ml_error_stack *u = pid_file_unlock(handle, log);
    return ml_error_stack_keep_first(e, u);
}

ml_file_handle *pid_file_get_handle(ml_file_handle *handle) { return handle; }
