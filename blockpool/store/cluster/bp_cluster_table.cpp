// Cluster table: see bp_cluster_table.h for the files and invariants.
#include "blockpool/store/cluster/bp_cluster_table.h"

#include <string.h>

#include "blockpool/store/cluster/bp_cluster_internal.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_bitmap.h"
#include "common/containers/ml_cache.h"
#include "common/containers/ml_range_list.h"
#include "common/disk/ml_disk_bitmap.h"
#include "common/runtime/filetype.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_os_error.h"

namespace {

using namespace bp_cluster_internal;

// Keeps a set of flags for each cluster, one disk bitmap per flag, and works on them in runs of
// run_bits bits held in an LRU cache. Public functions check their arguments, take the table's
// mutex and call the helpers here, which expect it to be held. Reads use run counts where they
// can, to avoid loading a run; changes go through set_bits and change_bit, which write a run back
// once enough changes have gathered. Other dirty runs reach disk by eviction, flush, sync or
// close. Iterators keep only a position and search again under the mutex on each call.
enum : uint32_t {
    STAT_TABLE_HIT_COUNT = 97,
    STAT_TABLE_READ_COUNT = 98,
    STAT_TABLE_DISK_READ_COUNT = 438,
    STAT_TABLE_DISK_WRITE_COUNT = 439,
    STAT_TABLE_DISK_FLUSH_COUNT = 440,
};

// One above the reuse table's level of 59, as that table calls in here while holding its own
// mutex.
constexpr uint32_t TABLE_MUTEX_LEVEL = 60;

// Entry i belongs to the flag with bit i and is also its file name on disk. Reordering the entries
// would make existing files be read as another flag.
const char *const BASE_NAMES[BP_CLUSTER_TABLE_FLAG_COUNT] = {"reuse",  "compact", "compress",
                                                           "dedupe", "corrupt", "verified"};
const char *const FLAG_NAMES[BP_CLUSTER_TABLE_FLAG_COUNT] = {
    "Skip Reuse", "Skipped compaction", "Skipped compression", "Skipped dedupe", "Corrupt", "Verified"};

// The inverse of flag_at: bit value 4 gives index 2. The argument must have exactly one bit set.
uint32_t index_of(uint8_t flag) {
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++)
        if (flag == (1u << i)) return i;
    ML_FAIL("Invalid flag.");
    return 0;
}

uint8_t flag_at(uint32_t i) { return static_cast<uint8_t>(1u << i); }

// The value a lost run takes. Only Corrupt defaults to set, so clusters whose Corrupt bits cannot
// be read count as corrupt until the flag is cleared.
bool default_of(uint8_t flag) { return flag == BP_CLUSTER_TABLE_CORRUPT; }

// Accepts a pool path with or without its final slash: "/data/pool" and "/data/pool/" both give
// "/data/pool/cluster_table/".
std::string table_directory(const char *pool) {
    std::string d = pool;
    if (!d.empty() && d.back() != '/') d += '/';
    return d + "cluster_table/";
}

std::string flag_path(const char *pool, uint32_t i) { return table_directory(pool) + BASE_NAMES[i]; }

// Statistics are optional, and an amount of 0 is not reported.
void stat_add(bp_cluster_table_t *t, uint32_t n, int64_t amount) {
    if (t->statistics != nullptr && amount != 0) bp_statistics_add(t->statistics, t->log, n, amount);
}

// A plain byte array rather than a flag and a uint32_t, since the cache takes the key as raw bytes
// and a struct of those two would hold padding with undefined contents.
struct Key {
    uint8_t bytes[5];
};

// Puts the flag first and then the run's first cluster, low byte first. Flag 1 with first = 257
// gives the bytes 1, 1, 1, 0, 0.
Key key_of(uint8_t flag, uint32_t first) {
    Key k;
    k.bytes[0] = flag;
    k.bytes[1] = uint8_t(first);
    k.bytes[2] = uint8_t(first >> 8);
    k.bytes[3] = uint8_t(first >> 16);
    k.bytes[4] = uint8_t(first >> 24);
    return k;
}

// Clusters count from 1, so with 1000 bits per run clusters 1 to 1000 give 1 and cluster 1001
// gives 1001. c must not be 0, as c - 1 would wrap; the public functions turn 0 away first.
uint32_t run_first(const bp_cluster_table_t *t, uint32_t c) {
    return static_cast<uint32_t>(uint64_t(t->run_bits) * ((c - 1) / t->run_bits) + 1);
}
// The zero-based position of a run in the disk bitmap: with 1000 bits per run, first = 2001 gives
// 2.
uint64_t run_index(const bp_cluster_table_t *t, uint32_t first) { return (first - 1) / t->run_bits; }
// The last run can extend past the 32-bit range, so its end is cut off at 0xFFFFFFFF.
uint32_t run_last(const bp_cluster_table_t *t, uint32_t first) {
    uint64_t last = uint64_t(first) + t->run_bits - 1;
    return last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last);
}

// The cache stores pointers to runs, so the memcpy copies a pointer out of the slot, not the run.
// The pointer holds until the entry is evicted or the cache emptied, so it must not be kept after
// the mutex is released.
bp_cluster_table_run_t *cached(bp_cluster_table_t *t, uint8_t flag, uint32_t first) {
    Key k = key_of(flag, first);
    void *p = ml_cache_find(t->cache, k.bytes);
    if (p == nullptr) return nullptr;
    bp_cluster_table_run_t *r;
    memcpy(&r, p, sizeof r);
    return r;
}

// Neither writes the run back nor takes it out of the cache; callers do what is needed of both
// first, or the cache would keep a dangling pointer.
void free_run(bp_cluster_table_run_t *r) {
    ml_bitmap_destroy(r->bits);
    delete r;
}

// The set-bit count the counts file holds for a run (0 beyond the file).
uint64_t stored_count(bp_cluster_table_t *t, uint8_t flag, uint32_t first) {
    ml_disk_bitmap *b = t->bitmaps[index_of(flag)];
    uint64_t run = run_index(t, first);
    if (run >= ml_disk_bitmap_get_stored_run_count(b, nullptr)) return 0;
    uint64_t n = ml_disk_bitmap_get_run_population(b, run);
    // A count read from disk may be larger than a run can hold. The cap keeps run_bits minus count
    // from wrapping in count_run.
    return n > t->run_bits ? t->run_bits : n;
}

// The count of a run: the cached entry's when cached, else the stored one.
uint64_t known_count(bp_cluster_table_t *t, uint8_t flag, uint32_t first) {
    Key k = key_of(flag, first);
    // The cached entry goes first because a dirty run's count is newer than the stored one.
    void *p = ml_cache_peek(t->cache, k.bytes);
    if (p != nullptr) {
        bp_cluster_table_run_t *r;
        memcpy(&r, p, sizeof r);
        return r->count;
    }
    return stored_count(t, flag, first);
}

// Writes one run to its bitmap and resets the change counter. On an error the counter keeps its
// value, so the run still counts as dirty and a later flush or eviction tries again.
ml_error_stack *write_back(bp_cluster_table_t *t, bp_cluster_table_run_t *r) {
    if (r->dirty == 0) return nullptr;
    uint32_t i = index_of(r->flag);
    uint64_t bytes = 0;
    ml_error_stack *e =
        bp_wrap_disk_bitmap_update_range(t->statistics, t->log, t->bitmaps[i], r->bits, run_index(t, r->first), &bytes);
    if (e != nullptr) {
        ml_error_stack_push(e, "Cluster table run write failed for \"%s\".", FLAG_NAMES[i]);
        return e;
    }
    r->dirty = 0;
    stat_add(t, STAT_DISK, int64_t(bytes));
    stat_add(t, STAT_TABLE_DISK_WRITE_COUNT, 1);
    return nullptr;
}

