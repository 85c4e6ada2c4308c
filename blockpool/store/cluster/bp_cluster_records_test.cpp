// Tests of the cluster records: blocklet tables (widths, capacity, counts,
// compacted entries, serialised form), headers (reference counts with their
// statistics and tenure, suspects, placeholders, stored summary), clusters
// (adding, room and reuse) and the blocklet-data reader; the golden header
// entries that an independent Python reader also decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/store/cluster/bp_cluster_test_util.h"
#include "common/runtime/ml_byte_order.h"
#include "common/transforms/compress.h"

using namespace cluster_test;

namespace {

// Checks cluster records by building them in memory, changing them and comparing counts, digests,
// flags, error codes and log text with fixed expectations. The fixture supplies the settings,
// states, statistics and log that a test body shares, and open_pool changes the configuration, so
// objects are created after the open_pool call they are meant for. Tests climb from the bare
// blocklet table, through the header with its key lookup and statistics, to the cluster with its
// body. Stored forms go through serialise, check and load: the check verifies digests and count
// bounds, the load then verifies the rows.
class Records : public Fixture {
protected:
    // The base set-up has to come first, since open_pool builds on it. Tests that need another
    // hash, compression method or maximum length call open_pool again with their own values.
    void SetUp() override {
        Fixture::SetUp();
        open_pool();
    }
};

// The cases sit on both sides of each width change. The serialised length includes a 4-byte
// prefix, so s grows at 251 to 252 (255 to 256 bytes) and at 65531 to 65532, while d holds the
// bare length and grows at 255 to 256 and at 65535 to 65536.
TEST_F(Records, WidthsCapacityAndEntrySizes) {
    // A row is s + 2 * d + 4 + hash bytes, because two lengths use width d: 2 + 4 + 4 + 16 = 26
    // with a 16-byte hash, 42 with a 32-byte one. The entry sizes equal 200 + capacity * (w + 4)
    // rounded up to 1024: 200 + 1070 * 30 = 32300 gives 32768.
    struct Case {
        int64_t hash, compression, maximum;
        uint32_t s, d, w, capacity;
        uint64_t entry;
    } cases[] = {
        {0, 7, 32768, 2, 2, 26, 1070, 32768},  {0, 0, 32768, 2, 2, 26, 535, 16384},
        {11, 0, 32768, 2, 2, 42, 535, 25600},  {11, 7, 32768, 2, 2, 42, 1070, 50176},
        {0, 0, 65531, 2, 2, 26, 535, 16384},   {0, 0, 65532, 3, 2, 27, 535, 17408},
        {0, 0, 251, 1, 1, 23, 535, 15360},     {0, 0, 252, 2, 1, 24, 535, 15360},
        {0, 0, 255, 2, 1, 24, 535, 15360},     {0, 0, 256, 2, 2, 26, 535, 16384},
        {0, 0, 65536, 3, 3, 29, 535, 18432},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hash << "/" << c.compression << "/" << c.maximum);
        open_pool({c.hash, c.compression, c.maximum});
        bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(settings, states);
        EXPECT_EQ(t->s, c.s);
        EXPECT_EQ(t->d, c.d);
        EXPECT_EQ(bp_cluster_blocklets_row_width(settings), c.w);
        EXPECT_EQ(bp_cluster_blocklets_get_capacity(t), c.capacity);
        EXPECT_EQ(bp_cluster_blocklets_serialised_size(settings, states), c.entry);
        bp_cluster_blocklets_destroy(t);
    }
}

// A body read from disk is sized to its file, advised for huge pages (which
// splits its mapping) and grown to full size when blocklets are added: the
// growth keeps the bytes and gives a block the whole new length.
TEST_F(Records, BodyGrowsAfterItsMappingWasSplit) {
    bp_cluster_body_t *b = bp_cluster_body_create();
    // The small size is deliberately not a multiple of a page, so the growth also has to keep a
    // partly used last page.
    const uint64_t small = (4u << 20) + 12345, full = 8u << 20;
    ASSERT_EQ(bp_cluster_body_resize_checked(b, "test", small), nullptr);
    uint8_t *d = bp_cluster_body_get_data(b);
    // The term i >> 12 changes the pattern from one 4096-byte page to the next. With i * 7 alone
    // the bytes repeat every 256, and a page copied to the wrong place would look right.
    for (uint64_t i = 0; i < small; i++) d[i] = uint8_t(i * 7 + (i >> 12));
    ml_error_stack *e = bp_cluster_body_resize_checked(b, "test", full);
    ASSERT_EQ(e, nullptr) << text(e);
    // The data pointer is fetched again because growing may move the block; the old pointer must
    // not be used after a resize.
    d = bp_cluster_body_get_data(b);
    ASSERT_EQ(bp_cluster_body_get_length(b), full);
    bool same = true;
    for (uint64_t i = 0; i < small; i++) same = same && d[i] == uint8_t(i * 7 + (i >> 12));
    EXPECT_TRUE(same);
    // Writing up to the last byte proves that the whole new range is usable, not just that the
    // length field says so.
    memset(d + small, 0, full - small);
    bp_cluster_body_destroy(b);
}

