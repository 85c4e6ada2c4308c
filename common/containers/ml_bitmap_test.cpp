// Bitmaps against std::vector<bool> under random operations, the byte
// stream form as golden bytes, single-word operations and paged bitmaps.
#include "common/containers/ml_bitmap.h"

#include <algorithm>
#include <bitset>
#include <random>
#include <string>
#include <vector>

#include "common/containers/bitmap2.h"
#include "common/containers/ml_bit.h"
#include "common/runtime/rope.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Fixture shared by the tests below. Assertions that fire end up as text in messages(), in order,
// and the calling test goes on; tests of valid use check that the list is empty, tests of misuse
// compare it with the exact texts.
class Bitmaps : public test_capture::BankTest {};

using Model = std::vector<bool>;

// Reads through ml_bitmap_test_bit one position at a time, so the words are never compared
// directly and a wrong bit order inside a word would show up.
Model bits_of(const ml_bitmap *b) {
    Model m;
    for (uint64_t i = 0; i < ml_bitmap_get_bit_count(b); ++i) m.push_back(ml_bitmap_test_bit(b, i));
    return m;
}

// Reference searches over the model.
bool model_find(const Model &m, bool v, uint64_t first, uint64_t count, uint64_t *pos) {
    // The caller keeps first + count within the model. A count of 0 finds nothing and leaves the
    // position as it was.
    for (uint64_t i = first; i < first + count; ++i) {
        if (m[i] == v) {
            *pos = i;
            return true;
        }
    }
    return false;
}

// run is the length of the streak of v that ends at i. For bits 1101000, v false and length 3, it
// reaches 3 at i = 6, and the start is 6 + 1 - 3 = 4.
bool model_run(const Model &m, bool v, uint64_t length, uint64_t *start) {
    uint64_t run = 0;
    for (uint64_t i = 0; i < m.size(); ++i) {
        run = m[i] == v ? run + 1 : 0;
        // The test for run > 0 matters for length 0: without it, a first bit that differs from v
        // would already match and give start 1. Length 0 therefore behaves like length 1.
        if (run > 0 && run >= length) {
            *start = i + 1 - run;
            return true;
        }
    }
    return false;
}

