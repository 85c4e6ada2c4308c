// Library log objects: message formatting, the three facilities with their
// repeat folding, child logs and settings. Everything a message touches is
// guarded by the family's one mutex; a message builds its text, time prefix
// and lines in fixed 512-byte buffers on the stack.
#include "common/runtime/ml_log.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/containers/file.h"
#include "common/runtime/datetime.h"
#include "common/runtime/dg.h"
#include "common/runtime/low_log.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_proc.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/rope.h"
#include "common/runtime/stacktrace.h"

namespace {

// A message enters through one of the printf-style functions, is tested against the levels without
// the lock, formatted on the caller's stack and then handed to write_message under the mutex. From
// there it goes to the counters, the system log, the stream, the file and the callback, in that
// order. Stream and file go through emit, which holds back identical lines as a count until a
// different line, the limit, a flush or a change of output writes them out. Setters for levels and
// fields walk the log and its descendants, while a child starts as a copy of its parent's record.
// Children must be destroyed before the log they were made from.
constexpr const char *kLevelNames[12] = {"Debug_3", "Debug_2", "Debug_1", "Debug",
                                         "Information", "Notice", "Warning", "Error",
                                         "Severe", "Fatal", "Assert", "Silence"};
// The seven ML_LOG_FIELD bits together. They are contiguous from bit 0, so a mask with a foreign
// bit is simply a larger number.
constexpr uint32_t kAllFields = 0x7F;
constexpr uint32_t kFileFlags = FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED;
constexpr size_t kFileLineSize = 553;  // "%s%s": prefix and line, at most 552 characters

// The caller's place and the text of one message.
struct Message {
    uint32_t level;
    // Pointers are borrowed for the duration of one write_message call. Context, file and function
    // may be null and line may be 0, which leaves that part out.
    const char *context;
    const char *file;
    const char *function;
    int line;
    const char *text;
};

// Appends one piece; false when it found no room (the line is then full).
bool append(char *line, size_t *at, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Adds at the end of the text and moves *at to the new terminator. vsnprintf answers the length it
// wanted, so n >= room means the piece was cut. With *at = 500 and a piece of 20 characters, room
// is 12, 11 characters are stored and *at becomes 511, the place of the terminator.
bool append(char *line, size_t *at, const char *format, ...) {
    size_t room = ML_LOG_LINE_SIZE - *at;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + *at, room, format, args);
    va_end(args);
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= room) {
        *at = ML_LOG_LINE_SIZE - 1;
        return false;
    }
    *at += static_cast<size_t>(n);
    return true;
}

// Builds the line without the time, whatever the mask says. The time is added in write_line, so
// two equal messages written at different moments still compare equal in emit.
void build_line(char *line, uint32_t fields, const Message &m) {
    size_t at = 0;
    line[0] = '\0';
    if ((fields & ML_LOG_FIELD_LEVEL) != 0 && m.level != ml_log_level::None) {
        if (!append(line, &at, "%s: ", low_log_level_letter(static_cast<int>(m.level)))) return;
    }
    if ((fields & ML_LOG_FIELD_THREAD) != 0) {
        if (!append(line, &at, "%ld: ", static_cast<long>(ml_gettid()))) return;
    }
    if ((fields & ML_LOG_FIELD_CONTEXT) != 0 && m.context != nullptr) {
        if (!append(line, &at, "%s ", m.context)) return;
    }
    if ((fields & ML_LOG_FIELD_FUNCTION) != 0 && m.function != nullptr) {
        if (!append(line, &at, "%s: ", m.function)) return;
    }
    if ((fields & ML_LOG_FIELD_FILE) != 0 && m.file != nullptr) {
        // File and line number share one piece, as in "a.cpp:12: ". The number stands alone only
        // when the file is left out.
        bool ok = (fields & ML_LOG_FIELD_LINE) != 0 && m.line != 0
                      ? append(line, &at, "%s:%d: ", m.file, m.line)
                      : append(line, &at, "%s: ", m.file);
        if (!ok) return;
    } else if ((fields & ML_LOG_FIELD_LINE) != 0 && m.line != 0) {
        if (!append(line, &at, "%d: ", m.line)) return;
    }
    // The message text comes last, so when the buffer runs out its tail is what gets lost first.
    append(line, &at, "%s", m.text);
}

