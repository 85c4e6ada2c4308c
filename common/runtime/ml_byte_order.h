// Byte order of numbers in byte buffers: unsigned 16-, 32- and 64-bit values
// loaded from and stored to bytes at any alignment, in little- or big-endian
// order. Header only. At run time each is one unaligned load or store (a byte
// swap added where the order differs from the host's); in a constant
// expression the bytes are assembled one by one, with the same result. The
// value in memory is exactly the width named: nothing before or after the
// bytes is read or written.
#pragma once

#include <stdint.h>
#include <string.h>

#include <bit>
#include <type_traits>

namespace ml_byte_order_detail {

template <typename T>
constexpr T swap(T v) {
    if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

template <typename T, bool Big>
constexpr T load(const uint8_t *p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            v = T(v | T(T(p[Big ? i : sizeof(T) - 1 - i]) << (8 * (sizeof(T) - 1 - i))));
        }
        return v;
    }
    T v;
    memcpy(&v, p, sizeof(T));
    return (std::endian::native == std::endian::big) == Big ? v : swap(v);
}

template <typename T, bool Big>
constexpr void store(uint8_t *p, T v) {
    if (std::is_constant_evaluated()) {
        for (unsigned i = 0; i < sizeof(T); ++i) {
            p[Big ? i : sizeof(T) - 1 - i] = uint8_t(v >> (8 * (sizeof(T) - 1 - i)));
        }
        return;
    }
    if ((std::endian::native == std::endian::big) != Big) v = swap(v);
    memcpy(p, &v, sizeof(T));
}

}  // namespace ml_byte_order_detail

constexpr uint16_t ml_load_le16(const uint8_t *p) { return ml_byte_order_detail::load<uint16_t, false>(p); }
constexpr uint32_t ml_load_le32(const uint8_t *p) { return ml_byte_order_detail::load<uint32_t, false>(p); }
constexpr uint64_t ml_load_le64(const uint8_t *p) { return ml_byte_order_detail::load<uint64_t, false>(p); }
constexpr uint16_t ml_load_be16(const uint8_t *p) { return ml_byte_order_detail::load<uint16_t, true>(p); }
constexpr uint32_t ml_load_be32(const uint8_t *p) { return ml_byte_order_detail::load<uint32_t, true>(p); }
constexpr uint64_t ml_load_be64(const uint8_t *p) { return ml_byte_order_detail::load<uint64_t, true>(p); }

constexpr void ml_store_le16(uint8_t *p, uint16_t v) { ml_byte_order_detail::store<uint16_t, false>(p, v); }
constexpr void ml_store_le32(uint8_t *p, uint32_t v) { ml_byte_order_detail::store<uint32_t, false>(p, v); }
constexpr void ml_store_le64(uint8_t *p, uint64_t v) { ml_byte_order_detail::store<uint64_t, false>(p, v); }
constexpr void ml_store_be16(uint8_t *p, uint16_t v) { ml_byte_order_detail::store<uint16_t, true>(p, v); }
constexpr void ml_store_be32(uint8_t *p, uint32_t v) { ml_byte_order_detail::store<uint32_t, true>(p, v); }
constexpr void ml_store_be64(uint8_t *p, uint64_t v) { ml_byte_order_detail::store<uint64_t, true>(p, v); }

// Values of n bytes (0 to 8) whose width is known only at run time.
inline uint64_t ml_load_be_n(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
inline uint64_t ml_load_le_n(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
inline void ml_store_be_n(uint8_t *p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
inline void ml_store_le_n(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i, v >>= 8) p[i] = uint8_t(v);
}
