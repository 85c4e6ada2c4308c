// Disk arrays and disk-array buffers on a disk-backed scratch directory:
// placement against a brute-force model, a byte model across reopen, the
// striping repair after torn writes, truncation, merged I/O and fixups; a
// failed write, truncation or sync kept by the array, and a failed folder
// sync fencing its folder.
#include "common/disk/ml_disk_array.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/containers/log_lines.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_disk_array_buffer.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

using disk_test::take;

namespace {

class DiskArrayTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;

    ml_disk_array *open(const std::string &name, uint32_t F, uint64_t R, uint32_t B,
                        uint64_t G = 0, bool direct = false, bool *changed = nullptr) {
        ml_disk_array *a = nullptr;
        bool c = false;
        std::string d = tmp.path(name);
        EXPECT_OK(ml_disk_array_open(&a, nullptr, d.c_str(), ".dat", F, 0, R, B, G, direct,
                                     nullptr, changed ? changed : &c, nullptr));
        return a;
    }
};

// Brute force: lay out the array run by run round-robin and note where each
// block lands.
TEST_F(DiskArrayTest, PlacementMatchesRoundRobinRuns) {
    ml_disk_array *a = open("p", 4, 2, 512);
    ASSERT_NE(a, nullptr);
    uint64_t off = 0;
    EXPECT_EQ(ml_disk_array_locate_block(a, 9, &off), 0u);
    EXPECT_EQ(off, 3u * 512);
    EXPECT_EQ(ml_disk_array_locate_block(a, 5, &off), 2u);
    EXPECT_EQ(off, 1u * 512);
    std::vector<uint64_t> next(4, 0);
    for (uint64_t b = 0; b < 200; b++) {
        uint32_t file = (b / 2) % 4;
        uint64_t expect = next[file]++;
        EXPECT_EQ(ml_disk_array_locate_block(a, b, &off), file) << b;
        EXPECT_EQ(off, expect * 512) << b;
    }
    // Shares of an n-block array against counting.
    for (uint64_t n = 0; n < 60; n++) {
        std::vector<uint64_t> count(4, 0);
        for (uint64_t b = 0; b < n; b++) count[(b / 2) % 4]++;
        for (uint32_t k = 0; k < 4; k++)
            EXPECT_EQ(ml_disk_array_file_share(n, 4, 2, k), count[k]) << n << " " << k;
    }
    uint64_t o2 = 0;
    EXPECT_EQ(ml_disk_array_get_file_name(a, 13, &o2), tmp.path("p") + "/0002.dat");
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

TEST_F(DiskArrayTest, SingleFileHasNoDirectory) {
    ml_disk_array *a = open("single", 1, 1, 512);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->queue, nullptr);
    struct stat st;
    EXPECT_EQ(stat(tmp.path("single.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    bool exists = false;
    ASSERT_OK(ml_disk_array_exists(tmp.path("single").c_str(), ".dat", 1, nullptr, &exists));
    EXPECT_TRUE(exists);
    ASSERT_OK(ml_disk_array_rename(tmp.path("single").c_str(), tmp.path("other").c_str(), ".dat", 1));
    ASSERT_OK(ml_disk_array_delete(tmp.path("other").c_str(), ".dat", 1, nullptr, nullptr));
    ASSERT_OK(ml_disk_array_exists(tmp.path("other").c_str(), ".dat", 1, nullptr, &exists));
    EXPECT_FALSE(exists);
}

TEST_F(DiskArrayTest, WritingPastTheEndZeroFillsTheGap) {
    ml_disk_array *a = open("gap", 3, 2, 512, 4);
    std::vector<uint8_t> blk(512, 0x5A);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 100, 1, blk.data()));
    EXPECT_EQ(ml_disk_array_get_block_count(a), 101u);
    EXPECT_GE(ml_disk_array_get_allocated_blocks(a), 101u);
    EXPECT_EQ(ml_disk_array_get_allocated_blocks(a) % (3 * 2), 0u);
    std::vector<uint8_t> all(101 * 512, 1);
    bool sr = false;
    uint64_t bytes = 0;
    ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, 101, &sr, all.data(), &bytes));
    EXPECT_EQ(bytes, 101u * 512);
    for (size_t i = 0; i < 100 * 512; i++) ASSERT_EQ(all[i], 0) << i;
    EXPECT_EQ(all[100 * 512], 0x5A);
    // Partial writes inside one block.
    // The block count counts whole blocks: the gap is zero-filled, the
    // written block ends early.
    ASSERT_OK(ml_disk_array_write_partial(a, nullptr, 120, 10, "abc", 3));
    EXPECT_EQ(ml_disk_array_get_block_count(a), 120u);
    char t[4] = {};
    ASSERT_OK(ml_disk_array_read_partial(a, nullptr, 120, 10, &sr, t, 3));
    EXPECT_STREQ(t, "abc");
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

