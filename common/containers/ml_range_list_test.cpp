// Range lists against a bit set of a small universe, placed at the start,
// inside and at the end of the 32-bit range, and the listed examples.
#include "common/containers/ml_range_list.h"

#include <algorithm>
#include <bitset>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

class RangeLists : public test_capture::BankTest {};

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Reads the list back only through the public iterator. Starting at value 0 puts the iterator on
// the lowest range, so every stored range comes out, in ascending order.
Ranges ranges(const ml_range_list *l) {
    Ranges out;
    ml_range_list_iterator it;
    ml_range_list_iterator_at(l, 0, &it);
    uint32_t f, t;
    while (ml_range_list_iterator_next(l, &it, &f, &t)) out.emplace_back(f, t);
    return out;
}

// Small enough that random ranges of at most 12 values keep touching, overlapping and splitting
// each other.
constexpr uint32_t kUniverse = 96;

// The maximal runs of the model, offset into the 32-bit range.
Ranges runs(const std::bitset<kUniverse> &m, uint32_t base) {
    Ranges out;
    for (uint32_t i = 0; i < kUniverse; ++i) {
        if (!m[i]) continue;
        uint32_t j = i;
        while (j + 1 < kUniverse && m[j + 1]) ++j;
        // With the highest base, 4294967200, index 95 lands exactly on 4294967295, so the sum
        // never wraps.
        out.emplace_back(base + i, base + j);
        // The loop's ++i then goes on to j + 1, which is clear or the end. Bits 2, 3, 4 and 7 give
        // (2, 4) and (7, 7).
        i = j;
    }
    return out;
}

