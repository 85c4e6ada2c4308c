// BLOB header: records written and read back (golden bytes shared with the
// Python reader), legacy versions and their detection, damaged and hostile
// blocks answered with errors, flags, row bookkeeping, upgrade of older
// blocks, equality, the reference-count bytes and the printed form.
#include "blockpool/store/blob/bp_blob_header.h"

#include <string.h>

#include <string>
#include <vector>

#include "blockpool/store/blob/bp_blob_test_util.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"

namespace {

using blob_test::take;

// Fixture for the tests below, which share one pattern: build a header or raw bytes, pass them
// through the reader or writer, and compare fields, error text and captured assertion reports. The
// base class supplies the settings and the log. Headers are raw pointers, so a test destroys each
// one it creates or reads.
class Header : public blob_test::Fixture {
protected:
    // Reads one record and checks the cursor rule on both paths: after an error the cursor has not
    // moved and no header is set, after success it stands at the end of the bytes. The vector must
    // therefore hold exactly one record, with nothing behind it. A returned header belongs to the
    // caller.
    bp_blob_header_t *read_record(const std::vector<uint8_t> &r, uint32_t serial, std::string *error = nullptr) {
        const uint8_t *cursor = r.data();
        bp_blob_header_t *h = nullptr;
        std::string e = take(bp_blob_header_read_checked(settings, &cursor, r.size(), serial, &h));
        // The error text is stored before the outcome is tested, so a successful read leaves an
        // empty string in it.
        if (error != nullptr) *error = e;
        if (!e.empty()) {
            EXPECT_EQ(cursor, r.data());
            EXPECT_EQ(h, nullptr);
            return nullptr;
        }
        EXPECT_EQ(cursor, r.data() + r.size());
        return h;
    }
};

// Overwrites n bytes at position at with the low n bytes of v, highest first: v = 1000 with n = 4
// gives 00 00 03 E8. The vector must already reach at + n, and n is at most 8, the width of v.
void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// The golden version 3 header (the Python reader knows the same recipe).
bp_blob_header_t *golden_v3() {
    // The result belongs to the caller and comes back marked as modified, since the setters below
    // raise the marks. Tests that look at those marks clear them first; Print relies on them being
    // set.
    bp_blob_header_t *h = bp_blob_header_create_with_width(16);
    uint8_t tag[16];
    for (int i = 0; i < 16; i++) tag[i] = uint8_t(0xA0 + i);
    bp_blob_header_set_tag(h, tag);
    // Eight different bytes, so a swapped or shifted byte in the stored length changes the value.
    // Print expects the same number in decimal.
    bp_blob_header_set_length(h, 0x0102030405060708ull);
    h->blocklet_count = 3;
    // A new header starts at 1 and 1, so this changes both counts and raises both the
    // references-modified and the modified mark.
    bp_blob_header_set_reference_counts(h, 2, 5);
    bp_blob_header_set_cluster_range(h, 4, 10, 20);
    bp_blob_header_set_sequence_number(h, 77);
    h->metadata_blocklet_count = 1;
    h->metadata_length = 300;
    h->flags = BP_BLOB_FLAG_FILTERED | BP_BLOB_FLAG_SUPPORT_NON_LINEAR | BP_BLOB_FLAG_NEW_STATS;
    h->non_linear_segments = 2;
    return h;
}

// A legacy record of version 1 or 2: eight zero bytes, the fields, the tag
// (0x50 + i) and the MD5.
std::vector<uint8_t> legacy_record(int version) {
    size_t size = version == 1 ? 41 : 81;
    // Header, 16 tag bytes and 16 digest bytes: 73 bytes for version 1, 113 for version 2. The
    // vector starts zeroed, which supplies the eight leading zero bytes that mark a legacy header.
    std::vector<uint8_t> b(size + 16 + 16);
    put_be(b, 8, 1000, 8);
    put_be(b, 16, 2, 8);
    // Legacy headers store a single reference count. The reader puts it into both in-memory
    // counts, which is why LegacyRecords expects 3 for each.
    put_be(b, 24, 3, 4);
    b[28] = 0x0C;
    put_be(b, 29, 1, 4);
    put_be(b, 33, 5, 4);
    // The last version 1 field, ending at byte 41. Version 2 adds the sequence number in bytes 41
    // to 48 and leaves the rest up to 81 zero.
    put_be(b, 37, 6, 4);
    if (version == 2) put_be(b, 41, 9, 8);
    for (int i = 0; i < 16; i++) b[size + i] = uint8_t(0x50 + i);
    // The digest covers header and tag, 57 or 97 bytes, so it must be computed after every field
    // and the tag are in place.
    std::vector<uint8_t> d = blob_test::md5(b.data(), size + 16);
    memcpy(b.data() + size + 16, d.data(), 16);
    return b;
}

TEST_F(Header, RecordRoundTrip) {
    bp_blob_header_t *h = golden_v3();
    h->version = 2;  // records are always written as version 3
    std::vector<uint8_t> record, block;
    // With keep_version false the call changes the header itself as well as the output, so h has
    // version 3 afterwards.
    bp_blob_header_write_record(h, false, &record, &block);
    EXPECT_EQ(bp_blob_header_get_version(h), 3u);
    // 104 header bytes, 16 tag bytes and 16 digest bytes.
    ASSERT_EQ(record.size(), 136u);
    EXPECT_EQ(bp_blob_header_get_record_size(h), 136u);
    EXPECT_EQ(block, std::vector<uint8_t>(record.begin(), record.begin() + 104));
    // The last 24 bytes of a version 3 header are written as zero.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 80, record.begin() + 104), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(blob_test::md5(record.data(), 120), std::vector<uint8_t>(record.begin() + 120, record.end()));
    blob_test::golden("bp_blob_header_record", "v3_tag16.rec", record);

    bp_blob_header_t *back = read_record(record, 42);
    ASSERT_NE(back, nullptr);
    // This holds although h has serial number 0 and back has 42: the serial number is not part of
    // equality. It comes from the caller of the reader and is not stored in the record. The
    // separate field checks below catch what equality would let pass.
    EXPECT_TRUE(bp_blob_header_equal(h, back));
    EXPECT_EQ(back->version, 3u);
    EXPECT_EQ(back->length, h->length);
    EXPECT_EQ(back->blob_references, 2u);
    EXPECT_EQ(back->blocklet_references, 5u);
    EXPECT_EQ(back->sequence_number, 77u);
    EXPECT_EQ(back->metadata_blocklet_count, 1u);
    EXPECT_EQ(back->metadata_length, 300u);
    EXPECT_EQ(back->flags, h->flags);
    EXPECT_EQ(back->non_linear_segments, 2u);
    EXPECT_EQ(back->unique_clusters, 4u);
    EXPECT_EQ(back->lowest_cluster, 10u);
    EXPECT_EQ(back->highest_cluster, 20u);
    EXPECT_EQ(back->serial_number, 42u);
    // Reading fills the fields without raising the modified mark, so a header just loaded does not
    // look as if it needs writing.
    EXPECT_FALSE(bp_blob_header_is_modified(back));
    EXPECT_EQ(memcmp(back->tag, h->tag, 16), 0);
    // Written again, the record is byte for byte the same.
    std::vector<uint8_t> again;
    bp_blob_header_write_record(back, false, &again, nullptr);
    EXPECT_EQ(again, record);
    bp_blob_header_destroy(back);
    bp_blob_header_destroy(h);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, LegacyRecords) {
    for (int version : {1, 2}) {
        std::vector<uint8_t> r = legacy_record(version);
        blob_test::golden("bp_blob_header_record", "legacy_v" + std::to_string(version) + ".rec", r);
        // Both versions begin with eight zero bytes, so in checksum mode it is the matching
        // digest, at byte 57 or at byte 97, that tells them apart.
        EXPECT_EQ(bp_blob_header_detect_version(r.data(), r.size(), bp_blob_header_detect_mode::checksum, 16),
                  uint64_t(version));
        bp_blob_header_t *h = read_record(r, 7);
        ASSERT_NE(h, nullptr) << version;
        EXPECT_EQ(h->version, uint64_t(version));
        EXPECT_EQ(h->length, 1000u);
        EXPECT_EQ(h->blocklet_count, 2u);
        EXPECT_EQ(h->blob_references, 3u);
        EXPECT_EQ(h->blocklet_references, 3u);
        EXPECT_EQ(h->flags, 0x0Cu);
        EXPECT_EQ(h->unique_clusters, 1u);
        EXPECT_EQ(h->lowest_cluster, 5u);
        EXPECT_EQ(h->highest_cluster, 6u);
        // Version 1 has no sequence number, and the reader answers 0 for it.
        EXPECT_EQ(h->sequence_number, version == 2 ? 9u : 0u);
        EXPECT_EQ(h->tag[15], 0x5F);
        // The header block alone reads by its size.
        bp_blob_header_t *b = nullptr;
        // Without a digest the block length decides: 41 bytes of a legacy header mean version 1,
        // 81 mean version 2.
        EXPECT_EQ(take(bp_blob_header_read(settings, r.data(), version == 1 ? 41 : 81, r.data() + 41, 0, &b)), "");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->version, uint64_t(version));
        bp_blob_header_destroy(b);
        bp_blob_header_destroy(h);
    }
    // A legacy record whose version 1 checksum also matches is version 2.
    std::vector<uint8_t> r = legacy_record(2);
    // The version 1 digest covers bytes 0 to 56. Storing it from byte 57 on leaves those bytes
    // alone, so it stays valid.
    std::vector<uint8_t> d1 = blob_test::md5(r.data(), 41 + 16);
    // The version 1 digest would sit at 57..72, inside version 2's unread
    // zero bytes; the tag and version 2 digest follow the header.
    memcpy(r.data() + 57, d1.data(), 16);
    // Computed only now because the version 2 digest covers bytes 0 to 96, including the 16 just
    // written. Taken earlier, it would no longer match and only version 1 would be found.
    std::vector<uint8_t> d2 = blob_test::md5(r.data(), 81 + 16);
    memcpy(r.data() + 97, d2.data(), 16);
    // Both digests match in these 113 bytes, so the answer shows that version 2 takes precedence
    // over version 1.
    EXPECT_EQ(bp_blob_header_detect_version(r.data(), r.size(), bp_blob_header_detect_mode::checksum, 16), 2u);
    // Cut to a version 1 record's length, only the version 1 test fits.
    EXPECT_EQ(bp_blob_header_detect_version(r.data(), 41 + 32, bp_blob_header_detect_mode::checksum, 16), 1u);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, DetectVersion) {
    bp_blob_header_t *h = golden_v3();
    std::vector<uint8_t> v3;
    bp_blob_header_write_record(h, false, &v3, nullptr);
    bp_blob_header_destroy(h);
    // Each call changes one byte in a fresh copy, so the cases stay independent and v3 itself
    // remains a valid record.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = v3;
        b[at] = value;
        return b;
    };
    // Each case gives the expected answer for the same bytes in both modes. Size mode does not
    // look at tag or digest, so a record cut to 135 bytes or with a flipped digest byte is still
    // version 3 there and 0 in checksum mode. Byte 7 is the low byte of the version word. Zero
    // bytes without the magic are version 1 at 41 bytes and version 2 at 104, never version 3.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t checksum, size;
    } cases[] = {
        {"version 3 record", v3, 3, 3},
        {"truncated by one byte", std::vector<uint8_t>(v3.begin(), v3.end() - 1), 0, 3},
        {"flipped header byte", with(50, v3[50] ^ 1), 0, 3},
        {"flipped digest byte", with(135, v3[135] ^ 0x80), 0, 3},
        {"version word 4 behind the magic", with(7, 4), 0, 0},
        {"version word 0 behind the magic", with(7, 0), 0, 0},
        {"magic damaged", with(0, 0xEB), 0, 0},
        {"eight zero bytes, 41 long", std::vector<uint8_t>(41, 0), 0, 1},
        {"eight zero bytes, 104 long", std::vector<uint8_t>(104, 0), 0, 2},
        {"too short for any header", std::vector<uint8_t>(7, 0), 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bp_blob_header_detect_version(c.bytes.data(), c.bytes.size(), bp_blob_header_detect_mode::checksum,
                                                16),
                  c.checksum)
            << c.name;
        EXPECT_EQ(bp_blob_header_detect_version(c.bytes.data(), c.bytes.size(), bp_blob_header_detect_mode::size, 16),
                  c.size)
            << c.name;
    }
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, HostileBlocksAreErrors) {
    bp_blob_header_t *h = golden_v3();
    std::vector<uint8_t> block;
    bp_blob_header_write_record(h, false, nullptr, &block);
    bp_blob_header_destroy(h);
    uint8_t tag[16] = {};
    // Replaces n bytes in a copy of the good block, so each case differs from a readable header in
    // one place only.
    auto with = [&](size_t at, uint64_t v, int n) {
        std::vector<uint8_t> b = block;
        put_be(b, at, v, n);
        return b;
    };
    // Which error wins depends on the bytes. Writing 3 over the first eight bytes gives a zero
    // first word and version word 3, but a legacy header needs both words zero. Clearing bytes 48
    // to 51 removes the blocklet reference count while the BLOB count stays 2. Sixty zero bytes
    // are more than a version 1 block, so they are taken as a version 2 block that lacks 21 bytes.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"first word neither zero nor the magic", with(0, 0x12345678, 4), "6: BLOB header magic number mismatch."},
        {"zero first word, version word set", with(0, 3, 8), "6: BLOB header magic number mismatch."},
        {"version above 3", with(4, 4, 4), "10004: Unsupported BLOB header version."},
        {"version 0 behind the magic", with(4, 0, 4), "6: Unsupported BLOB header version."},
        {"BLOB references without blocklet references", with(48, 0, 4),
         "6: Cannot have a BLOB with BLOB references > 0, blocklet references 0."},
        {"version 3 block cut short", std::vector<uint8_t>(block.begin(), block.begin() + 90),
         "6: BLOB header block too short for version 3."},
        {"legacy block shorter than version 2", std::vector<uint8_t>(60, 0),
         "6: BLOB header block too short for version 2."},
    };
    for (const auto &c : cases) {
        bp_blob_header_t *out = nullptr;
        EXPECT_EQ(take(bp_blob_header_read(settings, c.bytes.data(), c.bytes.size(), tag, 0, &out)), c.error)
            << c.name;
        EXPECT_EQ(out, nullptr) << c.name;
    }
    // As records the same damage fails the checksum; an unknown version
    // word behind the magic is not recognised either.
    std::vector<uint8_t> record;
    h = golden_v3();
    bp_blob_header_write_record(h, false, &record, nullptr);
    bp_blob_header_destroy(h);
    // The block reader answers 10004 for a version above 3. The record reader must first recognise
    // the version through the checksum, so the same kind of damage ends as a checksum failure
    // here.
    put_be(record, 4, 9, 4);
    std::string error;
    EXPECT_EQ(read_record(record, 0, &error), nullptr);
    EXPECT_EQ(error, "-1: BLOB header checksum failed.");
    // One byte short of a version 3 record with this tag width, yet long enough for both legacy
    // layouts, whose digests do not match zero bytes.
    EXPECT_EQ(read_record(std::vector<uint8_t>(135, 0), 0, &error), nullptr);
    EXPECT_EQ(error, "-1: BLOB header checksum failed.");
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, ReferenceRuleRecordNeverAsserts) {
    // A record with a valid digest over a header that breaks the
    // reference-count rule is an error, not an assertion.
    bp_blob_header_t *h = golden_v3();
    std::vector<uint8_t> record;
    bp_blob_header_write_record(h, false, &record, nullptr);
    bp_blob_header_destroy(h);
    put_be(record, 48, 0, 4);
    // The digest is renewed after the count is cleared. With the old digest the read would stop at
    // the checksum and never reach the reference-count rule this test is about.
    std::vector<uint8_t> d = blob_test::md5(record.data(), 120);
    memcpy(record.data() + 120, d.data(), 16);
    std::string error;
    EXPECT_EQ(read_record(record, 0, &error), nullptr);
    EXPECT_EQ(error, "6: Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, CreateFromSettings) {
    // The tag width follows from both settings together: hash function 11 gives 32 bytes with BLOB
    // tag 0 and 16 with BLOB tag 2. Every round sets both values, so nothing carries over from the
    // round before.
    struct Case {
        int64_t hash_function, blob_tag;
        uint64_t width;
    } cases[] = {{0, 1, 16}, {11, 0, 32}, {11, 2, 16}};
    for (const auto &c : cases) {
        bp_settings_set_integer(settings, BP_SETTINGS_HASH_FUNCTION, c.hash_function);
        bp_settings_set_integer(settings, BP_SETTINGS_BLOB_TAG, c.blob_tag);
        bp_blob_header_t *h = bp_blob_header_create(settings);
        EXPECT_EQ(h->tag_length, c.width);
        EXPECT_EQ(h->version, 3u);
        EXPECT_EQ(h->blob_references, 1u);
        EXPECT_EQ(h->blocklet_references, 1u);
        EXPECT_EQ(h->flags, 0u);
        EXPECT_FALSE(bp_blob_header_is_modified(h));
        // The hash width is 8 until the full hash flag is set. After that it depends on the hash
        // function and not on the tag: the third case has a 16-byte tag and a 32-byte hash.
        EXPECT_EQ(bp_blob_header_get_hash_width(h, settings), 8u);
        bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_FULL_HASH, true);
        EXPECT_EQ(bp_blob_header_get_hash_width(h, settings), c.hash_function == 0 ? 16u : 32u);
        bp_blob_header_destroy(h);
    }
}