struct Config {
    uint32_t F;
    uint64_t R;
    uint32_t B;
    uint64_t G;
    bool direct;
};

// Random block writes, zeroing and partial writes against a byte model,
// with reopen every so often.
TEST_F(DiskArrayTest, ByteModelAcrossReopen) {
    Config configs[] = {{1, 1, 512, 0, false}, {3, 2, 512, 0, false}, {4, 3, 4096, 8, true},
                        {2, 1, 1024, 1, false}};
    int n = 0;
    for (const Config &c : configs) {
        std::string name = "m";
        name += std::to_string(n++);  // (not "m" + ...: a GCC 12 -Wrestrict false alarm at -O3)
        std::mt19937_64 rng(n);
        std::vector<uint8_t> model;
        ml_disk_array *a = open(name, c.F, c.R, c.B, c.G, c.direct);
        ASSERT_NE(a, nullptr);
        void *buf = nullptr;
        ASSERT_EQ(posix_memalign(&buf, 4096, 16 * c.B), 0);
        uint8_t *p = static_cast<uint8_t *>(buf);
        for (int step = 0; step < 120; step++) {
            uint64_t first = rng() % 60;
            uint64_t count = 1 + rng() % 16;
            switch (rng() % 4) {
                case 0:
                case 1:
                    for (uint64_t i = 0; i < count * c.B; i++) p[i] = static_cast<uint8_t>(rng());
                    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, first, count, p));
                    if (model.size() < (first + count) * c.B) model.resize((first + count) * c.B);
                    memcpy(model.data() + first * c.B, p, count * c.B);
                    break;
                case 2:
                    ASSERT_OK(ml_disk_array_zero_blocks(a, nullptr, first, count, true));
                    if (model.size() < (first + count) * c.B) model.resize((first + count) * c.B);
                    memset(model.data() + first * c.B, 0, count * c.B);
                    break;
                default:
                    // Partial writes into blocks the array holds (a partial
                    // block at a file's end is the repair's business).
                    if (c.direct || first >= model.size() / c.B) break;
                    {
                        uint32_t off = rng() % c.B;
                        uint32_t len = 1 + rng() % (c.B - off);
                        for (uint32_t i = 0; i < len; i++) p[i] = static_cast<uint8_t>(rng());
                        ASSERT_OK(ml_disk_array_write_partial(a, nullptr, first, off, p, len));
                        memcpy(model.data() + first * c.B + off, p, len);
                    }
            }
            if (step % 40 == 39) {
                ASSERT_OK(ml_disk_array_close(a, nullptr, nullptr));
                a = open(name, c.F, c.R, c.B, c.G, c.direct);
                ASSERT_NE(a, nullptr);
                // Nothing records the block count: trailing zero blocks
                // cannot be told from blocks never written, so the repair
                // ends the array at its last non-zero block.
                size_t end = model.size();
                while (end > 0 && model[end - 1] == 0) end--;
                model.resize((end + c.B - 1) / c.B * c.B);
                ASSERT_EQ(ml_disk_array_get_block_count(a) * c.B, model.size()) << name;
            }
            uint64_t blocks = (model.size() + c.B - 1) / c.B;
            for (uint64_t b = 0; b < blocks; b += 16) {
                uint64_t k = std::min<uint64_t>(16, blocks - b);
                bool sr = false;
                uint64_t bytes = 0;
                ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, b, k, &sr, p, &bytes));
                for (uint64_t i = 0; i < k * c.B; i++) {
                    uint8_t want = b * c.B + i < model.size() ? model[b * c.B + i] : 0;
                    ASSERT_EQ(p[i], want) << name << " step " << step << " byte " << b * c.B + i;
                }
            }
        }
        free(buf);
        EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    }
}

