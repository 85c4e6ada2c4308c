// Internal helpers of the network waits: the termination check every sliced
// wait makes, and a poll of one descriptor that resumes after a signal with
// the time left.
#pragma once

#include <stdint.h>

struct ml_error_stack;

// Longest single poll of a wait on a peer, so termination is seen.
constexpr uint64_t NET_WAIT_SLICE_US = 10000000;

// NULL, or an error of code 50013 when termination of the process (or the
// calling thread) was requested (ms_check_termination).
ml_error_stack *net_check_termination();
// A descriptor that becomes readable when termination may have been
// requested (the process's signal pipe, ms_signal_pipe_fd), or -1; sliced waits poll it too,
// so they end at once.
int net_termination_fd();
// Replaces the check and the descriptor source (tests; NULL restores the
// process's own).
void net_set_termination_source(ml_error_stack *(*check)(), int (*fd)());

// Polls descriptor for events for up to timeout_us, resuming after EINTR
// with the time left. Returns the revents (0 at the time-out) or -1 with
// errno set.
int net_poll_one(int descriptor, short events, uint64_t timeout_us);

// Waits for events up to the deadline (monotonic microseconds, 0: none) in
// slices of at most NET_WAIT_SLICE_US with a termination check after each.
// *ready: the revents, 0 when the deadline passed. Errors: termination
// (50013) or the poll's OS error.
ml_error_stack *net_wait_sliced(int descriptor, short events, uint64_t deadline_us, int *ready);

uint64_t net_now_us();
