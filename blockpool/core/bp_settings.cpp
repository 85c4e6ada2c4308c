// Settings table lookups and the settings object: values, their text form,
// the version record, comparison, the change log and derived figures.
#include "blockpool/core/bp_settings.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "blockpool/filter/bp_filter.h"
#include "blockpool/core/bp_blob_budget.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_misc.h"
#include "blockpool/core/bp_verify_scrub.h"
#include "common/runtime/datetime.h"
#include "common/runtime/low_log.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_random.h"
#include "common/runtime/ml_string.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"
#include "common/transforms/blocklet_parser.h"
#include "common/transforms/compress.h"
#include "common/transforms/signature.h"

// ----- table lookups -----

namespace {

// Ids below BP_SETTINGS_COUNT index the fields table, the forms table and the values array alike,
// so this one test guards each of them. It reports a bad id and also returns false, because
// callers must still take a harmless path if ML_FAIL returns.
bool id_in_range(uint64_t id) {
    if (id < BP_SETTINGS_COUNT) return true;
    ML_FAIL("Settings field %lu out of range.", (unsigned long)id);
    return false;
}

// Falls back to row 0 so the reference is bound to a real entry whatever the id. The callers put
// id_in_range first in an && chain, so they do not end up using row 0 in place of a bad id.
const bp_settings_field_t &row(uint64_t id) { return bp_settings_fields[id < BP_SETTINGS_COUNT ? id : 0]; }

}  // namespace

// Ignores case and returns the first match. The result is signed so that -1 can mean a null or
// unknown name; test for it before passing the result on, since -1 converted to an unsigned id
// becomes the largest 64-bit value and is reported as out of range.
int64_t bp_settings_find_by_name(const char *name) {
    if (!name) return -1;
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++)
        if (strcasecmp(bp_settings_fields[i].name, name) == 0) return i;
    return -1;
}

// Returns an empty string rather than null for a bad id, so the result can go straight into a
// printf-style message.
const char *bp_settings_name_of(uint64_t id) {
    if (id >= BP_SETTINGS_COUNT) {
        ML_FAIL("Invalid setting field value %lu was passed.", (unsigned long)id);
        return "";
    }
    return bp_settings_fields[id].name;
}

// A field's type is decided by whether its table row has a string default. A string field whose
// default is empty therefore needs "" in the table; a null there makes it an integer field. An id
// out of range is neither kind, so false here does not imply an integer field.
bool bp_settings_is_string_field(uint64_t id) { return id_in_range(id) && row(id).string_default != nullptr; }
bool bp_settings_is_integer_field(uint64_t id) { return id_in_range(id) && row(id).string_default == nullptr; }

void bp_settings_assert_string_field(uint64_t id) {
    if (!bp_settings_is_string_field(id)) ML_FAIL("Expected a string settings field, not %lu.", (unsigned long)id);
}

void bp_settings_assert_integer_field(uint64_t id) {
    if (!bp_settings_is_integer_field(id)) ML_FAIL("Expected an integer settings field, not %lu.", (unsigned long)id);
}

bool bp_settings_is_create_time_field(uint64_t id) {
    return id_in_range(id) && row(id).class_ == BP_SETTINGS_CLASS_CREATE_TIME;
}

bool bp_settings_is_active_field(uint64_t id) { return id_in_range(id) && row(id).deprecated == 0; }

// A field can be changed only if it is still in use, is not fixed at creation and is not the
// cluster header version, which is excluded by id whatever its class says.
bool bp_settings_is_changeable(uint64_t id) {
    return id_in_range(id) && row(id).deprecated == 0 && row(id).class_ != BP_SETTINGS_CLASS_CREATE_TIME &&
           id != BP_SETTINGS_CLUSTER_HEADER_VERSION;
}

// A bad id gets the deprecated form, so a caller that switches on the result treats it as a
// setting with no effect.
bp_settings_form_t bp_settings_form_of(uint64_t id) {
    return id_in_range(id) ? bp_settings_forms[id] : BP_SETTINGS_FORM_DEPRECATED;
}

// The order must match kCacheModeNames, which turns the same words back into numbers: "Memory"
// parses to 2 and 2 prints as "Memory" here.
const char *bp_settings_index_cache_mode_name(int64_t value) {
    static const char *const names[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
    return value >= 0 && value <= 4 ? names[value] : "Unknown";
}

// Sift methods are numbered from 1, hence the shift: 1 gives names[0], "Even", and 6 gives
// names[5], "LRU". Zero is not a method and prints as unknown. The parser adds the matching 1.
const char *bp_settings_sift_method_name(int64_t value) {
    static const char *const names[] = {"Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"};
    return value >= 1 && value <= 6 ? names[value - 1] : "Unknown.";
}

// Value 2 can be shown as "S3", but the text parser accepts only the first two names, so this type
// cannot be chosen through bp_settings_parse_value.
const char *bp_settings_pool_type_name(int64_t value) {
    static const char *const names[] = {"Normal", "Analysis", "S3"};
    return value >= 0 && value <= 2 ? names[value] : "Unknown.";
}

// ----- the object -----

void bp_settings_check(const bp_settings_t *s) {
    // The null test comes first and returns, because the magics below cannot be read through a
    // null pointer.
    if (!s) {
        ML_FAIL("Settings is nullptr.");
        return;
    }
    ML_ASSERT(s->magic1 == BP_SETTINGS_MAGIC1, "Magic1.");
    ML_ASSERT(s->magic2 == BP_SETTINGS_MAGIC2, "Magic2.");
}

// Draws again until the number is not zero, so a generated id is never 0. The generator lives only
// for this call, seeded afresh each time.
uint64_t bp_settings_new_repository_id() {
    ml_random *r = ml_random_create(ms_random_seed());
    uint64_t id = 0;
    while (id == 0) id = ml_random_u64(r);
    ml_random_destroy(r);
    return id;
}

bp_settings_t *bp_settings_create() {
    bp_settings_t *s = new bp_settings_t();
    // The magics have to be in place before bp_settings_reset_defaults runs below, since it begins
    // by checking them.
    s->magic1 = BP_SETTINGS_MAGIC1;
    s->magic2 = BP_SETTINGS_MAGIC2;
    s->format_version = BP_SETTINGS_FORMAT_VERSION;
    s->loaded_format_version = BP_SETTINGS_FORMAT_VERSION;
    s->minor_version = BP_SETTINGS_MINOR_VERSION;
    // The creator fields record the running program. They stay as they are through later upgrades,
    // which write the upgrader fields instead.
    s->creator_version = param_version();
    s->creator_date = param_build_date();
    s->creator_revision = uint32_t(bp_revision_number());
    s->creation_time = dt_now();
    s->repository_id = bp_settings_new_repository_id();
    // Each slot must be a valid setting before the defaults go in, because
    // bp_settings_reset_defaults finalises the old value first and a setting's magics are checked
    // on every operation. The integer 0 is only a placeholder.
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) bp_setting_init_integer(&s->values[i], i, 0);
    bp_settings_reset_defaults(s);
    return s;
}

