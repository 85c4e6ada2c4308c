// Array files and the array-file queue on a disk-backed scratch directory.
#include "common/disk/ml_array_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

using disk_test::take;
using test_capture::messages;

namespace {

class ArrayFileTest : public test_capture::BankTest {
protected:
    disk_test::TempDir tmp;

    ml_array_file *make(const std::string &name, uint32_t bs, bool direct = false) {
        std::string p = tmp.path(name);
        EXPECT_OK(ml_array_file_create_file(nullptr, p.c_str(), bs, 0, nullptr, nullptr));
        ml_array_file *f = nullptr;
        EXPECT_OK(ml_array_file_create(p.c_str(), bs, direct, true, nullptr, &f));
        return f;
    }

    // Closes f (answering what its close answered) and opens it again.
    static std::string reopen(ml_array_file *f) {
        int32_t code = 0;
        std::string closed = take(ml_array_file_close(f, nullptr, nullptr), &code);
        EXPECT_OK(ml_array_file_open(f, nullptr, false));
        return closed;
    }
};

struct Aligned {
    explicit Aligned(size_t n) : size(n) {
        EXPECT_EQ(posix_memalign(&p, 4096, n), 0);
        memset(p, 0, n);
    }
    ~Aligned() { free(p); }
    uint8_t *bytes() { return static_cast<uint8_t *>(p); }
    void *p = nullptr;
    size_t size;
};

TEST_F(ArrayFileTest, WriteGrowsUsedAndReadsBeyondUsedAreZero) {
    ml_array_file *f = make("a.dat", 512);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ml_array_file_get_length(f), 0u);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 8, false));
    EXPECT_EQ(ml_array_file_get_allocated_size(f), 8u * 512);
    std::vector<uint8_t> data(1024, 0xA5);
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 2, 2, data.data()));
    EXPECT_EQ(ml_array_file_get_length(f), 4u * 512);
    uint64_t rem = 9;
    EXPECT_EQ(ml_array_file_get_block_count(f, &rem), 4u);
    EXPECT_EQ(rem, 0u);
    // Between used and allocated: zeros, no error.
    std::vector<uint8_t> back(1024, 1);
    bool sr = false;
    ASSERT_OK(ml_array_file_read_blocks(f, nullptr, 5, 2, &sr, back.data()));
    EXPECT_EQ(back, std::vector<uint8_t>(1024, 0));
    ASSERT_OK(ml_array_file_read_blocks(f, nullptr, 2, 2, &sr, back.data()));
    EXPECT_EQ(back, data);
    // Byte transfers inside a block.
    ASSERT_OK(ml_array_file_write_at(f, nullptr, 3, 500, "hello", 5));
    char text[6] = {};
    ASSERT_OK(ml_array_file_read_at(f, nullptr, 3, 500, &sr, text, 5));
    EXPECT_STREQ(text, "hello");
    // Used size past a partial write: the last block ends early.
    ASSERT_OK(ml_array_file_write_at(f, nullptr, 6, 0, "xy", 2));
    EXPECT_EQ(ml_array_file_get_length(f), 6u * 512 + 2);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, PartialLastBlockReadsAsBytesThenZeros) {
    std::string p = tmp.path("p.dat");
    test_capture::spit(p, std::string(512 + 100, 'q'));
    ml_array_file *f = nullptr;
    ASSERT_OK(ml_array_file_create(p.c_str(), 512, false, true, nullptr, &f));
    std::vector<uint8_t> b(512, 7);
    bool sr = false;  // short reads not allowed, but the read ran past the end
    ASSERT_OK(ml_array_file_read_blocks(f, nullptr, 1, 1, &sr, b.data()));
    EXPECT_FALSE(sr);
    for (int i = 0; i < 512; i++) ASSERT_EQ(b[i], i < 100 ? 'q' : 0) << i;
    uint64_t count = 0;
    bool complete = true;
    ASSERT_OK(ml_array_file_refresh_length(f, &count, &complete));
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(complete);
    bool trimmed = false;
    uint64_t dropped = 0;
    ASSERT_OK(ml_array_file_trim_partial_block(f, nullptr, &trimmed, &dropped));
    EXPECT_TRUE(trimmed);
    EXPECT_EQ(dropped, 100u);
    EXPECT_EQ(test_capture::slurp(p).size(), 512u);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, OutOfBoundsIsAnAssertion) {
    ml_array_file *f = make("b.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 2, false));
    std::vector<uint8_t> b(513);
    bool sr = false;
    EXPECT_OK(ml_array_file_read_at(f, nullptr, 1, 0, &sr, b.data(), 512));
    EXPECT_TRUE(messages().empty());
    test_capture::reports().clear();
    // One byte past the allocation.
    EXPECT_NE(take(ml_array_file_read_at(f, nullptr, 1, 1, &sr, b.data(), 512)), "");
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "IO out of bounds.");
    test_capture::reports().clear();
    EXPECT_NE(take(ml_array_file_read_blocks(f, nullptr, 0, UINT64_MAX / 2, &sr, b.data())), "");
    ASSERT_FALSE(messages().empty());
    test_capture::reports().clear();
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, ResizeNegativeBeyondAllocationTruncatesToZero) {
    ml_array_file *f = make("c.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 4, true));
    std::vector<uint8_t> d(2048, 3);
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 0, 4, d.data()));
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, -100, true));
    EXPECT_EQ(ml_array_file_get_allocated_size(f), 0u);
    EXPECT_EQ(ml_array_file_get_length(f), 0u);
    EXPECT_EQ(test_capture::slurp(f->path).size(), 0u);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, TruncateSetAllocatedAndPreallocate) {
    ml_array_file *f = make("t.dat", 512);
    ASSERT_OK(ml_array_file_set_allocated_blocks(f, nullptr, 10));
    EXPECT_EQ(ml_array_file_get_allocated_blocks(f, nullptr), 10u);
    std::vector<uint8_t> d(512 * 6, 9);
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 0, 6, d.data()));
    // Preallocating inside the file zeroes; without extend it stops at the end.
    ASSERT_OK(ml_array_file_preallocate_blocks(f, nullptr, 4, 4, false));
    EXPECT_EQ(ml_array_file_get_length(f), 6u * 512);
    std::string content = test_capture::slurp(f->path);
    EXPECT_EQ(content, std::string(4 * 512, 9) + std::string(2 * 512, 0));
    ASSERT_OK(ml_array_file_preallocate_blocks(f, nullptr, 5, 3, true));
    EXPECT_EQ(ml_array_file_get_length(f), 8u * 512);
    // Set allocated never goes below used.
    ASSERT_OK(ml_array_file_set_allocated_blocks(f, nullptr, 2));
    EXPECT_EQ(ml_array_file_get_allocated_blocks(f, nullptr), 8u);
    // Truncating past the used blocks does nothing; below cuts.
    ASSERT_OK(ml_array_file_truncate_blocks(f, nullptr, 9));
    EXPECT_EQ(ml_array_file_get_length(f), 8u * 512);
    ASSERT_OK(ml_array_file_truncate_blocks(f, nullptr, 3));
    EXPECT_EQ(ml_array_file_get_length(f), 3u * 512);
    EXPECT_EQ(ml_array_file_get_allocated_size(f), 3u * 512);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, FindLastUsedBlock) {
    ml_array_file *f = make("l.dat", 512);
    ASSERT_OK(ml_array_file_set_allocated_blocks(f, nullptr, 8));
    uint64_t b = 0;
    ASSERT_OK(ml_array_file_find_last_used_block(f, nullptr, 7, &b));
    EXPECT_EQ(b, ML_ARRAY_FILE_NONE);
    ASSERT_OK(ml_array_file_preallocate_blocks(f, nullptr, 0, 6, true));
    ASSERT_OK(ml_array_file_find_last_used_block(f, nullptr, 7, &b));
    EXPECT_EQ(b, ML_ARRAY_FILE_NONE);
    ASSERT_OK(ml_array_file_write_at(f, nullptr, 0, 511, "x", 1));
    ASSERT_OK(ml_array_file_find_last_used_block(f, nullptr, 7, &b));
    EXPECT_EQ(b, 0u);
    ASSERT_OK(ml_array_file_write_at(f, nullptr, 4, 0, "x", 1));
    ASSERT_OK(ml_array_file_find_last_used_block(f, nullptr, 7, &b));
    EXPECT_EQ(b, 4u);
    ASSERT_OK(ml_array_file_find_last_used_block(f, nullptr, 3, &b));
    EXPECT_EQ(b, 0u);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, DirectIoRoundTripAndReopenSizes) {
    ml_array_file *f = make("d.dat", 4096, true);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->direct);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 4, true));
    Aligned w(3 * 4096);
    for (size_t i = 0; i < w.size; i++) w.bytes()[i] = static_cast<uint8_t>(i * 7);
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 1, 3, w.p));
    ASSERT_OK(ml_array_file_close(f, nullptr, nullptr));
    EXPECT_FALSE(ml_array_file_is_open(f));
    ASSERT_OK(ml_array_file_open(f, nullptr, true));
    EXPECT_EQ(ml_array_file_get_length(f), 4u * 4096);
    Aligned r(3 * 4096);
    ml_array_file_vector v[2] = {{r.p, 1}, {r.bytes() + 4096, 2}};
    bool sr = false;
    ASSERT_OK(ml_array_file_read_block_vector(f, nullptr, 1, v, 2, &sr));
    EXPECT_EQ(memcmp(r.p, w.p, w.size), 0);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, ShortReadRules) {
    std::string p = tmp.path("s.dat");
    test_capture::spit(p, std::string(1024, 'z'));
    ml_array_file *f = nullptr;
    ASSERT_OK(ml_array_file_create(p.c_str(), 512, false, true, nullptr, &f));
    // Another writer cut the file behind our back: the used size still says
    // two blocks, so a read inside it that comes back short is an error...
    ASSERT_EQ(truncate(p.c_str(), 600), 0);
    std::vector<uint8_t> b(512);
    bool sr = false;
    int32_t code = 0;
    std::string t = take(ml_array_file_read_blocks(f, nullptr, 1, 1, &sr, b.data()), &code);
    EXPECT_EQ(code, -1);
    EXPECT_NE(t.find("Short read."), std::string::npos) << t;
    EXPECT_TRUE(sr);
    // ...unless short reads are allowed: zero-filled, flagged.
    sr = true;
    ASSERT_OK(ml_array_file_read_blocks(f, nullptr, 1, 1, &sr, b.data()));
    EXPECT_TRUE(sr);
    EXPECT_EQ(b[87], 'z');
    EXPECT_EQ(b[88], 0);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, ReconstructsAFileRemovedWhileOpen) {
    ml_array_file *f = make("r.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 1, false));
    ASSERT_OK(ml_array_file_write_at(f, nullptr, 0, 0, "keep", 4));
    ASSERT_EQ(unlink(f->path.c_str()), 0);
    EXPECT_OK(ml_array_file_close(f, nullptr, nullptr));
    EXPECT_EQ(test_capture::slurp(f->path), "keep");
    bool exists = false;
    ASSERT_OK(ml_array_file_exists(nullptr, f->path.c_str(), &exists));
    EXPECT_TRUE(exists);
    std::string np = tmp.path("r2.dat");
    ASSERT_OK(ml_array_file_rename(f, np.c_str()));
    EXPECT_EQ(f->path, np);
    ASSERT_OK(ml_array_file_delete(f));
    ASSERT_OK(ml_array_file_exists(nullptr, np.c_str(), &exists));
    EXPECT_FALSE(exists);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

int g_fail_errno = 0;
int fail_all(const char *, const char *) { return g_fail_errno; }

TEST_F(ArrayFileTest, InjectedErrorsAreReturnedAndCloseReportsSyncFailure) {
    ml_array_file *f = make("e.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 2, false));
    ml_array_file_set_fault(fail_all);
    g_fail_errno = ENOSPC;
    int32_t code = 0;
    take(ml_array_file_write_at(f, nullptr, 0, 0, "x", 1), &code);
    EXPECT_EQ(code, ML_ERROR_NO_SPACE);
    EXPECT_EQ(ml_array_file_get_length(f), 0u);
    g_fail_errno = -1;  // short write
    std::vector<uint8_t> d(512, 1);
    take(ml_array_file_write_blocks(f, nullptr, 0, 1, d.data()), &code);
    EXPECT_EQ(code, ML_ERROR_NO_SPACE);
    g_fail_errno = EIO;
    take(ml_array_file_close(f, nullptr, nullptr), &code);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(ml_array_file_is_open(f));
    ml_array_file_set_fault(nullptr);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

// The runtime's failure points by name and count: errno values, a short
// write, and a process killed at its n-th sync.
TEST_F(ArrayFileTest, FailurePointsAtWritesSyncsTruncationsAndRenames) {
    struct Disarm {
        ~Disarm() { test_failure_points::disarm(); }
    } disarm;
    ml_array_file *f = make("fp.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 4, false));
    std::vector<uint8_t> d(512, 7);
    int32_t code = 0;
    test_failure_points::arm("ARRAY_FILE_WRITE", 2, ENOSPC);
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 0, 1, d.data()));
    take(ml_array_file_write_blocks(f, nullptr, 1, 1, d.data()), &code);
    EXPECT_EQ(code, ML_ERROR_NO_SPACE);
    // Refused for space before a byte was written: nothing changed, and
    // the file goes on.
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 1, 1, d.data()));
    test_failure_points::arm("ARRAY_FILE_WRITE", 1, EIO);
    take(ml_array_file_write_blocks(f, nullptr, 1, 1, d.data()), &code);
    // The failed write is kept: every later write, sync and truncation is
    // refused naming it, until the file is opened again.
    std::string e = take(ml_array_file_write_blocks(f, nullptr, 1, 1, d.data()), &code);
    EXPECT_NE(e.find("pwrite of"), std::string::npos) << e;
    EXPECT_NE(take(ml_array_file_sync(f), &code).find("pwrite of"), std::string::npos);
    EXPECT_NE(take(ml_array_file_truncate_blocks(f, nullptr, 1), &code).find("pwrite of"),
              std::string::npos);
    EXPECT_NE(reopen(f).find("pwrite of"), std::string::npos);  // its close's sync too
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 4, false));
    ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 1, 1, d.data()));  // fired once
    test_failure_points::arm("ARRAY_FILE_WRITE", 1, ML_FAILURE_POINT_SHORT_WRITE);
    e = take(ml_array_file_write_blocks(f, nullptr, 2, 1, d.data()), &code);
    EXPECT_NE(e, "");
    reopen(f);
    test_failure_points::arm("ARRAY_FILE_SYNC", 1, EIO);
    e = take(ml_array_file_sync(f), &code);
    EXPECT_NE(e.find("Error synchronising file"), std::string::npos) << e;
    // A later sync is no proof of the pages the failed one could not write.
    e = take(ml_array_file_sync(f), &code);
    EXPECT_NE(e.find("fdatasync of"), std::string::npos) << e;
    reopen(f);
    test_failure_points::arm("ARRAY_FILE_TRUNCATE", 1, EIO);
    e = take(ml_array_file_truncate_blocks(f, nullptr, 1), &code);
    EXPECT_NE(e.find("Error truncating file"), std::string::npos) << e;
    e = take(ml_array_file_write_blocks(f, nullptr, 0, 1, d.data()), &code);
    EXPECT_NE(e.find("ftruncate of"), std::string::npos) << e;
    reopen(f);
    std::string moved = tmp.path("fp2.dat");
    test_failure_points::arm("ARRAY_FILE_RENAME", 1, EIO);
    e = take(ml_io_array_file_rename(f, f->path.c_str(), moved.c_str()), &code);
    EXPECT_NE(e.find("Error renaming"), std::string::npos) << e;
    test_failure_points::disarm();
    // An EIO rename may be in place or not: the file takes no change, no
    // rename either, until it is opened again.
    e = take(ml_io_array_file_rename(f, f->path.c_str(), moved.c_str()), &code);
    EXPECT_NE(e.find("rename of"), std::string::npos) << e;
    reopen(f);
    ASSERT_OK(ml_io_array_file_rename(f, f->path.c_str(), moved.c_str()));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        test_failure_points::arm("ARRAY_FILE_SYNC", 2, ML_FAILURE_POINT_KILL);
        if (ml_array_file_sync(f) != nullptr) _exit(1);
        ml_error_stack *x = ml_array_file_sync(f);
        _exit(x == nullptr ? 2 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

// A failed write of one file fences the store's domain holding it: every
// write, sync and truncation of its other files is refused naming the
// first failure until the domain is opened again; a file's own failure
// outlives its domain until the file is opened again.
TEST_F(ArrayFileTest, FailureFencesTheDomainHoldingTheFile) {
    ml_fence *domain = ml_fence_open(tmp.path("").c_str(), nullptr, nullptr);
    ml_array_file *a = make("fa.dat", 512);
    ml_array_file *b = make("fb.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(a, nullptr, 2, false));
    ASSERT_OK(ml_array_file_resize_blocks(b, nullptr, 2, false));
    std::vector<uint8_t> d(512, 3);
    ml_array_file_set_fault([](const char *op, const char *path) {
        return op[0] == 'w' && strstr(path, "fa.dat") != nullptr ? EIO : 0;
    });
    int32_t code = 0;
    take(ml_array_file_write_blocks(a, nullptr, 0, 1, d.data()), &code);
    ml_array_file_set_fault(nullptr);
    EXPECT_TRUE(ml_fence_is_fenced(domain));
    for (std::string t : {take(ml_array_file_write_blocks(b, nullptr, 0, 1, d.data()), &code),
                          take(ml_array_file_sync(b), &code),
                          take(ml_array_file_truncate_blocks(b, nullptr, 0), &code),
                          take(ml_array_file_preallocate_blocks(b, nullptr, 0, 1, true), &code),
                          take(ml_array_file_resize_blocks(b, nullptr, 4, true), &code)})
        EXPECT_NE(t.find("pwrite of \"" + a->path), std::string::npos) << t;
    bool short_read = false;
    EXPECT_OK(ml_array_file_read_blocks(b, nullptr, 0, 1, &short_read, d.data()));
    ml_fence_close(domain);
    EXPECT_OK(ml_array_file_write_blocks(b, nullptr, 0, 1, d.data()));
    EXPECT_OK(ml_array_file_sync(b));
    EXPECT_NE(take(ml_array_file_sync(a), &code), "");
    reopen(a);
    ASSERT_OK(ml_array_file_resize_blocks(a, nullptr, 2, false));
    EXPECT_OK(ml_array_file_write_blocks(a, nullptr, 0, 1, d.data()));
    EXPECT_OK(ml_array_file_destroy(a, nullptr, nullptr));
    EXPECT_OK(ml_array_file_destroy(b, nullptr, nullptr));
}

// A write that the disk took only part of before ENOSPC: the bytes it did
// write may reach the disk or not, so the write did not change nothing:
// the file and its store are fenced, and no later sync answers success.
// Through a file system that fills up for real (a 64 KiB tmpfs): a write
// the kernel cut short and whose rest then got ENOSPC; a vector whose
// first part fitted and whose next part was refused before any byte of its
// own. A write refused before any byte of it, on the same full disk,
// changed nothing and fences nothing.
TEST_F(ArrayFileTest, AWriteCutShortForSpaceAfterPartOfItsBytesFences) {
    disk_test::SmallTmpfs fs(64 * 1024);
    if (fs.dir.empty()) GTEST_SKIP() << "no small file system to fill here: " << fs.why_not;
    constexpr uint32_t BS = 4096;
    std::vector<uint8_t> d(32 * BS, 0x5A);
    struct Case {
        const char *name;
        int kind;  // 0: one write past the space; 1: a vector; 2: the disk already full
        bool reserved;  // the file system reserves a write's room first
        bool fences;
    };
    const Case cases[] = {
        {"a write cut short, then ENOSPC", 0, false, true},
        {"a vector whose later part was refused", 1, true, true},
        {"a vector whose later part was refused, no reservations", 1, false, true},
        {"a write refused before any byte", 2, true, false},
        {"a write past the space, its room refused whole", 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *name : {"cut.dat", "filler"}) unlink(fs.path(name).c_str());
        if (c.kind == 2) {
            // Another file takes all the space.
            FILE *filler = fopen(fs.path("filler").c_str(), "w");
            ASSERT_NE(filler, nullptr);
            while (fwrite(d.data(), 1, BS, filler) == BS) {
            }
            fclose(filler);
        }
        const std::string path = fs.path("cut.dat");
        ASSERT_OK(ml_array_file_create_file(nullptr, path.c_str(), BS, 0, nullptr, nullptr));
        ml_array_file *f = nullptr;
        ASSERT_OK(ml_array_file_create(path.c_str(), BS, false, true, nullptr, &f));
        ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 32, false));
        ml_fence *domain = ml_fence_open(fs.dir.c_str(), nullptr, nullptr);
        int32_t code = 0;
        std::string t;
        // A file system without reservations: every write of the call
        // finds its room as it writes.
        if (!c.reserved)
            for (int i = 0; i < 2; i++) test_failure_points::arm("ARRAY_FILE_RESERVE", 1, EOPNOTSUPP);
        if (c.kind == 1) {
            // The first part fills the 16 pages whole; the next gets ENOSPC
            // before any byte of its own.
            ml_array_file_vector v[2] = {{d.data(), 16}, {d.data(), 4}};
            t = take(ml_array_file_write_block_vector(f, nullptr, 0, v, 2), &code);
        } else {
            t = take(ml_array_file_write_blocks(f, nullptr, 0, c.kind == 0 ? 32 : 1, d.data()), &code);
        }
        test_failure_points::disarm();
        EXPECT_EQ(code, ML_ERROR_NO_SPACE) << t;
        EXPECT_EQ(ml_fence_is_fenced(domain), c.fences) << t;
        t = take(ml_array_file_sync(f), &code);
        if (c.fences) {
            EXPECT_NE(t.find("pwrite of \"" + path + "\" failed: No space left on device"), std::string::npos)
                << "a later sync answered: " << t;
            // The file keeps its own failure without the domain too.
            ml_fence_close(domain);
            domain = nullptr;
            EXPECT_NE(take(ml_array_file_sync(f), &code), "");
        } else {
            EXPECT_EQ(t, "");
        }
        ml_fence_close(domain);
        take(ml_array_file_destroy(f, nullptr, nullptr), &code);
    }
}

