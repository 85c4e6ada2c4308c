// Liberate (see the header file): start with the filter's installation,
// the run thread and its passes, the filter and update threads, and the
// wait that removes the filter once no store can hold it.
#include "blockpool/store/maint/bp_liberate.h"

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <unordered_set>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blocklet_filter.h"
#include "blockpool/store/blob/bp_compact_cluster_for_reuse.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_cache_body.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "blockpool/store/maint/bp_blob_order_iterator.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_thread.h"

namespace {

// Not ranked: held across store operations (grants of the access mutex,
// check-outs, tag locks) while taken under others (the work queue's); its
// place in the order is not settled.
constexpr uint32_t MUTEX_LEVEL = ML_MUTEX_NO_ORDER;
constexpr uint32_t MAX_THREADS = 1000;
// Statistic ids for bp_statistics_add. The three buffer ids are filled from what a range iterator
// reports when filter_range destroys it.
constexpr uint32_t STAT_BLOBS_PROCESSED = 581;
constexpr uint32_t STAT_BUFFER_HIT_COUNT = 591;
constexpr uint32_t STAT_BUFFER_BYTES_COPIED = 592;
constexpr uint32_t STAT_BUFFER_BYTES_BUFFERED = 593;
// Bits of filter per blocklet a cluster can hold: about 1 % false
// positives with the filter's four probes.
constexpr uint64_t BITS_PER_BLOCKLET = 10;
// The filter makes 7 x factor bits per cluster.
constexpr uint64_t FILTER_BITS_PER_FACTOR = 7;

#define LIBERATE_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// Reads through the stored context, so bp_liberate_start has to copy the context into the object
// before its first call here.
int64_t setting(const bp_liberate_t *l, uint32_t id) {
    return bp_settings_get_integer(bp_blockpool_get_settings(l->context.blockpool), id);
}

// With the mutex: keeps the first error.
void keep_error(bp_liberate_t *l, ml_error_stack *e) {
    // Takes ownership of e in every case: the error is either stored for take_phase_error or
    // destroyed here, so a caller must not touch it afterwards. Null is accepted, which lets the
    // threads pass their result on without a test.
    if (e == nullptr) return;
    if (l->phase_error == nullptr) {
        l->phase_error = e;
    } else {
        ml_error_stack_destroy(e);
    }
}

// Once true, this stays true until the next bp_liberate_start clears the flag. The passes rely on
// that: if a filter thread stopped early because of a cancel, the later test in run_pass sees the
// cancel too.
bool is_cancelled(bp_liberate_t *l) {
    ml_mutex_lock(l->mutex);
    const bool c = l->cancelled != 0;
    ml_mutex_unlock(l->mutex);
    return c;
}

// Test builds stop or kill a run here.
ml_error_stack *failure_point(const char *name, uint32_t cluster) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, name)) return nullptr;
    // SIGKILL cannot be caught, so the process ends here with no cleanup and no flush. Other
    // values fall through to an ordinary error that travels up like a real one.
    if (value == ML_FAILURE_POINT_KILL) raise(SIGKILL);
    return ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Failure injected at %s (cluster %u).", name, cluster);
}

// --- Filter phase ------------------------------------------------------

std::string tag_text(bp_liberate_t *l, bp_blob_t *b) {
    std::vector<uint8_t> tag(bp_blob_tree_get_tag_width(l->context.tree));
    bp_blob_get_tag(b, tag.data());
    return bp_verify_tag_text(tag.data(), tag.size());
}

