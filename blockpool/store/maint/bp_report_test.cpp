// Report generator over a disk-backed pool: the fields of every type (the
// distributions of a Full report against the counts the clusters and BLOBs
// were given, the index scan against the entries added, Summary equal to
// Quick, raw statistics only in Stats), the owners' records copied by
// position, refused types, termination in each walk of a Full report; the
// bucket rule as a table; the BLOBs report text as a golden file for 20-byte
// tags and over the pool; the connections XML with escaping; a Full report
// of a pool made and opened with its store components, and that pool's
// memory estimate: the index's figures by cache mode, the total by the
// settings, the cluster layer's shares by the header cache size and by
// clusters written.
#include "blockpool/store/maint/bp_report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_tree_component.h"
#include "blockpool/store/blob/bp_blob_tree_iterator.h"
#include "blockpool/store/cluster/bp_blocklet_extractor.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "blockpool/core/bp_admin_test_util.h"
#include "blockpool/store/cluster/bp_cluster.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index_component.h"
#include "blockpool/store/maint/bp_verify_test_util.h"
#include "common/runtime/datetime.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/mb_hp.h"
#include "common/runtime/mem_thin.h"

namespace {

using disk_test::take;

// Captures what a stream is given.
class StreamCapture {
public:
    StreamCapture() : stream(os_create()), buffer(rope_create_cstr(nullptr)) { os_att_rope(stream, buffer); }
    ~StreamCapture() {
        os_det(stream, buffer);
        os_destroy(stream);
        rope_destroy(buffer);
    }
    std::string text() {
        rope *out = rope_create_cstr(nullptr);
        os_get_rope_data(stream, buffer, out);
        captured += std::string(rope_cstr(out), size_t(rope_length(out)));
        rope_destroy(out);
        return captured;
    }
    o_stream *stream;

private:
    rope *buffer;
    std::string captured;
};

// The huge-page counters are made on their first reading and freed with
// the banks, after a bank fixture's leak check: made up front, their bytes
// join the fixture's baseline.
uint64_t make_huge_page_counters() {
    const uint64_t before = mb_bytes_allocated(mb_default_bank());
    (void)mb_hp_bytes_allocated();
    return mb_bytes_allocated(mb_default_bank()) - before;
}

using ReportText = test_capture::BankTest;

// Bucket rule: the field a count lands in, or -1 for none.
TEST_F(ReportText, BucketsOfBothDistributions) {
    struct Case {
        uint32_t base;
        uint32_t count;
        int field;
    };
    const Case cases[] = {
        {27, 0, 27},          {27, 1, 28},           {27, 5, 28},          {27, 10, 28},
        {27, 11, 29},         {27, 100, 29},         {27, 101, 30},        {27, 1000000000, 36},
        {27, 1000000001, 37}, {27, 0xFFFFFFFE, 37},  {27, 0xFFFFFFFF, -1}, {38, 0, -1},
        {38, 5, 39},          {38, 10, 39},          {38, 11, 40},         {38, 1000000001, 48},
        {38, 0xFFFFFFFF, -1},
    };
    for (const Case &c : cases) {
        bp_report_t *r = bp_report_create();
        bp_report_add_to_distribution(r, c.base, c.count);
        for (uint32_t f = 0; f < BP_REPORT_FIELD_COUNT; f++)
            EXPECT_EQ(bp_report_get_field(r, f), int(f) == c.field ? 1u : 0u)
                << "base " << c.base << " count " << c.count << " field " << f;
        bp_report_destroy(r);
    }
}

// Getters outside their range and null or damaged reports are assertion
// failures naming the check.
TEST_F(ReportText, ChecksAndRanges) {
    bp_report_t *r = bp_report_create();
    const std::pair<std::function<void()>, const char *> cases[] = {
        {[&] { bp_report_get_field(r, 122); }, "Unknown report field."},
        {[&] { bp_report_get_statistic(r, 594); }, "Unknown statistic."},
        {[&] { bp_report_get_state(r, 42); }, "Unknown statistic."},
        {[&] { bp_report_get_setting_integer(r, 196); }, "Unknown setting."},
        {[&] { bp_report_get_setting_string(r, 196); }, "Unknown setting."},
        {[&] { bp_report_check(nullptr); }, "Report is NULL."},
        {[&] { r->magic1 ^= 1; bp_report_check(r); r->magic1 ^= 1; }, "Report Mag1."},
        {[&] { r->magic2 ^= 1; bp_report_check(r); r->magic2 ^= 1; }, "Report Mag2."},
        {[&] { bp_report_add_to_distribution(r, 28, 1); }, "Unknown distribution."},
    };
    for (const auto &[call, message] : cases) {
        test_capture::reports().clear();
        call();
        ASSERT_FALSE(test_capture::messages().empty()) << message;
        EXPECT_EQ(test_capture::messages().front(), message);
    }
    test_capture::reports().clear();
    EXPECT_EQ(bp_report_get_field(r, 121), 0u);
    EXPECT_TRUE(test_capture::messages().empty());
    bp_report_destroy(r);
}

TEST(ReportNames, TypeNames) {
    const std::pair<uint32_t, const char *> names[] = {{0, "Full"},  {1, "Summary"},  {2, "Quick"}, {3, nullptr},
                                                       {4, nullptr}, {5, "BLOBs"},    {6, "Index"}, {7, "Settings"},
                                                       {8, "Stats"}, {9, nullptr}};
    for (auto [type, name] : names) {
        if (name == nullptr)
            EXPECT_EQ(bp_report_type_name(type), nullptr) << type;
        else
            EXPECT_STREQ(bp_report_type_name(type), name) << type;
    }
}

// Golden BLOBs report text for 20-byte tags (40 hex digits, a rule of 135).
TEST_F(ReportText, BlobsGoldenFor20ByteTags) {
    StreamCapture out;
    const uint32_t now = dt_make(2026, 2, 14, 15, 9, 26);
    const uint32_t opened = dt_make(2026, 2, 14, 8, 0, 0);
    const uint32_t created = dt_make(2025, 11, 1, 23, 59, 59);
    bp_report_print_blobs_header(out.stream, 20, "/pool/", now, created, 0, opened, 0);
    bp_report_blob_row_t row{};
    row.position = 1;
    row.sequence = 77;
    row.blob_references = 2;
    row.length = 1048576;
    row.blocklets = 130;
    row.tag_length = 20;
    for (uint8_t i = 0; i < 20; i++) row.tag[i] = uint8_t(0xA0 + i);
    bp_report_print_blob_row(out.stream, &row);
    row.position = 2;
    row.flags = 0x1;
    for (uint8_t i = 0; i < 20; i++) row.tag[i] = i;
    bp_report_print_blob_row(out.stream, &row);
    bp_report_print_blobs_footer(out.stream, 20);

    const std::string rule = std::string(135, '=') + "\n";
    const std::string expected =
        rule + "BLOCKPOOL BLOBS REPORT\n" + rule +
        "Report                           = 14-Mar-2026 15:09:26\n"
        "Blockpool creation               = 01-Dec-2025 23:59:59\n"
        "Blockpool last structure upgrade = None.\n"
        "Blockpool opened                 = 14-Mar-2026 08:00:00\n"
        "Blockpool server start           = Not running.\n"
        "\n"
        "BLOB Statistics for /pool/\n" +
        std::string(107, ' ') + "Unique     Start     End\n" + std::string(32, ' ') +
        "BLOB Tag  Position  Sequence BLOB Refs           Length        Blocklets  Clusters   Cluster   Cluster"
        "      Flags\n" +
        rule +
        "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3         1        77         2          1048576              130"
        "         0         0         0     Normal\n"
        "000102030405060708090A0B0C0D0E0F10111213         2        77         2          1048576              130"
        "         0         0         0 Possibly Corrupt\n" +
        rule;
    EXPECT_EQ(out.text(), expected);
}

TEST_F(ReportText, ConnectionsXmlWithEscaping) {
    StreamCapture out;
    bp_report_print_connections_header(dt_make(2026, 0, 2, 3, 4, 5), out.stream);
    const bp_report_connection_t records[] = {{"vs<1>", "Tom & Jerry's \"shop\"", 3}, {"plain", "", 0}};
    for (const auto &r : records) bp_report_print_connection(&r, out.stream);
    bp_report_print_connections_footer(out.stream);
    EXPECT_EQ(out.text(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<BFSTConnectionsReport version=\"2\" time=\"02-Jan-2026 03:04:05\">\n"
              "<Connection>\n\t<Id>vs&lt;1&gt;</Id>\n\t<Name>Tom &amp; Jerry&apos;s &quot;shop&quot;</Name>\n"
              "\t<Count>3</Count>\n</Connection>\n"
              "<Connection>\n\t<Id>plain</Id>\n\t<Name></Name>\n\t<Count>0</Count>\n</Connection>\n"
              "</BFSTConnectionsReport>");
}

class Report : public verify_test::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        // Reference counts 5 (two slots, one of them a duplicate copy), 10,
        // 11, 0, beyond 10^9 and 0xFFFFFFFF, one cluster each.
        store_cluster(1, 2, 5);
        mark_copy(1, 1);
        store_cluster(2, 1, 10);
        store_cluster(3, 1, 11);
        store_cluster(4, 1, 0);
        store_cluster(5, 1, 1000000001);
        store_cluster(6, 1, 0xFFFFFFFF);
        store_blob(1, {{1, 0}, {2, 0}});
        store_blob(2, {{3, 0}});
        store_blob(3, {{0, 7}});
        baseline_ += make_huge_page_counters();
        report = bp_report_create();
        rc = bp_report_context_t{};
        rc.blockpool = bp;
        rc.tree = tree;
        rc.index = index;
        rc.view = view;
    }
    void TearDown() override {
        if (report != nullptr) bp_report_destroy(report);
        PoolFixture::TearDown();
    }
    void mark_copy(uint32_t n, uint32_t i) {
        bp_cluster_t *c = get(n, BP_CLUSTER_GET_COMPLETE);
        ASSERT_NE(c, nullptr);
        const int64_t s = bp_cluster_find_blocklet(c, hash(n, i).data());
        ASSERT_GE(s, 0);
        bp_cluster_set_blocklet_flags(c, uint32_t(s), BP_CLUSTER_BLOCKLET_COPY, true);
        bp_cluster_set_modified(c, BP_CLUSTER_MODIFIED_HEADER);
        ASSERT_OK(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW));
        settle({n});
    }
    std::string generate(uint32_t type, int32_t *code = nullptr) {
        std::string e = take(bp_report_generate(report, log, &rc, type), code);
        EXPECT_OK(bp_cluster_view_flush(view, log));
        return e;
    }
    uint64_t field(uint32_t n) { return bp_report_get_field(report, n); }

    bp_report_t *report = nullptr;
    bp_report_context_t rc{};
};

