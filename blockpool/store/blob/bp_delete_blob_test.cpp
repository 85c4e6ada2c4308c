// Deleting BLOBs on a disk-backed pool (real BLOB tree, cluster cache and
// view, blocklet index): deleting some references keeps every slot count,
// deleting the rest releases them, compacts the clusters that reached zero
// and drops their index entries; bad amounts, busy and unknown tags; the
// duplicate copy dropped at the deduplicate threshold; a release cut short
// by termination, or stopped by a full disk, leaving a "Cancelled" remnant
// of exactly the unreleased rows (kept by the tree while there is no room
// for it), which a resume releases; that resume killed anywhere gives back
// no reference twice; a release whose counts may never be written records
// the clusters it changes for a recount; a BLOB found corrupt whose mark
// cannot be stored is left as stored.
#include "blockpool/store/blob/bp_delete_blob.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/blob/bp_remnant_clusters.h"
#include "blockpool/store/blob/bp_store_test_util.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/store/cluster/bp_cluster_cache_test_util.h"
#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle_lock.h"
#include "blockpool/store/index/bp_index.h"
#include "common/disk/ml_array_file.h"

namespace {

using disk_test::take;

constexpr uint32_t DATA = 3000;
constexpr uint32_t SLOTS = 6;

class Delete : public store_test::PoolFixture {
protected:
    static std::vector<uint8_t> data_of(uint32_t n, uint32_t i) { return cluster_test::noise(DATA, n * 100 + i); }
    std::vector<uint8_t> hash(uint32_t n, uint32_t i) { return digest(data_of(n, i)); }
    // Cluster n: SLOTS blocklets of count `count` each, every one indexed
    // (once the cluster is checked in: a cycle lock comes before a cluster).
    void store_cluster(uint32_t n, uint32_t count, uint32_t flags = 0, uint32_t slots = SLOTS) {
        bp_cluster_t *c = get(n, 0);
        ASSERT_NE(c, nullptr);
        for (uint32_t i = 0; i < slots; i++) {
            std::vector<uint8_t> d = data_of(n, i);
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                                h.data(), flags, count, log));
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
        for (uint32_t i = 0; i < slots; i++) index_add(n, hash(n, i));
        settle({n});
    }
    void index_add(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        EXPECT_EQ(take(bp_index_add_entry(index, log, &lock, n, h.data())), "");
        bp_index_unlock(index, log, &lock);
    }
    void settle(const std::vector<uint32_t> &clusters) {
        ASSERT_EQ(take(bp_cluster_cache_flush_clusters(cache, log, clusters)), "");
        ASSERT_EQ(take(bp_cluster_cache_empty(cache, log)), "");
    }
    bool indexed(uint32_t n, const std::vector<uint8_t> &h) {
        bp_cycle_lock lock;
        bp_index_lock_blocklet(index, log, &lock, h.data());
        bool found = false;
        uint32_t got = 0;
        EXPECT_EQ(take(bp_index_lookup(index, log, &lock, nullptr, h.data(), cache_test::accept_cluster, &n, &found, &got)), "");
        bp_index_unlock(index, log, &lock);
        return found;
    }
    // Slot counts of cluster n, by blocklet i; -1 for a blocklet it no longer holds.
    std::vector<int64_t> counts(uint32_t n, uint32_t slots = SLOTS) {
        std::vector<int64_t> out;
        bp_cluster_t *c = get(n, 0);
        EXPECT_NE(c, nullptr);
        if (c == nullptr) return out;
        for (uint32_t i = 0; i < slots; i++) {
            int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
            out.push_back(s < 0 ? -1 : int64_t(bp_cluster_get_blocklet_reference_count(c, uint32_t(s))));
        }
        EXPECT_EQ(take(bp_cluster_cache_put_cluster(cache, c, 0)), "");
        return out;
    }
    std::vector<uint8_t> tag_of(int n) {
        std::vector<uint8_t> t(bp_blob_tree_get_tag_width(tree));
        for (size_t i = 0; i < t.size(); i++) t[i] = uint8_t(n * 31 + int(i));
        return t;
    }
    // A BLOB of tag t whose rows are blocklets {cluster, i}, with references.
    void store_blob(int t, const std::vector<std::pair<uint32_t, uint32_t>> &rows, uint32_t blob_refs,
                    uint32_t blocklet_refs) {
        bp_blob_t *b = nullptr;
        ASSERT_EQ(take(bp_blob_tree_new_blob(tree, log, 8, false, &b)), "");
        uint64_t offset = 0;
        for (auto [n, i] : rows) {
            std::vector<uint8_t> h = hash(n, i);
            ASSERT_EQ(take(bp_blob_append_blocklet(b, log, offset, n, 0, h.data(), 8, DATA, DATA, 0)), "");
            offset += DATA;
        }
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_set_tag(b, tag.data());
        bp_blob_set_flag(b, log, BP_BLOB_FLAG_PARTIAL, false);
        bp_blob_set_reference_counts(b, log, blob_refs, blocklet_refs);
        ASSERT_EQ(take(bp_blob_tree_store_blob(tree, nullptr, false, b, BP_BLOB_LOCK_WRITE, log)), "");
        bp_blob_destroy(b, log);
    }
    // "found/sum" of tag t.
    std::string query(int t) {
        std::vector<uint8_t> tag = tag_of(t);
        bool found = false;
        uint32_t sum = 0;
        EXPECT_EQ(take(bp_blob_tree_query_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, &found, &sum, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr)),
                  "");
        return found ? "found/" + std::to_string(sum) : "absent";
    }
    std::string remove(int t, uint32_t amount, int32_t *code = nullptr, bool wait = false) {
        std::vector<uint8_t> tag = tag_of(t);
        bp_delete_request_t request{tag.data(), amount, 0, uint8_t(wait)};
        ml_error_stack *e = amount == 0 ? bp_delete_blob_all(&context, log, &request, nullptr)
                                        : bp_delete_blob_references(&context, log, &request, nullptr);
        if (e == nullptr) {
            EXPECT_EQ(take(bp_cluster_view_flush(view, log)), "");
        }
        return take(e, code);
    }
    // The hash keys of the rows of every "Cancelled" BLOB, with its flags and counts.
    std::vector<uint64_t> remnant_rows(uint32_t *flags, uint32_t *blob_refs, uint32_t *blocklet_refs, int *count) {
        std::vector<uint64_t> out;
        *count = 0;
        bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_cancelled(tree, BP_BLOB_LOCK_UNLOCKED);
        for (;;) {
            bp_blob_t *b = nullptr;
            EXPECT_EQ(take(bp_blob_tree_iterator_next(it, log, &b)), "");
            if (b == nullptr) break;
            ++*count;
            *flags = bp_blob_get_flags(b);
            *blob_refs = bp_blob_get_blob_reference_count(b);
            *blocklet_refs = bp_blob_get_blocklet_reference_count(b);
            bp_blob_blocklet_t *r = bp_blob_new_blocklet(b);
            for (uint64_t n = 0; n < bp_blob_get_blocklet_count(b); n++) {
                EXPECT_EQ(take(bp_blob_get_blocklet(b, n, log, r)), "");
                out.push_back(bp_blob_blocklet_get_hash_key(r));
            }
            bp_blob_blocklet_destroy(r);
            bp_blob_destroy(b, log);
        }
        bp_blob_tree_iterator_destroy(it);
        return out;
    }
};

