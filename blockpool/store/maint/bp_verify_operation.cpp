// The verify operation and its narrower forms (see the header).
#include "blockpool/store/maint/bp_verify_operation.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <set>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/base/bp_untold_repairs.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify.h"
#include "blockpool/store/maint/bp_verify_blobs.h"
#include "blockpool/store/maint/bp_verify_clusters.h"
#include "blockpool/store/maint/bp_verify_component.h"
#include "blockpool/store/maint/bp_verify_index.h"
#include "blockpool/store/maint/bp_verify_references.h"
#include "blockpool/store/maint/bp_verify_references_online.h"
#include "blockpool/store/maint/bp_verify_statistics.h"
#include "blockpool/store/maint/bp_verify_work_items.h"
#include "blockpool/store/base/bp_work_entry_common.h"
#include "blockpool/store/base/bp_work_queue.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/datetime.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_observe.h"

namespace {

// Atomic because the setters may run on another thread while a verify reads the limits. Each limit
// is loaded when a wait begins, so a new value holds from the next wait on.
std::atomic<uint64_t> g_access_wait_ms{BP_VERIFY_ACCESS_WAIT_MS};
std::atomic<uint64_t> g_repair_wait_ms{BP_VERIFY_REPAIR_WAIT_MS};

struct ActionName {
    uint32_t bit;
    const char *name;
};
// One entry per single bit. bp_verify_action_name compares the whole value, so a combination of
// bits has no name here.
constexpr ActionName ACTION_NAMES[] = {
    {0x1, "Clusters"},
    {0x2, "BLOB Index"},
    {0x4, "BLOB Data"},
    {0x8, "Index Blocklet References"},
    {0x10, "Index Cluster References"},
    {0x20, "Blocklet References"},
    {0x40, "Cluster Table"},
    {0x80, "Clusters (fast)"},
    {0x100, "Index (fast)"},
    {0x200, "Repopulate Index"},
    {0x400, "BLOB Data (fast)"},
    {0x800, "Statistics"},
    {0x1000, "Cluster"},
    {0x2000, "Cluster (fast)"},
    {0x4000, "Blocklet References Online"},
    {0x10000, "Blocklet References Online (resume)"},
};

// Status items in list order: name, code, and whether actions list it.
struct StatusItem {
    const char *name;
    // Compared as a number with the running phase: a smaller code counts as completed, an equal
    // one as current, a larger one as pending. The codes must therefore follow the order in which
    // these items are to be shown.
    uint32_t code;
    bool (*listed)(uint32_t actions);
};
// "Statistics" has code 5, between BLOB Data (4) and the index references (8), and is listed only
// when both 0x1 and 0x4 are set, because the repair needs what both passes gather.
constexpr StatusItem STATUS_ITEMS[] = {
    {"Clusters", 1, [](uint32_t a) { return (a & 0x1) != 0; }},
    {"BLOB Index", 2, [](uint32_t a) { return (a & 0x2) != 0; }},
    {"BLOB Data", 4, [](uint32_t a) { return (a & 0x4) != 0; }},
    {"Statistics", 5, [](uint32_t a) { return (a & 0x5) == 0x5; }},
    {"Index Blocklet References", 8, [](uint32_t a) { return (a & 0x8) != 0; }},
    {"Index Cluster References", 16, [](uint32_t a) { return (a & 0x10) != 0; }},
    {"Blocklet References", 32, [](uint32_t a) { return (a & 0x20) != 0; }},
    {"Blocklet References Online", 0x4000, [](uint32_t a) { return (a & (0x4000 | 0x10000)) != 0; }},
};

constexpr const char *DEPTH = "Verify Depth";
constexpr const char *STATUS = "Verify Status";
constexpr const char *COMPLETED = "Verification Completed";
constexpr const char *PENDING = "Verification Pending";
constexpr const char *CURRENT = "Currently Verifying";

// A macro and not a function, so that file, function and line are those of the place that logs.
#define VO_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// The lookup by name is done once, on the first call. C++ makes the initialisation of a local
// static safe against threads arriving together.
uint32_t op_verify_count() {
    static const uint32_t n = bp_statistics_find_by_name("BP_STAT_OP_VERIFY_COUNT");
    return n;
}
uint32_t op_verify_blob_count() {
    static const uint32_t n = bp_statistics_find_by_name("BP_STAT_OP_VERIFY_BLOB_COUNT");
    return n;
}

// The text goes in as an argument of "%s", so a percent sign in it is printed and not taken as a
// format.
ml_error_stack *invalid(const char *text) { return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "%s", text); }

// The statistics the cluster and BLOB passes gather for the repair.
ml_error_stack *gather_cluster(void *user, bp_statistics_t *statistics, bp_cluster_t *cluster, ml_log *log) {
    // `user` is the pool's settings, which bp_verify stores as statistics_user. The same pointer
    // reaches gather_blob.
    bp_verify_add_cluster_statistics(cluster, log, static_cast<const bp_settings_t *>(user), statistics);
    return nullptr;
}
ml_error_stack *gather_blob(void *user, bp_statistics_t *statistics, bp_blob_t *blob, ml_log *log) {
    bp_verify_add_blob_statistics(blob, log, static_cast<const bp_settings_t *>(user), statistics);
    return nullptr;
}

// One run of bp_verify: its access lock, status and observation values.
struct Run {
    // A copy: bp_verify adds the gathering callbacks and the record of rebuilt clusters here and
    // leaves the caller's context as it was.
    bp_verify_context_t context;  // the caller's, gathering statistics
    bp_blockpool_t *pool;
    ml_log *log;
    uint32_t actions;
    ml_observe *observe;
    // The lock held now, or null. Nothing releases it when a Run goes out of scope: bp_verify
    // calls release() after the phases, whichever way they ended.
    bp_access_lock_t *lock = nullptr;
    // status_function reads this through the registered address while the run is going on, so the
    // Run must stay where it is until bp_verify has deregistered it.
    int32_t status = 0;
    bool attached = false;
    bp_verify_findings_t *findings = nullptr;  // the caller's, or NULL
    bool tell_untold = false;                  // findings take the repairs not yet told

    // Works out all three lists afresh from the action mask and the phase code, so no state is
    // carried from one phase to the next. Without an observer it does nothing.
    void phase(uint32_t code) {
        if (observe == nullptr) return;
        const bp_verify_status_lines_t s = bp_verify_status_lines(actions, code);
        ml_observe_set(observe, COMPLETED, s.completed.c_str());
        ml_observe_set(observe, CURRENT, s.current.c_str());
        ml_observe_set(observe, PENDING, s.pending.c_str());
    }
    // Called once per checking phase, so one run may add several to the verify count. The two
    // statistics phases (codes 5 and 2048) don't call it.
    void count() { bp_statistics_add(pool->statistics, log, op_verify_count(), 1); }
    void depth(const char *name) {
        VO_LOG(log, ml_log_level::Notice, "Verifying depth %s...", name);
        if (observe != nullptr) ml_observe_set(observe, DEPTH, name);
    }
    // May be called with no lock held. Clearing the pointer keeps a second call from releasing the
    // same lock twice.
    void release() {
        if (lock != nullptr) bp_access_release(pool->access, lock);
        lock = nullptr;
    }
    // A waiting request waits for the operations that hold the pool (a
    // client's BLOB retrieve, say) for the access wait limit at most, then
    // fails with 10019 and says what it waited for.
    ml_error_stack *access(uint32_t mode, bool wait) {
        // The old lock is dropped before the new one is asked for; a held lock is never converted.
        // Other operations may get in between, so what was read under the old lock may have
        // changed by the time the new one is granted.
        release();
        // The fourth argument means "don't wait": a busy pool fails the request at once, and the
        // time limit plays no part.
        if (!wait) return bp_access_acquire(pool->access, mode, BP_ACCESS_OPERATION_VERIFY, true, &lock);
        const uint64_t limit = g_access_wait_ms.load();
        // The limit is loaded once into a local, so that the wait and the error text below name
        // the same number even if the setter is called meanwhile.
        ml_error_stack *e = bp_access_acquire_within(pool->access, mode, BP_ACCESS_OPERATION_VERIFY, limit, &lock);
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_BUSY)
            ml_error_stack_push(e,
                                "Verify could not get %s access to the Blockpool within %llu ms: other "
                                "operations hold it.",
                                mode == BP_ACCESS_MODE_EXCLUSIVE ? "exclusive" : "the", (unsigned long long)limit);
        return e;
    }
};

