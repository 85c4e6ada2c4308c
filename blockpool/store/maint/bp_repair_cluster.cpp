// Repair of one cluster from copies held by other clusters (see the
// header for the invariants it keeps).
#include "blockpool/store/maint/bp_repair_cluster.h"

#include <algorithm>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_compact.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index_repair.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// A slot's hash, kept while no cluster is checked out.
using Hash = bp_blocklet_hash;

// Callers pass the earlier error as the first argument and the result of the cleanup step second.
// Either may be null, so the put of a cluster can be chained on without testing whether the work
// before it failed.
ml_error_stack *keep_first(ml_error_stack *first, ml_error_stack *second) {
    return ml_error_stack_keep_first(first, second);
}

bool is_corrupt(const bp_cluster_t *c, uint32_t slot) {
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(c, slot, &r);
    return (r.flags & BP_CLUSTER_BLOCKLET_CORRUPT) != 0;
}

// The hashes of the referenced corrupt slots; with reindex their not
// indexed flag is cleared as well.
std::vector<Hash> referenced_corrupt(bp_cluster_t *c, bool reindex) {
    std::vector<Hash> out;
    const uint32_t count = bp_cluster_get_blocklet_count(c);
    for (uint32_t slot = 0; slot < count; slot++) {
        // Both conditions must hold: a corrupt slot that nothing references is skipped, so it is
        // neither repaired nor re-indexed.
        if (!bp_cluster_header_is_referenced(bp_cluster_get_header(c), slot) || !is_corrupt(c, slot)) continue;
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, slot, &r);
        // The hash is copied by value, so the list stays usable after the cluster has been put
        // back.
        out.push_back(r.hash);
        if (reindex) bp_cluster_set_blocklet_flags(c, slot, BP_CLUSTER_BLOCKLET_NOT_INDEXED, false);
    }
    return out;
}

void warn_no_room(ml_log *log, uint32_t cluster) {
    ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                  "Failed to repair blocklet in cluster %u. Cluster body does not have enough space. Internal "
                  "reference #%s.",
                  cluster, "16CFAF7A");
}

// The search for a good copy: a cluster other than the damaged one that
// holds the blocklet by its full hash in a sound slot. The one found stays
// checked out.
struct CopySearch {
    bp_cluster_view_t *view;
    ml_log *log;
    uint32_t excluded;
    // Borrowed from the caller, so it must stay valid for the whole search.
    const uint8_t *hash;
    // Null until a candidate matches; whoever runs the search must then put this cluster back.
    bp_cluster_t *found;
};

// Tests one candidate. It serves both the loop over cached clusters and the index's
// find_other_copy, so the two sources accept a copy by the same rules. A null return with *matched
// false means "try the next one".
ml_error_stack *good_copy(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    auto *s = static_cast<CopySearch *>(user);
    *matched = false;
    // Index and cache may name clusters that cannot serve. With cluster 3 damaged and 5 the
    // highest number, candidates 0, 3 and 6 are turned down here, while 5 is opened.
    if (cluster == s->excluded || cluster == 0 || cluster > bp_cluster_view_get_highest_cluster_number(s->view))
        return nullptr;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(s->view, s->log, cluster, 0, &c);
    if (e != nullptr) {
        // A failed get may still hand out a cluster, which has to be put back all the same.
        if (c != nullptr) e = keep_first(e, bp_cluster_view_put_cluster(s->view, c, 0));
        if (ml_error_stack_code(e) != BP_ERROR_CORRUPT) return e;
        // A damaged candidate is no copy; the search goes on.
        ml_log_printf_error(s->log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                            "Skipping cluster %u while looking for a copy of a corrupt blocklet.", cluster);
        ml_error_stack_destroy(e);
        return nullptr;
    }
    const int64_t slot = bp_cluster_find_blocklet(c, s->hash);
    if (slot >= 0 && !is_corrupt(c, uint32_t(slot))) {
        *matched = true;
        s->found = c;
        return nullptr;
    }
    // A candidate that does not match is put back at once, so the search holds at most one cluster
    // at a time.
    return bp_cluster_view_put_cluster(s->view, c, 0);
}

// Reads the blocklet of the hash out of the (checked-out) copy.
ml_error_stack *read_copy(bp_cluster_view_t *view, ml_log *log, bp_cluster_t *copy, const uint8_t *hash,
                          std::vector<uint8_t> *data) {
    // The search checked the copy out without BP_CLUSTER_GET_COMPLETE, so it is completed before
    // its data is read. The slot is then looked up again by hash, since the search keeps only the
    // cluster.
    ml_error_stack *e = bp_cluster_view_complete_cluster(view, log, copy);
    if (e != nullptr) return e;
    const int64_t slot = bp_cluster_find_blocklet(copy, hash);
    if (slot < 0)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Cluster %u lost the copy of a blocklet. %s",
                                     bp_cluster_get_number(copy), "BLOB or blocklet data is missing or corrupt.");
    bp_cluster_blocklet_t r;
    bp_cluster_get_blocklet(copy, uint32_t(slot), &r);
    // Sized for the larger of the two lengths plus 64 spare bytes: lengths of 2000 and 1500 give
    // 2064. Afterwards the vector shrinks to the bytes really read, or to nothing on failure.
    data->resize(std::max(r.data_length, r.length) + 64);
    bp_cluster_context_t *context = bp_cluster_context_create(copy->settings);
    uint32_t got = 0;
    e = bp_cluster_get_blocklet_data(copy, log, context, uint32_t(slot), data->data(), data->size(), &got);
    bp_cluster_context_destroy(context);
    data->resize(e == nullptr ? got : 0);
    return e;
}

}  // namespace

