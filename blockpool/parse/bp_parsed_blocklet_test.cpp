// Tests of parsed blocklets, blocklet hashes and the pattern matcher.
#include "blockpool/parse/bp_parsed_blocklet.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_pattern_blocklet.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

namespace {

// Runs blocklets through validation, compression, hash checks and deliberate damage, and tests
// hash serialisation and the pattern matcher alongside. The fixture starts the compression library
// and creates one MD5 signature object, which md5 uses to make expected hashes and the verify
// calls use to check them. Teardown releases these before the base fixture's own teardown, the
// reverse of the set-up order. Captured reports are checked as well, so an error that should only
// be returned must not also be reported.
class ParsedBlocklet : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        compress_initialise();
        sg_ = sg_create(SG_MD5);
    }
    void TearDown() override {
        sg_destroy(sg_);
        compress_finalise();
        BankTest::TearDown();
    }
    std::vector<uint8_t> md5(const std::vector<uint8_t> &data) {
        // 16 bytes is the width of an MD5 digest, and the tests pass the same 16 as the hash
        // width.
        std::vector<uint8_t> d(16);
        sg_digest(sg_, data.data(), data.size(), d.data());
        return d;
    }
    signature_t *sg_ = nullptr;
};

// Takes over the error: it is destroyed here and must not be used afterwards. A null error gives
// an empty string.
std::string first_text(ml_error_stack *e) {
    std::string s = e ? ml_error_stack_text(e, 1) : "";
    ml_error_stack_destroy(e);
    return s;
}

TEST_F(ParsedBlocklet, Validation) {
    // Each failing row breaks one rule while passing those checked before it. In the first, 50 is
    // within 100, so validation gets as far as the incompressible flag. The valid rows show the
    // exceptions: metadata with 600 bytes from 500 of input, and an unfiltered length of 300 for
    // 100 bytes.
    struct {
        uint64_t length, compressed, input, unfiltered;
        uint32_t flags, pattern;
        const char *error;  // nullptr: valid
    } cases[] = {
        {100, 50, 100, 100, 0x4 | 0x8, 0, "Compressed blocklet is flagged as incompressible."},
        {100, 0, 100, 100, 0x4, 0, "Compressed length should not be zero for compressed blocklets."},
        {100, 101, 100, 100, 0x4, 0, "Compressed length is bigger than blocklet length."},
        {100, 50, 100, 100, 0x4 | 0x20, 0, "Pattern blocklets are not compressed."},
        {100, 5, 100, 100, 0, 0, "Compressed length should be zero for uncompressed blocklets."},
        {600, 0, 500, 0, 0x2, 0, nullptr},
        {600, 0, 500, 0, 0x2 | 0x10, 0, "Blocklet cannot be flagged SKIPPED_FILTER and META_DATA."},
        {600, 0, 500, 7, 0x2, 0, "Unfiltered length is incorrect."},
        {600, 0, 500, 0, 0x2 | 0x20, 0, "Meta-data blocklets can't be pattern blocklets."},
        {100, 0, 99, 100, 0, 0, "Input length field is incorrect."},
        {100, 0, 100, 150, 0x10, 0, "Unfiltered blocklet shouldn't contain filtered data."},
        {8192, 0, 8192, 8192, 0x20, 0x41414141, nullptr},
        {8192, 0, 8192, 8192, 0, 0x41414141, "Non pattern blocklet has pattern."},
        {100, 0, 100, 300, 0, 0, nullptr},
    };
    // One byte is enough for lengths up to 8192, because validation does not read the data.
    uint8_t data[1] = {};
    for (const auto &c : cases) {
        bp_parsed_blocklet b;
        ml_error_stack *e = bp_parsed_blocklet_try_initialise(
            &b, data, c.length, c.compressed, c.input, c.unfiltered, c.flags, 0, c.pattern, nullptr, 16);
        if (!c.error) {
            // The message is evaluated only if the expectation fails, so first_text frees an error
            // just when there is one.
            EXPECT_EQ(e, nullptr) << first_text(e);
            continue;
        }
        ASSERT_NE(e, nullptr) << c.error;
        std::string text = ml_error_stack_text(e, 1);
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // The text must hold both the broken rule and the context line pushed on top of it.
        EXPECT_NE(text.find("Parsed blocklet structure is invalid."), std::string::npos);
        EXPECT_EQ(ml_error_stack_code(e), strcmp(c.error, "Pattern blocklets are not compressed.") == 0
                                              ? BP_ERROR_GENERIC
                                              : BP_ERROR_INVALID_ARGUMENT);
        ml_error_stack_destroy(e);
    }
}

