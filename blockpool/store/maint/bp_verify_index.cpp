// Index verification (see the header file): the cycle walk, the cluster
// header links, the index entry links and the repopulation, each on the
// verify thread with its own progress.
#include "blockpool/store/maint/bp_verify_index.h"

#include <signal.h>
#include <string.h>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"

namespace {

#define VI_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Pairs with end(): the returned progress is already started, and each verification below passes
// it, with its final error, to end(), on its failure paths too.
ml_progress *begin(const bp_verify_context_t *c, ml_log *log, const char *what, uint64_t total) {
    ml_progress *p = bp_progress_create(log, what, total, c->observe);
    bp_progress_start(p);
    return p;
}

void end(ml_progress *p, ml_error_stack *e) {
    bp_progress_finish(p, e);
    bp_progress_destroy(p);
}

uint32_t highest(const bp_verify_context_t *c) { return bp_cluster_view_get_highest_cluster_number(c->view); }

uint32_t hash_width(const bp_verify_context_t *c) {
    return uint32_t(bp_settings_get_hash_width(c->blockpool->settings));
}

// Checks the held cluster in (when there is one) and keeps the first error.
ml_error_stack *release(const bp_verify_context_t *c, bp_cluster_t **held, ml_error_stack *e) {
    // The error passed in wins over one from the check-in, so a failure in the middle of a step is
    // not hidden by the cleanup that follows it.
    if (*held != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(c->view, *held, 0));
    *held = nullptr;
    return e;
}

// Whether the checked-out cluster holds the blocklet in a slot that is
// indexed.
bool indexes_blocklet(bp_cluster_t *cluster, const uint8_t *hash) {
    // A negative slot means the cluster does not hold the hash. Slot 0 is a valid find, hence the
    // test for >= 0.
    const int64_t slot = bp_cluster_find_blocklet(cluster, hash);
    return slot >= 0 && !(bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(cluster), uint32_t(slot)) &
                          BP_CLUSTER_BLOCKLET_NOT_INDEXED);
}

// Test builds fail (or kill the process at) an index repair here.
ml_error_stack *repair_point(const char *format, uint32_t number) {
    uint64_t injected = 0;
    // Without the failure point set this returns NULL and the repair goes on. When set, it either
    // kills the process or returns an error built from the format, which must take one unsigned
    // number.
    if (!ml_failure_point_is_set(&injected, "VERIFY_INDEX_REPAIR")) return nullptr;
    if (injected == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, format, number);
}

}  // namespace

// Returns the hashes packed end to end, w bytes each, as a copy, so callers can go on using them
// after the cluster is checked in. With all false, slots marked as not indexed are left out and
// only those of unknown index state are decided anew. With all true every slot is decided anew, so
// a slot marked as not indexed can come back into the result. Either way the cluster's flags may
// change, so it must be checked out.
std::vector<uint8_t> bp_verify_cluster_index_hashes(const bp_verify_context_t *context, bp_cluster_t *cluster,
                                                    bool all) {
    const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(cluster);
    const uint32_t w = hash_width(context);
    std::vector<uint8_t> out;
    const uint32_t n = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t slot = 0; slot < n; slot++) {
        const uint32_t flags = bp_cluster_blocklets_get_flags(t, slot);
        const uint8_t *hash = bp_cluster_blocklets_get_hash(t, slot);
        if (!all && (flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED)) continue;
        if (all || (flags & BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN)) {
            const bool skip = (flags & BP_CLUSTER_BLOCKLET_SKIPPED_DEDUPE) != 0 ||
                              bp_index_is_hash_skipped(context->index, hash);
            // The flag is written only when it disagrees with the decision, so a cluster whose
            // flags already agree is not marked modified here.
            if (skip != ((flags & BP_CLUSTER_BLOCKLET_NOT_INDEXED) != 0)) {
                bp_cluster_set_blocklet_flags(cluster, slot, BP_CLUSTER_BLOCKLET_NOT_INDEXED, skip);
                bp_cluster_set_modified(cluster, 0x02);
            }
            if (skip) continue;
        }
        out.insert(out.end(), hash, hash + w);
    }
    return out;
}

// Locks the cycle for a hash without ever waiting for it while a cluster is held. Waiting with the
// cluster checked out could deadlock against a thread that holds the cycle and wants the cluster,
// as the entry link check below does. On success the lock is held, but *held may have become NULL,
// and a caller that still needs the cluster must check it out again.
ml_error_stack *bp_verify_lock_index_for_cluster(const bp_verify_context_t *context, ml_log *log,
                                                 bp_cluster_t **held, const uint8_t *hash, bp_cycle_lock *lock) {
    if (bp_cycle_lock_is_locked(lock))
        return ml_error_stack_create(BP_ERROR_LOGIC, "Cycle lock object must not be locked.");
    if (*held != nullptr) {
        if (bp_index_try_lock_blocklet(context->index, lock, hash)) return nullptr;
        ml_error_stack *e = release(context, held, nullptr);
        // A failed check-in returns before the blocking lock is taken, so on this error the caller
        // has neither a cluster to release nor a cycle to unlock.
        if (e != nullptr) return e;
    }
    bp_index_lock_blocklet(context->index, log, lock, hash);
    return nullptr;
}

