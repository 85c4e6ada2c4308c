// BLOB tags of the engine: the identifier of a stored BLOB, up to 32 bytes,
// with its serialised form (one width byte, then the bytes), its order
// (unsigned byte by byte) and its text (two upper-case hexadecimal digits
// per byte). A tag object is embedded (initialise/finalise) or on the heap
// (create/destroy); its width never exceeds BP_BLOB_TAG_MAX_WIDTH, and only
// the first width bytes of its storage mean anything.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct encryption_t;
struct bp_settings_t;

constexpr uint32_t BP_BLOB_TAG_MAGIC1 = 0xD5247490;
constexpr uint32_t BP_BLOB_TAG_MAGIC2 = 0xE7EA8144;
constexpr uint32_t BP_BLOB_TAG_DEAD1 = 0x2ADB8B6F;
constexpr uint32_t BP_BLOB_TAG_DEAD2 = 0x18157EBB;
constexpr uint64_t BP_BLOB_TAG_MAX_WIDTH = 32;

struct bp_blob_tag_t {
    uint32_t magic1;
    uint8_t bytes[BP_BLOB_TAG_MAX_WIDTH];
    uint64_t width;
    uint32_t magic2;
};

// A NULL object or wrong magic words are assertion failures.
void bp_blob_tag_check(const bp_blob_tag_t *tag);

// bytes NULL: zeroed. A width above 32 is an assertion failure.
void bp_blob_tag_initialise(bp_blob_tag_t *tag, const void *bytes, uint64_t width);
bp_blob_tag_t *bp_blob_tag_create(const void *bytes, uint64_t width);
bp_blob_tag_t *bp_blob_tag_duplicate(const bp_blob_tag_t *tag);
void bp_blob_tag_set(bp_blob_tag_t *tag, const void *bytes, uint64_t width);
const uint8_t *bp_blob_tag_get_bytes(const bp_blob_tag_t *tag);
uint64_t bp_blob_tag_get_width(const bp_blob_tag_t *tag);
bool bp_blob_tag_equal(const bp_blob_tag_t *a, const bp_blob_tag_t *b);
// -1, 0 or 1.
int bp_blob_tag_compare_bytes(const void *a, const void *b, uint64_t width);
bool bp_blob_tag_equal_bytes(const void *a, const void *b, uint64_t width);

uint64_t bp_blob_tag_get_serialised_length(const bp_blob_tag_t *tag);
// output_length must be exactly the serialised length; written may be NULL.
void bp_blob_tag_serialise(const bp_blob_tag_t *tag, void *output, uint64_t output_length,
                           uint64_t *written);
// Reads one serialised tag from untrusted input: a short input or a width
// above 32 is an error stack and the object is left as it was; consumed may
// be NULL.
ml_error_stack *bp_blob_tag_deserialise(bp_blob_tag_t *tag, const void *input,
                                        uint64_t input_length, uint64_t *consumed);

// text holds at least 2 * width + 1 bytes.
void bp_blob_tag_to_ascii(const bp_blob_tag_t *tag, char *text);
void bp_blob_tag_bytes_to_ascii(const void *bytes, uint64_t width, char *text);
// Engine error 10000 when the width differs from the settings' tag width.
ml_error_stack *bp_blob_tag_check_ascii_length(const bp_blob_tag_t *tag,
                                               const bp_settings_t *settings);

// Passes the bytes through both cipher contexts (same direction) by way of a
// 32-byte scratch area. Input longer than 32 bytes or not a whole number of
// cipher blocks is refused with engine error 8 before anything is touched.
ml_error_stack *bp_blob_tag_recrypt(const void *input, uint64_t length, encryption_t *first,
                                    encryption_t *second, void *output, uint64_t output_size,
                                    uint64_t *output_length);

void bp_blob_tag_finalise(bp_blob_tag_t *tag);
void bp_blob_tag_destroy(bp_blob_tag_t *tag);
