// Registry of open Blockpools and the memory reclaim over them.
#include "blockpool/core/bp_blockpool_registry.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/usebanks.h"

namespace {

// Until a real interface is installed every pool counts as holding no cycles and releases nothing.
// As g_interface starts here and the setter maps NULL back to this table, its users call through
// it without a null check.
uint64_t no_cycles(void *) { return 0; }
bool no_release(void *) { return false; }
const bp_blockpool_interface kNoPools = {no_cycles, no_cycles, no_release};
std::atomic<const bp_blockpool_interface *> g_interface{&kNoPools};
std::atomic<bp_blockpool_registry_t *> g_published{nullptr};

// Callers return on false themselves, so a NULL registry is never dereferenced even where ML_FAIL
// comes back.
bool present(const bp_blockpool_registry_t *r) {
    if (r) return true;
    ML_FAIL("Blockpool registry pointer is NULL.");
    return false;
}

// Linear scan that the caller runs with the mutex held. It compares pointer values and returns the
// first match, so a pool added twice needs two removals.
int64_t index_of(const bp_blockpool_registry_t *r, void *pool) {
    uint64_t n = array_get_length(r->pools);
    for (uint64_t i = 0; i < n; i++)
        if (*static_cast<void **>(array_get(r->pools, i)) == pool) return int64_t(i);
    return -1;
}

}  // namespace

void bp_blockpool_registry_set_interface(const bp_blockpool_interface *interface) {
    g_interface.store(interface ? interface : &kNoPools);
}

void bp_blockpool_registry_init(bp_blockpool_registry_t *r) {
    if (!present(r)) return;
    // Only resets the fields and frees nothing, which is why finalise stops a started registry
    // before it comes here.
    r->started = 0;
    r->pools = nullptr;
    r->mutex = nullptr;
}

ml_error_stack *bp_blockpool_registry_start(bp_blockpool_registry_t *r) {
    if (!present(r)) return nullptr;
    if (r->started) {
        ML_FAIL("Blockpool registry is already started.");
        return nullptr;
    }
    // The mutex comes first because it is the step that can return an error: on failure nothing
    // has been allocated, hooked or published yet.
    ml_error_stack *e = bp_wrap_mutex_create(&r->mutex, BP_BLOCKPOOL_MUTEX_LEVEL, "blockpool mutex");
    if (e) return e;
    r->pools = array_create(sizeof(void *));
    usebanks_set_reclaim_callback(bp_blockpool_registry_callback);
    // Published before started is set; a callback that arrives in between sees started as 0 and
    // returns false.
    g_published.store(r);
    r->started = 1;
    return nullptr;
}

void bp_blockpool_registry_stop(bp_blockpool_registry_t *r) {
    if (!present(r)) return;
    if (!r->started) {
        ML_FAIL("Blockpool registry is not started.");
        return;
    }
    r->started = 0;
    usebanks_set_reclaim_callback(nullptr);
    bp_blockpool_registry_t *expected = r;
    // Clears the published pointer only while it still names this registry.
    g_published.compare_exchange_strong(expected, nullptr);
    ml_mutex_destroy(r->mutex);
    r->mutex = nullptr;
    array_destroy(r->pools);
    r->pools = nullptr;
}

void bp_blockpool_registry_finalise(bp_blockpool_registry_t *r) {
    if (!present(r)) return;
    if (r->started) bp_blockpool_registry_stop(r);
    bp_blockpool_registry_init(r);
}

bool bp_blockpool_registry_is_started(const bp_blockpool_registry_t *r) { return present(r) && r->started != 0; }

void bp_blockpool_registry_check(const bp_blockpool_registry_t *r) {
    if (!present(r)) return;
    ML_ASSERT(r->started, "Blockpool registry is not started.");
    ML_ASSERT(r->pools != nullptr, "Blockpool registry array is NULL.");
    ML_ASSERT(r->mutex != nullptr, "Blockpool registry mutex is NULL.");
}

void bp_blockpool_registry_add(bp_blockpool_registry_t *r, void *pool) {
    bp_blockpool_registry_check(r);
    if (!pool) {
        ML_FAIL("Blockpool pointer is NULL.");
        return;
    }
    ml_mutex_lock(r->mutex);
    while (!array_try_append(r->pools, &pool)) {
        // The append found no room, so the pool being added is asked to give memory back and the
        // append is tried again. The loop ends when the append succeeds or the pool releases
        // nothing.
        if (!g_interface.load()->release_memory(pool)) {
            ml_mutex_unlock(r->mutex);
            ML_FAIL("Out of memory.");
            return;
        }
    }
    ml_mutex_unlock(r->mutex);
}

void bp_blockpool_registry_remove(bp_blockpool_registry_t *r, void *pool) {
    bp_blockpool_registry_check(r);
    ml_mutex_lock(r->mutex);
    int64_t i = index_of(r, pool);
    // The index holds only while the mutex does, so lookup and removal share one lock; the failure
    // is raised after the unlock.
    if (i >= 0) array_remove(r->pools, uint64_t(i));
    ml_mutex_unlock(r->mutex);
    if (i < 0) ML_FAIL("Blockpool not found.");
}

bool bp_blockpool_registry_contains(bp_blockpool_registry_t *r, void *pool) {
    bp_blockpool_registry_check(r);
    ml_mutex_lock(r->mutex);
    bool found = index_of(r, pool) >= 0;
    ml_mutex_unlock(r->mutex);
    return found;
}

bool bp_blockpool_registry_reclaim(bp_blockpool_registry_t *r) {
    bp_blockpool_registry_check(r);
    // Loaded once, so the ranking and the release requests use the same interface.
    const bp_blockpool_interface *ops = g_interface.load();
    ml_mutex_lock(r->mutex);
    struct entry {
        void *pool;
        uint64_t memory, hybrid;
    };
    // Fixed room on the stack: the reclaim runs when allocations fail.
    constexpr uint64_t kRoom = 256;
    entry entries[kRoom];
    // With 300 pools registered, the first 256 are ranked and the last 44 are not asked.
    uint64_t n = std::min<uint64_t>(array_get_length(r->pools), kRoom);
    for (uint64_t i = 0; i < n; i++) {
        void *pool = *static_cast<void **>(array_get(r->pools, i));
        // The counts are copied before the sort so that the comparison works on fixed numbers.
        entries[i] = {pool, ops->memory_cycles(pool), ops->hybrid_cycles(pool)};
    }
    // Ascending by memory cycles, ties by hybrid cycles. Pools (10,5), (10,9), (3,50) sort to
    // (3,50), (10,5), (10,9), and the loop below asks from the back: (10,9) first.
    std::sort(entries, entries + n, [](const entry &a, const entry &b) {
        return a.memory != b.memory ? a.memory < b.memory : a.hybrid < b.hybrid;
    });
    bool released = false;
    for (uint64_t i = n; i > 0 && !released; i--) released = ops->release_memory(entries[i - 1].pool);
    ml_mutex_unlock(r->mutex);
    return released;
}

bool bp_blockpool_registry_callback() {
    bp_blockpool_registry_t *r = g_published.load();
    if (!r || !r->started) return false;
    return bp_blockpool_registry_reclaim(r);
}
