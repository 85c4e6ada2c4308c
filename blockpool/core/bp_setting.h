// One setting value and its serialised record.
//
// A value is an integer or a string (at most 4095 characters) tagged by its
// type; both magics are checked before every operation. The serialised
// record is big-endian: type tag, setting id, then the 64-bit integer or a
// 32-bit length and the string's bytes; a string record never passes 4107
// bytes. The reader checks every field against the bytes left.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t BP_SETTING_MAGIC1 = 0x80DA6DC7;
constexpr uint32_t BP_SETTING_MAGIC2 = 0x0DC53B0F;
constexpr uint32_t BP_SETTING_TYPE_INTEGER = 0x06201E89;
constexpr uint32_t BP_SETTING_TYPE_STRING = 0x07410E5C;
constexpr uint32_t BP_SETTING_STRING_MAX = 4095;
constexpr uint32_t BP_SETTING_RECORD_MAX = 4107;

struct bp_setting_t {
    uint32_t magic1;
    uint32_t id;
    uint32_t type;
    int64_t integer;
    uint32_t length;
    char *string;  // NULL or a heap copy of length bytes plus a NUL
    uint32_t magic2;
};

void bp_setting_init_integer(bp_setting_t *s, uint32_t id, int64_t value);
void bp_setting_init_string(bp_setting_t *s, uint32_t id, const char *text, size_t length);
void bp_setting_finalise(bp_setting_t *s);
void bp_setting_check(const bp_setting_t *s);
void bp_setting_copy(bp_setting_t *destination, const bp_setting_t *source);
bool bp_setting_equal(const bp_setting_t *a, const bp_setting_t *b);
// Bytes of the serialised record.
size_t bp_setting_serialised_size(const bp_setting_t *s);
// Writes the record into buffer (at least serialised_size bytes); returns
// the bytes written.
size_t bp_setting_serialise(const bp_setting_t *s, uint8_t *buffer);
// Reads one record from size bytes; *used gets the bytes taken. On failure
// the value is left as far as it was read.
ml_error_stack *bp_setting_deserialise(bp_setting_t *s, const uint8_t *data, size_t size, size_t *used);
