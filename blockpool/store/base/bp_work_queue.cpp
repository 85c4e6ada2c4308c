// The work queue (see the header file): the ordered entry list, the worker
// loop with its parked WouldBlock entries, adds with duplicate merging,
// waits, cancels, terminate and destroy. One mutex guards everything; one
// condition serves every wait. Execute and the destroy callback of a removed
// entry run without the mutex; compare, merge and the destroy callback of a
// duplicate's handle run with it.
#include "blockpool/store/base/bp_work_queue.h"

#include <string.h>

#include <mutex>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"

namespace {

// Runs queued jobs on a fixed set of worker threads. Adds keep the list in priority order and fold
// duplicates into the entry already queued; a worker picks the first runnable entry, executes one
// slice of it, records the answer and may then pause for the throttle. A completed entry is
// removed by the thread that ends its last slice, or by a cancel when no thread is in it. Waiters
// sleep on the shared condition and check the list, the counts and the stop flag again after each
// wake. A queue has to be terminated before it can be destroyed.
constexpr uint32_t MUTEX_LEVEL = 38;
constexpr uint32_t LOG_DEBUG = 3;
constexpr uint32_t LOG_DEBUG_1 = 2;
constexpr uint32_t STAT_EXECUTION_BLOCK = 450;
constexpr uint32_t STAT_SET_CONTINUE = 451;

// The name tables are indexed by the numeric constants, so their order must follow those values.
// TYPE_DESCRIPTIONS has no text for the custom type, hence the stricter bound wherever it is read.
const char *const TYPE_SHORT_NAMES[] = {"VC", "SCF", "SBF", "RCVOL", "CUSTOM"};
const char *const PRIORITY_NAMES[] = {"Low", "Normal", "High"};
const char *const STATUS_NAMES[] = {"Continue", "WouldBlock", "Completed"};
const char *const TYPE_DESCRIPTIONS[] = {"Verify Cluster", "Verify Scrub Clusters Fast", "Verify Scrub BLOBs Fast",
                                         "Verify Blocklet References Online"};

// Callbacks of the built-in types, set by the modules that implement them.
std::mutex g_types_mutex;
// Guarded by g_types_mutex and indexed by built-in type; custom jobs bring their callbacks with
// the add call instead.
bp_work_callbacks_t g_types[BP_WORK_TYPE_CUSTOM];
bool g_registered[BP_WORK_TYPE_CUSTOM];

uint64_t real_now_ms(void *) { return dt_monotonic_ms(); }
bool real_timed_wait(void *, condition *c, uint64_t ms) { return condition_timed_wait(c, ms); }

// Rounds up, so a percentage above 0 leaves at least one thread as long as there are threads: 1%
// of 4 gives (4 + 99) / 100 = 1, and 30% of 8 gives 339 / 100 = 3. Only 0% or no threads gives 0,
// which suspends the queue.
uint64_t allowed_for(uint64_t percent, uint64_t threads) { return (percent * threads + 99) / 100; }

#define WQ_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// The copy includes the terminating zero and belongs to the entry; free_entry releases it with
// delete[].
char *copy_text(const char *text) {
    size_t n = strlen(text);
    char *c = new char[n + 1];
    memcpy(c, text, n + 1);
    return c;
}

void count(bp_work_queue_t *q, uint32_t counter) {
    if (q->statistics != nullptr) bp_statistics_add(q->statistics, q->log, counter, 1);
}

// Needs the mutex, and the pointer is good only while the mutex stays held. Waits therefore keep
// the job number and look the entry up again. Numbers are not reused, so a number once handed out
// that is no longer found means the entry was removed.
bp_work_entry_t *find(bp_work_queue_t *q, uint64_t job) {
    for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
        if (e->job_number == job) return e;
    }
    return nullptr;
}

// With the mutex: parked entries run again (the queue changed).
void release_parked(bp_work_queue_t *q) {
    for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
        // An entry that answered WouldBlock while other threads are still in it is not parked yet;
        // the slices still running decide its status.
        if (e->status == BP_WORK_STATUS_WOULD_BLOCK && e->threads == 0) e->status = BP_WORK_STATUS_CONTINUE;
    }
}

// With the mutex: parked entries whose retry time has come run again;
// answers the earliest retry time still ahead (0 when none).
uint64_t release_due(bp_work_queue_t *q, uint64_t now) {
    uint64_t earliest = 0;
    for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
        if (e->status != BP_WORK_STATUS_WOULD_BLOCK || e->threads != 0) continue;
        // With now = 1000 and retry times 900, 1050 and 1030, the first entry becomes runnable and
        // the answer is 1030.
        if (e->retry_at_ms <= now) {
            e->status = BP_WORK_STATUS_CONTINUE;
        } else if (earliest == 0 || e->retry_at_ms < earliest) {
            earliest = e->retry_at_ms;
        }
    }
    return earliest;
}