// Accepts null. The values and the extra records are finalised one by one before their storage
// goes, because each may own a heap string that deleting the array would not release. The extra
// array belongs to this object.
void bp_settings_destroy(bp_settings_t *s) {
    if (!s) return;
    bp_settings_check(s);
    for (auto &v : s->values) bp_setting_finalise(&v);
    for (uint32_t k = 0; k < s->extra_count; k++) bp_setting_finalise(&s->extra[k]);
    delete[] s->extra;
    s->magic1 = BP_SETTINGS_DEAD1;
    s->magic2 = BP_SETTINGS_DEAD2;
    delete s;
}

// Makes destination a full duplicate, including the version record and the repository id, so both
// objects then name the same repository. Both must already be created objects, as the old contents
// of destination are finalised or overwritten, not assumed blank.
void bp_settings_copy(const bp_settings_t *source, bp_settings_t *destination) {
    bp_settings_check(source);
    bp_settings_check(destination);
    // Copying onto itself must stop here: the code below releases destination's extra records
    // before reading source's, and these would be the same array.
    if (source == destination) {
        ML_FAIL("Attempt to copy setting to itself");
        return;
    }
    destination->format_version = source->format_version;
    destination->loaded_format_version = source->loaded_format_version;
    destination->minor_version = source->minor_version;
    destination->creator_version = source->creator_version;
    destination->creator_date = source->creator_date;
    destination->creator_revision = source->creator_revision;
    destination->upgrader_version = source->upgrader_version;
    destination->upgrader_date = source->upgrader_date;
    destination->upgrader_revision = source->upgrader_revision;
    destination->previous_version = source->previous_version;
    destination->previous_date = source->previous_date;
    destination->previous_revision = source->previous_revision;
    destination->creation_time = source->creation_time;
    destination->upgrade_time = source->upgrade_time;
    destination->repository_id = source->repository_id;
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) bp_setting_copy(&destination->values[i], &source->values[i]);
    for (uint32_t k = 0; k < destination->extra_count; k++) bp_setting_finalise(&destination->extra[k]);
    delete[] destination->extra;
    // Clearing the pointer and count leaves destination consistent when source has no extra
    // records, and keeps it from pointing at the array just deleted.
    destination->extra = nullptr;
    destination->extra_count = 0;
    if (source->extra_count != 0) {
        destination->extra = new bp_setting_t[source->extra_count]();
        for (uint32_t k = 0; k < source->extra_count; k++) {
            // A zeroed entry has no valid magics, so each one is first made a proper integer
            // setting that bp_setting_copy can accept as its target. The placeholder ids carry on
            // after the table: the first is BP_SETTINGS_COUNT, the next one more.
            bp_setting_init_integer(&destination->extra[k], BP_SETTINGS_COUNT + k, 0);
            bp_setting_copy(&destination->extra[k], &source->extra[k]);
        }
        // The count is set last, once that many entries are properly initialised, since destroy
        // and copy finalise exactly as many entries as it says.
        destination->extra_count = source->extra_count;
    }
}

// Writes the slots directly instead of using the setters, so deprecated fields get their defaults
// too; the setters would ignore them. The version record, repository id and extra records are left
// alone.
void bp_settings_reset_defaults(bp_settings_t *s) {
    bp_settings_check(s);
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
        // Finalising before the init below releases a string the slot may hold; the init then
        // builds the value anew, and the type follows the table row.
        bp_setting_finalise(&s->values[i]);
        const bp_settings_field_t &f = bp_settings_fields[i];
        if (f.string_default)
            bp_setting_init_string(&s->values[i], i, f.string_default, strlen(f.string_default));
        else
            bp_setting_init_integer(&s->values[i], i, f.integer_default);
    }
}

// This is the size of the table, the same for each object; extra records are not included.
uint32_t bp_settings_count(const bp_settings_t *s) {
    bp_settings_check(s);
    return BP_SETTINGS_COUNT;
}

// Returns 0 for a bad id and for a string setting as well as for a stored 0, so the result alone
// does not tell a failure from a value.
int64_t bp_settings_get_integer(const bp_settings_t *s, uint64_t id) {
    bp_settings_check(s);
    if (!id_in_range(id)) return 0;
    const bp_setting_t &v = s->values[id];
    bp_setting_check(&v);
    if (v.type != BP_SETTING_TYPE_INTEGER) {
        ML_FAIL("Must be an integer setting.");
        return 0;
    }
    return v.integer;
}

