// Stitching on a real pool: the stitch master writing through the parsed
// store (its store target) from sources opened as nested parsed retrieves
// (read through the retrieve queue and the cluster store). A whole-source
// stitch references every blocklet and adds no cluster data; stitches
// that cut blocklets, deferred and immediate, rebuild the source ranges
// byte for byte; and the HashOfHashes tag of a stitched BLOB equals that
// of the same blocklets stored plainly (a Python digest of its hashes).
#include <stdio.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_retrieve_queue.h"
#include "blockpool/store/blob/bp_source_blob.h"
#include "blockpool/store/blob/bp_stitch_master.h"
#include "blockpool/store/blob/bp_stitch_test_util.h"
#include "blockpool/store/blob/bp_store_stream.h"
#include "blockpool/store/blob/bp_store_test_util.h"
#include "blockpool/store/blob/bp_tag_calculator.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/filter/bp_master_filter.h"
#include "blockpool/store/maint/bp_repair_test_util.h"
#include "blockpool/store/maint/bp_retrieve_blocklets.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"

namespace {

using store_test::take;

std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

class StitchPool : public store_test::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        ml_thread_package_init();  // the retrieve queue's threads
        bp_settings_set_integer(settings, BP_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT, 1);
        bp_retrieve_queue_reader reader{read_cluster, this};
        ASSERT_EQ(take(bp_retrieve_queue_create(settings, &reader, log, &queue)), "");
        opener = bp_source_blob_opener_t{&context, queue, nullptr};
    }
    void TearDown() override {
        if (queue != nullptr) bp_retrieve_queue_destroy(queue);
        ml_thread_package_fini();
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});  // no assertion was reached
        PoolFixture::TearDown();
    }
    static ml_error_stack *read_cluster(void *c, bp_session_handle_t *, uint32_t cluster, uint64_t value,
                                        bp_cluster_context_t *context, bp_retrieve_blocklet_t *records,
                                        uint64_t count, ml_log *log) {
        auto *f = static_cast<StitchPool *>(c);
        return bp_retrieve_blocklets_read_cluster(&f->repair_index, cluster, value, context, f->view, records, count,
                                                  log);
    }
    // Random blocks of the given lengths, stored as the BLOB of tag n.
    std::vector<uint8_t> source(int n, const std::vector<size_t> &lengths) {
        std::mt19937 random{uint32_t(n)};
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<uint8_t> bytes;
        for (size_t l : lengths) {
            blocks.emplace_back(l);
            for (uint8_t &b : blocks.back()) b = uint8_t(random());
            bytes.insert(bytes.end(), blocks.back().begin(), blocks.back().end());
        }
        EXPECT_EQ(store(n, blocks), "");
        return bytes;
    }
    struct Stitch {
        std::vector<uint8_t> source;  // its tag
        uint64_t offset, length;
    };
    // Stitches into a new BLOB of tag n in order (the offset moving on by
    // what each took, as the store stream's does), flushes, tags and
    // stores it. Answers the tag the calculator gave.
    std::string stitched(int n, const std::vector<Stitch> &stitches, uint64_t stitch_count,
                         bp_store_parsed_counts_t *counts = nullptr) {
        bp_store_options_t options{};
        bp_store_parsed_t *s = nullptr;
        bp_tag_calculator_t *calculator = nullptr;
        bp_stitch_master_t *master = nullptr;
        EXPECT_EQ(take(bp_store_parsed_create(&context, &options, nullptr, log, &s)), "");
        EXPECT_EQ(take(bp_tag_calculator_create(settings, log, &calculator)), "");
        EXPECT_EQ(take(bp_stitch_master_create(&context, bp_source_blob_open, &opener, stitch_count, 16, &master)),
                  "");
        bp_stitch_target_t target = bp_stitch_master_store_target(s);
        std::string e;
        for (const Stitch &st : stitches) {
            const std::vector<uint8_t> &tag = st.source;
            uint64_t at = bp_store_parsed_get_offset(s), written = 0;
            bool corrupt = false;
            e = take(bp_stitch_master_write_from_blob(master, &target, calculator, log, tag.data(), false, st.offset,
                                                      st.length, &written, &corrupt));
            if (!e.empty()) break;
            bp_store_parsed_set_offset(s, at + written);
        }
        if (e.empty()) e = take(bp_stitch_master_flush(master, &target, calculator, log));
        std::vector<uint8_t> tag(bp_tag_calculator_get_width(calculator));
        if (e.empty()) e = take(bp_tag_calculator_finish(calculator, s, log, tag.data()));
        if (e.empty() && counts != nullptr) bp_store_parsed_get_counts(s, counts);
        std::vector<uint8_t> name = tag_of(n);
        if (e.empty()) e = take(bp_store_parsed_finish(s, log, name.data()));
        if (!e.empty()) {
            bp_stitch_master_cancel(master, log);
            if (!bp_store_parsed_is_done(s)) bp_store_parsed_cancel(s, log);
        }
        bp_stitch_master_destroy(master, log);
        bp_tag_calculator_destroy(calculator);
        bp_store_parsed_destroy(s, log);
        return e.empty() ? hex(tag.data(), tag.size()) : e;
    }
    // MD5 over the full hashes of the BLOB's rows in offset order (Python).
    std::string python_hash_of_hashes(int n) {
        std::string joined;
        for (const store_test::Row &r : rows_of(n)) joined += hex(r.hash.data(), r.hash.size());
        std::string command = "python3 -c 'import hashlib, sys; print(hashlib.md5(bytes.fromhex(sys.argv[1]))"
                              ".hexdigest().upper())' '" + joined + "'";
        FILE *p = popen(command.c_str(), "r");
        char line[128] = {};
        if (p == nullptr || fgets(line, sizeof line, p) == nullptr) line[0] = 0;
        if (p != nullptr) pclose(p);
        std::string out(line);
        return out.substr(0, out.find('\n'));
    }
    // The stream a stored BLOB stands for: its data and metadata rows read
    // from the clusters and laid out (metadata records in their place).
    std::vector<uint8_t> laid_out(const uint8_t *tag, uint64_t length) {
        stitch_test::Target target(nullptr);
        for (const store_test::Row &r : rows_of_tag(tag)) {
            const bool metadata = (r.flags & BP_BLOB_ROW_METADATA) != 0;
            target.rows.push_back(stitch_test::Target::Row{
                r.offset, metadata ? uint32_t(BP_PARSED_BLOCKLET_META_DATA) : 0u, r.unfiltered,
                data_of(r.cluster, r.hash), true});
        }
        std::vector<uint8_t> out = target.stream(length);
        EXPECT_EQ(target.faults, std::vector<std::string>{});
        return out;
    }
    // Closes and reopens the pool's parts over the files on disk.
    void close_all() {
        if (queue != nullptr) bp_retrieve_queue_destroy(queue);
        queue = nullptr;
        PoolFixture::close_all();
    }
    void open_all() {
        PoolFixture::open_all();
        if (HasFatalFailure()) return;
        bp_retrieve_queue_reader reader{read_cluster, this};
        ASSERT_EQ(take(bp_retrieve_queue_create(settings, &reader, log, &queue)), "");
        opener = bp_source_blob_opener_t{&context, queue, nullptr};
    }
    repair_test::MapIndex repair_index;
    bp_retrieve_queue_t *queue = nullptr;
    bp_source_blob_opener_t opener{};
};

