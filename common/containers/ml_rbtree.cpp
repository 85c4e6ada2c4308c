// Record sets on the intrusive red-black tree.
#include "common/containers/ml_rbtree.h"

#include <stddef.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Header placed in front of each record within one allocation. The tree links only the embedded
// node; element_of steps from the node back to the header, and record_of steps from the header on
// to the record.
struct element {
    uint32_t magic;
    low_rbtree_node node;
    // followed by the record
};

// Distance from the start of an element to its record. Allocation, ml_rbtree_remove_record and the
// memory size all depend on it matching record_of.
constexpr uint64_t kOverhead = sizeof(element);

element *element_of(const low_rbtree_node *n) {
    if (n == nullptr) {
        ML_FAIL("Tree element must not be NULL.");
        return nullptr;
    }
    auto *e = reinterpret_cast<element *>(reinterpret_cast<char *>(const_cast<low_rbtree_node *>(n)) -
                                          offsetof(element, node));
    if (e->magic != ML_RBTREE_ELEMENT_MAGIC) {
        ML_FAIL("Tree element magic.");
        return nullptr;
    }
    return e;
}

char *record_of(element *e) { return reinterpret_cast<char *>(e + 1); }

// The whole block is cleared before the magic is set, as the other order would wipe the magic. The
// cleared record is what gives ml_rbtree_find_or_add its zeroed payload.
element *new_element(const ml_rbtree *tree) {
    auto *e = static_cast<element *>(mb_allocate(kOverhead + tree->record_size));
    memset(e, 0, kOverhead + tree->record_size);
    e->magic = ML_RBTREE_ELEMENT_MAGIC;
    return e;
}

void free_element(element *e) {
    // Marked before the memory goes back, so that element_of rejects a stale node for as long as
    // the bytes are not reused.
    e->magic = ML_RBTREE_ELEMENT_DEAD;
    mb_free(e);
}

// Descends from the root and collects the neighbours of the key. Callers read an equal, non-null
// predecessor and successor as "key present"; otherwise the two enclose the gap where the key
// belongs. An empty tree leaves both NULL.
low_rbtree_position search(const ml_rbtree *tree, const void *key) {
    low_rbtree_position position{nullptr, nullptr};
    low_rbtree_node *cursor = tree->root;
    while (cursor != nullptr) {
        element *e = element_of(cursor);
        if (e == nullptr) break;
        // The search key is the first argument, so a negative result means that it sorts before
        // this element.
        int c = tree->compare(key, record_of(e) + tree->key_offset);
        low_rbtree_search_step(&position, &cursor, c);
    }
    return position;
}

// The element is resolved before anything changes, so a node with a wrong magic leaves tree and
// count as they were. Unlinking must come before freeing, because the node lies inside the freed
// block.
void remove_node(ml_rbtree *tree, low_rbtree_node *n) {
    element *e = element_of(n);
    if (e == nullptr) return;
    low_rbtree_remove_fixup(&tree->root, n);
    --tree->count;
    free_element(e);
}

// Clones node by node without comparing or rebalancing. Copying the colours along with the shape
// keeps the red-black rules true in the clone. Each element is allocated before its children,
// which need its node address as their parent.
low_rbtree_node *copy_subtree(const ml_rbtree *tree, const low_rbtree_node *from,
                              low_rbtree_node *parent) {
    if (from == nullptr) return nullptr;
    element *source = element_of(from);
    element *e = new_element(tree);
    memcpy(record_of(e), record_of(source), tree->record_size);
    e->node.colour = from->colour;
    e->node.parent = parent;
    e->node.left = copy_subtree(tree, from->left, &e->node);
    e->node.right = copy_subtree(tree, from->right, &e->node);
    return &e->node;
}

}  // namespace

ml_rbtree *ml_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                            ml_rbtree_comparator compare, uint64_t) {
    if (record_size < key_size) {
        ML_FAIL("Record size must include key size.");
        return nullptr;
    }
    auto *tree = static_cast<ml_rbtree *>(mb_allocate(sizeof(ml_rbtree)));
    tree->record_size = record_size;
    tree->key_offset = key_offset;
    tree->key_size = key_size;
    tree->compare = compare;
    low_rbtree_empty(&tree->root);
    tree->count = 0;
    return tree;
}

ml_rbtree *ml_rbtree_create_whole_key(uint64_t record_size, ml_rbtree_comparator compare,
                                      uint64_t count_hint) {
    // The key starts at offset 0 and fills the record, so a record added by key is complete at
    // once.
    return ml_rbtree_create(record_size, 0, record_size, compare, count_hint);
}

