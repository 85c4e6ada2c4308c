// Registry of the open Blockpools of this process, through which the memory
// banks' emergency handler asks the pools to give memory back.
//
// The registry sees a pool through a small interface (its index cycles in
// memory and hybrid mode, and a request to release memory) that the
// Blockpool module installs; add, remove, contains and reclaim take the
// registry's mutex ("blockpool mutex", lock-order level 42).
#pragma once

#include <stdint.h>

struct array;
struct ml_error_stack;
struct ml_mutex;

struct bp_blockpool_interface {
    uint64_t (*memory_cycles)(void *pool);  // index cycles held in memory mode
    uint64_t (*hybrid_cycles)(void *pool);  // index cycles held in hybrid mode
    bool (*release_memory)(void *pool);     // true when the pool gave something back
};
// NULL restores the interface of a build without Blockpools (nothing held,
// nothing released).
void bp_blockpool_registry_set_interface(const bp_blockpool_interface *interface);

constexpr uint32_t BP_BLOCKPOOL_MUTEX_LEVEL = 42;

struct bp_blockpool_registry_t {
    uint32_t started;
    array *pools;
    ml_mutex *mutex;
};

void bp_blockpool_registry_init(bp_blockpool_registry_t *registry);
ml_error_stack *bp_blockpool_registry_start(bp_blockpool_registry_t *registry);
void bp_blockpool_registry_stop(bp_blockpool_registry_t *registry);
void bp_blockpool_registry_finalise(bp_blockpool_registry_t *registry);
bool bp_blockpool_registry_is_started(const bp_blockpool_registry_t *registry);
void bp_blockpool_registry_check(const bp_blockpool_registry_t *registry);
void bp_blockpool_registry_add(bp_blockpool_registry_t *registry, void *pool);
void bp_blockpool_registry_remove(bp_blockpool_registry_t *registry, void *pool);
bool bp_blockpool_registry_contains(bp_blockpool_registry_t *registry, void *pool);
bool bp_blockpool_registry_reclaim(bp_blockpool_registry_t *registry);
// The callback the memory banks run; false when no registry is started.
bool bp_blockpool_registry_callback();
