// BLOB map: the worked examples as a table, holes and overlaps, and random
// append orders checked against a plain model (offset order of every
// blocklet, present bytes) for number lookups, range finds and holes.
#include "blockpool/store/blob/bp_blob_map.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_test_util.h"

namespace {

class Map : public blob_test::Fixture {};

struct Blocklet {
    uint64_t number, offset, length;
};

std::vector<bp_blob_map_range_t> ranges(const bp_blob_map_t *m) {
    std::vector<bp_blob_map_range_t> out;
    for (uint64_t i = 0; i < bp_blob_map_get_count(m); i++) {
        bp_blob_map_range_t r{};
        bp_blob_map_get_range(m, i, &r.first, &r.last, &r.offset, &r.length);
        out.push_back(r);
    }
    return out;
}

std::string text(const std::vector<bp_blob_map_range_t> &rs) {
    std::string s;
    for (const auto &r : rs)
        s += "{" + std::to_string(r.first) + "," + std::to_string(r.last) + "," + std::to_string(r.offset) + "," +
             std::to_string(r.length) + "}";
    return s;
}

TEST_F(Map, Examples) {
    struct Case {
        const char *name;
        std::vector<Blocklet> appended;
        std::string ranges;
        std::vector<uint64_t> stored;  // stored number of logical 0, 1, ...
    } cases[] = {
        {"in order", {{0, 0, 100}, {1, 100, 100}}, "{0,1,0,200}", {0, 1}},
        {"touching, not numbering on", {{0, 200, 100}, {1, 0, 100}, {2, 100, 100}}, "{1,2,0,200}{0,0,200,100}",
         {1, 2, 0}},
        {"zero-length row extends at the end", {{0, 0, 100}, {1, 100, 0}, {2, 100, 50}}, "{0,2,0,150}", {0, 1, 2}},
        {"fills the gap and joins both sides", {{0, 0, 100}, {2, 200, 100}, {1, 100, 100}}, "{0,2,0,300}", {0, 1, 2}},
        {"extends at the start and joins", {{1, 100, 100}, {0, 0, 100}}, "{0,1,0,200}", {0, 1}},
        {"a gap between", {{0, 300, 100}, {1, 0, 100}}, "{1,1,0,100}{0,0,300,100}", {1, 0}},
        // A data blocklet written later at or around a metadata row's
        // offset: the row keeps its place instead of failing an assertion.
        {"data after a metadata row at its offset", {{0, 0, 100}, {1, 100, 0}, {2, 300, 10}, {3, 100, 100}},
         "{0,1,0,100}{3,3,100,100}{2,2,300,10}", {0, 1, 3, 2}},
        {"data around a metadata row", {{0, 150, 0}, {1, 100, 100}}, "{1,1,100,100}{0,0,150,0}", {1, 0}},
        {"out of order in three runs", {{0, 500, 10}, {1, 510, 10}, {2, 0, 10}, {3, 10, 10}, {4, 100, 5}},
         "{2,3,0,20}{4,4,100,5}{0,1,500,20}", {2, 3, 4, 0, 1}},
    };
    for (const auto &c : cases) {
        bp_blob_map_t *m = bp_blob_map_create();
        for (const auto &b : c.appended) bp_blob_map_add_blocklet(m, b.number, b.offset, b.length);
        EXPECT_EQ(text(ranges(m)), c.ranges) << c.name;
        EXPECT_FALSE(bp_blob_map_is_complete(m));
        bp_blob_map_complete(m);
        for (uint64_t n = 0; n < c.stored.size(); n++) EXPECT_EQ(bp_blob_map_number(m, n), c.stored[n]) << c.name;
        // Backwards too (the cursor wraps).
        for (uint64_t n = c.stored.size(); n-- > 0;) EXPECT_EQ(bp_blob_map_number(m, n), c.stored[n]) << c.name;
        bp_blob_map_destroy(m);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Map, HolesAndOverlaps) {
    bp_blob_map_t *m = bp_blob_map_create();
    bp_blob_map_add_range(m, 0, 0, 0, 100);
    bp_blob_map_add_range(m, 1, 1, 300, 100);
    bp_blob_map_complete(m);
    struct Hole {
        uint64_t from;
        bool found;
        uint64_t start, length;
    } holes[] = {{0, true, 100, 200}, {150, true, 150, 150}, {299, true, 299, 1}, {300, false, 0, 0},
                 {350, false, 0, 0}, {400, false, 0, 0}};
    for (const auto &h : holes) {
        uint64_t s = 9, l = 9;
        EXPECT_EQ(bp_blob_map_find_hole(m, h.from, &s, &l), h.found) << h.from;
        EXPECT_EQ(s, h.start) << h.from;
        EXPECT_EQ(l, h.length) << h.from;
    }
    struct Extent {
        uint64_t offset, length;
        bool overlaps;
    } extents[] = {{100, 0, false}, {50, 0, false}, {100, 200, false}, {99, 1, true},
                   {100, 201, true}, {250, 1000, true}, {400, 10, false}};
    for (const auto &e : extents)
        EXPECT_EQ(bp_blob_map_overlaps(m, e.offset, e.length), e.overlaps) << e.offset << "+" << e.length;
    EXPECT_TRUE(bp_blob_map_contains(m, 0));
    EXPECT_TRUE(bp_blob_map_contains(m, 399));
    EXPECT_FALSE(bp_blob_map_contains(m, 100));
    // A gap before the first range counts.
    bp_blob_map_t *late = bp_blob_map_create();
    bp_blob_map_add_blocklet(late, 0, 50, 10);
    uint64_t s = 0, l = 0;
    EXPECT_TRUE(bp_blob_map_find_hole(late, 0, &s, &l));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(l, 50u);
    bp_blob_map_destroy(late);
    // Overlapping additions are refused; the map is unchanged.
    bp_blob_map_add_range(m, 5, 5, 350, 10);
    bp_blob_map_t *b = bp_blob_map_create();
    bp_blob_map_add_blocklet(b, 0, 0, 100);
    bp_blob_map_add_blocklet(b, 1, 50, 100);
    EXPECT_EQ(bp_blob_map_get_count(b), 1u);
    bp_blob_map_complete(b);
    bp_blob_map_complete(b);
    bp_blob_map_number(b, 7);
    bp_blob_map_clear(b);
    bp_blob_map_number(b, 0);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Overlaps are not supported.", "Overlaps are not supported.",
                                        "Complete start numbers already called.", "The blocklet number is not found.",
                                        "Complete start numbers has not been called."}));
    EXPECT_EQ(bp_blob_map_get_count(m), 2u);
    bp_blob_map_destroy(b);
    bp_blob_map_destroy(m);
}

