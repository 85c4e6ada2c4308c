// Tests of the engine's BLOB tag objects: serialised form, refusals of
// untrusted input, order, text and the re-encryption bounds.
#include "blockpool/engine/bp_blob_tag.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/encrypt.h"

namespace {

// Drives the tag functions directly, on embedded or heap objects, and compares bytes, widths and
// error entries with fixed expectations. The fixture captures assertion reports: tests of refusals
// require that list to be empty, which tells a returned error stack from an assertion failure,
// while the misuse test requires the exact messages in order. Heap tags are paired with destroy,
// and an expected error stack is destroyed by the test that receives it.
class BlobTag : public test_capture::BankTest {};

// Consecutive values make a shifted or dropped byte show up in a comparison. The sum is cut to 8
// bits; from 0xA0 the longest run used here, 32 bytes, ends at 0xBF and does not wrap.
std::vector<uint8_t> pattern(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

TEST_F(BlobTag, SerialiseRoundTripsEveryWidth) {
    // 0 and 32 are the two ends of the permitted range; for 0 the serialised form is the width
    // byte alone.
    for (uint64_t width : {0u, 1u, 16u, 20u, 32u}) {
        auto bytes = pattern(width, 0xA0);
        bp_blob_tag_t *tag = bp_blob_tag_create(bytes.data(), width);
        ASSERT_EQ(bp_blob_tag_get_serialised_length(tag), width + 1);
        std::vector<uint8_t> out(width + 1);
        uint64_t written = 0;
        bp_blob_tag_serialise(tag, out.data(), out.size(), &written);
        EXPECT_EQ(written, width + 1);
        EXPECT_EQ(out[0], width);
        // At width 0 the vector is empty and data() may be NULL, which memcmp must not be given
        // even for zero bytes.
        if (width > 0) {
            EXPECT_EQ(0, memcmp(out.data() + 1, bytes.data(), width));
        }
        // No initialise comes first, so the test relies on deserialise alone to make the object
        // usable by equal and finalise.
        bp_blob_tag_t back;
        uint64_t consumed = 0;
        // Trailing bytes are left for the caller.
        out.push_back(0xEE);
        ASSERT_EQ(bp_blob_tag_deserialise(&back, out.data(), out.size(), &consumed), nullptr);
        // For width 20 the input is 22 bytes long and 21 of them are consumed.
        EXPECT_EQ(consumed, width + 1);
        EXPECT_TRUE(bp_blob_tag_equal(tag, &back));
        bp_blob_tag_finalise(&back);
        bp_blob_tag_destroy(tag);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(BlobTag, DeserialiseRefusesShortInputAndOverWideTags) {
    struct Case {
        std::vector<uint8_t> input;
        const char *text;  // newest entry of the error
    };
    // A 20-byte tag serialises to 21 bytes; the second case passes only 20 of them, one byte
    // short.
    std::vector<uint8_t> width20 = pattern(21);
    width20[0] = 20;
    // The input is complete, 1 + 33 bytes, so only the width can be the reason for the refusal.
    std::vector<uint8_t> width33(34, 0x11);
    width33[0] = 33;
    std::vector<uint8_t> width255(256, 0x22);
    width255[0] = 255;
    const Case cases[] = {
        {{}, "Buffer length is too small."},
        {std::vector<uint8_t>(width20.begin(), width20.begin() + 20), "Buffer length is too small."},
        {width33, "BLOB tag width 33 larger than the maximum tag width 32."},
        {width255, "BLOB tag width 255 larger than the maximum tag width 32."},
    };
    for (const Case &c : cases) {
        bp_blob_tag_t tag;
        // Width 4 and the 99 below match none of the inputs, so a changed tag or a consumed count
        // left unwritten would be noticed.
        bp_blob_tag_initialise(&tag, nullptr, 4);
        uint64_t consumed = 99;
        ml_error_stack *e = bp_blob_tag_deserialise(&tag, c.input.data(), c.input.size(), &consumed);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ml_error_stack_code(e), -1);
        // Only the leading part is compared, so whatever follows the expected text in the entry
        // does not matter.
        EXPECT_EQ(std::string(ml_error_stack_text(e, 4)).substr(0, strlen(c.text)), c.text);
        ml_error_stack_destroy(e);
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(bp_blob_tag_get_width(&tag), 4u);  // left as it was
        bp_blob_tag_finalise(&tag);
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(BlobTag, SetToNarrowerWidthZeroesTheTail) {
    auto bytes = pattern(20, 0x80);
    bp_blob_tag_t tag;
    bp_blob_tag_initialise(&tag, bytes.data(), 20);
    bp_blob_tag_set(&tag, bytes.data(), 16);
    EXPECT_EQ(bp_blob_tag_get_width(&tag), 16u);
    // These four bytes held 0x90 to 0x93 before the second set, so zeros prove that they were
    // cleared.
    for (int i = 16; i < 20; i++) EXPECT_EQ(bp_blob_tag_get_bytes(&tag)[i], 0) << i;
    bp_blob_tag_finalise(&tag);
    // The storage of an embedded tag outlives finalise, so its dead words can still be read here.
    EXPECT_EQ(tag.magic1, BP_BLOB_TAG_DEAD1);
    EXPECT_EQ(tag.magic2, BP_BLOB_TAG_DEAD2);
}

TEST_F(BlobTag, OrderAndEquality) {
    // The first difference is at index 2. Compared as signed values 0x80 would come before 0x7F,
    // and the last bytes, 9 and 0, point the other way, so both mistakes would turn the result
    // round.
    uint8_t a[4] = {1, 2, 0x7F, 9}, b[4] = {1, 2, 0x80, 0};
    EXPECT_EQ(bp_blob_tag_compare_bytes(a, b, 4), -1);
    EXPECT_EQ(bp_blob_tag_compare_bytes(b, a, 4), 1);
    EXPECT_EQ(bp_blob_tag_compare_bytes(a, a, 4), 0);
    EXPECT_TRUE(bp_blob_tag_equal_bytes(a, b, 2));
    bp_blob_tag_t *x = bp_blob_tag_create(a, 4), *y = bp_blob_tag_create(a, 3);
    EXPECT_FALSE(bp_blob_tag_equal(x, y));  // widths differ
    bp_blob_tag_t *z = bp_blob_tag_duplicate(x);
    EXPECT_TRUE(bp_blob_tag_equal(x, z));
    bp_blob_tag_destroy(x);
    bp_blob_tag_destroy(y);
    bp_blob_tag_destroy(z);
}

TEST_F(BlobTag, TextIsUpperCaseHex) {
    uint8_t bytes[2] = {0xAB, 0x01};
    char text[5];
    bp_blob_tag_bytes_to_ascii(bytes, 2, text);
    EXPECT_STREQ(text, "AB01");
}

TEST_F(BlobTag, MisuseIsReported) {
    bp_blob_tag_t tag;
    // The later check reports only the end word, so the start word must be set even though the
    // width was reported.
    bp_blob_tag_initialise(&tag, nullptr, 33);
    bp_blob_tag_check(nullptr);
    tag.magic2 = 0;
    bp_blob_tag_check(&tag);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"BLOB tag larger than maximum BLOB tag width.", "Tag is NULL.",
                                        "Incorrect end magic number."}));
}

TEST_F(BlobTag, RecryptRefusesWhatTheScratchCannotHold) {
    uint8_t key[16] = {};
    encryption_t *e1 = encryption_create(ENCRYPTION_AES128_CBC, ENCRYPTION_ENCRYPT, key, 16);
    encryption_t *e2 = encryption_create(ENCRYPTION_AES128_CBC, ENCRYPTION_ENCRYPT, key, 16);
    uint8_t input[64] = {}, output[64];
    uint64_t produced = 7;
    // 48 and 64 are whole 16-byte blocks but exceed 32 bytes; 20 and 15 would fit but are not
    // whole blocks.
    for (uint64_t length : {48u, 64u, 20u, 15u}) {
        ml_error_stack *err = bp_blob_tag_recrypt(input, length, e1, e2, output, sizeof output, &produced);
        ASSERT_NE(err, nullptr) << length;
        EXPECT_EQ(ml_error_stack_code(err), BP_ERROR_INVALID_ARGUMENT);
        ml_error_stack_destroy(err);
        EXPECT_EQ(produced, 0u);
    }
    // 32 bytes in two blocks pass through both contexts.
    ASSERT_EQ(bp_blob_tag_recrypt(input, 32, e1, e2, output, sizeof output, &produced), nullptr);
    EXPECT_EQ(produced, 32u);
    // CBC chains from block to block, so this result from one-off calls matches only if the four
    // refused calls advanced neither e1 nor e2.
    uint8_t twice[32] = {};
    encryption_crypt_once(ENCRYPTION_AES128_CBC, ENCRYPTION_ENCRYPT, key, 16, twice, 32);
    encryption_crypt_once(ENCRYPTION_AES128_CBC, ENCRYPTION_ENCRYPT, key, 16, twice, 32);
    EXPECT_EQ(0, memcmp(output, twice, 32));
    encryption_destroy(e1);
    encryption_destroy(e2);
    EXPECT_TRUE(test_capture::reports().empty());
}

}  // namespace
