// Test only: the LZJB compressor as it was before its word-at-a-time
// rework, kept verbatim as the reference that every compressor version must
// match byte for byte (same input, same output), and the decoder as it was
// before its group-at-a-time rework, the reference that every decoder
// version must match on every input (same answer, and on success the same
// bytes); both are the baselines of bench/compress_bench.cpp. Not built into
// any library.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace cf_lzjb_reference {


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

inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Positions hashed ahead of the encoder in one pass (stack, 8 KiB).
constexpr int64_t kHashChunk = 4096;

// The table index of the three bytes at p. In int: b1 - 13 may be
// negative, and only the low ten bits are kept.
inline uint32_t hash3(const uint8_t *p) {
    return static_cast<uint32_t>((p[0] + 13) ^ (p[1] - 13) ^ p[2]) & kOffsetMask;
}

// Hashes of the count positions from p (reads count + 2 bytes). A plain
// loop the compiler turns into vector code.
inline void hash_ahead(const uint8_t *p, uint16_t *hashes, int64_t count) {
    for (int64_t q = 0; q < count; ++q)
        hashes[q] = static_cast<uint16_t>(((p[q] + 13) ^ (p[q + 1] - 13) ^ p[q + 2]) & kOffsetMask);
}

// The item at ip, whose candidate lies offset back at c (valid: offset
// is not 0 and c within the source; otherwise c is ip): a match written as
// two bytes with its copy-map bit set when the first three bytes agree,
// else a literal. ip is at most n - 66 bytes into the source, so every
// read stays within it. Answers the item's length.
inline uint64_t emit(const uint8_t *ip, const uint8_t *c, uint64_t offset, bool valid,
                     uint8_t *&op, unsigned &map, unsigned bit) {
    const uint64_t here = load64(ip);
    uint64_t x = here ^ load64(c);
    if ((x & 0xFFFFFF) == 0 && valid) {
        uint32_t m;
        if (x != 0) {
            m = static_cast<uint32_t>(__builtin_ctzll(x)) >> 3;
        } else {
            m = 8;
            while (m + 8 <= kMatchMax) {
                x = load64(ip + m) ^ load64(c + m);
                if (x != 0) {
                    m += static_cast<uint32_t>(__builtin_ctzll(x)) >> 3;
                    goto matched;
                }
                m += 8;
            }
            while (m < kMatchMax && ip[m] == c[m]) ++m;
        }
    matched:
        map |= 1u << bit;
        op[0] = static_cast<uint8_t>(((m - kMatchMin) << 2) | (offset >> 8));
        op[1] = static_cast<uint8_t>(offset);
        op += 2;
        return m;
    }
    *op++ = static_cast<uint8_t>(here);
    return 1;
}

// One item at pos, whose three bytes hash to hash: looks up and updates the
// table, then emits. kNearStart: pos may be below 1023, so a candidate may
// lie before the source; from 1023 on, every non-zero offset lies within
// it.
template <bool kNearStart>
inline uint64_t item(const uint8_t *base, uint64_t pos, uint32_t hash, uint8_t *&op,
                     uint16_t *table, unsigned &map, unsigned bit) {
    const uint8_t *ip = base + pos;
    uint64_t offset = (pos - table[hash]) & kOffsetMask;
    table[hash] = static_cast<uint16_t>(pos);
    if constexpr (kNearStart) {
        // Outside the source, read ip itself: the test in emit then passes
        // and valid turns it down.
        const bool valid = offset - 1 < pos;
        return pos + emit(ip, ip - (valid ? offset : 0), offset, valid, op, map, bit);
    } else {
        return pos + emit(ip, ip - offset, offset, offset != 0, op, map, bit);
    }
}

