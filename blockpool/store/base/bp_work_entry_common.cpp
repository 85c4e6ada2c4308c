// Result slots of work-queue jobs (see the header file).
#include "blockpool/store/base/bp_work_entry_common.h"

#include <algorithm>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

// Carries a job's failure to its requesters through arrays of pointers to their error variables.
// An array starts with one requester's slot; a merge appends the slots of a duplicate job, a
// withdrawal takes one out, and distribution copies the error into the slots that remain. Merge
// and withdrawal take the mutex themselves, while distribution and destroy take none, so their
// caller must keep other threads off the array.
bp_work_result_slots_t *bp_work_result_slots_create(ml_error_stack **slot) {
    if (slot == nullptr) return nullptr;
    auto *s = new bp_work_result_slots_t();
    s->slots.push_back(slot);
    return s;
}

void bp_work_result_slots_destroy(bp_work_result_slots_t *slots) { delete slots; }

void bp_work_entry_distribute_error(const ml_error_stack *error, bp_work_result_slots_t *slots, ml_log *log) {
    if (slots == nullptr) {
        ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                           const_cast<ml_error_stack *>(error));
        return;
    }
    if (slots->slots.empty()) {
        ML_FAIL("Empty array.");
        return;
    }
    for (ml_error_stack **slot : slots->slots) {
        // A filled slot keeps its first error, since overwriting it would drop the pointer to that
        // stack; the remaining slots are still served.
        if (*slot != nullptr) {
            ML_FAIL("!NULL error stack.");
            continue;
        }
        *slot = ml_error_stack_copy(error);
    }
}

void bp_work_entry_log_error(ml_error_stack *error, ml_log *log) {
    const ml::ErrorStackPtr owned(error);
    ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, error);
}

void bp_work_entry_merge_results(bp_work_result_slots_t *fresh, ml_mutex *mutex, ml_error_stack *const *error_of,
                                 bp_work_result_slots_t **target) {
    if (fresh == nullptr) return;
    if (fresh->slots.empty()) {
        ML_FAIL("Empty array.");
        return;
    }
    const ml_mutex_hold hold(mutex);
    const ml_error_stack *error = error_of != nullptr ? *error_of : nullptr;
    if (*target == nullptr) *target = new bp_work_result_slots_t();
    for (ml_error_stack **slot : fresh->slots) {
        (*target)->slots.push_back(slot);
        // A requester merged after the job has failed gets its copy here; otherwise its slot would
        // stay NULL, as if nothing had gone wrong.
        if (error != nullptr) {
            if (*slot != nullptr) {
                ML_FAIL("!NULL error stack.");
            } else {
                *slot = ml_error_stack_copy(error);
            }
        }
    }
    fresh->slots.clear();
}

void bp_work_entry_withdraw_result(bp_work_result_slots_t **slots, ml_mutex *mutex, ml_error_stack **slot) {
    const ml_mutex_hold hold(mutex);
    if (*slots != nullptr) {
        auto &v = (*slots)->slots;
        v.erase(std::remove(v.begin(), v.end(), slot), v.end());
        if (v.empty()) {
            // Distribution rejects an empty array but logs the error for a NULL one, so the last
            // withdrawal has to leave NULL behind.
            delete *slots;
            *slots = nullptr;
        }
    }
}

ml_error_stack *bp_work_entry_queue(bp_work_queue_t *queue, uint32_t type, uint32_t priority, void *handle,
                                    bool blocks_termination, ml_log *log, uint64_t *job) {
    *job = bp_work_queue_add_entry(queue, type, nullptr, priority, handle, blocks_termination, log);
    // A non-zero number may be that of a queued duplicate, whose merge has already destroyed
    // handle, so the caller must not use handle afterwards.
    if (*job != 0) return nullptr;
    bp_work_queue_destroy_handle(type, handle, log);
    return ml_error_stack_create(BP_ERROR_CANCELLED, "The Blockpool is closing.");
}
