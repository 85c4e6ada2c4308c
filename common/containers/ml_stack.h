// Last-in first-out stacks of fixed-size elements over a dynamic array; the
// count field always equals the array's length. No locking.
#pragma once

#include <stdint.h>

#include "common/containers/array.h"

constexpr uint32_t ML_STACK_MAGIC1 = 0xE669AC75;
constexpr uint32_t ML_STACK_MAGIC2 = 0xAF0DD886;
constexpr uint32_t ML_STACK_DEAD1 = 0x1996538A;
constexpr uint32_t ML_STACK_DEAD2 = 0x50F22779;

struct ml_stack {
    uint32_t magic1;
    array *elements;
    uint64_t count;
    uint64_t element_size;
    uint32_t magic2;
};

ml_stack *ml_stack_create(uint64_t element_size);
void ml_stack_destroy(ml_stack *s);
bool ml_stack_check(const ml_stack *s);
void ml_stack_push(ml_stack *s, const void *element);
void ml_stack_pop(ml_stack *s, void *destination);
// The pointer stored in the top element (stacks of pointers).
void *ml_stack_peek(const ml_stack *s);
bool ml_stack_is_empty(const ml_stack *s);
uint64_t ml_stack_count(const ml_stack *s);
