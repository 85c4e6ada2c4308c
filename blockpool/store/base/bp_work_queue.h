// The work queue: long background jobs of a Blockpool run in slices on a
// small pool of "work_queue_thread" workers.
//
// A job is a work entry with a type, a priority, a status and five callbacks
// around the job's own handle. A worker takes the first entry of the list
// whose status is Continue, calls its execute callback without the queue
// mutex and records the status it answers: Continue (run again), WouldBlock
// (no further thread may start on it now) or Completed (remove it once no
// thread executes it). Several workers may execute one entry at once until
// it answers WouldBlock.
//
// Invariants, all under the one queue mutex: the list is ordered by priority,
// highest first, and by job number within a priority; an entry is unlinked
// only when no thread executes it; queued counts the linked entries and
// destroying the unlinked ones whose destroy callback still runs; active
// threads is the sum of the entries' executing threads and never exceeds
// the thread count. A WouldBlock entry that no thread executes is parked:
// it becomes Continue again at its retry time (at most 100 ms later) or at
// the next change of the queue (an entry added or removed), whichever comes
// first, so an entry that cannot proceed never keeps a worker spinning.
// A terminated queue accepts nothing (adds answer job number 0 and leave
// the handle with the caller).
//
// Throttle: of thread count n at throttle percent t, allowed = ceil(t * n /
// 100) workers may execute at once; a worker whose slice of e ms ran while
// the others were held back pauses ((p - t) / t) * e ms afterwards, p being
// the percent the allowed workers make of n. At t = 0 no worker takes an
// entry, and a bounded waiter gives up after its limit instead of waiting
// for an entry that cannot run.
#pragma once

#include <stdint.h>

#include "common/runtime/condition.h"
#include "common/runtime/ml_mutex.h"

struct bp_settings_t;
struct condition;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;
struct ml_thread;

enum bp_work_type : uint32_t {
    BP_WORK_TYPE_VERIFY_CLUSTER = 0,
    BP_WORK_TYPE_SCRUB_CLUSTERS_FAST = 1,
    BP_WORK_TYPE_SCRUB_BLOBS_FAST = 2,
    BP_WORK_TYPE_REFERENCES_ONLINE = 3,
    BP_WORK_TYPE_CUSTOM = 4,
};

enum bp_work_priority : uint32_t {
    BP_WORK_PRIORITY_LOW = 0,
    BP_WORK_PRIORITY_NORMAL = 1,
    BP_WORK_PRIORITY_HIGH = 2,
};

enum bp_work_status : uint32_t {
    BP_WORK_STATUS_CONTINUE = 0,
    BP_WORK_STATUS_WOULD_BLOCK = 1,
    BP_WORK_STATUS_COMPLETED = 2,
};

// How long a parked WouldBlock entry waits at most before it runs again.
constexpr uint64_t BP_WORK_QUEUE_WOULD_BLOCK_RETRY_MS = 100;

constexpr uint32_t BP_WORK_ENTRY_MAGIC1 = 0x8FE6467C;
constexpr uint32_t BP_WORK_ENTRY_MAGIC2 = 0x528605BD;
constexpr uint32_t BP_WORK_ENTRY_DEAD1 = 0x7019B983;
constexpr uint32_t BP_WORK_ENTRY_DEAD2 = 0xAD79FA42;
constexpr uint32_t BP_WORK_QUEUE_MAGIC1 = 0x6B5DACBD;
constexpr uint32_t BP_WORK_QUEUE_MAGIC2 = 0x0326EFEA;
constexpr uint32_t BP_WORK_QUEUE_DEAD1 = 0x94A25342;
constexpr uint32_t BP_WORK_QUEUE_DEAD2 = 0xFCD91015;
constexpr uint32_t BP_WORK_THREAD_MAGIC1 = 0xAB4A28A2;
constexpr uint32_t BP_WORK_THREAD_MAGIC2 = 0xE8F91E06;
constexpr uint32_t BP_WORK_THREAD_DEAD1 = 0x54B5D75D;
constexpr uint32_t BP_WORK_THREAD_DEAD2 = 0x1706E1F9;

// One slice of work; answers a bp_work_status.
typedef uint32_t (*bp_work_execute_fn)(void *handle, ml_log *log);
// The job's progress in work units.
typedef void (*bp_work_units_fn)(void *handle, uint64_t *done, uint64_t *remaining);
// 0 when both handles describe the same work (called with the queue mutex).
typedef int (*bp_work_compare_fn)(void *queued, void *fresh);
// Folds a duplicate request into the queued job (called with the queue mutex).
typedef void (*bp_work_merge_fn)(void *queued, void *fresh);
// Frees a handle.
typedef void (*bp_work_destroy_fn)(void *handle, ml_log *log);

struct bp_work_queue_t;

// The callbacks of a built-in job type (0 to 3), registered once by the
// module that implements the job.
struct bp_work_callbacks_t {
    bp_work_execute_fn execute;
    bp_work_units_fn work_units;
    bp_work_compare_fn compare;
    bp_work_merge_fn merge;
    bp_work_destroy_fn destroy;
};

// The time source of the throttle pauses and of bounded waits. timed_wait
// waits on the queue's condition (its mutex held) at most ms milliseconds
// and answers true when woken, false on a time-out.
struct bp_work_queue_clock_t {
    uint64_t (*now_ms)(void *context);
    bool (*timed_wait)(void *context, condition *wake, uint64_t ms);
    void *context;
};