// Makes room for one more run: the first unpinned entry from the cold end
// that can be written back is removed. A write-back error moves on to the
// next entry and is returned when none could be evicted.
ml_error_stack *evict_one(bp_cluster_table_t *t) {
    // Starts at the tail, the cold end of the LRU order, so the run unused for longest is tried
    // first.
    ml_cache_iterator it;
    ml_cache_iterator_initialise(&it, t->cache, ML_CACHE_FROM_TAIL);
    ml_error_stack *kept = nullptr;
    uint64_t pinned = 0;
    bp_cluster_table_run_t *victim = nullptr;
    while (void *p = ml_cache_iterator_next(&it)) {
        bp_cluster_table_run_t *r;
        memcpy(&r, p, sizeof r);
        if (r->pinned != 0) {
            pinned++;
            continue;
        }
        ml_error_stack *e = write_back(t, r);
        if (e != nullptr) {
            kept = ml_error_stack_keep_first(kept, e);
            continue;
        }
        victim = r;
        break;
    }
    ml_cache_iterator_finalise(&it);
    if (victim == nullptr) {
        // Reaching this without a write error means that each entry was pinned, so no load can
        // succeed until something is unpinned.
        ML_ASSERT(pinned < ml_cache_get_count(t->cache) || kept != nullptr, "Cache full of pinned entries.");
        if (kept == nullptr) kept = ml_error_stack_create(BP_ERROR_INTERNAL, "Cache full of pinned entries.");
        return kept;
    }
    // One run could be evicted, so the room is there and earlier write errors are dropped. The
    // runs that failed are still cached and dirty, and a later write-back meets the error again.
    if (kept != nullptr) ml_error_stack_destroy(kept);
    // The entry is removed only after the iterator is finalised, so the cache does not change
    // under it. The key is built before free_run deletes the victim.
    Key k = key_of(victim->flag, victim->first);
    ml_cache_remove(t->cache, k.bytes);
    free_run(victim);
    return nullptr;
}

// Reads a run from its disk bitmap into a new cached entry. A run that
// cannot be read back takes the flag's default and is marked to be written
// back; the count is always the population of the bits.
ml_error_stack *load_run(bp_cluster_table_t *t, uint8_t flag, uint32_t first, bp_cluster_table_run_t **out) {
    *out = nullptr;
    uint32_t i = index_of(flag);
    // The run stays outside the cache until its bits are complete, so each failure below has only
    // this object to free, and evict_one cannot pick it.
    auto *r = new bp_cluster_table_run_t{flag, first, ml_bitmap_create(t->run_bits), 0, 0, 0};
    uint64_t run = run_index(t, first);
    uint64_t added = 0;
    ml_error_stack *e = bp_wrap_disk_bitmap_read_run(t->statistics, t->log, t->bitmaps[i], r->bits, run, &added);
    // Only corruption is replaced by the default. Other errors, such as a failed read, are
    // returned, since the data on disk may still be good.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
        bool value = default_of(flag);
        if (value)
            ml_bitmap_set_all(r->bits);
        else
            ml_bitmap_clear_all(r->bits);
        ml_log_printf_error(t->log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                            "Cluster table run %lu read for %s encountered corruption. Ignored. Cached bitmap are "
                            "all default to %s.",
                            (unsigned long)run, FLAG_NAMES[i], value ? "set" : "cleared");
        ml_error_stack_destroy(e);
        e = nullptr;
        // Marked dirty so that the default bits replace the unreadable run at the next write-back.
        r->dirty = 1;
    }
    if (e != nullptr) {
        free_run(r);
        ml_error_stack_push(e, "Cluster table run read failed for \"%s\".", FLAG_NAMES[i]);
        return e;
    }
    stat_add(t, STAT_DISK, int64_t(added));
    stat_add(t, STAT_TABLE_DISK_READ_COUNT, 1);
    r->count = static_cast<uint32_t>(ml_bitmap_count_set(r->bits));
    // A counts file that disagrees with the bits is put right by the next
    // write-back of this run.
    if (r->dirty == 0 && r->count != stored_count(t, flag, first)) r->dirty = 1;
    Key k = key_of(flag, first);
    // The add fails when the cache is full. Making room only now means that a failed read costs no
    // cached run.
    if (!ml_cache_try_add(t->cache, k.bytes, &r)) {
        // This can free a run that an earlier get_run returned, unless it is pinned. Code that
        // needs two runs at once must therefore copy the first, as count_one_run does.
        e = evict_one(t);
        if (e != nullptr) {
            free_run(r);
            ml_error_stack_push(e, "Cluster table run read failed for \"%s\".", FLAG_NAMES[i]);
            return e;
        }
        bool added_now = ml_cache_try_add(t->cache, k.bytes, &r);
        ML_ASSERT(added_now, "Failed to cache entry twice.");
        if (!added_now) {
            free_run(r);
            return ml_error_stack_create(BP_ERROR_INTERNAL, "Failed to cache entry twice.");
        }
    }
    *out = r;
    return nullptr;
}

// Returns the run from the cache or loads it, counting the read and any hit. The pointer is valid
// only until another run is loaded or the mutex is released.
ml_error_stack *get_run(bp_cluster_table_t *t, uint8_t flag, uint32_t first, bp_cluster_table_run_t **out) {
    stat_add(t, STAT_TABLE_READ_COUNT, 1);
    bp_cluster_table_run_t *r = cached(t, flag, first);
    if (r != nullptr) {
        stat_add(t, STAT_TABLE_HIT_COUNT, 1);
        ML_ASSERT(r->first == first && r->flag == flag, "Invalid entry loaded.");
        *out = r;
        return nullptr;
    }
    return load_run(t, flag, first, out);
}

// Writes back the dirty runs of the flags in mask, then flushes their bitmaps. A failed run does
// not stop the others, so as much as possible reaches the files; the first error is returned.
ml_error_stack *write_back_flags(bp_cluster_table_t *t, uint8_t mask) {
    ml_error_stack *e = nullptr;
    ml_cache_iterator it;
    ml_cache_iterator_initialise(&it, t->cache, ML_CACHE_FROM_FRONT);
    while (void *p = ml_cache_iterator_next(&it)) {
        bp_cluster_table_run_t *r;
        memcpy(&r, p, sizeof r);
        if ((r->flag & mask) != 0) e = ml_error_stack_keep_first(e, write_back(t, r));
    }
    ml_cache_iterator_finalise(&it);
    // With a run still unwritten the flush is skipped, so success from here means that both steps
    // were completed.
    if (e != nullptr) return e;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        if ((mask & flag_at(i)) == 0) continue;
        ml_error_stack *f = bp_wrap_disk_bitmap_flush(t->statistics, t->log, t->bitmaps[i]);
        if (f == nullptr)
            stat_add(t, STAT_TABLE_DISK_FLUSH_COUNT, 1);
        else
            e = ml_error_stack_keep_first(e, f);
    }
    return e;
}

// Changes one bit and keeps count equal to the population of the bits. The caller must have
// checked that the bit differs, or the count would drift from the bitmap.
ml_error_stack *change_bit(bp_cluster_table_t *t, bp_cluster_table_run_t *r, uint32_t bit, bool value) {
    if (value) {
        ML_ASSERT(r->count < t->run_bits, "Too many set bits.");
        ml_bitmap_set_bit(r->bits, bit);
        r->count++;
    } else {
        ML_ASSERT(r->count > 0, "Too many unset bits.");
        ml_bitmap_clear_bit(r->bits, bit);
        r->count--;
    }
    // Counts changes, not distinct bits: setting a bit and clearing it again adds 2. At the
    // threshold the run is written back, which resets the counter.
    r->dirty++;
    // If this write fails the bit is still changed in memory, and the run stays dirty.
    if (r->dirty >= t->dirty_threshold) return write_back(t, r);
    return nullptr;
}

