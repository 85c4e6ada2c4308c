// Cluster reuse table: see bp_cluster_reuse_table.h.
#include "blockpool/store/cluster/bp_cluster_reuse_table.h"

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_range_list.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

using namespace bp_cluster_internal;

// Hands out the cluster number to fill next, taken from numbers not used before and, with reuse
// on, from clusters whose flag is clear in the cluster table. A get walks on from the remembered
// candidate under the mutex; when the walk finds nothing, it chooses a run anew, pins it and tests
// numbers in full. Setting a cluster writes its flag first and then moves the fresh mark past it.
// A get writes no flag, so with reuse on the same number can come back until the caller marks it
// in use or excludes it.
constexpr uint32_t REUSE_MUTEX_LEVEL = 59;

using Lock = ml_mutex_hold;

// Tests the range, then the fresh mark, then the flag. With maximum 1000 and next fresh 501,
// cluster 1001 answers 0 and cluster 700 answers 1, both without asking the table. The flag is the
// reverse of the answer: set gives 0, clear gives 1. The caller holds the mutex.
ml_error_stack *is_reusable(bp_cluster_reuse_table_t *t, uint32_t c, bool cheap, uint32_t *out) {
    *out = 0;
    if (c == 0 || c > t->maximum) return nullptr;
    if (t->next_fresh != 0 && c >= t->next_fresh) {
        *out = 1;
        return nullptr;
    }
    // With reuse off, a number below the fresh mark is not reusable and there is no table to ask.
    if (t->table == nullptr) return nullptr;
    if (cheap) {
        uint32_t a = bp_cluster_table_test_flags_cheap(t->table, c, BP_CLUSTER_TABLE_REUSE, false);
        *out = a == BP_CLUSTER_TABLE_UNKNOWN ? 2 : a == BP_CLUSTER_TABLE_YES ? 0 : 1;
        return nullptr;
    }
    bool set = false;
    ml_error_stack *e = bp_cluster_table_test_flags(t->table, c, BP_CLUSTER_TABLE_REUSE, false, &set);
    // On an error the answer stays 0, so a failed read does not make a cluster look reusable.
    if (e == nullptr) *out = set ? 0 : 1;
    return e;
}

uint32_t cheap_answer(bp_cluster_reuse_table_t *t, uint32_t c) {
    uint32_t a = 0;
    ml_error_stack *e = is_reusable(t, c, true, &a);
    // The cheap path of is_reusable returns no error on any branch, so callers here get a plain
    // number and need no error handling.
    ML_ASSERT(e == nullptr, "Unexpected error from get_is_reusable(cheap).");
    if (e != nullptr) ml_error_stack_destroy(e);
    return a;
}

// The first excluded range at or above c when it holds c: its last number.
bool excluded_until(const ml_range_list *excluded, uint32_t c, uint32_t *last) {
    if (excluded == nullptr) return false;
    ml_range_list_iterator it;
    ml_range_list_iterator_at(excluded, c, &it);
    uint32_t a, b;
    // A range that starts above c does not hold it. With 10-20 excluded, c = 12 gives last = 20,
    // while c = 5 gives false.
    if (!ml_range_list_iterator_next(excluded, &it, &a, &b) || a > c) return false;
    *last = b;
    return true;
}

// From c on, the first number that is not excluded and not known to be in
// use; 0 past the maximum cluster.
uint32_t next_candidate_from(bp_cluster_reuse_table_t *t, uint32_t c, const ml_range_list *excluded) {
    // 64 bits wide, so that stepping past an excluded range ending at 0xFFFFFFFF ends the loop
    // instead of wrapping to 0.
    uint64_t x = c;
    while (x != 0 && x <= t->maximum) {
        uint32_t last = 0;
        if (excluded_until(excluded, static_cast<uint32_t>(x), &last)) {
            x = uint64_t(last) + 1;
            continue;
        }
        // Accepts 2 as well as 1: a number whose run is not cached may still be free, and the
        // caller that uses the candidate tests it again.
        if (cheap_answer(t, static_cast<uint32_t>(x)) != 0) return static_cast<uint32_t>(x);
        x++;
    }
    return 0;
}

// Moves the pin from the old run to the run of c. Pinning loads the run, so it must come before
// the candidate search, whose cheap tests can only read cached runs.
ml_error_stack *set_current(bp_cluster_reuse_table_t *t, uint32_t c, const ml_range_list *excluded) {
    if (c != t->current) {
        if (t->current != 0) {
            ml_error_stack *e =
                bp_cluster_table_pin_range(t->table, t->current, t->current, BP_CLUSTER_TABLE_REUSE, 0);
            if (e != nullptr) return e;
        }
        // Cleared before the new pin is tried: if that fails, current stays 0 and the next get
        // chooses a run again rather than relying on one that is not pinned.
        t->current = 0;
        if (c != 0) {
            ml_error_stack *e = bp_cluster_table_pin_range(t->table, c, c, BP_CLUSTER_TABLE_REUSE, 1);
            if (e != nullptr) return e;
        }
        t->current = c;
    }
    t->next_candidate = next_candidate_from(t, c, excluded);
    return nullptr;
}