inline bool compress(const void *source, uint64_t length, void *destination, uint64_t room,
                      uint64_t *body_length) {
    const uint8_t *const base = static_cast<const uint8_t *>(source);
    uint8_t *const out = static_cast<uint8_t *>(destination);
    uint16_t table[kTableSize];
    memset(table, 0, sizeof table);
    uint16_t hashes[kHashChunk];

    // Positions are kept in 32 bits; no block is that large.
    if (length > 0xFFFFFFFFull) return false;
    const int64_t n = static_cast<int64_t>(length);
    // A new group starts only while the output is below room - 17 (signed:
    // a room below 17 gives up at once).
    const int64_t give_up = static_cast<int64_t>(room) - kGroupReserve;
    // Positions after n - 66 are literals; a whole group of eight items
    // advances at most 8 x 66 bytes, and its items start within 7 x 66.
    const int64_t last_match = n - kMatchMax;
    // hashes[k] is the hash of position hashed_from + k, for positions
    // below hashed_to.
    int64_t hashed_from = 0;
    int64_t hashed_to = 0;
    uint64_t pos = 0;
    uint8_t *op = out;
    while (static_cast<int64_t>(pos) < n) {
        if (op - out >= give_up) return false;
        uint8_t *map_at = op++;
        unsigned map = 0;
        if (static_cast<int64_t>(pos) + 8 * kMatchMax <= last_match) {
            if (static_cast<int64_t>(pos) + 7 * kMatchMax >= hashed_to) {
                hashed_from = pos;
                hashed_to = std::min<int64_t>(pos + kHashChunk, last_match + 1);
                hash_ahead(base + pos, hashes, hashed_to - hashed_from);
                // Ask for the next stretch of the source while this one is
                // encoded.
                const int64_t ahead = std::min<int64_t>(hashed_to + kHashChunk, n);
                for (int64_t q = hashed_to; q < ahead; q += 64) __builtin_prefetch(base + q);
            }
            if (pos >= kOffsetMask) {
                // Most groups of incompressible data are eight literals:
                // update the table for each position until one finds a
                // candidate whose three bytes agree, then write the
                // literals before it in one copy, then that item and the
                // rest of the group one by one.
                const uint16_t *h = hashes + (pos - hashed_from);
                const uint8_t *ip = base + pos;
                unsigned k = 0;
#pragma GCC unroll 8
                for (; k < 8; ++k) {
                    const uint64_t p = pos + k;
                    const uint16_t entry = table[h[k]];
                    table[h[k]] = static_cast<uint16_t>(p);
                    const uint64_t offset = (p - entry) & kOffsetMask;
                    if (((load32(ip + k - offset) ^ load32(ip + k)) & 0xFFFFFF) == 0) {
                        memcpy(op, ip, 8);
                        op += k;
                        pos += k + emit(ip + k, ip + k - offset, offset, offset != 0, op, map, k);
                        break;
                    }
                }
                if (k == 8) {
                    memcpy(op, ip, 8);
                    op += 8;
                    pos += 8;
                }
                for (unsigned bit = k + 1; bit < 8; ++bit)
                    pos = item<false>(base, pos, hashes[pos - hashed_from], op, table, map, bit);
            } else {
#pragma GCC unroll 8
                for (unsigned bit = 0; bit < 8; ++bit)
                    pos = item<true>(base, pos, hashes[pos - hashed_from], op, table, map, bit);
            }
        } else {
            for (unsigned bit = 0; bit < 8 && static_cast<int64_t>(pos) < n; ++bit) {
                if (static_cast<int64_t>(pos) > last_match) *op++ = base[pos++];
                else pos = item<true>(base, pos, hash3(base + pos), op, table, map, bit);
            }
        }
        *map_at = static_cast<uint8_t>(map);
    }
    int64_t d = op - out;
    if (d >= static_cast<int64_t>(room)) return false;
    *body_length = static_cast<uint64_t>(d);
    return true;
}

// The decoder's match copy: m bytes from offset back (1 to 1023, within
// the output). With slack (at least 80 writable bytes at to) it copies whole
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

// Decodes exactly uncompressed_length bytes (the contract of
// cf_lzjb_decompress).
inline bool decompress(const void *body, uint64_t length, void *destination,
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

}  // namespace cf_lzjb_reference
