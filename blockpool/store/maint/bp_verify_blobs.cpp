// BLOB verification (see the header for the invariants).
#include "blockpool/store/maint/bp_verify_blobs.h"

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_sort_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/maint/bp_verify.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"

namespace {

constexpr uint32_t STAT_DATA_BLOBS = 5;
constexpr uint32_t STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES = 137;
constexpr uint8_t TABLE_CORRUPT = 0x10;
// Rows copied out of a BLOB per read while a batch fills.
constexpr uint64_t ROWS_PER_READ = 1024;

std::string tag_of(bp_blob_t *blob) {
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, tag.data());
    return bp_verify_tag_text(tag.data(), tag.size());
}

ml_error_stack *damage(const char *reference, const std::string &detail) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "%s", detail.c_str());
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// A batch is ordered by header-log slot, cluster number and hash key in two
// steps: first into runs of one cluster each (header-log slot, cluster),
// then each run by hash key only when its cluster is looked into, since a
// fast check skips most clusters whole. Ties break on the blocklet index:
// the batch is filled in ascending index, so that is the stable order (the
// first row of a run of equal keys leads).
bool cluster_before(const bp_sort_blocklet_t &x, const bp_sort_blocklet_t &y) {
    if (x.header_position != y.header_position) return x.header_position < y.header_position;
    if (x.cluster != y.cluster) return x.cluster < y.cluster;
    return x.blocklet_index < y.blocklet_index;
}

bool key_before(const bp_sort_blocklet_t &x, const bp_sort_blocklet_t &y) {
    if (x.hash_key != y.hash_key) return x.hash_key < y.hash_key;
    return x.blocklet_index < y.blocklet_index;
}

// Into runs of one cluster; a list written in cluster order is already so.
void group_batch(bp_sort_blocklet_t *first, bp_sort_blocklet_t *last) {
    if (!std::is_sorted(first, last, cluster_before)) std::sort(first, last, cluster_before);
}

// One BLOB's check, batch by batch.
struct Check {
    const bp_verify_context_t *context;
    ml_log *log;
    bp_blob_t *blob;
    bool fast;
    bool verify_blocklets;
    bp_cluster_header_log_t *chl;
    uint32_t highest;
    bp_cluster_t *held = nullptr;
    bp_cluster_context_t *cluster_context = nullptr;
    // The header-log slot last looked up: a list names its clusters in
    // runs, so most rows reuse it.
    uint32_t looked_up = 0;
    uint32_t looked_up_slot = BP_CLUSTER_HEADER_NO_SLOT;
    // Rows read, and the one being looked at (made on the first fill).
    bp_blob_blocklet_list_t *rows = nullptr;
    bp_blob_blocklet_t *row = nullptr;

    ~Check() {
        if (cluster_context != nullptr) bp_cluster_context_destroy(cluster_context);
        if (rows != nullptr) bp_blob_blocklet_list_destroy(rows);
        if (row != nullptr) bp_blob_blocklet_destroy(row);
    }

    // Fills the batch from row *next on; a read error is returned. Rows are
    // copied out of the BLOB's window a run at a time, not one call each.
    ml_error_stack *fill(std::vector<bp_sort_blocklet_t> *batch, uint64_t size, uint64_t *next, uint64_t count) {
        batch->clear();
        looked_up = 0;
        if (rows == nullptr) {
            rows = bp_blob_new_blocklet_list(blob);
            row = bp_blob_new_blocklet(blob);
        }
        ml_error_stack *e = nullptr;
        while (e == nullptr && *next < count && batch->size() < size) {
            const uint64_t want = std::min({count - *next, size - batch->size(), ROWS_PER_READ});
            bp_blob_blocklet_list_set_count(rows, 0);
            // A failed read keeps the rows before the window it failed in.
            e = bp_blob_copy_blocklets(blob, *next, want, log, rows);
            const uint64_t got = bp_blob_blocklet_list_get_count(rows);
            for (uint64_t i = 0; i < got; i++, ++*next) {
                bp_blob_blocklet_list_get(rows, i, row);
                if ((bp_blob_blocklet_get_flags(row) & BP_BLOB_ROW_PATTERN) != 0) continue;
                const uint32_t cluster = bp_blob_blocklet_get_cluster(row);
                bp_sort_blocklet_init(&batch->emplace_back(), cluster, bp_blob_blocklet_get_hash_key(row),
                                      slot_of(cluster), *next);
            }
        }
        if (e != nullptr) {
            // The rest of the list is out of reach: the BLOB is damaged.
            if (ml_error_stack_code(e) == BP_ERROR_CORRUPT)
                ml_error_stack_push(e, "The blocklet list of BLOB %s cannot be read beyond blocklet %lu.",
                                    tag_of(blob).c_str(), static_cast<unsigned long>(*next));
        }
        return e;
    }

