// Disk heap: file format, handle, lifecycle, diagnostics, space management
// and data-list operations. See ml_disk_heap.h for the layout and the
// invariants.
#include "common/disk/ml_disk_heap.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/o_stream.h"
#include "common/transforms/sf_md5.h"

// Keeps variable-length data lists in one file of fixed-size blocks and tracks the unused blocks
// in a chain of free-list records stored in the same file. A store takes block spans from
// ml_disk_heap_allocate, writes the later spans first and the first span last, then writes the
// header with the new counters; a delete hands the spans back through ml_disk_heap_free_span.
// Block writes pass through file_write, which refuses once the heap has failed or is fenced, and
// refreshes overlapping read buffers. Changes need the writable state from
// ml_disk_heap_change_state, and a freed span may sit in memory until a later allocation, flush or
// close writes the free list.
void (*ml_disk_heap_io_hook)(char kind) = nullptr;

namespace {

// Blocks start at this file offset, so a block address is H plus a multiple of the block size.
// Since H is above 0, address 0 can stand for "none" in the header, in next links and in linked
// addresses.
constexpr uint64_t H = ML_DISK_HEAP_HEADER_SIZE;
// The span and frame marks are stored little-endian, while the numbers between them are
// big-endian. Reading and writing must keep that mix, or existing files stop matching.
constexpr uint32_t SPAN_MAGIC_A = 0xA209506C;
constexpr uint32_t SPAN_MAGIC_B = 0x0FAE1C70;
constexpr uint32_t INITIAL_START = 0xFE81AB09;
constexpr uint32_t INITIAL_END = 0xB94A231F;
constexpr uint32_t SUBSEQUENT_START = 0x0BC977EA;
constexpr uint32_t SUBSEQUENT_END = 0xF581B260;
constexpr uint32_t FRAME_START = 0x568E913F;
constexpr uint32_t FRAME_END = 0x0FAE1C70;
// Bytes of the header each span begins with: start mark at 0, next address at 4, sequence at 12,
// data bytes at 16, block count at 20 and end mark at 24, which ends at 28.
constexpr uint32_t SPAN_HEADER = 28;
// Span header plus the data-list header of a list's first span: mark at 28, block size at 32, span
// count at 36, length at 40, linked address at 44, MD5 at 52 and end mark at 68, which ends at 72.
constexpr uint32_t FIRST_HEADER = 72;

// The test hooks of one call; a torn write returns the bytes to write
// before the process dies (0: the whole call).
uint64_t hook(char kind, const std::string &path, uint64_t units = 1) {
    if (ml_disk_heap_io_hook != nullptr) ml_disk_heap_io_hook(kind);
    const char *op = kind == 'w' ? "write" : kind == 's' ? "sync" : "truncate";
    return ml_disk_kill_point(op, path.c_str(), units);
}

// Relaxed ordering is enough because the counters are independent statistics; no other data is
// published through them.
void count(ml_disk_heap *h, uint32_t i, uint64_t n = 1) {
    h->statistics->counters[i].fetch_add(n, std::memory_order_relaxed);
}

// File-layer failures: no space and no memory keep their meaning, anything
// else takes the code of the failed step.
ml_error_stack *os_error(int err, int32_t step, const char *what, const std::string &path) {
    // The code of a full disk, an exceeded quota or missing memory overrides the step code, so a
    // caller can tell a lack of resources from a broken file whichever step hit it.
    ml_error_stack *e = ml_error_stack_create_os_error(err, "%s \"%s\".", what, path.c_str());
    int32_t code = step;
    if (err == ENOSPC || err == EDQUOT) code = ML_DISK_HEAP_ERROR_NO_SPACE;
    if (err == ENOMEM) code = ML_DISK_HEAP_ERROR_NO_MEMORY;
    ml_error_stack_set_code(e, code);
    return e;
}

// Ten times the number of blocks that cover one MiB. With 4096-byte blocks, 1048575 / 4096 gives
// 255, plus 1 is 256, times 10 is 2560 blocks, or 10 MiB.
uint64_t default_growth(uint32_t block_size) { return (0xFFFFFull / block_size + 1) * 10; }

// Accepts the address equal to the file size, which is aligned but has no block behind it. Code
// that goes on to read or write there must also check that the whole range ends within the file,
// as read_span and client_write do.
bool valid_block(const ml_disk_heap *h, uint64_t a) {
    return a >= H && a <= h->file_size && (a - H) % h->block_size == 0;
}

// Picks the corruption code by whose data is damaged: a stored item costs one list, while a broken
// heap structure concerns the whole file.
int32_t structure_code(bool client) {
    return client ? ML_DISK_HEAP_ERROR_DATA_CORRUPT : ML_DISK_HEAP_ERROR_CORRUPT;
}

// Same mapping as os_error, for failures whose error was built elsewhere and needs its code set
// afterwards. A number of 0 counts as a write failure.
int32_t failure_code(int number) {
    if (number == ENOSPC || number == EDQUOT) return ML_DISK_HEAP_ERROR_NO_SPACE;
    if (number == ENOMEM) return ML_DISK_HEAP_ERROR_NO_MEMORY;
    return ML_DISK_HEAP_ERROR_WRITE;
}

// Keeps the first failed write, sync or truncation of the heap and fences
// the stores holding its file; returns e.
ml_error_stack *note_failure(ml_disk_heap *h, const char *call, int number, ml_error_stack *e) {
    // The first failure stays as the heap's reason, and ml_disk_heap_refusal repeats it for later
    // changes. The flag stays set until ml_disk_heap_change_state opens the heap again from the
    // unavailable state.
    if (!h->failed) {
        h->failed = true;
        h->failure_number = number;
        h->failure = ml_fence_describe(h->path.c_str(), call, number);
    }
    ml_fence_failed(h->path.c_str(), call, number);
    return e;
}

// Raw positioned I/O with statistics.
ml_error_stack *file_read(ml_disk_heap *h, uint64_t offset, void *buffer, uint64_t n,
                          uint64_t *got) {
    *got = 0;
    uint8_t *p = static_cast<uint8_t *>(buffer);
    // pread may return less than asked, so the loop continues from the bytes already read and
    // retries after a signal.
    while (*got < n) {
        ssize_t r = pread(h->fd, p + *got, n - *got, static_cast<off_t>(offset + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, ML_DISK_HEAP_ERROR_READ, "Error reading from file", h->path);
        }
        // End of file is not an error here: the call succeeds with *got below n. Callers that need
        // the full length compare the two themselves.
        if (r == 0) break;
        *got += static_cast<uint64_t>(r);
    }
    // One logical read is counted however many pread calls it took. Statistics are updated after
    // success, so a failed read leaves no trace in them.
    iostat_add_reads(h->io, 1, *got);
    count(h, ML_DH_READS);
    count(h, ML_DH_READ_BYTES, *got);
    if (offset == 0) count(h, ML_DH_HEADER_READS);
    return nullptr;
}

// Copies the written bytes into every read buffer they overlap.
void write_through(ml_disk_heap *h, uint64_t offset, const uint8_t *data, uint64_t n) {
    // The list of buffers is locked shared and the single buffer exclusive, in the same order
    // block_read takes them. Keeping that order everywhere prevents a deadlock between readers and
    // writers.
    std::shared_lock<std::shared_mutex> array(h->buffer_lock);
    for (ml_disk_heap_read_buffer *b : h->buffers) {
        // Cuts the write down to the part the buffer holds. A buffer of 500 bytes at 1000 and a
        // write of 600 bytes at 1200 give lo 1200 and hi 1500, so 300 bytes go to position 200 of
        // the buffer.
        uint64_t lo = std::max(offset, b->address);
        // The limit is bytes_read, not the buffer's length: bytes the first fill did not get are
        // not served from the buffer, so they need no refresh.
        uint64_t hi = std::min(offset + n, b->address + b->bytes_read);
        if (lo >= hi) continue;
        std::unique_lock<std::shared_mutex> one(b->lock);
        memcpy(b->memory + (lo - b->address), data + (lo - offset), hi - lo);
    }
}

// The failure points of the heap's file calls ("DISK_HEAP_WRITE",
// "DISK_HEAP_SYNC"): 0 to go on, else the errno value to fail with; a write
// armed with ML_FAILURE_POINT_SHORT_WRITE writes half its bytes first
// (*half set).
int injected_failure(const char *point, bool *half = nullptr) {
    uint64_t value = 0;
    // Value and set state are separate, so a point armed without a usable number still fails the
    // call, with EIO.
    if (!ml_failure_point_is_set(&value, point)) return 0;
    if (value == ML_FAILURE_POINT_SHORT_WRITE && half != nullptr) {
        *half = true;
        return EIO;
    }
    // Keeps the value in the range of errno numbers; 0 or anything from 4096 up becomes EIO,
    // because returning 0 would mean "go on".
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

ml_error_stack *file_write(ml_disk_heap *h, uint64_t offset, const void *data, uint64_t n) {
    // The check comes before the test hooks and before any byte is written, so a failed or fenced
    // heap leaves the file as it was.
    ml_error_stack *refused = ml_disk_heap_refusal(h);
    if (refused != nullptr) return refused;
    // A write of whole blocks can tear between them; the header cannot.
    const uint64_t bs = h->block_size != 0 ? h->block_size : 1;
    // A write that starts on a block boundary is offered to the hook as n / bs units. The header
    // at offset 0 lies below H and so counts as one unit.
    const bool blocks = offset >= H && (offset - H) % bs == 0;
    // The hook answers in units, so the result is multiplied back to bytes. 0 means no tear was
    // asked for, and the write runs to its normal limit.
    const uint64_t torn = hook('w', h->path, blocks ? n / bs : 1) * bs;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bool half = false;
    const int fail = torn != 0 ? 0 : injected_failure("DISK_HEAP_WRITE", &half);
    // Decides how many bytes reach the file: the torn part, all n, half of n for a short write, or
    // none for a plain injected failure. For n = 4096 an injected short write puts 2048 bytes down
    // and then reports EIO.
    const uint64_t limit = torn != 0 ? torn : fail == 0 ? n : half ? n / 2 : 0;
    uint64_t done = 0;
    // Whatever part of a failed write reached the file is the next sync's
    // to make durable (or a power cut's to keep): the heap is unsynced from
    // its first byte.
    h->unsynced = true;
    while (done < limit) {
        ssize_t r = pwrite(h->fd, p + done, limit - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            const int number = errno;
            return note_failure(
                h, "pwrite", number,
                os_error(number, ML_DISK_HEAP_ERROR_WRITE, "Error writing to file", h->path));
        }
        done += static_cast<uint64_t>(r);
    }
    // The process ends here with the partial write in the file, so a test can open the heap in the
    // state a crash at this point would leave.
    if (torn != 0) ml_disk_kill_now();
    // An injected failure takes the same way out as a real one, fence included, after its partial
    // bytes have been written.
    if (fail != 0)
        return note_failure(
            h, "pwrite", fail,
            os_error(fail, ML_DISK_HEAP_ERROR_WRITE, "Error writing to file", h->path));
    iostat_add_writes(h->io, 1, n);
    count(h, ML_DH_WRITES);
    count(h, ML_DH_WRITE_BYTES, n);
    // Buffers change after the whole write succeeded. Without this step block_read would keep
    // serving the old bytes from memory.
    write_through(h, offset, p, n);
    return nullptr;
}

ml_error_stack *file_length(ml_disk_heap *h, uint64_t *length) {
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return os_error(errno, ML_DISK_HEAP_ERROR_READ, "Unable to get the length of", h->path);
    *length = static_cast<uint64_t>(st.st_size);
    return nullptr;
}

// Zeros over [offset, offset + n), extending the file: fallocate where the
// file system has it, else written zeros. Only bytes past the size the
// header records change, so a growth refused for space fences nothing (an
// open cuts a longer file back, and the next growth zeros the range
// again); any other failure does. A growth refused for space takes no
// room: the file is cut back to offset at once (ext4 lengthens it and
// keeps the blocks as it goes), which frees every block past it; a cut
// that fails fences.
ml_error_stack *file_zero(ml_disk_heap *h, uint64_t offset, uint64_t n) {
    ml_error_stack *refused = ml_disk_heap_refusal(h);
    if (refused != nullptr) return refused;
    hook('w', h->path);
    h->unsynced = true;
    // Shared by the three ways growth can fail. It captures offset, the old end of the file,
    // because a refusal for space has to cut the file back exactly there.
    auto failure = [h, offset](const char *call, int number) {
        ml_error_stack *e =
            os_error(number, ML_DISK_HEAP_ERROR_WRITE, "Error extending file", h->path);
        if (number == ENOSPC || number == EDQUOT) {
            const int cut = ml_io_cut_back(h->fd, offset);
            if (cut == 0) return e;
            return note_failure(h, "ftruncate", cut, e);
        }
        return note_failure(h, call, number, e);
    };
    if (const int fail = injected_failure("DISK_HEAP_GROW"); fail != 0)
        return failure("fallocate", fail);
    // Mode 0 reserves the blocks and lengthens the file, and the new range reads as zeros, so no
    // data has to be written.
    if (fallocate(h->fd, 0, static_cast<off_t>(offset), static_cast<off_t>(n)) == 0) {
        iostat_add_extends(h->io, 1, n);
        return nullptr;
    }
    // Only a missing fallocate leads to the slow path below. Another error, such as a full disk,
    // is a real failure, and writing zeros would run into it again.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return failure("fallocate", errno);
    // Zeros are written from a buffer of at most 1 MiB, so a large growth does not need its full
    // size in memory.
    std::vector<uint8_t> zeros(std::min<uint64_t>(n, 1 << 20), 0);
    for (uint64_t done = 0; done < n;) {
        uint64_t k = std::min<uint64_t>(zeros.size(), n - done);
        ssize_t r = pwrite(h->fd, zeros.data(), k, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return failure("pwrite", errno);
        }
        // Advances by what pwrite accepted; a short write continues from there on the next round.
        done += static_cast<uint64_t>(r);
    }
    iostat_add_writes(h->io, 1, n);
    return nullptr;
}

// Makes what was written so far durable: the orderings a power cut must
// not undo (a record before the header naming it) put one between.
// After a failed write or sync no sync is made: its success would prove
// nothing of the pages the failed call could not write.
ml_error_stack *file_sync(ml_disk_heap *h) {
    ml_error_stack *refused = ml_disk_heap_refusal(h);
    if (refused != nullptr) return refused;
    hook('s', h->path);
    const int fail = injected_failure("DISK_HEAP_SYNC");
    // An injected failure skips fdatasync through the short-circuit, so errno is read below only
    // when the call really ran.
    if (fail != 0 || fdatasync(h->fd) != 0) {
        const int number = fail != 0 ? fail : errno;
        return note_failure(h, "fdatasync", number,
                            os_error(number, ML_DISK_HEAP_ERROR_WRITE,
                                     "Unable to sync disk heap to disk.", h->path));
    }
    // Cleared after a successful sync, which lets ml_disk_heap_flush skip the next one if nothing
    // was written in between.
    h->unsynced = false;
    count(h, ML_DH_FLUSHES);
    return nullptr;
}

// Makes the heap file's name durable: refused after a failure of the heap
// or under a fence of its file or folder; a failure is the heap's own and
// fences both (a name it was to make durable may be lost).
ml_error_stack *sync_parent(ml_disk_heap *h) {
    std::string dir = h->path;
    size_t slash = dir.rfind('/');
    // Takes the folder out of the path: "heap" gives ".", "/heap" gives "/", and "/a/b/heap" gives
    // "/a/b".
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (ml_error_stack *refused = ml_disk_heap_refusal(h)) return refused;
    // The fence of a folder is asked for with a trailing slash; the root already ends in one and
    // must not get a second.
    const std::string folder = dir == "/" ? dir : dir + "/";
    if (ml_error_stack *refused = ml_fence_check(folder.c_str())) return refused;
    hook('s', dir);
    int number = 0;
    ml_error_stack *e = ml_io_sync_folder(dir.c_str(), h->path.c_str(), &number);
    if (e == nullptr) return nullptr;
    ml_error_stack_set_code(e, failure_code(number));
    // With no errno value to record there is nothing to fence with, so the error is passed up
    // without marking the heap as failed.
    return number != 0 ? note_failure(h, "fsync of the folder", number, e) : e;
}

// One decoded block span.
struct span {
    // File offset of the span's first block; relink writes back to it.
    uint64_t address = 0;
    // Address of the following span of the same list, 0 at the last one. This chain joins the
    // pieces of one list and is separate from linked, which joins whole lists.
    uint64_t next = 0;
    // Position of the span in its list, counted from 1. Free-list records carry
    // ML_DISK_HEAP_FREE_LIST_SEQUENCE here instead, which lets read_free_list tell them from data.
    uint32_t sequence = 0;
    // Payload bytes in this span alone; list_length holds the total over the list.
    uint32_t data_bytes = 0;
    uint32_t blocks = 0;
    // Set when the sequence is 1, as the first span of a list is the one that carries the
    // data-list header. The list_ fields, linked and md5 are filled in only then.
    bool has_list = false;
    // Whether the list starts a chain or was linked behind another one; the two kinds differ on
    // disk by their pair of header marks.
    bool initial = false;
    uint32_t list_block_size = 0;
    uint32_t list_spans = 0;
    uint32_t list_length = 0;
    // First span of the next data list in the chain, 0 when there is none. The MD5 covers the
    // list's data and not this address, so it can change without a new digest.
    uint64_t linked = 0;
    uint8_t md5[16] = {};
    // Payload joined from the frames of the span's blocks, with headers and frame marks removed.
    std::vector<uint8_t> data;
};

// Payload of a list's first block: 72 bytes of headers and 8 bytes of frame marks come off. A
// 512-byte block holds 432 bytes. The block size must be above 80, or the unsigned subtraction
// wraps.
uint32_t first_capacity(uint32_t bs) { return bs - 80; }
// Payload of the first block of any other span, whose header is 28 bytes; with the 8 bytes of
// frame marks, 36 come off. A 512-byte block holds 476 bytes.
uint32_t other_first_capacity(uint32_t bs) { return bs - 36; }

// Data bytes a span of n blocks holds.
uint64_t span_capacity(uint32_t bs, uint64_t n, bool first_of_list) {
    // Blocks after the first lose only their two frame marks. With 512-byte blocks, three blocks
    // opening a list hold 432 + 2 * 504 = 1440 bytes.
    if (n == 0) return 0;
    return (first_of_list ? first_capacity(bs) : other_first_capacity(bs)) + (n - 1) * (bs - 8ull);
}

// Blocks asked for a span holding `rest` bytes.
uint64_t blocks_for(uint32_t bs, uint64_t rest, bool first_of_list) {
    uint64_t c = first_of_list ? first_capacity(bs) : other_first_capacity(bs);
    // An empty list ends here too and still takes one block, since its header needs a place.
    if (rest <= c) return 1;
    // Rounds up the bytes left after the first block. With 512-byte blocks at the start of a list,
    // 1440 bytes give 1007 / 504 + 2 = 3 blocks, and 1441 bytes give 1008 / 504 + 2 = 4. It is the
    // inverse of span_capacity.
    return (rest - 1 - c) / (bs - 8) + 2;
}

// Reads length bytes at address through the read buffers, then the file.
ml_error_stack *block_read(ml_disk_heap *h, uint64_t address, uint8_t *out, uint64_t length,
                           bool accept_short, uint64_t *got, ml_quarantine_event *event) {
    uint64_t from_buffer = 0;
    {
        // The lock covers the copy from memory and is released at the end of this block, so the
        // file read below does not hold up adding or removing buffers.
        std::shared_lock<std::shared_mutex> array(h->buffer_lock);
        for (ml_disk_heap_read_buffer *b : h->buffers) {
            // The first buffer that holds the start address serves as much as it can. A range that
            // runs past its end is completed from the file, even where another buffer holds the
            // rest.
            if (address < b->address || address >= b->address + b->bytes_read) continue;
            std::shared_lock<std::shared_mutex> one(b->lock);
            from_buffer = std::min(length, b->address + b->bytes_read - address);
            memcpy(out, b->memory + (address - b->address), from_buffer);
            b->hits.fetch_add(1);
            b->served.fetch_add(from_buffer);
            break;
        }
    }
    uint64_t n = 0;
    if (from_buffer < length) {
        ml_error_stack *e = file_read(h, address + from_buffer, out + from_buffer,
                                      length - from_buffer, &n);
        if (e != nullptr) return e;
    }
    *got = from_buffer + n;
    // The bytes read are attached before the length check, so a short read is still documented
    // with what it returned. An error while attaching is dropped, because it must not hide the
    // result of the read.
    if (event != nullptr) {
        char text[512];
        snprintf(text, sizeof text,
                 "Disk heap:            '%s'.\nAddress:               0x%016lX\nRequested Read "
                 "Length: 0x%016X\nActual Read Length:    0x%016lX\n",
                 h->description.c_str(), static_cast<unsigned long>(address),
                 static_cast<unsigned>(length), static_cast<unsigned long>(*got));
        ml_error_stack *q = ml_quarantine_event_attach(event, nullptr, nullptr, text, out, *got);
        if (q != nullptr) ml_error_stack_destroy(q);
    }
    // A short read is an error unless the caller checks *got itself, as
    // ml_disk_heap_verify_data_list_start does.
    if (*got < length && !accept_short) {
        ml_error_stack *e = ml_error_stack_create(ML_DISK_HEAP_ERROR_READ, "Bad read size.");
        ml_error_stack_push(e, "Addr %lu read %lu got %lu.", static_cast<unsigned long>(address),
                            static_cast<unsigned long>(length), static_cast<unsigned long>(*got));
        return e;
    }
    return nullptr;
}

// Decodes one frame of length len at p (block at address).
bool frame_ok(const ml_disk_heap *h, const uint8_t *p, uint32_t len, uint64_t address) {
    // The end mark sits right behind len bytes of payload, so a wrong length shows up as a missing
    // mark. Callers limit len to the capacity of the block, which keeps the read of the end mark
    // inside it: 72 + 4 + 432 + 4 = 512 for a full first block.
    return ml_load_le32(p) == FRAME_START && ml_load_le32(p + 4 + len) == FRAME_END &&
           len <= h->block_size && valid_block(h, address);
}

// Reads and checks the block span at a. client: stored item (122) or heap
// structure (121); address_errors: an invalid address is 161.
ml_error_stack *read_span(ml_disk_heap *h, uint64_t a, bool address_errors, bool client,
                          ml_quarantine_event *event, span *s) {
    const uint32_t bs = h->block_size;
    const int32_t code = structure_code(client);
    // An address given by a caller is reported as a bad address, while the same fault in a link
    // read from the file is reported as damage.
    const int32_t acode = address_errors ? ML_DISK_HEAP_ERROR_ADDRESS : code;
    if (!valid_block(h, a))
        return ml_error_stack_create(acode, "Invalid block span address %lu.",
                                     static_cast<unsigned long>(a));
    // valid_block lets the end of the file through; this rejects it, since no whole block follows.
    if (a + bs > h->file_size)
        return ml_error_stack_create(acode, "Attempt to read past end %s.", h->description.c_str());
    std::vector<uint8_t> first(bs);
    uint64_t got = 0;
    // The first block is read alone because the number of blocks in the span is stored inside it.
    ml_error_stack *e = block_read(h, a, first.data(), bs, false, &got, event);
    if (e != nullptr) return e;
    const uint8_t *p = first.data();
    s->address = a;
    s->next = ml_load_be64(p + 4);
    s->sequence = ml_load_be32(p + 12);
    s->data_bytes = ml_load_be32(p + 16);
    s->blocks = ml_load_be32(p + 20);
    // A span that names itself as next would make a walk circle, and one of zero blocks would free
    // nothing, so both are treated as damage along with wrong marks.
    if (ml_load_le32(p) != SPAN_MAGIC_A || ml_load_le32(p + 24) != SPAN_MAGIC_B || s->next == a ||
        s->blocks == 0)
        return ml_error_stack_create(code, "Invalid block_span header at %lu.",
                                     static_cast<unsigned long>(a));
    s->has_list = s->sequence == 1;
    uint32_t offset = SPAN_HEADER;
    uint32_t cap = other_first_capacity(bs);
    if (s->has_list) {
        uint32_t start = ml_load_le32(p + 28), end = ml_load_le32(p + 68);
        s->list_block_size = ml_load_be32(p + 32);
        s->list_spans = ml_load_be32(p + 36);
        s->list_length = ml_load_be32(p + 40);
        s->linked = ml_load_be64(p + 44);
        memcpy(s->md5, p + 52, 16);
        // Both marks must belong to the same kind. A start mark of one kind with the end mark of
        // the other is neither, and the header is refused.
        bool initial = start == INITIAL_START && end == INITIAL_END;
        bool subsequent = start == SUBSEQUENT_START && end == SUBSEQUENT_END;
        // Reported as damaged data whatever client says: a span with sequence 1 claims to be a
        // data list. A list linked to itself is refused for the same reason as a span that follows
        // itself.
        if ((!initial && !subsequent) || s->linked == a)
            return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                         "Invalid data_list header at %lu.",
                                         static_cast<unsigned long>(a));
        s->initial = initial;
        offset = FIRST_HEADER;
        cap = first_capacity(bs);
    }
    uint64_t remaining = s->data_bytes;
    s->data.clear();
    // Blocks are filled in order, so the first frame holds either all the data or its full
    // capacity. That is why frame lengths need not be stored.
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(remaining, cap));
    if (!frame_ok(h, p + offset, len, a))
        return ml_error_stack_create(code, "Invalid disk_block at %lu.",
                                     static_cast<unsigned long>(a));
    s->data.insert(s->data.end(), p + offset + 4, p + offset + 4 + len);
    remaining -= len;
    if (s->blocks > 1) {
        // The block count comes from the file, so the range is compared with the file size before
        // the vector is allocated. A damaged count then fails here and does not ask for a huge
        // buffer.
        uint64_t rest = uint64_t(s->blocks - 1) * bs;
        if (a + bs + rest > h->file_size)
            return ml_error_stack_create(code, "Attempt to read past end %s.",
                                         h->description.c_str());
        std::vector<uint8_t> more(rest);
        e = block_read(h, a + bs, more.data(), rest, false, &got, event);
        if (e != nullptr) return e;
        for (uint32_t i = 1; i < s->blocks; i++) {
            const uint8_t *q = more.data() + uint64_t(i - 1) * bs;
            // Later frames carry up to bs - 8 bytes. Once the data is used up the length is 0, and
            // the two marks must then stand side by side.
            uint32_t l = static_cast<uint32_t>(std::min<uint64_t>(remaining, bs - 8));
            uint64_t at = a + uint64_t(i) * bs;
            if (!frame_ok(h, q, l, at))
                return ml_error_stack_create(code, "Invalid disk_block at %lu.",
                                             static_cast<unsigned long>(at));
            s->data.insert(s->data.end(), q + 4, q + 4 + l);
            remaining -= l;
        }
    }
    // Data is left over when the block count is too small for the recorded data bytes, so the two
    // header fields contradict each other.
    if (remaining != 0)
        return ml_error_stack_create(code, "Not all block_span data read by disk_heap.");
    if (s->data.size() != s->data_bytes)
        return ml_error_stack_create(code,
                                     "Retrieved data length differ from header at address %lu.",
                                     static_cast<unsigned long>(a));
    return nullptr;
}

