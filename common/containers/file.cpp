// File handles and the whole-file operations on paths. A handle owns its
// path copy and stream buffer; closing frees both and writes the dead magic
// words (console handles are static and never freed). The zero buffer is
// made by the package start and read by file_write_zeros only.
#include "common/containers/file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "common/containers/filemisc.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/param.h"
#include "common/containers/pathname.h"
#include "common/runtime/rope.h"

namespace {

// Builds the file operations on a small core: open_object picks a stdio stream or a raw
// descriptor, and from then on the handle's buffered field decides which of the two the calls use.
// Failures travel as error stacks that the caller must destroy, null meaning success; os_error
// makes them from errno and merge picks one when a cleanup fails too. The functions on paths
// mostly open a handle, do one job and close it again, also after an error. Data written to a
// stream needs file_flush before file_sync can reach it.
void *g_zero_buffer = nullptr;
ml_file_handle g_consoles[3];

ml_error_stack *os_error(int number, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The system's text goes in first and the caller's formatted message is pushed on top. The number
// is passed in, not read from errno here, so callers can save errno before a cleanup call that may
// overwrite it.
ml_error_stack *os_error(int number, const char *format, ...) {
    ml_error_stack *e = ml_error_stack_create(ml_os_error_code(number), "%s",
                                              ml_os_error_text(number));
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(e, format, args);
    va_end(args);
    return e;
}

// Keeps the first error; a later one is destroyed.
ml_error_stack *merge(ml_error_stack *first, ml_error_stack *second) {
    // Either argument may be null. The caller owns the result and must not touch the two arguments
    // afterwards, since one of them may be gone.
    if (first == nullptr) return second;
    if (second != nullptr) ml_error_stack_destroy(second);
    return first;
}

// A buffered handle keeps -1 in fd, so its descriptor has to come from the stream.
int descriptor(const ml_file_handle *f) { return f->buffered ? fileno(f->stream) : f->fd; }

// The copy includes the final NUL and comes from mb_allocate, to match the mb_free of the path in
// free_handle.
char *copy_text(const char *text) {
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(mb_allocate(n));
    memcpy(copy, text, n);
    return copy;
}

// Console handles are recognised by address, as elements of the static array, and not by a field.
bool is_console(const ml_file_handle *f) { return f >= g_consoles && f < g_consoles + 3; }

// Checks the flag word of file_open; false after a report.
bool flags_are_legal(uint32_t flags) {
    if ((flags & (FILE_CREATE | FILE_TRUNC | FILE_EXCL)) == (FILE_CREATE | FILE_TRUNC | FILE_EXCL)) {
        ML_FAIL("Don't use FILE_TRUNC with FILE_EXCL.");
        return false;
    }
    if ((flags & FILE_DIRECT) && (flags & FILE_APPEND)) {
        ML_FAIL("Don't use FILE_DIRECT with FILE_APPEND.");
        return false;
    }
    if ((flags & FILE_EXCL) && !(flags & FILE_CREATE)) {
        ML_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
        return false;
    }
    // Comparing the two tests for equality refuses both wrong cases at once: neither flag set and
    // both set.
    if (((flags & FILE_TEXT) != 0) == ((flags & FILE_BINARY) != 0)) {
        ML_FAIL("Must specify either FILE_TEXT or FILE_BINARY.");
        return false;
    }
    uint32_t hints = flags & (FILE_RANDOM | FILE_BUFFERED | FILE_UNBUFFERED | FILE_DIRECT);
    // hints & (hints - 1) clears the lowest set bit, so anything left means two or more hints:
    // 0x600 & 0x5FF leaves 0x400, while 0x400 & 0x3FF leaves 0. FILE_RANDOM counts as a hint here.
    if (hints & (hints - 1)) {
        ML_FAIL("Must specify only 0 or 1 buffer hints.");
        return false;
    }
    uint32_t rest = flags & ~(FILE_TEXT | FILE_BINARY);
    // The comparison is exact and tries one extra flag at a time, so buffered write-only with both
    // FILE_CREATE and FILE_TRUNC is not caught and stays usable.
    for (uint32_t extra : {uint32_t{0}, uint32_t{FILE_CREATE}, uint32_t{FILE_TRUNC}, uint32_t{FILE_APPEND}}) {
        if (rest == (FILE_BUFFERED | FILE_WRONLY | extra)) {
            ML_FAIL("Unexpected flags: buffered and write only.");
            return false;
        }
    }
    // The mask drops bits 6 to 13, which by the table in file_flags_to_text are FILE_TEXT up to
    // FILE_SOCKET_ALLOWED. Access and creation bits remain and must equal one list entry exactly,
    // so FILE_TRUNC needs FILE_CREATE, and FILE_APPEND needs both FILE_WRONLY and FILE_CREATE.
    uint32_t mode = flags & ~0x3FC0u;
    const uint32_t allowed[] = {
        FILE_RDONLY,
        FILE_RDWR,
        FILE_WRONLY,
        FILE_RDWR | FILE_CREATE,
        FILE_WRONLY | FILE_CREATE,
        FILE_RDWR | FILE_CREATE | FILE_TRUNC,
        FILE_WRONLY | FILE_CREATE | FILE_TRUNC,
        FILE_WRONLY | FILE_CREATE | FILE_APPEND,
        FILE_RDWR | FILE_CREATE | FILE_EXCL,
        FILE_WRONLY | FILE_CREATE | FILE_EXCL,
    };
    for (uint32_t a : allowed)
        if (mode == a) return true;
    ML_FAIL("Unexpected permission/creation mode flags.");
    return false;
}

// An explicit hint wins; with none, or with FILE_RANDOM alone, the program parameter chooses.
bool wants_buffered(uint32_t flags) {
    if (flags & FILE_BUFFERED) return true;
    if (flags & (FILE_UNBUFFERED | FILE_DIRECT)) return false;
    return param_buffered_files();
}

// Opens the stream or descriptor of a handle; fills f->stream / f->fd,
// buffered and kind.
ml_error_stack *open_object(ml_file_handle *f, const char *path, uint32_t flags) {
    bool text = flags & FILE_TEXT;
    struct stat st;
    if (wants_buffered(flags)) {
        // A stream supports neither these flags nor sockets. Without a hint the parameter may
        // choose a stream, so callers that need them should pass FILE_UNBUFFERED as well.
        if (flags & (FILE_DIRECT | FILE_NONBLOCK)) {
            ML_FAIL("Call open_unbuffered_file() instead.");
            return ml_error_stack_create(-1, "Error opening file \"%s\".", path);
        }
        if (flags & FILE_SOCKET_ALLOWED) {
            ML_FAIL("Socket file must be unbuffered.");
            return ml_error_stack_create(-1, "Error opening file \"%s\".", path);
        }
        uint32_t mode = flags & ~(FILE_TEXT | FILE_BINARY | FILE_RANDOM | FILE_BUFFERED |
                                  FILE_UNBUFFERED | FILE_DIRECT);
        const char *fmode = nullptr;
        // -1 means that fopen can express the mode by itself. The other cases need open flags of
        // their own: fopen has no mode that creates a missing file, keeps an existing one and
        // starts at its beginning.
        int oflags = -1;
        if (mode == FILE_RDONLY) {
            fmode = text ? "r" : "rb";
        } else if (mode == FILE_RDWR) {
            fmode = text ? "r+" : "rb+";
        } else if (mode == (FILE_RDWR | FILE_CREATE)) {
            // Created when missing, kept when present.
            oflags = O_RDWR | O_CREAT;
            fmode = text ? "w+" : "wb+";  // fdopen never truncates
        } else if (mode == (FILE_RDWR | FILE_CREATE | FILE_TRUNC)) {
            fmode = text ? "w+" : "wb+";
        } else if (mode == (FILE_WRONLY | FILE_CREATE | FILE_TRUNC)) {
            fmode = text ? "w" : "wb";
        } else if (mode == (FILE_WRONLY | FILE_CREATE | FILE_APPEND)) {
            fmode = text ? "a" : "ab";
        } else if (mode == (FILE_RDWR | FILE_CREATE | FILE_EXCL)) {
            oflags = O_RDWR | O_CREAT | O_EXCL;
            fmode = text ? "r+" : "rb+";
        } else if (mode == (FILE_WRONLY | FILE_CREATE | FILE_EXCL)) {
            oflags = O_WRONLY | O_CREAT | O_EXCL;
            fmode = text ? "w" : "wb";
        } else {
            ML_FAIL("Doubly unexpected file flags.");
            return ml_error_stack_create(-1, "Error opening file \"%s\".", path);
        }
        FILE *stream;
        if (oflags == -1) {
            do {
                // Cleared so that an old EINTR cannot keep the loop going after a failure that
                // sets no errno.
                errno = 0;
                stream = fopen(path, fmode);
            } while (stream == nullptr && errno == EINTR);
            if (stream == nullptr) return os_error(errno, "Error opening file \"%s\".", path);
        } else {
            int fd = ml_os_open(path, oflags, 0666);
            if (fd < 0) return os_error(errno, "Error opening file \"%s\".", path);
            stream = fdopen(fd, fmode);
            if (stream == nullptr) {
                // ml_os_close may change errno, so the reason of the failed fdopen is kept first.
                // The descriptor is still ours to close, because no stream took it over.
                int saved = errno;
                ml_os_close(fd);
                return os_error(saved, "Error opening file \"%s\".", path);
            }
        }
        // The kind comes from the opened object and not from a second look at the path, which
        // could name another file by then.
        if (ml_retry_interrupted([&] { return fstat(fileno(stream), &st); }) != 0) {
            int saved = errno;
            fclose(stream);
            return os_error(saved, "Error opening file \"%s\".", path);
        }
        // The handle is filled in only after every step has succeeded, so a failed open leaves its
        // fields as they were.
        f->stream = stream;
        f->fd = -1;
        f->buffered = 1;
        f->kind = ft_of_mode(st.st_mode);
        return nullptr;
    }

    int oflags;
    // The access flags are separate bits, FILE_RDONLY included, so a missing or doubled one lands
    // in the default case.
    switch (flags & (FILE_RDONLY | FILE_WRONLY | FILE_RDWR)) {
        case FILE_RDONLY:
            oflags = O_RDONLY;
            break;
        case FILE_WRONLY:
            oflags = O_WRONLY;
            break;
        case FILE_RDWR:
            oflags = O_RDWR;
            break;
        default:
            ML_FAIL("Invalid access mode combination.");
            oflags = O_RDONLY;
    }
    // FILE_EXCL is looked at only together with FILE_CREATE; flags_are_legal has refused it alone.
    if (flags & FILE_CREATE) oflags |= O_CREAT | ((flags & FILE_EXCL) ? O_EXCL : 0);
    if (flags & FILE_DIRECT) oflags |= O_DIRECT;
    if (flags & FILE_TRUNC) oflags |= O_TRUNC;
    if (flags & FILE_APPEND) oflags |= O_APPEND;
    if (flags & FILE_NONBLOCK) oflags |= O_NONBLOCK;
    int fd;
    if (flags & FILE_SOCKET_ALLOWED) {
        bool connected = false;
        fd = ml_os_open_socket_path(path, oflags, 0666, &connected);
    } else {
        fd = ml_os_open(path, oflags, 0666);
    }
    if (fd < 0) return os_error(errno, "Error opening file \"%s\".", path);
    // A descriptor whose kind cannot be found out is closed again, since the caller gets no handle
    // to close it with.
    if (ml_retry_interrupted([&] { return fstat(fd, &st); }) != 0) {
        int saved = errno;
        ml_os_close(fd);
        return os_error(saved, "Error opening file \"%s\".", path);
    }
    f->stream = nullptr;
    f->fd = fd;
    f->buffered = 0;
    f->kind = ft_of_mode(st.st_mode);
    return nullptr;
}

// Closes the stream or descriptor but frees nothing, so the path is still there for the error
// text. fclose writes out what the stream still holds, so a late write error can first show up
// here.
ml_error_stack *close_object(ml_file_handle *f) {
    int rc = f->buffered ? fclose(f->stream) : ml_os_close(f->fd);
    if (rc != 0) return os_error(errno, "Error closing file \"%s\".", f->path);
    return nullptr;
}

// Call it only after close_object: a stream may use stream_buffer until fclose has returned.
// Console handles must not come here, as their names are string literals.
void free_handle(ml_file_handle *f) {
    f->magic1 = FILE_DEAD1;
    f->magic2 = FILE_DEAD2;
    mb_free(f->path);
    if (f->stream_buffer != nullptr) mb_free(f->stream_buffer);
    mb_free(f);
}

// Waits until a pipe, socket or device has something to say; false when
// the handle's read wait passed first.
bool wait_readable(const ml_file_handle *f) {
    struct pollfd p{f->fd, POLLIN | POLLERR | POLLHUP, 0};
    // A wait of 0 means no limit. Otherwise the time is cut into slices of at most 1000 ms: 2500
    // gives polls of 1000, 1000 and 500, then waited is 3000 and the loop ends.
    for (uint64_t waited = 0; f->read_wait_ms == 0 || waited < f->read_wait_ms; waited += 1000) {
        int slice = 1000;
        if (f->read_wait_ms != 0 && f->read_wait_ms - waited < 1000) slice = int(f->read_wait_ms - waited);
        int rc = ml_retry_interrupted([&] { return poll(&p, 1, slice); });
        if (rc != 0) return true;  // an event, or an error the read will report
    }
    return false;
}

// Makes one read and may deliver less than n without an error; 0 bytes for a non-zero n mean the
// end of the data. The stripping of '\r' is left to the callers.
ml_error_stack *read_once(ml_file_handle *f, char *buffer, uint64_t n, uint64_t *got) {
    if (f->buffered) {
        size_t r = fread(buffer, 1, n, f->stream);
        // A short fread is either the end or an error, and ferror tells which. The error mark is
        // cleared so that a later read is not blamed for this one; errno is saved before that.
        if (r < n && ferror(f->stream)) {
            int saved = errno;
            clearerr(f->stream);
            return os_error(saved, "Error reading from file \"%s\".", f->path);
        }
        *got = r;
        return nullptr;
    }
    // Regular files skip the wait. Buffered handles have returned above, so the read wait does not
    // apply to them.
    if (f->kind != FT_FILE && !wait_readable(f))
        return os_error(ETIMEDOUT, "No data from file \"%s\" within %u ms.", f->path, unsigned(f->read_wait_ms));
    ssize_t r = ml_retry_interrupted([&] { return read(f->fd, buffer, n); });
    if (r < 0) return os_error(errno, "Error reading from file \"%s\".", f->path);
    *got = static_cast<uint64_t>(r);
    return nullptr;
}

}  // namespace

// A second call changes nothing. The buffer comes from aligned_alloc and is therefore released
// with free, not mb_free.
void file_package_initialise() {
    if (g_zero_buffer != nullptr) return;
    g_zero_buffer = aligned_alloc(512, FILE_ZERO_BUFFER_SIZE);
    ML_ASSERT(g_zero_buffer != nullptr, "Unable to allocate the zero buffer.");
    memset(g_zero_buffer, 0, FILE_ZERO_BUFFER_SIZE);
}

void file_package_finalise() {
    free(g_zero_buffer);
    // Back to null, so that the package can be started again and file_write_zeros notices a call
    // after the end.
    g_zero_buffer = nullptr;
}

// Checks both magic words, and in between whichever of stream and fd the buffered field makes
// valid. The return after the first assertion keeps a null handle from being read.
void file_check(const ml_file_handle *f) {
    ML_ASSERT(f != nullptr, "File is NULL.");
    if (f == nullptr) return;
    ML_ASSERT(f->magic1 == FILE_MAGIC1, "File Mag1.");
    if (f->buffered)
        ML_ASSERT(f->stream != nullptr, "File handle is invalid.");
    else
        ML_ASSERT(f->fd >= 0, "File descriptor is invalid.");
    ML_ASSERT(f->magic2 == FILE_MAGIC2, "File Mag2.");
}

// *out stays null until everything has worked, so after an error there is nothing to close.
// Illegal flags are refused before anything is allocated or opened.
ml_error_stack *file_open(ml_file_handle **out, const char *path, uint32_t flags) {
    *out = nullptr;
    if (!flags_are_legal(flags))
        return ml_error_stack_create(-1, "Error opening file \"%s\".", path);
    ml_file_handle *f = static_cast<ml_file_handle *>(mb_allocate(sizeof(ml_file_handle)));
    // Zeroing also sets the defaults: not locked, no stream buffer of its own, and a read wait of
    // 0, which is without limit.
    memset(f, 0, sizeof *f);
    f->magic1 = FILE_MAGIC1;
    f->magic2 = FILE_MAGIC2;
    f->path = copy_text(path);
    f->text = (flags & FILE_TEXT) ? 1 : 0;
    f->fd = -1;
    ml_error_stack *e = open_object(f, path, flags);
    if (e != nullptr) {
        mb_free(f->path);
        mb_free(f);
        return e;
    }
    // O_APPEND moves the position only when something is written; seeking now lets file_tell give
    // the end at once.
    if (!f->buffered && (flags & FILE_APPEND)) {
        e = file_seek(f, 0, SEEK_END);
        if (e != nullptr) {
            // An error of this close is dropped, because the caller should learn about the failed
            // seek.
            ml_error_stack *c = close_object(f);
            if (c != nullptr) ml_error_stack_destroy(c);
            free_handle(f);
            return e;
        }
    }
    *out = f;
    return nullptr;
}

// Switches a handle to a new opening of its own path, so pointers to the handle stay good. The new
// object is opened before the old one is closed: if that open fails, the handle goes on as before.
ml_error_stack *file_reopen(ml_file_handle *f, uint32_t flags) {
    file_check(f);
    if (!flags_are_legal(flags))
        return ml_error_stack_create(-1, "Error opening file \"%s\".", f->path);
    ml_file_handle fresh;
    memset(&fresh, 0, sizeof fresh);
    // Borrowed for messages only; fresh lives on the stack and is never passed to free_handle.
    fresh.path = f->path;
    ml_error_stack *e = open_object(&fresh, f->path, flags);
    if (e != nullptr) return e;
    // An error here does not stop the switch. The handle then refers to the new object although an
    // error is returned, and still has to be closed.
    e = close_object(f);
    if (f->stream_buffer != nullptr) {
        mb_free(f->stream_buffer);
        f->stream_buffer = nullptr;
    }
    f->stream = fresh.stream;
    f->fd = fresh.fd;
    f->buffered = fresh.buffered;
    f->kind = fresh.kind;
    f->text = (flags & FILE_TEXT) ? 1 : 0;
    // Closing a descriptor drops the process's fcntl locks on that file, so the flag must not
    // outlive the old object.
    f->locked = 0;
    if (!f->buffered && (flags & FILE_APPEND)) e = merge(e, file_seek(f, 0, SEEK_END));
    return e;
}

// The handle is gone afterwards even when an error comes back, so a close cannot be repeated. For
// a console handle nothing happens and its stream stays open.
ml_error_stack *file_close(ml_file_handle *f) {
    file_check(f);
    if (is_console(f)) return nullptr;
    ml_error_stack *e = close_object(f);
    free_handle(f);
    return e;
}

// mkstemp writes the chosen name into name_template, which must be writable and end in XXXXXX; the
// path is copied after that. The handle is unbuffered and binary, and closing it does not delete
// the file.
ml_error_stack *file_open_temporary(char *name_template, ml_file_handle **out) {
    *out = nullptr;
    int fd = ml_retry_interrupted([&] { return mkstemp(name_template); });
    if (fd < 0) return os_error(errno, "Error opening temporary file.");
    ml_file_handle *f = static_cast<ml_file_handle *>(mb_allocate(sizeof(ml_file_handle)));
    memset(f, 0, sizeof *f);
    f->magic1 = FILE_MAGIC1;
    f->magic2 = FILE_MAGIC2;
    f->path = copy_text(name_template);
    f->fd = fd;
    f->kind = FT_FILE;
    *out = f;
    return nullptr;
}

// On success the handle owns the descriptor and file_close closes it; on an error it remains the
// caller's. The name serves for messages and for calls that work by path.
ml_error_stack *file_adopt_descriptor(int fd, const char *name, ml_file_handle **out) {
    *out = nullptr;
    struct stat st;
    if (ml_retry_interrupted([&] { return fstat(fd, &st); }) != 0)
        return os_error(errno, "Error opening file \"%s\".", name);
    ml_file_handle *f = static_cast<ml_file_handle *>(mb_allocate(sizeof(ml_file_handle)));
    memset(f, 0, sizeof *f);
    f->magic1 = FILE_MAGIC1;
    f->magic2 = FILE_MAGIC2;
    f->path = copy_text(name);
    f->fd = fd;
    f->kind = ft_of_mode(st.st_mode);
    *out = f;
    return nullptr;
}

// The order is 0 stdout, 1 stdin, 2 stderr, which differs from the usual descriptor numbers. The
// static handle is filled in on each call, and an unknown number falls back to stdout after a
// report.
ml_file_handle *file_get_console(uint32_t number) {
    static const char *const names[3] = {"<stdout>", "<stdin>", "<stderr>"};
    if (number > 2) {
        ML_FAIL("Unknown console.");
        number = 0;
    }
    FILE *streams[3] = {stdout, stdin, stderr};
    ml_file_handle *f = &g_consoles[number];
    f->magic1 = FILE_MAGIC1;
    f->path = const_cast<char *>(names[number]);
    f->stream_buffer = nullptr;
    f->stream = streams[number];
    f->fd = -1;
    f->buffered = 1;
    f->text = 0;
    f->locked = 0;
    // Not FT_FILE, so file_rename_handle refuses a console and never frees its literal name.
    f->kind = FT_VOLATILE;
    f->magic2 = FILE_MAGIC2;
    return f;
}

const char *file_get_name(const ml_file_handle *f) {
    file_check(f);
    return f->path;
}

bool file_is_buffered(const ml_file_handle *f) {
    file_check(f);
    return f->buffered;
}

// Refused for streams, where raw reads and writes would bypass what the stream holds in its own
// buffer.
int file_get_descriptor(const ml_file_handle *f) {
    file_check(f);
    if (f->buffered) {
        ML_FAIL("file_get_descriptor() on buffered file.");
        return -1;
    }
    return f->fd;
}

// The index in the table is the bit number, so its order must follow the flag values. 0x42 has
// bits 1 and 6 set and gives "FILE_RDONLY | FILE_TEXT". Bits above 14 are left out, and the caller
// destroys the rope.
rope *file_flags_to_text(uint32_t flags) {
    static const char *const names[15] = {
        "FILE_RDWR",     "FILE_RDONLY",     "FILE_WRONLY",   "FILE_CREATE", "FILE_TRUNC",
        "FILE_APPEND",   "FILE_TEXT",       "FILE_BINARY",   "FILE_RANDOM", "FILE_BUFFERED",
        "FILE_UNBUFFERED", "FILE_DIRECT",   "FILE_NONBLOCK", "FILE_SOCKET_ALLOWED", "FILE_EXCL",
    };
    rope *r = rope_create_cstr(nullptr);
    for (int bit = 0; bit < 15; ++bit) {
        if (flags & (1u << bit)) {
            rope_append_cstr(r, names[bit]);
            rope_append_cstr(r, " | ");
        }
    }
    // Removes the last " | ", three characters. Without the test, an empty rope would make the
    // unsigned length wrap below zero.
    if (!rope_is_empty(r)) rope_truncate(r, rope_length(r) - 3);
    return r;
}

void file_set_read_wait(ml_file_handle *f, uint32_t milliseconds) {
    file_check(f);
    f->read_wait_ms = milliseconds;
}

// A binary read is one read_once and may be short. In text mode '\r' is removed in place and the
// gap filled by reading on, so that a count of 0 still means the end and not a piece made of '\r'
// alone.
ml_error_stack *file_read(ml_file_handle *f, void *buffer, uint64_t n, int64_t *count) {
    file_check(f);
    char *out = static_cast<char *>(buffer);
    uint64_t kept = 0;
    for (;;) {
        uint64_t got = 0;
        ml_error_stack *e = read_once(f, out + kept, n - kept, &got);
        if (e != nullptr) {
            *count = -1;
            // Bytes taken by earlier passes of this call are not reported; after an error the
            // content of the buffer should be ignored.
            return e;
        }
        if (!f->text) {
            *count = static_cast<int64_t>(got);
            return nullptr;
        }
        char *p = out + kept;
        uint64_t k = 0;
        for (uint64_t i = 0; i < got; ++i)
            if (p[i] != '\r') p[k++] = p[i];
        kept += k;
        // Ends at the end of the data, when this pass removed nothing, or when the buffer is full.
        // With n = 4 and "a\r\nb\r\nc", the passes read 4, 1 and 1 bytes, keep 3, 3 and 4 in
        // total, and leave "a\nb\n".
        if (got == 0 || k == got || kept == n) break;
    }
    *count = static_cast<int64_t>(kept);
    return nullptr;
}

// The end of the file is a value, not an error. On an unbuffered handle each call costs a system
// call per byte, which file_read_line inherits.
ml_error_stack *file_read_character(ml_file_handle *f, int *value) {
    file_check(f);
    for (;;) {
        // Unsigned, so that byte 0xFF becomes 255 and not a negative number.
        unsigned char c;
        uint64_t got = 0;
        ml_error_stack *e = read_once(f, reinterpret_cast<char *>(&c), 1, &got);
        if (e != nullptr) {
            *value = FILE_CHAR_ERROR;
            ml_error_stack_push(e, "Error reading character from file \"%s\".", f->path);
            return e;
        }
        if (got == 0) {
            *value = FILE_CHAR_EOF;
            return nullptr;
        }
        if (f->text && c == '\r') continue;
        *value = c;
        return nullptr;
    }
}

// The newline stays in the rope, so an empty line is "\n" and an empty rope means the end. A last
// line without a newline is returned as it is.
ml_error_stack *file_read_line(ml_file_handle *f, rope *line, uint64_t maximum) {
    file_check(f);
    ML_ASSERT(rope_is_empty(line), "Rope is not empty.");
    for (uint64_t n = 0;;) {
        // The newline counts too: with a maximum of 3, "ab\n" passes, while "abc\n" fails with
        // "abc" already in the rope. A maximum of 0 fails at once.
        if (n == maximum)
            return ml_error_stack_create(-1, "Maximum line length (%lu) reached.",
                                         static_cast<unsigned long>(maximum));
        int c;
        ml_error_stack *e = file_read_character(f, &c);
        if (e != nullptr) return e;
        if (c == FILE_CHAR_EOF) return nullptr;
        rope_append_char(line, static_cast<char>(c));
        ++n;
        if (c == '\n') return nullptr;
    }
}

// Success on a stream means that the bytes were accepted, perhaps only into its buffer; a disk
// error may show up later in file_flush or file_close.
ml_error_stack *file_write(ml_file_handle *f, const void *data, uint64_t n, int64_t *count) {
    file_check(f);
    if (f->buffered) {
        size_t w = fwrite(data, 1, n, f->stream);
        if (w < n) {
            *count = -1;
            return os_error(errno, "Error writing to file \"%s\".", f->path);
        }
        *count = static_cast<int64_t>(w);
        return nullptr;
    }
    int64_t w = ml_os_write_all(f->fd, data, n);
    if (w < 0) {
        *count = -1;
        return os_error(errno, "Error writing to file \"%s\".", f->path);
    }
    *count = w;
    // A short count is an error except on sockets, where the caller has to compare *count with n.
    // In both cases *count holds what was really written.
    if (static_cast<uint64_t>(w) < n && f->kind != FT_SOCKET)
        return os_error(errno,
                        "Error writing file - intended to write %lu bytes but wrote %li bytes "
                        "to file \"%s\".",
                        static_cast<unsigned long>(n), static_cast<long>(w), f->path);
    return nullptr;
}

ml_error_stack *file_write_line(ml_file_handle *f, bool newline, const char *text) {
    file_check(f);
    if (f->buffered) {
        if (fputs(text, f->stream) < 0 || (newline && fputs("\n", f->stream) < 0))
            return os_error(errno, "Error writing line to file \"%s\".", f->path);
        return nullptr;
    }
    int64_t count;
    // Text and newline are two separate writes here, so another writer to the same file can get in
    // between them.
    ml_error_stack *e = file_write(f, text, strlen(text), &count);
    if (e == nullptr && newline) e = file_write(f, "\n", 1, &count);
    return e;
}

ml_error_stack *file_write_zeros(ml_file_handle *f, uint64_t n, int64_t *count) {
    file_check(f);
    ML_ASSERT(g_zero_buffer != nullptr, "The file package is not started.");
    uint64_t done = 0;
    while (done < n) {
        // The last piece is cut to what remains; with n = 0 the loop does not run and the count is
        // 0.
        uint64_t piece = n - done < FILE_ZERO_BUFFER_SIZE ? n - done : FILE_ZERO_BUFFER_SIZE;
        int64_t w;
        ml_error_stack *e = file_write(f, g_zero_buffer, piece, &w);
        if (e != nullptr) {
            *count = -1;
            return e;
        }
        done += piece;
    }
    *count = static_cast<int64_t>(done);
    return nullptr;
}

// whence must be 0, 1 or 2, the values of SEEK_SET, SEEK_CUR and SEEK_END on Linux; anything else
// is refused before the system sees it.
ml_error_stack *file_seek(ml_file_handle *f, int64_t offset, int whence) {
    file_check(f);
    if (whence < 0 || whence > 2) {
        ML_FAIL("Unknown seek position.");
        return ml_error_stack_create(-1, "Error seeking to byte %lu within file \"%s\".",
                                     static_cast<unsigned long>(offset), f->path);
    }
    // Brings both calls to one convention: fseeko answers 0, but lseek answers the new offset, so
    // a successful seek to 4096 must be turned into 0.
    int rc;
    if (f->buffered)
        rc = ml_retry_interrupted([&] { return fseeko(f->stream, offset, whence); });
    else
        rc = ml_retry_interrupted([&] { return lseek(f->fd, offset, whence); }) < 0 ? -1 : 0;
    if (rc != 0)
        return os_error(errno, "Error seeking to byte %lu within file \"%s\".",
                        static_cast<unsigned long>(offset), f->path);
    return nullptr;
}

ml_error_stack *file_tell(ml_file_handle *f, uint64_t *offset) {
    file_check(f);
    // ftello allows for data still in the stream's buffer, which the bare descriptor's position
    // would not. Moving by 0 from SEEK_CUR asks for the position without changing it.
    off_t at = f->buffered ? ml_retry_interrupted([&] { return ftello(f->stream); })
                           : ml_retry_interrupted([&] { return lseek(f->fd, 0, SEEK_CUR); });
    if (at < 0) return os_error(errno, "Error determining offset in file \"%s\".", f->path);
    *offset = static_cast<uint64_t>(at);
    return nullptr;
}

// Asks the system about the descriptor, so bytes waiting in a stream's buffer are not counted
// until file_flush.
ml_error_stack *file_get_length(ml_file_handle *f, uint64_t *length) {
    file_check(f);
    struct stat st;
    if (ml_retry_interrupted([&] { return fstat(descriptor(f), &st); }) != 0)
        return os_error(errno, "Error determining length of file \"%s\".", f->path);
    *length = static_cast<uint64_t>(st.st_size);
    return nullptr;
}

// Also lengthens: ftruncate fills the new part with bytes that read as zero, which
// file_create_allocated relies on. The handle's position does not move.
ml_error_stack *file_truncate(ml_file_handle *f, uint64_t length) {
    file_check(f);
    auto shorten = [&] { return ftruncate(descriptor(f), static_cast<off_t>(length)); };
    if (ml_retry_interrupted(shorten) != 0)
        return os_error(errno, "Error truncating file \"%s\".", f->path);
    return nullptr;
}

// The handle is closed even when the truncation failed, so the caller must not use it again in
// either case.
ml_error_stack *file_truncate_and_close(ml_file_handle *f, uint64_t length) {
    ml_error_stack *e = file_truncate(f, length);
    return merge(e, file_close(f));
}

// Covers only what the system has already received; call file_flush first on a buffered handle, as
// file_save does.
ml_error_stack *file_sync(ml_file_handle *f) {
    file_check(f);
    if (ml_retry_interrupted([&] { return fdatasync(descriptor(f)); }) != 0)
        return os_error(errno, "Error synchronizing file \"%s\".", f->path);
    return nullptr;
}

ml_error_stack *file_flush(ml_file_handle *f) {
    file_check(f);
    if (!f->buffered) return nullptr;
    if (ml_retry_interrupted([&] { return fflush(f->stream); }) != 0)
        return os_error(errno, "Error flushing file \"%s\".", f->path);
    return nullptr;
}

// Type 0 is line buffering and 1 full buffering; another type is reported and treated as full.
// setvbuf has to come before the first read or write on the stream. Unbuffered handles are left
// alone without an error.
ml_error_stack *file_set_buffering(ml_file_handle *f, int type, uint64_t size) {
    file_check(f);
    if (!f->buffered) return nullptr;
    int mode = _IOFBF;
    if (type == 0) {
        mode = _IOLBF;
    } else if (type != 1) {
        ML_FAIL("Unknown file buffering type.");
    }
    char *old = f->stream_buffer;
    // With size 0 a null buffer is passed, and the C library provides one itself.
    char *fresh = size > 0 ? static_cast<char *>(mb_allocate(size)) : nullptr;
    if (setvbuf(f->stream, fresh, mode, size) != 0) {
        if (fresh != nullptr) mb_free(fresh);
        return os_error(errno, "Error setting buffer mode for file \"%s\".", f->path);
    }
    // The old buffer is freed only now that the stream has stopped using it; if setvbuf fails, it
    // stays in place.
    f->stream_buffer = fresh;
    if (old != nullptr) mb_free(old);
    return nullptr;
}

// Tries once without waiting: *status is 0 for locked, 1 for held by another process, 2 for an
// error. These locks belong to the process, so a second handle in the same process is not kept
// out.
ml_error_stack *file_lock(ml_file_handle *f, int *status) {
    file_check(f);
    if (f->locked) {
        ML_FAIL("This file handle is already locked.");
        *status = 2;
        return ml_error_stack_create(-1, "Error locking file \"%s\".", f->path);
    }
    struct flock l;
    // Start and length 0 mean the whole file, however long it grows.
    memset(&l, 0, sizeof l);
    l.l_whence = SEEK_SET;
    int fd = descriptor(f);
    // A handle opened for reading only can hold a shared lock only.
    int flags = ml_retry_interrupted([&] { return fcntl(fd, F_GETFL); });
    l.l_type = flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    if (ml_retry_interrupted([&] { return fcntl(fd, F_SETLK, &l); }) == 0) {
        f->locked = 1;
        *status = 0;
        return nullptr;
    }
    // POSIX allows either number for a lock held elsewhere. No error is returned for it, so
    // callers must look at *status.
    if (errno == EACCES || errno == EAGAIN) {
        *status = 1;
        return nullptr;
    }
    *status = 2;
    return os_error(errno, "Error locking file \"%s\".", f->path);
}

ml_error_stack *file_unlock(ml_file_handle *f) {
    file_check(f);
    if (!f->locked) {
        ML_FAIL("This file handle is not locked.");
        return ml_error_stack_create(-1, "Error unlocking file \"%s\".", f->path);
    }
    // Cleared before the system call, so even when that fails the handle no longer counts as
    // locked.
    f->locked = 0;
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    if (ml_retry_interrupted([&] { return fcntl(descriptor(f), F_SETLK, &l); }) != 0)
        return os_error(errno, "Error unlocking file \"%s\".", f->path);
    return nullptr;
}

// The offset must be a multiple of the page size and the length not 0, or mmap refuses. Only the
// lowest bit of writable counts, and writing needs a handle opened for reading and writing.
// MAP_SHARED carries changes back to the file. The mapping outlives the handle and ends with
// file_unmap.
ml_error_stack *file_map(ml_file_handle *f, uint32_t writable, uint64_t offset, uint64_t length,
                         void **address) {
    file_check(f);
    int prot = PROT_READ | ((writable & 1) ? PROT_WRITE : 0);
    void *p = mmap(nullptr, length, prot, MAP_SHARED, descriptor(f), static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        *address = nullptr;
        return os_error(errno, "Error memory mapping from byte %lu within file \"%s\".",
                        static_cast<unsigned long>(offset), f->path);
    }
    *address = p;
    return nullptr;
}

// A failure is only reported through ML_FAIL; the answer is 0 either way.
int file_unmap(void *address, uint64_t length) {
    if (munmap(address, length) != 0) ML_FAIL("Memory unmap failed: %s", strerror(errno));
    return 0;
}

ml_error_stack *file_rename_handle(ml_file_handle *f, const char *new_path) {
    file_check(f);
    if (f->kind != FT_FILE) return ml_error_stack_create(ML_ERROR_UNSUPPORTED, "Cannot rename non-file.");
    ml_error_stack *e =
        file_rename(f->path, strlen(f->path), new_path, strlen(new_path), FT_FILE);
    if (e != nullptr) return e;
    // Replaced only after the rename worked, so on failure the handle keeps its valid name.
    // new_path must not be the handle's own path, which is freed before the copy is made.
    mb_free(f->path);
    f->path = copy_text(new_path);
    return nullptr;
}

// Brings back a file whose name has vanished while the handle was open: the system keeps the data
// until the last close, so it can be copied into a new file at the same path. The handle must be
// readable; it still refers to the old data afterwards and its position has moved.
ml_error_stack *file_reconstruct(ml_file_handle *f, bool *reconstructed) {
    file_check(f);
    *reconstructed = false;
    bool exists = false;
    ml_error_stack *e = file_exists(f->path, &exists);
    // The usual case: the name is still there, nothing is written and *reconstructed stays false.
    if (e == nullptr && exists) return nullptr;
    if (e == nullptr) {
        rope *dir = rope_create_cstr(nullptr);
        pathname_get_directory(f->path, strlen(f->path), dir);
        // A bare file name has no directory part, so there is nothing to create.
        if (!rope_is_empty(dir)) e = file_make_path(dir);
        rope_destroy(dir);
    }
    ml_file_handle *fresh = nullptr;
    if (e == nullptr) {
        e = file_open(&fresh, f->path, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
        if (e != nullptr) ml_error_stack_push(e, "Failed to open reconstructed file.");
    }
    if (e == nullptr) {
        const uint64_t piece = 1 << 20;
        char *buffer = static_cast<char *>(mb_allocate(piece));
        e = file_seek(f, 0, SEEK_SET);
        while (e == nullptr) {
            int64_t got = 0, put = 0;
            e = file_read(f, buffer, piece, &got);
            if (e != nullptr || got == 0) break;
            e = file_write(fresh, buffer, static_cast<uint64_t>(got), &put);
        }
        mb_free(buffer);
        // Flush moves stream data to the system and sync moves it to the disk, so the order
        // matters. The close runs even after an error, and merge keeps the earlier one.
        if (e == nullptr) e = file_flush(fresh);
        if (e == nullptr) e = file_sync(fresh);
        e = merge(e, file_close(fresh));
    }
    if (e != nullptr) {
        ml_error_stack_push(e, "Failed to reconstruct file.");
        return e;
    }
    *reconstructed = true;
    return nullptr;
}

ml_error_stack *file_set_affinity(ml_file_handle *f, const char affinity[8]) {
    file_check(f);
    ml_error_stack *e =
        ml_error_stack_create(ML_ERROR_UNSUPPORTED, "Setting file affinity is not supported.");
    // %.8s stops after eight characters, since the array need not end in a NUL.
    ml_error_stack_push(e, "Error setting affinity %.8s for file \"%s\".", affinity, f->path);
    return e;
}

// stat follows links, so a link without a target counts as missing, and a directory counts as
// present. Only ENOENT means absent; a failure such as a forbidden folder is an error and not an
// answer.
ml_error_stack *file_exists(const char *path, bool *exists) {
    if (path == nullptr) {
        *exists = false;
        return ml_error_stack_create(-1,
                                     "file_exists(): Please use a non-NULL file name string "
                                     "address.");
    }
    *exists = false;
    size_t n = strlen(path);
    if (n > 0 && path[n - 1] == '/') {
        ML_FAIL("File name must not end with path delimiter.");
        return ml_error_stack_create(-1, "File name must not end with path delimiter.");
    }
    struct stat st;
    if (ml_retry_interrupted([&] { return stat(path, &st); }) == 0) {
        *exists = true;
        return nullptr;
    }
    if (errno == ENOENT) return nullptr;
    return os_error(errno, "Error identifying presence of \"%s\".", path);
}

// Really tries to open for reading, so a file that exists but may not be read gives false. A
// failed close is reported but does not change the answer.
bool file_can_open(const char *path) {
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
    if (e != nullptr) {
        ml_error_stack_destroy(e);
        return false;
    }
    e = file_close(f);
    if (e != nullptr) {
        ML_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s", path,
                e->entries[0]);
        ml_error_stack_destroy(e);
    }
    return true;
}

ml_error_stack *file_get_type(const char *path, uint64_t length, bool follow, ft_k *kind) {
    // The system call would stop at the NUL and answer for a shorter path.
    if (memchr(path, '\0', length) != nullptr) {
        ML_FAIL("NUL in pathname!");
        return ml_error_stack_create(ML_ERROR_INVALID, "NUL in pathname!");
    }
    // lstat on "/tmp/link/" would look through the link because of the final '/', so the length
    // goes from 10 to 9. The root "/" has length 1 and is kept.
    if (length > 1 && path[length - 1] == '/') --length;
    rope *p = rope_create_bytes(path, length);
    struct stat st;
    int rc = ml_retry_interrupted(
        [&] { return follow ? stat(rope_cstr(p), &st) : lstat(rope_cstr(p), &st); });
    int saved = errno;
    rope_destroy(p);
    if (rc != 0) return os_error(saved, "Cannot query file.");
    *kind = ft_of_mode(st.st_mode);
    if (*kind == FT_SYMBOLIC_LINK && follow) ML_FAIL("Symlink not followed!");
    return nullptr;
}

// All n bytes must arrive: a short read is an error, in contrast to file_load.
ml_error_stack *file_read_span(const char *path, uint64_t offset, uint64_t n, void *buffer) {
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDONLY | FILE_BINARY);
    if (e != nullptr) return e;
    if (offset > 0) e = file_seek(f, static_cast<int64_t>(offset), SEEK_SET);
    if (e == nullptr) {
        int64_t got = 0;
        e = file_read(f, buffer, n, &got);
        if (e == nullptr && static_cast<uint64_t>(got) < n)
            e = ml_error_stack_create(-1, "Error reading %lu bytes at offset %lu within file \"%s\".",
                                      static_cast<unsigned long>(n),
                                      static_cast<unsigned long>(offset), path);
    }
    ml_error_stack *c = file_close(f);
    if (c != nullptr) ml_error_stack_push(c, "Error after reading span.");
    return merge(e, c);
}

