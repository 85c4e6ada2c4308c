// Mutex variables: a counter, its mutex and its condition.
#include "common/runtime/mutex_variable.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Lets threads change a 64-bit counter and sleep until it meets a condition. The public wait
// functions pick one of these tests and pass it to `wait_for` or `timed_wait_for`, which evaluate
// it through `holds` under the variable's mutex. Set, add, decrement and subtract change the value
// under the same mutex and broadcast, so sleeping threads test again. A change that would leave
// the unsigned range is refused, and reported once the mutex is free.
enum Test { kEqual, kBelow, kAbove, kAtLeast };

// The caller holds the mutex when passing the current value. Since the counter is unsigned, "below
// 0" can never hold and "at least 0" holds at once.
bool holds(uint64_t value, Test test, uint64_t n) {
    switch (test) {
        case kEqual:
            return value == n;
        case kBelow:
            return value < n;
        case kAbove:
            return value > n;
        case kAtLeast:
            return value >= n;
    }
    return false;
}

void wait_for(mutex_variable *v, Test test, uint64_t n) {
    if (!mutex_variable_check(v)) return;
    // The test and the wait share one hold of the mutex, so a change cannot slip in between them
    // unnoticed. The test is repeated after a wake-up because a broadcast announces any change,
    // not the one wanted here.
    ml_mutex_lock(&v->mutex);
    while (!holds(v->value, test, n)) condition_wait(&v->cond);
    ml_mutex_unlock(&v->mutex);
}

bool timed_wait_for(mutex_variable *v, int32_t milliseconds, Test test, uint64_t n) {
    if (!mutex_variable_check(v)) return false;
    // A negative time means no limit, so the answer can only be true.
    if (milliseconds < 0) {
        wait_for(v, test, n);
        return true;
    }
    ml_mutex_lock(&v->mutex);
    bool ok = true;
    while (!holds(v->value, test, n)) {
        if (!condition_timed_wait(&v->cond, static_cast<uint64_t>(milliseconds))) {
            // The value may have changed between the end of the time and the mutex being held
            // again, so the last test decides, not the timeout.
            ok = holds(v->value, test, n);
            break;
        }
    }
    ml_mutex_unlock(&v->mutex);
    return ok;
}

}  // namespace

bool mutex_variable_check(const mutex_variable *v) {
    if (v == nullptr) {
        ML_FAIL("mutex_variable_check: NULL");
        return false;
    }
    if (v->magic1 != MUTEX_VARIABLE_MAGIC1) {
        ML_FAIL("mutex_variable_check: Mag1.");
        return false;
    }
    if (v->magic2 != MUTEX_VARIABLE_MAGIC2) {
        ML_FAIL("mutex_variable_check: Mag2.");
        return false;
    }
    return true;
}

mutex_variable *mutex_variable_create(uint64_t initial, const char *name) {
    auto *v = static_cast<mutex_variable *>(mb_allocate(sizeof(mutex_variable)));
    memset(v, 0, sizeof(*v));
    v->magic1 = MUTEX_VARIABLE_MAGIC1;
    // Only the pointer is kept, so the name must outlive the variable.
    v->name = name;
    ml_mutex_initialise(&v->mutex, name, ML_MUTEX_NO_ORDER);
    // The condition is tied to the mutex, which therefore has to exist first. On failure the mutex
    // and the memory are released in reverse order.
    if (!condition_initialise(&v->cond, &v->mutex)) {
        ml_mutex_finalise(&v->mutex);
        mb_free(v);
        return nullptr;
    }
    v->value = initial;
    // Written last, so the variable passes `mutex_variable_check` only once it is fully set up.
    v->magic2 = MUTEX_VARIABLE_MAGIC2;
    return v;
}

// No thread may still be waiting or holding the mutex. The condition is finalised before the mutex
// it refers to.
void mutex_variable_destroy(mutex_variable *v) {
    if (!mutex_variable_check(v)) return;
    condition_finalise(&v->cond);
    ml_mutex_finalise(&v->mutex);
    v->magic1 = 0;
    v->magic2 = 0;
    mb_free(v);
}

