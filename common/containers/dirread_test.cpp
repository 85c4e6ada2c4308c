// Directory reader and tree walker on real trees: hidden files, dangling
// links with and without following, the root, walker levels (stop at 2),
// an unreadable branch, and the reader's refusals.
#include "common/containers/dirread.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/containers/dirtree_walker.h"
#include "common/containers/log_lines.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

// Builds small trees with shell commands in a temporary folder, then checks what the reader and
// the walker report about them. The fixture supplies the folder, path and shell helpers, and list,
// which drains a reader into a map. Walker tests pass match_all and record as callbacks and a Walk
// as the user pointer, so visited holds the paths in the order of the action calls. The last test
// walks in a forked child and brings its verdict back as an exit status.
class DirRead : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override { BankTest::TearDown(); }
    // An empty name gives the folder with a trailing '/', the form dirread_open demands.
    std::string at(const std::string &name) { return std::string(dir_) + "/" + name; }
    // The command runs inside the temporary folder, so relative names stay there. A failing
    // ASSERT_EQ leaves this helper only; the calling test goes on.
    void sh(const std::string &cmd) {
        std::string full = "cd " + std::string(dir_) + " && " + cmd;
        ASSERT_EQ(system(full.c_str()), 0) << cmd;
    }
    // name -> kind of every entry of a directory (path ending in '/').
    std::map<std::string, ft_k> list(const std::string &path, bool no_follow) {
        std::map<std::string, ft_k> out;
        dirread *r = dirread_create();
        ml_error_stack *e = dirread_open(r, path.data(), path.size());
        EXPECT_EQ(e, nullptr);
        if (e != nullptr) {
            // A refused open leaves the reader closed, so it is destroyed without dirread_close.
            ml_error_stack_destroy(e);
            dirread_destroy(r);
            return out;
        }
        rope *name = rope_create_cstr(nullptr);
        for (;;) {
            bool end = false;
            ft_k kind = 0;
            // dirread_next wants an empty rope, so the previous entry's name is cleared before
            // each call.
            rope_set_cstr(name, "");
            e = dirread_next(r, name, &end, no_follow, &kind);
            EXPECT_EQ(e, nullptr);
            if (e != nullptr || end) break;
            out[rope_cstr(name)] = kind;
        }
        if (e != nullptr) ml_error_stack_destroy(e);
        rope_destroy(name);
        EXPECT_EQ(dirread_close(r), nullptr);
        dirread_destroy(r);
        return out;
    }
    test_tmp::Dir dir_{"dirread_test"};
};

TEST_F(DirRead, KindsHiddenFilesAndDanglingLinks) {
    // Binding a Unix socket creates the name sock, which stays in the folder after python3 exits
    // and so can be listed.
    sh("mkdir sub && touch .profile file && ln -s nowhere dangling && ln -s sub linkdir && "
       "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('sock')\"");
    std::map<std::string, ft_k> nofollow = list(at(""), true);
    std::map<std::string, ft_k> expected = {{".profile", FT_FILE},
                                            {"file", FT_FILE},
                                            {"sub", FT_DIRECTORY},
                                            {"dangling", FT_SYMBOLIC_LINK},
                                            {"linkdir", FT_SYMBOLIC_LINK},
                                            {"sock", FT_SOCKET}};
    EXPECT_EQ(nofollow, expected);
    std::map<std::string, ft_k> follow = list(at(""), false);
    // Following changes two entries: the link without a target counts as FT_VOLATILE, and linkdir
    // takes the kind of sub.
    expected["dangling"] = FT_VOLATILE;
    expected["linkdir"] = FT_DIRECTORY;
    EXPECT_EQ(follow, expected);
    EXPECT_TRUE(list(at("sub/"), true).empty());
}

TEST_F(DirRead, RootAndRefusals) {
    std::map<std::string, ft_k> root = list("/", true);
    EXPECT_EQ(root.count("tmp"), 1u);
    // One reader serves all the refused opens below, so each failure must leave it closed and
    // usable for the next.
    dirread *r = dirread_create();
    struct Case {
        std::string path;
        const char *text;
    } cases[] = {
        {"/tmp", "Directory path specification invalid (does not end with a /)."},
        {"", "Directory path specification invalid (does not end with a /)."},
        {std::string("/t\0mp/", 6), "Directory specification contains a NUL (0) byte."},
    };
    // The third path is built with an explicit size of six, which keeps the NUL inside the string;
    // it ends in '/' so that the NUL check is what refuses it.
    for (const auto &c : cases) {
        ml_error_stack *e = dirread_open(r, c.path.data(), c.path.size());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), -1);
        EXPECT_STREQ(ml_error_stack_text(e, 3), c.text);
        ml_error_stack_destroy(e);
    }
    std::string missing = at("missing/");
    ml_error_stack *e = dirread_open(r, missing.data(), missing.size());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NOT_FOUND);
    ml_error_stack_destroy(e);
    // Refusals come back as error stacks. No message may have been captured until the deliberate
    // check with the wrong status below.
    EXPECT_TRUE(messages().empty());
    dirread_check(r, true);
    EXPECT_EQ(messages().back(), "Incorrect open status.");
    dirread_destroy(r);
}

