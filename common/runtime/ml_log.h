// Library log objects: the diagnostics channel of the common library and
// the engine. A log has three facilities, each with its own minimum level
// and line-field mask: an output stream, the system log (through the
// low-level writer) and a log file. It may count messages by level into a
// diagnostic tuple and hand every message to a callback. Child logs share
// their root's mutex and outputs and add a context text to each line.
//
// Invariants: one mutex serialises a root and all its children; every
// message is built in fixed 512-byte buffers (nothing is allocated per
// message); a line is always shorter than 512 bytes; repeated identical
// lines of one facility are folded into one summary line per log.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "common/containers/link.h"
#include "common/runtime/ml_mutex.h"

struct dg_tuple;
struct ml_error_stack;
struct ml_file_handle;
struct o_stream;
struct rope;

constexpr uint32_t ML_LOG_MAGIC1 = 0xFFD0C5F3;
constexpr uint32_t ML_LOG_MAGIC2 = 0xC4F8B10E;
constexpr uint32_t ML_LOG_DEAD1 = 0x002F3A0C;
constexpr uint32_t ML_LOG_DEAD2 = 0x3B074EF1;
constexpr uint32_t ML_LOG_LINE_SIZE = 512;
constexpr uint32_t ML_LOG_DEFAULT_REPEAT_LIMIT = 1000000;

// Levels, written ml_log_level::Warning and passed as plain numbers.
struct ml_log_level {
    enum : uint32_t {
        Debug_3 = 0,
        Debug_2 = 1,
        Debug_1 = 2,
        Debug = 3,
        Information = 4,
        Notice = 5,
        Warning = 6,
        Error = 7,
        Severe = 8,
        Fatal = 9,
        Assert = 10,
        Silence = 11,
        None = 12,  // no level yet, unknown name
    };
};

// Facilities (bit values, usable as a mask).
enum : uint32_t {
    ML_LOG_STREAM = 2,
    ML_LOG_SYSLOG = 4,
    ML_LOG_FILE = 8,
};

// Line fields, written in this order: time, level, thread, context,
// function, file, line.
enum : uint32_t {
    ML_LOG_FIELD_CONTEXT = 0x01,
    ML_LOG_FIELD_FUNCTION = 0x02,
    ML_LOG_FIELD_FILE = 0x04,
    ML_LOG_FIELD_LINE = 0x08,
    ML_LOG_FIELD_THREAD = 0x10,
    ML_LOG_FIELD_LEVEL = 0x20,
    ML_LOG_FIELD_TIME = 0x40,
};

// (context, level, identifier or NULL, context text or NULL, file,
// function, line, message)
typedef void (*ml_log_callback)(void *context, uint32_t level, const char *identifier,
                                const char *context_text, const char *file,
                                const char *function, int line, const char *message);

struct ml_log {
    uint32_t magic1;
    uint32_t stream_level;
    uint32_t stream_fields;
    uint32_t syslog_level;
    uint32_t syslog_fields;
    uint32_t file_level;
    uint32_t file_fields;
    ml_mutex *mutex;  // "log mutex", shared with the children
    rope *identifier;
    dg_tuple *counters;
    o_stream *stream;
    uint8_t stream_owned;
    ml_file_handle *file;
    ml_log_callback callback;
    void *callback_context;
    ml_log *parent;
    uint64_t child_count;
    struct link children;  // ring head of the children
    struct link sibling;   // this log's link in its parent's ring
    rope *context;
    char stream_last[ML_LOG_LINE_SIZE];
    char file_last[ML_LOG_LINE_SIZE];
    uint32_t stream_last_level;
    uint32_t stream_repeats;
    uint32_t file_last_level;
    uint32_t file_repeats;
    uint32_t repeat_limit;
    uint32_t magic2;
};

ml_log *ml_log_create(dg_tuple *counters, const char *identifier, o_stream *stream);
ml_log *ml_log_create_console(const char *identifier);
ml_log *ml_log_create_child(ml_log *parent, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
ml_log *ml_log_root(ml_log *log);
void ml_log_destroy_child(ml_log *child);
void ml_log_destroy(ml_log *log);
bool ml_log_check(const ml_log *log);

void ml_log_printf(ml_log *log, uint32_t level, const char *file, const char *function, int line,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
void ml_log_vprintf(ml_log *log, uint32_t level, const char *file, const char *function, int line,
                    const char *format, va_list args) __attribute__((format(printf, 6, 0)));
void ml_log_printf_error(ml_log *log, uint32_t level, ml_error_stack *stack, const char *file,
                         const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 7, 8)));
void ml_log_error_stack(ml_log *log, uint32_t level, const char *file, const char *function,
                        int line, ml_error_stack *stack);
void ml_log_backtrace(ml_log *log, uint32_t level);

void ml_log_set_identifier(ml_log *log, const char *identifier);
void ml_log_clear_identifier(ml_log *log);
ml_error_stack *ml_log_attach_file(ml_log *log, const char *path);
void ml_log_detach_file(ml_log *log);
ml_error_stack *ml_log_reopen_file(ml_log *log);
// Both answer the previous stream.
o_stream *ml_log_set_stream(ml_log *log, o_stream *stream, bool owned);
o_stream *ml_log_detach_stream(ml_log *log);
void ml_log_set_callback(ml_log *log, ml_log_callback callback, void *context);
void ml_log_clear_callback(ml_log *log);

void ml_log_set_level(ml_log *log, uint32_t facility, uint32_t level);
void ml_log_set_levels(ml_log *log, uint32_t facilities, uint32_t level);
uint32_t ml_log_get_level(ml_log *log, uint32_t facility);
void ml_log_set_fields(ml_log *log, uint32_t facilities, uint32_t fields);
uint32_t ml_log_get_fields(ml_log *log, uint32_t facility);
void ml_log_set_repeat_limit(ml_log *log, uint32_t limit);
void ml_log_flush(ml_log *log);

// 12 when the name is none of the twelve (case is ignored).
uint32_t ml_log_level_from_name(const char *name);
const char *ml_log_level_name(uint32_t level);

// Log a message with the caller's place.
#define ML_LOG(log, level, ...) ml_log_printf((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
