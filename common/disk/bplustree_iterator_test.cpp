// B+ tree walks: the iterator styles and directions, iterators surviving
// changes to the tree, deleting through an iterator, verification of
// broken links, the ten-element rebuild, the dump and attaching a node to
// a quarantine event.
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/containers/ml_quarantine.h"
#include "common/disk/bplustree.h"
#include "common/disk/bplustree_internal.h"
#include "common/disk/bplustree_test_util.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

using disk_test::bplustree_layout;
using disk_test::take;

namespace {

// The wide keys keep the order small, so a handful of elements already spans several leaves: four
// keys with their user data take 4 * (990 + 10) = 4000 of the 4096 bytes.
constexpr uint32_t S = 4096, K = 990, U = 10;  // leaf and internal order 4

// Stores k big-endian in the first four bytes, so memcmp order equals numeric order and
// ml_load_be32() reads k back. 300 becomes 00 00 01 2C followed by zeros. The width must be at
// least 4.
std::vector<uint8_t> key_of(uint32_t k, uint32_t width = K) {
    std::vector<uint8_t> key(width, 0);
    for (int i = 0; i < 4; i++) key[i] = static_cast<uint8_t>(k >> (24 - 8 * i));
    return key;
}

using Walk = std::vector<std::pair<uint32_t, uint32_t>>;

void append_string(void *object, const void *bytes, uint64_t length) {
    static_cast<std::string *>(object)->append(static_cast<const char *>(bytes), length);
}

class BplustreeWalkTest : public test_capture::BankTest {
protected:
    void TearDown() override {
        // The close comes before the look at the reports, so a report raised while closing fails
        // the test too. Only tree_ is closed here; a test that opens a second tree closes it
        // itself.
        if (tree_ != nullptr) EXPECT_OK(bplustree_close(tree_, nullptr, nullptr));
        EXPECT_TRUE(test_capture::reports().empty())
            << (test_capture::reports().empty() ? "" : test_capture::reports()[0]);
        BankTest::TearDown();
    }

    // Creates the file and opens it, and the caller has to close the tree. The checks are EXPECT
    // because ASSERT cannot return from a function with a result, so a failed open shows up as a
    // null tree.
    bplustree_t *make(const std::string &name, uint32_t s = S, uint32_t k = K, uint32_t u = U,
                      uint32_t leaf_cache = 3) {
        std::string path = tmp_.path(name);
        uint64_t used = 0;
        EXPECT_OK(bplustree_create(nullptr, nullptr, path.c_str(), s, k, u, nullptr, nullptr, &used));
        bplustree_t *t = nullptr;
        EXPECT_OK(bplustree_open(&t, nullptr, nullptr, path.c_str(), 0, leaf_cache, 5, name.c_str(),
                                 nullptr));
        return t;
    }

    uint32_t insert(bplustree_t *t, uint32_t k, uint64_t value) {
        uint32_t w = bplustree_get_key_width(t), u = bplustree_get_user_data_length(t);
        auto key = key_of(k, w);
        // The user data repeats the low byte of the value, so a test can tell from the bytes which
        // insert they came from.
        std::vector<uint8_t> user(u, static_cast<uint8_t>(value));
        uint32_t serial = 0;
        EXPECT_OK(bplustree_insert(t, key.data(), w, user.data(), u, value, nullptr, &serial));
        // The serial number is chosen by the tree and handed back, not set by the test.
        return serial;
    }

    // The tests pass serial 0 for keys with a single instance and exact numbers where one of
    // several has to go.
    void remove(bplustree_t *t, uint32_t k, uint32_t serial) {
        auto key = key_of(k, bplustree_get_key_width(t));
        uint64_t value = 0;
        EXPECT_OK(bplustree_delete(t, key.data(), bplustree_get_key_width(t), serial, nullptr,
                                   &value));
    }

    // Instances of one key with the given serial numbers.
    void instances(bplustree_t *t, uint32_t k, std::vector<uint32_t> keep) {
        // keep must be non-empty and ascending, because its last entry sets how many instances are
        // inserted.
        uint32_t last = keep.back();
        // Relies on the tree numbering the instances of a new key 1, 2, 3 and so on. For key 30
        // and {1, 2, 5} five go in and 3 and 4 come out again, which leaves a gap. The value names
        // the instance: (30,2) holds 3002.
        for (uint32_t s = 1; s <= last; s++) insert(t, k, k * 100 + s);
        for (uint32_t s = 1; s <= last; s++)
            if (std::find(keep.begin(), keep.end(), s) == keep.end()) remove(t, k, s);
    }