// Lays out a span into out: header, optional data-list header, one frame
// per block; returns the bytes up to the last frame's end magic.
struct span_plan {
    uint64_t address;
    // Blocks the span occupies in full, which may be more than build_span lays out in a prefix
    // write.
    uint32_t blocks;
    uint32_t sequence;
    // Where this span's part begins in the data of the whole list, so the spans can be built from
    // one buffer in any order.
    uint64_t data_offset;
    uint32_t data_bytes;
    uint64_t next;
};

std::vector<uint8_t> build_span(uint32_t bs, const span_plan &sp, const uint8_t *data,
                                const span *list, uint32_t lay_blocks = 0) {
    // lay_blocks: lay out only the first blocks (a prefix write).
    if (lay_blocks == 0 || lay_blocks > sp.blocks) lay_blocks = sp.blocks;
    // Starts as zeros, so the gap behind a frame that is not full holds zeros wherever a further
    // block follows in the same write.
    std::vector<uint8_t> out(uint64_t(lay_blocks) * bs, 0);
    uint8_t *p = out.data();
    ml_store_le32(p, SPAN_MAGIC_A);
    ml_store_be64(p + 4, sp.next);
    ml_store_be32(p + 12, sp.sequence);
    ml_store_be32(p + 16, sp.data_bytes);
    // The full block count is recorded even for a prefix write, because the blocks that are not
    // rewritten still belong to the span.
    ml_store_be32(p + 20, sp.blocks);
    ml_store_le32(p + 24, SPAN_MAGIC_B);
    uint32_t offset = SPAN_HEADER, cap = other_first_capacity(bs);
    // A list header is passed for the first span of a data list and left out for later spans and
    // free-list records. It moves the frame from offset 28 to 72 and makes the first payload
    // smaller.
    if (list != nullptr) {
        ml_store_le32(p + 28, list->initial ? INITIAL_START : SUBSEQUENT_START);
        ml_store_be32(p + 32, bs);
        ml_store_be32(p + 36, list->list_spans);
        ml_store_be32(p + 40, list->list_length);
        ml_store_be64(p + 44, list->linked);
        memcpy(p + 52, list->md5, 16);
        ml_store_le32(p + 68, list->initial ? INITIAL_END : SUBSEQUENT_END);
        offset = FIRST_HEADER;
        cap = first_capacity(bs);
    }
    uint64_t remaining = sp.data_bytes;
    const uint8_t *d = data + sp.data_offset;
    uint64_t end = 0;
    for (uint32_t i = 0; i < lay_blocks; i++) {
        uint8_t *q = p + uint64_t(i) * bs + (i == 0 ? offset : 0);
        uint32_t c = i == 0 ? cap : bs - 8;
        // With a prefix write remaining stays above 0 after the last block laid out; the rest of
        // the data is already in the blocks behind it.
        uint32_t l = static_cast<uint32_t>(std::min<uint64_t>(remaining, c));
        ml_store_le32(q, FRAME_START);
        // An empty list may come with a null data pointer, which must not reach memcpy even for
        // zero bytes.
        if (l != 0) memcpy(q + 4, d, l);
        ml_store_le32(q + 4 + l, FRAME_END);
        d += l;
        remaining -= l;
        end = static_cast<uint64_t>(q + 8 + l - p);
    }
    // Drops the unused tail of the last block. A first span with 100 bytes of data in one block
    // ends at 72 + 8 + 100 = 180, so 180 bytes are written and the rest of the block keeps its old
    // content.
    out.resize(end);
    return out;
}

ml_error_stack *client_write(ml_disk_heap *h, uint64_t address, const std::vector<uint8_t> &b,
                             bool client) {
    // Writes must stay inside the recorded file size. The file gets longer through grow, which
    // updates the size first, so a write past the end means a wrong address.
    if (!valid_block(h, address) || address + b.size() > h->file_size)
        return ml_error_stack_create(structure_code(client), "Invalid block span address %lu.",
                                     static_cast<unsigned long>(address));
    return file_write(h, address, b.data(), b.size());
}

// Returns the in-memory header fields to an empty heap of the given size, without writing the
// file. The block size must be set before this call, because the default growth divides by it.
void reset_header(ml_disk_heap *h, uint64_t real_size) {
    h->version = ML_DISK_HEAP_VERSION;
    h->growth_blocks = h->configured_growth_blocks != 0
                           ? h->configured_growth_blocks
                           : static_cast<uint32_t>(default_growth(h->block_size));
    h->file_size = real_size;
    h->first_data_list = 0;
    h->current_free_list_address = 0;
    h->allocated_blocks = h->initial_data_lists = h->subsequent_data_lists = 0;
    h->data_bytes = h->slack_bytes = h->free_list_count = 0;
}

