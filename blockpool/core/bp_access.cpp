// Access control: the conflict check, grants and releases, blocking
// acquisitions, and waiters for the accesses running at a moment.
#include "blockpool/core/bp_access.h"

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/condition.h"
#include "common/runtime/datetime.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

// Longest single sleep of a blocked thread. Termination is polled between sleeps, so this bounds
// how late it is noticed.
constexpr uint64_t kSliceMs = 1000;

// The text goes through "%s", so a percent sign in it is not taken as a format.
ml_error_stack *busy(const char *text) { return ml_error_stack_create(BP_ERROR_BUSY, "%s", text); }

ml_error_stack *terminating() {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CANCELLED, "Internal reference #5A0C3E71.");
    ml_error_stack_push(e, "The process is terminating, operation cancelled.");
    return e;
}

// Answers null when the request fits beside what runs, else a new error the caller owns. It only
// reads the state, so the caller must hold the access mutex from this check through the grant. The
// order of tests decides which message wins: a second verify is told about the verify before its
// mode is looked at.
ml_error_stack *conflict(const bp_access_t *a, uint32_t mode, uint32_t operation) {
    if (operation == BP_ACCESS_OPERATION_VERIFY && a->verify_running)
        return busy("Repository verify operation is already running.");
    if (operation == BP_ACCESS_OPERATION_COMPACT && a->compact_running)
        return busy("Compact operation is already running.");
    switch (mode) {
        case BP_ACCESS_MODE_SHARED_READ:
        case BP_ACCESS_MODE_SHARED_WRITE:
            if (a->exclusive_read) return busy("Existing operation has exclusive read access.");
            // Only a shared write minds an exclusive writer. Shared reads run beside it and are
            // stopped by exclusive read alone.
            if (mode == BP_ACCESS_MODE_SHARED_WRITE && a->exclusive_write)
                return busy("Existing operation has exclusive write access.");
            return nullptr;
        case BP_ACCESS_MODE_EXCLUSIVE:
            if (a->exclusive_read) return busy("Existing operation has exclusive read access.");
            // Full exclusive access must pass all the tests of exclusive write too, and below it
            // also requires that no shared access runs.
            [[fallthrough]];
        case BP_ACCESS_MODE_EXCLUSIVE_WRITE:
            if (a->exclusive_write) return busy("Existing operation has exclusive write access.");
            // With one shared reader, shared_count is 1 and shared_write_count is 0, so an
            // exclusive write is granted and a fully exclusive request is refused.
            if (a->shared_write_count != 0 || (mode == BP_ACCESS_MODE_EXCLUSIVE && a->shared_count != 0))
                return busy("Operation requires exclusive write access.");
            return nullptr;
        default:
            return nullptr;
    }
}

// A read-only or fenced pool grants what only reads; the rest is refused
// for good.
ml_error_stack *refused(bp_access_t *a, uint32_t mode, uint32_t operation) {
    // Loaded once so that both tests below use the same answer. When the object is both fenced and
    // read-only, the fence's error is the one reported.
    const bool fenced = a->fenced.load();
    if (a->read_only.empty() && !fenced) return nullptr;
    if (mode == BP_ACCESS_MODE_SHARED_READ && operation == BP_ACCESS_OPERATION_NONE) return nullptr;
    if (fenced) {
        // Code and text are copied under one lock, so they come from the same fencing call.
        std::lock_guard<std::mutex> hold(a->fence_mutex);
        return ml_error_stack_create(a->fence_code, "%s", a->fence_text.c_str());
    }
    return ml_error_stack_create(a->read_only_code, "%s", a->read_only.c_str());
}