    // The header-log slot of a cluster; a number the pool does not hold
    // (0 included, which a damaged list may name) has none, and the walk
    // reports it.
    uint32_t slot_of(uint32_t cluster) {
        if (cluster == 0 || cluster > highest) return BP_CLUSTER_HEADER_NO_SLOT;
        if (cluster != looked_up) {
            looked_up = cluster;
            looked_up_slot = bp_cluster_header_log_find_cluster(chl, cluster);
        }
        return looked_up_slot;
    }

    ml_error_stack *release() {
        if (held == nullptr) return nullptr;
        ml_error_stack *e = bp_cluster_view_put_cluster(context->view, held, 0);
        held = nullptr;
        return e;
    }

    // Checks cluster n out the way the options ask; *skip when a fast check
    // takes its blocklets as good.
    ml_error_stack *take(uint32_t n, bool *skip) {
        *skip = false;
        bp_cluster_view_t *view = context->view;
        if (fast) {
            bool flagged = false;
            ml_error_stack *e = bp_cluster_view_test_flags(view, n, TABLE_CORRUPT, true, &flagged);
            if (e != nullptr || !flagged) {
                *skip = e == nullptr;
                return e;
            }
        }
        ML_ASSERT(held == nullptr, "Attempting to checkout and verify already checked out cluster.");
        const uint32_t flags = verify_blocklets ? uint32_t(BP_CLUSTER_GET_RELOAD | BP_CLUSTER_GET_COMPLETE)
                                                : uint32_t(BP_CLUSTER_GET_RELOAD);
        bp_cluster_t *c = nullptr;
        ml_error_stack *e = bp_cluster_view_get_cluster(view, log, n, flags, &c);
        if (e != nullptr) {
            if (c != nullptr) e = ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
            *skip = true;
            return e;
        }
        held = c;
        bp_verify_take_rebuilt(context, c);
        if (verify_blocklets) {
            if (cluster_context == nullptr) cluster_context = bp_cluster_context_create(c->settings);
            bool corrupt = false;
            e = bp_cluster_view_check_cluster_body(view, log, cluster_context, c, true, &corrupt);
            bp_verify_take_rebuilt(context, c);
            if (ml_error_stack_code_or_zero(e) == BP_ERROR_CORRUPT) {
                ml_error_stack_destroy(e);
                e = nullptr;
            }
        }
        return e;
    }

    // Checks one record of the cluster held (or of a cluster the pool does
    // not hold); the damage found, if any.
    ml_error_stack *check_record(const bp_sort_blocklet_t *r) {
        if (r->cluster == 0 || r->cluster > highest)
            return damage("670A8097", "Blocklet " + std::to_string(r->blocklet_index) + " of BLOB " + tag_of(blob) +
                                          " names cluster " + std::to_string(r->cluster) +
                                          ", which is not in the blockpool.");
        const int64_t slot = bp_cluster_find_blocklet_key(held, r->hash_key);
        if (slot < 0)
            return damage("18DE769B", "Blocklet " + std::to_string(r->blocklet_index) + " of BLOB " + tag_of(blob) +
                                          " is missing from cluster " + std::to_string(r->cluster) + ".");
        bp_cluster_blocklet_t record{};
        bp_cluster_get_blocklet(held, uint32_t(slot), &record);
        if ((record.flags & BP_CLUSTER_BLOCKLET_CORRUPT) != 0)
            return damage("03A740B8", "Blocklet " + std::to_string(r->blocklet_index) + " of BLOB " + tag_of(blob) +
                                          " is corrupt in cluster " + std::to_string(r->cluster) + ".");
        return nullptr;
    }

