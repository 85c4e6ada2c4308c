// The local store stream on a disk-backed pool: a stream stored in pieces
// (buffered and unbuffered) reads back byte for byte from its rows and
// clusters, and a second store adds no cluster data; seeks forward leave
// holes that read back as zeros, with and without check data; seeks back
// fill gaps and never overwrite; filtered and unfiltered streams; the data
// shift; writes after the tag; seeks under the Hash tag; runs of one byte
// value stored as pattern rows (but never with check data), and instances
// of one tag told apart by their data under check data; new data filled
// in reused, unzeroed memory reads back from the files; buffered and
// unbuffered writes of the same pieces store the same blocklets.
#include "blockpool/store/blob/bp_store_stream.h"

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_bplus_tree.h"
#include "blockpool/store/blob/bp_blob_bplus_tree_repair.h"
#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_store_test_util.h"
#include "blockpool/store/maint/bp_repair_test_util.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "blockpool/parse/bp_pattern_component.h"
#include "common/runtime/ml_thread.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"

namespace {

using disk_test::full_kill_loop;
using store_test::take;

std::vector<uint8_t> stream_bytes(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> d = cluster_test::noise(length, seed);
    // Some compressible stretches among the noise.
    for (uint32_t i = 0; i + 4096 <= length; i += 65536) {
        std::vector<uint8_t> c = cluster_test::compressible(4096, seed + i);
        std::copy(c.begin(), c.end(), d.begin() + i);
    }
    return d;
}

class StoreStream : public store_test::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        ASSERT_EQ(take(bp_master_filter_library_initialise()), "");
    }
    void TearDown() override {
        bp_master_filter_library_finalise();
        PoolFixture::TearDown();
    }
    bp_store_stream_t *open(bp_store_stream_options_t options = {}, bp_store_options_t store = {}) {
        bp_store_stream_t *s = nullptr;
        EXPECT_EQ(take(bp_store_stream_create(&context, log, &options, &store, nullptr, &s)), "");
        return s;
    }
    // Writes data in pieces of the given sizes (cycled), buffered or not.
    std::string write(bp_store_stream_t *s, const std::vector<uint8_t> &data, std::vector<uint64_t> pieces,
                      bool unbuffered, int32_t *code = nullptr) {
        uint64_t at = 0, held = 0;
        size_t k = 0;
        std::vector<uint8_t> work = data;  // unbuffered writes may change it
        while (at < data.size()) {
            const uint64_t n = std::min<uint64_t>(pieces[k++ % pieces.size()], data.size() - at);
            const bool last = false;
            std::string t;
            if (unbuffered) {
                uint64_t consumed = 0;
                t = take(bp_store_stream_write_unbuffered(s, log, work.data() + at - held, held, n, last, &consumed),
                         code);
                held = held + n - consumed;
            } else {
                t = take(bp_store_stream_write(s, log, data.data() + at, n, last), code);
            }
            if (!t.empty()) return t;
            at += n;
        }
        if (unbuffered && held != 0) {
            uint64_t consumed = 0;
            return take(bp_store_stream_write_unbuffered(s, log, work.data() + data.size() - held, held, 0, true,
                                                         &consumed),
                        code);
        }
        return "";
    }
    std::vector<uint8_t> finish(bp_store_stream_t *s, std::string *error = nullptr) {
        std::vector<uint8_t> tag(bp_store_stream_get_tag_width(s));
        std::string t = take(bp_store_stream_finish(s, log, tag.data()));
        if (error != nullptr) *error = t;
        else
            EXPECT_EQ(t, "");
        bp_store_stream_destroy(s, log);
        return tag;
    }
};

