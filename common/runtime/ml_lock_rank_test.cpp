// Lock rank tests: inversions planted in ranked mutexes, named mutexes,
// shared mutexes and mutex spaces are reported with both locks' names; the
// allowed patterns (rising ranks, keys of one rank in ascending order,
// try-locks, releases in any order, unranked locks) are not; the default
// report aborts.
#include "common/runtime/ml_lock_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_ranked_mutex.h"
#include "common/runtime/mutex_shared.h"
#include "common/runtime/mutex_space.h"
#include "common/runtime/test_capture.h"

namespace {

// A handler that records takes the place of the aborting default, so a planted inversion leaves an
// entry to inspect and the lock is still taken. Most patterns run as a table of steps straight
// against the rank calls, and the other cases go through the real mutex types to show that these
// make the same calls. The entries are cleared before each test, and each test must release what
// it took, because the record of held locks belongs to the thread and would carry over into the
// next test.
struct Seen {
    std::string taken;
    std::string held;
    bool same_lock;
    bool key_not_above;
};
std::vector<Seen> g_seen;

// Copies the names into strings, so every rank used here needs a non-null name.
void record(const ml::LockRankReport &r) {
    g_seen.push_back({r.taken_name, r.held_name, r.same_lock, r.key_not_above});
}

class LockRank : public test_capture::BankTest {
protected:
    void SetUp() override {
        // Skips ahead of the base set-up, so nothing has been started when the check is not built
        // in.
        if (!ml::kLockRankChecked) GTEST_SKIP() << "lock ranks are checked in debug builds only";
        BankTest::SetUp();
        g_seen.clear();
        previous_ = ml::lock_rank_set_handler(record);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a skip in SetUp, so the same condition is tested
        // again to avoid undoing a set-up that did not happen.
        if (!ml::kLockRankChecked) return;
        ml::lock_rank_set_handler(previous_);
        // A lock left in the record would make later tests report conflicts that are not theirs.
        EXPECT_EQ(ml::lock_rank_held_count(), 0u);
        BankTest::TearDown();
    }
    ml::LockRankHandler previous_ = nullptr;
};

TEST_F(LockRank, RankedMutexesInTheWrongOrderAreReportedWithBothNames) {
    ml::RankedMutex first({10, "first"});
    ml::RankedMutex second({20, "second"});
    {
        ml::RankedLock a(first);
        ml::RankedLock b(second);
    }
    EXPECT_TRUE(g_seen.empty());
    {
        ml::RankedLock b(second);
        // Rank 10 is requested while 20 is held. The recording handler returns, so the lock is
        // really taken and is released as usual at the end of the block.
        ml::RankedLock a(first);
    }
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].taken, "first");
    EXPECT_EQ(g_seen[0].held, "second");
    // Both went: the right order is clean again.
    g_seen.clear();
    {
        ml::RankedLock a(first);
        ml::RankedLock b(second);
    }
    EXPECT_TRUE(g_seen.empty());
}

// Each case: locks taken one after the other (rank, key or none, whether a
// try-lock, or a release of an earlier step); whether the last is reported.
struct Step {
    enum Kind { take, try_take, release } kind;
    uint32_t rank;
    int key;  // -1: none
    int lock;  // identity: steps naming the same number are one lock
    ml::LockRankRule rule = ml::LockRankRule::alone;
};
struct Case {
    const char *what;
    std::vector<Step> steps;
    bool reported;
    bool same_lock = false;
    bool key_not_above = false;
};

