// Serial MD5 (RFC 1321) with a multi-block transform, the one-shot helpers,
// and the md5, collision and partial_collision registry records.
//
// Invariants: a context holds fewer than 64 buffered bytes between calls;
// retrieval pads a copy of the context.
#include "common/transforms/sf_md5.h"

#include <string.h>

#include "common/runtime/block.h"
#include "common/runtime/ml_byte_order.h"
#include "common/transforms/md5_vector.h"
#include "common/transforms/sf_internal.h"

namespace {

// Valid for counts 1 to 31 only, which holds for the constants used below.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// One constant per step; the index runs on through all four rounds and does not restart.
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Expands to two statements with their own semicolons, so it must stand inside braces and would
// break as the body of an unbraced if. The first argument is modified and has to be a plain
// variable.
#define MD5_STEP(f, a, b, c, d, x, k, s) \
    a += f(b, c, d) + (x) + (k);          \
    a = rotl(a, s) + b;
// Same result as choosing y where x is 1 and z where it is 0, with one operation fewer. MD5_G
// makes the same choice with z as the selector, between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

}  // namespace

// Keeps the chaining words in locals across all blocks and stores them once at the end, so count =
// 0 leaves the state as it was. The input may have any alignment, since each block is copied into
// x.
void ml_md5_transform(uint32_t state[4], const uint8_t *blocks, uint64_t count) {
    uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    for (uint64_t n = 0; n < count; ++n, blocks += 64) {
        uint32_t x[16];
        memcpy(x, blocks, 64);  // little-endian machine
        uint32_t a = a0, b = b0, c = c0, d = d0;
        for (int i = 0; i < 16; i += 4) {
            MD5_STEP(MD5_F, a, b, c, d, x[i], K[i], 7)
            MD5_STEP(MD5_F, d, a, b, c, x[i + 1], K[i + 1], 12)
            MD5_STEP(MD5_F, c, d, a, b, x[i + 2], K[i + 2], 17)
            MD5_STEP(MD5_F, b, c, d, a, x[i + 3], K[i + 3], 22)
        }
        // The word index advances by 5 modulo 16: i = 16 reads words 1, 6, 11 and 0. The offsets
        // 6, 11 and 16 already include the advance for the later steps of the group, because i
        // itself moves by 4.
        for (int i = 16; i < 32; i += 4) {
            MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], K[i], 5)
            MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], K[i + 1], 9)
            MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], K[i + 2], 14)
            MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], K[i + 3], 20)
        }
        // Here the stride is 3: i = 32 reads words 5, 8, 11 and 14.
        for (int i = 32; i < 48; i += 4) {
            MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], K[i], 4)
            MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], K[i + 1], 11)
            MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], K[i + 2], 16)
            MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], K[i + 3], 23)
        }
        // Here the stride is 7: i = 48 reads words 0, 7, 14 and 5.
        for (int i = 48; i < 64; i += 4) {
            MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], K[i], 6)
            MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], K[i + 1], 10)
            MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], K[i + 2], 15)
            MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], K[i + 3], 21)
        }
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state[0] = a0;
    state[1] = b0;
    state[2] = c0;
    state[3] = d0;
}

void sf_md5_initialise(sf_md5_context *ctx) {
    ctx->bit_count = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->buffered = 0;
}

