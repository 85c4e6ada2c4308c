// Compressed-block header and dispatcher: damaged headers and blocks give
// the documented codes and texts, the size rules hold at their limits, every
// method round-trips, and names and sets read as documented. Byte-level
// agreement with independent implementations is in compress_test.py.
#include "common/transforms/compress.h"

#include <gtest/gtest.h>

#include <string>

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/rope.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress_header.h"
#include "common/transforms/ml_mocklet.h"
#include "common/transforms/sf_crc.h"
#include "common/transforms/test_samples.h"

using test_samples::Bytes;

namespace {

// The eight methods that both compress and decompress here. Ids 5, 8 and 11 are left out because
// compressing with them is misuse, and 0 because it marks a stored block. The same eight make up
// the 0x36F set checked in NamesAndSets.
const uint32_t kAlgorithms[] = {1, 2, 3, 4, 6, 7, 9, 10};

// Code and newest-first texts of an error stack, which is destroyed.
std::string describe(ml_error_stack *e) {
    // A null stack means success. The text is copied into the string before the stack is
    // destroyed, so the result outlives it.
    if (e == nullptr) return "ok";
    std::string s = std::to_string(ml_error_stack_code(e)) + ": " + ml_error_stack_text(e, 3);
    ml_error_stack_destroy(e);
    return s;
}

// size is the destination capacity, not the expected length. The block is cut to the reported
// length, and n starts at 0, so a refused call that reports no length gives an empty block.
Bytes compress(uint32_t alg, uint32_t version, const Bytes &in, uint64_t size, std::string *err) {
    Bytes out(size);
    uint64_t n = 0;
    static const uint8_t none = 0;  // an empty source still needs an address
    *err = describe(compress_compress_this(alg, version, in.empty() ? &none : in.data(),
                                           in.size(), out.data(),
                                           out.size(), &n));
    out.resize(n);
    return out;
}

std::string decompress(const Bytes &block, uint64_t size, Bytes *out) {
    // Refilling with zeros removes the bytes of an earlier call, so a test that reuses one output
    // buffer cannot pass on old data.
    out->assign(size, 0);
    uint64_t n = 0;
    std::string r = describe(compress_decompress_this(block.data(), block.size(), out->data(),
                                                      out->size(), &n));
    out->resize(n);
    return r;
}

// A block with a header written by this library around any body.
Bytes forge(uint32_t version, uint32_t alg, const Bytes &body, uint64_t ulen, bool body_crc) {
    // ulen is only what the header claims and need not match the body, which lets tests build
    // contradictory blocks with a valid check value. Algorithm 0 gives a stored block, since
    // nothing is then recorded.
    compress_header_t h;
    compress_header_initialise(&h, version, alg, 0);
    Bytes src(ulen, 0);
    // The zero-filled source supplies a length only. Its CRC is switched off, as it would not
    // describe the real body. body_crc turns on bit 0x02 for the bytes that do follow the header.
    compress_header_fill(&h, version, alg != 0, false, body_crc, src.data(), ulen, body.data(),
                         body.size());
    Bytes b(32);
    compress_header_store(&h, b.data());
    compress_header_finalise(&h);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

}  // namespace

class CompressTest : public test_capture::BankTest {};

TEST_F(CompressTest, HeaderBytesAndTheirCheck) {
    Bytes data(5000);
    // Runs of ten equal bytes make RLC shrink the data, so id 1 is recorded instead of the
    // stored-block 0. The wrap at 256 does not break the runs.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 10);
    for (uint32_t version : {2u, 3u}) {
        std::string err;
        Bytes b = compress(COMPRESS_RLC, version, data, 6000, &err);
        ASSERT_EQ(err, "ok");
        ASSERT_EQ(b[1], COMPRESS_RLC);
        ASSERT_EQ(describe(compress_verify_header(b.data(), b.size())), "ok");
        for (size_t i = 0; i < 32; ++i) {
            Bytes bad = b;
            // Every bit of one header byte is inverted at a time. Bytes 0 and 4, marker and
            // version, are judged before the check value and give code 4. All others give code 1,
            // including the length bytes and the check value itself at 28..31.
            bad[i] ^= 0xFF;
            std::string expect = i == 0 || i == 4
                                     ? "4: Header is corrupt or of an unrecognized version."
                                     : "1: Header CRC check failed.";
            EXPECT_EQ(describe(compress_verify_header(bad.data(), bad.size())), expect) << i;
        }
        // The check value of the other version's CRC is refused.
        Bytes other = b;
        uint32_t wrong = version == 2 ? sf_crc32c_block(b.data(), 28) : sf_crc32_block(b.data(), 28);
        // The value goes in high byte first, as the header stores it. In another byte order the
        // refusal would only show that random bytes fail, not that the version selects the CRC.
        for (int k = 0; k < 4; ++k) other[28 + k] = static_cast<uint8_t>(wrong >> (24 - 8 * k));
        EXPECT_EQ(describe(compress_verify_header(other.data(), other.size())),
                  "1: Header CRC check failed.");
        // One byte short: the lengths still read, verification refuses.
        uint64_t u = 0, stored = 0;
        // Both lengths come from header fields, so the missing last body byte does not change
        // them: stored is still 32 plus the recorded compressed length.
        EXPECT_EQ(describe(compress_get_lengths(b.data(), b.size() - 1, &u, &stored)), "ok");
        EXPECT_EQ(u, data.size());
        EXPECT_EQ(stored, b.size());
        EXPECT_EQ(describe(compress_verify_header(b.data(), b.size() - 1)),
                  "1: Header data corrupt.");
        Bytes longer = b;
        // A trailing byte passes the verified read and is refused only by the exact comparison
        // with 32 plus the compressed length, hence a different text from the short block above.
        longer.push_back(0);
        EXPECT_EQ(describe(compress_verify_lengths(longer.data(), longer.size(), data.size())),
                  "1: Unexpected compressed length.");
        EXPECT_EQ(describe(compress_verify_lengths(b.data(), b.size(), data.size() + 1)),
                  "1: Unexpected uncompressed length.");
        EXPECT_EQ(describe(compress_verify_lengths(b.data(), b.size(), data.size())), "ok");
        Bytes body_flip = b;
        // Offset 40 is the ninth body byte. The header stays intact, so only the compressed-body
        // CRC can notice the change.
        body_flip[40] ^= 1;
        EXPECT_EQ(describe(compress_verify_lengths(body_flip.data(), body_flip.size(),
                                                   data.size())),
                  "1: Compressed body CRC check failed.");
        EXPECT_EQ(compress_header_probe(b.data(), b.size()), COMPRESS_RLC);
        // Told that only 32 bytes exist, the probe gives 11 for the very block it has just
        // recognised, as it needs at least one body byte.
        EXPECT_EQ(compress_header_probe(b.data(), 32), COMPRESS_UNKNOWN);
    }
    // The header alone is never recognised; lengths of an unrecognised
    // block are 0.
    Bytes only = forge(2, 0, {}, 0, false);
    // Starting at 9 shows that the failing call writes both results and does not just leave them
    // alone.
    uint64_t u = 9, stored = 9;
    EXPECT_EQ(describe(compress_get_lengths(only.data(), only.size(), &u, &stored)),
              "4: Header is corrupt or of an unrecognized version.");
    EXPECT_EQ(u + stored, 0u);
    EXPECT_TRUE(compress_header_version_valid(3, false));
    EXPECT_FALSE(compress_header_version_valid(0, false));
    EXPECT_TRUE(compress_header_version_valid(0, true));
    EXPECT_FALSE(compress_header_version_valid(4, true));
    // Damaged input must come back only as error stacks. A report here would mean it had been
    // treated as misuse.
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(CompressTest, DispatcherSizeRules) {
    std::string err;
    // 100 zeros under RLC: 32 + 3 bytes, RLC recorded with both CRCs.
    Bytes b = compress(COMPRESS_RLC, 2, Bytes(100, 0), 200, &err);
    // The exact size shows that the three-byte RLC body was kept; a stored block would have been
    // 132 bytes.
    ASSERT_EQ(b.size(), 35u);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[3], 0x03);
    // Null on 10 bytes is always kept: 42 bytes, only the body CRC.
    b = compress(COMPRESS_NULL, 3, Bytes(10, 'x'), 42, &err);
    // Null never shrinks its input, yet its id 6 is recorded and the block is not turned into a
    // stored one. The capacity of 42 is an exact fit: 32 + 10.
    ASSERT_EQ(b.size(), 42u);
    EXPECT_EQ(b[1], 6);
    EXPECT_EQ(b[3], 0x02);
    // Random data is stored whatever the method; exactly + 32 suffices and
    // one byte less does not.
    Bytes random = test_samples::random_bytes(4000);
    for (uint32_t alg : kAlgorithms) {
        b = compress(alg, 2, random, random.size() + 32, &err);
        ASSERT_EQ(err, "ok") << alg;
        // Null is recorded as id 6 with a body CRC even on random data, so the stored-block checks
        // below do not apply to it.
        if (alg == COMPRESS_NULL) continue;
        ASSERT_EQ(b.size(), random.size() + 32) << alg;
        // A stored block has no algorithm, no parameter and no CRC bits. Or-ing the three bytes
        // tests them all at once.
        EXPECT_EQ(b[1] | b[2] | b[3], 0) << alg;
        b = compress(alg, 2, random, random.size() + 31, &err);
        EXPECT_EQ(err, "3: Destination buffer size 4031 is insufficient for compressed output "
                       "size 4032. Internal reference #DB3A5350.")
            << alg;
        EXPECT_TRUE(b.empty());
    }
    // A capacity of 31 cannot hold even the header. This is refused with its own text, which
    // quotes the source size 4000, not the full 4032 named above.
    b = compress(COMPRESS_LZ_JB, 2, random, 31, &err);
    EXPECT_EQ(err, "3: Destination buffer is too small: 4000 vs 31. Internal reference "
                   "#3B0F3DB3.");
    // An empty source is a 32-byte stored block that does not read back.
    b = compress(COMPRESS_LZ_JB, 2, {}, 32, &err);
    ASSERT_EQ(b.size(), 32u);
    Bytes out;
    EXPECT_EQ(decompress(b, 100, &out), "4: Header is corrupt or of an unrecognized version.");
    // Unknown ids above 11 store; 5, 8 and 11 are misuse.
    b = compress(12, 2, Bytes(1000, 0), 2000, &err);
    // A thousand zeros would shrink under a real method, so 1032 bytes show that id 12 was stored
    // and not compressed.
    EXPECT_EQ(b.size(), 1032u);
    // This has to come before the COMPRESS_LZ call, which adds the one report expected below.
    EXPECT_TRUE(test_capture::reports().empty());
    b = compress(COMPRESS_LZ, 2, Bytes(1000, 0), 2000, &err);
    // The misuse is reported, but the call still produces a stored block of 32 + 1000 bytes.
    EXPECT_EQ(b.size(), 1032u);
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{
                                            "Unsupported compression function \"LZ Compression "
                                            "Algorithm\"."});
}

