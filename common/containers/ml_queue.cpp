// FIFO queues in a growing and shrinking ring.
#include "common/containers/ml_queue.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

namespace {

// Stores items in a ring from head, the oldest, to last_written, with next_write one past it.
// next_write may equal the ring length; the wrap to slot 0 waits for the next push. When
// next_write meets head, count tells a full ring from an empty one. Draining resets all indexes to
// 0, which the next push recognises and answers by setting the length to 10.
constexpr uint64_t kInitialSlots = 10;

// The address comes from the array's current data, so it must be taken after a resize, not before.
char *slot(const ml_queue *q, uint64_t index) {
    return static_cast<char *>(array_get_data(q->ring)) + index * q->item_size;
}

void *pointer_at(const ml_queue *q, uint64_t n) {
    if (!ml_queue_check(q)) return nullptr;
    if (n >= q->count) {
        ML_FAIL("ml_queue_peek: Queue is Empty");
        return nullptr;
    }
    // With head 8, n 3 and 10 slots, the item is in slot 1.
    uint64_t index = (q->head + n) % array_get_length(q->ring);
    void *p = nullptr;
    memcpy(&p, slot(q, index), q->item_size < sizeof(p) ? q->item_size : sizeof(p));
    return p;
}

}  // namespace

bool ml_queue_check(const ml_queue *q) {
    if (q == nullptr) {
        ML_FAIL("queue_check: Queue is NULL.");
        return false;
    }
    if (q->magic1 != ML_QUEUE_MAGIC1) {
        ML_FAIL("ml_queue_check: Queue MAG1.");
        return false;
    }
    if (q->magic2 != ML_QUEUE_MAGIC2) {
        ML_FAIL("ml_queue_check: Queue MAG2.");
        return false;
    }
    return true;
}

ml_queue *ml_queue_create(uint64_t item_size) {
    auto *q = static_cast<ml_queue *>(mb_allocate(sizeof(ml_queue)));
    q->magic1 = ML_QUEUE_MAGIC1;
    q->last_written = q->next_write = q->head = q->count = 0;
    q->item_size = item_size;
    q->ring = array_create(item_size);
    q->magic2 = ML_QUEUE_MAGIC2;
    return q;
}

void ml_queue_destroy(ml_queue *q) {
    if (!ml_queue_check(q)) return;
    array_destroy(q->ring);
    q->ring = nullptr;
    q->magic1 = ML_QUEUE_DEAD1;
    q->magic2 = ML_QUEUE_DEAD2;
    mb_free(q);
}

void ml_queue_push(ml_queue *q, const void *item) {
    if (!ml_queue_check(q)) return;
    if (q->count == 0 && q->head == q->last_written) array_set_length(q->ring, kInitialSlots);
    uint64_t length = array_get_length(q->ring);
    // Here head is 0 and the last slot is used, so count equals length and the ring doubles
    // without moving items around.
    if (q->next_write == length && q->head == 0) {
        array_set_length(q->ring, 2 * q->count);
        length = array_get_length(q->ring);
    }
    if (q->next_write == length) q->next_write = 0;
    // Full and wrapped: with head and next_write at 3 in 10 slots, the gap moves slots 3-9 to
    // 13-19 and head becomes 13.
    if (q->next_write == q->head && q->count != 0) {
        array_insert_gap(q->ring, q->next_write, q->count);
        q->head += q->count;
    }
    memcpy(slot(q, q->next_write), item, q->item_size);
    q->last_written = q->next_write;
    q->next_write = q->last_written + 1;
    ++q->count;
}

void ml_queue_pop(ml_queue *q, void *destination) {
    if (!ml_queue_check(q)) return;
    if (q->count == 0) {
        ML_FAIL("ml_queue_pop: Queue is Empty");
        return;
    }
    uint64_t before = q->count, length = array_get_length(q->ring);
    memcpy(destination, slot(q, q->head), q->item_size);
    memset(slot(q, q->head), 0, q->item_size);
    ++q->head;
    --q->count;
    if (q->count == 0) {
        q->head = q->last_written = q->next_write = 0;
        return;
    }
    if (q->head == length) q->head = 0;
    // head below next_write means nothing is stored past next_write, so that end can go. With 40
    // slots, a drop to 7 items qualifies (33 > 28), but 8 does not (32 > 32 fails).
    if (length - before > kInitialSlots && length - q->count > 4 * q->count &&
        q->next_write < length && q->head < q->last_written && q->head < q->next_write)
        array_remove_range(q->ring, q->next_write, length - q->next_write);
}

void *ml_queue_peek(const ml_queue *q) { return pointer_at(q, 0); }
void *ml_queue_peek_at(const ml_queue *q, uint64_t n) { return pointer_at(q, n); }
uint64_t ml_queue_get_count(const ml_queue *q) { return ml_queue_check(q) ? q->count : 0; }