TEST_F(ParsedBlocklet, CompressVerifyCompareCorrupt) {
    // A run of zeros compresses well, which makes sure the compressed branch is taken.
    std::vector<uint8_t> zeros(8192, 0);
    auto hash = md5(zeros);
    bp_parsed_blocklet b;
    bp_parsed_blocklet_initialise(&b, zeros.data(), 8192, 0, 8192, 8192, 0, 0, 0, hash.data(), 16);
    // work needs the data and its four-byte prefix, 8196 bytes; out needs room for the header too,
    // 8228 bytes in all.
    std::vector<uint8_t> work(8192 + 4), out(8192 + 32 + 4);
    ASSERT_EQ(bp_parsed_blocklet_compress(&b, COMPRESS_LZ_JB, 3, work.data(), work.size(), out.data(),
                                          out.size()),
              nullptr);
    ASSERT_TRUE(b.flags & BP_PARSED_BLOCKLET_COMPRESSED);
    // Compression moved the blocklet onto out, so out must stay untouched while b is in use.
    EXPECT_EQ(b.data, out.data());
    EXPECT_LT(b.compressed_length, 8192u);
    EXPECT_EQ(bp_parsed_blocklet_validate(&b), nullptr);
    // The block holds the length as u32 LE followed by the data.
    std::vector<uint8_t> plain(8196);
    uint64_t size = 0;
    ASSERT_EQ(compress_decompress_this(b.data, b.compressed_length, plain.data(), plain.size(), &size),
              nullptr);
    ASSERT_EQ(size, 8196u);
    // 8192 is 0x2000, so the prefix bytes are 0, 0x20, 0, 0 and the second one shifted by 8 gives
    // the length.
    EXPECT_EQ(plain[0] | plain[1] << 8 | plain[2] << 16 | plain[3] << 24, 8192);
    EXPECT_TRUE(bp_parsed_blocklet_verify_hash(nullptr, &b, sg_, true));
    bool equal = false;
    ASSERT_EQ(bp_parsed_blocklet_compare_data(&b, zeros.data(), &equal), nullptr);
    EXPECT_TRUE(equal);

    // false damages the compressed stream, true a plain byte before compressing again.
    // Verification must fail for both, whether the block stops decoding or decodes to other bytes.
    for (bool after : {false, true}) {
        bp_parsed_blocklet bad;
        ASSERT_EQ(bp_parsed_blocklet_corrupt_compressed(&b, after, &bad), nullptr);
        EXPECT_FALSE(bp_parsed_blocklet_verify_hash(nullptr, &bad, sg_, true)) << after;
        bp_parsed_blocklet_release_copy(&bad);
    }
    // A forged header claiming another length is refused before decoding.
    bp_parsed_blocklet forged = b;
    // The three lengths change together so that the fields still pass validation. The block's
    // header claims 8196 bytes where 4096 + 4 = 4100 are expected, so even verification without
    // check_compressed refuses it.
    forged.length = 4096;
    forged.input_length = forged.unfiltered_length = 4096;
    EXPECT_FALSE(bp_parsed_blocklet_verify_hash(nullptr, &forged, sg_, false));
    // Comparison returns an error here and not merely unequal, which keeps damage apart from a
    // difference.
    ml_error_stack *e = bp_parsed_blocklet_compare_data(&forged, zeros.data(), &equal);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    ml_error_stack_destroy(e);

    // Sixteen random bytes do not compress.
    std::mt19937 rng(5);
    std::vector<uint8_t> random(16);
    for (auto &x : random) x = uint8_t(rng());
    auto h2 = md5(random);
    bp_parsed_blocklet r;
    bp_parsed_blocklet_initialise(&r, random.data(), 16, 0, 16, 16, 0, 0, 0, h2.data(), 16);
    // Reuses work and out, so b, whose data points into out, must not be used from here on.
    ASSERT_EQ(bp_parsed_blocklet_compress(&r, COMPRESS_LZ_JB, 3, work.data(), work.size(), out.data(),
                                          out.size()),
              nullptr);
    // Nothing but the incompressible flag may be set, and the data pointer must still be the
    // caller's.
    EXPECT_EQ(r.flags, uint32_t(BP_PARSED_BLOCKLET_INCOMPRESSIBLE));
    EXPECT_EQ(r.data, random.data());
    EXPECT_TRUE(bp_parsed_blocklet_verify_hash(nullptr, &r, sg_, true));
    bp_parsed_blocklet bad;
    ASSERT_EQ(bp_parsed_blocklet_corrupt(&r, &bad), nullptr);
    EXPECT_FALSE(bp_parsed_blocklet_verify_hash(nullptr, &bad, sg_, true));
    bp_parsed_blocklet_release_copy(&bad);
    // Damaged and forged blocks are ordinary failures: they come back as results and leave no
    // report.
    EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
}