void make_prefix(char *prefix) {
    dt_tv now;
    dt_tv_now(&now);
    char stamp[DT_TEXT_SIZE];
    snprintf(prefix, DT_TEXT_SIZE + 1, "%s ", dt_tv_stamp(&now, stamp));
}

// One facility's output state inside the log record.
struct Output {
    uint32_t facility;
    uint32_t fields;
    char *last;
    uint32_t *last_level;
    uint32_t *repeats;
};

Output stream_output(ml_log *log) {
    return {ML_LOG_STREAM, log->stream_fields, log->stream_last, &log->stream_last_level,
            &log->stream_repeats};
}

Output file_output(ml_log *log) {
    return {ML_LOG_FILE, log->file_fields, log->file_last, &log->file_last_level,
            &log->file_repeats};
}

// Writes prefix (when the time field is set) and text as one line.
void write_line(ml_log *log, const Output &out, const char *text) {
    // The time is taken when the line is written. Repeats that were held back therefore carry the
    // time of their flush, not of the original call.
    char prefix[DT_TEXT_SIZE + 1] = "";
    if ((out.fields & ML_LOG_FIELD_TIME) != 0) make_prefix(prefix);
    if (out.facility == ML_LOG_STREAM) {
        os_printf(log->stream, "%s%s\n", prefix, text);
    } else {
        char buffer[kFileLineSize];
        snprintf(buffer, sizeof(buffer), "%s%s", prefix, text);
        // A failing log file must not disturb the code that logs, so the error ends here.
        ml_error_stack_drop(file_write_line(log->file, true, buffer));
    }
}

// Writes out the repeats held back since the last line. One or two are written in full. From three
// on, the line is written once more and a summary covers the rest: with 5 repeats the output is
// the line and "repeated 4 times". The last line and level stay, so a further identical message is
// counted again from 1.
void flush_repeats(ml_log *log, const Output &out) {
    if (*out.last_level == ml_log_level::None || *out.repeats == 0) return;
    uint32_t count = *out.repeats;
    uint32_t writes = count <= 2 ? count : 1;
    for (uint32_t i = 0; i < writes; i++) write_line(log, out, out.last);
    if (count >= 3) {
        char summary[ML_LOG_LINE_SIZE];
        // The summary gets the level letter only if the facility shows levels, so it looks like
        // the lines around it.
        bool letter = (out.fields & ML_LOG_FIELD_LEVEL) != 0;
        snprintf(summary, sizeof(summary), "%s%sThe last message was repeated %u times.",
                 letter ? low_log_level_letter(static_cast<int>(*out.last_level)) : "",
                 letter ? ": " : "", count - 1);
        write_line(log, out, summary);
    }
    // Reached only when repeats were written; a plain new line in emit does not flush the file.
    if (out.facility == ML_LOG_FILE) ml_error_stack_drop(file_flush(log->file));
    *out.repeats = 0;
}

// The level is compared as well as the text, because a mask without the level field gives equal
// lines for different levels.
void emit(ml_log *log, const Output &out, uint32_t level, const char *line) {
    if (level == *out.last_level && strcmp(line, out.last) == 0) {
        (*out.repeats)++;
        // The limit bounds how long a steady stream of equal messages stays invisible. With a
        // limit of 3, the third repeat writes the line and "repeated 2 times".
        if (*out.repeats >= log->repeat_limit) flush_repeats(log, out);
        return;
    }
    // Held repeats belong before the new line, and they need out.last, which is overwritten below.
    flush_repeats(log, out);
    write_line(log, out, line);
    // Fits because build_line ends every line within ML_LOG_LINE_SIZE, the size of both last
    // buffers.
    memcpy(out.last, line, strlen(line) + 1);
    *out.last_level = level;
    *out.repeats = 0;
}