ml_error_stack *read_header(ml_disk_heap *h, uint32_t expected_block_size, uint64_t real,
                            ml_log *log) {
    uint8_t b[H];
    uint64_t got = 0;
    // Reads straight from the file and not through the buffers, since this decides whether the
    // file can be used.
    ml_error_stack *e = file_read(h, 0, b, H, &got);
    if (e != nullptr) return e;
    if (got < H) return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Disk heap header is short.");
    uint8_t md5[16];
    // The digest covers the first 108 bytes and is stored right behind them, at 108 to 123. It is
    // compared before a single field is trusted to mean something.
    sf_md5_digest(b, 108, md5);
    if (memcmp(md5, b + 108, 16) != 0) {
        reset_header(h, real);
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Internal reference #ED281674.");
        ml_error_stack_push(e, "Corrupt disk heap header.");
        return e;
    }
    uint32_t block_size = ml_load_be32(b + 8);
    uint32_t growth = ml_load_be32(b + 12);
    uint64_t current = ml_load_be64(b + 32);
    // A current free-list address of 0 marks a header without usable free space tracking, which a
    // finished creation does not leave; it is refused like a wrong mark.
    if (ml_load_be32(b) != ML_DISK_HEAP_MAGIC1 || ml_load_be32(b + 88) != ML_DISK_HEAP_MAGIC2 ||
        current == 0) {
        reset_header(h, real);
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Internal reference #F515FB8E.");
        ml_error_stack_push(e, "Corrupt disk heap header.");
        return e;
    }
    // Every block address depends on the block size, so a different one makes the file unreadable
    // for this handle. The separate code lets ml_disk_heap_change_state close the file again.
    if (block_size != expected_block_size) {
        reset_header(h, real);
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_BLOCK_SIZE,
                                     "Disk block size mismatches. Stored size %u, expected %u.",
                                     block_size, expected_block_size);
    }
    uint64_t recorded = ml_load_be64(b + 16);
    // The recorded size must itself be a possible end of file, at least H and on a block boundary,
    // before it is used to cut anything. A value that fails this falls through to the size
    // mismatch below.
    if (recorded < real && recorded >= H && (recorded - H) % block_size == 0) {
        // A growth cut short by a crash: the file was extended, the header
        // naming the new size was not written. Nothing is stored past the
        // recorded size before the header records it, so the file is cut
        // back to it.
        ml_log_printf(log, ml_log_level::Warning, __FILE__, "", __LINE__,
                      "%s is %lu bytes long, its header records %lu: the part past it, left by "
                      "an interrupted growth, is cut off.",
                      h->path.c_str(), static_cast<unsigned long>(real),
                      static_cast<unsigned long>(recorded));
        e = ml_disk_heap_truncate(h, recorded);
        if (e != nullptr) return e;
        real = recorded;
    }
    // Reached with a file shorter than recorded, or with a recorded size that was not fit to cut
    // back to. Stored blocks may be gone, so the header is not used.
    if (recorded != real) {
        reset_header(h, real);
        return ml_error_stack_create(
            ML_DISK_HEAP_ERROR_CORRUPT,
            "Disk heap size mismatch. disk file size %lu, recorded file size %lu.",
            static_cast<unsigned long>(real), static_cast<unsigned long>(recorded));
    }
    // The version read is kept and written back by ml_disk_heap_write_header, so opening a file
    // does not change its version.
    h->version = ml_load_be32(b + 4);
    h->growth_blocks = growth != 0 ? growth : static_cast<uint32_t>(default_growth(block_size));
    // A growth given to ml_disk_heap_new wins over the stored one and replaces it in the file with
    // the next header write.
    if (h->configured_growth_blocks != 0) h->growth_blocks = h->configured_growth_blocks;
    h->file_size = recorded;
    h->first_data_list = ml_load_be64(b + 24);
    h->current_free_list_address = current;
    h->allocated_blocks = ml_load_be64(b + 40);
    h->initial_data_lists = ml_load_be64(b + 48);
    h->subsequent_data_lists = ml_load_be64(b + 56);
    h->data_bytes = ml_load_be64(b + 64);
    h->slack_bytes = ml_load_be64(b + 72);
    h->free_list_count = ml_load_be64(b + 80);
    return nullptr;
}

// Builds a record in memory without entries. With 0 blocks it is a placeholder of capacity 0, into
// which free_list_insert adds nothing and which close and flush do not write.
ml_disk_heap_free_list *new_free_list(uint32_t bs, uint64_t address, uint32_t blocks,
                                      uint64_t next) {
    auto *f = new ml_disk_heap_free_list;
    f->address = address;
    f->blocks = blocks;
    f->capacity = ml_disk_heap_free_list_capacity(bs, blocks);
    f->next = next;
    return f;
}

ml_error_stack *bad_free_list(const char *reference) {
    ml_error_stack *e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "%s", reference);
    ml_error_stack_push(e, "Bad free_list deserialisation");
    return e;
}

// Whether a free_list record at a whose entry count gives `used` payload
// bytes (count to digest) can fail its digest because a write of it in
// place was torn: the part holding the count is one version, so the tear
// lies past the count and within the digested bytes, at a sector boundary
// (512 bytes, the smallest unit a device writes whole).
bool tear_possible(uint32_t bs, uint64_t a, uint64_t used) {
    // Maps a payload position to its place in the file. The first block holds payload from offset
    // 32, behind the 28-byte header and the frame mark; later blocks hold it from offset 4.
    auto at = [&](uint64_t k) {  // the file offset of payload byte k
        const uint64_t first = bs - 36;
        if (k < first) return a + 32 + k;
        k -= first;
        return a + (1 + k / (bs - 8)) * bs + 4 + k % (bs - 8);
    };
    // Compares the sectors of the first and the last digested byte. For a record at 8192 with
    // large blocks, 100 used bytes run from 8224 to 8323, both in sector 16, so no tear explains a
    // bad digest; 500 used bytes end at 8723 in sector 17, so a tear can.
    return at(used - 1) / 512 > at(0) / 512;
}

// Reads and checks the free_list record at a. With `dropped` given, a
// record whose digest fails where a torn write can have failed it and
// whose frame, block count and next link hold (a write in place torn by a
// power cut: every version of the record has the same frame, count and
// link, only its entries and digest differ) is returned without entries
// and *dropped set: the space it listed is leaked, never handed out twice.
ml_error_stack *read_free_list(ml_disk_heap *h, uint64_t a, ml_disk_heap_free_list **out,
                               bool *dropped = nullptr) {
    *out = nullptr;
    if (dropped != nullptr) *dropped = false;
    const uint32_t bs = h->block_size;
    if (!valid_block(h, a))
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Invalid free_list address.");
    span s;
    ml_error_stack *e = read_span(h, a, false, false, nullptr, &s);
    if (e != nullptr) return e;
    // A record is a single span, so the span's next field must be 0. The link to the next record
    // is part of the payload, where the digest covers it.
    if (s.next != 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Invalid block_span header at %lu.",
                                     static_cast<unsigned long>(a));
    // Stops a data span from being read as a list of free blocks when a link points to the wrong
    // place; its bytes would otherwise be handed out as addresses.
    if (s.sequence != ML_DISK_HEAP_FREE_LIST_SEQUENCE)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                     "Attempted to read non-free_list block_span as free_list.");
    if (s.data.size() != s.data_bytes || s.data.size() < 16)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                     "Invalid data size while reading free_list.");
    // Payload layout: entry count at 0, block count at 4, next record at 8, then 12 bytes per
    // entry (address and blocks), then the MD5. Three entries end at 52 and the digest at 68.
    const uint8_t *p = s.data.data();
    uint32_t e_count = ml_load_be32(p);
    uint32_t n = ml_load_be32(p + 4);
    uint64_t next = ml_load_be64(p + 8);
    uint32_t capacity = ml_disk_heap_free_list_capacity(bs, s.blocks);
    // The count is checked before the digest so that it bounds the bytes read.
    if (e_count > capacity || 16 + 12ull * e_count + 16 > s.data.size())
        return bad_free_list("Internal reference #E6C020E9.");
    uint8_t md5[16];
    sf_md5_digest(p, 16 + 12ull * e_count, md5);
    const bool digest_ok = memcmp(md5, p + 16 + 12ull * e_count, 16) == 0;
    // A bad digest is accepted only for a caller that asked about dropped records and only where a
    // torn write can explain it; otherwise it is damage.
    if (!digest_ok && (dropped == nullptr || !tear_possible(bs, a, 16 + 12ull * e_count + 16)))
        return bad_free_list("Internal reference #56476524.");
    if (n != s.blocks) return bad_free_list("Internal reference #E6C020E9.");
    // Catches a record that links to itself. Longer loops are stopped by the record count in
    // walk_free_lists and ml_disk_heap_allocate.
    if (next == a)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Freelist circular reference");
    if (next != 0 && !valid_block(h, next))
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Invalid free_list next block.");
    ml_disk_heap_free_list *f = new_free_list(bs, a, s.blocks, next);
    // Returns before the entries are looked at, since none of them can be relied on. The record
    // keeps its address, size and link, so the chain stays whole.
    if (!digest_ok) {
        *dropped = true;
        *out = f;
        return nullptr;
    }
    // Entries must come in ascending order without overlap; the end of the previous entry is the
    // lowest address the next one may have. free_list_insert relies on this order.
    uint64_t previous_end = 0;
    for (uint32_t i = 0; i < e_count; i++) {
        uint64_t ea = ml_load_be64(p + 16 + 12ull * i);
        uint32_t ec = ml_load_be32(p + 24 + 12ull * i);
        const char *bad = nullptr;
        if (!valid_block(h, ea)) bad = "Internal reference #1D2BF407.";
        else if (ec == 0 || ec > h->file_size || ea + uint64_t(ec) * bs > h->file_size)
            bad = "Internal reference #2A7B9C73.";
        else if (ea < previous_end)
            bad = "Internal reference #2A7B9C73.";
        if (bad != nullptr) {
            delete f;
            return bad_free_list(bad);
        }
        // Neighbouring entries are joined while loading, unless their sum would not fit 32 bits.
        // The list in memory can thus be shorter than the stored one.
        if (!f->entries.empty() && ea == previous_end &&
            uint64_t(f->entries.back().blocks) + ec <= UINT32_MAX)
            f->entries.back().blocks += ec;
        else
            f->entries.push_back({ea, ec});
        previous_end = ea + uint64_t(ec) * bs;
    }
    count(h, ML_DH_FREE_LIST_READS);
    // Every frame of the record was just checked, so the next write may stop after the part that
    // changed. written_used keeps the stored length, not the joined one, because the old entries
    // up to there must be overwritten.
    f->written_whole = true;
    f->written_used = 16 + 12ull * e_count + 16;
    *out = f;
    return nullptr;
}

// NOT_ADDED without an error means the record is full, and the caller has to find another place
// for the span.
enum insert_result { NOT_ADDED, ADDED };

ml_error_stack *overlap() {
    return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                 "Overlapping spans in disk heap free list.");
}

// Adds c free blocks at b to the sorted entries, joining them with neighbours that touch. Joining
// needs no slot; a new entry is made only while one slot stays spare, so a record of capacity 10
// stops taking new entries at 9. An overlap means blocks were freed twice and is reported as
// corruption.
ml_error_stack *free_list_insert(ml_disk_heap_free_list *f, uint32_t bs, uint64_t b, uint32_t c,
                                 insert_result *r) {
    *r = NOT_ADDED;
    auto &v = f->entries;
    const uint64_t e = v.size();
    const uint64_t span_end = b + uint64_t(c) * bs;
    if (e == 0) {
        if (f->capacity > 1) {
            v.push_back({b, c});
            *r = ADDED;
        }
        return nullptr;
    }
    const ml_disk_heap_free_entry &last = v.back();
    // Strictly behind the last entry, so it can be appended without a search. A span that starts
    // exactly at the last end goes into the loop, where it is joined.
    if (b > last.address + uint64_t(last.blocks) * bs) {
        if (e + 1 < f->capacity) {
            v.push_back({b, c});
            *r = ADDED;
        }
        return nullptr;
    }
    for (size_t i = 0; i < v.size(); i++) {
        ml_disk_heap_free_entry &E = v[i];
        uint64_t E_end = E.address + uint64_t(E.blocks) * bs;
        // The span ends where this entry begins, so the entry grows downwards. With 512-byte
        // blocks, freeing 2 blocks at 1024 in front of an entry of 3 blocks at 2048 leaves one
        // entry of 5 blocks at 1024.
        if (E.address == span_end) {
            if (uint64_t(E.blocks) + c <= UINT32_MAX) {
                E.address = b;
                E.blocks += c;
                *r = ADDED;
            } else if (e + 1 < f->capacity) {
                v.insert(v.begin() + static_cast<long>(i), {b, c});
                *r = ADDED;
            }
            return nullptr;
        }
        if (b == E_end) {
            // The sum is checked against 32 bits, the width of the stored count. When it does not
            // fit, the span gets an entry of its own next to its neighbour.
            if (uint64_t(E.blocks) + c <= UINT32_MAX) {
                E.blocks += c;
                if (i + 1 < v.size()) {
                    ml_disk_heap_free_entry &N = v[i + 1];
                    // The next entry must not start inside the added span. The growth is undone
                    // first, so the entry is as before when the overlap is reported.
                    if (N.address < span_end) {
                        E.blocks -= c;
                        return overlap();
                    }
                    // The span filled the gap between two entries, so the three become one. With
                    // 512-byte blocks, entries of 2 blocks at 1024 and 1 block at 3072 turn into 5
                    // blocks at 1024 when the 2 blocks at 2048 come back.
                    if (N.address == span_end && uint64_t(E.blocks) + N.blocks <= UINT32_MAX) {
                        E.blocks += N.blocks;
                        v.erase(v.begin() + static_cast<long>(i) + 1);
                    }
                }
                *r = ADDED;
            } else if (e + 1 < f->capacity) {
                if (i + 1 < v.size() && v[i + 1].address < span_end) return overlap();
                v.insert(v.begin() + static_cast<long>(i) + 1, {b, c});
                *r = ADDED;
            }
            return nullptr;
        }
        // Neither touching case applied, so a shared range means that part of the span is already
        // listed as free.
        if (b < E_end && E.address < span_end) return overlap();
        // First entry beyond the span: because the entries are sorted, this position keeps the
        // order, and later entries cannot touch it.
        if (E.address > span_end) {
            if (e + 1 < f->capacity) {
                v.insert(v.begin() + static_cast<long>(i), {b, c});
                *r = ADDED;
            }
            return nullptr;
        }
    }
    // The span starts no later than the end of the last entry, so at the last entry it must touch,
    // overlap or lie in front, and each of these returned above.
    ML_FAIL("Unexpected fall through on loop");
    return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Unexpected fall through on loop");
}

// Prefers an entry of exactly w blocks, which disappears without leaving a remainder. The list
// must not be empty, since the fallback is an index. Entries of 5, 2 and 9 blocks give index 1 for
// w = 2; for w = 4 the policies give index 0 (first) or 2 (largest).
size_t choose_entry(const ml_disk_heap_free_list *f, uint32_t w, ml_disk_heap_policy policy) {
    for (size_t i = 0; i < f->entries.size(); i++)
        if (f->entries[i].blocks == w) return i;
    // The first entry has the lowest address. It may be smaller than w, in which case the caller
    // gets part of what it wanted and asks again.
    if (policy == ML_DH_EXACT_OR_FIRST) return 0;
    size_t best = 0;
    // The strict comparison keeps the earlier entry among equal ones.
    for (size_t i = 1; i < f->entries.size(); i++)
        if (f->entries[i].blocks > f->entries[best].blocks) best = i;
    return best;
}

// Lengthens the file by the effective growth and records the new size in the header. With insert
// set the new blocks go into the current free-list record; without it the caller decides what they
// are used for.
ml_error_stack *grow(ml_disk_heap *h, ml_log *log, bool insert) {
    (void)log;
    if (insert)
        ML_ASSERT(h->current_free_list->entries.size() + 1 < h->current_free_list->capacity ||
                      h->current_free_list->entries.empty(),
                  "Attempt to extend disk heap with full free list.");
    uint64_t d = uint64_t(h->effective_growth_blocks) * h->block_size;
    // A growth of 0 blocks would let a caller ask for space forever, and a sum that wraps would
    // give a size below the present one.
    if (d == 0 || h->file_size + d < h->file_size)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Disk heap %s is too small.",
                                     h->path.c_str());
    uint64_t old = h->file_size;
    ml_error_stack *e = file_zero(h, old, d);
    if (e != nullptr) {
        ml_error_stack_push(e, "Internal reference #60DF7E4A.");
        return e;
    }
    uint64_t real = 0;
    e = file_length(h, &real);
    if (e != nullptr) return e;
    // The header must match the file length exactly on the next open, so the real length is
    // checked before the new size is adopted.
    if (real != old + d)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_WRITE,
                                     "Incorrect file size after zeroing data.");
    // The longer file is durable before the header records its size: an
    // open cuts a file longer than its header back, but a header recording
    // more than the file holds would be damage.
    e = file_sync(h);
    if (e != nullptr) return e;
    // Raised only after the sync, and before the new blocks are listed or written: valid_block and
    // client_write judge addresses by this size.
    h->file_size = old + d;
    if (insert) {
        insert_result r;
        e = free_list_insert(h->current_free_list, h->block_size, old, h->effective_growth_blocks,
                             &r);
        if (e != nullptr) return e;
        if (r != ADDED)
            return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                         "Unable to insert span in free list.");
    }
    return ml_disk_heap_write_header(h, log);
}

// Every change's first check: writable, and neither failed nor fenced.
ml_error_stack *not_writable(const ml_disk_heap *h, const char *text) {
    // The state is tested again after the assertion, so that the refusal does not rest on the
    // assertion alone and the caller gets an error it can pass on.
    ML_ASSERT(h->state == ML_DISK_HEAP_WRITABLE, "%s", text);
    if (h->state == ML_DISK_HEAP_WRITABLE) return ml_disk_heap_refusal(h);
    return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "%s", text);
}

