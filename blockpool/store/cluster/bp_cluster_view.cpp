// Cluster view: one operation's front end of the cluster cache (see the
// header for the invariants it keeps).
#include "blockpool/store/cluster/bp_cluster_view.h"

#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_allocator.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "common/containers/array.h"
#include "common/containers/hash_table.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"

namespace {

// Passes cluster requests on to the shared cache and keeps two records for the operation: the
// numbers of clusters it has modified, and the fill clusters it holds from the allocator. A writer
// asks for a fill cluster, which comes from the held list or from a newly allocated batch, and
// later checks it in or releases it. Check-ins and liberations that changed a cluster add its
// number to the modified set, which flush hands to the cache to be written. The view mutex guards
// the modified set and its mark, while the fill list and the current number are used without it.
// The held fill clusters must be returned before the view is destroyed.
constexpr uint32_t STAT_CHECKOUT_THIN_SUCCESS = 163;
constexpr uint32_t STAT_CHECKOUT_THIN_MATCH = 164;
constexpr uint32_t STAT_CHECKOUT_THIN_NOT_THIN = 165;
constexpr uint32_t STAT_CHECKOUT_THIN_COLLISION = 166;
constexpr uint32_t STAT_CHECKOUT_THIN_ERROR = 167;
constexpr uint32_t STAT_CLUSTER_REUSE_ALLOC_COUNT = 529;
constexpr uint32_t CLUSTER_TABLE_PLAIN_CHANGE = 0x7C21923D;
// Serves both as the floor of the prune threshold and as the initial size of the modified set.
constexpr uint64_t MODIFIED_SET_MINIMUM = 1000;

ml_error_stack *keep_first(ml_error_stack *first, ml_error_stack *second) {
    return ml_error_stack_keep_first(first, second);
}

// The array must have been created with elements of uint32_t size, as the fill, batch and accepted
// arrays here are.
uint32_t number_at(const array *a, uint64_t i) { return *static_cast<const uint32_t *>(array_get(a, i)); }

// Copies the numbers out, so the result stays valid when the array is cleared or changed
// afterwards.
std::vector<uint32_t> numbers_of(const array *a) {
    std::vector<uint32_t> v(array_get_length(a));
    for (uint64_t i = 0; i < v.size(); i++) v[i] = number_at(a, i);
    return v;
}

// Callers use the result without a null check, so the allocator must exist before any fill cluster
// work starts. bp_cluster_view_update_cluster_flags opens the cache before it comes here.
bp_cluster_allocator_t *allocator_of(bp_cluster_view_t *view) {
    bp_cluster_allocator_t *a = bp_cluster_cache_get_allocator(view->cache);
    ML_ASSERT(a != nullptr, "Cluster allocator must be created at this point.");
    return a;
}

// Under the view mutex (release-fill-cluster included, see there). Clean
// clusters are pruned once the set reaches its threshold; when pruning
// frees too little the threshold doubles.
void record_modified(bp_cluster_view_t *view, uint32_t number) REQUIRES(view->mutex) {
    // The test runs before the insertion, so a threshold of 1000 lets the set grow to 1000 entries
    // and the next call prunes. If 400 remain, the threshold stays; if all 1000 are still dirty,
    // it becomes 2000, which spares the following calls a full scan each.
    if (hash_table_get_count(view->modified) >= view->prune_threshold) {
        uint64_t index = 0;
        hash_table_iterate_first(view->modified, &index);
        while (const void *key = hash_table_iterate_next(view->modified, &index, nullptr)) {
            const uint32_t n = *static_cast<const uint32_t *>(key);
            // Only a cluster that is not clean has to stay for the next flush.
            if (!bp_cluster_cache_is_cluster_clean(view->cache, n)) continue;
            // The removal keeps the iteration on the entries not yet seen
            // (one that the backward shift moves may be seen twice).
            const uint32_t copy = n;
            bool removed = hash_table_remove_iterating(view->modified, &copy, &index);
            ML_ASSERT(removed, "The entry in the hash table has just disappeared.");
        }
        if (hash_table_get_count(view->modified) >= view->prune_threshold) view->prune_threshold *= 2;
    }
    // The table is used as a set with no values, so a cluster modified repeatedly keeps a single
    // entry.
    hash_table_put(view->modified, &number, nullptr);
    // Flush returns early while this mark is 0, so it has to be set along with the insertion,
    // under the same mutex.
    view->modified_mark = 1;
}

// The view's current fill cluster needs only room and sound blocklets; any
// other candidate must be reusable as a whole.
bool is_usable(const bp_cluster_view_t *view, const bp_cluster_t *cluster) {
    // The current cluster is one this view is already filling, so the test for reuse as a whole is
    // not applied to it. It drops out once it is full or has corrupt blocklets.
    if (bp_cluster_get_number(cluster) == view->current)
        return !bp_cluster_is_full(cluster) && !bp_cluster_has_corrupt_blocklets(cluster);
    return bp_cluster_is_reusable(cluster);
}

// Gives the whole fill list back to the allocator and closes its clusters in the journal, if there
// is one. An empty list is left alone, and the result is null in either case.
ml_error_stack *return_unused(bp_cluster_view_t *view, ml_log *ctx) {
    if (array_get_length(view->fill) == 0) return nullptr;
    // The allocator is told the current number along with the list, so current may be reset only
    // after this call.
    bp_cluster_allocator_return_clusters(allocator_of(view), view->current, view->fill, true);
    view->current = 0;
    // The numbers are copied for the journal before the list is cleared below.
    if (view->journal != nullptr) bp_session_journal_close_clusters(view->journal, ctx, numbers_of(view->fill));
    array_clear(view->fill);
    return nullptr;
}

// Gives one checked-out candidate up: not reusable for the allocator, its
// number back without the pending stack, checked in to be written now and
// dropped from the array. Every step is made; the first error is returned.
ml_error_stack *remove_fill_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster, array *numbers,
                                    bool journal) {
    // The number is read first because the cluster is checked in further down and must not be
    // touched after that.
    const uint32_t number = bp_cluster_get_number(cluster);
    uint64_t at = 0;
    while (at < array_get_length(numbers) && number_at(numbers, at) != number) at++;
    ML_ASSERT(at < array_get_length(numbers), "Cluster %u is not in cluster array.", number);
    bp_cluster_allocator_t *allocator = allocator_of(view);
    // The cluster is marked as not reusable before its number is released, so that the allocator
    // does not get back a number it still takes for a reusable one.
    ml_error_stack *e = bp_cluster_allocator_update_reusable(allocator, number, false, CLUSTER_TABLE_PLAIN_CHANGE);
    bp_cluster_allocator_release_cluster(allocator, number, false);
    // A current number left in place would let is_usable apply its milder test to a cluster the
    // view no longer holds.
    if (view->current == number) view->current = 0;
    e = keep_first(e, bp_cluster_cache_put_cluster(view->cache, cluster, BP_CLUSTER_PUT_WRITE_NOW));
    // The caller passes journal as false for numbers that have not been opened there yet.
    if (journal && view->journal != nullptr) bp_session_journal_close_cluster(view->journal, ctx, number);
    if (at < array_get_length(numbers)) array_remove(numbers, at);
    return e;
}

