// The binary settings file: serialising a settings object into its image,
// writing it crash-safely, and reading an image back with every field
// checked, the values an older pool lacks filled in, and the values checked
// and verified.
#include "blockpool/core/bp_settings_file.h"

#include <string.h>

#include <vector>

#include "blockpool/core/bp_admin_file.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_quarantine.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"
#include "common/transforms/signature.h"

namespace {

// Format versions from 110 up to BP_SETTINGS_FORMAT_VERSION can be read; 109 is refused as too
// old.
constexpr uint64_t kOldestReadable = 110;
// Below 128 the header fields from the repository id onwards sit 8 bytes later, and a table of
// plain values may come before the records.
constexpr uint64_t kNewLayout = 128;
// Both texts end in a newline because the description of the versions is appended straight after
// them.
constexpr char kNewer[] = "You need a newer version of this program to read this Blockpool.\n";
constexpr char kOlder[] = "You need an older version of this program to read this Blockpool.\n";

// Big-endian fields of the payload; a field past its end reads 0.
struct Payload {
    // Borrowed from the caller's buffer. The size leaves out the 16 checksum bytes, so no field
    // can be read from them.
    const uint8_t *data;
    size_t size;
    uint32_t u32(size_t at) const {
        // The first test keeps size - at from wrapping around. With size 20, offset 16 still has
        // its 4 bytes, while offset 18 has 2 and reads 0.
        if (at > size || size - at < 4) return 0;
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 | data[at + 3];
    }
    uint64_t u64(size_t at) const {
        // All 8 bytes are checked at once, so a value cut off halfway reads 0 and not just its
        // upper half.
        if (at > size || size - at < 8) return 0;
        return uint64_t(u32(at)) << 32 | u32(at + 4);
    }
};

// Used by both the writer and the reader, over everything but the last 16 bytes of the image. A
// change here makes existing files fail their checksum.
void digest(const uint8_t *data, size_t size, uint8_t out[16]) {
    signature_t *md5 = sg_create(9);
    sg_digest(md5, data, size, out);
    sg_destroy(md5);
}

ml_error_stack *corrupt(const char *text) { return ml_error_stack_create(BP_ERROR_CORRUPT, "%s", text); }

// The versions described are those held in s, so the header fields must be stored in s before this
// is called.
ml_error_stack *version_error(const bp_settings_t *s, int32_t code, const char *lead) {
    rope *versions = bp_settings_describe_versions(s);
    ml_error_stack *e = ml_error_stack_create(code, "%s%s", lead, rope_cstr(versions));
    rope_destroy(versions);
    return e;
}

// Stores a value read from the file under its id. Ids past the table must
// be the next id the object holds (or one it holds already).
ml_error_stack *store(bp_settings_t *s, const bp_setting_t *record, std::vector<bool> *present) {
    uint32_t id = record->id;
    if (id < BP_SETTINGS_COUNT) {
        // The kind is checked before the copy, so a record of the wrong type leaves the object's
        // value as it was.
        bool is_string = bp_settings_is_string_field(id);
        if (is_string != (record->type == BP_SETTING_TYPE_STRING))
            return ml_error_stack_create(BP_ERROR_CORRUPT, "The settings file holds a %s value for the %s setting %s.",
                                         record->type == BP_SETTING_TYPE_STRING ? "text" : "number",
                                         is_string ? "text" : "number", bp_settings_name_of(id));
        // A deprecated setting's value is dropped, yet the id is still marked present below, so
        // fill_missing leaves the object's current value alone.
        if (!bp_settings_fields[id].deprecated) bp_setting_copy(&s->values[id], record);
        (*present)[id] = true;
        return nullptr;
    }
    // With two extra settings held, k of 0 or 1 overwrites one, 2 appends, and 3 is refused
    // because it would leave a gap.
    uint64_t k = uint64_t(id) - BP_SETTINGS_COUNT;
    if (k > s->extra_count)
        return ml_error_stack_create(BP_ERROR_CORRUPT,
                                     "The settings file holds setting %u after setting %u; settings must follow in order.",
                                     id, unsigned(BP_SETTINGS_COUNT + s->extra_count - 1));
    if (k == s->extra_count) {
        // The array grows by one slot. Every new slot is made a valid setting before it is copied
        // into, and every old one is finalised before the old array is deleted. The new value
        // itself is stored by the copy after this block, which also serves an id held already.
        bp_setting_t *grown = new bp_setting_t[s->extra_count + 1]();
        for (uint32_t i = 0; i < s->extra_count; i++) {
            bp_setting_init_integer(&grown[i], BP_SETTINGS_COUNT + i, 0);
            bp_setting_copy(&grown[i], &s->extra[i]);
            bp_setting_finalise(&s->extra[i]);
        }
        bp_setting_init_integer(&grown[s->extra_count], id, 0);
        delete[] s->extra;
        s->extra = grown;
        s->extra_count++;
    }
    bp_setting_copy(&s->extra[k], record);
    return nullptr;
}

// The values older pools behave with when their file lacks a setting.
void fill_missing(bp_settings_t *s, const std::vector<bool> &present) {
    struct Older {
        uint32_t id;
        int64_t value;
    };
    // These override the field table's defaults. A file without the index file count gets 1,
    // whatever default the table gives to new pools.
    static const Older older[] = {
        {BP_SETTINGS_INDEX_FILE_COUNT, 1},
        {BP_SETTINGS_CLUSTER_HEADER_FILE_COUNT, 1},
        {BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN, 1},
        {BP_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 1},
        {BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY, 1},
        {BP_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP, 1},
        {BP_SETTINGS_CLUSTER_HEADER_FILE_GROWTH, 0},
        {BP_SETTINGS_INDEX_FILE_GROWTH, 0},
        {BP_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH, 0},
        {BP_SETTINGS_VERIFY_BLOCKLETS_ON_READ, 0},
        {BP_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH, 0},
        {BP_SETTINGS_STORE_COMPACT_CLUSTERS, 0},
        {BP_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT, 0},
        {BP_SETTINGS_FILE_AFFINITIES, 0},
        {BP_SETTINGS_BNP4_MENU_COUNT, 1024},
        {BP_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT, 1024},
        {BP_SETTINGS_BNP4_PENDING_MENU_COUNT, 6},
        {BP_SETTINGS_CLUSTER_HEADER_VERSION, 2},
        {BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE, -1},
        {BP_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE, -1},
        {BP_SETTINGS_S3_REQUEST_RETRY_COUNT, -1},
    };
    // The table defaults go in first for every absent id, and the older values are laid over them
    // afterwards. In the reverse order the defaults would wipe out the older values.
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; id++) {
        if (present[id]) continue;
        bp_setting_t fresh;
        const bp_settings_field_t &f = bp_settings_fields[id];
        if (f.string_default != nullptr)
            bp_setting_init_string(&fresh, id, f.string_default, strlen(f.string_default));
        else
            bp_setting_init_integer(&fresh, id, f.integer_default);
        bp_setting_copy(&s->values[id], &fresh);
        bp_setting_finalise(&fresh);
    }
    for (const Older &o : older)
        if (!present[o.id]) bp_settings_set_integer(s, o.id, o.value);
    // Comes last because it copies another setting, which may itself have been filled in just
    // above. A file with a minimum blocklet length of 4096 and no filter length gets 4096 for
    // both.
    if (!present[BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH])
        bp_settings_set_integer(s, BP_SETTINGS_MINIMUM_FILTER_BLOCKLET_LENGTH,
                                bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH));
}

