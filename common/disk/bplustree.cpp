// B+ tree operations: files and handles, search, insert, delete, user-data
// updates, the flush rule and the rollback of failed operations. See
// bplustree.h for the invariants.
#include "common/disk/bplustree.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "common/disk/bplustree_internal.h"
#include "common/disk/ml_cache_lib.h"
#include "common/disk/ml_disk_stash.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace bplustree_detail {

namespace {

// Stores elements, sorted by key and serial number, in a B+ tree whose nodes are blocks of a disk
// stash, and keeps nodes in two caches, one for leaves and one for internal nodes. A change runs
// under the tree's mutex: it finds its leaf with search, alters nodes and marks them modified,
// which locks them in their cache. finish_operation then asks flush_internal whether to write the
// modified nodes as one batch, and on failure rolls the tree back to its last write. Opening a
// tree reconciles its header with the journal before a node is read.
constexpr uint32_t LAST_SERIAL = 0xFFFFFFFF;

ml_error_stack *corrupt(const char *text) { return bplustree_corruption_error(text); }

// A parent describes a child by the key and serial number of the child's last element, with the
// child's block index as the value. So the child must have at least one element, and the parent's
// entry is out of date as soon as that last element changes.
bplustree_element parent_element(const bplustree_node *n) {
    bplustree_element e;
    e.key = n->elements.back().key;
    e.prefix = n->elements.back().prefix;
    e.serial = n->elements.back().serial;
    e.value = n->index;
    return e;
}

// Refreshes the key part of an existing entry after the child's last element has changed; the
// value stays, since it already names the child's block.
void set_parent_key(bplustree_element *e, const bplustree_node *child) {
    e->key = child->elements.back().key;
    e->prefix = child->elements.back().prefix;
    e->serial = child->elements.back().serial;
}

// Takes a further cache reference to the same node, so that a walk can let go of its own copy
// while the caller's stays valid.
NodeRef dup(const NodeRef &n) {
    NodeRef r;
    r.ref = ml_cache_lib_reference_create_copy(n.ref);
    r.node = n.node;
    return r;
}

// Takes the node out of its cache, uses up the reference and frees the memory, so neither ref nor
// n may be used afterwards. Nothing is written, so a change still waiting in the node is lost.
void node_drop(bplustree_t *t, ml_cache_lib_reference *ref, bplustree_node *n) {
    void *p = nullptr;
    ml_cache_lib_drop_release(ref, &p);
    ML_ASSERT(p == n, "Node dropped does not equal node provided.");
    (void)t;
    n->magic1 = 0;
    n->magic2 = 0;
    delete n;
}

// On true the cache owns the node and out holds a reference to it. On false nothing was stored and
// the caller still owns the node, which is why callers then hand it to cache_full.
bool node_cache_add(bplustree_t *t, bplustree_node *n, NodeRef *out) {
    ml_cache_lib *c = cache_for_level(t, n->level);
    ml_cache_lib_reference *r = nullptr;
    ml_cache_lib_get_reference(c, n->index, &r);
    if (r != nullptr) {
        ML_ASSERT(ml_cache_lib_get_item(r) == n, "Duplicate node in memory.");
        out->ref = r;
        out->node = n;
        return true;
    }
    // At its limit a cache drops the least recently used node it can; it
    // grows past the limit (up to its maximum) only while every node is
    // changed or in use, as during a replace.
    const uint64_t limit = n->level == 1 ? t->leaf_limit : t->internal_limit;
    // With a free entry, or a size below the limit, the node goes straight to the insert at the
    // end. Otherwise one node has to leave before the new one comes in.
    if (c->counts[ML_CACHE_LIB_FREE] == 0 && ml_cache_lib_get_size(c) >= limit) {
        ml_cache_lib_reference *low = nullptr;
        ml_cache_lib_get_lowest(c, false, &low);
        if (low == nullptr && !ml_cache_lib_is_full(c)) {
            ml_cache_lib_insert(c, n->index, n, &r);
            out->ref = r;
            out->node = n;
            return true;
        }
        if (low == nullptr) {
            ML_FAIL("Full cache, but nothing to drop.");
            return false;
        }
        auto *victim = static_cast<bplustree_node *>(ml_cache_lib_get_item(low));
        // A change exists in memory alone until the next write, so the victim must be a node whose
        // block on disk is up to date.
        ML_ASSERT(!victim->modified, "Attempt to drop modified node.");
        node_drop(t, low, victim);
        if (n->level == 1)
            t->leaf_churns++;
        else
            t->internal_churns++;
    }
    ml_cache_lib_insert(c, n->index, n, &r);
    out->ref = r;
    out->node = n;
    return true;
}

// Ends a failed node_cache_add: the node is in no cache, so it is freed here before the error is
// made.
ml_error_stack *cache_full(bplustree_node *n) {
    delete n;
    return ml_error_stack_create(BPLUSTREE_ERROR_NO_MEMORY, "Full cache, but nothing to drop.");
}

// Parent of a non-empty node N: none for the root.
ml_error_stack *get_parent(bplustree_t *t, const NodeRef &n, NodeRef *parent, size_t *pos) {
    // An empty result without an error means that N is the root; split and rebalance use that to
    // tell the root from other nodes. A node below the root must not be empty, since its first
    // element is the search key.
    parent->release();
    const bplustree_header &h = t->h;
    if (n->index == h.root) {
        if (n->level != h.depth) return corrupt("Root node level different than tree level.");
        return nullptr;
    }
    if (h.depth == 0 || n->level >= h.depth || n->elements.empty())
        return corrupt("B+ Tree non-root node has root level.");
    uint32_t K = h.key_width;
    // The first element is used because the parent's entry still covers it when the node's last
    // element has just been added or removed and that entry is not yet refreshed, as in
    // update_parents.
    const uint8_t *key = n->elements.front().key.data();
    uint32_t serial = n->elements.front().serial;
    NodeRef cur;
    ml_error_stack *e = node_get(t, h.depth, h.root, &cur);
    if (e != nullptr) return e;
    if (!cur) return corrupt("B+ tree not empty with no root node.");
    while (cur->level > n->level + 1) {
        if (cur->elements.empty()) return corrupt("Internal node with no elements.");
        size_t i = lower_bound(cur.node, key, serial, K);
        // A key beyond the last entry still leads into the last child, the one with the largest
        // keys of this node.
        if (i == cur->elements.size()) i--;
        NodeRef next;
        e = node_get(t, cur->level - 1, cur->elements[i].value, &next);
        if (e != nullptr) return e;
        cur = std::move(next);
    }
    size_t i = lower_bound(cur.node, key, serial, K);
    // The block index decides whether this is the right entry. Where the key leads to another one,
    // the node is scanned for the index, and a child without an entry is reported as damage.
    if (i >= cur->elements.size() || cur->elements[i].value != n->index) {
        i = 0;
        while (i < cur->elements.size() && cur->elements[i].value != n->index) i++;
    }
    if (i >= cur->elements.size()) {
        e = corrupt("B+ Tree error searching for index.");
        ml_error_stack_push(e, "Error finding parent node.");
        return e;
    }
    *parent = std::move(cur);
    *pos = i;
    return nullptr;
}

// Moves L's elements from floor((|L| + |N|) / 2) on to the front of N.
void borrow_left(NodeRef &l, NodeRef &n) {
    // With 7 elements in L and 2 in N, L keeps 9 / 2 = 4 and N gets 3 in front, ending with 5. L's
    // last element changes, so the caller has to refresh L's entry in its parent, whereas N's last
    // element and its entry stay as they are.
    size_t keep = (l->elements.size() + n->elements.size()) / 2;
    auto &le = l->elements;
    n->elements.insert(n->elements.begin(), std::make_move_iterator(le.begin() + keep),
                       std::make_move_iterator(le.end()));
    le.erase(le.begin() + keep, le.end());
}

// Splits the full node Q (and full parents) until every node fits.
ml_error_stack *split(bplustree_t *t, NodeRef q) {
    // One round splits one node and puts one new entry into its parent. That entry may take the
    // parent to internal_order + 1 elements, in which case the parent is split in the next round;
    // otherwise the loop ends.
    for (;;) {
        NodeRef p;
        size_t pos = 0;
        ml_error_stack *e = get_parent(t, q, &p, &pos);
        if (e != nullptr) return e;
        if (!p) {
            // A root has no parent to take the new entry, so the tree grows by a level: the new
            // root starts with one entry for Q, and the header's root and depth follow. The entry
            // for W then goes in before it, at position 0.
            e = node_create_new(t, q->level + 1, &p);
            if (e != nullptr) return e;
            p->elements.push_back(parent_element(q.node));
            t->h.root = p->index;
            t->h.depth = p->level;
            pos = 0;
        }
        NodeRef w;
        e = node_create_new(t, q->level, &w);
        if (e != nullptr) return e;
        // The new node W takes the lower half and stands to the left of Q. Q keeps its last
        // element, so its entry in the parent stays right and the ancestors need no update. A full
        // leaf of order 5 gives 3 elements to W and keeps 2; an internal node of order 4 holding 5
        // elements gives 2 and keeps 3.
        size_t k = (order_for_level(t, q->level) + 1) / 2;
        auto &qe = q->elements;
        w->elements.assign(std::make_move_iterator(qe.begin()), std::make_move_iterator(qe.begin() + k));
        qe.erase(qe.begin(), qe.begin() + k);
        w->right = q->index;
        w->left = q->left;
        if (q->left != 0) {
            NodeRef ln;
            // The former left neighbour must now point to W, or a walk along the right links would
            // skip W's elements.
            e = node_get(t, q->level, q->left, &ln);
            if (e != nullptr) return e;
            if (ln->right != q->index) return corrupt("Nodes not neighbours.");
            ln->right = w->index;
            node_mark_modified(ln);
        }
        q->left = w->index;
        node_mark_modified(q);
        // pos is the place of Q's entry, so W's smaller key goes in directly before it and the
        // parent stays sorted.
        p->elements.insert(p->elements.begin() + pos, parent_element(w.node));
        node_mark_modified(p);
        if (p->elements.size() <= t->h.internal_order) return nullptr;
        q = std::move(p);
    }
}

// The user bytes are read only when the tree has user data, so user may be null where the length
// is 0.
bplustree_element make_element(const uint8_t *key, uint32_t K, uint32_t serial, uint64_t value,
                               const void *user, uint32_t U) {
    bplustree_element e;
    bplustree_set_key(&e, key, K);
    e.serial = serial;
    e.value = value;
    if (U != 0) {
        const auto *u = static_cast<const uint8_t *>(user);
        e.user.assign(u, u + U);
    }
    return e;
}

// The caller holds the mutex and ends the operation with finish_operation, since a failure part
// way, after a split for example, leaves changed nodes that the rollback there has to take back.
ml_error_stack *insert_body(bplustree_t *t, const uint8_t *key, const void *user, uint64_t value,
                            uint32_t *serial) {
    uint32_t K = t->h.key_width, U = t->h.user_length;
    if (t->h.depth == 0) {
        NodeRef leaf;
        ml_error_stack *e = node_create_new(t, 1, &leaf);
        if (e != nullptr) return e;
        // The first element makes a leaf that is also the root, at depth 1, and its key starts
        // with serial number 1.
        leaf->elements.push_back(make_element(key, K, 1, value, user, U));
        t->h.root = leaf->index;
        if (t->h.leaf_index == 0) t->h.leaf_index = leaf->index;
        t->h.depth = 1;
        *serial = 1;
        return nullptr;
    }
    Found f;
    // Searching with the highest serial number leads behind the elements that share the key. below
    // then holds the highest serial number in use for it, even when that element is in the leaf
    // before.
    ml_error_stack *e = search(t, key, LAST_SERIAL, true, &f);
    if (e != nullptr) return e;
    if (!f.leaf) return corrupt("B+ tree not empty with no root node.");
    // A full leaf is split before the element goes in, so the leaf does not exceed its order. The
    // position found is void after that, since the lower half has moved to a new leaf, and the
    // search is repeated; both halves have room.
    if (f.leaf->elements.size() >= t->h.leaf_order) {
        NodeRef q = std::move(f.leaf);
        f = Found{};
        e = split(t, std::move(q));
        if (e != nullptr) return e;
        e = search(t, key, LAST_SERIAL, true, &f);
        if (e != nullptr) return e;
        if (!f.leaf) return corrupt("B+ tree not empty with no root node.");
    }
    // An exact hit means that the key already has an element numbered 0xFFFFFFFF. One more would
    // wrap round to 0, which search takes to mean no particular serial number.
    if (f.exact)
        return ml_error_stack_create(BPLUSTREE_ERROR_WRITE,
                                     "B+ tree no remaining serial numbers for key %s.",
                                     hex(key, K).c_str());
    // Numbers continue from the highest in use: with 1, 2 and 5 present the new element gets 6,
    // while a new key has below = 0 and gets 1.
    uint32_t s = f.below + 1;
    auto &el = f.leaf->elements;
    bool at_end = f.pos >= el.size();
    size_t pos = at_end ? el.size() : f.pos;
    el.insert(el.begin() + pos, make_element(key, K, s, value, user, U));
    node_mark_modified(f.leaf);
    // An element at the end becomes the leaf's last, so the entries above must be raised to it.
    // This happens when the key is larger than what the tree holds; an element put in elsewhere
    // leaves the entries right.
    if (at_end && f.leaf->index != t->h.root) {
        e = update_parents(t, f.leaf);
        if (e != nullptr) {
            el.erase(el.begin() + pos);
            return e;
        }
    }
    *serial = s;
    return nullptr;
}

ml_error_stack *root_gives_way(bplustree_t *t, NodeRef n) {
    // Called for a root that has fallen below its minimum. A root is alone on its level, so a
    // neighbour link is a sign of damage.
    if (n->left != 0 || n->right != 0)
        return corrupt("Node has neighbor nodes, but could not merge with them.");
    if (n->level == 1) {
        ml_error_stack *e = node_free(t, n);
        if (e != nullptr) return e;
        t->h.root = 0;
        t->h.leaf_index = 0;
        t->h.depth = 0;
        // Once the last leaf is freed, no modified node is left to show the change, so emptied
        // tells flush_internal that the header still has to be written.
        t->emptied = true;
        return nullptr;
    }
    NodeRef c;
    ml_error_stack *e = node_get(t, n->level - 1, n->elements.front().value, &c);
    if (e != nullptr) return e;
    if (!c) return corrupt("B+ Tree internal element names node 0.");
    if (c->left != 0) return corrupt("New root node has left sibling.");
    if (c->right != 0) return corrupt("New root node has right sibling.");
    // The remaining child becomes the root and the tree loses a level. The child must be alone on
    // its level too, which is what the two sibling checks are for.
    t->h.root = c->index;
    t->h.depth = c->level;
    return node_free(t, n);
}

ml_error_stack *rebalance(bplustree_t *t, NodeRef n) {
    for (;;) {
        // Repairs a node that is one element short, by borrowing from a neighbour or else by
        // merging, which takes an entry from the parent and so may carry the shortage one level
        // up. Borrowing is tried with the left sibling, then with the right neighbour, then with a
        // left neighbour under another parent.
        uint32_t m = bplustree_node_min_elements(&t->h, n->level, n->index);
        size_t size = n->elements.size();
        if (size >= m) return nullptr;
        // A removal takes away one element per node, so a larger gap cannot come from this
        // operation and is treated as damage.
        if (size + 1 != m) return corrupt("Node underflow error.");
        NodeRef p;
        size_t e = 0;
        ml_error_stack *err = get_parent(t, n, &p, &e);
        if (err != nullptr) return err;
        if (!p) {
            if (n->index != t->h.root) return corrupt("B+ Tree neighbors with no parent");
            return root_gives_way(t, std::move(n));
        }
        uint32_t level = n->level;
        size_t pn = p->elements.size();
        // Children that stand next to each other in the parent must also be linked to each other
        // as neighbours; this is checked before elements are moved.
        if (e > 0 && p->elements[e - 1].value != n->left)
            return corrupt("B+ Tree left sibling node has different index.");
        if (e + 1 < pn && p->elements[e + 1].value != n->right)
            return corrupt("B+ Tree right sibling node has different index.");
        NodeRef l;
        if (e > 0) {
            err = node_get(t, level, n->left, &l);
            if (err != nullptr) return err;
            if (!l) return corrupt("B+ Tree left sibling node has different index.");
            // L has elements to spare: with a minimum of 4, L at 5 and N at 3 both end with 4. N's
            // last element stays, hence L's entry is the one to refresh.
            if (l->elements.size() > m) {
                borrow_left(l, n);
                set_parent_key(&p->elements[e - 1], l.node);
                node_mark_modified(l);
                node_mark_modified(n);
                node_mark_modified(p);
                return nullptr;
            }
        }
        if (n->right != 0) {
            NodeRef r;
            err = node_get(t, level, n->right, &r);
            if (err != nullptr) return err;
            if (r->elements.size() > m) {
                // Counts what N gets from the front of R: with 7 in R and 2 in N, 9 / 2 = 4 stay
                // and 3 move, so N ends with 5. This time N's last element changes and N's entry
                // is refreshed, while R's last element and its entry stay.
                size_t k = r->elements.size() - (r->elements.size() + n->elements.size()) / 2;
                auto &re = r->elements;
                n->elements.insert(n->elements.end(), std::make_move_iterator(re.begin()),
                                   std::make_move_iterator(re.begin() + k));
                re.erase(re.begin(), re.begin() + k);
                set_parent_key(&p->elements[e], n.node);
                node_mark_modified(r);
                node_mark_modified(n);
                node_mark_modified(p);
                // If N is the parent's last child, the parent's own last key has changed too and
                // the change goes on upwards. R then hangs under another parent, whose entry for
                // it is still right.
                if (e + 1 == pn) return update_parents(t, p);
                return nullptr;
            }
        }
        // For a first child the left neighbour, if there is one, is the last child of the parent
        // to the left, P2. Borrowing from it changes P2's last entry, so the ancestors of P2 are
        // updated as well.
        if (e == 0 && n->left != 0) {
            err = node_get(t, level, n->left, &l);
            if (err != nullptr) return err;
            if (l->elements.size() > m) {
                NodeRef p2;
                err = node_get(t, p->level, p->left, &p2);
                if (err != nullptr) return err;
                if (!p2) return corrupt("B+ Tree parent inconsistent.");
                if (p2->elements.empty() || p2->elements.back().value != l->index)
                    return corrupt("B+ Tree parent left neighbors inconsistent.");
                borrow_left(l, n);
                set_parent_key(&p2->elements.back(), l.node);
                node_mark_modified(l);
                node_mark_modified(n);
                node_mark_modified(p2);
                return update_parents(t, p2);
            }
            l.release();
        }
        // No neighbour had elements to spare, so N is merged with a sibling under the same parent.
        // The entry removed is then never the parent's last one, so the keys further up stay right
        // without update_parents.
        if (e > 0) {
            if (l->right != n->index) return corrupt("Nodes not neighbours.");
            if (l->elements.empty()) return corrupt("Empty left node.");
            auto &le = l->elements;
            // L's elements go in front of N's, so N keeps its last element and its entry, and L's
            // entry is the one to go. L has at most m elements and N has m - 1, so the sum is at
            // most 2m - 1.
            n->elements.insert(n->elements.begin(), std::make_move_iterator(le.begin()),
                               std::make_move_iterator(le.end()));
            le.clear();
            n->left = l->left;
            if (l->left != 0) {
                NodeRef ll;
                err = node_get(t, level, l->left, &ll);
                if (err != nullptr) return err;
                if (ll->right != l->index) return corrupt("Nodes not neighbours.");
                // L leaves the chain, so the node before it has to point to N.
                ll->right = n->index;
                node_mark_modified(ll);
            }
            node_mark_modified(n);
            err = node_free(t, l);
            if (err != nullptr) return err;
            p->elements.erase(p->elements.begin() + (e - 1));
        } else if (e + 1 < pn) {
            // The parent's first child has no left sibling, so its elements go to the front of the
            // right one. R keeps its last element and its entry; N's block and entry are removed.
            NodeRef r;
            err = node_get(t, level, n->right, &r);
            if (err != nullptr) return err;
            if (r->left != n->index) return corrupt("Nodes not neighbours.");
            if (r->elements.empty()) return corrupt("Empty right node.");
            auto &ne = n->elements;
            r->elements.insert(r->elements.begin(), std::make_move_iterator(ne.begin()),
                               std::make_move_iterator(ne.end()));
            ne.clear();
            r->left = n->left;
            if (n->left != 0) {
                NodeRef nl;
                err = node_get(t, level, n->left, &nl);
                if (err != nullptr) return err;
                if (nl->right != n->index) return corrupt("Nodes not neighbours.");
                nl->right = r->index;
                node_mark_modified(nl);
            }
            node_mark_modified(r);
            err = node_free(t, n);
            if (err != nullptr) return err;
            p->elements.erase(p->elements.begin() + e);
        } else {
            return corrupt("B+ Tree neighbors with no parent");
        }
        node_mark_modified(p);
        // The parent has lost one entry and is now checked in the same way, if need be up to the
        // root.
        n = std::move(p);
    }
}

// Unlocks every modified node after a successful write.
void mark_written(bplustree_t *t) {
    // The indexes are collected first and the nodes unlocked after the walk, so the iterator does
    // not run over entries whose lock is changing. on_disk becomes true here because the batch may
    // hold nodes that were newly created.
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        std::vector<uint64_t> keys;
        ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 3, 4);
        while (void *p = ml_cache_lib_iterator_get_item(it)) {
            keys.push_back(static_cast<bplustree_node *>(p)->index);
            ml_cache_lib_iterator_next(it);
        }
        ml_cache_lib_iterator_destroy(it);
        for (uint64_t k : keys) {
            auto *n = static_cast<bplustree_node *>(ml_cache_lib_get_item_by_key(c, k));
            ML_ASSERT(n->modified, "Node not modified.");
            n->modified = false;
            n->on_disk = true;
            ml_cache_lib_unlock_key(c, k);
        }
    }
}