    // Walks one batch, cluster run by cluster run; the combined result.
    ml_error_stack *walk(std::vector<bp_sort_blocklet_t> *batch) {
        bp_sort_blocklet_t *const records = batch->data();
        bp_sort_blocklet_t *const end = records + batch->size();
        group_batch(records, end);
        ml_error_stack *result = nullptr;
        for (bp_sort_blocklet_t *run = records; run < end;) {
            bp_sort_blocklet_t *run_end = run + 1;
            while (run_end < end && run_end->cluster == run->cluster) run_end++;
            const bool held_here = run->cluster != 0 && run->cluster <= highest;
            if (held_here) {
                ml_error_stack *e = release();
                bool skip = false;
                if (e == nullptr) e = take(run->cluster, &skip);
                // A cluster that could not be looked into has its damage
                // (or hard error) in e; its records are not walked.
                if (e != nullptr) skip = true;
                result = bp_verify_merge_errors(result, e);
                if (result != nullptr && !bp_verify_is_soft_error(result)) break;
                if (skip) {
                    run = run_end;
                    continue;
                }
            }
            std::sort(run, run_end, key_before);
            for (const bp_sort_blocklet_t *r = run; r < run_end; r++) {
                if (r != run && r[-1].hash_key == r->hash_key) continue;
                result = bp_verify_merge_errors(result, check_record(r));
                if (result != nullptr && !bp_verify_is_soft_error(result)) break;
            }
            if (result != nullptr && !bp_verify_is_soft_error(result)) break;
            run = run_end;
        }
        return bp_verify_merge_errors(result, release());
    }
};

}  // namespace

ml_error_stack *bp_verify_blob_instance(const bp_verify_context_t *context, ml_log *log, bp_statistics_t *statistics,
                                        bp_blob_t *blob, bool fast, bool verify_blocklets) {
    ML_ASSERT(!(fast && verify_blocklets), "verify_blocklets and fast_blob_verify cannot both be set.");
    bp_blockpool_t *pool = context->blockpool;
    const uint64_t count = bp_blob_get_blocklet_count(blob);
    const uint64_t size = bp_sort_blocklet_batch_size(
        count, uint64_t(bp_settings_get_integer(bp_blockpool_get_settings(pool), BP_SETTINGS_VERIFY_BUFFER_SIZE)));
    ml_error_stack *result = bp_cluster_view_open_cache(context->view);
    if (result != nullptr) return result;
    Check check{context,
                log,
                blob,
                fast,
                verify_blocklets,
                bp_cluster_cache_get_header_log(bp_cluster_view_get_cache(context->view)),
                bp_cluster_view_get_highest_cluster_number(context->view)};
    if (statistics != nullptr && context->add_blob_statistics != nullptr) {
        result = context->add_blob_statistics(context->statistics_user, statistics, blob, log);
        if (result != nullptr) return result;
    }
    std::vector<bp_sort_blocklet_t> batch;
    batch.reserve(size);
    uint64_t next = 0;
    while (next < count) {
        ml_error_stack *e = check.fill(&batch, size, &next, count);
        if (e != nullptr) {
            // A list cut short ends this BLOB's check after what was read.
            result = bp_verify_merge_errors(result, check.walk(&batch));
            result = bp_verify_merge_errors(result, e);
            break;
        }
        result = bp_verify_merge_errors(result, check.walk(&batch));
        if (result != nullptr && !bp_verify_is_soft_error(result)) break;
    }
    if (result != nullptr && ml_error_stack_code(result) != BP_ERROR_CORRUPT) return result;
    const bool damaged = result != nullptr;
    // A fast check takes most clusters on trust: it may set the mark but
    // never clears one that a check of the clusters set.
    if (fast && !damaged && bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT)) return nullptr;
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, damaged);
    ml_error_stack *written = bp_blob_write(blob, log);
    return ml_error_stack_keep_first(written, result);
}

