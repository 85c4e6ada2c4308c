// LZJB encoder and decoder (format in the header).
#include "common/transforms/cf_lzjb.h"

#include <string.h>

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>

#include "common/transforms/crypt_cpu_features.h"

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
// loop the compiler turns into vector code: SSE2 in the baseline form,
// AVX2 (twice the positions per instruction) where the processor feature
// mask allows. Both give the same hashes.
using HashAhead = void (*)(const uint8_t *p, uint16_t *hashes, int64_t count);

void hash_ahead_sse2(const uint8_t *p, uint16_t *hashes, int64_t count) {
    for (int64_t q = 0; q < count; ++q)
        hashes[q] = static_cast<uint16_t>(((p[q] + 13) ^ (p[q + 1] - 13) ^ p[q + 2]) & kOffsetMask);
}

__attribute__((target("avx2"))) void hash_ahead_avx2(const uint8_t *p, uint16_t *hashes,
                                                     int64_t count) {
    for (int64_t q = 0; q < count; ++q)
        hashes[q] = static_cast<uint16_t>(((p[q] + 13) ^ (p[q + 1] - 13) ^ p[q + 2]) & kOffsetMask);
}

// The candidate of the position pos whose table entry is entry, as a
// negative distance: -offset for an offset of 1 to 1023, and -1024 for
// offset 0 (no candidate; whatever lies there is turned down). One OR
// instead of a mask and a negation, and the load address is ip + back.
inline int64_t back_of(uint16_t entry, uint64_t pos) {
    return (static_cast<int64_t>(entry) - static_cast<int64_t>(pos)) | ~int64_t{kOffsetMask};
}
constexpr int64_t kNoCandidate = -1024;