// Applies each random step to the bitmap and to the model, then compares contents, searches,
// counts and range comparison. After the steps, the resizing and copying calls are checked on the
// final contents.
TEST_F(Bitmaps, RandomOperationsAgainstVectorBool) {
    // The fixed seed makes a failing step come back at the same place on the next run.
    std::mt19937 rng(77);
    // The sizes lie around the word boundary: less than a word, exactly one, one bit more, and
    // several words. 513 is 8 * 64 + 1, so its ninth word holds a single real bit.
    for (uint64_t n : {1, 7, 63, 64, 65, 130, 200, 513}) {
        SCOPED_TRACE(n);
        ml_bitmap *b = ml_bitmap_create(n);
        ml_bitmap *other = ml_bitmap_create(n);
        Model m(n, false), o(n, false);
        for (int step = 0; step < 600; ++step) {
            // count runs from 0 to n - i, so the range can be empty and can end exactly at the
            // last bit, but never beyond it.
            uint64_t i = rng() % n, count = rng() % (n - i + 1);
            switch (rng() % 10) {
                case 0: ml_bitmap_set_bit(b, i); m[i] = true; break;
                case 1: ml_bitmap_clear_bit(b, i); m[i] = false; break;
                case 2: ASSERT_EQ(ml_bitmap_toggle_bit(b, i), m[i]); m[i] = !m[i]; break;
                case 3: ASSERT_EQ(ml_bitmap_test_and_set_bit(b, i), m[i]); m[i] = true; break;
                case 4: ASSERT_EQ(ml_bitmap_test_and_clear_bit(b, i), m[i]); m[i] = false; break;
                case 5: {
                    bool v = rng() % 2;
                    ml_bitmap_insert_bit(b, i, v);
                    // The vector grows by one at i and then loses its last element, which is the
                    // same as bits i to n-2 moving up and bit n-1 falling off.
                    m.insert(m.begin() + i, v);
                    m.pop_back();
                    break;
                }
                case 6:
                    ml_bitmap_set_range(b, i, count);
                    for (uint64_t k = i; k < i + count; ++k) m[k] = true;
                    break;
                case 7:
                    ml_bitmap_clear_range(b, i, count);
                    for (uint64_t k = i; k < i + count; ++k) m[k] = false;
                    break;
                case 8: ml_bitmap_set_bit(other, i); o[i] = true; break;
                case 9:
                    // other never loses a bit and an OR never clears one, so the OR runs in only
                    // about 1 step of 80, which leaves zeros in b for the searches to find.
                    if (rng() % 8 == 0) {
                        ml_bitmap_or(b, other);
                        for (uint64_t k = 0; k < n; ++k) m[k] = m[k] || o[k];
                    }
                    break;
            }
            // Comparing everything after each step makes a failure name the operation that caused
            // it, not a later one that happened to read the bad bit.
            ASSERT_EQ(bits_of(b), m) << "step " << step;
            // Searches and counts over a random range.
            uint64_t first = rng() % n, c = rng() % (n - first + 1);
            for (bool v : {false, true}) {
                // The two start values differ on purpose: if a search reported success without
                // storing a position, the comparison would fail.
                uint64_t got = 12345, want = 54321;
                bool found = ml_bitmap_find_in_range(b, v, first, c, &got);
                ASSERT_EQ(found, model_find(m, v, first, c, &want));
                if (found) {
                    ASSERT_EQ(got, want);
                }
                uint64_t expect_count = 0;
                for (uint64_t k = first; k < first + c; ++k) expect_count += m[k] == v;
                ASSERT_EQ(ml_bitmap_count_in_range(b, v, first, c), expect_count);
                // Lengths 0 to 5, so the run of length 0 is covered as well; there the first bit
                // equal to v must be reported.
                uint64_t length = rng() % 6;
                found = ml_bitmap_find_run(b, v, length, &got);
                ASSERT_EQ(found, model_run(m, v, length, &want)) << "run " << length;
                if (found) {
                    ASSERT_EQ(got, want);
                }
                found = ml_bitmap_find_last(b, v, &got);
                // The reverse iterator counts from the end. With 7 bits and the last match at 3,
                // it stands 3 steps in, rend() - last is 4, and 4 - 1 gives position 3.
                auto last = std::find(m.rbegin(), m.rend(), v);
                ASSERT_EQ(found, last != m.rend());
                if (found) {
                    ASSERT_EQ(got, static_cast<uint64_t>(m.rend() - last - 1));
                }
            }
            // The bound uses the larger start so that both ranges stay inside the bitmap: with n =
            // 10 and starts 2 and 6, c2 is 0 to 4. Comparing b with itself lets the ranges overlap
            // and start at different places within a word.
            uint64_t f2 = rng() % n, c2 = rng() % (n - std::max(first, f2) + 1);
            bool same = true;
            for (uint64_t k = 0; k < c2; ++k) same = same && m[first + k] == m[f2 + k];
            ASSERT_EQ(ml_bitmap_compare_range(b, b, first, f2, c2), same);
        }
        uint64_t set = std::count(m.begin(), m.end(), true);
        EXPECT_EQ(ml_bitmap_count_set(b), set);
        uint64_t lo = 0, count = 0;
        // Only the result is checked here; the extent values themselves are checked on a fixed
        // pattern in SizesRunsAndMisuse.
        EXPECT_EQ(ml_bitmap_get_set_extent(b, &lo, &count), set != 0);
        // Bits above n never show: a resized copy, equality and the full
        // set count agree with the model.
        ml_bitmap *bigger = ml_bitmap_create_resized(b, n + 70);
        Model mb = m;
        mb.resize(n + 70, false);
        EXPECT_EQ(bits_of(bigger), mb);
        // Growing and cutting back must give the original again, including the zero bits above n
        // that whole-word equality depends on.
        ml_bitmap *smaller = ml_bitmap_create_resized(bigger, n);
        EXPECT_TRUE(ml_bitmap_is_equal(smaller, b));
        // For n = 65 this must give 65 and not 128: filling whole words without masking the last
        // one would be counted here.
        ml_bitmap_set_all(smaller);
        EXPECT_EQ(ml_bitmap_count_set(smaller), n);
        // Taken while smaller is all ones. The copy of b into smaller that follows must not reach
        // it, so its count is still n afterwards.
        ml_bitmap *dup = ml_bitmap_duplicate(smaller);
        EXPECT_TRUE(ml_bitmap_copy(smaller, b));
        EXPECT_TRUE(ml_bitmap_is_equal(smaller, b));
        // Refused because the word bytes differ: 70 more bits always add at least one 64-bit word.
        EXPECT_FALSE(ml_bitmap_copy(bigger, b));
        EXPECT_EQ(ml_bitmap_count_set(dup), n);
        for (ml_bitmap *p : {b, other, bigger, smaller, dup}) ml_bitmap_destroy(p);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Bitmaps, ByteFormIsMostSignificantBitFirst) {
    // In each byte, bit i has the value 0x80 >> (i mod 8). For 10 bits, bit 9 is place 1 of byte
    // 1, hence 0x40; for 70 bits, bits 64 and 69 share byte 8 and give 0x80 + 0x04 = 0x84.
    struct Case {
        uint64_t n;
        std::vector<uint64_t> set;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {10, {0, 9}, {0x80, 0x40}},
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, {0xFF}},
        {16, {7, 8}, {0x01, 0x80}},
        {70, {0, 63, 64, 69}, {0x80, 0, 0, 0, 0, 0, 0, 0x01, 0x84}},
        {3, {2}, {0x20}},
    };
    for (const Case &c : cases) {
        ml_bitmap *b = ml_bitmap_create(c.n);
        for (uint64_t i : c.set) ml_bitmap_set_bit(b, i);
        // The filler 0xEE occurs in none of the expected results, so a byte that the store leaves
        // out is noticed.
        std::vector<uint8_t> out(ml_bitmap_get_byte_count(b), 0xEE);
        ml_bitmap_store_bytes(b, out.data(), out.size());
        EXPECT_EQ(out, c.bytes) << c.n;
        ml_bitmap *back = ml_bitmap_create(c.n);
        ml_bitmap_load_bytes(back, c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(ml_bitmap_is_equal(back, b));
        ml_bitmap_destroy(b);
        ml_bitmap_destroy(back);
    }
    // Bits beyond n in the last byte are dropped on load.
    ml_bitmap *b = ml_bitmap_create(10);
    // The second byte covers bits 8 to 15: bit 8 is 0, bit 9 is 1, and the six ones after it lie
    // beyond the 10 bits. If they were kept, the count below would be 7.
    const uint8_t noisy[] = {0x00, 0x7F};
    ml_bitmap_load_bytes(b, noisy, 2);
    EXPECT_EQ(bits_of(b), (Model{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(ml_bitmap_count_set(b), 1u);
    // 10 bits take exactly 2 bytes, and a length that is too large is an error just like one that
    // is too small.
    uint8_t wrong[3];
    ml_bitmap_store_bytes(b, wrong, 3);
    ml_bitmap_load_bytes(b, wrong, 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Bitmap size mismatch.", "Bitmap size mismatch."}));
    ml_bitmap_destroy(b);
}

TEST_F(Bitmaps, SizesRunsAndMisuse) {
    // 65 bits need two words, so 16 bytes of words and 32 + 16 = 48 bytes of memory, while the
    // byte stream needs only ceil(65 / 8) = 9.
    ml_bitmap *b = ml_bitmap_create(65);
    EXPECT_EQ(b->word_bytes, 16u);
    EXPECT_EQ(ml_bitmap_get_memory_size(b), 48u);
    EXPECT_EQ(ml_bitmap_get_byte_count(b), 9u);
    uint64_t p = 0;
    EXPECT_FALSE(ml_bitmap_find_last(b, true, &p));
    EXPECT_FALSE(ml_bitmap_get_set_extent(b, &p, &p));
    ml_bitmap_destroy(b);

    ml_bitmap *seven = ml_bitmap_create(7);
    for (uint64_t i : {0, 1, 3}) ml_bitmap_set_bit(seven, i);
    // The bits are 1101000, and the zeros at 4 to 6 run up to the end. Length 4 must fail, because
    // the zero bits stored above position 6 are not part of the bitmap.
    EXPECT_TRUE(ml_bitmap_find_run(seven, false, 3, &p));
    EXPECT_EQ(p, 4u);
    EXPECT_FALSE(ml_bitmap_find_run(seven, false, 4, &p));
    uint64_t first = 0, count = 0;
    EXPECT_TRUE(ml_bitmap_get_set_extent(seven, &first, &count));
    EXPECT_EQ(first, 0u);
    // The last set bit is 3, so the count is 4; the clear bit 2 in between is included.
    EXPECT_EQ(count, 4u);
    // A bitmap of 0 bits is valid: searches in it fail quietly, even for a run of length 0, and
    // the message list stays empty.
    ml_bitmap *empty = ml_bitmap_create(0);
    EXPECT_FALSE(ml_bitmap_find_first(empty, false, &p));
    EXPECT_FALSE(ml_bitmap_find_run(empty, false, 0, &p));
    EXPECT_TRUE(messages().empty());

    // Each call from here breaks one rule, and the texts are compared in call order, so a call
    // added or moved needs the same change in the list below. Toggling reports the text for
    // testing a bit.
    ml_bitmap_test_bit(seven, 7);
    ml_bitmap_set_bit(seven, 7);
    ml_bitmap_clear_bit(seven, 9);
    ml_bitmap_toggle_bit(seven, 7);
    ml_bitmap_insert_bit(seven, 7, true);
    ml_bitmap_set_range(seven, 7, 1);
    // Bits 3 to 7 start inside the 7 bits and end outside, so this reaches the check of the last
    // bit, whereas the call before fails on the first.
    ml_bitmap_clear_range(seven, 3, 5);
    ml_bitmap_find_in_range(seven, true, 0, 1, nullptr);
    ml_bitmap_find_run(seven, true, 1, nullptr);
    // Position 0 exists in the first bitmap but not in the empty second one, which selects the
    // text for bitmap2.
    ml_bitmap_compare_range(seven, empty, 0, 0, 1);
    ml_bitmap_copy(nullptr, seven);
    ml_bitmap_copy(seven, nullptr);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Tested bit not in bitmap.", "Set bit not in bitmap.",
                  "Cleared bit not in bitmap.", "Tested bit not in bitmap.",
                  "Insert bit outside bitmap.", "First bit not in bitmap.",
                  "Last bit not in bitmap.", "p_bit is NULL.", "p_first_bit is NULL.",
                  "First bit not in bitmap2.", "Dest bitmap cannot be NULL.",
                  "Source bitmap cannot be NULL."}));
    ml_bitmap_destroy(seven);
    ml_bitmap_destroy(empty);
}

TEST_F(Bitmaps, SingleWords) {
    // Bits 0 to 2 (011) move up to give 110, the old bit 2 is lost, and bit 3 stays as it was:
    // 1110.
    EXPECT_EQ(ml_bit_insert_zero(0b1011, 2), 0b1110u);
    // The two ends of the range: at 63 the whole word shifts, and at 0 only bit 0 is cleared while
    // bit 63 stays.
    EXPECT_EQ(ml_bit_insert_zero(~0ull, 63), ~0ull << 1);
    EXPECT_EQ(ml_bit_insert_zero(0x8000000000000001ull, 0), 0x8000000000000000ull);
    std::mt19937_64 rng(5);
    for (int k = 0; k < 1000; ++k) {
        uint64_t v = rng();
        uint32_t b = static_cast<uint32_t>(rng() % 64);
        uint64_t r = ml_bit_insert_zero(v, b);
        // Reference, bit by bit.
        for (uint32_t i = 0; i < 64; ++i) {
            // Bits above b keep their value, bit 0 becomes 0, and the others take the value of the
            // bit below.
            bool want = i > b ? (v >> i) & 1 : (i == 0 ? false : (v >> (i - 1)) & 1);
            ASSERT_EQ((r >> i) & 1, want) << v << " " << b << " " << i;
        }
        ASSERT_EQ(ml_bit_popcount(v), static_cast<uint32_t>(std::bitset<64>(v).count()));
    }
    EXPECT_EQ(ml_bit_highest_set(0), -1);
    EXPECT_EQ(ml_bit_highest_set(1), 0);
    EXPECT_EQ(ml_bit_highest_set(0x8000000000000000ull), 63);
    ml_bit_insert_zero(1, 64);
    EXPECT_EQ(messages(), std::vector<std::string>{"Bit is out of range."});
}

TEST_F(Bitmaps, PagedBitmapAgainstVectorBool) {
    std::mt19937 rng(11);
    bitmap2 *b = bitmap2_create(100, 4);  // 32-bit pages
    // The model holds every bit of every page: bits of a kept page beyond
    // the count come back when the bitmap grows again; pages dropped and
    // added again come back zeroed.
    Model pages(128, false);
    uint64_t n = 100;
    EXPECT_EQ(array_get_length(b->pages), 4u);
    for (int step = 0; step < 1500; ++step) {
        switch (rng() % 6) {
            // A resize can leave 0 bits, and rng() % 0 is undefined, hence the guard on n in the
            // cases that pick a bit.
            case 0: case 1:
                if (n) {
                    uint64_t i = rng() % n;
                    bitmap2_set_bit(b, i);
                    pages[i] = true;
                }
                break;
            case 2:
                if (n) {
                    uint64_t i = rng() % n;
                    bitmap2_clear_bit(b, i);
                    pages[i] = false;
                }
                break;
            case 3: {
                // Pages are counted by rounding up to 32 bits: 100 gives 131 / 32 = 4, 33 gives 2,
                // and 0 gives no page at all.
                uint64_t to = rng() % 200, count = (to + 31) / 32;
                bitmap2_resize(b, to);
                // Only whole pages leave the model. Going from 100 to 70 bits keeps 3 pages, so
                // bits 70 to 95 keep their values for a later growth.
                pages.resize(std::min<uint64_t>(pages.size(), count * 32));
                pages.resize(count * 32, false);
                n = to;
                ASSERT_EQ(array_get_length(b->pages), count);
                break;
            }
            // Two of the six draws change nothing, but the checks below still run with a new start
            // position.
            default:
                break;
        }
        Model m(pages.begin(), pages.begin() + n);
        ASSERT_EQ(bitmap2_get_bit_count(b), m.size());
        for (uint64_t i = 0; i < m.size(); ++i) ASSERT_EQ(bitmap2_test_bit(b, i), m[i]) << i;
        // The start of a search must be below the bit count, so an empty bitmap has no valid start
        // to try.
        if (!m.empty()) {
            uint64_t s = rng() % m.size();
            for (bool v : {false, true}) {
                uint64_t got = 0, want = ~0ull;
                for (uint64_t i = s; i < m.size(); ++i) {
                    if (m[i] == v) {
                        want = i;
                        break;
                    }
                }
                ASSERT_EQ(bitmap2_find_next(b, v, s, &got), want != ~0ull);
                // Compared without looking at the result: when nothing matches, the search must
                // store all ones, which got, starting at 0, would otherwise not show.
                ASSERT_EQ(got, want);
            }
        }
    }
    bitmap2_destroy(b);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Bitmaps, PagedBitmapShrinkAndGrowWithinAPage) {
    bitmap2 *b = bitmap2_create(64, 8);  // one 64-bit page
    bitmap2_set_bit(b, 40);
    // 30 bits still need the single page, so bit 40 is hidden, not cleared: the search must not
    // see it now, and it is back after growing to 64.
    bitmap2_resize(b, 30);
    uint64_t p = 0;
    EXPECT_FALSE(bitmap2_find_next(b, true, 0, &p));
    EXPECT_EQ(p, ~0ull);
    bitmap2_resize(b, 64);
    EXPECT_TRUE(bitmap2_test_bit(b, 40));
    EXPECT_TRUE(bitmap2_find_first(b, true, &p));
    EXPECT_EQ(p, 40u);
    uint64_t pages = array_get_memory_size(b->pages) + 40 + (8 + 32);
    EXPECT_EQ(bitmap2_get_memory_size(b), pages);

    // With 64 bits, position 64 is the first invalid one. The expected texts include both position
    // and count, so they also fix what is reported.
    bitmap2_set_bit(b, 64);
    bitmap2_clear_bit(b, 65);
    bitmap2_test_bit(b, 64);
    bitmap2_find_next(b, true, 64, &p);
    bitmap2_check(nullptr);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Bit out of range. Attempt to set bit 64 of 64.",
                                        "Bit out of range. Attempt to clear bit 65 of 64.",
                                        "Bit out of range.", "Bit out of range. Start: 64 Length: 64.",
                                        "Bitmap2 is NULL."}));
    bitmap2_destroy(b);
}

