// Snefru (Merkle) with security levels 4 and 8 and outputs of 4 and 8
// words: the snefru44, snefru48, snefru84 and snefru88 registry records.
//
// Invariants: a context buffers fewer than 4 x (16 - OS) bytes between
// calls; retrieval works on a copy. The final block rule: the last partial
// block is completed with zeros, and when nothing is buffered a whole block
// of zeros is hashed, before the length block.
#include <string.h>

#include "common/runtime/ml_assertion.h"
#include "common/transforms/sf_internal.h"

namespace {

// Sixteen tables of 256 words, two for each pass: level 4 reads the first eight tables, level 8
// all sixteen.
const uint32_t sboxes[4096] = {
#include "common/transforms/snefru_sboxes.inc"
};
// Long enough for the largest padding, a whole 48-byte block at an output size of 4 words.
const uint8_t zero_padding[48] = {};

struct snefru_context {
    uint32_t security_level;
    uint32_t output_words;
    // Only the first output_words entries are in use; they are also the digest once the length
    // block has been hashed.
    uint32_t chain[8];
    uint8_t buffer[48];
    uint32_t buffered;
    uint64_t bit_count;
};

// The count must be 1 to 31, which the shifts 8, 16 and 24 respect.
inline uint32_t rotr(uint32_t x, int c) { return (x >> c) | (x << (32 - c)); }

// One block: chain words, then 16 - OS input words (big-endian bytes).
void snefru_compress(snefru_context *c, const uint32_t input_words[16]) {
    uint32_t block[16];
    memcpy(block, input_words, sizeof(block));
    // The rotations bring bytes 0, 2, 3 and 1 of each word to the low end in turn, so each byte
    // selects a table entry once per pass. They add up to 64, which puts the words back in their
    // starting position.
    static const int shifts[4] = {16, 8, 16, 24};
    for (uint32_t pass = 0; pass < c->security_level; ++pass) {
        for (int s = 0; s < 4; ++s) {
            for (int i = 0; i < 16; ++i) {
                // Word pairs alternate between the two tables of the pass. In pass 3, i = 6 gives
                // 2 * 3 + 1 = 7, so the entry comes from offset 1792 plus the low byte.
                uint32_t entry = sboxes[(2 * pass + ((i / 2) & 1)) * 256 + (block[i] & 0xFF)];
                // Both neighbours change, with the indexes wrapping around the block. The next
                // word is altered before it is read, so the loop must run in order and its steps
                // cannot be done in parallel.
                block[(i + 1) & 15] ^= entry;
                block[(i + 15) & 15] ^= entry;
            }
            for (int i = 0; i < 16; ++i) block[i] = rotr(block[i], shifts[s]);
        }
    }
    // The unmixed input is folded in with the mixed words in reverse: chain[0] takes block[15],
    // chain[1] takes block[14]. That is why the mixing above works on a copy.
    for (uint32_t i = 0; i < c->output_words; ++i) c->chain[i] = input_words[i] ^ block[15 - i];
}

// Reads 48 bytes from data at an output size of 4 words, or 32 bytes at 8.
void compress_bytes(snefru_context *c, const uint8_t *data) {
    uint32_t words[16];
    uint32_t os = c->output_words;
    memcpy(words, c->chain, os * 4);
    for (uint32_t i = os; i < 16; ++i) {
        const uint8_t *p = data + 4 * (i - os);
        words[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    snefru_compress(c, words);
}

void snefru_start(void *context, uint32_t level, uint32_t out) {
    snefru_context *c = static_cast<snefru_context *>(context);
    ML_ASSERT(level == 4 || level == 8, "Seclev is bad.");
    ML_ASSERT(out == 4 || out == 8, "Outsiz is bad.");
    // Clearing also empties the buffer and the bit count, so it must come before the two
    // parameters are stored.
    memset(c, 0, sizeof(*c));
    c->security_level = level;
    c->output_words = out;
}

void snefru_block(void *context, const void *data, uint64_t length) {
    snefru_context *c = static_cast<snefru_context *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t unit = 4 * (16 - c->output_words);
    c->bit_count += length << 3;
    sg_feed_blocks(c->buffer, c->buffered, unit, p, length, [c](const uint8_t *b) { compress_bytes(c, b); });
}

void snefru_retrieve(const void *context, uint8_t *digest) {
    snefru_context c;
    memcpy(&c, context, sizeof(c));
    // The length is taken before the padding is fed, because snefru_block adds the padding's bits
    // to the count as well.
    uint64_t bits = c.bit_count;
    uint32_t unit = 4 * (16 - c.output_words);
    // With a 48-byte unit, 10 waiting bytes get 38 zeros and none get 48, so an empty message
    // hashes one zero block too.
    snefru_block(&c, zero_padding, unit - c.buffered);
    uint32_t words[16] = {};
    memcpy(words, c.chain, c.output_words * 4);
    // The length block is the chain, then zeros, then the 64-bit length in the last two words. It
    // goes to snefru_compress directly since its words are already assembled.
    words[14] = static_cast<uint32_t>(bits >> 32);
    words[15] = static_cast<uint32_t>(bits);
    snefru_compress(&c, words);
    for (uint32_t i = 0; i < c.output_words; ++i)
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(c.chain[i] >> (24 - 8 * k));
}

void snefru_check() {
    sg_check_table(sboxes, 4, 4096, 59925, "sf_sn*: sboxes table is corrupt.");
    // An all-zero table leaves both sums at 0, so both check bytes come out as 255 and the
    // expected value is 0xFFFF.
    sg_check_table(zero_padding, 1, sizeof(zero_padding), 0xFFFF, "sf_sn*: padding table is corrupt.");
}

void snefru44_initialise(void *c) { snefru_start(c, 4, 4); }
void snefru48_initialise(void *c) { snefru_start(c, 4, 8); }
void snefru84_initialise(void *c) { snefru_start(c, 8, 4); }
void snefru88_initialise(void *c) { snefru_start(c, 8, 8); }

const char *const answers44[19] = {
#include "common/transforms/answers_snefru44.inc"
};
const char *const answers48[19] = {
#include "common/transforms/answers_snefru48.inc"
};
const char *const answers84[19] = {
#include "common/transforms/answers_snefru84.inc"
};
const char *const answers88[19] = {
#include "common/transforms/answers_snefru88.inc"
};
const char *answer44(uint64_t t) { return answers44[sg_answer_index(t)]; }
const char *answer48(uint64_t t) { return answers48[sg_answer_index(t)]; }
const char *answer84(uint64_t t) { return answers84[sg_answer_index(t)]; }
const char *answer88(uint64_t t) { return answers88[sg_answer_index(t)]; }

}  // namespace

// The width must be four times the output words set by the initialise entry, here 4 * 4 = 16,
// because the object sizes its digest buffers from it.
extern const signature_impl_t sf_snefru44_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(snefru_context), "snefru44",
    "snefru44: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=4.",
    snefru44_initialise, nullptr, snefru_block, snefru_retrieve, answer44,
    snefru_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_snefru48_impl = {
    SG_IMPL_MAGIC1, 32, sizeof(snefru_context), "snefru48",
    "snefru48: Xerox Secure Hash Function (SNEFRU) with SL=4, OS=8.",
    snefru48_initialise, nullptr, snefru_block, snefru_retrieve, answer48,
    snefru_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_snefru84_impl = {
    SG_IMPL_MAGIC1, 16, sizeof(snefru_context), "snefru84",
    "snefru84: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=4.",
    snefru84_initialise, nullptr, snefru_block, snefru_retrieve, answer84,
    snefru_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_snefru88_impl = {
    SG_IMPL_MAGIC1, 32, sizeof(snefru_context), "snefru88",
    "snefru88: Xerox Secure Hash Function (SNEFRU) with SL=8, OS=8.",
    snefru88_initialise, nullptr, snefru_block, snefru_retrieve, answer88,
    snefru_check, nullptr, nullptr, SG_IMPL_MAGIC2,
};
