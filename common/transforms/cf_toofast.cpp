// Toofast predictor: one portable kernel, eight bytes (one flag byte) per
// step. Every body it writes is the one the format fixes, so any decoder of
// the format reads it.
#include "common/transforms/cf_toofast.h"

#include <string.h>

#include "common/runtime/ml_assertion.h"

namespace {

constexpr uint32_t kTableSize = 32768;

struct Model {
    uint8_t table[kTableSize];
    uint32_t context = 0;
    Model() { memset(table, 0, sizeof table); }
};

// One byte through the model: the prediction for ctx is learnt as x, x is
// written at *lit and kept there only on a miss, and the context moves on.
// Answers 1 on a miss.
inline unsigned predict(Model &m, uint32_t &ctx, uint8_t x, uint8_t *&lit) {
    uint8_t guess = m.table[ctx];
    m.table[ctx] = x;
    unsigned miss = x != guess;
    *lit = x;
    lit += miss;
    ctx = ((ctx & 0x7F) << 8) | x;
    return miss;
}

}  // namespace

uint64_t cf_toofast_bound(uint64_t length) { return length + (length + 7) / 8; }

bool cf_toofast_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                         uint64_t *body_length) {
    const uint8_t *s = static_cast<const uint8_t *>(source);
    uint8_t *d = static_cast<uint8_t *>(destination);
    const uint64_t flag_bytes = (length + 7) / 8;
    if (room < flag_bytes) return false;
    Model m;
    uint32_t ctx = 0;
    uint8_t *lit = d + flag_bytes;
    uint8_t *const end = d + room;
    uint64_t i = 0;
    uint64_t f = 0;
    // Whole groups of eight while eight literals surely fit.
    while (length - i >= 8 && end - lit >= 8) {
        unsigned flags = 0;
        for (unsigned k = 0; k < 8; ++k) flags |= predict(m, ctx, s[i + k], lit) << k;
        d[f++] = static_cast<uint8_t>(flags);
        i += 8;
    }
    // The rest one byte at a time, checking the room before each byte.
    unsigned flags = 0;
    unsigned k = 0;
    while (i < length) {
        if (lit >= end) return false;
        flags |= predict(m, ctx, s[i++], lit) << k;
        if (++k == 8) {
            d[f++] = static_cast<uint8_t>(flags);
            flags = 0;
            k = 0;
        }
    }
    if (k != 0) d[f++] = static_cast<uint8_t>(flags);
    uint64_t body = static_cast<uint64_t>(lit - d);
    if (body > room) {
        ML_FAIL("Overflowed output buffer.");
        return false;
    }
    *body_length = body;
    return true;
}

bool cf_toofast_decompress(const void *body, uint64_t length, void *destination,
                           uint64_t uncompressed_length) {
    const uint8_t *b = static_cast<const uint8_t *>(body);
    uint8_t *out = static_cast<uint8_t *>(destination);
    const uint64_t flag_bytes = (uncompressed_length + 7) / 8;
    if (length < flag_bytes) return false;
    Model m;
    uint32_t ctx = 0;
    const uint8_t *lit = b + flag_bytes;
    const uint8_t *const end = b + length;
    for (uint64_t i = 0; i < uncompressed_length; ++i) {
        uint8_t x;
        if ((b[i / 8] >> (i % 8)) & 1) {
            if (lit >= end) return false;
            x = *lit++;
        } else {
            x = m.table[ctx];
        }
        m.table[ctx] = x;
        out[i] = x;
        ctx = ((ctx & 0x7F) << 8) | x;
    }
    return true;
}

const char *cf_toofast_name() { return "Toofast"; }
