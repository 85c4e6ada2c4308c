// Mock blocklets: header reader, length probe, writer, the playback
// container transform in both directions.
#include <string.h>

#include <vector>

#include "common/transforms/ml_mocklet.h"
#include "common/transforms/transforms_test_util.h"

namespace {

using test_capture::messages;

// Blocklets are built with the real writer, then checked for exact bytes, for the readers' answers
// at their length limits and for a round trip through the container transform. One helper supplies
// a predictable name and another adds the length prefix that the transform expects. Many cases
// then damage one byte or size to reach a chosen branch. Captured messages tell a call that
// asserts from one that merely returns false.
std::vector<uint8_t> mock(uint64_t length, uint32_t compressed, uint8_t name_length) {
    std::vector<uint8_t> name(name_length);
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> out(length);
    ml_mocklet_write(length, compressed, name_length, name.data(), out.data());
    return out;
}

// The prefix adds four bytes, so a 5000-byte blocklet becomes 5004 bytes of transform input.
std::vector<uint8_t> element(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> e(4 + data.size());
    uint32_t d = static_cast<uint32_t>(data.size());
    memcpy(e.data(), &d, 4);  // little-endian machine
    memcpy(e.data() + 4, data.data(), data.size());
    return e;
}

uint32_t le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

TEST_F(TransformsTest, WriterLayoutAndFill) {
    std::vector<uint8_t> m = mock(100, ML_MOCKLET_NO_COMPRESSED, 16);
    // The compressed length and the flag are both zero here, because the no-compression value is
    // not stored as such.
    const uint8_t head[] = {0x44, 0xD4, 0x47, 0xE5, 100, 0, 0, 0, 0, 0, 0, 0, 0, 16};
    EXPECT_EQ(memcmp(m.data(), head, sizeof(head)), 0);
    // The fill starts at 14 + 16 = 30 and covers 70 bytes: eight whole patterns and the first six
    // letters of a ninth.
    EXPECT_EQ(std::string(m.begin() + 30, m.end()), "MOCKPOOLMOCKPOOLMOCKPOOLMOCKPOOLMOCKPOOLMOCKPOOLMOCKPOOLMOCKPOOLMOCKPO");
    std::vector<uint8_t> c = mock(5000, 300, 16);
    EXPECT_EQ(le32(c.data() + 8), 300u);
    EXPECT_EQ(c[12], 1);
    EXPECT_TRUE(ml_mocklet_is_genuine(c.data(), c.size()));
    EXPECT_TRUE(messages().empty());
    uint8_t small[20];
    // A two-byte name needs a 16-byte header, so 15 is one short.
    ml_mocklet_write(15, ML_MOCKLET_NO_COMPRESSED, 2, "ab", small);
    EXPECT_EQ(messages()[0], "Playback blocklet is too small.");
    // Emptied so that index 0 below belongs to the next call.
    test_capture::reports().clear();
    // The total of 100 is large enough, so the compressed length of 10, below the 16-byte header,
    // is what triggers the message.
    ml_mocklet_write(100, 10, 2, "ab", m.data());
    EXPECT_EQ(messages()[0], "Compressed playback blocklet is too small.");
}

TEST_F(TransformsTest, HeaderReaderAndLengthProbe) {
    std::vector<uint8_t> m = mock(15, ML_MOCKLET_NO_COMPRESSED, 1);
    ml_mocklet_header h;
    // Fourteen bytes cover the fixed part but not the one-byte name; the 13 tried further down
    // fail even the fixed part.
    EXPECT_FALSE(ml_mocklet_read_header(&h, m.data(), 14));
    EXPECT_TRUE(ml_mocklet_read_header(&h, m.data(), 15));
    EXPECT_EQ(h.length, 15u);
    EXPECT_EQ(h.name_length, 1);
    EXPECT_FALSE(ml_mocklet_read_header(&h, m.data(), 13));
    std::vector<uint8_t> bad = mock(100, ML_MOCKLET_NO_COMPRESSED, 16);
    // A 33-byte name would still fit in the 100 bytes, so the rejection comes from the limit of 32
    // alone.
    bad[13] = 33;  // name too long
    EXPECT_FALSE(ml_mocklet_is_mock(bad.data(), bad.size()));
    // Put back so that the changed magic is the sole defect in the next check.
    bad[13] = 16;
    bad[0] ^= 1;
    EXPECT_FALSE(ml_mocklet_is_mock(bad.data(), bad.size()));
    EXPECT_EQ(ml_mocklet_header_size(16), 30u);

    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t available;
        uint64_t want;
        bool mock;
    };
    std::vector<uint8_t> big = mock(5000, ML_MOCKLET_NO_COMPRESSED, 16);
    // Six bytes hold the magic but no complete length field, so the available count comes back.
    // The 100-byte piece stores 5000 and is capped at 100.
    const Case cases[] = {
        {{0x44, 0xD4, 0x47, 0xE5, 9, 9}, 6, 6, true},
        {{0x44, 0xD4, 0x47}, 3, 3, true},
        {{0x44, 0xD4, 0x48}, 3, 3, false},
        {std::vector<uint8_t>(big.begin(), big.begin() + 100), 100, 100, true},
        {big, 5000, 5000, true},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 9, 9, false},
    };
    for (const Case &c : cases) {
        // Starts as the opposite of the expected answer, so a probe that never sets the flag is
        // caught.
        bool is_mock = !c.mock;
        EXPECT_EQ(ml_mocklet_length(c.bytes.data(), c.available, &is_mock), c.want);
        EXPECT_EQ(is_mock, c.mock);
    }
    // The stored length 5000 against 6000 available bytes.
    big.resize(6000);
    bool is_mock = false;
    EXPECT_EQ(ml_mocklet_length(big.data(), big.size(), &is_mock), 5000u);

    uint8_t name[16];
    std::vector<uint8_t> m16 = mock(64, ML_MOCKLET_NO_COMPRESSED, 16);
    EXPECT_TRUE(ml_mocklet_match(m16.data(), 64, name, 16));
    // The helper's name bytes are i * 7 + 1, which gives 8 at index 1.
    EXPECT_EQ(name[1], 8);
    // Sixty-three bytes have room for the 30-byte header, so it is the stored length of 64 that
    // fails to match.
    EXPECT_FALSE(ml_mocklet_match(m16.data(), 63, name, 16));
    EXPECT_FALSE(ml_mocklet_match(m16.data(), 64, name, 15));
}

