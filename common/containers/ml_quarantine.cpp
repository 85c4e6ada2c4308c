// Quarantine manager and events. Usage is counted from the tree at creation
// and raised by every capture; quota claims are a compare-and-swap loop and
// failed captures give their bytes back. The event count never goes down:
// the limit counts every event the manager made.
#include "common/containers/ml_quarantine.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/containers/dirtree_walker.h"
#include "common/containers/file.h"
#include "common/containers/filemisc.h"
#include "common/containers/ml_io.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/mutex_shared.h"
#include "common/runtime/o_stream.h"
#include "common/runtime/param.h"
#include "common/runtime/rope.h"

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// Both marks must match before a manager is used. ml_quarantine_destroy overwrites them, so a
// manager that has been torn down no longer passes this test.
bool check(const ml_quarantine *q) {
    if (q == nullptr) {
        ML_FAIL("Quarantine is NULL.");
        return false;
    }
    if (q->magic1 != ML_QUARANTINE_MAGIC1) {
        ML_FAIL("Quarantine MAG1.");
        return false;
    }
    if (q->magic2 != ML_QUARANTINE_MAGIC2) {
        ML_FAIL("Quarantine MAG2.");
        return false;
    }
    return true;
}

bool check_event(const ml_quarantine_event *e) {
    if (e == nullptr) {
        ML_FAIL("Quarantine event is NULL.");
        return false;
    }
    if (e->magic1 != ML_QUARANTINE_EVENT_MAGIC1) {
        ML_FAIL("Quarantine event MAG1.");
        return false;
    }
    if (e->magic2 != ML_QUARANTINE_EVENT_MAGIC2) {
        ML_FAIL("Quarantine event MAG2.");
        return false;
    }
    return true;
}

// Does nothing when either the log or the error is null. The error stays with the caller, which
// goes on to return it or destroy it.
void log_error(ml_log *log, uint32_t level, ml_error_stack *e) {
    if (log != nullptr && e != nullptr) ml_log_error_stack(log, level, __FILE__, __func__, __LINE__, e);
}

// Filter half of the directory walk in ml_quarantine_create: it selects directories only, so
// count_directory is never meant to see another kind. The value it sets to 0 is ignored there.
bool match_directories(const rope *, ft_k kind, void *, int64_t *value) {
    *value = 0;
    return kind == FT_DIRECTORY;
}

int count_directory(ml_log *, const rope *, ft_k kind, void *user, int64_t) {
    if (kind != FT_DIRECTORY) {
        ML_FAIL("Only directory paths should be passed to this function.");
        return 2;
    }
    // The user pointer is the caller's int64_t count, passed through the walk untouched.
    ++*static_cast<int64_t *>(user);
    return 0;
}

// Reserves size bytes against the manager's quota and charges them to the event, or returns an
// error and changes neither. The bound is inclusive: with quota 100 and usage 70, a claim of 30
// succeeds and brings usage to 100, while a claim of 31 fails.
ml_error_stack *claim(ml_quarantine_event *ev, int64_t size) {
    ml_quarantine *q = ev->manager;
    int64_t usage = q->usage.load();
    while (static_cast<int64_t>(q->quota) >= usage + size) {
        // A failed exchange reloads usage with the current total, so the loop condition tests the
        // quota again against what other threads have claimed meanwhile. Adding without this
        // retest could let two claims pass that only fit one at a time.
        if (q->usage.compare_exchange_weak(usage, usage + size)) {
            ev->bytes_used += size;
            return nullptr;
        }
    }
    return ml_error_stack_create(
        ML_ERROR_NO_SPACE,
        "Cannot reserve %ld bytes of quarantine quota. Current disk usage is %ld, quota is %ld.",
        static_cast<long>(size), static_cast<long>(usage), static_cast<long>(q->quota));
}

