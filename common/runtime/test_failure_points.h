// Test support: failure points armed by name and count. arm(name, count,
// value) makes the count-th query of the point from now (1: the next) answer
// the value, once; queries of other points and earlier queries answer that
// nothing is set. disarm() removes every point and the handler.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/ml_failure_point.h"

namespace test_failure_points {

struct Point {
    std::string name;
    uint64_t remaining;
    uint64_t value;
};

inline std::mutex &lock() {
    static std::mutex m;
    return m;
}
inline std::vector<Point> &points() {
    static std::vector<Point> p;
    return p;
}

inline bool handler(uint64_t *value, const char *name) {
    std::lock_guard<std::mutex> g(lock());
    auto &p = points();
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i].name != name) continue;
        if (--p[i].remaining != 0) return false;
        *value = p[i].value;
        p.erase(p.begin() + static_cast<long>(i));
        return true;
    }
    return false;
}

inline void arm(const char *name, uint64_t count, uint64_t value) {
    {
        std::lock_guard<std::mutex> g(lock());
        points().push_back({name, count, value});
    }
    ml_failure_point_set_handler(handler);
}

inline void disarm() {
    ml_failure_point_reset_all();
    std::lock_guard<std::mutex> g(lock());
    points().clear();
}

}  // namespace test_failure_points
