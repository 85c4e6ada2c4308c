// One setting value and its serialised big-endian record.
#include "blockpool/core/bp_setting.h"

#include <stdlib.h>
#include <string.h>

#include "blockpool/core/bp_error.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_byte_order.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// Returns length + 1 malloc'ed bytes, to be released with free. The source needs no terminator, as
// deserialising passes raw record bytes, and it may contain zero bytes. The added terminator is
// not counted in the length, and the source is not read when the length is 0.
char *copy_text(const char *text, size_t length) {
    char *p = static_cast<char *>(malloc(length + 1));
    ML_ASSERT(p != nullptr, "Out of memory.");
    if (length) memcpy(p, text, length);
    p[length] = '\0';
    return p;
}

// Builds the error in two layers, the byte counts first and then the field that was cut off. The
// caller, bp_setting_deserialise, pushes a third that names the whole operation.
ml_error_stack *short_of(size_t want, size_t have, const char *field) {
    ml_error_stack *e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Want %lu bytes, only have %lu.",
                                              (unsigned long)want, (unsigned long)have);
    ml_error_stack_push(e, "Not enough data to contain the setting's %s.", field);
    return e;
}

}  // namespace

void bp_setting_check(const bp_setting_t *s) {
    ML_ASSERT(s && s->magic1 == BP_SETTING_MAGIC1, "Setting mag1.");
    ML_ASSERT(s && s->magic2 == BP_SETTING_MAGIC2, "Setting mag2.");
}

// Writes every field without reading the old ones, so it suits raw memory. A setting that already
// owns a string must be finalised first, or that string leaks.
void bp_setting_init_integer(bp_setting_t *s, uint32_t id, int64_t value) {
    s->magic1 = BP_SETTING_MAGIC1;
    s->id = id;
    s->type = BP_SETTING_TYPE_INTEGER;
    s->integer = value;
    s->length = 0;
    s->string = nullptr;
    s->magic2 = BP_SETTING_MAGIC2;
}

// Takes a private copy of the text, so the caller keeps its own buffer. As with the integer form,
// an old string is not freed.
void bp_setting_init_string(bp_setting_t *s, uint32_t id, const char *text, size_t length) {
    ML_ASSERT(length <= BP_SETTING_STRING_MAX, "Setting string too long.");
    s->magic1 = BP_SETTING_MAGIC1;
    s->id = id;
    s->type = BP_SETTING_TYPE_STRING;
    s->integer = 0;
    s->length = uint32_t(length);
    s->string = copy_text(text, length);
    s->magic2 = BP_SETTING_MAGIC2;
}

// Frees the string but leaves the magics intact, so the record still passes the check. A second
// call is harmless, as it frees a null pointer.
void bp_setting_finalise(bp_setting_t *s) {
    bp_setting_check(s);
    free(s->string);
    s->string = nullptr;
    s->length = 0;
}

// The destination must already be initialised, because its old string is freed here. The two
// records never share a string afterwards.
void bp_setting_copy(bp_setting_t *destination, const bp_setting_t *source) {
    bp_setting_check(destination);
    bp_setting_check(source);
    if (destination == source) return;
    char *text = source->string ? copy_text(source->string, source->length) : nullptr;
    free(destination->string);
    destination->id = source->id;
    destination->type = source->type;
    destination->integer = source->integer;
    destination->length = source->length;
    destination->string = text;
}

bool bp_setting_equal(const bp_setting_t *a, const bp_setting_t *b) {
    bp_setting_check(a);
    bp_setting_check(b);
    if (a->type != b->type || a->id != b->id) return false;
    switch (a->type) {
        case BP_SETTING_TYPE_INTEGER: return a->integer == b->integer;
        case BP_SETTING_TYPE_STRING:
            // Compares bytes, so embedded zeros count. The length test avoids handing memcmp a
            // null pointer, which a finalised string setting has.
            return a->length == b->length && (a->length == 0 || memcmp(a->string, b->string, a->length) == 0);
        default: ML_FAIL("Unhandled setting type %u.", a->type); return false;
    }
}

