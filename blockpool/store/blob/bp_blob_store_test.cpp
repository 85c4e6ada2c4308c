// BLOB stores: instances created, read and written chunk by chunk (also
// after reopening), partial writes refused, header updates (reference
// counts alone with StoreBlobReferenceCountsInHeap 0 and 1) and
// replacements, deletes, damaged chunks answered with error 6, a forked
// child killed at every write, sync and rename of a workload reopening to
// the state before or after the interrupted operation, and power cuts
// (only what was synced kept, with any of the pages written since) at every
// write and sync of reference commits and of the open that replays them.
#include "blockpool/store/blob/bp_blob_store.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "common/disk/disk_test_util.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/containers/ml_quarantine.h"

namespace {

using blob_test::take;

struct Handler {
    int calls = 0;
    static void call(void *object, uint32_t, ml_log *) { static_cast<Handler *>(object)->calls++; }
};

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
        for (int i = 0; i < 8; i++) hash[i] = uint8_t(n * 7 + i + salt);
        bp_blob_blocklet_list_append(l, n * 4096, hash, 8, uint32_t(100 + n + salt), 0, 4000, 0, 0x2);
    }
    return l;
}

class Store : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        statistics = bp_statistics_create();
        blob = tmp.dir + "/blob/";
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 3, settings, nullptr, nullptr)), "");
        open();
    }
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
    // Open; when the open reports corruption, repair. Answers whether a
    // repair ran.
    bool open_or_repair() {
        EXPECT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob.c_str(), settings, nullptr, statistics, nullptr,
                                                 false, Handler::call, &handler)),
                  "");
        ml_error_stack *e = bp_blob_bplus_tree_open(tree, log);
        if (e == nullptr) return false;
        EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_AGAIN);
        ml_error_stack_destroy(e);
        EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(tree, log)), "");
        EXPECT_TRUE(bp_blob_bplus_tree_is_usable(tree));
        return true;
    }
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
    bp_blob_store_t *create(int n, const bp_blob_blocklet_list_t *list) {
        bp_blob_header_t *h = header(n);
        bp_blob_store_t *s = nullptr;
        EXPECT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, list, log, &s)), "");
        bp_blob_header_destroy(h);
        return s;
    }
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
            uint64_t first = 99;
            std::string e = take(bp_blob_store_read_blocklets(s, n, &first, log, l));
            if (!e.empty()) {
                if (error) *error = e;
                break;
            }
            uint64_t count = bp_blob_blocklet_list_get_count(l);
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
    EXPECT_EQ(first, 3u);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, b));
    // Writing inside a chunk is refused; a same-size rewrite is not.
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 1, b, log)),
              "10007: Error writing BLOB data to BLOB sub-tree 0x00000003.");
    // A rewrite with another row count would move every later chunk.
    bp_blob_blocklet_list_t *b3 = rows(3, 3, 50);
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 3, b3, log)),
              "10007: Error writing BLOB data to BLOB sub-tree 0x00000003.");
    bp_blob_blocklet_list_destroy(b3);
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

TEST_F(Store, AHeaderOfAnotherTagWidthIsRefused) {
    // The sub-tree's keys are 16 bytes wide; an 8-byte tag would be read past its end.
    bp_blob_header_t *h = bp_blob_header_create_with_width(8);
    std::vector<uint8_t> t(8, 0x5A);
    bp_blob_header_set_tag(h, t.data());
    bp_blob_store_t *s = nullptr;
    EXPECT_EQ(take(bp_blob_bplus_tree_create_blob(tree, h, nullptr, log, &s)),
              "8: BLOB tag of 8 bytes given to a sub-tree of 16-byte tags.");
    EXPECT_EQ(s, nullptr);
    bp_blob_header_destroy(h);
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 0u);
}

