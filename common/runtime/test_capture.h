// Test support: an assertion handler that records reports and returns, and a
// fixture that runs each test inside a started bank package and checks that
// the test leaves no bytes allocated; small whole-file helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/usebanks.h"

namespace test_capture {

inline std::vector<std::string> &reports() {
    static std::vector<std::string> r;
    return r;
}

inline void handler(const char *report) { reports().push_back(report); }

// First line of each recorded report (the message).
inline std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto &r : reports()) out.push_back(r.substr(0, r.find('\n')));
    return out;
}

// Installs the capturing handler for one scope.
struct Capture {
    Capture() {
        reports().clear();
        ml_assertion_set_handler(handler);
    }
    ~Capture() { ml_assertion_set_handler(nullptr); }
};

class BankTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
        baseline_ = mb_bytes_allocated(mb_default_bank());
    }
    void TearDown() override {
        EXPECT_EQ(mb_bytes_allocated(mb_default_bank()), baseline_) << "bytes leaked";
        usebanks_finalise();
    }
    uint64_t baseline_ = 0;
    Capture capture_;
};

// Log lines a test collects, each use under their mutex: workers, repair
// jobs and hooks may log while the test's thread reads or clears them. A
// fixture derives from it and hands its collect callback to its log.
class CollectedLines {
public:
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<CollectedLines *>(context)->add_line(std::to_string(level) + " " + message);
    }
    void add_line(std::string line) {
        std::lock_guard<std::mutex> g(lines_mutex_);
        lines_.push_back(std::move(line));
    }
    void clear_lines() {
        std::lock_guard<std::mutex> g(lines_mutex_);
        lines_.clear();
    }
    std::vector<std::string> lines_now() const {
        std::lock_guard<std::mutex> g(lines_mutex_);
        return lines_;
    }
    // Lines that hold part.
    int count_lines(const std::string &part) const {
        std::lock_guard<std::mutex> g(lines_mutex_);
        int n = 0;
        for (const auto &l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }
    // Lines logged at a level with exactly this text.
    size_t logged(uint32_t level, const std::string &text) const {
        std::lock_guard<std::mutex> g(lines_mutex_);
        size_t n = 0;
        for (const auto &l : lines_)
            if (l == std::to_string(level) + " " + text) n++;
        return n;
    }

private:
    std::vector<std::string> lines_;  // under lines_mutex_
    mutable std::mutex lines_mutex_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces a file's content with text.
inline void spit(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace test_capture
