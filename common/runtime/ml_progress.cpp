// Progress reporters: percentage arithmetic, logging at most once a second,
// the observe values "Percent Complete", "Total Items" and "Progress
// Description", and the termination check after an update. Lock order:
// the observe object's lock, then the reporter's mutex.
#include "common/runtime/ml_progress.h"

#include <stdio.h>
#include <string.h>

#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/rope.h"

namespace {

// Tracks work done against a total and reports it in two ways: log lines pushed during updates,
// and values that an observe object pulls through callbacks. Updates funnel into set_done, which
// decides whether a new percentage is due for logging; finish writes the closing lines regardless
// of that timing. The reporter's mutex guards the counters shared by updaters and callbacks. The
// usual order is create, start, updates, finish, destroy, and the observe object must outlive the
// reporter because destroy still uses it.
constexpr uint32_t kLevel = ml_log_level::Notice;
constexpr uint64_t kLogInterval = 1000000;  // microseconds

const char *description(const ml_progress *p) { return rope_cstr(p->description); }

// Observe callback: context is the reporter given at registration. It shows the last logged
// percentage, which can lag behind the items done.
ml_error_stack *percent_value(void *context, char *value) {
    auto *p = static_cast<ml_progress *>(context);
    ml_mutex_lock(p->mutex);
    snprintf(value, ML_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(p->percent));
    ml_mutex_unlock(p->mutex);
    return nullptr;
}

ml_error_stack *total_value(void *context, char *value) {
    auto *p = static_cast<ml_progress *>(context);
    ml_mutex_lock(p->mutex);
    snprintf(value, ML_OBSERVE_VALUE_SIZE, "%lu", static_cast<unsigned long>(p->total));
    ml_mutex_unlock(p->mutex);
    return nullptr;
}

// Sets the items done and logs a changed percent when the time has come;
// under the reporter's mutex.
void set_done(ml_progress *p, uint64_t done) {
    p->done = done;
    uint64_t percent = 0;
    if (p->total != 0) {
        // Items beyond the total count as the total, and 100 is left for finish. With a total of
        // 200, done 50 gives 25, while done 250 is counted as 200, gives 100 and is cut to 99.
        uint64_t counted = done < p->total ? done : p->total;
        percent = counted * 100 / p->total;
        if (percent > 99) percent = 99;
    }
    if (percent == p->percent) return;
    uint64_t now = dt_monotonic_us();
    // Returning before percent is stored matters: the change stays pending, so a later update with
    // the same percentage can still log it once the interval has passed.
    if (now < p->next_log_us) return;
    p->percent = percent;
    p->next_log_us = now + kLogInterval;
    ml_log_printf(p->log, kLevel, nullptr, nullptr, 0, "%s (%lu%% complete)", description(p),
                  static_cast<unsigned long>(percent));
}

}  // namespace

// Tests a magic word at either end of the structure, which catches a destroyed reporter as well as
// an overrun into one of them. The second word is read only if the first one matches.
void ml_progress_check(const ml_progress *p) {
    if (p == nullptr) {
        ML_FAIL("ml_progress_check: Progress is NULL.");
        return;
    }
    if (p->magic1 != ML_PROGRESS_MAGIC1) {
        ML_FAIL("ml_progress_check: Mag1.");
        return;
    }
    if (p->magic2 != ML_PROGRESS_MAGIC2) ML_FAIL("ml_progress_check: Mag2.");
}

ml_progress *ml_progress_create(ml_log *log, const char *text, uint64_t total,
                                ml_observe *observe) {
    auto *p = static_cast<ml_progress *>(mb_allocate(sizeof(ml_progress)));
    // Zeroing leaves next_log_us at 0, so without a call to start the first changed percentage is
    // logged at once.
    memset(p, 0, sizeof(*p));
    p->magic1 = ML_PROGRESS_MAGIC1;
    p->log = log;
    p->observe = observe;
    p->start_us = dt_monotonic_us();
    p->mutex = ml_mutex_create_printf(ML_MUTEX_NO_ORDER, "progress mutex: %s", text);
    p->description = rope_create_cstr(text);
    p->total = total;
    p->magic2 = ML_PROGRESS_MAGIC2;
    // Publishing comes last because the callbacks lock the mutex and read the counters, which must
    // exist by then.
    if (observe != nullptr) {
        ml_observe_attach(observe, p);
        ml_error_stack *e = ml_observe_register(observe, percent_value, p, "Percent Complete", 0);
        // Tried only if the first registration succeeded, so at most one error needs handling
        // below.
        if (e == nullptr) e = ml_observe_register(observe, total_value, p, "Total Items", 0);
        if (e == nullptr) {
            ml_observe_set(observe, "Progress Description", text, 0);
        } else {
            // A failed registration does not fail the creation. Its error text is published in
            // place of the description, and the error is then destroyed here.
            ml_observe_set(observe, "Progress Description", ml_error_stack_text(e, 1), 0);
            ml_error_stack_destroy(e);
        }
    }
    return p;
}

