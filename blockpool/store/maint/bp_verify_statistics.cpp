// Statistics verification (see the header file): the verified counter set
// from the statistics name table, the per-cluster and per-BLOB
// contributions, the comparison and the Statistics action's two passes.
#include "blockpool/store/maint/bp_verify_statistics.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"

namespace {

// A macro rather than a function, so that __FILE__, __func__ and __LINE__ expand at the call and
// each log line names the place that reported it.
#define VS_LOG(log, level, ...) ml_log_printf(log, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

// The order is visible outside: these 33 names take positions 0 to 32 of
// bp_verify_statistics_counter, so the first table starts at 33. Adding or moving a name shifts
// every later position. The strings are lookup keys and must match the statistics name table
// exactly.
const char *const SCALARS[] = {
    "BP_STAT_INPUT_BYTES", "BP_STAT_INPUT_BLOCKLETS", "BP_STAT_INPUT_BLOBS", "BP_STAT_DATA_BYTES",
    "BP_STAT_DATA_BLOCKLETS", "BP_STAT_DATA_BLOBS", "BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES",
    "BP_STAT_TENURE_BYTES", "BP_STAT_TENURE_BLOCKLETS", "BP_STAT_TENURE_BLOBS", "BP_STAT_FILTERED_BYTES",
    "BP_STAT_FILTERED_BLOCKLETS", "BP_STAT_FILTERED_BLOBS", "BP_STAT_DUPLICATE_BYTES", "BP_STAT_DUPLICATE_BLOCKLETS",
    "BP_STAT_DELETED_BYTES", "BP_STAT_DELETED_BLOCKLETS", "BP_STAT_DELETED_CLUSTERS", "BP_STAT_COMPRESS_INPUT_BYTES",
    "BP_STAT_COMPRESS_OUTPUT_BYTES", "BP_STAT_COMPRESS_BLOCKLETS", "BP_STAT_COMPRESS_TOTAL_INPUT_BYTES",
    "BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES", "BP_STAT_COMPRESS_TOTAL_BLOCKLETS", "BP_STAT_BUDGET_LIMITED_BYTES",
    "BP_STAT_BUDGET_LIMITED_BLOCKLETS", "BP_STAT_BUDGET_LIMITED_BLOBS", "BP_STAT_DISK",
    "BP_STAT_SERIALISED_PRE_DATA_BYTES", "BP_STAT_SERIALISED_POST_DATA_BYTES",
    "BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT", "BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT",
    "BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES",
};
// Each name stands for a run of consecutive counters, expanded in verified(). Together they give
// 300 of the 333 positions. The spelling SERIALSED is part of the key, so correcting it here alone
// would make the lookup fail.
const char *const TABLES[] = {
    "BP_STAT_FRAGMENTATION",           "BP_STAT_FRAGMENTATION_SUMMARY",   "BP_STAT_BLOB_SIZE",
    "BP_STAT_CLUSTER_USAGE_REFERENCED", "BP_STAT_CLUSTER_USAGE_TRUNCATED", "BP_STAT_CLUSTER_USAGE_SERIALSED",
};

// Exact, case-sensitive linear search that answers null for an unknown name. The cost is paid once
// per name, because verified() and ids() keep what they looked up in function statics.
const bp_statistics_row *row_named(const char *name) {
    for (size_t i = 0; i < bp_statistics_row_count; i++)
        if (strcmp(bp_statistics_rows[i].name, name) == 0) return &bp_statistics_rows[i];
    return nullptr;
}

// Built on the first call and unchanged afterwards, so the returned reference stays valid and
// indexes into it are stable. Initialisation of a function static is thread-safe in C++.
const std::vector<uint32_t> &verified() {
    static const std::vector<uint32_t> set = [] {
        std::vector<uint32_t> v;
        for (const char *name : SCALARS) {
            const bp_statistics_row *r = row_named(name);
            // The null test that follows keeps an unknown name out of the set if the assertion
            // returns. The set is then shorter and the later positions move down.
            ML_ASSERT(r != nullptr, "Unknown statistic.");
            if (r != nullptr) v.push_back(uint32_t(r->first));
        }
        for (const char *name : TABLES) {
            const bp_statistics_row *r = row_named(name);
            ML_ASSERT(r != nullptr, "Unknown statistic.");
            if (r == nullptr) continue;
            // A dimension below 1 counts as 1, so a one-dimensional table keeps its size: 16 by 0
            // gives 16 * 1 = 16 counters, where a plain product would give none.
            const uint32_t n = uint32_t(std::max(r->dim1, 1) * std::max(r->dim2, 1));
            for (uint32_t i = 0; i < n; i++) v.push_back(uint32_t(r->first) + i);
        }
        return v;
    }();
    return set;
}

// Precondition: name has a row in the statistics name table.
uint32_t id(const char *name) { return uint32_t(row_named(name)->first); }

// Counter numbers resolved once from their names, so that the per-slot and per-BLOB additions do
// no string comparisons. BP_STAT_DISK and the cluster usage tables are missing here because the
// code uses their constants directly.
struct Ids {
    uint32_t input_bytes = id("BP_STAT_INPUT_BYTES"), input_blocklets = id("BP_STAT_INPUT_BLOCKLETS"),
             input_blobs = id("BP_STAT_INPUT_BLOBS"), data_bytes = id("BP_STAT_DATA_BYTES"),
             data_blocklets = id("BP_STAT_DATA_BLOCKLETS"), data_blobs = id("BP_STAT_DATA_BLOBS"),
             data_blobs_full = id("BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES"), tenure_bytes = id("BP_STAT_TENURE_BYTES"),
             tenure_blocklets = id("BP_STAT_TENURE_BLOCKLETS"), tenure_blobs = id("BP_STAT_TENURE_BLOBS"),
             filtered_bytes = id("BP_STAT_FILTERED_BYTES"), filtered_blocklets = id("BP_STAT_FILTERED_BLOCKLETS"),
             filtered_blobs = id("BP_STAT_FILTERED_BLOBS"), duplicate_bytes = id("BP_STAT_DUPLICATE_BYTES"),
             duplicate_blocklets = id("BP_STAT_DUPLICATE_BLOCKLETS"), deleted_bytes = id("BP_STAT_DELETED_BYTES"),
             deleted_blocklets = id("BP_STAT_DELETED_BLOCKLETS"), deleted_clusters = id("BP_STAT_DELETED_CLUSTERS"),
             compress_input = id("BP_STAT_COMPRESS_INPUT_BYTES"), compress_output = id("BP_STAT_COMPRESS_OUTPUT_BYTES"),
             compress_blocklets = id("BP_STAT_COMPRESS_BLOCKLETS"),
             compress_total_input = id("BP_STAT_COMPRESS_TOTAL_INPUT_BYTES"),
             compress_total_output = id("BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES"),
             compress_total_blocklets = id("BP_STAT_COMPRESS_TOTAL_BLOCKLETS"),
             budget_bytes = id("BP_STAT_BUDGET_LIMITED_BYTES"), budget_blocklets = id("BP_STAT_BUDGET_LIMITED_BLOCKLETS"),
             budget_blobs = id("BP_STAT_BUDGET_LIMITED_BLOBS"), pre = id("BP_STAT_SERIALISED_PRE_DATA_BYTES"),
             post = id("BP_STAT_SERIALISED_POST_DATA_BYTES"),
             segment_count = id("BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT"),
             segment_bytes = id("BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES");
};

const Ids &ids() {
    static const Ids i;
    return i;
}

// Creates and starts a progress record. Each call must be paired with end(), which also frees the
// record.
ml_progress *begin(const bp_verify_context_t *c, ml_log *log, const char *what, uint64_t total) {
    ml_progress *p = bp_progress_create(log, what, total, c->observe);
    bp_progress_start(p);
    return p;
}

// e is the outcome of the pass, null on success. It is only passed along here:
// bp_verify_statistics still tests and returns it afterwards.
void end(ml_progress *p, ml_error_stack *e) {
    bp_progress_finish(p, e);
    bp_progress_destroy(p);
}

}  // namespace

