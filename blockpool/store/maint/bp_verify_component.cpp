// The work queue and verify scrub components (see the header).
#include "blockpool/store/maint/bp_verify_component.h"

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/blob/bp_remnant_clusters.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_operation.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "blockpool/store/maint/bp_verify_statistics.h"
#include "blockpool/store/maint/bp_verify_scrub_scheduler.h"
#include "blockpool/store/maint/bp_verify_work_items.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/ml_log.h"

#include "blockpool/store/cluster/bp_cluster_cache.h"

namespace {

ml_error_stack *queue_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    bp_work_queue_t *queue = nullptr;
    ml_error_stack *e = bp_work_queue_create(pool->settings, pool->statistics, log, &queue);
    if (e != nullptr) ml_error_stack_push(e, "Error starting the work queue.");
    *state = queue;
    // The BLOB tree opened first: from now on its damaged sub-trees are
    // repaired on this queue, those its start found damaged included.
    if (e == nullptr) {
        if (bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool)) bp_blob_tree_attach_work_queue(tree, queue, log);
    }
    return e;
}

// Ends the queue's jobs once; a second call finds it terminated.
void terminate_queue(bp_work_queue_t *queue, ml_log *log) {
    ml_mutex_lock(&queue->mutex);
    const bool active = queue->active != 0;
    ml_mutex_unlock(&queue->mutex);
    if (active) bp_work_queue_terminate(queue, log);
}

ml_error_stack *queue_close(bp_blockpool_t *pool, void *state, ml_log *log) {
    auto *queue = static_cast<bp_work_queue_t *>(state);
    if (queue == nullptr) return nullptr;
    if (bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool)) bp_blob_tree_detach_work_queue(tree);
    terminate_queue(queue, log);
    bp_work_queue_destroy(queue);
    return nullptr;
}

// What the scrub component keeps for an open pool.
struct Scrub {
    bp_cluster_view_t *view = nullptr;
    bp_verify_context_t context{};
    bp_verify_items_context_t items{};
    bp_verify_scrub_t *scheduler = nullptr;
};

ml_error_stack *scrub_close(bp_blockpool_t *pool, void *state, ml_log *log) {
    auto *s = static_cast<Scrub *>(state);
    if (s == nullptr) return nullptr;
    if (s->scheduler != nullptr) bp_verify_scrub_shutdown(s->scheduler);
    // A cluster verify queued without waiting works through this view: the
    // queue's jobs end before the view goes.
    if (bp_work_queue_t *queue = bp_blockpool_get_work_queue(pool)) terminate_queue(queue, log);
    ml_error_stack *e = nullptr;
    if (s->view != nullptr) {
        e = bp_cluster_view_flush(s->view, log);
        e = ml_error_stack_keep_first(e, bp_cluster_view_return_fill_clusters(s->view, log));
        bp_cluster_view_destroy(s->view);
    }
    delete s;
    return e;
}

// The cluster flags that say which clusters may be reused were set under
// the StoreCompactClusters value the states record; the check-out treats
// them as unknown while the setting differs. A pool whose states record no
// value has never made or read a cluster: it takes the setting as it is.
// Otherwise a change re-checks the flagged clusters and records the new
// value, before any store is admitted.
ml_error_stack *recheck_reuse_flags(Scrub *s, ml_log *log) {
    bp_blockpool_t *pool = s->context.blockpool;
    bp_states_t *states = pool->states;
    if (bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS) == BP_STATES_NOT_SET) {
        bp_states_get_store_compact_clusters(states, pool->settings);
        return nullptr;
    }
    const bool state_compacts = bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS) == 1;
    const bool setting_compacts = bp_settings_get_integer(pool->settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    if (state_compacts == setting_compacts) return nullptr;
    ml_error_stack *e = bp_verify_reuse_table(&s->context, log);
    if (e == nullptr) e = bp_flush(pool, BP_FLUSH_STATES, false, log, false);
    if (e != nullptr) ml_error_stack_push(e, "Error verifying the cluster reuse flags after a settings change.");
    return e;
}