// Any value other than 0 counts as true, -1 included. It inherits the integer getter's failure
// result, so a bad id reads as false.
bool bp_settings_get_boolean(const bp_settings_t *s, uint64_t id) { return bp_settings_get_integer(s, id) != 0; }

// The buffer must hold BP_SETTINGS_STRING_BUFFER bytes. It is emptied before anything can fail, so
// the caller has a terminated string even after a bad id or a wrong type.
int bp_settings_get_string(const bp_settings_t *s, uint64_t id, char *buffer) {
    bp_settings_check(s);
    buffer[0] = '\0';
    if (!id_in_range(id)) return 0;
    const bp_setting_t &v = s->values[id];
    bp_setting_check(&v);
    if (v.type != BP_SETTING_TYPE_STRING) {
        ML_FAIL("Must be a string setting.");
        return 0;
    }
    // Leaves room for the NUL. The return value is the stored length, not the copied one, so a
    // result of BP_SETTINGS_STRING_BUFFER or more would tell the caller that the text was cut.
    size_t n = v.length < BP_SETTINGS_STRING_BUFFER - 1 ? v.length : BP_SETTINGS_STRING_BUFFER - 1;
    // The string pointer may be NULL when there is no text, so memcpy is skipped for a length of
    // 0.
    if (n) memcpy(buffer, v.string, n);
    buffer[n] = '\0';
    return int(v.length);
}

// A deprecated field is skipped silently, so old configurations that still set it do no harm and
// the stored value stays as it was.
void bp_settings_set_integer(bp_settings_t *s, uint64_t id, int64_t value) {
    bp_settings_check(s);
    if (!id_in_range(id)) return;
    bp_settings_assert_integer_field(id);
    if (bp_settings_fields[id].deprecated) return;
    bp_setting_finalise(&s->values[id]);
    bp_setting_init_integer(&s->values[id], uint32_t(id), value);
}

// Returns null on success, but also when the id is bad or the field is deprecated and nothing was
// stored. Null text is stored as an empty string. The text must not point into the value being
// replaced, because that value is finalised before the text is copied.
ml_error_stack *bp_settings_set_string(bp_settings_t *s, uint64_t id, const char *text) {
    bp_settings_check(s);
    if (!id_in_range(id)) return nullptr;
    bp_settings_assert_string_field(id);
    if (bp_settings_fields[id].deprecated) return nullptr;
    if (!text) text = "";
    size_t length = strlen(text);
    // Checked before the old value is finalised, so a rejected text leaves the setting unchanged.
    // The message counts the NUL: 4096 characters are reported as needing 4097 bytes.
    if (length > BP_SETTING_STRING_MAX) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Value requires %lu bytes, maximum is %d.",
                                                  (unsigned long)(length + 1), int(BP_SETTINGS_STRING_BUFFER));
        ml_error_stack_push(e, "Error setting %s.", bp_settings_fields[id].name);
        return e;
    }
    bp_setting_finalise(&s->values[id]);
    bp_setting_init_string(&s->values[id], uint32_t(id), text, length);
    return nullptr;
}

// Adapts the setter to a callback that carries its context as void *. The pointer must be to a
// bp_settings_t, as the cast cannot verify that; the magic check in the setter is the only test.
void bp_settings_set_integer_callback(void *s, uint64_t id, int64_t value) {
    bp_settings_set_integer(static_cast<bp_settings_t *>(s), id, value);
}

ml_error_stack *bp_settings_set_string_callback(void *s, uint64_t id, const char *text) {
    return bp_settings_set_string(static_cast<bp_settings_t *>(s), id, text);
}

// ----- values in text -----

