// Disk bitmaps: run geometry, growth on read, damaged runs and counts
// files, the counts invalidation that makes a crash rebuild them, a failed
// open that leaves the counts to be rebuilt, a child killed at every write,
// sync and truncation of a workload (and torn in its multi-unit writes),
// renames; a failed write, sync or truncation kept by the bitmap (no later
// sync answered as success) and fencing its folder, then power cuts.
#include "common/disk/ml_disk_bitmap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/containers/ml_bitmap.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_failure_points.h"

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

// An open whose count rebuild fails (here: resetting a damaged run cannot
// be written) used to close the bitmap, which wrote the counts gathered so
// far with a valid digest; the next open trusted them and reported 0 for
// runs with bits set. Now the failed open leaves the counts file invalid
// and the next open rebuilds every count. Both the counts file that was
// damaged and one that was missing (made new by the open) are covered.
TEST_F(DiskBitmapTest, FailedOpenLeavesTheCountsToBeRebuilt) {
    for (bool missing : {false, true}) {
        const std::string name = missing ? "fo_missing" : "fo_damaged";
        ml_disk_bitmap *b = open(name, 64);
        ml_bitmap *bits = ml_bitmap_create(64);
        uint64_t grown = 0;
        const uint64_t set[] = {5, 17, 0, 40};
        for (uint64_t r = 0; r < 4; r++) {
            ml_bitmap_clear_all(bits);
            if (set[r] != 0) ml_bitmap_set_range(bits, 0, set[r]);
            ASSERT_OK(ml_disk_bitmap_write_run(b, bits, r, nullptr, &grown));
        }
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        // Run 2 (no bits) damaged; the counts damaged or gone.
        std::string runs = slurp(tmp.path(name + ".dat"));
        runs[2 * 24 + 3] ^= 1;
        spit(tmp.path(name + ".dat"), runs);
        if (missing) {
            ASSERT_EQ(unlink(tmp.path(name + "_counts.dat").c_str()), 0);
        } else {
            std::string counts = slurp(tmp.path(name + "_counts.dat"));
            counts[0] ^= 1;
            spit(tmp.path(name + "_counts.dat"), counts);
        }
        // The rebuild reads runs 0 and 1, then cannot reset run 2.
        ml_array_file_set_fault([](const char *op, const char *path) {
            return strcmp(op, "write") == 0 && strstr(path, "_counts") == nullptr ? EIO : 0;
        });
        ml_disk_bitmap *failed = nullptr;
        bool c = false, t = false;
        uint64_t n = 0;
        EXPECT_NE(take(ml_disk_bitmap_open(tmp.path(name).c_str(), 64, false, false, nullptr,
                                           nullptr, &failed, &c, &t, &n)),
                  "");
        ml_array_file_set_fault(nullptr);
        EXPECT_EQ(failed, nullptr);
        b = open(name, 64);
        ASSERT_NE(b, nullptr);
        const uint64_t want[] = {5, 17, 0, 40};
        for (uint64_t r = 0; r < 4; r++)
            EXPECT_EQ(ml_disk_bitmap_get_run_population(b, r), want[r]) << name << " run " << r;
        ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 3, nullptr, nullptr, &grown));
        EXPECT_EQ(ml_bitmap_count_set(bits), 40u);
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        ml_bitmap_destroy(bits);
    }
}

// A child runs a workload (an open that rebuilds the counts, run writes
// that grow the file, reads beyond the end, flush, sync, close) and is
// killed before each of its writes, syncs and truncations in turn, or in
// the middle of each write of two or more units. The next open succeeds;
// every run reads as the model after the steps that returned, the one
// interrupted as before or after; every population equals the bits of its
// run; the bitmap goes on working.
namespace crash {

struct step {
    uint32_t kind;  // 0 write, 1 read (grows), 2 flush, 3 sync
    uint64_t run;
    uint32_t seed;
};
using runs_model = std::vector<std::vector<uint8_t>>;  // run bytes, 8 each

std::vector<step> plan(uint32_t n) {
    std::mt19937 rng(9);
    std::vector<step> out;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t r = rng() % 100;
        step s{r < 70 ? 0u : r < 80 ? 1u : r < 90 ? 2u : 3u, rng() % 24, static_cast<uint32_t>(rng())};
        out.push_back(s);
    }
    return out;
}

std::vector<uint8_t> bytes_of(uint32_t seed) {
    std::vector<uint8_t> b(8);
    std::mt19937 rng(seed);
    for (auto &x : b) x = static_cast<uint8_t>(rng() & rng());
    return b;
}

