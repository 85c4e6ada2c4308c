// Byte ranges, block objects and byte order.
#include "common/runtime/block.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/runtime/ml_endian.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::BankTest;
using test_capture::messages;

// Passes the sizes of the strings explicitly, so embedded NUL bytes take part in the comparison.
int cmp(int (*f)(const void *, uint64_t, const void *, uint64_t), const std::string &a,
        const std::string &b) {
    return f(a.data(), a.size(), b.data(), b.size());
}

TEST(BlockRanges, Comparisons) {
    // Each row gives the expected answer of the three orderings for the same pair. 00 00 05
    // against 05 shows them differing: bytewise the leading 00 sorts first, but as big-endian
    // numbers both are 5. "_" against "A" changes sign once case is mapped.
    struct Case {
        std::string a, b;
        int plain, nocase, be;
    } cases[] = {
        {"ab", "abc", -1, -1, -1},
        {"abc", "abd", -1, -1, -1},
        {"", "", 0, 0, 0},
        {std::string("\0\0\x05", 3), "\x05", -1, -1, 0},
        {std::string("\x01\x00", 2), "\xff", -1, -1, 1},
        {"\xff", "a", 1, 1, 1},
        {"_", "a", -1, -1, -1},
        {"_", "A", 1, -1, 1},
        {"ABC", "abc", -1, 0, -1},
    };
    // The plain and big-endian results are also checked with swapped arguments, where the sign
    // must flip and 0 must stay 0.
    for (const Case &c : cases) {
        EXPECT_EQ(cmp(block_mem_compare, c.a, c.b), c.plain) << c.a << "|" << c.b;
        EXPECT_EQ(cmp(block_mem_compare, c.b, c.a), -c.plain);
        EXPECT_EQ(cmp(block_mem_compare_nocase, c.a, c.b), c.nocase) << c.a << "|" << c.b;
        EXPECT_EQ(cmp(block_mem_compare_be, c.a, c.b), c.be) << c.a << "|" << c.b;
        EXPECT_EQ(cmp(block_mem_compare_be, c.b, c.a), -c.be);
    }
}

TEST(BlockRanges, SearchesAndCounts) {
    const char s[] = "abcabc\0x";
    // Counts the seven bytes up to and including the embedded NUL plus the 'x', but not the
    // literal's own terminator. The one NUL in range is therefore at offset 6, and a length of 6
    // stops just before it.
    const uint64_t n = 8;
    EXPECT_TRUE(block_mem_has_nul(s, n));
    EXPECT_FALSE(block_mem_has_nul(s, 6));
    EXPECT_TRUE(block_mem_has_char('x', s, n));
    EXPECT_EQ(block_mem_find_char(s, n, 'c'), 2u);
    EXPECT_EQ(block_mem_find_char(s, n, 'z'), n);
    EXPECT_EQ(block_mem_rfind_char(s, 6, 'a'), 3u);
    // No match answers the position passed in, here 3, not the length of the buffer.
    EXPECT_EQ(block_mem_rfind_char(s, 3, 'z'), 3u);
    EXPECT_EQ(block_mem_rskip_char("abccc", 5, 'c'), 1);
    EXPECT_EQ(block_mem_rskip_char("ccc", 3, 'c'), -1);
    EXPECT_EQ(block_mem_count_char(s, n, 'b'), 2u);
    EXPECT_TRUE(block_mem_is_filled("", 0, 'q'));
    EXPECT_TRUE(block_mem_is_filled("qqq", 3, 'q'));
    EXPECT_FALSE(block_mem_is_filled("qqr", 3, 'q'));
}

TEST(BlockRanges, RotateAgainstStdRotate) {
    // Every split of every length up to 12 is tried, including empty left and right parts, equal
    // halves and parts that need several rounds of swaps.
    for (size_t len = 0; len <= 12; ++len) {
        for (size_t mid = 0; mid <= len; ++mid) {
            std::string s = std::string("abcdefghijkl").substr(0, len);
            std::string model = s;
            std::rotate(model.begin(), model.begin() + mid, model.end());
            block_mem_rotate(s.data(), s.data() + mid, s.data() + len);
            EXPECT_EQ(s, model) << len << " " << mid;
        }
    }
    std::string s = "abcde";
    block_mem_rotate(s.data(), s.data() + 2, s.data() + 5);
    EXPECT_EQ(s, "cdeab");
    test_capture::Capture capture;
    // The middle lies before the start here, and the swap below gets the ranges [0, 2) and [1, 3),
    // which share a byte. Both calls must report and leave the string as it was.
    block_mem_rotate(s.data() + 2, s.data() + 1, s.data() + 5);
    block_mem_swap(s.data(), s.data() + 1, 2);
    EXPECT_EQ(s, "cdeab");
    EXPECT_EQ(messages(), (std::vector<std::string>{"Args out of order.", "Overlapping argument blocks."}));
}

