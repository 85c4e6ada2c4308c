// Test support for the stores of new BLOBs: a disk-backed pool (cluster
// cache and view, Memory-mode blocklet index, BLOB tree, Blockpool object)
// with the store context over it, blocklets made from bytes, and readers of
// what a stored BLOB holds: its rows, its bytes rebuilt from the clusters,
// the slot counts of its blocklets.
#pragma once

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_store_parsed.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_body.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/disk/disk_test_util.h"

namespace store_test {

using disk_test::take;

// One row of a stored BLOB.
struct Row {
    uint64_t offset;
    uint32_t cluster;
    // Used only when flags has BP_BLOB_ROW_PATTERN; bytes_of_tag then repeats it and leaves
    // cluster and hash alone.
    uint32_t pattern;
    uint32_t length;
    // Room the row takes in the BLOB, 0 for metadata; bytes_of_tag tells metadata rows by this and
    // not by a flag.
    uint32_t unfiltered;
    uint32_t flags;
    std::vector<uint8_t> hash;
};

// A test calls store to write a BLOB through context, then reads it back by another route: query
// for presence, rows_of for the row list, bytes_of_tag for the content, slot_count and copies for
// the references held in the clusters. close_all followed by open_all drops the components and
// reads the same files again, while bp itself lives on from SetUp to TearDown.
class PoolFixture : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(false);
        open_view();
        open_memory_index(&index);
        // The tree's files are made here once; open_tree only opens them, so open_all can use it
        // over files that already hold BLOBs.
        std::string blobs = pool + "/blobs/";
        ASSERT_EQ(take(bp_blob_tree_create(blobs.c_str(), 1, settings, states, log, statistics)), "");
        open_tree();
        bp = bp_blockpool_create(pool.c_str());
        // bp comes with settings of its own. They are kept aside while it works with the
        // fixture's, and TearDown puts them back.
        own_settings = bp->settings;
        bp->settings = settings;
        bp->states = states;
        bp->statistics = statistics;
        // The width has to match the settings just swapped in, so it is derived from them again.
        bp->hash_width = bp_settings_get_hash_width(settings);
        context = bp_delete_context_t{};
        context.blockpool = bp;
        context.tree = tree;
        context.index = index;
        context.view = view;
    }
    // The tests for null let this run after close_all, when tree and index are already gone.
    void TearDown() override {
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        if (index != nullptr) {
            EXPECT_EQ(take(bp_index_close(index, log)), "");
        }
        // The pool gets its own settings back and loses the borrowed states and statistics before
        // the destroy, so that call meets none of the fixture's objects.
        bp->settings = own_settings;
        bp->states = nullptr;
        bp->statistics = nullptr;
        bp_blockpool_destroy(bp);
        CacheFixture::TearDown();
    }
    // Closes every component, leaving only the files on disk.
    void close_all() {
        if (view != nullptr) {
            EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
            EXPECT_EQ(take(bp_cluster_view_return_fill_clusters(view, log)), "");
            bp_cluster_view_destroy(view);
        }
        view = nullptr;
        if (cache != nullptr) {
            EXPECT_EQ(take(bp_cluster_cache_close(cache, log)), "");
        }
        cache = nullptr;
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        tree = nullptr;
        if (index != nullptr) {
            EXPECT_EQ(take(bp_index_close(index, log)), "");
        }
        index = nullptr;
    }
    // Opens them again over the files (a process that starts afresh).
    void open_all() {
        ASSERT_EQ(take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                               quarantine, nullptr, true)),
                  "");
        open_view();
        ASSERT_EQ(take(bp_index_create(&index, statistics, states, pool + "/index/", settings, BP_INDEX_CACHE_MEMORY)),
                  "");
        bool created = false;
        ASSERT_EQ(take(bp_index_open(index, log, 4 * bp_cycle_size(settings), &created)), "");
        open_tree();
        // context holds copies of the pointers, and the ones from before close_all are dead; bp
        // stays the same and needs no update.
        context.tree = tree;
        context.index = index;
        context.view = view;
    }
    // Needs the files that SetUp created, and any earlier tree shut down, since tree is replaced.
    void open_tree() {
        std::string blobs = pool + "/blobs/";
        ASSERT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, blobs.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
    }

    // A blocklet over data (not owned), hashed with the pool's function.
    bp_parsed_blocklet blocklet(const std::vector<uint8_t> &data, uint32_t flags = 0) {
        const std::vector<uint8_t> hash = digest(data);
        bp_parsed_blocklet b{};
        const bool meta = flags & BP_PARSED_BLOCKLET_META_DATA;
        bp_parsed_blocklet_initialise(&b, data.data(), data.size(), 0, data.size(), meta ? 0 : data.size(), flags, 0,
                                      0, hash.data(), width());
        return b;
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(bp_blob_tree_get_tag_width(tree));
        // Bytes wrap at 256: n = 1 gives 31, 32, 33 and so on. Since 31 is odd, numbers from 0 to
        // 255 give different tags, but 257 gives the same tag as 1.
        for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    // Stores the blocks as one BLOB of tag n; "" or the error text.
    std::string store(int n, const std::vector<std::vector<uint8_t>> &blocks, bp_store_options_t options = {},
                      bp_store_parsed_counts_t *counts = nullptr, int32_t *code = nullptr) {
        bp_store_parsed_t *s = nullptr;
        std::string t = take(bp_store_parsed_create(&context, &options, nullptr, log, &s), code);
        // A failed create returns at once, before anything uses s.
        if (!t.empty()) return t;
        for (const auto &d : blocks) {
            bp_parsed_blocklet b = blocklet(d);
            t = take(bp_store_parsed_data(s, log, &b), code);
            // The first refused block ends the feeding and skips the finish; its error text is
            // what the caller gets.
            if (!t.empty()) break;
        }
        if (t.empty()) {
            // Taken before the finish, and only if every block was accepted; otherwise counts is
            // left as the caller passed it.
            if (counts != nullptr) bp_store_parsed_get_counts(s, counts);
            std::vector<uint8_t> tag = tag_of(n);
            t = take(bp_store_parsed_finish(s, log, tag.data()), code);
        }
        // A store that did not reach its end must be cancelled before the destroy. This take is
        // not given code, so the code of the failed step survives.
        if (!bp_store_parsed_is_done(s)) {
            EXPECT_EQ(take(bp_store_parsed_cancel(s, log)), "");
        }
        bp_store_parsed_destroy(s, log);
        return t;
    }
    // "found/sum" of tag n, or "absent".
    std::string query(int n) {
        std::vector<uint8_t> tag = tag_of(n);
        return query_tag(tag.data());
    }
    std::string query_tag(const uint8_t *tag) {
        bool found = false;
        uint32_t sum = 0;
        EXPECT_EQ(take(bp_blob_tree_query_blob(tree, tag, BP_BLOB_LOCK_UNLOCKED, &found, &sum, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr)),
                  "");
        return found ? "found/" + std::to_string(sum) : "absent";
    }
    // Empty both for a missing BLOB and for one without rows; query_tag tells them apart. For a
    // missing BLOB flags is not written.
    std::vector<Row> rows_of_tag(const uint8_t *tag, uint32_t *flags = nullptr) {
        std::vector<Row> out;
        bp_blob_t *b = nullptr;
        bool skipped = false;
        EXPECT_EQ(take(bp_blob_tree_find_blob(tree, tag, BP_BLOB_LOCK_READ, false,
                                              bp_blob_tree_completeness::complete, log, &skipped, &b)),
                  "");
        if (b == nullptr) return out;
        if (flags != nullptr) *flags = bp_blob_get_flags(b);
        // One row object serves all indexes, so each row's values and hash are copied out before
        // the next read. It is destroyed before the BLOB it was made from, and the BLOB is
        // destroyed last.
        bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
        for (uint64_t i = 0; i < bp_blob_get_blocklet_count(b); i++) {
            EXPECT_EQ(take(bp_blob_get_blocklet(b, i, log, r)), "");
            Row row{bp_blob_blocklet_get_offset(r),  bp_blob_blocklet_get_cluster(r),
                    bp_blob_blocklet_get_pattern(r), bp_blob_blocklet_get_length(r),
                    bp_blob_blocklet_get_unfiltered_length(r), bp_blob_blocklet_get_flags(r), {}};
            row.hash.resize(bp_blob_blocklet_get_hash_width(r));
            bp_blob_blocklet_get_hash(r, row.hash.data(), row.hash.size());
            out.push_back(row);
        }
        bp_blob_blocklet_destroy(r);
        bp_blob_destroy(b, log);
        return out;
    }
    std::vector<Row> rows_of(int n) {
        std::vector<uint8_t> tag = tag_of(n);
        return rows_of_tag(tag.data());
    }
    // The bytes of a stored blocklet, read from its cluster; empty when the
    // cluster does not hold it.
    std::vector<uint8_t> data_of(uint32_t cluster, const std::vector<uint8_t> &hash) {
        bp_cluster_t *c = get(cluster, BP_CLUSTER_GET_COMPLETE);
        if (c == nullptr) return {};
        std::vector<uint8_t> out;
        const int64_t slot = bp_cluster_find_blocklet(c, hash.data());
        if (slot >= 0) {
            out.resize(bp_cluster_blocklets_get_data_length(bp_cluster_get_blocklets(c), uint32_t(slot)) + 4);
            bp_cluster_context_t *cc = bp_cluster_context_create(settings);
            uint32_t length = 0;
            EXPECT_EQ(take(bp_cluster_get_blocklet_data(c, log, cc, uint32_t(slot), out.data(), out.size(), &length)),
                      "");
            bp_cluster_context_destroy(cc);
            // The buffer was sized from the slot's data length with room to spare; it is cut to
            // the length actually delivered.
            out.resize(length);
        }
        // Reached whether or not the hash was found, so every cluster that get returned goes back
        // to the cache.
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return out;
    }
    // The BLOB's bytes rebuilt from its rows (patterns and holes as their
    // 32-bit pattern repeated); metadata rows are skipped.
    std::vector<uint8_t> bytes_of_tag(const uint8_t *tag) {
        std::vector<uint8_t> out;
        for (const Row &r : rows_of_tag(tag)) {
            if (r.unfiltered == 0) continue;
            std::vector<uint8_t> d;
            if (r.flags & BP_BLOB_ROW_PATTERN) {
                // Lowest byte first: pattern 0x04030201 with length 6 gives 01 02 03 04 01 02.
                for (uint32_t i = 0; i < r.length; i++) d.push_back(uint8_t(r.pattern >> (8 * (i % 4))));
            } else {
                d = data_of(r.cluster, r.hash);
            }
            // This also catches a cluster that no longer holds the blocklet, as data_of then
            // returns no bytes.
            EXPECT_EQ(d.size(), r.unfiltered) << "row at " << r.offset;
            // Grows to the highest end seen, so rows may come in any order. A range that no row
            // covers reads as zeros and raises no failure here.
            if (out.size() < r.offset + d.size()) out.resize(r.offset + d.size());
            std::copy(d.begin(), d.end(), out.begin() + int64_t(r.offset));
        }
        return out;
    }
    // Reference count of the stored copy of hash in cluster n (-1: absent).
    int64_t slot_count(uint32_t n, const std::vector<uint8_t> &hash, uint32_t *flags = nullptr) {
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return -1;
        const int64_t s = bp_cluster_find_blocklet(c, hash.data());
        int64_t count = s < 0 ? -1 : int64_t(bp_cluster_get_blocklet_reference_count(c, uint32_t(s)));
        if (s >= 0 && flags != nullptr) *flags = bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), uint32_t(s));
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return count;
    }
    // Every stored copy of hash: cluster -> reference count.
    std::map<uint32_t, int64_t> copies(const std::vector<uint8_t> &hash) {
        std::map<uint32_t, int64_t> out;
        EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
        const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
        // Cluster numbers are tried from 1 up to and including the highest. Numbers without a
        // cluster give -1 and are left out, while a copy with count 0 stays in the map.
        for (uint32_t n = 1; n <= highest; n++) {
            int64_t k = slot_count(n, hash);
            if (k >= 0) out[n] = k;
        }
        return out;
    }

    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *bp = nullptr;
    bp_settings_t *own_settings = nullptr;
    bp_delete_context_t context{};
};

}  // namespace store_test
