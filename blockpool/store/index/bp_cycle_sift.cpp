// Sifting and folding cycles (see the header).
#include "blockpool/store/index/bp_cycle_sift.h"

#include <algorithm>
#include <vector>

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_index_mask.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_random.h"

namespace {

// Shrinks one cycle image, or folds two into one, by copying the entries out as records, resetting
// the image and adding the survivors back. Slot position stands for age: records are sorted by it,
// so the oldest come first, both when choosing what to drop and when refilling. The merge calls
// the sift in a loop until both cycles together fit under the threshold, then combines what is
// left. The record list must be complete before the reset, because the reset wipes the image it
// was read from.
struct Record {
    uint64_t position;
    uint64_t key;
    uint32_t cluster;
};

void collect(bp_cycle_t *cycle, uint32_t first, uint32_t end, std::vector<Record> *out) {
    for (uint32_t k = first; k < end; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        for (uint32_t j = 0; j < BP_CYCLE_BUCKET_ENTRIES; j++) {
            uint32_t cluster = bp_cycle_bucket_get_cluster(bucket, j);
            if (cluster != 0) out->push_back({j, bp_cycle_bucket_get_key(bucket, j), cluster});
        }
    }
}

// Only the slot position is compared, so entries from different buckets with the same position
// come out in no promised order.
void sort_by_position(std::vector<Record> *list) {
    std::sort(list->begin(), list->end(), [](const Record &a, const Record &b) { return a.position < b.position; });
}

// The number and mask are read as arguments, before the reset overwrites the header they come
// from.
void reset_keeping_header(bp_cycle_t *cycle, const bp_settings_t *settings) {
    bp_cycle_reset(cycle, settings, bp_cycle_get_number(cycle), bp_cycle_get_mask_bits(cycle), bp_cycle_get_mask(cycle));
}

}  // namespace

uint32_t bp_cycle_sift(bp_cycle_t *cycle, ml_log *log, const bp_settings_t *settings, ml_random *random,
                       bool *lost_sampled) {
    if (cycle == nullptr) {
        ML_FAIL("Cycle is NULL.");
        return 0;
    }
    uint64_t before = bp_cycle_count_entries(cycle);
    int64_t method = bp_settings_get_integer(settings, BP_SETTINGS_INDEX_SIFT_METHOD);
    int64_t strength = bp_settings_get_integer(settings, BP_SETTINGS_INDEX_SIFT_STRENGTH);
    if (strength < 0) {
        ML_FAIL("Sift strength < 0.");
        strength = 0;
    }
    if (strength > 100) {
        ML_FAIL("Sift strength > 100.");
        strength = 100;
    }
    std::vector<Record> list;
    list.reserve(before);
    collect(cycle, 0, bp_cycle_get_bucket_count(cycle), &list);
    sort_by_position(&list);
    uint64_t k = uint64_t{static_cast<uint32_t>(list.size())} * static_cast<uint64_t>(strength) / 100;
    // At strength 10, 1000 entries give 100, but 5 give 0. Raising that to 1 lets a small cycle
    // still lose an entry, which the merge loop needs to make progress.
    if (k == 0) k = 1;
    // Frequency 4 gives mask 3, so a key is sampled when its bits 32 and 33 are zero. Frequency 1
    // gives mask 0 and skips the pass.
    uint64_t frequency_mask =
        static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY) - 1) & 0xFF;
    bool sampling_method = method == 3 || method == 5 || method == 6;
    if (sampling_method && frequency_mask != 0) {
        uint64_t budget = k, dropped = 0;
        std::vector<Record> kept;
        kept.reserve(list.size());
        for (const Record &r : list) {
            // The list is in age order, so the budget is spent on the oldest non-sampled entries
            // first.
            if (((r.key >> 32) & frequency_mask) != 0 && budget > 0) {
                budget--;
                dropped++;
            } else {
                kept.push_back(r);
            }
        }
        list.swap(kept);
        // Only the unspent part of the budget falls on sampled entries: with k = 20 and 5 dropped,
        // 15 remain to be removed below.
        if (k > dropped) {
            k -= dropped;
            *lost_sampled = true;
        } else {
            k = 0;
            *lost_sampled = false;
        }
    } else {
        *lost_sampled = true;
    }
    reset_keeping_header(cycle, settings);
    // The list is captured by reference, so the cluster order set up by method 5 is seen here. A
    // start at or past the end adds nothing.
    auto add_from = [&](uint64_t first) {
        for (uint64_t i = first; i < list.size(); i++) bp_cycle_add_entry(cycle, log, list[i].cluster, list[i].key);
    };
    switch (method) {
        // Keeps every second record and ignores the strength: 7 entries leave 3.
        case 1:
            for (uint64_t i = 1; i < list.size(); i += 2) bp_cycle_add_entry(cycle, log, list[i].cluster, list[i].key);
            break;
        case 2:
            for (const Record &r : list)
                if (ml_random_bool(random)) bp_cycle_add_entry(cycle, log, r.cluster, r.key);
            break;
        case 3:
        case 6:
            add_from(k);
            break;
        case 4:
            break;
        case 5:
            std::sort(list.begin(), list.end(), [](const Record &a, const Record &b) { return a.cluster < b.cluster; });
            add_from(k);
            break;
        default:
            // The reset has already run, so an unknown method leaves the cycle empty and its
            // former entries count as removed.
            ML_FAIL("Unknown sift method.");
            break;
    }
    return static_cast<uint32_t>(before - bp_cycle_count_entries(cycle));
}

