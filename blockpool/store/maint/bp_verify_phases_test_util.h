// Test support for the reference-count, index and statistics phases: the
// verification pool fixture with clusters of chosen counts, slot flags and
// index entries, BLOBs with chosen reference counts, flags and cluster
// ranges, and reads of slot counts, slot flags, index entries and the flags
// of every instance of a tag.
#pragma once

#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/maint/bp_verify_test_util.h"

namespace verify_test {

constexpr uint32_t SLOTS = 6;

// Flips the first byte of every copy of the 8 bytes in the files under dir.
inline int flip_everywhere(const std::string &dir, const std::vector<uint8_t> &bytes) {
    int flipped = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        bool changed = false;
        for (size_t i = 0; i + bytes.size() <= data.size(); i++) {
            if (memcmp(data.data() + i, bytes.data(), bytes.size()) != 0) continue;
            data[i] = char(data[i] ^ 0x5A);
            changed = true;
            flipped++;
        }
        if (changed) {
            std::ofstream out(e.path(), std::ios::binary | std::ios::trunc);
            out.write(data.data(), std::streamsize(data.size()));
        }
    }
    return flipped;
}

class PhaseFixture : public PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        // The pool's own files (statistics, states) go to admin/.
        std::filesystem::create_directories(pool + "/admin");
        blobs = pool + "/blobs/";
    }
    // Cluster n: blocklets 0 .. slots - 1, each of count `count` and slot
    // flags `flags`, indexed unless told.
    void fill_cluster(uint32_t n, uint32_t count, uint32_t slots = SLOTS, uint32_t flags = 0, bool with_index = true) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < slots; i++) {
            std::vector<uint8_t> d = data_of(n, i);
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), flags, count, log));
            if (with_index) index_add(n, h);
        }
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({n});
    }
    void index_delete(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        EXPECT_OK(bp_index_delete_entry(index, log, &lock, bp_cycle_lock_key_of(h.data()), n));
        bp_index_unlock(index, log, &lock);
    }
    uint32_t cycle_of(const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        uint32_t n = bp_cycle_lock_get_cycle_number(&lock);
        bp_index_unlock(index, log, &lock);
        return n;
    }
    bool indexed(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        EXPECT_OK(bp_index_lookup(index, log, &lock, nullptr, h.data(), cache_test::accept_cluster, &n, &found, &got));
        bp_index_unlock(index, log, &lock);
        return found;
    }
    // Sets the stored count of blocklet i of cluster n.
    void set_count(uint32_t n, uint32_t i, uint32_t count) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        ASSERT_GE(s, 0);
        bp_cluster_set_reference_count(c, log, nullptr, uint32_t(s), count, nullptr);
        bp_cluster_set_modified(c, 0x02);
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({n});
    }
    // Slot counts of cluster n by blocklet i; -1 for one it does not hold
    // (found by hash key: a placeholder may know no more of its hash).
    std::vector<int64_t> counts(uint32_t n, uint32_t slots = SLOTS) {
        std::vector<int64_t> out;
        bp_cluster_t *c = get(n, 0);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return out;
        for (uint32_t i = 0; i < slots; i++) {
            int64_t s = bp_cluster_find_blocklet_key(c, bp_cycle_lock_key_of(hash(n, i).data()));
            out.push_back(s < 0 ? -1 : int64_t(bp_cluster_get_blocklet_reference_count(c, uint32_t(s))));
        }
        EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return out;
    }
    uint32_t slot_count(uint32_t n) {
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return 0;
        uint32_t k = bp_cluster_get_blocklet_count(c);
        EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return k;
    }
    uint32_t slot_flags(uint32_t n, uint32_t i) {
        bp_cluster_t *c = get(n, 0);
        if (c == nullptr) return 0;
        int64_t s = bp_cluster_find_blocklet_key(c, bp_cycle_lock_key_of(hash(n, i).data()));
        uint32_t f = s < 0 ? 0 : bp_cluster_blocklets_get_flags(bp_cluster_get_blocklets(c), uint32_t(s));
        EXPECT_OK(bp_cluster_cache_put_cluster(cache, c, 0));
        return f;
    }
    // A BLOB of tag t whose rows are blocklets {cluster, i}, with its
    // reference counts, extra flags and recorded cluster range.
    void store_refs(int t, const std::vector<std::pair<uint32_t, uint32_t>> &rows, uint32_t blob_refs = 1,
                    uint32_t blocklet_refs = 1, uint32_t flags = 0, std::pair<uint32_t, uint32_t> range = {0, 0}) {
        bp_blob_t *b = nullptr;
        ASSERT_OK(bp_blob_tree_new_blob(tree, log, 8, false, &b));
        uint64_t offset = 0;
        for (auto [n, i] : rows) {
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_OK(bp_blob_append_blocklet(b, log, offset, n, 0, h.data(), 8, DATA, DATA, 0));
            offset += DATA;
        }
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        if (flags != 0) bp_blob_set_flag(b, log, flags, true);
        if (range.first != 0) bp_blob_set_cluster_range(b, log, range.second - range.first + 1, range.first, range.second);
        bp_blob_set_reference_counts(b, log, blob_refs, blocklet_refs);
        ASSERT_OK(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log));
        bp_blob_destroy(b, log);
    }
    // The flags of every live instance of tag t, in tree order.
    std::vector<uint32_t> instance_flags(int t) {
        std::vector<uint32_t> out;
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_tree_iterator_t *it =
            bp_blob_tree_iterator_create_tag(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
        for (;;) {
            bp_blob_t *b = nullptr;
            EXPECT_OK(bp_blob_tree_iterator_next(it, log, &b));
            if (b == nullptr) break;
            out.push_back(bp_blob_get_flags(b));
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }

    std::string blobs;
};

}  // namespace verify_test
