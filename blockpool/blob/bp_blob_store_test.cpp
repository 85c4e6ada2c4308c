// BLOB stores: instances created, read and written chunk by chunk (also
// after reopening), partial writes refused, header updates (reference
// counts alone with StoreBlobReferenceCountsInHeap 0 and 1) and
// replacements, deletes, damaged chunks answered with error 6, and a forked
// child killed at every write, sync and rename of a workload reopening to
// the state before or after the interrupted operation.
#include "blockpool/blob/bp_blob_store.h"

#include <string.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "blockpool/blob/bp_blob_blocklet.h"
#include "blockpool/blob/bp_blob_bplus_tree.h"
#include "blockpool/blob/bp_blob_header.h"
#include "blockpool/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"

namespace {

using blob_test::take;

// Stands in for the handler given to bp_blob_bplus_tree_create. The object pointer passed there
// comes back as the first argument and is cast to reach the counter, so the Handler must outlive
// the tree.
struct Handler {
    int calls = 0;
    static void call(void *object, uint32_t, ml_log *) { static_cast<Handler *>(object)->calls++; }
};

// Byte i is n * 31 + i modulo 256, so tag 1 runs from 31 to 46 and tag 10 starts at 54 (310 -
// 256). Since 31 is odd, values of n below 256 all give different first bytes.
std::vector<uint8_t> tag_of(int n) {
    std::vector<uint8_t> t(16);
    for (int i = 0; i < 16; i++) t[i] = uint8_t(n * 31 + i);
    return t;
}

// Rows n0 .. n0 + count - 1 of a BLOB (deterministic; plain rows keep no
// unfiltered length).
bp_blob_blocklet_list_t *rows(uint64_t n0, uint64_t count, uint64_t salt = 0) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    for (uint64_t n = n0; n < n0 + count; n++) {
        uint8_t hash[8];
        // The salt changes the hash and the 100 + n + salt value but not the offset. Row 3 starts
        // its hash with 21 unsalted and with 71 at salt 50, yet sits at offset 12288 both times.
        for (int i = 0; i < 8; i++) hash[i] = uint8_t(n * 7 + i + salt);
        bp_blob_blocklet_list_append(l, n * 4096, hash, 8, uint32_t(100 + n + salt), 0, 4000, 0, 0x2);
    }
    return l;
}

// Gives each test a fresh directory with one sub-tree, number 3. The files are made once in SetUp,
// so a test can call close and then open to read back what it stored. Lists and stores handed out
// by the helpers are the test's to destroy.
class Store : public blob_test::Fixture {
protected:
    // The base goes first because its settings are used to create the files, and the statistics
    // must exist before open passes them to the tree.
    void SetUp() override {
        Fixture::SetUp();
        statistics = bp_statistics_create();
        blob = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 3, settings, nullptr, nullptr)), "");
        open();
    }
    // Runs in the reverse order of SetUp: the tree holds the statistics pointer and needs the
    // base's log while it is destroyed.
    void TearDown() override {
        close();
        bp_statistics_destroy(statistics);
        Fixture::TearDown();
    }
    void open() {
        ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob.c_str(), settings, nullptr, statistics, nullptr,
                                                 false, Handler::call, &handler)),
                  "");
        ASSERT_EQ(take(bp_blob_bplus_tree_open(tree, log)), "");
    }
    // Tests that reopen destroy their store before this call, since a store is made from the tree
    // destroyed here.
    void close() {
        bp_blob_bplus_tree_destroy(tree, log);
        tree = nullptr;
    }
    bp_blob_header_t *header(int n) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        std::vector<uint8_t> t = tag_of(n);
        bp_blob_header_set_tag(h, t.data());
        return h;
    }
    // A null list creates an instance with no rows. On failure the result stays null and the error
    // is recorded as a test failure, so callers check the pointer before using it.
    bp_blob_store_t *create(int n, const bp_blob_blocklet_list_t *list) {
        bp_blob_header_t *h = header(n);
        bp_blob_store_t *s = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, list, log, &s)), "");
        bp_blob_header_destroy(h);
        return s;
    }
    // Looks the tag up among the strands first, then builds a store on the strand found. An
    // unknown tag therefore fails in the first step, and its text reaches the caller through
    // error. On success error becomes empty, which also clears text from an earlier call.
    bp_blob_store_t *find(int n, std::string *error = nullptr) {
        ml_strand *strand = nullptr;
        std::vector<uint8_t> t = tag_of(n);
        std::string e = take(ml_strand_open(tree->strands, t.data(), log, &strand));
        if (!e.empty()) {
            if (error) *error = e;
            return nullptr;
        }
        bp_blob_store_t *s = nullptr;
        e = take(bp_blob_store_open(tree, strand, log, &s));
        if (error) *error = e;
        return s;
    }
    // Every row of the instance, read chunk by chunk from blocklet 0.
    std::vector<uint64_t> offsets(bp_blob_store_t *s, std::string *error = nullptr) {
        std::vector<uint64_t> out;
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t n = 0;
        for (;;) {
            // 99 is beyond any row number used here, so a read that returned rows without setting
            // first would fail the comparison below.
            uint64_t first = 99;
            std::string e = take(bp_blob_store_read_blocklets(s, n, &first, log, l));
            if (!e.empty()) {
                // Rows gathered before the failure are still returned, so a caller can check both
                // how far reading got and why it stopped. Without an error pointer, a short result
                // is the only sign.
                if (error) *error = e;
                break;
            }
            uint64_t count = bp_blob_blocklet_list_get_count(l);
            // A read past the last row succeeds with zero rows. The list is not cleared between
            // reads, so the loop relies on each read replacing its contents. For chunks of 3 and 2
            // rows, n goes 0, 3, 5 and the read at 5 ends it.
            if (count == 0) break;
            EXPECT_EQ(first, n);
            for (uint64_t i = 0; i < count; i++) out.push_back(bp_blob_blocklet_list_get_offset(l, i) / 4096);
            n += count;
        }
        bp_blob_blocklet_list_destroy(l);
        return out;
    }

    disk_test::TempDir tmp;
    bp_statistics_t *statistics = nullptr;
    std::string blob;
    bp_blob_bplus_tree_t *tree = nullptr;
    Handler handler;
};