// Debug levels have no counter and fall through to the default. The increments are plain, so the
// caller must hold the mutex; children carry the same counters pointer.
void count_level(dg_tuple *counters, uint32_t level) {
    switch (level) {
    case ml_log_level::Information: counters->user1++; break;
    case ml_log_level::Notice: counters->user2++; break;
    case ml_log_level::Warning: counters->warnings++; break;
    case ml_log_level::Error: counters->errors++; break;
    case ml_log_level::Severe: counters->severe_errors++; break;
    case ml_log_level::Fatal: counters->fatal_errors++; break;
    case ml_log_level::Assert: counters->assertion_errors++; break;
    default: break;
    }
}

// The caller must hold the family mutex. The levels are tested again here, since the answer of
// wanted was taken without the lock and may be out of date.
void write_message(ml_log *log, uint32_t level, const char *file, const char *function, int line,
                   const char *text) {
    const Message m{level, log->context != nullptr ? rope_cstr(log->context) : nullptr,
                    file, function, line, text};
    // The line last built and the mask (less the time bit) it was built with.
    char built[ML_LOG_LINE_SIZE];
    // Cannot equal a real request, because line_for clears the time bit before comparing; the
    // first call therefore always builds.
    uint32_t built_fields = ~0u;
    // Rebuilds the line only when the mask changes. With the default masks the system log asks for
    // 0x01, the stream for 0x21 and the file for 0x61, which is 0x21 without the time, so the file
    // reuses the stream's line. The result is the shared buffer and holds only until a call with
    // another mask.
    auto line_for = [&](uint32_t fields) -> const char * {
        fields &= ~static_cast<uint32_t>(ML_LOG_FIELD_TIME);
        if (fields != built_fields) {
            build_line(built, fields, m);
            built_fields = fields;
        }
        return built;
    };

    if (log->counters != nullptr) {
        if (level > ml_log_level::Assert) {
            ML_FAIL("Invalid log level encountered.");
        } else {
            count_level(log->counters, level);
        }
    }
    if (log->identifier != nullptr && level >= log->syslog_level) {
        // The level is passed to the system log as its own argument, so it is left out of the
        // text.
        const char *l = line_for(log->syslog_fields & ~static_cast<uint32_t>(ML_LOG_FIELD_LEVEL));
        low_log_syslog(rope_cstr(log->identifier), static_cast<int>(level), l);
    }
    if (log->stream != nullptr && level >= log->stream_level) {
        emit(log, stream_output(log), level, line_for(log->stream_fields));
    }
    if (log->file != nullptr && level >= log->file_level) {
        emit(log, file_output(log), level, line_for(log->file_fields));
    }
    // The callback has no minimum level and gets the bare text without line fields. It runs with
    // the mutex held, so a slow callback holds up the whole family. The text lies on the logging
    // function's stack and must be copied if it is to be kept.
    if (log->callback != nullptr) {
        log->callback(log->callback_context, level,
                      log->identifier != nullptr ? rope_cstr(log->identifier) : nullptr, m.context,
                      file, function, line, text);
    }
}

// Fields that a message reads before taking the mutex are written with
// atomic stores (under the mutex) and read with relaxed atomic loads.
template <typename T>
void publish(T *field, T value) {
    // Relaxed order is enough: a reader outside the lock needs an untorn value, not one in step
    // with other fields.
    __atomic_store_n(field, value, __ATOMIC_RELAXED);
}

