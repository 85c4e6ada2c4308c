// Processor feature mask: one u32 of feature bits read from CPUID once per
// process, which every vector dispatch point consults (CRCs, batch MD5,
// compression kernels, chunkers).
//
// Invariants: the detected mask is settled exactly once (thread-safe) and
// never changes. The AVX, AVX2 and AVX-512 bits are set only when the
// operating system saves the matching register state (OSXSAVE and XGETBV),
// so a set bit always means the instructions can run. Tests may narrow the
// effective mask with crypt_cpu_features_override(); each override bumps a
// generation number so that dispatch points that cache a choice settle again.
#pragma once

#include <stdint.h>

enum : uint32_t {
    CPU_FEATURE_MMX = 0x1,
    CPU_FEATURE_SSE = 0x2,
    CPU_FEATURE_SSE2 = 0x4,
    CPU_FEATURE_SSE3 = 0x8,
    CPU_FEATURE_SSSE3 = 0x10,
    CPU_FEATURE_SSE41 = 0x20,
    CPU_FEATURE_SSE42 = 0x40,
    CPU_FEATURE_POPCNT = 0x80,
    CPU_FEATURE_MOVBE = 0x100,
    CPU_FEATURE_AVX = 0x200,
    CPU_FEATURE_AVX2 = 0x400,
    CPU_FEATURE_PCLMULQDQ = 0x800,
    CPU_FEATURE_AVX512F = 0x1000,
    CPU_FEATURE_AVX512BW = 0x2000,
};

// The effective mask: the detected features, narrowed by an override.
uint32_t crypt_cpu_features();
// The features of this processor and operating system, never narrowed.
uint32_t crypt_cpu_features_detected();

// Test hook: from now on the effective mask is detected & mask (features the
// processor lacks cannot be forced on). Not meant to race with running
// kernels; each call bumps the generation.
void crypt_cpu_features_override(uint32_t mask);
// Back to the detected mask (also bumps the generation).
void crypt_cpu_features_override_clear();
// Changes whenever the effective mask may have changed; a dispatch point that
// caches its choice compares it with the generation it settled under.
uint32_t crypt_cpu_features_generation();
