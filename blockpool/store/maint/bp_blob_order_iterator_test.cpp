// BLOB order and range iterators over a disk-backed BLOB tree: entries in
// disk order from a sub-tree or the whole tree, every BLOB handed out once
// from several threads, a BLOB stored after the listing refused with error
// 5, and range iterators with and without a read buffer.
#include "blockpool/store/maint/bp_blob_order_iterator.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/maint/bp_verify_test_util.h"

namespace {

using disk_test::take;

// Exercises the order and range iterators against a fixture that stores 24 BLOBs before each test.
// A test makes a listing, then opens BLOBs from it by index, through the shared next or through a
// range iterator, and compares the results with the tags stored or the entries listed. A BLOB
// handed out belongs to the caller, so the loops destroy it before asking for another. A range
// iterator draws on its order iterator and is therefore destroyed first.
class BlobOrder : public verify_test::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        store_cluster(1, 4);
        // The second number of each pair wraps within 0 to 3: t = 3 gives 3 then 0, and t = 24
        // gives 0 then 1.
        for (int t = 1; t <= BLOBS; t++) store_blob(t, {{1, uint32_t(t % 4)}, {1, uint32_t((t + 1) % 4)}});
    }
    std::string tag_text(bp_blob_t *b) {
        std::vector<uint8_t> t(bp_blob_get_tag_length(b));
        bp_blob_get_tag(b, t.data());
        return std::string(t.begin(), t.end());
    }
    std::string tag_string(int t) {
        std::vector<uint8_t> v = tag_of(t);
        return std::string(v.begin(), v.end());
    }
    // A set holds each tag once, so comparing against it shows missing or foreign tags but not
    // repeated ones.
    std::set<std::string> all_tags() {
        std::set<std::string> out;
        for (int t = 1; t <= BLOBS; t++) out.insert(tag_string(t));
        return out;
    }
    static constexpr int BLOBS = 24;
};

TEST_F(BlobOrder, SubTreeAndTreeListingsHoldEveryBlobInDiskOrder) {
    bp_blob_order_iterator_t *sub = nullptr, *whole = nullptr;
    ASSERT_OK(bp_blob_order_iterator_create_sub_tree(tree, log, 0, &sub));
    ASSERT_OK(bp_blob_order_iterator_create_tree(tree, log, &whole));
    // All the BLOBs lie in sub-tree 0, so the two listings must agree in count, order and
    // addresses.
    for (bp_blob_order_iterator_t *it : {sub, whole}) {
        ASSERT_EQ(bp_blob_order_iterator_get_count(it), uint64_t(BLOBS));
        uint64_t last = 0;
        for (uint64_t i = 0; i < BLOBS; i++) {
            uint64_t address = 0;
            // Starting at 9 makes the check for 0 fail if the call leaves the output untouched.
            uint32_t s = 9;
            bp_blob_order_iterator_get_location(it, i, &address, &s);
            EXPECT_EQ(s, 0u);
            // The first entry has no predecessor to compare with. For the others, strictly greater
            // also rules out the same address listed twice.
            if (i > 0) {
                EXPECT_GT(address, last);
            }
            last = address;
            // The expected address comes from the sub-tree listing in both passes: the first
            // compares the accessor with the raw entry, the second compares the whole-tree listing
            // with the sub-tree one.
            const uint64_t listed = (*sub->entries)[i].address;
            EXPECT_EQ(address, listed);
        }
    }
    bp_blob_order_iterator_destroy(whole);
    bp_blob_order_iterator_destroy(sub);
}

TEST_F(BlobOrder, ThreadsSharingNextGetEveryBlobOnce) {
    bp_blob_order_iterator_t *it = nullptr;
    ASSERT_OK(bp_blob_order_iterator_create_tree(tree, log, &it));
    std::mutex m;
    std::multiset<std::string> seen;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&] {
            for (;;) {
                bp_blob_t *b = nullptr;
                EXPECT_OK(bp_blob_order_iterator_next(it, log, &b));
                // NULL is the normal end. A failed call that leaves b NULL also ends the thread,
                // after the expectation above has recorded the error.
                if (b == nullptr) return;
                // Taken only after next has returned, so the threads really compete for entries.
                // The guard covers the shared multiset and, as it lives to the end of the
                // iteration, the destroy as well.
                std::lock_guard<std::mutex> g(m);
                seen.insert(tag_text(b));
                bp_blob_destroy(b, log);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all_tags());
    // The set comparison above hides repeats: 25 sightings with one tag seen twice would pass
    // there and fail here.
    EXPECT_EQ(seen.size(), size_t(BLOBS));
    EXPECT_EQ(bp_blob_order_iterator_get_returned_count(it), uint64_t(BLOBS));
    // One more call after the threads are done: running past the last entry must stay a plain
    // NULL, not become an error.
    bp_blob_t *b = nullptr;
    EXPECT_OK(bp_blob_order_iterator_next(it, log, &b));
    EXPECT_EQ(b, nullptr);
    bp_blob_order_iterator_destroy(it);
}

