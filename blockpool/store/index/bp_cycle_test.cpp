// Tests of index cycles: entries against a std::multimap model with keys
// forced into a few home buckets, the bucket edge cases, reads that
// normalise headers, runs, single buckets and injected write failures.
#include "blockpool/store/index/bp_cycle.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_disk_cycle.h"
#include "blockpool/store/index/bp_index_budget.h"
#include "blockpool/store/index/bp_index_le.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "common/disk/ml_buffered_disk_array.h"
#include "common/disk/ml_disk_array.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_failure_points.h"

namespace {

// Exercises index cycles in memory and on disk, using a tiny geometry of 7 buckets with 42 slots
// each so that overflow and wrap-around are easy to reach. A key's home bucket is its low 32 bits
// modulo 7, and the tests choose keys by that rule to aim at a bucket. The memory tests compare an
// image with a model or with hand-worked positions. The disk tests write images to an array, spoil
// or drop the memory copy, and check what a read brings back.
class Cycle : public index_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        set(BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);  // B = 7
    }
    ml_disk_array *open_array() {
        // A failed open is recorded without ending the test, so callers check for null before they
        // use the array. They also close it.
        ml_disk_array *a = nullptr;
        bool changed = false;
        EXPECT_OK(ml_disk_array_open(&a, nullptr, tmp.path("index_data").c_str(), ".dat", 2, 0, 2,
                                     uint32_t(bp_cycle_size(settings)), 0, false, nullptr, &changed, nullptr));
        return a;
    }
};

using Model = std::multimap<uint64_t, uint32_t>;
using Pairs = std::vector<std::pair<uint64_t, uint32_t>>;

// Every pair of the model is in the image as often as in the model, the
// counts agree, every entry sits at its home or after only full buckets, and
// the slots above each count are zero.
void expect_matches(bp_cycle_t *c, const Model &model) {
    uint32_t b = bp_cycle_get_bucket_count(c);
    // An ASSERT only leaves this helper, not the test that called it, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(bp_cycle_count_entries(c), model.size());
    Pairs seen;
    for (uint32_t k = 0; k < b; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(c, k);
        uint32_t n = bp_cycle_bucket_get_count(bucket);
        // All 42 slots are visited, not just the counted ones, so that leftovers above the count
        // are noticed.
        for (uint32_t i = 0; i < 42; i++) {
            uint64_t key = bp_cycle_bucket_get_key(bucket, i);
            uint32_t cluster = bp_cycle_bucket_get_cluster(bucket, i);
            if (i >= n) {
                ASSERT_EQ(key | cluster, 0u) << "bucket " << k << " slot " << i;
                continue;
            }
            ASSERT_NE(cluster, 0u);
            seen.emplace_back(key, cluster);
            // A lookup stops at the first bucket that is not full, so a gap on the way would hide
            // the entry. An entry with home 5 found in bucket 0 needs buckets 5 and 6 to be full.
            for (uint32_t h = bp_cycle_home_bucket(c, key); h != k; h = bp_cycle_next_bucket(c, h))
                ASSERT_TRUE(bp_cycle_bucket_is_full(bp_cycle_get_bucket(c, h)))
                    << "entry in bucket " << k << " beyond non-full bucket " << h;
        }
    }
    Pairs want(model.begin(), model.end());
    // Sorting both lists makes the comparison independent of slot order and still counts repeated
    // pairs.
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(seen, want);
    for (const auto &p : model) ASSERT_NE(bp_cycle_find_entry(c, p.second, p.first), BP_CYCLE_NOT_FOUND);
}

