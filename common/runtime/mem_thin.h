// Memory banks: the named allocator that all memory of the common library
// and the engine comes from, and its only implementation, the thin bank.
//
// Every block handed out is preceded by a 16-byte header: u64 size (header
// and page rounding included) and an 8-bit flag byte (bit 0: private
// anonymous mapping; bit 1: requested as no-heap). Ordinary blocks come from
// the system heap; no-heap requests whose size plus header reach the mapping
// threshold are mapped directly, at most 24,000 such mappings at a time.
// Byte counts and peaks are atomic and the allocation path takes no lock.
// Bytes allocated never pass the process-wide limit; a refused or failed
// request leaves every counter as it was and records its reason in the bank.
// The allocating forms never return a failure: they run the bank's emergency
// handler (reclaim and retry, then fatal), ending in "Out of memory.".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Reasons of the last failure of a bank.
enum : uint32_t {
    MB_REASON_NONE = 0x0BACFADD,
    MB_REASON_SOFT_LIMIT = 0x09778E24,     // the global limit refused the request
    MB_REASON_OUT_OF_MEMORY = 0x0C75A9CE,  // the system refused it, or the size overflowed
};

// Levels passed to an emergency handler.
enum : uint32_t {
    MB_EMERGENCY_RECLAIM = 278320,  // free what you can; answer true to retry
    MB_EMERGENCY_FATAL = 311296,    // nothing more can be done
};

constexpr uint32_t MB_BANK_MAGIC1 = 0x01A92E21;
constexpr uint32_t MB_BANK_MAGIC2 = 0x94E18443;
constexpr uint32_t MB_BANK_DEAD1 = 0xFE56D1DE;
constexpr uint32_t MB_BANK_DEAD2 = 0x6B1E7BBC;
constexpr uint64_t MB_HEADER_SIZE = 16;
constexpr uint64_t MB_MAP_THRESHOLD = 786432;  // 768 KiB
constexpr uint64_t MB_MAX_MAPPED_BLOCKS = 24000;
constexpr uint64_t MB_NO_LIMIT = ~uint64_t{0};
// Header flag bits.
constexpr uint8_t MB_FLAG_MAPPED = 0x01;
constexpr uint8_t MB_FLAG_NO_HEAP = 0x02;

struct mb_bank;
// handler(level, bank, requested size, requested size + 16): true to retry.
typedef bool (*mb_emergency_handler)(uint32_t level, mb_bank *bank, uint64_t size,
                                     uint64_t size_with_header);

// The thin bank record (object kind "mem thin").
struct mb_bank {
    uint32_t magic1;
    const char *name;
    std::atomic<uint64_t> bytes_allocated;
    std::atomic<uint64_t> peak_bytes;
    std::atomic<uint32_t> last_reason;
    mb_emergency_handler emergency;
    std::atomic<uint64_t> mapped_blocks;
    std::atomic<uint64_t> peak_mapped_bytes;
    std::atomic<uint64_t> mapped_bytes;
    std::atomic<int32_t> map_errno;
    uint64_t map_threshold;
    uint64_t max_mapped_blocks;
    std::atomic<uint64_t> refused_mappings;
    uint32_t magic2;
};

// Statistics record, in this order.
struct mb_statistics {
    uint64_t bytes_allocated;
    uint64_t peak_bytes;
    uint64_t virtual_size;
    uint64_t mapped_blocks;
    uint64_t mapped_bytes;
    uint64_t peak_mapped_bytes;
};

// Allocation on the default bank.
void *mb_allocate(size_t size);
void *mb_try_allocate(size_t size);
// As mb_allocate, every byte zero: cheaper than a fill afterwards, since
// memory fresh from the system is not written (nor its pages touched).
void *mb_allocate_zeroed(size_t size);
void *mb_try_allocate_zeroed(size_t size);
void *mb_static_allocate(size_t size);
void *mb_static_try_allocate(size_t size);
void *mb_bank_allocate(mb_bank *bank, size_t size);
void *mb_bank_try_allocate(mb_bank *bank, size_t size);
void *mb_allocate_no_heap(size_t size);
void *mb_try_allocate_no_heap(size_t size);
// Resizes *pointer; the try form answers false and leaves the block as it
// was when the size cannot be had.
void mb_reallocate(void **pointer, size_t size);
bool mb_try_reallocate(void **pointer, size_t size);
// pointer must not be NULL.
void mb_free(void *pointer);
// Usable bytes of a block.
uint64_t mb_block_length(const void *pointer);

mb_bank *mb_default_bank();
mb_bank *mb_static_bank();
void mb_set_default_bank(mb_bank *bank);
void mb_set_static_bank(mb_bank *bank);

// One handler per bank.
void mb_set_emergency_handler(mb_bank *bank, mb_emergency_handler handler);
void mb_get_statistics(const mb_bank *bank, mb_statistics *stats);
uint64_t mb_bytes_allocated(const mb_bank *bank);
uint64_t mb_peak_bytes(const mb_bank *bank);
bool mb_bank_is_empty(const mb_bank *bank);
size_t mb_good_size(size_t size);
const char *mb_implementation_name();
uint32_t mb_bank_last_reason(const mb_bank *bank);
// The thin bank keeps no list of its blocks: both answer NULL.
void *mb_first_block(const mb_bank *bank);
void *mb_next_block(const void *block);
// Bytes allocated (the thin bank does not count blocks).
uint64_t mb_block_count(const mb_bank *bank);

// Bank life. initialise answers false when vm.max_map_count is below 63,000
// or cannot be read; the first bank initialised becomes the default bank and
// resets the global limit to none.
bool mem_thin_initialise(mb_bank *bank, const char *name);
void mem_thin_finalise(mb_bank *bank);
void mem_thin_set_limit(uint64_t bytes);
uint64_t mem_thin_get_limit();
