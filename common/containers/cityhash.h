// CityHash64, version 1.1: the 64-bit hash of a byte string that the hash
// tables use. Reads the input little-endian, unaligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

uint64_t cityhash64(const void *data, size_t length);
