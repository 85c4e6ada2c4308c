// The index cache (see the header).
#include "blockpool/store/index/bp_index_cache.h"

#include <string.h>
#include <unistd.h>

#include "blockpool/core/bp_settings.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/misc.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/mutex_pool.h"
#include "common/runtime/usebanks.h"

namespace {

constexpr uint32_t kMutexLevel = 45;
// The cycle locks are not ranked yet: their order (a cycle lock before any
// cluster, bp_blocklet_matcher.h) is kept by the store, but many test
// fixtures index a cluster they hold checked out, and a sweep test holds
// several cycles at once.
constexpr uint32_t kPoolLevel = ML_MUTEX_NO_ORDER;

// The reason is read when the notice is logged, not when the roll-over happened, so it reflects
// the latest memory refusal recorded by then. A reason other than the three handled here logs
// nothing.
void log_notice(bp_index_cache *cache, const char *from, const char *to) {
    ml_log *log = cache->io.log;
    if (log == nullptr) return;
    uint32_t reason = usebanks_last_reason();
    if (reason == MB_REASON_SOFT_LIMIT) {
        char size[64];
        ML_LOG(log, ml_log_level::Notice,
               "Running low on memory. Rolling index cache mode from %s to %s mode. Encountered self-imposed limit (%s).",
               from, to, misc_size_text(usebanks_get_limit(), size));
    } else if (reason == MB_REASON_OUT_OF_MEMORY) {
        ML_LOG(log, ml_log_level::Notice,
               "Running low on memory. Rolling index cache mode from %s to %s mode. Malloc() call failed. BFST is within "
               "its memory budget but the machine has run out of memory.",
               from, to);
    } else if (reason == MB_REASON_NONE) {
        ML_LOG(log, ml_log_level::Notice,
               "Running low on memory. Rolling index cache mode from %s to %s mode. Unknown reason.", from, to);
    }
}

// With the mutex held: logs pending notices with it released.
void emit_notices(bp_index_cache *cache) {
    if (!cache->notice_memory_to_hybrid && !cache->notice_hybrid_to_disk) return;
    bool m2h = cache->notice_memory_to_hybrid, h2d = cache->notice_hybrid_to_disk;
    // The flags are copied and cleared before the mutex is released, so a second thread arriving
    // during the logging does not log the same change again. Other threads may change the cache in
    // that gap, so callers must not rely on guarded values they read before this call.
    cache->notice_memory_to_hybrid = cache->notice_hybrid_to_disk = 0;
    ml_mutex_unlock(cache->mutex);
    if (m2h) log_notice(cache, "memory", "hybrid");
    if (h2d) log_notice(cache, "hybrid", "disk");
    ml_mutex_lock(cache->mutex);
}

// Needs the index cache mutex held, since the array can grow or shrink. With 4 entries the valid
// numbers are 0 to 3; 4 fails the check and gives null, which the locking functions pass on to
// their callers.
bp_cycle_cache_entry *entry_at(bp_index_cache *cache, uint32_t n) {
    if (n >= cache->entries.size()) {
        ML_FAIL("Cycle number too high.");
        return nullptr;
    }
    return cache->entries[n];
}

// Tells whether a cycle in the given mode is still to be moved at this roll-over level.
bool qualifies(uint32_t level, uint32_t mode) {
    switch (level) {
    case BP_INDEX_CACHE_MEMORY: return mode == BP_INDEX_CACHE_MEMORY;
    case BP_INDEX_CACHE_COMPACT: return mode == BP_INDEX_CACHE_COMPACT;
    case BP_INDEX_CACHE_HYBRID:
        // The Hybrid level also takes Memory and Compact cycles, because the level can drop while
        // some of them were busy or failed to flush. Such a cycle then goes straight to Disk, the
        // creation mode at that point.
        return mode == BP_INDEX_CACHE_HYBRID || mode == BP_INDEX_CACHE_MEMORY || mode == BP_INDEX_CACHE_COMPACT;
    default: return false;
    }
}

// Gives the number of cycles the current level still has to move, taken from the mode counts, so
// that a step with nothing to do ends without walking the entries. For the Hybrid level it must
// sum the same modes that qualifies accepts.
int32_t pending(const bp_index_cache *cache) {
    const int32_t *c = cache->mode_count;
    if (cache->level == BP_INDEX_CACHE_MEMORY) return c[BP_INDEX_CACHE_MEMORY];
    if (cache->level == BP_INDEX_CACHE_COMPACT) return c[BP_INDEX_CACHE_COMPACT];
    return c[BP_INDEX_CACHE_HYBRID] + c[BP_INDEX_CACHE_MEMORY] + c[BP_INDEX_CACHE_COMPACT];
}

// One roll-over step, with the mutex held: moves at most one cycle.
bool step(bp_index_cache *cache) {
    int64_t sweeps = bp_settings_get_integer(cache->io.settings, BP_SETTINGS_INDEX_SWEEP_COUNT);
    int64_t delay = bp_settings_get_integer(cache->io.settings, BP_SETTINGS_INDEX_SWEEP_DELAY);
    for (int64_t sweep = 0; sweep < sweeps; sweep++) {
        if (pending(cache) == 0) return false;
        // The position may only advance while no cycle has been passed over as busy, so that the
        // next step comes back to it. Example: from position 3, cycle 3 does not qualify (position
        // becomes 4), cycle 4 is busy, cycle 5 is moved; the position stays 4 and the next step
        // tries cycle 4 first.
        bool skipped = false;
        for (uint32_t n = cache->position; n < cache->entries.size(); n++) {
            if (!mutex_pool_trylock(cache->pool, n)) {
                skipped = true;
                continue;
            }
            bp_cycle_cache_entry *e = cache->entries[n];
            uint32_t mode = bp_cycle_cache_get_mode(e);
            if (!qualifies(cache->level, mode)) {
                mutex_pool_unlock(cache->pool, n);
                if (!skipped) cache->position = n + 1;
                continue;
            }
            if (mode == BP_INDEX_CACHE_DISK || mode == BP_INDEX_CACHE_EXTENDED) {
                ML_FAIL("Can't rollover cycle.");
            } else if (mode > BP_INDEX_CACHE_COMPACT) {
                ML_FAIL("Unknown index cache mode.");
            }
            // The flush must succeed before the mode changes, as the cheaper form does not hold
            // what the old one did. The spare cycle is shared scratch space, which is usable here
            // because the index cache mutex is held.
            ml_error_stack *err = bp_cycle_cache_flush_into(e, cache->io, cache->spare);
            if (err != nullptr) {
                // Its changes would go with its form: it keeps its mode.
                if (cache->io.log != nullptr)
                    ML_LOG(cache->io.log, ml_log_level::Error, "Index cycle %u was not rolled over: %s", n,
                           ml_error_stack_text(err, 3));
                ml_error_stack_destroy(err);
                mutex_pool_unlock(cache->pool, n);
                // Moving past the failed cycle lets this sweep try the others; the next sweep
                // starts at 0 and meets it again.
                if (!skipped) cache->position = n + 1;
                continue;
            }
            // The target is the creation mode, so bp_index_cache_roll_over has to lower that
            // before it calls step; otherwise a cycle would be "moved" to the mode it already has.
            // Both counts change under the same hold of the mutex as the mode, which keeps their
            // sum equal to the number of cycles.
            bp_cycle_cache_set_mode(e, cache->creation_mode);
            cache->mode_count[mode]--;
            cache->mode_count[cache->creation_mode]++;
            cache->figures_valid = 0;
            mutex_pool_unlock(cache->pool, n);
            if (!skipped) cache->position = n + 1;
            return true;
        }
        cache->position = 0;
        // The delay is in milliseconds: a setting of 5 sleeps 5000 microseconds. Threads holding
        // cycles can release them meanwhile, since unlocking a cycle does not take the index cache
        // mutex. There is no sleep after the last sweep, as nothing would be retried.
        if (sweep + 1 < sweeps && delay > 0) usleep(useconds_t(delay) * 1000);
    }
    return false;
}

}  // namespace

