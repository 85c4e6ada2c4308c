// Engine wrappers of the common library (see bp_wrapper.h).
#include "blockpool/core/bp_wrapper.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/containers/array.h"
#include "common/containers/dirread.h"
#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/containers/ml_io.h"
#include "common/containers/pid_file.h"
#include "common/disk/ml_disk_bitmap.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/condition.h"
#include "common/runtime/filetype.h"
#include "common/runtime/iostat.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_huge_pool.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_shared_memory.h"
#include "common/runtime/mutex_shared.h"
#include "common/runtime/mutex_space.h"
#include "common/runtime/mutex_variable.h"
#include "common/runtime/rw_thread.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"
#include "common/transforms/compress.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/hash_thread.h"
#include "common/transforms/signature.h"

namespace {

// Puts library calls for files, threads, locks, memory and disk bitmaps behind functions that hand
// failures back as error stacks, with NULL for success. File calls are counted in the statistics,
// and bp_wrap_map_error turns library codes into engine codes that depend on whether a pool file
// is concerned. Fenced changes of pool files keep a fixed order: refused asks the fence, errno is
// cleared, the call runs, reported tells the fence of a failure, and only then is the code mapped.
// The order matters because reported compares the library's code, which the mapping overwrites. A
// null st turns the counting off.
void count(bp_statistics_t *st, ml_log *log, uint32_t n, int64_t amount) {
    if (st) bp_statistics_add(st, log, n, amount);
}

// A pool file's change under a fenced store is refused with the fence's
// error; NULL otherwise (and always for other files).
ml_error_stack *refused(bool pool_file, const char *path) {
    return pool_file && path != nullptr ? ml_fence_check(path) : nullptr;
}

// The OS error number of a failed call: errno as the call left it (saved
// right after it) when it agrees with the error's code, else ENOSPC for an
// error of space, else EIO.
int number_of(const ml_error_stack *e, int saved) {
    const int32_t code = ml_error_stack_code(e);
    // Cleanup after the failing call may have changed errno, so the number is believed only if it
    // translates to the same code as the error. A saved value of 0 means no number was left.
    if (saved != 0 && ml_os_error_code(saved) == code) return saved;
    return code == ML_ERROR_NO_SPACE ? ENOSPC : EIO;
}

// A failed change of a pool file is reported to the fences with its error
// number (saved: errno right after the call), so that a fence after a full
// disk keeps the error of space; returns e.
ml_error_stack *reported(bool pool_file, const char *path, const char *call, ml_error_stack *e, int saved) {
    if (e != nullptr && pool_file && path != nullptr) ml_fence_failed(path, call, number_of(e, saved));
    return e;
}

// A folder's own path ends in '/' for the fences.
std::string folder_of(const char *path) {
    // "pool" becomes "pool/", "pool/" stays as it is, and an empty path becomes "/".
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

}  // namespace

// Changes the code in place and returns the same stack, so messages already pushed on it stay.
// NULL passes through, which lets callers wrap a library call directly. A full disk gives
// BP_ERROR_DISK_FULL for a pool file and BP_ERROR_FILE_DISK_FULL for another file.
ml_error_stack *bp_wrap_map_error(ml_error_stack *e, bool pool_file) {
    if (!e) return nullptr;
    int32_t code;
    switch (ml_error_stack_code(e)) {
        case ML_ERROR_NO_SPACE: code = pool_file ? BP_ERROR_DISK_FULL : BP_ERROR_FILE_DISK_FULL; break;
        case ML_ERROR_NO_MEMORY: code = BP_ERROR_NO_SYSTEM_RESOURCES; break;
        case ML_ERROR_CORRUPT: code = BP_ERROR_CORRUPT; break;
        // Library codes not listed above, such as not found or already exists, are folded into the
        // I/O code. A caller that has to tell them apart must test the code before mapping.
        default: code = pool_file ? BP_ERROR_IO : BP_ERROR_FILE_IO; break;
    }
    ml_error_stack_set_code(e, code);
    return e;
}

ml_error_stack *bp_wrap_directory_sync(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path) {
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    // The fence functions get the path with its slash, while the sync itself gets the path as the
    // caller gave it.
    const std::string folder = folder_of(path);
    if (ml_error_stack *e = refused(pool_file, folder.c_str())) return bp_wrap_map_error(e, pool_file);
    // Without this, a number left by an earlier call could be reported to the fence as the cause
    // of this failure.
    errno = 0;
    ml_error_stack *e = file_sync_directory(path);
    // Taken before reported runs, because later calls may set errno again.
    const int saved = errno;
    return bp_wrap_map_error(reported(pool_file, folder.c_str(), "fsync", e, saved), pool_file);
}

ml_error_stack *bp_wrap_file_open(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t flags,
                                  ml_file_handle **out) {
    ml_error_stack *e = file_open(out, path, flags);
    if (!e) {
        // Only a successful open is counted, whereas bp_wrap_file_exists and
        // bp_wrap_directory_sync count the attempt.
        count(st, log, BP_STAT_OPEN_COUNT, 1);
        return nullptr;
    }
    // The path is added to the message only when the caller asked for creation. This happens
    // before the mapping, which leaves the messages alone.
    if (flags & FILE_CREATE) ml_error_stack_push(e, "Error creating file \"%s\".", path);
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_console_open(uint32_t which, ml_file_handle **out) {
    *out = file_get_console(which);
    if (*out) return nullptr;
    // The console getter returns no error stack, so one is built from errno. EBADF stands in when
    // errno is 0, since 0 would mean no error.
    ml_error_stack *e = ml_error_stack_create_os_error(errno ? errno : EBADF, "Internal reference #E2144136.");
    ml_error_stack_push(e, "Error opening console.");
    ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
    return e;
}

ml_error_stack *bp_wrap_file_read(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f, void *buffer,
                                  uint64_t n, int64_t *got) {
    *got = 0;
    ml_error_stack *e = file_read(f, buffer, n, got);
    count(st, log, BP_STAT_READ_COUNT, 1);
    // The read is counted even when it failed, with the bytes that did arrive; a negative length
    // must not lower the total.
    count(st, log, BP_STAT_READ_BYTES, *got > 0 ? *got : 0);
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_read_line(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                       uint64_t line_number, rope *line, uint64_t maximum) {
    ml_error_stack *e = file_read_line(f, line, maximum);
    count(st, log, BP_STAT_READ_COUNT, 1);
    count(st, log, BP_STAT_READ_BYTES, int64_t(rope_length(line)));
    if (e) {
        ml_error_stack_push(e, "Maximum line length reached (%lu) on line %lu.", (unsigned long)maximum,
                            (unsigned long)line_number);
        ml_error_stack_push(e, "Error reading from file \"%s\".", f->path);
    }
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_read_rope(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t form,
                                       rope *data) {
    ml_error_stack *e = file_read_to_rope(path, form, data);
    uint64_t length = rope_length(data);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    count(st, log, BP_STAT_READ_BYTES, int64_t(length));
    // The number of reads is estimated from the length, one for each full 1048576 bytes plus one.
    // An empty file counts 1 read and a file of 2621440 bytes counts 2 + 1 = 3.
    count(st, log, BP_STAT_READ_COUNT, int64_t(length / 1048576 + 1));
    return bp_wrap_map_error(e, pool_file);
}

// length and missing are optional. A missing file is still returned as an error here; *missing
// only tells the caller the reason, because the mapped code no longer does.
ml_error_stack *bp_wrap_load_file(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, void *buffer,
                                  uint64_t maximum, uint32_t flags, int64_t *length, bool *missing) {
    if (missing) *missing = false;
    int64_t got = 0;
    io_stat io;
    iostat_init(&io);
    ml_error_stack *e = ml_io_file_load(&io, log, nullptr, path, maximum, flags, buffer, &got);
    // A failed load adds nothing to the statistics. The record has to be added before iostat_fini
    // ends it.
    if (!e && st) bp_statistics_add_io_metrics(st, log, &io);
    iostat_fini(&io);
    if (length) *length = got > 0 ? got : 0;
    // Tested before the mapping, which would turn not found into a plain I/O code.
    if (e && missing && ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) *missing = true;
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_seek(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f, int64_t offset,
                                  int whence) {
    count(st, log, BP_STAT_SEEK_COUNT, 1);
    return bp_wrap_map_error(file_seek(f, offset, whence), pool_file);
}

// Reads up to length bytes at offset in a file opened just for this call. A missing or short file
// is no error: the result is NULL with *read at 0 or below length, so callers must compare *read
// with what they asked for.
ml_error_stack *bp_wrap_file_read_range(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                        uint64_t offset, uint64_t length, uint32_t flags, void *buffer, uint64_t *read) {
    *read = 0;
    ml_file_handle *f = nullptr;
    // The caller's access flags are removed and read-only binary is forced. A create or truncate
    // flag left in could make or empty the file that is to be read; the other flags pass through.
    ml_error_stack *e = file_open(&f, path, (flags & ~(FILE_WRONLY | FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_TEXT)) |
                                                FILE_RDONLY | FILE_BINARY);
    if (e) {
        if (ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) {
            // The error is not handed to the caller, so it has to be destroyed here.
            ml_error_stack_destroy(e);
            if (log) ML_LOG(log, ml_log_level::Warning, "File \"%s\" is missing.", path);
            return nullptr;
        }
        return bp_wrap_map_error(e, pool_file);
    }
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    // A newly opened file already stands at 0, so a seek is made and counted only for another
    // offset.
    if (offset != 0) e = bp_wrap_file_seek(st, log, pool_file, f, int64_t(offset), SEEK_SET);
    if (!e) {
        int64_t got = 0;
        e = bp_wrap_file_read(st, log, pool_file, f, buffer, length, &got);
        if (!e) {
            *read = uint64_t(got);
            // With length 4096 and 1000 bytes left in the file, *read becomes 1000 and the log
            // gets a warning, if there is a log.
            if (uint64_t(got) < length && log) ML_LOG(log, ml_log_level::Warning, "File \"%s\" is truncated.", path);
        }
    }
    // The file is closed after a failed seek or read too, and both errors are combined into the
    // one stack returned.
    ml_error_stack *close = file_close(f);
    return bp_wrap_map_error(ml_error_stack_keep_first(e, close), pool_file);
}

ml_error_stack *bp_wrap_file_truncate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                      uint64_t length) {
    // Counted before the fence is asked, so a refused truncation is in the statistics as well.
    count(st, log, BP_STAT_TRUNCATE_COUNT, 1);
    if (ml_error_stack *e = refused(pool_file, path)) return bp_wrap_map_error(e, pool_file);
    errno = 0;
    ml_error_stack *e = file_truncate_path(path, length);
    const int saved = errno;
    return bp_wrap_map_error(reported(pool_file, path, "ftruncate", e, saved), pool_file);
}

ml_error_stack *bp_wrap_file_write(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                   const void *data, uint64_t n) {
    int64_t written = 0;
    // The handle's own name is what the fence is asked about; with no name the fence is left out,
    // as refused and reported both test for null.
    const char *path = file_get_name(f);
    if (ml_error_stack *e = refused(pool_file, path)) return bp_wrap_map_error(e, pool_file);
    errno = 0;
    ml_error_stack *e = file_write(f, data, n, &written);
    // errno is passed on at once, before the counting below can change it.
    e = reported(pool_file, path, "write", e, errno);
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    // A write that failed part way is counted with the bytes that were written.
    count(st, log, BP_STAT_WRITE_BYTES, written > 0 ? written : 0);
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_write_line(bp_statistics_t *st, ml_log *log, bool pool_file, ml_file_handle *f,
                                        const char *text) {
    const char *path = file_get_name(f);
    if (ml_error_stack *e = refused(pool_file, path)) return bp_wrap_map_error(e, pool_file);
    errno = 0;
    ml_error_stack *e = file_write_line(f, true, text);
    e = reported(pool_file, path, "write", e, errno);
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    // The library call gives back no length here, so the length of the text is counted, after a
    // failed write too.
    count(st, log, BP_STAT_WRITE_BYTES, int64_t(strlen(text)));
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_exists(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, bool *exists) {
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    return bp_wrap_map_error(file_exists(path, exists), pool_file);
}

ml_error_stack *bp_wrap_file_close(bp_statistics_t *, ml_log *, bool pool_file, ml_file_handle *f) {
    return bp_wrap_map_error(file_close(f), pool_file);
}

ml_error_stack *bp_wrap_file_close_named(bp_statistics_t *, ml_log *, bool pool_file, ml_file_handle *f) {
    // The name is copied before the close because the message below needs it when the handle can
    // no longer be used. A null handle or path gives an empty name.
    std::string name = f && f->path ? f->path : "";
    ml_error_stack *e = bp_wrap_map_error(file_close(f), pool_file);
    if (e) ml_error_stack_push(e, "Error closing file \"%s\".", name.c_str());
    return e;
}

// The error keeps the library's own code, so callers compare it with the ML_ codes and not with
// the engine's. *kind is 0 if the call failed before finding a type.
ml_error_stack *bp_wrap_file_get_type(bp_statistics_t *st, ml_log *log, const char *path, bool follow, uint32_t *kind) {
    count(st, log, BP_STAT_OPEN_COUNT, 2);
    ft_k k = 0;
    ml_error_stack *e = file_get_type(path, strlen(path), follow, &k);
    *kind = k;
    return e;
}

ml_error_stack *bp_wrap_create_path(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t kind) {
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    ml_error_stack *e = file_create(path, strlen(path), kind);
    if (e && ml_error_stack_code(e) == ML_ERROR_EXISTS) {
        // An existing path gets a code of its own, so that callers can tell it from a real I/O
        // error; the mapping would merge the two.
        ml_error_stack_set_code(e, BP_ERROR_EXISTS);
        return e;
    }
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_delete_path(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, uint32_t kind) {
    // kind must not be a directory: that case is reported through ML_FAIL before anything is
    // counted or deleted.
    if (kind == FT_DIRECTORY) {
        ML_FAIL("Wrapper does not capture dir delete stats.");
        return nullptr;
    }
    count(st, log, BP_STAT_DELETE_COUNT, 1);
    if (ml_error_stack *e = refused(pool_file, path)) return bp_wrap_map_error(e, pool_file);
    errno = 0;
    ml_error_stack *e = file_delete(path, strlen(path), kind);
    const int saved = errno;
    // A file already gone was removed; any other failure may or may not
    // have removed it: the store is fenced.
    if (e != nullptr && ml_error_stack_code(e) != ML_ERROR_NOT_FOUND) e = reported(pool_file, path, "unlink", e, saved);
    // A file already gone is not reported to the fence, but the caller still gets an error for it,
    // with the I/O code.
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_copy(bp_statistics_t *st, ml_log *log, bool pool_file, const char *source,
                                  const char *destination) {
    count(st, log, BP_STAT_OPEN_COUNT, 2);
    // A destination that can be opened is counted as deleted, since the copy replaces it. The test
    // has to come before the copy, which creates the destination itself.
    if (file_can_open(destination)) count(st, log, BP_STAT_DELETE_COUNT, 1);
    return bp_wrap_map_error(file_copy(source, strlen(source), destination, strlen(destination)), pool_file);
}

ml_error_stack *bp_wrap_path_exists(bp_statistics_t *st, ml_log *log, const char *path, bool *exists) {
    // While this failure point is set, every directory looks missing: the call succeeds with
    // *exists false and neither touches the disk nor counts an open.
    if (ml_failure_point_is_set(nullptr, "DIR_MISSING")) {
        *exists = false;
        return nullptr;
    }
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    ml_error_stack *e = file_directory_exists(path, exists);
    // The code is BP_ERROR_IO whatever the cause, so no space or memory error can be told apart
    // here.
    if (e) ml_error_stack_set_code(e, BP_ERROR_IO);
    return e;
}

ml_error_stack *bp_wrap_save_file(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path, const void *data,
                                  uint64_t length, int64_t *written) {
    int64_t n = 0;
    // A refused save returns before anything is counted and leaves *written as the caller had it.
    if (ml_error_stack *e = refused(pool_file, path)) return bp_wrap_map_error(e, pool_file);
    errno = 0;
    ml_error_stack *e = file_save(path, FILE_BINARY, true, data, length, &n);
    e = reported(pool_file, path, "write", e, errno);
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    count(st, log, BP_STAT_WRITE_BYTES, n > 0 ? n : 0);
    // The caller gets the length as the library gave it, after a failure too; only the statistics
    // replace a negative value by 0.
    if (written) *written = n;
    return bp_wrap_map_error(e, pool_file);
}

// Both names are put to the fence before the rename, because it changes the place of each. The
// attempt is counted first, even if one of them is refused.
ml_error_stack *bp_wrap_file_rename(bp_statistics_t *st, ml_log *log, bool pool_file, const char *from, const char *to) {
    count(st, log, BP_STAT_RENAME_COUNT, 1);
    if (ml_error_stack *e = refused(pool_file, from)) return bp_wrap_map_error(e, pool_file);
    if (ml_error_stack *e = refused(pool_file, to)) return bp_wrap_map_error(e, pool_file);
    if (rename(from, to) == 0) return nullptr;
    // Saved at once, since the fence call and the building of the error may both change errno.
    const int number = errno;
    // A rename whose source is missing, or refused for space, changed
    // nothing; any other failure may already be in place.
    if (number != ENOENT && number != ENOSPC && number != EDQUOT && pool_file) ml_fence_failed(from, "rename", number);
    ml_error_stack *e = ml_error_stack_create_internal_os_error(number, "#5BD2D47A");
    ml_error_stack_push(e, "Error renaming file from \"%s\" to \"%s\".", from, to);
    // Errors of space go through the common mapping so that they can become a disk-full code.
    // Other numbers, ENOENT among them, get the I/O code directly.
    if (number == ENOSPC || number == EDQUOT) return bp_wrap_map_error(e, pool_file);
    ml_error_stack_set_code(e, pool_file ? BP_ERROR_IO : BP_ERROR_FILE_IO);
    return e;
}

ml_error_stack *bp_wrap_file_allocate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                      uint64_t length, uint32_t kind) {
    count(st, log, BP_STAT_ALLOC_NEW_COUNT, 1);
    // The full length asked for is counted before the call, so a failed allocation is in the
    // totals too.
    count(st, log, BP_STAT_ALLOC_BYTES, int64_t(length));
    return bp_wrap_map_error(file_create_allocated(path, length, kind, true, false, false), pool_file);
}

ml_error_stack *bp_wrap_file_bulk_allocate(bp_statistics_t *st, ml_log *log, bool pool_file,
                                           const file_allocation *list, uint64_t n) {
    uint64_t total = 0;
    ml_error_stack *e = file_create_allocated_many(list, n, true, &total);
    count(st, log, BP_STAT_BULK_ALLOC_COUNT, 1);
    count(st, log, BP_STAT_BULK_ALLOC_FILES_COUNT, int64_t(n));
    // The bytes are known only after the call, which adds them up in total, while the file count
    // is the number asked for.
    count(st, log, BP_STAT_ALLOC_BYTES, int64_t(total));
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_file_unallocate(bp_statistics_t *st, ml_log *log, bool pool_file, const char *path,
                                        uint64_t *bytes, bool *exists) {
    *bytes = 0;
    // *exists turns false only for a not-found error. After another error it stays true, which
    // then means only that the file was not found to be missing.
    if (exists) *exists = true;
    ml_error_stack *e = file_shrink(path, bytes);
    count(st, log, BP_STAT_UNALLOC_COUNT, 1);
    // What the library reports as released is counted, which is why the count follows the call; it
    // stays 0 if nothing was reported.
    count(st, log, BP_STAT_UNALLOC_BYTES, int64_t(*bytes));
    if (e && exists && ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) *exists = false;
    return bp_wrap_map_error(e, pool_file);
}

// Takes no statistics, so nothing is counted. *exists follows the same rule as in
// bp_wrap_file_unallocate: false for not found, true otherwise.
ml_error_stack *bp_wrap_file_get_sizes(const char *path, bool pool_file, uint64_t *allocated, uint64_t *size,
                                       bool *exists) {
    if (exists) *exists = true;
    ml_error_stack *e = file_get_allocation(path, allocated, size);
    if (e && exists && ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) *exists = false;
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_directory_open(bool pool_file, const char *path, dirread **out) {
    // The reader takes a directory path that ends with a slash.
    std::string directory = path;
    if (directory.empty() || directory.back() != '/') directory += '/';
    *out = dirread_create();
    ml_error_stack *e = dirread_open(*out, directory.c_str(), directory.size());
    // A reader that could not be opened is destroyed here and *out becomes NULL, so the caller
    // owns a reader only after success. bp_wrap_directory_close accepts the NULL.
    if (e) {
        dirread_destroy(*out);
        *out = nullptr;
    }
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_directory_next(bool pool_file, dirread *reader, rope *name, bool *end, uint32_t *kind) {
    // Starts at 0 so that *kind has a defined value even when the call sets none.
    ft_k k = 0;
    ml_error_stack *e = dirread_next(reader, name, end, false, &k);
    if (kind) *kind = k;
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_directory_close(bool pool_file, dirread *reader) {
    if (!reader) return nullptr;
    ml_error_stack *e = dirread_close(reader);
    // The reader is destroyed even if closing it failed, so the caller must not use it again or
    // close it twice.
    dirread_destroy(reader);
    return bp_wrap_map_error(e, pool_file);
}

ml_error_stack *bp_wrap_read_thread_create(read_thread **out, ml_log *log, ml_file_handle *file) {
    ml_error_stack *e = read_thread_create(out, log, file);
    // Whatever kept the thread from being created, the caller sees one code for lack of resources;
    // the library's own messages stay in the stack. The write, hash and plain threads below do the
    // same.
    if (e) ml_error_stack_set_code(e, BP_ERROR_NO_SYSTEM_RESOURCES);
    return e;
}

ml_error_stack *bp_wrap_write_thread_create(write_thread **out, ml_log *log, ml_file_handle *file) {
    ml_error_stack *e = write_thread_create(out, log, file);
    if (e) ml_error_stack_set_code(e, BP_ERROR_NO_SYSTEM_RESOURCES);
    return e;
}

ml_error_stack *bp_wrap_hash_thread_create(hash_thread_t **out, ml_log *log, uint32_t signature_id) {
    *out = nullptr;
    ml_error_stack *e = hash_thread_create(out, log, signature_id);
    if (e) ml_error_stack_set_code(e, BP_ERROR_NO_SYSTEM_RESOURCES);
    return e;
}

// Waits for the thread's current read and takes its length. There is no pool_file argument, so a
// failure gets the code for ordinary files, and only a successful read is counted.
ml_error_stack *bp_wrap_read_thread_read(bp_statistics_t *st, read_thread *thread, ml_log *log, uint64_t *length,
                                         bool *end_of_file) {
    ml_error_stack *e = read_thread_wait(thread, length, end_of_file);
    if (e) {
        ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
        return e;
    }
    count(st, log, BP_STAT_READ_COUNT, 1);
    count(st, log, BP_STAT_READ_BYTES, int64_t(*length));
    return nullptr;
}

ml_error_stack *bp_wrap_write_thread_flush(bp_statistics_t *st, write_thread *thread, ml_log *log, bool pool_file) {
    ml_error_stack *e = write_thread_wait(thread);
    if (e) return bp_wrap_map_error(e, pool_file);
    count(st, log, BP_STAT_WRITE_COUNT, 1);
    // The length is asked for after the wait, when the thread is done with the block. Unlike
    // bp_wrap_file_write, a failed write is not counted.
    count(st, log, BP_STAT_WRITE_BYTES, int64_t(write_thread_length(thread)));
    return nullptr;
}

ml_error_stack *bp_wrap_shared_memory_attach(int32_t code, uint32_t kind, const rope *key, ml_shared_memory **out) {
    ml_error_stack *e = ml_shared_memory_attach(key, kind, ML_SHM_READ_WRITE, out);
    // The caller's code replaces the library's, so each user of shared memory can report the
    // failure as its own; detaching works the same way.
    if (e) ml_error_stack_set_code(e, code);
    return e;
}

ml_error_stack *bp_wrap_shared_memory_detach(int32_t code, ml_shared_memory *segment) {
    ml_error_stack *e = ml_shared_memory_detach(segment);
    if (e) ml_error_stack_set_code(e, code);
    return e;
}

// The library's creators for shared mutexes, mutex spaces and mutex variables return only NULL on
// failure. This builds the stack for them: a common resource error with the name of the failed
// step on top.
static ml_error_stack *no_lock(const char *what) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
    ml_error_stack_push(e, "%s", what);
    return e;
}

ml_error_stack *bp_wrap_shared_mutex_create(mutex_shared **out, const char *name, uint32_t level) {
    *out = mutex_shared_create(name, level);
    return *out ? nullptr : no_lock("Error creating shared mutex.");
}

ml_error_stack *bp_wrap_mutex_space_create(mutex_space **out, const char *name, uint64_t key_length,
                                           uint64_t expected_keys, uint32_t level, uint8_t kind) {
    *out = mutex_space_create(name, key_length, expected_keys, level, kind);
    return *out ? nullptr : no_lock("Error creating mutex space.");
}

ml_error_stack *bp_wrap_mutex_variable_create(mutex_variable **out, uint64_t initial, const char *name) {
    *out = mutex_variable_create(initial, name);
    return *out ? nullptr : no_lock("Error creating mutex variable.");
}

ml_error_stack *bp_wrap_thread_start(void (*body)(void *), void *argument, const char *name, ml_thread **out) {
    ml_error_stack *e = ml_thread_start(nullptr, nullptr, body, argument, name, out);
    if (e) ml_error_stack_set_code(e, BP_ERROR_NO_SYSTEM_RESOURCES);
    return e;
}

ml_error_stack *bp_wrap_condition_create(ml_mutex *mutex, condition **out) {
    *out = condition_create(mutex);
    // The caller owns the new condition only if NULL is returned; on failure *out is NULL as well.
    if (*out) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error creating condition.");
    return e;
}

ml_error_stack *bp_wrap_mutex_create(ml_mutex **out, uint32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    *out = ml_mutex_create_vprintf(level, format, args);
    // Must run on both paths, so it stands before the test of the result.
    va_end(args);
    if (*out) return nullptr;
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error creating mutex.");
    return e;
}

static ml_error_stack *no_memory(const char *reference, uint64_t size) {
    uint64_t value = 0;
    // Asked only after an allocation has failed, so that the error can say whether the failure was
    // injected by a test. value is there because the call takes a place for it; its content is not
    // used.
    bool injected = ml_failure_point_is_set(&value, "ALLOCATE");
    return bp_error_create_out_of_memory(reference, injected, size);
}

ml_error_stack *bp_wrap_allocate(const char *reference, uint64_t size, void **out) {
    *out = mb_try_allocate(size);
    // no_memory runs only for a null block, so the error is built only after a failure. reference
    // goes into it to tell which caller asked.
    return *out ? nullptr : no_memory(reference, size);
}

ml_error_stack *bp_wrap_allocate_aligned(const char *reference, uint64_t size, uint64_t alignment, void **out) {
    *out = mem_aligned_try_allocate(size, alignment);
    // The error names the room an aligned block may need, size plus alignment: 4096 bytes aligned
    // to 512 are reported as 4608. The allocator itself is given the two values separately.
    return *out ? nullptr : no_memory(reference, size + alignment);
}

ml_error_stack *bp_wrap_allocate_aligned_no_heap(const char *reference, uint64_t size, uint64_t alignment, void **out) {
    *out = mem_aligned_try_allocate_no_heap(size, alignment);
    return *out ? nullptr : no_memory(reference, size + alignment);
}

ml_error_stack *bp_wrap_reallocate_aligned(const char *reference, void **block, uint64_t size) {
    // The block is passed by address so that its pointer can be updated if the block moves.
    // Success is told by the return value and not by *block.
    return mem_aligned_try_reallocate(block, size) ? nullptr : no_memory(reference, size);
}

ml_error_stack *bp_wrap_huge_allocate(const char *reference, uint64_t size, void **out) {
    *out = ml_huge_pool_try_alloc(size);
    return *out ? nullptr : no_memory(reference, size);
}

ml_error_stack *bp_wrap_array_create(const char *reference, uint64_t element_size, uint64_t n, array **out) {
    *out = array_try_create_with_length(element_size, n);
    // The error gives the size of all elements together: 100 elements of 24 bytes are reported as
    // 2400.
    return *out ? nullptr : no_memory(reference, element_size * n);
}

// Computes the digest afresh and returns true only if all 16 bytes agree. data must hold length
// bytes.
bool bp_wrap_check_md5(const void *data, uint64_t length, const uint8_t digest[16]) {
    uint8_t computed[16];
    signature_t *md5 = sg_create(9);
    sg_digest(md5, data, length, computed);
    sg_destroy(md5);
    return memcmp(computed, digest, 16) == 0;
}

ml_error_stack *bp_wrap_decompress(const void *block, uint64_t block_length, void *destination,
                                   uint64_t destination_size, uint64_t *length) {
    // The error passes through with the library's code, unlike in the file wrappers. The same
    // holds for bp_wrap_check_compressed.
    return compress_decompress_this(block, block_length, destination, destination_size, length);
}

ml_error_stack *bp_wrap_check_compressed(const void *block, uint64_t length) { return compress_verify(block, length); }

ml_error_stack *bp_wrap_terminate_check(int32_t code, const char *reference) {
    // NULL means that work may go on. Long operations can call this between steps and return the
    // error, which carries the code they chose, to stop early.
    if (!ms_hard_termination_requested()) return nullptr;
    ml_error_stack *e = ml_error_stack_create(code, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "Hard terminating, operation cancelled.");
    return e;
}

// The outcome is decided by status and not by the library's error alone: a held or stale lock
// comes back without an error stack, and the error for it is made here. *file starts as NULL, so
// it holds no old handle if the lock is not gained.
ml_error_stack *bp_wrap_lock_file_create(bp_statistics_t *st, bool pool_file, const char *path, ml_log *log,
                                         ml_file_handle **file) {
    // Starting as failed sends a call that sets no status to the default branch, which expects an
    // error.
    int status = PID_FILE_FAILED;
    pid_t pid = 0;
    *file = nullptr;
    ml_error_stack *e = pid_file_lock(path, log, &status, &pid, file);
    // An open and a read of the lock file are counted for every outcome; the write is added only
    // in the branch where the lock was gained.
    count(st, log, BP_STAT_OPEN_COUNT, 1);
    count(st, log, BP_STAT_READ_COUNT, 1);
    count(st, log, BP_STAT_READ_BYTES, int64_t(PID_FILE_SIZE));
    switch (status) {
        case PID_FILE_LOCKED:
            ML_ASSERT(e == nullptr, "Error stack is not NULL [1].");
            count(st, log, BP_STAT_WRITE_COUNT, 1);
            count(st, log, BP_STAT_WRITE_BYTES, int64_t(PID_FILE_SIZE));
            return nullptr;
        case PID_FILE_HELD:
            // The library treats a held lock as an answer and not as a failure, so e must be NULL
            // here; otherwise the stack would be lost when the new one is returned.
            ML_ASSERT(e == nullptr, "Error stack is not NULL [2].");
            return ml_error_stack_create(BP_ERROR_CONCURRENT_ACCESS,
                                         "It appears that the Blockpool is currently opened by a process with a\nprocess "
                                         "ID of %lu. Please wait until that process has closed the\nBlockpool.",
                                         (unsigned long)pid);
        case PID_FILE_STALE:
            ML_ASSERT(e == nullptr, "Error stack is not NULL [3].");
            return ml_error_stack_create(BP_ERROR_CONCURRENT_ACCESS,
                                         "The Blockpool lock file is currently still locked, but it appears\nthat the "
                                         "Blockpool is no longer open. Either wait for the\noperating system to free the "
                                         "lock or delete the lock file\n\"%s\".",
                                         path);
        default:
            ML_ASSERT(e != nullptr, "Error stack is NULL [4].");
            // Only here does the library's own error reach the caller, mapped like other file
            // errors.
            return bp_wrap_map_error(e, pool_file);
    }
}

ml_error_stack *bp_wrap_lock_file_release(bp_statistics_t *st, bool pool_file, ml_file_handle *file, ml_log *log) {
    ml_error_stack *e = pid_file_unlock_and_delete(file, log);
    // The deletion is counted only if unlocking and deleting both went well.
    if (!e) count(st, log, BP_STAT_DELETE_COUNT, 1);
    return bp_wrap_map_error(e, pool_file);
}

namespace {

// The I/O record of one disk-bitmap call, added to the statistics after it.
struct BitmapIo {
    // The record must be initialised before its address is given to a bitmap call, so each wrapper
    // below builds this object first.
    BitmapIo(bp_statistics_t *st, ml_log *log) : st_(st), log_(log) { iostat_init(&s); }
    ~BitmapIo() {
        // Runs when the wrapper returns, after the library call in the return expression, so the
        // totals are complete. A failed call is added too, unlike in bp_wrap_load_file.
        if (st_) bp_statistics_add_io_metrics(st_, log_, &s);
        iostat_fini(&s);
    }
    // A copy would add the same record to the statistics twice and end it twice.
    BitmapIo(const BitmapIo &) = delete;
    BitmapIo &operator=(const BitmapIo &) = delete;
    io_stat s;
    bp_statistics_t *st_;
    ml_log *log_;
};

}  // namespace

ml_error_stack *bp_wrap_disk_bitmap_create(bp_statistics_t *st, ml_log *log, const char *name, uint64_t *bytes) {
    BitmapIo io(st, log);
    ml_error_stack *e = ml_disk_bitmap_create_files(name, &io.s, log, bytes);
    // A failed create reports no bytes, so the caller adds nothing to its own size. Bitmap files
    // count as pool files, hence the fixed true in the mapping here and below.
    if (e) *bytes = 0;
    return bp_wrap_map_error(e, true);
}

ml_error_stack *bp_wrap_disk_bitmap_open(bp_statistics_t *st, ml_log *log, ml_disk_bitmap **out, const char *name,
                                         uint64_t run_bits, bool initial, bool *missing, bool *corrupt,
                                         uint64_t *bytes_created) {
    BitmapIo io(st, log);
    bool created = false, trimmed = false;
    uint64_t bytes = 0;
    ml_error_stack *e = ml_disk_bitmap_open(name, run_bits, initial, false, &io.s, log, out, &created, &trimmed, &bytes);
    // The open can succeed by creating files that were not there, and that is how a missing bitmap
    // is noticed. After an error both flags are false, which then says nothing about the files.
    if (missing) *missing = !e && created;
    // A bitmap that the library had to trim while opening is reported as corrupt although the open
    // succeeded, so the caller must look at the flag as well as at the result.
    if (corrupt) *corrupt = !e && trimmed;
    if (bytes_created) *bytes_created = e ? 0 : bytes;
    if (e) *out = nullptr;
    return bp_wrap_map_error(e, true);
}

ml_error_stack *bp_wrap_disk_bitmap_close(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b) {
    // Closing nothing is allowed and leaves the statistics alone, since the record is built only
    // after this test.
    if (!b) return nullptr;
    BitmapIo io(st, log);
    return bp_wrap_map_error(ml_disk_bitmap_close(b, &io.s, log), true);
}

ml_error_stack *bp_wrap_disk_bitmap_delete(bp_statistics_t *st, ml_log *log, const char *name) {
    BitmapIo io(st, log);
    // The library call takes no I/O record, so two deletions are counted by hand, before it is
    // known whether they succeed.
    count(st, log, BP_STAT_DELETE_COUNT, 2);
    return bp_wrap_map_error(ml_disk_bitmap_delete(name), true);
}

ml_error_stack *bp_wrap_disk_bitmap_exists(bp_statistics_t *st, ml_log *log, const char *name, bool *exists) {
    BitmapIo io(st, log);
    *exists = false;
    // The answer is preset to false above, so a failure before the library sets it does not leave
    // an old value behind.
    return bp_wrap_map_error(ml_disk_bitmap_exists(name, &io.s, log, exists), true);
}

ml_error_stack *bp_wrap_disk_bitmap_flush(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b) {
    BitmapIo io(st, log);
    return bp_wrap_map_error(ml_disk_bitmap_flush(b, &io.s, log), true);
}

ml_error_stack *bp_wrap_disk_bitmap_sync(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b) {
    BitmapIo io(st, log);
    return bp_wrap_map_error(ml_disk_bitmap_sync(b, &io.s, log), true);
}

// Cuts the bitmap down to the given number of runs and reports how much disk space that freed.
ml_error_stack *bp_wrap_disk_bitmap_get_run(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b, uint64_t runs,
                                            uint64_t *bytes) {
    BitmapIo io(st, log);
    // The size has to be read before the cut, because the freed space is the difference of the two
    // sizes.
    uint64_t before = ml_disk_bitmap_get_disk_size(b);
    ml_error_stack *e = ml_disk_bitmap_truncate_runs(b, runs, &io.s);
    uint64_t after = ml_disk_bitmap_get_disk_size(b);
    // From 12288 to 8192 bytes gives 4096. The comparison keeps the unsigned subtraction from
    // wrapping if the size did not shrink, and an error reports 0.
    if (bytes) *bytes = !e && before > after ? before - after : 0;
    return bp_wrap_map_error(e, true);
}

ml_error_stack *bp_wrap_disk_bitmap_read_run(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b, ml_bitmap *bits,
                                             uint64_t run, uint64_t *added) {
    BitmapIo io(st, log);
    uint64_t grown = 0;
    ml_error_stack *e = ml_disk_bitmap_read_run(b, bits, run, &io.s, log, &grown);
    // Reading a run can enlarge the bitmap on disk, and the growth is passed on even with an
    // error.
    if (added) *added = grown;
    return bp_wrap_map_error(e, true);
}

ml_error_stack *bp_wrap_disk_bitmap_update_range(bp_statistics_t *st, ml_log *log, ml_disk_bitmap *b,
                                                 const ml_bitmap *bits, uint64_t run, uint64_t *bytes) {
    BitmapIo io(st, log);
    uint64_t grown = 0;
    ml_error_stack *e = ml_disk_bitmap_write_run(b, bits, run, &io.s, &grown);
    // Here the growth is reported as 0 after an error, unlike in bp_wrap_disk_bitmap_read_run.
    if (bytes) *bytes = e ? 0 : grown;
    return bp_wrap_map_error(e, true);
}
