// Client log: line format, levels, mirror, rotation with INDEX and link, and
// two processes logging into one directory at once, and a directory whose
// full files cannot be removed.
#include "plugin/common/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/runtime/test_tmp.h"

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = test_tmp::make_dir("logtest-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string read(const fs::path &p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(LogTest, OpenCreatesDirectoryChainIndexAndLink) {
    std::string logdir = dir_ + "/a/b/log";
    LogContext *ctx = LogOpen(logdir.c_str(), "rman", nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::string(ctx->dir), logdir + "/");
    EXPECT_EQ(read(logdir + "/INDEX"), "0 ");
    EXPECT_EQ(fs::read_symlink(logdir + "/rman.log"), fs::path(logdir + "/rman0.log"));
    LogMessage(PGN_LOG_ERROR, "/src/dir/file.cpp", 42, ctx, nullptr, "hello %d\n", 7);
    LogMessage(PGN_LOG_INFO, "x.cpp", 1, ctx, nullptr, "dropped\n");  // unset level counts as 3
    LogMessage(PGN_LOG_ERROR, nullptr, 5, ctx, nullptr, "nofile\n");
    LogDestroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
    std::string text = read(logdir + "/rman0.log");
    // "ERROR\t - YYYYmmdd HH:MM:SS.mmm <pid> file.cpp:42 hello 7\n"
    std::string first = text.substr(0, text.find('\n') + 1);
    std::string shape = first;
    for (char &ch : shape)
        if (ch >= '0' && ch <= '9') ch = '9';
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(shape, "ERROR\t - 99999999 99:99:99.999 " + std::string(pid.size(), '9') +
                         " file.cpp:99 hello 9\n");
    EXPECT_NE(first.find(" " + pid + " file.cpp:42 hello 7\n"), std::string::npos) << first;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" ???:5 nofile\n"), std::string::npos);
}

TEST_F(LogTest, LevelNamesAndLevels) {
    EXPECT_EQ(LogGetDebugLevelFromString("trace"), 8);
    EXPECT_EQ(LogGetDebugLevelFromString("TRACE1"), 9);
    EXPECT_EQ(LogGetDebugLevelFromString("Emergency"), 0);
    EXPECT_EQ(LogGetDebugLevelFromString("8"), -1);
    EXPECT_EQ(LogGetDebugLevelFromString(nullptr), -1);
    EXPECT_STREQ(LogGetDebugLevelString(10), "UNKNOWN");
    EXPECT_STREQ(LogGetDebugLevelString(-1), "UNKNOWN");
    EXPECT_STREQ(LogGetDebugLevelString(3), "ERROR");
    EXPECT_EQ(LogGetLevel(nullptr), 3);
    EXPECT_EQ(LogSetLevel(nullptr, 5), -1);
}

struct Seen {
    int count = 0;
    int last_level = -1;
    std::string text;
    void *second = nullptr;
} g_seen;

void record(int level, const char *file, int line, LogContext *, void *second, const char *fmt,
            va_list ap) {
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_seen.count++;
    g_seen.last_level = level;
    g_seen.text = std::string(file) + ":" + buf;
    g_seen.second = second;
}