// Blocklets fill the table from the bottom and compacted entries from the top, sharing one set of
// slots. With a capacity of 1070, 1068 compacted entries and two blocklets fill it exactly, and a
// third blocklet costs one compacted entry, leaving 1067.
TEST_F(Records, CompactedEntriesMeetTheSlots) {
    bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(settings, states);
    uint32_t cap = bp_cluster_blocklets_get_capacity(t);
    std::vector<uint8_t> h = golden_hash(0, width());
    for (uint32_t i = 0; i < cap - 2; i++) {
        // Two bytes of the index go into the hash so that the entries differ; one byte would
        // repeat after 256 entries.
        h[0] = uint8_t(i);
        h[1] = uint8_t(i >> 8);
        bp_cluster_blocklets_add_compacted(t, 10, 10, BP_CLUSTER_BLOCKLET_COMPRESSED | 0x100, h.data());
    }
    // These adds reuse the last hash on purpose or not, but the bare table accepts it: duplicate
    // keys are refused further up, by the cluster, not here.
    bp_cluster_blocklets_add(t, 1, 10, 10, 0, 14, 0, h.data());
    bp_cluster_blocklets_add(t, 1, 10, 10, 14, 14, 0, h.data());
    EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(t), cap - 2);
    // The next slot is the lowest compacted slot: the last compacted entry goes.
    bp_cluster_blocklets_add(t, 1, 10, 10, 28, 14, 0, h.data());
    EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(t), cap - 3);
    bp_cluster_blocklet_t r;
    // Index 0 is the first compacted entry added, which sits furthest from the blocklets and so is
    // still there. Its serialised length reads 0 because a compacted entry has no bytes in the
    // body.
    bp_cluster_blocklets_get_compacted(t, 0, &r);
    EXPECT_EQ(r.flags, 0x402u) << "compressed and skipped compression dropped, corrupt and compacted added";
    EXPECT_EQ(r.serialised_length, 0u);
    // A full table takes no more compacted entries.
    bp_cluster_blocklets_add_compacted(t, 10, 10, 0, h.data());
    EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(t), cap - 3);
    bp_cluster_blocklets_destroy(t);
}

// Slots 0 and 1 both have count 0, but slot 0 is suspect. The lengths summed are serialised ones:
// 104 + 54 = 158 with the suspect slot, 54 without it. Slot 2 has count 3 and stays out of both
// sums.
TEST_F(Records, UnreferencedTotalsSuspectsAndOverride) {
    bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(settings, states);
    std::vector<uint8_t> h = golden_hash(1, width());
    bp_cluster_blocklets_add(t, 0, 100, 100, 0, 104, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, h.data());
    bp_cluster_blocklets_add(t, 0, 50, 50, 104, 54, 0, h.data());
    bp_cluster_blocklets_add(t, 3, 10, 10, 158, 14, 0, h.data());
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(t, true), 1u);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(t, true), 54u);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(t, false), 158u);
    // Mind the sense of the last argument. Here false makes a suspect slot count as referenced,
    // whereas in the totals above true is what leaves suspect slots out.
    EXPECT_TRUE(bp_cluster_blocklets_is_referenced(t, 0, false));
    EXPECT_FALSE(bp_cluster_blocklets_is_referenced(t, 0, true));
    // Clearing the suspect flag has to move slot 0 into the strict totals at once, so both lengths
    // become 158.
    bp_cluster_blocklets_set_flags(t, 0, 0);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(t, true), 158u);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(t, false), 158u);
    // Slot 1 gains references and leaves the totals, so only the 104 bytes of slot 0 remain.
    bp_cluster_blocklets_set_reference_count(t, 1, 2);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(t, true), 1u);
    EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(t, true), 104u);
    // The override hides the stored counts without overwriting them: the slots report 5 while it
    // is on, and 0 and 3 come back for slots 0 and 2 once it is off.
    bp_cluster_blocklets_set_reference_count_override(t, 5);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(bp_cluster_blocklets_get_reference_count(t, i), 5u);
        EXPECT_TRUE(bp_cluster_blocklets_is_referenced(t, i, true));
    }
    bp_cluster_blocklets_set_reference_count_override(t, BP_CLUSTER_BLOCKLETS_OVERRIDE_OFF);
    EXPECT_EQ(bp_cluster_blocklets_get_reference_count(t, 0), 0u);
    EXPECT_EQ(bp_cluster_blocklets_get_reference_count(t, 2), 3u);
    // This is 2^32, one more than the largest 32-bit count, so it is the smallest value that must
    // be refused.
    bp_cluster_blocklets_set_reference_count_override(t, 0x100000000ull);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Reference count override must be within the UINT32 range."});
    bp_cluster_blocklets_destroy(t);
}

TEST_F(Records, SerialisedTableDigests) {
    bp_cluster_blocklets_t *t = bp_cluster_blocklets_create(settings, states);
    // The table is the part of the entry behind 64 + 104 = 168 leading bytes. It holds 4 bytes of
    // count per blocklet, a 16-byte digest of those counts, the rows with zero fill, and a 16-byte
    // digest over rows and fill.
    uint64_t length = bp_cluster_blocklets_serialised_size(settings, states) - 168;
    std::vector<uint8_t> a(length), b(length), empty_md5(16), fill_md5(16);
    // An empty table: MD5 of nothing, zero fill, MD5 of the zero fill.
    bp_cluster_blocklets_serialise(t, a.data());
    signature_t *sg = sg_create(9);
    sg_digest(sg, nullptr, 0, empty_md5.data());
    // With no blocklets there are no counts and no rows, so what lies between the two 16-byte
    // digests is fill only: length - 32 bytes.
    std::vector<uint8_t> zeros(length - 32, 0);
    sg_digest(sg, zeros.data(), zeros.size(), fill_md5.data());
    sg_destroy(sg);
    EXPECT_TRUE(std::equal(empty_md5.begin(), empty_md5.end(), a.begin()));
    EXPECT_TRUE(std::equal(fill_md5.begin(), fill_md5.end(), a.end() - 16));
    EXPECT_TRUE(std::all_of(a.begin() + 16, a.end() - 16, [](uint8_t x) { return x == 0; }));

    std::vector<uint8_t> h = golden_hash(2, width());
    bp_cluster_blocklets_add(t, 1, 10, 10, 0, 14, 0, h.data());
    bp_cluster_blocklets_serialise(t, a.data());
    EXPECT_TRUE(t->digest_valid);
    // Counts are kept apart from the rows so that changing one leaves the cached rows digest
    // usable. Moving a count into the rows would make this cache wrong.
    bp_cluster_blocklets_set_reference_count(t, 0, 9);
    EXPECT_TRUE(t->digest_valid) << "reference counts are outside the rows digest";
    bp_cluster_blocklets_serialise(t, b.data());
    // With one blocklet the counts take bytes 0 to 3, so their digest is at 4 to 19 and the rows
    // start at 20.
    EXPECT_NE(memcmp(a.data() + 4, b.data() + 4, 16), 0) << "the references digest follows the counts";
    EXPECT_EQ(memcmp(a.data() + length - 16, b.data() + length - 16, 16), 0);
    const char *part = nullptr;
    EXPECT_TRUE(bp_cluster_blocklets_check_serialised(b.data(), 1, log, settings, states, &part));
    // Flags are stored in the rows, so changing them must drop the cached digest; otherwise the
    // next serialise would write an outdated one.
    bp_cluster_blocklets_set_flags(t, 0, BP_CLUSTER_BLOCKLET_METADATA);
    EXPECT_FALSE(t->digest_valid);

    // One flipped byte anywhere names the part it is in.
    struct Flip {
        // Offsets for a table with one blocklet: 0 is in the count, 5 in the digest of the counts,
        // 20 is the first row byte, length / 2 lies in rows or fill, and length - 1 is in the rows
        // digest itself. Damage to a digest is reported as damage to the part it covers.
        uint64_t at;
        const char *part;
    } flips[] = {{0, "blocklet reference"}, {5, "blocklet reference"}, {20, "blocklet main"},
                 {length / 2, "blocklet main"}, {length - 1, "blocklet main"}};
    for (const Flip &f : flips) {
        std::vector<uint8_t> c = b;
        c[f.at] ^= 0x40;
        part = nullptr;
        EXPECT_FALSE(bp_cluster_blocklets_check_serialised(c.data(), 1, log, settings, states, &part));
        EXPECT_STREQ(part, f.part);
    }
    // A count the region cannot hold fails before anything is hashed.
    EXPECT_FALSE(bp_cluster_blocklets_check_serialised(b.data(), 0xFFFFFFFF, log, settings, states, &part));
    EXPECT_STREQ(part, "blocklet reference");
    EXPECT_TRUE(test_capture::reports().empty());
    bp_cluster_blocklets_destroy(t);
}