// Undoes a successful claim and must be called with the same size, at most once per claim. Both
// the manager total and the event's own total go down.
void give_back(ml_quarantine_event *ev, int64_t size) {
    ml_quarantine *q = ev->manager;
    // fetch_sub returns the total from before the subtraction, which is why that value is compared
    // with size to detect underflow.
    int64_t before = q->usage.fetch_sub(size);
    if (before < size) ML_FAIL("Quarantine disk usage underflow.");
    if (ev->bytes_used < size) ML_FAIL("Quarantine event disk usage underflow.");
    ev->bytes_used -= size;
}

// One capture's description file and stream.
struct Capture {
    // Null until start_capture opens the description, and null again after a failed start or after
    // end_capture has closed it.
    ml_file_handle *file = nullptr;
    // Set only once start_capture has fully succeeded, so callers test it to learn whether the
    // capture got started.
    o_stream *stream = nullptr;
    rope *base = nullptr;  // event directory + "NN-kind"
};

// Takes the next capture number and opens the description file beside which the caller puts its
// data. The first capture of an event, if a preserve, uses "00-preserve.txt" and
// "00-preserve.dat"; an attach after it uses "01-attach". On failure base is still set, so
// end_capture has to run in either case.
ml_error_stack *start_capture(ml_quarantine_event *ev, ml_log *log, const char *kind, Capture *c) {
    // The number is used up even if the open below fails. From then on ml_quarantine_event_close
    // sees a non-zero count and leaves the directory in place.
    uint32_t n = ev->captures++;
    c->base = rope_create_printf("%s%02u-%s", ml_file_path_get_string(&ev->directory), n, kind);
    rope *txt = rope_copy(c->base);
    rope_append_cstr(txt, ".txt");
    ml_error_stack *e = ml_io_file_open(nullptr, log, nullptr, rope_cstr(txt),
                                        FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY,
                                        &c->file);
    // Setting the mode on the open descriptor gives exactly 0600 whatever the process umask is,
    // and also covers a file that was already there.
    if (e == nullptr && fchmod(file_get_descriptor(c->file), kFileMode) != 0)
        e = ml_error_stack_create_errno("Error protecting \"%s\".", rope_cstr(txt));
    rope_destroy(txt);
    if (e != nullptr) {
        if (c->file != nullptr) {
            ml_error_stack *x = ml_io_file_close(log, nullptr, c->file);
            if (x != nullptr) ml_error_stack_destroy(x);
            c->file = nullptr;
        }
        return e;
    }
    c->stream = os_create();
    os_att_file(c->stream, c->file);
    return nullptr;
}

// Ends a capture: the description's length is added to the usage.
ml_error_stack *end_capture(ml_quarantine_event *ev, ml_log *log, Capture *c) {
    ml_error_stack *e = nullptr;
    if (c->stream != nullptr) {
        // The flush comes before the length is read, so that text still held in the stream is
        // counted.
        os_flush(c->stream);
        uint64_t length = 0;
        e = ml_io_file_get_length(log, nullptr, c->file, &length);
        if (e == nullptr) {
            // The description's size is known only now, so it is added without a quota test and
            // can carry usage past the quota. With quota 1000 and usage 1000 after a claim, a 200
            // byte description makes it 1200, and later claims fail.
            ev->manager->usage.fetch_add(static_cast<int64_t>(length));
            ev->bytes_used += static_cast<int64_t>(length);
        }
        // The stream writes to the file, so it goes before the file is closed.
        os_destroy(c->stream);
        c->stream = nullptr;
    }
    if (c->file != nullptr) {
        e = ml_error_stack_keep_first(e, ml_io_file_close(log, nullptr, c->file));
        c->file = nullptr;
    }
    if (c->base != nullptr) rope_destroy(c->base);
    c->base = nullptr;
    return e;
}

}  // namespace