// Runs u .. end - 1 come into being with no bits set.
void apply(runs_model &m, const step &s) {
    if (s.kind == 0) {
        if (m.size() < s.run) m.resize(s.run, std::vector<uint8_t>(8, 0));
        if (m.size() == s.run) m.push_back({});
        m[s.run] = bytes_of(s.seed);
    } else if (s.kind == 1 && m.size() <= s.run) {
        m.resize(s.run + 1, std::vector<uint8_t>(8, 0));
    }
}

ml_error_stack *run(ml_disk_bitmap *b, ml_bitmap *bits, const step &s) {
    uint64_t grown = 0;
    if (s.kind == 0) {
        ml_bitmap_load_bytes(bits, bytes_of(s.seed).data(), 8);
        return ml_disk_bitmap_write_run(b, bits, s.run, nullptr, &grown);
    }
    if (s.kind == 1) return ml_disk_bitmap_read_run(b, bits, s.run, nullptr, nullptr, &grown);
    if (s.kind == 2) return ml_disk_bitmap_flush(b, nullptr, nullptr);
    return ml_disk_bitmap_sync(b, nullptr, nullptr);
}

}  // namespace crash

TEST_F(DiskBitmapTest, KilledAtEveryWriteSyncAndTruncation) {
    const uint32_t steps = disk_test::full_kill_loop() ? 120 : 36;
    const std::vector<crash::step> plan = crash::plan(steps);
    crash::runs_model base;
    const std::string seed = tmp.path("seed");
    {
        ml_disk_bitmap *b = open("seed", 64);
        ml_bitmap *bits = ml_bitmap_create(64);
        for (uint32_t i = 0; i < 6; i++) {
            crash::step s{0, i * 2, 1000 + i};
            ASSERT_OK(crash::run(b, bits, s));
            crash::apply(base, s);
        }
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        ml_bitmap_destroy(bits);
        // A damaged counts file: the workload's open rebuilds and writes it.
        std::string counts = slurp(seed + "_counts.dat");
        counts[3] ^= 0x10;
        spit(seed + "_counts.dat", counts);
    }
    const std::string name = tmp.path("k");
    auto fresh = [&] {
        spit(name + ".dat", slurp(seed + ".dat"));
        spit(name + "_counts.dat", slurp(seed + "_counts.dat"));
    };
    auto work = [&](const disk_test::Report &report) {
        ml_disk_bitmap *b = nullptr;
        bool c = false, t = false;
        uint64_t n = 0;
        if (ml_disk_bitmap_open(name.c_str(), 64, false, false, nullptr, nullptr, &b, &c, &t,
                                &n) != nullptr)
            _exit(2);
        report(0);
        ml_bitmap *bits = ml_bitmap_create(64);
        for (uint32_t i = 0; i < plan.size(); i++) {
            if (crash::run(b, bits, plan[i]) != nullptr) _exit(3);
            report(i + 1);
        }
        if (ml_disk_bitmap_close(b, nullptr, nullptr) != nullptr) _exit(4);
        report(plan.size() + 1);
    };
    fresh();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), plan.size() + 2);
    ASSERT_GT(full.tearable.size(), 0u);
    ml_bitmap *bits = ml_bitmap_create(64);
    for (const disk_test::KillPoint &p : disk_test::kill_points(full)) {
        fresh();
        disk_test::KillRun got = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(got.killed) << p.at;
        // Steps done: the open is report 0, step i is report i + 1.
        const size_t done = got.reports.empty() ? 0 : got.reports.back() + 0;
        crash::runs_model before = base;
        for (size_t i = 0; i < done && i < plan.size(); i++) crash::apply(before, plan[i]);
        crash::runs_model after = before;
        const bool in_step = !got.reports.empty() && done < plan.size();
        if (in_step) crash::apply(after, plan[done]);
        const std::string where = "point " + std::to_string(p.at) + (p.tear ? " torn" : "");
        ml_disk_bitmap *b = open("k", 64);
        ASSERT_NE(b, nullptr) << where;
        const uint64_t stored = ml_disk_bitmap_get_stored_run_count(b, nullptr);
        // A write beyond the end makes the runs before it one at a time:
        // each of them new (no bits) whether or not the step finished.
        EXPECT_GE(stored, before.size()) << where;
        EXPECT_LE(stored, std::max(before.size(), after.size())) << where;
        for (uint64_t r = 0; r < stored; r++) {
            uint64_t grown = 0;
            ASSERT_OK(ml_disk_bitmap_read_run(b, bits, r, nullptr, nullptr, &grown));
            std::vector<uint8_t> now(8);
            ml_bitmap_store_bytes(bits, now.data(), 8);
            const bool old_ok = r < before.size() ? now == before[r] : now == std::vector<uint8_t>(8, 0);
            const bool new_ok = r < after.size() && now == after[r];
            EXPECT_TRUE(old_ok || new_ok) << where << " run " << r;
            EXPECT_EQ(ml_disk_bitmap_get_run_population(b, r), ml_bitmap_count_set(bits))
                << where << " run " << r;
        }
        // It goes on working: a write, a close, and the counts stay right.
        crash::step more{0, stored + 1, 77};
        ASSERT_OK(crash::run(b, bits, more));
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        b = open("k", 64);
        ASSERT_NE(b, nullptr) << where;
        EXPECT_EQ(ml_disk_bitmap_get_run_population(b, stored + 1),
                  ml_bitmap_count_set(bits)) << where;
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
        if (HasFailure()) break;
    }
    ml_bitmap_destroy(bits);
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