// Accepts 0 to 2 only, the states a run itself can be in; 3 ("Requested") belongs to a queued
// cluster verify. With any other number `value` still gets a text, "Unavailable", before the error
// is returned.
ml_error_stack *status_function(void *context, char *value) {
    const int32_t s = *static_cast<const int32_t *>(context);
    const char *name = s >= 0 && s <= 2 ? bp_verify_status_name(s) : nullptr;
    snprintf(value, ML_OBSERVE_VALUE_SIZE, "%s", name != nullptr ? name : "Unavailable");
    return name != nullptr ? nullptr : ml_error_stack_create(-1, "Unknown Verify Status.");
}

// The cluster-list check of a limited reference-count run.
ml_error_stack *check_cluster_list(bp_states_t *states) {
    // A limited run recounts just the listed clusters. While either state below casts doubt on the
    // counts, the rest would stay in doubt, so only a run over all clusters is accepted.
    if (bp_states_get(states, BP_STATES_COMPACT_DISABLED) == 1)
        return invalid(
            "RCV or RCVOL cannot be limited to specific clusters because the compact disabled state is active. It "
            "must be performed on all clusters.");
    if (bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1 ||
        bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1)
        return invalid(
            "RCV or RCVOL cannot be limited to specific clusters because blocklet reference counts are in doubt. It "
            "must be performed on all clusters.");
    return nullptr;
}

// The checks of an online reference-count request, made before any phase.
// The online run needs the pool's work queue: on a pool without one a
// request that passes the checks is refused as unsupported.
ml_error_stack *check_online_request(bp_blockpool_t *pool, uint32_t actions, bool has_list) {
    bp_states_t *states = pool->states;
    const bool start = (actions & BP_VERIFY_RCVOL) != 0, resume = (actions & BP_VERIFY_RCVOL_RESUME) != 0;
    // Requests without an online bit leave here, so the offline actions never need a work queue.
    if (!start && !resume) return nullptr;
    if (start && resume) return invalid("RCVOL cannot be started and resumed by one request.");
    if (resume && has_list) return invalid("Cluster list not allowed when resuming RCVOL.");
    const int64_t phase = bp_states_get(states, BP_STATES_RCVOL_PHASE);
    // A run counts as unfinished in these two phases only. There "resume" is accepted and "start"
    // refused; in every other phase it is the other way round.
    const bool busy = phase == BP_RCVOL_PHASE_REBUILDING_REFERENCES || phase == BP_RCVOL_PHASE_VERIFYING_CLUSTER_TABLE;
    if (start && busy)
        return invalid("RCVOL is rebuilding or verifying and must be resumed using the \"+R\" argument.");
    if (resume && !busy)
        return invalid("RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or verifying.");
    if (start && has_list) {
        if (ml_error_stack *e = check_cluster_list(states)) return e;
    }
    // Looked at last, so that a malformed request is told what is wrong with it even on a pool
    // without a queue.
    if (bp_blockpool_get_work_queue(pool) != nullptr) return nullptr;
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "%s is unsupported on this Blockpool.",
                                 "Blocklet References Online");
}

// The online run's states are made durable at each of its phase changes.
ml_error_stack *commit_states(void *user, ml_log *log) {
    // `user` is the pool, given as the last member of the online context in run_phases.
    bp_blockpool_t *pool = static_cast<bp_blockpool_t *>(user);
    return bp_states_write(pool->states, pool->statistics, log, pool->states_file.c_str(), true);
}

// The view holds no table of its own here: the way to it goes through the view's cache.
bp_cluster_table_t *table_of(const bp_verify_context_t *context) {
    return bp_cluster_cache_get_cluster_table(bp_cluster_view_get_cache(context->view));
}

// The clusters flagged corrupt in the cluster table (when flagged) and the
// blocklets they hold flagged corrupt, then the other clusters the run
// found rebuilt. What cannot be read is left uncounted: the findings only
// tell, they never fail the run.
void damaged_clusters(const bp_verify_context_t *c, ml_log *log, bp_verify_findings_t *f, bool flagged,
                      std::set<uint32_t> rebuilt) {
    // `rebuilt` is a copy because the walk strikes out what it has counted. With 3 and 7 flagged
    // and 7 and 9 rebuilt, the walk counts 3 and 7 and strikes 7, then the last loop adds 9: three
    // clusters, none counted twice.
    bp_cluster_iterator_t *it = nullptr;
    // Without `flagged` the iterator stays null and the loop is skipped, so only the rebuilt
    // clusters are counted.
    ml_error_stack *e = flagged ? bp_cluster_iterator_create_flagged(c->view, BP_CLUSTER_TABLE_CORRUPT, &it) : nullptr;
    while (e == nullptr && it != nullptr) {
        uint32_t n = 0;
        e = bp_cluster_iterator_next(it, &n);
        // Cluster number 0 marks the end of the walk.
        if (e != nullptr || n == 0) break;
        rebuilt.erase(n);
        f->clusters++;
        // Only the list of numbers is capped; the count above goes on, so `clusters` may be larger
        // than the list.
        if (f->cluster_numbers.size() < BP_VERIFY_FINDINGS_LISTED) f->cluster_numbers.push_back(n);
        bp_cluster_t *cluster = nullptr;
        // An error doesn't decide alone: a cluster may come back along with it, and then its
        // corrupt blocklets are still counted and the cluster is still put back. Only without a
        // cluster does the walk go on to the next number.
        if (ml_error_stack *x = bp_cluster_view_get_cluster(c->view, log, n, 0, &cluster)) {
            ml_error_stack_destroy(x);
            if (cluster == nullptr) continue;
        }
        f->blocklets += bp_cluster_blocklets_get_corrupt_count(bp_cluster_get_blocklets(cluster));
        // Each cluster got from the view has to be put back; an error in doing so is dropped like
        // the others.
        if (ml_error_stack *x = bp_cluster_view_put_cluster(c->view, cluster, 0)) ml_error_stack_destroy(x);
    }
    if (it != nullptr) bp_cluster_iterator_destroy(it);
    if (e != nullptr) ml_error_stack_destroy(e);
    // Clusters the run found corrupt data in and rebuilt, whole again or
    // repaired since.
    for (uint32_t n : rebuilt) {
        f->clusters++;
        if (f->cluster_numbers.size() < BP_VERIFY_FINDINGS_LISTED) f->cluster_numbers.push_back(n);
    }
}

