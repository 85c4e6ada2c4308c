// File utilities: tree deletion that never follows a link, tree and file
// copies that leave nothing behind when they fail, path creation, the
// system-call wrappers and the file-system information record.
#include "common/containers/filemisc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/containers/dirpath.h"
#include "common/containers/log_lines.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;

using test_capture::slurp;
using test_capture::spit;

// Uses lstat, so a link whose target is missing still counts as existing, and a deletion that
// leaves a stray link behind is noticed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The stack grows outward: entries[0] holds the innermost message and the last entry the
// outermost. A null stack gives empty text, so this can be used while building a failure message
// for a call that succeeded.
std::string last_entry(ml_error_stack *e) { return e == nullptr ? "" : e->entries[e->count - 1]; }

class FileMisc : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running. With an empty directory name,
        // at("tree") would become "/tree", and the tests would create and delete entries at the
        // file-system root.
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override { BankTest::TearDown(); }
    // Returns a temporary, so at(...).c_str() is valid only until the end of the full expression
    // that uses it. Keep the string in a variable when the pointer is needed longer.
    std::string at(const std::string &name) { return std::string(dir_) + "/" + name; }
    // Takes ownership of the stack. The message is read before the stack is destroyed, and an
    // unexpected error is reported without ending the test.
    void expect_ok(ml_error_stack *e) {
        EXPECT_EQ(e, nullptr) << last_entry(e);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    // Expects a failure whose outermost entry is text.
    void expect_error(ml_error_stack *e, const std::string &text) {
        // The assertion leaves only this helper, so the calling test carries on after an
        // unexpected success. On the normal path the helper destroys the stack, and the caller
        // must not touch it again.
        ASSERT_NE(e, nullptr) << text;
        EXPECT_EQ(last_entry(e), text);
        ml_error_stack_destroy(e);
    }
    test_tmp::Dir dir_{"filemisc_test"};
};

