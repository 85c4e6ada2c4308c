// BLOB tags of the engine: objects, serialised form, order and text.
// Every object operation checks the magic words first; widths above
// BP_BLOB_TAG_MAX_WIDTH never reach an object (internal callers are checked
// by assertion, untrusted input by an error stack).
#include "blockpool/engine/bp_blob_tag.h"

#include <string.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/mem_thin.h"
#include "common/transforms/encrypt.h"

// Keeps a tag as a fixed buffer with a width, framed by two magic words, and converts it to and
// from a length-prefixed byte form and upper-case hex. Initialise and finalise serve tags embedded
// in other structs, while create and destroy wrap them for tags on the heap. Either way the magic
// words go live first, each object operation checks them, and finalising swaps in dead values that
// later checks reject. Functions on raw bytes skip those checks and rely on the width passed in.
// Re-encryption also works on raw bytes, running them through two ciphers in turn.
void bp_blob_tag_check(const bp_blob_tag_t *tag) {
    if (tag == nullptr) {
        ML_FAIL("Tag is NULL.");
        return;
    }
    if (tag->magic1 != BP_BLOB_TAG_MAGIC1) ML_FAIL("Incorrect starting magic number.");
    if (tag->magic2 != BP_BLOB_TAG_MAGIC2) ML_FAIL("Incorrect end magic number.");
}

// Null bytes mean a zero tag of the given width. The width is not checked here, so callers must
// have limited it to the buffer first.
static void fill(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
    tag->width = width;
    if (bytes != nullptr)
        memcpy(tag->bytes, bytes, width);
    else
        memset(tag->bytes, 0, width);
}

// The storage may hold anything beforehand, so the magic words are written and not checked. An
// oversized width is reported and then cut to the maximum, which keeps the copy inside the buffer.
void bp_blob_tag_initialise(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
    if (width > BP_BLOB_TAG_MAX_WIDTH) {
        ML_FAIL("BLOB tag larger than maximum BLOB tag width.");
        width = BP_BLOB_TAG_MAX_WIDTH;
    }
    // Clearing the whole struct also zeroes the buffer beyond the width, so no old bytes linger
    // there.
    memset(tag, 0, sizeof *tag);
    tag->magic1 = BP_BLOB_TAG_MAGIC1;
    tag->magic2 = BP_BLOB_TAG_MAGIC2;
    fill(tag, bytes, width);
}

// The object comes from mb_allocate and has to be released with bp_blob_tag_destroy, which uses
// the matching mb_free.
bp_blob_tag_t *bp_blob_tag_create(const void *bytes, uint64_t width) {
    if (width > BP_BLOB_TAG_MAX_WIDTH) {
        ML_FAIL("BLOB tag larger than maximum BLOB tag width.");
        width = BP_BLOB_TAG_MAX_WIDTH;
    }
    auto *tag = static_cast<bp_blob_tag_t *>(mb_allocate(sizeof(bp_blob_tag_t)));
    bp_blob_tag_initialise(tag, bytes, width);
    return tag;
}

bp_blob_tag_t *bp_blob_tag_duplicate(const bp_blob_tag_t *tag) {
    bp_blob_tag_check(tag);
    return bp_blob_tag_create(tag->bytes, tag->width);
}

// Unlike initialise, this needs a live tag, and it refuses an oversized width without changing
// anything instead of cutting it.
void bp_blob_tag_set(bp_blob_tag_t *tag, const void *bytes, uint64_t width) {
    bp_blob_tag_check(tag);
    if (width > BP_BLOB_TAG_MAX_WIDTH) {
        ML_FAIL("BLOB tag width larger than the maximum tag width.");
        return;
    }
    // When a tag shrinks, say from 24 bytes to 16, the copy alone would leave bytes 16 to 23 of
    // the old tag behind. Clearing the old width first keeps the unused tail zero.
    if (width < tag->width) memset(tag->bytes, 0, tag->width);
    fill(tag, bytes, width);
}

const uint8_t *bp_blob_tag_get_bytes(const bp_blob_tag_t *tag) {
    bp_blob_tag_check(tag);
    return tag->bytes;
}

uint64_t bp_blob_tag_get_width(const bp_blob_tag_t *tag) {
    bp_blob_tag_check(tag);
    return tag->width;
}