// Prepares the top directory, measures what it already holds, and builds the manager only when all
// of that has worked, so a failure has just the path and the lock to release. On success the
// caller owns the manager and ends it with ml_quarantine_destroy; on failure *out is null.
ml_error_stack *ml_quarantine_create(ml_log *log, void *spare, const char *top, uint64_t quota,
                                     int64_t event_limit, ml_quarantine **out) {
    *out = nullptr;
    if (event_limit < ML_QUARANTINE_EVENTS_UNLIMITED) {
        ml_error_stack *e = ml_error_stack_create(
            ML_ERROR_INVALID, "Must be non-negative or equal to ML_QUARANTINE_EVENTS_UNLIMITED.");
        ml_error_stack_push(e, "Error creating quarantine manager.");
        return e;
    }
    rope *path = rope_create_cstr(top);
    // This has to be asked before the path is made, since afterwards the directory exists either
    // way. Only a newly made directory gets mode 0700; one that was already there keeps its mode.
    bool existed = file_is_directory(top);
    ml_error_stack *e = ml_io_make_path(log, spare, path);
    if (e == nullptr && !existed && chmod(top, kDirectoryMode) != 0)
        e = ml_error_stack_create_errno("Error protecting \"%s\".", top);
    mutex_shared *lock = nullptr;
    uint64_t usage = 0;
    int64_t count = 0;
    if (e == nullptr) {
        lock = mutex_shared_create("Quarantine top-level quota.", 92);  // taken last
        // The usage layer takes the directory without its trailing '/'.
        rope *bare = rope_copy(path);
        file_strip_trailing_slashes(bare);
        e = ml_io_directory_usage(log, spare, rope_cstr(bare), &usage);
        rope_destroy(bare);
    }
    if (e == nullptr) {
        // Directories already under the top count as events, so the event limit spans earlier runs
        // as well as this one.
        int level = dirtree_walk(path, log, match_directories, count_directory, &count);
        if (level != 0)
            e = ml_error_stack_create(ML_ERROR_NO_MEMORY, "Error traversing the directory %s.", top);
    }
    rope_destroy(path);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error creating quarantine manager.");
        if (lock != nullptr) mutex_shared_destroy(lock);
        return e;
    }
    auto *q = static_cast<ml_quarantine *>(mb_allocate(sizeof(ml_quarantine)));
    q->magic1 = ML_QUARANTINE_MAGIC1;
    ml_file_path_initialise(&q->top, top);
    // An absolute path keeps later events in the same place even if the process changes its
    // working directory.
    ml_file_path_make_absolute(&q->top);
    // Event directory names are appended straight to this string, so the slash must be there.
    if (!ml_file_path_ends_with_slash(&q->top)) ml_file_path_add_slash(&q->top);
    q->quota = quota;
    // mb_allocate returns raw memory, so the atomics are constructed in place rather than
    // assigned.
    new (&q->usage) std::atomic<int64_t>(static_cast<int64_t>(usage));
    q->lock = lock;
    new (&q->event_count) std::atomic<int64_t>(count);
    q->event_limit = event_limit;
    q->magic2 = ML_QUARANTINE_MAGIC2;
    // Being over the limit only warns here; it is the creation of events that fails. With a limit
    // of 5 and 7 directories found, the manager is made, but the next event would be number 8 and
    // is refused.
    if (event_limit != ML_QUARANTINE_EVENTS_UNLIMITED && event_limit < count && log != nullptr)
        ML_LOG(log, ml_log_level::Warning,
               "Quarantine event limit %ld is already exceeded, found %ld events.",
               static_cast<long>(event_limit), static_cast<long>(count));
    *out = q;
    return nullptr;
}

// Releases memory only and leaves the captured files on disk. Events hold a plain pointer to the
// manager, so no capture may run on them after this.
void ml_quarantine_destroy(ml_quarantine *q) {
    if (!check(q)) return;
    q->magic1 = ML_QUARANTINE_DEAD1;
    q->magic2 = ML_QUARANTINE_DEAD2;
    mutex_shared_destroy(q->lock);
    ml_file_path_finalise(&q->top);
    mb_free(q);
}

// A snapshot that includes claims of captures still in progress. An invalid manager reports 0.
int64_t ml_quarantine_get_disk_usage(const ml_quarantine *q) {
    return check(q) ? q->usage.load() : 0;
}