// Reference-count changes and the statistics deltas they make.
TEST_F(Records, ReferenceCountStatistics) {
    // The deltas list only the counters that move; the loop below expects 0 for the rest. Data
    // counters follow the length of 8192, while deleted and post-data bytes follow the serialised
    // length, as the compressed case shows with 8192 against 3000.
    struct Case {
        const char *name;
        uint32_t flags, serialised, from, to;
        std::vector<std::pair<uint32_t, int64_t>> deltas;
    };
    using namespace bp_cluster_internal;
    // data length 8188, length 8192 (a metadata-free blocklet has length ==
    // data length; the two differ here so the test tells them apart).
    std::vector<Case> cases = {
        {"plain to zero", 0, 8192, 1, 0,
         {{STAT_DATA_BLOCKLETS, -1}, {STAT_DATA_BYTES, -8192}, {STAT_DELETED_BLOCKLETS, 1}, {STAT_DELETED_BYTES, 8192},
          {STAT_SERIALISED_PRE_DATA_BYTES, -8192}, {STAT_SERIALISED_POST_DATA_BYTES, -8192}}},
        {"compressed copy to zero", BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_COPY, 3000, 1, 0,
         {{STAT_COMPRESS_BLOCKLETS, -1}, {STAT_COMPRESS_INPUT_BYTES, -8192}, {STAT_COMPRESS_OUTPUT_BYTES, -3000},
          {STAT_DATA_BLOCKLETS, -1}, {STAT_DATA_BYTES, -8192}, {STAT_DELETED_BLOCKLETS, 1},
          {STAT_DELETED_BYTES, 3000}, {STAT_DUPLICATE_BLOCKLETS, -1}, {STAT_DUPLICATE_BYTES, -8192},
          {STAT_SERIALISED_PRE_DATA_BYTES, -8192}, {STAT_SERIALISED_POST_DATA_BYTES, -3000}}},
        {"budget limited from zero", BP_CLUSTER_BLOCKLET_BUDGET_LIMITED, 8192, 0, 4,
         {{STAT_BUDGET_LIMITED_BLOCKLETS, 1}, {STAT_BUDGET_LIMITED_BYTES, 8192}, {STAT_DATA_BLOCKLETS, 1},
          {STAT_DATA_BYTES, 8192}, {STAT_DELETED_BLOCKLETS, -1}, {STAT_DELETED_BYTES, -8192},
          {STAT_SERIALISED_PRE_DATA_BYTES, 8192}, {STAT_SERIALISED_POST_DATA_BYTES, 8192},
          {STAT_RESURRECTED_BLOCKLETS, 1}}},
        {"non-zero to non-zero", 0, 8192, 2, 7, {}},
        {"same value", 0, 8192, 3, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The statistics object outlives the loop pass, so without a reset the deltas of one case
        // would add to the next.
        bp_statistics_reset(statistics);
        bp_cluster_header_t *h = bp_cluster_header_create(3, settings, states);
        std::vector<uint8_t> hash = golden_hash(3, width());
        bp_cluster_header_add_blocklet(h, 8188, 8192, 0, c.serialised, hash.data(), c.flags, c.from);
        // Adding a blocklet is itself a change. Clearing the mark here makes the later check speak
        // for the count change alone.
        bp_cluster_header_clear_modified(h);
        bp_statistics_operation_t op;
        bp_statistics_operation_init(&op);
        bp_cluster_header_set_reference_count(h, log, statistics, 0, c.to, &op);
        std::vector<int64_t> expected(BP_STAT_COUNT, 0);
        for (auto &d : c.deltas) expected[d.first] = d.second;
        for (uint32_t i = 0; i < BP_STAT_COUNT; i++) {
            if (i == BP_STAT_NEGATIVE_COUNT) continue;  // counts negative values, not a delta
            EXPECT_EQ(bp_statistics_get(statistics, i), expected[i]) << i;
        }
        // A change from 2 to 7 moves no counter yet still marks the header as modified, since the
        // stored count differs. Setting 3 to 3 leaves it unmodified.
        EXPECT_EQ(bp_cluster_header_is_modified(h), c.from != c.to);
        EXPECT_EQ(op.valid, 1);
        // The operation record notes the length given up, 8192, only when the last reference goes.
        // It uses the length, not the serialised length: the compressed case expects 8192 and not
        // 3000.
        EXPECT_EQ(op.unique_before, c.to == 0 && c.from != 0 ? 8192u : 0u);
        bp_cluster_header_destroy(h);
    }
}

// A count stops at 0xFFFFFFFF and then stays there: 0xFFFFFFFE + 5 gives the maximum instead of
// wrapping to 3, and neither a further increment nor a decrement by 3 moves it. At the other end a
// decrement larger than the count stops at 0.
TEST_F(Records, TenureAndTooLowDecrements) {
    bp_cluster_header_t *h = bp_cluster_header_create(4, settings, states);
    std::vector<uint8_t> a = golden_hash(4, width()), b = golden_hash(5, width());
    bp_cluster_header_add_blocklet(h, 96, 100, 0, 100, a.data(), 0, 0xFFFFFFFE);
    bp_cluster_header_add_blocklet(h, 96, 100, 100, 100, b.data(), 0, 2);
    EXPECT_EQ(bp_cluster_header_increment_reference_count(statistics, log, h, 0, 5), 0xFFFFFFFFu);
    EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_TENURE_BLOCKLETS), 1);
    EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_TENURE_BYTES), 100);
    EXPECT_EQ(bp_cluster_header_increment_reference_count(statistics, log, h, 0, 1), 0xFFFFFFFFu);
    // Preset to true so that the check for false proves the call writes the result even when
    // nothing is wrong.
    bool low = true;
    EXPECT_EQ(bp_cluster_header_decrement_reference_count(statistics, log, h, 0, 3, nullptr, &low), 0xFFFFFFFFu);
    EXPECT_FALSE(low);
    // Count 2 less 3 would wrap to 0xFFFFFFFF, which is the tenured value and would pin the
    // blocklet for good. The result is 0 instead, and low tells the caller.
    EXPECT_EQ(bp_cluster_header_decrement_reference_count(statistics, log, h, 1, 3, nullptr, &low), 0u);
    EXPECT_TRUE(low);
    // Slot 0 ends up suspect as well, although its decrement was not reported as too low; the log
    // has one such line, for slot 1.
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(h->table, 0, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE));
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(h->table, 1, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE));
    EXPECT_EQ(bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 1);
    EXPECT_EQ(count_lines("whose reference count was too low. Reference count was 2, decrement was 3."), 1);
    EXPECT_EQ(count_lines("Cluster blocklet reference counts are now untrusted."), 1);
    // A second event in another cluster: the count warning again, the untrusted one never.
    bp_cluster_header_t *g = bp_cluster_header_create(5, settings, states);
    // The state set by the first event is shared through states, which is why a different header
    // does not log the untrusted message again.
    bp_cluster_header_add_blocklet(g, 96, 100, 0, 100, b.data(), 0, 1);
    bp_cluster_header_decrement_reference_count(statistics, log, g, 0, 2, nullptr, &low);
    EXPECT_EQ(count_lines("whose reference count was too low."), 2);
    EXPECT_EQ(count_lines("Cluster blocklet reference counts are now untrusted."), 1);
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(g->table, 0, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE));
    bp_cluster_header_destroy(g);
    bp_cluster_header_destroy(h);
}

