// BLOB header (see the header file): the in-memory object, the three
// on-disk versions written and read field by field in big-endian order,
// version detection, the header record with its MD5, the upgrade of older
// header blocks, and the printed forms.
#include "blockpool/store/blob/bp_blob_header.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/store/base/bp_maintenance_common.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// Converts a header object to and from two byte forms: a bare block of fixed size per version, and
// a record made of block, tag and digest. The block has no tag in it, so bp_blob_header_read needs
// the tag as an argument, while bp_blob_header_read_checked takes it from the record, after the
// digest has passed. Writing runs through bp_blob_header_serialise, with
// bp_blob_header_write_record adding tag and digest. Changes to the object are tracked in two
// marks, one for the BLOB reference count and one for other fields, and both are clear after a
// read.
constexpr uint32_t MD5_ID = 9;
constexpr uint64_t V1_SIZE = 41, V2_SIZE = 81, V3_SIZE = 104;

// An unknown flag is one for which bp_blob_flag_name has no name; callers then leave the header as
// it was.
bool valid_flag(uint32_t flag) {
    if (bp_blob_flag_name(flag) != nullptr) return true;
    ML_FAIL("Unknown BLOB flag.");
    return false;
}

void md5(const uint8_t *data, uint64_t length, uint8_t *out) {
    signature_t *sg = sg_create(MD5_ID);
    sg_digest(sg, data, length, out);
    sg_destroy(sg);
}

bool all_zero(const uint8_t *p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

// Size of a version the stored data may name; 0 for any other.
uint64_t size_of(uint64_t version) {
    // Answers 0 without an assertion because the version can come from damaged bytes on disk;
    // bp_blob_header_size is the asserting form for versions held in memory.
    return version == 1 ? V1_SIZE : version == 2 ? V2_SIZE : version == 3 ? V3_SIZE : 0;
}

// The digest covers block and tag and sits right behind them. For version 3 with a 16-byte tag,
// 104 + 16 = 120 bytes are hashed and compared with bytes 120 to 135, so at least 136 bytes must
// be there. Bytes after the digest are ignored.
bool checksum_passes(const uint8_t *data, uint64_t length, uint64_t version, uint64_t tag_width) {
    uint64_t body = size_of(version) + tag_width;
    if (size_of(version) == 0 || length < body + BP_BLOB_HEADER_DIGEST_SIZE) return false;
    uint8_t digest[BP_BLOB_HEADER_DIGEST_SIZE];
    md5(data, body, digest);
    return memcmp(digest, data + body, sizeof(digest)) == 0;
}

// Leaves references_modified alone: a change of the BLOB reference count is marked there instead,
// by bp_blob_header_set_reference_counts.
void mark_modified(bp_blob_header_t *h) { h->modified = 1; }

std::string hex(const uint8_t *bytes, uint64_t n) {
    std::string s(2 * n, '0');
    // The size passed includes the string's own terminator: a 16-byte tag gives 32 digits and a
    // size of 33.
    if (n > 0) misc_bintohex_buf(bytes, n, s.data(), s.size() + 1);
    return s;
}

void initialise(bp_blob_header_t *h, uint64_t tag_width) {
    h->magic1 = BP_BLOB_HEADER_MAGIC1;
    h->version = 3;
    // Both counts start at 1 together, since BLOB references above 0 with no blocklet references
    // are refused elsewhere.
    h->blob_references = 1;
    h->blocklet_references = 1;
    // At least one byte is allocated even for a tag width of 0, so tag is a real buffer that
    // delete[] can take; the parentheses zero it.
    h->tag = new uint8_t[tag_width > 0 ? tag_width : 1]();
    h->tag_length = tag_width;
    h->magic2 = BP_BLOB_HEADER_MAGIC2;
}

}  // namespace

uint64_t bp_blob_header_current_version() { return 3; }
uint64_t bp_blob_header_current_size() { return V3_SIZE; }