TEST_F(TransformsTest, TransformShrinksAndRestoresAMockBlocklet) {
    std::vector<uint8_t> in = element(mock(5000, 300, 16));
    std::vector<uint8_t> packed(6000);
    uint64_t n = 0;
    ASSERT_TRUE(ml_mocklet_transform(in.data(), in.size(), packed.data(), packed.size(), true, &n));
    // Container header, element prefix and the flagged compressed length add up to 316.
    EXPECT_EQ(n, 12u + 4 + 300);
    EXPECT_EQ(le32(packed.data()), 0x8F7118DBu);
    EXPECT_EQ(le32(packed.data() + 4), 316u);
    EXPECT_EQ(le32(packed.data() + 8), 5004u);
    EXPECT_EQ(le32(packed.data() + 12), 300u);
    std::vector<uint8_t> back(6000);
    uint64_t m = 0;
    ASSERT_TRUE(ml_mocklet_transform(packed.data(), n, back.data(), back.size(), false, &m));
    ASSERT_EQ(m, in.size());
    EXPECT_EQ(memcmp(back.data(), in.data(), m), 0);
    // Too little room to decompress into.
    EXPECT_FALSE(ml_mocklet_transform(packed.data(), n, back.data(), 5003, false, &m));
    // A container with bytes after its element, or with two elements.
    std::vector<uint8_t> two(packed.begin(), packed.begin() + static_cast<long>(n));
    two.insert(two.end(), packed.begin() + 12, packed.begin() + static_cast<long>(n));
    uint32_t total = static_cast<uint32_t>(two.size());
    // The total becomes 316 + 304 = 620 to agree with the real size; otherwise the container check
    // would reject the input before the second element mattered.
    memcpy(two.data() + 4, &total, 4);
    EXPECT_FALSE(ml_mocklet_transform(two.data(), two.size(), back.data(), back.size(), false, &m));
}

