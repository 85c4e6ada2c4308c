// Frame caches: free lists threaded through caller-given areas.
#include "common/runtime/mem_cache.h"

#include <string.h>

#include "common/containers/array.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Hands out and takes back equal-sized frames from areas the caller supplies, keeping its
// bookkeeping for free frames inside the frames themselves. Adding a slab threads its frames into
// a list; getting a frame pops the head of the current slab's list, and putting one back finds the
// owning slab by address and pushes it there. The current pointer refers to a record inside the
// slabs array, so it is chosen again whenever that array changes. A cache needs a slab before it
// can give out frames, and its slabs should be removed before it is destroyed.
uint64_t read_word(const void *frame) {
    uint64_t w;
    memcpy(&w, frame, sizeof(w));
    return w;
}
void write_word(void *frame, uint64_t w) { memcpy(frame, &w, sizeof(w)); }

bool slab_check(const mem_cache_slab *s) {
    if (s == nullptr) {
        ML_FAIL("Is NULL.");
        return false;
    }
    if (s->magic1 != MEM_CACHE_SLAB_MAGIC1) {
        ML_FAIL("Mag1");
        return false;
    }
    if (s->magic2 != MEM_CACHE_SLAB_MAGIC2) {
        ML_FAIL("Mag2");
        return false;
    }
    if (s->area == nullptr) {
        ML_FAIL("Slab data is NULL.");
        return false;
    }
    return true;
}

uint64_t slab_count(const mem_cache *c) { return array_get_length(c->slabs); }
mem_cache_slab *slab_at(const mem_cache *c, uint64_t i) {
    return static_cast<mem_cache_slab *>(array_get(c->slabs, i));
}

// Leaves out tail bytes too few for a whole frame. A 100-byte area at an address ending in 8 loses
// 8 bytes to rounding, and of the remaining 92 five 16-byte frames cover 80.
uint8_t *frames_end(const mem_cache *c, const mem_cache_slab *s) {
    return s->first + s->frame_count * c->frame_size;
}

// A range test only; mem_cache_is_frame adds the test for a frame boundary.
bool in_frames(const mem_cache *c, const mem_cache_slab *s, const void *address) {
    auto *p = static_cast<const uint8_t *>(address);
    return p >= s->first && p < frames_end(c, s);
}

// Scans from the oldest slab, so earlier slabs are preferred; current stays NULL when all are full
// or there are none.
void choose_current(mem_cache *c) {
    c->current = nullptr;
    for (uint64_t i = 0; i < slab_count(c); ++i) {
        mem_cache_slab *s = slab_at(c, i);
        if (s->allocated < s->frame_count) {
            c->current = s;
            return;
        }
    }
}

bool on_free_list(const mem_cache_slab *s, const void *frame) {
    for (const uint8_t *f = s->free_head; f != nullptr;
         f = reinterpret_cast<const uint8_t *>(read_word(f))) {
        if (f == frame) return true;
    }
    return false;
}

// There is no per-frame flag, so the first word is judged. A link is 0 or points into the same
// slab, so any other value means the frame is in use. A user may have stored 0 or something that
// looks like a link, and then only a walk of the free list can decide.
bool frame_allocated(const mem_cache *c, const mem_cache_slab *s, const uint8_t *frame) {
    uint64_t w = read_word(frame);
    if (w != 0 && !in_frames(c, s, reinterpret_cast<const void *>(w))) return true;
    return !on_free_list(s, frame);
}

}  // namespace

bool mem_cache_check(const mem_cache *cache) {
    if (cache == nullptr) {
        ML_FAIL("Is NULL.");
        return false;
    }
    if (cache->magic1 != MEM_CACHE_MAGIC1) {
        ML_FAIL("MAG1.");
        return false;
    }
    if (cache->magic2 != MEM_CACHE_MAGIC2) {
        ML_FAIL("MAG2.");
        return false;
    }
    if (cache->slabs == nullptr) {
        ML_FAIL("Slabs array is NULL.");
        return false;
    }
    return true;
}