ml_error_stack *bp_verify_index_cycles(const bp_verify_context_t *context, ml_log *log) {
    bp_index *index = context->index;
    const uint32_t top = highest(context);
    const uint32_t cycles = bp_index_get_cycle_count(index);
    // Progress is reported by cycle number, counted from 0, so 8 cycles give a total of 7. The
    // test keeps an index without cycles from wrapping the unsigned subtraction.
    ml_progress *p = begin(context, log, "Verifying index", cycles > 0 ? cycles - 1 : 0);
    ml_error_stack *e = nullptr;
    // The cycle count is read again on each pass instead of using the copy above, so the walk
    // follows a count that changes while no cycle is locked.
    for (uint32_t n = 0; n < bp_index_get_cycle_count(index) && e == nullptr; n++) {
        bp_cycle_lock lock;
        bp_index_lock_cycle(index, &lock, n);
        bool fixed = false;
        e = bp_index_verify_cycle(index, log, &lock, top, &fixed);
        // Unlocked before the error is looked at, and before the progress call, so neither a
        // failure nor a cancel leaves the cycle locked.
        bp_index_unlock(index, log, &lock);
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, n);
    }
    end(p, e);
    return e;
}

// Looks up each indexed blocklet of one cluster in the index and adds the links that are missing.
// *fixed is set once at least one link was added, and it stays set if a later blocklet fails, so
// callers should look at it even on error.
ml_error_stack *bp_verify_cluster_links(const bp_verify_context_t *context, ml_log *log, uint32_t cluster,
                                        bool stop_at_first_linked, bool *fixed) {
    *fixed = false;
    bp_cluster_t *held = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(context->view, log, cluster, 0, &held);
    if (e != nullptr) return e;
    const std::vector<uint8_t> hashes = bp_verify_cluster_index_hashes(context, held, false);
    const uint32_t w = hash_width(context);
    const bp_blocklet_matcher_context_t matcher{context->index, context->blockpool->statistics, w};
    // The test of w comes first because it guards the division. With w = 20 and 60 bytes of hashes
    // the loop runs for i = 0, 1 and 2.
    for (size_t i = 0; w != 0 && i < hashes.size() / w && e == nullptr; i++) {
        const uint8_t *hash = hashes.data() + i * w;
        bp_cycle_lock lock;
        e = bp_verify_lock_index_for_cluster(context, log, &held, hash, &lock);
        if (e != nullptr) break;
        // A cluster given back while the cycle was waited for may have
        // changed since its hashes were read (compacted for reuse after
        // removals, its links deleted, filled again): it is checked out again
        // under the cycle lock, and only a blocklet it holds and indexes now
        // is linked.
        bool holds = true;
        if (held == nullptr) e = bp_cluster_view_get_cluster(context->view, log, cluster, 0, &held);
        if (e == nullptr) holds = indexes_blocklet(held, hash);
        bool found = false;
        // The matcher gets the addresses of both the held cluster and the lock, so neither should
        // be assumed unchanged after the call. The release at the end copes with a NULL cluster.
        if (e == nullptr && holds)
            e = bp_blocklet_matcher_find_for_verify(&matcher, context->view, log, cluster, hash, &held, &lock, &found);
        if (e == nullptr && holds && !found) {
            // The failure point sits before the index is changed, so an injected error leaves the
            // link missing and *fixed unset for this blocklet.
            e = repair_point("Error adding index links to cluster %u.", cluster);
            if (e == nullptr) e = bp_index_replace_entry(context->index, log, &lock, cluster, hash);
            if (e == nullptr) *fixed = true;
        }
        // Only the cycle is unlocked here. A cluster still held is carried into the next pass,
        // where the next cycle is first merely tried for.
        bp_index_unlock(context->index, log, &lock);
        // Takes a cluster whose first hash is already linked as done. With three hashes, a linked
        // first one ends the check after a single lookup. A missing first one is added, and the
        // other two are then looked up as well.
        if (e == nullptr && found && i == 0 && stop_at_first_linked) break;
    }
    return release(context, &held, e);
}

