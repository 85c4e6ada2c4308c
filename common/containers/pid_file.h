// PID files: one process claims a named file with an advisory record lock
// (fcntl, so it interworks with lockf) and records its process id in it as
// decimal text padded with NUL bytes to 50 bytes; a second process learns
// who holds it. The open refuses a symbolic link, a non-regular file and a
// file with several links, and a new file gets mode 0644. A claim holds
// only while the path still names the locked file; release deletes before
// it unlocks, so two processes can never both hold the file.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct ml_error_stack;
struct ml_file_handle;
struct ml_log;

constexpr uint64_t PID_FILE_SIZE = 50;

enum : int {
    PID_FILE_STALE = 0,       // locked elsewhere, recorded id names no live process
    PID_FILE_HELD = 1,        // locked by the live process whose id is returned
    PID_FILE_LOCKED = 2,      // this process holds it now (handle returned)
    PID_FILE_FAILED = 3,      // failure, with an error
};

ml_error_stack *pid_file_lock(const char *path, ml_log *log, int *status, pid_t *pid,
                              ml_file_handle **handle);
ml_error_stack *pid_file_unlock(ml_file_handle *handle, ml_log *log);
ml_error_stack *pid_file_unlock_and_delete(ml_file_handle *handle, ml_log *log);
ml_file_handle *pid_file_get_handle(ml_file_handle *handle);
// The recorded id of a PID file's contents (up to 50 bytes): cut at the
// first '\n', decimal before the first NUL. NULL or the parser's complaint.
const char *pid_file_parse(const void *data, uint64_t n, uint32_t *pid);