namespace {

bool same(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// The runtime parser returns null on success and otherwise a message. The message is passed
// through "%s" so that a percent sign in it is not taken as a format.
ml_error_stack *parse_integer(const char *text, int64_t *value) {
    const char *error = ml_string_parse_i64(text, value);
    return error ? ml_error_stack_create(BP_ERROR_GENERIC, "%s", error) : nullptr;
}

ml_error_stack *parse_size(const char *text, int64_t *value) {
    const char *error = misc_parse_size_signed(text, value);
    return error ? ml_error_stack_create(BP_ERROR_GENERIC, "%s", error) : nullptr;
}

// A word out of a fixed list; -1 when none matches.
int64_t word_index(const char *text, const char *const *words, int count) {
    // The position in the list is the number that gets stored, apart from the sift methods, which
    // add 1. Reordering a list, or inserting into the middle, would change the meaning of values
    // already saved.
    for (int i = 0; i < count; i++)
        if (same(text, words[i])) return i;
    return -1;
}

// These numbers are also read by bp_settings_get_tag_width: 0 and 1 take the width of the hash,
// while 2, "Sequence", has a fixed width of 16.
const char *const kTagNames[] = {"Hash", "HashOfHashes", "Sequence"};
const char *const kBitmapNames[] = {"None", "RLC", "Tanaka", "Null"};
const char *const kCacheModeNames[] = {"Disk", "Hybrid", "Memory", "Compact", "Extended"};
const char *const kSiftNames[] = {"Even", "Random", "FIFO", "Empty", "ClusterAge", "LRU"};
const char *const kPoolNames[] = {"Normal", "Analysis"};
const char *const kAgingNames[] = {"LRU", "LFU", "None"};

}  // namespace

// Turns text into the number to store, without storing it. There are three outcomes: an error;
// null with *has_value true and *value set; or null with *has_value false, meaning there is
// nothing to set, as for a deprecated field. A caller that ignores has_value cannot tell the last
// two apart, and *value is then untouched.
ml_error_stack *bp_settings_parse_value(uint64_t id, const char *text, int64_t *value, bool *has_value) {
    if (has_value) *has_value = false;
    if (!id_in_range(id)) return nullptr;
    bp_settings_assert_integer_field(id);
    if (!text) text = "";
    const char *name = bp_settings_fields[id].name;
    int64_t v = 0;
    ml_error_stack *e = nullptr;
    switch (bp_settings_forms[id]) {
        case BP_SETTINGS_FORM_DEPRECATED:
            // These two sizes, and the percentage below, carry the deprecated form but still yield
            // a value, so they leave the switch through the normal path instead of the warning.
            if (id == BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC || id == BP_SETTINGS_BLOB_INDEX_DATA_MAX_ALLOC) {
                e = parse_size(text, &v);
                break;
            }
            if (id == BP_SETTINGS_BLOB_INDEX_DATA_MIN_ALLOC_PERCENT) {
                e = parse_integer(text, &v);
                break;
            }
            // Cross-checks the two tables: a field with the deprecated form must also be marked
            // deprecated in its row. It catches a table edit that changed only one of them.
            if (!bp_settings_fields[id].deprecated) {
                ML_FAIL("Setting field \"%s\" is active, should be deprecated.", name);
                return nullptr;
            }
            // A deprecated setting is a warning and not an error, so a configuration that still
            // names it goes on loading; *has_value stays false.
            low_log_printf(LOW_LOG_WARNING, param_program_name(),
                           "The %s setting has been deprecated. The setting no longer has an effect.", name);
            return nullptr;
        case BP_SETTINGS_FORM_INTEGER: e = parse_integer(text, &v); break;
        case BP_SETTINGS_FORM_SIZE: e = parse_size(text, &v); break;
        // The word for no limit maps to 0 in this form and to -1 in the next, because there 0 is
        // an ordinary size. Using the wrong form for a field would turn "Unlimited" into a real
        // limit of 0.
        case BP_SETTINGS_FORM_SIZE_UNLIMITED_0:
            if (same(text, "Unlimited")) v = 0; else e = parse_size(text, &v);
            break;
        case BP_SETTINGS_FORM_SIZE_UNLIMITED_M1:
            if (same(text, "Unlimited")) v = -1; else e = parse_size(text, &v);
            break;
        case BP_SETTINGS_FORM_SIZE_DISABLED_0:
            if (same(text, "Disabled")) v = 0; else e = parse_size(text, &v);
            break;
        case BP_SETTINGS_FORM_INTEGER_UNLIMITED_M1:
            if (same(text, "Unlimited")) v = -1; else e = parse_integer(text, &v);
            break;
        case BP_SETTINGS_FORM_INTEGER_DISABLED_0:
            if (same(text, "Disabled")) v = 0; else e = parse_integer(text, &v);
            break;
        case BP_SETTINGS_FORM_INTEGER_INFINITE_M1:
            if (same(text, "Infinite")) v = -1; else e = parse_integer(text, &v);
            break;
        // Only the two words are accepted, in any case; "1" or "true" is an error.
        case BP_SETTINGS_FORM_ENABLED_DISABLED:
            if (same(text, "Enabled"))
                v = 1;
            else if (same(text, "Disabled"))
                v = 0;
            else
                e = ml_error_stack_create(BP_ERROR_GENERIC, "Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
                                          name);
            break;
        case BP_SETTINGS_FORM_DURATION: {
            const char *error = misc_parse_time_signed(text, &v);
            if (error) e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "%s", error);
            break;
        }
        // This only checks that the name is known. Whether the parser can be used is tested later,
        // in bp_settings_create_parser.
        case BP_SETTINGS_FORM_PARSER: {
            int32_t parser = blocklet_parser_id_from_name(text);
            if (parser == PF_ID_NONE)
                e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown blocklet parser.");
            else
                v = parser;
            break;
        }
        case BP_SETTINGS_FORM_COMPRESSION: {
            uint32_t algorithm = compress_algorithm_from_name(text);
            if (algorithm == COMPRESS_UNKNOWN)
                e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown compression function.");
            else if (algorithm == COMPRESS_LZ || algorithm == COMPRESS_PLAYBACK_LZ || compress_is_unsupported(algorithm))
                e = ml_error_stack_create(BP_ERROR_GENERIC, "Unsupported compression function \"%s\".", text);
            else
                v = algorithm;
            break;
        }
        // The value 12 is what bp_settings_parse_hash_function returns for no match; it becomes an
        // error here and is not handed to the caller.
        case BP_SETTINGS_FORM_HASH:
            v = bp_settings_parse_hash_function(text);
            if (v == 12) e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown hash function.");
            break;
        case BP_SETTINGS_FORM_BLOB_TAG:
            v = word_index(text, kTagNames, 3);
            if (v < 0)
                e = ml_error_stack_create(BP_ERROR_GENERIC,
                                          "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\".");
            break;
        case BP_SETTINGS_FORM_BITMAP_COMPRESSION:
            v = word_index(text, kBitmapNames, 4);
            if (v < 0) e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown bitmap compression function.");
            break;
        case BP_SETTINGS_FORM_INDEX_CACHE_MODE:
            v = word_index(text, kCacheModeNames, 5);
            if (v < 0) e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown index cache mode.");
            break;
        case BP_SETTINGS_FORM_SIFT_METHOD:
            // Adding 1 gives the numbering from 1 that sift methods use: "Even" is 0 + 1 = 1 and
            // "LRU" is 5 + 1 = 6. A miss is -1 + 1 = 0, which is why the test is for less than 1
            // and not less than 0.
            v = word_index(text, kSiftNames, 6) + 1;
            if (v < 1) e = ml_error_stack_create(BP_ERROR_GENERIC, "Unknown index sift method.");
            break;
        case BP_SETTINGS_FORM_POOL_TYPE:
            v = word_index(text, kPoolNames, 2);
            if (v < 0)
                e = ml_error_stack_create(BP_ERROR_GENERIC, "Pool type must be one of \"Normal\" or \"Analysis\".");
            break;
        case BP_SETTINGS_FORM_AGING:
            v = word_index(text, kAgingNames, 3);
            if (v < 0) e = ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Invalid cluster cache aging algorithm");
            break;
        // The list forms parse into an unsigned bit mask, kept in the signed setting by a cast;
        // bp_settings_format_value casts it back. If the parser fails, whatever it left in the
        // mask is dropped below.
        case BP_SETTINGS_FORM_FILTER_LIST: {
            uint64_t mask = 0;
            e = bp_filter_parse_isv_options(&mask, text);
            v = int64_t(mask);
            break;
        }
        case BP_SETTINGS_FORM_BUDGET_LIST: {
            uint64_t mask = 0;
            e = bp_blob_budget_parse_mask(text, &mask);
            v = int64_t(mask);
            break;
        }
        case BP_SETTINGS_FORM_SCRUB_LIST: {
            uint64_t mask = 0;
            e = bp_verify_scrub_types_parse(text, &mask);
            v = int64_t(mask);
            break;
        }
        // Fixed settings are refused whatever the text, so they cannot be changed through this
        // path.
        case BP_SETTINGS_FORM_FIXED:
            e = ml_error_stack_create(BP_ERROR_GENERIC, "%s is not a run time setting.", name);
            break;
        case BP_SETTINGS_FORM_STRING:
            ML_FAIL("Expected an integer settings field, not %lu.", (unsigned long)id);
            return nullptr;
    }
    // The output is written only past this point, so a failed parse leaves the caller's value as
    // it was.
    if (e) return e;
    *value = v;
    if (has_value) *has_value = true;
    return nullptr;
}

