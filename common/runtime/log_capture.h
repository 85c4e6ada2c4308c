// Test support: records the lines written to the low-level log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/low_log.h"
#include "common/runtime/param.h"

namespace log_capture {

struct Line {
    int level;
    std::string text;
    std::string identifier;  // "<null>" when none was given
};

inline std::mutex &lock() {
    static std::mutex m;
    return m;
}
inline std::vector<Line> &lines() {
    static std::vector<Line> l;
    return l;
}
inline void observe(int level, const char *identifier, const char *text) {
    std::lock_guard<std::mutex> g(lock());
    lines().push_back({level, text, identifier != nullptr ? identifier : "<null>"});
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

// Applies an identity record with distinct program name and low-level log
// identifier, so tests can tell which one a line carries. A record applies
// once per process: register it as a global test environment.
struct Identity : ::testing::Environment {
    static constexpr const char *kProgram = "test-program";
    static constexpr const char *kLowLogId = "test-low-log";
    void SetUp() override {
        ml_param p;
        param_initialise(&p);
        p.program_name = kProgram;
        p.low_log_id = kLowLogId;
        param_apply(&p);
    }
};

struct Capture {
    Capture() {
        lines().clear();
        low_log_set_observer(observe);
    }
    ~Capture() { low_log_set_observer(nullptr); }
};

}  // namespace log_capture