// The BLOB tree's verify. A damaged sub-tree is out of service (17) with
// its repair job on the pool's work queue: the verify waits for the repairs
// queued by then (each ends after a bounded number of attempts; the wait
// ends at the repair wait limit, at a cancel or termination, and when the
// queue allows no worker, whose jobs do not run: the 17 is then the answer;
// jobs queued later are not waited for) and verifies the tree again, so a
// repaired index passes and one that could not be repaired fails. A repair
// may end between the walk that met its sub-tree and the look at the
// tree: with no sub-tree out of service by then, the tree is verified
// again at once. A sub-tree goes out of service in one step with its
// repair job counted (whoever found the damage, on whatever thread), so a
// walk that meets it out of service finds the job to wait for; it goes
// back in service in one step with its repair counted, so a walk that
// finds it in service also takes its count.
// *repaired counts the sub-trees repaired since a verify last told of
// repairs: those this run waited for, and those repaired before it (at the
// open, or when a restore found the damage).
ml_error_stack *verify_blob_tree(const bp_verify_context_t *c, bool light, ml_log *log, uint32_t *repaired) {
    bp_blob_tree_t *tree = c->tree;
    bp_work_queue_t *queue = bp_blockpool_get_work_queue(c->blockpool);
    ml_error_stack *e = bp_blob_tree_verify(tree, light, log);
    // The count is taken only after a verify that passed. After a failed one the repairs stay
    // recorded for a later verify to tell.
    if (e == nullptr && repaired != nullptr) *repaired += bp_blob_tree_take_repaired(tree, log);
    if (e == nullptr || ml_error_stack_code(e) != BP_ERROR_AGAIN || queue == nullptr) return e;
    // Kept aside while waiting. It is either returned, when the wait was given up, or destroyed
    // before the second walk, never both.
    ml_error_stack *unavailable = e;
    e = nullptr;
    bool stalled = false, late = false;
    if (bp_blob_tree_has_unavailable_sub_trees(tree)) {
        // Every sub-tree the walk met out of service had its job counted.
        const uint64_t queued = bp_blob_tree_get_total_repair_jobs(tree);
        const uint64_t limit = g_repair_wait_ms.load();
        // Measured on the monotonic clock, so setting the system time neither shortens nor
        // stretches the wait.
        const uint64_t start = dt_monotonic_ms();
        VO_LOG(log, ml_log_level::Notice, "Waiting for the repair of damaged BLOB sub-trees.");
        ml_progress *p = bp_progress_create(log, "Waiting for BLOB sub-tree repairs", 0, c->observe);
        bp_progress_start(p);
        // The end of the jobs is tested before the limit on each turn, so repairs that finish
        // during the last sleep still count as finished. Then come the two reasons to give up,
        // then the cancel, and a sleep of 10 ms between looks.
        while (e == nullptr && !bp_blob_tree_repair_jobs_ended(tree, queued)) {
            stalled = bp_work_queue_get_allowed_threads(queue) == 0;
            late = dt_monotonic_ms() - start >= limit;
            if (stalled || late) break;
            // A cancel or termination leaves its error in `e`, which ends the loop and is returned
            // below in place of the 17.
            e = bp_progress_check_cancel(p);
            if (e == nullptr) ms_sleep_ms(10);
        }
        bp_progress_finish(p, e);
        bp_progress_destroy(p);
    }
    if (stalled) {
        VO_LOG(log, ml_log_level::Warning, "The work queue runs no jobs: BLOB sub-tree repairs wait for it.");
        return unavailable;
    }
    if (late) {
        VO_LOG(log, ml_log_level::Warning, "BLOB sub-tree repairs did not end within %llu ms.",
               (unsigned long long)g_repair_wait_ms.load());
        return unavailable;
    }
    ml_error_stack_destroy(unavailable);
    if (e != nullptr) return e;
    // The second walk gives the final answer. If it meets another sub-tree out of service its 17
    // is returned as it is, so a run waits for repairs once at most.
    e = bp_blob_tree_verify(tree, light, log);
    if (e == nullptr && repaired != nullptr) *repaired += bp_blob_tree_take_repaired(tree, log);
    return e;
}