    Walk walk(bplustree_iterator_t *it, size_t limit = 100) {
        Walk w;
        // The end is tested before the getters because they assert a current element. The limit
        // stops a walk that would not end by itself.
        while (!bplustree_iterator_is_at_end(it) && w.size() < limit) {
            // Read before the step, since the step overwrites the copies inside the iterator.
            w.push_back({ml_load_be32(bplustree_iterator_get_key(it)), bplustree_iterator_get_serial(it)});
            EXPECT_OK(bplustree_iterator_next(it, nullptr));
        }
        return w;
    }

    // A null k means a walk without a start key. The key is built K bytes wide, so tree_ must have
    // that key width.
    Walk walk_from(uint32_t style, uint32_t direction, const uint32_t *k) {
        auto key = k != nullptr ? key_of(*k) : std::vector<uint8_t>();
        bplustree_iterator_t *it = nullptr;
        EXPECT_OK(bplustree_iterator_create(tree_, style, direction, k != nullptr ? key.data() : nullptr,
                                            k != nullptr ? K : 0, nullptr, &it));
        // A failed create is already recorded by EXPECT_OK; the null test keeps walk() from using
        // the pointer.
        if (it == nullptr) return {};
        Walk w = walk(it);
        bplustree_iterator_destroy(it);
        return w;
    }

    // Lives as long as the fixture, so it is still there when TearDown() closes the tree stored
    // under its path.
    disk_test::TempDir tmp_;
    bplustree_t *tree_ = nullptr;
};

TEST_F(BplustreeWalkTest, StylesAndDirections) {
    tree_ = make("walk");
    // Keys 10 (serials 1, 2), 20 (3), 30 (1, 2, 5), 40 (1, 4), 50 (1).
    instances(tree_, 10, {1, 2});
    // Three instances go in and the first two come out, so the first instance of key 20 has serial
    // 3. A next-key walk must report (20,3) and cannot assume serial 1.
    instances(tree_, 20, {3});
    instances(tree_, 30, {1, 2, 5});
    instances(tree_, 40, {1, 4});
    instances(tree_, 50, {1});
    // 35 lies between two keys and 60 beyond the last one. They are variables because the cases
    // hold pointers, where null stands for no key.
    uint32_t k30 = 30, k10 = 10, k35 = 35, k60 = 60;
    struct {
        uint32_t style, direction;
        const uint32_t *key;
        Walk want;
    } cases[] = {
        {BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &k30, {{30, 1}, {30, 2}, {30, 5}}},
        {BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_REVERSE, &k30, {{30, 5}, {30, 2}, {30, 1}}},
        {BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, &k35, {}},
        {BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_REVERSE, &k35, {}},
        {BPLUSTREE_STYLE_NEXT_KEY, BPLUSTREE_FORWARD, &k10, {{10, 1}, {20, 3}, {30, 1}, {40, 1}, {50, 1}}},
        {BPLUSTREE_STYLE_NEXT_KEY, BPLUSTREE_FORWARD, nullptr, {{10, 1}, {20, 3}, {30, 1}, {40, 1}, {50, 1}}},
        {BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &k35, {{40, 1}, {40, 4}, {50, 1}}},
        {BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, &k60, {}},
        {BPLUSTREE_STYLE_ALL,
         BPLUSTREE_FORWARD,
         nullptr,
         {{10, 1}, {10, 2}, {20, 3}, {30, 1}, {30, 2}, {30, 5}, {40, 1}, {40, 4}, {50, 1}}},
    };
    // The nine elements need at least three leaves of order 4, so the full walk also crosses
    // leaves.
    for (const auto &c : cases)
        EXPECT_EQ(walk_from(c.style, c.direction, c.key), c.want)
            << c.style << "/" << c.direction << "/" << (c.key != nullptr ? *c.key : 0);
    // Stepping back against the direction.
    auto key = key_of(30);
    bplustree_iterator_t *it = nullptr;
    ASSERT_OK(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_FORWARD, key.data(), K,
                                        nullptr, &it));
    ASSERT_OK(bplustree_iterator_next(it, nullptr));
    ASSERT_OK(bplustree_iterator_next(it, nullptr));
    EXPECT_EQ(bplustree_iterator_get_serial(it), 5u);
    ASSERT_OK(bplustree_iterator_previous(it, nullptr));
    EXPECT_EQ(bplustree_iterator_get_serial(it), 2u);
    // The value belongs to the element stepped back to: 30 * 100 + 2.
    EXPECT_EQ(bplustree_iterator_get_value(it), 3002u);
    EXPECT_EQ(bplustree_iterator_get_tree(it), tree_);
    // The first of these steps reaches (30,1). The second reaches (20,3), whose key differs from
    // 30, so the iterator goes to its end.
    ASSERT_OK(bplustree_iterator_previous(it, nullptr));
    ASSERT_OK(bplustree_iterator_previous(it, nullptr));
    EXPECT_TRUE(bplustree_iterator_is_at_end(it));
    bplustree_iterator_destroy(it);
}

