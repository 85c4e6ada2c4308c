// Tests of sifting and folding cycles: the methods on a fixed seed, the
// sampling pass under BlockletIndexFrequency 4, and the fold's stopping
// rules.
#include "blockpool/store/index/bp_cycle_sift.h"

#include <algorithm>
#include <map>
#include <random>

#include "blockpool/store/index/bp_index_test_util.h"
#include "common/runtime/ml_random.h"

namespace {

// Checks sifting and folding by comparing the entries of an image before and after the call. Each
// test fills cycles from seeded generators or hand-made keys, takes a sorted snapshot, runs the
// function and compares the snapshots as sets. The snapshots keep the old slot positions, which
// tell whether the oldest entries were the ones to go. The shared generator is seeded afresh for
// each test, so results do not depend on test order.
struct Entry {
    uint64_t key;
    uint32_t cluster;
    uint32_t position;
    // The position is left out of both comparisons because re-adding moves entries to new slots.
    // An entry that survives must still equal its earlier self.
    bool operator<(const Entry &o) const { return key != o.key ? key < o.key : cluster < o.cluster; }
    bool operator==(const Entry &o) const { return key == o.key && cluster == o.cluster; }
};

class Sift : public index_test::Fixture {
protected:
    void SetUp() override {
        // The base fixture is set up first because the settings and the log used here come from
        // it.
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 16384);  // B = 31, capacity 1302
        ml_random_initialise(&rng, 12345);
    }
    void TearDown() override {
        ml_random_finalise(&rng);
        Fixture::TearDown();
    }
    // The entries of an image with their slot positions.
    static std::vector<Entry> entries(bp_cycle_t *c) {
        std::vector<Entry> out;
        for (uint32_t k = 0; k < bp_cycle_get_bucket_count(c); k++) {
            uint8_t *b = bp_cycle_get_bucket(c, k);
            // Reading stops at the bucket's count, since the slots above it hold no entries.
            for (uint32_t i = 0; i < bp_cycle_bucket_get_count(b); i++)
                out.push_back({bp_cycle_bucket_get_key(b, i), bp_cycle_bucket_get_cluster(b, i), i});
        }
        // The set operations and binary searches in the tests need this order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The cycle gets number 4 and a one-bit mask, which the tests later expect to find unchanged.
    // Clusters run from 1 to 100000, because 0 marks a free slot. The caller destroys the cycle.
    bp_cycle_t *filled(uint32_t n, uint64_t seed) {
        bp_cycle_t *c = bp_cycle_create(settings, 4, 1, 0x8000000000000000ull);
        std::mt19937_64 g(seed);
        for (uint32_t i = 0; i < n; i++) bp_cycle_add_entry(c, log, uint32_t(g() % 100000 + 1), g());
        return c;
    }
    ml_random rng;
};

// The kept counts follow from a strength of 10 percent: 1000 entries lose 100, while 5 would lose
// 0, which the sift raises to 1. Even keeps the records at 1, 3 and 5 of 7.
TEST_F(Sift, MethodsOnAFixedSeed) {
    struct Case {
        const char *name;
        int64_t method;
        uint32_t entries;
        uint32_t kept;  // exactly, or 0 for Random
        const char *removes;  // "positions", "clusters" or ""
    } cases[] = {
        {"FIFO 1000", 3, 1000, 900, "positions"}, {"LRU 1000", 6, 1000, 900, "positions"},
        {"FIFO 5", 3, 5, 4, "positions"},         {"LRU 5", 6, 5, 4, "positions"},
        {"Even 7", 1, 7, 3, ""},                   {"Empty 1000", 4, 1000, 0, ""},
        {"ClusterAge 1000", 5, 1000, 900, "clusters"}, {"Random 1000", 2, 1000, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        set(BP_SETTINGS_INDEX_SIFT_METHOD, k.method);
        bp_cycle_t *c = filled(k.entries, 99);
        std::vector<Entry> before = entries(c);
        bool lost = false;
        uint32_t removed = bp_cycle_sift(c, log, settings, &rng, &lost);
        std::vector<Entry> after = entries(c);
        EXPECT_TRUE(lost);  // frequency 1: no sampling pass
        EXPECT_EQ(removed, before.size() - after.size());
        // Each entry is kept on a coin toss, so about 500 of 1000 stay and only a wide range can
        // be checked.
        if (k.method == 2) {
            EXPECT_GT(after.size(), 400u);
            EXPECT_LT(after.size(), 600u);
        } else {
            EXPECT_EQ(after.size(), k.kept);
        }
        EXPECT_EQ(bp_cycle_get_number(c), 4u);
        EXPECT_EQ(bp_cycle_get_mask(c), 0x8000000000000000ull);
        std::vector<Entry> gone;
        // The difference is as large as the drop in size only if the sift added or altered no
        // entry.
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
        EXPECT_EQ(gone.size(), before.size() - after.size());
        std::vector<Entry> kept;
        std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(kept));
        if (std::string(k.removes) == "positions") {
            // The starting value 99 lies above the highest slot position, 41, so the first kept
            // entry replaces it.
            uint32_t oldest_kept = 99, newest_gone = 0;
            for (const auto &e : gone) newest_gone = std::max(newest_gone, e.position);
            // Positions are taken from the earlier snapshot, since those in the later one were
            // assigned by the re-add.
            for (const auto &e : before)
                if (std::binary_search(after.begin(), after.end(), e)) oldest_kept = std::min(oldest_kept, e.position);
            // Equality is allowed because one position occurs in many buckets, and the cut can
            // fall between entries that share it.
            EXPECT_LE(newest_gone, oldest_kept);
        } else if (std::string(k.removes) == "clusters") {
            uint32_t lowest_kept = UINT32_MAX, highest_gone = 0;
            for (const auto &e : gone) highest_gone = std::max(highest_gone, e.cluster);
            for (const auto &e : kept) lowest_kept = std::min(lowest_kept, e.cluster);
            EXPECT_LE(highest_gone, lowest_kept);
        }
        bp_cycle_destroy(c);
    }
    // The Random method repeats under the same seed.
    set(BP_SETTINGS_INDEX_SIFT_METHOD, 2);
    std::vector<std::vector<Entry>> runs;
    for (int run = 0; run < 2; run++) {
        // Seeding again before each run makes the sift draw the same sequence for the same 300
        // entries.
        ml_random_initialise(&rng, 77);
        bp_cycle_t *c = filled(300, 5);
        bool lost = false;
        bp_cycle_sift(c, log, settings, &rng, &lost);
        runs.push_back(entries(c));
        bp_cycle_destroy(c);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Sift, UnknownMethodLeavesTheCycleEmpty) {
    set(BP_SETTINGS_INDEX_SIFT_METHOD, 9);
    bp_cycle_t *c = filled(50, 1);
    bool lost = false;
    // The sift resets the image before it looks at the method, so all 50 entries are gone and
    // counted as removed.
    EXPECT_EQ(bp_cycle_sift(c, log, settings, &rng, &lost), 50u);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Unknown sift method."}));
    EXPECT_EQ(bp_cycle_count_entries(c), 0u);
    bp_cycle_destroy(c);
}

// Frequency 4: keys whose bits 32-33 are not both zero are not sampled. The
// oldest entries (slot 0 of every bucket) are non-sampled keys.
TEST_F(Sift, SamplingPassUnderFrequencyFour) {
    set(BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY, 4);
    set(BP_SETTINGS_INDEX_SIFT_METHOD, 3);
    struct Case {
        uint32_t non_sampled;  // at slot 0 of as many buckets
        bool lost;
        uint32_t sampled_removed;
    } cases[] = {{31, false, 0}, {5, true, 15}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.non_sampled);
        bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
        // Bit 32 is set, so the frequency mask of 3 marks these keys as not sampled. The low words
        // 0, 1, 2 and so on have different home buckets, which puts each key at slot 0.
        for (uint32_t i = 0; i < k.non_sampled; i++) bp_cycle_add_entry(c, log, 7, (1ull << 32) | i);
        uint32_t n = k.non_sampled;
        // A high word of 4 has its two lowest bits clear, so these keys are sampled. They fill the
        // cycle up to 200 entries.
        for (uint32_t i = 0; n < 200; i++, n++) bp_cycle_add_entry(c, log, 8, (4ull << 32) | (1000 + i));
        // Starting from the opposite value proves that the sift writes the flag itself.
        bool lost = !k.lost;
        EXPECT_EQ(bp_cycle_sift(c, log, settings, &rng, &lost), 20u);  // 10 % of 200
        EXPECT_EQ(lost, k.lost);
        uint64_t non_sampled_left = 0, sampled_left = 0;
        for (const auto &e : entries(c)) (e.cluster == 7 ? non_sampled_left : sampled_left)++;
        // With 31 non-sampled keys the pass takes 20 and leaves 11, sparing the sampled ones. With
        // 5 it takes them all, and 15 sampled entries make up the rest.
        EXPECT_EQ(non_sampled_left, k.non_sampled - std::min(k.non_sampled, 20u));
        EXPECT_EQ(sampled_left, 200 - k.non_sampled - k.sampled_removed);
        bp_cycle_destroy(c);
    }
}

TEST_F(Sift, MergeFoldsSiblingUnderThreshold) {
    set(BP_SETTINGS_INDEX_SIFT_METHOD, 3);
    struct Case {
        const char *name;
        uint32_t in_cycle, in_sibling;
        uint64_t threshold;
        uint64_t want;  // entries after the fold
    } cases[] = {
        {"below threshold: nothing sifted", 300, 400, 900, 700},
        {"above threshold: sifted under it", 700, 500, 900, 0},
        {"empty cycle: its sift removes nothing, stop", 0, 1000, 900, 1000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        bp_cycle_t *c = filled(k.in_cycle, 1);
        bp_cycle_t *s = filled(k.in_sibling, 2);
        // A different number on the sibling shows below that the fold keeps the header of the
        // first cycle.
        bp_cycle_set_number(s, 5);
        std::vector<Entry> both = entries(c), theirs = entries(s);
        both.insert(both.end(), theirs.begin(), theirs.end());
        std::sort(both.begin(), both.end());
        // Set beforehand so that the first case passes only if the merge clears it.
        bool lost = true;
        bp_cycle_merge(c, s, log, settings, &rng, k.threshold, &lost);
        std::vector<Entry> after = entries(c);
        EXPECT_EQ(bp_cycle_get_number(c), 4u);
        // A want of 0 asks for a range instead of an exact count. From 700 and 500 the rounds
        // leave 1080, 972 and then 876 entries, which is at most 900 and above the floor of 720.
        if (k.want != 0) {
            EXPECT_EQ(after.size(), k.want);
        } else {
            EXPECT_LE(after.size(), k.threshold);
            EXPECT_GT(after.size(), k.threshold * 8 / 10);
        }
        // The empty cycle counts too: its sift removes nothing but runs no sampling pass, so it
        // reports the flag before the loop stops. The 1000 entries still fit in the 1302 slots.
        EXPECT_EQ(lost, k.in_cycle + k.in_sibling > k.threshold);
        // Everything kept was in one of the two.
        for (const auto &e : after) EXPECT_TRUE(std::binary_search(both.begin(), both.end(), e));
        bp_cycle_destroy(c);
        bp_cycle_destroy(s);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