void record_statistics(ml_disk_heap *h, uint64_t blocks, uint64_t spans) {
    // Lists below the threshold are left out, so small lists that fit one span do not blur the
    // figures on fragmentation.
    if (blocks < h->statistics->threshold) return;
    count(h, ML_DH_LISTS_CONSIDERED);
    count(h, ML_DH_LIST_BLOCKS, blocks);
    count(h, ML_DH_LIST_SPANS, spans);
    auto &mn = h->statistics->counters[ML_DH_MIN_SPANS];
    uint64_t cur = mn.load();
    // 0 stands for "no value yet" and is replaced by the first count. A failed exchange reloads
    // cur, so the loop ends as soon as another thread has stored a smaller value.
    while ((cur == 0 || spans < cur) && !mn.compare_exchange_weak(cur, spans)) {
    }
    auto &mx = h->statistics->counters[ML_DH_MAX_SPANS];
    cur = mx.load();
    while (spans > cur && !mx.compare_exchange_weak(cur, spans)) {
    }
    uint32_t bucket = 0;
    // Buckets double in width: 1 span goes to 0, 2 to 1, 3 and 4 to 2, 5 to 8 to 3. For 6 spans
    // the tests against 2 and 4 fail and 8 holds, giving bucket 3; from 65 spans on it is bucket
    // 7.
    if (spans > 1) {
        bucket = 7;
        for (uint32_t b = 1; b <= 7; b++)
            if (spans <= (1ull << b)) {
                bucket = b;
                break;
            }
    }
    h->statistics->distribution[bucket].fetch_add(1);
}

// Plans and writes the spans of one data list; the first span is written
// last. The address is returned once the first span is written, even when
// a later step fails; a failure before gives back the blocks of the plan
// (nothing durable names them: the list's first span never reached the
// file) and reports no address, so that no caller frees a list by reading
// blocks it never wrote.
ml_error_stack *store_list(ml_disk_heap *h, ml_log *log, const uint8_t *data, uint64_t length,
                           bool initial, uint64_t linked, uint64_t *address) {
    const uint32_t bs = h->block_size;
    *address = 0;
    ML_ASSERT(linked <= h->file_size, "Bad linked address.");
    // The list length is stored in 32 bits, so a longer list could not be described by its header.
    if (length > UINT32_MAX)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS,
                                     "Data block length must be %u or less.", UINT32_MAX);
    std::vector<span_plan> plan;
    uint64_t placed = 0;
    uint64_t total_blocks = 0;
    ml_error_stack *e = nullptr;
    // The body runs at least once, so an empty list also gets a span to carry its header.
    do {
        bool first = plan.empty();
        uint64_t want = blocks_for(bs, length - placed, first);
        uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(want, UINT32_MAX));
        uint64_t a = 0;
        uint32_t n = 0;
        // Each grant is written to the free list at once, so the blocks are already off the stored
        // list when data goes into them. A grant may be smaller than w, and the loop then
        // continues with another span.
        e = ml_disk_heap_allocate(h, log, w, ML_DH_EXACT_OR_FIRST, true, &a, &n);
        if (e != nullptr) break;
        ML_ASSERT(n != 0 && n <= w, "All blocks should be pre-allocated.");
        if (n == 0 || n > w) {
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "All blocks should be pre-allocated.");
            break;
        }
        // With 512-byte blocks, 2000 bytes ask for 5 blocks. If 3 are granted, the first span
        // takes 1440 bytes; the other 560 ask for 2 blocks, and a second span holds them.
        uint64_t holds = std::min<uint64_t>(span_capacity(bs, n, first), length - placed);
        // Sequence numbers start at 1, and read_span takes 1 as the sign that a data-list header
        // follows, so the numbering is part of the format.
        span_plan sp{a, n, static_cast<uint32_t>(plan.size() + 1), placed,
                     static_cast<uint32_t>(holds), 0};
        // The next address becomes known with the following grant, which is why the whole plan is
        // made before a span is written.
        if (!plan.empty()) plan.back().next = a;
        plan.push_back(sp);
        placed += holds;
        total_blocks += n;
    } while (placed < length);
    auto give_back = [&](ml_error_stack *failure) {
        for (const span_plan &sp : plan) {
            ml_error_stack *f = ml_disk_heap_free_span(h, log, sp.address, sp.blocks);
            if (f != nullptr) {
                ml_error_stack_destroy(f);  // the blocks leak until a repair
                continue;
            }
            // The allocation had counted these blocks. The subtraction is limited to the counter,
            // since an unsigned value below 0 would become huge.
            h->allocated_blocks -= std::min<uint64_t>(h->allocated_blocks, sp.blocks);
        }
        return failure;
    };
    if (e != nullptr) return give_back(e);
    span list;
    list.initial = initial;
    list.list_spans = static_cast<uint32_t>(plan.size());
    list.list_length = static_cast<uint32_t>(length);
    list.linked = linked;
    // The digest covers the data of the whole list, not a single span, and is stored in the first
    // span.
    sf_md5_digest(data, length, list.md5);
    // Runs from the last span down to index 1. The first span makes the others reachable, so it
    // must not be in the file before them.
    for (size_t i = plan.size(); i-- > 1;) {
        e = client_write(h, plan[i].address, build_span(bs, plan[i], data, nullptr), true);
        if (e != nullptr) return give_back(e);
    }
    e = client_write(h, plan[0].address, build_span(bs, plan[0], data, &list), true);
    if (e != nullptr) return give_back(e);
    *address = plan[0].address;
    if (initial)
        h->initial_data_lists++;
    else
        h->subsequent_data_lists++;
    // Remembers the first list stored while none is set; ml_disk_heap_get_first and
    // ml_disk_heap_overwrite_first work on it.
    if (h->first_data_list == 0) h->first_data_list = plan[0].address;
    h->data_bytes += length;
    // Slack is what the blocks take beyond the data, headers and frame marks included: 100 bytes
    // in one 512-byte block count as 412.
    for (const span_plan &sp : plan) h->slack_bytes += uint64_t(sp.blocks) * bs - sp.data_bytes;
    // The list is already readable at this point. A failure to write the header is returned
    // together with the address, so the caller still knows where the list is.
    e = ml_disk_heap_write_header(h, log);
    record_statistics(h, total_blocks, plan.size());
    return e;
}

// Reads the whole data list at a (client data). The bound on its spans is
// the header's span count; the length is checked against what the file can
// hold before it is allocated.
ml_error_stack *read_list(ml_disk_heap *h, uint64_t a, bool address_errors,
                          ml_quarantine_event *event, std::vector<uint8_t> *out,
                          uint64_t *linked,
                          std::vector<ml_disk_heap_span_record> *records = nullptr) {
    span s;
    ml_error_stack *e = read_span(h, a, address_errors, true, event, &s);
    if (e != nullptr) return e;
    // The first span is recorded before the list header is judged, so a caller collecting spans
    // sees it even when the list is refused.
    if (records != nullptr)
        records->push_back({a, s.blocks, s.data_bytes, s.has_list, s.initial});
    if (!s.has_list) {
        e = ml_error_stack_create(
            address_errors ? ML_DISK_HEAP_ERROR_ADDRESS : ML_DISK_HEAP_ERROR_DATA_CORRUPT,
            "Internal reference #15E80E66.");
        ml_error_stack_push(e, "No data_list information found in first block_span");
        return e;
    }
    // The header fields are checked against each other and against the file before memory is
    // reserved: a single span must hold the whole length, and there cannot be more spans than the
    // file has blocks.
    if (s.list_spans == 0 || s.list_length > h->file_size || s.data_bytes > s.list_length ||
        (s.list_spans == 1 && s.data_bytes != s.list_length) ||
        s.list_spans > h->file_size / h->block_size)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                     "Invalid data_list header at %lu.",
                                     static_cast<unsigned long>(a));
    out->clear();
    out->reserve(s.list_length);
    out->insert(out->end(), s.data.begin(), s.data.end());
    uint64_t next = s.next;
    uint32_t spans = 1;
    while (next != 0) {
        // A chain that loops or runs into another list ends after the number of spans the header
        // gives.
        if (spans >= s.list_spans)
            return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                         "Too many block spans in data list at %lu.",
                                         static_cast<unsigned long>(a));
        span t;
        // This address comes from a link in the file, so a bad one is damage to the data and not a
        // wrong argument of the caller.
        e = read_span(h, next, false, true, event, &t);
        if (e != nullptr) return e;
        if (t.has_list)
            return ml_error_stack_create(
                ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                "Unexpected data list header found in subsequent block span.");
        // Checked before the bytes are appended, so the result cannot grow past the length that
        // was reserved.
        if (out->size() + t.data.size() > s.list_length) {
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                      "Internal reference #7F74B0E8.");
            ml_error_stack_push(e, "Too much data retrieved for data-list");
            return e;
        }
        out->insert(out->end(), t.data.begin(), t.data.end());
        if (records != nullptr) records->push_back({next, t.blocks, t.data_bytes, false, false});
        next = t.next;
        spans++;
    }
    // The comparison of length and digest also catches a chain that ended too early, since the
    // loop itself stops quietly at a next address of 0.
    uint8_t md5[16];
    sf_md5_digest(out->data(), out->size(), md5);
    if (out->size() != s.list_length || memcmp(md5, s.md5, 16) != 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                     "Disk heap discovered user data with an incorrect checksum.");
    *linked = s.linked;
    return nullptr;
}

// Deletes the spans of one data list from a, following next addresses, at
// most `bound` spans.
ml_error_stack *delete_spans(ml_disk_heap *h, ml_log *log, uint64_t a, bool address_errors,
                             uint64_t bound) {
    const uint32_t bs = h->block_size;
    uint64_t spans = 0;
    while (a != 0) {
        // The test counts the span as it goes, so a bound of 0 refuses even the first one.
        if (spans++ >= bound)
            return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                         "Too many block spans in data list at %lu.",
                                         static_cast<unsigned long>(a));
        span s;
        ml_error_stack *e = read_span(h, a, address_errors, true, nullptr, &s);
        if (e != nullptr) return e;
        // The header of the first span knows the exact number of spans, so it replaces the
        // caller's bound. A walk that starts at a later span, as ml_disk_heap_overwrite does,
        // keeps the bound it was given.
        if (spans == 1 && s.has_list) bound = s.list_spans;
        if (spans > 1 && s.has_list)
            return ml_error_stack_create(
                ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                "Unexpected data list header found in subsequent block span.");
        // Puts the blocks on the free list in memory. The contents of the span were read before,
        // so its next address is still at hand after the blocks are given up.
        e = ml_disk_heap_free_span(h, log, a, s.blocks);
        if (e != nullptr) return e;
        if (s.has_list) {
            std::vector<uint8_t> zeros(bs, 0);
            // Clears the header of the list's first block, so that the old address no longer reads
            // as the start of a list.
            e = file_write(h, a, zeros.data(), bs);
            if (e != nullptr) return e;
        }
        // The counters come from the header and are limited at 0, so a count that was already too
        // low does not wrap around.
        h->allocated_blocks -= std::min<uint64_t>(h->allocated_blocks, s.blocks);
        uint64_t slack = uint64_t(s.blocks) * bs - s.data_bytes;
        h->slack_bytes -= std::min(h->slack_bytes, slack);
        h->data_bytes -= std::min<uint64_t>(h->data_bytes, s.data_bytes);
        if (s.has_list) {
            uint64_t &kind = s.initial ? h->initial_data_lists : h->subsequent_data_lists;
            if (kind > 0) kind--;
            // The address is forgotten with the list; the next list stored takes its place as the
            // first one.
            if (a == h->first_data_list) h->first_data_list = 0;
        }
        // Written after each span, so an interruption leaves counters that match the spans removed
        // up to then.
        e = ml_disk_heap_write_header(h, log);
        if (e != nullptr) return e;
        // Addresses after the first are links read from the file, and a bad one is then reported
        // as damage.
        address_errors = false;
        a = s.next;
    }
    return nullptr;
}

// Sets the linked address of the data list whose first span s was read:
// only the span's first block is written (the data-list header lies in it
// and the rest stays as it is), so the change is one block, whole or not
// at all.
ml_error_stack *relink(ml_disk_heap *h, span &s, uint64_t linked) {
    s.linked = linked;
    // Repeats the span as it was read: same blocks, same data length and same next address, so the
    // first block comes out unchanged apart from the linked address. The old MD5 stays right
    // because it does not cover the link.
    span_plan sp{s.address, s.blocks, 1, 0, s.data_bytes, s.next};
    return client_write(h, s.address, build_span(h->block_size, sp, s.data.data(), &s, 1), true);
}

}  // namespace

ml_error_stack *ml_disk_heap_refusal(const ml_disk_heap *h) {
    ml_error_stack *e = nullptr;
    // The heap's own failure is answered before the fence, so the message names the call that
    // broke it and the code keeps "no space" apart from other write errors. A null result means
    // changes may go ahead.
    if (h->failed) {
        e = ml_fence_refusal(h->failure.c_str(), h->failure_number);
        ml_error_stack_set_code(e, failure_code(h->failure_number));
    } else {
        e = ml_fence_check(h->path.c_str());
        if (e != nullptr) ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_WRITE);
    }
    return e;
}

// Entries a record of this many blocks can hold. Each block loses 8 bytes to frame marks; 60 more
// go to the span header (28), the fixed fields (16) and the digest (16), and an entry takes 12.
// One 512-byte block gives (504 - 60) / 12 = 37.
uint32_t ml_disk_heap_free_list_capacity(uint32_t block_size, uint32_t blocks) {
    if (blocks == 0) return 0;
    uint64_t room = uint64_t(blocks) * (block_size - 8);
    // Too small even for a record without entries; the test also keeps the subtraction below from
    // wrapping.
    if (room < 60) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((room - 60) / 12, UINT32_MAX));
}

void ml_disk_heap_check(const ml_disk_heap *h, uint32_t strength) {
    (void)strength;
    ML_ASSERT(h != nullptr, "Disk heap NULL.");
    // Repeats the null test after the assertion, so the fields are not touched through a null
    // pointer.
    if (h == nullptr) return;
    ML_ASSERT(h->magic1 == ML_DISK_HEAP_MAGIC1, "Disk heap MAG1 incorrect.");
    ML_ASSERT(h->magic2 == ML_DISK_HEAP_MAGIC2, "Disk heap MAG2 incorrect.");
    ML_ASSERT(h->state == ML_DISK_HEAP_UNAVAILABLE || h->state == ML_DISK_HEAP_READABLE ||
                  h->state == ML_DISK_HEAP_WRITABLE,
              "Bad state value %d", static_cast<int>(h->state));
}

// Creates a handle without touching the file: the state is unavailable and there is no descriptor
// until ml_disk_heap_change_state opens it. The caller releases it with ml_disk_heap_destroy.
ml_disk_heap *ml_disk_heap_new(const char *description, uint32_t block_size,
                               uint32_t growth_blocks, uint32_t free_list_blocks, io_stat *s,
                               const char *path) {
    auto *h = new ml_disk_heap;
    h->magic1 = ML_DISK_HEAP_MAGIC1;
    h->version = ML_DISK_HEAP_VERSION;
    h->path = path != nullptr ? path : "";
    h->state = ML_DISK_HEAP_UNAVAILABLE;
    h->statistics = new ml_disk_heap_statistics;
    h->statistics->magic1 = ML_DISK_HEAP_STATS_MAGIC1;
    for (auto &c : h->statistics->counters) c = 0;
    h->statistics->threshold = ML_DISK_HEAP_STAT_THRESHOLD;
    for (auto &d : h->statistics->distribution) d = 0;
    h->statistics->magic2 = ML_DISK_HEAP_STATS_MAGIC2;
    h->description = description != nullptr ? description : "";
    h->fd = -1;
    h->block_size = block_size;
    h->configured_growth_blocks = growth_blocks;
    // 0 asks for the default record size.
    h->free_list_preferred_blocks =
        free_list_blocks != 0 ? free_list_blocks : ML_DISK_HEAP_DEFAULT_FREE_LIST_BLOCKS;
    h->current_free_list = nullptr;
    h->io = s;
    // Starts as unsynced, because nothing is known about what earlier writers of the file made
    // durable.
    h->unsynced = true;
    h->failed = false;
    h->failure_number = 0;
    // Comes after the block size and the configured growth are set, since the default growth is
    // worked out from them.
    reset_header(h, 0);
    h->effective_growth_blocks = 0;
    h->magic2 = ML_DISK_HEAP_MAGIC2;
    return h;
}

// Limits one growth step to the default growth. With 4096-byte blocks the cap is 255 * 10 + 10 =
// 2560 blocks, so a setting of 10000 becomes 2560 and one of 100 stays. The header keeps the
// growth as configured.
static void compute_effective_growth(ml_disk_heap *h) {
    uint64_t cap = 0xFFFFFull / h->block_size * 10 + 10;
    h->effective_growth_blocks = static_cast<uint32_t>(std::min<uint64_t>(h->growth_blocks, cap));
}

