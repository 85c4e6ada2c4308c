// The engine's disk-array, buffered-disk-array and progress wrappers (see the
// header). Reads past the end of an array, where allowed, are answered with
// zeros here for the blocks at and beyond the block count, so the library is
// only asked for blocks it holds.
#include "blockpool/store/base/bp_disk_array_wrap.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/disk/ml_buffered_disk_array.h"
#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_progress.h"

namespace {

// The I/O record of one call, added to the statistics when it ends.
struct Io {
    // The record is kept even when st is null, because the writers below read the file growth out
    // of it whether or not statistics are given.
    Io(bp_statistics_t *st, ml_log *log) : st_(st), log_(log) { iostat_init(&s); }
    // Runs after the caller's return expression has been evaluated, so a call that fails or
    // returns early still has its transfers added.
    ~Io() {
        // The metrics must be added before iostat_fini, which ends the record they are taken from.
        if (st_ != nullptr) bp_statistics_add_io_metrics(st_, log_, &s);
        iostat_fini(&s);
    }
    // A copy would add the same metrics twice and finish the same record twice, since the
    // destructor does both.
    Io(const Io &) = delete;
    Io &operator=(const Io &) = delete;
    io_stat s;
    bp_statistics_t *st_;
    ml_log *log_;
};

// Passes null through, so a library call can be wrapped directly in a return statement. On an
// error the reference is pushed first, onto the library's stack, and the code is mapped
// afterwards. A null reference skips the text but not the mapping. Callers go on with the returned
// pointer and leave e alone.
ml_error_stack *fail(ml_error_stack *e, const char *reference) {
    if (e == nullptr) return nullptr;
    if (reference != nullptr) ml_error_stack_push(e, "Internal reference #%s.", reference);
    return bp_wrap_map_error(e, true);
}

// Zero-fills the part of a request at and beyond the array's block count
// when reads past the end are allowed. *inside gets the blocks below the
// count; true when nothing of the request is left to read.
bool beyond_end(ml_disk_array *a, uint64_t first, uint64_t count, bool *short_read, void *buffer, uint64_t *inside,
                uint64_t partial_length = 0) {
    // The end is taken from the array at the time of the call, so a read sees blocks added by
    // earlier writes.
    uint64_t have = ml_disk_array_get_block_count(a);
    *inside = count;
    // A request that ends exactly at the count lies inside: 4 blocks from block 0 of a 4-block
    // array go to the library whole.
    if (first + count <= have) return false;
    // Without permission *inside stays at the full count, so the library gets the whole request
    // and decides how to answer it.
    if (short_read == nullptr || !*short_read) return false;
    *inside = first >= have ? 0 : have - first;
    // The zeros are written before the library reads the front part. If that read then fails, the
    // tail of the buffer has already been changed.
    uint8_t *p = static_cast<uint8_t *>(buffer);
    // A partial read asks for one block, so having come this far means that block is past the end
    // and its whole length is zeros. The buffer holds just partial_length bytes, which is why the
    // block size must not be used here.
    if (partial_length != 0) {
        memset(p, 0, partial_length);
    } else {
        uint64_t block = ml_disk_array_get_block_size(a);
        // For 6 blocks from block 0 of a 4-block array with 512-byte blocks, *inside is 4, and
        // 1024 bytes are cleared from byte 2048 on.
        memset(p + *inside * block, 0, (count - *inside) * block);
    }
    // True tells the caller to return without a library read. *short_read is left as it came in,
    // which is true, and so already reports the short read.
    return *inside == 0;
}

}  // namespace

ml_error_stack *bp_disk_array_create(bp_statistics_t *st, ml_log *log, const char *affinity, const char *directory,
                                     const char *suffix, uint32_t file_count, uint64_t blocks_per_run,
                                     uint32_t block_size, uint64_t initial_blocks) {
    Io io(st, log);
    return fail(ml_disk_array_create_files(affinity, directory, suffix, &io.s, file_count, blocks_per_run,
                                           block_size, initial_blocks, log),
                nullptr);
}

