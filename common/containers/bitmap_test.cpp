// Compressible bitmaps: random set, test, find and count against
// std::vector<bool> in the plain, RLC and Tanaka forms, compressing and
// decompressing between; the documented edge cases and refusals.
#include "common/containers/bitmap.h"

#include <random>
#include <string>
#include <vector>

#include "common/containers/ml_bitmap_compress.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks the bitmap against a std::vector<bool> model and against fixed cases with known bytes.
// expect_same compares reads, counts and searches with the model, and the random test calls it
// after each change of content or form. The other tests provoke refusals and compare the captured
// reports as an ordered list, so adding, dropping or moving a failing call changes what is
// expected.
class Bitmaps : public test_capture::BankTest {};

void expect_same(const bitmap *b, const std::vector<bool> &model, const std::string &what) {
    ASSERT_EQ(bitmap_get_bit_count(b), model.size());
    uint64_t ones = 0;
    for (uint64_t i = 0; i < model.size(); ++i) {
        // A failed ASSERT leaves only this helper, so the random test looks at HasFailure itself
        // to stop its loops.
        ASSERT_EQ(bitmap_test_bit(b, i), model[i]) << what << " bit " << i;
        ones += model[i];
    }
    EXPECT_EQ(bitmap_count_set(b), ones) << what;
    // An arbitrary marker: if no bit is set, the search must leave it untouched.
    uint64_t pos = 12345;
    bool found = bitmap_find_first(b, true, &pos);
    uint64_t want = 0;
    while (want < model.size() && !model[want]) ++want;
    EXPECT_EQ(found, want < model.size()) << what;
    if (found) {
        EXPECT_EQ(pos, want) << what;
        uint64_t first = 0, last = 0;
        ASSERT_TRUE(bitmap_get_set_extent(b, &first, &last));
        // A set bit was found, so this downward scan meets one before it could pass 0.
        uint64_t high = model.size() - 1;
        while (!model[high]) --high;
        EXPECT_EQ(first, want);
        EXPECT_EQ(last, high);
    } else {
        EXPECT_EQ(pos, 12345u);
    }
    if (model.size() > 10) {
        // A range strictly inside the bitmap exercises both bounds: for 11 bits it runs from 3 to
        // 9 and leaves out bit 10.
        uint64_t a = model.size() / 3, z = model.size() - 2;
        uint64_t count = 0;
        for (uint64_t i = a; i <= z; ++i) count += model[i];
        EXPECT_EQ(bitmap_count_set_between(b, a, z), count) << what;
        bool zero_found = bitmap_find_between(b, false, a, z, &pos);
        uint64_t w = a;
        while (w <= z && model[w]) ++w;
        EXPECT_EQ(zero_found, w <= z);
        if (zero_found) {
            EXPECT_EQ(pos, w);
        }
    }
}

