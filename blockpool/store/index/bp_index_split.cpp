// The split/sift check of a cycle after an add (see bp_index.h): divide a
// cycle past its split threshold in two, or sift it when the index may not
// grow or the cycle may not be split deeper.
//
// Crash order of a divide: the new right cycle is written (index_data grows
// by one block) before the left one is checked back in, so a kill between
// the two leaves the old cycle whole beside its new right half; the count
// of cycles then disagrees with index_tree.dat and the next open rebuilds
// the tree from the cycle headers. The sift runs under the index object
// mutex, which guards the index's random generator.
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_cycle_sift.h"
#include "blockpool/store/index/bp_hybrid_cycle.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_cache.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

bp_cycle_cache_io io_of(const bp_index *index, ml_log *log) {
    return bp_cycle_cache_io{log, index->settings, index->statistics, index->disk_cache, index->array, false};
}

// With the index object mutex held; checks image in.
ml_error_stack *sift(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *image) {
    uint32_t n = bp_cycle_lock_get_cycle_number(lock);
    uint64_t t = bp_index_tree_get_split_threshold(index->tree, n);
    bool dropped = false;
    uint64_t c = bp_cycle_count_entries(image);
    while (c > t) {
        bool lost = false;
        uint32_t removed = bp_cycle_sift(image, log, index->settings, index->random, &lost);
        dropped = dropped || lost;
        c = bp_cycle_count_entries(image);
        if (removed == 0) break;
    }
    if (dropped && index->states != nullptr && bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0) {
        bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 1);
        if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "Maximum index size reached. Index cycles will now be sifted.");
    }
    bp_cycle_cache_io io = io_of(index, log);
    ml_error_stack *e = bp_cycle_cache_check_in(lock->entry, io, image);
    if (e == nullptr) e = bp_cycle_cache_flush(lock->entry, io);
    bp_index_tree_set_entries(index->tree, log, n, c);
    return e;
}

// With the index object mutex held; checks p in. When the new right cycle
// cannot be written the split is undone in the tree and p goes back as it
// was, so the entries stay where they were.
ml_error_stack *divide(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *p) {
    uint32_t n = bp_cycle_lock_get_cycle_number(lock);
    bp_cycle_t *before = bp_cycle_create(index->settings, n, 0, 0);
    bp_cycle_copy(before, p);
    bp_cycle_t *q = bp_cycle_create(index->settings, 0, 0, 0);
    uint32_t m = bp_index_tree_split_cycle(index->tree, p);
    bp_index_tree_init_cycle(index->tree, q, m);
    uint64_t left = 0, right = 0;
    bp_index_tree_distribute_entries(index->tree, log, p, q, &left, &right);
    // The right half first: until the left one is written the old cycle
    // still holds every entry.
    ml_error_stack *e = bp_cycle_write(index->array, log, index->statistics, q);
    if (e != nullptr) {
        bp_index_tree_merge_cycle(index->tree, p, q);
        bp_cycle_copy(p, before);
        bp_index_tree_set_entries(index->tree, log, n, bp_cycle_count_entries(p));
        ml_error_stack *k = bp_cycle_cache_check_in(lock->entry, io_of(index, log), p);
        if (k != nullptr) ml_error_stack_destroy(k);
    } else {
        bp_index_tree_set_entries(index->tree, log, n, left);
        bp_index_tree_set_entries(index->tree, log, m, right);
        ml_error_stack *add =
            bp_index_cache_add_cycle(index->cache, right, bp_index_tree_get_split_threshold(index->tree, m), true, q);
        e = bp_cycle_cache_check_in(lock->entry, io_of(index, log), p);
        if (e == nullptr) e = add;
        else if (add != nullptr) ml_error_stack_destroy(add);
    }
    bp_cycle_destroy(q);
    bp_cycle_destroy(before);
    return e;
}

}  // namespace

ml_error_stack *bp_index_split_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock) {
    bp_index_check(index);
    bp_cycle_cache_entry *entry = lock->entry;
    uint32_t n = bp_cycle_lock_get_cycle_number(lock);
    ml_mutex_lock(index->mutex);
    bp_index_tree_set_entries(index->tree, log, n, bp_cycle_cache_get_entry_count(entry));
    bool hybrid = bp_cycle_cache_get_mode(entry) == BP_INDEX_CACHE_HYBRID;
    if (!bp_index_tree_needs_split(index->tree, n) ||
        (hybrid && bp_cycle_cache_is_loaded(entry) && !bp_hybrid_cycle_split_ready(entry))) {
        ml_mutex_unlock(index->mutex);
        return nullptr;
    }
    bp_cycle_t *image = nullptr;
    ml_error_stack *e = bp_cycle_cache_check_out(entry, io_of(index, log), &image);
    if (e != nullptr) {
        ml_mutex_unlock(index->mutex);
        return e;
    }
    if (!bp_index_is_complete(index) && hybrid) {
        bp_index_tree_set_entries(index->tree, log, n, bp_cycle_count_entries(image));
        if (!bp_index_tree_needs_split(index->tree, n)) {
            if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "Aborted attempt to sift/split cycle. Loaded index cycle needlessly.");
            e = bp_cycle_cache_check_in(entry, io_of(index, log), image);
            ml_mutex_unlock(index->mutex);
            return e;
        }
    }
    bool full = false;
    {
        int64_t max = bp_settings_get_integer(index->settings, BP_SETTINGS_INDEX_MAX_SIZE);
        full = max != 0 && (uint64_t{bp_index_tree_get_cycle_count(index->tree)} + 1) * bp_cycle_size(index->settings) >
                               uint64_t(max);
    }
    if (full) {
        e = sift(index, log, lock, image);
    } else if (bp_index_tree_can_split(index->tree, n, index->frequency_mask)) {
        e = divide(index, log, lock, image);
    } else {
        e = sift(index, log, lock, image);
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index cycle too deep. Index is either unbalanced or nearly full.");
    }
    ml_mutex_unlock(index->mutex);
    return e;
}
