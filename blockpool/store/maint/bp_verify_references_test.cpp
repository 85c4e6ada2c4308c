// Reference-count verification on a disk-backed pool (real clusters, index
// and BLOB tree): counts set by the rule (high, low, tenure, presence
// counting), orphans compacted or kept, placeholders for missing blocklets
// with their BLOBs flagged Possibly Corrupt, refused cluster lists, one
// batch and many batches giving the same pool, a BLOB list cut by damage
// lowering nothing in its reach, Cancelled remnants counted, the thread
// limit, and runs killed at every write leaving counts that a rerun makes
// right.
#include "blockpool/store/maint/bp_verify_references.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/maint/bp_verify_phases_test_util.h"
#include "common/disk/ml_array_file.h"
#include "common/runtime/test_failure_points.h"

namespace {

using disk_test::take;
using verify_test::PhaseFixture;
using Rows = std::vector<std::pair<uint32_t, uint32_t>>;
namespace fs = std::filesystem;

class Rcv : public PhaseFixture {
protected:
    std::string rcv(bool skip_compact = false, const std::vector<uint32_t> *list = nullptr, int32_t *code = nullptr) {
        return take(bp_verify_references(&context, log, skip_compact, list == nullptr ? nullptr : list->data(),
                                         list == nullptr ? 0 : list->size(), &totals),
                    code);
    }
    std::string totals_text() const {
        return std::to_string(totals.orphans) + "/" + std::to_string(totals.high) + "/" + std::to_string(totals.low) +
               "/" + std::to_string(totals.tenure) + "/" + std::to_string(totals.missing);
    }
    // A pool with wrong counts of every kind over five clusters; BLOBs
    // span them, two name blocklets never stored.
    void build_mixed() {
        for (uint32_t n = 1; n <= 5; n++) fill_cluster(n, n, 4);
        store_refs(1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, 1, 2);
        store_refs(2, {{1, 1}, {1, 2}, {5, 3}, {5, 9}}, 2, 3);
        store_refs(3, {{2, 1}, {3, 2}}, 1, 1);
        store_refs(4, {{4, 9}, {1, 0}}, 1, 1);
    }
    bp_verify_references_totals_t totals{};
};

struct BlobSpec {
    Rows rows;
    uint32_t blocklet_refs;
};
struct RuleCase {
    const char *name;
    int64_t tenure;
    int64_t counting;
    std::vector<uint32_t> stored;  // counts of blocklets 0 and 1 of cluster 1
    std::vector<BlobSpec> blobs;
    std::vector<int64_t> want;
    const char *totals;  // orphans/high/low/tenure/missing
};

const RuleCase RULE_CASES[] = {
    // Two BLOBs of one reference each on a blocklet stored with 5.
    {"high", 0xFFFFFFFF, 1, {5, 5}, {{{{1, 0}}, 1}, {{{1, 0}}, 1}, {{{1, 1}}, 1}}, {2, 1}, "0/2/0/0/0"},
    {"low", 0xFFFFFFFF, 1, {1, 0}, {{{{1, 0}}, 1}, {{{1, 0}, {1, 1}}, 1}}, {2, 1}, "0/0/2/0/0"},
    // Five references saturate at the threshold; a count at the threshold
    // is in tenure and takes the computed value.
    {"tenure3", 3, 1, {1, 7}, {{{{1, 0}}, 5}, {{{1, 1}}, 1}}, {3, 1}, "0/0/1/1/0"},
    {"presence", 0xFFFFFFFF, 0, {4, 0}, {{{{1, 0}}, 3}, {{{1, 1}}, 2}}, {1, 1}, "0/1/1/0/0"},
    {"right", 0xFFFFFFFF, 1, {2, 1}, {{{{1, 0}, {1, 1}}, 1}, {{{1, 0}}, 1}}, {2, 1}, "0/0/0/0/0"},
};

class RcvRule : public Rcv, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RcvRule, CountsFollowTheRule) {
    const RuleCase &k = GetParam();
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_TENURE_THRESHOLD, k.tenure);
    bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNTING, k.counting);
    fill_cluster(1, 0, 2);
    set_count(1, 0, k.stored[0]);
    set_count(1, 1, k.stored[1]);
    for (size_t b = 0; b < k.blobs.size(); b++) store_refs(int(b + 1), k.blobs[b].rows, 1, k.blobs[b].blocklet_refs);
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(counts(1, 2), k.want);
    EXPECT_EQ(totals_text(), k.totals);
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 0);
    // What was fixed stays fixed on disk.
    close_all();
    open_all();
    EXPECT_EQ(counts(1, 2), k.want);
    ASSERT_EQ(rcv(), "");
    // A count in tenure is reported each time; nothing else is wrong.
    EXPECT_EQ(totals.orphans + totals.high + totals.low + totals.missing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RcvRule, ::testing::ValuesIn(RULE_CASES),
                         [](const ::testing::TestParamInfo<RuleCase> &i) { return std::string(i.param.name); });