void remember_written(bplustree_t *t) {
    // These are the values a rollback returns to. The modification count is not among them and
    // goes on counting after a rollback.
    t->written_root = t->h.root;
    t->written_leaf_index = t->h.leaf_index;
    t->written_depth = t->h.depth;
}

// Drops every modified node; returns how many.
uint64_t discard_modified(bplustree_t *t) {
    // The nodes are deleted unwritten, and one that has a block from an earlier write is read
    // again when it is next needed. No reference to a modified node may be held at this point,
    // since it would outlive the node.
    uint64_t n = 0;
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        if (c == nullptr) continue;
        ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 3, 4);
        while (ml_cache_lib_iterator_get_item(it) != nullptr) {
            void *p = nullptr;
            ml_cache_lib_iterator_drop(it, &p);
            auto *node = static_cast<bplustree_node *>(p);
            node->magic1 = 0;
            node->magic2 = 0;
            delete node;
            n++;
        }
        ml_cache_lib_iterator_destroy(it);
    }
    return n;
}

// Back to the state of the last write: nodes, stash free space, root.
void rollback(bplustree_t *t, ml_error_stack *e, ml_log *log) {
    // The order matters: changed nodes leave the caches, a batch that reached the journal is put
    // in place, the stash goes back to its last write, and then the root values return, so that
    // memory and files describe the same write.
    uint64_t dropped = discard_modified(t);
    ml_error_stack *re = nullptr;
    if (t->committed_pending) {
        // The last batch is in the journal but not wholly in place.
        re = bplustree_map_stash_error(ml_disk_stash_apply_journal(t->stash, t->io, log));
    }
    if (re == nullptr) re = bplustree_map_stash_error(ml_disk_stash_rollback(t->stash, t->io));
    t->committed_pending = false;
    t->h.root = t->written_root;
    t->h.leaf_index = t->written_leaf_index;
    t->h.depth = t->written_depth;
    t->emptied = false;
    // If the files cannot be brought back, the handle lives on without a stash, so later
    // operations return the not-open error, and closed_by_rollback keeps the state visible to
    // bplustree_is_unsettled. The second error's text is added to E before it is freed; E itself
    // stays with the caller.
    if (re != nullptr) {
        ml_error_stack_push(e, "%s", ml_error_stack_text(re, 1));
        ml_error_stack_destroy(re);
        ml_error_stack_push(e, "%s closed: its files could not be brought back to their last "
                               "write.", t->display.c_str());
        ml_disk_stash_close(t->stash, t->io, log);
        t->stash = nullptr;
        t->closed_by_rollback = true;
        return;
    }
    // In batched mode the last write may be several operations back, so the rollback also undoes
    // earlier changes that were reported as successful. The caller learns of it through this text.
    if (t->flush_mode == BPLUSTREE_FLUSH_BATCHED && dropped != 0)
        ml_error_stack_push(e, "Changes to %s since its last write were discarded.",
                            t->display.c_str());
}