// A check-out or completion that failed while picking: the cluster (if
// one came back) is checked in and the first error returned.
ml_error_stack *pick_failed(bp_cluster_view_t *view, ml_log *ctx, ml_error_stack *e, bp_cluster_t *cluster) {
    // The check-in error, if there is one, ranks behind the error that led here, since keep_first
    // gets the earlier one first.
    if (cluster != nullptr) e = keep_first(e, bp_cluster_cache_put_cluster(view->cache, cluster, 0));
    bp_statistics_add(view->statistics, ctx, STAT_CHECKOUT_THIN_ERROR, 1);
    return e;
}

// Tries the candidates in array order (see the header of the module for
// the rules); rejected ones leave the array, skipped ones stay.
ml_error_stack *pick_reusable(bp_cluster_view_t *view, ml_log *ctx, const bp_parsed_blocklet *blocklet, bool match,
                              array *candidates, bool journal, bp_cluster_t **out, bool *matched) {
    *out = nullptr;
    *matched = false;
    const uint8_t *hash = bp_blocklet_hash_data(&blocklet->hash);
    const uint64_t key = bp_parsed_blocklet_hash_key(blocklet);
    // With thin checkout the first look at a candidate asks for referenced data only. A candidate
    // that is about to be taken is therefore completed below and then judged again.
    const uint32_t flags = view->thin_checkout != 0 ? uint32_t(BP_CLUSTER_GET_REFERENCED_ONLY) : 0u;
    uint64_t i = 0;
    // A null result with *out still null means that no candidate was suitable, and the caller goes
    // on to allocate. The index moves only past skipped entries: with {5, 8, 9}, a collision in 5
    // moves it to 1, and rejecting 8 leaves {5, 9} with the index still at 1, which is now 9.
    while (i < array_get_length(candidates)) {
        const uint32_t number = number_at(candidates, i);
        bp_cluster_t *c = nullptr;
        ml_error_stack *e = bp_cluster_cache_get_cluster_no_budget(view->cache, ctx, number, flags, &c);
        if (e != nullptr) return pick_failed(view, ctx, e, c);
        bool reject = false;
        // A cluster that already holds the wanted hash is taken without the is_usable test, so it
        // may be full. The caller learns from *matched that the blocklet was found and which rule
        // the cluster satisfies.
        if (match && !bp_cluster_has_corrupt_blocklets(c) && bp_cluster_find_blocklet(c, hash) >= 0) {
            e = bp_cluster_cache_complete_cluster(view->cache, ctx, c);
            if (e != nullptr) return pick_failed(view, ctx, e, c);
            // Corruption is tested again because the state seen before completion may no longer
            // hold. A cluster that fails here is rejected although the hash was found in it.
            if (!bp_cluster_has_corrupt_blocklets(c)) {
                bp_statistics_add(view->statistics, ctx, STAT_CHECKOUT_THIN_MATCH, 1);
                *matched = true;
                *out = c;
                return nullptr;
            }
            reject = true;
        } else if (is_usable(view, c) && bp_cluster_find_blocklet_key(c, key) >= 0) {
            // Another blocklet under the same key: this one cannot go here,
            // but the cluster stays a fill cluster for later blocklets.
            bp_statistics_add(view->statistics, ctx, STAT_CHECKOUT_THIN_COLLISION, 1);
            e = bp_cluster_cache_put_cluster(view->cache, c, 0);
            // The cluster has already been handed back at this point, so the error is returned
            // directly and not through pick_failed, which would check it in a second time.
            if (e != nullptr) return e;
            i++;
            continue;
        } else if (is_usable(view, c)) {
            e = bp_cluster_cache_complete_cluster(view->cache, ctx, c);
            if (e != nullptr) return pick_failed(view, ctx, e, c);
            // Completion can change what is known about the cluster, so room and soundness are
            // judged once more before it is handed out.
            if (is_usable(view, c)) {
                bp_statistics_add(view->statistics, ctx, STAT_CHECKOUT_THIN_SUCCESS, 1);
                *out = c;
                return nullptr;
            }
            reject = true;
        } else {
            reject = true;
        }
        ML_ASSERT(reject, "A candidate was neither taken nor rejected.");
        bp_statistics_add(view->statistics, ctx, STAT_CHECKOUT_THIN_NOT_THIN, 1);
        // This checks the cluster in and takes its number out of the array, which brings the next
        // candidate to the same index.
        e = remove_fill_cluster(view, ctx, c, candidates, journal);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// Empties the modified set into a list. The mark is left to the caller, which has to adjust it
// before letting go of the mutex.
std::vector<uint32_t> take_modified(bp_cluster_view_t *view) REQUIRES(view->mutex) {
    std::vector<uint32_t> list;
    list.reserve(hash_table_get_count(view->modified));
    uint64_t index = 0;
    hash_table_iterate_first(view->modified, &index);
    while (const void *key = hash_table_iterate_next(view->modified, &index, nullptr))
        list.push_back(*static_cast<const uint32_t *>(key));
    hash_table_clear(view->modified);
    return list;
}

}  // namespace

// Entry points that receive a view call this before they touch its fields. Both magics have to
// match, so a view that is not fully built or is marked dead does not pass.
void bp_cluster_view_check(const bp_cluster_view_t *view) {
    ML_ASSERT(view != nullptr, "Cluster view is NULL.");
    ML_ASSERT(view->magic1 == BP_CLUSTER_VIEW_MAGIC1, "Magic1.");
    ML_ASSERT(view->magic2 == BP_CLUSTER_VIEW_MAGIC2, "Magic2.");
}

// The view is not shared until it is returned, nor once it is destroyed:
// neither takes its mutex.
ml_error_stack *bp_cluster_view_create(bp_cluster_view_t **out, ml_log *, bp_cluster_cache_t *cache,
                                       const bp_settings_t *settings, bp_statistics_t *statistics,
                                       bp_states_t *states, bp_session_journal_t *journal) NO_THREAD_SAFETY_ANALYSIS {
    *out = nullptr;
    // The mutex comes first because its creation can fail; at this point nothing else has been
    // allocated that would need to be undone.
    ml_mutex *mutex = ml_mutex_create("cluster view mutex", false, BP_CLUSTER_VIEW_MUTEX_LEVEL);
    if (mutex == nullptr) return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Failed to create mutex.");
    auto *v = new bp_cluster_view_t();
    v->magic1 = BP_CLUSTER_VIEW_MAGIC1;
    v->cache = cache;
    v->statistics = statistics;
    v->journal = journal;
    // The count is widened before use in the 64-bit product. A header cache count of 300 gives
    // 600, which is raised to 1000, while 800 gives 1600.
    uint64_t threshold = 2 * uint64_t(bp_cluster_cache_header_cache_count(settings, states));
    v->prune_threshold = threshold < MODIFIED_SET_MINIMUM ? MODIFIED_SET_MINIMUM : threshold;
    v->mutex = mutex;
    v->modified = hash_table_create(HASH_TABLE_LINEAR, MODIFIED_SET_MINIMUM, sizeof(uint32_t), 0);
    int64_t batch = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT);
    // A setting of zero or less becomes a batch of one, so each allocation still asks for at least
    // one cluster.
    v->batch_size = batch > 0 ? uint64_t(batch) : 1;
    v->fill = array_create_with_minimum(sizeof(uint32_t), 2 * v->batch_size);
    v->current = 0;
    v->modified_mark = 0;
    // Read once here, as is rcvol_active below; later changes to the settings or states do not
    // reach an existing view.
    v->thin_checkout = bp_settings_get_integer(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    v->rcvol_active = states != nullptr && bp_states_rcvol_preparing_or_rebuilding(states);
    // Written last, so that a view passes bp_cluster_view_check only when its other fields are
    // set.
    v->magic2 = BP_CLUSTER_VIEW_MAGIC2;
    *out = v;
    return nullptr;
}

void bp_cluster_view_destroy(bp_cluster_view_t *view) NO_THREAD_SAFETY_ANALYSIS {
    bp_cluster_view_check(view);
    // Clusters still on the list would remain allocated with no one left to return them. Modified
    // numbers are not checked here: they are dropped with the table and nothing is written, so a
    // flush has to come before.
    ML_ASSERT(array_get_length(view->fill) == 0, "Clusters are still allocated.");
    hash_table_destroy(view->modified);
    array_destroy(view->fill);
    ml_mutex_destroy(view->mutex);
    view->magic1 = BP_CLUSTER_VIEW_DEAD1;
    view->magic2 = BP_CLUSTER_VIEW_DEAD2;
    delete view;
}

// Writes the clusters modified so far and returns the fill clusters. The set is taken under the
// mutex but written without it, so other threads can record changes in the meantime; those wait
// for the next flush.
ml_error_stack *bp_cluster_view_flush(bp_cluster_view_t *view, ml_log *ctx) {
    bp_cluster_view_check(view);
    std::vector<uint32_t> list;
    {
        ml_mutex_hold l(view->mutex);
        // Without recorded changes the function ends here and the fill clusters stay held. A
        // caller that is about to destroy the view then needs bp_cluster_view_return_fill_clusters
        // as well.
        if (view->modified_mark == 0) {
            ML_ASSERT(hash_table_get_count(view->modified) == 0, "There should be no unmodified clusters.");
            return nullptr;
        }
        list = take_modified(view);
        view->modified_mark = 0;
    }
    ml_error_stack *e = return_unused(view, ctx);
    ml_error_stack *written = bp_cluster_cache_flush_clusters(view->cache, ctx, list);
    // The journal lets go of the clusters only after the cache has written them without error.
    // After a failure it keeps them, just as the numbers go back into the set below.
    if (written == nullptr && view->journal != nullptr) bp_session_journal_release_clusters(view->journal, list);
    const bool failed = written != nullptr;
    e = keep_first(e, written);
    ml_mutex_hold l(view->mutex);
    if (failed) {
        // Not known to be on disk: the next flush (a retried commit) writes
        // them again and waits for them.
        for (uint32_t n : list) hash_table_put(view->modified, &n, nullptr);
    }
    // Computed from the set and not simply cleared, because numbers may have been added during the
    // write or put back after a failure. Both must keep the next flush from returning early.
    view->modified_mark = hash_table_get_count(view->modified) != 0;
    return e;
}

ml_error_stack *bp_cluster_view_open_cache(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_ensure_open(view->cache);
}

// Passes no budget to the cache, in contrast to the variant below. The cluster is checked out
// until it is put back, and a change to it is recorded only if that happens through the view.
ml_error_stack *bp_cluster_view_get_cluster(bp_cluster_view_t *view, ml_log *ctx, uint32_t number, uint32_t flags,
                                            bp_cluster_t **out) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_cluster_no_budget(view->cache, ctx, number, flags, out);
}