// Works in three stages: top up a partly filled buffer, compress whole blocks straight from the
// input, keep the rest. With 60 bytes buffered, 100 new ones split into 4 that complete the
// buffer, 64 compressed directly and 32 left waiting.
void sf_md5_block(sf_md5_context *ctx, const void *data, uint64_t length) {
    // An empty piece returns before any pointer is used, so data may be null when length is 0.
    if (length == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Must come before the stages below, which reduce length.
    ctx->bit_count += length << 3;
    if (ctx->buffered > 0) {
        uint64_t take = 64 - ctx->buffered;
        if (take > length) take = length;
        memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        // The piece was too short to complete the block, so it is already fully consumed.
        if (ctx->buffered < 64) return;
        ml_md5_transform(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    if (length >= 64) {
        // All whole blocks go in one call. For length 200 that is 3 blocks, p advances by 192 and
        // 8 bytes remain.
        ml_md5_transform(ctx->state, p, length / 64);
        p += length & ~uint64_t{63};
        length &= 63;
    }
    if (length > 0) {
        // The buffer is empty whenever this point is reached, so the remainder, under 64 bytes,
        // goes to its start.
        memcpy(ctx->buffer, p, length);
        ctx->buffered = static_cast<uint32_t>(length);
    }
}

// The byte order is fixed by the shifts and not by the machine: 0x01020304 is hashed as 01 02 03
// 04, the reverse of how MD5 reads its own words.
void sf_md5_block_u32(sf_md5_context *ctx, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    sf_md5_block(ctx, b, 4);
}

void sf_md5_retrieve(const sf_md5_context *ctx, uint8_t digest[16]) {
    uint32_t state[4] = {ctx->state[0], ctx->state[1], ctx->state[2], ctx->state[3]};
    uint8_t tail[128];
    uint32_t total = sg_md_pad(tail, ctx->buffer, ctx->buffered, [ctx](uint8_t *last8) {
        for (int i = 0; i < 8; ++i) last8[i] = static_cast<uint8_t>(ctx->bit_count >> (8 * i));
    });
    // The padded tail is one or two blocks, compressed into the local state so that the context is
    // left untouched.
    ml_md5_transform(state, tail, total / 64);
    for (int i = 0; i < 4; ++i) ml_store_le32(digest + 4 * i, state[i]);
}

void sf_md5_digest(const void *data, uint64_t length, uint8_t digest[16]) {
    sf_md5_context ctx;
    sf_md5_initialise(&ctx);
    sf_md5_block(&ctx, data, length);
    sf_md5_retrieve(&ctx, digest);
}

bool sf_md5_verify(const void *data, uint64_t length, const uint8_t expected[16]) {
    uint8_t d[16];
    sf_md5_digest(data, length, d);
    return memcmp(d, expected, 16) == 0;
}

// A block shorter than 16 bytes has no room for the digest and is silently left unchanged. One of
// exactly 16 gets the MD5 of empty input.
void sf_md5_seal_block(const block *blk) {
    if (blk->length < 16) return;
    uint8_t *p = static_cast<uint8_t *>(blk->blk_adr);
    sf_md5_digest(p, blk->length - 16, p + blk->length - 16);
}

bool sf_md5_verify_block(const block *blk) {
    // Mirrors the limit in sf_md5_seal_block: what could not be sealed does not verify, and the
    // subtraction below cannot wrap.
    if (blk->length < 16) return false;
    const uint8_t *p = static_cast<const uint8_t *>(blk->blk_adr);
    return sf_md5_verify(p, blk->length - 16, p + blk->length - 16);
}

// The two context arguments are ignored; the outcome depends on the data and the expected digest
// alone.
bool ml_md5_verify_callback(void *, void *, const void *data, uint64_t length,
                            const uint8_t *expected) {
    return sf_md5_verify(data, length, expected);
}

namespace {

const char *const md5_answers[19] = {
#include "common/transforms/answers_md5.inc"
};

void md5_initialise(void *context) { sf_md5_initialise(static_cast<sf_md5_context *>(context)); }
void md5_block(void *context, const void *data, uint64_t length) {
    sf_md5_block(static_cast<sf_md5_context *>(context), data, length);
}
void md5_retrieve(const void *context, uint8_t *digest) {
    sf_md5_retrieve(static_cast<const sf_md5_context *>(context), digest);
}
const char *md5_answer(uint64_t test) { return md5_answers[sg_answer_index(test)]; }

// Keeps only the first two digest bytes, so at most 65536 different values exist and collisions
// are easy to produce.
void collision_retrieve(const void *context, uint8_t *digest) {
    md5_retrieve(context, digest);
    memset(digest + 2, 0, 14);
}
void partial_collision_retrieve(const void *context, uint8_t *digest) {
    md5_retrieve(context, digest);
    // Repeats byte 8 over the first eight bytes; that byte lies outside the overwritten range.
    // Inputs that share this one byte agree in the whole first half of the digest.
    memset(digest, digest[8], 8);
}

// The answers of the two test hashes are the MD5 answers transformed.
thread_local char collision_answers[19][33];
// Being per thread, the buffers need no lock, and a returned pointer stays valid while its thread
// lives. Each holds 32 hex digits and the terminator.
thread_local char partial_answers[19][33];

const char *collision_answer(uint64_t test) {
    uint64_t i = sg_answer_index(test);
    char *a = collision_answers[i];
    // Four hex digits are the two bytes that collision_retrieve keeps; the other 28 digits stand
    // for its 14 zero bytes.
    memcpy(a, md5_answers[i], 4);
    memset(a + 4, '0', 28);
    a[32] = '\0';
    return a;
}
const char *partial_collision_answer(uint64_t test) {
    uint64_t i = sg_answer_index(test);
    char *a = partial_answers[i];
    memcpy(a, md5_answers[i], 33);
    // Digits 16 and 17 are digest byte 8, written over the first eight pairs as
    // partial_collision_retrieve does with the bytes. The 33 copied above include the terminator.
    for (int k = 0; k < 8; ++k) memcpy(a + 2 * k, md5_answers[i] + 16, 2);
    return a;
}

void md5_check() { ml_md5_vector_check(); }

}  // namespace

// Of the three records here, only this one has a check entry and a multi-buffer entry.
extern const signature_impl_t sf_md5_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(sf_md5_context), "md5",
    "md5: RSA Data Security, Inc. MD5 Message Digest Algorithm",
    md5_initialise, nullptr, md5_block, md5_retrieve, md5_answer,
    md5_check, ml_md5_vector, nullptr, SG_IMPL_MAGIC2,
};
// Shares context, start and feeding with md5; only retrieval and the answers differ, so those two
// must be changed together.
extern const signature_impl_t sf_collision_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(sf_md5_context), "collision", "collision: Collision Prone Test Hash.",
    md5_initialise, nullptr, md5_block, collision_retrieve, collision_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_partial_collision_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(sf_md5_context), "partial_collision",
    "partial_collision: Partial Hash Collision Prone Test.",
    md5_initialise, nullptr, md5_block, partial_collision_retrieve, partial_collision_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