// Records the access without testing anything. The caller must hold the access mutex and have got
// null from conflict in the same hold. The returned lock keeps mode and operation so that the
// release can undo exactly these changes.
bp_access_lock_t *grant(bp_access_t *a, uint32_t mode, uint32_t operation) {
    switch (mode) {
        case BP_ACCESS_MODE_SHARED_READ: a->shared_count++; break;
        // A shared writer counts in both counters, so shared_count alone tells whether any shared
        // access runs. The release must lower both.
        case BP_ACCESS_MODE_SHARED_WRITE: a->shared_count++, a->shared_write_count++; break;
        case BP_ACCESS_MODE_EXCLUSIVE_WRITE: a->exclusive_write = 1; break;
        case BP_ACCESS_MODE_EXCLUSIVE: a->exclusive_write = 1, a->exclusive_read = 1; break;
        default: break;
    }
    if (operation == BP_ACCESS_OPERATION_VERIFY) a->verify_running = 1;
    if (operation == BP_ACCESS_OPERATION_COMPACT) a->compact_running = 1;
    // Serials rise from 1 in the order of grants and are not reused. The waiters depend on this to
    // tell earlier accesses from later ones.
    a->last_serial++;
    a->active_count++;
    return new bp_access_lock_t{BP_ACCESS_LOCK_MAGIC1, mode, operation, a->last_serial, BP_ACCESS_LOCK_MAGIC2};
}

void lock_check(const bp_access_lock_t *l) {
    ML_ASSERT(l != nullptr, "NULL.");
    if (l == nullptr) return;
    ML_ASSERT(l->magic1 == BP_ACCESS_LOCK_MAGIC1, "Mag1.");
    ML_ASSERT(l->magic2 == BP_ACCESS_LOCK_MAGIC2, "Mag2.");
}

void waiter_check(const bp_access_waiter_t *w) {
    ML_ASSERT(w != nullptr, "access_waiter is NULL.");
    if (w == nullptr) return;
    ML_ASSERT(w->magic1 == BP_ACCESS_WAITER_MAGIC1, "Access waiter MAG1.");
    ML_ASSERT(w->magic2 == BP_ACCESS_WAITER_MAGIC2, "Access waiter MAG2.");
}

// Runs for each waiter on each release, with the access mutex held. A serial above the limit was
// granted after the wait began and does not count. With limit 5 and pending 2, releasing serial 7
// leaves 2 and releasing serial 3 leaves 1.
void waiter_signal(bp_access_waiter_t *w, uint64_t serial) {
    waiter_check(w);
    ml_mutex_lock(w->mutex);
    if (serial <= w->serial_limit && w->pending > 0) w->pending--;
    if (w->pending == 0) condition_signal(w->wake);
    ml_mutex_unlock(w->mutex);
}

}  // namespace

void bp_access_check(const bp_access_t *a) {
    ML_ASSERT(a != nullptr, "NULL.");
    if (a == nullptr) return;
    ML_ASSERT(a->magic1 == BP_ACCESS_MAGIC1, "Mag1.");
    ML_ASSERT(a->magic2 == BP_ACCESS_MAGIC2, "Mag2.");
}

ml_error_stack *bp_access_create(bp_access_t **out, ml_log *log) {
    *out = nullptr;
    ml_mutex *mutex = nullptr;
    if (ml_error_stack *e = bp_wrap_mutex_create(&mutex, 6, "access mutex")) return e;
    condition *released = nullptr;
    if (ml_error_stack *e = bp_wrap_condition_create(mutex, &released)) {
        // The mutex has no owner yet, so it must be freed here. On either failure *out stays null.
        ml_mutex_destroy(mutex);
        return e;
    }
    // The empty parentheses zero the counts and flags, which have no initialisers of their own.
    bp_access_t *a = new bp_access_t();
    a->magic1 = BP_ACCESS_MAGIC1;
    a->magic2 = BP_ACCESS_MAGIC2;
    a->log = log;
    a->mutex = mutex;
    a->released = released;
    *out = a;
    return nullptr;
}

void bp_access_set_read_only(bp_access_t *a, const char *reason, int32_t code) {
    bp_access_check(a);
    ml_mutex_lock(a->mutex);
    // An empty read_only string means that everything may be granted, so a null or empty reason
    // must be replaced by a text for the refusal to take effect.
    a->read_only = reason != nullptr && reason[0] != 0 ? reason : "The Blockpool is open read-only.";
    a->read_only_code = code;
    ml_mutex_unlock(a->mutex);
}

void bp_access_set_fenced(bp_access_t *a, const char *text, int32_t code) {
    bp_access_check(a);
    {
        std::lock_guard<std::mutex> hold(a->fence_mutex);
        a->fence_text = text != nullptr && text[0] != 0 ? text : "The Blockpool is fenced.";
        a->fence_code = code;
    }
    // Raised only after text and code are in place, so a thread that sees the flag also finds them
    // filled. A later call replaces both, and nothing lowers the flag again.
    a->fenced.store(true);
}

