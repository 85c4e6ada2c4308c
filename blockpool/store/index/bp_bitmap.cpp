// The index bitmap (see the header).
#include "blockpool/store/index/bp_bitmap.h"

#include <string.h>

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_index_mask.h"
#include "common/containers/bitmap.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_log.h"

namespace {

constexpr uint32_t kMaxRuns = 16;  // 2 ^ (bits in BP_INDEX_MASK_RUN_BITS)

// Mixes the base into the stride between a key's probes; all arithmetic wraps modulo 2^32. The "-
// 1" matters for base 0: without it each following line would keep 0 and all probes would fall on
// one bit, while with it the result is 0x55175517.
inline uint32_t step_of(uint32_t b) {
    uint32_t t = b * 32767u - 1u;
    t ^= t >> 11;
    t *= 9u;
    t ^= t >> 5;
    t += t << 10;
    t ^= t >> 16;
    return t;
}

// The storage is untyped, so callers must look at compression first: this cast holds only when it
// is nonzero, the one below only when it is 0.
bitmap *runs(const bp_bitmap *b) { return static_cast<bitmap *>(b->bits); }
uint8_t *bytes(const bp_bitmap *b) { return static_cast<uint8_t *>(b->bits); }

// bp_bitmap_finalise overwrites both magic words, so a bitmap used after it is reported here. Adds
// and tests go straight to probe without this check.
void check(const bp_bitmap *b) {
    ML_ASSERT(b != nullptr && b->magic1 == BP_BITMAP_MAGIC1 && b->magic2 == BP_BITMAP_MAGIC2, "Bitmap is invalid.");
}

// Tests (and with set, sets) the key's bits; true when all were set.
bool probe(const bp_bitmap *b, uint64_t key, bool set) {
    // An unsized bitmap answers "may be present", so a failed init costs extra lookups and never
    // hides a key. Adds to it write nothing.
    if (b->bits_per_run == 0 || b->bits == nullptr) return true;
    uint32_t base = bp_index_mask_bitmap_key(key);
    uint32_t step = step_of(base);
    bool all = true;
    if (b->compression == 0) {
        uint8_t *p = bytes(b);
        for (uint32_t i = 0; i < b->bits_per_key; i++) {
            // The sum wraps at 32 bits before the reduction; bp_bitmap_probe must keep the same
            // formula.
            uint32_t bit = (base + i * step) % b->bits_per_run;
            // Bits count from the top of each byte: bit 10 is in byte 1 under mask 0x20.
            uint8_t m = static_cast<uint8_t>(0x80u >> (bit & 7));
            if ((p[bit >> 3] & m) == 0) {
                // One clear bit proves the key absent, so a plain test stops here; an add must go
                // on to set the remaining bits.
                if (!set) return false;
                all = false;
                p[bit >> 3] |= m;
            }
        }
        return all;
    }
    // Selector 7 with 4 runs gives run 3. The run count is nonzero here because init sets it
    // together with bits_per_run.
    bitmap *run = &runs(b)[bp_index_mask_run_selector(key) % b->run_count];
    for (uint32_t i = 0; i < b->bits_per_key; i++) {
        uint32_t bit = (base + i * step) % b->bits_per_run;
        if (!bitmap_test_bit(run, bit)) {
            if (!set) return false;
            all = false;
            bitmap_set_bit(run, bit);
        }
    }
    return all;
}

}  // namespace

uint32_t bp_bitmap_probe(uint64_t key, uint32_t i) {
    uint32_t base = bp_index_mask_bitmap_key(key);
    return base + i * step_of(base);
}

void bp_bitmap_init(bp_bitmap *b, const bp_settings_t *settings, uint64_t split_threshold) {
    uint32_t k = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_BITMAP_SET_BIT_COUNT));
    int64_t r = bp_settings_get_integer(settings, BP_SETTINGS_BITMAP_RUNS_PER_CYCLE);
    uint32_t c = static_cast<uint32_t>(bp_settings_get_integer(settings, BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION));
    double s = static_cast<double>(bp_settings_get_integer(settings, BP_SETTINGS_BITMAP_SIZE));
    // The fields first describe a valid but unsized bitmap, so after any early return below it can
    // still be probed and finalised.
    b->magic1 = BP_BITMAP_MAGIC1;
    b->magic2 = BP_BITMAP_MAGIC2;
    b->bits_per_run = 0;
    b->compression = c;
    b->bits = nullptr;
    b->run_count = 0;
    b->bits_per_key = static_cast<uint16_t>(k);
    if (r < 1 || r > kMaxRuns) {
        ML_FAIL("BP_INDEX_MASK_RUN_BITS too small for run count.");
        return;
    }
    // The uncompressed layout is a single byte array, so it allows exactly one run.
    if (c == 0 && r != 1) {
        ML_FAIL("Bad run count.");
        return;
    }
    double m = s;
    if (s > 0) {
        double lo = static_cast<double>(bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD));
        double hi = static_cast<double>(bp_settings_get_integer(settings, BP_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD));
        if (hi - lo >= 1) {
            // First the size at the lowest split percentage, then a straight line up to hi / lo
            // times that at the highest. With lo 50 and hi 70 this gives 0.833 of the nominal size
            // at 50 %, 1.0 at 60 % and 1.167 at 70 %.
            m = m * 2 / (1 + hi / lo);
            uint64_t hundredth = uint64_t{bp_cycle_buckets_per_cycle(settings)} * BP_CYCLE_BUCKET_ENTRIES / 100;
            // A cycle of fewer than 100 entries has no whole percent.
            uint64_t p = split_threshold / (hundredth == 0 ? 1 : hundredth);
            m = m + ((static_cast<double>(p) - lo) / (hi - lo)) * ((hi / lo) * m - m);
        }
    }
    // Converting an out-of-range double to an integer is undefined, so such sizes become 0 and are
    // refused below.
    uint64_t whole = m > 0 && m < 1e18 ? static_cast<uint64_t>(m) : 0;
    // The remainder is dropped, so each run is a whole number of bytes and bits_per_run / 8 is
    // exact.
    uint64_t bytes_per_run = whole / static_cast<uint64_t>(r);
    uint64_t bits = bytes_per_run * 8;
    // Bit positions are 32-bit, so a larger run is refused along with an empty one.
    if (bits == 0 || bits > 0xFFFFFFFFull) {
        ML_FAIL("Bits per run is zero.");
        return;
    }
    b->bits_per_run = static_cast<uint32_t>(bits);
    b->run_count = static_cast<uint16_t>(r);
    if (c != 0) {
        auto *array = new bitmap[r];
        for (int64_t i = 0; i < r; i++) bitmap_initialise(&array[i], bits);
        b->bits = array;
    } else {
        auto *array = new uint8_t[bytes_per_run];
        memset(array, 0, bytes_per_run);
        b->bits = array;
    }
}