mem_cache *mem_cache_create(uint64_t frame_size) {
    uint64_t rounded = (frame_size + 15) & ~uint64_t{15};
    // Rounding gives multiples of 16 (1 becomes 16, 24 becomes 32), so this catches only 0: a size
    // of 0, or one so large that adding 15 wrapped.
    if (rounded < 8) {
        ML_FAIL("Frame size is too small.");
        return nullptr;
    }
    auto *c = static_cast<mem_cache *>(mb_allocate(sizeof(mem_cache)));
    c->magic1 = MEM_CACHE_MAGIC1;
    c->frame_size = rounded;
    c->slabs = array_create(sizeof(mem_cache_slab));
    c->current = nullptr;
    c->magic2 = MEM_CACHE_MAGIC2;
    return c;
}

void mem_cache_destroy(mem_cache *cache) {
    if (!mem_cache_check(cache)) return;
    if (slab_count(cache) != 0) {
        ML_FAIL("Destroying cache with %lu allocated slab(s).",
                static_cast<unsigned long>(slab_count(cache)));
    }
    // Separate dead values make a destroyed cache differ from a live one and fail the magic check.
    cache->magic1 = MEM_CACHE_DEAD1;
    cache->magic2 = MEM_CACHE_DEAD2;
    array_destroy(cache->slabs);
    mb_free(cache);
}

uint64_t mem_cache_slab_size(const mem_cache *cache, uint64_t n) {
    // The 15 spare bytes cover the worst loss from rounding the area's start up to 16. Two 32-byte
    // frames need 79 bytes.
    return mem_cache_check(cache) ? n * cache->frame_size + 15 : 0;
}

void mem_cache_add_slab(mem_cache *cache, void *area, uint64_t bytes) {
    if (!mem_cache_check(cache)) return;
    // This must come before the area is written to: threading it a second time would overwrite the
    // contents of frames in use.
    for (uint64_t i = 0; i < slab_count(cache); ++i) {
        if (slab_at(cache, i)->area == area) {
            ML_FAIL("Slab already added.");
            return;
        }
    }
    mem_cache_slab s{};
    s.magic1 = MEM_CACHE_SLAB_MAGIC1;
    s.area = area;
    uintptr_t a = reinterpret_cast<uintptr_t>(area);
    uintptr_t first = (a + 15) & ~uintptr_t{15};
    s.first = reinterpret_cast<uint8_t *>(first);
    s.area_bytes = bytes;
    uintptr_t end = a + bytes;
    // The comparison guards the unsigned subtraction. An area of 5 bytes at an address ending in 8
    // ends before its rounded start and counts as 0 frames.
    s.frame_count = end > first ? (end - first) / cache->frame_size : 0;
    s.allocated = 0;
    s.magic2 = MEM_CACHE_SLAB_MAGIC2;
    if (s.frame_count == 0) {
        ML_FAIL("No frames can be stored on this slab.");
        return;
    }
    // Links the frames in address order, so a fresh slab hands them out from the lowest address
    // up.
    for (uint64_t i = 0; i < s.frame_count; ++i) {
        uint8_t *f = s.first + i * cache->frame_size;
        uint8_t *next = i + 1 < s.frame_count ? f + cache->frame_size : nullptr;
        write_word(f, reinterpret_cast<uint64_t>(next));
    }
    s.free_head = s.first;
    array_append(cache->slabs, &s);
    // Appending may move the records that current points into, so it is chosen afresh.
    choose_current(cache);
}

void *mem_cache_remove_empty_slab(mem_cache *cache) {
    if (!mem_cache_check(cache)) return nullptr;
    for (uint64_t i = 0; i < slab_count(cache); ++i) {
        mem_cache_slab *s = slab_at(cache, i);
        if (s->allocated == 0) {
            // Read before array_remove, after which s no longer refers to this slab's record.
            void *area = s->area;
            s->magic1 = 0;
            s->magic2 = 0;
            array_remove(cache->slabs, i);
            choose_current(cache);
            return area;
        }
    }
    return nullptr;
}

void *mem_cache_get_frame(mem_cache *cache) {
    if (!mem_cache_check(cache)) return nullptr;
    mem_cache_slab *s = cache->current;
    // Running out of frames is an ordinary result and raises no assertion.
    if (s == nullptr) return nullptr;
    if (!slab_check(s)) return nullptr;
    uint8_t *frame = s->free_head;
    if (frame == nullptr) {
        ML_FAIL("Current slab does not have free frames.");
        return nullptr;
    }
    // The link has to be read before the mark overwrites the same 8 bytes below.
    s->free_head = reinterpret_cast<uint8_t *>(read_word(frame));
    ++s->allocated;
    // Count and list must agree: once the last frame is taken, the list has to be empty.
    if (s->allocated == s->frame_count && s->free_head != nullptr) ML_FAIL("Pointer invalid.");
    // Links are 0 or addresses from first upward, so first - 1 cannot be mistaken for one. A slab
    // starting at 0x1000 marks its frames with 0xFFF.
    write_word(frame, reinterpret_cast<uint64_t>(s->first) - 1);
    if (s->free_head == nullptr) choose_current(cache);
    return frame;
}

