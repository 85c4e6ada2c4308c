// The huge-page pool: one huge allocation of the configured size, made on
// first use and cut into 2 MiB units through a slab; requests it cannot
// serve fall back to 4,096-aligned bank blocks. A size of 0 turns the pool
// off; a pool whose huge allocation failed stays off. The mutex
// "Huge Pool Mutex" guards the slab; blocks outside the pool are freed
// without it. Process-wide: ml_huge_pool_init .. ml_huge_pool_fini.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct mem_slab;
struct ml_mutex;

constexpr uint32_t ML_HUGE_POOL_MAGIC1 = 0xFBFF585B;
constexpr uint32_t ML_HUGE_POOL_MAGIC2 = 0xA82EF6A0;
constexpr uint32_t ML_HUGE_POOL_DEAD1 = 0x0400A7A4;
constexpr uint32_t ML_HUGE_POOL_DEAD2 = 0x57D1095F;

struct ml_huge_pool {
    uint32_t magic1;
    ml_mutex *mutex;
    mem_slab *slab;  // NULL until first use
    uint64_t size;   // 0: off
    uint8_t warned;
    uint32_t magic2;
};

bool ml_huge_pool_init();
void ml_huge_pool_fini();
// Sets the pool size and the huge-page limit to the same value.
ml_error_stack *ml_huge_pool_set_size(uint64_t bytes);
// Whole units from the pool, or NULL.
void *ml_huge_pool_take(uint64_t length);
// From the pool, else a 4,096-aligned block (never NULL / NULL on failure).
void *ml_huge_pool_alloc(uint64_t length);
void *ml_huge_pool_try_alloc(uint64_t length);
void ml_huge_pool_free(void *pointer);
bool ml_huge_pool_is_huge(const void *pointer);
uint64_t ml_huge_pool_block_size(const void *pointer);
uint64_t ml_huge_pool_free_units();
uint64_t ml_huge_pool_total_units();
uint64_t ml_huge_pool_used_units();
