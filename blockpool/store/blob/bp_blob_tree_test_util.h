// Test support for the BLOB tree: a fixture holding a tree of real
// sub-trees in a temporary directory (opened with an optional work queue),
// with helpers that build, store, find and query BLOBs of numbered tags.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"

namespace blob_test {

class TreeFixture : public Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES, 3);
        width = bp_settings_get_tag_width(settings);
        make("blobs");
    }
    // A new tree of two sub-trees in its own directory, opened and started.
    void make(const std::string &name, uint32_t count = 2) {
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
        bp_states_destroy(states);
        bp_statistics_destroy(statistics);
        statistics = bp_statistics_create();
        states = bp_states_create();
        dir = tmp.dir + "/" + name + "/";
        ASSERT_EQ(take(bp_blob_tree_create(dir.c_str(), count, settings, states, log, statistics)), "");
        reopen();
    }
    void TearDown() override {
        bp_blob_tree_shutdown(tree);
        bp_states_destroy(states);
        bp_statistics_destroy(statistics);
        Fixture::TearDown();
    }
    void reopen() {
        bp_blob_tree_shutdown(tree);
        tree = nullptr;
        ASSERT_EQ(take(bp_blob_tree_open(&tree, queue, false, log, dir.c_str(), settings, statistics, states, 8)),
                  "");
        ASSERT_EQ(take(bp_blob_tree_start(tree)), "");
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(width);
        for (uint64_t i = 0; i < width; i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    // A finished BLOB of tag n in sub-tree `sub` with blocklets (hash seed,
    // length) appended in order, not yet stored.
    bp_blob_t *build(int n, uint32_t sub, const std::vector<std::pair<int, uint32_t>> &rows) {
        bp_blob_t *b = bp_blob_create_new(settings, statistics, log, tree->space, bp_blob_tree_get_sub_tree(tree, sub),
                                          8, false);
        uint64_t offset = 0;
        for (auto [seed, length] : rows) {
            std::vector<uint8_t> h(8, uint8_t(seed));
            EXPECT_EQ(take(bp_blob_append_blocklet(b, log, offset, uint32_t(100 + seed), 0, h.data(), 8, length,
                                                   length, 0x2)),
                      "");
            offset += length;
        }
        std::vector<uint8_t> t = tag_of(n);
        bp_blob_set_tag(b, t.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        return b;
    }
    std::string store(int n, uint32_t sub, const std::vector<std::pair<int, uint32_t>> &rows, bool check = false,
                      const bp_blob_tree_cluster_access_t *access = nullptr, uint32_t references = 1) {
        bp_blob_t *b = build(n, sub, rows);
        if (references != 1) bp_blob_set_reference_counts(b, log, references, references);
        std::string r = take(bp_blob_tree_store_blob(tree, access, check, b, BP_BLOB_LOCK_WRITE, log));
        bp_blob_destroy(b, log);
        return r;
    }
    // "instances/reference sum" of tag n.
    std::string query(int n) {
        std::vector<uint8_t> t = tag_of(n);
        bool found = false;
        uint32_t sum = 0;
        EXPECT_EQ(take(bp_blob_tree_query_blob(tree, t.data(), BP_BLOB_LOCK_UNLOCKED, &found, &sum, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr)),
                  "");
        return std::to_string(found) + "/" + std::to_string(sum);
    }
    // Sub-tree number of the preferred instance of tag n, -1 for none.
    int find(int n, bp_blob_t **out = nullptr) {
        std::vector<uint8_t> t = tag_of(n);
        bool skipped = false;
        bp_blob_t *b = nullptr;
        EXPECT_EQ(take(bp_blob_tree_find_blob(tree, t.data(), BP_BLOB_LOCK_WRITE, false,
                                              bp_blob_tree_completeness::complete, log, &skipped, &b)),
                  "");
        if (b == nullptr) return -1;
        int sub = int(bp_blob_get_sub_tree_id(b));
        if (out != nullptr)
            *out = b;
        else
            bp_blob_destroy(b, log);
        return sub;
    }
    bool logged(const std::string &text) {
        for (const std::string &l : lines_now())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    disk_test::TempDir tmp;
    std::string dir;
    uint64_t width = 0;
    bp_statistics_t *statistics = nullptr;
    bp_states_t *states = nullptr;
    bp_blob_tree_t *tree = nullptr;
    void *queue = nullptr;  // the work queue handed to the tree, if any
};

}  // namespace blob_test
