// Red-black record sets against std::set under random operations, with the
// red-black rules and the parent links checked after every change.
#include "common/containers/ml_rbtree.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class Trees : public test_capture::BankTest {};

// The key is deliberately not at the start, so code that ignored key_offset would compare payloads
// and fail.
struct Rec {
    uint32_t payload;
    uint32_t key;  // key at offset 4
};

int compare_u32(const void *key, const void *element_key) {
    uint32_t a = *static_cast<const uint32_t *>(key), b = *static_cast<const uint32_t *>(element_key);
    // Compares instead of subtracting, as an unsigned difference wraps: 0 - 4294967295 is 1, which
    // would put 0 above the largest key.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Black height of a subtree; fails the test on a broken rule.
int black_height(const low_rbtree_node *n, const low_rbtree_node *parent) {
    // An empty subtree counts as 1, so a lone black root has height 2.
    if (n == nullptr) return 1;
    // These are EXPECT checks because googletest's ASSERT macros need a void function, and this
    // one returns the height.
    EXPECT_EQ(n->parent, parent);
    if (n->colour == LOW_RBTREE_RED) {
        EXPECT_FALSE(n->left != nullptr && n->left->colour == LOW_RBTREE_RED) << "red-red";
        EXPECT_FALSE(n->right != nullptr && n->right->colour == LOW_RBTREE_RED) << "red-red";
    }
    int l = black_height(n->left, n), r = black_height(n->right, n);
    EXPECT_EQ(l, r) << "black heights differ";
    // Both sides are equal if the rules hold, so either could be used; after a mismatch the left
    // one lets the walk go on.
    return l + (n->colour == LOW_RBTREE_BLACK ? 1 : 0);
}

std::vector<uint32_t> keys(const ml_rbtree *t) {
    std::vector<uint32_t> out;
    for (low_rbtree_node *n = ml_rbtree_first(t); n != nullptr; low_rbtree_next(&n))
        out.push_back(static_cast<Rec *>(ml_rbtree_record(n))->key);
    return out;
}

// Checks structure, order and count against the model. A failing ASSERT leaves only this helper,
// and the calling test carries on.
void expect_valid(const ml_rbtree *t, const std::set<uint32_t> &model) {
    if (t->root != nullptr) {
        ASSERT_EQ(t->root->colour, LOW_RBTREE_BLACK);
    }
    black_height(t->root, nullptr);
    ASSERT_EQ(keys(t), std::vector<uint32_t>(model.begin(), model.end()));
    ASSERT_EQ(ml_rbtree_count(t), model.size());
    // Backwards from the last node.
    low_rbtree_position end;
    low_rbtree_end_position(t->root, &end);
    std::vector<uint32_t> back;
    for (low_rbtree_node *n = end.predecessor; n != nullptr; low_rbtree_prev(&n))
        back.insert(back.begin(), static_cast<Rec *>(ml_rbtree_record(n))->key);
    ASSERT_EQ(back, std::vector<uint32_t>(model.begin(), model.end()));
}

TEST_F(Trees, RandomOperationsAgainstStdSet) {
    std::mt19937 rng(12);
    ml_rbtree *t = ml_rbtree_create(sizeof(Rec), offsetof(Rec, key), sizeof(uint32_t), compare_u32, 0);
    std::set<uint32_t> model;
    for (int step = 0; step < 5000; ++step) {
        // With 400 possible keys over 5000 steps, hits and misses both occur often for lookups,
        // additions and removals.
        uint32_t k = rng() % 400;
        switch (rng() % 5) {
            case 0: case 1: {
                // Has to be read before the call and before the model is updated, since afterwards
                // the key is present either way.
                bool present = model.count(k) == 1;
                auto *r = static_cast<Rec *>(ml_rbtree_find_or_add(t, &k, true));
                ASSERT_EQ(r->key, k);
                if (!present) {
                    ASSERT_EQ(r->payload, 0u);
                    // A value derived from the key lets later lookups notice a payload that was
                    // lost or mixed up while the tree was rebalanced.
                    r->payload = k * 3;
                }
                model.insert(k);
                break;
            }
            case 2:
                ASSERT_EQ(ml_rbtree_remove_key(t, &k), model.erase(k) == 1);
                break;
            case 3: {
                auto *r = static_cast<Rec *>(ml_rbtree_find_or_add(t, &k, false));
                ASSERT_EQ(r != nullptr, model.count(k) == 1);
                if (r != nullptr) {
                    ASSERT_EQ(r->payload, k * 3);
                    if (rng() % 2) {
                        // Frees the element, so r must not be used afterwards.
                        ml_rbtree_remove_record(t, r);
                        model.erase(k);
                    }
                }
                break;
            }
            case 4: {
                auto lo = model.lower_bound(k), hi = model.upper_bound(k);
                low_rbtree_node *l = ml_rbtree_lower_bound(t, &k), *u = ml_rbtree_upper_bound(t, &k);
                ASSERT_EQ(l == nullptr, lo == model.end());
                ASSERT_EQ(u == nullptr, hi == model.end());
                if (l != nullptr) {
                    ASSERT_EQ(static_cast<Rec *>(ml_rbtree_record(l))->key, *lo);
                }
                if (u != nullptr) {
                    ASSERT_EQ(static_cast<Rec *>(ml_rbtree_record(u))->key, *hi);
                }
                // For an absent key both bounds give the next higher node, or both NULL; they
                // differ exactly when the key itself is stored.
                ASSERT_EQ(l != u, model.count(k) == 1);
                break;
            }
        }
        expect_valid(t, model);
    }
    // A copy has the same shape and colours.
    ml_rbtree *copy = ml_rbtree_duplicate(t);
    expect_valid(copy, model);
    // The 40 bytes are the element header in front of each record. A change to the element layout
    // has to be followed here.
    EXPECT_EQ(ml_rbtree_memory_size(copy), (sizeof(Rec) + 40) * model.size() + sizeof(ml_rbtree));
    // Removing while iterating: every other node, each once.
    std::set<uint32_t> left;
    bool take = true;
    // The loop header only flips take; each branch advances the iterator itself, by removing or by
    // stepping.
    for (low_rbtree_node *it = ml_rbtree_first(copy); it != nullptr; take = !take) {
        // Read first, because the removal below frees this record.
        uint32_t key = static_cast<Rec *>(ml_rbtree_record(it))->key;
        if (take) {
            ml_rbtree_remove_at(copy, &it);
        } else {
            left.insert(key);
            low_rbtree_next(&it);
        }
        // What should remain is the keys kept so far plus everything from the iterator on. With
        // 10, 20, 30, 40: removing 10 leaves 20, 30, 40; keeping 20 changes nothing; removing 30
        // leaves 20 and 40.
        expect_valid(copy, [&] {
            std::set<uint32_t> m = left;
            for (uint32_t k : model) {
                if (it != nullptr && k >= static_cast<Rec *>(ml_rbtree_record(it))->key) m.insert(k);
            }
            return m;
        }());
    }
    expect_valid(copy, left);
    // A range from the second node to the fourth from the end.
    std::vector<uint32_t> all = keys(t);
    low_rbtree_node *begin = ml_rbtree_lower_bound(t, &all[1]);
    // The end node is excluded, so the first key and the last four survive. This needs at least
    // five keys in t; with fewer, end would lie before begin.
    low_rbtree_node *end = ml_rbtree_lower_bound(t, &all[all.size() - 4]);
    ml_rbtree_remove_range(t, begin, end);
    std::set<uint32_t> rest{all[0]};
    rest.insert(all.end() - 4, all.end());
    expect_valid(t, rest);
    EXPECT_TRUE(messages().empty());
    ml_rbtree_destroy(t);
    ml_rbtree_destroy(copy);
}

TEST_F(Trees, Misuse) {
    EXPECT_EQ(ml_rbtree_create(4, 0, 8, compare_u32, 0), nullptr);
    ml_rbtree *t = ml_rbtree_create_whole_key(sizeof(uint32_t), compare_u32, 0);
    uint32_t k = 5;
    ml_rbtree_find_or_add(t, &k, true);
    low_rbtree_node *n = ml_rbtree_first(t);
    // A valid iterator variable that holds no node, which is reported differently from the NULL
    // iterator address passed first.
    low_rbtree_node *none = nullptr;
    ml_rbtree_remove_at(t, nullptr);
    ml_rbtree_remove_at(t, &none);
    // Asks for a range with an end but no beginning. It is reported, and n stays in the tree.
    ml_rbtree_remove_range(t, nullptr, n);
    // Naming the same node on both sides is how a search says that the key was found, so there is
    // no gap to link into.
    low_rbtree_position at{n, n};
    EXPECT_EQ(ml_rbtree_insert_at(t, &at, &k), nullptr);  // the key is present
    low_rbtree_end_position(t->root, nullptr);
    low_rbtree_next(nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Record size must include key size.", "p_iterator must not be NULL.",
                              "Tree element must not be NULL.",
                              "If begin is null then end must be null", "Only one node.",
                              "Pointer to position cannot be NULL.",
                              "Pointer on iterator can not be NULL."}));
    // Nothing is kept of the refused insertion (the fixture checks the bank).
    EXPECT_EQ(ml_rbtree_count(t), 1u);
    ml_rbtree_destroy(t);
}

}  // namespace