TEST_F(Report, FullCountsEveryClusterSlotBlobAndIndexEntry) {
    ASSERT_EQ(generate(BP_REPORT_FULL), "");
    // Blocklets: 0 -> 27; 5, 10 -> 28 (the copy skipped); 11 -> 29; beyond
    // 10^9 -> 37; 0xFFFFFFFF nowhere.
    const std::vector<std::pair<uint32_t, uint64_t>> blocklets = {{27, 1}, {28, 2}, {29, 1}, {37, 1}};
    for (uint32_t f = 27; f <= 38; f++) {
        uint64_t want = 0;
        for (auto [k, v] : blocklets)
            if (k == f) want = v;
        EXPECT_EQ(field(f), want) << "field " << f;
    }
    // Three BLOBs with one reference each.
    EXPECT_EQ(field(39), 3u);
    for (uint32_t f = 40; f <= 48; f++) EXPECT_EQ(field(f), 0u) << "field " << f;
    // Index scan: one entry per stored blocklet, none full.
    EXPECT_EQ(field(23), bp_index_get_cycle_count(index));
    EXPECT_EQ(field(24), field(23) * uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_SIZE)));
    EXPECT_EQ(field(26), 7u);
    EXPECT_EQ(field(25), 0u);
    // Basic and cluster-view fields.
    EXPECT_EQ(field(97), 6u);
    EXPECT_EQ(field(9), 42u);
    EXPECT_EQ(field(16), 512u);
    EXPECT_EQ(field(100), 64u);
    EXPECT_EQ(field(17), bp_settings_get_tag_width(settings));
    EXPECT_EQ(field(87), uint64_t(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE)));
    EXPECT_GT(field(12), 0u);
    EXPECT_GT(field(11), 0u);
    EXPECT_EQ(field(86), field(11));
    EXPECT_EQ(std::string(bp_report_get_text(report)), bp_blockpool_get_root_directory(bp));
    EXPECT_EQ(bp_report_get_setting_integer(report, BP_SETTINGS_CLUSTER_BODY_SIZE),
              bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE));
    EXPECT_NE(report->report_time, 0u);
    EXPECT_EQ(bp_report_get_statistic(report, BP_REPORT_COUNT_STATISTIC), 1);
    const uint32_t never[] = {10, 13, 18, 19, 20, 22, 38, 56, 66, 67, 68, 83, 84, 94, 102, 103, 120};
    for (uint32_t f : never) EXPECT_EQ(field(f), 0u) << "field " << f;
}

