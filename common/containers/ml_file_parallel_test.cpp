// Parallel files and the I/O-accounting layer: hole-free writes (checked
// with SEEK_HOLE), reads past the end, zero fills, the state machine,
// concurrent readers and writers against a model, and what each ml_io_
// operation counts.
#include "common/containers/ml_file_parallel.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/containers/ml_io.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

std::string text(ml_error_stack *e) {
    std::string t = e != nullptr ? ml_error_stack_text(e, 3) : "<none>";
    if (e != nullptr) ml_error_stack_destroy(e);
    return t;
}

class Parallel : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
        file_package_initialise();
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override {
        // Must come before file_package_finalise, as it still uses the file calls. The tests leave
        // their files behind, so the directory is usually not empty here.
        EXPECT_EQ(text(file_delete(dir_, strlen(dir_), FT_DIRECTORY)), "<none>");
        file_package_finalise();
        BankTest::TearDown();
    }
    std::string at(const char *name) { return std::string(dir_) + "/" + name; }
    // A failure is only recorded and the null pointer is returned, so the calling test carries on
    // with it.
    ml_file_parallel *open(const std::string &path, uint32_t flags) {
        ml_file_parallel *p = nullptr;
        EXPECT_EQ(text(ml_file_parallel_open(nullptr, &p, path.c_str(), flags)), "<none>");
        return p;
    }
    test_tmp::Dir dir_{"ml_file_parallel_test"};
};

// FILE_BUFFERED is left out, so reads on these handles take the pread path under the shared lock.
constexpr uint32_t kRw = FILE_RDWR | FILE_CREATE | FILE_BINARY;

TEST_F(Parallel, WritePastTheEndLeavesNoHole) {
    std::string path = at("f");
    ml_file_parallel *p = open(path, kRw);
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_CLEAN);
    int64_t count = -1;
    // Far enough out that a sparse write would leave a real hole.
    const uint64_t offset = 3 * 1048576 + 100;
    ASSERT_EQ(text(ml_file_parallel_write(p, "0123456789", 10, offset, &count)), "<none>");
    // The file starts empty, so the whole stretch before the offset counts as written zeros:
    // 3145828 zeros and 10 data bytes give 3145838.
    EXPECT_EQ(count, static_cast<int64_t>(offset + 10));
    uint64_t length = 0;
    ASSERT_EQ(text(ml_file_parallel_get_length(p, &length)), "<none>");
    EXPECT_EQ(length, offset + 10);
    // A descriptor of its own, so the lseek below cannot disturb the position of the handle under
    // test.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // SEEK_HOLE answers the end of the file when there is no earlier hole, so any smaller value
    // would mean a gap was left sparse.
    EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), static_cast<off_t>(offset + 10));
    ::close(fd);
    std::string content = test_capture::slurp(path);
    EXPECT_EQ(content, std::string(offset, '\0') + "0123456789");

    char buffer[32];
    ASSERT_EQ(text(ml_file_parallel_read(p, buffer, offset + 5, 32, &count)), "<none>");
    // Only 5 of the 10 bytes lie after offset + 5; the 32 asked for are cut short without an
    // error.
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(buffer, 5), "56789");
    ASSERT_EQ(text(ml_file_parallel_read(p, buffer, offset + 500, 32, &count)), "<none>");
    // A read that starts beyond the end is a success with 0 bytes.
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(ml_file_parallel_get_name(p), path.c_str());
    EXPECT_EQ(text(ml_file_parallel_close(p)), "<none>");
}