template <typename T>
T peek(const T *field) {
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// False when no facility, counter or callback would take a message of the
// level: the message is then dropped before formatting and locking.
bool wanted(const ml_log *log, uint32_t level) {
    // The pointers are only tested for null here and never followed, so a concurrent change can at
    // worst give an outdated answer. The counters pointer is read plainly because the setters
    // never change it.
    return log->counters != nullptr || peek(&log->callback) != nullptr ||
           (peek(&log->identifier) != nullptr && level >= peek(&log->syslog_level)) ||
           (peek(&log->stream) != nullptr && level >= peek(&log->stream_level)) ||
           (peek(&log->file) != nullptr && level >= peek(&log->file_level));
}

// Silence is accepted as a threshold: it lies above Assert (10), so no ordinary message reaches
// it. None (12) is refused.
bool valid_level(uint32_t level) { return level <= ml_log_level::Silence; }

// Expects exactly one facility bit. A combined mask such as 10 (stream and file) gives null, so
// callers split masks first.
uint32_t *level_field(ml_log *log, uint32_t facility) {
    switch (facility) {
    case ML_LOG_STREAM: return &log->stream_level;
    case ML_LOG_SYSLOG: return &log->syslog_level;
    case ML_LOG_FILE: return &log->file_level;
    default: return nullptr;
    }
}

uint32_t *fields_field(ml_log *log, uint32_t facility) {
    switch (facility) {
    case ML_LOG_STREAM: return &log->stream_fields;
    case ML_LOG_SYSLOG: return &log->syslog_fields;
    case ML_LOG_FILE: return &log->file_fields;
    default: return nullptr;
    }
}

ml_log *child_of(struct link *node) {
    // Steps back from the embedded link to the start of its log. Only valid for a sibling link,
    // never for the children ring head.
    return reinterpret_cast<ml_log *>(reinterpret_cast<char *>(node) - offsetof(ml_log, sibling));
}

// Applies fn to the log and every descendant (under the family mutex).
template <typename Fn>
void for_family(ml_log *log, Fn fn) {
    // Visits the log first, then each child with its own subtree. The step to the next child reads
    // the current link after fn has run, so fn must not unlink or free a log.
    fn(log);
    for (struct link *n = link_next(&log->children, &log->children); n != nullptr;
         n = link_next(&log->children, n)) {
        for_family(child_of(n), fn);
    }
}

// Covers only this log: every child keeps its own repeats and must be flushed itself.
void flush_locked(ml_log *log) {
    if (log->stream != nullptr) {
        flush_repeats(log, stream_output(log));
        os_flush(log->stream);
    }
    if (log->file != nullptr) {
        flush_repeats(log, file_output(log));
        ml_error_stack_drop(file_flush(log->file));
    }
}

void backtrace_forward(void *context, const char *format, va_list args) {
    // The pair lives on the stack of ml_log_backtrace and is valid only while the dump runs.
    auto *target = static_cast<std::pair<ml_log *, uint32_t> *>(context);
    if (target == nullptr || !ml_log_check(target->first)) {
        ML_FAIL("Invalid context object.");
        return;
    }
    // Each piece is logged as its own message with its own locking, so messages of other threads
    // can appear between them.
    ml_log_vprintf(target->first, target->second, nullptr, nullptr, 0, format, args);
}

}  // namespace

// The two marks are the first and last fields of the record, so damage at either end shows up. The
// destroy functions replace both before freeing.
bool ml_log_check(const ml_log *log) {
    if (log == nullptr) {
        ML_FAIL("NULL log object.");
        return false;
    }
    if (log->magic1 != ML_LOG_MAGIC1) {
        ML_FAIL("Corrupt magic 1.");
        return false;
    }
    if (log->magic2 != ML_LOG_MAGIC2) {
        ML_FAIL("Corrupt magic 2.");
        return false;
    }
    return true;
}

// The new log has every facility at Silence; until a level is set, only counters and a callback
// receive messages. The stream is borrowed, as stream_owned stays 0.
ml_log *ml_log_create(dg_tuple *counters, const char *identifier, o_stream *stream) {
    auto *log = static_cast<ml_log *>(mb_allocate(sizeof(ml_log)));
    memset(log, 0, sizeof(*log));
    log->magic1 = ML_LOG_MAGIC1;
    log->stream_level = ml_log_level::Silence;
    // 0x21 is level and context; 0x61 below adds the time.
    log->stream_fields = 0x21;
    log->syslog_level = ml_log_level::Silence;
    log->syslog_fields = 0x61;
    log->file_level = ml_log_level::Silence;
    log->file_fields = 0x61;
    log->mutex = ml_mutex_create("log mutex", false, ML_MUTEX_NO_ORDER);
    log->identifier = identifier != nullptr ? rope_create_cstr(identifier) : nullptr;
    log->counters = counters;
    log->stream = stream;
    link_init(&log->children);
    link_init(&log->sibling);
    // Zero would mean Debug_3, and the zeroed last line is an empty string, so an empty first
    // Debug_3 line would be taken for a repeat.
    log->stream_last_level = ml_log_level::None;
    log->file_last_level = ml_log_level::None;
    log->repeat_limit = ML_LOG_DEFAULT_REPEAT_LIMIT;
    log->magic2 = ML_LOG_MAGIC2;
    return log;
}

