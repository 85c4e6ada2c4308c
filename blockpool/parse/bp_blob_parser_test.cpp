// Tests of the BLOB parser: streams in random splits of calls rebuild byte
// for byte from the data blocklets and the META_DATA records; the unfiltered
// lengths and the input lengths both add up to the stream length; filtering
// off cuts as the pipeline does; the worked cases.
#include "blockpool/parse/bp_blob_parser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/filter/bp_filter_test_util.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/parse/bp_meta_data.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/test_capture.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/blocklets.h"
#include "common/transforms/signature.h"
#include "common/runtime/usebanks.h"
#include "blockpool/parse/bp_blocklet_hash.h"

namespace {

// Drives the parser as a caller would and compares what comes out with the stream that went in.
// The fixture sets up the libraries, the settings and a cutting parser; its run method does the
// loop of parse, next blocklet and consumed and gathers the output, which rebuild turns back into
// a stream. Further tests check single rules, such as holding back the last cut, splitting long
// regions and dropping bad locations. The last test stands outside the fixture and does its own
// setup, because it varies the hash function.
constexpr uint64_t kMax = 8192;

struct Result {
    std::vector<uint8_t> data;  // data blocklets' bytes in order
    std::vector<std::vector<uint8_t>> metadata;  // META_DATA blocklets
    std::vector<uint64_t> lengths;               // data blocklet lengths
    // Data blocklets alone make up unfiltered; input is summed over both kinds, so a region
    // counted twice or not at all shows up there.
    uint64_t unfiltered = 0, input = 0, consumed = 0;
    // Set when a blocklet without bytes was returned, as happens for regions with no data to carry
    // them.
    bool empty_pattern = false;
};

class BlobParser : public test_capture::BankTest {
protected:
    void SetUp() override {
        BankTest::SetUp();
        ml_thread_package_init();
        ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
        settings_ = bp_settings_create();
        bp_settings_set_integer(settings_, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, 512);
        bp_settings_set_integer(settings_, BP_SETTINGS_MEAN_BLOCKLET_LENGTH, 2048);
        bp_settings_set_integer(settings_, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, kMax);
        bp_settings_set_integer(settings_, BP_SETTINGS_HASH_FUNCTION, 0);  // MD5
        // Above 0, so that boundaries found by the filter are passed on to the pipeline too.
        bp_settings_set_integer(settings_, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH, 1024);
        parser_ = blocklet_parser_create(blocklet_parser_find(PF_ID_FLEX5));
        // The same limits as in the settings: this object makes the cuts, while the blob parser
        // takes its maximum from the settings. A test that changes one must change the other.
        blocklet_parser_set_min(parser_, 512);
        blocklet_parser_set_mean(parser_, 2048);
        blocklet_parser_set_max(parser_, kMax);
    }
    void TearDown() override {
        // Undoes SetUp in reverse order, so that nothing outlives the library it was made with.
        blocklet_parser_destroy(parser_);
        bp_settings_destroy(settings_);
        bp_master_filter_library_finalise();
        ml_thread_package_fini();
        BankTest::TearDown();
    }