ml_error_stack *ml_disk_heap_write_header(ml_disk_heap *h, ml_log *log) {
    (void)log;
    // Zeroed first, so bytes 92 to 107, which carry no field, are the same in each header and the
    // digest over them is stable.
    uint8_t b[H] = {};
    ml_store_be32(b, ML_DISK_HEAP_MAGIC1);
    ml_store_be32(b + 4, h->version);
    ml_store_be32(b + 8, h->block_size);
    ml_store_be32(b + 12, h->growth_blocks);
    ml_store_be64(b + 16, h->file_size);
    ml_store_be64(b + 24, h->first_data_list);
    ml_store_be64(b + 32, h->current_free_list_address);
    ml_store_be64(b + 40, h->allocated_blocks);
    ml_store_be64(b + 48, h->initial_data_lists);
    ml_store_be64(b + 56, h->subsequent_data_lists);
    ml_store_be64(b + 64, h->data_bytes);
    ml_store_be64(b + 72, h->slack_bytes);
    ml_store_be64(b + 80, h->free_list_count);
    ml_store_be32(b + 88, ML_DISK_HEAP_MAGIC2);
    // The digest comes last because it covers the fields above; a field added later has to lie
    // below 108 and be stored before this line.
    sf_md5_digest(b, 108, b + 108);
    // Requests are counted before the write and completed writes after it, so the difference
    // between the two counters is the number of failed header writes.
    count(h, ML_DH_HEADER_WRITE_REQUESTS);
    ml_error_stack *e = file_write(h, 0, b, H);
    if (e == nullptr) count(h, ML_DH_HEADER_WRITES);
    return e;
}

ml_error_stack *ml_disk_heap_write_free_list(ml_disk_heap *h, ml_log *log) {
    (void)log;
    const uint32_t bs = h->block_size;
    ml_disk_heap_free_list *f = h->current_free_list;
    // The placeholder record with no blocks has no place in the file, so callers test for it
    // before they come here.
    ML_ASSERT(f != nullptr && f->blocks != 0 && f->address != 0, "Bad serialisation.");
    if (f == nullptr || f->blocks == 0 || f->address == 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_WRITE,
                                     "Not all free_list data stored into block_span.");
    // Payload the whole record can carry: its blocks without frame marks and without the 28-byte
    // span header. Two 512-byte blocks give 2 * 504 - 28 = 980.
    uint64_t payload = uint64_t(f->blocks) * (bs - 8) - 28;
    uint64_t used = 16 + 12ull * f->entries.size() + 16;
    ML_ASSERT(used <= payload && f->entries.size() <= f->capacity, "Bad serialisation.");
    if (used > payload)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_WRITE,
                                     "Not all free_list data stored into block_span.");
    // Once the whole record is on disk, the write stops at the block that
    // holds the end of the digest: the first block carries bs - 36 payload
    // bytes, every further one bs - 8.
    uint32_t lay = f->blocks;
    if (f->written_whole) {
        // A record that shrank rewrites the zeros over its old entries.
        const uint64_t end = std::max(used, f->written_used);
        // With 512-byte blocks, up to 476 bytes need 1 block, 700 bytes give 2 + 223 / 504 = 2,
        // and 981 bytes give 2 + 504 / 504 = 3.
        lay = static_cast<uint32_t>(
            std::min<uint64_t>(f->blocks, end <= bs - 36 ? 1 : 2 + (end - (bs - 36) - 1) / (bs - 8)));
    }
    // Holds just the payload of the blocks to be written. build_span stops after lay blocks, so it
    // does not read past the end of this buffer.
    std::vector<uint8_t> p(std::min<uint64_t>(payload, span_capacity(bs, lay, false)), 0);
    ml_store_be32(p.data(), static_cast<uint32_t>(f->entries.size()));
    ml_store_be32(p.data() + 4, f->blocks);
    ml_store_be64(p.data() + 8, f->next);
    for (size_t i = 0; i < f->entries.size(); i++) {
        ml_store_be64(p.data() + 16 + 12 * i, f->entries[i].address);
        ml_store_be32(p.data() + 24 + 12 * i, f->entries[i].blocks);
    }
    // Digest over the fixed fields and the entries, stored directly behind them. Its position
    // moves with the entry count, which is why read_free_list checks the count first.
    sf_md5_digest(p.data(), used - 16, p.data() + used - 16);
    // Records the full payload as data length even when fewer blocks are written, so the span
    // header is the same in each version of the record.
    span_plan sp{f->address, f->blocks, ML_DISK_HEAP_FREE_LIST_SEQUENCE, 0,
                 static_cast<uint32_t>(payload), 0};
    std::vector<uint8_t> bytes = build_span(bs, sp, p.data(), nullptr, lay);
    ml_error_stack *e = client_write(h, f->address, bytes, false);
    if (e == nullptr) {
        count(h, ML_DH_FREE_LIST_WRITES);
        // Remembered after success only: a failed write may have left part of the record, and then
        // no shorter write may build on it.
        f->written_whole = true;
        f->written_used = used;
    }
    return e;
}

// Gives blocks back to the current record. In the usual case this changes memory only, and the
// record reaches the file with a later allocation, flush or close. The counter of allocated blocks
// is left to the caller.
ml_error_stack *ml_disk_heap_free_span(ml_disk_heap *h, ml_log *log, uint64_t address,
                                       uint32_t blocks) {
    const uint32_t bs = h->block_size;
    ML_ASSERT(blocks != 0, "Attempt to add a zero length entry.");
    ML_ASSERT(address + uint64_t(blocks) * bs >= address, "Adding span with end too big.");
    insert_result r;
    ml_error_stack *e = free_list_insert(h->current_free_list, bs, address, blocks, &r);
    if (e != nullptr || r == ADDED) return e;
    // The current record is full: a new record, listing the span, becomes
    // current. It is written whole before the header names it, so a crash
    // on the way leaves the old chain (and at most leaks the new record's
    // blocks and the span).
    uint64_t a = 0;
    uint32_t n = 0;
    // The blocks for the new record come out of the full one, which writes that record as well.
    // The largest run is preferred, to get as much of the wanted size as possible.
    e = ml_disk_heap_allocate(h, log, h->free_list_preferred_blocks, ML_DH_EXACT_OR_LARGEST, true,
                              &a, &n);
    if (e != nullptr) return e;
    ML_ASSERT(n <= h->free_list_preferred_blocks, "Blocks allocated mismatch.");
    ml_disk_heap_free_list *fresh = nullptr;
    bool old_changed = false;
    // free_list_insert keeps one slot spare, so a record needs a capacity of at least 2 to take
    // the span.
    if (ml_disk_heap_free_list_capacity(bs, n) < 2) {
        // The largest run the full record lists is too small for a record
        // that can take an entry (small block sizes): give it back and take
        // the new record's blocks from a growth of the file instead.
        e = free_list_insert(h->current_free_list, bs, a, n, &r);
        if (e == nullptr && r != ADDED)
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                      "Unable to insert span in free list.");
        if (e != nullptr) return e;
        old_changed = true;
        // Undoes the count made by the allocation, because the run has just gone back to the free
        // list.
        h->allocated_blocks -= std::min<uint64_t>(h->allocated_blocks, n);
        uint64_t old_size = h->file_size;
        // Grows without inserting: the current record is full, and the new blocks are divided up
        // here.
        e = grow(h, log, false);
        if (e != nullptr) return e;
        uint64_t c = (h->file_size - old_size) / bs;
        n = static_cast<uint32_t>(std::min<uint64_t>(c, h->free_list_preferred_blocks));
        a = old_size;
        fresh = new_free_list(bs, a, n, h->current_free_list_address);
        // Blocks of the growth that the record does not use become its first entry. The span is
        // added after them further down.
        if (c > n) {
            e = free_list_insert(fresh, bs, a + uint64_t(n) * bs, static_cast<uint32_t>(c - n), &r);
            if (e == nullptr && r != ADDED)
                e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                          "Unable to insert span in free list.");
        }
        if (e == nullptr && fresh->capacity < 2)
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                      "Free list record too small to take an entry.");
        if (e != nullptr) {
            delete fresh;
            return e;
        }
        // These blocks did not pass through ml_disk_heap_allocate, so they are counted here.
        h->allocated_blocks += n;
    } else {
        // The new record links to the current one, so the chain grows at its front and the older
        // records stay as they are.
        fresh = new_free_list(bs, a, n, h->current_free_list_address);
    }
    e = free_list_insert(fresh, bs, address, blocks, &r);
    if (e == nullptr && r != ADDED)
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                  "Unexpected failure to add span to free list.");
    // The old record while it is still current (when it took back a run),
    // then the new one, then the header that makes the new one current.
    if (e == nullptr && old_changed) e = ml_disk_heap_write_free_list(h, log);
    ml_disk_heap_free_list *old = h->current_free_list;
    if (e == nullptr) {
        // ml_disk_heap_write_free_list writes whichever record is current, so the new one is put
        // in place for the call and the old one comes back. Until the sync has succeeded the
        // handle must keep describing the old chain.
        h->current_free_list = fresh;
        e = ml_disk_heap_write_free_list(h, log);
        h->current_free_list = old;
    }
    // Durable before the header names it, whatever a power cut keeps.
    if (e == nullptr) e = file_sync(h);
    if (e != nullptr) {
        delete fresh;
        return e;
    }
    // From here the new record is current in memory. The old one is already in the file in its
    // latest state, so its copy can be deleted.
    h->current_free_list = fresh;
    h->current_free_list_address = a;
    h->free_list_count++;
    delete old;
    return ml_disk_heap_write_header(h, log);
}

// Extends the file and starts a new chain at the beginning of the new space: the first blocks hold
// the record and the rest becomes its entry. With 2560 new blocks and a preferred size of 4, the
// record takes 4 and lists 2556. The header naming the record is left to the caller.
ml_error_stack *ml_disk_heap_grow_new_free_list(ml_disk_heap *h, ml_log *log) {
    const uint32_t bs = h->block_size;
    uint64_t old = h->file_size;
    ml_error_stack *e = grow(h, log, false);
    if (e != nullptr) return e;
    uint64_t c = (h->file_size - old) / bs;
    ML_ASSERT(c >= 1, "Attempt to add no space.");
    ML_ASSERT((h->file_size - old) % bs == 0, "Attempt to add fractional blocks.");
    if (c > UINT32_MAX)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "New free space too big.");
    uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(c, h->free_list_preferred_blocks));
    delete h->current_free_list;
    // A next address of 0 makes this the only record of the chain; a former current record is not
    // linked in.
    h->current_free_list = new_free_list(bs, old, m, 0);
    h->current_free_list_address = old;
    // When the record uses up the whole growth there is nothing to list, and an entry of zero
    // blocks must not be added.
    if (m != c) {
        e = ml_disk_heap_free_span(h, log, old + uint64_t(m) * bs, static_cast<uint32_t>(c - m));
        if (e != nullptr) return e;
    }
    h->free_list_count++;
    e = ml_disk_heap_write_free_list(h, log);
    if (e != nullptr) return e;
    // Counted after the record was written, as the blocks that hold it are in use from then on.
    h->allocated_blocks += m;
    return nullptr;
}

// Takes up to w blocks from one entry of the current record and returns where they are and how
// many. The grant can be smaller than w, so callers repeat the request for the rest. An empty
// record is first refilled, from the next record in the chain or by growing the file.
ml_error_stack *ml_disk_heap_allocate(ml_disk_heap *h, ml_log *log, uint32_t w,
                                      ml_disk_heap_policy policy, bool write, uint64_t *address,
                                      uint32_t *granted) {
    const uint32_t bs = h->block_size;
    *address = 0;
    *granted = 0;
    ml_disk_heap_free_list *cur = h->current_free_list;
    if (cur->entries.empty()) {
        // The current record lists nothing more, so its own blocks can be freed too, by putting
        // them into the record that follows.
        if (cur->next != 0) {
            // The chain ends exactly at the last record the header counts.
            if (h->free_list_count < 2)
                return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                             "Free list found does not equal free_list counter");
            ML_ASSERT(h->current_free_list_address == cur->address, "Inconsistent free list address.");
            ml_disk_heap_free_list *next = nullptr;
            ml_error_stack *e = read_free_list(h, cur->next, &next);
            if (e != nullptr) return e;
            insert_result r;
            // This changes the copy in memory only; the file still holds the old version until the
            // header has moved on.
            e = free_list_insert(next, bs, cur->address, cur->blocks, &r);
            if (e != nullptr) {
                delete next;
                return e;
            }
            if (r == ADDED) {
                // The header names the next record before that record, now
                // listing the old one's blocks, is written: a crash between
                // leaks those blocks, never hands them out twice.
                h->current_free_list = next;
                h->current_free_list_address = next->address;
                h->free_list_count--;
                // The blocks of the emptied record were in use and are now free entries of its
                // successor.
                h->allocated_blocks -= std::min<uint64_t>(h->allocated_blocks, cur->blocks);
                delete cur;
                e = ml_disk_heap_write_header(h, log);
                // Synced before the record changes: a power cut keeping the
                // record and losing the header would list the old record's
                // blocks as free while the header still uses them.
                if (e == nullptr) e = file_sync(h);
                if (e != nullptr) return e;
            } else {
                // The next record has no slot for the blocks, so the chain stays as it is and one
                // of its entries moves over to the current record. Taking the largest delays the
                // next move.
                size_t i = choose_entry(next, w, ML_DH_EXACT_OR_LARGEST);
                ml_disk_heap_free_entry moved = next->entries[i];
                next->entries.erase(next->entries.begin() + static_cast<long>(i));
                // The next record is made current for the write only, since the write function
                // works on the current record.
                h->current_free_list = next;
                e = ml_disk_heap_write_free_list(h, log);
                h->current_free_list = cur;
                delete next;
                // The entry leaves the next record durably before the current
                // one lists it: never listed twice after a power cut.
                if (e == nullptr) e = file_sync(h);
                if (e != nullptr) return e;
                // The current record was empty, so the moved entry needs no sorting. It reaches
                // the file with the write below.
                cur->entries.push_back(moved);
            }
            cur = h->current_free_list;
        } else {
            // The chain is used up, so the file grows, and the new blocks become the sole entry of
            // the empty record.
            ml_error_stack *e = grow(h, log, true);
            if (e != nullptr) return e;
        }
    }
    // One of the branches above must have supplied an entry. choose_entry works with an index and
    // would read past an empty list.
    if (cur->entries.empty() || cur->entries.size() > cur->capacity) {
        ML_FAIL("Free list length %s.", cur->entries.empty() ? "zero" : "too big");
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Free list length %s.",
                                     cur->entries.empty() ? "zero" : "too big");
    }
    size_t i = choose_entry(cur, w, policy);
    ml_disk_heap_free_entry &E = cur->entries[i];
    // For an entry of 5 blocks, a request for 3 gets 3 and leaves 2 starting 3 blocks further on;
    // a request for 8 gets 5 and the entry goes away.
    uint32_t g = std::min(w, E.blocks);
    *address = E.address;
    *granted = g;
    count(h, ML_DH_ALLOCATIONS);
    count(h, ML_DH_BLOCKS_REQUESTED, w);
    count(h, ML_DH_BLOCKS_GRANTED, g);
    if (E.blocks >= w) count(h, ML_DH_ALLOCATIONS_IN_FULL);
    if (E.blocks > w) {
        // The blocks are taken from the front, so the entry keeps its place in the sorted order.
        E.address += uint64_t(w) * bs;
        E.blocks -= w;
    } else {
        cur->entries.erase(cur->entries.begin() + static_cast<long>(i));
    }
    if (write) {
        // Written before the caller puts data into the blocks. If the process stops in between,
        // the blocks are lost to use but are not given out a second time.
        ml_error_stack *e = ml_disk_heap_write_free_list(h, log);
        if (e != nullptr) return e;
    }
    h->allocated_blocks += g;
    return nullptr;
}