// 42 keys with one home bucket fill it: one full bucket, each key counted.
TEST_F(Report, IndexScanCountsFullBuckets) {
    const uint32_t buckets = bp_cycle_buckets_per_cycle(settings);
    for (uint32_t j = 0; j < 42; j++) {
        std::vector<uint8_t> h(width(), uint8_t(j));
        const uint32_t low = buckets * (j + 1000);
        const uint32_t high = 0x5A5A5A5A;
        memcpy(h.data(), &low, 4);
        memcpy(h.data() + 4, &high, 4);
        index_add(1, h);
    }
    ASSERT_EQ(generate(BP_REPORT_INDEX), "");
    EXPECT_EQ(field(25), 1u);
    EXPECT_EQ(field(26), 7u + 42u);
}

TEST_F(Report, TypesFillTheirOwnFields) {
    // A counter no report touches, gone negative.
    constexpr uint32_t NEGATIVE = 26;
    bp_statistics_add(statistics, log, NEGATIVE, -5 - bp_statistics_get(statistics, NEGATIVE));
    struct Case {
        uint32_t type;
        bool settings, statistics, index_scan, memory, cluster_view;
        int64_t negative;
    };
    const Case cases[] = {
        {BP_REPORT_SUMMARY, true, true, false, true, true, 0},
        {BP_REPORT_QUICK, true, true, false, true, true, 0},
        {BP_REPORT_INDEX, true, true, true, true, false, 0},
        {BP_REPORT_SETTINGS, true, false, false, false, false, 0},
        {BP_REPORT_STATS, false, true, false, false, false, -5},
    };
    for (const Case &c : cases) {
        bp_report_destroy(report);
        report = bp_report_create();
        ASSERT_EQ(generate(c.type), "") << c.type;
        EXPECT_EQ(field(9) == 42, c.settings) << c.type;
        EXPECT_EQ(bp_report_get_statistic(report, NEGATIVE), c.statistics ? c.negative : 0) << c.type;
        EXPECT_EQ(bp_report_get_statistic(report, BP_REPORT_COUNT_STATISTIC) > 0, c.statistics) << c.type;
        EXPECT_EQ(field(26) == 7, c.index_scan) << c.type;
        EXPECT_EQ(field(115) == 1, c.memory) << c.type;  // BLOB tree: one sub-tree slot
        EXPECT_EQ(field(97) == 6, c.cluster_view) << c.type;
        EXPECT_EQ(field(28) + field(39), 0u) << c.type;  // distributions are Full only
    }
}