TEST_F(StoreStream, AStreamReadsBackByteForByteAndAgainAddsNoData) {
    const std::vector<uint8_t> data = stream_bytes(400000, 1);
    struct Case {
        const char *name;
        std::vector<uint64_t> pieces;
        bool unbuffered;
    } cases[] = {{"one write", {data.size()}, false},
                 {"1-byte and odd buffered writes", {1, 7777, 65536, 3}, false},
                 {"unbuffered", {5000, 100000, 1}, true}};
    std::vector<uint8_t> first_tag;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t data_bytes = bp_statistics_get(statistics, BP_STAT_DATA_BYTES);
        bp_store_stream_t *s = open();
        ASSERT_EQ(write(s, data, c.pieces, c.unbuffered), "");
        EXPECT_EQ(bp_store_stream_get_length(s), data.size());
        std::vector<uint8_t> tag = finish(s);
        EXPECT_TRUE(bytes_of_tag(tag.data()) == data);
        if (first_tag.empty()) {
            first_tag = tag;
            EXPECT_EQ(query_tag(tag.data()), "found/1");
        } else {
            // The same bytes: the same tag, and only references added.
            EXPECT_EQ(tag, first_tag);
            EXPECT_EQ(bp_statistics_get(statistics, BP_STAT_DATA_BYTES), data_bytes);
        }
    }
    EXPECT_EQ(query_tag(first_tag.data()), "found/3");
}

// New clusters are filled in memory that is neither zeroed nor fresh (the
// spare bodies of the cluster pool, the tables of reused cluster objects).
// With every such byte (fresh or reused) reading 0xA5, a stream over several clusters still
// stores blocklets under the hashes of their bytes, and after a restart
// (everything read from the files) reads back byte for byte.
TEST_F(StoreStream, NewDataFilledInReusedMemoryReadsBackFromDisk) {
    struct Poison {
        Poison() { bp_cluster_body_set_poison(0xA5); }
        ~Poison() { bp_cluster_body_set_poison(-1); }
    } poison;
    std::vector<uint8_t> tags[2];
    std::vector<uint8_t> data[2] = {stream_bytes(6000000, 21), stream_bytes(5000000, 22)};
    std::set<uint32_t> clusters;
    for (int k = 0; k < 2; k++) {
        bp_store_stream_t *s = open();
        ASSERT_EQ(write(s, data[k], {65536, 4097}, false), "");
        tags[k] = finish(s);
        for (const store_test::Row &r : rows_of_tag(tags[k].data())) {
            if (r.unfiltered == 0 || (r.flags & BP_BLOB_ROW_PATTERN)) continue;
            clusters.insert(r.cluster);
            std::vector<uint8_t> piece(data[k].begin() + int64_t(r.offset),
                                       data[k].begin() + int64_t(r.offset + r.unfiltered));
            EXPECT_EQ(r.hash, digest(piece)) << "row at " << r.offset;
        }
    }
    EXPECT_GE(clusters.size(), 2u);
    close_all();
    open_all();
    for (int k = 0; k < 2; k++) EXPECT_TRUE(bytes_of_tag(tags[k].data()) == data[k]) << k;
}

TEST_F(StoreStream, SeeksForwardLeaveHolesThatReadBackAsZeros) {
    bp_settings_set_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 0x8000);
    const uint64_t gap = 100000;  // more than three hole pieces
    for (int check : {0, 1}) {
        SCOPED_TRACE(check);
        const std::vector<uint8_t> a = stream_bytes(10000, 2 + check), b = stream_bytes(20000, 4 + check);
        bp_store_options_t store;
        store.check_data = uint8_t(check);
        bp_store_stream_t *s = open({}, store);
        ASSERT_EQ(write(s, a, {a.size()}, false), "");
        bp_store_stream_seek(s, a.size() + gap);
        ASSERT_EQ(write(s, b, {b.size()}, false), "");
        std::vector<uint8_t> tag = finish(s);
        std::vector<uint8_t> expected = a;
        expected.resize(a.size() + gap, 0);
        expected.insert(expected.end(), b.begin(), b.end());
        EXPECT_TRUE(bytes_of_tag(tag.data()) == expected);
        uint64_t hole_bytes = 0;
        for (const store_test::Row &r : rows_of_tag(tag.data())) {
            if (!(r.flags & BP_BLOB_ROW_HOLE_FILL)) continue;
            hole_bytes += r.unfiltered;
            EXPECT_LE(r.unfiltered, 0x8000u);
            // By hash as a pattern row; with check data as stored zeros.
            EXPECT_EQ((r.flags & BP_BLOB_ROW_PATTERN) != 0, check == 0);
            EXPECT_EQ(r.cluster != 0, check == 1);
        }
        EXPECT_EQ(hole_bytes, gap);
    }
}

