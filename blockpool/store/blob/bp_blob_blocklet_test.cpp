// Blocklet records and lists: row and chunk sizes, the golden chunks shared
// with the Python reader, round trips through chunks (extended and not),
// damaged chunks answered with error 6, pattern rows, ranges and windows.
#include "blockpool/store/blob/bp_blob_blocklet.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_test_util.h"
#include "common/containers/array.h"

namespace {

using blob_test::take;

// Checks blocklet lists and records by building small lists, sending them through chunks and
// comparing what comes back. Most tests start from golden_list, whose rows come from hash_of, so a
// stored row can be predicted byte by byte. Engine errors are turned into text by take, where an
// empty string means success, while misuse shows up in test_capture. Lists and records are raw
// pointers, so a test destroys what it creates, and a record has to match the hash width of the
// list it reads from.
class Blocklet : public blob_test::Fixture {};

// Byte i is seed * 16 + i cut to 8 bits, so hash_of(2, 16) runs from 0x20 to 0x2F and hash_of(4,
// 8) from 0x40 to 0x47. With w up to 16 and seeds below 16, no two seeds share a byte, so a hash
// copied from the wrong row cannot compare equal.
std::vector<uint8_t> hash_of(int seed, uint64_t w) {
    std::vector<uint8_t> h(w);
    for (uint64_t i = 0; i < w; i++) h[i] = uint8_t(seed * 16 + i);
    return h;
}

// The golden three rows (the Python reader knows the same recipe).
bp_blob_blocklet_list_t *golden_list(bool extended) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(16, extended);
    std::vector<uint8_t> h;
    h = hash_of(1, 16);
    // A cluster row: cluster 7, pattern 0, and a stored length (4000) below the unfiltered one
    // (4096). The next offset is this one plus the unfiltered length, 0 + 4096.
    bp_blob_blocklet_list_append(l, 0, h.data(), 16, 7, 0, 4000, 4096, BP_BLOB_ROW_NEWLY_ADDED);
    h = hash_of(2, 16);
    // A pattern row has to pass cluster 0 together with the pattern flag; MisuseIsReported shows
    // the refused combinations. It covers 512 bytes, so the third row starts at 4096 + 512 = 4608.
    bp_blob_blocklet_list_append(l, 4096, h.data(), 16, 0, 0xDEADBEEF, 512, 512,
                                 BP_BLOB_ROW_PATTERN | BP_BLOB_ROW_HOLE_FILL);
    h = hash_of(3, 16);
    bp_blob_blocklet_list_append(l, 4608, h.data(), 16, 9, 0, 100, 0, BP_BLOB_ROW_METADATA | BP_BLOB_ROW_BUDGET_LIMITED);
    return l;
}

TEST_F(Blocklet, Sizes) {
    // A stored row takes w + 17 bytes, or w + 21 when extended: 8 + 17 = 25, 16 + 21 = 37 and 16 +
    // 17 = 33.
    EXPECT_EQ(bp_blob_blocklet_row_size(8, false), 25u);
    EXPECT_EQ(bp_blob_blocklet_row_size(16, true), 37u);
    EXPECT_EQ(bp_blob_blocklet_row_size(16, false), 33u);
    struct Case {
        uint64_t w, limit, buffer, rows;
    } cases[] = {
        {8, 1000000, 1048576, 32768},
        {8, 1000, 1048576, 1000},
        {8, 1000, 10, 1},
        {16, 1000000, 40, 1},
    };
    // The window counts rows in memory, 24 + w bytes each, not serialised rows. For w = 8 that is
    // 1048576 / 32 = 32768, below the limit of 1000000. A limit of 1000 caps the second case, 10 /
    // 32 = 0 is raised to 1 in the third, and 40 / 40 gives exactly 1 in the last.
    for (const auto &c : cases) {
        EXPECT_EQ(bp_blob_blocklet_window_capacity(c.w, c.limit, c.buffer), c.rows) << c.w << " " << c.buffer;
    }
}

