// Test support for the verification phases: a disk-backed pool of real
// parts (cluster cache and view, a Memory-mode blocklet index, a BLOB tree
// and a pool record over the fixture's settings, states and statistics),
// clusters of noise blocklets with chosen counts, BLOBs whose rows name
// them, reads of slot counts and BLOB flags, and a close and reopen of
// every part over the files on disk.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "blockpool/blob/bp_blob.h"
#include "blockpool/blob/bp_blob_blocklet.h"
#include "blockpool/blob/bp_blob_header.h"
#include "blockpool/blob/bp_blob_tree.h"
#include "blockpool/blob/bp_blob_tree_iterator.h"
#include "blockpool/cluster/bp_cluster_blocklets.h"
#include "blockpool/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/index/bp_cycle_lock.h"
#include "blockpool/index/bp_index.h"
#include "blockpool/maint/bp_verify_references.h"

namespace verify_test {

using disk_test::take;

// Size in bytes of each blocklet, stored in clusters and named in BLOB rows alike. A default
// cluster of six therefore holds 18000 bytes of data.
constexpr uint32_t DATA = 3000;
constexpr uint32_t SLOTS = 6;

class PoolFixture : public cache_test::CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        open_cache(false);
        open_view();
        open_memory_index(&index);
        blobs = pool + "/blobs/";
        // Create lays the tree down on disk, and open and start then bring it into use. open_all()
        // repeats only the last two, because the files exist by then.
        ASSERT_EQ(take(bp_blob_tree_create(blobs.c_str(), 1, settings, states, log, statistics)), "");
        ASSERT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, blobs.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
        // The pool's own files (statistics, states) go to admin/.
        std::filesystem::create_directories(pool + "/admin");
        bp = bp_blockpool_create(pool.c_str());
        // The pool record is lent the fixture's settings, states and statistics. Its own settings
        // are kept here so that TearDown can put them back.
        own_settings = bp->settings;
        bp->settings = settings;
        bp->states = states;
        bp->statistics = statistics;
        context = {bp, tree, index, view, nullptr};
    }
    void TearDown() override {
        // Each part is tested for null, because SetUp may have stopped at a failed ASSERT or a
        // test may have ended after close_all().
        if (tree != nullptr) bp_blob_tree_shutdown(tree);
        tree = nullptr;
        if (index != nullptr) {
            EXPECT_EQ(take(bp_index_close(index, log)), "");
        }
        index = nullptr;
        if (bp != nullptr) {
            // Undoes the loan before the record is destroyed, so that it goes with its own
            // settings and without the objects that belong to CacheFixture.
            bp->settings = own_settings;
            bp->states = nullptr;
            bp->statistics = nullptr;
            bp_blockpool_destroy(bp);
        }
        bp = nullptr;
        CacheFixture::TearDown();
    }

    // The seed is made from cluster and blocklet number, so data and hash can be worked out again
    // at any time without a table. Keep i below 100: cluster 1 with i = 100 and cluster 2 with i =
    // 0 would both give seed 200.
    static std::vector<uint8_t> data_of(uint32_t n, uint32_t i) { return cluster_test::noise(DATA, n * 100 + i); }
    std::vector<uint8_t> hash(uint32_t n, uint32_t i) { return digest(data_of(n, i)); }
    // Cluster n: blocklets 0 .. slots - 1, each of count `count` and slot
    // flags `flags`, indexed unless told.
    void store_cluster(uint32_t n, uint32_t count, uint32_t slots = SLOTS, uint32_t flags = 0, bool indexed = true) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < slots; i++) {
            std::vector<uint8_t> d = data_of(n, i);
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), flags, count, log));
            // Without the entry the blocklet is in the cluster but unknown to the index, a
            // mismatch that a test can ask for.
            if (indexed) index_add(n, h);
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        settle({n});
    }
    void index_add(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        // The lock is taken for this hash and held across the change. The other index helpers
        // follow the same lock, act, unlock pattern.
        bp_index_lock_blocklet(index, log, &lock, h.data());
        EXPECT_EQ(take(bp_index_add_entry(index, log, &lock, n, h.data())), "");
        bp_index_unlock(index, log, &lock);
    }
    void index_delete(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        // An entry is named by the hash's key and its cluster number, so the same hash under
        // another cluster is not the one meant.
        EXPECT_EQ(take(bp_index_delete_entry(index, log, &lock, bp_cycle_lock_key_of(h.data()), n)), "");
        bp_index_unlock(index, log, &lock);
    }
    uint32_t cycle_of(const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        // The lock itself knows the cycle its hash falls in, so the number is read from it while
        // it is held.
        uint32_t n = bp_cycle_lock_get_cycle_number(&lock);
        bp_index_unlock(index, log, &lock);
        return n;
    }
    uint32_t slot_flags(uint32_t n, uint32_t i) {
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return 0;
        int64_t s = bp_cluster_find_blocklet_key(c, bp_cycle_lock_key_of(hash(n, i).data()));
        // A blocklet that is not found gives 0, as does a missing cluster, so the result alone
        // does not tell these from a slot without flags.
        uint32_t f = s < 0 ? 0 : bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), uint32_t(s));
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return f;
    }
    bool indexed(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        // The cluster number goes to accept_cluster as its context, so the question is whether the
        // index leads to cluster n, not merely whether it knows the hash.
        EXPECT_EQ(take(bp_index_lookup(index, log, &lock, nullptr, h.data(), cache_test::accept_cluster, &n, &found,
                                       &got)),
                  "");
        bp_index_unlock(index, log, &lock);
        return found;
    }
    void settle(const std::vector<uint32_t> &clusters) {
        // Flushes first and empties the cache second, so the changes are in the files before the
        // cached copies go and the next get() reads from disk.
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, clusters)), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    // Sets the stored count of blocklet i of cluster n.
    void set_count(uint32_t n, uint32_t i, uint32_t count) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        ASSERT_GE(s, 0);
        // Changes the stored count alone. BLOB rows and the index stay as they are, which lets a
        // test make a count disagree with the references to it.
        bp_cluster_set_reference_count(c, log, nullptr, uint32_t(s), count, nullptr);
        bp_cluster_set_modified(c, 0x02);
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        settle({n});
    }
    // Slot counts of cluster n by blocklet i; -1 for one it does not hold
    // (found by hash key: a placeholder may know no more of its hash).
    std::vector<int64_t> counts(uint32_t n, uint32_t slots = SLOTS) {
        std::vector<int64_t> out;
        bp_cluster_t *c = get(n, 0);
        // ASSERT macros need a function that returns void, so the helpers that return a value
        // record the failure with EXPECT and then leave by hand.
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return out;
        for (uint32_t i = 0; i < slots; i++) {
            int64_t s = bp_cluster_find_blocklet_key(c, bp_cycle_lock_key_of(hash(n, i).data()));
            // The wider signed type keeps -1 apart from every possible count, even 4294967295.
            out.push_back(s < 0 ? -1 : int64_t(bp_cluster_get_blocklet_reference_count(c, uint32_t(s))));
        }
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return out;
    }
    uint32_t slot_count(uint32_t n) {
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return 0;
        uint32_t k = bp_cluster_get_blocklet_count(c);
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return k;
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(bp_blob_tree_get_tag_width(tree));
        // The bytes count up from n * 31 and wrap at 256, so tag 2 starts 62, 63, 64. Since 31 is
        // odd, the first byte differs for any two n within a span of 256.
        for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    // A BLOB of tag t whose rows are blocklets {cluster, i}.
    void store_blob(int t, const std::vector<std::pair<uint32_t, uint32_t>> &rows, uint32_t blob_refs = 1,
                    uint32_t blocklet_refs = 1, uint32_t flags = 0, std::pair<uint32_t, uint32_t> range = {0, 0}) {
        bp_blob_t *b = nullptr;
        ASSERT_EQ(take(bp_blob_tree_new_blob(tree, log, 8, false, &b)), "");
        uint64_t offset = 0;
        for (auto [n, i] : rows) {
            // The hash is computed from the pair and not looked up in the cluster, so a row can
            // name a blocklet that no cluster holds.
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_EQ(take(bp_blob_append_blocklet(b, log, offset, n, 0, h.data(), 8, DATA, DATA, 0)), "");
            // Rows follow each other without gaps: the third one starts at byte 6000.
            offset += DATA;
        }
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        // Comes after the partial flag is cleared, so a caller who passes that flag gets it back.
        if (flags != 0) bp_blob_set_flag(b, log, flags, true);
        // The range includes both ends, so {3, 7} is given as 5 clusters. A first number of 0
        // means that no range is set.
        if (range.first != 0) bp_blob_set_cluster_range(b, log, range.second - range.first + 1, range.first, range.second);
        // Both counts are stored as given and not derived from the rows, so they can be wrong on
        // purpose.
        bp_blob_set_reference_counts(b, log, blob_refs, blocklet_refs);
        ASSERT_EQ(take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log)), "");
        bp_blob_destroy(b, log);
    }
    // The flags of the instances of tag t (every live one, in tree order).
    std::vector<uint32_t> blob_flags(int t) {
        std::vector<uint32_t> out;
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_tree_iterator_t *it =
            bp_blob_tree_iterator_create_tag(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
        for (;;) {
            bp_blob_t *b = nullptr;
            // On the end of the tag's instances the pointer stays null and the loop stops. Each
            // BLOB handed out is destroyed here once its flags are copied.
            EXPECT_EQ(take(bp_blob_tree_iterator_next(it, log, &b)), "");
            if (b == nullptr) break;
            out.push_back(bp_blob_get_flags(b));
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }

    // Closes and reopens every part over the files on disk.
    void close_all() {
        if (view != nullptr) {
            // The view goes before the cache: it writes out what it holds and gives back its fill
            // clusters while the cache is still there to take them.
            EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
            EXPECT_EQ(take(bp_cluster_view_return_fill_clusters(view, log)), "");
            bp_cluster_view_destroy(view);
        }
        // Cleared pointers let TearDown and a second close_all() pass over parts that are already
        // closed. The context keeps its old pointers until open_all(), so it must not be used in
        // between.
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
    void open_all() {
        ASSERT_EQ(take(bp_cluster_cache_create(&cache, log, statistics, states, pool.c_str(), settings, nullptr,
                                               quarantine, nullptr, true)),
                  "");
        open_view();
        ASSERT_EQ(take(bp_index_create(&index, statistics, states, pool + "/index/", settings, BP_INDEX_CACHE_MEMORY)),
                  "");
        bool created = false;
        ASSERT_EQ(take(bp_index_open(index, log, 4 * bp_cycle_size(settings), &created)), "");
        ASSERT_EQ(take(bp_blob_tree_open(&tree, nullptr, false, log, blobs.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
        // The parts have new addresses after reopening, so the context is built again. A copy of
        // it taken earlier still points at the closed parts.
        context = {bp, tree, index, view, nullptr};
    }

    std::string blobs;
    bp_index *index = nullptr;
    bp_blob_tree_t *tree = nullptr;
    bp_blockpool_t *bp = nullptr;
    // The settings that the pool record was created with, held here while the fixture's are in
    // their place.
    bp_settings_t *own_settings = nullptr;
    bp_verify_phase_context_t context{};
};

}  // namespace verify_test