TEST_F(DiskArrayTest, OpenRepairsTornStriping) {
    // F = 3, R = 2: write 14 blocks (files hold 6, 4, 4), then tear.
    const uint32_t B = 512;
    ml_disk_array *a = open("torn", 3, 2, B);
    std::vector<uint8_t> d(14 * B);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(1 + i / B);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 14, d.data()));
    ASSERT_OK(ml_disk_array_close(a, nullptr, nullptr));
    std::string dir = tmp.path("torn");
    // Blocks 12-13 sit in file 0 (blocks 4-5): tear block 13 in half; and
    // leave a stray partial block of zeros in file 2 beyond its share.
    ASSERT_EQ(truncate((dir + "/0000.dat").c_str(), 5 * B + 100), 0);
    {
        std::string f2 = test_capture::slurp(dir + "/0002.dat");
        test_capture::spit(dir + "/0002.dat", f2 + std::string(77, '\0'));
    }
    bool changed = false;
    a = open("torn", 3, 2, B, 0, false, &changed);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(changed);
    // File 0 is the last-written one (3 runs); its partial block is padded.
    // Files 1 and 2 keep one run less: 4 blocks each, the stray bytes gone.
    EXPECT_EQ(test_capture::slurp(dir + "/0000.dat").size(), 6u * B);
    EXPECT_EQ(test_capture::slurp(dir + "/0002.dat").size(), 4u * B);
    EXPECT_EQ(ml_disk_array_get_block_count(a), 14u);
    std::vector<uint8_t> back(14 * B);
    bool sr = false;
    uint64_t bytes = 0;
    ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, 14, &sr, back.data(), &bytes));
    EXPECT_EQ(memcmp(back.data(), d.data(), 13 * B), 0);
    for (uint32_t i = 0; i < B; i++) ASSERT_EQ(back[13 * B + i], i < 100 ? 14 : 0) << i;
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    // A lost trailing file: file 1 emptied. The last-written file 0 wins;
    // file 1 is filled with zeros up to one full share.
    ASSERT_EQ(truncate((dir + "/0001.dat").c_str(), 0), 0);
    a = open("torn", 3, 2, B, 0, false, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(test_capture::slurp(dir + "/0001.dat"), std::string(4 * B, '\0'));
    EXPECT_EQ(ml_disk_array_get_block_count(a), 14u);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

// A growth cut short by a full file system leaves one file with more
// allocation than the others; the next open evens them out. With no room
// for that reservation the array still opens, reads back what it holds and
// counts the allocation as even; other failures of the open stay errors.
TEST_F(DiskArrayTest, OpenOnAFullFileSystemGoesWithoutTheReservation) {
    const uint32_t B = 512;
    ml_disk_array *a = open("full", 2, 4, B, 8);
    std::vector<uint8_t> d(8 * B);
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(3 + i / B);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 8, d.data()));
    ASSERT_OK(ml_disk_array_close(a, nullptr, nullptr));
    {
        const std::string first = tmp.path("full") + "/0000.dat";
        int fd = ::open(first.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const int r = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 64 * B);
        const int number = errno;
        ::close(fd);
        if (r != 0) GTEST_SKIP() << "no allocation extension here: " << strerror(number);
    }
    test_failure_points::arm("ARRAY_FILE_ALLOCATE", 1, ENOSPC);
    ml_disk_array *b = nullptr;
    bool changed = false;
    const std::string path = tmp.path("full");
    std::string text =
        take(ml_disk_array_open(&b, nullptr, path.c_str(), ".dat", 2, 0, 4, B, 8, false, nullptr, &changed, nullptr));
    test_failure_points::disarm();
    ASSERT_EQ(text, "");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ml_disk_array_get_block_count(b), 8u);
    EXPECT_EQ(ml_disk_array_get_allocated_blocks(b), 128u);
    std::vector<uint8_t> back(8 * B);
    bool sr = false;
    uint64_t bytes = 0;
    ASSERT_OK(ml_disk_array_read_blocks(b, nullptr, 0, 8, &sr, back.data(), &bytes));
    EXPECT_EQ(back, d);
    // With room again, writing goes on within the counted allocation and
    // past it.
    ASSERT_OK(ml_disk_array_write_blocks(b, nullptr, 8, 8, d.data()));
    std::vector<uint8_t> far(B, 9);
    ASSERT_OK(ml_disk_array_write_blocks(b, nullptr, 200, 1, far.data()));
    ASSERT_OK(ml_disk_array_read_blocks(b, nullptr, 200, 1, &sr, back.data(), &bytes));
    EXPECT_EQ(memcmp(back.data(), far.data(), B), 0);
    ASSERT_OK(ml_disk_array_close(b, nullptr, nullptr));
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(DiskArrayTest, KilledInsideWritesReopensConsistent) {
    // A child writes and syncs a prefix, then keeps writing until killed;
    // the reopened array holds every synced block.
    const uint32_t B = 512;
    std::string name = "kill";
    std::string dir = tmp.path(name);
    for (int round = 0; round < 3; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ml_disk_array *a = nullptr;
            bool c = false;
            if (ml_disk_array_open(&a, nullptr, dir.c_str(), ".dat", 4, 0, 2, B, 0, false,
                                   nullptr, &c, nullptr) != nullptr)
                _exit(2);
            std::vector<uint8_t> blk(8 * B);
            for (uint64_t b = 0;; b += 8) {
                memset(blk.data(), static_cast<int>(1 + b % 250), blk.size());
                if (ml_disk_array_write_blocks(a, nullptr, b, 8, blk.data()) != nullptr) _exit(3);
                if (b == 64 && ml_disk_array_sync(a) != nullptr) _exit(4);
                if (b == 64) {
                    if (write(1, "", 0) < 0) _exit(5);
                    kill(getpid(), SIGSTOP);
                }
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        kill(pid, SIGCONT);
        usleep(1000 * (round + 1));
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ml_disk_array *a = open(name, 4, 2, B);
        ASSERT_NE(a, nullptr);
        ASSERT_GE(ml_disk_array_get_block_count(a), 72u);
        std::vector<uint8_t> blk(B);
        for (uint64_t b = 0; b < 72; b++) {
            bool sr = false;
            uint64_t bytes = 0;
            ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, b, 1, &sr, blk.data(), &bytes));
            ASSERT_EQ(blk[0], 1 + (b / 8 * 8) % 250) << b;
            ASSERT_EQ(blk[B - 1], blk[0]);
        }
        // The files hold exactly an n-block array.
        uint64_t n = ml_disk_array_get_block_count(a);
        for (uint32_t k = 0; k < 4; k++)
            EXPECT_EQ(a->files[k]->used / B, ml_disk_array_file_share(n, 4, 2, k)) << k;
        EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    }
}