// Steps 4 to 14 of a run; the caller ends it.
ml_error_stack *run_phases(Run &r, bp_statistics_t *computed, bp_statistics_t *snapshot, bool skip_compact,
                           const uint32_t *list, size_t list_count) {
    // The phases run in a fixed order, whatever the order of the bits, and the first error ends
    // them. The lock may be exchanged several times on the way; the one held at the end is left
    // for bp_verify to release.
    const uint32_t a = r.actions;
    const bp_verify_context_t *c = &r.context;
    bp_states_t *states = r.pool->states;
    if (ml_error_stack *e = bp_verify_compute_disk_statistic(c, r.log, computed)) return e;

    // The depths are compared as whole masks. The cycle check of the fast index bit is therefore
    // reached only by a mask that isn't one of the three depths.
    if (a == BP_VERIFY_DEPTH_DATA || a == BP_VERIFY_DEPTH_INDEX || a == BP_VERIFY_DEPTH_FULL) {
        r.depth("Data");
    } else if (a & BP_VERIFY_INDEX_FAST) {
        r.phase(256);
        r.count();
        if (ml_error_stack *e = bp_verify_index_cycles(c, r.log)) return e;
    }

    if (a & (BP_VERIFY_CLUSTERS | BP_VERIFY_CLUSTER_TABLE | BP_VERIFY_CLUSTERS_FAST)) {
        if (ml_error_stack *e = bp_verify_refuse_analysis_pool(r.pool)) return e;
        bp_cluster_iterator_t *it = nullptr;
        if (ml_error_stack *e = bp_cluster_iterator_create(c->view, &it)) return e;
        // True when the table bit (0x40) is set and the full cluster bit (0x1) is not: 0x40 gives
        // true, while 0x41 and 0x80 give false. With both bits set the full check does the work.
        const bool table_only = (a & 0x41) == 0x40;
        r.phase(table_only ? 64 : 1);
        r.count();
        // The values are recovery, table only and decompress, in that order. Only the full cluster
        // bit decompresses data; the fast form leaves that out.
        const bp_verify_cluster_options_t options{0, uint8_t(table_only), uint8_t((a & BP_VERIFY_CLUSTERS) != 0)};
        ml_error_stack *e = bp_verify_cluster_tree(c, r.log, it, computed, &options);
        // Destroyed before the error is looked at, so that neither outcome leaks the iterator.
        bp_cluster_iterator_destroy(it);
        if (e != nullptr) return e;
        // Reached only after the whole walk succeeded: a pass that was cut short doesn't finish
        // the table.
        bp_verify_cluster_table_finish(c);
    }

    if (a & BP_VERIFY_BLOB_INDEX) {
        r.phase(2);
        r.count();
        // Only a run whose caller tells them takes the repairs to tell.
        uint32_t repaired = 0;
        // A null pointer leaves the repairs recorded, so a run that can't report them doesn't use
        // them up.
        if (ml_error_stack *e = verify_blob_tree(c, false, r.log, r.tell_untold ? &repaired : nullptr)) return e;
        if (r.findings != nullptr) r.findings->repaired_sub_trees += repaired;
    }

    if (a & (BP_VERIFY_BLOB_DATA | BP_VERIFY_BLOB_DATA_FAST)) {
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_mode_4(c->tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
        r.phase(4);
        r.count();
        int32_t found = 0;
        bp_verify_findings_t *f = r.findings;
        // The damage count and tags go straight into the findings when the caller wants them. The
        // last argument caps the tags, not the count.
        ml_error_stack *e = bp_verify_blobs(c, r.log, it, computed, &found, (a & BP_VERIFY_BLOB_DATA_FAST) != 0,
                                            f != nullptr ? &f->blobs : nullptr, f != nullptr ? &f->blob_tags : nullptr,
                                            BP_VERIFY_FINDINGS_LISTED);
        bp_blob_tree_iterator_destroy(it);
        if (e != nullptr) return e;
        // Corrupt BLOBs are a result and not an error: the status changes and the later phases
        // still run.
        if (found == 1) r.status = BP_VERIFY_STATUS_CORRUPT;
    }

    if (a & (BP_VERIFY_RCVOL | BP_VERIFY_RCVOL_RESUME)) {
        // The request was checked before the run. The online run takes
        // access of its own, so this run lets go of its lock; taking it
        // again waits until the run's work item (which holds the verify
        // operation) has ended.
        r.phase(BP_VERIFY_RCVOL);
        r.count();
        r.release();
        bp_blockpool_t *pool = r.pool;
        const bp_verify_references_online_context_t online{pool,
                                                           c->tree,
                                                           bp_cluster_view_get_cache(c->view),
                                                           c->index,
                                                           pool->access,
                                                           bp_blockpool_get_work_queue(pool),
                                                           r.observe,
                                                           commit_states,
                                                           pool};
        uint64_t job = 0;
        // A cluster list is passed only with a start. A resume gets null and 0, matching
        // check_online_request, which refuses a list there. If the start fails the run holds no
        // lock, and the release() in bp_verify then does nothing.
        if (ml_error_stack *e = bp_verify_references_online_start(&online, r.log, pool->statistics,
                                                                  (a & BP_VERIFY_RCVOL) ? list : nullptr,
                                                                  (a & BP_VERIFY_RCVOL) ? list_count : 0, true, &job))
            return e;
        if (ml_error_stack *e = r.access(BP_ACCESS_MODE_SHARED_READ, true)) return e;
    }

    // Both bits are required because `computed` is complete only when the cluster pass and the
    // BLOB pass have each added their part. The fast forms have bits of their own and don't lead
    // here.
    if ((a & (BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA)) == (BP_VERIFY_CLUSTERS | BP_VERIFY_BLOB_DATA)) {
        r.phase(5);
        // Exclusive, so that no other operation changes the live statistics while they are
        // corrected. This wait is bounded by the access limit, and the lock goes back to shared
        // right after.
        if (ml_error_stack *e = r.access(BP_ACCESS_MODE_EXCLUSIVE, true)) return e;
        // `snapshot` holds the values from before the first phase, `computed` those gathered
        // since. Operations sharing the pool may have changed the live ones in the meantime, which
        // is why all three go in.
        bp_verify_fix_statistics(r.log, snapshot, r.pool->statistics, computed);
        if (ml_error_stack *e = r.access(BP_ACCESS_MODE_SHARED_READ, true)) return e;
        if (ml_error_stack *e = bp_cluster_view_flush(c->view, r.log)) return e;
        if (r.pool->integrity != nullptr) {
            // Only after the flush has succeeded: a pool must not be marked clean while changes of
            // this run may still be unwritten.
            if (ml_error_stack *e = bp_integrity_mark_clean(r.pool->integrity, r.log)) return e;
        }
    }

    if (a & BP_VERIFY_STATISTICS) {
        r.phase(2048);
        // Doesn't wait: on a busy pool this phase, and with it the run, fails at once.
        if (ml_error_stack *e = r.access(BP_ACCESS_MODE_EXCLUSIVE, false)) return e;
        if (ml_error_stack *e = bp_verify_statistics(c, r.log)) return e;
    }

    // Every run that got this far passes here, even one with no phase left. It gives up its lock
    // and asks for a shared one without waiting, so a run can still end with an error at this
    // point.
    if (ml_error_stack *e = r.access(BP_ACCESS_MODE_SHARED_READ, false)) return e;

    const bool index_depth = a == BP_VERIFY_DEPTH_INDEX || a == BP_VERIFY_DEPTH_FULL;
    // Runs for the index and full depths by whole mask, or for its own bit in any other mask.
    if (index_depth || (a & BP_VERIFY_INDEX_BLOCKLET_REFERENCES)) {
        if (index_depth) r.depth("Index");
        r.phase(8);
        r.count();
        if (ml_error_stack *e = bp_verify_index_blocklet_references(c, r.log)) return e;
    }

    // The last three phases run by the exact mask, never by its bits.
    const bool entry_links = a == BP_VERIFY_DEPTH_FULL || a == BP_VERIFY_INDEX_CLUSTER_REFERENCES;
    const bool references = a == BP_VERIFY_DEPTH_FULL || a == BP_VERIFY_BLOCKLET_REFERENCES;
    const bool repopulate = a == BP_VERIFY_REPOPULATE_INDEX;
    if (!entry_links && !references && !repopulate) return nullptr;
    if (ml_error_stack *e = r.access(BP_ACCESS_MODE_EXCLUSIVE_WRITE, false)) return e;
    if (a == BP_VERIFY_DEPTH_FULL) r.depth("Full");
    // Stands alone: its mask equals neither of the others, so the phase can return its result
    // directly.
    if (repopulate) {
        r.phase(512);
        r.count();
        return bp_verify_repopulate_index(c, r.log);
    }
    if (entry_links) {
        r.phase(16);
        r.count();
        if (ml_error_stack *e = bp_verify_index_entry_links(c, r.log)) return e;
    }
    if (references) {
        r.phase(32);
        if (list != nullptr) {
            // The list of an offline run is checked here, since check_online_request looks only at
            // lists that come with an online start.
            if (ml_error_stack *e = check_cluster_list(states)) return e;
        }
        r.count();
        bp_verify_references_totals_t totals{};
        ml_error_stack *e = bp_verify_references(c, r.log, skip_compact, list, list_count, &totals);
        // Added before the error is looked at, so that a run that broke off still tells what it
        // had counted by then.
        if (bp_verify_findings_t *f = r.findings) {
            f->orphans += totals.orphans;
            f->high += totals.high;
            f->low += totals.low;
            f->tenure += totals.tenure;
            f->missing += totals.missing;
        }
        if (e != nullptr) return e;
    }
    return nullptr;
}

}  // namespace

// Takes one bit, not a mask: 0x4 gives "BLOB Data", while 0x5 gives null, as does every value that
// isn't in the table.
const char *bp_verify_action_name(uint32_t action) {
    for (const ActionName &n : ACTION_NAMES)
        if (n.bit == action) return n.name;
    return nullptr;
}

// Null tells the caller that the mask isn't exactly one of the three depths, even if it contains
// all the bits of one.
const char *bp_verify_depth_name(uint32_t actions) {
    switch (actions) {
        case BP_VERIFY_DEPTH_DATA: return "Data";
        case BP_VERIFY_DEPTH_INDEX: return "Index";
        case BP_VERIFY_DEPTH_FULL: return "Full";
        default: return nullptr;
    }
}

const char *bp_verify_status_name(int32_t status) {
    static const char *const names[] = {"OK", "Corrupt", "Error", "Requested"};
    // The bounds are tested before the array is read; a number outside 0 to 3 gives null.
    return status >= 0 && status <= 3 ? names[status] : nullptr;
}

// Sorts each listed item into one of three lists. For actions 0x5 in phase 4, "Clusters" (1) is
// completed, "BLOB Data" (4) is current and "Statistics" (5) is pending. A phase code that no
// listed item has leaves `current` empty.
bp_verify_status_lines_t bp_verify_status_lines(uint32_t actions, uint32_t phase) {
    bp_verify_status_lines_t out;
    auto join = [](std::string &to, const char *name) {
        if (!to.empty()) to += ", ";
        to += name;
    };
    for (const StatusItem &item : STATUS_ITEMS) {
        if (!item.listed(actions)) continue;
        if (item.code < phase) join(out.completed, item.name);
        else if (item.code == phase) join(out.current, item.name);
        else join(out.pending, item.name);
    }
    // Phase 0 comes before every code, so the loop has put all listed items into `pending` and
    // left `current` free for this text.
    if (phase == 0) out.current = "Initialising";
    return out;
}

// 0 brings the default back and doesn't mean "no wait". A wait already begun keeps the limit it
// loaded.
void bp_verify_set_access_wait_ms(uint64_t milliseconds) {
    g_access_wait_ms.store(milliseconds != 0 ? milliseconds : BP_VERIFY_ACCESS_WAIT_MS);
}

void bp_verify_set_repair_wait_ms(uint64_t milliseconds) {
    g_repair_wait_ms.store(milliseconds != 0 ? milliseconds : BP_VERIFY_REPAIR_WAIT_MS);
}

