// Process utilities. The termination flags are process-wide bytes written
// by the signal thread (or the request operations) and read by any thread
// without locks; once set they stay set. The signal pipe's read end is
// non-blocking and becomes readable with the first termination request; its
// byte is never read, so every later pause returns at once.
#include "common/runtime/miscsys.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/containers/dirpath.h"
#include "common/runtime/datetime.h"
#include "common/runtime/dg.h"
#include "common/runtime/low_log.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

// The library start's fork hooks live in the merilib library above this
// one: referenced weakly, they run whenever a program links the start.
void merilib_before_fork() __attribute__((weak));
// A weak function that no linked object defines has a null address, so ms_fork compares both hooks
// with null before it calls them.
bool merilib_after_fork() __attribute__((weak));

namespace {

// Soft and hard requests are kept apart so that a hard one can follow a soft one. g_signal holds
// one number for both: after SIGINT and then SIGTERM handled by the signal thread it reads 15.
std::atomic<uint8_t> g_soft{0};
std::atomic<uint8_t> g_hard{0};
std::atomic<int> g_signal{0};
// Read end first, write end second; -1 means not open, which request and ms_pause test before they
// use it.
int g_pipe[2] = {-1, -1};

// exists tells whether thread may be joined. stop is atomic because the stopping thread sets it
// while the signal thread reads it.
struct SignalThread {
    pthread_t thread;
    bool exists;
    std::atomic<bool> stop;
};
SignalThread g_thread{};

// Each thread has its own pointer to a byte that belongs to whoever registered it. The byte must
// stay valid until the pointer is replaced or reset to null.
thread_local volatile uint8_t *t_cancel = nullptr;

// Sets a flag once; a repeat for the same flag returns early and leaves g_signal alone. The number
// is stored before the flag, so a thread that sees the flag set here also finds a number. With
// wake set, one byte goes into the pipe to end a pause in progress. Since a set flag stops further
// writes, the pipe cannot fill up and block.
void request(std::atomic<uint8_t> &flag, int signal, bool wake) {
    if (flag.load() != 0) return;
    g_signal.store(signal);
    flag.store(1);
    if (!wake || g_pipe[1] < 0) return;
    char zero = 0;
    ssize_t n = ml_retry_interrupted([&] { return write(g_pipe[1], &zero, 1); });
    if (n != 1) ML_FAIL("Unexpected return code from write(). %li / %d.", static_cast<long>(n), errno);
}

// Logs who sent a termination signal. si_pid and si_uid are meaningful only for signals sent by
// kill or sigqueue, so other origins, such as the terminal's Ctrl-C, are left out, as are signals
// this process sent to itself.
void log_sender(const siginfo_t &info) {
    if (info.si_code != SI_USER && info.si_code != SI_QUEUE) return;
    if (info.si_pid == getpid()) return;
    low_log_printf(5, param_program_name(),
                   "Termination signal received: %d, source process id: %d, real user id: %ld\n",
                   info.si_signo, static_cast<int>(info.si_pid), static_cast<long>(info.si_uid));
}

// Hands a signal back to the kernel: sets its disposition, unblocks it in the signal thread and
// takes it out of the awaited set. One thread with the signal unblocked is enough, because a
// signal sent to the process may be delivered to whichever thread does not block it. The
// disposition is set first, so that the signal meets it as soon as it is unblocked.
void stop_waiting_for(sigset_t *set, int signal, bool ignore) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    sigaction(signal, &sa, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    sigdelset(set, signal);
}

// Takes the process's signals one at a time by waiting rather than in a handler, so the code here
// may log, lock and allocate. It relies on the signals being blocked in the other threads;
// otherwise the kernel could deliver them there. SIGINT becomes a soft request and SIGTERM a hard
// one, as do the resource limit and power signals. The rest are ignored or given their default
// action.
void *signal_thread_body(void *) {
    sigset_t set;
    sigfillset(&set);
    // These two cannot be caught, blocked or waited for.
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    for (;;) {
        siginfo_t info;
        int s = sigwaitinfo(&set, &info);
        if (s < 0) {
            if (errno == EINTR) continue;
            ML_FAIL("Signal handler recieved an error code from sigwaitinfo(): %s.", strerror(errno));
            continue;
        }
        // Tested after each received signal, so whichever signal arrives once stop is set ends the
        // thread, not just SIGUSR1.
        if (g_thread.stop.load()) break;
        switch (s) {
        case SIGUSR1:
            // The stop request's wake-up: never ignored, or a stray SIGUSR1
            // would leave the stop waiting for ever.
            break;
        case SIGHUP: case SIGQUIT: case SIGTRAP: case SIGABRT: case SIGUSR2:
        case SIGPIPE: case SIGALRM: case SIGTTIN: case SIGTTOU: case SIGVTALRM: case SIGPROF:
        case SIGIO:
            stop_waiting_for(&set, s, true);
            break;
        case SIGINT:
            log_sender(info);
            request(g_soft, 2, true);
            break;
        case SIGTERM:
            log_sender(info);
            request(g_hard, 15, true);
            break;
        case SIGXCPU: case SIGXFSZ: case SIGPWR:
            request(g_hard, s, true);
            break;
        // Restores the default action and raises the signal again, so the process behaves as if it
        // had never been intercepted: SIGTSTP suspends it, SIGSEGV sent by another process ends
        // it.
        default:
            stop_waiting_for(&set, s, false);
            raise(s);
            break;
        }
    }
    return nullptr;
}

bool pending(const sigset_t &set, int signal) { return sigismember(&set, signal) == 1; }

// Names accepted by ms_kill_by_name with their Linux numbers, compared without case. Several names
// may share a number, as SIGTERM and HARD do with 15. The SIG prefix is part of the name, so
// "TERM" is not found.
const struct {
    const char *name;
    int number;
} kSignalNames[] = {
    {"SIGABRT", 6},  {"SIGALRM", 14}, {"SIGFPE", 8},     {"SIGHUP", 1},     {"SIGILL", 4},
    {"SIGINT", 2},   {"SOFT", 2},     {"SIGKILL", 9},    {"KILL", 9},       {"SIGPIPE", 13},
    {"SIGQUIT", 3},  {"SIGSEGV", 11}, {"SIGTERM", 15},   {"HARD", 15},      {"SIGUSR1", 10},
    {"SIGUSR2", 12}, {"SIGCHLD", 17}, {"SIGCONT", 18},   {"SIGSTOP", 19},   {"SIGTSTP", 20},
    {"SIGTTIN", 21}, {"SIGTTOU", 22}, {"SIGBUS", 7},     {"SIGPOLL", 29},   {"SIGPROF", 27},
    {"SIGSYS", 31},  {"SIGTRAP", 5},  {"SIGURG", 23},    {"SIGVTALRM", 26}, {"SIGXCPU", 24},
    {"SIGXFSZ", 25}, {"SIGIOT", 6},   {"SIGSTKFLT", 16}, {"SIGIO", 29},     {"SIGCLD", 17},
    {"SIGPWR", 30},  {"SIGWINCH", 28}, {"SIGUNUSED", 31},
};

// Extensions without the dot, compared without case by ms_is_file_compressed.
const char *const kCompressed[] = {
    "ace", "arc", "arj", "avi", "bz",   "bz2",  "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
    "jar", "jfif", "jpe", "jpeg", "jpg", "lha",  "lzh",   "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe", "mpeg", "mpg", "mpv2", "ogg",  "pak",   "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar", "rm",  "rpm", "sea",  "sit",  "tgz",   "war", "z",   "zip", "zoo",
};

// Guards the operations that fill a caller's rope: they set or append text and require an empty
// rope to begin with. The message goes through "%s", so a percent sign in it would be printed as
// it is.
bool rope_empty_or_report(const rope *r, const char *text) {
    if (rope_is_empty(r)) return true;
    ML_FAIL("%s", text);
    return false;
}

// The caller passes a saved errno, since cleanup calls in between may change the global one. The
// fixed text serves only when that number is 0.
ml_error_stack *errno_error(int number, const char *text) {
    return ml_error_stack_create(-1, "%s", number != 0 ? strerror(number) : text);
}

size_t passwd_buffer_size(const char *failed) {
    // sysconf returns -1 both for an error and for "no limit"; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (n < 0) {
        if (errno != 0) ML_FAIL(failed, errno);
        n = 16384;  // no limit given
    }
    if (n > 1048576) ML_FAIL("getpwuid_r() requires more than 1MB!");
    return static_cast<size_t>(n);
}

