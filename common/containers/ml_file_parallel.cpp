// Parallel files: the shared-mutex discipline around a file handle,
// positioned reads with pread, hole-free positioned writes, zero fills and
// the clean/flushed/written state.
#include "common/containers/ml_file_parallel.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"

namespace {

// Lets several threads share one file handle by holding a shared mutex around the operations that
// need it: unbuffered reads take it shared and use pread, while buffered reads and the calls that
// write, truncate, flush or sync take it exclusively. Open builds the lock and the handle together
// and close tears both down, so no other thread may still be using the object at close. Writing
// sets the state to written; a flush followed by a sync brings it back to clean. Errors come back
// as a stack for the caller to destroy.
ml_error_stack *read_error(ml_file_parallel *p, int number) {
    ml_error_stack *e = ml_error_stack_create(ml_os_error_code(number),
                                              "Error reading from file \"%s\".",
                                              file_get_name(p->file));
    // Pushed second, so entry 0 names the file and entry 1 gives the system's reason.
    ml_error_stack_push(e, "%s", ml_os_error_text(number));
    return e;
}

// The state is written under the exclusive lock and read before it by flush
// and sync: single-word atomic accesses.
void set_state(ml_file_parallel *p, uint32_t state) { __atomic_store_n(&p->state, state, __ATOMIC_RELEASE); }
// The acquire load pairs with the release store in set_state, as flush and sync first look at the
// state without the lock.
uint32_t get_state(const ml_file_parallel *p) { return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE); }

}  // namespace

// The two magics sit at either end of the struct, so damage running in from one side is likely to
// hit one of them. Null is tested first because the other tests read through p. A failure is
// reported by ML_FAIL, and callers then return null without touching the handle or the lock.
bool ml_file_parallel_check(const ml_file_parallel *p) {
    if (p == nullptr) {
        ML_FAIL("NULL Parallel File!");
        return false;
    }
    if (p->magic1 != ML_FILE_PARALLEL_MAGIC1) {
        ML_FAIL("Corrupt magic1!");
        return false;
    }
    if (p->magic2 != ML_FILE_PARALLEL_MAGIC2) {
        ML_FAIL("Corrupt magic2!");
        return false;
    }
    return true;
}

ml_error_stack *ml_file_parallel_open(ml_log *, ml_file_parallel **out, const char *path,
                                      uint32_t flags) {
    *out = nullptr;
    auto *p = static_cast<ml_file_parallel *>(mb_allocate(sizeof(ml_file_parallel)));
    memset(p, 0, sizeof(*p));
    p->magic1 = ML_FILE_PARALLEL_MAGIC1;
    p->magic2 = ML_FILE_PARALLEL_MAGIC2;
    // Made before the lock, which takes its text as a name, and destroyed after the lock both here
    // and in close.
    p->mutex_name = rope_create_printf("File Parallel Mutex - File %s", path);
    ml_error_stack *e =
        mutex_shared_create_checked(nullptr, nullptr, rope_cstr(p->mutex_name), &p->lock);
    if (e == nullptr) {
        e = file_open(&p->file, path, flags);
        // The lock exists only if its own creation succeeded, so it is undone here and not in the
        // common failure path below, which also runs when there is no lock.
        if (e != nullptr) mutex_shared_destroy(p->lock);
    }
    if (e != nullptr) {
        rope_destroy(p->mutex_name);
        p->magic1 = ML_FILE_PARALLEL_DEAD1;
        p->magic2 = ML_FILE_PARALLEL_DEAD2;
        mb_free(p);
        return e;
    }
    // Set before the pointer is handed out; until then *out stays null, so a failed open leaves
    // the caller nothing to close.
    set_state(p, ML_FILE_PARALLEL_CLEAN);
    *out = p;
    return nullptr;
}

ml_error_stack *ml_file_parallel_close(ml_file_parallel *p) {
    if (!ml_file_parallel_check(p)) return nullptr;
    // An error from closing the file is kept and returned, but the teardown goes on regardless: p
    // is freed either way and must not be closed again.
    ml_error_stack *e = file_close(p->file);
    mutex_shared_destroy(p->lock);
    rope_destroy(p->mutex_name);
    p->magic1 = ML_FILE_PARALLEL_DEAD1;
    p->magic2 = ML_FILE_PARALLEL_DEAD2;
    mb_free(p);
    return e;
}

const char *ml_file_parallel_get_name(const ml_file_parallel *p) {
    if (!ml_file_parallel_check(p)) return nullptr;
    return file_get_name(p->file);
}

ml_error_stack *ml_file_parallel_get_length(ml_file_parallel *p, uint64_t *length) {
    if (!ml_file_parallel_check(p)) return nullptr;
    return file_get_length(p->file, length);
}

ml_error_stack *ml_file_parallel_rename(ml_file_parallel *p, const char *new_path) {
    if (!ml_file_parallel_check(p)) return nullptr;
    // The mutex name is not rebuilt, so it keeps the path given at open.
    return file_rename_handle(p->file, new_path);
}

ml_error_stack *ml_file_parallel_read(ml_file_parallel *p, void *buffer, uint64_t offset,
                                      uint64_t n, int64_t *count) {
    *count = 0;
    if (!ml_file_parallel_check(p)) return nullptr;
    if (file_is_buffered(p->file)) {
        // Seek and read share the handle's one position, so the pair must not be interleaved with
        // another thread's.
        mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
        ml_error_stack *e = file_seek(p->file, static_cast<int64_t>(offset), SEEK_SET);
        if (e != nullptr) return e;
        return file_read(p->file, buffer, n, count);
    }
    // pread takes its own offset and leaves the position alone, so many readers can run together
    // while writers are kept out.
    mutex_shared_hold held(p->lock, ML_LOCK_SHARED);
    const int fd = file_get_descriptor(p->file);
    ssize_t got = ml_retry_interrupted(
        [&] { return pread(fd, buffer, n, static_cast<off_t>(offset)); });
    // errno is passed as an argument, so it is read before the calls in read_error can change it.
    if (got < 0) return read_error(p, errno);
    *count = got;
    return nullptr;
}