bp_work_entry_t *first_runnable(bp_work_queue_t *q) {
    // At the limit a worker goes to sleep even if runnable entries exist. With 0 allowed threads
    // this holds at once, which is how a suspended queue starts nothing.
    if (q->active_threads >= q->allowed_threads) return nullptr;
    for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
        // The list is sorted, so this is the oldest runnable entry of the highest priority.
        // Running entries keep the status Continue, so several workers can execute the same entry
        // at the same time; its execute callback must cope with that.
        if (e->status == BP_WORK_STATUS_CONTINUE) return e;
    }
    return nullptr;
}

// Leaves the handle alone: the destroy callback must have run before. The dead marks replace the
// values that bp_work_entry_check compares with.
void free_entry(bp_work_entry_t *e) {
    delete[] e->custom_type;
    delete[] e->description;
    e->magic1 = BP_WORK_ENTRY_DEAD1;
    e->magic2 = BP_WORK_ENTRY_DEAD2;
    delete e;
}

// Needs the mutex. The head has no predecessor and is handled apart. Clearing the links at the end
// cuts e off from a list that goes on changing while its destroy callback runs.
void unlink(bp_work_queue_t *q, bp_work_entry_t *e) {
    if (e == q->head) {
        if (e->next == nullptr) {
            q->head = nullptr;
        } else {
            ML_ASSERT(e->next != e, "Next entry must be different.");
            q->head = e->next;
            q->head->prev = nullptr;
        }
    } else {
        ML_ASSERT(e->prev != nullptr, "The entry must be the head entry if it is the only entry.");
        if (e->prev != nullptr) e->prev->next = e->next;
        if (e->next != nullptr) e->next->prev = e->prev;
    }
    e->next = e->prev = nullptr;
}

// With the mutex, released around the destroy callback and taken again.
void remove_entry(bp_work_queue_t *q, bp_work_entry_t *e, ml_log *log) {
    // Unlinked first, so that no other thread can find e once the mutex is released below.
    unlink(q, e);
    ML_ASSERT(q->queued > 0, "Entry count must be larger than 0.");
    if (q->queued > 0) q->queued--;
    // Counts entries that have left the list but whose destroy callback has not returned.
    // Terminate waits for it to reach 0, and destroy refuses to go on before that.
    q->destroying++;
    release_parked(q);
    // Waiters for this job may return from here on, possibly before its destroy callback has
    // finished.
    condition_broadcast(&q->wake);
    {
        ml_mutex_release unlocked(&q->mutex);
        e->destroy(e->handle, log);
        free_entry(e);
    }
    q->destroying--;
    // Only terminate waits for this count, and it clears active first, so no wake is needed while
    // the queue is active.
    if (!q->active && q->destroying == 0) condition_broadcast(&q->wake);
}

// With the mutex: records the answer of one slice of e.
void record_result(bp_work_queue_t *q, bp_work_entry_t *e, uint32_t result, ml_log *log) {
    WQ_LOG(log, LOG_DEBUG_1, "Current status of job %lu (%s) is: %u, execute returned: %u.",
           (unsigned long)e->job_number, e->description, e->status, result);
    // A job completed by a cancel or by another thread's slice stays completed; a late Continue
    // from a slice still running must not revive it.
    if (e->status != BP_WORK_STATUS_CONTINUE && e->status != BP_WORK_STATUS_WOULD_BLOCK) return;
    if (result > BP_WORK_STATUS_COMPLETED) {
        ML_FAIL("Invalid entry status: %u for entry (%s). Status returned from execute function is %u.", e->status,
                e->description, result);
        // An unknown answer ends the job, so that it leaves the queue instead of being executed
        // again.
        result = BP_WORK_STATUS_COMPLETED;
    }
    e->status = result;
    if (result == BP_WORK_STATUS_CONTINUE) {
        // The calling worker is no longer counted in active_threads and will look for work itself,
        // hence the + 1. With 2 allowed and none active, 1 < 2 wakes others; with 1 allowed, 1 < 1
        // does not, as there is no room for a second thread.
        if (q->active_threads + 1 < q->allowed_threads) condition_broadcast(&q->wake);
    } else if (result == BP_WORK_STATUS_WOULD_BLOCK) {
        // Other threads are still in this entry. WouldBlock keeps further workers out, and the
        // last thread to return decides whether the entry is parked.
        if (e->threads > 0) {
            WQ_LOG(log, LOG_DEBUG_1, "Work entry is blocked.");
            count(q, STAT_EXECUTION_BLOCK);
        } else {
            // Parked: it runs again at its retry time or at the next change
            // of the queue. Idle workers learn the retry time from the wake.
            WQ_LOG(log, LOG_DEBUG_1,
                   "The work entry is blocked without other threads working on it. Setting work entry status to "
                   "continue.");
            count(q, STAT_SET_CONTINUE);
            // Uses the same clock that worker() compares the retry time with, not the replaceable
            // q->clock.
            e->retry_at_ms = dt_monotonic_ms() + BP_WORK_QUEUE_WOULD_BLOCK_RETRY_MS;
            condition_broadcast(&q->wake);
        }
    }
}

