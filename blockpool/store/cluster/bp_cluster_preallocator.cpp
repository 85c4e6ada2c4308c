// Cluster preallocator: see bp_cluster_preallocator.h.
#include "blockpool/store/cluster/bp_cluster_preallocator.h"

#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/runtime/condition.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/rope.h"

namespace {

using namespace bp_cluster_internal;

// Allocates cluster bodies ahead of use on a background thread. A caller's wait raises the
// requested count and signals the thread, which allocates the bodies between prepared and
// requested and then wakes the waiters. These counts, the stop flag and the last error are shared
// under one mutex. Destroy stops and joins the thread before it removes the bodies nobody used,
// while the separate fix routine removes such leftovers using the tree alone.
constexpr uint32_t PREALLOCATOR_MUTEX_LEVEL = 28;
constexpr uint32_t LOG_ERROR = 7;
constexpr uint64_t ROUND_MS = 1000;
constexpr uint64_t WARN_ROUNDS = 60;

using Lock = ml_mutex_hold;

// Clamps instead of truncating: -1 becomes 0, and 5000000000 becomes 4294967295, where a plain
// cast would give an unrelated small number.
uint32_t setting_u32(const bp_settings_t *settings, uint32_t id) {
    int64_t v = bp_settings_get_integer(settings, id);
    return v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(v);
}

void thread_body(void *argument) {
    auto *p = static_cast<bp_cluster_preallocator_t *>(argument);
    Lock hold(p->mutex);
    while (p->stop == 0) {
        ML_ASSERT(p->prepared <= p->requested, "No requests.");
        // A held error parks the thread: it allocates nothing more until a call to wait clears the
        // error.
        if (p->error == nullptr && p->prepared < p->requested) {
            // Bodies are numbered from 1, so prepared is also the highest number ready. With
            // prepared 10 and requested 30 the batch starts at 11 and has 20 bodies.
            uint32_t first = p->prepared + 1;
            uint32_t count = p->requested - p->prepared;
            // The allocation runs unlocked so that waiters and getters are not held up by it.
            // Requested may grow meanwhile, which is why the batch is kept in locals and prepared
            // later rises by count, not to requested.
            ml_mutex_unlock(p->mutex);
            ml_error_stack *e = bp_cluster_body_tree_preallocate(p->tree, p->log, first, count, p->body_size);
            ml_mutex_lock(p->mutex);
            if (e != nullptr) {
                ml_error_stack_push(e, "Preallocation failed for cluster %u with count %u.", first, count);
                if (p->log != nullptr) ml_log_error_stack(p->log, LOG_ERROR, __FILE__, __func__, __LINE__, e);
                // The preallocator owns the error from here on. Prepared stays as it was, so a
                // retry begins again at the same first body.
                p->error = e;
            } else {
                p->prepared += count;
            }
            // Sent on failure as well, because a waiter must wake to return the error.
            condition_broadcast(p->done);
        } else {
            // The timeout only makes the loop test its conditions again. Stop is likewise seen
            // only between batches, so a running allocation is finished first.
            condition_timed_wait(p->work, ROUND_MS);
        }
    }
}

// Also serves a creation that failed halfway, where the parts not yet made are null. The thread
// must not be running, and the conditions go before the mutex they were created with.
void free_parts(bp_cluster_preallocator_t *p) {
    if (p->work != nullptr) condition_destroy(p->work);
    if (p->done != nullptr) condition_destroy(p->done);
    if (p->mutex != nullptr) ml_mutex_destroy(p->mutex);
    if (p->error != nullptr) ml_error_stack_destroy(p->error);
    p->magic1 = BP_CLUSTER_PREALLOCATOR_DEAD1;
    p->magic2 = BP_CLUSTER_PREALLOCATOR_DEAD2;
    mb_free(p);
}

}  // namespace

void bp_cluster_preallocator_check(const bp_cluster_preallocator_t *p) {
    if (p == nullptr) ML_FAIL("Cluster preallocator is NULL.");
    else if (p->magic1 != BP_CLUSTER_PREALLOCATOR_MAGIC1) ML_FAIL("Mag1.");
    else if (p->magic2 != BP_CLUSTER_PREALLOCATOR_MAGIC2) ML_FAIL("Mag2.");
}

