// MD5 (RFC 1321): the serial context with a multi-block transform, and the
// one-shot helpers on plain buffers and blocks.
//
// Invariants: the context buffers fewer than 64 bytes between calls;
// retrieval pads a copy, so the context stays usable and more data may
// follow.
#pragma once

#include <stdint.h>

struct block;

struct sf_md5_context {
    uint64_t bit_count;
    uint32_t state[4];
    uint8_t buffer[64];
    uint32_t buffered;
};

void sf_md5_initialise(sf_md5_context *ctx);
void sf_md5_block(sf_md5_context *ctx, const void *data, uint64_t length);
// Four bytes, most significant first.
void sf_md5_block_u32(sf_md5_context *ctx, uint32_t value);
void sf_md5_retrieve(const sf_md5_context *ctx, uint8_t digest[16]);
// Compresses count whole 64-byte blocks into the chaining words.
void ml_md5_transform(uint32_t state[4], const uint8_t *blocks, uint64_t count);

void sf_md5_digest(const void *data, uint64_t length, uint8_t digest[16]);
bool sf_md5_verify(const void *data, uint64_t length, const uint8_t expected[16]);
// The last 16 bytes of the block receive the MD5 of the bytes before them.
void sf_md5_seal_block(const block *blk);
bool sf_md5_verify_block(const block *blk);
// sf_md5_verify in the callback shape of file and heap readers.
bool ml_md5_verify_callback(void *context, void *argument, const void *data, uint64_t length,
                            const uint8_t *expected);