// The placeholder shares the current offset and does not advance it, as it has no body bytes yet.
// The other blocklets take 5, 15, 35 and 45 bytes, so the final offset is 100.
TEST_F(Records, MovePlaceholderToEnd) {
    bp_cluster_header_t *h = bp_cluster_header_create(6, settings, states);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < 5; i++) {
        std::vector<uint8_t> hash = golden_hash(10 + i, width());
        if (i == 2) {
            bp_cluster_header_add_placeholder(h, 70, 70, offset, hash.data(), 0, 1);
        } else {
            bp_cluster_header_add_blocklet(h, 10 * i + 1, 10 * i + 1, offset, 10 * i + 5, hash.data(), 0, i + 1);
            offset += 10 * i + 5;
        }
    }
    // Taking the marker also clears it. This gives a known state, so that a marker found after the
    // move could only come from the move.
    bp_cluster_blocklets_take_corrupt_marker(h->table);
    uint32_t slot = 2;
    bp_cluster_header_move_placeholder_to_end(h, &slot);
    EXPECT_EQ(slot, 4u);
    // Old indexes in their new order: slots behind the placeholder move down by one and keep their
    // sequence. Looking each one up by hash also proves that the key lookup was updated along with
    // the rows.
    uint32_t order[] = {0, 1, 3, 4, 2};
    for (uint32_t i = 0; i < 5; i++) {
        std::vector<uint8_t> hash = golden_hash(10 + order[i], width());
        EXPECT_EQ(bp_cluster_header_find_blocklet(h, hash.data()), int64_t(i));
    }
    // The placeholder now starts behind the last blocklet, at 100 instead of 20. Its count moves
    // with it, and slot 3 carries the count 5 of the blocklet that was in slot 4.
    EXPECT_EQ(bp_cluster_blocklets_get_offset(h->table, 4), offset);
    EXPECT_EQ(bp_cluster_blocklets_get_reference_count(h->table, 4), 1u);
    EXPECT_EQ(bp_cluster_blocklets_get_reference_count(h->table, 3), 5u);
    EXPECT_FALSE(bp_cluster_blocklets_take_corrupt_marker(h->table)) << "the marker is kept as it was";
    bp_cluster_header_destroy(h);
}