// A value above the highest one known here is taken as the work of a newer program, hence the "too
// new" code: hash function 11 passes, 12 does not. Only the upper end is tested; read_image runs
// bp_settings_verify on each id of the table afterwards. The first limit exceeded, in table order,
// gives the message.
ml_error_stack *check_known_values(const bp_settings_t *s) {
    struct Limit {
        uint32_t id;
        int64_t highest;
        const char *text;
    };
    static const Limit limits[] = {
        {BP_SETTINGS_BLOCKLET_PARSER, 7, "Unknown blocklet parser."},
        {BP_SETTINGS_COMPRESSION_FUNCTION, 10, "Unknown compression function."},
        {BP_SETTINGS_HASH_FUNCTION, 11, "Unknown hash function."},
        {BP_SETTINGS_BLOB_TAG, 2, "Unknown BLOB tag algorithm."},
        {BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 3, "Unknown bitmap compression function."},
        {BP_SETTINGS_INDEX_CACHE_MODE, 4, "Unknown index cache mode."},
        {BP_SETTINGS_INDEX_SIFT_METHOD, 6, "Unknown index sift method."},
        {BP_SETTINGS_POOL_TYPE, 2, "Unknown pool type."},
        {BP_SETTINGS_CLUSTER_HEADER_VERSION, 2, "Unknown cluster header version."},
    };
    for (const Limit &l : limits) {
        if (bp_settings_get_integer(s, l.id) <= l.highest) continue;
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_VERSION_TOO_NEW, "%s", l.text);
        rope *versions = bp_settings_describe_versions(s);
        ml_error_stack_push(e, "%s%s", kNewer, rope_cstr(versions));
        rope_destroy(versions);
        return e;
    }
    return nullptr;
}

}  // namespace

