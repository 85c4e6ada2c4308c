// The index tree and index_tree.dat (see the header for the invariants).
#include "blockpool/store/index/bp_index_tree.h"

#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>
#include <utility>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_mask.h"
#include "blockpool/store/index/bp_index_wrap.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_random.h"
#include "common/transforms/sf_md5.h"

namespace {

using Node = bp_index_tree_node;

// A record is a tag byte, a 32-bit cycle number and a 32-bit entry count, so 1 + 4 + 4 = 9 bytes.
// Branches take the same space, with the last eight bytes zero.
constexpr uint64_t kRecord = 9;
// The header is 8 bytes, the cycle count and then the node count, and the MD5 digest at the end is
// 16. A tree of two cycles has three nodes and takes 3 * 9 + 24 = 51 bytes.
constexpr uint64_t kOverhead = 24;  // header and digest
// The largest file that can hold a tree of 2^32 - 1 cycles.
constexpr uint64_t kMaxNodes = 2ull * 0xFFFFFFFFull - 1;

// The position must stay below 64, since a wider shift is undefined. Callers that could pass 64
// test for it first.
inline uint64_t bit(uint32_t position) { return 1ull << position; }

// The most entries one cycle can hold. Entry counts are clamped to it, and the split thresholds
// are percentages of it.
uint64_t capacity(const bp_settings_t *settings) {
    return uint64_t{bp_cycle_buckets_per_cycle(settings)} * BP_CYCLE_BUCKET_ENTRIES;
}

// A leaf's split threshold is drawn from its cycle number when first asked
// for: seeding the generator costs microseconds, which a tree of many
// thousand cycles would pay at every read.
constexpr uint64_t kThresholdUnset = UINT64_MAX;

// The leaf starts with an unset threshold, so creating it draws nothing. It is not yet known to
// the cycle array: the caller stores the pointer in tree->cycles.
Node *new_leaf(const bp_settings_t *, uint32_t cycle, uint64_t entries, uint32_t bits, uint64_t mask) {
    return new Node{true, nullptr, nullptr, cycle, entries, kThresholdUnset, bits, mask};
}

// Draws on first use and keeps the result in the node. This writes to the node even when the
// caller holds a const tree, so two readers of the same leaf are not free of writes.
uint64_t threshold_of(const bp_settings_t *settings, Node *n) {
    if (n->split_threshold == kThresholdUnset) n->split_threshold = bp_index_tree_threshold(settings, n->cycle);
    return n->split_threshold;
}

// Both children are null here, and a finished tree needs both set. In between, only code that
// copes with null children may walk it.
Node *new_branch() { return new Node{false, nullptr, nullptr, BP_INDEX_TREE_NO_CYCLE, 0, 0, 0, 0}; }

// Turns a leaf into a branch in place, so the pointer its parent holds stays good. The fields are
// reset to the values check_node() expects of a branch. The children and the tree->cycles slot are
// left to the caller.
void make_branch(Node *n) {
    n->leaf = false;
    n->cycle = BP_INDEX_TREE_NO_CYCLE;
    n->entries = 0;
    n->split_threshold = 0;
    n->mask_bits = 0;
    n->mask = 0;
}

void free_nodes(Node *n) {
    // Iterative, so a deep tree cannot exhaust the stack.
    std::vector<Node *> stack;
    if (n != nullptr) stack.push_back(n);
    while (!stack.empty()) {
        Node *x = stack.back();
        stack.pop_back();
        if (x->left != nullptr) stack.push_back(x->left);
        if (x->right != nullptr) stack.push_back(x->right);
        delete x;
    }
}

// Frees the nodes before the array that points at them is emptied. file_size is kept, because it
// describes the file on disk and not the nodes in memory. A depth of 0 makes is_deepest() measure
// afresh.
void clear(bp_index_tree *tree) {
    free_nodes(tree->top);
    tree->top = nullptr;
    tree->cycles.clear();
    tree->cycle_count = 0;
    tree->node_count = 0;
    tree->depth = 0;
}

// Counts what is really linked, and copes with missing children. That makes it fit for use where
// node_count is an estimate, as it is after bp_index_tree_insert_cycle().
uint64_t count_nodes(const Node *n) {
    uint64_t total = 0;
    std::vector<const Node *> stack;
    if (n != nullptr) stack.push_back(n);
    while (!stack.empty()) {
        const Node *x = stack.back();
        stack.pop_back();
        total++;
        if (x->left != nullptr) stack.push_back(x->left);
        if (x->right != nullptr) stack.push_back(x->right);
    }
    return total;
}

// The leaf of a cycle number, or NULL after an assertion.
Node *leaf_of(const bp_index_tree *tree, uint32_t cycle) {
    // Both bounds are tested, so a cycle_count that has drifted from the array size cannot lead to
    // a read past its end.
    if (cycle == BP_INDEX_TREE_NO_CYCLE || cycle >= tree->cycle_count || cycle >= tree->cycles.size()) {
        ML_FAIL("Illegal cycle number.");
        return nullptr;
    }
    Node *n = tree->cycles[cycle];
    if (n == nullptr) {
        ML_FAIL("Node is NULL");
        return nullptr;
    }
    // A leaf must carry the number of the slot that points to it. This catches a slot left behind
    // when a node was renumbered or became a branch.
    if (!n->leaf || n->cycle != cycle) {
        ML_FAIL("Found wrong node!");
        return nullptr;
    }
    return n;
}

// The owner walk: the leaf reached by key and its depth + 1.
Node *walk(const bp_index_tree *tree, uint64_t key, uint32_t *steps) {
    Node *n = tree->top;
    uint32_t k = 1;
    while (n != nullptr) {
        // The test comes before the leaf test, so a leaf at depth 31 is reached with k = 32 and
        // accepted, while one at depth 32 is refused.
        if (k > 32) {
            ML_FAIL("Depth too deep!");
            return nullptr;
        }
        if (n->leaf) break;
        // Level k looks at key bit 64 - k, the top bit first, and a set bit goes left. A key whose
        // top bits are 10 goes left and then right.
        n = (key >> (64 - k)) & 1 ? n->left : n->right;
        k++;
    }
    // An empty tree or a missing child gives NULL without an assertion here.
    if (n == nullptr) return nullptr;
    // The path and the leaf's stored mask say the same thing twice. Comparing them finds a leaf
    // whose mask no longer fits its place in the tree.
    if (!bp_index_tree_is_owner(n->mask_bits, n->mask, key)) {
        ML_FAIL("This isn't the owner!");
        return nullptr;
    }
    if (steps != nullptr) *steps = k;
    return n;
}

// The parent of a leaf (NULL for the top node) and whether the leaf is its
// left child.
Node *parent_of(const bp_index_tree *tree, const Node *leaf, bool *is_left) {
    // Finds the parent by following the leaf's own mask from the top, as nodes hold no link
    // upwards. The mask must therefore still match the leaf's place. For the top node the loop
    // does not run and is_left is not written.
    Node *parent = nullptr;
    Node *n = tree->top;
    for (uint32_t k = 1; n != nullptr && n != leaf && k <= 32; k++) {
        parent = n;
        bool left = (leaf->mask >> (64 - k)) & 1;
        *is_left = left;
        n = left ? n->left : n->right;
    }
    return n == leaf ? parent : nullptr;
}

// The top node counts as 1, so the result compares directly with mask_bits + 1 of a leaf.
uint64_t height(const Node *n) {
    uint64_t best = 0;
    std::vector<std::pair<const Node *, uint64_t>> stack;
    if (n != nullptr) stack.emplace_back(n, 1);
    while (!stack.empty()) {
        auto [x, d] = stack.back();
        stack.pop_back();
        best = std::max(best, d);
        if (x->left != nullptr) stack.emplace_back(x->left, d + 1);
        if (x->right != nullptr) stack.emplace_back(x->right, d + 1);
    }
    return best;
}

// Reports each broken rule but does not stop at the first. The false result matters to
// bp_index_tree_check(), which then skips the node instead of following children that may be null.
bool check_node(const Node *n) {
    if (n == nullptr) {
        ML_FAIL("Index tree node is NULL.");
        return false;
    }
    bool ok = true;
    auto expect = [&ok](bool condition, const char *text) {
        if (!condition) {
            ML_FAIL("%s", text);
            ok = false;
        }
    };
    if (n->leaf) {
        expect(n->left == nullptr, "Leaf left node is not NULL.");
        expect(n->right == nullptr, "Leaf right node is not NULL.");
        expect(n->cycle != BP_INDEX_TREE_NO_CYCLE, "Leaf cycle number is invalid..");
        expect(n->mask_bits <= 32, "Leaf hash mask bits too high.");
    } else {
        expect(n->left != nullptr, "Branch left node is NULL.");
        expect(n->right != nullptr, "Branch right node is NULL.");
        expect(n->cycle == BP_INDEX_TREE_NO_CYCLE, "Branch cycle is not zero.");
        expect(n->entries == 0, "Branch entries is not zero.");
        expect(n->mask_bits == 0, "Branch hash mask bits is not zero.");
        expect(n->mask == 0, "Branch hash is not zero.");
    }
    return ok;
}

// Leaves of a subtree.
template <typename F>
void for_each_leaf(Node *n, F f) {
    std::vector<Node *> stack;
    if (n != nullptr) stack.push_back(n);
    while (!stack.empty()) {
        Node *x = stack.back();
        stack.pop_back();
        if (x->leaf) f(x);
        if (x->right != nullptr) stack.push_back(x->right);
        if (x->left != nullptr) stack.push_back(x->left);
    }
}

// Builds k leaves below a node at the given depth, and expects tree->cycles to be sized already.
// Numbers are handed out depth first, left before right. The smaller half goes left: for k = 3 the
// left child is one leaf at depth 1 and the right holds two at depth 2, five nodes together.
Node *build(bp_index_tree *tree, uint32_t k, uint32_t depth, uint64_t mask) {
    tree->node_count++;
    if (k == 1) {
        uint32_t number = tree->cycle_count++;
        Node *leaf = new_leaf(tree->settings, number, 0, depth, mask);
        tree->cycles[number] = leaf;
        return leaf;
    }
    Node *n = new_branch();
    // The left child's range has the next mask bit set and the right child's has it clear, which
    // is the same rule walk() follows.
    n->left = build(tree, k / 2, depth + 1, mask | bit(63 - depth));
    n->right = build(tree, k - k / 2, depth + 1, mask);
    return n;
}

// Removes the mask bit of a level from every leaf below n.
void drop_level(Node *n, uint32_t depth, std::set<uint32_t> *recorded) {
    // The bit that the branch at this depth decided. Bits above it stay, it is cut out, and the
    // bits below move up by one. With depth 1 and a three-bit mask of 101, the middle 0 goes and
    // the leaf is left with 11 and two bits.
    uint32_t p = 63 - depth;
    for_each_leaf(n, [&](Node *leaf) {
        if (leaf->mask_bits == 0) {
            ML_FAIL("Hash mask bits already zero.");
            return;
        }
        // With p at 63 there is nothing above the bit, and bit(64) would be an undefined shift, so
        // that case is handled apart.
        uint64_t high = p == 63 ? 0 : leaf->mask & ~((bit(p + 1)) - 1);
        uint64_t low = leaf->mask & (bit(p) - 1);
        leaf->mask = high | (low << 1);
        leaf->mask_bits--;
        // The leaf now covers a wider range of keys than its stored cycle was written for, so its
        // number is reported.
        recorded->insert(leaf->cycle);
    });
}

// Collapses, bottom-up, every branch with a single child.
Node *collapse(Node *n, uint32_t depth, std::set<uint32_t> *recorded) {
    if (n->leaf) return n;
    // Children are collapsed first, so deeper mask bits are removed before the one at this level
    // and the depths passed to drop_level() still point at the right bits.
    Node *l = n->left != nullptr ? collapse(n->left, depth + 1, recorded) : nullptr;
    Node *r = n->right != nullptr ? collapse(n->right, depth + 1, recorded) : nullptr;
    n->left = l;
    n->right = r;
    if (l == nullptr && r == nullptr) {
        // Only a leaf that gave up its number to a later insert of the same
        // number leaves an empty branch: it goes.
        delete n;
        return nullptr;
    }
    if (l != nullptr && r != nullptr) return n;
    // The single child moves up into the place of the branch. The caller must store the returned
    // pointer, because the old node is gone. Slots in tree->cycles stay good, as leaves are not
    // moved in memory.
    Node *child = l != nullptr ? l : r;
    delete n;
    drop_level(child, depth, recorded);
    return child;
}

}  // namespace