TEST_F(StoreStream, RunsOfOneByteValueBecomePatternRowsUnlessDataIsChecked) {
    bp_settings_set_integer(settings, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 0x8000);
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_STORES_FULL_HASH, 1);
    void **state = &bp->component_state[BP_COMPONENT_BLOCKLET_PARSER];
    ASSERT_EQ(take(bp_pattern_component.open(bp, log, state)), "");
    ASSERT_NE(bp_blockpool_get_pattern_matcher(bp), nullptr);
    std::vector<uint8_t> data = stream_bytes(30000, 7);
    data.resize(data.size() + 300000, 0);
    const std::vector<uint8_t> tail = stream_bytes(30000, 8);
    data.insert(data.end(), tail.begin(), tail.end());
    data.resize(data.size() + 200000, 0xA5);
    for (int check : {0, 1}) {
        SCOPED_TRACE(check);
        if (check == 1) data[0] ^= 1;  // another tag
        bp_store_options_t store;
        store.check_data = uint8_t(check);
        bp_store_stream_t *s = open({}, store);
        ASSERT_EQ(write(s, data, {65536}, false), "");
        std::vector<uint8_t> tag = finish(s);
        EXPECT_TRUE(bytes_of_tag(tag.data()) == data);
        uint64_t pattern_bytes = 0;
        for (const store_test::Row &r : rows_of_tag(tag.data())) {
            if (r.flags & BP_BLOB_ROW_PATTERN) {
                pattern_bytes += r.unfiltered;
                EXPECT_EQ(r.cluster, 0u);
            }
        }
        if (check == 0)
            EXPECT_GT(pattern_bytes, 400000u);
        else
            EXPECT_EQ(pattern_bytes, 0u);
    }
    // The first stream again under check data: its rows are stored zeros
    // where the stored instance has pattern rows. The data decides, so it
    // is no collision: a second instance that reads back the same.
    data[0] ^= 1;
    bp_store_options_t checked;
    checked.check_data = 1;
    bp_store_stream_t *s = open({}, checked);
    ASSERT_EQ(write(s, data, {65536}, false), "");
    std::vector<uint8_t> tag = finish(s);
    EXPECT_TRUE(bytes_of_tag(tag.data()) == data);
    EXPECT_EQ(query_tag(tag.data()), "found/2");
    EXPECT_EQ(take(bp_pattern_component.close(bp, *state, log)), "");
    *state = nullptr;
}