TEST_F(BplustreeWalkTest, EmptyTreeIteratorIsAtEnd) {
    tree_ = make("empty");
    // This walk starts at the leftmost leaf, the one below through the two searches of a reverse
    // start; both must succeed and find nothing.
    EXPECT_EQ(walk_from(BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr), Walk{});
    uint32_t k = 5;
    EXPECT_EQ(walk_from(BPLUSTREE_STYLE_ONE_KEY, BPLUSTREE_REVERSE, &k), Walk{});
}

TEST_F(BplustreeWalkTest, IteratorsSurviveChanges) {
    tree_ = make("change");
    for (uint32_t k = 1; k <= 40; k++) insert(tree_, k, k);
    bplustree_iterator_t *it = nullptr;
    ASSERT_OK(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                        nullptr, &it));
    // Starting on key 1, nine steps lead to key 10.
    for (int i = 0; i < 9; i++) ASSERT_OK(bplustree_iterator_next(it, nullptr));
    ASSERT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), 10u);
    // An unrelated insert: refresh keeps the element and clears the flag.
    insert(tree_, 100, 100);
    // Starts as true, so the check below shows that refresh itself writes false.
    bool updated = true;
    ASSERT_OK(bplustree_iterator_refresh(it, nullptr, &updated));
    EXPECT_FALSE(updated);
    EXPECT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), 10u);
    // The current element deleted elsewhere: the step lands on the next one.
    remove(tree_, 10, 0);
    // The search for 10 finds 11 in its place, and next must stop there; one more step would give
    // 12.
    ASSERT_OK(bplustree_iterator_next(it, nullptr));
    EXPECT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), 11u);
    // Refresh after the current element went: flag set, on the follower.
    remove(tree_, 11, 0);
    // With the follower deleted as well, refresh has to pass over both and land on 13.
    remove(tree_, 12, 0);
    ASSERT_OK(bplustree_iterator_refresh(it, nullptr, &updated));
    EXPECT_TRUE(updated);
    EXPECT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), 13u);
    // Delete through the iterator: it moves on first.
    uint64_t value = 0;
    ASSERT_OK(bplustree_iterator_delete(it, false, nullptr, &value));
    EXPECT_EQ(value, 13u);
    EXPECT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), 14u);
    Walk rest = walk(it);
    // Keys 14 to 40 are 27 elements, and key 100 makes 28.
    ASSERT_EQ(rest.size(), 28u);
    EXPECT_EQ(rest.front(), (std::pair<uint32_t, uint32_t>{14, 1}));
    EXPECT_EQ(rest.back(), (std::pair<uint32_t, uint32_t>{100, 1}));
    bplustree_iterator_destroy(it);
    uint64_t count = 0;
    ASSERT_OK(bplustree_verify(tree_, nullptr, &count));
    // 40 inserts and the one of key 100, less the deleted keys 10, 11, 12 and 13.
    EXPECT_EQ(count, 37u);
}