TEST_F(LogTest, MirrorSeesMessagesBelowTheLevelWithTheSecondTarget) {
    g_seen = Seen();
    std::string path = dir_ + "/single.trc";
    LogContext *ctx = LogOpenFile(path.c_str(), record);
    ASSERT_NE(ctx, nullptr);
    LogSetLevel(ctx, 8);
    int marker = 0;
    LogMessage(9, "d/m.cpp", 3, ctx, &marker, "deep %s\n", "x");
    EXPECT_EQ(g_seen.count, 1);
    EXPECT_EQ(g_seen.text, "m.cpp:deep x\n");
    EXPECT_EQ(g_seen.second, &marker);
    LogMessage(8, "m.cpp", 4, ctx, nullptr, "kept\n");
    LogDestroy(&ctx);
    std::string text = read(path);
    EXPECT_EQ(text.find("deep"), std::string::npos);
    EXPECT_NE(text.find("TRACE\t - "), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

TEST_F(LogTest, DestroyClearsCurrentPointer) {
    LogContext *ctx = LogOpenFile((dir_ + "/c.log").c_str(), nullptr);
    LogSetCurrent(ctx);
    EXPECT_EQ(LogGetCurrent(), ctx);
    LogDestroy(&ctx);
    EXPECT_EQ(LogGetCurrent(), nullptr);
    LogDestroy(&ctx);  // null: nothing
    LogDestroy(nullptr);
}

TEST_F(LogTest, RotationCyclesThroughSlotsAndKeepsAtMostLimitFiles) {
    std::string logdir = dir_ + "/log";
    LogContext *ctx = LogOpen(logdir.c_str(), "rman", nullptr);
    ASSERT_NE(ctx, nullptr);
    LogSetLevel(ctx, 6);
    LogSetSizeLimit(ctx, 32768);
    LogSetFileLimit(ctx, 2);
    std::string pad(200, 'p');
    std::vector<unsigned> order;
    auto index = [&] { return static_cast<unsigned>(std::stoul(read(logdir + "/INDEX"))); };
    order.push_back(index());
    for (int i = 0; i < 2000; i++) {
        LogMessage(6, "f.cpp", 1, ctx, nullptr, "%d %s\n", i, pad.c_str());
        if (index() != order.back()) {
            order.push_back(index());
            // After each switch the link names the current file and only the
            // current and the previous slot exist.
            EXPECT_EQ(fs::read_symlink(logdir + "/rman.log"),
                      fs::path(logdir + "/rman" + std::to_string(order.back()) + ".log"));
            int files = 0;
            for (unsigned n = 0; n <= 2; n++) files += fs::exists(logdir + "/rman" + std::to_string(n) + ".log");
            EXPECT_LE(files, 2);
        }
    }
    LogDestroy(&ctx);
    ASSERT_GE(order.size(), 5u);
    for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], i % 3) << i;
    // Checked every tenth line: a full file grows at most nine lines past the limit.
    for (unsigned n = 0; n <= 2; n++) {
        fs::path p = logdir + "/rman" + std::to_string(n) + ".log";
        if (fs::exists(p)) {
            EXPECT_LT(fs::file_size(p), 32768u + 10 * 300u);
        }
    }
}

TEST_F(LogTest, IndexWithShorterNumberIsOverwrittenCleanly) {
    std::string logdir = dir_ + "/log/";
    fs::create_directories(logdir);
    { std::ofstream(logdir + "INDEX") << "10 "; }
    LogContext *ctx = LogOpen(logdir.c_str(), "rman", nullptr);
    ASSERT_NE(ctx, nullptr);
    LogSetSizeLimit(ctx, 1);
    LogSetFileLimit(ctx, 10);
    LogMessage(3, "f.cpp", 1, ctx, nullptr, "fills rman10\n");
    LogDestroy(&ctx);
    EXPECT_EQ(read(logdir + "INDEX"), "0  ");
    EXPECT_TRUE(fs::exists(logdir + "rman0.log"));
}

