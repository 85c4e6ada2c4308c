// Cluster header log reading: a header rebuilt from the body when its entry
// is missing or damaged, documented by one forensics event; an empty
// cluster without a body; a damaged live entry met by the read-ahead in low
// space rewritten with forensics once; and the log iterator's order.
#include <dirent.h>
#include <string.h>

#include <memory>
#include <random>

#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/containers/ml_quarantine.h"

namespace {

class ReadLog : public chl_test::LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1);
        ASSERT_EQ(disk_test::take(ml_quarantine_create(log, nullptr, (dir.dir + "/q/").c_str(), 1 << 26,
                                                       ML_QUARANTINE_EVENTS_UNLIMITED, &quarantine)),
                  "");
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str())), "");
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_create(&body_tree, quarantine, log, settings, states, statistics,
                                                             pool.c_str())),
                  "");
        create_files();
        open();
    }
    void TearDown() override {
        close();
        if (body_tree != nullptr) {
            EXPECT_EQ(disk_test::take(bp_cluster_body_tree_destroy(body_tree, log, false)), "");
        }
        body_tree = nullptr;
        if (quarantine != nullptr) ml_quarantine_destroy(quarantine);
        quarantine = nullptr;
        LogFixture::TearDown();
    }
    // A cluster of three blocklets: its body written, its header appended
    // unless told otherwise.
    void make(uint32_t n, bool with_entry = true, uint32_t count = 3, bool with_body = true) {
        bp_cluster_t *c = bp_cluster_create(n, true, settings, states);
        for (uint32_t i = 0; i < count; i++) {
            auto data = cluster_test::compressible(500 + 100 * i, n * 10 + i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, data.data(), uint32_t(data.size()),
                                                uint32_t(data.size()), digest(data).data(), 0, 1, log));
        }
        bp_cluster_round_body(c);
        bp_cluster_set_stored_body_length(c, bp_cluster_get_used_length(c));
        int64_t pending = 0;
        if (with_body) {
            ASSERT_EQ(disk_test::take(
                          bp_cluster_body_tree_write(body_tree, log, n, bp_cluster_get_body(c), false, &pending)),
                      "");
        }
        if (with_entry) {
            bp_cluster_header_log_record_t r;
            r.cluster = n;
            r.entry = bp_cluster_header_log_make_entry(chl, c);
            ASSERT_EQ(disk_test::take(bp_cluster_header_log_append(chl, log, &r, 1)), "");
            bp_cluster_header_log_free_entry(r.entry);
        }
        bp_cluster_destroy(c);
    }
    // Reads a cluster; its blocklet count, or -1 on error.
    int blocklets(uint32_t n) {
        bp_cluster_t *got = nullptr;
        std::string t = disk_test::take(bp_cluster_header_log_read_header(chl, log, n, &got));
        EXPECT_EQ(t, "") << n;
        if (got == nullptr) return -1;
        int count = int(bp_cluster_get_blocklet_count(got));
        EXPECT_FALSE(bp_cluster_is_complete(got));
        bp_cluster_pool_put(cpool, got);
        return count;
    }
    int events() {
        int n = 0;
        if (DIR *d = opendir((dir.dir + "/q").c_str())) {
            while (dirent *x = readdir(d)) n += x->d_name[0] != '.';
            closedir(d);
        }
        return n;
    }
    // Where a cluster's newest entry is: its file and byte offset.
    std::pair<std::string, uint64_t> where(uint32_t c) {
        std::string text;
        EXPECT_EQ(disk_test::take(bp_cluster_header_log_get_entry_location(chl, c, &text)), "");
        size_t k = text.rfind(" offset ");
        return {text.substr(0, k), std::stoull(text.substr(k + 8))};
    }
    // Flips a byte of an entry in the log file.
    void flip(const std::pair<std::string, uint64_t> &at, uint64_t byte) {
        std::string b = test_capture::slurp(at.first);
        b[at.second + byte] ^= 0x24;
        test_capture::spit(at.first, b);
    }
    // Body directories up to n: the open's reconciliation with the body
    // tree then leaves every header as the log has it.
    void prepare_bodies(uint32_t n) {
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_make_directories(body_tree, log, n)), "");
    }
};

TEST_F(ReadLog, HeadersRebuiltFromTheBodyWithOneEventEach) {
    prepare_bodies(20);
    make(5);
    make(6);
    make(9, false);
    EXPECT_EQ(blocklets(5), 3);
    EXPECT_EQ(events(), 0);
    // No entry and no body: a cluster never written, handed out empty, silently.
    clear_lines();
    EXPECT_EQ(blocklets(12), 0);
    EXPECT_TRUE(lines_now().empty());
    EXPECT_EQ(events(), 0);
    // No entry, a body: the header is lost and rebuilt.
    EXPECT_EQ(blocklets(9), 3);
    EXPECT_EQ(count_lines("Cluster header 9 is missing."), 1);
    EXPECT_EQ(events(), 1);
    // A damaged stored header, then an entry holding another cluster's header.
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
    const uint32_t s6 = bp_cluster_header_log_find_cluster(chl, 6);
    const auto w5 = where(5), w6 = where(6);
    close();
    flip(w5, 200);
    open();
    EXPECT_EQ(blocklets(5), 3);
    EXPECT_EQ(count_lines("Cluster header 5 is corrupt, failed"), 1);
    EXPECT_EQ(events(), 2);
    close();
    {
        std::string b = test_capture::slurp(w5.first);
        b.replace(w5.second + 64, L - 64, b.substr(w6.second + 64, L - 64));
        test_capture::spit(w5.first, b);
    }
    open();
    EXPECT_EQ(blocklets(5), 3);
    EXPECT_EQ(count_lines("Cluster header 5 is corrupt. Expected 5 but found 6."), 1);
    EXPECT_EQ(events(), 3);
    uint8_t *entry = nullptr;
    uint32_t slot = 0;
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_read_cluster(chl, log, 6, &entry, &slot, nullptr)), "");
    std::unique_ptr<uint8_t[]> hold(entry);
    EXPECT_EQ(slot, s6);
    bp_cluster_log_header_t h;
    ASSERT_TRUE(bp_cluster_header_log_header_read(entry, &h));
    EXPECT_EQ(h.cluster, 6u);
}

