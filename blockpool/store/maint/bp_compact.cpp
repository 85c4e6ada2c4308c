// Compaction of the clusters flagged "compact" (see the header for the
// invariants).
#include "blockpool/store/maint/bp_compact.h"

#include <signal.h>

#include <atomic>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_session_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mutex_variable.h"

// Drives a compaction run: it takes flagged clusters from an iterator in batches, compacts them
// and keeps totals of clusters and bytes. bp_compact_run creates a context, repeats
// bp_compact_step until it is done, fails or is cancelled, then destroys the context. A step opens
// its batch in the journal, compacts it on the calling thread or hands it to workers, then flushes
// the view and closes the batch. Each worker's awake and the context's shared active carry the
// hand-over, which depends on the order in which the two are changed. Errors are merged so that
// the first one is kept.
struct bp_compact_thread_t {
    uint32_t magic1;
    ml_thread *thread;
    mutex_variable *awake;  // 1 idle, 0 work assigned
    const bp_compact_transaction_t *transaction;
    mutex_variable *active;  // the context's: workers busy with a cluster
    // Written by assign before awake goes to 0, so the worker reads it only after the hand-over.
    uint32_t cluster;
    std::atomic<uint8_t> stop;  // read by the worker outside the hand-off
    ml_error_stack *error;  // first error since the last hand-over
    // This and bytes add up over the clusters the worker has done since the last collect, which
    // sets both back to zero.
    uint32_t compactions;
    uint64_t bytes;
    ml_log *log;
    uint32_t magic2;
};

// The context owns the iterator, the progress, active and the workers, and its destroy ends them.
// The transaction, pool, journal, view and log are borrowed and must outlive it.
struct bp_compact_context_t {
    uint32_t magic1;
    const bp_compact_transaction_t *transaction;
    bp_blockpool_t *blockpool;
    bp_session_journal_t *journal;
    bp_cluster_view_t *view;
    ml_log *log;
    bp_cluster_iterator_t *iterator;
    uint32_t clusters_compacted;
    uint64_t bytes_reclaimed;
    ml_progress *progress;
    uint64_t thread_count;
    mutex_variable *active;
    // Empty when thread_count is 1; the step then compacts on its own thread.
    std::vector<bp_compact_thread_t *> threads;
    uint32_t magic2;
};

