// Tests of the index write cache: capacities, generations, deletes of new
// and old entries, and lookups through the match callback.
#include "blockpool/store/index/bp_index_write_cache.h"

#include <algorithm>

#include "blockpool/store/index/bp_index_test_util.h"

namespace {

using P = std::pair<uint32_t, uint32_t>;

// Runs the cache with the fixture's settings and statistics, and replaces the comparison of
// blocklets by a list of clusters that count as matching. The tests go from the drawn capacities
// through a reset to deletes and the limits, reading raw entry bytes where the slot order matters.
class WriteCache : public index_test::Fixture {
protected:
    // Matches any cluster in the set the test gives.
    static ml_error_stack *match(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
        auto *want = static_cast<std::vector<uint32_t> *>(user);
        *matched = want->empty() || std::find(want->begin(), want->end(), cluster) != want->end();
        return nullptr;
    }
    std::pair<uint32_t, uint32_t> lookup(bp_index_write_cache *wc, uint64_t key, std::vector<uint32_t> want = {}) {
        uint32_t status = 99, cluster = 99;
        ml_error_stack *e = bp_index_write_cache_lookup(wc, log, key, &want, match, nullptr, st, &status, &cluster);
        EXPECT_EQ(e, nullptr);
        // The cache does not set the cluster for an unknown key, so the 99 put in beforehand is
        // turned into 0 to give a fixed value to compare.
        return {status, status == BP_INDEX_LOOKUP_UNKNOWN ? 0 : cluster};
    }
};

TEST_F(WriteCache, CapacitiesAreDrawnPerCycleAndRepeat) {
    // The maximum 1820 is four thirds of 1365 entries; two thirds of them give the lower bound 910
    // used below.
    EXPECT_EQ(bp_index_write_cache_max_capacity(settings), 1820u);
    uint32_t low = UINT32_MAX, high = 0;
    for (uint32_t n = 0; n < 1000; n++) {
        uint16_t c = bp_index_write_cache_capacity(settings, n);
        low = std::min<uint32_t>(low, c);
        high = std::max<uint32_t>(high, c);
        ASSERT_EQ(c, bp_index_write_cache_capacity(settings, n));
    }
    EXPECT_GE(low, 910u);
    EXPECT_LE(high, 1820u);
    // Besides keeping the bounds, the draws must spread: some of the 1000 cycles have to come near
    // each end.
    EXPECT_LT(low, 1000u);
    EXPECT_GT(high, 1700u);
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings, 7);
    EXPECT_EQ(wc.capacity, bp_index_write_cache_capacity(settings, 7));
    EXPECT_EQ(bp_index_write_cache_get_memory_size(&wc), wc.capacity * 12u + 32);
    bp_index_write_cache_finalise(&wc);
}

TEST_F(WriteCache, PreviousGenerationStaysSearchable) {
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings, 3);
    // Key 5000 + i lands in slot i with cluster 1000 + i. Any capacity drawn here is at least 910,
    // so all 300 fit.
    for (uint32_t i = 0; i < 300; i++) bp_index_write_cache_add_new(&wc, 1000 + i, 5000 + i);
    bp_index_write_cache_reset(&wc);
    EXPECT_EQ(bp_index_write_cache_get_new_entries(&wc), nullptr);
    // Overwrites slots 0 to 99 only, so key 5150 in slot 150 survives and key 5050 in slot 50 does
    // not.
    for (uint32_t i = 0; i < 100; i++) bp_index_write_cache_add_new(&wc, 2000 + i, 9000 + i);
    EXPECT_EQ(lookup(&wc, 5000 + 150), P(BP_INDEX_LOOKUP_FOUND, 1150u));
    EXPECT_EQ(lookup(&wc, 5000 + 299), P(BP_INDEX_LOOKUP_FOUND, 1299u));
    EXPECT_EQ(lookup(&wc, 5000 + 50), P(BP_INDEX_LOOKUP_UNKNOWN, 0u));  // overwritten
    EXPECT_EQ(lookup(&wc, 9000 + 50), P(BP_INDEX_LOOKUP_FOUND, 2050u));
    // Deleting a pair of the previous generation blanks its slot.
    bp_index_write_cache_add_deleted(&wc, 1150, 5150);
    // Slot 150 is beyond the 100 current entries, so nothing is moved and the count stays.
    EXPECT_EQ(bp_index_write_cache_get_new_count(&wc), 100u);
    EXPECT_EQ(lookup(&wc, 5150), P(BP_INDEX_LOOKUP_ABSENT, 0u));
    // Three found and one absent; the unknown key 5050 is not counted as a hit.
    EXPECT_EQ(bp_statistics_get(st, 28), 4);
    bp_index_write_cache_finalise(&wc);
}

