// Block encryption: an encryption context (kind "encryption") for one
// direction and key, AES-128-CBC or AES-256-CBC with a zero IV and no
// padding, continuing one CBC chain over any number of calls until reset;
// and the random fill used for challenges and padding.
//
// Misuse (unknown cipher id, short key, partial blocks, small output) is
// fatal. The context keeps a copy of the key for restarts and wipes it on
// destroy. A context belongs to one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/transforms/ef_openssl.h"

constexpr uint32_t ENCRYPTION_AES128_CBC = 0x093CC888;
constexpr uint32_t ENCRYPTION_AES256_CBC = 0x09E92FCC;
constexpr uint32_t ENCRYPTION_ENCRYPT = 27;
constexpr uint32_t ENCRYPTION_DECRYPT = 43;  // any value but 27 decrypts

constexpr uint32_t ENCRYPTION_MAGIC1 = 0xB6D10BDC;
constexpr uint32_t ENCRYPTION_MAGIC2 = 0x11C3D86B;
constexpr uint32_t ENCRYPTION_DEAD1 = 0x492EF423;
constexpr uint32_t ENCRYPTION_DEAD2 = 0xEE3C2794;

struct encryption_t {
    uint32_t mag1;
    ef_openssl_context *backend;
    bool encrypt;
    uint32_t cipher;
    uint8_t key[32];
    uint32_t mag2;
};

// Key bytes of a cipher id (16 or 32); another id is fatal
// "Failed switch statement." (answering 0).
uint64_t encryption_key_length(uint32_t cipher);

encryption_t *encryption_create(uint32_t cipher, uint32_t direction, const void *key,
                                uint64_t key_length);
// Transforms length bytes (whole blocks) into output; produced gets length,
// or 0 when the library fails.
void encryption_crypt(encryption_t *e, const void *input, uint64_t length, void *output,
                      uint64_t output_capacity, uint64_t *produced);
// One-off transform of buffer in place through a temporary copy.
void encryption_crypt_once(uint32_t cipher, uint32_t direction, const void *key,
                           uint64_t key_length, void *buffer, uint64_t length);
// Restarts the chain from the zero IV with the same key and direction.
void encryption_reset(encryption_t *e);
uint64_t encryption_block_length(const encryption_t *e);
bool encryption_is_encrypting(const encryption_t *e);
void encryption_destroy(encryption_t *e);
// Fatal "NULL.", "NULL encryption context", "Mag1.", "Mag2.".
void encryption_check(const encryption_t *e);

// Fills buffer with bytes of OpenSSL's generator (seeded by the kernel).
void encryption_random_fill(void *buffer, uint64_t length);