ml_error_stack *bp_cluster_view_get_cluster_with_budget(bp_cluster_view_t *view, ml_log *ctx,
                                                        bp_blob_budget_t *budget, uint32_t number, uint32_t flags,
                                                        bp_cluster_t **out) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_cluster(view->cache, ctx, budget, number, flags, out);
}

ml_error_stack *bp_cluster_view_put_cluster(bp_cluster_view_t *view, bp_cluster_t *cluster, uint32_t flags) {
    bp_cluster_view_check(view);
    // Number and modified state are read while the cluster is still checked out, since the put
    // gives it up. The number is recorded even when the put fails, so a later flush still covers
    // the change.
    const uint32_t number = bp_cluster_get_number(cluster);
    const bool modified = bp_cluster_is_modified(cluster);
    ml_error_stack *e = bp_cluster_cache_put_cluster(view->cache, cluster, flags);
    if (modified) {
        ml_mutex_hold l(view->mutex);
        record_modified(view, number);
    }
    return e;
}

ml_error_stack *bp_cluster_view_liberate_cluster(bp_cluster_view_t *view, const bp_cluster_liberation_filter_t *filter,
                                                 ml_log *ctx, uint32_t number, bp_statistics_t *statistics,
                                                 bool keep, bool *modified, bool *cached) {
    bp_cluster_view_check(view);
    // A local flag is used because modified may be null, while the view has to know about a change
    // in any case. The change is recorded even if the liberation also returned an error.
    bool changed = false;
    ml_error_stack *e =
        bp_cluster_cache_liberate_cluster(view->cache, filter, ctx, number, statistics, keep, &changed, cached);
    if (changed) {
        ml_mutex_hold l(view->mutex);
        record_modified(view, number);
    }
    if (modified != nullptr) *modified = changed;
    return e;
}