TEST_F(Bitmaps, RandomOperationsInEveryFormAgainstAVector) {
    // The fixed seed makes each run replay the same operations.
    std::mt19937 rng(137);
    for (int trial = 0; trial < 24; ++trial) {
        // Every fourth trial has 1 to 40 bits, so that sizes not filling a byte turn up often; the
        // others go up to 3000.
        const uint64_t n = 1 + rng() % (trial % 4 == 0 ? 40 : 3000);
        bitmap *b = bitmap_create(n);
        std::vector<bool> model(n, false);
        for (int round = 0; round < 6; ++round) {
            // Plain: set and clear at random.
            for (int k = 0; k < 20; ++k) {
                uint64_t i = rng() % n;
                if (rng() % 3 == 0) {
                    bitmap_clear_bit(b, i);
                    model[i] = false;
                } else {
                    // The call returns the bit's earlier value, so the model may be updated only
                    // afterwards.
                    EXPECT_EQ(bitmap_test_and_set_bit(b, i), model[i]);
                    model[i] = true;
                }
            }
            expect_same(b, model, "plain");
            const uint32_t form = round % 2 == 0 ? ML_BITMAP_RLC : ML_BITMAP_TANAKA;
            bool compressed = bitmap_compress(b, form);
            // The coder may refuse these bits. Either outcome is accepted, provided that the
            // reported form agrees and the bits are unchanged.
            EXPECT_EQ(bitmap_is_compressed(b), compressed);
            expect_same(b, model, ml_bitmap_compress_name(form));
            // Sets in the compressed form (a Tanaka form may turn plain).
            for (int k = 0; k < 15; ++k) {
                uint64_t i = rng() % n;
                EXPECT_EQ(bitmap_test_and_set_bit(b, i), model[i]);
                model[i] = true;
            }
            expect_same(b, model, "set while compressed");
            rope *plain = bitmap_get_plain_bytes(b);
            for (uint64_t i = 0; i < n; ++i) {
                // Checks the byte layout directly: bit 9 is read from byte 1 shifted right by 6.
                ASSERT_EQ((rope_data(plain)[i / 8] >> (7 - i % 8)) & 1, model[i] ? 1 : 0);
            }
            rope_destroy(plain);
            // Decompressing a plain bitmap is reported, and this test ends by requiring no
            // messages, so the form is checked first.
            if (bitmap_is_compressed(b)) bitmap_decompress(b);
            expect_same(b, model, "decompressed");
            // Leaves the round loop only, so the bitmap is still destroyed below.
            if (HasFailure()) break;
        }
        bitmap_destroy(b);
        if (HasFailure()) break;
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Bitmaps, DocumentedCases) {
    bitmap *b = bitmap_create(12);
    bitmap_set_bit(b, 0);
    // Bit 0 is the top bit of the first byte, giving 0x80. The explicit length keeps the zero byte
    // in the expected string.
    EXPECT_EQ(std::string(rope_data(bitmap_get_rope(b)), 2), std::string("\x80\x00", 2));
    EXPECT_EQ(bitmap_get_memory_size(b), 2u + 56);
    // Bits 8 to 11 fill the upper half of byte 1, making it 0xF0.
    bitmap_set_range(b, 8, 4);
    bitmap_resize(b, 20);
    EXPECT_EQ(bitmap_get_byte_count(b), 3u);
    for (uint64_t i = 12; i < 20; ++i) EXPECT_FALSE(bitmap_test_bit(b, i));
    // Bit 19 lies in the third byte, which the shrink to 12 bits removes again.
    bitmap_set_bit(b, 19);
    bitmap_resize(b, 12);
    EXPECT_EQ(bitmap_get_byte_count(b), 2u);
    EXPECT_EQ(std::string(rope_data(bitmap_get_rope(b)), 2), std::string("\x80\xF0", 2));

    // Compress with RLC and back; refusals while compressed.
    bitmap *big = bitmap_create(4096);
    bitmap_set_bit(big, 7);
    bitmap_set_bit(big, 4000);
    // Taken while big is still plain, to serve as the reference after compressing and
    // decompressing.
    bitmap *copy = bitmap_duplicate(big);
    ASSERT_TRUE(bitmap_compress(big, ML_BITMAP_RLC));
    EXPECT_FALSE(bitmap_is_equal(big, copy));  // same bits, other form
    // This call and the four up to bitmap_get_rope are each refused and each add one message. The
    // test of bit 7 then shows that neither the refused clears nor the refused resize altered
    // anything.
    EXPECT_FALSE(bitmap_compress(big, ML_BITMAP_TANAKA));
    bitmap_clear_bit(big, 7);
    bitmap_clear_all(big);
    bitmap_resize(big, 10);
    EXPECT_EQ(bitmap_get_rope(big), nullptr);
    EXPECT_TRUE(bitmap_test_bit(big, 7));
    bitmap_decompress(big);
    EXPECT_TRUE(bitmap_is_equal(big, copy));
    // The second decompression finds a plain bitmap and supplies the last message of the list.
    bitmap_decompress(big);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Bitmap is already compressed.",
                              "ml_bitmap_compress_clear_bit: Unknown bitmap compression function.",
                              "Not supported on compressed bitmaps.",
                              "Not supported on compressed bitmaps.",
                              "Bitmap is compressed.",
                              "Bitmap is not compressed.",
                          }));
    // Empties the captured reports so that the next comparison sees only what follows.
    test_capture::reports().clear();

    // A coder that cannot code the bits leaves the bitmap plain, bits kept.
    bitmap *dense = bitmap_create(64);
    bitmap_set_range(dense, 0, 50);
    EXPECT_FALSE(bitmap_compress(dense, ML_BITMAP_TANAKA));
    EXPECT_FALSE(bitmap_is_compressed(dense));
    EXPECT_EQ(bitmap_count_set(dense), 50u);
    // Storing and loading bytes recompress with the bitmap's coder.
    ASSERT_TRUE(bitmap_compress(big, ML_BITMAP_TANAKA));
    rope *ff = rope_create_bytes("\xff\x01", 2);
    bitmap_store_rope_at(big, 16, ff);
    EXPECT_TRUE(bitmap_is_compressed(big));
    // The bytes 0xFF 0x01 stored at bit 16 set bits 16 to 23 and 31, nine in all, besides the
    // earlier bits 7 and 4000.
    EXPECT_EQ(bitmap_count_set(big), 2u + 9);
    EXPECT_TRUE(bitmap_test_bit(big, 31));
    // Bit 4 is not on a byte boundary, and in the next call 4088 is byte 511 of 512, one short of
    // the two needed. Both are refused and leave the bits alone.
    bitmap_store_rope_at(big, 4, ff);
    bitmap_store_rope_at(big, 4088, ff);
    rope *many = rope_create(512);
    memset(rope_data(many), 0x5A, 512);
    bitmap_load_rope(big, many);  // too dense for the coder: stays plain
    EXPECT_FALSE(bitmap_is_compressed(big));
    // 0x5A has four bits set, and there are 512 such bytes.
    EXPECT_EQ(bitmap_count_set(big), 4u * 512);
    // The bitmap is plain by now, so no coder is tried. The two source bytes replace the first
    // two, and the other 510 are zeroed, leaving nine bits set.
    bitmap_load_rope(big, ff);
    EXPECT_EQ(bitmap_count_set(big), 9u);
    uint64_t first = 0;
    EXPECT_TRUE(bitmap_find_run(big, false, 4000, &first));
    // The clear bits 8 to 14 form a run of only 7, ended by bit 15, so the long run starts at 16.
    EXPECT_EQ(first, 16u);
    // Bits 0 to 7 are the longest run of ones, so 9 fails and 8 succeeds at 0.
    EXPECT_FALSE(bitmap_find_run(big, true, 9, &first));
    EXPECT_TRUE(bitmap_find_run(big, true, 8, &first));
    EXPECT_EQ(first, 0u);

    bitmap *c = bitmap_create(64);
    bitmap_set_bit(c, 60);
    bitmap_or(c, b);  // b is 12 bits: 0x80 0xF0 over the first two bytes
    // Five bits come from b, namely 0 and 8 to 11, and bit 60 was already set in c.
    EXPECT_EQ(bitmap_count_set(c), 6u);
    EXPECT_TRUE(bitmap_test_bit(c, 0));
    EXPECT_TRUE(bitmap_test_bit(c, 11));
    bitmap_destroy(c);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "First bit invalid, not multiple of 8.",
                              "Attempt to store past end of bitmap.",
                          }));
    rope_destroy(ff);
    rope_destroy(many);
    bitmap_destroy(copy);
    bitmap_destroy(dense);
    bitmap_destroy(big);
    bitmap_destroy(b);
}

