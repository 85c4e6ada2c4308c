// BLOB query iterators and BLOB attributes: the BLOBs of a Blockpool one
// tag at a time, in tag order, with the summed attributes of each tag's
// instances (reference count, length, flags, cluster range, disk address).
// A query iterator (store/local/bp_query_iterator.h) walks the BLOB tree of
// a local transaction; a handle query iterator does so on a local session, and on a remote one fetches
// batches of up to 1024 records with the "QueryAllBLOBs" transaction, whose
// server half (blockpool/protocol/bp_blob_query_server.h) lists them
// through the store's maintenance.
//
// Wire (integers big-endian). Request: channel 0 "QueryAllBLOBs", 1 the
// start tag bytes (none: from the first tag), 2 u32 maximum count M. Reply
// (N records of tag width W): the reply error on channels 0 and 1; 2 u32 W;
// 3 u32 N; 4 N x W tag bytes; 5 N x u32 reference count; 6 N x u64 length;
// 7 N x u32 flags; 8, 9, 10 N x u32 unique, lowest and highest cluster; 11
// N x u64 disk address. Channels 7 to 11 are optional for the reader. A
// listing that ends before M records leaves one more, empty record (no tag
// bytes, reference count 0) on channels 5 to 11, not counted in N.
//
// Invariants: each next holds a shared-read operation only while it looks
// at one tag, so the listing is a snapshot per record; a start tag must be
// empty or the session's tag width long (10018 otherwise). A reply is
// checked whole before anything is made from it: W must be the session's
// tag width, N at most the maximum asked, and channels 4, 5 and 6 must hold
// N x W, 4N and 8N bytes; otherwise the call fails with 10021 and nothing
// of the reply is kept. A remote iterator drops a batch's first record only
// when it repeats the tag it returned last (the start of the next batch),
// so a listing from a start tag includes that tag, as a local one does.
#pragma once

#include <stdint.h>

#include "blockpool/engine/bp_blob_tag.h"
#include "blockpool/protocol/bp_blob_query_server.h"
#include "blockpool/store/local/bp_query_iterator.h"  // the local query iterator

struct bp_blob_tree_iterator_t;
struct bp_session_handle_t;
struct bp_transaction_t;
struct ml_error_stack;
struct ml_log;
struct ml_queue;
struct rope;
struct transact_t;

constexpr uint32_t BP_BLOB_ATTR_MAGIC1 = 0xD9520F87;
constexpr uint32_t BP_BLOB_ATTR_MAGIC2 = 0xE628641E;
constexpr uint32_t BP_BLOB_ATTR_DEAD1 = 0x26ADF078;
constexpr uint32_t BP_BLOB_ATTR_DEAD2 = 0x19D79BE1;
constexpr uint32_t BP_HANDLE_QUERY_ITERATOR_MAGIC1 = 0xDADF45CC;
constexpr uint32_t BP_HANDLE_QUERY_ITERATOR_MAGIC2 = 0xC129ED26;
constexpr uint32_t BP_HANDLE_QUERY_ITERATOR_DEAD1 = 0x3ED612D9;
constexpr uint32_t BP_HANDLE_QUERY_ITERATOR_DEAD2 = 0x2520BA33;

// Records a remote handle iterator asks for per "QueryAllBLOBs".
constexpr uint32_t BP_QUERY_ALL_BLOBS_BATCH = 1024;
struct bp_blob_attr_t {
    uint32_t magic1;
    bp_blob_tag_t tag;
    uint64_t length;
    uint32_t reference_count;
    uint32_t flags;
    uint32_t unique_clusters;
    uint32_t lowest_cluster;
    uint32_t highest_cluster;
    uint64_t disk_address;
    uint32_t magic2;
};

// BLOB attributes: a zero tag of the width, numbers 0, disk address none.
bp_blob_attr_t *bp_blob_attr_create(uint64_t tag_width);
void bp_blob_attr_check(const bp_blob_attr_t *attr);
void bp_blob_attr_set_tag(bp_blob_attr_t *attr, const void *bytes, uint64_t width);
void bp_blob_attr_set_length(bp_blob_attr_t *attr, uint64_t length);
void bp_blob_attr_set_reference_count(bp_blob_attr_t *attr, uint32_t count);
void bp_blob_attr_set_flags(bp_blob_attr_t *attr, uint32_t flags);
void bp_blob_attr_set_clusters(bp_blob_attr_t *attr, uint32_t unique, uint32_t lowest, uint32_t highest);
void bp_blob_attr_set_disk_address(bp_blob_attr_t *attr, uint64_t address);
const bp_blob_tag_t *bp_blob_attr_get_tag(const bp_blob_attr_t *attr);
uint64_t bp_blob_attr_get_length(const bp_blob_attr_t *attr);
uint32_t bp_blob_attr_get_reference_count(const bp_blob_attr_t *attr);
uint32_t bp_blob_attr_get_flags(const bp_blob_attr_t *attr);
uint32_t bp_blob_attr_get_unique_clusters(const bp_blob_attr_t *attr);
uint32_t bp_blob_attr_get_lowest_cluster(const bp_blob_attr_t *attr);
uint32_t bp_blob_attr_get_highest_cluster(const bp_blob_attr_t *attr);
uint64_t bp_blob_attr_get_disk_address(const bp_blob_attr_t *attr);
// Every attribute but the disk address, which stays none.
bp_blob_attr_t *bp_blob_attr_copy(const bp_blob_attr_t *attr);
void bp_blob_attr_destroy(bp_blob_attr_t *attr);

struct bp_handle_query_iterator_t {
    uint32_t magic1;
    bp_session_handle_t *session;
    bp_query_iterator_t *local;  // local sessions
    ml_queue *queue;             // remote: bp_blob_attr_t pointers
    uint8_t exhausted;           // remote: the last batch was not full
    rope *last;                  // remote: the start tag, then the last tag returned
    uint8_t returned;            // remote: last holds a tag this iterator returned
    uint32_t magic2;
};

// tag: a rope of tag bytes, taken over by the iterator (destroyed on
// every path); empty: from the first tag.
ml_error_stack *bp_handle_query_iterator_create(bp_session_handle_t *session, ml_log *log,
                                                bp_handle_query_iterator_t **out);
ml_error_stack *bp_handle_query_iterator_create_from_tag(bp_session_handle_t *session, ml_log *log, rope *tag,
                                                         bp_handle_query_iterator_t **out);
void bp_handle_query_iterator_check(const bp_handle_query_iterator_t *iterator);
ml_error_stack *bp_handle_query_iterator_next(bp_handle_query_iterator_t *iterator, ml_log *log,
                                              bp_blob_query_record_t *out);
void bp_handle_query_iterator_destroy(bp_handle_query_iterator_t *iterator);

// Client half: one batch of at most maximum records from the start tag
// (may be empty), appended to queue (bp_blob_attr_t pointers) only when the
// whole reply is sound. tag_width is the session's.
ml_error_stack *bp_trans_query_all_blobs_client(transact_t *t, uint64_t tag_width, const rope *start,
                                                uint32_t maximum, ml_queue *queue);