TEST_F(Header, Flags) {
    struct Case {
        uint32_t flags;
        const char *text;
    } cases[] = {
        {0, "Normal"},
        {0x1, "Possibly Corrupt"},
        {0x6, "Cancelled|Partial"},
        {0x7FF,
         "Possibly Corrupt|Cancelled|Partial|Filtered|Full hash|Skipped filter|Budget limited|Support "
         "non-linear|Non-linear|New stats|References required"},
    };
    for (const auto &c : cases) {
        rope *r = rope_create_cstr("");
        bp_blob_header_format_flags(c.flags, r);
        EXPECT_STREQ(rope_cstr(r), c.text);
        rope_destroy(r);
    }
    bp_blob_header_t *h = golden_v3();
    // The golden header arrives marked as modified. Clearing the mark lets the check below show
    // that set_flag raises it even when the flag already had the requested value.
    bp_blob_header_clear_modified(h);
    // Clearing Possibly Corrupt while clear logs nothing; while set, once.
    bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    EXPECT_TRUE(lines_now().empty());
    EXPECT_TRUE(bp_blob_header_is_modified(h));
    bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    EXPECT_TRUE(bp_blob_header_test_flag(h, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
    bp_blob_header_set_flag(log, h, BP_BLOB_FLAG_POSSIBLY_CORRUPT, false);
    // The message carries the tag in hexadecimal, and there is one line for three calls: only the
    // change from set to clear is logged.
    EXPECT_EQ(lines_now(), (std::vector<std::string>{"4 BLOB A0A1A2A3A4A5A6A7A8A9AAABACADAEAF has been repaired."}));
    // Partial and Cancelled zero the tag.
    for (bp_blob_flag f : {BP_BLOB_FLAG_PARTIAL, BP_BLOB_FLAG_CANCELLED}) {
        // A new header for each flag, because after the first one the tag would already be zero
        // and the second check would prove nothing.
        bp_blob_header_t *g = golden_v3();
        bp_blob_header_set_flag(log, g, f, true);
        EXPECT_EQ(std::vector<uint8_t>(g->tag, g->tag + 16), std::vector<uint8_t>(16, 0));
        bp_blob_header_destroy(g);
    }
    // Anything but one of the eleven bits is misuse.
    EXPECT_FALSE(bp_blob_header_test_flag(h, bp_blob_flag(0x3)));
    // 0x800 is one bit above the eleven known flags, while 0x3 combines two known ones. Each call
    // reports once, and the refused set leaves the flag word unchanged.
    bp_blob_header_set_flag(log, h, bp_blob_flag(0x800), true);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Unknown BLOB flag.", "Unknown BLOB flag."}));
    EXPECT_EQ(h->flags & 0x800, 0u);
    bp_blob_header_destroy(h);
}

// Appends four rows and follows the running totals. A row that does not start at the expected
// offset opens another non-linear segment, and the length grows only to the furthest end reached.
TEST_F(Header, AppendBlocklet) {
    bp_blob_header_t *h = bp_blob_header_create_with_width(16);
    bp_blob_header_append_blocklet(h, 0, 0, 80, 100);
    EXPECT_FALSE(bp_blob_header_test_flag(h, BP_BLOB_FLAG_NON_LINEAR));
    // The first row covers 0 to 100 unfiltered, so offset 200 leaves a gap: the flag is set, one
    // segment is counted and the length becomes 200 + 100 = 300.
    bp_blob_header_append_blocklet(h, 200, 0, 100, 100);
    EXPECT_TRUE(bp_blob_header_test_flag(h, BP_BLOB_FLAG_NON_LINEAR));
    EXPECT_EQ(h->non_linear_segments, 1u);
    EXPECT_EQ(h->length, 300u);
    // The 20 bytes come from the first row, 100 unfiltered less 80. The second row has equal
    // lengths and adds nothing.
    EXPECT_EQ(h->metadata_length, 20u);
    // A metadata blocklet at the next expected offset.
    bp_blob_header_append_blocklet(h, 300, 0x1, 50, 0);
    EXPECT_EQ(h->metadata_blocklet_count, 1u);
    EXPECT_EQ(h->length, 300u);
    EXPECT_EQ(h->non_linear_segments, 1u);
    // An earlier offset (a rewrite) does not shrink the length.
    bp_blob_header_append_blocklet(h, 0, 0, 100, 100);
    // Offset 0 is not the expected 300, so a second segment is counted, while the row ends at 100
    // and the length stays 300.
    EXPECT_EQ(h->non_linear_segments, 2u);
    EXPECT_EQ(h->length, 300u);
    // The metadata row counts here too, in addition to its own counter.
    EXPECT_EQ(h->blocklet_count, 4u);
    EXPECT_TRUE(bp_blob_header_is_modified(h));
    bp_blob_header_destroy(h);
}

TEST_F(Header, UpgradeBlock) {
    std::vector<uint8_t> legacy = legacy_record(1);
    // Filled with a nonzero byte, so that the tail the upgrade must set to zero can be told from
    // bytes it never touched.
    std::vector<uint8_t> target(104, 0xEE);
    EXPECT_EQ(bp_blob_header_upgrade_block(legacy.data(), 41, target.data(), target.size()), 1u);
    // The version word holds the source's version, 1, and not the current one. The fields keep the
    // old layout, so a reader has to know which layout follows.
    EXPECT_EQ(std::vector<uint8_t>(target.begin(), target.begin() + 8),
              (std::vector<uint8_t>{0xEA, 0xEB, 0xE8, 0x4E, 0, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(target.begin() + 8, target.begin() + 41),
              std::vector<uint8_t>(legacy.begin() + 8, legacy.begin() + 41));
    // The remaining 104 - 41 = 63 bytes.
    EXPECT_EQ(std::vector<uint8_t>(target.begin() + 41, target.end()), std::vector<uint8_t>(63, 0));
    // The upgraded block reads as version 1 with the same fields.
    uint8_t tag[16] = {};
    bp_blob_header_t *h = nullptr;
    // The block is 104 bytes long now, but magic and version word identify it, not its length.
    // Without them a legacy block of this size would be taken for version 2.
    EXPECT_EQ(take(bp_blob_header_read(settings, target.data(), target.size(), tag, 0, &h)), "");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 1u);
    EXPECT_EQ(h->length, 1000u);
    EXPECT_EQ(h->highest_cluster, 6u);
    bp_blob_header_destroy(h);
    // A version 2 block keeps its sequence number; a current one is copied.
    std::vector<uint8_t> v2 = legacy_record(2);
    EXPECT_EQ(bp_blob_header_upgrade_block(v2.data(), 81, target.data(), target.size()), 2u);
    // The sequence number 9 occupies bytes 41 to 48 with the highest byte first, so its value is
    // in byte 48.
    EXPECT_EQ(target[48], 9);
    // Blocks that are no header leave the target alone.
    std::vector<uint8_t> before = target;
    std::vector<uint8_t> junk(41, 0x11);
    EXPECT_EQ(bp_blob_header_upgrade_block(junk.data(), junk.size(), target.data(), target.size()), 0u);
    std::vector<uint8_t> v9 = v2;
    // A valid magic with version word 9: the magic alone does not make a block upgradable.
    put_be(v9, 0, 0xEAEBE84E, 4);
    put_be(v9, 4, 9, 4);
    EXPECT_EQ(bp_blob_header_upgrade_block(v9.data(), 81, target.data(), target.size()), 0u);
    EXPECT_EQ(target, before);
    EXPECT_TRUE(test_capture::reports().empty());
}

TEST_F(Header, ModifiedBytesAndEquality) {
    bp_blob_header_t *a = golden_v3();
    bp_blob_header_clear_modified(a);
    // Only the BLOB count changes, from 2 to 3. The next call changes the blocklet count from 5 to
    // 6, which raises the modified mark and ends the references-only state.
    bp_blob_header_set_reference_counts(a, 3, 5);
    EXPECT_TRUE(bp_blob_header_only_references_modified(a));
    bp_blob_header_set_reference_counts(a, 3, 6);
    EXPECT_FALSE(bp_blob_header_only_references_modified(a));
    EXPECT_TRUE(bp_blob_header_is_modified(a));
    // Both counts may be 0 together. From there a BLOB count of 1 without a blocklet count breaks
    // the rule, so the next call is reported and leaves both counts as they were.
    bp_blob_header_set_reference_counts(a, 0, 0);
    bp_blob_header_set_reference_counts(a, 1, 0);  // refused
    EXPECT_EQ(a->blob_references, 0u);
    EXPECT_EQ(test_capture::messages(),
              (std::vector<std::string>{"Cannot have a BLOB with BLOB references > 0, blocklet references 0."}));
    // Emptied so that the exact comparison of messages further down sees only the tag width
    // report.
    test_capture::reports().clear();

    bp_blob_header_t *b = bp_blob_header_duplicate(a);
    EXPECT_NE(b->tag, a->tag);
    EXPECT_TRUE(bp_blob_header_equal(a, b));
    // Cluster fields compare only where both are known.
    bp_blob_header_set_cluster_range(b, 0, 0, 20);
    EXPECT_TRUE(bp_blob_header_equal(a, b));
    bp_blob_header_set_cluster_range(b, 4, 11, 20);
    EXPECT_FALSE(bp_blob_header_equal(a, b));
    // Brings b back in line with a, so that each difference made next is the only one. The
    // blocklet count is restored for the same reason before a tag byte is changed.
    bp_blob_header_copy(b, a);
    b->blocklet_count++;
    EXPECT_FALSE(bp_blob_header_equal(a, b));
    b->blocklet_count--;
    b->tag[3] ^= 1;
    EXPECT_FALSE(bp_blob_header_equal(a, b));
    // Copy between widths is refused; assign takes the source's width.
    bp_blob_header_t *wide = bp_blob_header_create_with_width(32);
    bp_blob_header_copy(wide, a);
    EXPECT_EQ(test_capture::messages(), (std::vector<std::string>{"Incompatible tag widths. "}));
    // Assign shrinks the 32-byte tag storage to 16, which keeps the rule that the storage holds
    // exactly tag-length bytes.
    bp_blob_header_assign(wide, a);
    EXPECT_EQ(wide->tag_length, 16u);
    EXPECT_TRUE(bp_blob_header_equal(a, wide));
    // One above BP_BLOB_UNIQUE_CLUSTER_LIMIT. The check below takes the last message because the
    // tag width report is still in the list.
    bp_blob_header_set_cluster_range(wide, 0x40001, 1, 1);
    EXPECT_EQ(test_capture::messages().back(), "Unique cluster count is too large.");
    bp_blob_header_destroy(wide);
    bp_blob_header_destroy(b);
    bp_blob_header_destroy(a);
}

TEST_F(Header, Print) {
    bp_blob_header_t *h = golden_v3();
    h->unique_clusters = 0;  // the caller's cluster figures are printed
    rope *text = rope_create_cstr("");
    o_stream *s = os_create();
    os_att_rope(s, text);
    // The cluster arguments come as lowest, highest, unique, whereas set_cluster_range takes
    // unique first. The header's own 10 and 20 do not appear in the text.
    bp_blob_header_print(h, s, 1, 100, 200, 3, 9, true);
    // The rope is detached before the stream is destroyed and stays with the test, which reads it
    // below and destroys it itself.
    os_det(s, text);
    os_destroy(s);
    EXPECT_STREQ(rope_cstr(text),
                 "BLOB Tag                 = A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n"
                 "Serial Number            = 0\n"
                 "Sequence Number          = 77\n"
                 "BLOB Reference Count     = 2\n"
                 "Blocklet Reference Count = 5\n"
                 "BLOB Flags               = Filtered|Support non-linear|New stats\n"
                 "Length                   = 72623859790382856\n"
                 "Unique Clusters          = 3\n"
                 "Lowest Cluster           = 100\n"
                 "Highest Cluster          = 200\n"
                 "Blocklets                = 3\n"
                 "Newly Added Blocklets    = 1\n"
                 "On-disk Header Version   = 3\n"
                 "Sub-tree ID              = 9\n"
                 "Non-Linear Segment Count = 2\n"
                 "\nNote: The newly added blocklet count and the BLOB blocklet flags may not be\n"
                 "valid for blockpools upgraded from an older BFST version.\n\n"
                 "Metadata blocklets:                      1\n"
                 "Metadata length:                         300\n"
                 "In-memory modified:                      Yes\n"
                 "In-memory BLOB reference count modified: Yes\n");
    rope_destroy(text);
    bp_blob_header_destroy(h);
}

}  // namespace
