// The retrieve queue as a store component of a local Blockpool: start with
// the installed reader at open, destroy at close.
#include "blockpool/store/blob/bp_retrieve_queue_component.h"

#include <atomic>

#include "common/runtime/ml_error_stack.h"

namespace {

// One process-wide reader pointer feeds every pool: each open loads it once and builds a queue,
// which becomes that pool's component state until close destroys it.
std::atomic<const bp_retrieve_queue_reader *> g_reader{nullptr};

ml_error_stack *queue_open(bp_blockpool_t *pool, ml_log *log, void **state) {
    *state = nullptr;
    const bp_retrieve_queue_reader *reader = g_reader.load();
    // No reader is not an error: the pool opens with a NULL state, which close must tolerate.
    if (reader == nullptr) return nullptr;
    bp_retrieve_queue_t *queue = nullptr;
    ml_error_stack *e = bp_retrieve_queue_create(pool->settings, reader, log, &queue);
    if (e != nullptr) ml_error_stack_push(e, "Error starting the retrieve queue.");
    *state = queue;
    return e;
}

ml_error_stack *queue_close(bp_blockpool_t *, void *state, ml_log *) {
    // Blocks until the workers finish their current reads and no caller is left waiting for a job.
    if (state != nullptr) bp_retrieve_queue_destroy(static_cast<bp_retrieve_queue_t *>(state));
    return nullptr;
}

}  // namespace

const bp_blockpool_component bp_retrieve_queue_component = {"retrieve queue", nullptr, queue_open, nullptr,
                                                            queue_close};

// Keeps the pointer, not a copy, so the struct must outlive every later pool open.
void bp_retrieve_queue_component_set_reader(const bp_retrieve_queue_reader *reader) { g_reader.store(reader); }

bp_retrieve_queue_t *bp_blockpool_get_retrieve_queue(const bp_blockpool_t *pool) {
    return static_cast<bp_retrieve_queue_t *>(bp_blockpool_get_component_state(pool, BP_COMPONENT_RETRIEVE_QUEUE));
}