struct bp_work_entry_t {
    uint32_t magic1;
    uint32_t type;
    char *custom_type;  // only for BP_WORK_TYPE_CUSTOM
    char *description;
    uint32_t status;
    uint32_t priority;
    uint64_t job_number;
    uint64_t threads;  // executing it now
    bp_work_execute_fn execute;
    bp_work_units_fn work_units;
    bp_work_compare_fn compare;
    bp_work_merge_fn merge;
    bp_work_destroy_fn destroy;
    void *handle;
    uint8_t blocks_termination;
    uint64_t retry_at_ms;  // parked WouldBlock: monotonic time it runs again
    bp_work_entry_t *next;
    bp_work_entry_t *prev;
    uint32_t magic2;
};

struct bp_work_thread_t {
    uint32_t magic1;
    ml_thread *thread;
    bp_work_queue_t *queue;
    uint32_t magic2;
};

struct bp_work_queue_t {
    uint32_t magic1;
    ml_log *log;
    ml_mutex mutex;
    condition wake;
    bp_work_thread_t **workers;
    bp_work_entry_t *head;
    uint64_t queued;
    uint64_t destroying;
    uint64_t active_threads;
    uint64_t thread_count;
    uint64_t allowed_threads;
    uint64_t throttle_percent;
    const bp_settings_t *settings;
    bp_statistics_t *statistics;
    uint64_t next_job_number;
    uint8_t stop;
    uint8_t active;
    bp_work_queue_clock_t clock;
    uint32_t magic2;
};

bool bp_work_entry_check(const bp_work_entry_t *entry);
bool bp_work_queue_check(const bp_work_queue_t *queue);
bool bp_work_thread_check(const bp_work_thread_t *thread);

const char *bp_work_type_short_name(uint32_t type);
const char *bp_work_priority_name(uint32_t priority);
const char *bp_work_status_name(uint32_t status);

// Starts WorkQueueThreadCount workers (none for a count of 0: entries are
// then accepted and never run). The statistics may be NULL. Errors creating
// the mutex, condition or a thread stop what started and are returned.
ml_error_stack *bp_work_queue_create(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                                     bp_work_queue_t **out);

// Sets the callbacks of built-in type 0 to 3 (the same ones again is
// harmless). Entries of a type not yet registered cannot be added.
void bp_work_queue_register_type(uint32_t type, const bp_work_callbacks_t *callbacks);

// Frees a handle of built-in type with its type's destroy callback (a
// handle that a terminated queue did not take).
void bp_work_queue_destroy_handle(uint32_t type, void *handle, ml_log *log);

// Replaces the monotonic clock and the condition's timed wait (tests).
void bp_work_queue_set_clock(bp_work_queue_t *queue, const bp_work_queue_clock_t *clock);

// Queues a built-in job (types 0 to 3) with its type's callbacks and, for
// a NULL description, the type's default one; answers as below.
uint64_t bp_work_queue_add_entry(bp_work_queue_t *queue, uint32_t type, const char *description, uint32_t priority,
                                 void *handle, bool blocks_termination, ml_log *log);

// Queues a job of a caller-defined kind; answers its job number, the queued
// duplicate's number when compare finds one of the same type text and
// priority (the new handle is then merged and destroyed), or 0 when the
// queue is terminated (the handle stays with the caller).
uint64_t bp_work_queue_add_custom_entry(bp_work_queue_t *queue, const char *custom_type, const char *description,
                                        uint32_t priority, void *handle, bp_work_execute_fn execute,
                                        bp_work_compare_fn compare, bp_work_merge_fn merge,
                                        bp_work_units_fn work_units, bp_work_destroy_fn destroy,
                                        bool blocks_termination, ml_log *log);

// Waits until the job is gone, or Completed with no thread on it, or the
// queue is stopping.
void bp_work_queue_wait_for_job(bp_work_queue_t *queue, uint64_t job_number, ml_log *log);

// Waits as above in steps of at most limit_ms. While the queue is suspended
// (no thread allowed) and the entry is not executing, it gives up after
// limit_ms: withdraw (when not NULL) is called with the entry's handle under
// the queue mutex, so that the caller can take back what it lent the job
// (its result slot), a Warning names the suspended queue and the answer is
// BP_ERROR_TIMEOUT. NULL when the job ended.
ml_error_stack *bp_work_queue_wait_for_job_bounded(bp_work_queue_t *queue, uint64_t job_number, uint64_t limit_ms,
                                                   void (*withdraw)(void *handle, void *context), void *context,
                                                   ml_log *log);

// Applies a changed WorkQueueThrottlePercent of the queue's settings.
void bp_work_queue_update_throttle(bp_work_queue_t *queue, ml_log *log);

// Marks the job Completed and waits until it is removed (an executing slice
// ends first); an unknown job only logs.
void bp_work_queue_cancel_job(bp_work_queue_t *queue, uint64_t job_number, ml_log *log);

// Stops accepting entries, cancels those that do not block termination and
// waits for the others and for every destroy callback.
void bp_work_queue_terminate(bp_work_queue_t *queue, ml_log *log);

// Stops and joins the workers and frees the queue; only after terminate.
void bp_work_queue_destroy(bp_work_queue_t *queue);

// Entries linked now (tests and reports).
uint64_t bp_work_queue_get_queued_count(bp_work_queue_t *queue);
// Workers allowed to execute at once under the throttle.
uint64_t bp_work_queue_get_allowed_threads(bp_work_queue_t *queue);
// The default description of a built-in type.
const char *bp_work_type_description(uint32_t type);
// The pause after a slice of elapsed_ms of n threads, allowed of them
// working, throttled at percent (0 for 0 and 100).
uint64_t bp_work_queue_pause_ms(uint64_t allowed, uint64_t n, uint64_t percent, uint64_t elapsed_ms);
