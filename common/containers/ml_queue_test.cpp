// Queues against std::deque through wrap-around, growth and trimming of the
// ring, and the listed ring sizes.
#include "common/containers/ml_queue.h"

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks queue order against a std::deque in a long random run, and the exact ring lengths in a
// short scripted one. Both read the queue's fields directly, because growth, wrapping and trimming
// cannot be seen through push and pop alone. The base fixture collects reported failures, which
// the tests compare with the messages they expect.
class Queues : public test_capture::BankTest {};

uint64_t ring(const ml_queue *q) { return array_get_length(q->ring); }

TEST_F(Queues, RandomPushPopAgainstDeque) {
    // A fixed seed repeats the same sequence each run, so the path counters checked at the end do
    // not vary.
    std::mt19937 rng(4);
    ml_queue *q = ml_queue_create(sizeof(uint64_t));
    std::deque<uint64_t> model;
    uint64_t next = 1, wraps = 0, gaps = 0, trims = 0;
    for (int step = 0; step < 20000; ++step) {
        // Phases of growth and of draining, so the ring grows, wraps and shrinks.
        bool pushing = (step / 700) % 2 == 0 ? rng() % 10 < 7 : rng() % 10 < 3;
        // Sampled before the operation, since a pop may move head and shorten the ring.
        uint64_t before = ring(q), head = q->head;
        if (pushing || model.empty()) {
            // Equal indexes with items present mean a full, wrapped ring, the case in which push
            // opens a gap.
            bool full_wrapped = !model.empty() && q->next_write == q->head;
            ml_queue_push(q, &next);
            model.push_back(next++);
            if (full_wrapped) ++gaps;
        } else {
            uint64_t out = 0;
            ml_queue_pop(q, &out);
            ASSERT_EQ(out, model.front());
            model.pop_front();
            if (ring(q) < before) ++trims;
            // The pop took the last slot of the ring, so head went back to 0.
            if (head + 1 == before) ++wraps;
        }
        ASSERT_EQ(ml_queue_get_count(q), model.size());
        ASSERT_LE(model.size(), ring(q));
        if (!model.empty()) {
            ASSERT_EQ(reinterpret_cast<uint64_t>(ml_queue_peek(q)), model.front());
            uint64_t n = rng() % model.size();
            ASSERT_EQ(reinterpret_cast<uint64_t>(ml_queue_peek_at(q, n)), model[n]);
        } else {
            ASSERT_EQ(q->head, 0u);
            ASSERT_EQ(q->next_write, 0u);
        }
    }
    // The run went through every path.
    EXPECT_GT(wraps, 0u);
    EXPECT_GT(gaps, 0u);
    EXPECT_GT(trims, 0u);
    while (!model.empty()) {
        uint64_t out;
        ml_queue_pop(q, &out);
        ASSERT_EQ(out, model.front());
        model.pop_front();
    }
    EXPECT_TRUE(messages().empty());
    ml_queue_destroy(q);
}

TEST_F(Queues, RingSizes) {
    ml_queue *q = ml_queue_create(sizeof(uint64_t));
    EXPECT_EQ(ring(q), 0u);
    uint64_t v = 0;
    ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    for (v = 1; v < 10; ++v) ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    // The eleventh item finds an unwrapped full ring, which doubles from 10 to 20.
    ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 20u);
    ml_queue_destroy(q);

    // Push 10, pop 3, push 4: the fourth push finds the ring full and
    // wrapped and opens 10 slots at the write position.
    q = ml_queue_create(sizeof(uint64_t));
    for (v = 0; v < 10; ++v) ml_queue_push(q, &v);
    uint64_t out;
    for (int i = 0; i < 3; ++i) ml_queue_pop(q, &out);
    for (v = 10; v < 13; ++v) ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    EXPECT_EQ(q->next_write, q->head);
    ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 20u);
    // The old head 3 moved up by the 10 inserted slots.
    EXPECT_EQ(q->head, 13u);
    std::vector<uint64_t> order;
    while (ml_queue_get_count(q) > 0) {
        ml_queue_pop(q, &out);
        order.push_back(out);
    }
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(q->head, 0u);
    EXPECT_EQ(q->last_written, 0u);
    EXPECT_EQ(q->next_write, 0u);
    // The drained ring still had 20 slots; this push sets it back to 10.
    ml_queue_push(q, &v);
    EXPECT_EQ(ring(q), 10u);
    // One item is queued, so index 1 is out of range. The first pop then succeeds, and the second
    // pop and the peek are reported.
    ml_queue_peek_at(q, 1);
    ml_queue_pop(q, &out);
    ml_queue_pop(q, &out);
    ml_queue_peek(q);
    ml_queue_check(nullptr);
    EXPECT_EQ(messages(), (std::vector<std::string>{"ml_queue_peek: Queue is Empty",
                                                    "ml_queue_pop: Queue is Empty",
                                                    "ml_queue_peek: Queue is Empty",
                                                    "queue_check: Queue is NULL."}));
    ml_queue_destroy(q);
}

}  // namespace
