// Source BLOB: segments of a source with filtered blocklets, metadata runs
// and a pattern blocklet, written into a recorded target and laid out
// again, equal the source range byte for byte (whole copies by reference
// only, cut ends rebuilt, metadata clipped and rebased; consecutive
// segments continue the scan); bad requests and bad stored data are
// errors, never assertions, and a corrupt source fails before anything is
// written.
#include "blockpool/store/blob/bp_source_blob.h"

#include <memory>
#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob.h"
#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/store/blob/bp_blob_test_util.h"
#include "blockpool/store/blob/bp_stitch_test_util.h"
#include "blockpool/core/bp_error.h"
#include "common/runtime/test_capture.h"

namespace {

using blob_test::take;
using stitch_test::Copies;
using stitch_test::Source;
using stitch_test::Target;

class SourceBlob : public blob_test::Fixture {
protected:
    void SetUp() override {
        Fixture::SetUp();
        reset();
    }
    void TearDown() override {
        bp_source_blob_destroy(source, log);
        target.reset();
        stream.reset();
        copies.reset();
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});  // no assertion was reached
        Fixture::TearDown();
    }
    // The standard source: plain, filtered (metadata inside and at the
    // start of a blocklet, and described a blocklet ahead) and pattern
    // blocklets.
    void build_standard() {
        stream->data(5000);
        stream->data(6000, {{100, 50}, {3000, 200}});
        stream->pattern(4096, 0x41414141);
        stream->data(3000);
        stream->data(7000, {{0, 30}});
        stream->data(2500);
        // The regions of the second blocklet are described before the first.
        stream->group({3000, 3000}, {{100, 20}, {3500, 40}});
    }
    void open(uint32_t extra_flags = 0, uint64_t length = 0) {
        bp_stitch_source_io_t io = copies->io();
        uint8_t tag[16] = {0xAB};
        ASSERT_EQ(take(bp_source_blob_create(settings, nullptr, log, tag, 16, stream->open(settings, extra_flags, length),
                                             &io, &source)),
                  "");
    }
    std::string write(uint64_t o, uint64_t l, bool allow_corrupt = false) {
        bp_stitch_target_t t = target->target();
        written = 0;
        corrupt = false;
        return take(bp_source_blob_write_segment(source, log, &t, nullptr, o, l, allow_corrupt, &written, &corrupt));
    }
    // The target's bytes [t, t + l) against the source's [o, o + l).
    void expect_range(uint64_t o, uint64_t l, uint64_t t) {
        std::vector<uint8_t> got = target->stream(t + l);
        EXPECT_TRUE(std::equal(got.begin() + long(t), got.end(), stream->stream.begin() + long(o)));
        EXPECT_EQ(target->faults, std::vector<std::string>{});
    }
    // Fresh doubles.
    void reset() {
        bp_source_blob_destroy(source, log);
        source = nullptr;
        target.reset();
        stream.reset();
        copies = std::make_unique<Copies>();
        stream = std::make_unique<Source>(copies.get());
        target = std::make_unique<Target>(copies.get());
    }
    std::unique_ptr<Copies> copies;
    std::unique_ptr<Source> stream;
    std::unique_ptr<Target> target;
    bp_source_blob_t *source = nullptr;
    uint64_t written = 0;
    bool corrupt = false;
};

TEST_F(SourceBlob, WholeSourceIsReferencedRowByRow) {
    build_standard();
    open();
    ASSERT_EQ(write(0, 0), "");
    EXPECT_EQ(written, stream->stream.size());
    ASSERT_EQ(target->rows.size(), bp_blob_blocklet_list_get_count(stream->rows));
    for (const Target::Row &r : target->rows) EXPECT_TRUE(r.referenced);
    EXPECT_EQ(copies->reads, 0u);
    EXPECT_EQ(target->blob_flags, uint32_t(BP_BLOB_FLAG_FILTERED));
    expect_range(0, stream->stream.size(), 0);
}

