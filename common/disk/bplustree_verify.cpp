// B+ tree verification (every level walked, every node and link checked),
// rebuild (bulk load of an empty tree from another, half-filled leaves and
// internal layers built bottom-up), the dump and the attachment of one node
// to a quarantine event. Walks along a level stop after as many steps as
// the stash has blocks, so a cycle in stored links is corruption.
#include <inttypes.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/containers/ml_quarantine.h"
#include "common/disk/bplustree.h"
#include "common/disk/bplustree_internal.h"
#include "common/disk/ml_disk_stash.h"
#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/o_stream.h"

using namespace bplustree_detail;

namespace {

ml_error_stack *corrupt(const char *text) { return bplustree_corruption_error(text); }

ml_error_stack *cycle() { return corrupt("B+ Tree level has a cycle."); }

// Gives an error from a progress check the "stopped" code, so a caller can tell an interrupted run
// from corruption. Null passes through, which lets the check be wrapped directly.
ml_error_stack *stopped(ml_error_stack *e) {
    if (e != nullptr) ml_error_stack_set_code(e, BPLUSTREE_ERROR_STOPPED);
    return e;
}

// Checks one node against its parent element and its left neighbour. The caller must go left to
// right and pass the previous node of the level as `left`, null for the leftmost. The root has
// neither parent nor `pe`; `parent` is read when `pe` is given, so the two go together.
ml_error_stack *verify_links(bplustree_t *t, const bplustree_node *n, const bplustree_node *parent,
                             const bplustree_element *pe, const bplustree_node *left) {
    node_check(t, n, ML_CHECK_NORMAL);
    ml_error_stack *e = bplustree_node_verify_light(&t->h, n, true, t->rebuild_mode);
    if (e != nullptr) return e;
    if (pe != nullptr) {
        // Levels count up from the leaves at 1, so a leaf must hang below a node of level 2.
        if (n->level + 1 != parent->level)
            return corrupt("B+ Tree child node level inconsistent with parent.");
        // A parent element carries the largest key of its child: a child holding 3, 5, 9 needs a
        // parent element with key 9. Emptiness is tested first because `back()` on an empty vector
        // is undefined.
        if (n->elements.empty() ||
            memcmp(n->elements.back().key.data(), pe->key.data(), t->h.key_width) != 0)
            return corrupt("B+ Tree child node key inconsistent.");
        // Equal keys are told apart by their serial, so a matching key alone doesn't prove that
        // the parent element is current.
        if (n->elements.back().serial != pe->serial)
            return corrupt("B+ Tree child node serial number inconsistent.");
    }
    // An internal node with fewer than two children skips the link checks and is reported by the
    // test at the end instead.
    if (n->level == 1 || n->elements.size() > 1) {
        if (left == nullptr) {
            if (n->left != 0) return corrupt("Node's left neighbor not found.");
        } else {
            if (left->right != n->index)
                return corrupt("Left node pointer doesn't point to correct index.");
            // `left->right` is known to be this node here, so equality means that the left
            // neighbour has this node on both sides, a loop of two.
            if (left->right == left->left) return corrupt("Left node circular reference.");
            if (n->left != left->index)
                return corrupt("Right node pointer doesn't point to correct index.");
            if (n->left == n->right) return corrupt("Right node circular reference.");
        }
    }
    if (n->level > 1 && n->elements.size() < 2)
        return corrupt("B+ Tree root internal node with less than 2 children.");
    return nullptr;
}

// Goes down from the root, one level of parents at a time, and fetches the children through the
// parent elements. That order is compared with the sibling links, so both ways of reaching a node
// must agree. On an error `count` may hold a partial sum, which bplustree_verify sets back to
// zero.
ml_error_stack *verify_walk(bplustree_t *t, ml_progress *progress, uint64_t *count) {
    *count = 0;
    // Depth zero is an empty tree, which verifies with a count of zero.
    if (t->h.depth == 0) return nullptr;
    NodeRef root;
    ml_error_stack *e = node_get(t, t->h.depth, t->h.root, &root);
    if (e != nullptr) return e;
    if (!root) return corrupt("B+ tree not empty with no root node.");
    e = verify_links(t, root.node, nullptr, nullptr, nullptr);
    if (e != nullptr) return e;
    // A root that is itself a leaf has no parent level to walk, so its elements are counted here.
    if (root->level == 1) {
        *count = root->elements.size();
        return nullptr;
    }
    uint64_t limit = walk_limit(t);
    uint32_t level = root->level;
    // The index is enough to go on with: the loop fetches the root again as the first parent.
    uint64_t first = root->index;
    root.release();
    while (level > 1) {
        NodeRef parent;
        e = node_get(t, level, first, &parent);
        if (e != nullptr) return e;
        if (!parent || parent->elements.empty()) return corrupt("B+ Tree node with no elements.");
        uint32_t child_level = level - 1;
        // Takes the index of the first child met, which is where the next pass starts one level
        // down.
        first = 0;
        // Declared outside the loop over parents, so the last child of one parent is still at hand
        // as left neighbour of the first child of the next.
        NodeRef prev;
        uint64_t steps = 0;
        while (parent) {
            // Right links that lead back to an earlier parent would keep this loop going for good;
            // the limit turns that into an error.
            if (++steps > limit) return cycle();
            for (size_t i = 0; i < parent->elements.size(); i++) {
                // Progress advances by one per parent element, thus per child checked. A stop
                // request leaves through the same error path as corruption.
                if (progress != nullptr) {
                    e = stopped(ml_progress_add_check(progress, 1));
                    if (e != nullptr) return e;
                }
                const bplustree_element &pe = parent->elements[i];
                NodeRef child;
                e = node_get(t, child_level, pe.value, &child);
                if (e != nullptr) return e;
                if (!child) return corrupt("Element does not point to node.");
                e = verify_links(t, child.node, parent.node, &pe, prev ? prev.node : nullptr);
                if (e != nullptr) return e;
                // Internal elements are pointers, not data, so the count grows just while the
                // children are leaves.
                if (child_level == 1) *count += child->elements.size();
                if (first == 0) first = child->index;
                prev = std::move(child);
            }
            NodeRef next;
            e = node_get(t, level, parent->right, &next);
            if (e != nullptr) return e;
            parent = std::move(next);
        }
        if (!prev) return corrupt("B+ Tree couldn't find right most node.");
        // A right link is otherwise compared when the next child arrives. The last child has no
        // successor, so a link left on it would lead to a node that no parent refers to.
        if (prev->right != 0) return corrupt("B+ Tree node has orphan right sibling.");
        level = child_level;
    }
    return nullptr;
}

// Appends one element to a tree being rebuilt.
ml_error_stack *append(bplustree_t *t, const bplustree_element &el, ml_log *log) {
    ML_ASSERT(t->rebuild_mode, "Tree is not in rebuild mode.");
    // Counted and marked unclean before any node is touched, so a failure further down still
    // leaves the tree flagged as changed.
    t->h.modifications++;
    t->clean = false;
    ml_error_stack *e;
    // The rebuild leaf is the rightmost leaf so far and takes the new element; zero means that
    // nothing has been appended yet.
    if (t->rebuild_leaf != 0) {
        NodeRef cur;
        e = node_get(t, 1, t->rebuild_leaf, &cur);
        if (e != nullptr) return e;
        ML_ASSERT(cur && !cur->elements.empty(), "There should have been at least one element.");
        if (!cur || cur->elements.empty()) return corrupt("There should have been at least one element.");
        ML_ASSERT(cur->level == 1, "Non-leaf element found");
        const bplustree_element &last = cur->elements.back();
        // Input must rise by key bytes, then by serial. After (k, 5) another (k, 5) is accepted,
        // while (k, 4) is out of order.
        int c = memcmp(last.key.data(), el.key.data(), t->h.key_width);
        ML_ASSERT(c <= 0, "Attempting to add out of order key.");
        ML_ASSERT(!(c == 0 && last.serial > el.serial), "Attempting to add out of order serial.");
        // Leaves are filled to half so that later inserts find room. With a leaf order of 100 a
        // leaf takes 50 elements and the 51st starts a new one.
        if (cur->elements.size() < t->h.leaf_order / 2) {
            cur->elements.push_back(el);
            node_mark_modified(cur);
            return nullptr;
        }
        NodeRef w;
        e = node_create_new(t, 1, &w);
        if (e != nullptr) return e;
        w->elements.push_back(el);
        // The siblings are linked in both directions, and the old leaf is marked again because its
        // right link has changed too.
        w->left = cur->index;
        cur->right = w->index;
        node_mark_modified(cur);
        node_mark_modified(w);
        t->rebuild_leaf = w->index;
        // Both references are given up first, so the flush runs with no node held by this
        // function. It is requested once per new leaf rather than per element.
        cur.release();
        w.release();
        return flush_internal(t, false, false, log, nullptr);
    }
    NodeRef first;
    e = node_create_new(t, 1, &first);
    if (e != nullptr) return e;
    first->elements.push_back(el);
    t->rebuild_leaf = first->index;
    // Remembers the leftmost leaf, from which finish_rebuild starts to build the upper layers.
    t->h.leaf_index = first->index;
    return nullptr;
}

// Writes the modified nodes when the internal cache runs short of room.
ml_error_stack *make_room(bplustree_t *t, ml_log *log) {
    ml_cache_lib *c = t->internal_cache;
    // The locked entries of the two caches serve as the number of modified nodes waiting to be
    // written.
    uint64_t modified = ml_cache_lib_get_locked_count(c) + ml_cache_lib_get_locked_count(t->leaf_cache);
    // Keeps a margin of three entries in the internal cache: with a maximum of 100, nodes are
    // written once 97 are locked. A journal that is nearly full forces the write earlier.
    if (ml_cache_lib_get_locked_count(c) + 3 < ml_cache_lib_get_max_size(c) &&
        !journal_nearly_full(t, modified))
        return nullptr;
    return write_nodes(t, false, log);
}

// Builds the layers above the leaves and sets the root.
ml_error_stack *finish_rebuild(bplustree_t *t, ml_log *log) {
    ml_error_stack *e;
    if (t->rebuild_leaf != 0) {
        NodeRef cur;
        e = node_get(t, 1, t->rebuild_leaf, &cur);
        if (e != nullptr) return e;
        // The last leaf holds whatever was left over. With a leaf order of 100, a last leaf of 12
        // joins its left neighbour of 50 and the 62 fit in one node. A lone leaf has no left
        // neighbour and may stay small.
        if (cur && cur->elements.size() < t->h.leaf_order / 2 && cur->left != 0) {
            e = merge_into_left(t, cur);
            if (e != nullptr) return e;
        }
    }
    t->rebuild_leaf = 0;
    // No leaf was ever created because the source had no elements; the tree stays empty and this
    // counts as success.
    if (t->h.leaf_index == 0) {
        t->rebuild_mode = false;
        return nullptr;
    }
    uint64_t limit = walk_limit(t);
    uint64_t first = t->h.leaf_index;
    uint32_t level = 1;
    // Half the internal order, rounded up: 7 gives 4, and so does 8.
    uint32_t minimum = (t->h.internal_order + 1) / 2;
    // Each pass puts one layer of parents over the current level and ends when a level has a
    // single node, the root. With order 8 and 10 leaves, the parents get 4, 4 and 2 children, the
    // last two become one node of 6, and a root with 2 children goes on top: depth 3. A single
    // leaf leaves at once with depth 1.
    for (;;) {
        NodeRef n;
        e = node_get(t, level, first, &n);
        if (e != nullptr) return e;
        if (!n) return corrupt("Element does not point to node.");
        if (n->right == 0) break;
        NodeRef p;
        e = node_create_new(t, level + 1, &p);
        if (e != nullptr) return e;
        // Kept because `p` moves right along the layer. The merge after the loop requires a left
        // neighbour, so it doesn't apply to this first parent.
        uint64_t first_parent = p->index;
        uint64_t steps = 0;
        while (n) {
            if (++steps > limit) return cycle();
            if (n->elements.empty()) return corrupt("B+ Tree node with no elements.");
            if (p->elements.size() >= minimum) {
                // Room is made before the next parent is created, since one long layer could
                // otherwise fill the cache with modified nodes.
                e = make_room(t, log);
                if (e != nullptr) return e;
                NodeRef q;
                e = node_create_new(t, level + 1, &q);
                if (e != nullptr) return e;
                // Both links must be set before `p` moves on, as the old parent isn't visited
                // again in this pass.
                p->right = q->index;
                q->left = p->index;
                node_mark_modified(p);
                p = std::move(q);
            }
            // Copies the key and serial of the child's last element, the very pair that
            // verify_links compares later. Children must therefore be complete before their parent
            // layer is built.
            bplustree_element pe;
            pe.key = n->elements.back().key;
            pe.prefix = n->elements.back().prefix;
            pe.serial = n->elements.back().serial;
            pe.value = n->index;
            p->elements.push_back(std::move(pe));
            node_mark_modified(p);
            NodeRef next;
            e = node_get(t, level, n->right, &next);
            if (e != nullptr) return e;
            n = std::move(next);
        }
        // A short last parent is merged to the left. If it is the sole node of the layer it
        // becomes the root, where fewer children are allowed.
        if (p->elements.size() < minimum && p->left != 0) {
            e = merge_into_left(t, p);
            if (e != nullptr) return e;
        }
        first = first_parent;
        level++;
    }
    t->h.leaf_index = 0;
    t->h.root = first;
    t->h.leaf_index = first;
    t->h.depth = level;
    t->rebuild_mode = false;
    // The finished tree is flushed in immediate mode whatever mode is set. The old mode is put
    // back before the result is returned, so a failed flush doesn't change it for later callers.
    uint32_t mode = t->flush_mode;
    t->flush_mode = BPLUSTREE_FLUSH_IMMEDIATE;
    e = flush_internal(t, false, false, log, nullptr);
    t->flush_mode = mode;
    return e;
}

// Prints the tree level by level, following the first child down and the right links across. It
// returns nothing: an error ends the walk and is printed as the last line of the dump.
void dump_nodes(bplustree_t *t, o_stream *out) {
    if (t->h.depth == 0) return;
    uint64_t limit = walk_limit(t);
    NodeRef first;
    ml_error_stack *e = node_get(t, t->h.depth, t->h.root, &first);
    for (uint32_t level = t->h.depth; e == nullptr && first && level >= 1; level--) {
        NodeRef n = std::move(first);
        NodeRef next_first;
        uint64_t steps = 0;
        bool head = true;
        while (n && e == nullptr) {
            if (++steps > limit) {
                e = cycle();
                break;
            }
            ML_ASSERT(!n->elements.empty(), "Empty B+ tree node detected.");
            if (n->elements.empty()) return;
            uint32_t order = order_for_level(t, level);
            // Fill in whole percent, rounded down: 50 elements at an order of 64 print as 78.
            uint32_t full = static_cast<uint32_t>(n->elements.size() * 100 / order);
            ML_ASSERT(full <= 100, "Node cannot be more than 100%% full.");
            os_printf(out, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", level,
                      (unsigned long)n->index, n->modified ? 'Y' : 'N', n->on_disk ? 'Y' : 'N',
                      static_cast<uint32_t>(n->elements.size()),
                      std::max(n->slots_used, static_cast<uint32_t>(n->elements.size())), full,
                      (unsigned long)n->left, (unsigned long)n->right);
            // The leftmost node of a level supplies the start of the next one through its first
            // element; leaves have no children to follow.
            if (head && level > 1) {
                uint64_t child = n->elements.front().value;
                ML_ASSERT(child != 0, "Element does not point to node.");
                e = node_get(t, level - 1, child, &next_first);
            }
            head = false;
            NodeRef next;
            // If fetching the child failed, `next` stays empty and the loop ends with the first
            // error kept.
            if (e == nullptr) e = node_get(t, level, n->right, &next);
            n = std::move(next);
        }
        first = std::move(next_first);
    }
    if (e != nullptr) {
        os_printf(out, "%s\n", ml_error_stack_text(e, 1));
        // The error isn't passed on to the caller, so it has to be destroyed here once its text is
        // printed.
        ml_error_stack_destroy(e);
    }
}

}  // namespace

