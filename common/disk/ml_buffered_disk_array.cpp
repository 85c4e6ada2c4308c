// Buffered disk arrays: see ml_buffered_disk_array.h.
#include "common/disk/ml_buffered_disk_array.h"

#include <string.h>

#include <algorithm>

#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_disk_array_buffer.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Puts an aligned write path and an optional read-ahead cache in front of a disk array. A write
// copies its blocks into a fresh buffer under the mutex and passes it to write_buffer, which
// offers each file's remembered tail, writes, then refreshes the tails and any cached blocks the
// write overlaps. A cached read takes the same mutex, uses what the read buffer holds and fetches
// the rest, while an uncached read takes no lock and bypasses that buffer. Results come back as an
// error stack, with null meaning success.
void check(const ml_buffered_disk_array *b) {
    ML_ASSERT(b != nullptr, "Buffered disk array is NULL.");
    if (b == nullptr) return;
    ML_ASSERT(b->magic1 == ML_BUFFERED_DISK_ARRAY_MAGIC1, "Buffered disk array MAG1.");
    ML_ASSERT(b->magic2 == ML_BUFFERED_DISK_ARRAY_MAGIC2, "Buffered disk array MAG2.");
}

// The pointer is cleared because write_buffer and the cached read path take a non-null read buffer
// to hold current blocks.
void drop_read_buffer(ml_buffered_disk_array *b) {
    ml_disk_array_buffer_destroy(b->read_buffer);
    b->read_buffer = nullptr;
}

// Writes a filled buffer; the caller holds the mutex.
ml_error_stack *write_buffer(ml_buffered_disk_array *b, io_stat *s, ml_disk_array_buffer *w,
                             bool pad) {
    ML_ASSERT(!pad || b->padding != nullptr, "If padding, pad sequence must be non-NULL.");
    // Refused before anything is written, so the tails and the read buffer still describe the
    // disk.
    if (pad && b->padding == nullptr) return ml_error_stack_create(-1, "No padding sequence.");
    for (uint32_t k = 0; k < b->file_count; k++) {
        // A length of 0 means no tail has been recorded for this file yet, so null is offered
        // instead of the zero-filled memory.
        ml_buffered_disk_array_tail &t = b->tails[k];
        ml_disk_array_buffer_set_fixups(w, k, t.offset, t.length ? t.memory.data() : nullptr,
                                        t.length, pad ? b->padding : nullptr, b->padding_length);
    }
    // Has to run after the padding is set and before the write, so that surplus padding is cut off
    // before it reaches the files.
    if (pad) ml_disk_array_trim_buffer_padding(b->array, w);
    ml_error_stack *e = ml_disk_array_write_merged(b->array, s, w);
    // How much of the buffer reached the files is not known here, so the cached copy goes and the
    // tail records stay as they were.
    if (e != nullptr) {
        drop_read_buffer(b);
        return e;
    }
    // An alignment of 0 turns tail records off and must not reach the division below.
    if (b->fixup != 0) {
        for (uint32_t k = 0; k < b->file_count; k++) {
            uint64_t o = 0, n = 0;
            uint8_t *m = ml_disk_array_buffer_get_file_io(w, k, &o, &n);
            if (n == 0 || !w->taking_part[k]) continue;
            // Rounds the last byte written down to the start of its aligned unit. With fixup 4096,
            // o = 4096 and n = 6144, the last byte is 10239, so u = 8192 and len = 2048.
            uint64_t u = (o + n - 1) / b->fixup * b->fixup;
            if (u < o) continue;
            uint64_t len = o + n - u;
            // The tail memory was sized to exactly fixup bytes at creation, so this bound keeps
            // the memcpy below inside it.
            ML_ASSERT(len <= b->fixup, "Must not copy more data than the fixup alignment size.");
            ml_buffered_disk_array_tail &t = b->tails[k];
            t.offset = u;
            t.length = static_cast<uint32_t>(len);
            memcpy(t.memory.data(), m + (u - o), len);
        }
    }
    if (b->read_buffer != nullptr) {
        uint64_t rf = 0, wf = 0;
        uint32_t rc = 0, wc = 0;
        ml_disk_array_buffer_get_range(b->read_buffer, &rf, &rc);
        ml_disk_array_buffer_get_range(w, &wf, &wc);
        // Intersects the two half-open block ranges. A buffer of 8 blocks from 2 and a write of 1
        // block at 6 give lo = 6 and hi = 7, so one block is copied; without an overlap lo >= hi
        // and the loop does nothing.
        uint64_t lo = std::max(rf, wf), hi = std::min(rf + rc, wf + wc);
        uint32_t bs = w->block_size;
        for (uint64_t x = lo; x < hi; x++)
            memcpy(ml_disk_array_buffer_get_block(b->read_buffer, x),
                   ml_disk_array_buffer_get_block(w, x), bs);
    }
    return nullptr;
}

}  // namespace