ml_error_stack *bp_cluster_preallocator_create(bp_cluster_preallocator_t **out, ml_log *log,
                                               bp_cluster_body_tree_t *tree, bp_statistics_t *statistics,
                                               const bp_settings_t *settings) {
    *out = nullptr;
    uint32_t low = setting_u32(settings, BP_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD);
    if (low == 0) {
        ML_FAIL("Do not instantiate the preallocator if it is disabled.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Do not instantiate the preallocator if it is disabled.");
    }
    // The memory comes from mb_allocate, so the assignment below sets every field; free_parts
    // relies on null for parts that were never made.
    auto *p = static_cast<bp_cluster_preallocator_t *>(mb_allocate(sizeof(bp_cluster_preallocator_t)));
    *p = bp_cluster_preallocator_t{};
    p->magic1 = BP_CLUSTER_PREALLOCATOR_MAGIC1;
    p->log = log;
    p->tree = tree;
    p->statistics = statistics;
    p->low = low;
    p->high = setting_u32(settings, BP_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD);
    p->body_size = bp_cluster_body_tree_get_body_size(tree);
    int64_t maximum = bp_settings_get_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT);
    // A negative or too large setting means the highest possible limit here, whereas setting_u32
    // would turn a negative one into 0.
    p->maximum = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(maximum);
    // Bodies already in the tree count as prepared. With requested equal to that, the thread has
    // nothing to do until the first wait.
    p->prepared = bp_cluster_body_tree_get_body_count(tree);
    p->requested = p->prepared;
    p->magic2 = BP_CLUSTER_PREALLOCATOR_MAGIC2;
    ml_error_stack *e = bp_wrap_mutex_create(&p->mutex, PREALLOCATOR_MUTEX_LEVEL, "preallocator");
    if (e == nullptr) e = bp_wrap_condition_create(p->mutex, &p->done);
    if (e == nullptr) e = bp_wrap_condition_create(p->mutex, &p->work);
    // Started last, since the thread uses the mutex, the conditions and the counts at once. If the
    // start fails, no thread runs and the parts can be freed.
    if (e == nullptr) e = bp_wrap_thread_start(thread_body, p, "preallocator", &p->thread);
    if (e != nullptr) {
        free_parts(p);
        return e;
    }
    *out = p;
    return nullptr;
}