// Gives a split limit between two configured percentages of the capacity, so that leaves filling
// at the same rate do not all split together. With a capacity of 1000 and settings of 50 and 95,
// lo is 500, hi is 950 and the range drawn from has 451 values.
uint64_t bp_index_tree_threshold(const bp_settings_t *settings, uint32_t n) {
    uint64_t cap = capacity(settings);
    uint64_t lo = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD)) *
                  cap / 100;
    uint64_t hi = static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD)) *
                  cap / 100;
    // Settings in the wrong order would make hi - lo + 1 wrap around. Raising hi to lo leaves a
    // range of one value.
    if (hi < lo) hi = lo;
    ml_random r;
    // The seed depends on the cycle number alone, so under the same settings a number gets the
    // same threshold again after a reload. This is why the threshold is not stored in the file.
    ml_random_initialise(&r, uint64_t{n} + 1);
    uint64_t draw = ml_random_range(&r, hi - lo + 1);
    ml_random_finalise(&r);
    return lo + draw - 1;
}

bp_index_tree *bp_index_tree_create(bp_statistics_t *st, const bp_settings_t *settings, const std::string &directory) {
    auto *tree = new bp_index_tree;
    tree->magic1 = BP_INDEX_TREE_MAGIC1;
    // The directory is joined without a separator, so it has to end in a slash.
    tree->path = directory + "index_tree.dat";
    tree->statistics = st;
    // The settings and statistics pointers are kept and not freed by bp_index_tree_destroy(), so
    // both must outlive the tree.
    tree->settings = settings;
    tree->file_size = 0;
    tree->cycle_count = 0;
    tree->node_count = 0;
    tree->top = nullptr;
    tree->depth = 0;
    tree->magic2 = BP_INDEX_TREE_MAGIC2;
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
    return tree;
}

