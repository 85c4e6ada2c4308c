// Tests of the index tree: thresholds, build, split, merge, canonical order,
// rebuild from cycle headers, cycle verification, index_tree.dat (golden
// bytes, every reader case, injected failures and kills).
#include "blockpool/store/index/bp_index_tree.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"
#include "common/transforms/sf_md5.h"

namespace {

// GoogleTest constructs a new fixture object for each test, so the tree does not carry over from
// one test to the next. The settings, statistics and log it works with come from the base fixture.
class Tree : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // The base set-up has to run first because it supplies st, settings and tmp. The tree
        // joins directory and file name without a separator, so the trailing slash is needed for
        // path() to name the same file.
        tree = bp_index_tree_create(st, settings, tmp.dir + "/");
    }
    void TearDown() override {
        // The tree keeps pointers to the fixture's statistics and settings, so it goes before the
        // base tears those down.
        bp_index_tree_destroy(tree);
        Fixture::TearDown();
    }
    std::string path() const { return tmp.dir + "/index_tree.dat"; }
    // A file image from a header and records, with a good digest.
    static std::string image(uint32_t cycles, uint32_t nodes, const std::string &records) {
        // The counts are stored as given and not compared with the records. A test can therefore
        // make them disagree and still have a matching digest, which takes the reader past its
        // checksum step to the check under test.
        std::string out(8, '\0');
        bp_le_put32(out.data(), cycles);
        bp_le_put32(out.data() + 4, nodes);
        out += records;
        uint8_t digest[16];
        sf_md5_digest(out.data(), out.size(), digest);
        return out + std::string(reinterpret_cast<char *>(digest), 16);
    }
    static std::string branch() { return std::string(9, '\0'); }
    // The marker byte FF is followed by the cycle number at offset 1 and the entry count at offset
    // 5, both little-endian, which fills the 9 bytes.
    static std::string leaf(uint32_t cycle, uint32_t entries = 0) {
        std::string r(9, '\0');
        r[0] = char(0xFF);
        bp_le_put32(r.data() + 1, cycle);
        bp_le_put32(r.data() + 5, entries);
        return r;
    }
    bool load(const std::string &bytes) {
        return bp_index_tree_load_image(tree, log, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }
    // Every key of a sample lands on a leaf that owns it.
    void expect_owner_walk_answers() {
        // The fixed seed gives the same 2000 keys on every run, so a failure can be repeated.
        std::mt19937_64 rng(3);
        for (int i = 0; i < 2000; i++) {
            uint64_t key = rng();
            uint32_t c = bp_index_tree_get_owner(tree, key);
            // An ASSERT in a helper returns from the helper alone. A caller that must stop as well
            // has to wrap the call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_LT(c, bp_index_tree_get_cycle_count(tree));
            ASSERT_TRUE(bp_index_tree_cycle_owns(tree, c, key));
        }
    }
    bp_index_tree *tree = nullptr;
};

TEST_F(Tree, SplitThresholdsOfTheFirstCycles) {
    std::vector<uint64_t> got;
    for (uint32_t n = 0; n < 6; n++) got.push_back(bp_index_tree_threshold(settings, n));
    EXPECT_EQ(got, (std::vector<uint64_t>{21518, 19555, 24645, 35452, 30943, 20583}));
    // The upper bound, 38669, is below 42966, the most entries a cycle is recorded with in a later
    // test, so under these settings a cycle passes its threshold before its count reaches
    // capacity.
    for (uint32_t n = 0; n < 1000; n++) {
        uint64_t t = bp_index_tree_threshold(settings, n);
        ASSERT_GE(t, 19334u);
        ASSERT_LE(t, 38669u);
    }
}

