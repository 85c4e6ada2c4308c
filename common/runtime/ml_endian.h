// Byte order: 32- and 64-bit values and arrays of them converted in place
// between host order and big- or little-endian order. The host is
// little-endian; the wire and disk formats of the engine are big-endian.
#pragma once

#include <stdint.h>

bool en_is_big_endian();

void en_nat4_to_be4(uint32_t *value);
void en_be4_to_nat4(uint32_t *value);
void en_nat8_to_be8(uint64_t *value);
void en_be8_to_nat8(uint64_t *value);
void en_nat4_to_le4(uint32_t *value);
void en_le4_to_nat4(uint32_t *value);
void en_nat8_to_le8(uint64_t *value);
void en_le8_to_nat8(uint64_t *value);

// length in bytes: a multiple of 4 (or 8).
void en_array_nat4_to_be4(void *address, uint64_t length);
void en_array_be4_to_nat4(void *address, uint64_t length);
void en_array_nat8_to_be8(void *address, uint64_t length);
void en_array_be8_to_nat8(void *address, uint64_t length);
