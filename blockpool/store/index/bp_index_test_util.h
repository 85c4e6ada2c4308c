// Test support of the index modules: a fixture that starts the memory banks
// and the metrics registry, holds default engine settings, a statistics
// object, a log whose lines are collected, and a scratch directory on disk.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_metrics.h"
#include "common/runtime/test_capture.h"

namespace index_test {

class Fixture : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_metrics_initialise();
        settings = bp_settings_create();
        st = bp_statistics_create();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_levels(log, 0xFFFFFFFF, ml_log_level::Debug_3);
        ml_log_set_callback(log, collect, this);
    }
    void TearDown() override {
        ml_log_destroy(log);
        bp_statistics_destroy(st);
        bp_settings_destroy(settings);
        ml_metrics_finalise();
        BankTest::TearDown();
    }
    static void collect(void *context, uint32_t level, const char *, const char *, const char *, const char *, int,
                        const char *message) {
        static_cast<Fixture *>(context)->add_line(std::to_string(level) + " " + message);
    }
    // The collected lines, each use under their mutex: any of these may be
    // called while other threads (workers, repair jobs) log.
    void add_line(std::string line) {
        std::lock_guard<std::mutex> g(lines_mutex);
        lines.push_back(std::move(line));
    }
    void clear_lines() {
        std::lock_guard<std::mutex> g(lines_mutex);
        lines.clear();
    }
    std::vector<std::string> lines_now() const {
        std::lock_guard<std::mutex> g(lines_mutex);
        return lines;
    }
    // Lines logged at a level with exactly this text.
    size_t logged(uint32_t level, const std::string &text) const {
        std::lock_guard<std::mutex> g(lines_mutex);
        size_t n = 0;
        for (const auto &l : lines)
            if (l == std::to_string(level) + " " + text) n++;
        return n;
    }
    void set(uint64_t id, int64_t value) { bp_settings_set_integer(settings, id, value); }

    bp_settings_t *settings = nullptr;
    bp_statistics_t *st = nullptr;
    ml_log *log = nullptr;
    disk_test::TempDir tmp;

private:
    std::vector<std::string> lines;  // under lines_mutex: only through the functions above
    mutable std::mutex lines_mutex;
};

}  // namespace index_test