// With the mutex: the pause of a worker after a slice of elapsed ms, so
// that the queue works no more than its throttle percent of the time.
// Recomputed with the throttle in force whenever the worker is woken.
void throttle_pause(bp_work_queue_t *q, uint64_t elapsed) {
    // 100 needs no pause, and 0 is enforced by allowed_threads being 0, so the worker simply finds
    // nothing to run.
    if (q->throttle_percent == 100 || q->throttle_percent == 0) return;
    uint64_t pause = bp_work_queue_pause_ms(q->allowed_threads, q->thread_count, q->throttle_percent, elapsed);
    uint64_t start = q->clock.now_ms(q->clock.context);
    uint64_t waited = 0;
    // The condition is shared, so wakes meant for others arrive here too. The time waited is
    // measured from the start of the pause, so such wakes neither shorten nor lengthen it.
    while (pause > waited && !q->stop) {
        WQ_LOG(q->log, LOG_DEBUG_1, "Work queue is waiting %lums.", (unsigned long)(pause - waited));
        // False is taken as the time having run out; true means a wake, after which the remaining
        // pause is worked out again.
        if (!q->clock.timed_wait(q->clock.context, &q->wake, pause - waited)) return;
        uint64_t now = q->clock.now_ms(q->clock.context);
        // Unsigned now - start would wrap to a huge number here.
        if (now < start) {
            WQ_LOG(q->log, LOG_DEBUG, "Time didn't increase monotonically. Skip waiting.");
            return;
        }
        waited = now - start;
        WQ_LOG(q->log, LOG_DEBUG_1, "Work queue waited %lums before being woken up.", (unsigned long)waited);
        if (q->throttle_percent == 0) return;
        // Example with 4 threads and a slice of 200 ms: at 10% the pause is 300 ms. If the
        // throttle is raised to 20% after 100 ms, the new pause is 50 ms, which has already
        // passed, so the loop ends.
        pause = q->throttle_percent == 100
                    ? 0
                    : bp_work_queue_pause_ms(q->allowed_threads, q->thread_count, q->throttle_percent, elapsed);
    }
}

void worker(void *argument) {
    auto *w = static_cast<bp_work_thread_t *>(argument);
    bp_work_queue_t *q = w->queue;
    ml_mutex_hold hold(&q->mutex);
    for (;;) {
        if (q->stop) {
            // stop_workers sleeps until active_threads is 0. A worker coming from its last slice
            // may not have sent any other wake, so without this one the stop could hang.
            condition_broadcast(&q->wake);
            break;
        }
        uint64_t now = dt_monotonic_ms();
        // The same now serves the check and the wait below: a non-zero retry is later than now, so
        // retry - now cannot wrap.
        uint64_t retry = release_due(q, now);
        bp_work_entry_t *e = first_runnable(q);
        if (e == nullptr) {
            if (retry != 0) {
                condition_timed_wait(&q->wake, retry - now);
            } else {
                condition_wait(&q->wake);
            }
            // Start over after a wake, because another worker may have taken the entry or the
            // queue may be stopping.
            continue;
        }
        // Both counts go up before the mutex is released. The entry's count keeps a cancel from
        // freeing it during execute, and the queue's count holds back stop_workers and enforces
        // the thread limit.
        e->threads++;
        q->active_threads++;
        ML_ASSERT(q->active_threads <= q->thread_count && e->threads <= q->thread_count,
                  "Total active thread count or thread count per work entry should not be more than total thread "
                  "count.");
        uint32_t result;
        uint64_t elapsed;
        {
            ml_mutex_release unlocked(&q->mutex);
            uint64_t started = q->clock.now_ms(q->clock.context);
            result = e->execute(e->handle, q->log);
            uint64_t ended = q->clock.now_ms(q->clock.context);
            // Only a slice that answers Continue leads to a throttle pause; completed and blocked
            // slices count as 0, and so does a clock that went backwards.
            elapsed = result == BP_WORK_STATUS_CONTINUE && ended > started ? ended - started : 0;
        }
        ML_ASSERT(e->threads > 0, "Must have a thread executing this entry.");
        ML_ASSERT(q->active_threads > 0, "Must have an active thread count.");
        // The counts drop before the answer is recorded, because record_result reads them to tell
        // a parked entry from one that other threads still execute.
        if (e->threads > 0) e->threads--;
        if (q->active_threads > 0) q->active_threads--;
        record_result(q, e, result, q->log);
        if (e->status == BP_WORK_STATUS_COMPLETED) {
            condition_broadcast(&q->wake);
            // With several threads in a completed entry, only the last one out removes it. The
            // entry is freed by this call, so nothing after it may read e.
            if (e->threads == 0) remove_entry(q, e, q->log);
        }
        if (elapsed > 0) throttle_pause(q, elapsed);
    }
}

// The thread must have been joined, or never have started, since it reads w when it begins.
void free_worker(bp_work_thread_t *w) {
    w->magic1 = BP_WORK_THREAD_DEAD1;
    w->magic2 = BP_WORK_THREAD_DEAD2;
    delete w;
}

