// PID files against other processes: a Python fcntl.lockf holder (live and
// recording a dead id), a planted symbolic link and other refused files,
// the file's exact contents, and three processes that claim, check that
// they are alone, and delete, over and over.
#include "common/containers/pid_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/containers/file.h"
#include "common/containers/log_lines.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

// Runs the PID file functions against real competing processes, because record locks belong to a
// process and cannot conflict within one. The fixture supplies a temporary directory, a log
// recorder, a Python lock holder driven through two pipes, and claim(), which turns a returned
// error stack into text. The tests then cover a successful claim, live and dead recorded ids,
// unreadable contents, refused file kinds, and three children that claim and delete one path in
// turn. The parser is tested alone at the end.
class PidFile : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        log_ = std::make_unique<log_lines::Recorder>();
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override {
        // Only a positive id may be signalled: kill with -1 would reach every process this user
        // may signal. The wait reaps the holder so that no zombie is left.
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        log_.reset();
        BankTest::TearDown();
    }
    std::string at(const std::string &name) { return std::string(dir_) + "/" + name; }
    // A Python process that locks the file with lockf, writes text into it
    // (SELF standing for its process id) and waits; answers once the lock
    // is held.
    void python_holder(const std::string &path, const std::string &text) {
        // An existing file is opened without truncation, and the text is written only once the
        // lock is held. The final read of stdin keeps the process, and so its lock, alive.
        std::string script = "import fcntl, os, sys\n"
                             "f = open(sys.argv[1], 'r+b' if os.path.exists(sys.argv[1]) else 'w+b')\n"
                             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                             "t = sys.argv[2].replace('SELF', str(os.getpid()))\n"
                             "f.write(t.encode()); f.flush()\n"
                             "print('locked', flush=True)\n"
                             "sys.stdin.read()\n";
        int out[2], in[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(in), 0);
        holder_ = fork();
        if (holder_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            // If the child kept this write end, its own read of stdin could never see end of file.
            close(in[1]);
            execlp("python3", "python3", "-c", script.c_str(), path.c_str(), text.c_str(),
                   nullptr);
            _exit(127);
        }
        // With the parent's copy closed, the read loop below ends when the child dies early, for
        // example with 127 when python3 cannot be started; line is then not "locked".
        close(out[1]);
        close(in[0]);
        // Holding this end open keeps the script blocked; closing it lets the script finish and
        // drop the lock.
        holder_stdin_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ASSERT_EQ(line, "locked");
    }
    struct Claim {
        int status;
        pid_t pid;
        ml_file_handle *handle;
        std::string error;
    };
    Claim claim(const std::string &path) {
        Claim c{};
        ml_error_stack *e = pid_file_lock(path.c_str(), log_->log(), &c.status, &c.pid, &c.handle);
        if (e != nullptr) {
            // The text is copied into the string before the stack that owns it is destroyed.
            c.error = ml_error_stack_text(e, 3);
            ml_error_stack_destroy(e);
        }
        return c;
    }
    test_tmp::Dir dir_{"pid_file_test"};
    pid_t holder_ = -1;
    int holder_stdin_ = -1;
    std::unique_ptr<log_lines::Recorder> log_;
};