TEST_F(RangeLists, RandomAddRemoveAgainstBitset) {
    // Base 0 makes index 0 the value 0, and the last base makes index 95 the value 4294967295.
    // Ranges at both ends of the 32-bit range, where first - 1 or last + 1 would wrap, are thus
    // exercised.
    for (uint32_t base : {0u, 1000000u, 0xFFFFFFFFu - kUniverse + 1}) {
        SCOPED_TRACE(base);
        std::mt19937 rng(base + 1);
        ml_range_list *l = ml_range_list_create(10000);
        std::bitset<kUniverse> m;
        for (int step = 0; step < 3000; ++step) {
            // The second bound keeps b inside the universe: a = 90 allows lengths 1 to 6, so b is
            // at most 95, and a = 95 allows only b = 95.
            uint32_t a = rng() % kUniverse, b = a + rng() % std::min<uint32_t>(12, kUniverse - a);
            if (rng() % 2) {
                ml_range_list_add(l, base + a, base + b);
                for (uint32_t i = a; i <= b; ++i) m[i] = true;
            } else {
                ml_range_list_remove(l, base + a, base + b);
                for (uint32_t i = a; i <= b; ++i) m[i] = false;
            }
            // The runs are maximal, so this also tests merging: two touching ranges left apart
            // hold the right values but fail here.
            ASSERT_EQ(ranges(l), runs(m, base)) << "step " << step;
            ASSERT_TRUE(ml_range_list_check(l, ML_CHECK_THOROUGH));
            ASSERT_EQ(ml_range_list_count(l), m.count());
            uint32_t c = rng() % kUniverse, d = c + rng() % std::min<uint32_t>(5, kUniverse - c);
            // Testing value by value is enough, although the list must find c to d inside one
            // range: neighbouring values that are all present always share a range.
            bool all = true;
            for (uint32_t i = c; i <= d; ++i) all = all && m[i];
            ASSERT_EQ(ml_range_list_contains(l, base + c, base + d), all);
            // The iterator starts at the range holding c or the next above.
            ml_range_list_iterator it;
            ml_range_list_iterator_at(l, base + c, &it);
            uint32_t f = 0, t = 0;
            bool any = ml_range_list_iterator_next(l, &it, &f, &t);
            Ranges want = runs(m, base);
            // Runs ascend, so the first one that ends at or after the value either contains it or
            // is the next above it.
            auto next = std::find_if(want.begin(), want.end(), [&](auto &r) { return r.second >= base + c; });
            ASSERT_EQ(any, next != want.end());
            if (any) {
                ASSERT_EQ(std::make_pair(f, t), *next);
            }
        }
        // Copies, merging lists and the values as an array.
        ml_range_list *copy = ml_range_list_duplicate(l);
        EXPECT_TRUE(ml_range_list_contains_list(l, copy));
        ml_range_list *other = ml_range_list_create(0);
        ml_range_list_add(other, base + 1, base + 3);
        ml_range_list_add_list(copy, other);
        // The model now follows copy, not l, which was left without the added values. Comparisons
        // after this point must use copy.
        for (uint32_t i = 1; i <= 3; ++i) m[i] = true;
        EXPECT_EQ(ranges(copy), runs(m, base));
        EXPECT_TRUE(ml_range_list_contains_list(copy, other));
        array *values = array_create(sizeof(uint32_t));
        ml_range_list_to_array(copy, values);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < kUniverse; ++i) {
            if (m[i]) want.push_back(base + i);
        }
        auto *p = static_cast<uint32_t *>(array_get_data(values));
        EXPECT_EQ(std::vector<uint32_t>(p, p + array_get_length(values)), want);
        array_destroy(values);
        for (ml_range_list *x : {l, copy, other}) ml_range_list_destroy(x);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(RangeLists, Examples) {
    ml_range_list *l = ml_range_list_create(0);
    ml_range_list_add(l, 5, 9);
    ml_range_list_add(l, 10, 12);
    EXPECT_EQ(ranges(l), (Ranges{{5, 12}}));
    ml_range_list_add(l, 14, 20);
    EXPECT_EQ(ranges(l), (Ranges{{5, 12}, {14, 20}}));
    // The single value 13 closes the gap between [5, 12] and [14, 20], so three pieces have to
    // become one range.
    ml_range_list_add(l, 13, 13);
    EXPECT_EQ(ranges(l), (Ranges{{5, 20}}));
    ml_range_list_remove(l, 13, 20);
    EXPECT_EQ(ranges(l), (Ranges{{5, 12}}));
    // A removal strictly inside a range splits it in two, with both remainders kept.
    ml_range_list_remove(l, 7, 8);
    EXPECT_EQ(ranges(l), (Ranges{{5, 6}, {9, 12}}));
    ml_range_list_add(l, 7, 8);
    // Nothing is stored at 3 or 4, so the neighbour that starts at 5 must stay whole.
    ml_range_list_remove(l, 3, 4);
    EXPECT_EQ(ranges(l), (Ranges{{5, 12}}));
    ml_range_list_remove(l, 5, 12);
    EXPECT_EQ(ranges(l), Ranges{});

    ml_range_list_add(l, 1, 2);
    ml_range_list_add(l, 0, 3);
    EXPECT_EQ(ranges(l), (Ranges{{0, 3}}));
    ml_range_list_add(l, 2, 2);
    EXPECT_EQ(ranges(l), (Ranges{{0, 3}}));
    ml_range_list_add(l, 100, 200);
    // One addition swallows both stored ranges and reaches both limits of the type.
    ml_range_list_add(l, 0, 4294967295u);
    EXPECT_EQ(ranges(l), (Ranges{{0, 4294967295u}}));
    // The full range holds 2^32 values, one more than a uint32_t can express, hence the 64-bit
    // count.
    EXPECT_EQ(ml_range_list_count(l), 4294967296ull);
    ml_range_list_remove(l, 0, 0);
    ml_range_list_remove(l, 4294967295u, 4294967295u);
    EXPECT_EQ(ranges(l), (Ranges{{1, 4294967294u}}));

    // An iterator in a gap starts at the next range; past the last, nothing.
    ml_range_list_remove(l, 10, 19);
    ml_range_list_iterator it;
    ml_range_list_iterator_at(l, 15, &it);
    uint32_t f, t;
    EXPECT_TRUE(ml_range_list_iterator_next(l, &it, &f, &t));
    EXPECT_EQ(f, 20u);
    EXPECT_FALSE(ml_range_list_iterator_next(l, &it, &f, &t));
    EXPECT_EQ(f, 0u);
    // Leaves [1, 9] and [20, 99], the state on which the broken-list checks below rely.
    ml_range_list_remove(l, 100, 4294967295u);
    ml_range_list_iterator_at(l, 150, &it);
    EXPECT_FALSE(ml_range_list_iterator_next(l, &it, &f, &t));
    EXPECT_TRUE(messages().empty());

    // From here on each call is meant to report. The texts are compared in order at the end, so
    // moving a call means moving its text.
    array *wrong = array_create(8);
    ml_range_list_to_array(l, wrong);
    ml_range_list_iterator_at(l, 1, nullptr);
    ml_range_list_check(nullptr, ML_CHECK_QUICK);
    // A broken list: two adjacent ranges.
    auto *r = static_cast<ml_range *>(ml_rbtree_record(ml_rbtree_first(l->tree)));
    // The records are edited in place behind the list's back, so the old end, 9, is kept to repair
    // the range before the list is destroyed.
    uint32_t saved = r->last;
    r->last = 19;  // touches [20, 99]
    EXPECT_FALSE(ml_range_list_check(l, ML_CHECK_THOROUGH));
    // The range now runs backwards, 40 to 30, and also clashes with [20, 99] behind it. One check
    // therefore reports two texts, the invalid range first.
    r->last = 30;
    r->first = 40;
    EXPECT_FALSE(ml_range_list_check(l, ML_CHECK_THOROUGH));
    r->first = 1;
    r->last = saved;
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Array elements wrong size.", "Iterator is NULL.", "NULL.",
                              "Range list unsorted or contains non-merged adjacent range.",
                              "Range list contains invalid range: [40-30]",
                              "Range list unsorted or contains non-merged adjacent range."}));
    array_destroy(wrong);
    ml_range_list_destroy(l);
}

}  // namespace
