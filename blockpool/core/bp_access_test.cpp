// Tests of access control: the conflict matrix, special operations,
// blocking acquisitions woken by releases, and waits for the accesses
// running at a moment, with real threads; a fenced object's refusals.
#include "blockpool/core/bp_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/core/bp_error.h"

namespace {

using bp_admin_test::take;

// Gives each test its own access object, so serials start at 1 and no grant carries over from
// another test. TearDown destroys the object, which asserts that shared accesses have been
// released by then.
class Access : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ASSERT_EQ(take(bp_access_create(&a, nullptr)), "");
    }
    void TearDown() override {
        bp_access_destroy(a);
        BankTest::TearDown();
    }
    // Probes without waiting whether a request would be granted. A granted lock is released at
    // once, so the counts and flags are as before, but the probe uses up a serial. A refusal must
    // carry the busy code.
    std::string try_acquire(uint32_t mode, uint32_t operation = 0) {
        bp_access_lock_t *l = nullptr;
        int32_t code = 0;
        std::string text = take(bp_access_acquire(a, mode, operation, true, &l), &code);
        if (l) bp_access_release(a, l);
        if (!text.empty()) {
            EXPECT_EQ(code, BP_ERROR_BUSY);
        }
        // Cuts the last character of the error text so that the rest equals the bare message.
        return text.empty() ? "ok" : text.substr(0, text.size() - 1);
    }
    bp_access_t *a = nullptr;
};

TEST_F(Access, ConflictMatrix) {
    const char *ok = "ok";
    const char *xr = "Existing operation has exclusive read access.";
    const char *xw = "Existing operation has exclusive write access.";
    const char *req = "Operation requires exclusive write access.";
    // Rows are the requested mode and columns the running one. Row 2, column 0 is ok because an
    // exclusive write tolerates readers, while row 3, column 0 is refused. Column 3 differs
    // between rows 2 and 3 because only the fully exclusive request tests exclusive read first.
    const char *expected[4][4] = {
        {ok, ok, ok, xr},
        {ok, ok, xw, xr},
        {ok, req, xw, xw},
        {req, req, xw, xr},
    };
    for (uint32_t running = 0; running < 4; running++) {
        bp_access_lock_t *held = nullptr;
        ASSERT_EQ(take(bp_access_acquire(a, running, 0, true, &held)), "");
        for (uint32_t requested = 0; requested < 4; requested++)
            EXPECT_EQ(try_acquire(requested), expected[requested][running]) << requested << " vs " << running;
        bp_access_release(a, held);
    }
    bp_access_lock_t *verify = nullptr;
    ASSERT_EQ(take(bp_access_acquire(a, 0, BP_ACCESS_OPERATION_VERIFY, true, &verify)), "");
    EXPECT_EQ(try_acquire(0, BP_ACCESS_OPERATION_VERIFY), "Repository verify operation is already running.");
    // Verify and compact exclude only their own kind, and both ask for shared read here, so they
    // may overlap.
    EXPECT_EQ(try_acquire(0, BP_ACCESS_OPERATION_COMPACT), "ok");
    // The compact probe just above took serial 12, but the verify lock keeps the serial it was
    // granted with.
    EXPECT_EQ(bp_access_lock_get_owner(verify), 11u);  // 4 held + 6 granted in the matrix, then this
    bp_access_release(a, verify);
}

TEST_F(Access, BlockedAcquisitionIsGrantedWhenTheWriterLeaves) {
    bp_access_lock_t *writer = nullptr;
    ASSERT_EQ(take(bp_access_acquire(a, BP_ACCESS_MODE_SHARED_WRITE, 0, true, &writer)), "");
    std::atomic<bool> granted{false};
    std::thread t([&] {
        bp_access_lock_t *l = nullptr;
        // The running shared writer makes this request conflict, and with no_wait false it sleeps
        // until the release.
        EXPECT_EQ(take(bp_access_acquire(a, BP_ACCESS_MODE_EXCLUSIVE_WRITE, 0, false, &l)), "");
        granted = true;
        bp_access_release(a, l);
    });
    // Gives the thread time to block. A slow start cannot fail the next check, since no grant is
    // possible while the writer holds its access.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(granted);
    bp_access_release(a, writer);
    t.join();
    EXPECT_TRUE(granted);
}

