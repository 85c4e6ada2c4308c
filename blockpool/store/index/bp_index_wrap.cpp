// Index-private I/O helpers (see the header).
#include "blockpool/store/index/bp_index_wrap.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"

namespace {

// 0: go on; an errno value: fail with it; -1: write half, then fail;
// -2: write half, then kill. A plain kill happens here.
int fault(const char *point, const char *operation) {
    std::string name = std::string(point) + "_" + operation;
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, name.c_str())) return 0;
    if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    if (value == (ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE)) return -2;
    if (value == ML_FAILURE_POINT_SHORT_WRITE) return -1;
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

ml_error_stack *os_error(int number, const char *format, const char *path) {
    return bp_wrap_map_error(ml_error_stack_create_os_error(number, format, path), true);
}

void count(bp_statistics_t *st, ml_log *log, uint32_t n, int64_t amount) {
    if (st != nullptr) bp_statistics_add(st, log, n, amount);
}

// A failed call that may have changed a file (fence names the file, a
// folder's with a final '/'): reported to the fences. A temporary file not
// yet renamed into place (fence NULL) is no part of the store's state and
// is removed on a failure: it is reported to none.
ml_error_stack *changed(const char *fence, const char *call, int number, const char *format, const char *path) {
    if (fence != nullptr) ml_fence_failed(fence, call, number);
    return os_error(number, format, path);
}

// The refusal of a change of a file under a fenced store; NULL else.
ml_error_stack *refused(const char *fence) { return bp_wrap_map_error(ml_fence_check(fence), true); }

// Syncs fd (the file at path; fence names it for the fences).
ml_error_stack *sync_fd(const char *point, int fd, const char *path, const char *fence) {
    if (ml_error_stack *e = refused(fence != nullptr ? fence : path)) return e;
    int inject = fault(point, "SYNC");
    if (inject != 0) return changed(fence, "fsync", inject > 0 ? inject : EIO, "Error syncing file \"%s\".", path);
    ml_disk_kill_point("sync", path, 1);
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return changed(fence, "fsync", errno, "Error syncing file \"%s\".", path);
    return nullptr;
}

// Writes at offset of the file at path (fence as for changed: the path, or
// NULL for a temporary file).
ml_error_stack *write_all(bp_statistics_t *st, ml_log *log, const char *point, int fd, const char *path,
                          const char *fence, uint64_t offset, const void *data, uint64_t length) {
    if (ml_error_stack *e = refused(path)) return e;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    int inject = fault(point, "WRITE");
    uint64_t limit = length;
    if (inject < 0) limit = length / 2;
    // Crash tests: a write of two bytes or more can tear in its middle.
    bool tear = inject == 0 && ml_disk_kill_point("write", path, length >= 2 ? 2 : 1) != 0;
    if (tear) limit = length / 2;
    else if (inject > 0)
        return changed(fence, "pwrite", inject, "Error writing to file \"%s\".", path);
    uint64_t done = 0;
    while (done < limit) {
        ssize_t r = pwrite(fd, p + done, limit - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            int number = errno;
            count(st, log, BP_STAT_WRITE_COUNT, 1);
            return changed(fence, "pwrite", number, "Error writing to file \"%s\".", path);
        }
        done += static_cast<uint64_t>(r);
    }
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    count(st, log, BP_STAT_WRITE_BYTES, static_cast<int64_t>(done));
    if (inject == -2) raise(SIGKILL);
    if (tear) ml_disk_kill_now();
    if (inject == -1) return changed(fence, "pwrite", EIO, "Short write to file \"%s\".", path);
    return nullptr;
}

