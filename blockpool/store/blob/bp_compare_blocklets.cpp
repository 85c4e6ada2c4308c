// Blocklet comparison: one stored blocklet at a time is looked up in its
// checked-out cluster and either its decompressed data or its full hash is
// copied out before the cluster is checked back in.
#include "blockpool/store/blob/bp_compare_blocklets.h"

#include <string.h>

#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"
#include "common/transforms/signature.h"

namespace {

// Compares two blocklets by copying each into its own buffer and comparing the buffers, so at most
// one cluster is checked out at a time. Rows of a BLOB go through the same reader, except that
// pattern rows are expanded in memory and need no cluster. A blocklet that its cluster lacks is
// reported as corruption, not as a difference. The result is false whenever an error is returned.
ml_error_stack *missing(const char *reference, uint32_t cluster, uint64_t key) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_CORRUPT, "Internal reference #%s.", reference);
    ml_error_stack_push(e, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
                        static_cast<unsigned long>(key));
    ml_error_stack_push(e, "BLOB or blocklet data is missing or corrupt.");
    return e;
}

// The blocklet's data (compare_data) or full hash of width bytes.
ml_error_stack *read_blocklet(bp_cluster_view_t *view, ml_log *log, bool compare_data, uint64_t width,
                              uint32_t number, uint64_t key, std::vector<uint8_t> *out) {
    bp_cluster_t *c = nullptr;
    // The complete cluster is requested only when data will be read; comparing hashes asks for no
    // flags.
    ml_error_stack *e =
        bp_cluster_view_get_cluster(view, log, number, compare_data ? uint32_t(BP_CLUSTER_GET_COMPLETE) : 0u, &c);
    if (e != nullptr) {
        if (c != nullptr) ml_error_stack_drop(bp_cluster_view_put_cluster(view, c, 0));
        return e;
    }
    const int64_t slot = bp_cluster_find_blocklet_key(c, key);
    if (slot < 0) {
        // The reference differs by mode, so the error text shows whether data or a hash was
        // wanted.
        e = missing(compare_data ? "3EDE42C1" : "62649B2E", number, key);
    } else {
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, static_cast<uint32_t>(slot), &r);
        if (compare_data) {
            // Leaves 64 bytes beyond the recorded length and trims to what was really produced:
            // 4000 bytes are read into a buffer of 4064, then cut to 4000. Without the trim the
            // spare bytes would take part in the comparison.
            out->resize(uint64_t(r.data_length) + 64);
            bp_cluster_context_t *context = bp_cluster_context_create(c->settings);
            uint32_t got = 0;
            e = bp_cluster_get_blocklet_data(c, log, context, static_cast<uint32_t>(slot), out->data(), out->size(),
                                             &got);
            bp_cluster_context_destroy(context);
            if (e == nullptr) out->resize(got);
        } else {
            // The shorter width wins, so the copy never runs past the stored hash: asking for 32
            // bytes of a 20-byte hash copies 20.
            const uint64_t w = width < r.hash.width ? width : r.hash.width;
            out->assign(r.hash.hash, r.hash.hash + w);
        }
    }
    // Reached after success, a missing blocklet or a failed read alike. The check-in error is
    // returned only when nothing failed before it.
    ml_error_stack *put = bp_cluster_view_put_cluster(view, c, 0);
    if (e == nullptr) return put;
    if (put != nullptr) ml_error_stack_destroy(put);
    return e;
}

}  // namespace

ml_error_stack *compare_blocklet_data(uint32_t signature_id, bp_cluster_view_t *view, ml_log *log,
                                      bool compare_data, uint32_t cluster_a, uint64_t key_a, uint32_t cluster_b,
                                      uint64_t key_b, bool *equal) {
    *equal = false;
    // The same cluster and key name one blocklet, so nothing is read, and the answer is equal even
    // if that cluster does not exist.
    if (cluster_a == cluster_b && key_a == key_b) {
        *equal = true;
        return nullptr;
    }
    const uint64_t width = sg_id_width(signature_id);
    std::vector<uint8_t> a, b;
    ml_error_stack *e = read_blocklet(view, log, compare_data, width, cluster_a, key_a, &a);
    // The first cluster is already checked in by now, so two blocklets of the same cluster do not
    // block each other.
    if (e == nullptr) e = read_blocklet(view, log, compare_data, width, cluster_b, key_b, &b);
    // Vector equality includes the size, so data of different lengths is unequal.
    if (e == nullptr) *equal = a == b;
    return e;
}

ml_error_stack *compare_blob_rows(void *context, const bp_blob_blocklet_t *a, const bp_blob_blocklet_t *b,
                                  ml_log *log, bool *equal) {
    const auto *c = static_cast<const compare_blob_rows_context_t *>(context);
    *equal = false;
    // Rows of different length cannot match, which settles them without reading a cluster.
    if (bp_blob_blocklet_get_length(a) != bp_blob_blocklet_get_length(b)) return nullptr;
    const bool pa = bp_blob_blocklet_has_flag(a, BP_BLOB_ROW_PATTERN);
    const bool pb = bp_blob_blocklet_has_flag(b, BP_BLOB_ROW_PATTERN);
    // Two stored rows are compared by data, and benefit from the shortcut for identical
    // references.
    if (!pa && !pb)
        return compare_blocklet_data(c->signature_id, c->view, log, true, bp_blob_blocklet_get_cluster(a),
                                     bp_blob_blocklet_get_hash_key(a), bp_blob_blocklet_get_cluster(b),
                                     bp_blob_blocklet_get_hash_key(b), equal);
    // At least one row is a pattern from here on, so both are brought to plain bytes; a pattern
    // row can then equal a stored one with the same content.
    std::vector<uint8_t> x, y;
    const bp_blob_blocklet_t *rows[2] = {a, b};
    std::vector<uint8_t> *data[2] = {&x, &y};
    for (int i = 0; i < 2; i++) {
        const bp_blob_blocklet_t *r = rows[i];
        if (bp_blob_blocklet_has_flag(r, BP_BLOB_ROW_PATTERN)) {
            // The buffer is sized to the row first, because the fill covers exactly the size it is
            // given.
            data[i]->resize(bp_blob_blocklet_get_length(r));
            bp_retrieve_blocklet_fill_pattern(data[i]->data(), data[i]->size(), bp_blob_blocklet_get_pattern(r));
            continue;
        }
        ml_error_stack *e = read_blocklet(c->view, log, true, sg_id_width(c->signature_id),
                                          bp_blob_blocklet_get_cluster(r), bp_blob_blocklet_get_hash_key(r), data[i]);
        if (e != nullptr) return e;
    }
    *equal = x == y;
    return nullptr;
}
