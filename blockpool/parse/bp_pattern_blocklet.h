// Pattern blocklet matcher: recognises blocklets of one configured length
// made of a single repeated byte, which are stored as a 4-byte pattern. Built
// once from the digests of the 256 possible runs; read-only afterwards.
#pragma once

#include <stdint.h>

#include <unordered_map>

constexpr uint32_t BP_PATTERN_MATCHER_MAGIC1 = 0xBFD0E82A;
constexpr uint32_t BP_PATTERN_MATCHER_MAGIC2 = 0x7A24CAB8;
constexpr uint32_t BP_PATTERN_MATCHER_DEAD1 = 0x402F17D5;
constexpr uint32_t BP_PATTERN_MATCHER_DEAD2 = 0x85DB3547;

struct bp_pattern_blocklet_matcher {
    uint32_t magic1;
    uint32_t pattern_length;
    uint64_t hash_width;
    // Digest key of each run to its byte value, with the full digests.
    std::unordered_multimap<uint64_t, uint8_t> table;
    uint8_t digests[256][64];
    uint32_t magic2;
};

bp_pattern_blocklet_matcher *bp_pattern_blocklet_matcher_create(uint32_t pattern_length,
                                                                uint32_t signature_id);
bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher *m, const uint8_t *hash,
                                       uint64_t hash_width, const uint8_t *data, uint64_t length,
                                       bool check_every_byte, uint32_t *pattern);
void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher *m);
void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher *m);