TEST_F(FileMisc, DeleteTreeNeverFollowsLinks) {
    ASSERT_EQ(mkdir(at("outside").c_str(), 0777), 0);
    spit(at("outside/precious"), "keep me");
    // Parents come before their children because mkdir makes one level at a time. The dot names
    // check that hidden entries are deleted too; otherwise removing their parent would fail.
    for (const char *d : {"tree", "tree/a", "tree/a/b", "tree/.hidden"})
        ASSERT_EQ(mkdir(at(d).c_str(), 0777), 0);
    spit(at("tree/a/b/f"), "x");
    spit(at("tree/.hidden/.f"), "x");
    // Three kinds of link are planted: to a directory, to a file and to nothing. A walk that
    // entered link_dir would delete the file outside the tree, and one that needed each target to
    // exist would stop at dangling.
    ASSERT_EQ(symlink(at("outside").c_str(), at("tree/a/link_dir").c_str()), 0);
    ASSERT_EQ(symlink(at("outside/precious").c_str(), at("tree/link_file").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", at("tree/dangling").c_str()), 0);
    std::string tree = at("tree/");  // a trailing '/' is accepted
    expect_ok(file_delete(tree.c_str(), tree.size(), FT_DIRECTORY));
    EXPECT_FALSE(exists(at("tree")));
    EXPECT_EQ(slurp(at("outside/precious")), "keep me");

    // A symbolic link to a directory deleted as a file goes alone.
    ASSERT_EQ(symlink(at("outside").c_str(), at("l").c_str()), 0);
    expect_ok(file_delete(at("l").c_str(), at("l").size(), FT_FILE));
    EXPECT_TRUE(exists(at("outside/precious")));

    // A failure inside stops the walk and is returned.
    ASSERT_EQ(mkdir(at("locked").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at("locked/inner").c_str(), 0777), 0);
    spit(at("locked/inner/f"), "x");
    // Root is not bound by directory permissions, so the deletion would succeed and the expected
    // failure could not be produced.
    if (geteuid() != 0) {
        // Mode 0555 still lets the walk list inner, but unlinking an entry needs write permission
        // on the directory holding it. The failure therefore arises at f, and the error names f
        // rather than the top of the tree.
        ASSERT_EQ(chmod(at("locked/inner").c_str(), 0555), 0);
        ml_error_stack *e = file_delete(at("locked").c_str(), at("locked").size(), FT_DIRECTORY);
        expect_error(e, "Error deleting file \"" + at("locked/inner/f") + "\".");
        EXPECT_TRUE(exists(at("locked/inner/f")));
    }
    // The last component decides: a path ending in ".." is refused by name, so the parent
    // directory is never taken as the tree to delete.
    std::string relative = "x/..";
    expect_error(file_delete(relative.c_str(), relative.size(), FT_DIRECTORY),
                 "Directory name is \"..\".");
}

TEST_F(FileMisc, CopyTree) {
    for (const char *d : {"src", "src/sub", "src/sub/deeper", "src/empty"})
        ASSERT_EQ(mkdir(at(d).c_str(), 0777), 0);
    // Larger than 524288 bytes, the block size the failing-copy test below counts on, so the copy
    // needs a second, partly filled block of 175712 bytes.
    spit(at("src/top"), std::string(700000, 't'));
    spit(at("src/sub/deeper/leaf"), "leaf");
    // The source is given without a trailing slash and the destination with one; both forms are
    // accepted. The destination must not exist yet, because the copy creates it.
    expect_ok(file_copy_tree(at("src").c_str(), at("src").size(), at("dst/").c_str(),
                             at("dst/").size()));
    EXPECT_EQ(slurp(at("dst/top")), std::string(700000, 't'));
    EXPECT_EQ(slurp(at("dst/sub/deeper/leaf")), "leaf");
    EXPECT_TRUE(exists(at("dst/empty")));

    // Onto an existing directory: refused, nothing changed.
    spit(at("dst/marker"), "m");
    expect_error(file_copy_tree(at("src").c_str(), at("src").size(), at("dst").c_str(),
                                at("dst").size()),
                 "Destination path " + at("dst") + " already exists.");
    EXPECT_EQ(slurp(at("dst/marker")), "m");
    expect_error(file_copy_tree(at("nope").c_str(), at("nope").size(), at("d2").c_str(),
                                at("d2").size()),
                 "Source path " + at("nope") + " does not exist.");
    // Differs from the source only in letter case and is still refused as the same path, so the
    // check ignores case even where the file system would keep the two names apart.
    std::string upper = std::string(dir_) + "/SRC";
    expect_error(file_copy_tree(at("src").c_str(), at("src").size(), upper.c_str(), upper.size()),
                 "Can't copy " + at("src") + " to itself");

    // A link inside the source stops the copy half way; the partial copy goes.
    ASSERT_EQ(symlink("top", at("src/sub/zlink").c_str()), 0);
    ml_error_stack *e = file_copy_tree(at("src").c_str(), at("src").size(), at("d3").c_str(),
                                       at("d3").size());
    // The link lies one level down and its target "top" does not exist beside it. The copy refuses
    // it for being a link, not for a missing target, and the innermost entry carries that reason
    // up through the recursion.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_UNSUPPORTED);
    EXPECT_EQ(std::string(e->entries[0]), "\"zlink\" is a symbolic link.");
    ml_error_stack_destroy(e);
    EXPECT_FALSE(exists(at("d3")));
}

TEST_F(FileMisc, CopyFailingHalfWayLeavesNothing) {
    std::string data(3 * 524288, 'c');
    spit(at("big"), data);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Starting from the old limits leaves the hard limit alone. Only the soft limit is lowered, so
    // an unprivileged process can raise it again afterwards.
    struct rlimit small = old;
    small.rlim_cur = 600000;  // the second block's write fails part way
    // Going over the file-size limit raises SIGXFSZ, which ends the process by default. It must be
    // ignored before the limit is lowered, so that the write returns an error instead.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The first block ends at 524288, below the limit of 600000. The second would end at 1048576,
    // so only 75712 of its bytes fit before writing fails, and a partly written destination has to
    // be removed.
    ml_error_stack *e = file_copy(at("big").c_str(), at("big").size(), at("copy").c_str(),
                                  at("copy").size());
    // The limit applies to the whole process, so it is restored before any expectation runs; other
    // output files and the repeated copy below would be bound by it too.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    expect_error(e, "Error writing copy destination file \"" + at("copy") + "\".");
    EXPECT_FALSE(exists(at("copy")));
    // The same copy now succeeds, which ties the earlier failure to the limit and shows that the
    // destination name was left free.
    expect_ok(file_copy(at("big").c_str(), at("big").size(), at("copy").c_str(), at("copy").size()));
    EXPECT_EQ(slurp(at("copy")), data);
    // The length of 2 takes in the NUL after "a". Measured as a C string the name would look
    // valid, so the check has to go by the given length.
    e = file_copy("a\0", 2, "b", 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]), "Source filename contains a nul.");
    ml_error_stack_destroy(e);
}