TEST_F(TransformsTest, TransformCopiesEverythingElseUnchanged) {
    std::vector<uint8_t> plain(777);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 13);
    // A mock header over other fill must come back unchanged, not refilled.
    std::vector<uint8_t> forged = mock(500, 100, 16);
    // Offset 400 lies in the fill, well past the 30-byte header, so the header still reads as a
    // valid mock.
    forged[400] = 'x';
    std::vector<uint8_t> forged_uncompressed = mock(500, ML_MOCKLET_NO_COMPRESSED, 16);
    // Damaging the very last byte shows that the fill comparison runs to the end.
    forged_uncompressed[499] = 0;
    // A flagged compressed length too small for the header.
    std::vector<uint8_t> small_k = mock(500, ML_MOCKLET_NO_COMPRESSED, 16);
    // Set by hand because the writer asserts on a compressed length of 5 under a 30-byte header.
    small_k[12] = 1;
    small_k[8] = 5;
    for (const auto *data : {&plain, &forged, &forged_uncompressed, &small_k}) {
        std::vector<uint8_t> in = element(*data);
        std::vector<uint8_t> packed(2000), back(2000);
        uint64_t n = 0, m = 0;
        ASSERT_TRUE(ml_mocklet_transform(in.data(), in.size(), packed.data(), packed.size(), true, &n));
        // A whole copy grows by exactly the 12-byte container header; any shrinking would show
        // here.
        EXPECT_EQ(n, 12 + in.size());
        ASSERT_TRUE(ml_mocklet_transform(packed.data(), n, back.data(), back.size(), false, &m));
        ASSERT_EQ(m, in.size());
        EXPECT_EQ(memcmp(back.data(), in.data(), m), 0);
    }
    // A mock header whose stored length differs from the element fails.
    std::vector<uint8_t> wrong = mock(500, ML_MOCKLET_NO_COMPRESSED, 16);
    // The header still says 500 while the element prefix will say 400.
    wrong.resize(400);
    std::vector<uint8_t> in = element(wrong);
    std::vector<uint8_t> out(1000);
    uint64_t n = 0;
    EXPECT_FALSE(ml_mocklet_transform(in.data(), in.size(), out.data(), out.size(), true, &n));
    // Input with 1 to 3 bytes after the element, and an output too small.
    for (size_t extra = 1; extra <= 3; ++extra) {
        std::vector<uint8_t> e = element(plain);
        // The prefix keeps saying 777, so the added bytes lie outside the element.
        e.resize(e.size() + extra);
        EXPECT_FALSE(ml_mocklet_transform(e.data(), e.size(), out.data(), out.size(), true, &n));
    }
    std::vector<uint8_t> e = element(plain);
    // Eleven bytes cannot hold the container header; the next call has room for that and the
    // prefix but is one byte short of the 777 data bytes.
    EXPECT_FALSE(ml_mocklet_transform(e.data(), e.size(), out.data(), 11, true, &n));
    EXPECT_FALSE(ml_mocklet_transform(e.data(), e.size(), out.data(), 12 + 4 + 776, true, &n));
    EXPECT_TRUE(messages().empty());
    // Holds only as long as nothing earlier in the process has cleared the switch, which has no
    // way back on.
    EXPECT_TRUE(ml_mocklet_real_work());
}

}  // namespace
