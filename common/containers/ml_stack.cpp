// LIFO stacks over a dynamic array.
#include "common/containers/ml_stack.h"

#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"

// Provides a last-in, first-out stack by adding and removing elements at the end of a dynamic
// array. The operations on an existing stack first run ml_stack_check, which requires both magic
// numbers and a count equal to the array's length, so push and pop must change the two together.
// After a failed check the call leaves the stack alone and returns null, false or zero where it
// has a result.
bool ml_stack_check(const ml_stack *s) {
    if (s == nullptr) {
        ML_FAIL("stack_check: stack is NULL.");
        return false;
    }
    if (s->magic1 != ML_STACK_MAGIC1) {
        ML_FAIL("ml_stack_check: stack MAG1.");
        return false;
    }
    if (s->magic2 != ML_STACK_MAGIC2) {
        ML_FAIL("ml_stack_check: stack MAG2.");
        return false;
    }
    if (s->count != array_get_length(s->elements)) {
        ML_FAIL("ml_stack_check: size does not match array_get_length()");
        return false;
    }
    return true;
}

ml_stack *ml_stack_create(uint64_t element_size) {
    auto *s = static_cast<ml_stack *>(mb_allocate(sizeof(ml_stack)));
    s->magic1 = ML_STACK_MAGIC1;
    s->elements = array_create(element_size);
    s->count = 0;
    s->element_size = element_size;
    s->magic2 = ML_STACK_MAGIC2;
    return s;
}

void ml_stack_destroy(ml_stack *s) {
    if (!ml_stack_check(s)) return;
    array_destroy(s->elements);
    s->elements = nullptr;
    s->magic1 = ML_STACK_DEAD1;
    s->magic2 = ML_STACK_DEAD2;
    mb_free(s);
}

void ml_stack_push(ml_stack *s, const void *element) {
    if (!ml_stack_check(s)) return;
    array_append(s->elements, element);
    ++s->count;
}

void ml_stack_pop(ml_stack *s, void *destination) {
    if (!ml_stack_check(s)) return;
    if (s->count == 0) {
        ML_FAIL("ml_stack_pop: Stack is empty!");
        return;
    }
    // The element is copied out before its slot is removed, and count is lowered last because it
    // still supplies the index of the top element.
    memcpy(destination, array_last(s->elements), s->element_size);
    array_remove(s->elements, s->count - 1);
    --s->count;
}

void *ml_stack_peek(const ml_stack *s) {
    if (!ml_stack_check(s)) return nullptr;
    if (s->count == 0) {
        ML_FAIL("ml_stack_peek: Stack is empty!");
        return nullptr;
    }
    // Returns the element's leading bytes as a pointer value, not its address. Starting from null
    // leaves the unused bytes zero when a 4-byte element fills half of an 8-byte pointer.
    void *p = nullptr;
    memcpy(&p, array_last(s->elements), s->element_size < sizeof(p) ? s->element_size : sizeof(p));
    return p;
}

bool ml_stack_is_empty(const ml_stack *s) {
    return ml_stack_check(s) && array_get_length(s->elements) == 0;
}

uint64_t ml_stack_count(const ml_stack *s) {
    return ml_stack_check(s) ? array_get_length(s->elements) : 0;
}
