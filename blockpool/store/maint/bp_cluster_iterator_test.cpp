// The cluster iterator over a disk-backed pool: lists end at the first
// number beyond the highest cluster captured at creation, the header-log
// kinds yield every cluster with a header once (and, for the "all" kind,
// the numbers without one), the flagged kind yields the clusters that have
// every asked flag, and the journal kind follows the master journal.
#include "blockpool/store/maint/bp_cluster_iterator.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/store/maint/bp_verify_test_util.h"

namespace {

namespace fs = std::filesystem;

// Checks each kind of cluster iterator by storing a few clusters, draining an iterator and
// comparing the numbers with an expected sequence. Since the highest cluster number is captured at
// creation, the clusters a test relies on are stored before the iterator is made. Order matters in
// the comparisons, because lists, the header log and the sorted journal numbers each promise their
// own. Counts are checked apart from the drained numbers, as a list may end before its length is
// reached.
class ClusterIterator : public verify_test::PoolFixture {
protected:
    // Every number the iterator yields up to its first 0 (at most 1000).
    static std::vector<uint32_t> drain(bp_cluster_iterator_t *it) {
        std::vector<uint32_t> out;
        // The bound keeps an iterator that never returns 0 from hanging the test. A failing next
        // also ends the loop, because it sets the number to 0.
        for (int guard = 0; guard < 1000; guard++) {
            uint32_t n = 0;
            EXPECT_OK(bp_cluster_iterator_next(it, &n));
            if (n == 0) break;
            out.push_back(n);
        }
        return out;
    }
    std::vector<uint32_t> list(const std::vector<uint32_t> &numbers, uint64_t *count = nullptr) {
        bp_cluster_iterator_t *it = bp_cluster_iterator_create_list(view, numbers);
        if (count != nullptr) EXPECT_OK(bp_cluster_iterator_count(it, count));
        std::vector<uint32_t> out = drain(it);
        // Once ended, it stays ended.
        uint32_t again = 1;
        // The variable starts at 1, so the 0 expected next must have been written by this call.
        EXPECT_OK(bp_cluster_iterator_next(it, &again));
        EXPECT_EQ(again, 0u);
        EXPECT_TRUE(it->ended);
        // A list is never in log order, even when its numbers happen to be ascending.
        EXPECT_FALSE(bp_cluster_iterator_is_log_order(it));
        bp_cluster_iterator_destroy(it);
        return out;
    }
    void store_clusters(uint32_t highest) {
        for (uint32_t n = 1; n <= highest; n++) store_cluster(n, 1);
    }
};

TEST_F(ClusterIterator, ListsKeepTheirOrderAndEndAtTheFirstNumberBeyondTheHighest) {
    store_clusters(10);
    ASSERT_EQ(bp_cluster_view_get_highest_cluster_number(view), 10u);
    struct Row {
        std::vector<uint32_t> in, out;
    };
    // The highest is 10. {3, 7, 2} keeps its unsorted order; in {5, 900, 6} the 6 is within the
    // pool but lost behind 900; {11, 1} ends before giving anything; 10 itself is still accepted.
    const Row rows[] = {
        {{3, 7, 2}, {3, 7, 2}},
        {{5, 900, 6}, {5}},
        {{11, 1}, {}},
        {{10}, {10}},
        {{}, {}},
    };
    for (const Row &r : rows) {
        uint64_t count = 99;
        EXPECT_EQ(list(r.in, &count), r.out);
        // The count is the input length, not the number yielded: 3 for {5, 900, 6}, which gives
        // one number.
        EXPECT_EQ(count, r.in.size());
    }
}

TEST_F(ClusterIterator, TheHighestClusterIsTakenAtCreation) {
    store_clusters(3);
    // The captured highest is 3. Storing cluster 4 afterwards does not raise it, so the list gives
    // 2, ends at 4 and never reaches 1.
    bp_cluster_iterator_t *it = bp_cluster_iterator_create_list(view, {2, 4, 1});
    store_cluster(4, 1);
    EXPECT_EQ(drain(it), (std::vector<uint32_t>{2}));
    bp_cluster_iterator_destroy(it);
}

TEST_F(ClusterIterator, HeaderLogKindsYieldEachClusterOnceAndTheAllKindAddsNumbersWithoutAHeader) {
    store_clusters(5);
    // Cluster 6 is allocated but never written: no header.
    bp_cluster_t *c = get(7, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
    // Rewrite cluster 2 so that its header is no longer first in the log.
    c = get(2, BP_CLUSTER_GET_COMPLETE);
    // Marking the header as modified gives the put below a header to write, which is what moves
    // cluster 2 in the log.
    bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_HEADER);
    ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
    settle({2});
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
    // Only a lower bound is asserted; the expected list further down is built from the actual
    // highest number.
    ASSERT_GE(highest, 5u);

    bp_cluster_iterator_t *it = nullptr;
    ASSERT_OK(bp_cluster_iterator_create(view, &it));
    EXPECT_TRUE(bp_cluster_iterator_is_log_order(it));
    std::vector<uint32_t> got = drain(it);
    bp_cluster_iterator_destroy(it);
    // Cluster 2 comes last because its newest header was written after the other four, and its
    // earlier header must not make it appear twice.
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 4, 5, 2}));

    ASSERT_OK(bp_cluster_iterator_create_all(view, &it));
    // The same clusters come first in the same order, yet this kind does not claim log order
    // because of the numbers added after them.
    EXPECT_FALSE(bp_cluster_iterator_is_log_order(it));
    got = drain(it);
    bp_cluster_iterator_destroy(it);
    std::vector<uint32_t> want{1, 3, 4, 5, 2};
    // Numbers without a header follow in ascending order. With a highest of 6 the whole sequence
    // is 1, 3, 4, 5, 2, 6; with 5 nothing is added.
    for (uint32_t n = 6; n <= highest; n++) want.push_back(n);
    EXPECT_EQ(got, want);
}

