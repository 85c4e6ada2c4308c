// Atomic counters and pointers kept in place in their owner's record. Every
// read-modify-write is a locked, sequentially consistent processor
// operation; get and set are aligned single-word accesses (acquire and
// release). Finalise does nothing.
#pragma once

#include <stdint.h>

struct ml_atomic32 {
    uint32_t value;
};
struct ml_atomic64 {
    uint64_t value;
};
struct ml_atomic_ptr {
    void *value;
};

void ml_atomic32_init(ml_atomic32 *a, uint32_t value);
void ml_atomic32_fini(ml_atomic32 *a);
void ml_atomic32_set(ml_atomic32 *a, uint32_t value);
uint32_t ml_atomic32_get(const ml_atomic32 *a);
void ml_atomic32_add(ml_atomic32 *a, uint32_t n);
uint32_t ml_atomic32_add_fetch(ml_atomic32 *a, uint32_t n);  // the new value
void ml_atomic32_dec(ml_atomic32 *a);
uint32_t ml_atomic32_dec_fetch(ml_atomic32 *a);
// Answers the value found; the swap happened when it equals expected.
uint32_t ml_atomic32_cas(ml_atomic32 *a, uint32_t expected, uint32_t desired);

void ml_atomic64_init(ml_atomic64 *a, uint64_t value);
void ml_atomic64_fini(ml_atomic64 *a);
void ml_atomic64_set(ml_atomic64 *a, uint64_t value);
uint64_t ml_atomic64_get(const ml_atomic64 *a);
void ml_atomic64_add(ml_atomic64 *a, uint64_t n);
uint64_t ml_atomic64_add_fetch(ml_atomic64 *a, uint64_t n);
void ml_atomic64_dec(ml_atomic64 *a);
uint64_t ml_atomic64_dec_fetch(ml_atomic64 *a);
uint64_t ml_atomic64_cas(ml_atomic64 *a, uint64_t expected, uint64_t desired);

void ml_atomic_ptr_init(ml_atomic_ptr *a, void *value);
void ml_atomic_ptr_fini(ml_atomic_ptr *a);
void ml_atomic_ptr_set(ml_atomic_ptr *a, void *value);
void *ml_atomic_ptr_get(const ml_atomic_ptr *a);
void *ml_atomic_ptr_cas(ml_atomic_ptr *a, void *expected, void *desired);
