// The mount check: a file on its folder's mount is served and one on
// another mount is not, with statx and where statx is missing or refused
// (the failure point stands in for such a system): then the devices of stat
// tell a file bind-mounted from another file system, and cannot tell one
// bind-mounted from the folder's own; any other failure to look counts as
// apart. The bind mounts are made in a mount namespace of the test's own
// (root only; skipped otherwise).
#include "appliance/mount_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/ml_failure_point.h"
#include "common/runtime/test_tmp.h"

namespace appliance {
namespace {

// Every statx of the check fails with this (0: statx works).
std::atomic<int> g_statx_error{0};

bool statx_fails(uint64_t *value, const char *name) {
    if (strcmp(name, "MOUNT_STATX") != 0 || g_statx_error.load() == 0) return false;
    *value = uint64_t(g_statx_error.load());
    return true;
}

struct Statx {
    const char *what;
    int error;
    bool fallback;  // the devices of stat decide
} const kStatx[] = {
    {"statx", 0, false},
    {"statx missing", ENOSYS, true},
    {"statx refused", EPERM, true},
    {"statx failing otherwise", EACCES, false},
};

class MountCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir_removed_at_exit("mount_check_");
        ASSERT_FALSE(dir_.empty());
        ml_failure_point_set_handler(statx_fails);
    }
    void TearDown() override {
        g_statx_error = 0;
        ml_failure_point_reset_all();
    }
    // Whether name of dir (looked at by name, and open as the file itself)
    // is apart; both ways must agree.
    static bool apart(const std::string &dir, const char *name) {
        const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(d, 0) << dir;
        const bool by_name = mounted_apart(d, d, name);
        const int f = openat(d, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        EXPECT_GE(f, 0) << dir << "/" << name;
        const bool by_file = mounted_apart(d, f, "");
        close(f);
        close(d);
        EXPECT_EQ(by_name, by_file) << dir << "/" << name;
        return by_name;
    }
    std::string dir_;
};

TEST_F(MountCheck, AFileOfItsFoldersMountIsServedWithOrWithoutStatx) {
    std::ofstream(dir_ + "/f") << "x";
    for (const Statx &c : kStatx) {
        SCOPED_TRACE(c.what);
        g_statx_error = c.error;
        // Only a failure other than a missing or refused statx refuses it.
        EXPECT_EQ(apart(dir_, "f"), c.error == EACCES);
        // Another mount on another device is apart whichever way it is told.
        EXPECT_TRUE(apart("/", "proc"));
    }
}

// A file bind-mounted into the folder: from another file system (a tmpfs),
// told apart always; from the folder's own file system, told apart by
// statx only (the devices are the same).
TEST_F(MountCheck, AFileBindMountIsToldWhereItsDeviceOrMountShowsIt) {
    if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "private mounts: " << strerror(errno);
    const std::string share = dir_ + "/share", ram = dir_ + "/ram";
    ASSERT_EQ(mkdir(share.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(ram.c_str(), 0700), 0);
    if (mount("tmpfs", ram.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "tmpfs: " << strerror(errno);
    // The mounts go whatever the test's end (before its folder is removed).
    struct Unmount {
        std::vector<std::string> targets;
        ~Unmount() {
            for (auto it = targets.rbegin(); it != targets.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        }
    } unmount{{ram}};
    std::ofstream(ram + "/elsewhere") << "e";
    std::ofstream(dir_ + "/beside") << "b";
    for (const char *name : {"plain", "other_fs", "same_fs"}) std::ofstream(share + "/" + name) << "s";
    ASSERT_EQ(mount((ram + "/elsewhere").c_str(), (share + "/other_fs").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    unmount.targets.push_back(share + "/other_fs");
    ASSERT_EQ(mount((dir_ + "/beside").c_str(), (share + "/same_fs").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    unmount.targets.push_back(share + "/same_fs");
    for (const Statx &c : kStatx) {
        SCOPED_TRACE(c.what);
        g_statx_error = c.error;
        EXPECT_EQ(apart(share, "plain"), c.error == EACCES);
        EXPECT_TRUE(apart(share, "other_fs"));
        EXPECT_EQ(apart(share, "same_fs"), !c.fallback) << "a bind mount within the folder's file system";
    }
}

}  // namespace
}  // namespace appliance