// The stored header: summary check, bounded counts, duplicate keys and a
// table that fails the full check are all code 6, never an assertion.
TEST_F(Records, StoredHeaderDamage) {
    bp_cluster_t *c = bp_cluster_create(9, false, settings, states);
    for (uint32_t i = 0; i < 3; i++) {
        std::vector<uint8_t> hash = golden_hash(20 + i, width());
        ASSERT_TRUE(bp_cluster_core_add(c, 100, 100, 104, hash.data(), 0, 1));
    }
    // The serialised header starts behind the first 64 bytes of the entry. It has an 88-byte
    // summary, the digest of that summary at 88, and the table from 104.
    uint64_t size = bp_cluster_header_serialised_size(settings, states) - 64;
    std::vector<uint8_t> good(size);
    bp_cluster_serialise_header(c, good.data());
    const char *part = nullptr;
    // A passing check returns the stored cluster number, here 9, and a failing one returns 0 and
    // names the part.
    EXPECT_EQ(bp_cluster_check_serialised_header(settings, states, log, good.data(), &part), 9u);

    // Changes one summary field and then signs the summary again, so that the digest matches and
    // only the bounds check can refuse the value. The entry is taken by value, which leaves the
    // good copy intact.
    auto forge = [&](std::vector<uint8_t> e, uint32_t at, uint32_t value) {
        ml_store_le32(e.data() + at, value);
        signature_t *sg = sg_create(9);
        sg_digest(sg, e.data(), 88, e.data() + 88);
        sg_destroy(sg);
        return e;
    };
    std::vector<uint8_t> bad = good;
    bad[3] ^= 1;
    EXPECT_EQ(bp_cluster_check_serialised_header(settings, states, log, bad.data(), &part), 0u);
    EXPECT_STREQ(part, "header summary");
    for (uint32_t at : {4u, 12u}) {
        // 0x40000000 * 4 is 2^32, which is 0 in 32-bit arithmetic. A size computed that way would
        // look small and let the count through.
        bad = forge(good, at, 0x40000000);
        EXPECT_EQ(bp_cluster_check_serialised_header(settings, states, log, bad.data(), &part), 0u);
        EXPECT_STREQ(part, "header summary");
    }
    bp_cluster_t *loaded = bp_cluster_create(1, false, settings, states);
    EXPECT_EQ(bp_cluster_load_header(loaded, good.data()), nullptr);
    EXPECT_EQ(bp_cluster_get_blocklet_count(loaded), 3u);
    EXPECT_EQ(bp_cluster_get_body_length(loaded), 312u);

    // Forged contents that pass the digests: rows rewritten and rehashed.
    auto rehash = [&](std::vector<uint8_t> &e) {
        uint64_t l = size - 104;
        uint8_t *t = e.data() + 104;
        signature_t *sg = sg_create(9);
        sg_digest(sg, t + 4 * 3 + 16, l - 16 - (4 * 3 + 16), t + l - 16);
        sg_destroy(sg);
    };
    uint32_t w = bp_cluster_blocklets_row_width(settings);
    uint8_t *rows = nullptr;
    // With 2-byte widths a row holds serialised length at 0, data length at 2, length at 4, flags
    // at 6 and hash at 10. Copying 8 hash bytes is enough for a duplicate key. Byte 7 set to 0x04
    // gives flag 0x400, and 0x7FF0 makes the third blocklet 32752 bytes long, far beyond the 312
    // in use.
    struct Damage {
        const char *name;
        std::function<void(uint8_t *)> apply;
        const char *text;
    } damages[] = {
        {"duplicate key", [&](uint8_t *r) { memcpy(r + w + 2 + 4 + 4, r + 2 + 4 + 4, 8); },
         "Blocklet already present in map."},
        {"data length above maximum", [&](uint8_t *r) { r[2] = 0xFF, r[3] = 0xFF; },
         "Blocklet is bigger than maximum blocklet length."},
        {"compacted flag", [&](uint8_t *r) { r[2 + 4 + 1] = 0x04; }, "Blocklet is improperly flagged as compacted."},
        {"longer than the used length", [&](uint8_t *r) { r[2 * w] = 0xF0, r[2 * w + 1] = 0x7F; },
         "Body for cluster 9 is not large enough"},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> e = good;
        rows = e.data() + 104 + 12 + 16;
        d.apply(rows);
        rehash(e);
        // The check must still pass here, otherwise the load below would not be the step that
        // finds the damage.
        ASSERT_EQ(bp_cluster_check_serialised_header(settings, states, log, e.data(), &part), 9u);
        ml_error_stack *err = bp_cluster_load_header(loaded, e.data());
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(ml_error_stack_code(err), 6);
        EXPECT_NE(text(err).find(d.text), std::string::npos) << text(err);
        ml_error_stack_destroy(err);
        // The same cluster object is loaded again for the next damage, so rows from a refused load
        // must not stay behind.
        EXPECT_EQ(bp_cluster_get_blocklet_count(loaded), 0u) << "a failed load leaves an empty header";
    }
    // The streamed element is evaluated only when the expectation fails, so indexing the list is
    // valid although it is normally empty.
    EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports()[0];
    bp_cluster_destroy(loaded);
    bp_cluster_destroy(c);
}