TEST_F(DiskArrayTest, TruncateReleasesBlocksAndAllocation) {
    const uint32_t B = 512;
    ml_disk_array *a = open("tr", 4, 2, B, 4);
    std::vector<uint8_t> d(30 * B, 7);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 30, d.data()));
    uint64_t released = 0;
    ASSERT_OK(ml_disk_array_truncate(a, nullptr, 11, &released));
    EXPECT_EQ(released, 19u);
    EXPECT_EQ(ml_disk_array_get_block_count(a), 11u);
    for (uint32_t k = 0; k < 4; k++)
        EXPECT_EQ(a->files[k]->used / B, ml_disk_array_file_share(11, 4, 2, k));
    // At or above the block count: only allocation above the share goes.
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 11, 1, d.data()));
    uint64_t before = ml_disk_array_get_allocated_blocks(a);
    ASSERT_OK(ml_disk_array_truncate(a, nullptr, 12, &released));
    EXPECT_EQ(released, 0u);
    EXPECT_EQ(ml_disk_array_get_block_count(a), 12u);
    EXPECT_LE(ml_disk_array_get_allocated_blocks(a), before);
    EXPECT_GE(ml_disk_array_get_allocated_blocks(a), 12u);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

TEST_F(DiskArrayTest, MergedIoOverFilesAndBeyondTheAllocation) {
    const uint32_t B = 4096;
    ml_disk_array *a = open("mg", 4, 2, B, 0, true);
    ml_disk_array_buffer *w = ml_disk_array_buffer_create(a, 0, 16, 4096, 0);
    for (uint64_t b = 0; b < 16; b++) memset(ml_disk_array_buffer_get_block(w, b), int(b + 1), B);
    EXPECT_EQ(std::count(w->taking_part.begin(), w->taking_part.end(), true), 4);
    ASSERT_OK(ml_disk_array_write_merged(a, nullptr, w));
    EXPECT_EQ(ml_disk_array_get_block_count(a), 16u);
    ml_disk_array_buffer_destroy(w);
    // Read blocks 8..39: the part beyond the allocation reads as zeros.
    ml_disk_array_buffer *r = ml_disk_array_buffer_create_for_read(a, 8, 32, 4096, 0);
    bool sr = false;
    ASSERT_OK(ml_disk_array_read_merged(a, nullptr, r, &sr));
    for (uint64_t b = 8; b < 40; b++) {
        uint8_t *p = ml_disk_array_buffer_get_block(r, b);
        ASSERT_EQ(p[0], b < 16 ? b + 1 : 0) << b;
        ASSERT_EQ(p[B - 1], p[0]);
    }
    ml_disk_array_buffer_destroy(r);
    // A range in one file: one taking part, run on the caller's thread.
    ml_disk_array_buffer *one = ml_disk_array_buffer_create(a, 2, 2, 4096, 0);
    EXPECT_EQ(std::count(one->taking_part.begin(), one->taking_part.end(), true), 1);
    ml_disk_array_buffer_destroy(one);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

TEST_F(DiskArrayTest, BufferFixupsAndPaddingTrim) {
    // Fixup alignment 4096, block 512, one file: block 3 is bytes 1536-2047.
    ml_disk_array *a = open("fx", 1, 1, 512);
    std::vector<uint8_t> remembered(4096, 0xEE);
    const uint8_t pad[3] = {1, 2, 3};
    struct {
        uint64_t remembered_at;
        uint32_t remembered_len;
        bool padding;
        uint64_t file_end;
        uint64_t start, end;  // the I/O extent
    } cases[] = {
        {0, 1536, true, 8192, 0, 4096},     // head filled, padded to the unit end
        {0, 1000, true, 8192, 1536, 4096},  // too little remembered: starts at the block
        {512, 4096, false, 8192, 1536, 2048},  // remembered elsewhere; no padding
        {0, 4096, true, 2048, 0, 2048},     // padding never goes past the file's end
        {0, 4096, true, 3000, 0, 3000},     // padding stops at the file's end
    };
    for (auto c : cases) {
        ml_disk_array_buffer *b = ml_disk_array_buffer_create(a, 3, 1, 4096, 4096);
        EXPECT_EQ(b->files[0].head, 1536u);
        EXPECT_EQ(b->files[0].tail, 2048u);
        ml_disk_array_buffer_set_fixups(b, 0, c.remembered_at, remembered.data(),
                                        c.remembered_len, c.padding ? pad : nullptr, 3);
        ml_disk_array_buffer_trim_padding(b, 0, c.file_end);
        uint64_t off = 0, len = 0;
        uint8_t *m = ml_disk_array_buffer_get_file_io(b, 0, &off, &len);
        EXPECT_EQ(off, c.start);
        EXPECT_EQ(off + len, c.end);
        if (c.start == 0) {
            EXPECT_EQ(m[0], 0xEE);
        }
        if (c.padding && c.end > 2048) {
            EXPECT_EQ(m[2048 - off], 1);
        }
        ml_disk_array_buffer_destroy(b);
    }
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

// The run around a block, one block either side within the file, goes to
// the quarantine event with the file's name and the command that extracts
// the block.
TEST_F(DiskArrayTest, ReportBlockAttachesItsRun) {
    ml_disk_array *a = open("rep", 4, 2, 512);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data(40 * 512);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i / 512);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 40, data.data()));
    ml_quarantine *q = nullptr;
    ASSERT_OK(ml_quarantine_create(nullptr, nullptr, tmp.path("q/").c_str(), 1 << 20, 10, &q));
    struct {
        uint64_t block, first, last, skip;
    } cases[] = {
        // Block 19: file 1, file block 5 of the run 4-5; blocks 3 to 6 read.
        {19, 3, 6, 2},
        // Block 2: file 1, file block 0: from 0 (no block before) to 2.
        {2, 0, 2, 0},
        // Block 35: file 1, file block 9, the file's last: 7 to 9.
        {35, 7, 9, 2},
    };
    for (const auto &c : cases) {
        log_lines::Recorder rec;
        ml_quarantine_event *ev = nullptr;
        ASSERT_OK(ml_quarantine_event_create(q, nullptr, nullptr, "block", &ev));
        ASSERT_OK(ml_disk_array_report_block(a, ev, c.block, "Bad entry.", rec.log()));
        std::string want = "Bad entry.\nBlocks " + std::to_string(c.first) + " through " +
                           std::to_string(c.last) + " of size 512 from file " + tmp.path("rep") +
                           "/0001.dat\nCommand to extract original block:\n  dd if=XX-attach.dat "
                           "of=entry.dat bs=512 count=1 skip=" + std::to_string(c.skip);
        std::string path;
        for (const auto &l : rec.lines()) {
            std::string head = "Attached " + want + " at \"";
            if (l.text.compare(0, head.size(), head) == 0)
                path = l.text.substr(head.size(), l.text.find('"', head.size()) - head.size());
        }
        ASSERT_NE(path, "") << c.block << (rec.lines().empty() ? "" : rec.lines()[0].text);
        std::string got = test_capture::slurp(path);
        ASSERT_EQ(got.size(), (c.last - c.first + 1) * 512) << c.block;
        // The extracted block is the reported one.
        EXPECT_EQ(static_cast<uint8_t>(got[c.skip * 512]), static_cast<uint8_t>(c.block));
        int64_t used = 0;
        ASSERT_OK(ml_quarantine_event_close(ev, nullptr, &used));
    }
    ml_quarantine_destroy(q);
    EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
}

