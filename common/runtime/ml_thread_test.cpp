// Threads, conditions, mutex variables, atomics and latches.
#include "common/runtime/ml_thread.h"

#include <string.h>

#include <string>
#include <vector>

#include "common/runtime/condition.h"
#include "common/runtime/ml_atomic.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_exception.h"
#include "common/runtime/ml_latch.h"
#include "common/runtime/mutex_variable.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Exercises threads together with the conditions, mutex variables, latches and atomics they share
// data through. Each test runs inside one package start and finish, nested within the set-up and
// teardown of BankTest, so thread state is gone before the base teardown runs. Thread bodies
// report through objects on the test's stack, which is why a test joins its threads before it
// reads results or returns. Misuse is provoked on purpose, and the captured assertion messages are
// compared as an ordered list.
class Threads : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
    }
    void TearDown() override {
        ml_thread_package_fini();
        BankTest::TearDown();
    }
};

// Filled in by the new thread and read by the test after the join.
struct Seen {
    char name[16];
    ex_state *state;
};

// Asks the system for the name instead of reading the record, which proves that the thread really
// was renamed.
void record_name(void *argument) {
    auto *seen = static_cast<Seen *>(argument);
    pthread_getname_np(pthread_self(), seen->name, sizeof(seen->name));
    seen->state = ml_thread_state_get();
}

TEST_F(Threads, NamesAreCutTo15AndCheckedForCharacters) {
    struct Case {
        const char *asked;
        const char *kept;
        bool legal;
    } cases[] = {
        {"retrieve_stream", "retrieve_stream", true},
        {"abcdefghijklmnopqrst", "abcdefghijklmno", true},
        {"two words", "two words", false},
        {"dash-name", "dash-name", false},
        {"", "", true},
    };
    for (const auto &c : cases) {
        // Reports are cleared for each case, so an illegal name does not spoil the cases after it.
        test_capture::reports().clear();
        Seen seen{};
        ml_thread *t = ml_thread_create(record_name, &seen, "%s", c.asked);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(ml_thread_name(t), c.kept);
        ml_thread_join(t);
        EXPECT_STREQ(seen.name, c.kept);
        // Only addresses are compared; the thread has already freed its state by now.
        EXPECT_NE(seen.state, ml_thread_state_get()) << "the thread had no state of its own";
        if (c.legal) {
            EXPECT_TRUE(messages().empty()) << c.asked;
        } else {
            // An illegal name is reported once, yet the thread still runs under it.
            EXPECT_EQ(messages(), std::vector<std::string>{
                                      std::string("Illegal characters in thread name: '") +
                                      c.kept + "'."});
        }
    }
}

// The wrapper has already called ml_thread_state_create, so this is a second call in the same
// thread, and the single clean-up in ml_thread_exit has to be enough.
void exit_early(void *argument) {
    ml_thread_state_create();
    *static_cast<bool *>(argument) = true;
    ml_thread_exit();
}

TEST_F(Threads, ExitFreesTheThreadState) {
    bool ran = false;
    ml_thread *t = ml_thread_create(exit_early, &ran, "exiter");
    ml_thread_join(t);
    EXPECT_TRUE(ran);  // and the bank check at teardown sees no leaked state
}

TEST_F(Threads, RefusedThreadGivesNullAndCheckedStartSucceeds) {
    // A stack of 1 byte is below the pthread minimum, so creation stops at the attributes.
    // record_name never runs and its null argument is not touched.
    EXPECT_EQ(ml_thread_create_with_stack(1, record_name, nullptr, "tiny"), nullptr);
    Seen seen{};
    ml_thread *t = nullptr;
    ml_error_stack *e = ml_thread_start(nullptr, nullptr, record_name, &seen, "started", &t);
    EXPECT_EQ(e, nullptr);
    ASSERT_NE(t, nullptr);
    ml_thread_join(t);
    EXPECT_STREQ(seen.name, "started");
}

// Waiting for 1 before setting 5 fixes the order. Otherwise the test's own set to 1 could
// overwrite the 5 and leave its unlimited wait hanging.
void signal_later(void *argument) {
    auto *v = static_cast<mutex_variable *>(argument);
    mutex_variable_wait_equal(v, 1);  // the waiter is about to wait
    mutex_variable_set(v, 5);
}

TEST_F(Threads, TimedWaitsOfMinusOneAndZero) {
    mutex_variable *v = mutex_variable_create(0, "counter");
    // 0 ms: tested once.
    EXPECT_FALSE(mutex_variable_timed_wait_equal(v, 0, 5));
    // With the value at 0, "above 0" is strict and fails, while "at least 0" includes equality and
    // holds.
    EXPECT_FALSE(mutex_variable_timed_wait_above(v, 0, 0));
    EXPECT_TRUE(mutex_variable_timed_wait_below(v, 0, 1));
    EXPECT_TRUE(mutex_variable_timed_wait_at_least(v, 0, 0));
    // -1 ms: without limit, woken by another thread.
    ml_thread *t = ml_thread_create(signal_later, v, "signaller");
    mutex_variable_set(v, 1);
    EXPECT_TRUE(mutex_variable_timed_wait_equal(v, -1, 5));
    ml_thread_join(t);
    EXPECT_EQ(mutex_variable_get(v), 5u);
    EXPECT_TRUE(messages().empty());
    mutex_variable_destroy(v);
}

