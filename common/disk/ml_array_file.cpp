// Array files and the array-file queue. The file layer here is plain
// POSIX: pread/pwrite at explicit offsets, fdatasync, ftruncate and
// fallocate, with O_DIRECT when asked. See ml_array_file.h for the
// invariants and the fences. Lock order: g_failure_mutex alone (the
// fences' lock is taken after it is released).
#include "common/disk/ml_array_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/disk/ml_fence.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"

namespace {

// Process-wide hooks, null when off. They are stored with release and loaded with acquire, so a
// thread that sees a hook also sees what the installing thread wrote before it set it.
std::atomic<ml_array_file_fault_fn> g_fault{nullptr};
std::atomic<ml_disk_kill_fn> g_kill{nullptr};
// Guards the failure text and number of every array file.
std::mutex g_failure_mutex;

// The refusal of a write, sync or truncation: the file's own failure since
// its open, else its store's fence; NULL to go on.
ml_error_stack *refusal(ml_array_file *f) {
    // The flag is tested without the lock, so a file that has not failed skips g_failure_mutex and
    // asks only its store's fence. The text and number are read under the lock because a new open
    // clears them.
    if (f->failed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_failure_mutex);
        return ml_fence_refusal(f->failure.c_str(), f->failure_number);
    }
    return ml_fence_check(f->path.c_str());
}

// Keeps the first failure of a write, sync or truncation of f in f and
// fences every store holding it; returns e.
ml_error_stack *failed(ml_array_file *f, const char *call, int number, ml_error_stack *e) {
    {
        std::lock_guard<std::mutex> hold(g_failure_mutex);
        // A later failure leaves the text and number alone, so refusals keep naming the call that
        // failed first. The flag is raised last, with release, so a thread that reads it as true
        // in refusal finds both already filled in.
        if (!f->failed.load(std::memory_order_relaxed)) {
            f->failure = ml_fence_describe(f->path.c_str(), call, number);
            f->failure_number = number;
            f->failed.store(true, std::memory_order_release);
        }
    }
    // Done after the block above has released g_failure_mutex, which keeps the lock order, and
    // done for each failure, even when f had already kept an earlier one.
    ml_fence_failed(f->path.c_str(), call, number);
    return e;
}

// The failure point of reads ("ARRAY_FILE_READ"): 0, or the errno value
// to fail the read with.
int read_fault() {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, "ARRAY_FILE_READ")) return 0;
    // Values 1 to 4095 are taken as errno numbers: a point set to 5 fails the read with 5. Zero,
    // or 4096 and above, becomes EIO. The other failure points of this file use the same range.
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

// 0: go on; an errno value: fail; -1: short write. The test hook first,
// then the failure point of the operation.
int fault(const char *operation, const char *path) {
    ml_array_file_fault_fn fn = g_fault.load(std::memory_order_acquire);
    int inject = fn != nullptr ? fn(operation, path) : 0;
    if (inject != 0) return inject;
    // Removals and folder syncs are failed by the test hook only.
    if (strcmp(operation, "remove") == 0 || strcmp(operation, "dirsync") == 0) return 0;
    // The point is picked by the first letter of the operation. "remove" and "rename" share
    // theirs, so the early return above is what keeps a removal from being failed by
    // ARRAY_FILE_RENAME.
    const char *point = operation[0] == 'w'   ? "ARRAY_FILE_WRITE"
                        : operation[0] == 's' ? "ARRAY_FILE_SYNC"
                        : operation[0] == 't' ? "ARRAY_FILE_TRUNCATE"
                                              : "ARRAY_FILE_RENAME";
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, point)) return 0;
    if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    // Only pwrite_all gives -1 a meaning: it writes half and then fails. The other callers act on
    // positive values alone, so for a sync, a truncation or a rename -1 means that the real call
    // is made.
    if (value == ML_FAILURE_POINT_SHORT_WRITE) return -1;
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

// Reserves the room of n bytes at offset without changing the file's
// length: 0, or -1 with errno. The failure point "ARRAY_FILE_RESERVE"
// answers its value (EOPNOTSUPP when it has none), as a file system without
// reservations does.
int reserve(int fd, uint64_t offset, uint64_t n) {
    uint64_t value = 0;
    if (ml_failure_point_is_set(&value, "ARRAY_FILE_RESERVE")) {
        // errno is set by hand because pwrite_all reads it after a -1, as it would after a real
        // fallocate.
        errno = value > 0 && value < 4096 ? static_cast<int>(value) : EOPNOTSUPP;
        return -1;
    }
    // Because the length stays as it was, blocks reserved past the end of the file can be given
    // back by truncating the file to its own length, which is what ml_io_give_back_past_end does.
    return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(n));
}

void require_open(const ml_array_file *f) {
    ml_array_file_check(f);
    ML_ASSERT(f->fd >= 0, "Array file not open.");
}

ml_error_stack *os_error(int number, const char *format, const char *path) {
    return ml_error_stack_create_os_error(number, format, path);
}

// Reads up to n bytes at offset; *done is what came back before the end.
ml_error_stack *pread_all(ml_array_file *f, void *buffer, uint64_t offset, uint64_t n,
                          uint64_t *done) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    *done = 0;
    if (const int inject = read_fault(); inject != 0)
        return os_error(inject, "Error reading from file \"%s\".", f->path.c_str());
    // pread may return fewer bytes than asked, so the loop goes on from *done until n bytes are in
    // or a read returns 0, the end of the file. Stopping early is no error here; do_read decides
    // what a short count means.
    while (*done < n) {
        ssize_t r = pread(f->fd, p + *done, n - *done, static_cast<off_t>(offset + *done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, "Error reading from file \"%s\".", f->path.c_str());
        }
        if (r == 0) break;
        *done += static_cast<uint64_t>(r);
    }
    return nullptr;
}

