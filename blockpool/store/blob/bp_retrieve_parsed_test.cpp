// Parsed retrieve on the BLOB object: the collect flags as a table (hole
// with metadata 0x42, hole alone 0x40), a collect of a BLOB with full hashes
// over rows served by a row source (data, metadata, hole and pattern rows,
// the count cut at the end, patterns on and off), a stored row that cannot
// be a parsed blocklet giving error 6, the layout of parsed blocklets as
// records within a room, and the stored facts of a slot as a table.
#include "blockpool/store/blob/bp_retrieve_parsed.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_blocklet.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_retrieve_blocklet.h"
#include "blockpool/store/cluster/bp_cluster_blocklets.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/parse/bp_parsed_blocklet.h"
#include "common/containers/array.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"

namespace {

// Drives the collect over BLOBs built in memory, whose rows come from a callback instead of a
// stored tree. The Collect fixture owns the settings, the row list, the BLOB and the output array;
// a test calls open with its rows first, then collects into out and reads the results through got.
// The RetrieveParsed tests need no BLOB: they hand literal flags or hand-built parsed blocklets
// straight to the flag, layout and stored-facts functions.
constexpr uint32_t META = BP_BLOB_ROW_METADATA, HOLE = BP_BLOB_ROW_HOLE_FILL, PAT = BP_BLOB_ROW_PATTERN;

class RetrieveParsed : public test_capture::BankTest {};

TEST_F(RetrieveParsed, CollectFlagsTable) {
    struct Case {
        uint32_t row;
        bool patterns;
        uint32_t parsed;
    };
    // The pattern flag passes through only when patterns are asked for, and the last case shows
    // that row flags without a parsed counterpart vanish.
    const std::vector<Case> cases = {
        {0, false, 0},
        {META, false, 0x2},
        {HOLE, false, 0x40},
        {META | HOLE, false, 0x42},
        {PAT, false, 0},
        {PAT, true, 0x20},
        {PAT | HOLE, true, 0x60},
        {BP_BLOB_ROW_NEWLY_ADDED | BP_BLOB_ROW_BUDGET_LIMITED, true, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bp_retrieve_parsed_collect_flags(c.row, c.patterns), c.parsed)
            << std::hex << c.row << " patterns " << c.patterns;
    }
}

// Row source behind the BLOB: the context is this object and each call serves at most one row, so
// a collect of several rows takes several calls.
struct Rows {
    bp_blob_blocklet_list_t *all;
    static ml_error_stack *read(void *context, uint64_t n, uint64_t *first, ml_log *, bp_blob_blocklet_list_t *list) {
        auto *r = static_cast<Rows *>(context);
        *first = n;
        // Asking past the last row is no error; the list just stays as it came.
        if (n < bp_blob_blocklet_list_get_count(r->all)) bp_blob_blocklet_list_append_range(list, r->all, n, 1);
        return nullptr;
    }
};

// One stored row in short form; cluster_or_pattern is taken as the pattern value when flags has
// PAT, otherwise as the cluster.
struct Row {
    uint64_t offset;
    uint32_t cluster_or_pattern, length, flags;
};

class Collect : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        settings = bp_settings_create();
        out = array_create(sizeof(bp_parsed_blocklet));
    }
    // The BLOB goes before the rows and the settings because it was opened on both. The null
    // checks cover a test that ends before open was called.
    void TearDown() override {
        array_destroy(out);
        if (blob != nullptr) bp_blob_destroy(blob, nullptr);
        if (rows.all != nullptr) bp_blob_blocklet_list_destroy(rows.all);
        bp_settings_destroy(settings);
        BankTest::TearDown();
    }
    // Makes a recognisable hash per row: byte k of row i is i * 16 + k + 1, so row 0 starts with 1
    // and row 1 with 17. It needs width, which open sets.
    std::vector<uint8_t> hash_of(size_t i) {
        std::vector<uint8_t> h(width);
        for (size_t k = 0; k < width; k++) h[k] = uint8_t(i * 16 + k + 1);
        return h;
    }
    // Builds a header and a row list that agree with each other, then opens the BLOB on them.
    // Called once per test, since it overwrites rows.all and blob.
    void open(const std::vector<Row> &list, uint64_t length) {
        bp_blob_header_t *h = bp_blob_header_create(settings);
        h->flags = BP_BLOB_FLAG_FULL_HASH | BP_BLOB_FLAG_FILTERED;
        h->length = length;
        h->blocklet_count = list.size();
        // Asked after the flags are set, and before the row list and hash_of, which both size
        // their hashes by it.
        width = bp_blob_header_get_hash_width(h, settings);
        rows.all = bp_blob_blocklet_list_create(width, false);
        for (size_t i = 0; i < list.size(); i++) {
            const Row &r = list[i];
            std::vector<uint8_t> hash = hash_of(i);
            bool pattern = (r.flags & PAT) != 0;
            // A pattern row stores cluster 0 and its value in the pattern field, any other row the
            // reverse. Metadata covers none of the BLOB's content, so its unfiltered length is 0.
            bp_blob_blocklet_list_append(rows.all, r.offset, hash.data(), width, pattern ? 0 : r.cluster_or_pattern,
                                         pattern ? r.cluster_or_pattern : 0, r.length, (r.flags & META) ? 0 : r.length,
                                         r.flags);
        }
        // The BLOB keeps reading through this pointer, so rows has to outlive it.
        blob = bp_blob_open_rows(settings, h, Rows::read, &rows);
    }
    // Reads a result in place; the next collect empties out, so results are checked before
    // collecting again.
    const bp_parsed_blocklet &got(uint64_t i) { return *static_cast<bp_parsed_blocklet *>(array_get(out, i)); }

    bp_settings_t *settings = nullptr;
    array *out = nullptr;
    bp_blob_t *blob = nullptr;
    Rows rows{nullptr};
    uint64_t width = 0;
};