uint32_t bp_verify_statistics_counter_count() { return uint32_t(verified().size()); }
// The access is range-checked: an i at or beyond the counter count throws std::out_of_range.
uint32_t bp_verify_statistics_counter(uint32_t i) { return verified().at(i); }

// Sums the sizes of everything but the cluster bodies in a local total and adds it to computed in
// one step at the end. When a size query fails, its error is returned and computed is left
// unchanged.
ml_error_stack *bp_verify_compute_disk_statistic(const bp_verify_context_t *context, ml_log *log,
                                                 bp_statistics_t *computed) {
    bp_blockpool_t *bp = context->blockpool;
    uint64_t metadata = 0, tree = 0;
    ml_error_stack *e = bp_cluster_view_get_metadata_disk_usage(context->view, &metadata);
    // Asked only when the first query succeeded, so an error stack already held in e is not
    // overwritten and lost.
    if (e == nullptr) e = bp_blob_tree_get_disk_size(context->tree, &tree);
    if (e != nullptr) return e;
    uint64_t total = metadata + tree + bp_index_get_disk_usage(context->index);
    // The journal and the quarantine are optional parts of the pool; one that is null contributes
    // nothing.
    if (bp->master_journal != nullptr) total += bp_master_journal_size(bp->master_journal);
    // The quarantine reports a signed size. Clipping at 0 before the cast matters, since -1 as
    // uint64_t would be a huge value and wreck the sum.
    if (bp->quarantine != nullptr) total += uint64_t(std::max<int64_t>(0, ml_quarantine_get_disk_usage(bp->quarantine)));
    total += bp_statistics_serialised_size(bp->statistics);
    total += 2 * (bp_settings_serialised_size(bp->settings) + bp_states_serialised_size(bp->states)) + 50;
    // Added rather than set, because bp_verify_add_cluster_statistics puts each cluster's body
    // length on the same counter.
    bp_statistics_add(computed, log, BP_STAT_DISK, int64_t(total));
    return nullptr;
}