ml_error_stack *bp_cluster_view_complete_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_complete_cluster(view->cache, ctx, cluster);
}

ml_error_stack *bp_cluster_view_compact_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster,
                                                uint64_t *freed, bool *done) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_compact_cluster(view->cache, ctx, cluster, freed, done);
}

ml_error_stack *bp_cluster_view_check_cluster_body(bp_cluster_view_t *view, ml_log *ctx,
                                                   bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                   bool check_compressed, bool *corrupt) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_check_cluster_body(view->cache, ctx, context, cluster, check_compressed, corrupt);
}

ml_error_stack *bp_cluster_view_get_blocklets_data(bp_cluster_view_t *view, ml_log *ctx,
                                                   bp_cluster_context_t *context, bp_cluster_t *cluster,
                                                   uint64_t decompress_set, array *requests) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_blocklets_data(view->cache, ctx, context, cluster, decompress_set, requests);
}

ml_error_stack *bp_cluster_view_quarantine_header_entry(bp_cluster_view_t *view, ml_quarantine_event *event,
                                                        uint32_t number, ml_log *ctx) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_quarantine_header_entry(view->cache, event, number, ctx);
}

ml_error_stack *bp_cluster_view_delete_temporary_body(bp_cluster_view_t *view, ml_log *ctx, uint32_t number) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_delete_temporary_body(view->cache, ctx, number);
}