TEST_F(Report, SummaryAndQuickHoldTheSameValues) {
    ASSERT_EQ(generate(BP_REPORT_SUMMARY), "");
    bp_report_t *summary = report;
    report = bp_report_create();
    ASSERT_EQ(generate(BP_REPORT_QUICK), "");
    // The bank's and the error store's figures move with every allocation.
    const uint32_t moving[] = {49, 50, 51, 73, 104, 105, 106};
    for (uint32_t f = 0; f < BP_REPORT_FIELD_COUNT; f++) {
        if (std::find(std::begin(moving), std::end(moving), f) != std::end(moving)) continue;
        EXPECT_EQ(bp_report_get_field(summary, f), field(f)) << "field " << f;
    }
    for (uint32_t n = 0; n < BP_REPORT_STATISTIC_COUNT; n++)
        if (n != BP_REPORT_COUNT_STATISTIC) {
            EXPECT_EQ(bp_report_get_statistic(summary, n), bp_report_get_statistic(report, n)) << n;
        }
    for (uint32_t n = 0; n < BP_REPORT_STATE_COUNT; n++)
        EXPECT_EQ(bp_report_get_state(summary, n), bp_report_get_state(report, n));
    bp_report_destroy(summary);
}

TEST_F(Report, OwnersRecordsCopiedByPosition) {
    rc.estimate_memory = [](void *, uint64_t m[BP_REPORT_MEMORY_MEMBERS]) {
        for (uint32_t k = 0; k < BP_REPORT_MEMORY_MEMBERS; k++) m[k] = uint64_t(1) << (k + 1);
    };
    ASSERT_EQ(generate(BP_REPORT_SUMMARY), "");
    auto m = [](uint32_t k) { return uint64_t(1) << (k + 1); };
    const std::vector<std::pair<uint32_t, uint64_t>> memory = {
        {52, m(3) + m(1)}, {54, m(7) + m(8) + m(9) + m(10) + m(11) + m(12) + m(13)},
        {55, m(4)},        {57, m(5)},
        {58, m(6)},        {63, m(7)},
        {64, m(8)},        {65, m(12)},
        {74, m(9)},        {81, m(13)},
        {98, m(10)},       {99, m(11)},
    };
    for (auto [f, v] : memory) EXPECT_EQ(field(f), v) << "field " << f;
    // The BLOB tree's record: after the depth, ten sums, then the tree's two
    // values and its five counters.
    bp_blob_tree_info_t info;
    bp_blob_tree_get_info(tree, &info);
    const std::vector<std::pair<uint32_t, uint64_t>> blob_tree = {
        {75, info.index_depth},       {76, info.counters[1] + info.counters[9]},
        {77, info.counters[0]},       {78, info.counters[1]},
        {79, info.counters[8]},       {80, info.counters[9]},
        {107, info.counters[2]},      {112, info.counters[7]},
        {113, info.open},             {114, uint64_t(info.corruption_epoch)},
        {115, info.slots},            {116, info.reported},
        {117, info.with_statistics},  {118, info.complete_reports},
        {119, info.complete},
    };
    for (auto [f, v] : blob_tree) EXPECT_EQ(field(f), v) << "field " << f;
    EXPECT_EQ(field(115), 1u);
    EXPECT_EQ(field(119), 1u);
}

