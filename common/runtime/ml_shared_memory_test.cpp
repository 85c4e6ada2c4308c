// Shared memory segments made by other processes (Python's
// multiprocessing.shared_memory, ipcmk) attached and read; a read-only
// mapping faults on write; unique POSIX names; user records against getent
// and a throwaway user; process statistics against /proc and ps.
#include "common/runtime/ml_shared_memory.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_proc.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/user.h"

namespace {

using test_capture::messages;

// Checks the shared memory, user and process functions against what the system itself reports.
// Segments come from a Python child, from ipcmk or from the create function, and are attached,
// read, written, detached and removed in that order. The helpers run shell commands and turn an
// error stack into text for comparison. Failure cases look at the last captured message or at the
// error text. Several tests fork, and their children leave through exec, a signal or _exit so that
// they do not carry on running the parent's tests.
std::string run(const std::string &cmd) {
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), f) != nullptr) out += buffer;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string error_text(ml_error_stack *e) {
    if (e == nullptr) return "<none>";
    std::string s = ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    return s;
}

class SharedMemory : public test_capture::BankTest {};

// Two pipes keep the processes in step: the parent attaches only after "ready", and the child
// looks at the parent's bytes only after "go".
TEST_F(SharedMemory, PosixSegmentOfPythonAttachedReadAndWritten) {
    // Python makes the segment, fills it, waits for a line, checks our
    // write and removes it.
    std::string name = "/ml_shm_test_" + std::to_string(getpid());
    // Python puts the leading slash on the name itself, hence substr(1). Its output is flushed by
    // hand because stdout on a pipe is block-buffered, and the parent would otherwise wait for a
    // line still held in the child.
    std::string script =
        "import sys\n"
        "from multiprocessing import shared_memory, resource_tracker\n"
        "s = shared_memory.SharedMemory(name='" + name.substr(1) + "', create=True, size=4096)\n"
        "s.buf[:5] = b'hello'\n"
        "print('ready', flush=True)\n"
        "sys.stdin.readline()\n"
        "print(bytes(s.buf[5:10]).decode(), flush=True)\n"
        "s.close(); s.unlink()\n";
    test_tmp::Dir dir("ml_shm_test_");
    std::string path = dir.at("peer.py");
    test_capture::spit(path, script);
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execlp("python3", "python3", path.c_str(), nullptr);
        // Reached only when exec fails. The exit status 127 then fails the status check further
        // down.
        _exit(127);
    }
    // The parent drops its copies of the child's pipe ends. If the child dies early, fgets then
    // sees the end of the stream and does not wait forever.
    close(to_child[0]);
    close(from_child[1]);
    FILE *in = fdopen(from_child[0], "r");
    char line[64] = "";
    ASSERT_NE(fgets(line, sizeof(line), in), nullptr);
    EXPECT_STREQ(line, "ready\n");

    rope *key = rope_create_cstr(name.c_str());
    ml_shared_memory *m = nullptr;
    ASSERT_EQ(ml_shared_memory_attach(key, ML_SHM_POSIX, ML_SHM_READ_WRITE, &m), nullptr);
    EXPECT_EQ(ml_shared_memory_size(m), 4096u);
    EXPECT_EQ(ml_shared_memory_type(m), ML_SHM_POSIX);
    EXPECT_STREQ(ml_shared_memory_type_name(m), "Posix Realtime shared memory");
    // The handle holds a copy of the key, so the contents are compared and not the pointers.
    EXPECT_TRUE(rope_equal(ml_shared_memory_key(m), key, false));
    char *p = static_cast<char *>(ml_shared_memory_address(m));
    EXPECT_EQ(std::string(p, 5), "hello");
    // Bytes 5 to 9 are the ones the script prints as s.buf[5:10], right behind its own "hello".
    memcpy(p + 5, "world", 5);
    EXPECT_EQ(ml_shared_memory_detach(m), nullptr);
    // Called only for the message it leaves; the handle is still valid but no longer mapped.
    ml_shared_memory_address(m);
    EXPECT_EQ(messages().back(), "Shared memory segment is not mapped.");
    ml_shared_memory_destroy(m);

    ASSERT_EQ(write(to_child[1], "go\n", 3), 3);
    ASSERT_NE(fgets(line, sizeof(line), in), nullptr);
    EXPECT_STREQ(line, "world\n");
    fclose(in);
    close(to_child[1]);
    int status;
    waitpid(pid, &status, 0);
    // A zero status also shows that the script's close and unlink went through, so the name is
    // gone for the next attach.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unlink(path.c_str());

    // Gone now: the attach fails with the outer entry.
    std::string text = error_text(ml_shared_memory_attach(key, ML_SHM_POSIX, ML_SHM_READ, &m));
    // rfind with position 0 tests for a prefix: the entry pushed last, by attach, comes first in
    // the text.
    EXPECT_EQ(text.rfind("Error attaching to Posix Realtime shared memory with key " + name + ".", 0), 0u)
        << text;
    // m still held the destroyed handle before this call; attach resets its output before doing
    // anything else.
    EXPECT_EQ(m, nullptr);
    rope_destroy(key);
}

