// The verify scrub scheduler (see the header file).
#include "blockpool/store/maint/bp_verify_scrub_scheduler.h"

#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_verify_scrub.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/maint/bp_verify_work_items.h"
#include "blockpool/store/base/bp_work_entry_common.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"

namespace {

constexpr uint32_t MUTEX_LEVEL = 39;
constexpr uint32_t LOG_DEBUG = 3;
constexpr uint32_t STAT_SCRUB_CLUSTERS_FAST = 449;
constexpr uint32_t STAT_SCRUB_BLOBS_FAST = 452;

// One row ties together what a scrub type needs: its name in the log, its bit in the ScrubTypes
// mask, its work queue type and the numbers of the two persistent states holding its start and
// finish times.
struct ScrubType {
    const char *name;
    uint64_t mask;
    uint32_t work_type;
    uint32_t started;
    uint32_t finished;
};

// The row number is the type's identity: it is stored in each thread's type, keys the running map,
// and queue_item treats row 0 as the clusters scrub. Reordering rows therefore changes which work
// item gets made.
const ScrubType TYPES[] = {
    {"ClustersFast", BP_VERIFY_SCRUB_CLUSTERS_FAST, BP_WORK_TYPE_SCRUB_CLUSTERS_FAST,
     BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME},
    {"BLOBsFast", BP_VERIFY_SCRUB_BLOBS_FAST, BP_WORK_TYPE_SCRUB_BLOBS_FAST,
     BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME, BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME},
};
// Must match the number of rows in TYPES, since the loops that start threads and compare masks
// index the table with it.
constexpr uint32_t TYPE_COUNT = 2;

dt_t wall_now(void *) { return dt_now(); }
// The schedule counts in seconds and the condition in milliseconds, so an interval of 3600 becomes
// 3600000.
bool wall_wait(void *, condition *c, uint64_t seconds) { return condition_timed_wait(c, seconds * 1000); }

uint64_t scrub_types(bp_verify_scrub_t *s) {
    int64_t v = bp_settings_get_integer(s->blockpool->settings, BP_SETTINGS_SCRUB_TYPES);
    // The two type bits give the values 0 to 3. Anything outside that range counts as 0, so a bad
    // setting switches both scrubs off.
    return v < 0 || v > 3 ? 0 : uint64_t(v);
}

// Without the mutex: makes the type's work item and queues it; 0 when none.
uint64_t queue_item(bp_verify_scrub_thread_t *t, bool resume) {
    bp_verify_scrub_t *s = t->scrub;
    const ScrubType &row = TYPES[t->type];
    ml_log *log = s->log;
    void *item = nullptr;
    ml_error_stack *e = nullptr;
    // The slot is emptied before each item, so an error found in it after the wait belongs to this
    // round.
    t->result = nullptr;
    if (t->type == 0) {
        bp_cluster_table_t *table = s->items->table;
        // A missing table and an empty one both end up as 0 here. The thread then gets job 0 and
        // tries again after an interval.
        uint32_t highest = table != nullptr ? bp_cluster_table_get_highest_cluster(table) : 0;
        if (highest == 0) {
            ML_LOG(log, LOG_DEBUG, "No cluster is in blockpool. Skip adding \"%s\" verify scrubbing work.", row.name);
            return 0;
        }
        // A fresh pass must check every cluster again, so the flags of clusters 1 to highest are
        // cleared. A resumed pass leaves them, because they mark what the interrupted pass had
        // already checked.
        if (!resume) {
            e = bp_cluster_table_set_flags_range(table, 1, highest, BP_CLUSTER_TABLE_VERIFIED, false,
                                                 BP_CLUSTER_TABLE_SET_PLAIN);
            if (e != nullptr) {
                ML_LOG(log, ml_log_level::Error,
                       "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing work.", row.name);
                bp_work_entry_log_error(e, log);
                return 0;
            }
        }
        bp_verify_clusters_t *c = nullptr;
        // The item is handed the address of the thread's result slot, so the thread record has to
        // outlive the item.
        e = bp_verify_clusters_create(s->items, nullptr, false, false, false, log, &t->result, &c);
        item = c;
        if (e == nullptr && s->blockpool->statistics != nullptr)
            bp_statistics_add(s->blockpool->statistics, log, STAT_SCRUB_CLUSTERS_FAST, 1);
    } else {
        bp_verify_blobs_t *b = nullptr;
        e = bp_verify_blobs_create(s->items, false, log, &t->result, &b);
        item = b;
        if (e == nullptr && s->blockpool->statistics != nullptr)
            bp_statistics_add(s->blockpool->statistics, log, STAT_SCRUB_BLOBS_FAST, 1);
    }
    if (e != nullptr) {
        ML_LOG(log, ml_log_level::Error, "Failed to start a new \"%s\" verify scrubbing work item.", row.name);
        bp_work_entry_log_error(e, log);
        return 0;
    }
    ML_LOG(log, ml_log_level::Information, "Add a new \"%s\" verify scrubbing work item.", row.name);
    uint64_t job = 0;
    e = bp_work_entry_queue(s->queue, row.work_type, BP_WORK_PRIORITY_LOW, item, false, log, &job);
    if (e != nullptr) {
        // The queue is terminated (the pool is closing); the item is freed.
        ml_log_error_stack(log, ml_log_level::Information, __FILE__, __func__, __LINE__, e);
        ml_error_stack_destroy(e);
        return 0;
    }
    return job;
}

// Each round works out how long to wait, queues one item without the mutex, records its job, waits
// for it to end and then drops the record. The mutex is held at the top of the loop and at every
// break, which the final unlock relies on.
void scheduling_thread(void *argument) {
    auto *t = static_cast<bp_verify_scrub_thread_t *>(argument);
    bp_verify_scrub_t *s = t->scrub;
    const ScrubType &row = TYPES[t->type];
    bool first = true;
    ml_mutex_lock(&s->mutex);
    while (!s->stopping) {
        // A type that is switched off sleeps here without a time limit, so whoever enables it or
        // sets stopping must broadcast wake.
        if (!(s->enabled & row.mask)) {
            condition_wait(&s->wake);
            continue;
        }
        uint64_t interval = uint64_t(bp_settings_get_integer(s->blockpool->settings, BP_SETTINGS_SCRUB_INTERVAL));
        // Keeps the wait after the first round above zero; with an interval of 0 the loop would
        // queue passes back to back.
        if (interval < 1) interval = 1;
        dt_t started = dt_t(bp_states_get(s->blockpool->states, row.started));
        dt_t finished = dt_t(bp_states_get(s->blockpool->states, row.finished));
        uint64_t remaining = 0;
        bp_verify_scrub_class kind =
            bp_verify_scrub_classify(started, finished, s->clock.now(s->clock.context), interval, &remaining);
        // The stored times set the wait just for the first round, which is how the rhythm survives
        // a restart: finished 3600 seconds ago with an interval of 86400 leaves 82800. Later
        // rounds wait a whole interval, so a round that queued nothing does not retry in a tight
        // loop.
        uint64_t wait = !first ? interval : kind == BP_VERIFY_SCRUB_WAITING ? remaining : 0;
        if (wait > 0) {
            // True means woken before the time was up, so nothing is due yet. Going back to the
            // top picks up a change of stopping, the enabled mask or the interval.
            if (s->clock.timed_wait(s->clock.context, &s->wake, wait)) continue;
            // The states as they are now decide between a fresh pass and a
            // resumed one: the finish of the previous pass is recorded
            // when its item is freed, which may follow the end of the wait
            // for its job.
            started = dt_t(bp_states_get(s->blockpool->states, row.started));
            finished = dt_t(bp_states_get(s->blockpool->states, row.finished));
            kind = bp_verify_scrub_classify(started, finished, s->clock.now(s->clock.context), interval, &remaining);
        }
        if (s->stopping) break;
        ml_mutex_unlock(&s->mutex);
        // The resume flag has an effect for the clusters type alone; the blobs branch of
        // queue_item ignores it.
        uint64_t job = queue_item(t, kind == BP_VERIFY_SCRUB_RESUME);
        ml_mutex_lock(&s->mutex);
        if (job != 0) {
            if (s->stopping) {
                // Shutdown has already cancelled the recorded jobs; this one
                // came too late to be recorded and is cancelled here.
                ml_mutex_unlock(&s->mutex);
                bp_work_queue_cancel_job(s->queue, job, s->log);
                ml_mutex_lock(&s->mutex);
                break;
            }
            // One thread serves each type and removes its entry before the next round, so an entry
            // found here means that bookkeeping is broken.
            if (s->running.count(t->type) != 0) ML_FAIL("\"%s\" scrub work already exists.", row.name);
            s->running[t->type] = job;
            // Read under the same lock that records the job. A type switched off earlier is seen
            // here, and one switched off later finds the job in running, so one side or the other
            // cancels it.
            bool switched_off = !(s->enabled & row.mask);
            ml_mutex_unlock(&s->mutex);
            // Switched off while the item was being queued: the change found
            // no job to cancel, so it is cancelled here.
            if (switched_off) bp_work_queue_cancel_job(s->queue, job, s->log);
            // The entry stays in running during this wait, which is what lets
            // bp_verify_scrub_update_types and bp_verify_scrub_shutdown find the job and cancel
            // it.
            bp_work_queue_wait_for_job(s->queue, job, s->log);
            if (t->result != nullptr) {
                ML_LOG(s->log, ml_log_level::Error, "Failed to wait for a \"%s\" verify scrubbing work item.",
                       row.name);
                bp_work_entry_log_error(t->result, s->log);
                t->result = nullptr;
            }
            ml_mutex_lock(&s->mutex);
            // Must come before the erase: once stopping is set, shutdown removes the entries
            // itself, and a missing one would trip the ML_FAIL below.
            if (s->stopping) break;
            if (s->running.erase(t->type) == 0) ML_FAIL("\"%s\" scrub work does not exist.", row.name);
        }
        first = false;
    }
    condition_broadcast(&s->wake);
    ml_mutex_unlock(&s->mutex);
}

// Overwrites both magic values before the delete, so the record no longer carries valid ones. An
// error still in result is not released here; shutdown deals with it first.
void free_thread(bp_verify_scrub_thread_t *t) {
    t->magic1 = 0xDC9A7AE4;
    t->magic2 = 0x3627FF27;
    delete t;
}

}  // namespace