// Each target must have room for 256 bytes. Longer text is cut to 255 characters plus the
// terminator, and a null source becomes an empty string.
void copy_field(char *to, const char *from) {
    snprintf(to, 256, "%s", from != nullptr ? from : "");
}

}  // namespace

// Fork and processes.

pid_t ms_fork(bool daemon_flag) {
    if (merilib_before_fork != nullptr) merilib_before_fork();
    pid_t pid;
    for (;;) {
        errno = 0;
        // daemon() forks inside and ends the original process, so only the detached child comes
        // back, with 0. Its two zero arguments change the directory to the root and send the
        // standard streams to /dev/null.
        pid = daemon_flag ? (daemon(0, 0) == 0 ? 0 : -1) : fork();
        if (pid < 0 && errno == EINTR) continue;
        break;
    }
    if (pid < 0) return -1;
    // Only the forking thread exists in the child. Clearing this keeps the child from joining a
    // thread it does not have and lets it start its own signal thread.
    if (pid == 0) g_thread.exists = false;
    // Runs in the parent as well as in the child, but not after a failed fork.
    if (merilib_after_fork != nullptr && !merilib_after_fork())
        ML_FAIL("Failed to initialize threaded Merilund C Library");
    return pid;
}

pid_t ms_daemon() { return ms_fork(true); }