// Writes n bytes at offset. before is what earlier parts of the same call
// (a vector's elements, a zeroing's chunks) already wrote: a failure after
// any byte of the call is not one that changed nothing.
ml_error_stack *pwrite_all(ml_array_file *f, const void *buffer, uint64_t offset, uint64_t n,
                           uint64_t before = 0) {
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    // A torn write ends on a block boundary: the kill hook is told the number of whole blocks and
    // answers how many to write before the process dies. With 4096-byte blocks, 16384 bytes are 4
    // units and a tear gives 2, so 8192 bytes are written. A write of 5000 bytes is 1 unit and
    // cannot be torn.
    const uint64_t unit = f->block_size != 0 ? f->block_size : 1;
    const uint64_t torn = ml_disk_kill_point("write", f->path.c_str(), n / unit);
    // A torn write is about to end in a kill, so no fault is asked for on top of it; the fault
    // hook does not see that call.
    int inject = torn != 0 ? 0 : fault("write", f->path.c_str());
    // A write refused for space before any byte of it was written changed
    // nothing: it fences nothing (a full disk is answered as before).
    if (inject > 0) {
        ml_error_stack *e = os_error(inject, "Error writing to file \"%s\".", f->path.c_str());
        return ml_fence_changed_nothing(inject, before) ? e : failed(f, "pwrite", inject, e);
    }
    // Three cases: a tear stops after its blocks, an injected short write stops after n / 2 bytes,
    // and otherwise the whole of n is written. An injected short write of 8192 bytes puts 4096 in
    // the file and then takes the ENOSPC path at the end of the method.
    uint64_t limit = torn != 0 ? torn * unit : inject < 0 ? n / 2 : n;
    // The write's room is reserved before any byte of it is written: a
    // reservation refused for space changes neither the file's length nor
    // its bytes, gives back what it got (ml_io_give_back_past_end), and
    // fences nothing when nothing of the call was written before it (a full
    // disk is answered as above), where a write cut short by a full disk
    // changes the file in part and fences. A file system without reservations, or a call
    // already under way, writes as it is.
    if (inject == 0 && torn == 0 && n > 0 && reserve(f->fd, offset, n) != 0) {
        // errno is saved first, since building the error and giving blocks back make calls that
        // may change it.
        const int number = errno;
        if (ml_fence_changed_nothing(number, before)) {
            ml_error_stack *e = os_error(number, "Error writing to file \"%s\".", f->path.c_str());
            const int kept = ml_io_give_back_past_end(f->fd);
            // The refusal leaves the file as it was only if the reserved blocks could be returned.
            // If that truncation failed too, the file is marked failed and its stores are fenced,
            // though the caller still gets the error of the refused space.
            return kept == 0 ? e : failed(f, "ftruncate", kept, e);
        }
    }
    uint64_t done = 0;
    while (done < limit) {
        ssize_t r = pwrite(f->fd, p + done, limit - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            const int number = errno;
            ml_error_stack *e = os_error(number, "Error writing to file \"%s\".", f->path.c_str());
            // What the reservation got past the bytes written goes back;
            // a refusal that could not give it back is not one that
            // changed nothing.
            const int kept = ml_io_give_back_past_end(f->fd);
            // Both earlier parts of the call and bytes written by this loop count. If a vector's
            // first element wrote 4096 bytes and this one is refused at once, the sum is 4096, not
            // 0, so the failure is judged as one that came after a change.
            if (kept == 0 && ml_fence_changed_nothing(number, before + done)) return e;
            return failed(f, "pwrite", number, e);
        }
        done += static_cast<uint64_t>(r);
    }
    // Reached only after the torn prefix has been handed to the kernel; the rest of the write is
    // never issued.
    if (torn != 0) ml_disk_kill_now();
    // The loop above ends only at limit or by returning, and a torn write has just killed the
    // process, so this is the injected short write. It is reported as a full disk in mid-write and
    // fences, because part of the range now holds new bytes.
    if (done < n) {
        (void)ml_io_give_back_past_end(f->fd);
        return failed(f, "pwrite", ENOSPC,
                      os_error(ENOSPC, "Error writing to file \"%s\".", f->path.c_str()));
    }
    return nullptr;
}

ml_error_stack *stat_sizes(int fd, const char *path, uint64_t *length, uint64_t *allocated) {
    // st_blocks counts units of 512 bytes whatever the block size of the file system or of f. The
    // product can be less than the length, for a file with holes, or more, when room is reserved
    // past the end.
    struct stat st;
    if (fstat(fd, &st) != 0) return os_error(errno, "Error reading the size of \"%s\".", path);
    *length = static_cast<uint64_t>(st.st_size);
    *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    return nullptr;
}

// Checks a transfer against allocated, not used, so a write may go past the current length as far
// as the allocation. With blocks set the span is count blocks; otherwise it is offset + length
// bytes and count is ignored. With 4096-byte blocks and 10 allocated (40960 bytes), block 9,
// offset 100 and length 3996 end at exactly 40960 and pass; one byte more is refused. False is
// what callers get when the assertion handler returns.
bool bounds(const ml_array_file *f, uint64_t block, uint64_t offset, uint64_t count,
            uint64_t length, bool blocks) {
    uint64_t bs = f->block_size;
    uint64_t start;
    uint64_t span;
    bool overflow = __builtin_mul_overflow(block, bs, &start);
    if (blocks) {
        if (__builtin_mul_overflow(count, bs, &span)) {
            ML_FAIL("IO too long.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\n"
                    "buffer_length: %lu\nblock_size: %u\nblocks_allowed: %lu\n",
                    (unsigned long)block, (unsigned long)offset, (unsigned long)count,
                    (unsigned long)length, f->block_size, (unsigned long)(f->allocated / bs));
            return false;
        }
    } else {
        span = offset + length;
        // An unsigned sum smaller than one of its terms has wrapped, so a huge length cannot pass
        // as a small span.
        overflow = overflow || span < length;
    }
    uint64_t end;
    overflow = overflow || __builtin_add_overflow(start, span, &end);
    if (!(overflow || end > f->allocated)) return true;
    ML_FAIL("IO out of bounds.\nblock_start: %lu\nblock_offset: %lu\nblock_count: %lu\n"
                "buffer_length: %lu\nblock_size: %u\nblocks allowed: %lu\n",
                (unsigned long)block, (unsigned long)offset, (unsigned long)count,
                (unsigned long)length, f->block_size, (unsigned long)(f->allocated / bs));
    return false;
}

// When an assertion handler returns, the transfer is refused.
ml_error_stack *refused() { return ml_error_stack_create(-1, "IO out of bounds."); }

// A positioned read with the short-read rules.
ml_error_stack *do_read(ml_array_file *f, io_stat *s, uint64_t offset, bool *short_read,
                        void *buffer, uint64_t length) {
    // *short_read carries two meanings: on entry whether the caller accepts a short read, on
    // return whether one happened. The permission must be copied before the flag is cleared.
    bool allowed = short_read != nullptr && *short_read;
    if (short_read != nullptr) *short_read = false;
    uint64_t done = 0;
    ml_error_stack *e = pread_all(f, buffer, offset, length, &done);
    if (e != nullptr) return e;
    if (s != nullptr) iostat_add_reads(s, 1, done);
    if (done == length) return nullptr;
    uint64_t end = offset + done;
    // The tail is zeroed before the outcome is decided, so the buffer holds no stale bytes whether
    // the read succeeds or is reported short.
    memset(static_cast<uint8_t *>(buffer) + done, 0, length - done);
    if (allowed) {
        if (end < f->used) *short_read = true;
        return nullptr;
    }
    // Missing bytes count only if the file ended before the length f believes in. With used at
    // 10000, reading 4096 bytes at 8192 gets 1808, ends at 10000 and succeeds with zeros behind.
    // If the file on disk were only 9000 bytes long, the read would end at 9000 and be reported as
    // short.
    if (end >= f->used) return nullptr;
    if (short_read != nullptr) *short_read = true;
    e = ml_error_stack_create(-1, "Internal reference #3DBF924F.");
    ml_error_stack_push(e, "Short read.");
    return e;
}

// Called after bytes up to end are in the file. The adjustment is used - end in unsigned
// arithmetic, the exact negative of the extension counted beside it, so growth within the
// allocation is moved rather than counted twice.
void note_growth(ml_array_file *f, io_stat *s, uint64_t end) {
    if (end > f->used) {
        if (s != nullptr) {
            iostat_add_extends(s, 1, end - f->used);
            iostat_add_adjust_bytes(s, f->used - end);
        }
        f->used = end;
    }
    // The block and byte writes have passed bounds and already end within allocated. This line is
    // for ml_array_file_preallocate_blocks, which may go beyond it, and it keeps used from
    // exceeding allocated.
    if (f->allocated < f->used) f->allocated = f->used;
}

ml_error_stack *do_write(ml_array_file *f, io_stat *s, uint64_t offset, const void *buffer,
                         uint64_t length, uint64_t before = 0) {
    // The refusal comes before the write, and statistics and lengths change only after it
    // succeeds. A failed write therefore leaves used as it was, even if some bytes reached the
    // file.
    ml_error_stack *e = refusal(f);
    if (e != nullptr) return e;
    e = pwrite_all(f, buffer, offset, length, before);
    if (e != nullptr) return e;
    if (s != nullptr) iostat_add_writes(s, 1, length);
    note_growth(f, s, offset + length);
    return nullptr;
}

