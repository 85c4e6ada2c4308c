// Small allocators: slabs, frame caches, object pools and aligned blocks.
#include "common/runtime/mem_slab.h"

#include <string.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/mem_aligned.h"
#include "common/runtime/mem_cache.h"
#include "common/runtime/object_pool.h"
#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Exercises the small allocators through their public functions and compares the assertion texts
// collected by messages() with the expected ones. Misuse is therefore tested by making the bad
// call and reading the list afterwards, in call order. The slab is checked both by a hand-laid
// layout and against a simple model under random load; caches, pools and aligned blocks get fixed
// scenarios whose numbers follow from frame sizes, rounding and header size.
class Allocators : public test_capture::BankTest {};

TEST_F(Allocators, SlabFirstFitAroundRuns) {
    alignas(16) static uint8_t area[10 * 64];
    mem_slab *s = mem_slab_create(area, sizeof(area), 64);
    ASSERT_NE(s, nullptr);
    void *r0 = mem_slab_allocate_frames(s, 3);  // 0-2
    void *r3 = mem_slab_allocate_frames(s, 2);  // 3-4
    // One byte more than a frame, so the request rounds up to two frames.
    void *r5 = mem_slab_allocate(s, 65);        // 5-6
    EXPECT_EQ(r0, area);
    EXPECT_EQ(r5, area + 5 * 64);
    EXPECT_EQ(mem_slab_free(s, r3), 2u);
    // Runs 0-2 and 5-6 in use: 3 frames fit at 7, not at 3; 4 fit nowhere.
    void *r7 = mem_slab_allocate_frames(s, 3);
    EXPECT_EQ(r7, area + 7 * 64);
    // Only frames 3 and 4 are still free, so the free count alone refuses this.
    EXPECT_EQ(mem_slab_allocate_frames(s, 4), nullptr);
    void *r3b = mem_slab_allocate_frames(s, 1);
    EXPECT_EQ(r3b, area + 3 * 64);
    EXPECT_EQ(mem_slab_run_bytes(s, r7), 192u);
    // 3 + 1 + 2 + 3 frames in use, which leaves only frame 4.
    EXPECT_EQ(mem_slab_allocated_frames(s), 9u);
    EXPECT_EQ(mem_slab_free_frames(s), 1u);
    // Frames in use in address order, every frame of a run.
    std::vector<uint64_t> seen;
    for (void *f = mem_slab_next_allocated(s, nullptr); f; f = mem_slab_next_allocated(s, f)) {
        seen.push_back((static_cast<uint8_t *>(f) - area) / 64);
    }
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    // Misuse.
    mem_slab_free(s, area + 64);        // second frame of a run
    // One past the last byte, the first address the area check must refuse.
    mem_slab_free(s, area + 10 * 64);   // outside
    mem_slab_free(s, r3b);
    // The table still holds the run's length, so it is the clear bit that gives this call away.
    mem_slab_free(s, r3b);              // twice
    auto m = messages();
    // Four calls but three messages: the first free of r3b is valid.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "Frame not found.");
    // Matches the start only, because the text ends in an address that varies.
    EXPECT_EQ(m[1].rfind("Invalid slab frame: ", 0), 0u);
    EXPECT_EQ(m[2], "Frame not allocated.");
    for (void *p : {r0, r5, r7}) mem_slab_free(s, p);
    block out{};
    mem_slab_destroy(s, &out);
    EXPECT_EQ(out.blk_adr, area);
    EXPECT_EQ(out.length, sizeof(area));
}

