// CRC-32 (reflected 0xEDB88320, as zlib's crc32) and CRC-32C (Castagnoli,
// reflected 0x82F63B78): portable slicing-by-4 tables and the processor's
// fast paths (folded carry-less multiplication for CRC-32, the SSE4.2
// instruction for CRC-32C), chosen at one dispatch point each.
//
// Invariants: every path of a CRC gives the same value for the same bytes;
// the update functions take and return the standard CRC value, so pieces
// chain (pass the previous result, 0 to start).
#pragma once

#include <stdint.h>

// Portable table-driven updates; NULL data returns 0.
uint32_t ml_crc32_update(uint32_t crc, const void *data, uint64_t length);
uint32_t ml_crc32c_update(uint32_t crc, const void *data, uint64_t length);
// CRC-32 of piece1 || piece2 from crc1, crc2 and the second length.
uint32_t ml_crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t length2);

// The CRC-32 of a buffer through the crc32 record's current path.
uint32_t sf_crc32_block(const void *data, uint64_t length);
// The crc32c digest of a buffer: the complement of the standard CRC-32C.
uint32_t sf_crc32c_block(const void *data, uint64_t length);

// The update entries the dispatch points currently use (they follow the
// feature mask and its test override).
uint32_t sf_crc32_update(uint32_t crc, const void *data, uint64_t length);
uint32_t sf_crc32c_update(uint32_t crc, const void *data, uint64_t length);
