// File handles: the open-flag matrix, text and binary reads, lines, pipes and
// Unix sockets, short writes, locks between processes, rename across file
// systems (a tmpfs and the disk) also when the copy cannot be made durable,
// and the whole-file operations.
#include "common/containers/file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/filemisc.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

// Failing descriptors: this test is linked with --wrap=close and
// --wrap=fdatasync, so a test can make the next close or sync of a
// descriptor open on one path fail, as a failing disk or a network file
// system does (a deferred EIO). A failing close still closes, as on Linux.
extern "C" int __real_close(int fd);
extern "C" int __real_fdatasync(int fd);

namespace {

// One planned failure, read by both wrappers below. The path is compared with the kernel's own
// name for a descriptor, so it has to be the full resolved path. An errno of 0 means that no
// failure is armed for that call.
struct DescriptorFault {
    std::string path;
    int close_errno = 0;
    int sync_errno = 0;
};
// Tests arm this just before the call under test and reset it with an empty value straight after.
// There is no lock around it, so it must not be armed while another thread closes or syncs
// descriptors.
DescriptorFault g_fault;

// Asks the kernel, through the link in /proc/self/fd, which file a descriptor stands for. A pipe
// or socket has a link text that is no path, and an unlinked file gets " (deleted)" added, so
// neither matches a plain path.
bool open_on(int fd, const std::string &path) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    // readlink writes no terminating NUL, so the string is built from the count. The test n > 0
    // comes before the cast, which would turn an error's -1 into a huge length.
    return n > 0 && std::string(target, static_cast<size_t>(n)) == path;
}

}  // namespace

// The linker sends calls to close in the linked objects here, and __real_close reaches the C
// library.
extern "C" int __wrap_close(int fd) {
    // The errno field is tested first, so that with nothing armed no readlink runs, and errno
    // after a close is what the real close left.
    if (g_fault.close_errno != 0 && open_on(fd, g_fault.path)) {
        int err = g_fault.close_errno;
        // Disarming makes the failure strike once: the next close of the same path goes through.
        g_fault.close_errno = 0;
        __real_close(fd);
        // Set after the real close, which may change errno itself.
        errno = err;
        return -1;
    }
    return __real_close(fd);
}

// The failing sync leaves the descriptor open, so the caller still has to close it, and that close
// succeeds unless close_errno is armed too.
extern "C" int __wrap_fdatasync(int fd) {
    if (g_fault.sync_errno != 0 && open_on(fd, g_fault.path)) {
        errno = g_fault.sync_errno;
        g_fault.sync_errno = 0;
        return -1;
    }
    return __real_fdatasync(fd);
}