// Opened without FILE_CREATE, so the file must exist. The bytes outside the span are kept, and a
// span beyond the end lengthens the file.
ml_error_stack *file_write_span(const char *path, uint64_t offset, uint64_t n, const void *data) {
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDWR | FILE_BINARY);
    if (e != nullptr) return e;
    if (offset > 0) e = file_seek(f, static_cast<int64_t>(offset), SEEK_SET);
    int64_t count;
    if (e == nullptr) e = file_write(f, data, n, &count);
    ml_error_stack *c = file_close(f);
    if (c != nullptr) ml_error_stack_push(c, "Error after writing span.");
    return merge(e, c);
}

// Reads at most n bytes; fewer are no error, so callers compare *count. extra_flags must go with
// read-only and binary: FILE_TEXT there is refused. When the open fails, *count is not set.
ml_error_stack *file_load(const char *path, uint64_t n, uint32_t extra_flags, void *buffer,
                          int64_t *count) {
    if (path == nullptr) return ml_error_stack_create(-1, "file_name is NULL string");
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, extra_flags | FILE_RDONLY | FILE_BINARY);
    if (e != nullptr) return e;
    e = file_read(f, buffer, n, count);
    return merge(e, file_close(f));
}

ml_error_stack *file_read_to_rope(const char *path, uint32_t form, rope *data) {
    ML_ASSERT(rope_is_empty(data), "Data rope should be empty.");
    if (form != FILE_TEXT && form != FILE_BINARY) {
        ML_FAIL("File type must be either FILE_TEXT or FILE_BINARY.");
        return ml_error_stack_create(-1, "File type must be either FILE_TEXT or FILE_BINARY.");
    }
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_RDONLY | form);
    if (e != nullptr) return e;
    const uint64_t piece = 1048576;
    for (;;) {
        uint64_t at = rope_length(data);
        rope_extend(data, piece);
        int64_t got = 0;
        // The address is fetched again in each pass, because extending the rope may move its
        // bytes. The rope is then cut back to what was read; after an error the earlier pieces
        // remain in it.
        e = file_read(f, rope_data(data) + at, piece, &got);
        rope_truncate(data, at + (got > 0 ? static_cast<uint64_t>(got) : 0));
        // A short piece is taken as the end: 2.5 MiB come as 1048576, 1048576 and 524288 bytes. A
        // file of exactly one piece needs a second pass that reads 0.
        if (e != nullptr || static_cast<uint64_t>(got) != piece) break;
    }
    return merge(e, file_close(f));
}