ml_error_stack *ms_fork_process(pid_t *pid) {
    *pid = ms_fork(false);
    if (*pid == -1) return ml_error_stack_create_errno("Error forking process.");
    return nullptr;
}

// Detaches in a way that lets the starting command report success. The parent does not return from
// here: it waits on a pipe until the child sends a byte. The child returns with *parent_fd set,
// finishes its own start and then calls ms_notify_parent with that descriptor. On an error return
// *parent_fd is -1 and the caller is still the original process.
ml_error_stack *ms_daemonise(int *parent_fd) {
    *parent_fd = -1;
    int fds[2];
    if (pipe(fds) != 0) return ml_error_stack_create_errno("Failed to create a pipe.");
    pid_t pid = ms_fork(false);
    if (pid < 0) {
        ml_error_stack *e = ml_error_stack_create(ML_ERROR_FORK, "Failed to fork.");
        if (close(fds[0]) != 0)
            ML_FAIL("Unexpected error closing read-side of pipe after failed fork. Errno = %d.", errno);
        if (close(fds[1]) != 0)
            ML_FAIL("Unexpected error closing write-side of pipe after failed fork. Errno = %d.",
                    errno);
        return e;
    }
    if (pid > 0) {
        // The parent must give up its copy of the write end. While it held one, a child that died
        // early would never produce end of file and the read below would wait for ever.
        if (close(fds[1]) != 0)
            ML_FAIL("Unexpected error closing write-side of pipe in parent. Errno = %d.", errno);
        char byte;
        ssize_t n = ml_retry_interrupted([&] { return read(fds[0], &byte, 1); });
        // One byte means the child started; end of file means it ended without reporting. _exit
        // skips the exit handlers and the flushing of stdio buffers, which the child has copies
        // of.
        _exit(n == 1 ? 0 : 1);
    }
    if (close(fds[0]) != 0)
        ML_FAIL("Unexpected error closing read-side of pipe in parent. Errno = %d.", errno);
    int fd = ml_retry_interrupted([&] { return open("/dev/null", O_RDWR); });
    if (fd < 0) ML_FAIL("Error reopening /dev/null/  (errno=%d).", errno);
    const struct {
        int target;
        const char *failed;
        const char *wrong;
    } streams[] = {
        {STDIN_FILENO, "Error reopening standard input (errno=%d).",
         "Error reopening standard input (returned descriptor %d != STDIN_FILENO)."},
        {STDOUT_FILENO, "Error reopening standard output (errno=%d).",
         "Error reopening standard output (returned descriptor %d != STDOUT_FILENO)."},
        {STDERR_FILENO, "Error reopening standard error (errno=%d).",
         "Error reopening standard error (returned descriptor %d != STDERR_FILENO)."},
    };
    for (const auto &s : streams) {
        // If a standard stream was closed on entry, open returned its number, so that stream
        // already refers to /dev/null. For the same reason the descriptor is closed below only
        // when it is above 2.
        if (fd == s.target) continue;
        int r = ml_retry_interrupted([&] { return dup2(fd, s.target); });
        if (r < 0)
            ML_FAIL(s.failed, errno);
        else if (r != s.target)
            ML_FAIL(s.wrong, r);
    }
    if (fd > 2 && close(fd) != 0) ML_FAIL("Error %d closing /dev/null fd.", errno);
    // setsid fails for a process group leader. The forked child is not one, which is why this
    // follows the fork.
    if (setsid() < 0) ML_FAIL("Process is already group leader.");
    // A working directory elsewhere would keep its file system from being unmounted while the
    // daemon runs.
    if (chdir("/") != 0) ML_FAIL("Failed to set working directory to root, errno = %d.", errno);
    *parent_fd = fds[1];
    return nullptr;
}

// Second half of ms_daemonise: the byte lets the waiting parent exit with 0. It can be used once,
// because the descriptor is closed afterwards.
void ms_notify_parent(int fd) {
    char zero = 0;
    ssize_t n = ml_retry_interrupted([&] { return write(fd, &zero, 1); });
    if (n != 1)
        ML_FAIL("Unexpected return value %li writing to parent on pipe fd %d. Errno = %d.",
                static_cast<long>(n), fd, errno);
    if (close(fd) != 0)
        ML_FAIL("Closing pipe fd %d to parent failed unexpectedly with errno %d.", fd, errno);
}

