// BLOB verification over a disk-backed pool: a table of BLOB lists (sound,
// naming a missing blocklet, a blocklet marked corrupt, a cluster beyond the
// pool, only pattern blocklets) under the plain, fast and body-checking
// modes with the error, the internal reference and the "Possibly Corrupt"
// mark, which a clean re-check clears; a long list over several reads and
// batches reported at the first row of each damaged blocklet; a BLOB
// written out of offset order with every row checked; tags with several instances; the
// walk over all BLOBs with its status, analysis-pool refusal and
// cancellation.
#include "blockpool/store/maint/bp_verify_blobs.h"

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_cluster_table.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/maint/bp_verify_test_util.h"
#include "common/runtime/ml_observe.h"

namespace {

using disk_test::take;
using verify_test::DATA;

constexpr uint32_t SLOTS = 4;
constexpr uint32_t PLAIN_MODE = 0x7C21923D;

class VerifyBlobs : public verify_test::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        for (uint32_t n = 1; n <= 3; n++) store_cluster(n, SLOTS);
    }
    std::string check_tag(int t, bool fast, bool body, int32_t *code) {
        std::vector<uint8_t> tag = tag_of(t);
        std::string e = take(bp_verify_blob_tag(&context, log, tag.data(), nullptr, fast, body), code);
        EXPECT_OK(bp_cluster_view_flush(view, log));
        return e;
    }
    // Marks blocklet i of cluster n corrupt in its header.
    void mark_corrupt(uint32_t n, uint32_t i) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        const int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        ASSERT_GE(s, 0);
        bp_cluster_set_blocklet_flags(c, uint32_t(s), BP_CLUSTER_BLOCKLET_CORRUPT, true);
        bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_HEADER);
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({n});
    }
    // Adds blocklet i of cluster n (made with n's seed) to cluster n.
    void add_blocklet(uint32_t n, uint32_t i) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> d = data_of(n, i), h = hash(n, i);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                            h.data(), 0, 1, log));
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({n});
    }
    void set_table_corrupt(uint32_t n, bool on) {
        ASSERT_OK(bp_cluster_table_set_flags(bp_cluster_cache_get_cluster_table(cache), n, 0x10, on, PLAIN_MODE));
    }
};

TEST_F(VerifyBlobs, BlobListsAreCheckedAgainstTheirClustersAndMarked) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> rows;
        bool fast, body;
        bool table_flag;        // cluster 2 carries the cluster-table corrupt flag
        int32_t code;           // 0 sound
        const char *reference;  // internal reference of the damage
    };
    const Case cases[] = {
        {"sound", {{1, 0}, {2, 1}, {1, 0}, {3, 3}}, false, false, false, 0, nullptr},
        {"sound, body checked", {{1, 0}, {2, 1}, {3, 3}}, false, true, false, 0, nullptr},
        {"missing blocklet", {{1, 0}, {2, 9}, {3, 3}}, false, false, false, 6, "18DE769B"},
        {"missing blocklet, body checked", {{2, 9}}, false, true, false, 6, "18DE769B"},
        {"missing blocklet, fast, table flag clear", {{1, 0}, {2, 9}}, true, false, false, 0, nullptr},
        {"missing blocklet, fast, table flag set", {{1, 0}, {2, 9}}, true, false, true, 6, "18DE769B"},
        {"blocklet marked corrupt", {{3, 2}, {4, 2}}, false, false, false, 6, "03A740B8"},
        {"cluster beyond the pool", {{1, 1}, {40, 1}}, false, false, false, 6, "670A8097"},
        {"pattern blocklets only", {{0, 0x11}, {0, 0}}, false, false, false, 0, nullptr},
    };
    // Cluster 4 is checked by no body check, which would find its data
    // sound and lift the mark.
    store_cluster(4, SLOTS);
    mark_corrupt(4, 2);
    for (int t = 0; t < int(std::size(cases)); t++) store_blob(100 + t, cases[t].rows);
    for (int t = 0; t < int(std::size(cases)); t++) {
        const Case &c = cases[t];
        SCOPED_TRACE(c.name);
        set_table_corrupt(2, c.table_flag);
        clear_lines();
        int32_t code = 0;
        const std::string e = check_tag(100 + t, c.fast, c.body, &code);
        EXPECT_EQ(code, c.code) << e;
        if (c.reference != nullptr) {
            EXPECT_NE(e.find(std::string("Internal reference #") + c.reference + "."), std::string::npos) << e;
            EXPECT_NE(e.find("BLOB or blocklet data is missing or corrupt."), std::string::npos) << e;
            const std::vector<uint8_t> tag = tag_of(100 + t);
            EXPECT_EQ(count_lines("BLOB " + bp_verify_tag_text(tag.data(), tag.size()) + " is corrupt."), 1);
        }
        EXPECT_EQ(blob_flags(100 + t) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, c.code == 0 ? 0u : 1u);
    }
}

