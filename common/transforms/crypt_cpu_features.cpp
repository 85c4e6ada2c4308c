// Processor feature mask from CPUID, settled once, with the test override.
#include "common/transforms/crypt_cpu_features.h"

#include <atomic>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

std::once_flag detect_once;
// Written only inside call_once, so readers that have passed through it need no lock or atomic.
uint32_t detected_mask = 0;
// All ones means no override, since the detected mask is and-ed with it. An override can therefore
// hide features but never add one the processor lacks.
std::atomic<uint32_t> override_mask{~uint32_t{0}};
std::atomic<uint32_t> generation{1};

#if defined(__x86_64__) || defined(__i386__)
// ECX 0 selects XCR0. The instruction faults unless the system has enabled it, so the caller tests
// OSXSAVE first.
uint64_t read_xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (uint64_t{edx} << 32) | eax;
}

uint32_t detect() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 1) return 0;
    __cpuid(1, eax, ebx, ecx, edx);
    uint32_t mask = 0;
    if (edx & (1u << 23)) mask |= CPU_FEATURE_MMX;
    if (edx & (1u << 25)) mask |= CPU_FEATURE_SSE;
    if (edx & (1u << 26)) mask |= CPU_FEATURE_SSE2;
    if (ecx & (1u << 0)) mask |= CPU_FEATURE_SSE3;
    if (ecx & (1u << 9)) mask |= CPU_FEATURE_SSSE3;
    if (ecx & (1u << 19)) mask |= CPU_FEATURE_SSE41;
    if (ecx & (1u << 20)) mask |= CPU_FEATURE_SSE42;
    if (ecx & (1u << 23)) mask |= CPU_FEATURE_POPCNT;
    if (ecx & (1u << 22)) mask |= CPU_FEATURE_MOVBE;
    if (ecx & (1u << 1)) mask |= CPU_FEATURE_PCLMULQDQ;
    // The vector register state must be saved by the operating system.
    bool osxsave = (ecx & (1u << 27)) != 0;
    uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    // Bits 1 and 2 are the SSE and AVX register state. 0xE6 adds bits 5 to 7, the AVX-512 state.
    bool ymm_ok = (xcr0 & 0x6) == 0x6;
    bool zmm_ok = (xcr0 & 0xE6) == 0xE6;
    if (ymm_ok && (ecx & (1u << 28))) mask |= CPU_FEATURE_AVX;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        // This overwrites the leaf 1 registers, so every test on those has to come before it.
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        if (ymm_ok && (mask & CPU_FEATURE_AVX) && (ebx & (1u << 5))) mask |= CPU_FEATURE_AVX2;
        if (zmm_ok && (ebx & (1u << 16))) {
            mask |= CPU_FEATURE_AVX512F;
            if (ebx & (1u << 30)) mask |= CPU_FEATURE_AVX512BW;
        }
    }
    return mask;
}
#else
uint32_t detect() { return 0; }
#endif

}  // namespace

uint32_t crypt_cpu_features_detected() {
    std::call_once(detect_once, [] { detected_mask = detect(); });
    return detected_mask;
}

uint32_t crypt_cpu_features() {
    return crypt_cpu_features_detected() & override_mask.load(std::memory_order_acquire);
}

void crypt_cpu_features_override(uint32_t mask) {
    override_mask.store(mask, std::memory_order_release);
    // Raised after the mask is stored, so a reader that sees the new generation also sees the new
    // mask.
    generation.fetch_add(1, std::memory_order_acq_rel);
}

void crypt_cpu_features_override_clear() { crypt_cpu_features_override(~uint32_t{0}); }

uint32_t crypt_cpu_features_generation() { return generation.load(std::memory_order_acquire); }