// Writes zeros over [offset, offset + n): fallocate where it can, else
// aligned zero buffers (in chunks: one refused for space after an earlier
// one was written fences, see pwrite_all). A zeroing wholly past the used
// length refused for space changed nothing the file holds and fences
// nothing: what it lengthened and got is cut back to the length the file
// had; any other failure fences, and gives back only the blocks past the
// file's end.
ml_error_stack *write_zeros(ml_array_file *f, uint64_t offset, uint64_t n) {
    if (n == 0) return nullptr;
    ml_error_stack *refused_now = refusal(f);
    if (refused_now != nullptr) return refused_now;
    // One unit means that the hook cannot ask for a tear here, so the result needs no look: the
    // call either returns 0 or does not return. If the zeroing falls back to buffers, pwrite_all
    // asks the hook again for each chunk.
    ml_disk_kill_point("write", f->path.c_str(), 1);
    int inject = fault("write", f->path.c_str());
    int number = inject > 0 ? inject : 0;
    if (number == 0) {
        // The length is taken before fallocate, which may lengthen the file and then fail; it is
        // the length to cut back to.
        struct stat st;
        if (fstat(f->fd, &st) != 0)
            return os_error(errno, "Error reading the size of \"%s\".", f->path.c_str());
        if (fallocate(f->fd, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(offset),
                      static_cast<off_t>(n)) == 0)
            return nullptr;
        if (errno == ENOSPC) {
            // ext4 lengthens the file as it goes: a refusal past the used
            // length is cut back to the length the file had.
            ml_error_stack *e = os_error(ENOSPC, "Error writing to file \"%s\".", f->path.c_str());
            // Both lengths must lie at or below offset. If the range touched bytes that the file
            // already held, cutting back could not restore them, so that case is treated as a
            // change and fences.
            if (offset >= f->used && offset >= static_cast<uint64_t>(st.st_size)) {
                const int kept = ml_io_cut_back(f->fd, static_cast<uint64_t>(st.st_size));
                if (kept == 0 && ml_fence_changed_nothing(ENOSPC, 0)) return e;
            } else {
                (void)ml_io_give_back_past_end(f->fd);
            }
            return failed(f, "fallocate", ENOSPC, e);
        }
    }
    // Only an injected failure gets here: no call was made, so there is nothing to cut back. A
    // real fallocate error other than ENOSPC, such as a file system without zero ranges, falls
    // through to the buffers below instead.
    if (number != 0) {
        ml_error_stack *e = os_error(number, "Error writing to file \"%s\".", f->path.c_str());
        if (offset >= f->used && ml_fence_changed_nothing(number, 0)) return e;
        return failed(f, "fallocate", number, e);
    }
    // Zeroing 2.5 MiB takes chunks of 1 MiB, 1 MiB and 0.5 MiB, with 0, 1 MiB and 2 MiB passed as
    // already written. Only the first can therefore be refused for space without counting as a
    // change. The buffer is aligned because the descriptor may be open with O_DIRECT.
    constexpr uint64_t chunk = 1 << 20;
    void *zeros = nullptr;
    if (posix_memalign(&zeros, ML_ARRAY_FILE_ALIGN, chunk) != 0)
        return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of memory.");
    memset(zeros, 0, chunk);
    ml_error_stack *e = nullptr;
    for (uint64_t done = 0; done < n && e == nullptr;) {
        uint64_t k = n - done < chunk ? n - done : chunk;
        e = pwrite_all(f, zeros, offset + done, k, done);
        done += k;
    }
    free(zeros);
    return e;
}

ml_error_stack *do_truncate(ml_array_file *f, uint64_t length) {
    ml_error_stack *e = refusal(f);
    if (e != nullptr) return e;
    ml_disk_kill_point("truncate", f->path.c_str(), 1);
    int number = fault("truncate", f->path.c_str());
    // An injected errno replaces the call; 0 or -1 lets the real ftruncate run. A failure fences
    // whatever its number, with no exception for a full disk such as the writes have.
    if (number <= 0) number = ftruncate(f->fd, static_cast<off_t>(length)) != 0 ? errno : 0;
    if (number == 0) return nullptr;
    return failed(f, "ftruncate", number,
                  os_error(number, "Error truncating file \"%s\".", f->path.c_str()));
}

