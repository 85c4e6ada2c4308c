// BLOB sub-tree iterators and verification. An iterator walks the index of
// one sub-tree (all keys from a start key, or every instance of one key,
// forwards or backwards) and opens stores at its entries; a whole-sub-tree
// scan holds one unit of the sub-tree's scan count while it lives.
// Verification checks the files and the strand system, lightly (heap only)
// or fully, and remembers a pass until the next change.
//
// Invariants: moves and store opening take the sub-tree's lock shared, every
// classification exclusively; an iterator that met error 17 stays stale.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_latch.h"

struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_store_t;
struct ml_error_stack;
struct ml_log;
struct ml_strand_iterator_t;

constexpr uint32_t BP_BLOB_ITERATE_ALL = 1;
constexpr uint32_t BP_BLOB_ITERATE_ONE_KEY = 2;
constexpr uint32_t BP_BLOB_ITERATE_SCAN = 4;
constexpr uint32_t BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC1 = 0xAF50C5B9;
constexpr uint32_t BP_BLOB_BPLUS_TREE_ITERATOR_MAGIC2 = 0x593FC86C;

struct bp_blob_bplus_tree_iterator_t {
    uint32_t magic1;
    bp_blob_bplus_tree_t *tree;
    ml_strand_iterator_t *strands;
    ml_latch stale;
    bool counted_scan;
    uint32_t magic2;
};

void bp_blob_bplus_tree_iterator_check(const bp_blob_bplus_tree_iterator_t *it);
ml_error_stack *bp_blob_bplus_tree_create_iterator(bp_blob_bplus_tree_t *tree, uint32_t style, bool reverse,
                                                   const uint8_t *start_key, ml_log *log,
                                                   bp_blob_bplus_tree_iterator_t **out);
ml_error_stack *bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator_t *it, ml_log *log);
ml_error_stack *bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator_t *it, ml_log *log, bool *moved);
bool bp_blob_bplus_tree_iterator_is_at_end(bp_blob_bplus_tree_iterator_t *it);
const uint8_t *bp_blob_bplus_tree_iterator_get_tag(bp_blob_bplus_tree_iterator_t *it);
uint32_t bp_blob_bplus_tree_iterator_get_serial(bp_blob_bplus_tree_iterator_t *it);
// The header from the index entry alone.
ml_error_stack *bp_blob_bplus_tree_iterator_read_header(bp_blob_bplus_tree_iterator_t *it, ml_log *log,
                                                        bp_blob_header_t **out);
ml_error_stack *bp_blob_bplus_tree_iterator_open_store(bp_blob_bplus_tree_iterator_t *it, ml_log *log,
                                                       bp_blob_store_t **out);
bool bp_blob_bplus_tree_iterator_is_stale(const bp_blob_bplus_tree_iterator_t *it);
bool bp_blob_bplus_tree_iterator_sub_tree_corrupt(const bp_blob_bplus_tree_iterator_t *it);
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator_t *it);

ml_error_stack *bp_blob_bplus_tree_verify(bp_blob_bplus_tree_t *tree, bool light, ml_log *log);