// One range of the order: every BLOB's rows into the filter.
ml_error_stack *filter_range(bp_liberate_t *l, uint64_t start, uint64_t end) {
    // A negative setting becomes 0 before the cast; cast directly it would turn into a huge
    // unsigned buffer size.
    const uint64_t buffer = uint64_t(std::max<int64_t>(0, setting(l, BP_SETTINGS_LIBERATE_BLOB_BUFFER_SIZE)));
    bp_blob_range_iterator_t *range = bp_blob_range_iterator_create(l->context.tree, l->order, start, end, buffer);
    ml_error_stack *e = nullptr;
    while (e == nullptr && !is_cancelled(l)) {
        // Reset on each turn, because a null BLOB without an error is how the iterator tells that
        // the range is finished.
        bp_blob_t *b = nullptr;
        e = bp_blob_range_iterator_next(range, l->log, &b);
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_BLOB_NOT_FOUND) {
            // Gone, or stored after the listing: a store that ran meanwhile
            // was registered with the filter, which holds its rows.
            ml_error_stack_destroy(e);
            e = nullptr;
            continue;
        }
        if (e != nullptr || b == nullptr) break;
        e = bp_blocklet_filter_add_blob(l->filter, b, l->log);
        if (e != nullptr) {
            // What the rest of the list holds is unknown: nothing may be freed.
            ml_error_stack_push(e, "BLOB %s could not be read whole; the pass ends without freeing anything.",
                                tag_text(l, b).c_str());
        }
        // Runs after a failed add as well: the BLOB belongs to this loop and has to be destroyed
        // on each path. The tag for the error text is therefore read above, while the BLOB still
        // exists.
        bp_statistics_add(l->statistics, l->log, STAT_BLOBS_PROCESSED, 1);
        bp_blob_destroy(b, l->log);
        if (e == nullptr) e = failure_point("LIBERATE_FILTER_BLOB", 0);
        if (e != nullptr) break;
        ml_mutex_lock(l->mutex);
        // Another thread has failed, so the pass is lost and reading on is wasted work. This
        // thread returns no error of its own, since the first one is already stored.
        if (l->phase_error != nullptr) {
            ml_mutex_unlock(l->mutex);
            break;
        }
        l->status.blobs_processed++;
        // The progress call can itself return an error, which ends the loop and becomes the result
        // of the range. The counter is shared by the filter threads, hence the mutex around both
        // lines.
        e = bp_progress_update_and_check_cancel(l->progress, l->status.blobs_processed);
        ml_mutex_unlock(l->mutex);
    }
    uint64_t hits = 0, copied = 0, buffered = 0;
    // Destroying the iterator is what delivers its buffer counters, so this happens on the error
    // paths too, before the statistics are added.
    bp_blob_range_iterator_destroy(range, &hits, &copied, &buffered);
    if (hits + copied + buffered != 0) {
        bp_statistics_add(l->statistics, l->log, STAT_BUFFER_HIT_COUNT, int64_t(hits));
        bp_statistics_add(l->statistics, l->log, STAT_BUFFER_BYTES_COPIED, int64_t(copied));
        bp_statistics_add(l->statistics, l->log, STAT_BUFFER_BYTES_BUFFERED, int64_t(buffered));
    }
    return e;
}

// Body of each filter thread. The threads share next_blob and claim one chunk of the order at a
// time under the mutex, so no two of them read the same entries. The mutex is released while a
// range is read.
void filter_thread(void *argument) {
    auto *l = static_cast<bp_liberate_t *>(argument);
    const uint64_t entries = bp_blob_order_iterator_get_count(l->order);
    ml_error_stack *e = nullptr;
    while (e == nullptr) {
        ml_mutex_lock(l->mutex);
        const uint64_t start = l->next_blob, end = std::min(start + l->chunk, entries);
        // Advances even past the last entry; a thread that then finds start >= end stops. With 10
        // entries and a chunk of 3 the ranges are [0,3), [3,6), [6,9) and [9,10), and the next
        // claim starts at 12 and ends the thread.
        l->next_blob = start + l->chunk;
        const bool stop = start >= end || l->phase_error != nullptr || l->cancelled != 0;
        ml_mutex_unlock(l->mutex);
        if (stop) break;
        e = filter_range(l, start, end);
    }
    ml_mutex_lock(l->mutex);
    keep_error(l, e);
    ml_mutex_unlock(l->mutex);
}

// --- Update phase ------------------------------------------------------

