// The record of clusters to recount: adds gather in it across reads and
// past the slot's limit turn into "every cluster"; a clear leaves what was
// added after the record it saw; a damaged slot falls back to the other;
// and a process killed at any call of an add or a clear (or tearing its
// write) leaves the record before or after it, never a third; a fenced
// pool's record takes no change.
#include "blockpool/store/blob/bp_remnant_clusters.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/disk/disk_test_util.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

std::string text_of(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    return t;
}

class RemnantClusters : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        dir_ = test_tmp::make_dir("bp_remnant_clusters_");
        ASSERT_FALSE(dir_.empty());
        std::filesystem::create_directory(dir_ + "/blobs");
        path_ = bp_remnant_clusters_path((dir_ + "/").c_str());
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        BankTest::TearDown();
    }
    bp_remnant_clusters_t read() {
        bp_remnant_clusters_t r;
        EXPECT_EQ(text_of(bp_remnant_clusters_read(path_, &r)), "");
        return r;
    }
    std::string dir_, path_;
};

TEST_F(RemnantClusters, AddsGatherAndAClearKeepsOnlyLaterAdds) {
    // No file yet: nothing to recount, and an add needs the file.
    EXPECT_TRUE(read().empty());
    EXPECT_NE(text_of(bp_remnant_clusters_add(path_, {4})), "");
    ASSERT_EQ(text_of(bp_remnant_clusters_prepare(path_)), "");
    EXPECT_EQ(std::filesystem::file_size(path_), 2 * BP_REMNANT_CLUSTERS_SLOT);
    EXPECT_TRUE(read().empty());
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {9, 4, 0, 4})), "");
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {2, 9})), "");
    const bp_remnant_clusters_t seen = read();
    EXPECT_EQ(seen.clusters, (std::vector<uint32_t>{2, 4, 9}));
    EXPECT_FALSE(seen.every);
    // A prepare of a made file leaves the record.
    ASSERT_EQ(text_of(bp_remnant_clusters_prepare(path_)), "");
    EXPECT_EQ(read().clusters, seen.clusters);
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {7})), "");
    ASSERT_EQ(text_of(bp_remnant_clusters_clear(path_, seen)), "");
    EXPECT_EQ(read().clusters, (std::vector<uint32_t>{7}));
    ASSERT_EQ(text_of(bp_remnant_clusters_clear(path_, read())), "");
    EXPECT_TRUE(read().empty());
    // More clusters than a slot lists: every cluster is recounted.
    std::vector<uint32_t> many;
    for (uint32_t n = 1; n <= BP_REMNANT_CLUSTERS_LISTED + 1; n++) many.push_back(n);
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, many)), "");
    EXPECT_TRUE(read().every);
    EXPECT_TRUE(read().clusters.empty());
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {3})), "");
    EXPECT_TRUE(read().every);
    ASSERT_EQ(text_of(bp_remnant_clusters_clear(path_, read())), "");
    EXPECT_TRUE(read().empty());
}

// Once another file of the pool failed, the record takes no change (an add,
// a clear, a new file) until the pool is opened again: each is refused
// naming that failure, and the record stays as it was.
TEST_F(RemnantClusters, AFencedPoolsRecordTakesNoChange) {
    ASSERT_EQ(text_of(bp_remnant_clusters_prepare(path_)), "");
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {4, 9})), "");
    ml_fence *fence = ml_fence_open(dir_.c_str(), nullptr, nullptr);
    const std::string other = dir_ + "/clusters/0001.dat";
    ml_fence_failed(other.c_str(), "fdatasync", EIO);
    for (const char *what : {"add", "clear", "prepare"}) {
        if (what[0] == 'p') std::filesystem::remove(path_);
        const std::string t = text_of(what[0] == 'a'   ? bp_remnant_clusters_add(path_, {5})
                                      : what[0] == 'c' ? bp_remnant_clusters_clear(path_, read())
                                                       : bp_remnant_clusters_prepare(path_));
        EXPECT_NE(t.find(other), std::string::npos) << what << ": " << t;
        if (what[0] != 'p') EXPECT_EQ(read().clusters, (std::vector<uint32_t>{4, 9})) << what;
    }
    EXPECT_FALSE(std::filesystem::exists(path_));
    ml_fence_close(fence);
    EXPECT_EQ(text_of(bp_remnant_clusters_prepare(path_)), "");
}