// The reverse of bp_settings_parse_value. The caller owns the returned rope and must destroy it.
// Null means the field has no text form here, as for string and fixed settings; value_text then
// falls back to the plain number.
rope *bp_settings_format_value(uint64_t id, int64_t value) {
    if (!id_in_range(id)) return nullptr;
    char text[64];
    auto decimal = [&]() { return rope_create_printf("%ld", (long)value); };
    auto size = [&]() { return rope_create_cstr(misc_size_exact_text_signed(value, text)); };
    switch (bp_settings_forms[id]) {
        case BP_SETTINGS_FORM_DEPRECATED:
            if (id == BP_SETTINGS_DEADLOCK_DETECTION) return rope_create_cstr(value == 1 ? "Enabled" : "Disabled");
            if (id == BP_SETTINGS_CLUSTER_HEADER_CACHE2_FILE_COUNT) return decimal();
            return nullptr;
        case BP_SETTINGS_FORM_FIXED:
        case BP_SETTINGS_FORM_STRING: return nullptr;
        case BP_SETTINGS_FORM_INTEGER: return decimal();
        case BP_SETTINGS_FORM_SIZE: return size();
        // The three size forms differ at the edges. Here 0 and below print as "Unlimited"; in the
        // next form 0 is a size and only negatives are unlimited; in the third exactly 0 is
        // "Disabled" and a negative is formatted as a signed size.
        case BP_SETTINGS_FORM_SIZE_UNLIMITED_0: return value < 1 ? rope_create_cstr("Unlimited") : size();
        case BP_SETTINGS_FORM_SIZE_UNLIMITED_M1: return value < 0 ? rope_create_cstr("Unlimited") : size();
        case BP_SETTINGS_FORM_SIZE_DISABLED_0: return value == 0 ? rope_create_cstr("Disabled") : size();
        case BP_SETTINGS_FORM_INTEGER_UNLIMITED_M1:
            // Only -1 normally means unlimited, so -2 prints as "-2". For the one field named here
            // any negative does, so -2 prints as "Unlimited".
            if (value == -1 || (id == BP_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE && value < 0))
                return rope_create_cstr("Unlimited");
            return decimal();
        case BP_SETTINGS_FORM_INTEGER_DISABLED_0: return value == 0 ? rope_create_cstr("Disabled") : decimal();
        case BP_SETTINGS_FORM_INTEGER_INFINITE_M1: return value == -1 ? rope_create_cstr("Infinite") : decimal();
        case BP_SETTINGS_FORM_ENABLED_DISABLED: return rope_create_cstr(value == 1 ? "Enabled" : "Disabled");
        case BP_SETTINGS_FORM_DURATION: return rope_create_cstr(misc_time_text_signed(value, text));
        case BP_SETTINGS_FORM_PARSER: {
            // The range test precedes the narrowing cast. Without it 4294967297 would be cut to 1
            // and could show the name of an unrelated parser.
            pf_entry entry = value >= 0 && value <= INT32_MAX ? blocklet_parser_find(int32_t(value)) : nullptr;
            if (!entry) return rope_create_cstr("Unknown");
            // The name is read from a parser object, so one is created just for that. It goes into
            // the rope before the parser is destroyed, since the name may live inside it.
            blocklet_parser *parser = blocklet_parser_create(entry);
            rope *r = rope_create_cstr(blocklet_parser_name(parser));
            blocklet_parser_destroy(parser);
            return r;
        }
        case BP_SETTINGS_FORM_COMPRESSION: {
            // Guards the cast to 32 bits as for parsers, and a number with no name prints as
            // "Unknown".
            const char *name = value >= 0 && value <= UINT32_MAX ? compress_algorithm_name(uint32_t(value)) : nullptr;
            return name ? rope_create_cstr(name) : rope_create_cstr("Unknown");
        }
        case BP_SETTINGS_FORM_HASH: {
            // The stored number is not a signature id; it is translated first, so a stored 1 looks
            // up the nickname of id 15.
            uint32_t sg = bp_settings_signature_id(value);
            return rope_create_cstr(sg_id_is_valid(sg) ? sg_id_nickname(sg) : "Unknown");
        }
        case BP_SETTINGS_FORM_BLOB_TAG:
            return rope_create_cstr(value >= 0 && value <= 2 ? kTagNames[value] : "Unknown");
        case BP_SETTINGS_FORM_BITMAP_COMPRESSION:
            // Unlike its neighbours, an unrecognised value prints here as "None", the same as a
            // stored 0.
            return rope_create_cstr(value >= 0 && value <= 3 ? kBitmapNames[value] : "None");
        case BP_SETTINGS_FORM_INDEX_CACHE_MODE: return rope_create_cstr(bp_settings_index_cache_mode_name(value));
        case BP_SETTINGS_FORM_SIFT_METHOD: return rope_create_cstr(bp_settings_sift_method_name(value));
        case BP_SETTINGS_FORM_POOL_TYPE: return rope_create_cstr(bp_settings_pool_type_name(value));
        case BP_SETTINGS_FORM_AGING:
            return rope_create_cstr(value >= 0 && value <= 2 ? kAgingNames[value] : "Unknown");
        case BP_SETTINGS_FORM_FILTER_LIST: return bp_filter_format_isv_options(uint64_t(value));
        case BP_SETTINGS_FORM_BUDGET_LIST:
            // Only masks within the three lowest bits, 0 to 7, can be spelled out. Anything else
            // is shown as a number so that no bit is lost from the text. The scrub list below does
            // the same with two bits, 0 to 3.
            return value >= 0 && value <= 7 ? bp_blob_budget_mask_to_text(uint64_t(value)) : decimal();
        case BP_SETTINGS_FORM_SCRUB_LIST:
            return value >= 0 && value <= 3 ? bp_verify_scrub_types_to_text(uint64_t(value)) : decimal();
    }
    return nullptr;
}