// Only the three depths qualify, by whole mask. A narrower run may not look at everything the
// recorded repairs concern.
bool bp_verify_tells_untold(uint32_t actions) {
    return actions == BP_VERIFY_DEPTH_DATA || actions == BP_VERIFY_DEPTH_INDEX || actions == BP_VERIFY_DEPTH_FULL;
}

// Each step up to the phases runs only while `e` is null, so the first error is the one returned.
// Damage that was found but didn't stop the run is told by *status with a null return; an error
// always sets *status to Error, even when corrupt BLOBs were found before it.
ml_error_stack *bp_verify(const bp_verify_context_t *context, ml_log *log, uint32_t actions, bool skip_compact,
                          const uint32_t *list, size_t list_count, int32_t *status, bp_verify_findings_t *findings,
                          bool tell_untold) {
    *status = BP_VERIFY_STATUS_OK;
    bp_blockpool_t *pool = context->blockpool;
    // Emptied before the request is checked, so a refused request hands back no numbers from an
    // earlier run.
    if (findings != nullptr) *findings = bp_verify_findings_t{};
    Run r{*context, pool, log, actions, context->observe};
    r.findings = findings;
    // The record of what is not yet told is written as it is taken: never
    // on a pool open read-only.
    r.tell_untold = tell_untold && findings != nullptr && !bp_blockpool_is_read_only(pool);
    bp_verify_rebuilt_t rebuilt;
    // The phases write what they rebuild into this local through the context, and it is read once
    // they have ended. It is asked for only when there are findings to fill.
    if (findings != nullptr) r.context.rebuilt = &rebuilt;
    r.context.add_cluster_statistics = gather_cluster;
    r.context.add_blob_statistics = gather_blob;
    r.context.statistics_user = pool->settings;

    // A request that cannot be served is refused before anything runs:
    // unknown bits, and the malformed online reference-count requests.
    ml_error_stack *e = nullptr;
    if (!bp_verify_actions_valid(actions)) e = invalid("Unknown verify actions.");
    if (e == nullptr) e = check_online_request(pool, actions, list != nullptr);

    if (e == nullptr && r.observe != nullptr) {
        // Attached under the address of r.status, which also serves as the key for deregistering
        // and detaching at the end.
        ml_observe_attach(r.observe, &r.status);
        // Set before the registration that may fail, so that the clean-up at the end also runs in
        // that case.
        r.attached = true;
        ml_observe_set(r.observe, DEPTH, "Unavailable");
        r.phase(0);
        e = ml_observe_register(r.observe, status_function, &r.status, STATUS);
        if (e != nullptr) VO_LOG(log, ml_log_level::Warning, "Verify failed.");
    }
    bool started = false;
    // Tested before the first r.access, which uses the pool's access object without a test of its
    // own.
    if (e == nullptr && pool->access == nullptr)
        e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The Blockpool is not open.");
    if (e == nullptr) {
        // The first lock isn't waited for: a pool that is held in a conflicting mode refuses the
        // verify at once.
        e = r.access(BP_ACCESS_MODE_SHARED_READ, false);
        if (e != nullptr) VO_LOG(log, ml_log_level::Warning, "Verify failed.");
        started = e == nullptr;
    }
    if (started) {
        bp_statistics_t *computed = bp_statistics_create();
        // Taken before the first phase, because the statistics repair needs the values from before
        // the run.
        bp_statistics_t *snapshot = bp_statistics_snapshot(pool->statistics);
        e = run_phases(r, computed, snapshot, skip_compact, list, list_count);
        // Done after failed phases as well: what a broken-off run found is still told. The flagged
        // clusters are walked only if a cluster, table or BLOB data pass was asked for.
        if (findings != nullptr)
            damaged_clusters(context, log, findings,
                             (actions & (BP_VERIFY_CLUSTERS | BP_VERIFY_CLUSTERS_FAST | BP_VERIFY_CLUSTER_TABLE |
                                         BP_VERIFY_BLOB_DATA | BP_VERIFY_BLOB_DATA_FAST)) != 0,
                             rebuilt.clusters);
        if (findings != nullptr) {
            findings->bad_link_cycles = rebuilt.bad_link_cycles;
            findings->missing_link_clusters = rebuilt.missing_link_clusters;
            findings->orphan_clusters = rebuilt.given_back_clusters;
            // Headers rebuilt outside a verify (at an open), by this
            // process or an earlier one.
            if (r.tell_untold)
                findings->rebuilt_headers = bp_untold_repairs_take(bp_untold_repairs_path(pool->directory), true,
                                                                   BP_UNTOLD_CLUSTER_HEADERS, log);
        }
        // The flush happens whatever the phases returned, since they may have repaired something
        // before failing. The error of the phases has precedence; the flush's own is returned only
        // when it is the only one.
        ml_error_stack *flushed = bp_cluster_view_flush(context->view, log);
        if (e == nullptr) e = flushed;
        else if (flushed != nullptr) ml_error_stack_destroy(flushed);
        // After the flush, so that the changes are written while the run still has whatever lock
        // the phases left it.
        r.release();
        bp_statistics_destroy(computed);
        bp_statistics_destroy(snapshot);
        if (e != nullptr) {
            VO_LOG(log, ml_log_level::Warning, "Verify failed.");
        } else {
            // Only a run without an error clears the unclean state and the request for a verify,
            // so after a failure both still ask for one. A run that ended with corrupt BLOBs
            // counts as complete and clears them too.
            bp_states_set(pool->states, BP_STATES_UNCLEAN_SHUTDOWN, 0);
            bp_cluster_table_clear_verify_request(table_of(context));
            VO_LOG(log, ml_log_level::Notice, "Verify complete.");
        }
    }
    if (r.observe != nullptr && r.attached) {
        for (const char *d : {DEPTH, COMPLETED, PENDING, CURRENT}) {
            if (ml_error_stack *x = ml_observe_remove(r.observe, d)) ml_error_stack_destroy(x);
        }
        // Must happen before this function returns: the observer holds the address of r.status,
        // which lies on this stack.
        if (ml_error_stack *x = ml_observe_deregister(r.observe, &r.status, STATUS, true)) ml_error_stack_destroy(x);
        ml_observe_detach(r.observe, &r.status);
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error verifying the repository.");
        *status = BP_VERIFY_STATUS_ERROR;
    } else {
        *status = r.status;
    }
    return e;
}

// With `wait` the check has ended on return and *status is OK or Error. Without it the job is only
// queued, *status becomes Requested and the outcome isn't known here.
ml_error_stack *bp_verify_cluster(bp_work_queue_t *queue, const bp_verify_items_context_t *items, ml_log *log,
                                  uint32_t action, uint32_t cluster, bool wait, uint64_t wait_limit_ms,
                                  int32_t *status) {
    *status = BP_VERIFY_STATUS_OK;
    ml_error_stack *e = nullptr;
    if (!bp_verify_cluster_action_valid(action))
        e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid or unsupported actions %u.", action);
    if (e == nullptr) e = bp_verify_refuse_analysis_pool(items->blockpool);
    // A cluster's verify repairs what it finds: not on a read-only pool.
    if (e == nullptr) e = bp_blockpool_refuse_read_only(items->blockpool);
    // Valid numbers run from 1 to the highest cluster: with a highest of 10, both 0 and 11 are
    // refused. 0 is also the end mark of the iterators and never a cluster.
    if (e == nullptr && (cluster == 0 || cluster > bp_cluster_table_get_highest_cluster(items->table))) {
        e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Internal reference #771A44CA.");
        ml_error_stack_push(e, "The cluster is not in the blockpool.");
    }
    if (e == nullptr && wait) {
        e = bp_verify_cluster_queued(queue, items, cluster, action, wait_limit_ms, log);
    } else if (e == nullptr) {
        bp_verify_cluster_entry_t *v = bp_verify_cluster_entry_create(cluster, action, items, nullptr);
        uint64_t job = 0;
        e = bp_work_entry_queue(queue, BP_WORK_TYPE_VERIFY_CLUSTER, BP_WORK_PRIORITY_HIGH, v, false, log, &job);
        if (e == nullptr) *status = BP_VERIFY_STATUS_REQUESTED;
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error verifying cluster %u.", cluster);
        *status = BP_VERIFY_STATUS_ERROR;
    }
    return e;
}

