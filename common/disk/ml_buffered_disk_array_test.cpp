// Buffered disk arrays: appending writes fill their heads from the
// remembered tails, padding never lengthens a file, cached reads come from
// the read-ahead buffer and writes keep it current.
#include "common/disk/ml_buffered_disk_array.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/disk/ml_disk_array.h"
#include "common/runtime/iostat.h"
#include "common/runtime/test_capture.h"

namespace {

// Checks the buffered array against known data on real files in a temporary directory. One test
// appends random blocks, with and without padding, and compares the disk array with an in-memory
// model; the other follows blocks through the read-ahead buffer, counting reads to tell cache hits
// from disk access. Both destroy the wrapper first and then close the disk array themselves, since
// the wrapper only borrows it.
class BufferedDiskArrayTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;
    // A failed open is recorded by EXPECT_OK but does not stop the test. The caller has to close
    // the returned array.
    ml_disk_array *open(const std::string &name, uint32_t F, uint64_t R, uint32_t B) {
        ml_disk_array *a = nullptr;
        bool c = false;
        EXPECT_OK(ml_disk_array_open(&a, nullptr, tmp.path(name).c_str(), ".dat", F, 0, R, B, 0,
                                     false, nullptr, &c, nullptr));
        return a;
    }
};

// Writes are at most 4 * 512 = 2048 bytes against an alignment of 4096, so they keep ending inside
// an aligned unit and later heads depend on the remembered tails.
TEST_F(BufferedDiskArrayTest, AppendingWritesAndPaddingAgainstAModel) {
    const uint32_t B = 512;
    for (uint32_t F : {1u, 3u}) {
        std::string name = "ap" + std::to_string(F);
        ml_disk_array *a = open(name, F, F == 1 ? 1 : 2, B);
        ml_buffered_disk_array *b = ml_buffered_disk_array_create(a, 0, 4096);
        const uint8_t pad[2] = {0xAB, 0xCD};
        ml_buffered_disk_array_set_padding(b, pad, 2);
        // Seeding with the file count makes each round repeatable.
        std::mt19937 rng(F);
        std::vector<uint8_t> model;
        std::vector<uint8_t> blk(4 * B);
        uint64_t next = 0;
        for (int step = 0; step < 60; step++) {
            uint32_t n = 1 + rng() % 4;
            for (auto &c : blk) c = static_cast<uint8_t>(rng());
            // Padding alternates, so padded writes are followed by unpadded ones that continue at
            // the same place.
            ASSERT_OK(ml_buffered_disk_array_write_blocks(
                b, nullptr, step % 2 ? ML_BUFFERED_DISK_ARRAY_PAD : 0, next, n, blk.data()));
            model.insert(model.end(), blk.begin(), blk.begin() + n * B);
            next += n;
        }
        // Nothing written past the last block: padding stopped at each
        // file's end, the heads held the files' own data.
        EXPECT_EQ(ml_disk_array_get_block_count(a), next);
        std::vector<uint8_t> back(model.size());
        bool sr = false;
        uint64_t bytes = 0;
        // Reads through the disk array itself, so the comparison covers what was stored and not a
        // buffered copy.
        ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, next, &sr, back.data(), &bytes));
        EXPECT_EQ(back, model);
        for (uint32_t k = 0; k < F; k++)
            EXPECT_EQ(a->files[k]->used % B, 0u) << k;
        ml_buffered_disk_array_destroy(b);
        EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    }
}

TEST_F(BufferedDiskArrayTest, CachedReadsAndWriteThrough) {
    const uint32_t B = 512;
    ml_disk_array *a = open("rc", 2, 2, B);
    // An alignment of 0 also exercises writes without any tail records.
    ml_buffered_disk_array *b = ml_buffered_disk_array_create(a, 8, 0);
    std::vector<uint8_t> d(16 * B);
    // Block k is filled with k + 1, so the first byte read tells which block arrived: block 2
    // gives 3 and block 5 gives 6.
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(i / B + 1);
    ASSERT_OK(ml_buffered_disk_array_write_blocks(b, nullptr, 0, 0, 16, d.data()));
    std::vector<uint8_t> r(4 * B);
    bool sr = false;
    // With a read-ahead of 8, asking for blocks 2 to 5 loads blocks 2 to 9, which the next reads
    // rely on.
    ASSERT_OK(ml_buffered_disk_array_read_blocks(b, nullptr, ML_BUFFERED_DISK_ARRAY_CACHED, 2, 4,
                                                 &sr, r.data()));
    EXPECT_EQ(r[0], 3);
    // Fully inside the read buffer: no I/O at all.
    io_stat *s = iostat_create();
    ASSERT_OK(ml_buffered_disk_array_read_blocks(b, s, ML_BUFFERED_DISK_ARRAY_CACHED, 5, 4, &sr,
                                                 r.data()));
    EXPECT_EQ(iostat_reads(s), 0u);
    EXPECT_EQ(r[0], 6);
    // A write over cached blocks updates the cache.
    std::vector<uint8_t> w(B, 0x77);
    ASSERT_OK(ml_buffered_disk_array_write_blocks(b, nullptr, 0, 6, 1, w.data()));
    ASSERT_OK(ml_buffered_disk_array_read_blocks(b, s, ML_BUFFERED_DISK_ARRAY_CACHED, 6, 1, &sr,
                                                 r.data()));
    EXPECT_EQ(r[0], 0x77);
    EXPECT_EQ(iostat_reads(s), 0u);
    iostat_destroy(s);
    // The read buffer alone holds 8 blocks of B bytes, and the bookkeeping comes on top.
    EXPECT_GT(ml_buffered_disk_array_get_memory_usage(b), 8u * B);
    ml_buffered_disk_array_discard_buffer(b);
    // An uncached read after the discard shows that the new block reached the disk as well as the
    // cache.
    ASSERT_OK(ml_buffered_disk_array_read_blocks(b, nullptr, 0, 6, 1, &sr, r.data()));
    EXPECT_EQ(r[0], 0x77);
    ml_buffered_disk_array_destroy(b);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

}  // namespace