ml_progress *ml_progress_create_v(ml_log *log, uint64_t total, ml_observe *observe,
                                  const char *format, va_list args) {
    rope *text = rope_create_vprintf(format, args);
    ml_progress *p = ml_progress_create(log, rope_cstr(text), total, observe);
    // The reporter has built its own description rope by now, so the formatted text can go.
    rope_destroy(text);
    return p;
}

ml_progress *ml_progress_create_printf(ml_log *log, uint64_t total, ml_observe *observe,
                                       const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_progress *p = ml_progress_create_v(log, total, observe, format, args);
    va_end(args);
    return p;
}

void ml_progress_set_total(ml_progress *p, uint64_t total) {
    ml_progress_check(p);
    ml_mutex_lock(p->mutex);
    // The percentage is not recomputed here; the next update works with the new total, and the
    // logged figure may then go down.
    p->total = total;
    ml_mutex_unlock(p->mutex);
}

void ml_progress_start(ml_progress *p) {
    ml_progress_check(p);
    ml_mutex_lock(p->mutex);
    p->start_us = dt_monotonic_us();
    // Holds back percentage lines for the first second, so short jobs log only their start and
    // finish. The items done and the percentage are not reset.
    p->next_log_us = p->start_us + kLogInterval;
    ml_log_printf(p->log, kLevel, nullptr, nullptr, 0, "%s...", description(p));
    ml_mutex_unlock(p->mutex);
}

void ml_progress_update(ml_progress *p, uint64_t done) {
    ml_progress_check(p);
    ml_mutex_lock(p->mutex);
    set_done(p, done);
    ml_mutex_unlock(p->mutex);
}

ml_error_stack *ml_progress_update_check(ml_progress *p, uint64_t done) {
    ml_progress_update(p, done);
    // Runs after the update has released the mutex, so an error returned here leaves the reporter
    // unlocked and usable. The count has been recorded even then.
    return ml_check_termination();
}

ml_error_stack *ml_progress_add_check(ml_progress *p, uint64_t n, uint64_t) {
    ml_progress_check(p);
    ml_mutex_lock(p->mutex);
    // The old count is read under the same lock that stores the new one; otherwise two threads
    // adding at once could lose one of the additions.
    set_done(p, p->done + n);
    ml_mutex_unlock(p->mutex);
    return ml_check_termination();
}

// Logs the outcome and the elapsed time but frees nothing, so destroy is still needed. The error
// is only passed to the log call here, and on failure the percentage keeps its last logged value.
void ml_progress_finish(ml_progress *p, ml_error_stack *error) {
    ml_progress_check(p);
    ml_mutex_lock(p->mutex);
    uint64_t now = dt_monotonic_us();
    bool skew = now < p->start_us;
    // The times are unsigned, so a clock behind the start would wrap to a huge duration; the skew
    // flag avoids the subtraction. Whole seconds are cut, not rounded: 2,500,000 microseconds give
    // 2.
    unsigned long seconds = skew ? 0 : static_cast<unsigned long>((now - p->start_us) / 1000000);
    if (error != nullptr) {
        if (skew) {
            ml_log_printf_error(p->log, kLevel, error, nullptr, nullptr, 0,
                                "%s failed after unknown time. Clock skew detected.",
                                description(p));
        } else {
            ml_log_printf_error(p->log, kLevel, error, nullptr, nullptr, 0,
                                "%s failed after %lu seconds.", description(p), seconds);
        }
    } else {
        // Set directly, past the cap of 99 and the one-second interval in set_done, so a
        // successful run ends on 100 even if its last updates were not logged.
        p->percent = 100;
        ml_log_printf(p->log, kLevel, nullptr, nullptr, 0, "%s (%lu%% complete)", description(p),
                      100ul);
        if (skew) {
            ml_log_printf(p->log, kLevel, nullptr, nullptr, 0,
                          "%s completed after unknown time. Clock skew detected.", description(p));
        } else {
            ml_log_printf(p->log, kLevel, nullptr, nullptr, 0, "%s completed after %lu seconds.",
                          description(p), seconds);
        }
    }
    ml_mutex_unlock(p->mutex);
}

ml_observe *ml_progress_get_observe(ml_progress *p) {
    ml_progress_check(p);
    return p->observe;
}

void ml_progress_destroy(ml_progress *p) {
    ml_progress_check(p);
    // The published values are withdrawn before the mutex and description are freed, since the
    // callbacks use the reporter. The reporter's mutex is not held here, which keeps to the lock
    // order. Errors are dropped so that teardown runs to its end.
    if (p->observe != nullptr) {
        ml_error_stack_drop(ml_observe_remove(p->observe, "Progress Description", 0));
        ml_error_stack_drop(ml_observe_deregister(p->observe, p, "Percent Complete", true, 0));
        ml_error_stack_drop(ml_observe_deregister(p->observe, p, "Total Items", true, 0));
        ml_observe_detach(p->observe, p);
    }
    ml_mutex_destroy(p->mutex);
    rope_destroy(p->description);
    // Overwriting both words lets ml_progress_check recognise a stale pointer for as long as the
    // memory is not reused.
    p->magic1 = ML_PROGRESS_DEAD1;
    p->magic2 = ML_PROGRESS_DEAD2;
    mb_free(p);
}