TEST_F(Rcv, HighCountLoggedAndClusterSummarised) {
    fill_cluster(1, 5, 2);
    store_refs(1, {{1, 0}, {1, 1}});
    store_refs(2, {{1, 0}});
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(count_lines("Cluster 1 contains a blocklet with hash "), 2);
    EXPECT_EQ(count_lines(", with high reference count 5, should be 2. Fixed."), 1);
    EXPECT_EQ(count_lines("Cluster 1 had 0 orphan blocklets, 2 blocklets with high reference counts, 0 blocklets "
                          "with low reference counts and 0 blocklets in tenure. Fixed."),
              1);
}

class RcvOrphans : public Rcv, public ::testing::WithParamInterface<bool> {};

TEST_P(RcvOrphans, CompactedUnlessSkipped) {
    const bool skip = GetParam();
    fill_cluster(1, 1, 4);
    store_refs(1, {{1, 0}, {1, 1}});
    ASSERT_EQ(rcv(skip), "");
    EXPECT_EQ(totals_text(), "2/0/0/0/0");
    settle({1});
    if (skip) {
        EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{1, 1, 0, 0}));
        EXPECT_TRUE(indexed(1, hash(1, 3)));
    } else {
        EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{1, 1, -1, -1}));
        EXPECT_FALSE(indexed(1, hash(1, 3)));
        EXPECT_TRUE(indexed(1, hash(1, 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(SkipCompact, RcvOrphans, ::testing::Bool());

// Listed clusters whose blocklets' counts are already at zero (the counts
// reached the disk, the compaction did not): a plain run finds nothing to
// fix and leaves them; a give-back run compacts them, and the blocklets a
// BLOB references stay.
TEST_F(Rcv, GiveBackCompactsListedClustersWhoseCountsAreAlreadyZero) {
    fill_cluster(1, 1, 4);
    fill_cluster(2, 0, 3);
    store_refs(1, {{1, 0}, {1, 1}});
    set_count(1, 2, 0);
    set_count(1, 3, 0);
    const std::vector<uint32_t> list{1, 2};
    ASSERT_EQ(rcv(false, &list), "");
    EXPECT_EQ(totals_text(), "0/0/0/0/0");
    settle({1, 2});
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{1, 1, 0, 0}));
    EXPECT_TRUE(indexed(1, hash(1, 3)));
    EXPECT_TRUE(indexed(2, hash(2, 0)));
    ASSERT_EQ(take(bp_verify_references_give_back(&context, log, list.data(), list.size(), &totals)), "");
    EXPECT_EQ(totals_text(), "0/0/0/0/0");
    settle({1, 2});
    EXPECT_EQ(counts(1, 4), (std::vector<int64_t>{1, 1, -1, -1}));
    EXPECT_TRUE(indexed(1, hash(1, 1)));
    EXPECT_FALSE(indexed(1, hash(1, 3)));
    for (uint32_t i = 0; i < 3; i++) EXPECT_FALSE(indexed(2, hash(2, i))) << i;
}

TEST_F(Rcv, CompactionDisabledLeavesOrphansAtZeroAndIsCleared) {
    fill_cluster(1, 1, 3);
    store_refs(1, {{1, 0}});
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(counts(1, 3), (std::vector<int64_t>{1, 0, 0}));
    EXPECT_EQ(totals_text(), "2/0/0/0/0");
    EXPECT_EQ(bp_states_get(states, BP_STATES_COMPACT_DISABLED), 0);
}

TEST_F(Rcv, MissingBlockletGetsAPlaceholderAndItsBlobsAreFlaggedOnce) {
    fill_cluster(1, 2, 2);
    // Blocklet 5 of cluster 1 was never stored.
    store_refs(1, {{1, 0}, {1, 5}});
    store_refs(2, {{1, 1}, {1, 5}});
    store_refs(3, {{1, 0}, {1, 1}});
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(slot_count(1), 3u);
    EXPECT_EQ(counts(1, 6), (std::vector<int64_t>{2, 2, -1, -1, -1, 2}));
    for (int t : {1, 2}) EXPECT_EQ(instance_flags(t), std::vector<uint32_t>{BP_BLOB_FLAG_POSSIBLY_CORRUPT}) << t;
    EXPECT_EQ(instance_flags(3), std::vector<uint32_t>{0});
    // Again: the placeholder keeps the count, nothing more is flagged or added.
    close_all();
    open_all();
    clear_lines();
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(totals_text(), "0/0/0/0/0");
    EXPECT_EQ(slot_count(1), 3u);
    EXPECT_EQ(count_lines("place holder"), 0);
    EXPECT_EQ(instance_flags(3), std::vector<uint32_t>{0});
}

TEST_F(Rcv, BadClusterListsChangeNothing) {
    fill_cluster(1, 5, 2);
    fill_cluster(2, 5, 2);
    store_refs(1, {{1, 0}});
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
    ASSERT_GE(highest, 2u);
    struct Case {
        std::vector<uint32_t> list;
        std::string text;
    } cases[] = {
        {{2, 0}, "0 is not a valid cluster number. Cluster numbers start at 1."},
        {{highest + 1, 1},
         std::to_string(highest + 1) + " is not a valid cluster number. The highest cluster number in the blockpool is " +
             std::to_string(highest) + "."},
    };
    for (const Case &k : cases) {
        int32_t code = 0;
        std::string t = rcv(false, &k.list, &code);
        EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT) << t;
        EXPECT_NE(t.find(k.text), std::string::npos) << t;
        EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{5, 5}));
    }
    // A good list touches only its clusters and leaves the doubt states.
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    const std::vector<uint32_t> two{2};
    ASSERT_EQ(rcv(true, &two), "");
    EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{5, 5}));
    EXPECT_EQ(counts(2, 2), (std::vector<int64_t>{0, 0}));
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 1);
}

