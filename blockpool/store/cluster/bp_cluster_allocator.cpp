// Cluster allocator: see bp_cluster_allocator.h.
#include "blockpool/store/cluster/bp_cluster_allocator.h"

#include "blockpool/store/cluster/bp_cluster_reuse_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/array.h"
#include "common/containers/ml_range_list.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_mutex.h"

namespace {

// Tracks which cluster numbers may not be given out, in one set guarded by one mutex, and moves
// numbers between that set, a stack and a resume list. Allocation pops the stack first, asks the
// reuse table only once the stack is empty, and then looks for one resume cluster to go with the
// new numbers. Returning a number either stacks it, still in the set, or takes it out of the set.
// Reusability changes bypass all this and go to the reuse table. Destruction expects views to have
// given back what they hold.
constexpr uint32_t ALLOCATOR_MUTEX_LEVEL = 16;
constexpr uint32_t RESUME_ROOM = 1024;

using Lock = ml_mutex_hold;

// One number back (mutex held): on the stack while there is room and the
// caller asks for it (it stays handed out), else free again.
void return_one(bp_cluster_allocator_t *a, uint32_t c, bool pending) {
    // With every slot taken the number is freed even though the caller asked for pending, so a
    // caller cannot count on getting it back from the stack.
    if (pending && a->pending_count < BP_CLUSTER_ALLOCATOR_PENDING_SLOTS) {
        a->pending[a->pending_count++] = c;
        ml_range_list_add(a->handed_out, c, c);  // a number on the stack is never free
    } else {
        ml_range_list_remove(a->handed_out, c, c);
    }
}

// Picks from the resume list: the first entry, replaced by any later one
// that is greater than the choice and not greater than first.
uint32_t take_resume(bp_cluster_allocator_t *a, uint32_t first) {
    uint64_t n = array_get_length(a->resume);
    if (n == 0) return 0;
    auto *r = static_cast<uint32_t *>(array_get_data(a->resume));
    uint64_t chosen = 0;
    // With entries 20, 35, 28 and first = 30 the choice starts at 20, skips 35 as too high and
    // ends at 28. With first = 10 nothing later qualifies and 20, the oldest entry, stays chosen
    // although it is above first.
    for (uint64_t i = 1; i < n; i++)
        if (r[i] > r[chosen] && r[i] <= first) chosen = i;
    uint32_t c = r[chosen];
    array_remove(a->resume, chosen);
    // The entry has already left the list, so one whose number is on the stack or held by a view
    // is dropped for good. Without this test two views could fill the same cluster.
    if (c == 0 || ml_range_list_contains(a->handed_out, c, c)) return 0;
    ml_range_list_add(a->handed_out, c, c);
    return c;
}

bool is_cluster_array(const array *clusters) {
    return clusters != nullptr && array_get_element_size(clusters) == sizeof(uint32_t);
}

}  // namespace

void bp_cluster_allocator_check(const bp_cluster_allocator_t *a) {
    if (a == nullptr) ML_FAIL("Cluster allocator is NULL.");
    else if (a->magic1 != BP_CLUSTER_ALLOCATOR_MAGIC1) ML_FAIL("Magic1.");
    else if (a->magic2 != BP_CLUSTER_ALLOCATOR_MAGIC2) ML_FAIL("Magic2.");
}

ml_error_stack *bp_cluster_allocator_create(bp_cluster_allocator_t **out, bp_cluster_table_t *table,
                                            bp_statistics_t *statistics, ml_log *log, const bp_settings_t *settings) {
    *out = nullptr;
    ml_mutex *mutex = nullptr;
    ml_error_stack *e = bp_wrap_mutex_create(&mutex, ALLOCATOR_MUTEX_LEVEL, "cluster allocator mutex");
    if (e != nullptr) return e;
    bp_cluster_reuse_table_t *reuse = nullptr;
    e = bp_cluster_reuse_table_create(&reuse, table, log, settings);
    if (e != nullptr) {
        // Only the mutex exists at this point. The allocator itself is allocated after both steps
        // that can fail, so no later error path is needed.
        ml_mutex_destroy(mutex);
        return e;
    }
    auto *a = static_cast<bp_cluster_allocator_t *>(mb_allocate(sizeof(bp_cluster_allocator_t)));
    a->magic1 = BP_CLUSTER_ALLOCATOR_MAGIC1;
    a->reuse = reuse;
    a->log = log;
    a->statistics = statistics;
    a->mutex = mutex;
    int64_t maximum = bp_settings_get_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT);
    // A negative setting, or one that does not fit in 32 bits, means no limit.
    a->maximum = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(maximum);
    a->handed_out = ml_range_list_create(0);
    // With a maximum of 10 this blocks 11 to 0xFFFFFFFF. Without a limit the range is left out,
    // since maximum + 1 would wrap to 0. Destroy must take out exactly the same range.
    if (a->maximum != 0xFFFFFFFFu) ml_range_list_add(a->handed_out, a->maximum + 1, 0xFFFFFFFFu);
    a->resume = array_create_with_minimum(sizeof(uint32_t), RESUME_ROOM);
    a->pending = static_cast<uint32_t *>(mb_allocate(sizeof(uint32_t) * BP_CLUSTER_ALLOCATOR_PENDING_SLOTS));
    a->pending_count = 0;
    a->magic2 = BP_CLUSTER_ALLOCATOR_MAGIC2;
    *out = a;
    return nullptr;
}