// Sets or clears the given flags of one cluster, flag by flag. An error stops the loop with the
// earlier flags already changed. c must be at least 1.
ml_error_stack *set_bits(bp_cluster_table_t *t, uint32_t c, uint8_t flags, bool value, uint32_t mode) {
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        uint8_t flag = flag_at(i);
        if ((flags & flag) == 0) continue;
        bp_cluster_table_run_t *r = nullptr;
        ml_error_stack *e = get_run(t, flag, run_first(t, c), &r);
        if (e != nullptr) return e;
        uint32_t bit = (c - 1) % t->run_bits;
        bool now = ml_bitmap_test_bit(r->bits, bit);
        // A bit that already has the value is left alone, so repeated calls neither dirty the run
        // nor upset its count.
        if (now == value) continue;
        bool correcting = mode == BP_CLUSTER_TABLE_SET_CORRECT || mode == BP_CLUSTER_TABLE_SET_CORRECT_EMPTY;
        // Corrupt is the flag that defaults to set, so in this mode clearing it is no sign of a
        // stale entry and gets no warning.
        if (mode == BP_CLUSTER_TABLE_SET_CORRECT_EMPTY && flag == BP_CLUSTER_TABLE_CORRUPT && !value)
            correcting = false;
        if (correcting && !t->quiet_corrections)
            BP_CLUSTER_LOG(t->log, LOG_WARNING,
                           "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. "
                           "Correcting. Internal reference #%s.",
                           c, FLAG_NAMES[i], value ? "set" : "clear", "CC8A629C");
        e = change_bit(t, r, bit, value);
        if (e != nullptr) return e;
    }
    // Setting Corrupt does not wait for the dirty threshold: the flag's dirty runs are written and
    // its bitmap flushed before the call returns, even if the bit was set already.
    if (value && (flags & BP_CLUSTER_TABLE_CORRUPT) != 0) return write_back_flags(t, BP_CLUSTER_TABLE_CORRUPT);
    return nullptr;
}

// The highest cluster only rises here. It bounds the iterators and stands in for an open-ended
// range, so clearing flags does not shrink either.
void raise_highest(bp_cluster_table_t *t, uint32_t c) {
    if (c > t->highest) t->highest = c;
}

ml_error_stack *invalid_cluster() {
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster number.");
}
ml_error_stack *empty_flags() { return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Flags should not be empty."); }
ml_error_stack *invalid_range(uint32_t first, uint32_t last) {
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "Invalid cluster range %u-%u.", first, last);
}

// The test of one cluster: NO, YES or UNKNOWN (cheap only).
ml_error_stack *test_bits(bp_cluster_table_t *t, uint32_t c, uint8_t flags, bool all, bool cheap, uint32_t *out) {
    // The answer if no flag settles it early. With no flags given the loop does nothing and the
    // answer is NO, whether all or any was asked for.
    uint32_t recorded = BP_CLUSTER_TABLE_NO;
    bool unknown = false;
    uint32_t first = run_first(t, c), bit = (c - 1) % t->run_bits;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        uint8_t flag = flag_at(i);
        if ((flags & flag) == 0) continue;
        bp_cluster_table_run_t *r = nullptr;
        bool set = false;
        if (cheap) {
            r = cached(t, flag, first);
            if (r == nullptr) {
                // An uncached run leaves the answer open, but the loop goes on, since another flag
                // can still settle it. Asking for any of two flags, one uncached and one cached
                // and set, gives YES; if the cached one is clear, the answer is UNKNOWN.
                unknown = true;
                continue;
            }
            set = r->count != 0 && ml_bitmap_test_bit(r->bits, bit);
        } else {
            stat_add(t, STAT_TABLE_READ_COUNT, 1);
            r = cached(t, flag, first);
            if (r != nullptr) {
                stat_add(t, STAT_TABLE_HIT_COUNT, 1);
                set = r->count != 0 && ml_bitmap_test_bit(r->bits, bit);
            } else if (stored_count(t, flag, first) != 0) {
                ml_error_stack *e = load_run(t, flag, first, &r);
                if (e != nullptr) {
                    *out = BP_CLUSTER_TABLE_NO;
                    return e;
                }
                set = r->count != 0 && ml_bitmap_test_bit(r->bits, bit);
            }
        }
        if (!all) {
            if (set) {
                *out = BP_CLUSTER_TABLE_YES;
                return nullptr;
            }
        } else {
            if (!set) {
                *out = BP_CLUSTER_TABLE_NO;
                return nullptr;
            }
            // Reached only when this flag is set. If the loop ends without a clear flag or an
            // uncached run, all flags asked for were set.
            if (!unknown) recorded = BP_CLUSTER_TABLE_YES;
        }
    }
    *out = unknown ? BP_CLUSTER_TABLE_UNKNOWN : recorded;
    ML_ASSERT(cheap || *out != BP_CLUSTER_TABLE_UNKNOWN, "Maybe generated when not operating cheaply.");
    return nullptr;
}

// Set bits of the flags in [f, l], both inside one run.
ml_error_stack *count_one_run(bp_cluster_table_t *t, uint32_t f, uint32_t l, uint8_t flags, uint64_t *out) {
    *out = 0;
    uint32_t first = run_first(t, f);
    // The caller splits longer ranges at run boundaries, as the iterator count does.
    ML_ASSERT(first == run_first(t, l) && f <= l, "Cluster range not within one run.");
    uint64_t span = uint64_t(l) - f + 1;
    uint32_t b0 = (f - 1) % t->run_bits;
    bool whole = span == t->run_bits;
    uint32_t n = 0;
    uint8_t single = 0;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++)
        if ((flags & flag_at(i)) != 0) {
            n++;
            single = flag_at(i);
        }
    // One flag can often be answered from its count alone: a full run gives the whole span, an
    // empty one gives 0, and a span covering the run gives the count itself. Only a partial span
    // of a partly set run is loaded.
    if (n == 1) {
        bp_cluster_table_run_t *r = cached(t, single, first);
        if (r == nullptr) {
            uint64_t sc = stored_count(t, single, first);
            // Uses the stored count because the run is not cached here, so no newer count exists
            // in memory.
            if (sc == t->run_bits) {
                *out = span;
                return nullptr;
            }
            if (whole || sc == 0) {
                *out = sc;
                return nullptr;
            }
            ml_error_stack *e = load_run(t, single, first, &r);
            if (e != nullptr) return e;
        }
        *out = whole ? r->count : ml_bitmap_count_set_in_range(r->bits, b0, span);
        return nullptr;
    }
    ml_bitmap *matches = nullptr;
    // With several flags a cluster counts once, however many of them it has. If one flag fills the
    // run, each cluster in the span matches, so this check over all flags comes before anything is
    // loaded.
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        uint8_t flag = flag_at(i);
        if ((flags & flag) == 0) continue;
        uint64_t k = known_count(t, flag, first);
        if (k == t->run_bits) {
            if (matches != nullptr) ml_bitmap_destroy(matches);
            *out = span;
            return nullptr;
        }
    }
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        uint8_t flag = flag_at(i);
        // A run with no set bits adds nothing to the union and is not loaded.
        if ((flags & flag) == 0 || known_count(t, flag, first) == 0) continue;
        bp_cluster_table_run_t *r = nullptr;
        ml_error_stack *e = get_run(t, flag, first, &r);
        if (e != nullptr) {
            if (matches != nullptr) ml_bitmap_destroy(matches);
            return e;
        }
        if (matches == nullptr) {
            // The first run is copied, not kept by pointer, since loading the next flag's run may
            // evict it.
            matches = ml_bitmap_create(t->run_bits);
            bool same = ml_bitmap_copy(matches, r->bits);
            ML_ASSERT(same, "p_matches and p_entry->p_bitmap have different size.");
        } else {
            ml_bitmap_or(matches, r->bits);
        }
    }
    // If no flag had a set bit there is no union bitmap, and the result stays 0.
    if (matches != nullptr) {
        *out = ml_bitmap_count_set_in_range(matches, b0, span);
        ml_bitmap_destroy(matches);
    }
    return nullptr;
}

