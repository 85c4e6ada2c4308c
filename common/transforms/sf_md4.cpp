// MD4 (RFC 1320) and its registry record.
//
// Invariants: fewer than 64 bytes buffered between calls; retrieval pads a
// copy of the context.
#include <string.h>

#include "common/transforms/sf_internal.h"

namespace {

struct md4_context {
    // Counts every bit fed so far, including those still waiting in buffer.
    uint64_t bit_count;
    uint32_t state[4];
    uint8_t buffer[64];
    uint32_t buffered;
};

// c must lie between 1 and 31; a count of 0 would shift by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void md4_compress(uint32_t st[4], const uint8_t *p) {
    uint32_t x[16];
    // Copying instead of casting permits any alignment, as p may point straight into the caller's
    // data.
    memcpy(x, p, 64);  // little-endian machine
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
// F picks bits of y where x is 1 and of z where x is 0; G is the majority of the three.
#define F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define G(x, y, z) (((x) & (y)) | ((x) & (z)) | ((y) & (z)))
#define H(x, y, z) ((x) ^ (y) ^ (z))
    static const int r1[4] = {3, 7, 11, 19};
    // Each step uses the result of the one before. The registers rotate through the roles a, d, c,
    // b, so four steps bring them back to their places.
    for (int i = 0; i < 16; i += 4) {
        a = rotl(a + F(b, c, d) + x[i], r1[0]);
        d = rotl(d + F(a, b, c) + x[i + 1], r1[1]);
        c = rotl(c + F(d, a, b) + x[i + 2], r1[2]);
        b = rotl(b + F(c, d, a) + x[i + 3], r1[3]);
    }
    // The second round takes the words in columns: i = 0 uses x[0], x[4], x[8] and x[12].
    for (int i = 0; i < 4; ++i) {
        a = rotl(a + G(b, c, d) + x[i] + 0x5A827999, 3);
        d = rotl(d + G(a, b, c) + x[i + 4] + 0x5A827999, 5);
        c = rotl(c + G(d, a, b) + x[i + 8] + 0x5A827999, 9);
        b = rotl(b + G(c, d, a) + x[i + 12] + 0x5A827999, 13);
    }
    // With the offsets 0, 8, 4 and 12 below, this order reads the words as 0, 8, 4, 12, then 2,
    // 10, 6, 14, then 1, 9, 5, 13, then 3, 11, 7, 15.
    static const int order[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
        int i = order[k];
        a = rotl(a + H(b, c, d) + x[i] + 0x6ED9EBA1, 3);
        d = rotl(d + H(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9);
        c = rotl(c + H(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11);
        b = rotl(b + H(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15);
    }
#undef F
#undef G
#undef H
    // Adding to the old state instead of replacing it chains the blocks together.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
}

void md4_initialise(void *context) {
    md4_context *c = static_cast<md4_context *>(context);
    c->bit_count = 0;
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->buffered = 0;
}

void md4_block(void *context, const void *data, uint64_t length) {
    md4_context *c = static_cast<md4_context *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The count is in bits and wraps modulo 2^64.
    c->bit_count += length << 3;
    sg_feed_blocks(c->buffer, c->buffered, 64, p, length, [c](const uint8_t *b) { md4_compress(c->state, b); });
}

void md4_retrieve(const void *context, uint8_t *digest) {
    const md4_context *c = static_cast<const md4_context *>(context);
    uint32_t st[4];
    memcpy(st, c->state, sizeof(st));
    uint8_t tail[128];
    // The length goes in low byte first: after 3 bytes of data the field starts with 24, followed
    // by seven zeros.
    uint32_t total = sg_md_pad(tail, c->buffer, c->buffered, [c](uint8_t *last8) {
        for (int i = 0; i < 8; ++i) last8[i] = static_cast<uint8_t>(c->bit_count >> (8 * i));
    });
    md4_compress(st, tail);
    // Up to 55 buffered bytes leave room for 0x80 and the length in one block; from 56 on a second
    // block is needed.
    if (total == 128) md4_compress(st, tail + 64);
    // Writes each word low byte first, independently of the machine's byte order.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(st[i] >> (8 * k));
}

const char *const md4_answers[19] = {
#include "common/transforms/answers_md4.inc"
};
const char *md4_answer(uint64_t test) { return md4_answers[sg_answer_index(test)]; }

}  // namespace

extern const signature_impl_t sf_md4_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(md4_context), "md4",
    "md4: RSA Data Security, Inc. MD4 Message Digest Algorithm",
    md4_initialise, nullptr, md4_block, md4_retrieve, md4_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