bp_verify_scrub_class bp_verify_scrub_classify(dt_t started, dt_t finished, dt_t now, uint64_t interval,
                                               uint64_t *remaining) {
    *remaining = 0;
    // Tested first, so a type without a valid start is due whatever its finish time says.
    if (!dt_is_valid(started)) return BP_VERIFY_SCRUB_DUE;
    // The comparison is strict: a pass that started and finished within the same second counts as
    // finished.
    if (!dt_is_valid(finished) || finished < started) return BP_VERIFY_SCRUB_RESUME;
    // With a finish at 11:00 and now 12:00, elapsed is 3600: an interval of 3600 is due, one of
    // 86400 leaves 82800. If the clock stands before the finish, elapsed is negative and the wait
    // is capped at one full interval.
    int64_t elapsed = dt_diff(now, finished);
    if (elapsed >= 0 && uint64_t(elapsed) >= interval) return BP_VERIFY_SCRUB_DUE;
    *remaining = elapsed < 0 ? interval : interval - uint64_t(elapsed);
    return BP_VERIFY_SCRUB_WAITING;
}

bool bp_verify_scrub_check(const bp_verify_scrub_t *s) {
    // The null test has to stay first, as the later ones read through the pointer.
    const char *fault = s == nullptr                             ? "Verify scrub is NULL."
                        : s->magic1 != BP_VERIFY_SCRUB_MAGIC1 ? "Verify scrub MAG1."
                        : s->magic2 != BP_VERIFY_SCRUB_MAGIC2 ? "Verify scrub MAG2."
                                                                : nullptr;
    if (fault != nullptr) ML_FAIL("%s", fault);
    return fault == nullptr;
}