TEST(BlockRanges, FillPatternAtEveryAlignment) {
    // The aligned buffer makes offset the true distance from a 16-byte boundary. The furthest
    // write ends at 15 + 200 = 215, which leaves room for the guard byte.
    alignas(16) unsigned char buffer[256];
    // The lengths 1, 2, 4, 8 and 16 qualify for the word-wise path; 3 and 17 must go byte by byte
    // at any size.
    const std::string patterns[] = {"w", "wx", "wxy", "wxyz", "abcdefgh", "0123456789abcdef",
                                    "0123456789abcdefg"};
    for (const std::string &pat : patterns) {
        for (size_t offset = 0; offset < 16; ++offset) {
            // 62 and 63 sit on either side of the limit where the word-wise path starts.
            for (size_t len : {0, 1, 15, 62, 63, 100, 200}) {
                memset(buffer, '#', sizeof(buffer));
                block_mem_fill_pattern(buffer + offset, len, pat.data(), pat.size());
                for (size_t i = 0; i < len; ++i)
                    ASSERT_EQ(buffer[offset + i], pat[i % pat.size()]) << pat << offset << len;
                // The byte just past the range must still hold the filler, which catches a word
                // store that runs over the end.
                ASSERT_EQ(buffer[offset + len], '#');
                ASSERT_TRUE(block_mem_matches_pattern(buffer + offset, len, pat.data(), pat.size()));
            }
        }
    }
    // A range may end in the middle of a repeat: "ababa" is two and a half times "ab".
    EXPECT_TRUE(block_mem_matches_pattern("ababa", 5, "ab", 2));
    EXPECT_FALSE(block_mem_matches_pattern("abb", 3, "ab", 2));
    test_capture::Capture capture;
    block_mem_fill_pattern(buffer, 4, "", 0);
    EXPECT_FALSE(block_mem_matches_pattern(buffer, 4, "", 0));
    EXPECT_EQ(messages(), std::vector<std::string>(2, "Sequence length must be greater than zero."));
}

TEST(BlockRanges, Xor) {
    unsigned char a[] = {0x0F, 0xF0, 0xAA}, b[] = {0xFF, 0xFF, 0x55}, d[3];
    block_mem_xor(d, a, b, 3);
    EXPECT_EQ(std::vector<int>(d, d + 3), (std::vector<int>{0xF0, 0x0F, 0xFF}));
    // XOR with b a second time cancels the first, so d becomes a again.
    block_mem_xor_into(d, b, 3);
    EXPECT_EQ(memcmp(d, a, 3), 0);
}

class Blocks : public BankTest {};

TEST_F(Blocks, OwnedAndReferringBlocks) {
    block *empty = block_create_copy(nullptr, 0);
    EXPECT_TRUE(block_is_empty(empty));
    EXPECT_EQ(block_address(empty), nullptr);
    block_destroy(empty);

    block *zero = block_create_zeroed(5);
    EXPECT_EQ(block_check(zero), 5u);
    EXPECT_TRUE(block_is_filled(zero, 0));
    block *copy = block_create_copy("hello", 5);
    // Count 0 copies the shorter length, here all 5 bytes.
    block_copy(zero, copy, 0);
    EXPECT_TRUE(block_equal(zero, copy));
    block *dup = block_duplicate(copy);
    EXPECT_NE(block_address(dup), block_address(copy));
    EXPECT_EQ(block_compare(dup, copy), 0);
    // One past the last of the 5 bytes: the end position, but no longer inside the block.
    char *end = static_cast<char *>(block_address(dup)) + 5;
    EXPECT_TRUE(block_is_end(dup, end));
    EXPECT_TRUE(block_contains_range(dup, end - 2, 2));
    EXPECT_FALSE(block_contains_range(dup, end - 2, 3));
    // A range starting at the end is refused even with size 0, because the start itself must be
    // inside.
    EXPECT_FALSE(block_contains_range(dup, end, 0));
    block_free_data(dup);
    EXPECT_TRUE(block_is_empty(dup));
    // The bytes are already gone, so this frees just the object.
    block_destroy(dup);

    char local[] = "HELLO";
    block *ref = block_create(local, 5);
    EXPECT_EQ(block_compare_case(ref, copy, true), 0);
    // Without case mapping 'H' (0x48) sorts before 'h' (0x68).
    EXPECT_EQ(block_compare_case(ref, copy, false), -1);
    // The contents are exchanged in place, so the local array now reads "hello" and the copy holds
    // "HELLO".
    block_swap(ref, copy);
    EXPECT_STREQ(local, "hello");
    block_release(ref);  // local memory stays ours
    block_destroy(zero);
    block_destroy(copy);
}