TEST_F(StoreStream, SeeksBackFillGapsButNeverOverwrite) {
    const std::vector<uint8_t> data = stream_bytes(60000, 4);
    bp_store_stream_t *s = open();
    // [0, 20000), then [40000, 60000), then the gap between.
    ASSERT_EQ(write(s, std::vector<uint8_t>(data.begin(), data.begin() + 20000), {20000}, false), "");
    bp_store_stream_seek(s, 40000);
    ASSERT_EQ(write(s, std::vector<uint8_t>(data.begin() + 40000, data.end()), {20000}, false), "");
    bp_store_stream_seek(s, 20000);
    ASSERT_EQ(write(s, std::vector<uint8_t>(data.begin() + 20000, data.begin() + 40000), {20000}, false), "");
    EXPECT_EQ(bp_store_stream_get_length(s), data.size());
    std::vector<uint8_t> tag = finish(s);
    EXPECT_TRUE(bytes_of_tag(tag.data()) == data);
    for (const store_test::Row &r : rows_of_tag(tag.data())) EXPECT_EQ(r.flags & BP_BLOB_ROW_HOLE_FILL, 0u);

    // Ten bytes, back to 0 and more: the seek flushes the ten bytes as a
    // blocklet, and the bytes written at 0 would overwrite them when they
    // are stored (here at the tag, which parses what the parser held back).
    s = open();
    ASSERT_EQ(write(s, std::vector<uint8_t>(data.begin(), data.begin() + 10), {10}, false), "");
    bp_store_stream_seek(s, 0);
    ASSERT_EQ(write(s, std::vector<uint8_t>(data.begin(), data.begin() + 5000), {5000}, false), "");
    std::vector<uint8_t> none(bp_store_stream_get_tag_width(s));
    int32_t code = 0;
    std::string t = take(bp_store_stream_tag(s, log, none.data()), &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(t.find("Store does not support overwriting data."), std::string::npos) << t;
    // The stream is over: every later call gets the error again, and the
    // store holds no reference.
    EXPECT_NE(write(s, data, {100}, false, &code), "");
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_TRUE(bp_store_stream_is_done(s));
    bp_store_stream_destroy(s, log);
    EXPECT_EQ(query_tag(tag.data()), "found/1");
}

TEST_F(StoreStream, FilteredAndUnfilteredStreams) {
    // RMAN blocks, whose headers the detecting filter takes as metadata.
    std::vector<uint8_t> data = stream_bytes(40 * 8192, 5);
    for (size_t k = 0; k < 40; k++) bp_filter_test::rman8k_block(data.data() + k * 8192);
    struct Case {
        uint8_t filter;
        bool metadata;
        uint32_t flag;
    } cases[] = {{1, false, BP_BLOB_FLAG_SKIPPED_FILTER}, {3, true, BP_BLOB_FLAG_FILTERED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.filter));
        bp_store_stream_options_t options;
        options.filter_type = c.filter;
        bp_store_stream_t *s = open(options);
        ASSERT_EQ(write(s, data, {70000}, false), "");
        std::vector<uint8_t> tag = finish(s);
        uint32_t flags = 0;
        uint64_t unfiltered = 0, metadata = 0;
        for (const store_test::Row &r : rows_of_tag(tag.data(), &flags)) {
            unfiltered += r.unfiltered;
            metadata += (r.flags & BP_BLOB_ROW_METADATA) != 0;
        }
        EXPECT_NE(flags & c.flag, 0u) << std::hex << flags;
        EXPECT_EQ(unfiltered, data.size());
        EXPECT_EQ(metadata != 0, c.metadata) << metadata;
        if (!c.metadata) {
            EXPECT_TRUE(bytes_of_tag(tag.data()) == data);
        }
    }
}