TEST_F(SourceBlob, SegmentsEqualTheSourceRange) {
    struct Case {
        const char *name;
        uint64_t o, l, t;
        bool rebuilt;  // a data blocklet is rebuilt (an end cuts one)
    };
    const uint64_t L = 33596;
    const Case cases[] = {
        {"whole source behind other data: metadata rebased", 0, L, 1000, false},
        {"start inside the first blocklet", 100, L - 100, 0, true},
        {"end inside a metadata region", 0, 5120, 0, true},
        {"start inside a metadata region", 5120, 4000, 0, true},
        {"inside one filtered blocklet", 5050, 3500, 7, true},
        {"through the pattern blocklet", 11500, 1000, 0, true},
        {"start inside metadata at a blocklet's start", 18100, 1000, 0, true},
        {"blocklet boundaries", 5000, 10096, 0, false},
        {"cut a blocklet described a blocklet ahead", 31000, 1000, 3, true},
        {"end inside it", 29000, 2120, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        build_standard();
        ASSERT_EQ(stream->stream.size(), L);
        open();
        target->offset = c.t;
        ASSERT_EQ(write(c.o, c.l), "");
        EXPECT_EQ(written, c.l);
        EXPECT_EQ(target->offset, c.t + c.l);
        EXPECT_EQ(target->rebuilt_data() > 0, c.rebuilt);
        for (const Target::Row &r : target->rows) {
            EXPECT_FALSE((r.flags & BP_PARSED_BLOCKLET_META_DATA) && r.referenced);
        }
        expect_range(c.o, c.l, c.t);
    }
}

// Consecutive segments of one source continue its scan and together make
// the whole source.
TEST_F(SourceBlob, ConsecutiveSegmentsMakeTheWhole) {
    build_standard();
    open();
    const uint64_t cuts[] = {0, 5120, 5121, 15500, 18110, 31100, 33596};
    for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; i++) {
        ASSERT_EQ(write(cuts[i], cuts[i + 1] - cuts[i]), "") << cuts[i];
        EXPECT_EQ(source->scan_segment_offset, cuts[i]);
    }
    EXPECT_GT(source->scan_blocklet_number, 0u);
    expect_range(0, stream->stream.size(), 0);
}