uint32_t bp_cluster_view_find_cached_clusters(bp_cluster_view_t *view, bp_statistics_t *statistics,
                                              const uint8_t *hash, std::vector<uint32_t> *out) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_find_cached_clusters(view->cache, statistics, hash, out);
}

// Finds a cluster for the blocklet, first among the held fill clusters and then in fresh batches
// until one is suitable. On success the cluster is checked out to the caller, becomes the current
// one and stays on the fill list until it is released or the list is returned. On failure *out is
// null.
ml_error_stack *bp_cluster_view_get_fill_cluster(bp_cluster_view_t *view, ml_log *ctx,
                                                 const bp_parsed_blocklet *blocklet, bool match, bp_cluster_t **out,
                                                 bool *matched) {
    bp_cluster_view_check(view);
    *out = nullptr;
    *matched = false;
    bp_cluster_t *picked = nullptr;
    ml_error_stack *e = nullptr;
    if (array_get_length(view->fill) > 0) {
        // These clusters are already open in the journal, so a rejected one is closed there too.
        // An error leaves the remaining fill clusters on the list.
        e = pick_reusable(view, ctx, blocklet, match, view->fill, true, &picked, matched);
        if (e != nullptr) return e;
    }
    if (picked == nullptr) {
        bp_cluster_allocator_t *allocator = allocator_of(view);
        // Collects the numbers that survive from each batch. They join the fill list only when the
        // picking and the journal have both succeeded, so an error can return them as a group.
        array *accepted = array_create(sizeof(uint32_t));
        array *batch = array_create(sizeof(uint32_t));
        // A batch can end without a pick, for instance when each candidate collides on the key or
        // is rejected. Its surviving numbers are kept for later blocklets and another batch is
        // requested.
        while (picked == nullptr && e == nullptr) {
            array_clear(batch);
            uint32_t resume = 0;
            e = bp_cluster_allocator_allocate(allocator, uint32_t(view->batch_size), &resume, batch);
            if (e != nullptr) break;
            // The allocator may name a cluster to resume. It is made current before the picking,
            // so that is_usable applies the milder test to it, and it goes to the front so that it
            // is tried first.
            if (resume != 0) {
                view->current = resume;
                array_insert(batch, 0, &resume);
            }
            // An empty batch would offer no candidate and the loop could repeat without progress.
            ML_ASSERT(array_get_length(batch) > 0, "Cluster allocator did not allocate us any clusters.");
            // Rejected numbers of a fresh batch were never opened in the
            // journal, so they are not closed there either.
            e = pick_reusable(view, ctx, blocklet, match, batch, false, &picked, matched);
            // Appended even after an error, so that the cleanup below also returns the numbers of
            // the failing batch. If {10, 11, 12, 13} was allocated, 10 rejected and 11 picked,
            // then 11, 12 and 13 are added to accepted.
            array_append_array(batch, accepted);
        }
        // The journal has to accept the clusters before they join the fill list, because later
        // removals from that list close them in the journal.
        if (e == nullptr && view->journal != nullptr)
            e = bp_session_journal_open_clusters(view->journal, ctx, numbers_of(accepted));
        if (e == nullptr) {
            array_append_array(accepted, view->fill);
        } else {
            if (array_get_length(accepted) > 0) {
                // Covers the batches gathered before a failed allocation as well as those the
                // journal refused. The current number goes along and is then reset, since the view
                // gives these clusters up.
                bp_cluster_allocator_return_clusters(allocator, view->current, accepted, true);
                view->current = 0;
            }
            // The picked cluster is still checked out here and would otherwise never be checked
            // in, as the caller gets no pointer to it.
            if (picked != nullptr) e = keep_first(e, bp_cluster_cache_put_cluster(view->cache, picked, 0));
            picked = nullptr;
            *matched = false;
        }
        array_destroy(batch);
        array_destroy(accepted);
        if (e != nullptr) return e;
    }
    // A match only needs to be free of corrupt blocklets, as it may have been taken while full.
    // Any other pick must still have room for the blocklet.
    if (*matched)
        ML_ASSERT(!bp_cluster_has_corrupt_blocklets(picked), "Cluster is corrupt!");
    else
        ML_ASSERT(is_usable(view, picked), "Cluster is not reusable!");
    // From now on is_usable judges this cluster by room and soundness alone, so the next call can
    // continue to fill it.
    view->current = bp_cluster_get_number(picked);
    bp_statistics_add_bucketed(view->statistics, ctx, BP_STAT_CLUSTER_REUSE_REFERENCED,
                               bp_cluster_get_referenced_length(picked), 1);
    bp_statistics_add_bucketed(view->statistics, ctx, BP_STAT_CLUSTER_REUSE_TRUNCATE,
                               bp_cluster_get_referenced_end(picked), 1);
    bp_statistics_add(view->statistics, ctx, STAT_CLUSTER_REUSE_ALLOC_COUNT, 1);
    *out = picked;
    return nullptr;
}

