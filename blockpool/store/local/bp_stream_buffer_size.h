// Sizes of the scratch buffers that move data between a file and a BLOB:
// the memory setting (StoreBufferSize or RetrieveBufferSize) is split, cut
// to a whole number of units (the file's block size) and rounded up to a
// whole number of 2 MiB pages. A result of 0 (the split is below one unit)
// is for the caller to refuse.
#pragma once

#include <stdint.h>

// filter_type: 1 no filter (half the memory), any other (a third).
uint64_t bp_store_stream_buffer_size(uint64_t memory_size, uint64_t unit, uint8_t filter_type);
uint64_t bp_retrieve_stream_buffer_size(uint64_t memory_size, uint64_t unit);