ml_error_stack *bp_verify_blob_tag(const bp_verify_context_t *context, ml_log *log, const uint8_t *tag,
                                   bp_statistics_t *statistics, bool fast, bool verify_blocklets) {
    bp_blob_tree_t *tree = context->tree;
    const uint64_t width = bp_blob_tree_get_tag_width(tree);
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_tag(tree, tag, BP_BLOB_LOCK_WRITE,
                                                                   BP_BLOB_ITERATOR_ASCENDING);
    ml_error_stack *result = nullptr;
    uint64_t seen = 0, good = 0, corrupt = 0;
    for (;;) {
        bp_blob_t *blob = nullptr;
        ml_error_stack *e = bp_blob_tree_iterator_next(it, log, &blob);
        if (e != nullptr) {
            result = bp_verify_merge_errors(result, e);
            break;
        }
        if (blob == nullptr) break;
        seen++;
        if (statistics != nullptr) {
            bp_statistics_add(statistics, log, STAT_DATA_BLOBS, 1);
            if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FULL_HASH))
                bp_statistics_add(statistics, log, STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
        }
        e = bp_verify_blob_instance(context, log, statistics, blob, fast, verify_blocklets);
        if (e == nullptr) good++;
        if (ml_error_stack_code_or_zero(e) == BP_ERROR_CORRUPT) corrupt++;
        bp_blob_destroy(blob, log);
        result = bp_verify_merge_errors(result, e);
        if (result != nullptr && !bp_verify_is_soft_error(result)) break;
    }
    bp_blob_tree_iterator_destroy(it);
    const std::string text = bp_verify_tag_text(tag, width);
    if (result == nullptr && seen == 0) {
        result = ml_error_stack_create(BP_ERROR_BLOB_NOT_FOUND, "Internal reference #18F53A20.");
        ml_error_stack_push(result, "BLOB %s is not in the blockpool.", text.c_str());
        return result;
    }
    if (ml_error_stack_code_or_zero(result) == BP_ERROR_CORRUPT) {
        if (good > 0) {
            ml_error_stack_destroy(result);
            result = nullptr;
        } else {
            ml_log_printf_error(log, ml_log_level::Warning, result, __FILE__, __func__, __LINE__, "BLOB %s is corrupt.",
                                text.c_str());
        }
    }
    if (corrupt > 0 && seen > 1)
        ML_LOG(log, ml_log_level::Debug, "BLOB %s has %lu corrupt instances out of %lu total.", text.c_str(),
               static_cast<unsigned long>(corrupt), static_cast<unsigned long>(seen));
    return result;
}

ml_error_stack *bp_verify_blobs(const bp_verify_context_t *context, ml_log *log, bp_blob_tree_iterator_t *it,
                                bp_statistics_t *statistics, int32_t *status, bool fast, uint64_t *damaged_count,
                                std::vector<std::string> *damaged, size_t listed) {
    *status = 0;
    const int64_t expected = bp_blob_tree_iterator_get_expected_count(it);
    ml_progress *progress = bp_progress_create(log, "Verifying BLOBs' blocklet lists",
                                               expected < 0 ? 0 : uint64_t(expected), context->observe);
    bp_progress_start(progress);
    ml_error_stack *e = fast ? nullptr : bp_verify_refuse_analysis_pool(context->blockpool);
    uint64_t done = 0;
    while (e == nullptr) {
        bp_blob_t *blob = nullptr;
        e = bp_blob_tree_iterator_next(it, log, &blob);
        if (e != nullptr || blob == nullptr) break;
        bp_blob_destroy(blob, log);
        const std::vector<uint8_t> tag(bp_blob_tree_iterator_get_tag(it),
                                       bp_blob_tree_iterator_get_tag(it) + bp_blob_tree_iterator_get_tag_length(it));
        e = bp_verify_blob_tag(context, log, tag.data(), statistics, fast, false);
        if (ml_error_stack_code_or_zero(e) == BP_ERROR_CORRUPT) {
            *status = 1;
            if (damaged_count != nullptr) ++*damaged_count;
            if (damaged != nullptr && damaged->size() < listed)
                damaged->push_back(bp_verify_tag_text(tag.data(), tag.size()));
        }
        if (bp_verify_is_soft_error(e)) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e == nullptr) e = bp_progress_update_and_check_cancel(progress, ++done);
    }
    bp_progress_finish(progress, e);
    bp_progress_destroy(progress);
    return e;
}