// The parser sees a buffered write as one call after the held bytes, as an
// unbuffered write of the same piece: the same blocklets (the same tag,
// rows and hashes) either way, with and without the detecting filter, whose
// decisions depend on where calls end (so no copy-saving split of a long
// write into two parser calls); without a filter, also the same as one
// write of everything, and no new data the second time.
TEST_F(StoreStream, BufferedAndUnbufferedWritesOfTheSamePiecesStoreTheSameBlocklets) {
    std::vector<uint8_t> data = stream_bytes(160 * 8192, 9);
    for (size_t k = 0; k < 160; k += 2) bp_filter_test::rman8k_block(data.data() + k * 8192);
    const std::vector<std::vector<uint64_t>> splits = {
        {5000, 300000, 7}, {8191, 1 << 20}, {65536, 65537, 70001}, {1, 150000}};
    for (uint8_t filter : {uint8_t{1}, uint8_t{3}}) {
        bp_store_stream_options_t options;
        options.filter_type = filter;
        bp_store_stream_t *whole = open(options);
        ASSERT_EQ(write(whole, data, {data.size()}, false), "");
        const std::vector<uint8_t> whole_tag = finish(whole);
        for (const std::vector<uint64_t> &pieces : splits) {
            SCOPED_TRACE(testing::Message() << "filter " << int(filter) << ", first piece " << pieces[0]);
            std::vector<uint8_t> tags[2];
            std::vector<store_test::Row> rows[2];
            const int64_t data_bytes = bp_statistics_get(statistics, BP_STAT_DATA_BYTES);
            for (int unbuffered = 0; unbuffered < 2; unbuffered++) {
                bp_store_stream_t *s = open(options);
                ASSERT_EQ(write(s, data, pieces, unbuffered == 1), "");
                tags[unbuffered] = finish(s);
                rows[unbuffered] = rows_of_tag(tags[unbuffered].data());
            }
            EXPECT_EQ(tags[0], tags[1]);
            ASSERT_EQ(rows[0].size(), rows[1].size());
            for (size_t i = 0; i < rows[0].size(); i++) {
                EXPECT_EQ(rows[0][i].offset, rows[1][i].offset) << i;
                EXPECT_EQ(rows[0][i].hash, rows[1][i].hash) << i;
            }
            if (filter == 1) {
                // (What the detecting filter decides depends on the sizes of
                // the first writes.)
                EXPECT_EQ(tags[0], whole_tag);
                EXPECT_EQ(bp_statistics_get(statistics, BP_STAT_DATA_BYTES), data_bytes);
                EXPECT_TRUE(bytes_of_tag(tags[0].data()) == data);
            }
        }
    }
}

TEST_F(StoreStream, ShiftAddsToEveryWholeWord) {
    bp_store_stream_options_t options;
    options.shift = 1;
    bp_store_stream_t *s = open(options);
    const std::vector<uint8_t> data{0xFF, 0xFF, 0x01};
    ASSERT_EQ(write(s, data, {3}, false), "");
    std::vector<uint8_t> tag = finish(s);
    EXPECT_EQ(bytes_of_tag(tag.data()), (std::vector<uint8_t>{0x00, 0x00, 0x01}));
}

TEST_F(StoreStream, TheTagEndsWritingAndIsTheSameWhenAskedAgain) {
    bp_store_stream_t *s = open();
    const std::vector<uint8_t> data = stream_bytes(50000, 6);
    ASSERT_EQ(write(s, data, {50000}, false), "");
    std::vector<uint8_t> one(bp_store_stream_get_tag_width(s)), two(one.size());
    ASSERT_EQ(take(bp_store_stream_tag(s, log, one.data())), "");
    int32_t code = 0;
    std::string t = write(s, data, {10}, false, &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(t.find("after the tag has been retrieved"), std::string::npos) << t;
    ASSERT_EQ(take(bp_store_stream_tag(s, log, two.data())), "");
    EXPECT_EQ(one, two);
    std::vector<uint8_t> tag = finish(s);
    EXPECT_EQ(tag, one);
    EXPECT_EQ(query_tag(tag.data()), "found/1");
}

TEST_F(StoreStream, UnderTheHashTagSeeksAreRefused) {
    bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, 0);
    bp_store_stream_t *s = open();
    const std::vector<uint8_t> data = stream_bytes(5000, 7);
    ASSERT_EQ(write(s, data, {5000}, false), "");
    bp_store_stream_seek(s, 10000);
    int32_t code = 0;
    std::string t = write(s, data, {5000}, false, &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(t.find("78CA0F88"), std::string::npos) << t;
    // Refusals leave the stream as it was: back in place, it goes on.
    bp_store_stream_seek(s, 5000);
    ASSERT_EQ(write(s, data, {5000}, false), "");
    std::vector<uint8_t> tag = finish(s);
    std::vector<uint8_t> twice = data;
    twice.insert(twice.end(), data.begin(), data.end());
    EXPECT_TRUE(bytes_of_tag(tag.data()) == twice);
}

// Stitches through the stream: sources opened as nested parsed retrieves
// read through the retrieve queue (as the stitch master's own pool tests).
class StoreStreamStitch : public StoreStream {
protected:
    void SetUp() override {
        StoreStream::SetUp();
        ml_thread_package_init();
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 1);
        bp_retrieve_queue_reader reader{read_cluster, this};
        ASSERT_EQ(take(bp_retrieve_queue_create(settings, &reader, log, &queue)), "");
        opener = bp_source_blob_opener_t{&context, queue, nullptr};
    }
    void TearDown() override {
        if (queue != nullptr) bp_retrieve_queue_destroy(queue);
        ml_thread_package_fini();
        StoreStream::TearDown();
    }
    static ml_error_stack *read_cluster(void *c, bp_session_handle_t *, uint32_t cluster, uint64_t value,
                                        bp_cluster_context_t *context, bp_retrieve_blocklet_t *records,
                                        uint64_t count, ml_log *log) {
        auto *f = static_cast<StoreStreamStitch *>(c);
        return bp_retrieve_blocklets_read_cluster(&f->repair_index, cluster, value, context, f->view, records, count,
                                                  log);
    }
    repair_test::MapIndex repair_index;
    bp_retrieve_queue_t *queue = nullptr;
    bp_source_blob_opener_t opener{};
};