// A failed write or sync of either file of a bitmap: the call fails, and
// every later flush, sync, run write and the close answer that first
// failure (what it made durable is unknown); a run still reads. A run
// write refused for space is not kept: the bitmap goes on. With a
// domain open over the folder, the failure fences it: a write of another
// bitmap's file there is refused naming the first failure. The failures of
// the runs file are reported to the fences by the array file's layer (the
// counts file's by the bitmap): the domain is checked for the latter here.
TEST_F(DiskBitmapTest, AFailedWriteOrSyncAnswersEveryLaterSyncAndFencesTheFolder) {
    enum Op { WRITE_RUN, FLUSH, SYNC };
    struct Case {
        const char *what;
        const char *point;
        Op op;
        bool counts;  // a call on the counts file (reported by the bitmap)
    };
    const Case cases[] = {
        {"the counts file's sync", "DISK_BITMAP_SYNC", SYNC, true},
        {"the counts file's write in a flush", "DISK_BITMAP_WRITE", FLUSH, true},
        {"the counts file's invalidation before a run write", "DISK_BITMAP_WRITE", WRITE_RUN, true},
        {"the counts file's invalidation sync", "DISK_BITMAP_SYNC", WRITE_RUN, true},
        {"the runs file's write", "ARRAY_FILE_WRITE", WRITE_RUN, false},
        {"the runs file's sync", "ARRAY_FILE_SYNC", SYNC, false},
        {"the runs file's write refused for space", "ARRAY_FILE_WRITE", WRITE_RUN, false},
    };
    ml_bitmap *bits = ml_bitmap_create(64);
    uint64_t grown = 0;
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string a = "fa" + std::to_string(n), other = "fb" + std::to_string(n);
        n++;
        ml_fence *fence = ml_fence_open(tmp.dir.c_str(), nullptr, nullptr);
        ml_disk_bitmap *b = open(a, 64), *o = open(other, 64);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(o, nullptr);
        ml_bitmap_set_range(bits, 0, 5);
        for (ml_disk_bitmap *x : {b, o}) {
            ASSERT_OK(ml_disk_bitmap_write_run(x, bits, 0, nullptr, &grown));
            ASSERT_OK(ml_disk_bitmap_sync(x, nullptr, nullptr));
        }
        ml_bitmap_set_range(bits, 0, 9);
        if (c.op != WRITE_RUN) ASSERT_OK(ml_disk_bitmap_write_run(b, bits, 1, nullptr, &grown));
        const bool space = strstr(c.what, "for space") != nullptr;
        test_failure_points::arm(c.point, 1, space ? ENOSPC : EIO);
        const std::string first = take(c.op == WRITE_RUN ? ml_disk_bitmap_write_run(b, bits, 1, nullptr, &grown)
                                       : c.op == FLUSH   ? ml_disk_bitmap_flush(b, nullptr, nullptr)
                                                         : ml_disk_bitmap_sync(b, nullptr, nullptr));
        test_failure_points::disarm();
        EXPECT_NE(first, "");
        for (const char *later : {"flush", "sync", "write", "second sync"}) {
            const std::string t = take(later[0] == 'f'   ? ml_disk_bitmap_flush(b, nullptr, nullptr)
                                       : later[0] == 'w' ? ml_disk_bitmap_write_run(b, bits, 2, nullptr, &grown)
                                                         : ml_disk_bitmap_sync(b, nullptr, nullptr));
            if (space)
                EXPECT_EQ(t, "") << later;
            else
                EXPECT_NE(t.find("takes no change until it is opened again"), std::string::npos) << later << ": " << t;
        }
        ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 0, nullptr, nullptr, &grown));
        EXPECT_EQ(ml_bitmap_count_set(bits), 5u);
        if (c.counts) {
            EXPECT_TRUE(ml_fence_is_fenced(fence));
            EXPECT_NE(ml_fence_cause(fence).find(a + "_counts.dat"), std::string::npos) << ml_fence_cause(fence);
            ml_bitmap_set_range(bits, 0, 20);
            const std::string refused = take(ml_disk_bitmap_write_run(o, bits, 3, nullptr, &grown));
            EXPECT_NE(refused.find(a + "_counts.dat"), std::string::npos) << refused;
        }
        EXPECT_EQ(take(ml_disk_bitmap_close(b, nullptr, nullptr)).empty(), space);
        take(ml_disk_bitmap_close(o, nullptr, nullptr));
        ml_fence_close(fence);
        // Opened again, the bitmap reads as the disk holds it and works.
        b = open(a, 64);
        ASSERT_NE(b, nullptr);
        ASSERT_OK(ml_disk_bitmap_read_run(b, bits, 0, nullptr, nullptr, &grown));
        EXPECT_EQ(ml_bitmap_count_set(bits), 5u);
        EXPECT_EQ(ml_disk_bitmap_get_run_population(b, 0), 5u);
        ASSERT_OK(ml_disk_bitmap_write_run(b, bits, 4, nullptr, &grown));
        ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
    }
    ml_bitmap_destroy(bits);
}