TEST_F(Access, WaitCoversOnlyTheAccessesRunningWhenItStarted) {
    // With an active count of 0 the call returns before it creates a waiter.
    EXPECT_EQ(take(bp_access_wait(a, nullptr)), "");  // nothing active
    bp_access_lock_t *held[3] = {};
    for (auto &l : held) ASSERT_EQ(take(bp_access_acquire(a, 0, 0, true, &l)), "");
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(take(bp_access_wait(a, nullptr)), "");
        done = true;
    });
    std::atomic<bool> stop{false};
    std::thread churn([&] {  // later accesses come and go and never delay the waiter
        while (!stop) {
            bp_access_lock_t *l = nullptr;
            // No exclusive access runs in this test, so these shared reads are granted without
            // conflict.
            if (!bp_access_acquire(a, 0, 0, true, &l)) bp_access_release(a, l);
        }
    });
    for (auto &l : held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The lock about to be released is still held, so the waiter cannot be done, whether it
        // began before or after the earlier releases.
        EXPECT_FALSE(done);
        bp_access_release(a, l);
    }
    // Joined before churn is told to stop, so the wait has to end while new accesses still come
    // and go.
    waiter.join();
    stop = true;
    churn.join();
    EXPECT_TRUE(done);
}

// A fenced access refuses at once, waiting or not, every write mode and
// every verify or compact operation with the fence's code and text; shared
// reads (and the accesses granted before) go on.
TEST_F(Access, FencedRefusesEveryChangeAtOnceAndServesReads) {
    bp_access_lock_t *before = nullptr;
    // Held through all the cases. It would make both exclusive modes conflict, so getting the
    // fence's code instead of the busy code shows that the refusal is tested first.
    ASSERT_EQ(take(bp_access_acquire(a, BP_ACCESS_MODE_SHARED_WRITE, 0, true, &before)), "");
    bp_access_set_fenced(a, "fenced after: fdatasync of \"f\" failed", BP_ERROR_IO);
    struct Case {
        uint32_t mode, operation;
        bool granted;
    } cases[] = {
        {BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_NONE, true},
        {BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_VERIFY, false},
        {BP_ACCESS_MODE_SHARED_READ, BP_ACCESS_OPERATION_COMPACT, false},
        {BP_ACCESS_MODE_SHARED_WRITE, BP_ACCESS_OPERATION_NONE, false},
        {BP_ACCESS_MODE_EXCLUSIVE_WRITE, BP_ACCESS_OPERATION_NONE, false},
        {BP_ACCESS_MODE_EXCLUSIVE, BP_ACCESS_OPERATION_NONE, false},
    };
    for (const Case &c : cases) {
        // The waiting variant would block on the held writer if the fence did not answer before
        // the conflict check.
        for (bool no_wait : {true, false}) {
            bp_access_lock_t *l = nullptr;
            int32_t code = 0;
            const std::string text = take(bp_access_acquire(a, c.mode, c.operation, no_wait, &l), &code);
            // Released in each round so that a granted read leaves nothing behind for the next
            // case.
            if (l != nullptr) bp_access_release(a, l);
            if (c.granted) {
                EXPECT_EQ(text, "") << c.mode << "/" << c.operation;
                continue;
            }
            EXPECT_EQ(code, BP_ERROR_IO) << c.mode << "/" << c.operation;
            EXPECT_NE(text.find("fdatasync of \"f\" failed"), std::string::npos) << text;
            EXPECT_EQ(l, nullptr);
        }
    }
    // An access granted before the fence is still released in the normal way.
    bp_access_release(a, before);
}

}  // namespace