namespace {

constexpr uint32_t STAT_OP_COMPACT_COUNT = 86;

void thread_check(const bp_compact_thread_t *t) {
    if (t == nullptr) {
        ML_FAIL("Thread is NULL.");
        return;
    }
    // The marks are the first and last fields of the record; destroy overwrites both with the DEAD
    // pair before the delete.
    ML_ASSERT(t->magic1 == BP_COMPACT_THREAD_MAGIC1, "Mag1.");
    ML_ASSERT(t->magic2 == BP_COMPACT_THREAD_MAGIC2, "Mag2.");
}

// Asked again for every cluster, so a change of state during a run takes effect at the next
// cluster. With workers the callback runs on their threads, possibly on several at once.
bool rcvol_holds_clusters(const bp_compact_transaction_t *t) {
    if (t->rcvol_preparing_or_rebuilding != nullptr) return t->rcvol_preparing_or_rebuilding(t->rcvol_context);
    return bp_states_rcvol_preparing_or_rebuilding(bp_blockpool_get_states(t->blockpool));
}

// bp_compact_run asks this between steps, so a batch that has begun is not cut short by it.
bool terminated(const bp_compact_transaction_t *t) {
    if (t->terminated != nullptr) return t->terminated(t->terminated_context);
    return ms_hard_termination_requested();
}

// Counts one compaction and compacts the cluster; the first error is kept.
void compact_counted(const bp_compact_transaction_t *t, uint32_t cluster, uint32_t *compactions, uint64_t *bytes,
                     ml_error_stack **error, ml_log *log) {
    // Counted before the attempt, so a failed cluster and one left alone count too. The step
    // relies on this when it checks that an error-free batch of 100 gave exactly 100 compactions.
    ++*compactions;
    uint64_t freed = 0;
    ml_error_stack *e = bp_compact_one_cluster(t, cluster, &freed, log);
    if (e == nullptr)
        *bytes += freed;
    else
        *error = ml_error_stack_keep_first(*error, e);
}

void worker(void *argument) {
    auto *t = static_cast<bp_compact_thread_t *>(argument);
    thread_check(t);
    // A worker woken only to stop still passes through the two updates at the end of the loop
    // body, then leaves here.
    while (t->stop == 0) {
        mutex_variable_wait_equal(t->awake, 0);
        // The stop flag is read again after the wait because destroy wakes the worker without a
        // cluster; t->cluster would still name the previous one.
        if (t->stop == 0) compact_counted(t->transaction, t->cluster, &t->compactions, &t->bytes, &t->error, t->log);
        // Idle is announced before active is lowered. Whoever sees active below the thread count
        // can therefore count on finding a worker with awake 1; in the other order the search in
        // compact_on_workers could come up empty.
        mutex_variable_set(t->awake, 1);
        mutex_variable_decrement(t->active);
    }
}

void destroy_threads(bp_compact_context_t *c, ml_error_stack **first) {
    // An error from one worker does not end the loop: the others are still stopped and joined, and
    // the errors are merged into the one passed in.
    for (bp_compact_thread_t *t : c->threads) *first = ml_error_stack_keep_first(*first, bp_compact_thread_destroy(t));
    c->threads.clear();
}

// Compacts the batch on the workers; the first error stops the assigning.
ml_error_stack *compact_on_workers(bp_compact_context_t *c, const std::vector<uint32_t> &batch) {
    if (c->threads.empty()) {
        ML_FAIL("There are no background compact threads.");
        return nullptr;
    }
    for (uint32_t cluster : batch) {
        // Blocks while all workers are busy. With 4 workers and active at 4, the fifth cluster
        // waits until one of them has finished and lowered active to 3.
        mutex_variable_wait_below(c->active, c->thread_count);
        bp_compact_thread_t *idle = nullptr;
        for (bp_compact_thread_t *t : c->threads) {
            if (mutex_variable_get(t->awake) == 1) {
                idle = t;
                break;
            }
        }
        if (idle == nullptr) {
            ML_FAIL("No idle thread found.");
            return nullptr;
        }
        // The error of an earlier cluster is noticed when its worker is picked again, and this
        // cluster is then not assigned. Clearing the field passes ownership to the caller, so the
        // later collect does not report it twice.
        if (idle->error != nullptr) {
            ml_error_stack *e = idle->error;
            idle->error = nullptr;
            return e;
        }
        bp_compact_thread_assign(idle, cluster);
    }
    return nullptr;
}

}  // namespace

void bp_compact_context_check(const bp_compact_context_t *c) {
    if (c == nullptr) {
        ML_FAIL("Compact context is NULL.");
        return;
    }
    ML_ASSERT(c->magic1 == BP_COMPACT_CONTEXT_MAGIC1, "Compact context MAG1.");
    ML_ASSERT(c->magic2 == BP_COMPACT_CONTEXT_MAGIC2, "Compact context MAG2.");
}

ml_error_stack *bp_compact_one_cluster(const bp_compact_transaction_t *t, uint32_t cluster, uint64_t *bytes,
                                       ml_log *log) {
    *bytes = 0;
    bool compacted = false;
    if (!rcvol_holds_clusters(t))
        return bp_compare_blocklets_cluster_number(t->index, t->view, cluster, bytes, &compacted, log);
    // The check-out of bp_compact_cluster_number, with a look at the slots
    // before anything changes: counts being rebuilt are not yet true.
    if (cluster == 0 || cluster > bp_cluster_view_get_highest_cluster_number(t->view)) return nullptr;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e =
        bp_cluster_view_get_cluster(t->view, log, cluster, BP_CLUSTER_GET_REFERENCED_ONLY | BP_CLUSTER_GET_TRY, &c);
    if (e != nullptr) {
        // A cluster may have been handed out along with the error; it is put back and a second
        // error from that is dropped in favour of the first.
        if (c != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(t->view, c, 0));
        return e;
    }
    if (c == nullptr) return nullptr;
    // Put back unchanged, so its slots and its flag stay for a later run.
    if (bp_cluster_get_cluster_flags(c) & BP_CLUSTER_FLAG_RCVOL) return bp_cluster_view_put_cluster(t->view, c, 0);
    return bp_compare_blocklets_cluster(t->index, t->view, c, &compacted, bytes, log, true);
}

