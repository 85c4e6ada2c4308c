// BLOB order and range iterators: every BLOB of one sub-tree, or of the
// whole BLOB tree, listed as (tag, disk address, sub-tree) entries sorted by
// sub-tree and address, so that passes over all BLOBs read the records in
// disk order; BLOBs are then opened by entry index from many threads. A
// range iterator hands out one index range of an order iterator and may
// keep a read buffer over the sub-tree's data file, refilled when enough of
// the following entries fall inside one buffer's span.
//
// Invariants: the entries never change after the listing; an entry whose
// BLOB now has a sequence number above the highest one seen while listing
// (a BLOB stored after the listing) opens as error 5; a stored record whose
// tag length is not the tree's is error 6 naming it, never an assertion.
// An order iterator's next is lock free (atomic index); a range iterator's
// mutex serialises the choice of entry and the refill, and its buffer's
// read/write lock lets opens read through the buffer while a refill waits.
#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include "common/runtime/ml_mutex.h"
#include "common/runtime/mutex_shared.h"

struct bp_blob_bplus_tree_iterator_t;
struct bp_blob_t;
struct bp_blob_tree_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_BLOB_ORDER_ITERATOR_MAGIC1 = 0xDE5C74AB;
constexpr uint32_t BP_BLOB_ORDER_ITERATOR_MAGIC2 = 0xF637A4EA;
constexpr uint32_t BP_BLOB_RANGE_ITERATOR_MAGIC1 = 0xEE5B2726;
constexpr uint32_t BP_BLOB_RANGE_ITERATOR_MAGIC2 = 0x6AEDD68B;
constexpr uint32_t BP_BLOB_ORDER_ENTRY_SIZE = 44;

#pragma pack(push, 1)
struct bp_blob_order_entry_t {
    uint8_t tag[32];
    uint64_t address;
    uint32_t sub_tree;
};
#pragma pack(pop)
static_assert(sizeof(bp_blob_order_entry_t) == BP_BLOB_ORDER_ENTRY_SIZE, "order entries are 44 bytes");

struct bp_blob_order_iterator_t {
    uint32_t magic1;
    bp_blob_tree_t *tree;
    std::vector<bp_blob_order_entry_t> *entries;
    std::atomic<uint64_t> next;
    std::atomic<uint64_t> returned;
    uint64_t highest_sequence;
    bp_blob_bplus_tree_iterator_t *sub_tree_iterator;  // kept when listing one sub-tree
    uint32_t magic2;
};

struct bp_blob_read_buffer_t {
    uint8_t *memory;
    uint64_t size;
    uint64_t start;
    uint32_t sub_tree;  // UINT32_MAX: nothing buffered
    uint8_t attached;
    uint64_t hits;
    uint64_t copied;
    mutex_shared lock;  // "BLOB Order Buffer"
};

struct bp_blob_range_iterator_t {
    uint32_t magic1;
    bp_blob_tree_t *tree;
    bp_blob_order_iterator_t *order;
    uint64_t start;
    uint64_t end;  // exclusive
    uint64_t next;
    uint64_t returned;
    bp_blob_read_buffer_t *buffer;  // NULL: none
    ml_mutex mutex;                 // "BLOB Order Iterator"
    uint64_t minimum_run;
    uint64_t buffered;
    uint32_t magic2;
};

// Order iterators. *out must be NULL on entry.
ml_error_stack *bp_blob_order_iterator_create_sub_tree(bp_blob_tree_t *tree, ml_log *log, uint32_t sub_tree,
                                                       bp_blob_order_iterator_t **out);
ml_error_stack *bp_blob_order_iterator_create_tree(bp_blob_tree_t *tree, ml_log *log, bp_blob_order_iterator_t **out);
uint64_t bp_blob_order_iterator_get_count(const bp_blob_order_iterator_t *it);
uint64_t bp_blob_order_iterator_get_returned_count(const bp_blob_order_iterator_t *it);
// The BLOB of entry index, read-locked; error 5 when it is gone or newer
// than the listing.
ml_error_stack *bp_blob_order_iterator_open(bp_blob_order_iterator_t *it, uint64_t index, ml_log *log,
                                            bp_blob_t **out);
void bp_blob_order_iterator_get_location(const bp_blob_order_iterator_t *it, uint64_t index, uint64_t *address,
                                         uint32_t *sub_tree);
// The next entry's BLOB; *out NULL past the last entry.
ml_error_stack *bp_blob_order_iterator_next(bp_blob_order_iterator_t *it, ml_log *log, bp_blob_t **out);
void bp_blob_order_iterator_destroy(bp_blob_order_iterator_t *it);
void bp_blob_order_iterator_check(const bp_blob_order_iterator_t *it);

// Range iterators over entries [start, end); buffer_size 0: no read buffer.
bp_blob_range_iterator_t *bp_blob_range_iterator_create(bp_blob_tree_t *tree, bp_blob_order_iterator_t *order,
                                                        uint64_t start, uint64_t end, uint64_t buffer_size);
ml_error_stack *bp_blob_range_iterator_next(bp_blob_range_iterator_t *it, ml_log *log, bp_blob_t **out);
// Reports the buffer's totals (the outputs are left alone without one).
void bp_blob_range_iterator_destroy(bp_blob_range_iterator_t *it, uint64_t *hits, uint64_t *copied,
                                    uint64_t *buffered);
void bp_blob_range_iterator_check(const bp_blob_range_iterator_t *it);
