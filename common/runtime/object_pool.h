// Object pools: a last-in first-out stack of ready-made objects kept for
// reuse. The slot array grows by 100 when a put finds it full; a pool is
// destroyed empty. No locking.
#pragma once

#include <stdint.h>

constexpr uint32_t OBJECT_POOL_MAGIC1 = 0x54A9C21F;
constexpr uint32_t OBJECT_POOL_MAGIC2 = 0x9EC30A04;

struct object_pool {
    uint32_t magic1;
    uint64_t count;
    uint64_t capacity;
    void **objects;
    uint32_t magic2;
};

object_pool *object_pool_create(uint64_t capacity);
void object_pool_destroy(object_pool *pool);
bool object_pool_check(const object_pool *pool);
void object_pool_put_object(object_pool *pool, void *object);
// Pops the object put last.
void object_pool_get_object(object_pool *pool, void **object);
uint64_t object_pool_count(const object_pool *pool);
// 40 + 8 * capacity.
uint64_t object_pool_memory_size(const object_pool *pool);