ml_error_stack *ml_file_parallel_write(ml_file_parallel *p, const void *data, uint64_t n,
                                       uint64_t offset, int64_t *count) {
    *count = 0;
    if (!ml_file_parallel_check(p)) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    // The length is taken under the exclusive lock, so no other write through p can move the end
    // before the gap is filled.
    uint64_t length = 0;
    ml_error_stack *e = file_get_length(p->file, &length);
    if (e != nullptr) return e;
    // Set before any byte goes out, so a write that fails part way still leaves work for the next
    // flush.
    set_state(p, ML_FILE_PARALLEL_WRITTEN);
    int64_t zeros = 0;
    if (offset > length) {
        e = file_seek(p->file, static_cast<int64_t>(length), SEEK_SET);
        // The fill ends exactly at offset, so the data follows without another seek. With length
        // 10, offset 14 and 4 data bytes, 4 zeros are written at 10 and *count becomes 8.
        if (e == nullptr) e = file_write_zeros(p->file, offset - length, &zeros);
    } else {
        e = file_seek(p->file, static_cast<int64_t>(offset), SEEK_SET);
    }
    if (e != nullptr) return e;
    int64_t written = 0;
    e = file_write(p->file, data, n, &written);
    *count = zeros + (written > 0 ? written : 0);
    return e;
}

ml_error_stack *ml_file_parallel_zero_range(ml_file_parallel *p, uint64_t offset, uint64_t n,
                                            bool extend, uint64_t *written, uint64_t *length) {
    *written = 0;
    *length = 0;
    if (!ml_file_parallel_check(p)) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    uint64_t current = 0;
    // With extend the length is not queried and current stays 0, so *length comes out as offset +
    // n, the end of the range.
    if (!extend) {
        ml_error_stack *e = file_get_length(p->file, &current);
        if (e != nullptr) return e;
        if (offset >= current) {
            *length = current;
            return nullptr;
        }
        // Compared by subtraction, which cannot wrap as offset is below current here. Length 10,
        // offset 8 and n 5 give n 2.
        if (n > current - offset) n = current - offset;
    }
    ml_error_stack *e = file_seek(p->file, static_cast<int64_t>(offset), SEEK_SET);
    int64_t count = 0;
    if (e == nullptr) e = file_write_zeros(p->file, n, &count);
    // Comes before the error test, so a fill that stopped part way is still flushed later.
    set_state(p, ML_FILE_PARALLEL_WRITTEN);
    if (e != nullptr) return e;
    *written = static_cast<uint64_t>(count);
    *length = current > offset + n ? current : offset + n;
    return nullptr;
}

ml_error_stack *ml_file_parallel_truncate(ml_file_parallel *p, uint64_t length) {
    if (!ml_file_parallel_check(p)) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    set_state(p, ML_FILE_PARALLEL_WRITTEN);
    return file_truncate(p->file, length);
}

ml_error_stack *ml_file_parallel_flush(ml_file_parallel *p) {
    if (!ml_file_parallel_check(p)) return nullptr;
    if (get_state(p) != ML_FILE_PARALLEL_WRITTEN) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    // Looked at again because another thread may have flushed while this one waited for the lock.
    // A failed flush leaves the state written, so the next call tries again.
    if (get_state(p) != ML_FILE_PARALLEL_WRITTEN) return nullptr;
    ml_error_stack *e = file_flush(p->file);
    if (e == nullptr) set_state(p, ML_FILE_PARALLEL_FLUSHED);
    return e;
}

ml_error_stack *ml_file_parallel_sync(ml_file_parallel *p) {
    if (!ml_file_parallel_check(p)) return nullptr;
    if (get_state(p) == ML_FILE_PARALLEL_CLEAN) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    if (get_state(p) == ML_FILE_PARALLEL_CLEAN) return nullptr;
    ml_error_stack *e = file_sync(p->file);
    // Only flushed becomes clean. A sync in the written state still calls file_sync but leaves the
    // state alone, so the later flush is not skipped.
    if (e == nullptr && get_state(p) == ML_FILE_PARALLEL_FLUSHED) set_state(p, ML_FILE_PARALLEL_CLEAN);
    return e;
}

ml_error_stack *ml_file_parallel_reconstruct(ml_file_parallel *p, bool *reconstructed) {
    *reconstructed = false;
    if (!ml_file_parallel_check(p)) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e = file_reconstruct(p->file, reconstructed);
    // The state is reset only when the file was really made again; otherwise a pending flush or
    // sync stays due.
    if (e == nullptr && *reconstructed) set_state(p, ML_FILE_PARALLEL_CLEAN);
    return e;
}

ml_error_stack *ml_file_parallel_extend(ml_file_parallel *p, uint64_t) {
    if (!ml_file_parallel_check(p)) return nullptr;
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    return file_extend_allocation(file_get_name(p->file));
}

ml_error_stack *ml_file_parallel_shrink(ml_file_parallel *p, uint64_t) {
    if (!ml_file_parallel_check(p)) return nullptr;
    // Waits for running reads and writes to finish, even though nothing is changed.
    mutex_shared_hold held(p->lock, ML_LOCK_EXCLUSIVE);
    return nullptr;
}

// Does not check p, which must be a live handle; the answer may be out of date as soon as it is
// returned.
uint32_t ml_file_parallel_state(const ml_file_parallel *p) { return get_state(p); }
