// Aligned blocks: a bank block of length + alignment + 32 bytes with a
// header just before the aligned address.
#include "common/runtime/mem_aligned.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Places payloads on a power-of-two boundary inside larger bank blocks. allocate rejects a bad
// alignment, asks one of four bank functions for the enlarged block and lets place write the
// header just below the pointer it returns. Calls that take an aligned pointer go through checked,
// and the stored offset then leads back to the bank block for resizing or freeing. reallocate also
// has to cope with a moved block whose payload is no longer aligned.
bool valid_alignment(uint64_t a) { return a >= 2 && a <= MEM_ALIGNED_MAX && (a & (a - 1)) == 0; }

mem_aligned_header *header_of(const void *pointer) {
    return reinterpret_cast<mem_aligned_header *>(const_cast<uint8_t *>(
        static_cast<const uint8_t *>(pointer) - MEM_ALIGNED_HEADER));
}

mem_aligned_header *checked(const void *pointer) {
    if (pointer == nullptr || header_of(pointer)->magic != MEM_ALIGNED_MAGIC) {
        ML_FAIL("Not an aligned memory block.");
        return nullptr;
    }
    return header_of(pointer);
}

uint64_t offset_for(const void *block, uint64_t alignment) {
    // A remainder of 0 gives a full alignment rather than 0, and the loop adds further steps until
    // the header fits. With alignment 64 and a block 40 bytes past a boundary, 24 becomes 88. The
    // result stays below alignment + 32, so length bytes still fit behind it.
    uint64_t offset = alignment - reinterpret_cast<uintptr_t>(block) % alignment;
    while (offset < MEM_ALIGNED_HEADER) offset += alignment;
    return offset;
}

void *place(void *block, uint64_t length, uint64_t alignment) {
    uint64_t offset = offset_for(block, alignment);
    uint8_t *p = static_cast<uint8_t *>(block) + offset;
    mem_aligned_header h{MEM_ALIGNED_MAGIC, 0, length, offset, alignment};
    memcpy(p - MEM_ALIGNED_HEADER, &h, sizeof(h));
    return p;
}

void *allocate(uint64_t length, uint64_t alignment, void *(*bank)(size_t)) {
    if (!valid_alignment(alignment)) {
        ML_FAIL("Invalid alignment.");
        return nullptr;
    }
    void *block = bank(length + alignment + MEM_ALIGNED_HEADER);
    return block == nullptr ? nullptr : place(block, length, alignment);
}

bool reallocate(void **pointer, uint64_t length, bool try_form) {
    mem_aligned_header *h = checked(*pointer);
    if (h == nullptr) return false;
    // Copied out first, because the bank may move the block and leave h dangling.
    uint64_t old_length = h->length, offset = h->offset, alignment = h->alignment;
    void *block = static_cast<uint8_t *>(*pointer) - offset;
    if (try_form) {
        if (!mb_try_reallocate(&block, length + alignment + MEM_ALIGNED_HEADER)) return false;
    } else {
        mb_reallocate(&block, length + alignment + MEM_ALIGNED_HEADER);
    }
    uint8_t *at_old = static_cast<uint8_t *>(block) + offset;
    // The payload still sits at its old offset in the block. If that address is aligned, only the
    // stored length has to change.
    if (reinterpret_cast<uintptr_t>(at_old) % alignment == 0) {
        header_of(at_old)->length = length;
        *pointer = at_old;
        return true;
    }
    uint64_t new_offset = offset_for(block, alignment);
    uint8_t *p = static_cast<uint8_t *>(block) + new_offset;
    // The payload must move before the new header is written. With alignment 64, going from offset
    // 48 to 80 puts the new header at block + 48, right over the old payload's first 32 bytes.
    memmove(p, at_old, old_length < length ? old_length : length);
    mem_aligned_header nh{MEM_ALIGNED_MAGIC, 0, length, new_offset, alignment};
    memcpy(p - MEM_ALIGNED_HEADER, &nh, sizeof(nh));
    *pointer = p;
    return true;
}

}  // namespace

void *mem_aligned_allocate(uint64_t length, uint64_t alignment) {
    return allocate(length, alignment, mb_allocate);
}
void *mem_aligned_try_allocate(uint64_t length, uint64_t alignment) {
    return allocate(length, alignment, mb_try_allocate);
}
void *mem_aligned_allocate_no_heap(uint64_t length, uint64_t alignment) {
    return allocate(length, alignment, mb_allocate_no_heap);
}
void *mem_aligned_try_allocate_no_heap(uint64_t length, uint64_t alignment) {
    return allocate(length, alignment, mb_try_allocate_no_heap);
}

void mem_aligned_reallocate(void **pointer, uint64_t length) { reallocate(pointer, length, false); }
bool mem_aligned_try_reallocate(void **pointer, uint64_t length) {
    return reallocate(pointer, length, true);
}

uint64_t mem_aligned_length(const void *pointer) {
    mem_aligned_header *h = checked(pointer);
    return h ? h->length : 0;
}

uint64_t mem_aligned_footprint(const void *pointer) {
    mem_aligned_header *h = checked(pointer);
    return h ? h->length + h->offset + MEM_ALIGNED_HEADER : 0;
}

uint64_t mem_aligned_good_size(uint64_t length, uint64_t alignment) {
    // The overhead is added for the question and taken off the answer: 100 bytes at alignment 4096
    // asks the bank about 4228.
    uint64_t whole = length + alignment + MEM_ALIGNED_HEADER;
    return mb_good_size(whole) - alignment - MEM_ALIGNED_HEADER;
}

void mem_aligned_free(void *pointer) {
    mem_aligned_header *h = checked(pointer);
    if (h == nullptr) return;
    uint64_t offset = h->offset;
    // Cleared while the block is still ours, since the header lies inside the memory handed back
    // next.
    h->magic = 0;
    mb_free(static_cast<uint8_t *>(pointer) - offset);
}