// Refused requests and bad stored data: the code and newest text; none
// reaches an assertion, and a corrupt source writes nothing.
TEST_F(SourceBlob, FailuresAreErrors) {
    struct Case {
        const char *name;
        std::string expected;
        bool nothing_written;
    };
    const Case cases[] = {
        {"past the end",
         "8: The requested segment is not in the source BLOB. Segment offset is 33000, length is 600. Source BLOB "
         "length is 33596.",
         true},
        {"multi-byte pattern cut",
         "7: Writing a BLOB segment that cuts through a multi-byte pattern blocklet is not supported.", false},
        {"flagged corrupt", "6: Source BLOB is corrupt.", true},
        {"corrupt copy referenced", "6: Source BLOB is corrupt.", false},
        {"corrupt copy read back", "6: Source BLOB is corrupt.", false},
        {"metadata blocklet not a record list", "6: Internal reference #45B48E4E.", false},
        {"metadata does not add up", "6: Meta-data blocklet length mismatch.", false},
        {"partial source", "6: Adding cancelled or partial BLOB.", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::string name = c.name;
        uint32_t flags = 0;
        uint64_t length = 0, o = 0, l = 0;
        if (name == "multi-byte pattern cut") {
            stream->data(100);
            stream->pattern(4096, 0x41424344);
            o = 200;
        } else if (name == "metadata blocklet not a record list") {
            stream->data(100);
            stream->data(500, {{10, 20}});
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(stream->rows);
            bp_blob_blocklet_list_get(stream->rows, 1, r);
            std::vector<uint8_t> hash(16);
            bp_blob_blocklet_get_hash(r, hash.data(), 16);
            copies->data[stitch_test::key(bp_blob_blocklet_get_cluster(r), hash.data())][0] ^= 0xFF;
            bp_blob_blocklet_destroy(r);
            o = 50;
        } else if (name == "metadata does not add up") {
            stream->data(100);
            stream->data(500, {{10, 20}});
            // The data blocklet claims 10 bytes more room than it has.
            bp_blob_blocklet_list_t *fixed = bp_blob_blocklet_list_create(16, false);
            bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(stream->rows);
            for (uint64_t i = 0; i < 3; i++) {
                bp_blob_blocklet_list_get(stream->rows, i, r);
                std::vector<uint8_t> hash(16);
                bp_blob_blocklet_get_hash(r, hash.data(), 16);
                uint32_t u = bp_blob_blocklet_get_unfiltered_length(r);
                bp_blob_blocklet_list_append(fixed, bp_blob_blocklet_get_offset(r), hash.data(), 16,
                                             bp_blob_blocklet_get_cluster(r), 0, bp_blob_blocklet_get_length(r),
                                             i == 2 ? u + 10 : u, bp_blob_blocklet_get_flags(r));
            }
            bp_blob_blocklet_destroy(r);
            bp_blob_blocklet_list_destroy(stream->rows);
            stream->rows = fixed;
            length = 610;
            o = 50;
            l = 300;
        } else {
            build_standard();
            if (name == "past the end") {
                o = 33000;
                l = 600;
            }
            if (name == "flagged corrupt") flags = BP_BLOB_FLAG_POSSIBLY_CORRUPT;
            if (name == "partial source") flags = BP_BLOB_FLAG_PARTIAL;
            if (name == "corrupt copy referenced" || name == "corrupt copy read back") {
                // The third data row (the filtered one after the first) is
                // whole in [0, L) and cut in [5050, ...).
                bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(stream->rows);
                bp_blob_blocklet_list_get(stream->rows, 2, r);
                std::vector<uint8_t> hash(16);
                bp_blob_blocklet_get_hash(r, hash.data(), 16);
                copies->corrupt.insert(stitch_test::key(bp_blob_blocklet_get_cluster(r), hash.data()));
                bp_blob_blocklet_destroy(r);
                if (name == "corrupt copy read back") {
                    o = 5050;
                    l = 100;
                }
            }
        }
        open(flags, length);
        EXPECT_EQ(write(o, l), c.expected);
        if (c.nothing_written) {
            EXPECT_EQ(target->rows.size(), 0u);
            EXPECT_EQ(target->blob_flags, 0u);
        }
        EXPECT_EQ(corrupt, name.find("corrupt copy") != std::string::npos || name == "flagged corrupt");
        EXPECT_EQ(copies->flagged, name == "corrupt copy referenced" ? 1u : 0u);
        EXPECT_EQ(test_capture::messages(), std::vector<std::string>{});
    }
}

// With allow-corrupt the copy goes on over corrupt data and marks it.
TEST_F(SourceBlob, AllowCorruptCopiesOn) {
    build_standard();
    bp_blob_blocklet_t *r = bp_blob_blocklet_list_new_blocklet(stream->rows);
    bp_blob_blocklet_list_get(stream->rows, 2, r);
    std::vector<uint8_t> hash(16);
    bp_blob_blocklet_get_hash(r, hash.data(), 16);
    copies->corrupt.insert(stitch_test::key(bp_blob_blocklet_get_cluster(r), hash.data()));
    bp_blob_blocklet_destroy(r);
    open();
    ASSERT_EQ(write(0, 0, true), "");
    EXPECT_TRUE(corrupt);
    EXPECT_EQ(copies->flagged, 1u);
    EXPECT_TRUE(target->blob_flags & BP_BLOB_FLAG_POSSIBLY_CORRUPT);
    expect_range(0, stream->stream.size(), 0);
}

}  // namespace
