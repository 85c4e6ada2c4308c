// Lock ranks: one order of the process's locks, checked as the code runs.
// Each ranked lock has a rank (a number) and a name; a thread takes locks
// in rising rank: a blocking acquisition of a rank at or below a rank the
// thread holds is an inversion, reported with both locks' names. Equal
// ranks are allowed only for a rank whose rule says that several may be
// held in a stated order (ascending keys: cluster numbers, tags); there a
// blocking acquisition needs a key above every key of that rank held. A
// try-lock cannot wait, so it is recorded and not checked; a release
// removes the lock from the thread's record (in any order). A lock that is
// not a mutex (a cluster's check-out, a tag lock made of a set and a
// condition) is ranked by the same calls at its acquisition and release.
//
// The bands, from first taken to last: service locks (the appliance's,
// appliance/lock_order.h) below kLockRankLevelBase; the named mutexes'
// levels (ml_mutex, mutex_shared, mutex_space) at kLockRankLevelBase +
// level, so every store lock comes after every service lock. A lock of
// rank 0 (a named mutex of level ML_MUTEX_NO_ORDER) is not ranked.
//
// The check is built in debug and test builds (ML_LOCK_RANK_CHECK, set by
// CMAKE_BUILD_TYPE=Debug); elsewhere every call is an empty inline. A
// report goes to the handler: by default a line on stderr naming both
// locks and the thread's held locks, then abort(); a test sets its own.
// The record is per thread and needs no lock; the handler is an atomic.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace ml {

constexpr uint32_t kLockRankNone = 0;
// Named-mutex levels start here; service ranks stay below.
constexpr uint32_t kLockRankLevelBase = 1000;

// Whether several locks of one rank may be held at once.
enum class LockRankRule : uint8_t {
    alone,      // one at a time
    ascending,  // several, each taken with a key above the keys held
};

struct LockRank {
    uint32_t rank;
    const char *name;
    LockRankRule rule = LockRankRule::alone;
};

// The rank of a named mutex's level (0 for ML_MUTEX_NO_ORDER).
constexpr uint32_t lock_rank_of_level(uint32_t level) {
    return level >= 0x7FFFFFFF - kLockRankLevelBase ? kLockRankNone : kLockRankLevelBase + level;
}

// An order key: up to kLockRankKeyMax bytes compared as unsigned bytes,
// a shorter key before a longer one it begins.
constexpr size_t kLockRankKeyMax = 64;
struct LockRankKey {
    uint8_t bytes[kLockRankKeyMax] = {};
    uint8_t length = 0;
};
LockRankKey lock_rank_key(uint64_t number);  // big-endian: numeric order
LockRankKey lock_rank_key(std::string_view text);

// What a report tells: the lock being taken and the held lock it meets.
struct LockRankReport {
    const char *taken_name;
    uint32_t taken_rank;
    const char *held_name;
    uint32_t held_rank;
    bool same_lock;      // the thread holds this very lock
    bool key_not_above;  // same rank of rule ascending, key not above
};
using LockRankHandler = void (*)(const LockRankReport &report);
// Sets the handler (nullptr: the default) and answers the previous one.
LockRankHandler lock_rank_set_handler(LockRankHandler handler);

#if defined(ML_LOCK_RANK_CHECK) && ML_LOCK_RANK_CHECK
inline constexpr bool kLockRankChecked = true;
// A blocking acquisition of lock (any address identifying it): checked
// against the locks the thread holds, then recorded.
void lock_rank_acquire(const void *lock, const LockRank &rank, const LockRankKey *key = nullptr);
// Only the check, for a wait that precedes the acquisition proper (a
// check-out that waits, then try-locks).
void lock_rank_check(const void *lock, const LockRank &rank, const LockRankKey *key = nullptr);
// Only the record: a try-lock that succeeded.
void lock_rank_note(const void *lock, const LockRank &rank, const LockRankKey *key = nullptr);
// The release of lock (with key, when given) by this thread (nothing when it
// holds no such lock).
void lock_rank_release(const void *lock, const LockRankKey *key = nullptr);
// How many ranked locks the thread holds.
size_t lock_rank_held_count();
#else
inline constexpr bool kLockRankChecked = false;
inline void lock_rank_acquire(const void *, const LockRank &, const LockRankKey * = nullptr) {}
inline void lock_rank_check(const void *, const LockRank &, const LockRankKey * = nullptr) {}
inline void lock_rank_note(const void *, const LockRank &, const LockRankKey * = nullptr) {}
inline void lock_rank_release(const void *, const LockRankKey * = nullptr) {}
inline size_t lock_rank_held_count() { return 0; }
#endif

}  // namespace ml
