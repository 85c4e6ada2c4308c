// Conditions: a named-mutex-bound condition variable (default attributes,
// so timed waits count on the real-time clock). Waits need the bound mutex
// held; system errors are assertion failures.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "common/runtime/ml_mutex.h"

struct ml_error_stack;

constexpr uint32_t CONDITION_MAGIC1 = 0xD532E5B3;
constexpr uint32_t CONDITION_MAGIC2 = 0xE6CE36A5;
constexpr uint32_t CONDITION_DEAD1 = 0x2ACD1A4C;
constexpr uint32_t CONDITION_DEAD2 = 0x1931C95A;

struct condition {
    uint32_t magic1;
    ml_mutex *mutex;  // not owned
    pthread_cond_t cond;
    uint32_t magic2;
};

// NULL only when the system refused the condition (after the assertion).
condition *condition_create(ml_mutex *mutex);
// False when the system refused the condition (after the assertion).
bool condition_initialise(condition *c, ml_mutex *mutex);
void condition_finalise(condition *c);
void condition_destroy(condition *c);
bool condition_check(const condition *c);

void condition_signal(condition *c);
void condition_broadcast(condition *c);
void condition_wait(condition *c);
// True when woken; false on time-out or any other failure.
bool condition_timed_wait(condition *c, uint64_t milliseconds);

// The first two arguments are not used. Code 50010 on failure.
ml_error_stack *condition_create_checked(void *unused1, void *unused2, ml_mutex *mutex,
                                         condition **out);