TEST_F(FileMisc, CreateMakePathAndTests) {
    spit(at("f"), "content");
    // Creating a file that already exists succeeds and keeps its content. Directories differ: the
    // second creation of "d" below is an error.
    expect_ok(file_create(at("f").c_str(), at("f").size(), FT_FILE));
    EXPECT_EQ(slurp(at("f")), "content");
    expect_ok(file_create(at("d").c_str(), at("d").size(), FT_DIRECTORY));
    expect_error(file_create(at("d").c_str(), at("d").size(), FT_DIRECTORY),
                 "Error creating directory \"" + at("d") + "\".");
    ml_error_stack *e = file_create(at("s").c_str(), at("s").size(), FT_SOCKET);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]), "The creation of sockets is not supported.");
    ml_error_stack_destroy(e);

    // "d" already exists while "b" and "c" do not, so existing parts are passed over and the rest
    // are made. The closing '/' is required: the same path without it is rejected below, although
    // the directory exists by then.
    rope *path = rope_create_cstr(at("d/b/c/").c_str());
    expect_ok(file_make_path(path));
    EXPECT_TRUE(file_is_directory(at("d/b/c").c_str()));
    rope_set_cstr(path, at("d/b/c").c_str());
    e = file_make_path(path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]),
              "Invalid directory specification \"" + at("d/b/c") + "\". Path must end with '/'.");
    ml_error_stack_destroy(e);
    rope_destroy(path);

    // Starts as true so that the expected false can only come from the call.
    bool flag = true;
    expect_ok(file_directory_exists(at("missing").c_str(), &flag));
    EXPECT_FALSE(flag);
    // Something other than a directory at the path is reported as an error, not as a plain "does
    // not exist".
    e = file_directory_exists(at("f").c_str(), &flag);
    expect_error(e, "Error identifying presence of \"" + at("f") + "\".");
    expect_ok(file_is_same(at("d/b/../b").c_str(), at("d/b").c_str(), &flag));
    EXPECT_TRUE(flag);
    // One text given as both names is the same file.
    const std::string both = at("d/b");
    flag = false;
    expect_ok(file_is_same(both.c_str(), both.c_str(), &flag));
    EXPECT_TRUE(flag);
    ASSERT_EQ(symlink("f", at("lf").c_str()), 0);
    expect_ok(file_is_symbolic_link(at("lf").c_str(), &flag));
    EXPECT_TRUE(flag);
    uint64_t size = 0;
    // Following the link gives the 7 bytes of "content"; the link itself would report 1, the
    // length of its target text "f".
    expect_ok(file_get_size(at("lf").c_str(), at("lf").size(), true, &size));
    EXPECT_EQ(size, 7u);
    e = file_get_size("x\0y", 3, true, &size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_INVALID);
    ml_error_stack_destroy(e);

    // Change, modification and access times, in that order.
    struct timespec times[2] = {{1000, 5}, {2000, 7}};  // access, modification
    // utimensat takes access before modification, while file_get_times hands back change,
    // modification, access. Distinct values make a swap show up.
    ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
    uint64_t change = 0, modification = 0, access = 0;
    ASSERT_TRUE(file_get_times(at("f").c_str(), true, &change, &modification, &access));
    // Times are nanoseconds since the epoch: 1000 s and 5 ns become 1000 * 10^9 + 5.
    EXPECT_EQ(access, 1000000000005u);
    EXPECT_EQ(modification, 2000000000007u);
    // The change time cannot be chosen by the caller. The kernel stamps it with the current time
    // when utimensat runs, which is far later than 2000 seconds after the epoch.
    EXPECT_GT(change, modification);

    // Covers the rules for names: letter case is ignored, only the last extension counts
    // ("a.tar.gz"), and a leading dot alone starts no extension (".gz").
    struct {
        const char *name;
        bool compressed;
    } names[] = {{"Archive.ZIP", true}, {".gz", false}, {"plain", false},
                 {"a.tar.gz", true},    {"x.txt", false}, {"m.Mp3", true}};
    for (auto n : names) {
        rope *r = rope_create_cstr(n.name);
        EXPECT_EQ(file_is_compressed_name(r), n.compressed) << n.name;
        rope_destroy(r);
    }

    o_stream *out = os_create();
    rope *text = rope_create_cstr(nullptr);
    os_att_rope(out, text);
    expect_ok(file_print_status(at("f").c_str(), nullptr, nullptr, out));
    std::string printed = rope_cstr(text);
    // rfind with position 0 can match only at the start, so this is a prefix test. The device
    // number after it varies between machines and is left out.
    EXPECT_EQ(printed.rfind("File \"" + at("f") + "\":\n  st_dev:   ", 0), 0u) << printed;
    // Times are printed in whole seconds, without the 5 and 7 ns set above. Reading the file
    // between utimensat and this point could move its access time and break the match.
    EXPECT_NE(printed.find("\n  st_size:  7\n  st_atime: 1000\n  st_mtime: 2000\n"), std::string::npos);
    os_destroy(out);
    rope_destroy(text);
}

