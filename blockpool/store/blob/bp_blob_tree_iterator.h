// BLOB tree iterators: one ordered walk over the stored instances of every
// sub-tree of a BLOB tree. One sub-tree iterator per sub-tree is merged by
// tag (on equal tags the lower sub-tree first), instances are filtered by
// the iterator's mode, each returned tag can be protected by a BLOB-space
// reference and lock, and the walk says when its answer may be incomplete
// because a sub-tree went out of service (error 17).
//
// Invariants: an iterator is used by one thread at a time; it takes the
// tree's sub-tree mutex only to read the slot array and the epoch, never
// across a sub-tree call; sub-tree iterators are made on the first step and
// for sub-trees added later on the following steps; a protecting iterator
// holds at most the record of its current tag, and hands it to the BLOB
// object it returns; once the tree's epoch moved past the iterator's, a
// complete iterator answers only 17.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_space.h"

struct bp_blob_bplus_tree_iterator_t;
struct bp_blob_bplus_tree_t;
struct bp_blob_header_t;
struct bp_blob_store_t;
struct bp_blob_t;
struct bp_blob_tree_t;
struct bp_master_journal_t;
struct bp_settings_t;
struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

constexpr uint32_t BP_BLOB_ITERATOR_COMPLETE = 0x1F053043;
constexpr uint32_t BP_BLOB_ITERATOR_AVAILABLE = 0x2E628E06;
constexpr uint32_t BP_BLOB_ITERATOR_ASCENDING = 0x1A4B1BC9;
constexpr uint32_t BP_BLOB_ITERATOR_DESCENDING = 0x2B5D108C;

enum bp_blob_iterator_mode : uint32_t {
    BP_BLOB_ITERATOR_MODE_UNREFERENCED = 0,  // a BLOB or blocklet reference count of 0
    BP_BLOB_ITERATOR_MODE_FROM_TAG = 1,      // live, neither Cancelled nor Partial
    BP_BLOB_ITERATOR_MODE_CANCELLED = 2,     // live, Cancelled or Partial, zero tag only
    BP_BLOB_ITERATOR_MODE_TAG = 3,           // live instances of one tag
    BP_BLOB_ITERATOR_MODE_DISTINCT = 4,      // as mode 1, first accepted instance of each tag
    BP_BLOB_ITERATOR_MODE_LIST = 5,          // the preferred instance of each listed tag
    BP_BLOB_ITERATOR_MODE_FLAGGED = 6,       // live, flag test equals the wanted value
};

constexpr uint32_t BP_BLOB_TREE_ITERATOR_MAGIC1 = 0xF51F5C7E;
constexpr uint32_t BP_BLOB_TREE_ITERATOR_MAGIC2 = 0xD165A5F2;
constexpr uint32_t BP_BLOB_TREE_ITERATOR_DEAD1 = 0x0AE0A381;
constexpr uint32_t BP_BLOB_TREE_ITERATOR_DEAD2 = 0x2E9A5A0D;

struct bp_blob_tree_iterator_t {
    uint32_t magic1;
    const bp_settings_t *settings;
    bp_statistics_t *statistics;
    bp_blob_tree_t *tree;
    std::vector<bp_blob_bplus_tree_iterator_t *> sub_iterators;  // empty until the first step
    uint32_t slots;
    uint32_t opened;
    uint32_t completeness;
    int64_t epoch;
    std::vector<std::string> list;  // mode 5
    uint64_t list_position;
    std::vector<uint8_t> tag;  // the start tag, then the tag last met
    bp_blob_space_record_t *record;
    uint32_t lock_type;
    uint32_t mode;
    uint32_t direction;
    uint64_t tag_width;
    uint64_t returned;
    uint32_t flag;  // mode 6
    bool wanted;    // mode 6
    uint32_t magic2;
};

void bp_blob_tree_iterator_check(const bp_blob_tree_iterator_t *it);

