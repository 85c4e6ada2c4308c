// BLOB sub-tree repair: a lost index rebuilt from the header records, a
// flipped byte in a header record or a chunk answered with error 6 (never an
// assertion) and such an instance left out of the rebuilt index with a
// warning while the others come back, partly deleted instances left out,
// untrusted reference counts given tenure, a missing data file recreated.
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_states.h"
#include "common/disk/bplustree.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"

namespace {

using blob_test::take;

struct Handler {
    int calls = 0;
    static void call(void *object, uint32_t, ml_log *) { static_cast<Handler *>(object)->calls++; }
};

std::vector<uint8_t> tag_of(int n) {
    std::vector<uint8_t> t(16);
    for (int i = 0; i < 16; i++) t[i] = uint8_t(0xC0 + n * 3 + i);
    return t;
}

class Repair : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        states = bp_states_create();
        blob = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 5, settings, nullptr, nullptr)), "");
    }
    void TearDown() override {
        close();
        bp_states_destroy(states);
        Fixture::TearDown();
    }
    // Opens; answers the open's error.
    std::string open() {
        EXPECT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 5, blob.c_str(), settings, states, nullptr, nullptr, false,
                                                 Handler::call, &handler)),
                  "");
        return take(bp_blob_bplus_tree_open(tree, log));
    }
    void close() {
        if (tree != nullptr) bp_blob_bplus_tree_destroy(tree, log);
        tree = nullptr;
    }
    // Instances 0 .. n-1, instance i with i + 1 rows in one chunk and
    // reference count i + 1.
    void fill(int n) {
        ASSERT_EQ(open(), "");
        for (int i = 0; i < n; i++) {
            bp_blob_header_t *h = bp_blob_header_create(settings);
            std::vector<uint8_t> t = tag_of(i);
            bp_blob_header_set_tag(h, t.data());
            bp_blob_header_set_reference_counts(h, uint32_t(i + 1), 1);
            bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
            for (int k = 0; k <= i; k++) {
                uint8_t hash[8] = {uint8_t(i), uint8_t(k), 1, 2, 3, 4, 5, 6};
                bp_blob_blocklet_list_append(l, uint64_t(k) * 100, hash, 8, uint32_t(1000 + i), 0, 100, 0, 0);
            }
            h->blocklet_count = uint64_t(i + 1);
            bp_blob_store_t *s = nullptr;
            ASSERT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, l, log, &s)), "");
            bp_blob_store_destroy(s);
            bp_blob_blocklet_list_destroy(l);
            bp_blob_header_destroy(h);
        }
        ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
        close();
    }
    // "refs/rows" of instance i, or the error.
    std::string probe(int i) {
        ml_strand *strand = nullptr;
        std::vector<uint8_t> t = tag_of(i);
        std::string e = take(ml_strand_open(tree->strands, t.data(), log, &strand));
        if (!e.empty()) return e.substr(0, e.find(':'));
        bp_blob_store_t *s = nullptr;
        e = take(bp_blob_store_open(tree, strand, log, &s));
        if (!e.empty()) return e.substr(0, e.find(':'));
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
        e = take(bp_blob_store_read_blocklets(s, 0, &first, log, l));
        std::string out = e.empty() ? std::to_string(s->header->blob_references) + "/" +
                                          std::to_string(bp_blob_blocklet_list_get_count(l))
                                    : e.substr(0, e.find(':'));
        bp_blob_blocklet_list_destroy(l);
        bp_blob_store_destroy(s);
        return out;
    }
    // Flips one byte of the data file at the first place the bytes occur.
    void flip_in_heap(const std::vector<uint8_t> &needle, size_t delta) {
        std::string path = bp_blob_bplus_tree_directory(blob, 5) + "blob_data.dat";
        std::string data = test_capture::slurp(path);
        size_t at = data.find(std::string(needle.begin(), needle.end()));
        ASSERT_NE(at, std::string::npos);
        data[at + delta] = char(data[at + delta] ^ 0x20);
        test_capture::spit(path, data);
    }
    void lose_index() { ml_error_stack_drop(bplustree_delete_files((bp_blob_bplus_tree_directory(blob, 5) + "blob_index").c_str())); }

    disk_test::TempDir tmp;
    bp_states_t *states = nullptr;
    std::string blob;
    bp_blob_bplus_tree_t *tree = nullptr;
    Handler handler;
};

TEST_F(Repair, LostIndexRebuiltFromHeaderRecords) {
    fill(6);
    lose_index();
    EXPECT_EQ(open().substr(0, 3), "17:");
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
    for (int i = 0; i < 6; i++) EXPECT_EQ(probe(i), std::to_string(i + 1) + "/" + std::to_string(i + 1)) << i;
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 6u);
    close();
    // Repaired for good: a plain open now.
    EXPECT_EQ(open(), "");
    EXPECT_EQ(probe(5), "6/6");
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Repair, DamagedRecordsAndChunks) {
    fill(4);
    // A flipped byte in instance 1's header record (its tag inside the
    // record) and in instance 2's chunk (a row's hash).
    std::vector<uint8_t> t1 = tag_of(1);
    // The record holds the tag after the 104 header bytes; the index holds
    // it too, in another file: the first hit in the data file is the record.
    flip_in_heap(t1, 3);
    flip_in_heap({2, 1, 1, 2, 3, 4, 5, 6}, 4);
    EXPECT_EQ(open(), "");
    EXPECT_EQ(probe(0), "1/1");
    EXPECT_EQ(probe(1), "6");  // header record checksum
    EXPECT_EQ(probe(2), "6");  // chunk checksum
    EXPECT_EQ(probe(3), "4/4");
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
    close();
    // With the index lost too, the repair brings back the intact instances;
    // the heap's own digests drop both damaged chains.
    lose_index();
    EXPECT_EQ(open().substr(0, 3), "17:");
    EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
    EXPECT_EQ(probe(0), "1/1");
    EXPECT_EQ(probe(1), "231");
    EXPECT_EQ(probe(2), "231");
    EXPECT_EQ(probe(3), "4/4");
    EXPECT_TRUE(test_capture::reports().empty());
}

