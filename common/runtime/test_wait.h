// Test support: waiting for an event that another thread or process brings
// about. A test waits for the event itself, however long a loaded machine
// takes to get there; only a watchdog far beyond any such delay ends the
// wait, as a failure of the test that names the event. Nothing here lets a
// test go on without its event after a short time.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace test_wait {

// Far beyond the slowest loaded machine; well inside the test runner's limit.
inline constexpr std::chrono::seconds kWatchdog{120};

// The time limit (ms) to give a wait on a peer that should get through (a
// connect, a handshake, a reply on loopback): as long as the watchdog, so
// that only a fault ends it.
inline constexpr uint64_t kPeerLimitMs = 120000;

inline void expired(const char *what, const char *file, int line) {
    ADD_FAILURE_AT(file, line) << "watchdog: waited " << kWatchdog.count() << " s for " << what;
}

// Polls `done` until it holds (from the waiting thread, so `done` may read
// what that thread owns). After the watchdog: a test failure at the
// caller's line naming `what`, and false.
template <class Done>
bool until(Done done, const char *what, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    auto end = std::chrono::steady_clock::now() + kWatchdog;
    // Looks often at first, then less, so that a long wait costs a loaded
    // machine little.
    std::chrono::milliseconds pause{1};
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            expired(what, file, line);
            return false;
        }
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(16)) pause *= 2;
    }
    return true;
}

// The same on a condition variable, with its lock held by the caller.
template <class Done>
bool until(std::condition_variable &cv, std::unique_lock<std::mutex> &lock, Done done, const char *what,
           const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (cv.wait_for(lock, kWatchdog, done)) return true;
    expired(what, file, line);
    return false;
}

// Waits for the forked child pid of a crash test, which either finishes
// (exit status 0) or is killed (SIGKILL) at an injected point; *killed says
// which. Any other end fails.
inline ::testing::AssertionResult child_finished_or_killed(pid_t pid, bool *killed) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
    *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (*killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the child ended with status " << status;
}

}  // namespace test_wait