// A write, an extension of the allocation, a new file's allocation and a
// zeroing refused for space take no room: the file system's free room is
// what it was, no block stays past the file's end, the file's length is
// its own, nothing is fenced, and a smaller write that fits is then taken.
// On ext4 (a loop image) a refused fallocate keeps what it got unless it is
// given back; tmpfs gives it back itself. A zeroing is chunked where the
// file system cannot zero a range (tmpfs): a chunk refused after an
// earlier one was written fences, its blocks past the end given back all
// the same; ext4 zeroes the range at once and its refusal is cut back to
// the file's length and fences nothing.
TEST_F(ArrayFileTest, ARefusalForSpaceTakesNoRoomOnExt4AsOnTmpfs) {
    constexpr uint32_t BS = 4096;
    constexpr uint64_t ROOM = 1536 * 1024;  // left free before each refusal
    constexpr uint64_t ASKED = 512;         // blocks asked for: 2 MiB
    struct Case {
        const char *name;
        int kind;  // 0 a write, 1 an extension, 2 a new file's allocation, 3 a zeroing
    };
    const Case cases[] = {
        {"a write past the room", 0},
        {"an extension of the allocation", 1},
        {"a new file's allocation", 2},
        {"a zeroing past the used length", 3},
    };
    std::vector<uint8_t> d(ASKED * BS, 0x5A);
    std::string skipped;
    int ran = 0;
    for (const bool ext4 : {false, true}) {
        SCOPED_TRACE(ext4 ? "ext4" : "tmpfs");
        disk_test::SmallFileSystem fs(ext4, 8ull << 20, 32ull << 20);
        if (fs.dir.empty()) {
            skipped += fs.why_not + "; ";
            continue;
        }
        const std::string dir = fs.dir;
        ran++;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = dir + "/f.dat", other = dir + "/g.dat", later = dir + "/h.dat",
                              filler = dir + "/filler";
            for (const std::string &name : {path, other, later, filler}) unlink(name.c_str());
            ASSERT_OK(ml_array_file_create_file(nullptr, path.c_str(), BS, 0, nullptr, nullptr));
            ASSERT_OK(ml_array_file_create_file(nullptr, later.c_str(), BS, 0, nullptr, nullptr));
            ml_array_file *f = nullptr, *h = nullptr;
            ASSERT_OK(ml_array_file_create(path.c_str(), BS, false, true, nullptr, &f));
            ASSERT_OK(ml_array_file_create(later.c_str(), BS, false, true, nullptr, &h));
            ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 4 + ASKED, false));
            ASSERT_OK(ml_array_file_resize_blocks(h, nullptr, 16, false));
            ASSERT_OK(ml_array_file_write_blocks(f, nullptr, 0, 4, d.data()));
            ASSERT_OK(ml_array_file_sync(f));
            // Another file takes all but ROOM.
            {
                const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                const uint64_t free_now = disk_test::free_bytes(dir);
                ASSERT_GT(free_now, ROOM + (1 << 20));
                ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(free_now - ROOM)), 0) << strerror(errno);
                ASSERT_EQ(fsync(fd), 0);
                close(fd);
            }
            ml_fence *domain = ml_fence_open(dir.c_str(), nullptr, nullptr);
            const uint64_t before = disk_test::free_bytes(dir);
            ASSERT_LT(before, ASKED * BS);
            int32_t code = 0;
            std::string t;
            switch (c.kind) {
                case 0: t = take(ml_array_file_write_blocks(f, nullptr, 4, ASKED, d.data()), &code); break;
                case 1: t = take(ml_array_file_set_allocated_blocks(f, nullptr, 8 + 2 * ASKED), &code); break;
                case 2:
                    t = take(ml_array_file_create_file(nullptr, other.c_str(), BS, ASKED, "BPIX0003", nullptr), &code);
                    break;
                default: t = take(ml_array_file_preallocate_blocks(f, nullptr, 4, ASKED, true), &code); break;
            }
            EXPECT_EQ(code, ML_ERROR_NO_SPACE) << t;
            // Only tmpfs's zeroing wrote a chunk before its refusal.
            const bool fences = c.kind == 3 && !ext4;
            EXPECT_EQ(ml_fence_is_fenced(domain), fences) << t;
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            const uint64_t length = static_cast<uint64_t>(st.st_size);
            // No block past the file's end, nor in a file that is new.
            EXPECT_LE(disk_test::disk_bytes(path), (length + BS - 1) / BS * BS) << "length " << length;
            EXPECT_EQ(disk_test::disk_bytes(other), 0u);
            if (!fences) {
                EXPECT_EQ(length, 4u * BS);
                EXPECT_EQ(disk_test::free_bytes(dir), before);
                std::vector<uint8_t> back(4 * BS);
                bool sr = false;
                EXPECT_OK(ml_array_file_read_blocks(f, nullptr, 0, 4, &sr, back.data()));
                EXPECT_EQ(back, std::vector<uint8_t>(d.begin(), d.begin() + 4 * BS));
                EXPECT_EQ(take(ml_array_file_sync(f)), "");
                // A smaller write that fitted before fits still.
                EXPECT_OK(ml_array_file_write_blocks(h, nullptr, 0, 16, d.data()));
                EXPECT_OK(ml_array_file_sync(h));
            } else {
                EXPECT_GT(length, 4u * BS);
                EXPECT_NE(take(ml_array_file_sync(f)), "");
            }
            ml_fence_close(domain);
            take(ml_array_file_destroy(f, nullptr, nullptr), &code);
            take(ml_array_file_destroy(h, nullptr, nullptr), &code);
        }
    }
    if (ran == 0) GTEST_SKIP() << skipped;
    if (!skipped.empty()) fprintf(stderr, "partly skipped: %s\n", skipped.c_str());
}

