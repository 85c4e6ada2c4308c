// The compression dispatcher: compression algorithm ids, their names, the
// compress/decompress pair that frames a buffer as a self-describing block
// behind the 32-byte header, and compression sets.
//
// A block is kept compressed only when header plus body is strictly smaller
// than the source (Null excepted); otherwise the source is stored unchanged
// behind a header that records no algorithm. Decompression checks the
// header, the body CRCs and that the method produced exactly the header's
// uncompressed length. Error codes: 1 damaged block, 2 failed decoding of
// an intact body, 3 destination too small, 4 unrecognised header, 5 unknown
// or undecodable algorithm. Misuse (NULL or overlapping buffers, a bad
// version argument, ids 5, 8 and 11 passed to compress) is fatal: callers
// holding a peer's id or version check it first with compress_is_available
// and compress_header_version_valid.
//
// A compression set is a u64 holding id n (1 to 10) as bit n - 1; it travels
// as a u64 big-endian.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct rope;

enum : uint32_t {
    COMPRESS_NONE = 0,
    COMPRESS_RLC = 1,
    COMPRESS_GZIP = 2,
    COMPRESS_BZIP2 = 3,
    COMPRESS_FAST_GZIP = 4,
    COMPRESS_LZ = 5,
    COMPRESS_NULL = 6,
    COMPRESS_LZ_JB = 7,
    COMPRESS_PLAYBACK_LZ = 8,
    COMPRESS_TOOFAST = 9,
    COMPRESS_PLAYBACK_LZ_JB = 10,
    COMPRESS_UNKNOWN = 11,
};

// Frames source as a block in destination; stored_length gets header + body.
ml_error_stack *compress_compress_this(uint32_t algorithm, uint32_t version, const void *source,
                                       uint64_t source_length, void *destination,
                                       uint64_t destination_size, uint64_t *stored_length);
// Restores a block; length gets the uncompressed length.
ml_error_stack *compress_decompress_this(const void *block, uint64_t block_length,
                                         void *destination, uint64_t destination_size,
                                         uint64_t *length);

// Case-insensitive; 11 for a name not in the table.
uint32_t compress_algorithm_from_name(const char *name);
// NULL for 5, 8, 11 and unknown ids.
const char *compress_algorithm_name(uint32_t id);
const char *compress_algorithm_name2(uint32_t id);
// NULL above 11.
const char *compress_algorithm_description(uint32_t id);
bool compress_is_unsupported(uint32_t id);
bool compress_is_available(uint32_t id);
// Fatal "Buffer is NULL." or "Compress and decompress buffers overlap.".
void compress_check_buffers(const void *source, uint64_t source_length, const void *destination,
                            uint64_t destination_size);

// Start and stop of the package (nothing to build): true, and nothing.
bool compress_initialise();
void compress_finalise();

// Sets. add, remove and contains take ids 1 to 10 (0, 11 to 64 and above 64
// are fatal with their own texts).
uint64_t compress_set_available();
uint64_t compress_set_add(uint64_t set, uint32_t id);
uint64_t compress_set_remove(uint64_t set, uint32_t id);
bool compress_set_contains(uint64_t set, uint32_t id);
uint64_t compress_set_union(uint64_t a, uint64_t b);
uint64_t compress_set_minus(uint64_t a, uint64_t b);
// "COMPRESS_NONE" then ",NAME" per set bit; the caller destroys the rope.
rope *compress_set_to_text(uint64_t set);
