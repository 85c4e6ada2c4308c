// Error stacks: the error value of the common library and the engine. A
// stack carries one numeric code and 1 to 20 text entries, oldest (innermost
// failure) first; each entry is a 256-byte unit holding at most 255
// characters and no line break. A NULL stack means success.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "common/ml_os_error.h"

struct rope;

constexpr uint32_t ML_ERROR_STACK_MAGIC1 = 0xBBF97D80;
constexpr uint32_t ML_ERROR_STACK_MAGIC2 = 0xC72B193F;
constexpr uint32_t ML_ERROR_STACK_DEAD1 = 0x4406827F;
constexpr uint32_t ML_ERROR_STACK_DEAD2 = 0x38D4E6C0;
constexpr uint64_t ML_ERROR_STACK_MAX_ENTRIES = 20;
constexpr uint64_t ML_ERROR_STACK_UNIT = 256;

struct ml_error_stack {
    uint32_t magic1;
    int32_t code;
    uint64_t count;
    char *entries[ML_ERROR_STACK_MAX_ENTRIES];
    rope *text;  // last formatted text, NULL until needed
    uint32_t magic2;
};
static_assert(sizeof(ml_error_stack) <= ML_ERROR_STACK_UNIT);

ml_error_stack *ml_error_stack_create(int32_t code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ml_error_stack *ml_error_stack_create_v(int32_t code, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Adds a newer entry (the outer context).
void ml_error_stack_push(ml_error_stack *stack, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ml_error_stack_push_v(ml_error_stack *stack, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
void ml_error_stack_destroy(ml_error_stack *stack);
int32_t ml_error_stack_code(const ml_error_stack *stack);
// True when codes, entry counts and every entry text are equal.
bool ml_error_stack_equal(const ml_error_stack *a, const ml_error_stack *b);
// The check routine: NULL, magic words, depth.
bool ml_error_stack_validate(const ml_error_stack *stack);