// Header, one record for each table id, the extra records, and 16 bytes of checksum. It must add
// up exactly what bp_settings_serialise writes, which asserts that the two agree; the reader also
// uses it to tell whether a file lacked settings.
uint64_t bp_settings_serialised_size(const bp_settings_t *s) {
    bp_settings_check(s);
    uint64_t size = BP_SETTINGS_HEADER_SIZE + 16;
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; id++) size += bp_setting_serialised_size(&s->values[id]);
    for (uint32_t k = 0; k < s->extra_count; k++) size += bp_setting_serialised_size(&s->extra[k]);
    return size;
}

rope *bp_settings_serialise(const bp_settings_t *s) {
    uint64_t size = bp_settings_serialised_size(s);
    // Zeroed, so a header byte that no store below writes has a fixed value and the checksum does
    // not depend on leftover memory.
    std::vector<uint8_t> image(size, 0);
    uint8_t *p = image.data();
    // The image is always in the current layout, so it states its version.
    ml_store_be32(p + 0, uint32_t(BP_SETTINGS_FORMAT_VERSION));
    ml_store_be32(p + 4, uint32_t(BP_SETTINGS_MINOR_VERSION));
    ml_store_be32(p + 8, uint32_t(s->creator_version));
    ml_store_be32(p + 12, s->creator_date);
    ml_store_be32(p + 16, s->creator_revision);
    // Eight bytes wide, so the next field starts at 28. These offsets are the ones
    // bp_settings_read_image uses for the new layout; change both together.
    ml_store_be64(p + 20, s->repository_id);
    ml_store_be32(p + 28, uint32_t(s->upgrader_version));
    ml_store_be32(p + 32, s->upgrader_date);
    ml_store_be32(p + 36, s->upgrader_revision);
    ml_store_be32(p + 40, s->creation_time);
    ml_store_be32(p + 44, s->upgrade_time);
    uint64_t at = BP_SETTINGS_HEADER_SIZE;
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; id++) at += bp_setting_serialise(&s->values[id], p + at);
    // The extra settings go out in rising id order, as store refuses an extra id that skips ahead.
    for (uint32_t k = 0; k < s->extra_count; k++) at += bp_setting_serialise(&s->extra[k], p + at);
    ML_ASSERT(at + 16 == size, "Serialised settings size is incorrect.");
    // Done last, because the checksum covers the header and all the records.
    digest(p, size - 16, p + size - 16);
    return rope_create_bytes(p, size);
}

