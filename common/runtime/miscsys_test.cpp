// Process utilities. Termination flags are latched for the life of a
// process, so every test that sets them runs in a child process; signals
// come from the kill command (another process), look-ups are checked
// against getent.
#include "common/runtime/miscsys.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/runtime/log_capture.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"
#include "common/runtime/test_wait.h"

// POSIX leaves this declaration to the program; kill_command hands it to posix_spawnp so that the
// command runs with the same environment as the test.
extern char **environ;

namespace {

// Registered during static initialisation, before the tests run. The pointer has no other use,
// since the test framework owns the environment object and deletes it.
[[maybe_unused]] const auto *const kIdentity =
    ::testing::AddGlobalTestEnvironment(new log_capture::Identity);

using test_capture::messages;

// Runs body in a child process; the child's failures are printed there and
// turn into exit status 1. Answers the child's wait status.
template <typename F>
int in_child(F body) {
    // Flushed before the fork because the child gets a copy of any buffered output and its own
    // flush would print that text a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int failures = body();
        // _exit runs no exit handlers and leaves stdio buffers unwritten, so whatever the body
        // printed has to be flushed by hand first.
        fflush(nullptr);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Stands in for the framework's expectations inside a child, whose recorded failures would be lost
// with the process. It needs an int named failures in scope, which the body returns to in_child;
// execution goes on after a failed check.
#define CHILD_CHECK(cond)                                                     \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__,     \
                    __LINE__, #cond);                                         \
            ++failures;                                                       \
        }                                                                     \
    } while (0)