ml_error_stack *bp_compact_thread_create(bp_compact_thread_t **out, const bp_compact_transaction_t *transaction,
                                         mutex_variable *active, ml_log *log) {
    *out = nullptr;
    auto *t = new bp_compact_thread_t();
    t->magic1 = BP_COMPACT_THREAD_MAGIC1;
    // Starts at 1, idle, so that the new thread blocks in its first wait until a cluster is
    // assigned.
    t->awake = mutex_variable_create(1, "compact thread awake variable");
    t->transaction = transaction;
    t->active = active;
    t->cluster = 0;
    t->stop = 0;
    t->error = nullptr;
    t->compactions = 0;
    t->bytes = 0;
    t->log = log;
    t->magic2 = BP_COMPACT_THREAD_MAGIC2;
    // Started last: the worker checks both marks and reads the fields at once, so they must all be
    // set by now.
    t->thread = ml_thread_create(worker, t, "compact_cluster");
    if (t->thread == nullptr) {
        mutex_variable_destroy(t->awake);
        delete t;
        return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Cannot start a \"%s\" thread.", "compact_cluster");
    }
    *out = t;
    return nullptr;
}

void bp_compact_thread_assign(bp_compact_thread_t *t, uint32_t cluster) {
    thread_check(t);
    ML_ASSERT(mutex_variable_get(t->awake) == 1, "Attempt to compact when thread is busy.");
    t->cluster = cluster;
    // Raised before the worker is woken. The other way round, a quick worker could lower active
    // before it had been raised for this cluster.
    mutex_variable_increment(t->active);
    mutex_variable_set(t->awake, 0);
}

// Does not block. A null result alone does not mean idle, since a busy worker gives null too; the
// flag tells them apart. The error is taken only from an idle worker, and the caller then owns it.
ml_error_stack *bp_compact_thread_poll_idle(bp_compact_thread_t *t, bool *idle) {
    thread_check(t);
    const uint64_t awake = mutex_variable_get(t->awake);
    *idle = false;
    if (awake == 0) return nullptr;
    if (awake != 1) {
        ML_FAIL("Unknown state.");
        return nullptr;
    }
    *idle = true;
    ml_error_stack *e = t->error;
    t->error = nullptr;
    return e;
}

ml_error_stack *bp_compact_thread_collect(bp_compact_thread_t *t, uint32_t *compactions, uint64_t *bytes) {
    thread_check(t);
    ML_ASSERT(compactions != nullptr, "p_compactions_performed is NULL.");
    ML_ASSERT(bytes != nullptr, "p_space_reclaimed is NULL.");
    // Waits for the cluster in hand to finish; from then until the next assign the worker leaves
    // its counts and error alone.
    mutex_variable_wait_equal(t->awake, 1);
    *compactions = t->compactions;
    *bytes = t->bytes;
    // Reset so that each cluster is reported once: a worker that did 30 clusters in one batch and
    // 20 in the next gives 30 and then 20, not 50.
    t->compactions = 0;
    t->bytes = 0;
    ml_error_stack *e = t->error;
    t->error = nullptr;
    return e;
}

ml_error_stack *bp_compact_thread_destroy(bp_compact_thread_t *t) {
    thread_check(t);
    // Set before the wake-up, so that the woken worker sees it and compacts nothing.
    t->stop = 1;
    // Balances the decrement the worker makes after it is woken, as assign does for a real
    // cluster.
    mutex_variable_increment(t->active);
    mutex_variable_set(t->awake, 0);
    ml_thread_join(t->thread);
    mutex_variable_destroy(t->awake);
    // Read after the join, when the worker can no longer write it. An error not yet collected
    // passes to the caller here.
    ml_error_stack *e = t->error;
    t->magic1 = BP_COMPACT_THREAD_DEAD1;
    t->magic2 = BP_COMPACT_THREAD_DEAD2;
    delete t;
    return e;
}

