// Named mutexes, the mutex array and range locks: the worked shifts, the
// order in which guards take and give back mutexes (through an array that
// records every call), the misuse assertions, and guards locking and
// extending at random on several threads over shared points.
#include "common/runtime/ml_range_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/ml_mutex_array.h"
#include "common/runtime/ml_named_mutex.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::Capture;
using test_capture::messages;

TEST(NamedMutex, NameLevelAndLocking) {
    ml::NamedMutex m;
    EXPECT_FALSE(m.is_constructed());
    ml_named_mutex_construct(&m, 47, "blocklet extractor %s mutex", "threads");
    EXPECT_EQ(m.name(), "blocklet extractor threads mutex");
    EXPECT_STREQ(ml_mutex_name(m.get()), "blocklet extractor threads mutex");
    EXPECT_EQ(m.level(), 47u);
    {
        ml::NamedMutexLock hold(m);
        bool other = true;
        std::thread t([&] { other = m.try_lock(); });
        t.join();
        EXPECT_FALSE(other);
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST(NamedMutex, MisuseIsReported) {
    Capture capture;
    ml::NamedMutex m;
    m.lock();
    ml_named_mutex_construct(&m, 1, "x");
    ml_named_mutex_construct(&m, 1, "x");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Named mutex is not constructed.",
                                                    "Named mutex is already constructed."}));
}

TEST(MutexArray, ChecksEveryAccess) {
    Capture capture;
    ml::MutexArray a(3);
    EXPECT_EQ(a.count(), 3u);
    ASSERT_NE(a.at(2), nullptr);
    EXPECT_EQ(a.at(2)->name(), "mutex array mutex");
    EXPECT_EQ(a.at(2)->level(), ML_MUTEX_NO_ORDER);
    EXPECT_EQ(a.at(3), nullptr);
    a.lock(1);
    EXPECT_FALSE(a.at(1)->try_lock());
    a.unlock(1);
    EXPECT_EQ(messages(), std::vector<std::string>{"Array index out of bounds."});
}

TEST(RangeLock, WorkedShifts) {
    ml::MutexArray a(4096);
    struct Row {
        uint64_t points, shift, last_mutex;
    };
    for (Row r : {Row{1, 0, 0}, Row{4096, 0, 4095}, Row{4097, 1, 2048}, Row{10000, 2, 2499},
                  Row{1000000, 8, 3906}}) {
        ml::RangeLock g(a, r.points);
        EXPECT_EQ(g.shift(), r.shift) << r.points;
        EXPECT_EQ(g.last_mutex(), r.last_mutex) << r.points;
        EXPECT_EQ(g.mutex_of(r.points - 1), r.last_mutex) << r.points;
    }
}

// Records lock and unlock calls; +i + 1 for a lock, -(i + 1) for an unlock.
struct Recorder {
    explicit Recorder(uint64_t n) : n(n) {}
    uint64_t count() const { return n; }
    void lock(uint64_t i) {
        EXPECT_EQ(held.count(i), 0u) << "mutex " << i << " locked twice";
        if (strict && !held.empty()) {
            EXPECT_GT(i, *held.rbegin()) << "not ascending";
        }
        held.insert(i);
        calls.push_back(int64_t(i) + 1);
    }
    void unlock(uint64_t i) {
        EXPECT_EQ(held.erase(i), 1u) << "mutex " << i << " not held";
        calls.push_back(-int64_t(i) - 1);
    }
    std::vector<int64_t> take() {
        std::vector<int64_t> c;
        c.swap(calls);
        return c;
    }
    uint64_t n;
    bool strict = true;  // every lock above every held mutex
    std::set<uint64_t> held;
    std::vector<int64_t> calls;
};

// 16 mutexes over 64 points: four points a mutex, M = 15.
TEST(RangeLock, ExtendWithinAndAcrossMutexes) {
    Recorder r(16);
    ml::BasicRangeLock<Recorder> g(r, 64);
    ASSERT_EQ(g.shift(), 2u);
    g.lock(5, 5);
    EXPECT_EQ(r.take(), std::vector<int64_t>{2});
    g.extend(4, 4);  // before first, in the one held mutex: first moves
    EXPECT_EQ(g.first(), 4u);
    g.extend(6, 7);  // same mutex: nothing locked, last moves
    EXPECT_EQ(r.take(), std::vector<int64_t>{});
    EXPECT_EQ(g.last(), 7u);
    g.extend(8, 13);  // mutexes 2 and 3
    EXPECT_EQ(r.take(), (std::vector<int64_t>{3, 4}));
    g.release();
    EXPECT_EQ(r.take(), (std::vector<int64_t>{-2, -3, -4}));
    EXPECT_FALSE(g.holds());
    g.release();
    EXPECT_EQ(r.take(), std::vector<int64_t>{});
}