// Sends a signal with the kill command; answers the command's pid.
pid_t kill_command(const char *signal, pid_t target) {
    std::string pid = std::to_string(target);
    const char *argv[] = {"kill", signal, pid.c_str(), nullptr};
    pid_t child = 0;
    // posix_spawnp returns an error number instead of setting errno, hence the comparison with 0.
    // The signal must come from another process so that the sender's id in the log differs from
    // the receiver's.
    if (posix_spawnp(&child, "kill", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status;
    // Once the command has been reaped its signal has been sent, though the receiving thread may
    // not have acted on it yet. The pid returned is therefore of use as a number to compare and
    // not as a process to address.
    waitpid(child, &status, 0);
    return child;
}

std::string error_text(ml_error_stack *e) {
    if (e == nullptr) return "<none>";
    std::string s = ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    return s;
}

// Waits until the signal pipe is readable (bounded by the pause, as long as
// the watchdog).
void wait_for_request() { ml_error_stack *e = ms_pause(120000); if (e) ml_error_stack_destroy(e); }

// Bytes waiting in the signal pipe, left there.
int pipe_bytes() {
    int n = -1;
    // FIONREAD reports the count without reading, so the pipe stays readable for later pauses and
    // counts. With no signal thread the descriptor is -1, the ioctl fails and the answer is -1.
    if (ioctl(ms_signal_pipe_fd(), FIONREAD, &n) != 0) return -1;
    return n;
}

class MiscSys : public test_capture::BankTest {};

TEST_F(MiscSys, SignalThreadTurnsIntAndTermIntoLatchedFlags) {
    int status = in_child([] {
        int failures = 0;
        log_capture::Capture log;
        ms_start_signal_thread();
        CHILD_CHECK(ms_pause(0) == nullptr);
        // SIGHUP is ignored from then on and sets no flag.
        kill_command("-HUP", getpid());
        kill_command("-HUP", getpid());
        CHILD_CHECK(!ms_termination_requested());
        // The sender's pid is kept because the log line compared at the end of this test must name
        // it.
        pid_t sender = kill_command("-INT", getpid());
        wait_for_request();
        CHILD_CHECK(ms_soft_termination_requested());
        CHILD_CHECK(!ms_hard_termination_requested());
        CHILD_CHECK(ms_termination_signal() == 2);
        CHILD_CHECK(error_text(ms_check_termination()) ==
                    "Soft terminating, operation cancelled. Internal reference #92D222CC.");
        // The soft request has written one byte and neither the pause nor the check consumed it,
        // so the pipe remains readable from here on.
        CHILD_CHECK(pipe_bytes() == 1);
        kill_command("-TERM", getpid());
        // wait_for_request would be no help here: the byte left by SIGINT makes a pause return at
        // once, so the hard flag itself is polled.
        test_wait::until([] { return ms_hard_termination_requested(); }, "SIGTERM to set the hard flag");
        CHILD_CHECK(ms_hard_termination_requested());
        CHILD_CHECK(ms_termination_signal() == 15);
        ml_error_stack *e = ms_check_termination();
        CHILD_CHECK(e != nullptr && ml_error_stack_code(e) == ML_ERROR_TERMINATED);
        CHILD_CHECK(error_text(e) ==
                    "Hard terminating, operation cancelled. Internal reference #E398BDE2.");
        CHILD_CHECK(pipe_bytes() == 2);
        // A second SIGTERM writes no second byte.
        kill_command("-TERM", getpid());
        // Two log lines show that the thread has handled the second SIGTERM. Without this wait the
        // byte count below could be read too early and pass for the wrong reason.
        test_wait::until([] { return log_capture::starting("Termination signal received: 15").size() == 2; },
                         "the second SIGTERM to be taken");
        CHILD_CHECK(pipe_bytes() == 2);
        // After a request every pause returns at once with the check.
        CHILD_CHECK(error_text(ms_pause(2000000000)) ==
                    "Hard terminating, operation cancelled. Internal reference #E398BDE2.");
        // A stray SIGUSR1 does not keep the stop from ending the thread.
        kill_command("-USR1", getpid());
        ms_stop_signal_thread();
        CHILD_CHECK(ms_signal_pipe_fd() == -1);
        std::string expected = "Termination signal received: 2, source process id: " +
                               std::to_string(sender) + ", real user id: " +
                               std::to_string(getuid()) + "\n";
        bool logged = false;
        // The prefix alone would also match a signal such as 24, so the whole text is compared,
        // together with level and identifier. The user id expected is this process's own, as the
        // kill command inherits it.
        for (const auto &l : log_capture::starting("Termination signal received: 2"))
            logged = logged || (l.text == expected && l.level == 5 &&
                                l.identifier == log_capture::Identity::kProgram);
        CHILD_CHECK(logged);
        return failures;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MiscSys, RequestsWithoutTheThreadAndTheCancelFlag) {
    int status = in_child([] {
        int failures = 0;
        volatile uint8_t flag = 0;
        // The cancel flag is polled through this pointer, so the variable must outlive its
        // registration; it is unregistered below before the body returns.
        ms_set_thread_cancel_flag(&flag);
        CHILD_CHECK(ms_check_termination() == nullptr);
        flag = 1;
        CHILD_CHECK(ms_thread_cancelled());
        // A cancel gives its own message, distinct from the soft and hard termination texts, and
        // sets no termination flag.
        CHILD_CHECK(error_text(ms_check_termination()) == "Operation has been terminated.");
        ms_set_thread_cancel_flag(nullptr);
        ms_request_soft_termination(2);
        // The hard request replaces the signal number 2 recorded by the soft one. The next hard
        // request, with 15, finds the flag set and leaves 24 in place.
        ms_request_hard_termination(24);
        ms_request_hard_termination(15);  // already set: nothing changes
        CHILD_CHECK(ms_termination_signal() == 24);
        // Requests made by hand work without the signal thread: the flags are set although no pipe
        // exists.
        CHILD_CHECK(ms_signal_pipe_fd() == -1);
        CHILD_CHECK(ml_check_termination() != nullptr);
        return failures;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MiscSys, PendingSignalsAreTakenUpWithTheFlag) {
    int status = in_child([] {
        int failures = 0;
        log_capture::Capture log;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        // Blocking must come before the two raise calls: a blocked signal stays pending, whereas
        // the default action of either one would end the child.
        sigprocmask(SIG_BLOCK, &set, nullptr);
        raise(SIGINT);
        raise(SIGTERM);
        ms_check_pending_signals(false);  // both blocked: not considered
        CHILD_CHECK(!ms_termination_requested());
        ms_check_pending_signals(true);
        CHILD_CHECK(ms_soft_termination_requested() && ms_hard_termination_requested());
        // Both signals are pending, and the hard one, SIGTERM with number 15, is the one reported.
        CHILD_CHECK(ms_termination_signal() == 15);
        CHILD_CHECK(log_capture::starting("Detected pending SIGINT").size() == 1);
        CHILD_CHECK(log_capture::starting("Detected pending SIGTERM").size() == 1);
        return failures;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(MiscSys, DaemoniseParentExitsZeroOnNotifyAndOneWhenTheChildDies) {
    for (bool notify : {true, false}) {
        test_tmp::File marker("ms_daemon");
        ASSERT_FALSE(marker.path().empty());
        // The process made by in_child becomes the parent inside ms_daemonise and exits there; the
        // code after that call runs in the detached child. The status seen here is thus the one
        // the parent chose: 0 after a notification, 1 when the child ends without one.
        int status = in_child([&] {
            int fd = -1;
            ml_error_stack *e = ms_daemonise(&fd);
            if (e != nullptr) return 1;
            // The detached child: new session, "/" as directory, /dev/null.
            FILE *f = fopen(marker, "w");
            fprintf(f, "%d %d %d", getsid(0) == getpid() ? 1 : 0,
                    access(".", F_OK) == 0 && getcwd(nullptr, 0) != nullptr, isatty(0));
            // Closed before the notification so that the marker is completely written by the time
            // the parent can report success.
            fclose(f);
            if (notify) ms_notify_parent(fd);
            // Leaves directly, so the detached child does not go on into the rest of in_child or
            // the test.
            _exit(0);
        });
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), notify ? 0 : 1);
        // The detached child is not a child of the test process and cannot be waited for, so its
        // findings come back through the file. The first digit is 1 if it leads its own session.
        test_wait::until([&] { return !test_capture::slurp(marker.path()).empty(); }, "the detached child's marker");
        EXPECT_EQ(test_capture::slurp(marker.path()).substr(0, 1), "1");
    }
}

TEST_F(MiscSys, SigpipeHandlerOfTheHostSurvives) {
    int status = in_child([] {
        int failures = 0;
        struct sigaction sa, now;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = [](int) {};
        sigaction(SIGPIPE, &sa, nullptr);
        ms_ignore_sigpipe();
        // A null new action makes sigaction a pure query, so looking at the handler does not
        // change it.
        sigaction(SIGPIPE, nullptr, &now);
        CHILD_CHECK(now.sa_handler == sa.sa_handler);
        // Back to the default action, the one state in which ms_ignore_sigpipe may switch to
        // ignoring.
        signal(SIGPIPE, SIG_DFL);
        ms_ignore_sigpipe();
        sigaction(SIGPIPE, nullptr, &now);
        CHILD_CHECK(now.sa_handler == SIG_IGN);
        return failures;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::string getent(const std::string &what) {
    std::string cmd = "getent " + what;
    FILE *f = popen(cmd.c_str(), "r");
    char line[4096] = "";
    // An unknown name gives no output; the empty line then yields a single field, and the size
    // checks in the caller stop the test before any index goes out of range.
    if (fgets(line, sizeof(line), f) == nullptr) line[0] = '\0';
    pclose(f);
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Empty fields are kept, so positions stay fixed: "a::b" gives "a", "" and "b", and a trailing
// colon gives a last empty field. An empty line gives one empty field.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t colon = line.find(':', start);
        // For the last field colon is npos; the count is then far too large and substr cuts it at
        // the end of the line.
        out.push_back(line.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return out;
}

TEST_F(MiscSys, LookUpsAgreeWithGetent) {
    for (const char *user : {"root", "daemon", "nobody"}) {
        std::vector<std::string> f = fields(getent(std::string("passwd ") + user));
        ASSERT_EQ(f.size(), 7u) << user;
        ms_passwd pw;
        ASSERT_NE(ms_get_passwd(user, &pw), nullptr) << user;
        EXPECT_EQ(pw.name, f[0]);
        EXPECT_EQ(pw.password, f[1]);
        EXPECT_EQ(std::to_string(pw.uid), f[2]);
        EXPECT_EQ(std::to_string(pw.gid), f[3]);
        EXPECT_EQ(pw.gecos, f[4]);
        EXPECT_EQ(pw.home, f[5]);
        EXPECT_EQ(pw.shell, f[6]);
        EXPECT_EQ(std::to_string(ms_get_uid_by_name(user)), f[2]);
    }
    for (const char *group : {"root", "daemon", "nogroup"}) {
        std::vector<std::string> f = fields(getent(std::string("group ") + group));
        // Name, password and gid are enough here; the member list that follows them is not
        // compared.
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(std::to_string(ms_get_gid_by_name(group)), f[2]);
        struct group *g = ms_getgrgid(static_cast<gid_t>(std::stoul(f[2])));
        ASSERT_NE(g, nullptr);
        EXPECT_STREQ(g->gr_name, group);
    }
    // The look-ups return 64 bits, so -1 for an unknown name cannot collide with a 32-bit id.
    EXPECT_EQ(ms_get_uid_by_name("no-such-user-here"), -1);
    EXPECT_EQ(ms_get_gid_by_name("no-such-group-here"), -1);
    struct {
        const char *name;
        // A name starting with '#' is taken as a decimal gid. 65535 is the largest accepted, 65536
        // gives -1, and so do a missing number and trailing characters as in "#12x".
        int64_t gid;
    } hashes[] = {{"#65535", 65535}, {"#65536", -1}, {"#0", 0}, {"#", -1}, {"#12x", -1}};
    for (const auto &h : hashes) EXPECT_EQ(ms_get_gid_by_name(h.name), h.gid) << h.name;
}

TEST_F(MiscSys, KillByNameAndSeverity) {
    struct Case {
        const char *name;
        bool sent;
        // Names match in any letter case, and numbers may be hexadecimal: "0xF" is 15, SIGTERM.
        // "65" lies above the highest Linux signal number, 64, and is refused like the negative
        // and the unknown name.
        int signal;
    } cases[] = {{"hard", true, SIGTERM}, {"0xF", true, SIGTERM}, {"SigKill", true, SIGKILL},
                 {"soft", true, SIGINT},  {"65", false, 0},       {"-1", false, 0},
                 {"bogus", false, 0}};
    for (const auto &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            // pause returns after a handled signal, so the loop keeps the child alive until a
            // signal ends it.
            for (;;) pause();
        }
        bool sent = ms_kill_by_name(pid, c.name);
        EXPECT_EQ(sent, c.sent) << c.name;
        // A refused name leaves the child running, and the waitpid below would block; this SIGKILL
        // is also why the expected signal for those cases is SIGKILL.
        if (!sent) kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.sent ? c.signal : SIGKILL) << c.name;
        // Must follow waitpid: until it is reaped, a dead child is a zombie whose pid still
        // exists.
        EXPECT_FALSE(ms_process_exists(pid));
    }
    EXPECT_TRUE(ms_process_exists(getpid()));
    EXPECT_TRUE(ms_process_exists(1));  // not ours to signal, but it exists
    EXPECT_FALSE(ms_kill_with_severity(getpid(), 42));
    EXPECT_EQ(messages().back(), "Bad severity arg.");

    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    EXPECT_TRUE(ms_kill_with_severity(pid, MS_SEVERITY_HARD));
    // ms_wait_process reaps the child itself, so no waitpid follows. Death by signal and a
    // non-zero exit code give different texts; exit code 0 gives NULL.
    EXPECT_EQ(error_text(ms_wait_process(pid)),
              "Process " + std::to_string(pid) + " terminated due to signal 15.");
    pid = fork();
    if (pid == 0) _exit(3);
    EXPECT_EQ(error_text(ms_wait_process(pid)),
              "Process " + std::to_string(pid) + " returned error code 3.");
    pid = fork();
    if (pid == 0) _exit(0);
    EXPECT_EQ(ms_wait_process(pid), nullptr);
}

TEST_F(MiscSys, NamesArgumentsAndPaths) {
    struct {
        const char *name;
        // The last extension decides, in any letter case: "a.txt.gz" counts and "a.gz.txt" does
        // not. A name that is nothing but an extension, such as ".gz", does not count either.
        bool compressed;
    } names[] = {{"x.TGZ", true}, {".gz", false}, {"a.gz.txt", false}, {"a.txt.gz", true},
                 {"noext", false}, {"dir.zip", true}, {"a.", false}};
    for (const auto &n : names) {
        rope *r = rope_create_cstr(n.name);
        EXPECT_EQ(ms_is_file_compressed(r), n.compressed) << n.name;
        rope_destroy(r);
    }
    // An argument with a space gains quotes, while one already quoted is passed through without a
    // second pair.
    const char *args[] = {"a", "b c", "\"d e\"", "f"};
    rope *joined = rope_create_cstr(nullptr);
    ms_join_arguments(4, args, joined);
    EXPECT_STREQ(rope_cstr(joined), "a \"b c\" \"d e\" f");
    rope_destroy(joined);

    struct {
        const char *value;
        const char *result;
        const char *error;
    } temps[] = {{nullptr, "/tmp/", nullptr},
                 {"/var/tmp", "/var/tmp/", nullptr},
                 {"/var/tmp//", "/var/tmp/", nullptr},
                 {"relative", "", "Can't convert temp dir path \"relative\"."},
                 {"/", "", "Can't convert temp dir path \"/\"."}};
    for (const auto &t : temps) {
        if (t.value != nullptr)
            setenv("TEMP_DIR", t.value, 1);
        else
            unsetenv("TEMP_DIR");
        rope *r = rope_create_cstr(nullptr);
        ml_error_stack *e = ms_temp_dir(r);
        EXPECT_EQ(error_text(e), t.error != nullptr ? t.error : "<none>");
        EXPECT_STREQ(rope_cstr(r), t.result);
        rope_destroy(r);
    }
    // The environment belongs to the whole test process, so the variable is removed before later
    // tests can see it.
    unsetenv("TEMP_DIR");

    rope *cwd = rope_create_cstr(nullptr);
    ASSERT_EQ(ms_getcwd(cwd), nullptr);
    rope *norm = rope_create_cstr(nullptr);
    ASSERT_EQ(ms_normalise_path("/usr/../tmp", 11, norm), nullptr);
    EXPECT_STREQ(rope_cstr(norm), "/tmp");
    rope *after = rope_create_cstr(nullptr);
    // Normalising must leave the working directory where it was, so it is read again and compared
    // with the value taken before.
    ASSERT_EQ(ms_getcwd(after), nullptr);
    EXPECT_TRUE(rope_equal(cwd, after, false));
    rope_set_cstr(norm, "");
    EXPECT_EQ(error_text(ms_normalise_path("/no/such/dir", 12, norm)), "Can't normalize path.");
    // The explicit length of 5 reaches past the embedded nul; read as a C string the path would
    // silently be "/t".
    EXPECT_EQ(error_text(ms_chdir("/t\0mp", 5)), "Nul in pathname.");
    rope_destroy(cwd);
    rope_destroy(norm);
    rope_destroy(after);

    rope *v = rope_create_cstr(nullptr);
    setenv("MS_TEST_VAR", "value", 1);
    EXPECT_TRUE(ms_getenv("MS_TEST_VAR", v));
    EXPECT_STREQ(rope_cstr(v), "value");
    rope_destroy(v);
}

TEST_F(MiscSys, SmallQueriesAndMisuse) {
    EXPECT_NE(ms_random_seed(), ms_random_seed());
    // Exactly the minimum size the header demands for ms_hostname.
    char host[100];
    ms_hostname(host);
    char expected[256];
    gethostname(expected, sizeof(expected));
    EXPECT_STREQ(host, expected);
    EXPECT_EQ(ms_getpid(), getpid());
    EXPECT_EQ(ms_is_superuser(), getuid() == 0);
    ms_sleep_ms(0);
    // The count times 1,000 just exceeds 64 bits, so the conversion to microseconds would wrap;
    // the call reports the overflow and returns instead of sleeping.
    ms_sleep_ms(UINT64_MAX / 999);
    EXPECT_EQ(messages().back(), "Overflow.");
    // 2147483648 is one more than the largest 32-bit signed value. The interval is reported as
    // misuse, and a returned error stack, if there is one, still has to be freed.
    ml_error_stack *e = ms_pause(2147483648ull);
    if (e != nullptr) ml_error_stack_destroy(e);
    EXPECT_EQ(messages().back(), "Pause interval must not be more than 2147483647, not 2147483648.");
    rope *r = ms_signal_name(SIGTERM);
    EXPECT_STREQ(rope_cstr(r), "Terminated");
    rope_destroy(r);
}

TEST_F(MiscSys, TerminalLineWithoutEchoKeepsOneHundredCharacters) {
    // The child's standard streams are the pseudo-terminal, so the line it read travels back over
    // this separate pipe and cannot be confused with echoed text.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    int master = -1;
    fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rope *r = rope_create_cstr(nullptr);
        ms_read_terminal_line("Password: ", r, MS_NO_ECHO);
        ssize_t n = write(result[1], rope_cstr(r), rope_length(r));
        rope_destroy(r);
        _exit(n < 0 ? 1 : 0);
    }
    // The parent must drop its write end, otherwise the read loop below would not see end of file
    // when the child exits.
    close(result[1]);
    // Wait for the prompt, then type a line longer than 100 characters.
    std::string seen;
    char buffer[256];
    // Typing has to wait for the prompt: text sent earlier could be echoed by the terminal while
    // echo is still on. The prompt may arrive in pieces, so the search runs over all that has been
    // collected.
    while (seen.find("Password: ") == std::string::npos) {
        struct pollfd p = {master, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, int(test_wait::kPeerLimitMs)), 0) << seen;
        ssize_t n = read(master, buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        seen.append(buffer, static_cast<size_t>(n));
    }
    // 104 characters before the line feed: the 100 's' must be kept and "tail" dropped.
    std::string typed = std::string(100, 's') + "tail\n";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    std::string got;
    ssize_t n;
    while ((n = read(result[0], buffer, sizeof(buffer))) > 0) got.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    // What the terminal showed after the prompt: no echo of the text.
    struct pollfd p = {master, POLLIN, 0};
    // Ends after 200 ms of silence, or when the read fails because the child has closed its side
    // of the terminal.
    while (poll(&p, 1, 200) > 0 && (n = read(master, buffer, sizeof(buffer))) > 0)
        seen.append(buffer, static_cast<size_t>(n));
    close(master);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, std::string(100, 's'));
    // Three letters are needed because the prompt "Password: " itself contains "ss".
    EXPECT_EQ(seen.find("sss"), std::string::npos) << seen;
}

TEST_F(MiscSys, TerminalLineWithEchoReadsStandardInput) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        // The child's copy of the write end would keep its own standard input open, so end of file
        // could not arrive after the parent closes.
        close(in[1]);
        rope *r = rope_create_cstr(nullptr);
        ms_read_terminal_line("> ", r, MS_ECHO);
        ssize_t n = write(result[1], rope_cstr(r), rope_length(r));
        _exit(n < 0 ? 1 : 0);
    }
    close(in[0]);
    close(result[1]);
    // The 19 bytes are the 18 characters and the terminating nul. The read has to stop at the
    // first line feed, so "second" must not show up in the result.
    ASSERT_EQ(write(in[1], "first line\nsecond\n", 19), 19);
    close(in[1]);
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = read(result[0], buffer, sizeof(buffer))) > 0) got.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got, "first line");
    rope *r = rope_create_cstr(nullptr);
    // 5 is neither MS_ECHO nor MS_NO_ECHO. The call reports the misuse and returns, so it can run
    // in the test process itself without a prepared standard input.
    ms_read_terminal_line("x", r, 5);
    EXPECT_EQ(messages().back(), "Echo option.");
    rope_destroy(r);
}

}  // namespace