bool apply_filter(void *filter, bp_cluster_t *cluster, bp_statistics_t *statistics, ml_log *log) {
    return bp_blocklet_filter_apply_to_cluster(static_cast<bp_blocklet_filter_t *>(filter), cluster, statistics, log);
}

ml_error_stack *update_cluster(bp_liberate_t *l, uint32_t cluster) {
    ml_error_stack *e = failure_point("LIBERATE_UPDATE_CLUSTER", cluster);
    if (e != nullptr) return e;
    // The callback gets the filter back as its untyped first argument, and apply_filter casts it
    // to the real type.
    const bp_cluster_liberation_filter_t filter{apply_filter, l->filter};
    bool modified = false, cached = false;
    e = bp_cluster_view_liberate_cluster(l->context.view, &filter, l->log, cluster, l->statistics,
                                         l->skip_compaction == 0, &modified, &cached);
    // Compaction is worth trying only if the filter changed the cluster, and only if the caller
    // did not ask to skip it. The same skip flag was already passed, inverted, to the view above.
    if (e != nullptr || !modified || l->skip_compaction != 0) return e;
    e = failure_point("LIBERATE_COMPACT_CLUSTER", cluster);
    if (e != nullptr) return e;
    bool compacted = false;
    uint64_t freed = 0;
    e = bp_compact_cluster_number(l->context.index, l->context.view, cluster, &compacted, &freed, l->log);
    // Compaction disabled: the counts are set and a later compaction frees them.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_AGAIN) {
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    return e;
}

// Body of each update thread: claims one cluster at a time from pass_clusters until the list is
// used up, an error is stored or the run is cancelled. It runs only after the filter phase ended
// completely, because it frees what the filter does not hold.
void update_thread(void *argument) {
    auto *l = static_cast<bp_liberate_t *>(argument);
    for (;;) {
        ml_mutex_lock(l->mutex);
        if (l->next_cluster >= l->pass_clusters.size() || l->phase_error != nullptr || l->cancelled != 0) {
            ml_mutex_unlock(l->mutex);
            return;
        }
        // Read and advanced under the mutex, so each list entry goes to one thread. The slow work
        // on the cluster happens after the unlock.
        const uint32_t cluster = l->pass_clusters[l->next_cluster++];
        ml_mutex_unlock(l->mutex);
        ml_error_stack *e = update_cluster(l, cluster);
        ml_mutex_lock(l->mutex);
        if (e == nullptr) {
            l->status.clusters_processed++;
            // Progress is measured by clusters handed out, while clusters_processed counts those
            // finished without an error. With several threads the first can be ahead of the
            // second.
            e = bp_progress_update_and_check_cancel(l->progress, l->next_cluster);
            // The flush runs with the mutex held, so other threads wait before they claim or
            // report a cluster. With an interval of 100 it happens after clusters 100, 200 and so
            // on, counted over the whole run and not per pass. The interval is at least 1, which
            // keeps the modulo valid.
            if (e == nullptr && l->status.clusters_processed % l->flush_interval == 0)
                e = bp_cluster_view_flush(l->context.view, l->log);
        }
        keep_error(l, e);
        const bool stop = l->phase_error != nullptr;
        ml_mutex_unlock(l->mutex);
        if (stop) return;
    }
}

// --- Passes ------------------------------------------------------------

ml_error_stack *take_phase_error(bp_liberate_t *l) {
    // Hands the stored error to the caller and clears the field. Clearing matters: the threads
    // stop as soon as they see a stored error, so one left behind would end the next phase at
    // once.
    ml_mutex_lock(l->mutex);
    ml_error_stack *e = l->phase_error;
    l->phase_error = nullptr;
    ml_mutex_unlock(l->mutex);
    return e;
}

