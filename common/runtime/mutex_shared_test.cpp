// Mutexes, shared mutexes, mutex spaces and mutex pools.
#include "common/runtime/mutex_shared.h"

#include <sched.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/containers/hash_table.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mutex_pool.h"
#include "common/runtime/mutex_space.h"
#include "common/runtime/object_pool.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Drives the locks from the test's own thread and from short-lived helper threads, then checks who
// got in and which messages were captured. Helpers make the attempts that must come from a
// different thread than the holder, and release what they took before they end. Tests that expect
// reports compare the whole message list, so an extra report fails them as well. The space tests
// depend on exact unlock counts, because the hundredth unlock starts a sweep.
class Mutexes : public test_capture::BankTest {};

TEST_F(Mutexes, TrylockOfAHeldMutexAnswersFalseQuietly) {
    ml_mutex *m = ml_mutex_create_printf(ML_MUTEX_NO_ORDER, "disk %d", 3);
    EXPECT_STREQ(ml_mutex_name(m), "disk 3");
    ml_mutex_lock(m);
    // Starts as true so that the false expected below can come only from the try itself.
    bool other = true;
    std::thread([&] { other = ml_mutex_trylock(m); }).join();
    EXPECT_FALSE(other);
    ml_mutex_unlock(m);
    std::thread([&] {
        other = ml_mutex_trylock(m);
        if (other) ml_mutex_unlock(m);
    }).join();
    EXPECT_TRUE(other);
    EXPECT_TRUE(messages().empty());
    ml_mutex_destroy(m);
    ml_mutex embedded{};
    ml_mutex_initialise(&embedded, "embedded", ML_MUTEX_NO_ORDER);
    EXPECT_TRUE(ml_mutex_is_valid(&embedded));
    ml_mutex_finalise(&embedded);
    EXPECT_FALSE(ml_mutex_is_valid(&embedded));
}

// A reader that arrives while a writer waits for the readers to drain must
// not get in ahead of the writer (the system lock alone would let it).
TEST_F(Mutexes, ArrivingReaderWaitsBehindAWaitingWriter) {
    mutex_shared *s = mutex_shared_create("order", ML_MUTEX_NO_ORDER);
    ASSERT_NE(s, nullptr);
    mutex_shared_lock(s, ML_LOCK_SHARED);  // the first reader

    std::vector<std::string> order;
    std::mutex order_lock;
    auto note = [&](const char *who) {
        // The list has its own lock, so recording stays sound even if the shared mutex under test
        // lets both threads in at once.
        std::lock_guard<std::mutex> g(order_lock);
        order.push_back(who);
    };
    std::thread writer([&] {
        mutex_shared_lock(s, ML_LOCK_EXCLUSIVE);
        note("writer");
        mutex_shared_unlock(s, ML_LOCK_EXCLUSIVE);
    });
    // The writer holds the gate once it is waiting for the read lock.
    for (;;) {
        // A successful try means the writer has not reached the gate yet, so it is given back at
        // once for the writer to take. After a failed try the state is stable: this thread's
        // shared hold keeps the writer waiting, gate in hand, until the unlock below.
        if (!ml_mutex_trylock(&s->gate)) break;
        ml_mutex_unlock(&s->gate);
        sched_yield();
    }
    EXPECT_FALSE(mutex_shared_trylock(s, ML_LOCK_SHARED));
    EXPECT_FALSE(mutex_shared_trylock(s, ML_LOCK_EXCLUSIVE));
    // The reader may arrive before or after the first shared hold is released. Either way the
    // writer already has the gate and notes itself before unlocking, so the expected order does
    // not depend on scheduling.
    std::thread reader([&] {
        mutex_shared_lock(s, ML_LOCK_SHARED);
        note("reader");
        mutex_shared_unlock(s, ML_LOCK_SHARED);
    });
    mutex_shared_unlock(s, ML_LOCK_SHARED);
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
    EXPECT_TRUE(messages().empty());
    mutex_shared_destroy(s);
}

TEST_F(Mutexes, SharedHoldersCoexistAndBadModesAreReported) {
    mutex_shared s{};
    ASSERT_TRUE(mutex_shared_initialise(&s, "in place", 36));
    mutex_shared_lock(&s, ML_LOCK_SHARED);
    bool second = false;
    std::thread([&] {
        second = mutex_shared_trylock(&s, ML_LOCK_SHARED);
        if (second) mutex_shared_unlock(&s, ML_LOCK_SHARED);
    }).join();
    EXPECT_TRUE(second);
    mutex_shared_unlock(&s, ML_LOCK_SHARED);
    EXPECT_STREQ(mutex_shared_mode_name(ML_LOCK_UNLOCKED), "unlocked");
    // 5 is none of the three mode values. The lock is still taken, which is why the next line must
    // release it as exclusive.
    mutex_shared_lock(&s, 5);  // treated as exclusive
    mutex_shared_unlock(&s, ML_LOCK_EXCLUSIVE);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Unknown lock type 5.",
                              "Trying to lock shared mutex \"in place\" with unknown."}));
    mutex_shared_finalise(&s);
    EXPECT_EQ(s.magic1, MUTEX_SHARED_DEAD1);
}