TEST_F(Records, AddingBlocklets) {
    for (int64_t method : {7, 0}) {
        SCOPED_TRACE(method);
        open_pool({0, method, 32768});
        bp_statistics_reset(statistics);
        bp_cluster_t *c = bp_cluster_create(11, true, settings, states);
        std::vector<uint8_t> one{0x41};
        ASSERT_TRUE(bp_cluster_add_blocklet(c, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, one.data(), 1, 1,
                                            digest(one).data(), 0, 1, log));
        // One byte of data plus the 4-byte prefix. With compression on, the blocklet is marked
        // incompressible; with method 0 it gets no flag, as compression was not tried.
        EXPECT_EQ(bp_cluster_get_used_length(c), 5u);
        EXPECT_EQ(bp_cluster_blocklets_get_flags(c->header->table, 0),
                  method ? BP_CLUSTER_BLOCKLET_INCOMPRESSIBLE : 0u);
        std::vector<uint8_t> text = compressible(16384, 1);
        // Added with reference count 0, so the bytes count as deleted right away, by serialised
        // length. They count as data too: 1 + 16384 = 16385.
        ASSERT_TRUE(bp_cluster_add_blocklet(c, statistics, BP_CLUSTER_COMPRESSION_DEFAULT, text.data(), 16384, 16384,
                                            digest(text).data(), 0, 0, log));
        bp_cluster_blocklet_t r;
        bp_cluster_get_blocklet(c, 1, &r);
        EXPECT_EQ(r.offset, 5u);
        if (method) {
            EXPECT_EQ(r.flags, BP_CLUSTER_BLOCKLET_COMPRESSED);
            EXPECT_LT(r.serialised_length, 16384u);
            // The second blocklet starts at 5, so this reads its prefix: a compressed blocklet
            // carries 0xFFFFFFFF there.
            EXPECT_EQ(ml_load_le32(c->body->data + 5), 0xFFFFFFFFu);
            EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_COMPRESS_BLOCKLETS), 1);
        } else {
            EXPECT_EQ(r.flags, 0u);
            EXPECT_EQ(r.serialised_length, 16388u);
        }
        EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_DELETED_BYTES), r.serialised_length);
        EXPECT_EQ(bp_statistics_get(statistics, bp_cluster_internal::STAT_DATA_BYTES), 16385);
        uint64_t before, after;
        bp_cluster_get_added_bytes(c, &before, &after);
        // The size before compression is counted with the prefix, 16384 + 4, so both totals are
        // equal when nothing is compressed.
        EXPECT_EQ(before, 5u + 16388u);
        EXPECT_EQ(after, 5u + r.serialised_length);
        // A present key is refused without touching the table.
        EXPECT_FALSE(bp_cluster_add_blocklet(c, statistics, 0, text.data(), 100, 100, digest(text).data(), 0, 1, log));
        EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
        // Both read back.
        std::vector<uint8_t> buffer(32768);
        uint32_t got = 0;
        ASSERT_EQ(bp_cluster_get_blocklet_data(c, log, nullptr, 1, buffer.data(), buffer.size(), &got), nullptr);
        EXPECT_EQ(got, 16384u);
        EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin()));
        bp_cluster_destroy(c);
    }
}

// Both limits are inclusive. They match 67 percent, rounded down, of 1070 slots and of 8388608
// bytes, and the cluster is filled to exactly 716 blocklets and 5620367 bytes.
TEST_F(Records, ReuseBoundary) {
    bp_cluster_t *c = bp_cluster_create(12, false, settings, states);
    EXPECT_EQ(c->fat_count, 716u);
    EXPECT_EQ(c->fat_bytes, 5620367u);
    for (uint32_t i = 0; i < 716; i++) {
        std::vector<uint8_t> hash = golden_hash(0, width());
        // The index replaces the first 4 hash bytes to make 716 different keys. The last blocklet
        // takes the remainder: 5620367 - 715 * 7850 = 7617 bytes.
        memcpy(hash.data(), &i, 4);
        ASSERT_TRUE(bp_cluster_core_add(c, 7000, 7000, i < 715 ? 7850 : 5620367 - 715 * 7850, hash.data(), 0, 1));
    }
    EXPECT_EQ(bp_cluster_get_used_length(c), 5620367u);
    EXPECT_TRUE(bp_cluster_is_reusable(c));
    EXPECT_EQ(bp_cluster_get_cluster_flags(c), 0);
    std::vector<uint8_t> hash = golden_hash(1, width());
    // One more blocklet of a single byte passes both limits at once, 717 and 5620368.
    ASSERT_TRUE(bp_cluster_core_add(c, 0, 0, 1, hash.data(), 0, 1));
    EXPECT_FALSE(bp_cluster_is_reusable(c));
    EXPECT_EQ(bp_cluster_get_cluster_flags(c), BP_CLUSTER_FLAG_SKIP_REUSE);
    // The unreferenced slot is free again while compaction is allowed,
    // and not while RCVOL holds a slot of the cluster.
    bp_cluster_set_reference_count(c, log, nullptr, 716, 0, nullptr);
    EXPECT_TRUE(bp_cluster_is_reusable(c));
    EXPECT_EQ(bp_cluster_get_cluster_flags(c), BP_CLUSTER_FLAG_SKIPPED_COMPACTION);
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 1);
    EXPECT_FALSE(bp_cluster_is_reusable(c));
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
    // The flag alone changes nothing. It blocks reuse only together with the rebuilding phase set
    // below, so both conditions are tested in turn.
    bp_cluster_set_blocklet_flags(c, 3, BP_CLUSTER_BLOCKLET_RCVOL, true);
    EXPECT_TRUE(bp_cluster_is_reusable(c));
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_REBUILDING_REFERENCES);
    EXPECT_FALSE(bp_cluster_is_reusable(c));
    EXPECT_STREQ(bp_cluster_flags_name(3), "Unknown");
    EXPECT_STREQ(bp_cluster_flags_name(0x40), "RCVOL");
    bp_cluster_flags_check(0x80);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{"Unknown cluster flags."});
    bp_cluster_destroy(c);
}

TEST_F(Records, BodySizesAndRounding) {
    // The configured size is rounded down to a multiple of the transfer unit, 1000 to 512 and
    // 8388609 to 8388608, but never below one unit: 100 gives 512, not 0.
    struct Case {
        int64_t configured, unit;
        uint64_t size;
    } cases[] = {{1000, 512, 512}, {100, 512, 512}, {8388608, 512, 8388608}, {8388609, 4096, 8388608}};
    for (const Case &k : cases) {
        bp_settings_set_integer(settings, BP_SETTINGS_CLUSTER_BODY_SIZE, k.configured);
        bp_settings_set_integer(settings, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE, k.unit);
        EXPECT_EQ(bp_cluster_body_size(settings), k.size);
    }
    // The loop changed two settings, so the pool is opened again before the rounding is tested.
    open_pool();
    bp_cluster_t *c = bp_cluster_create(13, true, settings, states);
    // 996 bytes and the prefix make 1000, which rounds up to 1024. The last 24 bytes must hold the
    // fill value 0xFE, and the block itself must start on a 512-byte boundary.
    std::vector<uint8_t> d = noise(996, 3);
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, d.data(), 996, 996, digest(d).data(), 0, 1, log));
    bp_cluster_round_body(c);
    EXPECT_EQ(bp_cluster_body_get_length(c->body), 1024u);
    EXPECT_EQ(bp_cluster_get_body_length(c), 1024u);
    EXPECT_TRUE(std::all_of(c->body->data + 1000, c->body->data + 1024, [](uint8_t x) { return x == 0xFE; }));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c->body->data) % 512, 0u);
    bp_cluster_destroy(c);
}

