// Low-level system-log writer: a fixed level table and one open/write/close
// of the system log per line.
#include "common/runtime/low_log.h"

#include <syslog.h>

#include <atomic>

#include "common/runtime/ml_assertion.h"

namespace {

struct LevelInfo {
    const char *letter;
    int priority;
};

constexpr LevelInfo kLevels[] = {
    {"D3", 7}, {"D2", 7}, {"D1", 7}, {"D", 7}, {"I", 6}, {"N", 5},
    {"W", 4},  {"E", 3},  {"S", 2},  {"F", 1}, {"A", 0},
};
constexpr int kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);
constexpr size_t kLineSize = 512;

std::atomic<low_log_observer> observer{nullptr};

}  // namespace

void low_log_set_observer(low_log_observer o) { observer.store(o); }

const char *low_log_level_letter(int level) {
    if (level < 0 || level >= kLevelCount) {
        ML_FAIL("Unknown log level encountered");
        return nullptr;
    }
    return kLevels[level].letter;
}

int low_log_level_priority(int level) {
    if (level < 0 || level >= kLevelCount) return -1;
    return kLevels[level].priority;
}

void low_log_syslog(const char *identifier, int level, const char *text) {
    const char *letter = "?";
    int priority = LOG_ERR;
    if (level < 0 || level >= kLevelCount) {
        ML_FAIL("Invalid log level encountered.");
    } else {
        letter = kLevels[level].letter;
        priority = kLevels[level].priority;
    }
    if (low_log_observer o = observer.load()) o(level, identifier, text ? text : "");
    openlog(identifier, LOG_PID, LOG_USER);
    syslog(priority, "%s: %s", letter, text ? text : "");
    closelog();
}

void low_log_vprintf(int level, const char *identifier, const char *format, va_list args) {
    char line[kLineSize];
    vsnprintf(line, sizeof(line), format, args);
    low_log_syslog(identifier, level, line);
}

void low_log_printf(int level, const char *identifier, const char *format, ...) {
    va_list args;
    va_start(args, format);
    low_log_vprintf(level, identifier, format, args);
    va_end(args);
}

void low_log_write(FILE *stream, int level, low_log_callback callback, void *context,
                   const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    low_log_vprintf(level, nullptr, format, copy);
    va_end(copy);
    if (stream != nullptr) {
        va_copy(copy, args);
        vfprintf(stream, format, copy);
        va_end(copy);
        fputc('\n', stream);
    }
    if (callback != nullptr) {
        va_copy(copy, args);
        callback(context, format, copy);
        va_end(copy);
    }
    va_end(args);
}