// Holds the tree's mutex for the whole walk, so the links can't change between two nodes being
// compared. On failure `count` is zero, not a partial sum.
ml_error_stack *bplustree_verify(bplustree_t *t, ml_log *log, uint64_t *count) {
    bplustree_check(t);
    *count = 0;
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    // Used as the total of the progress display; the verification result doesn't depend on it. The
    // test keeps the subtraction from going below zero.
    uint64_t total = t->h.max_levels > 0 ? (t->h.max_levels - 1) * t->h.internal_order : 0;
    ml_progress *p = ml_progress_create_printf(log, total, nullptr, "Verifying %s", t->display.c_str());
    ml_progress_start(p);
    ml_error_stack *e = verify_walk(t, p, count);
    ml_progress_finish(p, e);
    ml_progress_destroy(p);
    if (e != nullptr) *count = 0;
    return e;
}

// Copies the elements of `source` in forward order into an empty, open `destination`, which gives
// append the rising order it demands. Key widths must match and the user data may grow but not
// shrink. `convert`, if given, produces the new user data; otherwise the old bytes are copied.
ml_error_stack *bplustree_rebuild(bplustree_t *source, bplustree_t *destination, ml_log *log,
                                  const char *description, bplustree_convert_fn convert) {
    bplustree_check(source);
    bplustree_check(destination);
    bplustree_t *d = destination;
    ML_ASSERT(source->h.key_width == d->h.key_width, "Key widths in trees do not match.");
    ML_ASSERT(d->h.user_length >= source->h.user_length,
              "User data space too small in destination tree.");
    {
        ml_mutex_hold lock(&d->mutex);
        ML_ASSERT(!d->rebuild_mode, "Tree is already in rebuild mode.");
        ML_ASSERT(d->h.depth == 0, "Tree is not empty.");
        if (d->stash == nullptr) return not_open();
        d->rebuild_mode = true;
        d->rebuild_leaf = 0;
    }
    bplustree_iterator_t *it = nullptr;
    ml_error_stack *e = bplustree_iterator_create(source, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD,
                                                  nullptr, 0, log, &it);
    // Exactly one of the two must be set: an iterator on success or an error without one.
    ML_ASSERT((e == nullptr) != (it == nullptr),
              "Inconsistent error stack and iterator pointers returned.");
    uint64_t count = 0;
    // The count sets the progress total; the copy loop itself runs until the iterator reaches its
    // end.
    if (e == nullptr) e = bplustree_count_elements(source, log, &count);
    ml_progress *p = ml_progress_create(log, description != nullptr ? description : "", count,
                                        nullptr);
    ml_progress_start(p);
    uint64_t start = dt_monotonic_us();
    uint32_t U = d->h.user_length, SU = source->h.user_length;
    bplustree_element el;
    uint64_t done = 0;
    while (e == nullptr && !bplustree_iterator_is_at_end(it)) {
        bplustree_set_key(&el, it->key.data(), static_cast<uint32_t>(it->key.size()));
        el.serial = it->serial;
        el.value = it->value;
        // Zeroed for each element because `el` is reused. When 4 bytes are copied into a length of
        // 8, bytes 4 to 7 are zero rather than left from the previous element.
        el.user.assign(U, 0);
        if (convert != nullptr) {
            e = convert(it->user.data(), SU, el.user.data(), U, log);
        } else if (SU != 0) {
            memcpy(el.user.data(), it->user.data(), SU);
        }
        if (e == nullptr) {
            // The destination is locked per element, not across the loop, so other users of its
            // mutex can get in between.
            ml_mutex_hold lock(&d->mutex);
            e = append(d, el, log);
        }
        if (e == nullptr) e = bplustree_iterator_next(it, log);
        if (e == nullptr) e = stopped(ml_progress_add_check(p, 1));
        done++;
    }
    // The upper layers are built just when every element was appended; a stop or an error skips
    // this step.
    if (e == nullptr) {
        ml_mutex_hold lock(&d->mutex);
        e = finish_rebuild(d, log);
    }
    ml_progress_finish(p, e);
    ml_progress_destroy(p);
    if (e == nullptr && log != nullptr) {
        double seconds = (dt_monotonic_us() - start) / 1e6;
        // The floor avoids dividing by zero on a very short run: 500 elements in no measurable
        // time are logged as 500000 per second.
        if (seconds < 0.001) seconds = 0.001;
        ML_LOG(log, ml_log_level::Debug, "Upgraded %lu elements in %.3f seconds (%.3f elements/second).",
               (unsigned long)done, seconds, done / seconds);
    }
    bplustree_iterator_destroy(it);
    return e;
}