// Extends the file's allocation (without changing its length). No space
// is returned; anything else (not offered by the file system) is dropped.
ml_error_stack *extend_allocation(ml_array_file *f, uint64_t size) {
    if (size == 0) return nullptr;
    ml_error_stack *e = refusal(f);
    if (e != nullptr) return e;
    uint64_t injected = 0;
    int number = 0;
    if (ml_failure_point_is_set(&injected, "ARRAY_FILE_ALLOCATE"))
        number = injected > 0 && injected < 4096 ? static_cast<int>(injected) : EIO;
    else if (fallocate(f->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return nullptr;
    else
        number = errno;
    if (number == ENOSPC) {
        // What the refused extension got goes back (with any earlier
        // extension's blocks past the end: room no byte needs yet).
        ml_error_stack *e = os_error(ENOSPC, "Error extending the allocation of \"%s\".", f->path.c_str());
        // An injected failure reserved nothing, so there is nothing to give back.
        const int kept = injected != 0 ? 0 : ml_io_give_back_past_end(f->fd);
        return kept == 0 ? e : failed(f, "ftruncate", kept, e);
    }
    // Success is reported although no room may have been reserved. The callers then raise
    // allocated anyway, so it is the limit that transfers are checked against, not a promise of
    // disk space: a later write inside it can still run out.
    return nullptr;
}

}  // namespace

void ml_array_file_set_fault(ml_array_file_fault_fn fn) {
    g_fault.store(fn, std::memory_order_release);
}

void ml_disk_set_kill_hook(ml_disk_kill_fn fn) { g_kill.store(fn, std::memory_order_release); }

void ml_disk_kill_now() {
    // SIGKILL cannot be caught and runs no exit handlers or buffered output, so the process stops
    // as abruptly as in a crash. Pages already handed to the kernel by pwrite survive it.
    raise(SIGKILL);
    _exit(137);  // not reached
}

uint64_t ml_disk_kill_point(const char *operation, const char *path, uint64_t units) {
    ml_disk_kill_fn fn = g_kill.load(std::memory_order_acquire);
    if (fn == nullptr) return 0;
    // Zero tells the caller to go on, and a positive count is the number of units to write before
    // dying. A tear asked for on another operation, or on a write of fewer than 2 units, becomes a
    // plain kill before the operation.
    int answer = fn(operation, path, units);
    if (answer == ML_DISK_KILL_GO_ON) return 0;
    if (answer == ML_DISK_KILL_TEAR && strcmp(operation, "write") == 0 && units >= 2)
        return units / 2;
    // The method ends without a return statement here, so ml_disk_kill_now must never return.
    ml_disk_kill_now();
}

void ml_array_file_check(const ml_array_file *f) {
    ML_ASSERT(f != nullptr, "NULL.");
    // An assertion handler may return, so a null pointer has to be turned away before the magics
    // are read.
    if (f == nullptr) return;
    ML_ASSERT(f->magic1 == ML_ARRAY_FILE_MAGIC1, "MAG1");
    ML_ASSERT(f->magic2 == ML_ARRAY_FILE_MAGIC2, "MAG2");
}

bool ml_array_file_direct_capable(uint32_t block_size) {
    // O_DIRECT wants offsets, lengths and buffers aligned to the logical sector size, so a block
    // size that is not a multiple of 512 would make block transfers fail.
    return block_size != 0 && block_size % 512 == 0;
}

// With open_now false the handle comes back closed, holding just path and block size, and
// ml_array_file_open must follow before any transfer. The file itself is not created here: a
// missing one fails the open. The caller owns the handle and ends it with ml_array_file_destroy.
ml_error_stack *ml_array_file_create(const char *path, uint32_t block_size, bool direct,
                                     bool open_now, io_stat *s, ml_array_file **out) {
    ML_ASSERT(out != nullptr, "NULL handle.");
    auto *f = new ml_array_file;
    f->magic1 = ML_ARRAY_FILE_MAGIC1;
    f->block_size = block_size;
    f->path = path;
    f->fd = -1;
    f->used = 0;
    f->allocated = 0;
    f->direct = false;
    f->failed.store(false);
    f->failure_number = 0;
    f->magic2 = ML_ARRAY_FILE_MAGIC2;
    if (open_now) {
        ml_error_stack *e = ml_array_file_open(f, s, direct);
        if (e != nullptr) {
            // The failed open left fd at -1, so destroy does not try to sync or close. An error of
            // its own is dropped in favour of the open's.
            ml_error_stack *d = ml_array_file_destroy(f, s, nullptr);
            if (d != nullptr) ml_error_stack_destroy(d);
            *out = nullptr;
            return e;
        }
    }
    *out = f;
    return nullptr;
}

ml_error_stack *ml_array_file_open(ml_array_file *f, io_stat *s, bool direct) {
    ml_array_file_check(f);
    ML_ASSERT(f->fd < 0, "Already open.");
    int flags = O_RDWR | O_CLOEXEC;
    if (direct) {
        ML_ASSERT(ml_array_file_direct_capable(f->block_size), "Direct IO unsupported.");
        flags |= O_DIRECT;
    }
    int fd = open(f->path.c_str(), flags);
    if (fd < 0) return os_error(errno, "Error opening file \"%s\".", f->path.c_str());
    if (s != nullptr) iostat_add_opens(s, 1);
    uint64_t length = 0;
    uint64_t on_disk = 0;
    ml_error_stack *e = stat_sizes(fd, f->path.c_str(), &length, &on_disk);
    if (e != nullptr) {
        close(fd);
        return e;
    }
    // The handle changes only once both open and fstat have succeeded; on an error above it stays
    // closed and keeps its earlier failure.
    f->fd = fd;
    f->direct = direct;
    // Opened again from what the disk holds: an earlier failure is decided.
    {
        std::lock_guard<std::mutex> hold(g_failure_mutex);
        f->failed.store(false, std::memory_order_release);
        f->failure.clear();
        f->failure_number = 0;
    }
    f->used = length;
    // The larger of the two is taken, so used never starts above allocated. A sparse file has
    // fewer bytes on disk than its length and starts with both equal; one with room reserved past
    // its end keeps that room as allocation.
    f->allocated = on_disk > length ? on_disk : length;
    if (s != nullptr) iostat_add_adjust_bytes(s, f->allocated - f->used);
    return nullptr;
}

bool ml_array_file_is_open(const ml_array_file *f) {
    ml_array_file_check(f);
    return f->fd >= 0;
}

ml_error_stack *ml_array_file_close(ml_array_file *f, io_stat *s, ml_log *log) {
    ml_array_file_check(f);
    ML_ASSERT(f->fd >= 0, "Array file is not open.");
    if (f->fd < 0) return nullptr;
    // Flush and sync errors are kept: the first of sync, reconstruction and
    // close is returned, and the file is closed regardless.
    ml_error_stack *e = ml_array_file_sync(f);
    bool rebuilt = false;
    // This has to follow the sync. If the sync failed, f is marked failed, and a file removed
    // while open is then not rebuilt from pages that may never have been written.
    ml_error_stack *r = ml_array_file_reconstruct(f, s, &rebuilt);
    if (r == nullptr && rebuilt && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Successfully reconstructed \"%s\".", f->path.c_str());
    e = ml_error_stack_keep_first(e, r);
    // The opposite sign of the adjustment made by open: it takes back the allocation beyond the
    // used length. The value wraps when allocated is the larger.
    if (s != nullptr) iostat_add_adjust_bytes(s, f->used - f->allocated);
    if (close(f->fd) != 0)
        e = ml_error_stack_keep_first(
            e, os_error(errno, "Error closing file \"%s\".", f->path.c_str()));
    f->fd = -1;
    f->used = 0;
    return e;
}

ml_error_stack *ml_array_file_destroy(ml_array_file *f, io_stat *s, ml_log *log) {
    if (f == nullptr) return nullptr;
    ml_array_file_check(f);
    ml_error_stack *e = nullptr;
    // A file still open is closed with the full sequence of sync and reconstruction, so destroying
    // a handle can return an error that matters. The handle is gone even then.
    if (f->fd >= 0) e = ml_array_file_close(f, s, log);
    f->magic1 = ML_ARRAY_FILE_DEAD1;
    f->magic2 = ML_ARRAY_FILE_DEAD2;
    delete f;
    return e;
}

ml_error_stack *ml_array_file_create_file(io_stat *s, const char *path, uint32_t block_size,
                                          uint64_t block_count, const char *affinity,
                                          ml_log *log) {
    // The path is made absolute so that messages name the file whatever the working directory. If
    // getcwd fails the relative path is kept, and open resolves it in the same way.
    std::string full = path;
    if (!full.empty() && full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
    }
    // O_TRUNC empties a file that is already there, so calling this on a path in use destroys its
    // content.
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error(errno, "Error creating file \"%s\".", full.c_str());
    ml_error_stack *e = nullptr;
    if (affinity == nullptr) {
        if (s != nullptr) iostat_add_preallocations(s, 1, block_count * block_size);
    } else {
        // Linux has no per-file allocation affinity: the label is dropped.
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice,
                   "Allocation affinity \"%.8s\" of \"%s\" is not supported; ignored.", affinity,
                   full.c_str());
        uint64_t size = block_count * block_size;
        if (size != 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
            if (errno == ENOSPC) {
                e = os_error(ENOSPC, "Error extending the allocation of \"%s\".", full.c_str());
                // The file is new and empty: what the refusal got goes back.
                (void)ml_io_give_back_past_end(fd);
            } else if (log != nullptr)
                ML_LOG(log, ml_log_level::Notice,
                       "Allocation extension of \"%s\" is not supported; ignored.", full.c_str());
        }
    }
    if (close(fd) != 0 && e == nullptr)
        e = os_error(errno, "Error closing file \"%s\".", full.c_str());
    return e;
}

ml_error_stack *ml_array_file_delete(ml_array_file *f) {
    ml_array_file_check(f);
    // A handle must be closed first. Closing later would find the link count at zero and let
    // ml_array_file_reconstruct bring the file back at its path.
    ML_ASSERT(f->fd < 0, "Array file open.");
    if (ml_error_stack *e = ml_fence_check(f->path.c_str())) return e;
    if (unlink(f->path.c_str()) != 0) {
        const int number = errno;
        // A file that was not there was removed by no one; any other
        // failure may or may not have removed it.
        if (number != ENOENT) ml_fence_failed(f->path.c_str(), "unlink", number);
        return os_error(number, "Error deleting file \"%s\".", f->path.c_str());
    }
    return nullptr;
}

ml_error_stack *ml_array_file_exists(io_stat *, const char *path, bool *exists) {
    struct stat st;
    if (stat(path, &st) == 0) {
        *exists = true;
        return nullptr;
    }
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either. In
    // the cases of failure below, *exists is left unset.
    if (errno == ENOENT || errno == ENOTDIR) {
        *exists = false;
        return nullptr;
    }
    return os_error(errno, "Error reading the status of \"%s\".", path);
}

