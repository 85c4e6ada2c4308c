// BLOB tree repair jobs: queueing a job for a sub-tree taken out of
// service, its state machine (New -> Repairing -> Finishing -> Finished,
// Failed -> New behaviour) run in slices on the work queue, the bounded
// retries of a start or finish that keeps failing (none once the store is
// fenced: its writes are refused until it is opened again), and the
// tree's counts.
//
// Invariants: the state, the attempt and the active-step count change only
// under the repair mutex; the tree's available count and epoch change only
// under the tree's mutex, the epoch once when the finish ran, the available
// count back up only when it succeeded, and then in the one step that puts
// the sub-tree back in service (under its lock), with the repair counted
// as not yet told; every path of a step that leaves the state Finished
// answers Completed.
#include "blockpool/store/blob/bp_blob_tree_repair.h"

#include <stdio.h>

#include <algorithm>
#include <atomic>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

namespace {

std::atomic<uint64_t> g_retry_unit_ms{1000};
std::atomic<bp_blob_tree_repair_finish_hook_fn> g_finish_hook{nullptr};
std::atomic<void *> g_finish_hook_context{nullptr};

const char *text_of(const ml_error_stack *e) { return e != nullptr && e->count > 0 ? e->entries[e->count - 1] : ""; }

bp_blob_tree_repair_t *job_of(void *handle) {
    auto *j = static_cast<bp_blob_tree_repair_t *>(handle);
    bp_blob_tree_repair_check(j);
    return j;
}

// A failure point for the crash tests, one per job state.
void state_point(const bp_blob_tree_repair_t *j) {
    static const char *const names[] = {"blob tree repair new", "blob tree repair repairing",
                                        "blob tree repair finishing", "blob tree repair failed",
                                        "blob tree repair finished"};
    ml_disk_kill_point("point", names[j->state], 0);
}

// Sleeps `ms`, cut short by a termination request.
void pause_unless_terminating(uint64_t ms) {
    while (ms > 0 && !ms_termination_requested()) {
        uint64_t slice = std::min<uint64_t>(ms, 20);
        ms_sleep_ms(slice);
        ms -= slice;
    }
}

// Repair mutex held, the job the only active step. After a failed start or
// finish (error e, taken over): the last attempt ends the job, any other
// sleeps its attempt number in units (mutex released) and tries again.
uint32_t after_failure(bp_blob_tree_repair_t *j, ml_error_stack *e, ml_log *log) {
    bool cancelled = ml_error_stack_code(e) == BP_ERROR_CANCELLED;
    // A fenced store refuses every later attempt's writes until it is
    // opened again: no retry can succeed, and none is waited for.
    const ml::ErrorStackPtr fenced(ml_fence_check(j->tree->directory.c_str()));
    if (fenced != nullptr && !cancelled && !ms_termination_requested()) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Error,
                   "BLOB sub-tree 0x%08X repair given up on attempt %u: the store is fenced; its next open "
                   "repairs it. %s",
                   j->sub_tree, j->attempt, text_of(e));
        ml_error_stack_destroy(e);
        j->state = BP_BLOB_TREE_REPAIR_FINISHED;
        return BP_WORK_STATUS_COMPLETED;
    }
    if (cancelled || j->attempt >= BP_BLOB_TREE_REPAIR_MAX_ATTEMPTS || ms_termination_requested()) {
        if (log != nullptr) {
            if (cancelled || ms_termination_requested())
                ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X repair cancelled. %s", j->sub_tree,
                       text_of(e));
            else
                ML_LOG(log, ml_log_level::Error, "BLOB sub-tree 0x%08X repair failed after %u attempts. %s",
                       j->sub_tree, j->attempt, text_of(e));
        }
        ml_error_stack_destroy(e);
        j->state = BP_BLOB_TREE_REPAIR_FINISHED;
        return BP_WORK_STATUS_COMPLETED;
    }
    ml_error_stack_destroy(e);
    uint64_t wait = uint64_t(j->attempt) * g_retry_unit_ms.load();
    ml_mutex_unlock(&j->mutex);
    pause_unless_terminating(wait);
    ml_mutex_lock(&j->mutex);
    return BP_WORK_STATUS_CONTINUE;
}