void bp_index_tree_destroy(bp_index_tree *tree) {
    if (tree == nullptr) return;
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    clear(tree);
    // The marks are overwritten before the memory is released, so they no longer match what
    // bp_index_tree_check() looks for.
    tree->magic1 = BP_INDEX_TREE_DEAD1;
    tree->magic2 = BP_INDEX_TREE_DEAD2;
    delete tree;
}

// Quick tests the marks, the next level the counts, and thorough walks the nodes. Between
// bp_index_tree_insert_cycle() and bp_index_tree_rebuild() the tree may have gaps, so during that
// time only the quick check fits.
void bp_index_tree_check(const bp_index_tree *tree, uint32_t strength) {
    if (tree == nullptr) {
        ML_FAIL("Index tree is NULL.");
        return;
    }
    ML_ASSERT(tree->magic1 == BP_INDEX_TREE_MAGIC1, "Index tree mag1.");
    ML_ASSERT(tree->magic2 == BP_INDEX_TREE_MAGIC2, "Index tree mag2.");
    if (strength == ML_CHECK_QUICK) return;
    if (tree->cycle_count == 0) ML_ASSERT(tree->top == nullptr, "Unexpected root.");
    ML_ASSERT(tree->node_count >= tree->cycle_count, "Too many cycles.");
    ML_ASSERT(tree->cycles.size() == tree->cycle_count, "Cycle count mismatch.");
    if (strength != ML_CHECK_THOROUGH) return;
    for (const Node *n : tree->cycles) ML_ASSERT(n != nullptr && n->leaf, "Bad cycle.");
    // Works out depth and mask again from the path and compares them with what each leaf stores.
    // It also checks that the cycle array points back at the very same node.
    std::vector<std::tuple<const Node *, uint32_t, uint64_t>> stack;
    if (tree->top != nullptr) stack.emplace_back(tree->top, 0, 0);
    while (!stack.empty()) {
        auto [n, depth, mask] = stack.back();
        stack.pop_back();
        // A node that failed may have null children, so its subtree is not entered.
        if (!check_node(n)) continue;
        if (n->leaf) {
            if (n->mask_bits != depth)
                ML_FAIL("Hash mask bit count wrong. Expected %u, actual %u.", depth, n->mask_bits);
            if (n->mask != mask)
                ML_FAIL("Hash mask wrong. Expected %lu, actual %lu.", static_cast<unsigned long>(mask),
                        static_cast<unsigned long>(n->mask));
            if (n->cycle >= tree->cycles.size()) {
                ML_FAIL("Cycle number is too large.");
            } else if (tree->cycles[n->cycle] != n) {
                ML_FAIL("Entry in cycle array points to different node.");
            }
            continue;
        }
        // Keeps 63 - depth from going below zero in the shift that follows.
        if (depth >= 63) {
            ML_FAIL("Depth too deep!");
            continue;
        }
        stack.emplace_back(n->right, depth + 1, mask);
        stack.emplace_back(n->left, depth + 1, mask | bit(63 - depth));
    }
}

// Replaces whatever the tree held with n empty leaves, as even in depth as n allows. The array is
// sized before build() runs because build() writes its slots by index.
void bp_index_tree_build(bp_index_tree *tree, uint32_t n) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    if (n == 0) {
        ML_FAIL("Must be at least 1 cycle.");
        return;
    }
    clear(tree);
    tree->cycles.assign(n, nullptr);
    tree->top = build(tree, n, 0, 0);
    bool ordered = false;
    // build() numbers depth first, and this step renumbers level by level. With four cycles the
    // two middle leaves swap numbers 1 and 2, which gives the same numbering as splitting cycle 0
    // and then cycles 0 and 1.
    bp_index_tree_apply_order(tree, bp_index_tree_get_order(tree, &ordered));
    ML_ASSERT(tree->cycle_count == n, "Unexpected cycle count.");
    ML_ASSERT(tree->node_count >= tree->cycle_count, "Unexpected node count.");
}

uint32_t bp_index_tree_get_cycle_count(const bp_index_tree *tree) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    return tree->cycle_count;
}

// Returns BP_INDEX_TREE_NO_CYCLE when no leaf is reached, so the result has to be tested before it
// is used as a number.
uint32_t bp_index_tree_get_owner(const bp_index_tree *tree, uint64_t key) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    Node *n = walk(tree, key, nullptr);
    return n == nullptr ? BP_INDEX_TREE_NO_CYCLE : n->cycle;
}

bool bp_index_tree_is_owner(uint32_t mask_bits, uint64_t mask, uint64_t key) {
    if (mask_bits > 32) {
        ML_FAIL("bp_index_tree.is_owner: Mask bits too high!");
        return false;
    }
    // A mask of no bits belongs to a tree of a single leaf, which owns every key.
    if (mask_bits == 0) return true;
    return bp_index_mask_apply(key, mask_bits) == mask;
}

// Tests one leaf's mask without walking the tree, which suits loops over many keys with the same
// few candidates.
bool bp_index_tree_cycle_owns(const bp_index_tree *tree, uint32_t cycle, uint64_t key) {
    Node *n = leaf_of(tree, cycle);
    return n != nullptr && bp_index_tree_is_owner(n->mask_bits, n->mask, key);
}

uint64_t bp_index_tree_get_entries(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return 0;
    ML_ASSERT(n->entries <= capacity(tree->settings), "Cycle has too many entries.");
    return n->entries;
}

void bp_index_tree_set_entries(bp_index_tree *tree, ml_log *log, uint32_t cycle, uint64_t count) {
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return;
    uint64_t cap = capacity(tree->settings);
    // Too high a count is cut to the capacity instead of refused, so bp_index_tree_get_entries()
    // does not trip over it later.
    if (count > cap) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index tree cycle count too high.");
        count = cap;
    }
    n->entries = count;
}

