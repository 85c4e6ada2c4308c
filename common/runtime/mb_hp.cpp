// Huge pages: segments, their table and counters, and the aligned fallback.
#include "common/runtime/mb_hp.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <mutex>

#include "common/containers/hash_table.h"
#include "common/runtime/low_log.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/param.h"

namespace {

constexpr uint64_t kFallbackAlignment = 4096;

struct State {
    ml_mutex *mutex;
    hash_table *table;  // address -> length asked for
    uint64_t limit;
    uint8_t warned;
    uint64_t bytes_allocated;
    uint64_t bytes_in_use;
};
State *g = nullptr;
std::atomic<bool> initialised{false};
std::mutex creation;

// The state is made on first use, so a bank package that never touches huge
// pages carries none of it.
bool started() {
    if (!initialised.load()) {
        ML_FAIL("Not initialised.");
        return false;
    }
    std::lock_guard<std::mutex> hold(creation);
    if (g == nullptr) {
        auto *state = static_cast<State *>(mb_allocate(sizeof(State)));
        state->mutex = ml_mutex_create("mem_huge_page", false, ML_MUTEX_NO_ORDER);
        state->table =
            hash_table_create(HASH_TABLE_LINEAR, 128, sizeof(uint64_t), sizeof(uint64_t));
        state->limit = ~uint64_t{0};
        state->warned = 0;
        state->bytes_allocated = 0;
        state->bytes_in_use = 0;
        g = state;
    }
    return true;
}

enum Flags : unsigned {
    kFallback = 1,
    kTryFallback = 2,
    kFixed = 4,
};

// Called and returns with the mutex held.
void *allocate_locked(uint64_t length, unsigned flags) {
    uint64_t size = mb_hp_round_size(length);
    const char *id = param_program_name();
    bool refused = g->limit != ~uint64_t{0} && g->bytes_allocated + size > g->limit;
    if (refused) {
        if (!g->warned) {
            g->warned = 1;
            low_log_printf(LOW_LOG_DEBUG, id,
                           "Huge page memory limit reached. Perhaps more huge pages are needed? "
                           "Current allocation: %luB, requested allocation: %luB.",
                           static_cast<unsigned long>(g->bytes_allocated),
                           static_cast<unsigned long>(size));
        }
    } else {
        uint64_t current = g->bytes_allocated;
        ml_mutex_unlock(g->mutex);
        void *address = nullptr;
        int segment = shmget(IPC_PRIVATE, size, SHM_HUGETLB | IPC_CREAT | 0600);
        if (segment < 0) {
            low_log_printf(LOW_LOG_WARNING, id,
                           "Error allocating huge pages. Current allocation: %luB, requested "
                           "allocation: %luB, error: %s",
                           static_cast<unsigned long>(current), static_cast<unsigned long>(size),
                           ml_os_error_text(errno));
        } else {
            address = shmat(segment, nullptr, 0);
            if (address == reinterpret_cast<void *>(-1)) {
                address = nullptr;
                low_log_printf(LOW_LOG_WARNING, id,
                               "Error attaching huge pages. Current allocation: %luB, requested "
                               "allocation: %luB, error: %s",
                               static_cast<unsigned long>(current),
                               static_cast<unsigned long>(size), ml_os_error_text(errno));
            }
            if (shmctl(segment, IPC_RMID, nullptr) != 0) {
                low_log_printf(LOW_LOG_WARNING, id,
                               "Error removing huge pages. Current allocation: %luB, requested "
                               "allocation: %luB, error: %s",
                               static_cast<unsigned long>(current),
                               static_cast<unsigned long>(size), ml_os_error_text(errno));
            }
        }
        ml_mutex_lock(g->mutex);
        if (address != nullptr) {
            uint64_t key = reinterpret_cast<uint64_t>(address);
            bool stored = true;
            if (flags & kFixed) {
                bool existed = false;
                stored = hash_table_try_put(g->table, &key, &length, &existed);
            } else if (hash_table_put(g->table, &key, &length)) {
                ML_FAIL("Already remembered!");
            }
            if (stored) {
                g->bytes_allocated += size;
                g->bytes_in_use += length;
                return address;
            }
            shmdt(address);
        }
    }
    if (!(flags & kFallback)) return nullptr;
    void *block = (flags & kTryFallback) ? mem_aligned_try_allocate(length, kFallbackAlignment)
                                         : mem_aligned_allocate(length, kFallbackAlignment);
    if (block != nullptr) g->bytes_in_use += length;
    return block;
}

void *allocate(uint64_t length, unsigned flags) {
    if (!started()) return nullptr;
    if (length == 0) {
        ML_FAIL("Can't allocate 0 bytes.");
        return nullptr;
    }
    ml_mutex_lock(g->mutex);
    void *p = allocate_locked(length, flags);
    ml_mutex_unlock(g->mutex);
    return p;
}

// Recorded length of a huge block, or NULL.
const uint64_t *recorded(const void *pointer) {
    uint64_t key = reinterpret_cast<uint64_t>(pointer);
    if (key % MB_HP_PAGE_SIZE != 0) return nullptr;
    const void *value = hash_table_find(g->table, &key);
    if (value == nullptr) return nullptr;
    static thread_local uint64_t length;
    memcpy(&length, value, sizeof(length));
    return &length;
}

bool reallocate(void **pointer, uint64_t length, bool try_form) {
    if (!started()) return false;
    void *fresh = allocate(length, 0);
    if (fresh == nullptr) {
        if (!try_form) ML_FAIL("Can't re-allocate memory.");
        return false;
    }
    uint64_t old = mb_hp_block_size(*pointer);
    memcpy(fresh, *pointer, old < length ? old : length);
    mb_hp_free(*pointer);
    *pointer = fresh;
    return true;
}

}  // namespace

