// Cluster verification and the verify threads (see the header for the
// invariants).
#include "blockpool/store/maint/bp_verify_clusters.h"

#include <algorithm>
#include <vector>

#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/store/index/bp_blocklet_matcher.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index_repair.h"
#include "blockpool/store/index/bp_matcher_repair_index.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_repair_cluster.h"
#include "blockpool/store/maint/bp_verify.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mutex_variable.h"

namespace {

constexpr uint32_t THREAD_MAGIC1 = 0xBD014ABE;
constexpr uint32_t THREAD_MAGIC2 = 0xD74040A0;
// The dead values are the bitwise complements of the live ones (0xBD014ABE inverted is
// 0x42FEB541), so a worker marked by stop_worker can match neither test in thread_check.
constexpr uint32_t THREAD_DEAD1 = 0x42FEB541;
constexpr uint32_t THREAD_DEAD2 = 0x28BFBF5F;
constexpr int64_t CLUSTER_TABLE_VERIFY_DEFAULT = 0x0D80313E;

// One worker of a pass.
struct bp_verify_thread_t {
    uint32_t magic1;
    ml_thread *thread;
    mutex_variable *awake;  // 1 idle, 0 work assigned
    const bp_verify_context_t *context;
    bp_statistics_t *statistics;
    bp_verify_cluster_options_t options;
    bp_cluster_context_t *cluster_context;
    // Goes up before awake turns 0 and down after awake is back at 1, so it is never below the
    // number of workers with work assigned. A value below the number of workers therefore proves
    // that one of them is idle.
    mutex_variable *active;  // shared: workers busy with a cluster
    // The dispatcher writes cluster and stop while awake is 1, and the worker reads them once
    // awake is 0. The change of awake is the hand-over, so neither field has a lock of its own.
    uint32_t cluster;
    uint32_t stop;
    // Belongs to the worker while awake is 0 and to the dispatcher while it is 1. The dispatcher
    // sets it to NULL when it takes the error over, so that one stack is not merged twice.
    ml_error_stack *error;
    ml_log *log;
    uint32_t magic2;
};

void thread_check(const bp_verify_thread_t *t) {
    if (t == nullptr) {
        ML_FAIL("Thread is NULL.");
        return;
    }
    if (t->magic1 != THREAD_MAGIC1) ML_FAIL("Mag1.");
    if (t->magic2 != THREAD_MAGIC2) ML_FAIL("Mag2.");
}

// Checks the cluster in on the way out of a function. An error already in e wins over one from the
// check-in, so the cause of a failure is not masked; c must not be used afterwards.
ml_error_stack *put(bp_cluster_view_t *view, bp_cluster_t *c, ml_error_stack *e) {
    return ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
}

// Whether the cluster's body is damaged (complete load, temporary body
// dropped, then the marks of a verified cluster or a body check). Code 6
// from any step counts as damage.
ml_error_stack *check_body(const bp_verify_context_t *context, bp_cluster_t *c, bp_cluster_context_t *cc,
                           bool decompress, bool *corrupt, ml_log *log) {
    bp_cluster_view_t *view = context->view;
    // Each step runs only if the one before it succeeded. *corrupt is not cleared here, so the
    // caller passes it in as false.
    ml_error_stack *e = bp_cluster_view_complete_cluster(view, log, c);
    if (e == nullptr) e = bp_cluster_view_delete_temporary_body(view, log, bp_cluster_get_number(c));
    if (e == nullptr) {
        // For a cluster already verified the marks in its header decide, and the body is not gone
        // through again, whatever decompress says.
        if (bp_cluster_is_verified(c))
            *corrupt = bp_cluster_count_corrupt_blocklets(c) > 0;
        else
            e = bp_cluster_view_check_cluster_body(view, log, cc, c, decompress, corrupt);
    }
    // Turns damage from an error into a result: the stack is logged, destroyed and replaced by
    // *corrupt, so the caller goes on to the repair. An error with another code is returned and
    // ends the check of this cluster.
    if (ml_error_stack_code_or_zero(e) == BP_ERROR_CORRUPT) {
        ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "Cluster %u is corrupt.", bp_cluster_get_number(c));
        ml_error_stack_destroy(e);
        e = nullptr;
        *corrupt = true;
    }
    return e;
}