// Two processes write into one directory with a small size limit: every line
// arrives exactly once, the files are numbered without gaps, and every file
// but the current one was left only once it had reached the limit (no
// process rotated past a fresh file that the other had just moved to).
TEST_F(LogTest, TwoProcessesShareOneDirectory) {
    const std::string logdir = dir_ + "/log";
    const int kLines = 1500;
    const int64_t kLimit = 32768;
    auto writer = [&](const char *tag) {
        LogContext *ctx = LogOpen(logdir.c_str(), "rman", nullptr);
        if (!ctx) return false;
        LogSetLevel(ctx, 6);
        LogSetSizeLimit(ctx, kLimit);
        LogSetFileLimit(ctx, 60);
        std::string pad(60, '.');
        for (int i = 0; i < kLines; i++) LogMessage(6, "w.cpp", 1, ctx, nullptr, "%s-%d %s\n", tag, i, pad.c_str());
        LogDestroy(&ctx);
        return true;
    };
    // Create the directory first so both start from the same INDEX.
    LogContext *first = LogOpen(logdir.c_str(), "rman", nullptr);
    ASSERT_NE(first, nullptr);
    LogDestroy(&first);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(writer("child") ? 0 : 1);
    EXPECT_TRUE(writer("parent"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    unsigned current = static_cast<unsigned>(std::stoul(read(logdir + "/INDEX")));
    std::set<std::string> seen;
    int lines = 0;
    for (unsigned n = 0; n <= current; n++) {
        fs::path p = logdir + "/rman" + std::to_string(n) + ".log";
        ASSERT_TRUE(fs::exists(p)) << p;
        if (n != current) {
            EXPECT_GE(static_cast<int64_t>(fs::file_size(p)), kLimit) << p;
        }
        std::istringstream in(read(p));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(" w.cpp:1 ");
            ASSERT_NE(at, std::string::npos) << line;
            std::string tag = line.substr(at + 9, line.find(' ', at + 9) - (at + 9));
            ASSERT_TRUE(tag.starts_with("child-") || tag.starts_with("parent-")) << line;
            EXPECT_TRUE(seen.insert(tag).second) << "twice: " << tag;
            lines++;
        }
    }
    EXPECT_FALSE(fs::exists(logdir + "/rman" + std::to_string(current + 1) + ".log"));
    EXPECT_EQ(lines, 2 * kLines);
    EXPECT_GE(current, 3u);
}

// Every slot full and none removable (a directory the process may not
// write): the rotation gives up, the line lands in the current file, INDEX is
// unchanged and not left locked. Runs in a child that is not the superuser,
// so the directory's mode binds it; an alarm turns a hang into a failure.
TEST_F(LogTest, FullSlotsThatCannotBeRemovedKeepTheCurrentFile) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(60);
        // The log folder, the ordinary user's, is this process's directory:
        // it is reached whatever the folders above it allow (a TMPDIR of
        // mode 0700, say). The fixture removes it.
        const char *tmpl = ".";
        if (mkdir((dir_ + "/ro").c_str(), 0700) != 0 || chdir((dir_ + "/ro").c_str()) != 0) _exit(77);
        if (geteuid() == 0 &&
            (chown(tmpl, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(77);
        const std::string logdir = "/proc/self/cwd/";
        auto fail = [&](int code) {
            chmod(tmpl, 0700);
            _exit(code);
        };
        LogContext *ctx = LogOpen(logdir.c_str(), "rman", nullptr);
        if (!ctx) fail(10);
        LogSetLevel(ctx, PGN_LOG_INFO);
        LogSetSizeLimit(ctx, 100);
        LogSetFileLimit(ctx, 2);
        for (int n = 0; n <= 2; n++) std::ofstream(logdir + "rman" + std::to_string(n) + ".log") << std::string(200, 'x');
        if (chmod(tmpl, 0555) != 0) fail(11);
        LogMessage(PGN_LOG_INFO, "f.cpp", 1, ctx, nullptr, "after the full round\n");
        LogMessage(PGN_LOG_INFO, "f.cpp", 2, ctx, nullptr, "and on\n");
        std::string text = read(logdir + "rman0.log");
        if (text.find("after the full round\n") == std::string::npos) fail(12);
        if (text.find("and on\n") == std::string::npos) fail(13);
        if (text.find("WARNING") == std::string::npos) fail(14);
        if (read(logdir + "INDEX") != "0 ") fail(15);
        for (int n = 1; n <= 2; n++)
            if (read(logdir + "rman" + std::to_string(n) + ".log") != std::string(200, 'x')) fail(16);
        // Another process can take the INDEX lock at once.
        pid_t other = fork();
        if (other == 0) {
            int fd = open((logdir + "INDEX").c_str(), O_RDWR);
            _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        if (other < 0 || waitpid(other, &status, 0) != other || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            fail(17);
        LogDestroy(&ctx);
        fail(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run as an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
