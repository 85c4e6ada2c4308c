// Blocklet quarantine tests through a cluster view over a disk-backed
// cluster cache, with a real quarantine directory: low blocklets of two
// clusters gathered into one event with the pool's records, the BLOB and each cluster's header log
// entry once, and a summary listing every low blocklet; a quarantine without
// events leaves nothing on disk; one whose first forensics fail ignores every
// later event; threads of one operation recording at once.
#include "blockpool/store/blob/bp_blocklet_quarantine.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/misc.h"

namespace {

namespace fs = std::filesystem;
using disk_test::take;

// Builds two disk-backed clusters of four distinct blocklets and a BLOB with a known tag, then
// drives the quarantine and judges it by the files found under its directory. The quarantine
// itself is made by each test, so that one can also run with a pool that has none. Blocklets are
// recorded through a helper that checks a cluster out and back in around the call, as an operation
// would. The file searches must follow finish, because the summary does not exist before it.
class Quarantine : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(false);
        open_view();
        top = pool + "quarantine/";
        bp = bp_blockpool_create(pool.c_str());
        // Lent by the fixture; TearDown clears these pointers again before it destroys the pool
        // object.
        bp->states = states;
        bp->statistics = statistics;
        for (uint32_t n : {1u, 2u}) {
            bp_cluster_t *c = get(n, 0);
            ASSERT_NE(c, nullptr);
            for (uint32_t i = 0; i < 4; i++) {
                // Seeds 10 to 13 fill cluster 1 and 20 to 23 fill cluster 2, so each slot has its
                // own data and a hash in the summary points to one slot.
                std::vector<uint8_t> d = cluster_test::noise(3000, n * 10 + i);
                ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), 3000, 3000,
                                                    digest(d).data(), 0, 1, log));
            }
            ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        }
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, {1, 2})), "");
        blob = bp_blob_create_new(settings, statistics, log, nullptr, nullptr, width(), false);
        // A constant tag lets a test search for the BLOB's name as plain hex text.
        std::vector<uint8_t> tag(bp_blob_get_tag_length(blob), 0xAB);
        bp_blob_set_tag(blob, tag.data());
    }
    void TearDown() override {
        if (blob != nullptr) bp_blob_destroy(blob, log);
        if (q != nullptr) ml_quarantine_destroy(q);
        bp->states = nullptr;
        bp->statistics = nullptr;
        bp->quarantine = nullptr;
        bp_blockpool_destroy(bp);
        CacheFixture::TearDown();
    }
    void make_quarantine(uint64_t quota) {
        ASSERT_EQ(take(ml_quarantine_create(log, nullptr, top.c_str(), quota, ML_QUARANTINE_EVENTS_UNLIMITED, &q)),
                  "");
        bp->quarantine = q;
    }
    // The cluster is put back before the helper returns, so the quarantine must have copied what
    // it needs by then.
    void low(bp_blocklet_quarantine_t *bq, uint32_t n, uint32_t slot, const char *what) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        bp_blocklet_quarantine_add_event(bq, view, c, slot, BP_BLOCKLET_QUARANTINE_LOW_COUNTS, what);
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
    }
    // Every file of every event directory: name -> content.
    std::map<std::string, std::string> files() {
        std::map<std::string, std::string> out;
        // A directory that was never made gives an empty map, so the checks for "nothing on disk"
        // hold in that case as well.
        if (!fs::exists(top)) return out;
        for (const auto &f : fs::recursive_directory_iterator(top)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path());
            std::stringstream s;
            s << in.rdbuf();
            // Keys are paths relative to the top, so equal file names in different event
            // directories stay apart.
            out[f.path().lexically_relative(top).string()] = s.str();
        }
        return out;
    }
    size_t files_with(const std::string &text) {
        size_t n = 0;
        // Adds 0 or 1 per file, so this counts files that contain the text, not occurrences of it.
        for (const auto &[name, content] : files()) n += content.find(text) != std::string::npos;
        return n;
    }
    // Reads the hash back from the stored slot, giving the expected text independently of the
    // quarantine's own copy.
    std::string hash_hex(uint32_t n, uint32_t slot) {
        bp_cluster_t *c = get(n, 0);
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, slot, &r);
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        std::string h(2 * r.hash.width, '0');
        misc_bintohex_buf(r.hash.hash, r.hash.width, h.data(), h.size());
        return h;
    }

    std::string top;
    bp_blockpool_t *bp = nullptr;
    ml_quarantine *q = nullptr;
    bp_blob_t *blob = nullptr;
};