namespace {

// The references releases cut short left in remnants (a store cancelled on
// a full disk) are released first, so that the clusters they free are
// flagged by the time the run counts them. What still finds no room waits
// for the next run.
void resume_remnants(const bp_compact_transaction_t *transaction, ml_log *log) {
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(transaction->blockpool);
    if (tree == nullptr || transaction->index == nullptr || transaction->view == nullptr) return;
    bp_delete_context_t context{};
    context.blockpool = transaction->blockpool;
    context.tree = tree;
    context.index = transaction->index;
    context.view = transaction->view;
    context.journal = transaction->journal;
    context.terminated = transaction->terminated;
    context.terminated_context = transaction->terminated_context;
    uint64_t resumed = 0;
    ml_error_stack *e = bp_delete_resume_remnants(&context, log, &resumed);
    if (e == nullptr) e = bp_cluster_view_flush(transaction->view, log);
    if (resumed != 0)
        ML_LOG(log, ml_log_level::Information, "Released the references of %lu remnants of cancelled releases.",
               static_cast<unsigned long>(resumed));
    // A failure here is logged and destroyed, not returned: the clusters already flagged can be
    // compacted all the same.
    if (e != nullptr) {
        ML_LOG(log, ml_log_level::Warning, "Remnants of cancelled releases wait for a later compaction: %s",
               ml_error_stack_text(e, 1));
        ml_error_stack_destroy(e);
    }
}

}  // namespace

ml_error_stack *bp_compact_context_create(const bp_compact_transaction_t *transaction, uint32_t flags,
                                          bp_compact_context_t **out, ml_log *log) {
    *out = nullptr;
    if (flags > 1) {
        ML_FAIL("Unknown compact flags.");
        return nullptr;
    }
    bp_blockpool_t *pool = transaction->blockpool;
    const bp_settings_t *settings = bp_blockpool_get_settings(pool);
    // Refused before start_operation is called, so there is no operation to finish on this path.
    if (ml_error_stack *e = bp_error_refuse_analysis_pool(settings, "#E06C2124", "Compact")) return e;
    ml_error_stack *e = nullptr;
    if (transaction->start_operation != nullptr) e = transaction->start_operation(transaction->operation_context, log);
    // A start that failed holds nothing, so finish_operation is not called for it.
    if (e != nullptr) return e;
    resume_remnants(transaction, log);
    auto *c = new bp_compact_context_t();
    c->magic1 = BP_COMPACT_CONTEXT_MAGIC1;
    c->transaction = transaction;
    c->blockpool = pool;
    c->journal = transaction->journal;
    c->view = transaction->view;
    c->log = log;
    c->iterator = nullptr;
    c->clusters_compacted = 0;
    c->bytes_reclaimed = 0;
    c->progress = nullptr;
    c->magic2 = BP_COMPACT_CONTEXT_MAGIC2;
    bp_statistics_add(bp_blockpool_get_statistics(pool), log, STAT_OP_COMPACT_COUNT, 1);
    e = bp_cluster_iterator_create_flagged(c->view, BP_CLUSTER_TABLE_COMPACT, &c->iterator);
    // Created even if the iterator failed, because the error path below destroys it without a
    // check, and before the workers, which are given its pointer.
    c->active = mutex_variable_create(0, "compact active thread count variable");
    const int64_t threads = bp_settings_get_integer(settings, BP_SETTINGS_COMPACT_THREAD_COUNT);
    // Settings below 1 count as 1. A setting of 0 or 1 starts no worker, while 4 starts four.
    c->thread_count = threads < 1 ? 1 : uint64_t(threads);
    if (e == nullptr && c->thread_count >= 2) {
        for (uint64_t i = 0; i < c->thread_count && e == nullptr; i++) {
            bp_compact_thread_t *t = nullptr;
            e = bp_compact_thread_create(&t, transaction, c->active, log);
            if (t != nullptr) c->threads.push_back(t);
        }
        if (e != nullptr) destroy_threads(c, &e);
    }
    uint64_t flagged = 0;
    if (e == nullptr) e = bp_cluster_iterator_count(c->iterator, &flagged);
    if (e != nullptr) {
        if (c->iterator != nullptr) bp_cluster_iterator_destroy(c->iterator);
        mutex_variable_destroy(c->active);
        c->magic1 = BP_COMPACT_CONTEXT_DEAD1;
        c->magic2 = BP_COMPACT_CONTEXT_DEAD2;
        delete c;
        if (transaction->finish_operation != nullptr) transaction->finish_operation(transaction->operation_context);
        return e;
    }
    ML_LOG(log, ml_log_level::Information,
           "Compact started using %lu threads. Expecting to compact %u of %u clusters.",
           static_cast<unsigned long>(c->thread_count), uint32_t(flagged),
           bp_cluster_view_get_highest_cluster_number(c->view));
    c->progress = bp_progress_create(log, "Compacting blockpool", flagged, transaction->observe);
    bp_progress_start(c->progress);
    *out = c;
    return nullptr;
}