// New or Failed: start the sub-tree repair (repair mutex held, released
// around the start).
uint32_t start(bp_blob_tree_repair_t *j, ml_log *log) {
    bp_blob_tree_t *t = j->tree;
    j->attempt++;
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Information, "Repairing BLOB sub-tree 0x%08X. Attempt %u with %li work queue threads.",
               j->sub_tree, j->attempt,
               static_cast<long>(bp_settings_get_integer(t->settings, BP_SETTINGS_WORK_QUEUE_THREAD_COUNT)));
    if (ms_termination_requested()) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X repair cancelled. Termination requested.",
                   j->sub_tree);
        j->state = BP_BLOB_TREE_REPAIR_FINISHED;
        return BP_WORK_STATUS_COMPLETED;
    }
    bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(t, j->sub_tree);
    ml_mutex_unlock(&j->mutex);
    ml_error_stack *e = nullptr;
    if (j->repair == nullptr) {
        if (sub->strands == nullptr)
            e = ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open.", j->sub_tree);
        else
            j->repair = bp_blob_bplus_tree_repair_create(sub);
    }
    if (e == nullptr) e = bp_blob_bplus_tree_repair_start(j->repair, log);
    ml_mutex_lock(&j->mutex);
    if (e == nullptr) {
        j->state = BP_BLOB_TREE_REPAIR_REPAIRING;
        return BP_WORK_STATUS_CONTINUE;
    }
    return after_failure(j, e, log);
}

// The sub-tree's way back into service: the tree's counts change with it.
void back_in_service(void *tree, uint32_t sub_tree) {
    bp_blob_tree_repair_returned(static_cast<bp_blob_tree_t *>(tree), sub_tree, true);
}

uint32_t finish(bp_blob_tree_repair_t *j, ml_log *log) {
    bp_blob_tree_t *t = j->tree;
    ml_mutex_unlock(&j->mutex);
    ml_error_stack *e = bp_blob_bplus_tree_repair_finish(j->repair, log, back_in_service, t);
    if (bp_blob_tree_repair_finish_hook_fn hook = g_finish_hook.load())
        hook(g_finish_hook_context.load(), j->sub_tree, e == nullptr);
    if (e != nullptr) bp_blob_tree_repair_returned(t, j->sub_tree, false);
    ml_mutex_lock(&j->mutex);
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Information, "Finalised BLOB sub-tree 0x%08X repair on attempt %u.", j->sub_tree,
               j->attempt);
    if (e == nullptr) {
        j->state = BP_BLOB_TREE_REPAIR_FINISHED;
        return BP_WORK_STATUS_COMPLETED;
    }
    j->state = BP_BLOB_TREE_REPAIR_FAILED;
    return after_failure(j, e, log);
}

}  // namespace

void bp_blob_tree_repair_check(const bp_blob_tree_repair_t *j) {
    ML_ASSERT(j != nullptr, "BLOB tree repair is NULL.");
    ML_ASSERT(j->magic1 == BP_BLOB_TREE_REPAIR_MAGIC1, "BLOB tree repair tree MAG1.");
    ML_ASSERT(j->magic2 == BP_BLOB_TREE_REPAIR_MAGIC2, "BLOB tree repair tree MAG2.");
    ML_ASSERT(j->tree != nullptr, "NULL BLOB tree object.");
}

void bp_blob_tree_repair_set_retry_unit_ms(uint64_t milliseconds) { g_retry_unit_ms.store(milliseconds); }

void bp_blob_tree_repair_set_finish_hook(bp_blob_tree_repair_finish_hook_fn hook, void *context) {
    g_finish_hook_context.store(context);
    g_finish_hook.store(hook);
}

void bp_blob_tree_repair_queue(bp_blob_tree_t *t, void *work_queue, uint32_t sub_tree, uint64_t number, ml_log *log) {
    auto *j = new bp_blob_tree_repair_t();
    j->magic1 = BP_BLOB_TREE_REPAIR_MAGIC1;
    j->tree = t;
    j->sub_tree = sub_tree;
    j->number = number;
    j->state = BP_BLOB_TREE_REPAIR_NEW;
    j->magic2 = BP_BLOB_TREE_REPAIR_MAGIC2;
    ml_mutex_initialise(&j->mutex, "BLOB sub-tree repair mutex", ML_MUTEX_NO_ORDER);
    char description[64];
    snprintf(description, sizeof description, "BLOB sub-tree 0x%08X Repair", sub_tree);
    const uint64_t entry = bp_work_queue_add_custom_entry(
        static_cast<bp_work_queue_t *>(work_queue), "BTR", description, BP_WORK_PRIORITY_HIGH, j,
        bp_blob_tree_repair_run, bp_blob_tree_repair_compare, bp_blob_tree_repair_merge, bp_blob_tree_repair_progress,
        bp_blob_tree_repair_destroy, true, log);
    if (entry != 0) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Debug, "BLOB tree registered repair job %lu for sub-tree 0x%08X.",
                   static_cast<unsigned long>(entry), sub_tree);
        return;
    }
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Failed to register repair job for BLOB sub-tree 0x%08X", sub_tree);
    j->state = BP_BLOB_TREE_REPAIR_FINISHED;
    bp_blob_tree_repair_destroy(j, log);
}

