// The local query iterator: the BLOBs of a transaction's pool one tag at
// a time, in tag order, with the summed attributes of each tag's instances
// (reference count, length, flags, cluster range, disk address). The
// engine's handle query iterator (engine/bp_blob_query.h) runs it for a
// local session; the local store's maintenance lists BLOBs with it.
//
// Invariants: each next holds a shared-read operation of the transaction
// only while it looks at one tag, so the listing is a snapshot per record;
// a start tag must be empty or the pool's tag width long (10018
// otherwise); the end is a cleared record (empty tag, reference count 0).
#pragma once

#include <stdint.h>

struct bp_blob_tree_iterator_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;
struct rope;

constexpr uint32_t BP_QUERY_ITERATOR_MAGIC1 = 0xACD0C294;
constexpr uint32_t BP_QUERY_ITERATOR_MAGIC2 = 0xE841FFA1;
constexpr uint32_t BP_QUERY_ITERATOR_DEAD1 = 0x17BE005E;
constexpr uint32_t BP_QUERY_ITERATOR_DEAD2 = 0x532F3D6B;
constexpr uint64_t BP_BLOB_DISK_ADDRESS_NONE = 0xFFFFFFFFFFFFFFFFull;

// One record of a listing; an empty tag (reference count and length 0)
// marks the end.
struct bp_blob_query_record_t {
    rope *tag;  // caller's rope, set to the tag bytes
    uint32_t reference_count;
    uint64_t length;
    uint32_t flags;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t disk_address;
};

struct bp_query_iterator_t {
    uint32_t magic1;
    bp_transaction_t *transaction;
    bp_blob_tree_iterator_t *iterator;
    uint32_t magic2;
};

// Local query iterator over a transaction's pool: from the first tag
// (counted in the pool's statistics) or from a start tag (rope of tag
// bytes, inclusive; empty: the first tag).
ml_error_stack *bp_query_iterator_create(bp_transaction_t *transaction, ml_log *log, bp_query_iterator_t **out);
ml_error_stack *bp_query_iterator_create_from_tag(bp_transaction_t *transaction, ml_log *log, const rope *tag,
                                                  bp_query_iterator_t **out);
void bp_query_iterator_check(const bp_query_iterator_t *iterator);
ml_error_stack *bp_query_iterator_next(bp_query_iterator_t *iterator, ml_log *log, bp_blob_query_record_t *out);
void bp_query_iterator_destroy(bp_query_iterator_t *iterator);

// Empties a record: no tag, numbers 0, disk address none.
void bp_blob_query_record_clear(bp_blob_query_record_t *record);
