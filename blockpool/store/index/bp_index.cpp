// The index object and its cycle locks (see the header).
#include "blockpool/store/index/bp_index.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/store/base/bp_disk_array_wrap.h"
#include "blockpool/store/index/bp_index_cache.h"
#include "blockpool/store/index/bp_index_disk_cache.h"
#include "blockpool/store/index/bp_index_resize.h"
#include "blockpool/store/index/bp_index_tree.h"
#include "blockpool/store/index/bp_index_wrap.h"
#include "common/runtime/mem_aligned.h"
#include "common/runtime/misc.h"
#include "common/runtime/miscsys.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_mutex.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/ml_random.h"

namespace {

// Mutex levels handed to ml_mutex_create: the first for index->mutex, which guards the tree, the
// second for bucket_mutex, which guards free_buckets. The two are not nested here. Cycle locks
// come before index->mutex: a thread holding a cycle takes the mutex for short tree updates, so
// waiting for a cycle while holding the mutex could deadlock.
constexpr uint32_t kMutexLevel = 17;
constexpr uint32_t kBucketMutexLevel = 44;
// Bounds the retry loop of bp_index_lock_blocklet; on this attempt it returns with whatever cycle
// it has locked.
constexpr uint32_t kMaxLockAttempts = 10001;
constexpr const char *kAffinity = "BPIX";

int64_t setting(const bp_index *index, uint64_t id) { return bp_settings_get_integer(index->settings, id); }

std::string data_path(const bp_index *index) { return index->directory + "index_data"; }
std::string reorder_path(const bp_index *index) { return data_path(index) + "_reorder"; }
// index_data is built under this name and renamed into place when whole.
std::string new_path(const bp_index *index) { return data_path(index) + "_new"; }
std::string cache_path(const bp_index *index) { return index->directory + "index_cache.dat"; }
// A setting below 1 counts as 1. Together with cycles_per_run the result is a divisor in
// create_data_array, so neither may be 0.
uint32_t file_count(const bp_index *index) {
    int64_t n = setting(index, BP_SETTINGS_INDEX_FILE_COUNT);
    return uint32_t(n < 1 ? 1 : n);
}
uint64_t cycles_per_run(const bp_index *index) {
    int64_t n = setting(index, BP_SETTINGS_INDEX_FILE_CYCLES_PER_RUN);
    return uint64_t(n < 1 ? 1 : n);
}
// A null affinity goes to the disk array calls when the setting is 0.
const char *affinity(const bp_index *index) {
    return setting(index, BP_SETTINGS_FILE_AFFINITIES) != 0 ? kAffinity : nullptr;
}

// Built afresh for every call because it copies the disk_cache and array pointers, which are null
// before load and again after drop_caches. bp_index_save is the one place here that sets
// save_to_disk_cache on the result.
bp_cycle_cache_io io_of(const bp_index *index, ml_log *log) {
    return bp_cycle_cache_io{log, index->settings, index->statistics, index->disk_cache, index->array, false};
}

// Reports a misuse through ML_FAIL and also returns it as BP_ERROR_LOGIC, so callers still get an
// error if ML_FAIL returns. The text goes through "%s" so that a percent sign in it is not read as
// a format.
ml_error_stack *lock_error(const char *text) {
    ML_FAIL("%s", text);
    return ml_error_stack_create(BP_ERROR_LOGIC, "%s", text);
}

// Reports and returns false instead of stopping; each caller must leave on false, since it would
// otherwise use the lock's entry.
bool must_be_locked(const bp_cycle_lock *lock) {
    if (bp_cycle_lock_is_locked(lock)) return true;
    ML_FAIL("Cycle lock object must be locked.");
    return false;
}

bool must_be_unlocked(const bp_cycle_lock *lock) {
    if (!bp_cycle_lock_is_locked(lock)) return true;
    ML_FAIL("Cycle lock object must not be locked.");
    return false;
}

// The lock's scratch bucket in the modes that read buckets: from the slab,
// or an aligned heap bucket when the slab is exhausted.
uint8_t *lock_bucket(bp_index *index, bp_cycle_lock *lock) {
    // The other modes get whatever the lock already has, which may be null, and cost no slab
    // bucket.
    uint32_t mode = bp_cycle_cache_get_mode(lock->entry);
    if (mode != BP_INDEX_CACHE_DISK && mode != BP_INDEX_CACHE_HYBRID && mode != BP_INDEX_CACHE_EXTENDED)
        return lock->bucket;
    // A second operation under the same lock reuses the first one's bucket and does not clear it
    // again.
    if (lock->bucket != nullptr) return lock->bucket;
    uint8_t *b = nullptr;
    // The mutex covers only the pop from free_buckets. Allocation and clearing happen outside it,
    // when the bucket already belongs to this thread alone.
    ml_mutex_lock(index->bucket_mutex);
    if (!index->free_buckets.empty()) {
        b = index->free_buckets.back();
        index->free_buckets.pop_back();
    }
    ml_mutex_unlock(index->bucket_mutex);
    bool heap = b == nullptr;
    if (heap) b = static_cast<uint8_t *>(mem_aligned_allocate(BP_CYCLE_BUCKET_SIZE, 512));
    memset(b, 0, BP_CYCLE_BUCKET_SIZE);
    bp_cycle_lock_set_bucket(lock, b);
    // Remembers where the bucket came from: bp_index_unlock frees a heap bucket but pushes a slab
    // bucket back on free_buckets. A wrong flag would free a pointer into the middle of
    // bucket_area.
    lock->heap_bucket = heap;
    return b;
}

// Copies the entry count of the cache entry into the tree, keeping the tree's totals in step after
// a check-in or a delete. The caller holds the cycle lock, so the count can't move between the
// read and the store.
void set_tree_entries(bp_index *index, ml_log *log, bp_cycle_lock *lock) {
    ml_mutex_lock(index->mutex);
    bp_index_tree_set_entries(index->tree, log, bp_cycle_lock_get_cycle_number(lock),
                              bp_cycle_cache_get_entry_count(lock->entry));
    ml_mutex_unlock(index->mutex);
}

// Opens index_data: its cycle count.
ml_error_stack *open_data_array(bp_index *index, ml_log *log, uint32_t *cycles) {
    bool changed = false;
    std::string path = data_path(index);
    // Each block of the array is one cycle image, so the block count read below is the cycle
    // count.
    ml_error_stack *e = bp_disk_array_open(index->statistics, log, &index->array, affinity(index), path.c_str(), ".dat",
                                           file_count(index), 0, cycles_per_run(index),
                                           uint32_t(bp_cycle_size(index->settings)),
                                           uint64_t(setting(index, BP_SETTINGS_INDEX_FILE_GROWTH)),
                                           setting(index, BP_SETTINGS_DIRECT_IO) == 1, &changed);
    if (e != nullptr) return e;
    if (changed && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "The index data array is missing or damaged. Recreating...");
    uint64_t blocks = bp_disk_array_get_block_count(index->array);
    // Cycle numbers are uint32_t throughout, so a larger count is cut to 0xFFFFFFFF before the
    // cast, which would otherwise wrap it.
    if (blocks > 0xFFFFFFFFull) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Too many cycles found in the index.");
        blocks = 0xFFFFFFFFull;
    }
    // An empty array gets a blank cycle 0 on disk. Callers can therefore rely on at least one
    // cycle; load computes cycles - 1 without testing for 0.
    if (blocks == 0) {
        bp_cycle_t *image = bp_cycle_create(index->settings, 0, 0, 0);
        e = bp_cycle_write(index->array, log, index->statistics, image);
        bp_cycle_destroy(image);
        if (e != nullptr) return e;
        blocks = 1;
    }
    *cycles = uint32_t(blocks);
    return nullptr;
}