// Stops, joins and frees the first n workers.
void stop_workers(bp_work_queue_t *q, uint64_t n) {
    {
        ml_mutex_hold hold(&q->mutex);
        // Set under the mutex, so a worker sees it at its next look. Slices already running are
        // waited for, not interrupted.
        q->stop = 1;
        while (q->active_threads > 0) condition_wait(&q->wake);
        // Idle workers may sleep without a time limit and need this wake to see the flag.
        condition_broadcast(&q->wake);
    }
    for (uint64_t i = 0; i < n; i++) {
        // Joined without the mutex: a worker must take it again to leave its wait, so joining
        // while holding it would deadlock.
        ml_thread_join(q->workers[i]->thread);
        free_worker(q->workers[i]);
    }
}

// Only for a queue whose workers have all been joined, or which never had any; they sleep on the
// condition and the mutex finalised here.
void free_queue(bp_work_queue_t *q) {
    delete[] q->workers;
    condition_finalise(&q->wake);
    ml_mutex_finalise(&q->mutex);
    q->magic1 = BP_WORK_QUEUE_DEAD1;
    q->magic2 = BP_WORK_QUEUE_DEAD2;
    delete q;
}

}  // namespace

bool bp_work_entry_check(const bp_work_entry_t *e) {
    if (e == nullptr) {
        ML_FAIL("Entry is NULL.");
        return false;
    }
    // The first failing test gives the message. The magic numbers come first, since the other
    // fields mean little when those are wrong. The range tests rely on the last constant of each
    // kind being the highest.
    const char *fault = nullptr;
    if (e->magic1 != BP_WORK_ENTRY_MAGIC1) {
        fault = "Entry mag1.";
    } else if (e->magic2 != BP_WORK_ENTRY_MAGIC2) {
        fault = "Entry mag2.";
    } else if (e->status > BP_WORK_STATUS_COMPLETED) {
        fault = "Unknown work status.";
    } else if (e->type > BP_WORK_TYPE_CUSTOM) {
        fault = "Unknown work type.";
    } else if (e->priority > BP_WORK_PRIORITY_HIGH) {
        fault = "Unknown work priority.";
    } else if ((e->custom_type != nullptr) != (e->type == BP_WORK_TYPE_CUSTOM)) {
        fault = "Custom type required iff type is custom.";
    } else if (e->description == nullptr) {
        fault = "Work entry description is NULL.";
    }
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

bool bp_work_queue_check(const bp_work_queue_t *q) {
    // NULL is tested first because the later tests read through q.
    const char *fault = q == nullptr                        ? "Work queue is NULL."
                        : q->magic1 != BP_WORK_QUEUE_MAGIC1 ? "Work queue MAG1."
                        : q->magic2 != BP_WORK_QUEUE_MAGIC2 ? "Work queue MAG2."
                                                            : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

bool bp_work_thread_check(const bp_work_thread_t *w) {
    const char *fault = w == nullptr                         ? "Work thread is NULL."
                        : w->magic1 != BP_WORK_THREAD_MAGIC1 ? "Work thread mag1."
                        : w->magic2 != BP_WORK_THREAD_MAGIC2 ? "Work thread mag2."
                                                             : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

const char *bp_work_type_short_name(uint32_t type) {
    return type <= BP_WORK_TYPE_CUSTOM ? TYPE_SHORT_NAMES[type] : "Unknown";
}
const char *bp_work_priority_name(uint32_t priority) {
    return priority <= BP_WORK_PRIORITY_HIGH ? PRIORITY_NAMES[priority] : "Unknown";
}
const char *bp_work_status_name(uint32_t status) {
    return status <= BP_WORK_STATUS_COMPLETED ? STATUS_NAMES[status] : "Unknown";
}

ml_error_stack *bp_work_queue_create(const bp_settings_t *settings, bp_statistics_t *statistics, ml_log *log,
                                     bp_work_queue_t **out) {
    *out = nullptr;
    auto *q = new bp_work_queue_t();
    q->magic1 = BP_WORK_QUEUE_MAGIC1;
    q->magic2 = BP_WORK_QUEUE_MAGIC2;
    q->log = log;
    // Kept as a pointer: bp_work_queue_update_throttle reads it again later, so the settings must
    // outlive the queue. The same goes for the log and the statistics, which the workers use.
    q->settings = settings;
    q->statistics = statistics;
    ml_mutex_initialise(&q->mutex, "Work queue mutex", MUTEX_LEVEL);
    if (!condition_initialise(&q->wake, &q->mutex)) {
        // Undone by hand, because free_queue would also finalise the condition that was not set
        // up.
        ml_mutex_finalise(&q->mutex);
        delete q;
        ml_error_stack *e =
            ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        ml_error_stack_push(e, "Error creating condition.");
        return e;
    }
    int64_t threads = bp_settings_get_integer(settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT);
    // A count of 0 or less gives a queue without workers: it accepts jobs, but none is executed.
    q->thread_count = threads > 0 ? uint64_t(threads) : 0;
    int64_t percent = bp_settings_get_integer(settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT);
    // Held within 0 to 100, so -5 becomes 0 and 150 becomes 100.
    q->throttle_percent = percent < 0 ? 0 : percent > 100 ? 100 : uint64_t(percent);
    q->allowed_threads = allowed_for(q->throttle_percent, q->thread_count);
    q->clock = bp_work_queue_clock_t{real_now_ms, real_timed_wait, nullptr};
    // Numbers start at 1 because 0 is the answer of a failed add.
    q->next_job_number = 1;
    q->active = 1;
    q->workers = new bp_work_thread_t *[q->thread_count > 0 ? q->thread_count : 1]();
    // A worker enters its loop as soon as it starts, so the fields it reads are all set before
    // this point.
    for (uint64_t i = 0; i < q->thread_count; i++) {
        auto *w = new bp_work_thread_t();
        w->magic1 = BP_WORK_THREAD_MAGIC1;
        w->magic2 = BP_WORK_THREAD_MAGIC2;
        w->queue = q;
        uint64_t injected = 0;
        ml_error_stack *e = nullptr;
        // When the failure point is set, no thread is started and the same cleanup runs as for a
        // real failure.
        if (ml_failure_point_is_set(&injected, "WORK_QUEUE_THREAD_START")) {
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        } else {
            e = bp_wrap_thread_start(worker, w, "work_queue_thread", &w->thread);
        }
        if (e != nullptr) {
            free_worker(w);
            // Only the workers before i are running. If the third start fails, i is 2 and workers
            // 0 and 1 are joined; the failed one is not in the array and was freed above.
            stop_workers(q, i);
            free_queue(q);
            return e;
        }
        q->workers[i] = w;
    }
    *out = q;
    return nullptr;
}

namespace {

// Both adds: under the mutex, merge a duplicate or link a new entry.
uint64_t add(bp_work_queue_t *q, uint32_t type, const char *custom_type, const char *description, uint32_t priority,
             void *handle, const bp_work_callbacks_t &cb, bool blocks_termination, ml_log *log) {
    if (priority > BP_WORK_PRIORITY_HIGH) {
        ML_FAIL("Unknown work priority.");
        return 0;
    }
    ml_mutex_hold hold(&q->mutex);
    // After terminate nothing is accepted. On a 0 answer the handle has not been taken over and
    // stays with the caller.
    if (!q->active) return 0;
    bp_work_entry_t *insert_before = nullptr;
    for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
        // Two entries with one handle would both destroy it.
        if (e->handle == handle) {
            ML_FAIL("Same handle is passed into the work queue.");
            return 0;
        }
        // The list runs from high to low priority, so all possible duplicates have been passed
        // when a lower one appears. Adding Normal to High, Normal, Low places it just before Low,
        // behind the older Normal entry.
        if (e->priority < priority) {
            insert_before = e;
            break;
        }
        // Custom types are told apart by their text. The type test comes first, so strcmp is not
        // reached for built-in entries, whose custom_type is NULL.
        bool same_type = e->type == type && (type != BP_WORK_TYPE_CUSTOM || strcmp(e->custom_type, custom_type) == 0);
        if (same_type && e->priority == priority && e->compare(e->handle, handle) == 0) {
            WQ_LOG(log, LOG_DEBUG,
                   "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, skip adding the "
                   "new one.",
                   bp_work_type_short_name(e->type), bp_work_priority_name(priority), bp_work_status_name(e->status));
            // Merge must take over whatever it needs from the new handle, which is destroyed right
            // after. The caller gets the older entry's number, so waiting for or cancelling it
            // concerns the shared job.
            e->merge(e->handle, handle);
            cb.destroy(handle, log);
            return e->job_number;
        }
    }
    // Stopping one short of the wrap keeps the counter from coming round to 0, which means
    // failure.
    if (q->next_job_number == UINT64_MAX) {
        ML_FAIL("Job number is overflowed.");
        return 0;
    }
    auto *n = new bp_work_entry_t();
    n->magic1 = BP_WORK_ENTRY_MAGIC1;
    n->magic2 = BP_WORK_ENTRY_MAGIC2;
    n->type = type;
    // Both texts are copied, so the caller's strings need not outlive the call.
    n->custom_type = custom_type != nullptr ? copy_text(custom_type) : nullptr;
    n->description = copy_text(description);
    n->status = BP_WORK_STATUS_CONTINUE;
    n->priority = priority;
    n->job_number = q->next_job_number++;
    n->execute = cb.execute;
    n->work_units = cb.work_units;
    n->compare = cb.compare;
    n->merge = cb.merge;
    n->destroy = cb.destroy;
    n->handle = handle;
    n->blocks_termination = blocks_termination ? 1 : 0;
    if (insert_before == nullptr) {
        // No entry of lower priority exists, so the new one goes to the end; in an empty list last
        // stays NULL and the entry becomes the head.
        bp_work_entry_t *last = q->head;
        while (last != nullptr && last->next != nullptr) last = last->next;
        n->prev = last;
        if (last == nullptr) {
            q->head = n;
        } else {
            last->next = n;
        }
    } else {
        n->next = insert_before;
        n->prev = insert_before->prev;
        if (insert_before->prev == nullptr) {
            q->head = n;
        } else {
            insert_before->prev->next = n;
        }
        // Changed last, because the steps above still need the old predecessor.
        insert_before->prev = n;
    }
    q->queued++;
    release_parked(q);
    // With no room for another thread no wake is needed: a busy worker searches the list again
    // after its slice.
    if (q->active_threads < q->allowed_threads) condition_broadcast(&q->wake);
    return n->job_number;
}

}  // namespace

void bp_work_queue_register_type(uint32_t type, const bp_work_callbacks_t *callbacks) {
    // All callbacks are required up front; the queue calls them later without testing for NULL.
    if (type >= BP_WORK_TYPE_CUSTOM || callbacks == nullptr || callbacks->execute == nullptr ||
        callbacks->work_units == nullptr || callbacks->compare == nullptr || callbacks->merge == nullptr ||
        callbacks->destroy == nullptr) {
        ML_FAIL("Unexpected work type: %u.", type);
        return;
    }
    g_types_mutex.lock();
    // Registering a type again affects later adds only, as queued entries hold their own copies of
    // the callbacks.
    g_types[type] = *callbacks;
    g_registered[type] = true;
    g_types_mutex.unlock();
}

void bp_work_queue_destroy_handle(uint32_t type, void *handle, ml_log *log) {
    bp_work_destroy_fn destroy = nullptr;
    if (type < BP_WORK_TYPE_CUSTOM) {
        g_types_mutex.lock();
        if (g_registered[type]) destroy = g_types[type].destroy;
        g_types_mutex.unlock();
    }
    if (destroy == nullptr) {
        ML_FAIL("Unexpected work type: %u.", type);
        return;
    }
    // Called after the lock is released: std::mutex is not recursive, so a callback that used the
    // type table would deadlock under it.
    destroy(handle, log);
}

void bp_work_queue_set_clock(bp_work_queue_t *q, const bp_work_queue_clock_t *clock) {
    if (!bp_work_queue_check(q)) return;
    ml_mutex_hold hold(&q->mutex);
    // Slice timing, throttle pauses and the bounded wait follow this clock; the retry times of
    // parked entries do not.
    q->clock = *clock;
}

uint64_t bp_work_queue_add_entry(bp_work_queue_t *q, uint32_t type, const char *description, uint32_t priority,
                                 void *handle, bool blocks_termination, ml_log *log) {
    if (!bp_work_queue_check(q)) return 0;
    if (type >= BP_WORK_TYPE_CUSTOM) {
        ML_FAIL("Unexpected work type: %u.", type);
        return 0;
    }
    g_types_mutex.lock();
    bool registered = g_registered[type];
    // Copied under the lock, which is released before add takes the queue's mutex, so the two are
    // not held together here.
    bp_work_callbacks_t cb = g_types[type];
    g_types_mutex.unlock();
    if (!registered) {
        ML_FAIL("Unexpected work type: %u.", type);
        return 0;
    }
    return add(q, type, nullptr, description != nullptr ? description : TYPE_DESCRIPTIONS[type], priority, handle, cb,
               blocks_termination, log);
}

uint64_t bp_work_queue_add_custom_entry(bp_work_queue_t *q, const char *custom_type, const char *description,
                                        uint32_t priority, void *handle, bp_work_execute_fn execute,
                                        bp_work_compare_fn compare, bp_work_merge_fn merge, bp_work_units_fn work_units,
                                        bp_work_destroy_fn destroy, bool blocks_termination, ml_log *log) {
    if (!bp_work_queue_check(q)) return 0;
    if (custom_type == nullptr) {
        ML_FAIL("Expected custom type string.");
        return 0;
    }
    if (description == nullptr) {
        ML_FAIL("Expected description.");
        return 0;
    }
    if (execute == nullptr || compare == nullptr || merge == nullptr || work_units == nullptr || destroy == nullptr) {
        ML_FAIL("Callback function for custom work entry is NULL.");
        return 0;
    }
    // The order inside the braces differs from the parameter order: work_units comes second.
    return add(q, BP_WORK_TYPE_CUSTOM, custom_type, description, priority, handle,
               bp_work_callbacks_t{execute, work_units, compare, merge, destroy}, blocks_termination, log);
}

void bp_work_queue_wait_for_job(bp_work_queue_t *q, uint64_t job, ml_log *) {
    if (!bp_work_queue_check(q)) return;
    if (job == 0) {
        ML_FAIL("Invalid job number.");
        return;
    }
    ml_mutex_hold hold(&q->mutex);
    for (;;) {
        // A stopping queue ends the wait even if the job has not completed.
        if (q->stop) break;
        bp_work_entry_t *e = find(q, job);
        // A number that is not in the list counts as finished. There is no time limit, so a job in
        // a suspended queue keeps the caller here until it is removed.
        if (e == nullptr || (e->threads == 0 && e->status == BP_WORK_STATUS_COMPLETED)) break;
        condition_wait(&q->wake);
    }
}

ml_error_stack *bp_work_queue_wait_for_job_bounded(bp_work_queue_t *q, uint64_t job, uint64_t limit_ms,
                                                   void (*withdraw)(void *handle, void *context), void *context,
                                                   ml_log *log) {
    if (!bp_work_queue_check(q)) return nullptr;
    if (job == 0) {
        ML_FAIL("Invalid job number.");
        return nullptr;
    }
    // The longest sleep between two looks at the clock: a limit of 5000 gives 100, 30 gives 30,
    // and 0 gives 1 so that the wait is never for 0 ms.
    uint64_t step = limit_ms < 100 ? (limit_ms > 0 ? limit_ms : 1) : 100;
    ml_mutex_hold hold(&q->mutex);
    uint64_t suspended_since = 0;
    bool suspended = false;
    ml_error_stack *error = nullptr;
    for (;;) {
        if (q->stop) break;
        bp_work_entry_t *e = find(q, job);
        if (e == nullptr || (e->threads == 0 && e->status == BP_WORK_STATUS_COMPLETED)) break;
        uint64_t now = q->clock.now_ms(q->clock.context);
        // The limit covers only time in which nothing can run the job. A free thread limit or a
        // slice in progress resets it, so a slow job in a working queue is waited for without
        // limit.
        if (q->allowed_threads > 0 || e->threads > 0) {
            suspended = false;
        } else if (!suspended) {
            suspended = true;
            suspended_since = now;
        } else if (now >= suspended_since + limit_ms) {
            // The mutex is held and no thread is in the entry, so its handle still exists and no
            // slice is using it. The job itself stays queued and may run later.
            if (withdraw != nullptr) withdraw(e->handle, context);
            ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                          "The work queue is suspended (WorkQueueThrottlePercent is 0): stopped waiting for job %lu "
                          "(%s) after %lu ms.",
                          (unsigned long)job, e->description, (unsigned long)(now - suspended_since));
            error = ml_error_stack_create(BP_ERROR_TIMEOUT, "The work queue is suspended.");
            ml_error_stack_push(error, "Timed out waiting for job %lu (%s).", (unsigned long)job, e->description);
            break;
        }
        // The answer does not matter, since the loop checks everything again after a wake as well
        // as after a timeout.
        q->clock.timed_wait(q->clock.context, &q->wake, step);
    }
    // NULL says that the wait ended without a timeout, not that the job succeeded.
    return error;
}

void bp_work_queue_update_throttle(bp_work_queue_t *q, ml_log *log) {
    if (!bp_work_queue_check(q)) return;
    int64_t value = bp_settings_get_integer(q->settings, BP_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT);
    uint64_t percent = value < 0 ? 0 : value > 100 ? 100 : uint64_t(value);
    ml_mutex_hold hold(&q->mutex);
    if (percent != q->throttle_percent) {
        uint64_t allowed = allowed_for(percent, q->thread_count);
        if (allowed > q->allowed_threads && q->queued > 0) condition_broadcast(&q->wake);
        // Reached at 0%, or at any percentage when the queue has no threads.
        if (allowed == 0) {
            ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                          "Work queue is throttled at %lu%% (previously was %lu%%). All work will be suspended.",
                          (unsigned long)percent, (unsigned long)q->throttle_percent);
        } else {
            ml_log_printf(log, ml_log_level::Information, __FILE__, __func__, __LINE__,
                          "Work queue is throttled at %lu%% (previously was %lu%%).", (unsigned long)percent,
                          (unsigned long)q->throttle_percent);
        }
        q->throttle_percent = percent;
        // A lower limit does not interrupt running slices; active_threads may exceed it until they
        // end.
        q->allowed_threads = allowed;
        // Pausing workers recompute their pause with the new throttle.
        condition_broadcast(&q->wake);
    }
}