// Walks the slots of one cluster. The groups overlap: one slot can count as duplicate, tenured and
// compressed at once. The tests above the count == 0 exit also see unreferenced slots, those below
// it only referenced ones, so moving a block across that exit changes what its counters mean.
void bp_verify_add_cluster_statistics(bp_cluster_t *cluster, ml_log *log, const bp_settings_t *settings,
                                      bp_statistics_t *s) {
    const Ids &k = ids();
    const bp_cluster_blocklets_t *t = bp_cluster_get_blocklets(cluster);
    const uint64_t tenure = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD));
    auto add = [&](uint32_t counter, uint64_t amount) { bp_statistics_add(s, log, counter, int64_t(amount)); };
    bool deleted = false;
    const uint32_t n = bp_cluster_get_blocklet_count(cluster);
    for (uint32_t slot = 0; slot < n; slot++) {
        const uint32_t flags = bp_cluster_blocklets_get_flags(t, slot);
        const uint64_t count = bp_cluster_blocklets_get_reference_count(t, slot);
        const uint64_t length = bp_cluster_blocklets_get_length(t, slot);
        const uint64_t data = bp_cluster_blocklets_get_data_length(t, slot);
        const uint64_t serialised = bp_cluster_blocklets_get_serialised_length(t, slot);
        const bool compressed = (flags & BP_CLUSTER_BLOCKLET_COMPRESSED) != 0;
        if (flags & BP_CLUSTER_BLOCKLET_COPIED) {
            add(k.duplicate_blocklets, 1);
            add(k.duplicate_bytes, length);
        }
        // Tenured slots count once, whatever their reference count. Both this test and the
        // filtered one use the same threshold, so a slot never adds to both groups.
        if (count >= tenure) {
            add(k.tenure_blocklets, 1);
            add(k.tenure_bytes, length);
        }
        // Weighted by references, unlike the groups above: a metadata slot of length 3000 with 4
        // references, below the threshold, adds 4 blocklets and 12000 bytes. With no references it
        // adds 0.
        if ((flags & BP_CLUSTER_BLOCKLET_METADATA) && count < tenure) {
            add(k.filtered_blocklets, count);
            add(k.filtered_bytes, length * count);
        }
        // The total counters take every compressed slot, including unreferenced ones, which is why
        // this stands before the count == 0 exit.
        if (compressed) {
            add(k.compress_total_blocklets, 1);
            add(k.compress_total_input, data + 4);
            add(k.compress_total_output, serialised);
        }
        // An unreferenced slot is charged with its serialised length, not its plain length, and
        // then leaves the loop, so it adds nothing to the data, budget, serialisation and
        // referenced compression counters.
        if (count == 0) {
            add(k.deleted_blocklets, 1);
            add(k.deleted_bytes, serialised);
            deleted = true;
            continue;
        }
        add(k.data_blocklets, 1);
        add(k.data_bytes, length);
        if (flags & BP_CLUSTER_BLOCKLET_BUDGET_LIMITED) {
            add(k.budget_blocklets, 1);
            add(k.budget_bytes, length);
        }
        add(k.pre, data + 4);
        // An uncompressed slot adds the same amount before and after, so a difference between the
        // two counters comes from compressed slots alone. With 3000 data bytes, a slot serialised
        // to 1200 adds 3004 and 1200; an uncompressed one adds 3004 to both.
        add(k.post, compressed ? serialised : data + 4);
        // The referenced part of the compression counters. The output here is the compressed
        // length, whereas the total output above takes the serialised length.
        if (compressed) {
            add(k.compress_blocklets, 1);
            add(k.compress_input, data + 4);
            add(k.compress_output, bp_cluster_blocklets_get_compressed_length(t, slot));
        }
    }
    // Once per cluster, however many of its slots are unreferenced.
    if (deleted) add(k.deleted_clusters, 1);
    add(BP_STAT_DISK, bp_cluster_get_stored_body_length(cluster));
    // The cluster adds 1 to each of the three usage tables, in the bucket chosen by the respective
    // length.
    bp_statistics_add_bucketed(s, log, BP_STAT_CLUSTER_USAGE_REFERENCED, bp_cluster_get_referenced_length(cluster), 1);
    bp_statistics_add_bucketed(s, log, BP_STAT_CLUSTER_USAGE_TRUNCATED, bp_cluster_get_referenced_end(cluster), 1);
    bp_statistics_add_bucketed(s, log, BP_STAT_CLUSTER_USAGE_SERIALSED, bp_cluster_get_used_length(cluster), 1);
}