void mutex_variable_set(mutex_variable *v, uint64_t value) {
    if (!mutex_variable_check(v)) return;
    ml_mutex_lock(&v->mutex);
    v->value = value;
    // Wakes all waiters, since they may be waiting for different tests and a single wake-up could
    // reach one that is not satisfied.
    condition_broadcast(&v->cond);
    ml_mutex_unlock(&v->mutex);
}

uint64_t mutex_variable_get(mutex_variable *v) {
    // An invalid variable also gives 0, which the caller cannot tell from a real zero.
    if (!mutex_variable_check(v)) return 0;
    ml_mutex_lock(&v->mutex);
    uint64_t value = v->value;
    ml_mutex_unlock(&v->mutex);
    return value;
}

uint64_t mutex_variable_add(mutex_variable *v, uint64_t n) {
    if (!mutex_variable_check(v)) return 0;
    ml_mutex_lock(&v->mutex);
    uint64_t old = v->value;
    // Compares against the room left, because the sum itself could wrap. With a value of 2^64 - 3,
    // adding 2 is allowed and reaches the maximum, while adding 5 is refused.
    bool overflow = old > ~uint64_t{0} - n;
    if (!overflow) {
        v->value = old + n;
        condition_broadcast(&v->cond);
    }
    ml_mutex_unlock(&v->mutex);
    if (overflow) ML_FAIL("Addition would result in value greater than UWIDE_MAX");
    // The earlier value is returned whether or not the addition was made.
    return old;
}

uint64_t mutex_variable_increment(mutex_variable *v) { return mutex_variable_add(v, 1); }

void mutex_variable_decrement(mutex_variable *v) {
    if (!mutex_variable_check(v)) return;
    ml_mutex_lock(&v->mutex);
    bool zero = v->value == 0;
    if (!zero) {
        --v->value;
        condition_broadcast(&v->cond);
    }
    ml_mutex_unlock(&v->mutex);
    if (zero) ML_FAIL("mutex_variable_decrement: Attempted decrement when zero");
}

void mutex_variable_subtract(mutex_variable *v, uint64_t n) {
    if (!mutex_variable_check(v)) return;
    ml_mutex_lock(&v->mutex);
    // Checked before subtracting, since 3 - 5 would wrap to a huge number; taking away exactly the
    // whole value is allowed and leaves 0.
    bool negative = n > v->value;
    if (!negative) {
        v->value -= n;
        condition_broadcast(&v->cond);
    }
    ml_mutex_unlock(&v->mutex);
    if (negative) ML_FAIL("mutex_variable_subtract: Subtraction would result in negative value");
}

void mutex_variable_wait_equal(mutex_variable *v, uint64_t n) { wait_for(v, kEqual, n); }
void mutex_variable_wait_below(mutex_variable *v, uint64_t n) { wait_for(v, kBelow, n); }
void mutex_variable_wait_above(mutex_variable *v, uint64_t n) { wait_for(v, kAbove, n); }
void mutex_variable_wait_at_least(mutex_variable *v, uint64_t n) { wait_for(v, kAtLeast, n); }

bool mutex_variable_timed_wait_equal(mutex_variable *v, int32_t ms, uint64_t n) {
    return timed_wait_for(v, ms, kEqual, n);
}
bool mutex_variable_timed_wait_below(mutex_variable *v, int32_t ms, uint64_t n) {
    return timed_wait_for(v, ms, kBelow, n);
}
bool mutex_variable_timed_wait_above(mutex_variable *v, int32_t ms, uint64_t n) {
    return timed_wait_for(v, ms, kAbove, n);
}
bool mutex_variable_timed_wait_at_least(mutex_variable *v, int32_t ms, uint64_t n) {
    return timed_wait_for(v, ms, kAtLeast, n);
}

ml_error_stack *mutex_variable_create_checked(void *, void *, uint64_t initial, const char *name,
                                              mutex_variable **out) {
    *out = mutex_variable_create(initial, name);
    // On failure `*out` is NULL and the caller gets an error stack built from the cause outwards.
    if (*out != nullptr) return nullptr;
    ml_error_stack *e = ml_error_stack_create(ML_ERROR_NO_MEMORY, "Internal reference #2B5CD5A1.");
    ml_error_stack_push(e, "Out of memory or other system resources.");
    ml_error_stack_push(e, "Error creating mutex variable.");
    return e;
}
