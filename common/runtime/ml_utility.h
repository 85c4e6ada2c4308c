// One-line utilities of the runtime.
#pragma once

#include <stdint.h>

// Three-way comparison of two u64 values given by address, for sorting.
int ml_compare_u64(const void *a, const void *b);
// A packed 32-bit version number is valid when bit 31 is clear.
bool version_is_valid(uint32_t version);