// Builds an empty index in steps that can be interrupted: the cycles are written under the _new
// name, flushed, closed and renamed to index_data, and only then is the tree file written. A size
// is rounded down to whole cycles with a minimum of one, so 2.5 cycles' worth gives 2.
ml_error_stack *create_data_array(bp_index *index, ml_log *log, uint64_t size) {
    uint64_t image = bp_cycle_size(index->settings);
    uint64_t n = size / image;
    if (n == 0) n = 1;
    // The cycles must fill whole runs in every file. With 4 files and 8 cycles per run, n must be
    // a multiple of 32: 64 is accepted, 65 is refused. The check comes before anything on disk is
    // touched.
    if (n > 0xFFFFFFFFull || n % (uint64_t{file_count(index)} * cycles_per_run(index)) != 0)
        return ml_error_stack_create(BP_ERROR_IO, "Can not create an unbalanced index.");
    // The records of index_cache.dat belong to the old cycles.
    std::string cache = cache_path(index);
    ml_error_stack *e = bp_index_file_delete(index->statistics, log, "INDEX_DISK_CACHE", cache.c_str());
    if (e != nullptr) return e;
    // A tree local to this function, not index->tree. It supplies the header of every new cycle
    // and is written to its file at the end, from where load reads it into index->tree.
    bp_index_tree *tree = bp_index_tree_create(index->statistics, index->settings, index->directory);
    bp_index_tree_build(tree, uint32_t(n));
    std::string path = new_path(index);
    e = bp_disk_array_delete(index->statistics, log, path.c_str(), ".dat", file_count(index));
    if (e == nullptr)
        e = bp_disk_array_create(index->statistics, log, affinity(index), path.c_str(), ".dat", file_count(index),
                             cycles_per_run(index), uint32_t(image), n);
    ml_disk_array *array = nullptr;
    bool changed = false;
    if (e == nullptr)
        e = bp_disk_array_open(index->statistics, log, &array, affinity(index), path.c_str(), ".dat", file_count(index),
                               0, cycles_per_run(index), uint32_t(image),
                               uint64_t(setting(index, BP_SETTINGS_INDEX_FILE_GROWTH)),
                               setting(index, BP_SETTINGS_DIRECT_IO) == 1, &changed);
    ml_progress *progress = nullptr;
    // A single cycle is written without a progress reporter, so progress may stay null and is
    // tested before each use.
    if (e == nullptr && n > 1) {
        char text[MISC_TEXT_SIZE];
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice, "Creating an index of size %s...", misc_size_text(n * image, text));
        progress = bp_index_progress_begin(log, n, "Building index");
    }
    // The progress is updated once per 16 MiB of cycles.
    uint64_t run = (16ull << 20) / image;
    if (run == 0) run = 1;
    bp_cycle_t *cycle = bp_cycle_create(index->settings, 0, 0, 0);
    // One image is reused for the whole array; bp_index_tree_init_cycle sets it up for number i
    // before each write.
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        bp_index_tree_init_cycle(tree, cycle, i);
        e = bp_cycle_write(array, log, index->statistics, cycle);
        if (e == nullptr && progress != nullptr && ((i + 1) % run == 0 || i + 1 == n))
            e = bp_index_progress_check(index, progress, uint64_t{i} + 1);
    }
    bp_cycle_destroy(cycle);
    // The flush must succeed before the rename below, or index_data could carry its final name
    // while its contents are not yet on disk.
    if (e == nullptr) e = bp_disk_array_flush(array);
    // Closed on the error path as well, since the files are deleted next. The first error is the
    // one returned; a later one is destroyed so that it does not leak.
    ml_error_stack *c = bp_disk_array_close(index->statistics, log, array);
    if (e == nullptr) e = c;
    else if (c != nullptr) ml_error_stack_destroy(c);
    if (progress != nullptr) bp_index_progress_end(progress, e);
    if (e != nullptr) {
        // The half-built array is scratch (the next open removes it too).
        ml_error_stack *d = bp_disk_array_delete(index->statistics, log, path.c_str(), ".dat", file_count(index));
        if (d != nullptr) ml_error_stack_destroy(d);
    }
    // From here on index_data exists under its real name. If the work stops before the tree is
    // written, the next load finds no tree that matches and rebuilds one from the cycle headers.
    if (e == nullptr) e = bp_disk_array_rename(path.c_str(), data_path(index).c_str(), ".dat", file_count(index));
    if (e == nullptr) e = bp_index_file_sync_directory("INDEX_TREE", data_path(index).c_str());
    if (e == nullptr) e = bp_index_tree_write(tree, log, true);
    bp_index_tree_destroy(tree);
    return e;
}

// Compares the header of cycle n on disk with the tree's view of it, both the mask and the number
// of mask bits. A read error counts as a mismatch and is swallowed, because the answer to either
// is the same: load stops using the tree file and rebuilds.
bool spot_check(bp_index *index, ml_log *log, uint32_t n) {
    bp_cycle_t *image = bp_cycle_create(index->settings, n, 0, 0);
    ml_error_stack *e = bp_cycle_read(index->array, log, index->statistics, index->settings, image, n);
    bool ok = e == nullptr;
    if (e != nullptr) ml_error_stack_destroy(e);
    uint64_t mask = bp_index_tree_get_mask(index->tree, n);
    uint32_t bits = bp_index_tree_get_mask_bits(index->tree, n);
    if (ok && bp_cycle_get_mask(image) != mask) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.",
                   n, static_cast<unsigned long>(mask), static_cast<unsigned long>(bp_cycle_get_mask(image)));
        ok = false;
    } else if (ok && bp_cycle_get_mask_bits(image) != bits) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.",
                   n, static_cast<unsigned long>(bits), static_cast<unsigned long>(bp_cycle_get_mask_bits(image)));
        ok = false;
    }
    bp_cycle_destroy(image);
    return ok;
}