// Runs one pass over pass_clusters, which set_pass must have filled before. It first reads the
// BLOBs of all sub-trees into the filter and then applies the filter to the clusters. A cancelled
// run returns null here; bp_liberate_wait turns the cancel into an error.
ml_error_stack *run_pass(bp_liberate_t *l, const char *description) {
    ml_mutex_lock(l->mutex);
    // The BLOB count starts again with each pass, since each pass reads the whole tree again.
    // clusters_processed is left alone and adds up over the passes.
    l->status.blobs_processed = 0;
    l->status.passes++;
    l->next_cluster = 0;
    l->status.blobs_in_pool = bp_blob_tree_get_blob_count(l->context.tree);
    ml_mutex_unlock(l->mutex);

    // The filter is one object for the whole run and is prepared again for the clusters of each
    // pass. It was sized for a full pass, so a pass must not hold more clusters than
    // bp_liberate_filter_capacity allowed.
    ml_error_stack *e = bp_blocklet_filter_build(l->filter, l->pass_clusters.data(), l->pass_clusters.size(), l->log);
    if (e != nullptr) return e;

    const uint32_t sub_trees = bp_blob_tree_get_sub_tree_count(l->context.tree);
    // A cluster can be held by a BLOB in any sub-tree, so the filter is complete only after the
    // last one. Updating after each sub-tree would free blocklets that a later sub-tree still
    // uses.
    for (uint32_t i = 0; i < sub_trees && e == nullptr && !is_cancelled(l); i++) {
        e = bp_blob_order_iterator_create_sub_tree(l->context.tree, l->log, i, &l->order);
        if (e != nullptr) break;
        const uint64_t entries = bp_blob_order_iterator_get_count(l->order);
        // Rounded up so that the chunks cover all entries: 10 entries on 4 threads give (10 + 3) /
        // 4 = 3. An empty sub-tree gets a chunk of 1, and its threads stop at their first claim.
        l->chunk = std::max<uint64_t>(1, (entries + l->threads - 1) / l->threads);
        l->next_blob = 0;
        l->progress = bp_progress_create_formatted(l->log, entries, l->context.observe,
                                                   "%s: Building filters (subtree %u)", description, i);
        bp_progress_start(l->progress);
        // The code below takes the threads' error and destroys the progress and the order they
        // use, so it depends on the threads having ended when this call returns.
        e = bp_start_named_threads(filter_thread, l, "buildfltr", l->threads);
        e = ml_error_stack_keep_first(take_phase_error(l), e);
        if (!is_cancelled(l)) bp_progress_finish(l->progress, e);
        ml_mutex_lock(l->mutex);
        bp_progress_destroy(l->progress);
        l->progress = nullptr;
        ml_mutex_unlock(l->mutex);
        bp_blob_order_iterator_destroy(l->order);
        l->order = nullptr;
    }
    // Guards the data: after an error or a cancel the filter lacks rows of BLOBs that were not
    // read, and applying it would free blocklets still in use. No cluster may be updated past this
    // point with a partial filter.
    if (e != nullptr || is_cancelled(l)) return e;

    l->progress = bp_progress_create_formatted(l->log, l->pass_clusters.size(), l->context.observe,
                                               "%s: Updating holds", description);
    bp_progress_start(l->progress);
    e = bp_start_named_threads(update_thread, l, "updaterefs", l->threads);
    e = ml_error_stack_keep_first(take_phase_error(l), e);
    // What the pass freed is on disk before the next pass or the end.
    if (e == nullptr) e = bp_cluster_view_flush(l->context.view, l->log);
    if (!is_cancelled(l)) bp_progress_finish(l->progress, e);
    ml_mutex_lock(l->mutex);
    bp_progress_destroy(l->progress);
    l->progress = nullptr;
    ml_mutex_unlock(l->mutex);
    return e;
}

// Takes the list by value and moves it in. It is called between passes, when no worker thread is
// reading pass_clusters.
void set_pass(bp_liberate_t *l, std::vector<uint32_t> clusters) {
    ml_mutex_lock(l->mutex);
    l->pass_clusters = std::move(clusters);
    ml_mutex_unlock(l->mutex);
}