uint64_t bp_index_tree_get_total_entries(const bp_index_tree *tree) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    uint64_t total = 0;
    // Slots may be null after bp_index_tree_insert_cycle() and before the rebuild, and are passed
    // over.
    for (const Node *n : tree->cycles)
        if (n != nullptr) total += n->entries;
    return total;
}

uint64_t bp_index_tree_get_mask(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    return n == nullptr ? 0 : n->mask;
}

uint32_t bp_index_tree_get_mask_bits(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    return n == nullptr ? 0 : n->mask_bits;
}

uint64_t bp_index_tree_get_split_threshold(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    return n == nullptr ? 0 : threshold_of(tree->settings, n);
}

// The count must exceed the threshold: a leaf with exactly that many entries is not split yet.
bool bp_index_tree_needs_split(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    return n != nullptr && n->entries > threshold_of(tree->settings, n);
}

bool bp_index_tree_can_split(const bp_index_tree *tree, uint32_t cycle, uint64_t frequency_mask) {
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return false;
    // Each set bit of the frequency mask takes one level away from the depth allowed. With no bits
    // set the limit is 32, so a leaf of 30 mask bits can split and one of 31 cannot. With three
    // bits set, 27 is the highest that can.
    uint64_t limit = 32 - static_cast<uint64_t>(__builtin_popcountll(frequency_mask));
    return uint64_t{n->mask_bits} + 1 < limit;
}

bool bp_index_tree_is_deepest(bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return false;
    uint64_t d = uint64_t{n->mask_bits} + 1;
    // The height is measured by a walk over the whole tree, so the stored value is used while it
    // equals this leaf's depth. A stored 0 matches no leaf, as d is at least 1, and forces the
    // walk.
    if (d != tree->depth) {
        tree->depth = height(tree->top);
        ML_ASSERT(d <= tree->depth, "Node depth is bigger than tree depth.");
    }
    return d == tree->depth;
}

uint32_t bp_index_tree_get_sibling(const bp_index_tree *tree, uint32_t cycle) {
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return BP_INDEX_TREE_NO_CYCLE;
    bool is_left = false;
    Node *parent = parent_of(tree, n, &is_left);
    if (parent == nullptr) return BP_INDEX_TREE_NO_CYCLE;
    Node *other = is_left ? parent->right : parent->left;
    // A sibling that has been split further is a branch and has no number to merge with, so this
    // answers as if there were none.
    return other != nullptr && other->leaf ? other->cycle : BP_INDEX_TREE_NO_CYCLE;
}

uint64_t bp_index_tree_get_file_size(const bp_index_tree *tree) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    return tree->file_size;
}

// The leaf becomes a branch with two new leaves below it. The left one keeps the old number and
// the right one takes the next free number. The number returned is the right leaf's, whose cycle
// image the caller still has to prepare, for instance with bp_index_tree_init_cycle().
uint32_t bp_index_tree_split_cycle(bp_index_tree *tree, bp_cycle_t *cycle) {
    if (cycle == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return BP_INDEX_TREE_NO_CYCLE;
    }
    uint32_t n = bp_cycle_get_number(cycle);
    Node *leaf = leaf_of(tree, n);
    if (leaf == nullptr) return BP_INDEX_TREE_NO_CYCLE;
    uint32_t b = leaf->mask_bits;
    if (b >= BP_INDEX_TREE_MAX_DEPTH) {
        ML_FAIL("Depth too deep!");
        return BP_INDEX_TREE_NO_CYCLE;
    }
    // Read before make_branch() clears it.
    uint64_t m = leaf->mask;
    uint32_t fresh = tree->cycle_count;
    make_branch(leaf);
    // The left leaf takes the half with the next bit set. A leaf with mask 10 splits into 101 on
    // the left and 100 on the right. Both start at 0 entries until the caller stores the counts,
    // which bp_index_tree_distribute_entries() works out.
    Node *left = new_leaf(tree->settings, n, 0, b + 1, m | bit(63 - b));
    Node *right = new_leaf(tree->settings, fresh, 0, b + 1, m);
    leaf->left = left;
    leaf->right = right;
    tree->cycle_count++;
    tree->node_count += 2;
    tree->cycles[n] = left;
    tree->cycles.push_back(right);
    // The old cycle's image gets its narrower mask at once, but its entries are still those of
    // both halves until they are distributed.
    bp_cycle_set_mask_bits(cycle, left->mask_bits);
    bp_cycle_set_mask(cycle, left->mask);
    return fresh;
}

// Undoes a split. The sibling must be the left leaf and last its right neighbour with the highest
// number, because dropping any other number would leave a hole in the cycle array. The tests come
// before the first change, so a refusal leaves the tree as it was.
uint32_t bp_index_tree_merge_cycle(bp_index_tree *tree, bp_cycle_t *sibling, bp_cycle_t *last) {
    if (sibling == nullptr || last == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return BP_INDEX_TREE_NO_CYCLE;
    }
    uint32_t s = bp_cycle_get_number(sibling);
    Node *leaf = leaf_of(tree, s);
    if (leaf == nullptr) return BP_INDEX_TREE_NO_CYCLE;
    bool is_left = false;
    Node *parent = parent_of(tree, leaf, &is_left);
    if (parent == nullptr || !is_left) {
        ML_FAIL("Not a left leaf node.");
        return BP_INDEX_TREE_NO_CYCLE;
    }
    uint32_t q = bp_cycle_get_number(last);
    if (q + 1 != tree->cycle_count || parent->right == nullptr || !parent->right->leaf || parent->right->cycle != q) {
        ML_FAIL("Not the last cycle number.");
        return BP_INDEX_TREE_NO_CYCLE;
    }
    // Saved before the leaf is deleted. It may still be unset, in which case it is drawn later
    // from the same number.
    uint64_t threshold = leaf->split_threshold;
    tree->cycles.pop_back();
    tree->cycle_count--;
    tree->node_count -= 2;
    delete parent->left;
    delete parent->right;
    parent->left = parent->right = nullptr;
    uint32_t bits = bp_cycle_get_mask_bits(sibling);
    // Clears the lowest mask bit, the one that is set in the left half: with three bits, 101
    // becomes 10 by clearing bit 61. The mask is taken from the image and not the leaf, so the
    // image's header must agree with the tree.
    uint64_t mask = bits == 0 ? 0 : bp_cycle_get_mask(sibling) & ~bit(64 - bits);
    bits = bits == 0 ? 0 : bits - 1;
    parent->leaf = true;
    parent->cycle = s;
    parent->split_threshold = threshold;
    // The count comes from the sibling's image as it stands, so entries of the last cycle have to
    // be moved into it before this call if they are to be counted.
    parent->entries = bp_cycle_count_entries(sibling);
    parent->mask = mask;
    parent->mask_bits = bits;
    tree->cycles[s] = parent;
    bp_cycle_set_mask_bits(sibling, bits);
    bp_cycle_set_mask(sibling, mask);
    return s;
}