TEST_F(Parallel, ZeroFillsAndState) {
    ml_file_parallel *p = open(at("z"), kRw);
    int64_t count;
    ASSERT_EQ(ml_file_parallel_write(p, "abcdefghij", 10, 0, &count), nullptr);
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_WRITTEN);
    // Sync before a flush leaves the state written; flush, then sync, cleans.
    ASSERT_EQ(ml_file_parallel_sync(p), nullptr);
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_WRITTEN);
    ASSERT_EQ(ml_file_parallel_flush(p), nullptr);
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_FLUSHED);
    ASSERT_EQ(ml_file_parallel_flush(p), nullptr);  // nothing to do
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_FLUSHED);
    ASSERT_EQ(ml_file_parallel_sync(p), nullptr);
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_CLEAN);

    // The cases run in order on one file, each starting from what the last one left. The first is
    // cut from 5 bytes to 2 by the length of 10; the second starts past the end and writes
    // nothing; the fourth takes the file to 15 bytes; the last reports length 1, the end of its
    // range, while the file keeps its 15 bytes.
    struct Case {
        uint64_t offset, n;
        bool extend;
        uint64_t written, length;
        const char *after;
    } cases[] = {
        {8, 5, false, 2, 10, "abcdefgh\0\0"},
        {12, 5, false, 0, 10, "abcdefgh\0\0"},
        {2, 2, false, 2, 10, "ab\0\0efgh\0\0"},
        {12, 3, true, 3, 15, "ab\0\0efgh\0\0\0\0\0\0\0"},
        {0, 1, true, 1, 1, "\0b\0\0efgh\0\0\0\0\0\0\0"},
    };
    for (const auto &c : cases) {
        // 99 is none of the expected answers, so both outputs must be set even when nothing is
        // written.
        uint64_t written = 99, length = 99;
        ASSERT_EQ(text(ml_file_parallel_zero_range(p, c.offset, c.n, c.extend, &written, &length)),
                  "<none>");
        EXPECT_EQ(written, c.written) << c.offset;
        EXPECT_EQ(length, c.length) << c.offset;
        ASSERT_EQ(ml_file_parallel_flush(p), nullptr);
        // The expected texts contain zero bytes, so their size has to be given: 15 from the
        // extending case at offset 12 onwards, 10 before it.
        size_t size = c.extend && c.offset > 10 ? 15 : (c.offset == 0 ? 15 : 10);
        EXPECT_EQ(test_capture::slurp(at("z")), std::string(c.after, size)) << c.offset;
    }

    ASSERT_EQ(ml_file_parallel_truncate(p, 4), nullptr);
    // The last flush left the state at flushed or below; cutting the file counts as a change and
    // makes it written again.
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_WRITTEN);
    ml_error_stack *e = ml_file_parallel_extend(p, 100);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(ml_error_stack_code(e)), FILE_OPERATION_UNSUPPORTED);
    ml_error_stack_destroy(e);
    EXPECT_EQ(ml_file_parallel_shrink(p, 1), nullptr);
    uint64_t length;
    ASSERT_EQ(ml_file_parallel_get_length(p, &length), nullptr);
    // Still the 4 bytes from the truncate: neither the failed extend nor the shrink touched the
    // length.
    EXPECT_EQ(length, 4u);

    // Rename keeps the handle; a vanished file is made again.
    ASSERT_EQ(text(ml_file_parallel_rename(p, at("z2").c_str())), "<none>");
    EXPECT_EQ(std::string(ml_file_parallel_get_name(p)), at("z2"));
    // Removes the name behind the handle's back, so reconstruct finds no file at the path.
    ASSERT_EQ(unlink(at("z2").c_str()), 0);
    bool again = false;
    ASSERT_EQ(text(ml_file_parallel_reconstruct(p, &again)), "<none>");
    EXPECT_TRUE(again);
    // The state was written since the truncate, so this shows that making the file again resets
    // it.
    EXPECT_EQ(ml_file_parallel_state(p), ML_FILE_PARALLEL_CLEAN);
    EXPECT_EQ(ml_file_parallel_close(p), nullptr);
}