TEST_F(Collect, FullHashesGiveParsedBlockletsOfTheRows) {
    EXPECT_EQ(sizeof(bp_parsed_blocklet), 112u);
    // Data 100 at 0, metadata 30 covering nothing, a hole fill 50, a pattern 40.
    open({{0, 7, 100, 0}, {100, 8, 30, META}, {100, 9, 50, HOLE}, {150, 0x01020304, 40, PAT}}, 190);
    array_append(out, nullptr);  // emptied first
    uint64_t n = 0;
    // Asks for 10 from index 1 of a BLOB with 4 rows, so the count is cut to 3.
    ASSERT_EQ(bp_retrieve_parsed_collect_full_hashes(blob, 1, 10, false, nullptr, out, &n), nullptr);
    ASSERT_EQ(n, 3u);
    ASSERT_EQ(array_get_length(out), 3u);
    struct Want {
        uint64_t length, input, unfiltered;
        uint32_t flags, cluster, pattern;
    };
    // Entry i describes BLOB row i + 1, because the collect started at index 1. The last one is
    // the pattern row with patterns off: it gives neither the flag nor the pattern value.
    const std::vector<Want> want = {
        {30, 0, 0, 0x2, 8, 0},
        {50, 50, 50, 0x40, 9, 0},
        {40, 40, 40, 0, 0, 0},
    };
    for (uint64_t i = 0; i < n; i++) {
        const bp_parsed_blocklet &b = got(i);
        EXPECT_EQ(b.data, nullptr) << i;
        EXPECT_EQ(b.length, want[i].length) << i;
        EXPECT_EQ(b.compressed_length, 0u) << i;
        EXPECT_EQ(b.input_length, want[i].input) << i;
        EXPECT_EQ(b.unfiltered_length, want[i].unfiltered) << i;
        EXPECT_EQ(b.flags, want[i].flags) << i;
        EXPECT_EQ(b.cluster, want[i].cluster) << i;
        EXPECT_EQ(b.pattern, want[i].pattern) << i;
        EXPECT_EQ(b.hash.width, width);
        // The offset of one matches the collect's start index; comparing with hash_of(i) would
        // check the wrong row.
        EXPECT_EQ(memcmp(b.hash.hash, hash_of(i + 1).data(), width), 0) << i;
    }
    // With patterns asked for, the pattern row says so.
    ASSERT_EQ(bp_retrieve_parsed_collect_full_hashes(blob, 3, 1, true, nullptr, out, &n), nullptr);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(got(0).flags, uint32_t(BP_PARSED_BLOCKLET_PATTERN));
    EXPECT_EQ(got(0).pattern, 0x01020304u);
    // Past the end: nothing.
    ASSERT_EQ(bp_retrieve_parsed_collect_full_hashes(blob, 4, 5, true, nullptr, out, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(array_get_length(out), 0u);
}

// Row 0 is good and row 1 is not, so the count and the array must both show exactly one blocklet
// beside the error.
TEST_F(Collect, StoredRowThatIsNoParsedBlockletIsError6) {
    // A metadata row that claims to be a pattern too.
    open({{0, 7, 100, 0}, {100, 0x11111111, 30, META | PAT}}, 100);
    uint64_t n = 0;
    test_capture::Capture capture;
    ml_error_stack *e = bp_retrieve_parsed_collect_full_hashes(blob, 0, 2, true, nullptr, out, &n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    ml_error_stack_destroy(e);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(array_get_length(out), 1u);
    // Bad stored data has to come back as an error only; a captured message would mean that an
    // assertion was raised.
    EXPECT_TRUE(test_capture::messages().empty());
}

TEST_F(Collect, ArrayOfAnotherTypeIsRefused) {
    open({{0, 7, 100, 0}}, 100);
    // Elements of 56 bytes, where a parsed blocklet record has 112. This is a caller's mistake, so
    // unlike a bad row it does raise an assertion, which the capture collects.
    array *wrong = array_create(56);
    uint64_t n = 0;
    test_capture::Capture capture;
    ml_error_stack *e = bp_retrieve_parsed_collect_full_hashes(blob, 0, 1, false, nullptr, wrong, &n);
    EXPECT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Array is wrong type."});
    array_destroy(wrong);
}

// Builds a parsed blocklet without data. A compressed length other than 0 also sets the compressed
// flag, and key becomes the first hash byte with zeros after it, so different keys give different
// hashes.
bp_parsed_blocklet parsed(uint64_t length, uint64_t compressed, uint32_t cluster, uint8_t key) {
    uint8_t hash[16] = {key};
    bp_parsed_blocklet b{};
    uint32_t flags = compressed ? uint32_t(BP_PARSED_BLOCKLET_COMPRESSED) : 0;
    bp_parsed_blocklet_initialise(&b, nullptr, length, compressed, length, length, flags, cluster, 0, hash, 16);
    return b;
}

TEST_F(RetrieveParsed, RecordsAreLaidOutWithinTheRoom) {
    std::vector<bp_parsed_blocklet> b = {parsed(30, 10, 4, 1), parsed(20, 0, 5, 2), parsed(50, 0, 4, 3)};
    std::vector<bp_retrieve_blocklet_t> records(3);
    uint8_t memory[64];
    // Never dereferenced here; the test only compares it to see that it reaches each record.
    auto *q = reinterpret_cast<bp_blocklet_quarantine_t *>(0x9);
    struct Case {
        uint64_t room, count, used;
    };
    // The compressed one takes 10 bytes; the third would overrun 35 and 79.
    const std::vector<Case> cases = {{9, 0, 0}, {10, 1, 10}, {35, 2, 30}, {79, 2, 30}, {80, 3, 80}};
    for (const auto &c : cases) {
        // A value no case expects, so a call that lays out nothing must still write 0.
        uint64_t used = 99;
        // The layout writes data pointers into the blocklets, so each case works on a fresh copy
        // and b stays as the reference.
        std::vector<bp_parsed_blocklet> copy = b;
        std::vector<uint8_t> big(c.room);
        // Rooms of 79 and 80 exceed the 64 bytes of memory and use the vector instead.
        uint8_t *m = c.room <= sizeof(memory) ? memory : big.data();
        EXPECT_EQ(bp_retrieve_parsed_make_records(m, c.room, copy.data(), 3, q, records.data(), &used), c.count)
            << c.room;
        EXPECT_EQ(used, c.used) << c.room;
        uint64_t at = 0;
        for (uint64_t i = 0; i < c.count; i++) {
            EXPECT_EQ(records[i].destination, m + at);
            EXPECT_EQ(copy[i].data, m + at);
            EXPECT_EQ(records[i].parsed, &copy[i]);
            EXPECT_EQ(records[i].cluster, b[i].cluster);
            EXPECT_EQ(records[i].hash_key, bp_parsed_blocklet_hash_key(&b[i]));
            EXPECT_EQ(records[i].slot, BP_RETRIEVE_BLOCKLET_NO_SLOT);
            EXPECT_EQ(records[i].quarantine, q);
            // The record's length is the stored size, 10 for the compressed blocklet and not 30,
            // so the places are 0, 10 and 30.
            at += records[i].length;
        }
        // Blocklets that did not fit keep their null data pointer.
        for (uint64_t i = c.count; i < 3; i++) EXPECT_EQ(copy[i].data, nullptr);
    }
}

TEST_F(RetrieveParsed, StoredFactsTable) {
    constexpr uint32_t COLL = BP_PARSED_BLOCKLET_COLLIDED, INC = BP_PARSED_BLOCKLET_INCOMPRESSIBLE;
    struct Case {
        const char *name;
        uint32_t slot_flags;
        uint64_t compression;
        uint32_t flags;
    };
    // The collided slot is also compressed, which keeps the incompressible flag out of its result;
    // with function 5 and a plain slot both flags would be set.
    const std::vector<Case> cases = {
        {"stored plain under LZJB: incompressible", 0, 7, INC},
        {"stored compressed", BP_CLUSTER_BLOCKLET_COMPRESSED, 7, 0},
        {"compression skipped", BP_CLUSTER_BLOCKLET_SKIPPED_COMPRESSION, 7, 0},
        {"no compression function", 0, 0, 0},
        {"compression function 6", 0, 6, 0},
        {"a collided slot", BP_CLUSTER_BLOCKLET_HASH_COLLISION | BP_CLUSTER_BLOCKLET_COMPRESSED, 5, COLL},
    };
    for (const auto &c : cases) {
        bp_parsed_blocklet b = parsed(40, 0, 3, 1);
        // A wrong input length on purpose, so the 40 checked below can only come from the stored
        // length.
        b.input_length = 7;
        EXPECT_EQ(bp_retrieve_parsed_apply_stored(&b, c.slot_flags, 40, c.compression), nullptr) << c.name;
        EXPECT_EQ(b.flags, c.flags) << c.name;
        EXPECT_EQ(b.input_length, 40u) << c.name;
        EXPECT_EQ(b.compressed_length, 0u) << c.name;
    }
    // A blocklet still flagged compressed cannot lose its compressed length.
    bp_parsed_blocklet b = parsed(40, 12, 3, 1);
    ml_error_stack *e = bp_retrieve_parsed_apply_stored(&b, BP_CLUSTER_BLOCKLET_COMPRESSED, 40, 7);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    ml_error_stack_destroy(e);
}

}  // namespace