// The pool, queue, items and log are kept as plain pointers and not freed by shutdown, so they
// must outlive the scrub. The clock is copied, but its context has to stay valid too. On an error
// *out is left untouched.
ml_error_stack *bp_verify_scrub_create(bp_blockpool_t *pool, bp_work_queue_t *queue,
                                       const bp_verify_items_context_t *items, const bp_verify_scrub_clock_t *clock,
                                       ml_log *log, bp_verify_scrub_t **out) {
    auto *s = new bp_verify_scrub_t();
    s->magic1 = BP_VERIFY_SCRUB_MAGIC1;
    s->magic2 = BP_VERIFY_SCRUB_MAGIC2;
    s->blockpool = pool;
    s->log = log;
    s->queue = queue;
    s->items = items;
    s->clock = clock != nullptr ? *clock : bp_verify_scrub_clock_t{wall_now, wall_wait, nullptr};
    ml_mutex_initialise(&s->mutex, "Verify scrub mutex", MUTEX_LEVEL);
    if (!condition_initialise(&s->wake, &s->mutex)) {
        ml_mutex_finalise(&s->mutex);
        delete s;
        ml_error_stack *e =
            ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Out of memory or other system resources.");
        ml_error_stack_push(e, "Error creating condition.");
        return e;
    }
    s->enabled = scrub_types(s);
    // Held until all threads are started, so a new thread blocks at its first lock and does not
    // begin its schedule while the list is still being filled.
    ml_mutex_lock(&s->mutex);
    for (uint32_t i = 0; i < TYPE_COUNT; i++) {
        auto *t = new bp_verify_scrub_thread_t();
        t->magic1 = BP_VERIFY_SCRUB_THREAD_MAGIC1;
        t->magic2 = BP_VERIFY_SCRUB_THREAD_MAGIC2;
        t->scrub = s;
        t->type = i;
        ml_error_stack *e = bp_wrap_thread_start(scheduling_thread, t, "scrub_scheduling_thread", &t->thread);
        // A failed start does not fail the creation: the other type still gets its thread, and the
        // call returns nullptr.
        if (e != nullptr) {
            ML_LOG(log, ml_log_level::Error,
                   "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.", TYPES[i].name,
                   TYPES[i].name);
            bp_work_entry_log_error(e, log);
            free_thread(t);
            continue;
        }
        s->threads.push_back(t);
    }
    ml_mutex_unlock(&s->mutex);
    *out = s;
    return nullptr;
}