// Makes a new heap file and closes it again; using it takes a handle that is opened separately.
// The order is header space, first growth with its free-list record, the real header, a sync of
// the file, then a sync of the folder that holds its name.
ml_error_stack *ml_disk_heap_create(const char *path, io_stat *s, uint32_t block_size,
                                    uint32_t growth_blocks, uint32_t free_list_blocks,
                                    ml_log *log, uint64_t *size) {
    ML_ASSERT(block_size >= ML_DISK_HEAP_MIN_BLOCK_SIZE, "Block data size too small.");
    ML_ASSERT(block_size % 4 == 0, "Block data size must be a multiple of %lu.", 4ul);
    ML_ASSERT(size != nullptr, "Heap size pointer NULL.");
    if (block_size < ML_DISK_HEAP_MIN_BLOCK_SIZE || block_size % 4 != 0 || size == nullptr)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Block data size too small.");
    *size = 0;
    ml_disk_heap *h = ml_disk_heap_new("Disk Heap File Creation", block_size, growth_blocks,
                                       free_list_blocks, s, path);
    h->growth_blocks = growth_blocks != 0 ? growth_blocks
                                          : static_cast<uint32_t>(default_growth(block_size));
    compute_effective_growth(h);
    // A placeholder for the time until ml_disk_heap_grow_new_free_list puts the first real record
    // in its place.
    h->current_free_list = new_free_list(block_size, 0, 0, 0);
    uint64_t d = uint64_t(h->growth_blocks) * block_size;
    // The amount to reserve: one growth, or as many as are needed to cover the header when a
    // growth is very small.
    uint64_t initial = d;
    while (initial < H) initial += d;
    ml_error_stack *e = nullptr;
    struct stat st;
    // Only a definite "no such file" lets creation go on. Another error, such as missing
    // permission on a folder, cannot rule out an existing heap.
    if (stat(path, &st) == 0 || errno != ENOENT) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_EXISTS,
                                  "Disk heap create failed - file %s exists.", path);
        ml_disk_heap_destroy(h, log);
        return e;
    }
    // O_EXCL makes the kernel refuse a file that appeared after the check above, so an existing
    // heap is not overwritten.
    h->fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (h->fd < 0) {
        int err = errno;
        e = err == EEXIST ? ml_error_stack_create(ML_DISK_HEAP_ERROR_EXISTS,
                                                  "Disk heap create failed - file %s exists.", path)
                          : os_error(err, ML_DISK_HEAP_ERROR_OPEN, "Unable to create", h->path);
        ml_disk_heap_destroy(h, log);
        return e;
    }
    iostat_add_opens(s, 1);
    // Reserves disk space without changing the file length, which must stay 0 here because the
    // header and the growth below extend the file step by step.
    if (fallocate(h->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(initial)) == 0)
        iostat_add_preallocations(s, 1, initial);
    else {
        // What a refused reservation got goes back (the file is new and
        // empty); a file system without reservations has nothing to give.
        (void)ml_io_cut_back(h->fd, 0);
    }
    uint8_t zeros[H] = {};
    // Puts zeros where the header will be, so the file has exactly H bytes and the first block
    // starts at its end. The real header follows once the free-list record exists.
    e = file_write(h, 0, zeros, H);
    if (e == nullptr) {
        h->file_size = H;
        e = ml_disk_heap_grow_new_free_list(h, log);
    }
    if (e == nullptr) e = ml_disk_heap_write_header(h, log);
    if (e == nullptr) {
        hook('s', h->path);
        if (fdatasync(h->fd) != 0) {
            const int number = errno;
            e = note_failure(h, "fdatasync", number,
                             os_error(number, ML_DISK_HEAP_ERROR_WRITE,
                                      "Unable to sync disk heap to disk.", h->path));
        }
    }
    // The contents are synced before the name, so a name that survives a power cut leads to a
    // complete heap.
    if (e == nullptr) e = sync_parent(h);
    if (e == nullptr) *size = h->file_size;
    if (close(h->fd) != 0)
        e = ml_error_stack_keep_first(
            e, os_error(errno, ML_DISK_HEAP_ERROR_WRITE, "Unable to close disk heap file.", h->path));
    // Tells ml_disk_heap_destroy that the file is closed, so it does not close the number a second
    // time.
    h->fd = -1;
    ml_disk_heap_destroy(h, log);
    return e;
}

// Brings the handle to the writable state, first opening the file and reading the header when it
// is unavailable. If the header is damaged the handle stays readable, so the file can still be
// examined; a writable heap returns at once.
ml_error_stack *ml_disk_heap_change_state(ml_disk_heap *h, ml_log *log) {
    ml_disk_heap_check(h, ML_CHECK_QUICK);
    if (h->state == ML_DISK_HEAP_WRITABLE) return nullptr;
    if (h->state == ML_DISK_HEAP_UNAVAILABLE) {
        // Opened again from what the disk holds: an earlier failure is
        // decided by this open.
        h->failed = false;
        h->failure_number = 0;
        h->failure.clear();
        if (h->fd < 0) {
            h->fd = open(h->path.c_str(), O_RDWR | O_CLOEXEC);
            if (h->fd < 0) {
                int err = errno;
                return os_error(err,
                                err == ENOENT ? ML_DISK_HEAP_ERROR_CORRUPT : ML_DISK_HEAP_ERROR_OPEN,
                                "Unable to open disk heap file", h->path);
            }
            iostat_add_opens(h->io, 1);
        }
        uint64_t real = 0;
        ml_error_stack *e = file_length(h, &real);
        if (e != nullptr) return e;
        // Set from the real length before the header is read, so that a readable heap has a usable
        // size even if the header is refused.
        h->file_size = real;
        h->state = ML_DISK_HEAP_READABLE;
        e = read_header(h, h->block_size, real, log);
        if (e != nullptr) {
            // A wrong block size belongs to the caller's settings and not to the file, so the file
            // is closed and the handle can be dropped without having changed anything.
            if (ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_BLOCK_SIZE) {
                h->state = ML_DISK_HEAP_UNAVAILABLE;
                close(h->fd);
                h->fd = -1;
            }
            // Done on the error path too, because the growth may have been reset by read_header.
            compute_effective_growth(h);
            return e;
        }
    }
    compute_effective_growth(h);
    // Happens when an earlier attempt reset the header and left the heap readable. The placeholder
    // gives later code a record to look at.
    if (h->current_free_list_address == 0) {
        if (h->current_free_list == nullptr) h->current_free_list = new_free_list(h->block_size, 0, 0, 0);
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                     "Disk heap has no current free list.");
    }
    delete h->current_free_list;
    h->current_free_list = nullptr;
    // The current record and the one after it are the only records ever
    // rewritten in place (the latter when the current one runs dry), so
    // only they can be torn by a power cut; such a record is dropped (see
    // read_free_list), rewritten without entries and synced before the
    // heap takes changes. A record further down the chain is read as it
    // is needed.
    ml_disk_heap_free_list *f = nullptr, *next = nullptr;
    bool f_dropped = false, next_dropped = false;
    ml_error_stack *e = read_free_list(h, h->current_free_list_address, &f, &f_dropped);
    if (e != nullptr) {
        if (ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_CORRUPT) {
            // With the current record damaged, the count from the header no longer describes a
            // chain that can be followed.
            h->free_list_count = 0;
        }
        h->current_free_list = new_free_list(h->block_size, 0, 0, 0);
        return e;
    }
    // Read here for its check alone; the record is thrown away below and read again when the
    // current one runs dry.
    if (f->next != 0) e = read_free_list(h, f->next, &next, &next_dropped);
    if (e == nullptr && (f_dropped || next_dropped)) {
        ml_log_printf(log, ml_log_level::Warning, __FILE__, "", __LINE__,
                      "%s: a free-list record torn by an interrupted write is dropped; the space "
                      "it listed stays unused until a repair gives it back.",
                      h->path.c_str());
        for (ml_disk_heap_free_list *r : {f, next}) {
            if (r == nullptr || !(r == f ? f_dropped : next_dropped)) continue;
            // The record to rewrite is made current for the write call. It has no entries, and its
            // digest is right again afterwards.
            h->current_free_list = r;
            e = ml_error_stack_keep_first(e, ml_disk_heap_write_free_list(h, log));
        }
        // Neither record may stay installed here, since both are still owned by the local pointers
        // and are deleted or installed below.
        h->current_free_list = nullptr;
        if (e == nullptr) e = file_sync(h);
    }
    delete next;
    if (e != nullptr) {
        delete f;
        h->current_free_list = new_free_list(h->block_size, 0, 0, 0);
        return e;
    }
    h->current_free_list = f;
    h->state = ML_DISK_HEAP_WRITABLE;
    // The first flush after opening syncs even without new writes, as the file may hold changes
    // that an earlier process did not sync.
    h->unsynced = true;
    return nullptr;
}

bool ml_disk_heap_is_open(const ml_disk_heap *h) {
    return h->state == ML_DISK_HEAP_READABLE || h->state == ML_DISK_HEAP_WRITABLE;
}

bool ml_disk_heap_is_writable(const ml_disk_heap *h) { return h->state == ML_DISK_HEAP_WRITABLE; }

// Writes the header and the free list of a writable heap, closes the file and returns the handle
// to unavailable, from where ml_disk_heap_change_state can open it again. The first error is the
// one returned, but the later steps still run, so the descriptor and the memory are released
// either way.
ml_error_stack *ml_disk_heap_close(ml_disk_heap *h, ml_log *log) {
    ml_disk_heap_check(h, ML_CHECK_QUICK);
    ml_error_stack *e = nullptr;
    // A failed or fenced heap writes nothing more: its close frees the
    // handle's state and answers the failure.
    if (h->state == ML_DISK_HEAP_WRITABLE) e = ml_disk_heap_refusal(h);
    if (h->state == ML_DISK_HEAP_WRITABLE && e == nullptr) {
        e = ml_disk_heap_write_header(h, log);
        // A record of zero blocks is the placeholder and has no address to be written to.
        if (h->current_free_list != nullptr && h->current_free_list->blocks != 0)
            e = ml_error_stack_keep_first(e, ml_disk_heap_write_free_list(h, log));
    }
    if (h->fd >= 0) {
        if (close(h->fd) != 0)
            e = ml_error_stack_keep_first(e, os_error(errno, ML_DISK_HEAP_ERROR_WRITE,
                                                      "Unable to close disk heap file.", h->path));
        h->fd = -1;
    }
    delete h->current_free_list;
    h->current_free_list = nullptr;
    h->state = ML_DISK_HEAP_UNAVAILABLE;
    return e;
}

void ml_disk_heap_destroy(ml_disk_heap *h, ml_log *log) {
    if (h == nullptr) return;
    ml_disk_heap_check(h, ML_CHECK_QUICK);
    if (h->fd >= 0) {
        // There is no way to return an error from here, so a failed close is logged and dropped.
        // Callers that need to know call ml_disk_heap_close first.
        ml_error_stack *e = ml_disk_heap_close(h, log);
        if (e != nullptr) {
            ml_log_printf_error(log, ml_log_level::Information, e, __FILE__, "", __LINE__,
                                "Error closing %s", h->description.c_str());
            ml_error_stack_destroy(e);
        }
    }
    delete h->current_free_list;
    for (ml_disk_heap_read_buffer *b : h->buffers) delete b;
    h->statistics->magic1 = 0;
    h->statistics->magic2 = 0;
    delete h->statistics;
    // Replaces the marks before the memory goes, so that the handle no longer looks like a live
    // heap to ml_disk_heap_check.
    h->magic1 = ML_DISK_HEAP_DEAD1;
    h->magic2 = ML_DISK_HEAP_DEAD2;
    delete h;
}

ml_error_stack *ml_disk_heap_close_and_delete(ml_disk_heap *h, ml_log *log) {
    // Read before the close, which sets the descriptor to -1. A handle that was not open leaves
    // the file alone.
    bool was_open = h->fd >= 0;
    ml_error_stack *e = ml_disk_heap_close(h, log);
    if (was_open) e = ml_error_stack_keep_first(e, ml_io_remove_file(h->path.c_str()));
    return e;
}

ml_error_stack *ml_disk_heap_flush(ml_disk_heap *h, ml_log *log, bool write_free_list) {
    ML_ASSERT(h->state == ML_DISK_HEAP_WRITABLE, "Not writable for flush.");
    if (h->state != ML_DISK_HEAP_WRITABLE)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Not writable for flush.");
    // No flush after a failure answers success (see file_sync).
    if (ml_error_stack *refused = ml_disk_heap_refusal(h); refused != nullptr) return refused;
    // A file removed while open is put back from the open handle.
    struct stat by_path, by_fd;
    // The name is gone but the open descriptor still reaches the contents, so they are copied to a
    // new file of the same name. Without this, the heap would vanish when the descriptor is
    // closed.
    if (stat(h->path.c_str(), &by_path) != 0 && errno == ENOENT && fstat(h->fd, &by_fd) == 0) {
        int fd = open(h->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return os_error(errno, ML_DISK_HEAP_ERROR_WRITE, "Unable to re-create", h->path);
        std::vector<uint8_t> b(1 << 20);
        uint64_t length = static_cast<uint64_t>(by_fd.st_size);
        for (uint64_t at = 0; at < length;) {
            ssize_t r = pread(h->fd, b.data(), std::min<uint64_t>(b.size(), length - at),
                              static_cast<off_t>(at));
            // A short write counts as a failure here, with EIO when no errno value belongs to it.
            // The partial copy is removed, so the path does not lead to half a heap.
            if (r <= 0 || pwrite(fd, b.data(), static_cast<size_t>(r), static_cast<off_t>(at)) != r) {
                int err = r < 0 ? errno : EIO;
                close(fd);
                unlink(h->path.c_str());
                return os_error(err, ML_DISK_HEAP_ERROR_WRITE, "Unable to re-create", h->path);
            }
            at += static_cast<uint64_t>(r);
        }
        hook('s', h->path);
        // The copy is made durable before the handle switches over to it.
        if (fdatasync(fd) != 0) {
            int err = errno;
            close(fd);
            return note_failure(h, "fdatasync", err,
                                os_error(err, ML_DISK_HEAP_ERROR_WRITE,
                                         "Unable to sync disk heap to disk.", h->path));
        }
        // The old descriptor is closed after the copy is complete, as it was the last way to the
        // data. The new name still has to be made durable, which sync_parent does.
        close(h->fd);
        h->fd = fd;
        count(h, ML_DH_FLUSHES);
        return sync_parent(h);
    }
    // Freed spans may be listed in memory only, and this writes them before the sync.
    if (write_free_list && h->current_free_list != nullptr && h->current_free_list->blocks != 0) {
        ml_error_stack *e = ml_disk_heap_write_free_list(h, log);
        if (e != nullptr) return e;
    }
    // Nothing has been written since the last successful sync, so another one would add no
    // durability.
    if (!h->unsynced) return nullptr;
    return file_sync(h);
}

uint64_t ml_disk_heap_get_file_size(const ml_disk_heap *h) {
    ML_ASSERT(ml_disk_heap_is_open(h), "Not readable for get file size.");
    return h->file_size;
}

uint64_t ml_disk_heap_get_initial_data_list_count(const ml_disk_heap *h) {
    ML_ASSERT(ml_disk_heap_is_writable(h), "Not writable for initial data list count.");
    return h->initial_data_lists;
}

ml_error_stack *ml_disk_heap_get_size_of_file(const char *path, uint64_t *size, io_stat *s,
                                              ml_log *log) {
    (void)log;
    ML_ASSERT(size != nullptr, "NULL p_size supplied.");
    if (size == nullptr) return nullptr;
    *size = 0;
    struct stat st;
    iostat_add_opens(s, 1);
    if (stat(path, &st) != 0) {
        // A missing file is not an error: the size stays 0 and the call succeeds.
        // ml_disk_heap_file_absent tells this case from an empty file.
        if (errno == ENOENT) return nullptr;
        return os_error(errno, ML_DISK_HEAP_ERROR_READ, "Unable to get the size of", path);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return nullptr;
}

bool ml_disk_heap_file_absent(const char *path) {
    struct stat st;
    // Other errors, such as a folder that may not be searched, do not count as absent, so a caller
    // does not take an unreachable heap for a missing one.
    return stat(path, &st) != 0 && errno == ENOENT;
}

// Loads a range of the file into memory supplied by the caller and serves later block reads from
// it. The memory is kept by pointer, so it must stay valid until ml_disk_heap_remove_buffer or the
// end of the heap.
ml_error_stack *ml_disk_heap_add_buffer(ml_disk_heap *h, ml_log *log, uint64_t address,
                                        uint64_t length, void *memory) {
    (void)log;
    auto *b = new ml_disk_heap_read_buffer;
    b->memory = static_cast<uint8_t *>(memory);
    b->length = length;
    b->address = address;
    b->hits = 0;
    b->served = 0;
    // May read fewer bytes than asked near the end of the file. bytes_read records how many are
    // valid, and lookups go by that number.
    ml_error_stack *e = file_read(h, address, memory, length, &b->bytes_read);
    if (e != nullptr) {
        delete b;
        return e;
    }
    std::unique_lock<std::shared_mutex> array(h->buffer_lock);
    h->buffers.push_back(b);
    return nullptr;
}

ml_error_stack *ml_disk_heap_remove_buffer(ml_disk_heap *h, void *memory, uint64_t *hits,
                                           uint64_t *served) {
    // The exclusive lock waits for readers that are still copying out of a buffer, so the caller
    // may release the memory after this returns.
    std::unique_lock<std::shared_mutex> array(h->buffer_lock);
    for (size_t i = 0; i < h->buffers.size(); i++) {
        ml_disk_heap_read_buffer *b = h->buffers[i];
        // The memory pointer identifies the buffer, so it must be the one given to
        // ml_disk_heap_add_buffer.
        if (b->memory != memory) continue;
        if (hits != nullptr) *hits = b->hits.load();
        if (served != nullptr) *served = b->served.load();
        h->buffers.erase(h->buffers.begin() + static_cast<long>(i));
        delete b;
        return nullptr;
    }
    return ml_error_stack_create(50003, "No such buffer in disk heap.");
}

// Walks the free-list chain from the current record, no further than the
// free-list count allows; calls visit for each record.
template <typename F>
static ml_error_stack *walk_free_lists(ml_disk_heap *h, ml_progress *p, uint64_t *found, F visit) {
    *found = 0;
    uint64_t a = h->current_free_list_address;
    while (a != 0) {
        // Stops one past the recorded count. With a count of 3 and a longer or circular chain,
        // three records are visited and *found becomes 4, which the callers see as a mismatch.
        if (*found >= h->free_list_count) {
            (*found)++;
            return nullptr;  // the caller reports the count mismatch
        }
        ml_disk_heap_free_list *f = nullptr;
        ml_error_stack *e = nullptr;
        if (a == h->current_free_list_address && h->current_free_list != nullptr &&
            h->current_free_list->address == a) {
            // The current record is authoritative in memory; the stored copy
            // may lag until the next write.
            f = new ml_disk_heap_free_list(*h->current_free_list);
        } else {
            e = read_free_list(h, a, &f);
        }
        if (e != nullptr) return e;
        (*found)++;
        visit(f);
        a = f->next;
        delete f;
        if (p != nullptr) {
            e = ml_progress_update_check(p, *found);
            if (e != nullptr) {
                // Stopping through the progress object is given its own code, so callers can tell
                // a cancelled walk from a damaged chain.
                ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_CANCELLED);
                return e;
            }
        }
    }
    return nullptr;
}

ml_error_stack *ml_disk_heap_verify(ml_disk_heap *h, bool read_errors_are_corruption,
                                    ml_log *log) {
    ML_ASSERT(h->state == ML_DISK_HEAP_WRITABLE, "Not writable for verify.");
    if (h->state != ML_DISK_HEAP_WRITABLE)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Not writable for verify.");
    uint64_t real = 0;
    ml_error_stack *e = file_length(h, &real);
    if (e != nullptr) return e;
    if (real != h->file_size) {
        // The real length replaces the recorded one before the walk, because the checks on record
        // addresses depend on it.
        h->file_size = real;
        ml_log_printf(log, ml_log_level::Warning, __FILE__, "", __LINE__,
                      "Corrected %s length error.", h->description.c_str());
    }
    ml_progress *p = ml_progress_create_printf(log, h->free_list_count, nullptr,
                                               "Verifying %s free lists", h->description.c_str());
    ml_progress_start(p);
    uint64_t found = 0;
    // The visitor does nothing: reading a record already checks its marks, digest, order and
    // ranges. The current record is taken from memory and is not read from the file.
    e = walk_free_lists(h, p, &found, [](const ml_disk_heap_free_list *) {});
    if (e == nullptr && found != h->free_list_count)
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                  "Free list found does not equal free_list counter");
    ml_progress_finish(p, e);
    ml_progress_destroy(p);
    // Lets a caller treat unreadable blocks like damaged ones, so that both lead to the same
    // handling.
    if (e != nullptr && read_errors_are_corruption &&
        ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_READ)
        ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_CORRUPT);
    return e;
}