namespace {

using test_capture::messages;

using test_capture::slurp;
using test_capture::spit;

// Uses stat directly, so that a check on the file functions does not rest on those same functions.
// It follows links: a link whose target is missing counts as absent.
bool simple_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives the entry pushed last, which is the outermost context and not the cause; the cause is
// entries[0]. A stack that is not null must hold at least one entry, since count - 1 is used as
// the index.
std::string first_entry(ml_error_stack *e) { return e == nullptr ? "" : e->entries[e->count - 1]; }

// The methods open and close hide the system calls of the same names inside the tests, which is
// why raw descriptors are handled with ::open and ::close.
class File : public test_capture::BankTest {
protected:
    // The file package starts after the base fixture, and TearDown ends it before the base
    // fixture, so its lifetime lies within that of BankTest.
    void SetUp() override {
        BankTest::SetUp();
        file_package_initialise();
        // Tests build their names with at(), and an empty directory name would turn "x" into "/x"
        // in the root. A fatal failure in SetUp keeps gtest from running the test body.
        ASSERT_FALSE(dir_.path().empty());
    }
    // Deleting the directory while the package is still up also exercises the recursive
    // file_delete on whatever the test left behind, such as files, subdirectories and the symbolic
    // link of WholeFileOperations.
    void TearDown() override {
        ml_error_stack *e = file_delete(dir_, strlen(dir_), FT_DIRECTORY);
        EXPECT_EQ(e, nullptr) << first_entry(e);
        if (e != nullptr) ml_error_stack_destroy(e);
        file_package_finalise();
        BankTest::TearDown();
    }
    std::string at(const char *name) { return std::string(dir_) + "/" + name; }
    // Expects success and returns the handle.
    ml_file_handle *open(const std::string &path, uint32_t flags) {
        // The check below is not fatal, because gtest's ASSERT macros need a function that returns
        // void. After a failed open the caller gets whatever file_open left here, with nullptr as
        // the starting value.
        ml_file_handle *f = nullptr;
        ml_error_stack *e = file_open(&f, path.c_str(), flags);
        EXPECT_EQ(e, nullptr) << first_entry(e);
        if (e != nullptr) ml_error_stack_destroy(e);
        return f;
    }
    void close(ml_file_handle *f) {
        ml_error_stack *e = file_close(f);
        EXPECT_EQ(e, nullptr) << first_entry(e);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
    // The second argument is 3: the characters "/s" and a NUL. That is what PipesAndSockets adds
    // to the directory name for its socket, whose path has to fit into the short sun_path field.
    test_tmp::Dir dir_{"file_test", sizeof "/s"};
};

// Runs a table of flag sets through file_open. A refused set must leave exactly one report, an
// error stack and a null handle; an accepted one must open with the expected buffering and leave
// no report.
TEST_F(File, FlagMatrix) {
    const uint32_t B = FILE_BINARY, T = FILE_TEXT;
    struct Case {
        uint32_t flags;
        const char *refusal;  // nullptr: opens
        // Looked at only for sets that open; refused ones carry 0 as a filler. Among the sets that
        // open, those with FILE_BUFFERED expect 1 and those without it expect 0.
        int buffered;         // expected buffering when it opens
    } cases[] = {
        {FILE_RDONLY | T | B, "Must specify either FILE_TEXT or FILE_BINARY.", 0},
        {FILE_RDONLY, "Must specify either FILE_TEXT or FILE_BINARY.", 0},
        {FILE_RDONLY | B | FILE_BUFFERED | FILE_UNBUFFERED, "Must specify only 0 or 1 buffer hints.", 0},
        {FILE_RDONLY | B | FILE_RANDOM | FILE_DIRECT, "Must specify only 0 or 1 buffer hints.", 0},
        {FILE_RDWR | FILE_EXCL | B, "Don't use FILE_EXCL without FILE_CREATE.", 0},
        {FILE_RDWR | FILE_CREATE | FILE_TRUNC | FILE_EXCL | B, "Don't use FILE_TRUNC with FILE_EXCL.", 0},
        {FILE_WRONLY | FILE_APPEND | FILE_DIRECT | FILE_CREATE | B, "Don't use FILE_DIRECT with FILE_APPEND.", 0},
        {FILE_BUFFERED | FILE_WRONLY | FILE_TRUNC | B, "Unexpected flags: buffered and write only.", 0},
        {FILE_BUFFERED | FILE_WRONLY | T, "Unexpected flags: buffered and write only.", 0},
        {FILE_RDONLY | FILE_WRONLY | B, "Unexpected permission/creation mode flags.", 0},
        {FILE_RDWR | FILE_TRUNC | B, "Unexpected permission/creation mode flags.", 0},
        {FILE_BUFFERED | FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_NONBLOCK | B,
         "Call open_unbuffered_file() instead.", 0},
        {FILE_BUFFERED | FILE_RDWR | FILE_SOCKET_ALLOWED | B, "Socket file must be unbuffered.", 0},
        {FILE_BUFFERED | FILE_WRONLY | FILE_CREATE | FILE_EXCL | B, nullptr, 1},
        {FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BUFFERED | B, nullptr, 1},
        {FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BUFFERED | T, nullptr, 1},
        {FILE_RDWR | FILE_CREATE | FILE_BUFFERED | B, nullptr, 1},
        {FILE_RDWR | FILE_CREATE | B, nullptr, 0},
        {FILE_RDWR | FILE_CREATE | FILE_RANDOM | B, nullptr, 0},
        {FILE_WRONLY | B, nullptr, 0},
        {FILE_RDONLY | B | FILE_BUFFERED, nullptr, 1},
    };
    spit(at("f"), "keep");
    for (const Case &c : cases) {
        // The flag names label a failure in this round. SCOPED_TRACE keeps its own copy of the
        // text, so the rope can go at once.
        rope *names = file_flags_to_text(c.flags);
        SCOPED_TRACE(rope_cstr(names));
        rope_destroy(names);
        // The comparisons below expect the reports of this case alone, so those of earlier cases
        // are dropped first.
        test_capture::reports().clear();
        // A successful FILE_EXCL case creates x, and the next one needs it absent. When x does not
        // exist the call fails, which does not matter here.
        unlink(at("x").c_str());
        // Truncating cases empty f, so its content is put back before each round.
        spit(at("f"), "keep");
        ml_file_handle *f = nullptr;
        // FILE_EXCL can succeed only on a name that does not exist, so those cases use x; the
        // others use f, which does.
        const std::string path = (c.flags & FILE_EXCL) ? at("x") : at("f");
        ml_error_stack *e = file_open(&f, path.c_str(), c.flags);
        if (c.refusal != nullptr) {
            EXPECT_EQ(messages(), std::vector<std::string>{c.refusal});
            EXPECT_NE(e, nullptr);
            EXPECT_EQ(f, nullptr);
            if (e != nullptr) ml_error_stack_destroy(e);
            continue;
        }
        ASSERT_EQ(e, nullptr) << first_entry(e);
        EXPECT_TRUE(messages().empty());
        EXPECT_EQ(file_is_buffered(f), c.buffered != 0);
        EXPECT_EQ(f->kind, FT_FILE);
        close(f);
        // Opening without FILE_TRUNC must not touch existing content: FILE_RDWR | FILE_CREATE on a
        // file holding "keep" still leaves "keep". The FILE_EXCL cases opened x, so f says nothing
        // about them.
        if (!(c.flags & (FILE_TRUNC | FILE_EXCL))) {
            EXPECT_EQ(slurp(at("f")), "keep");
        }
    }
    // FILE_RDWR + FILE_CREATE buffered creates a missing file too.
    ml_file_handle *f = open(at("new"), FILE_RDWR | FILE_CREATE | FILE_BUFFERED | B);
    close(f);
    EXPECT_TRUE(simple_exists(at("new")));
    // EXCL on an existing file fails with the OS error.
    ml_file_handle *g = nullptr;
    // These flags are a valid set, as the table shows, so the failure comes from the system call:
    // f exists after the loop.
    ml_error_stack *e = file_open(&g, at("f").c_str(), FILE_WRONLY | FILE_CREATE | FILE_EXCL | B);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_EXISTS);
    EXPECT_EQ(first_entry(e), "Error opening file \"" + at("f") + "\".");
    ml_error_stack_destroy(e);
    // A raw number instead of the names pins the bit values. 0x82 is 0x80 + 0x02 and must come out
    // as these two names, so renumbering the flags would fail here.
    rope *text = file_flags_to_text(0x82);
    EXPECT_STREQ(rope_cstr(text), "FILE_RDONLY | FILE_BINARY");
    // The returned rope belongs to the caller, who may change it before destroying it.
    rope_set_cstr(text, "");
    rope_destroy(text);
    text = file_flags_to_text(0);
    EXPECT_STREQ(rope_cstr(text), "");
    rope_destroy(text);
}

TEST_F(File, TextBinaryAndLines) {
    spit(at("t"), "a\r\nb");
    char buffer[16];
    int64_t n = 0;
    // Both buffering modes must give the same bytes. In text mode the four bytes "a\r\nb" arrive
    // as the three of "a\nb"; in binary mode they arrive unchanged.
    for (uint32_t hint : {uint32_t{FILE_BUFFERED}, uint32_t{FILE_UNBUFFERED}}) {
        ml_file_handle *f = open(at("t"), FILE_RDONLY | FILE_TEXT | hint);
        ASSERT_EQ(file_read(f, buffer, sizeof buffer, &n), nullptr);
        EXPECT_EQ(std::string(buffer, n), "a\nb");
        close(f);
        f = open(at("t"), FILE_RDONLY | FILE_BINARY | hint);
        ASSERT_EQ(file_read(f, buffer, sizeof buffer, &n), nullptr);
        EXPECT_EQ(std::string(buffer, n), "a\r\nb");
        // A read at the end of the file succeeds with a count of 0; it is not an error.
        ASSERT_EQ(file_read(f, buffer, sizeof buffer, &n), nullptr);
        EXPECT_EQ(n, 0);
        close(f);
    }
    // A text read that drops CRs reads again into the room they left.
    spit(at("crs"), "\r\r\r\rxyz");
    ml_file_handle *f = open(at("crs"), FILE_RDONLY | FILE_TEXT | FILE_UNBUFFERED);
    // The first four bytes are all CRs, so a single read of 4 would leave nothing after the
    // filter, and a count of 0 would look like the end of the file. The result must be "xyz"
    // instead.
    ASSERT_EQ(file_read(f, buffer, 4, &n), nullptr);
    EXPECT_EQ(std::string(buffer, n), "xyz");
    close(f);

    spit(at("lines"), "12345\n123456\nend");
    f = open(at("lines"), FILE_RDONLY | FILE_BINARY);
    rope *line = rope_create_cstr(nullptr);
    EXPECT_EQ(file_read_line(f, line, 6), nullptr);  // exactly the maximum, '\n' included
    EXPECT_STREQ(rope_cstr(line), "12345\n");
    rope_clear(line);
    // "123456\n" has seven bytes against a limit of 6. The call fails, yet the six bytes read so
    // far are in the rope.
    ml_error_stack *e = file_read_line(f, line, 6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(first_entry(e), "Maximum line length (6) reached.");
    EXPECT_STREQ(rope_cstr(line), "123456");
    ml_error_stack_destroy(e);
    // Reading goes on where the limit stopped it: first the newline left over, then a last line
    // without a newline, then the end of the file as an empty line without an error.
    for (const char *want : {"\n", "end", ""}) {
        rope_clear(line);
        EXPECT_EQ(file_read_line(f, line, 100), nullptr);
        EXPECT_STREQ(rope_cstr(line), want);
    }
    rope_destroy(line);
    close(f);

    f = open(at("w"), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    EXPECT_EQ(file_write_line(f, true, "one"), nullptr);
    EXPECT_EQ(file_write_zeros(f, 40000, &n), nullptr);
    EXPECT_EQ(n, 40000);
    EXPECT_EQ(file_write_line(f, false, "two"), nullptr);
    uint64_t length = 0, offset = 0;
    EXPECT_EQ(file_get_length(f, &length), nullptr);
    EXPECT_EQ(file_tell(f, &offset), nullptr);
    // "one" and its newline make 4 bytes, the zeros 40000 and "two" without a newline 3, together
    // 40007. The boolean given to file_write_line therefore decides about the newline.
    EXPECT_EQ(length, 40007u);
    EXPECT_EQ(offset, 40007u);
    // Offset 2 is the 'e' of "one". Overwriting it and cutting the file to 4 bytes leaves "onE\n".
    EXPECT_EQ(file_seek(f, 2, 0), nullptr);
    EXPECT_EQ(file_write(f, "E", 1, &n), nullptr);
    // This also closes the handle, so no close(f) follows.
    EXPECT_EQ(file_truncate_and_close(f, 4), nullptr);
    EXPECT_EQ(slurp(at("w")), "onE\n");
}

TEST_F(File, PipesAndSockets) {
    // A pipe whose writer speaks later: the read waits in polls for it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char path[64];
    // Opening this name gives a second descriptor on the same read end, so the test can drop its
    // own. The open does not wait, because the write end fds[1] is still open.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[0]);
    ml_file_handle *f = open(path, FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED);
    ::close(fds[0]);
    EXPECT_EQ(f->kind, FT_VOLATILE);
    // The thread closes the only write end after writing. Without that the second read below would
    // never see the end of the pipe.
    std::thread writer([w = fds[1]] {
        EXPECT_EQ(write(w, "late", 4), 4);
        ::close(w);
    });
    char buffer[8];
    int64_t n = 0;
    ASSERT_EQ(file_read(f, buffer, sizeof buffer, &n), nullptr);
    // After the join the write end is surely closed, so the next read must return 0.
    writer.join();
    EXPECT_EQ(std::string(buffer, n), "late");
    ASSERT_EQ(file_read(f, buffer, sizeof buffer, &n), nullptr);
    EXPECT_EQ(n, 0);
    close(f);

    // A Unix socket is connected to only when the flags allow it.
    std::string sock = at("s");
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, sock.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // A connection completes as soon as it is queued, without accept having been called. That lets
    // one thread open the client side first and accept afterwards.
    ASSERT_EQ(listen(server, 1), 0);
    ml_file_handle *refused = nullptr;
    // An ordinary open of a socket's path fails on Linux, and without FILE_SOCKET_ALLOWED that
    // failure must reach the caller.
    ml_error_stack *e = file_open(&refused, sock.c_str(), FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED);
    EXPECT_NE(e, nullptr);
    if (e != nullptr) ml_error_stack_destroy(e);
    // FILE_NONBLOCK matters for the large write below: nobody reads at the other end, so a
    // blocking socket would hang the test.
    f = open(sock, FILE_RDWR | FILE_BINARY | FILE_UNBUFFERED | FILE_SOCKET_ALLOWED | FILE_NONBLOCK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, FT_SOCKET);
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(file_write(f, "ping", 4, &n), nullptr);
    EXPECT_EQ(read(peer, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // A short write on a socket returns its count without error.
    std::string big(16 << 20, 'x');
    e = file_write(f, big.data(), big.size(), &n);
    EXPECT_EQ(e, nullptr) << first_entry(e);
    EXPECT_GT(n, 0);
    EXPECT_LT(static_cast<uint64_t>(n), big.size());
    close(f);
    ::close(peer);
    ::close(server);
}

// A file size limit of 1000 bytes makes the kernel cut a write of 3000 short. Unlike on a socket,
// this must be an error, with the true count still handed back.
TEST_F(File, ShortWriteOnRegularFileIsAnError) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    // Writing beyond the limit raises SIGXFSZ, which by default ends the process. Once it is
    // ignored, the write fails with an errno instead.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ml_file_handle *f = open(at("limited"), FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY | FILE_UNBUFFERED);
    // Only the soft limit was lowered, so the process may raise it again without privileges.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string data(3000, 'q');
    int64_t n = 0;
    ml_error_stack *e = file_write(f, data.data(), data.size(), &n);
    // The limit and the signal handler are restored before the first ASSERT after the write, since
    // a failing ASSERT leaves the test and would carry both over into later ones.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(first_entry(e), "Error writing file - intended to write 3000 bytes but wrote 1000 bytes to file \"" +
                                  at("limited") + "\".");
    ml_error_stack_destroy(e);
    close(f);
}

// An fcntl lock belongs to a process and never conflicts with its own owner, so a child process
// has to hold the competing lock.
TEST_F(File, LocksBetweenProcesses) {
    spit(at("lock"), "x");
    // The two pipes fix the order: "ready" tells the parent that the child holds the lock, and
    // "done" tells the child that the parent has seen the conflict.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    // The child leaves through _exit, so that gtest and the fixture's TearDown do not run a second
    // time on the shared directory. The exit codes 1 to 3 name the step that failed.
    if (child == 0) {
        int fd = ::open(at("lock").c_str(), O_RDWR);
        // Start and length are zero, which locks the whole file however long it grows.
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &l) != 0) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(2);
        char c;
        if (read(done[0], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ml_file_handle *f = open(at("lock"), FILE_RDWR | FILE_BINARY);
    int status = -1;
    // A lock held elsewhere is an answer and not an error: no error stack, but status 1.
    EXPECT_EQ(file_lock(f, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(write(done[1], "d", 1), 1);
    int wstatus = 0;
    // The child's lock disappears when it exits, so the parent has to wait for that before its
    // second attempt can succeed.
    waitpid(child, &wstatus, 0);
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(file_lock(f, &status), nullptr);
    EXPECT_EQ(status, 0);
    // Locking a handle twice is a misuse that is reported. Whether an error is returned as well is
    // left open here.
    ml_error_stack *e = file_lock(f, &status);
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(messages(), std::vector<std::string>{"This file handle is already locked."});
    EXPECT_EQ(file_unlock(f), nullptr);
    e = file_unlock(f);
    if (e != nullptr) ml_error_stack_destroy(e);
    // The report from the double lock is still in the list, so only the last one is compared.
    EXPECT_EQ(messages().back(), "This file handle is not locked.");
    close(f);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(File, RenameAcrossFileSystems) {
    struct statfs shm;
    if (statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994 /* tmpfs */)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    char other[] = "/dev/shm/file_testXXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    test_tmp::Removal other_removal(other);
    std::string from = at("moved"), to = std::string(other) + "/moved";
    std::string content(3 << 19, 'm');  // three copy blocks
    // One odd byte in the first block makes the comparison notice blocks written in the wrong
    // order or at a shifted offset.
    content[12345] = 'X';
    spit(from, content);
    ml_error_stack *e = file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE);
    EXPECT_EQ(e, nullptr) << first_entry(e);
    EXPECT_FALSE(simple_exists(from));
    EXPECT_EQ(slurp(to), content);
    // Back again through a handle, which takes the new name.
    ml_file_handle *f = open(to, FILE_RDONLY | FILE_BINARY);
    e = file_rename_handle(f, from.c_str());
    EXPECT_EQ(e, nullptr) << first_entry(e);
    EXPECT_STREQ(file_get_name(f), from.c_str());
    close(f);
    EXPECT_EQ(slurp(from), content);
    // A directory is not copied between file systems: an error, nothing moved.
    std::string dir = at("d");
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    std::string dir_to = std::string(other) + "/d";
    e = file_rename(dir.c_str(), dir.size(), dir_to.c_str(), dir_to.size(), FT_DIRECTORY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(first_entry(e), "Error renaming directory \"" + dir + "\" to \"" + dir_to + "\".");
    ml_error_stack_destroy(e);
    EXPECT_TRUE(simple_exists(dir));
    EXPECT_FALSE(simple_exists(dir_to));
    // Equal paths do nothing; links, volatile files and sockets are refused.
    EXPECT_EQ(file_rename(from.c_str(), from.size(), from.c_str(), from.size(), FT_FILE), nullptr);
    // The kind argument alone decides the refusal: the path given here names a regular file each
    // time.
    struct {
        ft_k kind;
        const char *text;
    } refused[] = {{FT_SYMBOLIC_LINK, "The renaming of symbolic links is not yet supported."},
                   {FT_VOLATILE, "The renaming of volatile files is not supported."},
                   {FT_SOCKET, "The renaming of sockets is not supported."}};
    for (auto r : refused) {
        e = file_rename(from.c_str(), from.size(), to.c_str(), to.size(), r.kind);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->entries[0]), r.text);
        ml_error_stack_destroy(e);
    }
    // The length of 3 carries the NUL into the call. Measured as a C string, the name would be
    // just "a".
    e = file_rename("a\0b", 3, "c", 1, FT_FILE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]), "Old file specification contains a NUL (0) byte.");
    ml_error_stack_destroy(e);
    e = file_delete(other, strlen(other), FT_DIRECTORY);
    EXPECT_EQ(e, nullptr) << first_entry(e);
}

// A rename across file systems whose copy fails at its sync or its close
// keeps the source and leaves no half-made copy.
TEST_F(File, RenameAcrossFileSystemsKeepsSourceWhenCopyIsNotDurable) {
    struct statfs shm;
    if (statfs("/dev/shm", &shm) != 0 || shm.f_type != 0x01021994 /* tmpfs */)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    char other[] = "/dev/shm/file_testXXXXXX";
    ASSERT_NE(mkdtemp(other), nullptr);
    test_tmp::Removal other_removal(other);
    const std::string from = at("kept"), to = std::string(other) + "/kept";
    // 3 << 18 is 786432 bytes, one and a half pieces of 524288, so the copy includes a full piece
    // and a partial one.
    const std::string content(3 << 18, 'k');
    struct {
        // The order matches the initialisers below. EIO is 5 on Linux, hence the "errno=5" in the
        // first expected text.
        int close_errno, sync_errno;
        std::string entry;
    } cases[] = {{EIO, 0, "Failed to close destination (errno=5)."},
                 {0, EIO, "Error syncing copy destination file \"" + to + "\"."},
                 {0, ENOSPC, "Error syncing copy destination file \"" + to + "\"."}};
    for (const auto &c : cases) {
        spit(from, content);
        // The fault is tied to the destination's path, so closing the source is not affected.
        g_fault = {to, c.close_errno, c.sync_errno};
        ml_error_stack *e = file_rename(from.c_str(), from.size(), to.c_str(), to.size(), FT_FILE);
        // Disarmed before anything else touches the destination, in case the rename never reached
        // the planned failure.
        g_fault = {};
        ASSERT_NE(e, nullptr) << c.entry;
        std::vector<std::string> entries(e->entries, e->entries + e->count);
        // The cause may lie anywhere in the stack, because the rename pushes its own sentence
        // last.
        EXPECT_NE(std::find(entries.begin(), entries.end(), c.entry), entries.end()) << c.entry;
        EXPECT_EQ(first_entry(e), "Error renaming file \"" + from + "\" to \"" + to + "\".");
        ml_error_stack_destroy(e);
        EXPECT_EQ(slurp(from), content) << c.entry;
        EXPECT_FALSE(simple_exists(to)) << c.entry;
    }
    // A failing sync or close of the destination is an ordinary error for the caller and must not
    // be reported as a program fault.
    EXPECT_EQ(messages(), std::vector<std::string>{});
    ml_error_stack *e = file_delete(other, strlen(other), FT_DIRECTORY);
    EXPECT_EQ(e, nullptr) << first_entry(e);
}

TEST_F(File, WholeFileOperations) {
    std::string p = at("whole");
    int64_t n = 0;
    EXPECT_EQ(file_save(p.c_str(), FILE_BINARY, true, "0123456789", 10, &n), nullptr);
    EXPECT_EQ(n, 10);
    EXPECT_EQ(file_save(p.c_str(), FILE_BINARY, false, "ab", 2, &n), nullptr);
    EXPECT_EQ(slurp(p), "ab23456789");  // no truncation unless asked
    // Offset 4 and length 2 turn "ab23456789" into "ab23XY6789"; the append below makes it 11
    // bytes.
    EXPECT_EQ(file_write_span(p.c_str(), 4, 2, "XY"), nullptr);
    EXPECT_EQ(file_append_path(p.c_str(), "!", 1), nullptr);
    char buffer[16] = {};
    EXPECT_EQ(file_read_span(p.c_str(), 3, 4, buffer), nullptr);
    EXPECT_EQ(std::string(buffer, 4), "3XY6");
    // Only 3 of the 11 bytes lie behind offset 8, so a span of 8 is an error. file_load below, in
    // contrast, accepts a file shorter than its limit and returns the count.
    ml_error_stack *e = file_read_span(p.c_str(), 8, 8, buffer);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(first_entry(e), "Error reading 8 bytes at offset 8 within file \"" + p + "\".");
    ml_error_stack_destroy(e);
    EXPECT_EQ(file_load(p.c_str(), 16, 0, buffer, &n), nullptr);
    EXPECT_EQ(std::string(buffer, n), "ab23XY6789!");
    rope *r = rope_create_cstr(nullptr);
    EXPECT_EQ(file_read_to_rope(p.c_str(), FILE_BINARY, r), nullptr);
    EXPECT_STREQ(rope_cstr(r), "ab23XY6789!");
    rope_clear(r);
    std::string big(2 * 1048576 + 3, 'b');
    spit(at("big"), big);
    EXPECT_EQ(file_read_to_rope(at("big").c_str(), FILE_TEXT, r), nullptr);
    EXPECT_EQ(rope_length(r), big.size());
    rope_destroy(r);
    // Wiping overwrites the content with zeros and keeps the length of 11.
    EXPECT_EQ(file_wipe(p.c_str(), &n), nullptr);
    EXPECT_EQ(slurp(p), std::string(11, '\0'));
    EXPECT_EQ(file_truncate_path(p.c_str(), 3), nullptr);
    // released starts at 7, so that the 0 expected later proves that file_shrink wrote it.
    uint64_t allocated = 0, size = 0, released = 7;
    EXPECT_EQ(file_get_allocation(p.c_str(), &allocated, &size), nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_GE(allocated, 3u);
    EXPECT_EQ(file_shrink(p.c_str(), &released), nullptr);
    EXPECT_EQ(released, 0u);
    e = file_get_allocation(at("none").c_str(), &allocated, &size);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->entries[0]), "Internal reference #EBB61AC2.");
    // Both numbers held values from the successful call, so a sum of 0 shows that the failing call
    // reset them.
    EXPECT_EQ(allocated + size, 0u);
    ml_error_stack_destroy(e);

    bool exists = true;
    EXPECT_EQ(file_exists(at("none").c_str(), &exists), nullptr);
    EXPECT_FALSE(exists);
    // p is a regular file, so nothing can lie below it. That must not be passed off as a plain
    // "does not exist".
    e = file_exists((p + "/below").c_str(), &exists);  // ENOTDIR is an error
    ASSERT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(file_can_open(p.c_str()));
    EXPECT_FALSE(file_can_open(at("none").c_str()));
    ft_k kind = 0;
    EXPECT_EQ(file_get_type(dir_, strlen(dir_), true, &kind), nullptr);
    EXPECT_EQ(kind, FT_DIRECTORY);
    // The relative target is resolved from the link's own directory. With false the link itself is
    // examined, so its kind is reported and not that of the target.
    ASSERT_EQ(symlink("whole", at("link").c_str()), 0);
    EXPECT_EQ(file_get_type(at("link").c_str(), at("link").size(), false, &kind), nullptr);
    EXPECT_EQ(kind, FT_SYMBOLIC_LINK);

    std::vector<file_allocation> list;
    // The third path lies in a directory that does not exist, so creating it has to fail. The test
    // owns the path ropes and destroys them at the end.
    for (const char *name : {"a1", "a2", "no/such/a3"})
        list.push_back({rope_create_cstr(at(name).c_str()), 100, FT_FILE});
    uint64_t total = 5;
    // A count of 2 leaves the bad third entry out. Two files of 100 bytes give 200, which also
    // replaces the 5 that total started with.
    EXPECT_EQ(file_create_allocated_many(list.data(), 2, true, &total), nullptr);
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(slurp(at("a2")), std::string(100, '\0'));
    e = file_create_allocated_many(list.data(), 3, true, &total);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(first_entry(e), "Bulk file allocation failed.");
    ml_error_stack_destroy(e);
    EXPECT_FALSE(simple_exists(at("a1")));  // made files are removed again
    EXPECT_FALSE(simple_exists(at("a2")));
    for (auto &a : list) rope_destroy(a.path);
}

TEST_F(File, ReconstructAndConsoles) {
    std::string p = at("sub/vanish");
    // file_make_path makes one directory for each slash, so the slash at the end is what makes
    // "sub" a directory too.
    rope *sub = rope_create_cstr((std::string(dir_) + "/sub/").c_str());
    EXPECT_EQ(file_make_path(sub), nullptr);
    rope_destroy(sub);
    spit(p, "content");
    ml_file_handle *f = open(p, FILE_RDONLY | FILE_BINARY);
    bool made = true;
    EXPECT_EQ(file_reconstruct(f, &made), nullptr);
    EXPECT_FALSE(made);
    // The open handle keeps the unlinked file's data alive. Its directory is removed as well, so
    // the reconstruction has to make both again.
    unlink(p.c_str());
    rmdir(at("sub").c_str());
    EXPECT_EQ(file_reconstruct(f, &made), nullptr);
    EXPECT_TRUE(made);
    EXPECT_EQ(slurp(p), "content");
    close(f);

    ml_file_handle *out = file_get_console(0);
    EXPECT_STREQ(file_get_name(out), "<stdout>");
    close(out);
    EXPECT_EQ(fflush(stdout), 0);  // the stream stays usable
    // An unknown console number gives the standard output handle together with a report.
    EXPECT_EQ(file_get_console(5), out);
    EXPECT_EQ(messages(), std::vector<std::string>{"Unknown console."});
    EXPECT_STREQ(file_get_name(file_get_console(2)), "<stderr>");
    ml_error_stack *e = file_set_affinity(out, "ABCDEFGH");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), ML_ERROR_UNSUPPORTED);
    ml_error_stack_destroy(e);
}

}  // namespace
