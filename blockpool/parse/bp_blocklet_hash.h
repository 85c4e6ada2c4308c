// Blocklet hash: a digest of up to 32 bytes with its width. Serialised as a
// width byte followed by that many hash bytes. Bytes beyond the width are
// always zero, so two hashes compare by width and bytes. The table key is the
// first 8 hash bytes read as a u64 in host order.
#pragma once

#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t BP_BLOCKLET_HASH_MAGIC1 = 0xD1FDEAF2;
constexpr uint32_t BP_BLOCKLET_HASH_MAGIC2 = 0x87B764D2;
constexpr uint32_t BP_BLOCKLET_HASH_DEAD1 = 0x2E02150D;
constexpr uint32_t BP_BLOCKLET_HASH_DEAD2 = 0x78489B2D;
constexpr uint64_t BP_BLOCKLET_HASH_MAX_WIDTH = 32;

struct bp_blocklet_hash {
    uint32_t magic1;
    uint8_t hash[BP_BLOCKLET_HASH_MAX_WIDTH];
    uint64_t width;
    uint32_t magic2;
};

bp_blocklet_hash *bp_blocklet_hash_create(const uint8_t *bytes, uint64_t width);
void bp_blocklet_hash_initialise(bp_blocklet_hash *hash, const uint8_t *bytes, uint64_t width);
void bp_blocklet_hash_set(bp_blocklet_hash *hash, const uint8_t *bytes, uint64_t width);
void bp_blocklet_hash_copy(bp_blocklet_hash *destination, const bp_blocklet_hash *source);
bool bp_blocklet_hash_equal(const bp_blocklet_hash *a, const bp_blocklet_hash *b);
const uint8_t *bp_blocklet_hash_data(const bp_blocklet_hash *hash);
uint64_t bp_blocklet_hash_width(const bp_blocklet_hash *hash);
uint64_t bp_blocklet_hash_key(const bp_blocklet_hash *hash);
uint64_t bp_blocklet_hash_serialised_length(const bp_blocklet_hash *hash);
void bp_blocklet_hash_serialise(const bp_blocklet_hash *hash, uint8_t *buffer, uint64_t expected);
ml_error_stack *bp_blocklet_hash_deserialise(bp_blocklet_hash *hash, const uint8_t *buffer,
                                             uint64_t available, uint64_t *used);
void bp_blocklet_hash_finalise(bp_blocklet_hash *hash);
void bp_blocklet_hash_destroy(bp_blocklet_hash *hash);
void bp_blocklet_hash_check(const bp_blocklet_hash *hash);