void bp_cluster_allocator_destroy(bp_cluster_allocator_t *a) {
    if (a == nullptr) return;
    bp_cluster_allocator_check(a);
    // The blocked range and the stacked numbers are in the set without any view holding them. Both
    // must go before the count below, which then sees only numbers that were not given back.
    if (a->maximum != 0xFFFFFFFFu) ml_range_list_remove(a->handed_out, a->maximum + 1, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < a->pending_count; i++) ml_range_list_remove(a->handed_out, a->pending[i], a->pending[i]);
    a->pending_count = 0;
    ML_ASSERT(ml_range_list_count(a->handed_out) == 0, "Clusters are still allocated.");
    ml_range_list_destroy(a->handed_out);
    array_destroy(a->resume);
    mb_free(a->pending);
    ml_error_stack *e = bp_cluster_reuse_table_destroy(a->reuse);
    if (e != nullptr) ml_error_stack_destroy(e);
    ml_mutex_destroy(a->mutex);
    a->magic1 = BP_CLUSTER_ALLOCATOR_DEAD1;
    a->magic2 = BP_CLUSTER_ALLOCATOR_DEAD2;
    mb_free(a);
}

ml_error_stack *bp_cluster_allocator_allocate(bp_cluster_allocator_t *a, uint32_t count, uint32_t *resume,
                                              array *clusters) {
    bp_cluster_allocator_check(a);
    *resume = 0;
    if (clusters == nullptr) {
        ML_FAIL("Cluster number array is NULL.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster number array is NULL.");
    }
    if (!is_cluster_array(clusters)) {
        ML_FAIL("Cluster number array elements are wrong type.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Cluster number array elements are wrong type.");
    }
    if (count == 0) {
        ML_FAIL("Asked to allocate 0 clusters.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Asked to allocate 0 clusters.");
    }
    Lock hold(a->mutex);
    // Entries the caller already had lie below this mark, so a rollback leaves them alone.
    const uint64_t before = array_get_length(clusters);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t c = 0;
        if (a->pending_count > 0) {
            // A stacked number never left the handed-out set, so it needs no add here, unlike one
            // from the reuse table.
            c = a->pending[--a->pending_count];
        } else {
            ml_error_stack *e = bp_cluster_reuse_table_get_next(a->reuse, a->handed_out, &c);
            if (e != nullptr) {
                // Undo this call: none of its numbers stays handed out.
                for (uint64_t n = array_get_length(clusters); n > before; n--) {
                    uint32_t back = *static_cast<uint32_t *>(array_get(clusters, n - 1));
                    ml_range_list_remove(a->handed_out, back, back);
                }
                array_set_length(clusters, before);
                return e;
            }
            // Added before the next round, so that the following request to the reuse table sees
            // this number as taken.
            ml_range_list_add(a->handed_out, c, c);
        }
        array_append(clusters, &c);
    }
    // The choice is measured against the first element of the whole array, which is an older entry
    // if the caller passed a non-empty array.
    if (array_get_length(clusters) > 0)
        *resume = take_resume(a, *static_cast<uint32_t *>(array_first(clusters)));
    return nullptr;
}

void bp_cluster_allocator_return_clusters(bp_cluster_allocator_t *a, uint32_t current, const array *clusters,
                                          bool pending) {
    bp_cluster_allocator_check(a);
    if (!is_cluster_array(clusters)) {
        ML_FAIL("Array is not an array of cluster numbers.");
        return;
    }
    Lock hold(a->mutex);
    // Walking backwards makes the stack return the numbers in array order: 4, 5, 6 are pushed as
    // 6, 5, 4 and popped as 4, 5, 6.
    for (uint64_t n = array_get_length(clusters); n > 0; n--) {
        uint32_t c = *static_cast<const uint32_t *>(array_get(clusters, n - 1));
        // The current cluster is held back so that it is pushed last, on top of the others, and is
        // not returned twice.
        if (c != current) return_one(a, c, pending);
    }
    if (current != 0) {
        // The current cluster asks for the stack whatever pending says. While it sits there its
        // resume entry cannot be used, because take_resume rejects numbers in the handed-out set;
        // the entry counts only once the number is free.
        return_one(a, current, true);
        array_append(a->resume, &current);
    }
}

void bp_cluster_allocator_release_cluster(bp_cluster_allocator_t *a, uint32_t cluster, bool pending) {
    bp_cluster_allocator_check(a);
    Lock hold(a->mutex);
    return_one(a, cluster, pending);
}

ml_error_stack *bp_cluster_allocator_update_reusable(bp_cluster_allocator_t *a, uint32_t cluster, bool reusable,
                                                     uint32_t mode) {
    bp_cluster_allocator_check(a);
    return bp_cluster_reuse_table_set_reusable(a->reuse, cluster, reusable, mode);
}

ml_error_stack *bp_cluster_allocator_correct_reusable(bp_cluster_allocator_t *a, uint32_t cluster, bool reusable) {
    bp_cluster_allocator_check(a);
    return bp_cluster_reuse_table_verify_cluster(a->reuse, cluster, reusable);
}
