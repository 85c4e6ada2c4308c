// Block encryption contexts over the OpenSSL back end, and the random fill.
#include "common/transforms/encrypt.h"

#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Wraps the OpenSSL back end in a checked context that owns its key copy and its back end memory.
// Creation validates the cipher id and key length before allocating; the later calls verify the
// marks at both ends of the context before touching it. Crypt calls advance one chain, reset
// starts it again from the stored key, and destroy wipes that key. The one-off form strings
// create, crypt and destroy together.
constexpr uint64_t kBlock = 16;

}  // namespace

uint64_t encryption_key_length(uint32_t cipher) {
    switch (cipher) {
        case ENCRYPTION_AES128_CBC:
            return 16;
        case ENCRYPTION_AES256_CBC:
            return 32;
        default:
            ML_FAIL("Failed switch statement.");
            return 0;
    }
}

// A null context returns at once because the tests below read through it. The others are
// independent, so one damaged context can report several messages.
void encryption_check(const encryption_t *e) {
    if (e == nullptr) {
        ML_FAIL("NULL.");
        return;
    }
    if (e->backend == nullptr) ML_FAIL("NULL encryption context");
    if (e->mag1 != ENCRYPTION_MAGIC1) ML_FAIL("Mag1.");
    if (e->mag2 != ENCRYPTION_MAGIC2) ML_FAIL("Mag2.");
}

encryption_t *encryption_create(uint32_t cipher, uint32_t direction, const void *key,
                                uint64_t key_length) {
    uint64_t need = encryption_key_length(cipher);
    // Zero means an unknown cipher id, which the length lookup has already reported.
    if (need == 0) return nullptr;
    if (key_length < need) {
        ML_FAIL("Key is too short.");
        return nullptr;
    }
    encryption_t *e = static_cast<encryption_t *>(mb_allocate(sizeof(encryption_t)));
    memset(e, 0, sizeof *e);
    e->mag1 = ENCRYPTION_MAGIC1;
    e->mag2 = ENCRYPTION_MAGIC2;
    e->encrypt = direction == ENCRYPTION_ENCRYPT;
    e->cipher = cipher;
    // Only the needed bytes are kept: a 48-byte key given for AES-128 is cut to its first 16, and
    // the rest of the field stays zero.
    memcpy(e->key, key, need);
    e->backend = static_cast<ef_openssl_context *>(mb_allocate(sizeof(ef_openssl_context)));
    if (!ef_openssl_initialise(e->backend, cipher == ENCRYPTION_AES256_CBC, e->encrypt, e->key))
        ML_FAIL("Cipher context could not be created.");
    return e;
}

void encryption_crypt(encryption_t *e, const void *input, uint64_t length, void *output,
                      uint64_t output_capacity, uint64_t *produced) {
    encryption_check(e);
    *produced = 0;
    // produced is already 0 here, so a refused call reports no output. A length of 15 stops at
    // this test; 32 bytes into a 16-byte output stops at the next one.
    if (length % kBlock != 0) {
        ML_FAIL("Input length (%lu) is not a multiple of block length (%lu).",
                static_cast<unsigned long>(length), static_cast<unsigned long>(kBlock));
        return;
    }
    if (output_capacity < length) {
        ML_FAIL("Output buffer too small.");
        return;
    }
    if (length == 0) return;
    *produced = ef_openssl_crypt(e->backend, static_cast<const uint8_t *>(input), length,
                                 static_cast<uint8_t *>(output));
}

void encryption_crypt_once(uint32_t cipher, uint32_t direction, const void *key,
                           uint64_t key_length, void *buffer, uint64_t length) {
    encryption_t *e = encryption_create(cipher, direction, key, key_length);
    if (e == nullptr) return;
    // An empty buffer still gets a one-byte allocation, so no request for zero bytes is made.
    uint8_t *copy = static_cast<uint8_t *>(mb_allocate(length == 0 ? 1 : length));
    if (length != 0) memcpy(copy, buffer, length);
    uint64_t produced = 0;
    encryption_crypt(e, copy, length, buffer, length, &produced);
    // The copy holds the plain text when encrypting, so it is wiped before its memory goes back.
    OPENSSL_cleanse(copy, length);
    mb_free(copy);
    encryption_destroy(e);
}

void encryption_reset(encryption_t *e) {
    encryption_check(e);
    if (!ef_openssl_reset(e->backend, e->encrypt, e->key))
        ML_FAIL("Cipher context could not be created.");
}

uint64_t encryption_block_length(const encryption_t *e) {
    encryption_check(e);
    return kBlock;
}

bool encryption_is_encrypting(const encryption_t *e) {
    encryption_check(e);
    return e->encrypt;
}

void encryption_destroy(encryption_t *e) {
    encryption_check(e);
    // The cipher context hangs off the back end, so it is released before the memory that points
    // to it.
    ef_openssl_finalise(e->backend);
    mb_free(e->backend);
    e->backend = nullptr;
    // A plain memset just before a free may be dropped by the optimiser; OPENSSL_cleanse is not.
    OPENSSL_cleanse(e->key, sizeof e->key);
    e->mag1 = ENCRYPTION_DEAD1;
    e->mag2 = ENCRYPTION_DEAD2;
    mb_free(e);
}

void encryption_random_fill(void *buffer, uint64_t length) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        // RAND_bytes takes an int count, so longer requests are filled in pieces of at most
        // INT_MAX bytes.
        int n = length > INT_MAX ? INT_MAX : static_cast<int>(length);
        if (RAND_bytes(p, n) != 1) {
            ML_FAIL("Random generator failed.");
            return;
        }
        p += n;
        length -= static_cast<uint64_t>(n);
    }
}