// Takes a cluster the caller has checked out off the fill list and requests that it be written
// now. The cluster must be on that list, and the pointer must not be used afterwards.
ml_error_stack *bp_cluster_view_release_fill_cluster(bp_cluster_view_t *view, ml_log *ctx, bp_cluster_t *cluster) {
    bp_cluster_view_check(view);
    const uint32_t number = bp_cluster_get_number(cluster);
    // Read before the removal, which checks the cluster in. A modified cluster is recorded
    // although an immediate write was requested, so the next flush includes it unless pruning
    // finds it clean first.
    const bool modified = bp_cluster_is_modified(cluster);
    ml_error_stack *e = remove_fill_cluster(view, ctx, cluster, view->fill, true);
    if (modified) {
        // Other threads of the operation may be putting clusters meanwhile.
        ml_mutex_hold l(view->mutex);
        record_modified(view, number);
    }
    return e;
}

ml_error_stack *bp_cluster_view_return_fill_clusters(bp_cluster_view_t *view, ml_log *ctx) {
    bp_cluster_view_check(view);
    return return_unused(view, ctx);
}

uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_cluster_count(view->cache);
}

uint32_t bp_cluster_view_get_highest_cluster_number(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_highest_cluster_number(view->cache);
}

bp_cluster_cache_t *bp_cluster_view_get_cache(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return view->cache;
}

