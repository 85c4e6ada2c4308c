// Timing metrics: the statistics of one name, saturation, what a dump shows
// and resets, the registry checks, and concurrent recording against serial
// totals.
#include "common/runtime/ml_metrics.h"

#include <string>
#include <thread>
#include <vector>

#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/test_capture.h"

namespace {

using ml::metrics::Metric;

class Metrics : public test_capture::BankTest {
protected:
    // The registry takes its memory from the banks, so it is created after them and, in TearDown,
    // finalised before them.
    void SetUp() override {
        BankTest::SetUp();
        ml_assertion_set_handler(nullptr);  // an unexpected report is fatal
        ml_metrics_initialise();
    }
    void TearDown() override {
        ml_metrics_finalise();
        BankTest::TearDown();
    }
    // Each call uses a stream and rope of its own, so the text holds this one dump. It is copied
    // into a std::string before the rope is destroyed.
    static std::string dump(bool reset) {
        o_stream *s = os_create();
        rope *r = rope_create_cstr(nullptr);
        os_att_rope(s, r);
        ml_metrics_dump(s, reset);
        os_flush(s);
        std::string text = rope_cstr(r);
        os_destroy(s);
        rope_destroy(r);
        return text;
    }
};

TEST_F(Metrics, StatisticsOfOneName) {
    for (uint64_t v : {10, 30, 20}) ml::metrics::record_elapsed("op", v);
    Metric m;
    ASSERT_TRUE(ml::metrics::get("op", &m));
    EXPECT_EQ(m.count, 3u);
    EXPECT_EQ(m.sum, 60u);
    EXPECT_EQ(m.minimum, 10u);
    EXPECT_EQ(m.maximum, 30u);
    EXPECT_FALSE(ml::metrics::get("other", &m));

    // The two samples add up to 94 past the 64-bit range, so a wrapping sum would read 94. The sum
    // must stay at all ones while the count still goes on to 2.
    const uint64_t huge = ~uint64_t{0} - 5;
    ml::metrics::record_elapsed("big", huge);
    ml::metrics::record_elapsed("big", 100);
    ASSERT_TRUE(ml::metrics::get("big", &m));
    EXPECT_EQ(m.sum, ~uint64_t{0});
    EXPECT_EQ(m.count, 2u);

    uint64_t start = ml_metrics_now();
    ml_metrics_record("clocked", start);
    ASSERT_TRUE(ml::metrics::get("clocked", &m));
    EXPECT_EQ(m.count, 1u);
    // The exact time is unknown, so the test just asks for less than one second. A start value
    // misread as an elapsed time, or a wrapped subtraction, would normally be far larger.
    EXPECT_LT(m.sum, 1000000000u);
}

TEST_F(Metrics, EmptyDumpIsTheHeader) { EXPECT_EQ(dump(false), "Times are in nanoseconds.\n"); }

TEST_F(Metrics, DumpFormatAndReset) {
    // Has no samples, so its name must not appear in the dump and must not widen the name column
    // either.
    ml_metrics_register("registered only");
    ml::metrics::record_elapsed("b short", 5);
    ml::metrics::record_elapsed("b short", 1500);
    ml::metrics::record_elapsed("a much longer name", 7);
    ml_metrics_register("b short");  // present: unchanged
    std::string first = dump(true);
    // The mean is an integer division: 1505 / 2 gives 752. Rows are sorted by name, and each
    // column is padded to its own widest number, so "min" stays at one digit while "max" takes
    // four. The dump's own metric is missing, because its first sample is added after the rows are
    // copied.
    EXPECT_EQ(first,
              "Times are in nanoseconds.\n"
              "a much longer name: mean:   7  min: 7  max:    7  sum:    7  count: 1\n"
              "b short           : mean: 752  min: 5  max: 1500  sum: 1505  count: 2\n");
    ml::metrics::record_elapsed("c", 3);
    // The first dump reset both old names, so this one shows "c" and the lock time recorded by the
    // first dump. That metric's name has 25 characters, and "c" is padded to the same width.
    std::string second = dump(false);
    EXPECT_EQ(second.find("a much"), std::string::npos);
    EXPECT_NE(second.find("\nc                        : mean:"), std::string::npos) << second;
    EXPECT_NE(second.find("\nmetrics dump table locked: mean:"), std::string::npos) << second;
    EXPECT_NE(second.find("count: 1\n"), std::string::npos);
    Metric m;
    // A reset keeps the entry and puts back its starting values, so the name is still found, with
    // count 0 and a minimum of all ones.
    ASSERT_TRUE(ml::metrics::get("b short", &m));
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.minimum, ~uint64_t{0});
}

TEST_F(Metrics, ThreadsEqualSerialTotals) {
    const char *names[] = {"n0", "n1", "n2", "n3", "n4"};
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                // The offset t makes the threads start at different names yet meet on all five, so
                // they compete for the same entries. Each name gets 400 samples per thread, 3200
                // in all, and a lost update would show in the count or the sum.
                ml::metrics::record_elapsed(names[(i + t) % 5], static_cast<uint64_t>(i % 97 + t));
            }
        });
    }
    for (auto &th : threads) th.join();
    // The serial totals repeat the same formula. Count, sum, minimum and maximum do not depend on
    // the order of the samples, so the two runs must agree exactly.
    Metric expected[5];
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < kRounds; i++) {
            Metric &m = expected[(i + t) % 5];
            uint64_t v = static_cast<uint64_t>(i % 97 + t);
            m.count++;
            m.sum += v;
            m.minimum = std::min(m.minimum, v);
            m.maximum = std::max(m.maximum, v);
        }
    }
    for (int n = 0; n < 5; n++) {
        Metric m;
        ASSERT_TRUE(ml::metrics::get(names[n], &m));
        EXPECT_EQ(m.count, expected[n].count);
        EXPECT_EQ(m.sum, expected[n].sum);
        EXPECT_EQ(m.minimum, expected[n].minimum);
        EXPECT_EQ(m.maximum, expected[n].maximum);
    }
}

// Uses no fixture, since the registry must not exist at the start; the banks are therefore set up
// by hand.
TEST(MetricsRegistry, ChecksTheRegistry) {
    ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
    test_capture::Capture capture;
    ml_metrics_record("x", 0);
    ml_metrics_finalise();
    ml_metrics_initialise();
    // The second initialise is refused and leaves the first registry in place. The finalise after
    // it adds no report, which proves that the registry is still valid.
    ml_metrics_initialise();
    ml_metrics_finalise();
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Must have already initialised metrics.",
                                        "Must have already initialised metrics.",
                                        "Must not already have initialised metrics."}));
    usebanks_finalise();
}

}  // namespace