// A failed write, sync or truncation of an array file: the call fails, and
// every later write (whole blocks, partial, merged), truncation and sync
// answers that first failure, named once, and writes nothing, while reads
// go on; opened again, the array works. A write or growth refused for space
// before any byte was written changed nothing: the array goes on.
TEST_F(DiskArrayTest, AFailedWriteOrSyncAnswersEveryLaterWriteAndSync) {
    const uint32_t B = 512;
    enum Op { WRITE, GROW, PARTIAL, TRUNCATE, SYNC };
    struct Case {
        const char *what;
        const char *point;
        uint64_t value;
        Op op;
        const char *kept;  // the failed call every later change names; NULL: none kept
        const char *error;
    };
    const Case cases[] = {
        {"a write", "ARRAY_FILE_WRITE", EIO, WRITE, "pwrite", "Input/output error"},
        {"a partial write", "ARRAY_FILE_WRITE", EIO, PARTIAL, "pwrite", "Input/output error"},
        {"a write cut short", "ARRAY_FILE_WRITE", ML_FAILURE_POINT_SHORT_WRITE, WRITE, "pwrite",
         "No space left on device"},
        {"a truncation", "ARRAY_FILE_TRUNCATE", EIO, TRUNCATE, "ftruncate", "Input/output error"},
        {"a sync", "ARRAY_FILE_SYNC", EIO, SYNC, "fdatasync", "Input/output error"},
        {"a sync failing for space", "ARRAY_FILE_SYNC", ENOSPC, SYNC, "fdatasync", "No space left on device"},
        {"a write refused for space", "ARRAY_FILE_WRITE", ENOSPC, WRITE, nullptr, nullptr},
        {"a growth refused for space", "ARRAY_FILE_ALLOCATE", ENOSPC, GROW, nullptr, nullptr},
    };
    const std::string refused = "takes no change until it is opened again";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "fail" + std::to_string(n++);
        ml_disk_array *a = open(name, 2, 2, B, 4);
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> d(8 * B, 3), got(8 * B);
        ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 8, d.data()));
        ASSERT_OK(ml_disk_array_sync(a));
        std::fill(d.begin(), d.end(), 4);
        uint64_t released = 0;
        test_failure_points::arm(c.point, 1, c.value);
        const std::string first =
            take(c.op == WRITE     ? ml_disk_array_write_blocks(a, nullptr, 2, 4, d.data())
                 : c.op == GROW    ? ml_disk_array_write_blocks(a, nullptr, 40, 4, d.data())
                 : c.op == PARTIAL ? ml_disk_array_write_partial(a, nullptr, 3, 10, d.data(), 20)
                 : c.op == TRUNCATE ? ml_disk_array_truncate(a, nullptr, 3, &released)
                                    : (ml_disk_array_write_blocks(a, nullptr, 2, 1, d.data()) == nullptr
                                           ? ml_disk_array_sync(a)
                                           : ml_error_stack_create(-1, "the write before the sync failed")));
        test_failure_points::disarm();
        EXPECT_NE(first, "");
        ml_disk_array_buffer *w = ml_disk_array_buffer_create(a, 0, 2, B, 0);
        const std::vector<std::pair<const char *, std::string>> later = {
            {"sync", take(ml_disk_array_sync(a))},
            {"write", take(ml_disk_array_write_blocks(a, nullptr, 1, 1, d.data()))},
            {"partial write", take(ml_disk_array_write_partial(a, nullptr, 1, 0, d.data(), 8))},
            {"merged write", take(ml_disk_array_write_merged(a, nullptr, w))},
            {"truncation", take(ml_disk_array_truncate(a, nullptr, 1, &released))},
            {"second sync", take(ml_disk_array_sync(a))},
        };
        ml_disk_array_buffer_destroy(w);
        for (const auto &[what, t] : later) {
            if (c.kept == nullptr) {
                EXPECT_EQ(t, "") << what;
                continue;
            }
            // The first failure, named once: not a refusal wrapped in another.
            const size_t at = t.find(refused);
            EXPECT_NE(at, std::string::npos) << what << ": " << t;
            EXPECT_EQ(t.find(refused, at + 1), std::string::npos) << what << ": " << t;
            const std::string cause = std::string(c.kept) + " of \"" + tmp.path(name);
            EXPECT_NE(t.find(cause), std::string::npos) << what << ": " << t;
            EXPECT_NE(t.find(c.error), std::string::npos) << what << ": " << t;
        }
        bool short_read = false;
        ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, 1, &short_read, got.data(), nullptr));
        EXPECT_FALSE(short_read);
        // The close leaks nothing; after a refusal for space it succeeds.
        const std::string closed = take(ml_disk_array_close(a, nullptr, nullptr));
        if (c.kept == nullptr) EXPECT_EQ(closed, "");
        a = open(name, 2, 2, B, 4);
        ASSERT_NE(a, nullptr);
        if (c.kept != nullptr) {
            // The refused changes wrote nothing: blocks 0 and 1 hold what
            // was there before the failure.
            short_read = false;
            ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, 2, &short_read, got.data(), nullptr));
            EXPECT_FALSE(short_read);
            EXPECT_EQ(std::count(got.begin(), got.begin() + 2 * B, 3), 2 * B);
        }
        ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 2, d.data()));
        ASSERT_OK(ml_disk_array_sync(a));
        EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
    }
}

