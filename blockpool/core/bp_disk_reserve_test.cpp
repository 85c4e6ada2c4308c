// The disk reserve on a small file system filled for real (a tmpfs; skipped
// where it cannot be mounted): made whole while there is room, released
// for a maintenance when the disk is short, stores refused while it is not
// whole, made again once the room is back, never kept part-made.
#include "blockpool/core/bp_disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/test_capture.h"

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

uint64_t held(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

uint64_t free_room(const std::string &dir) {
    struct statvfs v;
    return statvfs(dir.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
}

// Writes up to `bytes` to a new file at path (all the room there is when
// the disk has less); the bytes written.
uint64_t fill(const std::string &path, uint64_t bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const std::vector<char> block(65536, 'x');
    uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n = write(fd, block.data(), size_t(std::min<uint64_t>(block.size(), bytes - done)));
        if (n <= 0) break;
        done += uint64_t(n);
    }
    close(fd);
    return done;
}

class DiskReserve : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        if (!fs_.why_not.empty()) GTEST_SKIP() << "no small file system: " << fs_.why_not;
        dir_ = fs_.dir + "/pool/";
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir_ + "admin").c_str(), 0700), 0);
        pool_ = bp_blockpool_create(dir_.c_str());
        // As an open leaves it before it first makes the file.
        pool_->reserve = bp_disk_reserve_size(3 * kMiB);
        pool_->reserve_short.store(true);
        file_ = bp_blockpool_disk_reserve_path(dir_.c_str());
    }
    void TearDown() override {
        if (pool_ != nullptr) bp_blockpool_destroy(pool_);
        BankTest::TearDown();
    }
    // The store's check: "" or the refusal's code and text.
    std::string check() {
        int32_t code = 0;
        std::string t = disk_test::take(bp_disk_reserve_check(pool_, nullptr), &code);
        return t.empty() ? t : std::to_string(code) + " " + t;
    }

    disk_test::SmallTmpfs fs_{24 * kMiB};
    std::string dir_, file_;
    bp_blockpool_t *pool_ = nullptr;
};

// The report's wording: out of room (less free room than the reserve, or
// the reserve not whole) says so and what gives room back.
TEST(DiskReserveText, SaysWhenThePoolIsOutOfRoomAndWhatGivesItBack) {
    const struct {
        uint64_t free_room;
        bool whole;
        const char *text;
    } cases[] = {
        {20 * kMiB, true, "20971520 bytes free; its disk reserve of 12582912 bytes for deleting and compacting held"},
        {kMiB, true,
         "out of room: 1048576 bytes free; its disk reserve of 12582912 bytes for deleting and compacting held; "
         "deleting pieces and compacting gives room back"},
        {20 * kMiB, false,
         "out of room: 20971520 bytes free; its disk reserve of 12582912 bytes for deleting and compacting not whole "
         "(stores are refused until it is); deleting pieces and compacting gives room back"},
    };
    for (const auto &c : cases) {
        bp_disk_reserve_state_t s;
        s.size = 12 * kMiB;
        s.free_room = c.free_room;
        s.whole = c.whole;
        EXPECT_EQ(bp_disk_reserve_text(s), c.text);
    }
}

TEST_F(DiskReserve, IsSizedByTheClusterBody) {
    EXPECT_EQ(bp_disk_reserve_size(8 * kMiB), 12 * kMiB);
    EXPECT_EQ(bp_disk_reserve_size(kMiB), 5 * kMiB);
}

// Room for the reserve: the first check makes it whole and lets the store
// go; a maintenance on a disk with room keeps it.
TEST_F(DiskReserve, MadeWholeWhileThereIsRoomAndKeptByAMaintenanceThatHasRoom) {
    EXPECT_EQ(check(), "");
    EXPECT_GE(held(file_), pool_->reserve);
    bp_disk_reserve_take(pool_, nullptr);
    EXPECT_GE(held(file_), pool_->reserve);
    EXPECT_EQ(check(), "");
    bp_disk_reserve_give(pool_, nullptr);
    EXPECT_GE(held(file_), pool_->reserve);
    bp_disk_reserve_state_t state;
    bp_disk_reserve_state(pool_, &state);
    EXPECT_TRUE(state.whole);
    EXPECT_EQ(state.size, pool_->reserve);
    EXPECT_EQ(state.holders, 0u);
}

// The disk filled to the last block with the reserve whole: a maintenance
// gets the reserve's room (its own writes fit) while stores are refused
// as a full disk; given back on a disk still short, the reserve is not
// kept part-made (its room stays free) and stores stay refused until the
// room is back, when a store's check makes it whole again.
TEST_F(DiskReserve, ReleasedForAMaintenanceOnAFullDiskAndMadeAgainOnceThereIsRoom) {
    ASSERT_TRUE(bp_disk_reserve_make(pool_, nullptr));
    const std::string filler = fs_.dir + "/filler";
    fill(filler, 1024 * kMiB);
    ASSERT_LT(free_room(fs_.dir), 64 * 1024u);
    // Without the reserve's room a maintenance's write finds none.
    EXPECT_LT(fill(fs_.dir + "/without", 2 * kMiB), 2 * kMiB);
    ASSERT_EQ(unlink((fs_.dir + "/without").c_str()), 0);

    bp_disk_reserve_take(pool_, nullptr);
    EXPECT_EQ(held(file_), 0u);
    EXPECT_GE(free_room(fs_.dir), pool_->reserve);
    const std::string refused = check();
    EXPECT_EQ(refused.rfind(std::to_string(BP_ERROR_DISK_FULL) + " ", 0), 0u) << refused;
    EXPECT_NE(refused.find("disk reserve"), std::string::npos) << refused;
    // The maintenance's own writes (a journal, a compacted cluster body).
    const std::string work = fs_.dir + "/work";
    EXPECT_EQ(fill(work, 2 * kMiB), 2 * kMiB);
    bp_disk_reserve_give(pool_, nullptr);
    EXPECT_EQ(held(file_), 0u);
    EXPECT_GE(free_room(fs_.dir), pool_->reserve - 2 * kMiB - 64 * 1024);
    EXPECT_NE(check(), "");
    EXPECT_EQ(held(file_), 0u);

    // Room back (what the maintenance gave back): made whole by the check.
    ASSERT_EQ(unlink(work.c_str()), 0);
    EXPECT_EQ(check(), "");
    EXPECT_GE(held(file_), pool_->reserve);
    // Nothing outside the pool was taken.
    EXPECT_GT(held(filler), 0u);
}

// Two maintenance runs at once: the reserve is made again only when the
// last one ends; stores are refused until then.
TEST_F(DiskReserve, MadeAgainWhenTheLastMaintenanceEnds) {
    ASSERT_TRUE(bp_disk_reserve_make(pool_, nullptr));
    fill(fs_.dir + "/filler", 1024 * kMiB);
    bp_disk_reserve_take(pool_, nullptr);
    bp_disk_reserve_take(pool_, nullptr);
    EXPECT_EQ(held(file_), 0u);
    bp_disk_reserve_give(pool_, nullptr);
    EXPECT_EQ(held(file_), 0u);
    EXPECT_NE(check(), "");
    EXPECT_EQ(held(file_), 0u);
    bp_disk_reserve_give(pool_, nullptr);
    EXPECT_GE(held(file_), pool_->reserve);
    EXPECT_EQ(check(), "");
}

}  // namespace
