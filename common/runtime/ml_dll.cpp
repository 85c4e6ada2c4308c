// Dynamic libraries over dlopen/dlsym/dlclose. The handle record is checked
// by its two magic words on every use; closing always frees it.
#include "common/runtime/ml_dll.h"

#include <dlfcn.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Wraps each loaded library in a heap record whose magic words are checked before use and
// overwritten before it is freed. Opening creates the record, symbol lookup borrows it, and
// closing consumes it. Loader failures become error stacks handed to the caller. These constants
// decide whether opening asks for RTLD_DEEPBIND.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// dlerror also clears the pending message, so it can be read once per failure.
const char *loader_message() {
    const char *m = dlerror();
    return m != nullptr ? m : "Unknown loader error.";
}

}  // namespace

void ml_dll_check(const ml_dll *dll) {
    ML_ASSERT(dll != nullptr, "DLL is NULL.");
    if (dll == nullptr) return;
    ML_ASSERT(dll->magic1 == ML_DLL_MAGIC1, "DLL MAG1.");
    ML_ASSERT(dll->magic2 == ML_DLL_MAGIC2, "DLL MAG2.");
}

ml_error_stack *ml_dll_open(const char *path, ml_dll **out) {
    *out = nullptr;
    ml_dll *dll = static_cast<ml_dll *>(mb_allocate(sizeof(ml_dll)));
    dll->magic1 = ML_DLL_MAGIC1;
    dll->magic2 = ML_DLL_MAGIC2;
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the open instead of a later
    // call.
    int flags = RTLD_NOW;
    if (!kSanitized) flags |= RTLD_DEEPBIND;
    dll->handle = dlopen(path, flags);
    if (dll->handle == nullptr) {
        ml_error_stack *e = ml_error_stack_create(ML_ERROR_DLL, "%s", loader_message());
        dll->magic1 = ML_DLL_DEAD1;
        dll->magic2 = ML_DLL_DEAD2;
        mb_free(dll);
        return e;
    }
    *out = dll;
    return nullptr;
}

ml_error_stack *ml_dll_symbol(ml_dll *dll, const char *name, ml_dll_function *out) {
    ml_dll_check(dll);
    // Clears any older message; otherwise the check after dlsym would mistake it for a failure of
    // this lookup.
    dlerror();
    void *symbol = dlsym(dll->handle, name);
    const char *message = dlerror();
    if (message != nullptr) return ml_error_stack_create(ML_ERROR_DLL, "%s", message);
    // POSIX allows converting an object pointer from dlsym to a function pointer.
    ml_dll_function f;
    static_assert(sizeof(f) == sizeof(symbol));
    memcpy(&f, &symbol, sizeof(f));
    *out = f;
    return nullptr;
}

ml_error_stack *ml_dll_close(ml_dll *dll) {
    ml_dll_check(dll);
    ml_error_stack *e = nullptr;
    // A failed unload is reported, yet the record is still retired, so the caller must not close
    // it again.
    if (dlclose(dll->handle) != 0) e = ml_error_stack_create(ML_ERROR_DLL, "%s", loader_message());
    dll->magic1 = ML_DLL_DEAD1;
    dll->magic2 = ML_DLL_DEAD2;
    dll->handle = nullptr;
    mb_free(dll);
    return e;
}