void bp_cycle_merge(bp_cycle_t *cycle, bp_cycle_t *sibling, ml_log *log, const bp_settings_t *settings,
                    ml_random *random, uint64_t threshold, bool *lost_sampled) {
    if (cycle == nullptr || sibling == nullptr) {
        ML_FAIL("Cycle is NULL.");
        return;
    }
    // The threshold must be strictly below the capacity, so a fold that reaches it fits in one
    // image without clobbering entries.
    if (threshold >= uint64_t{bp_cycle_buckets_per_cycle(settings)} * BP_CYCLE_BUCKET_ENTRIES) {
        ML_FAIL("Invalid split threshold!");
        return;
    }
    *lost_sampled = false;
    uint64_t total = bp_cycle_count_entries(cycle) + bp_cycle_count_entries(sibling);
    while (total > threshold) {
        uint64_t excess = total - threshold;
        bool lost = false;
        uint32_t removed = bp_cycle_sift(cycle, log, settings, random, &lost);
        if (lost) *lost_sampled = true;
        if (removed == 0) break;
        // The sibling is sifted only when the first cycle did not shed the whole excess by itself.
        if (removed < excess) {
            removed = bp_cycle_sift(sibling, log, settings, random, &lost);
            if (removed == 0) break;
            if (lost) *lost_sampled = true;
        }
        total = bp_cycle_count_entries(cycle) + bp_cycle_count_entries(sibling);
    }
    uint32_t bc = bp_cycle_get_bucket_count(cycle), bs = bp_cycle_get_bucket_count(sibling);
    uint32_t shared = std::min(bc, bs);
    std::vector<Record> list;
    list.reserve(total);
    for (uint32_t i = 0; i < shared; i++) {
        uint8_t *a = bp_cycle_get_bucket(cycle, i);
        uint8_t *b = bp_cycle_get_bucket(sibling, i);
        for (uint32_t j = 0; j < BP_CYCLE_BUCKET_ENTRIES; j++) {
            if (bp_cycle_bucket_get_cluster(a, j) != 0)
                list.push_back({j, bp_cycle_bucket_get_key(a, j), bp_cycle_bucket_get_cluster(a, j)});
            if (bp_cycle_bucket_get_cluster(b, j) != 0)
                list.push_back({j, bp_cycle_bucket_get_key(b, j), bp_cycle_bucket_get_cluster(b, j)});
        }
    }
    if (bc > shared) collect(cycle, shared, bc, &list);
    if (bs > shared) collect(sibling, shared, bs, &list);
    sort_by_position(&list);
    // The surviving cycle keeps its own number and mask. The sibling image is only read here and
    // still holds its entries afterwards.
    reset_keeping_header(cycle, settings);
    for (const Record &r : list) bp_cycle_add_entry(cycle, log, r.cluster, r.key);
}