// Recreates the tree from the headers in index_data. It reads every cycle in number order, inserts
// its mask and count into a tree started over, and hands the contents to the cache on the way. The
// cache must be empty on entry, since every cycle is added again. Cycles that do not fit the
// finished tree get their headers rewritten at the end.
ml_error_stack *rebuild(bp_index *index, ml_log *log, uint32_t cycles) {
    if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Rebuilding index tree...");
    bp_index_tree_build(index->tree, 1);
    bp_cycle_t *image = bp_cycle_create(index->settings, 0, 0, 0);
    ml_error_stack *e = nullptr;
    ml_progress *progress = bp_index_progress_begin(log, cycles, "Loading index");
    for (uint32_t i = 0; e == nullptr && i < cycles; i++) {
        e = bp_cycle_read(index->array, log, index->statistics, index->settings, image, i);
        if (e != nullptr) break;
        // The count is taken from the entries in the image, because the tree that normally
        // supplies it is the thing being rebuilt.
        uint64_t entries = bp_cycle_count_entries(image);
        bp_index_tree_insert_cycle(index->tree, i, bp_cycle_get_mask_bits(image), bp_cycle_get_mask(image), entries);
        // The image stays owned by this function and is overwritten by the next read. The split
        // threshold comes from the settings here, while load takes it from the tree it has read.
        e = bp_index_cache_add_cycle(index->cache, entries, bp_index_tree_threshold(index->settings, i), true, image);
        // A cycle whose changes wait in the disk cache is written with them as
        // it loads; without room on the disk they keep waiting there, and the
        // cycle loads (and writes them) at its first use.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_DISK_FULL) {
            if (log != nullptr)
                ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                    "No room on the disk to write index cycle %u with its cached changes; it loads "
                                    "at its first use.",
                                    i);
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        // Runs for each cycle, so a cancel stops the load after the current one; the error then
        // leaves through load, which drops the caches.
        if (e == nullptr) e = bp_index_progress_check(index, progress, uint64_t{i} + 1);
    }
    bp_cycle_destroy(image);
    bp_index_progress_end(progress, e);
    if (e != nullptr) return e;
    // Returns the numbers of the cycles whose headers must be brought in line with the tree. It
    // runs after the loop because it needs all cycles inserted.
    std::vector<uint32_t> lost = bp_index_tree_rebuild(index->tree, log);
    e = bp_index_tree_write(index->tree, log, false);
    // The tree is a hint: without room on the disk the rebuilt one serves
    // from memory and the file stays as it was (the replace writes a new
    // file first), for the next save to write or the next open to rebuild.
    if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_DISK_FULL) {
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "No room on the disk to write the rebuilt index tree; it is written later.");
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    if (e != nullptr || lost.empty()) return e;
    progress = bp_index_progress_begin(log, lost.size(), "Fixing cycle headers");
    uint64_t fixed = 0;
    // Header repairs use the normal lock, check-out, check-in and unlock path, which works now
    // that the cache holds all cycles. This way the cache's copy changes and not just the one on
    // disk.
    for (uint32_t f : lost) {
        if (e != nullptr) break;
        bp_cycle_lock lock;
        bp_index_lock_cycle(index, &lock, f);
        bp_cycle_t *cycle = nullptr;
        e = bp_index_check_out_cycle(index, log, &lock, &cycle);
        if (e == nullptr) {
            // The header fields and the tree they come from must agree, so the tree is held still
            // while bits, mask and number are copied. The verification follows the copy because it
            // compares the cycle with the tree.
            ml_mutex_lock(index->mutex);
            bp_cycle_set_mask_bits(cycle, bp_index_tree_get_mask_bits(index->tree, f));
            bp_cycle_set_mask(cycle, bp_index_tree_get_mask(index->tree, f));
            bp_cycle_set_number(cycle, f);
            bp_index_tree_verify_cycle(index->tree, log, cycle, bp_index_is_complete(index), 0xFFFFFFFF);
            ml_mutex_unlock(index->mutex);
            e = bp_index_check_in_cycle(index, log, &lock, cycle);
        }
        bp_index_unlock(index, log, &lock);
        if (e == nullptr) e = bp_index_progress_check(index, progress, ++fixed);
    }
    bp_index_progress_end(progress, e);
    return e;
}

// Tears down what load set up, in reverse order: the cycle cache, then the disk cache, then the
// data array. An error already in *first is kept and later ones are destroyed, so a caller can
// pass the error that led here. The pointers are nulled because bp_index_close and the usage
// functions read null as not open.
void drop_caches(bp_index *index, ml_log *log, ml_error_stack **first) {
    auto keep = [first](ml_error_stack *e) {
        if (e == nullptr) return;
        if (*first == nullptr) *first = e;
        else ml_error_stack_destroy(e);
    };
    bp_index_cache_destroy(index->cache);
    index->cache = nullptr;
    if (index->disk_cache != nullptr) keep(bp_index_disk_cache_destroy(index->disk_cache, log));
    index->disk_cache = nullptr;
    keep(bp_disk_array_close(index->statistics, log, index->array));
    index->array = nullptr;
}

// Opens the parts in dependency order, then decides whether the saved tree can be used. If it
// matches index_data, cycles are registered with the cache by count only; otherwise rebuild reads
// them all. On failure the caches are already dropped, so bp_index_open returns the error as it
// is.
ml_error_stack *load(bp_index *index, ml_log *log) {
    uint32_t cycles = 0;
    ml_error_stack *e = open_data_array(index, log, &cycles);
    if (e == nullptr) e = bp_index_disk_cache_open(index->settings, index->statistics, log, cache_path(index), &index->disk_cache);
    // Must follow the two opens above: it copies the array and disk_cache pointers, which were
    // null before them.
    bp_cycle_cache_io io = io_of(index, log);
    if (e == nullptr) e = bp_index_cache_create(io, index->mode, &index->cache);
    bool read = false;
    if (e == nullptr) e = bp_index_tree_read(index->tree, log, &read);
    if (e == nullptr && read) {
        uint32_t tree_cycles = bp_index_tree_get_cycle_count(index->tree);
        // The spot checks below index the tree with cycle numbers from the data array, so the
        // counts are compared first.
        if (tree_cycles != cycles) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "Index data array (%u cycles) and index tree (%u cycles) are out of sync.", cycles, tree_cycles);
            read = false;
        } else if (cycles > 2) {
            read = spot_check(index, log, cycles / 2) && spot_check(index, log, cycles - 1);
        } else {
            read = spot_check(index, log, cycles - 1);
        }
        // No image is passed, so the cache learns each cycle's count and threshold while the
        // contents remain unread. The loaded flag is therefore not set on this path, only after a
        // rebuild.
        for (uint32_t i = 0; read && e == nullptr && i < cycles; i++)
            e = bp_index_cache_add_cycle(index->cache, bp_index_tree_get_entries(index->tree, i),
                                         bp_index_tree_get_split_threshold(index->tree, i), false, nullptr);
        if (e == nullptr && read) return nullptr;
    }
    if (e == nullptr) {
        // A tree that was read but not trusted may have added entries.
        while (bp_index_cache_get_cycle_count(index->cache) > 0) bp_index_cache_remove_last_cycle(index->cache);
        e = rebuild(index, log, cycles);
        bp_index_set_loaded(index);
    }
    if (e != nullptr) drop_caches(index, log, &e);
    return e;
}

}  // namespace