ml_error_stack *bp_compact_context_destroy(bp_compact_context_t *c) {
    bp_compact_context_check(c);
    ml_error_stack *e = nullptr;
    // Joined first, since a worker lowers active and uses the transaction until it ends.
    destroy_threads(c, &e);
    if (c->progress != nullptr) bp_progress_destroy(c->progress);
    bp_cluster_iterator_destroy(c->iterator);
    mutex_variable_destroy(c->active);
    // Copied out because the context is deleted before finish_operation is called; the operation
    // is given back last, when no compaction work remains.
    const bp_compact_transaction_t *t = c->transaction;
    c->magic1 = BP_COMPACT_CONTEXT_DEAD1;
    c->magic2 = BP_COMPACT_CONTEXT_DEAD2;
    delete c;
    if (t->finish_operation != nullptr) t->finish_operation(t->operation_context);
    return e;
}

ml_error_stack *bp_compact_step(bp_compact_context_t *c, uint32_t batch_size, bool *done) {
    bp_compact_context_check(c);
    *done = false;
    // 1. The batch.
    std::vector<uint32_t> batch;
    bool exhausted = false;
    while (batch.size() < batch_size) {
        uint32_t cluster = 0;
        ml_error_stack *e = bp_cluster_iterator_next(c->iterator, &cluster);
        if (e != nullptr) return e;
        // Cluster 0 marks the end, and it is seen only when the batch still has room. With batches
        // of 4, 10 flagged clusters end on the third step with 2 clusters, but 8 need a third,
        // empty step to find the end.
        if (cluster == 0) {
            exhausted = true;
            break;
        }
        batch.push_back(cluster);
    }
    // 2. Open in the session journal while its clusters change.
    if (c->journal != nullptr && !batch.empty()) {
        // Must come before the first change, so that a session cut short leaves these clusters
        // marked as open.
        ml_error_stack *e = bp_session_journal_open_clusters(c->journal, c->log, batch);
        if (e != nullptr) return e;
    }
    // 3, 4. Compaction; every worker collected.
    uint32_t compactions = 0;
    uint64_t bytes = 0;
    ml_error_stack *e = nullptr;
    if (c->threads.empty()) {
        for (uint32_t cluster : batch) {
            compact_counted(c->transaction, cluster, &compactions, &bytes, &e, c->log);
            // The rest of the batch is not tried, so the count may fall short: an error in the
            // second of 4 clusters gives 2.
            if (e != nullptr) break;
        }
    } else if (!batch.empty()) {
        e = compact_on_workers(c, batch);
        // Every worker is waited for, also after an error, so that none is still changing a
        // cluster during the flush below.
        for (bp_compact_thread_t *t : c->threads) {
            uint32_t k = 0;
            uint64_t b = 0;
            e = ml_error_stack_keep_first(e, bp_compact_thread_collect(t, &k, &b));
            compactions += k;
            bytes += b;
        }
    }
    // 5.
    if (e != nullptr)
        ML_ASSERT(compactions <= batch.size(), "Number of cluster compactions is greater than required.");
    else
        ML_ASSERT(compactions == batch.size(), "Invalid number of cluster compactions.");
    uint64_t injected = 0;
    // Placed before the flush and the journal close, so an injected kill leaves the batch open in
    // the journal. An empty last step does not reach the failure point.
    if (!batch.empty() && ml_failure_point_is_set(&injected, "COMPACT_BATCH")) {
        if (injected == ML_FAILURE_POINT_KILL) raise(SIGKILL);
        e = ml_error_stack_keep_first(
            e, ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error finishing a compaction batch."));
    }
    // 6. Closed in the journal once the view has written the batch.
    if (!batch.empty()) {
        // Done after an error as well, since clusters compacted before it have already changed. An
        // earlier error stays the first.
        e = ml_error_stack_keep_first(e, bp_cluster_view_flush(c->view, c->log));
        if (c->journal != nullptr) bp_session_journal_close_clusters(c->journal, c->log, batch);
    }
    // 7.
    c->clusters_compacted += compactions;
    c->bytes_reclaimed += bytes;
    if (e != nullptr) {
        ml_error_stack_push(e, "Error compacting the repository.");
        bp_progress_finish(c->progress, e);
        *done = true;
        return e;
    }
    if (!exhausted) {
        // A cancel seen here leaves done false, which is how bp_compact_run tells a run that ended
        // early. The step that exhausts the clusters skips this check and counts as complete.
        e = bp_progress_update_and_check_cancel(c->progress, c->clusters_compacted);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error compacting the repository.");
            bp_progress_finish(c->progress, e);
        }
        return e;
    }
    bp_progress_finish(c->progress, nullptr);
    char size[32];
    ML_LOG(c->log, ml_log_level::Information, "Compaction performed for %u clusters. Reclaimed approximately %s.",
           c->clusters_compacted, misc_size_text(c->bytes_reclaimed, size));
    *done = true;
    return nullptr;
}