std::string directory_of(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace

ml_error_stack *bp_index_file_replace(bp_statistics_t *st, ml_log *log, const char *point, const char *path,
                                      const void *data, uint64_t length) {
    std::string temporary = std::string(path) + ".new";
    if (ml_error_stack *e = refused(path)) return e;
    int fd = -1;
    ml_error_stack *e = bp_index_file_open(st, log, temporary.c_str(), true, true, &fd);
    if (e != nullptr) return e;
    e = write_all(st, log, point, fd, temporary.c_str(), nullptr, 0, data, length);
    if (e == nullptr) e = sync_fd(point, fd, temporary.c_str(), nullptr);
    bp_index_file_close(fd);
    if (e == nullptr) {
        int inject = fault(point, "RENAME");
        if (inject == 0) ml_disk_kill_point("rename", temporary.c_str(), 1);
        count(st, log, BP_STAT_RENAME_COUNT, 1);
        if (inject != 0) {
            e = changed(path, "rename", inject > 0 ? inject : EIO, "Error renaming file \"%s\".", temporary.c_str());
        } else if (rename(temporary.c_str(), path) != 0) {
            e = changed(path, "rename", errno, "Error renaming file \"%s\".", temporary.c_str());
        }
    }
    if (e != nullptr) {
        unlink(temporary.c_str());
        return e;
    }
    return bp_index_file_sync_directory(point, path);
}

ml_error_stack *bp_index_file_open(bp_statistics_t *st, ml_log *log, const char *path, bool create, bool truncate,
                                   int *fd) {
    int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (truncate ? O_TRUNC : 0);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    int f;
    do {
        f = open(path, flags, 0644);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return os_error(errno, "Error opening file \"%s\".", path);
    *fd = f;
    return nullptr;
}

void bp_index_file_close(int fd) {
    if (fd >= 0) close(fd);
}

ml_error_stack *bp_index_file_pread(bp_statistics_t *st, ml_log *log, int fd, const char *path, uint64_t offset,
                                    void *buffer, uint64_t length, uint64_t *done) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    *done = 0;
    count(st, log, BP_STAT_READ_COUNT, 1);
    while (*done < length) {
        ssize_t r = pread(fd, p + *done, length - *done, static_cast<off_t>(offset + *done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, "Error reading from file \"%s\".", path);
        }
        if (r == 0) break;
        *done += static_cast<uint64_t>(r);
    }
    count(st, log, BP_STAT_READ_BYTES, static_cast<int64_t>(*done));
    return nullptr;
}

ml_error_stack *bp_index_file_pwrite(bp_statistics_t *st, ml_log *log, const char *point, int fd, const char *path,
                                     uint64_t offset, const void *data, uint64_t length) {
    return write_all(st, log, point, fd, path, path, offset, data, length);
}

ml_error_stack *bp_index_file_size(int fd, const char *path, uint64_t *size) {
    struct stat s;
    if (fstat(fd, &s) != 0) return os_error(errno, "Error getting the size of file \"%s\".", path);
    *size = static_cast<uint64_t>(s.st_size);
    return nullptr;
}

ml_error_stack *bp_index_file_sync(const char *point, int fd, const char *path) {
    return sync_fd(point, fd, path, path);
}

ml_error_stack *bp_index_file_sync_directory(const char *point, const char *path) {
    std::string directory = directory_of(path);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno, "Error opening directory \"%s\".", directory.c_str());
    ml_error_stack *e = sync_fd(point, fd, directory.c_str(), (directory + "/").c_str());
    close(fd);
    return e;
}

ml_error_stack *bp_index_file_delete(bp_statistics_t *st, ml_log *log, const char *point, const char *path) {
    if (ml_error_stack *e = refused(path)) return e;
    // A file already gone was removed; any other failure may or may not
    // have removed it (an unlink failed with EIO): the store is fenced.
    int inject = fault(point, "DELETE");
    if (inject != 0) return changed(path, "unlink", inject > 0 ? inject : EIO, "Error deleting file \"%s\".", path);
    ml_disk_kill_point("unlink", path, 1);
    count(st, log, BP_STAT_DELETE_COUNT, 1);
    if (unlink(path) != 0 && errno != ENOENT) return changed(path, "unlink", errno, "Error deleting file \"%s\".", path);
    return bp_index_file_sync_directory(point, path);
}