TEST_F(SharedMemory, XsiSegmentOfIpcmkAndAReadOnlyMappingFaultsOnWrite) {
    // ipcmk prints a sentence that ends in the id, so awk keeps the last field.
    std::string id = run("ipcmk -M 8192 | awk '{print $NF}'");
    ASSERT_FALSE(id.empty());
    int shmid = std::stoi(id);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shmid, IPC_STAT, &ds), 0);
    // Attach wants the key and not the id. It is printed as an unsigned 32-bit number, the same
    // form that create hands out.
    long key = static_cast<long>(static_cast<uint32_t>(ds.shm_perm.__key));
    // Writes the sample bytes through a separate mapping, because the handle under test is
    // read-only.
    char *writer = static_cast<char *>(shmat(shmid, nullptr, 0));
    memcpy(writer, "xsi!", 4);
    shmdt(writer);

    rope *k = rope_create_printf("%ld", key);
    ml_shared_memory *m = nullptr;
    ASSERT_EQ(ml_shared_memory_attach(k, ML_SHM_XSI, ML_SHM_READ, &m), nullptr);
    EXPECT_EQ(ml_shared_memory_size(m), 8192u);
    EXPECT_STREQ(ml_shared_memory_type_name(m), "XSI shared memory");
    char *p = static_cast<char *>(ml_shared_memory_address(m));
    EXPECT_EQ(std::string(p, 4), "xsi!");
    // A write through the read-only mapping faults.
    fflush(nullptr);
    // The write is tried in a child, which inherits the mapping, so the fault does not end the
    // test program.
    pid_t pid = fork();
    if (pid == 0) {
        // Restores the default action, so that a handler installed earlier cannot turn the fault
        // into an ordinary exit.
        signal(SIGSEGV, SIG_DFL);
        p[0] = 'X';
        // Reached only if the write went through, in which case WIFSIGNALED is false and the test
        // fails.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(p[0], 'x');
    EXPECT_EQ(ml_shared_memory_detach(m), nullptr);
    EXPECT_EQ(ml_shared_memory_remove(m), nullptr);
    ml_shared_memory_destroy(m);
    // The child has ended and the parent has detached, so no attachment holds the segment and the
    // removal takes effect at once.
    EXPECT_NE(shmctl(shmid, IPC_STAT, &ds), 0);
    rope_destroy(k);

    // Parsing stops at the "a", so the key is refused before any segment is looked up. The inner
    // parser message follows the outer one.
    rope *bad = rope_create_cstr("12abc");
    EXPECT_EQ(error_text(ml_shared_memory_attach(bad, ML_SHM_XSI, ML_SHM_READ, &m)),
              "Error attaching to XSI shared memory with key 12abc. Error parsing shared memory "
              "key: Bad decimal constant.");
    rope_destroy(bad);
}

