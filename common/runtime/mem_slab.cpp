// Slabs: first-fit runs of frames over a caller's area, a used-frame bitmap
// and a table of run lengths keyed by a run's first frame.
#include "common/runtime/mem_slab.h"

#include "common/containers/hash_table.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/containers/ml_bitmap.h"

namespace {

// Gives out contiguous runs of frames by searching a bitmap for the lowest gap that is long
// enough. Allocation sets the run's bits, adds to the allocated count and stores the run's length
// under its first frame index; freeing looks that length up to know how many bits to clear.
// Addresses and indexes convert through base and frame_size. lowest_free saves searching the full
// frames at the front, so both allocation and freeing have to keep it true.
bool in_area(const mem_slab *s, const void *address) {
    auto *p = static_cast<const uint8_t *>(address);
    return p >= s->base && p < s->base + s->area_size;
}

}  // namespace

bool mem_slab_check(const mem_slab *slab, uint32_t strength) {
    if (slab == nullptr) {
        ML_FAIL("Is NULL.");
        return false;
    }
    if (slab->magic1 != MEM_SLAB_MAGIC1) {
        ML_FAIL("MAG1.");
        return false;
    }
    if (slab->magic2 != MEM_SLAB_MAGIC2) {
        ML_FAIL("MAG2.");
        return false;
    }
    // The quick form looks at the magics alone. Any other strength also counts the bitmap's set
    // bits, which costs more as the slab grows.
    if (strength == ML_CHECK_QUICK) return true;
    uint64_t set = ml_bitmap_count_set(slab->used);
    if (set != slab->allocated) {
        ML_FAIL("Allocated frame count is wrong: %lu vs. %lu.", static_cast<unsigned long>(set),
                static_cast<unsigned long>(slab->allocated));
        return false;
    }
    return true;
}

mem_slab *mem_slab_create(void *base, uint64_t area_size, uint64_t frame_size) {
    if (frame_size == 0) {
        ML_FAIL("Frame size 0.");
        return nullptr;
    }
    uint64_t count = area_size / frame_size;
    // The division drops a tail too short for a frame. The all-ones count arises only from an area
    // size of all ones with 1-byte frames; refusing it keeps that value from being a frame index.
    if (count == 0 || count == ~uint64_t{0}) {
        ML_FAIL("Frame count invalid.");
        return nullptr;
    }
    auto *s = static_cast<mem_slab *>(mb_allocate(sizeof(mem_slab)));
    s->magic1 = MEM_SLAB_MAGIC1;
    s->base = static_cast<uint8_t *>(base);
    s->area_size = area_size;
    s->frame_size = frame_size;
    s->used = ml_bitmap_create(count);
    s->frame_count = count;
    s->allocated = 0;
    // Keys are frame indexes and a repeated start overwrites its entry, so there can be no more
    // than count entries.
    s->runs = hash_table_create(HASH_TABLE_LINEAR, count, sizeof(uint64_t), sizeof(uint64_t));
    s->lowest_free = 0;
    s->magic2 = MEM_SLAB_MAGIC2;
    mem_slab_check(s, ML_CHECK_THOROUGH);
    return s;
}

mem_slab *mem_slab_create_from_block(const block *area, uint64_t frame_size) {
    return mem_slab_create(area->blk_adr, area->length, frame_size);
}

void mem_slab_destroy(mem_slab *slab, block *area) {
    if (!mem_slab_check(slab, ML_CHECK_THOROUGH)) return;
    if (slab->allocated != 0) {
        ML_FAIL("Destroying slab with %lu allocated frame(s).",
                static_cast<unsigned long>(slab->allocated));
    }
    // Filled in before the slab is freed, as base and size are kept nowhere else here.
    if (area != nullptr) {
        area->blk_adr = slab->base;
        area->length = slab->area_size;
    }
    ml_bitmap_destroy(slab->used);
    hash_table_destroy(slab->runs);
    slab->magic1 = 0;
    slab->magic2 = 0;
    mb_free(slab);
}

void *mem_slab_allocate_frames(mem_slab *slab, uint64_t n) {
    if (!mem_slab_check(slab, ML_CHECK_QUICK)) return nullptr;
    // A request for 0 frames, or for more than are free in total, answers NULL without an
    // assertion or a search.
    if (n == 0 || n > slab->frame_count - slab->allocated) return nullptr;
    if (slab->lowest_free >= slab->frame_count) return nullptr;
    uint64_t first = 0;
    // Every frame below lowest_free is in use, so the first fit from frame
    // 0 is the first fit from there.
    uint64_t span = slab->frame_count - slab->lowest_free;
    if (!ml_bitmap_find_in_range(slab->used, false, slab->lowest_free, span, &first)) {
        slab->lowest_free = slab->frame_count;
        return nullptr;
    }
    // Holds even if the request fails below, since the frames skipped here were all found in use.
    slab->lowest_free = first;
    uint64_t start = 0;
    bool found = false;
    uint64_t from = first;
    // Takes the next clear frame and looks for a used one among the n frames from there. If there
    // is one, every start up to it would also include it, so the search resumes just behind it.
    // With 0-2 and 5-6 of 10 frames in use and n = 3, it tries 3, meets 5, resumes at 6 and
    // settles on 7.
    while (from + n <= slab->frame_count) {
        uint64_t clear = 0;
        if (!ml_bitmap_find_in_range(slab->used, false, from, slab->frame_count - from, &clear)) {
            break;
        }
        if (clear + n > slab->frame_count) break;
        uint64_t taken = 0;
        if (!ml_bitmap_find_in_range(slab->used, true, clear, n, &taken)) {
            start = clear;
            found = true;
            break;
        }
        from = taken + 1;
    }
    if (!found) return nullptr;
    ml_bitmap_set_range(slab->used, start, n);
    slab->allocated += n;
    hash_table_put(slab->runs, &start, &n);
    // Only a run that starts at lowest_free closes that gap. A run placed at 7 while 3 is clear
    // leaves it at 3; one frame then taken at 3 moves it to 4.
    if (start == slab->lowest_free) slab->lowest_free = start + n;
    return slab->base + start * slab->frame_size;
}

