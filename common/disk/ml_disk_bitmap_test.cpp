// Disk bitmaps: run geometry, growth on read, damaged runs and counts
// files, the counts invalidation that makes a crash rebuild them, renames.
#include "common/disk/ml_disk_bitmap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/containers/ml_bitmap.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/runtime/test_capture.h"

using disk_test::take;
using test_capture::slurp;
using test_capture::spit;

namespace {

class DiskBitmapTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;

    ml_disk_bitmap *open(const std::string &name, uint64_t bits, bool initial = false,
                         bool *created = nullptr, bool *trimmed = nullptr) {
        ml_disk_bitmap *b = nullptr;
        bool c = false, t = false;
        uint64_t bytes = 0;
        EXPECT_OK(ml_disk_bitmap_open(tmp.path(name).c_str(), bits, initial, false, nullptr,
                                      nullptr, &b, created ? created : &c,
                                      trimmed ? trimmed : &t, &bytes));
        return b;
    }
};

TEST_F(DiskBitmapTest, RunBitsForBlockSize) {
    struct {
        uint64_t size, bits;
    } cases[] = {{15, 0}, {16, 0}, {4096, 32640}, {512, 3968}, {17, 8}};
    for (auto c : cases) EXPECT_EQ(ml_disk_bitmap_run_bits_for_block_size(c.size), c.bits);
}

TEST_F(DiskBitmapTest, RunsRoundTripWithLayoutAndGrowOnRead) {
    bool created = false;
    ml_disk_bitmap *b = open("bm", 64, false, &created);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(created);
    ml_bitmap *bits = ml_bitmap_create(64);
    ml_bitmap_set_bit(bits, 0);
    ml_bitmap_set_bit(bits, 9);
    ml_bitmap_set_bit(bits, 63);
    uint64_t grown = 0;
    for (uint64_t r = 0; r < 3; r++) ASSERT_OK(ml_disk_bitmap_write_run(b, bits, r, nullptr, &grown));
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 1), 3u);
    // Reading run 10 of 3 writes runs 3..10 as new runs.
    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 10, nullptr, nullptr, &grown));
    EXPECT_EQ(grown, 8u * (24 + 8));
    EXPECT_EQ(ml_bitmap_count_set(bits), 0u);
    EXPECT_EQ(ml_disk_bitmap_get_stored_run_count(b, nullptr), 11u);
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    // Run 1 on disk: bytes MSB first, then the MD5 of the 8 bytes.
    std::string runs = slurp(tmp.path("bm.dat"));
    ASSERT_EQ(runs.size(), 11u * 24);
    std::string run1 = runs.substr(24, 24);
    EXPECT_EQ(uint8_t(run1[0]), 0x80);
    EXPECT_EQ(uint8_t(run1[1]), 0x40);
    EXPECT_EQ(uint8_t(run1[7]), 0x01);
    // Counts file: 11 u64 entries and the MD5.
    std::string counts = slurp(tmp.path("bm_counts.dat"));
    ASSERT_EQ(counts.size(), 11u * 8 + 16);
    EXPECT_EQ(uint8_t(counts[8]), 3);
    // Reopen: counts come from the file.
    b = open("bm", 64, false, &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 2), 3u);
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 5), 0u);
    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 2, nullptr, nullptr, &grown));
    EXPECT_TRUE(ml_bitmap_test_bit(bits, 9));
    EXPECT_EQ(grown, 0u);
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    ml_bitmap_destroy(bits);
}