TEST_F(ReadLog, IteratorGivesLogOrderThenTheRest) {
    for (uint32_t c : {3u, 1u, 2u}) ASSERT_EQ(disk_test::take(append({c})), "");
    for (bool include : {false, true}) {
        bp_cluster_header_log_iterator_t *it = bp_cluster_header_log_iterator_create(chl, 4, include);
        std::vector<uint32_t> got;
        for (uint32_t c = bp_cluster_header_log_iterator_next(it); c != 0; c = bp_cluster_header_log_iterator_next(it))
            got.push_back(c);
        EXPECT_EQ(bp_cluster_header_log_iterator_next(it), 0u);
        EXPECT_EQ(bp_cluster_header_log_iterator_get_count(it), 4u);
        bp_cluster_header_log_iterator_destroy(it);
        EXPECT_EQ(got, include ? std::vector<uint32_t>({3, 1, 2, 4}) : std::vector<uint32_t>({3, 1, 2})) << include;
    }
}

// In low space the read-ahead copies live entries forward; one whose entry
// header and stored header are both damaged is rewritten once with its
// forensics flag set and documented once, however often it moves again,
// and its header is still rebuilt from the body when read.
TEST_F(ReadLog, DamagedLiveEntryIsDocumentedOnceWhileTheLogCycles) {
    prepare_bodies(100);
    make(7);
    ASSERT_EQ(disk_test::take(append({20, 21})), "");
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_flush(chl, log, true)), "");
    const auto w7 = where(7);
    close();
    flip(w7, 20);
    flip(w7, 100);
    open();
    std::mt19937 rng(4);
    for (int i = 0; i < 300; i++) {
        std::vector<uint32_t> b(1 + rng() % 8);
        for (auto &c : b) c = 20 + rng() % 40;
        ASSERT_EQ(disk_test::take(append(b)), "");
    }
    EXPECT_GE(bp_statistics_get(statistics, 152), 2);
    EXPECT_EQ(count_lines("Cluster 7 log entry and header are corrupt"), 1);
    EXPECT_EQ(events(), 1);
    // Moved on: how often depends on when the read-ahead ran, and a copy
    // may land in its first slot again once the log has wrapped, so the
    // entry's own rewrite count tells (below), not its slot.
    uint8_t *entry = nullptr;
    ASSERT_EQ(disk_test::take(bp_cluster_header_log_read_cluster(chl, log, 7, &entry, nullptr, nullptr)), "");
    std::unique_ptr<uint8_t[]> hold(entry);
    bp_cluster_log_header_t h;
    ASSERT_TRUE(bp_cluster_header_log_header_read(entry, &h));
    EXPECT_EQ(h.flags, 1u);
    EXPECT_GE(h.rewrite_count, 2u);
    for (const auto &[c, tag] : model) ASSERT_EQ(read_tag(c), tag) << c;
    EXPECT_EQ(blocklets(7), 3);
    EXPECT_EQ(events(), 2);
}

}  // namespace

namespace {

// At open the body tree and the index agree on the highest cluster: more
// indexed clusters than bodies raise the body count (headers read, nothing
// to rewrite for unchanged clusters); more bodies raise the index's highest.
TEST_F(ReadLog, OpenReconcilesTheBodyCountWithTheIndex) {
    prepare_bodies(2);
    make(2);
    ASSERT_EQ(disk_test::take(append({1, 3})), "");
    close();
    open();
    EXPECT_EQ(count_lines("Changed the cluster body count from 2 to match the cluster header log count of 3."), 1);
    EXPECT_EQ(bp_cluster_body_tree_get_body_count(body_tree), 3u);
    const auto before = positions();
    EXPECT_EQ(blocklets(2), 3);
    prepare_bodies(9);
    close();
    open();
    EXPECT_EQ(count_lines("Index had 3 log entries, changed it to match the number of cluster bodies of 9."), 1);
    EXPECT_EQ(bp_cluster_header_log_get_highest_cluster(chl), 9u);
    EXPECT_EQ(positions().tail, before.tail);
}

// A kill between a flush's header append and its body write leaves headers
// above the body count that their bodies do not fit: the open rebuilds each
// from what its body holds (or empties it without one) instead of refusing
// the pool, and the clusters at or below the body count are untouched.
TEST_F(ReadLog, OpenRebuildsHeadersAheadOfTheirBodies) {
    prepare_bodies(2);
    make(2);
    make(3, true, 3, false);  // header only: its body never written
    make(4, false, 1);        // the body of an earlier flush of one blocklet
    make(4, true, 3, false);  // then a header of three, its body not written
    close();
    open();
    EXPECT_EQ(count_lines("Changed the cluster body count from 2 to match the cluster header log count of 4."), 1);
    EXPECT_EQ(blocklets(2), 3);
    EXPECT_EQ(blocklets(3), 0);
    EXPECT_EQ(blocklets(4), 1);
    // The rebuilt headers are in the log: a second open finds them as is.
    close();
    clear_lines();
    open();
    EXPECT_EQ(blocklets(3), 0);
    EXPECT_EQ(blocklets(4), 1);
    EXPECT_EQ(events(), 1);
}

}  // namespace
