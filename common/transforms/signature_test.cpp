// Registry, object contract and the small checksums.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "common/transforms/ml_mocklet.h"
#include "common/transforms/sf_crc.h"
#include "common/transforms/transforms_test_util.h"

namespace {

using test_capture::messages;

// Registering with the second argument true runs the long self tests, and a wrong answer shows up
// as a captured message. The assertion stops the loop at the first function that reports, so the
// nickname printed belongs to the message beside it. messages()[0] is read only when the assertion
// fails, when the list is not empty.
TEST_F(TransformsTest, EveryFunctionPassesItsLongSelfTests) {
    for (uint32_t id = 0; id < SG_FUNCTION_COUNT; ++id) {
        sg_register(id, true);
        ASSERT_TRUE(messages().empty()) << sg_id_nickname(id) << ": " << messages()[0];
    }
}

TEST_F(TransformsTest, SelfTestReportsAWrongAnswer) {
    // sg_sanity_check is the same comparison with a caller's answer.
    sg_sanity_check(SG_CRC32, "123456789", "cbf43926");
    // The lower-case answer is accepted although the digest text is upper case, so the comparison
    // has to ignore case.
    EXPECT_TRUE(messages().empty());
    // Only the last digit is wrong here, 7 for 6, so one differing digit must be enough to report.
    sg_sanity_check(SG_CRC32, "123456789", "CBF43927");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "A sanity check of a signature function failed.");
}

TEST_F(TransformsTest, InvalidIdIsFatalAndValidityCallAnswers) {
    EXPECT_TRUE(sg_id_is_valid(0));
    EXPECT_TRUE(sg_id_is_valid(23));
    EXPECT_FALSE(sg_id_is_valid(24));
    // This value is 2 to the power 32. Cut to 32 bits it would become 0, which is a valid id, so
    // the check must look at the full width of its argument.
    EXPECT_FALSE(sg_id_is_valid(0xFFFFFFFFull + 1));
    sg_lookup(24);
    ASSERT_FALSE(messages().empty());
    // Only the first message is compared. The assertion before it asks for at least one, which
    // leaves room for further reports after the captured fatal one.
    EXPECT_EQ(messages()[0], "Invalid signature function 24.");
}

TEST_F(TransformsTest, TableEntries) {
    EXPECT_EQ(sg_id_width(SG_SHA256), 32u);
    EXPECT_STREQ(sg_id_nickname(SG_PLAYBACK_MD5), "Playback_MD5");
    EXPECT_EQ(sg_id_width(SG_SUM1), 1u);
    EXPECT_STREQ(sg_lookup(SG_CHKTQ1)->name, "chktq1: Checksum algorithm one (16-bit multiply-add).");
    // The nickname can be reached by the short call and through the table entry, and both must
    // give the same text for each id.
    for (uint32_t id = 0; id < SG_FUNCTION_COUNT; ++id) EXPECT_STREQ(sg_id_nickname(id), sg_lookup(id)->nickname);
}

