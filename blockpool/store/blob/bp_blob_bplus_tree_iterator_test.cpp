// BLOB sub-tree iterators and verification: every key in order from a start
// key, every instance of one key (both directions), headers from the index,
// stores opened at entries, the scan count of whole-sub-tree scans, an
// iterator made stale by a repair, light and full verification and their
// marks.
#include "blockpool/store/blob/bp_blob_bplus_tree_iterator.h"

#include <algorithm>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_store.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/disk/bplustree.h"
#include "common/disk/disk_test_util.h"

namespace {

using blob_test::take;

// Counts how often the sub-tree calls its handler. The function is static because it is passed as
// a plain function pointer, and the object pointer given beside it at creation leads back to this
// counter.
struct Handler {
    int calls = 0;
    static void call(void *object, uint32_t, ml_log *) { static_cast<Handler *>(object)->calls++; }
};

// Fills all 16 bytes with n, so byte order follows the numbers and the first byte alone gives n
// back. This holds for n from 0 to 255.
std::vector<uint8_t> tag_of(int n) { return std::vector<uint8_t>(16, uint8_t(n)); }

class Iterator : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        // Each test works in its own temporary directory. The trailing slash matters because the
        // Verification test passes the same string on to build the path of the index.
        blob = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 2, settings, nullptr, nullptr)), "");
        ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 2, blob.c_str(), settings, nullptr, nullptr, nullptr,
                                                 false, Handler::call, &handler)),
                  "");
        ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
        // Tags 10, 20 (twice), 30, 40; the second instance of 20 has rows.
        for (int n : {30, 10, 20, 40, 20}) {
            bp_blob_header_t *h = bp_blob_header_create(settings);
            std::vector<uint8_t> t = tag_of(n);
            bp_blob_header_set_tag(h, t.data());
            // The length carries both the tag and the order of creation: the fifth instance, tag
            // 20, gets 20 * 1000 + 4 = 20004. Dividing by 1000 gives the tag back, which the
            // header test relies on.
            bp_blob_header_set_length(h, uint64_t(n) * 1000 + instances);
            bp_blob_blocklet_list_t *l = nullptr;
            // True only on the fifth pass, the second instance of tag 20. The other four instances
            // are created without a blocklet list.
            if (instances == 4) {
                l = bp_blob_blocklet_list_create(8, false);
                uint8_t hash[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                bp_blob_blocklet_list_append(l, 0, hash, 8, 9, 0, 100, 0, 0);
            }
            bp_blob_store_t *s = nullptr;
            ASSERT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, l, log, &s)), "");
            // The returned store belongs to the caller, as do the header and the list passed in,
            // so each pass frees all three.
            bp_blob_store_destroy(s);
            bp_blob_header_destroy(h);
            if (l) bp_blob_blocklet_list_destroy(l);
            instances++;
        }
    }
    void TearDown() override {
        bp_blob_bplus_tree_destroy(tree, log);
        Fixture::TearDown();
    }
    // "tag.serial" of every entry, walking to the end.
    std::string walk(uint32_t style, bool reverse, const std::vector<uint8_t> *start) {
        // Starts at the given key, or passes null when there is none, and gives the iterator back
        // before returning, so that no walk is left open when the fixture destroys the sub-tree.
        bp_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create_iterator(tree, style, reverse, start ? start->data() : nullptr, log,
                                                         &it)),
                  "");
        std::string out;
        // The guard ends the loop after 100 entries, so an iterator that never reaches its end
        // gives a wrong string instead of a hanging test.
        for (int guard = 0; guard < 100 && !bp_blob_bplus_tree_iterator_is_at_end(it); guard++) {
            // Each entry ends in a space, as in "20.1 ", so the tests count entries by counting
            // spaces.
            out += std::to_string(bp_blob_bplus_tree_iterator_get_tag(it)[0]) + "." +
                   std::to_string(bp_blob_bplus_tree_iterator_get_serial(it)) + " ";
            EXPECT_EQ(take(bp_blob_bplus_tree_iterator_next(it, log)), "");
        }
        bp_blob_bplus_tree_iterator_destroy(it);
        return out;
    }

    disk_test::TempDir tmp;
    std::string blob;
    bp_blob_bplus_tree_t *tree = nullptr;
    Handler handler;
    // Number of instances created so far; it feeds the lengths and picks the one instance that
    // gets a row.
    int instances = 0;
};