// The level starts equal to the creation mode, which is how the first roll-over recognises that it
// has to lower the creation mode.
ml_error_stack *bp_index_cache_create(const bp_cycle_cache_io &io, uint32_t mode, bp_index_cache **out) {
    *out = nullptr;
    int64_t count = bp_settings_get_integer(io.settings, BP_SETTINGS_INDEX_MUTEX_COUNT);
    auto *c = new bp_index_cache{};
    c->magic1 = BP_INDEX_CACHE_MAGIC1;
    c->magic2 = BP_INDEX_CACHE_MAGIC2;
    c->io = io;
    c->mutex = ml_mutex_create("index cache mutex", false, kMutexLevel);
    // A setting below 1 still gives one mutex, since cycle numbers are mapped onto the pool modulo
    // its size.
    c->pool = mutex_pool_create(uint32_t(count < 1 ? 1 : count), kPoolLevel, "index cache mutex pool");
    c->spare = bp_cycle_create(io.settings, 0, 0, 0);
    c->creation_mode = mode;
    c->level = mode;
    *out = c;
    return nullptr;
}

void bp_index_cache_check(const bp_index_cache *cache) {
    if (cache == nullptr) {
        ML_FAIL("bp_index_cache_check: NULL.");
        return;
    }
    ML_ASSERT(cache->magic1 == BP_INDEX_CACHE_MAGIC1, "bp_index_cache_check: Mag1.");
    ML_ASSERT(cache->magic2 == BP_INDEX_CACHE_MAGIC2, "bp_index_cache_check: Mag2.");
}