// The common constructor (records the tree's epoch); start_tag NULL is the
// zero tag.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                      uint32_t lock_type, uint32_t mode, uint32_t direction,
                                                      uint32_t completeness, std::vector<std::string> list,
                                                      uint32_t flag, bool wanted);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_tag(bp_blob_tree_t *tree, const uint8_t *tag,
                                                          uint32_t lock_type, uint32_t direction);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_tag_available(bp_blob_tree_t *tree, const uint8_t *tag,
                                                                    uint32_t lock_type, uint32_t direction);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_cancelled(bp_blob_tree_t *tree, uint32_t lock_type);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_from_tag(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                               uint32_t lock_type);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_unreferenced(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                                   uint32_t lock_type);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_distinct(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                               uint32_t lock_type);
// The BLOBs still open in the journals, tag by tag; every distinct tag when
// the journals were lost or damaged.
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_list(bp_blob_tree_t *tree, bp_master_journal_t *master,
                                                           const uint8_t *start_tag, uint32_t lock_type);
bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_flagged(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                              uint32_t lock_type, uint32_t flag, bool wanted);
// Names the maintenance uses: one instance per tag, and the instances whose
// deletion did not complete.
inline bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_mode_4(bp_blob_tree_t *tree, const uint8_t *start_tag,
                                                                    uint32_t lock_type) {
    return bp_blob_tree_iterator_create_distinct(tree, start_tag, lock_type);
}
inline bp_blob_tree_iterator_t *bp_blob_tree_iterator_create_from_tag_instances(bp_blob_tree_t *tree,
                                                                                const uint8_t *start_tag,
                                                                                uint32_t lock_type) {
    return bp_blob_tree_iterator_create_unreferenced(tree, start_tag, lock_type);
}

// One step of the merge: the next accepted instance (header, store when
// want_store, slot in *sub_tree when not NULL), nothing at the end. With
// protect the instance's tag is referenced and locked with the lock type.
ml_error_stack *bp_blob_tree_iterator_step(bp_blob_tree_iterator_t *it, bool protect, bool want_store, ml_log *log,
                                           uint32_t *sub_tree, bp_blob_header_t **header,
                                           bp_blob_store_t **store);
// The next accepted instance as a BLOB object holding the tag's reference
// and lock, NULL at the end. A caller that locks must destroy the BLOB
// before the next call when tags may repeat (modes 0, 3).
ml_error_stack *bp_blob_tree_iterator_next(bp_blob_tree_iterator_t *it, ml_log *log, bp_blob_t **out);
// The next accepted instance's header and data address (UINT64_MAX when
// none), unprotected.
ml_error_stack *bp_blob_tree_iterator_next_header(bp_blob_tree_iterator_t *it, ml_log *log, bp_blob_header_t **out,
                                                  uint64_t *address);
int64_t bp_blob_tree_iterator_get_expected_count(bp_blob_tree_iterator_t *it);
uint64_t bp_blob_tree_iterator_get_returned_count(const bp_blob_tree_iterator_t *it);
bp_blob_tree_t *bp_blob_tree_iterator_get_tree(const bp_blob_tree_iterator_t *it);
const uint8_t *bp_blob_tree_iterator_get_tag(const bp_blob_tree_iterator_t *it);
uint64_t bp_blob_tree_iterator_get_tag_length(const bp_blob_tree_iterator_t *it);
void bp_blob_tree_iterator_destroy(bp_blob_tree_iterator_t *it);
// For tests: when set, called with the tree and the slot between choosing
// a candidate and loading it (where a sub-tree may leave service under a
// running step). Product code never sets it.
typedef void (*bp_blob_tree_iterator_load_hook_fn)(bp_blob_tree_t *tree, uint32_t sub_tree);
void bp_blob_tree_iterator_set_load_hook(bp_blob_tree_iterator_load_hook_fn fn);

// A whole-sub-tree scan of sub-tree n for maintenance. While the sub-tree is
// out of service and a repair job for it is outstanding, the creation is
// tried again every 100 ms (the tree's mutex released); 17 once no job is
// outstanding or termination was requested.
ml_error_stack *bp_blob_tree_create_sub_tree_iterator(bp_blob_tree_t *tree, ml_log *log, uint32_t n,
                                                      bp_blob_bplus_tree_iterator_t **out);
