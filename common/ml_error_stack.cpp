// Error stacks: record and entry units, entry text rules (cut at 255
// characters with "...", line breaks folded into one space).
//
// Units come from the default memory bank one at a time.
#include "common/ml_error_stack.h"

#include <stdio.h>
#include <string.h>

#include "common/mem_thin.h"
#include "common/ml_assertion.h"
#include "common/ml_string.h"

namespace {

void *take_unit() { return mb_allocate(ML_ERROR_STACK_UNIT); }
void release_unit(void *unit) { mb_free(unit); }

char *make_entry(const char *format, va_list args) {
    char *entry = static_cast<char *>(take_unit());
    int n = vsnprintf(entry, ML_ERROR_STACK_UNIT, format, args);
    // A formatting failure still yields a unit, holding an empty string, so callers can store the
    // result without a test.
    if (n < 0) {
        ML_FAIL("Printf return error.");
        entry[0] = '\0';
    } else if (static_cast<uint64_t>(n) >= ML_ERROR_STACK_UNIT) {
        // vsnprintf returns the length the whole text needs, so 256 or more means it was cut. The
        // three dots and their terminator take offsets 252 to 255, which leaves 252 characters of
        // the text.
        memcpy(entry + ML_ERROR_STACK_UNIT - 4, "...", 4);
    }
    ml_string_fold_line_breaks(entry, ' ');
    return entry;
}

}  // namespace

// The null test must come before any field is read. The two magic words sit at the first and last
// field, and the count is checked so that loops over entries stay inside the array.
bool ml_error_stack_validate(const ml_error_stack *stack) {
    if (stack == nullptr) {
        ML_FAIL("Error stack is NULL.");
        return false;
    }
    if (stack->magic1 != ML_ERROR_STACK_MAGIC1) {
        ML_FAIL("Error stack magic1.");
        return false;
    }
    if (stack->magic2 != ML_ERROR_STACK_MAGIC2) {
        ML_FAIL("Error stack magic2.");
        return false;
    }
    if (stack->count > ML_ERROR_STACK_MAX_ENTRIES) {
        ML_FAIL("Error stack too deep.");
        return false;
    }
    return true;
}

// Takes two units, one for the first entry and one for the stack itself, both given back by
// ml_error_stack_destroy().
ml_error_stack *ml_error_stack_create_v(int32_t code, const char *format, va_list args) {
    char *entry = make_entry(format, args);
    auto *stack = static_cast<ml_error_stack *>(take_unit());
    memset(stack, 0, sizeof(*stack));
    stack->magic1 = ML_ERROR_STACK_MAGIC1;
    stack->code = code;
    stack->count = 1;
    stack->entries[0] = entry;
    stack->text = nullptr;
    stack->magic2 = ML_ERROR_STACK_MAGIC2;
    return stack;
}

ml_error_stack *ml_error_stack_create(int32_t code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack *stack = ml_error_stack_create_v(code, format, args);
    va_end(args);
    return stack;
}

void ml_error_stack_push_v(ml_error_stack *stack, const char *format, va_list args) {
    // Null means success, so there is nothing to add to and nothing is reported; other invalid
    // stacks are reported by the check below.
    if (stack == nullptr) return;
    if (!ml_error_stack_validate(stack)) return;
    // Tested before make_entry(), so no unit is taken for an entry that has no slot. A full stack
    // keeps its 20 oldest entries and the new text is lost.
    if (stack->count >= ML_ERROR_STACK_MAX_ENTRIES) {
        ML_FAIL("Error stack full!");
        return;
    }
    stack->entries[stack->count++] = make_entry(format, args);
}

void ml_error_stack_push(ml_error_stack *stack, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(stack, format, args);
    va_end(args);
}

// The entries are released before the stack's own unit, because their pointers are stored in it.
// Null is reported here, unlike in ml_error_stack_push_v().
void ml_error_stack_destroy(ml_error_stack *stack) {
    if (!ml_error_stack_validate(stack)) return;
    stack->magic1 = ML_ERROR_STACK_DEAD1;
    for (uint64_t i = 0; i < stack->count; ++i) release_unit(stack->entries[i]);
    stack->magic2 = ML_ERROR_STACK_DEAD2;
    release_unit(stack);
}

int32_t ml_error_stack_code(const ml_error_stack *stack) {
    return ml_error_stack_validate(stack) ? stack->code : 0;
}

// The cached text is not compared. Null on either side, or on both, is reported and gives false.
bool ml_error_stack_equal(const ml_error_stack *a, const ml_error_stack *b) {
    if (!ml_error_stack_validate(a) || !ml_error_stack_validate(b)) return false;
    if (a->code != b->code || a->count != b->count) return false;
    for (uint64_t i = 0; i < a->count; ++i) {
        if (strcmp(a->entries[i], b->entries[i]) != 0) return false;
    }
    return true;
}
