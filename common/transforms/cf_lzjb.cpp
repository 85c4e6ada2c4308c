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

namespace {

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// One item at ip (at most n - 66, so every read below stays in the source):
// a match written as two bytes with its copy-map bit set, or a literal.
// Answers the new input position.
inline const uint8_t *item(const uint8_t *base, const uint8_t *ip, uint8_t *&op,
                           uint16_t *table, unsigned &map, unsigned bit) {
    uint32_t w = load32(ip);
    // ((b0 + 13) ^ (b1 - 13) ^ b2) & 0x3FF: the low ten bits are the same
    // in unsigned arithmetic as in int.
    uint32_t hash = ((w & 0xFF) + 13) ^ (((w >> 8) & 0xFF) - 13) ^ ((w >> 16) & 0xFF);
    hash &= kOffsetMask;
    uint32_t pos = static_cast<uint32_t>(ip - base);
    uint32_t offset = (pos - table[hash]) & kOffsetMask;
    table[hash] = static_cast<uint16_t>(pos);
    // A candidate lies 1 to pos bytes back; otherwise read ip itself and
    // spoil the comparison, so one branch decides.
    const bool valid = offset - 1 < pos;
    const uint8_t *c = ip - (valid ? offset : 0);
    if ((((load32(c) ^ w) & 0xFFFFFF) | !valid) == 0) {
        int m = kMatchMin;
        while (m + 8 <= kMatchMax) {
            uint64_t x = load64(ip + m) ^ load64(c + m);
            if (x != 0) {
                m += __builtin_ctzll(x) >> 3;
                goto matched;
            }
            m += 8;
        }
        while (m < kMatchMax && ip[m] == c[m]) ++m;
    matched:
        map |= 1u << bit;
        op[0] = static_cast<uint8_t>(((m - kMatchMin) << 2) | (offset >> 8));
        op[1] = static_cast<uint8_t>(offset);
        op += 2;
        return ip + m;
    }
    *op++ = *ip;
    return ip + 1;
}

}  // namespace

bool cf_lzjb_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                      uint64_t *body_length) {
    const uint8_t *const base = static_cast<const uint8_t *>(source);
    uint8_t *const out = static_cast<uint8_t *>(destination);
    uint16_t table[kTableSize];
    memset(table, 0, sizeof table);

    // Positions are kept in 32 bits; no block is that large.
    if (length > 0xFFFFFFFFull) return false;
    const int64_t n = static_cast<int64_t>(length);
    // A new group starts only while the output is below room - 17 (signed:
    // a room below 17 gives up at once).
    const int64_t give_up = static_cast<int64_t>(room) - kGroupReserve;
    // Positions after n - 66 are literals; a whole group of eight items
    // advances at most 8 x 66 bytes.
    const int64_t last_match = n - kMatchMax;
    const uint8_t *ip = base;
    const uint8_t *const end = base + n;
    uint8_t *op = out;
    while (ip < end) {
        if (op - out >= give_up) return false;
        uint8_t *map_at = op++;
        unsigned map = 0;
        if ((ip - base) + 8 * kMatchMax <= last_match) {
#pragma GCC unroll 8
            for (unsigned bit = 0; bit < 8; ++bit) ip = item(base, ip, op, table, map, bit);
        } else {
            for (unsigned bit = 0; bit < 8 && ip < end; ++bit) {
                if (ip - base > last_match) *op++ = *ip++;
                else ip = item(base, ip, op, table, map, bit);
            }
        }
        *map_at = static_cast<uint8_t>(map);
    }
    int64_t d = op - out;
    if (d >= static_cast<int64_t>(room)) return false;
    *body_length = static_cast<uint64_t>(d);
    return true;
}

namespace {

// Copies a match of m bytes from offset back (1 to 1023, within the
// output). With slack (at least 80 writable bytes at to) it copies whole
// words, which may write up to 7 bytes past m that later items overwrite:
// at distance offset when that is 8 or more, else after the first P bytes
// at distance P, the smallest multiple of offset of 8 or more, over which
// the match repeats itself.
inline void copy_match(uint8_t *to, uint64_t offset, uint64_t m, bool slack) {
    const uint8_t *from = to - offset;
    if (!slack) {
        for (uint64_t k = 0; k < m; ++k) to[k] = from[k];
    } else if (offset >= 8) {
        for (uint64_t k = 0; k < m; k += 8) memcpy(to + k, from + k, 8);
    } else if (offset == 1) {
        memset(to, from[0], m);
    } else {
        uint64_t period = offset * ((8 + offset - 1) / offset);
        uint64_t k = 0;
        for (; k < period && k < m; ++k) to[k] = from[k];
        for (; k < m; k += 8) memcpy(to + k, to + k - period, 8);
    }
}

}  // namespace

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
    // A group reads at most 16 bytes after its copy map and writes at most
    // 8 x 66 bytes (plus 7 of word-copy overshoot).
    constexpr uint64_t kGroupIn = 16;
    constexpr uint64_t kGroupOut = 8 * kMatchMax + 16;
    while (o < n) {
        if (i >= length) return false;
        unsigned map = b[i++];
        if (length - i >= kGroupIn && n - o >= kGroupOut) {
            if (map == 0) {
                memcpy(out + o, b + i, 8);
                i += 8;
                o += 8;
                continue;
            }
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((map >> bit) & 1) {
                    uint64_t m = (b[i] >> 2) + kMatchMin;
                    uint64_t offset = ((uint64_t{b[i]} << 8) | b[i + 1]) & kOffsetMask;
                    i += 2;
                    if (offset == 0 || offset > o) return false;
                    copy_match(out + o, offset, m, true);
                    o += m;
                } else {
                    out[o++] = b[i++];
                }
            }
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
                copy_match(out + o, offset, m, n - o >= 80);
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