// The object contract, for every function whose digest depends only on the
// bytes fed (all but Playback_MD5 and random).
TEST_F(TransformsTest, ObjectContractHoldsForEveryFunction) {
    std::vector<uint8_t> data(5000);
    std::mt19937 rng(7);
    // The generator has a fixed seed, so a failure repeats with the same 5000 bytes on the next
    // run.
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    for (uint32_t id = 0; id < SG_FUNCTION_COUNT; ++id) {
        if (id == SG_PLAYBACK_MD5 || id == SG_RANDOM) continue;
        SCOPED_TRACE(sg_id_nickname(id));
        signature_t *whole = sg_create(id);
        sg_block(whole, data.data(), data.size());
        // The text is copied into a string, so the reference value does not depend on what later
        // retrievals do with the returned pointer.
        std::string expect = sg_retrieve_text(whole);
        // Two retrievals without feeding agree.
        EXPECT_EQ(sg_retrieve_text(whole), expect);
        EXPECT_EQ(sg_byte_count(whole), data.size());

        // The sizes exercise different buffering. Pieces of 1 never fill more than a byte at a
        // time, pieces of 3 leave a last piece of 2 because 5000 is 1666 times 3 plus 2, and
        // pieces of 1000 divide the data evenly into five calls.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
            signature_t *sg = sg_create(id);
            signature_t *copy = nullptr;
            for (size_t off = 0; off < data.size(); off += piece) {
                size_t n = std::min(piece, data.size() - off);
                sg_block(sg, data.data() + off, n);
                sg_block(sg, data.data(), 0);  // zero bytes change nothing
                // The copy is made once, at the first piece boundary at or past byte 2500. That is
                // after 2500 bytes for pieces of 1, 2502 for pieces of 3 and 3000 for pieces of
                // 1000.
                if (copy == nullptr && off + n >= data.size() / 2) copy = sg_copy(sg);
                // Retrieve, feed, retrieve.
                if (off == 0) sg_retrieve_digest(sg);
            }
            EXPECT_EQ(sg_retrieve_text(sg), expect) << "piece " << piece;
            EXPECT_EQ(sg_byte_count(sg), data.size());
            // The copy, fed the rest, ends with the same digest.
            size_t done = sg_byte_count(copy);
            // The copy's own byte count says where to resume, so this also proves that the count
            // was copied with the state. The original has been fed to its end by now, and none of
            // that may have reached the copy.
            sg_block(copy, data.data() + done, data.size() - done);
            EXPECT_EQ(sg_retrieve_text(copy), expect) << "copy, piece " << piece;
            sg_destroy(copy);
            sg_destroy(sg);
        }

        // sg_digest, reinitialise and the one-shot form agree.
        std::vector<uint8_t> out(sg_id_width(id));
        // The object starts as a different function, 1 for id 0 and 0 for the others, so that
        // sg_reinitialise really has to switch it.
        signature_t *other = sg_create(id == 0 ? 1 : 0);
        sg_reinitialise(other, id);
        sg_digest(other, data.data(), data.size(), out.data());
        EXPECT_EQ(to_hex(out.data(), out.size()), expect);
        EXPECT_EQ(sg_id(other), id);
        sg_destroy(other);

        // A vector of count 0 writes nothing; a vector of records gives each
        // record's digest.
        uint8_t untouched[32];
        // The fill pattern makes a stray write visible. The record passed with count 0 is
        // otherwise complete, so only the count can stop the digest from being written.
        memset(untouched, 0xA5, sizeof(untouched));
        sg_vector_record none = {data.data(), data.size(), untouched};
        sg_vector(id, &none, 0);
        EXPECT_EQ(untouched[0], 0xA5);
        std::vector<uint8_t> vout(3 * out.size());
        // The lengths 5000, 0 and 3 are not in descending order. If the vector code reorders its
        // records, each digest must still land at its own record's pointer: offsets 0, 16 and 32
        // for a 16-byte digest.
        sg_vector_record recs[3] = {{data.data(), data.size(), vout.data()},
                                    {data.data(), 0, vout.data() + out.size()},
                                    {data.data(), 3, vout.data() + 2 * out.size()}};
        sg_vector(id, recs, 3);
        EXPECT_EQ(to_hex(vout.data(), out.size()), expect);
        EXPECT_EQ(to_hex(vout.data() + out.size(), out.size()), digest_hex(id, data.data(), 0));
        EXPECT_EQ(to_hex(vout.data() + 2 * out.size(), out.size()), digest_hex(id, data.data(), 3));
        sg_destroy(whole);
    }
    EXPECT_TRUE(messages().empty());
}