TEST_F(Parallel, ReadFailureCarriesTheOsText) {
    ml_file_parallel *p = open(dir_.path(), FILE_RDONLY | FILE_BINARY);  // a directory: EISDIR
    ASSERT_NE(p, nullptr);
    io_stat s;
    iostat_init(&s);
    char buffer[8];
    // Starts at 5 to show that a failed read sets the count to 0.
    int64_t count = 5;
    ml_error_stack *e = ml_io_parallel_read(&s, nullptr, 0, p, buffer, 0, sizeof buffer, &count);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(count, 0);
    const std::string reading = "Error reading from file \"" + std::string(dir_) + "\".";
    // The parallel file supplies the first two entries, its sentence and the system's text; the
    // ml_io_ layer pushes the same sentence again on top.
    ASSERT_EQ(e->count, 3u);
    EXPECT_EQ(std::string(e->entries[0]), reading);
    EXPECT_EQ(std::string(e->entries[1]), strerror(EISDIR));
    EXPECT_EQ(std::string(e->entries[2]), reading);
    ml_error_stack_destroy(e);
    // A failed read still counts as one read, of 0 bytes.
    EXPECT_EQ(iostat_reads(&s), 1u);
    EXPECT_EQ(iostat_read_bytes(&s), 0u);
    iostat_fini(&s);
    EXPECT_EQ(ml_file_parallel_close(p), nullptr);
}

TEST_F(Parallel, BufferedHandleReadsUnderTheExclusiveLock) {
    test_capture::spit(at("b"), "hello world");
    ml_file_parallel *p = open(at("b"), FILE_RDONLY | FILE_BINARY | FILE_BUFFERED);
    char buffer[8];
    int64_t count;
    // Offset 6 of 11 bytes leaves 5 of the 8 asked for. The next read goes back to 0, which works
    // only if each read seeks first.
    ASSERT_EQ(ml_file_parallel_read(p, buffer, 6, 8, &count), nullptr);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "world");
    ASSERT_EQ(ml_file_parallel_read(p, buffer, 0, 5, &count), nullptr);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(ml_file_parallel_close(p), nullptr);
}

TEST_F(Parallel, ConcurrentReadersAndWritersAgainstAModel) {
    ml_file_parallel *p = open(at("c"), kRw);
    // Each of the 3 writers gets 8 of the 24 blocks. Bytes 1 to 24 stand for written blocks, so 0
    // can only come from a zero fill.
    constexpr int kWriters = 3, kBlocks = 24, kBlock = 4096;
    // Block b is written only by writer b % kWriters, with the byte b + 1;
    // a reader sees a block either not yet written (zeros or beyond the end)
    // or whole.
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        // w is captured by value because the loop goes on changing it while the thread starts; the
        // rest is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, w] {
            std::vector<int> mine;
            for (int b = w; b < kBlocks; b += kWriters) mine.push_back(b);
            // Shuffled so that blocks often land beyond the current end, which makes the write
            // fill the gap with zeros while other threads are at work.
            std::shuffle(mine.begin(), mine.end(), std::mt19937(static_cast<unsigned>(w)));
            for (int b : mine) {
                std::string data(kBlock, static_cast<char>(b + 1));
                int64_t count;
                ASSERT_EQ(ml_file_parallel_write(p, data.data(), kBlock,
                                                 static_cast<uint64_t>(b) * kBlock, &count),
                          nullptr);
            }
        });
    }
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; r++) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(static_cast<unsigned>(100 + r));
            std::vector<char> buffer(kBlock);
            for (int i = 0; i < 300; i++) {
                int b = static_cast<int>(rng() % kBlocks);
                int64_t count;
                if (ml_file_parallel_read(p, buffer.data(), static_cast<uint64_t>(b) * kBlock,
                                          kBlock, &count) != nullptr) {
                    torn++;
                    continue;
                }
                // The block lies beyond the current end, so there is nothing to judge yet.
                if (count == 0) continue;
                char first = buffer[0];
                // A write fills up to its block's start and adds the block under one exclusive
                // hold, so the end falls on a multiple of 4096 whenever a reader gets in. A short
                // count or a foreign first byte therefore means a torn read.
                if (count != kBlock || (first != 0 && first != b + 1)) torn++;
                for (int64_t k = 0; k < count; k++) {
                    if (buffer[static_cast<size_t>(k)] != first) {
                        torn++;
                        break;
                    }
                }
            }
        });
    }
    // All threads must be done before the tally and the file are read and the handle is closed.
    for (auto &t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    std::string model;
    for (int b = 0; b < kBlocks; b++) model += std::string(kBlock, static_cast<char>(b + 1));
    // No zeros may be left: a fill covers only the stretch past the old end, so it must not
    // overwrite a block written earlier.
    EXPECT_EQ(test_capture::slurp(at("c")), model);
    EXPECT_EQ(ml_file_parallel_close(p), nullptr);
}

