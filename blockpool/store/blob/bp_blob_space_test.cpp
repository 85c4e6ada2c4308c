// BLOB locks and space: shared records, Delete waiting for every holder,
// try-lock leaving the counters, Read against Write and Delete, more tags
// than records, the dump, a Delete wait that gives up on termination (in a
// forked child, since termination is latched), and threads referencing and
// locking (exclusion counted; run it under ThreadSanitizer too).
#include "blockpool/store/blob/bp_blob_space.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob_test_util.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

using blob_test::take;

// Drives the space through its public functions and reads the records' counters directly to see
// what each step left behind. The threaded cases use those counters as signals: a count that has
// risen shows that another thread has entered its lock call, and a short sleep then gives a wrong
// grant time to show. Lock results go through take, where an empty text stands for a granted lock.
// Most cases end by expecting no captured reports, so a failed internal check fails the test even
// when the results look right.
class Space : public blob_test::Fixture {};

// Sixteen equal bytes, matching the tag width of 16 given to most of the spaces here; tag(4)
// prints as 04 sixteen times.
std::vector<uint8_t> tag(int n) { return std::vector<uint8_t>(16, uint8_t(n)); }

// Waits (without a deadline: the test would hang, not pass) until cond.
template <typename F>
void spin_until(F cond) {
    while (!cond()) std::this_thread::yield();
}