// ----- version record -----

uint64_t bp_settings_get_version(const bp_settings_t *s) { bp_settings_check(s); return s->format_version; }
// Gives the format version set at creation or carried over by a copy. bp_settings_record_upgrade
// changes format_version but not this, so the two differ after an upgrade.
uint64_t bp_settings_get_created_version(const bp_settings_t *s) { bp_settings_check(s); return s->loaded_format_version; }
uint64_t bp_settings_get_minor_version(const bp_settings_t *s) { bp_settings_check(s); return s->minor_version; }
uint64_t bp_settings_get_creator_version(const bp_settings_t *s) { bp_settings_check(s); return s->creator_version; }
uint32_t bp_settings_get_creator_date(const bp_settings_t *s) { bp_settings_check(s); return s->creator_date; }
uint32_t bp_settings_get_creator_revision(const bp_settings_t *s) { bp_settings_check(s); return s->creator_revision; }
uint64_t bp_settings_get_upgrader_version(const bp_settings_t *s) { bp_settings_check(s); return s->upgrader_version; }
uint32_t bp_settings_get_upgrader_date(const bp_settings_t *s) { bp_settings_check(s); return s->upgrader_date; }
uint32_t bp_settings_get_upgrader_revision(const bp_settings_t *s) { bp_settings_check(s); return s->upgrader_revision; }
uint64_t bp_settings_get_previous_version(const bp_settings_t *s) { bp_settings_check(s); return s->previous_version; }
uint32_t bp_settings_get_previous_date(const bp_settings_t *s) { bp_settings_check(s); return s->previous_date; }
uint32_t bp_settings_get_previous_revision(const bp_settings_t *s) { bp_settings_check(s); return s->previous_revision; }
uint32_t bp_settings_get_creation_time(const bp_settings_t *s) { bp_settings_check(s); return s->creation_time; }
uint32_t bp_settings_get_upgrade_time(const bp_settings_t *s) { bp_settings_check(s); return s->upgrade_time; }
uint64_t bp_settings_get_repository_id(const bp_settings_t *s) { bp_settings_check(s); return s->repository_id; }

void bp_settings_set_repository_id(bp_settings_t *s, uint64_t id) {
    bp_settings_check(s);
    s->repository_id = id;
}

// True for format 110 and anything later; the minor version plays no part.
bool bp_settings_is_v110(const bp_settings_t *s) {
    bp_settings_check(s);
    return s->format_version > 109;
}

// The minor version counts only when the major ones are equal. Asked for 110 and 2, a repository
// at 110.3 or 111.0 passes and one at 110.1 does not.
bool bp_settings_version_at_least(const bp_settings_t *s, uint64_t version, uint64_t minor) {
    bp_settings_check(s);
    return s->format_version > version || (s->format_version == version && s->minor_version >= minor);
}

// Moves the format forward only: a repository already at or past the version is left untouched,
// with no new upgrade record. A version newer than this program's own is refused, as the program
// could not read the result.
void bp_settings_upgrade_version(bp_settings_t *s, ml_log *log, uint64_t version) {
    bp_settings_check(s);
    if (version > BP_SETTINGS_FORMAT_VERSION) {
        ML_FAIL("New settings version would not be readable by this application.");
        return;
    }
    if (s->format_version < version) bp_settings_record_upgrade(s, log, version, 0);
}

