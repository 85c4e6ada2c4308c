// Checks of received BNP4 blocklets against their claimed hashes, a batch at
// a time, on the process's check workers while the receiving session's
// connection thread goes on reading the next replies.
//
// A batch holds the bytes of up to BP_BNP4_VERIFY_BATCH replies as read from
// the wire (one buffer-sized slot each) and copies of their entries; its
// check decodes the compressed ones into the batch's own reused scratch and
// hashes all of them in one multi-buffer pass. The check reads and writes
// only its batch: nothing is stored from it here, and the receiving session
// stores the batch's blocklets (in order) only once the check said every
// one of them is what it claims.
//
// The workers (named "bnp4_check") are one pool of the process, shared by
// the checkers of every session: at most one a CPU the process may run on,
// started as work finds none idle, and kept for the process's life. Their
// queue and every batch's queued and running marks are guarded by the
// pool's mutex (a leaf: nothing else is locked under it).
//
// Invariants: a batch is in at most one place (free, queued, being
// checked); the memory of a checker is its batches (a fixed number, each of
// fixed size) and nothing grows with the peer's input; every wait is for
// a check of at most one batch of local work (no peer is waited for), and
// the connection thread runs a check itself rather than wait for a worker
// that has not taken it; a checker is destroyed only once none of its
// batches is queued or being checked (it takes back the queued ones and
// waits for the running ones).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <vector>

#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/transforms/signature.h"

struct ml_error_stack;

// Received blocklets checked together: at most this many, and at most the
// batch bytes of blocklet buffers over all batches in flight (at least one
// each).
constexpr uint32_t BP_BNP4_VERIFY_BATCH = 32;
constexpr uint64_t BP_BNP4_VERIFY_BATCH_BYTES = 4u << 20;
// Batches of one session in flight (one being read, the others checked).
constexpr uint32_t BP_BNP4_CHECK_DEPTH = 3;

struct bp_bnp4_check_batch_t {
    // The replies' bytes, slot k at k x slot size (written by the reads
    // before any is looked at) and the decoded bytes of compressed ones.
    std::unique_ptr<uint8_t[]> data;
    std::vector<std::vector<uint8_t>> plain;
    // Set by the connection thread before the check: the menu index of the
    // first entry, the replies read, copies of their entries (data pointing
    // into the slots).
    uint32_t first = 0;
    uint32_t count = 0;
    bp_parsed_blocklet entries[BP_BNP4_VERIFY_BATCH];
    // The read that ended the batch, when one failed: its error, the menu
    // result it sets and the entry it failed at. A batch with an error is
    // not checked; none of its blocklets is stored.
    ml_error_stack *read_error = nullptr;
    uint32_t read_result = 0;
    uint32_t read_failed_at = 0;
    // The check's outcome: the first entry (0-based in the batch) whose
    // bytes do not decode to its length, else the first whose digest is
    // not its hash; count when every one is what it claims.
    uint32_t undecodable = 0;
    uint32_t mismatched = 0;
    uint8_t digests[BP_BNP4_VERIFY_BATCH][SG_MAX_WIDTH];
    // Guarded by the pool's mutex.
    bool queued = false;
    bool running = false;
};

class bp_bnp4_checker_t {
public:
    // slots: replies per batch; slot_size: the blocklet buffer size (the
    // largest blocklet taken); workers: the most pool workers (0: every
    // check runs on the connection thread; the pool has the largest count
    // any checker asked for).
    bp_bnp4_checker_t(uint32_t signature_id, uint32_t slots, uint64_t slot_size, uint32_t workers);
    ~bp_bnp4_checker_t();
    bp_bnp4_checker_t(const bp_bnp4_checker_t &) = delete;
    bp_bnp4_checker_t &operator=(const bp_bnp4_checker_t &) = delete;

    uint32_t slots() const { return slots_; }
    uint64_t slot_size() const { return slot_size_; }
    // A free batch (its slots' bytes left from earlier use), or null when
    // every batch is in flight.
    bp_bnp4_check_batch_t *take();
    // Hands a batch whose replies are read to the workers.
    void submit(bp_bnp4_check_batch_t *b);
    // Returns once the batch's check is done (running it here when no worker
    // has taken it yet).
    void wait(bp_bnp4_check_batch_t *b);
    // Gives the batch back: a queued one is taken off the queue unchecked, a
    // running one is waited for; its read error is dropped.
    void give_back(bp_bnp4_check_batch_t *b);
    // The check of one batch; runs on any thread.
    static void check(uint32_t signature_id, uint64_t slot_size, bp_bnp4_check_batch_t *b);

    // Test support: a byte every new batch's slots and scratch are filled
    // with before first use, or -1.
    static void set_fill(int value);
    // Test support: the worker count of checkers made from now on, or -1
    // for the default.
    static void set_workers(int workers);
    // One a CPU the process may run on, or none when that is one CPU only.
    static uint32_t default_workers();
    // The pool's workers started so far (diagnostics, tests).
    static uint32_t pool_threads();

private:
    friend struct bp_bnp4_check_pool_t;

    const uint32_t signature_id_;
    const uint32_t slots_;
    const uint64_t slot_size_;
    const uint32_t worker_count_;
    std::vector<std::unique_ptr<bp_bnp4_check_batch_t>> batches_;
    std::vector<bp_bnp4_check_batch_t *> free_;
    // Signalled, under the pool's mutex, when one of this checker's batches
    // is checked.
    std::condition_variable done_;
};