void bp_index_tree_init_cycle(const bp_index_tree *tree, bp_cycle_t *image, uint32_t cycle) {
    if (image == nullptr) {
        ML_FAIL("Cycle is NULL!");
        return;
    }
    Node *n = leaf_of(tree, cycle);
    if (n == nullptr) return;
    bp_cycle_reset(image, tree->settings, cycle, n->mask_bits, n->mask);
}

// Runs after the split, when the tree already knows both leaves. It sorts the old cycle's entries
// by owner and reports the two counts, but does not store them in the leaves. Entries are added to
// new_cycle without resetting it, so it must be prepared beforehand.
void bp_index_tree_distribute_entries(const bp_index_tree *tree, ml_log *log, bp_cycle_t *old_cycle,
                                      bp_cycle_t *new_cycle, uint64_t *left, uint64_t *right) {
    *left = *right = 0;
    uint32_t p = bp_cycle_get_number(old_cycle);
    uint32_t q = bp_cycle_get_number(new_cycle);
    // The entries that stay are gathered in a separate image, since adding them to old_cycle would
    // change the buckets being read. The image is copied back at the end.
    bp_cycle_t *scratch = bp_cycle_create(tree->settings, p, 0, 0);
    bp_index_tree_init_cycle(tree, scratch, p);
    bool dropped = false;
    uint32_t buckets = std::min(bp_cycle_get_bucket_count(old_cycle), bp_cycle_buckets_per_cycle(tree->settings));
    for (uint32_t k = 0; k < buckets; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(old_cycle, k);
        for (uint32_t i = 0; i < BP_CYCLE_BUCKET_ENTRIES; i++) {
            uint32_t cluster = bp_cycle_bucket_get_cluster(bucket, i);
            // Cluster 0 marks an empty slot.
            if (cluster == 0) continue;
            uint64_t key = bp_cycle_bucket_get_key(bucket, i);
            if (bp_index_tree_cycle_owns(tree, p, key)) {
                bp_cycle_add_entry(scratch, log, cluster, key);
                (*left)++;
            } else if (bp_index_tree_cycle_owns(tree, q, key)) {
                bp_cycle_add_entry(new_cycle, log, cluster, key);
                (*right)++;
            } else {
                // The key belongs to neither half, so it was in the wrong cycle before the split.
                // It is left out of both.
                dropped = true;
            }
        }
    }
    if (dropped && log != nullptr) ML_LOG(log, ml_log_level::Warning, "Cycle %u body corrupt. Fixed.", p);
    bp_cycle_copy(old_cycle, scratch);
    bp_cycle_destroy(scratch);
}

// Makes a cycle image agree with its leaf, taking the tree as right for the mask and the image as
// right for the entries. Returns true if the image or the leaf's count was changed, so the caller
// knows there is something to write.
bool bp_index_tree_verify_cycle(bp_index_tree *tree, ml_log *log, bp_cycle_t *cycle, bool report,
                                uint32_t highest_cluster) {
    uint32_t number = bp_cycle_get_number(cycle);
    Node *leaf = leaf_of(tree, number);
    if (leaf == nullptr) return false;
    bool changed = false;
    if (bp_cycle_get_mask_bits(cycle) != leaf->mask_bits || bp_cycle_get_mask(cycle) != leaf->mask) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Cycle %u header corrupt. Fixed.", number);
        bp_cycle_set_mask_bits(cycle, leaf->mask_bits);
        bp_cycle_set_mask(cycle, leaf->mask);
        changed = true;
    }
    bool corrupt = false;
    // Covers the whole cycle, so a pair of key and cluster repeated in another bucket is found
    // too.
    std::set<std::pair<uint64_t, uint32_t>> seen;
    uint32_t buckets = bp_cycle_get_bucket_count(cycle);
    for (uint32_t k = 0; k < buckets; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        uint32_t fill = bp_cycle_bucket_get_count(bucket);
        uint32_t valid = 0;
        bool gap = false;
        for (uint32_t i = 0; i < BP_CYCLE_BUCKET_ENTRIES; i++) {
            // Entries start 8 bytes into the bucket, with the key in the first eight bytes of an
            // entry and the cluster number in the next four.
            uint8_t *entry = bucket + 8 + BP_CYCLE_ENTRY_SIZE * i;
            uint64_t key = bp_le_get64(entry);
            uint32_t cluster = bp_le_get32(entry + 8);
            if (cluster == 0) {
                // An empty slot must be zero throughout, and a leftover key counts as damage.
                if (key != 0) {
                    memset(entry, 0, BP_CYCLE_ENTRY_SIZE);
                    corrupt = true;
                }
                gap = true;
                continue;
            }
            // The order matters: an entry is put in the seen set only if its cluster and owner
            // passed, so a rejected entry cannot make a good one look like a duplicate.
            if (cluster > highest_cluster || !bp_index_tree_is_owner(leaf->mask_bits, leaf->mask, key) ||
                !seen.emplace(key, cluster).second) {
                memset(entry, 0, BP_CYCLE_ENTRY_SIZE);
                corrupt = true;
                gap = true;
                continue;
            }
            // Entries must be packed at the front. A good entry after an empty slot is kept, but
            // the cycle is marked for rehashing. Empty slots at the end are normal.
            if (gap) corrupt = true;
            valid++;
        }
        if (valid != fill) corrupt = true;
    }
    uint64_t count;
    if (corrupt) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Cycle %u body corrupt. Fixed.", number);
        // Rehashing runs once, after the bad entries are zeroed, and its result replaces the
        // stored count.
        count = bp_cycle_rehash(cycle, log, tree->settings);
        changed = true;
    } else {
        count = bp_cycle_count_entries(cycle);
    }
    if (count != leaf->entries) {
        leaf->entries = count;
        // The report flag silences this message alone. The count is corrected either way, and the
        // function still returns true.
        if (report && log != nullptr)
            ML_LOG(log, ml_log_level::Debug, "Cycle %u had unexpected entry count. Fixed.", number);
        changed = true;
    }
    return changed;
}

