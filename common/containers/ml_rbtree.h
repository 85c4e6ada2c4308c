// Ordered sets of fixed-size records on the intrusive red-black tree. Each
// element comes from the default bank and holds a copy of a record whose
// key sits at a fixed offset, ordered by the caller's comparator (key,
// element key address). Element addresses never change while the element
// is in the tree; operations hand out the address of the record inside.
// No locking: the owner serialises access, iterations included.
#pragma once

#include <stdint.h>

#include "common/containers/low_rbtree.h"

constexpr uint32_t ML_RBTREE_ELEMENT_MAGIC = 0x34391F71;
constexpr uint32_t ML_RBTREE_ELEMENT_DEAD = 0xCBC6E08E;

typedef int (*ml_rbtree_comparator)(const void *key, const void *element_key);

struct ml_rbtree {
    uint64_t record_size;
    uint64_t key_offset;
    uint64_t key_size;
    ml_rbtree_comparator compare;
    low_rbtree_node *root;
    uint32_t count;
};

// count_hint has no effect.
ml_rbtree *ml_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                            ml_rbtree_comparator compare, uint64_t count_hint);
ml_rbtree *ml_rbtree_create_whole_key(uint64_t record_size, ml_rbtree_comparator compare,
                                      uint64_t count_hint);
// Same parameters, copies of all elements in the same shape and colours.
ml_rbtree *ml_rbtree_duplicate(const ml_rbtree *tree);
void ml_rbtree_destroy(ml_rbtree *tree);

// The record whose key compares equal; when absent and add is set, a new
// zeroed record with the key copied in.
void *ml_rbtree_find_or_add(ml_rbtree *tree, const void *key, bool add);
// A new element holding a copy of record, linked at a search position;
// NULL (nothing kept) when the position does not fit.
void *ml_rbtree_insert_at(ml_rbtree *tree, const low_rbtree_position *position,
                          const void *record);
// First node whose key is >= (lower) or > (upper) the key.
low_rbtree_node *ml_rbtree_lower_bound(const ml_rbtree *tree, const void *key);
low_rbtree_node *ml_rbtree_upper_bound(const ml_rbtree *tree, const void *key);
low_rbtree_node *ml_rbtree_first(const ml_rbtree *tree);
// The record of a node (NULL for NULL).
void *ml_rbtree_record(const low_rbtree_node *node);

void ml_rbtree_remove_record(ml_rbtree *tree, void *record);
bool ml_rbtree_remove_key(ml_rbtree *tree, const void *key);
// Advances *iterator, then removes the node it pointed at.
void ml_rbtree_remove_at(ml_rbtree *tree, low_rbtree_node **iterator);
// Removes from begin up to, not including, end (NULL: to the last).
void ml_rbtree_remove_range(ml_rbtree *tree, low_rbtree_node *begin, low_rbtree_node *end);
uint32_t ml_rbtree_count(const ml_rbtree *tree);
uint64_t ml_rbtree_memory_size(const ml_rbtree *tree);
