// Stacks against std::vector.
#include "common/containers/ml_stack.h"

#include <random>
#include <string>
#include <vector>

#include "common/runtime/test_capture.h"

namespace {

using test_capture::messages;

// Checks the stack by running it beside a std::vector and comparing order, count and emptiness
// after each step, then checks the exact messages captured when a stack is empty, inconsistent or
// null.
class Stacks : public test_capture::BankTest {};

TEST_F(Stacks, RandomPushPopAgainstVector) {
    // The fixed seed repeats the same sequence on each run. About two steps in three push, so the
    // stack tends to grow.
    std::mt19937 rng(8);
    ml_stack *s = ml_stack_create(sizeof(uint64_t));
    std::vector<uint64_t> model;
    for (uint64_t step = 1; step < 5000; ++step) {
        if (rng() % 3 != 0 || model.empty()) {
            ml_stack_push(s, &step);
            model.push_back(step);
        } else {
            uint64_t out = 0;
            ml_stack_pop(s, &out);
            ASSERT_EQ(out, model.back());
            model.pop_back();
        }
        ASSERT_EQ(ml_stack_count(s), model.size());
        ASSERT_EQ(ml_stack_is_empty(s), model.empty());
        // Peeking at an empty stack reports a message, which would break the check for no messages
        // after the loop.
        if (!model.empty()) {
            ASSERT_EQ(reinterpret_cast<uint64_t>(ml_stack_peek(s)), model.back());
        }
    }
    EXPECT_TRUE(messages().empty());
    ml_stack_destroy(s);
}

TEST_F(Stacks, EmptyAndBrokenStacks) {
    ml_stack *s = ml_stack_create(sizeof(uint32_t));
    uint32_t out;
    ml_stack_pop(s, &out);
    ml_stack_peek(s);
    ++s->count;  // the count no longer matches the array
    ml_stack_push(s, &out);
    // The count is put right again before the stack is destroyed.
    --s->count;
    ml_stack_check(nullptr);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"ml_stack_pop: Stack is empty!",
                                        "ml_stack_peek: Stack is empty!",
                                        "ml_stack_check: size does not match array_get_length()",
                                        "stack_check: stack is NULL."}));
    ml_stack_destroy(s);
}

}  // namespace