// Bits equal to value in one run of a single flag, positions inside the
// excluded ranges left out.
ml_error_stack *count_run(bp_cluster_table_t *t, uint64_t run, uint8_t flag, bool value,
                          const ml_range_list *excluded, uint64_t *out) {
    *out = 0;
    // The inverse of run_index: with 1000 bits per run, run 2 starts at cluster 2001.
    uint32_t first = static_cast<uint32_t>(run * t->run_bits + 1);
    uint32_t last = run_last(t, first);
    bool touched = false;
    if (excluded != nullptr) {
        ml_range_list_iterator it;
        ml_range_list_iterator_at(excluded, first, &it);
        uint32_t a, b;
        // The first excluded range ending at or after the run's start matters only if it begins
        // inside or before the run.
        touched = ml_range_list_iterator_next(excluded, &it, &a, &b) && a <= last;
    }
    if (!touched) {
        // Without an exclusion in this run the count is enough. With 1000 bits and 300 set, asking
        // for clear bits gives 700, with no disk read of the run.
        uint64_t k = known_count(t, flag, first);
        *out = value ? k : t->run_bits - k;
        return nullptr;
    }
    bp_cluster_table_run_t *r = nullptr;
    ml_error_stack *e = get_run(t, flag, first, &r);
    if (e != nullptr) return e;
    uint64_t n = 0;
    uint64_t position = first;
    ml_range_list_iterator it;
    ml_range_list_iterator_at(excluded, first, &it);
    uint32_t a, b;
    // Adds up the gaps between the excluded ranges. For run 1-1000 with 101-200 excluded, the
    // first round counts 100 bits from offset 0, and the second 800 bits from offset 200.
    while (position <= last) {
        bool more = ml_range_list_iterator_next(excluded, &it, &a, &b);
        uint64_t stop = more && a <= last ? a : uint64_t(last) + 1;
        // A range that began before the run puts stop at or below position, which leaves no gap to
        // count.
        if (stop > position)
            n += ml_bitmap_count_in_range(r->bits, value, position - first, stop - position);
        if (!more || a > last) break;
        // 64-bit, so a range ending at 0xFFFFFFFF moves position past the run instead of back to
        // 0.
        position = uint64_t(b) + 1;
    }
    *out = n;
    return nullptr;
}

// Finds the lowest cluster in [f, l] where at least one of the flags has the wanted value; 0 means
// none. Runs are taken in ascending order, so the first run with a match holds the answer.
ml_error_stack *find_locked(bp_cluster_table_t *t, uint32_t f, uint32_t l, uint8_t flags, bool want,
                            uint32_t *out) {
    *out = 0;
    if (f == 0 || l < f) return nullptr;
    for (uint64_t first = run_first(t, f); first <= l; first += t->run_bits) {
        uint32_t rf = static_cast<uint32_t>(first);
        // Trims the search to the part of the run inside [f, l]. With 1000 bits per run and f =
        // 1500, the run starts at 1001 and the search at offset 499.
        uint32_t lo = rf < f ? f : rf;
        uint32_t hi = run_last(t, rf) > l ? l : run_last(t, rf);
        // The lowest match over all flags of this run; the flags are searched one after the other,
        // so the first hit need not be the lowest.
        uint64_t best = UINT64_MAX;
        for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
            uint8_t flag = flag_at(i);
            if ((flags & flag) == 0) continue;
            uint64_t k = known_count(t, flag, rf);
            // The count shows that this run cannot hold the wanted value, so it is not loaded.
            if ((want && k == 0) || (!want && k == t->run_bits)) continue;
            bp_cluster_table_run_t *r = nullptr;
            ml_error_stack *e = get_run(t, flag, rf, &r);
            if (e != nullptr) return e;
            uint64_t position = 0;
            if (ml_bitmap_find_in_range(r->bits, want, lo - rf, uint64_t(hi) - lo + 1, &position) &&
                position < best)
                best = position;
        }
        if (best != UINT64_MAX) {
            // The position counts from the start of the run, not from lo: run start 1001 with
            // position 699 gives cluster 1700.
            uint64_t c = rf + best;
            ML_ASSERT(c >= f && c <= l, "Cluster out of range.");
            *out = static_cast<uint32_t>(c);
            return nullptr;
        }
        if (run_last(t, rf) == 0xFFFFFFFFu) break;
    }
    return nullptr;
}

using Lock = ml_mutex_hold;

// Removes cached runs without writing them back. With keep_busy, pinned and dirty runs stay, so
// nothing unsaved is lost; without it, unsaved changes are dropped, so the caller must have
// flushed before.
void free_all_runs(bp_cluster_table_t *t, bool keep_busy) {
    // The runs are collected first and removed after the iterator is finalised, so the cache is
    // not changed while it is being walked.
    std::vector<bp_cluster_table_run_t *> gone;
    ml_cache_iterator it;
    ml_cache_iterator_initialise(&it, t->cache, ML_CACHE_FROM_FRONT);
    while (void *p = ml_cache_iterator_next(&it)) {
        bp_cluster_table_run_t *r;
        memcpy(&r, p, sizeof r);
        if (keep_busy && (r->pinned != 0 || r->dirty != 0)) continue;
        gone.push_back(r);
    }
    ml_cache_iterator_finalise(&it);
    for (bp_cluster_table_run_t *r : gone) {
        Key k = key_of(r->flag, r->first);
        ml_cache_remove(t->cache, k.bytes);
        free_run(r);
    }
}

ml_error_stack *make_directory(bp_statistics_t *st, ml_log *log, const std::string &d) {
    ml_error_stack *e = bp_wrap_create_path(st, log, true, d.c_str(), FT_DIRECTORY);
    // A directory that is already there counts as success, so create and open can both call this.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_EXISTS) {
        ml_error_stack_destroy(e);
        return nullptr;
    }
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_INTERNAL);
        ml_error_stack_push(e, "Internal reference #69790B0B.");
        ml_error_stack_push(e, "Error creating cluster table directory \"%s\".", d.c_str());
    }
    return e;
}

// A missing path is a plain false with no error. Callers must look at the error as well, because
// false is returned for both.
bool is_directory(bp_statistics_t *st, ml_log *log, const char *path, ml_error_stack **error) {
    *error = nullptr;
    uint32_t kind = 0;
    ml_error_stack *e = bp_wrap_file_get_type(st, log, path, true, &kind);
    if (e == nullptr) return kind == FT_DIRECTORY;
    if (ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) {
        ml_error_stack_destroy(e);
        return false;
    }
    ml_error_stack_push(e, "Could not determine the type of \"%s\".", path);
    *error = e;
    return false;
}