ml_error_stack *bp_compact_run(const bp_compact_transaction_t *transaction, bool *cancelled, ml_log *log) {
    *cancelled = false;
    const int64_t batch = bp_settings_get_integer(bp_blockpool_get_settings(transaction->blockpool),
                                                  BP_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT);
    bp_compact_context_t *c = nullptr;
    ml_error_stack *e = bp_compact_context_create(transaction, 1, &c, log);
    if (e != nullptr) return e;
    // Only a notice: the run goes on, and bp_compact_one_cluster decides cluster by cluster.
    if (rcvol_holds_clusters(transaction))
        ML_LOG(log, ml_log_level::Information,
               "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
    bool done = false;
    // A size of 0 would give empty batches that never reach the end, so values below 1 become 1.
    // Values too large for 32 bits are capped: 5000000000 becomes 4294967295.
    const uint32_t size = batch < 1 ? 1u : batch > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(batch);
    while (!done && e == nullptr) {
        e = bp_compact_step(c, size, &done);
        // Not asked once the step is done, so a termination request arriving during the last batch
        // does not turn a finished run into a cancelled one.
        if (e == nullptr && !done && terminated(transaction))
            e = ml_error_stack_create(BP_ERROR_CANCELLED, "Hard terminating, operation cancelled.");
    }
    // A cancel is not passed on as an error; it is destroyed here and reported through the flag
    // instead.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CANCELLED) {
        ml_error_stack_destroy(e);
        e = nullptr;
        *cancelled = !done;
    }
    // The context is destroyed on success, error and cancel alike, and an error of the run takes
    // precedence over one from the destroy.
    return ml_error_stack_keep_first(e, bp_compact_context_destroy(c));
}

// The total moves at the end of a step, so during a batch it still shows the batches before it.
uint32_t bp_compact_get_clusters_compacted(const bp_compact_context_t *c) {
    bp_compact_context_check(c);
    return c->clusters_compacted;
}

uint64_t bp_compact_get_bytes_reclaimed(const bp_compact_context_t *c) {
    bp_compact_context_check(c);
    return c->bytes_reclaimed;
}

ml_error_stack *bp_compact_get_remaining(bp_compact_context_t *c, uint32_t *count) {
    bp_compact_context_check(c);
    ML_ASSERT(count != nullptr, "Count pointer is NULL.");
    uint64_t total = 0;
    ml_error_stack *e = bp_cluster_iterator_count(c->iterator, &total);
    // On an error the caller's count is left as it was. Otherwise the difference stops at 0
    // instead of wrapping: a total of 250 with 100 compacted gives 150, a total of 50 gives 0.
    if (e != nullptr) return e;
    *count = total > c->clusters_compacted ? uint32_t(total - c->clusters_compacted) : 0;
    return nullptr;
}

ml_error_stack *bp_compact_get_stat(bp_compact_context_t *c, bp_compact_stat *stat) {
    bp_compact_context_check(c);
    ML_ASSERT(stat != nullptr, "Cluster stat is NULL");
    stat->bytes_reclaimed = c->bytes_reclaimed;
    stat->clusters_compacted = c->clusters_compacted;
    // Filled last, so after an error the other two fields are valid and clusters_remaining is
    // unchanged.
    return bp_compact_get_remaining(c, &stat->clusters_remaining);
}