TEST_F(BplustreeWalkTest, DeletingEveryOtherElementThroughAnIterator) {
    tree_ = make("del");
    bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_BATCHED);
    std::map<uint32_t, uint32_t> m;
    for (uint32_t k = 0; k < 60; k++) {
        // Key k gets k % 3 + 1 instances, so key 2 gets three. The 60 keys hold 20 * (1 + 2 + 3) =
        // 120 elements in all.
        for (uint32_t j = 0; j <= k % 3; j++) insert(tree_, k, k);
        m[k] = k % 3 + 1;
    }
    // Next-key style, style-aware: deleting the first instance of a key
    // moves on to the next key.
    bplustree_iterator_t *it = nullptr;
    ASSERT_OK(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_NEXT_KEY, BPLUSTREE_FORWARD, nullptr, 0,
                                        nullptr, &it));
    uint32_t visited = 0;
    // There is no call of next in this loop, because the deletion itself moves the iterator on.
    while (!bplustree_iterator_is_at_end(it)) {
        uint32_t k = ml_load_be32(bplustree_iterator_get_key(it));
        // Fails if a key is skipped or seen twice. For key 2 with serials 1, 2 and 3 only (2,1) is
        // deleted, and the iterator goes straight to key 3.
        EXPECT_EQ(k, visited);
        visited++;
        uint64_t value = 0;
        ASSERT_OK(bplustree_iterator_delete(it, true, nullptr, &value));
        EXPECT_EQ(value, k);
        m[k]--;
    }
    EXPECT_EQ(visited, 60u);
    bplustree_iterator_destroy(it);
    uint64_t count = 0, want = 0;
    for (auto [k, n] : m) want += n;
    ASSERT_OK(bplustree_verify(tree_, nullptr, &count));
    // One instance of each key is gone, which leaves 120 - 60 = 60.
    EXPECT_EQ(count, want);
}

TEST_F(BplustreeWalkTest, TenElementRebuild) {
    bplustree_t *source = make("src", 4096, K, 6);
    // The values start at 1, so the copied user bytes are not zero and differ from the zero fill
    // checked below.
    for (uint32_t k = 0; k < 10; k++) insert(source, k, k + 1);
    tree_ = make("dst");
    ASSERT_OK(bplustree_rebuild(source, tree_, nullptr, "Rebuilding", nullptr));
    // The levels are listed from the root down: a root with two children, two inner nodes with 2
    // and 3 children, and five leaves of two elements each.
    EXPECT_EQ(bplustree_layout(tree_), (std::vector<std::vector<size_t>>{{2}, {2, 3}, {2, 2, 2, 2, 2}}));
    EXPECT_EQ(tree_->h.leaf_index, tree_->h.root);
    EXPECT_FALSE(tree_->rebuild_mode);
    uint64_t count = 0;
    ASSERT_OK(bplustree_verify(tree_, nullptr, &count));
    EXPECT_EQ(count, 10u);
    // User data copied and zero-filled to the wider length.
    bplustree_iterator_t *it = nullptr;
    ASSERT_OK(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                        nullptr, &it));
    for (uint32_t k = 0; k < 10; k++) {
        std::vector<uint8_t> want(U, 0);
        // The first 6 bytes come from the source and the last 4 stay zero; for k = 0 that is six
        // times 1 and four zeros.
        memset(want.data(), k + 1, 6);
        EXPECT_EQ(memcmp(bplustree_iterator_get_user_data(it), want.data(), U), 0) << k;
        EXPECT_EQ(bplustree_iterator_get_value(it), k + 1);
        ASSERT_OK(bplustree_iterator_next(it, nullptr));
    }
    EXPECT_TRUE(bplustree_iterator_is_at_end(it));
    bplustree_iterator_destroy(it);
    // TearDown() knows only tree_, so the source is closed here.
    ASSERT_OK(bplustree_close(source, nullptr, nullptr));
    // The rebuilt tree keeps working and survives a reopen.
    insert(tree_, 3, 77);
    ASSERT_OK(bplustree_reopen(tree_, nullptr, nullptr));
    ASSERT_OK(bplustree_verify(tree_, nullptr, &count));
    EXPECT_EQ(count, 11u);
}

// A conversion callback for the rebuild. It repeats the source over the longer destination and
// changes each byte, so a plain copy would be noticed. source_length must not be 0, as it is the
// divisor.
ml_error_stack *widen(const uint8_t *source, uint32_t source_length, uint8_t *destination,
                      uint32_t destination_length, ml_log *) {
    for (uint32_t i = 0; i < destination_length; i++)
        destination[i] = static_cast<uint8_t>(source[i % source_length] ^ 0x5A);
    return nullptr;
}