// Unlocks the nodes first, so that changed ones can be dropped like the others; a change that has
// not been written is lost. The loop ends when the cache has no further node to give.
void empty_caches(bplustree_t *t) {
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        if (c == nullptr) continue;
        ml_cache_lib_unlock_all(c);
        for (;;) {
            ml_cache_lib_reference *r = nullptr;
            ml_cache_lib_get_lowest(c, true, &r);
            if (r == nullptr) break;
            node_drop(t, r, static_cast<bplustree_node *>(ml_cache_lib_get_item(r)));
        }
        ML_ASSERT(ml_cache_lib_is_empty(c), "Cache not empty.");
    }
}

// Opens the stash and reconciles the header with the journal; on failure
// the handle is as before.
ml_error_stack *open_files(bplustree_t *t, const char *journal_affinity, const char *path,
                           ml_log *log) {
    // The header is filled in while the files are still being checked, so a copy is kept to put
    // back if a later step fails.
    bplustree_header saved = t->h;
    const char *display = t->display.c_str();
    ml_disk_stash *s = nullptr;
    std::vector<uint8_t> uh, juh;
    bool existed = false, used = false;
    // The journal is at least as new as the data file, so a data file whose
    // header was torn in place takes its header from the journal.
    ml_error_stack *e = ml_disk_stash_open(journal_affinity, path, true, t->h.max_levels, 0,
                                           display, t->io, log, &s, &uh, &existed, &used, &juh);
    if (e != nullptr) return bplustree_map_stash_error(e);
    uint32_t magic = 0;
    uint32_t S = ml_disk_stash_get_block_size(s);
    e = bplustree_read_header(&t->h, uh.data(), uh.size(), S, existed, display, log, &magic);
    if (e == nullptr && existed && !used && juh.empty()) {
        // A journal that fails its checks was torn by a crash while it was
        // written. The stash journals a batch only once the batch before it
        // is wholly in place and writes nothing in place before the journal
        // is whole, so the data file stands on its own: as closed (clean
        // magic) or as after the last batch it took (open magic). Behind the
        // clean magic the journal is emptied; behind the open magic it is
        // left as it is, since an open magic without a journal is refused
        // and the next batch replaces it anyway.
        if (magic == BPLUSTREE_MAGIC_CLEAN) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "%s journal is damaged; the tree was closed cleanly, so it is dropped.",
                       display);
            e = bplustree_map_stash_error(ml_disk_stash_drop_journal(s, t->io));
        } else if (log != nullptr) {
            ML_LOG(log, ml_log_level::Warning,
                   "%s journal is damaged; its batch never reached the data file, so it is "
                   "ignored.",
                   display);
        }
    }
    if (e == nullptr && !juh.empty()) {
        bplustree_header jh{};
        uint32_t jmagic = 0;
        std::string jd = t->display + " journal";
        e = bplustree_read_header(&jh, juh.data(), juh.size(), S, existed, jd.c_str(), log,
                                  &jmagic);
        if (e == nullptr) {
            // The modification counts tell which file is newer. With equal counts there is nothing
            // to apply; with 12 in the data file and 13 in the journal, the journal's batch is
            // applied and its header taken over; with 13 and 12 the journal is behind the data,
            // which is refused as damage.
            uint64_t M = t->h.modifications, J = jh.modifications;
            if (M == J) {
                if (magic == BPLUSTREE_MAGIC_OPEN && log != nullptr)
                    ML_LOG(log, ml_log_level::Warning, "%s was closed uncleanly. Verified with journal.",
                           display);
            } else if (M < J) {
                // A whole journal newer than the data file is the batch
                // after the data file's last one, cut short before it was
                // wholly in place. Behind a clean magic (with a clean
                // journal) that is a close whose write was the first of
                // its session: the journal is applied all the same.
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Warning, "%s was closed uncleanly. Applying journal.",
                           display);
                e = bplustree_map_stash_error(ml_disk_stash_apply_journal(s, t->io, log));
                // The journal's header describes the data file only after its batch is in place,
                // so it is taken over once that has succeeded.
                if (e == nullptr) t->h = jh;
            } else {
                e = ml_error_stack_create(BPLUSTREE_ERROR_CORRUPT,
                                          "%s was closed cleanly, but journal does not match.",
                                          display);
            }
        }
    }
    if (e == nullptr)
        e = bplustree_map_stash_error(ml_disk_stash_finish_open(s, t->h.max_levels, t->io, log));
    // Root 0 stands for an empty tree. Another root must lie behind the header blocks and before
    // the end of the stash, or the first lookup would start in a block that holds no node.
    if (e == nullptr && t->h.root != 0 &&
        (t->h.root < s->header_blocks || t->h.root >= ml_disk_stash_get_block_count(s)))
        e = corrupt("B+ Tree root node index outside the disk stash.");
    if (e != nullptr) {
        ml_disk_stash_close(s, t->io, log);
        t->h = saved;
        return e;
    }
    t->stash = s;
    t->clean = t->h.clean;
    t->emptied = false;
    t->committed_pending = false;
    t->closed_by_rollback = false;
    // The state just opened is what a rollback returns to until the first write.
    remember_written(t);
    return nullptr;
}