// Closes each bitmap even after one has failed and returns the first error. The pointers are
// cleared so that a closed bitmap is not reached through the table again.
ml_error_stack *close_bitmaps(bp_cluster_table_t *t) {
    ml_error_stack *e = nullptr;
    for (auto &b : t->bitmaps) {
        e = ml_error_stack_keep_first(e, bp_wrap_disk_bitmap_close(t->statistics, t->log, b));
        b = nullptr;
    }
    return e;
}

// The runs must go before the cache, which holds only pointers to them and would otherwise leave
// them unreachable. Nothing is written here.
void destroy_object(bp_cluster_table_t *t) {
    free_all_runs(t, false);
    ml_cache_destroy(t->cache);
    ml_mutex_destroy(t->mutex);
    t->magic1 = BP_CLUSTER_TABLE_DEAD1;
    t->magic2 = BP_CLUSTER_TABLE_DEAD2;
    delete t;
}

}  // namespace

void bp_cluster_table_check(const bp_cluster_table_t *t) {
    if (t == nullptr) ML_FAIL("NULL.");
    else if (t->magic1 != BP_CLUSTER_TABLE_MAGIC1) ML_FAIL("Mag1.");
    else if (t->magic2 != BP_CLUSTER_TABLE_MAGIC2) ML_FAIL("Mag2.");
}

void bp_cluster_table_check_flags(uint8_t flags, bool single) {
    ML_ASSERT((flags & ~BP_CLUSTER_TABLE_ALL) == 0, "Invalid flags.");
    // A value with one bit has nothing in common with itself minus 1: 4 & 3 is 0, while 6 & 5 is
    // 4. The test for 0 is needed because 0 would pass too.
    if (single) ML_ASSERT(flags != 0 && (flags & (flags - 1)) == 0, "Single flag expected.");
}

const char *bp_cluster_table_flag_name(uint8_t flag) { return FLAG_NAMES[index_of(flag)]; }

// Creates the directory and one bitmap per flag. An error returns at once and leaves the files
// made so far in place.
ml_error_stack *bp_cluster_table_create(bp_statistics_t *st, ml_log *log, const char *directory) {
    std::string d = table_directory(directory);
    ml_error_stack *e = make_directory(st, log, d);
    if (e != nullptr) return e;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        std::string p = flag_path(directory, i);
        uint64_t bytes = 0;
        e = bp_wrap_disk_bitmap_create(st, log, p.c_str(), &bytes);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error creating cluster table file \"%s\".", p.c_str());
            return e;
        }
        if (st != nullptr) bp_statistics_add(st, log, STAT_DISK, int64_t(bytes));
    }
    // The directory is synced last, once all the new file names are in it.
    return bp_wrap_directory_sync(st, log, true, d.c_str());
}

// Tries each file even after an error and returns the first one. The directory itself stays.
ml_error_stack *bp_cluster_table_delete(bp_statistics_t *st, ml_log *log, const char *directory) {
    ml_error_stack *first = nullptr;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        std::string p = flag_path(directory, i);
        ml_error_stack *e = bp_wrap_disk_bitmap_delete(st, log, p.c_str());
        if (e != nullptr) ml_error_stack_push(e, "Error deleting cluster table file \"%s\".", p.c_str());
        first = ml_error_stack_keep_first(first, e);
    }
    return first;
}

// Checks the pool directory, then the table directory, then the files, and stops at the first
// bitmap found. A table with only some of its files therefore counts as existing.
ml_error_stack *bp_cluster_table_exists(bp_statistics_t *st, ml_log *log, const char *directory, bool *exists) {
    *exists = false;
    ml_error_stack *e = nullptr;
    bool ok = is_directory(st, log, directory, &e);
    if (e == nullptr && ok) ok = is_directory(st, log, table_directory(directory).c_str(), &e);
    for (uint32_t i = 0; e == nullptr && ok && i < BP_CLUSTER_TABLE_FLAG_COUNT && !*exists; i++)
        e = bp_wrap_disk_bitmap_exists(st, log, flag_path(directory, i).c_str(), exists);
    if (e != nullptr) {
        *exists = false;
        ml_error_stack_push(e, "Error determining the existence of a cluster table at \"%s\".", directory);
    }
    return e;
}