TEST_F(Delete, SomeReferencesThenTheRestReleaseEverySlotAndCompact) {
    store_cluster(1, 3);
    store_cluster(2, 4);
    // Rows: cluster 1 blocklets 0..5 and cluster 2 blocklets 0 and 1.
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (uint32_t i = 0; i < SLOTS; i++) rows.push_back({1, i});
    rows.push_back({2, 0});
    rows.push_back({2, 1});
    store_blob(1, rows, 3, 3);
    const int64_t deletes = bp_statistics_get(statistics, 20);

    EXPECT_EQ(remove(1, 1), "");
    EXPECT_EQ(query(1), "found/2");
    EXPECT_EQ(counts(1), std::vector<int64_t>(SLOTS, 3));
    EXPECT_EQ(counts(2), std::vector<int64_t>(SLOTS, 4));

    EXPECT_EQ(remove(1, 2), "");
    EXPECT_EQ(query(1), "absent");
    settle({1, 2});
    // Cluster 1 reached zero everywhere: compacted, its index entries gone.
    EXPECT_EQ(counts(1), std::vector<int64_t>(SLOTS, -1));
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_FALSE(indexed(1, hash(1, i))) << i;
    EXPECT_EQ(counts(2), (std::vector<int64_t>{1, 1, 4, 4, 4, 4}));
    for (uint32_t i = 0; i < SLOTS; i++) EXPECT_TRUE(indexed(2, hash(2, i))) << i;
    EXPECT_EQ(bp_statistics_get(statistics, 20), deletes + 2);

    int32_t code = 0;
    EXPECT_NE(remove(1, 1, &code), "");
    EXPECT_EQ(code, BP_ERROR_BLOB_NOT_FOUND);
    EXPECT_NE(remove(1, 0, &code), "");
    EXPECT_EQ(code, BP_ERROR_BLOB_NOT_FOUND);
}