TEST_F(Report, UnknownTypesRefusedWithTheirName) {
    const std::pair<uint32_t, const char *> refused[] = {
        {3, "Error generating  report."}, {5, "Error generating BLOBs report."}, {9, "Error generating  report."}};
    for (auto [type, line] : refused) {
        int32_t code = 0;
        const std::string e = generate(type, &code);
        EXPECT_EQ(code, 7) << type;
        EXPECT_NE(e.find("Unknown report type."), std::string::npos) << e;
        EXPECT_NE(e.find(line), std::string::npos) << e;
    }
}

// Termination asked at the n-th test of a Full report: the first lands in
// the BLOB walk, later ones in the index scan and the cluster walk.
TEST_F(Report, TerminationDuringFullEndsWith10017) {
    struct Countdown {
        int left;
    };
    const uint32_t cycles = bp_index_get_cycle_count(index);
    for (int at : {1, 3 + int(cycles), 3 + int(cycles) + 4}) {
        Countdown countdown{at};
        rc.terminated = [](void *user) { return --static_cast<Countdown *>(user)->left <= 0; };
        rc.terminated_user = &countdown;
        bp_report_destroy(report);
        report = bp_report_create();
        int32_t code = 0;
        const std::string e = generate(BP_REPORT_FULL, &code);
        EXPECT_EQ(code, 10017) << at;
        EXPECT_NE(e.find("Error generating Full report."), std::string::npos) << e;
        // What came before the stop stays.
        EXPECT_EQ(field(9), 42u);
        EXPECT_EQ(field(97), 6u);
        EXPECT_LT(field(28) + field(29) + field(27), 4u) << at;
        EXPECT_EQ(field(26), at > 3 + int(cycles) ? 7u : 0u) << at;  // the index scan wrote only when it ended
    }
    // Every cluster could still be checked out: none was left held.
    rc.terminated = nullptr;
    bp_report_destroy(report);
    report = bp_report_create();
    ASSERT_EQ(generate(BP_REPORT_FULL), "");
    EXPECT_EQ(field(28), 2u);
}

// Generation inside the caller's operation: a refused start is returned
// unchanged and fills nothing; a granted one is finished once, also after a
// failed generation.
TEST_F(Report, GenerationInsideTheCallersOperation) {
    struct Operation {
        bool refuse;
        int started = 0, finished = 0;
    };
    rc.start_operation = [](void *user, ml_log *) -> ml_error_stack * {
        auto *o = static_cast<Operation *>(user);
        o->started++;
        return o->refuse ? ml_error_stack_create(10032, "Access refused.") : nullptr;
    };
    rc.finish_operation = [](void *user) { static_cast<Operation *>(user)->finished++; };
    const struct {
        bool refuse;
        uint32_t type;
        int32_t code;
        int finished;
    } cases[] = {{true, BP_REPORT_SUMMARY, 10032, 0}, {false, BP_REPORT_SUMMARY, 0, 1}, {false, 3, 7, 1}};
    for (const auto &c : cases) {
        Operation o{c.refuse};
        rc.operation_user = &o;
        bp_report_destroy(report);
        report = bp_report_create();
        int32_t code = 0;
        const std::string e = take(bp_report_generate_for_transaction(report, log, &rc, c.type), &code);
        EXPECT_EQ(code, c.code) << e;
        EXPECT_EQ(o.started, 1);
        EXPECT_EQ(o.finished, c.finished);
        EXPECT_EQ(field(9), c.code == 0 ? 42u : 0u);
        if (c.refuse) {
            EXPECT_EQ(e.find("Error generating"), std::string::npos) << e;
        }
    }
}