// A failed sync of the folder that an array's creation changed fences an
// open domain over it: the creation fails, and the next creation of an
// array there is refused naming the first failure, until the domain is
// opened again.
TEST_F(DiskArrayTest, AFailedFolderSyncFencesTheFolder) {
    ml_fence *fence = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
    test_failure_points::arm("DISK_ARRAY_FOLDER_SYNC", 1, EIO);
    const std::string first = take(ml_disk_array_create_files(nullptr, tmp.path("made").c_str(), ".dat", nullptr,
                                                              2, 2, 512, 4, nullptr));
    test_failure_points::disarm();
    EXPECT_NE(first.find("synchronising directory"), std::string::npos) << first;
    EXPECT_TRUE(ml_fence_is_fenced(fence));
    const std::string refused = take(ml_disk_array_create_files(nullptr, tmp.path("next").c_str(), ".dat", nullptr,
                                                                2, 2, 512, 4, nullptr));
    EXPECT_NE(refused.find("fsync of \"" + tmp.path("made")), std::string::npos) << refused;
    ml_fence_close(fence);
    fence = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
    EXPECT_OK(ml_disk_array_create_files(nullptr, tmp.path("next").c_str(), ".dat", nullptr, 2, 2, 512, 4, nullptr));
    ml_fence_close(fence);
}