TEST_F(Delete, BadAmountsAndBusyTagsChangeNothing) {
    store_cluster(1, 2);
    store_blob(1, {{1, 0}, {1, 1}}, 2, 2);
    int32_t code = 0;
    std::string t = remove(1, 3, &code);
    EXPECT_EQ(code, BP_ERROR_INVALID_ARGUMENT) << t;
    EXPECT_EQ(query(1), "found/2");

    std::vector<uint8_t> tag = tag_of(1);
    ASSERT_TRUE(bp_blob_tree_try_lock_tag(tree, tag.data(), BP_BLOB_LOCK_READ));
    t = remove(1, 1, &code);
    EXPECT_EQ(code, BP_ERROR_BUSY) << t;
    bp_blob_tree_unlock_tag(tree, tag.data(), BP_BLOB_LOCK_READ);
    EXPECT_EQ(query(1), "found/2");

    // Compaction disabled: refused unless the request does not compact.
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    t = remove(1, 1, &code);
    EXPECT_EQ(code, BP_ERROR_AGAIN) << t;
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
    EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{2, 2}));

    // All references at once.
    EXPECT_EQ(remove(1, 0), "");
    EXPECT_EQ(query(1), "absent");
    settle({1});
    EXPECT_EQ(counts(1), (std::vector<int64_t>{-1, -1, 2, 2, 2, 2}));
}

TEST_F(Delete, DuplicateCopyDroppedAtTheDeduplicateThreshold) {
    bp_settings_set_integer(settings, BP_SETTINGS_DEDUPLICATE_THRESHOLD, 2);
    store_cluster(1, 3, BP_CLUSTER_BLOCKLET_COPIED, 2);
    // Cluster 2 holds copies of cluster 1's blocklets; the index leads to them.
    bp_cluster_t *c = get(2, 0);
    ASSERT_NE(c, nullptr);
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint8_t> d = data_of(1, i);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                            hash(1, i).data(), BP_CLUSTER_BLOCKLET_COPY, 1, log));
    }
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
    for (uint32_t i = 0; i < 2; i++) index_add(2, hash(1, i));
    settle({2});
    store_blob(1, {{1, 0}}, 1, 1);  // 3 -> 2: at the threshold
    store_blob(2, {{1, 1}}, 1, 1);  // deleted below, at no compaction...
    EXPECT_EQ(remove(1, 1), "");
    settle({1, 2});
    EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{2, 3}));
    bp_cluster_t *one = get(1, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_FALSE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(one), 0, BP_CLUSTER_BLOCKLET_COPIED));
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(one), 1, BP_CLUSTER_BLOCKLET_COPIED));
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, one, 0)), "");
    // The copy of blocklet 0 is gone with its entry; blocklet 1's stays.
    bp_cluster_t *two = get(2, 0);
    ASSERT_NE(two, nullptr);
    EXPECT_LT(bp_cluster_find_blocklet(two, hash(1, 0).data()), 0);
    EXPECT_GE(bp_cluster_find_blocklet(two, hash(1, 1).data()), 0);
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, two, 0)), "");
    EXPECT_FALSE(indexed(2, hash(1, 0)));
    EXPECT_TRUE(indexed(2, hash(1, 1)));
    EXPECT_TRUE(indexed(1, hash(1, 0)));
}

