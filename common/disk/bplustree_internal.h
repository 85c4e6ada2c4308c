// B+ tree internals shared by the operations and the walks (iterators,
// verification, rebuild, dump): node references into the keyed caches,
// reading and creating nodes, the search, the flush rule and the finishing
// of a changing operation. Every routine expects the tree's mutex held.
#pragma once

#include <string.h>

#include "common/disk/bplustree.h"
#include "common/disk/ml_cache_lib.h"
#include "common/runtime/ml_mutex.h"

namespace bplustree_detail {

// A node held through a cache reference: held nodes are never evicted.
struct NodeRef {
    ml_cache_lib_reference *ref = nullptr;
    bplustree_node *node = nullptr;
    NodeRef() = default;
    NodeRef(const NodeRef &) = delete;
    NodeRef &operator=(const NodeRef &) = delete;
    NodeRef(NodeRef &&o) noexcept : ref(o.ref), node(o.node) {
        o.ref = nullptr;
        o.node = nullptr;
    }
    NodeRef &operator=(NodeRef &&o) noexcept {
        if (this != &o) {
            release();
            ref = o.ref;
            node = o.node;
            o.ref = nullptr;
            o.node = nullptr;
        }
        return *this;
    }
    ~NodeRef() { release(); }
    void release() {
        if (ref != nullptr) ml_cache_lib_reference_destroy(ref);
        ref = nullptr;
        node = nullptr;
    }
    bplustree_node *operator->() const { return node; }
    explicit operator bool() const { return node != nullptr; }
};

// Elements against (key, serial); prefix is the key's bplustree_key_prefix.
inline int compare(const bplustree_element &e, const uint8_t *key, uint64_t prefix,
                   uint32_t serial, uint32_t K) {
    if (e.prefix != prefix) return e.prefix < prefix ? -1 : 1;
    int c = K > 8 ? memcmp(e.key.data() + 8, key + 8, K - 8) : 0;
    if (c != 0) return c;
    return e.serial < serial ? -1 : e.serial > serial ? 1 : 0;
}

// First element not less than (key, serial).
size_t lower_bound(const bplustree_node *n, const uint8_t *key, uint32_t serial, uint32_t K);

// The result of a search.
struct Found {
    NodeRef leaf;
    size_t pos = 0;      // the element (exact or next); the leaf's size when none
    bool has = false;    // an element was found
    bool exact = false;  // it is the one asked for
    uint32_t below = 0;  // greatest serial of the key below the target met
};

ml_cache_lib *cache_for_level(bplustree_t *t, uint32_t level);
uint32_t order_for_level(const bplustree_t *t, uint32_t level);
ml_error_stack *not_open();
ml_error_stack *node_get(bplustree_t *t, uint32_t level, uint64_t index, NodeRef *out);
// A node looked at without holding it: valid until the next node is read.
ml_error_stack *node_peek(bplustree_t *t, uint32_t level, uint64_t index, bplustree_node **out);
ml_error_stack *node_create_new(bplustree_t *t, uint32_t level, NodeRef *out);
void node_mark_modified(NodeRef &n);
ml_error_stack *node_free(bplustree_t *t, NodeRef &n);
void node_check(bplustree_t *t, const bplustree_node *n, uint32_t strength);
// serial 0 with exact: the first instance of the key.
ml_error_stack *search(bplustree_t *t, const uint8_t *key, uint32_t serial, bool next,
                       Found *out);
ml_error_stack *flush_internal(bplustree_t *t, bool force, bool defer, ml_log *log,
                               uint64_t *bytes);
// Writes every modified node and the header (clean magic when asked).
ml_error_stack *write_nodes(bplustree_t *t, bool clean, ml_log *log);
// True when the journal of a write of the modified nodes and the next
// operation's could exceed what a reopen accepts.
bool journal_nearly_full(const bplustree_t *t, uint64_t modified);
ml_error_stack *count_leaves(bplustree_t *t, uint64_t *count);
void statistics(bplustree_t *t, bplustree_statistics_t *out);
ml_error_stack *finish_operation(bplustree_t *t, ml_error_stack *e, bool defer, ml_log *log);
// Removes the found element and rebalances (no finishing).
ml_error_stack *delete_found(bplustree_t *t, Found &f, uint64_t *value);
ml_error_stack *update_parents(bplustree_t *t, NodeRef &n);
// Moves the elements of an underfull rebuild node to its left neighbour.
ml_error_stack *merge_into_left(bplustree_t *t, NodeRef &n);
// Leftmost node of a level (1: the leftmost leaf), walking first elements.
ml_error_stack *leftmost(bplustree_t *t, uint32_t level, NodeRef *out);
// The largest number of steps a walk over stored links may take.
uint64_t walk_limit(const bplustree_t *t);
std::string hex(const uint8_t *key, uint32_t length);

}  // namespace bplustree_detail