// Fails for a version other than 1, 2 or 3 and then answers 0, which the callers that fill a
// buffer test before they go on.
uint64_t bp_blob_header_size(uint64_t version) {
    uint64_t n = size_of(version);
    if (n == 0) ML_FAIL("Invalid BLOB header version.");
    return n;
}

// Null is tested first because the other two tests read through the pointer. At most one failure
// is raised per call.
void bp_blob_header_check(const bp_blob_header_t *h) {
    if (h == nullptr) ML_FAIL("BLOB header is NULL.");
    else if (h->magic1 != BP_BLOB_HEADER_MAGIC1) ML_FAIL("BLOB header mag1.");
    else if (h->magic2 != BP_BLOB_HEADER_MAGIC2) ML_FAIL("BLOB header mag2.");
}

bp_blob_header_t *bp_blob_header_create_with_width(uint64_t tag_width) {
    auto *h = new bp_blob_header_t();
    initialise(h, tag_width);
    return h;
}

bp_blob_header_t *bp_blob_header_create(const bp_settings_t *settings) {
    return bp_blob_header_create_with_width(bp_settings_get_tag_width(settings));
}

// Takes null as nothing to do. The tag buffer belongs to the header and goes with it, so pointers
// from bp_blob_header_get_tag end here too.
void bp_blob_header_destroy(bp_blob_header_t *h) {
    if (h == nullptr) return;
    bp_blob_header_check(h);
    delete[] h->tag;
    h->tag = nullptr;
    // Overwrites the two values that bp_blob_header_check compares, so the header no longer counts
    // as live when its memory is given back.
    h->magic1 = BP_BLOB_HEADER_DEAD1;
    h->magic2 = BP_BLOB_HEADER_DEAD2;
    delete h;
}

// Deep copy that also takes over the version and both modified marks. The target keeps a tag
// buffer of its own, resized when the widths differ.
void bp_blob_header_assign(bp_blob_header_t *target, const bp_blob_header_t *source) {
    bp_blob_header_check(target);
    bp_blob_header_check(source);
    // Without this, the memcpy below would copy the tag buffer onto itself, which memcpy does not
    // allow.
    if (target == source) return;
    // Saved because the struct assignment below overwrites target->tag with the source's pointer.
    uint8_t *tag = target->tag;
    if (target->tag_length != source->tag_length) {
        delete[] tag;
        tag = new uint8_t[source->tag_length > 0 ? source->tag_length : 1]();
    }
    *target = *source;
    // Puts the target's own buffer back. If the source's pointer stayed, both headers would delete
    // the same tag.
    target->tag = tag;
    if (source->tag_length > 0) memcpy(tag, source->tag, source->tag_length);
}

// Stricter than bp_blob_header_assign: differing tag widths are a failure and the target stays
// unchanged, where assign would resize the buffer.
void bp_blob_header_copy(bp_blob_header_t *target, const bp_blob_header_t *source) {
    bp_blob_header_check(target);
    bp_blob_header_check(source);
    if (target->tag_length != source->tag_length) {
        ML_FAIL("Incompatible tag widths. ");
        return;
    }
    bp_blob_header_assign(target, source);
}

// The caller owns the result and frees it with bp_blob_header_destroy. Pending modified marks are
// copied along with the rest.
bp_blob_header_t *bp_blob_header_duplicate(const bp_blob_header_t *source) {
    bp_blob_header_check(source);
    bp_blob_header_t *h = bp_blob_header_create_with_width(source->tag_length);
    bp_blob_header_assign(h, source);
    return h;
}

uint64_t bp_blob_header_get_version(const bp_blob_header_t *h) { return h->version; }
#define BP_GETTER(type, name, field)                        \
    type bp_blob_header_get_##name(const bp_blob_header_t *h) { \
        bp_blob_header_check(h);                            \
        return h->field;                                    \
    }