ml_error_stack *full() {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_FULL, "Internal reference: #%s.", "EE0315DF");
    ml_error_stack_push(e, "Cluster reuse table reached cluster limit.");
    ml_error_stack_push(e, "Blockpool is full.");
    return e;
}

// Finds the run with the most clear flags and makes it current, or falls back to the run of the
// next fresh number. The caller holds the mutex and has made sure that reuse is on.
ml_error_stack *choose_run(bp_cluster_reuse_table_t *t, const ml_range_list *excluded) {
    // Works on a copy, because the ranges added below belong to this search only and the caller's
    // list must not change.
    ml_range_list *ranges = excluded ? ml_range_list_duplicate(excluded) : ml_range_list_create(0);
    uint32_t n = t->next_fresh;
    // Fresh numbers are left out of the count, so count holds only clusters that would really be
    // reused.
    if (n != 0) ml_range_list_add(ranges, n, 0xFFFFFFFFu);
    // Numbers above the maximum are never handed out: a run counted by
    // them would be chosen while reusable clusters wait in other runs.
    if (t->maximum < 0xFFFFFFFFu) ml_range_list_add(ranges, t->maximum + 1, 0xFFFFFFFFu);
    uint32_t first = 0, count = 0;
    ml_error_stack *e = bp_cluster_table_find_best_run(t->table, ranges, BP_CLUSTER_TABLE_REUSE, false, &first, &count);
    ml_range_list_destroy(ranges);
    if (e != nullptr) return e;
    // With a threshold of 100 and a best run of 40 clear clusters, the run of the next fresh
    // number is taken instead. Once no fresh numbers are left the 40 are used, however few, and
    // only a count of 0 means full.
    if (count < t->threshold) {
        if (n != 0)
            first = bp_cluster_table_get_run_position(t->table, n).first;
        else if (count == 0)
            return full();
    }
    ML_ASSERT(first != 0, "No place found, but no error returned.");
    if (first == 0) return ml_error_stack_create(BP_ERROR_INTERNAL, "No place found, but no error returned.");
    // The same run won again: its pin stays, and the search goes on from the old candidate so that
    // numbers already passed are not tested twice.
    if (first == t->current) {
        t->next_candidate = next_candidate_from(t, t->next_candidate, excluded);
        return nullptr;
    }
    return set_current(t, first, excluded);
}

// Moves the fresh mark past c, or to 0 once c reaches the maximum. If next fresh is 10 and c is
// 15, the mark becomes 16; 10 to 14 stop being fresh and are judged by their flags from then on.
void advance_fresh(bp_cluster_reuse_table_t *t, uint32_t c) {
    if (t->next_fresh != 0 && c >= t->next_fresh) t->next_fresh = c >= t->maximum ? 0 : c + 1;
}

// Walks from the next candidate (step 2 of a get): 0 when the walk must
// choose a run again.
ml_error_stack *walk(bp_cluster_reuse_table_t *t, const ml_range_list *excluded, uint32_t *out) {
    *out = 0;
    uint64_t c = t->next_candidate;
    while (c != 0 && c <= t->maximum) {
        uint32_t last = 0;
        if (excluded_until(excluded, static_cast<uint32_t>(c), &last)) {
            // The exclusion reaches the maximum, so no number is left to walk to.
            if (last >= t->maximum) return nullptr;
            c = uint64_t(last) + 1;
            continue;
        }
        uint32_t a = cheap_answer(t, static_cast<uint32_t>(c));
        if (a == 1) {
            *out = static_cast<uint32_t>(c);
            return nullptr;
        }
        // The walk tests cheaply only, so an unknown number ends it; get_next then chooses a run
        // and tests in full.
        if (a == 2) return nullptr;
        // The stored candidate moves only when the number it names is itself read as in use.
        // Excluded numbers are stepped over without moving it, since a later get may no longer
        // exclude them.
        if (c == t->next_candidate) t->next_candidate = c >= t->maximum ? 0 : static_cast<uint32_t>(c + 1);
        if (c >= t->maximum) return nullptr;
        uint32_t n = t->next_fresh;
        if (n == 0) {
            c++;
            continue;
        }
        // Lets the table search for the next clear flag up to the fresh mark, which can skip whole
        // runs by their counts. The search may leave the current run; the number found goes round
        // the loop again for the excluded and flag tests.
        uint32_t found = 0;
        ml_error_stack *e =
            bp_cluster_table_find(t->table, static_cast<uint32_t>(c + 1), n, BP_CLUSTER_TABLE_REUSE, false, &found);
        if (e != nullptr) return e;
        // Nothing clear lies below the fresh mark. Whether to go on with fresh numbers is decided
        // by choose_run, so the walk gives up here.
        if (found == 0 || found >= n) return nullptr;
        c = found;
    }
    return nullptr;
}

}  // namespace

