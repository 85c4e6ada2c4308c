// The local BLOB queries of a transaction: references and length of a tag
// from the BLOB tree's query, and the length alone from a find. Kept in a
// file of their own, so a program that brings its own query dispatch
// links none of this.
#include "blockpool/store/local/bp_query_local.h"

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

// Both queries reset their outputs, refuse a pool without a BLOB tree before starting an
// operation, then look the tag up without a BLOB lock inside a shared-read operation. The full
// query takes its figures straight from the tree, while the length query finds the BLOB, reads its
// length and destroys it. When the lookup gives neither an error nor a BLOB, the call succeeds and
// the outputs keep their reset values.
ml_error_stack *bp_query_blob(bp_transaction_t *t, ml_log *log, const void *tag, uint64_t,
                              bp_query_blob_result_t *out) {
    *out = bp_query_blob_result_t{};
    bp_blockpool_t *pool = bp_transaction_get_blockpool(t);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (tree == nullptr) return bp_local_blob_no_store();
    if (ml_error_stack *e = bp_local_blob_start_read(t, log)) return e;
    if (bp_blockpool_get_verbose(pool) != 0 && log != nullptr)
        ML_LOG(log, 3, "Querying BLOB %s.", bp_local_blob_tag_text(pool, tag).c_str());
    bool found = false;
    bp_query_blob_result_t r;
    // The tree fills a local result, so an error or a miss leaves the caller's struct at its
    // defaults whatever was written before the lookup ended.
    ml_error_stack *e = bp_blob_tree_query_blob(tree, static_cast<const uint8_t *>(tag), BP_BLOB_LOCK_UNLOCKED, &found,
                                                &r.references, &r.length, &r.values[0], &r.values[1], &r.values[2],
                                                &r.values[3], &r.last);
    bp_transaction_finish_operation(t);
    if (e == nullptr && found) *out = r;
    return e;
}

ml_error_stack *bp_query_blob_length(bp_transaction_t *t, ml_log *log, const void *tag, bool *found,
                                     uint64_t *length) {
    *found = false;
    *length = 0;
    bp_blockpool_t *pool = bp_transaction_get_blockpool(t);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (tree == nullptr) return bp_local_blob_no_store();
    if (ml_error_stack *e = bp_local_blob_start_read(t, log)) return e;
    bp_statistics_add(bp_blockpool_get_statistics(pool), log, BP_STAT_OP_QUERY_BLOB_COUNT, 1);
    if (bp_blockpool_get_verbose(pool) != 0 && log != nullptr)
        ML_LOG(log, 3, "Querying BLOB %s.", bp_local_blob_tag_text(pool, tag).c_str());
    bp_blob_t *blob = nullptr;
    ml_error_stack *e = bp_local_blob_find(tree, tag, BP_BLOB_LOCK_UNLOCKED, log, nullptr, &blob);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error querying BLOB %s.", bp_local_blob_tag_text(pool, tag).c_str());
    } else if (blob != nullptr) {
        *found = true;
        *length = bp_blob_get_length(blob);
        bp_blob_destroy(blob, log);
    }
    // Reached on every path once the start has succeeded. The transaction holds one operation at a
    // time, so leaving this one open would make the next start fail.
    bp_transaction_finish_operation(t);
    return e;
}