// The tag getter hands out the header's own buffer, not a copy: it changes with
// bp_blob_header_set_tag and may be replaced by an assign from a header of another tag width.
BP_GETTER(uint32_t, blob_references, blob_references)
BP_GETTER(uint32_t, blocklet_references, blocklet_references)
BP_GETTER(uint32_t, serial_number, serial_number)
BP_GETTER(uint64_t, length, length)
BP_GETTER(uint64_t, metadata_length, metadata_length)
BP_GETTER(uint64_t, blocklet_count, blocklet_count)
BP_GETTER(uint64_t, metadata_blocklet_count, metadata_blocklet_count)
BP_GETTER(uint32_t, flags, flags)
BP_GETTER(const uint8_t *, tag, tag)
BP_GETTER(uint64_t, tag_length, tag_length)
BP_GETTER(uint32_t, unique_clusters, unique_clusters)
BP_GETTER(uint32_t, lowest_cluster, lowest_cluster)
BP_GETTER(uint32_t, highest_cluster, highest_cluster)
BP_GETTER(uint64_t, sequence_number, sequence_number)
BP_GETTER(uint64_t, non_linear_segments, non_linear_segments)
#undef BP_GETTER

void bp_blob_header_set_serial_number(bp_blob_header_t *h, uint32_t serial) {
    bp_blob_header_check(h);
    // No version of the stored block has a place for the serial number; bp_blob_header_read gets
    // it as an argument.
    h->serial_number = serial;
    mark_modified(h);
}

void bp_blob_header_set_length(bp_blob_header_t *h, uint64_t length) {
    bp_blob_header_check(h);
    h->length = length;
    mark_modified(h);
}

// Reads tag_length bytes from the caller's buffer, which must be at least that long, as no length
// is passed to check against.
void bp_blob_header_set_tag(bp_blob_header_t *h, const void *tag) {
    bp_blob_header_check(h);
    if (h->tag_length > 0) memcpy(h->tag, tag, h->tag_length);
    mark_modified(h);
}

void bp_blob_header_set_sequence_number(bp_blob_header_t *h, uint64_t sequence) {
    bp_blob_header_check(h);
    // Stored from version 2 on; a block written as version 1 drops it.
    h->sequence_number = sequence;
    mark_modified(h);
}

// Only the number of clusters is bounded, and a refused call changes no field. A value of 0 counts
// as unknown in bp_blob_header_equal and in the printed form.
void bp_blob_header_set_cluster_range(bp_blob_header_t *h, uint32_t unique, uint32_t lowest, uint32_t highest) {
    bp_blob_header_check(h);
    if (unique > BP_BLOB_UNIQUE_CLUSTER_LIMIT) {
        ML_FAIL("Unique cluster count is too large.");
        return;
    }
    h->unique_clusters = unique;
    h->lowest_cluster = lowest;
    h->highest_cluster = highest;
    mark_modified(h);
}

