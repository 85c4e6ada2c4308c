// The hashing thread: one worker that feeds successive pieces of one stream
// into one signature object while its owner prepares the next piece.
//
// Invariants: at most one piece is outstanding; pieces are hashed strictly
// in the order handed over. The owner and the worker meet only through the
// awake variable (1 idle, 0 work handed over), whose mutex orders the
// hand-over of the data pointer and length.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/transforms/signature.h"

struct ml_error_stack;
struct ml_thread;
struct mutex_variable;

constexpr uint32_t HASH_THREAD_MAGIC1 = 0xC6F6C184;
constexpr uint32_t HASH_THREAD_MAGIC2 = 0xC1441E63;
constexpr uint32_t HASH_THREAD_DEAD1 = 0x39093E7B;
constexpr uint32_t HASH_THREAD_DEAD2 = 0x3EBBE19C;

struct hash_thread_t {
    uint32_t mag1;
    ml_thread *thread;
    mutex_variable *awake;
    signature_t *signature;
    const void *data;
    uint64_t length;
    std::atomic<uint32_t> stop;
    uint32_t mag2;
};

// NULL and the worker in *out, or an error stack with nothing left behind.
ml_error_stack *hash_thread_create(hash_thread_t **out, void *context, uint32_t signature_id);
// The data must stay valid and unchanged until the next call on the worker.
void hash_thread_block(hash_thread_t *worker, const void *data, uint64_t length);
void hash_thread_wait(hash_thread_t *worker);
void hash_thread_retrieve(hash_thread_t *worker, uint8_t *out);
void hash_thread_destroy(hash_thread_t *worker);
void hash_thread_check(const hash_thread_t *worker);
