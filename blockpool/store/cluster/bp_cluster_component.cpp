// The cluster store as store components of a local Blockpool: creation of
// a new pool's cluster files, open, flush by bit and close of the cluster
// cache and the blocklet extractor, and the cluster view of a transaction.
#include "blockpool/store/cluster/bp_cluster_component.h"

#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/store/base/bp_untold_repairs.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Connects the cluster cache and the blocklet extractor to a pool as two components, each a table
// of callbacks. Opening hands the pool an opaque state pointer, which the flush and close
// callbacks and the two getters cast back to its real type. Opening the cache fetches the
// extractor from the pool, so the extractor has to be open by then. Transactions reach the cache
// through the getter, either as hooks for the session journal or as a view of their own, and a
// pool without a cache is not treated as an error.
const char *directory(const bp_blockpool_t *pool) { return pool->clusters_directory.c_str(); }

// Each step runs only if those before it succeeded, and the first error is returned. Files already
// created are left in place.
ml_error_stack *cache_create_files(bp_blockpool_t *pool, ml_log *log) {
    ml_error_stack *e = bp_cluster_header_index_create(pool->statistics, log, directory(pool));
    if (e == nullptr) e = bp_cluster_header_log_create(pool->statistics, pool->settings, pool->states, log, directory(pool));
    if (e == nullptr) e = bp_cluster_table_create(pool->statistics, log, directory(pool));
    if (e == nullptr) e = bp_cluster_body_tree_create_directory(pool->statistics, log, directory(pool));
    return e;
}

ml_error_stack *cache_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    bp_cluster_cache_t *cache = nullptr;
    ml_error_stack *e = bp_cluster_cache_create(&cache, log, pool->statistics, pool->states, directory(pool),
                                                pool->settings, pool->integrity, pool->quarantine,
                                                bp_blockpool_get_blocklet_extractor(pool), true);
    // Headers ahead of their bodies that the log had no room to rebuild (or
    // could not write once the disk failed and fenced the pool): the pool
    // opens read-only and the next open rebuilds them. A pool found clean
    // with room has no recovery to leave: its open fails.
    bp_cluster_header_log_t *chl = e == nullptr ? bp_cluster_cache_get_header_log(cache) : nullptr;
    if (ml_error_stack *deferred = chl != nullptr ? bp_cluster_header_log_take_deferred(chl) : nullptr) {
        // A read-only pool cannot do the rebuild in any case, so the deferred error is dropped and
        // the open goes on.
        if (bp_blockpool_is_read_only(pool)) {
            ml_error_stack_destroy(deferred);
        } else if (pool->keep_lock_file || bp_blockpool_is_fenced(pool)) {
            // The error goes to the pool for a later recovery and e stays null, so this open still
            // succeeds.
            bp_blockpool_recover_later(pool, log, deferred);
        } else {
            e = deferred;
            ml_error_stack_push(e, "No room on the disk to rebuild the headers of clusters ahead of their bodies.");
        }
    }
    // Headers rebuilt here are repairs a verify tells, by this process or
    // a later one.
    const uint32_t rebuilt = chl != nullptr ? bp_cluster_header_log_take_rebuilt_headers(chl) : 0;
    // The count has been taken from the log by now, so it is recorded at once, even if the open is
    // about to fail. A read-only pool records nothing.
    if (rebuilt != 0 && !bp_blockpool_is_read_only(pool))
        bp_untold_repairs_add(bp_untold_repairs_path(pool->directory), true, BP_UNTOLD_CLUSTER_HEADERS, rebuilt, log);
    // Also covers the deferred error above, which then carries both messages.
    if (e != nullptr) ml_error_stack_push(e, "Error opening the cluster cache.");
    *state = cache;
    // The state is set even when an error is returned: in the deferred case the cache exists and
    // the pool receives its pointer.
    return e;
}

// Handles one flush type per call. A missing cache or a type not listed here returns no error, so
// the pool can pass types that belong to other components.
ml_error_stack *cache_flush(bp_blockpool_t *, void *state, uint32_t type, bool empty, ml_log *log) {
    auto *cache = static_cast<bp_cluster_cache_t *>(state);
    if (cache == nullptr) return nullptr;
    switch (type) {
        case BP_FLUSH_CLUSTER_TABLE: {
            bp_cluster_table_t *table = bp_cluster_cache_get_cluster_table(cache);
            if (table == nullptr) return nullptr;
            // With empty set, the table's cache is emptied by a call that reports no error;
            // otherwise the table is flushed and its error returned.
            if (!empty) return bp_cluster_table_flush(table);
            bp_cluster_table_empty_cache(table);
            return nullptr;
        }
        case BP_FLUSH_CLUSTER_HEADER_INDEX: {
            bp_cluster_header_log_t *chl = bp_cluster_cache_get_header_log(cache);
            // The header index type is served by flushing the header log, whether or not empty is
            // set.
            return chl != nullptr ? bp_cluster_header_log_flush(chl, log, true) : nullptr;
        }
        case BP_FLUSH_CLUSTER_CACHE:
            return empty ? bp_cluster_cache_empty(cache, log) : bp_cluster_cache_flush(cache, log);
        case BP_FLUSH_CLUSTER_QUEUE:
            return bp_cluster_cache_flush_queue(cache);
        default:
            return nullptr;
    }
}

