// Test support for the BLOB store: a bank-checked fixture with a capturing
// log and settings, error-stack texts, MD5, and the golden files kept in
// fuzz/corpus (compared, or written when CORVANE_WRITE_GOLDEN is set).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/signature.h"

namespace blob_test {

class Fixture : public test_capture::BankTest, public test_capture::CollectedLines {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_metrics_initialise();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_callback(log, collect, static_cast<test_capture::CollectedLines *>(this));
        settings = bp_settings_create();
    }
    void TearDown() override {
        bp_settings_destroy(settings);
        ml_log_destroy(log);
        ml_metrics_finalise();
        BankTest::TearDown();
    }
    ml_log *log = nullptr;
    bp_settings_t *settings = nullptr;
};

// "code: newest entry" of an error stack, "" for none; destroys it.
inline std::string take(ml_error_stack *e) {
    if (e == nullptr) return "";
    std::string s = std::to_string(ml_error_stack_code(e)) + ": " + e->entries[e->count - 1];
    ml_error_stack_destroy(e);
    return s;
}

inline std::vector<uint8_t> md5(const uint8_t *data, size_t n) {
    std::vector<uint8_t> out(16);
    signature_t *sg = sg_create(9);
    sg_digest(sg, data, n, out.data());
    sg_destroy(sg);
    return out;
}

// Compares bytes with fuzz/corpus/<dir>/<name>; writes the file instead when
// CORVANE_WRITE_GOLDEN is set.
inline void golden(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    const char *root = getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    std::string path = std::string(root) + "/fuzz/corpus/" + dir + "/" + name;
    std::string content(bytes.begin(), bytes.end());
    if (getenv("CORVANE_WRITE_GOLDEN") != nullptr) {
        test_capture::spit(path, content);
        return;
    }
    EXPECT_EQ(test_capture::slurp(path), content) << path;
}

}  // namespace blob_test
