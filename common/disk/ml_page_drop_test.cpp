// Dropping cached pages: after the drop no page of a regular file under
// the folder (subfolders included) is resident, as mincore shows; a file
// reached only through a symbolic link under the folder keeps its pages; a
// pipe is passed over without blocking; a folder that cannot be opened is
// an error naming it.
#include "common/disk/ml_page_drop.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

namespace fs = std::filesystem;

// Writes n bytes to path, synced (its pages clean) and read back (cached).
void make_cached(const std::string &path, size_t n) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    std::vector<char> data(n, 'x');
    ASSERT_EQ(write(fd, data.data(), n), ssize_t(n));
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(pread(fd, data.data(), n, 0), ssize_t(n));
    close(fd);
}

// How many of the file's pages are resident (mincore over a mapping of it),
// and how many it has; -1 when that cannot be told.
int resident(const std::string &path, int *pages = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int n = -1;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        const size_t length = size_t(st.st_size);
        void *m = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
            const long page = sysconf(_SC_PAGESIZE);
            std::vector<unsigned char> in((length + size_t(page) - 1) / size_t(page));
            if (mincore(m, length, in.data()) == 0) {
                n = 0;
                for (unsigned char c : in) n += c & 1;
                if (pages != nullptr) *pages = int(in.size());
            }
            munmap(m, length);
        }
    }
    close(fd);
    return n;
}

// Whether the file system keeps its cached pages whatever is asked (a
// file system in memory: its pages are its only copy).
bool pages_stay(const std::string &dir) {
    struct statfs s;
    return statfs(dir.c_str(), &s) != 0 || s.f_type == TMPFS_MAGIC || s.f_type == RAMFS_MAGIC;
}

class PageDrop : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        dir_ = test_tmp::make_dir("ml_page_drop_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        BankTest::TearDown();
    }
    std::string dir_;
};

TEST_F(PageDrop, EveryRegularFileUnderTheFolderLosesItsCachedPagesAndNothingElse) {
    if (pages_stay(dir_)) GTEST_SKIP() << "the file system keeps its pages in memory: nothing to drop";
    const std::string pool = dir_ + "/pool";
    fs::create_directories(pool + "/index/sub");
    fs::create_directories(dir_ + "/outside");
    const std::vector<std::string> inside = {pool + "/settings", pool + "/index/a.dat", pool + "/index/sub/b.dat"};
    for (const std::string &f : inside) make_cached(f, 256 * 1024);
    // Reached only through links under the folder: not the store's.
    const std::string other = dir_ + "/outside/kept.dat", other_in_folder = dir_ + "/outside/deep.dat";
    make_cached(other, 256 * 1024);
    make_cached(other_in_folder, 256 * 1024);
    fs::create_symlink(other, pool + "/link.dat");
    fs::create_directory_symlink(dir_ + "/outside", pool + "/index/linked");
    ASSERT_EQ(mkfifo((pool + "/pipe").c_str(), 0600), 0);
    for (const std::string &f : inside) {
        int pages = 0;
        ASSERT_EQ(resident(f, &pages), pages) << f << " is cached before the drop";
    }
    ASSERT_GT(resident(other), 0);
    uint64_t files = 0;
    ml_error_stack *e = ml_page_drop_folder((pool + "/").c_str(), &files);
    EXPECT_EQ(e, nullptr) << (e != nullptr ? ml_error_stack_text(e, 1) : "");
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(files, inside.size());
    for (const std::string &f : inside) EXPECT_EQ(resident(f), 0) << f;
    int pages = 0;
    EXPECT_EQ(resident(other, &pages), pages) << "a link under the folder was followed";
    EXPECT_EQ(resident(other_in_folder, &pages), pages) << "a linked folder was walked";
}

// The file kept out of the walk is never opened: a record lock this
// process holds on it stays (a descriptor of it opened and closed by the
// walk lets go of the lock, as the walk without keep shows).
TEST_F(PageDrop, TheFileKeptOutOfTheWalkKeepsTheLockThisProcessHolds) {
    const std::string pool = dir_ + "/pool";
    fs::create_directories(pool + "/admin");
    const std::string lock = pool + "/admin/lock.txt";
    make_cached(lock, 16);
    make_cached(pool + "/admin/settings", 4096);
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &l), 0);
    ASSERT_TRUE(disk_test::locked_by_this_process(lock));
    uint64_t files = 0;
    ml_error_stack *e = ml_page_drop_folder(pool.c_str(), &files, "admin/lock.txt");
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(files, 1u);
    EXPECT_TRUE(disk_test::locked_by_this_process(lock));
    e = ml_page_drop_folder(pool.c_str(), &files);
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(files, 2u);
    EXPECT_FALSE(disk_test::locked_by_this_process(lock)) << "the walk's own descriptor let go of the lock";
    close(fd);
}

TEST_F(PageDrop, AFolderThatCannotBeOpenedIsAnErrorNamingIt) {
    const std::string missing = dir_ + "/missing";
    static std::string seen;
    static uint64_t seen_files = 1;
    ml_page_drop_set_observer([](const char *folder, uint64_t files) {
        seen = folder;
        seen_files = files;
    });
    uint64_t files = 1;
    ml_error_stack *e = ml_page_drop_folder(missing.c_str(), &files);
    ml_page_drop_set_observer(nullptr);
    ASSERT_NE(e, nullptr);
    const std::string text = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    EXPECT_NE(text.find("\"" + missing + "\""), std::string::npos) << text;
    EXPECT_EQ(files, 0u);
    EXPECT_EQ(seen, missing);
    EXPECT_EQ(seen_files, 0u);
}

}  // namespace