TEST_F(Space, ReferencesShareRecords) {
    bp_blob_space_t *s = bp_blob_space_create(4, 16);
    std::vector<uint8_t> t = tag(1);
    bp_blob_space_record_t *a = bp_blob_space_take_reference(s, t.data());
    bp_blob_space_record_t *b = bp_blob_space_take_reference(s, t.data());
    EXPECT_EQ(a, b);
    // The second take raised the count on the same record and drew nothing from the pool, which is
    // why 3 of the 4 records are still free below.
    EXPECT_EQ(a->references, 2u);
    EXPECT_EQ(bp_blob_space_find_reference(s, t.data()), a);
    EXPECT_EQ(bp_blob_space_record_bump_generation(a), 1);
    // The bump through b goes on from the one through a, since both point to one record.
    EXPECT_EQ(bp_blob_space_record_bump_generation(b), 2);
    EXPECT_EQ(bp_blob_space_get_free_count(s), 3u);
    bp_blob_space_drop_reference(s, a, t.data());
    bp_blob_space_drop_reference(s, b, t.data());
    // The last drop removed the table entry and returned the record, so the pool is back at 4.
    EXPECT_EQ(bp_blob_space_find_reference(s, t.data()), nullptr);
    EXPECT_EQ(bp_blob_space_get_free_count(s), 4u);
    // A new reference starts again at generation 0.
    a = bp_blob_space_take_reference(s, t.data());
    EXPECT_EQ(bp_blob_space_record_get_generation(a), 0);
    bp_blob_space_drop_reference(s, a, t.data());
    bp_blob_space_destroy(s);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Space, MoreTagsThanRecords) {
    bp_blob_space_t *s = bp_blob_space_create(2, 16);
    std::vector<bp_blob_space_record_t *> held;
    // The first two tags use up the pool and the other three each add a record.
    for (int i = 0; i < 5; i++) held.push_back(bp_blob_space_take_reference(s, tag(i).data()));
    for (int i = 0; i < 5; i++) {
        ASSERT_NE(held[i], nullptr);
        for (int k = 0; k < i; k++) EXPECT_NE(held[i], held[k]);
        // Shows that the records added later have a working tag lock of their own, like those made
        // at creation.
        EXPECT_TRUE(bp_blob_space_try_lock(s, held[i], tag(i).data(), BP_BLOB_LOCK_WRITE));
        bp_blob_space_unlock(s, held[i], tag(i).data(), BP_BLOB_LOCK_WRITE);
    }
    for (int i = 0; i < 5; i++) bp_blob_space_drop_reference(s, held[i], tag(i).data());
    // Records added on demand go to the pool like the rest, so 5 are free in a space created with
    // 2.
    EXPECT_EQ(bp_blob_space_get_free_count(s), 5u);
    bp_blob_space_destroy(s);  // every record freed (the leak checks see it)
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Space, DeleteWaitsForEveryHolder) {
    bp_blob_space_t *s = bp_blob_space_create(4, 16);
    std::vector<uint8_t> t = tag(2);
    bp_blob_space_record_t *r = bp_blob_space_take_reference(s, t.data());
    // The result is the same record as r; only the reference count matters here, now 2.
    bp_blob_space_take_reference(s, t.data());
    // Try-lock Delete while the other holder has not asked: refused, the
    // counters as they were.
    EXPECT_FALSE(bp_blob_space_try_lock(s, r, t.data(), BP_BLOB_LOCK_DELETE));
    EXPECT_EQ(r->delete_requests.load(), 0);
    EXPECT_EQ(r->lock_count.load(), 0);
    for (int second : {0, 1}) {  // the second holder drops, or asks too
        std::atomic<bool> granted{false};
        // Locks are released by the thread that took them.
        std::thread first([&] {
            EXPECT_EQ(take(bp_blob_space_lock(s, r, t.data(), BP_BLOB_LOCK_DELETE)), "");
            granted = true;
            bp_blob_space_unlock(s, r, t.data(), BP_BLOB_LOCK_DELETE);
        });
        // The request is counted before the wait begins, so from here on the first thread is
        // inside its Delete call.
        spin_until([&] { return r->delete_requests.load() == 1; });
        // Time for a wrong grant to show. A slow machine can only make the check weaker, not make
        // it fail.
        usleep(20000);
        EXPECT_FALSE(granted.load());
        if (second == 0) {
            // References belong to no particular thread. The count falls from 2 to 1, which the
            // single request now matches, and the drop wakes the waiter.
            bp_blob_space_drop_reference(s, r, t.data());
            first.join();
            EXPECT_TRUE(granted.load());
            bp_blob_space_take_reference(s, t.data());  // two holders again
        } else {
            // The second holder asks too (by try-lock): every holder has
            // asked, so it gets the lock while the first still waits; once
            // it has deleted and dropped its reference the first goes on.
            EXPECT_TRUE(bp_blob_space_try_lock(s, r, t.data(), BP_BLOB_LOCK_DELETE));
            // Both requests are in, yet the tag lock is exclusive and this thread holds it, so the
            // first cannot have passed.
            EXPECT_FALSE(granted.load());
            bp_blob_space_unlock(s, r, t.data(), BP_BLOB_LOCK_DELETE);
            // One reference is left against the first thread's one request, so its wait can end.
            bp_blob_space_drop_reference(s, r, t.data());
            first.join();
            EXPECT_TRUE(granted.load());
        }
    }
    EXPECT_EQ(r->delete_requests.load(), 0);
    EXPECT_EQ(r->lock_count.load(), 0);
    // The second round ended with one reference, so a single drop empties the space.
    bp_blob_space_drop_reference(s, r, t.data());
    bp_blob_space_destroy(s);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Space, ReadBlocksWriteAndDelete) {
    bp_blob_space_t *s = bp_blob_space_create(4, 16);
    std::vector<uint8_t> t = tag(3);
    bp_blob_space_record_t *r = bp_blob_space_take_reference(s, t.data());
    EXPECT_EQ(take(bp_blob_space_lock(s, r, t.data(), BP_BLOB_LOCK_READ)), "");
    EXPECT_TRUE(bp_blob_space_try_lock(s, r, t.data(), BP_BLOB_LOCK_READ));  // two readers
    EXPECT_FALSE(bp_blob_space_try_lock(s, r, t.data(), BP_BLOB_LOCK_WRITE));
    // There is one reference and the try counts its own request, so 1 matches 1; the refusal comes
    // from the tag lock held by the readers.
    EXPECT_FALSE(bp_blob_space_try_lock(s, r, t.data(), BP_BLOB_LOCK_DELETE));
    // The two Reads only: both refused tries took their counts back.
    EXPECT_EQ(r->lock_count.load(), 2);
    bp_blob_space_unlock(s, r, t.data(), BP_BLOB_LOCK_READ);
    // Each round starts with this thread holding one Read lock, and the end of the body takes it
    // again for the next.
    for (bp_blob_lock_type type : {BP_BLOB_LOCK_WRITE, BP_BLOB_LOCK_DELETE}) {
        std::atomic<bool> granted{false};
        std::thread waiter([&] {
            EXPECT_EQ(take(bp_blob_space_lock(s, r, t.data(), type)), "");
            granted = true;
            bp_blob_space_unlock(s, r, t.data(), type);
        });
        // One count is this thread's Read and the other the waiter's, which is added before it
        // blocks.
        spin_until([&] { return r->lock_count.load() == 2; });
        usleep(20000);
        EXPECT_FALSE(granted.load()) << bp_blob_lock_type_name(type);
        // A waiting Write is let in by the tag lock itself, whereas a Delete sleeps on the
        // condition and is woken by the broadcast in unlock.
        bp_blob_space_unlock(s, r, t.data(), BP_BLOB_LOCK_READ);
        waiter.join();
        EXPECT_TRUE(granted.load());
        EXPECT_EQ(take(bp_blob_space_lock(s, r, t.data(), BP_BLOB_LOCK_READ)), "");
    }
    // Releases the Read lock that the last round took again.
    bp_blob_space_unlock(s, r, t.data(), BP_BLOB_LOCK_READ);
    bp_blob_space_drop_reference(s, r, t.data());
    bp_blob_space_destroy(s);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Space, DeleteWaitGivesUpOnTermination) {
    bp_blob_space_t *s = bp_blob_space_create(4, 16);
    std::vector<uint8_t> t = tag(4);
    bp_blob_space_record_t *r = bp_blob_space_take_reference(s, t.data());
    bp_blob_space_take_reference(s, t.data());
    // The child works on its own copy of the space, so the termination state and its counter
    // changes do not reach the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other holder never asks; termination ends the wait.
        std::thread stopper([] {
            // The delay normally lets the Delete wait start first. The other order gives the same
            // error, because the wait loop tests for termination before it sleeps.
            usleep(50000);
            ms_request_soft_termination(SIGTERM);
        });
        std::string e = take(bp_blob_space_lock(s, r, t.data(), BP_BLOB_LOCK_DELETE));
        stopper.join();
        // rfind at position 0 is a prefix test, so text after the message is allowed. Both
        // counters must be 0 again, as the failed lock leaves nothing to release.
        bool ok = e.rfind("10017: Gave up waiting to delete BLOB 04040404040404040404040404040404.", 0) == 0 &&
                  r->delete_requests.load() == 0 && r->lock_count.load() == 0;
        // _exit skips the exit handlers inherited from the parent, and the status is the only
        // thing that carries the result back.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is tested first because the exit status means nothing if a signal ended the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Both references still exist in the parent's copy, whatever the child did.
    bp_blob_space_drop_reference(s, r, t.data());
    bp_blob_space_drop_reference(s, r, t.data());
    bp_blob_space_destroy(s);
}