// Builds the object in memory without opening any index file; bp_index_open does that. All
// arguments are checked before the first allocation, so a failure leaves *out null and nothing to
// free.
ml_error_stack *bp_index_create(bp_index **out, bp_statistics_t *st, bp_states_t *states, const std::string &directory,
                                const bp_settings_t *settings, uint32_t mode) {
    *out = nullptr;
    if (directory.empty()) {
        ML_FAIL("Directory is empty.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Directory is empty.");
    }
    if (mode > BP_INDEX_CACHE_EXTENDED) {
        ML_FAIL("Unknown mode.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Unknown mode.");
    }
    int64_t f = bp_settings_get_integer(settings, BP_SETTINGS_BLOCKLET_INDEX_FREQUENCY);
    // A power of two has a single bit set, so f & (f - 1) is 0: 8 & 7 gives 0 and passes, 12 & 11
    // gives 8 and is refused. The mask built from f below only works for such values.
    if (f < 1 || f > 256 || (f & (f - 1)) != 0) {
        ML_FAIL("Index frequency must be a power of 2.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Index frequency must be a power of 2.");
    }
    auto *x = new bp_index{};
    x->magic1 = BP_INDEX_MAGIC1;
    x->statistics = st;
    x->states = states;
    x->settings = settings;
    // The path helpers append file names directly, so the directory must end in a slash.
    x->directory = directory.back() == '/' ? directory : directory + "/";
    x->mode = mode;
    x->tree = bp_index_tree_create(st, settings, x->directory);
    x->slab_size = BP_INDEX_SLAB_BUCKETS;
    // One aligned allocation cut into slab_size buckets. free_buckets holds pointers into it, so
    // it is freed as a whole in bp_index_close and its buckets are never freed singly.
    x->bucket_area = static_cast<uint8_t *>(mem_aligned_allocate(uint64_t{x->slab_size} * BP_CYCLE_BUCKET_SIZE, 512));
    for (uint32_t i = 0; i < x->slab_size; i++) x->free_buckets.push_back(x->bucket_area + uint64_t{i} * BP_CYCLE_BUCKET_SIZE);
    // Frequency 8 gives mask 7. Frequency 1 gives mask 0, with which bp_index_is_hash_skipped
    // skips nothing.
    x->frequency_mask = uint64_t(f - 1);
    x->random = ml_random_create(42);
    // Widens the recorded range of frequencies this index has been used with; 0 means nothing is
    // recorded yet. If both states are 1 and f is 16, the maximum becomes 16 and the minimum stays
    // 1. The maximum is not lowered when f drops back, and bp_index_is_complete depends on that.
    if (states != nullptr) {
        int64_t hi = bp_states_get(states, BP_STATES_MAX_INDEX_FREQUENCY);
        if (hi == 0 || hi < f) bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, f);
        int64_t lo = bp_states_get(states, BP_STATES_MIN_INDEX_FREQUENCY);
        if (lo == 0 || lo > f) bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, f);
    }
    x->mutex = ml_mutex_create("index object mutex", false, kMutexLevel);
    x->bucket_mutex = ml_mutex_create("index object bucket mutex", false, kBucketMutexLevel);
    x->magic2 = BP_INDEX_MAGIC2;
    *out = x;
    return nullptr;
}

// Catches a null, foreign or closed index: bp_index_close overwrites both magic values. It only
// reports and returns nothing, so callers can't branch on the result.
void bp_index_check(const bp_index *index) {
    if (index == nullptr) {
        ML_FAIL("Index is null.");
        return;
    }
    ML_ASSERT(index->magic1 == BP_INDEX_MAGIC1, "Index mag1.");
    ML_ASSERT(index->magic2 == BP_INDEX_MAGIC2, "Index mag2.");
}