// The width is compared first, so tags of different widths are unequal even if one is a prefix of
// the other, and memcmp never runs past the shorter one.
bool bp_blob_tag_equal(const bp_blob_tag_t *a, const bp_blob_tag_t *b) {
    bp_blob_tag_check(a);
    bp_blob_tag_check(b);
    return a->width == b->width && memcmp(a->bytes, b->bytes, a->width) == 0;
}

// The order is that of unsigned bytes, so 0x80 sorts after 0x7F. memcmp promises only a sign,
// hence the reduction to -1, 0 or 1. Width 0 compares equal without touching the pointers.
int bp_blob_tag_compare_bytes(const void *a, const void *b, uint64_t width) {
    int c = width == 0 ? 0 : memcmp(a, b, width);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool bp_blob_tag_equal_bytes(const void *a, const void *b, uint64_t width) {
    return bp_blob_tag_compare_bytes(a, b, width) == 0;
}

uint64_t bp_blob_tag_get_serialised_length(const bp_blob_tag_t *tag) {
    bp_blob_tag_check(tag);
    return tag->width + 1;
}

// The output length must match exactly, not merely suffice. Written is set to 0 up front, so it
// stays 0 when the length is refused.
void bp_blob_tag_serialise(const bp_blob_tag_t *tag, void *output, uint64_t output_length,
                           uint64_t *written) {
    bp_blob_tag_check(tag);
    if (written) *written = 0;
    if (output_length != tag->width + 1) {
        ML_FAIL("Unexpected serialised length.");
        return;
    }
    auto *out = static_cast<uint8_t *>(output);
    // One byte of width precedes the tag: a 24-byte tag becomes 25 bytes, starting with 0x18.
    out[0] = static_cast<uint8_t>(tag->width);
    memcpy(out + 1, tag->bytes, tag->width);
    if (written) *written = tag->width + 1;
}

// The target needs no earlier initialisation and is untouched on failure. Bytes after the tag are
// allowed, and consumed tells the caller where they start: input 02 AA BB CC gives a 2-byte tag
// and consumed 3.
ml_error_stack *bp_blob_tag_deserialise(bp_blob_tag_t *tag, const void *input,
                                        uint64_t input_length, uint64_t *consumed) {
    if (consumed) *consumed = 0;
    const auto *in = static_cast<const uint8_t *>(input);
    // The test for at least one byte must come first, since the second half reads the width byte.
    // Adding 1 in 64 bits keeps a width byte of 255 from wrapping to 0.
    if (input_length < 1 || input_length < static_cast<uint64_t>(in[0]) + 1) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_GENERIC, "Internal reference #0BF1BD20");
        ml_error_stack_push(e, "Buffer length is too small.");
        return e;
    }
    uint64_t width = in[0];
    // The buffer may be long enough and the width still too large for a tag, so this is tested
    // separately and reported as an error, not left to the assertion in initialise.
    if (width > BP_BLOB_TAG_MAX_WIDTH) {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_GENERIC, "Internal reference #0BF1BD21");
        ml_error_stack_push(e, "BLOB tag width %lu larger than the maximum tag width %lu.",
                            static_cast<unsigned long>(width),
                            static_cast<unsigned long>(BP_BLOB_TAG_MAX_WIDTH));
        return e;
    }
    bp_blob_tag_initialise(tag, in + 1, width);
    if (consumed) *consumed = width + 1;
    return nullptr;
}

// The caller's buffer must hold 2 * width + 1 characters, including the terminator. The high half
// of each byte is written first, so 0x3F becomes "3F".
void bp_blob_tag_bytes_to_ascii(const void *bytes, uint64_t width, char *text) {
    static const char digits[] = "0123456789ABCDEF";
    const auto *b = static_cast<const uint8_t *>(bytes);
    for (uint64_t i = 0; i < width; i++) {
        text[2 * i] = digits[b[i] >> 4];
        text[2 * i + 1] = digits[b[i] & 0xF];
    }
    text[2 * width] = '\0';
}

void bp_blob_tag_to_ascii(const bp_blob_tag_t *tag, char *text) {
    bp_blob_tag_check(tag);
    bp_blob_tag_bytes_to_ascii(tag->bytes, tag->width, text);
}