TEST_F(PidFile, ClaimWritesFiftyBytesAndASecondProcessSeesTheHolder) {
    std::string path = at("a.pid");
    Claim c = claim(path);
    ASSERT_EQ(c.status, PID_FILE_LOCKED) << c.error;
    ASSERT_NE(c.handle, nullptr);
    EXPECT_EQ(pid_file_get_handle(c.handle), c.handle);
    // Another process is told who holds it.
    fflush(nullptr);
    // Record locks are not inherited across fork, so the child competes for the file as a stranger
    // would.
    pid_t child = fork();
    if (child == 0) {
        int status = 3;
        pid_t pid = 0;
        ml_file_handle *h = nullptr;
        ml_error_stack *e = pid_file_lock(path.c_str(), nullptr, &status, &pid, &h);
        if (e != nullptr) fprintf(stderr, "child: %s\n", ml_error_stack_text(e, 3));
        // The child reports through its exit code, and _exit keeps it from running the parent's
        // test teardown and exit handlers.
        _exit(e == nullptr && status == PID_FILE_HELD && pid == getppid() && h == nullptr ? 0 : 1);
    }
    int ws;
    waitpid(child, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    // Read only now: closing any descriptor of the file in this process
    // drops its record locks.
    std::string content = test_capture::slurp(path);
    std::string expected = std::to_string(getpid());
    // The digits are padded with NULs to the full 50 bytes, so the comparison covers the padding
    // too.
    expected.resize(PID_FILE_SIZE, '\0');
    EXPECT_EQ(content, expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask can only be read by setting it, so the old value is put back at once. A mask of 022
    // leaves 0644, and 077 leaves 0600.
    mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(pid_file_unlock(c.handle, log_->log()), nullptr);
    EXPECT_TRUE(test_capture::slurp(path).size() == PID_FILE_SIZE);  // the file stays
    // The old id is still in the file, but a free lock is enough for a new claim: the contents are
    // read only when the lock is refused.
    c = claim(path);
    ASSERT_EQ(c.status, PID_FILE_LOCKED) << c.error;
    EXPECT_EQ(pid_file_unlock_and_delete(c.handle, log_->log()), nullptr);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(PidFile, PythonLockfHolderLiveAndDead) {
    std::string path = at("py.pid");
    // The newline checks that the parser cuts the text there before reading the number.
    python_holder(path, "SELF\n");
    Claim c = claim(path);
    EXPECT_EQ(c.status, PID_FILE_HELD) << c.error;
    EXPECT_EQ(c.pid, holder_);
    EXPECT_EQ(c.handle, nullptr);
    kill(holder_, SIGKILL);
    // Reaping ends the holder for good; TearDown will later see only the second holder, whose id
    // replaces this one.
    waitpid(holder_, nullptr, 0);
    close(holder_stdin_);

    // A holder that records the id of a process that is gone.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    // Until it is reaped, an exited child remains a zombie whose id still exists, and the claim
    // below would not see it as dead.
    waitpid(dead, nullptr, 0);
    std::string path2 = at("stale.pid");
    python_holder(path2, std::to_string(dead));
    c = claim(path2);
    // The Python process is alive and holds the lock; the status depends on the recorded id, which
    // names no process.
    EXPECT_EQ(c.status, PID_FILE_STALE) << c.error;
    EXPECT_EQ(c.pid, 0);
    EXPECT_EQ(c.handle, nullptr);
    close(holder_stdin_);
}

TEST_F(PidFile, GarbageInAHeldFileIsAnError) {
    std::string path = at("bad.pid");
    python_holder(path, "12ab");
    Claim c = claim(path);
    EXPECT_EQ(c.status, PID_FILE_FAILED);
    // Messages come out with the last one pushed first, so the parser's own complaint ends the
    // text.
    EXPECT_EQ(c.error, "Error parsing PID from PID file. Error reading from file \"" + path +
                           "\". Bad decimal constant.");
    close(holder_stdin_);
}

TEST_F(PidFile, RefusesLinksAndOtherKinds) {
    std::string victim = at("victim");
    // Known contents reveal any write that passes through one of the links.
    test_capture::spit(victim, "precious");
    struct Case {
        const char *name;
        std::string make;
    } cases[] = {
        {"symlink.pid", "ln -s victim symlink.pid"},
        {"dangling.pid", "ln -s nowhere dangling.pid"},
        {"hardlink.pid", "ln victim hardlink.pid"},
        {"fifo.pid", "mkfifo fifo.pid"},
        {"dir.pid", "mkdir dir.pid"},
    };
    for (const auto &k : cases) {
        // The commands run inside the directory because the link targets are relative names.
        ASSERT_EQ(system(("cd " + std::string(dir_) + " && " + k.make).c_str()), 0);
        Claim c = claim(at(k.name));
        EXPECT_EQ(c.status, PID_FILE_FAILED) << k.name;
        EXPECT_EQ(c.handle, nullptr) << k.name;
        // Searching with rfind at position 0 is a prefix test. The prefix shows that the refusal
        // came from the opening step, before any lock was tried.
        EXPECT_EQ(c.error.rfind("Error opening PID file.", 0), 0u) << k.name << ": " << c.error;
    }
    EXPECT_EQ(test_capture::slurp(victim), "precious");
    // Following the dangling link with O_CREAT would have created its target.
    EXPECT_NE(access(at("nowhere").c_str(), F_OK), 0);
}

TEST_F(PidFile, ThreeProcessesDeleteAndReclaimOneAtATime) {
    std::string path = at("race.pid");
    std::string journal = at("journal");
    const int kRounds = 40;
    std::vector<pid_t> children;
    fflush(nullptr);
    for (int i = 0; i < 3; ++i) {
        pid_t child = fork();
        if (child == 0) {
            // Each child opens the journal itself, and O_APPEND puts every write at the current
            // end, so the order of lines is the order of the writes.
            int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            for (int round = 0; round < kRounds;) {
                int status = 3;
                pid_t pid = 0;
                ml_file_handle *h = nullptr;
                ml_error_stack *e = pid_file_lock(path.c_str(), nullptr, &status, &pid, &h);
                if (e != nullptr) {
                    ml_error_stack_destroy(e);
                    continue;  // e.g. the file vanished between open and read
                }
                // Finding another holder is normal here; the round is not counted and the child
                // tries again until it has 40 claims.
                if (status != PID_FILE_LOCKED) continue;
                std::string in = "+" + std::to_string(getpid()) + "\n";
                std::string out = "-" + std::to_string(getpid()) + "\n";
                if (write(fd, in.data(), in.size()) < 0) _exit(2);
                // Staying inside for a moment gives a second holder time to write its line between
                // the two.
                usleep(200);
                if (write(fd, out.data(), out.size()) < 0) _exit(2);
                // The exit line is written before the release; afterwards another child could
                // enter first and the journal would show a false overlap.
                e = pid_file_unlock_and_delete(h, nullptr);
                if (e != nullptr) _exit(3);
                ++round;
            }
            close(fd);
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t c : children) {
        int ws;
        waitpid(c, &ws, 0);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    }
    // Every entry is followed by the same process's exit.
    std::string text = test_capture::slurp(journal);
    int entries = 0;
    size_t pos = 0;
    // Each pass takes two lines. In "+12\n-12\n" a is 3 and b is 7, so the next pair starts at 8.
    while (pos < text.size()) {
        size_t a = text.find('\n', pos);
        size_t b = text.find('\n', a + 1);
        ASSERT_NE(b, std::string::npos);
        std::string enter = text.substr(pos, a - pos);
        std::string leave = text.substr(a + 1, b - a - 1);
        ASSERT_EQ(enter[0], '+') << "overlap near entry " << entries;
        ASSERT_EQ(leave, "-" + enter.substr(1)) << "overlap near entry " << entries;
        ++entries;
        pos = b + 1;
    }
    // Three children with 40 rounds make 120 pairs, so a lost entry fails as well.
    EXPECT_EQ(entries, 3 * kRounds);
}

TEST(PidFileParse, Cases) {
    struct Case {
        // A std::string with an explicit length can carry the NULs of the first case, which a
        // plain literal would cut off.
        std::string data;
        const char *complaint;
        uint32_t pid;
    } cases[] = {
        {std::string("123\0\0\0", 6), nullptr, 123},
        {"456\njunk", nullptr, 456},
        {"", "Empty decimal constant.", 0},
        {"12ab", "Bad decimal constant.", 0},
        {"99999999999", "Decimal constant is too large.", 0},
        {std::string(60, '7'), "Decimal constant is too large.", 0},
    };
    for (const auto &c : cases) {
        uint32_t pid = 0;
        // The size is passed uncut, so the row of 60 sevens also exercises the limit of 50 bytes.
        // EXPECT_STREQ accepts two null pointers as equal, which is how success is matched.
        EXPECT_STREQ(pid_file_parse(c.data.data(), c.data.size(), &pid), c.complaint) << c.data;
        if (c.complaint == nullptr) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

}  // namespace