TEST_F(Store, HeaderUpdatesAndReplacement) {
    for (int in_heap : {0, 1}) {
        bp_settings_set_integer(settings, BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, in_heap);
        bp_blob_store_t *s = create(10 + in_heap, nullptr);
        ASSERT_NE(s, nullptr);
        auto first_segment = [&] {
            uint64_t offset = 0;
            std::vector<uint8_t> data;
            EXPECT_EQ(take(ml_strand_read_at(s->strand, log, &offset, &data, nullptr)), "");
            return data;
        };
        std::vector<uint8_t> before = first_segment();
        bp_blob_header_t *h = bp_blob_store_copy_header(s);
        bp_blob_header_set_reference_counts(h, 5, 1);
        EXPECT_TRUE(bp_blob_header_only_references_modified(h));
        EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
        bp_blob_header_destroy(h);
        EXPECT_EQ(first_segment() == before, in_heap == 0) << in_heap;
        bp_blob_store_destroy(s);
        close();
        open();
        s = find(10 + in_heap);
        ASSERT_NE(s, nullptr);
        // The index's user data always has the new count (the store reads
        // it); the header record has it only when counts go to the heap.
        EXPECT_EQ(s->header->blob_references, 5u);
        {
            uint64_t offset = 0;
            std::vector<uint8_t> record;
            ASSERT_EQ(take(ml_strand_read_at(s->strand, log, &offset, &record, nullptr)), "");
            const uint8_t *cursor = record.data();
            bp_blob_header_t *stored = nullptr;
            ASSERT_EQ(take(bp_blob_header_read_checked(settings, &cursor, record.size(), 0, &stored)), "");
            EXPECT_EQ(stored->blob_references, in_heap ? 5u : 1u);
            bp_blob_header_destroy(stored);
        }
        std::vector<uint8_t> t = tag_of(10 + in_heap);
        ml_strand *raw = nullptr;
        ASSERT_EQ(take(ml_strand_open(tree->strands, t.data(), log, &raw)), "");
        bp_blob_header_t *indexed = nullptr;
        const std::vector<uint8_t> &user = ml_strand_get_user_data(raw);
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
    EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), 0u);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Store, DamagedChunksAreErrors) {
    bp_blob_blocklet_list_t *a = rows(0, 3);
    std::vector<uint8_t> good = bp_blob_blocklet_list_write_chunk(a);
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
        ASSERT_EQ(take(ml_strand_write(s->strand, log, s->next_chunk_position, c.segment.data(), c.segment.size())), "");
        bp_blob_store_destroy(s);
        s = find(n);
        std::string error;
        EXPECT_EQ(offsets(s, &error), seq(0, 3)) << c.name;
        EXPECT_EQ(error.substr(0, 3), "6: ") << c.name;
        bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
        uint64_t first = 0;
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
    EXPECT_EQ(handler.calls, 0);
    bp_blob_blocklet_list_destroy(a);
    EXPECT_TRUE(test_capture::reports().empty());
}