TEST_F(Report, BlobsReportOverThePool) {
    StreamCapture out;
    bp_blob_tree_iterator_t *it = bp_blob_tree_iterator_create_from_tag(tree, nullptr, BP_BLOB_LOCK_UNLOCKED);
    ASSERT_OK(bp_report_print_blobs(&rc, it, out.stream, log));
    bp_blob_tree_iterator_destroy(it);
    const std::string text = out.text();
    const uint64_t width = bp_blob_tree_get_tag_width(tree);
    const std::string rule(size_t(2 * width + 95), '=');
    EXPECT_EQ(text.rfind(rule + "\n"), text.size() - rule.size() - 1);
    EXPECT_NE(text.find("Blockpool server start           = Not running.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Blockpool opened                 = Unknown.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("BLOB Statistics for " + std::string(bp_blockpool_get_root_directory(bp)) + "\n"),
              std::string::npos);
    // One row per BLOB, numbered from 1, with its tag, length and blocklets.
    for (int t = 1; t <= 3; t++) {
        const std::vector<uint8_t> tag = tag_of(t);
        const std::string hex = bp_verify_tag_text(tag.data(), tag.size());
        const size_t at = text.find(hex + " ");
        ASSERT_NE(at, std::string::npos) << hex << "\n" << text;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        unsigned long position = 0, sequence = 0, length = 0, blocklets = 0;
        unsigned refs = 0;
        ASSERT_EQ(sscanf(line.c_str() + hex.size(), "%lu %lu %u %lu %lu", &position, &sequence, &refs, &length,
                         &blocklets),
                  5)
            << line;
        EXPECT_EQ(position, unsigned(t)) << line;  // tags ascend with t
        EXPECT_EQ(refs, 1u);
        EXPECT_EQ(length, uint64_t(t == 1 ? 2 : 1) * verify_test::DATA) << line;
        EXPECT_EQ(blocklets, t == 1 ? 2u : 1u) << line;
        EXPECT_NE(line.find("Normal"), std::string::npos) << line;
    }
}

}  // namespace

namespace {

// A pool made and opened with its store components: the report reads the
// pool's own BLOB tree, index and extractor and its dates, and the pool's
// memory estimate. More pools, each with its own settings, open beside it.
class ReportOpenPool : public bp_admin_test::AdminTest {
protected:
    // A header cache of a few clusters: the cluster pool makes its objects
    // for the whole cache at open.
    static constexpr int64_t SMALL_HEADER_CACHE = 4 << 20;
    struct Open {
        bp_blockpool_t *pool = nullptr;
        bp_cluster_view_t *view = nullptr;
    };
    void SetUp() override {
        AdminTest::SetUp();
        baseline_ += make_huge_page_counters();
        ml_thread_package_init();
        ml_metrics_initialise();
        bp_blockpool_set_component(BP_COMPONENT_INDEX, &bp_index_component);
        bp_blockpool_set_component(BP_COMPONENT_BLOCKLET_EXTRACTOR, &bp_blocklet_extractor_component);
        bp_blockpool_set_component(BP_COMPONENT_CLUSTER_CACHE, &bp_cluster_cache_component);
        bp_blockpool_set_component(BP_COMPONENT_BLOB_TREE, &bp_blob_tree_component);
        const Open main = open_pool("pool", [](bp_settings_t *s) {
            bp_settings_set_integer(s, BP_SETTINGS_INDEX_CACHE_MODE, 2);
        });
        pool = main.pool;
        view = main.view;
    }
    // A new pool in dir/name made with the defaults changed by tune, opened,
    // and a cluster view over its cache; closed by TearDown.
    Open open_pool(const std::string &name, const std::function<void(bp_settings_t *)> &tune) {
        Open o;
        const std::string pool_dir = dir + name;
        bp_settings_t *settings = bp_settings_create();
        tune(settings);
        const std::string made = take(bp_blockpool_create_new(pool_dir.c_str(), settings, log));
        bp_settings_destroy(settings);
        EXPECT_EQ(made, "");
        if (!made.empty()) return o;
        o.pool = bp_blockpool_create(pool_dir.c_str());
        opened.push_back(o);
        EXPECT_EQ(take(bp_blockpool_open(o.pool, BP_RECOVERY_FOREGROUND, log)), "");
        EXPECT_EQ(take(bp_cluster_view_create(&opened.back().view, log, bp_blockpool_get_cluster_cache(o.pool),
                                              bp_blockpool_get_settings(o.pool),
                                              bp_blockpool_get_statistics(o.pool), bp_blockpool_get_states(o.pool),
                                              nullptr)),
                  "");
        return opened.back();
    }
    void TearDown() override {
        for (Open &o : opened) {
            if (o.view != nullptr) {
                EXPECT_EQ(take(bp_cluster_view_flush(o.view, log)), "");
                bp_cluster_view_destroy(o.view);
            }
            EXPECT_EQ(take(bp_blockpool_close(o.pool, true, log)), "");
            bp_blockpool_destroy(o.pool);
        }
        for (uint32_t slot = 0; slot < BP_COMPONENT_COUNT; slot++) bp_blockpool_set_component(slot, nullptr);
        ml_metrics_finalise();
        ml_thread_package_fini();
        AdminTest::TearDown();
    }
    // The fields of a report of an open pool.
    std::vector<uint64_t> fields_of(const Open &o, uint32_t type = BP_REPORT_SUMMARY) {
        const bp_report_context_t rc = bp_report_context_of_pool(o.pool, o.view);
        bp_report_t *r = bp_report_create();
        EXPECT_EQ(take(bp_report_generate(r, log, &rc, type)), "");
        std::vector<uint64_t> fields(r->fields, r->fields + BP_REPORT_FIELD_COUNT);
        bp_report_destroy(r);
        return fields;
    }
    std::vector<Open> opened;
    bp_blockpool_t *pool = nullptr;
    bp_cluster_view_t *view = nullptr;
};

TEST_F(ReportOpenPool, FullReportOfTheOpenPool) {
    const bp_report_context_t rc = bp_report_context_of_pool(pool, view);
    ASSERT_NE(rc.tree, nullptr);
    ASSERT_NE(rc.index, nullptr);
    bp_report_t *r = bp_report_create();
    ASSERT_EQ(take(bp_report_generate(r, log, &rc, BP_REPORT_FULL)), "");
    EXPECT_EQ(r->open_time, bp_blockpool_get_open_time(pool));
    EXPECT_NE(r->open_time, 0u);
    EXPECT_EQ(r->creation_time, bp_settings_get_creation_time(bp_blockpool_get_settings(pool)));
    EXPECT_EQ(std::string(bp_report_get_text(r)), bp_blockpool_get_root_directory(pool));
    EXPECT_GT(bp_report_get_field(r, 53), 0u);  // the index's files
    EXPECT_EQ(bp_report_get_field(r, 59), 2u);  // Memory mode
    EXPECT_EQ(bp_report_get_field(r, 60), bp_report_get_field(r, 23));
    EXPECT_EQ(bp_report_get_field(r, 121), bp_blocklet_extractor_queue_length_c(rc.extractor));
    EXPECT_EQ(bp_report_get_field(r, 115), uint64_t(bp_blob_tree_get_sub_tree_count(rc.tree)));
    for (uint32_t f = 27; f <= 48; f++) EXPECT_EQ(bp_report_get_field(r, f), 0u) << f;  // an empty pool
    EXPECT_EQ(bp_report_get_statistic(r, BP_REPORT_COUNT_STATISTIC),
              bp_statistics_get(bp_blockpool_get_statistics(pool), BP_REPORT_COUNT_STATISTIC));
    bp_report_destroy(r);
}

}  // namespace

