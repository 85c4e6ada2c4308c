// Test support for the cluster header log: a pool directory with the log's
// and index's files, settings made small so that logs wrap and reach low
// space within a few hundred appends, and a model of each cluster's newest
// header (its integrity tag is the append's sequence number); for users of
// the cluster cache, the settings and files of a pool it serves and the cache
// with a view over it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_index.h"
#include "blockpool/store/cluster/bp_cluster_header_log.h"
#include "blockpool/store/cluster/bp_cluster_pool.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "common/disk/disk_test_util.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_failure_points.h"

namespace chl_test {

struct Sizes {
    uint64_t low = 40, critical = 10, buffer = 16, min_read = 2, gap = 4, minimum_capacity = 0;
    int64_t ratio = 150, base_rewrite = 50, grades = 5;
};

class LogFixture : public cluster_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        ml_thread_package_init();
        configure(Sizes());
    }
    void TearDown() override {
        close();
        // No assertion may fire on any path a test drives.
        for (const auto &m : test_capture::messages()) ADD_FAILURE() << "assertion: " << m;
        if (cluster != nullptr) bp_cluster_destroy(cluster);
        cluster = nullptr;
        if (cpool != nullptr) bp_cluster_pool_destroy(cpool, log);
        cpool = nullptr;
        test_failure_points::disarm();
        ml_thread_package_fini();
        Fixture::TearDown();
    }
    // Settings for small entries (about 1 KiB) and thresholds in entries.
    void configure(const Sizes &z) {
        if (cluster != nullptr) bp_cluster_destroy(cluster);
        cluster = nullptr;
        if (cpool != nullptr) bp_cluster_pool_destroy(cpool, log);
        cpool = nullptr;
        open_pool();
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 65536);
        bp_settings_set_integer(settings, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 16384);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE, 512);
        L = bp_cluster_header_log_get_entry_length(settings, states);
        sizes = z;
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(z.low * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, int64_t(z.critical * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(z.buffer * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, int64_t(z.min_read * L));
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, int64_t(z.gap * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, int64_t(z.minimum_capacity * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_RATIO, z.ratio);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO, z.base_rewrite);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES, z.grades);
        cluster = bp_cluster_create(1, false, settings, states);
        ASSERT_EQ(disk_test::take(bp_cluster_pool_create(settings, states, 4, log, &cpool)), "");
    }
    void create_files() {
        ASSERT_EQ(disk_test::take(bp_cluster_header_index_create(statistics, log, pool.c_str())), "");
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_create(statistics, settings, states, log, pool.c_str())), "");
    }
    // Settings of a pool served by a cluster cache: queue_threads queue
    // writers with 16 MiB of room, the cache's own index in index_mode and
    // room for 64 cluster headers.
    void set_cache_settings(int64_t queue_threads, int64_t index_mode) {
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, queue_threads);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 16 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, index_mode);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE,
                                int64_t(64 * bp_cluster_get_memory_size(settings, states)));
    }
    // A blocklet index of 4096-byte cycles with no least size.
    void set_small_index_settings() {
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
    }
    // The files of an empty pool: the header index and log, the cluster
    // table and the body tree's directory.
    void create_pool_files() {
        ASSERT_NO_FATAL_FAILURE(create_files());
        ASSERT_OK(bp_cluster_table_create(statistics, log, pool.c_str()));
        ASSERT_OK(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str()));
    }
    // A cluster cache over the pool (no quarantine, no extractor) and a view
    // over it without a session journal; the caller closes both.
    void open_cache_and_view(bp_cluster_cache_t **cache, bp_cluster_view_t **view) {
        ASSERT_OK(bp_cluster_cache_create(cache, log, statistics, states, pool.c_str(), settings, nullptr, nullptr,
                                          nullptr, true));
        ASSERT_OK(bp_cluster_view_create(view, log, *cache, settings, statistics, states, nullptr));
    }
    void open() {
        close();
        clear_lines();
        ASSERT_EQ(disk_test::take(bp_cluster_header_log_open(body_tree, cpool, quarantine, log, settings, states,
                                                            statistics, pool.c_str(), &chl)),
                  "");
    }
    void close() {
        if (chl != nullptr) {
            EXPECT_EQ(disk_test::take(bp_cluster_header_log_close(chl, log)), "");
        }
        chl = nullptr;
    }
    // One append of the given clusters; each gets the next tag.
    ml_error_stack *append(const std::vector<uint32_t> &clusters) {
        std::vector<bp_cluster_header_log_record_t> r(clusters.size());
        std::vector<uint32_t> tags;
        for (size_t i = 0; i < clusters.size(); i++) {
            bp_cluster_reset(cluster, clusters[i], false);
            bp_cluster_set_integrity_tag(cluster, ++sequence);
            tags.push_back(sequence);
            r[i].cluster = clusters[i];
            r[i].entry = bp_cluster_header_log_make_entry(chl, cluster);
        }
        ml_error_stack *e = bp_cluster_header_log_append(chl, log, r.data(), uint32_t(r.size()));
        for (auto &x : r) bp_cluster_header_log_free_entry(x.entry);
        if (e == nullptr)
            for (size_t i = 0; i < clusters.size(); i++) model[clusters[i]] = tags[i];
        return e;
    }
    // The tag of a cluster's header as read back (0: empty cluster).
    uint32_t read_tag(uint32_t c) {
        bp_cluster_t *got = nullptr;
        std::string t = disk_test::take(bp_cluster_header_log_read_header(chl, log, c, &got));
        EXPECT_EQ(t, "") << "cluster " << c;
        if (got == nullptr) return ~0u;
        uint32_t tag = bp_cluster_get_blocklet_count(got) == 0 && bp_cluster_get_integrity_tag(got) == 0
                           ? 0
                           : bp_cluster_get_integrity_tag(got);
        EXPECT_EQ(bp_cluster_get_number(got), c);
        bp_cluster_pool_put(cpool, got);
        return tag;
    }
    void expect_model(const std::string &where, const std::map<uint32_t, uint32_t> *m = nullptr) {
        const std::map<uint32_t, uint32_t> &want = m == nullptr ? model : *m;
        for (const auto &[c, tag] : want) ASSERT_EQ(read_tag(c), tag) << where << " cluster " << c;
        EXPECT_EQ(bp_cluster_header_log_get_cluster_count(chl), want.size()) << where;
    }
    bp_cluster_header_log_positions_t positions() {
        bp_cluster_header_log_positions_t p;
        bp_cluster_header_log_get_positions(chl, &p);
        return p;
    }
    // Time stamps rise by one per slot from the head round to the tail.
    void expect_consecutive(const std::string &where) {
        auto p = positions();
        if (p.head == BP_CLUSTER_HEADER_LOG_NONE) return;
        std::vector<uint8_t> e(L);
        uint64_t s = p.head, prev = 0;
        const uint64_t end = p.tail == p.log_count ? 0 : p.tail;
        bool first = true;
        for (uint64_t n = 0; n < p.log_count && !(s == end && !first); n++) {
            ASSERT_EQ(disk_test::take(bp_cluster_header_log_read_entries(chl, log, s, 1, e.data())), "");
            bp_cluster_log_header_t h;
            ASSERT_TRUE(bp_cluster_header_log_header_read(e.data(), &h)) << where << " slot " << s;
            ASSERT_EQ(h.slot, s) << where;
            if (!first) {
                ASSERT_EQ(h.time_stamp, prev + 1) << where << " slot " << s;
            }
            prev = h.time_stamp;
            first = false;
            s = s + 1 == p.log_count ? 0 : s + 1;
        }
        EXPECT_EQ(prev + 1, p.next_time_stamp) << where;
    }
    std::string log_file(uint32_t i = 0) const {
        char name[64];
        snprintf(name, sizeof name, "cluster_headers.dat%s", i == 0 ? "" : "");
        return dir.dir + "/" + name;
    }

    disk_test::TempDir dir{false};
    std::string pool = dir.dir + "/";
    uint64_t L = 0;
    Sizes sizes;
    bp_cluster_pool_t *cpool = nullptr;
    bp_cluster_t *cluster = nullptr;
    bp_cluster_header_log_t *chl = nullptr;
    bp_cluster_body_tree_t *body_tree = nullptr;
    ml_quarantine *quarantine = nullptr;
    uint32_t sequence = 0;
    std::map<uint32_t, uint32_t> model;
};

}  // namespace chl_test
