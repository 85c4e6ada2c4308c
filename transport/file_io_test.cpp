// Tests of local file I/O: open errors, header kept in memory, positioned
// I/O and its failures, the anonymous companion, page submissions, AIO slot
// sets, and the private shadow files with their clean-up.
#include "transport/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/runtime/test_tmp.h"
#include "transport/util.h"

namespace {

int count_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class FileIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir("file_io_test.");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    std::string dir_;
};

TEST_F(FileIoTest, OpenFailuresLeaveNothingOpen) {
    std::string longname = dir_ + "/" + std::string(255 - dir_.size(), 'n');  // 256 characters
    struct {
        std::string path;
        int flags;
        int want;
    } cases[] = {
        {dir_, O_RDONLY, FILE_ERR_NOTFILE},
        {"/dev/null", O_RDWR, FILE_ERR_NOTFILE},
        {dir_ + "/missing", O_RDWR, FILE_ERR_OPEN},
        {longname, O_RDWR | O_CREAT, FILE_ERR_OPEN},  // never shortened to another name
    };
    for (auto &c : cases) {
        int before = count_fds();
        int rc = 0;
        EXPECT_EQ(file_io_open(c.path.c_str(), 0, c.flags, &rc), nullptr) << c.path;
        EXPECT_EQ(rc, c.want) << c.path;
        EXPECT_EQ(count_fds(), before) << c.path;
    }
    EXPECT_FALSE(exists(longname));
}

TEST_F(FileIoTest, HeaderZeroedOnNewFileAndWrittenAtClose) {
    std::string p = dir_ + "/hdr";
    int rc = -1;
    file_t *f = file_io_open(p.c_str(), 64, O_RDWR | O_CREAT, &rc);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(f->magic, FILE_MAGIC);
    EXPECT_EQ(f->error, 0);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(f->hdr[i], 0);
    for (int i = 0; i < 64; ++i) f->hdr[i] = (unsigned char)(i + 1);
    uint32_t id1 = f->file_id;
    EXPECT_EQ(file_io_close(f), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64);
    // Reopened read-only, the header comes back and is not written again.
    f = file_io_open(p.c_str(), 64, O_RDONLY, &rc);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->file_id, id1);
    EXPECT_EQ(f->inode, (uint64_t)st.st_ino);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(f->hdr[i], i + 1);
    EXPECT_EQ(file_io_close(f), 0);
}

