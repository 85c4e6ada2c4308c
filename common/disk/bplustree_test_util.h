// Test support for the B+ tree: the shape of a tree as element counts per
// node, read level by level through the internal node access.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "common/disk/bplustree.h"
#include "common/disk/bplustree_internal.h"
#include "common/disk/disk_test_util.h"

namespace disk_test {

// Element counts of the nodes per level, root first, each level left to
// right along the sibling links.
inline std::vector<std::vector<size_t>> bplustree_layout(bplustree_t *t) {
    using namespace bplustree_detail;
    std::vector<std::vector<size_t>> out;
    ml_mutex_hold lock(&t->mutex);
    for (uint32_t level = t->h.depth; level >= 1; level--) {
        std::vector<size_t> row;
        NodeRef n;
        EXPECT_EQ(take(leftmost(t, level, &n)), "");
        while (n) {
            row.push_back(n->elements.size());
            NodeRef next;
            EXPECT_EQ(take(node_get(t, level, n->right, &next)), "");
            n = std::move(next);
        }
        out.push_back(row);
    }
    return out;
}

}  // namespace disk_test