TEST_F(Space, ThreadsReferenceAndLock) {
    bp_blob_space_t *s = bp_blob_space_create(4, 16);
    // Six tags over 4 records, so the pool can run dry while threads hold references and records
    // are added under contention.
    constexpr int kTags = 6, kThreads = 8, kRounds = 400;
    std::vector<int> inside(kTags, 0);  // guarded by the Write locks only
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        // i is copied because the loop goes on changing it; the rest is captured by reference and
        // lives until the joins.
        threads.emplace_back([&, i] {
            for (int k = 0; k < kRounds; k++) {
                // Thread i starts at tag i % 6 and moves on by one each round. Writes come every
                // third round, so thread i writes only tags i % 6 and (i + 3) % 6; threads 0, 3
                // and 6 compete for tags 0 and 3.
                int n = (i * 7 + k) % kTags;
                std::vector<uint8_t> t = tag(n);
                bp_blob_space_record_t *r = bp_blob_space_take_reference(s, t.data());
                bp_blob_lock_type type = k % 3 == 0 ? BP_BLOB_LOCK_WRITE : BP_BLOB_LOCK_READ;
                if (take(bp_blob_space_lock(s, r, t.data(), type)) != "") violations++;
                if (type == BP_BLOB_LOCK_WRITE) {
                    // A plain int on purpose of the check: a second writer inside would make it 2,
                    // and ThreadSanitizer would see the race.
                    if (++inside[n] != 1) violations++;
                    bp_blob_space_record_bump_generation(r);
                    --inside[n];
                }
                bp_blob_space_unlock(s, r, t.data(), type);
                // Dropped after the unlock, which still uses the record's counters and condition.
                bp_blob_space_drop_reference(s, r, t.data());
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    // 8 threads times 400 rounds give 3200 takes and as many drops. The totals can be read without
    // the mutex because all threads have been joined.
    EXPECT_EQ(s->take_requests, uint64_t(kThreads * kRounds));
    EXPECT_EQ(s->drop_requests, uint64_t(kThreads * kRounds));
    bp_blob_space_destroy(s);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Space, DumpAndLockTypes) {
    // A tag width of 4, so the dump shows the tag as 8 hex digits.
    bp_blob_space_t *s = bp_blob_space_create(2, 4);
    std::vector<uint8_t> t = {0xAB, 0, 1, 2};
    bp_blob_space_record_t *r = bp_blob_space_take_reference(s, t.data());
    auto dump = [&] {
        rope *text = rope_create_cstr("");
        o_stream *o = os_create();
        os_att_rope(o, text);
        bp_blob_space_dump(s, o);
        // The stream is detached before the rope is read, and the text is copied into a string
        // before the rope is destroyed.
        os_det(o, text);
        os_destroy(o);
        std::string out = rope_cstr(text);
        rope_destroy(text);
        return out;
    };
    // The count is printed ten characters wide, hence the run of spaces before the 1.
    EXPECT_EQ(dump(),
              "Total Volatile Reference Take Requests:  1\nTotal Volatile Referenced Drop Requests: 0\n"
              "Current Number of Referenced Tags:       1\nCurrent Number of Free Records:          1\n"
              "\nBLOB Space Referenced Tags: \nTag AB000102 Volatile Reference Count:          1\n\n");
    // The totals only grow: the drop raises its own total and leaves the take total at 1, while
    // the tag leaves the list and its record is free again.
    bp_blob_space_drop_reference(s, r, t.data());
    EXPECT_EQ(dump(),
              "Total Volatile Reference Take Requests:  1\nTotal Volatile Referenced Drop Requests: 1\n"
              "Current Number of Referenced Tags:       0\nCurrent Number of Free Records:          2\n"
              "\nBLOB Space Referenced Tags: \n\n");
    bp_blob_space_destroy(s);
    EXPECT_STREQ(bp_blob_lock_type_name(BP_BLOB_LOCK_DELETE), "Delete");
    EXPECT_FALSE(bp_blob_lock_type_is_locked(BP_BLOB_LOCK_UNLOCKED));
    EXPECT_TRUE(bp_blob_lock_type_is_locked(BP_BLOB_LOCK_READ));
    // One above Delete, the highest type, and accepted by the compiler because the parameter is a
    // plain uint32_t.
    bp_blob_lock_type_check(4);
    // The list holds this one message, so none of the calls before it reported anything.
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Unknown BLOB lock type 4."}));
}

}  // namespace