TEST_F(LockRank, PatternsAllowedAndRefused) {
    const auto asc = ml::LockRankRule::ascending;
    // In the third case 35 passes against 30 but meets 40, so the whole record has to be searched
    // and not just its lowest entry. In the release case 10 is let go first, and 15 is then
    // reported against the 20 that remains.
    const std::vector<Case> cases = {
        {"rising ranks", {{Step::take, 10, -1, 1}, {Step::take, 20, -1, 2}, {Step::take, 30, -1, 3}}, false},
        {"falling ranks", {{Step::take, 20, -1, 1}, {Step::take, 10, -1, 2}}, true},
        {"below every held, not only the last", {{Step::take, 30, -1, 1}, {Step::take, 40, -1, 2},
                                                 {Step::take, 35, -1, 3}}, true},
        {"two of one rank that stands alone", {{Step::take, 10, -1, 1}, {Step::take, 10, -1, 2}}, true},
        {"the same lock twice", {{Step::take, 10, -1, 1}, {Step::take, 10, -1, 1}}, true, true},
        {"ascending keys of one rank", {{Step::take, 10, 1, 1, asc}, {Step::take, 10, 2, 2, asc},
                                        {Step::take, 10, 7, 3, asc}}, false},
        {"a key below a held one", {{Step::take, 10, 5, 1, asc}, {Step::take, 10, 3, 2, asc}}, true, false, true},
        {"an equal key", {{Step::take, 10, 5, 1, asc}, {Step::take, 10, 5, 2, asc}}, true, false, true},
        {"a try-lock out of order is not checked", {{Step::take, 20, -1, 1}, {Step::try_take, 10, -1, 2}}, false},
        {"but a try-locked lock is held", {{Step::try_take, 30, -1, 1}, {Step::take, 20, -1, 2}}, true},
        {"a release in any order", {{Step::take, 10, -1, 1}, {Step::take, 20, -1, 2}, {Step::release, 0, -1, 1},
                                    {Step::take, 15, -1, 3}}, true},
        {"all released", {{Step::take, 10, -1, 1}, {Step::take, 20, -1, 2}, {Step::release, 0, -1, 2},
                          {Step::release, 0, -1, 1}, {Step::take, 5, -1, 3}}, false},
        {"rank 0 is not ranked", {{Step::take, 20, -1, 1}, {Step::take, 0, -1, 2}}, false},
    };
    int ids[8];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_seen.clear();
        std::vector<std::pair<int, int>> held;  // lock, key
        for (const Step &s : c.steps) {
            // Only the address serves as the lock's identity; the array's contents are never read.
            const void *lock = &ids[s.lock];
            ml::LockRankKey key = ml::lock_rank_key(uint64_t(s.key < 0 ? 0 : s.key));
            // Without a key a null pointer is passed, and the key built from 0 just above goes
            // unused.
            const ml::LockRankKey *k = s.key < 0 ? nullptr : &key;
            ml::LockRank rank{s.rank, s.rank == 0 ? "unranked" : "lock", s.rule};
            if (s.kind == Step::take) {
                ml::lock_rank_acquire(lock, rank, k);
                // Rank 0 is not entered in the thread's record, so it is left out of this list
                // too.
                if (s.rank != 0) held.push_back({s.lock, s.key});
            } else if (s.kind == Step::try_take) {
                ml::lock_rank_note(lock, rank, k);
                held.push_back({s.lock, s.key});
            } else {
                ml::lock_rank_release(lock);
                for (auto it = held.begin(); it != held.end(); ++it) {
                    if (it->first == s.lock) {
                        held.erase(it);
                        break;
                    }
                }
            }
        }
        // The count covers all steps of the case, so an early step that reports wrongly fails it
        // as well.
        ASSERT_EQ(g_seen.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(g_seen[0].same_lock, c.same_lock);
            EXPECT_EQ(g_seen[0].key_not_above, c.key_not_above);
        }
        // Lets go of what the case still holds, newest first and by key where there is one, so the
        // next case starts with an empty record. A lock taken twice is listed twice and released
        // twice.
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            ml::LockRankKey key = ml::lock_rank_key(uint64_t(it->second < 0 ? 0 : it->second));
            ml::lock_rank_release(&ids[it->first], it->second < 0 ? nullptr : &key);
        }
    }
}

TEST_F(LockRank, ReleaseByKeyLetsGoOfThatKeyOnly) {
    const auto asc = ml::LockRankRule::ascending;
    int space = 0;
    ml::LockRankKey a = ml::lock_rank_key("AA00"), b = ml::lock_rank_key("BB00"), c = ml::lock_rank_key("CC00");
    ml::lock_rank_acquire(&space, {10, "tag", asc}, &a);
    ml::lock_rank_acquire(&space, {10, "tag", asc}, &c);
    // Three keys share one address, so the key alone selects the entry. Were "AA00" dropped here
    // instead, "CC00" would stay held and taking "BB00" below would be reported.
    ml::lock_rank_release(&space, &c);
    // Only "AA00" is held now: "BB00" is above it.
    ml::lock_rank_acquire(&space, {10, "tag", asc}, &b);
    EXPECT_TRUE(g_seen.empty());
    ml::lock_rank_release(&space, &b);
    ml::lock_rank_release(&space, &a);
}