TEST_F(Quarantine, LowBlockletsOfTwoClustersGoIntoOneEventWithASummary) {
    make_quarantine(64 << 20);
    bp_blocklet_quarantine_t *bq = bp_blocklet_quarantine_create(bp, blob, log);
    EXPECT_FALSE(bp_blocklet_quarantine_has_events(bq));
    // The order 2, 1, 2 tells the two orderings apart: the summary must list cluster 1 first, yet
    // keep slot 3 ahead of slot 1 within cluster 2.
    low(bq, 2, 3, "count 0, 1 row");
    low(bq, 1, 0, "count 1, 2 rows");
    low(bq, 2, 1, "count 0, 3 rows");
    EXPECT_TRUE(bp_blocklet_quarantine_has_events(bq));
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 3u);
    // Read before finish, since the event's bytes are added to the statistics only when it closes.
    const int64_t disk = bp_statistics_get(statistics, BP_STAT_DISK);
    bp_blocklet_quarantine_finish(bq);

    std::vector<std::string> dirs;
    for (const auto &d : fs::directory_iterator(top))
        if (d.is_directory()) dirs.push_back(d.path().filename());
    // Three recorded blocklets in two clusters must still share one event directory.
    ASSERT_EQ(dirs.size(), 1u);
    std::string summary =
        "Cluster 1 had the following blocklets with low reference counts:\n"
        "  Blocklet number 0, hash " + hash_hex(1, 0) + ", is low: count 1, 2 rows.\n"
        "Cluster 2 had the following blocklets with low reference counts:\n"
        "  Blocklet number 3, hash " + hash_hex(2, 3) + ", is low: count 0, 1 row.\n"
        "  Blocklet number 1, hash " + hash_hex(2, 1) + ", is low: count 0, 3 rows.\n";
    // The whole text is matched as one piece, which checks order, hashes and wording together.
    EXPECT_EQ(files_with(summary), 1u);
    // The event is named after the first blocklet recorded, hence cluster 2 and not cluster 1.
    EXPECT_GE(files_with("Blocklet reference counts were found to be low in cluster 2 while processing BLOB "
                         "ABABABAB"),
              1u);
    // The pool's records, the BLOB twice (dump, header) and one header log
    // entry for each cluster.
    for (const char *what : {"BLOB dump", "BLOB header from working copy.", "Summary"})
        EXPECT_GE(files_with(std::string("Attaching \"") + what + "\""), 1u) << what;
    // Cluster 2 was recorded twice, so a count of 1 shows that its second blocklet did not attach
    // the header entry again.
    for (uint32_t n : {1u, 2u})
        EXPECT_EQ(files_with("Attaching \"original cluster header log entry for cluster " + std::to_string(n) + "\""),
                  1u)
            << n;
    EXPECT_GT(bp_statistics_get(statistics, BP_STAT_DISK), disk);
    EXPECT_GT(bp_statistics_get(statistics, 447), 0);
}

TEST_F(Quarantine, NoEventLeavesNothingAndAFailedStartIgnoresLaterEvents) {
    make_quarantine(64 << 20);
    bp_blocklet_quarantine_t *bq = bp_blocklet_quarantine_create(bp, blob, log);
    // Finishing at once takes the path without an event, which only frees the object.
    bp_blocklet_quarantine_finish(bq);
    EXPECT_TRUE(files().empty());

    // A pool without a quarantine: the first forensics fail, are logged,
    // and every later event is ignored; the operation is not failed.
    bp->quarantine = nullptr;
    // Creation succeeds without a pool quarantine, because it is looked up only when the first
    // blocklet is recorded.
    bq = bp_blocklet_quarantine_create(bp, blob, log);
    low(bq, 1, 0, "first");
    low(bq, 1, 1, "second");
    EXPECT_TRUE(bp_blocklet_quarantine_has_events(bq));
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 0u);
    // One line for two calls: the second returns on the failed flag before it can log anything.
    EXPECT_EQ(count_lines("Error collecting initial corruption forensics."), 1);
    bp_blocklet_quarantine_finish(bq);
    EXPECT_TRUE(files().empty());
}

TEST_F(Quarantine, ThreadsOfOneOperationRecordIntoOneEvent) {
    make_quarantine(64 << 20);
    bp_blocklet_quarantine_t *bq = bp_blocklet_quarantine_create(bp, blob, log);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Thread 0 visits clusters 1, 2, 1, 2 with slots 0 to 3 and thread 1 visits 2, 1, 2,
            // 1; threads 2 and 3 repeat them. Each of the eight slots is thus recorded twice, and
            // both clusters see concurrent first entries.
            for (uint32_t i = 0; i < 4; i++) low(bq, 1 + (t + i) % 2, i, "low");
        });
    // Joined before the count and finish, as finish takes no lock and frees the object.
    for (auto &th : threads) th.join();
    // Four threads with four blocklets each; repeated slots are not merged.
    EXPECT_EQ(bp_blocklet_quarantine_get_entry_count(bq), 16u);
    bp_blocklet_quarantine_finish(bq);
    size_t dirs = 0;
    for (const auto &d : fs::directory_iterator(top)) dirs += d.is_directory();
    EXPECT_EQ(dirs, 1u);
    // Slot 3 is recorded four times, but all its lines stand in the one summary file.
    EXPECT_EQ(files_with("Blocklet number 3, hash"), 1u);
}

}  // namespace
