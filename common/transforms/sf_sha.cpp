// SHA-1 and SHA-256 through OpenSSL's EVP interface (each digest fetched
// once), and SHA-0 written here; the sha0, sha1 and sha256 registry records.
//
// Invariants: an EVP-backed context owns two OpenSSL digest contexts, the
// running one and a scratch one that retrieval finishes a copy in, so the
// running state is never disturbed; the finalise entry frees both.
#include <string.h>

#include <mutex>

#include <openssl/evp.h>

#include "common/runtime/ml_assertion.h"
#include "common/transforms/sf_internal.h"

namespace {

// ---- EVP-backed digests ----

struct evp_context {
    // Both pointers are null in the zeroed memory a new object gets, and evp_initialise takes null
    // to mean that nothing has been allocated yet.
    EVP_MD_CTX *running;
    EVP_MD_CTX *scratch;
};

std::once_flag fetch_once;
EVP_MD *md_sha1 = nullptr;
EVP_MD *md_sha256 = nullptr;

// Looks both algorithms up once for the process. The handles are shared by every EVP-backed
// context and are not released by evp_finalise.
void fetch_digests() {
    std::call_once(fetch_once, [] {
        md_sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        md_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        ML_ASSERT(md_sha1 != nullptr && md_sha256 != nullptr, "OpenSSL digests are not available.");
    });
}

// Takes the address of the digest pointer, not its value: the argument is evaluated before
// fetch_digests runs, so on the first call a plain value would still be null.
void evp_initialise(void *context, EVP_MD *const *md) {
    fetch_digests();
    evp_context *c = static_cast<evp_context *>(context);
    // A restarted object keeps the contexts it already has; allocating without the null tests
    // would leak a pair at each sg_initialise.
    if (c->running == nullptr) c->running = EVP_MD_CTX_new();
    if (c->scratch == nullptr) c->scratch = EVP_MD_CTX_new();
    ML_ASSERT(c->running != nullptr && c->scratch != nullptr, "Out of memory.");
    ML_ASSERT(EVP_DigestInit_ex2(c->running, *md, nullptr) == 1, "Digest initialisation failed.");
}

void evp_block(void *context, const void *data, uint64_t length) {
    // An empty piece leaves the digest as it was, and its data pointer is not looked at.
    if (length == 0) return;
    evp_context *c = static_cast<evp_context *>(context);
    ML_ASSERT(EVP_DigestUpdate(c->running, data, length) == 1, "Digest update failed.");
}

// EVP_DigestFinal_ex ends the context it is applied to, so the running one is copied and the copy
// is finished. The const on the context does not cover what scratch points to: retrieval writes
// there, so two threads may not retrieve from one object at the same time.
void evp_retrieve(const void *context, uint8_t *digest) {
    const evp_context *c = static_cast<const evp_context *>(context);
    unsigned int n = 0;
    ML_ASSERT(EVP_MD_CTX_copy_ex(c->scratch, c->running) == 1, "Digest copy failed.");
    ML_ASSERT(EVP_DigestFinal_ex(c->scratch, digest, &n) == 1, "Digest retrieval failed.");
}

// A byte copy would leave two objects holding the same handles, and each would free them. The
// destination must hold no contexts yet, because its pointers are overwritten; sg_copy ensures
// this by calling here straight after attach, without initialise.
void evp_copy(const void *from, void *to) {
    const evp_context *f = static_cast<const evp_context *>(from);
    evp_context *t = static_cast<evp_context *>(to);
    t->running = EVP_MD_CTX_new();
    t->scratch = EVP_MD_CTX_new();
    ML_ASSERT(t->running != nullptr && t->scratch != nullptr, "Out of memory.");
    // The source's scratch context is left out, since each retrieval overwrites it first.
    ML_ASSERT(EVP_MD_CTX_copy_ex(t->running, f->running) == 1, "Digest copy failed.");
}

void evp_finalise(void *context) {
    evp_context *c = static_cast<evp_context *>(context);
    EVP_MD_CTX_free(c->running);
    EVP_MD_CTX_free(c->scratch);
    // With null pointers a repeated finalise frees nothing, and a later initialise allocates
    // again.
    c->running = c->scratch = nullptr;
}

void sha1_initialise(void *context) { evp_initialise(context, &md_sha1); }
void sha256_initialise(void *context) { evp_initialise(context, &md_sha256); }

// Nineteen entries in the order of sg_answer_index: tests 0 to 16, then 100 and 101.
const char *const sha1_answers[19] = {
#include "common/transforms/answers_sha1.inc"
};
const char *const sha256_answers[19] = {
#include "common/transforms/answers_sha256.inc"
};
const char *sha1_answer(uint64_t test) { return sha1_answers[sg_answer_index(test)]; }
const char *sha256_answer(uint64_t test) { return sha256_answers[sg_answer_index(test)]; }

// ---- SHA-0 ----

struct sha0_context {
    uint32_t h[5];
    // The message length in bits, as the two halves of a 64-bit number, including bytes still
    // waiting in buffer.
    uint32_t bits_high;
    uint32_t bits_low;
    uint8_t buffer[64];
    uint32_t buffered;
};

// The count must be 1 to 31; a count of 0 would shift by 32, which is undefined.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

void sha0_compress(uint32_t h[5], const uint8_t *p) {
    uint32_t w[80];
    // Bytes are read most significant first on any host: 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
               (uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
    // SHA-0: the schedule has no one-bit rotation.
    for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // The new word is computed from the old registers before they move. The moves then run
        // from e up to a, so each value is passed on before it is overwritten.
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding the old chaining value keeps the block step from being simply run backwards.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void sha0_initialise(void *context) {
    sha0_context *c = static_cast<sha0_context *>(context);
    c->h[0] = 0x67452301;
    c->h[1] = 0xEFCDAB89;
    c->h[2] = 0x98BADCFE;
    c->h[3] = 0x10325476;
    c->h[4] = 0xC3D2E1F0;
    c->bits_high = c->bits_low = 0;
    c->buffered = 0;
}

void sha0_block(void *context, const void *data, uint64_t length) {
    if (length == 0) return;
    sha0_context *c = static_cast<sha0_context *>(context);
    uint64_t bits = (uint64_t{c->bits_high} << 32 | c->bits_low);
    uint64_t add = length << 3;
    // The shift test comes first because length << 3 drops the top bits: 2^61 bytes would count as
    // 0 bits. The second test catches a wrapped sum, and the third keeps the high word below
    // 0xFFFFFFFF.
    ML_ASSERT((length >> 61) == 0 && bits + add >= bits && (bits + add) >> 32 <= 0xFFFFFFFE,
              "Message is too large.");
    bits += add;
    c->bits_high = static_cast<uint32_t>(bits >> 32);
    c->bits_low = static_cast<uint32_t>(bits);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    sg_feed_blocks(c->buffer, c->buffered, 64, p, length, [c](const uint8_t *b) { sha0_compress(c->h, b); });
}

void sha0_retrieve(const void *context, uint8_t *digest) {
    const sha0_context *c = static_cast<const sha0_context *>(context);
    uint32_t h[5];
    memcpy(h, c->h, sizeof(h));
    // Two blocks are the worst case: 60 waiting bytes, a marker byte and the 8-byte length make
    // 69, more than one block of 64.
    uint8_t tail[128];
    uint32_t total = sg_md_pad(tail, c->buffer, c->buffered, [c](uint8_t *last8) {
        // The length goes in most significant byte first, so a 3-byte message, 24 bits, ends in 00
        // 00 00 00 00 00 00 18.
        uint32_t words[2] = {c->bits_high, c->bits_low};
        for (int w = 0; w < 2; ++w)
            for (int i = 0; i < 4; ++i) last8[4 * w + i] = static_cast<uint8_t>(words[w] >> (24 - 8 * i));
    });
    sha0_compress(h, tail);
    if (total == 128) sha0_compress(h, tail + 64);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
}

const char *const sha0_answers[19] = {
#include "common/transforms/answers_sha0.inc"
};
const char *sha0_answer(uint64_t test) { return sha0_answers[sg_answer_index(test)]; }

}  // namespace

// No copy or finalise entry is needed, as the context holds no pointers and sg_copy can duplicate
// it with memcpy.
extern const signature_impl_t sf_sha0_impl = {
    SG_IMPL_MAGIC1, 20, sizeof(sha0_context), "sha0",
    "sha0: NIST's Secure Hash Algorithm V0 (SHA-0).",
    sha0_initialise, nullptr, sha0_block, sha0_retrieve, sha0_answer,
    nullptr, nullptr, nullptr, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_sha1_impl = {
    SG_IMPL_MAGIC1, 20, sizeof(evp_context), "sha1",
    "sha1: NIST's Secure Hash Algorithm V1 (SHA-1).",
    sha1_initialise, evp_copy, evp_block, evp_retrieve, sha1_answer,
    nullptr, nullptr, evp_finalise, SG_IMPL_MAGIC2,
};
extern const signature_impl_t sf_sha256_impl = {
    SG_IMPL_MAGIC1, 32, sizeof(evp_context), "sha256",
    "sha256: NIST's Secure Hash Algorithm V2 (SHA-256).",
    sha256_initialise, evp_copy, evp_block, evp_retrieve, sha256_answer,
    nullptr, nullptr, evp_finalise, SG_IMPL_MAGIC2,
};