namespace {

// The index's figures follow its cache mode: cycles held in memory count in
// Memory and Compact, the bitmaps and write caches in Hybrid, none in Disk,
// and Disk is the smallest index of all.
TEST_F(ReportOpenPool, MemoryFieldsFollowTheIndexCacheMode) {
    struct Case {
        uint32_t mode;
        bool bitmaps, write_caches, memory_cycles;
    };
    const std::vector<Case> cases = {
        {0, false, false, false},
        {1, true, true, false},
        {2, false, false, true},
        {3, false, false, true},
    };
    std::vector<uint64_t> index_memory;
    for (const Case &c : cases) {
        const Open o = open_pool("mode" + std::to_string(c.mode), [&c](bp_settings_t *s) {
            bp_settings_set_integer(s, BP_SETTINGS_INDEX_CACHE_MODE, c.mode);
            bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, SMALL_HEADER_CACHE);
        });
        ASSERT_NE(o.view, nullptr);
        // The Index report's scan loads every cycle before the memory fields.
        const std::vector<uint64_t> f = fields_of(o, BP_REPORT_INDEX);
        EXPECT_EQ(f[59], c.mode);
        EXPECT_EQ(f[55] != 0, c.bitmaps) << "mode " << c.mode << ": " << f[55];
        EXPECT_EQ(f[57] != 0, c.write_caches) << "mode " << c.mode << ": " << f[57];
        EXPECT_EQ(f[58] != 0, c.memory_cycles) << "mode " << c.mode << ": " << f[58];
        EXPECT_GT(f[52], f[55] + f[57] + f[58]) << "mode " << c.mode;  // the tree and the cache entries too
        index_memory.push_back(f[52]);
    }
    for (size_t k = 1; k < index_memory.size(); k++) EXPECT_LT(index_memory[0], index_memory[k]) << k;
}