TEST_F(StitchPool, WholeSourceAddsNoClusterDataAndKeepsTheTag) {
    std::vector<uint8_t> bytes = source(1, {5000, 3000, 7000, 100, 4096});
    bp_store_parsed_counts_t counts;
    std::string tag = stitched(2, {{tag_of(1), 0, 0}}, 256, &counts);
    EXPECT_EQ(counts.new_rows, 0u);
    EXPECT_EQ(counts.blocklets, 5u);
    // One stitch, one source opened, one master in the stitch-count
    // histogram.
    EXPECT_EQ(bp_statistics_get(statistics, bp_statistics_find_by_name("BP_STAT_BLOB_STITCH_COUNT")), 1);
    EXPECT_EQ(bp_statistics_get(statistics, bp_statistics_find_by_name("BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT")), 1);
    EXPECT_EQ(bp_statistics_get(statistics, bp_statistics_stitch_count_bucket(1)), 1);
    std::vector<uint8_t> t1 = tag_of(1), t2 = tag_of(2);
    EXPECT_EQ(bytes_of_tag(t2.data()), bytes);
    EXPECT_EQ(rows_of(2).size(), rows_of(1).size());
    for (const store_test::Row &r : rows_of(1)) EXPECT_EQ(slot_count(r.cluster, r.hash), 2);
    // The same blocklets stored plainly give the same HashOfHashes tag.
    EXPECT_EQ(tag, python_hash_of_hashes(1));
}