// The comparison is in bytes but the message counts hex digits, two per byte: with 24 bytes
// expected and a 16-byte tag it says 48 and 32.
ml_error_stack *bp_blob_tag_check_ascii_length(const bp_blob_tag_t *tag,
                                               const bp_settings_t *settings) {
    bp_blob_tag_check(tag);
    uint64_t expected = bp_settings_get_tag_width(settings);
    if (expected == tag->width) return nullptr;
    ml_error_stack *e = ml_error_stack_create(
        BP_ERROR_LOGIC, "The tag argument is not the correct length.\nExpecting %lu characters, got %lu.",
        static_cast<unsigned long>(2 * expected), static_cast<unsigned long>(2 * tag->width));
    ml_error_stack_push(e, "The tag argument contained an error.");
    return e;
}

// The first cipher writes to a scratch buffer and the second turns that into the output. Output
// length stays 0 on every error return.
ml_error_stack *bp_blob_tag_recrypt(const void *input, uint64_t length, encryption_t *first,
                                    encryption_t *second, void *output, uint64_t output_size,
                                    uint64_t *output_length) {
    if (output_length) *output_length = 0;
    encryption_check(first);
    encryption_check(second);
    // Both ciphers must run in the same direction. To undo an encrypting pair, the decrypting pair
    // goes in the opposite order, because the second layer has to come off first.
    if (encryption_is_encrypting(first) != encryption_is_encrypting(second)) {
        ML_FAIL("Encrypt objects are in different crypt action.");
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Encrypt objects are in different crypt action.");
    }
    uint8_t scratch[BP_BLOB_TAG_MAX_WIDTH];
    uint64_t block = encryption_block_length(first);
    // The length must fit the scratch buffer and be a whole number of blocks for both ciphers,
    // since no padding is added. With 16-byte blocks, 32 bytes pass and 24 do not.
    if (length > sizeof scratch || block == 0 || length % block != 0 ||
        length % encryption_block_length(second) != 0)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "BLOB tag of %lu bytes cannot be re-encrypted: at most %lu "
                                     "bytes in whole cipher blocks.",
                                     static_cast<unsigned long>(length),
                                     static_cast<unsigned long>(sizeof scratch));
    // The result is as long as the input, so the input length is all the room the output needs.
    if (output_size < length)
        return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                     "Output of %lu bytes too small for a %lu-byte BLOB tag.",
                                     static_cast<unsigned long>(output_size),
                                     static_cast<unsigned long>(length));
    uint64_t produced = 0;
    encryption_crypt(first, input, length, scratch, sizeof scratch, &produced);
    // The second pass is given the produced count as its input length, so a mismatch has to stop
    // here, before the output is written.
    if (produced != length) {
        ML_FAIL("Unexpected output length %lu. Expecting %lu.", static_cast<unsigned long>(produced),
                static_cast<unsigned long>(length));
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Unexpected output length %lu. Expecting %lu.",
                                     static_cast<unsigned long>(produced),
                                     static_cast<unsigned long>(length));
    }
    uint64_t second_produced = 0;
    encryption_crypt(second, scratch, produced, output, output_size, &second_produced);
    memset(scratch, 0, sizeof scratch);
    // By this point the output buffer may already have been written; a caller must go by the
    // returned error and not by its contents.
    if (second_produced != produced) {
        ML_FAIL("Unexpected output length %lu. Expecting %lu.",
                static_cast<unsigned long>(second_produced), static_cast<unsigned long>(produced));
        return ml_error_stack_create(BP_ERROR_INTERNAL, "Unexpected output length %lu. Expecting %lu.",
                                     static_cast<unsigned long>(second_produced),
                                     static_cast<unsigned long>(produced));
    }
    if (output_length) *output_length = second_produced;
    return nullptr;
}

// Meant for tags embedded in another object: it marks the tag dead but frees nothing. A second
// call fails the check, as the live magic words are gone.
void bp_blob_tag_finalise(bp_blob_tag_t *tag) {
    bp_blob_tag_check(tag);
    tag->magic1 = BP_BLOB_TAG_DEAD1;
    tag->magic2 = BP_BLOB_TAG_DEAD2;
}

// Only for tags from bp_blob_tag_create or bp_blob_tag_duplicate. Null is not accepted here,
// unlike in bp_blob_attr_destroy.
void bp_blob_tag_destroy(bp_blob_tag_t *tag) {
    bp_blob_tag_finalise(tag);
    mb_free(tag);
}