// Images as the disk may hold them: the newer valid slot wins, a slot that
// fails its check (a flipped byte, a count past the limit, clusters out of
// order) is passed over, and nothing valid is the empty record.
TEST(RemnantClustersDecode, TheNewerValidSlotIsTheRecord) {
    auto slot = [](uint64_t sequence, std::vector<uint32_t> clusters) {
        bp_remnant_clusters_t r;
        r.sequence = sequence;
        r.clusters = std::move(clusters);
        std::vector<uint8_t> s(BP_REMNANT_CLUSTERS_SLOT);
        bp_remnant_clusters_encode(r, s.data());
        return s;
    };
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> flipped = slot(9, {5});
    flipped[24] ^= 1;
    std::vector<uint8_t> disordered = slot(8, {6, 5});
    struct Case {
        const char *what;
        std::vector<uint8_t> image;
        uint64_t sequence;
        std::vector<uint32_t> clusters;
    };
    const Case cases[] = {
        {"both valid, the second newer", join(slot(3, {1}), slot(4, {2})), 4, {2}},
        {"both valid, the first newer", join(slot(7, {1}), slot(4, {2})), 7, {1}},
        {"the newer damaged", join(flipped, slot(4, {2})), 4, {2}},
        {"the newer out of order", join(slot(3, {1}), disordered), 3, {1}},
        {"one slot only", slot(5, {8, 9}), 5, {8, 9}},
        {"all zero", std::vector<uint8_t>(2 * BP_REMNANT_CLUSTERS_SLOT), 0, {}},
        {"too short for a slot", std::vector<uint8_t>(100, 0x55), 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const bp_remnant_clusters_t r = bp_remnant_clusters_decode(c.image.data(), c.image.size());
        EXPECT_EQ(r.sequence, c.sequence);
        EXPECT_EQ(r.clusters, c.clusters);
        EXPECT_FALSE(r.every);
    }
    // A count past the limit is refused, whatever its check.
    std::vector<uint8_t> counted = slot(2, {1});
    counted[20] = 0xFF;
    counted[21] = 0xFF;
    EXPECT_EQ(bp_remnant_clusters_decode(counted.data(), counted.size()).sequence, 0u);
}

// An add and a clear, killed before each of their calls and tearing each
// write: the record read afterwards is the one before the step or the one
// after it.
TEST_F(RemnantClusters, AKilledWriteLeavesTheRecordBeforeOrAfter) {
    ASSERT_EQ(text_of(bp_remnant_clusters_prepare(path_)), "");
    ASSERT_EQ(text_of(bp_remnant_clusters_add(path_, {5})), "");
    const std::string saved = dir_ + "/saved";
    std::filesystem::copy_file(path_, saved);
    // Reports: 1 the add done, 2 the clear done.
    auto work = [&](const disk_test::Report &report) {
        if (!text_of(bp_remnant_clusters_add(path_, {3, 8})).empty()) _exit(2);
        report(1);
        bp_remnant_clusters_t seen;
        if (!text_of(bp_remnant_clusters_read(path_, &seen)).empty()) _exit(3);
        if (!text_of(bp_remnant_clusters_clear(path_, seen)).empty()) _exit(4);
        report(2);
    };
    const disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2}));
    ASSERT_GE(full.calls, 4u);
    const std::vector<std::vector<uint32_t>> states = {{5}, {3, 5, 8}, {}};
    for (const disk_test::KillPoint &point : disk_test::kill_points(full)) {
        SCOPED_TRACE("killed at " + std::to_string(point.at) + (point.tear ? " (torn)" : ""));
        std::filesystem::copy_file(saved, path_, std::filesystem::copy_options::overwrite_existing);
        const disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed) << run.exit_code;
        const size_t done = run.reports.empty() ? 0 : run.reports.back();
        const std::vector<uint32_t> now = read().clusters;
        // Before the step under way, or after it.
        EXPECT_TRUE(now == states[done] || now == states[done + 1]) << done << " " << now.size();
    }
}

}  // namespace
