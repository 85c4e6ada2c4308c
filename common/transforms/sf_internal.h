// Internal declarations shared by the signature function modules: the
// static implementation records the registry table points at, and helpers
// for the answer tables. Not for use outside common/transforms.
#pragma once

#include <stdint.h>

#include "common/transforms/signature.h"

// An answer entry returns this for a test whose result is not fixed (the
// random function): the self-tests skip the comparison.
inline constexpr const char *SG_ANSWER_NONE = "NOTHING";

// Index of a standard test in the answer tables: 0-16 as is, 100 -> 17,
// 101 -> 18; anything else is the fatal "Unknown standard test %lu.".
uint64_t sg_answer_index(uint64_t test);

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