// Settles what is on disk before anything is opened: leftovers are removed, an interrupted reorder
// is finished or discarded, and a new array is created if none remains. Then load runs, and the
// size limits are applied last, because a resize needs the loaded tree. *created becomes true only
// when a new data array was built.
ml_error_stack *bp_index_open(bp_index *index, ml_log *log, uint64_t initial_size, bool *created,
                              ml_progress *parent) {
    bp_index_check(index);
    *created = false;
    index->log = log;
    // Kept so that bp_index_progress_check can also see a cancel of the enclosing operation. The
    // pointer stays set after this call returns, and bp_index_flush consults it later.
    index->parent = parent;
    if (index->mode == BP_INDEX_CACHE_COMPACT) {
        int64_t t = setting(index, BP_SETTINGS_INDEX_COMPACT_TARGET), o = setting(index, BP_SETTINGS_INDEX_COMPACT_TOLERANCE);
        // The sum may reach 100 but not pass it: 80 plus 20 is accepted, 80 plus 21 is not.
        if (t + o > 100)
            return ml_error_stack_create(BP_ERROR_BAD_SETTINGS,
                                         "IndexCompactTarget_ (%ld) plus IndexCompactTolerance_ (%ld) exceeds 100.",
                                         static_cast<long>(t), static_cast<long>(o));
    }
    struct stat s;
    if (stat(index->directory.c_str(), &s) != 0) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Index directory is missing. Recreating...");
        // EEXIST is fine, since someone may have created the directory after the stat. mkdir makes
        // only the last path component, so the parent must exist.
        if (mkdir(index->directory.c_str(), 0755) != 0 && errno != EEXIST) {
            ml_error_stack *e = ml_error_stack_create_os_error(errno, "Error creating directory \"%s\".",
                                                               index->directory.c_str());
            return e;
        }
    }
    std::string data = data_path(index), reorder = reorder_path(index), fresh = new_path(index);
    bool data_exists = false, reorder_exists = false;
    // A half-built index_data of an interrupted creation.
    ml_error_stack *e = bp_disk_array_delete(index->statistics, log, fresh.c_str(), ".dat", file_count(index));
    if (e == nullptr) e = bp_disk_array_exists(index->statistics, log, data.c_str(), ".dat", file_count(index), &data_exists);
    if (e == nullptr)
        e = bp_disk_array_exists(index->statistics, log, reorder.c_str(), ".dat", file_count(index), &reorder_exists);
    if (e != nullptr) return e;
    // A reorder array without index_data is what remains when the old array is already gone, so it
    // takes the old one's place. If both exist, index_data wins and the reorder array is deleted
    // below.
    if (reorder_exists && !data_exists) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "Moving reordered index disk array into place.");
        e = bp_disk_array_rename(reorder.c_str(), data.c_str(), ".dat", file_count(index));
        if (e != nullptr) return e;
        data_exists = true;
    } else if (reorder_exists) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Notice, "Removing temporary disk array left by a previous index reorder operation.");
        e = bp_disk_array_delete(index->statistics, log, reorder.c_str(), ".dat", file_count(index));
        if (e != nullptr) return e;
    } else if (!data_exists && !index->building && log != nullptr) {
        ML_LOG(log, ml_log_level::Warning, "Index data file(s) are missing.");
    }
    if (!data_exists) {
        if (log != nullptr && !index->building) ML_LOG(log, ml_log_level::Warning, "Recreating index data array...");
        // A newly created index starts with this state at 0, one of the two conditions
        // bp_index_is_complete tests.
        if (index->states != nullptr) bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 0);
        e = create_data_array(index, log, initial_size);
        if (e != nullptr) return e;
        *created = true;
    }
    e = load(index, log);
    if (e != nullptr) return e;
    int64_t lo = setting(index, BP_SETTINGS_INDEX_MIN_SIZE), hi = setting(index, BP_SETTINGS_INDEX_MAX_SIZE);
    // Negative values are refused before the casts to uint64_t below, which would turn them into
    // huge sizes.
    if (lo < 0 || hi < 0) return lock_error("Index setting sizes negative.");
    if (hi != 0 && hi < lo) return lock_error("Maximum index size is less than minimum size.");
    // With cycles of 4 MiB and a maximum of 10 MiB, three cycles take 12 MiB and trigger a resize.
    // A single 4 MiB cycle under a maximum of 2 MiB is left alone. A maximum of 0 means no limit.
    uint64_t size = uint64_t{bp_index_tree_get_cycle_count(index->tree)} * bp_cycle_size(index->settings);
    if (size < uint64_t(lo)) e = bp_index_resize(index, log, uint64_t(lo));
    // Whole cycles: a maximum below one cycle keeps one.
    else if (hi != 0 && size > uint64_t(hi) && size > bp_cycle_size(index->settings))
        e = bp_index_resize(index, log, uint64_t(hi));
    // A resize cut short may leave the tree in memory apart from index_data:
    // it is not saved, and the next open rebuilds it from the cycle headers.
    if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_CANCELLED) drop_caches(index, log, &e);
    return e;
}

// Writes changed cycles first, then flushes the array and syncs the disk cache, and writes the
// tree last so that it describes cycles already stored. disk_cache serves only as a switch: if it
// is not null, io.save_to_disk_cache is set, and the cache used is still index->disk_cache. An
// index that is not open has nothing to save and succeeds.
ml_error_stack *bp_index_save(bp_index *index, ml_log *log, bp_index_disk_cache *disk_cache, bool cancel_check) {
    bp_index_check(index);
    if (index->cache == nullptr) return nullptr;
    uint32_t n = bp_index_cache_get_cycle_count(index->cache);
    // When every cycle is in one of these two modes the search for contents below is skipped
    // altogether.
    uint64_t on_disk = uint64_t(bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_DISK)) +
                       uint64_t(bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_EXTENDED));
    bp_cycle_cache_io io = io_of(index, log);
    io.save_to_disk_cache = disk_cache != nullptr;
    // A reporter only when some cycle has contents in memory to write.
    ml_progress *progress = nullptr;
    // Stops at the first loaded cycle that has a form. Each cycle is locked just for the look, so
    // the answer only decides whether progress is shown and not what gets written.
    for (uint32_t i = 0; on_disk < n && progress == nullptr && i < n; i++) {
        bp_cycle_cache_entry *entry = bp_index_cache_lock_cycle(index->cache, i);
        bool held = bp_cycle_cache_is_loaded(entry) && entry->form != nullptr;
        bp_index_cache_unlock_cycle(index->cache, entry);
        if (held) progress = bp_index_progress_begin(log, n, "Saving index");
    }
    ml_error_stack *e = nullptr;
    // Only one cycle is locked at a time, so other threads keep working and may change a cycle
    // that was already flushed. Callers that need a complete save must keep writers out
    // themselves.
    for (uint32_t i = 0; e == nullptr && i < n; i++) {
        bp_cycle_cache_entry *entry = bp_index_cache_lock_cycle(index->cache, i);
        e = bp_cycle_cache_flush(entry, io);
        bp_index_cache_unlock_cycle(index->cache, entry);
        if (e != nullptr || progress == nullptr) continue;
        // Without cancel_check the progress is shown but can't stop the save; bp_index_close
        // relies on this to write all cycles.
        if (cancel_check) e = bp_index_progress_check(index, progress, uint64_t{i} + 1);
        else bp_progress_update(progress, uint64_t{i} + 1);
    }
    if (e == nullptr) e = bp_disk_array_flush(index->array);
    if (e == nullptr && index->disk_cache != nullptr) e = bp_index_disk_cache_sync(index->disk_cache, log);
    if (e == nullptr) {
        // Keeps entry counts and cycle ownership from changing while the tree is being written.
        ml_mutex_lock(index->mutex);
        e = bp_index_tree_write(index->tree, log, true);
        ml_mutex_unlock(index->mutex);
    }
    if (progress != nullptr) bp_index_progress_end(progress, e);
    return e;
}

ml_error_stack *bp_index_flush(bp_index *index, ml_log *log) { return bp_index_save(index, log, nullptr, true); }

// Saves if the index is open, then frees everything. The object is gone even when an error is
// returned, so the caller must not use or close it again, and no cycle lock may still be held. The
// error returned is the first that occurred.
ml_error_stack *bp_index_close(bp_index *index, ml_log *log) {
    if (index == nullptr) return nullptr;
    bp_index_check(index);
    ml_error_stack *first = nullptr;
    if (index->array != nullptr && index->cache != nullptr) {
        uint32_t n = bp_index_cache_get_cycle_count(index->cache);
        int32_t h = bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_HYBRID);
        // Changes go to the disk cache when at least half of the cycles are in hybrid mode and the
        // setting is on. Of 10 cycles, 5 hybrid ones are enough (5 * 2 >= 10) and 4 are not.
        bool through = n > 0 && uint64_t(h) * 2 >= n && setting(index, BP_SETTINGS_INDEX_DISK_CACHE) == 1;
        first = bp_index_save(index, log, through ? index->disk_cache : nullptr, false);
    }
    drop_caches(index, log, &first);
    ml_mutex_destroy(index->mutex);
    ml_mutex_destroy(index->bucket_mutex);
    mem_aligned_free(index->bucket_area);
    ml_random_destroy(index->random);
    bp_index_tree_destroy(index->tree);
    index->magic1 = BP_INDEX_DEAD1;
    index->magic2 = BP_INDEX_DEAD2;
    delete index;
    return first;
}