TEST_F(FileMisc, WrappersAndFsInfo) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Nothing reads from the pipe, so a blocking write would wait forever once it is full.
    // Non-blocking mode turns that into an error after part of the 1048576 bytes has gone in.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string big(1 << 20, 'w');
    int64_t n = ml_os_write_all(fds[1], big.data(), big.size());
    EXPECT_GT(n, 0);  // the partial count, not -1
    EXPECT_LT(n, static_cast<int64_t>(big.size()));
    close(fds[0]);
    close(fds[1]);
    // With nothing written before the error the result is -1, unlike the partial count above.
    EXPECT_EQ(ml_os_write_all(-1, "x", 1), -1);
    rope *r = rope_create_cstr("a///");
    file_strip_trailing_slashes(r);
    EXPECT_STREQ(rope_cstr(r), "a");
    // A path made only of slashes becomes empty; the root's own slash is not kept.
    rope_set_cstr(r, "//");
    file_strip_trailing_slashes(r);
    EXPECT_STREQ(rope_cstr(r), "");
    rope_destroy(r);

    ml_fsinfo a, b;
    EXPECT_TRUE(ml_fsinfo_init(&a));
    EXPECT_TRUE(ml_fsinfo_init(&b));
    EXPECT_FALSE(ml_fsinfo_init_opt(nullptr));
    EXPECT_TRUE(ml_fsinfo_get_path(&a, dir_));
    EXPECT_TRUE(a.valid);
    EXPECT_GT(a.block_size, 0u);
    EXPECT_TRUE(ml_fsinfo_same_as_path(&a, dir_));
    // The same directory is queried through a descriptor, so both records must describe one file
    // system. The comparison works after the close because the record keeps values, not the
    // descriptor.
    int fd = open(dir_, O_RDONLY);
    EXPECT_TRUE(ml_fsinfo_get_descriptor(&b, fd));
    close(fd);
    EXPECT_TRUE(ml_fsinfo_same(&a, &b));
    EXPECT_FALSE(ml_fsinfo_load_path(nullptr, dir_));
    uint64_t bytes = 0;
    expect_ok(ml_fsinfo_block_size(dir_, &bytes));
    EXPECT_EQ(bytes, a.block_size);
    // Only success is checked, since free space can change between two calls.
    expect_ok(ml_fsinfo_space_available(dir_, &bytes));
    ml_error_stack *e = ml_fsinfo_space_available(at("none").c_str(), &bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]), "No such directory " + at("none") + ".");
    ml_error_stack_destroy(e);
    EXPECT_EQ(ml_fsinfo_unsupported(), 0u);
}


// Sums of find -L over a tree, as the size and usage walks count them.
uint64_t find_sum(const std::string &dir, const std::string &expression) {
    // The directory is quoted for the shell, but the expression is not, so that it splits into
    // separate arguments. Discarding stderr hides the complaint find makes about a link loop.
    std::string cmd = "find -L '" + dir + "' " + expression + " 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    uint64_t total = 0;
    unsigned long long v;
    while (fscanf(f, "%llu", &v) == 1) total += v;
    // The exit status is ignored because find reports failure after meeting a loop, even though
    // the printed numbers are still wanted.
    pclose(f);
    return total;
}