TEST_F(TransformsTest, RetrieveForms) {
    signature_t *sg = sg_create(SG_CRC32);
    sg_block(sg, "123456789", 9);
    // Eight hex digits for the four-byte digest, and the terminating zero.
    char hex[9];
    sg_retrieve_hex(sg, hex);
    EXPECT_STREQ(hex, "CBF43926");
    EXPECT_EQ(sg_retrieve_u32(sg), 0xCBF43926u);
    sg_reinitialise(sg, SG_CRC32C);
    sg_block(sg, "123456789", 9);
    // This is the complement of the usual CRC-32C check value E3069283, so the digest here is left
    // without the final inversion. For the same reason an empty block below gives FFFFFFFF, the
    // starting value, and not 0.
    EXPECT_EQ(sg_retrieve_u32(sg), 0x1CF96D7Cu);
    EXPECT_EQ(sf_crc32c_block("123456789", 9), 0x1CF96D7Cu);
    EXPECT_EQ(sf_crc32c_block("", 0), 0xFFFFFFFFu);
    EXPECT_EQ(sf_crc32_block("123456789", 9), 0xCBF43926u);
    // The integer is fed with its most significant byte first, as 01 02 03 04, which brings the
    // count from 9 to 13. The digest was already retrieved above, so feeding must continue from
    // the same state.
    sg_block_u32(sg, 0x01020304);
    EXPECT_EQ(sg_byte_count(sg), 13u);
    EXPECT_EQ(sg_retrieve_u32(sg), sf_crc32c_block("123456789\x01\x02\x03\x04", 13));
    sg_destroy(sg);

    rope *text = rope_create_cstr("abc");
    rope *dd = sg_digest_of_digest_text(SG_MD5, text);
    // MD5 of the 16 bytes of MD5("abc").
    uint8_t first[16];
    signature_t *md5 = sg_create(SG_MD5);
    sg_digest(md5, "abc", 3, first);
    EXPECT_EQ(std::string(rope_cstr(dd)), digest_hex(SG_MD5, first, 16));
    // The fixture compares the allocated bytes with its baseline in TearDown, so the object and
    // both ropes have to be released here.
    sg_destroy(md5);
    rope_destroy(dd);
    rope_destroy(text);
}

TEST_F(TransformsTest, VectorRecordsSortLongestFirst) {
    // The pointers stay null because the comparison has to work from the lengths alone.
    sg_vector_record recs[4] = {{nullptr, 5, nullptr}, {nullptr, 50, nullptr}, {nullptr, 0, nullptr}, {nullptr, 50, nullptr}};
    EXPECT_EQ(sg_vector_record_compare(&recs[1], &recs[0]), -1);
    EXPECT_EQ(sg_vector_record_compare(&recs[0], &recs[1]), 1);
    EXPECT_EQ(sg_vector_record_compare(&recs[1], &recs[3]), 0);
    // The lengths end up as 50, 50, 5, 0. qsort does not promise an order between the two equal
    // records, so the checks below look at lengths and not at which record came first.
    qsort(recs, 4, sizeof(recs[0]), sg_vector_record_compare);
    EXPECT_EQ(recs[0].length, 50u);
    EXPECT_EQ(recs[3].length, 0u);
}

TEST_F(TransformsTest, SmallChecksumEdges) {
    // ipc of an odd number of bytes split after an odd piece.
    const char *data = "abcdefghijk";
    signature_t *ipc = sg_create(SG_IPC);
    sg_block(ipc, data, 3);
    sg_block(ipc, data + 3, 8);
    EXPECT_EQ(std::string(sg_retrieve_text(ipc)), digest_hex(SG_IPC, data, 11));
    sg_destroy(ipc);
    std::vector<uint8_t> ff(255, 0xFF);
    EXPECT_EQ(digest_hex(SG_FLE, ff.data(), ff.size()), "FFFF");
    std::vector<uint8_t> a(1000000, 'a');
    EXPECT_EQ(digest_hex(SG_CHKTQ1, a.data(), a.size()), "9500");
    // The plain sum of the bytes: 1000000 times 97, the code of 'a', is 97000000, or 05C81A40 in
    // hex.
    EXPECT_EQ(digest_hex(SG_SUM4, a.data(), a.size()), "05C81A40");
    // The length itself as an eight-byte number: 1000000 is F4240.
    EXPECT_EQ(digest_hex(SG_LEN, a.data(), a.size()), "00000000000F4240");
    // Two random retrievals differ.
    signature_t *r = sg_create(SG_RANDOM);
    std::string r1 = sg_retrieve_text(r);
    EXPECT_NE(r1, std::string(sg_retrieve_text(r)));
    sg_destroy(r);
    EXPECT_TRUE(messages().empty());
}