ml_error_stack *bp_repair_cluster_write_blocklet(bp_cluster_view_t *view, uint32_t cluster, const uint8_t *hash,
                                                 const void *data, uint32_t data_length, bool *repaired,
                                                 ml_log *log) {
    *repaired = false;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(view, log, cluster, BP_CLUSTER_GET_COMPLETE, &c);
    if (e != nullptr) {
        if (c != nullptr) e = keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    const int64_t slot = bp_cluster_find_blocklet(c, hash);
    // 0 means the data cannot be placed, and a hash the cluster does not hold is treated the same
    // way; 2 means it fits only after compaction; other values go straight to the write.
    const int space = slot < 0 ? 0 : bp_cluster_check_repair_space(c, uint32_t(slot), data_length);
    if (space == 0) {
        warn_no_room(log, cluster);
    } else {
        if (space == 2) {
            uint64_t freed = 0;
            bool done = false;
            e = bp_cluster_view_compact_cluster(view, log, c, &freed, &done);
        }
        if (e == nullptr) {
            int64_t at = slot;
            bp_cluster_repair_blocklet_by_hash(c, log, &at, hash, data, data_length, repaired);
        }
    }
    // Reached on every path after a successful get, so the cluster is put back even when there was
    // no room or compaction failed.
    return keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
}

ml_error_stack *bp_repair_cluster_blocklet(bp::RepairIndex *index, bp_cluster_view_t *view, uint32_t cluster,
                                           const uint8_t *hash, bool *repaired, ml_log *log) {
    *repaired = false;
    CopySearch search{view, log, cluster, hash, nullptr};
    ml_error_stack *e = nullptr;
    // Taken before any candidate is checked out and held until the search ends. Reading the copy
    // and writing the damaged cluster happen after the unlock.
    index->lock(hash);
    // Clusters in the cache first, then those the index names.
    std::vector<uint32_t> cached;
    bp_cluster_view_find_cached_clusters(view, nullptr, hash, &cached);
    bool matched = false;
    for (uint32_t n : cached) {
        e = good_copy(&search, log, nullptr, n, &matched);
        if (e != nullptr || matched) break;
    }
    if (e == nullptr && !matched) {
        bool found = false;
        uint32_t other = 0;
        e = index->find_other_copy(nullptr, cluster, hash, good_copy, &search, &found, &other);
    }
    index->unlock();
    // Without a copy this returns null unless the search itself failed, so "no copy" shows only as
    // *repaired staying false.
    if (search.found == nullptr) return e;
    ML_ASSERT(bp_cluster_get_number(search.found) != cluster, "It can't be in same cluster!");
    std::vector<uint8_t> data;
    if (e == nullptr) e = read_copy(view, log, search.found, hash, &data);
    // The copy goes back before the damaged cluster is checked out for writing; from here on only
    // the bytes in data are needed.
    e = keep_first(e, bp_cluster_view_put_cluster(view, search.found, 0));
    if (e != nullptr) return e;
    return bp_repair_cluster_write_blocklet(view, cluster, hash, data.data(), uint32_t(data.size()), repaired, log);
}

ml_error_stack *bp_repair_cluster(bp::RepairIndex *index, bp_cluster_view_t *view, uint32_t cluster,
                                  uint32_t *status, ml_log *log) {
    *status = BP_REPAIR_CLUSTER_NONE;
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(view, log, cluster, 0, &c);
    if (e != nullptr) {
        if (c != nullptr) e = keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    // The hashes are collected first and the cluster put back, because each repair below waits for
    // the index lock and checks out clusters itself.
    const std::vector<Hash> corrupt = referenced_corrupt(c, false);
    e = bp_cluster_view_put_cluster(view, c, 0);
    if (e != nullptr) return e;

    size_t mended = 0;
    for (const Hash &h : corrupt) {
        bool repaired = false;
        e = bp_repair_cluster_blocklet(index, view, cluster, h.hash, &repaired, log);
        // Only corruption lets the loop go on to the next hash; any other error returns before the
        // re-indexing pass.
        if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_CORRUPT) return e;
        if (e != nullptr) {
            ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, e);
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (repaired) mended++;
    }
    // Guards the comparison below: with no corrupt blocklets 0 equals 0 and would read as "all
    // repaired". With three corrupt and two mended, the status is BP_REPAIR_CLUSTER_SOME.
    if (mended > 0) {
        *status = mended == corrupt.size() ? BP_REPAIR_CLUSTER_ALL : BP_REPAIR_CLUSTER_SOME;
        ml_log_printf(log, ml_log_level::Warning, __FILE__, __func__, __LINE__,
                      mended == corrupt.size() ? "Repaired all referenced blocklets in cluster %u."
                                               : "Repaired some blocklets in cluster %u.",
                      cluster);
    }

    // What is still corrupt must stay reachable through the index, so that a
    // later store of the same data finds this copy and repairs it.
    e = bp_cluster_view_get_cluster(view, log, cluster, 0, &c);
    if (e != nullptr) {
        if (c != nullptr) e = keep_first(e, bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    // Collected afresh after the repairs, so mended slots, no longer flagged corrupt, drop out.
    const std::vector<Hash> left = referenced_corrupt(c, true);
    ml_error_stack *put = bp_cluster_view_put_cluster(view, c, 0);
    for (const Hash &h : left) {
        index->lock(h.hash);
        bool found = false;
        e = index->find_for_verify(cluster, h.hash, &found);
        // The entry is replaced only when the index does not already lead to this cluster for the
        // hash. Lookup and update share one lock hold, so they act as one step.
        if (e == nullptr && !found) e = index->replace_entry(cluster, h.hash);
        index->unlock();
        if (e != nullptr) break;
    }
    // The put came before the index work, so its error takes precedence.
    return keep_first(put, e);
}