TEST_F(FileMisc, SizeAndUsageMatchFindAndEndOnALinkCycle) {
    std::string cmd = std::string("cd ") + dir_ +
                      " && mkdir -p t/a/b t/c && printf hello > t/a/f && head -c 70000 "
                      "/dev/zero > t/a/b/g && printf 12 > t/c/h && ln -s ../.. t/a/b/loop && "
                      "ln -s a t/alias && ln -s ../c/h t/a/hlink";
    // "loop" leads back to t/, "alias" is a second way into a/, and "hlink" reaches the file in
    // c/. Together they cover a cycle, a repeated directory and a linked file.
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::string top = at("t/");
    log_lines::Recorder log;
    dirpath *p = dirpath_create();
    dirpath_set_root(p, top.data(), top.size());
    uint64_t size = 0, usage = 0;
    expect_ok(file_directory_size(p, log.log(), &size));
    expect_ok(file_directory_usage(p, log.log(), &usage));
    dirpath_destroy(p);
    uint64_t files = find_sum(top, "-type f -printf '%s\\n'");
    // %b counts 512-byte blocks, the unit the usage walk multiplies by 512.
    uint64_t blocks = find_sum(top, "-type d -printf '%b\\n'");
    // Through the alias the files of a/ count twice, as find -L counts them.
    EXPECT_EQ(files, 2 * (5 + 70000 + 2) + 2);
    // a/ holds 5 + 70000 + 2 = 70007 bytes, counted twice for 140014, and c/h adds 2, giving
    // 140016. The loop adds nothing because t/ is already on the walk's path, while a/ is not when
    // the alias is reached.
    EXPECT_EQ(size, files);
    EXPECT_EQ(usage, files + 512 * blocks);
}

TEST_F(FileMisc, SizeLogsOtherKindsAndFailsOnAMissingTop) {
    std::string cmd = std::string("cd ") + dir_ +
                      " && mkdir t && printf abc > t/f && ln -s nowhere t/dangling";
    ASSERT_EQ(system(cmd.c_str()), 0);
    log_lines::Recorder log;
    dirpath *p = dirpath_create();
    std::string top = at("t/");
    dirpath_set_root(p, top.data(), top.size());
    uint64_t size = 0;
    expect_ok(file_directory_size(p, log.log(), &size));
    // Only the 3 bytes of f count. The dangling link is logged and skipped without failing the
    // walk, whereas a missing top directory, tried below, is an error.
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(log.has(7, "File type not dealt with."));
    std::string gone = at("gone/");
    dirpath_set_root(p, gone.data(), gone.size());
    ml_error_stack *e = file_directory_size(p, log.log(), &size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_NOT_FOUND);
    ml_error_stack_destroy(e);
    dirpath_destroy(p);
}

TEST_F(FileMisc, CopyDirectoryOneRelativePositionAndComposedPaths) {
    std::string cmd = std::string("cd ") + dir_ +
                      " && mkdir -p src/x/y && printf 1 > src/top && printf 22 > src/x/y/z && "
                      "mkdir dst";
    ASSERT_EQ(system(cmd.c_str()), 0);
    rope *from = rope_create_cstr(at("src/").c_str());
    rope *to = rope_create_cstr(at("dst/").c_str());
    dirpath *rel = dirpath_create();
    // Moves the starting point to x below both bases, so src/top lies outside the copy.
    dirpath_push(rel, "x", 1);
    // Copies src/x/ to dst/x/ (dst/ itself exists, dst/x/ is made).
    expect_ok(file_copy_directory(from, to, rel));
    // The recursion into y must leave the caller's path as it was, since rel is used again for the
    // composed paths and the second copy.
    EXPECT_EQ(dirpath_get_depth(rel), 1u);
    EXPECT_EQ(slurp(at("dst/x/y/z")), "22");
    EXPECT_FALSE(exists(at("dst/top")));
    rope *name = rope_create_cstr("file.txt");
    rope *out = rope_create_cstr(nullptr);
    file_compose_tree_path(to, rel, name, out);
    EXPECT_EQ(std::string(rope_cstr(out)), at("dst/x/file.txt"));
    // out still holds the previous result, so this also shows that composing replaces the text
    // instead of appending. Without a name the path ends in '/'.
    file_compose_tree_path(to, rel, nullptr, out);
    EXPECT_EQ(std::string(rope_cstr(out)), at("dst/x/"));
    // Copying again fails: the destination directory exists.
    ml_error_stack *e = file_copy_directory(from, to, rel);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_EXISTS);
    ml_error_stack_destroy(e);
    rope_destroy(name);
    rope_destroy(out);
    rope_destroy(from);
    rope_destroy(to);
    dirpath_destroy(rel);
}

}  // namespace