// The model is a plain vector of used flags searched by brute force, so it shares none of the
// slab's shortcuts such as lowest_free.
TEST_F(Allocators, SlabAgainstAModelOfRuns) {
    constexpr uint64_t kFrames = 200;
    std::vector<uint8_t> area(kFrames * 16);
    mem_slab *s = mem_slab_create(area.data(), area.size(), 16);
    std::vector<bool> used(kFrames, false);
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // A fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(5);
    for (int step = 0; step < 3000; ++step) {
        // With no runs left an allocation is forced, as the other branch takes a remainder by
        // runs.size().
        if (rng() % 2 == 0 || runs.empty()) {
            uint64_t n = 1 + rng() % 6;
            // kFrames stands for no fit, since no run can start there.
            uint64_t expect = kFrames;
            for (uint64_t i = 0; i + n <= kFrames && expect == kFrames; ++i) {
                bool free = true;
                for (uint64_t j = i; j < i + n; ++j) free = free && !used[j];
                if (free) expect = i;
            }
            void *p = mem_slab_allocate_frames(s, n);
            if (expect == kFrames) {
                ASSERT_EQ(p, nullptr);
                continue;
            }
            // Demands the exact lowest position, not just some free run.
            ASSERT_EQ(p, area.data() + expect * 16) << "step " << step;
            for (uint64_t j = expect; j < expect + n; ++j) used[j] = true;
            runs.push_back({expect, n});
        } else {
            size_t k = rng() % runs.size();
            // Starts are reused with different lengths, so this also shows that a later run
            // replaces the stored length.
            ASSERT_EQ(mem_slab_free(s, area.data() + runs[k].first * 16), runs[k].second);
            for (uint64_t j = runs[k].first; j < runs[k].first + runs[k].second; ++j) used[j] = false;
            runs.erase(runs.begin() + static_cast<long>(k));
        }
        // The thorough form recounts the bitmap, so a count that drifts is caught at the step that
        // caused it.
        ASSERT_TRUE(mem_slab_check(s, ML_CHECK_THOROUGH));
    }
    for (auto &r : runs) mem_slab_free(s, area.data() + r.first * 16);
    mem_slab_destroy(s, nullptr);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Allocators, SlabCreationLimits) {
    uint8_t area[8];
    EXPECT_EQ(mem_slab_create(area, sizeof(area), 0), nullptr);
    // 8 / 16 is 0 frames.
    EXPECT_EQ(mem_slab_create(area, sizeof(area), 16), nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Frame size 0.", "Frame count invalid."}));
}

TEST_F(Allocators, FrameCacheRoundsFramesAndAlignsSlabs) {
    mem_cache *c = mem_cache_create(1);
    EXPECT_EQ(mem_cache_frame_size(c), 16u);
    alignas(16) uint8_t storage[128];
    uint8_t *area = storage + 8;  // an address ending in 8
    mem_cache_add_slab(c, area, 100);
    // Frames start at storage + 16 and the area ends at storage + 108: 92 bytes hold five frames
    // of 16.
    EXPECT_EQ(mem_cache_frame_count(c), 5u);
    std::set<void *> got;
    for (int i = 0; i < 5; ++i) {
        void *f = mem_cache_get_frame(c);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 16, 0u);
        EXPECT_TRUE(mem_cache_is_frame(c, f));
        got.insert(f);
    }
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(mem_cache_get_frame(c), nullptr);
    // Frames handed out are visited in address order, whatever they hold.
    void *second = *std::next(got.begin());
    // Wipes the mark left in the frame. A 0 looks like the end of a free list, so the cache has to
    // walk the list to see that this frame is in use.
    memset(second, 0, 16);
    mem_cache_put_frame(c, *got.begin());
    std::vector<void *> visited;
    for (void *f = mem_cache_next_allocated(c, nullptr); f; f = mem_cache_next_allocated(c, f)) {
        visited.push_back(f);
    }
    EXPECT_EQ(visited, std::vector<void *>(std::next(got.begin()), got.end()));
    // Four frames are still out, so the only slab is not empty.
    EXPECT_EQ(mem_cache_remove_empty_slab(c), nullptr);
    for (auto it = std::next(got.begin()); it != got.end(); ++it) mem_cache_put_frame(c, *it);
    EXPECT_EQ(mem_cache_free_frames(c), 5u);
    // The area comes back as it was given, not rounded up to 16.
    EXPECT_EQ(mem_cache_remove_empty_slab(c), area);
    mem_cache_destroy(c);
    EXPECT_TRUE(messages().empty());
}

