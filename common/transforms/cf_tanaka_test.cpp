// Sparse-bitmap coder: the documented examples as golden bytes, codes of
// random sparse bitmaps against an independent Python encoder, bit tests and
// sets on the coded form against a plain model, and malformed forms.
#include "common/transforms/cf_tanaka.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/runtime/test_tmp.h"

namespace {

using test_capture::messages;
using Bytes = std::vector<uint8_t>;

class Tanaka : public test_capture::BankTest {};

// The buffer is larger than the bitmap, so a false is never due to lack of room. The 0xEE fill
// shows whether the coder clears the buffer itself, since left-over bits would spoil the skipped
// quotient zeros.
bool compress(const Bytes &bitmap, Bytes *coded) {
    coded->assign(bitmap.size() + 64, 0xEE);
    uint64_t length = 0;
    if (!cf_tanaka_compress(bitmap.data(), bitmap.size(), coded->data(), coded->size(), &length)) {
        return false;
    }
    coded->resize(length);
    return true;
}

// Most significant bit first, as in the coder: bit 10 is 0x20 in byte 1.
void set(Bytes &bitmap, uint64_t i) { bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8)); }
bool get(const Bytes &bitmap, uint64_t i) { return (bitmap[i / 8] >> (7 - i % 8)) & 1; }

// Positions may repeat, so ones is an upper limit on the one bits set.
Bytes sparse(std::mt19937 &rng, uint64_t bytes, uint64_t ones) {
    Bytes b(bytes, 0);
    for (uint64_t i = 0; i < ones; ++i) set(b, rng() % (bytes * 8));
    return b;
}

std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST_F(Tanaka, DocumentedExamplesAsGoldenBytes) {
    Bytes first(1024, 0);
    first[0] = 0x80;
    Bytes coded;
    ASSERT_TRUE(compress(first, &coded));
    // The length 0x8d is 141: 128 header bits, then a one bit and 12 remainder bits for a run of 0
    // with k = 12. Those 13 bits are padded to two bytes.
    EXPECT_EQ(hex(coded), "0000008d" "00002000" "00000001" "0000000c" "8000");
    Bytes zero(1024, 0);
    ASSERT_TRUE(compress(zero, &coded));
    // Only the header remains, and k is still 12 because no ones are treated as one in 8192.
    EXPECT_EQ(hex(coded), "00000080" "00002000" "00000000" "0000000c");
    // Filled with ones so that the comparison fails unless the decoder clears its output.
    Bytes back(1024, 0xFF);
    ASSERT_TRUE(cf_tanaka_decompress(coded.data(), coded.size(), back.data(), back.size()));
    EXPECT_EQ(back, zero);  // trailing zeros restored from the length
    EXPECT_STREQ(cf_tanaka_name(), "Tanaka");
    EXPECT_STREQ(cf_tanaka_description(), "Sparse Bitmap Tanaka");
}

