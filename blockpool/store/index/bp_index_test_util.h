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

class Fixture : public test_capture::BankTest, public test_capture::CollectedLines {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_metrics_initialise();
        settings = bp_settings_create();
        st = bp_statistics_create();
        log = ml_log_create(nullptr, "test", nullptr);
        ml_log_set_levels(log, 0xFFFFFFFF, ml_log_level::Debug_3);
        ml_log_set_callback(log, collect, static_cast<test_capture::CollectedLines *>(this));
    }
    void TearDown() override {
        ml_log_destroy(log);
        bp_statistics_destroy(st);
        bp_settings_destroy(settings);
        ml_metrics_finalise();
        BankTest::TearDown();
    }
    void set(uint64_t id, int64_t value) { bp_settings_set_integer(settings, id, value); }

    bp_settings_t *settings = nullptr;
    bp_statistics_t *st = nullptr;
    ml_log *log = nullptr;
    disk_test::TempDir tmp;
};

}  // namespace index_test