// The item at ip, whose candidate lies offset back at c (valid: offset
// is not 0 and c within the source; otherwise c is any readable byte): a
// match written as two bytes with its copy-map bit set when the first three
// bytes agree, else a literal. ip is at most n - 66 bytes into the source,
// so every read stays within it. A match's first 16 bytes are measured by
// two word compares, without the loop. Answers the item's length.
inline uint64_t emit(const uint8_t *ip, const uint8_t *c, uint64_t offset, bool valid,
                     uint8_t *&op, unsigned &map, unsigned bit) {
    const uint64_t here = load64(ip);
    const uint64_t x = here ^ load64(c);
    if ((x & 0xFFFFFF) == 0 && valid) {
        uint32_t m;
        const uint64_t x8 = load64(ip + 8) ^ load64(c + 8);
        if ((x | x8) != 0) {
            // The top bit keeps ctz defined; the value is then unused.
            constexpr uint64_t kTop = 1ull << 63;
            const uint32_t m0 = static_cast<uint32_t>(__builtin_ctzll(x | kTop)) >> 3;
            const uint32_t m8 = 8 + (static_cast<uint32_t>(__builtin_ctzll(x8 | kTop)) >> 3);
            m = x != 0 ? m0 : m8;
        } else {
            m = 16;
            while (m + 8 <= kMatchMax) {
                const uint64_t y = load64(ip + m) ^ load64(c + m);
                if (y != 0) {
                    m += static_cast<uint32_t>(__builtin_ctzll(y)) >> 3;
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
// lie before the source; from 1023 on, every candidate (and the byte 1024
// back for offset 0) lies within it.
template <bool kNearStart>
inline uint64_t item(const uint8_t *base, uint64_t pos, uint32_t hash, uint8_t *&op,
                     uint16_t *table, unsigned &map, unsigned bit) {
    const uint8_t *ip = base + pos;
    const int64_t back = back_of(table[hash], pos);
    table[hash] = static_cast<uint16_t>(pos);
    const uint64_t offset = static_cast<uint64_t>(-back);
    if constexpr (kNearStart) {
        // Outside the source, read ip itself: the test in emit then passes
        // and valid turns it down.
        const bool valid = back != kNoCandidate && offset <= pos;
        return pos + emit(ip, valid ? ip + back : ip, offset, valid, op, map, bit);
    } else {
        return pos + emit(ip, ip + back, offset, back != kNoCandidate, op, map, bit);
    }
}

}  // namespace

bool cf_lzjb_compress(const void *source, uint64_t length, void *destination, uint64_t room,
                      uint64_t *body_length) {
    const uint8_t *const base = static_cast<const uint8_t *>(source);
    uint8_t *const out = static_cast<uint8_t *>(destination);
    uint16_t table[kTableSize];
    memset(table, 0, sizeof table);
    uint16_t hashes[kHashChunk];
    const HashAhead hash_ahead =
        (crypt_cpu_features() & CPU_FEATURE_AVX2) != 0 ? hash_ahead_avx2 : hash_ahead_sse2;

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
                    const int64_t back = back_of(table[h[k]], p);
                    table[h[k]] = static_cast<uint16_t>(p);
                    if (((load32(ip + k + back) ^ load32(ip + k)) & 0xFFFFFF) == 0) {
                        memcpy(op, ip, 8);
                        op += k;
                        pos += k + emit(ip + k, ip + k + back, static_cast<uint64_t>(-back),
                                        back != kNoCandidate, op, map, k);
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

namespace {

// The decoder. It gives the same answer as the item-by-item reading of the
// format for every input and, on success, the same bytes; on failure the
// output holds whatever was written so far. It never reads outside
// [body, body + length) or writes outside
// [destination, destination + uncompressed_length).
//
// A group whose input and output both have room for the worst case (its
// eight items and the copies' overshoot) is decoded without bounds tests
// per item. In the portable form, literal runs are counted from the copy
// map and copied eight bytes at a time, matches are copied in whole 16-byte
// chunks (or words, or a repeated pattern when the offset is shorter than a
// word), and the only test per match is its offset. The AVX-512 form
// (below) decodes the group's eight items at once. Whatever a copy writes
// past an item is overwritten by the items after it, or lies in the room
// the group asked for. The last groups, near either end, go item by item.
// Both forms give the same results; crypt_cpu_features picks one per call.

// Reads of a fast group: 16 bytes of items, and a literal run's 8-byte load
// from its last item.
constexpr uint64_t kFastIn = 16 + 8;

inline uint64_t broadcast8(uint64_t pattern, uint64_t offset) {
    // The offset bytes of pattern repeated to fill a word: byte j of the
    // result is byte j % offset of pattern (offset 1 to 7).
    pattern &= ~uint64_t{0} >> (64 - 8 * offset);
    for (uint64_t s = offset; s < 8; s *= 2) pattern |= pattern << (8 * s);
    return pattern;
}

// Copies a match of m bytes (3 to 66) from offset back (1 to 1023, within
// the output), writing at most kMatchOver bytes from to: whole 16-byte
// chunks when the offset allows them (two for a match up to 32 bytes, five
// for a longer one, so the common case takes no loop), words for offsets
// of 8 to 15, and a repeated word of the pattern for shorter ones.
constexpr uint64_t kMatchOver = 80;

__attribute__((always_inline)) inline void copy16(uint8_t *to, const uint8_t *from) {
    memcpy(to, from, 16);
}

__attribute__((always_inline)) inline void copy_match_fast(uint8_t *to, uint64_t offset,
                                                           uint64_t m) {
    const uint8_t *from = to - offset;
    if (__builtin_expect(offset >= 16, 1)) {
        // Each chunk reads only bytes written before it.
        copy16(to, from);
        copy16(to + 16, from + 16);
        if (m > 32) {
            copy16(to + 32, from + 32);
            copy16(to + 48, from + 48);
            copy16(to + 64, from + 64);
        }
    } else if (offset >= 8) {
        uint64_t k = 0;
        do {
            memcpy(to + k, from + k, 8);
            k += 8;
        } while (k < m);
    } else {
        // The offset bytes repeat: one word of the pattern, stored every
        // period bytes, the largest multiple of offset within a word.
        const uint64_t word = broadcast8(load64(from), offset);
        const uint64_t period = offset * (8 / offset);
        uint64_t k = 0;
        do {
            memcpy(to + k, &word, 8);
            k += period;
        } while (k < m);
    }
}

// Out room of a fast group, by its copy map: its items advance at most 66
// bytes per match and one per literal, and no copy writes more than
// kMatchOver past where the items before it end (a literal run's copy 8
// bytes, an item's copy in the vector form 16). A group of literals thus
// needs 88 bytes, not the 608 of eight longest matches, so only the last
// few items of an output go one by one.
constexpr std::array<uint16_t, 256> kGroupOut = [] {
    std::array<uint16_t, 256> out{};
    for (unsigned map = 0; map < 256; ++map) {
        const unsigned matches = static_cast<unsigned>(std::popcount(map));
        out[map] = static_cast<uint16_t>(matches * kMatchMax + (8 - matches) + kMatchOver);
    }
    return out;
}();

// Decodes the group at b[i] whose copy map is map, item by item, with every
// bound tested (the last groups of a body or an output). False on bad input.
__attribute__((always_inline)) inline bool group_items(const uint8_t *b, uint64_t length,
                                                       uint64_t &i, uint8_t *out, uint64_t n,
                                                       uint64_t &o, unsigned map) {
    for (unsigned bit = 0; bit < 8 && o < n; ++bit) {
        if ((map >> bit) & 1) {
            if (length - i < 2) return false;
            uint64_t m = (b[i] >> 2) + kMatchMin;
            const uint64_t offset = ((uint64_t{b[i]} << 8) | b[i + 1]) & kOffsetMask;
            i += 2;
            if (offset == 0 || offset > o) return false;
            if (n - o >= kMatchOver) {
                copy_match_fast(out + o, offset, m);
            } else {
                // Clipped at the end of the output, byte by byte.
                if (m > n - o) m = n - o;
                for (uint64_t k = 0; k < m; ++k) out[o + k] = out[o + k - offset];
            }
            o += m;
        } else {
            if (i >= length) return false;
            out[o++] = b[i++];
        }
    }
    return true;
}

// Decodes a group with room (kFastIn bytes of input, kGroupOut[map] of
// output) a run of literals at a time. False on a bad offset.
__attribute__((always_inline)) inline bool group_runs(const uint8_t *b, uint64_t &i, uint8_t *out,
                                                      uint64_t &o, unsigned map) {
    const uint8_t *ip = b + i;
    uint8_t *op = out + o;
    // Bit 8 ends the group: ctz finds it when no match is left.
    unsigned rest = map | 0x100;
    for (;;) {
        const unsigned literals = static_cast<unsigned>(__builtin_ctz(rest));
        memcpy(op, ip, 8);
        op += literals;
        ip += literals;
        rest >>= literals;
        if (rest == 1) break;
        rest >>= 1;
        const uint64_t m = (ip[0] >> 2) + kMatchMin;
        const uint64_t offset = ((uint64_t{ip[0]} << 8) | ip[1]) & kOffsetMask;
        ip += 2;
        // Offset 0 wraps to the largest value and fails too.
        if (__builtin_expect(offset - 1 >= static_cast<uint64_t>(op - out), 0)) return false;
        copy_match_fast(op, offset, m);
        op += m;
    }
    i = static_cast<uint64_t>(ip - b);
    o = static_cast<uint64_t>(op - out);
    return true;
}

bool decode_portable(const uint8_t *b, uint64_t length, uint8_t *out, uint64_t n) {
    uint64_t i = 0;
    uint64_t o = 0;
    while (o < n) {
        if (i >= length) return false;
        const unsigned map = b[i++];
        if (length - i >= kFastIn && n - o >= kGroupOut[map]) {
            if (!group_runs(b, i, out, o, map)) return false;
        } else if (!group_items(b, length, i, out, n, o, map)) {
            return false;
        }
    }
    return true;
}

// The vector form (AVX-512) decodes a group with room without a branch that
// depends on the data in the common case. The copy map alone tells where
// each item starts in the input (kItemAt); one shuffle lines up every
// item's two bytes in a 16-bit lane, from which come all eight lengths (1
// for a literal), places in the output (a prefix sum of the lengths),
// sources (the input byte of a literal, the output offset back for a match)
// and checks at once. Then each item is one 16-byte copy from its source,
// through a shuffle that repeats the offset bytes of a match whose offset
// is shorter than the copy (kPattern). Whatever a copy writes past its item
// is overwritten by the items after it or lies in the room the group asked
// for, as in the portable form. A group with a match longer than 16 bytes
// (a few in a hundred on a tar of system files) goes a run at a time as in
// the portable form, once its checks have passed.

// Reads of a vector group: 16 bytes of items, and a literal's 16-byte copy
// from its item, at most 14 bytes in.
constexpr uint64_t kVectorIn = 14 + 16;

// Byte k of kItemAt[map] is where item k starts among the group's items.
constexpr std::array<uint64_t, 256> kItemAt = [] {
    std::array<uint64_t, 256> at{};
    for (unsigned map = 0; map < 256; ++map) {
        uint64_t where = 0;
        for (unsigned k = 0; k < 8; ++k) {
            at[map] |= where << (8 * k);
            where += 1 + ((map >> k) & 1);
        }
    }
    return at;
}();

// Lane k of kItemBytes[map], a shuffle of the group's items: the indices of
// item k's second byte (low) and first byte (high).
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 256> kItemBytes = [] {
    std::array<std::array<uint8_t, 16>, 256> rows{};
    for (unsigned map = 0; map < 256; ++map)
        for (unsigned k = 0; k < 8; ++k) {
            const uint8_t at = static_cast<uint8_t>(kItemAt[map] >> (8 * k));
            rows[map][2 * k] = static_cast<uint8_t>(at + 1);
            rows[map][2 * k + 1] = at;
        }
    return rows;
}();

// Row p of kPattern (p = 1 to 15) spreads the first p bytes of a chunk
// over all 16 (byte j is byte j % p): the copy of a match whose offset p is
// shorter than the chunk, which repeats the p bytes before it. Row 16 keeps
// the chunk as it is (a literal, or a match from 16 back or more).
alignas(16) constexpr std::array<std::array<uint8_t, 16>, 17> kPattern = [] {
    std::array<std::array<uint8_t, 16>, 17> rows{};
    for (unsigned p = 0; p <= 16; ++p)
        for (unsigned j = 0; j < 16; ++j) rows[p][j] = static_cast<uint8_t>(p == 0 ? j : j % p);
    return rows;
}();

// Every processor with AVX-512 BW also has VL (the 128-bit forms with
// masks) and the SSE levels named here.
#define CF_LZJB_VECTOR_TARGET "avx512f,avx512bw,avx512vl,ssse3,sse4.1,popcnt"

__attribute__((target(CF_LZJB_VECTOR_TARGET))) bool decode_avx512(const uint8_t *b,
                                                                  uint64_t length, uint8_t *out,
                                                                  uint64_t n) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i chunk = _mm_set1_epi16(16);
    const __m128i offset_mask = _mm_set1_epi16(static_cast<int16_t>(kOffsetMask));
    const __m128i length_min = _mm_set1_epi16(kMatchMin);
    alignas(64) uint64_t to[8];
    alignas(64) uint64_t from[8];
    alignas(16) uint16_t pattern[8];
    uint64_t i = 0;
    uint64_t o = 0;
    while (o < n) {
        if (i >= length) return false;
        const unsigned map = b[i++];
        if (length - i >= kVectorIn && n - o >= kGroupOut[map]) {
            if (map == 0) {
                // Eight literals.
                memcpy(out + o, b + i, 8);
                i += 8;
                o += 8;
                continue;
            }
            const uint8_t *ip = b + i;
            uint8_t *op = out + o;
            const __mmask8 match = static_cast<__mmask8>(map);
            const __m128i items = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ip));
            // Lane k: item k's first byte high, its second low.
            const __m128i w = _mm_shuffle_epi8(
                items, _mm_load_si128(reinterpret_cast<const __m128i *>(kItemBytes[map].data())));
            const __m128i offset = _mm_and_si128(w, offset_mask);
            const __m128i m = _mm_add_epi16(_mm_srli_epi16(w, 10), length_min);
            const __m128i len = _mm_mask_mov_epi16(one, match, m);
            __m128i end = _mm_add_epi16(len, _mm_slli_si128(len, 2));
            end = _mm_add_epi16(end, _mm_slli_si128(end, 4));
            end = _mm_add_epi16(end, _mm_slli_si128(end, 8));
            const __m128i begin = _mm_sub_epi16(end, len);
            // A match reaches back at most to the output's start (from 1023
            // on, every offset does), and not offset 0, which wraps to the
            // largest value and fails too.
            const __m128i pos = _mm_add_epi16(
                _mm_set1_epi16(static_cast<int16_t>(std::min<uint64_t>(o, kOffsetMask))), begin);
            if (__builtin_expect(
                    _mm_mask_cmpge_epu16_mask(match, _mm_sub_epi16(offset, one), pos) != 0, 0))
                return false;
            if (__builtin_expect(_mm_mask_cmpgt_epu16_mask(match, m, chunk) != 0, 0)) {
                // A match longer than a chunk: the group a run at a time,
                // which copies it whole.
                if (!group_runs(b, i, out, o, map)) return false;
                continue;
            }
            // The row of kPattern of each item, in bytes: 16 for a literal.
            _mm_store_si128(reinterpret_cast<__m128i *>(pattern),
                            _mm_slli_epi16(_mm_mask_min_epu16(chunk, match, offset, chunk), 4));
            const __m512i dst = _mm512_add_epi64(_mm512_set1_epi64(reinterpret_cast<int64_t>(op)),
                                                 _mm512_cvtepu16_epi64(begin));
            const __m512i literal = _mm512_add_epi64(
                _mm512_set1_epi64(reinterpret_cast<int64_t>(ip)),
                _mm512_cvtepu8_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(kItemAt[map]))));
            const __m512i src =
                _mm512_mask_sub_epi64(literal, match, dst, _mm512_cvtepu16_epi64(offset));
            _mm512_store_si512(to, dst);
            _mm512_store_si512(from, src);
            // In order: an item may copy from the ones before it.
#pragma GCC unroll 8
            for (unsigned k = 0; k < 8; ++k) {
                const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i *>(
                    reinterpret_cast<const uint8_t *>(&kPattern) + pattern[k]));
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from[k]));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(to[k]), _mm_shuffle_epi8(v, row));
            }
            i += 8 + static_cast<uint64_t>(__builtin_popcount(map));
            o += static_cast<uint16_t>(_mm_extract_epi16(end, 7));
        } else if (!group_items(b, length, i, out, n, o, map)) {
            return false;
        }
    }
    return true;
}

bool decode(const uint8_t *b, uint64_t length, uint8_t *out, uint64_t n) {
    if (length >= n) {
        if (n != 0) memcpy(out, b, n);
        return true;
    }
    const uint32_t need = CPU_FEATURE_AVX512F | CPU_FEATURE_AVX512BW | CPU_FEATURE_SSSE3 |
                          CPU_FEATURE_SSE41 | CPU_FEATURE_POPCNT;
    if ((crypt_cpu_features() & need) == need) return decode_avx512(b, length, out, n);
    return decode_portable(b, length, out, n);
}

}  // namespace

bool cf_lzjb_decompress(const void *body, uint64_t length, void *destination,
                        uint64_t uncompressed_length) {
    const uint8_t *b = static_cast<const uint8_t *>(body);
    uint8_t *out = static_cast<uint8_t *>(destination);
    return decode(b, length, out, uncompressed_length);
}

const char *cf_lzjb_name() { return "LZJB"; }