TEST_F(Rcv, OneBatchAndManyBatchesGiveTheSamePool) {
    build_mixed();
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto outcome = [&]() {
        std::string s = totals_text() + " |";
        for (uint32_t n = 1; n <= 5; n++)
            for (int64_t c : counts(n, 10)) s += " " + std::to_string(c);
        for (int t = 1; t <= 4; t++) s += " " + std::to_string(instance_flags(t).at(0));
        return s;
    };
    std::string first;
    // Batches of 1 and 2 clusters, with 1 and 3 threads.
    for (int64_t cache_size : {int64_t(1) << 30, int64_t(1), int64_t(0)}) {
        SCOPED_TRACE(cache_size);
        saved.restore();
        open_all();
        const uint64_t batch = cache_size == 0 ? 2 : cache_size == 1 ? 1 : 5;
        if (cache_size == 0) cache_size = int64_t(2 * (12 * bp_cluster_get_capacity(settings, states) + 56 + 105));
        bp_settings_set_integer(settings, BP_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE, cache_size);
        EXPECT_EQ(std::min<uint64_t>(bp_verify_references_batch_size(bp), 5), batch);
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, cache_size == 1 ? 1 : 3);
        ASSERT_EQ(rcv(), "");
        std::string got = outcome();
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(got, first);
        }
        close_all();
    }
    open_all();
}

TEST_F(Rcv, CancelledRemnantsKeepTheirReferences) {
    fill_cluster(1, 2, 2);
    store_refs(1, {{1, 0}});
    // A release cut short: a "Cancelled" remnant still holds blocklets 0 and 1.
    bp_blob_t *b = nullptr;
    ASSERT_EQ(take(bp_blob_tree_new_blob(tree, log, 8, true, &b)), "");
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_CANCELLED, true);
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_reference_counts(b, log, 1, 1);
    for (uint32_t i = 0; i < 2; i++)
        ASSERT_EQ(take(bp_blob_append_blocklet(b, log, i * verify_test::DATA, 1, 0, hash(1, i).data(), 8,
                                               verify_test::DATA, verify_test::DATA, 0)),
                  "");
    ASSERT_EQ(take(bp_blob_write(b, log)), "");
    bp_blob_destroy(b, log);
    ASSERT_EQ(rcv(), "");
    // Without the remnant blocklet 0 would fall to 1 and blocklet 1 be an orphan.
    EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{2, 1}));
    EXPECT_EQ(totals_text(), "0/1/0/0/0");
}