// A cluster none of whose blocklets a BLOB references holds nothing a BLOB
// reads: instead of checking (and perhaps reconstructing) a body no one
// needs, it is given back as compaction gives it back (body cut, index
// entries deleted), which needs no body. *given is false when the cluster
// is referenced, holds no blocklets, or cannot be given back now (no index,
// counts being rebuilt, compaction disabled): it is then checked as any.
// The cluster is checked in before the index entries are deleted (a cycle
// lock comes before a cluster: a store's matcher holds the cycle lock of a
// hash while it checks out the cluster the entry names) and checked out
// again after; *cp is then the cluster again, or NULL on an error.
ml_error_stack *give_back_unreferenced(const bp_verify_context_t *context, bp_cluster_t **cp, bool *given,
                                       ml_log *log) {
    bp_cluster_t *c = *cp;
    *given = false;
    if (context->index == nullptr || bp_cluster_get_blocklet_count(c) == 0 || bp_cluster_get_referenced_end(c) != 0)
        return nullptr;
    // While the reference counts are being rebuilt, a count of zero does not prove that no BLOB
    // needs the blocklet, so nothing may be given back on the strength of it.
    if (bp_states_rcvol_preparing_or_rebuilding(bp_blockpool_get_states(context->blockpool))) return nullptr;
    if (bp_states_get(bp_blockpool_get_states(context->blockpool), BP_STATES_COMPACT_DISABLED) == 1) return nullptr;
    // Read now because the compaction takes the cluster over; afterwards the number is the one way
    // left to check it out again.
    const uint32_t n = bp_cluster_get_number(c);
    bool compacted = false;
    uint64_t freed = 0;
    *cp = nullptr;
    ml_error_stack *e = bp_compact_cluster_for_reuse(context->index, context->view, c, &compacted, &freed, log, true);
    if (e == nullptr) e = bp_cluster_view_get_cluster(context->view, log, n, 0, cp);
    // When the compaction declined, *cp holds the cluster again but *given stays false, so the
    // caller checks the body as usual.
    if (e != nullptr || !compacted) return e;
    *given = true;
    bp_verify_count_given_back(context);
    char size[32];
    ML_LOG(log, ml_log_level::Notice,
           "Cluster %u holds no referenced blocklets; given back without checking its body (%s).", n,
           misc_size_text(freed, size));
    return nullptr;
}

// The cluster repair with the index behind the blocklet matcher; without
// an index nothing is repaired.
ml_error_stack *repair(const bp_verify_context_t *context, uint32_t cluster, uint32_t *outcome, ml_log *log) {
    *outcome = BP_REPAIR_CLUSTER_NONE;
    // The outcome stays BP_REPAIR_CLUSTER_NONE, which makes bp_verify_one_cluster report the
    // damaged cluster as corrupt.
    if (context->index == nullptr) return nullptr;
    // The index adapter is built on the address of this context, so the context is declared first
    // and outlives it.
    const bp_blocklet_matcher_context_t matcher{context->index, bp_blockpool_get_statistics(context->blockpool),
                                                bp_settings_get_hash_width(bp_blockpool_get_settings(context->blockpool))};
    bp::MatcherRepairIndex index(&matcher, context->view, log);
    return bp_repair_cluster(&index, context->view, cluster, outcome, log);
}

// Thread body: sleeps until awake is 0, checks the assigned cluster, then reports itself idle. An
// error does not end the thread; it is kept in t->error until the dispatcher collects it.
void worker(void *argument) {
    auto *t = static_cast<bp_verify_thread_t *>(argument);
    thread_check(t);
    // The stop flag is read only after a wake-up: the dispatcher writes it
    // before the wake-up that asks the worker to leave.
    for (;;) {
        mutex_variable_wait_equal(t->awake, 0);
        if (t->stop != 0) break;
        int32_t corrupt = 0;
        // Unless the pass looks at the cluster table alone, the cluster is reloaded rather than
        // taken as the cache holds it.
        ml_error_stack *e = bp_verify_one_cluster(t->context, t->statistics, &t->options, t->cluster_context,
                                                  t->cluster, t->options.table_only == 0, &corrupt, t->log);
        t->error = ml_error_stack_keep_first(t->error, e);
        // The order matters: the error is stored before awake says idle, since the dispatcher
        // reads it from then on, and awake is set before active goes down. The other way round,
        // the dispatcher could get past its wait on active and find no worker with awake at 1.
        mutex_variable_set(t->awake, 1);
        mutex_variable_decrement(t->active);
    }
}

