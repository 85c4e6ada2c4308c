// Low-level log: lines to the system log, written before and beneath the
// library's own log objects. Every line opens and closes the system log, so
// lines of different identifiers never mix. Levels 0 (Debug_3) to 10
// (Assert) carry a letter and a system-log priority; failures of the system
// log itself are not reported.
#pragma once

#include <stdarg.h>
#include <stdio.h>

enum {
    LOW_LOG_DEBUG_3 = 0,
    LOW_LOG_DEBUG_2 = 1,
    LOW_LOG_DEBUG_1 = 2,
    LOW_LOG_DEBUG = 3,
    LOW_LOG_INFORMATION = 4,
    LOW_LOG_NOTICE = 5,
    LOW_LOG_WARNING = 6,
    LOW_LOG_ERROR = 7,
    LOW_LOG_SEVERE = 8,
    LOW_LOG_FATAL = 9,
    LOW_LOG_ASSERT = 10,
};

// An observer sees every line low_log_syslog writes (level, identifier,
// text); NULL removes it. Used to watch the library's warnings.
typedef void (*low_log_observer)(int level, const char *identifier, const char *text);
void low_log_set_observer(low_log_observer observer);

// The callback of low_log_write: context, format, arguments.
typedef void (*low_log_callback)(void *context, const char *format, va_list args);

// Formats at most 511 characters and writes them with low_log_syslog.
void low_log_printf(int level, const char *identifier, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void low_log_vprintf(int level, const char *identifier, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// One line "<letter>: <text>" at the level's priority, the process id added,
// facility "user". A level outside 0..10 is an assertion (priority 3 then).
void low_log_syslog(const char *identifier, int level, const char *text);
// The level's letter; NULL (after an assertion) for an unknown level.
const char *low_log_level_letter(int level);
// The level's system-log priority, or -1 for an unknown level.
int low_log_level_priority(int level);
// Writes to the system log (no identifier), to the stream when given
// (followed by a newline) and to the callback when given.
void low_log_write(FILE *stream, int level, low_log_callback callback, void *context,
                   const char *format, ...) __attribute__((format(printf, 5, 6)));