void bp_access_destroy(bp_access_t *a) {
    if (a == nullptr) return;
    bp_access_check(a);
    ML_ASSERT(a->shared_count == 0 && a->shared_write_count == 0 && a->exclusive_read == 0, "Access still locked.");
    // The condition was created on the mutex, so it goes first.
    condition_destroy(a->released);
    ml_mutex_destroy(a->mutex);
    a->magic1 = 0x2ba43974;
    a->magic2 = 0x10a21fff;
    delete a;
}

namespace {

// Grants the access or, unless no_wait, waits for releases until it can be
// granted, the process terminates or (limit_ms other than 0) the limit has
// passed; then the conflict's error (10019).
ml_error_stack *acquire(bp_access_t *a, uint32_t mode, uint32_t operation, bool no_wait, uint64_t limit_ms,
                        bp_access_lock_t **out) {
    bp_access_check(a);
    *out = nullptr;
    // Read before the mutex is taken, so time spent waiting for the mutex counts towards the
    // limit.
    const uint64_t start = limit_ms != 0 ? dt_monotonic_ms() : 0;
    ml_mutex_lock(a->mutex);
    // A refusal keeps the loop from starting, so it is returned at once even to a caller willing
    // to wait.
    ml_error_stack *e = refused(a, mode, operation);
    while (e == nullptr) {
        e = conflict(a, mode, operation);
        if (e == nullptr) {
            *out = grant(a, mode, operation);
            break;
        }
        if (no_wait) break;
        ML_ASSERT(ml_error_stack_code(e) == BP_ERROR_BUSY, "Unexpected error code.");
        uint64_t slice = kSliceMs;
        if (limit_ms != 0) {
            // The limit is tested after the conflict, so an access that has become free is still
            // granted on the last pass. With a limit of 2500 ms and no early wake, the sleeps are
            // 1000, 1000 and 500 ms.
            const uint64_t spent = dt_monotonic_ms() - start;
            if (spent >= limit_ms) break;  // the conflict's error
            if (limit_ms - spent < slice) slice = limit_ms - spent;
        }
        // Each pass makes a new conflict error, so the old one is freed before sleeping.
        ml_error_stack_destroy(e);
        e = nullptr;
        if (ms_termination_requested()) {
            e = terminating();
            break;
        }
        // Changed under the access mutex around the wait, because the release broadcasts only when
        // this is not zero. Without it a blocked thread would sleep out its whole slice.
        a->blocked_count++;
        condition_timed_wait(a->released, slice);
        a->blocked_count--;
    }
    ml_mutex_unlock(a->mutex);
    return e;
}

}  // namespace

ml_error_stack *bp_access_acquire(bp_access_t *a, uint32_t mode, uint32_t operation, bool no_wait,
                                  bp_access_lock_t **out) {
    return acquire(a, mode, operation, no_wait, 0, out);
}

ml_error_stack *bp_access_acquire_within(bp_access_t *a, uint32_t mode, uint32_t operation, uint64_t limit_ms,
                                         bp_access_lock_t **out) {
    // acquire takes 0 as no limit, so a limit of 0 becomes 1 ms to keep the wait bounded.
    return acquire(a, mode, operation, false, limit_ms == 0 ? 1 : limit_ms, out);
}