// Splits the caller's list into consecutive slices, one per pass. With 25 clusters and 10 per pass
// there are (25 + 9) / 10 = 3 passes of 10, 10 and 5. An empty list gives no pass and no error.
ml_error_stack *run_list(bp_liberate_t *l, uint64_t per_pass) {
    const std::vector<uint32_t> &list = *l->clusters;
    const uint64_t passes = (list.size() + per_pass - 1) / per_pass;
    ml_mutex_lock(l->mutex);
    l->status.clusters_total = list.size();
    ml_mutex_unlock(l->mutex);
    ml_error_stack *e = nullptr;
    for (uint64_t r = 1, done = 0; r <= passes && e == nullptr && !is_cancelled(l); r++) {
        const uint64_t n = std::min<uint64_t>(per_pass, list.size() - done);
        set_pass(l, std::vector<uint32_t>(list.begin() + long(done), list.begin() + long(done + n)));
        done += n;
        char description[64];
        snprintf(description, sizeof description, "Verify holds array [%lu,%lu]", (unsigned long)r,
                 (unsigned long)passes);
        e = run_pass(l, description);
    }
    return e;
}

// Covers the whole store by drawing batches from a cluster iterator until it yields 0, its end
// mark. The number of passes is not fixed beforehand; the count taken first serves the status and
// the progress text.
ml_error_stack *run_all(bp_liberate_t *l, uint64_t per_pass) {
    bp_cluster_iterator_t *it = nullptr;
    ml_error_stack *e = bp_cluster_iterator_create_all(l->context.view, &it);
    if (e != nullptr) return e;
    uint64_t total = 0;
    e = bp_cluster_iterator_count(it, &total);
    const uint64_t passes = (total + per_pass - 1) / per_pass;
    ml_mutex_lock(l->mutex);
    l->status.clusters_total = total;
    ml_mutex_unlock(l->mutex);
    std::unordered_set<uint32_t> seen;
    for (uint64_t r = 1; e == nullptr && !is_cancelled(l); r++) {
        std::vector<uint32_t> batch;
        // Duplicates are dropped within one pass only, so a cluster named again much later can be
        // handled in a second pass.
        seen.clear();
        while (batch.size() < per_pass) {
            uint32_t cluster = 0;
            e = bp_cluster_iterator_next(it, &cluster);
            if (e != nullptr || cluster == 0) break;
            // The header log may name a cluster more than once.
            if (seen.insert(cluster).second) batch.push_back(cluster);
        }
        if (e != nullptr || batch.empty()) break;
        set_pass(l, std::move(batch));
        char description[64];
        // The total is raised to the current pass number when needed: with 2 expected passes, a
        // third one shows [3,3] and not [3,2].
        snprintf(description, sizeof description, "Verify holds all [%lu,%lu]", (unsigned long)r,
                 (unsigned long)std::max(passes, r));
        e = run_pass(l, description);
    }
    bp_cluster_iterator_destroy(it);
    return e;
}

void run_thread(void *argument) {
    auto *l = static_cast<bp_liberate_t *>(argument);
    // At least 1, because both run_list and run_all divide by it and run_all would otherwise
    // collect only empty batches.
    const uint64_t per_pass = uint64_t(std::max<int64_t>(1, setting(l, BP_SETTINGS_LIBERATE_CLUSTER_COUNT)));
    // A null cluster list means the whole store, while a list that is present but empty means no
    // work.
    ml_error_stack *e = l->clusters != nullptr ? run_list(l, per_pass) : run_all(l, per_pass);
    ml_mutex_lock(l->mutex);
    l->result = e;
    ml_mutex_unlock(l->mutex);
}

// --- The filter in the Blockpool ---------------------------------------

ml_error_stack *start_operation(bp_liberate_t *l, uint32_t mode, uint32_t operation) {
    // A context without callbacks runs without access control, and every request then counts as
    // granted.
    if (l->context.start_operation == nullptr) return nullptr;
    return l->context.start_operation(l->context.operation_context, l->log, mode, operation);
}

void finish_operation(bp_liberate_t *l) {
    if (l->context.finish_operation != nullptr) l->context.finish_operation(l->context.operation_context);
}