TEST_F(Cycle, RandomAddsAndDeletesMatchModelAcrossWrap) {
    std::mt19937_64 rng(7);
    // Homes 5, 6 and 0 of B = 7: full buckets overflow across the wrap.
    const uint32_t homes[] = {5, 6, 0, 6};
    // Multiplying by 7 and adding the home fixes the remainder: 12 * 7 + 5 = 89 has home 5. The
    // random upper half does not change the home.
    auto key_for = [&](uint32_t home) {
        uint64_t low = (rng() % 1000) * 7 + home;
        return (rng() << 32) | low;
    };
    bp_cycle_t *c = bp_cycle_create(settings, 3, 2, 0xC000000000000000ull);
    Model model;
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (int step = 0; step < 4000; step++) {
        // The limit of 250 pairs stays below the capacity of 7 * 42 = 294, so an add never has to
        // overwrite an entry that the model still holds.
        bool add = pairs.empty() || (pairs.size() < 250 && rng() % 100 < 55);
        if (add) {
            uint64_t key = key_for(homes[rng() % 4]);
            uint32_t cluster = uint32_t(rng() % 3 + 1);
            // A reused key may come with the same cluster as before, so the image can hold
            // identical pairs.
            if (rng() % 10 == 0 && !pairs.empty()) key = pairs[rng() % pairs.size()].first;  // same key again
            bp_cycle_add_entry(c, log, cluster, key);
            model.emplace(key, cluster);
            pairs.emplace_back(key, cluster);
        } else {
            // The flat list exists to pick a random victim by index, which the multimap cannot do
            // directly.
            size_t i = rng() % pairs.size();
            auto p = pairs[i];
            pairs.erase(pairs.begin() + long(i));
            ASSERT_TRUE(bp_cycle_delete_entry(c, log, p.second, p.first, true));
            auto it = model.equal_range(p.first);
            for (auto m = it.first; m != it.second; ++m) {
                // Only one matching copy leaves the model, because one delete removes one entry
                // even when the pair is present several times.
                if (m->second == p.second) {
                    model.erase(m);
                    break;
                }
            }
        }
        if (step % 50 == 0) {
            ASSERT_NO_FATAL_FAILURE(expect_matches(c, model)) << "step " << step;
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_matches(c, model));
    // The rehash returns the number of entries it carried over and must keep the number and mask
    // given at creation.
    EXPECT_EQ(bp_cycle_rehash(c, log, settings), model.size());
    ASSERT_NO_FATAL_FAILURE(expect_matches(c, model));
    EXPECT_EQ(bp_cycle_get_number(c), 3u);
    EXPECT_EQ(bp_cycle_get_mask_bits(c), 2u);
    EXPECT_EQ(bp_cycle_get_mask(c), 0xC000000000000000ull);
    EXPECT_TRUE(test_capture::reports().empty());
    bp_cycle_destroy(c);
}

TEST_F(Cycle, FindClustersStopsAtFirstNonFullBucket) {
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    const uint64_t key = 0x1234567800000006ull;  // home 6
    // The keys run from 13 to 300 in steps of 7, so all have home 6 and fill that bucket exactly.
    for (uint32_t i = 0; i < 42; i++) bp_cycle_add_entry(c, log, 100 + i, 6 + 7 * (i + 1));
    bp_cycle_add_entry(c, log, 1, key);  // bucket 6 full: lands in bucket 0
    bp_cycle_add_entry(c, log, 2, key);
    EXPECT_EQ(bp_cycle_find_entry(c, 1, key), 0u);
    // The search passes through full bucket 6 and ends in bucket 0, the first with room, after
    // collecting both clusters in slot order.
    EXPECT_EQ(bp_cycle_find_clusters(c, key), (std::vector<uint32_t>{1, 2}));
    // Deleting an entry of full bucket 6 pulls the first overflow entry back.
    ASSERT_TRUE(bp_cycle_delete_entry(c, log, 100, 13, false));
    // Without this move the gap in bucket 6 would end every lookup there and hide the entries in
    // bucket 0. One entry fills the gap, so the second can stay where it is.
    EXPECT_EQ(bp_cycle_find_entry(c, 1, key), 6u);
    EXPECT_EQ(bp_cycle_find_entry(c, 2, key), 0u);
    // An absent pair: false, one Debug line with the report flag, none without.
    EXPECT_FALSE(bp_cycle_delete_entry(c, log, 9, key, true));
    EXPECT_FALSE(bp_cycle_delete_entry(c, log, 9, key, false));
    EXPECT_EQ(logged(ml_log_level::Debug, "Error deleting cycle entry, entry is missing."), 1u);
    bp_cycle_destroy(c);
}

TEST_F(Cycle, FullCycleClobbersSlotZeroOfHome) {
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    // Gives each bucket 42 entries of its own home, so none overflows and bucket k holds the keys
    // k + 7, k + 14 and so on.
    for (uint32_t k = 0; k < 7; k++)
        for (uint32_t i = 0; i < 42; i++) bp_cycle_add_entry(c, log, 1 + i, k + 7 * (i + 1));
    ASSERT_EQ(bp_cycle_count_entries(c), 294u);
    // No bucket has room to stop the search, so it has to end by itself after one full round.
    EXPECT_EQ(bp_cycle_find_entry(c, 77, 3 + 7 * 1000), BP_CYCLE_NOT_FOUND);  // ends after B buckets
    // Key 7003 has home 3. With no free slot anywhere, the add overwrites slot 0 there, the oldest
    // position.
    bp_cycle_add_entry(c, log, 77, 3 + 7 * 1000);
    uint8_t *home = bp_cycle_get_bucket(c, 3);
    EXPECT_EQ(bp_cycle_bucket_get_count(home), 42u);
    EXPECT_EQ(bp_cycle_bucket_get_key(home, 0), 3u + 7 * 1000);
    EXPECT_EQ(bp_cycle_bucket_get_cluster(home, 0), 77u);
    // The neighbouring slot still holds its original key, 17, so only one entry was lost and the
    // total stays at 294.
    EXPECT_EQ(bp_cycle_bucket_get_key(home, 1), 3u + 7 * 2);
    EXPECT_EQ(bp_cycle_count_entries(c), 294u);
    EXPECT_EQ(logged(ml_log_level::Debug, "Adding entry to full index bucket. Clobbering old entry."), 1u);
    bp_cycle_destroy(c);
}

TEST_F(Cycle, BucketCountAbove42ReadsAndIsRewrittenAs42) {
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    for (uint32_t i = 0; i < 42; i++) bp_cycle_add_entry(c, log, 1, 2 + 7 * i);
    uint8_t *bucket = bp_cycle_get_bucket(c, 2);
    // The first byte of a bucket is its entry count. A value above 42 would lead readers past the
    // last slot.
    bucket[0] = 200;
    EXPECT_EQ(bp_cycle_bucket_get_count(bucket), 42u);
    // Reading the count also repairs the stored byte, so a bucket written back later carries the
    // corrected value.
    EXPECT_EQ(bucket[0], 42);
    bucket[0] = 255;
    // Counting the whole cycle goes through the same limit, giving 42 rather than 255.
    EXPECT_EQ(bp_cycle_count_entries(c), 42u);
    EXPECT_EQ(bucket[0], 42);
    bp_cycle_destroy(c);
}

TEST_F(Cycle, TouchMovesEntryToTheEnd) {
    // The bucket functions work on a bare 512-byte buffer without a cycle. It must start zeroed so
    // that its count is 0.
    uint8_t bucket[512] = {};
    for (uint32_t i = 0; i < 4; i++) bp_cycle_bucket_add_entry(bucket, log, i + 1, 100 + i);
    // Slot 1 holds cluster 2. It moves to the last used slot, and clusters 3 and 4 each move down
    // one, so the order keeps showing which entry was used longest ago.
    bp_cycle_bucket_touch_entry(bucket, 1);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 4; i++) order.push_back(bp_cycle_bucket_get_cluster(bucket, i));
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 4, 2}));
}

