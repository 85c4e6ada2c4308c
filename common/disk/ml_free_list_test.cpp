// Free lists: capacities, stack order, balancing, stored form and its
// validation, and a model run of a chained list against a set.
#include "common/disk/ml_free_list.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/runtime/test_capture.h"

using disk_test::take;

namespace {

class FreeListTest : public test_capture::BankTest {};

TEST_F(FreeListTest, CapacityForBlock) {
    struct {
        uint64_t block;
        uint32_t capacity;
    } cases[] = {{72, 6}, {56, 4}, {8176, 1019}, {4096, 509}};
    // The capacity is what remains after the 24-byte header, divided by 8 bytes per entry: 72
    // gives 48 / 8 = 6, and 8176 gives 8152 / 8 = 1019.
    for (auto c : cases) {
        ml_free_list *l = ml_free_list_create_for_block(c.block, 1, 100);
        EXPECT_EQ(ml_free_list_get_capacity(l), c.capacity) << c.block;
        EXPECT_TRUE(ml_free_list_is_exhausted(l));
        ml_free_list_destroy(l);
    }
    EXPECT_TRUE(test_capture::messages().empty());
    // One byte below the smallest size in the table: 55 - 24 = 31 bytes hold only three whole
    // entries, where 56 holds four.
    ml_free_list *l = ml_free_list_create_for_block(55, 1, 100);
    ASSERT_FALSE(test_capture::messages().empty());
    EXPECT_EQ(test_capture::messages()[0], "Buffer too small.");
    test_capture::reports().clear();
    ml_free_list_destroy(l);
}

TEST_F(FreeListTest, PushRangePopsAscending) {
    ml_free_list *l = ml_free_list_create_for_block(72, 1, 100);
    // To come off the stack as 10, 11, 12 the range has to go on in reverse, with 12 at the bottom
    // and 10 on top.
    ml_free_list_push_range(l, 10, 3);
    uint64_t x = 0;
    std::vector<uint64_t> got;
    for (int i = 0; i < 3; i++) {
        ml_free_list_pop(l, &x);
        got.push_back(x);
    }
    EXPECT_EQ(got, (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_TRUE(ml_free_list_is_empty(l));
    ml_free_list_pop(l, &x);
    ASSERT_FALSE(test_capture::messages().empty());
    EXPECT_EQ(test_capture::messages()[0], "Attempt to pop underflowing free list.");
    // Cleared here so that messages()[0] below is the message of the push and not this one again.
    test_capture::reports().clear();
    ml_free_list_push(l, 101);
    EXPECT_EQ(test_capture::messages()[0], "Attempt to add an index higher than allowed.");
    test_capture::reports().clear();
    ml_free_list_destroy(l);
}

TEST_F(FreeListTest, BalanceMovesHalfOfAFullHead) {
    ml_free_list *h = ml_free_list_create(1000, 1, 100000, 0, 7, 1019, 0);
    // Entries 100 to 1099 fill the head exactly to its capacity of 1000.
    ml_free_list_push_range(h, 100, 1000);
    ml_free_list *o = ml_free_list_create(1019, 1, 100000, 0, 0, 0, 0);
    bool keep = false;
    ml_free_list_balance(h, o, &keep);
    EXPECT_TRUE(keep);
    EXPECT_EQ(ml_free_list_get_count(h), 500u);
    EXPECT_EQ(ml_free_list_get_count(o), 500u);
    // The head keeps its own copy of the overflow list's count, so a balance has to update it
    // along with the entries it moves: 1000 becomes 500 and 500.
    EXPECT_EQ(h->overflow_count, 500u);
    ml_free_list_destroy(h);
    ml_free_list_destroy(o);
}

TEST_F(FreeListTest, BalanceDissolvesASmallOverflow) {
    // Head with 100 of 1000, its overflow list in block 7 holds 200 and
    // chains to block 9 (capacity 1019, count 33).
    ml_free_list *h = ml_free_list_create(1000, 1, 100000, 0, 7, 1019, 200);
    ml_free_list_push_range(h, 1000, 100);
    ml_free_list *o = ml_free_list_create(1019, 1, 100000, 0, 9, 1019, 33);
    ml_free_list_push_range(o, 5000, 200);
    // Starts as the opposite of the expected result, so the check below fails if the balance
    // leaves it unset.
    bool keep = true;
    ml_free_list_balance(h, o, &keep);
    EXPECT_FALSE(keep);
    // 100 entries of its own, 200 from the overflow list and the block that held that list make
    // 301, well within the capacity of 1000.
    EXPECT_EQ(ml_free_list_get_count(h), 301u);
    EXPECT_EQ(h->entries[300], 7u);  // the list's own block, now free
    // The head takes over the dissolved list's link and its counts. Without that, block 9 and the
    // 33 entries stored in it would drop out of the chain.
    EXPECT_EQ(ml_free_list_get_overflow_index(h), 9u);
    EXPECT_EQ(h->overflow_count, 33u);
    ml_free_list_destroy(h);
    ml_free_list_destroy(o);
}

TEST_F(FreeListTest, StoredFormIsLittleEndianAndRoundTrips) {
    // The remainder is 856 (0x358), which lies within [1, 1000] and needs two bytes, 0x58 then 3,
    // so a wrong byte order would show.
    ml_free_list *l = ml_free_list_create(6, 1, 1000, 0, 0x0102030405060708ull % 1000, 6, 2);
    ml_free_list_push(l, 0x1FF);
    ml_free_list_push(l, 3);
    // Filled with a non-zero byte so that the zeros checked from offset 40 on (24 of header plus
    // two entries of 8) must have been written by the serialise call.
    std::vector<uint8_t> block(72, 0xEE);
    ml_free_list_serialise(l, block.data(), block.size());
    const uint8_t expect[40] = {6, 0, 0, 0, 2, 0, 0, 0, 0x0102030405060708ull % 1000 & 0xFF,
                                (0x0102030405060708ull % 1000) >> 8, 0, 0, 0, 0, 0, 0, 6, 0,
                                0, 0, 2, 0, 0, 0, 0xFF, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0,
                                0, 0};
    EXPECT_EQ(memcmp(block.data(), expect, 40), 0);
    for (size_t i = 40; i < 72; i++) EXPECT_EQ(block[i], 0) << i;
    ml_free_list *r = nullptr;
    ASSERT_OK(ml_free_list_deserialise(&r, block.data(), block.size(), 1, 1000));
    EXPECT_EQ(ml_free_list_get_count(r), 2u);
    EXPECT_EQ(r->entries[0], 0x1FFu);
    EXPECT_EQ(ml_free_list_get_overflow_index(r), l->overflow_index);
    ml_free_list_destroy(r);
    ml_free_list_destroy(l);
}

TEST_F(FreeListTest, DamagedStoredListsAreRejected) {
    // Stored as count 2 at offset 4, overflow index 50 at 8, overflow count 0 at 20, and the
    // entries 20 and 30 at 24 and 32. Each case below changes one byte of this. A 4 in the second
    // byte of a number adds 1024, so offset 9 turns 50 into 1074 and offset 33 turns 30 into 1054,
    // both above 1000. Capacity 7 would need 24 + 56 = 80 bytes of a 72-byte block.
    ml_free_list *l = ml_free_list_create(6, 10, 1000, 0, 50, 6, 0);
    ml_free_list_push(l, 20);
    ml_free_list_push(l, 30);
    std::vector<uint8_t> good(72);
    ml_free_list_serialise(l, good.data(), good.size());
    ml_free_list_destroy(l);
    struct {
        size_t offset;
        uint8_t value;
        const char *text;
    } cases[] = {
        {4, 7, "Free list creation failed, length error."},   // count > capacity
        {0, 7, "Free list creation failed, length error."},   // entries past the block
        {20, 7, "Free list creation failed, length error."},  // overflow count > capacity
        {9, 4, "Overflow index too big."},
        {8, 5, "Overflow index too small."},
        {24, 5, "Free list contains entry too low."},
        {33, 4, "Free list contains entry too high."},
    };
    for (auto c : cases) {
        std::vector<uint8_t> b = good;
        b[c.offset] = c.value;
        ml_free_list *r = nullptr;
        int32_t code = 0;
        std::string t = take(ml_free_list_deserialise(&r, b.data(), b.size(), 10, 1000), &code);
        EXPECT_EQ(code, ML_FREE_LIST_ERROR_CORRUPT) << c.text;
        EXPECT_NE(t.find(c.text), std::string::npos) << t;
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(FreeListTest, SetMaximum) {
    ml_free_list *l = ml_free_list_create(6, 1, 100, 0, 40, 6, 0);
    ml_free_list_push(l, 60);
    int32_t code = 0;
    // 30 is below both the overflow index 40 and the entry 60. 50 clears the overflow index but
    // not the entry, so both kinds of index are held to the limit. 60 itself passes, as the
    // maximum is inclusive.
    take(ml_free_list_set_maximum(l, 30), &code);
    EXPECT_EQ(code, ML_FREE_LIST_ERROR_MAXIMUM);
    take(ml_free_list_set_maximum(l, 50), &code);
    EXPECT_EQ(code, ML_FREE_LIST_ERROR_MAXIMUM);
    ASSERT_OK(ml_free_list_set_maximum(l, 60));
    EXPECT_EQ(ml_free_list_get_maximum(l), 60u);
    // The argument is an amount to add, not a new maximum: 60 + 5 = 65.
    ml_free_list_raise_maximum(l, 5);
    EXPECT_EQ(ml_free_list_get_maximum(l), 65u);
    ml_free_list_destroy(l);
}

// A head list with a chain of stored overflow lists in a map of blocks,
// driven by random frees and allocations, against a set.
TEST_F(FreeListTest, ChainedListAgainstASet) {
    const uint64_t bs = 72;  // capacity 6: the chain gets long quickly
    const uint64_t max = 5000;
    std::map<uint64_t, std::vector<uint8_t>> disk;
    ml_free_list *head = ml_free_list_create_for_block(bs, 1, max);
    std::set<uint64_t> model;  // free blocks, overflow blocks included
    std::set<uint64_t> used;
    for (uint64_t i = 1; i <= 300; i++) used.insert(i);
    std::mt19937_64 rng(7);
    for (int step = 0; step < 5000; step++) {
        // An exhausted head has nothing to allocate, so such a step frees a block whatever the
        // random draw says.
        if ((rng() % 2 == 0 && !used.empty()) || ml_free_list_is_exhausted(head)) {
            if (used.empty()) break;
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            uint64_t x = *it;
            used.erase(it);
            model.insert(x);
            // The spill has to come before the push, since a full head has no room for x.
            if (ml_free_list_is_full(head)) {
                ml_free_list *o = nullptr;
                ml_free_list_create_overflow(head, bs, &o);
                ASSERT_NE(o, nullptr);
                std::vector<uint8_t> b(bs);
                ml_free_list_serialise(o, b.data(), bs);
                // The key is read after the spill, which has just set overflow_index to the free
                // block chosen to hold the new list.
                disk[head->overflow_index] = b;
                ml_free_list_destroy(o);
            }
            ml_free_list_push(head, x);
        } else {
            if (ml_free_list_is_empty(head)) {
                // Saved before the balance, which may point the head at the next list in the
                // chain; the erase below needs the old index.
                uint64_t oi = head->overflow_index;
                ASSERT_TRUE(disk.count(oi));
                bool keep = true;
                // Works on the stored bytes in place: a list that is kept is rewritten in this
                // buffer, and the chain walk below reads it from there.
                ASSERT_OK(ml_free_list_balance_stored(head, oi, disk[oi].data(), bs, &keep));
                if (!keep) disk.erase(oi);
            }
            uint64_t x = 0;
            ml_free_list_pop(head, &x);
            // Fails if a block is handed out that is not free, for instance one handed out twice.
            ASSERT_EQ(model.count(x), 1u) << x;
            model.erase(x);
            used.insert(x);
        }
        // Free = head entries + every stored list's entries + the blocks
        // holding the lists.
        std::multiset<uint64_t> all(head->entries, head->entries + head->count);
        // Index 0 ends the chain. It cannot be a real block here because the lists' minimum is 1.
        for (uint64_t oi = head->overflow_index; oi != 0;) {
            all.insert(oi);
            ml_free_list *o = nullptr;
            ASSERT_OK(ml_free_list_deserialise(&o, disk[oi].data(), bs, 1, max));
            all.insert(o->entries, o->entries + o->count);
            oi = o->overflow_index;
            ml_free_list_destroy(o);
        }
        ASSERT_EQ(std::set<uint64_t>(all.begin(), all.end()), model) << step;
        // The set comparison above hides duplicates; comparing sizes catches a block that is
        // listed twice.
        ASSERT_EQ(all.size(), model.size());
    }
    ml_free_list_destroy(head);
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
