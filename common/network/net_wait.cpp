// Internal helpers of the network waits: see net_wait.h.
#include "common/network/net_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>

#include "common/runtime/miscsys.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Measures network waits on the monotonic clock and lets a termination request end the sliced
// ones. net_wait_sliced checks for termination, polls its descriptor together with the termination
// descriptor for one slice, and repeats until events, the deadline or an error; net_poll_one makes
// no such check. Both termination sources can be replaced while the program runs.
std::atomic<ml_error_stack *(*)()> g_check{ms_check_termination};
std::atomic<int (*)()> g_fd{ms_signal_pipe_fd};

}  // namespace

uint64_t net_now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

ml_error_stack *net_check_termination() { return g_check.load()(); }

int net_termination_fd() { return g_fd.load()(); }

void net_set_termination_source(ml_error_stack *(*check)(), int (*fd)()) {
    g_check.store(check != nullptr ? check : ms_check_termination);
    g_fd.store(fd != nullptr ? fd : ms_signal_pipe_fd);
}

int net_poll_one(int descriptor, short events, uint64_t timeout_us) {
    uint64_t end = net_now_us() + timeout_us;
    for (;;) {
        uint64_t now = net_now_us();
        // The values are unsigned, so a passed end must give 0 and not a wrapped difference; the
        // poll then looks once without waiting.
        uint64_t left = now < end ? end - now : 0;
        // Round up, so a wait never ends before its time.
        int ms = int((left + 999) / 1000);
        pollfd p{descriptor, events, 0};
        int r = poll(&p, 1, ms);
        if (r > 0) return p.revents;
        if (r == 0) {
            if (net_now_us() >= end) return 0;
            continue;
        }
        if (errno != EINTR) return -1;
    }
}

ml_error_stack *net_wait_sliced(int descriptor, short events, uint64_t deadline_us, int *ready) {
    *ready = 0;
    int term = net_termination_fd();
    for (;;) {
        ml_error_stack *e = net_check_termination();
        if (e != nullptr) return e;
        uint64_t slice = NET_WAIT_SLICE_US;
        uint64_t now = net_now_us();
        if (deadline_us != 0) {
            if (now >= deadline_us) return nullptr;
            // Only the last slice is shortened: with 25 s left the polls last up to 10, 10 and 5
            // s.
            if (deadline_us - now < slice) slice = deadline_us - now;
        }
        pollfd p[2] = {{descriptor, events, 0}, {term, POLLIN, 0}};
        int r = poll(p, term >= 0 ? 2 : 1, int((slice + 999) / 1000));
        if (r < 0 && errno != EINTR) return ml_error_stack_create_errno("poll() failed.");
        // The awaited descriptor is looked at first, so its events win when both are ready.
        if (r > 0 && p[0].revents != 0) {
            *ready = p[0].revents;
            return nullptr;
        }
        // A termination descriptor that stays readable without a request
        // is left out from now on, so the wait cannot spin.
        if (r > 0 && p[1].revents != 0) {
            e = net_check_termination();
            if (e != nullptr) return e;
            term = -1;
        }
    }
}