TEST_F(Blocklet, GoldenChunksRoundTrip) {
    for (bool extended : {false, true}) {
        bp_blob_blocklet_list_t *l = golden_list(extended);
        std::vector<uint8_t> chunk = bp_blob_blocklet_list_write_chunk(l);
        // 20 bytes of count and MD5 plus three rows: 20 + 3 * 37 = 131 extended, 20 + 3 * 33 = 119
        // otherwise.
        EXPECT_EQ(chunk.size(), extended ? 131u : 119u);
        blob_test::golden("bp_blob_chunk", extended ? "rows3_w16_extended.chunk" : "rows3_w16.chunk", chunk);
        // Read back into a list of the same kind: equal rows, except that a
        // list that is not extended has no unfiltered lengths.
        bp_blob_blocklet_list_t *back = bp_blob_blocklet_list_create(16, extended);
        EXPECT_EQ(take(bp_blob_blocklet_list_read_chunk(back, chunk.data(), chunk.size())), "");
        ASSERT_EQ(bp_blob_blocklet_list_get_count(back), 3u);
        if (extended) {
            EXPECT_TRUE(bp_blob_blocklet_list_equal(l, back));
        } else {
            // Row 0 went in with 4096, but the short row form has no room for that value, so it
            // reads back as 0. This is why the two lists are not compared as a whole here.
            EXPECT_EQ(bp_blob_blocklet_list_get_unfiltered_length(back, 0), 0u);
            EXPECT_EQ(bp_blob_blocklet_list_get_length(back, 0), 4000u);
        }
        // A new record is empty until a list fills it, and it takes its hash width from the list
        // that creates it.
        bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(back);
        EXPECT_TRUE(bp_blob_blocklet_is_empty(r));
        bp_blob_blocklet_list_get(back, 1, r);
        EXPECT_FALSE(bp_blob_blocklet_is_empty(r));
        EXPECT_EQ(bp_blob_blocklet_get_offset(r), 4096u);
        EXPECT_EQ(bp_blob_blocklet_get_cluster(r), 0u);
        EXPECT_EQ(bp_blob_blocklet_get_pattern(r), 0xDEADBEEFu);
        EXPECT_TRUE(bp_blob_blocklet_has_flag(r, BP_BLOB_ROW_HOLE_FILL));
        std::vector<uint8_t> h(16);
        bp_blob_blocklet_get_hash(r, h.data(), 16);
        EXPECT_EQ(h, hash_of(2, 16));
        uint64_t key = 0;
        // Going from byte 7 down to byte 0 makes h[0] the lowest byte, which is little-endian
        // order. For hash_of(2, 16) the key is 0x2726252423222120.
        for (int i = 7; i >= 0; i--) key = key << 8 | h[i];
        EXPECT_EQ(bp_blob_blocklet_get_hash_key(r), key);
        // The same record is filled again, so the pattern left by row 1 has to give way to 0 once
        // a cluster row is loaded.
        bp_blob_blocklet_list_get(back, 2, r);
        EXPECT_EQ(bp_blob_blocklet_get_cluster(r), 9u);
        EXPECT_EQ(bp_blob_blocklet_get_pattern(r), 0u);
        EXPECT_EQ(bp_blob_blocklet_get_flags(r), uint32_t(BP_BLOB_ROW_METADATA | BP_BLOB_ROW_BUDGET_LIMITED));
        bp_blob_blocklet_destroy(r);
        bp_blob_blocklet_list_destroy(back);
        bp_blob_blocklet_list_destroy(l);
    }
    // Only the low 8 flag bits are stored.
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(8, false);
    std::vector<uint8_t> h = hash_of(4, 8);
    // 0x102 has a bit above the low eight; the chunk keeps 0x02, the newly-added flag.
    bp_blob_blocklet_list_append(l, 0, h.data(), 8, 1, 0, 1, 1, 0x102);
    std::vector<uint8_t> chunk = bp_blob_blocklet_list_write_chunk(l);
    bp_blob_blocklet_list_t *back = bp_blob_blocklet_list_create(8, false);
    EXPECT_EQ(take(bp_blob_blocklet_list_read_chunk(back, chunk.data(), chunk.size())), "");
    bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(back);
    bp_blob_blocklet_list_get(back, 0, r);
    EXPECT_EQ(bp_blob_blocklet_get_flags(r), 0x02u);
    bp_blob_blocklet_destroy(r);
    bp_blob_blocklet_list_destroy(back);
    bp_blob_blocklet_list_destroy(l);
    // An empty list is a 20-byte chunk.
    l = bp_blob_blocklet_list_create(8, true);
    chunk = bp_blob_blocklet_list_write_chunk(l);
    EXPECT_EQ(chunk.size(), 20u);
    back = bp_blob_blocklet_list_create(8, true);
    EXPECT_EQ(take(bp_blob_blocklet_list_read_chunk(back, chunk.data(), chunk.size())), "");
    EXPECT_EQ(bp_blob_blocklet_list_get_count(back), 0u);
    bp_blob_blocklet_list_destroy(back);
    bp_blob_blocklet_list_destroy(l);
    // No assertion may fire while well-formed chunks are written and read, the empty one included.
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Blocklet, DamagedChunks) {
    bp_blob_blocklet_list_t *l = golden_list(false);
    std::vector<uint8_t> chunk = bp_blob_blocklet_list_write_chunk(l);
    bp_blob_blocklet_list_destroy(l);
    const std::string bad_sum = "6: BLOB blocklet list checksum failed.";
    // Reads the bytes into a fresh list of width 16 and returns the error text. On failure it also
    // checks that the list stayed empty, so no damaged case can leave rows behind.
    auto read = [&](const std::vector<uint8_t> &bytes, bool extended = false) {
        bp_blob_blocklet_list_t *t = bp_blob_blocklet_list_create(16, extended);
        std::string e = take(bp_blob_blocklet_list_read_chunk(t, bytes.data(), bytes.size()));
        if (!e.empty()) {
            EXPECT_EQ(bp_blob_blocklet_list_get_count(t), 0u);
        }
        bp_blob_blocklet_list_destroy(t);
        return e;
    };
    // Every single flipped byte of the rows or the digest fails the digest.
    for (size_t i = 4; i < chunk.size(); i++) {
        std::vector<uint8_t> b = chunk;
        // The loop starts at 4 because the first four bytes are the row count, which the table
        // below covers. One flipped bit is enough to change the digest result.
        b[i] ^= 0x01;
        EXPECT_EQ(read(b), bad_sum) << i;
    }
    // The sizes disagree in the first five cases. A count of 2 calls for 20 + 66 = 86 bytes
    // against 119, 0xFF in the top count byte gives 0xFF000003 rows, and extended rows would need
    // 131. The last case has 19 bytes, less than count and digest together, and gets its own
    // message.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool extended;
        std::string error;
    } cases[] = {
        {"count changed", [&] { auto b = chunk; b[0] = 2; return b; }(), false, bad_sum},
        {"count huge", [&] { auto b = chunk; b[3] = 0xFF; return b; }(), false, bad_sum},
        {"read as extended", chunk, true, bad_sum},
        {"one byte short", std::vector<uint8_t>(chunk.begin(), chunk.end() - 1), false, bad_sum},
        {"one byte long", [&] { auto b = chunk; b.push_back(0); return b; }(), false, bad_sum},
        {"shorter than 20", std::vector<uint8_t>(19, 0), false, "6: BLOB blocklet list too small."},
    };
    for (const auto &c : cases) EXPECT_EQ(read(c.bytes, c.extended), c.error) << c.name;
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Blocklet, Ranges) {
    bp_blob_blocklet_list_t *l = golden_list(true);
    bp_blob_blocklet_list_t *copy = bp_blob_blocklet_list_create(16, true);
    // Count 0 copies from the first index to the end.
    bp_blob_blocklet_list_append_range(copy, l, 1, 0);
    ASSERT_EQ(bp_blob_blocklet_list_get_count(copy), 2u);
    EXPECT_EQ(bp_blob_blocklet_list_get_offset(copy, 0), 4096u);
    // Insert row 0 in front; the lists are then equal.
    bp_blob_blocklet_list_insert_range(copy, 0, l, 0, 1);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, copy));
    // A list copies from itself.
    bp_blob_blocklet_list_append_range(copy, copy, 0, 2);
    // Rows 0 and 1 of the list are added behind its own three rows, which makes 5. Row 4 is
    // therefore a copy of row 1, at offset 4096.
    EXPECT_EQ(bp_blob_blocklet_list_get_count(copy), 5u);
    EXPECT_EQ(bp_blob_blocklet_list_get_offset(copy, 4), 4096u);
    bp_blob_blocklet_list_remove_range(copy, 3, 2);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, copy));
    // Too many rows asked for: refused, nothing copied.
    bp_blob_blocklet_list_append_range(copy, l, 2, 2);
    // Rows 2 and 3 are asked for but the source ends at row 2. The whole request is refused
    // instead of copying the one row that exists.
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Too few elements in array to copy."}));
    EXPECT_EQ(bp_blob_blocklet_list_get_count(copy), 3u);
    // Records move rows between lists; same compares cluster and key only.
    bp_blob_blocklet_t *a = bp_blob_blocklet_list_new_blocklet(l), *b = bp_blob_blocklet_list_new_blocklet(l);
    bp_blob_blocklet_list_get(l, 0, a);
    bp_blob_blocklet_list_append_blocklet(copy, a);
    bp_blob_blocklet_list_get(copy, 3, b);
    EXPECT_TRUE(bp_blob_blocklet_same(a, b));
    bp_blob_blocklet_list_get(l, 1, b);
    // Row 0 has a cluster and row 1 a pattern, so the two differ before their hash keys matter.
    EXPECT_FALSE(bp_blob_blocklet_same(a, b));
    bp_blob_blocklet_destroy(a);
    bp_blob_blocklet_destroy(b);
    // set_count zeroes new rows; 0 empties the list.
    bp_blob_blocklet_list_set_count(copy, 6);
    // The list held four rows, so rows 4 and 5 are new and zeroed.
    EXPECT_EQ(bp_blob_blocklet_list_get_offset(copy, 5), 0u);
    bp_blob_blocklet_list_set_count(copy, 0);
    EXPECT_EQ(bp_blob_blocklet_list_get_count(copy), 0u);
    bp_blob_blocklet_list_reserve(copy, 100);
    EXPECT_GE(bp_blob_blocklet_list_get_reserve(copy), 100u);
    bp_blob_blocklet_list_destroy(copy);
    bp_blob_blocklet_list_t *dup = bp_blob_blocklet_list_duplicate(l);
    EXPECT_TRUE(bp_blob_blocklet_list_equal(l, dup));
    bp_blob_blocklet_list_destroy(dup);
    bp_blob_blocklet_list_destroy(l);
}

