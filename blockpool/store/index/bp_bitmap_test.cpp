// Tests of the index bitmap: sizing, runs under each compression function
// against a model of the probe, rebuilds after deletes, and the k = 0 and
// empty cases.
#include "blockpool/store/index/bp_bitmap.h"

#include <random>
#include <set>

#include "blockpool/store/index/bp_index_test_util.h"
#include "common/containers/bitmap.h"

namespace {

class Bitmap : public index_test::Fixture {};

TEST_F(Bitmap, SizingFollowsTheSplitThreshold) {
    bp_bitmap b;
    // With 42,966 entries one percent is 429, and 25779 / 429 rounds down to 60, the midpoint. The
    // size is therefore the nominal 49152 bytes, or 393216 bits.
    bp_bitmap_init(&b, settings, 25779);  // 60 % of 42,966
    EXPECT_EQ(b.bits_per_run, 393216u);
    EXPECT_EQ(bp_bitmap_get_memory_size(&b), 49152u + 32);
    bp_bitmap_finalise(&b);
    // 28999 / 429 rounds down to 67, and 49152 x 134 / 120 = 54886.4 is cut to 54886 bytes.
    bp_bitmap_init(&b, settings, 28999);  // 67 %: S x 2P / (L + H)
    EXPECT_EQ(b.bits_per_run / 8, 54886u);
    bp_bitmap_finalise(&b);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Bitmap, KeysDifferingAboveBit32ProbeTheSameBits) {
    // The two keys agree in their low 32 bits, so base and stride, and with them all nine probes,
    // are equal.
    for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(bp_bitmap_probe(0x1234567, i), bp_bitmap_probe(0xABCDEF0001234567ull, i));
    bp_bitmap b;
    bp_bitmap_init(&b, settings, 25779);
    bp_bitmap_add(&b, 0xABCDEF0001234567ull);
    EXPECT_TRUE(bp_bitmap_test(&b, 0x1234567));
    EXPECT_TRUE(bp_bitmap_test(&b, 0xF1234567));  // bits 28-31 select nothing in a plain bitmap
    bp_bitmap_finalise(&b);
}

// Runs under every compression function answer exactly as a model of the
// probe over one bit set per run, before and after compression.
TEST_F(Bitmap, RunsAnswerAsThePlainProbe) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 16384);
    set(BP_SETTINGS_BITMAP_SIZE, 4096);
    set(BP_SETTINGS_BITMAP_RUNS_PER_CYCLE, 4);
    for (int64_t c = 1; c <= 3; c++) {
        SCOPED_TRACE(c);
        set(BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION, c);
        bp_bitmap b;
        bp_bitmap_init(&b, settings, 700);
        // The model below is built for four runs, so the test stops here if the bitmap has another
        // number.
        ASSERT_EQ(b.run_count, 4u);
        std::vector<std::set<uint32_t>> model(4);
        bp_cycle_t *cycle = bp_cycle_create(settings, 0, 0, 0);
        // Seeding with c gives each compression function its own repeatable keys.
        std::mt19937_64 g(c);
        for (int i = 0; i < 300; i++) {
            uint64_t key = g();
            bp_cycle_add_entry(cycle, log, 1, key);
            // Nine must equal the bitmap's bits per key, or the exact comparisons below would
            // fail.
            for (uint32_t k = 0; k < 9; k++)
                model[((key >> 28) & 0xF) % 4].insert(bp_bitmap_probe(key, k) % b.bits_per_run);
        }
        // The bitmap gets its keys only here, read back from the cycle, and its runs are
        // compressed at the end.
        bp_bitmap_rebuild(&b, log, cycle);
        auto expect = [&](uint64_t key) {
            bool all = true;
            for (uint32_t k = 0; k < 9; k++)
                all = all && model[((key >> 28) & 0xF) % 4].count(bp_bitmap_probe(key, k) % b.bits_per_run);
            return all;
        };
        // These are fresh keys, so most answers should be false. Comparing with the model also
        // checks that false positives fall exactly where the probe formula puts them.
        std::mt19937_64 q(100);
        for (int i = 0; i < 3000; i++) {
            uint64_t key = q();
            ASSERT_EQ(bp_bitmap_test(&b, key), expect(key));
        }
        // Adds after compression go into the compressed runs.
        for (int i = 0; i < 50; i++) {
            uint64_t key = q();
            // The model gets the key only afterwards, because the returned value describes the
            // bits before the add.
            EXPECT_EQ(bp_bitmap_test_and_add(&b, key), expect(key));
            for (uint32_t k = 0; k < 9; k++)
                model[((key >> 28) & 0xF) % 4].insert(bp_bitmap_probe(key, k) % b.bits_per_run);
            EXPECT_TRUE(bp_bitmap_test(&b, key));
        }
        // Bits 28-31 hold 7, and 7 % 4 is 3.
        EXPECT_EQ(bp_bitmap_get_run_number(&b, 0x70000000), 3u);
        EXPECT_NE(bp_bitmap_get_run(&b, 3), nullptr);
        bp_cycle_destroy(cycle);
        bp_bitmap_finalise(&b);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Bitmap, RebuildAfterDeletesAndEmptyAndNoBits) {
    set(BP_SETTINGS_INDEX_CYCLE_SIZE, 16384);
    bp_bitmap b;
    bp_bitmap_init(&b, settings, 700);
    bp_cycle_t *cycle = bp_cycle_create(settings, 0, 0, 0);
    // Rebuilding from an empty cycle must leave every bit clear, so none of the 600 keys may test
    // true yet.
    bp_bitmap_rebuild(&b, log, cycle);
    std::mt19937_64 g(9);
    std::vector<uint64_t> keys;
    for (int i = 0; i < 600; i++) keys.push_back(g());
    for (uint64_t k : keys) EXPECT_FALSE(bp_bitmap_test(&b, k));
    for (uint64_t k : keys) bp_cycle_add_entry(cycle, log, 3, k);
    bp_bitmap_rebuild(&b, log, cycle);
    for (uint64_t k : keys) EXPECT_TRUE(bp_bitmap_test(&b, k));
    // Deleting from the cycle leaves the bitmap as it was; the rebuild that follows drops the bits
    // of the 300 deleted keys.
    for (size_t i = 0; i < keys.size(); i += 2) bp_cycle_delete_entry(cycle, log, 3, keys[i], false);
    bp_bitmap_rebuild(&b, log, cycle);
    size_t still = 0;
    for (size_t i = 0; i < keys.size(); i++) {
        if (i % 2) {
            EXPECT_TRUE(bp_bitmap_test(&b, keys[i]));
        } else {
            // A deleted key can still test true when the remaining keys happen to cover all its
            // bits, so a few hits are allowed.
            still += bp_bitmap_test(&b, keys[i]);
        }
    }
    EXPECT_LT(still, 10u);  // false positives only
    bp_bitmap_finalise(&b);
    set(BP_SETTINGS_BITMAP_SET_BIT_COUNT, 0);
    // With no bits per key the probe loop does not run, so even an empty bitmap answers true.
    bp_bitmap_init(&b, settings, 700);
    EXPECT_TRUE(bp_bitmap_test(&b, 12345));
    EXPECT_TRUE(bp_bitmap_test_and_add(&b, 12345));
    bp_bitmap_finalise(&b);
    bp_cycle_destroy(cycle);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Bitmap, BadRunCountsAreAssertions) {
    set(BP_SETTINGS_BITMAP_RUNS_PER_CYCLE, 2);
    bp_bitmap b;
    // Two runs pass the range check but are refused because an uncompressed bitmap may have only
    // one.
    bp_bitmap_init(&b, settings, 25779);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Bad run count."}));
    EXPECT_TRUE(bp_bitmap_test(&b, 1));  // an unsized bitmap rules nothing out
    // A failed init leaves valid magic words and no storage, so finalising raises no further
    // report.
    bp_bitmap_finalise(&b);
    // Cleared so that the next comparison sees only the message for 17 runs, one above the limit
    // of 16.
    test_capture::reports().clear();
    set(BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 1);
    set(BP_SETTINGS_BITMAP_RUNS_PER_CYCLE, 17);
    bp_bitmap_init(&b, settings, 25779);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"BP_INDEX_MASK_RUN_BITS too small for run count."}));
    bp_bitmap_finalise(&b);
}

}  // namespace