// The input counters are weighted by the reference count r: an instance with r = 2 and length 6000
// adds 2 BLOBs and 12000 bytes. Tenured and budget-limited BLOBs count once per instance, filtered
// ones r times.
void bp_verify_add_blob_statistics(bp_blob_t *blob, ml_log *log, const bp_settings_t *settings, bp_statistics_t *s) {
    const Ids &k = ids();
    const uint64_t r = bp_blob_get_blob_reference_count(blob);
    const uint64_t length = bp_blob_get_length(blob);
    const uint64_t blocklets = bp_blob_get_blocklet_count(blob);
    const uint64_t tenure = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD));
    bp_statistics_add(s, log, k.input_bytes, int64_t(r * length));
    bp_statistics_add(s, log, k.input_blocklets, int64_t(r * blocklets));
    bp_statistics_add(s, log, k.input_blobs, int64_t(r));
    if (r >= tenure) bp_statistics_add(s, log, k.tenure_blobs, 1);
    if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_add(s, log, k.filtered_blobs, int64_t(r));
    if (bp_blob_test_flag(blob, BP_BLOB_FLAG_BUDGET_LIMITED)) bp_statistics_add(s, log, k.budget_blobs, 1);
    // Instances without this flag stay out of the fragmentation, size and segment counters. Within
    // the block, fragmentation is added without r, while the size bucket and both segment counters
    // are weighted by it. The segment bytes take the whole BLOB length.
    if (bp_blob_test_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
        bp_statistics_add_fragmentation(s, log, length, bp_blob_get_unique_cluster_count(blob));
        bp_statistics_add(s, log, bp_statistics_blob_size_bucket(length), int64_t(r));
        bp_statistics_add(s, log, k.segment_bytes, int64_t(r * length));
        bp_statistics_add(s, log, k.segment_count, int64_t(r * bp_blob_get_non_linear_segment_count(blob)));
    }
}