TEST_F(BplustreeWalkTest, LargeRebuildWithConversionInBatchedMode) {
    bplustree_t *source = make("big", 8192, 32, 104, 64);
    bplustree_set_flush_mode(source, BPLUSTREE_FLUSH_BATCHED);
    // The fixed seed gives the same keys in each run. 3000 inserts over at most 1500 keys make
    // sure that keys repeat.
    std::mt19937 rng(3);
    // A multimap keeps equal keys in the order of insertion, the same order in which the walk
    // below must return the instances of one key. That lets the two be compared side by side.
    std::multimap<uint32_t, uint64_t> m;
    for (int i = 0; i < 3000; i++) {
        uint32_t k = rng() % 1500;
        insert(source, k, i);
        m.insert({k, i});
    }
    tree_ = make("wide", 8192, 32, 120);
    bplustree_set_flush_mode(tree_, BPLUSTREE_FLUSH_BATCHED);
    ASSERT_OK(bplustree_rebuild(source, tree_, nullptr, "Upgrading", widen));
    // The rebuild must leave the flush mode as the test set it.
    EXPECT_EQ(bplustree_get_flush_mode(tree_), BPLUSTREE_FLUSH_BATCHED);
    ASSERT_OK(bplustree_close(source, nullptr, nullptr));
    ASSERT_OK(bplustree_reopen(tree_, nullptr, nullptr));
    uint64_t count = 0;
    ASSERT_OK(bplustree_verify(tree_, nullptr, &count));
    EXPECT_EQ(count, 3000u);
    bplustree_iterator_t *it = nullptr;
    ASSERT_OK(bplustree_iterator_create(tree_, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                        nullptr, &it));
    for (auto [k, v] : m) {
        // An ASSERT, because the getters that follow need a current element.
        ASSERT_FALSE(bplustree_iterator_is_at_end(it));
        EXPECT_EQ(ml_load_be32(bplustree_iterator_get_key(it)), k);
        EXPECT_EQ(bplustree_iterator_get_value(it), v);
        // Byte 110 lies in the widened part, beyond the 104 source bytes, and comes from source
        // byte 110 % 104 = 6. With v = 300 the low byte is 0x2C, and 0x2C ^ 0x5A gives 0x76.
        EXPECT_EQ(bplustree_iterator_get_user_data(it)[110], static_cast<uint8_t>(v) ^ 0x5A);
        ASSERT_OK(bplustree_iterator_next(it, nullptr));
    }
    bplustree_iterator_destroy(it);
}

TEST_F(BplustreeWalkTest, VerifyFindsBrokenLinks) {
    using namespace bplustree_detail;
    tree_ = make("links", S, K, U, 16);
    // Twelve elements need at least three leaves of order 4, so the first and the last leaf are
    // different nodes.
    for (uint32_t k = 1; k <= 12; k++) insert(tree_, k, k);
    struct {
        const char *text;
        // Gets the two ends of the leaf level. The key damage sets byte 5, which key_of() leaves
        // 0: the key stays below the next number, so the order within the leaf still holds and
        // only the parent disagrees.
        void (*damage)(bplustree_t *t, bplustree_node *first, bplustree_node *last);
    } cases[] = {
        {"B+ Tree node has orphan right sibling.",
         [](bplustree_t *, bplustree_node *first, bplustree_node *last) { last->right = first->index; }},
        {"Node's left neighbor not found.",
         [](bplustree_t *, bplustree_node *first, bplustree_node *last) { first->left = last->index; }},
        {"B+ Tree child node key inconsistent.",
         [](bplustree_t *, bplustree_node *first, bplustree_node *) { first->elements.back().key[5] = 1; }},
    };
    for (const auto &c : cases) {
        {
            // The block ends before bplustree_verify() is called, so the mutex and the node
            // references are released by then.
            ml_mutex_hold lock(&tree_->mutex);
            NodeRef first, last, n;
            ASSERT_OK(leftmost(tree_, 1, &first));
            last = NodeRef();
            // n gets a reference of its own to the first leaf, so moving n along the level does
            // not release the one in first.
            n.ref = ml_cache_lib_reference_create_copy(first.ref);
            n.node = first.node;
            // A right link of 0 marks the last leaf, where n stops.
            while (n->right != 0) {
                NodeRef next;
                ASSERT_OK(node_get(tree_, 1, n->right, &next));
                n = std::move(next);
            }
            c.damage(tree_, first.node, n.node);
            // Both nodes are marked in every case, even where the damage changed only one, so the
            // same number has to be dropped afterwards.
            node_mark_modified(first);
            node_mark_modified(n);
        }
        uint64_t count = 0;
        int32_t code = 0;
        std::string e = take(bplustree_verify(tree_, nullptr, &count), &code);
        EXPECT_EQ(code, BPLUSTREE_ERROR_CORRUPT) << c.text;
        EXPECT_NE(e.find(c.text), std::string::npos) << e;
        // Back to the last write.
        ml_mutex_hold lock(&tree_->mutex);
        uint64_t dropped = 0;
        // Dropping the damaged nodes from the caches makes the next case read them from the file
        // again, so the damage of one case does not reach the next.
        for (ml_cache_lib *cache : {tree_->leaf_cache, tree_->internal_cache}) {
            ml_cache_lib_iterator *ci = ml_cache_lib_get_first_reference(cache, 3, 4);
            while (ml_cache_lib_iterator_get_item(ci) != nullptr) {
                void *p = nullptr;
                ml_cache_lib_iterator_drop(ci, &p);
                // The drop hands the node over through p, and the test must delete it.
                delete static_cast<bplustree_node *>(p);
                dropped++;
            }
            ml_cache_lib_iterator_destroy(ci);
        }
        // Matches the two nodes marked as modified above.
        EXPECT_EQ(dropped, 2u);
    }
}