void free_handle(bplustree_t *t) {
    // Must run with the mutex released, since it is destroyed here together with the handle.
    ml_mutex_finalise(&t->mutex);
    t->magic1 = BPLUSTREE_DEAD1;
    t->magic2 = BPLUSTREE_DEAD2;
    delete t;
}

uint64_t node_memory(const bplustree_t *t, uint32_t level) {
    // An estimate that counts the slots as if the node were full. An internal node has one slot
    // more than its order, for the entry that is added just before a split. User data counts for
    // leaves alone, since entries of internal nodes carry none.
    uint64_t slots = level == 1 ? t->h.leaf_order : uint64_t(t->h.internal_order) + 1;
    uint64_t each = sizeof(bplustree_element) + t->h.key_width + (level == 1 ? t->h.user_length : 0);
    return sizeof(bplustree_node) + slots * each;
}

}  // namespace

// Returns the first position whose key and serial number are not below the ones sought, or the
// element count if there is none. In (A,1), (A,2), (B,1) the search for (A,2) gives 1 and for
// (A,0xFFFFFFFF) gives 2. The node looks constant to callers, but its prefix table may be rebuilt
// here, so even readers need the tree's mutex.
size_t lower_bound(const bplustree_node *cn, const uint8_t *key, uint32_t serial, uint32_t K) {
    auto *n = const_cast<bplustree_node *>(cn);
    const auto &el = n->elements;
    // The prefixes are copied into an array of their own so that the search touches little memory.
    // node_mark_modified marks the table stale; the size test also notices a changed element count
    // without that mark.
    if (n->prefixes_stale || n->prefixes.size() != el.size()) {
        n->prefixes.resize(el.size());
        for (size_t i = 0; i < el.size(); i++) n->prefixes[i] = el[i].prefix;
        n->prefixes_stale = false;
    }
    const uint64_t *p = n->prefixes.data();
    uint64_t prefix = bplustree_key_prefix(key, K);
    size_t lo = 0, hi = el.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        // Different prefixes settle the order at once, and equal ones need the full comparison of
        // key and serial number. This relies on prefixes sorting in the same order as the keys.
        bool less = p[mid] != prefix ? p[mid] < prefix : compare(el[mid], key, prefix, serial, K) < 0;
        if (less)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The high half of a byte comes first, so 0x1F becomes 1F.
std::string hex(const uint8_t *key, uint32_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * size_t(length));
    for (uint32_t i = 0; i < length; i++) {
        s.push_back(digits[key[i] >> 4]);
        s.push_back(digits[key[i] & 15]);
    }
    return s;
}

// Level 1 is the leaf level; the levels above it share one cache.
ml_cache_lib *cache_for_level(bplustree_t *t, uint32_t level) {
    ML_ASSERT(level != 0, "Called with invalid level.");
    return level == 1 ? t->leaf_cache : t->internal_cache;
}

uint32_t order_for_level(const bplustree_t *t, uint32_t level) {
    return level == 1 ? t->h.leaf_order : t->h.internal_order;
}

ml_error_stack *not_open() {
    return ml_error_stack_create(BPLUSTREE_ERROR_NOT_REPAIRED, "B+ tree not repaired.");
}

uint64_t walk_limit(const bplustree_t *t) {
    // A chain of leaves cannot be longer than the stash has blocks, so a walk that takes more
    // steps than this has run into a cycle.
    return t->stash != nullptr ? ml_disk_stash_get_block_count(t->stash) : 0;
}

// Index 0 is the mark for no node and gives an empty reference without an error, so callers have
// to test the reference where a node is required. A node that is not in its cache is read from the
// stash, checked and added to the cache, which may push out another node.
ml_error_stack *node_get(bplustree_t *t, uint32_t level, uint64_t index, NodeRef *out) {
    out->release();
    if (index == 0) return nullptr;
    if (level == 0) return corrupt("Deserializing B+ node with wrong level.");
    ml_cache_lib *c = cache_for_level(t, level);
    ml_cache_lib_reference *r = nullptr;
    ml_cache_lib_get_reference(c, index, &r);
    if (r != nullptr) {
        auto *n = static_cast<bplustree_node *>(ml_cache_lib_get_item(r));
        // A block belongs to one level, so a cached node of another level means that an entry or
        // link is damaged. The raw reference has to be given back by hand, because no NodeRef
        // holds it yet.
        if (n->level != level) {
            ml_cache_lib_reference_destroy(r);
            return corrupt("Deserializing B+ node with wrong level.");
        }
        if (level == 1)
            t->leaf_hits++;
        else
            t->internal_hits++;
        out->ref = r;
        out->node = n;
        return nullptr;
    }
    if (level == 1)
        t->leaf_misses++;
    else
        t->internal_misses++;
    ml_disk_stash *s = t->stash;
    if (s == nullptr) return not_open();
    // The index may come from stored data, so its range is checked before the read.
    if (index < s->header_blocks || index >= ml_disk_stash_get_block_count(s))
        return corrupt("B+ Tree node index outside the disk stash.");
    uint32_t S = ml_disk_stash_get_block_size(s);
    std::vector<uint8_t> block(S);
    ml_error_stack *e = ml_disk_stash_read_block(s, t->io, index, block.data(), S);
    if (e != nullptr) return bplustree_map_stash_error(e);
    auto *n = new bplustree_node{};
    e = bplustree_node_deserialise(&t->h, level, index, block.data(), S,
                                   ml_disk_stash_get_block_count(s), n, t->rebuild_mode);
    // Neighbour 0 marks the end of a level; another index below header_blocks names a block that
    // cannot hold a node.
    if (e == nullptr && (n->left != 0 && n->left < s->header_blocks))
        e = corrupt("B+ Tree node neighbor out of range.");
    if (e == nullptr && (n->right != 0 && n->right < s->header_blocks))
        e = corrupt("B+ Tree node neighbor out of range.");
    if (e != nullptr) {
        delete n;
        return e;
    }
    if (!node_cache_add(t, n, out)) return cache_full(n);
    n->on_disk = true;
    return nullptr;
}

// Gives a plain pointer and holds no reference. The node may be dropped as soon as another one is
// added to the cache, so the pointer is good until the next fetch at the latest; callers copy the
// child's index out before they go down a level.
ml_error_stack *node_peek(bplustree_t *t, uint32_t level, uint64_t index, bplustree_node **out) {
    *out = nullptr;
    if (index == 0) return nullptr;
    if (level == 0) return corrupt("Deserializing B+ node with wrong level.");
    ml_cache_lib *c = cache_for_level(t, level);
    auto *n = static_cast<bplustree_node *>(ml_cache_lib_get_item_promote(c, index));
    if (n != nullptr) {
        if (n->level != level) return corrupt("Deserializing B+ node with wrong level.");
        if (level == 1)
            t->leaf_hits++;
        else
            t->internal_hits++;
        *out = n;
        return nullptr;
    }
    NodeRef r;
    // The reference ends with this function while the node stays in the cache, so the pointer is
    // still good when it reaches the caller.
    ml_error_stack *e = node_get(t, level, index, &r);
    *out = r.node;
    return e;
}

// Reserves a block in the stash and makes an empty node for it in memory. The node is marked
// modified from the start, so it stays locked in its cache until a write or a rollback.
ml_error_stack *node_create_new(bplustree_t *t, uint32_t level, NodeRef *out) {
    out->release();
    uint64_t index = 0;
    ml_error_stack *e = ml_disk_stash_allocate_block(t->stash, &index);
    if (e != nullptr) return bplustree_map_stash_error(e);
    auto *n = new bplustree_node{};
    n->magic1 = BPLUSTREE_NODE_MAGIC1;
    n->magic2 = BPLUSTREE_NODE_MAGIC2;
    n->index = index;
    n->level = level;
    n->on_disk = false;
    n->prefixes_stale = true;
    // Without room in the cache the block goes back to the stash, or it would stay allocated with
    // no node in it.
    if (!node_cache_add(t, n, out)) {
        ml_disk_stash_free_block(t->stash, index);
        return cache_full(n);
    }
    node_mark_modified(*out);
    return nullptr;
}

// The lock keeps the node in its cache until it is written, and the stale mark makes lower_bound
// rebuild the prefix table. slots_used keeps the highest count met here: 6 elements and later 4
// leave it at 6.
void node_mark_modified(NodeRef &n) {
    n->modified = true;
    n->prefixes_stale = true;
    n->slots_used = std::max(n->slots_used, static_cast<uint32_t>(n->elements.size()));
    ml_cache_lib_lock(n.ref);
}

ml_error_stack *node_free(bplustree_t *t, NodeRef &n) {
    // If the stash refuses to free the block, the node and the reference stay as they were.
    // Otherwise the drop has used up the reference, and it is cleared so that N does not release
    // it a second time.
    ml_error_stack *e = ml_disk_stash_free_block(t->stash, n->index);
    if (e != nullptr) return bplustree_map_stash_error(e);
    node_drop(t, n.ref, n.node);
    n.ref = nullptr;
    n.node = nullptr;
    return nullptr;
}

