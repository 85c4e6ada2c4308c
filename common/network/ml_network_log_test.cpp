// Network log: the level gate, the time prefix of the detailed levels and
// the refusal of unknown levels.
#include "common/network/ml_network_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/runtime/ml_log.h"
#include "common/runtime/test_capture.h"

namespace {

using L = ml_log_level;

// "HH:MM:SS.mmm- " followed by rest.
bool stamped(const std::string &line, const std::string &rest) {
    // The length is tested first: compare throws when its start lies beyond the end of the string,
    // and the loop below reads 14 characters. With "abc" as rest the line must have 17.
    if (line.size() != 14 + rest.size() || line.compare(14, std::string::npos, rest) != 0)
        return false;
    // A 9 stands for any digit; the other characters must appear exactly as written.
    const char *shape = "99:99:99.999- ";
    for (size_t i = 0; i < 14; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

struct Seen {
    uint32_t level;
    std::string message;
};

// c is the vector handed to ml_log_set_callback. Only the level and the finished message are kept.
void record(void *c, uint32_t level, const char *, const char *, const char *, const char *, int,
            const char *message) {
    static_cast<std::vector<Seen> *>(c)->push_back({level, message});
}

class NetworkLogTest : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        log_ = ml_log_create(nullptr, nullptr, nullptr);
        ml_log_set_callback(log_, record, &seen_);
    }
    // The level is process-wide and outlives the fixture, so it goes back to Silence; otherwise
    // the test that expects silence would depend on the order of execution.
    void TearDown() override {
        ml_network_log_set_level(L::Silence);
        ml_log_destroy(log_);
        BankTest::TearDown();
    }
    ml_log *log_ = nullptr;
    std::vector<Seen> seen_;
};

TEST_F(NetworkLogTest, SilentUntilSetThenGatedByLevel) {
    EXPECT_EQ(ml_network_log_get_level(), uint32_t(L::Silence));
    // Covers each level below Silence, the highest of which must still be held back.
    for (uint32_t level = 0; level < L::Silence; ++level) ml_network_log_write(log_, level, "x");
    EXPECT_TRUE(seen_.empty());

    ml_network_log_set_level(L::Warning);
    ml_network_log_write(log_, L::Notice, "below");
    ml_network_log_write(log_, L::Warning, "at %d", 6);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].message, "at 6");
    EXPECT_EQ(seen_[0].level, uint32_t(L::Warning));
}

TEST_F(NetworkLogTest, DetailedLevelsCarryTheTimeOfDay) {
    ml_network_log_set_level(L::Debug_3);
    ml_network_log_write(log_, L::Debug_3, "abc");
    // The format is copied into the prefixed line unexpanded and substituted once, so "%%" must
    // come out as a single percent sign.
    ml_network_log_write(log_, L::Debug_1, "%s %d%%", "pct", 5);
    ml_network_log_write(log_, L::Debug, "abc");
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_TRUE(stamped(seen_[0].message, "abc")) << seen_[0].message;
    EXPECT_TRUE(stamped(seen_[1].message, "pct 5%")) << seen_[1].message;
    EXPECT_EQ(seen_[2].message, "abc");
}

TEST_F(NetworkLogTest, UnknownLevelIsReportedAndIgnored) {
    ml_network_log_set_level(L::Error);
    // 12 is one above Silence, the highest level accepted, and must leave Error in force.
    ml_network_log_set_level(12);
    EXPECT_EQ(ml_network_log_get_level(), uint32_t(L::Error));
    ASSERT_EQ(test_capture::messages().size(), 1u);
    EXPECT_NE(test_capture::messages()[0].find("Unknown log level specified."), std::string::npos);
    test_capture::reports().clear();
}

}  // namespace
