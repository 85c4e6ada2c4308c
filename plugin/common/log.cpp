// Client log: rotating and single-file log contexts (see log.h).
#include "plugin/common/log.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace {

// Writes log lines either to one fixed file or to numbered files in a directory, moving to another
// number when a size limit is reached. LogOpen or LogOpenFile makes a context, the setters adjust
// it and LogDestroy frees it. LogWrite passes each message to the mirror, filters it by level,
// writes and flushes the line, and then lets rotation_check look at the size. Processes that share
// a directory agree on the number through the INDEX file, which is read and changed under a lock.
// Levels index this table, and lower numbers are more severe.
const char *const kLevelNames[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING",
                                   "NOTICE",    "INFO",  "DEBUG",    "TRACE", "TRACE1"};

LogContext *g_current = nullptr;

// calloc leaves both files null and the counters at zero. Level -1 means not set and is read as
// PGN_LOG_ERROR; the two limits keep rotation off until they are changed.
LogContext *new_context(LogMirrorFunc mirror) {
    LogContext *ctx = static_cast<LogContext *>(calloc(1, sizeof(LogContext)));
    if (!ctx) return nullptr;
    ctx->mirror = mirror;
    ctx->level = -1;
    ctx->size_limit = INT64_MAX;
    ctx->file_limit = -1;
    return ctx;
}

// Also takes half-built contexts, whose files are still null. stderr belongs to the whole process
// and stays open.
void free_context(LogContext *ctx) {
    if (ctx->file && ctx->file != stderr) fclose(ctx->file);
    if (ctx->prev && ctx->prev != stderr) fclose(ctx->prev);
    free(ctx);
}

