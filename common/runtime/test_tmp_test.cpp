// The test scratch-folder helper: folders under TMPDIR (its trailing '/'
// dropped; /tmp when it is unset or empty), a folder that is removed only by
// the process that made it (a forked child leaves its parent's alone; one
// made for the process's end goes at that process's exit), and a socket's
// folder that leaves a TMPDIR too long for a socket address.
#include "common/runtime/test_tmp.h"

#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// TMPDIR set (or unset) for a scope, the old value back after it.
class TmpdirAs {
public:
    explicit TmpdirAs(const std::optional<std::string> &value) {
        if (const char *old = getenv("TMPDIR")) old_ = old;
        if (value)
            setenv("TMPDIR", value->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    ~TmpdirAs() {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(TestTmp, FoldersLieUnderTmpdirElseTmp) {
    test_tmp::Dir outer("test_tmp_base_");
    ASSERT_FALSE(outer.path().empty());
    const struct {
        std::optional<std::string> tmpdir;
        std::string base;
    } cases[] = {
        {std::nullopt, "/tmp"}, {"", "/tmp"}, {outer.path(), outer.path()}, {outer.path() + "//", outer.path()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
        TmpdirAs as(c.tmpdir);
        EXPECT_EQ(test_tmp::base(), c.base);
        if (!c.tmpdir || c.tmpdir->empty()) continue;  // nothing is made in /tmp
        std::string made;
        {
            test_tmp::Dir d("case_");
            made = d.path();
            EXPECT_EQ(fs::path(made).parent_path(), fs::path(c.base));
            std::ofstream(d.at("f")) << "x";
            fs::create_directories(d.at("sub/deeper"));
        }
        EXPECT_FALSE(fs::exists(made)) << made;
    }
}

// A child that destroys its copy of the parent's Dir (as a forked child that
// returns through the test's scopes would) leaves the folder; the parent's
// Dir removes it.
TEST(TestTmp, OnlyTheMakerRemovesADir) {
    std::string made;
    {
        test_tmp::Dir d("test_tmp_owner_");
        made = d.path();
        ASSERT_FALSE(made.empty());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            d.~Dir();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(fs::is_directory(made)) << "removed by the child";
    }
    EXPECT_FALSE(fs::exists(made)) << made;
}

// A folder made for the process's end goes when its maker exits, failed test
// or not; a child's exit leaves the parent's.
TEST(TestTmp, FoldersMadeForTheEndGoWithTheirMaker) {
    const std::string parents = test_tmp::make_dir_removed_at_exit("test_tmp_parent_");
    ASSERT_FALSE(parents.empty());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(p[0]);
        const std::string childs = test_tmp::make_dir_removed_at_exit("test_tmp_child_");
        std::ofstream(childs + "/f") << "x";
        const ssize_t n = write(p[1], childs.data(), childs.size());
        exit(n == ssize_t(childs.size()) ? 0 : 1);
    }
    close(p[1]);
    std::string childs;
    char buffer[256];
    for (ssize_t n; (n = read(p[0], buffer, sizeof buffer)) > 0;) childs.append(buffer, size_t(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_FALSE(childs.empty());
    EXPECT_FALSE(fs::exists(childs)) << childs;
    EXPECT_TRUE(fs::is_directory(parents)) << "removed by the child's exit";
}

// A socket's folder stays under TMPDIR while the socket's path fits a socket
// address, and goes to /tmp when it would not.
TEST(TestTmp, SocketFolderLeavesATmpdirTooLong) {
    test_tmp::Dir outer("test_tmp_sock_");
    ASSERT_FALSE(outer.path().empty());
    const std::string longer = outer.at(std::string(100, 'd'));
    ASSERT_TRUE(fs::create_directory(longer));
    const size_t address = sizeof(sockaddr_un{}.sun_path);
    const struct {
        std::string tmpdir;
        size_t room;
        bool under_tmpdir;
    } cases[] = {{outer.path(), sizeof "/s", true},
                 {longer, 0, true},  // no socket: TMPDIR however long
                 {longer, sizeof "/s", false},
                 {longer, address, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpdir.size());
        SCOPED_TRACE(c.room);
        TmpdirAs as(c.tmpdir);
        test_tmp::Dir d("s_", c.room);
        ASSERT_FALSE(d.path().empty());
        EXPECT_EQ(fs::path(d.path()).parent_path(), fs::path(c.under_tmpdir ? c.tmpdir : "/tmp"));
        if (c.room != 0 && c.room < address) EXPECT_LT(d.path().size() + c.room, address) << d.path();
    }
}

}  // namespace