TEST_F(ParsedBlocklet, BlockletHash) {
    uint8_t bytes[32];
    for (int i = 0; i < 32; i++) bytes[i] = uint8_t(i + 1);
    bp_blocklet_hash h;
    bp_blocklet_hash_initialise(&h, bytes, 20);
    uint8_t ser[33];
    // One width byte plus 20 hash bytes make 21, the same count that deserialise gives back in
    // used.
    bp_blocklet_hash_serialise(&h, ser, 21);
    EXPECT_EQ(ser[0], 20);
    bp_blocklet_hash back;
    uint64_t used = 0;
    ASSERT_EQ(bp_blocklet_hash_deserialise(&back, ser, 21, &used), nullptr);
    EXPECT_EQ(used, 21u);
    EXPECT_TRUE(bp_blocklet_hash_equal(&h, &back));
    bp_blocklet_hash_set(&back, bytes, 4);
    // Byte 4 held 5 before. Setting a shorter hash must clear the rest, so that no bytes of the
    // old one remain.
    EXPECT_EQ(back.hash[4], 0);
    EXPECT_FALSE(bp_blocklet_hash_equal(&h, &back));

    // The width byte says 20, so 21 bytes are needed and 10 are too few.
    ml_error_stack *e = bp_blocklet_hash_deserialise(&back, ser, 10, &used);
    ASSERT_NE(e, nullptr);
    std::string text = ml_error_stack_text(e, 1);
    EXPECT_NE(text.find("Internal reference #79EC6EB3"), std::string::npos);
    EXPECT_NE(text.find("Given buffer is too small for deserialized blocklet object, need to "
                        "increase buffer size."),
              std::string::npos);
    ml_error_stack_destroy(e);
    // 40 bytes would hold a 33-byte hash and its width byte, so it is the width alone that gets
    // this refused.
    uint8_t wide[40] = {33};
    e = bp_blocklet_hash_deserialise(&back, wide, sizeof wide, &used);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_CORRUPT);
    ml_error_stack_destroy(e);
    EXPECT_TRUE(test_capture::reports().empty());
    // The same width counts as corrupt when read from bytes but as misuse when passed by a caller,
    // where it is reported. The check for no reports therefore has to come before this call.
    bp_blocklet_hash_initialise(&back, bytes, 33);
    EXPECT_EQ(test_capture::messages(),
              std::vector<std::string>{"Blocklet hash width larger than maximum hash width."});
}

TEST_F(ParsedBlocklet, PatternMatcher) {
    bp_pattern_blocklet_matcher *m = bp_pattern_blocklet_matcher_create(4096, SG_MD5);
    std::vector<uint8_t> run(4096, 0x41);
    auto hash = md5(run);
    uint32_t pattern = 0;
    EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, hash.data(), 16, run.data(), 4096, true, &pattern));
    // The pattern is the repeated byte 0x41 in all four bytes of the value.
    EXPECT_EQ(pattern, 0x41414141u);
    // Later bytes differ but the hash is the run's: only the every-byte check sees it.
    run[4000] = 0;
    pattern = 0;
    // hash still belongs to the unchanged run, so the match succeeds without the every-byte check
    // and fails with it on the next line.
    EXPECT_TRUE(bp_pattern_blocklet_matcher_match(m, hash.data(), 16, run.data(), 4096, false, &pattern));
    EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, hash.data(), 16, run.data(), 4096, true, &pattern));
    // The matcher was created for 4096 bytes, so a length of 4095 does not match even with the
    // right hash.
    EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, hash.data(), 16, run.data(), 4095, false, &pattern));
    // With the hash of the changed bytes, the hash comparison alone refuses the match.
    auto other = md5(run);
    EXPECT_FALSE(bp_pattern_blocklet_matcher_match(m, other.data(), 16, run.data(), 4096, false, &pattern));
    EXPECT_TRUE(test_capture::reports().empty());
    bp_pattern_blocklet_matcher_destroy(m);
}

}  // namespace