// Creates every directory named by a prefix of dir that ends at "/" or "\".
bool make_dirs(const char *dir) {
    // dir must be shorter than LOG_PATH_MAX, which LogOpen checks. It also adds the final slash
    // without which the last directory would not be made.
    char path[LOG_PATH_MAX];
    size_t n = strlen(dir);
    for (size_t i = 0; i < n; i++) {
        if (dir[i] != '/' && dir[i] != '\\') continue;
        // The prefix before a leading slash is empty, and mkdir would fail on it.
        if (i == 0) continue;
        memcpy(path, dir, i);
        path[i] = '\0';
        if (mkdir(path, 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// dir already ends in a slash: "/tmp/l/", "c" and 2 give "/tmp/l/c2.log". A path that would be cut
// short returns false.
bool numbered_path(const LogContext *ctx, unsigned n, char *out) {
    int len = snprintf(out, LOG_PATH_MAX, "%s%s%u%s", ctx->dir, ctx->base, n, ".log");
    return len > 0 && len < LOG_PATH_MAX;
}

bool link_path(const LogContext *ctx, char *out) {
    int len = snprintf(out, LOG_PATH_MAX, "%s%s%s", ctx->dir, ctx->base, ".log");
    return len > 0 && len < LOG_PATH_MAX;
}

// INDEX opened for reading and writing under an exclusive flock.
struct Index {
    FILE *f = nullptr;
    unsigned number = 0;
};

// Overwrites from the start without shortening the file, so the space must end the number: 4
// written over "123 " leaves "4 3 ", which reads as 4, not 423.
bool write_index(Index &idx, unsigned n) {
    if (fseek(idx.f, 0, SEEK_SET) != 0) return false;
    if (fprintf(idx.f, "%u ", n) < 0) return false;
    if (fflush(idx.f) != 0) return false;
    idx.number = n;
    return true;
}

// Flushes before unlocking, so that the next holder of the lock reads the finished number. Later
// steps run even if an earlier one fails.
bool release_index(Index &idx) {
    if (!idx.f) return true;
    bool ok = fflush(idx.f) == 0;
    if (flock(fileno(idx.f), LOCK_UN) != 0) ok = false;
    if (fclose(idx.f) != 0) ok = false;
    idx.f = nullptr;
    return ok;
}

// On success the lock is held and the caller must call release_index; on failure nothing stays
// open.
bool open_index(const LogContext *ctx, Index &idx) {
    char path[LOG_PATH_MAX];
    int len = snprintf(path, sizeof path, "%sINDEX", ctx->dir);
    if (len < 0 || len >= LOG_PATH_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Append mode creates a missing file without emptying an existing one. The second open is
    // needed because append mode would put each write at the end.
    FILE *f = fopen(path, "a");
    if (!f) return false;
    fclose(f);
    idx.f = fopen(path, "r+");
    if (!idx.f) return false;
    if (flock(fileno(idx.f), LOCK_EX) != 0) {
        int err = errno;
        fclose(idx.f);
        idx.f = nullptr;
        errno = err;
        return false;
    }
    // A new, empty INDEX has no number to read and starts at 0.
    unsigned n = 0;
    if (fscanf(idx.f, "%u", &n) == 1) {
        idx.number = n;
        return true;
    }
    if (!write_index(idx, 0)) {
        int err = errno;
        release_index(idx);
        errno = err;
        return false;
    }
    return true;
}

// The old link has to go first, since symlink fails on an existing name.
bool replace_link(const LogContext *ctx, unsigned n) {
    char target[LOG_PATH_MAX], link[LOG_PATH_MAX];
    if (!numbered_path(ctx, n, target) || !link_path(ctx, link)) return false;
    if (unlink(link) != 0 && errno != ENOENT) return false;
    return symlink(target, link) == 0;
}

void rotation_check(LogContext *ctx) {
    // The counter runs from 1 to 10, so the size is checked on the first message and on every
    // tenth after it.
    ctx->line_count = ctx->line_count % 10 + 1;
    if (ctx->line_count != 1) return;
    if (!ctx->file || ctx->file == stderr) return;
    // Without a file-count limit there is no slot to move to.
    if (ctx->file_limit < 1) return;
    struct stat st;
    if (fstat(fileno(ctx->file), &st) != 0 || st.st_size < ctx->size_limit) return;

    Index idx;
    if (!open_index(ctx, idx)) return;
    // A limit of 3 gives the numbers 0 to 3. The remainder below brings a larger number from INDEX
    // into that range.
    const unsigned slots = static_cast<unsigned>(ctx->file_limit) + 1;
    const unsigned start = idx.number;
    unsigned n = idx.number % slots;
    bool advanced = false;
    bool freed = false;  // a slot was emptied after every slot was found full
    bool stuck = false;  // no slot could be freed: stay on the current file
    char path[LOG_PATH_MAX];
    // Starts at the slot INDEX names, not the one after it: another process may have moved on
    // already, and then this one just joins it.
    for (int i = 0;; i++) {
        if (!numbered_path(ctx, n, path)) break;
        FILE *f = fopen(path, "a");
        if (!f) break;
        if (fstat(fileno(f), &st) != 0) {
            fclose(f);
            break;
        }
        if (st.st_size < ctx->size_limit) {
            if (ctx->prev && ctx->prev != stderr) fclose(ctx->prev);
            // The file just left stays open until the next rotation or free_context closes it.
            ctx->prev = ctx->file;
            ctx->file = f;
            ctx->rotation_stuck = 0;
            // Only the process that moved INDEX clears the following slot and resets the link.
            // With 4 slots, a move from 3 to 0 deletes number 1.
            if (advanced) {
                char oldest[LOG_PATH_MAX];
                if (numbered_path(ctx, (n + 1) % slots, oldest)) unlink(oldest);
                char link[LOG_PATH_MAX], target[LOG_PATH_MAX];
                if (link_path(ctx, link) && numbered_path(ctx, n, target) && unlink(link) == 0)
                    (void)symlink(target, link);
            }
            break;
        }
        fclose(f);
        n = (n + 1) % slots;
        if (!write_index(idx, n)) break;
        advanced = true;
        // With a limit of 3, passes 0 to 3 find all four slots full and pass 4 finds the first one
        // full again; the slot after it is then deleted and tried on pass 5.
        if (i > ctx->file_limit) {
            // Every slot is full. One slot is emptied; when that fails, or the
            // emptied slot is full at once, the log stays where it is.
            if (freed || !numbered_path(ctx, n, path) || (unlink(path) != 0 && errno != ENOENT)) {
                stuck = true;
                break;
            }
            freed = true;
        }
    }
    // The loop has rewritten INDEX at each step, so the number found on entry is put back.
    if (stuck) (void)write_index(idx, start);
    release_index(idx);
    if (stuck && !ctx->rotation_stuck) {
        // Said once until a later rotation succeeds; the line below cannot
        // start another check (the counter has just left 1).
        ctx->rotation_stuck = 1;
        LogMessage(PGN_LOG_WARNING, __FILE__, __LINE__, ctx, nullptr,
                   "log rotation: no numbered log file in %s can be freed; "
                   "writing on to the current file\n",
                   ctx->dir);
    }
}

}  // namespace

// The INDEX lock is held while the numbered file is opened and the link is replaced, so both match
// the number read. Any failure releases everything and returns null.
LogContext *LogOpen(const char *dir, const char *base, LogMirrorFunc mirror) {
    if (!dir || !base) return nullptr;
    size_t dlen = strlen(dir);
    bool slash = dlen > 0 && dir[dlen - 1] == '/';
    if (dlen + (slash ? 0 : 1) >= LOG_PATH_MAX || strlen(base) >= LOG_PATH_MAX) return nullptr;
    LogContext *ctx = new_context(mirror);
    if (!ctx) return nullptr;
    memcpy(ctx->dir, dir, dlen);
    if (!slash) ctx->dir[dlen++] = '/';
    ctx->dir[dlen] = '\0';
    strcpy(ctx->base, base);

    if (!make_dirs(ctx->dir)) {
        free_context(ctx);
        return nullptr;
    }
    Index idx;
    if (!open_index(ctx, idx)) {
        free_context(ctx);
        return nullptr;
    }
    char path[LOG_PATH_MAX];
    if (!numbered_path(ctx, idx.number, path) || !(ctx->file = fopen(path, "a"))) {
        release_index(idx);
        free_context(ctx);
        return nullptr;
    }
    if (!replace_link(ctx, idx.number)) {
        release_index(idx);
        free_context(ctx);
        return nullptr;
    }
    if (!release_index(idx)) {
        free_context(ctx);
        return nullptr;
    }
    return ctx;
}

// Marks the context as single, which makes LogWrite skip rotation. Missing directories are not
// created here.
LogContext *LogOpenFile(const char *path, LogMirrorFunc mirror) {
    if (!path) return nullptr;
    LogContext *ctx = new_context(mirror);
    if (!ctx) return nullptr;
    ctx->single = 1;
    ctx->file = fopen(path, "a");
    if (!ctx->file) {
        free_context(ctx);
        return nullptr;
    }
    return ctx;
}

void LogDestroy(LogContext **ctx) {
    if (!ctx || !*ctx) return;
    // Otherwise LogGetCurrent would go on returning the freed context.
    if (g_current == *ctx) g_current = nullptr;
    free_context(*ctx);
    *ctx = nullptr;
}

void LogDestroyCurrent() {
    // A copy is needed: given &g_current, LogDestroy would null the pointer before freeing through
    // it.
    LogContext *cur = g_current;
    LogDestroy(&cur);
}

LogContext *LogGetCurrent() { return g_current; }

// Does not free the old context; it is returned so that the caller can restore or destroy it.
LogContext *LogSetCurrent(LogContext *ctx) {
    LogContext *old = g_current;
    g_current = ctx;
    return old;
}

// Returns the stored value, so -1 may mean a null context or a level not yet set.
int LogSetLevel(LogContext *ctx, int level) {
    if (!ctx) return -1;
    int old = ctx->level;
    ctx->level = level;
    return old;
}

int LogGetLevel(const LogContext *ctx) {
    if (!ctx || ctx->level < 0) return PGN_LOG_ERROR;
    return ctx->level;
}

void LogSetSizeLimit(LogContext *ctx, int64_t bytes) {
    if (ctx) ctx->size_limit = bytes;
}

// A count below 1 turns rotation off, whatever the size limit.
void LogSetFileLimit(LogContext *ctx, int count) {
    if (ctx) ctx->file_limit = count;
}

int LogGetDebugLevelFromString(const char *text) {
    if (!text) return -1;
    for (int i = 0; i < 10; i++)
        if (strcasecmp(text, kLevelNames[i]) == 0) return i;
    return -1;
}

const char *LogGetDebugLevelString(int level) {
    if (level < 0 || level > 9) return "UNKNOWN";
    return kLevelNames[level];
}

void LogWrite(int level, const char *file, int line, LogContext *ctx, void *second,
              const char *fmt, va_list ap) {
    if (!ctx) return;
    const char *base = "???";
    if (file) {
        const char *slash = strrchr(file, '/');
        base = slash ? slash + 1 : file;
    }
    // The mirror gets messages of every level, before the filter. It gets a copy of the arguments
    // because vfprintf still needs ap.
    if (ctx->mirror) {
        va_list copy;
        va_copy(copy, ap);
        ctx->mirror(level, base, line, ctx, second, fmt, copy);
        va_end(copy);
    }
    if (level > LogGetLevel(ctx) || !ctx->file) return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[64];
    size_t len = strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S.", &tm);
    snprintf(stamp + len, sizeof stamp - len, "%03d", static_cast<int>(tv.tv_usec / 1000));
    fprintf(ctx->file, "%s\t - %s %lu %s:%lu ", LogGetDebugLevelString(level), stamp,
            static_cast<unsigned long>(getpid()), base, static_cast<unsigned long>(line));
    vfprintf(ctx->file, fmt, ap);
    // rotation_check reads the size with fstat, which does not count bytes still in the stream's
    // buffer.
    fflush(ctx->file);
    if (!ctx->single) rotation_check(ctx);
}

void LogMessage(int level, const char *file, int line, LogContext *ctx, void *second,
                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogWrite(level, file, line, ctx, second, fmt, ap);
    va_end(ap);
}