// The quick check looks at the magic numbers alone and makes no use of the tree; the stronger ones
// also verify the contents against the header. Damage is reported as an assertion and not returned
// to the caller.
void node_check(bplustree_t *t, const bplustree_node *n, uint32_t strength) {
    ML_ASSERT(n != nullptr, "Node pointer is NULL.");
    if (n == nullptr) return;
    ML_ASSERT(n->magic1 == BPLUSTREE_NODE_MAGIC1, "Node MAG1.");
    ML_ASSERT(n->magic2 == BPLUSTREE_NODE_MAGIC2, "Node MAG2.");
    if (strength == ML_CHECK_QUICK) return;
    ML_ASSERT(t != nullptr, "Passed NULL tree.");
    if (t == nullptr) return;
    ml_error_stack *e = bplustree_node_verify_light(&t->h, n, strength == ML_CHECK_THOROUGH,
                                                    t->rebuild_mode);
    if (e != nullptr) {
        ml_error_stack_print(e);
        ml_error_stack_destroy(e);
        ML_FAIL("Failed node_verify_light().");
    }
}

// With serial number 0 the first element of the key counts as exact, otherwise the number must
// match too. With next set, has is also true if the leaf holds an element at the position found.
// An empty tree gives an empty Found and no error, so a caller has to look at exact, has or leaf
// before using the position.
ml_error_stack *search(bplustree_t *t, const uint8_t *key, uint32_t serial, bool next,
                       Found *out) {
    *out = Found{};
    const bplustree_header &h = t->h;
    if (h.depth == 0) return nullptr;
    uint32_t K = h.key_width;
    uint32_t below = 0;
    auto note_below = [&](const bplustree_node *n, size_t i) {
        // Looks at the element just before the search position. On internal levels that entry
        // repeats the last element of the subtree to the left of the path. So if a key has its
        // numbers up to 3 at the end of one leaf and the path leads into the next, the 3 is still
        // seen on the way down, without reading the other leaf.
        if (serial != 0 && i > 0 && memcmp(n->elements[i - 1].key.data(), key, K) == 0 &&
            n->elements[i - 1].serial > below)
            below = n->elements[i - 1].serial;
    };
    // Internal nodes are only looked at on the way down: no reference held.
    uint64_t index = h.root;
    for (uint32_t level = h.depth; level > 1; level--) {
        bplustree_node *n = nullptr;
        ml_error_stack *e = node_peek(t, level, index, &n);
        if (e != nullptr) return e;
        if (n == nullptr) return corrupt("B+ Tree internal element names node 0.");
        if (n->elements.empty()) return corrupt("Internal node with no elements.");
        size_t i = lower_bound(n, key, serial, K);
        note_below(n, i);
        if (i == n->elements.size()) i--;
        index = n->elements[i].value;
    }
    NodeRef cur;
    ml_error_stack *e = node_get(t, 1, index, &cur);
    if (e != nullptr) return e;
    if (!cur) return corrupt("B+ Tree internal element names node 0.");
    size_t i = lower_bound(cur.node, key, serial, K);
    note_below(cur.node, i);
    const auto &el = cur->elements;
    bool exact = i < el.size() && memcmp(el[i].key.data(), key, K) == 0 &&
                 (serial == 0 || el[i].serial == serial);
    out->exact = exact;
    out->has = exact || (next && i < el.size());
    out->pos = i;
    out->below = below;
    out->leaf = std::move(cur);
    return nullptr;
}

ml_error_stack *update_parents(bplustree_t *t, NodeRef &start) {
    NodeRef cur = dup(start);
    while (cur->index != t->h.root) {
        NodeRef p;
        size_t pos = 0;
        ml_error_stack *e = get_parent(t, cur, &p, &pos);
        if (e != nullptr) return e;
        if (!p) return nullptr;
        set_parent_key(&p->elements[pos], cur.node);
        node_mark_modified(p);
        // Once the refreshed entry is not the last of its node, the keys further up do not depend
        // on it and the climb ends. Otherwise the node's own last key has changed, and its parent
        // is next.
        if (pos + 1 != p->elements.size()) return nullptr;
        cur = std::move(p);
    }
    return nullptr;
}

// Appends N to its left neighbour and ends the chain there, so N must be the last node of its
// level. The entry for N in a parent is not touched and is left to the caller. Without a left
// neighbour nothing changes and N keeps its reference, which tells the two outcomes apart.
ml_error_stack *merge_into_left(bplustree_t *t, NodeRef &n) {
    NodeRef l;
    ml_error_stack *e = node_get(t, n->level, n->left, &l);
    if (e != nullptr) return e;
    if (!l) return nullptr;
    auto &ne = n->elements;
    l->elements.insert(l->elements.end(), std::make_move_iterator(ne.begin()),
                       std::make_move_iterator(ne.end()));
    ne.clear();
    l->right = 0;
    node_mark_modified(l);
    return node_free(t, n);
}

// Follows the first entries down to the wanted level. An empty tree, or a level above the root,
// gives an empty reference and no error.
ml_error_stack *leftmost(bplustree_t *t, uint32_t level, NodeRef *out) {
    out->release();
    if (t->h.depth == 0 || level > t->h.depth) return nullptr;
    NodeRef cur;
    ml_error_stack *e = node_get(t, t->h.depth, t->h.root, &cur);
    if (e != nullptr) return e;
    if (!cur) return corrupt("B+ tree not empty with no root node.");
    while (cur->level > level) {
        if (cur->elements.empty()) return corrupt("Error counting leaf elements.");
        NodeRef child;
        e = node_get(t, cur->level - 1, cur->elements.front().value, &child);
        if (e != nullptr) return e;
        if (!child) return corrupt("Element does not point to node.");
        cur = std::move(child);
    }
    *out = std::move(cur);
    return nullptr;
}

// Every modified node is checked before anything is written. Nodes are
// checked as they are read, but an operation on a damaged tree (siblings
// whose keys overlap, say) can still build a node out of order: that is
// damage of the stored tree, answered as such, and the operation is rolled
// back with nothing written.
ml_error_stack *check_modified_nodes(bplustree_t *t) {
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 3, 4);
        ml_error_stack *e = nullptr;
        while (void *p = ml_cache_lib_iterator_get_item(it)) {
            auto *node = static_cast<bplustree_node *>(p);
            node_check(t, node, ML_CHECK_QUICK);
            e = bplustree_node_verify_light(&t->h, node, true, t->rebuild_mode);
            if (e != nullptr) {
                ml_error_stack_push(e, "%s: a changed node is damaged; nothing was written.", t->display.c_str());
                break;
            }
            ml_cache_lib_iterator_next(it);
        }
        ml_cache_lib_iterator_destroy(it);
        if (e != nullptr) return e;
    }
    return nullptr;
}

ml_error_stack *write_nodes(bplustree_t *t, bool clean, ml_log *log) {
    ml_disk_stash *s = t->stash;
    uint32_t n = static_cast<uint32_t>(ml_cache_lib_get_locked_count(t->leaf_cache) +
                                       ml_cache_lib_get_locked_count(t->internal_cache));
    // Comes before the stash starts its batch, so a damaged node stops the write with no batch
    // begun.
    if (ml_error_stack *e = check_modified_nodes(t)) return e;
    ml_error_stack *e = ml_disk_stash_begin_write(s, n);
    if (e != nullptr) return bplustree_map_stash_error(e);
    // The header goes into the same batch as the nodes, so root and depth change together with the
    // blocks they describe.
    bplustree_write_header(&t->h, clean, ml_disk_stash_get_user_header_for_write(s),
                           BPLUSTREE_HEADER_SIZE);
    uint32_t S = ml_disk_stash_get_block_size(s);
    uint32_t j = 0;
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 3, 4);
        while (void *p = ml_cache_lib_iterator_get_item(it)) {
            auto *node = static_cast<bplustree_node *>(p);
            // The batch was sized from the lock counts. This test keeps a node beyond that number
            // from asking for a slot that was not reserved, and the assertion after the loop
            // reports the mismatch.
            if (j < n)
                bplustree_node_serialise(&t->h, node,
                                         ml_disk_stash_get_block_for_write(s, j, node->index), S);
            j++;
            ml_cache_lib_iterator_next(it);
        }
        ml_cache_lib_iterator_destroy(it);
    }
    ML_ASSERT(j == n, "Flush error, node count mismatch.");
    // The journal number tells two kinds of failure apart. If it has changed, the batch counts as
    // written and the new root values are remembered; if it has not, a rollback still goes to the
    // write before.
    uint64_t before = s->journal_number;
    e = ml_disk_stash_write_back(s, t->io, log);
    if (e != nullptr) {
        if (s->journal_number != before) {
            // Committed in the journal: the nodes stay modified and are
            // written again; a reopen replays the journal meanwhile.
            t->committed_pending = true;
            remember_written(t);
        }
        return bplustree_map_stash_error(e);
    }
    mark_written(t);
    t->emptied = false;
    t->committed_pending = false;
    remember_written(t);
    return nullptr;
}

ml_error_stack *count_leaves(bplustree_t *t, uint64_t *count) {
    *count = 0;
    NodeRef n;
    ml_error_stack *e = leftmost(t, 1, &n);
    if (e != nullptr) return e;
    // The sum is kept in total and stored at the end, so a failure half way leaves count at 0.
    uint64_t limit = walk_limit(t), steps = 0, total = 0;
    while (n) {
        if (++steps > limit) return corrupt("B+ Tree leaf level has a cycle.");
        total += n->elements.size();
        NodeRef next;
        e = node_get(t, 1, n->right, &next);
        if (e != nullptr) return e;
        n = std::move(next);
    }
    *count = total;
    return nullptr;
}