// Returns null once the body of this cluster is prepared, and asks for more bodies on the way when
// the reserve runs low.
ml_error_stack *bp_cluster_preallocator_wait(bp_cluster_preallocator_t *p, uint32_t cluster) {
    bp_cluster_preallocator_check(p);
    if (cluster == 0) {
        ML_FAIL("Bad cluster number %u", cluster);
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Bad cluster number %u", cluster);
    }
    if (cluster > p->maximum) {
        ML_FAIL("Too many clusters.");
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Too many clusters.");
    }
    Lock hold(p->mutex);
    // An error left from an earlier batch is dropped and the thread woken, so each new call gives
    // the allocation another try.
    if (p->error != nullptr) {
        ml_error_stack_destroy(p->error);
        p->error = nullptr;
        condition_signal(p->work);
    }
    // Tops up when fewer than low bodies are requested beyond this cluster. With low 5, high 20,
    // cluster 10 and requested 12, 12 is below 15 and requested becomes 30, or the maximum if that
    // is smaller. The 64-bit sums cannot wrap near the top of the range.
    if (p->requested < p->maximum && uint64_t(p->requested) < uint64_t(cluster) + p->low) {
        uint64_t want = uint64_t(cluster) + p->high;
        p->requested = want < p->maximum ? uint32_t(want) : p->maximum;
        condition_signal(p->work);
    }
    if (p->requested < cluster) {
        ML_FAIL("We haven't requested the cluster number.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "We haven't requested the cluster number.");
    }
    for (uint64_t round = 1; p->prepared < cluster; round++) {
        // The caller gets a copy because the original stays with the preallocator, where other
        // waiters may still need it.
        if (p->error != nullptr) return ml_error_stack_copy(p->error);
        if (p->stop != 0)
            return ml_error_stack_create(BP_ERROR_CANCELLED,
                                         "The preallocator stopped before cluster body %u was prepared.", cluster);
        condition_timed_wait(p->done, ROUND_MS);
        // Testing for equality logs the warning once per call, not in every later round.
        if (round == WARN_ROUNDS && p->prepared < cluster && p->log != nullptr)
            BP_CLUSTER_LOG(p->log, LOG_WARNING, "Waited over a minute for cluster body %u to be pre-allocated.",
                           cluster);
    }
    return nullptr;
}

uint32_t bp_cluster_preallocator_get_requested(bp_cluster_preallocator_t *p) {
    bp_cluster_preallocator_check(p);
    Lock hold(p->mutex);
    return p->requested;
}

uint32_t bp_cluster_preallocator_get_prepared(bp_cluster_preallocator_t *p) {
    bp_cluster_preallocator_check(p);
    Lock hold(p->mutex);
    return p->prepared;
}

ml_error_stack *bp_cluster_preallocator_destroy(bp_cluster_preallocator_t *p) {
    if (p == nullptr) return nullptr;
    bp_cluster_preallocator_check(p);
    {
        // The lock has to end before the join, because the thread needs the mutex to leave its
        // loop. Both conditions are broadcast: work wakes the thread, and done wakes waiters,
        // which return a cancelled error if their body is not ready.
        Lock hold(p->mutex);
        p->stop = 1;
        condition_broadcast(p->work);
        condition_broadcast(p->done);
    }
    ml_thread_join(p->thread);
    p->thread = nullptr;
    ml_error_stack *kept = nullptr;
    // Read after the join, when the thread can no longer add bodies. The tree must therefore still
    // exist when the preallocator is destroyed.
    array *left = bp_cluster_body_tree_get_preallocated(p->tree);
    if (array_get_element_size(left) != sizeof(uint32_t)) {
        ML_FAIL("Expecting an array of cluster numbers.");
    } else {
        for (uint64_t i = 0; i < array_get_length(left); i++) {
            uint32_t c = *static_cast<uint32_t *>(array_get(left, i));
            // A failed removal does not stop the loop; the first error is kept and returned, and
            // the preallocator is freed all the same.
            kept = ml_error_stack_keep_first(kept, bp_cluster_body_tree_remove_preallocated(p->tree, p->log, c));
        }
    }
    array_destroy(left);
    if (kept != nullptr) ml_error_stack_push(kept, "Error removing unused, preallocated clusters.");
    free_parts(p);
    return kept;
}

// Walks down from the highest body and stops at the first one that is in use or missing. If bodies
// 10 and 9 are unused and 8 holds data, two are removed and the body count becomes 8.
ml_error_stack *bp_cluster_preallocator_fix_unused(bp_cluster_body_tree_t *tree, ml_log *log) {
    uint32_t n = bp_cluster_body_tree_get_body_count(tree);
    uint32_t removed = 0;
    for (; n > 0; n--) {
        rope *path = bp_cluster_body_tree_get_body_path(tree, n);
        uint64_t allocated = 0, size = 0;
        bool exists = false;
        ml_error_stack *e = bp_wrap_file_get_sizes(rope_cstr(path), true, &allocated, &size, &exists);
        rope_destroy(path);
        if (e != nullptr) {
            // Only an error on a file that exists is passed to the caller.
            if (exists) return e;
            ml_error_stack_destroy(e);  // a missing file ends the walk
            break;
        }
        // Space allocated while the size is still 0 marks a body that was prepared but never
        // written. Anything else ends the walk.
        if (!exists || size != 0 || allocated == 0) break;
        e = bp_cluster_body_tree_remove_preallocated(tree, log, n);
        if (e != nullptr) return e;
        removed++;
        if (log != nullptr)
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster body %u pre-allocated but unused. Fixed.", n);
    }
    if (removed > 0) {
        if (log != nullptr)
            BP_CLUSTER_LOG(log, LOG_WARNING, "Unused pre-allocated cluster bodies found. %u were fixed.", removed);
        // Here n is the highest body kept, or 0 if all were removed.
        bp_cluster_body_tree_set_body_count(tree, n);
    }
    return nullptr;
}