TEST_F(Tree, BuildOfOneTwoAndThreeAndTheirFiles) {
    bp_index_tree_build(tree, 1);
    // A lone leaf sits at depth 0 with no mask bits, so it owns both the lowest and the highest
    // key.
    EXPECT_EQ(bp_index_tree_get_owner(tree, 0), 0u);
    EXPECT_EQ(bp_index_tree_get_owner(tree, ~0ull), 0u);
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 0), 0u);
    ASSERT_OK(bp_index_tree_write(tree, log, true));
    // One node gives 9 x 1 + 24 = 33 bytes.
    EXPECT_EQ(test_capture::slurp(path()).size(), 33u);
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 33);

    bp_index_tree_build(tree, 2);
    ASSERT_OK(bp_index_tree_write(tree, log, true));
    std::string want = image(2, 3, branch() + leaf(0) + leaf(1));
    EXPECT_EQ(test_capture::slurp(path()), want);
    EXPECT_EQ(want.size(), 51u);
    EXPECT_EQ(bp_index_tree_get_file_size(tree), 51u);
    // The accounted write replaces the earlier figure instead of adding to it: the statistic moves
    // from 33 to 51, not to 84.
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 51);

    bp_index_tree_build(tree, 3);
    // Cycle 1 was split to make the third leaf. Cycle 0 stays one step left of the top (bit 63
    // set), cycle 1 is right then left (bit 62 set), and cycle 2 is right twice, so its mask is
    // zero with 2 bits.
    EXPECT_EQ(bp_index_tree_get_mask(tree, 0), 0x8000000000000000ull);
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 0), 1u);
    EXPECT_EQ(bp_index_tree_get_mask(tree, 1), 0x4000000000000000ull);
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 1), 2u);
    EXPECT_EQ(bp_index_tree_get_mask(tree, 2), 0u);
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 2), 2u);
    EXPECT_EQ(bp_index_tree_get_sibling(tree, 1), 2u);
    // The other child beside cycle 0 is a branch, not a leaf, so there is no sibling cycle to
    // name.
    EXPECT_EQ(bp_index_tree_get_sibling(tree, 0), BP_INDEX_TREE_NO_CYCLE);
    EXPECT_TRUE(bp_index_tree_is_deepest(tree, 2));
    EXPECT_FALSE(bp_index_tree_is_deepest(tree, 0));
    std::vector<uint32_t> leaves;
    bp_index_tree_queue_leaves(tree, &leaves);
    EXPECT_EQ(leaves, (std::vector<uint32_t>{0, 1, 2}));
    for (uint32_t n = 0; n < 3; n++)
        EXPECT_EQ(bp_index_tree_get_split_threshold(tree, n), bp_index_tree_threshold(settings, n));
    // Written and read back.
    bp_index_tree_set_entries(tree, log, 1, 777);
    ASSERT_OK(bp_index_tree_write(tree, log, false));
    // Shrinking to one leaf discards the three-leaf shape and the count of 777, so what is checked
    // after the read can only have come from the file.
    bp_index_tree_build(tree, 1);
    bool loaded = false;
    ASSERT_OK(bp_index_tree_read(tree, log, &loaded));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(bp_index_tree_get_cycle_count(tree), 3u);
    EXPECT_EQ(bp_index_tree_get_entries(tree, 1), 777u);
    EXPECT_EQ(bp_index_tree_get_mask(tree, 1), 0x4000000000000000ull);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Tree, SplitDistributeMergeAndOrder) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 8192);  // B = 15
    bp_index_tree_build(tree, 1);
    bp_cycle_t *p = bp_cycle_create(settings, 0, 0, 0);
    bp_index_tree_init_cycle(tree, p, 0);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 400; i++) bp_cycle_add_entry(p, log, uint32_t(i + 1), rng());
    // Splits in breadth-first order: the left child keeps the number.
    EXPECT_EQ(bp_index_tree_split_cycle(tree, p), 1u);
    // The split updates the cycle image passed in as well as the tree: p goes from 0 mask bits to
    // 1 and gains bit 63.
    EXPECT_EQ(bp_cycle_get_mask_bits(p), 1u);
    EXPECT_EQ(bp_cycle_get_mask(p), 0x8000000000000000ull);
    EXPECT_EQ(bp_index_tree_get_mask(tree, 1), 0u);
    bp_cycle_t *q = bp_cycle_create(settings, 1, 0, 0);
    // The new cycle's image takes its mask from the tree, so this comes after the split has
    // created leaf 1 and before entries are distributed.
    bp_index_tree_init_cycle(tree, q, 1);
    uint64_t left = 0, right = 0;
    bp_index_tree_distribute_entries(tree, log, p, q, &left, &right);
    // Distribution moves entries without losing or repeating any, and the two totals it returns
    // match what the images then hold.
    EXPECT_EQ(left + right, 400u);
    EXPECT_EQ(bp_cycle_count_entries(p), left);
    EXPECT_EQ(bp_cycle_count_entries(q), right);
    // With random keys about 200 entries fall on each side, with a standard deviation of 10, so
    // 150 leaves a wide margin.
    EXPECT_GT(left, 150u);
    EXPECT_GT(right, 150u);
    // All 15 buckets are walked, to show that no entry with bit 63 clear stayed behind in p.
    for (uint32_t k = 0; k < 15; k++) {
        uint8_t *b = bp_cycle_get_bucket(p, k);
        for (uint32_t i = 0; i < bp_cycle_bucket_get_count(b); i++)
            EXPECT_TRUE(bp_index_tree_cycle_owns(tree, 0, bp_cycle_bucket_get_key(b, i)));
    }
    bp_cycle_t *r = bp_cycle_create(settings, 0, 0, 0);
    // r was created as cycle 0. This call gives it the number and mask of cycle 1, which is why
    // the split below acts on cycle 1.
    bp_index_tree_init_cycle(tree, r, 1);
    EXPECT_EQ(bp_index_tree_split_cycle(tree, r), 2u);  // 1 splits: 1 left, 2 right
    EXPECT_EQ(bp_index_tree_get_mask(tree, 1), 0x4000000000000000ull);
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 2), 2u);
    bool ordered = false;
    auto order = bp_index_tree_get_order(tree, &ordered);
    EXPECT_TRUE(ordered);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(bp_index_tree_get_sibling(tree, 2), 1u);
    // Fold the last cycle (2) into its sibling (1).
    bp_cycle_t *last = bp_cycle_create(settings, 0, 0, 0);
    bp_index_tree_init_cycle(tree, last, 2);
    // The key's top two bits are 01, so it belongs to cycle 1. The entry goes into the image
    // alone; the tree is not told of it.
    bp_cycle_add_entry(r, log, 9, 0x4000000000000001ull);
    EXPECT_EQ(bp_index_tree_merge_cycle(tree, r, last), 1u);
    EXPECT_EQ(bp_index_tree_get_cycle_count(tree), 2u);
    // The merged leaf takes its parent's place one level up: 2 mask bits become 1, and bit 62
    // drops out of the mask, leaving zero.
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 1), 1u);
    EXPECT_EQ(bp_index_tree_get_mask(tree, 1), 0u);
    EXPECT_EQ(bp_cycle_get_mask_bits(r), 1u);
    // Nothing here called set_entries, so the merge itself carried the image's count of 1 into the
    // tree.
    EXPECT_EQ(bp_index_tree_get_entries(tree, 1), 1u);
    bp_index_tree_check(tree, ML_CHECK_THOROUGH);
    // A build renumbers leaves made in another order into the canonical one.
    bp_index_tree_build(tree, 5);
    order = bp_index_tree_get_order(tree, &ordered);
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(test_capture::reports().empty());
    // Merging does not take ownership of the images, so the caller frees all four, including the
    // one folded away.
    for (auto *c : {p, q, r, last}) bp_cycle_destroy(c);
}