// The total takes the pool's index, the cluster caches' sizes and the
// largest per-operation buffer (with the blocklet buffer where one is used)
// from the current settings.
TEST_F(ReportOpenPool, MemoryEstimateTotalFollowsTheSettings) {
    constexpr int64_t MIB = 1 << 20;
    bp_settings_t *s = pool->settings;
    auto total = [this] {
        uint64_t m[BP_REPORT_MEMORY_MEMBERS];
        bp_blockpool_estimate_memory(pool, m);
        return m[0];
    };
    const uint64_t before = total();
    uint64_t m[BP_REPORT_MEMORY_MEMBERS];
    bp_blockpool_estimate_memory(pool, m);
    EXPECT_GT(m[3], 0u);
    EXPECT_GE(before, pool->memory_baseline + m[3] +
                          uint64_t(bp_settings_get_integer(s, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE)));
    // By default the retrieve buffer with the blocklet buffer is the largest.
    const int64_t largest = bp_settings_get_integer(s, BP_SETTINGS_RETRIEVE_BUFFER_SIZE) +
                            bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_BUFFER_SIZE);
    struct Case {
        uint32_t setting;
        int64_t value;
        int64_t growth;  // of the total
    };
    const std::vector<Case> cases = {
        {BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, 0, MIB},  // 0: current + growth
        {BP_SETTINGS_CLUSTER_BODY_CACHE_SIZE, 0, 3 * MIB},
        {BP_SETTINGS_CLUSTER_QUEUE_SIZE, 0, 2 * MIB},
        {BP_SETTINGS_DELETE_BUFFER_SIZE, 20 * MIB, 0},  // still below the largest
        {BP_SETTINGS_DELETE_BUFFER_SIZE, largest + 4 * MIB,
         4 * MIB + bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_BUFFER_SIZE)},
        {BP_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE, largest + 5 * MIB, 5 * MIB},
        {BP_SETTINGS_STORE_BUFFER_SIZE, 1 * MIB, 0},
    };
    for (const Case &c : cases) {
        const int64_t was = bp_settings_get_integer(s, c.setting);
        const uint64_t base = total();
        bp_settings_set_integer(s, c.setting, c.value == 0 ? was + c.growth : c.value);
        EXPECT_EQ(int64_t(total() - base), c.growth) << "setting " << c.setting;
        bp_settings_set_integer(s, c.setting, was);
    }
    EXPECT_EQ(total(), before);
}

// The header cache's share follows ClusterHeaderCacheSize (the cluster
// pool makes an object for every entry at open), per entry at least one
// cluster's memory; clusters written through the cache add to the header
// index's and the cluster table's shares.
TEST_F(ReportOpenPool, ClusterSharesFollowTheCacheSizeAndTheWrittenClusters) {
    const Open main{pool, view};
    const Open small = open_pool("small", [](bp_settings_t *s) {
        bp_settings_set_integer(s, BP_SETTINGS_CLUSTER_HEADER_CACHE_SIZE, SMALL_HEADER_CACHE);
    });
    ASSERT_NE(small.view, nullptr);
    std::vector<double> header_cache;
    for (const Open &o : {main, small}) {
        const std::vector<uint64_t> f = fields_of(o);
        header_cache.push_back(double(f[74]));
        EXPECT_GE(f[95], f[85]);  // per entry: at least one cached cluster
        EXPECT_LT(f[95], 2 * f[85]);
    }
    // 128 MiB against 4 MiB: the share scales with the setting.
    const double ratio = header_cache[0] / header_cache[1];
    EXPECT_GT(ratio, 24.0);
    EXPECT_LT(ratio, 48.0);
    const std::vector<uint64_t> before = fields_of(main);
    bp_cluster_cache_t *cache = bp_blockpool_get_cluster_cache(pool);
    std::vector<uint8_t> data(verify_test::DATA), hash(64);
    for (uint32_t n = 1; n <= 3; n++) {
        bp_cluster_t *c = nullptr;
        ASSERT_EQ(take(bp_cluster_cache_get_cluster_no_budget(cache, log, n, 0, &c)), "");
        for (uint32_t i = 0; i < 4; i++) {
            std::fill(data.begin(), data.end(), uint8_t(n * 16 + i));
            std::fill(hash.begin(), hash.end(), uint8_t(n * 16 + i));
            ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, BP_CLUSTER_COMPRESSION_DEFAULT, data.data(),
                                                verify_test::DATA, verify_test::DATA, hash.data(), 0, 1, log));
        }
        ASSERT_EQ(take(bp_cluster_cache_put_cluster(cache, c, BP_CLUSTER_PUT_WRITE_NOW)), "");
    }
    ASSERT_EQ(take(bp_cluster_cache_flush(cache, log)), "");
    // The flush queues the writes; a header is written once its body is.
    ASSERT_EQ(take(bp_cluster_cache_flush_queue(cache)), "");
    const std::vector<uint64_t> after = fields_of(main);
    EXPECT_GT(after[64], before[64]);  // the header index
    EXPECT_GT(after[81], before[81]);  // the cluster table
    EXPECT_GT(after[54], before[54]);  // the cluster layer as a whole
    EXPECT_EQ(after[74], before[74]);  // the header cache was made whole at open
}

}  // namespace
