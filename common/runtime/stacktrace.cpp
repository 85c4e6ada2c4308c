// Stack traces through the system's backtrace and dladdr.
#include "common/runtime/stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <stdlib.h>

#include "common/runtime/ml_assertion.h"

// Records the calling thread's return addresses in a fixed array and later turns them into text
// lines. Capturing makes no symbol lookups; those happen in stacktrace_dmp, which the three
// variants below call with a different choice of stream, level and callback.
void stacktrace_capture(stacktrace *trace) {
    ML_ASSERT(trace != nullptr, "Stacktrace is NULL.");
    if (trace == nullptr) return;
    int n = backtrace(trace->addresses, STACKTRACE_MAX);
    trace->count = n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t stacktrace_count(const stacktrace *trace) { return trace ? trace->count : 0; }

void stacktrace_dmp(const stacktrace *trace, FILE *stream, int level, low_log_callback callback,
                    void *context) {
    uint32_t count = trace ? trace->count : 0;
    // Guards the array bound for a record whose count was not set by stacktrace_capture.
    if (count > STACKTRACE_MAX) count = STACKTRACE_MAX;
    Dl_info info;
    // Subtracting this base from a frame address in the same object gives an offset that symbol
    // tools can use, even when the object is loaded elsewhere on each run.
    if (count > 0 && dladdr(trace->addresses[0], &info) != 0) {
        low_log_write(stream, level, callback, context, "stacktrace_dmp(base): 0x%lx",
                      reinterpret_cast<unsigned long>(info.dli_fbase));
    }
    char **symbols = count > 0 ? backtrace_symbols(trace->addresses, static_cast<int>(count))
                               : nullptr;
    if (symbols == nullptr) {
        low_log_write(stream, level, callback, context, "Stacktrace data unavailable.");
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        low_log_write(stream, level, callback, context, "stacktrace_dmp(%lu): %s",
                      static_cast<unsigned long>(i + 1), symbols[i]);
    }
    // backtrace_symbols returns one allocated block holding the pointers and the texts, so the
    // single strings must not be freed.
    free(symbols);
}

void stacktrace_dmp_file(const stacktrace *trace, FILE *stream) {
    stacktrace_dmp(trace, stream, LOW_LOG_WARNING, nullptr, nullptr);
}

void stacktrace_dmp_syslog(const stacktrace *trace, int level) {
    stacktrace_dmp(trace, nullptr, level, nullptr, nullptr);
}

void stacktrace_dmp_callback(const stacktrace *trace, low_log_callback callback, void *context) {
    stacktrace_dmp(trace, nullptr, LOW_LOG_DEBUG, callback, context);
}
