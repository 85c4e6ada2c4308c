// The signature registry (24 records addressed by id), the signature_t
// object that wraps any of them, and the self-test machinery that holds
// each record to its stored answers.
//
// Invariants: an object's context, digest buffers and text buffer are sized
// for its current id; a valid object carries SG_MAGIC1/SG_MAGIC2 and a valid
// record. Retrieval goes through the record's retrieve entry, which never
// changes the running state.
#include "common/transforms/signature.h"

#include <string.h>
#include <strings.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/transforms/sf_internal.h"

namespace {

// The table; the two CRC records come from their settling functions.
const signature_impl_t *const registry[SG_FUNCTION_COUNT] = {
    &sf_adler_impl,        nullptr,           nullptr,
    &sf_collision_impl,    &sf_fle_impl,      &sf_ipc_impl,
    &sf_len_impl,          &sf_md2_impl,      &sf_md4_impl,
    &sf_md5_impl,          &sf_partial_collision_impl, &sf_playback_md5_impl,
    &sf_random_impl,       &sf_chktq1_impl,   &sf_sha0_impl,
    &sf_sha1_impl,         &sf_snefru44_impl, &sf_snefru48_impl,
    &sf_snefru84_impl,     &sf_snefru88_impl, &sf_sum1_impl,
    &sf_sum2_impl,         &sf_sum4_impl,     &sf_sha256_impl,
};

// Tests the fields that are used without a null check elsewhere; copy, check, vector and finalise
// may be null and are left alone. The marks at both ends help to catch a damaged or misplaced
// record.
void check_impl(const signature_impl_t *impl) {
    ML_ASSERT(impl->mag1 == SG_IMPL_MAGIC1, "Signature implementation mag1.");
    ML_ASSERT(impl->mag2 == SG_IMPL_MAGIC2, "Signature implementation mag2.");
    ML_ASSERT(impl->width != 0, "Signature width is zero.");
    ML_ASSERT(impl->nickname != nullptr, "Signature nickname is NULL.");
    ML_ASSERT(impl->name != nullptr, "Signature name is NULL.");
    ML_ASSERT(impl->initialise != nullptr, "Signature initializer function is NULL.");
    ML_ASSERT(impl->block != nullptr, "Signature block function is NULL.");
    ML_ASSERT(impl->retrieve != nullptr, "Signature retrieval function is NULL.");
    ML_ASSERT(impl->answer != nullptr, "Signature answer function is NULL.");
}

// A size of 0 still yields a one-byte block. The zero fill matters: evp_initialise reads null
// pointers in a new context as not yet allocated.
void *allocate_zeroed(uint64_t size) {
    void *p = mb_allocate(size == 0 ? 1 : size);
    memset(p, 0, size == 0 ? 1 : size);
    return p;
}

// Sets up storage only. Buffers already held would be lost, so detach must come first, and the
// caller must then run the initialise or copy entry before the context is used.
void attach(signature_t *sg, uint32_t id) {
    const signature_impl_t *impl = sg_lookup(id);
    sg->id = id;
    sg->impl = impl;
    sg->context = allocate_zeroed(impl->context_size);
    sg->byte_count = 0;
    sg->digest = static_cast<uint8_t *>(allocate_zeroed(impl->width));
    sg->digest2 = static_cast<uint8_t *>(allocate_zeroed(impl->width));
    // Two hexadecimal digits per byte and the NUL: a width of 20 needs 41 characters.
    sg->text = static_cast<char *>(allocate_zeroed(2 * impl->width + 1));
}

void detach(signature_t *sg) {
    // Must come before the context is freed, because the handles to release are stored in it.
    if (sg->impl->finalise != nullptr) sg->impl->finalise(sg->context);
    mb_free(sg->context);
    mb_free(sg->digest);
    mb_free(sg->digest2);
    mb_free(sg->text);
    sg->context = nullptr;
    sg->digest = sg->digest2 = nullptr;
    sg->text = nullptr;
}

// The text buffer must hold 2 * n + 1 characters. A byte 0xA7 becomes 'A' then '7'.
void to_hex(const uint8_t *bytes, uint64_t n, char *text) {
    static const char digits[] = "0123456789ABCDEF";
    for (uint64_t i = 0; i < n; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    text[2 * n] = '\0';
}

// The position in this list is the test number, 0 to 15, and the stored answers depend on it.
const char *const short_inputs[] = {
    "",
    "1",
    "12",
    "123",
    "1234",
    "12345",
    "123456",
    "1234567",
    "12345678",
    "123456789",
    "a",
    "abc",
    "abcdefghijklmnopqrstuvwxyz",
    "message digest",
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
};

// For failure messages only. Numbers outside the known set would be shown as test 101, but
// test_unit has already rejected them by then.
const char *shown_input(uint64_t test) {
    if (test <= 15) return short_inputs[test];
    if (test == 16) return "1234567890...";
    if (test == 100) return "<Test 100>";
    return "<Test 101>";
}

// One repetition of a standard test's input and the repetition count.
const uint8_t *test_unit(uint64_t test, uint64_t *unit_length, uint64_t *repeats,
                         uint8_t *scratch /* 1000 bytes */) {
    if (test <= 15) {
        *unit_length = strlen(short_inputs[test]);
        *repeats = 1;
        return reinterpret_cast<const uint8_t *>(short_inputs[test]);
    }
    if (test == 16) {
        *unit_length = 10;
        *repeats = 8;
        return reinterpret_cast<const uint8_t *>("1234567890");
    }
    if (test == 100) {
        // As 59 is odd, 59 * i modulo 256 takes every byte value once: 0, 59, 118, 177, 236, 39
        // and so on. Repeated 4096 times, this makes 1,048,576 bytes.
        for (uint32_t i = 0; i < 256; ++i) scratch[i] = static_cast<uint8_t>((59 * i) & 255);
        *unit_length = 256;
        *repeats = 4096;
        return scratch;
    }
    if (test == 101) {
        // A thousand repeats of this unit make one million letters.
        memset(scratch, 'a', 1000);
        *unit_length = 1000;
        *repeats = 1000;
        return scratch;
    }
    // The zero counts below leave a caller with nothing to feed should control come back from
    // ML_FAIL.
    ML_FAIL("Bad test number %lu.", static_cast<unsigned long>(test));
    *unit_length = 0;
    *repeats = 0;
    return scratch;
}

void report_test_failure(const signature_t *sg, uint64_t test, const char *result,
                         const char *answer) {
    ML_FAIL("A standard test of a signature function failed.\n"
            "The name of the signature function was sg_\"%s\".\n"
            "The test number, input, signature, and correct signature were:\n"
            "  Test    : \"%lu\".\n"
            "  Input   : \"%s\".\n"
            "  Result  : \"%s\".\n"
            "  Correct : \"%s\".\n"
            "Bombing the program after standard sig function test failed.",
            sg->impl->nickname, static_cast<unsigned long>(test), shown_input(test), result,
            answer);
}

void run_standard_test(signature_t *sg, uint64_t test) {
    uint8_t scratch[1000];
    uint64_t unit, repeats;
    const uint8_t *data = test_unit(test, &unit, &repeats, scratch);
    // Restarting here lets sg_register use one object for all its tests.
    sg_initialise(sg);
    // Short inputs go in one byte at a time, which exercises the buffering between calls; the two
    // long ones go in by whole units.
    if (test <= 16) {
        for (uint64_t r = 0; r < repeats; ++r)
            for (uint64_t i = 0; i < unit; ++i) sg_block_byte(sg, data[i]);
    } else {
        for (uint64_t r = 0; r < repeats; ++r) sg_block(sg, data, unit);
    }
    const char *result = sg_retrieve_text(sg);
    const char *answer = sg->impl->answer(test);
    // Functions without a fixed answer, such as random, are still run and retrieved, but nothing
    // is compared.
    if (strcmp(answer, SG_ANSWER_NONE) == 0) return;
    if (strcasecmp(result, answer) != 0) report_test_failure(sg, test, result, answer);
}

}  // namespace

// Maps a test number to its place in the 19-entry answer lists: 0 to 16 stay as they are, 100
// becomes 17 and 101 becomes 18.
uint64_t sg_answer_index(uint64_t test) {
    if (test <= 16) return test;
    if (test == 100) return 17;
    if (test == 101) return 18;
    ML_FAIL("Unknown standard test %lu.", static_cast<unsigned long>(test));
    return 0;
}

// The 64-bit parameter lets a wide value be tested before it is narrowed: 4294967296 cut to 32
// bits would pass as id 0.
bool sg_id_is_valid(uint64_t id) { return id < SG_FUNCTION_COUNT; }

const signature_impl_t *sg_lookup(uint32_t id) {
    if (id >= SG_FUNCTION_COUNT) {
        ML_FAIL("Invalid signature function %d.", static_cast<int>(id));
        ML_FAIL("No implementation for signature function %d.", static_cast<int>(id));
        return registry[0];
    }
    // These two ids have null slots in the table, so they must be handled before it is read. Their
    // records are asked for at each lookup, as their entries can be settled again.
    if (id == SG_CRC32) return sf_crc32_impl_settled();
    if (id == SG_CRC32C) return sf_crc32c_impl_settled();
    const signature_impl_t *impl = registry[id];
    if (impl == nullptr) ML_FAIL("No implementation for signature function %d.", static_cast<int>(id));
    return impl;
}

uint64_t sg_id_width(uint32_t id) { return sg_lookup(id)->width; }
const char *sg_id_nickname(uint32_t id) { return sg_lookup(id)->nickname; }

// Verifies the marks, the id and the record before an object is used. The extra null test keeps a
// null pointer from being read if the assertion returns.
void sg_check(const signature_t *sg) {
    ML_ASSERT(sg != nullptr, "Argument pointer is NULL.");
    if (sg == nullptr) return;
    ML_ASSERT(sg->sgf_mag1 == SG_MAGIC1, "sgf_mag1 is bad.");
    ML_ASSERT(sg->sgf_mag2 == SG_MAGIC2, "sgf_mag2 is bad.");
    ML_ASSERT(sg->id < SG_FUNCTION_COUNT, "Invalid signature function %d.", static_cast<int>(sg->id));
    check_impl(sg->impl);
}

signature_t *sg_create(uint32_t id) {
    // Reports a bad id before anything is allocated.
    sg_lookup(id);
    signature_t *sg = static_cast<signature_t *>(allocate_zeroed(sizeof(signature_t)));
    sg->sgf_mag1 = SG_MAGIC1;
    sg->sgf_mag2 = SG_MAGIC2;
    attach(sg, id);
    // Kept out of attach because sg_copy needs the storage without a started context.
    sg->impl->initialise(sg->context);
    return sg;
}

// Changes the function while the object keeps its address. Pointers obtained earlier from
// sg_retrieve_text or sg_retrieve_digest are dead afterwards, since those buffers are freed.
void sg_reinitialise(signature_t *sg, uint32_t id) {
    sg_check(sg);
    // Looked up before detach, so a bad id is reported while the object is still whole.
    sg_lookup(id);
    detach(sg);
    attach(sg, id);
    sg->impl->initialise(sg->context);
}

// Starts a new message with the same function. The context is not cleared here, so each initialise
// entry has to reset its own running state; the EVP ones rely on finding their old contexts in
// place.
void sg_initialise(signature_t *sg) {
    sg_check(sg);
    sg->impl->initialise(sg->context);
    sg->byte_count = 0;
}

void sg_block(signature_t *sg, const void *data, uint64_t length) {
    sg_check(sg);
    sg->impl->block(sg->context, data, length);
    sg->byte_count += length;
}

void sg_block_byte(signature_t *sg, uint8_t byte) { sg_block(sg, &byte, 1); }

void sg_block_u32(signature_t *sg, uint32_t value) {
    // Shifts fix the byte order whatever the host: 0x01020304 is fed as 01 02 03 04.
    uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    sg_block(sg, bytes, 4);
}

signature_t *sg_copy(const signature_t *sg) {
    sg_check(sg);
    signature_t *c = static_cast<signature_t *>(allocate_zeroed(sizeof(signature_t)));
    c->sgf_mag1 = SG_MAGIC1;
    c->sgf_mag2 = SG_MAGIC2;
    attach(c, sg->id);
    // A record whose context holds pointers needs its own copy entry. The new context is zeroed
    // but not initialised, which evp_copy counts on, as it stores new handles without freeing old
    // ones.
    if (sg->impl->copy != nullptr)
        sg->impl->copy(sg->context, c->context);
    else
        memcpy(c->context, sg->context, sg->impl->context_size);
    c->byte_count = sg->byte_count;
    // The last retrieved results are copied as well, into the copy's own buffers, so either object
    // can be destroyed first.
    memcpy(c->digest, sg->digest, sg->impl->width);
    memcpy(c->digest2, sg->digest2, sg->impl->width);
    memcpy(c->text, sg->text, 2 * sg->impl->width + 1);
    return c;
}

// Input fed earlier is dropped by the restart. The object stays usable, and a later sg_block
// carries on after this data.
void sg_digest(signature_t *sg, const void *data, uint64_t length, uint8_t *out) {
    sg_initialise(sg);
    sg_block(sg, data, length);
    sg_retrieve(sg, out);
}

// Writes width bytes to out, which the caller must provide.
void sg_retrieve(signature_t *sg, uint8_t *out) {
    sg_check(sg);
    sg->impl->retrieve(sg->context, out);
}

// Uses digest2 because the hexadecimal and 32-bit retrievals write to digest; the returned bytes
// thus survive those calls. They last until the next sg_retrieve_digest, sg_reinitialise or
// sg_destroy.
const uint8_t *sg_retrieve_digest(signature_t *sg) {
    sg_retrieve(sg, sg->digest2);
    return sg->digest2;
}

void sg_retrieve_hex(signature_t *sg, char *text) {
    sg_retrieve(sg, sg->digest);
    to_hex(sg->digest, sg->impl->width, text);
}

// The text belongs to the object and is overwritten by the next call, so two results from one
// object cannot be held side by side.
const char *sg_retrieve_text(signature_t *sg) {
    sg_retrieve_hex(sg, sg->text);
    return sg->text;
}

uint32_t sg_retrieve_u32(signature_t *sg) {
    sg_check(sg);
    // Four bytes are read below, and a narrower digest buffer does not have them.
    if (sg->impl->width < 4) {
        ML_FAIL("Signature function %s is narrower than 4 bytes.", sg->impl->nickname);
        return 0;
    }
    sg_retrieve(sg, sg->digest);
    return (uint32_t{sg->digest[0]} << 24) | (uint32_t{sg->digest[1]} << 16) |
           (uint32_t{sg->digest[2]} << 8) | sg->digest[3];
}

uint64_t sg_byte_count(const signature_t *sg) {
    sg_check(sg);
    return sg->byte_count;
}
uint32_t sg_id(const signature_t *sg) {
    sg_check(sg);
    return sg->id;
}
uint64_t sg_width(const signature_t *sg) {
    sg_check(sg);
    return sg->impl->width;
}
const char *sg_nickname(const signature_t *sg) {
    sg_check(sg);
    return sg->impl->nickname;
}
const char *sg_name(const signature_t *sg) {
    sg_check(sg);
    return sg->impl->name;
}

void sg_destroy(signature_t *sg) {
    sg_check(sg);
    detach(sg);
    // Clearing the marks before the memory goes back gives sg_check a chance to notice a stale
    // pointer.
    sg->sgf_mag1 = 0;
    sg->sgf_mag2 = 0;
    mb_free(sg);
}

void sg_vector(uint32_t id, sg_vector_record *records, uint64_t count) {
    // Done before the count is tested, so a bad id is reported even for an empty batch.
    const signature_impl_t *impl = sg_lookup(id);
    if (count == 0) return;
    // A function with its own batch entry takes all the records at once. The others share one
    // object, which sg_digest restarts for each record.
    if (impl->vector != nullptr) {
        impl->vector(records, count);
        return;
    }
    signature_t *sg = sg_create(id);
    for (uint64_t i = 0; i < count; ++i) sg_digest(sg, records[i].data, records[i].length, records[i].output);
    sg_destroy(sg);
}

// The second pass hashes the raw digest bytes of the first, not their hexadecimal form; only the
// final result becomes text.
rope *sg_digest_of_digest_text(uint32_t id, const rope *text) {
    signature_t *first = sg_create(id);
    sg_block(first, rope_data(text), rope_length(text));
    // Points into the first object, which therefore has to live until the second has been fed.
    const uint8_t *d = sg_retrieve_digest(first);
    signature_t *second = sg_create(id);
    sg_block(second, d, first->impl->width);
    rope *result = rope_create_cstr(sg_retrieve_text(second));
    sg_destroy(second);
    sg_destroy(first);
    return result;
}

int sg_vector_record_compare(const void *a, const void *b) {
    uint64_t la = static_cast<const sg_vector_record *>(a)->length;
    uint64_t lb = static_cast<const sg_vector_record *>(b)->length;
    // Compared, not subtracted, because the difference of two 64-bit lengths does not fit the int
    // result.
    if (la > lb) return -1;
    if (la < lb) return 1;
    return 0;
}

uint8_t *sg_standard_test_input(uint64_t test, uint64_t *length) {
    uint8_t scratch[1000];
    uint64_t unit, repeats;
    const uint8_t *data = test_unit(test, &unit, &repeats, scratch);
    *length = unit * repeats;
    // Test 0 has no bytes but still returns a block for the caller to free.
    uint8_t *out = static_cast<uint8_t *>(mb_allocate(*length == 0 ? 1 : *length));
    for (uint64_t r = 0; r < repeats; ++r) memcpy(out + r * unit, data, unit);
    return out;
}

// Runs the standard tests as one batch, each input in one piece. This covers the vector entry, and
// shows that the result does not depend on how run_standard_test splits the input.
void test_sg_many(uint32_t id) {
    static const uint64_t tests[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 100, 101};
    constexpr uint64_t n = sizeof(tests) / sizeof(tests[0]);
    const signature_impl_t *impl = sg_lookup(id);
    sg_vector_record records[n];
    uint8_t *inputs[n];
    // Rows have the largest width so that one array serves every function; only the first width
    // bytes of a row are filled and compared.
    uint8_t outputs[n][SG_MAX_WIDTH];
    uint64_t built = 0;
    for (uint64_t i = 0; i < n; ++i) {
        inputs[i] = sg_standard_test_input(tests[i], &records[i].length);
        records[i].data = inputs[i];
        records[i].output = outputs[i];
        ++built;
    }
    ML_ASSERT(built == 19, "Didn't completely fill record array.");
    sg_vector(id, records, n);
    for (uint64_t i = 0; i < n; ++i) {
        char text[2 * SG_MAX_WIDTH + 1];
        to_hex(outputs[i], impl->width, text);
        const char *answer = impl->answer(tests[i]);
        if (strcmp(answer, SG_ANSWER_NONE) != 0 && strcasecmp(text, answer) != 0)
            ML_FAIL("Incorrect hash result for %s:%lu in test_sg_many().", impl->nickname,
                    static_cast<unsigned long>(tests[i]));
        mb_free(inputs[i]);
    }
}

void sg_register(uint32_t id, bool long_tests) {
    const signature_impl_t *impl = sg_lookup(id);
    check_impl(impl);
    ML_ASSERT(strlen(impl->nickname) <= SG_MAX_TEXT, "Nickname is too long.");
    ML_ASSERT(strlen(impl->name) <= SG_MAX_TEXT, "Name is too long.");
    // test_sg_many has fixed buffers of SG_MAX_WIDTH bytes for each result, so a wider record must
    // be stopped here.
    ML_ASSERT(impl->width <= SG_MAX_WIDTH, "Width is too large.");
    // Tables are verified before the tests, so a damaged one is named as the cause instead of
    // showing up as a wrong digest.
    if (impl->check != nullptr) impl->check();
    signature_t *sg = sg_create(id);
    for (uint64_t test = 0; test <= 16; ++test) run_standard_test(sg, test);
    if (long_tests) {
        run_standard_test(sg, 100);
        run_standard_test(sg, 101);
    }
    sg_destroy(sg);
    if (long_tests) test_sg_many(id);
}

void sg_sanity_check(uint32_t id, const char *input, const char *expected) {
    signature_t *sg = sg_create(id);
    // Stops at the NUL, so the input cannot contain a zero byte.
    for (const char *p = input; *p != '\0'; ++p) sg_block_byte(sg, static_cast<uint8_t>(*p));
    const char *result = sg_retrieve_text(sg);
    if (strcasecmp(result, expected) != 0)
        ML_FAIL("A sanity check of a signature function failed.\n"
                "The name of the signature function was sg_\"%s\"\n"
                "The input, signature, and correct signature were:\n"
                "   Inp : \"%s\".\n"
                "   Sig : \"%s\".\n"
                "   Ans : \"%s\".\n%s\n",
                sg->impl->nickname, input, result, expected,
                "Bombing the program after signature sanity check failed.");
    sg_destroy(sg);
}

void sg_check_table(const void *table, uint64_t unit_size, uint64_t unit_count, uint64_t expected,
                    const char *message) {
    if (unit_size != 1 && unit_size != 2 && unit_size != 4) {
        ML_FAIL("Bad unit size.");
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(table);
    uint32_t s1 = 0, s2 = 0;
    // s1 sums the bytes and s2 sums the successive values of s1, both modulo 255, so the order of
    // the bytes counts as well as their values.
    for (uint64_t u = 0; u < unit_count; ++u) {
        const uint8_t *unit = p + u * unit_size;
        // Little-endian value, bytes taken most significant first.
        for (uint64_t b = unit_size; b-- > 0;) {
            s1 = (s1 + unit[b]) % 255;
            s2 = (s2 + s1) % 255;
        }
    }
    // x and y are the two bytes that, appended to the table, would bring both sums to 0 modulo
    // 255. For a single byte 1, s1 and s2 are 1, x is 253 and y is 1, which gives 253 + 256 = 509.
    uint32_t x = 255 - ((s1 + s2) % 255);
    uint32_t y = 255 - ((s1 + x) % 255);
    uint64_t value = x | (y << 8);
    if (value != expected)
        ML_FAIL("Checksum failure in signature function table.\n%s\nComputed checksum is : %lu\n"
                "Correct  checksum is : %lu\n%s\n",
                message, static_cast<unsigned long>(value), static_cast<unsigned long>(expected),
                "Aborting program after table checksum failure.");
}
