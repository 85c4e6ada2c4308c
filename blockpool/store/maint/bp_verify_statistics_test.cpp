// Statistics verification on a disk-backed pool: the Statistics action sets
// the counters from the clusters and BLOBs, finds nothing on a second run,
// repairs one wrong counter with its lines; the comparison carries changes
// made during the run and clips negative counters; two instances of one
// tag count one data BLOB.
#include "blockpool/store/maint/bp_verify_statistics.h"

#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;

// Looks counters up by name, so the tests also check that the names used in the verifier lead to
// the same counter numbers.
class VerifyStatistics : public verify_test::PhaseFixture {
protected:
    uint32_t stat(const char *name) { return bp_statistics_find_by_name(name); }
    int64_t value(const char *name) { return bp_statistics_get(statistics, stat(name)); }
};

// Pins the order as well as the size: 33 single counters fill positions 0 to 32, the tables follow
// from 33, and the last position is the sixteenth bucket of the last table.
TEST_F(VerifyStatistics, VerifiedSetIsTheListedCounters) {
    EXPECT_EQ(bp_verify_statistics_counter_count(), 333u);
    EXPECT_EQ(bp_verify_statistics_counter(0), stat("BP_STAT_INPUT_BYTES"));
    EXPECT_EQ(bp_verify_statistics_counter(32), stat("BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES"));
    EXPECT_EQ(bp_verify_statistics_counter(33), BP_STAT_FRAGMENTATION);
    EXPECT_EQ(bp_verify_statistics_counter(332), BP_STAT_CLUSTER_USAGE_SERIALSED + 15);
}

// The input totals follow from the reference counts 2, 1 and 1 of three BLOB instances with two
// rows each: 2 + 1 + 1 = 4 BLOBs and 4 + 2 + 2 = 8 blocklets.
TEST_F(VerifyStatistics, ActionSetsCountersAndRepairsAWrongOne) {
    fill_cluster(1, 2, 4);
    fill_cluster(2, 0, 2);
    store_refs(1, {{1, 0}, {1, 1}}, 2, 1);
    store_refs(2, {{1, 2}, {1, 3}}, 1, 1);
    // A second instance of tag 1 (other rows of the same shape).
    store_refs(1, {{1, 2}, {1, 1}}, 1, 1);
    ASSERT_EQ(take(bp_verify_statistics(&context, log)), "");
    EXPECT_EQ(value("BP_STAT_DATA_BLOCKLETS"), 4);
    EXPECT_EQ(value("BP_STAT_DATA_BYTES"), 4 * int64_t(verify_test::DATA));
    EXPECT_EQ(value("BP_STAT_DELETED_BLOCKLETS"), 2);
    EXPECT_EQ(value("BP_STAT_DELETED_CLUSTERS"), 1);
    EXPECT_EQ(value("BP_STAT_DATA_BLOBS"), 2);  // tags, not instances
    EXPECT_EQ(value("BP_STAT_INPUT_BLOBS"), 4);
    EXPECT_EQ(value("BP_STAT_INPUT_BLOCKLETS"), 8);
    EXPECT_GT(value("BP_STAT_DISK"), 0);

    // Right already: nothing logged.
    clear_lines();
    ASSERT_EQ(take(bp_verify_statistics(&context, log)), "");
    EXPECT_EQ(count_lines("Fixed."), 0);

    const int64_t right = value("BP_STAT_DATA_BLOCKLETS");
    // Changed between two runs, so the next snapshot already contains the 7 and it does not pass
    // for a change made during the run: 4 + 11 - 11 = 4 is expected against 11 found.
    bp_statistics_add(statistics, log, stat("BP_STAT_DATA_BLOCKLETS"), 7);
    clear_lines();
    ASSERT_EQ(take(bp_verify_statistics(&context, log)), "");
    EXPECT_EQ(value("BP_STAT_DATA_BLOCKLETS"), right);
    EXPECT_EQ(count_lines("3 Statistic BP_STAT_DATA_BLOCKLETS was " + std::to_string(right + 7) + " should be " +
                          std::to_string(right) + ". Fixed."),
              1);
    // The summary line shows that no other counter was touched by the damage.
    EXPECT_EQ(count_lines("3 1 statistics were incorrect. Fixed."), 1);
}

// The first run repairs the counters in memory and then fails at the flush. The second run,
// without arming the failure point again, must succeed and still find the right value.
TEST_F(VerifyStatistics, FailedFlushIsReportedAndARerunSucceeds) {
    fill_cluster(1, 1, 2);
    store_refs(1, {{1, 0}, {1, 1}});
    test_failure_points::arm("VERIFY_STATISTICS_FLUSH", 1, 5);
    int32_t code = 0;
    std::string t = take(bp_verify_statistics(&context, log), &code);
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES) << t;
    ASSERT_EQ(take(bp_verify_statistics(&context, log)), "");
    EXPECT_EQ(value("BP_STAT_DATA_BLOCKLETS"), 2);
}

// The values of one counter in the three objects, the clipped value expected in current
// afterwards, and whether a repair is logged.
struct FixCase {
    const char *name;
    int64_t snapshot, current, computed;
    int64_t want;
    bool logged;
};

class FixStatistics : public VerifyStatistics, public ::testing::WithParamInterface<FixCase> {};

// Only this one counter is set in the fresh objects, so the number of repairs can be checked as
// exactly 0 or 1.
TEST_P(FixStatistics, ComparesAgainstComputedPlusChangesDuringTheRun) {
    const FixCase &k = GetParam();
    const uint32_t n = stat("BP_STAT_TENURE_BYTES");
    bp_statistics_t *snapshot = bp_statistics_create();
    bp_statistics_t *current = bp_statistics_create();
    bp_statistics_t *computed = bp_statistics_create();
    bp_statistics_set(snapshot, log, n, k.snapshot);
    bp_statistics_set(current, log, n, k.current);
    bp_statistics_set(computed, log, n, k.computed);
    EXPECT_EQ(bp_verify_fix_statistics(log, snapshot, current, computed), k.logged ? 1u : 0u);
    // Read clipped at 0 because a negative counter that counts as right is not rewritten: in the
    // negativeIsZero case current still holds -5.
    EXPECT_EQ(bp_statistics_get_max(current, n, 0), k.want);
    EXPECT_EQ(count_lines("Statistic BP_STAT_TENURE_BYTES was"), k.logged ? 1 : 0);
    bp_statistics_destroy(snapshot);
    bp_statistics_destroy(current);
    bp_statistics_destroy(computed);
}

// Expected values by computed + current - snapshot: wrong gives 40 + 50 - 50 = 40 against 50,
// raisedMeanwhile 50 + 60 - 50 = 60, and negativeIsZero 0 + 0 - 0 = 0 because -5 is clipped first.
const FixCase FIX_CASES[] = {
    {"right", 50, 50, 50, 50, false},
    {"wrong", 50, 50, 40, 40, true},
    // Another operation raised it by 10 while the pass ran.
    {"raisedMeanwhile", 50, 60, 50, 60, false},
    {"negativeIsZero", 0, -5, 0, 0, false},
};
// The case name becomes part of the test name, so it must be unique and, by GoogleTest's rules,
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FixStatistics, ::testing::ValuesIn(FIX_CASES),
                         [](const ::testing::TestParamInfo<FixCase> &i) { return std::string(i.param.name); });

}  // namespace
