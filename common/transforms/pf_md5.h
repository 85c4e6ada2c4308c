// MD5 blocklet parser: content-defined cuts where the MD5 of the 16 bytes
// after the cut, read as a big-endian u64, is 1 modulo the cut divisor.
#pragma once
#include <stdint.h>
uint64_t pf_md5(uint32_t op, void *state, uint64_t a, uint64_t b);