namespace {

// Frees the event's memory and nothing on disk; any removal of the directory has to happen before,
// because its path is stored in the event.
void free_event(ml_quarantine_event *ev) {
    ev->magic1 = ML_QUARANTINE_EVENT_DEAD1;
    ev->magic2 = ML_QUARANTINE_EVENT_DEAD2;
    rope_destroy(ev->directory_name);
    rope_destroy(ev->event_name);
    ml_file_path_finalise(&ev->directory);
    mb_free(ev);
}

}  // namespace

// Makes an event with its own new directory under the top. On success the caller owns the event
// and ends it with ml_quarantine_event_close; on failure *out stays null.
ml_error_stack *ml_quarantine_event_create(ml_quarantine *q, ml_log *log, void *spare,
                                           const char *name, ml_quarantine_event **out) {
    *out = nullptr;
    if (!check(q)) return ml_error_stack_create(ML_ERROR_INVALID, "Quarantine is NULL.");
    // The slot is taken first and tested after, so two threads cannot both get the last one. With
    // a limit of 3 and a count of 2, the first caller gets 3 and passes; the second gets 4, is
    // refused and puts the count back to 3.
    int64_t count = q->event_count.fetch_add(1) + 1;
    if (q->event_limit != ML_QUARANTINE_EVENTS_UNLIMITED && q->event_limit < count) {
        q->event_count.fetch_sub(1);
        return ml_error_stack_create(ML_ERROR_NO_MEMORY,
                                     "Exceeded limit for creating quarantine events.");
    }
    auto *ev = static_cast<ml_quarantine_event *>(mb_allocate(sizeof(ml_quarantine_event)));
    ev->magic1 = ML_QUARANTINE_EVENT_MAGIC1;
    ev->manager = q;
    ev->directory_name = rope_create_cstr(nullptr);
    ev->event_name = rope_create_cstr(name);
    ev->bytes_used = 0;
    ml_file_path_initialise(&ev->directory, "");
    ev->captures = 0;
    ev->magic2 = ML_QUARANTINE_EVENT_MAGIC2;
    const char *app = param_program_name();
    // Tries names until mkdir creates one. mkdir itself is the uniqueness test: it fails with
    // EEXIST if the name is taken, and the next round uses a fresh time and a higher n.
    for (unsigned long n = 0;; ++n) {
        dt_tv now;
        dt_tv_now(&now);
        rope_set_cstr(ev->directory_name, "");
        // Program "srv" with pid 42, at 123 microseconds past the second on the first try, gives
        // "srv-42-", fourteen digits of date and time, then "-000123-0". The month is counted from
        // 0, hence the added 1.
        rope_append_printf(ev->directory_name, "%s-%lu-%04d%02d%02d%02d%02d%02d-%06u-%lu",
                           app != nullptr ? app : "", static_cast<unsigned long>(getpid()),
                           static_cast<int>(dt_year(now.dt)), static_cast<int>(dt_month(now.dt) + 1),
                           static_cast<int>(dt_day(now.dt)), static_cast<int>(dt_hour(now.dt)),
                           static_cast<int>(dt_minute(now.dt)), static_cast<int>(dt_second(now.dt)),
                           now.usec, n);
        // Starts again from the top directory each round; otherwise a retry would append its name
        // to the one that failed.
        ml_file_path_reset(&ev->directory, ml_file_path_get_string(&q->top));
        ml_file_path_append_string(&ev->directory, rope_cstr(ev->directory_name));
        ml_file_path_add_slash(&ev->directory);
        if (ml_os_mkdir(ml_file_path_get_string(&ev->directory), kDirectoryMode) == 0) break;
        // Saved at once, because later calls may overwrite errno.
        int err = errno;
        if (err == EEXIST) continue;
        ml_error_stack *e = ml_error_stack_create_os_error(
            err, "Error creating directory \"%s\".", ml_file_path_get_string(&ev->directory));
        // No directory was made, so the path is emptied; ml_quarantine_event_close skips its
        // delete for an empty path and just frees the event.
        ml_file_path_reset(&ev->directory, "");
        int64_t ignored = 0;
        ml_error_stack *c = ml_quarantine_event_close(ev, log, &ignored);
        if (c != nullptr) ml_error_stack_destroy(c);
        q->event_count.fetch_sub(1);
        (void)spare;
        return e;
    }
    *out = ev;
    return nullptr;
}

