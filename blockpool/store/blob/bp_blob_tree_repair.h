// BLOB tree repair jobs: the work-queue entry ("BTR", priority High) that
// repairs one sub-tree after its corruption handler took it out of
// service, drives the sub-tree repair (start, batches on one or more
// work-queue threads, finish) and brings the sub-tree back into service.
//
// Invariants: the repair mutex orders the steps of one job; the start and
// the finish run only while no other step of the job is active, batches may
// run side by side; no step holds the repair mutex or the tree's mutex
// across a sub-tree call; a job that cannot succeed ends Finished after at
// most BP_BLOB_TREE_REPAIR_MAX_ATTEMPTS attempts (its sub-tree stays out of
// service until the next open) instead of occupying a worker for ever; the
// tree's outstanding count falls only when the queue destroys the job.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/runtime/ml_mutex.h"

struct bp_blob_bplus_tree_repair_t;
struct bp_blob_tree_t;
struct ml_log;

constexpr uint32_t BP_BLOB_TREE_REPAIR_MAGIC1 = 0x75F04ABC;
constexpr uint32_t BP_BLOB_TREE_REPAIR_MAGIC2 = 0x56D8DE61;
constexpr uint32_t BP_BLOB_TREE_REPAIR_DEAD1 = 0x8A0FB543;
constexpr uint32_t BP_BLOB_TREE_REPAIR_DEAD2 = 0xA927219E;
constexpr uint32_t BP_BLOB_TREE_REPAIR_MAX_ATTEMPTS = 8;

enum bp_blob_tree_repair_state : uint32_t {
    BP_BLOB_TREE_REPAIR_NEW = 0,
    BP_BLOB_TREE_REPAIR_REPAIRING = 1,
    BP_BLOB_TREE_REPAIR_FINISHING = 2,
    BP_BLOB_TREE_REPAIR_FAILED = 3,
    BP_BLOB_TREE_REPAIR_FINISHED = 4,
};

struct bp_blob_tree_repair_t {
    uint32_t magic1;
    ml_mutex mutex;
    bp_blob_tree_t *tree;
    bp_blob_bplus_tree_repair_t *repair;  // made by the first start
    uint32_t sub_tree;
    uint64_t number;  // the tree's number of the job (bp_blob_tree_get_total_repair_jobs)
    uint32_t attempt;
    uint32_t state;   // under the mutex once queued
    uint32_t active;  // under the mutex
    std::atomic<bool> grew;  // a step that found no sub-tree in service added one
    uint32_t magic2;
};

// Checks the job's fixed fields (its state is read under its mutex).
void bp_blob_tree_repair_check(const bp_blob_tree_repair_t *job);

// Called by the corruption handler (or the attaching of a work queue) once
// the tree counted the job (outstanding, total and the sub-tree's own
// count, its number): makes it and queues it on `work_queue`. A job the
// queue refuses is finished and destroyed at once.
void bp_blob_tree_repair_queue(bp_blob_tree_t *tree, void *work_queue, uint32_t sub_tree, uint64_t number, ml_log *log);

// Work-queue callbacks.
uint32_t bp_blob_tree_repair_run(void *job, ml_log *log);
int bp_blob_tree_repair_compare(void *queued, void *fresh);
void bp_blob_tree_repair_merge(void *queued, void *fresh);
void bp_blob_tree_repair_progress(void *job, uint64_t *done, uint64_t *remaining);
void bp_blob_tree_repair_destroy(void *job, ml_log *log);

// Unit of the sleep between failed attempts (attempt n sleeps n units);
// 1000 ms unless a test shortens it.
void bp_blob_tree_repair_set_retry_unit_ms(uint64_t milliseconds);
// For tests: called on the job's worker once a finish of the sub-tree's
// repair returned and before the job records how it ended (repair mutex
// not held); NULL (the default) calls nothing. Process-wide.
using bp_blob_tree_repair_finish_hook_fn = void (*)(void *context, uint32_t sub_tree, bool repaired);
void bp_blob_tree_repair_set_finish_hook(bp_blob_tree_repair_finish_hook_fn hook, void *context);