TEST_F(BplustreeWalkTest, Dump) {
    tree_ = make("dump");
    // One element more than a leaf of order 4 holds, so the tree gets a second leaf and a root
    // above the two.
    for (uint32_t k = 1; k <= 5; k++) insert(tree_, k, k);
    std::string text;
    o_stream *os = os_create();
    os_att(os, &text, append_string, nullptr);
    ASSERT_OK(bplustree_dump(tree_, nullptr, os, true));
    // The text is complete only once the stream has been flushed, so this comes before the first
    // look at it.
    os_flush(os);
    os_destroy(os);
    // A position of 0 demands that the dump begins with these lines, while the checks below accept
    // their text anywhere.
    EXPECT_EQ(text.find("Internal Order:                       4\n"
                        "Leaf Order:                           4\n"),
              0u);
    EXPECT_NE(text.find("Leaf Element count:                   5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Clean:                                UNCLEAN\n"), std::string::npos);
    EXPECT_NE(text.find("B+ Tree Depth (Level):                2\n"), std::string::npos);
    EXPECT_NE(text.find("\nB+ TREE NODE LIST\n-----------------\n"), std::string::npos);
    uint64_t root = tree_->h.root, right = tree_->h.leaf_index;
    char line[128];
    // The root line: level 2 with two entries, which is 50% of order 4.
    snprintf(line, sizeof line, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", 2u,
             (unsigned long)root, 'N', 'Y', 2u, 2u, 50u, 0ul, 0ul);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The line of the right leaf: level 1 with three of the five elements, which is 75% of order
    // 4.
    snprintf(line, sizeof line, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", 1u,
             (unsigned long)right, 'N', 'Y', 3u, 4u, 75u, (unsigned long)root + 1, 0ul);
    EXPECT_NE(text.find(line), std::string::npos) << text;
}

TEST_F(BplustreeWalkTest, AttachNode) {
    tree_ = make("attach");
    for (uint32_t k = 1; k <= 6; k++) insert(tree_, k, k);
    ml_quarantine *q = nullptr;
    std::string top = tmp_.path("quarantine/");
    ASSERT_OK(ml_quarantine_create(nullptr, nullptr, top.c_str(), 1 << 20, 10, &q));
    ml_quarantine_event *ev = nullptr;
    ASSERT_OK(ml_quarantine_event_create(q, nullptr, nullptr, "btree", &ev));
    auto key = key_of(4);
    std::vector<uint8_t> user;
    bool found = false;
    // Key 4 was inserted with value 4, so its user data is ten bytes of 4.
    ASSERT_OK(bplustree_attach_node(ev, tree_, key.data(), K, 1, &user, &found, nullptr));
    EXPECT_TRUE(found);
    EXPECT_EQ(user, std::vector<uint8_t>(U, 4));
    // Key 4 has no serial 2. The call still succeeds, sets found to false and empties the vector
    // filled by the call before.
    ASSERT_OK(bplustree_attach_node(ev, tree_, key.data(), K, 2, &user, &found, nullptr));
    EXPECT_FALSE(found);
    EXPECT_TRUE(user.empty());
    int64_t used = 0;
    ASSERT_OK(ml_quarantine_event_close(ev, nullptr, &used));
    // Both calls attached a node of 4096 bytes, also the one that did not find its element.
    EXPECT_GE(used, 2 * 4096);
    // The event is closed before the quarantine it was created in is destroyed.
    ml_quarantine_destroy(q);
}

}  // namespace