ml_error_stack *bp_cluster_view_find_header_entry(bp_cluster_view_t *view, uint32_t number, uint32_t *slot) {
    bp_cluster_view_check(view);
    *slot = 0;
    // The header log is fetched only once the cache is open; if opening fails, the slot stays 0.
    ml_error_stack *e = bp_cluster_cache_ensure_open(view->cache);
    if (e != nullptr) return e;
    *slot = bp_cluster_header_log_find_cluster(bp_cluster_cache_get_header_log(view->cache), number);
    return nullptr;
}

uint64_t bp_cluster_view_get_memory_usage(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_memory_usage(view->cache);
}

uint64_t bp_cluster_view_get_cache_counts(bp_cluster_view_t *view, uint64_t *pool_objects, bool *index_full) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_counts(view->cache, pool_objects, index_full);
}

uint64_t bp_cluster_view_get_cache_index_count(bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    return bp_cluster_cache_get_index_count(view->cache);
}

ml_error_stack *bp_cluster_view_test_flags(bp_cluster_view_t *view, uint32_t number, uint8_t flags, bool all,
                                           bool *out) {
    bp_cluster_view_check(view);
    *out = false;
    // The cluster table belongs to the opened cache, so opening comes first and a failure leaves
    // *out false.
    ml_error_stack *e = bp_cluster_cache_ensure_open(view->cache);
    if (e != nullptr) return e;
    return bp_cluster_table_test_flags(bp_cluster_cache_get_cluster_table(view->cache), number, flags, all, out);
}