// Returns null only for a normal exit with code 0; a failed wait, death by a signal and a nonzero
// code each give their own error. Without further wait options waitpid reports only children that
// have ended, so the last branch is not expected to run.
ml_error_stack *ms_wait_process(pid_t pid) {
    int status = 0;
    pid_t r = ml_retry_interrupted([&] { return waitpid(pid, &status, 0); });
    if (r < 0) return ml_error_stack_create_errno("Error waiting for process %ld.", static_cast<long>(pid));
    if (WIFSIGNALED(status))
        return ml_error_stack_create(ML_ERROR_OS, "Process %ld terminated due to signal %d.",
                                     static_cast<long>(pid), WTERMSIG(status));
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return nullptr;
        return ml_error_stack_create(ML_ERROR_OS, "Process %ld returned error code %d.",
                                     static_cast<long>(pid), WEXITSTATUS(status));
    }
    ML_FAIL("Unhandled status %d after waiting for pid %ld.", status, static_cast<long>(pid));
    return ml_error_stack_create(ML_ERROR_OS, "Unhandled status %d after waiting for pid %ld.",
                                 status, static_cast<long>(pid));
}

// The severity number itself becomes the exit code, and exit still runs the registered exit
// handlers.
void ms_exit_with_severity(const dg_tuple *diagnostics) {
    exit(static_cast<int>(dg_severity(diagnostics)));
}

pid_t ms_getpid() { return getpid(); }
pid_t ms_getppid() { return getppid(); }
bool ms_setuid(uid_t uid) { return setuid(uid) == 0; }
bool ms_setgid(gid_t gid) { return setgid(gid) == 0; }
bool ms_is_superuser() { return getuid() == 0; }

// Falls back to processor 0 when the number cannot be read, so the result can always serve as an
// index or hint.
uint32_t ms_current_cpu() {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu);
}

uint64_t ms_available_memory() {
    long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<uint64_t>(pages) * 4096 : 0;
}

// The buffer must hold at least 100 bytes. A name that is cut may come back without a terminator,
// so the last byte is set here.
void ms_hostname(char *buffer) {
    if (gethostname(buffer, 100) != 0) ML_FAIL("gethostname failed.");
    buffer[99] = '\0';
}

// Signals and termination.

void ms_start_signal_thread() {
    // Must run on the main thread before other threads are created: a new thread inherits its
    // creator's mask, and that is how the signals come to be blocked everywhere except in the wait
    // of the signal thread.
    int fds[2];
    if (pipe(fds) != 0) {
        ML_FAIL("Unexpected pipe failure, errno=%d.", errno);
        return;
    }
    int flags = fcntl(fds[0], F_GETFL);
    // Non-blocking, so code that watches this descriptor cannot get stuck in a read on it.
    if (flags < 0 || fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0)
        ML_FAIL("Unexpected fcntl failure, errno=%d.", errno);
    if (g_thread.exists) {
        ML_FAIL("Already have a signal thread.");
        close(fds[0]);
        close(fds[1]);
        return;
    }
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    // An ignored SIGUSR1 may be inherited from the program that started this one. It could then be
    // discarded, and the stop request's wake-up with it.
    sa.sa_handler = SIG_DFL;
    sigaction(SIGUSR1, &sa, nullptr);
    ML_ASSERT(ml_thread_is_main(), "Signal handling must be called on the main thread");
    sigset_t all;
    // The signal thread inherits this mask, as sigwaitinfo expects the awaited signals to be
    // blocked. SIGPROF is left out and stays deliverable to the running threads.
    sigfillset(&all);
    sigdelset(&all, SIGPROF);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    // Reset because an earlier stop leaves it set, and a new thread would end at its first signal.
    g_thread.stop.store(false);
    int rc = pthread_create(&g_thread.thread, nullptr, signal_thread_body, nullptr);
    if (rc != 0) {
        ML_FAIL("Error %d while creating signal thread.", rc);
        return;
    }
    // Set only once the thread was really created, so ms_stop_signal_thread does not join a thread
    // that never started.
    g_thread.exists = true;
}