// A release whose counts may never be written (the context asks for the
// record, as a take-back on a full disk does) records the clusters of its
// rows and of the duplicate copies it drops, for the next open to recount;
// any other release records nothing.
TEST_F(Delete, AReleaseAskedToRecordNamesTheClustersOfItsRowsAndOfTheCopiesItDrops) {
    bp_settings_set_integer(settings, BP_SETTINGS_DEDUPLICATE_THRESHOLD, 2);
    store_cluster(1, 3, BP_CLUSTER_BLOCKLET_COPIED, 2);
    store_cluster(3, 2);
    // Cluster 2 holds copies of cluster 1's blocklets; the index leads to them.
    bp_cluster_t *c = get(2, 0);
    ASSERT_NE(c, nullptr);
    for (uint32_t i = 0; i < 2; i++) {
        std::vector<uint8_t> d = data_of(1, i);
        ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                            hash(1, i).data(), BP_CLUSTER_BLOCKLET_COPY, 1, log));
    }
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
    for (uint32_t i = 0; i < 2; i++) index_add(2, hash(1, i));
    settle({2});
    const std::string path = bp_remnant_clusters_path(pool.c_str());
    ASSERT_EQ(take(bp_remnant_clusters_prepare(path)), "");
    struct Case {
        const char *name;
        bool record;
        uint32_t blocklet;  // the BLOB's rows: this blocklet of clusters 1 and 3
        std::vector<uint32_t> recorded;
    };
    const Case cases[] = {
        {"not asked", false, 0, {}},
        // Each release drops the copy in cluster 2 (3 -> 2: at the threshold).
        {"asked", true, 1, {1, 2, 3}},
    };
    int t = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        store_blob(t, {{1, k.blocklet}, {3, k.blocklet}}, 1, 1);
        context.record_clusters = k.record;
        EXPECT_EQ(remove(t++, 1), "");
        context.record_clusters = false;
        bp_remnant_clusters_t record;
        ASSERT_EQ(take(bp_remnant_clusters_read(path, &record)), "");
        EXPECT_FALSE(record.every);
        EXPECT_EQ(record.clusters, k.recorded);
        EXPECT_FALSE(indexed(2, hash(1, k.blocklet)));
    }
}

// A copy that does not reach zero when its original drops it (stored counts
// that disagree) is logged and kept, never an assertion.
TEST_F(Delete, ACopyThatDoesNotReachZeroIsReportedNotAsserted) {
    bp_settings_set_integer(settings, BP_SETTINGS_DEDUPLICATE_THRESHOLD, 2);
    store_cluster(1, 3, BP_CLUSTER_BLOCKLET_COPIED, 1);
    bp_cluster_t *c = get(2, 0);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> d = data_of(1, 0);
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, d.data(), DATA, DATA,
                                        hash(1, 0).data(), BP_CLUSTER_BLOCKLET_COPY, 2, log));
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
    index_add(2, hash(1, 0));
    settle({2});
    store_blob(1, {{1, 0}}, 1, 1);
    EXPECT_EQ(remove(1, 1), "");
    settle({1, 2});
    EXPECT_EQ(counts(1, 1), (std::vector<int64_t>{2}));
    bp_cluster_t *two = get(2, 0);
    ASSERT_NE(two, nullptr);
    int64_t slot = bp_cluster_find_blocklet(two, hash(1, 0).data());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(bp_cluster_get_blocklet_reference_count(two, uint32_t(slot)), 1u);
    ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, two, 0)), "");
    EXPECT_EQ(count_lines("duplicate copy kept reference count 1 after its release"), 1);
}