TEST_F(Iterator, Styles) {
    std::string all = walk(BP_BLOB_ITERATE_ALL, false, nullptr);
    // Keys in order; the two instances of 20 by serial.
    EXPECT_EQ(all.substr(0, 3), "10.");
    EXPECT_NE(all.find("20."), std::string::npos);
    EXPECT_EQ(std::count(all.begin(), all.end(), ' '), 5);
    // No instance has tag 25, so the walk has to begin at the next greater key, 30, and then reach
    // 40: two entries.
    std::vector<uint8_t> from = tag_of(25);
    std::string rest = walk(BP_BLOB_ITERATE_ALL, false, &from);
    EXPECT_EQ(rest.substr(0, 3), "30.");
    EXPECT_EQ(std::count(rest.begin(), rest.end(), ' '), 2);
    std::vector<uint8_t> twenty = tag_of(20);
    std::string one = walk(BP_BLOB_ITERATE_ONE_KEY, false, &twenty);
    std::string back = walk(BP_BLOB_ITERATE_ONE_KEY, true, &twenty);
    EXPECT_EQ(std::count(one.begin(), one.end(), ' '), 2);
    EXPECT_EQ(std::count(back.begin(), back.end(), ' '), 2);
    EXPECT_NE(one, back);  // the same two instances, the other way round
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Iterator, HeadersStoresAndScanCount) {
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    std::vector<uint8_t> twenty = tag_of(20);
    // Starting at tag 20 skips only tag 10, so the loop visits four of the five instances: both of
    // 20, then 30 and 40.
    ASSERT_EQ(take(bp_blob_bplus_tree_create_iterator(tree, BP_BLOB_ITERATE_SCAN, false, &twenty[0], log, &it)), "");
    EXPECT_TRUE(bp_blob_bplus_tree_is_scanned(tree));
    int rows = 0;
    while (!bp_blob_bplus_tree_iterator_is_at_end(it)) {
        bp_blob_header_t *h = nullptr;
        ASSERT_EQ(take(bp_blob_bplus_tree_iterator_read_header(it, log, &h)), "");
        // For example 20004 / 1000 is 20, so a header read for the wrong entry shows up as a tag
        // mismatch.
        EXPECT_EQ(h->length / 1000, bp_blob_bplus_tree_iterator_get_tag(it)[0]);
        EXPECT_EQ(h->serial_number, bp_blob_bplus_tree_iterator_get_serial(it));
        bp_blob_store_t *s = nullptr;
        ASSERT_EQ(take(bp_blob_bplus_tree_iterator_open_store(it, log, &s)), "");
        // The header from the index entry and the one in the opened store must describe the same
        // instance.
        EXPECT_EQ(s->header->length, h->length);
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
        EXPECT_EQ(take(bp_blob_store_read_blocklets(s, 0, &first, log, l)), "");
        rows += int(bp_blob_blocklet_list_get_count(l));
        bp_blob_blocklet_list_destroy(l);
        bp_blob_store_destroy(s);
        bp_blob_header_destroy(h);
        ASSERT_EQ(take(bp_blob_bplus_tree_iterator_next(it, log)), "");
    }
    // One of the four visited instances has a blocklet list, and that list has a single row.
    EXPECT_EQ(rows, 1);
    bp_blob_bplus_tree_iterator_destroy(it);
    // The scan was counted while the iterator lived, and destroying it gives that count back.
    EXPECT_FALSE(bp_blob_bplus_tree_is_scanned(tree));
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Iterator, RepairMakesIteratorsStale) {
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    bp_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_EQ(take(bp_blob_bplus_tree_create_iterator(tree, BP_BLOB_ITERATE_ALL, false, nullptr, log, &it)), "");
    // Code 211 makes the repair go straight to rebuilding the index, without recovering or
    // recreating files first.
    tree->corruption_code = 211;  // as a classified index error records it
    EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
    // The iterator was created before the repair replaced the index, so its next move must fail
    // instead of walking on. The caller owns the returned error and destroys it after reading the
    // code.
    ml_error_stack *e = bp_blob_bplus_tree_iterator_next(it, log);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(bp_blob_bplus_tree_iterator_is_stale(it));
    EXPECT_FALSE(bp_blob_bplus_tree_iterator_sub_tree_corrupt(it));  // a stale walk records nothing
    bp_blob_bplus_tree_iterator_destroy(it);
    // Compares lengths only: five entries of five characters make 25, which shows that the rebuilt
    // index has all five instances without fixing their order or serials.
    EXPECT_EQ(walk(BP_BLOB_ITERATE_ALL, false, nullptr).size(), std::string("10.1 20.1 20.2 30.1 40.1 ").size());
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Iterator, Verification) {
    // Drops the log lines of the set-up, so the count of skipped verifications below covers this
    // test alone.
    clear_lines();
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, true, log)), "");
    EXPECT_TRUE(tree->index_verified);
    EXPECT_FALSE(tree->fully_verified);
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, true, log)), "");  // not needed again
    // A light pass does not stand in for a full one, so this call does real work although the
    // index mark is already set.
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, false, log)), "");
    EXPECT_TRUE(tree->fully_verified);
    int skipped = 0;
    for (const auto &l : lines_now()) skipped += l.find("verify not needed") != std::string::npos;
    // Only the second light call was skipped; the first light call and the full one both ran.
    EXPECT_EQ(skipped, 1);
    // A write clears both marks.
    bp_blob_header_t *h = bp_blob_header_create(settings);
    std::vector<uint8_t> t = tag_of(50);
    bp_blob_header_set_tag(h, t.data());
    bp_blob_store_t *s = nullptr;
    ASSERT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, nullptr, log, &s)), "");
    bp_blob_store_destroy(s);
    bp_blob_header_destroy(h);
    EXPECT_FALSE(tree->index_verified);
    EXPECT_FALSE(tree->fully_verified);
    // A missing index file: the verification takes the sub-tree out of
    // service with 17 and one handler call.
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    // The result of the deletion is discarded, as the verification that follows shows whether the
    // index is gone.
    ml_error_stack_drop(bplustree_delete_files((bp_blob_bplus_tree_directory(blob, 2) + "blob_index").c_str()));
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, false, log)).substr(0, 3), "17:");
    EXPECT_TRUE(bp_blob_bplus_tree_is_corrupt(tree));
    EXPECT_EQ(handler.calls, 1);
    // The sub-tree is already out of service: the error comes back again, but the handler is not
    // called a second time.
    EXPECT_EQ(take(bp_blob_bplus_tree_verify(tree, false, log)).substr(0, 3), "17:");
    EXPECT_EQ(handler.calls, 1);
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