// Works in two loops: the first derives each expected value, stores it in computed and logs the
// differences; the second writes to current, and only if something differed. Note that computed is
// modified too.
uint64_t bp_verify_fix_statistics(ml_log *log, const bp_statistics_t *snapshot, bp_statistics_t *current,
                                  bp_statistics_t *computed) {
    const std::vector<uint32_t> &set = verified();
    std::vector<int64_t> want(set.size());
    uint64_t wrong = 0;
    for (size_t i = 0; i < set.size(); i++) {
        const uint32_t n = set[i];
        // The last two terms are what changed since the snapshot. With computed 50, snapshot 50
        // and current 60 the expected value is 60 and nothing is wrong; with computed 40 and the
        // other two at 50 it is 40, and the counter is repaired.
        want[i] = bp_statistics_get_max(computed, n, 0) + bp_statistics_get_max(current, n, 0) -
                  bp_statistics_get_max(snapshot, n, 0);
        bp_statistics_set(computed, log, n, want[i]);
        const int64_t now = bp_statistics_get_max(current, n, 0);
        // The comparison uses the clipped value, so a stored -5 with 0 expected counts as right.
        if (now == want[i]) continue;
        char name[BP_STATISTICS_NAME_SIZE];
        if (!bp_statistics_get_name(n, name)) strcpy(name, "BP_STAT_???");
        VS_LOG(log, ml_log_level::Debug, "Statistic %s was %ld should be %ld. Fixed.", name, long(now), long(want[i]));
        wrong++;
    }
    // One wrong counter causes the whole set to be written. Counters that matched keep their
    // value, except that a negative one now becomes its clipped 0.
    if (wrong != 0) {
        for (size_t i = 0; i < set.size(); i++) bp_statistics_set(current, log, set[i], want[i]);
        VS_LOG(log, ml_log_level::Debug, "%lu statistics were incorrect. Fixed.", (unsigned long)wrong);
    }
    return wrong;
}