TEST_F(Mutexes, SpaceEmptiesItsTableAtTheSweep) {
    for (uint8_t kind : {MUTEX_SPACE_PLAIN, MUTEX_SPACE_SHARED}) {
        mutex_space *space = mutex_space_create("clusters", 4, 20, 14, kind);
        ASSERT_NE(space, nullptr);
        EXPECT_EQ(object_pool_count(space->pool), 120u);
        // An unlocked key stays in the table with a count of 0, so the table grows by one per
        // round while the pool shrinks from 120 to 20. Unlock number 100, for key 99, sweeps all
        // of them back.
        for (uint32_t key = 0; key < 100; ++key) {
            mutex_space_lock(space, ML_LOCK_EXCLUSIVE, &key);
            EXPECT_EQ(hash_table_get_count(space->table), key + 1);
            mutex_space_unlock(space, ML_LOCK_EXCLUSIVE, &key);
        }
        EXPECT_EQ(hash_table_get_count(space->table), 0u) << "kind " << int(kind);
        EXPECT_EQ(object_pool_count(space->pool), 120u);
        mutex_space_destroy(space);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Mutexes, SpaceKeysLockIndependentlyAndHeldKeysSurviveTheSweep) {
    mutex_space *space = mutex_space_create("s", 8, 1, ML_MUTEX_NO_ORDER, MUTEX_SPACE_PLAIN);
    uint64_t held = 42, other = 43;
    mutex_space_lock(space, 0, &held);
    bool got = false, again = true;
    std::thread([&] {
        got = mutex_space_trylock(space, 0, &other);
        // This failed try must drop the reference it added, leaving the main thread's single one;
        // a leaked reference would keep key 42 out of later sweeps.
        again = mutex_space_trylock(space, 0, &held);
        if (got) mutex_space_unlock(space, 0, &other);
    }).join();
    EXPECT_TRUE(got);
    EXPECT_FALSE(again);
    // With the unlock of "other", 200 unlocks: the second sweep comes last.
    for (uint64_t k = 100; k < 299; ++k) {
        mutex_space_lock(space, 0, &k);
        mutex_space_unlock(space, 0, &k);
    }
    EXPECT_EQ(hash_table_get_count(space->table), 1u);  // only the held key
    mutex_space_unlock(space, 0, &held);
    mutex_space_destroy(space);
    EXPECT_EQ(mutex_space_create("s", 3, 1, 0, 0), nullptr);
    EXPECT_EQ(mutex_space_create("s", 4, 1, 0, 2), nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Lockname_size must be at least 4.",
                                                    "Unknown mutex space kind."}));
}

TEST_F(Mutexes, PoolPicksByIndexModuloCount) {
    mutex_pool *pool = mutex_pool_create(8, ML_MUTEX_NO_ORDER, "pool");
    // 13 modulo 8 is 5, so index 5 names the mutex already held and index 6 a free one.
    mutex_pool_lock(pool, 13);
    bool five = true, six = false;
    std::thread([&] {
        five = mutex_pool_trylock(pool, 5);
        six = mutex_pool_trylock(pool, 6);
        if (six) mutex_pool_unlock(pool, 6);
    }).join();
    EXPECT_FALSE(five);
    EXPECT_TRUE(six);
    // The array stores pointers, so `array_get` yields the address of a slot, which is read once
    // more to reach the mutex.
    ml_mutex *m = *static_cast<ml_mutex **>(array_get(pool->mutexes, 5));
    EXPECT_STREQ(ml_mutex_name(m), "pool 5");
    mutex_pool_unlock(pool, 13);
    mutex_pool_destroy(pool);
}

TEST_F(Mutexes, CheckedCreatorAnswersNoErrorOnSuccess) {
    mutex_shared *s = nullptr;
    ml_error_stack *e = mutex_shared_create_checked(nullptr, nullptr, "checked", &s);
    EXPECT_EQ(e, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(mutex_shared_name(s), "checked");
    mutex_shared_destroy(s);
}

}  // namespace