// Installs the filter while no store runs (exclusive access), so that no
// store is in flight without being registered with it.
ml_error_stack *install_filter(bp_liberate_t *l) {
    for (;;) {
        ml_error_stack *e = start_operation(l, BP_ACCESS_MODE_EXCLUSIVE, BP_ACCESS_OPERATION_VERIFY);
        if (e != nullptr) return e;
        const bool installed = bp_blockpool_set_blocklet_filter(l->context.blockpool, l->filter);
        // The exclusive access is given back before the sleep. Holding it would keep the other run
        // from getting the access it needs to go on and finally remove its filter.
        finish_operation(l);
        if (installed) return nullptr;
        // Another run's filter, between its installation and its access.
        ms_sleep_ms(10);
    }
}

// Removes the filter and frees it once every store that may have taken it
// has ended (an exclusive access granted after the removal).
void remove_filter(bp_liberate_t *l) {
    if (l->filter == nullptr) return;
    bp_blockpool_set_blocklet_filter(l->context.blockpool, nullptr);
    ml_error_stack *e = start_operation(l, BP_ACCESS_MODE_EXCLUSIVE, BP_ACCESS_OPERATION_NONE);
    if (e != nullptr) {
        // Terminating: a store may still hold the filter, which is left.
        ml_log_printf_error(l->log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "The liberate filter is left allocated: stores may still use it.");
        ml_error_stack_destroy(e);
        l->filter = nullptr;
        return;
    }
    // Without a start callback no access was requested above, so there is none to finish.
    if (l->context.start_operation != nullptr) finish_operation(l);
    bp_blocklet_filter_destroy(l->filter);
    l->filter = nullptr;
}

}  // namespace

void bp_liberate_check(const bp_liberate_t *l) {
    ML_ASSERT(l != nullptr, "NULL check.");
    // Keeps the reads below away from a null pointer if the assertion lets execution continue.
    if (l == nullptr) return;
    ML_ASSERT(l->magic1 == BP_LIBERATE_MAGIC1, "Mag1 check");
    ML_ASSERT(l->magic2 == BP_LIBERATE_MAGIC2, "Mag2 check");
}

bp_liberate_t *bp_liberate_create() {
    // The braces value-initialise the object, so the pointers that bp_liberate_start asserts to be
    // null start out null.
    auto *l = new bp_liberate_t{};
    l->magic1 = BP_LIBERATE_MAGIC1;
    l->magic2 = BP_LIBERATE_MAGIC2;
    l->run_state = BP_LIBERATE_IDLE;
    l->status.state = BP_LIBERATE_IDLE;
    l->mutex = ml_mutex_create("liberate", false, MUTEX_LEVEL);
    return l;
}

// Accepts null. A started run has to go through bp_liberate_wait first, as its thread still uses
// the object and the mutex. The marks are overwritten so that a later check on the old pointer has
// a chance to fail.
void bp_liberate_destroy(bp_liberate_t *l) {
    if (l == nullptr) return;
    bp_liberate_check(l);
    ML_ASSERT(l->run_state == BP_LIBERATE_IDLE, "Liberate is not idle.");
    ml_mutex_destroy(l->mutex);
    l->magic1 = BP_LIBERATE_DEAD1;
    l->magic2 = BP_LIBERATE_DEAD2;
    delete l;
}

// Number of clusters the filter must serve at once: the size of a full pass, or fewer if the run
// covers fewer. With 500 per pass and 40 clusters it is 40; with no clusters it is still 1.
uint64_t bp_liberate_filter_capacity(bp_blockpool_t *bp, uint64_t clusters) {
    const int64_t per_pass = bp_settings_get_integer(bp_blockpool_get_settings(bp), BP_SETTINGS_LIBERATE_CLUSTER_COUNT);
    return std::max<uint64_t>(1, std::min<uint64_t>(uint64_t(std::max<int64_t>(1, per_pass)), clusters));
}

