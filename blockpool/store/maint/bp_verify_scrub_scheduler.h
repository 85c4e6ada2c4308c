// The verify scrub scheduler: one "scrub_scheduling_thread" per scrub type
// ("ClustersFast", "BLOBsFast") that queues its scrub work item on the
// work queue at most once per ScrubInterval seconds and waits for it to
// end. The schedule is computed from the started and finished times that
// the work items store in the persistent states, so a restart keeps the
// rhythm, and a clusters scrub that started and never finished resumes
// without clearing the clusters' "Verified" flags. ScrubTypes may change
// while the pool is open: a type switched off has its running item
// cancelled.
//
// Invariants: the scrub mutex is never held while a work item runs, is
// queued, waited for or cancelled; a type has at most one recorded job;
// after shutdown no scheduling thread runs and no recorded job is left.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "common/runtime/condition.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_mutex.h"

struct bp_blockpool_t;
struct bp_verify_items_context_t;
struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;
struct ml_thread;

constexpr uint32_t BP_VERIFY_SCRUB_MAGIC1 = 0x2204D856;
constexpr uint32_t BP_VERIFY_SCRUB_MAGIC2 = 0x9BF128AC;
constexpr uint32_t BP_VERIFY_SCRUB_THREAD_MAGIC1 = 0x2365851B;
constexpr uint32_t BP_VERIFY_SCRUB_THREAD_MAGIC2 = 0xC9D800D8;

// Where a scrub type stands, from its started (S) and finished (F) times.
enum bp_verify_scrub_class : uint32_t {
    BP_VERIFY_SCRUB_DUE = 0,      // never started, or the interval has passed
    BP_VERIFY_SCRUB_RESUME = 1,   // started and not finished since
    BP_VERIFY_SCRUB_WAITING = 2,  // finished less than the interval ago
};

// The clock of the schedule: the current date-time and a wait of whole
// seconds on the scrub's condition (its mutex held), true when woken.
struct bp_verify_scrub_clock_t {
    dt_t (*now)(void *context);
    bool (*timed_wait)(void *context, condition *wake, uint64_t seconds);
    void *context;
};

struct bp_verify_scrub_t;

struct bp_verify_scrub_thread_t {
    uint32_t magic1;
    ml_thread *thread;
    bp_verify_scrub_t *scrub;
    uint32_t type;  // row of the scrub type table
    ml_error_stack *result;  // the result slot lent to its work items
    uint32_t magic2;
};

struct bp_verify_scrub_t {
    uint32_t magic1;
    bp_blockpool_t *blockpool;
    ml_log *log;
    ml_mutex mutex;
    condition wake;
    uint64_t enabled;                   // the ScrubTypes mask in force
    std::map<uint32_t, uint64_t> running;  // scrub type row -> job number
    std::vector<bp_verify_scrub_thread_t *> threads;
    uint8_t stopping;
    bp_work_queue_t *queue;
    const bp_verify_items_context_t *items;
    bp_verify_scrub_clock_t clock;
    uint32_t magic2;
};

// Classifies one scrub type; *remaining is the wait of a waiting type.
bp_verify_scrub_class bp_verify_scrub_classify(dt_t started, dt_t finished, dt_t now, uint64_t interval,
                                               uint64_t *remaining);

// Starts one scheduling thread per scrub type (one that cannot start is
// logged and skipped) with ScrubTypes of the pool's settings in force.
// clock NULL: the wall clock.
ml_error_stack *bp_verify_scrub_create(bp_blockpool_t *pool, bp_work_queue_t *queue,
                                       const bp_verify_items_context_t *items, const bp_verify_scrub_clock_t *clock,
                                       ml_log *log, bp_verify_scrub_t **out);
// Applies a changed ScrubTypes: a type switched off has its item cancelled.
void bp_verify_scrub_update_types(bp_verify_scrub_t *scrub, ml_log *log);
// Stops scrubbing (running items are cancelled), joins and frees.
void bp_verify_scrub_shutdown(bp_verify_scrub_t *scrub);
bool bp_verify_scrub_check(const bp_verify_scrub_t *scrub);