// lock(0, 0), extended point by point to k, then the high part (h, P - 1)
// prepended: which step applies depends on where mutex(h) lies.
TEST(RangeLock, PrependingTheHighPart) {
    struct Case {
        uint64_t k, h;
        uint64_t first, last;
        std::vector<int64_t> prepend_locks, release;
    };
    std::vector<Case> cases = {
        // mutex(h) = 12, two or more above mutex(k) = 2: step 5, wrapped [h, k].
        {9, 50, 50, 9, {13, 14, 15, 16}, {-13, -14, -15, -16, -1, -2, -3}},
        // mutex(h) right after mutex(k): step 4, the whole space.
        {9, 12, 0, 63, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -16}},
        // mutex(h) is mutex(k): step 3, the whole space without wrapping.
        {9, 11, 0, 63, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -16}},
    };
    for (const Case &c : cases) {
        Recorder r(16);
        {
            ml::BasicRangeLock<Recorder> g(r, 64);
            g.lock(0, 0);
            for (uint64_t p = 1; p <= c.k; p++) g.extend(p, p);
            EXPECT_EQ(r.take(), (std::vector<int64_t>{1, 2, 3})) << c.h;
            g.extend(c.h, 63);
            EXPECT_EQ(r.take(), c.prepend_locks) << c.h;
            EXPECT_EQ(g.first(), c.first) << c.h;
            EXPECT_EQ(g.last(), c.last) << c.h;
        }  // the destructor releases
        EXPECT_EQ(r.take(), c.release) << c.h;
        EXPECT_TRUE(r.held.empty());
    }
}

TEST(RangeLock, OnePointPerMutexAndOneMutexForAll) {
    Recorder r(8);
    {
        ml::BasicRangeLock<Recorder> g(r, 8);
        EXPECT_EQ(g.shift(), 0u);
        g.lock(2, 4);
        EXPECT_EQ(r.take(), (std::vector<int64_t>{3, 4, 5}));
    }
    EXPECT_EQ(r.take(), (std::vector<int64_t>{-3, -4, -5}));
    Recorder one(1);
    {
        ml::BasicRangeLock<Recorder> g(one, 100);
        EXPECT_EQ(g.shift(), 7u);
        g.lock(90, 99);
        g.extend(0, 10);  // after the last point: the same single mutex
        EXPECT_EQ(g.first(), 0u);
        EXPECT_EQ(g.last(), 99u);
    }
    EXPECT_EQ(one.take(), (std::vector<int64_t>{1, -1}));
}

TEST(RangeLock, Misuse) {
    Capture capture;
    Recorder r(16);
    r.strict = false;
    ml::BasicRangeLock<Recorder> zero(r, 0);
    ml::BasicRangeLock<Recorder> g(r, 64);
    g.extend(1, 2);
    g.lock(3, 2);
    g.lock(0, 64);
    g.lock(10, 20);
    g.lock(0, 1);
    g.extend(30, 31);
    g.extend(22, 21);
    g.extend(21, 64);
    g.release();
    g.lock(41, 60);
    g.extend(40, 40);  // adjacent, but in first's mutex, which is not last's
    g.extend(61, 63);
    g.extend(0, 3);  // appended after 63 (step 4): the guard wraps
    g.extend(4, 4);
    (void)g.mutex_of(64);
    g.release();
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Range lock space size must be more than zero.",
                              "Can only \"extend\" if we already hold locks.",
                              "Range must not wrap.",
                              "Point must be within range.",
                              "Must not hold any locks.",
                              "Range must be adjacent existing locked range.",
                              "Range must not wrap.",
                              "Range out of bounds.",
                              "Not an adjacent range?",
                              "Cannot extend the range of a wrapped guard.",
                              "Point must be within range.",
                          }));
    EXPECT_TRUE(r.held.empty());
}

// Guards on several threads lock runs at random points of a shared space,
// building each run the way the blocklet map does (upward from its start;
// a run past the end is locked from 0 upward and its high part prepended)
// and mark every point of the run while holding it. A point marked by two
// guards at once, or (under ThreadSanitizer) an unguarded access, is a
// fault.
TEST(RangeLock, RandomRunsOnThreads) {
    ml::MutexArray array(8);
    for (uint64_t points : {50u, 1000u, 8u}) {
        std::vector<int> owner(points, 0);
        std::vector<uint64_t> visits(points, 0);
        std::atomic<uint64_t> clashes{0}, expected{0};
        auto work = [&](int id) {
            std::mt19937_64 random(uint64_t(id) * 7919 + points);
            for (int round = 0; round < 400; round++) {
                uint64_t x = random() % points, n = 1 + random() % points;
                uint64_t end = x + n - 1;  // may pass the end of the space
                ml::RangeLock g(array, points);
                uint64_t low_end = end < points ? end : end - points;
                uint64_t start = end < points ? x : 0;
                g.lock(start, start);
                for (uint64_t p = start + 1; p <= low_end;) {
                    uint64_t q = std::min(low_end, p + random() % 5);
                    g.extend(p, q);
                    p = q + 1;
                }
                if (end >= points) g.extend(x, points - 1);
                uint64_t first = g.first(), last = g.last();
                bool whole = first == 0 && last == points - 1;
                if (!whole && (first != x || last != low_end)) clashes++;
                uint64_t count = whole ? points : n;
                for (uint64_t i = 0, p = first; i < count; i++, p = p + 1 == points ? 0 : p + 1) {
                    if (owner[p] != 0) clashes++;
                    owner[p] = id;
                    visits[p]++;
                    owner[p] = 0;
                }
                expected += whole ? points : n;
            }
        };
        std::vector<std::thread> threads;
        for (int id = 1; id <= 4; id++) threads.emplace_back(work, id);
        for (auto &t : threads) t.join();
        uint64_t total = 0;
        for (uint64_t v : visits) total += v;
        EXPECT_EQ(clashes.load(), 0u) << points;
        EXPECT_EQ(total, expected.load()) << points;
    }
}

}  // namespace
