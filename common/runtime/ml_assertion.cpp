// Assertion reports: building the report text on the stack, the installable
// handler and the re-entrancy guard. Nothing here allocates.
#include "common/runtime/ml_assertion.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

// Turns a failed check into a text report built in stack buffers and hands it to one process-wide
// handler. The failure entry points format the message, pass it through the filtering append, add
// the place lines one after another and then call whichever handler is stored. The handler pointer
// and the in-progress flag are the only state shared between calls; a report that finds the flag
// set goes to the default handler, which aborts.
constexpr size_t kMessageSize = 1024;
constexpr char kTruncationMarker[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
static_assert(sizeof(kTruncationMarker) - 1 == 51);
// Content, marker and closing NUL fill the buffer exactly: 16332 + 51 + 1 = 16384.
static_assert(ML_ASSERTION_CONTENT_MAX + 51 == ML_ASSERTION_REPORT_SIZE - 1);

std::atomic<ml_assertion_handler> g_handler{ml_assertion_default_handler};
std::atomic<bool> g_active{false};

}  // namespace

void ml_assertion_text_append(char *buffer, const char *text) {
    // A length of 16383 means the marker is already in place, so later appends leave the report as
    // it is.
    size_t len = strnlen(buffer, ML_ASSERTION_REPORT_SIZE - 1);
    if (len >= ML_ASSERTION_REPORT_SIZE - 1 || text == nullptr) return;
    // Counts content only, keeping the last 51 characters for the marker: with 16000 characters
    // present, 332 more fit.
    size_t room = len < ML_ASSERTION_CONTENT_MAX ? ML_ASSERTION_CONTENT_MAX - len : 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        // Skipping comes before the room test, so a dropped character at the limit does not set
        // off truncation.
        if (!((*p >= 0x20 && *p <= 0x7E) || *p == '\n')) continue;
        if (room == 0) {
            // The marker always fits: content never passes the maximum.
            if (len + sizeof(kTruncationMarker) <= ML_ASSERTION_REPORT_SIZE) {
                memcpy(buffer + len, kTruncationMarker, sizeof(kTruncationMarker));
                len += sizeof(kTruncationMarker) - 1;
            }
            break;
        }
        buffer[len++] = static_cast<char>(*p);
        --room;
    }
    buffer[len] = '\0';
}

void ml_assertion_text_vprintf(char *buffer, const char *format, va_list args) {
    char piece[kMessageSize];
    vsnprintf(piece, sizeof(piece), format, args);
    ml_assertion_text_append(buffer, piece);
}

void ml_assertion_text_printf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ml_assertion_text_vprintf(buffer, format, args);
    va_end(args);
}

void ml_assertion_vfailure(const char *file, const char *function, int line, const char *format,
                           va_list args) {
    char report[ML_ASSERTION_REPORT_SIZE];
    char message[kMessageSize];
    memset(report, 0, sizeof(report));
    memset(message, 0, sizeof(message));
    if (format != nullptr) {
        char formatted[kMessageSize];
        vsnprintf(formatted, sizeof(formatted), format, args);
        ml_assertion_text_append(message, formatted);
    }
    ml_assertion_text_printf(report, "%s\n", message);
    if (file != nullptr) ml_assertion_text_printf(report, "   Filename = \"%s\".\n", file);
    ml_assertion_text_printf(report, "   Function = \"%s\".\n", function ? function : "");
    if (line != 0) ml_assertion_text_printf(report, "   Line     = %d.\n", line);
    if (g_active.load()) {
        ml_assertion_text_append(report,
                                 "An assertion failed during assertion failure recovery!\n"
                                 "Switching over to the default assertion failure handler.\n");
        // Replaces the installed handler for later reports too, not just this one.
        g_handler.store(ml_assertion_default_handler);
    }
    // Must be set before the call, so that a failure raised inside the handler finds it.
    g_active.store(true);
    g_handler.load()(report);
    g_active.store(false);
}

void ml_assertion_failure(const char *file, const char *function, int line, const char *format,
                          ...) {
    va_list args;
    va_start(args, format);
    ml_assertion_vfailure(file, function, line, format, args);
    va_end(args);
}

void ml_assertion_set_handler(ml_assertion_handler handler) {
    // NULL is never stored, so the report path can call the loaded pointer without a test.
    g_handler.store(handler ? handler : ml_assertion_default_handler);
}

ml_assertion_handler ml_assertion_get_handler() { return g_handler.load(); }

void ml_assertion_clear_active() { g_active.store(false); }

void ml_assertion_default_handler(const char *report) {
    fputs(report, stderr);
    fputs("An assertion has failed! See the messages above.\n", stderr);
    fputs("Aborting.\n", stderr);
    // abort() need not flush stdio streams, so the text is pushed out first.
    fflush(stderr);
    abort();
}