// Hands out the pointer without index->mutex; a caller that shares the index with other threads
// must hold the mutex while using the tree.
bp_index_tree *bp_index_get_tree(bp_index *index) { return index->tree; }

uint32_t bp_index_get_cycle_count(bp_index *index) {
    ml_mutex_lock(index->mutex);
    uint32_t n = bp_index_tree_get_cycle_count(index->tree);
    ml_mutex_unlock(index->mutex);
    return n;
}

// Counted in buckets, whereas bp_index_get_data_size gives bytes.
uint64_t bp_index_get_size(bp_index *index) {
    return uint64_t{bp_index_get_cycle_count(index)} * bp_cycle_buckets_per_cycle(index->settings);
}

uint64_t bp_index_get_data_size(bp_index *index) {
    return uint64_t{bp_index_get_cycle_count(index)} * bp_cycle_size(index->settings);
}

uint64_t bp_index_get_entry_count(bp_index *index) {
    ml_mutex_lock(index->mutex);
    uint64_t n = bp_index_tree_get_total_entries(index->tree);
    ml_mutex_unlock(index->mutex);
    return n;
}

// Adds up the data array, the tree file and the disk cache. Parts that are not open count as 0, so
// it also works before bp_index_open.
uint64_t bp_index_get_disk_usage(bp_index *index) {
    uint64_t n = index->array != nullptr ? bp_disk_array_get_size(index->array) : 0;
    ml_mutex_lock(index->mutex);
    n += bp_index_tree_get_file_size(index->tree);
    ml_mutex_unlock(index->mutex);
    if (index->disk_cache != nullptr) n += bp_index_disk_cache_get_disk_usage(index->disk_cache);
    return n;
}

// True only if no entry was sifted out and the index was never used with a frequency above 1, as
// recorded in the states. Without a states object there is no such record and the index counts as
// complete.
bool bp_index_is_complete(bp_index *index) {
    if (index->states == nullptr) return true;
    return bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0 &&
           bp_states_get(index->states, BP_STATES_MAX_INDEX_FREQUENCY) == 1;
}

// Asks whether one more cycle would exceed the maximum. With 4 MiB cycles and a maximum of 10 MiB,
// one cycle is not full (8 MiB after growth) but two are (12 MiB). A maximum of 0 never fills.
bool bp_index_is_full(bp_index *index) {
    int64_t max = setting(index, BP_SETTINGS_INDEX_MAX_SIZE);
    if (max == 0) return false;
    return (uint64_t{bp_index_get_cycle_count(index)} + 1) * bp_cycle_size(index->settings) > uint64_t(max);
}

int32_t bp_index_get_mode_cycle_count(bp_index *index, uint32_t mode) {
    return index->cache == nullptr ? 0 : bp_index_cache_get_mode_cycle_count(index->cache, mode);
}

// The value returned is a cache mode, not a number of cycles: the configured mode while no cache
// exists, and the cache's own mode afterwards.
uint32_t bp_index_get_cache_cycle_count(bp_index *index) {
    return index->cache == nullptr ? index->mode : bp_index_cache_get_mode(index->cache);
}

bool bp_index_roll_over_cache(bp_index *index) {
    return index->cache != nullptr && bp_index_cache_roll_over(index->cache);
}

// Fills usage with totals and returns the average per cycle: a total of 1000000 bytes over 4
// cycles returns 250000. The tree is added to both total and index_structures, after the cache has
// filled in its part. With no cycles the result is 0, which avoids a division by zero.
uint64_t bp_index_get_memory_usage(bp_index *index, bp_index_memory_usage *usage) {
    *usage = bp_index_memory_usage{};
    if (index->cache != nullptr) bp_index_cache_get_memory_usage(index->cache, usage);
    ml_mutex_lock(index->mutex);
    uint64_t tree = 0;
    bp_index_tree_add_memory_usage(index->tree, &tree);
    uint32_t n = bp_index_tree_get_cycle_count(index->tree);
    ml_mutex_unlock(index->mutex);
    usage->total += tree;
    usage->index_structures += tree;
    return n == 0 ? 0 : usage->total / n;
}

bool bp_index_is_loaded(const bp_index *index) { return index->loaded != 0; }

// Polls once a second, so both the end of loading and a termination request may be noticed up to a
// second late. Some other thread has to call bp_index_set_loaded.
ml_error_stack *bp_index_wait_until_loaded(bp_index *index) {
    while (!bp_index_is_loaded(index)) {
        if (ms_termination_requested())
            return ml_error_stack_create(BP_ERROR_CANCELLED, "Termination requested while the index loads.");
        usleep(1000 * 1000);
    }
    return nullptr;
}
void bp_index_set_loaded(bp_index *index) { index->loaded = 1; }

// The title is cut to 255 characters by vsnprintf. Every reporter begun here must go to
// bp_index_progress_end, on error paths too.
ml_progress *bp_index_progress_begin(ml_log *log, uint64_t total, const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ml_progress *p = bp_progress_create(log, text, total, nullptr);
    bp_progress_start(p);
    return p;
}

// Reports progress and returns an error if either this reporter or the parent given to
// bp_index_open was cancelled. The parent is asked only when the reporter itself raised no error.
ml_error_stack *bp_index_progress_check(bp_index *index, ml_progress *p, uint64_t done) {
    ml_error_stack *e = bp_progress_update_and_check_cancel(p, done);
    if (e == nullptr && index->parent != nullptr) e = bp_progress_check_cancel(index->parent);
    return e;
}

// The result is only shown to the reporter; the caller still owns the error and returns it
// afterwards.
void bp_index_progress_end(ml_progress *p, ml_error_stack *result) {
    bp_progress_finish(p, result);
    bp_progress_destroy(p);
}

// Waits for the cycle. A lock object that is already in use is reported and left as it was, so the
// cycle it holds is not lost.
void bp_index_lock_cycle(bp_index *index, bp_cycle_lock *lock, uint32_t n) {
    bp_index_check(index);
    if (!must_be_unlocked(lock)) return;
    bp_cycle_lock_init(lock, bp_index_cache_lock_cycle(index->cache, n));
}