// Diagnostics of one instance: the index node, each heap block of its
// data and both header copies land in the quarantine event; a header
// record damaged in the heap is error 6, the rest still captured.
TEST_F(Store, AttachCapturesIndexHeapAndBothHeaders) {
    bp_blob_blocklet_list_t *a = rows(0, 3), *b = rows(3, 40);
    bp_blob_store_t *s = create(1, a);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(take(bp_blob_store_write_blocklets(s, 3, b, log)), "");
    ml_quarantine *q = nullptr;
    ASSERT_EQ(take(ml_quarantine_create(log, nullptr, (tmp.dir + "/q/").c_str(), 1 << 24,
                                        ML_QUARANTINE_EVENTS_UNLIMITED, &q)),
              "");
    ml_quarantine_event *ev = nullptr;
    ASSERT_EQ(take(ml_quarantine_event_create(q, log, nullptr, "blob", &ev)), "");
    EXPECT_EQ(take(bp_blob_store_attach(ev, s, log)), "");
    // index node + "index" header + heap blocks (the 40-row chunk spans
    // several 1 KiB blocks) + "data" header.
    EXPECT_GE(ev->captures, 6u);
    int64_t bytes = 0;
    ASSERT_EQ(take(ml_quarantine_event_close(ev, log, &bytes)), "");
    std::string headers;
    for (const auto &f : std::filesystem::recursive_directory_iterator(tmp.dir + "/q"))
        if (f.is_regular_file()) headers += test_capture::slurp(f.path());
    EXPECT_NE(headers.find("BLOB header from index."), std::string::npos);
    EXPECT_NE(headers.find("BLOB header from data."), std::string::npos);
    bp_blob_store_destroy(s);
    // The header record damaged in place: the heap's block checksum
    // fails; the index node and header are still captured.
    s = find(1);
    ASSERT_NE(s, nullptr);
    uint64_t address = bp_blob_store_get_disk_address(s);
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    bp_blob_store_destroy(s);
    close();
    {
        std::string data = blob + "00000003/blob_data.dat";
        FILE *f = fopen(data.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Past the block's own header: a byte of the header record's tag.
        std::vector<char> block(1024);
        ASSERT_EQ(fseek(f, long(address), SEEK_SET), 0);
        ASSERT_EQ(fread(block.data(), 1, block.size(), f), block.size());
        std::vector<uint8_t> t = tag_of(1);
        auto at = std::search(block.begin(), block.end(), t.begin(), t.end());
        ASSERT_NE(at, block.end());
        ASSERT_EQ(fseek(f, long(address + uint64_t(at - block.begin())), SEEK_SET), 0);
        fputc(*at ^ 0x40, f);
        fclose(f);
    }
    open();
    s = find(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(take(ml_quarantine_event_create(q, log, nullptr, "blob2", &ev)), "");
    std::string e = take(bp_blob_store_attach(ev, s, log));
    EXPECT_EQ(e, "6: Disk heap discovered user data with an incorrect checksum.");
    EXPECT_GE(ev->captures, 2u);
    ASSERT_EQ(take(ml_quarantine_event_close(ev, log, &bytes)), "");
    bp_blob_store_destroy(s);
    ml_quarantine_destroy(q);
    for (auto *x : {a, b}) bp_blob_blocklet_list_destroy(x);
    EXPECT_TRUE(test_capture::reports().empty());
}

// The report of an open, healthy sub-tree is complete with the index
// statistics; a read buffer over the heap serves the reads of an instance.
TEST_F(Store, ReportAndReadBuffer) {
    bp_blob_blocklet_list_t *a = rows(0, 30);
    bp_blob_store_t *s = create(1, a);
    ASSERT_NE(s, nullptr);
    uint64_t address = bp_blob_store_get_disk_address(s);
    bp_blob_store_destroy(s);
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    bp_blob_bplus_tree_report_t r;
    bp_blob_bplus_tree_get_report(tree, &r);
    EXPECT_EQ(r.complete, 1u);
    EXPECT_EQ(r.statistics_present, 1u);
    EXPECT_GE(r.index_depth, 1u);
    std::vector<uint8_t> buffer(64 * 1024);
    ASSERT_EQ(take(bp_blob_bplus_tree_add_read_buffer(tree, log, address, buffer.data(), buffer.size())), "");
    s = find(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(offsets(s), seq(0, 30));
    bp_blob_store_destroy(s);
    uint64_t hits = 0, served = 0;
    ASSERT_EQ(take(bp_blob_bplus_tree_remove_read_buffer(tree, buffer.data(), &hits, &served)), "");
    EXPECT_GT(hits, 0u);
    EXPECT_GT(served, 0u);
    close();
    // Closed: incomplete, without statistics.
    ASSERT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob.c_str(), settings, nullptr, statistics, nullptr,
                                             false, Handler::call, &handler)),
              "");
    bp_blob_bplus_tree_get_report(tree, &r);
    EXPECT_EQ(r.complete, 0u);
    EXPECT_EQ(r.statistics_present, 0u);
    bp_blob_blocklet_list_destroy(a);
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace

namespace {

// What the model knows of one instance.
struct Instance {
    uint64_t length = 0;
    uint32_t references = 1;
    std::vector<uint32_t> clusters;  // per row, in blocklet order
    bool operator==(const Instance &o) const {
        return length == o.length && references == o.references && clusters == o.clusters;
    }
};
using Model = std::map<int, Instance>;

std::vector<uint32_t> clusters_of(uint64_t n0, uint64_t count, uint64_t salt) {
    std::vector<uint32_t> c;
    for (uint64_t n = n0; n < n0 + count; n++) c.push_back(uint32_t(100 + n + salt));
    return c;
}

class StoreModel : public Store {
protected:
    // The stored state of the given tags (absent ones are left out).
    Model read_back(const std::vector<int> &tags) {
        Model m;
        for (int n : tags) {
            std::string error;
            bp_blob_store_t *s = find(n, &error);
            if (s == nullptr) {
                EXPECT_EQ(error.substr(0, 4), "231:") << n;
                continue;
            }
            Instance i;
            i.length = s->header->length;
            i.references = s->header->blob_references;
            bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
            uint64_t next = 0, first = 0;
            for (;;) {
                EXPECT_EQ(take(bp_blob_store_read_blocklets(s, next, &first, log, l)), "") << n;
                uint64_t count = bp_blob_blocklet_list_get_count(l);
                if (count == 0) break;
                bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(l);
                for (uint64_t k = 0; k < count; k++) {
                    bp_blob_blocklet_list_get(l, k, r);
                    i.clusters.push_back(bp_blob_blocklet_get_cluster(r));
                }
                bp_blob_blocklet_destroy(r);
                next += count;
            }
            bp_blob_blocklet_list_destroy(l);
            bp_blob_store_destroy(s);
            m[n] = i;
        }
        return m;
    }
};

// Random creates, appends, rewrites, header updates (reference counts only
// and full), replacements and deletes against a model; reopened and
// compared every 40 steps.
TEST_F(StoreModel, RandomOperationsAgreeWithModel) {
    std::mt19937_64 rng(4646);
    Model model;
    std::vector<int> tags;
    int next_tag = 100;
    int steps = disk_test::full_kill_loop() ? 2000 : 240;
    for (int step = 1; step <= steps; step++) {
        bp_settings_set_integer(settings, BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, int64_t(rng() % 2));
        int op = model.empty() ? 0 : int(rng() % 6);
        auto pick = [&] {
            auto it = model.begin();
            std::advance(it, long(rng() % model.size()));
            return it->first;
        };
        if (op == 0) {
            int n = next_tag++;
            tags.push_back(n);
            uint64_t count = rng() % 4;
            bp_blob_blocklet_list_t *l = count ? rows(0, count, uint64_t(n)) : nullptr;
            bp_blob_store_t *s = create(n, l);
            ASSERT_NE(s, nullptr);
            bp_blob_store_destroy(s);
            Instance i;
            if (count) i.clusters = clusters_of(0, count, uint64_t(n));
            model[n] = i;
            if (l) bp_blob_blocklet_list_destroy(l);
            continue;
        }
        int n = pick();
        Instance &i = model[n];
        bp_blob_store_t *s = find(n);
        ASSERT_NE(s, nullptr) << n;
        if (op == 1) {  // append a chunk
            uint64_t at = i.clusters.size(), count = 1 + rng() % 3, salt = rng() % 50;
            bp_blob_blocklet_list_t *l = rows(at, count, salt);
            // Reach the end first, as a writer does.
            EXPECT_EQ(take(bp_blob_store_write_blocklets(s, at, l, log)), "") << n;
            auto c = clusters_of(at, count, salt);
            i.clusters.insert(i.clusters.end(), c.begin(), c.end());
            bp_blob_blocklet_list_destroy(l);
        } else if (op == 2 && !i.clusters.empty()) {  // a write inside a chunk
            bp_blob_blocklet_list_t *l = rows(0, 1, 0);
            uint64_t first = 0;
            bp_blob_blocklet_list_t *got = bp_blob_blocklet_list_create(8, false);
            EXPECT_EQ(take(bp_blob_store_read_blocklets(s, 0, &first, log, got)), "");
            if (bp_blob_blocklet_list_get_count(got) > 1) {
                ml_error_stack *e = bp_blob_store_write_blocklets(s, 1, l, log);
                EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_IO);
                ml_error_stack_destroy(e);
            }
            bp_blob_blocklet_list_destroy(got);
            bp_blob_blocklet_list_destroy(l);
        } else if (op == 3) {  // reference counts only
            bp_blob_header_t *h = bp_blob_store_copy_header(s);
            uint32_t refs = 1 + uint32_t(rng() % 9);
            bp_blob_header_set_reference_counts(h, refs, 1);
            EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
            bp_blob_header_destroy(h);
            // Stores take the header from the index entry, which every
            // update rewrites (the record only when counts go to the heap).
            i.references = refs;
        } else if (op == 4) {  // a full update
            bp_blob_header_t *h = bp_blob_store_copy_header(s);
            h->blob_references = i.references;
            uint64_t length = rng() % 100000;
            bp_blob_header_set_length(h, length);
            EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
            bp_blob_header_destroy(h);
            i.length = length;
        } else if (op == 5 && rng() % 2) {  // delete
            bool deleted = false;
            EXPECT_EQ(take(bp_blob_store_delete(s, log, &deleted)), "");
            EXPECT_TRUE(deleted);
            s = nullptr;
            model.erase(n);
        } else {  // replace: the instance moves to a new tag
            int m = next_tag++;
            tags.push_back(m);
            bp_blob_header_t *h = bp_blob_store_copy_header(s);
            h->blob_references = i.references;
            std::vector<uint8_t> t = tag_of(m);
            bp_blob_header_set_tag(h, t.data());
            EXPECT_EQ(take(bp_blob_store_replace_header(s, h, log)), "");
            bp_blob_header_destroy(h);
            model[m] = model[n];
            model.erase(n);
        }
        bp_blob_store_destroy(s);
        if (step % 40 == 0) {
            EXPECT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
            close();
            open();
            ASSERT_EQ(read_back(tags), model) << step;
            EXPECT_EQ(bp_blob_bplus_tree_get_blob_count(tree, log), model.size());
        }
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

// A workload in a forked child killed before each write, sync, rename and
// removal it makes (and with each tearable write torn): reopened, the
// sub-tree holds the state after the last operation that returned or after
// the interrupted one.
TEST_F(StoreModel, KilledAtEveryPointReopensOldOrNew) {
    close();
    disk_test::TempDir killdir(true);
    blob = killdir.dir + "/blob/";
    using Op = std::function<void(bp_blob_bplus_tree_t *)>;
    std::vector<Op> ops;
    std::vector<Model> states(1);
    auto add = [&](Op op, std::function<void(Model &)> effect) {
        ops.push_back(op);
        Model m = states.back();
        effect(m);
        states.push_back(m);
    };
    // f answers whether it consumed the store.
    auto with = [&](bp_blob_bplus_tree_t *t, int n, const std::function<bool(bp_blob_store_t *)> &f) {
        tree = t;
        bp_blob_store_t *s = find(n);
        if (s == nullptr) _exit(3);
        if (!f(s)) bp_blob_store_destroy(s);
    };
    auto ok = [](ml_error_stack *e) {
        if (e != nullptr) _exit(4);
    };
    add([&](bp_blob_bplus_tree_t *t) {
            tree = t;
            bp_blob_blocklet_list_t *l = rows(0, 3);
            bp_blob_store_t *s = create(1, l);
            if (s == nullptr) _exit(5);
            bp_blob_store_destroy(s);
            bp_blob_blocklet_list_destroy(l);
        },
        [](Model &m) { m[1].clusters = clusters_of(0, 3, 0); });
    add([&](bp_blob_bplus_tree_t *t) {
            with(t, 1, [&](bp_blob_store_t *s) {
                bp_blob_blocklet_list_t *l = rows(3, 2);
                ok(bp_blob_store_write_blocklets(s, 3, l, nullptr));
                bp_blob_blocklet_list_destroy(l);
                return false;
            });
        },
        [](Model &m) {
            auto c = clusters_of(3, 2, 0);
            m[1].clusters.insert(m[1].clusters.end(), c.begin(), c.end());
        });
    add([&](bp_blob_bplus_tree_t *t) {
            with(t, 1, [&](bp_blob_store_t *s) {
                bp_blob_header_t *h = bp_blob_store_copy_header(s);
                bp_blob_header_set_length(h, 999);
                h->blob_references = 4;
                ok(bp_blob_store_update_header(s, h, false, nullptr));
                bp_blob_header_destroy(h);
                return false;
            });
        },
        [](Model &m) {
            m[1].length = 999;
            m[1].references = 4;
        });
    add([&](bp_blob_bplus_tree_t *t) {
            tree = t;
            bp_blob_store_t *s = create(2, nullptr);
            if (s == nullptr) _exit(5);
            bp_blob_store_destroy(s);
        },
        [](Model &m) { m[2] = Instance(); });
    add([&](bp_blob_bplus_tree_t *t) {
            with(t, 1, [&](bp_blob_store_t *s) {
                bp_blob_blocklet_list_t *l = rows(0, 3, 9);
                ok(bp_blob_store_write_blocklets(s, 0, l, nullptr));
                bp_blob_blocklet_list_destroy(l);
                return false;
            });
        },
        [](Model &m) {
            auto c = clusters_of(0, 3, 9);
            std::copy(c.begin(), c.end(), m[1].clusters.begin());
        });
    add([&](bp_blob_bplus_tree_t *t) {
            with(t, 1, [&](bp_blob_store_t *s) {
                bp_blob_header_t *h = bp_blob_store_copy_header(s);
                std::vector<uint8_t> tg = tag_of(3);
                bp_blob_header_set_tag(h, tg.data());
                ok(bp_blob_store_replace_header(s, h, nullptr));
                bp_blob_header_destroy(h);
                return false;
            });
        },
        [](Model &m) {
            m[3] = m[1];
            m.erase(1);
        });
    add([&](bp_blob_bplus_tree_t *t) {
            with(t, 2, [&](bp_blob_store_t *s) {
                bool deleted = false;
                ok(bp_blob_store_delete(s, nullptr, &deleted));
                return true;
            });
        },
        [](Model &m) { m.erase(2); });

    auto setup = [&] {
        std::string cmd = "rm -rf '" + blob + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 3, settings, nullptr, nullptr)), "");
    };
    auto work = [&](const disk_test::Report &report) {
        for (size_t k = 0; k < ops.size(); k++) {
            bp_blob_bplus_tree_t *t = nullptr;
            if (bp_blob_bplus_tree_create(&t, nullptr, 3, blob.c_str(), settings, nullptr, nullptr, nullptr, false,
                                          Handler::call, &handler) != nullptr)
                _exit(6);
            if (bp_blob_bplus_tree_open(t, nullptr) != nullptr) _exit(7);
            ops[k](t);
            report(k + 1);
            bp_blob_bplus_tree_destroy(t, nullptr);
        }
    };
    setup();
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_EQ(full.exit_code, 0);
    ASSERT_EQ(full.reports.size(), ops.size());
    int checked = 0, repaired = 0;
    for (const auto &p : disk_test::kill_points(full)) {
        setup();
        disk_test::KillRun r = disk_test::kill_run(p.at, p.tear, work);
        ASSERT_TRUE(r.killed) << p.at;
        size_t done = r.reports.size();
        repaired += open_or_repair();
        Model got = read_back({1, 2, 3});
        bool old_state = got == states[done], new_state = done + 1 < states.size() && got == states[done + 1];
        EXPECT_TRUE(old_state || new_state) << "killed at " << p.at << (p.tear ? " (torn) " : " ")
                                            << full.names[p.at - 1] << " after " << done << " operations";
        close();
        checked++;
    }
    // Every point of this process checked; the workload has enough of them.
    EXPECT_EQ(size_t(checked), disk_test::kill_points(full).size());
    EXPECT_GT(disk_test::all_kill_points(full).size(), 20u);
    // A torn index journal never reached its data file: the open ignores it
    // and finds the tree as before the batch, with no repair.
    EXPECT_EQ(repaired, 0);
    blob = tmp.dir + "/blob/";
    open();
}