ml_error_stack *ml_io_array_file_rename(ml_array_file *f, const char *old_path,
                                        const char *new_path) {
    // The two names may belong to different stores, and a fence on either one refuses the move.
    for (const char *p : {old_path, new_path})
        if (ml_error_stack *e = ml_fence_check(p)) return e;
    // The caller's handle may carry a failure of its own even when neither path is fenced. f may
    // be null, for a file that is renamed without a handle.
    if (f != nullptr && f->failed.load(std::memory_order_acquire)) return refusal(f);
    ml_disk_kill_point("rename", old_path, 1);
    int number = fault("rename", old_path);
    if (number <= 0) number = rename(old_path, new_path) != 0 ? errno : 0;
    if (number == 0) {
        // An open descriptor follows the file through a rename, so only the stored name changes;
        // later errors, fences and a reconstruction then use the new path. The new name is not
        // durable until its folder is synced, see ml_io_sync_folder.
        if (f != nullptr) f->path = new_path;
        return nullptr;
    }
    ml_error_stack *e = ml_error_stack_create_os_error(number, "Error renaming \"%s\" to \"%s\".",
                                                       old_path, new_path);
    // A rename refused for space, or whose source is missing, changed
    // nothing; any other failure may have moved the name (an EIO rename
    // may already be in place): the store is fenced.
    if (number == ENOSPC || number == EDQUOT || number == ENOENT) return e;
    if (f != nullptr) return failed(f, "rename", number, e);
    ml_fence_failed(old_path, "rename", number);
    return e;
}

// Truncating a file to the length it already has releases blocks reserved beyond its end and
// changes no byte. Returns 0 or the errno value; a truncation interrupted by a signal is tried
// again.
int ml_io_give_back_past_end(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    while (ftruncate(fd, st.st_size) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

int ml_io_cut_back(int fd, uint64_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    // The smaller of the two lengths is used, so a file that is already shorter than length is not
    // lengthened with zeros.
    const off_t to = std::min<off_t>(st.st_size, static_cast<off_t>(length));
    while (ftruncate(fd, to) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

ml_error_stack *ml_io_remove_file(const char *path) {
    if (ml_error_stack *e = ml_fence_check(path)) return e;
    int number = fault("remove", path);
    if (number <= 0) number = unlink(path) != 0 ? errno : 0;
    // A missing file counts as success here, so a removal can be repeated after a crash.
    // ml_array_file_delete differs: it returns an error for a missing file, though without
    // fencing.
    if (number == 0 || number == ENOENT) return nullptr;
    ml_fence_failed(path, "unlink", number);
    return ml_error_stack_create_os_error(number, "Error deleting file \"%s\".", path);
}

ml_error_stack *ml_io_sync_folder(const char *folder, const char *file, int *failure) {
    // *failure becomes non-zero only when the sync itself failed. A refusal by a fence or a folder
    // that could not be opened returns an error with *failure at 0, so callers can tell the cases
    // apart.
    if (failure != nullptr) *failure = 0;
    // A null or empty folder means the current one. "data" becomes "data/" and "data/" stays, so
    // the fences are given the folder's name in one form.
    std::string named = folder != nullptr && folder[0] != '\0' ? folder : ".";
    if (named.back() != '/') named += '/';
    if (ml_error_stack *e = ml_fence_check(named.c_str())) return e;
    if (file != nullptr)
        if (ml_error_stack *e = ml_fence_check(file)) return e;
    int number = fault("dirsync", named.c_str());
    if (number <= 0) {
        const int fd = open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A folder that cannot be opened was synced by no one: nothing of
        // it is known to be lost, and the caller's change is answered
        // failed.
        if (fd < 0)
            return ml_error_stack_create_os_error(errno, "Error opening directory \"%s\".", named.c_str());
        // errno is read before close, which could overwrite it.
        number = fsync(fd) != 0 ? errno : 0;
        close(fd);
    }
    if (number == 0) return nullptr;
    if (failure != nullptr) *failure = number;
    ml_fence_failed(named.c_str(), "fsync", number);
    if (file != nullptr) ml_fence_failed(file, "fsync of the folder", number);
    return ml_error_stack_create_os_error(number, "Error synchronising directory \"%s\".", named.c_str());
}

ml_error_stack *ml_array_file_rename(ml_array_file *f, const char *new_path) {
    ml_array_file_check(f);
    // ml_io_array_file_rename assigns f->path, so handing it a pointer into that same string would
    // leave old_path dangling after the assignment; the copy outlives the call.
    std::string old = f->path;
    return ml_io_array_file_rename(f, old.c_str(), new_path);
}

ml_error_stack *ml_array_file_read_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer) {
    require_open(f);
    uint64_t n;
    // Multiplied here just to catch a byte count that wraps; bounds then checks the range, after
    // which the plain products passed to do_read cannot overflow.
    if (__builtin_mul_overflow(count, uint64_t(f->block_size), &n)) {
        ML_FAIL("Read too large.");
        return refused();
    }
    if (!bounds(f, first, 0, count, 0, true)) return refused();
    return do_read(f, s, first * f->block_size, short_read, buffer, count * f->block_size);
}

// Reads consecutive blocks from first into separate buffers. When the caller allows short reads,
// the method stops with success at the first short element and leaves the buffers after it
// untouched. When it does not, do_read returns an error for that element, and *short_read still
// tells that a short read was the cause.
ml_error_stack *ml_array_file_read_block_vector(ml_array_file *f, io_stat *s, uint64_t first,
                                                const ml_array_file_vector *v, uint32_t n,
                                                bool *short_read) {
    require_open(f);
    bool allowed = short_read != nullptr && *short_read;
    uint64_t block = first;
    for (uint32_t i = 0; i < n; i++) {
        // The permission is set afresh for each element, because the call below overwrites flag
        // with the result.
        bool flag = allowed;
        ml_error_stack *e =
            ml_array_file_read_blocks(f, s, block, v[i].blocks, &flag, v[i].buffer);
        if (short_read != nullptr) *short_read = flag;
        if (e != nullptr) return e;
        if (allowed && flag) return nullptr;
        block += v[i].blocks;
    }
    return nullptr;
}

ml_error_stack *ml_array_file_read_at(ml_array_file *f, io_stat *s, uint64_t block,
                                      uint32_t offset, bool *short_read, void *buffer,
                                      uint64_t length) {
    require_open(f);
    if (!bounds(f, block, offset, 0, length, false)) return refused();
    return do_read(f, s, block * f->block_size + offset, short_read, buffer, length);
}

ml_error_stack *ml_array_file_write_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                           uint64_t count, const void *buffer) {
    require_open(f);
    if (!bounds(f, first, 0, count, 0, true)) return refused();
    return do_write(f, s, first * f->block_size, buffer, count * f->block_size);
}

ml_error_stack *ml_array_file_write_block_vector(ml_array_file *f, io_stat *s, uint64_t first,
                                                 const ml_array_file_vector *v, uint32_t n) {
    require_open(f);
    // One write: an element refused for space after earlier ones were
    // written did not leave the call's outcome known.
    uint64_t block = first;
    uint64_t written = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Each element is checked just before its own write, so one that runs out of bounds is
        // refused after those before it are already in the file.
        if (!bounds(f, block, 0, v[i].blocks, 0, true)) return refused();
        const uint64_t length = v[i].blocks * f->block_size;
        ml_error_stack *e = do_write(f, s, block * f->block_size, v[i].buffer, length, written);
        if (e != nullptr) return e;
        written += length;
        block += v[i].blocks;
    }
    return nullptr;
}

ml_error_stack *ml_array_file_write_at(ml_array_file *f, io_stat *s, uint64_t block,
                                       uint32_t offset, const void *buffer, uint64_t length) {
    require_open(f);
    if (!bounds(f, block, offset, 0, length, false)) return refused();
    return do_write(f, s, block * f->block_size + offset, buffer, length);
}

// Writes zeros over whole blocks without consulting bounds, so with extend set it may grow both
// the length and the allocation. Without extend the range is cut to what is in use: with 4096-byte
// blocks and used at 10000, blocks 1 to 4 run from 4096 to 20480, are cut to 10000, and 5904 bytes
// are zeroed. A range wholly past used does nothing and succeeds.
ml_error_stack *ml_array_file_preallocate_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                                 uint64_t count, bool extend) {
    require_open(f);
    if (ml_error_stack *r = refusal(f); r != nullptr) return r;
    uint64_t start = first * f->block_size;
    uint64_t end = start + count * f->block_size;
    if (!extend && end > f->used) end = f->used;
    if (end <= start) return nullptr;
    ml_error_stack *e = write_zeros(f, start, end - start);
    if (e != nullptr) return e;
    if (s != nullptr) iostat_add_writes(s, 1, end - start);
    note_growth(f, s, end);
    return nullptr;
}