// Pass FILE_TRUNC to replace a file: without it an existing longer file keeps its bytes after the
// first n. With sync the content reaches the disk before the close, while the folder's entry needs
// file_sync_directory.
ml_error_stack *file_save(const char *path, uint32_t flags, bool sync, const void *data, uint64_t n,
                          int64_t *count) {
    *count = 0;
    if (!(flags & (FILE_TEXT | FILE_BINARY))) {
        ML_FAIL("Must pass one of FILE_BINARY or FILE_TEXT.");
        return ml_error_stack_create(-1, "Must pass one of FILE_BINARY or FILE_TEXT.");
    }
    if (n > 0 && data == nullptr) {
        ML_FAIL("Pointer is NULL!");
        return ml_error_stack_create(-1, "Pointer is NULL!");
    }
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, flags | FILE_RDWR | FILE_CREATE);
    if (e != nullptr) return e;
    if (n > 0) e = file_write(f, data, n, count);
    if (e == nullptr && sync) e = file_flush(f);
    if (e == nullptr && sync) e = file_sync(f);
    return merge(e, file_close(f));
}

ml_error_stack *file_append_path(const char *path, const void *data, uint64_t n) {
    ml_file_handle *f = nullptr;
    ml_error_stack *e =
        file_open(&f, path, FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_BINARY);
    if (e != nullptr) {
        ml_error_stack_push(e, "Error appending to file.");
        return e;
    }
    int64_t count;
    e = file_write(f, data, n, &count);
    ml_error_stack *c = file_close(f);
    if (c != nullptr) ml_error_stack_push(c, "Error after appending to file.");
    return merge(e, c);
}