// The disk array is borrowed: destroy leaves it open for the caller to close. Each file gets a
// tail with fixup_alignment bytes of memory, allocated once here. A read_ahead of 0 means that no
// read buffer is ever filled.
ml_buffered_disk_array *ml_buffered_disk_array_create(ml_disk_array *a, uint32_t read_ahead,
                                                      uint32_t fixup_alignment) {
    auto *b = new ml_buffered_disk_array;
    b->magic1 = ML_BUFFERED_DISK_ARRAY_MAGIC1;
    b->fixup = fixup_alignment;
    b->array = a;
    b->file_count = a->file_count;
    b->tails.resize(b->file_count);
    for (auto &t : b->tails) {
        t.offset = 0;
        t.length = 0;
        t.memory.assign(fixup_alignment, 0);
    }
    b->read_buffer = nullptr;
    b->padding = nullptr;
    b->padding_length = 0;
    b->read_ahead = read_ahead;
    b->magic2 = ML_BUFFERED_DISK_ARRAY_MAGIC2;
    return b;
}

void ml_buffered_disk_array_destroy(ml_buffered_disk_array *b) {
    if (b == nullptr) return;
    check(b);
    drop_read_buffer(b);
    // The magics are overwritten before the memory is released so that check can tell a destroyed
    // object from a live one.
    b->magic1 = ML_BUFFERED_DISK_ARRAY_DEAD1;
    b->magic2 = ML_BUFFERED_DISK_ARRAY_DEAD2;
    delete b;
}

// Only the pointer is kept, so the sequence must outlive the padded writes that use it. It has to
// be set before the first write with ML_BUFFERED_DISK_ARRAY_PAD.
void ml_buffered_disk_array_set_padding(ml_buffered_disk_array *b, const uint8_t *sequence,
                                        uint32_t length) {
    check(b);
    ML_ASSERT(sequence != nullptr, "Padding sequence must not be NULL.");
    ML_ASSERT(length != 0, "Sequence length must not be zero.");
    b->padding = sequence;
    b->padding_length = length;
}

ml_disk_array *ml_buffered_disk_array_get_disk_array(ml_buffered_disk_array *b) {
    check(b);
    return b->array;
}

// Writes the vectors back to back from block first: with first = 10 and vectors of 2 and 3 blocks,
// blocks 10 to 14 are filled and x ends at 15. A total of zero blocks succeeds without taking the
// lock.
ml_error_stack *ml_buffered_disk_array_write_block_vector(ml_buffered_disk_array *b, io_stat *s,
                                                          uint32_t flags, uint64_t first,
                                                          const ml_array_file_vector *v,
                                                          uint32_t n) {
    check(b);
    if (flags != 0 && flags != ML_BUFFERED_DISK_ARRAY_PAD) {
        ML_FAIL("Invalid flags value (%d).", int(flags));
        return ml_error_stack_create(-1, "Invalid flags value (%d).", int(flags));
    }
    uint64_t count = 0;
    for (uint32_t i = 0; i < n; i++) count += v[i].blocks;
    if (count == 0) return nullptr;
    // Held until write_buffer is done, because the tails offered to this write must be those the
    // previous write left behind.
    std::lock_guard<std::mutex> lock(b->mutex);
    ml_disk_array_buffer *w = ml_disk_array_buffer_create(
        b->array, first, static_cast<uint32_t>(count), 4096, b->fixup);
    uint32_t bs = w->block_size;
    uint64_t x = first;
    for (uint32_t i = 0; i < n; i++)
        for (uint64_t j = 0; j < v[i].blocks; j++, x++)
            memcpy(ml_disk_array_buffer_get_block(w, x),
                   static_cast<const uint8_t *>(v[i].buffer) + j * bs, bs);
    ML_ASSERT(x == first + count, "Must iterate over each block.");
    ml_error_stack *e = write_buffer(b, s, w, flags == ML_BUFFERED_DISK_ARRAY_PAD);
    ml_disk_array_buffer_destroy(w);
    return e;
}

