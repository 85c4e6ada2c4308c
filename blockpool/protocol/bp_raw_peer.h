// Raw peer: plays either side of a session on the transaction layer from a
// script, for tests of the other side's halves. A script is one step a
// line ('#' lines and blank lines are skipped):
//   write C TEXT     bytes of TEXT on channel C (C escapes: \r \n \t \\ \xHH)
//   eoc C            end of channel C
//   eot              end of this side's half (flushes every channel)
//   wait-eot         waits for the peer's end of transaction
//   read C           records the bytes waiting on channel C
//   wait C N         waits until N bytes wait on channel C or it ended
//   flush C          sends what channel C holds
//   next             moves to the next transaction
//   sleep MS         pauses
//   close            ends the connection here
// Every step that fails stops the run with its error; nothing waits
// longer than the connection's read time-out.
#pragma once

#include <string>
#include <vector>

struct ml_error_stack;
struct transact_t;

struct bp_raw_peer_result {
    std::vector<std::string> reads;  // "C:bytes" per read step
    bool closed = false;
};

// Runs the script on t (whose connection the caller owns); a close step
// closes nothing itself but stops the run with closed set, and the caller
// then ends the connection.
ml_error_stack *bp_raw_peer_run(transact_t *t, const std::string &script,
                                bp_raw_peer_result *result);