// Places a leaf where its mask says, for putting a tree together from cycles read one by one.
// Later inserts win over leaves in their way, and numbers that lose their place keep a null slot.
// The tree may have gaps afterwards, so bp_index_tree_rebuild() must follow the last insert.
void bp_index_tree_insert_cycle(bp_index_tree *tree, uint32_t cycle, uint32_t mask_bits, uint64_t mask,
                                uint64_t entries) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    if (tree->top == nullptr) {
        ML_FAIL("Call bp_index_tree_build() first.");
        return;
    }
    if (cycle == BP_INDEX_TREE_NO_CYCLE) {
        ML_FAIL("Illegal cycle number.");
        return;
    }
    // A leaf of 32 bits could not be walked to: it goes in at 31, and its
    // neighbour there, if any, is displaced and placed again by the rebuild.
    uint32_t b = std::min(mask_bits, BP_INDEX_TREE_MAX_DEPTH);
    uint64_t m = bp_index_mask_apply(mask, b);
    if (cycle >= tree->cycle_count) {
        tree->cycle_count = cycle + 1;
        tree->cycles.resize(uint64_t{cycle} + 1, nullptr);
        // An estimate, the size of a full tree with this many leaves; the rebuild counts again.
        // Cycle 7 gives 8 leaves, 15 nodes and 15 * 9 + 24 = 159 bytes. The next accounted write
        // charges its difference from this size.
        tree->node_count = 2 * (uint64_t{cycle} + 1) - 1;
        tree->file_size = tree->node_count * kRecord + kOverhead;
    }
    auto release = [tree](Node *leaf) {
        // The slot is emptied only if it still points at this leaf, so a number already given to
        // another node is not lost.
        if (leaf->cycle < tree->cycles.size() && tree->cycles[leaf->cycle] == leaf) tree->cycles[leaf->cycle] = nullptr;
    };
    Node *n = tree->top;
    for (uint32_t k = 1;; k++) {
        // n is at depth k - 1 here. A mask of two bits is followed for k = 1 and 2, and the leaf
        // is placed when k = 3.
        if (k - 1 == b) {
            if (n->leaf) {
                release(n);
            } else if (n->left != nullptr || n->right != nullptr) {
                // Deeper nodes already lie below this place and are not thrown away for a
                // shallower leaf. The number is left with a null slot, which the rebuild fills
                // with a new leaf.
                if (tree->cycles[cycle] != nullptr && tree->cycles[cycle]->cycle == cycle) release(tree->cycles[cycle]);
                tree->cycles[cycle] = nullptr;
                return;
            }
            if (tree->cycles[cycle] != nullptr && tree->cycles[cycle] != n) {
                // The same number placed before: that leaf gives it up.
                Node *old = tree->cycles[cycle];
                old->cycle = BP_INDEX_TREE_NO_CYCLE;
            }
            n->leaf = true;
            n->cycle = cycle;
            n->entries = entries;
            // The node may have belonged to another number, so an old threshold must not carry
            // over.
            n->split_threshold = kThresholdUnset;
            n->mask_bits = b;
            n->mask = m;
            tree->cycles[cycle] = n;
            return;
        }
        // A shallower leaf stands in the way and its range covers the new one. It becomes a branch
        // and its number loses its place until the rebuild.
        if (n->leaf) {
            release(n);
            make_branch(n);
        }
        bool left = (m >> (64 - k)) & 1;
        Node *&child = left ? n->left : n->right;
        // Missing steps of the path are made as empty branches. The last one made is turned into
        // the leaf on the next pass.
        if (child == nullptr) child = new_branch();
        n = child;
    }
}

// Makes a full tree out of the inserted leaves in three steps: numbers without a leaf are put into
// gaps, or beside an existing leaf if there is no gap, and then branches with one child are
// collapsed. Returns the numbers that were placed or whose range changed, in ascending order and
// without repeats.
std::vector<uint32_t> bp_index_tree_rebuild(bp_index_tree *tree, ml_log *log) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    std::set<uint32_t> recorded;
    if (tree->cycle_count == 0 || tree->top == nullptr) {
        ML_FAIL("Can't rebuild empty tree.");
        return {};
    }
    // A leaf that gave up its number to a later insert of the same number
    // is a gap: it becomes an empty branch, filled or collapsed below.
    std::vector<Node *> stack{tree->top};
    while (!stack.empty()) {
        Node *x = stack.back();
        stack.pop_back();
        if (x->leaf && x->cycle == BP_INDEX_TREE_NO_CYCLE) make_branch(x);
        if (x->left != nullptr) stack.push_back(x->left);
        if (x->right != nullptr) stack.push_back(x->right);
    }
    struct Item {
        Node *node;
        uint32_t depth;
        uint64_t mask;
    };
    for (uint32_t n = 0; n < tree->cycle_count; n++) {
        if (tree->cycles[n] != nullptr) continue;
        bool placed = false;
        // Searches level by level, so the gap nearest the top is filled first and the tree stays
        // shallow.
        std::deque<Item> queue{{tree->top, 0, 0}};
        while (!queue.empty() && !placed) {
            Item it = queue.front();
            queue.pop_front();
            // A leaf has no gap to fill, and a child below the depth limit could not be reached by
            // walk().
            if (it.node->leaf || it.depth >= BP_INDEX_TREE_MAX_DEPTH) continue;
            if (it.node->left == nullptr || it.node->right == nullptr) {
                bool left = it.node->left == nullptr;
                uint64_t mask = left ? it.mask | bit(63 - it.depth) : it.mask;
                Node *leaf = new_leaf(tree->settings, n, 0, it.depth + 1, mask);
                (left ? it.node->left : it.node->right) = leaf;
                tree->cycles[n] = leaf;
                recorded.insert(n);
                placed = true;
                break;
            }
            queue.push_back({it.node->left, it.depth + 1, it.mask | bit(63 - it.depth)});
            queue.push_back({it.node->right, it.depth + 1, it.mask});
        }
        if (placed) continue;
        // No gap was found, so the first leaf met from the top is split, much as in
        // bp_index_tree_split_cycle(): its own number stays on the left and the missing one goes
        // right.
        queue.assign(1, {tree->top, 0, 0});
        while (!queue.empty()) {
            Item it = queue.front();
            queue.pop_front();
            if (it.node == nullptr) {
                ML_FAIL("These should not be NULL.");
                break;
            }
            if (!it.node->leaf) {
                queue.push_back({it.node->left, it.depth + 1, it.mask | bit(63 - it.depth)});
                queue.push_back({it.node->right, it.depth + 1, it.mask});
                continue;
            }
            Node *old = it.node;
            Node *keep = new_leaf(tree->settings, old->cycle, old->entries, it.depth + 1, it.mask | bit(63 - it.depth));
            // The kept leaf has the same number as before, so its threshold stays with it.
            keep->split_threshold = old->split_threshold;
            Node *fresh = new_leaf(tree->settings, n, 0, it.depth + 1, it.mask);
            tree->cycles[old->cycle] = keep;
            tree->cycles[n] = fresh;
            // The kept number is recorded too, because its range has been halved.
            recorded.insert(old->cycle);
            recorded.insert(n);
            make_branch(old);
            old->left = keep;
            old->right = fresh;
            placed = true;
            break;
        }
        if (!placed) {
            ML_FAIL("Did not find leaf node.");
            return {};
        }
    }
    // Runs after the missing numbers are placed, so they have already filled the gaps they could.
    // The top itself may be replaced, hence the assignment.
    tree->top = collapse(tree->top, 0, &recorded);
    if (tree->top == nullptr) ML_FAIL("Returned bad node.");
    // Replaces the estimate made by the inserts, before the thorough check relies on the counts.
    tree->node_count = count_nodes(tree->top);
    tree->depth = 0;
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
    if (log != nullptr) {
        if (recorded.empty()) {
            ML_LOG(log, ml_log_level::Warning, "Index tree rebuilt.");
        } else {
            ML_LOG(log, ml_log_level::Warning, "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
                   static_cast<unsigned long>(recorded.size()), tree->cycle_count);
        }
    }
    return std::vector<uint32_t>(recorded.begin(), recorded.end());
}