// Turns the wanted bits per blocklet into the filter's factor, rounding up so the filter is not
// too small. For a capacity of 1000 blocklets, (10000 + 6) / 7 gives 1429, which makes 10003 bits
// per cluster.
uint64_t bp_liberate_filter_sizing_factor(bp_blockpool_t *bp) {
    const uint64_t capacity = bp_cluster_get_capacity(bp_blockpool_get_settings(bp), bp_blockpool_get_states(bp));
    return std::max<uint64_t>(1, (BITS_PER_BLOCKLET * capacity + FILTER_BITS_PER_FACTOR - 1) / FILTER_BITS_PER_FACTOR);
}

// Prepares a run and starts its thread. On success the caller must call bp_liberate_wait, which
// releases everything taken here. On an error all of it is undone, the object is idle again and
// may be started or destroyed. The log and the statistics are kept as pointers and must outlive
// the run.
ml_error_stack *bp_liberate_start(bp_liberate_t *l, const bp_liberate_context_t *context, ml_log *log,
                                  bp_statistics_t *statistics, const uint32_t *clusters, size_t count,
                                  bool skip_compaction) {
    bp_liberate_check(l);
    ML_ASSERT(l->run_state == BP_LIBERATE_IDLE, "Liberate is not idle.");
    ML_ASSERT(l->thread == nullptr, "NULL background thread check.");
    ML_ASSERT(l->result == nullptr && l->phase_error == nullptr, "NULL error stack check.");
    ML_ASSERT(l->clusters == nullptr, "NULL clusters array.");
    ML_ASSERT(l->order == nullptr, "NULL iterator check.");
    ML_ASSERT(l->progress == nullptr, "NULL progress check.");

    bp_blockpool_t *bp = context->blockpool;
    // Checked before anything is stored or allocated, so this return and the one for a bad cluster
    // list need no cleanup.
    if (bp_settings_get_integer(bp_blockpool_get_settings(bp), BP_SETTINGS_REFERENCE_COUNTING) != 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Cannot liberate when reference counts are enabled.");
    std::vector<uint32_t> list;
    if (clusters != nullptr) {
        ml_error_stack *e = bp_liberate_cluster_list(clusters, count,
                                                     bp_cluster_view_get_highest_cluster_number(context->view), &list);
        if (e != nullptr) return e;
    }

    l->context = *context;
    l->log = log;
    l->statistics = statistics;
    l->skip_compaction = skip_compaction ? 1 : 0;
    // A cancel requested before the start is forgotten here.
    l->cancelled = 0;
    l->flush_interval = uint32_t(std::clamp<int64_t>(setting(l, BP_SETTINGS_LIBERATE_FLUSH_COUNT), 1, UINT32_MAX));
    const int64_t threads = setting(l, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT);
    l->threads = uint32_t(std::clamp<int64_t>(threads, 1, MAX_THREADS));
    if (threads > int64_t(MAX_THREADS))
        LIBERATE_LOG(log, ml_log_level::Notice, "VerifyBlockletsThreadCount is %ld; %u threads are started per phase.",
                     long(threads), MAX_THREADS);
    // For a full run the highest cluster number stands in as an upper bound of the clusters to
    // cover, since the iterator has not counted them yet.
    const uint64_t covered =
        clusters != nullptr ? list.size() : uint64_t(bp_cluster_view_get_highest_cluster_number(context->view));
    ml_error_stack *e = bp_blocklet_filter_create(bp_liberate_filter_capacity(bp, covered),
                                                  bp_liberate_filter_sizing_factor(bp), &l->filter);
    if (e == nullptr) e = install_filter(l);
    if (e != nullptr) {
        // The filter is not installed on this path, so no store can have taken it and it is
        // destroyed directly, without the wait in remove_filter.
        if (l->filter != nullptr) bp_blocklet_filter_destroy(l->filter);
        l->filter = nullptr;
        return e;
    }
    // Requested after install_filter gave back its exclusive access, and held until
    // bp_liberate_wait or the error path below. Stores that begin from now on find the filter
    // already installed.
    e = start_operation(l, BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_VERIFY);
    // Set only if a callback really granted the access, so that the matching finish is called once
    // and only when due.
    l->in_operation = e == nullptr && l->context.start_operation != nullptr;
    if (e == nullptr && bp_settings_get_integer(bp_blockpool_get_settings(bp), BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES) > 1)
        e = bp_blob_tree_add_sub_trees(context->tree, log, 2);
    if (e == nullptr) {
        if (clusters != nullptr) l->clusters = new std::vector<uint32_t>(std::move(list));
        // The status is filled before the thread exists, because the passes update it; resetting
        // it later would wipe their counts.
        ml_mutex_lock(l->mutex);
        l->status = bp_liberate_status_t{};
        l->status.state = BP_LIBERATE_STARTED;
        l->status.clusters_per_pass = uint64_t(setting(l, BP_SETTINGS_LIBERATE_CLUSTER_COUNT));
        ml_mutex_unlock(l->mutex);
        l->thread = ml_thread_create(run_thread, l, "liberate");
        if (l->thread == nullptr)
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Cannot start a \"%s\" thread.", "liberate");
    }
    if (e != nullptr) {
        // The shared access goes first: remove_filter asks for exclusive access, which this run's
        // own shared access would block.
        if (l->in_operation) finish_operation(l);
        l->in_operation = 0;
        remove_filter(l);
        delete l->clusters;
        l->clusters = nullptr;
        l->status.state = BP_LIBERATE_IDLE;
        return e;
    }
    l->run_state = BP_LIBERATE_STARTED;
    return nullptr;
}

