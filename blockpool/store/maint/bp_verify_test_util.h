// Test support for the verification passes: a small disk-backed pool (the
// cluster cache with its view, a Memory-mode blocklet index, a BLOB tree of
// one sub-tree and a Blockpool record over the fixture's settings, states
// and statistics), a verify context over it, clusters of known blocklets
// with index entries, BLOBs whose rows name them, and damage made on disk:
// body bytes flipped or cut off, header log entries overwritten.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_body_tree_path.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/store/cluster/bp_cluster_header.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "blockpool/store/maint/bp_verify.h"

namespace verify_test {

using disk_test::take;

constexpr uint32_t DATA = 3000;

class PoolFixture : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(false);
        open_view();
        open_memory_index(&index);
        std::string blobs = pool + "/blobs/";
        ASSERT_OK(bp_blob_tree_create(blobs.c_str(), 1, settings, states, log, statistics));
        open_tree();
        bp = bp_blockpool_create(pool.c_str());
        own_settings = bp->settings;
        bp->settings = settings;
        bp->states = states;
        bp->statistics = statistics;
        refresh_context();
    }
    void TearDown() override {
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        tree = nullptr;
        if (index != nullptr) {
            EXPECT_OK(bp_index_close(index, log));
        }
        index = nullptr;
        if (bp != nullptr) {
            bp->settings = own_settings;
            bp->states = nullptr;
            bp->statistics = nullptr;
            bp_blockpool_destroy(bp);
        }
        bp = nullptr;
        CacheFixture::TearDown();
    }
    void open_tree() {
        std::string blobs = pool + "/blobs/";
        ASSERT_OK(bp_blob_tree_open(&tree, nullptr, false, log, blobs.c_str(), settings, statistics, states, 8));
        ASSERT_OK(bp_blob_tree_start(tree));
    }
    void refresh_context() {
        context = bp_verify_context_t{bp, tree, index, view, nullptr, nullptr, nullptr, nullptr};
    }

    // Blocklet i of cluster n: its data and hash.
    static std::vector<uint8_t> data_of(uint32_t n, uint32_t i) { return cluster_test::noise(DATA, n * 100 + i); }
    std::vector<uint8_t> hash(uint32_t n, uint32_t i) { return digest(data_of(n, i)); }
    static uint64_t key_of(const std::vector<uint8_t> &h) {
        uint64_t k = 0;
        memcpy(&k, h.data(), 8);
        return k;
    }

    // Cluster n holds blocklets 0 .. slots - 1 with count references each,
    // every one indexed, written and out of the cache.
    void store_cluster(uint32_t n, uint32_t slots, uint32_t count = 1) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < slots; i++) {
            std::vector<uint8_t> d = data_of(n, i);
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), 0, count, log));
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        // Indexed once checked in: a cycle lock comes before a cluster.
        for (uint32_t i = 0; i < slots; i++) index_add(n, hash(n, i));
        settle({n});
    }
    void index_add(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        EXPECT_OK(bp_index_add_entry(index, log, &lock, n, h.data()));
        bp_index_unlock(index, log, &lock);
    }
    void settle(const std::vector<uint32_t> &clusters) {
        ASSERT_OK(bp_cluster_cache_flush_clusters(cache, log, clusters));
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
    }
    // The slot record of blocklet i in cluster n (flags ~0 when absent).
    bp_cluster_blocklet_t slot_of(uint32_t n, uint32_t i) {
        bp_cluster_blocklet_t r{};
        r.flags = ~0u;
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return r;
        const int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        if (s >= 0) bp_cluster_get_blocklet(c, uint32_t(s), &r);
        EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return r;
    }

    std::vector<uint8_t> tag_of(int t) {
        std::vector<uint8_t> out(bp_blob_tree_get_tag_width(tree));
        for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(t * 31 + int(i));
        return out;
    }
    // A BLOB of tag t whose rows are blocklets {cluster, i}; cluster 0 rows
    // are pattern blocklets. Its rows keep 8-byte hash keys, or the full
    // hashes when `full`.
    void store_blob(int t, const std::vector<std::pair<uint32_t, uint32_t>> &rows, bool full = false) {
        const uint64_t row_width = full ? width() : 8;
        bp_blob_t *b = nullptr;
        ASSERT_OK(bp_blob_tree_new_blob(tree, log, row_width, full, &b));
        uint64_t offset = 0;
        for (auto [n, i] : rows) {
            std::vector<uint8_t> h = n == 0 ? std::vector<uint8_t>(width(), 0) : hash(n, i);
            ASSERT_OK(bp_blob_append_blocklet(b, log, offset, n, n == 0 ? i : 0, h.data(), row_width, DATA, DATA,
                                              n == 0 ? uint32_t(BP_BLOB_ROW_PATTERN) : 0u));
            offset += DATA;
        }
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_reference_counts(b, log, 1, 1);
        ASSERT_OK(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log));
        bp_blob_destroy(b, log);
    }
    // The flags of the first instance of tag t (~0 when none).
    uint32_t blob_flags(int t) {
        std::vector<uint8_t> tag = tag_of(t);
        bool found = false;
        uint32_t flags = ~0u;
        EXPECT_OK(bp_blob_tree_query_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, &found, nullptr, nullptr, &flags,
                                          nullptr, nullptr, nullptr, nullptr));
        return found ? flags : ~0u;
    }

    // The body file of cluster n.
    std::string body_file(uint32_t n) {
        return bp::ClusterBodyTreePath(pool, statistics, settings).file_path(n, false);
    }
    // Overwrites bytes of blocklet i's stored data in cluster n's body file
    // (the header still calls the slot sound).
    void flip_body(uint32_t n, uint32_t i) {
        const bp_cluster_blocklet_t r = slot_of(n, i);
        ASSERT_NE(r.flags, ~0u);
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
        const int fd = ::open(body_file(n).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << body_file(n);
        uint8_t byte = 0;
        ASSERT_EQ(pread(fd, &byte, 1, off_t(r.offset) + 100), 1);
        byte ^= 0x5A;
        ASSERT_EQ(pwrite(fd, &byte, 1, off_t(r.offset) + 100), 1);
        ::close(fd);
    }
    // Flips a byte of the serialised header in cluster n's newest header
    // log entry.
    void damage_header(uint32_t n) {
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
        std::string text;
        ASSERT_OK(bp_cluster_header_log_get_entry_location(bp_cluster_cache_get_header_log(cache), n, &text));
        const size_t k = text.rfind(" offset ");
        ASSERT_NE(k, std::string::npos) << text;
        const std::string file = text.substr(0, k);
        const off_t at = off_t(std::stoull(text.substr(k + 8))) + 64 + 40;
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << file;
        uint8_t byte = 0;
        ASSERT_EQ(pread(fd, &byte, 1, at), 1);
        byte ^= 0x24;
        ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
        ::close(fd);
    }
    // Cuts cluster n's body file to length bytes.
    void truncate_body(uint32_t n, off_t length) {
        ASSERT_OK(bp_cluster_cache_empty(cache, log));
        ASSERT_EQ(::truncate(body_file(n).c_str(), length), 0) << body_file(n);
    }

    // Closes every component, leaving only the files on disk.
    void close_all() {
        if (view != nullptr) {
            EXPECT_OK(bp_cluster_view_flush(view, log));
            EXPECT_OK(bp_cluster_view_return_fill_clusters(view, log));
            bp_cluster_view_destroy(view);
        }
        view = nullptr;
        if (cache != nullptr) {
            EXPECT_OK(bp_cluster_cache_close(cache, log));
        }
        cache = nullptr;
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        tree = nullptr;
        if (index != nullptr) {
            EXPECT_OK(bp_index_close(index, log));
        }
        index = nullptr;
    }
    // Opens every component over the files on disk.
    void open_all() {
        ASSERT_OK(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr, quarantine,
                                          nullptr, true));
        open_view();
        ASSERT_OK(bp_index_create(&index, statistics, states, pool + "/index/", settings, BP_INDEX_CACHE_MEMORY));
        bool created = false;
        ASSERT_OK(bp_index_open(index, log, 4 * bp_cycle_size(settings), &created));
        open_tree();
        refresh_context();
    }

    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_settings_t *own_settings = nullptr;
    bp_verify_context_t context{};
};

}  // namespace verify_test