// The worker must be idle. Were it still busy, it would set awake back to 1 after its cluster,
// overwrite the wake-up sent here and sleep on, and the join would never return. Its context and
// variables are freed after the join, when the thread can no longer touch them.
void stop_worker(bp_verify_thread_t *t, ml_error_stack **first) {
    thread_check(t);
    t->stop = 1;
    // Keeps to the rule that active goes up before a wake-up. The worker leaves its loop without
    // the matching decrement, which does no harm as nobody waits on active by then.
    mutex_variable_increment(t->active);
    mutex_variable_set(t->awake, 0);
    ml_thread_join(t->thread);
    mutex_variable_destroy(t->awake);
    bp_cluster_context_destroy(t->cluster_context);
    *first = ml_error_stack_keep_first(*first, t->error);
    t->magic1 = THREAD_DEAD1;
    t->magic2 = THREAD_DEAD2;
    delete t;
}

}  // namespace

uint32_t bp_verify_cluster_thread_count(const bp_settings_t *settings) {
    // A setting of 0 or less gives 1 thread and 5000 gives 1000. At least one is needed: with
    // none, the dispatcher would wait for active to fall below 0.
    return uint32_t(std::clamp<int64_t>(bp_settings_get_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT), 1, 1000));
}

// Checks out one cluster, checks it as the options ask, tries to repair damage and brings its
// cluster-table flags up to date. With table_only set, the flag update is all that is done after
// the checkout. *corrupt is about damage left after the repair and is separate from the returned
// error. On each return the cluster has been checked in again.
ml_error_stack *bp_verify_one_cluster(const bp_verify_context_t *context, bp_statistics_t *statistics,
                                      const bp_verify_cluster_options_t *options,
                                      bp_cluster_context_t *cluster_context, uint32_t cluster, bool reload,
                                      int32_t *corrupt, ml_log *log) {
    *corrupt = 0;
    bp_cluster_view_t *view = context->view;
    // Cluster numbers start at 1: with a highest number of 40, 1 to 40 pass while 0 and 41 are
    // refused.
    if (cluster == 0 || cluster > bp_cluster_view_get_highest_cluster_number(view)) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #771A44CA.");
        ml_error_stack_push(e, "The cluster is not in the blockpool.");
        return e;
    }
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(view, log, cluster, reload ? uint32_t(BP_CLUSTER_GET_RELOAD) : 0u, &c);
    // The checkout can fail and still hand out a cluster, which then has to be checked in here.
    if (e != nullptr) {
        if (c != nullptr) e = put(view, c, e);
        return e;
    }
    // A header rebuilt as the cluster was read counts as found.
    bp_verify_take_rebuilt(context, c);
    bool given = false;
    if (!options->table_only && !options->recovery) {
        e = give_back_unreferenced(context, &c, &given, log);
        // On an error the cluster may already be gone, taken by the compaction, or still be held;
        // c tells which.
        if (e != nullptr) return c != nullptr ? put(view, c, e) : e;
    }
    if (!options->table_only) {
        bool damaged = false;
        if (given) {
            // Nothing left to check.
        } else if (options->recovery) {
            // Recovery goes by the corrupt marks in the header and does not load or check the
            // body.
            damaged = bp_cluster_count_corrupt_blocklets(c) > 0;
        } else {
            // A caller without a context of its own gets one for this single check; the workers
            // pass theirs, which is reused from cluster to cluster.
            bp_cluster_context_t *own = cluster_context == nullptr ? bp_cluster_context_create(c->settings) : nullptr;
            e = check_body(context, c, cluster_context != nullptr ? cluster_context : own, options->decompress != 0,
                           &damaged, log);
            if (own != nullptr) bp_cluster_context_destroy(own);
            bp_verify_take_rebuilt(context, c);
            if (e != nullptr) return put(view, c, e);
        }
        if (damaged) {
            // The repair is given a cluster number, not this checkout, so the cluster is checked
            // in first and checked out again afterwards for the statistics and the flags.
            e = bp_cluster_view_put_cluster(view, c, 0);
            c = nullptr;
            uint32_t outcome = BP_REPAIR_CLUSTER_NONE;
            if (e == nullptr) e = repair(context, cluster, &outcome, log);
            // Anything short of a full repair counts as corrupt. That covers a partial repair, a
            // missing index and a failed check-in above, where the outcome is still
            // BP_REPAIR_CLUSTER_NONE.
            if (outcome != BP_REPAIR_CLUSTER_ALL) *corrupt = 1;
            if (e == nullptr) e = bp_cluster_view_get_cluster(view, log, cluster, 0, &c);
            bp_verify_take_rebuilt(context, c);
            if (e != nullptr) {
                if (c != nullptr) e = put(view, c, e);
                return e;
            }
        }
        // Runs after the repair or the giving back, so the statistics describe the cluster as it
        // is now, not as it was found.
        if (statistics != nullptr && context->add_cluster_statistics != nullptr) {
            e = context->add_cluster_statistics(context->statistics_user, statistics, c, log);
            if (e != nullptr) return put(view, c, e);
        }
        // Recorded in the header alone: the check itself changed no data,
        // so the cluster keeps its verified state.
        bp_cluster_header_set_modified(bp_cluster_get_header(c), BP_CLUSTER_MODIFIED_BODY_CHECKED);
    }
    e = bp_cluster_view_update_cluster_flags(view, c, log);
    return put(view, c, e);
}

