// The 32-byte compressed-block header that starts every compressed block,
// versions 2 and 3, and its in-memory form.
//
// Stored layout (multi-byte fields big-endian): 0 marker 0xFE; 1 algorithm
// id (0 for a stored block); 2 parameter; 3 CRC-present bits (0x01
// uncompressed body, 0x02 compressed body); 4 version; 5 compressed length;
// 9 compressed-body CRC; 13 uncompressed length; 17 uncompressed-body CRC;
// 21..27 zero; 28 check value over bytes 0..27. Version 2 uses CRC-32,
// version 3 the complemented CRC-32C, for the check value and both body CRCs.
// The body follows at offset 32.
//
// Damaged stored blocks come back as error stacks (code 4 unrecognised,
// code 1 check value, lengths or body CRC); misuse is fatal.
#pragma once

#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t COMPRESS_HEADER_MAGIC1 = 0xAD76E7A6;
constexpr uint32_t COMPRESS_HEADER_MAGIC2 = 0xBD564C4F;
constexpr uint32_t COMPRESS_HEADER_DEAD1 = 0x52891859;
constexpr uint32_t COMPRESS_HEADER_DEAD2 = 0x42A9B3B0;
constexpr uint64_t ML_COMPRESS_HEADER_V2PLUS_SIZE = 32;
constexpr uint8_t ML_COMPRESS_HEADER_V2PLUS_MARKER = 0xFE;

struct compress_header_t {
    uint32_t mag1;
    uint32_t version;  // 0 before a header is read, else 2 or 3
    uint32_t algorithm;
    uint32_t parameter;
    uint32_t algorithm_recorded;
    uint32_t compressed_length;
    uint32_t compressed_crc_present;
    uint32_t compressed_crc;
    uint32_t uncompressed_length;
    uint32_t uncompressed_crc_present;
    uint32_t uncompressed_crc;
    uint32_t mag2;
};

// In-memory header. Every call starts with compress_header_check.
void compress_header_check(const compress_header_t *h);
// version 0, 2 or 3, else fatal "Invalid version passed.".
void compress_header_initialise(compress_header_t *h, uint32_t version, uint32_t algorithm,
                                uint32_t parameter);
// Sets both lengths and computes the requested CRCs with the version's CRC;
// version 2 or 3. Lengths above 0xFFFFFFFF are fatal.
void compress_header_fill(compress_header_t *h, uint32_t version, bool algorithm_recorded,
                          bool with_uncompressed_crc, bool with_compressed_crc,
                          const void *source, uint64_t source_length, const void *body,
                          uint64_t body_length);
// Writes the 32 stored bytes.
void compress_header_store(const compress_header_t *h, void *block);
// Parses block (length bytes); with verify also checks the check value and
// the lengths against length.
ml_error_stack *compress_header_read(compress_header_t *h, const void *block, uint64_t length,
                                     bool verify);
// When present, compare the body CRCs with the given bytes (code 1).
ml_error_stack *compress_header_check_compressed_crc(const compress_header_t *h,
                                                     const void *body, uint64_t length,
                                                     bool *present);
ml_error_stack *compress_header_check_uncompressed_crc(const compress_header_t *h,
                                                       const void *data, uint64_t length);
uint32_t compress_header_get_version(const compress_header_t *h);
uint32_t compress_header_get_algorithm(const compress_header_t *h);
uint32_t compress_header_get_parameter(const compress_header_t *h);
bool compress_header_has_algorithm(const compress_header_t *h);
uint32_t compress_header_get_compressed_length(const compress_header_t *h);
uint32_t compress_header_get_uncompressed_length(const compress_header_t *h);
void compress_header_finalise(compress_header_t *h);

// True for 2 and 3, and for 0 when zero_allowed: check a peer's version
// with this before handing it to calls that treat a bad one as misuse.
bool compress_header_version_valid(uint32_t version, bool zero_allowed);
// 32 for versions 2 and 3; anything else fatal "Switch defaulted.".
uint32_t compress_header_size(uint32_t version);
// The version's CRC of a buffer (CRC-32 for 2, complemented CRC-32C for 3).
uint32_t compress_header_crc(uint32_t version, const void *data, uint64_t length);

// On stored blocks. The probe needs at least 33 bytes, marker 0xFE and
// version 2 or 3; a 32-byte block is never recognised.
bool ml_compress_header_v2plus_probe(const void *block, uint64_t length);
// Byte 1; fewer than 32 bytes is fatal "Block is too small.".
uint32_t ml_compress_header_v2plus_algorithm(const void *block, uint64_t length);
// The algorithm id when the probe succeeds, else 11.
uint32_t compress_header_probe(const void *block, uint64_t length);
// Unverified lengths: uncompressed and 32 + compressed; both 0 on error.
ml_error_stack *compress_get_lengths(const void *block, uint64_t length, uint64_t *uncompressed,
                                     uint64_t *stored);
// Verified read of the header.
ml_error_stack *compress_verify_header(const void *block, uint64_t length);
ml_error_stack *compress_verify(const void *block, uint64_t length);
// Verified read, then length = 32 + compressed length, the expected
// uncompressed length and the compressed-body CRC (all code 1).
ml_error_stack *compress_verify_lengths(const void *block, uint64_t length,
                                        uint64_t expected_uncompressed);
