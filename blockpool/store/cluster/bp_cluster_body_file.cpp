// File steps of the cluster body tree, each behind a failure point and the
// kill hook (see the header).
#include "blockpool/store/cluster/bp_cluster_body_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"

namespace {

constexpr uint64_t UNIT = 512;

// 0: go on; an errno value: fail; -1: half a write, then fail; -2: half a
// write, then the process is killed. A plain kill happens here. The kill
// hook is asked after the failure point; units > 1 lets it tear a write.
int fault(const char *point, const char *operation, const std::string &path, uint64_t units,
          uint64_t *tear_units) {
    *tear_units = 0;
    uint64_t value = 0;
    if (ml_failure_point_is_set(&value, point)) {
        if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
        if (value == (ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE)) return -2;
        if (value == ML_FAILURE_POINT_SHORT_WRITE) return -1;
        return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
    }
    *tear_units = ml_disk_kill_point(operation, path.c_str(), units);
    return 0;
}

ml_error_stack *failure(int number, const char *format, const std::string &path, bool *missing) {
    if (missing != nullptr) *missing = number == ENOENT;
    return bp_wrap_map_error(ml_error_stack_create_os_error(number, format, path.c_str()), true);
}

// A failed call that may have changed the file: reported to the fences.
ml_error_stack *changed(const char *call, int number, const char *format, const std::string &path, bool *missing) {
    ml_fence_failed(path.c_str(), call, number);
    return failure(number, format, path, missing);
}

// The refusal of a change of a file under a fenced store; NULL else.
ml_error_stack *refused(const std::string &path) {
    ml_error_stack *e = ml_fence_check(path.c_str());
    return e != nullptr ? bp_wrap_map_error(e, true) : nullptr;
}

void count(bp_statistics_t *st, ml_log *log, uint32_t n, int64_t amount) {
    if (st != nullptr) bp_statistics_add(st, log, n, amount);
}

int open_file(const std::string &path, int flags) {
    int fd;
    do {
        fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens path to save a body, making it when it is not there; *created
// tells whether this call made it.
int open_for_save(const std::string &path, int flags, bool *created) {
    *created = false;
    int fd = open_file(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open_file(path, flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    return errno == EEXIST ? open_file(path, flags) : fd;
}

int sync_descriptor(int fd) {
    int r;
    do {
        r = fdatasync(fd);
    } while (r != 0 && errno == EINTR);
    return r;
}

// Writes [0, limit) of data; returns 0 or an errno value.
int write_prefix(int fd, const uint8_t *data, uint64_t limit, uint64_t *done) {
    while (*done < limit) {
        ssize_t r = pwrite(fd, data + *done, limit - *done, static_cast<off_t>(*done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return ENOSPC;
        *done += static_cast<uint64_t>(r);
    }
    return 0;
}

void clear(bool *missing) {
    if (missing != nullptr) *missing = false;
}

}  // namespace

std::string bp_cluster_body_parent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

ml_error_stack *bp_cluster_body_file_save(bp_statistics_t *st, ml_log *log, const std::string &path,
                                          const void *data, uint64_t length, bool direct, bool cut,
                                          uint64_t *written, bool *missing) {
    *written = 0;
    clear(missing);
    if (ml_error_stack *e = refused(path)) return e;
    bool created = false;
    int fd = open_for_save(path, O_WRONLY | (cut ? O_TRUNC : 0) | (direct ? O_DIRECT : 0), &created);
    if (fd < 0) return failure(errno, "Error opening file \"%s\".", path, missing);
    // A save refused for space before any byte changed nothing: a file it
    // made is removed again (an empty name, never synced, that nothing
    // names), so no empty body is left for a later open to count.
    auto unmade = [&] {
        if (created) unlink(path.c_str());
    };
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint64_t tear = 0;
    int inject = fault("CLUSTER_BODY_WRITE", "write", path, length / UNIT, &tear);
    int number = 0;
    int kept = 0;  // the failure of a give-back (ml_io_give_back_past_end)
    const char *call = "pwrite";
    // The body's room is reserved before any byte of it is written: a
    // reservation refused for space changes neither the file's size nor its
    // bytes and gives back what it got (the store goes on, full, and writes
    // the body again later), where a write cut short by a full disk changes
    // the body in part and fences the store. A file system without
    // reservations writes as it is.
    if (inject == 0 && length > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS) {
        number = errno;
        kept = ml_io_give_back_past_end(fd);
        close(fd);
        if (kept == 0 && ml_fence_changed_nothing(number, 0)) {
            unmade();
            return failure(number, "Error writing to file \"%s\".", path, missing);
        }
        return changed(kept == 0 ? "fallocate" : "ftruncate", kept == 0 ? number : kept,
                       "Error writing to file \"%s\".", path, missing);
    }
    if (inject > 0) {
        number = inject;
    } else {
        uint64_t limit = length;
        if (inject < 0) limit = length / 2;
        if (tear != 0) limit = tear * UNIT;
        if (direct) limit -= limit % UNIT;
        number = write_prefix(fd, bytes, limit, written);
        count(st, log, BP_STAT_WRITE_COUNT, 1);
        count(st, log, BP_STAT_WRITE_BYTES, static_cast<int64_t>(*written));
        if (inject == -2 || tear != 0) ml_disk_kill_now();
        if (number == 0 && inject == -1) number = EIO;
        // A write cut short keeps no reserved block past what it wrote.
        if (number != 0) kept = ml_io_give_back_past_end(fd);
    }
    const bool wrote = number == 0;
    if (number == 0) {
        call = "fdatasync";
        inject = fault("CLUSTER_BODY_SYNC", "sync", path, 0, &tear);
        number = inject > 0 ? inject : inject < 0 ? EIO : sync_descriptor(fd) != 0 ? errno : 0;
    }
    if (close(fd) != 0 && number == 0) number = errno;
    // A write refused for space before any byte of it was written changed
    // nothing: the caller may write the body again.
    if (number != 0 && !wrote && kept == 0 && ml_fence_changed_nothing(number, *written)) {
        unmade();
        return failure(number, "Error writing to file \"%s\".", path, missing);
    }
    if (number != 0) return changed(call, number, "Error writing to file \"%s\".", path, missing);
    return nullptr;
}

ml_error_stack *bp_cluster_body_file_allocate(bp_statistics_t *st, ml_log *log, const std::string &path,
                                              uint64_t length, bool *missing) {
    clear(missing);
    if (ml_error_stack *e = refused(path)) return e;
    uint64_t tear = 0;
    int inject = fault("CLUSTER_BODY_ALLOCATE", "truncate", path, 0, &tear);
    if (inject != 0) return failure(inject > 0 ? inject : EIO, "Error allocating file \"%s\".", path, missing);
    int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return failure(errno, "Error allocating file \"%s\".", path, missing);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    count(st, log, BP_STAT_ALLOC_NEW_COUNT, 1);
    int number = 0;
    if (length > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
        number = errno;
        // A file system without reservations keeps the empty file.
        if (number == EOPNOTSUPP || number == ENOSYS) number = 0;
    }
    if (number == 0) count(st, log, BP_STAT_ALLOC_BYTES, static_cast<int64_t>(length));
    // A refused reservation gives back what it got, also when the removal
    // below fails.
    if (number != 0) (void)ml_io_give_back_past_end(fd);
    close(fd);
    if (number != 0) {
        // A reservation refused for space leaves an empty file, removed:
        // nothing the store relies on changed, and it fences nothing.
        unlink(path.c_str());
        if (ml_fence_changed_nothing(number, 0)) return failure(number, "Error allocating file \"%s\".", path, missing);
        return changed("fallocate", number, "Error allocating file \"%s\".", path, missing);
    }
    return nullptr;
}

ml_error_stack *bp_cluster_body_file_truncate(bp_statistics_t *st, ml_log *log, const std::string &path,
                                              uint64_t length, bool *missing) {
    clear(missing);
    if (ml_error_stack *e = refused(path)) return e;
    count(st, log, BP_STAT_TRUNCATE_COUNT, 1);
    uint64_t tear = 0;
    int inject = fault("CLUSTER_BODY_TRUNCATE", "truncate", path, 0, &tear);
    if (inject != 0) return changed("ftruncate", inject > 0 ? inject : EIO, "Error truncating file \"%s\".", path, missing);
    int fd = open_file(path, O_WRONLY);
    if (fd < 0) return failure(errno, "Error truncating file \"%s\".", path, missing);
    int number = 0;
    int r;
    do {
        r = ftruncate(fd, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) number = errno;
    const char *call = "ftruncate";
    if (number == 0) {
        call = "fdatasync";
        inject = fault("CLUSTER_BODY_SYNC", "sync", path, 0, &tear);
        number = inject > 0 ? inject : inject < 0 ? EIO : sync_descriptor(fd) != 0 ? errno : 0;
    }
    close(fd);
    if (number != 0) return changed(call, number, "Error truncating file \"%s\".", path, missing);
    return nullptr;
}

ml_error_stack *bp_cluster_body_file_delete(bp_statistics_t *st, ml_log *log, const std::string &path,
                                            bool *missing) {
    clear(missing);
    if (ml_error_stack *e = refused(path)) return e;
    uint64_t tear = 0;
    // A file that is missing was not there to remove; any other failure may
    // or may not have removed it (an unlink failed with EIO): fenced.
    int inject = fault("CLUSTER_BODY_DELETE", "unlink", path, 0, &tear);
    int number = inject > 0 ? inject : inject < 0 ? EIO : unlink(path.c_str()) != 0 ? errno : 0;
    if (inject == 0) count(st, log, BP_STAT_DELETE_COUNT, 1);
    if (number == 0) return nullptr;
    if (number == ENOENT) return failure(number, "Error deleting file \"%s\".", path, missing);
    return changed("unlink", number, "Error deleting file \"%s\".", path, missing);
}

ml_error_stack *bp_cluster_body_file_rename(bp_statistics_t *st, ml_log *log, const std::string &from,
                                            const std::string &to, bool *missing) {
    clear(missing);
    if (ml_error_stack *e = refused(from)) return e;
    if (ml_error_stack *e = refused(to)) return e;
    uint64_t tear = 0;
    int inject = fault("CLUSTER_BODY_RENAME", "rename", from, 0, &tear);
    count(st, log, BP_STAT_RENAME_COUNT, 1);
    int number = inject > 0 ? inject : inject < 0 ? EIO : rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
    if (number == 0) return nullptr;
    // A rename whose source is missing changed nothing.
    ml_error_stack *e = number == ENOENT ? failure(number, "Error renaming file \"%s\"", from, missing)
                                         : changed("rename", number, "Error renaming file \"%s\"", from, missing);
    ml_error_stack_push(e, "Error renaming file from \"%s\" to \"%s\".", from.c_str(), to.c_str());
    return e;
}

ml_error_stack *bp_cluster_body_directory_sync(bp_statistics_t *st, ml_log *log, const std::string &directory,
                                               bool *missing) {
    clear(missing);
    // A folder's own path ends in '/' for the fences.
    const std::string folder = !directory.empty() && directory.back() == '/' ? directory : directory + "/";
    if (ml_error_stack *e = refused(folder)) return e;
    uint64_t tear = 0;
    int inject = fault("CLUSTER_BODY_DIRECTORY_SYNC", "sync", directory, 0, &tear);
    if (inject != 0)
        return changed("fsync", inject > 0 ? inject : EIO, "Error syncing directory \"%s\".", folder, missing);
    int fd = open_file(directory, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return failure(errno, "Error syncing directory \"%s\".", directory, missing);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    int number = r != 0 && errno != EINVAL ? errno : 0;
    close(fd);
    if (number != 0) return changed("fsync", number, "Error syncing directory \"%s\".", folder, missing);
    return nullptr;
}

ml_error_stack *bp_cluster_body_directory_make(bp_statistics_t *st, ml_log *log, const std::string &directory,
                                               bool *missing) {
    clear(missing);
    if (ml_error_stack *e = refused(directory + "/")) return e;
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    if (mkdir(directory.c_str(), 0755) == 0) return nullptr;
    int number = errno;
    struct stat s;
    if (number == EEXIST && stat(directory.c_str(), &s) == 0 && S_ISDIR(s.st_mode)) return nullptr;
    if (number == EEXIST) number = ENOTDIR;
    return failure(number, "Error creating directory \"%s\".", directory, missing);
}