TEST_F(Tanaka, CodesMatchAnIndependentEncoder) {
    // Builds the code as a list of single bits and counts zeros one at a time, unlike the coder's
    // position arithmetic. It prints one line for each bitmap, fail included, so that lines and
    // bitmaps stay in step. The text must stay free of single quotes, because the shell command
    // wraps it in them.
    const char *script = R"PY(
import math, struct, sys
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    B = len(b) * 8
    bits = [(b[i // 8] >> (7 - i % 8)) & 1 for i in range(B)]
    ones = sum(bits)
    p = ones / B if ones else 1 / B
    if p >= 1:
        print("fail"); continue
    k = math.ceil(math.log(-0.48121182505960336 / math.log(1 - p)) / 0.6931471805599453)
    if k < 0:
        print("fail"); continue
    out, z = [], 0
    for x in bits:
        if x:
            out += [0] * (z >> k) + [1] + [(z >> j) & 1 for j in range(k)]
            z = 0
        else:
            z += 1
    C = 128 + len(out)
    if C >= B:
        print("fail"); continue
    out += [0] * (-len(out) % 8)
    body = bytes(int("".join(map(str, out[i:i + 8])), 2) for i in range(0, len(out), 8))
    print((struct.pack(">IIII", C, B, ones, k) + body).hex())
)PY";
    std::mt19937 rng(48);
    std::vector<Bytes> maps;
    for (int i = 0; i < 60; ++i) {
        // Starts at 17 bytes because 16 bytes have no more bits than the header alone.
        uint64_t bytes = 17 + rng() % 400;
        // Every third bitmap draws up to half as many ones as it has bits, which reaches the
        // refusals; the others draw at most one for every two bytes.
        maps.push_back(sparse(rng, bytes, rng() % (bytes * (i % 3 == 0 ? 8 : 1) / 2 + 1)));
    }
    maps.push_back(Bytes(16, 0));           // never fewer coded bits
    maps.push_back(Bytes(64, 0xFF));        // too dense
    test_tmp::Dir dir("tanaka_test_");
    std::string path_name = dir.at("mapsXXXXXX");
    // mkstemp writes the final name into path_name's own buffer, so path holds the real name
    // afterwards.
    char *path = path_name.data();
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *in = fdopen(fd, "w");
    for (const auto &m : maps) fprintf(in, "%s\n", hex(m).c_str());
    // Closing flushes the lines, so it must come before the script starts to read them.
    fclose(in);
    std::string command = std::string("python3 -c '") + script + "' < " + path;
    FILE *py = popen(command.c_str(), "r");
    ASSERT_NE(py, nullptr);
    // Bitmaps have at most 416 bytes and a coded form is no longer, so a line has at most 832
    // digits.
    char line[8192];
    size_t checked = 0;
    for (const auto &m : maps) {
        ASSERT_NE(fgets(line, sizeof line, py), nullptr);
        std::string want(line);
        want.erase(want.find_last_not_of("\n") + 1);
        Bytes coded;
        std::string got = compress(m, &coded) ? hex(coded) : "fail";
        EXPECT_EQ(got, want) << hex(m);
        ++checked;
    }
    pclose(py);
    unlink(path);
    EXPECT_EQ(checked, maps.size());
}

TEST_F(Tanaka, TestAndSetOnTheCodedFormFollowTheBitmap) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        uint64_t bytes = 24 + rng() % 200;
        Bytes model = sparse(rng, bytes, rng() % 12);
        Bytes coded;
        ASSERT_TRUE(compress(model, &coded));
        Bytes back(bytes);
        ASSERT_TRUE(cf_tanaka_decompress(coded.data(), coded.size(), back.data(), back.size()));
        ASSERT_EQ(back, model);
        rope *r = rope_create_bytes(coded.data(), coded.size());
        bool plain = false;
        // Stops once the rope holds the plain bitmap, because the coded-form calls would read its
        // bytes as a header.
        for (int step = 0; step < 400 && !plain; ++step) {
            // Mostly bits next to existing ones, which split runs.
            uint64_t bit = rng() % (bytes * 8);
            if (step % 2 == 0 && bit + 1 < bytes * 8 && get(model, bit)) ++bit;
            ASSERT_EQ(cf_tanaka_test_bit(r, bit), get(model, bit));
            // Taken before the model is changed, as the set call answers the bit's previous state.
            bool was = get(model, bit);
            ASSERT_EQ(cf_tanaka_set_bit(r, bit, &plain), was);
            set(model, bit);
            Bytes now(rope_data(r), rope_data(r) + rope_length(r));
            if (plain) {
                // Too dense or too long to code: the plain bitmap, bit set.
                EXPECT_EQ(now, model);
                // The switch to plain bytes must happen just where the coder itself would refuse
                // the bitmap.
                EXPECT_FALSE(compress(model, &coded));
            } else {
                ASSERT_TRUE(compress(model, &coded));
                // The bytes depend on the bitmap alone, not on the order in which the bits were
                // set.
                ASSERT_EQ(hex(now), hex(coded)) << "bit " << bit;  // as if coded afresh
            }
        }
        rope_destroy(r);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(Tanaka, SettingANeighbourSplitsARunInPlace) {
    Bytes model(512, 0);
    set(model, 100);
    set(model, 3000);
    Bytes coded;
    ASSERT_TRUE(compress(model, &coded));
    rope *r = rope_create_bytes(coded.data(), coded.size());
    // Starts as true so that the check below proves the call wrote false.
    bool plain = true;
    EXPECT_FALSE(cf_tanaka_set_bit(r, 101, &plain));  // runs 0 and z - 1 around it
    EXPECT_FALSE(plain);
    // The second set finds the bit from the first and answers true.
    EXPECT_TRUE(cf_tanaka_set_bit(r, 101, &plain));
    set(model, 101);
    ASSERT_TRUE(compress(model, &coded));
    // Byte 15 is the low byte of k. Two or three ones among 4096 bits both give k = 10, so this
    // case splits a run without a change of parameter.
    EXPECT_EQ(coded[15], r->data[15]);  // same parameter
    EXPECT_EQ(hex(coded), hex(Bytes(rope_data(r), rope_data(r) + rope_length(r))));
    rope_destroy(r);
}

TEST_F(Tanaka, DenseAndSmallBitmapsStayPlain) {
    Bytes coded;
    EXPECT_FALSE(compress(Bytes(16, 0), &coded));  // 128 header bits are not fewer
    EXPECT_FALSE(compress(Bytes(100, 0xFF), &coded));
    // The first one bit has a run of 0 and the other 399 have runs of 1, so the codes take 1 + 798
    // bits; with the header that is 927 against 800.
    Bytes half(100, 0xAA);  // 50 % ones: parameter 0, but not fewer bits
    EXPECT_FALSE(compress(half, &coded));
    EXPECT_FALSE(compress(Bytes(), &coded));
    // A value other than 0 shows that the refused call below resets the length.
    uint64_t length = 9;
    // One byte less than the header needs.
    Bytes tiny(15);
    Bytes one(40, 0);
    EXPECT_FALSE(cf_tanaka_compress(one.data(), one.size(), tiny.data(), tiny.size(), &length));
    EXPECT_EQ(length, 0u);
    // The stated length is far beyond the 40 bytes of the vector, so this also relies on the size
    // being refused before the bitmap is read.
    EXPECT_FALSE(cf_tanaka_compress(one.data(), CF_TANAKA_MAX_BYTES + 1, tiny.data(), 15, &length));
    EXPECT_EQ(cf_tanaka_parameter(1, 8192), 12);
    // 62.5 % ones give a ratio of about 0.49, whose base-2 logarithm -1.03 rounds up to -1.
    EXPECT_LT(cf_tanaka_parameter(80, 128), 0);
    // Of all the refusals above, just the oversized length is reported.
    EXPECT_EQ(messages(), std::vector<std::string>{"Block too large."});
}

TEST_F(Tanaka, MalformedFormsAreRefused) {
    // Bits 5 and 300 among 512 give k = 7. Their runs 5 and 294 take 8 and 10 bits, so the form
    // has 146 bits in 19 bytes.
    Bytes model(64, 0);
    set(model, 5);
    set(model, 300);
    Bytes coded;
    ASSERT_TRUE(compress(model, &coded));
    Bytes out(64);
    EXPECT_TRUE(cf_tanaka_decompress(coded.data(), coded.size(), out.data(), out.size()));
    EXPECT_FALSE(cf_tanaka_decompress(coded.data(), 15, out.data(), out.size()));
    EXPECT_FALSE(cf_tanaka_decompress(coded.data(), coded.size() - 1, out.data(), out.size()));
    // The first run fits into 8 bits and leaves 2, but the second begins with a step of 128.
    EXPECT_FALSE(cf_tanaka_decompress(coded.data(), coded.size(), out.data(), 1));  // runs past
    Bytes bad = coded;
    bad[15] = 32;  // k
    EXPECT_FALSE(cf_tanaka_decompress(bad.data(), bad.size(), out.data(), out.size()));
    bad = coded;
    bad[11] = 200;  // more ones than coded bits
    EXPECT_FALSE(cf_tanaka_decompress(bad.data(), bad.size(), out.data(), out.size()));
    // A code whose remainder runs past the coded bits: cut the last code short
    // by lowering the coded length within the same byte count.
    bad = coded;
    uint32_t bits = (uint32_t{bad[0]} << 24) | (uint32_t{bad[1]} << 16) | (bad[2] << 8) | bad[3];
    uint32_t cut = bits - 2;
    // Two bits less would be 144, which needs only 18 bytes and would fail the length check
    // instead. 145 keeps 19 bytes and leaves 6 of the last code's 7 remainder bits.
    if ((cut + 7) / 8 != bad.size()) cut = bits - 1;
    bad[3] = static_cast<uint8_t>(cut);
    bad[2] = static_cast<uint8_t>(cut >> 8);
    ASSERT_EQ((cut + 7) / 8, bad.size());
    EXPECT_FALSE(cf_tanaka_decompress(bad.data(), bad.size(), out.data(), out.size()));

    rope *r = rope_create_bytes(coded.data(), 10);
    EXPECT_FALSE(cf_tanaka_test_bit(r, 0));
    rope_set_bytes(r, coded.data(), coded.size());
    EXPECT_FALSE(cf_tanaka_test_bit(r, 64 * 8));
    rope_set_bytes(r, bad.data(), bad.size());
    // The bit must lie beyond 300 so that the walk reaches the shortened code; bit 5 would be
    // answered before it.
    EXPECT_FALSE(cf_tanaka_test_bit(r, 400));
    bad[4] = 0;
    bad[6] = 0;
    // Bytes 4 to 7 hold the bitmap length, which becomes 100 against 145 coded bits.
    bad[7] = 100;  // bitmap bits below the coded bits
    rope_set_bytes(r, bad.data(), bad.size());
    EXPECT_FALSE(cf_tanaka_test_bit(r, 1));
    rope_destroy(r);
    // One message for each refused bit test, in call order; the refused decompress calls add none.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Stream too short.", "Bit is not in stream.",
                                                    "Unexpected EOS.", "Sanity checks."}));
}

}  // namespace