// Moves an existing file into the event's directory and writes a description next to it. The size
// is claimed before the move, so a file that does not fit the quota stays where it is. The
// returned error, already logged, belongs to the caller.
ml_error_stack *ml_quarantine_event_preserve(ml_quarantine_event *ev, ml_log *log, void *spare,
                                             const char *description, const char *path) {
    if (!check_event(ev)) return ml_error_stack_create(ML_ERROR_INVALID, "Quarantine event is NULL.");
    ml_quarantine *q = ev->manager;
    uint64_t size = 0;
    ml_error_stack *e = ml_io_get_size(nullptr, log, spare, path, strlen(path), false, &size);
    bool locked = false;
    bool claimed = false;
    bool moved = false;
    Capture c;
    rope *dat = nullptr;
    if (e == nullptr) {
        // Shared mode lets captures on several threads overlap; the quota still holds because
        // claim changes usage atomically.
        mutex_shared_lock(q->lock, ML_LOCK_SHARED);
        locked = true;
        e = claim(ev, static_cast<int64_t>(size));
        claimed = e == nullptr;
    }
    if (e == nullptr) e = start_capture(ev, log, "preserve", &c);
    if (c.base != nullptr) {
        dat = rope_copy(c.base);
        rope_append_cstr(dat, ".dat");
    }
    if (e == nullptr) {
        os_printf(c.stream, "Preserving %s (\"%s\") for event \"%s\".\n", description, path,
                  rope_cstr(ev->event_name));
        // Records the file's status at its original path, which must happen before the rename
        // takes it away.
        e = file_print_status(path, log, spare, c.stream);
    }
    if (e == nullptr) e = ml_io_rename(log, spare, path, rope_cstr(dat), FT_FILE);
    if (e == nullptr) {
        moved = true;
        if (chmod(rope_cstr(dat), kFileMode) != 0)
            e = ml_error_stack_create_errno("Error protecting \"%s\".", rope_cstr(dat));
        // Adds the status at the new path. The file has already moved, so a failure here is
        // dropped and does not fail the capture.
        ml_error_stack *s = file_print_status(rope_cstr(dat), log, spare, c.stream);
        if (s != nullptr) ml_error_stack_destroy(s);
    }
    // Once the file has moved, its bytes are in quarantine and stay counted, even if the chmod
    // after the move failed. Only a claim whose file never arrived is returned.
    if (e != nullptr && claimed && !moved) give_back(ev, static_cast<int64_t>(size));
    // Read before end_capture, which clears the stream.
    bool started = c.stream != nullptr;
    // Runs after failures too: it frees what start_capture left behind and counts a description
    // that was begun. Its own error is discarded so that e keeps the outcome of the capture
    // itself.
    ml_error_stack *x = end_capture(ev, log, &c);
    if (x != nullptr) ml_error_stack_destroy(x);
    if (locked) mutex_shared_unlock(q->lock, ML_LOCK_SHARED);
    if (e != nullptr) {
        if (started)
            ml_error_stack_push(e, "Error preserving %s (\"%s\") at \"%s\" for event \"%s\".",
                                description, path, rope_cstr(dat), rope_cstr(ev->event_name));
        else
            ml_error_stack_push(e, "Error preserving %s (\"%s\") for event \"%s\".", description,
                                path, rope_cstr(ev->event_name));
        log_error(log, ml_log_level::Notice, e);
    } else if (log != nullptr) {
        ML_LOG(log, ml_log_level::Notice, "Preserved %s (\"%s\") at \"%s\" for event \"%s\".",
               description, path, rope_cstr(dat), rope_cstr(ev->event_name));
    }
    if (dat != nullptr) rope_destroy(dat);
    return e;
}