TEST_F(LockRank, NamedAndSharedMutexLevelsAreRanks) {
    // Levels 3, 4 and 5 become ranks 1003, 1004 and 1005, so the shared mutex belongs between the
    // two plain ones.
    ml_mutex *low = ml_mutex_create("low level", false, 3);
    ml_mutex *high = ml_mutex_create("high level", false, 5);
    ml_mutex *none = ml_mutex_create("no order", false, ML_MUTEX_NO_ORDER);
    mutex_shared *shared = mutex_shared_create("shared level 4", 4);

    ml_mutex_lock(low);
    mutex_shared_lock(shared, ML_LOCK_SHARED);
    ml_mutex_lock(high);
    // Taken last, while three ranked locks are held, and still not reported, because a mutex
    // without an order has no rank.
    ml_mutex_lock(none);
    ml_mutex_unlock(none);
    ml_mutex_unlock(high);
    mutex_shared_unlock(shared, ML_LOCK_SHARED);
    ml_mutex_unlock(low);
    EXPECT_TRUE(g_seen.empty());

    ml_mutex_lock(high);
    // Rank 1004 is requested under 1005. Exclusive mode is used here and shared mode above, so
    // both go through the check.
    mutex_shared_lock(shared, ML_LOCK_EXCLUSIVE);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].taken, "shared level 4");
    EXPECT_EQ(g_seen[0].held, "high level");
    // A try-lock cannot wait: not reported.
    ASSERT_TRUE(ml_mutex_trylock(low));
    // The count still stands at the one report made for the shared mutex.
    EXPECT_EQ(g_seen.size(), 1u);
    ml_mutex_unlock(low);
    mutex_shared_unlock(shared, ML_LOCK_EXCLUSIVE);
    ml_mutex_unlock(high);

    mutex_shared_destroy(shared);
    ml_mutex_destroy(none);
    ml_mutex_destroy(high);
    ml_mutex_destroy(low);
}

TEST_F(LockRank, MutexSpaceKeysAreTakenInAscendingOrder) {
    mutex_space *space = mutex_space_create("test keys", sizeof(uint32_t), 4, 7, MUTEX_SPACE_PLAIN);
    ASSERT_NE(space, nullptr);
    ml_mutex *after = ml_mutex_create("after the keys", false, 8);
    // 256 is above 3 as a number, below it as little-endian bytes.
    uint32_t k3 = 3, k256 = 256, k1 = 1;
    mutex_space_lock(space, 0, &k3);
    // As raw little-endian bytes 256 starts with 00 and 3 starts with 03, so comparing those bytes
    // would report this line. It passes only if the key is ordered as a number.
    mutex_space_lock(space, 0, &k256);
    ml_mutex_lock(after);
    EXPECT_TRUE(g_seen.empty());
    ml_mutex_unlock(after);
    // Key 1 lies below both held keys, yet there is a single report, since the check stops at its
    // first conflict.
    mutex_space_lock(space, 0, &k1);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].taken, "test keys");
    EXPECT_TRUE(g_seen[0].key_not_above);
    mutex_space_unlock(space, 0, &k1);
    mutex_space_unlock(space, 0, &k3);
    mutex_space_unlock(space, 0, &k256);
    ml_mutex_destroy(after);
    mutex_space_destroy(space);
}

TEST_F(LockRank, OtherThreadsHoldingsDoNotCount) {
    ml::RankedMutex high({20, "high"});
    ml::RankedMutex low({10, "low"});
    ml::RankedLock h(high);
    // The new thread begins with an empty record, so taking rank 10 is fine although this thread
    // holds 20. The join comes before the entries are read, as they have no lock of their own.
    std::thread([&] { ml::RankedLock l(low); }).join();
    EXPECT_TRUE(g_seen.empty());
}

using LockRankDeathTest = LockRank;

// Takes two ranked mutexes in the wrong order and never lets go.
void take_inverted() NO_THREAD_SAFETY_ANALYSIS {
    static ml::RankedMutex outer({20, "outer lock"});
    static ml::RankedMutex inner({10, "inner lock"});
    outer.lock();
    inner.lock();
}

TEST_F(LockRankDeathTest, DefaultReportNamesBothLocksAndAborts) {
    // The recording handler would return and let the process live on, so the default is put back
    // for this test; TearDown then sets the earlier one again.
    ml::lock_rank_set_handler(nullptr);
    // In this style the child process runs the test binary afresh up to the death statement, which
    // avoids forking in the middle of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is a regular expression, hence the escaped parentheses. The locks are taken only in
    // the child, so this thread's record stays empty for the check in TearDown.
    EXPECT_DEATH(take_inverted(), "Lock order violated: taking \"inner lock\" \\(rank 10\\) while holding \"outer lock\" \\(rank 20\\)");
}

}  // namespace