// Takes no locks and calls no flush, so other threads must be done with the cache and changes
// worth keeping must have been written beforehand.
void bp_index_cache_destroy(bp_index_cache *cache) {
    if (cache == nullptr) return;
    bp_index_cache_check(cache);
    for (auto *e : cache->entries) bp_cycle_cache_destroy(e);
    cache->entries.clear();
    bp_cycle_destroy(cache->spare);
    mutex_pool_destroy(cache->pool);
    ml_mutex_destroy(cache->mutex);
    cache->magic1 = BP_INDEX_CACHE_DEAD1;
    cache->magic2 = BP_INDEX_CACHE_DEAD2;
    delete cache;
}

// Calls must not overlap: the number is taken from the array size in one hold of the mutex and the
// entry appended in a later one. With 7 entries the new cycle gets number 7 and must land at index
// 7, because locking goes by index and unlocking by the entry's own number.
ml_error_stack *bp_index_cache_add_cycle(bp_index_cache *cache, uint64_t entry_count, uint64_t split_threshold,
                                         bool load, bp_cycle_t *image) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    // Done before the creation mode is read, because it may release the mutex and a roll-over
    // could lower the mode in between.
    emit_notices(cache);
    uint32_t mode = cache->creation_mode;
    cache->mode_count[mode]++;
    cache->figures_valid = 0;
    uint32_t number = uint32_t(cache->entries.size());
    ml_mutex_unlock(cache->mutex);
    bp_cycle_cache_entry *e = bp_cycle_cache_create(mode, number, entry_count, split_threshold);
    // Loading runs without the mutex, so other cycles stay usable meanwhile. The entry needs no
    // cycle lock yet, as no other thread can reach it before it is appended.
    ml_error_stack *err = load ? bp_cycle_cache_ensure_loaded(e, cache->io, image) : nullptr;
    ml_mutex_lock(cache->mutex);
    cache->entries.push_back(e);
    ml_mutex_unlock(cache->mutex);
    return err;
}

// The entry is destroyed without taking its cycle lock, so the caller must make sure that no other
// thread holds, awaits or keeps a pointer to the last cycle.
void bp_index_cache_remove_last_cycle(bp_index_cache *cache) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    if (cache->entries.empty()) {
        ML_FAIL("There are no cycles in the index cache.");
        ml_mutex_unlock(cache->mutex);
        return;
    }
    bp_cycle_cache_entry *e = cache->entries.back();
    uint32_t mode = bp_cycle_cache_get_mode(e);
    if (mode > BP_INDEX_CACHE_EXTENDED || cache->mode_count[mode] == 0)
        ML_FAIL("The index cache mode count is wrong.");
    else
        cache->mode_count[mode]--;
    cache->figures_valid = 0;
    cache->entries.pop_back();
    ml_mutex_unlock(cache->mutex);
    bp_cycle_cache_destroy(e);
}

uint32_t bp_index_cache_get_cycle_count(bp_index_cache *cache) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    uint32_t n = uint32_t(cache->entries.size());
    ml_mutex_unlock(cache->mutex);
    return n;
}

bp_cycle_cache_entry *bp_index_cache_get_entry(bp_index_cache *cache, uint32_t n) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    bp_cycle_cache_entry *e = entry_at(cache, n);
    ml_mutex_unlock(cache->mutex);
    return e;
}

// The cycle's mutex is awaited only after the index cache mutex is released; otherwise one busy
// cycle would block access to every other one.
bp_cycle_cache_entry *bp_index_cache_lock_cycle(bp_index_cache *cache, uint32_t n) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    bp_cycle_cache_entry *e = entry_at(cache, n);
    emit_notices(cache);
    ml_mutex_unlock(cache->mutex);
    if (e == nullptr) return nullptr;
    mutex_pool_lock(cache->pool, n);
    return e;
}

bp_cycle_cache_entry *bp_index_cache_try_lock_cycle(bp_index_cache *cache, uint32_t n) {
    bp_index_cache_check(cache);
    if (!ml_mutex_trylock(cache->mutex)) return nullptr;
    bp_cycle_cache_entry *e = entry_at(cache, n);
    emit_notices(cache);
    ml_mutex_unlock(cache->mutex);
    if (e == nullptr || !mutex_pool_trylock(cache->pool, n)) return nullptr;
    return e;
}

// Finds the mutex from the entry's number, so the entry must be the one that the lock call
// returned.
void bp_index_cache_unlock_cycle(bp_index_cache *cache, bp_cycle_cache_entry *entry) {
    bp_index_cache_check(cache);
    mutex_pool_unlock(cache->pool, bp_cycle_cache_get_number(entry));
}