ml_error_stack *file_wipe(const char *path, int64_t *count) {
    *count = 0;
    ml_file_handle *f = nullptr;
    ml_error_stack *e = file_open(&f, path, FILE_WRONLY | FILE_BINARY);
    if (e != nullptr) return e;
    uint64_t length = 0;
    e = file_get_length(f, &length);
    // The length was taken before writing, so the zeros cover the present size and the file does
    // not grow.
    if (e == nullptr) e = file_seek(f, 0, SEEK_SET);
    if (e == nullptr) e = file_write_zeros(f, length, count);
    return merge(e, file_close(f));
}

// Works on the path without a handle; a length beyond the present size extends the file with
// zeros.
ml_error_stack *file_truncate_path(const char *path, uint64_t length) {
    if (ml_retry_interrupted([&] { return truncate(path, static_cast<off_t>(length)); }) != 0)
        return os_error(errno, "Error truncating file \"%s\".", path);
    return nullptr;
}

// fsync, not fdatasync: a folder's entries are what its sync is for, and a
// file system may take them for metadata that fdatasync leaves out.
ml_error_stack *file_sync_directory(const char *path) {
    const int fd = ml_retry_interrupted([&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        ml_error_stack *e = os_error(errno, "Error opening \"%s\".", path);
        ml_error_stack_push(e, "Error syncing directory \"%s\".", path);
        return e;
    }
    ml_error_stack *e = nullptr;
    // The error is built before close runs, as that could change errno.
    if (ml_retry_interrupted([&] { return fsync(fd); }) != 0)
        e = os_error(errno, "Error synchronizing directory \"%s\".", path);
    close(fd);
    if (e != nullptr) ml_error_stack_push(e, "Error syncing directory \"%s\".", path);
    return e;
}

ml_error_stack *file_rename(const char *old_path, uint64_t old_length, const char *new_path,
                            uint64_t new_length, ft_k kind) {
    if (!ft_is_valid(kind)) {
        ML_FAIL("ft_k.");
        return ml_error_stack_create(-1, "ft_k.");
    }
    // Equal names succeed without touching the disk, even when no such file exists.
    if (old_length == new_length && memcmp(old_path, new_path, old_length) == 0) return nullptr;
    rope *from = rope_create_bytes(old_path, old_length);
    rope *to = rope_create_bytes(new_path, new_length);
    ml_error_stack *e = nullptr;
    if (rope_has_nul(from) || rope_has_nul(to)) {
        e = ml_error_stack_create(-1, "%s file specification contains a NUL (0) byte.",
                                  rope_has_nul(from) ? "Old" : "New");
    } else if (kind == FT_DIRECTORY || kind == FT_FILE) {
        if (ml_os_rename(rope_cstr(from), rope_cstr(to)) != 0) {
            int saved = errno;
            // rename cannot cross file systems and answers EXDEV, so a regular file is copied and
            // the source deleted. If that deletion fails, both files exist and an error is
            // returned. Directories get no such detour.
            if (kind == FT_FILE && saved == EXDEV) {
                e = file_copy(rope_cstr(from), rope_length(from), rope_cstr(to), rope_length(to));
                if (e == nullptr) e = file_delete(rope_cstr(from), rope_length(from), FT_FILE);
            } else if (saved == 0) {
                e = ml_error_stack_create(-1, "Rename %s system call failed.", ft_name(kind));
            } else {
                e = os_error(saved, "Rename %s system call failed.", ft_name(kind));
            }
        }
    } else if (kind == FT_SYMBOLIC_LINK) {
        e = ml_error_stack_create(-1, "The renaming of symbolic links is not yet supported.");
    } else if (kind == FT_VOLATILE) {
        e = ml_error_stack_create(-1, "The renaming of volatile files is not supported.");
    } else if (kind == FT_SOCKET) {
        e = ml_error_stack_create(-1, "The renaming of sockets is not supported.");
    } else {
        e = ml_error_stack_create(-1, "Invalid file type for ft_k (case).");
    }
    if (e != nullptr)
        ml_error_stack_push(e, "Error renaming %s \"%s\" to \"%s\".", ft_name(kind),
                            rope_cstr(from), rope_cstr(to));
    rope_destroy(from);
    rope_destroy(to);
    return e;
}

ml_error_stack *file_create_allocated(const char *path, uint64_t length, ft_k kind, bool expand,
                                      bool, bool zero_data) {
    ml_error_stack *e = nullptr;
    if (kind != FT_DIRECTORY && kind != FT_FILE) {
        ML_FAIL("Invalid file type found.");
        e = ml_error_stack_create(-1, "Invalid file type found.");
    } else if (zero_data && !expand) {
        ML_FAIL("zero_data TRUE but expand_file FALSE.");
        e = ml_error_stack_create(-1, "zero_data TRUE but expand_file FALSE.");
    } else {
        ml_file_handle *f = nullptr;
        e = file_open(&f, path, FILE_WRONLY | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
        if (e == nullptr) {
            // Growing by ftruncate sets the length and makes the new part read as zero, so
            // zero_data needs no writing of its own. It does not reserve disk blocks.
            if (expand) e = file_truncate(f, length);
            e = merge(e, file_close(f));
        }
    }
    if (e != nullptr) ml_error_stack_push(e, "Creation and Allocation of file \"%s\" failed.", path);
    return e;
}

ml_error_stack *file_create_allocated_many(const file_allocation *list, uint64_t count,
                                           bool expand, uint64_t *total) {
    *total = 0;
    if (count == 0) return nullptr;
    rope *dir = rope_create_cstr(nullptr);
    pathname_get_directory(rope_cstr(list[0].path), rope_length(list[0].path), dir);
    bool empty = rope_is_empty(dir);
    rope_destroy(dir);
    if (empty) {
        ML_FAIL("Empty pathname found.");
        return ml_error_stack_create(-1, "Empty pathname found.");
    }
    for (uint64_t i = 0; i < count; ++i) {
        ml_error_stack *e = nullptr;
        if (list[i].kind != FT_DIRECTORY && list[i].kind != FT_FILE) {
            ML_FAIL("Invalid file type found.");
            e = ml_error_stack_create(-1, "Invalid file type found.");
        } else {
            e = file_create_allocated(rope_cstr(list[i].path), list[i].length, list[i].kind,
                                      expand, false, false);
        }
        if (e != nullptr) {
            // Undoes the entries before i: a failure at i = 2 deletes entry 1, then entry 0. The
            // failing entry itself is not deleted.
            file_delete_created(list, 0, static_cast<int64_t>(i));
            ml_error_stack_push(e, "Bulk file allocation failed.");
            *total = 0;
            return e;
        }
        *total += list[i].length;
    }
    return nullptr;
}

// Goes backwards, so what was created last is deleted first. Errors are dropped, since this is a
// cleanup and the caller already has one to report.
void file_delete_created(const file_allocation *list, int64_t first, int64_t count) {
    // With first 0 and count 0 the last index is -1 and there is nothing to do. The signed index
    // also lets the loop below end after entry 0.
    if (first + count - 1 < 0) {
        if (count > 0) ML_FAIL("Too many elements.");
        return;
    }
    for (int64_t i = first + count - 1; i >= first; --i) {
        ml_error_stack *e =
            file_delete(rope_cstr(list[i].path), rope_length(list[i].path), list[i].kind);
        if (e != nullptr) ml_error_stack_destroy(e);
    }
}

ml_error_stack *file_extend_allocation(const char *path) {
    ml_error_stack *e =
        ml_error_stack_create(static_cast<int32_t>(FILE_OPERATION_UNSUPPORTED), "Operation unsupported.");
    ml_error_stack_push(e, "Error extending allocation for file \"%s\".", path);
    return e;
}

ml_error_stack *file_get_allocation(const char *path, uint64_t *allocated, uint64_t *size) {
    struct stat st;
    if (ml_retry_interrupted([&] { return stat(path, &st); }) != 0) {
        int saved = errno;
        *allocated = 0;
        *size = 0;
        ml_error_stack *e =
            ml_error_stack_create(ml_os_error_code(saved), "Internal reference %s.", "#EBB61AC2");
        ml_error_stack_push(e, "%s", ml_os_error_text(saved));
        return e;
    }
    *size = static_cast<uint64_t>(st.st_size);
    *allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    // st_blocks counts units of 512 bytes: 8 blocks for a size of 1000 give 4096. A file with
    // holes may have fewer blocks than its size, so the result is raised and *allocated is never
    // below *size.
    if (*allocated < *size) *allocated = *size;
    return nullptr;
}

ml_error_stack *file_shrink(const char *path, uint64_t *released) {
    *released = 0;
    uint64_t first = 0, size = 0, second = 0;
    ml_error_stack *e = file_get_allocation(path, &first, &size);
    if (e == nullptr && size < first) {
        e = file_get_allocation(path, &second, &size);
        // The values are unsigned, so growth between the two measurements would wrap; it counts as
        // 0.
        if (e == nullptr) *released = second > first ? 0 : first - second;
    }
    if (e != nullptr) ml_error_stack_push(e, "Error shrinking file \"%s\".", path);
    return e;
}
