// The record of repairs no verify has told yet, on disk: counts added by one
// process are taken by another, once; files of every shape (missing, older
// or newer, damaged) read as their counts or as nothing untold; a write that
// fails keeps its count for the next, and a take whose write fails takes
// nothing; a kill at any step of a write leaves
// the old counts or the new.
#include "blockpool/store/base/bp_untold_repairs.h"

#include <errno.h>

#include "blockpool/core/bp_admin_test_util.h"
#include "common/runtime/test_capture.h"

namespace {

using bp_admin_test::take;

class UntoldRepairs : public bp_admin_test::AdminTest {
protected:
    void SetUp() override {
        AdminTest::SetUp();
        mkdirs("admin");
        file = bp_untold_repairs_path(dir);
    }
    // Both kinds, each taken.
    std::vector<uint64_t> take_counts() {
        const uint64_t blob = bp_untold_repairs_take(file, true, BP_UNTOLD_BLOB_SUB_TREES, log);
        return {blob, bp_untold_repairs_take(file, true, BP_UNTOLD_CLUSTER_HEADERS, log)};
    }
    void add(uint32_t kind, uint64_t n) { bp_untold_repairs_add(file, true, kind, n, log); }
    std::string file;
};

TEST_F(UntoldRepairs, CountsAddedByOneProcessAreTakenByTheNextOnce) {
    EXPECT_EQ(take_counts(), (std::vector<uint64_t>{0, 0}));  // a pool without the record
    EXPECT_FALSE(logged("unreadable"));
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        bp_untold_repairs_add(file, true, BP_UNTOLD_BLOB_SUB_TREES, 1, nullptr);
        bp_untold_repairs_add(file, true, BP_UNTOLD_CLUSTER_HEADERS, 6, nullptr);
        bp_untold_repairs_add(file, true, BP_UNTOLD_BLOB_SUB_TREES, 2, nullptr);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Each kind is taken alone: the other stays untold.
    EXPECT_EQ(bp_untold_repairs_take(file, true, BP_UNTOLD_CLUSTER_HEADERS, log), 6u);
    EXPECT_EQ(take_counts(), (std::vector<uint64_t>{3, 0}));
    EXPECT_EQ(take_counts(), (std::vector<uint64_t>{0, 0}));
    // Counts kept in memory alone (no pool file) are taken the same way.
    bp_untold_repairs_add(dir + "blobs/", false, BP_UNTOLD_BLOB_SUB_TREES, 2, log);
    EXPECT_EQ(bp_untold_repairs_take(dir + "blobs/", false, BP_UNTOLD_BLOB_SUB_TREES, log), 2u);
    EXPECT_EQ(bp_untold_repairs_take(dir + "blobs/", false, BP_UNTOLD_BLOB_SUB_TREES, log), 0u);
    // Two kinds: 36 bytes.
    EXPECT_EQ(test_capture::slurp(file).size(), 36u);
}

TEST_F(UntoldRepairs, FilesOfEachShapeReadAsTheirCountsOrAsNothing) {
    auto image = [](const std::vector<uint64_t> &counts) {
        const std::vector<uint8_t> b = bp_untold_repairs_image(counts);
        return std::string(b.begin(), b.end());
    };
    std::string bad_sum = image({4, 5});
    bad_sum[6] ^= 1;
    std::string too_many = image({4, 5});
    too_many[0] = 65;
    std::string none = image({4, 5});
    none[0] = 0;
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<uint64_t> taken;
        bool unreadable;
        std::vector<uint64_t> left;  // in the file after the take
    } cases[] = {
        {"ours", image({4, 5}), {4, 5}, false, {0, 0}},
        {"a newer program's third kind stays", image({4, 5, 9}), {4, 5}, false, {0, 0, 9}},
        {"checksum mismatch", bad_sum, {0, 0}, true, {}},
        {"count above 64", too_many, {0, 0}, true, {}},
        {"count 0", none, {0, 0}, true, {}},
        {"cut short", image({4, 5}).substr(0, 30), {0, 0}, true, {}},
        {"empty", "", {0, 0}, true, {}},
        {"too long", image({4, 5}) + "x", {0, 0}, true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        test_capture::spit(file, c.bytes);
        EXPECT_EQ(take_counts(), c.taken);
        EXPECT_EQ(logged("is unreadable"), c.unreadable);
        std::vector<uint64_t> left;
        const std::string after = test_capture::slurp(file);
        if (!c.left.empty()) {
            EXPECT_EQ(take(bp_untold_repairs_parse(reinterpret_cast<const uint8_t *>(after.data()), after.size(),
                                                   &left)),
                      "");
            EXPECT_EQ(left, c.left);
        }
        // Whatever it held, the record counts again.
        add(BP_UNTOLD_CLUSTER_HEADERS, 1);
        EXPECT_EQ(take_counts(), (std::vector<uint64_t>{0, 1}));
    }
}

TEST_F(UntoldRepairs, AFailedWriteKeepsItsCountForTheNext) {
    add(BP_UNTOLD_BLOB_SUB_TREES, 1);
    for (const char *point : {"ADMIN_FILE_WRITE", "ADMIN_FILE_SYNC", "ADMIN_FILE_RENAME"}) {
        SCOPED_TRACE(point);
        lines.clear();
        test_failure_points::arm(point, 1, ENOSPC);
        add(BP_UNTOLD_BLOB_SUB_TREES, 1);
        test_failure_points::disarm();
        EXPECT_TRUE(logged("could not be written")) << point;
    }
    add(BP_UNTOLD_CLUSTER_HEADERS, 1);
    EXPECT_EQ(take_counts(), (std::vector<uint64_t>{4, 1}));
}

// A take whose write fails takes nothing: the count (in the file, and one
// an earlier failed write kept in memory) stays whole for the next take,
// which hands it out once.
TEST_F(UntoldRepairs, ATakeWhoseWriteFailsTakesNothingAndTheCountIsToldOnce) {
    for (const char *point : {"ADMIN_FILE_WRITE", "ADMIN_FILE_SYNC", "ADMIN_FILE_RENAME"}) {
        SCOPED_TRACE(point);
        add(BP_UNTOLD_BLOB_SUB_TREES, 2);
        add(BP_UNTOLD_CLUSTER_HEADERS, 1);
        test_failure_points::arm(point, 1, ENOSPC);
        add(BP_UNTOLD_BLOB_SUB_TREES, 1);  // kept in memory
        test_failure_points::disarm();
        test_failure_points::arm(point, 1, ENOSPC);
        EXPECT_EQ(bp_untold_repairs_take(file, true, BP_UNTOLD_BLOB_SUB_TREES, log), 0u);
        test_failure_points::disarm();
        EXPECT_EQ(take_counts(), (std::vector<uint64_t>{3, 1}));
        EXPECT_EQ(take_counts(), (std::vector<uint64_t>{0, 0}));
    }
}

TEST_F(UntoldRepairs, AWriteKilledAtAnyStepLeavesTheOldCountsOrTheNew) {
    for (const bp_admin_test::CrashPoint &point : bp_admin_test::crash_points()) {
        SCOPED_TRACE(std::string(point.name) + " " + std::to_string(point.value));
        add(BP_UNTOLD_BLOB_SUB_TREES, 2);
        ASSERT_TRUE(bp_admin_test::run_killed(point, 1, [&] {
            bp_untold_repairs_add(file, true, BP_UNTOLD_BLOB_SUB_TREES, 1, nullptr);
        }));
        const std::vector<uint64_t> counts = take_counts();
        EXPECT_TRUE(counts == (std::vector<uint64_t>{2, 0}) || counts == (std::vector<uint64_t>{3, 0}))
            << counts[0] << " " << counts[1];
        EXPECT_FALSE(logged("is unreadable"));
    }
}

}  // namespace
