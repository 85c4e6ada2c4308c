// Test support for the local store of an open pool (see the header).
#include "blockpool/engine/bp_local_store_test_util.h"

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"

namespace local_store_test {

// Builds and inspects store contents directly, beneath any client session, so that a test can lay
// out exact clusters and BLOB rows. Blocklets are identified by the pool's own signature, written
// into a 64-byte buffer and then cut to the pool's hash width. A typical run stores a blocklet,
// puts the cluster number it reports into a BLOB's rows and later reads the count back through a
// view; nothing here checks that a row's cluster really holds its data. Views, parsed stores and
// BLOBs arrive as void pointers with unchecked casts, so the caller must pass the right kind.
std::vector<uint8_t> digest(const bp_blockpool_t *pool, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out(64);
    signature_t *sg = sg_create(bp_blockpool_get_signature_id(pool));
    sg_digest(sg, data.data(), data.size(), out.data());
    sg_destroy(sg);
    out.resize(bp_blockpool_get_hash_width(pool));
    return out;
}

// The cluster is borrowed from the view, filled, put back and then flushed, in that order.
// *cluster stays 0 if no cluster was obtained, but it is already set when the add, the put or the
// flush fails, so only a null return makes the number usable.
ml_error_stack *store_blocklet(bp_blockpool_t *pool, void *view, ml_log *log, const std::vector<uint8_t> &d,
                               uint32_t *cluster) {
    *cluster = 0;
    std::vector<uint8_t> h = digest(pool, d);
    bp_parsed_blocklet parsed{};
    if (ml_error_stack *e = bp_parsed_blocklet_try_initialise(&parsed, d.data(), uint32_t(d.size()), 0, d.size(),
                                                             d.size(), 0, 0, 0, h.data(), h.size()))
        return e;
    auto *v = static_cast<bp_cluster_view_t *>(view);
    bool matched = false;
    bp_cluster_t *c = nullptr;
    if (ml_error_stack *e = bp_cluster_view_get_fill_cluster(v, log, &parsed, false, &c, &matched)) return e;
    bool added = bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), uint32_t(d.size()),
                                         uint32_t(d.size()), h.data(), 0, 1, log);
    *cluster = bp_cluster_get_number(c);
    // The cluster goes back to the view even when the add failed; returning early would leave it
    // checked out. An error from the put takes precedence over the message about the fit, and the
    // flush runs only when both steps succeeded.
    ml_error_stack *e = bp_cluster_view_put_cluster(v, c, 0);
    if (e == nullptr && !added) e = ml_error_stack_create(BP_ERROR_INTERNAL, "The blocklet did not fit.");
    return e != nullptr ? e : bp_cluster_view_flush(v, log);
}

ml_error_stack *store_blob(bp_blockpool_t *pool, ml_log *log, const std::vector<uint8_t> &tag, uint32_t cluster,
                           const std::vector<uint8_t> &d) {
    // Leaves width at its default of 8, so the single row carries the first 8 bytes of the hash
    // and not the pool's whole hash.
    return store_blob_rows(pool, log, tag, {{cluster, d}});
}

// Rows are appended to a new BLOB in memory, which enters the tree only once every row is in. A
// nonzero width must not exceed the pool's hash width, because each digest holds just that many
// bytes.
ml_error_stack *store_blob_rows(bp_blockpool_t *pool, ml_log *log, const std::vector<uint8_t> &tag,
                                const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &rows, uint64_t width) {
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    bp_blob_t *b = nullptr;
    if (width == 0) width = bp_blockpool_get_hash_width(pool);
    if (ml_error_stack *e = bp_blob_tree_new_blob(tree, log, width, false, &b)) return e;
    ml_error_stack *e = nullptr;
    uint64_t offset = 0;
    for (const auto &[cluster, d] : rows) {
        std::vector<uint8_t> h = digest(pool, d);
        e = bp_blob_append_blocklet(b, log, offset, cluster, 0, h.data(), width, d.size(), d.size(), 0);
        if (e != nullptr) break;
        // Each row starts where the previous one ended: rows of 100 and 50 bytes get offsets 0 and
        // 100, leaving the running total at 150.
        offset += d.size();
    }
    // A failed append skips tagging and storing, so no partial BLOB reaches the tree. An empty row
    // list passes this test and stores a BLOB without rows.
    if (e == nullptr) {
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_reference_counts(b, log, 1, 1);
        e = bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log);
    }
    // This handle is released on success and failure alike; later access has to go through the
    // tree by tag.
    bp_blob_destroy(b, log);
    return e;
}

ml_error_stack *slot_count(void *view, ml_log *log, uint32_t cluster, const std::vector<uint8_t> &hash,
                           int64_t *count) {
    *count = -1;
    auto *v = static_cast<bp_cluster_view_t *>(view);
    bp_cluster_t *c = nullptr;
    ml_error_stack *e = bp_cluster_view_get_cluster(v, log, cluster, 0, &c);
    // Without a cluster there is nothing to put back. If e is null as well, the caller sees
    // success with a count of -1.
    if (c == nullptr) return e;
    int64_t slot = bp_cluster_find_blocklet(c, hash.data());
    if (slot >= 0) *count = bp_cluster_get_blocklet_reference_count(c, uint32_t(slot));
    // The put happens whether or not the hash was found, and also when the lookup returned a
    // cluster together with an error.
    return ml_error_stack_keep_first(e, bp_cluster_view_put_cluster(v, c, 0));
}

void destroy_blob(void *blob, ml_log *log) { bp_blob_destroy(static_cast<bp_blob_t *>(blob), log); }

ml_error_stack *parsed_data(bp_blockpool_t *pool, void *store, ml_log *log, const std::vector<uint8_t> &d) {
    std::vector<uint8_t> h = digest(pool, d);
    bp_parsed_blocklet parsed{};
    if (ml_error_stack *e = bp_parsed_blocklet_try_initialise(&parsed, d.data(), uint32_t(d.size()), 0, d.size(),
                                                             d.size(), 0, 0, 0, h.data(), h.size()))
        return e;
    return bp_store_parsed_data(static_cast<bp_store_parsed_t *>(store), log, &parsed);
}

ml_error_stack *parsed_finish(void *store, ml_log *log, const std::vector<uint8_t> &tag) {
    return bp_store_parsed_finish(static_cast<bp_store_parsed_t *>(store), log, tag.data());
}

ml_error_stack *query_blob(bp_blockpool_t *pool, const std::vector<uint8_t> &tag, bool *found, uint32_t *references) {
    // Only existence and the reference count are requested; the null arguments decline the
    // remaining results.
    return bp_blob_tree_query_blob(bp_blockpool_get_blob_tree(pool), tag.data(), BP_BLOB_LOCK_UNLOCKED, found,
                                   references, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace local_store_test