// Moves the allocation by delta blocks, held between 0 and the largest signed count. With
// 4096-byte blocks and 10 allocated, a delta of -3 gives 28672 bytes: the file is truncated if
// used is 30000 and left alone if used is 20000. A delta of -20 gives 0.
ml_error_stack *ml_array_file_resize_blocks(ml_array_file *f, io_stat *s, int64_t delta,
                                            bool zero) {
    require_open(f);
    if (delta == 0) return nullptr;
    if (ml_error_stack *r = refusal(f); r != nullptr) return r;
    uint64_t bs = f->block_size;
    // A trailing partial block of the allocation is dropped by the division, so the new size is
    // always a whole number of blocks.
    int64_t blocks = static_cast<int64_t>(f->allocated / bs);
    int64_t target;
    if (__builtin_add_overflow(blocks, delta, &target)) target = delta < 0 ? 0 : INT64_MAX;
    if (target < 0) target = 0;
    uint64_t size;
    ML_ASSERT(!__builtin_mul_overflow(uint64_t(target), bs, &size), "Block delta too large.");
    uint64_t old = f->allocated;
    if (size > old) {
        // Here zero decides whether room is reserved at once; no zeros are written. Without it
        // only the limit checked by bounds goes up, and disk space is taken when blocks are
        // written.
        if (zero) {
            ml_error_stack *e = extend_allocation(f, size);
            if (e != nullptr) return e;
        }
    } else if (size < f->used) {
        ml_error_stack *e = do_truncate(f, size);
        if (e != nullptr) return e;
        f->used = size;
    }
    // size - old wraps when the allocation shrinks, which passes the negative difference. It must
    // come before allocated is replaced in step with it.
    if (s != nullptr) iostat_add_adjust_bytes(s, size - old);
    f->allocated = size;
    return nullptr;
}

ml_error_stack *ml_array_file_set_allocated_blocks(ml_array_file *f, io_stat *s,
                                                   uint64_t count) {
    require_open(f);
    if (ml_error_stack *r = refusal(f); r != nullptr) return r;
    uint64_t size = count * f->block_size;
    // The allocation cannot go below the used length, so this method never loses data. Lowering it
    // makes no call on the file: it only brings down the limit for later transfers.
    if (size < f->used) size = f->used;
    if (size > f->allocated) {
        ml_error_stack *e = extend_allocation(f, size);
        if (e != nullptr) return e;
    }
    if (s != nullptr) iostat_add_adjust_bytes(s, size - f->allocated);
    f->allocated = size;
    return nullptr;
}

ml_error_stack *ml_array_file_truncate_blocks(ml_array_file *f, io_stat *s, uint64_t count) {
    require_open(f);
    if (ml_error_stack *r = refusal(f); r != nullptr) return r;
    uint64_t size = count * f->block_size;
    // Nothing to cut when the file holds fewer whole blocks than count. With 4096-byte blocks and
    // used at 10000 (2 whole blocks), a count of 3 returns at once, while a count of 2 goes on and
    // drops the partial tail, leaving 8192.
    if (f->used / f->block_size < count) return nullptr;
    ml_error_stack *e = do_truncate(f, size);
    if (e != nullptr) return e;
    if (s != nullptr) iostat_add_contractions(s, 1, f->used - size);
    f->used = size;
    f->allocated = size;
    return nullptr;
}

// Takes the length from the disk again, for a file that may have been changed through another
// handle. allocated is raised if needed but not lowered. *count holds whole blocks, and *complete
// is false when bytes are left over.
ml_error_stack *ml_array_file_refresh_length(ml_array_file *f, uint64_t *count,
                                             bool *complete) {
    require_open(f);
    ML_ASSERT(count != nullptr, "Passed NULL count pointer.");
    ML_ASSERT(complete != nullptr, "Passed NULL complete pointer.");
    uint64_t length = 0;
    uint64_t on_disk = 0;
    ml_error_stack *e = stat_sizes(f->fd, f->path.c_str(), &length, &on_disk);
    if (e != nullptr) return e;
    f->used = length;
    if (f->allocated < f->used) f->allocated = f->used;
    *count = length / f->block_size;
    *complete = length % f->block_size == 0;
    return nullptr;
}

ml_error_stack *ml_array_file_trim_partial_block(ml_array_file *f, io_stat *s, bool *trimmed,
                                                 uint64_t *dropped) {
    uint64_t count = 0;
    bool complete = true;
    *trimmed = false;
    *dropped = 0;
    ml_error_stack *e = ml_array_file_refresh_length(f, &count, &complete);
    if (e != nullptr || complete) return e;
    // A length of 10000 with 4096-byte blocks gives a count of 2, so the file is cut to 8192 and
    // *dropped is 1808. The refresh above makes used the real length, on which this subtraction
    // depends.
    uint64_t size = count * f->block_size;
    e = do_truncate(f, size);
    if (e != nullptr) return e;
    if (s != nullptr) iostat_add_contractions(s, 1, f->used - size);
    *dropped = f->used - size;
    *trimmed = true;
    f->used = size;
    return nullptr;
}

// Searches backwards from start for the last block holding a byte that is not zero; *block stays
// ML_ARRAY_FILE_NONE when there is none. Blocks are read one at a time, so a long zero tail costs
// one read per block.
ml_error_stack *ml_array_file_find_last_used_block(ml_array_file *f, io_stat *s, uint64_t start,
                                                   uint64_t *block) {
    require_open(f);
    *block = ML_ARRAY_FILE_NONE;
    if (start == ML_ARRAY_FILE_NONE) return nullptr;
    uint64_t bs = f->block_size;
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 512, bs) != 0)
        return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of memory.");
    ml_error_stack *e = nullptr;
    // The test is made before the decrement, so the body sees start down to 0 and the unsigned
    // counter does not wrap inside it. With used at 10000 and 4096-byte blocks, a start of 5 skips
    // blocks 5, 4 and 3 and reads block 2 first.
    for (uint64_t b = start + 1; b-- > 0;) {
        // Blocks past the end of the file read as zeros.
        if (b * bs >= f->used) continue;
        // Short reads are not accepted: a file shorter than used ends the search with an error
        // instead of passing missing blocks off as zeros. A partial last block is fine and is
        // filled up with zeros by do_read.
        bool flag = false;
        e = do_read(f, s, b * bs, &flag, buffer, bs);
        if (e != nullptr) break;
        const uint8_t *p = static_cast<const uint8_t *>(buffer);
        // The block is zero if its first byte is zero and each byte equals the one after it, which
        // the comparison of the block with itself shifted by one checks.
        bool zero = p[0] == 0 && memcmp(p, p + 1, bs - 1) == 0;
        if (!zero) {
            *block = b;
            break;
        }
    }
    free(buffer);
    if (e != nullptr) *block = ML_ARRAY_FILE_NONE;
    return e;
}