void bp_bitmap_finalise(bp_bitmap *b) {
    check(b);
    if (b->bits != nullptr) {
        // The branches mirror the two allocations in init, as delete[] needs the type the array
        // was created with.
        if (b->compression != 0) {
            for (uint32_t i = 0; i < b->run_count; i++) bitmap_finalise(&runs(b)[i]);
            delete[] runs(b);
        } else {
            delete[] bytes(b);
        }
    }
    // With the pointer cleared, a late probe returns before it touches freed memory.
    b->bits = nullptr;
    b->magic1 = BP_BITMAP_DEAD1;
    b->magic2 = BP_BITMAP_DEAD2;
}

void bp_bitmap_add(bp_bitmap *b, uint64_t key) { probe(b, key, true); }
bool bp_bitmap_test(const bp_bitmap *b, uint64_t key) { return probe(b, key, false); }
// The result describes the state before the add: true means that no bit had to be set.
bool bp_bitmap_test_and_add(bp_bitmap *b, uint64_t key) { return probe(b, key, true); }

void bp_bitmap_rebuild(bp_bitmap *b, ml_log *log, bp_cycle_t *cycle) {
    check(b);
    if (b->bits == nullptr) return;
    if (b->compression == 0) {
        memset(bytes(b), 0, b->bits_per_run / 8);
    } else {
        // Runs may still be compressed from the previous rebuild, so each is recreated empty at
        // the same size.
        for (uint32_t i = 0; i < b->run_count; i++) {
            bitmap_finalise(&runs(b)[i]);
            bitmap_initialise(&runs(b)[i], b->bits_per_run);
        }
    }
    uint32_t buckets = bp_cycle_get_bucket_count(cycle);
    for (uint32_t k = 0; k < buckets; k++) {
        uint8_t *bucket = bp_cycle_get_bucket(cycle, k);
        uint32_t count = bp_cycle_bucket_get_count(bucket);
        // Entries with cluster number 0 are passed over, so their keys set no bits.
        for (uint32_t i = 0; i < count; i++)
            if (bp_cycle_bucket_get_cluster(bucket, i) != 0) probe(b, bp_cycle_bucket_get_key(bucket, i), true);
    }
    if (b->compression == 0) return;
    // Compression comes after the last add. A run that fails to compress only causes a warning and
    // remains in use.
    for (uint32_t i = 0; i < b->run_count; i++) {
        if (!bitmap_compress(&runs(b)[i], b->compression) && log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Couldn't compress bitmap run. Perhaps the index is too dense?");
    }
}

uint64_t bp_bitmap_get_memory_size(const bp_bitmap *b) {
    check(b);
    if (b->compression == 0) return b->bits_per_run / 8 + 32;
    uint64_t total = 32;
    for (uint32_t i = 0; b->bits != nullptr && i < b->run_count; i++) total += bitmap_get_memory_size(&runs(b)[i]);
    return total;
}

bitmap *bp_bitmap_get_run(bp_bitmap *b, uint32_t run) {
    check(b);
    if (b->compression == 0) {
        ML_FAIL("Bitmap is not compressed.");
        return nullptr;
    }
    if (run >= b->run_count) {
        ML_FAIL("Run number too high.");
        return nullptr;
    }
    return &runs(b)[run];
}

// Must select the same run as probe does.
uint32_t bp_bitmap_get_run_number(const bp_bitmap *b, uint64_t key) {
    check(b);
    if (b->compression == 0 || b->run_count == 0) {
        ML_FAIL("Only compressed bitmaps have runs.");
        return 0;
    }
    return bp_index_mask_run_selector(key) % b->run_count;
}
