// Crash-safe whole-file writes: temporary file, sync, rename, directory
// sync, with the failure points that the crash tests arm.
#include "blockpool/core/bp_admin_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"

namespace {

// 0: go on; an errno value: fail; -1: half a write; -2: half a write, then
// the process is killed.
int fault(const char *point) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, point)) return 0;
    if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    if (value == (ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE)) return -2;
    if (value == ML_FAILURE_POINT_SHORT_WRITE) return -1;
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

ml_error_stack *os_failure(int number, const char *what, const char *path) {
    ml_error_stack *e = ml_error_stack_create_os_error(number, "Error %s \"%s\".", what, path);
    ml_error_stack_set_code(e, number == ENOSPC || number == EDQUOT ? BP_ERROR_DISK_FULL : BP_ERROR_IO);
    return e;
}

// A failed call that may have changed a pool's file: reported to the
// fences (a store holding it takes no change until opened again).
ml_error_stack *changed(const char *call, int number, const char *what, const char *path) {
    ml_fence_failed(path, call, number);
    return os_failure(number, what, path);
}

// The refusal of a change of a file under a fenced store; NULL else.
ml_error_stack *refused(const std::string &path) {
    ml_error_stack *e = ml_fence_check(path.c_str());
    if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_IO);
    return e;
}

void count(bp_statistics_t *st, ml_log *log, uint32_t n, int64_t amount) {
    if (st != nullptr) bp_statistics_add(st, log, n, amount);
}

std::string directory_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes the temporary file at path. Its failure fences nothing: the file
// is no part of the store's state until it is renamed into place, and on
// a failure it is removed.
ml_error_stack *write_all(int fd, const uint8_t *data, uint64_t length, const char *path) {
    int inject = fault("ADMIN_FILE_WRITE");
    if (inject > 0) return os_failure(inject, "writing to file", path);
    uint64_t limit = inject < 0 ? length / 2 : length;
    uint64_t done = 0;
    while (done < limit) {
        ssize_t r = write(fd, data + done, limit - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno, "writing to file", path);
        }
        done += static_cast<uint64_t>(r);
    }
    if (inject == -2) raise(SIGKILL);
    if (done < length) return os_failure(ENOSPC, "writing to file", path);
    return nullptr;
}

ml_error_stack *sync_directory(const std::string &directory) {
    const std::string folder = directory + "/";  // a folder's own path for the fences
    if (ml_error_stack *e = refused(folder)) return e;
    int inject = fault("ADMIN_FILE_DIRECTORY_SYNC");
    if (inject != 0) return changed("fsync", inject > 0 ? inject : EIO, "syncing directory", folder.c_str());
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno, "opening directory", directory.c_str());
    int r = fsync(fd);
    int number = errno;
    close(fd);
    if (r != 0 && number != EINVAL) return changed("fsync", number, "syncing directory", folder.c_str());
    return nullptr;
}

}  // namespace

ml_error_stack *bp_admin_file_save(bp_statistics_t *st, ml_log *log, const char *path, const void *data,
                                   uint64_t length) {
    // One save at a time: two threads saving the same file (statistics
    // flushed by two finishing transactions) would share the temporary
    // name, mix their bytes in it and fail each other's rename.
    static std::mutex saving;
    std::lock_guard<std::mutex> hold(saving);
    std::string temporary = std::string(path) + ".tmp";
    if (ml_error_stack *e = refused(path)) return e;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_failure(errno, "creating file", temporary.c_str());
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    ml_error_stack *e = write_all(fd, static_cast<const uint8_t *>(data), length, temporary.c_str());
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    if (e == nullptr) {
        count(st, log, BP_STAT_WRITE_BYTES, int64_t(length));
        // The temporary file's failed sync fences nothing either: it is
        // removed, never renamed into place.
        int inject = fault("ADMIN_FILE_SYNC");
        if (inject != 0)
            e = os_failure(inject > 0 ? inject : EIO, "syncing file", temporary.c_str());
        else if (fdatasync(fd) != 0)
            e = os_failure(errno, "syncing file", temporary.c_str());
    }
    if (close(fd) != 0 && e == nullptr) e = os_failure(errno, "closing file", temporary.c_str());
    if (e == nullptr) {
        int inject = fault("ADMIN_FILE_RENAME");
        count(st, log, BP_STAT_RENAME_COUNT, 1);
        int number = inject > 0 ? inject : inject < 0 ? EIO : rename(temporary.c_str(), path) != 0 ? errno : 0;
        // A rename refused for space changed no directory; any other failed
        // rename may have put the new file in place: it fences.
        if (number != 0)
            e = ml_fence_changed_nothing(number, 0) ? os_failure(number, "renaming file", temporary.c_str())
                                                    : changed("rename", number, "renaming file", temporary.c_str());
    }
    if (e != nullptr) {
        unlink(temporary.c_str());
        return e;
    }
    return sync_directory(directory_of(path));
}

ml_error_stack *bp_admin_file_copy(bp_statistics_t *st, ml_log *log, const char *source, const char *destination,
                                   uint64_t maximum) {
    int fd = open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno, "opening file", source);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    std::vector<uint8_t> image;
    uint8_t buffer[65536];
    ml_error_stack *e = nullptr;
    for (;;) {
        ssize_t r = read(fd, buffer, sizeof buffer);
        if (r < 0) {
            if (errno == EINTR) continue;
            e = os_failure(errno, "reading file", source);
            break;
        }
        if (r == 0) break;
        if (image.size() + static_cast<uint64_t>(r) > maximum) {
            e = ml_error_stack_create(BP_ERROR_IO, "The file \"%s\" is larger than %lu bytes.", source,
                                      (unsigned long)maximum);
            break;
        }
        image.insert(image.end(), buffer, buffer + r);
    }
    close(fd);
    count(st, log, BP_STAT_READ_COUNT, 1);
    count(st, log, BP_STAT_READ_BYTES, int64_t(image.size()));
    if (e != nullptr) return e;
    return bp_admin_file_save(st, log, destination, image.data(), image.size());
}