TEST_F(CompressTest, DispatcherDecodeFailures) {
    Bytes data = test_samples::text(3000);
    std::string err;
    Bytes b = compress(COMPRESS_LZ_JB, 3, data, 4000, &err);
    // If the text had not shrunk, the block would be a stored one and the failures below would
    // take the other path, with another reference number.
    ASSERT_EQ(b[1], COMPRESS_LZ_JB);
    Bytes out;
    EXPECT_EQ(decompress(b, data.size(), &out), "ok");
    EXPECT_EQ(out, data);
    EXPECT_EQ(decompress(b, data.size() - 1, &out),
              "3: Destination buffer is too small. Internal reference #1624F11B.");
    Bytes flipped = b;
    // Offset 50 lies in the body. The CRC is compared before decoding, so the result is the CRC
    // text and not a decoder failure.
    flipped[50] ^= 0x10;
    EXPECT_EQ(decompress(flipped, data.size(), &out), "1: Compressed body CRC check failed.");

    Bytes stored = forge(2, 0, data, data.size(), false);
    EXPECT_EQ(decompress(stored, data.size() - 1, &out),
              "3: Destination buffer is too small. Internal reference #6741931E.");
    // A stored block that claims more bytes than it holds.
    Bytes claims = forge(2, 0, data, data.size() + 5, false);
    // The header claims 3005 bytes over a 3000-byte body. The destination has room for 3005, so
    // the size rule passes and the mismatch itself is what fails.
    EXPECT_EQ(decompress(claims, data.size() + 5, &out), "1: Decompression failed.");

    // These bodies carry a correct CRC, so the refusal comes from the algorithm id alone. Ids 5
    // and 8 have a description to name in the text; 12 has none, so its number is printed.
    Bytes body(40, 1);
    EXPECT_EQ(decompress(forge(2, 5, body, 100, true), 100, &out),
              "5: Cannot decompress LZ Compression Algorithm compressed blocks.");
    EXPECT_EQ(decompress(forge(2, 8, body, 100, true), 100, &out),
              "5: Cannot decompress Playback LZ compressed blocks.");
    EXPECT_EQ(decompress(forge(3, 12, body, 100, true), 100, &out),
              "5: Unknown compression algorithm (12).");

    // RLC keeps the uncompressed CRC: an intact body decoding to other bytes
    // fails it with code 2.
    Bytes rlc = compress(COMPRESS_RLC, 2, Bytes(300, 'a'), 400, &err);
    ASSERT_EQ(rlc[3], 0x03);
    // Byte 17 is the first byte of the recorded uncompressed CRC. The body and its own CRC stay
    // correct, so decoding succeeds and only the final comparison fails.
    rlc[17] ^= 1;
    // The check value covers byte 17 and must be renewed, or the header would be refused first
    // with code 1. The block is version 2, hence CRC-32.
    uint32_t crc = sf_crc32_block(rlc.data(), 28);
    for (int k = 0; k < 4; ++k) rlc[28 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    EXPECT_EQ(decompress(rlc, 300, &out), "2: Uncompressed body CRC check failed.");
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(CompressTest, EveryMethodRoundTrips) {
    // 31, 32 and 33 lie around the header size, where adding 32 bytes decides whether compressing
    // pays.
    for (size_t n : {1, 31, 32, 33, 100, 4096, 65536}) {
        for (const Bytes &in : {test_samples::zeros(n), test_samples::text(n),
                                test_samples::random_bytes(n), test_samples::mixed(n)}) {
            for (uint32_t alg : kAlgorithms) {
                for (uint32_t version : {2u, 3u}) {
                    std::string err;
                    Bytes b = compress(alg, version, in, n + 32, &err);
                    ASSERT_EQ(err, "ok");
                    // A kept result must be smaller than the input with its header counted;
                    // otherwise the block is exactly n + 32. For 100 zeros RLC gives 35, while
                    // Null lands on 132.
                    ASSERT_TRUE(b.size() < n || b.size() == n + 32) << alg;
                    Bytes out;
                    ASSERT_EQ(decompress(b, n, &out), "ok") << alg << " " << n;
                    ASSERT_EQ(out, in) << alg << " " << n;
                }
            }
        }
    }
    Bytes big = test_samples::mixed(1 << 20);
    for (uint32_t alg : kAlgorithms) {
        std::string err;
        Bytes b = compress(alg, 2, big, big.size() + 32, &err);
        // At this size each method must keep its own id, so its decoder really runs. The loop
        // above also accepts stored blocks, which would hide a broken decoder.
        ASSERT_EQ(b[1], alg);
        Bytes out;
        ASSERT_EQ(decompress(b, big.size(), &out), "ok") << alg;
        ASSERT_EQ(out, big) << alg;
    }
}

TEST_F(CompressTest, BufferMisuseIsReported) {
    Bytes buf(200, 0);
    uint64_t n = 0;
    // The source covers bytes 0..99 and the destination 99..199, so they share byte 99. describe
    // is called only to destroy any returned stack.
    describe(compress_compress_this(COMPRESS_RLC, 2, buf.data(), 100, buf.data() + 99, 101, &n));
    // The same start address counts as an overlap even when one length is 0.
    compress_check_buffers(buf.data(), 10, buf.data(), 0);
    // The first buffer covers 10..19 and the second 0..10, so they share byte 10. This is the
    // reverse order of the first case.
    compress_check_buffers(buf.data() + 10, 10, buf.data(), 11);
    compress_check_buffers(buf.data(), 10, buf.data() + 10, 10);  // adjacent: fine
    // A null pointer is reported even with length 0, which is why the compress helper passes a
    // real address for an empty source.
    compress_check_buffers(nullptr, 0, buf.data(), 10);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Compress and decompress buffers overlap.",
                                        "Compress and decompress buffers overlap.",
                                        "Compress and decompress buffers overlap.",
                                        "Buffer is NULL."}));
}