// The array is opened into a local pointer and handed out on success alone, so a caller can test
// *out as well as the returned error.
ml_error_stack *bp_disk_array_open(bp_statistics_t *st, ml_log *log, ml_disk_array **out, const char *affinity,
                                   const char *directory, const char *suffix, uint32_t max_file_count,
                                   uint64_t max_file_size, uint64_t blocks_per_run, uint32_t block_size,
                                   uint64_t growth_blocks, bool direct, bool *changed) {
    *out = nullptr;
    ml_disk_array *a = nullptr;
    ml_error_stack *e = nullptr;
    {
        // The inner scope ends this record before the cleanup below, so the open's I/O is added
        // first and the close then counts its own in a separate record.
        Io io(st, log);
        e = ml_disk_array_open(&a, affinity, directory, suffix, max_file_count, max_file_size, blocks_per_run,
                               block_size, growth_blocks, direct, &io.s, changed, log);
    }
    if (e != nullptr) {
        // The library can fail and still have set a. The temporary ErrorStackPtr takes the close's
        // error and drops it at the end of the statement, leaving the open's error e as the one
        // reported.
        if (a != nullptr) ml::ErrorStackPtr(bp_disk_array_close(st, log, a));
        return fail(e, nullptr);
    }
    *out = a;
    return nullptr;
}

ml_error_stack *bp_disk_array_close(bp_statistics_t *st, ml_log *log, ml_disk_array *a) {
    // Returns before an Io exists, so st is not touched at all for a null array.
    if (a == nullptr) return nullptr;
    Io io(st, log);
    return fail(ml_disk_array_close(a, &io.s, log), nullptr);
}

ml_error_stack *bp_disk_array_exists(bp_statistics_t *st, ml_log *log, const char *directory, const char *suffix,
                                     uint32_t file_count, bool *exists) {
    Io io(st, log);
    return fail(ml_disk_array_exists(directory, suffix, file_count, &io.s, exists), nullptr);
}

ml_error_stack *bp_disk_array_delete(bp_statistics_t *st, ml_log *log, const char *directory, const char *suffix,
                                     uint32_t file_count) {
    Io io(st, log);
    return fail(ml_disk_array_delete(directory, suffix, file_count, &io.s, log), nullptr);
}

// Splits the request at the block count: beyond_end clears the tail, the library reads the front,
// and the flag is then set for the request as a whole.
ml_error_stack *bp_disk_array_read_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer) {
    Io io(st, log);
    // The permission is saved now because short_read is also the output, and the library may
    // overwrite it during the read.
    bool allowed = short_read != nullptr && *short_read;
    uint64_t inside = 0;
    // The whole request lay past the end, and the buffer is already zeros. The Io is still added
    // on return, with nothing read in it.
    if (beyond_end(a, first, count, short_read, buffer, &inside)) return nullptr;
    uint64_t bytes = 0;
    // The library is asked for the inside blocks alone. The byte count it hands back is not used.
    ml_error_stack *e = ml_disk_array_read_blocks(a, &io.s, first, inside, short_read, buffer, &bytes);
    // The library saw a request that fits and so may have cleared the flag. It is set again
    // because the caller's request did pass the end; on an error it is left as the library put it.
    if (e == nullptr && inside < count && allowed) *short_read = true;
    return fail(e, "B3A41DE0");
}

// There is no beyond_end step here: the flag goes straight to the library, which handles the end
// of the array itself for merged reads.
ml_error_stack *bp_disk_array_read_merged(bp_statistics_t *st, ml_log *log, ml_disk_array *a,
                                          ml_disk_array_buffer *b, bool *short_read) {
    Io io(st, log);
    return fail(ml_disk_array_read_merged(a, &io.s, b, short_read), "146F590E");
}

ml_error_stack *bp_disk_array_read_partial(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t block,
                                           uint32_t offset, bool *short_read, void *buffer, uint64_t length) {
    Io io(st, log);
    uint64_t inside = 0;
    // One block is either inside or past the end, so nothing is ever split. Reading 16 bytes of
    // block 9 in a 4-block array clears 16 bytes and returns.
    if (beyond_end(a, block, 1, short_read, buffer, &inside, length)) return nullptr;
    return fail(ml_disk_array_read_partial(a, &io.s, block, offset, short_read, buffer, length), "495C349B");
}