TEST_F(ArrayFileTest, CreateFileWithAffinityLabelSucceeds) {
    std::string p = tmp.path("aff.dat");
    ASSERT_OK(ml_array_file_create_file(nullptr, p.c_str(), 4096, 16, "BPIX0003", nullptr));
    ml_array_file *f = nullptr;
    ASSERT_OK(ml_array_file_create(p.c_str(), 4096, false, true, nullptr, &f));
    EXPECT_EQ(ml_array_file_get_length(f), 0u);
    // The allocation was extended without changing the length.
    EXPECT_GE(ml_array_file_get_allocated_blocks(f, nullptr), 16u);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

// -- queue

TEST_F(ArrayFileTest, QueueRunsJobsAndReportsTheFirstFailure) {
    ml_array_file_queue *q = nullptr;
    ASSERT_OK(ml_array_file_queue_create(nullptr, 3, "t", &q));
    ml_array_file *f = make("q.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 64, false));
    std::vector<std::vector<uint8_t>> blocks(64, std::vector<uint8_t>(512));
    // Pre-extend so that concurrent writes never change the used size.
    ASSERT_OK(ml_array_file_preallocate_blocks(f, nullptr, 0, 64, true));
    uint64_t job = ml_array_file_queue_new_job(q);
    EXPECT_EQ(job, 1u);
    for (int i = 0; i < 64; i++) {
        memset(blocks[i].data(), i + 1, 512);
        ml_array_file_queue_write(q, job, f, nullptr, i, 0, blocks[i].data(), 512);
    }
    ml_array_file_queue_sync(q, job, f);
    ASSERT_OK(ml_array_file_queue_wait(q, job));
    std::vector<std::vector<uint8_t>> back(64, std::vector<uint8_t>(512));
    job = ml_array_file_queue_new_job(q);
    for (int i = 0; i < 64; i++)
        ml_array_file_queue_read(q, job, f, nullptr, i, 0, nullptr, back[i].data(), 512);
    ASSERT_OK(ml_array_file_queue_wait(q, job));
    EXPECT_EQ(back, blocks);
    // Two failures: the first submitted one is returned.
    ml_array_file_set_fault([](const char *op, const char *) { return op[0] == 'w' ? EIO : 0; });
    job = ml_array_file_queue_new_job(q);
    ml_array_file_queue_write(q, job, f, nullptr, 1, 0, blocks[0].data(), 512);
    ml_array_file_queue_read(q, job, f, nullptr, 2, 0, nullptr, back[0].data(), 512);
    ml_array_file_set_fault(nullptr);
    ml_array_file_set_fault([](const char *op, const char *) { return op[0] == 'w' ? EIO : 0; });
    ml_array_file_queue_write(q, job, f, nullptr, 3, 0, blocks[0].data(), 512);
    int32_t code = 0;
    std::string t = take(ml_array_file_queue_wait(q, job), &code);
    EXPECT_NE(code, 0);
    ml_array_file_set_fault(nullptr);
    // A job without failures does not wait for other jobs' results.
    job = ml_array_file_queue_new_job(q);
    ASSERT_OK(ml_array_file_queue_wait(q, job));
    // The failed write is kept: a sync through the queue is refused too.
    job = ml_array_file_queue_new_job(q);
    ml_array_file_queue_sync(q, job, f);
    t = take(ml_array_file_queue_wait(q, job), &code);
    EXPECT_NE(t.find("pwrite of"), std::string::npos) << t;
    ml_array_file_queue_destroy(q);
    t = take(ml_array_file_destroy(f, nullptr, nullptr), &code);
    EXPECT_NE(t.find("pwrite of"), std::string::npos) << t;
}

TEST_F(ArrayFileTest, QueueWithOneThreadRunsInSubmissionOrder) {
    ml_array_file_queue *q = nullptr;
    ASSERT_OK(ml_array_file_queue_create(nullptr, 1, "t", &q));
    ml_array_file *f = make("o.dat", 512);
    ASSERT_OK(ml_array_file_resize_blocks(f, nullptr, 1, false));
    uint64_t job = ml_array_file_queue_new_job(q);
    std::vector<std::string> texts;
    for (int i = 0; i < 50; i++) texts.push_back("write number " + std::to_string(i) + "   ");
    for (auto &t : texts) ml_array_file_queue_write(q, job, f, nullptr, 0, 0, t.data(), 16);
    ASSERT_OK(ml_array_file_queue_wait(q, job));
    EXPECT_EQ(test_capture::slurp(f->path), texts.back().substr(0, 16));
    ml_array_file_queue_destroy(q);
    EXPECT_OK(ml_array_file_destroy(f, nullptr, nullptr));
}

TEST_F(ArrayFileTest, QueueWithZeroThreadsIsAnAssertion) {
    ml_array_file_queue *q = nullptr;
    EXPECT_OK(ml_array_file_queue_create(nullptr, 0, "t", &q));
    ASSERT_FALSE(messages().empty());
    EXPECT_EQ(messages()[0], "Thread count is 0.");
    test_capture::reports().clear();
    ml_array_file_queue_destroy(q);
}

}  // namespace
