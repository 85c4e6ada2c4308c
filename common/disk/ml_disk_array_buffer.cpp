// Disk-array buffers: see ml_disk_array_buffer.h.
#include "common/disk/ml_disk_array_buffer.h"

#include <stdlib.h>
#include <string.h>

#include "common/disk/ml_disk_array.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Both create functions end up here and differ only in for_read. One pass over the blocks sizes
// each file's byte range, a second pass widens that range to the fixup alignment and allocates its
// memory. A count of 0 leaves every file without memory and out of the taking-part set.
ml_disk_array_buffer *build(ml_disk_array *a, uint64_t first, uint32_t count,
                            uint32_t memory_alignment, uint32_t fixup, bool for_read) {
    auto *b = new ml_disk_array_buffer;
    b->magic1 = ML_DISK_ARRAY_BUFFER_MAGIC1;
    b->block_size = ml_disk_array_get_block_size(a);
    b->array = a;
    b->first = first;
    b->block_count = count;
    b->file_count = a->file_count;
    b->files.assign(b->file_count, ml_disk_array_buffer_file{});
    b->taking_part.assign(b->file_count, false);
    b->magic2 = ML_DISK_ARRAY_BUFFER_MAGIC2;
    // Consecutive blocks that fall in one file are also adjacent in it, so the first one fixes the
    // start and the rest only add length. With R = 4 and F = 2, blocks 2 to 9 give file 0 its
    // blocks 2 to 5 (array blocks 2, 3, 8, 9) and file 1 its blocks 0 to 3.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t off = 0;
        uint32_t k = ml_disk_array_locate_block(a, first + i, &off);
        ml_disk_array_buffer_file &r = b->files[k];
        if (r.length == 0) r.file_offset = off;
        r.length += b->block_size;
    }
    for (uint32_t k = 0; k < b->file_count; k++) {
        ml_disk_array_buffer_file &r = b->files[k];
        if (r.length == 0) continue;
        // With fixup 4096, offset 6144 and length 1024, the head is 2048 and the offset drops to
        // 4096; the data ends at 7168, so the tail is 1024 and the length becomes 4096. A fixup of
        // 0 leaves head and tail at 0.
        if (fixup != 0) {
            r.head = static_cast<uint32_t>(r.file_offset % fixup);
            r.file_offset -= r.head;
            uint64_t end = r.file_offset + r.head + r.length;
            uint64_t up = (end + fixup - 1) / fixup * fixup;
            r.tail = static_cast<uint32_t>(up - end);
            r.length += r.head + r.tail;
            ML_ASSERT(r.length % fixup == 0,
                      "Buffer length should be a multiple of fixup alignment size.");
        }
        b->taking_part[k] = true;
        void *m = nullptr;
        // posix_memalign rejects an alignment smaller than a pointer, so small requests are
        // raised.
        uint32_t align = memory_alignment < sizeof(void *) ? sizeof(void *) : memory_alignment;
        if (posix_memalign(&m, align, r.length) != 0) abort();
        // Not cleared: blocks are filled by the caller or by a read, and an
        // unfilled head or unpadded tail is never written.
        r.memory = static_cast<uint8_t *>(m);
        r.io_length = r.length;
        // A read starts at the aligned offset and so fills the head itself; a write leaves the
        // head out until ml_disk_array_buffer_set_fixups copies it in.
        r.head_filled = for_read;
    }
    return b;
}

}  // namespace

void ml_disk_array_buffer_check(const ml_disk_array_buffer *b) {
    ML_ASSERT(b != nullptr, "Disk array buffer is NULL.");
    if (b == nullptr) return;
    ML_ASSERT(b->magic1 == ML_DISK_ARRAY_BUFFER_MAGIC1, "Disk array buffer MAG1.");
    ML_ASSERT(b->magic2 == ML_DISK_ARRAY_BUFFER_MAGIC2, "Disk array buffer MAG2.");
    ML_ASSERT(b->taking_part.size() == b->file_count, "I/O bit count must equal file count.");
}

ml_disk_array_buffer *ml_disk_array_buffer_create(ml_disk_array *a, uint64_t first,
                                                  uint32_t count, uint32_t memory_alignment,
                                                  uint32_t fixup_alignment) {
    return build(a, first, count, memory_alignment, fixup_alignment, false);
}

ml_disk_array_buffer *ml_disk_array_buffer_create_for_read(ml_disk_array *a, uint64_t first,
                                                           uint32_t count,
                                                           uint32_t memory_alignment,
                                                           uint32_t fixup_alignment) {
    return build(a, first, count, memory_alignment, fixup_alignment, true);
}

void ml_disk_array_buffer_destroy(ml_disk_array_buffer *b) {
    if (b == nullptr) return;
    ml_disk_array_buffer_check(b);
    // Files outside the range have null memory, which free accepts.
    for (auto &r : b->files) free(r.memory);
    b->magic1 = ML_DISK_ARRAY_BUFFER_DEAD1;
    b->magic2 = ML_DISK_ARRAY_BUFFER_DEAD2;
    delete b;
}

