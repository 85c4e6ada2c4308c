// The hashing thread "hash_thread": a worker that hashes handed-over pieces
// into its signature object at the lowest priority of its policy.
#include "common/transforms/hash_thread.h"

#include <new>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_thread.h"
#include "common/runtime/mutex_variable.h"

namespace {

// Hashes one stream on a second thread, with a single variable passing the turn back and forth.
// The owner waits for 1, stores pointer and length, and sets 0; the worker waits for 0, hashes the
// piece and sets 1. Waiting and retrieving rest on the same turn, so the signature is read only
// while the worker is idle. Destroy uses the turn once more to wake the worker into its stop flag.
void hash_thread_body(void *argument) {
    hash_thread_t *w = static_cast<hash_thread_t *>(argument);
    while (w->stop.load(std::memory_order_acquire) == 0) {
        mutex_variable_wait_equal(w->awake, 0);
        // Destroy wakes the worker without a new piece, so the flag is looked at again before the
        // old pointer could be hashed a second time.
        if (w->stop.load(std::memory_order_acquire) != 0) break;
        ML_ASSERT(w->data != nullptr, "hash_thread.hash_thread: Data is NULL.");
        if (w->data != nullptr) sg_block(w->signature, w->data, w->length);
        mutex_variable_set(w->awake, 1);
    }
}

}  // namespace

void hash_thread_check(const hash_thread_t *w) {
    ML_ASSERT(w != nullptr, "hash_thread_check: Thread is NULL.");
    if (w == nullptr) return;
    ML_ASSERT(w->mag1 == HASH_THREAD_MAGIC1, "hash_thread_check: Mag1.");
    ML_ASSERT(w->mag2 == HASH_THREAD_MAGIC2, "hash_thread_check: Mag2.");
}

ml_error_stack *hash_thread_create(hash_thread_t **out, void *, uint32_t signature_id) {
    void *memory = mb_allocate(sizeof(hash_thread_t));
    // The memory comes raw from the allocator, so the object with its atomic is constructed in
    // place and later destroyed by hand.
    hash_thread_t *w = new (memory) hash_thread_t{};
    w->mag1 = HASH_THREAD_MAGIC1;
    w->mag2 = HASH_THREAD_MAGIC2;
    // The variable starts at 1, idle, so the first piece is taken without waiting.
    ml_error_stack *err =
        mutex_variable_create_checked(nullptr, nullptr, 1, "hash thread awake variable", &w->awake);
    if (err != nullptr) {
        w->~hash_thread_t();
        mb_free(memory);
        return err;
    }
    w->signature = sg_create(signature_id);
    // The new thread may run at once, so the variable and the signature have to exist before it
    // starts.
    err = ml_thread_start(nullptr, nullptr, hash_thread_body, w, "hash_thread", &w->thread);
    if (err != nullptr) {
        sg_destroy(w->signature);
        mutex_variable_destroy(w->awake);
        w->~hash_thread_t();
        mb_free(memory);
        return err;
    }
    ml_thread_set_priority(w->thread, ML_THREAD_PRIORITY_MINIMUM);
    *out = w;
    return nullptr;
}

void hash_thread_block(hash_thread_t *w, const void *data, uint64_t length) {
    hash_thread_check(w);
    mutex_variable_wait_equal(w->awake, 1);
    w->data = data;
    w->length = length;
    // This hands the turn over, so pointer and length must be stored before it.
    mutex_variable_set(w->awake, 0);
}

void hash_thread_wait(hash_thread_t *w) {
    hash_thread_check(w);
    mutex_variable_wait_equal(w->awake, 1);
}

void hash_thread_retrieve(hash_thread_t *w, uint8_t *out) {
    hash_thread_wait(w);
    sg_retrieve(w->signature, out);
}

void hash_thread_destroy(hash_thread_t *w) {
    hash_thread_check(w);
    // A piece in flight is finished first: the worker only looks at the
    // stop flag once it is idle again.
    mutex_variable_wait_equal(w->awake, 1);
    // The flag goes up before the wake. In the other order the worker could wake, still read 0 and
    // hash the last piece again.
    w->stop.store(1, std::memory_order_release);
    mutex_variable_set(w->awake, 0);
    // The worker may still be using the variable and the signature until it has ended, so they are
    // released after the join.
    ml_thread_join(w->thread);
    mutex_variable_destroy(w->awake);
    sg_destroy(w->signature);
    w->mag1 = HASH_THREAD_DEAD1;
    w->mag2 = HASH_THREAD_DEAD2;
    w->~hash_thread_t();
    mb_free(w);
}
