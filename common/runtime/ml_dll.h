// Dynamic libraries: a checked handle over the system loader. Every
// operation returns an error stack (NULL on success); loader failures carry
// the loader's own message under code ML_ERROR_DLL. A closed handle has its
// magic words overwritten before its memory is freed.
#pragma once

#include <stdint.h>

struct ml_error_stack;

constexpr uint32_t ML_DLL_MAGIC1 = 0xEF43E963;
constexpr uint32_t ML_DLL_MAGIC2 = 0xBAC18691;
constexpr uint32_t ML_DLL_DEAD1 = 0x10BC169C;
constexpr uint32_t ML_DLL_DEAD2 = 0x453E796E;

struct ml_dll {
    uint32_t magic1;
    void *handle;
    uint32_t magic2;
};

typedef void (*ml_dll_function)();

// Loads with immediate binding and the library's own symbols first (the
// latter left out in sanitizer builds, whose run-time refuses it).
ml_error_stack *ml_dll_open(const char *path, ml_dll **out);
// A symbol whose value is NULL without a loader message is not a failure.
ml_error_stack *ml_dll_symbol(ml_dll *dll, const char *name, ml_dll_function *out);
// Frees the handle whether or not the unload succeeds.
ml_error_stack *ml_dll_close(ml_dll *dll);
void ml_dll_check(const ml_dll *dll);