TEST_F(Threads, MutexVariableArithmeticAndItsLimits) {
    mutex_variable *v = nullptr;
    ASSERT_EQ(mutex_variable_create_checked(nullptr, nullptr, 2, "v", &v), nullptr);
    // Increment and add answer the old value: 2 becomes 3, then 3 becomes 13. Subtracting 13
    // brings it to exactly 0, which is allowed.
    EXPECT_EQ(mutex_variable_increment(v), 2u);
    EXPECT_EQ(mutex_variable_add(v, 10), 3u);
    mutex_variable_subtract(v, 13);
    // At 0 both the decrement and the subtraction are refused with a message.
    mutex_variable_decrement(v);
    mutex_variable_subtract(v, 1);
    mutex_variable_set(v, ~uint64_t{0} - 1);
    // The maximum less 1, plus 2, would pass the maximum by one, so the value stays as it was and
    // is returned.
    EXPECT_EQ(mutex_variable_add(v, 2), ~uint64_t{0} - 1);
    EXPECT_EQ(mutex_variable_get(v), ~uint64_t{0} - 1);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "mutex_variable_decrement: Attempted decrement when zero",
                  "mutex_variable_subtract: Subtraction would result in negative value",
                  "Addition would result in value greater than UWIDE_MAX"}));
    mutex_variable_destroy(v);
}

TEST_F(Threads, ConditionTimedWaitOfZeroTimesOut) {
    ml_mutex *m = ml_mutex_create("cond", false, ML_MUTEX_NO_ORDER);
    condition *c = nullptr;
    ASSERT_EQ(condition_create_checked(nullptr, nullptr, m, &c), nullptr);
    ml_mutex_lock(m);
    // Nothing signals the condition, so the zero wait answers false. The mutex is held again
    // afterwards and has to be unlocked.
    EXPECT_FALSE(condition_timed_wait(c, 0));
    ml_mutex_unlock(m);
    condition_destroy(c);
    ml_mutex_destroy(m);
}

TEST_F(Threads, LatchesMoveAwayButNeverBack) {
    ml_latch latch;
    ml_latch_init(&latch, 0);
    struct Step {
        uint8_t set;
        uint8_t expect;
    } steps[] = {{0, 0}, {1, 1}, {0, 1}, {2, 2}, {0, 2}};
    for (const auto &s : steps) {
        ml_latch_set(&latch, s.set);
        EXPECT_EQ(ml_latch_get(&latch), s.expect);
    }
    EXPECT_EQ(ml_latch_initial(&latch), 0);
    ml_latch_fini(&latch);
    // Reading a finished latch and initialising a null one each leave one message, in this order.
    ml_latch_get(&latch);
    ml_latch_init(nullptr, 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Invalid latch leading magic.",
                                                    "NULL latch object."}));
}

TEST_F(Threads, AtomicsAnswerOldAndNewValues) {
    ml_atomic64 a;
    ml_atomic64_init(&a, 10);
    // The compare-and-swap answers the value found, so a result equal to the expected value means
    // that the swap took place.
    EXPECT_EQ(ml_atomic64_cas(&a, 9, 20), 10u);  // no swap
    EXPECT_EQ(ml_atomic64_get(&a), 10u);
    EXPECT_EQ(ml_atomic64_cas(&a, 10, 20), 10u);  // swapped
    EXPECT_EQ(ml_atomic64_get(&a), 20u);
    EXPECT_EQ(ml_atomic64_add_fetch(&a, 5), 25u);
    EXPECT_EQ(ml_atomic64_dec_fetch(&a), 24u);
    ml_atomic32 b;
    ml_atomic32_init(&b, 0);
    // Decrementing an unsigned 0 wraps to the largest value.
    EXPECT_EQ(ml_atomic32_dec_fetch(&b), ~uint32_t{0});
    int x = 0, y = 0;
    ml_atomic_ptr p;
    ml_atomic_ptr_init(&p, &x);
    EXPECT_EQ(ml_atomic_ptr_cas(&p, &y, nullptr), &x);
    EXPECT_EQ(ml_atomic_ptr_get(&p), &x);

    ml_atomic64 shared;
    ml_atomic64_init(&shared, 0);
    // A lambda without captures converts to the plain function pointer that ml_thread_create
    // takes.
    auto body = [](void *arg) {
        for (int i = 0; i < 10000; ++i) ml_atomic64_add(static_cast<ml_atomic64 *>(arg), 1);
    };
    ml_thread *t1 = ml_thread_create(body, &shared, "adder1");
    ml_thread *t2 = ml_thread_create(body, &shared, "adder2");
    ml_thread_join(t1);
    ml_thread_join(t2);
    // Two threads add 1 ten thousand times each; a lost update would leave less than 20000.
    EXPECT_EQ(ml_atomic64_get(&shared), 20000u);
}

TEST_F(Threads, PackageCountsMatchedStarts) {
    // The fixture has already started the package, so the count goes 1, 2, 1 and the main thread
    // must remain recorded.
    ml_thread_package_init();
    ml_thread_package_fini();
    EXPECT_TRUE(ml_thread_is_main());
    EXPECT_TRUE(messages().empty());
}

}  // namespace