bool bp_index_try_lock_cycle(bp_index *index, bp_cycle_lock *lock, uint32_t n) {
    bp_index_check(index);
    if (!must_be_unlocked(lock)) return false;
    bp_cycle_cache_entry *e = bp_index_cache_try_lock_cycle(index->cache, n);
    if (e == nullptr) return false;
    bp_cycle_lock_init(lock, e);
    return true;
}

// Never waits: a busy index->mutex or a busy cycle both give false, so false says nothing about
// whether the key is in the index.
bool bp_index_try_lock_hash(bp_index *index, bp_cycle_lock *lock, uint64_t key) {
    bp_index_check(index);
    if (!must_be_unlocked(lock)) return false;
    if (!ml_mutex_trylock(index->mutex)) return false;
    uint32_t owner = bp_index_tree_get_owner(index->tree, key);
    ml_mutex_unlock(index->mutex);
    return bp_index_try_lock_cycle(index, lock, owner);
}

bool bp_index_try_lock_blocklet(bp_index *index, bp_cycle_lock *lock, const uint8_t *hash) {
    return bp_index_try_lock_hash(index, lock, bp_cycle_lock_key_of(hash));
}

// Locks the cycle that owns the hash. The owner is looked up under index->mutex, but the mutex is
// released before waiting for the cycle, since that cycle's holder may need it. Ownership can
// change in between, so it is tested again under the cycle lock. If cycle 3 owned the key and a
// split moved it to cycle 7, the test fails, 3 is unlocked and the next round finds 7.
void bp_index_lock_blocklet(bp_index *index, ml_log *log, bp_cycle_lock *lock, const uint8_t *hash) {
    bp_index_check(index);
    uint64_t key = bp_cycle_lock_key_of(hash);
    for (uint32_t attempt = 1;; attempt++) {
        ml_mutex_lock(index->mutex);
        uint32_t owner = bp_index_tree_get_owner(index->tree, key);
        ml_mutex_unlock(index->mutex);
        bp_index_lock_cycle(index, lock, owner);
        ml_mutex_lock(index->mutex);
        bool owns = bp_index_tree_cycle_owns(index->tree, owner, key);
        ml_mutex_unlock(index->mutex);
        // Tested before the ownership result, so the last attempt returns with the cycle locked in
        // either case and the loop ends.
        if (attempt == kMaxLockAttempts) {
            if (log != nullptr) ML_LOG(log, ml_log_level::Debug, "The index tree cycle map is causing problems.");
            return;
        }
        if (owns) return;
        bp_index_unlock(index, log, lock);
    }
}

// Releases the cycle first and does the clean-up afterwards, so that other threads do not wait for
// it. The cycle must have been checked in before.
void bp_index_unlock(bp_index *index, ml_log *log, bp_cycle_lock *lock) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return;
    if (bp_cycle_cache_is_checked_out(lock->entry)) ML_FAIL("Cycle is still checked out.");
    bp_index_cache_unlock_cycle(index->cache, lock->entry);
    // Entries noted as stale under this lock are deleted now. Their keys may belong to this very
    // cycle, which could not be locked again while still held. Each gets its own lock, taken
    // without waiting; a busy cycle or a failed delete just leaves the entry in place, and the
    // unlock reports no error.
    if (lock->stale != nullptr) {
        uint64_t deleted = 0;
        for (const auto &s : *lock->stale) {
            bp_cycle_lock other;
            if (!bp_index_try_lock_hash(index, &other, s.key)) continue;
            ml_error_stack *e = bp_index_delete_entry(index, log, &other, s.key, s.cluster);
            if (e == nullptr) deleted++;
            else ml_error_stack_destroy(e);
            bp_index_unlock(index, log, &other);
        }
        if (deleted > 0 && log != nullptr)
            ML_LOG(log, ml_log_level::Debug, "Deleted %lu stale index entries referencing cluster %u et. al.",
                   static_cast<unsigned long>(deleted), lock->stale->front().cluster);
    }
    // Done after the stale entries, and the pointer is cleared so that the next use of the lock
    // object fetches a bucket again instead of using one that may belong to another thread.
    if (lock->bucket != nullptr) {
        if (lock->heap_bucket) {
            mem_aligned_free(lock->bucket);
        } else {
            ml_mutex_lock(index->bucket_mutex);
            index->free_buckets.push_back(lock->bucket);
            ml_mutex_unlock(index->bucket_mutex);
        }
        lock->bucket = nullptr;
    }
    bp_cycle_lock_release(lock);
}

// Gives the caller the cycle's contents for direct changes. The lock must be held, only one
// check-out can be active, and bp_index_check_in_cycle must follow before bp_index_unlock. On
// error *cycle is null or whatever the cache left, so test the error first.
ml_error_stack *bp_index_check_out_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t **cycle) {
    bp_index_check(index);
    *cycle = nullptr;
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    if (bp_cycle_cache_is_checked_out(lock->entry)) return lock_error("Cycle is already checked out.");
    ml_error_stack *e = bp_cycle_cache_check_out(lock->entry, io_of(index, log), cycle);
    // In hybrid mode the tree's count is refreshed from the entries actually present in the cycle
    // just checked out.
    if (e == nullptr && bp_cycle_cache_get_mode(lock->entry) == BP_INDEX_CACHE_HYBRID) {
        ml_mutex_lock(index->mutex);
        bp_index_tree_set_entries(index->tree, log, bp_cycle_lock_get_cycle_number(lock), bp_cycle_count_entries(*cycle));
        ml_mutex_unlock(index->mutex);
    }
    return e;
}

// Ends a check-out and then passes the new entry count to the tree. If the cache refuses the
// cycle, the tree keeps its old count.
ml_error_stack *bp_index_check_in_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *cycle) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    if (!bp_cycle_cache_is_checked_out(lock->entry)) return lock_error("Cycle is not checked out.");
    ml_error_stack *e = bp_cycle_cache_check_in(lock->entry, io_of(index, log), cycle);
    if (e == nullptr) set_tree_entries(index, log, lock);
    return e;
}

// Brings the contents into memory without handing them out, so no check-in is needed afterwards.
ml_error_stack *bp_index_load_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    if (bp_cycle_cache_is_checked_out(lock->entry)) return lock_error("Cycle is checked out.");
    return bp_cycle_cache_ensure_loaded(lock->entry, io_of(index, log), nullptr);
}

