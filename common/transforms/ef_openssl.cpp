// OpenSSL 3 EVP back end of block encryption.
#include "common/transforms/ef_openssl.h"

#include <openssl/evp.h>

namespace {

// Runs AES-CBC through an OpenSSL cipher context that lives from initialise or reset until the
// next reset or finalise. Both setup paths end in the same helper, which leaves the context
// pointer null on failure, and the crypt loop reads that null as an error. Updates carry the chain
// inside the context, so the order of calls decides the output.
bool init_ctx(ef_openssl_context *c, bool encrypt, const uint8_t *key) {
    c->ctx = EVP_CIPHER_CTX_new();
    if (c->ctx == nullptr) return false;
    static const unsigned char zero_iv[16] = {};
    if (EVP_CipherInit_ex(c->ctx, c->cipher, nullptr, key, zero_iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(c->ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(c->ctx);
        c->ctx = nullptr;
        return false;
    }
    return true;
}

}  // namespace

bool ef_openssl_initialise(ef_openssl_context *c, bool aes256, bool encrypt, const uint8_t *key) {
    c->cipher = aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    c->ctx = nullptr;
    return init_ctx(c, encrypt, key);
}

// The cipher chosen at initialise is reused, but direction and key are not kept here and must be
// passed in again.
bool ef_openssl_reset(ef_openssl_context *c, bool encrypt, const uint8_t *key) {
    if (c->ctx != nullptr) EVP_CIPHER_CTX_free(c->ctx);
    c->ctx = nullptr;
    return init_ctx(c, encrypt, key);
}

uint64_t ef_openssl_crypt(ef_openssl_context *c, const uint8_t *input, uint64_t length,
                          uint8_t *output) {
    // At most 0x7FFFFFFF bytes per update, cut at a block boundary.
    constexpr uint64_t kPiece = 0x7FFFFFF0;
    uint64_t total = 0;
    while (total < length) {
        uint64_t n = length - total < kPiece ? length - total : kPiece;
        int produced = 0;
        // With padding off and whole blocks, an update gives back as many bytes as it took. A
        // length of 20 would yield 16 and end here with 0, although output has been written.
        if (c->ctx == nullptr ||
            EVP_CipherUpdate(c->ctx, output + total, &produced, input + total,
                             static_cast<int>(n)) != 1 ||
            static_cast<uint64_t>(produced) != n)
            return 0;
        total += n;
    }
    return total;
}

void ef_openssl_finalise(ef_openssl_context *c) {
    if (c->ctx != nullptr) EVP_CIPHER_CTX_free(c->ctx);
    c->ctx = nullptr;
    c->cipher = nullptr;
}