void statistics(bplustree_t *t, bplustree_statistics_t *out) {
    *out = bplustree_statistics_t{};
    out->depth = t->h.depth;
    uint64_t lm = node_memory(t, 1), im = node_memory(t, 2);
    auto held = [](ml_cache_lib *c) {
        return ml_cache_lib_get_size(c) - (ml_cache_lib_get_size(c) + ml_cache_lib_get_free_count(c) -
                                           ml_cache_lib_get_max_size(c));
    };
    out->max_node_cache_memory = lm * t->leaf_limit + im * t->internal_limit;
    out->node_cache_memory = lm * held(t->leaf_cache) + im * held(t->internal_cache);
    if (t->stash != nullptr) {
        out->max_journal_cache_memory = ml_disk_stash_get_journal_cache_size(t->stash);
        out->journal_cache_memory = ml_disk_stash_get_journal_cache_used(t->stash);
    }
    out->leaf_hits = t->leaf_hits;
    out->leaf_misses = t->leaf_misses;
    out->leaf_churns = t->leaf_churns;
    out->internal_hits = t->internal_hits;
    out->internal_misses = t->internal_misses;
    out->internal_churns = t->internal_churns;
}

ml_error_stack *flush_internal(bplustree_t *t, bool force, bool defer, ml_log *log,
                               uint64_t *bytes) {
    if (t->stash == nullptr)
        return ml_error_stack_create(BPLUSTREE_ERROR_WRITE, "B+ tree can't flush, no open file.");
    uint64_t Lc = ml_cache_lib_get_size(t->leaf_cache);
    uint64_t Lm = ml_cache_lib_get_locked_count(t->leaf_cache);
    uint64_t Ic = ml_cache_lib_get_size(t->internal_cache);
    uint64_t Im = ml_cache_lib_get_locked_count(t->internal_cache);
    uint32_t d = t->h.depth;
    // The number of unchanged internal nodes that batched mode wants to have at hand: 0 for an
    // empty tree, 1 at depth 1 and 3 * 3 - 3 = 6 at depth 3. With 10 internal nodes cached and 5
    // of them changed, 5 is below 6 and the batch is written.
    uint64_t T = d == 0 ? 0 : d == 1 ? 1 : 3 * uint64_t(d) - 3;
    bool immediate = t->flush_mode == BPLUSTREE_FLUSH_IMMEDIATE;
    bool changed = Lm + Im != 0 || t->emptied;
    // Unless forced, a write needs a change. It then happens in either mode if no more than two
    // unchanged leaves are cached or the journal is nearly full. Immediate mode also writes when
    // an internal node has changed, and writes a change of leaves alone, or an emptied tree,
    // unless the caller defers it. Batched mode otherwise waits until unchanged internal nodes run
    // short.
    bool write = force ||
                 (changed && (Lc - Lm <= 2 || journal_nearly_full(t, Lm + Im) ||
                              (immediate && (Im > 0 || (Lm > 0 && !defer) ||
                                             (Lm + Im == 0 && t->emptied && !defer))) ||
                              (!immediate && Ic - Im < T)));
    if (write) {
        ml_error_stack *e = write_nodes(t, force, log);
        if (e != nullptr) return e;
    }
    if (bytes != nullptr) *bytes = ml_disk_stash_get_size(t->stash);
    return nullptr;
}

bool journal_nearly_full(const bplustree_t *t, uint64_t modified) {
    // Room for the next operation's nodes and the free-list blocks it may
    // change: a reopen refuses a journal above the maximum.
    const ml_disk_stash *s = t->stash;
    // With 10 levels the margin is 4 * 10 + 16 = 56 blocks on top of the nodes already changed.
    uint64_t margin = 4 * t->h.max_levels + 16;
    return ml_disk_stash_journal_size(s->block_size, s->header_blocks, modified + margin) >
           ML_DISK_STASH_JOURNAL_MAX;
}

// A write that failed after its batch reached the journal: the change is
// committed (a lookup sees it, a reopen replays it) and is reported so,
// with a Warning; its nodes stay modified and are written in place by the
// next write.
ml_error_stack *committed(bplustree_t *t, ml_error_stack *e, uint64_t journal_before,
                          ml_log *log) {
    // journal_before must be read before the write starts. An unchanged number means that this
    // batch did not reach the journal, and the error goes back as it came.
    if (e == nullptr || t->stash == nullptr || t->stash->journal_number == journal_before)
        return e;
    ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                        "%s: a change is committed in the journal but not yet wholly in place; "
                        "it is written again with the next write.",
                        t->display.c_str());
    // The error has been logged and is freed here; the caller sees success and must not use its
    // old pointer again.
    ml_error_stack_destroy(e);
    return nullptr;
}

ml_error_stack *finish_operation(bplustree_t *t, ml_error_stack *e, bool defer, ml_log *log) {
    // Takes the result of the operation so far. Success is followed by the decision to write, and
    // an error from the write is dropped if the batch reached the journal; an error that remains
    // leads to a rollback. The caller must have released its node references by now, because a
    // rollback deletes the changed nodes.
    if (e == nullptr) {
        const uint64_t before = t->stash->journal_number;
        e = flush_internal(t, false, defer, log, nullptr);
        if (e == nullptr) return nullptr;
        e = committed(t, e, before, log);
        if (e == nullptr) return nullptr;
    }
    rollback(t, e, log);
    return e;
}

ml_error_stack *delete_found(bplustree_t *t, Found &f, uint64_t *value) {
    // The callers have made sure that the element exists, so a delete that finds nothing leaves
    // the modification count alone.
    t->h.modifications++;
    t->clean = false;
    NodeRef n = std::move(f.leaf);
    size_t pos = f.pos;
    auto &el = n->elements;
    *value = el[pos].value;
    bool was_last = pos + 1 == el.size();
    el.erase(el.begin() + pos);
    node_mark_modified(n);
    // If the last element went, the entries above still carry its key and must come down to the
    // new last one. This is done before the rebalancing, which refreshes just the entries it
    // changes itself. An empty leaf has no last element to take a key from.
    if (was_last && !el.empty() && n->index != t->h.root) {
        ml_error_stack *e = update_parents(t, n);
        if (e != nullptr) return e;
    }
    return rebalance(t, std::move(n));
}

}  // namespace bplustree_detail

using namespace bplustree_detail;

void bplustree_check(const bplustree_t *t) {
    ML_ASSERT(t != nullptr, "B+ tree is NULL.");
    if (t == nullptr) return;
    ML_ASSERT(t->magic1 == BPLUSTREE_MAGIC1, "B+ tree MAG1.");
    ML_ASSERT(t->magic2 == BPLUSTREE_MAGIC2, "B+ tree MAG2.");
}

ml_error_stack *bplustree_create(const char *data_affinity, const char *journal_affinity,
                                 const char *path, uint32_t node_size, uint32_t key_width,
                                 uint32_t user_length, io_stat *st, ml_log *log,
                                 uint64_t *bytes_used) {
    // Makes the files of an empty tree and gives back no handle; bplustree_open is a separate
    // step. Node size, key width and user data length together must leave room for at least 4
    // elements in both kinds of node.
    uint32_t io = bplustree_internal_order(node_size, key_width, nullptr);
    if (io < 4)
        return ml_error_stack_create(BPLUSTREE_ERROR_SIZES,
                                     "Unable to create BPLUS tree, node size too small for data "
                                     "in internal nodes.");
    uint32_t lo = bplustree_leaf_order(node_size, key_width, user_length, nullptr);
    if (lo < 4)
        return ml_error_stack_create(BPLUSTREE_ERROR_SIZES,
                                     "Unable to create BPLUS tree, node size too small for data "
                                     "in leaves.");
    if (key_width < 4)
        return ml_error_stack_create(BPLUSTREE_ERROR_SIZES, "Key size of %u is too small.",
                                     key_width);
    ML_ASSERT(key_width <= 65535, "Key too long.");
    ML_ASSERT(user_length <= 65535, "User data too long.");
    // The header takes both lengths through a cast to 16 bits, so a larger value would be cut off:
    // 65536 would become 0.
    if (key_width > 65535 || user_length > 65535)
        return ml_error_stack_create(BPLUSTREE_ERROR_SIZES, "Key size of %u is too large.",
                                     key_width);
    bplustree_header h{};
    h.version = 1;
    h.internal_order = io;
    h.leaf_order = lo;
    h.key_width = static_cast<uint16_t>(key_width);
    h.user_length = static_cast<uint16_t>(user_length);
    uint8_t b[BPLUSTREE_HEADER_SIZE];
    // The clean mark is set from the start, so the first open does not take the new tree for one
    // that was left open.
    bplustree_write_header(&h, true, b, sizeof b);
    uint64_t used = 0;
    ml_error_stack *e = ml_disk_stash_create(data_affinity, journal_affinity, path, b, sizeof b,
                                             node_size, 10, 10, st, &used, log);
    if (bytes_used != nullptr) *bytes_used = e == nullptr ? used : 0;
    return bplustree_map_stash_error(e);
}