// Lock errors come from the check-out, so they are not tested here. The cycle is checked in
// whether or not something was fixed. *fixed is set before the check-in and may be true although
// an error is returned.
ml_error_stack *bp_index_verify_cycle(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t highest_cluster,
                                      bool *fixed) {
    *fixed = false;
    bp_cycle_t *cycle = nullptr;
    ml_error_stack *e = bp_index_check_out_cycle(index, log, lock, &cycle);
    if (e != nullptr) return e;
    ml_mutex_lock(index->mutex);
    *fixed = bp_index_tree_verify_cycle(index->tree, log, cycle, bp_index_is_complete(index), highest_cluster);
    ml_mutex_unlock(index->mutex);
    return bp_index_check_in_cycle(index, log, lock, cycle);
}

void bp_index_refresh_cycle_entry_count(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_cycle_t *cycle) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return;
    // The count is stored under the cycle's own number, so a cycle that does not belong to the
    // held lock would change the tree entry of a cycle nobody has locked.
    if (bp_cycle_get_number(cycle) != bp_cycle_lock_get_cycle_number(lock)) {
        ML_FAIL("Lock/cycle mismatch.");
        return;
    }
    // The rehash works on the cycle alone, which the lock protects; only storing its count needs
    // index->mutex.
    uint64_t n = bp_cycle_rehash(cycle, log, index->settings);
    ml_mutex_lock(index->mutex);
    bp_index_tree_set_entries(index->tree, log, bp_cycle_get_number(cycle), n);
    ml_mutex_unlock(index->mutex);
}

ml_error_stack *bp_index_add_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t cluster,
                                   const uint8_t *hash) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    ml_error_stack *e = bp_cycle_cache_add_entry(lock->entry, io_of(index, log), cluster, bp_cycle_lock_key_of(hash),
                                                 lock_bucket(index, lock));
    // An add can push the cycle over its split threshold, so the split is attempted right after
    // it, while the cycle is still locked. An error from the split is returned although the entry
    // was already added.
    if (e == nullptr) e = bp_index_split_cycle(index, log, lock);
    return e;
}

ml_error_stack *bp_index_replace_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint32_t cluster,
                                       const uint8_t *hash) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    // The index already has an entry for this hash and cluster, noted as stale. Taking it off the
    // list is enough, because bp_index_unlock then no longer deletes it and nothing has to be
    // written.
    if (bp_cycle_lock_has_stale_entry(lock, hash, cluster)) {
        bp_cycle_lock_remove_stale_entry(lock, hash, cluster);
        return nullptr;
    }
    // Uses the position that a lookup left in lock->result, so a lookup of the same hash under
    // this same lock must come first.
    ml_error_stack *e = bp_cycle_cache_add_entry_at(lock->entry, io_of(index, log), &lock->result, cluster,
                                                    bp_cycle_lock_key_of(hash), lock_bucket(index, lock));
    if (e == nullptr) e = bp_index_split_cycle(index, log, lock);
    return e;
}

// Takes the key instead of the hash because the stale list handled in bp_index_unlock stores only
// keys. The tree's count is updated only after a successful delete.
ml_error_stack *bp_index_delete_entry(bp_index *index, ml_log *log, bp_cycle_lock *lock, uint64_t key,
                                      uint32_t cluster) {
    bp_index_check(index);
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    ml_error_stack *e =
        bp_cycle_cache_delete_entry(lock->entry, io_of(index, log), cluster, key, lock_bucket(index, lock), true);
    if (e == nullptr) set_tree_entries(index, log, lock);
    return e;
}

// The checks every lookup starts with; the lock's result remembers the key.
static ml_error_stack *begin_lookup(bp_cycle_lock *lock, const uint8_t *hash, bp_index_match_fn match, uint64_t *key) {
    if (!must_be_locked(lock)) return lock_error("Cycle lock object must be locked.");
    if (match == nullptr) return lock_error("Missing match function.");
    *key = bp_cycle_lock_key_of(hash);
    lock->result.key = *key;
    return nullptr;
}

// Looks the key up in the cycle and lets match decide on candidates, since different hashes can
// share a key. The position found goes to lock->result for a later bp_index_replace_entry. The
// outputs are reset first, so they are defined even when a check fails.
ml_error_stack *bp_index_lookup(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_blob_budget_t *budget,
                                const uint8_t *hash, bp_index_match_fn match, void *user, bool *found,
                                uint32_t *cluster) {
    bp_index_check(index);
    *found = false;
    *cluster = 0;
    uint64_t key = 0;
    if (ml_error_stack *e = begin_lookup(lock, hash, match, &key)) return e;
    return bp_cycle_cache_lookup(lock->entry, io_of(index, log), budget,
                                 bp_cycle_match{match, user, const_cast<uint8_t *>(hash)}, key, found, cluster,
                                 &lock->result, lock_bucket(index, lock));
}

// Asks only the part of the lookup that works from memory, so it takes no budget. The status
// starts as unknown and can stay so, which is why it is not a plain bool as in bp_index_lookup.
ml_error_stack *bp_index_lookup_all(bp_index *index, ml_log *log, bp_cycle_lock *lock, const uint8_t *hash,
                                    bp_index_match_fn match, void *user, uint32_t *status, uint32_t *cluster) {
    bp_index_check(index);
    *status = BP_INDEX_LOOKUP_UNKNOWN;
    *cluster = 0;
    uint64_t key = 0;
    if (ml_error_stack *e = begin_lookup(lock, hash, match, &key)) return e;
    return bp_cycle_cache_lookup_memory(lock->entry, io_of(index, log),
                                        bp_cycle_match{match, user, const_cast<uint8_t *>(hash)}, key, status, cluster,
                                        &lock->result, lock_bucket(index, lock));
}

// The disk part of the lookup, with the budget passed on. It resets lock->result.key to the same
// key, so it can follow bp_index_lookup_all under the same lock.
ml_error_stack *bp_index_lookup_next(bp_index *index, ml_log *log, bp_cycle_lock *lock, bp_blob_budget_t *budget,
                                     const uint8_t *hash, bp_index_match_fn match, void *user, bool *found,
                                     uint32_t *cluster) {
    bp_index_check(index);
    *found = false;
    *cluster = 0;
    uint64_t key = 0;
    if (ml_error_stack *e = begin_lookup(lock, hash, match, &key)) return e;
    return bp_cycle_cache_lookup_disk(lock->entry, io_of(index, log), budget,
                                      bp_cycle_match{match, user, const_cast<uint8_t *>(hash)}, key, found, cluster,
                                      &lock->result, lock_bucket(index, lock));
}

// Decides from the upper 32 bits of the key. With frequency 4 the mask is 3: an upper half of 0x10
// gives 0 and is kept, 0x11 gives 1 and is skipped, so about one hash in four is kept. The result
// depends only on the hash and the mask, so adding and looking up agree.
bool bp_index_is_hash_skipped(bp_index *index, const uint8_t *hash) {
    return ((bp_cycle_lock_key_of(hash) >> 32) & index->frequency_mask) != 0;
}
