// CityHash64 (version 1.1), written from the published algorithm: inputs of
// up to 16, 32 and 64 bytes have their own mixes; longer inputs keep 56
// bytes of state over 64-byte chunks after hashing the last 64 bytes first.
#include "common/containers/cityhash.h"
#include "common/runtime/ml_byte_order.h"

#include <string.h>

namespace {

// Reduces a byte string to 64 bits, with no seed and nothing kept between calls. cityhash64 picks
// a path by length, and the short paths and the final step all end in hash16 or a similar multiply
// and shift mix. Arithmetic wraps modulo 2^64 by design. Changing a constant, a rotation or the
// order of the steps changes the hash values, so anything relying on existing values would no
// longer match.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ull;
constexpr uint64_t k1 = 0xb492b66fbe98f273ull;
constexpr uint64_t k2 = 0x9ae16a3b2f90404full;

// A shift of 0 is handled apart because v << 64 would be undefined.
uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }

uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

// Multiplication carries only towards higher bits, so each shift by 47 feeds the high bits back
// into the low ones.
uint64_t hash16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

uint64_t hash16(uint64_t u, uint64_t v) { return hash16(u, v, 0x9ddfea08eb382d69ull); }

uint64_t hash0to16(const uint8_t *s, size_t len) {
    if (len >= 8) {
        // k2 is odd and len * 2 even, so the multiplier stays odd and multiplying by it loses no
        // information.
        uint64_t mul = k2 + len * 2;
        uint64_t a = ml_load_le64(s) + k2;
        // The two loads overlap below 16 bytes, which covers every length without a tail loop: for
        // len = 11 they read bytes 0 to 7 and 3 to 10.
        uint64_t b = ml_load_le64(s + len - 8);
        uint64_t c = rotate(b, 37) * mul + a;
        uint64_t d = (rotate(a, 25) + b) * mul;
        return hash16(c, d, mul);
    }
    if (len >= 4) {
        uint64_t mul = k2 + len * 2;
        uint64_t a = ml_load_le32(s);
        return hash16(len + (a << 3), ml_load_le32(s + len - 4), mul);
    }
    if (len > 0) {
        // Covers lengths 1 to 3 without branching: length 1 uses s[0] three times, and length 2
        // uses s[0], s[1], s[1].
        uint32_t a = s[0], b = s[len >> 1], c = s[len - 1];
        uint32_t y = a + (b << 8);
        uint32_t z = static_cast<uint32_t>(len) + (c << 2);
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    // Empty input returns here without reading s.
    return k2;
}

uint64_t hash17to32(const uint8_t *s, size_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = ml_load_le64(s) * k1;
    uint64_t b = ml_load_le64(s + 8);
    uint64_t c = ml_load_le64(s + len - 8) * mul;
    // With the words at 0 and 8 this covers 17 to 32 bytes; for len = 17 the last two loads start
    // at 9 and 1.
    uint64_t d = ml_load_le64(s + len - 16) * k2;
    return hash16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

struct Pair {
    uint64_t first, second;
};

// Folds four words into the two seeds with additions and rotations alone.
Pair weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
    a += w;
    b = rotate(b + a + z, 21);
    uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return Pair{a + z, b + c};
}

Pair weak32(const uint8_t *s, uint64_t a, uint64_t b) {
    return weak32(ml_load_le64(s), ml_load_le64(s + 8), ml_load_le64(s + 16), ml_load_le64(s + 24), a, b);
}

uint64_t hash33to64(const uint8_t *s, size_t len) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = ml_load_le64(s) * k2;
    uint64_t b = ml_load_le64(s + 8);
    uint64_t c = ml_load_le64(s + len - 24);
    // The last 32 bytes are read as well as the first 32, overlapping when len is below 64.
    uint64_t d = ml_load_le64(s + len - 32);
    uint64_t e = ml_load_le64(s + 16) * k2;
    uint64_t f = ml_load_le64(s + 24) * 9;
    uint64_t g = ml_load_le64(s + len - 8);
    uint64_t h = ml_load_le64(s + len - 16) * mul;
    uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    uint64_t v = ((a + g) ^ d) + f + 1;
    // Swapping the bytes brings the well mixed high bits down, where the next multiplication can
    // spread them again.
    uint64_t w = __builtin_bswap64((u + v) * mul) + h;
    uint64_t x = rotate(e + f, 42) + c;
    uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    uint64_t z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

}  // namespace

uint64_t cityhash64(const void *data, size_t len) {
    const auto *s = static_cast<const uint8_t *>(data);
    if (len <= 16) return hash0to16(s, len);
    if (len <= 32) return hash17to32(s, len);
    if (len <= 64) return hash33to64(s, len);

    uint64_t x = ml_load_le64(s + len - 40);
    uint64_t y = ml_load_le64(s + len - 16) + ml_load_le64(s + len - 56);
    uint64_t z = hash16(ml_load_le64(s + len - 48) + len, ml_load_le64(s + len - 24));
    // len is still the full length here and serves as a seed, so this must come before it is
    // rounded.
    Pair v = weak32(s + len - 64, len, z);
    Pair w = weak32(s + len - 32, y + k1, x);
    x = x * k1 + ml_load_le64(s);

    // Rounds down to a multiple of 64 below len: 65 and 128 give 64, 129 gives 128. The bytes left
    // over were already hashed with the last 64.
    len = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = rotate(x + y + v.first + ml_load_le64(s + 8), 37) * k1;
        y = rotate(y + v.second + ml_load_le64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + ml_load_le64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // v must be updated before w, since it uses the previous w.first.
        v = weak32(s, v.second * k1, x + w.first);
        w = weak32(s + 32, z + w.second, y + ml_load_le64(s + 16));
        uint64_t t = z;
        z = x;
        x = t;
        s += 64;
        len -= 64;
    } while (len != 0);
    return hash16(hash16(v.first, w.first) + shift_mix(y) * k1 + z, hash16(v.second, w.second) + x);
}