// A null state means there is nothing to close, so closing after an open that produced no cache
// does no harm.
ml_error_stack *cache_close(bp_blockpool_t *, void *state, ml_log *log) {
    if (state == nullptr) return nullptr;
    return bp_cluster_cache_close(static_cast<bp_cluster_cache_t *>(state), log);
}

ml_error_stack *extractor_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    *state = bp_blocklet_extractor_create_c(log, pool->settings);
    // The creation call reports failure just by returning null, so the error is made here.
    if (*state == nullptr)
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error starting the blocklet extractor.");
    return nullptr;
}

ml_error_stack *extractor_close(bp_blockpool_t *, void *state, ml_log *) {
    if (state != nullptr) bp_blocklet_extractor_destroy_c(static_cast<bp_blocklet_extractor_holder *>(state));
    return nullptr;
}

// These three adapters let the session journal work with the cache through a void pointer. The
// pointer must be the one stored in the hooks' cache field, since it is cast back unchecked.
bool journal_is_open(void *cache) { return bp_cluster_cache_is_open(static_cast<bp_cluster_cache_t *>(cache)); }
bool journal_is_clean(void *cache, uint32_t cluster) {
    return bp_cluster_cache_is_cluster_clean(static_cast<bp_cluster_cache_t *>(cache), cluster);
}
ml_error_stack *journal_flush(void *cache, ml_log *log, const std::vector<uint32_t> &clusters) {
    return bp_cluster_cache_flush_clusters(static_cast<bp_cluster_cache_t *>(cache), log, clusters);
}

}  // namespace

const bp_blockpool_component bp_cluster_cache_component = {"cluster cache", cache_create_files, cache_open, cache_flush,
                                                           cache_close};
// The extractor has no files to create and nothing to flush, so those two entries are null.
const bp_blockpool_component bp_blocklet_extractor_component = {"blocklet extractor", nullptr, extractor_open, nullptr,
                                                                extractor_close};

// The cast is right only as long as this component index belongs to cache_open, which stores a
// bp_cluster_cache_t pointer as the state.
bp_cluster_cache_t *bp_blockpool_get_cluster_cache(const bp_blockpool_t *pool) {
    return static_cast<bp_cluster_cache_t *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_CLUSTER_CACHE));
}

bp_blocklet_extractor_holder *bp_blockpool_get_blocklet_extractor(const bp_blockpool_t *pool) {
    return static_cast<bp_blocklet_extractor_holder *>(
        bp_blockpool_get_component_state(pool, BP_COMPONENT_BLOCKLET_EXTRACTOR));
}

// On false the hooks are left untouched, so the caller must not use them. On true they borrow the
// pool's cache, which has to stay open while the journal calls them.
bool bp_cluster_transaction_journal_hooks(bp_blockpool_t *pool, bp_session_journal_cluster_hooks *out) {
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    if (cache == nullptr) return false;
    out->cache = cache;
    out->is_open = journal_is_open;
    out->is_cluster_clean = journal_is_clean;
    out->flush_clusters = journal_flush;
    return true;
}

ml_error_stack *bp_cluster_transaction_create_view(bp_blockpool_t *pool, ml_log *log, bp_session_journal_t *journal,
                                                   void **view) {
    *view = nullptr;
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    // Null view and null error together mean that the pool has no cache. The flush and destroy
    // functions accept that null view and do nothing.
    if (cache == nullptr) return nullptr;
    bp_cluster_view_t *v = nullptr;
    ml_error_stack *e = bp_cluster_view_create(&v, log, cache, pool->settings, pool->statistics, pool->states, journal);
    *view = v;
    return e;
}

ml_error_stack *bp_cluster_transaction_flush_view(void *view, ml_log *log) {
    return view != nullptr ? bp_cluster_view_flush(static_cast<bp_cluster_view_t *>(view), log) : nullptr;
}

ml_error_stack *bp_cluster_transaction_destroy_view(void *view, ml_log *log) {
    if (view == nullptr) return nullptr;
    auto *v = static_cast<bp_cluster_view_t *>(view);
    // The fill clusters are given back while the view still exists. An error from this does not
    // stop the destruction; it is returned afterwards, and the view is gone either way.
    ml_error_stack *e = bp_cluster_view_return_fill_clusters(v, log);
    bp_cluster_view_destroy(v);
    return e;
}
