// Settings array: sparse settings by id and their wire forms.
#include "blockpool/core/bp_settings_array.h"

#include <string.h>

#include <string>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/network/transact.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// Stores a private copy of value under its id and replaces an earlier entry, so on duplicates the
// last one wins. The caller keeps ownership of value and still has to finalise its own. value must
// not refer to an entry of this same array, because the old entry is finalised and erased before
// the copy is made.
void put(bp_settings_array_t *a, const bp_setting_t &value) {
    auto it = a->entries.find(value.id);
    if (it != a->entries.end()) {
        // Must come before the erase, after which the element can no longer be reached to release
        // what it holds.
        bp_setting_finalise(&it->second);
        a->entries.erase(it);
    }
    bp_setting_t copy;
    // Gives bp_setting_copy an initialised destination in place of raw stack contents.
    bp_setting_init_integer(&copy, value.id, 0);
    bp_setting_copy(&copy, &value);
    // The element in the map takes over what copy holds, which is why copy is not finalised here.
    // That happens later, when the entry is replaced, filtered out or destroyed with the array.
    a->entries.emplace(value.id, copy);
}

// A value of the wrong kind for its setting never enters the array.
ml_error_stack *kind_check(uint32_t id, uint32_t type) {
    // An id beyond the table has no row to compare with, so it passes with either kind. Such
    // entries stay in the array, where bp_settings_array_apply skips them and
    // bp_settings_array_check_unknown can name them.
    if (id >= BP_SETTINGS_COUNT) return nullptr;
    bool integer = bp_settings_is_integer_field(id);
    // Compares two yes-or-no answers. A string value for an integer setting gives true against
    // false and fails; a string value for a string setting gives false on both sides and passes.
    if (integer != (type == BP_SETTING_TYPE_INTEGER)) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "Received a value of the wrong kind for setting %s.",
                                     bp_settings_name_of(id));
    }
    return nullptr;
}

}  // namespace

bp_settings_array_t *bp_settings_array_create() {
    auto *a = new bp_settings_array_t;
    a->magic1 = BP_SETTINGS_ARRAY_MAGIC1;
    a->magic2 = BP_SETTINGS_ARRAY_MAGIC2;
    return a;
}

void bp_settings_array_check(const bp_settings_array_t *a) {
    ML_ASSERT(a != nullptr, "Settings array must not be null.");
    ML_ASSERT(a->magic1 == BP_SETTINGS_ARRAY_MAGIC1, "Settings array mag1.");
    ML_ASSERT(a->magic2 == BP_SETTINGS_ARRAY_MAGIC2, "Settings array mag2.");
}

// Accepts null as nothing to do. Otherwise the check comes first, while the magic words are still
// valid, then the values are finalised, because deleting the map is not relied on to release them.
void bp_settings_array_destroy(bp_settings_array_t *a) {
    if (a == nullptr) return;
    bp_settings_array_check(a);
    for (auto &[id, value] : a->entries) bp_setting_finalise(&value);
    a->magic1 = BP_SETTINGS_ARRAY_DEAD1;
    a->magic2 = BP_SETTINGS_ARRAY_DEAD2;
    delete a;
}

bool bp_settings_array_has(const bp_settings_array_t *a, uint32_t id) {
    bp_settings_array_check(a);
    return a->entries.count(id) != 0;
}

// Returns 0 both for a missing entry and for a stored 0; bp_settings_array_has tells them apart.
// The id must belong to an integer setting of the table.
int64_t bp_settings_array_get_integer(const bp_settings_array_t *a, uint32_t id) {
    bp_settings_array_check(a);
    ML_ASSERT(bp_settings_is_integer_field(id), "Settings field must be an integer.");
    auto it = a->entries.find(id);
    return it == a->entries.end() ? 0 : it->second.integer;
}

// Null means that the setting is not in the array, while an entry without text gives "". The
// pointer belongs to the entry, so it is good only until that setting is replaced or filtered out,
// or the array is destroyed.
const char *bp_settings_array_get_string(const bp_settings_array_t *a, uint32_t id) {
    bp_settings_array_check(a);
    ML_ASSERT(bp_settings_is_string_field(id), "Settings field must be a string.");
    auto it = a->entries.find(id);
    if (it == a->entries.end()) return nullptr;
    return it->second.string != nullptr ? it->second.string : "";
}

void bp_settings_array_set_integer(bp_settings_array_t *a, uint32_t id, int64_t value) {
    bp_settings_array_check(a);
    ML_ASSERT(bp_settings_is_integer_field(id), "Settings field must be an integer.");
    bp_setting_t v;
    bp_setting_init_integer(&v, id, value);
    // put makes its own copy, so the local value is finalised straight afterwards.
    put(a, v);
    bp_setting_finalise(&v);
}