// Runs the link check over every cluster the iterator yields. The walk starts from the iterator's
// beginning even when a cluster number is recorded. A nonzero record only makes the check of each
// cluster stop early when its first blocklet is linked.
ml_error_stack *bp_verify_cluster_header_links(const bp_verify_context_t *context, ml_log *log) {
    bp_states_t *states = context->blockpool->states;
    const uint32_t top = highest(context);
    ml_progress *p = begin(context, log, "Verifying cluster header links", top);
    const int64_t resume = bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER);
    bp_cluster_iterator_t *clusters = nullptr;
    ml_error_stack *e = bp_cluster_iterator_create(context->view, &clusters);
    uint32_t n = 0;
    for (uint64_t done = 1; e == nullptr; done++) {
        e = bp_cluster_iterator_next(clusters, &n);
        // Cluster number 0 marks the end of the iteration, not a cluster.
        if (e != nullptr || n == 0) break;
        bool fixed = false;
        e = bp_verify_cluster_links(context, log, n, resume != 0, &fixed);
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, done);
        // Tested regardless of the error, so a link added just before a cancel or failure is still
        // logged and counted.
        if (fixed) {
            VI_LOG(log, ml_log_level::Warning, "Index missing links to cluster %u. Fixed.", n);
            bp_verify_count_index_repairs(context, 0, 1);
        }
    }
    if (clusters != nullptr) bp_cluster_iterator_destroy(clusters);
    if (e == nullptr) {
        // A full walk clears the record. A cancel moves it to the last cluster reached, but only
        // if one was already set, so a cancelled ordinary check does not make the next one take
        // the shortcut. Other errors leave it as it was.
        bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, 0);
    } else if (ml_error_stack_code(e) == BP_ERROR_CANCELLED &&
               bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER) != 0) {
        bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, int64_t(n));
    }
    end(p, e);
    return e;
}

// Checks the cycles first, then decides whether clusters can be expected to have all their links.
// Only an incomplete index with a size limit skips the link check, and that counts as success. An
// IndexMaxSize of 0 means unlimited. A complete index without a limit goes to the check with no
// notice.
ml_error_stack *bp_verify_index_blocklet_references(const bp_verify_context_t *context, ml_log *log) {
    ml_error_stack *e = bp_verify_index_cycles(context, log);
    if (e != nullptr) return e;
    const bool never_sifted = bp_index_is_complete(context->index);
    const bool unlimited = bp_settings_get_integer(context->blockpool->settings, BP_SETTINGS_INDEX_MAX_SIZE) == 0;
    if (never_sifted && !unlimited) {
        VI_LOG(log, ml_log_level::Notice,
               "The cluster links check will be performed since the index has not been\nsifted, despite the "
               "IndexMaxSize setting not being Unlimited.");
    } else if (!never_sifted && !unlimited) {
        VI_LOG(log, ml_log_level::Notice,
               "Cluster header links check skipped since index is not expected to be complete.");
        return nullptr;
    } else if (!never_sifted) {
        VI_LOG(log, ml_log_level::Notice,
               "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be "
               "performed to build the index to completeness.\nExpect missing blocklet warnings.");
    }
    return bp_verify_cluster_header_links(context, log);
}