void ms_stop_signal_thread() {
    if (g_thread.exists) {
        // The flag must be set before the signal is sent. In the other order the thread could take
        // SIGUSR1, find no stop request and go back to waiting, and the join would not return.
        g_thread.stop.store(true);
        if (kill(getpid(), SIGUSR1) != 0) ML_FAIL("Failed to signal handler (errno=%d).", errno);
        int rc = pthread_join(g_thread.thread, nullptr);
        if (rc != 0) ML_FAIL("Error %d joining signal handler.", rc);
        g_thread.exists = false;
    }
    // Closed after the join, since the thread may write to the pipe until it ends. This also runs
    // without a thread, for instance in a forked child that still has the inherited ends.
    for (int &fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Replaces only the default action, so a handler installed by the host program or an existing
// ignore setting stays. Once ignored, a write to a closed pipe or socket fails with EPIPE instead
// of ending the process.
void ms_ignore_sigpipe() {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
    // With SA_SIGINFO the other handler member is in use, so this flag is tested before sa_handler
    // is read.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

// Looks at the pending signals without consuming them, so they stay pending for whoever waits for
// them. With flag set both are considered; otherwise a signal that the calling thread blocks is
// left out.
void ms_check_pending_signals(bool flag) {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    bool consider_int = true;
    bool consider_term = true;
    if (!flag) {
        sigset_t mask;
        if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0)
            ML_FAIL("sigprocmask() failed (errno=%d).", errno);
        consider_int = sigismember(&mask, SIGINT) != 1;
        consider_term = sigismember(&mask, SIGTERM) != 1;
    }
    if (consider_int && pending(set, SIGINT)) {
        low_log_printf(6, param_program_name(), "Detected pending SIGINT");
        g_soft.store(1);
    }
    if (consider_term && pending(set, SIGTERM)) {
        low_log_printf(6, param_program_name(), "Detected pending SIGTERM");
        g_signal.store(15);
        g_hard.store(1);
    }
}

bool ms_termination_requested() { return g_soft.load() != 0 || g_hard.load() != 0; }
bool ms_soft_termination_requested() { return g_soft.load() != 0; }
bool ms_hard_termination_requested() { return g_hard.load() != 0; }
int ms_termination_signal() { return g_signal.load(); }

rope *ms_signal_name(int signal) { return rope_create_cstr(strsignal(signal)); }

int ms_signal_pipe_fd() { return g_pipe[0]; }

// Neither request operation writes to the pipe; both set only the flag and the number, which the
// next check finds.
void ms_request_soft_termination(int signal) { request(g_soft, signal, false); }
void ms_request_hard_termination(int signal) { request(g_hard, signal, false); }

// Returns null while work may go on, otherwise an error that the caller has to destroy. Hard is
// tested before soft so that the stronger request is reported when both are set; the calling
// thread's own cancel flag comes last.
ml_error_stack *ms_check_termination() {
    if (g_hard.load() != 0) {
        ml_error_stack *e = ml_error_stack_create(ML_ERROR_TERMINATED, "Internal reference #E398BDE2.");
        ml_error_stack_push(e, "Hard terminating, operation cancelled.");
        return e;
    }
    if (g_soft.load() != 0) {
        ml_error_stack *e = ml_error_stack_create(ML_ERROR_TERMINATED, "Internal reference #92D222CC.");
        ml_error_stack_push(e, "Soft terminating, operation cancelled.");
        return e;
    }
    if (ms_thread_cancelled())
        return ml_error_stack_create(ML_ERROR_TERMINATED, "Operation has been terminated.");
    return nullptr;
}

ml_error_stack *ml_check_termination() { return ms_check_termination(); }

// Waits for the given time or until the signal pipe becomes readable, then reports through
// ms_check_termination. An interval of 0 still polls once without waiting. The thread's cancel
// flag is read only at the end, so setting it does not shorten the wait.
ml_error_stack *ms_pause(uint64_t milliseconds) {
    // poll takes its timeout as an int; a larger value could turn negative there, which means
    // waiting without limit.
    if (milliseconds > 2147483647ull) {
        ML_FAIL("Pause interval must not be more than %d, not %lu.", 2147483647,
                static_cast<unsigned long>(milliseconds));
        return ms_check_termination();
    }
    uint64_t start = dt_monotonic_ms();
    uint64_t left = milliseconds;
    while (left > 0 || milliseconds == 0) {
        // Without a signal pipe poll gets no descriptors and acts as a plain timer.
        struct pollfd p = {g_pipe[0], POLLIN, 0};
        int r = poll(&p, g_pipe[0] >= 0 ? 1 : 0, static_cast<int>(left));
        if (r >= 0) break;
        if (errno != EINTR) {
            ML_FAIL("Unanticipated return or errno from poll(): %d / %d.", r, errno);
            break;
        }
        // After an interruption only the rest is waited for. Of 1000 ms with 300 spent, 700
        // remain; restarting with the full interval could stretch the pause without end.
        uint64_t spent = dt_monotonic_ms() - start;
        left = spent >= milliseconds ? 0 : milliseconds - spent;
        if (left == 0) break;
    }
    return ms_check_termination();
}

void ms_set_thread_cancel_flag(volatile uint8_t *flag) { t_cancel = flag; }
volatile uint8_t *ms_get_thread_cancel_flag() { return t_cancel; }
bool ms_thread_cancelled() { return t_cancel != nullptr && *t_cancel != 0; }

// Uses the mapping of the signal thread above, so a process that runs it takes SIGINT as a soft
// and SIGTERM as a hard request.
bool ms_kill_with_severity(pid_t pid, int severity) {
    int signal;
    switch (severity) {
    case MS_SEVERITY_SOFT: signal = SIGINT; break;
    case MS_SEVERITY_HARD: signal = SIGTERM; break;
    case MS_SEVERITY_KILL: signal = SIGKILL; break;
    default:
        ML_FAIL("Bad severity arg.");
        return false;
    }
    return kill(pid, signal) == 0;
}

bool ms_kill_by_name(pid_t pid, const char *name) {
    int signal = -1;
    for (const auto &s : kSignalNames) {
        if (strcasecmp(s.name, name) == 0) {
            signal = s.number;
            break;
        }
    }
    // Not a known name, so a decimal number from 0 to 64 is accepted: "15" works like "SIGTERM". 0
    // sends nothing and only checks that the process can be signalled.
    if (signal < 0) {
        int64_t n;
        if (ml_string_parse_i64_any(name, &n) != nullptr || n < 0 || n > 64) return false;
        signal = static_cast<int>(n);
    }
    return kill(pid, signal) == 0;
}

// Signal 0 delivers nothing. Only ESRCH means that there is no such process; EPERM, for example,
// means that it exists but belongs to someone else.
bool ms_process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Environment and paths.

bool ms_getenv(const char *name, rope *value) {
    if (!rope_empty_or_report(value, "Argument rope is non-empty.")) return false;
    const char *v = getenv(name);
    if (v == nullptr) return false;
    rope_set_cstr(value, v);
    return true;
}

ml_error_stack *ms_getcwd(rope *out) {
    if (!rope_empty_or_report(out, "Argument rope is non-empty.")) return nullptr;
    size_t size = 2048;
    // Doubles the buffer while getcwd reports ERANGE: 2048, 4096 and so on up to 524288. The next
    // size, 1048576, exceeds the limit and ends the search with an error.
    for (;;) {
        if (size > 999999) {
            ML_FAIL("CWD is over a meg!");
            return ml_error_stack_create(-1, "CWD is over a meg!");
        }
        char *buffer = static_cast<char *>(malloc(size));
        if (getcwd(buffer, size) != nullptr) {
            rope_set_cstr(out, buffer);
            free(buffer);
            return nullptr;
        }
        int err = errno;
        free(buffer);
        if (err != ERANGE) return errno_error(err, "getcwd failed.");
        size *= 2;
    }
}

// The path comes with a length and need not be terminated, so it is copied into a rope to get a C
// string. A nul inside would silently shorten the path and is refused first.
ml_error_stack *ms_chdir(const char *path, uint64_t length) {
    if (memchr(path, '\0', length) != nullptr) return ml_error_stack_create(-1, "Nul in pathname.");
    rope *p = rope_create_bytes(path, length);
    int r = ml_retry_interrupted([&] { return chdir(rope_cstr(p)); });
    // Saved before the rope is destroyed, because freeing memory may change errno.
    int err = errno;
    rope_destroy(p);
    if (r != 0) return errno_error(err, "chdir failed.");
    return nullptr;
}

// Takes TEMP_DIR without its trailing slashes in canonical form, or "/tmp/" when it is not set;
// "/var/tmp//" is passed on with length 8. On failure the rope is emptied again, so no partial
// path remains.
ml_error_stack *ms_temp_dir(rope *out) {
    if (!rope_empty_or_report(out, "Argument rope is non-empty.")) return nullptr;
    const char *v = getenv("TEMP_DIR");
    if (v == nullptr) {
        rope_set_cstr(out, "/tmp/");
        return nullptr;
    }
    size_t n = strlen(v);
    while (n > 0 && v[n - 1] == '/') --n;
    if (dirpath_canonicalise(v, n, out) != nullptr) {
        rope_set_cstr(out, "");
        return ml_error_stack_create(ML_ERROR_INVALID, "Can't convert temp dir path \"%s\".", v);
    }
    return nullptr;
}

// Lets the system resolve the path: enter the directory, ask for its name and go back. It
// therefore works only for existing directories that may be entered. The working directory belongs
// to the whole process, so relative paths used by other threads in the meantime resolve against
// the new place.
ml_error_stack *ms_normalise_path(const char *path, uint64_t length, rope *out) {
    if (!rope_empty_or_report(out, "Argument rope is non-empty.")) return nullptr;
    rope *saved = rope_create_cstr(nullptr);
    ml_error_stack *e = ms_getcwd(saved);
    bool changed = false;
    if (e == nullptr) {
        e = ms_chdir(path, length);
        changed = e == nullptr;
    }
    if (e == nullptr) e = ms_getcwd(out);
    if (e != nullptr) {
        // The specific cause is dropped and callers see a single general error.
        ml_error_stack_destroy(e);
        e = ml_error_stack_create(-1, "Can't normalize path.");
    }
    if (changed) {
        // Needed also when reading the new name failed, since the directory has already changed by
        // then. A failed return is reported but does not alter the result.
        ml_error_stack *back = ms_chdir(rope_data(saved), rope_length(saved));
        if (back != nullptr) {
            ML_FAIL(e == nullptr ? "Can't restore current path (1)." : "Can't restore current path (2).");
            ml_error_stack_destroy(back);
        }
    }
    rope_destroy(saved);
    return e;
}

bool ms_is_file_compressed(const rope *name) {
    if (rope_is_empty(name)) {
        ML_FAIL("ms_is_file_compressed: filename.");
        return false;
    }
    int64_t dot = rope_find_last_char(name, '.');
    // No dot, or only a leading one as in ".gz", counts as having no extension. For
    // "archive.tar.GZ" the last dot is at 11 and "GZ" is compared.
    if (dot <= 0) return false;
    const char *extension = rope_cstr(name) + dot + 1;
    for (const char *e : kCompressed)
        if (strcasecmp(e, extension) == 0) return true;
    return false;
}

// Joins the arguments with single spaces and quotes those that contain a space, unless they are
// already quoted: a b, "c d" and e become "a b" "c d" e.
void ms_join_arguments(int count, const char *const *arguments, rope *out) {
    if (!rope_empty_or_report(out, "Argument rope is not empty.")) return;
    for (int i = 0; i < count; ++i) {
        if (i > 0) rope_append_char(out, ' ');
        const char *a = arguments[i];
        size_t n = strlen(a);
        // The length test keeps a lone quote character from counting as both the opening and the
        // closing one.
        bool quoted = n >= 2 && a[0] == '"' && a[n - 1] == '"';
        if (strchr(a, ' ') != nullptr && !quoted) {
            rope_append_char(out, '"');
            rope_append_cstr(out, a);
            rope_append_char(out, '"');
        } else {
            rope_append_cstr(out, a);
        }
    }
}

// Sleeping and input.

void ms_sleep_ms(uint64_t milliseconds) {
    if (milliseconds == 0) return;
    // Above this the product would wrap to a short sleep. Values that fit 64 bits unsigned but not
    // signed are cut to INT64_MAX below.
    if (milliseconds > UINT64_MAX / 1000) {
        ML_FAIL("Overflow.");
        return;
    }
    ms_sleep_us(static_cast<int64_t>(milliseconds * 1000 > INT64_MAX ? INT64_MAX : milliseconds * 1000));
}

void ms_sleep_us(int64_t microseconds) {
    if (microseconds <= 0) return;
    struct timespec t;
    t.tv_sec = microseconds / 1000000;
    t.tv_nsec = (microseconds % 1000000) * 1000;
    // nanosleep writes the remaining time back into t when a signal interrupts it, so each repeat
    // sleeps only for the rest.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// With echo the line comes from standard input and has no length limit. Without echo it is read
// from the controlling terminal, even when the standard streams are redirected, and at most 100
// characters are kept. When no terminal can be opened, the rope stays empty.
void ms_read_terminal_line(const char *prompt, rope *out, int echo) {
    if (!rope_is_empty(out)) {
        ML_FAIL("Rope.");
        return;
    }
    if (echo == MS_ECHO) {
        fputs(prompt, stdout);
        fflush(stdout);
        // An int, because EOF has to stay distinct from all 256 byte values.
        int c;
        while ((c = getchar()) != EOF && c != '\n') rope_append_char(out, static_cast<char>(c));
        return;
    }
    if (echo != MS_NO_ECHO) {
        ML_FAIL("Echo option.");
        return;
    }
    FILE *tty;
    for (;;) {
        errno = 0;
        tty = fopen("/dev/tty", "r+");
        if (tty != nullptr || errno != EINTR) break;
    }
    if (tty == nullptr) return;
    // Unbuffered, so the prompt appears without a flush and switching between writing and reading
    // leaves nothing behind in a buffer.
    setvbuf(tty, nullptr, _IONBF, 0);
    sigset_t block, old;
    // Ctrl-C or Ctrl-Z while echo is off would otherwise leave the user's terminal silent. In this
    // thread both stay blocked until the settings are restored.
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = fileno(tty);
    struct termios saved, quiet;
    bool have = ml_retry_interrupted([&] { return tcgetattr(fd, &saved); }) == 0;
    if (have) {
        quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        // TCSAFLUSH also discards input typed before the prompt.
        ml_retry_interrupted([&] { return tcsetattr(fd, TCSAFLUSH, &quiet); });
    }
    fputs(prompt, tty);
    char text[101];
    size_t n = 0;
    int c;
    // Reads to the end of the line even after 100 characters, so the surplus is not left for the
    // next reader of the terminal.
    while ((c = getc(tty)) != EOF && c != '\n')
        if (n < 100) text[n++] = static_cast<char>(c);
    text[n] = '\0';
    // The user's own newline was not echoed, so the cursor is moved on here.
    fputc('\n', tty);
    // The terminal is restored before the signals are unblocked, because a pending Ctrl-C may take
    // effect at that moment.
    if (have) ml_retry_interrupted([&] { return tcsetattr(fd, TCSAFLUSH, &saved); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    fclose(tty);
    rope_set_cstr(out, text);
}

// Users and seeds.

ms_passwd *ms_get_passwd(const char *name, ms_passwd *record) {
    // Fills the caller's record and returns it, or returns null and leaves it untouched when the
    // user is not found or the lookup fails.
    size_t size = passwd_buffer_size("sysconf(_SC_GETPW_R_SIZE_MAX) failed (errno=%d).");
    char *buffer = static_cast<char *>(malloc(size));
    struct passwd pw, *found = nullptr;
    int rc;
    do {
        rc = getpwnam_r(name, &pw, buffer, size, &found);
    } while (rc == EINTR);
    ms_passwd *result = nullptr;
    if (rc == 0 && found != nullptr) {
        // The strings in pw point into buffer, so they are copied out before it is freed.
        copy_field(record->name, pw.pw_name);
        copy_field(record->password, pw.pw_passwd);
        record->uid = pw.pw_uid;
        record->gid = pw.pw_gid;
        copy_field(record->gecos, pw.pw_gecos);
        copy_field(record->home, pw.pw_dir);
        copy_field(record->shell, pw.pw_shell);
        result = record;
    }
    free(buffer);
    return result;
}

int64_t ms_get_uid_by_name(const char *name) {
    ms_passwd record;
    if (ms_get_passwd(name, &record) == nullptr) return -1;
    return record.uid;
}

// Returns -1 when nothing matches; the 64-bit result keeps that apart from a 32-bit id. "#100"
// names the id 100 directly, without a lookup and up to 65535, while other text is looked up as a
// group name.
int64_t ms_get_gid_by_name(const char *name) {
    if (name[0] == '#') {
        uint32_t v;
        if (ml_string_parse_u32(name + 1, &v) != nullptr || v > 65535) return -1;
        return v;
    }
    struct group g, *found = nullptr;
    char buffer[16384];
    if (getgrnam_r(name, &g, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return -1;
    return found->gr_gid;
}

struct group *ms_getgrgid(gid_t gid) { return getgrgid(gid); }

// Hashes 32 bytes made of a random word, the time, the processor time and the process id, and
// takes the first eight digest bytes as the seed.
uint64_t ms_random_seed() {
    clock_t cpu = clock();
    if (cpu == static_cast<clock_t>(-1)) ML_FAIL("No clock.");
    int64_t pid = getpid();
    dt_tv now;
    dt_tv_now(&now);
    uint64_t random_word = 0;
    int fd = ml_retry_interrupted([&] { return open("/dev/urandom", O_RDONLY); });
    if (fd >= 0) {
        unsigned char bytes[512];
        ssize_t n = ml_retry_interrupted([&] { return read(fd, bytes, sizeof(bytes)); });
        // Only a complete read counts. Otherwise the word stays 0 and the other three inputs still
        // feed the hash.
        if (n == static_cast<ssize_t>(sizeof(bytes))) memcpy(&random_word, bytes, 8);
        close(fd);
    }
    unsigned char input[32];
    int64_t cpu64 = static_cast<int64_t>(cpu);
    static_assert(sizeof(now) == 8);
    memcpy(input, &random_word, 8);
    memcpy(input + 8, &now, 8);
    memcpy(input + 16, &cpu64, 8);
    memcpy(input + 24, &pid, 8);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input, sizeof(input), digest, &length, EVP_md5(), nullptr);
    uint64_t seed = 0;
    // Runs from byte 7 down, so digest[0] ends up lowest and the seed does not depend on the
    // machine's byte order.
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | digest[i];
    return seed;
}