TEST_F(VerifyBlobs, ALongListIsReportedAtTheFirstRowOfEachDamagedBlocklet) {
    // Sound rows from all three clusters, out of order and repeated, over
    // several row reads; a blocklet missing from cluster 2 is named at rows
    // 1500 and 2100, one missing from cluster 3 at 1800.
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (uint32_t i = 0; i < 2500; i++) rows.push_back({3 - i % 3, (i * 7) % SLOTS});
    rows[1500] = rows[2100] = {2, 9};
    rows[1800] = {3, 9};
    store_blob(1, rows);
    struct Case {
        const char *name;
        bool fast;
        bool flag_2, flag_3;  // cluster-table corrupt flags
        int64_t buffer;       // VerifyBufferSize_, 0 default (one batch)
        const char *named;    // the damage reported, "" none
    };
    const Case cases[] = {
        {"plain, one batch", false, false, false, 0, "Blocklet 1500 of BLOB"},
        {"plain, batches of about 64", false, false, false, 64 * 32, "Blocklet 1500 of BLOB"},
        {"fast, cluster 2 flagged", true, true, false, 0, "Blocklet 1500 of BLOB"},
        {"fast, cluster 3 flagged", true, false, true, 0, "Blocklet 1800 of BLOB"},
        {"fast, none flagged", true, false, false, 0, ""},
    };
    const int64_t buffer = bp_settings_get_integer(settings, BP_SETTINGS_VERIFY_BUFFER_SIZE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_table_corrupt(2, c.flag_2);
        set_table_corrupt(3, c.flag_3);
        bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BUFFER_SIZE, c.buffer == 0 ? buffer : c.buffer);
        int32_t code = 0;
        const std::string e = check_tag(1, c.fast, false, &code);
        if (*c.named == 0) {
            EXPECT_EQ(code, 0) << e;
            continue;
        }
        EXPECT_EQ(code, BP_ERROR_CORRUPT) << e;
        EXPECT_NE(e.find(c.named), std::string::npos) << e;
        EXPECT_EQ(e.find("Blocklet 2100 "), std::string::npos) << e;
    }
    bp_settings_set_integer(settings, BP_SETTINGS_VERIFY_BUFFER_SIZE, buffer);
    set_table_corrupt(2, false);
    set_table_corrupt(3, false);
}

TEST_F(VerifyBlobs, ABlobWrittenOutOfOffsetOrderHasEveryRowChecked) {
    // Rows stored at descending offsets: stored row i is numbered 3 - i.
    // The one naming a missing blocklet is stored second, numbered 2 (a
    // run copy of the stored rows from number 0's on would pass it by).
    const std::vector<std::pair<uint32_t, uint32_t>> rows = {{1, 0}, {2, 9}, {1, 1}, {3, 2}};
    bp_blob_t *b = nullptr;
    ASSERT_OK(bp_blob_tree_new_blob(tree, log, 8, true, &b));
    for (uint64_t i = 0; i < rows.size(); i++) {
        const std::vector<uint8_t> h = hash(rows[i].first, rows[i].second);
        ASSERT_OK(bp_blob_append_blocklet(b, log, (rows.size() - 1 - i) * DATA, rows[i].first, 0, h.data(), 8, DATA,
                                          DATA, 0));
    }
    const std::vector<uint8_t> tag = tag_of(1);
    bp_blob_set_tag(b, tag.data());
    bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
    bp_blob_set_reference_counts(b, log, 1, 1);
    ASSERT_OK(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log));
    bp_blob_destroy(b, log);
    ASSERT_NE(blob_flags(1) & BP_BLOB_FLAG_NON_LINEAR, 0u);
    int32_t code = 0;
    const std::string e = check_tag(1, false, false, &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT) << e;
    EXPECT_NE(e.find("Blocklet 2 of BLOB"), std::string::npos) << e;
    EXPECT_NE(e.find("is missing from cluster 2."), std::string::npos) << e;
}