// Writes, a stitch of a range of another BLOB (deferred, then run at the
// tag) and writes again read back as the bytes they stand for; under the
// Hash tag and with a shift a stitch is refused and the stream goes on.
TEST_F(StoreStreamStitch, AStitchedRangeReadsBackBetweenWrites) {
    const std::vector<uint8_t> source = stream_bytes(120000, 21);
    bp_store_stream_t *s = open();
    ASSERT_EQ(write(s, source, {source.size()}, false), "");
    const std::vector<uint8_t> source_tag = finish(s);
    const std::vector<uint8_t> x = stream_bytes(5000, 22), y = stream_bytes(3000, 23);

    bp_store_stream_options_t options;
    options.open_source = bp_source_blob_open;
    options.open_context = &opener;
    s = open(options);
    ASSERT_EQ(write(s, x, {x.size()}, false), "");
    uint64_t written = 0;
    bool corrupt = true;
    ASSERT_EQ(take(bp_store_stream_write_from_blob(s, log, source_tag.data(), false, 10000, 50000, &written,
                                                   &corrupt)),
              "");
    EXPECT_EQ(written, 50000u);
    EXPECT_FALSE(corrupt);
    EXPECT_EQ(bp_store_stream_tell(s), x.size() + 50000);
    ASSERT_EQ(write(s, y, {y.size()}, false), "");
    std::vector<uint8_t> tag = finish(s);
    std::vector<uint8_t> expected = x;
    expected.insert(expected.end(), source.begin() + 10000, source.begin() + 60000);
    expected.insert(expected.end(), y.begin(), y.end());
    EXPECT_TRUE(bytes_of_tag(tag.data()) == expected);
    EXPECT_EQ(query_tag(source_tag.data()), "found/1");

    options.shift = 1;
    s = open(options);
    int32_t code = 0;
    std::string t = take(bp_store_stream_write_from_blob(s, log, source_tag.data(), false, 0, 100, &written, &corrupt),
                         &code);
    EXPECT_EQ(code, BP_ERROR_UNSUPPORTED);
    EXPECT_NE(t.find("23903599"), std::string::npos) << t;
    ASSERT_EQ(write(s, x, {x.size()}, false), "");
    finish(s);
}