// A corrupt BLOB is an answer and not a failure: the function returns null with *valid false. An
// error means that the check couldn't be made, and *valid is false then too, so callers have to
// look at the return value first.
ml_error_stack *bp_verify_blob(const bp_verify_context_t *context, ml_log *log, const uint8_t *tag, bool *valid) {
    *valid = false;
    bp_blockpool_t *pool = context->blockpool;
    // Made first, because the error text at the end needs it even when the check never started.
    const std::string text = bp_verify_tag_text(tag, bp_blob_tree_get_tag_width(context->tree));
    ml_error_stack *e = bp_verify_refuse_analysis_pool(pool);
    bp_access_lock_t *lock = nullptr;
    if (e == nullptr)
        e = bp_access_acquire(pool->access, BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_NONE, true, &lock);
    if (e == nullptr) {
        bp_statistics_add(pool->statistics, log, op_verify_blob_count(), 1);
        if (bp_blockpool_get_verbose(pool) != 0)
            VO_LOG(log, ml_log_level::Information, "Verifying BLOB %s.", text.c_str());
        e = bp_verify_blob_tag(context, log, tag, nullptr, false, true);
        // Released before the result is judged, so that each outcome of the check gives the lock
        // back once.
        bp_access_release(pool->access, lock);
        if (e == nullptr) *valid = true;
    }
    // Compares the code alone, so a corrupt error from the steps before the check would be
    // answered in the same way.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        ml_error_stack_destroy(e);
        return nullptr;
    }
    if (e != nullptr) ml_error_stack_push(e, "Error verifying BLOB %s.", text.c_str());
    return e;
}

namespace {

// The `c` of these callbacks must point to a bp_verify_context_t. Whoever puts POOL_OPS into an
// items' context has to supply one along with it.
const bp_verify_context_t *pool_of(void *c) { return static_cast<const bp_verify_context_t *>(c); }

// The transaction of an item is its access lock (none on a pool without
// access control, as in a bare fixture).
ml_error_stack *items_begin(void *c, bool wait, void **transaction, ml_log *) {
    *transaction = nullptr;
    bp_access_t *access = pool_of(c)->blockpool->access;
    if (access == nullptr) return nullptr;
    bp_access_lock_t *lock = nullptr;
    // The meaning is turned round here: the caller says whether to wait, the access call takes
    // whether not to.
    ml_error_stack *e = bp_access_acquire(access, BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_NONE, !wait, &lock);
    if (e == nullptr) *transaction = lock;
    return e;
}
ml_error_stack *items_end(void *c, void *transaction, ml_log *log) {
    // A null transaction is what items_begin gives on a pool without access control; there is then
    // nothing to release, but the view is still flushed.
    if (transaction != nullptr) bp_access_release(pool_of(c)->blockpool->access, static_cast<bp_access_lock_t *>(transaction));
    // The result of the flush is the result of ending the item, so a write that fails here isn't
    // lost.
    return bp_cluster_view_flush(pool_of(c)->view, log);
}
ml_error_stack *items_verify_cluster(void *c, void *, uint32_t cluster, bp_statistics_t *statistics, bool recovery,
                                     bool table_only, bool decompress, void *cluster_context, bool reload,
                                     int32_t *corrupt, ml_log *log) {
    // The order is the one the struct expects: recovery, table only, decompress. Swapping two of
    // them would still compile.
    const bp_verify_cluster_options_t options{uint8_t(recovery), uint8_t(table_only), uint8_t(decompress)};
    return bp_verify_one_cluster(pool_of(c), statistics, &options, static_cast<bp_cluster_context_t *>(cluster_context),
                                 cluster, reload, corrupt, log);
}
void *items_cluster_context_create(void *c) { return bp_cluster_context_create(pool_of(c)->blockpool->settings); }
void items_cluster_context_destroy(void *, void *cluster_context) {
    bp_cluster_context_destroy(static_cast<bp_cluster_context_t *>(cluster_context));
}
ml_error_stack *items_iterator_create(void *c, bool recovery, void **iterator, uint32_t *count) {
    const bp_verify_context_t *p = pool_of(c);
    bp_cluster_iterator_t *it = nullptr;
    // In a recovery only the clusters named by the master journal are walked, otherwise all of
    // them.
    ml_error_stack *e = recovery ? bp_cluster_iterator_create_from_journal(p->view, p->blockpool->master_journal, &it)
                                 : bp_cluster_iterator_create(p->view, &it);
    uint64_t n = 0;
    if (e == nullptr) e = bp_cluster_iterator_count(it, &n);
    if (e != nullptr) {
        // On a failed count the iterator is destroyed here, since the caller gets an error and no
        // iterator to destroy.
        if (it != nullptr) bp_cluster_iterator_destroy(it);
        return e;
    }
    *iterator = it;
    *count = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
    return nullptr;
}
ml_error_stack *items_iterator_next(void *, void *iterator, uint32_t *cluster) {
    return bp_cluster_iterator_next(static_cast<bp_cluster_iterator_t *>(iterator), cluster);
}
void items_iterator_destroy(void *, void *iterator) {
    bp_cluster_iterator_destroy(static_cast<bp_cluster_iterator_t *>(iterator));
}
// Finishing the table reports no error, so this always succeeds.
ml_error_stack *items_table_finish(void *c, ml_log *) {
    bp_verify_cluster_table_finish(pool_of(c));
    return nullptr;
}
// A recovery without a master journal walks all BLOBs instead of none. A null `from` starts at the
// first tag.
bp_blob_tree_iterator_t *blob_walk(const bp_verify_context_t *p, bool recovery, const uint8_t *from) {
    if (recovery && p->blockpool->master_journal != nullptr)
        return bp_blob_tree_iterator_create_list(p->tree, p->blockpool->master_journal, from, BP_BLOB_LOCK_WRITE);
    return bp_blob_tree_iterator_create_from_tag(p->tree, from, BP_BLOB_LOCK_WRITE);
}
ml_error_stack *items_blob_count(void *c, bool recovery, uint64_t *count) {
    bp_blob_tree_iterator_t *it = blob_walk(pool_of(c), recovery, nullptr);
    // An expected number, good for showing progress but not for ending the walk. A negative one is
    // turned into 0, as the cast alone would make a huge count of it.
    const int64_t n = bp_blob_tree_iterator_get_expected_count(it);
    bp_blob_tree_iterator_destroy(it);
    *count = n < 0 ? 0 : uint64_t(n);
    return nullptr;
}
// Every instance from the tag `from` on, write-locked while visited (the
// check writes the BLOB's flags).
ml_error_stack *items_blob_iterate(void *c, void *, bool recovery, const std::string &from,
                                   bool (*visit)(void *argument, const std::string &tag, void *blob), void *argument) {
    const bp_verify_context_t *p = pool_of(c);
    const uint64_t width = bp_blob_tree_get_tag_width(p->tree);
    // A resume tag must be a whole one, because the walk reads `width` bytes from it; a shorter
    // string would be read past its end. An empty string means "from the beginning".
    if (!from.empty() && from.size() != width)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Resume tag of %lu bytes, the tags have %lu.",
                                     (unsigned long)from.size(), (unsigned long)width);
    bp_blob_tree_iterator_t *it =
        blob_walk(p, recovery, from.empty() ? nullptr : reinterpret_cast<const uint8_t *>(from.data()));
    ml_error_stack *e = nullptr;
    // One buffer serves the whole walk and is overwritten for each BLOB, so a visitor that wants
    // to keep a tag has to copy it.
    std::string tag(width, '\0');
    for (;;) {
        bp_blob_t *b = nullptr;
        e = bp_blob_tree_iterator_next(it, nullptr, &b);
        if (e != nullptr || b == nullptr) break;
        bp_blob_get_tag(b, reinterpret_cast<uint8_t *>(tag.data()));
        const bool more = visit(argument, tag, b);
        // The BLOB is destroyed after each visit, also when the visitor asks to stop. The pointer
        // it was given is of no use after it returns.
        bp_blob_destroy(b, nullptr);
        if (!more) break;
    }
    bp_blob_tree_iterator_destroy(it);
    return e;
}
// The flag is read before the check, because the check may change it and the caller wants to know
// how the BLOB stood before.
ml_error_stack *items_verify_blob(void *c, void *, void *blob, bool *was_flagged, ml_log *log) {
    auto *b = static_cast<bp_blob_t *>(blob);
    *was_flagged = bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
    return bp_verify_blob_instance(pool_of(c), log, nullptr, b, true, false);
}

