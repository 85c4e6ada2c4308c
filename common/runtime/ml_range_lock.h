// Range locks: a guard that holds a contiguous run of points on a circular
// space of P points by locking the mutexes of a shared mutex array that
// cover the run. Each mutex covers 2^s consecutive points, s being the
// smallest shift with 2^s >= ceil(P / count), so any P is covered by the
// array's fixed count; mutex(x) = x >> s, and the last mutex index is
// M = (P - 1) >> s.
//
// Invariants: a guard holds nothing (first = last = all ones) or exactly
// the mutexes mutex(first), next(...), ..., mutex(last), each once, where
// next(m) is m + 1 or 0 after M; when last < first the run wraps ([first,
// P - 1] then [0, last]). Within one lock or extend call mutexes are taken
// in ascending index order. Users whose run passes the end of the space
// release, lock again from point 0 and prepend the high part last, so every
// guard takes its mutexes in ascending order overall and guards over one
// array cannot deadlock. A guard belongs to one thread; nothing here is
// atomic apart from the mutexes. Misuse is an assertion; when the handler
// returns, the call does nothing.
//
// The array type needs count(), lock(i) and unlock(i) (ml::MutexArray).
#pragma once

#include <stdint.h>

#include <algorithm>

#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_mutex_array.h"

namespace ml {

template <class Array>
class BasicRangeLock {
public:
    static constexpr uint64_t NONE = ~uint64_t(0);

    BasicRangeLock(Array &array, uint64_t points) : array_(array), points_(points) {
        if (points_ == 0) {
            ML_FAIL("Range lock space size must be more than zero.");
            points_ = 1;
        }
        uint64_t count = array_.count();
        uint64_t per_mutex = count == 0 ? points_ : (points_ + count - 1) / count;
        uint64_t v = per_mutex - 1;
        shift_ = 0;
        while (v != 0) {
            shift_++;
            v >>= 1;
        }
        last_mutex_ = (points_ - 1) >> shift_;
    }
    ~BasicRangeLock() { release(); }
    BasicRangeLock(const BasicRangeLock &) = delete;
    BasicRangeLock &operator=(const BasicRangeLock &) = delete;

    uint64_t shift() const { return shift_; }
    uint64_t last_mutex() const { return last_mutex_; }
    uint64_t first() const { return first_; }
    uint64_t last() const { return last_; }
    bool holds() const { return first_ != NONE; }
    uint64_t mutex_of(uint64_t point) const {
        if (point >= points_) ML_FAIL("Point must be within range.");
        return point >> shift_;
    }

    // Locks [a, b], a <= b < P, on a guard that holds nothing.
    void lock(uint64_t a, uint64_t b) {
        if (holds()) {
            ML_FAIL("Must not hold any locks.");
            return;
        }
        if (a > b) {
            ML_FAIL("Range must not wrap.");
            return;
        }
        if (b >= points_) {
            ML_FAIL("Point must be within range.");
            return;
        }
        lock_mutexes(a >> shift_, b >> shift_);
        first_ = a;
        last_ = b;
    }

    // Grows the held run by the adjacent run [a, b]: appended after last or
    // prepended before first.
    void extend(uint64_t a, uint64_t b) {
        if (!holds()) {
            ML_FAIL("Can only \"extend\" if we already hold locks.");
            return;
        }
        if (a > b) {
            ML_FAIL("Range must not wrap.");
            return;
        }
        if (b >= points_) {
            ML_FAIL("Range out of bounds.");
            return;
        }
        if (first_ > last_) {
            ML_FAIL("Cannot extend the range of a wrapped guard.");
            return;
        }
        bool before = (b + 1 == points_ ? 0 : b + 1) == first_;
        bool after = a == (last_ + 1 == points_ ? 0 : last_ + 1);
        if (!before && !after) {
            ML_FAIL("Range must be adjacent existing locked range.");
            return;
        }
        uint64_t ma = a >> shift_, mb = b >> shift_;
        if (mb < ma) {
            ML_FAIL("Lock order violation.");
            return;
        }
        uint64_t mf = first_ >> shift_, ml = last_ >> shift_;
        if (ma == ml) {
            if (mb == ma) {
                first_ = std::min(first_, a);
                last_ = std::max(last_, b);
            } else {
                lock_mutexes(next(ma), mb);
                last_ = b;
            }
        } else if (ma == next(ml)) {
            lock_mutexes(ma, mb);
            last_ = b;
        } else if (mf == next(mb)) {
            lock_mutexes(ma, mb);
            first_ = a;
        } else {
            ML_FAIL("Not an adjacent range?");
        }
    }

    // Unlocks every held mutex from mutex(first) upward, wrapping after M,
    // through mutex(last). Nothing held: nothing done.
    void release() {
        if (!holds()) return;
        uint64_t m = first_ >> shift_, end = last_ >> shift_;
        for (;;) {
            array_.unlock(m);
            if (m == end) break;
            m = next(m);
        }
        first_ = NONE;
        last_ = NONE;
    }

private:
    uint64_t next(uint64_t m) const { return m == last_mutex_ ? 0 : m + 1; }
    void lock_mutexes(uint64_t from, uint64_t to) {
        for (uint64_t m = from; m <= to; m++) array_.lock(m);
    }

    Array &array_;
    uint64_t first_ = NONE;
    uint64_t last_ = NONE;
    uint64_t points_;
    uint64_t shift_ = 0;
    uint64_t last_mutex_ = 0;
};

using RangeLock = BasicRangeLock<MutexArray>;

}  // namespace ml