// A child stores three streams (one with a hole, one sharing data with
// the first) and is killed before sampled calls of the file layer (index,
// cluster header log and bodies, BLOB heap and tree), torn writes included.
// After a reopen every BLOB whose finish and flush returned before the kill
// reads back byte for byte and its rows resolve to blocklets that hold a
// reference; the interrupted one is absent or whole.
TEST_F(StoreStream, KilledStoresLoseNoFinishedBlob) {
    namespace fs = std::filesystem;
    // One queue thread: the workload's calls come (almost) in one order.
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    close_all();
    open_all();
    const std::vector<uint8_t> a = stream_bytes(full_kill_loop() ? 300000 : 90000, 11);
    const std::vector<uint8_t> b = stream_bytes(40000, 12);
    std::vector<uint8_t> shared(a.begin(), a.begin() + int64_t(a.size() / 2));
    shared.insert(shared.end(), b.begin(), b.end());
    const uint64_t gap = 50000;
    std::vector<uint8_t> holed = b;
    holed.resize(b.size() + gap, 0);
    holed.insert(holed.end(), a.begin(), a.begin() + 20000);
    const std::vector<std::vector<uint8_t>> expected{a, shared, holed};
    std::vector<std::vector<uint8_t>> tags(3);
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto work = [&](const disk_test::Report &report) {
        open_all();
        for (int n = 0; n < 3; n++) {
            bp_store_stream_t *s = open();
            if (s == nullptr) _exit(2);
            bool ok = true;
            if (n == 2) {
                ok = write(s, b, {7000}, false).empty();
                bp_store_stream_seek(s, b.size() + gap);
                ok = ok && write(s, std::vector<uint8_t>(a.begin(), a.begin() + 20000), {20000}, false).empty();
            } else {
                ok = write(s, expected[n], {30000}, n == 1).empty();
            }
            std::vector<uint8_t> tag(bp_store_stream_get_tag_width(s));
            ok = ok && take(bp_store_stream_finish(s, log, tag.data())).empty();
            bp_store_stream_destroy(s, log);
            if (!ok) _exit(3);
            if (!take(bp_index_flush(index, log)).empty()) _exit(4);
            if (!take(bp_blob_tree_flush(tree, log, true)).empty()) _exit(5);
            report(uint64_t(n));
        }
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    // The tags, from a run in this process.
    restore();
    open_all();
    for (int n = 0; n < 3; n++) {
        bp_store_stream_t *s = open();
        if (n == 2) {
            ASSERT_EQ(write(s, b, {b.size()}, false), "");
            bp_store_stream_seek(s, b.size() + gap);
            ASSERT_EQ(write(s, std::vector<uint8_t>(a.begin(), a.begin() + 20000), {20000}, false), "");
        } else {
            ASSERT_EQ(write(s, expected[n], {expected[n].size()}, false), "");
        }
        tags[n] = finish(s);
    }
    close_all();
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 5);
    ASSERT_FALSE(points.empty());
    std::set<size_t> seen;
    for (const disk_test::KillPoint &point : points) {
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << point.at << " exit " << run.exit_code;
        open_all();
        // A sub-tree a torn write put out of service is repaired first, as
        // the pool's repair job would.
        for (uint32_t sub = 0; sub < bp_blob_tree_get_sub_tree_count(tree); sub++) {
            bp_blob_bplus_tree_t *t = bp_blob_tree_get_sub_tree(tree, sub);
            if (!bp_blob_bplus_tree_is_usable(t)) {
                EXPECT_EQ(take(bp_blob_bplus_tree_repair_run(t, log)), "") << point.at;
            }
        }
        const size_t done = run.reports.size();
        seen.insert(done);
        for (size_t n = 0; n < 3; n++) {
            const std::string q = query_tag(tags[n].data());
            if (n < done) {
                EXPECT_EQ(q, "found/1") << point.at << " " << full.names[point.at - 1] << " BLOB " << n;
            }
            if (q == "absent") continue;
            EXPECT_TRUE(bytes_of_tag(tags[n].data()) == expected[n]) << point.at << " " << full.names[point.at - 1] << " BLOB " << n;
            for (const store_test::Row &r : rows_of_tag(tags[n].data())) {
                if (r.flags & BP_BLOB_ROW_PATTERN) continue;
                EXPECT_GE(slot_count(r.cluster, r.hash), 1) << point.at << " BLOB " << n << " row " << r.offset;
            }
        }
        close_all();
    }
    EXPECT_GE(seen.size(), 2u) << points.size();
    open_all();
}

}  // namespace