// Power cuts after a failed sync, in the model where the failed sync's
// pages never reach the disk and no later sync writes them: blocks written,
// a sync that fails, a later sync. A sync answered as success promises the
// blocks written before it: every cut after it reads them. (The file layer
// reports its failed sync to the model through the fences; the recording
// is told here too, so that this holds whichever layer reports.)
TEST_F(DiskArrayTest, APowerCutAfterAFailedSyncNeverLosesWhatASyncAnswered) {
    const uint32_t B = 512;
    ml_disk_array *a = open("pc", 1, 1, B);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> old_blocks(4 * B, 'a'), fresh(2 * B, 'b');
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 4, old_blocks.data()));
    ASSERT_OK(ml_disk_array_sync(a));
    const std::string file = ml_disk_array_file_path(tmp.path("pc").c_str(), ".dat", 1, 0);
    disk_test::CallRecording rec(tmp.dir);
    ASSERT_OK(ml_disk_array_write_blocks(a, nullptr, 0, 2, fresh.data()));
    test_failure_points::arm("ARRAY_FILE_SYNC", 1, EIO);
    EXPECT_NE(take(ml_disk_array_sync(a)), "");
    test_failure_points::disarm();
    rec.sync_failed(file);
    const uint64_t failed_at = rec.mark();
    ASSERT_GT(failed_at, 0u);
    ASSERT_TRUE(rec.calls[failed_at - 1].sync && rec.calls[failed_at - 1].failed);
    const bool answered = take(ml_disk_array_sync(a)).empty();
    const uint64_t after = rec.mark();
    take(ml_disk_array_close(a, nullptr, nullptr));
    rec.stop();
    ASSERT_TRUE(rec.unsupported.empty()) << rec.unsupported.front();
    for (uint64_t cut = failed_at; cut <= rec.calls.size(); cut++) {
        for (const auto &image : rec.cut_images(cut)) {
            SCOPED_TRACE("cut after call " + std::to_string(cut) + " (" + rec.name(cut - 1) + ")");
            disk_test::write_image(image);
            a = open("pc", 1, 1, B);
            ASSERT_NE(a, nullptr);
            std::vector<uint8_t> got(4 * B);
            bool short_read = false;
            ASSERT_OK(ml_disk_array_read_blocks(a, nullptr, 0, 4, &short_read, got.data(), nullptr));
            for (uint64_t b = 0; b < 4; b++) {
                const uint8_t c = got[b * B];
                EXPECT_TRUE(c == 'a' || (b < 2 && c == 'b')) << "block " << b << " reads " << int(c);
                if (answered && cut >= after && b < 2)
                    EXPECT_EQ(c, 'b') << "block " << b << " was answered synced and is lost";
            }
            EXPECT_OK(ml_disk_array_close(a, nullptr, nullptr));
        }
    }
}

}  // namespace