TEST_F(Blocklet, MisuseIsReported) {
    bp_blob_blocklet_list_t *l = bp_blob_blocklet_list_create(16, false);
    std::vector<uint8_t> h = hash_of(1, 16);
    bp_blob_blocklet_list_append(l, 0, h.data(), 8, 1, 0, 1, 1, 0);
    bp_blob_blocklet_list_append(l, 0, h.data(), 16, 0, 0, 1, 1, 0);
    bp_blob_blocklet_list_append(l, 0, h.data(), 16, 1, 5, 1, 1, 0);
    bp_blob_blocklet_list_append(l, 0, h.data(), 16, 1, 5, 1, 1, BP_BLOB_ROW_PATTERN);
    // The four appends above break one rule each: a hash of 8 bytes for width 16, no cluster, a
    // pattern without the flag, and a cluster with the flag. None of them may leave a row.
    EXPECT_EQ(bp_blob_blocklet_list_get_count(l), 0u);
    bp_blob_blocklet_t *r = bp_blob_blocklet_create(8);
    // The record has width 8 and is still empty, so this reports "Blocklet empty."; the later get
    // from a list of width 16 reports the width mismatch and leaves it empty.
    bp_blob_blocklet_get_length(r);
    bp_blob_blocklet_list_append(l, 0, h.data(), 16, 1, 0, 1, 1, 0);
    bp_blob_blocklet_list_get(l, 0, r);
    EXPECT_TRUE(bp_blob_blocklet_is_empty(r));
    // Reading a chunk into a list that holds rows is misuse, not data.
    std::vector<uint8_t> chunk = bp_blob_blocklet_list_write_chunk(l);
    ml_error_stack *e = bp_blob_blocklet_list_read_chunk(l, chunk.data(), chunk.size());
    EXPECT_NE(e, nullptr);
    ml_error_stack_destroy(e);
    // Seven messages in the order of the calls: four appends, two on the record, one for the chunk
    // read. Moving a call means moving its message.
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Hash width mismatch.", "Expecting cluster number.", "Expecting no pattern.",
                                        "Expecting no cluster number.", "Blocklet empty.", "Hash width mismatch.",
                                        "Blocklet list not empty."}));
    bp_blob_blocklet_destroy(r);
    bp_blob_blocklet_list_destroy(l);
}

}  // namespace