// Accepts text for both kinds: for an integer setting the text is parsed by the setting's form and
// stored as a number. The id must be in the table and text must not be null. On an error the array
// is left as it was.
ml_error_stack *bp_settings_array_set_string(bp_settings_array_t *a, uint32_t id, const char *text) {
    bp_settings_array_check(a);
    if (bp_settings_is_integer_field(id)) {
        // Starts at 0 because parsing can succeed without producing a value, as it does for
        // deprecated settings.
        int64_t value = 0;
        ml_error_stack *e = bp_settings_parse_value(id, text, &value);
        if (e != nullptr) return e;
        bp_settings_array_set_integer(a, id, value);
        return nullptr;
    }
    size_t length = strlen(text);
    // Leaves room for the terminating zero: 4095 characters pass, while 4096 are refused with a
    // message that says 4097 bytes are required.
    if (length >= 4096) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                                  "Value requires %lu bytes, maximum is %d.",
                                                  (unsigned long)(length + 1), 4096);
        ml_error_stack_push(e, "Error setting %s", bp_settings_name_of(id));
        return e;
    }
    bp_setting_t v;
    bp_setting_init_string(&v, id, text, length);
    put(a, v);
    bp_setting_finalise(&v);
    return nullptr;
}

namespace {
// Adapts the typed setter to the untyped callback that bp_settings_parse_text expects. Narrowing
// the id loses nothing for settings in the table, whose highest id is 195.
void array_set_integer(void *a, uint64_t id, int64_t value) {
    bp_settings_array_set_integer(static_cast<bp_settings_array_t *>(a), uint32_t(id), value);
}
ml_error_stack *array_set_string(void *a, uint64_t id, const char *text) {
    return bp_settings_array_set_string(static_cast<bp_settings_array_t *>(a), uint32_t(id), text);
}
}  // namespace

// Adds to what the array already holds, replacing entries with the same id. Nothing is undone on
// an error, so the array may then hold part of the text.
ml_error_stack *bp_settings_array_parse_text(bp_settings_array_t *a, const rope *text) {
    bp_settings_array_check(a);
    return bp_settings_parse_text(text, a, array_set_integer, array_set_string);
}

// Fills in a value for each of the 196 table ids, which is what bp_settings_array_send demands of
// an array that is not empty. The extra values of the settings object are not taken over.
void bp_settings_array_from_settings(bp_settings_array_t *a, const bp_settings_t *settings) {
    bp_settings_array_check(a);
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT; ++id) {
        const bp_setting_t &v = settings->values[id];
        ML_ASSERT(v.type != BP_SETTING_TYPE_STRING || v.length <= BP_SETTING_STRING_MAX,
                  "String setting value is too large.");
        // A plain struct copy, made so that the id can be set from the slot without touching the
        // const settings. It is not finalised, because what it points to still belongs to the
        // settings object; put makes the lasting copy.
        bp_setting_t copy = v;
        copy.id = id;
        put(a, copy);
    }
}

// Changes only the settings present in the array and passes over unknown ids and values of the
// wrong kind without an error. It stops at the first string that is refused, and values applied
// before that stay applied, so a caller that needs all or nothing should work on a copy.
ml_error_stack *bp_settings_array_apply(const bp_settings_array_t *a, bp_settings_t *settings) {
    bp_settings_array_check(a);
    for (const auto &[id, v] : a->entries) {
        if (id >= BP_SETTINGS_COUNT) continue;
        if (v.type == BP_SETTING_TYPE_INTEGER) {
            if (!bp_settings_is_integer_field(id)) continue;
            bp_settings_set_integer(settings, id, v.integer);
        } else {
            if (!bp_settings_is_string_field(id)) continue;
            ml_error_stack *e = bp_settings_set_string(settings, id, v.string != nullptr ? v.string : "");
            if (e != nullptr) {
                ml_error_stack_push(e, "Error applying settings array to settings object.");
                return e;
            }
        }
    }
    return nullptr;
}

