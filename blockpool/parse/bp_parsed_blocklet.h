// Parsed blocklet: the unit that leaves the BLOB parser and travels through
// the store protocols. It points at the blocklet's bytes (not owned; the
// compressed form when flagged so) and carries its lengths, flags, hash and
// the cluster or pattern that stands for it.
//
// Invariants (validate): a compressed blocklet has a compressed length in
// (0, length] and is neither incompressible nor a pattern; a META_DATA
// blocklet has no unfiltered length, is not SKIPPED_FILTER nor a pattern; any
// other blocklet accounts for exactly its length of input; only a pattern
// blocklet has a pattern. Compressed data is the block header followed by
// the compressed u32 LE length prefix and the bytes.
#pragma once

#include <stdint.h>

#include <vector>

#include "blockpool/parse/bp_blocklet_hash.h"

struct ml_error_stack;
struct signature_t;

enum : uint32_t {
    BP_PARSED_BLOCKLET_COLLIDED = 0x1,  // set by the parsed store and by reads of a collided slot
    BP_PARSED_BLOCKLET_META_DATA = 0x2,
    BP_PARSED_BLOCKLET_COMPRESSED = 0x4,
    BP_PARSED_BLOCKLET_INCOMPRESSIBLE = 0x8,
    BP_PARSED_BLOCKLET_SKIPPED_FILTER = 0x10,
    BP_PARSED_BLOCKLET_PATTERN = 0x20,
    BP_PARSED_BLOCKLET_HOLE = 0x40,  // a zero blocklet that fills a hole
};

// The largest blocklet a compressed block may claim to hold.
constexpr uint64_t BP_PARSED_BLOCKLET_MAX_LENGTH = 20u << 20;

struct bp_parsed_blocklet {
    const uint8_t *data;
    uint64_t length;
    uint64_t compressed_length;
    uint64_t input_length;
    uint64_t unfiltered_length;
    uint32_t flags;
    bp_blocklet_hash hash;
    uint32_t cluster;
    uint32_t pattern;
};

ml_error_stack *bp_parsed_blocklet_try_initialise(bp_parsed_blocklet *b, const uint8_t *data,
                                                  uint64_t length, uint64_t compressed_length,
                                                  uint64_t input_length, uint64_t unfiltered_length,
                                                  uint32_t flags, uint32_t cluster, uint32_t pattern,
                                                  const uint8_t *hash, uint64_t hash_width);
void bp_parsed_blocklet_initialise(bp_parsed_blocklet *b, const uint8_t *data, uint64_t length,
                                   uint64_t compressed_length, uint64_t input_length,
                                   uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                                   uint32_t pattern, const uint8_t *hash, uint64_t hash_width);
ml_error_stack *bp_parsed_blocklet_validate(const bp_parsed_blocklet *b);
void bp_parsed_blocklet_assert_valid(const bp_parsed_blocklet *b);

uint32_t bp_parsed_blocklet_get_cluster(const bp_parsed_blocklet *b);
uint32_t bp_parsed_blocklet_get_pattern(const bp_parsed_blocklet *b);
uint64_t bp_parsed_blocklet_hash_width(const bp_parsed_blocklet *b);
uint64_t bp_parsed_blocklet_hash_key(const bp_parsed_blocklet *b);
bool bp_parsed_blocklet_hash_key_equal(const bp_parsed_blocklet *b, uint64_t row_key);

// work must hold length + 4 bytes, output length + header size + 4.
ml_error_stack *bp_parsed_blocklet_compress(bp_parsed_blocklet *b, uint32_t algorithm,
                                            uint32_t header_version, uint8_t *work,
                                            uint64_t work_size, uint8_t *output,
                                            uint64_t output_size);
bool bp_parsed_blocklet_verify_hash(void *context, const bp_parsed_blocklet *b, signature_t *sg,
                                    bool check_compressed);
// The uncompressed bytes of a blocklet: its own data, or its compressed
// block decoded into *plain (grown as needed; the bytes follow the four-byte
// length prefix). False when the block's header does not describe exactly
// length + 4 bytes, the block does not decode, or its prefix differs from
// the blocklet's length.
bool bp_parsed_blocklet_plain_bytes(const bp_parsed_blocklet *b, std::vector<uint8_t> *plain,
                                    const uint8_t **bytes);
ml_error_stack *bp_parsed_blocklet_compare_data(const bp_parsed_blocklet *b, const uint8_t *bytes,
                                                bool *equal);

// Fault injection: a copy whose data differs from the source in one byte.
// The copy's data is allocated; release it with bp_parsed_blocklet_release_copy.
ml_error_stack *bp_parsed_blocklet_corrupt(const bp_parsed_blocklet *b, bp_parsed_blocklet *copy);
ml_error_stack *bp_parsed_blocklet_corrupt_compressed(const bp_parsed_blocklet *b,
                                                      bool after_decompression,
                                                      bp_parsed_blocklet *copy);
void bp_parsed_blocklet_release_copy(bp_parsed_blocklet *copy);