ml_error_stack *bp_verify_statistics(const bp_verify_context_t *context, ml_log *log) {
    bp_blockpool_t *bp = context->blockpool;
    const Ids &k = ids();
    // Must come before anything is counted. Taken later, it would already contain changes made to
    // items the passes had counted earlier, and the repair would undo those changes.
    bp_statistics_t *snapshot = bp_statistics_snapshot(bp->statistics);
    bp_statistics_t *computed = bp_statistics_create();
    VS_LOG(log, ml_log_level::Notice, "Verifying statistics...");
    ml_error_stack *e = bp_verify_compute_disk_statistic(context, log, computed);

    if (e == nullptr) {
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(context->tree, nullptr, BP_BLOB_LOCK_READ);
        ml_progress *p = begin(context, log, "Verifying BLOB statistics",
                               uint64_t(std::max<int64_t>(0, bp_blob_tree_iterator_get_expected_count(it))));
        // last starts empty and so differs from the first tag read, which makes the first BLOB
        // count.
        std::vector<uint8_t> last, tag(bp_blob_tree_get_tag_width(context->tree));
        for (uint64_t done = 1; e == nullptr; done++) {
            bp_blob_t *b = nullptr;
            e = bp_blob_tree_iterator_next(it, log, &b);
            if (e != nullptr || b == nullptr) break;
            bp_blob_get_tag(b, tag.data());
            // Compares only with the preceding tag, so it relies on the iterator returning the
            // instances of a tag next to each other: tags 1, 1, 2 count as two data BLOBs. The
            // full-hash flag is taken from the first instance of each tag.
            if (tag != last) {
                bp_statistics_add(computed, log, k.data_blobs, 1);
                if (bp_blob_test_flag(b, BP_BLOB_FLAG_FULL_HASH)) bp_statistics_add(computed, log, k.data_blobs_full, 1);
                last = tag;
            }
            bp_verify_add_blob_statistics(b, log, bp->settings, computed);
            // Released before the cancel check, so that leaving the loop on a cancel holds no
            // BLOB.
            bp_blob_destroy(b, log);
            // A cancel arrives as an error in e. It ends the loop and skips the cluster pass, the
            // repair and the flush.
            e = bp_progress_update_and_check_cancel(p, done);
        }
        end(p, e);
        bp_blob_tree_iterator_destroy(it);
    }

    if (e == nullptr) {
        // Stays null if creation fails, which the cleanup below tests for.
        bp_cluster_iterator_t *clusters = nullptr;
        uint64_t count = 0;
        e = bp_cluster_iterator_create(context->view, &clusters);
        if (e == nullptr) e = bp_cluster_iterator_count(clusters, &count);
        // Started even when creating or counting failed. The loop is then skipped, and end() can
        // run unconditionally.
        ml_progress *p = begin(context, log, "Verifying blocklet statistics", count);
        for (uint64_t done = 1; e == nullptr; done++) {
            uint32_t n = 0;
            e = bp_cluster_iterator_next(clusters, &n);
            // Cluster number 0 marks the end of the iteration.
            if (e != nullptr || n == 0) break;
            bp_cluster_t *c = nullptr;
            e = bp_cluster_view_get_cluster(context->view, log, n, BP_CLUSTER_GET_NO_AGING, &c);
            if (e != nullptr) break;
            bp_verify_add_cluster_statistics(c, log, bp->settings, computed);
            // Each cluster goes back to the view before the next is fetched. The cancel check runs
            // only if this succeeded, so that its result cannot replace the error.
            e = bp_cluster_view_put_cluster(context->view, c, 0);
            if (e == nullptr) e = bp_progress_update_and_check_cancel(p, done);
        }
        if (clusters != nullptr) bp_cluster_iterator_destroy(clusters);
        end(p, e);
    }

    if (e == nullptr) {
        // The number of repairs is ignored because wrong counters are not an error here. The flush
        // below follows even when nothing was repaired.
        bp_verify_fix_statistics(log, snapshot, bp->statistics, computed);
        uint64_t injected = 0;
        if (ml_failure_point_is_set(&injected, "VERIFY_STATISTICS_FLUSH")) {
            // Test builds: the flush fails (or the process dies) here.
            if (injected == ML_FAILURE_POINT_KILL) raise(SIGKILL);
            e = ml_error_stack_create(BP_ERROR_NO_SYSTEM_RESOURCES, "Error writing statistics file.");
        } else {
            // The counters in memory are already repaired at this point, so a failed flush returns
            // an error but does not roll them back.
            e = bp_flush(bp, BP_FLUSH_STATISTICS, false, log, false);
        }
    }
    // Reached on every path, since failures travel in e instead of returning early.
    bp_statistics_destroy(snapshot);
    bp_statistics_destroy(computed);
    return e;
}
