// Null coder: copy within capacity, and bit operations on a plain bitmap,
// most significant bit first, refusing indexes past the bytes.
#include "common/transforms/cf_null.h"

#include <gtest/gtest.h>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

// Checks the copy at and below the needed capacity, then runs the bit operations over one two-byte
// rope. The bit steps build on each other, so their order matters. Reports are captured by the
// fixture, which lets the calls with bad indexes return and be checked.
class NullTest : public test_capture::BankTest {};

TEST_F(NullTest, Copy) {
    const uint8_t in[3] = {1, 2, 3};
    uint8_t out[3] = {};
    uint64_t n = 0;
    EXPECT_FALSE(cf_null_copy(in, 3, out, 2, &n));
    EXPECT_TRUE(cf_null_copy(in, 3, out, 3, &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[2], 3);
    EXPECT_TRUE(cf_null_copy(in, 3, out, 3, nullptr));
}

TEST_F(NullTest, BitOperations) {
    // The explicit length is needed because the bytes are themselves NULs.
    rope *r = rope_create_bytes("\x00\x00", 2);
    EXPECT_TRUE(cf_null_set_bit(r, 0));
    EXPECT_TRUE(cf_null_set_bit(r, 9));
    EXPECT_EQ(static_cast<uint8_t>(rope_data(r)[0]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(rope_data(r)[1]), 0x40);
    EXPECT_TRUE(cf_null_test_bit(r, 9));
    EXPECT_FALSE(cf_null_test_bit(r, 8));
    // Bit 15 is still clear on this first call; the call sets it, so the second answers true.
    EXPECT_FALSE(cf_null_test_and_set_bit(r, 15));
    EXPECT_TRUE(cf_null_test_and_set_bit(r, 15));
    // 0x40 from bit 9 plus 0x01 from bit 15.
    EXPECT_EQ(static_cast<uint8_t>(rope_data(r)[1]), 0x41);
    EXPECT_TRUE(cf_null_clear_bit(r, 0));
    EXPECT_FALSE(cf_null_test_bit(r, 0));
    // Must come before the bad indexes below, which add reports.
    EXPECT_TRUE(test_capture::reports().empty());
    // 16 is the first index past two bytes.
    EXPECT_FALSE(cf_null_test_bit(r, 16));
    EXPECT_FALSE(cf_null_set_bit(r, 100));
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Bit out of range.", "Bit out of range."}));
    EXPECT_EQ(rope_length(r), 2u);
    rope_destroy(r);
    EXPECT_STREQ(cf_null_name(), "Null");
    EXPECT_STREQ(cf_none_description(), "No compression algorithm");
}