TEST_F(SharedMemory, CreateTakesTheNextFreeName) {
    // The first candidate is the process id in base 62: make it exist.
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string first = "/mltest";
    // Repeats the arithmetic of the create function, lowest digit first; the two must stay alike
    // for the collision to happen.
    uint64_t v = static_cast<uint64_t>(getpid());
    for (int i = 0; i < 6; ++i) {
        first += kDigits[v % 62];
        v /= 62;
    }
    int fd = shm_open(first.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    rope *name = rope_create_cstr(nullptr);
    // The first candidate now fails with EEXIST, so the search moves on by 62 and the second of
    // the six characters changes.
    ASSERT_EQ(ml_shared_memory_create("mltest", 1000, 0600, ML_SHM_POSIX, name), nullptr);
    std::string made = rope_cstr(name);
    EXPECT_NE(made, first);
    // Seven characters of "/mltest" plus the six generated ones.
    ASSERT_EQ(made.size(), 13u);
    EXPECT_EQ(made.substr(0, 7), "/mltest");
    for (char c : made.substr(7)) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << made;
    ml_shared_memory *m = nullptr;
    ASSERT_EQ(ml_shared_memory_attach(name, ML_SHM_POSIX, ML_SHM_READ, &m), nullptr);
    // A POSIX segment keeps the exact size asked for; it is not rounded up to a page.
    EXPECT_EQ(ml_shared_memory_size(m), 1000u);
    EXPECT_EQ(ml_shared_memory_detach(m), nullptr);
    EXPECT_EQ(ml_shared_memory_remove(m), nullptr);
    ml_shared_memory_destroy(m);
    shm_unlink(first.c_str());

    // Create refuses a rope that holds text, so it is emptied before each further use.
    rope_set_cstr(name, "");
    ASSERT_EQ(ml_shared_memory_create("xsitest", 4096, 0600, ML_SHM_XSI, name), nullptr);
    // Shows that the decimal key written by create is read back by attach as the same key.
    ASSERT_EQ(ml_shared_memory_attach(name, ML_SHM_XSI, ML_SHM_READ_WRITE, &m), nullptr);
    EXPECT_EQ(ml_shared_memory_size(m), 4096u);
    static_cast<char *>(ml_shared_memory_address(m))[0] = 1;
    EXPECT_EQ(ml_shared_memory_detach(m), nullptr);
    EXPECT_EQ(ml_shared_memory_remove(m), nullptr);
    ml_shared_memory_destroy(m);

    // A failure other than an existing name ends the search at once.
    rope_set_cstr(name, "");
    std::string long_name(300, 'n');
    std::string text = error_text(ml_shared_memory_create(long_name.c_str(), 10, 0600, ML_SHM_POSIX, name));
    // (Entries keep 255 characters; the system refuses the name as invalid.)
    EXPECT_EQ(text.rfind("Error creating /" + long_name.substr(0, 100), 0), 0u);
    EXPECT_NE(text.find("Invalid argument."), std::string::npos);
    // A failed create leaves the output rope empty.
    EXPECT_STREQ(rope_cstr(name), "");

    rope_set_cstr(name, "");
    ml_error_stack_destroy(ml_shared_memory_create("a/b", 10, 0600, ML_SHM_POSIX, name));
    EXPECT_EQ(messages().back(), "Name contains one or more / characters.");
    rope_destroy(name);
}

class Users : public test_capture::BankTest {};

TEST_F(Users, RecordsAgreeWithGetent) {
    us_user *u = us_create("daemon");
    ASSERT_NE(u, nullptr);
    std::string pw = run("getent passwd daemon");
    // The fourth passwd field is the group id; the outer getent turns it into the group's name.
    std::string group = run("getent group $(getent passwd daemon | cut -d: -f4) | cut -d: -f1");
    // Rebuilds the whole passwd line from the record. The home directory is taken from getent,
    // because the record's version ends in a slash, as checked below.
    EXPECT_EQ(pw, std::string(rope_cstr(us_name(u))) + ":x:" + std::to_string(us_uid(u)) + ":" +
                      std::to_string(us_gid(u)) + ":" + run("getent passwd daemon | cut -d: -f5") +
                      ":" + run("getent passwd daemon | cut -d: -f6") + ":" +
                      rope_cstr(us_shell(u)));
    EXPECT_EQ(std::string(rope_cstr(us_group_name(u))), group);
    std::string home = rope_cstr(us_home_dir(u));
    EXPECT_EQ(home.back(), '/');
    us_destroy(u);
    EXPECT_EQ(us_create("no-such-user-here"), nullptr);
    EXPECT_FALSE(us_exists("no-such-user-here"));
    EXPECT_TRUE(us_exists("root"));
    char name[257];
    us_cur(name);
    EXPECT_EQ(std::string(name), run("id -un"));

    struct {
        const char *text;
        const char *group;
    } cases[] = {{"group(wheel)", "wheel"}, {"group(wheel", nullptr}, {"Group(wheel)", nullptr},
                 {"group()", ""}, {"wheel", nullptr}};
    // Only the exact form group(...) is accepted, lower case and closed. An empty name inside it
    // gives an empty rope, which is different from the nullptr for text that does not match.
    for (const auto &c : cases) {
        rope *r = us_parse_group(c.text);
        if (c.group == nullptr) {
            EXPECT_EQ(r, nullptr) << c.text;
        } else {
            ASSERT_NE(r, nullptr) << c.text;
            EXPECT_STREQ(rope_cstr(r), c.group);
            rope_destroy(r);
        }
    }
}

TEST_F(Users, ThrowawayUserPasswordCheck) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
    // At most five digits of the process id keep the name to 11 characters and make a clash
    // between parallel runs unlikely.
    std::string user = "mltest" + std::to_string(getpid() % 100000);
    if (system(("useradd -M -s /usr/sbin/nologin " + user + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "useradd unavailable";
    ASSERT_EQ(system(("echo '" + user + ":S3cret pass' | chpasswd").c_str()), 0);
    us_user *u = us_create(user.c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_TRUE(us_has_password(u));
    EXPECT_TRUE(us_check_password(u, "S3cret pass"));
    // One character short of the real password, so a comparison that accepted a prefix would show
    // up here.
    EXPECT_FALSE(us_check_password(u, "S3cret pas"));
    EXPECT_FALSE(us_check_password(u, ""));
    us_destroy(u);
    // Locked with "*": no password.
    ASSERT_EQ(system(("usermod -p '*' " + user).c_str()), 0);
    // The record is read anew, because the password field changed after the first one was made.
    u = us_create(user.c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(us_has_password(u));
    // The stored "*" is not a hash, so typing the same character must not match it.
    EXPECT_FALSE(us_check_password(u, "*"));
    us_destroy(u);
    EXPECT_EQ(system(("userdel " + user).c_str()), 0);
}

TEST(ProcStat, FieldsAgreeWithTheSystem) {
    ml_proc_stat r;
    EXPECT_EQ(ml_proc_stat_read(&r), 41);
    EXPECT_EQ(r.pid, getpid());
    EXPECT_EQ(r.ppid, getppid());
    EXPECT_EQ(ml_proc_stat_read(nullptr), -1);
    uint64_t ps = std::stoull(run("ps -o vsz= -p " + std::to_string(getpid())));
    // This value is in bytes and ps gives KiB, hence the division. The tolerance of 64 * 1024 KiB
    // is 64 MiB.
    uint64_t vsize = ml_proc_vsize();
    // ps reports KiB; the mapping can move a little between the two reads.
    EXPECT_NEAR(static_cast<double>(vsize / 1024), static_cast<double>(ps), 64.0 * 1024);
    EXPECT_EQ(ml_process_virtual_size() > 0, true);
}

// The stat line in /proc puts the command name in parentheses, so a parser that stopped at the
// first blank or ")" would shift the later fields.
TEST(ProcStat, CommandNameWithBlanksAndParentheses) {
    // A copy of this program under a hostile name reads the same fields.
    test_tmp::Dir dir("ml_proc_");
    std::string copy = dir.at("a) b (c");
    ASSERT_EQ(system(("cp /proc/" + std::to_string(getpid()) + "/exe '" + copy + "'").c_str()), 0);
    // The filter runs only the other test in the copy, so this one does not start itself again.
    // The last output line carries PASSED only when nothing failed.
    std::string out = run("'" + copy + "' --gtest_filter=ProcStat.FieldsAgreeWithTheSystem 2>&1 | tail -1");
    EXPECT_NE(out.find("PASSED"), std::string::npos) << out;
}

TEST(ProcStat, ThreadIdPerThreadAndAfterFork) {
    pid_t main_tid = ml_gettid();
    EXPECT_EQ(main_tid, static_cast<pid_t>(syscall(SYS_gettid)));
    EXPECT_EQ(ml_gettid(), main_tid);
    pid_t other = 0;
    std::thread t([&] { other = ml_gettid(); });
    t.join();
    EXPECT_NE(other, main_tid);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A thread id remembered from before the fork would be wrong in the child, so the child asks
    // again and sends its answer through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        pid_t tid = ml_gettid();
        ssize_t n = write(fds[1], &tid, sizeof(tid));
        _exit(n == sizeof(tid) ? 0 : 1);
    }
    pid_t child_tid = 0;
    ASSERT_EQ(read(fds[0], &child_tid, sizeof(child_tid)), static_cast<ssize_t>(sizeof(child_tid)));
    waitpid(pid, nullptr, 0);
    // The only thread of a freshly forked process has the process id as its thread id.
    EXPECT_EQ(child_tid, pid);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