// Works out whether a verify is wanted, checks the settings, opens one bitmap per flag and, if
// asked, adjusts the file sizes to the highest cluster. On an error everything opened so far is
// closed again and out stays NULL.
ml_error_stack *bp_cluster_table_open(bp_cluster_table_t **out, bp_statistics_t *st, ml_log *log,
                                      const char *directory, const bp_settings_t *settings, bp_states_t *states,
                                      bool correct_sizes, uint32_t highest) {
    ML_ASSERT(out != nullptr, "pp_table should not be NULL!");
    ML_ASSERT(directory != nullptr, "p_directory should not be NULL!");
    *out = nullptr;
    int64_t U = states ? bp_states_get(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY) : 0;
    int64_t V = states ? bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) : BP_CLUSTER_TABLE_VERIFY_DEFAULT;
    bool verify = false;
    bool announce = false;
    // A nonzero U always asks for a verify and logs it. With U at 0, one of the three upgrade
    // states being 1 does the same; otherwise V alone decides, without a log line.
    if (U == 0) {
        if (states && (bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS) == 1 ||
                       bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES) == 1 ||
                       bp_states_get(states, BP_STATES_CLUSTER_UPGRADE_USAGE_STATS) == 1))
            announce = true;
        else
            verify = V != BP_CLUSTER_TABLE_VERIFY_DEFAULT;
    } else {
        announce = true;
    }
    if (announce) {
        BP_CLUSTER_LOG(log, LOG_INFORMATION,
                       "An automatic background cluster table verify will be run. Internal reference #%s.",
                       "C4BE8879");
        verify = true;
    }
    // Either value of U silences the warnings about missing and short files; only 3096 also
    // silences those about corrected flags.
    bool quiet_missing = U == 2048 || U == 3096;
    bool quiet_corrections = V == BP_CLUSTER_TABLE_VERIFY_QUIET || U == 3096;

    uint64_t run_bits = ml_disk_bitmap_run_bits_for_block_size(
        static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE)));
    ML_ASSERT(run_bits != 0, "BP_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE too small.");
    ML_ASSERT(run_bits >= 1 && run_bits <= 0xFFFFFFFFull, "Bitmap run length too short, or too long.");
    if (run_bits == 0 || run_bits > 0xFFFFFFFFull)
        return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Bitmap run length too short, or too long.");
    uint64_t cache_bytes =
        static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_CACHE_SIZE));
    // The cache size is given in bytes and the capacity in runs: with 32768 bits a run takes 4096
    // bytes, so 1 MiB holds 256 runs.
    uint64_t capacity = cache_bytes / (run_bits / 8);
    ML_ASSERT(capacity >= 2, "Cluster table cache too small.");
    // With a single slot, one pinned run would leave evict_one nothing to remove and no other run
    // could be loaded.
    if (capacity < 2) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Cluster table cache too small.");
    uint64_t percent =
        static_cast<uint64_t>(bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT));
    // Rounds up, so any percentage above 0 gives at least 1: 5 percent of 30 bits is 1.5 and
    // becomes 2. Only 0 percent ends in the error below.
    uint64_t threshold = (run_bits * percent + 99) / 100;
    ML_ASSERT(threshold != 0, "Dirty flush threshold too low.");
    if (threshold == 0) return ml_error_stack_create(BP_ERROR_BAD_SETTINGS, "Dirty flush threshold too low.");

    ml_mutex *mutex = nullptr;
    ml_error_stack *e = bp_wrap_mutex_create(&mutex, TABLE_MUTEX_LEVEL, "cluster table mutex");
    if (e != nullptr) return e;
    std::string d = table_directory(directory);
    e = make_directory(st, log, d);
    if (e != nullptr) {
        ml_mutex_destroy(mutex);
        return e;
    }
    auto *t = new bp_cluster_table_t();
    t->magic1 = BP_CLUSTER_TABLE_MAGIC1;
    t->verify_requested = verify;
    t->quiet_corrections = quiet_corrections;
    t->mutex = mutex;
    t->statistics = st;
    t->log = log;
    t->run_bits = static_cast<uint32_t>(run_bits);
    t->dirty_threshold = static_cast<uint32_t>(threshold > 0xFFFFFFFFull ? 0xFFFFFFFFull : threshold);
    t->highest = highest;
    t->states = states;
    t->reuse_clusters = bp_settings_get_integer(settings, BP_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) != 0;
    t->cache = ml_cache_create(capacity, sizeof(Key), sizeof(bp_cluster_table_run_t *), ML_CACHE_LRU);
    t->magic2 = BP_CLUSTER_TABLE_MAGIC2;
    bool any_missing = false;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        std::string p = flag_path(directory, i);
        bool missing = false, corrupt = false;
        uint64_t bytes = 0;
        // Each bitmap gets its flag's default, which is set for Corrupt and clear for the rest.
        e = bp_wrap_disk_bitmap_open(st, log, &t->bitmaps[i], p.c_str(), run_bits, default_of(flag_at(i)), &missing,
                                     &corrupt, &bytes);
        if (e != nullptr) {
            ml_error_stack_push(e, "Cluster table open failed for \"%s\".", FLAG_NAMES[i]);
            // The error from closing is dropped, since the failed open is the cause the caller
            // needs to see.
            ml_error_stack *c = close_bitmaps(t);
            if (c != nullptr) ml_error_stack_destroy(c);
            destroy_object(t);
            return e;
        }
        stat_add(t, STAT_DISK, int64_t(bytes));
        any_missing = any_missing || missing;
        if (missing && !quiet_missing)
            BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster table file(s) for \"%s\" missing, recreated.", FLAG_NAMES[i]);
        if (corrupt) BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster table meta data corrupt, recreating...");
    }
    // Recreated files are new entries in the directory, so it is synced once after all of them are
    // open.
    if (any_missing) e = bp_wrap_directory_sync(st, log, true, d.c_str());
    if (e == nullptr && correct_sizes) {
        // The runs needed to cover the highest cluster, rounded up: highest 2500 with 1000 bits
        // per run gives 3, and highest 0 gives 0.
        uint64_t expected = (uint64_t(highest) + run_bits - 1) / run_bits;
        for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT && e == nullptr; i++) {
            uint64_t stored = ml_disk_bitmap_get_stored_run_count(t->bitmaps[i], nullptr);
            if (stored > expected) {
                BP_CLUSTER_LOG(log, LOG_WARNING, "Cluster table data file too large for flag \"%s\", correcting...",
                               FLAG_NAMES[i]);
                uint64_t freed = 0;
                e = bp_wrap_disk_bitmap_get_run(st, log, t->bitmaps[i], expected, &freed);
                stat_add(t, STAT_DISK, -int64_t(freed));
            } else if (stored < expected && !(flag_at(i) == BP_CLUSTER_TABLE_REUSE && !t->reuse_clusters)) {
                if (!quiet_missing)
                    BP_CLUSTER_LOG(log, LOG_WARNING,
                                   "Cluster table data file too small for flag \"%s\", correcting...", FLAG_NAMES[i]);
                // The bits are thrown away unread. The read is made for its effect on the file,
                // whose growth comes back in added and goes into the disk statistic.
                ml_bitmap *bits = ml_bitmap_create(run_bits);
                uint64_t added = 0;
                e = bp_wrap_disk_bitmap_read_run(st, log, t->bitmaps[i], bits, expected - 1, &added);
                ml_bitmap_destroy(bits);
                if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_CORRUPT) {
                    ml_log_printf_error(log, LOG_WARNING, e, __FILE__, __func__, __LINE__,
                                        "Cluster table run %lu read for %s encountered corruption. Ignored.",
                                        (unsigned long)(expected - 1), FLAG_NAMES[i]);
                    ml_error_stack_destroy(e);
                    e = nullptr;
                }
                stat_add(t, STAT_DISK, int64_t(added));
                stat_add(t, STAT_TABLE_DISK_READ_COUNT, 1);
            }
        }
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Error creating cluster table.");
        ml_error_stack *c = close_bitmaps(t);
        if (c != nullptr) ml_error_stack_destroy(c);
        destroy_object(t);
        return e;
    }
    *out = t;
    return nullptr;
}

// Takes the mutex itself, so it must not be called with the mutex held.
ml_error_stack *bp_cluster_table_flush(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    ml_error_stack *e = write_back_flags(t, BP_CLUSTER_TABLE_ALL);
    if (e != nullptr) ml_error_stack_push(e, "Error flushing cluster table.");
    return e;
}

ml_error_stack *bp_cluster_table_sync(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    ml_error_stack *e = write_back_flags(t, BP_CLUSTER_TABLE_ALL);
    // Runs only if all runs were written and flushed, and stops at the first bitmap that fails to
    // sync.
    for (uint32_t i = 0; e == nullptr && i < BP_CLUSTER_TABLE_FLAG_COUNT; i++)
        e = bp_wrap_disk_bitmap_sync(t->statistics, t->log, t->bitmaps[i]);
    if (e != nullptr) ml_error_stack_push(e, "Error syncing cluster table.");
    return e;
}

ml_error_stack *bp_cluster_table_close(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    // Flushing comes before the bitmaps are closed, since write-back needs them open. Whatever
    // fails, the object is freed below, so the caller must not use the table again even when an
    // error is returned.
    ml_error_stack *e = bp_cluster_table_flush(t);
    e = ml_error_stack_keep_first(e, close_bitmaps(t));
    ml_mutex_lock(t->mutex);
    ml_mutex_unlock(t->mutex);
    destroy_object(t);
    if (e != nullptr) ml_error_stack_push(e, "Error destroying cluster table.");
    return e;
}

ml_error_stack *bp_cluster_table_set_flags(bp_cluster_table_t *t, uint32_t c, uint8_t flags, bool value,
                                           uint32_t mode) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flags, false);
    if (c == 0) return invalid_cluster();
    if (flags == 0) return empty_flags();
    Lock lock(t->mutex);
    // Raised before the flags change, so the highest cluster covers c even if set_bits fails.
    raise_highest(t, c);
    return set_bits(t, c, flags, value, mode);
}

ml_error_stack *bp_cluster_table_set_flags_range(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flags,
                                                 bool value, uint32_t mode) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flags, false);
    if (flags == 0) return empty_flags();
    Lock lock(t->mutex);
    // The largest number means up to the highest known cluster, and is read under the mutex so
    // that it cannot change meanwhile. In a table with no clusters it becomes 0, which the next
    // line rejects.
    if (last == 0xFFFFFFFFu) last = t->highest;
    if (first == 0 || last == 0 || last < first) return invalid_range(first, last);
    raise_highest(t, last);
    // The counter has 64 bits so that it can pass the last 32-bit number. An error leaves the
    // clusters before it changed.
    for (uint64_t c = first; c <= last; c++) {
        ml_error_stack *e = set_bits(t, static_cast<uint32_t>(c), flags, value, mode);
        if (e != nullptr) return e;
    }
    return nullptr;
}