size_t bp_setting_serialised_size(const bp_setting_t *s) {
    bp_setting_check(s);
    // A string takes type, id and length at 4 bytes each plus its text without terminator, so 5
    // characters give 17. An integer takes 4 + 4 + 8 = 16.
    return s->type == BP_SETTING_TYPE_STRING ? 12 + size_t(s->length) : 16;
}

// The buffer needs room for bp_setting_serialised_size bytes. Returns the number written, or 0
// with the buffer untouched when the record is too large.
size_t bp_setting_serialise(const bp_setting_t *s, uint8_t *buffer) {
    size_t size = bp_setting_serialised_size(s);
    if (size > BP_SETTING_RECORD_MAX) {
        ML_FAIL("Serialized setting size (%u) must be less than %u.", unsigned(size), BP_SETTING_RECORD_MAX);
        return 0;
    }
    ml_store_be32(buffer, s->type);
    ml_store_be32(buffer + 4, s->id);
    if (s->type == BP_SETTING_TYPE_STRING) {
        ml_store_be32(buffer + 8, s->length);
        if (s->length) memcpy(buffer + 12, s->string, s->length);
    } else {
        // Going through the unsigned type keeps the bit pattern of negative values: -2 is stored
        // as the words 0xFFFFFFFF and 0xFFFFFFFE, and reading them back gives -2.
        uint64_t v = uint64_t(s->integer);
        ml_store_be32(buffer + 8, uint32_t(v >> 32));
        ml_store_be32(buffer + 12, uint32_t(v));
    }
    return size;
}

// Reads one record from the front of data and reports its size in used, so a caller can step
// through several in a row. The setting must be initialised, as its old string is freed. On an
// error it keeps its old contents and used is 0.
ml_error_stack *bp_setting_deserialise(bp_setting_t *s, const uint8_t *data, size_t size, size_t *used) {
    bp_setting_check(s);
    ml_error_stack *e = nullptr;
    size_t at = 0;
    *used = 0;
    do {
        // Each step checks the remaining bytes before it advances, so at never passes size and the
        // unsigned subtraction cannot wrap.
        if (size - at < 4) {
            e = short_of(4, size - at, "magic");
            break;
        }
        uint32_t type = ml_load_be32(data + at);
        if (type != BP_SETTING_TYPE_INTEGER && type != BP_SETTING_TYPE_STRING) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid setting magic 0x%x.", type);
            break;
        }
        at += 4;
        if (size - at < 4) {
            e = short_of(4, size - at, "field");
            break;
        }
        uint32_t id = ml_load_be32(data + at);
        at += 4;
        if (type == BP_SETTING_TYPE_INTEGER) {
            if (size - at < 8) {
                e = short_of(8, size - at, "integer value");
                break;
            }
            uint64_t v = uint64_t(ml_load_be32(data + at)) << 32 | ml_load_be32(data + at + 4);
            at += 8;
            // The old string is dropped only after the last check has passed, which is what leaves
            // the setting whole on an error.
            free(s->string);
            s->string = nullptr;
            s->length = 0;
            s->type = type;
            s->id = id;
            s->integer = int64_t(v);
        } else {
            if (size - at < 4) {
                e = short_of(4, size - at, "string length");
                break;
            }
            uint32_t length = ml_load_be32(data + at);
            at += 4;
            // The limit is tested before the remaining size and before any allocation, so an
            // oversized length is reported as such even when the data is also short.
            if (length > BP_SETTING_STRING_MAX) {
                e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT,
                                          "Setting string length of %u is greater than the maximum supported length.",
                                          length);
                break;
            }
            if (size - at < length) {
                e = short_of(length, size - at, "string value");
                break;
            }
            char *text = copy_text(reinterpret_cast<const char *>(data + at), length);
            at += length;
            free(s->string);
            s->string = text;
            s->length = length;
            s->type = type;
            s->id = id;
            s->integer = 0;
        }
    } while (false);
    if (e) {
        ml_error_stack_push(e, "Error deserializing setting.");
        return e;
    }
    *used = at;
    return nullptr;
}