ml_log *ml_log_create_console(const char *identifier) {
    o_stream *s = os_create();
    os_att_file(s, file_get_console(0));
    ml_log *log = ml_log_create(nullptr, identifier, s);
    // Makes ml_log_destroy destroy the stream, which no caller has a pointer to from here.
    log->stream_owned = 1;
    return log;
}

// The child takes over mutex, outputs, identifier, levels and masks by copying the parent's record
// under the lock, which keeps the copy consistent. Its context extends the parent's: "db" and "tx
// 7" give "db tx 7".
ml_log *ml_log_create_child(ml_log *parent, const char *format, ...) {
    if (!ml_log_check(parent)) return nullptr;
    char text[ML_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    auto *child = static_cast<ml_log *>(mb_allocate(sizeof(ml_log)));
    ml_mutex_lock(parent->mutex);
    memcpy(child, parent, sizeof(ml_log));
    child->context = parent->context != nullptr
                         ? rope_create_printf("%s %s", rope_cstr(parent->context), text)
                         : rope_create_cstr(text);
    // Ownership of the stream stays with the log that had it.
    child->stream_owned = 0;
    // Repeats the parent still holds are the parent's to write: a copy would
    // write them a second time when the child is flushed.
    child->stream_repeats = 0;
    child->file_repeats = 0;
    child->parent = parent;
    child->child_count = 0;
    // The copied ring head still points at the parent's children and has to be reset before anyone
    // walks it.
    link_init(&child->children);
    // Inserting before the ring head puts the child at the end of the ring.
    link_insert_before(&parent->children, &child->sibling);
    parent->child_count++;
    ml_mutex_unlock(parent->mutex);
    return child;
}

ml_log *ml_log_root(ml_log *log) {
    if (!ml_log_check(log)) return nullptr;
    return log->parent != nullptr ? log->parent : log;
}

// Only the context text is the child's own and is freed; mutex, identifier and outputs are shared
// and stay. No other thread may still be using the child.
void ml_log_destroy_child(ml_log *child) {
    if (!ml_log_check(child)) return;
    ML_ASSERT(child->parent != nullptr, "Trying to destroy root log as a child.");
    if (child->child_count != 0) {
        ML_FAIL("Log still has children.");
        return;
    }
    ml_mutex_lock(child->mutex);
    // Must come before the child disappears, or its held repeats would be lost.
    flush_locked(child);
    // Unlinked under the mutex, so that a setter walking the family cannot meet a freed log.
    link_remove(&child->sibling);
    child->parent->child_count--;
    ml_mutex_unlock(child->mutex);
    rope_destroy(child->context);
    child->magic1 = ML_LOG_DEAD1;
    child->magic2 = ML_LOG_DEAD2;
    mb_free(child);
}

void ml_log_destroy(ml_log *log) {
    if (!ml_log_check(log)) return;
    if (log->parent != nullptr) {
        ML_FAIL("Trying to destroy child log.");
        return;
    }
    // Children hold copies of the mutex and output pointers that are released below.
    if (log->child_count != 0) {
        ML_FAIL("Children of log exist.");
        return;
    }
    ml_mutex_lock(log->mutex);
    // Repeats have to be written while file and stream are still open.
    flush_locked(log);
    ml_mutex_unlock(log->mutex);
    if (log->identifier != nullptr) rope_destroy(log->identifier);
    if (log->file != nullptr) ml_error_stack_drop(file_close(log->file));
    if (log->stream != nullptr && log->stream_owned) os_destroy(log->stream);
    ml_mutex_destroy(log->mutex);
    log->magic1 = ML_LOG_DEAD1;
    log->magic2 = ML_LOG_DEAD2;
    mb_free(log);
}

void ml_log_vprintf(ml_log *log, uint32_t level, const char *file, const char *function, int line,
                    const char *format, va_list args) {
    // Callers without a log pass NULL: nothing is written.
    if (level == ml_log_level::Silence || log == nullptr) return;
    // Filtering comes before formatting, so an unwanted message costs a few comparisons and no
    // lock.
    if (!ml_log_check(log) || !wanted(log, level)) return;
    char text[ML_LOG_LINE_SIZE];
    // Formatted outside the mutex to keep the locked part short. Text beyond 511 characters is
    // cut.
    vsnprintf(text, sizeof(text), format, args);
    ml_mutex_lock(log->mutex);
    write_message(log, level, file, function, line, text);
    ml_mutex_unlock(log->mutex);
}

void ml_log_printf(ml_log *log, uint32_t level, const char *file, const char *function, int line,
                   const char *format, ...) {
    if (level == ml_log_level::Silence) return;
    va_list args;
    va_start(args, format);
    ml_log_vprintf(log, level, file, function, line, format, args);
    va_end(args);
}

// Logs the message followed by " Error: " and the formatted stack. The stack is not dropped here,
// so it remains the caller's.
void ml_log_printf_error(ml_log *log, uint32_t level, ml_error_stack *stack, const char *file,
                         const char *function, int line, const char *format, ...) {
    if (level == ml_log_level::Silence || log == nullptr) return;
    if (!ml_log_check(log) || !wanted(log, level)) return;
    char text[ML_LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Turns the vsnprintf result into the real end of the text. A wanted length of 600 gives 511;
    // the room is then 1 and no error text is added. A failed format gives 0.
    size_t at = n < 0 ? 0 : static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n)
                                                                    : sizeof(text) - 1;
    if (stack != nullptr) {
        char error[ML_LOG_LINE_SIZE];
        size_t length = 0;
        ml_error_stack_format(stack, error, sizeof(error), &length, 3);
        size_t length_used = at;
        // The error text is tried only if its label fitted whole.
        append(text, &length_used, " Error: ") && append(text, &length_used, "%s", error);
    }
    ml_mutex_lock(log->mutex);
    write_message(log, level, file, function, line, text);
    ml_mutex_unlock(log->mutex);
}

void ml_log_error_stack(ml_log *log, uint32_t level, const char *file, const char *function,
                        int line, ml_error_stack *stack) {
    // Unlike the printf functions, this one reports a null log as a failure. The stack stays with
    // the caller here too.
    if (log == nullptr) {
        ML_FAIL("NULL log object passed.");
        return;
    }
    if (stack == nullptr) {
        ML_FAIL("NULL error stack passed.");
        return;
    }
    if (level == ml_log_level::Silence) return;
    if (!ml_log_check(log) || !wanted(log, level)) return;
    char text[ML_LOG_LINE_SIZE];
    size_t length = 0;
    ml_error_stack_format(stack, text, sizeof(text), &length, 3);
    ml_mutex_lock(log->mutex);
    write_message(log, level, file, function, line, text);
    ml_mutex_unlock(log->mutex);
}

void ml_log_backtrace(ml_log *log, uint32_t level) {
    if (!ml_log_check(log)) return;
    stacktrace trace;
    stacktrace_capture(&trace);
    // A local pair is enough because the callback is used only during the dump call below.
    std::pair<ml_log *, uint32_t> target{log, level};
    stacktrace_dmp_callback(&trace, backtrace_forward, &target);
}

void ml_log_set_identifier(ml_log *log, const char *identifier) {
    if (!ml_log_check(log)) return;
    if (identifier == nullptr) {
        ML_FAIL("NULL identifier passed!");
        return;
    }
    ml_mutex_lock(log->mutex);
    if (log->identifier == nullptr) {
        publish(&log->identifier, rope_create_cstr(identifier));
    } else {
        // Changes the text inside the existing rope, so children holding the same pointer see the
        // new identifier.
        rope_set_cstr(log->identifier, identifier);
    }
    ml_mutex_unlock(log->mutex);
}

void ml_log_clear_identifier(ml_log *log) {
    if (!ml_log_check(log)) return;
    ml_mutex_lock(log->mutex);
    if (log->identifier != nullptr) rope_destroy(log->identifier);
    publish(&log->identifier, static_cast<rope *>(nullptr));
    ml_mutex_unlock(log->mutex);
}

// Answers null on success. If closing the old file fails, that error is returned, no new file is
// opened and the log is left without one. Attaching does not touch file_level, so nothing is
// written while it is still Silence.
ml_error_stack *ml_log_attach_file(ml_log *log, const char *path) {
    if (!ml_log_check(log)) return nullptr;
    if (path == nullptr) {
        ML_FAIL("filename cannot be NULL.");
        return nullptr;
    }
    ml_mutex_lock(log->mutex);
    ml_error_stack *e = nullptr;
    if (log->file != nullptr) {
        flush_repeats(log, file_output(log));
        e = file_close(log->file);
        publish(&log->file, static_cast<ml_file_handle *>(nullptr));
    }
    if (e == nullptr) {
        ml_file_handle *f = nullptr;
        e = file_open(&f, path, kFileFlags);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error attaching log file.");
        } else {
            publish(&log->file, f);
            // Forgets the last line, which stands in the old file; the first message is then
            // written in full instead of being counted as a repeat.
            log->file_last_level = ml_log_level::None;
            log->file_repeats = 0;
        }
    }
    ml_mutex_unlock(log->mutex);
    return e;
}