void bp_cluster_reuse_table_check(const bp_cluster_reuse_table_t *t) {
    if (t == nullptr) ML_FAIL("Cluster reuse table is NULL.");
    else if (t->magic1 != BP_CLUSTER_REUSE_TABLE_MAGIC1) ML_FAIL("MAG1.");
    else if (t->magic2 != BP_CLUSTER_REUSE_TABLE_MAGIC2) ML_FAIL("MAG2.");
}

ml_error_stack *bp_cluster_reuse_table_create(bp_cluster_reuse_table_t **out, bp_cluster_table_t *table, ml_log *log,
                                              const bp_settings_t *settings) {
    ML_ASSERT(out != nullptr, "pp_table should not be NULL!");
    *out = nullptr;
    // The mutex comes first because it is the one step that can fail; at that point there is
    // nothing else to free.
    ml_mutex *mutex = nullptr;
    ml_error_stack *e = bp_wrap_mutex_create(&mutex, REUSE_MUTEX_LEVEL, "cluster reuse table mutex");
    if (e != nullptr) return e;
    auto *t = new bp_cluster_reuse_table_t();
    t->magic1 = BP_CLUSTER_REUSE_TABLE_MAGIC1;
    t->mutex = mutex;
    int64_t maximum = bp_settings_get_integer(settings, BP_SETTINGS_MAX_CLUSTER_COUNT);
    // A setting outside 32 bits means no limit of its own: -1 becomes 0xFFFFFFFF.
    t->maximum = maximum < 0 || maximum > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(maximum);
    // Read from the table even when reuse is off, since fresh numbers must start above every
    // cluster it knows. Highest 500 with maximum 1000 gives next fresh 501; highest 1000 gives 0,
    // none left.
    uint32_t highest = table ? bp_cluster_table_get_highest_cluster(table) : 0;
    t->next_fresh = highest < t->maximum ? highest + 1 : 0;
    t->current = 0;
    t->next_candidate = 0;
    int64_t threshold = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD);
    t->threshold = threshold < 0 ? 0 : threshold > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(threshold);
    t->table = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) != 0 ? table : nullptr;
    t->log = log;
    t->magic2 = BP_CLUSTER_REUSE_TABLE_MAGIC2;
    *out = t;
    return nullptr;
}

ml_error_stack *bp_cluster_reuse_table_destroy(bp_cluster_reuse_table_t *t) {
    if (t == nullptr) return nullptr;
    bp_cluster_reuse_table_check(t);
    ml_error_stack *e = nullptr;
    // The cluster table must still be open here, so this object has to be destroyed before that
    // table is closed. A failed unpin does not stop the rest: the object is freed and the error
    // returned afterwards.
    if (t->table != nullptr && t->current != 0)
        e = bp_cluster_table_pin_range(t->table, t->current, t->current, BP_CLUSTER_TABLE_REUSE, 0);
    ml_mutex_destroy(t->mutex);
    t->magic1 = BP_CLUSTER_REUSE_TABLE_DEAD1;
    t->magic2 = BP_CLUSTER_REUSE_TABLE_DEAD2;
    delete t;
    return e;
}