TEST_F(Rcv, ListCutByDamageLowersNothingInItsRange) {
    // Two rows per stored chunk of a blocklet list.
    bp_settings_set_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE, 64);
    fill_cluster(1, 5, 6);
    fill_cluster(2, 5, 2);
    store_refs(1, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}, 1, 1, 0, {1, 1});
    store_refs(2, {{2, 0}}, 1, 1, 0, {2, 2});
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    close_all();
    // Damage the chunk of rows 2 and 3 of BLOB 1.
    const std::vector<uint8_t> h = hash(1, 2);
    std::vector<uint8_t> key(h.begin(), h.begin() + 8);
    ASSERT_GE(verify_test::flip_everywhere(blobs, key), 1);
    open_all();
    clear_lines();
    ASSERT_EQ(rcv(), "");
    // Cluster 1 is in the cut BLOB's range: nothing lowered, nothing dropped.
    EXPECT_EQ(counts(1, 6), (std::vector<int64_t>{5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(slot_count(1), 6u);
    EXPECT_TRUE(indexed(1, hash(1, 5)));
    // Cluster 2 is not: its counts are set right.
    EXPECT_EQ(counts(2, 2), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(instance_flags(1).at(0) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
    EXPECT_EQ(count_lines("has a damaged blocklet list"), 1);
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 1);
}

TEST_F(Rcv, ThreadCountAboveTheLimitStartsTheLimitWithOneNotice) {
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 5000);
    EXPECT_EQ(bp_verify_references_thread_count(bp), 1000u);
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(count_lines("5 VerifyBlockletsThreadCount is 5000; 1000 threads are started per pool."), 1);
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 1000);
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(count_lines("VerifyBlockletsThreadCount"), 1);
}

TEST_F(Rcv, InjectedCheckInFailureStopsTheRunAndARerunMendsIt) {
    for (uint32_t n = 1; n <= 3; n++) fill_cluster(n, 4, 2);
    store_refs(1, {{1, 0}, {2, 0}, {3, 0}, {1, 1}, {2, 1}, {3, 1}});
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 1);
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    test_failure_points::arm("VERIFY_REFERENCES_CHECK_IN", 2, 5);
    int32_t code = 0;
    EXPECT_NE(rcv(false, nullptr, &code), "");
    EXPECT_EQ(code, BP_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 1);
    ASSERT_EQ(rcv(), "");
    for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(counts(n, 2), (std::vector<int64_t>{1, 1})) << n;
    EXPECT_EQ(bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT), 0);
}

TEST_F(Rcv, KilledRunsLeaveCountsThatARerunMakesRight) {
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BLOCKLETS_THREAD_COUNT, 1);
    build_mixed();
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto snapshot = [&] {
        std::string s;
        for (uint32_t n = 1; n <= 5; n++)
            for (int64_t c : counts(n, 10)) s += " " + std::to_string(c);
        for (int t = 1; t <= 4; t++) s += " " + std::to_string(instance_flags(t).at(0));
        return s;
    };
    // The right pool: one uninterrupted run.
    open_all();
    ASSERT_EQ(rcv(), "");
    const std::string right = snapshot();
    close_all();
    auto work = [&](const disk_test::Report &report) {
        restore();
        open_all();
        if (!rcv().empty()) _exit(3);
        report(1);
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 8);
    ASSERT_FALSE(points.empty());
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(point.at);
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, [&](const disk_test::Report &r) {
            open_all();
            if (!rcv().empty()) _exit(3);
            r(1);
            close_all();
        });
        ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
        open_all();
        ASSERT_EQ(rcv(), "");
        EXPECT_EQ(snapshot(), right);
        close_all();
    }
    // The check-in point kills as well.
    restore();
    disk_test::KillRun run = disk_test::kill_run(0, false, [&](const disk_test::Report &) {
        test_failure_points::arm("VERIFY_REFERENCES_CHECK_IN", 3, ML_FAILURE_POINT_KILL);
        open_all();
        rcv();
        _exit(0);
    });
    EXPECT_TRUE(run.killed);
    open_all();
    ASSERT_EQ(rcv(), "");
    EXPECT_EQ(snapshot(), right);
}

}  // namespace