// Keeps the rule that BLOB references above 0 need blocklet references above 0; a call that breaks
// it changes nothing, while 0 and 0 is accepted. Going from 1/1 to 2/1 sets references_modified
// alone, so bp_blob_header_only_references_modified answers true; going from 1/1 to 2/2 sets both
// marks.
void bp_blob_header_set_reference_counts(bp_blob_header_t *h, uint32_t blob_references,
                                         uint32_t blocklet_references) {
    bp_blob_header_check(h);
    if (blob_references > 0 && blocklet_references == 0) {
        ML_FAIL("Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
        return;
    }
    // Compared before the fields are overwritten, since the old values decide which marks are set.
    // Equal values set none.
    if (h->blob_references != blob_references) h->references_modified = 1;
    if (h->blocklet_references != blocklet_references) mark_modified(h);
    h->blob_references = blob_references;
    h->blocklet_references = blocklet_references;
}

bool bp_blob_header_test_flag(const bp_blob_header_t *h, bp_blob_flag flag) {
    bp_blob_header_check(h);
    if (!valid_flag(flag)) return false;
    return (h->flags & flag) != 0;
}

void bp_blob_header_set_flag(ml_log *log, bp_blob_header_t *h, bp_blob_flag flag, bool on) {
    bp_blob_header_check(h);
    if (!valid_flag(flag)) return;
    if (on) {
        h->flags |= flag;
        // A cancelled or partial BLOB loses its tag here for good: turning the flag off again does
        // not restore it.
        if ((flag == BP_BLOB_FLAG_CANCELLED || flag == BP_BLOB_FLAG_PARTIAL) && h->tag_length > 0)
            memset(h->tag, 0, h->tag_length);
    } else {
        // Tested before the bit is cleared, so the message appears only when the flag really was
        // set.
        if (flag == BP_BLOB_FLAG_POSSIBLY_CORRUPT && (h->flags & flag) && log != nullptr)
            ML_LOG(log, ml_log_level::Information, "BLOB %s has been repaired.", hex(h->tag, h->tag_length).c_str());
        h->flags &= ~uint32_t(flag);
    }
    // Set even when the flag already had the wanted state.
    mark_modified(h);
}

// Rows carry 8 hash bytes unless the header has the full-hash flag; then the width comes from the
// settings.
uint64_t bp_blob_header_get_hash_width(const bp_blob_header_t *h, const bp_settings_t *settings) {
    bp_blob_header_check(h);
    return (h->flags & BP_BLOB_FLAG_FULL_HASH) ? bp_settings_get_hash_width(settings) : 8;
}

// Must be called in row order, because each row is compared with where the previous one ended.
// With next_expected_offset at 100, a row at 300 of 100 unfiltered bytes sets the non-linear flag,
// adds one segment, and moves the expected offset and, if it was smaller, the length to 400.
void bp_blob_header_append_blocklet(bp_blob_header_t *h, uint64_t offset, uint32_t blocklet_flags, uint64_t length,
                                    uint64_t unfiltered_length) {
    bp_blob_header_check(h);
    h->blocklet_count++;
    mark_modified(h);
    if (offset != h->next_expected_offset) {
        h->flags |= BP_BLOB_FLAG_NON_LINEAR;
        h->non_linear_segments++;
    }
    // A metadata row takes up no space in the BLOB: the next row is expected at this same offset,
    // and neither length nor metadata_length grows. It is still included in blocklet_count.
    if (blocklet_flags & 0x1) {
        h->next_expected_offset = offset;
        h->metadata_blocklet_count++;
        return;
    }
    // The difference between the two lengths is counted as metadata: 120 unfiltered and 100
    // filtered bytes add 20. The subtraction is unsigned, so length must not exceed
    // unfiltered_length.
    h->metadata_length += unfiltered_length - length;
    h->next_expected_offset = offset + unfiltered_length;
    // The length is the furthest end reached, so a row that lands at a lower offset does not
    // shrink it.
    if (offset + unfiltered_length > h->length) h->length = offset + unfiltered_length;
}

bool bp_blob_header_equal(const bp_blob_header_t *a, const bp_blob_header_t *b) {
    bp_blob_header_check(a);
    bp_blob_header_check(b);
    // The lengths are compared first so that memcmp stays within both buffers.
    if (a->tag_length != b->tag_length || memcmp(a->tag, b->tag, a->tag_length) != 0) return false;
    if (a->blocklet_count != b->blocklet_count) return false;
    // Zero stands for unknown and agrees with any value. Equality is therefore not transitive: 0
    // agrees with 3 and with 5, but 3 does not agree with 5.
    auto agree = [](uint32_t x, uint32_t y) { return x == 0 || y == 0 || x == y; };
    return agree(a->unique_clusters, b->unique_clusters) && agree(a->lowest_cluster, b->lowest_cluster) &&
           agree(a->highest_cluster, b->highest_cluster);
}

bool bp_blob_header_only_references_modified(const bp_blob_header_t *h) {
    bp_blob_header_check(h);
    return h->references_modified && !h->modified;
}

bool bp_blob_header_is_modified(const bp_blob_header_t *h) {
    bp_blob_header_check(h);
    return h->references_modified || h->modified;
}

void bp_blob_header_clear_modified(bp_blob_header_t *h) {
    bp_blob_header_check(h);
    h->references_modified = 0;
    h->modified = 0;
}

// Writes the layout of h->version, whatever that is, and leaves the tag out. Versions 1 and 2 have
// no place for the separate blocklet reference count, the metadata figures or the non-linear
// segments, so these are lost when such a block is written.
void bp_blob_header_serialise(const bp_blob_header_t *h, uint8_t *block, uint64_t block_size) {
    bp_blob_header_check(h);
    uint64_t size = bp_blob_header_size(h->version);
    if (size == 0) return;
    if (block_size < size) {
        ML_FAIL("Insufficient buffer space to store short BLOB header.");
        return;
    }
    // Also zeroes the tail that no field fills: bytes 49 to 80 in version 2 and 80 to 103 in
    // version 3. The digest covers these bytes, so they must not vary.
    memset(block, 0, size);
    ml_store_be32(block, BP_BLOB_HEADER_DISK_MAGIC);
    ml_store_be32(block + 4, uint32_t(h->version));
    ml_store_be64(block + 8, h->length);
    ml_store_be64(block + 16, h->blocklet_count);
    ml_store_be32(block + 24, h->blob_references);
    if (h->version < 3) {
        // Older layouts have one byte for the flags, so bits above the lowest eight are dropped.
        // This byte also puts the cluster fields one byte further on than in version 3.
        block[28] = uint8_t(h->flags);
        ml_store_be32(block + 29, h->unique_clusters);
        ml_store_be32(block + 33, h->lowest_cluster);
        ml_store_be32(block + 37, h->highest_cluster);
        if (h->version == 2) ml_store_be64(block + 41, h->sequence_number);
        return;
    }
    ml_store_be32(block + 28, h->unique_clusters);
    ml_store_be32(block + 32, h->lowest_cluster);
    ml_store_be32(block + 36, h->highest_cluster);
    ml_store_be64(block + 40, h->sequence_number);
    ml_store_be32(block + 48, h->blocklet_references);
    ml_store_be64(block + 52, h->metadata_blocklet_count);
    ml_store_be64(block + 60, h->metadata_length);
    ml_store_be32(block + 68, h->flags);
    ml_store_be64(block + 72, h->non_linear_segments);
}

uint64_t bp_blob_header_get_record_size(const bp_blob_header_t *h) {
    bp_blob_header_check(h);
    return h->tag_length + bp_blob_header_size(h->version) + BP_BLOB_HEADER_DIGEST_SIZE;
}

// Unless keep_version is set, the header object itself becomes version 3, not just the bytes
// written. Either output may be null, and the modified marks are left for the caller to clear.
void bp_blob_header_write_record(bp_blob_header_t *h, bool keep_version, std::vector<uint8_t> *record,
                                 std::vector<uint8_t> *header_block) {
    bp_blob_header_check(h);
    if (!keep_version) h->version = 3;
    uint64_t size = bp_blob_header_size(h->version);
    if (size == 0) return;
    std::vector<uint8_t> out(size + h->tag_length + BP_BLOB_HEADER_DIGEST_SIZE);
    bp_blob_header_serialise(h, out.data(), size);
    if (h->tag_length > 0) memcpy(out.data() + size, h->tag, h->tag_length);
    md5(out.data(), size + h->tag_length, out.data() + size + h->tag_length);
    // Has to come before the move below, which takes the contents of out.
    if (header_block != nullptr) header_block->assign(out.begin(), out.begin() + long(size));
    if (record != nullptr) *record = std::move(out);
}

// Answers 0 for bytes that are no known header. Size mode looks only at the first bytes and the
// length, so it suits a bare block; checksum mode needs the whole record and the right tag width.
uint64_t bp_blob_header_detect_version(const uint8_t *data, uint64_t length, bp_blob_header_detect_mode mode,
                                       uint64_t tag_width) {
    if (data == nullptr || length < 8) return 0;
    if (ml_load_be32(data) == BP_BLOB_HEADER_DISK_MAGIC) {
        uint64_t v = ml_load_be32(data + 4);
        if (size_of(v) == 0) return 0;
        if (mode == bp_blob_header_detect_mode::checksum && !checksum_passes(data, length, v, tag_width)) return 0;
        return v;
    }
    // Blocks without the magic start with eight zero bytes and carry no version number, so
    // versions 1 and 2 must be told apart by other means.
    if (!all_zero(data, 8)) return 0;
    // Exactly 41 bytes mean version 1 and any other length means version 2, even one too short for
    // it. Callers therefore still compare the length with the version's size.
    if (mode == bp_blob_header_detect_mode::size) return length == V1_SIZE ? 1 : 2;
    // The digest's place gives the version away: with a 16-byte tag it starts at byte 97 for
    // version 2 and at byte 57 for version 1.
    if (checksum_passes(data, length, 2, tag_width)) return 2;
    if (checksum_passes(data, length, 1, tag_width)) return 1;
    return 0;
}

// Reads a bare block and checks no digest. Bad bytes give an error, not an assertion, and out is
// then left untouched; on success the caller owns the header. The tag must hold as many bytes as
// the settings' tag width.
ml_error_stack *bp_blob_header_read(const bp_settings_t *settings, const uint8_t *block, uint64_t length,
                                    const uint8_t *tag, uint32_t serial, bp_blob_header_t **out) {
    uint64_t tag_width = bp_settings_get_tag_width(settings);
    if (block == nullptr || length < 8)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB header magic number mismatch.");
    uint32_t first = ml_load_be32(block), second = ml_load_be32(block + 4);
    bool magic = first == BP_BLOB_HEADER_DISK_MAGIC;
    if (!magic && (first != 0 || second != 0))
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB header magic number mismatch.");
    uint64_t version = bp_blob_header_detect_version(block, length, bp_blob_header_detect_mode::size, tag_width);
    // A version number above 3, such as 4, is reported as too new, while 0 is reported as corrupt.
    if (magic && version == 0)
        return ml_error_stack_create(second > 3 ? BP_ERROR_VERSION_TOO_NEW : BP_ERROR_CORRUPT,
                                     "Unsupported BLOB header version.");
    // Catches what size mode lets through: 60 bytes starting with zeros are taken as version 2,
    // which needs 81.
    if (length < size_of(version))
        return ml_error_stack_create(BP_ERROR_CORRUPT, "BLOB header block too short for version %lu.",
                                     static_cast<unsigned long>(version));
    bp_blob_header_t *h = bp_blob_header_create_with_width(tag_width);
    if (version < 3) {
        h->version = magic ? version : version == 1 ? 1 : 2;
        h->length = ml_load_be64(block + 8);
        h->blocklet_count = ml_load_be64(block + 16);
        // Older layouts store a single count, which serves as both; a stored 2 gives 2 BLOB and 2
        // blocklet references.
        h->blob_references = h->blocklet_references = ml_load_be32(block + 24);
        h->flags = block[28];
        h->unique_clusters = ml_load_be32(block + 29);
        h->lowest_cluster = ml_load_be32(block + 33);
        h->highest_cluster = ml_load_be32(block + 37);
        if (version == 2) h->sequence_number = ml_load_be64(block + 41);
    } else {
        h->version = 3;
        h->length = ml_load_be64(block + 8);
        h->blocklet_count = ml_load_be64(block + 16);
        h->blob_references = ml_load_be32(block + 24);
        h->unique_clusters = ml_load_be32(block + 28);
        h->lowest_cluster = ml_load_be32(block + 32);
        h->highest_cluster = ml_load_be32(block + 36);
        h->sequence_number = ml_load_be64(block + 40);
        h->blocklet_references = ml_load_be32(block + 48);
        h->metadata_blocklet_count = ml_load_be64(block + 52);
        h->metadata_length = ml_load_be64(block + 60);
        h->flags = ml_load_be32(block + 68);
        h->non_linear_segments = ml_load_be64(block + 72);
        // The same rule as in bp_blob_header_set_reference_counts, but answered as corruption
        // because the values come from disk. Older versions cannot break it, as both counts are
        // equal there.
        if (h->blob_references > 0 && h->blocklet_references == 0) {
            bp_blob_header_destroy(h);
            return ml_error_stack_create(BP_ERROR_CORRUPT,
                                         "Cannot have a BLOB with BLOB references > 0, blocklet references 0.");
        }
    }
    if (tag_width > 0) memcpy(h->tag, tag, tag_width);
    h->serial_number = serial;
    // The object now matches the stored bytes, so no change is pending.
    h->references_modified = 0;
    h->modified = 0;
    *out = h;
    return nullptr;
}

// Reads one record and moves the cursor past it, 136 bytes for version 3 with a 16-byte tag, so
// records lying back to back can be read in turn. On an error the cursor stays where it was. A
// wrong magic, an unknown version, too few bytes and a wrong digest all give the same error.
ml_error_stack *bp_blob_header_read_checked(const bp_settings_t *settings, const uint8_t **cursor,
                                            uint64_t available, uint32_t serial, bp_blob_header_t **out) {
    uint64_t tag_width = bp_settings_get_tag_width(settings);
    uint64_t version =
        bp_blob_header_detect_version(*cursor, available, bp_blob_header_detect_mode::checksum, tag_width);
    if (version == 0) return ml_error_stack_create(-1, "BLOB header checksum failed.");
    uint64_t size = size_of(version);
    bp_blob_header_t *h = nullptr;
    // Passes the exact block size, not the bytes available: for a block without magic,
    // bp_blob_header_read recognises version 1 only by a length of 41.
    ml_error_stack *e = bp_blob_header_read(settings, *cursor, size, *cursor + size, serial, &h);
    if (e != nullptr) return e;
    if (h->version != version) ML_FAIL("Detected version mismatch.");
    *cursor += size + tag_width + BP_BLOB_HEADER_DIGEST_SIZE;
    *out = h;
    return nullptr;
}

// Widens an older block without converting it: the fields stay at their old offsets and the old
// version number is kept, so a 41-byte block grown to 104 bytes still reads as version 1. Answers
// that version, or 0 with the target untouched.
uint64_t bp_blob_header_upgrade_block(const uint8_t *source, uint64_t source_length, uint8_t *target,
                                      uint64_t target_length) {
    uint64_t version = bp_blob_header_detect_version(source, source_length, bp_blob_header_detect_mode::size, 0);
    if (version == 0 || source_length < size_of(version)) return 0;
    if (target_length < source_length) {
        ML_FAIL("Cannot reserialise into smaller block.");
        return 0;
    }
    // memmove, so source and target may overlap, as when a block is widened in place.
    memmove(target, source, source_length);
    memset(target + source_length, 0, target_length - source_length);
    // Needed because the length no longer tells the version after padding: a version 1 block of
    // 104 bytes still starting with zeros would be taken for version 2.
    ml_store_be32(target, BP_BLOB_HEADER_DISK_MAGIC);
    ml_store_be32(target + 4, uint32_t(version));
    return version;
}

void bp_blob_header_format_flags(uint32_t flags, rope *out) {
    rope_append_cstr(out, bp_blob_flags_text(flags).c_str());
}

void bp_blob_header_print(const bp_blob_header_t *h, o_stream *stream, uint64_t newly_added, uint32_t lowest,
                          uint32_t highest, uint32_t unique, uint32_t subtree_id, bool verbose) {
    bp_blob_header_check(h);
    // The header's own figures replace the caller's only when all three are known; one zero among
    // them keeps the caller's whole set.
    if (h->unique_clusters != 0 && h->lowest_cluster != 0 && h->highest_cluster != 0) {
        unique = h->unique_clusters;
        lowest = h->lowest_cluster;
        highest = h->highest_cluster;
    }
    rope *flags = rope_create_cstr("");
    bp_blob_header_format_flags(h->flags, flags);
    os_printf(stream,
              "BLOB Tag                 = %s\nSerial Number            = %u\nSequence Number          = %lu\n"
              "BLOB Reference Count     = %u\nBlocklet Reference Count = %u\nBLOB Flags               = %s\n"
              "Length                   = %lu\nUnique Clusters          = %u\nLowest Cluster           = %u\n"
              "Highest Cluster          = %u\nBlocklets                = %lu\nNewly Added Blocklets    = %lu\n"
              "On-disk Header Version   = %li\nSub-tree ID              = %u\n",
              hex(h->tag, h->tag_length).c_str(), h->serial_number, static_cast<unsigned long>(h->sequence_number),
              h->blob_references, h->blocklet_references, rope_cstr(flags), static_cast<unsigned long>(h->length),
              unique, lowest, highest, static_cast<unsigned long>(h->blocklet_count),
              static_cast<unsigned long>(newly_added), static_cast<long>(h->version), subtree_id);
    rope_destroy(flags);
    // The count is printed only when the header's flags say that the newer statistics were kept.
    if (h->flags & BP_BLOB_FLAG_NEW_STATS)
        os_printf(stream, "Non-Linear Segment Count = %lu\n", static_cast<unsigned long>(h->non_linear_segments));
    os_write_str(stream,
                 "\nNote: The newly added blocklet count and the BLOB blocklet flags may not be\n"
                 "valid for blockpools upgraded from an older BFST version.\n\n");
    if (verbose)
        os_printf(stream,
                  "Metadata blocklets:                      %lu\nMetadata length:                         %lu\n"
                  "In-memory modified:                      %s\nIn-memory BLOB reference count modified: %s\n",
                  static_cast<unsigned long>(h->metadata_blocklet_count),
                  static_cast<unsigned long>(h->metadata_length), h->modified ? "Yes" : "No",
                  h->references_modified ? "Yes" : "No");
}

// Attaches the printed form of the header, not its raw bytes. The error of the attach is returned
// to the caller, after the text has been freed.
ml_error_stack *bp_blob_header_attach(ml_quarantine_event *event, const bp_blob_header_t *h, ml_log *log,
                                      const char *source_name) {
    bp_blob_header_check(h);
    rope *text = rope_create_cstr("");
    o_stream *s = os_create();
    os_att_rope(s, text);
    // The zeros stand for figures a header alone cannot supply, so the sub-tree ID prints as 0,
    // and so do the clusters unless the header knows all three.
    bp_blob_header_print(h, s, 0, 0, 0, 0, 0, true);
    os_write_str(s,
                 "\nThe newly-added blocklet count is not available directly in the\n"
                 "BLOB header on-disk; it must be calculated from the Blocklet\n"
                 "data. The field has been set to zero to reflect this.\n");
    // The stream is detached before it is destroyed, as the rope is still needed for the attach
    // below.
    os_det(s, text);
    os_destroy(s);
    std::string description = std::string("BLOB header from ") + (source_name ? source_name : "") + ".";
    ml_error_stack *e =
        ml_quarantine_event_attach(event, log, nullptr, description.c_str(), rope_data(text), rope_length(text));
    rope_destroy(text);
    return e;
}
