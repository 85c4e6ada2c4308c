// Fuzz harness: cycle operations on arbitrary images. An image (B = 7) is
// normalised, then the input drives finds, adds, deletes, rehashes, sifts,
// merges and bitmap rebuilds. No crash, no probe beyond B buckets (the
// image is allocated exactly, so the sanitizers catch one), counts within
// the capacity, and every pair added since the last sift is found.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "blockpool/store/index/bp_bitmap.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_cycle_sift.h"
#include "common/runtime/ml_random.h"
#include "fuzz/bp_index_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return bp_index_fuzz::settings() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bp_settings_t *settings = bp_index_fuzz::settings();
    uint64_t image_size = bp_cycle_size(settings);
    if (size < image_size) return 0;
    bp_cycle_t *cycle = bp_cycle_create(settings, 0, 0, 0);
    bp_cycle_t *sibling = bp_cycle_create(settings, 1, 0, 0);
    memcpy(cycle, data, image_size);
    bp_cycle_normalise(cycle, settings, 3);
    // The stored counts may disagree with the slots: rehash puts every
    // non-empty slot in its place first, as a verification would.
    bp_cycle_rehash(cycle, nullptr, settings);
    ml_random rng;
    ml_random_initialise(&rng, 1);
    std::vector<std::pair<uint64_t, uint32_t>> added;
    uint64_t capacity = bp_cycle_get_capacity(cycle);
    for (size_t at = image_size; at + 10 <= size; at += 10) {
        uint8_t op = data[at];
        uint64_t key = 0;
        memcpy(&key, data + at + 1, 8);
        uint32_t cluster = data[at + 9] % 5 + 1;
        switch (op % 8) {
            case 0:
            case 1:
                if (bp_cycle_count_entries(cycle) < capacity) {
                    bp_cycle_add_entry(cycle, nullptr, cluster, key);
                    added.emplace_back(key, cluster);
                }
                break;
            case 2:
                bp_cycle_delete_entry(cycle, nullptr, cluster, key, false);
                for (size_t i = 0; i < added.size(); i++) {
                    if (added[i] == std::make_pair(key, cluster)) {
                        added.erase(added.begin() + static_cast<long>(i));
                        break;
                    }
                }
                break;
            case 3:
                bp_cycle_find_clusters(cycle, key);
                break;
            case 4:
                bp_cycle_rehash(cycle, nullptr, settings);
                break;
            case 5: {
                bp_settings_set_integer(settings, BP_SETTINGS_INDEX_SIFT_METHOD, key % 6 + 1);
                bool lost = false;
                bp_cycle_sift(cycle, nullptr, settings, &rng, &lost);
                added.clear();
                break;
            }
            case 6: {
                bp_cycle_add_entry(sibling, nullptr, cluster, key ^ 0x5555);
                bool lost = false;
                bp_cycle_merge(cycle, sibling, nullptr, settings, &rng, key % capacity, &lost);
                bp_cycle_reset(sibling, settings, 1, 0, 0);
                added.clear();
                break;
            }
            case 7: {
                bp_bitmap b;
                bp_bitmap_init(&b, settings, capacity / 2);
                bp_bitmap_rebuild(&b, nullptr, cycle);
                for (const auto &p : added)
                    if (!bp_bitmap_test(&b, p.first)) abort();
                bp_bitmap_finalise(&b);
                break;
            }
        }
        if (bp_cycle_count_entries(cycle) > capacity) abort();
    }
    for (const auto &p : added)
        if (bp_cycle_find_entry(cycle, p.second, p.first) == BP_CYCLE_NOT_FOUND) abort();
    ml_random_finalise(&rng);
    bp_cycle_destroy(sibling);
    bp_cycle_destroy(cycle);
    return 0;
}