TEST_F(ClusterIterator, FlaggedKindYieldsClustersWithEveryAskedFlag) {
    store_clusters(6);
    bp_cluster_table_t *table = bp_cluster_cache_get_cluster_table(cache);
    constexpr uint32_t PLAIN = 0x7C21923D;
    // The setup leaves cluster 2 with 0x02 only, cluster 6 with 0x10 only and cluster 5 with both,
    // so asking for any flag and asking for all give different answers.
    ASSERT_OK(bp_cluster_table_set_flags(table, 2, 0x02, true, PLAIN));
    ASSERT_OK(bp_cluster_table_set_flags(table, 5, 0x02, true, PLAIN));
    ASSERT_OK(bp_cluster_table_set_flags(table, 5, 0x10, true, PLAIN));
    ASSERT_OK(bp_cluster_table_set_flags(table, 6, 0x10, true, PLAIN));
    struct Row {
        uint8_t flags;
        std::vector<uint32_t> out;
    };
    // 0x12 asks for both flags and must drop 2 and 6, which carry one each; this is the row that
    // takes the extra flag test in next. 0x04 was set on no cluster, so the iterator ends at once.
    for (const Row &r : {Row{0x02, {2, 5}}, Row{0x10, {5, 6}}, Row{0x12, {5}}, Row{0x04, {}}}) {
        bp_cluster_iterator_t *it = nullptr;
        ASSERT_OK(bp_cluster_iterator_create_flagged(view, r.flags, &it));
        EXPECT_EQ(drain(it), r.out) << int(r.flags);
        bp_cluster_iterator_destroy(it);
    }
}

TEST_F(ClusterIterator, TheJournalKindYieldsTheOpenClustersSortedUpToTheHighest) {
    store_clusters(8);
    bp_master_journal_t *master = nullptr;
    const std::string states_path = pool + "/states.dat";
    ASSERT_OK(bp_master_journal_open(log, (fs::path(pool) / "").c_str(), settings, statistics, states,
                                     states_path.c_str(), nullptr, &master));
    bp_journal_t *journal = nullptr;
    ASSERT_OK(bp_master_journal_take(master, log, &journal));
    // The numbers are out of order and 12 lies above the highest cluster, 8, so both the sorting
    // and the cut at the end are exercised.
    ASSERT_OK(bp_journal_open_clusters(journal, log, {7, 3, 12}));
    ASSERT_OK(bp_master_journal_give_back(master, log, journal, true));
    // A fresh master journal found no journals: damaged, every cluster with
    // a header. Opened again it finds the open clusters.
    bp_cluster_iterator_t *it = nullptr;
    ASSERT_TRUE(bp_master_journal_is_damaged(master));
    ASSERT_OK(bp_cluster_iterator_create_from_journal(view, master, &it));
    EXPECT_TRUE(bp_cluster_iterator_is_log_order(it));
    // The fallback ignores the three open clusters and yields all eight that have a header.
    EXPECT_EQ(drain(it).size(), 8u);
    bp_cluster_iterator_destroy(it);
    ASSERT_OK(bp_master_journal_close(master, log));
    ASSERT_OK(bp_master_journal_open(log, (fs::path(pool) / "").c_str(), settings, statistics, states,
                                     states_path.c_str(), nullptr, &master));
    ASSERT_FALSE(bp_master_journal_is_damaged(master));
    ASSERT_OK(bp_cluster_iterator_create_from_journal(view, master, &it));
    uint64_t count = 0;
    ASSERT_OK(bp_cluster_iterator_count(it, &count));
    // The count still includes 12, although next ends there and only 3 and 7 come out.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(drain(it), (std::vector<uint32_t>{3, 7}));
    bp_cluster_iterator_destroy(it);
    ASSERT_OK(bp_master_journal_close(master, log));
}

}  // namespace