ml_rbtree *ml_rbtree_duplicate(const ml_rbtree *tree) {
    ml_rbtree *copy = ml_rbtree_create(tree->record_size, tree->key_offset, tree->key_size,
                                       tree->compare, 0);
    copy->root = copy_subtree(copy, tree->root, nullptr);
    // copy_subtree links nodes without counting them, so the count has to be carried over here.
    copy->count = tree->count;
    return copy;
}

void ml_rbtree_destroy(ml_rbtree *tree) {
    ml_rbtree_remove_range(tree, ml_rbtree_first(tree), nullptr);
    // Every removal lowers the count by one, so a remainder means that count and linked nodes had
    // drifted apart.
    ML_ASSERT(tree->count == 0, "Must release all elements before destroying tree.");
    mb_free(tree);
}

void *ml_rbtree_find_or_add(ml_rbtree *tree, const void *key, bool add) {
    low_rbtree_position position = search(tree, key);
    if (position.predecessor != nullptr && position.predecessor == position.successor)
        return record_of(element_of(position.predecessor));
    if (!add) return nullptr;
    // The position found above still holds, because allocating an element does not touch the tree.
    element *e = new_element(tree);
    memcpy(record_of(e) + tree->key_offset, key, tree->key_size);
    // A refused node was never linked, so it is freed directly and the count stays unchanged.
    if (!low_rbtree_insert(&tree->root, &position, &e->node)) {
        free_element(e);
        return nullptr;
    }
    ++tree->count;
    return record_of(e);
}

// Does no key comparison: the caller vouches that the record's key belongs at the position, and
// that the tree has not changed since the position was found.
void *ml_rbtree_insert_at(ml_rbtree *tree, const low_rbtree_position *position,
                          const void *record) {
    element *e = new_element(tree);
    memcpy(record_of(e), record, tree->record_size);
    if (!low_rbtree_insert(&tree->root, position, &e->node)) {
        free_element(e);
        return nullptr;
    }
    ++tree->count;
    return record_of(e);
}

// A present key is its own successor. With keys 10, 20 and 30, searching 20 gives 20, 25 gives 30,
// and 35 gives NULL.
low_rbtree_node *ml_rbtree_lower_bound(const ml_rbtree *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    return position.successor;
}

low_rbtree_node *ml_rbtree_upper_bound(const ml_rbtree *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    // On an exact match the successor is the match itself, so one more step is needed: with keys
    // 10, 20 and 30, searching 20 gives 30.
    if (position.successor != nullptr && position.successor == position.predecessor) {
        low_rbtree_node *n = position.successor;
        return low_rbtree_next(&n);
    }
    return position.successor;
}

low_rbtree_node *ml_rbtree_first(const ml_rbtree *tree) { return low_rbtree_first(tree->root); }

void *ml_rbtree_record(const low_rbtree_node *node) {
    if (node == nullptr) return nullptr;
    element *e = element_of(node);
    return e == nullptr ? nullptr : record_of(e);
}

// Takes the record address handed out by the tree, not the address of a key inside the record,
// since the header is found by stepping back a fixed distance.
void ml_rbtree_remove_record(ml_rbtree *tree, void *record) {
    auto *e = reinterpret_cast<element *>(static_cast<char *>(record) - kOverhead);
    remove_node(tree, &e->node);
}

bool ml_rbtree_remove_key(ml_rbtree *tree, const void *key) {
    low_rbtree_position position = search(tree, key);
    if (position.predecessor == nullptr || position.predecessor != position.successor) return false;
    remove_node(tree, position.predecessor);
    return true;
}

void ml_rbtree_remove_at(ml_rbtree *tree, low_rbtree_node **iterator) {
    if (iterator == nullptr) {
        ML_FAIL("p_iterator must not be NULL.");
        return;
    }
    low_rbtree_node *n = *iterator;
    if (n == nullptr) {
        ML_FAIL("Tree element must not be NULL.");
        return;
    }
    // The step must come first: remove_node frees the node, and its links with it.
    low_rbtree_next(iterator);
    remove_node(tree, n);
}

void ml_rbtree_remove_range(ml_rbtree *tree, low_rbtree_node *begin, low_rbtree_node *end) {
    if (begin == nullptr) {
        ML_ASSERT(end == nullptr, "If begin is null then end must be null");
        return;
    }
    // If end does not come at or after begin, the loop never meets it and removes everything up to
    // the last node. Equal begin and end remove nothing.
    low_rbtree_node *it = begin;
    while (it != nullptr && it != end) ml_rbtree_remove_at(tree, &it);
}

uint32_t ml_rbtree_count(const ml_rbtree *tree) { return tree->count; }

uint64_t ml_rbtree_memory_size(const ml_rbtree *tree) {
    return (tree->record_size + kOverhead) * tree->count + sizeof(ml_rbtree);
}
