// The huge-page pool: a slab of 2 MiB frames over one huge allocation.
#include "common/runtime/ml_huge_pool.h"

#include "common/runtime/low_log.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_slab.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/param.h"

namespace {

// Serves large requests from one huge allocation and leaves the rest to the aligned allocator.
// Both alloc functions go through ml_huge_pool_take, which builds the slab on the first request
// that fits; free, is_huge and block_size later ask that slab whether a pointer belongs to it. The
// slab pointer, the size and the warned flag are shared by all callers, so init must finish before
// other threads call in and fini must wait until they have stopped.
ml_huge_pool *pool = nullptr;

// A failed check reports and then returns false, so callers leave with NULL, 0 or false instead of
// using the record.
bool started() {
    if (pool == nullptr || pool->magic1 != ML_HUGE_POOL_MAGIC1 ||
        pool->magic2 != ML_HUGE_POOL_MAGIC2) {
        ML_FAIL("Huge pool is not initialised.");
        return false;
    }
    return true;
}

// Call with the mutex held, because another thread may be creating the slab. Before first use no
// pointer belongs to the pool.
bool in_pool(const void *pointer) {
    return pool->slab != nullptr && mem_slab_contains(pool->slab, pointer);
}

// Runs one slab query under the mutex. Until the slab exists the count is 0, even with a size
// configured.
template <typename F>
uint64_t counted(F f) {
    if (!started()) return 0;
    ml_mutex_lock(pool->mutex);
    uint64_t n = pool->slab ? f(pool->slab) : 0;
    ml_mutex_unlock(pool->mutex);
    return n;
}

}  // namespace

bool ml_huge_pool_init() {
    if (pool != nullptr) {
        ML_FAIL("Huge pool already initialised.");
        return true;
    }
    auto *p = static_cast<ml_huge_pool *>(mb_allocate(sizeof(ml_huge_pool)));
    p->magic1 = ML_HUGE_POOL_MAGIC1;
    p->mutex = ml_mutex_create("Huge Pool Mutex", false, ML_MUTEX_NO_ORDER);
    p->slab = nullptr;
    p->size = 0;
    p->warned = 0;
    p->magic2 = ML_HUGE_POOL_MAGIC2;
    pool = p;
    return true;
}

void ml_huge_pool_fini() {
    if (!started()) return;
    if (pool->slab != nullptr) {
        ml_mutex_lock(pool->mutex);
        block area{};
        // Destroying the slab yields the area's address; the pool keeps no copy of its own for
        // mb_hp_free.
        mem_slab_destroy(pool->slab, &area);
        pool->slab = nullptr;
        mb_hp_free(area.blk_adr);
        ml_mutex_unlock(pool->mutex);
    }
    pool->magic1 = ML_HUGE_POOL_DEAD1;
    pool->magic2 = ML_HUGE_POOL_DEAD2;
    ml_mutex_destroy(pool->mutex);
    mb_free(pool);
    pool = nullptr;
}

ml_error_stack *ml_huge_pool_set_size(uint64_t bytes) {
    if (!started()) return nullptr;
    ml_mutex_lock(pool->mutex);
    // Nothing is allocated here: the next ml_huge_pool_take that needs a slab uses this size.
    pool->size = bytes;
    ml_mutex_unlock(pool->mutex);
    return mb_hp_set_limit(bytes);
}

void *ml_huge_pool_take(uint64_t length) {
    if (!started()) return nullptr;
    ml_mutex_lock(pool->mutex);
    void *p = nullptr;
    if (pool->size == 0) {
        // off
    } else if (length > pool->size) {
        // Logged once in the pool's lifetime, so a caller that keeps asking for too much does not
        // flood the log.
        if (!pool->warned) {
            pool->warned = 1;
            low_log_printf(LOW_LOG_DEBUG, param_program_name(),
                           "Attempt to allocate size larger than huge page memory pool. Perhaps "
                           "more huge pages are needed? Current allocation: %luB, Requested "
                           "allocation: %luB.",
                           static_cast<unsigned long>(pool->size),
                           static_cast<unsigned long>(length));
        }
    } else {
        if (pool->slab == nullptr) {
            void *area = mb_hp_try_allocate_fixed(pool->size);
            if (area != nullptr) pool->slab = mem_slab_create(area, pool->size, MB_HP_PAGE_SIZE);
            if (pool->slab == nullptr) {
                // An area without a slab over it cannot serve anything, so it goes back at once.
                if (area != nullptr) mb_hp_free(area);
                pool->size = 0;  // off for good
            }
        }
        if (pool->slab != nullptr) {
            // The slab deals in whole 2 MiB frames: a length of 3 MiB is rounded to 4 MiB and
            // takes 2 frames.
            p = mem_slab_allocate_frames(pool->slab, mb_hp_round_size(length) / MB_HP_PAGE_SIZE);
        }
    }
    ml_mutex_unlock(pool->mutex);
    return p;
}

void *ml_huge_pool_alloc(uint64_t length) {
    void *p = ml_huge_pool_take(length);
    return p ? p : mem_aligned_allocate(length, 4096);
}

void *ml_huge_pool_try_alloc(uint64_t length) {
    void *p = ml_huge_pool_take(length);
    return p ? p : mem_aligned_try_allocate(length, 4096);
}

void ml_huge_pool_free(void *pointer) {
    if (!started()) return;
    ml_mutex_lock(pool->mutex);
    // Ownership is decided under the mutex, but a foreign block is freed after unlocking, since
    // the slab plays no part in it.
    bool ours = in_pool(pointer);
    if (ours) mem_slab_free(pool->slab, pointer);
    ml_mutex_unlock(pool->mutex);
    if (!ours) mem_aligned_free(pointer);
}

bool ml_huge_pool_is_huge(const void *pointer) {
    if (!started()) return false;
    ml_mutex_lock(pool->mutex);
    bool ours = in_pool(pointer);
    ml_mutex_unlock(pool->mutex);
    return ours || mb_hp_is_huge(pointer);
}

uint64_t ml_huge_pool_block_size(const void *pointer) {
    if (!started()) return 0;
    ml_mutex_lock(pool->mutex);
    bool ours = in_pool(pointer);
    uint64_t n = ours ? mem_slab_run_bytes(pool->slab, pointer) : 0;
    ml_mutex_unlock(pool->mutex);
    return ours ? n : mb_hp_block_size(pointer);
}

uint64_t ml_huge_pool_free_units() { return counted(mem_slab_free_frames); }
uint64_t ml_huge_pool_total_units() { return counted(mem_slab_frame_count); }
uint64_t ml_huge_pool_used_units() { return counted(mem_slab_allocated_frames); }