// Returns null on success. On failure the caller gets the save's error with one more line on top;
// the image is destroyed either way.
ml_error_stack *bp_settings_write_file(bp_statistics_t *st, ml_log *log, const bp_settings_t *s, const char *path) {
    rope *image = bp_settings_serialise(s);
    ml_error_stack *e = bp_admin_file_save(st, log, path, rope_data(image), rope_length(image));
    rope_destroy(image);
    if (e != nullptr) ml_error_stack_push(e, "Error writing settings to settings file.");
    return e;
}

// Attaches the same bytes that bp_settings_write_file would save, so the attached copy can be read
// back with bp_settings_read_image.
ml_error_stack *bp_settings_quarantine(const bp_settings_t *s, ml_quarantine_event *event, ml_log *log) {
    rope *image = bp_settings_serialise(s);
    ml_error_stack *e =
        ml_quarantine_event_attach(event, log, nullptr, "serialized settings", rope_data(image), rope_length(image));
    rope_destroy(image);
    return e;
}

ml_error_stack *bp_settings_read_image(bp_statistics_t *st, ml_log *log, bp_settings_t *s, const uint8_t *data,
                                       size_t size) {
    bp_settings_check(s);
    // Cleared first, so that an image refused for its size or checksum leaves 0 here and not the
    // time of an earlier load. Later failures leave s partly filled with what was read up to then.
    s->creation_time = 0;
    // At least 36 bytes means a payload of at least 20, so size - 16 cannot wrap and the fields at
    // offsets 0 to 16 are there. Header fields beyond a short payload read 0.
    if (size <= 35) return corrupt("The settings file is far too small. Is the Blockpool corrupt?");
    uint8_t sum[16];
    digest(data, size - 16, sum);
    if (memcmp(sum, data + size - 16, 16) != 0) return corrupt("Settings file checksum mismatch.");
    Payload p{data, size - 16};
    uint64_t version = p.u32(0);
    bool old_layout = version < kNewLayout;
    s->format_version = version;
    s->loaded_format_version = version;
    s->minor_version = p.u32(4);
    s->creator_version = p.u32(8);
    s->creator_date = p.u32(12);
    s->creator_revision = p.u32(16);
    s->repository_id = p.u64(old_layout ? 28 : 20);
    s->upgrader_version = p.u32(old_layout ? 36 : 28);
    s->upgrader_date = p.u32(old_layout ? 40 : 32);
    s->upgrader_revision = p.u32(old_layout ? 44 : 36);
    s->creation_time = p.u32(old_layout ? 48 : 40);
    s->upgrade_time = p.u32(old_layout ? 52 : 44);
    // Tested only after the header is stored, because the error text describes the versions in s.
    if (version > BP_SETTINGS_FORMAT_VERSION) return version_error(s, BP_ERROR_VERSION_TOO_NEW, kNewer);
    if (version < kOldestReadable) return version_error(s, BP_ERROR_VERSION_TOO_OLD, kOlder);

    // The extra settings held from before are dropped, so that store starts its order check from
    // BP_SETTINGS_COUNT for this file.
    for (uint32_t k = 0; k < s->extra_count; k++) bp_setting_finalise(&s->extra[k]);
    delete[] s->extra;
    s->extra = nullptr;
    s->extra_count = 0;
    std::vector<bool> present(BP_SETTINGS_COUNT, false);
    size_t at = BP_SETTINGS_HEADER_SIZE;
    bp_setting_t record;
    bp_setting_init_integer(&record, 0, 0);
    ml_error_stack *e = nullptr;
    // The old table is a u32 count at 164 and then u64 values from 168, where value i belongs to
    // id i. A payload that ends at or before 164 has no table.
    if (old_layout && p.size > 164) {
        uint64_t n = p.u32(164);
        at = 168;
        // A payload of 200 has room for (200 - 168) / 8 = 4 values, so a count of 5 is refused
        // before any value is read. The first test covers a payload of 165 to 167, where the count
        // reads 0 and the subtraction would wrap.
        if (p.size < at || (p.size - at) / 8 < n) {
            e = corrupt("The settings file is shorter than the number of values it declares.");
        } else {
            for (uint64_t i = 0; i < n && e == nullptr; i++) {
                bp_setting_t value;
                bp_setting_init_integer(&value, uint32_t(i), int64_t(p.u64(at + 8 * i)));
                if (i < BP_SETTINGS_COUNT && bp_settings_is_string_field(i))
                    e = ml_error_stack_create(BP_ERROR_CORRUPT, "The settings file holds a number for the text setting %s.",
                                              bp_settings_name_of(i));
                else
                    e = store(s, &value, &present);
                bp_setting_finalise(&value);
            }
            // Any records of an old file start right behind its table.
            at += 8 * n;
        }
    }
    // Runs until the payload is used up. A payload that ends before the first record skips the
    // loop, and the values then come from fill_missing. When an id comes twice, the later record
    // wins.
    while (e == nullptr && at < p.size) {
        size_t used = 0;
        e = bp_setting_deserialise(&record, data + at, p.size - at, &used);
        if (e != nullptr) {
            // The record reader's own code is replaced, so that a bad record in a file is reported
            // as corruption.
            ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
            break;
        }
        at += used;
        e = store(s, &record, &present);
    }
    // One record object serves all rounds of the loop, so it is finalised once here, on success
    // and failure alike.
    bp_setting_finalise(&record);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error reading the settings file.");
        return e;
    }
    fill_missing(s, present);
    uint64_t image_size = bp_settings_serialised_size(s);
    // Compared after the filling: a file smaller than the image that s would now give has lacked
    // some of it.
    bool short_file = size < image_size;
    // Counts twice the missing bytes: an image of 5000 against a file of 4600 adds 800. The
    // statistics are optional.
    if (short_file && st != nullptr) bp_statistics_add(st, log, BP_STAT_DISK, 2 * int64_t(image_size - size));
    if ((e = check_known_values(s)) != nullptr) return e;
    // Runs once all values are in place, so that no setting is verified while others are still
    // unfilled.
    for (uint64_t id = 0; id < BP_SETTINGS_COUNT; id++) {
        if ((e = bp_settings_verify(s, id)) != nullptr) {
            ml_error_stack_push(e, "The settings are not valid for this system configuration or program version.");
            return e;
        }
    }
    // Left to the end, so that settings refused above are not recorded as upgraded. It depends on
    // the file's size and not on the version it states.
    if (short_file) bp_settings_record_upgrade(s, log, BP_SETTINGS_FORMAT_VERSION, BP_SETTINGS_MINOR_VERSION);
    return nullptr;
}

ml_error_stack *bp_settings_read_file(bp_statistics_t *st, ml_log *log, bp_settings_t *s, const char *path) {
    bp_settings_check(s);
    // Cleared here as well, because a failed load returns before bp_settings_read_image can do it.
    s->creation_time = 0;
    std::vector<uint8_t> buffer(BP_SETTINGS_FILE_MAX);
    int64_t length = 0;
    bool missing = false;
    ml_error_stack *e = bp_wrap_load_file(st, log, true, path, buffer.data(), buffer.size(), 0, &length, &missing);
    if (e != nullptr) {
        // A missing file is reported as corruption; other load errors keep their own code.
        if (missing) {
            ml_error_stack_set_code(e, BP_ERROR_CORRUPT);
            ml_error_stack_push(e, "The settings file is missing.");
        }
        return e;
    }
    // The loaded length is passed, not the buffer's size, because the checksum is looked for in
    // the last 16 bytes of what is passed.
    return bp_settings_read_image(st, log, s, buffer.data(), size_t(length));
}