TEST_F(BlobOrder, ABlobStoredAfterTheListingIsNotInThePass) {
    bp_blob_order_iterator_t *it = nullptr;
    ASSERT_OK(bp_blob_order_iterator_create_tree(tree, log, &it));
    // Tag 5 deleted and stored again: its entry now leads to a newer BLOB
    // or to nothing.
    bp_blob_t *old = nullptr;
    std::vector<uint8_t> tag = tag_of(5);
    bool skipped = false;
    ASSERT_OK(bp_blob_tree_find_blob(tree, tag.data(), BP_BLOB_LOCK_WRITE, false, bp_blob_tree_completeness::complete,
                                     log, &skipped, &old));
    ASSERT_NE(old, nullptr);
    ASSERT_OK(bp_blob_tree_delete_blob(tree, old, log));
    // The handle is still held after the deletion and must be given back; this happens before the
    // same tag is stored again.
    bp_blob_destroy(old, log);
    // The original tag 5 used the pairs {1, 1} and {1, 2}, so the new BLOB also differs in
    // content.
    store_blob(5, {{1, 2}, {1, 3}});
    int failures = 0;
    // Opening by index visits all the entries listed, including those after the one that fails.
    for (uint64_t i = 0; i < bp_blob_order_iterator_get_count(it); i++) {
        bp_blob_t *b = nullptr;
        int32_t code = 0;
        const std::string e = take(bp_blob_order_iterator_open(it, i, log, &b), &code);
        if (b != nullptr) {
            EXPECT_NE(tag_text(b), tag_string(5));
            bp_blob_destroy(b, log);
            continue;
        }
        failures++;
        EXPECT_EQ(code, BP_ERROR_BLOB_NOT_FOUND) << e;
        EXPECT_NE(e.find("BLOB " + bp_verify_tag_text(tag.data(), tag.size()) + " is not in the blockpool."),
                  std::string::npos)
            << e;
    }
    // Exactly one entry is refused; the other 23 BLOBs must still open after the delete and the
    // new store.
    EXPECT_EQ(failures, 1);
    bp_blob_order_iterator_destroy(it);
}

TEST_F(BlobOrder, RangesHandOutTheirEntriesWithOrWithoutAReadBuffer) {
    bp_blob_order_iterator_t *order = nullptr;
    ASSERT_OK(bp_blob_order_iterator_create_sub_tree(tree, log, 0, &order));
    struct Row {
        uint64_t start, end, buffer;
        bool expect_buffered;
    };
    const uint64_t record = uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_BUFFER_SIZE));
    // The columns are start, exclusive end, buffer size and whether a fill is expected. The first
    // row covers the single entry 9, the others all 24.
    const Row rows[] = {
        {9, 10, 0, false},
        {0, BLOBS, 0, false},
        // Minimum run 1: the first entry fills the buffer.
        {0, BLOBS, 2 * record, true},
        // Minimum run far beyond the range: never filled.
        {0, BLOBS, 2 * record * BLOBS, false},
    };
    for (const Row &r : rows) {
        // The rows share one order iterator, so a range must not use up or change the listing for
        // the rows after it.
        bp_blob_range_iterator_t *it = bp_blob_range_iterator_create(tree, order, r.start, r.end, r.buffer);
        std::vector<std::string> got;
        for (;;) {
            bp_blob_t *b = nullptr;
            EXPECT_OK(bp_blob_range_iterator_next(it, log, &b));
            if (b == nullptr) break;
            got.push_back(tag_text(b));
            // The rows are read from the sub-tree's data, through the
            // buffer when it covers them.
            bp_blob_blocklet_t *row = bp_blob_new_blocklet(b);
            EXPECT_OK(bp_blob_get_blocklet(b, 1, log, row));
            bp_blob_blocklet_destroy(row);
            bp_blob_destroy(b, log);
        }
        // Must be an ASSERT: the loop below indexes got by i - start, which is in bounds only when
        // the sizes match. For the range 9 to 10, got[0] is compared with entry 9.
        ASSERT_EQ(got.size(), r.end - r.start);
        for (uint64_t i = r.start; i < r.end; i++) {
            const bp_blob_order_entry_t &entry = (*order->entries)[i];
            // The entry's tag field has room for 32 bytes, but the tags here are 16 long, so only
            // the first 16 are compared.
            EXPECT_EQ(got[i - r.start], std::string(entry.tag, entry.tag + 16));
        }
        // The value 77 marks an output that was not written. Without a buffer all three must keep
        // it, giving a sum of 231.
        uint64_t hits = 77, copied = 77, buffered = 77;
        bp_blob_range_iterator_destroy(it, &hits, &copied, &buffered);
        if (r.buffer == 0) {
            EXPECT_EQ(hits + copied + buffered, 3u * 77);
        } else if (r.expect_buffered) {
            EXPECT_GT(buffered, 0u);
            EXPECT_GT(hits, 0u);
            EXPECT_GT(copied, hits);
        } else {
            // A buffer that was never filled still reports its totals, so the marker must have
            // been replaced by 0.
            EXPECT_EQ(buffered, 0u);
            EXPECT_EQ(hits, 0u);
        }
    }
    bp_blob_order_iterator_destroy(order);
}

TEST_F(BlobOrder, AnEmptyRangeIsAnAssertion) {
    bp_blob_order_iterator_t *order = nullptr;
    ASSERT_OK(bp_blob_order_iterator_create_sub_tree(tree, log, 0, &order));
    // Emptied first because the comparison below expects the new message to be the only one.
    test_capture::reports().clear();
    // The end is exclusive, so 10 to 10 selects no entry; this is reported as an assertion instead
    // of giving an iterator that ends at once.
    bp_blob_range_iterator_t *it = bp_blob_range_iterator_create(tree, order, 10, 10, 0);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Incorrect range."});
    test_capture::reports().clear();
    bp_blob_range_iterator_destroy(it, nullptr, nullptr, nullptr);
    bp_blob_order_iterator_destroy(order);
}

}  // namespace