ml_error_stack *ml_buffered_disk_array_write_blocks(ml_buffered_disk_array *b, io_stat *s,
                                                    uint32_t flags, uint64_t first,
                                                    uint32_t count, const void *data) {
    // Dropping const is harmless, as the vector's data is only read from.
    ml_array_file_vector v{const_cast<void *>(data), count};
    return ml_buffered_disk_array_write_block_vector(b, s, flags, first, &v, 1);
}

ml_error_stack *ml_buffered_disk_array_read_blocks(ml_buffered_disk_array *b, io_stat *s,
                                                   uint32_t flags, uint64_t first,
                                                   uint32_t count, bool *short_read,
                                                   void *data) {
    check(b);
    if (flags != 0 && flags != ML_BUFFERED_DISK_ARRAY_CACHED) {
        ML_FAIL("Invalid flags value (%d).", int(flags));
        return ml_error_stack_create(-1, "Invalid flags value (%d).", int(flags));
    }
    bool cached = flags == ML_BUFFERED_DISK_ARRAY_CACHED;
    // Locked only for cached reads, since these are the ones that use or replace read_buffer.
    std::unique_lock<std::mutex> lock(b->mutex, std::defer_lock);
    if (cached) lock.lock();
    uint8_t *out = static_cast<uint8_t *>(data);
    uint32_t bs = ml_disk_array_get_block_size(b->array);
    uint64_t x = first;
    uint32_t left = count;
    if (cached && b->read_buffer != nullptr) {
        // Only a leading run can come from the buffer. With blocks 2 to 9 held, a read of 8 to 11
        // copies 8 and 9 here and leaves x = 10 and left = 2 for the disk.
        while (left != 0 && ml_disk_array_buffer_contains(b->read_buffer, x)) {
            memcpy(out, ml_disk_array_buffer_get_block(b->read_buffer, x), bs);
            out += bs;
            x++;
            left--;
        }
    }
    if (left == 0) {
        if (short_read != nullptr) *short_read = false;
        return nullptr;
    }
    ml_error_stack *e = nullptr;
    // Read-ahead is used only if one buffer covers all that is left; a larger request is read
    // directly below and leaves the present buffer in place.
    if (cached && b->read_ahead != 0 && b->read_ahead >= left) {
        // Dropped before the read, so a failed read leaves no buffer at all.
        drop_read_buffer(b);
        ml_disk_array_buffer *r =
            ml_disk_array_buffer_create_for_read(b->array, x, b->read_ahead, 4096, b->fixup);
        e = ml_disk_array_read_merged(b->array, s, r, short_read);
        if (e != nullptr) {
            ml_disk_array_buffer_destroy(r);
            return e;
        }
        // Ownership passes to the array, so unlike the direct path below, r is not destroyed here.
        b->read_buffer = r;
        for (uint32_t i = 0; i < left; i++)
            memcpy(out + uint64_t(i) * bs, ml_disk_array_buffer_get_block(r, x + i), bs);
        return nullptr;
    }
    ml_disk_array_buffer *r = ml_disk_array_buffer_create_for_read(b->array, x, left, 4096, b->fixup);
    e = ml_disk_array_read_merged(b->array, s, r, short_read);
    if (e == nullptr)
        for (uint32_t i = 0; i < left; i++)
            memcpy(out + uint64_t(i) * bs, ml_disk_array_buffer_get_block(r, x + i), bs);
    ml_disk_array_buffer_destroy(r);
    return e;
}

ml_error_stack *ml_buffered_disk_array_sync(ml_buffered_disk_array *b) {
    check(b);
    return ml_disk_array_sync(b->array);
}

void ml_buffered_disk_array_discard_buffer(ml_buffered_disk_array *b) {
    check(b);
    std::lock_guard<std::mutex> lock(b->mutex);
    drop_read_buffer(b);
}

// Takes the mutex because a cached read or a failed write can free the read buffer meanwhile. Each
// file adds its fixup bytes and one tail record.
uint64_t ml_buffered_disk_array_get_memory_usage(ml_buffered_disk_array *b) {
    check(b);
    std::lock_guard<std::mutex> lock(b->mutex);
    uint64_t n = b->read_buffer ? ml_disk_array_buffer_get_memory_usage(b->read_buffer) : 0;
    return n + uint64_t(b->file_count) * b->fixup +
           b->tails.size() * sizeof(ml_buffered_disk_array_tail) + sizeof *b;
}

uint64_t ml_buffered_disk_array_get_capacity(ml_buffered_disk_array *b) {
    check(b);
    return ml_disk_array_get_allocated_blocks(b->array);
}
