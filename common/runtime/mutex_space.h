// Mutex spaces: a lock per key (a byte string of fixed length, at least 4
// bytes) from a recycled set of lock records. A key's record sits in the
// table while any thread holds or waits for it; every 100 unlocks of the
// space a sweep, under the exclusive main lock, returns the records whose
// reference count is 0 to the idle pool. Reference counts are atomic and
// change under the main lock's shared mode; records leave the table only
// under its exclusive mode. Kind 0 records hold plain mutexes (the mode is
// ignored), kind 1 records shared mutexes.
//
// The space's level is the rank of its keys' locks (common/runtime/
// ml_lock_rank.h), of the rule ascending: a thread may hold several keys of
// a space, each taken (waiting) with a key above those it holds; a key of 4
// or 8 bytes is ordered as the native integer it holds, another as bytes.
// The main lock and the records' own mutexes are not ranked: the main lock
// is taken alone, for a table look-up.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_atomic.h"
#include "common/runtime/mutex_shared.h"

struct rope;
struct hash_table;
struct object_pool;

constexpr uint32_t MUTEX_SPACE_MAGIC1 = 0xC04122AF;
constexpr uint32_t MUTEX_SPACE_MAGIC2 = 0x9B3E2CC1;
constexpr uint32_t MUTEX_SPACE_DEAD1 = 0x3FBEDD50;
constexpr uint32_t MUTEX_SPACE_DEAD2 = 0x64C1D33E;
constexpr uint32_t MUTEX_SPACE_RECORD_MAGIC = 0x505C382F;
constexpr uint32_t MUTEX_SPACE_RECORD_DEAD = 0xAFA3C7D0;
constexpr uint32_t MUTEX_SPACE_SWEEP_PERIOD = 100;

enum : uint8_t {
    MUTEX_SPACE_PLAIN = 0,
    MUTEX_SPACE_SHARED = 1,
};

struct mutex_space_record {
    uint32_t magic;
    ml_atomic32 references;
    void *lock;  // ml_mutex or mutex_shared
};

struct mutex_space {
    uint32_t magic1;
    mutex_shared main;
    uint64_t key_length;
    uint32_t level;
    rope *main_name;
    rope *record_name;
    hash_table *table;  // key -> mutex_space_record *
    ml_atomic32 unlocks;
    uint32_t sweep_period;
    object_pool *pool;  // idle records
    uint8_t kind;
    uint32_t rank;  // ml::lock_rank_of_level(level)
    rope *rank_name;  // the space's name
    uint32_t magic2;
};

// NULL when a lock cannot be made.
mutex_space *mutex_space_create(const char *name, uint64_t key_length, uint64_t expected_keys,
                                uint32_t level, uint8_t kind);
void mutex_space_destroy(mutex_space *space);
bool mutex_space_check(const mutex_space *space);
// Adds n idle records.
void mutex_space_reserve(mutex_space *space, uint64_t n);

void mutex_space_lock(mutex_space *space, int32_t mode, const void *key);
bool mutex_space_trylock(mutex_space *space, int32_t mode, const void *key);
void mutex_space_unlock(mutex_space *space, int32_t mode, const void *key);
void mutex_space_assert_locked(const mutex_space *space, int32_t mode, const void *key);