// Runs a pass over the clusters of the iterator. The calling thread is the dispatcher: it starts
// the workers, hands each cluster number to an idle one, waits for them all, then stops them.
// Failure and cancellation take the same way out, so no worker outlives the call.
ml_error_stack *bp_verify_cluster_tree(const bp_verify_context_t *context, ml_log *log, bp_cluster_iterator_t *it,
                                       bp_statistics_t *statistics, const bp_verify_cluster_options_t *options) {
    bp_blockpool_t *pool = context->blockpool;
    const uint32_t n = bp_verify_cluster_thread_count(bp_blockpool_get_settings(pool));
    mutex_variable *active = mutex_variable_create(0, "active verify thread count variable");
    std::vector<bp_verify_thread_t *> workers;
    ml_error_stack *e = nullptr;
    for (uint32_t i = 0; i < n && e == nullptr; i++) {
        auto *t = new bp_verify_thread_t();
        t->magic1 = THREAD_MAGIC1;
        // Starts as idle. With 0 the new thread would set off at once on cluster 0, which
        // bp_verify_one_cluster refuses with an error.
        t->awake = mutex_variable_create(1, "verify thread awake variable");
        t->context = context;
        t->statistics = statistics;
        t->options = *options;
        t->cluster_context = bp_cluster_context_create(bp_blockpool_get_settings(pool));
        t->active = active;
        t->cluster = 0;
        t->stop = 0;
        t->error = nullptr;
        t->log = log;
        t->magic2 = THREAD_MAGIC2;
        // Comes after the other fields are filled in, because the thread may run at once and
        // begins by checking both magic numbers.
        t->thread = ml_thread_create(worker, t, "verify_cluster");
        // This worker is not in the list yet, so stop_worker will not see it and its parts are
        // freed here. Those started earlier are stopped at the end as usual.
        if (t->thread == nullptr) {
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Cannot start a \"%s\" thread.", "verify_cluster");
            mutex_variable_destroy(t->awake);
            bp_cluster_context_destroy(t->cluster_context);
            delete t;
            break;
        }
        workers.push_back(t);
    }
    // Read before the first cluster is handed out, so that only a pass that began in the verifying
    // phase can complete it below.
    const int64_t phase = bp_states_get(bp_blockpool_get_states(pool), BP_STATES_RCVOL_PHASE);
    uint64_t total = 0;
    if (e == nullptr) e = bp_cluster_iterator_count(it, &total);
    ml_progress *progress = nullptr;
    if (e == nullptr) {
        const char *what = options->table_only   ? "Verifying cluster table"
                           : options->decompress ? "Verifying cluster tree"
                                                 : "Verifying cluster tree (fast)";
        progress = bp_progress_create(log, what, total, context->observe);
        bp_progress_start(progress);
    }
    uint64_t dispatched = 0;
    while (e == nullptr) {
        uint32_t cluster = 0;
        e = bp_cluster_iterator_next(it, &cluster);
        if (e != nullptr || cluster == 0) break;
        mutex_variable_wait_below(active, n);
        bp_verify_thread_t *idle = nullptr;
        for (bp_verify_thread_t *t : workers) {
            // A busy worker may be writing its error at this moment, so it is passed over; its
            // error is found on a later round or when the workers are collected.
            if (mutex_variable_get(t->awake) != 1) continue;
            if (t->error != nullptr) {
                e = t->error;
                t->error = nullptr;
                break;
            }
            if (idle == nullptr) idle = t;
        }
        if (e != nullptr) break;
        if (idle == nullptr) {
            ML_FAIL("No idle thread found.");
            break;
        }
        idle->cluster = cluster;
        mutex_variable_increment(active);
        mutex_variable_set(idle->awake, 0);
        // Progress counts clusters handed out, not finished. A cancellation arrives here as an
        // error and ends the loop, while clusters already handed out are still completed.
        e = bp_progress_update_and_check_cancel(progress, ++dispatched);
    }
    // Collect: every worker finishes its cluster; the dispatcher's error
    // first, then the workers' in creation order.
    for (bp_verify_thread_t *t : workers) {
        // Needed after an error too: it makes t->error readable and puts the worker in the idle
        // state stop_worker relies on.
        mutex_variable_wait_equal(t->awake, 1);
        e = ml_error_stack_keep_first(e, t->error);
        t->error = nullptr;
    }
    if (progress != nullptr) {
        bp_progress_finish(progress, e);
        bp_progress_destroy(progress);
    }
    for (bp_verify_thread_t *t : workers) stop_worker(t, &e);
    bp_states_t *states = bp_blockpool_get_states(pool);
    // A pass that failed or was cancelled has not seen all clusters, so it leaves the phase as it
    // is.
    if (e == nullptr && phase == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE) {
        ML_ASSERT(bp_states_get(states, BP_STATES_RCVOL_PHASE) == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE,
                  "RCVOL should still be in verifying phase.");
        ML_LOG(log, ml_log_level::Notice, "RCVOL has been completed by a cluster table verify.");
        bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_IDLE);
        e = bp_flush(pool, BP_FLUSH_STATES, false, log, false);
    }
    // Must follow the joins: a worker lowers active after it has reported itself idle, so it may
    // still be using the variable once the collecting loop is done.
    mutex_variable_destroy(active);
    return e;
}

