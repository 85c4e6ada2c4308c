// Assertion reports and the object-record convention of the common library.
//
// Every library object is a plain record whose first 32-bit word (MAG1) and
// last 32-bit word (MAG2) are fixed constants of its kind; a kind's check
// routine reports a NULL object or a wrong magic word through the assertion
// report below, and destroying an object overwrites both words with the
// kind's dead values before the record is released.
//
// The report is built on the failing thread's stack (16,384 bytes, never
// more than 16,383 characters) and handed to one process-wide handler. It
// allocates nothing, so it works before the memory banks start and after they
// are exhausted. Under the default handler a report is fatal; an installed
// handler that returns lets the caller go on with a defined value.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Strengths of the check routines of kinds with costly invariants.
enum : uint32_t {
    ML_CHECK_QUICK = 0x31EC0A15,     // magic words only
    ML_CHECK_NORMAL = 0x31EC0A16,    // and cheap field checks
    ML_CHECK_THOROUGH = 0x31EC0A17,  // full consistency
};

// Size of a report buffer and the most content it holds before the
// truncation marker.
constexpr size_t ML_ASSERTION_REPORT_SIZE = 16384;
constexpr size_t ML_ASSERTION_CONTENT_MAX = 16332;

typedef void (*ml_assertion_handler)(const char *report);

// Builds a report (message, file, function, line) and calls the installed
// handler; returns only when the handler returns. file and format may be
// NULL; a line of 0 is left out.
void ml_assertion_failure(const char *file, const char *function, int line, const char *format,
                          ...) __attribute__((format(printf, 4, 5)));
void ml_assertion_vfailure(const char *file, const char *function, int line, const char *format,
                           va_list args) __attribute__((format(printf, 4, 0)));

// Appends to a report buffer (ML_ASSERTION_REPORT_SIZE bytes, NUL-terminated):
// only printable characters and line feeds are kept; when the content would
// pass ML_ASSERTION_CONTENT_MAX the truncation marker ends the report.
void ml_assertion_text_append(char *buffer, const char *text);
// Formats at most 1,023 characters and appends them.
void ml_assertion_text_printf(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void ml_assertion_text_vprintf(char *buffer, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// NULL installs the default handler.
void ml_assertion_set_handler(ml_assertion_handler handler);
ml_assertion_handler ml_assertion_get_handler();
// Clears the mark that a report is being handled; a handler that ends the
// process without returning calls it first.
void ml_assertion_clear_active();
// Writes the report and two closing lines to standard error and aborts.
[[noreturn]] void ml_assertion_default_handler(const char *report);

// Library code reports with its source file, an empty function name and its
// line. ML_ASSERT checks a condition; ML_FAIL reports unconditionally.
#define ML_FAIL(...) ml_assertion_failure(__FILE__, "", __LINE__, __VA_ARGS__)
#define ML_ASSERT(cond, ...)                      \
    do {                                          \
        if (!(cond)) ML_FAIL(__VA_ARGS__);        \
    } while (0)