TEST_F(TransformsTest, CheckTable) {
    // With no units the null table is accepted, and FFFF is the value that matches an empty table.
    sg_check_table(nullptr, 1, 0, 0xFFFF, "empty");
    EXPECT_TRUE(messages().empty());
    uint8_t bytes[2] = {1, 2};
    uint16_t unit = 0x0201;  // stored 01 02: contributes 02 then 01
    uint8_t be[2] = {2, 1};
    // The same byte sequence through units of 2 and of 1.
    sg_check_table(bytes, 1, 2, 0, "probe");
    ASSERT_EQ(messages().size(), 1u);
    // The expected value 0 is wrong on purpose. The report is used to compare computed values, and
    // it is copied before the list is cleared.
    std::string report = test_capture::reports()[0];
    test_capture::reports().clear();
    // Name and expected value are the same in both calls, so the two reports can differ only
    // through the bytes that were checked. The unit 0x0201 counts as 02 then 01, just like the
    // array be.
    sg_check_table(&unit, 2, 1, 0, "probe");
    sg_check_table(be, 1, 2, 0, "probe");
    ASSERT_EQ(test_capture::reports().size(), 2u);
    EXPECT_EQ(test_capture::reports()[0], test_capture::reports()[1]);
    EXPECT_NE(report, test_capture::reports()[0]);
    test_capture::reports().clear();
    sg_check_table(bytes, 3, 1, 0, "bad");
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "Bad unit size.");
}

TEST_F(TransformsTest, PlaybackMd5TakesTheNameOfAGenuineMockOnly) {
    uint8_t name[16];
    for (int i = 0; i < 16; ++i) name[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> mock(200);
    // The mock is written with a recognisable name, A0 to AF. Its digest must be that name and not
    // a hash computed over the 200 bytes.
    ml_mocklet_write(mock.size(), ML_MOCKLET_NO_COMPRESSED, 16, name, mock.data());
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, mock.data(), mock.size()), to_hex(name, 16));
    // The same blocklet in two pieces is plain MD5.
    signature_t *sg = sg_create(SG_PLAYBACK_MD5);
    sg_block(sg, mock.data(), 100);
    sg_block(sg, mock.data() + 100, 100);
    EXPECT_EQ(std::string(sg_retrieve_text(sg)), digest_hex(SG_MD5, mock.data(), mock.size()));
    sg_destroy(sg);
    // A header whose length differs from the piece: plain MD5.
    std::vector<uint8_t> shorter(mock.begin(), mock.begin() + 150);
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, shorter.data(), shorter.size()),
              digest_hex(SG_MD5, shorter.data(), shorter.size()));
    // A mock header over other fill: plain MD5, so different data never
    // share a digest.
    std::vector<uint8_t> forged = mock;
    // One flipped bit in the fill leaves header and length intact, so the whole fill has to be
    // checked before the name is taken.
    forged[150] ^= 1;
    EXPECT_EQ(digest_hex(SG_PLAYBACK_MD5, forged.data(), forged.size()),
              digest_hex(SG_MD5, forged.data(), forged.size()));
    // The vector entry agrees.
    uint8_t out[2][16];
    // A genuine and a forged mock share one call, so each record must be judged separately.
    sg_vector_record recs[2] = {{mock.data(), mock.size(), out[0]}, {forged.data(), forged.size(), out[1]}};
    sg_vector(SG_PLAYBACK_MD5, recs, 2);
    EXPECT_EQ(to_hex(out[0], 16), to_hex(name, 16));
    EXPECT_EQ(to_hex(out[1], 16), digest_hex(SG_MD5, forged.data(), forged.size()));
}

}  // namespace