// Undoes the grant by the mode and operation stored in the lock, wakes those who may go on, and
// frees the lock. The pointer must not be used afterwards.
void bp_access_release(bp_access_t *a, bp_access_lock_t *l) {
    bp_access_check(a);
    lock_check(l);
    ml_mutex_lock(a->mutex);
    switch (l->mode) {
        case BP_ACCESS_MODE_SHARED_READ:
        case BP_ACCESS_MODE_SHARED_WRITE:
            ML_ASSERT(a->shared_count > 0, "No shared read operation running.");
            // Guards the unsigned counter from wrapping to a huge value if the assertion above
            // returns.
            if (a->shared_count > 0) a->shared_count--;
            if (l->mode == BP_ACCESS_MODE_SHARED_WRITE) {
                ML_ASSERT(a->shared_write_count > 0, "No shared write operation running.");
                if (a->shared_write_count > 0) a->shared_write_count--;
            }
            break;
        case BP_ACCESS_MODE_EXCLUSIVE:
            ML_ASSERT(a->exclusive_read, "No exclusive read operation running.");
            a->exclusive_read = 0;
            // A fully exclusive grant set both flags, so its release goes on to clear the write
            // flag as well.
            [[fallthrough]];
        case BP_ACCESS_MODE_EXCLUSIVE_WRITE:
            ML_ASSERT(a->exclusive_write, "No exclusive write operation running.");
            a->exclusive_write = 0;
            break;
        default:
            break;
    }
    if (l->operation == BP_ACCESS_OPERATION_VERIFY) {
        ML_ASSERT(a->verify_running, "Verify is not running.");
        a->verify_running = 0;
    } else if (l->operation == BP_ACCESS_OPERATION_COMPACT) {
        ML_ASSERT(a->compact_running, "Compact is not running.");
        a->compact_running = 0;
    }
    if (a->active_count > 0) a->active_count--;
    // Only blocked acquisitions listen: an uncontended release wakes no one.
    if (a->blocked_count != 0) condition_broadcast(a->released);
    // Unlinking a waiter needs the access mutex held here, so none can disappear during this loop.
    for (bp_access_waiter_t *w : a->waiters) waiter_signal(w, l->serial);
    ml_mutex_unlock(a->mutex);
    l->magic1 = 0x26827bf2;
    l->magic2 = 0x1b7cb807;
    delete l;
}

// Takes the last serial and the active count in one hold of the access mutex, then sleeps until
// that many releases at or below the serial have come. If serials 4 and 6 are active and 6 is the
// last, the limit is 6 and pending is 2. A caller that holds an access itself is counted too, so
// another thread would have to release it.
ml_error_stack *bp_access_wait(bp_access_t *a, ml_log *) {
    bp_access_check(a);
    ml_mutex_lock(a->mutex);
    if (a->active_count == 0) {
        ml_mutex_unlock(a->mutex);
        return nullptr;
    }
    bp_access_waiter_t *w = new bp_access_waiter_t();
    w->magic1 = BP_ACCESS_WAITER_MAGIC1;
    w->magic2 = BP_ACCESS_WAITER_MAGIC2;
    w->serial_limit = a->last_serial;
    w->pending = a->active_count;
    // Created while the access mutex is still held: a release between the snapshot above and the
    // push_back below would go uncounted and leave pending too high.
    ml_error_stack *e = bp_wrap_mutex_create(&w->mutex, 7, "access waiter mutex");
    if (e == nullptr) {
        e = bp_wrap_condition_create(w->mutex, &w->wake);
        if (e != nullptr) ml_mutex_destroy(w->mutex);
    }
    if (e != nullptr) {
        ml_mutex_unlock(a->mutex);
        delete w;
        return e;
    }
    a->waiters.push_back(w);
    ml_mutex_unlock(a->mutex);
    ml_mutex_lock(w->mutex);
    // The count is tested again after each wake, since a timed wait also returns without a signal.
    while (w->pending != 0 && e == nullptr) {
        if (ms_termination_requested())
            e = terminating();
        else
            condition_timed_wait(w->wake, kSliceMs);
    }
    // Released before the access mutex is taken again. Holding both in this order could deadlock
    // with a release, which takes them the other way round.
    ml_mutex_unlock(w->mutex);
    ml_mutex_lock(a->mutex);
    // Once unlinked under the access mutex, no release can reach w, and only then may its
    // condition and mutex be destroyed.
    a->waiters.remove(w);
    ml_mutex_unlock(a->mutex);
    condition_destroy(w->wake);
    ml_mutex_destroy(w->mutex);
    w->magic1 = 0x4d7c0242;
    w->magic2 = 0x53571290;
    delete w;
    return e;
}

uint32_t bp_access_lock_get_mode(const bp_access_lock_t *l) {
    lock_check(l);
    return l->mode;
}
uint32_t bp_access_lock_get_operation(const bp_access_lock_t *l) {
    lock_check(l);
    return l->operation;
}
uint64_t bp_access_lock_get_owner(const bp_access_lock_t *l) {
    lock_check(l);
    return l->serial;
}

bool bp_access_mode_is_shared_read(uint32_t mode) {
    ML_ASSERT(mode <= BP_ACCESS_MODE_EXCLUSIVE, "Unknown access mode.");
    return mode == BP_ACCESS_MODE_SHARED_READ;
}
