// Mutex pools: an array of named mutexes.
#include "common/runtime/mutex_pool.h"

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

// Spreads locking over a fixed array of mutexes, so that many objects can share a few locks.
// Creation fills the array, and lock, trylock and unlock then pick a mutex by index modulo the
// count. Lock and unlock must be given the same index, or one that maps to the same mutex. A pool
// that fails its magic check is reported and left alone.
bool mutex_pool_check(const mutex_pool *pool) {
    if (pool == nullptr) {
        ML_FAIL("Mutex pool is NULL.");
        return false;
    }
    if (pool->magic1 != MUTEX_POOL_MAGIC1) {
        ML_FAIL("Mutex pool mag1.");
        return false;
    }
    if (pool->magic2 != MUTEX_POOL_MAGIC2) {
        ML_FAIL("Mutex pool mag2.");
        return false;
    }
    return true;
}

mutex_pool *mutex_pool_create(uint32_t count, uint32_t level, const char *name) {
    if (count == 0) {
        ML_FAIL("Mutex pool of 0 mutexes.");
        return nullptr;
    }
    auto *p = static_cast<mutex_pool *>(mb_allocate(sizeof(mutex_pool)));
    p->magic1 = MUTEX_POOL_MAGIC1;
    // Only the pointer is kept, so the name must outlive the pool.
    p->name = name;
    p->mutexes = array_create_with_length(sizeof(ml_mutex *), count);
    for (uint32_t i = 0; i < count; ++i) {
        ml_mutex *m = ml_mutex_create_printf(level, "%s %u", name, i);
        array_set(p->mutexes, i, &m);
    }
    p->magic2 = MUTEX_POOL_MAGIC2;
    return p;
}

// The mutexes go first, since the array holds the only pointers to them.
void mutex_pool_destroy(mutex_pool *pool) {
    if (!mutex_pool_check(pool)) return;
    for (uint64_t i = 0; i < array_get_length(pool->mutexes); ++i) {
        ml_mutex_destroy(*static_cast<ml_mutex **>(array_get(pool->mutexes, i)));
    }
    array_destroy(pool->mutexes);
    pool->name = nullptr;
    pool->magic1 = MUTEX_POOL_DEAD1;
    pool->magic2 = MUTEX_POOL_DEAD2;
    mb_free(pool);
}

namespace {
// The mutex at index modulo the count.
ml_mutex *mutex_pool_get(const mutex_pool *pool, uint64_t index) {
    if (!mutex_pool_check(pool)) return nullptr;
    uint64_t n = array_get_length(pool->mutexes);
    // With 8 mutexes, index 19 gives 3, and so does 11. The count is never 0 because creation
    // refuses it.
    return *static_cast<ml_mutex **>(array_get(pool->mutexes, index % n));
}
}  // namespace

void mutex_pool_lock(mutex_pool *pool, uint64_t index) {
    if (ml_mutex *m = mutex_pool_get(pool, index)) ml_mutex_lock(m);
}
bool mutex_pool_trylock(mutex_pool *pool, uint64_t index) {
    ml_mutex *m = mutex_pool_get(pool, index);
    // False means either a bad pool or a busy mutex.
    return m != nullptr && ml_mutex_trylock(m);
}
void mutex_pool_unlock(mutex_pool *pool, uint64_t index) {
    if (ml_mutex *m = mutex_pool_get(pool, index)) ml_mutex_unlock(m);
}