ml_error_stack *bp_cluster_reuse_table_get_next(bp_cluster_reuse_table_t *t, const ml_range_list *excluded,
                                                uint32_t *cluster) {
    bp_cluster_reuse_table_check(t);
    *cluster = 0;
    uint32_t c = 0;
    ml_error_stack *e = nullptr;
    {
        Lock lock(t->mutex);
        if (t->table == nullptr) {
            // With reuse off the mark moves in the same locked step that reads it, so two callers
            // cannot get the same number.
            c = t->next_fresh;
            if (c != 0) {
                // This mode has no other number to offer, so an excluded one is asserted against
                // rather than skipped.
                ML_ASSERT(excluded == nullptr || !ml_range_list_contains(excluded, c, c),
                          "Next unused cluster is excluded.");
                t->next_fresh = c >= t->maximum ? 0 : c + 1;
            }
        } else {
            if (t->current == 0) e = choose_run(t, excluded);
            if (e == nullptr) e = walk(t, excluded, &c);
            if (e == nullptr && c == 0) {
                // The second choice sees the flags as they are after the walk and may land on
                // another run. If it returns an error, the loop below does not start.
                e = choose_run(t, excluded);
                for (uint64_t x = t->next_candidate; e == nullptr && x != 0 && x <= t->maximum; x++) {
                    uint32_t last = 0;
                    if (excluded_until(excluded, static_cast<uint32_t>(x), &last)) {
                        // Set to last, not last + 1, because the loop's own x++ adds the one.
                        x = last;
                        continue;
                    }
                    uint32_t a = cheap_answer(t, static_cast<uint32_t>(x));
                    // A number whose run is not in memory is tested in
                    // full: a cluster in use is never handed out.
                    if (a == 2) e = is_reusable(t, static_cast<uint32_t>(x), false, &a);
                    if (e == nullptr && a == 1) {
                        c = static_cast<uint32_t>(x);
                        break;
                    }
                }
            }
            // The number may lie above the fresh mark, for example when the numbers in between
            // were excluded, so the mark jumps past it.
            if (e == nullptr && c != 0) advance_fresh(t, c);
        }
    }
    if (e != nullptr) return e;
    if (c == 0) {
        e = ml_error_stack_create(BP_ERROR_FULL, "Internal reference: #%s.", "E857EFF4");
        ml_error_stack_push(e, "Cluster reuse table reached cluster limit.");
        ml_error_stack_push(e, "Blockpool is full.");
        return e;
    }
    *cluster = c;
    return nullptr;
}

namespace {

// Records the flag, which is the reverse of reusable, and then moves the fresh mark. If the flag
// cannot be written the mark stays where it is. The caller holds the mutex.
ml_error_stack *set_reusable_locked(bp_cluster_reuse_table_t *t, uint32_t c, bool reusable, uint32_t mode) {
    if (t->table != nullptr) {
        ml_error_stack *e = bp_cluster_table_set_flags(t->table, c, BP_CLUSTER_TABLE_REUSE, !reusable, mode);
        if (e != nullptr) return e;
        // A cluster freed behind the candidate but inside the span from the current run's start
        // pulls the candidate back, or the walk would pass it by. With current 1001 and candidate
        // 1500, freeing 1200 makes the candidate 1200.
        if (reusable && t->current <= c && c < t->next_candidate) t->next_candidate = c;
    }
    advance_fresh(t, c);
    return nullptr;
}

}  // namespace

ml_error_stack *bp_cluster_reuse_table_set_reusable(bp_cluster_reuse_table_t *t, uint32_t c, bool reusable,
                                                    uint32_t mode) {
    bp_cluster_reuse_table_check(t);
    Lock lock(t->mutex);
    return set_reusable_locked(t, c, reusable, mode);
}

// Compares the recorded state with what the caller knows and corrects a difference through
// set_reusable_locked. The test is a full one, so it may read the run from disk and return that
// error. With reuse off only the fresh mark is moved.
ml_error_stack *bp_cluster_reuse_table_verify_cluster(bp_cluster_reuse_table_t *t, uint32_t c, bool expected) {
    bp_cluster_reuse_table_check(t);
    Lock lock(t->mutex);
    if (t->table != nullptr) {
        uint32_t a = 0;
        ml_error_stack *e = is_reusable(t, c, false, &a);
        if (e != nullptr) return e;
        ML_ASSERT(a != 2, "Invalid result.");
        if ((a == 1) != expected) {
            if (a == 1)
                BP_CLUSTER_LOG(t->log, LOG_DEBUG,
                               "Cluster reuse table cluster %lu, incorrectly recorded as reusable, correcting...",
                               (unsigned long)c);
            else
                BP_CLUSTER_LOG(t->log, LOG_DEBUG,
                               "Cluster reuse table cluster %lu, incorrectly recorded as not reusable, correcting...",
                               (unsigned long)c);
            return set_reusable_locked(t, c, expected, BP_CLUSTER_TABLE_SET_PLAIN);
        }
    }
    // Also done when nothing needed correcting: a cluster that was verified no longer counts as
    // fresh.
    advance_fresh(t, c);
    return nullptr;
}

ml_error_stack *bp_cluster_reuse_table_get_is_reusable(bp_cluster_reuse_table_t *t, uint32_t c, bool cheap,
                                                       uint32_t *out) {
    bp_cluster_reuse_table_check(t);
    Lock lock(t->mutex);
    return is_reusable(t, c, cheap, out);
}

uint32_t bp_cluster_reuse_table_is_reusable_cheap(bp_cluster_reuse_table_t *t, uint32_t c) {
    bp_cluster_reuse_table_check(t);
    Lock lock(t->mutex);
    return cheap_answer(t, c);
}