// Lists the leaves in the order their numbers should have, going level by level. A branch stands
// for its leftmost leaf and later meetings of that leaf are skipped. With four leaves a, b, c, d
// from left to right, the result is a, c, b, d. The ordered flag stays true if the numbers already
// agree.
std::vector<bp_index_tree_map_record> bp_index_tree_get_order(const bp_index_tree *tree, bool *ordered) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    std::vector<bp_index_tree_map_record> out;
    *ordered = true;
    if (tree->top == nullptr) {
        ML_FAIL("Tree should not be empty.");
        return out;
    }
    std::unordered_set<const Node *> met;
    std::deque<const Node *> queue{tree->top};
    while (!queue.empty()) {
        const Node *n = queue.front();
        queue.pop_front();
        const Node *representative = n;
        if (!n->leaf) {
            if (n->left == nullptr || n->right == nullptr) {
                ML_FAIL("Branch node does not have both children.");
                // A branch with a gap gives an empty list, so the rebuild has to come before this
                // call.
                return {};
            }
            queue.push_back(n->left);
            queue.push_back(n->right);
            representative = n->left;
            while (!representative->leaf && representative->left != nullptr) representative = representative->left;
            if (!representative->leaf) {
                ML_FAIL("Branch node does not have both children.");
                return {};
            }
        } else if (n->left != nullptr || n->right != nullptr) {
            ML_FAIL("Leaf node has one or more children.");
            return {};
        }
        if (!met.insert(representative).second) continue;
        uint32_t next = static_cast<uint32_t>(out.size());
        if (next != representative->cycle) *ordered = false;
        // The threshold belongs to the new number and not the present one, so applying the records
        // also moves the thresholds.
        out.push_back({representative->mask, representative->cycle, next,
                       bp_index_tree_threshold(tree->settings, next)});
    }
    ML_ASSERT(out.size() == tree->cycle_count, "Didn't record the correct number of cycles.");
    ML_ASSERT(met.size() == tree->cycle_count, "Didn't record each cycle once and only once.");
    return out;
}

void bp_index_tree_apply_order(bp_index_tree *tree, const std::vector<bp_index_tree_map_record> &records) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    std::vector<bool> seen(tree->cycle_count, false);
    uint64_t distinct = 0;
    // Changes are collected first and made afterwards, so a mask without a leaf or a repeated
    // number returns with the tree untouched. The pairs point into records, which must not change
    // meanwhile.
    std::vector<std::pair<Node *, const bp_index_tree_map_record *>> moves;
    for (const auto &r : records) {
        // A leaf's mask, with its lower bits zero, is itself a key the leaf owns, so walking with
        // it finds the leaf.
        Node *leaf = walk(tree, r.mask, nullptr);
        if (leaf == nullptr) return;
        if (r.next >= seen.size() || seen[r.next]) {
            ML_FAIL("Already seen cycle number %u.", r.next);
            return;
        }
        seen[r.next] = true;
        distinct++;
        moves.emplace_back(leaf, &r);
    }
    for (const auto &[leaf, r] : moves) {
        leaf->cycle = r->next;
        leaf->split_threshold = r->split_threshold;
        tree->cycles[r->next] = leaf;
    }
    ML_ASSERT(distinct == tree->cycle_count, "Didn't count each cycle once and only once.");
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
}

// Appends the cycle numbers to the queue level by level, so the leaves nearest the top, which
// cover the widest ranges, come first. What the queue already held is kept.
void bp_index_tree_queue_leaves(const bp_index_tree *tree, std::vector<uint32_t> *queue) {
    if (queue == nullptr) {
        ML_FAIL("Queue should not be empty.");
        return;
    }
    std::deque<const Node *> q;
    if (tree->top != nullptr) q.push_back(tree->top);
    while (!q.empty()) {
        const Node *n = q.front();
        q.pop_front();
        if (n->leaf) {
            queue->push_back(n->cycle);
            continue;
        }
        if (n->left != nullptr) q.push_back(n->left);
        if (n->right != nullptr) q.push_back(n->right);
    }
}

ml_error_stack *bp_index_tree_write(bp_index_tree *tree, ml_log *log, bool account) {
    bp_index_tree_check(tree, ML_CHECK_NORMAL);
    // The nodes are counted again, since node_count may still be the estimate of the inserts. The
    // format has 32 bits for it, hence the limit.
    uint64_t nodes = count_nodes(tree->top);
    if (nodes > 0xFFFFFFFFull) {
        ML_FAIL("Nodes too large.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Nodes too large.");
    }
    uint64_t length = nodes * kRecord + kOverhead;
    // The image starts as zeros, and a branch record is nothing but zeros, so the loop below
    // writes only leaves.
    std::vector<uint8_t> image(length, 0);
    bp_le_put32(image.data(), tree->cycle_count);
    bp_le_put32(image.data() + 4, static_cast<uint32_t>(nodes));
    uint64_t at = 8;
    std::vector<const Node *> stack;
    if (tree->top != nullptr) stack.push_back(tree->top);
    while (!stack.empty()) {
        const Node *n = stack.back();
        stack.pop_back();
        if (n->leaf) {
            if (n->entries > 0xFFFFFFFFull) {
                ML_FAIL("Entries too large.");
                return ml_error_stack_create(BP_ERROR_LOGIC, "Entries too large.");
            }
            image[at] = 0xFF;
            bp_le_put32(&image[at + 1], n->cycle);
            bp_le_put32(&image[at + 5], static_cast<uint32_t>(n->entries));
        } else {
            // Every branch must have both children here. The right one is pushed first so that the
            // left one is written first, the order in which Parser reads them back.
            stack.push_back(n->right);
            stack.push_back(n->left);
        }
        at += kRecord;
    }
    if (at + 16 != length) {
        ML_FAIL("Unexpected length.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Unexpected length.");
    }
    // The digest covers the header and the records, which is everything before it.
    sf_md5_digest(image.data(), at, &image[at]);
    ml_error_stack *e = bp_index_file_replace(tree->statistics, log, "INDEX_TREE", tree->path.c_str(), image.data(),
                                              length);
    if (e != nullptr) return e;
    // Reached only when the file was replaced. After an error the old sizes stay, so a later write
    // still charges the right difference.
    tree->node_count = nodes;
    if (account && tree->statistics != nullptr)
        bp_statistics_add(tree->statistics, log, BP_STAT_DISK,
                          static_cast<int64_t>(length) - static_cast<int64_t>(tree->file_size));
    // Updated even when account is false, so the next difference starts from the size now on disk.
    // Growing from two cycles to three goes from 51 to 69 bytes and adds 18.
    tree->file_size = length;
    return nullptr;
}