void bp_settings_record_upgrade(bp_settings_t *s, ml_log *log, uint64_t version, uint64_t minor) {
    bp_settings_check(s);
    // A revision of 0 marks a repository that was never upgraded, so its previous program is the
    // creator. This must run before the upgrader fields are overwritten below. For A creating,
    // then B and C upgrading, the first upgrade stores A as previous and B as upgrader; the second
    // stores B and C, while A remains as the creator.
    if (s->upgrader_revision != 0) {
        s->previous_version = s->upgrader_version;
        s->previous_date = s->upgrader_date;
        s->previous_revision = s->upgrader_revision;
    } else {
        s->previous_version = s->creator_version;
        s->previous_date = s->creator_date;
        s->previous_revision = s->creator_revision;
    }
    s->format_version = version;
    s->minor_version = minor;
    s->upgrader_version = param_version();
    s->upgrader_date = param_build_date();
    s->upgrader_revision = uint32_t(bp_revision_number());
    s->upgrade_time = dt_now();
    if (log) {
        // Two buffers are needed because both texts appear in the same message. The log is
        // optional; the record above is updated with or without it.
        char from[BP_VERSION_TEXT_SIZE], to[BP_VERSION_TEXT_SIZE];
        bp_version_text(s->previous_version, s->previous_date, s->previous_revision, from);
        bp_version_text(s->upgrader_version, s->upgrader_date, s->upgrader_revision, to);
        ML_LOG(log, ml_log_level::Notice, "Upgraded repository from %s to %s.", from, to);
    }
}

// Builds a sentence for people to read; the caller owns the rope. It names the creator and the
// latest upgrader, but not the previous program.
rope *bp_settings_describe_versions(const bp_settings_t *s) {
    bp_settings_check(s);
    rope *r = rope_create_cstr("This Blockpool was created with ");
    char text[BP_VERSION_TEXT_SIZE];
    // Version 0, a version above the 31-bit range or an invalid date cannot be shown sensibly, so
    // the creator is described in words instead.
    if (s->creator_version != 0 && s->creator_version <= 0x7FFFFFFF && dt_is_valid(s->creator_date))
        rope_append_cstr(r, bp_version_text(s->creator_version, s->creator_date, s->creator_revision, text));
    else
        rope_append_cstr(r, "an unknown older version");
    if (s->upgrader_revision != 0) {
        rope_append_cstr(r, ",\n");
        rope_append_cstr(r, "and upgraded with ");
        // Stored fields: a date or version no program writes is named, not shown.
        if (s->upgrader_version <= 0x7FFFFFFF && dt_is_valid(s->upgrader_date))
            rope_append_cstr(r, bp_version_text(s->upgrader_version, s->upgrader_date,
                                                 s->upgrader_revision, text));
        else
            rope_append_cstr(r, "an unknown version");
        rope_append_cstr(r, ".");
    } else {
        rope_append_cstr(r, ".");
    }
    return r;
}

// ----- comparison and change log -----

bool bp_settings_compare(const bp_settings_t *a, const bp_settings_t *b, uint32_t kind, uint64_t *id) {
    bp_settings_check(a);
    bp_settings_check(b);
    // Compares only the five settings listed, through the integer getter, so each of them must be
    // an integer field. The first difference in list order is reported. When nothing differs, *id
    // is not written.
    if (kind == BP_SETTINGS_COMPARE_PARSER) {
        static const uint32_t ids[] = {BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH, BP_SETTINGS_MEAN_BLOCKLET_LENGTH,
                                       BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH, BP_SETTINGS_HASH_FUNCTION,
                                       BP_SETTINGS_BLOB_TAG};
        for (uint32_t i : ids) {
            if (bp_settings_get_integer(a, i) != bp_settings_get_integer(b, i)) {
                if (id) *id = i;
                return false;
            }
        }
        return true;
    }
    // An unknown kind returns false without writing *id, so a caller that reads the id after a
    // false result should set it beforehand.
    if (kind > BP_SETTINGS_COMPARE_NOT_RUN_TIME) {
        ML_FAIL("Unknown comparison.");
        return false;
    }
    // Scans in table order, so *id gets the lowest differing field. The two filters below narrow
    // the scan to create-time fields, or to those that are not run-time; with neither kind, each
    // field is compared. Extra records and the version record are not looked at.
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
        int32_t c = bp_settings_fields[i].class_;
        if (kind == BP_SETTINGS_COMPARE_CREATE_TIME && c != BP_SETTINGS_CLASS_CREATE_TIME) continue;
        if (kind == BP_SETTINGS_COMPARE_NOT_RUN_TIME && c == BP_SETTINGS_CLASS_RUN_TIME) continue;
        if (!bp_setting_equal(&a->values[i], &b->values[i])) {
            if (id) *id = i;
            return false;
        }
    }
    return true;
}