    // Feeds the stream in calls of random new lengths (1..split; whole when
    // split is 0), offering again whatever was not consumed.
    Result run(const std::vector<uint8_t> &stream, uint32_t type, uint64_t split, uint32_t seed) {
        Result r;
        bp_blob_parser *p = nullptr;
        EXPECT_EQ(bp_blob_parser_create(settings_, parser_, nullptr, 0, nullptr, nullptr, type,
                                        nullptr, &p),
                  nullptr);
        std::mt19937_64 rng(seed);
        std::vector<uint8_t> buffer;
        uint64_t at = 0;
        // The bound turns a parser that stops consuming into a failed comparison instead of an
        // endless loop.
        for (int guard = 0; guard < 100000; guard++) {
            uint64_t fresh = stream.size() - at;
            if (split && fresh > 0) fresh = std::min<uint64_t>(fresh, 1 + rng() % split);
            // True from the call that brings the last byte; should bytes remain after it, later
            // calls offer them with fresh = 0 and are final as well.
            const bool final = at + fresh == stream.size();
            const uint64_t held = buffer.size();
            buffer.insert(buffer.end(), stream.begin() + long(at), stream.begin() + long(at + fresh));
            at += fresh;
            EXPECT_EQ(bp_blob_parser_parse(p, buffer.data(), held, fresh, final), nullptr);
            bp_parsed_blocklet b;
            while (bp_blob_parser_next_blocklet(p, &b)) {
                EXPECT_EQ(bp_parsed_blocklet_validate(&b), nullptr);
                r.input += b.input_length;
                if (b.flags & BP_PARSED_BLOCKLET_META_DATA) {
                    // The bytes are copied out, because the buffer is changed below and the parser
                    // reuses its own memory after the next call.
                    r.metadata.emplace_back(b.data, b.data + b.length);
                    EXPECT_TRUE(bp_meta_data_is_serialised_list(b.data, b.length));
                } else {
                    r.unfiltered += b.unfiltered_length;
                    if (b.length == 0) r.empty_pattern = true;
                    r.data.insert(r.data.end(), b.data, b.data + b.length);
                    r.lengths.push_back(b.length);
                }
            }
            // Asked only once all blocklets are taken, and before the erase: it waits for the
            // pipeline to stop reading the buffer and tells the parser how far its kept locations
            // move.
            uint64_t consumed = bp_blob_parser_consumed(p);
            r.consumed += consumed;
            buffer.erase(buffer.begin(), buffer.begin() + long(consumed));
            if (final && buffer.empty()) break;
        }
        bp_blob_parser_destroy(p);
        return r;
    }

    // Rebuilds the stream from the data and the records.
    std::vector<uint8_t> rebuild(const Result &r, uint64_t size) {
        bp_meta_data_array *a = bp_meta_data_array_create();
        for (const auto &m : r.metadata) {
            ml_error_stack *e = bp_meta_data_array_deserialise(a, m.data(), m.size());
            EXPECT_EQ(e, nullptr);
            if (e) ml_error_stack_destroy(e);
        }
        std::vector<uint8_t> out(size);
        // The filtered bytes go to the front of a buffer of the full size, and the insertion below
        // works in place to put the regions back at their stream offsets. With too much data the
        // copy is skipped, so the comparison fails instead of the buffer overflowing.
        if (r.data.size() <= size) memcpy(out.data(), r.data.data(), r.data.size());
        bp_meta_data_array_insert(a, 0, out.data(), 0, size);
        bp_meta_data_array_destroy(a);
        return out;
    }

    // Unfiltered, consumed and input lengths must each equal the stream size. The sums alone would
    // miss bytes in the wrong place, which is why the stream is rebuilt and compared as well.
    void check_stream(const std::vector<uint8_t> &stream, uint64_t split, uint32_t seed,
                      bool expect_metadata) {
        Result r = run(stream, BP_FILTER_TYPE_UNKNOWN, split, seed);
        EXPECT_EQ(r.unfiltered, stream.size()) << "split " << split << " seed " << seed;
        EXPECT_EQ(r.consumed, stream.size());
        EXPECT_EQ(r.input, stream.size());
        EXPECT_EQ(!r.metadata.empty(), expect_metadata);
        EXPECT_TRUE(rebuild(r, stream.size()) == stream) << "split " << split << " seed " << seed;
    }

