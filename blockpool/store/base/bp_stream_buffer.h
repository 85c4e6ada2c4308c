// Stream buffers: the memory through which stream data travels between a
// client and the engine (the target of an asynchronous retrieve request),
// either a block of process memory or a region of a named shared-memory
// segment. A buffer has an end (the byte after its last usable byte) and an
// offset at or below the end; the available bytes are those between the two.
// A memory buffer owns its bytes; a shared-memory buffer names its segment
// and maps it on first use.
//
// Invariants: a mapped segment covers the buffer's end and belongs to the
// user of this process (a segment a peer names is untrusted: one that is
// shorter or owned by another user is refused with error 8, never mapped
// for use); a shared-memory buffer detaches its segment when destroyed.
#pragma once

#include <stdint.h>

struct ml_error_stack;
struct ml_shared_memory;
struct rope;

constexpr uint32_t BP_STREAM_BUFFER_MEMORY = 0x7356DDCD;
constexpr uint32_t BP_STREAM_BUFFER_SHARED_MEMORY = 0x43E5D61C;

constexpr uint32_t BP_STREAM_BUFFER_MAGIC1 = 0x81B94C8A;
constexpr uint32_t BP_STREAM_BUFFER_MAGIC2 = 0x8086728D;
constexpr uint32_t BP_STREAM_BUFFER_DEAD1 = 0x7E46B375;
constexpr uint32_t BP_STREAM_BUFFER_DEAD2 = 0x7F798D72;

struct bp_stream_buffer_t {
    uint32_t magic1;
    uint32_t type;
    uint64_t end;
    uint64_t offset;
    uint8_t *memory;            // memory buffers: end bytes
    uint32_t shm_kind;          // shared memory: 1 POSIX, 2 Windows, 3 XSI
    rope *shm_name;             // shared memory: the segment's name
    ml_shared_memory *segment;  // shared memory: once mapped
    uint32_t magic2;
};

// A memory buffer of end bytes (offset 0). NULL when memory runs out.
bp_stream_buffer_t *bp_stream_buffer_create_memory(uint64_t end);
// A shared-memory buffer naming a segment; nothing is mapped yet.
bp_stream_buffer_t *bp_stream_buffer_create_shared_memory(uint32_t kind, const rope *name,
                                                          uint64_t end);
void bp_stream_buffer_check(const bp_stream_buffer_t *buffer);
uint32_t bp_stream_buffer_get_type(const bp_stream_buffer_t *buffer);
uint64_t bp_stream_buffer_get_end(const bp_stream_buffer_t *buffer);
uint64_t bp_stream_buffer_get_available(const bp_stream_buffer_t *buffer);
uint64_t bp_stream_buffer_get_offset(const bp_stream_buffer_t *buffer);
// "Offset exceeds length." (code 8) when offset is past the end.
ml_error_stack *bp_stream_buffer_set_offset(bp_stream_buffer_t *buffer, uint64_t offset);
// Shared memory only ("Buffer type must be shared.").
uint32_t bp_stream_buffer_get_shm_kind(const bp_stream_buffer_t *buffer);
const rope *bp_stream_buffer_get_shm_name(const bp_stream_buffer_t *buffer);
// The buffer's first byte (not the offset's); maps a shared-memory segment
// when needed. A segment smaller than the end or owned by another user is
// error 8 and stays unmapped.
ml_error_stack *bp_stream_buffer_map(bp_stream_buffer_t *buffer, uint8_t **data);
void bp_stream_buffer_destroy(bp_stream_buffer_t *buffer);
