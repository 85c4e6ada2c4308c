// The OpenSSL back end of block encryption: AES-128-CBC or AES-256-CBC
// through one EVP cipher context per direction, zero IV, padding off, never
// finalised, so one context continues a CBC chain across calls.
#pragma once

#include <stdint.h>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

struct ef_openssl_context {
    const evp_cipher_st *cipher;
    evp_cipher_ctx_st *ctx;
};

// key holds the cipher's key length; false when OpenSSL refuses.
bool ef_openssl_initialise(ef_openssl_context *c, bool aes256, bool encrypt, const uint8_t *key);
// A new cipher context from the same cipher and key (chain from zero IV).
bool ef_openssl_reset(ef_openssl_context *c, bool encrypt, const uint8_t *key);
// Whole blocks, in pieces the library's int counts take; answers the bytes
// produced, 0 when an update fails.
uint64_t ef_openssl_crypt(ef_openssl_context *c, const uint8_t *input, uint64_t length,
                          uint8_t *output);
void ef_openssl_finalise(ef_openssl_context *c);
