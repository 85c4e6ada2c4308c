// Batch MD5: many independent buffers hashed together in SIMD lanes (16 with
// AVX-512, 8 with AVX2, 4 with SSE2, one at a time otherwise), chosen at one
// dispatch point from the processor feature mask.
//
// Invariants: every output equals the serial MD5 of its record; a lane is
// refilled with the next record as soon as its record ends; no path reads a
// byte outside a record's data.
#pragma once

#include <stdint.h>

#include "common/transforms/signature.h"

// The md5 vector entry: each record's output receives the MD5 of its data.
void ml_md5_vector(sg_vector_record *records, uint64_t count);

// The lane counts of the paths: 1 (serial), 4, 8, 16.
uint32_t ml_md5_vector_lanes();
// One path by its lane count, whatever the processor (the caller makes sure
// the processor has it); for tests and benchmarks.
void ml_md5_vector_lanes_run(uint32_t lanes, sg_vector_record *records, uint64_t count);

// The md5 record's check entry: seeded records, batches of 1 to 16 against
// serial MD5; fatal on a difference.
void ml_md5_vector_check();