TEST_F(StitchPool, CutStitchesRebuildTheRanges) {
    struct Case {
        const char *name;
        uint64_t stitch_count;
    };
    for (const Case &c : {Case{"deferred", 256}, Case{"immediate", 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> a = source(1, {5000, 3000, 7000, 100, 4096});
        std::vector<uint8_t> b = source(3, {2000, 9000, 2500});
        const std::vector<Stitch> stitches = {
            {tag_of(1), 100, 4000}, {tag_of(3), 1999, 9002}, {tag_of(1), 7990, 5000}, {tag_of(1), 0, 50}};
        std::vector<uint8_t> expected;
        for (const Stitch &st : stitches) {
            const std::vector<uint8_t> &from = st.source == tag_of(1) ? a : b;
            expected.insert(expected.end(), from.begin() + long(st.offset), from.begin() + long(st.offset + st.length));
        }
        int n = c.stitch_count == 0 ? 5 : 4;
        std::string tag = stitched(n, stitches, c.stitch_count);
        std::vector<uint8_t> name = tag_of(n);
        EXPECT_EQ(bytes_of_tag(name.data()), expected);
        EXPECT_EQ(tag, python_hash_of_hashes(n));
    }
}

// A filtered source (RMAN blocks whose headers the filter takes as
// metadata), stored through the store stream: segments that cut its
// blocklets and metadata runs, and the whole of it behind them (every
// metadata record rebased), lay out the source ranges again.
TEST_F(StitchPool, FilteredSourceSegments) {
    ASSERT_EQ(take(bp_master_filter_library_initialise()), "");
    std::vector<uint8_t> data(24 * 8192);
    std::mt19937 random{5};
    for (uint8_t &b : data) b = uint8_t(random());
    for (size_t k = 0; k < 24; k++) bp_filter_test::rman8k_block(data.data() + k * 8192);
    bp_store_stream_options_t options;
    options.filter_type = 3;
    bp_store_options_t store{};
    bp_store_stream_t *stream = nullptr;
    ASSERT_EQ(take(bp_store_stream_create(&context, log, &options, &store, nullptr, &stream)), "");
    ASSERT_EQ(take(bp_store_stream_write(stream, log, data.data(), data.size(), false)), "");
    std::vector<uint8_t> source(bp_store_stream_get_tag_width(stream));
    ASSERT_EQ(take(bp_store_stream_finish(stream, log, source.data())), "");
    bp_store_stream_destroy(stream, log);
    bp_master_filter_library_finalise();
    uint64_t metadata = 0;
    for (const store_test::Row &r : rows_of_tag(source.data())) metadata += (r.flags & BP_BLOB_ROW_METADATA) != 0;
    ASSERT_GT(metadata, 0u);
    ASSERT_EQ(laid_out(source.data(), data.size()), data);

    const std::vector<Stitch> stitches = {
        {source, 1000, 50000}, {source, 8190, 9000}, {source, 8200, 3}, {source, 0, data.size()}};
    std::vector<uint8_t> expected;
    for (const Stitch &st : stitches)
        expected.insert(expected.end(), data.begin() + long(st.offset), data.begin() + long(st.offset + st.length));
    std::string tag = stitched(6, stitches, 256);
    std::vector<uint8_t> name = tag_of(6);
    EXPECT_TRUE(laid_out(name.data(), expected.size()) == expected);
    EXPECT_EQ(tag, python_hash_of_hashes(6));
}

// A child stitches three ranges of a source into a new BLOB and is killed
// before calls of the file layer. After reopening, the source is whole and
// unchanged; a stitched BLOB whose store returned (and was flushed) reads
// back as the ranges, and one cut short is absent or whole.
TEST_F(StitchPool, KilledStitchesLeaveTheSourceAndNoPartBlob) {
    namespace fs = std::filesystem;
    bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT, 1);
    std::vector<uint8_t> bytes = source(1, {5000, 3000, 7000, 100, 4096});
    const std::vector<uint8_t> a = tag_of(1), b = tag_of(2);
    const std::vector<Stitch> stitches = {{a, 100, 9000}, {a, 0, 50}, {a, 12000, 7000}};
    std::vector<uint8_t> expected;
    for (const Stitch &st : stitches)
        expected.insert(expected.end(), bytes.begin() + long(st.offset), bytes.begin() + long(st.offset + st.length));
    close_all();
    const disk_test::DirSnapshot saved(pool);
    auto restore = [&] { saved.restore(); };
    auto work = [&](const disk_test::Report &report) {
        open_all();
        if (stitched(2, stitches, 256).size() != 32) _exit(3);
        if (!take(bp_index_flush(index, log)).empty()) _exit(4);
        if (!take(bp_blob_tree_flush(tree, log, true)).empty()) _exit(5);
        if (!take(bp_cluster_view_flush(view, log)).empty()) _exit(6);
        report(1);
        close_all();
    };
    disk_test::KillRun full = disk_test::kill_run(0, false, work);
    ASSERT_FALSE(full.killed);
    ASSERT_EQ(full.exit_code, 0);
    // Kills before each call. (A torn write of a sub-tree's index journal
    // takes the sub-tree out of service until its repair job has run, and
    // this pool runs no work queue.)
    const std::vector<disk_test::KillPoint> points = disk_test::sampled_kill_points(full, 6, false);
    ASSERT_FALSE(points.empty());
    std::set<size_t> seen;
    for (const disk_test::KillPoint &point : points) {
        restore();
        disk_test::KillRun run = disk_test::kill_run(point.at, point.tear, work);
        ASSERT_TRUE(run.killed || run.exit_code == 0) << point.at << " exit " << run.exit_code;
        open_all();
        SCOPED_TRACE(std::to_string(point.at) + (point.tear ? " torn " : " ") + full.names[point.at - 1]);
        seen.insert(run.reports.size());
        EXPECT_EQ(query_tag(a.data()), "found/1") << point.at;
        EXPECT_TRUE(laid_out(a.data(), bytes.size()) == bytes) << point.at;
        for (const store_test::Row &r : rows_of_tag(a.data()))
            EXPECT_GE(slot_count(r.cluster, r.hash), 1) << point.at;
        const std::string stitched_blob = query_tag(b.data());
        if (!run.reports.empty()) {
            EXPECT_EQ(stitched_blob, "found/1") << point.at;
        }
        if (stitched_blob != "absent") {
            EXPECT_EQ(stitched_blob, "found/1") << point.at;
            EXPECT_TRUE(laid_out(b.data(), expected.size()) == expected) << point.at;
        }
        close_all();
    }
    EXPECT_EQ(seen, (std::set<size_t>{0, 1})) << points.size();
    open_all();
}

}  // namespace