TEST_F(DiskBitmapTest, DamageIsDetected) {
    ml_disk_bitmap *b = open("dm", 64, true);
    ml_bitmap *bits = ml_bitmap_create(64);
    uint64_t grown = 0;
    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 3, nullptr, nullptr, &grown));
    EXPECT_EQ(ml_bitmap_count_set(bits), 64u);  // initial value true
    ml_bitmap_clear_bit(bits, 5);
    ASSERT_OK(ml_disk_bitmap_write_run(b, bits, 1, nullptr, &grown));
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    // Flip a bit of run 1 on disk: reading it gives 50014 "checksum mismatch".
    std::string runs = slurp(tmp.path("dm.dat"));
    runs[24 + 2] ^= 1;
    spit(tmp.path("dm.dat"), runs);
    b = open("dm", 64, true);
    int32_t code = 0;
    std::string t = take(ml_disk_bitmap_read_run(b, bits, 1, nullptr, nullptr, &grown), &code);
    EXPECT_EQ(code, ML_DISK_BITMAP_CORRUPT);
    EXPECT_NE(t.find("run 1 is corrupt with \"checksum mismatch\""), std::string::npos) << t;
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    // A damaged counts file is rebuilt at open; the damaged run is reset.
    std::string counts = slurp(tmp.path("dm_counts.dat"));
    counts[0] ^= 1;
    spit(tmp.path("dm_counts.dat"), counts);
    b = open("dm", 64, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 1), 64u);
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 0), 64u);
    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 1, nullptr, nullptr, &grown));
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    // A run cut short by a crash is trimmed at open and reads as new.
    runs = slurp(tmp.path("dm.dat"));
    spit(tmp.path("dm.dat"), runs.substr(0, runs.size() - 5));
    bool trimmed = false;
    b = open("dm", 64, true, nullptr, &trimmed);
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(ml_disk_bitmap_get_stored_run_count(b, nullptr), 3u);
    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 3, nullptr, nullptr, &grown));
    EXPECT_EQ(ml_bitmap_count_set(bits), 64u);
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    ml_bitmap_destroy(bits);
}

TEST_F(DiskBitmapTest, CrashAfterRunWriteRebuildsCounts) {
    {
        ml_disk_bitmap *b = open("cr", 64);
        ml_bitmap *bits = ml_bitmap_create(64);
        uint64_t grown = 0;
        ASSERT_OK(ml_disk_bitmap_write_run(b, bits, 0, nullptr, &grown));
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        ml_bitmap_destroy(bits);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ml_disk_bitmap *b = nullptr;
        bool c, t;
        uint64_t n;
        if (ml_disk_bitmap_open(tmp.path("cr").c_str(), 64, false, false, nullptr, nullptr, &b,
                                &c, &t, &n) != nullptr)
            _exit(2);
        ml_bitmap *bits = ml_bitmap_create(64);
        ml_bitmap_set_range(bits, 0, 40);
        uint64_t grown = 0;
        if (ml_disk_bitmap_write_run(b, bits, 0, nullptr, &grown) != nullptr) _exit(3);
        kill(getpid(), SIGKILL);  // before any flush
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ml_disk_bitmap *b = open("cr", 64);
    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 0), 40u);
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
}

TEST_F(DiskBitmapTest, RenameCompletesAnInterruptedRename) {
    ml_disk_bitmap *b = open("old", 64);
    ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    // O.dat already moved, O_counts.dat left behind.
    ASSERT_EQ(rename(tmp.path("old.dat").c_str(), tmp.path("new.dat").c_str()), 0);
    bool renamed = false;
    ASSERT_OK(ml_disk_bitmap_rename(tmp.path("old").c_str(), tmp.path("new").c_str(), nullptr,
                                    nullptr, true, &renamed));
    EXPECT_TRUE(renamed);
    bool exists = false;
    ASSERT_OK(ml_disk_bitmap_exists(tmp.path("new").c_str(), nullptr, nullptr, &exists));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(slurp(tmp.path("new_counts.dat")).empty());
    // Done already: nothing to do. Neither name: an error.
    ASSERT_OK(ml_disk_bitmap_rename(tmp.path("old").c_str(), tmp.path("new").c_str(), nullptr,
                                    nullptr, true, &renamed));
    EXPECT_FALSE(renamed);
    int32_t code = 0;
    take(ml_disk_bitmap_rename(tmp.path("x").c_str(), tmp.path("y").c_str(), nullptr, nullptr,
                               true, &renamed),
         &code);
    EXPECT_EQ(code, -1);
    ASSERT_OK(ml_disk_bitmap_delete(tmp.path("new").c_str()));
    ASSERT_OK(ml_disk_bitmap_exists(tmp.path("new").c_str(), nullptr, nullptr, &exists));
    EXPECT_FALSE(exists);
}

}  // namespace