// The growth is handed out whether the write succeeds or fails, and whether or not st is given.
ml_error_stack *bp_disk_array_write_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                           uint64_t count, const void *buffer, uint64_t *grown) {
    Io io(st, log);
    ml_error_stack *e = ml_disk_array_write_blocks(a, &io.s, first, count, buffer);
    // Taken from this call's own record, so it must be read before io is destroyed. Writing 4
    // blocks of 512 bytes to an empty array gives 2048 in the test.
    if (grown != nullptr) *grown = iostat_extend_bytes(&io.s);
    return fail(e, "164B8B93");
}

ml_error_stack *bp_disk_array_write_partial(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t block,
                                            uint32_t offset, const void *buffer, uint64_t length) {
    Io io(st, log);
    return fail(ml_disk_array_write_partial(a, &io.s, block, offset, buffer, length), "675DC012");
}

// Shares the growth reporting of the block writes, but takes no buffer: the run is given by its
// first block and count.
ml_error_stack *bp_disk_array_fill_blocks(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t first,
                                          uint64_t count, uint64_t *grown) {
    Io io(st, log);
    ml_error_stack *e = ml_disk_array_write_run(a, &io.s, first, count, true);
    if (grown != nullptr) *grown = iostat_extend_bytes(&io.s);
    return fail(e, "F516478D");
}

ml_error_stack *bp_disk_array_set_block_count(bp_statistics_t *st, ml_log *log, ml_disk_array *a, uint64_t n,
                                              uint64_t *released) {
    Io io(st, log);
    // A local receives the count, so the library gets a valid pointer even when released is null.
    // If the library fails before setting it, the caller reads 0.
    uint64_t freed = 0;
    ml_error_stack *e = ml_disk_array_truncate(a, &io.s, n, &freed);
    if (released != nullptr) *released = freed;
    return fail(e, nullptr);
}

// Takes no statistics, so a flush is not counted, and its error is mapped without a reference.
ml_error_stack *bp_disk_array_flush(ml_disk_array *a) { return fail(ml_disk_array_sync(a), nullptr); }

ml_error_stack *bp_disk_array_rename(const char *old_directory, const char *new_directory, const char *suffix,
                                     uint32_t file_count) {
    // Checked against the fences and reported to them (with its error
    // number) by the file layer's rename.
    return fail(ml_disk_array_rename(old_directory, new_directory, suffix, file_count), nullptr);
}

uint64_t bp_disk_array_get_size(ml_disk_array *a) { return ml_disk_array_get_size(a); }
const char *bp_disk_array_get_directory(ml_disk_array *a) { return ml_disk_array_get_directory(a); }
uint64_t bp_disk_array_get_block_count(ml_disk_array *a) { return ml_disk_array_get_block_count(a); }
uint64_t bp_disk_array_get_allocated_blocks(ml_disk_array *a) { return ml_disk_array_get_allocated_blocks(a); }
uint32_t bp_disk_array_get_block_location(ml_disk_array *a, uint64_t block, uint64_t *offset) {
    return ml_disk_array_locate_block(a, block, offset);
}

ml_buffered_disk_array *bp_buffered_disk_array_create(ml_disk_array *a, uint32_t read_ahead,
                                                      uint32_t fixup_alignment) {
    return ml_buffered_disk_array_create(a, read_ahead, fixup_alignment);
}

// The disk array underneath stays the caller's to close, and that comes after this call.
void bp_buffered_disk_array_destroy(ml_buffered_disk_array *b) { ml_buffered_disk_array_destroy(b); }

void bp_buffered_disk_array_set_padding(ml_buffered_disk_array *b, const uint8_t *sequence, uint32_t length) {
    ml_buffered_disk_array_set_padding(b, sequence, length);
}

// Follows the same steps as bp_disk_array_read_blocks, with the end taken from the disk array
// under the buffer.
ml_error_stack *bp_buffered_disk_array_read_blocks(bp_statistics_t *st, ml_log *log, ml_buffered_disk_array *b,
                                                   uint32_t flags, uint64_t first, uint32_t count, bool *short_read,
                                                   void *buffer) {
    Io io(st, log);
    // Saved before the read for the same reason as in the unbuffered version: the flag is
    // overwritten as output.
    bool allowed = short_read != nullptr && *short_read;
    uint64_t inside = 0;
    if (beyond_end(ml_buffered_disk_array_get_disk_array(b), first, count, short_read, buffer, &inside))
        return nullptr;
    // The cast loses nothing, since inside is at most count, which is itself 32 bits wide.
    ml_error_stack *e = ml_buffered_disk_array_read_blocks(b, &io.s, flags, first, static_cast<uint32_t>(inside),
                                                           short_read, buffer);
    if (e == nullptr && inside < count && allowed) *short_read = true;
    return fail(e, "34B6FCA8");
}