// Compares the old mask with the new one bit by bit, so the setting must be changed before the
// call. Going from 3 to 1, for example, disables BLOBsFast and leaves ClustersFast alone.
void bp_verify_scrub_update_types(bp_verify_scrub_t *s, ml_log *log) {
    if (!bp_verify_scrub_check(s)) return;
    ml_mutex_lock(&s->mutex);
    uint64_t now = scrub_types(s);
    uint64_t before = s->enabled;
    if (now != before) {
        s->enabled = now;
        bool any_enabled = false;
        for (uint32_t i = 0; i < TYPE_COUNT; i++) {
            bool was = before & TYPES[i].mask, is = now & TYPES[i].mask;
            if (was && !is) {
                auto it = s->running.find(i);
                if (it != s->running.end()) {
                    // The job number is copied because the mutex is released for the cancel,
                    // during which the scheduling thread may erase the entry and leave the
                    // iterator dangling.
                    uint64_t job = it->second;
                    ml_mutex_unlock(&s->mutex);
                    bp_work_queue_cancel_job(s->queue, job, log);
                    ml_mutex_lock(&s->mutex);
                }
                ML_LOG(log, ml_log_level::Information, "Verify scrub type \"%s\" has been disabled.", TYPES[i].name);
            } else if (!was && is) {
                ML_LOG(log, ml_log_level::Information, "Verify scrub type \"%s\" has been enabled.", TYPES[i].name);
                any_enabled = true;
            }
        }
        // Wakes the threads sleeping without a time limit because their type was off.
        if (any_enabled) condition_broadcast(&s->wake);
    }
    ml_mutex_unlock(&s->mutex);
}

void bp_verify_scrub_shutdown(bp_verify_scrub_t *s) {
    if (!bp_verify_scrub_check(s)) return;
    ml_mutex_lock(&s->mutex);
    // Set before the jobs are cancelled and under the mutex, so from here on a scheduling thread
    // cancels a newly queued job itself instead of recording it, and the loop below can empty the
    // map.
    s->stopping = 1;
    while (!s->running.empty()) {
        uint64_t job = s->running.begin()->second;
        // Removed before the mutex is released, so each turn of the loop takes a different job.
        s->running.erase(s->running.begin());
        ml_mutex_unlock(&s->mutex);
        bp_work_queue_cancel_job(s->queue, job, s->log);
        ml_mutex_lock(&s->mutex);
    }
    condition_broadcast(&s->wake);
    ml_mutex_unlock(&s->mutex);
    for (bp_verify_scrub_thread_t *t : s->threads) {
        // The join has to precede the freeing of the record, which the thread uses until it
        // returns. The condition and mutex are likewise torn down after the last join.
        ml_thread_join(t->thread);
        // Catches an error from an item cancelled too late to be recorded, as the thread leaves
        // its loop on that path without looking at the slot.
        if (t->result != nullptr) bp_work_entry_log_error(t->result, s->log);
        free_thread(t);
    }
    condition_finalise(&s->wake);
    ml_mutex_finalise(&s->mutex);
    s->magic1 = 0xDDFB27A9;
    s->magic2 = 0x640ED753;
    delete s;
}