    bp_settings_t *settings_ = nullptr;
    blocklet_parser *parser_ = nullptr;
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = uint8_t(rng());
    return v;
}

// A ustar archive of files of the given sizes.
std::vector<uint8_t> tar_of(const std::vector<size_t> &sizes, uint32_t seed) {
    std::vector<uint8_t> out;
    int i = 0;
    for (size_t size : sizes) {
        uint8_t h[512] = {};
        snprintf(reinterpret_cast<char *>(h), 100, "file%d", i++);
        // The size field of a tar header: eleven octal digits and a terminating zero.
        snprintf(reinterpret_cast<char *>(h + 124), 12, "%011o", unsigned(size));
        memcpy(h + 257, "ustar", 6);
        h[156] = '0';
        // A tar checksum is taken with its own eight bytes counted as spaces, so they are filled
        // before summing and overwritten afterwards.
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : h) sum += c;
        snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
        out.insert(out.end(), h, h + 512);
        auto data = random_bytes(size, seed + unsigned(i));
        out.insert(out.end(), data.begin(), data.end());
        // Pads to whole 512 byte blocks: after a header and 513 bytes of data, 1025 becomes 1536.
        // An empty file adds no padding.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    // Two zero blocks end the archive.
    out.resize(out.size() + 1024, 0);
    return out;
}

// RMAN 8 KiB blocks that carry checksums (each confirms alone).
std::vector<uint8_t> rman_of(size_t blocks, uint32_t seed) {
    std::vector<uint8_t> out;
    for (size_t k = 0; k < blocks; k++) {
        auto b = random_bytes(8192, seed + unsigned(k));
        // Stamps the block's fields over the random bytes, which are seeded per block so that the
        // contents differ.
        bp_filter_test::rman8k_block(b.data());
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

TEST_F(BlobParser, StreamsRebuildAndSumsHold) {
    // Sizes on both sides of the 512 byte block, so that files with no padding, one byte of
    // padding and nearly a whole block of it all occur, and larger ones that span several
    // blocklets.
    const auto tar = tar_of({0, 1, 511, 512, 513, 1000, 20000, 3, 70000, 5}, 1);
    const auto rman = rman_of(12, 2);
    const auto noise = random_bytes(100000, 3);
    for (uint32_t seed : {1u, 2u, 3u}) {
        // A split of 0 offers the stream in one call. With at most 700 new bytes a call, regions
        // are often cut in two and the parser has to hold them back; larger splits mix whole and
        // cut regions.
        for (uint64_t split : {uint64_t(0), uint64_t(700), uint64_t(5000), uint64_t(40000)}) {
            check_stream(tar, split, seed, true);
            check_stream(rman, split, seed, true);
            // Random bytes must not be taken for metadata, so this stream has to come out as data
            // only.
            check_stream(noise, split, seed, false);
        }
    }
    // The message is evaluated only on failure, so the first report is not read when there is
    // none.
    EXPECT_TRUE(test_capture::reports().empty()) << test_capture::reports()[0];
}

TEST_F(BlobParser, FilteringOffCutsAsThePipeline) {
    const auto noise = random_bytes(200000, 4);
    blocklets *b = nullptr;
    // Mode 0 does all the work in the calling thread, which is why the loop below can read the
    // blocklets without waiting. Only lengths are compared, so the signature chosen here need not
    // be that of the settings.
    ASSERT_EQ(blocklets_create(nullptr, parser_, 9, 0, 64, 1, &b), nullptr);
    blocklets_parse(b, noise.data(), noise.size(), nullptr, 0, 0);
    std::vector<uint64_t> want;
    uint64_t length = 0;
    for (uint64_t n = 0; blocklets_get(b, n, &length, nullptr); n++) want.push_back(length);
    blocklets_destroy(b);
    // The cuts must not depend on how the stream is divided: the last cut of each non-final call
    // is held back and made again with more bytes behind it. At 3000 a call often brings less than
    // one maximum blocklet.
    for (uint64_t split : {uint64_t(0), uint64_t(3000), uint64_t(30000)}) {
        Result r = run(noise, BP_FILTER_TYPE_NONE, split, 7);
        EXPECT_EQ(r.lengths, want) << split;
        EXPECT_EQ(r.data, noise);
    }
}

TEST_F(BlobParser, NonFinalCallHoldsBackItsLastBlocklet) {
    const auto noise = random_bytes(100 * 1024, 5);
    bp_blob_parser *p = nullptr;
    ASSERT_EQ(bp_blob_parser_create(settings_, parser_, nullptr, 0, nullptr, nullptr,
                                    BP_FILTER_TYPE_NONE, nullptr, &p),
              nullptr);
    ASSERT_EQ(bp_blob_parser_parse(p, noise.data(), 0, noise.size(), false), nullptr);
    bp_parsed_blocklet b;
    uint64_t sum = 0, count = 0;
    while (bp_blob_parser_next_blocklet(p, &b)) {
        sum += b.length;
        count++;
        // An exact match: filtering is off, and without a matcher the pattern flag cannot be set.
        EXPECT_EQ(b.flags, uint32_t(BP_PARSED_BLOCKLET_SKIPPED_FILTER));
    }
    uint64_t consumed = bp_blob_parser_consumed(p);
    EXPECT_EQ(consumed, sum);
    // Something must stay behind, because the end of these bytes is not the end of the stream.
    EXPECT_LT(consumed, noise.size());
    // Guards against a parser that holds back everything, which would satisfy the checks above.
    EXPECT_GT(count, 0u);
    // The rest comes again, and a final call delivers it all.
    ASSERT_EQ(bp_blob_parser_parse(p, noise.data() + consumed, noise.size() - consumed, 0, true),
              nullptr);
    while (bp_blob_parser_next_blocklet(p, &b)) sum += b.length;
    EXPECT_EQ(sum, noise.size());
    bp_blob_parser_destroy(p);
}

TEST_F(BlobParser, LongRegionSplitsIntoPiecesOfOneBlockletEach) {
    // A pax header of 70000 bytes of data: metadata of 70512 bytes.
    bp_settings_set_integer(settings_, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 32768);
    // Both limits are raised together, or the cuts and the parser's maximum would disagree.
    blocklet_parser_set_max(parser_, 32768);
    std::vector<uint8_t> stream = tar_of({1000}, 9);
    {
        uint8_t h[512] = {};
        memcpy(h, "pax", 3);
        snprintf(reinterpret_cast<char *>(h + 124), 12, "%011o", 70000u);
        memcpy(h + 257, "ustar", 6);
        // This type marks an extended header, whose body describes the next file, so header and
        // body together form one long region.
        h[156] = 'x';
        memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : h) sum += c;
        snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
        std::vector<uint8_t> x(h, h + 512);
        auto body = random_bytes(70000, 10);
        x.insert(x.end(), body.begin(), body.end());
        // 512 + 70000 = 70512 bytes are padded to 70656, so that the archive after it starts on a
        // block boundary.
        x.resize((x.size() + 511) / 512 * 512, 0);
        stream.insert(stream.begin(), x.begin(), x.end());
    }
    Result r = run(stream, BP_FILTER_TYPE_UNKNOWN, 0, 1);
    // 70512 bytes take two full pieces and a rest of 5014, hence at least three blocklets; the
    // rest may share its blocklet with later records.
    ASSERT_GE(r.metadata.size(), 3u);
    bp_meta_data rec;
    ASSERT_TRUE(bp_meta_data_deserialise(&rec, r.metadata[0].data(), r.metadata[0].size()));
    // The maximum less the 19 byte record header, so the first piece fills its blocklet to the
    // last byte, as the next check confirms.
    EXPECT_EQ(rec.length, 32749u);
    EXPECT_EQ(r.metadata[0].size(), 32768u);
    EXPECT_EQ(r.unfiltered, stream.size());
    EXPECT_TRUE(rebuild(r, stream.size()) == stream);
}

TEST_F(BlobParser, PieceOfMetadataOnlyEndsWithEmptyPatternBlocklet) {
    // Two empty files: headers only.
    const auto tar = tar_of({0, 0}, 11);
    // Leaves out the two zero blocks at the end, so that after filtering no byte is left for the
    // pipeline.
    std::vector<uint8_t> headers(tar.begin(), tar.begin() + 1024);
    Result r = run(headers, BP_FILTER_TYPE_UNKNOWN, 0, 1);
    EXPECT_TRUE(r.empty_pattern);
    EXPECT_EQ(r.consumed, headers.size());
    // All 1024 bytes are counted as input by the records, while the empty blocklet accounts for
    // them as consumed.
    EXPECT_EQ(r.input, headers.size());
}

TEST_F(BlobParser, RefusesTinyMaximum) {
    // One below the smallest maximum accepted.
    bp_settings_set_integer(settings_, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 63);
    bp_blob_parser *p = nullptr;
    ml_error_stack *e = bp_blob_parser_create(settings_, parser_, nullptr, 0, nullptr, nullptr,
                                              BP_FILTER_TYPE_UNKNOWN, nullptr, &p);
    EXPECT_EQ(ml_error_stack_code(e), BP_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(p, nullptr);
    ml_error_stack_destroy(e);
    bp_settings_set_integer(settings_, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, 8);
    // For a maximum smaller than a record header the piece length is 0 and must not wrap around,
    // so only the maximum itself remains.
    EXPECT_EQ(bp_blob_parser_buffer_size(settings_), 8u);
}


void collect_log(void *context, uint32_t level, const char *, const char *, const char *,
                 const char *, int, const char *message) {
    // The level goes in front of the text, so that one comparison checks both.
    static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(level) + " " +
                                                                 message);
}

// The parser's check of the master filter's locations, fed directly: a
// location beyond the call's data (which the master filter never hands over)
// and the other bad ones are logged and dropped, the good ones kept in order.
TEST_F(BlobParser, BadLocationsAreLoggedAndIgnored) {
    std::vector<std::string> lines;
    ml_log *log = ml_log_create(nullptr, "test", nullptr);
    // The log keeps a pointer to lines, which is declared first and so outlives it.
    ml_log_set_callback(log, collect_log, &lines);
    const uint32_t tar = BP_FILTER_TYPE_TAR;
    const uint64_t total = 1000;
    // Kind 1 is metadata, the kind for which a zero length is refused; kind 3 lies just past the
    // last known one.
    auto loc = [&](uint32_t kind, int64_t offset, uint64_t length) {
        return bp_filter_location{kind, tar, offset, length, 1};
    };
    // Starts with the level as collect_log writes it.
    const std::string prefix = "3 The tar filter returned bad metadata. No data loss occurred. ";
    struct {
        bp_filter_locations in;
        std::vector<size_t> kept;  // indexes into in
        std::vector<std::string> reasons;
    } cases[] = {
        {{loc(1, 0, 512), loc(1, 1001, 10)}, {0}, {"Metadata offset is out of bounds."}},
        {{loc(2, 5000, 3), loc(1, 10, 20)}, {1}, {"Metadata offset is out of bounds."}},
        {{loc(1, 0, 100), loc(0, 1000, 0)}, {0, 1}, {}},  // at the end: kept
        {{loc(1, 10, 0)}, {}, {"Zero length metadata block found."}},
        {{loc(1, -1, 5), loc(1, 4, 5)}, {1}, {"Metadata offset is negative."}},
        {{loc(1, 100, 5), loc(1, 50, 5), loc(1, 200, 5)}, {0, 2}, {"Metadata is out of order."}},
        {{loc(1, 100, 50), loc(1, 120, 5), loc(1, 150, 5)}, {0, 2}, {"Metadata overlaps."}},
        {{loc(1, 100, 5), loc(3, 200, 5)}, {0}, {"Unknown metadata kind."}},
        // Each removal is checked against the location before it.
        {{loc(1, 0, 10), loc(1, 2000, 1), loc(1, 5, 1), loc(1, 10, 1)},
         {0, 3},
         {"Metadata offset is out of bounds.", "Metadata overlaps."}},
    };
    for (size_t k = 0; k < std::size(cases); k++) {
        lines.clear();
        // A copy, because the check erases in place and the expected entries are looked up in the
        // original list by index.
        bp_filter_locations locs = cases[k].in;
        bp_blob_parser_validate_locations(&locs, total, log);
        // Stops here on a wrong count, since the loop below would otherwise index past the
        // expected entries.
        ASSERT_EQ(locs.size(), cases[k].kept.size()) << k;
        for (size_t i = 0; i < locs.size(); i++) {
            EXPECT_EQ(locs[i].offset, cases[k].in[cases[k].kept[i]].offset) << k;
            EXPECT_EQ(locs[i].length, cases[k].in[cases[k].kept[i]].length) << k;
        }
        std::vector<std::string> want;
        for (const auto &r : cases[k].reasons) want.push_back(prefix + r);
        // Compares the whole list, so an extra line, a missing one or a different order fails as
        // well.
        EXPECT_EQ(lines, want) << k;
    }
    // Without a log the bad location is dropped all the same.
    bp_filter_locations locs{loc(1, 0, 10), loc(1, 1001, 1)};
    bp_blob_parser_validate_locations(&locs, total, nullptr);
    EXPECT_EQ(locs.size(), 1u);
    ml_log_destroy(log);
}

}  // namespace

// Blocklet hashes are those of the Blockpool's hash function: the setting's
// code (0 MD5, 1 SHA-1, 11 SHA-256) names a signature, and every parsed
// blocklet carries that signature's digest of its bytes, as wide as the
// settings say.
TEST(BlobParserHash, DigestOfTheHashFunctionSetting) {
    // No fixture here, so memory and libraries are started by hand and shut down in reverse order
    // at the end.
    ASSERT_TRUE(usebanks_initialise(0, MB_NO_LIMIT));
    ml_thread_package_init();
    ASSERT_EQ(bp_master_filter_library_initialise(), nullptr);
    const auto noise = random_bytes(100000, 5);
    for (int64_t code : {0, 1, 11}) {
        bp_settings_t *settings = bp_settings_create();
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, code);
        blocklet_parser *parser = bp_settings_create_parser(settings);
        bp_blob_parser *p = nullptr;
        ASSERT_EQ(bp_blob_parser_create(settings, parser, nullptr, 0, nullptr, nullptr, BP_FILTER_TYPE_NONE,
                                        nullptr, &p),
                  nullptr);
        // One final call, so no blocklet is held back and every byte of the noise is checked.
        ASSERT_EQ(bp_blob_parser_parse(p, noise.data(), 0, noise.size(), true), nullptr);
        const uint32_t id = bp_settings_get_signature_id(settings);
        bp_parsed_blocklet b;
        int seen = 0;
        while (bp_blob_parser_next_blocklet(p, &b)) {
            // The settings give the expected width, so a parser built for another hash function
            // fails before any digest is compared.
            ASSERT_EQ(bp_parsed_blocklet_hash_width(&b), bp_settings_get_hash_width(settings)) << code;
            // Sized from the signature itself, so the comparison below covers the whole digest and
            // not a prefix.
            std::vector<uint8_t> digest(sg_id_width(id));
            signature_t *sg = sg_create(id);
            sg_digest(sg, b.data, b.length, digest.data());
            sg_destroy(sg);
            EXPECT_EQ(memcmp(bp_blocklet_hash_data(&b.hash), digest.data(), digest.size()), 0) << code;
            ++seen;
        }
        // Without it the test would pass when no blocklet came out at all.
        EXPECT_GT(seen, 0);
        bp_blob_parser_destroy(p);
        blocklet_parser_destroy(parser);
        bp_settings_destroy(settings);
    }
    bp_master_filter_library_finalise();
    ml_thread_package_fini();
    usebanks_finalise();
}