TEST_F(Tree, CanSplitUnderFrequency) {
    bp_index_tree_build(tree, 1);
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    // Grow cycle 0 down the left edge, noting at which depths it may split.
    std::vector<uint32_t> f1, f4;
    // The left child keeps the number, so cycle 0 is at the loop's depth on each pass and ends at
    // 31. A frequency mask of 3 (frequency 4) uses two more key bits than a mask of 0, which
    // lowers the split limit by two levels.
    for (uint32_t depth = 0; depth < 31; depth++) {
        if (bp_index_tree_can_split(tree, 0, 0)) f1.push_back(depth);
        if (bp_index_tree_can_split(tree, 0, 3)) f4.push_back(depth);
        bp_index_tree_init_cycle(tree, c, 0);
        // The split goes ahead at depths 29 and 30 although can_split refuses them for mask 3.
        // Honouring the frequency limit is up to the caller.
        bp_index_tree_split_cycle(tree, c);
    }
    EXPECT_EQ(f1.back(), 30u);  // depth + 1 < 32
    EXPECT_EQ(f4.back(), 28u);  // depth + 1 < 30
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 0), 31u);
    EXPECT_FALSE(bp_index_tree_can_split(tree, 0, 0));
    EXPECT_EQ(bp_index_tree_get_owner(tree, ~0ull), 0u);  // the deepest leaf is walked to
    bp_cycle_destroy(c);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Tree, EntryCountAboveCapacityIsStoredAsCapacity) {
    bp_index_tree_build(tree, 2);
    // One above the capacity is the smallest count that is cut down; it costs a warning and trips
    // no assertion.
    bp_index_tree_set_entries(tree, log, 1, 42967);
    EXPECT_EQ(bp_index_tree_get_entries(tree, 1), 42966u);
    EXPECT_EQ(logged(ml_log_level::Warning, "Index tree cycle count too high."), 1u);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Tree, RebuildPlacesMissingAndDisplacedCycles) {
    struct Header {
        uint32_t cycle, bits;
        uint64_t mask, entries;
    };
    struct Case {
        const char *name;
        uint32_t cycles;
        std::vector<Header> headers;
        // The cycles rebuild should return: those it had to place itself. In "missing", number 3
        // implies four cycles and path 10 is empty, so 2 goes there. In "displaced", cycle 2 at
        // path 11 runs through the leaf of cycle 1 at path 1, so 1 moves to the remaining gap at
        // 10.
        std::vector<uint32_t> lost;
    } cases[] = {
        // Every header of a 4-cycle tree: nothing lost.
        {"complete", 4, {{0, 2, 0xC000000000000000ull, 5}, {1, 2, 0x4000000000000000ull, 6},
                         {2, 2, 0x8000000000000000ull, 7}, {3, 2, 0, 8}}, {}},
        // Cycle 2 unreadable: placed in the gap it left.
        {"missing", 4, {{0, 2, 0xC000000000000000ull, 5}, {1, 2, 0x4000000000000000ull, 6},
                        {3, 2, 0, 8}}, {2}},
        // Cycle 1 sits where cycle 2's path goes deeper: 1 is displaced and
        // placed again.
        {"displaced", 3, {{0, 1, 0, 1}, {1, 1, 0x8000000000000000ull, 2}, {2, 2, 0xC000000000000000ull, 3}},
         {1}},
        // A 32-bit header goes in at 31 bits and its path collapses.
        {"deep", 2, {{0, 1, 0, 1}, {1, 32, 0xFFFFFFFF00000000ull, 2}}, {1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        bp_index_tree_build(tree, 1);
        for (const auto &h : k.headers) bp_index_tree_insert_cycle(tree, h.cycle, h.bits, h.mask, h.entries);
        // Lines logged by the inserts are dropped, so the single line counted below is the one
        // rebuild writes.
        clear_lines();
        std::vector<uint32_t> lost = bp_index_tree_rebuild(tree, log);
        EXPECT_EQ(lost, k.lost);
        EXPECT_EQ(bp_index_tree_get_cycle_count(tree), k.cycles);
        bp_index_tree_check(tree, ML_CHECK_THOROUGH);
        ASSERT_NO_FATAL_FAILURE(expect_owner_walk_answers());
        ASSERT_EQ(lines_now().size(), 1u);
        EXPECT_EQ(lines_now()[0].rfind("6 Index tree rebuilt.", 0), 0u) << lines_now()[0];
        // Entry counts of placed headers survive.
        for (const auto &h : k.headers) {
            // A cycle that was placed again is skipped, as its header count is not expected to
            // survive.
            if (std::find(k.lost.begin(), k.lost.end(), h.cycle) == k.lost.end()) {
                EXPECT_EQ(bp_index_tree_get_entries(tree, h.cycle), h.entries);
            }
        }
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Tree, VerifyCycleClearsBadEntriesAndFixesCounts) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
    bp_index_tree_build(tree, 2);  // cycle 0 owns keys with bit 63 set
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    bp_index_tree_init_cycle(tree, c, 0);
    const uint64_t own = 0x8000000000000003ull;
    // Entries are added to the image only, so the tree still records 0 for cycle 0 until the
    // verification counts them.
    bp_cycle_add_entry(c, log, 5, own);
    bp_cycle_add_entry(c, log, 6, own + 7);
    EXPECT_TRUE(bp_index_tree_verify_cycle(tree, log, c, true, 0xFFFFFFFF));  // count 0 -> 2
    EXPECT_EQ(logged(ml_log_level::Debug, "Cycle 0 had unexpected entry count. Fixed."), 1u);
    // The return value says whether something was changed. A second pass over the repaired cycle
    // finds nothing to do.
    EXPECT_FALSE(bp_index_tree_verify_cycle(tree, log, c, true, 0xFFFFFFFF));
    bp_cycle_add_entry(c, log, 5, own);                    // repeated pair
    bp_cycle_add_entry(c, log, 7, 0x0000000000000003ull);  // not owned
    // The three bad entries each fail for one reason. Key own + 14 has bit 63 set and is owned, so
    // it goes only because cluster 900 exceeds the limit of 800 passed below.
    bp_cycle_add_entry(c, log, 900, own + 14);             // above the highest cluster
    bp_cycle_set_mask_bits(c, 3);
    clear_lines();
    EXPECT_TRUE(bp_index_tree_verify_cycle(tree, log, c, false, 800));
    EXPECT_EQ(logged(ml_log_level::Warning, "Cycle 0 header corrupt. Fixed."), 1u);
    EXPECT_EQ(logged(ml_log_level::Warning, "Cycle 0 body corrupt. Fixed."), 1u);
    // The tree is the authority for the header: the altered value 3 is put back to the leaf's
    // depth, 1.
    EXPECT_EQ(bp_cycle_get_mask_bits(c), 1u);
    // Five entries went in; the repeat, the unowned key and the high cluster are cleared, and the
    // tree's count follows.
    EXPECT_EQ(bp_cycle_count_entries(c), 2u);
    EXPECT_EQ(bp_index_tree_get_entries(tree, 0), 2u);
    EXPECT_NE(bp_cycle_find_entry(c, 6, own + 7), BP_CYCLE_NOT_FOUND);
    bp_cycle_destroy(c);
    EXPECT_TRUE(test_capture::reports().empty());
}

// Every file the reader refuses: a Warning, not loaded, an empty tree, and
// never an assertion.
TEST_F(Tree, ReaderCasesAreNotLoaded) {
    std::string good = image(2, 3, branch() + leaf(0) + leaf(1));
    std::string flipped = good;
    // Offset 20 lies inside the first leaf's cycle number (header 0-7, branch 8-16, leaf from 17).
    // The digest is checked before the records are parsed, so the checksum warning is the one
    // expected.
    flipped[20] ^= 0x10;
    std::string chain;  // a left comb whose deepest leaf is at depth 32
    for (int i = 0; i < 32; i++) chain += branch();
    chain += leaf(0);
    // In pre-order the right-hand leaves follow the deepest left one, lowest first. That makes 32
    // branches and 33 leaves, the 65 nodes and 33 cycles given in the header below, so depth is
    // the only fault.
    for (uint32_t i = 1; i <= 32; i++) chain += leaf(i);
    std::string chain31;  // the same at depth 31 is fine
    for (int i = 0; i < 31; i++) chain31 += branch();
    chain31 += leaf(0);
    for (uint32_t i = 1; i <= 31; i++) chain31 += leaf(i);
    struct Case {
        const char *name;
        std::string bytes;
        // The warning shows which stage refused the file: size, then digest, then records. Four
        // nodes would need 60 bytes and the file has 51, so that case stops at the size; a leading
        // leaf completes the tree with two records unread, so that one fails in the parse.
        const char *warning;
    } cases[] = {
        {"too short", good.substr(0, 32), "Index tree has an invalid size."},
        {"length not 9N+24", good + "x", "Index tree has an invalid size."},
        {"flipped byte", flipped, "Index tree checksum mismatch."},
        {"node count disagrees with length", image(2, 4, branch() + leaf(0) + leaf(1)),
         "Index tree has an invalid size."},
        {"record byte 01", image(2, 3, std::string(1, '\1') + std::string(8, '\0') + leaf(0) + leaf(1)),
         "Problem unserialising tree."},
        {"parse ends early", image(2, 3, leaf(0) + leaf(1) + leaf(1)), "Problem unserialising tree."},
        {"parse runs out", image(2, 3, branch() + branch() + leaf(0)), "Problem unserialising tree."},
        {"leaf deeper than 31", image(33, 65, chain), "Problem unserialising tree."},
        {"cycle out of range", image(2, 3, branch() + leaf(0) + leaf(2)), "Problem unserialising tree."},
        {"cycle repeated", image(2, 3, branch() + leaf(1) + leaf(1)), "Problem unserialising tree."},
        {"node count not 2c-1", image(3, 3, branch() + leaf(0) + leaf(1)), "Problem unserialising tree."},
        {"no cycles", image(0, 1, leaf(0)), "Problem unserialising tree."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Starting with four cycles shows that a refused file empties the tree rather than leaving
        // its former contents.
        bp_index_tree_build(tree, 4);
        test_capture::spit(path(), k.bytes);
        clear_lines();
        // Set to true beforehand, so the read has to store false itself. A refused file is not an
        // error return; this flag is what tells the caller.
        bool loaded = true;
        ASSERT_OK(bp_index_tree_read(tree, log, &loaded));
        EXPECT_FALSE(loaded);
        EXPECT_EQ(lines_now(), (std::vector<std::string>{std::string("6 ") + k.warning}));
        EXPECT_EQ(bp_index_tree_get_cycle_count(tree), 0u);
        EXPECT_EQ(tree->top, nullptr);
    }
    unlink(path().c_str());
    clear_lines();
    bool loaded = true;
    ASSERT_OK(bp_index_tree_read(tree, log, &loaded));
    EXPECT_FALSE(loaded);
    EXPECT_EQ(lines_now(), (std::vector<std::string>{"6 The index tree was missing."}));
    // Depth 31 loads; an entry count above the capacity loads as the capacity.
    EXPECT_TRUE(load(image(32, 63, chain31)));
    EXPECT_EQ(bp_index_tree_get_mask_bits(tree, 0), 31u);
    clear_lines();
    // Unlike the faults above, a count over capacity does not refuse the file: 50000 is cut to
    // 42966 with a warning and the load succeeds.
    EXPECT_TRUE(load(image(2, 3, branch() + leaf(0, 50000) + leaf(1, 3))));
    EXPECT_EQ(bp_index_tree_get_entries(tree, 0), 42966u);
    EXPECT_EQ(lines_now(), (std::vector<std::string>{"6 Index tree cycle count too high."}));
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Tree, FailedWriteKeepsTheOldFile) {
    bp_index_tree_build(tree, 2);
    ASSERT_OK(bp_index_tree_write(tree, log, true));
    std::string old = test_capture::slurp(path());
    // Five cycles would make a file of 9 x 9 + 24 = 105 bytes, so a replaced file could not be
    // mistaken for the old 51 bytes.
    bp_index_tree_build(tree, 5);
    struct Case {
        const char *point;
        // Either an errno for the failing call or the short-write marker. ENOSPC has an error code
        // of its own; the other values end as a general I/O error.
        uint64_t value;
        int32_t code;
    } cases[] = {
        {"INDEX_TREE_WRITE", ENOSPC, BP_ERROR_DISK_FULL},
        {"INDEX_TREE_WRITE", EIO, BP_ERROR_IO},
        {"INDEX_TREE_WRITE", ML_FAILURE_POINT_SHORT_WRITE, BP_ERROR_IO},
        {"INDEX_TREE_SYNC", EIO, BP_ERROR_IO},
        {"INDEX_TREE_RENAME", EIO, BP_ERROR_IO},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " " + std::to_string(k.value));
        test_failure_points::arm(k.point, 1, k.value);
        int32_t code = 0;
        disk_test::take(bp_index_tree_write(tree, log, true), &code);
        test_failure_points::disarm();
        EXPECT_EQ(code, k.code);
        EXPECT_EQ(test_capture::slurp(path()), old);
        // After a failure the tree goes on reporting the size of the file still on disk, and the
        // temporary file beside it is removed.
        EXPECT_EQ(bp_index_tree_get_file_size(tree), 51u);
        EXPECT_EQ(access((path() + ".new").c_str(), F_OK), -1);
    }
    // All five failed writes asked for accounting, yet the figure is still that of the first
    // write.
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_DISK), 51);
}