namespace {

bool mb_hp_leak_dump_locked() {
    bool any = false;
    uint64_t index = 0;
    hash_table_iterate_first(g->table, &index);
    void *value = nullptr;
    while (const void *key = hash_table_iterate_next(g->table, &index, &value)) {
        any = true;
        uint64_t address, length;
        memcpy(&address, key, sizeof(address));
        memcpy(&length, value, sizeof(length));
        low_log_printf(LOW_LOG_WARNING, param_low_log_id(),
                       "A HUGE PAGE LEAK HAS OCCURRED\n=============================\n"
                       "mb_hp_leak_dump: %p length %lu\n",
                       reinterpret_cast<void *>(address), static_cast<unsigned long>(length));
    }
    return any;
}

}  // namespace

void mb_hp_initialise() { initialised.store(true); }

void mb_hp_finalise() {
    if (!initialised.load()) {
        ML_FAIL("Not initialised.");
        return;
    }
    std::lock_guard<std::mutex> hold(creation);
    initialised.store(false);
    if (g == nullptr) return;
    mb_hp_leak_dump_locked();
    hash_table_destroy(g->table);
    ml_mutex_destroy(g->mutex);
    mb_free(g);
    g = nullptr;
}

ml_error_stack *mb_hp_set_limit(uint64_t bytes) {
    if (!started()) return nullptr;
    ml_mutex_lock(g->mutex);
    bool low = g->bytes_allocated > bytes;
    if (!low) {
        g->limit = bytes;
        g->warned = 0;
    }
    ml_mutex_unlock(g->mutex);
    return low ? ml_error_stack_create(-1, "Huge page memory limit too low.") : nullptr;
}

uint64_t mb_hp_round_size(uint64_t bytes) {
    return (bytes + MB_HP_PAGE_SIZE - 1) / MB_HP_PAGE_SIZE * MB_HP_PAGE_SIZE;
}

void *mb_hp_allocate(uint64_t length) {
    void *p = allocate(length, 0);
    if (p == nullptr && g != nullptr && length != 0) {
        ML_FAIL("Can't allocate huge page memory of size %lu.", static_cast<unsigned long>(length));
    }
    return p;
}
void *mb_hp_try_allocate(uint64_t length) { return allocate(length, 0); }
void *mb_hp_allocate_or_heap(uint64_t length) { return allocate(length, kFallback); }
void *mb_hp_try_allocate_or_heap(uint64_t length) {
    return allocate(length, kFallback | kTryFallback);
}
void *mb_hp_try_allocate_fixed(uint64_t length) { return allocate(length, kFixed); }

void mb_hp_reallocate(void **pointer, uint64_t length) { reallocate(pointer, length, false); }
bool mb_hp_try_reallocate(void **pointer, uint64_t length) {
    return reallocate(pointer, length, true);
}

void mb_hp_free(void *pointer) {
    if (!started()) return;
    ml_mutex_lock(g->mutex);
    const uint64_t *length = recorded(pointer);
    if (length == nullptr) {
        g->bytes_in_use -= mem_aligned_length(pointer);
        ml_mutex_unlock(g->mutex);
        mem_aligned_free(pointer);
        return;
    }
    uint64_t asked = *length;
    g->bytes_in_use -= asked;
    if (shmdt(pointer) != 0) {
        int e = errno;
        if (e == EINVAL) ML_FAIL("Freeing normal allocation as huge allocation (errno=%d).", e);
        low_log_printf(LOW_LOG_WARNING, param_program_name(),
                       "Error unmapping huge pages: %s", ml_os_error_text(e));
    }
    uint64_t key = reinterpret_cast<uint64_t>(pointer);
    if (!hash_table_remove(g->table, &key)) ML_FAIL("Not remembered!");
    g->bytes_allocated -= mb_hp_round_size(asked);
    ml_mutex_unlock(g->mutex);
}

uint64_t mb_hp_block_size(const void *pointer) {
    if (!started()) return 0;
    ml_mutex_lock(g->mutex);
    const uint64_t *length = recorded(pointer);
    uint64_t n = length ? *length : 0;
    ml_mutex_unlock(g->mutex);
    return length ? n : mem_aligned_length(pointer);
}

bool mb_hp_is_huge(const void *pointer) {
    if (!started()) return false;
    ml_mutex_lock(g->mutex);
    bool huge = recorded(pointer) != nullptr;
    ml_mutex_unlock(g->mutex);
    return huge;
}

uint64_t mb_hp_bytes_allocated() {
    if (!started()) return 0;
    ml_mutex_lock(g->mutex);
    uint64_t n = g->bytes_allocated;
    ml_mutex_unlock(g->mutex);
    return n;
}

uint64_t mb_hp_bytes_in_use() {
    if (!started()) return 0;
    ml_mutex_lock(g->mutex);
    uint64_t n = g->bytes_in_use;
    ml_mutex_unlock(g->mutex);
    return n;
}

bool mb_hp_leak_dump() {
    if (!started()) return false;
    return mb_hp_leak_dump_locked();
}