void ml_log_detach_file(ml_log *log) {
    if (!ml_log_check(log)) return;
    ml_mutex_lock(log->mutex);
    if (log->file != nullptr) {
        // The held repeats need the handle, so they go out before it is closed.
        flush_repeats(log, file_output(log));
        ml_error_stack_drop(file_close(log->file));
        publish(&log->file, static_cast<ml_file_handle *>(nullptr));
    }
    ml_mutex_unlock(log->mutex);
}

ml_error_stack *ml_log_reopen_file(ml_log *log) {
    if (!ml_log_check(log)) return nullptr;
    ml_mutex_lock(log->mutex);
    ml_error_stack *e = nullptr;
    if (log->file != nullptr) {
        flush_repeats(log, file_output(log));
        ml_error_stack_drop(file_flush(log->file));
        // The handle itself is kept, so the pointers to it in children need no update. Without a
        // file the call does nothing and answers null.
        e = file_reopen(log->file, kFileFlags);
    }
    ml_mutex_unlock(log->mutex);
    return e;
}

// The previous stream is never destroyed here, even if the log owned it; the caller receives it
// and must take care of it. The owned flag applies to the new stream.
o_stream *ml_log_set_stream(ml_log *log, o_stream *stream, bool owned) {
    if (!ml_log_check(log)) return nullptr;
    ml_mutex_lock(log->mutex);
    if (log->stream != nullptr) flush_repeats(log, stream_output(log));
    o_stream *previous = log->stream;
    publish(&log->stream, stream);
    log->stream_owned = owned ? 1 : 0;
    // The new stream has not seen the last line, so folding starts afresh.
    log->stream_last_level = ml_log_level::None;
    log->stream_repeats = 0;
    ml_mutex_unlock(log->mutex);
    return previous;
}

