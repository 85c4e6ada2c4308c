// Mutex variables: a u64 value guarded by its own named mutex, with a
// condition on which threads wait for a value. Every change broadcasts, so
// all waiters test again. A timed wait starts a full time-out again after
// every wake-up that does not satisfy it; a negative time-out waits without
// limit.
#pragma once

#include <stdint.h>

#include "common/runtime/condition.h"
#include "common/runtime/ml_mutex.h"

struct ml_error_stack;

constexpr uint32_t MUTEX_VARIABLE_MAGIC1 = 0xAC35CFB1;
constexpr uint32_t MUTEX_VARIABLE_MAGIC2 = 0x16686E57;

struct mutex_variable {
    uint32_t magic1;
    const char *name;  // not owned
    ml_mutex mutex;
    condition cond;
    uint64_t value;
    uint32_t magic2;
};

// NULL when the condition cannot be made.
mutex_variable *mutex_variable_create(uint64_t initial, const char *name);
void mutex_variable_destroy(mutex_variable *v);
bool mutex_variable_check(const mutex_variable *v);

void mutex_variable_set(mutex_variable *v, uint64_t value);
uint64_t mutex_variable_get(mutex_variable *v);
// Answers the old value.
uint64_t mutex_variable_add(mutex_variable *v, uint64_t n);
uint64_t mutex_variable_increment(mutex_variable *v);
void mutex_variable_decrement(mutex_variable *v);
void mutex_variable_subtract(mutex_variable *v, uint64_t n);

void mutex_variable_wait_equal(mutex_variable *v, uint64_t n);
void mutex_variable_wait_below(mutex_variable *v, uint64_t n);
void mutex_variable_wait_above(mutex_variable *v, uint64_t n);
void mutex_variable_wait_at_least(mutex_variable *v, uint64_t n);
// True when the test holds; 0 ms tests once.
bool mutex_variable_timed_wait_equal(mutex_variable *v, int32_t milliseconds, uint64_t n);
bool mutex_variable_timed_wait_below(mutex_variable *v, int32_t milliseconds, uint64_t n);
bool mutex_variable_timed_wait_above(mutex_variable *v, int32_t milliseconds, uint64_t n);
bool mutex_variable_timed_wait_at_least(mutex_variable *v, int32_t milliseconds, uint64_t n);

// The first two arguments are not used. Code 50010 on failure.
ml_error_stack *mutex_variable_create_checked(void *unused1, void *unused2, uint64_t initial,
                                              const char *name, mutex_variable **out);