// This is the mode given to new cycles; existing ones may still be in a more expensive mode until
// the roll-over reaches them.
uint32_t bp_index_cache_get_mode(bp_index_cache *cache) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    uint32_t m = cache->creation_mode;
    ml_mutex_unlock(cache->mutex);
    return m;
}

int32_t bp_index_cache_get_mode_cycle_count(bp_index_cache *cache, uint32_t mode) {
    bp_index_cache_check(cache);
    if (mode > BP_INDEX_CACHE_EXTENDED) {
        ML_FAIL("bp_index_cache_get_mode_cycle_count: Unknown index cache mode.");
        return 0;
    }
    ml_mutex_lock(cache->mutex);
    int32_t n = cache->mode_count[mode];
    ml_mutex_unlock(cache->mutex);
    return n;
}

bool bp_index_cache_roll_over(bp_index_cache *cache) {
    bp_index_cache_check(cache);
    // A sweep count of 0 turns the roll-over off, and returning here leaves the creation mode and
    // level untouched.
    if (bp_settings_get_integer(cache->io.settings, BP_SETTINGS_INDEX_SWEEP_COUNT) == 0) return false;
    ml_mutex_lock(cache->mutex);
    bool moved = false;
    bool done = false;
    if (cache->level == BP_INDEX_CACHE_MEMORY || cache->level == BP_INDEX_CACHE_COMPACT) {
        // True only on the first call at this level. From then on new cycles start in Hybrid, so
        // the set of cycles to move stops growing.
        if (cache->creation_mode == cache->level) {
            cache->creation_mode = BP_INDEX_CACHE_HYBRID;
            cache->notice_memory_to_hybrid = 1;
        }
        moved = step(cache);
        if (moved) {
            done = true;
        } else {
            cache->level = BP_INDEX_CACHE_HYBRID;
            cache->position = 0;
        }
    }
    // Also reached in the same call when the level has just dropped. Example with two Memory
    // cycles, both free and flushing well: the first two calls move cycles 0 and 1 to Hybrid; the
    // third finds none left, drops the level, lowers the creation mode to Disk and moves cycle 0
    // there.
    if (!done && cache->level == BP_INDEX_CACHE_HYBRID) {
        if (cache->creation_mode == BP_INDEX_CACHE_HYBRID) {
            cache->creation_mode = BP_INDEX_CACHE_DISK;
            cache->notice_hybrid_to_disk = 1;
        }
        moved = step(cache);
        if (!moved) {
            cache->level = BP_INDEX_CACHE_DISK;
            cache->position = 0;
            moved = step(cache);
        }
        done = true;
    }
    if (!done && (cache->level == BP_INDEX_CACHE_DISK || cache->level == BP_INDEX_CACHE_EXTENDED)) moved = step(cache);
    ml_mutex_unlock(cache->mutex);
    return moved;
}

void bp_index_cache_get_memory_usage(bp_index_cache *cache, bp_index_memory_usage *usage) {
    bp_index_cache_check(cache);
    ml_mutex_lock(cache->mutex);
    // Compact cycles and compressed bitmaps can change size without a change of mode, which would
    // not clear figures_valid, so the figures are measured anew whenever such cycles exist.
    bool varying = cache->mode_count[BP_INDEX_CACHE_COMPACT] > 0 ||
                   (cache->mode_count[BP_INDEX_CACHE_HYBRID] > 0 &&
                    bp_settings_get_integer(cache->io.settings, BP_SETTINGS_BITMAP_COMPRESSION_FUNCTION) != 0);
    if (!cache->figures_valid || varying) {
        // Set before the walk, not after it: a roll-over during the walk clears it again, so the
        // next call measures afresh instead of keeping figures that mix old and new modes.
        cache->figures_valid = 1;
        uint32_t count = uint32_t(cache->entries.size());
        // Has to be released, because the walk locks each cycle through bp_index_cache_lock_cycle,
        // which takes this mutex itself.
        ml_mutex_unlock(cache->mutex);
        bp_index_memory_usage fresh{};
        for (uint32_t n = 0; n < count; n++) {
            bp_cycle_cache_entry *e = bp_index_cache_lock_cycle(cache, n);
            if (e == nullptr) continue;
            bp_cycle_cache_add_memory_usage(e, cache->io.settings, &fresh);
            bp_index_cache_unlock_cycle(cache, e);
        }
        ml_mutex_lock(cache->mutex);
        cache->figures = fresh;
    }
    // The figures are added to what usage already holds, so the caller clears it first or uses it
    // to total several parts.
    usage->total += cache->figures.total;
    usage->bitmaps += cache->figures.bitmaps;
    usage->write_caches += cache->figures.write_caches;
    usage->memory_cycles += cache->figures.memory_cycles;
    ml_mutex_unlock(cache->mutex);
    usage->index_structures += BP_INDEX_CACHE_OWN_MEMORY;
}