void mem_cache_put_frame(mem_cache *cache, void *frame) {
    if (!mem_cache_check(cache)) return;
    for (uint64_t i = 0; i < slab_count(cache); ++i) {
        mem_cache_slab *s = slab_at(cache, i);
        if (!in_frames(cache, s, frame)) continue;
        // The link replaces the frame's first 8 bytes, so the user's data there is gone. The frame
        // becomes the head and is the next one this slab gives out.
        write_word(frame, reinterpret_cast<uint64_t>(s->free_head));
        s->free_head = static_cast<uint8_t *>(frame);
        --s->allocated;
        // No current slab means that all were full; this slab now has room.
        if (cache->current == nullptr) choose_current(cache);
        return;
    }
    ML_FAIL("Invalid slab frame: %p.", frame);
}

void *mem_cache_next_allocated(const mem_cache *cache, const void *frame) {
    if (!mem_cache_check(cache)) return nullptr;
    uint64_t i = 0;
    const uint8_t *f = nullptr;
    if (frame == nullptr) {
        if (slab_count(cache) == 0) return nullptr;
        f = slab_at(cache, 0)->first;
    } else {
        for (; i < slab_count(cache); ++i) {
            if (in_frames(cache, slab_at(cache, i), frame)) break;
        }
        if (i == slab_count(cache)) {
            ML_FAIL("Invalid slab frame: %p.", frame);
            return nullptr;
        }
        // After a slab's last frame this equals frames_end, so the inner loop does nothing and the
        // search goes on in the next slab.
        f = static_cast<const uint8_t *>(frame) + cache->frame_size;
    }
    for (; i < slab_count(cache); ++i) {
        const mem_cache_slab *s = slab_at(cache, i);
        if (f == nullptr) f = s->first;
        for (; f < frames_end(cache, s); f += cache->frame_size) {
            if (frame_allocated(cache, s, f)) return const_cast<uint8_t *>(f);
        }
        // NULL tells the next round to start at that slab's first frame.
        f = nullptr;
    }
    return nullptr;
}

bool mem_cache_is_frame(const mem_cache *cache, const void *address) {
    if (!mem_cache_check(cache)) return false;
    for (uint64_t i = 0; i < slab_count(cache); ++i) {
        const mem_cache_slab *s = slab_at(cache, i);
        if (in_frames(cache, s, address)) {
            // With 16-byte frames, first + 16 is a frame and first + 8 is not.
            return (static_cast<const uint8_t *>(address) - s->first) % cache->frame_size == 0;
        }
    }
    return false;
}

namespace {
// Adds up one value per slab, chosen by the lambda passed in; a cache that fails its check counts
// as 0.
template <typename F>
uint64_t total(const mem_cache *c, F field) {
    if (!mem_cache_check(c)) return 0;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < slab_count(c); ++i) sum += field(*slab_at(c, i));
    return sum;
}
}  // namespace

uint64_t mem_cache_slab_bytes(const mem_cache *cache) {
    // Sizes as the caller gave them, including bytes lost to rounding and tails.
    return total(cache, [](const mem_cache_slab &s) { return s.area_bytes; });
}
uint64_t mem_cache_frame_count(const mem_cache *cache) {
    return total(cache, [](const mem_cache_slab &s) { return s.frame_count; });
}
uint64_t mem_cache_free_frames(const mem_cache *cache) {
    return total(cache, [](const mem_cache_slab &s) { return s.frame_count - s.allocated; });
}
uint64_t mem_cache_allocated_frames(const mem_cache *cache) {
    return total(cache, [](const mem_cache_slab &s) { return s.allocated; });
}
uint64_t mem_cache_slab_count(const mem_cache *cache) {
    return mem_cache_check(cache) ? slab_count(cache) : 0;
}
uint64_t mem_cache_frame_size(const mem_cache *cache) {
    return mem_cache_check(cache) ? cache->frame_size : 0;
}
