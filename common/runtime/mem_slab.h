// Slabs: runs of fixed-size frames handed out first-fit from one area that
// belongs to the caller. A bitmap marks the frames in use (its set bits
// always equal the allocated count) and a hash table remembers, for the
// first frame of every run handed out, the run's length; entries are
// overwritten by later runs that start at the same frame and never removed.
// No locking: owners serialise access (the error stacks and the huge-page
// pool lock around their slabs).
#pragma once

#include <stdint.h>

#include "common/runtime/block.h"

struct ml_bitmap;
struct hash_table;

constexpr uint32_t MEM_SLAB_MAGIC1 = 0x669691F3;
constexpr uint32_t MEM_SLAB_MAGIC2 = 0xCEBE578E;

struct mem_slab {
    uint32_t magic1;
    uint8_t *base;
    uint64_t area_size;
    uint64_t frame_size;
    ml_bitmap *used;
    uint64_t frame_count;
    uint64_t allocated;
    hash_table *runs;       // first frame -> run length in frames
    uint64_t lowest_free;   // every frame below it is in use
    uint32_t magic2;
};

// NULL (after an assertion) for a frame size of 0 or an area that holds no
// frame.
mem_slab *mem_slab_create(void *base, uint64_t area_size, uint64_t frame_size);
mem_slab *mem_slab_create_from_block(const block *area, uint64_t frame_size);
// The area is never freed here; when area is given it receives base and
// size so the caller can free it.
void mem_slab_destroy(mem_slab *slab, block *area);
bool mem_slab_check(const mem_slab *slab, uint32_t strength);

// A run of n contiguous frames, NULL when none is free.
void *mem_slab_allocate_frames(mem_slab *slab, uint64_t n);
// A run of ceil(bytes / frame size) frames.
void *mem_slab_allocate(mem_slab *slab, uint64_t bytes);
// Frees the run that starts at address; answers its frame count.
uint64_t mem_slab_free(mem_slab *slab, void *address);
// The next frame in use after frame (the first when NULL), NULL after the
// last; every frame of a run is visited.
void *mem_slab_next_allocated(const mem_slab *slab, const void *frame);

bool mem_slab_contains(const mem_slab *slab, const void *address);
uint64_t mem_slab_run_bytes(const mem_slab *slab, const void *address);
uint64_t mem_slab_area_size(const mem_slab *slab);
uint64_t mem_slab_frame_size(const mem_slab *slab);
uint64_t mem_slab_frame_count(const mem_slab *slab);
uint64_t mem_slab_free_frames(const mem_slab *slab);
uint64_t mem_slab_allocated_frames(const mem_slab *slab);
