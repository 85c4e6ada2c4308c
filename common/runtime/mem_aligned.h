// Aligned blocks: any power-of-two alignment from 2 bytes to 1 MiB over the
// memory banks. The 32 bytes before an aligned pointer hold a header: u32
// magic 0xE0A17A8F, 4 unused bytes, u64 length asked for, u64 offset from
// the underlying bank block to the pointer, u64 alignment. There are always
// at least 32 bytes between the bank block's start and the pointer; every
// operation checks the header's magic first.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t MEM_ALIGNED_MAGIC = 0xE0A17A8F;
constexpr uint64_t MEM_ALIGNED_HEADER = 32;
constexpr uint64_t MEM_ALIGNED_MAX = 1048576;

struct mem_aligned_header {
    uint32_t magic;
    uint32_t unused;
    uint64_t length;
    uint64_t offset;
    uint64_t alignment;
};
static_assert(sizeof(mem_aligned_header) == MEM_ALIGNED_HEADER);

// The allocating forms never answer NULL; the try forms do on failure.
void *mem_aligned_allocate(uint64_t length, uint64_t alignment);
void *mem_aligned_try_allocate(uint64_t length, uint64_t alignment);
void *mem_aligned_allocate_no_heap(uint64_t length, uint64_t alignment);
void *mem_aligned_try_allocate_no_heap(uint64_t length, uint64_t alignment);
// Keep the alignment and the first min(old, new) bytes; the try form answers
// false and leaves the block untouched.
void mem_aligned_reallocate(void **pointer, uint64_t length);
bool mem_aligned_try_reallocate(void **pointer, uint64_t length);
uint64_t mem_aligned_length(const void *pointer);
// length + offset + 32.
uint64_t mem_aligned_footprint(const void *pointer);
uint64_t mem_aligned_good_size(uint64_t length, uint64_t alignment);
void mem_aligned_free(void *pointer);
