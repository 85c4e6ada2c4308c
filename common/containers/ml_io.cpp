// The I/O-accounting layer: forwarding with the counting rules of each
// operation. Nothing here locks; the statistics record counts atomically.
#include "common/containers/ml_io.h"

#include <string.h>

#include "common/containers/dirpath.h"
#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/containers/ml_file_parallel.h"
#include "common/containers/pathname.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

namespace {

// Forwards file operations to the file_ and ml_file_parallel_ functions and records opens, reads,
// writes, seeks and size changes in the io_stat the caller passes. Errors come back as
// ml_error_stack pointers, null meaning success, and some operations first push a message that
// names the file. The counting rules differ on purpose of each operation: some record successes
// only, others record the attempt as well, so the position of a counting call relative to the
// error test matters. Operations that take no io_stat leave no trace in the statistics. No state
// is kept between calls.
constexpr uint64_t kLoadReadSize = 1048576;

// Turns a negative count into 0; a bare cast would make -1 into 18446744073709551615 bytes.
uint64_t positive(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

}  // namespace

ml_error_stack *ml_io_file_open(io_stat *s, ml_log *, void *, const char *path, uint32_t flags,
                                ml_file_handle **out) {
    *out = nullptr;
    ml_error_stack *e = file_open(out, path, flags);
    // Only a successful open counts here, whereas ml_io_file_load counts its open even on failure.
    if (e == nullptr) iostat_add_opens(s, 1);
    return e;
}

ml_error_stack *ml_io_file_close(ml_log *, void *, ml_file_handle *f) { return file_close(f); }

ml_error_stack *ml_io_file_read(io_stat *s, ml_log *, void *, ml_file_handle *f, void *buffer,
                                uint64_t n, int64_t *count) {
    ml_error_stack *e = file_read(f, buffer, n, count);
    // The caller's count is clamped too, so it sees 0 and not a negative value after a failed
    // read.
    if (*count < 0) *count = 0;
    // A failed read still counts as one operation, with whatever bytes were reported.
    iostat_add_reads(s, 1, positive(*count));
    if (e != nullptr) ml_error_stack_push(e, "Error reading from file \"%s\".", file_get_name(f));
    return e;
}

ml_error_stack *ml_io_file_write(io_stat *s, ml_log *, void *, ml_file_handle *f,
                                 const void *data, uint64_t n) {
    // Starts at 0 so that a write that fails before setting it adds no bytes. The count goes only
    // to the statistics; the caller gets just the error.
    int64_t count = 0;
    ml_error_stack *e = file_write(f, data, n, &count);
    iostat_add_writes(s, 1, positive(count));
    return e;
}

ml_error_stack *ml_io_file_seek(io_stat *s, ml_log *, void *, ml_file_handle *f, int64_t offset,
                                int whence) {
    // Recorded before the call, so a seek that fails is counted as well.
    iostat_add_seeks(s, 1);
    return file_seek(f, offset, whence);
}

ml_error_stack *ml_io_file_get_length(ml_log *, void *, ml_file_handle *f, uint64_t *length) {
    return file_get_length(f, length);
}

ml_error_stack *ml_io_file_flush(ml_log *, void *, ml_file_handle *f) { return file_flush(f); }

ml_error_stack *ml_io_file_sync(ml_log *, void *, ml_file_handle *f) { return file_sync(f); }

ml_error_stack *ml_io_file_lock(ml_log *, void *, ml_file_handle *f, int *status) {
    *status = 2;
    // The status already holds 2, so that is what the caller finds if file_lock returns without
    // setting it.
    return file_lock(f, status);
}

ml_error_stack *ml_io_file_unlock(ml_log *, void *, ml_file_handle *f) { return file_unlock(f); }

ml_error_stack *ml_io_file_truncate_and_close(ml_log *, void *, ml_file_handle *f,
                                              uint64_t length) {
    return file_truncate_and_close(f, length);
}

// Takes no io_stat, so neither the open nor the bytes of a save are recorded.
ml_error_stack *ml_io_file_save(ml_log *, void *, const char *path, uint32_t flags,
                                const void *data, uint64_t n, int64_t *count) {
    return file_save(path, flags, true, data, n, count);
}

ml_error_stack *ml_io_file_load(io_stat *s, ml_log *, void *, const char *path, uint64_t n,
                                uint32_t extra_flags, void *buffer, int64_t *count) {
    ml_error_stack *e = file_load(path, n, extra_flags, buffer, count);
    iostat_add_opens(s, 1);
    const uint64_t bytes = positive(*count);
    // The number of reads is derived from the bytes, as one per full 1048576 plus one more:
    // 3000000 bytes count as 2 + 1 = 3, exactly 1048576 as 2, and an empty or failed load as 1.
    iostat_add_reads(s, bytes / kLoadReadSize + 1, bytes);
    if (e != nullptr) ml_error_stack_push(e, "Error loading from file \"%s\".", path);
    return e;
}

ml_error_stack *ml_io_file_exists(io_stat *s, ml_log *, void *, const char *path, bool *exists) {
    // A lookup by path is booked as an open, whatever its result; the two size queries below do
    // the same.
    iostat_add_opens(s, 1);
    return file_exists(path, exists);
}

ml_error_stack *ml_io_get_size(io_stat *s, ml_log *, void *, const char *path, uint64_t length,
                               bool follow, uint64_t *size) {
    iostat_add_opens(s, 1);
    return file_get_size(path, length, follow, size);
}

ml_error_stack *ml_io_get_allocation(io_stat *s, ml_log *, void *, const char *path,
                                     uint64_t *allocated, uint64_t *size) {
    iostat_add_opens(s, 1);
    return file_get_allocation(path, allocated, size);
}

ml_error_stack *ml_io_create(ml_log *, void *, const char *path, ft_k kind) {
    // The path is passed with its length, so it must be non-null and NUL-terminated for strlen.
    return file_create(path, strlen(path), kind);
}

ml_error_stack *ml_io_create_allocated(io_stat *s, ml_log *, void *, const char *path,
                                       uint64_t length, ft_k kind, bool expand, bool unused,
                                       bool zero_data) {
    ml_error_stack *e = file_create_allocated(path, length, kind, expand, unused, zero_data);
    if (e == nullptr) {
        // With expand set, the same length is recorded twice, as an extension and as a
        // preallocation; without it only the preallocation counts. A failure records neither.
        if (expand) iostat_add_extends(s, 1, length);
        iostat_add_preallocations(s, 1, length);
    }
    return e;
}

ml_error_stack *ml_io_delete(ml_log *, void *, const char *path, uint64_t length, ft_k kind) {
    ml_error_stack *e = file_delete(path, length, kind);
    if (e != nullptr) {
        // Both messages go on top of the error file_delete returned, so the original cause is
        // kept, and the one with the path is pushed last.
        ml_error_stack_push(e, "Internal reference #D41231BA.");
        ml_error_stack_push(e, "Error deleting file \"%s\".", path);
    }
    return e;
}

ml_error_stack *ml_io_rename(ml_log *, void *, const char *old_path, const char *new_path,
                             ft_k kind) {
    return file_rename(old_path, strlen(old_path), new_path, strlen(new_path), kind);
}

// The io_stat is accepted but not used, so unlike ml_io_file_exists this lookup is not counted.
ml_error_stack *ml_io_directory_exists(io_stat *, ml_log *, void *, const char *path,
                                       bool *exists) {
    return file_directory_exists(path, exists);
}

ml_error_stack *ml_io_make_path(ml_log *, void *, const rope *path) { return file_make_path(path); }

ml_error_stack *ml_io_directory_usage(ml_log *log, void *, const char *path, uint64_t *bytes) {
    *bytes = 0;
    // The path is made absolute, canonicalised into base, and then used as the root whose size is
    // added up. Bytes was set to 0 beforehand, so a path that is refused reports 0.
    rope *absolute = pathname_absolute(path);
    rope *base = rope_create_cstr(nullptr);
    ml_error_stack *e = nullptr;
    // A null result means success; otherwise it is the text of the complaint.
    const char *complaint = dirpath_canonicalise(rope_data(absolute), rope_length(absolute), base);
    if (complaint != nullptr) {
        // The complaint is passed as an argument to "%s", so percent signs in it are not taken as
        // format directives.
        e = ml_error_stack_create(-1, "%s", complaint);
    } else {
        dirpath *d = dirpath_create();
        dirpath_set_root(d, rope_data(base), rope_length(base));
        e = file_directory_size(d, log, bytes);
        dirpath_destroy(d);
    }
    // Both ropes are released here for either outcome, after the dirpath whose root was set from
    // base has been destroyed.
    rope_destroy(base);
    rope_destroy(absolute);
    return e;
}

ml_error_stack *ml_io_parallel_open(io_stat *s, ml_log *log, void *, const char *path,
                                    uint32_t flags, ml_file_parallel **out) {
    ml_error_stack *e = ml_file_parallel_open(log, out, path, flags);
    if (e == nullptr) iostat_add_opens(s, 1);
    return e;
}

ml_error_stack *ml_io_parallel_close(ml_log *, void *, ml_file_parallel *p) {
    return ml_file_parallel_close(p);
}

ml_error_stack *ml_io_parallel_rename(ml_log *, void *, ml_file_parallel *p,
                                      const char *new_path) {
    return ml_file_parallel_rename(p, new_path);
}

ml_error_stack *ml_io_parallel_get_length(ml_log *, void *, ml_file_parallel *p,
                                          uint64_t *length) {
    return ml_file_parallel_get_length(p, length);
}

ml_error_stack *ml_io_parallel_read(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                    void *buffer, uint64_t offset, uint64_t n, int64_t *count) {
    ml_error_stack *e = ml_file_parallel_read(p, buffer, offset, n, count);
    // Counted on failure too, but only the statistics use the clamped value; the caller's count
    // stays as reported, unlike in ml_io_file_read.
    iostat_add_reads(s, 1, positive(*count));
    // A read at an explicit offset is booked as a seek plus a read.
    iostat_add_seeks(s, 1);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error reading from file \"%s\".", ml_file_parallel_get_name(p));
    }
    return e;
}

