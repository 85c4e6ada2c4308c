// Mutex pools: a fixed set of named mutexes ("<pool name> <index>") chosen
// by an index modulo their count.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_mutex.h"

struct array;

constexpr uint32_t MUTEX_POOL_MAGIC1 = 0xE29881BF;
constexpr uint32_t MUTEX_POOL_MAGIC2 = 0x94F7D7A3;
constexpr uint32_t MUTEX_POOL_DEAD1 = 0x1D677E40;
constexpr uint32_t MUTEX_POOL_DEAD2 = 0x6B08285C;

struct mutex_pool {
    uint32_t magic1;
    const char *name;  // not owned
    array *mutexes;    // ml_mutex pointers
    uint32_t magic2;
};

mutex_pool *mutex_pool_create(uint32_t count, uint32_t level, const char *name);
void mutex_pool_destroy(mutex_pool *pool);
bool mutex_pool_check(const mutex_pool *pool);
void mutex_pool_lock(mutex_pool *pool, uint64_t index);
bool mutex_pool_trylock(mutex_pool *pool, uint64_t index);
void mutex_pool_unlock(mutex_pool *pool, uint64_t index);