ml_error_stack *bp_buffered_disk_array_write_blocks(bp_statistics_t *st, ml_log *log, ml_buffered_disk_array *b,
                                                    uint32_t flags, uint64_t first, uint32_t count,
                                                    const void *buffer, uint64_t *grown) {
    Io io(st, log);
    ml_error_stack *e = ml_buffered_disk_array_write_blocks(b, &io.s, flags, first, count, buffer);
    if (grown != nullptr) *grown = iostat_extend_bytes(&io.s);
    return fail(e, "DE1AFA2D");
}

// Like the plain buffered write, but the data comes from the n entries of v, so the caller need
// not gather it into one buffer.
ml_error_stack *bp_buffered_disk_array_write_block_vector(bp_statistics_t *st, ml_log *log,
                                                          ml_buffered_disk_array *b, uint32_t flags, uint64_t first,
                                                          const ml_array_file_vector *v, uint32_t n,
                                                          uint64_t *grown) {
    Io io(st, log);
    ml_error_stack *e = ml_buffered_disk_array_write_block_vector(b, &io.s, flags, first, v, n);
    if (grown != nullptr) *grown = iostat_extend_bytes(&io.s);
    return fail(e, "6791813E");
}

ml_error_stack *bp_buffered_disk_array_flush(ml_buffered_disk_array *b) {
    return fail(ml_buffered_disk_array_sync(b), "45A5A1DC");
}

uint64_t bp_buffered_disk_array_get_memory_usage(ml_buffered_disk_array *b) {
    return ml_buffered_disk_array_get_memory_usage(b);
}
void bp_buffered_disk_array_discard_buffer(ml_buffered_disk_array *b) { ml_buffered_disk_array_discard_buffer(b); }
uint64_t bp_buffered_disk_array_get_capacity(ml_buffered_disk_array *b) {
    return ml_buffered_disk_array_get_capacity(b);
}

ml_progress *bp_progress_create(ml_log *log, const char *description, uint64_t total, ml_observe *observe) {
    return ml_progress_create(log, description, total, observe);
}

// The format and its arguments must match as for printf; the attribute on the declaration lets the
// compiler check them.
ml_progress *bp_progress_create_formatted(ml_log *log, uint64_t total, ml_observe *observe, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // The result is kept in p because va_end has to run before the function returns.
    ml_progress *p = ml_progress_create_v(log, total, observe, format, args);
    va_end(args);
    return p;
}

void bp_progress_check(const ml_progress *p) { ml_progress_check(p); }
void bp_progress_set_total(ml_progress *p, uint64_t total) { ml_progress_set_total(p, total); }
void bp_progress_start(ml_progress *p) { ml_progress_start(p); }
void bp_progress_update(ml_progress *p, uint64_t done) { ml_progress_update(p, done); }

// The count is stored before the check, so the reporter shows the work done even when this call
// answers with a cancellation.
ml_error_stack *bp_progress_update_and_check_cancel(ml_progress *p, uint64_t done) {
    ml_progress_update(p, done);
    return bp_progress_check_cancel(p);
}

// Asks for a termination first and looks at the observe object second. Errors from here carry
// engine codes already, so they do not go through fail.
ml_error_stack *bp_progress_check_cancel(ml_progress *p) {
    ml_error_stack *e = bp_check_terminated();
    if (e != nullptr) return e;
    ml_observe *observe = ml_progress_get_observe(p);
    // A reporter without an observe object can still be stopped by a termination, which was
    // checked above.
    if (observe == nullptr) return nullptr;
    ml_observe_value value;
    ml_observe_get(observe, "Cancel Transaction", 0, &value);
    // The comparison is exact, with no trimming or change of case: "true" and "TRUE " leave the
    // transaction running.
    if (strcmp(value.value, "TRUE") == 0)
        return ml_error_stack_create(BP_ERROR_CANCELLED, "Transaction has been canceled.");
    return nullptr;
}

void bp_progress_finish(ml_progress *p, ml_error_stack *error) { ml_progress_finish(p, error); }
void bp_progress_destroy(ml_progress *p) { ml_progress_destroy(p); }