// The reader: returned compressed or decompressed by the set; a hash
// mismatch flags the slot; a repeated slot is not checked twice; stored
// damage is code 6, never an assertion.
TEST_F(Records, BlockletDataReader) {
    bp_cluster_t *c = bp_cluster_create(14, true, settings, states);
    std::vector<uint8_t> a = compressible(8000, 5), b = noise(3000, 6);
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, a.data(), 8000, 8000, digest(a).data(), 0, 1, log));
    ASSERT_TRUE(bp_cluster_add_blocklet(c, nullptr, 11, b.data(), 3000, 3000, digest(b).data(), 0, 1, log));
    ASSERT_TRUE(bp_cluster_blocklets_has_flags(c->header->table, 0, BP_CLUSTER_BLOCKLET_COMPRESSED));
    std::vector<uint8_t> buffer(40000);
    bp_cluster_data_request_t q{buffer.data(), buffer.size(), 0, 9, 0, 0};
    // The set decides the form of the result. With only 7 in it the stored element comes back
    // decompressed, 8000 bytes; with 2 in it the stored bytes come back as they are, without the
    // 4-byte prefix.
    ASSERT_EQ(bp_cluster_get_blocklets_data(c, log, compress_set_add(0, 7), nullptr, &q, 1), nullptr);
    EXPECT_EQ(q.compressed, 0u);
    EXPECT_EQ(q.returned_length, 8000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), buffer.begin()));
    ASSERT_EQ(bp_cluster_get_blocklets_data(c, log, compress_set_add(0, 2), nullptr, &q, 1), nullptr);
    EXPECT_EQ(q.compressed, 1u);
    EXPECT_EQ(q.returned_length, bp_cluster_blocklets_get_serialised_length(c->header->table, 0) - 4);
    EXPECT_EQ(q.flags, BP_CLUSTER_BLOCKLET_COMPRESSED);

    // Damage the uncompressed one after a first request for it: the repeat
    // is not checked again, the next call is.
    bp_cluster_data_request_t two[2] = {{buffer.data(), buffer.size(), 1, 0, 0, 0},
                                        {buffer.data(), buffer.size(), 1, 0, 0, 0}};
    ASSERT_EQ(bp_cluster_get_blocklets_data(c, log, ~0ull, nullptr, two, 2), nullptr);
    // The blocklet takes 3004 bytes, so offset 100 lies well inside its data and behind the
    // prefix. The flipped bit therefore shows up as a hash mismatch.
    c->body->data[bp_cluster_blocklets_get_offset(c->header->table, 1) + 100] ^= 1;
    ml_error_stack *e = bp_cluster_get_blocklets_data(c, log, ~0ull, nullptr, two, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 6);
    EXPECT_NE(text(e).find("Internal reference #9B044AE3."), std::string::npos);
    EXPECT_NE(text(e).find("Uncompressed blocklet in cluster 14 is corrupt."), std::string::npos);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(bp_cluster_blocklets_has_flags(c->header->table, 1, BP_CLUSTER_BLOCKLET_CORRUPT));
    EXPECT_EQ(count_lines("Cluster 14 contains a corrupt blocklet. Internal reference #9B044AE3."), 1);
    // The slot now carries the corrupt flag, and the repeated read fails with a different
    // reference than the one for a fresh mismatch.
    e = bp_cluster_get_blocklets_data(c, log, ~0ull, nullptr, two, 1);
    EXPECT_NE(text(e).find("Internal reference #0x45AC5412."), std::string::npos);
    ml_error_stack_destroy(e);

    // A compressed element whose block claims more than M + 4 bytes.
    open_pool({0, 7, 1024});
    bp_cluster_t *small = bp_cluster_create(15, true, settings, states);
    std::vector<uint8_t> big = compressible(3000, 7), block(4000);
    uint64_t stored = 0;
    // The block really holds 3000 bytes, but the row below claims 1000 in a pool with a maximum of
    // 1024. Reading must stop at the limit of 1024 + 4 bytes. The caller's 40000-byte buffer is
    // large enough, so its size is not what fails.
    ASSERT_EQ(compress_compress_this(7, 2, big.data(), big.size(), block.data(), block.size(), &stored), nullptr);
    ASSERT_LT(stored, 1000u);
    std::vector<uint8_t> h = golden_hash(30, width());
    ASSERT_TRUE(bp_cluster_add_compressed_blocklet(small, nullptr, block.data(), 1000, 1000, uint32_t(stored), h.data(),
                                                   BP_CLUSTER_BLOCKLET_COMPRESSED, 1, log));
    e = bp_cluster_get_blocklet_data(small, log, nullptr, 0, buffer.data(), buffer.size(), nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 6);
    EXPECT_NE(text(e).find("Buffer should be big enough."), std::string::npos);
    ml_error_stack_destroy(e);
    // A row whose serialised length cannot hold its data.
    std::vector<uint8_t> h2 = golden_hash(31, width());
    // 100 data bytes need 104 with the prefix, so a serialised length of 100 is impossible for an
    // uncompressed row.
    ASSERT_TRUE(bp_cluster_core_add(small, 100, 100, 100, h2.data(), 0, 1));
    e = bp_cluster_get_blocklet_data(small, log, nullptr, 1, buffer.data(), buffer.size(), nullptr);
    EXPECT_EQ(ml_error_stack_code(e), 6);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(test_capture::reports().empty());
    bp_cluster_destroy(small);
    bp_cluster_destroy(c);
}