TEST_F(Parallel, AccountingCounts) {
    io_stat s;
    iostat_init(&s);
    ml_file_parallel *p = nullptr;
    ASSERT_EQ(ml_io_parallel_open(&s, nullptr, 0, at("a").c_str(), kRw, &p), nullptr);
    // Puts 4 bytes at offset 6 of an empty file, so 6 zeros go in first and the file is 10 bytes
    // long, as the read below confirms.
    ASSERT_EQ(ml_io_parallel_write(&s, nullptr, 0, p, "abcd", 6, 4), nullptr);
    char buffer[16];
    int64_t count;
    ASSERT_EQ(ml_io_parallel_read(&s, nullptr, 0, p, buffer, 0, 16, &count), nullptr);
    EXPECT_EQ(count, 10);
    uint64_t length;
    ASSERT_EQ(ml_io_parallel_zero_range(&s, nullptr, 0, p, 8, 10, false, &length), nullptr);
    EXPECT_EQ(length, 10u);
    // The new size comes first, then the old one. Going from 10 to 20 counts as an extend of 10
    // bytes.
    ASSERT_EQ(ml_io_parallel_truncate(&s, nullptr, 0, p, 20, 10), nullptr);
    text(ml_io_parallel_extend(&s, nullptr, 0, p, 30, 20));  // fails, still counted
    ASSERT_EQ(ml_io_parallel_shrink(&s, nullptr, 0, p, 5, 20), nullptr);
    EXPECT_EQ(iostat_opens(&s), 1u);
    EXPECT_EQ(iostat_writes(&s), 2u);
    // The first write counts 10 bytes, its zeros included; the range of 10 at offset 8 is cut to 2
    // by the length.
    EXPECT_EQ(iostat_write_bytes(&s), 12u);  // 2 zeros + 4, then 2 zeros
    EXPECT_EQ(iostat_reads(&s), 1u);
    EXPECT_EQ(iostat_read_bytes(&s), 10u);
    EXPECT_EQ(iostat_seeks(&s), 4u);
    EXPECT_EQ(iostat_extends(&s), 1u);
    EXPECT_EQ(iostat_extend_bytes(&s), 10u);
    EXPECT_EQ(iostat_expansions(&s), 1u);
    EXPECT_EQ(iostat_allocated_bytes(&s), 10u);
    EXPECT_EQ(iostat_contractions(&s), 1u);
    // The shrink from 20 to 5 counts 15 bytes although the file is left as it is, so "a" stays 20
    // bytes long for the directory sum at the end.
    EXPECT_EQ(iostat_contracted_bytes(&s), 15u);
    ASSERT_EQ(ml_io_parallel_close(nullptr, 0, p), nullptr);

    // File handles: a failed read pushes its text and counts a read of 0.
    iostat_reset(&s);
    ml_file_handle *f = nullptr;
    // Opened for writing only, so the read below has to fail.
    ASSERT_EQ(ml_io_file_open(&s, nullptr, 0, at("a").c_str(), FILE_WRONLY | FILE_BINARY, &f),
              nullptr);
    ASSERT_EQ(ml_io_file_write(&s, nullptr, 0, f, "xyz", 3), nullptr);
    ASSERT_EQ(ml_io_file_seek(&s, nullptr, 0, f, 0, SEEK_SET), nullptr);
    ml_error_stack *e = ml_io_file_read(&s, nullptr, 0, f, buffer, 4, &count);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[e->count - 1]),
              "Error reading from file \"" + at("a") + "\".");
    ml_error_stack_destroy(e);
    EXPECT_EQ(count, 0);
    // Null in place of the counters is accepted; the read count below stays at 1 after this second
    // failure.
    e = ml_io_file_read(nullptr, nullptr, 0, f, buffer, 4, &count);  // counts nothing
    ml_error_stack_destroy(e);
    ASSERT_EQ(ml_io_file_close(nullptr, 0, f), nullptr);
    EXPECT_EQ(iostat_opens(&s), 1u);
    EXPECT_EQ(iostat_writes(&s), 1u);
    EXPECT_EQ(iostat_write_bytes(&s), 3u);
    EXPECT_EQ(iostat_seeks(&s), 1u);
    EXPECT_EQ(iostat_reads(&s), 1u);
    EXPECT_EQ(iostat_read_bytes(&s), 0u);

    // Paths.
    iostat_reset(&s);
    // Ten bytes more than 1 MiB, so the load needs two reads while the byte count still equals the
    // size.
    std::vector<char> big(1048576 + 10, 'q');
    ASSERT_EQ(ml_io_file_save(nullptr, 0, at("big").c_str(), FILE_BINARY, big.data(), big.size(),
                              &count),
              nullptr);
    std::vector<char> back(big.size());
    ASSERT_EQ(ml_io_file_load(&s, nullptr, 0, at("big").c_str(), back.size(), 0, back.data(),
                              &count),
              nullptr);
    EXPECT_EQ(back, big);
    EXPECT_EQ(iostat_reads(&s), 2u);
    EXPECT_EQ(iostat_read_bytes(&s), big.size());
    bool exists = false;
    ASSERT_EQ(ml_io_file_exists(&s, nullptr, 0, at("big").c_str(), &exists), nullptr);
    EXPECT_TRUE(exists);
    uint64_t size = 0;
    ASSERT_EQ(ml_io_get_size(&s, nullptr, 0, at("big").c_str(), at("big").size(), true, &size),
              nullptr);
    EXPECT_EQ(size, big.size());
    // Three calls were given the counters since the reset: the load, the existence test and the
    // size query. The save was given none.
    EXPECT_EQ(iostat_opens(&s), 3u);
    ASSERT_EQ(ml_io_create_allocated(&s, nullptr, 0, at("pre").c_str(), 8192, FT_FILE, true,
                                     false, false),
              nullptr);
    EXPECT_EQ(iostat_preallocations(&s), 1u);
    EXPECT_EQ(iostat_extend_bytes(&s), 8192u);
    ASSERT_EQ(text(ml_io_rename(nullptr, 0, at("pre").c_str(), at("pre2").c_str(), FT_FILE)),
              "<none>");
    const std::string gone = at("pre2");
    ASSERT_EQ(text(ml_io_delete(nullptr, 0, gone.c_str(), gone.size(), FT_FILE)), "<none>");
    // The second delete must fail, as the file is already gone. Its code and its last two entries
    // are checked.
    e = ml_io_delete(nullptr, 0, gone.c_str(), gone.size(), FT_FILE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 50005);
    EXPECT_EQ(std::string(e->entries[e->count - 2]), "Internal reference #D41231BA.");
    EXPECT_EQ(std::string(e->entries[e->count - 1]),
              "Error deleting file \"" + at("pre2") + "\".");
    ml_error_stack_destroy(e);
    iostat_fini(&s);

    // Directory usage sums the files below the directory.
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    test_capture::spit(at("sub/one"), std::string(300, 'o'));
    uint64_t bytes = 0;
    ASSERT_EQ(text(ml_io_directory_usage(nullptr, 0, dir_, &bytes)), "<none>");
    // "pre2" was deleted and so adds nothing; 1048586 + 20 + 300 gives 1048906 bytes.
    EXPECT_EQ(bytes, big.size() + 20 + 300);  // "big", "a" and "sub/one"
}

}  // namespace