ml_error_stack *bplustree_open(bplustree_t **out, io_stat *st, const char *journal_affinity,
                               const char *path, uint32_t key_width, uint32_t leaf_cache_size,
                               uint32_t internal_cache_size, const char *display, ml_log *log) {
    ML_ASSERT(out != nullptr, "Passed NULL tree handle.");
    if (out == nullptr) return not_open();
    *out = nullptr;
    ML_ASSERT(leaf_cache_size >= 3, "Leaf cache too small.");
    ML_ASSERT(internal_cache_size > 4, "Internal cache too small.");
    auto *t = new bplustree_t{};
    t->magic1 = BPLUSTREE_MAGIC1;
    t->magic2 = BPLUSTREE_MAGIC2;
    t->display = display != nullptr ? display : path;
    t->io = st;
    t->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
    t->h.key_width = static_cast<uint16_t>(key_width);
    ml_mutex_initialise(&t->mutex, "BplusTree", ML_MUTEX_NO_ORDER);
    ml_error_stack *e = nullptr;
    {
        // The lock ends with this block, because free_handle destroys the mutex when the opening
        // has failed.
        ml_mutex_hold lock(&t->mutex);
        e = open_files(t, journal_affinity, path, log);
    }
    // A key width of 0 accepts whatever the file has. Another value must match the width in the
    // header, which open_files has just put in t->h.
    if (e == nullptr && key_width != 0 && key_width != t->h.key_width) {
        e = ml_error_stack_create(BPLUSTREE_ERROR_KEY_WIDTH, "Key width in %s mismatch.",
                                  t->display.c_str());
        ml_disk_stash_close(t->stash, t->io, log);
        t->stash = nullptr;
    }
    if (e != nullptr) {
        free_handle(t);
        return e;
    }
    t->path = path;
    // The limit is raised to 3 * levels - 2 where the caller asks for less, so 10 levels give at
    // least 28 internal nodes. The test keeps the unsigned subtraction from wrapping when the
    // number of levels is 0.
    uint64_t need = 3 * t->h.max_levels >= 2 ? 3 * t->h.max_levels - 2 : 0;
    uint64_t maximum = std::max<uint64_t>(internal_cache_size, need);
    if (maximum > internal_cache_size && log != nullptr)
        ML_LOG(log, ml_log_level::Debug,
               "B+ tree internal element cache maximum size raised from %lu to %lu.",
               (unsigned long)internal_cache_size, (unsigned long)maximum);
    // Every node an operation changes stays in its cache until written: a
    // replace (a removal and an insertion in one write) may change twice
    // the nodes of one operation, so each cache may grow past its limit by
    // the nodes of one more operation while nothing can be dropped.
    t->leaf_limit = leaf_cache_size;
    t->internal_limit = maximum;
    // The caches are made after the files are open, since the number of levels comes from the
    // header. Leaves may go 8 beyond their limit; with 10 levels and a limit of 28, internal nodes
    // may reach 28 + 3 * 10 + 2 = 60.
    t->leaf_cache = ml_cache_lib_create(true, 0, leaf_cache_size, uint64_t(leaf_cache_size) + 8);
    t->internal_cache = ml_cache_lib_create(true, 0, internal_cache_size,
                                            maximum + 3 * uint64_t(t->h.max_levels) + 2);
    *out = t;
    return nullptr;
}

// The handle is freed even when the write fails, so an error tells the caller that the last
// changes may be missing from the files, and the call cannot be repeated. A null handle is
// reported and otherwise ignored.
ml_error_stack *bplustree_close(bplustree_t *t, ml_log *log, uint64_t *bytes_on_disk) {
    if (bytes_on_disk != nullptr) *bytes_on_disk = 0;
    bplustree_check(t);
    if (t == nullptr) return nullptr;
    ml_error_stack *e = nullptr;
    {
        ml_mutex_hold lock(&t->mutex);
        t->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
        if (t->stash != nullptr) {
            // Forced, so that the header is written with the clean mark even if no node has
            // changed.
            e = flush_internal(t, true, false, log, bytes_on_disk);
            if (e == nullptr)
                e = bplustree_map_stash_error(ml_disk_stash_reconstruct(t->stash, t->io));
        }
        // Comes after the write, because the changed nodes are dropped here without being saved.
        empty_caches(t);
        ml_cache_lib_destroy(t->leaf_cache);
        ml_cache_lib_destroy(t->internal_cache);
        t->leaf_cache = t->internal_cache = nullptr;
        if (t->stash != nullptr) ml_disk_stash_close(t->stash, t->io, log);
        t->stash = nullptr;
    }
    free_handle(t);
    return e;
}

ml_error_stack *bplustree_flush(bplustree_t *t, ml_log *log, uint64_t *bytes_on_disk) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    const uint64_t before = t->stash != nullptr ? t->stash->journal_number : 0;
    // Uses the same rule as the end of an operation, so in batched mode the call may leave changes
    // in memory. A batch that reached the journal counts as success here too.
    return committed(t, flush_internal(t, false, false, log, bytes_on_disk), before, log);
}

ml_error_stack *bplustree_reopen(bplustree_t *t, const char *journal_affinity, ml_log *log) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    // Cached nodes, changed ones included, are dropped unwritten, because the tree is read afresh
    // from its files.
    empty_caches(t);
    if (t->stash != nullptr) ml_disk_stash_close(t->stash, t->io, log);
    t->stash = nullptr;
    uint64_t before = t->h.modifications;
    ml_error_stack *e = open_files(t, journal_affinity, t->path.c_str(), log);
    if (e != nullptr) return e;
    // Keeps the count ahead of both the handle and the file: 20 in memory and 17 in the file give
    // 21. open_files uses these counts to see which file is newer, so a number already used must
    // not come back.
    t->h.modifications = std::max(before, t->h.modifications) + 1;
    t->clean = false;
    return nullptr;
}

void bplustree_close_files(bplustree_t *t, ml_log *log) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    // Nothing is written, and the node caches keep their contents. Without a stash, later changes
    // and lookups return the not-open error until bplustree_reopen succeeds.
    if (t->stash != nullptr) ml_disk_stash_close(t->stash, t->io, log);
    t->stash = nullptr;
}

void bplustree_delete_open_files(bplustree_t *t, ml_log *log) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    if (t->stash != nullptr) ml_disk_stash_close_delete(t->stash, t->io, log);
    t->stash = nullptr;
}

ml_error_stack *bplustree_rename(bplustree_t *t, const char *new_path, ml_log *log) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    ml_error_stack *e = bplustree_map_stash_error(ml_disk_stash_rename(t->stash, new_path, log));
    // bplustree_reopen opens the tree under this path, so it follows the file only once the rename
    // has succeeded.
    if (e == nullptr) t->path = new_path;
    return e;
}

ml_error_stack *bplustree_exists(const char *path, io_stat *st, bool *exists) {
    ml_error_stack *e = ml_disk_stash_exists(path, st, nullptr, exists);
    if (e != nullptr) ml_error_stack_set_code(e, BPLUSTREE_ERROR_READ);
    return e;
}

bool bplustree_files_absent(const char *path) { return ml_disk_stash_absent(path); }

ml_error_stack *bplustree_delete_files(const char *path) { return bplustree_map_stash_error(ml_disk_stash_delete(path)); }

ml_error_stack *bplustree_rename_files(const char *old_path, const char *new_path) {
    return bplustree_map_stash_error(ml_disk_stash_rename_files(old_path, new_path));
}

ml_error_stack *bplustree_replace_files(const char *source, const char *target) {
    return bplustree_map_stash_error(ml_disk_stash_replace_closed(source, target));
}

ml_error_stack *bplustree_get_file_size(const char *path, uint64_t *bytes) {
    return bplustree_map_stash_error(ml_disk_stash_get_file_size(path, bytes));
}

uint64_t bplustree_get_size(bplustree_t *t) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    return t->stash != nullptr ? ml_disk_stash_get_size(t->stash) : 0;
}

bool bplustree_is_open(bplustree_t *t) {
    if (t == nullptr) return false;
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    return t->stash != nullptr;
}

bool bplustree_is_unsettled(bplustree_t *t) {
    if (t == nullptr) return false;
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    // When a failed rollback has closed the files there is no stash left to ask, so the flag it
    // set gives the answer.
    return t->stash != nullptr ? t->stash->unsettled : t->closed_by_rollback;
}

ml_error_stack *bplustree_settle(bplustree_t *t) {
    if (t == nullptr) return nullptr;
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return nullptr;
    return bplustree_map_stash_error(ml_disk_stash_settle(t->stash, t->io));
}

void bplustree_get_statistics(bplustree_t *t, bplustree_statistics_t *out) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    statistics(t, out);
}

uint32_t bplustree_get_key_width(bplustree_t *t) {
    bplustree_check(t);
    return t->h.key_width;
}

uint32_t bplustree_get_user_data_length(bplustree_t *t) {
    bplustree_check(t);
    return t->h.user_length;
}

io_stat *bplustree_get_io_stat(bplustree_t *t) {
    bplustree_check(t);
    return t->io;
}

void bplustree_set_flush_mode(bplustree_t *t, uint32_t mode) {
    bplustree_check(t);
    ML_ASSERT(mode == BPLUSTREE_FLUSH_IMMEDIATE || mode == BPLUSTREE_FLUSH_BATCHED,
              "Invalid B+ tree flush mode");
    if (mode != BPLUSTREE_FLUSH_IMMEDIATE && mode != BPLUSTREE_FLUSH_BATCHED) return;
    ml_mutex_hold lock(&t->mutex);
    // The switch itself writes nothing; changes held back so far are judged by the new mode at the
    // next operation or flush.
    t->flush_mode = mode;
}

uint32_t bplustree_get_flush_mode(bplustree_t *t) {
    bplustree_check(t);
    return t->flush_mode;
}

void bplustree_empty_node_caches(bplustree_t *t, ml_log *log) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Information, "Emptying %s node caches.", t->display.c_str());
    for (ml_cache_lib *c : {t->leaf_cache, t->internal_cache}) {
        ml_cache_lib_iterator *it = ml_cache_lib_get_first_reference(c, 1, 1);
        while (void *p = ml_cache_lib_iterator_get_item(it)) {
            void *q = nullptr;
            // Dropping through the iterator also moves it on to the next entry, so the loop needs
            // no separate step. Nothing is written.
            ml_cache_lib_iterator_drop(it, &q);
            ML_ASSERT(q == p, "Inconsistent cache entry item.");
            auto *n = static_cast<bplustree_node *>(p);
            n->magic1 = 0;
            n->magic2 = 0;
            delete n;
        }
        ml_cache_lib_iterator_destroy(it);
    }
}

uint32_t bplustree_suggest_node_size(bplustree_t *t, uint32_t new_key_width,
                                     uint32_t new_user_length) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    ML_ASSERT(t->stash != nullptr, "B+ tree not open.");
    uint32_t S = t->stash != nullptr ? ml_disk_stash_get_block_size(t->stash) : 0;
    return bplustree_suggest_node_size(S, t->h.key_width, t->h.user_length, new_key_width,
                                       new_user_length);
}