TEST_F(WriteCache, DeletesOfNewEntriesAndRepeats) {
    bp_index_write_cache wc;
    bp_index_write_cache_init(&wc, settings, 0);
    bp_index_write_cache_add_new(&wc, 1, 10);
    bp_index_write_cache_add_new(&wc, 2, 20);
    bp_index_write_cache_add_new(&wc, 3, 30);
    // Key 30 goes from slot 2 to slot 0, leaving 30, 20.
    bp_index_write_cache_add_deleted(&wc, 1, 10);  // a current new entry: the last moves into its slot
    EXPECT_EQ(bp_index_write_cache_get_new_count(&wc), 2u);
    const uint8_t *fresh = bp_index_write_cache_get_new_entries(&wc);
    // Keys are little-endian, so the first byte of an entry is the whole value of these small
    // keys.
    EXPECT_EQ(fresh[0], 30);
    EXPECT_TRUE(bp_index_write_cache_is_deleted(&wc, 1, 10));
    // The repeat must not take a second slot.
    bp_index_write_cache_add_deleted(&wc, 1, 10);
    EXPECT_EQ(bp_index_write_cache_get_deleted_count(&wc), 1u);
    bp_index_write_cache_add_deleted(&wc, 9, 90);
    EXPECT_EQ(bp_index_write_cache_get_deleted_count(&wc), 2u);
    const uint8_t *gone = bp_index_write_cache_get_deleted_entries(&wc);
    EXPECT_EQ(gone[0], 90);  // the most recent first
    // Byte 12 starts the second entry, the earlier delete.
    EXPECT_EQ(gone[12], 10);
    EXPECT_EQ(bp_index_write_cache_get_total(&wc), 4u);
    // A key with a deleted entry reads absent, unless a new entry matches first.
    EXPECT_EQ(lookup(&wc, 10), P(BP_INDEX_LOOKUP_ABSENT, 0u));
    bp_index_write_cache_add_new(&wc, 4, 10);
    EXPECT_EQ(lookup(&wc, 10), P(BP_INDEX_LOOKUP_FOUND, 4u));
    // Cluster 4 is now refused by the callback, so the search goes on to the deleted entry of key
    // 10.
    EXPECT_EQ(lookup(&wc, 10, {7}), P(BP_INDEX_LOOKUP_ABSENT, 0u));
    EXPECT_EQ(lookup(&wc, 11), P(BP_INDEX_LOOKUP_UNKNOWN, 0u));
    // Room and fullness.
    uint32_t cap = wc.capacity, used = bp_index_write_cache_get_total(&wc);
    // Five slots are in use: cap - 6 more entries stay below the capacity, while cap - 5 would
    // reach it.
    EXPECT_TRUE(bp_index_write_cache_has_room(&wc, cap - used - 1));
    EXPECT_FALSE(bp_index_write_cache_has_room(&wc, cap - used));
    while (!bp_index_write_cache_is_full(&wc)) bp_index_write_cache_add_new(&wc, 5, 50);
    EXPECT_EQ(bp_index_write_cache_get_total(&wc), cap - 1);
    // Up to here nothing has broken a rule of the cache, the repeated delete included.
    EXPECT_TRUE(test_capture::reports().empty());
    // The first add takes the spare slot without a report; the second finds no slot left, is
    // refused and gives the one message expected.
    bp_index_write_cache_add_new(&wc, 5, 50);
    bp_index_write_cache_add_new(&wc, 5, 50);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Cache is already full."}));
    bp_index_write_cache_finalise(&wc);
}

}  // namespace