void bp_work_queue_cancel_job(bp_work_queue_t *q, uint64_t job, ml_log *log) {
    if (!bp_work_queue_check(q)) return;
    if (job == 0) {
        ML_FAIL("Invalid job number.");
        return;
    }
    {
        ml_mutex_hold hold(&q->mutex);
        bp_work_entry_t *e = find(q, job);
        // A job that is gone or already completed is left alone, and the call does not wait for
        // it.
        if (e != nullptr && e->status != BP_WORK_STATUS_COMPLETED) {
            // From now on first_runnable skips the entry, and record_result ignores whatever its
            // running slices answer.
            e->status = BP_WORK_STATUS_COMPLETED;
            // The executing threads remove it when their slices end.
            bool told = false;
            // Looked up on each round, because the last executing thread may have removed and
            // freed the entry while the mutex was released.
            while (!q->stop && (e = find(q, job)) != nullptr) {
                if (e->threads == 0) {
                    remove_entry(q, e, log);
                    break;
                }
                if (!told) {
                    // Logged without the mutex; the entry is looked up again.
                    told = true;
                    {
                        ml_mutex_release unlocked(&q->mutex);
                        WQ_LOG(log, LOG_DEBUG_1,
                               "Work entry with job number %lu is executing: the cancel waits for its slices.",
                               (unsigned long)job);
                    }
                    // Look again before sleeping: the last slice may have ended while the mutex
                    // was free, and its wake would then have been missed.
                    continue;
                }
                condition_wait(&q->wake);
            }
        }
    }
    WQ_LOG(log, LOG_DEBUG_1, "Work entry with job number %lu is cancelled.", (unsigned long)job);
}