TEST_F(Bitmaps, DumpThroughStream) {
    o_stream *out = os_create();
    rope *text = rope_create_cstr(nullptr);
    os_att_rope(out, text);
    ml_bitmap *b = ml_bitmap_create(150);
    for (uint64_t i : {0, 69, 70, 139, 149}) ml_bitmap_set_bit(b, i);
    // The line break depends on the absolute position: bits 68 and 69 end one line and 70 and 71
    // start the next, although only two digits were printed.
    ml_bitmap_dump_range(b, out, "T", 68, 4);
    EXPECT_STREQ(rope_cstr(text), "Bitmap Dump, first=68 size=4\nT\n01\n10\n");
    rope_clear(text);
    ml_bitmap_dump(b, out, nullptr);
    // 150 bits give lines of 70, 70 and 10 digits. Breaks follow positions 69 and 139, both of
    // which are set, and bit 149 ends the short last line.
    std::string want = "Bitmap Dump, first=0 size=150\n1" + std::string(68, '0') + "1\n1" +
                       std::string(68, '0') + "1\n" + std::string(9, '0') + "1\n";
    EXPECT_EQ(std::string(rope_cstr(text)), want);
    ml_bitmap_destroy(b);
    ml_bitmap *empty = ml_bitmap_create(0);
    rope_clear(text);
    // An empty bitmap gets a shorter header line, and the title is left out even though one is
    // given.
    ml_bitmap_dump(empty, out, "ignored");
    EXPECT_STREQ(rope_cstr(text), "Bitmap Dump, size=0\n");
    ml_bitmap_destroy(empty);
    os_destroy(out);
    rope_destroy(text);
}

}  // namespace