// Power cuts after a failed sync of the counts file, in the model where
// the failed sync's pages never reach the disk: runs written, a sync whose
// counts sync fails, a later sync and the close (both refused). Every cut
// opens, each run reads as before or after its write, and every
// population equals its run's bits.
TEST_F(DiskBitmapTest, PowerCutsAfterAFailedSyncLeaveRunsOldOrNewAndCountsRight) {
    for (const char *point : {"DISK_BITMAP_SYNC", "ARRAY_FILE_SYNC"}) {
        SCOPED_TRACE(point);
        const std::string name = std::string("pc_") + point;
        ml_disk_bitmap *b = open(name, 64);
        ASSERT_NE(b, nullptr);
        ml_bitmap *bits = ml_bitmap_create(64);
        uint64_t grown = 0;
        for (uint64_t r = 0; r < 3; r++) {
            ml_bitmap_clear_all(bits);
            ml_bitmap_set_range(bits, 0, r + 1);
            ASSERT_OK(ml_disk_bitmap_write_run(b, bits, r, nullptr, &grown));
        }
        ASSERT_OK(ml_disk_bitmap_sync(b, nullptr, nullptr));
        disk_test::CallRecording rec(tmp.dir);
        for (uint64_t r = 1; r < 5; r++) {
            ml_bitmap_clear_all(bits);
            ml_bitmap_set_range(bits, 0, 10 + r);
            ASSERT_OK(ml_disk_bitmap_write_run(b, bits, r, nullptr, &grown));
        }
        test_failure_points::arm(point, 1, EIO);
        EXPECT_NE(take(ml_disk_bitmap_sync(b, nullptr, nullptr)), "");
        test_failure_points::disarm();
        EXPECT_NE(take(ml_disk_bitmap_sync(b, nullptr, nullptr)), "");
        EXPECT_NE(take(ml_disk_bitmap_close(b, nullptr, nullptr)), "");
        rec.stop();
        ASSERT_TRUE(rec.unsupported.empty()) << rec.unsupported.front();
        const std::string runs = tmp.path(name + ".dat"), counts = tmp.path(name + "_counts.dat");
        for (uint64_t cut = 0; cut <= rec.calls.size(); cut++) {
            const std::vector<disk_test::CallRecording::Image> images = rec.cut_images(cut, 32);
            for (size_t i = 0; i < images.size(); i++) {
                SCOPED_TRACE("cut after call " + std::to_string(cut) + " (" +
                             (cut == 0 ? std::string("none") : rec.name(cut - 1)) + ") image " + std::to_string(i));
                disk_test::write_image(images[i]);
                b = open(name, 64);
                ASSERT_NE(b, nullptr);
                const uint64_t stored = ml_disk_bitmap_get_stored_run_count(b, nullptr);
                EXPECT_GE(stored, 3u);
                for (uint64_t r = 0; r < stored; r++) {
                    ASSERT_OK(ml_disk_bitmap_read_run(b, bits, r, nullptr, nullptr, &grown));
                    const uint64_t set = ml_bitmap_count_set(bits);
                    const bool old_ok = r < 3 ? set == r + 1 : set == 0;
                    EXPECT_TRUE(old_ok || (r >= 1 && set == 10 + r)) << "run " << r << " has " << set;
                    EXPECT_EQ(ml_disk_bitmap_get_run_population(b, r), set) << "run " << r;
                }
                ASSERT_OK(ml_disk_bitmap_close(b, nullptr, nullptr));
                if (HasFailure()) return;
            }
        }
        ml_bitmap_destroy(bits);
    }
}

}  // namespace