void bp_verify_update_store_compact_state(const bp_settings_t *settings, bp_states_t *states) {
    // A setting of exactly 1 turns the state on; any other value gives 0.
    bp_states_set(states, BP_STATES_STORE_COMPACT_CLUSTERS,
                  bp_settings_get_integer(settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1 ? 1 : 0);
}

// Settles the states a cluster-table verify leaves behind. Each pending upgrade, marked by a state
// of 1, is first finished in the cluster cache and then has its state cleared, so a second call
// does not repeat it. Nothing is flushed here, unlike the phase change in bp_verify_cluster_tree.
void bp_verify_cluster_table_finish(const bp_verify_context_t *context) {
    bp_blockpool_t *pool = context->blockpool;
    bp_states_t *states = bp_blockpool_get_states(pool);
    bp_cluster_cache_t *cache = bp_cluster_view_get_cache(context->view);
    bp_verify_update_store_compact_state(bp_blockpool_get_settings(pool), states);
    if (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1) {
        bp_cluster_cache_finish_deleted_bytes_upgrade(cache);
        bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 0);
    }
    if (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1) {
        bp_cluster_cache_finish_deleted_clusters_upgrade(cache);
        bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 0);
    }
    if (bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) != CLUSTER_TABLE_VERIFY_DEFAULT)
        bp_states_set(states, BP_STATES_CLUSTER_TABLE_VERIFY, CLUSTER_TABLE_VERIFY_DEFAULT);
    if (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1) {
        bp_cluster_cache_finish_usage_stats_upgrade(cache);
        bp_states_set(states, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS, 0);
    }
    if (bp_states_get(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY) != 0)
        bp_states_set(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
}