// A BLOB whose stored record is damaged (its block zeroed, the index still
// naming it) found corrupt by a delete of some of its references: the
// delete marks it possibly corrupt, and where that mark cannot be stored
// either, the BLOB is left as stored: no assertion at its unlock, the mark
// not set, the references all still there, and the BLOB locks again.
TEST_F(Delete, ACorruptBlobWhoseMarkCannotBeStoredIsLeftAsStored) {
    namespace fs = std::filesystem;
    store_cluster(1, 2, 0, 2);
    store_blob(1, {{1, 0}, {1, 1}}, 2, 2);
    const std::vector<uint8_t> tag = tag_of(1);
    auto find = [&] {
        bp_blob_t *b = nullptr;
        bool skipped = false;
        EXPECT_EQ(take(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, false,
                                              bp_blob_tree_completeness::complete, log, &skipped, &b)),
                  "");
        return b;
    };
    bp_blob_t *b = find();
    ASSERT_NE(b, nullptr);
    const uint64_t at = bp_blob_get_disk_address(b);
    bp_blob_destroy(b, log);
    close_all();
    std::string data;
    for (const fs::directory_entry &f : fs::recursive_directory_iterator(pool + "/blobs/"))
        if (f.path().filename() == "blob_data.dat") data = f.path().string();
    ASSERT_FALSE(data.empty());
    {
        std::string bytes = test_capture::slurp(data);
        ASSERT_GT(bytes.size(), at + 32);
        bytes.replace(at, 32, std::string(32, '\0'));
        test_capture::spit(data, bytes);
    }
    open_all();
    EXPECT_EQ(remove(1, 1), "");
    EXPECT_EQ(count_lines("was found to be corrupt while deleting BLOB"), 1);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
    b = find();
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(bp_blob_test_flag(b, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    EXPECT_EQ(bp_blob_get_blob_reference_count(b), 2u);
    EXPECT_EQ(take(bp_blob_lock(b, log, BP_BLOB_LOCK_WRITE)), "");
    bp_blob_unlock(b);
    bp_blob_destroy(b, log);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
}

bool g_disk_full = false;
int fill_disk(const char *operation, const char *path) {
    return g_disk_full && strcmp(operation, "write") == 0 && strstr(path, "/blobs/") != nullptr ? ENOSPC : 0;
}

TEST_F(Delete, DiskFullWhileWritingTheBlobChangesNothing) {
    store_cluster(1, 2, 0, 2);
    store_blob(1, {{1, 0}, {1, 1}}, 2, 2);
    ml_array_file_set_fault(fill_disk);
    g_disk_full = true;
    for (uint32_t amount : {1u, 2u, 0u}) {
        int32_t code = 0;
        std::string t = remove(1, amount, &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << t;
        EXPECT_NE(t.find("Error deleting"), std::string::npos) << t;
    }
    g_disk_full = false;
    ml_array_file_set_fault(nullptr);
    EXPECT_EQ(query(1), "found/2");
    EXPECT_EQ(counts(1, 2), (std::vector<int64_t>{2, 2}));
    // And with room again, the delete goes through.
    EXPECT_EQ(remove(1, 2), "");
    EXPECT_EQ(query(1), "absent");
}

struct Countdown {
    int left;
    static bool fire(void *p) { return --static_cast<Countdown *>(p)->left < 0; }
};

TEST_F(Delete, TerminationLeavesARemnantOfTheUnreleasedRowsThatAResumeReleases) {
    bp_settings_set_integer(settings, BP_SETTINGS_DELETE_BUFFER_SIZE, 64);  // batches of 2 records
    store_cluster(1, 2);
    store_cluster(2, 2);
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (uint32_t i = 0; i < SLOTS; i++) rows.push_back({1 + i % 2, i});
    store_blob(1, rows, 1, 2);
    // Three records handled, then termination during the second batch.
    Countdown countdown{3};
    context.terminated = Countdown::fire;
    context.terminated_context = &countdown;
    int32_t code = 0;
    std::string t = remove(1, 1, &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED) << t;
    context.terminated = nullptr;
    ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");

    EXPECT_EQ(query(1), "absent");
    uint32_t flags = 0, blob_refs = 0, blocklet_refs = 0;
    int remnants = 0;
    std::vector<uint64_t> left = remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants);
    EXPECT_EQ(remnants, 1);
    std::vector<uint64_t> expected;
    for (uint32_t i = 3; i < SLOTS; i++) expected.push_back(bp_cycle_lock_key_of(hash(1 + i % 2, i).data()));
    EXPECT_EQ(left, expected);
    for (const std::string &l : lines_now()) EXPECT_EQ(l.find("Could not keep"), std::string::npos) << l;
    EXPECT_TRUE(flags & BP_BLOB_FLAG_CANCELLED);
    EXPECT_EQ(blob_refs, 1u);
    EXPECT_EQ(blocklet_refs, 2u);
    settle({1, 2});
    EXPECT_EQ(counts(1), (std::vector<int64_t>{-1, 2, -1, 2, 2, 2}));
    EXPECT_EQ(counts(2), (std::vector<int64_t>{2, -1, 2, 2, 2, 2}));

    // The resume releases exactly the rest and removes the remnant.
    uint64_t resumed = 0;
    EXPECT_EQ(take(bp_delete_resume_remnants(&context, log, &resumed)), "");
    EXPECT_EQ(resumed, 1u);
    ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");
    EXPECT_TRUE(remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants).empty());
    EXPECT_EQ(remnants, 0);
    settle({1, 2});
    EXPECT_EQ(counts(1), (std::vector<int64_t>{-1, 2, -1, 2, -1, 2}));
    EXPECT_EQ(counts(2), (std::vector<int64_t>{2, -1, 2, -1, 2, -1}));
}

// The index cannot be written (the disk is full) when a release drops a
// duplicate copy: the release stops part way, and exactly the rows it did
// not release go to a remnant, written when the BLOB directory has room and
// else kept by the tree. A resume without room changes nothing; with room
// (also after the pool's close wrote what the tree kept and it was opened
// again) it releases exactly the rest and no remnant is left.
struct FullIndex {
    bool full = true;
    static ml_error_stack *find(void *context, bp_index *, bp_cluster_view_t *, ml_log *, uint32_t, const uint8_t *,
                                bp_cycle_lock *, bool *found, uint32_t *entry, bp_cluster_t **cluster,
                                int32_t *slot) {
        *found = false;
        *entry = 0;
        *cluster = nullptr;
        *slot = -1;
        if (!static_cast<FullIndex *>(context)->full) return nullptr;
        return ml_error_stack_create(BP_ERROR_DISK_FULL, "Error writing index cycle 0.");
    }
};