TEST_F(Map, RandomOrdersAgreeWithModel) {
    std::mt19937_64 rng(46);
    for (int round = 0; round < 60; round++) {
        // Blocklets tile [0, end) in offset order, some missing (holes),
        // some zero-length; they are appended in a shuffled order.
        std::vector<Blocklet> by_offset;
        uint64_t offset = 0;
        int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; i++) {
            uint64_t length = rng() % 5 == 0 ? 0 : 1 + rng() % 100;
            if (rng() % 6 == 0) offset += 1 + rng() % 50;  // a hole
            by_offset.push_back({0, offset, length});
            offset += length;
        }
        std::vector<size_t> order(by_offset.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        // Runs of the offset order stay together, so ranges get joined.
        std::vector<size_t> appended;
        for (size_t i = 0; i < order.size();) {
            size_t run = 1 + rng() % 5;
            for (size_t k = 0; k < run && i < order.size(); k++, i++) appended.push_back(i);
            if (rng() % 2) std::rotate(appended.begin(), appended.begin() + long(rng() % appended.size()), appended.end());
        }
        bp_blob_map_t *m = bp_blob_map_create();
        for (size_t k = 0; k < appended.size(); k++) {
            by_offset[appended[k]].number = k;
            bp_blob_map_add_blocklet(m, k, by_offset[appended[k]].offset, by_offset[appended[k]].length);
        }
        bp_blob_map_complete(m);
        std::vector<bp_blob_map_range_t> rs = ranges(m);
        // Sorted by offset; ranges with bytes never overlap.
        uint64_t covered = 0;
        for (size_t i = 0; i < rs.size(); i++) {
            if (i > 0) {
                ASSERT_LE(rs[i - 1].offset, rs[i].offset);
            }
            if (rs[i].length == 0) continue;
            ASSERT_LE(covered, rs[i].offset);
            covered = rs[i].offset + rs[i].length;
        }
        uint64_t total = 0;
        for (const auto &r : rs) total += r.last - r.first + 1;
        ASSERT_EQ(total, appended.size());
        // Every logical number maps into a range whose rows, in stored
        // order, cover consecutive bytes; stored numbers are a permutation.
        // Looked up forwards, then in a random order (the cursor's
        // neighbours miss and the search takes over): the same answers.
        std::vector<uint64_t> stored(appended.size());
        std::vector<bool> seen(appended.size());
        for (uint64_t x = 0; x < appended.size(); x++) {
            stored[x] = bp_blob_map_number(m, x);
            ASSERT_LT(stored[x], appended.size());
            seen[stored[x]] = true;
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), long(appended.size()));
        for (int k = 0; k < 50; k++) {
            uint64_t x = rng() % appended.size();
            ASSERT_EQ(bp_blob_map_number(m, x), stored[x]);
        }
        // Logical order is offset order for the rows with bytes (a
        // zero-length row appended later inside a range follows the range).
        uint64_t previous = 0;
        for (uint64_t x = 0; x < appended.size(); x++) {
            const Blocklet &b = by_offset[appended[stored[x]]];
            if (b.length == 0) continue;
            ASSERT_LE(previous, b.offset) << text(rs);
            previous = b.offset + b.length;
        }
        // Offsets: contained exactly where some blocklet has bytes; the
        // range found holds the offset; holes match the model's.
        std::vector<bool> present(offset + 1), zero_at(offset + 1);
        for (const auto &b : by_offset) {
            for (uint64_t x = b.offset; x < b.offset + b.length; x++) present[x] = true;
            if (b.length == 0) zero_at[b.offset] = true;
        }
        uint64_t cursor = 0;
        for (uint64_t x = 0; x <= offset; x++) {
            uint64_t a = 0, e = 0, f = 0, l = 0;
            bool found = bp_blob_map_find_range(m, x, &a, &e, &f, &l, &cursor);
            ASSERT_EQ(found, bool(present[x])) << x;
            ASSERT_EQ(bp_blob_map_contains(m, x), bool(present[x])) << x;
            if (found) {
                ASSERT_LE(a, x);
                ASSERT_LT(x, e);
            }
            uint64_t hs = 0, hl = 0;
            bool hole = bp_blob_map_find_hole(m, x, &hs, &hl);
            uint64_t y = x;
            while (y < offset && present[y]) y++;
            bool model_hole = y < offset;
            ASSERT_EQ(hole, model_hole) << x;
            if (hole) {
                uint64_t z = y;
                // A zero-length row inside a gap ends the hole there.
                while (z < offset && !present[z] && !(z > y && zero_at[z])) z++;
                ASSERT_EQ(hs, y) << x;
                ASSERT_EQ(hl, z - y) << x;
            }
        }
        bp_blob_map_destroy(m);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
