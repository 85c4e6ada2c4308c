// Atomic counters and pointers over the compiler's atomic built-ins.
#include "common/runtime/ml_atomic.h"

namespace {

// The operations every atomic kind shares, on its `value` member.
template <typename A, typename T>
void store(A *a, T value) {
    // Release order pairs with the acquire in load: a thread that reads this value also sees the
    // writes made before it was stored.
    __atomic_store_n(&a->value, value, __ATOMIC_RELEASE);
}

template <typename A>
auto load(const A *a) {
    return __atomic_load_n(&a->value, __ATOMIC_ACQUIRE);
}

template <typename A, typename T>
T add_fetch(A *a, T n) {
    // Gives the value after the addition. Unsigned counters wrap, so adding 1 to UINT32_MAX yields
    // 0.
    return __atomic_add_fetch(&a->value, n, __ATOMIC_SEQ_CST);
}

template <typename A>
auto dec_fetch(A *a) {
    // Gives the value after the decrement, so of several threads counting down from N, just one
    // sees 0. Decrementing 0 wraps to the maximum.
    return __atomic_sub_fetch(&a->value, 1, __ATOMIC_SEQ_CST);
}

template <typename A, typename T>
T cas(A *a, T expected, T desired) {
    // On a mismatch the built-in writes the current value into the local expected; on success
    // expected already equals the old value. With 5 stored, cas(5, 9) stores 9 and returns 5; with
    // 7 stored it returns 7 and changes nothing. The false argument asks for the strong form,
    // which cannot fail on a match, so a result equal to expected proves the swap.
    __atomic_compare_exchange_n(&a->value, &expected, desired, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return expected;  // the value found
}

}  // namespace

void ml_atomic32_init(ml_atomic32 *a, uint32_t value) { ml_atomic32_set(a, value); }
void ml_atomic32_fini(ml_atomic32 *) {}
void ml_atomic32_set(ml_atomic32 *a, uint32_t value) { store(a, value); }
uint32_t ml_atomic32_get(const ml_atomic32 *a) { return load(a); }
void ml_atomic32_add(ml_atomic32 *a, uint32_t n) { add_fetch(a, n); }
uint32_t ml_atomic32_add_fetch(ml_atomic32 *a, uint32_t n) { return add_fetch(a, n); }
void ml_atomic32_dec(ml_atomic32 *a) { dec_fetch(a); }
uint32_t ml_atomic32_dec_fetch(ml_atomic32 *a) { return dec_fetch(a); }
uint32_t ml_atomic32_cas(ml_atomic32 *a, uint32_t expected, uint32_t desired) {
    return cas(a, expected, desired);
}

void ml_atomic64_init(ml_atomic64 *a, uint64_t value) { ml_atomic64_set(a, value); }
void ml_atomic64_fini(ml_atomic64 *) {}
void ml_atomic64_set(ml_atomic64 *a, uint64_t value) { store(a, value); }
uint64_t ml_atomic64_get(const ml_atomic64 *a) { return load(a); }
void ml_atomic64_add(ml_atomic64 *a, uint64_t n) { add_fetch(a, n); }
uint64_t ml_atomic64_add_fetch(ml_atomic64 *a, uint64_t n) { return add_fetch(a, n); }
void ml_atomic64_dec(ml_atomic64 *a) { dec_fetch(a); }
uint64_t ml_atomic64_dec_fetch(ml_atomic64 *a) { return dec_fetch(a); }
uint64_t ml_atomic64_cas(ml_atomic64 *a, uint64_t expected, uint64_t desired) {
    return cas(a, expected, desired);
}

// Only the pointer is stored; fini does not touch what it points to.
void ml_atomic_ptr_init(ml_atomic_ptr *a, void *value) { ml_atomic_ptr_set(a, value); }
void ml_atomic_ptr_fini(ml_atomic_ptr *) {}
void ml_atomic_ptr_set(ml_atomic_ptr *a, void *value) { store(a, value); }
void *ml_atomic_ptr_get(const ml_atomic_ptr *a) { return load(a); }
void *ml_atomic_ptr_cas(ml_atomic_ptr *a, void *expected, void *desired) {
    return cas(a, expected, desired);
}
