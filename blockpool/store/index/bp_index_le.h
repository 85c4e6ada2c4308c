// Little-endian field access for the index's stored images (cycles, buckets,
// index_tree.dat, index_cache.dat): every stored integer is read and written
// field by field through these, whatever the host's byte order. Unaligned
// addresses are allowed.
#pragma once

#include <stdint.h>

#include "common/runtime/ml_byte_order.h"

inline uint32_t bp_le_get32(const void *p) { return ml_load_le32(static_cast<const uint8_t *>(p)); }

inline uint64_t bp_le_get64(const void *p) { return ml_load_le64(static_cast<const uint8_t *>(p)); }

inline void bp_le_put32(void *p, uint32_t v) { ml_store_le32(static_cast<uint8_t *>(p), v); }

inline void bp_le_put64(void *p, uint64_t v) { ml_store_le64(static_cast<uint8_t *>(p), v); }