TEST_F(Cycle, ReadsNormaliseHeaderAndPastTheEndIsEmpty) {
    ml_disk_array *a = open_array();
    ASSERT_NE(a, nullptr);
    // Mask bits are capped at 32, and the mask is cut to that many leading bits. With 3 bits, the
    // leading F (1111) becomes E (1110), and with 0 bits nothing of the mask remains.
    struct Case {
        uint32_t bits;
        uint64_t mask;
        uint32_t want_bits;
        uint64_t want_mask;
    } cases[] = {
        {40, 0xFFFFFFFFFFFFFFFFull, 32, 0xFFFFFFFF00000000ull},
        {0, 0x1234ull, 0, 0},
        {3, 0xF0F0000000000001ull, 3, 0xE000000000000000ull},
    };
    uint32_t number = 0;
    for (const auto &k : cases) {
        bp_cycle_t *c = bp_cycle_create(settings, number, 0, 0);
        bp_cycle_add_entry(c, log, 5, 0xABCDEF);
        // The fields are overwritten directly in the image, so the odd values reach the disk and
        // the read has to correct them.
        bp_le_put32(c + 4, k.bits);
        bp_le_put64(c + 8, k.mask);
        bp_le_put32(c + 16, 99999);  // never trusted
        ASSERT_OK(bp_cycle_write(a, log, st, c));
        // Filling the image with 0xEE ensures that the values checked below come from the read and
        // not from the earlier contents.
        memset(c, 0xEE, bp_cycle_size(settings));
        ASSERT_OK(bp_cycle_read(a, log, st, settings, c, number));
        EXPECT_EQ(bp_cycle_get_number(c), number);
        EXPECT_EQ(bp_cycle_get_mask_bits(c), k.want_bits);
        EXPECT_EQ(bp_cycle_get_mask(c), k.want_mask);
        // The count comes from the cycle size in the settings, so the stored 99999 has no effect.
        EXPECT_EQ(bp_cycle_get_bucket_count(c), 7u);
        EXPECT_NE(bp_cycle_find_entry(c, 5, 0xABCDEF), BP_CYCLE_NOT_FOUND);
        bp_cycle_destroy(c);
        number++;
    }
    EXPECT_EQ(bp_statistics_get(st, 30), 3);
    EXPECT_EQ(bp_statistics_get(st, 29), 3);
    EXPECT_GT(bp_statistics_get(st, BP_STAT_DISK), 0);
    clear_lines();
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    memset(c, 0xEE, bp_cycle_size(settings));
    // Cycle 40 was never written and lies past the end. The read still succeeds and gives an empty
    // cycle with the requested number, plus one log line.
    ASSERT_OK(bp_cycle_read(a, log, st, settings, c, 40));
    EXPECT_EQ(bp_cycle_get_number(c), 40u);
    EXPECT_EQ(bp_cycle_get_bucket_count(c), 7u);
    EXPECT_EQ(bp_cycle_count_entries(c), 0u);
    EXPECT_EQ(lines_now(), (std::vector<std::string>{"6 Index file appears to have been truncated."}));
    bp_cycle_destroy(c);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

TEST_F(Cycle, RunsSortedWritesAndSingleBuckets) {
    ml_disk_array *a = open_array();
    ASSERT_NE(a, nullptr);
    ml_buffered_disk_array *ba = ml_buffered_disk_array_create(a, 0, 0);
    bp_cycle_buffer *buffer = nullptr;
    ASSERT_OK(bp_cycle_buffer_create(log, st, settings, 4, &buffer));
    for (uint32_t i = 0; i < 4; i++) {
        bp_cycle_t *c = bp_cycle_buffer_get(buffer, i);
        // The buffer holds cycles 3, 2, 1 and 0 in that order, so the sorted write has to place
        // each by its number and not by its position in the buffer.
        bp_cycle_reset(c, settings, 3 - i, 1, i % 2 ? 0 : 0x8000000000000000ull);
        bp_cycle_add_entry(c, log, 10 + i, 1000 + i);
    }
    ASSERT_OK(bp_cycle_buffer_write_sorted(a, log, st, buffer, 4));
    bp_cycle_buffer *back = nullptr;
    ASSERT_OK(bp_cycle_buffer_create(log, st, settings, 4, &back));
    ASSERT_OK(bp_cycle_read_run(ba, log, st, settings, back, 0, 4));
    for (uint32_t n = 0; n < 4; n++) {
        bp_cycle_t *c = bp_cycle_buffer_get(back, n);
        EXPECT_EQ(bp_cycle_get_number(c), n);
        // Cycle n was filled at index 3 - n: cycle 2, for example, holds cluster 11 with key 1001.
        EXPECT_NE(bp_cycle_find_entry(c, 10 + (3 - n), 1000 + (3 - n)), BP_CYCLE_NOT_FOUND);
    }
    // A run written back whole, then one bucket changed on disk.
    bp_cycle_add_entry(bp_cycle_buffer_get(back, 2), log, 55, 5);
    ASSERT_OK(bp_cycle_write_run(ba, log, st, back, 0, 4));
    uint8_t bucket[512];
    // A bucket read charges one IndexBucketReads of the store's budget.
    bp_blob_budget_t *budget = bp_blob_budget_create_with(1048576, 1, -1, 1u << BP_BLOB_BUDGET_INDEX_BUCKET_READS);
    EXPECT_TRUE(bp_blob_budget_allows(budget, BP_BLOB_BUDGET_INDEX_BUCKET_READS));
    ASSERT_OK(bp_cycle_read_bucket(a, log, st, budget, bucket, 2, 5));
    EXPECT_FALSE(bp_blob_budget_allows(budget, BP_BLOB_BUDGET_INDEX_BUCKET_READS));
    bp_blob_budget_destroy(budget);
    // Key 5 is alone in bucket 5, because the cycle's other key, 1001, is divisible by 7 and sits
    // in bucket 0.
    EXPECT_EQ(bp_cycle_bucket_get_count(bucket), 1u);
    EXPECT_EQ(bp_cycle_bucket_get_cluster(bucket, 0), 55u);
    // Key 12 also has home 5. A key with another home would be written here but not found by a
    // lookup, which starts at the home bucket.
    bp_cycle_bucket_add_entry(bucket, log, 56, 12);
    ASSERT_OK(bp_cycle_write_bucket(a, log, st, bucket, 2, 5));
    bp_cycle_t *c = bp_cycle_create(settings, 0, 0, 0);
    // Reading the whole cycle shows that the single bucket was written to the right place within
    // the image.
    ASSERT_OK(bp_cycle_read(a, log, st, settings, c, 2));
    EXPECT_EQ(bp_cycle_find_clusters(c, 12), (std::vector<uint32_t>{56}));
    EXPECT_EQ(bp_statistics_get(st, 31), 1);
    EXPECT_EQ(bp_statistics_get(st, 33), 1);
    bp_cycle_destroy(c);
    bp_cycle_buffer_destroy(back);
    bp_cycle_buffer_destroy(buffer);
    // The buffered array was created on top of the disk array, so it is destroyed before that
    // array is closed.
    ml_buffered_disk_array_destroy(ba);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

TEST_F(Cycle, DiskFullOnWriteIsCode10014WithReference) {
    ml_disk_array *a = open_array();
    ASSERT_NE(a, nullptr);
    bp_cycle_t *c = bp_cycle_create(settings, 5, 0, 0);
    test_failure_points::arm("ARRAY_FILE_WRITE", 1, ENOSPC);
    int32_t code = 0;
    std::string text = disk_test::take(bp_cycle_write(a, log, st, c), &code);
    // Disarmed before the checks and the close, so that the injected error cannot reach a later
    // write.
    test_failure_points::disarm();
    EXPECT_EQ(code, BP_ERROR_DISK_FULL);
    EXPECT_NE(text.find("Internal reference #164B8B93."), std::string::npos) << text;
    // The message must name the cycle, so the image was created with number 5 instead of a default
    // 0.
    EXPECT_NE(text.find("Error writing index cycle 5."), std::string::npos) << text;
    bp_cycle_destroy(c);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

// An image read without clearing it first: what a truncated file no longer
// holds reads as zeros, never as what the memory held before.
TEST_F(Cycle, ImagesReadFromATruncatedFileAreZeroPastItsEnd) {
    const uint64_t size = bp_cycle_size(settings);
    const std::string dir = tmp.path("one_file");
    // The array is opened twice with the same layout, once to write the cycles and once after the
    // file was cut while closed.
    auto open_one = [&] {
        ml_disk_array *a = nullptr;
        bool changed = false;
        EXPECT_OK(ml_disk_array_open(&a, nullptr, dir.c_str(), ".dat", 1, 0, 2, uint32_t(size), 0, false, nullptr,
                                     &changed, nullptr));
        return a;
    };
    ml_disk_array *a = open_one();
    ASSERT_NE(a, nullptr);
    for (uint32_t n = 0; n < 2; n++) {
        bp_cycle_t *c = bp_cycle_create(settings, n, 0, 0);
        bp_cycle_add_entry(c, log, 10 + n, 7 * 100);     // bucket 0
        bp_cycle_add_entry(c, log, 20 + n, 7 * 100 + 6);  // bucket 6, the image's last
        ASSERT_OK(bp_cycle_write(a, log, st, c));
        bp_cycle_destroy(c);
    }
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    const std::string file = ml_disk_array_file_path(dir.c_str(), ".dat", 1, 0);
    // Cycle 1 keeps its header and its first three buckets.
    ASSERT_EQ(truncate(file.c_str(), off_t(size + size / 2)), 0);
    a = open_one();
    ASSERT_NE(a, nullptr);
    bp_cycle_set_poison(0xEE);
    const bp_cycle_cache_io io{log, settings, st, nullptr, a};
    struct Case {
        uint32_t number;
        std::vector<uint32_t> bucket0, bucket6;
    } cases[] = {{0, {10}, {20}}, {1, {11}, {}}, {2, {}, {}}, {5, {}, {}}};
    // Cycle 0 is complete and cycle 1 has lost bucket 6 but not bucket 0. Cycles 2 and 5 lie
    // wholly past the end and must read as empty rather than fail.
    for (const auto &k : cases) {
        bp_cycle_t *c = nullptr;
        ASSERT_OK(bp_disk_cycle_read_new(k.number, io, &c));
        EXPECT_EQ(bp_cycle_get_number(c), k.number);
        EXPECT_EQ(bp_cycle_find_clusters(c, 7 * 100), k.bucket0) << k.number;
        EXPECT_EQ(bp_cycle_find_clusters(c, 7 * 100 + 6), k.bucket6) << k.number;
        // Marks where zeros must begin. Cycle 0 has nothing to check, and cycle 1 is checked from
        // its cut. For the others the first 24 bytes are skipped, since the header is filled in
        // with the number.
        const uint64_t from = k.number == 0 ? size : k.number == 1 ? size / 2 : 24;
        // The number of zero bytes equals the length of the range only if every byte in it is
        // zero.
        EXPECT_EQ(std::count(c + from, c + size, 0), int64_t(size - from)) << k.number;
        bp_cycle_destroy(c);
    }
    // The setting is not tied to this fixture's objects, so it is put back before the test ends.
    bp_cycle_set_poison(-1);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

}  // namespace
