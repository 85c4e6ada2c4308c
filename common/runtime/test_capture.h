// Test support: an assertion handler that records reports and returns, and a
// fixture that runs each test inside a started bank package and checks that
// the test leaves no bytes allocated; small whole-file helpers for tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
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
