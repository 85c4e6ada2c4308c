// Tests of the engine's disk-array and progress wrappers: library errors
// mapped to engine codes with their reference texts, I/O counted only when
// statistics are given, reads past the end answered with zeros, and the
// cancellation check reading "Cancel Transaction" exactly.
#include "blockpool/store/base/bp_disk_array_wrap.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_index_test_util.h"
#include "common/disk/ml_buffered_disk_array.h"
#include "common/disk/ml_disk_array.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_observe.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/test_failure_points.h"

namespace {

// Runs the wrappers against real arrays in a temporary directory, with failures injected at named
// points of the file layer. The tests share the fixture's log, statistics and directory, and
// open_array gives them a small array to work on. Errors go through disk_test::take, which yields
// their text and code, with an empty text standing for success. Tests that reuse the array's path
// close and delete the array first, so that the next pass starts from nothing.
class Wrap : public index_test::Fixture {
protected:
    // Gives null after a recorded failure, so callers follow it with ASSERT_NE. The statistics are
    // a parameter so that a test can also open without counting. The array has at most 2 files, 2
    // blocks per run and 512-byte blocks, with growth_blocks 0.
    ml_disk_array *open_array(bp_statistics_t *statistics) {
        ml_disk_array *a = nullptr;
        bool changed = false;
        EXPECT_OK(bp_disk_array_open(statistics, log, &a, nullptr, tmp.path("array").c_str(), ".dat", 2, 0, 2, 512,
                                     0, false, &changed));
        return a;
    }
};

// A failed write is mapped to its engine code with its reference. A write
// refused for space before any byte was written changed nothing: the retry
// succeeds. After an I/O error the file takes no change until it is opened
// again: the retry is refused naming the first failure and writes nothing,
// the close answers the failure, and the array opened again takes writes.
TEST_F(Wrap, WriteErrorsAreMappedWithTheirReference) {
    // kept says whether the failure stays with the open array, so that later writes and the close
    // answer it too.
    struct Case {
        int error;
        int32_t code;
        bool kept;
    } cases[] = {{ENOSPC, BP_ERROR_DISK_FULL, false}, {EIO, BP_ERROR_IO, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        ml_disk_array *a = open_array(st);
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> block(512, 7);
        uint64_t grown = 99;
        test_failure_points::arm("ARRAY_FILE_WRITE", 1, c.error);
        int32_t code = 0;
        std::string text = disk_test::take(bp_disk_array_write_blocks(st, log, a, 0, 1, block.data(), &grown), &code);
        // Disarmed before the retry, so a refusal there comes from the failure the array remembers
        // and not from a second injected one.
        test_failure_points::disarm();
        EXPECT_EQ(code, c.code) << c.error;
        EXPECT_NE(text.find("Internal reference #164B8B93."), std::string::npos) << text;
        // The retry goes to block 1 while the failed write went to block 0. The block count after
        // reopening then shows whether the retry reached the file.
        const std::string retry = disk_test::take(bp_disk_array_write_blocks(st, log, a, 1, 1, block.data(), &grown));
        const std::string closed = disk_test::take(bp_disk_array_close(st, log, a));
        if (c.kept) {
            for (const std::string &t : {retry, closed}) {
                // Both texts must name the first failure, the pwrite, and the file it hit, not
                // just say that the array refuses changes.
                EXPECT_NE(t.find("opened again: pwrite of \"" + tmp.path("array")), std::string::npos) << t;
                EXPECT_NE(t.find("Input/output error"), std::string::npos) << t;
            }
        } else {
            EXPECT_EQ(retry, "");
            EXPECT_EQ(closed, "");
        }
        a = open_array(st);
        ASSERT_NE(a, nullptr);
        // The refused retry wrote nothing; the one after a refusal for
        // space is there.
        if (c.kept) {
            // Block 1 would make the count 2. The check leaves open whether the failed write of
            // block 0 extended the file.
            EXPECT_LT(ml_disk_array_get_block_count(a), 2u);
        } else {
            // Block 0 was never written, yet the count is 2, because block 1 lies behind it.
            ASSERT_EQ(ml_disk_array_get_block_count(a), 2u);
            // Filled with 1 so that the 7 found below can only have come from the file.
            std::vector<uint8_t> back(512, 1);
            // Reads past the end are allowed, but block 1 is inside, so the flag must come back
            // false.
            bool short_read = true;
            EXPECT_OK(bp_disk_array_read_blocks(st, log, a, 1, 1, &short_read, back.data()));
            EXPECT_FALSE(short_read);
            EXPECT_EQ(back[0], 7);
        }
        // With the array opened afresh, block 0 takes the write in both cases, the one after the
        // I/O error included.
        EXPECT_OK(bp_disk_array_write_blocks(st, log, a, 0, 1, block.data(), &grown));
        EXPECT_OK(bp_disk_array_close(st, log, a));
        // The next case opens the same path and relies on finding no blocks there.
        EXPECT_OK(bp_disk_array_delete(st, log, tmp.path("array").c_str(), ".dat", 2));
    }
}

TEST_F(Wrap, StatisticsAreCountedOnlyWhenGiven) {
    // st is given here, so an unchanged count shows that closing a null array adds nothing.
    EXPECT_OK(bp_disk_array_close(st, log, nullptr));
    EXPECT_EQ(bp_statistics_get(st, BP_STAT_WRITE_COUNT), 0);
    for (bool counted : {false, true}) {
        bp_statistics_t *given = counted ? st : nullptr;
        // Read from st in both passes. In the uncounted pass this is what would reveal metrics
        // added by mistake.
        int64_t before = bp_statistics_get(st, BP_STAT_WRITE_BYTES);
        ml_disk_array *a = open_array(given);
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> data(4 * 512, 0x5A);
        uint64_t grown = 0;
        EXPECT_OK(bp_disk_array_write_blocks(given, log, a, 0, 4, data.data(), &grown));
        // Growth is reported in both passes, since it comes from the call's own record and not
        // from the statistics.
        EXPECT_EQ(grown, 4u * 512) << counted;
        std::vector<uint8_t> back(6 * 512, 1);
        bool short_read = true;
        // Blocks 0 to 3 come from the file. Blocks 4 and 5, bytes 2048 to 3071 of the buffer, must
        // turn from 1 to 0.
        EXPECT_OK(bp_disk_array_read_blocks(given, log, a, 0, 6, &short_read, back.data()));
        EXPECT_TRUE(short_read);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_TRUE(std::all_of(back.begin() + 4 * 512, back.end(), [](uint8_t b) { return b == 0; }));
        uint8_t part[16];
        // Set again because the flag is input as well as output; a false here would forbid the
        // read past the end.
        short_read = true;
        // Block 9 is wholly past the 4 blocks, so this takes the path that clears the buffer
        // without a library read.
        EXPECT_OK(bp_disk_array_read_partial(given, log, a, 9, 32, &short_read, part, sizeof part));
        EXPECT_TRUE(short_read);
        EXPECT_EQ(part[0] | part[15], 0);
        EXPECT_OK(bp_disk_array_close(given, log, a));
        EXPECT_OK(bp_disk_array_delete(given, log, tmp.path("array").c_str(), ".dat", 2));
        int64_t after = bp_statistics_get(st, BP_STAT_WRITE_BYTES);
        if (counted) {
            // A lower bound, because the open, close and delete in between are counted in the same
            // statistics.
            EXPECT_GE(after - before, 4 * 512);
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(Wrap, BufferedReadsPastTheEndGiveZeros) {
    ml_disk_array *a = open_array(st);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data(512, 3);
    EXPECT_OK(bp_disk_array_write_blocks(st, log, a, 0, 1, data.data(), nullptr));
    // The buffered array reads through a, so a stays open until b has been destroyed.
    ml_buffered_disk_array *b = bp_buffered_disk_array_create(a, 4, 512);
    std::vector<uint8_t> back(3 * 512, 9);
    bool short_read = true;
    EXPECT_OK(bp_buffered_disk_array_read_blocks(st, log, b, 0, 0, 3, &short_read, back.data()));
    EXPECT_TRUE(short_read);
    EXPECT_EQ(back[0], 3);
    // These are the first byte of the second block and the last byte of the third, the two ends of
    // the range that must be cleared.
    EXPECT_EQ(back[512] | back[3 * 512 - 1], 0);
    bp_buffered_disk_array_destroy(b);
    EXPECT_OK(bp_disk_array_close(st, log, a));
}

TEST_F(Wrap, OnlyAnExactTrueCancels) {
    ml_observe *observe = nullptr;
    ASSERT_OK(ml_observe_create(&observe));
    ml_progress *p = bp_progress_create_formatted(log, 10, observe, "Scanning %d cycles", 10);
    bp_progress_start(p);
    // Nothing has been set in the observe object yet, and a missing value must not cancel.
    EXPECT_OK(bp_progress_update_and_check_cancel(p, 1));
    // One value differs in case and the other by a trailing space, so a loose comparison would
    // fail on one of them.
    for (const char *value : {"true", "TRUE "}) {
        ml_observe_set(observe, "Cancel Transaction", value);
        SCOPED_TRACE(value);
        EXPECT_OK(bp_progress_update_and_check_cancel(p, 2));
    }
    ml_observe_set(observe, "Cancel Transaction", "TRUE");
    int32_t code = 0;
    std::string text = disk_test::take(bp_progress_update_and_check_cancel(p, 3), &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED);
    EXPECT_NE(text.find("Transaction has been canceled."), std::string::npos) << text;
    // Without an observe object the check must still succeed and not reach for a value.
    ml_progress *plain = bp_progress_create(log, "No observer", 1, nullptr);
    EXPECT_OK(bp_progress_update_and_check_cancel(plain, 1));
    bp_progress_finish(plain, nullptr);
    bp_progress_destroy(plain);
    bp_progress_finish(p, nullptr);
    bp_progress_destroy(p);
    // Destroyed last, since the reporter p was given this object.
    ml_observe_destroy(observe);
}

// An array's removal and rename check the fence and report a failure with
// its error number: under a fenced pool both are refused and change
// nothing; a rename failing with EIO fences keeping EIO; one refused for
// space changed nothing, fences nothing and answers the space error.
TEST_F(Wrap, RemovalAndRenameKeepTheFenceAndTheirErrorNumber) {
    ml_disk_array *a = open_array(st);
    ASSERT_NE(a, nullptr);
    // Opening was enough to put the array on disk. It is closed so that the removal and the
    // renames work on files nobody holds.
    ASSERT_OK(bp_disk_array_close(st, log, a));
    const std::string from = tmp.path("array"), to = tmp.path("moved");
    struct stat sb;
    ml_fence *pool = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
    // Reports a failure for an unrelated file in the same directory: the fence covers the whole
    // pool, not just the file that failed.
    ASSERT_TRUE(ml_fence_failed(tmp.path("other.dat").c_str(), "fdatasync", EIO));
    int32_t code = 0;
    for (const std::string &t : {disk_test::take(bp_disk_array_delete(st, log, from.c_str(), ".dat", 2), &code),
                                 disk_test::take(bp_disk_array_rename(from.c_str(), to.c_str(), ".dat", 2), &code)}) {
        EXPECT_NE(t.find("takes no change until it is opened again"), std::string::npos) << t;
        EXPECT_EQ(code, BP_ERROR_IO);
    }
    EXPECT_EQ(stat(from.c_str(), &sb), 0) << "the array is where it was";
    EXPECT_NE(stat(to.c_str(), &sb), 0);
    // Closing the fence ends the refusals, so the cases below start unfenced.
    ml_fence_close(pool);

    // fences says whether the failed rename must leave the pool fenced.
    struct Case {
        int number;
        int32_t code;
        bool fences;
    } cases[] = {{EIO, BP_ERROR_IO, true}, {ENOSPC, BP_ERROR_DISK_FULL, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(strerror(c.number));
        // A new fence for this case, so one left by the previous case cannot decide the result.
        pool = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
        test_failure_points::arm("ARRAY_FILE_RENAME", 1, c.number);
        const std::string t = disk_test::take(bp_disk_array_rename(from.c_str(), to.c_str(), ".dat", 2), &code);
        test_failure_points::disarm();
        EXPECT_EQ(code, c.code) << t;
        EXPECT_EQ(ml_fence_is_fenced(pool), c.fences);
        if (c.fences) {
            // The cause must keep the text of the injected error number and not a general failure.
            EXPECT_NE(ml_fence_cause(pool).find(strerror(c.number)), std::string::npos) << ml_fence_cause(pool);
            int32_t refused = 0;
            // Nothing is armed any more, so this removal is refused by the fence that the rename
            // set.
            disk_test::take(bp_disk_array_delete(st, log, from.c_str(), ".dat", 2), &refused);
            EXPECT_EQ(refused, BP_ERROR_IO);
        }
        ml_fence_close(pool);
    }
    // Neither failed rename moved the array, so it can still be removed from its old place.
    EXPECT_EQ(stat(from.c_str(), &sb), 0);
    ASSERT_OK(bp_disk_array_delete(st, log, from.c_str(), ".dat", 2));
    EXPECT_NE(stat(from.c_str(), &sb), 0);
}

}  // namespace