ml_error_stack *ml_array_file_flush(ml_array_file *f) {
    require_open(f);
    return nullptr;  // writes are unbuffered
}

ml_error_stack *ml_array_file_sync(ml_array_file *f) {
    require_open(f);
    // After a failed write or sync no later sync proves anything: the
    // pages a failed one could not write may be clean and lost.
    ml_error_stack *e = refusal(f);
    if (e != nullptr) return e;
    ml_disk_kill_point("sync", f->path.c_str(), 1);
    int number = fault("sync", f->path.c_str());
    // fdatasync makes the data durable along with the metadata needed to read it back, such as a
    // new length, but not the file's name in its folder; that takes ml_io_sync_folder.
    if (number <= 0) number = fdatasync(f->fd) != 0 ? errno : 0;
    if (number == 0) return nullptr;
    return failed(f, "fdatasync", number,
                  os_error(number, "Error synchronising file \"%s\".", f->path.c_str()));
}

ml_error_stack *ml_array_file_reconstruct(ml_array_file *f, io_stat *s, bool *reconstructed) {
    require_open(f);
    *reconstructed = false;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return os_error(errno, "Error reading the status of \"%s\".", f->path.c_str());
    if (st.st_nlink != 0) return nullptr;
    // The file was removed while open: copy what the handle still holds to
    // a new file at the path and reopen it (without direct I/O); never
    // after a failure (the copy would be taken as synced).
    if (ml_error_stack *r = refusal(f); r != nullptr) return r;
    // O_EXCL makes this fail if something else has meanwhile been created at the path, rather than
    // overwrite it.
    int out = open(f->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) return os_error(errno, "Error creating file \"%s\".", f->path.c_str());
    // Opening through /proc reaches the removed file by its descriptor, since it has no name left,
    // and gives a separate descriptor without O_DIRECT. The plain vector below therefore needs no
    // alignment.
    int in = open(("/proc/self/fd/" + std::to_string(f->fd)).c_str(), O_RDONLY | O_CLOEXEC);
    ml_error_stack *e = nullptr;
    if (in < 0) {
        e = os_error(errno, "Error reading from file \"%s\".", f->path.c_str());
    } else {
        std::vector<char> buffer(1 << 20);
        for (off_t at = 0;;) {
            ssize_t r = pread(in, buffer.data(), buffer.size(), at);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                e = os_error(errno, "Error reading from file \"%s\".", f->path.c_str());
                break;
            }
            if (r == 0) break;
            if (write(out, buffer.data(), static_cast<size_t>(r)) != r) {
                e = os_error(errno, "Error writing to file \"%s\".", f->path.c_str());
                break;
            }
            at += r;
        }
        close(in);
    }
    // The copy is synced before f switches to it, because f would otherwise stand on data not yet
    // on disk while its earlier syncs had been answered as done.
    if (e == nullptr && fdatasync(out) != 0)
        e = os_error(errno, "Error synchronising file \"%s\".", f->path.c_str());
    close(out);
    if (e != nullptr) return e;
    int fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return os_error(errno, "Error opening file \"%s\".", f->path.c_str());
    if (s != nullptr) iostat_add_opens(s, 1);
    // The old descriptor, the last hold on the removed file's data, is given up only after the
    // copy is synced and opened again. Until then each error path returns with f still reading the
    // original.
    close(f->fd);
    f->fd = fd;
    f->direct = false;
    *reconstructed = true;
    return nullptr;
}

// Whole blocks of the used length, with the bytes left over in *remainder when it is asked for:
// 10000 bytes in 4096-byte blocks give 2 and 1808. The block size must not be zero.
uint64_t ml_array_file_get_block_count(const ml_array_file *f, uint64_t *remainder) {
    require_open(f);
    if (remainder != nullptr) *remainder = f->used % f->block_size;
    return f->used / f->block_size;
}

uint64_t ml_array_file_get_allocated_blocks(const ml_array_file *f, uint64_t *remainder) {
    require_open(f);
    if (remainder != nullptr) *remainder = f->allocated % f->block_size;
    return f->allocated / f->block_size;
}

uint64_t ml_array_file_get_length(const ml_array_file *f) {
    require_open(f);
    return f->used;
}

uint64_t ml_array_file_get_allocated_size(const ml_array_file *f) {
    require_open(f);
    return f->allocated;
}

uint32_t ml_array_file_get_block_size(const ml_array_file *f) {
    ml_array_file_check(f);
    return f->block_size;
}

// Lengths are kept in bytes, so a new size changes how the same file is counted: 16384 used bytes
// are 4 blocks of 4096 or 2 of 8192. Block numbers worked out before the call no longer fit. The
// size must not be zero, since the counts divide by it.
void ml_array_file_set_block_size(ml_array_file *f, uint32_t size) {
    ml_array_file_check(f);
    ML_ASSERT(!(f->fd >= 0 && f->direct && !ml_array_file_direct_capable(size)),
              "Direct IO unsupported.");
    f->block_size = size;
}

rope *ml_array_file_get_path(const ml_array_file *f) {
    ml_array_file_check(f);
    return rope_create_cstr(f->path.c_str());
}

// Asks by path, so it also works on a closed handle. It counts the room really taken on disk,
// which can be less than the length for a sparse file.
ml_error_stack *ml_array_file_get_disk_blocks(const ml_array_file *f, uint64_t *count) {
    struct stat st;
    if (stat(f->path.c_str(), &st) != 0)
        return os_error(errno, "Error reading the status of \"%s\".", f->path.c_str());
    *count = static_cast<uint64_t>(st.st_blocks) * 512 / f->block_size;
    return nullptr;
}

// ---------------------------------------------------------------------------
// The queue.

namespace {

enum : uint32_t { REQ_WRITE = 0, REQ_READ = 1, REQ_SYNC = 2 };
// There is no state for success: a request that succeeds is removed from the queue and freed by
// its worker. One that fails stays until its job is waited for or the queue is destroyed.
enum : uint32_t { ST_RUNNING = 0, ST_QUEUED = 1, ST_FAILED = 2 };

// One transfer or sync of a job. file, stat, buffer and short_read are borrowed and must stay
// valid until the job has been waited for. result is owned by the request until
// ml_array_file_queue_wait takes it or ml_array_file_queue_destroy frees it.
struct request {
    uint64_t job;
    uint32_t type;
    uint32_t state;
    ml_array_file *file;
    io_stat *stat;
    void *buffer;
    uint64_t length;
    uint64_t block;
    uint32_t offset;
    bool *short_read;
    ml_error_stack *result;
};

}  // namespace

// mutex guards requests, the three counters and stop. cond serves idle workers, callers waiting
// for a job and queue_stop alike, which is why changes wake all of them: waking a single thread
// could reach one whose condition is still false. queued and active count the requests in
// ST_QUEUED and ST_RUNNING.
struct ml_array_file_queue {
    uint32_t magic1;
    std::string name;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<request *> requests;
    std::vector<std::thread> threads;
    uint64_t jobs;
    uint64_t queued;
    uint64_t active;
    bool stop;
    uint32_t magic2;
};