struct Walk {
    std::vector<std::string> visited;  // relative to the top
    size_t top_length;
    std::string stop_at;
};

bool match_all(const rope *path, ft_k, void *, int64_t *value) {
    *value = 0;
    (void)path;
    return true;
}

// The path arrives without a trailing '/', so one is added for directories in visited, while
// stop_at is compared without it: with a top of length 7, "/tmp/x/a/b" gives rel "a/b" and the
// stored "a/b/". An empty stop_at never matches, as the top itself is not reported.
int record(ml_log *, const rope *path, ft_k kind, void *user, int64_t) {
    auto *w = static_cast<Walk *>(user);
    std::string rel = std::string(rope_cstr(path)).substr(w->top_length);
    w->visited.push_back(rel + (kind == FT_DIRECTORY ? "/" : ""));
    return rel == w->stop_at ? 2 : 0;
}

TEST_F(DirRead, WalkerVisitsDepthFirstSkipsLinksAndStops) {
    sh("mkdir -p a/b c && touch a/f a/b/g c/h && ln -s a alias && ln -s gone dangling");
    log_lines::Recorder log;
    Walk w{{}, at("").size(), ""};
    rope *top = rope_create_cstr(dir_);  // no trailing '/': canonicalised first
    EXPECT_EQ(dirtree_walk(top, log.log(), match_all, record, &w), 0);
    std::vector<std::string> sorted = w.visited;
    // The order of entries within a directory is up to the file system, so a sorted copy is
    // compared.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a/", "a/b/", "a/b/g", "a/f", "c/", "c/h"}));
    // A directory's contents come right after it.
    auto pos = [&](const std::string &s) {
        return std::find(w.visited.begin(), w.visited.end(), s) - w.visited.begin();
    };
    // a/b holds a single file, so g must directly follow its directory whatever the listing order.
    EXPECT_EQ(pos("a/b/g"), pos("a/b/") + 1);

    // Stop at the first match of a/b/: nothing after it.
    Walk stop{{}, at("").size(), "a/b"};
    EXPECT_EQ(dirtree_walk(top, log.log(), match_all, record, &stop), 2);
    EXPECT_EQ(stop.visited.back(), "a/b/");
    EXPECT_EQ(std::find(stop.visited.begin(), stop.visited.end(), "a/b/g"), stop.visited.end());
    rope_destroy(top);

    rope *bad = rope_create_cstr("relative/path");
    EXPECT_EQ(dirtree_walk(bad, log.log(), match_all, record, &w), 2);
    rope_destroy(bad);
}

TEST_F(DirRead, UnreadableBranchIsLoggedAndSkipped) {
    // Mode 755 on the folder lets the unprivileged child list it; locked keeps mode 000, so its
    // name is seen but opening it fails.
    sh("mkdir -p locked/inner ok && touch ok/x && chmod 000 locked && chmod 755 .");
    // Root reads any directory: walk as an unprivileged user in a child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The walk starts from the folder as this process's directory, which
        // the unprivileged user reaches whatever the folders above it allow
        // (a TMPDIR of mode 0700, say).
        if (chdir(dir_) != 0) _exit(3);
        // The group is dropped first, because after setuid the process would no longer have the
        // right to change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        log_lines::Recorder log;
        const std::string top_name = "/proc/self/cwd/";
        Walk w{{}, top_name.size(), ""};
        rope *top = rope_create_cstr(top_name.c_str());
        int level = dirtree_walk(top, log.log(), match_all, record, &w);
        rope_destroy(top);
        bool logged = log.has(ml_log_level::Error, "Can't open directory \"" + top_name + "locked/\".");
        bool went_on = std::find(w.visited.begin(), w.visited.end(), "ok/x") != w.visited.end();
        bool listed = std::find(w.visited.begin(), w.visited.end(), "locked/") != w.visited.end();
        // _exit skips the child's destructors and test framework code, which would otherwise clean
        // up the folder the parent still uses. Level 0 shows that an unreadable branch does not
        // stop the walk.
        _exit(level == 0 && logged && went_on && listed ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
