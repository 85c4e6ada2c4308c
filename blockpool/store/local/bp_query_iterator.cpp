// The local query iterator (see the header): the pool's BLOB tree walked
// instance header by instance header, each tag's attributes summed by the
// tree's query.
#include "blockpool/store/local/bp_query_iterator.h"

#include <string.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/local/bp_local_blob.h"
#include "blockpool/store/local/bp_transaction.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"

// Puts the record into the state that bp_query_iterator_next answers at the end of the listing and
// on failure. The tag rope is emptied in place and its pointer kept; a record with a null tag is
// accepted and simply receives no tag bytes.
void bp_blob_query_record_clear(bp_blob_query_record_t *out) {
    if (out->tag != nullptr) rope_set_bytes(out->tag, "", 0);
    out->reference_count = 0;
    out->length = 0;
    out->flags = 0;
    out->unique_clusters = 0;
    out->lowest_cluster = 0;
    out->highest_cluster = 0;
    out->disk_address = BP_BLOB_DISK_ADDRESS_NONE;
}

namespace {

// Room for the widest BLOB tag a pool has.
constexpr uint64_t kTagRoom = 32;

ml_error_stack *wrong_tag_length(uint64_t width) {
    return ml_error_stack_create(BP_ERROR_TAG_LENGTH,
                                 "The specified tag was an incorrect length. Expected %lu characters.",
                                 static_cast<unsigned long>(width));
}

}  // namespace

namespace {

// Common part of both creators. A null or empty start walks from the beginning of the tree;
// otherwise the start must be exactly as long as the tree's tags. On every error *out stays null
// and nothing has been allocated.
ml_error_stack *query_iterator_create(bp_transaction_t *t, const rope *start, bp_query_iterator_t **out) {
    *out = nullptr;
    bp_blockpool_t *pool = bp_transaction_get_blockpool(t);
    bp_blob_tree_t *tree = bp_blockpool_get_blob_tree(pool);
    if (tree == nullptr) return bp_local_blob_no_store();
    const uint64_t width = bp_blob_tree_get_tag_width(tree);
    const bool from_start = start != nullptr && rope_length(start) != 0;
    // The tree iterator is given a bare pointer with no length, so the length has to be checked
    // here: with a width of 20, a start of 8 bytes is refused.
    if (from_start && rope_length(start) != width) return wrong_tag_length(width);
    auto *it = new bp_query_iterator_t();
    it->magic1 = BP_QUERY_ITERATOR_MAGIC1;
    // The transaction is borrowed: next uses it on each call and destroy leaves it alone, so it
    // must outlive the last call to next.
    it->transaction = t;
    it->iterator = bp_blob_tree_iterator_create_mode_4(
        tree, from_start ? reinterpret_cast<const uint8_t *>(rope_data(start)) : nullptr, BP_BLOB_LOCK_UNLOCKED);
    it->magic2 = BP_QUERY_ITERATOR_MAGIC2;
    *out = it;
    return nullptr;
}

}  // namespace

// Only a successful creation is counted in the statistics, and only here: starting from a tag does
// not add to the query-all count.
ml_error_stack *bp_query_iterator_create(bp_transaction_t *t, ml_log *log, bp_query_iterator_t **out) {
    ml_error_stack *e = query_iterator_create(t, nullptr, out);
    if (e == nullptr) {
        bp_statistics_add(bp_blockpool_get_statistics(bp_transaction_get_blockpool(t)), log,
                          BP_STAT_OP_QUERY_ALL_BLOB_COUNT, 1);
    }
    return e;
}

ml_error_stack *bp_query_iterator_create_from_tag(bp_transaction_t *t, ml_log *, const rope *tag,
                                                  bp_query_iterator_t **out) {
    return query_iterator_create(t, tag, out);
}

void bp_query_iterator_check(const bp_query_iterator_t *it) {
    if (it == nullptr) {
        ML_FAIL("Query iterator is NULL.");
        return;
    }
    ML_ASSERT(it->magic1 == BP_QUERY_ITERATOR_MAGIC1, "Query iterator MAG1.");
    ML_ASSERT(it->magic2 == BP_QUERY_ITERATOR_MAGIC2, "Query iterator MAG2.");
}

// Answers one blob per call. The end of the listing is no error: it returns null with the record
// left cleared, so its disk address is BP_BLOB_DISK_ADDRESS_NONE.
ml_error_stack *bp_query_iterator_next(bp_query_iterator_t *it, ml_log *log, bp_blob_query_record_t *out) {
    bp_query_iterator_check(it);
    bp_blob_query_record_clear(out);
    // When the read cannot start, the call returns without finishing an operation; once it has
    // started, every way out of the loop passes the finish below.
    ml_error_stack *e = bp_local_blob_start_read(it->transaction, log);
    if (e != nullptr) return e;
    bp_blob_tree_t *tree = bp_blob_tree_iterator_get_tree(it->iterator);
    const uint64_t width = bp_blob_tree_get_tag_width(tree);
    while (e == nullptr) {
        // The tag from the next instance's header: no BLOB object (and no
        // row window) is made for a listing.
        bp_blob_header_t *header = nullptr;
        e = bp_blob_tree_iterator_next_header(it->iterator, log, &header, nullptr);
        if (e != nullptr || header == nullptr) break;
        uint8_t tag[kTagRoom] = {};
        if (bp_blob_header_get_tag_length(header) == width && width <= sizeof tag)
            memcpy(tag, bp_blob_header_get_tag(header), width);
        // The tag was copied out above because the header is gone before the query runs.
        bp_blob_header_destroy(header);
        bool found = false;
        // The query fills a copy, so a failed or empty lookup leaves the caller's record cleared.
        // The copy also carries the caller's tag pointer through the assignment back.
        bp_blob_query_record_t r = *out;
        e = bp_blob_tree_query_blob(tree, tag, BP_BLOB_LOCK_UNLOCKED, &found, &r.reference_count, &r.length,
                                    &r.flags, &r.unique_clusters, &r.lowest_cluster, &r.highest_cluster,
                                    &r.disk_address);
        // A tag the query does not find is skipped: if the first header's blob is not found and
        // the second's is, this one call answers the second. With an error, continue ends the loop
        // through its condition.
        if (e != nullptr || !found) continue;
        *out = r;
        if (out->tag != nullptr) rope_set_bytes(out->tag, tag, width);
        break;
    }
    bp_transaction_finish_operation(it->transaction);
    if (e != nullptr) bp_blob_query_record_clear(out);
    return e;
}

// Null is accepted. The marks are checked first and overwritten before the memory is released, so
// the iterator must not be used or destroyed again.
void bp_query_iterator_destroy(bp_query_iterator_t *it) {
    if (it == nullptr) return;
    bp_query_iterator_check(it);
    bp_blob_tree_iterator_destroy(it->iterator);
    it->magic1 = BP_QUERY_ITERATOR_DEAD1;
    it->magic2 = BP_QUERY_ITERATOR_DEAD2;
    delete it;
}