// Prints the settings and statistics and, if `node_list` is set, a line per node. An error while
// counting the leaves returns before anything is printed; one met in the node list shows up in the
// text, and the result is still null.
ml_error_stack *bplustree_dump(bplustree_t *t, ml_log *, o_stream *out, bool node_list) {
    bplustree_check(t);
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    uint64_t count = 0;
    ml_error_stack *e = count_leaves(t, &count);
    if (e != nullptr) return e;
    bplustree_statistics_t s;
    statistics(t, &s);
    os_printf(out,
              "Internal Order:                       %u\n"
              "Leaf Order:                           %u\n"
              "Leaf Element count:                   %lu\n"
              "Clean:                                %s\n"
              "Key Width (bytes):                    %u\n"
              "User Data Length (bytes):             %u\n"
              "On-disk Size (bytes):                 %lu\n"
              "B+ Tree Depth (Level):                %u\n"
              "Maximum Node Cache Memory (bytes):    %lu\n"
              "Current Node Cache Memory (bytes):    %lu\n"
              "Maximum Journal Cache Memory (bytes): %lu\n"
              "Current Journal Cache Memory (bytes): %lu\n"
              "Leaf Node Cache Hit Count:            %lu\n"
              "Leaf Node Cache Miss Count:           %lu\n"
              "Leaf Node Cache Churn Count:          %lu\n"
              "Internal Node Cache Hit Count:        %lu\n"
              "Internal Node Cache Miss Count:       %lu\n"
              "Internal Node Cache Churn Count:      %lu\n",
              t->h.internal_order, t->h.leaf_order, (unsigned long)count,
              t->clean ? "CLEAN" : "UNCLEAN", t->h.key_width, t->h.user_length,
              (unsigned long)ml_disk_stash_get_size(t->stash), t->h.depth,
              (unsigned long)s.max_node_cache_memory, (unsigned long)s.node_cache_memory,
              (unsigned long)s.max_journal_cache_memory, (unsigned long)s.journal_cache_memory,
              (unsigned long)s.leaf_hits, (unsigned long)s.leaf_misses,
              (unsigned long)s.leaf_churns, (unsigned long)s.internal_hits,
              (unsigned long)s.internal_misses, (unsigned long)s.internal_churns);
    if (!node_list) return nullptr;
    os_printf(out, "%s",
              "\nB+ TREE NODE LIST\n-----------------\n\nLeaf nodes in the B+ tree are stored at "
              "level one. Higher levels\nrepresent internal nodes of the tree. Nodes at each "
              "level are\ndisplayed in increasing key order.\n\n");
    os_printf(out, "%s",
              "Node   Node             On    Element   Total           Left      Right\n"
              "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n"
              "--------------------------------------------------------------------------\n");
    dump_nodes(t, out);
    return nullptr;
}

