// Helpers with which work-queue jobs hand their outcome back to every
// requester. A requester that wants a job's outcome lends it a result slot:
// the address of its own error-stack variable, set to NULL. A job keeps the
// slots of all its requesters (merged duplicates included) in one slot
// array and, when it fails, writes a copy of its error into each.
//
// Invariants: a slot is written at most once and only while it is empty;
// a slot array is changed only under the job's own mutex; a requester that
// stops waiting withdraws its slot first, so no job ever writes into a
// variable that is gone.
#pragma once

#include <stdint.h>

#include <vector>

struct bp_work_queue_t;
struct ml_error_stack;
struct ml_log;
struct ml_mutex;

struct bp_work_result_slots_t {
    std::vector<ml_error_stack **> slots;
};

// An array holding one slot; NULL for a NULL slot (nobody wants the outcome).
bp_work_result_slots_t *bp_work_result_slots_create(ml_error_stack **slot);
void bp_work_result_slots_destroy(bp_work_result_slots_t *slots);

// Without an array logs the error at Warning; otherwise every slot receives
// its own copy. The error stays with the caller.
void bp_work_entry_distribute_error(const ml_error_stack *error, bp_work_result_slots_t *slots, ml_log *log);

// Logs the error at Warning and destroys it.
void bp_work_entry_log_error(ml_error_stack *error, ml_log *log);

// Under mutex, moves the slots of fresh onto *target (fresh ends empty);
// when *error (read under the mutex: the queued job's error, which its run
// stores under the same mutex) is not NULL, each moved slot receives a copy
// of it. Nothing when fresh is NULL.
void bp_work_entry_merge_results(bp_work_result_slots_t *fresh, ml_mutex *mutex, ml_error_stack *const *error,
                                 bp_work_result_slots_t **target);

// Under mutex, takes slot out of *slots (a requester that stops waiting);
// an array left empty is freed and *slots becomes NULL.
void bp_work_entry_withdraw_result(bp_work_result_slots_t **slots, ml_mutex *mutex, ml_error_stack **slot);

// Queues a built-in job. A terminated queue (job number 0) means the pool
// is closing: the handle is destroyed with its type's destroy callback and
// the answer is BP_ERROR_CANCELLED "The Blockpool is closing.".
ml_error_stack *bp_work_entry_queue(bp_work_queue_t *queue, uint32_t type, uint32_t priority, void *handle,
                                    bool blocks_termination, ml_log *log, uint64_t *job);