// Checks that a data list starts at the address, from its first 72 bytes alone. The frames and the
// data digest are not looked at, so this is cheap but does not prove that the list can be read.
ml_error_stack *ml_disk_heap_verify_data_list_start(ml_disk_heap *h, ml_log *log,
                                                    uint64_t address) {
    (void)log;
    ML_ASSERT(ml_disk_heap_is_open(h), "Not readable for verify is start.");
    if (!valid_block(h, address) || address + FIRST_HEADER > h->file_size)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Invalid block span address %lu.",
                                     static_cast<unsigned long>(address));
    uint8_t b[FIRST_HEADER];
    uint64_t got = 0;
    // Short reads are accepted here and reported below with a code of this function's own.
    ml_error_stack *e = block_read(h, address, b, FIRST_HEADER, true, &got, nullptr);
    if (e != nullptr) return e;
    if (got < FIRST_HEADER)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Disk heap unexpected short read.");
    if (ml_load_le32(b) != SPAN_MAGIC_A || ml_load_le32(b + 24) != SPAN_MAGIC_B || ml_load_be64(b + 4) == address)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Invalid block_span header at %lu.",
                                     static_cast<unsigned long>(address));
    // A sequence other than 1 belongs to a later span or to a free-list record, so the address is
    // wrong even though the span header is intact.
    if (ml_load_be32(b + 12) != 1)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Not first block span.");
    uint32_t start = ml_load_le32(b + 28), end = ml_load_le32(b + 68);
    bool ok = (start == INITIAL_START && end == INITIAL_END) ||
              (start == SUBSEQUENT_START && end == SUBSEQUENT_END);
    if (!ok || ml_load_be64(b + 44) == address)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                     "Invalid data_list header at %lu.",
                                     static_cast<unsigned long>(address));
    return nullptr;
}

ml_error_stack *ml_disk_heap_dump_free_lists(ml_disk_heap *h, ml_log *log, o_stream *out) {
    (void)log;
    ML_ASSERT(h->state == ML_DISK_HEAP_WRITABLE, "Not writable for dump free list.");
    if (h->state != ML_DISK_HEAP_WRITABLE)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Not writable for dump free list.");
    uint64_t found = 0;
    // The list comes out in chain order, beginning with the current record as it is in memory.
    ml_error_stack *e = walk_free_lists(h, nullptr, &found, [&](const ml_disk_heap_free_list *f) {
        os_printf(out, "FREE_LIST at address %lu: {\n", static_cast<unsigned long>(f->address));
        for (const auto &x : f->entries) {
            os_printf(out, "[da %lu ", static_cast<unsigned long>(x.address));
            os_printf(out, "ln %u]\n", x.blocks);
        }
        os_printf(out, "}\n\n");
    });
    if (e == nullptr && found != h->free_list_count)
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                  "Freelists found does not equal free_list counter");
    return e;
}

// The position of each text is its counter's index, because ml_disk_heap_print_statistics pairs
// them by number. A new counter needs its text at the same place.
static const char *const stat_names[ML_DISK_HEAP_STAT_COUNT] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
    "Number of data lists considered for block span usage",
    "Total number of disk blocks needed to store the data lists",
    "Total number of block spans used to store the data lists",
    "Minimum number block spans used to store data list",
    "Maximum number of block spans used to store data list",
};

void ml_disk_heap_print_statistics(ml_disk_heap *h, ml_log *log, o_stream *out) {
    (void)log;
    const char *avg_blocks = "Average number of disk blocks needed per data list";
    const char *avg_spans = "Average number of block spans used per data list";
    // The column is as wide as the longest label, averages included, so the values line up.
    int width = static_cast<int>(std::max(strlen(avg_blocks), strlen(avg_spans)));
    for (const char *n : stat_names) width = std::max(width, static_cast<int>(strlen(n)));
    os_printf(out, "DISK HEAP STATISTICS\n--------------------\n");
    const auto &c = h->statistics->counters;
    for (uint32_t i = 0; i < ML_DISK_HEAP_STAT_COUNT; i++)
        os_printf(out, "%-*s = %ld\n", width, stat_names[i], static_cast<long>(c[i].load()));
    uint64_t lists = c[ML_DH_LISTS_CONSIDERED].load();
    // Average rounded up, and 0 while no list has been counted, which also avoids a division by
    // zero. 10 blocks over 4 lists print as 3.
    auto up = [&](uint64_t v) { return lists < 1 ? 0 : static_cast<long>((v + lists - 1) / lists); };
    os_printf(out, "%-*s = %ld\n", width, avg_blocks, up(c[ML_DH_LIST_BLOCKS].load()));
    os_printf(out, "%-*s = %ld\n", width, avg_spans, up(c[ML_DH_LIST_SPANS].load()));
    os_printf(out,
              "\nDISK HEAP DATA LIST ALLOCATION DISTRIBUTION\n"
              "-------------------------------------------\n\n");
    os_printf(out, "%12s %18s\n", "Block Spans", "Data list count");
    os_printf(out, "-------------------------------\n");
    // Rows are labelled by the span counts their buckets hold.
    static const char *const labels[ML_DISK_HEAP_DISTRIBUTION] = {
        "1", "2", "3-4", "5-8", "9-16", "17-32", "33-64", "65 and more"};
    for (uint32_t i = 0; i < ML_DISK_HEAP_DISTRIBUTION; i++)
        os_printf(out, "%12s %18u\n", labels[i], h->statistics->distribution[i].load());
    os_printf(out, "\n");
}

ml_error_stack *ml_disk_heap_dump(ml_disk_heap *h, ml_log *log, o_stream *out) {
    ML_ASSERT(h->state == ML_DISK_HEAP_WRITABLE, "Not writable for dump.");
    if (h->state != ML_DISK_HEAP_WRITABLE)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Not writable for dump.");
    // Read from the file so that the dump can show it next to the size the header expects; a
    // difference points to an unfinished change.
    uint64_t real = 0;
    ml_error_stack *e = file_length(h, &real);
    if (e != nullptr) return e;
    os_printf(out,
              "Version:                        %u\nPath:                           %s\n"
              "Description:                    %s\nBlock Size:                     %u\n"
              "Growth Blocks:                  %u\nExpected File Size:             %lu\n"
              "Actual File Size:               %lu\nFirst Data List Address:        %lu\n"
              "Initial Data Lists:             %lu\nSubsequent Data Lists:          %lu\n"
              "Allocated Blocks:               %lu\nCurrent Free List Disk Address: %lu\n"
              "Number of Free Lists:           %lu\n\n",
              h->version, h->path.c_str(), h->description.c_str(), h->block_size,
              h->growth_blocks, static_cast<unsigned long>(h->file_size),
              static_cast<unsigned long>(real), static_cast<unsigned long>(h->first_data_list),
              static_cast<unsigned long>(h->initial_data_lists),
              static_cast<unsigned long>(h->subsequent_data_lists),
              static_cast<unsigned long>(h->allocated_blocks),
              static_cast<unsigned long>(h->current_free_list_address),
              static_cast<unsigned long>(h->free_list_count));
    e = ml_disk_heap_dump_free_lists(h, log, out);
    // The statistics are printed even if the walk over the free lists failed, and the error is
    // returned afterwards.
    ml_disk_heap_print_statistics(h, log, out);
    os_printf(out, "\n");
    return e;
}

// ---- data lists -----------------------------------------------------------

ml_error_stack *ml_disk_heap_store(ml_disk_heap *h, ml_log *log, const void *data,
                                   uint64_t length, uint64_t linked, uint64_t *address) {
    *address = 0;
    ml_error_stack *e = not_writable(h, "Not writable for store.");
    if (e != nullptr) return e;
    // Stored as an initial list, the start of a chain of its own.
    return store_list(h, log, static_cast<const uint8_t *>(data), length, true, linked, address);
}

// Stores n lists as one chain: block 0 becomes the initial list, and each list links to the one
// after it. Space for the whole array is taken first, and the lists are then written from the last
// to the first, so that the address to link to is known.
ml_error_stack *ml_disk_heap_store_array(ml_disk_heap *h, ml_log *log,
                                         const ml_disk_heap_data *blocks, uint64_t n,
                                         uint64_t *addresses, uint64_t address_count) {
    ml_error_stack *e = not_writable(h, "Not writable for store array.");
    if (e != nullptr) return e;
    ML_ASSERT(n >= 1, "No data blocks supplied.");
    ML_ASSERT(address_count == n,
              "Length of p_addresses must exactly match length of p_data_blocks.");
    if (n == 0 || address_count != n)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "No data blocks supplied.");
    const uint32_t bs = h->block_size;
    for (uint64_t i = 0; i < n; i++) {
        addresses[i] = 0;
        ML_ASSERT(blocks[i].length <= UINT32_MAX, "Data block length must be %u or less.",
                  UINT32_MAX);
        if (blocks[i].length > UINT32_MAX)
            return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS,
                                         "Data block length must be %u or less.", UINT32_MAX);
    }
    // Needs, last block first.
    struct need {
        // What is still to be placed of one list while the grants are counted through: bytes, the
        // blocks they need, and whether the list's first span is still to come.
        uint64_t remaining;
        uint64_t blocks;
        bool first;
    };
    std::vector<need> needs(n);
    uint64_t sum = 0;
    for (uint64_t k = 0; k < n; k++) {
        // The needs run from the last list to the first, the order in which the lists are stored
        // below; otherwise the count made here would not match the spans used there.
        uint64_t i = n - 1 - k;
        needs[k] = {blocks[i].length, blocks_for(bs, blocks[i].length, true), true};
        sum += needs[k].blocks;
    }
    std::vector<ml_disk_heap_free_entry> grants;
    size_t k = 0;
    while (k < needs.size()) {
        // Asks for everything still needed in one request, which gives the lists a chance to lie
        // next to each other.
        uint32_t w = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
        uint64_t a = 0;
        uint32_t g = 0;
        e = ml_disk_heap_allocate(h, log, w, ML_DH_EXACT_OR_FIRST, true, &a, &g);
        if (e == nullptr && (g == 0 || a < H)) {
            ML_FAIL("Empty disk heap allocation");
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT, "Empty disk heap allocation");
        }
        if (e != nullptr) {
            // Returns the grants collected so far, as no list has been written yet. The allocation
            // error stays the first in the result.
            for (auto &gr : grants)
                if (gr.blocks != 0)
                    e = ml_error_stack_keep_first(e, ml_disk_heap_free_span(h, log, gr.address, gr.blocks));
            return e;
        }
        grants.push_back({a, g});
        uint64_t left = g;
        // Runs the grant through the needs to see what it covers. Needs of 3 and 2 blocks and a
        // grant of 4 settle the first and leave 1 block for the second.
        while (left > 0 && k < needs.size()) {
            need &nd = needs[k];
            if (left >= nd.blocks) {
                left -= nd.blocks;
                sum -= nd.blocks;
                k++;
            } else {
                // A list split here needs its rest worked out anew, since a second span has its
                // own header. With 512-byte blocks, 700 bytes need 2 blocks; after 1 block holding
                // 432, the other 268 need 1.
                uint64_t held = span_capacity(bs, left, nd.first);
                nd.remaining -= std::min(nd.remaining, held);
                sum -= nd.blocks;
                nd.first = false;
                nd.blocks = blocks_for(bs, nd.remaining, false);
                sum += nd.blocks;
                left = 0;
            }
        }
    }
    // The grants are handed out in the order received.
    size_t pos = 0;
    // Hands out up to w blocks from the grants and shortens them from the front. It can return
    // fewer than w when a grant ends, and 0 when all are used up.
    auto take = [&](uint32_t w, uint64_t *a, uint32_t *g) {
        *a = 0;
        *g = 0;
        while (pos < grants.size() && grants[pos].blocks == 0) pos++;
        if (pos >= grants.size()) return;
        *g = std::min(w, grants[pos].blocks);
        *a = grants[pos].address;
        grants[pos].address += uint64_t(*g) * bs;
        grants[pos].blocks -= *g;
    };
    uint64_t last = 0;
    uint64_t linked = 0;
    // Goes from the last block down to 0. linked holds the address of the list stored before, so
    // each header can name a list that is already written.
    for (uint64_t i = n; i-- > 0;) {
        uint64_t a = 0;
        // Store the list taking blocks from the grants in order.
        const uint8_t *d = static_cast<const uint8_t *>(blocks[i].data);
        uint64_t length = blocks[i].length;
        std::vector<span_plan> plan;
        uint64_t placed = 0, total = 0;
        do {
            bool first = plan.empty();
            // Repeats the planning of store_list, with take in place of the allocator. Sizes and
            // order are those counted above, so the grants are enough.
            uint64_t want = blocks_for(bs, length - placed, first);
            uint64_t sa = 0;
            uint32_t g = 0;
            take(static_cast<uint32_t>(std::min<uint64_t>(want, UINT32_MAX)), &sa, &g);
            ML_ASSERT(g != 0, "All blocks should be pre-allocated.");
            if (g == 0) {
                e = ml_error_stack_create(ML_DISK_HEAP_ERROR_CORRUPT,
                                          "All blocks should be pre-allocated.");
                break;
            }
            uint64_t holds = std::min<uint64_t>(span_capacity(bs, g, first), length - placed);
            if (!plan.empty()) plan.back().next = sa;
            plan.push_back({sa, g, static_cast<uint32_t>(plan.size() + 1), placed,
                            static_cast<uint32_t>(holds), 0});
            placed += holds;
            total += g;
        } while (placed < length);
        if (e == nullptr) {
            a = plan[0].address;
            span list;
            // Only block 0 is the initial list, since the others are reached through it.
            list.initial = i == 0;
            list.list_spans = static_cast<uint32_t>(plan.size());
            list.list_length = static_cast<uint32_t>(length);
            list.linked = linked;
            sf_md5_digest(d, length, list.md5);
            // Later spans go first, as in store_list, and the loop ends at the first error.
            for (size_t j = plan.size(); j-- > 1 && e == nullptr;)
                e = client_write(h, plan[j].address, build_span(bs, plan[j], d, nullptr), true);
            if (e == nullptr)
                e = client_write(h, plan[0].address, build_span(bs, plan[0], d, &list), true);
            if (e == nullptr) {
                addresses[i] = a;
                (i == 0 ? h->initial_data_lists : h->subsequent_data_lists)++;
                if (h->first_data_list == 0) h->first_data_list = a;
                h->data_bytes += length;
                for (const span_plan &sp : plan)
                    h->slack_bytes += uint64_t(sp.blocks) * bs - sp.data_bytes;
                e = ml_disk_heap_write_header(h, log);
                record_statistics(h, total, plan.size());
                last = a;
                linked = a;
            }
        }
        if (e != nullptr) {
            if (last != 0) {
                ml_error_stack *d2 = delete_spans(h, log, last, false, UINT64_MAX);
                if (d2 != nullptr) {
                    ml_log_printf_error(log, ml_log_level::Error, d2, __FILE__, "", __LINE__,
                                        "Unable to roll-back failed disk heap array write at "
                                        "address %lu.",
                                        static_cast<unsigned long>(last));
                    ml_error_stack_destroy(d2);
                }
            }
            break;
        }
    }
    if (e == nullptr) {
        // The distance between the first two lists, whichever lies lower, shows how closely arrays
        // are packed.
        if (n >= 2)
            count(h, ML_DH_ARRAY_DISTANCE,
                  addresses[1] > addresses[0] ? addresses[1] - addresses[0]
                                              : addresses[0] - addresses[1]);
        count(h, ML_DH_ARRAY_STORES);
    }
    // Blocks left in the grants go back to the free list, after success as well as after a
    // failure. An earlier error is kept.
    for (auto &gr : grants)
        if (gr.blocks != 0)
            e = ml_error_stack_keep_first(e, ml_disk_heap_free_span(h, log, gr.address, gr.blocks));
    return e;
}

