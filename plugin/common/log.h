// Client log of the plug-in.
//
// A log context writes one line per message into either a single named file
// (never rotated) or a rotating set of numbered files "<dir><base><N>.log" in
// one directory, with a text file "INDEX" naming the current number and a
// symbolic link "<dir><base>.log" to the current file. Several processes may
// write into one directory at once: INDEX is held under an exclusive flock
// while a context opens and while a rotation runs, and the number is re-read
// under that lock, so all processes move on to the same next file and a file
// is only left behind once it has reached the size limit. A rotation that
// finds every slot full and cannot free one (a directory or files the
// process may not change) gives up after one round, leaves INDEX as it was
// and keeps the current file, saying so once in a warning. Within a process
// a context is used from one thread at a time. The process-wide current-log
// pointer names the log used by modules that have no context of their own.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

// Levels of the plug-in log (a message is written when its level is at most
// the context's level; an unset level counts as PGN_LOG_ERROR).
enum {
    PGN_LOG_EMERGENCY = 0,
    PGN_LOG_ALERT = 1,
    PGN_LOG_CRITICAL = 2,
    PGN_LOG_ERROR = 3,
    PGN_LOG_WARNING = 4,
    PGN_LOG_NOTICE = 5,
    PGN_LOG_INFO = 6,
    PGN_LOG_DEBUG = 7,
    PGN_LOG_TRACE = 8,
    PGN_LOG_TRACE1 = 9,
};

struct LogContext;

// Sees every message before the level filter: level, base name of the source
// file, line, the context, the second target, the format and its arguments.
typedef void (*LogMirrorFunc)(int level, const char *file, int line, LogContext *ctx,
                              void *second, const char *fmt, va_list ap);

enum { LOG_PATH_MAX = 4096 };

struct LogContext {
    FILE *file;           // current file; null when not open
    FILE *prev;           // file written before the last switch
    LogMirrorFunc mirror; // may be null
    int level;            // -1 = unset
    char dir[LOG_PATH_MAX];   // always ends in "/" (rotating contexts)
    char base[LOG_PATH_MAX];
    int64_t size_limit;   // INT64_MAX when not set
    int file_limit;       // numbers run 0..file_limit; -1 when not set
    int single;           // 1: one named file, never rotated
    int line_count;       // 1..10, rotation check on 1
    int rotation_stuck;   // 1: the last rotation check could free no slot
};

// Rotating log in dir (created with its parents) with the given base name.
LogContext *LogOpen(const char *dir, const char *base, LogMirrorFunc mirror);
// Single-file log appending to path.
LogContext *LogOpenFile(const char *path, LogMirrorFunc mirror);
// Closes both files, frees the context, nulls *ctx and the current-log
// pointer when it named this context. Null does nothing.
void LogDestroy(LogContext **ctx);
void LogDestroyCurrent();
LogContext *LogGetCurrent();
// Returns the previous current log.
LogContext *LogSetCurrent(LogContext *ctx);
// Returns the previous level (-1 for a null context).
int LogSetLevel(LogContext *ctx, int level);
// The effective level: PGN_LOG_ERROR for a null context or an unset level.
int LogGetLevel(const LogContext *ctx);
void LogSetSizeLimit(LogContext *ctx, int64_t bytes);
void LogSetFileLimit(LogContext *ctx, int count);
// Level whose name equals text (any letter case), else -1.
int LogGetDebugLevelFromString(const char *text);
// "UNKNOWN" outside 0..9.
const char *LogGetDebugLevelString(int level);

void LogWrite(int level, const char *file, int line, LogContext *ctx, void *second,
              const char *fmt, va_list ap);
void LogMessage(int level, const char *file, int line, LogContext *ctx, void *second,
                const char *fmt, ...) __attribute__((format(printf, 6, 7)));

// Logs to the current log.
#define PGN_LOG(level, ...) \
    LogMessage((level), __FILE__, __LINE__, LogGetCurrent(), nullptr, __VA_ARGS__)