void bp_settings_array_filter(bp_settings_array_t *a, ml_log *log) {
    bp_settings_array_check(a);
    for (auto it = a->entries.begin(); it != a->entries.end();) {
        uint32_t id = it->first;
        // The range test has to come first, since it guards the table index. An unknown id has no
        // class here and is therefore kept.
        if (id < BP_SETTINGS_COUNT && bp_settings_fields[id].class_ == BP_SETTINGS_CLASS_CREATE_TIME) {
            ML_LOG(log, ml_log_level::Notice, "%s has been ignored.", bp_settings_name_of(id));
            bp_setting_finalise(&it->second);
            // erase returns the iterator to the next entry, so this branch must not advance it
            // again; the erased iterator is no longer usable.
            it = a->entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Refuses the whole request at the first forbidden entry it meets, where bp_settings_array_filter
// would drop the entry and go on. The array is not changed.
ml_error_stack *bp_settings_array_check_remote(const bp_settings_array_t *a) {
    bp_settings_array_check(a);
    for (const auto &[id, value] : a->entries) {
        if (id >= BP_SETTINGS_COUNT) continue;
        if (id == BP_SETTINGS_INI_FILE_PATH || bp_settings_fields[id].class_ == BP_SETTINGS_CLASS_CREATE_TIME)
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "%s can only be changed locally.",
                                         bp_settings_name_of(id));
    }
    return nullptr;
}

// known is the number of settings the other side has, so ids from known up are the ones it lacks.
// With known 190 and entries 5, 190 and 200, the message lists 190 by its name and 200 as a
// number. A negative known turns the test off.
ml_error_stack *bp_settings_array_check_unknown(const bp_settings_array_t *a, int64_t known) {
    bp_settings_array_check(a);
    if (known < 0) return nullptr;
    std::string names;
    for (const auto &[id, v] : a->entries) {
        if (int64_t(id) < known) continue;
        if (!names.empty()) names += ", ";
        names += id < BP_SETTINGS_COUNT ? bp_settings_name_of(id) : std::to_string(id);
    }
    if (names.empty()) return nullptr;
    return ml_error_stack_create(BP_ERROR_UNKNOWN_SETTINGS,
                                 "The following settings are not recognized by the server: %s.",
                                 names.c_str());
}

// Writes the length and then the record, which is the framing bp_settings_array_receive reads
// back. The bytes are not sent if writing the length failed.
ml_error_stack *bp_setting_send(transact_t *t, uint16_t channel, const bp_setting_t *value) {
    uint8_t buffer[BP_SETTING_RECORD_MAX];
    size_t n = bp_setting_serialise(value, buffer);
    ml_error_stack *e = tr_write_u32(t, channel, uint32_t(n));
    if (e == nullptr) e = tr_write(t, channel, buffer, n);
    return e;
}

// Sends a count, then that many bare 64-bit integers whose position is their id, then framed
// records for the remaining table ids. bp_settings_array_receive_old_style reads this layout. An
// empty array is sent as a count of 0 with nothing after it.
ml_error_stack *bp_settings_array_send(const bp_settings_array_t *a, transact_t *t, uint16_t channel) {
    bp_settings_array_check(a);
    if (a->entries.empty()) return tr_write_u32(t, channel, 0);
    // Catches a sparse array before anything is written. The size alone is not proof: 196 entries
    // that include id 200 must lack a table id, and the assertion inside the loop finds that.
    ML_ASSERT(a->entries.size() >= BP_SETTINGS_COUNT,
              "Settings array must contain every setting, or no settings.");
    ml_error_stack *e = tr_write_u32(t, channel, BP_SETTINGS_ARRAY_PLAIN);
    for (uint32_t id = 0; id < BP_SETTINGS_COUNT && e == nullptr; ++id) {
        auto it = a->entries.find(id);
        ML_ASSERT(it != a->entries.end(), "Settings array must contain a value for %s.",
                  bp_settings_name_of(id));
        // No id or kind goes out with these values, so settings below this limit must be integers
        // and must keep their order.
        if (id < BP_SETTINGS_ARRAY_PLAIN) {
            e = tr_write_u64(t, channel, uint64_t(it->second.integer));
        } else {
            e = bp_setting_send(t, channel, &it->second);
        }
    }
    return e;
}

ml_error_stack *bp_settings_array_receive_old_style(bp_settings_array_t *a, transact_t *t,
                                                    uint16_t channel) {
    bp_settings_array_check(a);
    uint32_t n = 0;
    ml_error_stack *e = tr_read_u32(t, channel, &n);
    if (e != nullptr) return e;
    if (n > BP_SETTINGS_ARRAY_PLAIN) {
        return ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT,
                                     "Maximum number of old-style settings is %u ,got %u.",
                                     BP_SETTINGS_ARRAY_PLAIN, n);
    }
    for (uint32_t id = 0; id < n; ++id) {
        uint64_t value = 0;
        e = tr_read_u64(t, channel, &value);
        if (e != nullptr) return e;
        // Tested here because bp_settings_array_set_integer asserts on a string setting, and bad
        // input from a peer should end in an error instead. kind_check is called just to build
        // that error.
        if (!bp_settings_is_integer_field(id)) {
            return kind_check(id, BP_SETTING_TYPE_INTEGER);
        }
        bp_settings_array_set_integer(a, id, int64_t(value));
    }
    return bp_settings_array_receive(a, t, channel);
}

// Reads records until the channel has nothing left. A record for an id already present replaces
// the earlier value, and on an error the records read before it stay in the array.
ml_error_stack *bp_settings_array_receive(bp_settings_array_t *a, transact_t *t, uint16_t channel) {
    bp_settings_array_check(a);
    while (tr_available(t, channel) > 0) {
        uint32_t n = 0;
        ml_error_stack *e = tr_read_u32(t, channel, &n);
        if (e != nullptr) return e;
        // Must precede the read, because n comes from the peer and the buffer holds
        // BP_SETTING_RECORD_MAX bytes.
        if (n > BP_SETTING_RECORD_MAX) {
            return ml_error_stack_create(
                BP_ERROR_NETWORK_ARGUMENT,
                "Received setting size %u is greater than the maximum serialized size of %u.", n,
                BP_SETTING_RECORD_MAX);
        }
        uint8_t buffer[BP_SETTING_RECORD_MAX];
        uint64_t got = n == 0 ? 0 : tr_read(t, channel, buffer, n);
        if (got != n) {
            return ml_error_stack_create(BP_ERROR_NETWORK_ARGUMENT, "Expected to read %u bytes, got %lu.",
                                         n, (unsigned long)got);
        }
        bp_setting_t v;
        // Makes v a valid value from the start, so the single finalise below is right even when
        // deserialising fails.
        bp_setting_init_integer(&v, 0, 0);
        size_t used = 0;
        e = bp_setting_deserialise(&v, buffer, n, &used);
        if (e == nullptr) e = kind_check(v.id, v.type);
        if (e == nullptr) put(a, v);
        bp_setting_finalise(&v);
        if (e != nullptr) return e;
    }
    return nullptr;
}

// Unlike bp_settings_array_send, this accepts a sparse array, because ids travel with the values:
// ids on channel 2, integers on channel 3, in step. With two entries below the limit and one above
// it, channels 1, 2 and 3 each start with the count 2, and the third entry goes to channel 4 as a
// record.
ml_error_stack *bp_settings_array_send_pre_v128(const bp_settings_array_t *a, transact_t *t) {
    bp_settings_array_check(a);
    uint32_t count = 0;
    for (const auto &[id, v] : a->entries) count += id < BP_SETTINGS_ARRAY_PLAIN ? 1 : 0;
    ml_error_stack *e = tr_write_u32(t, 1, count);
    if (e == nullptr) e = tr_write_u32(t, 2, count);
    if (e == nullptr) e = tr_write_u32(t, 3, count);
    for (auto it = a->entries.begin(); e == nullptr && it != a->entries.end(); ++it) {
        if (it->first < BP_SETTINGS_ARRAY_PLAIN) {
            ML_ASSERT(it->second.type == BP_SETTING_TYPE_INTEGER, "Must be an integer setting.");
            e = tr_write_u64(t, 2, it->first);
            // The cast keeps the bits, so -1 travels as 18446744073709551615 and becomes -1 again
            // when the receiver casts back.
            if (e == nullptr) e = tr_write_u64(t, 3, uint64_t(it->second.integer));
        } else {
            e = bp_setting_send(t, 4, &it->second);
        }
    }
    return e;
}

ml_error_stack *bp_settings_array_receive_pre_v128(bp_settings_array_t *a, transact_t *t) {
    bp_settings_array_check(a);
    uint32_t settings = 0, fields = 0, values = 0;
    ml_error_stack *e = tr_read_u32(t, 1, &settings);
    if (e == nullptr) e = tr_read_u32(t, 2, &fields);
    if (e == nullptr) e = tr_read_u32(t, 3, &values);
    if (e != nullptr) return e;
    // Ids and values are paired purely by position on two channels, so unequal counts would leave
    // an id without its value.
    if (settings != fields || settings != values) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "SetSettings transaction pre-v128 setting count (%u), field count "
                                     "(%u) and value count (%u) do not all match.",
                                     settings, fields, values);
    }
    if (settings > BP_SETTINGS_ARRAY_PLAIN) {
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "SetSettings pre-v128 setting count (%u)must be no more than %u.",
                                     settings, BP_SETTINGS_ARRAY_PLAIN);
    }
    for (uint32_t k = 0; k < settings; ++k) {
        uint64_t id = 0, value = 0;
        e = tr_read_u64(t, 2, &id);
        if (e == nullptr) e = tr_read_u64(t, 3, &value);
        if (e != nullptr) return e;
        uint32_t low = uint32_t(id);
        e = kind_check(low, BP_SETTING_TYPE_INTEGER);
        if (e != nullptr) return e;
        bp_setting_t v;
        bp_setting_init_integer(&v, low, int64_t(value));
        // put is used directly because kind_check lets ids beyond the table through, and
        // bp_settings_array_set_integer would look them up in the table.
        put(a, v);
        bp_setting_finalise(&v);
    }
    // The remaining settings follow on channel 4 as framed records, so the newer reader can finish
    // the job.
    return bp_settings_array_receive(a, t, 4);
}