o_stream *ml_log_detach_stream(ml_log *log) {
    if (!ml_log_check(log)) return nullptr;
    return ml_log_set_stream(log, nullptr, false);
}

void ml_log_set_callback(ml_log *log, ml_log_callback callback, void *context) {
    if (!ml_log_check(log)) return;
    ml_mutex_lock(log->mutex);
    // Function and context change under one lock, so a message never sees the one without the
    // other. Only this log and children created later are affected.
    publish(&log->callback, callback);
    log->callback_context = context;
    ml_mutex_unlock(log->mutex);
}

void ml_log_clear_callback(ml_log *log) { ml_log_set_callback(log, nullptr, nullptr); }

void ml_log_set_level(ml_log *log, uint32_t facility, uint32_t level) {
    if (!ml_log_check(log)) return;
    if (!valid_level(level)) {
        ML_FAIL("Unknown log level specified.");
        return;
    }
    // Checked once before locking, so the walk below can use level_field without a null test.
    if (level_field(log, facility) == nullptr) {
        ML_FAIL("Unknown log facility specified.");
        return;
    }
    ml_mutex_lock(log->mutex);
    // Published atomically because wanted reads levels without the lock.
    for_family(log, [&](ml_log *l) { publish(level_field(l, facility), level); });
    ml_mutex_unlock(log->mutex);
}

