// Parcel sender: frames one parcel per call (random prefix, big-endian
// header, header CRC, data, random padding, trailer CRC), compresses the
// data of compressed channels into a block with header version 2, encrypts
// the whole parcel once encryption is on (one CBC chain for the life of the
// connection) and writes it to the connection.
//
// Invariants: parcel numbers run from 1 over the whole connection; every
// parcel's length is a multiple of the block size (8, or the cipher's);
// scratch space grows to the largest parcel and is reused, so steady
// traffic allocates nothing. Without cipher and compression the header,
// the caller's data and the trailer leave in one gather write.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_random.h"

struct cs_t;
struct encryption_t;
struct ml_error_stack;
struct signature_t;

constexpr uint32_t TRANSACT_SEND_MAGIC1 = 0xD401D24F;
constexpr uint32_t TRANSACT_SEND_MAGIC2 = 0xE3E19A23;
constexpr uint32_t TRANSACT_SEND_DEAD1 = 0x2BFE2DB0;
constexpr uint32_t TRANSACT_SEND_DEAD2 = 0x1C1E65DC;

enum : uint16_t {
    PARCEL_FLAG_COMPRESSED = 1,
    PARCEL_FLAG_EOC = 2,
    PARCEL_FLAG_EOT = 4,
    PARCEL_FLAG_NO_DATA_CRC = 8,
};
constexpr uint32_t PARCEL_MAX_DATA = 0x1000000;
constexpr uint32_t TRANSACT_CHANNELS = 32;

struct transact_send_t {
    uint32_t magic1;
    cs_t *cs;
    uint32_t parcel_counter;
    uint32_t compression[TRANSACT_CHANNELS];
    uint8_t data_crc[TRANSACT_CHANNELS];
    signature_t *crc;
    encryption_t *cipher;
    ml_random random;
    uint8_t *parcel;  // scratch: framed parcel
    uint64_t parcel_size;
    uint8_t *compressed;  // scratch: compressed block
    uint64_t compressed_size;
    uint8_t *encrypted;  // scratch: encrypted parcel
    uint64_t encrypted_size;
    const uint8_t *fixed_filler;  // tests: filler bytes instead of random ones
    uint32_t magic2;
};

transact_send_t *transact_send_create(cs_t *cs);
void transact_send_destroy(transact_send_t *s);
void transact_send_check(const transact_send_t *s);
ml_error_stack *send_parcel(transact_send_t *s, uint16_t channel, uint32_t transaction,
                            uint16_t flags, const void *data, uint64_t length);
uint32_t transact_send_parcel_count(const transact_send_t *s);
void transact_send_set_compression(transact_send_t *s, uint16_t channel, uint32_t id);
void transact_send_clear_compression(transact_send_t *s);
void transact_send_disable_crc(transact_send_t *s, uint16_t channel);
void transact_send_enable_crc(transact_send_t *s);
void transact_send_encrypt(transact_send_t *s, uint32_t cipher, const void *key,
                           uint64_t key_length);
// Tests: a filler byte for every prefix and padding byte (NULL: random).
void transact_send_set_fixed_filler(transact_send_t *s, const uint8_t *byte);

// pad(n) for a block size.
inline uint64_t parcel_pad(uint64_t n, uint64_t bs) { return (bs - n % bs) % bs; }