ml_error_stack *bp_cluster_table_update_flags(bp_cluster_table_t *t, uint32_t c, uint8_t flags, uint8_t mask,
                                              uint32_t mode) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(mask, false);
    if (c == 0) return invalid_cluster();
    if (mask == 0) return empty_flags();
    Lock lock(t->mutex);
    raise_highest(t, c);
    // Only bits in mask are touched. With flags 5 and mask 6, bit 4 is set, bit 2 is cleared and
    // bit 1 is left as it was.
    uint8_t on = flags & mask, off = static_cast<uint8_t>(mask & ~flags);
    if (on != 0)
        if (ml_error_stack *e = set_bits(t, c, on, true, mode)) return e;
    if (off != 0) return set_bits(t, c, off, false, mode);
    return nullptr;
}

// Fetches the run of each flag, so it may read several from disk. On an error the flags gathered
// so far are reset to 0, and the caller does not see a partial answer.
ml_error_stack *bp_cluster_table_get_flags(bp_cluster_table_t *t, uint32_t c, uint8_t *flags) {
    bp_cluster_table_check(t);
    *flags = 0;
    if (c == 0) return invalid_cluster();
    Lock lock(t->mutex);
    uint32_t first = run_first(t, c), bit = (c - 1) % t->run_bits;
    for (uint32_t i = 0; i < BP_CLUSTER_TABLE_FLAG_COUNT; i++) {
        bp_cluster_table_run_t *r = nullptr;
        ml_error_stack *e = get_run(t, flag_at(i), first, &r);
        if (e != nullptr) {
            *flags = 0;
            return e;
        }
        if (ml_bitmap_test_bit(r->bits, bit)) *flags |= flag_at(i);
    }
    return nullptr;
}

ml_error_stack *bp_cluster_table_test_flags(bp_cluster_table_t *t, uint32_t c, uint8_t flags, bool all, bool *out) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flags, false);
    *out = false;
    if (c == 0) return invalid_cluster();
    Lock lock(t->mutex);
    uint32_t answer = BP_CLUSTER_TABLE_NO;
    ml_error_stack *e = test_bits(t, c, flags, all, false, &answer);
    ML_ASSERT(e != nullptr || answer <= BP_CLUSTER_TABLE_YES, "Unexpected non-Boolean result returned.");
    *out = e == nullptr && answer == BP_CLUSTER_TABLE_YES;
    return e;
}

// Looks only at cached runs, so it does no disk work and has no error to pass on. The price is
// UNKNOWN when a run that matters is not cached.
uint32_t bp_cluster_table_test_flags_cheap(bp_cluster_table_t *t, uint32_t c, uint8_t flags, bool all) {
    bp_cluster_table_check(t);
    if (c == 0) return BP_CLUSTER_TABLE_NO;
    Lock lock(t->mutex);
    uint32_t answer = BP_CLUSTER_TABLE_NO;
    ml_error_stack *e = test_bits(t, c, flags, all, true, &answer);
    ML_ASSERT(e == nullptr, "Unexpected error stack.");
    if (e != nullptr) ml_error_stack_destroy(e);
    return answer;
}

namespace {

// Tests one flag and sets it right when it differs from expected. corrected is set before the
// write, so it is true even if the write then fails. The caller holds the mutex.
ml_error_stack *check_flag_locked(bp_cluster_table_t *t, uint32_t c, uint8_t flag, bool expected, bool *corrected) {
    uint32_t answer = BP_CLUSTER_TABLE_NO;
    ml_error_stack *e = test_bits(t, c, flag, true, false, &answer);
    if (e != nullptr) return e;
    ML_ASSERT(answer != BP_CLUSTER_TABLE_UNKNOWN, "Unexpected 'maybe' result returned.");
    if ((answer == BP_CLUSTER_TABLE_YES) == expected) return nullptr;
    *corrected = true;
    raise_highest(t, c);
    return set_bits(t, c, flag, expected, BP_CLUSTER_TABLE_SET_PLAIN);
}

}  // namespace

ml_error_stack *bp_cluster_table_check_flag(bp_cluster_table_t *t, uint32_t c, uint8_t flag, bool expected,
                                            bool *corrected) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flag, true);
    *corrected = false;
    if (c == 0) return invalid_cluster();
    Lock lock(t->mutex);
    return check_flag_locked(t, c, flag, expected, corrected);
}

// Clears one flag for the clusters above c in the runs stored on disk, for instance after the
// highest cluster has dropped.
ml_error_stack *bp_cluster_table_clear_flag_after(bp_cluster_table_t *t, uint32_t c, uint8_t flag, bool *corrected) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flag, true);
    *corrected = false;
    Lock lock(t->mutex);
    uint64_t stored = ml_disk_bitmap_get_stored_run_count(t->bitmaps[index_of(flag)], nullptr);
    uint64_t end = stored * t->run_bits;
    ML_ASSERT(end <= 0xFFFFFFFFull, "Disk bitmap too big.");
    if (end > 0xFFFFFFFFull) end = 0xFFFFFFFFull;
    // Whole runs at a time: only the set bits after c need a change.
    for (uint64_t x = uint64_t(c) + 1; x <= end;) {
        uint32_t first = run_first(t, static_cast<uint32_t>(x));
        uint32_t last = run_last(t, first);
        // A run with a count of 0 has nothing to clear and is not loaded.
        if (known_count(t, flag, first) != 0) {
            bp_cluster_table_run_t *r = nullptr;
            ml_error_stack *e = get_run(t, flag, first, &r);
            if (e != nullptr) return e;
            uint64_t position = 0;
            // Only the first run can start partway. With c = 1500 and 1000 bits per run, x is 1501
            // and from is 500, so clusters 1001 to 1500 keep their flag.
            uint64_t from = x - first;
            while (from < t->run_bits &&
                   ml_bitmap_find_in_range(r->bits, true, from, t->run_bits - from, &position)) {
                *corrected = true;
                // This may write the run back, but it evicts nothing, so r stays valid for the
                // rest of the loop.
                e = change_bit(t, r, static_cast<uint32_t>(position), false);
                if (e != nullptr) return e;
                from = position + 1;
            }
        }
        x = uint64_t(last) + 1;
    }
    return nullptr;
}

// Loads each run the range touches and sets its pin mark. The mark is a value, not a counter, so a
// single call with 0 unpins a run however often it was pinned. An error leaves the runs before it
// changed.
ml_error_stack *bp_cluster_table_pin_range(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flag,
                                           uint32_t pin) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flag, true);
    if (first == 0 || last == 0 || last < first) return invalid_range(first, last);
    Lock lock(t->mutex);
    // Starts at the beginning of the run that holds first, so a range of one cluster pins its
    // whole run.
    for (uint64_t f = run_first(t, first); f <= last; f += t->run_bits) {
        bp_cluster_table_run_t *r = nullptr;
        ml_error_stack *e = get_run(t, flag, static_cast<uint32_t>(f), &r);
        if (e != nullptr) return e;
        r->pinned = pin;
    }
    return nullptr;
}

ml_error_stack *bp_cluster_table_find(bp_cluster_table_t *t, uint32_t first, uint32_t last, uint8_t flags,
                                      bool want_set, uint32_t *cluster) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flags, false);
    Lock lock(t->mutex);
    return find_locked(t, first, last, flags, want_set, cluster);
}

