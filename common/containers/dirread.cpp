// Directory reader over opendir/readdir. The stored path always ends in '/'
// so that entry paths are the path followed by the name.
#include "common/containers/dirread.h"

#include <errno.h>
#include <string.h>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/rope.h"

// Lists a directory one entry at a time and works out the kind of each entry. A reader starts
// closed; dirread_open attaches a stream and a path, dirread_next is called until it sets *end,
// and dirread_close returns the reader to the closed state, from which it can be opened again. The
// open flag records this state, and dirread_check compares it with what each call expects.
// Operating system failures come back as error stacks, while misuse raises assertions.
dirread *dirread_create() {
    auto *r = static_cast<dirread *>(mb_allocate(sizeof(dirread)));
    r->magic1 = DIRREAD_MAGIC1;
    r->open = 0;
    r->stream = nullptr;
    r->path = nullptr;
    r->magic2 = DIRREAD_MAGIC2;
    return r;
}

void dirread_check(const dirread *reader, bool open) {
    ML_ASSERT(reader != nullptr, "Argument is NULL!");
    if (reader == nullptr) return;
    ML_ASSERT(reader->magic1 == DIRREAD_MAGIC1, "Bad header magic number.");
    ML_ASSERT(reader->magic2 == DIRREAD_MAGIC2, "Bad trailer magic number.");
    ML_ASSERT((reader->open != 0) == open, "Incorrect open status.");
}

ml_error_stack *dirread_open(dirread *reader, const char *path, uint64_t length) {
    dirread_check(reader, false);
    // opendir takes a C string, so a nul inside would silently open a shorter path.
    if (memchr(path, '\0', length) != nullptr)
        return ml_error_stack_create(-1, "Directory specification contains a NUL (0) byte.");
    if (length == 0 || path[length - 1] != '/')
        return ml_error_stack_create(
            -1, "Directory path specification invalid (does not end with a /).");
    rope *stored = rope_create_bytes(path, length);
    // The directory is opened without its trailing slash, "/x/" as "/x"; the root would become
    // empty and is opened as "/.".
    rope *open_path = length == 1 ? rope_create_cstr("/.") : rope_create_bytes(path, length - 1);
    DIR *d = opendir(rope_cstr(open_path));
    // Saved at once, because destroying the rope may change errno.
    int err = errno;
    rope_destroy(open_path);
    if (d == nullptr) {
        rope_destroy(stored);
        return ml_error_stack_create_os_error(err, "Error opening directory file.");
    }
    // The fields are set only after success, so a failed open leaves the reader closed and ready
    // for another try.
    reader->stream = d;
    reader->path = stored;
    reader->open = 1;
    return nullptr;
}

// NULL is returned both for an entry and at the end, so the caller must look at *end. The caller
// also has to empty name before each call.
ml_error_stack *dirread_next(dirread *reader, rope *name, bool *end, bool no_follow, ft_k *kind) {
    dirread_check(reader, true);
    ML_ASSERT(rope_is_empty(name), " Argument rope is non-empty.");
    *end = false;
    for (;;) {
        // readdir returns NULL at the end and on error alike; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent *de = readdir(reader->stream);
        if (de == nullptr) {
            if (errno != 0)
                return ml_error_stack_create(-1, "Error obtaining next filename within directory.");
            *end = true;
            return nullptr;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        rope *full = rope_copy(reader->path);
        rope_append_cstr(full, de->d_name);
        struct stat st;
        // A failed stat does not stop the listing. An entry deleted since readdir, or a dangling
        // link when links are followed, is returned as FT_VOLATILE.
        if (dirread_stat(rope_cstr(full), !no_follow, &st)) {
            ft_k k = ft_of_mode(st.st_mode);
            *kind = k;
        } else {
            *kind = FT_VOLATILE;
        }
        rope_destroy(full);
        rope_set_cstr(name, de->d_name);
        return nullptr;
    }
}

ml_error_stack *dirread_close(dirread *reader) {
    dirread_check(reader, true);
    // The reader is marked closed before closedir runs, so it counts as closed even when that call
    // fails.
    reader->open = 0;
    rope_destroy(reader->path);
    reader->path = nullptr;
    DIR *d = reader->stream;
    reader->stream = nullptr;
    if (closedir(d) != 0) return ml_error_stack_create(-1, "Error closing directory.");
    return nullptr;
}

void dirread_destroy(dirread *reader) {
    ML_ASSERT(reader != nullptr, "Argument is NULL!");
    if (reader == nullptr) return;
    if (reader->open) {
        ml_error_stack *e = dirread_close(reader);
        if (e != nullptr) {
            ML_FAIL("Attempt to close, failed.");
            // The error stack cannot be passed on from here, so it is reported and released.
            ml_error_stack_destroy(e);
        }
    }
    reader->magic1 = 0;
    reader->magic2 = 0;
    mb_free(reader);
}

bool dirread_stat(const char *path, bool follow, struct stat *buffer) {
    ML_ASSERT(buffer != nullptr, "Buffer is NULL.");
    ML_ASSERT(path != nullptr, "File name is NULL.");
    if (buffer == nullptr || path == nullptr) return false;
    // With follow a link gives its target's details, otherwise its own.
    int r = ml_retry_interrupted(
        [&] { return follow ? stat(path, buffer) : lstat(path, buffer); });
    return r == 0;
}