// Filled by position, so a member added to bp_verify_items_ops_t needs its entry at the same place
// here and in the table of the test's fake.
const bp_verify_items_ops_t POOL_OPS{items_begin,
                                     items_end,
                                     items_verify_cluster,
                                     items_cluster_context_create,
                                     items_cluster_context_destroy,
                                     items_iterator_create,
                                     items_iterator_next,
                                     items_iterator_destroy,
                                     items_table_finish,
                                     items_blob_count,
                                     items_blob_iterate,
                                     items_verify_blob};

}  // namespace

// The table is constant and shared by all callers; nobody frees it.
const bp_verify_items_ops_t *bp_verify_items_pool_ops() { return &POOL_OPS; }

namespace {

// Deletes the instances whose deletion did not complete (their reference
// counts were already written as zero).
ml_error_stack *remove_partially_deleted(const bp_verify_context_t *c, ml_log *log) {
    const uint64_t width = bp_blob_tree_get_tag_width(c->tree);
    std::vector<uint8_t> tag(width);
    // The iterator with the delete lock makes the selection: whatever it returns is deleted below
    // without another test. A different lock mode here would change which BLOBs are removed.
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag_instances(c->tree, nullptr, BP_BLOB_LOCK_DELETE);
    ml_error_stack *e = nullptr;
    for (;;) {
        // Looked at before every BLOB, so a shutdown isn't held up by a long list. The cancel
        // error is passed on and ends the recovery.
        if (ms_termination_requested()) {
            e = ml_error_stack_create(BP_ERROR_CANCELLED, "The Blockpool is closing.");
            break;
        }
        bp_blob_t *b = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &b);
        if (e != nullptr) {
            // A transient error ends the clean-up but not the recovery: it is logged and dropped,
            // and the instances not reached remain.
            if (ml_error_stack_code(e) == BP_ERROR_AGAIN) {
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    "Transient error detected while cleaning up unreferenced BLOBs. Cleanup did not "
                                    "complete.");
                ml_error_stack_destroy(e);
                e = nullptr;
            }
            break;
        }
        if (b == nullptr) break;
        // The tag is read before the deletion, since the log lines below need it after the BLOB
        // object is gone.
        bp_blob_get_tag(b, tag.data());
        const std::string text = bp_verify_tag_text(tag.data(), width);
        ml_error_stack *d = bp_blob_tree_delete_blob(c->tree, b, log);
        bp_blob_destroy(b, log);
        if (d == nullptr) {
            VO_LOG(log, ml_log_level::Warning, "Removed partially deleted BLOB %s.", text.c_str());
            continue;
        }
        const int32_t code = ml_error_stack_code(d);
        // These two codes concern one BLOB, so the walk goes on with the next. Any other error
        // ends it and is returned.
        if (code == BP_ERROR_CORRUPT || code == BP_ERROR_AGAIN) {
            VO_LOG(log, ml_log_level::Warning, "Failed to remove a partially deleted BLOB %s. Error ignored.",
                   text.c_str());
            ml_error_stack_destroy(d);
            continue;
        }
        e = d;
        break;
    }
    bp_blob_tree_iterator_destroy(it);
    return e;
}