// The key callback on first segments the heap hands over: a segment that is
// no intact header record is left out with a warning and fails nothing; a
// record of a partly written instance (rows counted, no chunk) is left out.
TEST_F(Repair, RebuildEntryNeverFailsTheRepair) {
    ASSERT_EQ(open(), "");
    bp_blob_bplus_tree_repair_t *r = bp_blob_bplus_tree_repair_create(tree);
    bp_blob_header_t *h = bp_blob_header_create(settings);
    std::vector<uint8_t> t = tag_of(9);
    bp_blob_header_set_tag(h, t.data());
    std::vector<uint8_t> record;
    bp_blob_header_write_record(h, false, &record, nullptr);
    h->blocklet_count = 3;
    std::vector<uint8_t> counted;
    bp_blob_header_write_record(h, false, &counted, nullptr);
    bp_blob_header_destroy(h);
    std::vector<uint8_t> damaged = record;
    damaged[20] ^= 1;
    struct Case {
        const char *name;
        const std::vector<uint8_t> &first;
        bool linked, keep;
    } cases[] = {
        {"intact record", record, false, true},
        {"damaged record", damaged, true, false},
        {"rows counted, no chunk", counted, false, false},
        {"rows counted, chunks follow", counted, true, true},
        {"a few bytes", std::vector<uint8_t>(5, 7), false, false},
    };
    for (const auto &c : cases) {
        bool keep = !c.keep;
        std::vector<uint8_t> key, user;
        EXPECT_EQ(take(bp_blob_bplus_tree_repair_rebuild_entry(r, &keep, &key, &user, c.first.data(), c.first.size(),
                                                               4096, c.linked, log)),
                  "")
            << c.name;
        EXPECT_EQ(keep, c.keep) << c.name;
        if (keep) {
            EXPECT_EQ(key, t) << c.name;
            EXPECT_EQ(user.size(), 104u) << c.name;
        }
    }
    int warnings = 0;
    for (const auto &l : lines_now()) warnings += l.find("repair not recovering the data at address 4096") != std::string::npos;
    EXPECT_EQ(warnings, 2);
    bp_blob_bplus_tree_repair_destroy(r);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Repair, PartlyDeletedLeftOutAndUntrustedCountsTenured) {
    fill(3);
    // Instance 0's reference count goes to 0 (a delete in progress stores
    // that first); instance 1 keeps its count.
    ASSERT_EQ(open(), "");
    ml_strand *strand = nullptr;
    std::vector<uint8_t> t = tag_of(0);
    ASSERT_EQ(take(ml_strand_open(tree->strands, t.data(), log, &strand)), "");
    bp_blob_store_t *s = nullptr;
    ASSERT_EQ(take(bp_blob_store_open(tree, strand, log, &s)), "");
    bp_blob_header_t *h = bp_blob_store_copy_header(s);
    bp_blob_header_set_reference_counts(h, 0, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, 1);
    ASSERT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
    bp_blob_header_destroy(h);
    bp_blob_store_destroy(s);
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    close();
    lose_index();
    bp_states_set(states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED, 0);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TENURE_THRESHOLD, 1000);
    EXPECT_EQ(open().substr(0, 3), "17:");
    clear_lines();
    EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
    EXPECT_EQ(probe(0), "231");
    // The index's user data carries the tenure threshold.
    for (int i : {1, 2}) {
        std::vector<uint8_t> tag = tag_of(i);
        ml_strand *raw = nullptr;
        ASSERT_EQ(take(ml_strand_open(tree->strands, tag.data(), log, &raw)), "");
        bp_blob_header_t *indexed = nullptr;
        const std::vector<uint8_t> &user = ml_strand_get_user_data(raw);
        ASSERT_EQ(take(bp_blob_header_read(settings, user.data(), user.size(), tag.data(), 0, &indexed)), "");
        EXPECT_EQ(indexed->blob_references, 1000u);
        bp_blob_header_destroy(indexed);
        ml_strand_close(raw);
    }
    EXPECT_EQ(bp_states_get(states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID), 1);
    int partly = 0, tenure = 0;
    for (const auto &l : lines_now()) {
        partly += l.find("repair not recovering partially deleted BLOB") != std::string::npos;
        tenure += l.find("Giving all BLOBs tenure.") != std::string::npos;
    }
    EXPECT_EQ(partly, 1);
    EXPECT_EQ(tenure, 1);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Repair, MissingDataFileRecreated) {
    fill(2);
    std::string heap = bp_blob_bplus_tree_directory(blob, 5) + "blob_data.dat";
    ASSERT_EQ(unlink(heap.c_str()), 0);
    EXPECT_EQ(open().substr(0, 3), "17:");
    EXPECT_EQ(tree->corruption_code, 332u);
    EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 0u);
    EXPECT_EQ(probe(0), "231");
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
