// Simple files over one raw descriptor. System calls are repeated while
// interrupted (close excepted); misuse is an assertion report.
#include "common/containers/simple_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_os_error.h"

namespace {

// Wraps one file descriptor in a small context with a magic number on either side, and adds
// helpers that work on a path alone. Initialising sets the descriptor to -1, opening fills it and
// closing sets it back to -1; the operations on an open file go through require_open, which
// reports a closed context and makes them return false. A failed system call is not reported but
// shows as a false result, or as size 0. A context has to be closed before it is finalised,
// because finalising forgets the descriptor without closing it.
constexpr uint64_t kFillerSize = 65536;
const char kFillerLine[] = "This constitutes rubbish bytes.\n";  // 32 bytes

bool require_open(const simple_file *f, const char *message) {
    simple_file_check(f);
    if (f->fd == -1) {
        ML_FAIL("%s", message);
        return false;
    }
    return true;
}

}  // namespace

void simple_file_check(const simple_file *f) {
    ML_ASSERT(f != nullptr, "simple_file_check: simple_file is NULL.");
    if (f == nullptr) return;
    ML_ASSERT(f->magic1 == SIMPLE_FILE_MAGIC1, "simple_file_check: simple_file MAG1.");
    ML_ASSERT(f->magic2 == SIMPLE_FILE_MAGIC2, "simple_file_check: simple_file MAG2.");
}

void simple_file_initialize(simple_file *f) {
    if (f == nullptr) {
        ML_FAIL("simple_file_initialize: simple_file is NULL.");
        return;
    }
    f->magic1 = SIMPLE_FILE_MAGIC1;
    f->fd = -1;
    f->magic2 = SIMPLE_FILE_MAGIC2;
}

void simple_file_finalize(simple_file *f) {
    if (f == nullptr) {
        ML_FAIL("simple_file_finalize: simple_file is NULL.");
        return;
    }
    f->magic1 = SIMPLE_FILE_DEAD1;
    f->fd = -1;
    f->magic2 = SIMPLE_FILE_DEAD2;
}

simple_file *simple_file_create() {
    simple_file *f = static_cast<simple_file *>(mb_allocate(sizeof(simple_file)));
    simple_file_initialize(f);
    return f;
}

void simple_file_destroy(simple_file *f) {
    simple_file_finalize(f);
    mb_free(f);
}

bool simple_file_is_open(const simple_file *f) {
    simple_file_check(f);
    return f->fd != -1;
}

bool simple_file_open(simple_file *f, const char *path, bool truncate, bool append) {
    simple_file_check(f);
    if (path == nullptr) {
        ML_FAIL("simple_file_open: File name is a NULL pointer.");
        return false;
    }
    // A second open is refused without a report and keeps the descriptor; overwriting it here
    // would leak the open file.
    if (f->fd != -1) return false;
    int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0);
    int fd = ml_retry_interrupted([&] { return open(path, flags, 0666); });
    if (fd < 0) return false;
    f->fd = fd;
    return true;
}

bool simple_file_close(simple_file *f) {
    if (!require_open(f, "simple_file_close: File context is not open.")) return false;
    // Called once even when interrupted: on Linux the descriptor is gone by then, and a repeat
    // could close one that another thread has just been given. For the same reason fd becomes -1
    // whether or not close succeeded.
    int rc = close(f->fd);
    f->fd = -1;
    return rc == 0;
}

bool simple_file_seek(simple_file *f, int64_t offset, int origin) {
    if (!require_open(f, "simple_file_seek: File context is not open.")) return false;
    int whence = origin < 0 ? SEEK_SET : origin == 0 ? SEEK_CUR : SEEK_END;
    return ml_retry_interrupted([&] { return lseek(f->fd, offset, whence); }) >= 0;
}

bool simple_file_write(simple_file *f, const void *data, uint64_t n) {
    if (!require_open(f, "simple_file_write: File context is not open.")) return false;
    if (data == nullptr) {
        ML_FAIL("simple_file_write: Buffer argument is a NULL pointer.");
        return false;
    }
    if (n == 0) return true;
    ssize_t w = ml_retry_interrupted([&] { return write(f->fd, data, n); });
    // A short write counts as failure although part of the data is in the file: 4096 of 5000 bytes
    // written gives false.
    return w >= 0 && static_cast<uint64_t>(w) == n;
}

bool simple_file_flush(simple_file *f) {
    // Writes go straight to the system, so this layer has no buffer to empty; nothing is forced to
    // the disk either.
    return require_open(f, "simple_file_flush: File context is not open.");
}

bool simple_file_exists(const char *path) {
    struct stat st;
    return ml_retry_interrupted([&] { return stat(path, &st); }) == 0;
}

uint64_t simple_file_get_size(const char *path) {
    struct stat st;
    if (ml_retry_interrupted([&] { return stat(path, &st); }) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool simple_file_truncate(const char *path, int64_t length) {
    if (path == nullptr) {
        ML_FAIL("simple_file_truncate: File name is a NULL pointer.");
        return false;
    }
    if (length < 0) length = 0;
    // The file is shortened or left alone. For 11 bytes, length 100 returns true and changes
    // nothing, while -3 becomes 0 and empties it.
    if (static_cast<uint64_t>(length) >= simple_file_get_size(path)) return true;
    return ml_retry_interrupted([&] { return truncate(path, length); }) == 0;
}

bool simple_file_remove(const char *path) { return remove(path) == 0; }

bool simple_file_append_rubbish(const char *path, uint64_t n, bool truncate) {
    if (path == nullptr) {
        ML_FAIL("simple_file_append_rubbish: file name argument is NULL.");
        return false;
    }
    // Zero bytes return before the open, so even with truncate an existing file keeps its
    // contents.
    if (n < 1) return true;
    simple_file f;
    simple_file_initialize(&f);
    if (!simple_file_open(&f, path, truncate, true)) {
        simple_file_finalize(&f);
        return false;
    }
    char *filler = static_cast<char *>(mb_allocate(kFillerSize));
    // The line has 32 bytes without its terminator and 65536 / 32 = 2048, so the copies fill the
    // buffer exactly. A line length that does not divide kFillerSize would make the last copy run
    // past the end.
    for (uint64_t i = 0; i < kFillerSize; i += sizeof kFillerLine - 1)
        memcpy(filler + i, kFillerLine, sizeof kFillerLine - 1);
    bool ok = true;
    for (uint64_t done = 0; done < n && ok;) {
        // 70000 bytes go out as pieces of 65536 and 4464.
        uint64_t piece = n - done < kFillerSize ? n - done : kFillerSize;
        ok = simple_file_write(&f, filler, piece);
        done += piece;
    }
    mb_free(filler);
    if (!simple_file_close(&f)) ok = false;
    simple_file_finalize(&f);
    return ok;
}