TEST_F(CompressTest, NamesAndSets) {
    EXPECT_EQ(compress_algorithm_from_name("lzjb"), 7u);
    EXPECT_EQ(compress_algorithm_from_name("playback lzjb"), 10u);
    // Lookup by name still knows id 5, although compress_algorithm_name(5) below is null, so the
    // two lookups are not inverses.
    EXPECT_EQ(compress_algorithm_from_name("LZ"), 5u);
    EXPECT_EQ(compress_algorithm_from_name("zstd"), 11u);
    EXPECT_STREQ(compress_algorithm_name(9), "Toofast");
    EXPECT_EQ(compress_algorithm_name(5), nullptr);
    EXPECT_EQ(compress_algorithm_name(11), nullptr);
    EXPECT_STREQ(compress_algorithm_description(8), "Playback LZ");
    EXPECT_STREQ(compress_algorithm_description(11), "Unknown");
    EXPECT_EQ(compress_algorithm_description(12), nullptr);
    EXPECT_NE(compress_algorithm_description(2), nullptr);
    EXPECT_FALSE(compress_is_available(8));
    // Availability of 12 matches the dispatcher, which stores ids above 11 without a report.
    EXPECT_TRUE(compress_is_available(12));
    EXPECT_TRUE(compress_initialise());
    compress_finalise();

    // Algorithm id n sits at bit n - 1. 0x36F has bits 0 to 3, 5, 6, 8 and 9 set, which are ids 1
    // to 4, 6, 7, 9 and 10.
    EXPECT_EQ(compress_set_available(), 0x36Fu);
    // COMPRESS_NONE leads every text, even for a set with members. UNKNOWN shows the bit number,
    // not the id: bit 4 stands for id 5.
    struct {
        uint64_t set;
        const char *text;
    } texts[] = {
        {0, "COMPRESS_NONE"},
        {1u << 4, "COMPRESS_NONE,UNKNOWN(4)"},
        {0x36F, "COMPRESS_NONE,COMPRESS_RLC,COMPRESS_GZIP,COMPRESS_BZIP2,COMPRESS_FAST_GZIP,"
                "COMPRESS_NULL,COMPRESS_LZ_JB,COMPRESS_TOOFAST,COMPRESS_PLAYBACK_LZ_JB"},
        {uint64_t{1} << 63, "COMPRESS_NONE,UNKNOWN(63)"},
    };
    for (const auto &t : texts) {
        rope *r = compress_set_to_text(t.set);
        EXPECT_STREQ(rope_cstr(r), t.text);
        // The C string is used only before this point, as it is read through the rope.
        rope_destroy(r);
    }
    uint64_t s = compress_set_add(0, COMPRESS_LZ_JB);
    EXPECT_EQ(s, 0x40u);
    EXPECT_TRUE(compress_set_contains(s, 7));
    EXPECT_EQ(compress_set_remove(s, 7), 0u);
    EXPECT_EQ(compress_set_union(1, 2), 3u);
    EXPECT_EQ(compress_set_minus(3, 2), 1u);
    EXPECT_TRUE(test_capture::reports().empty());
    // The three calls fall outside the id range in different ways: 0 has no bit, 11 is the unknown
    // id, and 65 would need bit 64 of a 64-bit set.
    compress_set_add(0, 0);
    compress_set_contains(0, 11);
    compress_set_remove(0, 65);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Not a compression algorithm.",
                                        "Not a known compression algorithm.",
                                        "Compress set too small for algorithm."}));
}