void *mem_slab_allocate(mem_slab *slab, uint64_t bytes) {
    if (!mem_slab_check(slab, ML_CHECK_QUICK)) return nullptr;
    // Rounds up without adding to bytes first, which could overflow. With 64-byte frames, 65 bytes
    // take 2 frames; 0 bytes give 0 frames and so NULL.
    uint64_t n = bytes / slab->frame_size + (bytes % slab->frame_size != 0 ? 1 : 0);
    return mem_slab_allocate_frames(slab, n);
}

uint64_t mem_slab_free(mem_slab *slab, void *address) {
    if (!mem_slab_check(slab, ML_CHECK_QUICK)) return 0;
    if (!in_area(slab, address)) {
        ML_FAIL("Invalid slab frame: %p.", address);
        return 0;
    }
    uint64_t index = static_cast<uint64_t>(static_cast<uint8_t *>(address) - slab->base) /
                     slab->frame_size;
    // Only the first frame of a run is a key, so the second frame of a new slab's first run is not
    // found.
    auto *length = static_cast<uint64_t *>(hash_table_find(slab->runs, &index));
    if (length == nullptr) {
        ML_FAIL("Frame not found.");
        return 0;
    }
    uint64_t n = *length;
    uint64_t clear = 0;
    // Entries outlive their runs, so finding a length does not show that the run is still in use.
    // A clear frame in the range stops the free, and the bounds test keeps the bitmap search
    // inside the slab.
    if (index + n > slab->frame_count ||
        ml_bitmap_find_in_range(slab->used, false, index, n, &clear)) {
        ML_FAIL("Frame not allocated.");
        return 0;
    }
    ml_bitmap_clear_range(slab->used, index, n);
    slab->allocated -= n;
    // Freed frames below the mark would otherwise never be searched again.
    if (index < slab->lowest_free) slab->lowest_free = index;
    return n;
}

void *mem_slab_next_allocated(const mem_slab *slab, const void *frame) {
    if (!mem_slab_check(slab, ML_CHECK_QUICK)) return nullptr;
    uint64_t from = 0;
    if (frame != nullptr) {
        if (!in_area(slab, frame)) {
            ML_FAIL("Invalid slab frame: %p.", frame);
            return nullptr;
        }
        // Starts one frame further on, not one run, which is why each frame of a run is visited.
        from = static_cast<uint64_t>(static_cast<const uint8_t *>(frame) - slab->base) /
                   slab->frame_size +
               1;
    }
    if (from >= slab->frame_count) return nullptr;
    uint64_t found = 0;
    if (!ml_bitmap_find_in_range(slab->used, true, from, slab->frame_count - from, &found)) {
        return nullptr;
    }
    if (found == ~uint64_t{0}) {
        ML_FAIL("Invalid frame found.");
        return nullptr;
    }
    return slab->base + found * slab->frame_size;
}

bool mem_slab_contains(const mem_slab *slab, const void *address) {
    // Tests the whole area, including a tail behind the last frame, and says nothing about whether
    // the address is in use.
    return mem_slab_check(slab, ML_CHECK_QUICK) && in_area(slab, address);
}

uint64_t mem_slab_run_bytes(const mem_slab *slab, const void *address) {
    if (!mem_slab_check(slab, ML_CHECK_QUICK)) return 0;
    if (!in_area(slab, address)) {
        ML_FAIL("Invalid slab frame: %p.", address);
        return 0;
    }
    uint64_t index = static_cast<uint64_t>(static_cast<const uint8_t *>(address) - slab->base) /
                     slab->frame_size;
    // The bitmap is not consulted here, so the address must belong to the first frame of a run
    // still in use.
    auto *length = static_cast<const uint64_t *>(hash_table_find(slab->runs, &index));
    if (length == nullptr) {
        ML_FAIL("Frame not found.");
        return 0;
    }
    return *length * slab->frame_size;
}

// This and the getters below answer 0 for a slab that fails the quick check.
uint64_t mem_slab_area_size(const mem_slab *slab) {
    return mem_slab_check(slab, ML_CHECK_QUICK) ? slab->area_size : 0;
}
uint64_t mem_slab_frame_size(const mem_slab *slab) {
    return mem_slab_check(slab, ML_CHECK_QUICK) ? slab->frame_size : 0;
}
uint64_t mem_slab_frame_count(const mem_slab *slab) {
    return mem_slab_check(slab, ML_CHECK_QUICK) ? slab->frame_count : 0;
}
uint64_t mem_slab_free_frames(const mem_slab *slab) {
    return mem_slab_check(slab, ML_CHECK_QUICK) ? slab->frame_count - slab->allocated : 0;
}
uint64_t mem_slab_allocated_frames(const mem_slab *slab) {
    return mem_slab_check(slab, ML_CHECK_QUICK) ? slab->allocated : 0;
}