TEST_F(Bitmaps, RangesDumpAndChecks) {
    bitmap *b = bitmap_create(150);
    bitmap_set_bit(b, 1);
    bitmap_set_bit(b, 69);
    bitmap_set_bit(b, 70);
    rope *text = rope_create_cstr("");
    o_stream *out = os_create();
    os_att_rope(out, text);
    bitmap_dump_range(b, out, "title", 0, 71);
    // The stream is flushed before the rope is read so that the whole dump has arrived there.
    os_flush(out);
    std::string want = "Bitmap Dump, first=0 last=71 size=72\ntitle\n";
    // Positions 0 to 69 fill the first line. Bits 70 and 71 follow as 10 on the second, ended by
    // the closing newline.
    for (int i = 0; i < 70; ++i) want += (i == 1 || i == 69) ? '1' : '0';
    want += "\n10\n";
    EXPECT_EQ(std::string(rope_cstr(text)), want);
    // The rope is detached before the stream and then the rope are destroyed.
    os_det(out, text);
    os_destroy(out);
    rope_destroy(text);

    uint64_t pos = 0;
    bitmap_test_bit(b, 150);
    bitmap_set_bit(b, 150);
    bitmap_clear_bit(b, 151);
    // A reversed range is reported by the search, and in the next call 150 is one past the last
    // valid bit.
    EXPECT_FALSE(bitmap_find_between(b, true, 5, 4, &pos));
    EXPECT_FALSE(bitmap_find(b, true, 0, 150, &pos));
    // With the first mark intact, only the second can fail. It is restored afterwards because
    // bitmap_destroy would otherwise refuse the record and free nothing.
    b->magic2 = 0;
    bitmap_check(b);
    b->magic2 = BITMAP_MAGIC2;
    bitmap_check(nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Bit out of range.",
                              "Bit out of range. Attempt to set bit 150 of 150.",
                              "Bit out of range. Attempt to clear bit 151 of 150.",
                              "Bit out of range. First: 5 Last: 4 Length: 150.",
                              "Bit out of range. First: 0 Last: 150 Length: 150.",
                              "Bitmap MAG2.",
                              "Bitmap is NULL.",
                          }));
    bitmap_destroy(b);
}

}  // namespace