// The reverse of the header link check: it starts from the index entries and removes those whose
// cluster does not hold the key. Each cycle stays locked and checked out while the clusters of its
// entries are fetched one by one.
ml_error_stack *bp_verify_index_entry_links(const bp_verify_context_t *context, ml_log *log) {
    bp_index *index = context->index;
    const uint32_t top = highest(context);
    const uint32_t cycles = bp_index_get_cycle_count(index);
    ml_progress *p = begin(context, log, "Verifying index entry links", cycles > 0 ? cycles - 1 : 0);
    ml_error_stack *e = nullptr;
    for (uint32_t n = 0; n < bp_index_get_cycle_count(index) && e == nullptr; n++) {
        bp_cycle_lock lock;
        bp_index_lock_cycle(index, &lock, n);
        bp_cycle_t *cycle = nullptr;
        e = bp_index_check_out_cycle(index, log, &lock, &cycle);
        if (e != nullptr) {
            // Nothing was checked out, so the cycle is only unlocked and the check-in further down
            // is skipped.
            bp_index_unlock(index, log, &lock);
            break;
        }
        // Entries that lead nowhere, as {u64 key, u32 cluster} records.
        std::vector<uint8_t> bad;
        for (uint32_t k = 0; k < bp_cycle_get_bucket_count(cycle) && e == nullptr; k++) {
            uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
            const uint32_t count = bp_cycle_bucket_get_count(bucket);
            for (uint32_t i = 0; i < count && e == nullptr; i++) {
                const uint64_t key = bp_cycle_bucket_get_key(bucket, i);
                const uint32_t cluster = bp_cycle_bucket_get_cluster(bucket, i);
                // Entries with cluster 0 are passed over and do not count as bad links.
                if (cluster == 0) continue;
                bool keep = false;
                // A number above the highest cluster, as read at the start, is bad without asking
                // the view for it.
                if (cluster <= top) {
                    bp_cluster_t *c = nullptr;
                    e = bp_cluster_view_get_cluster(context->view, log, cluster, 0, &c);
                    if (e != nullptr) break;
                    // Only the entry's 64-bit key is compared, not a full hash, so a blocklet with
                    // the same key is enough to keep the entry.
                    keep = bp_cluster_find_blocklet_key(c, key) >= 0;
                    e = bp_cluster_view_put_cluster(context->view, c, 0);
                }
                // Bad entries are collected and deleted after the scan, so the buckets do not
                // change while they are walked. If a cluster cannot be read, the error skips the
                // deletion and the whole cycle keeps its entries.
                if (!keep) {
                    uint8_t entry[BP_CYCLE_ENTRY_SIZE];
                    bp_le_put64(entry, key);
                    bp_le_put32(entry + 8, cluster);
                    bad.insert(bad.end(), entry, entry + sizeof entry);
                }
            }
        }
        if (e == nullptr && !bad.empty()) e = repair_point("Error removing bad links of cycle %u.", n);
        if (e == nullptr && !bad.empty()) {
            bp_cycle_delete_entries(cycle, log, bad.data(), bad.size() / BP_CYCLE_ENTRY_SIZE, false);
            // Has to follow the deletion, while the cycle is still locked and checked out, so that
            // the index's entry count takes in the removed entries.
            bp_index_refresh_cycle_entry_count(index, log, &lock, cycle);
            VI_LOG(log, ml_log_level::Warning, "Cycle %lu contained bad links. Fixed.", (unsigned long)n);
            bp_verify_count_index_repairs(context, 1, 0);
        }
        // Reached on errors too, since the cycle must be checked in before its lock is given up.
        // An earlier error is kept over one from the check-in.
        e = ml_error_stack_keep_first(e, bp_index_check_in_cycle(index, log, &lock, cycle));
        bp_index_unlock(index, log, &lock);
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, n);
    }
    end(p, e);
    return e;
}

// Fills an empty index from the clusters. Entries are added without first looking for an existing
// one, which is why an index that already has entries is refused.
ml_error_stack *bp_verify_repopulate_index(const bp_verify_context_t *context, ml_log *log) {
    bp_index *index = context->index;
    bp_states_t *states = context->blockpool->states;
    if (bp_index_get_entry_count(index) != 0)
        return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "This operation can only repopulate an empty index.");
    const uint32_t top = highest(context);
    const uint32_t w = hash_width(context);
    const int64_t frequency =
        bp_settings_get_integer(context->blockpool->settings, BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY);
    ml_progress *p = begin(context, log, "Repopulating index", top);
    // Reset before the first entry is added, so a nonzero value seen in the loop means that
    // sifting began during this run.
    bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, 0);
    bp_cluster_iterator_t *clusters = nullptr;
    ml_error_stack *e = bp_cluster_iterator_create(context->view, &clusters);
    for (uint64_t done = 1; e == nullptr; done++) {
        uint32_t n = 0;
        e = bp_cluster_iterator_next(clusters, &n);
        if (e != nullptr || n == 0) break;
        // Set after the iterator has yielded a cluster, so a pool without clusters keeps its
        // recorded frequencies.
        bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, frequency);
        bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, frequency);
        bp_cluster_t *held = nullptr;
        e = bp_cluster_view_get_cluster(context->view, log, n, 0, &held);
        if (e != nullptr) break;
        const std::vector<uint8_t> hashes = bp_verify_cluster_index_hashes(context, held, true);
        for (size_t i = 0; w != 0 && i < hashes.size() / w && e == nullptr; i++) {
            const uint8_t *hash = hashes.data() + i * w;
            bp_cycle_lock lock;
            e = bp_verify_lock_index_for_cluster(context, log, &held, hash, &lock);
            if (e != nullptr) break;
            // Needs only the cluster's number and the copied hash, so the cluster is not checked
            // out again if it was given back while waiting for the cycle.
            e = bp_index_add_entry(index, log, &lock, n, hash);
            bp_index_unlock(index, log, &lock);
        }
        e = release(context, &held, e);
        if (e == nullptr) e = bp_progress_update_and_check_cancel(p, done);
        // Stops with success, not an error. Clusters not yet reached get no entries from this run.
        if (e == nullptr && bp_states_get(states, BP_STATES_HAS_SIFTED_INDEX) != 0) {
            VI_LOG(log, ml_log_level::Notice, "Index has started to sift. Stopping index repopulation...");
            break;
        }
    }
    if (clusters != nullptr) bp_cluster_iterator_destroy(clusters);
    end(p, e);
    return e;
}