namespace {

void queue_check(const ml_array_file_queue *q) {
    ML_ASSERT(q != nullptr, "Array file queue is NULL.");
    if (q == nullptr) return;
    ML_ASSERT(q->magic1 == ML_ARRAY_FILE_QUEUE_MAGIC1, "Array file queue MAG1.");
    ML_ASSERT(q->magic2 == ML_ARRAY_FILE_QUEUE_MAGIC2, "Array file queue MAG2.");
}

void worker(ml_array_file_queue *q) {
    // Linux limits a thread's name to 15 characters and rejects longer ones, hence the cut name.
    pthread_setname_np(pthread_self(), "array_file_queu");
    std::unique_lock<std::mutex> lock(q->mutex);
    for (;;) {
        // Stop is looked at before new work, so requests still queued at that time are not run.
        if (q->stop) return;
        request *r = nullptr;
        // The oldest queued request is taken first, so requests start in the order of submission.
        // With several threads they may still overlap: a sync can run while a write queued before
        // it is under way, so a caller that needs the write covered waits for it before it queues
        // the sync.
        if (q->queued != 0)
            for (request *c : q->requests)
                if (c->state == ST_QUEUED) {
                    r = c;
                    break;
                }
        if (r == nullptr) {
            q->cond.wait(lock);
            continue;
        }
        r->state = ST_RUNNING;
        q->active++;
        q->queued--;
        // The lock is dropped for the I/O so that other workers can run and callers can submit. r
        // stays valid meanwhile because it is marked running, and waiters do not collect a job
        // that has a running request.
        lock.unlock();
        ml_error_stack *e = nullptr;
        switch (r->type) {
            case REQ_WRITE:
                e = ml_array_file_write_at(r->file, r->stat, r->block, r->offset, r->buffer,
                                           r->length);
                break;
            case REQ_READ:
                e = ml_array_file_read_at(r->file, r->stat, r->block, r->offset, r->short_read,
                                          r->buffer, r->length);
                break;
            case REQ_SYNC: e = ml_array_file_sync(r->file); break;
            default: ML_FAIL("Invalid entry type."); break;
        }
        lock.lock();
        if (e != nullptr) {
            r->result = e;
            r->state = ST_FAILED;
        } else {
            // Searched for again rather than remembered by position, because other threads may
            // have added or removed requests while the lock was free.
            auto it = std::find(q->requests.begin(), q->requests.end(), r);
            ML_ASSERT(it != q->requests.end(), "Entry not in the array.");
            if (it != q->requests.end()) q->requests.erase(it);
            delete r;
        }
        q->active--;
        q->cond.notify_all();
    }
}

void submit(ml_array_file_queue *q, request *r) {
    queue_check(q);
    r->state = ST_QUEUED;
    r->result = nullptr;
    std::lock_guard<std::mutex> lock(q->mutex);
    q->requests.push_back(r);
    q->queued++;
    q->cond.notify_all();
}

// Waits for running requests, then stops the workers and joins them. The lock is released before
// the joins, since each worker needs it to see stop and leave. Queued requests that have not
// started are left in the list for the caller to free.
void queue_stop(ml_array_file_queue *q) {
    {
        std::unique_lock<std::mutex> lock(q->mutex);
        q->cond.wait(lock, [q] { return q->active == 0; });
        q->stop = true;
        q->cond.notify_all();
    }
    for (auto &t : q->threads) t.join();
    q->threads.clear();
}

}  // namespace

ml_error_stack *ml_array_file_queue_create(void *, uint32_t threads, const char *name,
                                           ml_array_file_queue **out) {
    ML_ASSERT(threads != 0, "Thread count is 0.");
    auto *q = new ml_array_file_queue;
    q->magic1 = ML_ARRAY_FILE_QUEUE_MAGIC1;
    q->name = name != nullptr ? name : "";
    q->jobs = 0;
    q->queued = 0;
    q->active = 0;
    q->stop = false;
    q->magic2 = ML_ARRAY_FILE_QUEUE_MAGIC2;
    q->requests.reserve(threads);
    for (uint32_t i = 0; i < threads; i++) {
        try {
            q->threads.emplace_back(worker, q);
        } catch (const std::system_error &) {
            // The threads already started are using q, so they must be stopped and joined before
            // it is deleted.
            queue_stop(q);
            delete q;
            *out = nullptr;
            return ml_error_stack_create(ML_ERROR_NO_MEMORY,
                                         "Out of memory or other system resources.");
        }
    }
    *out = q;
    return nullptr;
}

// Numbers start at 1 and grow by one. A job is nothing more than this number put on its requests,
// so it needs no closing.
uint64_t ml_array_file_queue_new_job(ml_array_file_queue *q) {
    queue_check(q);
    std::lock_guard<std::mutex> lock(q->mutex);
    return ++q->jobs;
}

void ml_array_file_queue_write(ml_array_file_queue *q, uint64_t job, ml_array_file *f,
                               io_stat *s, uint64_t block, uint32_t offset, const void *buffer,
                               uint64_t length) {
    // The const is cast away because reads and writes share one buffer field; a write request only
    // reads through it. The state given here does not matter, since submit sets it to queued.
    submit(q, new request{job, REQ_WRITE, 0, f, s, const_cast<void *>(buffer), length, block,
                          offset, nullptr, nullptr});
}

void ml_array_file_queue_read(ml_array_file_queue *q, uint64_t job, ml_array_file *f,
                              io_stat *s, uint64_t block, uint32_t offset, bool *short_read,
                              void *buffer, uint64_t length) {
    submit(q, new request{job, REQ_READ, 0, f, s, buffer, length, block, offset, short_read,
                          nullptr});
}

void ml_array_file_queue_sync(ml_array_file_queue *q, uint64_t job, ml_array_file *f) {
    submit(q, new request{job, REQ_SYNC, 0, f, nullptr, nullptr, 0, 0, 0, nullptr, nullptr});
}

// Blocks until no request of the job is queued or running, then removes its failed ones and
// returns the first error in the order of submission, not of completion. Null means that all
// succeeded, or that the job has no requests in the queue. The caller owns the error returned.
ml_error_stack *ml_array_file_queue_wait(ml_array_file_queue *q, uint64_t job) {
    queue_check(q);
    std::unique_lock<std::mutex> lock(q->mutex);
    auto pending = [q, job] {
        for (request *r : q->requests)
            if (r->job == job && r->state != ST_FAILED) return true;
        return false;
    };
    while (pending() && !q->stop) q->cond.wait(lock);
    ml_error_stack *result = nullptr;
    for (auto it = q->requests.begin(); it != q->requests.end();) {
        request *r = *it;
        if (r->job != job) {
            ++it;
            continue;
        }
        ML_ASSERT(r->state == ST_FAILED, "Job is still active.");
        result = ml_error_stack_keep_first(result, r->result);
        it = q->requests.erase(it);
        delete r;
    }
    return result;
}

// The caller must make sure that nobody still submits or waits. Errors of jobs that were not
// waited for are freed unseen, and requests that never ran are dropped with a null result, so a
// caller that needs its writes done waits for each job first.
void ml_array_file_queue_destroy(ml_array_file_queue *q) {
    if (q == nullptr) return;
    queue_check(q);
    queue_stop(q);
    for (request *r : q->requests) {
        if (r->result != nullptr) ml_error_stack_destroy(r->result);
        delete r;
    }
    q->requests.clear();
    q->magic1 = ML_ARRAY_FILE_QUEUE_DEAD1;
    q->magic2 = ML_ARRAY_FILE_QUEUE_DEAD2;
    delete q;
}