// An error's text on one line.
std::string one_line(const std::string &text) {
    std::string out;
    for (char ch : text) {
        // Runs of newlines and spaces become one space, and none is put at the front: " a\n  b "
        // becomes "a b ", and the loop that follows takes off the last space.
        if (ch == '\n' || ch == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The clusters a BLOB's instances reference, read from their blocklet
// lists, added to *out (which gathers those of several BLOBs); false when
// one cannot be read.
bool clusters_of(const bp_verify_context_t *c, ml_log *log, const std::vector<uint8_t> &tag,
                 std::set<uint32_t> *out) {
    // Walks all instances of the tag. When a later one can't be read, the clusters of the earlier
    // ones are already in *out and stay there.
    bp_blob_tree_iterator_t *it =
        bp_blob_tree_iterator_create_tag(c->tree, tag.data(), BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_ASCENDING);
    bool whole = true;
    for (;;) {
        bp_blob_t *b = nullptr;
        ml_error_stack *e = bp_blob_tree_iterator_next(it, log, &b);
        if (e == nullptr && b == nullptr) break;
        if (e == nullptr) {
            // The scan fills a set of its own (it clears the one it is given).
            uint32_t lowest = 0, highest = 0;
            std::set<uint32_t> one;
            e = bp_blob_scan_clusters(b, log, &lowest, &highest, &one);
            // Merged only after a scan that succeeded, so half a blocklet list never gets in.
            if (e == nullptr) out->insert(one.begin(), one.end());
            bp_blob_destroy(b, log);
        }
        if (e != nullptr) {
            ml_error_stack_destroy(e);
            whole = false;
            break;
        }
    }
    bp_blob_tree_iterator_destroy(it);
    return whole;
}

// What the recovery found damaged is repaired as a full verify repairs it,
// before the pool admits anything: the BLOB sub-trees (the BLOB Index
// phase's check of every sub-tree's files, whose damaged sub-trees are
// rebuilt by their repair jobs and waited for), then each damaged BLOB is
// checked again, and the reference counts of the clusters the BLOBs found
// whole reference are recounted from every BLOB. One line tells what was
// repaired; each BLOB still damaged is told on a line of its own and
// answered in *unrepaired (hexadecimal tags). Nothing here fails the open.
void repair_damaged(const bp_verify_context_t *c, ml_log *log, const std::vector<std::string> &damaged,
                    std::vector<std::string> *unrepaired) {
    // The total only grows, so the difference to this value after the tree's verify gives the jobs
    // added during it.
    const uint64_t jobs_before = bp_blob_tree_get_total_repair_jobs(c->tree);
    // The full walk, not the light one that bp_verify_recovery made before. Passing null leaves
    // the repairs recorded, to be told by a later verify.
    ml_error_stack *e = verify_blob_tree(c, false, log, nullptr);
    const uint64_t rebuilt = bp_blob_tree_get_total_repair_jobs(c->tree) - jobs_before;
    // Kept as a text for the warnings below: a tree that couldn't be repaired is the likely answer
    // for a BLOB that can't be read, and the error itself isn't returned.
    std::string why = e != nullptr ? ml_error_stack_text(e, 1) : "";
    ml_error_stack_drop(e);
    std::set<uint32_t> clusters;
    std::vector<std::string> whole;
    for (const std::string &text : damaged) {
        std::vector<uint8_t> tag(text.size() / 2);
        // Two hexadecimal digits make one byte: "0a1f" gives 0x0a and 0x1f. The tags come from
        // bp_verify_blobs as such texts.
        for (size_t i = 0; i < tag.size(); i++) tag[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
        ml_error_stack *v = bp_verify_blob_tag(c, log, tag.data(), nullptr, false, false);
        const std::string left = v != nullptr ? ml_error_stack_text(v, 1) : "";
        ml_error_stack_drop(v);
        // A BLOB counts as whole only if its check left no error text and its clusters could be
        // read. The clusters are read only after the check passed.
        if (left.empty() && clusters_of(c, log, tag, &clusters)) {
            whole.push_back(text);
            continue;
        }
        unrepaired->push_back(text);
        // The reason given is the first there is: the BLOB's own error, then that of the sub-tree
        // verify, then the unreadable list.
        VO_LOG(log, ml_log_level::Warning, "BLOB %s is damaged and could not be repaired at the open: %s",
               text.c_str(),
               one_line(!left.empty() ? left : !why.empty() ? why : "its blocklet list cannot be read.").c_str());
    }
    bp_verify_references_totals_t totals{};
    std::string counts;
    // The recount is skipped when no cluster was gathered or the pool has no index; the BLOBs
    // found whole are still told.
    if (!clusters.empty() && c->index != nullptr) {
        // Pattern rows name no cluster (0).
        const uint32_t highest = bp_cluster_view_get_highest_cluster_number(c->view);
        std::vector<uint32_t> list;
        for (uint32_t n : clusters)
            if (n != 0 && n <= highest) list.push_back(n);
        ml_error_stack *r = list.empty() ? nullptr
                                         : bp_verify_references(c, log, false, list.data(), list.size(), &totals);
        if (r == nullptr) r = bp_cluster_view_flush(c->view, log);
        // A recount or flush that fails only changes the end of the summary line. The BLOBs stay
        // counted as repaired.
        if (r != nullptr) {
            counts = std::string("; recounting the reference counts of their clusters failed: ") +
                     one_line(ml_error_stack_text(r, 1));
            ml_error_stack_destroy(r);
        } else {
            char line[160];
            // With three numbers of 20 digits the text has 131 characters, so it fits; a longer
            // wording needs a look at the size, as snprintf would cut it.
            snprintf(line, sizeof line, "; the reference counts of their %zu clusters recounted (%llu high, %llu low fixed)",
                     list.size(), (unsigned long long)totals.high, (unsigned long long)totals.low);
            counts = line;
        }
    }
    // The summary tells only of repaired BLOBs. When none became whole, the warnings above have
    // said everything.
    if (whole.empty()) return;
    std::string tags;
    for (const std::string &t : whole) tags += (tags.empty() ? "" : ", ") + t;
    VO_LOG(log, ml_log_level::Warning, "Repaired at the open: damaged BLOB%s %s whole again (%llu BLOB sub-tree%s rebuilt)%s.",
           whole.size() == 1 ? "" : "s", tags.c_str(), (unsigned long long)rebuilt, rebuilt == 1 ? "" : "s",
           counts.c_str());
}

}  // namespace

ml_error_stack *bp_verify_recovery(const bp_verify_context_t *context, ml_log *log, bp_master_journal_t *master,
                                   int32_t *status, std::vector<std::string> *unrepaired) {
    *status = BP_VERIFY_STATUS_OK;
    // A missing journal tells no more than a damaged one: everything.
    const bool damaged = master == nullptr || bp_master_journal_is_damaged(master);
    // The steps build on each other: clusters first, then the BLOB tree, then the BLOBs, whose
    // check needs both. Removing partly deleted BLOBs and flushing come last, and each error that
    // isn't handled on the way ends the recovery.
    bp_cluster_iterator_t *it = nullptr;
    ml_error_stack *e = damaged ? bp_cluster_iterator_create(context->view, &it)
                                : bp_cluster_iterator_create_from_journal(context->view, master, &it);
    if (e != nullptr) return e;
    // Recovery on, not limited to the table, and with decompression.
    const bp_verify_cluster_options_t options{1, 0, 1};
    e = bp_verify_cluster_tree(context, log, it, nullptr, &options);
    bp_cluster_iterator_destroy(it);
    if (e != nullptr) return e;

    bp_blockpool_t *pool = context->blockpool;
    // Done only after the cluster walk has ended without an error; a failed walk returns above and
    // leaves the suspects recorded.
    if (pool->integrity != nullptr) bp_integrity_clear_suspects(pool->integrity);
    // The light walk. Here an error does end the recovery, a 17 after the wait included, unlike in
    // repair_damaged, where it is only told.
    if ((e = verify_blob_tree(context, true, log, nullptr)) != nullptr) return e;

    bp_blob_tree_iterator_t *blobs =
        damaged ? bp_blob_tree_iterator_create_mode_4(context->tree, nullptr, BP_BLOB_LOCK_UNLOCKED)
                : bp_blob_tree_iterator_create_list(context->tree, master, nullptr, BP_BLOB_LOCK_UNLOCKED);
    int32_t found = 0;
    uint64_t damaged_count = 0;
    std::vector<std::string> damaged_tags;
    // `damaged` also selects the fast check: when the journal can't tell what to look at, every
    // BLOB is looked at quickly, otherwise only the listed ones in full. SIZE_MAX lifts the cap on
    // the tags, since each damaged BLOB must reach repair_damaged.
    e = bp_verify_blobs(context, log, blobs, nullptr, &found, damaged, &damaged_count, &damaged_tags, SIZE_MAX);
    bp_blob_tree_iterator_destroy(blobs);
    if (e != nullptr) return e;
    if (found == 1) {
        std::vector<std::string> left;
        repair_damaged(context, log, damaged_tags, &left);
        // Damage that was repaired leaves the status at OK; only BLOBs still damaged make it
        // Corrupt. The return value is no error in either case.
        if (!left.empty()) *status = BP_VERIFY_STATUS_CORRUPT;
        if (unrepaired != nullptr) *unrepaired = left;
    }

    if ((e = remove_partially_deleted(context, log)) != nullptr) return e;
    if ((e = bp_cluster_view_flush(context->view, log)) != nullptr) return e;
    // Comes after the flush, so that the mark never runs ahead of the data. A Corrupt status
    // doesn't hold it back.
    if (pool->integrity != nullptr) e = bp_integrity_mark_clean(pool->integrity, log);
    return e;
}

ml_error_stack *bp_verify_reuse_table(const bp_verify_context_t *context, ml_log *log) {
    VO_LOG(log, ml_log_level::Notice, "Cluster reuse table verify required due to settings change.");
    bp_cluster_iterator_t *it = nullptr;
    // Only the clusters flagged compact in the table are visited, not the whole pool.
    ml_error_stack *e = bp_cluster_iterator_create_flagged(context->view, BP_CLUSTER_TABLE_COMPACT, &it);
    if (e != nullptr) return e;
    // Table only: neither recovery nor decompression, so the data of the clusters isn't unpacked.
    const bp_verify_cluster_options_t options{0, 1, 0};
    e = bp_verify_cluster_tree(context, log, it, nullptr, &options);
    bp_cluster_iterator_destroy(it);
    if (e == nullptr) e = bp_cluster_view_flush(context->view, log);
    if (e != nullptr) return e;
    bp_blockpool_t *pool = context->blockpool;
    // Any setting other than 1 counts as off. The state is brought into line with the setting
    // last, so a walk or flush that failed leaves the old state in place.
    const bool compact = bp_settings_get_integer(pool->settings, BP_SETTINGS_STORE_COMPACT_CLUSTERS) == 1;
    bp_states_set(pool->states, BP_STATES_STORE_COMPACT_CLUSTERS, compact ? 1 : 0);
    return nullptr;
}