// Attaches the leaf holding the given key and serial to the event, as one block of bytes with a
// description. The outputs are reset at the start and filled in after the attachment has
// succeeded, so `found` stays false if attaching fails.
ml_error_stack *bplustree_attach_node(ml_quarantine_event *event, bplustree_t *t,
                                      const void *key, uint32_t key_length, uint32_t serial,
                                      std::vector<uint8_t> *user, bool *found, ml_log *log) {
    bplustree_check(t);
    ML_ASSERT(user != nullptr, "Output pointer error.");
    ML_ASSERT(key_length == t->h.key_width, "Key not correct length.");
    if (user == nullptr) return not_open();
    user->clear();
    if (found != nullptr) *found = false;
    ml_mutex_hold lock(&t->mutex);
    if (t->stash == nullptr) return not_open();
    Found f;
    const auto *k = static_cast<const uint8_t *>(key);
    ml_error_stack *e = search(t, k, serial, false, &f);
    if (e != nullptr) return e;
    std::string description = "B+ tree node containing key (" + hex(k, key_length) +
                              "), serial " + std::to_string(serial) + ". ";
    uint32_t S = ml_disk_stash_get_block_size(t->stash);
    // Zero-filled, so a text shorter than the block is followed by zeros in the attachment.
    std::vector<uint8_t> buffer(S);
    if (f.exact) {
        // The fixed text has 28 characters and a 64-bit index at most 20 digits, so 64 bytes are
        // enough with the terminator.
        char tail[64];
        snprintf(tail, sizeof tail, "Taken from disk stash index %lu.", (unsigned long)f.leaf->index);
        description += tail;
        // The block is built from the node in memory, so it shows the leaf as the search saw it.
        bplustree_node_serialise(&t->h, f.leaf.node, buffer.data(), S);
    } else {
        description += "B+ tree node not found while searching.";
        // A miss is attached too, with the description itself as content, cut to the block size if
        // it is longer.
        memcpy(buffer.data(), description.data(), std::min<size_t>(S, description.size()));
    }
    e = ml_quarantine_event_attach(event, log, nullptr, description.c_str(), buffer.data(), S);
    if (e == nullptr && f.exact) {
        *user = f.leaf->elements[f.pos].user;
        if (found != nullptr) *found = true;
    }
    return e;
}