// Power cuts at every write and sync of reference commits to a BLOB that
// other BLOBs' readers share (its header record switched in the heap, the
// index entry naming it), of a create between them that may reuse the
// blocks the first commit freed, of a chunk appended and a chunk rewritten
// (durable with the next commit or flush), and of the close; each cut leaves the
// files as of their last sync with any of the pages written since as written.
// Opened (the index journal replayed), the sub-tree holds the state before
// or after the interrupted operation: every BLOB reads whole, the shared
// one with the old or the new count, the others unchanged. Each first open
// that replays is itself cut at every call and opened again.
TEST_F(StoreModel, PowerCutAtEveryWriteOfAReferenceCommitLeavesOldOrNew) {
    close();
    // Small heap blocks and growths: small files to compare at every call.
    const std::map<uint32_t, int64_t> small{{BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE, 4096},
                                            {BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS, 16},
                                            {BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS, 4},
                                            {BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, 1}};
    std::map<uint32_t, int64_t> kept;
    for (const auto &[k, v] : small) {
        kept[k] = bp_settings_get_integer(settings, k);
        bp_settings_set_integer(settings, k, v);
    }
    disk_test::TempDir cutdir(true);
    blob = cutdir.dir + "/blob/";
    ASSERT_EQ(take(bp_blob_bplus_tree_create_files(blob.c_str(), 3, settings, nullptr, nullptr)), "");
    open();
    Model start;
    {
        bp_blob_blocklet_list_t *a = rows(0, 3), *b = rows(3, 2), *c = rows(0, 4, 5);
        bp_blob_store_t *s = create(1, a);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(take(bp_blob_store_write_blocklets(s, 3, b, log)), "");
        bp_blob_store_destroy(s);
        bp_blob_store_destroy(create(2, c));
        bp_blob_store_destroy(create(3, nullptr));
        for (auto *l : {a, b, c}) bp_blob_blocklet_list_destroy(l);
        start[1].clusters = clusters_of(0, 5, 0);
        start[2].clusters = clusters_of(0, 4, 5);
        start[3] = Instance();
    }
    ASSERT_EQ(take(bp_blob_bplus_tree_flush(tree, log, true)), "");
    close();
    auto commit = [&](int n) {
        bp_blob_store_t *s = find(n);
        ASSERT_NE(s, nullptr);
        bp_blob_header_t *h = bp_blob_store_copy_header(s);
        bp_blob_header_set_reference_counts(h, h->blob_references + 1, h->blocklet_references + 1);
        EXPECT_EQ(take(bp_blob_store_update_header(s, h, false, log)), "");
        bp_blob_header_destroy(h);
        bp_blob_store_destroy(s);
    };
    std::vector<Model> states{start};
    auto next = [&](const std::function<void(Model &)> &f) {
        Model m = states.back();
        f(m);
        states.push_back(m);
    };
    next([](Model &m) { m[1].references++; });
    next([](Model &m) { m[4].clusters = clusters_of(0, 2, 7); });
    next([](Model &m) { m[1].references++; });
    next([](Model &m) { m[2].references++; });
    next([](Model &m) {
        auto c = clusters_of(2, 3, 7);
        m[4].clusters.insert(m[4].clusters.end(), c.begin(), c.end());
    });
    next([](Model &m) { m[2].clusters = clusters_of(0, 4, 9); });

    // Whether each operation is durable when it returns.
    const std::vector<bool> durable{true, true, true, true, false, false};
    std::vector<uint64_t> ends;  // calls made when each operation returned
    disk_test::CallRecording rec(blob);
    open();
    commit(1);
    ends.push_back(rec.mark());
    {
        bp_blob_blocklet_list_t *l = rows(0, 2, 7);
        bp_blob_store_destroy(create(4, l));
        bp_blob_blocklet_list_destroy(l);
    }
    ends.push_back(rec.mark());
    commit(1);
    ends.push_back(rec.mark());
    commit(2);
    ends.push_back(rec.mark());
    // A chunk appended to a BLOB being built, and one rewritten in place
    // of another.
    auto write = [&](int n, uint64_t at, bp_blob_blocklet_list_t *l) {
        bp_blob_store_t *s = find(n);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(take(bp_blob_store_write_blocklets(s, at, l, log)), "");
        bp_blob_store_destroy(s);
        bp_blob_blocklet_list_destroy(l);
    };
    write(4, 2, rows(2, 3, 7));
    ends.push_back(rec.mark());
    write(2, 0, rows(0, 4, 9));
    ends.push_back(rec.mark());
    close();
    rec.stop();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(rec.unsupported.empty()) << rec.unsupported.front();

    // Opens the image and answers whether it holds the state before or
    // after operation `done`.
    const std::vector<int> tags{1, 2, 3, 4};
    auto holds = [&](size_t done, const std::string &where) {
        EXPECT_EQ(take(bp_blob_bplus_tree_create(&tree, log, 3, blob.c_str(), settings, nullptr, statistics, nullptr,
                                                 false, Handler::call, &handler)),
                  "");
        std::string opened = disk_test::take(bp_blob_bplus_tree_open(tree, log));
        EXPECT_EQ(opened, "") << where;
        bool ok = false;
        if (opened.empty()) {
            SCOPED_TRACE(where);
            const Model got = read_back(tags);
            // A chunk write is durable with the next header commit or
            // flush: until then the state before it stands too.
            size_t from = done;
            while (from > 0 && !durable[from - 1]) from--;
            for (size_t k = from; k <= std::min(done + 1, states.size() - 1); k++) ok = ok || got == states[k];
            auto text = [](const Model &m) {
                std::string t;
                for (const auto &[n, i] : m) {
                    t += " " + std::to_string(n) + ":r" + std::to_string(i.references) + "/l" +
                         std::to_string(i.length) + "/c";
                    for (uint32_t c : i.clusters) t += std::to_string(c) + ",";
                }
                return t;
            };
            EXPECT_TRUE(ok) << where << " after " << done << " operations: holds" << text(got) << ", before"
                            << text(states[done]);
        }
        close();
        return ok;
    };
    ASSERT_TRUE(holds(ends.size(), "after the run"));
    size_t images = 0, replays = 0, replay_images = 0;
    for (uint64_t c = 0; c <= rec.calls.size(); c++) {
        size_t done = 0;
        while (done < ends.size() && ends[done] <= c) done++;
        const std::string where = "cut after call " + std::to_string(c) + " (" +
                                  (c == 0 ? std::string("none") : rec.name(c - 1)) + ")";
        std::vector<disk_test::CallRecording::Image> cut = rec.cut_images(c);
        for (size_t i = 0; i < cut.size(); i++) {
            disk_test::write_image(cut[i]);
            images++;
            // The first open, its calls recorded: what it replays.
            disk_test::CallRecording again(blob);
            const bool ok = holds(done, where + " image " + std::to_string(i));
            again.stop();
            if (!ok) break;
            bool wrote = false;
            for (const auto &call : again.calls) wrote = wrote || !call.sync;
            if (!wrote || i != 0) continue;
            // A cut during that open, opened again.
            replays++;
            for (uint64_t r = 0; r < again.calls.size(); r++) {
                for (const auto &image : again.cut_images(r, 8)) {
                    disk_test::write_image(image);
                    replay_images++;
                    if (!holds(done, where + " image 0, its open cut after call " + std::to_string(r) +
                                         (r == 0 ? std::string("") : " (" + again.name(r - 1) + ")")))
                        break;
                }
            }
            disk_test::write_image(cut[i]);
        }
        if (HasFailure()) break;
    }
    RecordProperty("images", int(images));
    RecordProperty("replays", int(replays));
    RecordProperty("replay_images", int(replay_images));
    EXPECT_GT(replays, 0u);
    for (const auto &[k, v] : kept) bp_settings_set_integer(settings, k, v);
    blob = tmp.dir + "/blob/";
    open();
}

}  // namespace