ml_error_stack *bp_cluster_view_get_metadata_disk_usage(bp_cluster_view_t *view, uint64_t *bytes) {
    bp_cluster_view_check(view);
    *bytes = 0;
    // The total covers the cluster table and the header log, not the cluster bodies. It stays 0
    // when the cache cannot be opened.
    ml_error_stack *e = bp_cluster_cache_ensure_open(view->cache);
    if (e != nullptr) return e;
    *bytes = bp_cluster_table_get_disk_size(bp_cluster_cache_get_cluster_table(view->cache)) +
             bp_cluster_header_log_get_disk_size(bp_cluster_cache_get_header_log(view->cache));
    return nullptr;
}

bool bp_cluster_view_is_rcvol_active(const bp_cluster_view_t *view) {
    bp_cluster_view_check(view);
    // Reports the state found when the view was created, so the answer does not change during the
    // view's life.
    return view->rcvol_active != 0;
}

// Brings the table's flags into line with those of the cluster header, which is taken as the
// truth. The first error ends the work, and flags handled before it keep their corrections.
ml_error_stack *bp_cluster_view_update_cluster_flags(bp_cluster_view_t *view, bp_cluster_t *cluster, ml_log *ctx) {
    bp_cluster_view_check(view);
    ml_error_stack *e = bp_cluster_cache_ensure_open(view->cache);
    if (e != nullptr) return e;
    const uint32_t number = bp_cluster_get_number(cluster);
    const uint8_t flags = bp_cluster_get_cluster_flags(cluster);
    // Bit 0x01 has the opposite sense and goes through the allocator: header flags of 0x05 have it
    // set, so the cluster is not reusable. Of the bits in the loop below, 0x04 is then expected
    // set and 0x02, 0x08 and 0x10 clear.
    e = bp_cluster_allocator_correct_reusable(allocator_of(view), number, (flags & 0x01) == 0);
    if (e != nullptr) return e;
    bp_cluster_table_t *table = bp_cluster_cache_get_cluster_table(view->cache);
    for (uint8_t flag : {uint8_t(0x02), uint8_t(0x04), uint8_t(0x08), uint8_t(0x10)}) {
        const bool value = (flags & flag) != 0;
        bool changed = false;
        e = bp_cluster_table_check_flag(table, number, flag, value, &changed);
        if (e != nullptr) return e;
        // The message names the old table state, which is the opposite of the header's value: a
        // flag set in the header was stale as clear.
        if (changed)
            ml_log_printf(ctx, ml_log_level::Debug, __FILE__, __func__, __LINE__,
                          "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. "
                          "Correcting. Internal reference #%s.",
                          number, bp_cluster_flags_name(flag), value ? "clear" : "set", "7916F0E2");
    }
    return nullptr;
}