// Unknown bits in the mask are ignored. Each facility is set under its own lock, so a message in
// between can see some levels changed and others not.
void ml_log_set_levels(ml_log *log, uint32_t facilities, uint32_t level) {
    for (uint32_t f : {ML_LOG_STREAM, ML_LOG_SYSLOG, ML_LOG_FILE}) {
        if ((facilities & f) != 0) ml_log_set_level(log, f, level);
    }
}

// Answers None (12) on failure, a value that ml_log_set_level would refuse.
uint32_t ml_log_get_level(ml_log *log, uint32_t facility) {
    if (!ml_log_check(log)) return ml_log_level::None;
    uint32_t *field = level_field(log, facility);
    if (field == nullptr) {
        ML_FAIL("Unknown log facility specified.");
        return ml_log_level::None;
    }
    return *field;
}

void ml_log_set_fields(ml_log *log, uint32_t facilities, uint32_t fields) {
    if (!ml_log_check(log)) return;
    // One unknown bit rejects the whole call, unlike in ml_log_set_levels.
    if ((facilities & ~static_cast<uint32_t>(ML_LOG_STREAM | ML_LOG_SYSLOG | ML_LOG_FILE)) != 0) {
        ML_FAIL("Must only pass valid log facilities.");
        return;
    }
    if (fields > kAllFields) {
        ML_FAIL("Must only pass valid log fields.");
        return;
    }
    ml_mutex_lock(log->mutex);
    for (uint32_t f : {ML_LOG_STREAM, ML_LOG_SYSLOG, ML_LOG_FILE}) {
        // A plain store is enough, as messages read the masks only under the mutex. The lock spans
        // all facilities, so a message sees either the old masks or the new ones.
        if ((facilities & f) != 0) for_family(log, [&](ml_log *l) { *fields_field(l, f) = fields; });
    }
    ml_mutex_unlock(log->mutex);
}

// An unknown or combined facility quietly gives 0, which is also a valid mask.
uint32_t ml_log_get_fields(ml_log *log, uint32_t facility) {
    if (!ml_log_check(log)) return 0;
    uint32_t *field = fields_field(log, facility);
    return field != nullptr ? *field : 0;
}

// A limit of 0 or 1 turns folding off, since the first repeat already reaches it. Logs that
// already exist below this one keep their own limit.
void ml_log_set_repeat_limit(ml_log *log, uint32_t limit) {
    if (!ml_log_check(log)) return;
    ml_mutex_lock(log->mutex);
    log->repeat_limit = limit;
    ml_mutex_unlock(log->mutex);
}

void ml_log_flush(ml_log *log) {
    if (!ml_log_check(log)) return;
    ml_mutex_lock(log->mutex);
    flush_locked(log);
    ml_mutex_unlock(log->mutex);
}

uint32_t ml_log_level_from_name(const char *name) {
    if (name == nullptr) return ml_log_level::None;
    // The table index is the level, so the names must stay in the order of the enum: "warning"
    // gives 6.
    for (uint32_t i = 0; i < 12; i++) {
        if (strcasecmp(name, kLevelNames[i]) == 0) return i;
    }
    return ml_log_level::None;
}

const char *ml_log_level_name(uint32_t level) {
    // None (12) is refused as it lies past the table, so an unknown result of
    // ml_log_level_from_name must be tested before it is passed here.
    if (level > ml_log_level::Silence) {
        ML_FAIL("Unknown log level.");
        return "";
    }
    return kLevelNames[level];
}