TEST_F(VerifyBlobs, ACleanRecheckOfTheClustersClearsPossiblyCorrupt) {
    store_blob(1, {{1, 0}, {2, SLOTS}, {3, 1}});
    int32_t code = 0;
    check_tag(1, false, false, &code);
    EXPECT_EQ(code, BP_ERROR_CORRUPT);
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 1u);
    // A fast check, which does not look into cluster 2, keeps the mark.
    EXPECT_EQ(check_tag(1, true, false, &code), "");
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 1u);
    // The blocklet the list names is back in its cluster.
    add_blocklet(2, SLOTS);
    EXPECT_EQ(check_tag(1, false, false, &code), "");
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

TEST_F(VerifyBlobs, ATagIsGoodWhenOneInstanceIs) {
    // Three instances of one tag (same shape, other rows); one names a
    // missing blocklet.
    store_blob(7, {{1, 0}, {1, 1}});
    store_blob(7, {{2, 0}, {2, 9}});
    store_blob(7, {{3, 0}, {3, 1}});
    const std::vector<uint8_t> tag = tag_of(7);
    const std::string text = bp_verify_tag_text(tag.data(), tag.size());
    bp_statistics_t *computed = bp_statistics_create();
    EXPECT_OK(bp_verify_blob_tag(&context, log, tag.data(), computed, false, false));
    EXPECT_EQ(bp_statistics_get(computed, 5), 3);
    bp_statistics_destroy(computed);
    EXPECT_EQ(count_lines("BLOB " + text + " has 1 corrupt instances out of 3 total."), 1);
    EXPECT_EQ(count_lines("is corrupt."), 0);

    int32_t code = 0;
    const std::string e = check_tag(8, false, false, &code);
    EXPECT_EQ(code, BP_ERROR_BLOB_NOT_FOUND);
    EXPECT_NE(e.find("Internal reference #18F53A20."), std::string::npos) << e;
}

TEST_F(VerifyBlobs, TheWalkOverAllBlobsGoesOnPastDamageAndReportsIt) {
    store_blob(1, {{1, 0}});
    store_blob(2, {{2, 9}});
    store_blob(3, {{3, 0}});
    struct Row {
        bool fast;
        bool analysis;
        bool cancel;
        int32_t code;
        int32_t status;
    };
    ml_observe *observe = nullptr;
    ASSERT_OK(ml_observe_create(&observe));
    context.observe = observe;
    for (const Row &r : {Row{false, false, false, 0, 1}, Row{true, false, false, 0, 0},
                         Row{false, true, false, BP_ERROR_UNSUPPORTED, 0}, Row{true, true, false, 0, 0},
                         Row{false, false, true, BP_ERROR_CANCELLED, 0}}) {
        bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, r.analysis ? 1 : 0);
        ml_observe_set(observe, "Cancel Transaction", r.cancel ? "TRUE" : "FALSE");
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_mode_4(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
        int32_t status = -1, code = 0;
        const std::string e = take(bp_verify_blobs(&context, log, it, nullptr, &status, r.fast), &code);
        bp_blob_tree_iterator_destroy(it);
        EXPECT_EQ(code, r.code) << e;
        if (r.code == 0) {
            EXPECT_EQ(status, r.status);
        }
    }
    bp_settings_set_integer(settings, BP_SETTINGS_POOL_TYPE, 0);
    context.observe = nullptr;
    ml_observe_destroy(observe);
    EXPECT_EQ(blob_flags(1) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
    EXPECT_EQ(blob_flags(2) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 1u);
    EXPECT_EQ(blob_flags(3) & BP_BLOB_FLAG_POSSIBLY_CORRUPT, 0u);
}

}  // namespace