// The references that releases cut short left in remnants (a store
// cancelled on a full disk, a delete stopped part way; written at the
// close that followed, or found after a kill) are given back at the open,
// as at the start of a compaction: in a session journal of their own, so
// that a kill part way leaves what the next recovery takes up, and flushed
// before the pool admits anything. A pool without remnants writes nothing
// here. Without room, or on any other error, they are logged and wait for
// a compaction; the open goes on.
void resume_remnants(bp_blockpool_t *pool, Scrub *s, ml_log *log) {
    bp_blob_tree_t *tree = s->context.tree;
    bp_index *index = s->context.index;
    if (index == nullptr || bp_settings_get_integer(pool->settings, BP_SETTINGS_POOL_TYPE) == 1) return;
    bool found = false;
    ml_error_stack *e = bp_delete_has_remnants(tree, log, &found);
    if (e == nullptr && !found) return;
    bp_session_journal_t *journal = nullptr;
    bp_cluster_view_t *view = nullptr;
    uint64_t resumed = 0;
    if (e == nullptr) {
        bp_session_journal_cluster_hooks hooks{};
        const bool have_hooks = bp_cluster_transaction_journal_hooks(pool, &hooks);
        e = bp_session_journal_create(pool->settings, log, have_hooks ? &hooks : nullptr, pool->master_journal,
                                      &journal);
    }
    if (e == nullptr)
        e = bp_cluster_view_create(&view, log, bp_blockpool_get_cluster_cache(pool), pool->settings,
                                   pool->statistics, pool->states, journal);
    if (e == nullptr) {
        bp_delete_context_t context{};
        context.blockpool = pool;
        context.tree = tree;
        context.index = index;
        context.view = view;
        context.journal = journal;
        e = bp_delete_resume_remnants(&context, log, &resumed);
    }
    // What was given back is made durable, also when the resume stopped part
    // way; the journal's close entries follow the clusters they cover.
    if (view != nullptr) {
        e = ml_error_stack_keep_first(e, bp_cluster_view_flush(view, log));
        e = ml_error_stack_keep_first(e, bp_cluster_view_return_fill_clusters(view, log));
    }
    if (journal != nullptr) e = ml_error_stack_keep_first(e, bp_session_journal_flush(journal, log));
    if (view != nullptr) e = ml_error_stack_keep_first(e, bp_flush(pool, BP_FLUSH_ALL, false, log, false));
    if (view != nullptr) bp_cluster_view_destroy(view);
    if (journal != nullptr) e = ml_error_stack_keep_first(e, bp_session_journal_destroy(journal, log));
    if (resumed != 0 && log != nullptr)
        ML_LOG(log, ml_log_level::Information,
               "Released the references of %lu remnants of cancelled releases at the open.",
               static_cast<unsigned long>(resumed));
    if (e != nullptr) {
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "Remnants of cancelled releases wait for a compaction.");
        ml_error_stack_destroy(e);
    }
}

// The clusters of remnants that were never written (kept in memory for
// lack of room, then lost to a close on a full disk or a kill; see
// bp_remnant_clusters.h) hold references no BLOB accounts for: their counts
// are recounted from the BLOBs and the remnants written, which gives back
// the orphans, and every listed cluster that then holds unreferenced
// blocklets is compacted (also one whose lowered counts reached the header
// log while its compaction or the cluster table's flag for it did not),
// before any store is admitted.
// The record is cleared only once the recount is done and flushed, so a
// kill part way leaves it for the next open, whose recount comes to the
// same counts. Without room the record waits; the open goes on. The file
// of the record is made here while there is room.
void recount_remnant_clusters(bp_blockpool_t *pool, Scrub *s, ml_log *log) {
    if (s->context.index == nullptr || bp_settings_get_integer(pool->settings, BP_SETTINGS_POOL_TYPE) == 1) return;
    const std::string path = bp_remnant_clusters_path(bp_blockpool_get_root_directory(pool));
    bp_remnant_clusters_t record;
    ml_error_stack *e = bp_remnant_clusters_read(path, &record);
    if (e == nullptr && !record.empty() && bp_blob_tree_get_kept_remnant_count(s->context.tree) == 0) {
        // Clusters the pool no longer has (beyond its highest) hold nothing.
        const uint32_t highest = bp_cluster_view_get_highest_cluster_number(s->context.view);
        std::vector<uint32_t> list;
        for (uint32_t n : record.clusters)
            if (n <= highest) list.push_back(n);
        bp_verify_references_totals_t totals{};
        if (record.every || !list.empty())
            e = bp_verify_references_give_back(&s->context, log, record.every ? nullptr : list.data(), list.size(),
                                               &totals);
        if (e == nullptr) e = bp_cluster_view_flush(s->context.view, log);
        // The statistics file was saved from the counts in memory, which the
        // headers on disk never reached (or it was not saved at all): the
        // recount's changes were applied to counts the file did not hold.
        // They are counted again from the clusters and BLOBs.
        if (e == nullptr) e = bp_verify_statistics(&s->context, log);
        if (e == nullptr) e = bp_flush(pool, BP_FLUSH_ALL, false, log, false);
        if (e == nullptr) e = bp_remnant_clusters_clear(path, record);
        if (e == nullptr && log != nullptr)
            ML_LOG(log, ml_log_level::Information,
                   "Recounted the references of %s for unwritten remnants of cancelled releases: %lu orphan "
                   "blocklets given back.",
                   record.every ? "every cluster" : (std::to_string(list.size()) + " clusters").c_str(),
                   static_cast<unsigned long>(totals.orphans));
    }
    if (e == nullptr) e = bp_remnant_clusters_prepare(path);
    if (e != nullptr) {
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "The clusters of unwritten remnants wait for a later open.");
        ml_error_stack_destroy(e);
    }
}