void bp_work_queue_terminate(bp_work_queue_t *q, ml_log *log) {
    if (!bp_work_queue_check(q)) return;
    ml_mutex_hold hold(&q->mutex);
    if (!q->active) {
        ML_FAIL("Attempt to terminate already-terminated work queue.");
        return;
    }
    // Cleared first, so that adds are refused and the list can only shrink during the steps below.
    q->active = 0;
    bool again = true;
    while (again) {
        again = false;
        for (bp_work_entry_t *e = q->head; e != nullptr; e = e->next) {
            // These jobs are left to finish; the second loop waits for them.
            if (e->blocks_termination) continue;
            if (e->status == BP_WORK_STATUS_COMPLETED) {
                condition_wait(&q->wake);  // its executing thread removes it
            } else {
                uint64_t job = e->job_number;
                // The cancel takes the mutex itself, so it is released for the call. The job
                // number was copied before, as the entry may be freed meanwhile.
                ml_mutex_release unlocked(&q->mutex);
                bp_work_queue_cancel_job(q, job, log);
            }
            // The list may have changed while the mutex was free, so the scan starts again at the
            // head instead of following e->next.
            again = true;
            break;
        }
    }
    // Waits for the remaining jobs one at a time, always the current head. Afterwards the destroy
    // callbacks still running on other threads are waited for, so that a following
    // bp_work_queue_destroy finds the queue idle.
    while (q->head != nullptr && !q->stop) {
        bp_work_entry_t *e = q->head;
        uint64_t job = e->job_number;
        if (!e->blocks_termination) {
            ML_FAIL(
                "Entry does not block termination. Should have been removed earlier, or may have been incorrectly "
                "added after bp_work_queue_terminate() had been called.");
            {
                ml_mutex_release unlocked(&q->mutex);
                bp_work_queue_cancel_job(q, job, log);
            }
            continue;
        }
        while (!q->stop && find(q, job) != nullptr) condition_wait(&q->wake);
    }
    while (q->destroying > 0) condition_wait(&q->wake);
}