TEST_F(Allocators, FrameCacheMovesToTheNextSlabAndBack) {
    mem_cache *c = mem_cache_create(24);  // 32-byte frames
    uint64_t bytes = mem_cache_slab_size(c, 2);
    // 2 * 32 + 15.
    EXPECT_EQ(bytes, 79u);
    void *a1 = mb_allocate(bytes), *a2 = mb_allocate(bytes);
    mem_cache_add_slab(c, a1, bytes);
    mem_cache_add_slab(c, a2, bytes);
    // The same area again: it must be refused with a message and leave the slab's frames alone.
    mem_cache_add_slab(c, a1, bytes);
    std::vector<void *> frames;
    while (void *f = mem_cache_get_frame(c)) frames.push_back(f);
    // Two slabs of two frames; the refused area adds none.
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_EQ(mem_cache_allocated_frames(c), 4u);
    // All frames are out, so there is no current slab, and this put has to make the first slab
    // current again.
    mem_cache_put_frame(c, frames[0]);
    EXPECT_EQ(mem_cache_get_frame(c), frames[0]);  // the first slab again
    for (void *f : frames) mem_cache_put_frame(c, f);
    EXPECT_EQ(messages(), std::vector<std::string>{"Slab already added."});
    while (void *area = mem_cache_remove_empty_slab(c)) mb_free(area);
    mem_cache_destroy(c);
}

TEST_F(Allocators, ObjectPoolIsLastInFirstOutAndGrowsBy100) {
    object_pool *p = object_pool_create(2);
    // 40 bytes plus 8 for each of the 2 slots.
    EXPECT_EQ(object_pool_memory_size(p), 56u);
    int objects[3];
    for (int &o : objects) object_pool_put_object(p, &o);
    // The third object exceeds the 2 slots, and the capacity goes up by 100.
    EXPECT_EQ(p->capacity, 102u);
    EXPECT_EQ(object_pool_memory_size(p), 40u + 8 * 102);
    for (int i = 2; i >= 0; --i) {
        void *o = nullptr;
        object_pool_get_object(p, &o);
        EXPECT_EQ(o, &objects[i]);
    }
    void *none = &objects[0];
    object_pool_get_object(p, &none);
    object_pool_put_object(p, nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"object_pool_get_object: Pool is empty.",
                                                    "object_pool_put_object: Object is NULL."}));
    object_pool_destroy(p);
}

TEST_F(Allocators, AlignedBlocksKeepAlignmentAcrossReallocation) {
    // Doubles through all 20 accepted alignments, from 2 bytes to 1 MiB.
    for (uint64_t alignment = 2; alignment <= MEM_ALIGNED_MAX; alignment *= 2) {
        auto *p = static_cast<uint8_t *>(mem_aligned_allocate(100, alignment));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u) << alignment;
        EXPECT_EQ(mem_aligned_length(p), 100u);
        auto *h = reinterpret_cast<mem_aligned_header *>(p - 32);
        EXPECT_GE(h->offset, 32u);
        EXPECT_EQ(mem_aligned_footprint(p), 100 + h->offset + 32);
        for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
        void *q = p;
        // Growth may move the block to an address with another remainder, in which case the
        // payload has to be shifted; the first 100 bytes must survive either way.
        mem_aligned_reallocate(&q, 5000);
        auto *r = static_cast<uint8_t *>(q);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(r) % alignment, 0u);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(r[i], i);
        EXPECT_EQ(mem_aligned_length(r), 5000u);
        ASSERT_TRUE(mem_aligned_try_reallocate(&q, 10));
        // Index 9 is the last byte that a length of 10 keeps.
        EXPECT_EQ(static_cast<uint8_t *>(q)[9], 9);
        mem_aligned_free(q);
    }
    EXPECT_EQ(mem_aligned_good_size(100, 4096), 100u);
    EXPECT_EQ(mem_aligned_allocate(10, 3), nullptr);
    // A power of two, but above the maximum; the 3 before it is within range but no power of two.
    EXPECT_EQ(mem_aligned_allocate(10, 2 * MEM_ALIGNED_MAX), nullptr);
    uint64_t plain[8] = {};
    // The header is looked for 32 bytes lower, which is plain[0]. Its zero does not match the
    // magic, and the read stays inside the array.
    mem_aligned_length(plain + 4);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Invalid alignment.", "Invalid alignment.",
                                                    "Not an aligned memory block."}));
}

}  // namespace