TEST_F(FileIoTest, PositionedIoAndFailures) {
    std::string p = dir_ + "/rw";
    int rc = 0;
    file_t *f = file_io_open(p.c_str(), 0, O_RDWR | O_CREAT, &rc);
    ASSERT_NE(f, nullptr);
    const char msg[] = "hello, file";
    EXPECT_EQ(file_io_wrt(f, msg, 1000, sizeof msg), (long)sizeof msg);
    char buf[64] = {};
    EXPECT_EQ(file_io_rd(f, buf, 1000, sizeof buf), (long)sizeof msg);  // short at the end
    EXPECT_STREQ(buf, msg);
    EXPECT_EQ(file_io_rd(f, buf, 5000, sizeof buf), 0);
    EXPECT_EQ(file_io_sync(f), 0);
    // Through the page submission entry, synchronously.
    EXPECT_EQ(file_iosubmit(nullptr, f, FILE_IO_WRITE | FILE_IO_SYNC, (void *)msg, 0, 5), 5);
    EXPECT_EQ(file_iosubmit(nullptr, f, FILE_IO_READ | FILE_IO_SYNC, buf, 0, 5), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(file_iosubmit(nullptr, f, 7 | FILE_IO_SYNC, buf, 0, 5), FILE_ERR_IO);
    struct aiocb64 cb;
    EXPECT_EQ(file_iosubmit(&cb, f, 7, buf, 0, 5), FILE_ERR_IO);
    // Asynchronously.
    ASSERT_EQ(file_iosubmit(&cb, f, FILE_IO_WRITE, (void *)"ASYNC", 2000, 5), 0);
    const struct aiocb64 *l[1] = {&cb};
    while (aio_error64(&cb) == EINPROGRESS) aio_suspend64(l, 1, nullptr);
    EXPECT_EQ(aio_return64(&cb), 5);
    EXPECT_EQ(file_io_rd(f, buf, 2000, 5), 5);
    EXPECT_EQ(memcmp(buf, "ASYNC", 5), 0);
    EXPECT_EQ(f->error, 0);

    // A full device: the write fails with no space, recorded on the file.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    int saved = dup(f->fd);
    ASSERT_GE(dup2(full, f->fd), 0);
    EXPECT_EQ(file_io_wrt(f, msg, 0, sizeof msg), FILE_ERR_NOSPC);
    EXPECT_EQ(f->error, FILE_ERR_NOSPC);
    // A descriptor that cannot be read.
    EXPECT_EQ(file_io_rd(f, buf, 0, 4), FILE_ERR_IO);
    EXPECT_EQ(f->error, FILE_ERR_IO);
    ASSERT_GE(dup2(saved, f->fd), 0);
    close(saved);
    close(full);
    EXPECT_EQ(file_io_close(f), 0);

    EXPECT_EQ(file_io_delete(p.c_str()), 0);
    EXPECT_EQ(file_io_delete(p.c_str()), FILE_ERR_DELETE);
}

TEST_F(FileIoTest, AnonymousCompanionNameLimit) {
    for (size_t len : {249u, 250u}) {
        std::string p = dir_ + "/";
        p += std::string(len - p.size(), 'a');
        ASSERT_EQ(p.size(), len);
        int rc = 0;
        file_t *f = file_io_open(p.c_str(), 0, O_RDWR | O_CREAT, &rc);
        ASSERT_NE(f, nullptr);
        if (len == 249) {
            EXPECT_EQ(file_io_anon_open(f), 0);
            EXPECT_GE(f->anon_fd, 0);
            EXPECT_TRUE(exists(p + ".swp"));
            EXPECT_EQ(file_iosubmit(nullptr, f, FILE_IO_WRITE | FILE_IO_ANON | FILE_IO_SYNC,
                                    (void *)"anon", 0, 4),
                      4);
            struct stat st;
            ASSERT_EQ(stat((p + ".swp").c_str(), &st), 0);
            EXPECT_EQ(st.st_size, 4);
        } else {
            EXPECT_EQ(file_io_anon_open(f), FILE_ERR_ANON_NAME);
            EXPECT_EQ(f->anon_fd, -1);
        }
        EXPECT_EQ(file_io_close(f), 0);
    }
}

// ---- AIO slot sets ----

struct DoneLog {
    std::vector<int> errs;
};
DoneLog *g_done = nullptr;
int record_done(file_aio_cb_t *, file_aio_t *, int err) {
    g_done->errs.push_back(err);
    return 0;
}

TEST_F(FileIoTest, AioSlotSetRunsRequestsToCompletion) {
    DoneLog log;
    g_done = &log;
    std::string p = dir_ + "/aio";
    int rc = 0;
    file_t *f = file_io_open(p.c_str(), 0, O_RDWR | O_CREAT, &rc);
    ASSERT_NE(f, nullptr);
    file_aio_cb_t *set = file_aio_init(2, record_done);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(file_aio_wait_done(set, 2), 0);  // nothing pending: at once
    EXPECT_EQ(file_aio_sync(set, f), 0);
    // Five writes through two slots: taking a third slot reaps the first.
    static char blocks[5][100];
    for (int i = 0; i < 5; ++i) {
        memset(blocks[i], 'A' + i, sizeof blocks[i]);
        file_aio_t *s = file_get_aio(set, f);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(file_aio_submit(set, s, FILE_IO_WRITE, blocks[i], i * 100, 100), 0);
    }
    EXPECT_EQ(file_aio_sync(set, f), 0);
    EXPECT_EQ(f->aio_pend_cnt, 0u);
    EXPECT_EQ(log.errs, std::vector<int>(5, 0));
    // A synchronous request completes before the call returns.
    char back[500];
    file_aio_t *s = file_get_aio(set, f);
    EXPECT_EQ(file_aio_submit(set, s, FILE_IO_READ | FILE_IO_SYNC, back, 0, 500), 500);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(back[i], 'A' + i / 100);
    EXPECT_EQ(set->aio_free_cnt, 2);

    // A full device: the completion reports ENOSPC and the file records it.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(dup2(full, f->fd), 0);
    close(full);
    s = file_get_aio(set, f);
    EXPECT_EQ(file_aio_submit(set, s, FILE_IO_WRITE, blocks[0], 0, 100), 0);
    EXPECT_EQ(file_aio_sync(set, f), 0);
    EXPECT_EQ(log.errs.back(), ENOSPC);
    EXPECT_EQ(f->error, FILE_ERR_NOSPC);
    EXPECT_EQ(file_aio_cleanup(set), 0);
    EXPECT_EQ(file_io_close(f), 0);
    g_done = nullptr;
}

// ---- Shadow files ----

TEST_F(FileIoTest, ShadowFilesArePrivateUnlinkedAndUnique) {
    std::string sd = dir_ + "/a/b/shadow";
    int rc = -1;
    file_t *f1 = file_io_shadow_open(sd.c_str(), 0, &rc);
    ASSERT_NE(f1, nullptr);
    EXPECT_EQ(rc, 0);
    file_t *f2 = file_io_shadow_open(sd.c_str(), 0, &rc);
    ASSERT_NE(f2, nullptr);
    EXPECT_STRNE(f1->path, f2->path);
    EXPECT_EQ(strncmp(f1->path, sd.c_str(), sd.size()), 0);
    struct stat st;
    ASSERT_EQ(fstat(f1->fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);  // gone from the directory already
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat(sd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(exists(f1->path));
    // Usable as a staging file.
    EXPECT_EQ(file_io_wrt(f1, "x", 10, 1), 1);
    EXPECT_EQ(file_io_close(f1), 0);
    EXPECT_EQ(file_io_close(f2), 0);
    DIR *d = opendir(sd.c_str());
    int entries = 0;
    while (readdir(d) != nullptr) ++entries;
    closedir(d);
    EXPECT_EQ(entries, 2);  // "." and ".."
}

TEST_F(FileIoTest, ShadowDirectoryMustBeOurOwnRealDirectory) {
    // A symbolic link planted where the directory should be is not followed.
    std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::string link = dir_ + "/linked";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    int rc = 0;
    EXPECT_EQ(file_io_shadow_open(link.c_str(), 0, &rc), nullptr);
    EXPECT_EQ(rc, FILE_ERR_OPEN);
    EXPECT_EQ(file_io_shadow_open((link + "/sub").c_str(), 0, &rc), nullptr);
    EXPECT_FALSE(exists(target + "/sub"));
    // A regular file in its place.
    std::string plain = dir_ + "/plain";
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(file_io_shadow_open(plain.c_str(), 0, &rc), nullptr);
    // Relative names and ".." are refused.
    EXPECT_EQ(file_io_shadow_open("relative/dir", 0, &rc), nullptr);
    EXPECT_EQ(file_io_shadow_open((dir_ + "/x/../y").c_str(), 0, &rc), nullptr);
    // Our own directory left open to others is made private first.
    std::string open_dir = dir_ + "/wide";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    file_t *f = file_io_shadow_open(open_dir.c_str(), 0, &rc);
    ASSERT_NE(f, nullptr);
    file_io_close(f);
    struct stat st;
    ASSERT_EQ(stat(open_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Another user's directory is refused (needs the right to hand it over).
    std::string theirs = dir_ + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    if (chown(theirs.c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(file_io_shadow_open(theirs.c_str(), 0, &rc), nullptr);
        EXPECT_EQ(rc, FILE_ERR_OPEN);
    }
}

TEST_F(FileIoTest, ShadowDirectorySetting) {
    EXPECT_STREQ(file_io_shadow_dir(), FILE_SHADOW_DIR);
    EXPECT_EQ(file_io_set_shadow_dir(dir_.c_str()), 0);
    EXPECT_STREQ(file_io_shadow_dir(), dir_.c_str());
    EXPECT_EQ(file_io_set_shadow_dir("not/absolute"), FILE_ERR_OPEN);
    EXPECT_EQ(file_io_set_shadow_dir(std::string(300, '/').c_str()), FILE_ERR_OPEN);
    EXPECT_STREQ(file_io_shadow_dir(), dir_.c_str());
    EXPECT_EQ(file_io_set_shadow_dir(nullptr), 0);
    EXPECT_STREQ(file_io_shadow_dir(), FILE_SHADOW_DIR);
}

TEST_F(FileIoTest, ShadowCleanupStaysInsideTheDirectory) {
    std::string sd = dir_ + "/shadow";
    ASSERT_EQ(mkdir(sd.c_str(), 0700), 0);
    std::string pid = std::to_string(getpid());
    // A file outside that a hostile remote name would aim at.
    std::string victim = dir_ + "/victim";
    close(open(victim.c_str(), O_CREAT | O_WRONLY, 0600));
    auto make = [&](const std::string &rel) {
        std::string full = sd + "/" + pid + rel;
        std::string cmd = "mkdir -p \"$(dirname '" + full + "')\" && touch '" + full + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    };
    make("generic:/share/piece1");
    make("generic:/share/keep");
    EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), "generic:/share/piece1"), 0);
    EXPECT_FALSE(exists(sd + "/" + pid + "generic:/share/piece1"));
    EXPECT_TRUE(exists(sd + "/" + pid + "generic:/share/keep"));  // parent not empty: kept
    EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), "generic:/share/keep"), 0);
    EXPECT_FALSE(exists(sd + "/" + pid + "generic:"));  // emptied parents removed
    EXPECT_TRUE(exists(sd));                             // never the directory itself

    struct {
        const char *name;
    } refused[] = {{"/../../victim"}, {"x/../../victim"}, {"/a/.."}, {".."}};
    for (auto &c : refused) {
        EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), c.name), FILE_ERR_DELETE) << c.name;
        EXPECT_TRUE(exists(victim)) << c.name;
    }
    // A symbolic link inside is not followed out of the directory.
    std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    close(open((outside + "/f").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(symlink(outside.c_str(), (sd + "/" + pid + "ln").c_str()), 0);
    EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), "ln/f"), FILE_ERR_DELETE);
    EXPECT_TRUE(exists(outside + "/f"));
    // Too long for the shadow path.
    EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), std::string(250, 'z').c_str()), FILE_ERR_DELETE);
    // Nothing to remove.
    EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), "generic:/none"), FILE_ERR_DELETE);
}