ml_error_stack *bp_cluster_table_find_best_run(bp_cluster_table_t *t, const ml_range_list *excluded, uint8_t flag,
                                               bool value, uint32_t *first, uint32_t *count) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flag, true);
    Lock lock(t->mutex);
    uint64_t stored = ml_disk_bitmap_get_stored_run_count(t->bitmaps[index_of(flag)], nullptr);
    // With nothing stored there is nothing to compare: the first run is returned, with all its
    // bits counted as clear.
    if (stored == 0) {
        *first = 1;
        *count = value ? 0 : t->run_bits;
        return nullptr;
    }
    uint64_t best = 0, best_run = 0;
    bool found = false;
    for (uint64_t run = 0; run < stored && run * t->run_bits < 0xFFFFFFFFull; run++) {
        uint64_t n = 0;
        ml_error_stack *e = count_run(t, run, flag, value, excluded, &n);
        if (e != nullptr) {
            *first = 0;
            *count = 0;
            return e;
        }
        ML_ASSERT(n <= 0xFFFFFFFEull, "Too many bits for 1 flag.");
        // Only a larger count replaces the best, so the lowest run wins a tie. found lets the
        // first run in even when its count is 0.
        if (!found || n > best) {
            best = n;
            best_run = run;
            found = true;
        }
    }
    *first = static_cast<uint32_t>(best_run * t->run_bits + 1);
    *count = static_cast<uint32_t>(best);
    return nullptr;
}

// Needs no mutex, because run_bits does not change after open. With 1000 bits per run, cluster
// 2500 gives first 2001 and offset 499.
bp_cluster_table_position_t bp_cluster_table_get_run_position(const bp_cluster_table_t *t, uint32_t c) {
    bp_cluster_table_check(t);
    ML_ASSERT(c != 0, "Invalid cluster number.");
    if (c == 0) return {0, 0};
    return {run_first(t, c), (c - 1) % t->run_bits};
}

uint32_t bp_cluster_table_get_highest_cluster(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    return t->highest;
}

bool bp_cluster_table_is_verify_requested(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    return t->verify_requested;
}

// Resets the request in memory and the two verify states, so that they do not ask for another
// verify at the next open. The three upgrade states that open also looks at are left alone.
void bp_cluster_table_clear_verify_request(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    t->verify_requested = false;
    if (t->states != nullptr) {
        bp_states_set(t->states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
        bp_states_set(t->states, BP_STATES_CLUSTER_TABLE_VERIFY, BP_CLUSTER_TABLE_VERIFY_DEFAULT);
    }
}

uint64_t bp_cluster_table_get_disk_size(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    uint64_t n = 0;
    for (auto *b : t->bitmaps) n += ml_disk_bitmap_get_disk_size(b);
    return n;
}

uint64_t bp_cluster_table_get_memory_usage(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    // Counts the bitmap bytes only: 10 cached runs of 32768 bits give 40960. The run objects and
    // the cache's own memory are not in the figure.
    return uint64_t(t->run_bits / 8) * ml_cache_get_count(t->cache);
}

void bp_cluster_table_empty_cache(bp_cluster_table_t *t) {
    bp_cluster_table_check(t);
    Lock lock(t->mutex);
    // Pinned and dirty runs stay, so this needs no disk write and the reuse table keeps its
    // current run.
    free_all_runs(t, true);
}

// Builds the heading for a dump; clusters 3 and 7 give "Dumping cluster table flags for clusters
// 3, 7." NULL stands for all clusters.
std::string bp_cluster_table_dump_text(const std::vector<uint32_t> *clusters) {
    if (clusters == nullptr) return "Dumping cluster table flags for each cluster.";
    std::string s = "Dumping cluster table flags for cluster";
    if (clusters->size() > 1) s += "s";
    for (size_t i = 0; i < clusters->size(); i++)
        s += " " + std::to_string((*clusters)[i]) + (i + 1 < clusters->size() ? "," : ".");
    return s;
}

void bp_cluster_table_iterator_check(const bp_cluster_table_iterator_t *it) {
    if (it == nullptr) ML_FAIL("NULL.");
    else if (it->magic1 != BP_CLUSTER_TABLE_ITERATOR_MAGIC1) ML_FAIL("Mag1.");
    else if (it->magic2 != BP_CLUSTER_TABLE_ITERATOR_MAGIC2) ML_FAIL("Mag2.");
}

// The iterator only points to the table, so the table must stay open as long as the iterator is
// used. It pins no runs and starts before cluster 1.
ml_error_stack *bp_cluster_table_iterator_create(bp_cluster_table_t *t, uint8_t flags,
                                                 bp_cluster_table_iterator_t **out) {
    bp_cluster_table_check(t);
    bp_cluster_table_check_flags(flags, false);
    *out = new bp_cluster_table_iterator_t{BP_CLUSTER_TABLE_ITERATOR_MAGIC1, t, flags, 0, 0,
                                           BP_CLUSTER_TABLE_ITERATOR_MAGIC2};
    return nullptr;
}

ml_error_stack *bp_cluster_table_iterator_next(bp_cluster_table_iterator_t *it, uint32_t *cluster) {
    bp_cluster_table_iterator_check(it);
    *cluster = 0;
    bp_cluster_table_t *t = it->table;
    Lock lock(t->mutex);
    // At the highest cluster the iteration ends with cluster 0 and no error. The test also keeps
    // last + 1 from wrapping.
    if (it->last >= t->highest || it->flags == 0) return nullptr;
    // The mutex is held only during a call, so flags changed between calls are seen if they lie
    // after the last cluster returned. An error leaves the position alone, and the next call tries
    // the same place again.
    ml_error_stack *e = find_locked(t, it->last + 1, t->highest, it->flags, true, cluster);
    if (e == nullptr && *cluster != 0) {
        it->last = *cluster;
        it->returned++;
    }
    return e;
}

// Adds the clusters already returned to those still ahead, without moving the iterator.
ml_error_stack *bp_cluster_table_iterator_count(bp_cluster_table_iterator_t *it, uint32_t *count) {
    bp_cluster_table_iterator_check(it);
    ML_ASSERT(count != nullptr, "Count pointer is NULL");
    *count = 0;
    bp_cluster_table_t *t = it->table;
    Lock lock(t->mutex);
    uint64_t total = it->returned;
    uint32_t single = it->flags != 0 && (it->flags & (it->flags - 1)) == 0;
    if (it->flags != 0 && it->last < t->highest) {
        uint32_t f = it->last + 1, l = t->highest;
        for (uint64_t x = f; x <= l;) {
            uint32_t first = run_first(t, static_cast<uint32_t>(x));
            uint32_t last = run_last(t, first);
            uint32_t lo = static_cast<uint32_t>(x), hi = last > l ? l : last;
            uint64_t n = 0;
            ml_error_stack *e = nullptr;
            // A whole run with one flag is counted without loading it. With highest 2500 and 1000
            // bits per run, a new iterator counts 1-1000 and 2001 onwards differently: full runs
            // use their counts, while 2001-2500 goes to count_one_run.
            if (single && lo == first && hi == last)
                e = count_run(t, run_index(t, first), it->flags, true, nullptr, &n);
            else
                e = count_one_run(t, lo, hi, it->flags, &n);
            if (e != nullptr) return e;
            total += n;
            ML_ASSERT(total - it->returned <= uint64_t(l) - f + 1, "Error counting clusters.");
            // 64-bit, so that a run ending at 0xFFFFFFFF ends the loop.
            x = uint64_t(last) + 1;
        }
    }
    *count = static_cast<uint32_t>(total);
    return nullptr;
}

// Accepts NULL. The table is not touched, so no mutex is needed.
void bp_cluster_table_iterator_destroy(bp_cluster_table_iterator_t *it) {
    if (it == nullptr) return;
    bp_cluster_table_iterator_check(it);
    it->magic1 = BP_CLUSTER_TABLE_ITERATOR_DEAD1;
    it->magic2 = BP_CLUSTER_TABLE_ITERATOR_DEAD2;
    delete it;
}
