// Signature functions: one registry of 24 checksums and digests addressed by
// a small id (a wire and file value that never changes meaning), and the
// incremental object signature_t that computes any of them.
//
// Invariants: every record of the registry is static and valid for the life
// of the process; only the crc32 and crc32c records have entries settled at
// run time from the processor feature mask (settled again when a test
// overrides the mask). An object belongs to one thread at a time; retrieving
// never disturbs the running state, so feeding may continue afterwards.
// Misuse (bad id, damaged object) is a fatal assertion; ids that come from a
// peer or a file are checked first with sg_id_is_valid().
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/runtime/block.h"
#include "common/runtime/rope.h"

enum : uint32_t {
    SG_ADLER = 0,
    SG_CRC32 = 1,
    SG_CRC32C = 2,
    SG_COLLISION = 3,
    SG_FLE = 4,
    SG_IPC = 5,
    SG_LEN = 6,
    SG_MD2 = 7,
    SG_MD4 = 8,
    SG_MD5 = 9,
    SG_PARTIAL_COLLISION = 10,
    SG_PLAYBACK_MD5 = 11,
    SG_RANDOM = 12,
    SG_CHKTQ1 = 13,
    SG_SHA0 = 14,
    SG_SHA1 = 15,
    SG_SNEFRU44 = 16,
    SG_SNEFRU48 = 17,
    SG_SNEFRU84 = 18,
    SG_SNEFRU88 = 19,
    SG_SUM1 = 20,
    SG_SUM2 = 21,
    SG_SUM4 = 22,
    SG_SHA256 = 23,
};
constexpr uint32_t SG_FUNCTION_COUNT = 24;
constexpr uint64_t SG_MAX_WIDTH = 32;
constexpr uint64_t SG_MAX_TEXT = 80;

constexpr uint32_t SG_IMPL_MAGIC1 = 0xA82D69E6;
constexpr uint32_t SG_IMPL_MAGIC2 = 0x6E32C3B3;
constexpr uint32_t SG_MAGIC1 = 2943;
constexpr uint32_t SG_MAGIC2 = 9938;

// One item of a batch: data, length and width bytes of output.
struct sg_vector_record {
    const void *data;
    uint64_t length;
    uint8_t *output;
};

// The implementation record of one function. copy, check, vector and
// finalise are optional (NULL). finalise releases what initialise acquired
// outside the context (library handles); the object calls it before the
// context memory is freed or reused for another id.
struct signature_impl_t {
    uint32_t mag1;
    uint64_t width;
    uint64_t context_size;
    const char *nickname;
    const char *name;
    void (*initialise)(void *context);
    void (*copy)(const void *from, void *to);
    void (*block)(void *context, const void *data, uint64_t length);
    void (*retrieve)(const void *context, uint8_t *digest);
    const char *(*answer)(uint64_t test);
    void (*check)();
    void (*vector)(sg_vector_record *records, uint64_t count);
    void (*finalise)(void *context);
    uint32_t mag2;
};

struct signature_t {
    uint32_t sgf_mag1;
    uint32_t id;
    const signature_impl_t *impl;
    void *context;
    uint64_t byte_count;
    uint8_t *digest;
    uint8_t *digest2;
    char *text;
    uint32_t sgf_mag2;
};

// Registry.
bool sg_id_is_valid(uint64_t id);
const signature_impl_t *sg_lookup(uint32_t id);
uint64_t sg_id_width(uint32_t id);
const char *sg_id_nickname(uint32_t id);

// Object.
signature_t *sg_create(uint32_t id);
void sg_reinitialise(signature_t *sg, uint32_t id);
void sg_initialise(signature_t *sg);
void sg_block(signature_t *sg, const void *data, uint64_t length);
void sg_block_byte(signature_t *sg, uint8_t byte);
// Four bytes, most significant first.
void sg_block_u32(signature_t *sg, uint32_t value);
signature_t *sg_copy(const signature_t *sg);
void sg_digest(signature_t *sg, const void *data, uint64_t length, uint8_t *out);
void sg_retrieve(signature_t *sg, uint8_t *out);
const uint8_t *sg_retrieve_digest(signature_t *sg);
// 2 x width upper-case hexadecimal characters and a NUL.
void sg_retrieve_hex(signature_t *sg, char *text);
const char *sg_retrieve_text(signature_t *sg);
// The first four digest bytes as a big-endian number (width 4 or more).
uint32_t sg_retrieve_u32(signature_t *sg);
uint64_t sg_byte_count(const signature_t *sg);
uint32_t sg_id(const signature_t *sg);
uint64_t sg_width(const signature_t *sg);
const char *sg_nickname(const signature_t *sg);
const char *sg_name(const signature_t *sg);
void sg_destroy(signature_t *sg);
void sg_check(const signature_t *sg);

void sg_vector(uint32_t id, sg_vector_record *records, uint64_t count);
rope *sg_digest_of_digest_text(uint32_t id, const rope *text);
// Longest first: -1 when a is longer, 1 when shorter, 0 when equal.
int sg_vector_record_compare(const void *a, const void *b);

// Self-tests.
void sg_register(uint32_t id, bool long_tests);
void sg_sanity_check(uint32_t id, const char *input, const char *expected);
void sg_check_table(const void *table, uint64_t unit_size, uint64_t unit_count,
                    uint64_t expected, const char *message);
void test_sg_many(uint32_t id);
// The bytes of standard test n (0-16, 100, 101) laid out contiguously in a
// new bank block (mb_free it); the length through *length.
uint8_t *sg_standard_test_input(uint64_t test, uint64_t *length);

// The random signature's shared generator and its mutex "sf_random"; made at
// library start. Safe to call more than once (later calls do nothing).
void sf_random_initialise();