// Appends a list to the chain whose last list is at *address, and moves *address on to the new
// list. On failure *address is unchanged. The order is: write the new list, sync, then set the
// link in the old one.
ml_error_stack *ml_disk_heap_store_incremental(ml_disk_heap *h, ml_log *log, uint64_t *address,
                                               const void *data, uint64_t length,
                                               bool *link_unknown) {
    if (link_unknown != nullptr) *link_unknown = false;
    ml_error_stack *e = not_writable(h, "Not writable for incremental store.");
    if (e != nullptr) return e;
    span s;
    e = read_span(h, *address, true, true, nullptr, &s);
    if (e != nullptr) {
        // A list that cannot be read here means the given address cannot be extended, so the code
        // becomes an address error; a lack of space or memory keeps its meaning.
        int32_t c = ml_error_stack_code(e);
        if (c != ML_DISK_HEAP_ERROR_NO_SPACE && c != ML_DISK_HEAP_ERROR_NO_MEMORY)
            ml_error_stack_set_code(e, ML_DISK_HEAP_ERROR_ADDRESS);
        return e;
    }
    if (!s.has_list) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Internal reference #1EFB3080.");
        ml_error_stack_push(e, "No data_list information found in first block_span");
        return e;
    }
    // Only the end of a chain can be extended. Replacing an existing link would cut off the lists
    // behind it.
    if (s.linked != 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS,
                                     "Datalist already has linked data_list.");
    uint64_t added = 0;
    // Stored as a subsequent list without a link of its own, as it becomes the new end of the
    // chain.
    e = store_list(h, log, static_cast<const uint8_t *>(data), length, false, 0, &added);
    if (e != nullptr) return e;
    // The new list is on the disk before the link naming it: a power cut
    // that kept the link and lost the list would leave the chain running
    // into blocks the free list may still hand out.
    e = ml_disk_heap_flush(h, log, false);
    if (e != nullptr) return e;
    e = relink(h, s, added);
    if (e != nullptr) {
        // The link may have reached the file, whole or in part: the failed
        // write fenced the heap, which refuses every change (an undo or a
        // free too); the reopen decides where the chain ends.
        if (link_unknown != nullptr) *link_unknown = true;
        return e;
    }
    *address = added;
    return nullptr;
}

// Like ml_disk_heap_store, but the caller chooses the kind of list and the address it links to,
// which allows a chain to be rebuilt piece by piece.
ml_error_stack *ml_disk_heap_store_list(ml_disk_heap *h, ml_log *log, const void *data,
                                        uint64_t length, bool initial, uint64_t linked,
                                        uint64_t *address) {
    *address = 0;
    ml_error_stack *e = not_writable(h, "Not writable for store.");
    if (e != nullptr) return e;
    return store_list(h, log, static_cast<const uint8_t *>(data), length, initial, linked,
                      address);
}

// Points the list at address to another list, or to none with 0. Its data and digest stay as they
// are, and the target is checked only against the file size.
ml_error_stack *ml_disk_heap_relink(ml_disk_heap *h, ml_log *log, uint64_t address,
                                    uint64_t linked) {
    (void)log;
    ml_error_stack *e = not_writable(h, "Not writable for relink.");
    if (e != nullptr) return e;
    ML_ASSERT(linked <= h->file_size, "Bad linked address.");
    span s;
    e = read_span(h, address, true, true, nullptr, &s);
    if (e != nullptr) return e;
    if (!s.has_list) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Internal reference #1EFB3080.");
        ml_error_stack_push(e, "No data_list information found in first block_span");
        return e;
    }
    return relink(h, s, linked);
}

// Overwrite in place of the first span; following spans of a multi-span
// list go to new blocks and the old ones are freed once the first span
// points at the new ones, so an interrupted overwrite leaves the old item
// or the new one.
ml_error_stack *ml_disk_heap_overwrite(ml_disk_heap *h, ml_log *log, uint64_t address,
                                       const void *data_in, uint64_t length, bool keep_link) {
    ml_error_stack *e = not_writable(h, "Not writable for overwrite.");
    if (e != nullptr) return e;
    const uint32_t bs = h->block_size;
    const uint8_t *data = static_cast<const uint8_t *>(data_in);
    if (length > UINT32_MAX)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS,
                                     "Data block length must be %u or less.", UINT32_MAX);
    span s;
    e = read_span(h, address, true, true, nullptr, &s);
    if (e != nullptr) return e;
    if (!s.has_list) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Internal reference #B9C54D10.");
        ml_error_stack_push(e, "No data_list information found in first block_span");
        return e;
    }
    // The new data must reach the last block of the first span.
    uint64_t before_last = span_capacity(bs, s.blocks - 1, true);
    if (s.blocks > 1 && length <= before_last) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "Internal reference #886BABF5.");
        ml_error_stack_push(e, "Too little data during overwrite");
        return e;
    }
    // The first span keeps its address and blocks, so it takes as much as fits and the remainder
    // goes to new spans.
    uint64_t holds = std::min<uint64_t>(span_capacity(bs, s.blocks, true), length);
    std::vector<span_plan> plan;
    // The plan begins with the existing first span; its next address stays 0 unless further spans
    // are added.
    plan.push_back({address, s.blocks, 1, 0, static_cast<uint32_t>(holds), 0});
    uint64_t placed = holds, total = s.blocks;
    while (placed < length) {
        uint64_t want = blocks_for(bs, length - placed, false);
        uint64_t a = 0;
        uint32_t g = 0;
        e = ml_disk_heap_allocate(h, log, static_cast<uint32_t>(std::min<uint64_t>(want, UINT32_MAX)),
                                  ML_DH_EXACT_OR_FIRST, true, &a, &g);
        if (e != nullptr) return e;
        uint64_t k = std::min<uint64_t>(span_capacity(bs, g, false), length - placed);
        plan.back().next = a;
        plan.push_back({a, g, static_cast<uint32_t>(plan.size() + 1), placed,
                        static_cast<uint32_t>(k), 0});
        placed += k;
        total += g;
    }
    span list;
    list.initial = s.initial;
    list.list_spans = static_cast<uint32_t>(plan.size());
    list.list_length = static_cast<uint32_t>(length);
    // Without keep_link the list becomes the end of its chain. The kind of the list is kept in
    // both cases.
    list.linked = keep_link ? s.linked : 0;
    sf_md5_digest(data, length, list.md5);
    // The new later spans are written while the old first span still points to the old ones.
    // Writing the first span is the step that switches the list over.
    for (size_t j = plan.size(); j-- > 1;) {
        e = client_write(h, plan[j].address, build_span(bs, plan[j], data, nullptr), true);
        if (e != nullptr) return e;
    }
    e = client_write(h, address, build_span(bs, plan[0], data, &list), true);
    if (e != nullptr) return e;
    // Added before the old bytes are taken off, so the limit at 0 cannot swallow a part of the new
    // length. Only the old first span is subtracted here.
    h->data_bytes += length;
    h->data_bytes -= std::min<uint64_t>(h->data_bytes, s.data_bytes);
    h->slack_bytes -= std::min<uint64_t>(h->slack_bytes, uint64_t(s.blocks) * bs - s.data_bytes);
    for (const span_plan &sp : plan) h->slack_bytes += uint64_t(sp.blocks) * bs - sp.data_bytes;
    record_statistics(h, total, plan.size());
    // Free the old following spans: their data leaves the counters there.
    if (s.next != 0) return delete_spans(h, log, s.next, false, s.list_spans - 1);
    // Needed when there are no old later spans; otherwise delete_spans has written the header
    // already.
    return ml_disk_heap_write_header(h, log);
}

ml_error_stack *ml_disk_heap_overwrite_first(ml_disk_heap *h, ml_log *log, const void *data,
                                             uint64_t length) {
    ml_error_stack *e = not_writable(h, "Not writable for overwrite first data list.");
    if (e != nullptr) return e;
    if (h->first_data_list == 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "First block not set in disk_heap.");
    // The link is dropped, so a first list that continued into others stands alone afterwards.
    return ml_disk_heap_overwrite(h, log, h->first_data_list, data, length, false);
}

// Reads a whole list through the buffers and the file and returns it in a new array, which the
// caller releases with delete[]. Outputs are cleared first, so after a failure the data pointer is
// null and the length 0. The heap need only be readable.
ml_error_stack *ml_disk_heap_get_linked(ml_disk_heap *h, ml_log *log, uint64_t address,
                                        uint8_t **data, uint64_t *length, uint64_t *linked,
                                        ml_quarantine_event *event) {
    (void)log;
    *data = nullptr;
    *length = 0;
    if (linked != nullptr) *linked = 0;
    if (h->fd < 0 || !ml_disk_heap_is_open(h))
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_READ, "Disk heap file is not open.");
    std::vector<uint8_t> out;
    uint64_t l = 0;
    ml_error_stack *e = read_list(h, address, true, event, &out, &l);
    if (e != nullptr) return e;
    *data = new uint8_t[out.size() == 0 ? 1 : out.size()];
    if (!out.empty()) memcpy(*data, out.data(), out.size());
    *length = out.size();
    if (linked != nullptr) *linked = l;
    return nullptr;
}

ml_error_stack *ml_disk_heap_get(ml_disk_heap *h, ml_log *log, uint64_t address, uint8_t **data,
                                 uint64_t *length) {
    return ml_disk_heap_get_linked(h, log, address, data, length, nullptr, nullptr);
}

ml_error_stack *ml_disk_heap_get_first(ml_disk_heap *h, ml_log *log, uint8_t **data,
                                       uint64_t *length) {
    *data = nullptr;
    *length = 0;
    // 0 means that no list was stored yet, or that the first one was deleted since.
    if (h->first_data_list == 0)
        return ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, "First block not set in disk_heap.");
    return ml_disk_heap_get(h, log, h->first_data_list, data, length);
}

ml_error_stack *ml_disk_heap_delete(ml_disk_heap *h, ml_log *log, uint64_t address) {
    ml_error_stack *e = not_writable(h, "Not writable for delete.");
    if (e != nullptr) return e;
    // Deletes the spans of this one list; a list linked behind it stays. The bound is open because
    // the list's own header supplies the number of spans.
    return delete_spans(h, log, address, true, UINT64_MAX);
}

// Deletes a chain of lists from its initial list onward, following the linked addresses. *deleted
// tells whether the initial list went, which can be true even when an error stopped the rest.
ml_error_stack *ml_disk_heap_delete_incremental(ml_disk_heap *h, ml_log *log, uint64_t address,
                                                bool *deleted) {
    *deleted = false;
    ml_error_stack *e = not_writable(h, "Not writable for incremental delete.");
    if (e != nullptr) return e;
    span s;
    e = read_span(h, address, true, true, nullptr, &s);
    if (e != nullptr) return e;
    // Starting in the middle of a chain would leave earlier lists pointing at freed blocks, so
    // only an initial list is accepted.
    if (!s.has_list || !s.initial) {
        e = ml_error_stack_create(ML_DISK_HEAP_ERROR_ADDRESS, s.has_list
                                                                  ? "Internal reference #94800BC9."
                                                                  : "Internal reference #9EE948D5.");
        ml_error_stack_push(e, "Invalid incremental delete disk_address");
        return e;
    }
    uint64_t before = h->initial_data_lists;
    // A chain holds at most as many data lists as the file has blocks.
    uint64_t bound = h->file_size / h->block_size + 1;
    bool first = true;
    while (address != 0) {
        // Ends a chain of links that runs in a circle, which would otherwise go on without end.
        if (bound-- == 0) {
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                      "Linked data list address %lu is already in use.",
                                      static_cast<unsigned long>(address));
            break;
        }
        // The list is read before it is deleted, because the link to the next one is in the block
        // that delete_spans clears.
        span t;
        e = read_span(h, address, first, true, nullptr, &t);
        if (e != nullptr) break;
        if (!t.has_list) {
            e = ml_error_stack_create(ML_DISK_HEAP_ERROR_DATA_CORRUPT,
                                      "Invalid data_list header at %lu.",
                                      static_cast<unsigned long>(address));
            break;
        }
        e = delete_spans(h, log, address, first, UINT64_MAX);
        if (e != nullptr) break;
        first = false;
        address = t.linked;
    }
    *deleted = h->initial_data_lists < before;
    return e;
}

// Reads the file as it is, past the read buffers and without checks of addresses or marks. A read
// that reaches the end of the file succeeds with a smaller *got.
ml_error_stack *ml_disk_heap_read_raw(ml_disk_heap *h, uint64_t offset, void *buffer, uint64_t n,
                                      uint64_t *got) {
    return file_read(h, offset, buffer, n, got);
}

// Reads a list whose address came from the file and not from a caller, so a bad address is
// reported as damaged data. With spans given, the spans read so far are recorded even if the list
// turns out to be broken.
ml_error_stack *ml_disk_heap_read_data_list(ml_disk_heap *h, uint64_t address,
                                            std::vector<uint8_t> *data, uint64_t *linked,
                                            std::vector<ml_disk_heap_span_record> *spans) {
    return read_list(h, address, false, nullptr, data, linked, spans);
}

// Keeps the present file size but forgets the lists, the free-list address and the counters. The
// file changes only when the header is written.
void ml_disk_heap_reset_header(ml_disk_heap *h) { reset_header(h, h->file_size); }

// Sets the length of the file and leaves h->file_size alone, so the caller has to bring the
// recorded size into line, as read_header does after cutting off a growth.
ml_error_stack *ml_disk_heap_truncate(ml_disk_heap *h, uint64_t length) {
    ml_error_stack *refused = ml_disk_heap_refusal(h);
    if (refused != nullptr) return refused;
    hook('t', h->path);
    h->unsynced = true;
    if (ftruncate(h->fd, static_cast<off_t>(length)) != 0) {
        const int number = errno;
        return note_failure(h, "ftruncate", number,
                            os_error(number, ML_DISK_HEAP_ERROR_WRITE, "Unable to truncate",
                                     h->path));
    }
    return nullptr;
}

// Overwrites the stored header with zeros. read_header then refuses the file, at the latest
// because the free-list address is 0, until a new header is written.
ml_error_stack *ml_disk_heap_clear_header(ml_disk_heap *h) {
    uint8_t zeros[H] = {};
    return file_write(h, 0, zeros, H);
}