std::vector<std::string> g_file_log;

void keep_log(int, const char *, int, const char *fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_file_log.push_back(buf);
}

// The clean-up after a removal warns only of a real failure: a shadow file
// (or its directory) that never existed is nothing to warn of.
TEST_F(FileIoTest, ShadowCleanupWarnsOnlyOfRealFailures) {
    std::string sd = dir_ + "/shadow";
    ASSERT_EQ(mkdir(sd.c_str(), 0700), 0);
    const std::string pid = std::to_string(getpid());
    // "share/dir" is a directory where the file should be: unlink fails.
    ASSERT_EQ(system(("mkdir -p '" + sd + "/" + pid + "generic:/share/dir'").c_str()), 0);
    struct {
        const char *name;
        bool warned;
    } cases[] = {
        {"generic:/share/never", false},    // no such file
        {"generic:/nodir/never", false},    // no such directory
        {"generic:/share/dir", true},       // a real failure
    };
    stdmsg_init(nullptr, nullptr, keep_log);
    for (const auto &c : cases) {
        g_file_log.clear();
        EXPECT_EQ(file_io_shadow_cleanup(sd.c_str(), c.name), FILE_ERR_DELETE) << c.name;
        bool warned = false;
        for (const std::string &l : g_file_log) warned |= l.find("unlink(") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << c.name;
    }
    stdmsg_init(nullptr, nullptr, nullptr);
}

}  // namespace