TEST_F(Blocks, CopiesGatherAndMisuse) {
    block *small = block_create_zeroed(3);
    block *big = block_create_copy("abcdef", 6);
    block_copy_prefix(small, big);
    EXPECT_EQ(memcmp(block_address(small), "abc", 3), 0);
    // Small holds 3 bytes and big 6. Copying 6 into small fails on the destination; copying 4 from
    // small into big passes that check and fails on the source.
    block_copy(small, big, 6);
    block_copy(big, small, 4);
    // The NULL source is reported before the zero count is given its meaning.
    block_copy_from(small, nullptr, 0);
    block_copy_from(small, "xyzw", 4);
    // Count 0 stands for the block's own length, so exactly 3 bytes are read.
    block_copy_from(small, "xyz", 0);
    EXPECT_EQ(memcmp(block_address(small), "xyz", 3), 0);
    block_swap(small, big);

    rope *parts[] = {rope_create_cstr("ab"), rope_create_bytes("\0c", 2), rope_create_cstr("")};
    block *target = block_create_zeroed(5);
    // The ropes hold 2, 2 and 0 bytes, so 4 of the 5 are written and the last keeps its zero.
    block_gather_ropes(target, parts, 3);
    EXPECT_EQ(memcmp(block_address(target), "ab\0c\0", 5), 0);
    // The first two ropes need 4 bytes, one more than small has.
    block_gather_ropes(small, parts, 2);

    block probe{nullptr, 0};
    block_set(&probe, nullptr, 5);
    char one = 1;
    block_set(&probe, &one, 0);
    // The mismatched pair is reported, yet an empty block comes back and has to be destroyed like
    // the others.
    block *bad = block_create_copy(nullptr, 5);
    EXPECT_TRUE(block_is_empty(bad));
    // The messages are expected in call order, so moving a misuse call above means moving its text
    // here.
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Destination length too short", "Source length too short",
                              "Source is NULL", "Destination length too short",
                              "Different sized blocks.", "Block too small",
                              "Length is not 0, but blk_adr is NULL",
                              "blk_adr is not NULL, but length is 0",
                              "Block length is != 0, but address is NULL."}));
    for (rope *r : parts) rope_destroy(r);
    block_destroy(bad);
    block_destroy(target);
    block_destroy(small);
    block_destroy(big);
}

TEST(ByteOrder, ValuesAndArrays) {
    // The test expects a little-endian host; there the conversions to big-endian must reverse the
    // bytes.
    EXPECT_FALSE(en_is_big_endian());
    uint32_t v4 = 0x01020304;
    en_nat4_to_be4(&v4);
    EXPECT_EQ(memcmp(&v4, "\x01\x02\x03\x04", 4), 0);
    en_be4_to_nat4(&v4);
    EXPECT_EQ(v4, 0x01020304u);
    uint64_t v8 = 0x0102030405060708ull;
    en_nat8_to_be8(&v8);
    EXPECT_EQ(memcmp(&v8, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    en_be8_to_nat8(&v8);
    // On this host the little-endian conversion has to leave the value unchanged.
    en_nat8_to_le8(&v8);
    EXPECT_EQ(v8, 0x0102030405060708ull);

    uint32_t a4[2] = {0x11223344, 0x55667788};
    // The length counts bytes, not elements: 8 covers both 4-byte values.
    en_array_nat4_to_be4(a4, 8);
    EXPECT_EQ(memcmp(a4, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
    uint64_t a8[1] = {0x1122334455667788ull};
    en_array_nat8_to_be8(a8, 8);
    EXPECT_EQ(memcmp(a8, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);
    test_capture::Capture capture;
    // 6 is no multiple of 4, and 4 and 12 are no multiples of 8, so all four calls must refuse
    // before converting any element.
    en_array_nat4_to_be4(a4, 6);
    en_array_be4_to_nat4(a4, 6);
    en_array_nat8_to_be8(a8, 4);
    en_array_be8_to_nat8(a8, 12);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "en_array_nat4_to_be4: Length.", "en_array_be4_to_nat4: Length.",
                              "en_array_nat8_to_be8: Length.", "en_array_be8_to_nat8: Length."}));
    EXPECT_EQ(memcmp(a4, "\x11\x22\x33\x44\x55\x66\x77\x88", 8), 0);  // untouched
}

}  // namespace
