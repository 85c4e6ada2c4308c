// Object pools: a growable stack of object pointers.
#include "common/runtime/object_pool.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {
// Pointers are stacked in one array where count is both the number held and the index of the next
// free slot. Each public operation except creation first runs object_pool_check and gives up if it
// fails. The pool owns its array but not the objects, so callers must take them all out before
// destroying it.
constexpr uint64_t kGrowth = 100;
}

bool object_pool_check(const object_pool *pool) {
    if (pool == nullptr) {
        ML_FAIL("object_pool_check: NULL.");
        return false;
    }
    if (pool->magic1 != OBJECT_POOL_MAGIC1) {
        ML_FAIL("object_pool_check: Mag1.");
        return false;
    }
    if (pool->magic2 != OBJECT_POOL_MAGIC2) {
        ML_FAIL("object_pool_check: Mag2.");
        return false;
    }
    // Comes after both magic tests, so the counters are compared only in a block that looks like a
    // pool.
    if (pool->count > pool->capacity) {
        ML_FAIL("object_pool_check: Pool size is greater than array size.");
        return false;
    }
    return true;
}

object_pool *object_pool_create(uint64_t capacity) {
    auto *p = static_cast<object_pool *>(mb_allocate(sizeof(object_pool)));
    p->magic1 = OBJECT_POOL_MAGIC1;
    p->count = 0;
    p->capacity = capacity;
    p->objects = static_cast<void **>(mb_allocate(capacity * sizeof(void *)));
    memset(p->objects, 0, capacity * sizeof(void *));
    p->magic2 = OBJECT_POOL_MAGIC2;
    return p;
}

void object_pool_destroy(object_pool *pool) {
    if (!object_pool_check(pool)) return;
    if (pool->count != 0) {
        // A refused destroy frees nothing, and the pool stays usable so that it can be emptied.
        ML_FAIL("object_pool_destroy: Pool is not empty.");
        return;
    }
    pool->magic1 = 0;
    pool->magic2 = 0;
    mb_free(pool->objects);
    mb_free(pool);
}

void object_pool_put_object(object_pool *pool, void *object) {
    if (!object_pool_check(pool)) return;
    if (object == nullptr) {
        ML_FAIL("object_pool_put_object: Object is NULL.");
        return;
    }
    // Capacity 0 is allowed: the first put grows the array to 100 slots, and the 101st object
    // takes it to 200.
    if (pool->count == pool->capacity) {
        uint64_t grown = pool->capacity + kGrowth;
        void *slots = pool->objects;
        mb_reallocate(&slots, grown * sizeof(void *));
        pool->objects = static_cast<void **>(slots);
        // Clears just the new slots. The capacity must still be the old one here, as it marks
        // where they start.
        memset(pool->objects + pool->capacity, 0, kGrowth * sizeof(void *));
        pool->capacity = grown;
    }
    pool->objects[pool->count++] = object;
}

// An empty pool yields null through object; when the check fails, *object is left untouched.
void object_pool_get_object(object_pool *pool, void **object) {
    if (!object_pool_check(pool)) return;
    if (pool->count == 0) {
        ML_FAIL("object_pool_get_object: Pool is empty.");
        *object = nullptr;
        return;
    }
    --pool->count;
    *object = pool->objects[pool->count];
    // Keeps the slots at and above count null.
    pool->objects[pool->count] = nullptr;
}

uint64_t object_pool_count(const object_pool *pool) {
    return object_pool_check(pool) ? pool->count : 0;
}

uint64_t object_pool_memory_size(const object_pool *pool) {
    // A pool of 100 slots gives 40 + 800 = 840; the objects themselves are not counted.
    return object_pool_check(pool) ? 40 + 8 * pool->capacity : 0;
}
