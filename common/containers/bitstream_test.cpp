// Bit streams: the listed examples as golden bytes, and random writes,
// reads and insertions against a std::vector<bool> model.
#include "common/containers/bitstream.h"

#include <random>
#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks the bit streams in two ways: fixed byte patterns with results worked out by hand, and a
// long run of mixed operations mirrored in a vector of bools. In the random run each step seeks
// both sides to the same place, applies one operation to the stream and its counterpart to the
// model, and compares results, position and limit. The stream is carried from step to step, so
// damage done by one operation can surface in a later one, and a last pass compares every bit.
class BitStreams : public test_capture::BankTest {};

TEST_F(BitStreams, Examples) {
    uint8_t buf[2] = {0, 0};
    bitstream s;
    bitstream_init_buffer(&s, buf, 2, 16);
    bitstream_write_bit(&s, 1);
    bitstream_write_bit(&s, 0);
    bitstream_write_bit(&s, 1);
    // Bits 1, 0, 1 fill the byte from the top: 0x80 + 0x20 = 0xA0.
    EXPECT_EQ(buf[0], 0xA0);
    EXPECT_EQ(bitstream_get_position(&s), 3u);
    EXPECT_EQ(bitstream_remaining(&s), 13u);

    bitstream_seek(&s, 0);
    uint8_t out = 0xFF;
    EXPECT_EQ(bitstream_read_bits(&s, 3, &out), 1);
    // The same three bits read back fill the output from the bottom, 1 + 4 = 0x05, and the 0xFF
    // placed there before must not show through.
    EXPECT_EQ(out, 0x05);

    uint8_t unary[1] = {0x18};  // 0 0 0 1 1 ...
    bitstream_init_buffer(&s, unary, 1, 8);
    EXPECT_EQ(bitstream_count_zeros(&s), 3u);
    // Three zeros and the one bit that ended the count were consumed, which leaves 1000 for the
    // count of ones below.
    EXPECT_EQ(bitstream_get_position(&s), 4u);
    EXPECT_EQ(bitstream_count_ones(&s), 1u);
    EXPECT_TRUE(bitstream_at_end(&s));
    bitstream_seek(&s, 5);
    EXPECT_EQ(bitstream_count_zeros(&s), 3u);  // to the limit
    EXPECT_EQ(bitstream_get_position(&s), 8u);

    // Inserting 4 bits at position 2 of 0xFF (limit 8).
    const uint8_t ff = 0xFF;
    rope *r = rope_create_bytes(&ff, 1);
    bitstream_init_rope(&s, r, 8);
    bitstream_seek(&s, 2);
    bitstream_insert_bits(&s, 4);
    EXPECT_EQ(bitstream_get_limit(&s), 12u);
    EXPECT_EQ(bitstream_get_position(&s), 2u);
    ASSERT_EQ(rope_length(r), 2u);
    // The bits 11 111111 become 11 0000 111111, which is 0xC3 followed by 1111; the four unused
    // bits of the second byte are zero, giving 0xF0.
    EXPECT_EQ(static_cast<uint8_t>(rope_data(r)[0]), 0xC3);
    EXPECT_EQ(static_cast<uint8_t>(rope_data(r)[1]), 0xF0);
    rope_destroy(r);

    // Different limits compare unequal without reading.
    uint8_t a[1] = {0x55}, b[1] = {0x55};
    bitstream sa, sb;
    bitstream_init_buffer(&sa, a, 1, 8);
    bitstream_init_buffer(&sb, b, 1, 7);
    EXPECT_FALSE(bitstream_compare(&sa, &sb));
    bitstream_init_buffer(&sb, b, 1, 8);
    bitstream_skip(&sb, 3);
    // The comparison starts at bit 0 of both streams even though sb stands at 3.
    EXPECT_TRUE(bitstream_compare(&sa, &sb));
    EXPECT_EQ(bitstream_get_position(&sb), 3u);
    // Clears just the last bit, so the difference is found at the final position.
    b[0] = 0x54;
    EXPECT_FALSE(bitstream_compare(&sa, &sb));

    bitstream_seek(&sa, 5);
    testing::internal::CaptureStdout();
    bitstream_print(&sa);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " 01010101\n");
    EXPECT_EQ(bitstream_get_position(&sa), 5u);

    // sa is a buffer stream, so the call reports the message and returns before touching the
    // limit.
    bitstream_insert_bits(&sa, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"bitstream_insert_bits: Insert only works for ropes."});
}

TEST_F(BitStreams, RandomOperationsAgainstModel) {
    // The fixed seed repeats the same sequence of operations on every run.
    std::mt19937 rng(21);
    rope *r = rope_create_cstr(nullptr);
    rope_resize(r, 64);
    rope_zero(r);
    std::vector<bool> model(64 * 8, false);
    bitstream s;
    bitstream_init_rope(&s, r, model.size());
    for (int step = 0; step < 3000; ++step) {
        uint64_t limit = model.size();
        // p can equal the limit, so operations at the very end, with no room left, are exercised
        // too.
        uint64_t p = rng() % (limit + 1);
        bitstream_seek(&s, p);
        uint64_t room = limit - p;
        switch (rng() % 4) {
            case 0: {
                // At most 19 bits, which fit the three bytes below.
                uint64_t n = std::min<uint64_t>(room, rng() % 20);
                uint8_t bits[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                   static_cast<uint8_t>(rng())};
                bitstream_write_bits(&s, n, bits);
                for (uint64_t k = 0; k < n; ++k) model[p + k] = (bits[k / 8] >> (k % 8)) & 1;
                ASSERT_EQ(bitstream_get_position(&s), p + n);
                break;
            }
            case 1: {
                uint64_t n = std::min<uint64_t>(room, rng() % 20);
                // The nonzero fill exposes a read that fails to clear its output bytes.
                uint8_t bits[3] = {0xEE, 0xEE, 0xEE};
                int last = bitstream_read_bits(&s, n, bits);
                for (uint64_t k = 0; k < n; ++k) ASSERT_EQ((bits[k / 8] >> (k % 8)) & 1, model[p + k]);
                if (n > 0) {
                    ASSERT_EQ(last, model[p + n - 1]);
                }
                break;
            }
            case 2:
                // Stops the growth once the stream reaches 6000 bits. n can be 0, which must
                // change nothing.
                if (limit < 6000) {
                    uint64_t n = rng() % 13;
                    bitstream_insert_bits(&s, n);
                    model.insert(model.begin() + p, n, false);
                    ASSERT_EQ(bitstream_get_position(&s), p);
                    ASSERT_EQ(rope_length(r) * 8 >= model.size(), true);
                }
                break;
            case 3: {
                uint64_t zeros = 0, q = p;
                while (q < limit && !model[q]) ++zeros, ++q;
                ASSERT_EQ(bitstream_count_zeros(&s), zeros);
                // A one bit that was found is consumed, hence q + 1; without one the position is
                // the limit.
                ASSERT_EQ(bitstream_get_position(&s), q < limit ? q + 1 : limit);
                break;
            }
        }
        ASSERT_EQ(bitstream_get_limit(&s), model.size());
    }
    bitstream_seek(&s, 0);
    for (uint64_t p = 0; p < model.size(); ++p) ASSERT_EQ(bitstream_read_bit(&s), model[p]) << p;
    rope_destroy(r);
}

}  // namespace
