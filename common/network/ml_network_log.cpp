// Network log: see ml_network_log.h. The level is one word that writers read
// and the setter writes without a lock.
#include "common/network/ml_network_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "common/runtime/datetime.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_log.h"

namespace {

std::atomic<uint32_t> g_level{ml_log_level::Silence};

}  // namespace

void ml_network_log_set_level(uint32_t level) {
    if (level > ml_log_level::Silence) {
        ml_assertion_failure(__FILE__, "", __LINE__, "Unknown log level specified.");
        return;
    }
    g_level.store(level, std::memory_order_relaxed);
}

uint32_t ml_network_log_get_level() { return g_level.load(std::memory_order_relaxed); }

void ml_network_log_write(ml_log *log, uint32_t level, const char *format, ...) {
    if (level < g_level.load(std::memory_order_relaxed)) return;
    char prefixed[512];
    const char *line_format = format;
    if (level <= ml_log_level::Debug_1) {
        dt_tv now;
        dt_tv_now(&now);
        char time_text[DT_TEXT_SIZE];
        dt_time_text(now.dt, time_text);
        // The caller's format stays a format: its arguments are substituted
        // only when the line is written.
        snprintf(prefixed, sizeof prefixed, "%s.%03u- %s", time_text, now.usec / 1000u, format);
        line_format = prefixed;
    }
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    ml_log_vprintf(log, level, nullptr, nullptr, 0, line_format, args);
#pragma GCC diagnostic pop
    va_end(args);
}