ml_error_stack *bplustree_insert(bplustree_t *t, const void *key, uint32_t key_length,
                                 const void *user, uint32_t user_length, uint64_t value,
                                 ml_log *log, uint32_t *serial) {
    bplustree_check(t);
    ML_ASSERT(key != nullptr, "Can't insert NULL key value");
    // The length serves this check alone. The tree reads key_width bytes from key whatever is
    // passed here, so key must point to at least that many.
    ML_ASSERT(key_length == t->h.key_width, "Key length not the same as the B+ tree's.");
    ML_ASSERT(!(t->h.user_length > 0 && user == nullptr), "User data required, but is NULL!");
    ML_ASSERT(user_length == t->h.user_length, "User data length not the same as the B+ tree's.");
    ML_ASSERT(serial != nullptr, "Serial number pointer NULL.");
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    t->h.modifications++;
    t->clean = false;
    *serial = 0;
    ml_error_stack *e = insert_body(t, static_cast<const uint8_t *>(key), user, value, serial);
    if (e != nullptr) {
        ml_error_stack_set_code(e, BPLUSTREE_ERROR_WRITE);
        *serial = 0;
    }
    return finish_operation(t, e, false, log);
}

ml_error_stack *bplustree_delete(bplustree_t *t, const void *key, uint32_t key_length,
                                 uint32_t serial, ml_log *log, uint64_t *value) {
    bplustree_check(t);
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    ML_ASSERT(value != nullptr, "Value pointer NULL.");
    ml_mutex_hold lock(&t->mutex);
    *value = 0;
    if (t->stash == nullptr) return not_open();
    Found f;
    ml_error_stack *e = search(t, static_cast<const uint8_t *>(key), serial, false, &f);
    // A missing element is not an error: the call succeeds with value 0. Nothing has changed, so
    // neither a write nor a rollback is needed.
    if (e == nullptr && !f.exact) return nullptr;
    if (e == nullptr) e = delete_found(t, f, value);
    // No reference may remain when finish_operation runs, since a rollback frees changed nodes.
    f.leaf.release();
    if (e != nullptr) *value = 0;
    return finish_operation(t, e, false, log);
}

ml_error_stack *bplustree_update_user_data(bplustree_t *t, const void *key, uint32_t key_length,
                                           uint32_t serial, const void *user,
                                           uint32_t user_length, bool defer, ml_log *log) {
    bplustree_check(t);
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    ML_ASSERT(user_length == t->h.user_length, "User data not correct length.");
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    t->h.modifications++;
    t->clean = false;
    ml_error_stack *e;
    {
        // The inner block ends the life of f and its leaf reference before finish_operation is
        // called, which may drop the node.
        Found f;
        e = search(t, static_cast<const uint8_t *>(key), serial, false, &f);
        if (e == nullptr && !f.exact)
            e = ml_error_stack_create(BPLUSTREE_ERROR_NOT_FOUND,
                                      "Couldn't find element to update header in B+ tree.");
        if (e == nullptr) {
            if (user_length != 0) {
                const auto *u = static_cast<const uint8_t *>(user);
                f.leaf->elements[f.pos].user.assign(u, u + user_length);
            }
            // Key and serial number stay, so neither the order in the leaf nor an entry above it
            // changes, and marking the leaf is enough.
            node_mark_modified(f.leaf);
        }
    }
    return finish_operation(t, e, defer, log);
}

ml_error_stack *bplustree_update_value(bplustree_t *t, const void *key, uint32_t key_length,
                                      uint32_t serial, const void *user, uint32_t user_length,
                                      uint64_t expected, uint64_t value, bool defer,
                                      ml_log *log) {
    bplustree_check(t);
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    ML_ASSERT(user == nullptr || user_length == t->h.user_length, "User data not correct length.");
    ML_ASSERT(serial != 0, "Serial number 0.");
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    ml_error_stack *e = nullptr;
    {
        Found f;
        e = search(t, static_cast<const uint8_t *>(key), serial, false, &f);
        // The value must still be the one the caller expects, which catches a change made since
        // the caller read it. The function returns here directly, because nothing has been altered
        // and the rollback in finish_operation would discard changes still waiting in batched
        // mode.
        if (e == nullptr && (!f.exact || f.leaf->elements[f.pos].value != expected))
            return ml_error_stack_create(BPLUSTREE_ERROR_NOT_FOUND,
                                         "Couldn't find element to update in B+ tree.");
        if (e == nullptr) {
            t->h.modifications++;
            t->clean = false;
            bplustree_element &el = f.leaf->elements[f.pos];
            if (user != nullptr && user_length != 0) {
                const auto *u = static_cast<const uint8_t *>(user);
                el.user.assign(u, u + user_length);
            }
            el.value = value;
            node_mark_modified(f.leaf);
        }
    }
    return finish_operation(t, e, defer, log);
}

ml_error_stack *bplustree_replace(bplustree_t *t, const void *key, uint32_t key_length,
                                  uint32_t serial, uint64_t expected, const void *new_key,
                                  const void *user, uint32_t user_length, uint64_t value,
                                  ml_log *log, uint32_t *new_serial) {
    bplustree_check(t);
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    ML_ASSERT(new_key != nullptr, "Can't insert NULL key value");
    ML_ASSERT(!(t->h.user_length > 0 && user == nullptr), "User data required, but is NULL!");
    ML_ASSERT(user_length == t->h.user_length, "User data length not the same as the B+ tree's.");
    ML_ASSERT(serial != 0 && new_serial != nullptr, "Serial number 0 or its pointer NULL.");
    ml_mutex_hold lock(&t->mutex);
    *new_serial = 0;
    if (t->stash == nullptr) return not_open();
    Found f;
    ml_error_stack *e = search(t, static_cast<const uint8_t *>(key), serial, false, &f);
    if (e == nullptr && (!f.exact || f.leaf->elements[f.pos].value != expected))
        return ml_error_stack_create(BPLUSTREE_ERROR_NOT_FOUND,
                                     "Couldn't find element to replace in B+ tree.");
    // The removal and the insertion are one batch: one write, one journal.
    uint64_t old_value = 0;
    if (e == nullptr) e = delete_found(t, f, &old_value);
    f.leaf.release();
    if (e == nullptr) {
        // The new element may land in another leaf, or in a new root if the removal emptied the
        // tree. Its serial number is worked out after the removal: replacing number 2 of a key
        // that has 1 and 2 by the same key gives 2 again. If this step fails, the rollback brings
        // the old element back as well.
        e = insert_body(t, static_cast<const uint8_t *>(new_key), user, value, new_serial);
        if (e != nullptr) ml_error_stack_set_code(e, BPLUSTREE_ERROR_WRITE);
    }
    if (e != nullptr) *new_serial = 0;
    return finish_operation(t, e, false, log);
}

ml_error_stack *bplustree_lookup(bplustree_t *t, const void *key, uint32_t key_length,
                                 ml_log *, uint32_t *serial, uint64_t *value, void *user,
                                 uint32_t user_length, bool *found) {
    bplustree_check(t);
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    ML_ASSERT(user == nullptr || user_length == t->h.user_length, "Header not correct length.");
    ml_mutex_hold lock(&t->mutex);
    *found = false;
    if (t->stash == nullptr) return not_open();
    const bplustree_header &h = t->h;
    if (h.depth == 0) return nullptr;
    const auto *k = static_cast<const uint8_t *>(key);
    uint32_t K = h.key_width;
    uint64_t index = h.root;
    bplustree_node *n = nullptr;
    for (uint32_t level = h.depth; level >= 1; level--) {
        // Nodes are looked at without taking references: nothing is changed, and a node is done
        // with before the next one is fetched.
        ml_error_stack *e = node_peek(t, level, index, &n);
        if (e != nullptr) return e;
        if (n == nullptr) return corrupt("B+ Tree internal element names node 0.");
        if (n->elements.empty()) return corrupt("Internal node with no elements.");
        // Serial number 0 leads to the first element of the key, the one with the lowest number.
        size_t i = lower_bound(n, k, 0, K);
        if (level == 1) {
            // A key that is not there is no error; found simply stays false and the other results
            // are not touched.
            if (i == n->elements.size() || memcmp(n->elements[i].key.data(), k, K) != 0)
                return nullptr;
            const bplustree_element &el = n->elements[i];
            *found = true;
            if (serial != nullptr) *serial = el.serial;
            if (value != nullptr) *value = el.value;
            if (user != nullptr && user_length != 0) memcpy(user, el.user.data(), user_length);
            return nullptr;
        }
        if (i == n->elements.size()) i--;
        index = n->elements[i].value;
    }
    return nullptr;
}

ml_error_stack *bplustree_lookup_value(bplustree_t *t, const void *key, uint32_t key_length,
                                       ml_log *log, uint64_t *value, bool *found) {
    return bplustree_lookup(t, key, key_length, log, nullptr, value, nullptr, 0, found);
}

ml_error_stack *bplustree_get_last_key(bplustree_t *t, ml_log *, std::vector<uint8_t> *key,
                                       bool *has_key) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    key->clear();
    *has_key = false;
    if (t->stash == nullptr) return not_open();
    if (t->h.depth == 0) return nullptr;
    NodeRef root;
    ml_error_stack *e = node_get(t, t->h.depth, t->h.root, &root);
    if (e != nullptr) return e;
    if (!root || root->elements.empty()) return nullptr;
    // An entry repeats the last key of its child, so the last key in the root is the largest in
    // the tree and no descent is needed. The same holds when the root is a leaf.
    const bplustree_key &last = root->elements.back().key;
    key->assign(last.data(), last.data() + last.size());
    *has_key = true;
    return nullptr;
}

ml_error_stack *bplustree_count_elements(bplustree_t *t, ml_log *, uint64_t *count) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    *count = 0;
    if (t->stash == nullptr) return not_open();
    // The count comes from a walk over the leaves, so its cost grows with the tree, and the mutex
    // is held for the whole walk.
    return count_leaves(t, count);
}
