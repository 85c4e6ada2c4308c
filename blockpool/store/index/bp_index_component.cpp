// The blocklet index as a store component of a local Blockpool: create,
// open, flush and close of the pool's index over its index directory.
#include "blockpool/store/index/bp_index_component.h"

#include "blockpool/core/bp_settings.h"
#include "blockpool/store/index/bp_cycle.h"
#include "blockpool/store/index/bp_index.h"
#include "common/runtime/ml_error_stack.h"

namespace {

// The size a new index starts with: IndexMinSize, at least one cycle.
uint64_t initial_size(const bp_settings_t *settings) {
    int64_t least = bp_settings_get_integer(settings, BP_SETTINGS_INDEX_MIN_SIZE);
    uint64_t cycle = bp_cycle_size(settings);
    return least > 0 && uint64_t(least) > cycle ? uint64_t(least) : cycle;
}

// building: the pool is being built, and its index has no files yet.
ml_error_stack *open_index(bp_blockpool_t *pool, ml_log *log, bool building, bp_index **out) {
    *out = nullptr;
    bp_index *index = nullptr;
    ml_error_stack *e = bp_index_create(&index, pool->statistics, pool->states, pool->index_directory, pool->settings,
                                        bp_blockpool_get_index_cache_mode(pool));
    if (e == nullptr) index->building = building;
    bool created = false;
    if (e == nullptr) e = bp_index_open(index, log, initial_size(pool->settings), &created);
    if (e != nullptr) {
        if (index != nullptr) ml_error_stack_drop(bp_index_close(index, log));
        ml_error_stack_push(e, "Error opening the blocklet index.");
        return e;
    }
    *out = index;
    return nullptr;
}

// A new pool gets its index files at once, so its first open finds them.
ml_error_stack *index_create_files(bp_blockpool_t *pool, ml_log *log) {
    bp_index *index = nullptr;
    if (ml_error_stack *e = open_index(pool, log, true, &index)) return e;
    return bp_index_close(index, log);
}

ml_error_stack *index_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    bp_index *index = nullptr;
    ml_error_stack *e = open_index(pool, log, false, &index);
    *state = index;
    return e;
}

ml_error_stack *index_flush(bp_blockpool_t *, void *state, uint32_t type, bool, ml_log *log) {
    if (state == nullptr || type != BP_FLUSH_INDEX) return nullptr;
    return bp_index_flush(static_cast<bp_index *>(state), log);
}

ml_error_stack *index_close(bp_blockpool_t *, void *state, ml_log *log) {
    return bp_index_close(static_cast<bp_index *>(state), log);
}

}  // namespace

const bp_blockpool_component bp_index_component = {"index", index_create_files, index_open, index_flush, index_close};

bp_index *bp_blockpool_get_index(const bp_blockpool_t *pool) {
    return static_cast<bp_index *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_INDEX));
}

uint32_t bp_blockpool_get_index_cache_mode(const bp_blockpool_t *pool) {
    return uint32_t(bp_settings_get_integer(pool->settings, BP_SETTINGS_INDEX_CACHE_MODE));
}