TEST_F(CompressTest, PlaybackLzjbShrinksMockBlocklets) {
    // A blocklet as the store path hands it over: 4-byte length, then a mock
    // blocklet of 8,000 bytes recorded as compressing to 300.
    const uint32_t length = 8000;
    Bytes src(4 + length);
    // The prefix is little-endian, unlike the block header: 8000 is 0x1F40 and is written as 40 1F
    // 00 00.
    for (int k = 0; k < 4; ++k) src[k] = static_cast<uint8_t>(length >> (8 * k));
    ml_mocklet_write(length, 300, 5, "abcde", src.data() + 4);
    std::string err;
    Bytes b = compress(COMPRESS_PLAYBACK_LZ_JB, 2, src, src.size() + 32, &err);
    ASSERT_EQ(err, "ok");
    EXPECT_EQ(b[1], COMPRESS_PLAYBACK_LZ_JB);
    // The 8004-byte source becomes 348 bytes, so the mock blocklet takes only the 300 bytes it was
    // recorded as compressing to.
    EXPECT_EQ(b.size(), 32u + 12 + 4 + 300);
    Bytes out;
    EXPECT_EQ(decompress(b, src.size(), &out), "ok");
    EXPECT_EQ(out, src);
    // The same container under a header stating one byte more fails.
    Bytes body(b.begin() + 32, b.end());
    // The body CRC is valid, so decoding starts and then fails because 8004 bytes come out where
    // the header claims 8005. That is code 2, not the code 1 of a CRC failure.
    EXPECT_EQ(decompress(forge(2, COMPRESS_PLAYBACK_LZ_JB, body, src.size() + 1, true),
                         src.size() + 1, &out),
              "2: Decompression failed.");
    // A mock blocklet the container refuses (its prefix disagrees) is stored.
    src[0] ^= 1;
    b = compress(COMPRESS_PLAYBACK_LZ_JB, 2, src, src.size() + 32, &err);
    EXPECT_EQ(b.size(), src.size() + 32);
    EXPECT_EQ(b[1], 0);
    // Other data goes through LZJB.
    Bytes text = test_samples::text(5000);
    b = compress(COMPRESS_PLAYBACK_LZ_JB, 3, text, text.size() + 32, &err);
    EXPECT_EQ(b[1], COMPRESS_PLAYBACK_LZ_JB);
    Bytes lz = compress(COMPRESS_LZ_JB, 3, text, text.size() + 32, &err);
    // Only the bodies are compared. The headers differ in the algorithm id, 10 against 7, and
    // therefore in the check value.
    EXPECT_EQ(Bytes(b.begin() + 32, b.end()), Bytes(lz.begin() + 32, lz.end()));
    EXPECT_TRUE(test_capture::reports().empty());
}
