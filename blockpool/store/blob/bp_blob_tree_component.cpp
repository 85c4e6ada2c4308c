// The BLOB tree as a store component of a local Blockpool: create, open
// and start, flush by bit and shut down.
#include "blockpool/store/blob/bp_blob_tree_component.h"

#include "blockpool/store/blob/bp_blob_tree.h"
#include "common/runtime/ml_error_stack.h"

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

ml_error_stack *tree_close(bp_blockpool_t *, void *state, ml_log *) {
    if (state != nullptr) bp_blob_tree_shutdown(static_cast<bp_blob_tree_t *>(state));
    return nullptr;
}

}  // namespace

const bp_blockpool_component bp_blob_tree_component = {"BLOB tree", tree_create_files, tree_open, tree_flush,
                                                       tree_close};

bp_blob_tree_t *bp_blockpool_get_blob_tree(const bp_blockpool_t *pool) {
    return static_cast<bp_blob_tree_t *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_BLOB_TREE));
}
