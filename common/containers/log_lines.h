// Test support: a library log object whose messages are recorded (level
// and text) through its callback; no stream, system log or file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "common/runtime/ml_log.h"

namespace log_lines {

struct Line {
    uint32_t level;
    std::string text;
};

class Recorder {
public:
    Recorder() : log_(ml_log_create(nullptr, "test", nullptr)) {
        ml_log_set_callback(log_, record, this);
    }
    ~Recorder() { ml_log_destroy(log_); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    ml_log *log() { return log_; }
    const std::vector<Line> &lines() const { return lines_; }
    bool has(uint32_t level, const std::string &text) const {
        for (const auto &l : lines_)
            if (l.level == level && l.text == text) return true;
        return false;
    }

private:
    static void record(void *context, uint32_t level, const char *, const char *, const char *,
                       const char *, int, const char *message) {
        static_cast<Recorder *>(context)->lines_.push_back({level, message});
    }
    ml_log *log_;
    std::vector<Line> lines_;
};

}  // namespace log_lines
