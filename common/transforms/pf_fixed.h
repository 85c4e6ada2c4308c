// Fixed-length blocklet parser: cuts every `length` bytes (the mean; the
// minimum and maximum read the same and cannot be set).
#pragma once
#include <stdint.h>
uint64_t pf_fixed(uint32_t op, void *state, uint64_t a, uint64_t b);