namespace {

// Strings are put in quotes with quotes and backslashes escaped, so an empty value is visible and
// the end of the text is clear: a"b becomes "a\"b".
std::string value_text(const bp_setting_t &v) {
    if (v.type == BP_SETTING_TYPE_STRING) {
        std::string out = "\"";
        for (uint32_t i = 0; i < v.length; i++) {
            char c = v.string[i];
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    // The form is looked up by the id held in the value itself, so that id must match its slot in
    // the table. Fields without a text form are shown as a plain number.
    rope *r = bp_settings_format_value(v.id, v.integer);
    if (!r) return std::to_string(v.integer);
    // Copied into the string first, because the rope's text goes away with the rope.
    std::string out = rope_cstr(r);
    rope_destroy(r);
    return out;
}

}  // namespace

void bp_settings_report_changes(const bp_settings_t *old_settings, const bp_settings_t *new_settings, ml_log *log) {
    bp_settings_check(old_settings);
    bp_settings_check(new_settings);
    if (!log) return;
    unsigned changed = 0;
    // The count is taken in a pass of its own so that the summary line can come before the
    // details. The same comparison is repeated below, so the number agrees with the lines that
    // follow.
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++)
        if (!bp_setting_equal(&old_settings->values[i], &new_settings->values[i])) changed++;
    ML_LOG(log, ml_log_level::Notice, "Changed %u repository settings.", changed);
    for (uint32_t i = 0; i < BP_SETTINGS_COUNT; i++) {
        if (bp_setting_equal(&old_settings->values[i], &new_settings->values[i])) continue;
        ML_LOG(log, ml_log_level::Notice, "%s has changed from %s to %s.", bp_settings_fields[i].name,
               value_text(old_settings->values[i]).c_str(), value_text(new_settings->values[i]).c_str());
    }
}

// ----- derived figures -----

uint32_t bp_settings_signature_id(int64_t hash_function) {
    uint32_t id;
    // Translates the stored hash number into the id used by the signature library. Numbers not
    // listed, such as 2 or 12, return 25 at once and skip the width check; callers then test the
    // id with sg_id_is_valid before using its width or nickname.
    switch (hash_function) {
        case 0: id = 9; break;
        case 1: id = 15; break;
        case 7: id = 3; break;
        case 8: id = 12; break;
        case 9: id = 11; break;
        case 10: id = 10; break;
        case 11: id = 23; break;
        default: return 25;
    }
    // Eight is the width bp_settings_get_blob_hash_width falls back to when the full hash is not
    // stored, so a narrower hash could not fill it.
    if (sg_id_width(id) < 8) ML_FAIL("Hash function too narrow for the Blockpool.");
    return id;
}

// Accepts fewer hashes than bp_settings_signature_id can translate: a stored 7, for example, still
// works but cannot be chosen by name. Null and unknown names give 12, which is not a listed hash
// number.
int64_t bp_settings_parse_hash_function(const char *text) {
    if (!text) return 12;
    if (same(text, "sha1")) return 1;
    if (same(text, "sha256")) return 11;
    if (same(text, "md5")) return 0;
    return 12;
}

uint32_t bp_settings_get_signature_id(const bp_settings_t *s) {
    return bp_settings_signature_id(bp_settings_get_integer(s, BP_SETTINGS_HASH_FUNCTION));
}

uint64_t bp_settings_get_hash_width(const bp_settings_t *s) {
    uint32_t id = bp_settings_get_signature_id(s);
    return sg_id_is_valid(id) ? sg_id_width(id) : 0;
}

// Only a setting of exactly 1 selects the full hash width; otherwise the width is 8.
uint64_t bp_settings_get_blob_hash_width(const bp_settings_t *s) {
    return bp_settings_get_integer(s, BP_SETTINGS_BLOB_STORES_FULL_HASH) == 1 ? bp_settings_get_hash_width(s) : 8;
}

// Tags 0 and 1 are hashes and take the width of the chosen hash function, which is 0 if that
// function is unknown. Sequence tags do not depend on the hash.
uint64_t bp_settings_get_tag_width(const bp_settings_t *s) {
    int64_t tag = bp_settings_get_integer(s, BP_SETTINGS_BLOB_TAG);
    if (tag == 0 || tag == 1) {
        uint64_t width = bp_settings_get_hash_width(s);
        if (width >= 256) ML_FAIL("Enormous BLOB tags not supported.");
        return width;
    }
    if (tag == 2) return 16;
    ML_FAIL("Unknown BLOB tag.");
    return 0;
}

// Folds any unknown tag into the single value 3, which bp_settings_get_tag_width does not
// recognise as a tag.
int64_t bp_settings_check_blob_tag_algorithm(int64_t value) { return value >= 0 && value <= 2 ? value : 3; }

// Room for the longest blocklet, but at least 102400, plus one transfer block. With a block of
// 262144, a maximum of 65536 gives 102400 + 262144 = 364544, and a maximum of 200000 gives 462144.
int64_t bp_settings_get_read_buffer_size(const bp_settings_t *s) {
    int64_t maximum = bp_settings_get_integer(s, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH);
    int64_t block = bp_settings_get_integer(s, BP_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE);
    return (maximum > 102400 ? maximum : 102400) + block;
}

bool bp_settings_uses_playback_parser(const bp_settings_t *s) {
    return bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_PARSER) == PF_ID_PLAYBACK;
}

// Builds a parser set up from these settings; the caller owns it and must destroy it. Null comes
// back when the stored id is unknown or its parser is not available, so the result needs a test
// before use.
blocklet_parser *bp_settings_create_parser(const bp_settings_t *s) {
    int64_t id = bp_settings_get_integer(s, BP_SETTINGS_BLOCKLET_PARSER);
    // The range is tested before the cast, so a stored number too large for 32 bits cannot be cut
    // down to some other parser's id.
    pf_entry entry = id >= 0 && id <= INT32_MAX ? blocklet_parser_find(int32_t(id)) : nullptr;
    if (!entry || !blocklet_parser_is_available(entry)) {
        ML_FAIL("Unknown parser.");
        return nullptr;
    }
    blocklet_parser *parser = blocklet_parser_create(entry);
    // The fixed parser is given only the mean length, which serves as its one size setting here;
    // its minimum and maximum settings are not passed on. The other parsers get all three.
    if (id != PF_ID_FIXED) {
        blocklet_parser_set_min(parser, uint64_t(bp_settings_get_integer(s, BP_SETTINGS_MINIMUM_BLOCKLET_LENGTH)));
        blocklet_parser_set_mean(parser, uint64_t(bp_settings_get_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH)));
        blocklet_parser_set_max(parser, uint64_t(bp_settings_get_integer(s, BP_SETTINGS_MAXIMUM_BLOCKLET_LENGTH)));
    } else {
        blocklet_parser_set_mean(parser, uint64_t(bp_settings_get_integer(s, BP_SETTINGS_MEAN_BLOCKLET_LENGTH)));
    }
    return parser;
}