ml_error_stack *ml_io_parallel_write(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                     const void *data, uint64_t offset, uint64_t n) {
    int64_t count = 0;
    // The size goes before the offset, the reverse of this function's own parameters and of
    // ml_file_parallel_read. Both are uint64_t, so the compiler would not notice a swap.
    ml_error_stack *e = ml_file_parallel_write(p, data, n, offset, &count);
    // A failed write records nothing, while ml_io_file_write counts failures as well.
    if (e == nullptr) {
        iostat_add_writes(s, 1, positive(count));
        iostat_add_seeks(s, 1);
    }
    return e;
}

ml_error_stack *ml_io_parallel_zero_range(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                          uint64_t offset, uint64_t n, bool extend,
                                          uint64_t *length) {
    uint64_t written = 0;
    ml_error_stack *e = ml_file_parallel_zero_range(p, offset, n, extend, &written, length);
    if (e == nullptr) {
        // Records the bytes reported as written, which need not equal the n that was asked for.
        iostat_add_writes(s, 1, written);
        iostat_add_seeks(s, 1);
    }
    return e;
}

ml_error_stack *ml_io_parallel_truncate(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                        uint64_t length, uint64_t change) {
    ml_error_stack *e = ml_file_parallel_truncate(p, length);
    if (e == nullptr) {
        // The change comes from the caller and is recorded as given; it is not derived from the
        // file's length.
        iostat_add_extends(s, 1, change);
        iostat_add_seeks(s, 1);
    }
    return e;
}

