// Range lists: a set of unsigned 32-bit values kept as sorted, disjoint,
// non-adjacent inclusive ranges in a red-black record set. Every stored
// range has first <= last, and between two ranges lies at least one absent
// value (previous last + 1 < next first). Range ends are computed in 64-bit
// arithmetic so first - 1 and last + 1 never wrap. No locking.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"
#include "common/containers/ml_rbtree.h"

constexpr uint32_t ML_RANGE_LIST_MAGIC1 = 0xBAB4386B;
constexpr uint32_t ML_RANGE_LIST_MAGIC2 = 0xC4ED8B89;
constexpr uint32_t ML_RANGE_LIST_DEAD1 = 0x454BC794;
constexpr uint32_t ML_RANGE_LIST_DEAD2 = 0x3B127476;

struct ml_range {
    uint32_t first;
    uint32_t last;
};

struct ml_range_list {
    uint32_t magic1;
    ml_rbtree *tree;  // ml_range records
    uint32_t magic2;
};

// An iterator is a tree node (NULL at the end).
typedef low_rbtree_node *ml_range_list_iterator;

// count_hint has no effect.
ml_range_list *ml_range_list_create(uint64_t count_hint);
ml_range_list *ml_range_list_duplicate(const ml_range_list *list);
void ml_range_list_destroy(ml_range_list *list);
bool ml_range_list_check(const ml_range_list *list, uint32_t strength);

void ml_range_list_add(ml_range_list *list, uint32_t first, uint32_t last);
void ml_range_list_add_list(ml_range_list *list, const ml_range_list *other);
void ml_range_list_remove(ml_range_list *list, uint32_t first, uint32_t last);
// [first, last] lies wholly inside one stored range.
bool ml_range_list_contains(const ml_range_list *list, uint32_t first, uint32_t last);
bool ml_range_list_contains_list(const ml_range_list *list, const ml_range_list *other);
uint64_t ml_range_list_count(const ml_range_list *list);
// Appends every value in ascending order to an array of 4-byte elements.
void ml_range_list_to_array(const ml_range_list *list, array *values);
// At the first range that contains the value or lies above it.
void ml_range_list_iterator_at(const ml_range_list *list, uint32_t value,
                               ml_range_list_iterator *iterator);
// The range at the iterator and true, advancing it; at the end 0, 0, false.
bool ml_range_list_iterator_next(const ml_range_list *list, ml_range_list_iterator *iterator,
                                 uint32_t *first, uint32_t *last);
