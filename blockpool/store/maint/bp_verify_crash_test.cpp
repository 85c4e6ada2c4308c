// Verification cut short: a forked child verifies the clusters of a
// damaged pool (repairing one cluster from copies, marking another) and
// then the BLOB lists (marking a BLOB whose list names a missing
// blocklet), and is killed before each call of the file layer in turn (a
// sample by default). After every kill the pool reopens, a verify runs
// clean to its end, every blocklet of the sound BLOB reads back byte for
// byte and the damaged BLOB carries its mark (a BLOB sub-tree that a torn
// write took out of service is first repaired, as its repair job would),
// and a cluster no BLOB references, whose body was gone, is given back.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/maint/bp_cluster_iterator.h"
#include "blockpool/store/maint/bp_verify_blobs.h"
#include "blockpool/store/maint/bp_verify_clusters.h"
#include "blockpool/store/maint/bp_verify_test_util.h"

namespace {

using disk_test::take;
using verify_test::DATA;

constexpr uint32_t SLOTS = 3;

class VerifyCrash : public verify_test::PoolFixture {
protected:
    // The verify the child runs and the parent repeats.
    std::string verify(int32_t *blob_status) {
        bp_cluster_iterator_t *it = nullptr;
        std::string e = take(bp_cluster_iterator_create_all(view, &it));
        if (!e.empty()) return e;
        const bp_verify_cluster_options_t full{0, 0, 1};
        e = take(bp_verify_cluster_tree(&context, log, it, nullptr, &full));
        bp_cluster_iterator_destroy(it);
        if (e.empty()) e = take(bp_cluster_view_flush(view, log));
        if (!e.empty()) return e;
        bp_blob_tree_iterator_t *blobs = bp_blob_tree_iterator_create_mode_4(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
        e = take(bp_verify_blobs(&context, log, blobs, nullptr, blob_status, false));
        bp_blob_tree_iterator_destroy(blobs);
        if (e.empty()) e = take(bp_blob_tree_flush(tree, log, true));
        if (e.empty()) e = take(bp_cluster_view_flush(view, log));
        return e;
    }
    // What the BLOB tree's repair job does on a pool (it runs on the work
    // queue, which these components run without): a sub-tree that a torn
    // write took out of service is repaired and put back.
    void repair_blob_tree() {
        ml_error_stack *e = bp_blob_tree_verify(tree, true, log);
        if (e != nullptr) ml_error_stack_destroy(e);
        bp_blob_bplus_tree_t *sub = bp_blob_tree_get_sub_tree(tree, 0);
        if (bp_blob_tree_has_unavailable_sub_trees(tree) || bp_blob_bplus_tree_is_corrupt(sub)) {
            EXPECT_OK(bp_blob_bplus_tree_repair_run(sub, log));
            bp_blob_tree_repair_returned(tree, 0, true);
        }
    }
    // Whether blocklet i of cluster n reads back as it was stored.
    bool reads_back(uint32_t n, uint32_t i) {
        bp_cluster_t *c = nullptr;
        if (!take(bp_cluster_view_get_cluster(view, log, n, BP_CLUSTER_GET_COMPLETE, &c)).empty()) {
            if (c != nullptr) EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0));
            return false;
        }
        const int64_t slot = bp_cluster_find_blocklet(c, hash(n, i).data());
        std::vector<uint8_t> data(DATA + 64);
        uint32_t got = 0;
        bool ok = false;
        if (slot >= 0) {
            bp_cluster_context_t *cc = bp_cluster_context_create(settings);
            ok = take(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(slot), data.data(), data.size(), &got))
                     .empty() &&
                 got == DATA && std::vector<uint8_t>(data.begin(), data.begin() + DATA) == data_of(n, i);
            bp_cluster_context_destroy(cc);
        }
        EXPECT_OK(bp_cluster_view_put_cluster(view, c, 0));
        return ok;
    }
};

TEST_F(VerifyCrash, KilledVerifiesLeaveAPoolThatVerifiesCleanAndReadsBack) {
    namespace fs = std::filesystem;
    for (uint32_t n = 1; n <= 4; n++) store_cluster(n, SLOTS);
    // Cluster 5 holds copies of cluster 1's blocklets.
    {
        bp_cluster_t *c = get(5, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < SLOTS; i++) {
            std::vector<uint8_t> d = data_of(1, i), h = hash(1, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), 0, 1, log));
            index_add(5, h);
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({5});
    }
    store_blob(1, {{1, 0}, {1, 1}, {2, 2}, {0, 7}});
    store_blob(2, {{3, 0}, {3, 9}});
    flip_body(1, 1);
    flip_body(4, 0);
    // Cluster 6 holds blocklets no BLOB references, and its body is gone.
    store_cluster(6, SLOTS, 0);
    truncate_body(6, 0);
    // One worker and one queue thread: the calls come (almost) in one order.
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_THREAD_COUNT, 1);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto work = [&](const disk_test::Report &report) {
        open_all();
        int32_t status = 0;
        if (!verify(&status).empty()) _exit(3);
        if (status != 1) _exit(4);
        report(1);
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 10);
    ASSERT_FALSE(points.empty());
    std::set<size_t> seen;
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn" : ""));
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << "exit " << run.exit_code;
        seen.insert(run.reports.size());
        open_all();
        repair_blob_tree();
        int32_t status = 0;
        EXPECT_EQ(verify(&status), "");
        EXPECT_EQ(status, 1);
        for (auto [n, i] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 0}, {1, 1}, {2, 2}})
            EXPECT_TRUE(reads_back(n, i)) << n << "/" << i;
        EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
        EXPECT_EQ(blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 1u);
        // Cluster 4 stays marked: no copy of its damaged blocklet exists.
        EXPECT_NE(slot_of(4, 0).flags & BP_CLUSTER_BLOCKLET_CORRUPT, 0u);
        // Cluster 6 was given back, by the killed verify or by the next.
        for (uint32_t i = 0; i < SLOTS; i++) EXPECT_EQ(slot_of(6, i).flags, ~0u) << i;
        close_all();
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1})) << points.size();
    open_all();
}

}  // namespace