TEST_F(Delete, AReleaseStoppedByAFullDiskLeavesTheRestToAResume) {
    struct Case {
        const char *name;
        bool room;    // the BLOB directory has room for the remnant
        bool reopen;  // the tree is closed and opened again before the resume
    };
    const Case cases[] = {
        {"room for the remnant", true, false},
        {"no room, resumed with room", false, false},
        {"no room, closed with room and reopened", false, true},
    };
    bp_settings_set_integer(settings, BP_SETTINGS_DELETE_BUFFER_SIZE, 64);  // batches of 2 records
    bp_settings_set_integer(settings, BP_SETTINGS_DEDUPLICATE_THRESHOLD, 1);
    uint32_t a = 1;
    int t = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t b = a + 1;
        store_cluster(a, 2);
        store_cluster(b, 2, BP_CLUSTER_BLOCKLET_COPIED);
        std::vector<std::pair<uint32_t, uint32_t>> rows;
        for (uint32_t i = 0; i < SLOTS; i++) rows.push_back({i % 2 == 0 ? a : b, i});
        store_blob(t, rows, 1, 2);
        std::vector<uint8_t> tag = tag_of(t);
        bp_blob_t *blob = nullptr;
        bool skipped = false;
        ASSERT_EQ(take(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, false,
                                              bp_blob_tree_completeness::complete, log, &skipped, &blob)),
                  "");
        ASSERT_NE(blob, nullptr);
        FullIndex index_full;
        context.find_copy = FullIndex::find;
        context.find_copy_context = &index_full;
        ml_array_file_set_fault(fill_disk);
        g_disk_full = !k.room;
        clear_lines();
        // The first batch (rows 0 and 1) is released; dropping row 1's copy
        // fails.
        int32_t code = 0;
        std::string text = take(bp_delete_blob_blocklets(&context, blob, 1, 2, false, false, log), &code);
        EXPECT_EQ(code, BP_ERROR_DISK_FULL) << text;
        bp_blob_destroy(blob, log);
        std::vector<uint64_t> rest;
        for (uint32_t i = 2; i < SLOTS; i++) rest.push_back(bp_cycle_lock_key_of(hash(i % 2 == 0 ? a : b, i).data()));
        uint32_t flags = 0, blob_refs = 0, blocklet_refs = 0;
        int remnants = 0;
        std::vector<uint64_t> left = remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants);
        EXPECT_EQ(remnants, k.room ? 1 : 0);
        EXPECT_EQ(bp_blob_tree_get_kept_remnant_count(tree), k.room ? 0u : 1u);
        EXPECT_EQ(count_lines("No room for the unreleased references"), k.room ? 0 : 1);
        EXPECT_EQ(count_lines("Could not keep"), 0);
        if (k.room) {
            EXPECT_EQ(left, rest);
            EXPECT_EQ(blob_refs, 1u);
            EXPECT_EQ(blocklet_refs, 2u);
        }
        const std::vector<int64_t> stopped_a{-1, 2, 2, 2, 2, 2}, stopped_b{2, -1, 2, 2, 2, 2};
        ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");
        settle({a, b});
        EXPECT_EQ(counts(a), stopped_a);
        EXPECT_EQ(counts(b), stopped_b);

        uint64_t resumed = 0;
        if (!k.room) {
            // Still no room: the remnant waits, nothing is released.
            EXPECT_EQ(take(bp_delete_resume_remnants(&context, log, &resumed), &code).empty(), false);
            EXPECT_EQ(code, BP_ERROR_DISK_FULL);
            EXPECT_EQ(resumed, 0u);
            EXPECT_EQ(bp_blob_tree_get_kept_remnant_count(tree), 1u);
            settle({a, b});
            EXPECT_EQ(counts(a), stopped_a);
            EXPECT_EQ(counts(b), stopped_b);
        }
        g_disk_full = false;
        index_full.full = false;
        if (k.reopen) {
            // As the pool's close does before the tree shuts down.
            EXPECT_EQ(take(bp_delete_write_kept_remnants(tree, cache, log)), "");
            close_all();
            open_all();
            left = remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants);
            EXPECT_EQ(remnants, 1);
            EXPECT_EQ(left, rest);
            EXPECT_EQ(blocklet_refs, 2u);
        }
        EXPECT_EQ(take(bp_delete_resume_remnants(&context, log, &resumed)), "");
        EXPECT_EQ(resumed, 1u);
        EXPECT_EQ(bp_blob_tree_get_kept_remnant_count(tree), 0u);
        ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");
        EXPECT_TRUE(remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants).empty());
        EXPECT_EQ(remnants, 0);
        settle({a, b});
        EXPECT_EQ(counts(a), (std::vector<int64_t>{-1, 2, -1, 2, -1, 2}));
        EXPECT_EQ(counts(b), (std::vector<int64_t>{2, -1, 2, -1, 2, -1}));
        ml_array_file_set_fault(nullptr);
        context.find_copy = nullptr;
        context.find_copy_context = nullptr;
        a += 2;
        t++;
    }
}

