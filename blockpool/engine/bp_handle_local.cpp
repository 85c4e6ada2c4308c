// The local branch of engine handles over the Blockpool object of
// blockpool/core: connect makes the object, open and close run the pool's
// open and close, release destroys it (closing it first when still open).
#include "blockpool/engine/bp_handle_local.h"

#include "blockpool/core/bp_blockpool.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/engine/bp_handle.h"
#include "common/runtime/ml_error_stack.h"

// Callers ask this before relying on the two operation tables below, which are shared objects that
// nobody frees.
bool bp_handle_local_supported() { return true; }
const bp_local_retrieve_ops_t *bp_handle_local_retrieve() { return &bp_local_retrieve_ops; }
const bp_local_store_ops_t *bp_handle_local_store() { return &bp_local_store_ops; }

// Only creates the object for root; bp_handle_open_local() opens it. A second connect is refused
// because it would overwrite the pointer to the first object, and since closing keeps that
// pointer, this also holds after a close.
ml_error_stack *bp_handle_local_connect(bp_handle_t *handle, const char *root) {
    if (root == nullptr || root[0] == '\0')
        return ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "No Blockpool directory was given.");
    if (handle->blockpool != nullptr) return ml_error_stack_create(BP_ERROR_SESSION, "The handle is already connected.");
    handle->blockpool = bp_blockpool_create(root);
    return nullptr;
}

ml_error_stack *bp_handle_open_local(bp_handle_t *handle, uint32_t recovery_mode, void *, ml_log *log) {
    bp_handle_check(handle);
    if (handle->blockpool == nullptr)
        return ml_error_stack_create(BP_ERROR_SESSION, "The local handle is not connected.");
    return bp_blockpool_open(handle->blockpool, recovery_mode, log);
}

// Closing what was never connected, never opened or already closed counts as success, so cleanup
// paths need not track how far they got.
ml_error_stack *bp_handle_local_close(bp_handle_t *handle, bool save, ml_log *log) {
    bp_handle_check(handle);
    if (handle->blockpool == nullptr || !bp_blockpool_is_open(handle->blockpool)) return nullptr;
    return bp_blockpool_close(handle->blockpool, save, log);
}

void bp_handle_local_release(bp_handle_t *handle) {
    if (handle->blockpool == nullptr) return;
    // Nobody can receive an error from here, so a failed save is dropped. The handle's own log
    // serves because no other is passed in.
    if (bp_blockpool_is_open(handle->blockpool)) {
        ml_error_stack_drop(bp_blockpool_close(handle->blockpool, true, handle->log));
    }
    bp_blockpool_destroy(handle->blockpool);
    handle->blockpool = nullptr;
}

// Null before the open and again after the close; bp_handle_get_tag_length() turns that into 0.
bp_settings_t *bp_handle_local_settings(const bp_handle_t *handle) {
    if (handle->blockpool == nullptr || !bp_blockpool_is_open(handle->blockpool)) return nullptr;
    return bp_blockpool_get_settings(handle->blockpool);
}

// Works without a handle. To use the new Blockpool, connect a local handle to the same location
// and open it.
ml_error_stack *bp_handle_create_blockpool(const char *location, bp_settings_t *settings, ml_log *log) {
    return bp_blockpool_create_new(location, settings, log);
}