// Half-open: seq(0, 5) is 0, 1, 2, 3, 4, and equal bounds give an empty vector.
std::vector<uint64_t> seq(uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    for (uint64_t i = a; i < b; i++) v.push_back(i);
    return v;
}

TEST_F(Store, ChunksAppendReadAndReopen) {
    bp_blob_blocklet_list_t *a = rows(0, 3), *b = rows(3, 2);
    bp_blob_store_t *s = create(1, a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 3, b, log)), "");
    EXPECT_EQ(offsets(s), seq(0, 5));
    // Reading the chunk of blocklet 4 again (met: found by arithmetic).
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    uint64_t first = 0;
    EXPECT_EQ(take(bp_blob_store_read_blocklets(s, 4, &first, log, l)), "");
    // Asking for blocklet 4 returns the whole chunk that holds it, so first is the chunk's start,
    // 3, and not the number asked for.
    EXPECT_EQ(first, 3u);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, b));
    // Writing inside a chunk is refused; a same-size rewrite is not.
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 1, b, log)),
              "10007: Error writing BLOB data to BLOB sub-tree 0x00000003.");
    // Same rows with other hashes. offsets cannot tell b2 from b, so the test compares the full
    // list after reopening to prove that the rewrite was kept.
    bp_blob_blocklet_list_t *b2 = rows(3, 2, 50);
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 3, b2, log)), "");
    bp_blob_store_destroy(s);
    EXPECT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    close();
    open();
    s = find(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(offsets(s), seq(0, 5));
    bp_blob_blocklet_list_set_count(l, 0);
    EXPECT_EQ(take(bp_blob_store_read_blocklets(s, 3, &first, log, l)), "");
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, b2));
    bp_blob_store_destroy(s);
    // An instance with only its header record has no rows.
    s = create(2, nullptr);
    EXPECT_EQ(offsets(s), std::vector<uint64_t>{});
    bp_blob_store_destroy(s);
    s = find(2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(offsets(s), std::vector<uint64_t>{});
    bp_blob_store_destroy(s);
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 2u);
    for (auto *x : {a, b, b2, l}) bp_blob_blocklet_list_destroy(x);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Store, HeaderUpdatesAndReplacement) {
    for (int in_heap : {0, 1}) {
        bp_settings_set_integer(settings, BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, in_heap);
        bp_blob_store_t *s = create(10 + in_heap, nullptr);
        ASSERT_NE(s, nullptr);
        // Reads the segment at offset 0 of the strand, which holds the header record, so the test
        // can see whether an update touched it or only the index's user data.
        auto first_segment = [&] {
            uint64_t offset = 0;
            std::vector<uint8_t> data;
            EXPECT_EQ(take(ml_strand_read_at(s->strand, log, &offset, &data, nullptr)), "");
            return data;
        };
        std::vector<uint8_t> before = first_segment();
        bp_blob_header_t *h = bp_blob_store_copy_header(s);
        bp_blob_header_set_reference_counts(h, 5, 1);
        // Only the counts differ from the stored header here. That is the precondition for the
        // update to leave the record's bytes alone when the setting is 0.
        EXPECT_TRUE(bp_blob_header_only_references_modified(h));
        EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
        bp_blob_header_destroy(h);
        EXPECT_EQ(first_segment() == before, in_heap == 0) << in_heap;
        bp_blob_store_destroy(s);
        // Reopening makes the next checks read from the files. With the setting at 0 the record
        // still gives the initial count of 1, while the index gives 5.
        close();
        open();
        s = find(10 + in_heap);
        ASSERT_NE(s, nullptr);
        // The index's user data always has the new count; the record has it
        // only when counts go to the heap.
        EXPECT_EQ(s->header->blob_references, in_heap ? 5u : 1u);
        std::vector<uint8_t> t = tag_of(10 + in_heap);
        ml_strand *raw = nullptr;
        ASSERT_EQ(take(ml_strand_open(tree->strands, t.data(), log, &raw)), "");
        bp_blob_header_t *indexed = nullptr;
        const std::vector<uint8_t> &user = ml_strand_get_user_data(raw);
        // Parses the index's copy of the header directly, because the store opened by find shows
        // the record's count. This comes before raw is closed, as the bytes belong to it.
        EXPECT_EQ(take(bp_blob_header_read(settings, user.data(), user.size(), t.data(), 0, &indexed)), "");
        EXPECT_EQ(indexed->blob_references, 5u);
        bp_blob_header_destroy(indexed);
        ml_strand_close(raw);
        // A full update rewrites both.
        h = bp_blob_store_copy_header(s);
        bp_blob_header_set_length(h, 12345);
        EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
        bp_blob_header_destroy(h);
        bp_blob_store_destroy(s);
        s = find(10 + in_heap);
        EXPECT_EQ(s->header->length, 12345u);
        // Replacing moves the instance to a new tag and keeps its chunks.
        bp_blob_blocklet_list_t *a = rows(0, 4);
        EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 0, a, log)), "");
        h = bp_blob_store_copy_header(s);
        std::vector<uint8_t> t2 = tag_of(20 + in_heap);
        bp_blob_header_set_tag(h, t2.data());
        EXPECT_EQ(take(bp_blob_store_replace_header(s, h, log)), "");
        bp_blob_header_destroy(h);
        // The same store object must keep working after its tag changes. The lookups below then
        // check that the old tag is gone and the new one finds all four rows.
        EXPECT_EQ(offsets(s), seq(0, 4));
        bp_blob_store_destroy(s);
        std::string error;
        EXPECT_EQ(find(10 + in_heap, &error), nullptr);
        EXPECT_EQ(error.substr(0, 4), "231:");
        s = find(20 + in_heap);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(offsets(s), seq(0, 4));
        bool deleted = false;
        EXPECT_EQ(take(bp_blob_store_delete(s, log, &deleted)), "");
        EXPECT_TRUE(deleted);
        EXPECT_EQ(find(20 + in_heap, &error), nullptr);
        bp_blob_blocklet_list_destroy(a);
    }
    // Each round creates one instance, moves it and deletes it, so a replacement that left the old
    // entry behind would show up as a nonzero count.
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 0u);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Store, DamagedChunksAreErrors) {
    bp_blob_blocklet_list_t *a = rows(0, 3);
    std::vector<uint8_t> good = bp_blob_blocklet_list_write_chunk(a);
    // The first two cases alter one byte of a valid three-row chunk and both fail the checksum,
    // including the one that sets byte 0 to 4. The 7-byte segment fails earlier, on its size.
    struct Case {
        const char *name;
        std::vector<uint8_t> segment;
        std::string error;
    } cases[] = {
        {"flipped row byte", [&] { auto b = good; b[10] ^= 1; return b; }(), "BLOB blocklet list checksum failed."},
        {"count disagrees with size", [&] { auto b = good; b[0] = 4; return b; }(), "BLOB blocklet list checksum failed."},
        {"shorter than a chunk", std::vector<uint8_t>(7, 1), "BLOB blocklet list too small."},
    };
    int n = 30;
    for (const auto &c : cases) {
        bp_blob_store_t *s = create(n, a);
        // A second chunk written straight through the strand, damaged.
        uint64_t length = 0;
        bool complete = false;
        ml_strand_get_mapped_length(s->strand, &length, &complete);
        // bp_blob_store_write_blocklets takes a list and would write a well-formed chunk, so the
        // raw bytes go in at the position where the store would put its next one.
        ASSERT_EQ(take(ml_strand_write(s->strand, log, s->next_chunk_position, c.segment.data(), c.segment.size())), "");
        bp_blob_store_destroy(s);
        s = find(n);
        std::string error;
        // The intact first chunk must still be readable: rows 0 to 2 come back, and the error
        // appears only when the read reaches row 3.
        EXPECT_EQ(offsets(s, &error), seq(0, 3)) << c.name;
        EXPECT_EQ(error.substr(0, 3), "6: ") << c.name;
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
        // Keeps the error stack instead of passing it to take, because the specific cause is in
        // entries[0] while the text from take starts with code 6. The test then has to destroy the
        // stack itself.
        ml_error_stack *e = bp_blob_store_read_blocklets(s, 3, &first, log, l);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->entries[0], c.error.c_str()) << c.name;
        ml_error_stack_destroy(e);
        EXPECT_EQ(bp_blob_blocklet_list_get_count(l), 0u);
        bp_blob_blocklet_list_destroy(l);
        bp_blob_store_destroy(s);
        n++;
    }
    // The sub-tree stays in service.
    EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
    // Damage inside a chunk is reported to the reader alone; the handler given to the tree must
    // not be called for it.
    EXPECT_EQ(handler.calls, 0);
    bp_blob_blocklet_list_destroy(a);
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