uint32_t bp_blob_tree_repair_run(void *handle, ml_log *log) {
    bp_blob_tree_repair_t *j = job_of(handle);
    bp_blob_tree_t *t = j->tree;
    // New BLOBs need somewhere to go while the repair runs.
    // Steps of one job may run side by side: one of them adds it.
    if (!j->grew.load() && bp_blob_tree_needs_sub_tree(t) && !j->grew.exchange(true)) {
        uint32_t target = bp_blob_tree_get_sub_tree_count(t) + 1;
        ml_error_stack *e = bp_blob_tree_add_sub_trees(t, log, target);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    ml_mutex_lock(&j->mutex);
    ML_ASSERT(j->state <= BP_BLOB_TREE_REPAIR_FINISHED, "Invalid repair state.");
    j->active++;
    state_point(j);
    uint32_t status = BP_WORK_STATUS_COMPLETED;
    switch (j->state) {
        case BP_BLOB_TREE_REPAIR_NEW:
        case BP_BLOB_TREE_REPAIR_FAILED:
            status = j->active > 1 ? uint32_t(BP_WORK_STATUS_WOULD_BLOCK) : start(j, log);
            break;
        case BP_BLOB_TREE_REPAIR_REPAIRING: {
            ml_mutex_unlock(&j->mutex);
            bool back_off = false;
            bool done = bp_blob_bplus_tree_repair_step(j->repair, log, &back_off);
            ml_mutex_lock(&j->mutex);
            if (back_off || j->state != BP_BLOB_TREE_REPAIR_REPAIRING) {
                status = BP_WORK_STATUS_WOULD_BLOCK;
            } else {
                if (done) j->state = BP_BLOB_TREE_REPAIR_FINISHING;
                status = BP_WORK_STATUS_CONTINUE;
            }
            break;
        }
        case BP_BLOB_TREE_REPAIR_FINISHING:
            status = j->active > 1 ? uint32_t(BP_WORK_STATUS_WOULD_BLOCK) : finish(j, log);
            break;
        default: status = BP_WORK_STATUS_COMPLETED; break;
    }
    j->active--;
    ml_mutex_unlock(&j->mutex);
    return status;
}

int bp_blob_tree_repair_compare(void *queued, void *fresh) {
    uint32_t a = job_of(queued)->sub_tree, b = job_of(fresh)->sub_tree;
    return a < b ? -1 : a > b ? 1 : 0;
}

void bp_blob_tree_repair_merge(void *, void *) {}

void bp_blob_tree_repair_progress(void *handle, uint64_t *done, uint64_t *remaining) {
    ML_ASSERT(done != nullptr, "p_work_units_done is NULL.");
    ML_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
    bp_blob_tree_repair_t *j = job_of(handle);
    *done = *remaining = 0;
    ml_mutex_lock(&j->mutex);
    if (j->repair != nullptr && j->state == BP_BLOB_TREE_REPAIR_REPAIRING)
        bp_blob_bplus_tree_repair_get_progress(j->repair, done, remaining);
    ml_mutex_unlock(&j->mutex);
}

void bp_blob_tree_repair_destroy(void *handle, ml_log *log) {
    bp_blob_tree_repair_t *j = job_of(handle);
    // The queue also destroys jobs it cancelled or merged as duplicates:
    // those end here without their repair.
    if (j->state != BP_BLOB_TREE_REPAIR_FINISHED) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X repair cancelled.", j->sub_tree);
        j->state = BP_BLOB_TREE_REPAIR_FINISHED;
    }
    if (j->repair != nullptr) bp_blob_bplus_tree_repair_destroy(j->repair);
    bp_blob_tree_repair_ended(j->tree, j->sub_tree, j->number);
    ml_mutex_finalise(&j->mutex);
    j->magic1 = BP_BLOB_TREE_REPAIR_DEAD1;
    j->magic2 = BP_BLOB_TREE_REPAIR_DEAD2;
    delete j;
}
