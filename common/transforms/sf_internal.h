// Internal declarations shared by the signature function modules: the
// static implementation records the registry table points at, helpers for
// the answer tables, and the block buffering and padding the block digests
// share. Not for use outside common/transforms.
#pragma once

#include <stdint.h>
#include <string.h>

#include "common/transforms/signature.h"

// An answer entry returns this for a test whose result is not fixed (the
// random function): the self-tests skip the comparison.
inline constexpr const char *SG_ANSWER_NONE = "NOTHING";

// Index of a standard test in the answer tables: 0-16 as is, 100 -> 17,
// 101 -> 18; anything else is the fatal "Unknown standard test %lu.".
uint64_t sg_answer_index(uint64_t test);

// Feeds `length` bytes to a digest that works on blocks of `unit` bytes:
// whole blocks go to compress(block) straight from the input while nothing is
// buffered, the rest through `buffer` (which holds fewer than `unit` bytes
// between calls).
template <typename Compress>
inline void sg_feed_blocks(uint8_t *buffer, uint32_t &buffered, uint32_t unit, const uint8_t *p,
                           uint64_t length, Compress &&compress) {
    while (length > 0) {
        if (buffered == 0 && length >= unit) {
            compress(p);
            p += unit;
            length -= unit;
            continue;
        }
        uint64_t take = unit - buffered;
        if (take > length) take = length;
        memcpy(buffer + buffered, p, take);
        buffered += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (buffered == unit) {
            compress(buffer);
            buffered = 0;
        }
    }
}

// The closing padding of the 64-byte-block digests (MD4, MD5, SHA-0): the
// `buffered` bytes of `buffer`, 0x80, zeros, and the eight bytes that
// put_length(last8) writes at the end. Returns the padded length, 64 or 128.
template <typename PutLength>
inline uint32_t sg_md_pad(uint8_t tail[128], const uint8_t *buffer, uint32_t buffered,
                          PutLength &&put_length) {
    uint32_t n = buffered;
    memcpy(tail, buffer, n);
    tail[n++] = 0x80;
    uint32_t total = n <= 56 ? 64 : 128;
    memset(tail + n, 0, total - 8 - n);
    put_length(tail + total - 8);
    return total;
}

extern const signature_impl_t sf_adler_impl;
extern const signature_impl_t sf_collision_impl;
extern const signature_impl_t sf_fle_impl;
extern const signature_impl_t sf_ipc_impl;
extern const signature_impl_t sf_len_impl;
extern const signature_impl_t sf_md2_impl;
extern const signature_impl_t sf_md4_impl;
extern const signature_impl_t sf_md5_impl;
extern const signature_impl_t sf_partial_collision_impl;
extern const signature_impl_t sf_playback_md5_impl;
extern const signature_impl_t sf_random_impl;
extern const signature_impl_t sf_chktq1_impl;
extern const signature_impl_t sf_sha0_impl;
extern const signature_impl_t sf_sha1_impl;
extern const signature_impl_t sf_snefru44_impl;
extern const signature_impl_t sf_snefru48_impl;
extern const signature_impl_t sf_snefru84_impl;
extern const signature_impl_t sf_snefru88_impl;
extern const signature_impl_t sf_sum1_impl;
extern const signature_impl_t sf_sum2_impl;
extern const signature_impl_t sf_sum4_impl;
extern const signature_impl_t sf_sha256_impl;
// The two CRC records have entries settled from the processor features.
const signature_impl_t *sf_crc32_impl_settled();
const signature_impl_t *sf_crc32c_impl_settled();
