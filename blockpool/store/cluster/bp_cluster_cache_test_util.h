// Test support for users of the cluster cache: a disk-backed pool with the
// header log, cluster table and body tree made, and an open cache over it
// (8 MiB bodies, RetrieveMaxGapSize 2 MiB, two queue writers, no cache
// index), with or without the blocklet extractor's workers, and on request
// a cluster view over it without a session journal; a small Memory-mode
// blocklet index beside it for the users that need one.
#pragma once

#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster_body_tree.h"
#include "blockpool/store/cluster/bp_cluster_cache.h"
#include "blockpool/store/cluster/bp_cluster_header_log_test_util.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/store/cluster/bp_cluster_view.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index.h"

namespace cache_test {

// Index lookup callback: matched when the candidate is the cluster *user.
inline ml_error_stack *accept_cluster(void *user, ml_log *, void *, uint32_t cluster, bool *matched) {
    *matched = cluster == *static_cast<uint32_t *>(user);
    return nullptr;
}

class CacheFixture : public chl_test::LogFixture {
protected:
    // A Memory-mode index of four 4 KiB cycles in the pool's index/.
    void open_memory_index(bp_index **index) {
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_CYCLE_SIZE, 4096);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_COUNT, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1);
        ASSERT_EQ(disk_test::take(bp_index_create(index, statistics, states, pool + "/index/", settings,
                                                  BP_INDEX_CACHE_MEMORY)),
                  "");
        bool created = false;
        ASSERT_EQ(disk_test::take(bp_index_open(*index, log, 4 * bp_cycle_size(settings), &created)), "");
    }
    void open_cache(bool workers) {
        // 8 MiB bodies: the header log's sizes follow the larger entries.
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, 8 << 20);
        L = bp_cluster_header_log_get_entry_length(settings, states);
        const chl_test::Sizes &z = sizes;
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, int64_t(z.low * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, int64_t(z.critical * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE, int64_t(z.buffer * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE, int64_t(z.min_read * L));
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY, int64_t(z.minimum_capacity * L));
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_MAX_GAP_SIZE, 0x200000);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 2);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_SIZE, 64 << 20);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_CACHE_INDEX_MODE, 0);
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE,
                                int64_t(16 * bp_cluster_get_memory_size(settings, states)));
        create_files();
        ASSERT_EQ(disk_test::take(bp_cluster_table_create(statistics, log, pool.c_str())), "");
        ASSERT_EQ(disk_test::take(bp_cluster_body_tree_create_directory(statistics, log, pool.c_str())), "");
        if (workers) extractor = bp_blocklet_extractor_create_c(log, settings);
        ASSERT_EQ(disk_test::take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings,
                                                          nullptr, quarantine, extractor, true)),
                  "");
    }
    void open_view() {
        ASSERT_EQ(disk_test::take(bp_cluster_view_create(&view, log, cache, settings, statistics, states, nullptr)),
                  "");
    }
    void TearDown() override {
        if (view != nullptr) {
            EXPECT_EQ(disk_test::take(bp_cluster_view_flush(view, log)), "");
            EXPECT_EQ(disk_test::take(bp_cluster_view_return_fill_clusters(view, log)), "");
            bp_cluster_view_destroy(view);
        }
        view = nullptr;
        if (cache != nullptr) {
            EXPECT_EQ(disk_test::take(bp_cluster_cache_close(cache, log)), "");
        }
        cache = nullptr;
        if (extractor != nullptr) bp_blocklet_extractor_destroy_c(extractor);
        extractor = nullptr;
        LogFixture::TearDown();
    }
    bp_cluster_t *get(uint32_t n, uint32_t flags) {
        bp_cluster_t *c = nullptr;
        EXPECT_EQ(disk_test::take(bp_cluster_cache_get_cluster_no_budget(cache, log, n, flags, &c)), "");
        return c;
    }

    bp_blocklet_extractor_holder *extractor = nullptr;
    bp_cluster_cache_t *cache = nullptr;
    bp_cluster_view_t *view = nullptr;
};

}  // namespace cache_test
