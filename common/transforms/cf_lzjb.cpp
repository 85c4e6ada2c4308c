// LZJB encoder and decoder (format in the header).
#include "common/transforms/cf_lzjb.h"

#include <string.h>

namespace {

constexpr int kMatchMin = 3;
constexpr int kMatchMax = 66;
constexpr uint32_t kOffsetMask = 0x3FF;
constexpr int kTableSize = 1024;
// A group: the copy-map byte and eight two-byte matches.
constexpr int64_t kGroupReserve = 17;

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

}  // namespace

bool cf_lzjb_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                      uint64_t *body_length) {
    const uint8_t *src = static_cast<const uint8_t *>(source);
    uint8_t *dst = static_cast<uint8_t *>(destination);
    uint16_t table[kTableSize];
    memset(table, 0, sizeof table);

    const int64_t n = static_cast<int64_t>(length);
    const int64_t give_up = static_cast<int64_t>(room) - kGroupReserve;
    // Positions after this one are too close to the end for a match.
    const int64_t last_match = n - kMatchMax;
    int64_t s = 0;
    int64_t d = 0;
    int64_t map_at = 0;
    unsigned mask = 0x80;
    while (s < n) {
        mask <<= 1;
        if (mask == 0x100) {
            if (d >= give_up) return false;
            mask = 1;
            map_at = d;
            dst[d++] = 0;
        }
        if (s > last_match) {
            dst[d++] = src[s++];
            continue;
        }
        const uint8_t *p = src + s;
        int hash = ((p[0] + 13) ^ (p[1] - 13) ^ p[2]) & static_cast<int>(kOffsetMask);
        uint16_t *slot = &table[hash];
        uint32_t offset = (static_cast<uint32_t>(s) - *slot) & kOffsetMask;
        *slot = static_cast<uint16_t>(s);
        if (offset != 0 && static_cast<int64_t>(offset) <= s) {
            const uint8_t *c = p - offset;
            if (c[0] == p[0] && c[1] == p[1] && c[2] == p[2]) {
                int m = kMatchMin;
                // Extend eight bytes at a time while whole words agree;
                // s <= n - 66 keeps every read inside the source.
                while (m + 8 <= kMatchMax) {
                    uint64_t x = load64(p + m) ^ load64(c + m);
                    if (x != 0) {
                        m += __builtin_ctzll(x) >> 3;
                        goto matched;
                    }
                    m += 8;
                }
                while (m < kMatchMax && p[m] == c[m]) ++m;
            matched:
                dst[map_at] = static_cast<uint8_t>(dst[map_at] | mask);
                dst[d++] = static_cast<uint8_t>(((m - kMatchMin) << 2) | (offset >> 8));
                dst[d++] = static_cast<uint8_t>(offset);
                s += m;
                continue;
            }
        }
        dst[d++] = src[s++];
    }
    if (d >= static_cast<int64_t>(room)) return false;
    *body_length = static_cast<uint64_t>(d);
    return true;
}

bool cf_lzjb_decompress(const void *body, uint64_t length, void *destination,
                        uint64_t uncompressed_length) {
    const uint8_t *b = static_cast<const uint8_t *>(body);
    uint8_t *out = static_cast<uint8_t *>(destination);
    if (length >= uncompressed_length) {
        if (uncompressed_length != 0) memcpy(out, b, uncompressed_length);
        return true;
    }
    uint64_t i = 0;
    uint64_t o = 0;
    const uint64_t n = uncompressed_length;
    while (o < n) {
        if (i >= length) return false;
        unsigned map = b[i++];
        // Eight literals in a row: one word copy when both sides allow.
        if (map == 0 && length - i >= 8 && n - o >= 8) {
            memcpy(out + o, b + i, 8);
            i += 8;
            o += 8;
            continue;
        }
        for (unsigned bit = 0; bit < 8 && o < n; ++bit) {
            if ((map >> bit) & 1) {
                if (length - i < 2) return false;
                uint64_t m = (b[i] >> 2) + kMatchMin;
                uint64_t offset = ((uint64_t{b[i]} << 8) | b[i + 1]) & kOffsetMask;
                i += 2;
                if (offset == 0 || offset > o) return false;
                if (m > n - o) m = n - o;
                uint8_t *to = out + o;
                const uint8_t *from = to - offset;
                if (offset >= 8 && n - o >= 72) {
                    // Word copies: each reads bytes already written.
                    for (uint64_t k = 0; k < m; k += 8) memcpy(to + k, from + k, 8);
                } else {
                    for (uint64_t k = 0; k < m; ++k) to[k] = from[k];
                }
                o += m;
            } else {
                if (i >= length) return false;
                out[o++] = b[i++];
            }
        }
    }
    return true;
}

const char *cf_lzjb_name() { return "LZJB"; }