uint8_t *ml_disk_array_buffer_get_block(ml_disk_array_buffer *b, uint64_t block) {
    ml_disk_array_buffer_check(b);
    if (!ml_disk_array_buffer_contains(b, block)) {
        ML_FAIL("Block number must be within the buffer.");
        return nullptr;
    }
    uint64_t off = 0;
    uint32_t k = ml_disk_array_locate_block(b->array, block, &off);
    // file_offset already includes the head, so the difference skips it: offset 6144 in a range
    // starting at 4096 gives byte 2048.
    return b->files[k].memory + (off - b->files[k].file_offset);
}

void ml_disk_array_buffer_get_range(const ml_disk_array_buffer *b, uint64_t *first,
                                    uint32_t *count) {
    *first = b->first;
    *count = b->block_count;
}

bool ml_disk_array_buffer_contains(const ml_disk_array_buffer *b, uint64_t block) {
    // Subtracting after the lower bound test cannot wrap, whereas first + block_count could
    // overflow.
    return block >= b->first && block - b->first < b->block_count;
}

// The reference points into the buffer and is valid only until the buffer is destroyed.
const std::vector<bool> &ml_disk_array_buffer_get_file_bits(const ml_disk_array_buffer *b) {
    return b->taking_part;
}

// Gives the memory, file offset and length to transfer for one file, leaving out an unfilled head
// and an unpadded tail. A file outside the range yields length 0 and null memory.
uint8_t *ml_disk_array_buffer_get_file_io(ml_disk_array_buffer *b, uint32_t file,
                                          uint64_t *offset, uint64_t *length) {
    ml_disk_array_buffer_check(b);
    if (file >= b->file_count) {
        ML_FAIL("File number is out of bounds.");
        *offset = *length = 0;
        return nullptr;
    }
    ml_disk_array_buffer_file &r = b->files[file];
    uint8_t *m = r.memory;
    uint64_t o = r.file_offset;
    uint64_t n = r.io_length;
    if (n == 0) {
        *offset = o;
        *length = 0;
        return m;
    }
    if (!r.head_filled) {
        m += r.head;
        o += r.head;
        n -= r.head;
    }
    if (!r.tail_padded) n -= r.tail;
    *offset = o;
    *length = n;
    return m;
}

void ml_disk_array_buffer_set_fixups(ml_disk_array_buffer *b, uint32_t file,
                                     uint64_t remembered_offset, const uint8_t *remembered,
                                     uint32_t remembered_length, const uint8_t *padding,
                                     uint32_t padding_length) {
    ml_disk_array_buffer_check(b);
    ml_disk_array_buffer_file &r = b->files[file];
    if (r.length == 0) return;
    // The remembered bytes must start exactly at the aligned offset and cover the whole head;
    // otherwise the head stays unfilled and the transfer starts after it.
    if (remembered != nullptr && remembered_offset == r.file_offset &&
        remembered_length >= r.head) {
        memcpy(r.memory, remembered, r.head);
        r.head_filled = true;
    }
    if (padding != nullptr) {
        ML_ASSERT(padding_length != 0, "Sequence length must be non-zero if using padding.");
        if (padding_length == 0) return;
        // The sequence starts afresh at the first tail byte: a tail of 5 with a sequence of 3
        // takes bytes 0, 1, 2, 0, 1.
        uint8_t *t = r.memory + r.io_length - r.tail;
        for (uint32_t i = 0; i < r.tail; i++) t[i] = padding[i % padding_length];
        r.tail_padded = true;
    }
}

// Works only on a tail already padded, so it has to follow ml_disk_array_buffer_set_fixups.
void ml_disk_array_buffer_trim_padding(ml_disk_array_buffer *b, uint32_t file,
                                       uint64_t file_end) {
    ml_disk_array_buffer_file &r = b->files[file];
    if (!r.tail_padded) return;
    uint64_t d = r.file_offset + r.io_length;
    if (file_end >= d) return;
    // For a range from 4096 to 8192 with a tail of 1024, a file end of 7680 cuts the tail to 512
    // and io_length to 3584. A file end of 7168 or less drops the whole tail, but the blocks
    // themselves are still transferred.
    if (d - file_end < r.tail) {
        r.tail -= static_cast<uint32_t>(d - file_end);
        r.io_length = file_end - r.file_offset;
    } else {
        r.tail_padded = false;
    }
}

uint64_t ml_disk_array_buffer_get_memory_usage(const ml_disk_array_buffer *b) {
    uint64_t n = sizeof *b + b->files.size() * sizeof(ml_disk_array_buffer_file) +
                 (b->file_count + 7) / 8;
    // Uses length, the size allocated, because trimming lowers io_length without releasing memory.
    for (const auto &r : b->files) n += r.length;
    return n;
}