// A cancelled store's release runs backwards: its remnant holds the
// unhandled row of the cut batch and the rows not yet reached (read back in
// offset order).
TEST_F(Delete, ReverseReleaseCutShortKeepsTheLowRows) {
    bp_settings_set_integer(settings, BP_SETTINGS_DELETE_BUFFER_SIZE, 64);  // batches of 2 records
    store_cluster(1, 2);
    store_cluster(2, 2);
    std::vector<std::pair<uint32_t, uint32_t>> rows;
    for (uint32_t i = 0; i < SLOTS; i++) rows.push_back({1 + i % 2, i});
    store_blob(1, rows, 1, 2);
    std::vector<uint8_t> tag = tag_of(1);
    bp_blob_t *b = nullptr;
    bool skipped = false;
    ASSERT_EQ(take(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, false,
                                          bp_blob_tree_completeness::complete, log, &skipped, &b)),
              "");
    ASSERT_NE(b, nullptr);
    Countdown countdown{3};
    context.terminated = Countdown::fire;
    context.terminated_context = &countdown;
    int32_t code = 0;
    std::string t = take(bp_delete_blob_blocklets(&context, b, 1, 2, false, true, log), &code);
    EXPECT_EQ(code, BP_ERROR_CANCELLED) << t;
    context.terminated = nullptr;
    bp_blob_destroy(b, log);
    ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");
    uint32_t flags = 0, blob_refs = 0, blocklet_refs = 0;
    int remnants = 0;
    std::vector<uint64_t> left = remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants);
    std::vector<uint64_t> expected;
    for (uint32_t i : {0u, 1u, 2u}) expected.push_back(bp_cycle_lock_key_of(hash(1 + i % 2, i).data()));
    EXPECT_EQ(remnants, 1);
    EXPECT_EQ(left, expected);
    for (const std::string &l : lines_now()) EXPECT_EQ(l.find("Could not keep"), std::string::npos) << l;
    settle({1, 2});
    EXPECT_EQ(counts(1), (std::vector<int64_t>{2, 2, 2, 2, -1, 2}));
    EXPECT_EQ(counts(2), (std::vector<int64_t>{2, 2, 2, -1, 2, -1}));
}

