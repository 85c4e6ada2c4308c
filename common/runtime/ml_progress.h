// Progress reporters: count items done against a total, log the percentage
// through a log object at most once a second and publish "Percent Complete",
// "Total Items" and "Progress Description" into an observe object.
//
// Invariants: the percent shown before finish is at most 99 and changes only
// when it is logged; every update holds the reporter's mutex (lock order:
// observe lock, then progress mutex).
#pragma once

#include <stdarg.h>
#include <stdint.h>

struct ml_error_stack;
struct ml_log;
struct ml_mutex;
struct ml_observe;
struct rope;

constexpr uint32_t ML_PROGRESS_MAGIC1 = 0x956F1A43;
constexpr uint32_t ML_PROGRESS_MAGIC2 = 0xD3049ADA;
constexpr uint32_t ML_PROGRESS_DEAD1 = 0x6A90E5BC;
constexpr uint32_t ML_PROGRESS_DEAD2 = 0x2CFB6525;

struct ml_progress {
    uint32_t magic1;
    ml_log *log;
    ml_observe *observe;
    uint64_t start_us;
    ml_mutex *mutex;  // "progress mutex: <description>"
    rope *description;
    uint64_t done;
    uint64_t percent;  // the last logged value
    uint64_t total;
    uint64_t next_log_us;
    uint32_t magic2;
};

ml_progress *ml_progress_create(ml_log *log, const char *description, uint64_t total,
                                ml_observe *observe);
ml_progress *ml_progress_create_printf(ml_log *log, uint64_t total, ml_observe *observe,
                                       const char *format, ...)
    __attribute__((format(printf, 4, 5)));
ml_progress *ml_progress_create_v(ml_log *log, uint64_t total, ml_observe *observe,
                                  const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
void ml_progress_check(const ml_progress *p);
void ml_progress_set_total(ml_progress *p, uint64_t total);
void ml_progress_start(ml_progress *p);
void ml_progress_update(ml_progress *p, uint64_t done);
// Update (or add), then the process's termination check.
ml_error_stack *ml_progress_update_check(ml_progress *p, uint64_t done);
// The third argument is spare: callers pass 0 and nothing reads it.
ml_error_stack *ml_progress_add_check(ml_progress *p, uint64_t n, uint64_t spare = 0);
void ml_progress_finish(ml_progress *p, ml_error_stack *error);
ml_observe *ml_progress_get_observe(ml_progress *p);
void ml_progress_destroy(ml_progress *p);