// The header writes a close drops (failed for lack of room, or waiting for
// body writes that did) leave older headers on disk than the BLOB tree and
// the index were written for, whatever made them: their clusters are added
// to the record, written in place without growing a file, so that the
// next open recounts them (above). A record that cannot be written is
// logged; a verify then gives back what they keep.
void record_dropped_headers(bp_blockpool_t *pool) {
    if (bp_settings_get_integer(pool->settings, BP_SETTINGS_POOL_TYPE) == 1) return;
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    if (cache == nullptr) return;
    const std::string path = bp_remnant_clusters_path(bp_blockpool_get_root_directory(pool));
    bp_cluster_cache_on_dropped_headers(cache, [path](ml_log *log, const std::vector<uint32_t> &clusters) {
        const ml::ErrorStackPtr e{bp_remnant_clusters_add(path, clusters)};
        if (log == nullptr) return;
        if (e)
            ml_log_printf_error(log, ml_log_level::Warning, e.get(), __FILE__, __func__, __LINE__,
                                "The clusters whose headers could not be written at the close could not be "
                                "recorded; a verify gives back what they keep.");
        else
            ML_LOG(log, ml_log_level::Warning,
                   "The headers of %lu clusters could not be written at the close; the next open recounts them.",
                   static_cast<unsigned long>(clusters.size()));
    });
}

ml_error_stack *scrub_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    *state = nullptr;
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (cache == nullptr || tree == nullptr) return nullptr;
    auto *s = new Scrub();
    ml_error_stack *e =
        bp_cluster_view_create(&s->view, log, cache, pool->settings, pool->statistics, pool->states, nullptr);
    if (e != nullptr) {
        delete s;
        return e;
    }
    s->context = bp_verify_context_t{pool, tree, bp_blockpool_get_index(pool), s->view, nullptr, nullptr, nullptr,
                                     nullptr};
    s->items = bp_verify_items_context_t{pool, bp_cluster_cache_get_cluster_table(cache), bp_verify_items_pool_ops(),
                                         &s->context, nullptr};
    // Found unclean (the lock file was left behind): the recovery verify,
    // before any store is admitted. Without room on the disk for it (or for
    // the integrity tag it stamps repairs with), or cut short by a failure
    // of the disk that fenced the pool, it is left to a later open and the
    // pool opens read-only; what it did so far is what a kill at
    // that point leaves, which the next recovery takes up. A read-only pool
    // neither re-checks its reuse flags nor scrubs.
    if (pool->keep_lock_file && !bp_blockpool_is_read_only(pool)) {
        int32_t status = 0;
        e = bp_verify_recovery(&s->context, log, pool->master_journal, &status);
        if (e != nullptr && (ml_error_stack_code(e) == BP_ERROR_DISK_FULL || bp_blockpool_is_fenced(pool))) {
            bp_blockpool_recover_later(pool, log, e);
            e = nullptr;
        }
        if (e != nullptr) ml_error_stack_push(e, "Error verifying the Blockpool after an unclean shutdown.");
    }
    const bool read_only = bp_blockpool_is_read_only(pool);
    if (e == nullptr && !read_only) e = recheck_reuse_flags(s, log);
    if (e == nullptr && !read_only) resume_remnants(pool, s, log);
    if (e == nullptr && !read_only) recount_remnant_clusters(pool, s, log);
    if (e == nullptr && !read_only) record_dropped_headers(pool);
    bp_work_queue_t *queue = bp_blockpool_get_work_queue(pool);
    if (e == nullptr && queue != nullptr && !read_only)
        e = bp_verify_scrub_create(pool, queue, &s->items, nullptr, log, &s->scheduler);
    if (e != nullptr) {
        if (ml_error_stack *x = scrub_close(pool, s, log)) ml_error_stack_destroy(x);
        return e;
    }
    *state = s;
    return nullptr;
}

}  // namespace

const bp_blockpool_component bp_work_queue_component = {"work queue", nullptr, queue_open, nullptr, queue_close};
const bp_blockpool_component bp_verify_scrub_component = {"verify scrub", nullptr, scrub_open, nullptr, scrub_close};

bp_work_queue_t *bp_blockpool_get_work_queue(const bp_blockpool_t *pool) {
    return static_cast<bp_work_queue_t *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_WORK_QUEUE));
}

const bp_verify_items_context_t *bp_blockpool_get_verify_items(const bp_blockpool_t *pool) {
    auto *s = static_cast<const Scrub *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_VERIFY_SCRUB));
    return s != nullptr ? &s->items : nullptr;
}

void bp_verify_component_apply_settings(bp_blockpool_t *pool, ml_log *log) {
    if (bp_work_queue_t *queue = bp_blockpool_get_work_queue(pool)) bp_work_queue_update_throttle(queue, log);
    auto *s = static_cast<Scrub *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_VERIFY_SCRUB));
    if (s != nullptr && s->scheduler != nullptr) bp_verify_scrub_update_types(s->scheduler, log);
}
