// Test support: records the lines written to the low-level log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/low/low_log.h"

namespace log_capture {

struct Line {
    int level;
    std::string text;
};

// A function-local static in an inline function gives every source that includes this header the
// same mutex.
inline std::mutex &lock() {
    static std::mutex m;
    return m;
}
inline std::vector<Line> &lines() {
    static std::vector<Line> l;
    return l;
}
inline void observe(int level, const char *, const char *text) {
    std::lock_guard<std::mutex> g(lock());
    lines().push_back({level, text});
}
// Lines that start with prefix.
inline std::vector<Line> starting(const std::string &prefix) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<Line> out;
    for (const auto &l : lines()) {
        if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
}

// Recording lasts as long as this object. The records are emptied before the observer is
// installed, and the destructor detaches the observer but leaves the recorded lines in place for
// starting().
struct Capture {
    Capture() {
        lines().clear();
        low_log_set_observer(observe);
    }
    ~Capture() { low_log_set_observer(nullptr); }
};

}  // namespace log_capture