// Same sequence as ml_quarantine_event_preserve, but the content comes from the caller's memory:
// the size is given rather than looked up, and the data is written to a new file instead of moved.
ml_error_stack *ml_quarantine_event_attach(ml_quarantine_event *ev, ml_log *log, void *spare,
                                           const char *description, const void *data,
                                           uint64_t size) {
    if (!check_event(ev)) return ml_error_stack_create(ML_ERROR_INVALID, "Quarantine event is NULL.");
    ml_quarantine *q = ev->manager;
    mutex_shared_lock(q->lock, ML_LOCK_SHARED);
    // A refused claim stops the capture before start_capture takes a number, so an event whose
    // claims were all refused still closes as empty.
    ml_error_stack *e = claim(ev, static_cast<int64_t>(size));
    bool claimed = e == nullptr;
    Capture c;
    rope *dat = nullptr;
    if (e == nullptr) e = start_capture(ev, log, "attach", &c);
    if (c.base != nullptr) {
        dat = rope_copy(c.base);
        rope_append_cstr(dat, ".dat");
    }
    if (e == nullptr) {
        os_printf(c.stream, "Attaching \"%s\" for event \"%s\".\n", description,
                  rope_cstr(ev->event_name));
        int64_t count = 0;
        e = ml_io_file_save(log, spare, rope_cstr(dat), FILE_BINARY, data, size, &count);
        if (e == nullptr && chmod(rope_cstr(dat), kFileMode) != 0)
            e = ml_error_stack_create_errno("Error protecting \"%s\".", rope_cstr(dat));
    }
    if (e != nullptr && claimed) give_back(ev, static_cast<int64_t>(size));
    bool started = c.stream != nullptr;
    ml_error_stack *x = end_capture(ev, log, &c);
    if (x != nullptr) ml_error_stack_destroy(x);
    // Released only after end_capture, so the description's bytes are added to the usage while the
    // lock is still held.
    mutex_shared_unlock(q->lock, ML_LOCK_SHARED);
    if (e != nullptr) {
        if (started)
            ml_error_stack_push(e, "Error attaching %s at \"%s\" for event \"%s\".", description,
                                rope_cstr(dat), rope_cstr(ev->event_name));
        else
            ml_error_stack_push(e, "Error attaching %s for event \"%s\".", description,
                                rope_cstr(ev->event_name));
        log_error(log, ml_log_level::Notice, e);
    } else if (log != nullptr) {
        ML_LOG(log, ml_log_level::Notice, "Attached %s at \"%s\" for event \"%s\".", description,
               rope_cstr(dat), rope_cstr(ev->event_name));
    }
    if (dat != nullptr) rope_destroy(dat);
    return e;
}

// Ends the event and frees it, so the pointer must not be used afterwards. The result is null on
// every path; a directory that cannot be deleted is only logged. bytes_used may be null.
ml_error_stack *ml_quarantine_event_close(ml_quarantine_event *ev, ml_log *log,
                                          int64_t *bytes_used) {
    if (!check_event(ev)) return nullptr;
    const char *dir = ml_file_path_get_string(&ev->directory);
    // Only an event that never started a capture loses its directory. The second test covers an
    // event whose directory was never made.
    if (ev->captures == 0 && dir[0] != '\0') {
        ml_error_stack *e = ml_io_delete(log, nullptr, dir, strlen(dir), FT_DIRECTORY);
        if (e != nullptr) {
            ml_error_stack_push(e, "Error deleting quarantine directory at \"%s\" for event \"%s\".",
                                dir, rope_cstr(ev->event_name));
            log_error(log, ml_log_level::Warning, e);
            ml_error_stack_destroy(e);
        } else {
            ev->bytes_used = 0;
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Notice,
                       "Deleting quarantine directory at \"%s\" for event \"%s\". No files were "
                       "captured.",
                       dir, rope_cstr(ev->event_name));
        }
    }
    // Copied out before free_event releases the event that holds it.
    if (bytes_used != nullptr) *bytes_used = ev->bytes_used;
    free_event(ev);
    return nullptr;
}
