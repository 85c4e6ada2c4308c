// Batch MD5 on every lane count against serial MD5.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "common/transforms/md5_vector.h"
#include "common/transforms/sf_md5.h"
#include "common/transforms/transforms_test_util.h"

namespace {

// The tests collect the lane counts this processor can run, push lists of records through each one
// and compare every digest with the serial result. Record data is cut from a fixture buffer filled
// from a fixed seed, or from a mapping that ends at an unreadable page. The last test goes through
// the dispatch point instead, overriding the feature mask and clearing the override at its end.
uint32_t needed_features(uint32_t lanes) {
    switch (lanes) {
        case 4: return CPU_FEATURE_SSE2;
        case 8: return CPU_FEATURE_AVX2;
        case 16: return CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW;
        default: return 0;
    }
}

// The result ascends and is never empty, because one lane needs no features; its last entry is the
// widest path, which the dispatch test relies on.
std::vector<uint32_t> runnable_lanes() {
    std::vector<uint32_t> out;
    for (uint32_t lanes : {1u, 4u, 8u, 16u})
        if ((crypt_cpu_features_detected() & needed_features(lanes)) == needed_features(lanes)) out.push_back(lanes);
    return out;
}

// Runs the batch on one path and checks every output against serial MD5.
void check_batch(uint32_t lanes, const std::vector<std::pair<const uint8_t *, uint64_t>> &items) {
    // Sized once before any pointer into it is taken, so each record's address stays valid; record
    // i owns bytes 16 * i to 16 * i + 15.
    std::vector<uint8_t> out(16 * items.size(), 0);
    std::vector<sg_vector_record> recs;
    for (size_t i = 0; i < items.size(); ++i) recs.push_back({items[i].first, items[i].second, &out[16 * i]});
    ml_md5_vector_lanes_run(lanes, recs.data(), recs.size());
    for (size_t i = 0; i < items.size(); ++i) {
        uint8_t want[16];
        sf_md5_digest(items[i].first, items[i].second, want);
        // A failed ASSERT_EQ leaves only this helper, so the calling test still goes on to its
        // next batch.
        ASSERT_EQ(to_hex(&out[16 * i], 16), to_hex(want, 16))
            << "lanes " << lanes << ", record " << i << " of " << items.size() << ", length " << items[i].second;
    }
}

class Md5VectorTest : public TransformsTest {
protected:
    void SetUp() override {
        TransformsTest::SetUp();
        std::mt19937 rng(5);
        data_.resize(100000);
        for (auto &b : data_) b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> data_;
};

TEST_F(Md5VectorTest, PaddingEdgeLengthsAndRandomLengths) {
    std::mt19937 rng(11);
    for (uint32_t lanes : runnable_lanes()) {
        std::vector<std::pair<const uint8_t *, uint64_t>> items;
        // MD5 padding needs nine bytes, so 55 still fits one block (55 + 9 = 64) while 56 needs a
        // second; 119 and 120 are the same edge one block later.
        for (uint64_t len : {0, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129})
            items.push_back({data_.data() + (rng() % 64), len});
        for (int i = 0; i < 40; ++i) items.push_back({data_.data() + (rng() % 64), rng() % 65537});
        check_batch(lanes, items);
    }
}

TEST_F(Md5VectorTest, BatchSizesSharedDataAndOneLongRecord) {
    std::mt19937 rng(12);
    for (uint32_t lanes : runnable_lanes()) {
        for (size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{33},
                             size_t{64}, size_t{256}}) {
            // Lengths climb by 97 and wrap at 3000, so record 30 has 2910 bytes and record 31 has
            // 7, which makes neighbouring lanes end at different times.
            std::vector<std::pair<const uint8_t *, uint64_t>> items;
            // Records sharing one buffer, prefixes of different lengths.
            for (size_t i = 0; i < count; ++i) items.push_back({data_.data(), (i * 97) % 3000});
            check_batch(lanes, items);
        }
        // One long record among short ones, at the start and in the middle.
        for (size_t where : {size_t{0}, size_t{20}}) {
            std::vector<std::pair<const uint8_t *, uint64_t>> items;
            for (size_t i = 0; i < 40; ++i) items.push_back({data_.data() + i, 10 + rng() % 200});
            // This record takes 1025 blocks with padding, while the others, at most 209 bytes
            // long, take no more than four. Index 20 lies beyond the first 16 records, so there
            // the long one enters a refilled lane.
            items[where] = {data_.data(), 65536};
            check_batch(lanes, items);
        }
    }
}

TEST_F(Md5VectorTest, RecordsEndingBeforeAnUnreadablePage) {
    long page = sysconf(_SC_PAGESIZE);
    size_t span = 20 * static_cast<size_t>(page);
    uint8_t *map = static_cast<uint8_t *>(mmap(nullptr, span + page, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    // With the page after the span made inaccessible, reading a single byte past a record's end
    // faults.
    ASSERT_EQ(mprotect(map + span, page, PROT_NONE), 0);
    memcpy(map, data_.data(), span);
    uint8_t *end = map + span;
    for (uint32_t lanes : runnable_lanes()) {
        std::vector<std::pair<const uint8_t *, uint64_t>> items;
        for (uint64_t len : {1, 55, 56, 63, 64, 65, 100, 127, 128, 129, 1000, 4095, 4096, 4097, 20000})
            items.push_back({end - len, len});
        // Every record ends exactly at the boundary with a three-byte tail: i = 2 starts 131 bytes
        // before it and is 131 bytes long.
        for (int i = 0; i < 20; ++i) items.push_back({end - 64 * i - 3, 64 * i + 3});
        check_batch(lanes, items);
    }
    munmap(map, span + page);
}

TEST_F(Md5VectorTest, DispatchFollowsTheFeatureMask) {
    std::vector<uint32_t> lanes = runnable_lanes();
    EXPECT_EQ(ml_md5_vector_lanes(), lanes.back());
    if (lanes.back() == 16) {
        crypt_cpu_features_override(~(CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW));
        EXPECT_EQ(ml_md5_vector_lanes(), 8u);
    }
    crypt_cpu_features_override(CPU_FEATURE_SSE | CPU_FEATURE_SSE2);
    EXPECT_EQ(ml_md5_vector_lanes(), 4u);
    crypt_cpu_features_override(0);
    EXPECT_EQ(ml_md5_vector_lanes(), 1u);
    // The seeded 16-record check runs on each path.
    for (uint32_t mask : {0u, uint32_t{CPU_FEATURE_SSE2}, uint32_t{CPU_FEATURE_AVX | CPU_FEATURE_AVX2}, ~0u}) {
        crypt_cpu_features_override(mask);
        ml_md5_vector_check();
    }
    crypt_cpu_features_override_clear();
    EXPECT_TRUE(test_capture::messages().empty());
}

}  // namespace