void bp_work_queue_destroy(bp_work_queue_t *q) {
    if (!bp_work_queue_check(q)) return;
    const char *fault;
    {
        ml_mutex_hold hold(&q->mutex);
        // All three conditions are met once terminate has returned; a queue that fails one is left
        // untouched.
        fault = q->active           ? "Attempt to destroy active work queue."
                : q->queued > 0     ? "Attempt to destroy work queue with queued jobs."
                : q->destroying > 0 ? "Attempt to destroy work queue before all jobs destroyed."
                                    : nullptr;
    }
    if (fault != nullptr) {
        ML_FAIL("%s", fault);
        return;
    }
    // Called after the mutex is released, since stop_workers takes it. The queue is freed next, so
    // no other thread may still be using q.
    stop_workers(q, q->thread_count);
    free_queue(q);
}

uint64_t bp_work_queue_get_queued_count(bp_work_queue_t *q) {
    if (!bp_work_queue_check(q)) return 0;
    ml_mutex_hold hold(&q->mutex);
    // Running and parked entries are included; entries whose destroy callback is in progress are
    // not.
    return q->queued;
}

uint64_t bp_work_queue_get_allowed_threads(bp_work_queue_t *q) {
    if (!bp_work_queue_check(q)) return 0;
    ml_mutex_hold hold(&q->mutex);
    return q->allowed_threads;
}

const char *bp_work_type_description(uint32_t type) {
    return type < BP_WORK_TYPE_CUSTOM ? TYPE_DESCRIPTIONS[type] : "Unknown";
}

uint64_t bp_work_queue_pause_ms(uint64_t allowed, uint64_t n, uint64_t percent, uint64_t elapsed_ms) {
    if (percent == 0 || percent >= 100 || n == 0) return 0;
    // The share of threads allowed to run, in percent and rounded up: 1 of 4 gives (100 + 3) / 4 =
    // 25.
    uint64_t p = (allowed * 100 + n - 1) / n;
    // The subtraction below is unsigned and would wrap. Limits from allowed_for round up and so do
    // not fall short.
    if (p < percent) {
        ML_FAIL("Throttled thread percent is smaller than throttled percent.");
        return 0;
    }
    // Makes up for the rounding of the thread limit. At 10% of 4 threads, 1 thread is 25%, so a
    // 200 ms slice needs 15 / 10 * 200 = 300 ms of pause: 200 of 500 ms is 40%, and 40% of 25% is
    // 10%. Integer division would turn 15 / 10 into 1.
    return uint64_t(double(p - percent) / double(percent) * double(elapsed_ms));
}
