// The thin bank: a 16-byte header before every block, heap blocks from the
// system heap, large no-heap blocks mapped from the kernel, atomic byte
// accounting against one process-wide limit, and the emergency protocol.
#include "common/runtime/mem_thin.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/runtime/low_log.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_proc.h"

namespace {

// Must stay a power of two, because round_page rounds with a mask.
constexpr uint64_t kPage = 4096;
// Mapped blocks count towards the kernel's per-process map limit, so the floor sits well above the
// 24,000 mappings a bank may hold.
constexpr unsigned long kMinMapCount = 63000;
constexpr char kMapCountPath[] = "/proc/sys/vm/max_map_count";
constexpr char kLogId[] = "mem_thin";

// The assertion below keeps the record at 16 bytes, so stepping over it leaves the caller's
// pointer on the same 16-byte alignment as the block itself.
struct Header {
    uint64_t size;
    uint8_t flags;
    uint8_t unused[7];
};
static_assert(sizeof(Header) == MB_HEADER_SIZE);

// Compared with one bank's own byte count at a time, not with a sum over several banks.
std::atomic<uint64_t> g_limit{MB_NO_LIMIT};
std::atomic<mb_bank *> g_default{nullptr};
// Banks initialised and not yet finalised. The step from zero decides which bank becomes the
// default.
std::atomic<uint32_t> g_bank_count{0};

// Undoes the offset that thin_allocate adds on return, so it holds only for pointers this
// allocator handed out. The const is cast away so that mb_block_length can share it.
Header *header_of(const void *pointer) {
    return reinterpret_cast<Header *>(const_cast<char *>(static_cast<const char *>(pointer)) -
                                      MB_HEADER_SIZE);
}

// A multiple of the page size stays as it is: 786432 gives 786432, while 786433 gives 790528.
uint64_t round_page(uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// A large zeroed block (a table whose entries land anywhere in it) is
// faulted in by huge pages where the system allows it: one fault per 2 MiB
// of first use instead of one per page. Only advice: a refusal changes
// nothing.
constexpr uint64_t kHugePage = uint64_t(2) << 20;
// Rounds inwards so that only whole huge pages inside the block are advised. A 4 MiB block
// starting at 3 MiB is advised from 4 to 6 MiB; a 2 MiB block starting there contains no whole
// huge page and is skipped.
void advise_huge(void *block, uint64_t length) {
    uint64_t start = (reinterpret_cast<uint64_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    uint64_t end = (reinterpret_cast<uint64_t>(block) + length) & ~(kHugePage - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

// The fast path keeps to one atomic add: the reason is written only when it
// changes.
void set_reason(mb_bank *bank, uint32_t reason) {
    if (bank->last_reason.load(std::memory_order_relaxed) != reason)
        bank->last_reason.store(reason, std::memory_order_relaxed);
}

void raise_peak(std::atomic<uint64_t> &peak, uint64_t value) {
    uint64_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends either when this value is stored or when
    // another thread has already recorded one at least as high.
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// The two magics are the first and last fields of the record, and mem_thin_finalise overwrites
// both, so a finalised bank is refused here. Callers must still act on false, because an ML_FAIL
// handler may return.
bool bank_ok(const mb_bank *bank) {
    if (bank == nullptr) {
        ML_FAIL("Memory bank is NULL.");
        return false;
    }
    if (bank->magic1 != MB_BANK_MAGIC1) {
        ML_FAIL("Memory bank MAG1.");
        return false;
    }
    if (bank->magic2 != MB_BANK_MAGIC2) {
        ML_FAIL("Memory bank MAG2.");
        return false;
    }
    return true;
}

// One attempt, no emergency handling. zeroed: every byte of the block reads
// zero; the system heap's calloc gives that without writing pages it knows
// to be fresh (a large block is a new mapping), so untouched pages are
// never faulted in.
void *thin_allocate(mb_bank *bank, size_t size, bool no_heap, bool zeroed = false) {
    // The addition may wrap: with 64-bit sizes, SIZE_MAX - 8 plus 16 gives 7, which is less than
    // size and so reveals the overflow.
    uint64_t requested = static_cast<uint64_t>(size) + MB_HEADER_SIZE;
    if (requested < size) {
        set_reason(bank, MB_REASON_OUT_OF_MEMORY);
        return nullptr;
    }
    uint64_t total = requested;
    bool map = false;
    // The header counts towards the threshold: a no-heap request of 786416 bytes reaches 786432
    // and is mapped, one of 786415 stays on the heap.
    if (no_heap && requested >= bank->map_threshold) {
        // The slot is taken before it is checked, so threads racing for the last one get different
        // numbers. A loser gives its slot back and carries on with a heap block instead of
        // failing.
        uint64_t n = bank->mapped_blocks.fetch_add(1) + 1;
        if (n > bank->max_mapped_blocks) {
            bank->mapped_blocks.fetch_sub(1);
            // Only the first refusal is logged; later ones are just counted.
            if (bank->refused_mappings.fetch_add(1) + 1 == 1) {
                low_log_printf(LOW_LOG_WARNING, kLogId,
                               "Maximum no heap allocation limit of %lu exceeded.",
                               static_cast<unsigned long>(bank->max_mapped_blocks));
            }
        } else {
            map = true;
            total = round_page(requested);
        }
    }
    // Bytes are charged before the memory is requested, so concurrent requests see each other's
    // charges. Every failure path below has to take the charge back. The sum < total test catches
    // a wrapped counter, which the limit comparison alone would miss when there is no limit.
    uint64_t sum = bank->bytes_allocated.fetch_add(total) + total;
    if (sum > g_limit.load(std::memory_order_relaxed) || sum < total) {
        bank->bytes_allocated.fetch_sub(total);
        if (map) bank->mapped_blocks.fetch_sub(1);
        set_reason(bank, MB_REASON_SOFT_LIMIT);
        return nullptr;
    }
    void *block = nullptr;
    if (map) {
        block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            block = nullptr;
            bank->map_errno.store(errno);
            // A failed mapping falls back to the heap, which needs no page rounding, so only the
            // rounding is returned: for 786433 bytes rounded to 790528, that is 4095.
            bank->bytes_allocated.fetch_sub(total - requested);
            sum -= total - requested;
            bank->mapped_blocks.fetch_sub(1);
            total = requested;
            map = false;
        } else {
            uint64_t mapped = bank->mapped_bytes.fetch_add(total) + total;
            raise_peak(bank->peak_mapped_bytes, mapped);
        }
    }
    if (!map) {
        // Only the heap path has to ask for zeroes, since a fresh anonymous mapping already reads
        // zero.
        block = zeroed ? calloc(1, total) : malloc(total);
        if (block == nullptr) {
            bank->bytes_allocated.fetch_sub(total);
            set_reason(bank, MB_REASON_OUT_OF_MEMORY);
            return nullptr;
        }
        if (zeroed && total >= kHugePage) advise_huge(block, total);
    }
    // Raised only once the block exists, so a refused request does not show up in the peak.
    raise_peak(bank->peak_bytes, sum);
    Header *h = static_cast<Header *>(block);
    h->size = total;
    // MB_FLAG_NO_HEAP is kept even on a heap block, because thin_reallocate uses it to decide
    // whether the block may move into a mapping when it grows.
    h->flags = static_cast<uint8_t>((map ? MB_FLAG_MAPPED : 0) | (no_heap ? MB_FLAG_NO_HEAP : 0));
    set_reason(bank, MB_REASON_NONE);
    return static_cast<char *>(block) + MB_HEADER_SIZE;
}

// Without a handler the answer is false, which ends the callers' retry loops at once.
bool call_emergency(mb_bank *bank, uint32_t level, uint64_t size, uint64_t with_header) {
    if (level != MB_EMERGENCY_RECLAIM && level != MB_EMERGENCY_FATAL) {
        ML_FAIL("Illegal emergency level.");
        return false;
    }
    mb_emergency_handler handler = bank->emergency;
    return handler != nullptr && handler(level, bank, size, with_header);
}

void *allocate_or_die(mb_bank *bank, size_t size, bool no_heap, bool zeroed = false) {
    if (!bank_ok(bank)) return nullptr;
    void *p = thin_allocate(bank, size, no_heap, zeroed);
    if (p != nullptr) return p;
    uint64_t with_header = static_cast<uint64_t>(size) + MB_HEADER_SIZE;
    // Retries as long as the handler answers true, so a handler must eventually answer false when
    // it has nothing left to release. With a limit of 348 and three 116-byte blocks held, a fourth
    // fits after one block is reclaimed.
    while (call_emergency(bank, MB_EMERGENCY_RECLAIM, size, with_header)) {
        p = thin_allocate(bank, size, no_heap, zeroed);
        if (p != nullptr) return p;
    }
    // The answer is ignored: after the fatal level there is no further attempt.
    call_emergency(bank, MB_EMERGENCY_FATAL, size, with_header);
    ML_FAIL("Out of memory.");
    return nullptr;
}

void free_block(void *pointer) {
    mb_bank *bank = g_default.load(std::memory_order_relaxed);
    Header *h = header_of(pointer);
    // Read before the release, because the header goes away with the block. For a mapping this is
    // the page-rounded length that munmap needs.
    uint64_t size = h->size;
    if (bank) bank->bytes_allocated.fetch_sub(size);
    if (h->flags & MB_FLAG_MAPPED) {
        if (munmap(h, size) != 0) {
            int err = errno;
            ML_FAIL("Failed to unmap memory block. System error %i %s", err, strerror(err));
            return;
        }
        if (bank) {
            bank->mapped_blocks.fetch_sub(1);
            bank->mapped_bytes.fetch_sub(size);
        }
    } else {
        free(h);
    }
}

bool thin_reallocate(mb_bank *bank, void **pointer, size_t size) {
    Header *h = header_of(*pointer);
    uint8_t flags = h->flags;
    uint64_t old = h->size;
    // thin_allocate maps only no-heap requests, so a mapped block without that flag has an
    // inconsistent header.
    if ((flags & MB_FLAG_MAPPED) && !(flags & MB_FLAG_NO_HEAP)) {
        ML_FAIL("Flag incompatibility.");
        return false;
    }
    uint64_t requested = static_cast<uint64_t>(size) + MB_HEADER_SIZE;
    bool overflow = requested < size;
    uint64_t total = requested;
    if (!overflow && (flags & (MB_FLAG_MAPPED | MB_FLAG_NO_HEAP)) &&
        total >= bank->map_threshold) {
        total = round_page(total);
    }
    // Totals are compared after rounding, so a mapped block resized from 786417 to 790512 bytes
    // stays put: both come to 790528.
    if (!overflow && old == total) return true;
    bool mapped = flags & MB_FLAG_MAPPED;
    // Only no-heap blocks change sides at the threshold. An ordinary block stays on the heap at
    // any size.
    bool move = !overflow && ((mapped && total < bank->map_threshold) ||
                              (!mapped && (flags & MB_FLAG_NO_HEAP) && total >= bank->map_threshold));
    if (move) {
        // The old block stays charged until free_block below, so the limit must have room for
        // both. On failure the old block and *pointer are untouched.
        void *fresh = thin_allocate(bank, size, true);
        if (fresh == nullptr) return false;
        uint64_t keep = old - MB_HEADER_SIZE;
        memcpy(fresh, *pointer, size < keep ? size : keep);
        free_block(*pointer);
        *pointer = fresh;
        return true;
    }
    // The whole new size is charged on top of the old one, not just the difference. Under a limit
    // of 1000, a 416-byte block cannot become 616 (1032 in all) but can become 516 (932).
    uint64_t sum = bank->bytes_allocated.fetch_add(total) + total;
    if (overflow || sum > g_limit.load(std::memory_order_relaxed) || sum < total) {
        bank->bytes_allocated.fetch_sub(total);
        set_reason(bank, MB_REASON_SOFT_LIMIT);
        return false;
    }
    void *moved;
    if (mapped) {
        // Like realloc, a failed mremap leaves the old block in place, so the caller's pointer
        // remains valid on the failure path.
        moved = mremap(h, old, total, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) moved = nullptr;
    } else {
        moved = realloc(h, total);
    }
    if (moved == nullptr) {
        bank->bytes_allocated.fetch_sub(total);
        set_reason(bank, MB_REASON_OUT_OF_MEMORY);
        return false;
    }
    if (mapped) {
        // When the block shrinks, total - old wraps, and the modular addition still lowers the
        // counter correctly: going from 3002368 to 802816 takes off 2199552.
        uint64_t now = bank->mapped_bytes.fetch_add(total - old) + (total - old);
        raise_peak(bank->peak_mapped_bytes, now);
    }
    // The block may have moved, and the header carried along still holds the old size, so it is
    // located and written anew before *pointer is updated.
    h = static_cast<Header *>(moved);
    h->size = total;
    h->flags = flags;
    *pointer = reinterpret_cast<char *>(h) + MB_HEADER_SIZE;
    raise_peak(bank->peak_bytes, sum);
    // The old charge is dropped only now that the resize has succeeded.
    bank->bytes_allocated.fetch_sub(old);
    set_reason(bank, MB_REASON_NONE);
    return true;
}

bool read_map_count(unsigned long *value) {
    int fd = ml_retry_interrupted([] { return open(kMapCountPath, O_RDONLY); });
    if (fd < 0) {
        low_log_printf(LOW_LOG_SEVERE, kLogId, "Unable to open %s, errno=%d", kMapCountPath,
                       errno);
        return false;
    }
    char text[64];
    ssize_t n = ml_retry_interrupted([&] { return read(fd, text, sizeof(text) - 1); });
    // Saved because close may change errno before the read failure is logged.
    int read_errno = errno;
    if (close(fd) != 0) {
        low_log_printf(LOW_LOG_SEVERE, kLogId, "Unable to close %s, errno=%d.", kMapCountPath,
                       errno);
    }
    // The terminator is written only when n is positive, since the || stops first otherwise. The
    // buffer keeps one byte spare for it.
    if (n <= 0 || (text[n] = '\0', sscanf(text, "%lu", value) != 1)) {
        low_log_printf(LOW_LOG_SEVERE, kLogId, "Unable to extract vm.max_map_count, errno=%d.",
                       n < 0 ? read_errno : 0);
        return false;
    }
    return true;
}

}  // namespace

void *mb_allocate(size_t size) {
    return allocate_or_die(g_default.load(std::memory_order_relaxed), size, false);
}
// The try forms make a single attempt and never call the emergency handler; the cause of a NULL is
// left in the bank's last reason.
void *mb_try_allocate(size_t size) {
    mb_bank *bank = g_default.load();
    return bank_ok(bank) ? thin_allocate(bank, size, false) : nullptr;
}
void *mb_allocate_zeroed(size_t size) {
    return allocate_or_die(g_default.load(std::memory_order_relaxed), size, false, true);
}
void *mb_try_allocate_zeroed(size_t size) {
    mb_bank *bank = g_default.load();
    return bank_ok(bank) ? thin_allocate(bank, size, false, true) : nullptr;
}
void *mb_static_allocate(size_t size) { return mb_allocate(size); }
void *mb_static_try_allocate(size_t size) { return mb_try_allocate(size); }
void *mb_bank_allocate(mb_bank *bank, size_t size) { return allocate_or_die(bank, size, false); }
void *mb_bank_try_allocate(mb_bank *bank, size_t size) {
    return bank_ok(bank) ? thin_allocate(bank, size, false) : nullptr;
}
void *mb_allocate_no_heap(size_t size) { return allocate_or_die(g_default.load(), size, true); }
void *mb_try_allocate_no_heap(size_t size) {
    mb_bank *bank = g_default.load();
    return bank_ok(bank) ? thin_allocate(bank, size, true) : nullptr;
}

bool mb_try_reallocate(void **pointer, size_t size) {
    mb_bank *bank = g_default.load();
    if (!bank_ok(bank)) return false;
    if (pointer == nullptr || *pointer == nullptr) {
        ML_FAIL("Pointer to reallocate is NULL.");
        return false;
    }
    return thin_reallocate(bank, pointer, size);
}

// Returns nothing, and when the size cannot be had *pointer still refers to the old block with its
// contents.
void mb_reallocate(void **pointer, size_t size) {
    mb_bank *bank = g_default.load();
    if (!bank_ok(bank)) return;
    if (pointer == nullptr || *pointer == nullptr) {
        ML_FAIL("Pointer to reallocate is NULL.");
        return;
    }
    if (thin_reallocate(bank, pointer, size)) return;
    uint64_t with_header = static_cast<uint64_t>(size) + MB_HEADER_SIZE;
    while (call_emergency(bank, MB_EMERGENCY_RECLAIM, with_header, with_header)) {
        if (thin_reallocate(bank, pointer, size)) return;
    }
    call_emergency(bank, MB_EMERGENCY_FATAL, with_header, with_header);
    ML_FAIL("Out of memory.");
}

void mb_free(void *pointer) {
    if (pointer == nullptr) {
        ML_FAIL("Attempt to free a NULL pointer.");
        return;
    }
    free_block(pointer);
}

// For a mapped block this includes the page slack: a request for 786417 bytes reports 790512.
uint64_t mb_block_length(const void *pointer) { return header_of(pointer)->size - MB_HEADER_SIZE; }

mb_bank *mb_default_bank() { return g_default.load(); }
mb_bank *mb_static_bank() { return g_default.load(); }
// The default bank changes only in mem_thin_initialise and mem_thin_finalise, so both setters
// ignore their argument.
void mb_set_default_bank(mb_bank *) {}
void mb_set_static_bank(mb_bank *) {}

void mb_set_emergency_handler(mb_bank *bank, mb_emergency_handler handler) {
    if (!bank_ok(bank)) return;
    // Replacing a handler takes two calls: clear it with nullptr, then set the new one.
    if (bank->emergency != nullptr && handler != nullptr) {
        ML_FAIL("Emergency function stack not supported!");
        return;
    }
    bank->emergency = handler;
}

void mb_get_statistics(const mb_bank *bank, mb_statistics *stats) {
    if (!bank_ok(bank) || stats == nullptr) return;
    // Each counter is loaded separately, so while other threads allocate, the figures need not
    // belong to one moment.
    stats->bytes_allocated = bank->bytes_allocated.load();
    stats->peak_bytes = bank->peak_bytes.load();
    stats->virtual_size = ml_process_virtual_size();
    stats->mapped_blocks = bank->mapped_blocks.load();
    stats->mapped_bytes = bank->mapped_bytes.load();
    stats->peak_mapped_bytes = bank->peak_mapped_bytes.load();
}

uint64_t mb_bytes_allocated(const mb_bank *bank) {
    return bank_ok(bank) ? bank->bytes_allocated.load() : 0;
}
uint64_t mb_peak_bytes(const mb_bank *bank) { return bank_ok(bank) ? bank->peak_bytes.load() : 0; }
bool mb_bank_is_empty(const mb_bank *bank) { return mb_bytes_allocated(bank) == 0; }
size_t mb_good_size(size_t size) { return size; }
const char *mb_implementation_name() { return "thin"; }
uint32_t mb_bank_last_reason(const mb_bank *bank) {
    return bank_ok(bank) ? bank->last_reason.load() : MB_REASON_NONE;
}
void *mb_first_block(const mb_bank *) { return nullptr; }
void *mb_next_block(const void *) { return nullptr; }
uint64_t mb_block_count(const mb_bank *bank) { return mb_bytes_allocated(bank); }

bool mem_thin_initialise(mb_bank *bank, const char *name) {
    unsigned long count = 0;
    // Checked before the record is touched, so a refused initialisation leaves the bank as it was.
    if (!read_map_count(&count)) return false;
    if (count < kMinMapCount) {
        low_log_printf(LOW_LOG_SEVERE, kLogId,
                       "vm.max_map_count of %lu is below the minimum expected  value of %u", count,
                       static_cast<unsigned>(kMinMapCount));
        return false;
    }
    bank->magic1 = MB_BANK_MAGIC1;
    bank->name = name;
    bank->bytes_allocated.store(0);
    bank->peak_bytes.store(0);
    set_reason(bank, MB_REASON_NONE);
    bank->emergency = nullptr;
    bank->mapped_blocks.store(0);
    bank->peak_mapped_bytes.store(0);
    bank->mapped_bytes.store(0);
    bank->map_errno.store(0);
    bank->map_threshold = MB_MAP_THRESHOLD;
    bank->max_mapped_blocks = MB_MAX_MAPPED_BLOCKS;
    bank->refused_mappings.store(0);
    bank->magic2 = MB_BANK_MAGIC2;
    // Runs after the record is filled in, so the default bank is published complete. A later bank
    // changes neither the default nor a limit already set.
    if (g_bank_count.load() == 0) {
        g_limit.store(MB_NO_LIMIT);
        g_default.store(bank);
    }
    g_bank_count.fetch_add(1);
    return true;
}

void mem_thin_finalise(mb_bank *bank) {
    if (g_bank_count.load() == 0) {
        ML_FAIL("All root banks are already finalised.");
        return;
    }
    if (!bank_ok(bank)) return;
    g_bank_count.fetch_sub(1);
    // A local copy, because a failed exchange overwrites it. The exchange clears the default only
    // if it is this bank, so finalising a second bank leaves the first as default.
    mb_bank *expected = bank;
    g_default.compare_exchange_strong(expected, nullptr);
    bank->magic1 = MB_BANK_DEAD1;
    bank->magic2 = MB_BANK_DEAD2;
}

// Affects only later requests: blocks already handed out stay valid even if they exceed a lowered
// limit.
void mem_thin_set_limit(uint64_t bytes) { g_limit.store(bytes); }
uint64_t mem_thin_get_limit() { return g_limit.load(); }
