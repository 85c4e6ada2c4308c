// Captured stack traces: up to 32 return addresses of one thread, written
// line by line through the low-level log writer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "common/runtime/low_log.h"

constexpr int STACKTRACE_MAX = 32;

struct stacktrace {
    void *addresses[STACKTRACE_MAX];
    uint32_t count;
};

void stacktrace_capture(stacktrace *trace);
uint32_t stacktrace_count(const stacktrace *trace);
// Writes the load address of the first frame's object when it can be found,
// then one line per frame ("stacktrace_dmp(%lu): %s", numbered from 1), or
// "Stacktrace data unavailable." when no symbol texts can be made.
void stacktrace_dmp(const stacktrace *trace, FILE *stream, int level, low_log_callback callback,
                    void *context);
void stacktrace_dmp_file(const stacktrace *trace, FILE *stream);      // level 6
void stacktrace_dmp_syslog(const stacktrace *trace, int level);       // system log only
void stacktrace_dmp_callback(const stacktrace *trace, low_log_callback callback,
                             void *context);                          // level 3