namespace {

// Pre-order parse of node records; false on anything but a well-formed
// record sequence (bounded by the depth limit).
struct Parser {
    bp_index_tree *tree;
    const uint8_t *data;
    uint64_t end;
    uint64_t at;
    ml_log *log;
    bool capped;

    // Masks are not in the file: each leaf's mask comes from the path taken to it. The position is
    // shared by the recursive calls, so the right child starts where the left subtree ended. After
    // a failure tree->cycles may point at freed leaves, and the caller has to clear the tree.
    Node *parse(uint32_t depth, uint64_t mask) {
        if (at + kRecord > end) return nullptr;
        const uint8_t *r = data + at;
        at += kRecord;
        if (r[0] == 0xFF) {
            uint32_t cycle = bp_le_get32(r + 1);
            uint64_t entries = bp_le_get32(r + 5);
            // A number used twice is refused here. Together with the later test for empty slots,
            // this gives each number exactly one leaf.
            if (depth > BP_INDEX_TREE_MAX_DEPTH || cycle >= tree->cycle_count || tree->cycles[cycle] != nullptr)
                return nullptr;
            uint64_t cap = capacity(tree->settings);
            if (entries > cap) {
                capped = true;
                entries = cap;
            }
            Node *leaf = new_leaf(tree->settings, cycle, entries, depth, mask);
            tree->cycles[cycle] = leaf;
            return leaf;
        }
        // The depth limit also bounds the recursion, whatever the records say.
        if (r[0] != 0x00 || depth >= BP_INDEX_TREE_MAX_DEPTH) return nullptr;
        Node *n = new_branch();
        n->left = parse(depth + 1, mask | bit(63 - depth));
        if (n->left != nullptr) n->right = parse(depth + 1, mask);
        if (n->left == nullptr || n->right == nullptr) {
            // Also frees a left subtree that parsed well when the right one failed.
            free_nodes(n);
            return nullptr;
        }
        return n;
    }
};

}  // namespace

// Replaces the tree by the one in the image. On a false result the tree is empty and the caller
// has to build it some other way. Bad data is a warning in the log and not an error.
bool bp_index_tree_load_image(bp_index_tree *tree, ml_log *log, const uint8_t *data, uint64_t length) {
    clear(tree);
    auto warn = [log](const char *text) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "%s", text);
        return false;
    };
    // The smallest file is one leaf, 24 + 9 = 33 bytes. Testing that first also keeps the
    // subtraction from wrapping.
    if (length < 33 || (length - kOverhead) % kRecord != 0) return warn("Index tree has an invalid size.");
    // Set before the contents are checked, as a damaged file takes up space too and the next
    // accounted write must be measured against it.
    tree->file_size = length;
    if (!sf_md5_verify(data, length - 16, data + length - 16)) return warn("Index tree checksum mismatch.");
    uint32_t cycles = bp_le_get32(data);
    uint64_t nodes = bp_le_get32(data + 4);
    // The node count must match the length before anything is sized from the header, so the cycle
    // array cannot grow beyond what the file could hold.
    if (nodes * kRecord + kOverhead != length) return warn("Index tree has an invalid size.");
    // A tree in which each branch has two children has one branch fewer than leaves, so 3 cycles
    // need exactly 5 nodes.
    if (cycles == 0 || nodes != 2 * uint64_t{cycles} - 1) return warn("Problem unserialising tree.");
    tree->cycle_count = cycles;
    tree->cycles.assign(cycles, nullptr);
    Parser p{tree, data, length - 16, 8, log, false};
    tree->top = p.parse(0, 0);
    // Records left over after the tree is complete are as wrong as too few.
    bool complete = tree->top != nullptr && p.at == length - 16;
    for (uint32_t n = 0; complete && n < cycles; n++) complete = tree->cycles[n] != nullptr;
    if (!complete) {
        clear(tree);
        return warn("Problem unserialising tree.");
    }
    tree->node_count = nodes;
    // Counts above the capacity were cut and the tree is still usable, so the false that warn()
    // returns is ignored here.
    if (p.capped) warn("Index tree cycle count too high.");
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
    return true;
}

// An error is returned only when the file could not be opened or read. A missing or damaged file
// gives no error and leaves loaded false, so the caller must test both results.
ml_error_stack *bp_index_tree_read(bp_index_tree *tree, ml_log *log, bool *loaded) {
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    *loaded = false;
    int fd = -1;
    int flags = O_RDONLY | O_CLOEXEC;
    if (tree->statistics != nullptr) bp_statistics_add(tree->statistics, log, BP_STAT_OPEN_COUNT, 1);
    do {
        fd = open(tree->path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing file leaves the tree as it was, while one with a bad size or contents empties
        // it.
        if (errno == ENOENT) {
            if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "The index tree was missing.");
            return nullptr;
        }
        return bp_wrap_map_error(ml_error_stack_create_os_error(errno, "Error opening file \"%s\".", tree->path.c_str()),
                                 true);
    }
    uint64_t size = 0;
    ml_error_stack *e = bp_index_file_size(fd, tree->path.c_str(), &size);
    // Tested before the buffer is allocated, so an absurd file size does not turn into a huge
    // allocation.
    if (e == nullptr && size > kMaxNodes * kRecord + kOverhead) {
        bp_index_file_close(fd);
        clear(tree);
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index tree has an invalid size.");
        return nullptr;
    }
    std::vector<uint8_t> data;
    if (e == nullptr) {
        data.resize(size);
        uint64_t done = 0;
        e = bp_index_file_pread(tree->statistics, log, fd, tree->path.c_str(), 0, data.data(), size, &done);
        // After a short read the buffer shrinks to the bytes received, and the size and checksum
        // tests judge those.
        data.resize(done);
    }
    bp_index_file_close(fd);
    if (e != nullptr) return e;
    *loaded = bp_index_tree_load_image(tree, log, data.data(), data.size());
    return nullptr;
}

void bp_index_tree_add_memory_usage(const bp_index_tree *tree, uint64_t *total) {
    // Adds to the total without resetting it. The figure is a flat 64 bytes per cycle and not a
    // measurement: 1000 cycles add 64000.
    bp_index_tree_check(tree, ML_CHECK_QUICK);
    *total += uint64_t{tree->cycle_count} * 64;
}
