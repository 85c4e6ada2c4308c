// Intrusive red-black trees: nodes of four fields embedded in the caller's
// elements, a root pointer (NULL when empty), search positions that say
// where a key is or would go, insertion at a position, removal and in-order
// steps. Red-black rules: the root is black, a red node has no red child,
// and every path from a node down to a missing child passes the same number
// of black nodes. The tree never compares keys itself. No locking.
#pragma once

#include <stdint.h>

constexpr uint8_t LOW_RBTREE_BLACK = 0;
constexpr uint8_t LOW_RBTREE_RED = 1;

struct low_rbtree_node {
    uint8_t colour;
    low_rbtree_node *left;
    low_rbtree_node *right;
    low_rbtree_node *parent;
};

// Where a key is (both the node holding it) or would go (between the
// greatest smaller node and the smallest greater node, either may be NULL).
struct low_rbtree_position {
    low_rbtree_node *predecessor;
    low_rbtree_node *successor;
};

void low_rbtree_empty(low_rbtree_node **root);
low_rbtree_node *low_rbtree_first(low_rbtree_node *root);
// One step of a search from *cursor: comparison < 0 records the cursor as
// successor and goes left, > 0 records it as predecessor and goes right,
// 0 records it as both and ends the search (*cursor = NULL).
void low_rbtree_search_step(low_rbtree_position *position, low_rbtree_node **cursor,
                            int comparison);
// The position after the last node.
void low_rbtree_end_position(low_rbtree_node *root, low_rbtree_position *position);
// Links node at a search position (the key must be absent) and rebalances;
// false (after the assertion) when the position does not fit.
bool low_rbtree_insert(low_rbtree_node **root, const low_rbtree_position *position,
                       low_rbtree_node *node);
// Unlinks node and rebalances.
void low_rbtree_remove_fixup(low_rbtree_node **root, low_rbtree_node *node);
// Moves *iterator to its in-order successor or predecessor (NULL past the
// ends) and returns it.
low_rbtree_node *low_rbtree_next(low_rbtree_node **iterator);
low_rbtree_node *low_rbtree_prev(low_rbtree_node **iterator);