void bp_liberate_get_status(bp_liberate_t *l, bp_liberate_status_t *out) {
    bp_liberate_check(l);
    ml_mutex_lock(l->mutex);
    *out = l->status;
    ml_mutex_unlock(l->mutex);
}

// Only sets a flag. The threads look at it between BLOBs and between clusters, so work in hand is
// finished first, and bp_liberate_wait is still needed to end the run.
void bp_liberate_cancel(bp_liberate_t *l) {
    bp_liberate_check(l);
    ml_mutex_lock(l->mutex);
    l->cancelled = 1;
    ml_mutex_unlock(l->mutex);
}

// Ends a started run: joins the thread, then gives back the shared access, then removes the
// filter. The caller owns the returned error. The object can be started again afterwards.
ml_error_stack *bp_liberate_wait(bp_liberate_t *l) {
    bp_liberate_check(l);
    ML_ASSERT(l->run_state == BP_LIBERATE_STARTED, "Liberate is not started.");
    ML_ASSERT(l->thread != nullptr, "Background thread check.");
    // After the join no worker uses the filter or the cluster list any more, which the cleanup
    // below depends on.
    ml_thread_join(l->thread);
    l->thread = nullptr;
    ml_mutex_lock(l->mutex);
    l->status.state = BP_LIBERATE_IDLE;
    ml_error_stack *e = l->result;
    l->result = nullptr;
    const bool cancelled = l->cancelled != 0;
    ml_mutex_unlock(l->mutex);
    if (l->in_operation) finish_operation(l);
    l->in_operation = 0;
    remove_filter(l);
    delete l->clusters;
    l->clusters = nullptr;
    l->run_state = BP_LIBERATE_IDLE;
    // A real error takes precedence over the cancel. A cancel that arrives after the last cluster
    // is still reported as a cancelled run, although the work was done.
    if (e == nullptr && cancelled) e = ml_error_stack_create(BP_ERROR_CANCELLED, "Liberate cancelled by user.");
    return e;
}

// Runs start and wait in one blocking call. If the start fails the object is idle again, so it can
// be destroyed without a wait.
ml_error_stack *bp_liberate_run(const bp_liberate_context_t *context, ml_log *log, bp_statistics_t *statistics,
                                const uint32_t *clusters, size_t count, bool skip_compaction) {
    bp_liberate_t *l = bp_liberate_create();
    ml_error_stack *e = bp_liberate_start(l, context, log, statistics, clusters, count, skip_compaction);
    if (e == nullptr) e = bp_liberate_wait(l);
    bp_liberate_destroy(l);
    return e;
}
