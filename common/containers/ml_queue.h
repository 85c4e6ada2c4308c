// First-in first-out queues of fixed-size items in a ring over a dynamic
// array. A new or drained queue sizes its ring to 10 slots at the next
// push; a ring filled without wrapping doubles; a full wrapped ring opens a
// gap of item-count slots at the write position, moving the older items up
// so the order is kept; popping trims the unused end of an unwrapped ring
// once it is mostly empty. No locking: owners serialise access.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"

constexpr uint32_t ML_QUEUE_MAGIC1 = 0xC4C9546A;
constexpr uint32_t ML_QUEUE_MAGIC2 = 0xD64212A3;
constexpr uint32_t ML_QUEUE_DEAD1 = 0x3B36AB95;
constexpr uint32_t ML_QUEUE_DEAD2 = 0x29BDED5C;

struct ml_queue {
    uint32_t magic1;
    uint64_t last_written;
    uint64_t next_write;
    uint64_t item_size;
    array *ring;
    uint64_t head;
    uint64_t count;
    uint32_t magic2;
};

ml_queue *ml_queue_create(uint64_t item_size);
void ml_queue_destroy(ml_queue *q);
bool ml_queue_check(const ml_queue *q);
void ml_queue_push(ml_queue *q, const void *item);
// Copies the head item out and zeroes its slot.
void ml_queue_pop(ml_queue *q, void *destination);
// The pointer stored in the first 8 bytes of the head item, or of the n-th
// item from the head (queues of pointers).
void *ml_queue_peek(const ml_queue *q);
void *ml_queue_peek_at(const ml_queue *q, uint64_t n);
uint64_t ml_queue_get_count(const ml_queue *q);
