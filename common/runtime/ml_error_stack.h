// Error stacks: the error value of the common library and the engine. A
// stack carries one numeric code and 1 to 20 text entries, oldest (innermost
// failure) first; each entry is a 256-byte unit holding at most 255
// characters and no line break. A NULL stack means success; one thread owns
// a stack at a time and ownership passes with the return value.
//
// Once the package is started (ml_error_stack_package_init) every record and
// entry unit comes from one slab of 81,920 units of 256 bytes set aside at
// start, guarded by the mutex "errstack"; the 73,728th unit in use writes a
// high-water warning once in the process lifetime. Before the package starts
// (and after it stops), units come from the default bank one at a time, so
// the text helpers work at any stage. Only ml_error_stack_text allocates
// beyond the units (its cached rope).
//
// Text formats: 1 newest entry first, one per line, the second line
// indented 5 spaces and every further one 2 more, ending in a line feed;
// 2 oldest first joined by "\n-\n" (the form that travels and parses back);
// 3 newest first joined by single spaces; 4 as 1 without the final line feed.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "common/runtime/ml_os_error.h"

struct rope;

constexpr uint32_t ML_ERROR_STACK_MAGIC1 = 0xBBF97D80;
constexpr uint32_t ML_ERROR_STACK_MAGIC2 = 0xC72B193F;
constexpr uint32_t ML_ERROR_STACK_DEAD1 = 0x4406827F;
constexpr uint32_t ML_ERROR_STACK_DEAD2 = 0x38D4E6C0;
constexpr uint64_t ML_ERROR_STACK_MAX_ENTRIES = 20;
constexpr uint64_t ML_ERROR_STACK_UNIT = 256;
constexpr uint64_t ML_ERROR_STACK_AREA = 20971520;  // 81,920 units
constexpr uint64_t ML_ERROR_STACK_HIGH_WATER = 73728;

struct ml_error_stack {
    uint32_t magic1;
    int32_t code;
    uint64_t count;
    char *entries[ML_ERROR_STACK_MAX_ENTRIES];
    rope *text;  // last formatted text, NULL until needed
    uint32_t magic2;
};
static_assert(sizeof(ml_error_stack) <= ML_ERROR_STACK_UNIT);

// Package start and stop. Stop writes the leak dump and releases every unit.
void ml_error_stack_package_init();
void ml_error_stack_package_fini();

ml_error_stack *ml_error_stack_create(int32_t code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ml_error_stack *ml_error_stack_create_v(int32_t code, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Adds a newer entry (the outer context); a NULL stack is left alone.
void ml_error_stack_push(ml_error_stack *stack, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ml_error_stack_push_v(ml_error_stack *stack, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Pushes onto stack, or creates one with code when stack is NULL.
ml_error_stack *ml_error_stack_push_or_create(ml_error_stack *stack, int32_t code,
                                              const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// From OS error numbers: code ml_os_error_code(number), first entry the OS
// text and ".", second entry the message.
ml_error_stack *ml_error_stack_create_errno(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
ml_error_stack *ml_error_stack_create_socket_error(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
ml_error_stack *ml_error_stack_create_os_error(int number, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ml_error_stack *ml_error_stack_create_os_v(int number, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Unexpected system failures: "Internal reference <reference>." then the OS
// text and "."; the reference is by convention "#" and eight hex digits.
ml_error_stack *ml_error_stack_create_internal_os(int number, const char *reference);
ml_error_stack *ml_error_stack_create_internal_errno(const char *reference);
ml_error_stack *ml_error_stack_create_internal_os_error(int number, const char *reference);

void ml_error_stack_destroy(ml_error_stack *stack);
// Destroys stack unless it is NULL (success): for results that are let go.
void ml_error_stack_drop(ml_error_stack *stack);
// Same code and entry texts, no cached text.
ml_error_stack *ml_error_stack_copy(const ml_error_stack *stack);

int32_t ml_error_stack_code(const ml_error_stack *stack);
int32_t ml_error_stack_code_or_zero(const ml_error_stack *stack);
void ml_error_stack_set_code(ml_error_stack *stack, int32_t code);

// Merges of two results, either possibly NULL: one is answered, the other
// destroyed.
ml_error_stack *ml_error_stack_keep_first(ml_error_stack *first, ml_error_stack *second);
// b only when a's code differs from code and b's equals it; else a.
ml_error_stack *ml_error_stack_prefer_code(ml_error_stack *a, ml_error_stack *b, int32_t code);
// b only when a's code equals code and b's does not; else a.
ml_error_stack *ml_error_stack_avoid_code(ml_error_stack *a, ml_error_stack *b, int32_t code);

// Writes one format into buffer, never more than size - 1 characters and a
// NUL; *length gets the characters written. Another format number writes
// the entries oldest first with no separator and a final line feed.
void ml_error_stack_format(const ml_error_stack *stack, char *buffer, size_t size,
                           size_t *length, int format);
// 5,180 for formats 1 to 4, else 0.
size_t ml_error_stack_format_size(int format);
// The text of format 1 to 4 in the stack's cached rope, valid until the next
// call on the stack or its destruction.
const char *ml_error_stack_text(ml_error_stack *stack, int format);
// Rebuilds a stack from format 2 with code -1; other formats are assertion
// failures answering NULL. A text of more pieces than a stack holds keeps the
// first ML_ERROR_STACK_MAX_ENTRIES - 1 and a last entry
// "<n> further error stack entries dropped.".
ml_error_stack *ml_error_stack_parse(int format, const char *text);
// Format 1 to standard error.
void ml_error_stack_print(const ml_error_stack *stack);

// True when codes, entry counts and every entry text are equal.
bool ml_error_stack_equal(const ml_error_stack *a, const ml_error_stack *b);
// The check routine: NULL, magic words, depth.
bool ml_error_stack_validate(const ml_error_stack *stack);

// Units of the slab in use (x 256 for bytes); 0 when the package is stopped.
uint64_t ml_error_stack_units_in_use();
uint64_t ml_error_stack_bytes_in_use();
// Writes every stack still alive in the slab to the low-level log; answers
// whether there was one.
bool es_leak_dump();

namespace ml {

// The exception that class-based code throws: it owns one error stack,
// destroyed with it unless a handler takes it out with take().
class ErrorStack {
public:
    // Selects the constructor that builds from errno.
    struct FromErrno {};

    ErrorStack(int32_t code, const char *format, ...) __attribute__((format(printf, 3, 4)));
    ErrorStack(FromErrno, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // Takes ownership of an existing stack.
    explicit ErrorStack(ml_error_stack *stack) : stack_(stack) {}
    ErrorStack(const ErrorStack &other);
    ErrorStack(ErrorStack &&other) noexcept : stack_(other.stack_) { other.stack_ = nullptr; }
    ErrorStack &operator=(const ErrorStack &) = delete;
    ErrorStack &operator=(ErrorStack &&) = delete;
    ~ErrorStack();

    void push(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ml_error_stack *get() const { return stack_; }
    // Hands the stack to the caller and leaves NULL behind.
    ml_error_stack *take() {
        ml_error_stack *s = stack_;
        stack_ = nullptr;
        return s;
    }

private:
    ml_error_stack *stack_;
};

}  // namespace ml