// Golden entries: the recipe below, serialised, must equal the committed
// files byte for byte; blockpool/store/cluster/cluster_entry_reader.py decodes the
// same files with struct and hashlib and checks them against the recipe.
struct Golden {
    const char *file;
    Config config;
};
// The four pairs cover both hash widths and both capacities, so the entries have four different
// sizes: 16384, 32768, 25600 and 50176 bytes.
const Golden kGolden[] = {
    {"md5_plain.entry", {0, 0, 32768}},
    {"md5_compressed.entry", {0, 7, 32768}},
    {"sha256_plain.entry", {11, 0, 32768}},
    {"sha256_compressed.entry", {11, 7, 32768}},
};

TEST_F(Records, GoldenEntries) {
    const char *root = getenv("CORVANE_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    for (const Golden &g : kGolden) {
        SCOPED_TRACE(g.file);
        open_pool(g.config);
        // Four different bytes, so that a swapped byte order would show in the file. The
        // generation further down is chosen in the same way.
        bp_states_set(states, BP_STATES_INTEGRITY_TAG, 0x01020304);
        bp_cluster_t *c = bp_cluster_create(7, false, settings, states);
        // Slots: data length, length, serialised length, flags, reference count.
        struct Slot {
            uint32_t data, length, serialised, flags, count;
        } slots[] = {{100, 100, 104, 0, 1},
                     {201, 201, 60, BP_CLUSTER_BLOCKLET_COMPRESSED, 0},
                     {302, 5000, 306, BP_CLUSTER_BLOCKLET_METADATA | BP_CLUSTER_BLOCKLET_INDEX_STATE_UNKNOWN, 3},
                     {403, 403, 407, BP_CLUSTER_BLOCKLET_SUSPECT_REFERENCE, 0},
                     {504, 504, 508, BP_CLUSTER_BLOCKLET_COPY | BP_CLUSTER_BLOCKLET_BUDGET_LIMITED, 0xFFFFFFFF}};
        for (uint32_t i = 0; i < 5; i++) {
            std::vector<uint8_t> hash = golden_hash(i, width());
            ASSERT_TRUE(bp_cluster_core_add(c, slots[i].data, slots[i].length, slots[i].serialised, hash.data(),
                                            slots[i].flags, slots[i].count));
        }
        // Compacted entries use hashes 10 and 11, away from the 0 to 4 of the slots, so no key
        // occurs twice.
        for (uint32_t i = 10; i < 12; i++) {
            std::vector<uint8_t> hash = golden_hash(i, width());
            bp_cluster_header_add_compacted(c->header, 50 + i, 60 + i, hash.data(),
                                            BP_CLUSTER_BLOCKLET_COMPRESSED | BP_CLUSTER_BLOCKLET_NOT_INDEXED);
        }
        bp_cluster_header_set_generation(c->header, 0x1122334455667788ull);
        uint64_t size = bp_cluster_header_serialised_size(settings, states);
        // The header is written from byte 64 on; the 64 bytes before it stay zero and are part of
        // the comparison.
        std::vector<uint8_t> entry(size, 0);
        bp_cluster_serialise_header(c, entry.data() + 64);
        std::string path = std::string(root) + "/fuzz/corpus/cluster_header_entry/" + g.file;
        if (getenv("CORVANE_REGENERATE_GOLDEN") != nullptr) {
            // The stream is a temporary, so the file is closed before it is read below. In a run
            // that regenerates, the comparison holds by construction and only a run without the
            // variable tests the committed file.
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(entry.data()), entry.size());
        }
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(golden, entry);
        // And it loads back to the same contents.
        const char *part = nullptr;
        ASSERT_EQ(bp_cluster_check_serialised_header(settings, states, log, golden.data() + 64, &part), 7u);
        // Created under number 1 and loaded from the file's bytes rather than from the entry just
        // built, so what is compared comes from the stored form.
        bp_cluster_t *back = bp_cluster_create(1, false, settings, states);
        ASSERT_EQ(bp_cluster_load_header(back, golden.data() + 64), nullptr);
        EXPECT_EQ(bp_cluster_get_blocklet_count(back), 5u);
        EXPECT_EQ(bp_cluster_get_compacted_count(back), 2u);
        EXPECT_EQ(bp_cluster_get_integrity_tag(back), 0x01020304u);
        EXPECT_EQ(bp_cluster_header_get_generation(back->header), 0x1122334455667788ull);
        for (uint32_t i = 0; i < 5; i++) {
            bp_cluster_blocklet_t r, s;
            bp_cluster_get_blocklet(back, i, &r);
            bp_cluster_get_blocklet(c, i, &s);
            EXPECT_EQ(r.offset, s.offset);
            EXPECT_EQ(r.reference_count, s.reference_count);
            EXPECT_EQ(r.flags, s.flags);
        }
        bp_cluster_destroy(back);
        bp_cluster_destroy(c);
    }
    // Runs only when regenerating, and checks nothing. Noise of 200 bytes does not shrink and is
    // stored plain, next to the compressible blocklet of 3000 bytes.
    if (getenv("CORVANE_REGENERATE_GOLDEN") != nullptr) {
        // A seed body for the reconstruction harness: compressed and plain
        // elements, rounded with fill (the first byte picks the pool).
        open_pool({0, 7, 32768});
        bp_cluster_t *c = bp_cluster_create(1, true, settings, states);
        std::vector<uint8_t> a = compressible(3000, 1), b = noise(200, 2);
        bp_cluster_add_blocklet(c, nullptr, 11, a.data(), 3000, 3000, digest(a).data(), 0, 1, log);
        bp_cluster_add_blocklet(c, nullptr, 11, b.data(), 200, 200, digest(b).data(), 0, 1, log);
        bp_cluster_round_body(c);
        std::string path = std::string(root) + "/fuzz/corpus/cluster_body_reconstruct/mixed";
        std::ofstream out(path, std::ios::binary);
        out.put(1);
        out.write(reinterpret_cast<const char *>(c->body->data), std::streamsize(c->body->length));
        bp_cluster_destroy(c);
    }
}

}  // namespace