// A child killed at each failure point of a write (and in the middle of the
// write) leaves the old file or the new one, and it loads.
TEST_F(Tree, KilledWriteLeavesOldOrNewFile) {
    bp_index_tree_build(tree, 2);
    ASSERT_OK(bp_index_tree_write(tree, log, false));
    std::string old = test_capture::slurp(path());
    // The case without a kill has to stay last: it replaces the file, and the cases before it
    // compare the file with the old bytes.
    struct Case {
        const char *point;
        uint64_t value;
    } cases[] = {
        {"INDEX_TREE_WRITE", ML_FAILURE_POINT_KILL},
        {"INDEX_TREE_WRITE", ML_FAILURE_POINT_KILL | ML_FAILURE_POINT_SHORT_WRITE},
        {"INDEX_TREE_SYNC", ML_FAILURE_POINT_KILL},
        {"INDEX_TREE_RENAME", ML_FAILURE_POINT_KILL},
        {"INDEX_TREE_SYNC", 0},  // no kill: the new file
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.point) + " " + std::to_string(k.value));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child changes its own copy of the tree; the parent's is untouched by the fork.
            // Seven cycles against two tells the new file from the old.
            bp_index_tree_build(tree, 7);
            if (k.value != 0) test_failure_points::arm(k.point, 1, k.value);
            ml_error_stack *e = bp_index_tree_write(tree, nullptr, false);
            // _exit leaves without running the rest of the test, the fixture's teardown or exit
            // handlers, which belong to the parent.
            _exit(e == nullptr ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (k.value != 0) {
            // Death by signal proves the failure point was reached, since a child that got past it
            // would have exited normally.
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(test_capture::slurp(path()), old);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        bool loaded = false;
        // A killed child cannot clean up, so a temporary file may remain beside the real one. The
        // read must still load the real file, and the last case must still be able to write.
        ASSERT_OK(bp_index_tree_read(tree, log, &loaded));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(bp_index_tree_get_cycle_count(tree), k.value != 0 ? 2u : 7u);
    }
}

}  // namespace
