// Frame caches: single frames of one size (a multiple of 16) from any number
// of caller-given areas ("slabs"), each threaded with a free list. A free
// frame's first 8 bytes link to the next free frame of its slab (0 at the
// end); a frame handed out has them set to its slab's first frame minus 1,
// which no link can hold. The current slab is the first slab, in the order
// they were added, that has a free frame, or NULL. No locking.
#pragma once

#include <stdint.h>

struct array;

constexpr uint32_t MEM_CACHE_MAGIC1 = 0x5CE33457;
constexpr uint32_t MEM_CACHE_MAGIC2 = 0xBB3CBEA2;
constexpr uint32_t MEM_CACHE_DEAD1 = 0xA31CCBA8;
constexpr uint32_t MEM_CACHE_DEAD2 = 0x44C3415D;
constexpr uint32_t MEM_CACHE_SLAB_MAGIC1 = 0xBC1DA946;
constexpr uint32_t MEM_CACHE_SLAB_MAGIC2 = 0xEA6D695A;

struct mem_cache_slab {
    uint32_t magic1;
    void *area;           // as given
    uint8_t *first;       // area rounded up to 16
    uint8_t *free_head;
    uint64_t area_bytes;
    uint64_t frame_count;
    uint64_t allocated;
    uint32_t magic2;
};

struct mem_cache {
    uint32_t magic1;
    uint64_t frame_size;
    array *slabs;              // mem_cache_slab records by value
    mem_cache_slab *current;
    uint32_t magic2;
};

mem_cache *mem_cache_create(uint64_t frame_size);
// The cache must hold no slab (remove them with mem_cache_remove_empty_slab).
void mem_cache_destroy(mem_cache *cache);
bool mem_cache_check(const mem_cache *cache);

// Area bytes for n frames: n * frame size + 15.
uint64_t mem_cache_slab_size(const mem_cache *cache, uint64_t n);
void mem_cache_add_slab(mem_cache *cache, void *area, uint64_t bytes);
// Detaches the first slab with no frame in use and answers its area for the
// caller to free; NULL when none.
void *mem_cache_remove_empty_slab(mem_cache *cache);

// NULL when no slab has a free frame.
void *mem_cache_get_frame(mem_cache *cache);
void mem_cache_put_frame(mem_cache *cache, void *frame);
// The next frame in use after frame (the first when NULL), in slab order
// then address order; NULL after the last.
void *mem_cache_next_allocated(const mem_cache *cache, const void *frame);
bool mem_cache_is_frame(const mem_cache *cache, const void *address);

uint64_t mem_cache_slab_bytes(const mem_cache *cache);
uint64_t mem_cache_frame_count(const mem_cache *cache);
uint64_t mem_cache_free_frames(const mem_cache *cache);
uint64_t mem_cache_allocated_frames(const mem_cache *cache);
uint64_t mem_cache_slab_count(const mem_cache *cache);
uint64_t mem_cache_frame_size(const mem_cache *cache);