ml_error_stack *ml_io_parallel_flush(ml_log *, void *, ml_file_parallel *p) {
    return ml_file_parallel_flush(p);
}

ml_error_stack *ml_io_parallel_sync(ml_log *, void *, ml_file_parallel *p) {
    return ml_file_parallel_sync(p);
}

ml_error_stack *ml_io_parallel_extend(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                      uint64_t new_size, uint64_t old_size) {
    ml_error_stack *e = ml_file_parallel_extend(p, new_size);
    // The comparison keeps the unsigned difference from wrapping and skips calls that do not grow
    // the file: 4096 to 8192 records 4096 bytes, equal sizes record nothing. The error is not
    // consulted, so a failed extend counts too.
    if (new_size > old_size) iostat_add_expansions(s, 1, new_size - old_size);
    return e;
}

ml_error_stack *ml_io_parallel_shrink(io_stat *s, ml_log *, void *, ml_file_parallel *p,
                                      uint64_t new_size, uint64_t old_size) {
    ml_error_stack *e = ml_file_parallel_shrink(p, new_size);
    // Mirror image of the extend rule: 8192 to 4096 records 4096 bytes, whether or not the shrink
    // succeeded.
    if (old_size > new_size) iostat_add_contractions(s, 1, old_size - new_size);
    return e;
}