// A cancelled store's remnant kept for lack of room (its BLOB's record
// deleted), then written and released by a resume, killed at every call of
// the file layer (a sample without CORVANE_FULL_KILL_LOOP). After the
// reopen and the resume that the next compaction makes, every blocklet
// still holds the references of the BLOBs left (none is given back twice),
// and once the killed resume had returned, exactly those.
TEST_F(Delete, KilledResumeOfAKeptRemnantGivesBackNoReferenceTwice) {
    store_cluster(1, 2, 0, 3);
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    store_blob(1, {{1, 0}, {1, 1}, {1, 2}}, 1, 1);
    store_blob(2, {{1, 0}, {1, 1}, {1, 2}}, 1, 1);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    // Reports: 1 the record gone, its references in the kept remnant; 2 the
    // resume returned.
    auto work = [&](const disk_test::Report &report) {
        open_all();
        std::vector<uint8_t> tag = tag_of(2);
        bp_blob_t *b = nullptr;
        bool skipped = false;
        if (!take(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_UNLOCKED, false,
                                         bp_blob_tree_completeness::complete, log, &skipped, &b))
                 .empty() ||
            b == nullptr)
            _exit(3);
        bp_blob_tree_remnant_t remnant{8, 1, 1, nullptr, {1}};
        if (!take(bp_blob_get_blocklet_list(b, log, &remnant.rows)).empty()) _exit(4);
        bp_blob_tree_keep_remnant(tree, remnant);
        if (!take(bp_blob_tree_delete_blob(tree, b, log)).empty()) _exit(5);
        bp_blob_destroy(b, log);
        if (!take(bp_blob_tree_flush(tree, log, true)).empty()) _exit(6);
        report(1);
        uint64_t resumed = 0;
        if (!take(bp_delete_resume_remnants(&context, log, &resumed)).empty() || resumed != 1) _exit(7);
        if (!take(bp_cluster_view_flush(view, log)).empty()) _exit(8);
        if (!take(bp_index_flush(index, log)).empty()) _exit(9);
        if (!take(bp_blob_tree_flush(tree, log, true)).empty()) _exit(10);
        report(2);
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports, (std::vector<uint64_t>{1, 2}));
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 12);
    std::set<uint64_t> seen;
    for (const disk_test::KillPoint &point : points) {
        SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn " : " ") + full.names[point.at - 1]);
        saved.restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << run.exit_code;
        const uint64_t done = run.reports.empty() ? 0 : run.reports.back();
        seen.insert(done);
        open_all();
        const std::string two = query(2);
        EXPECT_TRUE(two == "absent" || two == "found/1") << two;
        const int64_t need = 1 + (two != "absent" ? 1 : 0);
        uint64_t resumed = 0;
        EXPECT_EQ(take(bp_delete_resume_remnants(&context, log, &resumed)), "");
        ASSERT_EQ(take(bp_cluster_view_flush(view, log)), "");
        settle({1});
        uint32_t flags = 0, blob_refs = 0, blocklet_refs = 0;
        int remnants = 0;
        remnant_rows(&flags, &blob_refs, &blocklet_refs, &remnants);
        EXPECT_EQ(remnants, 0);
        EXPECT_EQ(query(1), "found/1");
        for (int64_t count : counts(1, 3)) {
            EXPECT_GE(count, need) << done;
            if (done >= 2) {
                EXPECT_EQ(count, need);
            }
        }
        close_all();
    }
    EXPECT_EQ(seen, (std::set<uint64_t>{0, 1, 2})) << points.size();
    open_all();
}

// A child deletes two tags and is killed at points of the file layer; after
// reopening, a delete that returned is complete, the interrupted one is
// whole or gone, and no BLOB that is left lost a reference it needs.
TEST_F(Delete, KilledDeletesLeaveEveryKeptBlobItsBlocklets) {
    namespace fs = std::filesystem;
    store_cluster(1, 2, 0, 2);
    store_cluster(2, 1, 0, 1);
    // One queue thread: the workload's calls come (almost) in one order.
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    store_blob(1, {{1, 0}, {1, 1}, {2, 0}}, 1, 1);
    store_blob(2, {{1, 0}, {1, 1}}, 1, 1);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto work = [&](const disk_test::Report &report) {
        open_all();
        for (int t : {1, 2}) {
            if (!remove(t, 1).empty()) _exit(3);
            if (!take(bp_index_flush(index, log)).empty()) _exit(4);
            if (!take(bp_blob_tree_flush(tree, log, true)).empty()) _exit(5);
            report(uint64_t(t));
        }
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 8);
    ASSERT_FALSE(points.empty());
    std::set<size_t> seen;  // deletes finished before the kill
    for (const disk_test::KillPoint &point : points) {
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        // The cluster queue's thread may move a call: a run can end first.
        ASSERT_TRUE(run.killed || run.exit_code == 0) << point.at << " exit " << run.exit_code;
        open_all();
        const size_t done = run.reports.size();
        seen.insert(done);
        const std::string one = query(1), two = query(2);
        if (done >= 1) {
            EXPECT_EQ(one, "absent") << point.at;
        }
        if (done >= 2) {
            EXPECT_EQ(two, "absent") << point.at;
        }
        EXPECT_TRUE(one == "absent" || one == "found/1") << point.at << " " << one;
        EXPECT_TRUE(two == "absent" || two == "found/1") << point.at << " " << two;
        // Every blocklet a kept BLOB names still holds its reference.
        std::vector<int64_t> c1 = counts(1, 2), c2 = counts(2, 1);
        auto holds = [](int64_t count, int64_t need) { return need == 0 || count >= need; };
        const int64_t need1 = (one != "absent") + (two != "absent");
        EXPECT_TRUE(holds(c1[0], need1)) << point.at << " " << c1[0];
        EXPECT_TRUE(holds(c1[1], need1)) << point.at << " " << c1[1];
        EXPECT_TRUE(holds(c2[0], one != "absent")) << point.at << " " << c2[0];
        // A delete that returned released its blocklets.
        if (done >= 2) {
            EXPECT_LE(c1[0], 0) << point.at;
            EXPECT_LE(c2[0], 0) << point.at;
        }
        close_all();
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1, 2})) << points.size();
    open_all();
}

}  // namespace
