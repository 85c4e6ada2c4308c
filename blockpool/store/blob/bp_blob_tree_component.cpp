// The BLOB tree as a store component of a local Blockpool: create, open
// and start, flush by bit, and the close: the remnants the tree keeps
// written if there is room, then the shutdown.
#include "blockpool/store/blob/bp_blob_tree_component.h"

#include "blockpool/store/base/bp_untold_repairs.h"
#include "blockpool/store/blob/bp_blob_tree.h"
#include "blockpool/store/blob/bp_delete_blob.h"
#include "blockpool/store/cluster/bp_cluster_component.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"

namespace {

// Records of the BLOB space: the tags locked at one time.
constexpr uint64_t kSpaceRecords = 1024;

ml_error_stack *tree_create_files(bp_blockpool_t *pool, ml_log *log) {
    return bp_blob_tree_create(pool->blobs_directory.c_str(), 1, pool->settings, pool->states, log, pool->statistics);
}

ml_error_stack *tree_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    bp_blob_tree_t *tree = nullptr;
    ml_error_stack *e = bp_blob_tree_open(&tree, nullptr, false, log, pool->blobs_directory.c_str(), pool->settings,
                                          pool->statistics, pool->states, kSpaceRecords);
    // Repairs run once the work queue is attached, after the open: the
    // record they are counted in is known by then.
    if (e == nullptr) tree->untold_path = bp_untold_repairs_path(pool->directory);
    if (e == nullptr) {
        e = bp_blob_tree_start(tree);
        if (e != nullptr) {
            bp_blob_tree_shutdown(tree);
            tree = nullptr;
        }
    }
    if (e != nullptr) ml_error_stack_push(e, "Error opening the BLOB tree.");
    *state = tree;
    return e;
}

ml_error_stack *tree_flush(bp_blockpool_t *, void *state, uint32_t type, bool empty, ml_log *log) {
    auto *tree = static_cast<bp_blob_tree_t *>(state);
    if (tree == nullptr) return nullptr;
    if (empty) return bp_blob_tree_empty_caches(tree, log);
    return bp_blob_tree_flush(tree, log, type == BP_FLUSH_BLOB_TREE_ALL);
}

// Remnants kept for lack of room are written now if there is room (the
// cluster cache, closed after the tree, still writes their clusters first).
ml_error_stack *tree_close(bp_blockpool_t *pool, void *state, ml_log *log) {
    if (state == nullptr) return nullptr;
    auto *tree = static_cast<bp_blob_tree_t *>(state);
    if (ml_error_stack *e = bp_delete_write_kept_remnants(tree, bp_blockpool_get_cluster_cache(pool), log)) {
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "The remnants of cancelled releases could not be written at the close.");
        ml_error_stack_destroy(e);
    }
    bp_blob_tree_shutdown(tree);
    return nullptr;
}

}  // namespace

const bp_blockpool_component bp_blob_tree_component = {"BLOB tree", tree_create_files, tree_open, tree_flush,
                                                       tree_close};

bp_blob_tree_t *bp_blockpool_get_blob_tree(const bp_blockpool_t *pool) {
    return static_cast<bp_blob_tree_t *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_BLOB_TREE));
}
