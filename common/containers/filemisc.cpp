// File utilities. Interrupted system calls are repeated with errno cleared
// before each try (close excepted). Tree operations walk depth first with
// one open directory stream per level and take entry kinds without
// following links, so a deletion or copy never leaves the tree it was
// given through a symbolic link.
#include "common/containers/filemisc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/o_stream.h"
#include "common/containers/dirpath.h"
#include "common/containers/dirread.h"
#include "common/containers/pathname.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/rope.h"

namespace {

// Declared separately because GCC does not accept the attribute on a definition. It lets the
// compiler check the arguments from the third on against the format.
ml_error_stack *os_error(int number, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Builds an error of two entries: the system's text first, then the caller's sentence. Callers
// pass errno as an argument, so it is read before the calls in here can change it. A number of 0
// has no system code and gives -1.
ml_error_stack *os_error(int number, const char *format, ...) {
    ml_error_stack *e = ml_error_stack_create(number == 0 ? -1 : ml_os_error_code(number), "%s",
                                              ml_os_error_text(number));
    va_list args;
    va_start(args, format);
    ml_error_stack_push_v(e, format, args);
    va_end(args);
    return e;
}

// A NUL-free copy of a path given as bytes, or NULL when it holds a NUL.
rope *path_rope(const char *bytes, uint64_t length) {
    // System calls stop at the first NUL, so "a\0b" would act on the file "a". Such a path is
    // refused, and each caller turns the null into its own error.
    if (memchr(bytes, '\0', length) != nullptr) return nullptr;
    return rope_create_bytes(bytes, length);
}

// Declared ahead because delete_entry and delete_tree call each other.
ml_error_stack *delete_tree(const rope *directory);

// Removes one entry of the given kind. For anything but a directory remove() unlinks the name, and
// for a symbolic link that is the link and not its target.
ml_error_stack *delete_entry(const rope *path, ft_k kind) {
    if (kind != FT_DIRECTORY) {
        if (remove(rope_cstr(path)) != 0)
            return os_error(errno, "Error deleting file \"%s\".", rope_cstr(path));
        return nullptr;
    }
    rope *dir = rope_copy(path);
    // delete_tree appends child names directly to its argument, so the slash has to be there. The
    // path must not be empty, since its last byte is looked at.
    if (rope_byte_at(dir, rope_length(dir) - 1) != '/') rope_append_char(dir, '/');
    ml_error_stack *e = delete_tree(dir);
    rope_destroy(dir);
    return e;
}

// Deletes the contents of a directory (path ending in '/') and then it.
ml_error_stack *delete_tree(const rope *directory) {
    dirread *reader = dirread_create();
    // If the directory cannot be opened, the reader is destroyed without being closed, and the
    // error is returned before rmdir is tried.
    ml_error_stack *e = dirread_open(reader, rope_data(directory), rope_length(directory));
    if (e == nullptr) {
        rope *name = rope_create_cstr(nullptr);
        for (;;) {
            bool end = false;
            ft_k kind = 0;
            rope_set_cstr(name, "");
            // With true an entry's own kind is asked for, so a link to a directory comes back as a
            // link and is unlinked instead of entered.
            e = dirread_next(reader, name, &end, true, &kind);
            if (e != nullptr || end) break;
            rope *child = rope_copy(directory);
            rope_append_rope(child, name);
            e = delete_entry(child, kind);
            rope_destroy(child);
            // The first failure ends the walk. Entries deleted before it stay deleted, and each
            // level above stops as well.
            if (e != nullptr) break;
        }
        rope_destroy(name);
        ml_error_stack *c = dirread_close(reader);
        // An error from closing must not displace an earlier one from the walk, so the two are
        // joined with the earlier one first.
        if (c != nullptr) e = ml_error_stack_keep_first(e, c);
    }
    dirread_destroy(reader);
    if (e != nullptr) return e;
    // rmdir needs an empty directory, so it comes after the loop has removed the entries and the
    // reader is closed.
    if (ml_retry_interrupted([&] { return rmdir(rope_cstr(directory)); }) != 0)
        return os_error(errno, "Error removing directory \"%s\".", rope_cstr(directory));
    return nullptr;
}

// Directories already on a walk's path, by device and inode, so that a walk
// that follows links never enters one again.
struct OnPath {
    // Inode numbers are unique only within one device, so both are needed to recognise a
    // directory.
    dev_t device;
    ino_t inode;
};

// State shared by the whole recursion. The path is a stack of the directories being walked and not
// a record of those seen: a directory reached through two separate branches is counted twice, but
// a loop is cut.
struct SizeWalk {
    ml_log *log;
    bool usage;  // usage: directories add their blocks
    uint64_t total;
    std::vector<OnPath> path;
};

// A linear search, as long as the current depth.
bool on_path(const SizeWalk &w, const struct stat &st) {
    for (const OnPath &p : w.path)
        if (p.device == st.st_dev && p.inode == st.st_ino) return true;
    return false;
}

// Sums one directory (full path ending in '/'), following links.
ml_error_stack *size_directory(SizeWalk &w, const rope *directory) {
    dirread *reader = dirread_create();
    ml_error_stack *e = dirread_open(reader, rope_data(directory), rope_length(directory));
    if (e != nullptr) {
        dirread_destroy(reader);
        return e;
    }
    rope *name = rope_create_cstr(nullptr);
    rope *entry = rope_create_cstr(nullptr);
    for (;;) {
        bool end = false;
        ft_k kind = 0;
        rope_set_cstr(name, "");
        // With false links are followed, so a link to a file or directory is counted as its
        // target.
        e = dirread_next(reader, name, &end, false, &kind);
        if (e != nullptr || end) break;
        // Rebuilt in each round, because a slash is appended to it below for a subdirectory.
        rope_set_rope(entry, directory);
        rope_append_rope(entry, name);
        // Other kinds add nothing to the total and do not stop the walk. They are mentioned only
        // when a log was given.
        if (kind != FT_FILE && kind != FT_DIRECTORY) {
            if (w.log != nullptr) {
                if (kind == FT_SYMBOLIC_LINK && w.usage)
                    ML_LOG(w.log, ml_log_level::Warning, "Ignoring symbolic link.");
                else
                    ML_LOG(w.log, ml_log_level::Error, "File type not dealt with.");
            }
            continue;
        }
        struct stat st;
        // Follows links too, so the device and inode are those of the real directory, which the
        // loop check needs.
        e = file_stat(rope_data(entry), rope_length(entry), true, &st);
        if (e != nullptr) break;
        if (kind == FT_FILE) {
            // Files count by their length in both modes; the modes differ only in what directories
            // add.
            w.total += static_cast<uint64_t>(st.st_size);
            continue;
        }
        // With a link a/b/up that points to a, a is already on the path when the link is reached,
        // and so it is skipped instead of being walked forever.
        if (on_path(w, st)) continue;
        // st_blocks counts units of 512 bytes whatever the file system's block size is: 8 blocks
        // are 4096 bytes.
        if (w.usage) w.total += static_cast<uint64_t>(st.st_blocks) * 512;
        w.path.push_back(OnPath{st.st_dev, st.st_ino});
        rope_append_char(entry, '/');
        e = size_directory(w, entry);
        // Popped before the error is looked at, so the stack matches the current level on failure
        // too.
        w.path.pop_back();
        if (e != nullptr) break;
    }
    rope_destroy(entry);
    rope_destroy(name);
    ml_error_stack *c = dirread_close(reader);
    if (c != nullptr) e = ml_error_stack_keep_first(e, c);
    dirread_destroy(reader);
    return e;
}

// Measures the top directory and starts the walk. The result stays 0 unless the whole walk
// succeeds, so a partial sum never reaches the caller.
ml_error_stack *size_tree(dirpath *path, ml_log *log, bool usage, uint64_t *bytes) {
    *bytes = 0;
    rope *top = rope_create_cstr(nullptr);
    dirpath_get_full(path, top);
    struct stat st;
    ml_error_stack *e = file_stat(rope_data(top), rope_length(top), true, &st);
    if (e == nullptr) {
        SizeWalk w{log, usage, 0, {}};
        if (usage) w.total += static_cast<uint64_t>(st.st_blocks) * 512;
        // size_directory handles only what lies below its argument, so the top is counted and put
        // on the path here. Without this a link back to the top would walk the tree once more.
        w.path.push_back(OnPath{st.st_dev, st.st_ino});
        e = size_directory(w, top);
        if (e == nullptr) *bytes = w.total;
    }
    rope_destroy(top);
    return e;
}

void fill_fsinfo(ml_fsinfo *info, const struct statvfs &v) {
    info->valid = 1;
    info->block_size = v.f_bsize;
    // The block counts are in units of f_frsize, not f_bsize. Blocks reserved for root count only
    // when the process runs as root. With units of 4096, 1000 free and 950 available, root sees
    // 4096000 bytes and others see 3891200.
    info->available = static_cast<uint64_t>(v.f_frsize) * (geteuid() == 0 ? v.f_bfree : v.f_bavail);
    info->fsid = v.f_fsid;
}

}  // namespace

// The mode matters only when the flags create a file, and the umask still cuts it.
int ml_os_open(const char *path, int flags, mode_t mode) {
    return ml_retry_interrupted([&] { return open(path, flags, mode); });
}

// Not repeated after an interruption: Linux has already released the descriptor by then, and a
// second close could hit one that another thread has just been given.
int ml_os_close(int fd) { return close(fd); }

int ml_os_mkdir(const char *path, mode_t mode) {
    return ml_retry_interrupted([&] { return mkdir(path, mode); });
}

int ml_os_rename(const char *old_path, const char *new_path) {
    return ml_retry_interrupted([&] { return rename(old_path, new_path); });
}

// Goes on after short writes until everything is out. The return is n on success, a smaller count
// if it stopped half way, and -1 only if the first write failed. With n = 0 nothing is written and
// 0 is returned.
int64_t ml_os_write_all(int fd, const void *data, uint64_t n) {
    const char *p = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < n) {
        ssize_t w = ml_retry_interrupted([&] { return write(fd, p + done, n - done); });
        // A failure after some progress is returned as a short count: 1000 of 3000 bytes and then
        // an error give 1000. Callers therefore have to compare the result with n and not just
        // test for -1.
        if (w < 0) return done == 0 ? -1 : static_cast<int64_t>(done);
        // A write that accepts nothing would otherwise keep the loop running without end.
        if (w == 0) break;
        done += static_cast<uint64_t>(w);
    }
    return static_cast<int64_t>(done);
}

// Opens a path, and if that fails because the path is a Unix socket, connects to it. The caller
// learns from connected which of the two kinds of descriptor it got, and owns it either way.
int ml_os_open_socket_path(const char *path, int flags, mode_t mode, bool *connected) {
    *connected = false;
    int fd = ml_os_open(path, flags, mode);
    if (fd >= 0) return fd;
    int saved = errno;
    struct stat st;
    // stat may overwrite errno. For anything that is not a socket the caller should see why the
    // open failed, so that value is put back.
    if (ml_retry_interrupted([&] { return stat(path, &st); }) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = saved;
        return fd;
    }
    size_t n = strlen(path);
    struct sockaddr_un address;
    // sun_path must also hold the NUL: with 108 bytes, as on Linux, 107 characters fit. A longer
    // path cannot be connected to, and the error of the open stands.
    if (n > sizeof address.sun_path - 1) {
        errno = saved;
        return fd;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // n + 1 bytes, so that the NUL is copied too.
    memcpy(address.sun_path, path, n + 1);
    // From here on the path is known to be a socket, so errno describes the failed socket or
    // connect call and no longer the open.
    int s = ml_retry_interrupted([&] { return socket(AF_UNIX, SOCK_STREAM, 0); });
    if (s < 0) return -1;
    if (ml_retry_interrupted([&] {
            return connect(s, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
        }) != 0) {
        // close may change errno, so the reason for the failure is kept across it.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    // The connected socket keeps the caller's choice of blocking.
    if ((flags & O_NONBLOCK) && fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    *connected = true;
    return s;
}

// Tests by opening the directory, so a link to a directory counts as one. A missing path is an
// answer, false without an error; other failures are returned, so the caller can tell absence from
// a path that could not be examined.
ml_error_stack *file_directory_exists(const char *path, bool *exists) {
    *exists = false;
    DIR *d = opendir(path);
    if (d != nullptr) {
        *exists = true;
        // The answer is already known, so a failing closedir is reported but does not change the
        // result.
        if (closedir(d) != 0) ML_FAIL("closedir failed.");
        return nullptr;
    }
    int saved = errno;
    if (ml_os_error_code(saved) == ML_ERROR_NOT_FOUND) return nullptr;
    return os_error(saved, "Error identifying presence of \"%s\".", path);
}

// Turns any failure into false, including a lack of permission. False therefore does not prove
// that the path is free; file_directory_exists tells the cases apart.
bool file_is_directory(const char *path) {
    DIR *d = opendir(path);
    if (d == nullptr) return false;
    closedir(d);
    return true;
}

ml_error_stack *file_is_symbolic_link(const char *path, bool *is_link) {
    *is_link = false;
    struct stat st;
    // lstat looks at the link itself, so a link whose target is missing is still recognised.
    if (ml_retry_interrupted([&] { return lstat(path, &st); }) != 0)
        return os_error(errno, "Error calling stat() on file \"%s\".", path);
    *is_link = S_ISLNK(st.st_mode);
    return nullptr;
}

// Two names are the same file when device and inode agree, so hard links match, and so do symbolic
// links, because stat follows them. If either path cannot be examined, same is not written.
ml_error_stack *file_is_same(const char *first, const char *second, bool *same) {
    ML_ASSERT(first != nullptr, "First file is NULL.");
    ML_ASSERT(second != nullptr, "Second file is NULL.");
    ML_ASSERT(same != nullptr, "p_same is NULL.");
    struct stat a, b;
    // By position: the same text given twice still fills both.
    for (int i = 0; i < 2; ++i) {
        const char *path = i == 0 ? first : second;
        struct stat *into = i == 0 ? &a : &b;
        if (ml_retry_interrupted([&] { return stat(path, into); }) != 0) {
            // Kept before the error stack is made, because the number is needed twice, for the
            // code and for the text.
            int saved = errno;
            ml_error_stack *e =
                ml_error_stack_create(ml_os_error_code(saved), "Internal reference #2C29BADE.");
            ml_error_stack_push(e, "Error processing status of \"%s\": %s", path,
                                ml_os_error_text(saved));
            return e;
        }
    }
    *same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return nullptr;
}

bool file_stat_raw(const char *path, bool follow, struct stat *buffer) {
    ML_ASSERT(buffer != nullptr, "buffer is NULL.");
    ML_ASSERT(path != nullptr, "file name is NULL.");
    // If execution goes on past a failed ML_ASSERT, this still returns before a null pointer is
    // used.
    if (buffer == nullptr || path == nullptr) return false;
    return dirread_stat(path, follow, buffer);
}

ml_error_stack *file_stat(const char *path, uint64_t length, bool follow, struct stat *buffer) {
    rope *p = path_rope(path, length);
    if (p == nullptr) {
        // The message prints the path with %s, which ends at the first NUL: for "a\0b" it shows
        // "a".
        rope *shown = rope_create_bytes(path, length);
        ml_error_stack *e =
            ml_error_stack_create(ML_ERROR_INVALID, "Nul found in file name \"%s\".", rope_cstr(shown));
        rope_destroy(shown);
        return e;
    }
    ml_error_stack *e = nullptr;
    if (!file_stat_raw(rope_cstr(p), follow, buffer)) {
        int saved = errno;
        // A failure that left errno at 0 is reported as a fault, and os_error still turns it into
        // an error with the code -1, so the caller never takes it for success.
        if (saved == 0) ML_FAIL("file_stat() failed with no error.");
        e = os_error(saved, "Can't stat file \"%s\".", rope_cstr(p));
    }
    rope_destroy(p);
    return e;
}

ml_error_stack *file_get_size(const char *path, uint64_t length, bool follow, uint64_t *size) {
    struct stat st;
    ml_error_stack *e = file_stat(path, length, follow, &st);
    // Written only on success; after an error the caller's variable keeps its old value.
    if (e == nullptr) *size = static_cast<uint64_t>(st.st_size);
    return e;
}

ml_error_stack *file_get_block_count(const char *path, uint64_t length, uint64_t *blocks) {
    struct stat st;
    // Does not follow links, so for a symbolic link the blocks of the link itself are counted.
    // They are units of 512 bytes.
    ml_error_stack *e = file_stat(path, length, false, &st);
    if (e == nullptr) *blocks = static_cast<uint64_t>(st.st_blocks);
    return e;
}

// Gives the times in nanoseconds since 1970: 1 second and 5 nanoseconds become 1000000005. Each
// output may be null when it is not wanted; on failure none is written.
bool file_get_times(const char *path, bool follow, uint64_t *change, uint64_t *modification,
                    uint64_t *access) {
    struct stat st;
    if (!file_stat_raw(path, follow, &st)) return false;
    auto ns = [](const struct timespec &t) {
        return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    };
    if (change != nullptr) *change = ns(st.st_ctim);
    if (modification != nullptr) *modification = ns(st.st_mtim);
    if (access != nullptr) *access = ns(st.st_atim);
    return true;
}

// The two unnamed pointers are not used. A symbolic link is described itself and not its target.
ml_error_stack *file_print_status(const char *path, void *, void *, o_stream *out) {
    if (path == nullptr) {
        ML_FAIL("File name must not be NULL.");
        return ml_error_stack_create(-1, "File name must not be NULL.");
    }
    struct stat st;
    if (ml_retry_interrupted([&] { return lstat(path, &st); }) != 0) {
        ml_error_stack *e = os_error(errno, "Error calling stat() on file \"%s\".", path);
        // Adds this function's own context, so the stack reads from the system's text outwards.
        ml_error_stack_push(e, "Error printing status for \"%s\".", path);
        return e;
    }
    os_printf(out, "File \"%s\":\n", path);
    os_printf(out, "  st_dev:   %lxh/%ldd\n", static_cast<unsigned long>(st.st_dev),
              static_cast<long>(st.st_dev));
    os_printf(out, "  st_ino:   %ld\n", static_cast<long>(st.st_ino));
    os_printf(out, "  st_mode:  %lo\n", static_cast<unsigned long>(st.st_mode));
    os_printf(out, "  st_nlink: %ld\n", static_cast<long>(st.st_nlink));
    os_printf(out, "  st_uid:   %ld\n", static_cast<long>(st.st_uid));
    os_printf(out, "  st_gid:   %ld\n", static_cast<long>(st.st_gid));
    os_printf(out, "  st_rdev:  %ld\n", static_cast<long>(st.st_rdev));
    os_printf(out, "  st_size:  %ld\n", static_cast<long>(st.st_size));
    os_printf(out, "  st_atime: %ld\n", static_cast<long>(st.st_atime));
    os_printf(out, "  st_mtime: %ld\n", static_cast<long>(st.st_mtime));
    os_printf(out, "  st_ctime: %ld\n", static_cast<long>(st.st_ctime));
    return nullptr;
}

// Decides by the last extension alone and without regard to case, never by content: "a.tar.GZ" is
// compared as "GZ" and matches.
bool file_is_compressed_name(const rope *name) {
    static const char *const extensions[50] = {
        "ace", "arc", "arj",  "avi",  "bz",  "bz2", "bzip2", "cab", "dd",  "gif",
        "gz",  "hpk", "hqx",  "jar",  "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",
        "lzw", "m1v", "m3u",  "mov",  "mpa", "mp2", "mp3",  "mpe", "mpeg", "mpg",
        "mpv2", "ogg", "pak", "pcx",  "png", "qt",  "qti",  "qt3", "ra",  "ram",
        "rar", "rm",  "rpm",  "sea",  "sit", "tgz", "war",  "z",   "zip", "zoo",
    };
    if (rope_is_empty(name)) {
        ML_FAIL("filename.");
        return false;
    }
    int64_t dot = rope_find_last_char(name, '.');
    // A dot at position 0 marks a hidden file and not an extension, so ".zip" gives false, just
    // like a name without a dot.
    if (dot < 1) return false;
    // Runs to the end of the name. "notes." gives an empty extension, and a dot in a directory, as
    // in "x.gz/file", gives "gz/file"; neither is in the table.
    const char *extension = rope_cstr(name) + dot + 1;
    for (const char *known : extensions)
        if (strcasecmp(extension, known) == 0) return true;
    return false;
}

ml_error_stack *file_create(const char *path, uint64_t length, ft_k kind) {
    if (!ft_is_valid(kind)) {
        ML_FAIL("ft_k.");
        return nullptr;
    }
    rope *p = path_rope(path, length);
    if (p == nullptr) return ml_error_stack_create(-1, "File specification contains a NUL (0) byte.");
    ml_error_stack *e = nullptr;
    switch (kind) {
        case FT_DIRECTORY:
            // Fails when the directory already exists, unlike the file case below.
            if (ml_os_mkdir(rope_cstr(p), 0777) != 0)
                e = os_error(errno, "Error creating directory \"%s\".", rope_cstr(p));
            break;
        case FT_FILE: {
            // Without O_EXCL and O_TRUNC an existing file is opened and keeps its content, so
            // creating a file that is already there succeeds.
            int fd = ml_os_open(rope_cstr(p), O_RDWR | O_CREAT, 0666);
            if (fd < 0) {
                e = errno == 0 ? ml_error_stack_create(-1, "Unspecified error creating file.")
                               : ml_error_stack_create(-1, "Could not create file. Error was \"%s\".",
                                                       ml_os_error_text(errno));
            } else if (ml_os_close(fd) != 0) {
                // Both failures of this case carry the code -1 with the system's text inside the
                // message, while the directory case passes on the mapped system code.
                e = errno == 0
                        ? ml_error_stack_create(-1, "Unspecified error closing created file.")
                        : ml_error_stack_create(-1, "Could not close created file. Error was \"%s\".",
                                                ml_os_error_text(errno));
            }
            break;
        }
        case FT_SYMBOLIC_LINK:
            e = ml_error_stack_create(-1, "The creation of symbolic links is not yet supported.");
            break;
        case FT_VOLATILE:
            e = ml_error_stack_create(-1, "The creation of volatile files is not supported.");
            break;
        case FT_SOCKET:
            e = ml_error_stack_create(-1, "The creation of sockets is not supported.");
            break;
        // Reached only if ft_is_valid accepts a kind that has no case here.
        default:
            ML_FAIL("ft_k (case).");
    }
    rope_destroy(p);
    return e;
}

// The target is stored as text and not checked: it may be missing, and a relative one is resolved
// from the directory of the link.
ml_error_stack *file_create_symbolic_link(const char *target, const char *link_path) {
    if (ml_retry_interrupted([&] { return symlink(target, link_path); }) != 0)
        return os_error(errno, "Error creating symbolic link from \"%s\" to \"%s\".", target,
                        link_path);
    return nullptr;
}

// Trailing slashes go first, but a lone "/" stays. With the slash, "link/" would mean the
// directory behind the link and not the link.
ml_error_stack *file_delete(const char *path, uint64_t length, ft_k kind) {
    while (length > 1 && path[length - 1] == '/') --length;
    if (!ft_is_valid(kind)) {
        ML_FAIL("ft_k.");
        return ml_error_stack_create(-1, "ft_k.");
    }
    rope *p = path_rope(path, length);
    if (p == nullptr) return ml_error_stack_create(-1, "File specification contains a NUL (0) byte.");
    ml_error_stack *e = nullptr;
    if (kind != FT_DIRECTORY) {
        // The kind is taken from the caller and not looked up on disk.
        e = delete_entry(p, kind);
    } else {
        // A directory's path is made absolute and canonical first, since delete_tree builds the
        // child names by plain appending. A complaint from this step ends the call before anything
        // is deleted.
        rope *absolute = pathname_absolute(rope_cstr(p));
        rope *canonical = rope_create_cstr(nullptr);
        const char *complaint =
            dirpath_canonicalise(rope_data(absolute), rope_length(absolute), canonical);
        if (complaint != nullptr)
            e = ml_error_stack_create(-1, "%s", complaint);
        else
            e = delete_tree(canonical);
        rope_destroy(canonical);
        rope_destroy(absolute);
    }
    rope_destroy(p);
    return e;
}

// Copies the content of one file piece by piece. Each step runs only if the earlier ones
// succeeded, and the first error is the one that leads the returned stack.
ml_error_stack *file_copy(const char *source, uint64_t source_length, const char *destination,
                          uint64_t destination_length) {
    rope *from = path_rope(source, source_length);
    if (from == nullptr) return ml_error_stack_create(-1, "Source filename contains a nul.");
    rope *to = path_rope(destination, destination_length);
    if (to == nullptr) {
        rope_destroy(from);
        return ml_error_stack_create(-1, "Destination filename contains a nul.");
    }
    ml_error_stack *e = nullptr;
    int in = ml_os_open(rope_cstr(from), O_RDONLY, 0);
    if (in < 0) {
        e = os_error(errno, "Error opening file \"%s\".", rope_cstr(from));
    } else {
        // An existing destination is emptied and overwritten. The source's permissions are not
        // carried over: a new file gets 0666 cut by the umask.
        int out = ml_os_open(rope_cstr(to), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0) {
            e = os_error(errno, "Error opening file \"%s\".", rope_cstr(to));
        } else {
            // A file of 1572864 bytes normally takes three full pieces and a last read that
            // returns 0. The buffer is on the heap, as half a megabyte is much for a stack.
            const uint64_t piece = 524288;
            char *buffer = static_cast<char *>(mb_allocate(piece));
            for (;;) {
                ssize_t got = ml_retry_interrupted([&] { return read(in, buffer, piece); });
                if (got < 0) {
                    e = os_error(errno, "Error reading copy source file \"%s\".", rope_cstr(from));
                    break;
                }
                if (got == 0) break;
                // A short count is a failure as well, for instance on a full disk, so anything but
                // the whole piece ends the copy.
                if (ml_os_write_all(out, buffer, static_cast<uint64_t>(got)) != got) {
                    e = os_error(errno, "Error writing copy destination file \"%s\".",
                                 rope_cstr(to));
                    break;
                }
            }
            mb_free(buffer);
            // The copy is on disk before it counts (a rename across file
            // systems deletes the source next): a failing sync or close, such
            // as a deferred EIO or ENOSPC, fails the copy.
            // (EINVAL and EROFS: a special file that has nothing to sync.)
            if (e == nullptr && ml_retry_interrupted([&] { return fdatasync(out); }) != 0 &&
                errno != EINVAL && errno != EROFS)
                e = os_error(errno, "Error syncing copy destination file \"%s\".", rope_cstr(to));
            // Closed after a failure as well, so the descriptor does not leak, and before the
            // unlink below.
            if (ml_os_close(out) != 0) {
                // Kept in a variable because the number is used twice, and the calls in between
                // may change errno.
                int err = errno;
                e = ml_error_stack_keep_first(
                    e, os_error(err, "Failed to close destination (errno=%d).", err));
            }
            // A copy that failed half way leaves no partial destination.
            if (e != nullptr) unlink(rope_cstr(to));
        }
        // The source was only read and the copy is complete by now, so a failing close is reported
        // but does not fail the copy.
        if (ml_os_close(in) != 0) ML_FAIL("Failed to close source. (errno=%d)", errno);
    }
    rope_destroy(from);
    rope_destroy(to);
    return e;
}

// Copies a whole directory tree to a place that must not exist yet. On failure it removes what it
// has built, so the destination is there either completely or, as far as the cleanup succeeds, not
// at all.
ml_error_stack *file_copy_tree(const char *source, uint64_t source_length,
                               const char *destination, uint64_t destination_length) {
    rope *from = path_rope(source, source_length);
    rope *to = path_rope(destination, destination_length);
    if (from == nullptr || to == nullptr) {
        // One of the two may be valid while the other was refused, so each is tested by itself.
        if (from != nullptr) rope_destroy(from);
        if (to != nullptr) rope_destroy(to);
        return ml_error_stack_create(-1, "File specification contains a NUL (0) byte.");
    }
    // With the slashes gone "a" and "a/" compare as equal, and one slash can be put back below.
    file_strip_trailing_slashes(from);
    file_strip_trailing_slashes(to);
    ml_error_stack *e = nullptr;
    bool exists = false;
    // The conditions of this chain do the checks in turn, and each one runs only if those before
    // it found nothing. The comparison is on text and ignores case, so "Src" and "src" count as
    // the same path.
    if (strcasecmp(rope_cstr(from), rope_cstr(to)) == 0) {
        e = ml_error_stack_create(-1, "Can't copy %s to itself", rope_cstr(from));
    } else if ((e = file_directory_exists(rope_cstr(from), &exists)) == nullptr && !exists) {
        e = ml_error_stack_create(ML_ERROR_NOT_FOUND, "Source path %s does not exist.",
                                  rope_cstr(from));
    } else if (e == nullptr &&
               (e = file_directory_exists(rope_cstr(to), &exists)) == nullptr && exists) {
        e = ml_error_stack_create(ML_ERROR_EXISTS, "Destination path %s already exists.",
                                  rope_cstr(to));
    } else if (e == nullptr) {
        rope_append_char(from, '/');
        rope_append_char(to, '/');
        // Starts out empty, for the top of both trees. The recursion pushes and pops names on it,
        // so one object serves the source and the destination.
        dirpath *relative = dirpath_create();
        e = file_copy_directory(from, to, relative);
        dirpath_destroy(relative);
        if (e != nullptr) {
            // The destination did not exist when the checks above ran, so what lies there now
            // comes from this copy. An error during the cleanup is dropped, because the caller
            // needs the one that stopped the copy.
            ml_error_stack *d = file_delete(rope_cstr(to), rope_length(to), FT_DIRECTORY);
            if (d != nullptr) ml_error_stack_destroy(d);
        }
    }
    rope_destroy(from);
    rope_destroy(to);
    return e;
}

// Copies one directory level and calls itself for subdirectories. source and destination stay the
// two tops throughout; relative says how deep the walk is, and it must be the same on return as on
// entry.
ml_error_stack *file_copy_directory(const rope *source, const rope *destination,
                                    dirpath *relative) {
    rope *from = rope_create_cstr(nullptr);
    rope *to = rope_create_cstr(nullptr);
    file_compose_tree_path(source, relative, nullptr, from);
    file_compose_tree_path(destination, relative, nullptr, to);
    dirread *reader = dirread_create();
    // The source is opened before the destination is made, so a directory that cannot be read
    // leaves no empty copy behind.
    ml_error_stack *e = dirread_open(reader, rope_data(from), rope_length(from));
    if (e == nullptr) {
        // If this fails, the loop below does not run at all, but the reader is still closed.
        e = file_create(rope_data(to), rope_length(to), FT_DIRECTORY);
        rope *name = rope_create_cstr(nullptr);
        while (e == nullptr) {
            bool end = false;
            ft_k kind = 0;
            rope_set_cstr(name, "");
            e = dirread_next(reader, name, &end, true, &kind);
            if (e != nullptr || end) break;
            if (kind == FT_DIRECTORY) {
                // The pop below runs on failure too, which keeps relative in step. The ropes from
                // and to were composed before the push and still name this level.
                dirpath_push(relative, rope_data(name), rope_length(name));
                e = file_copy_directory(source, destination, relative);
                dirpath_pop(relative);
            } else if (kind == FT_FILE) {
                rope *file_from = rope_create_cstr(nullptr);
                rope *file_to = rope_create_cstr(nullptr);
                file_compose_tree_path(source, relative, name, file_from);
                file_compose_tree_path(destination, relative, name, file_to);
                e = file_copy(rope_data(file_from), rope_length(file_from), rope_data(file_to),
                              rope_length(file_to));
                // Adds the source's name, so that the error tells which file of the tree failed.
                if (e != nullptr) ml_error_stack_push(e, "%s.", rope_cstr(file_from));
                rope_destroy(file_from);
                rope_destroy(file_to);
            } else if (kind >= FT_SYMBOLIC_LINK && kind <= FT_SOCKET) {
                // Such an entry ends the copy instead of being skipped, so a tree holding a
                // symbolic link cannot be copied, and file_copy_tree then removes what was already
                // made.
                e = ml_error_stack_create(ML_ERROR_UNSUPPORTED, "\"%s\" is a %s.",
                                          rope_cstr(name), ft_name(kind));
            } else {
                // An unknown kind is reported as a fault in the program and also returned, so the
                // copy does not go on without the entry.
                ML_FAIL("Unknown type %u in \"%s\".", kind, rope_cstr(from));
                e = ml_error_stack_create(ML_ERROR_UNSUPPORTED, "Unknown type %u in \"%s\".",
                                          kind, rope_cstr(from));
            }
        }
        rope_destroy(name);
        ml_error_stack *c = dirread_close(reader);
        if (c != nullptr) e = ml_error_stack_keep_first(e, c);
    }
    dirread_destroy(reader);
    rope_destroy(from);
    rope_destroy(to);
    return e;
}

// Joins the parts without adding separators, so base has to end in '/': "/a/" with the relative
// part "b/" and the name "c" gives "/a/b/c". A null name gives the directory itself.
void file_compose_tree_path(const rope *base, const dirpath *relative, const rope *name,
                            rope *out) {
    rope_set_rope(out, base);
    rope *r = rope_create_cstr(nullptr);
    dirpath_get_relative(relative, r);
    rope_append_rope(out, r);
    rope_destroy(r);
    if (name != nullptr) rope_append_rope(out, name);
}

ml_error_stack *file_directory_size(dirpath *path, ml_log *log, uint64_t *bytes) {
    return size_tree(path, log, false, bytes);
}

ml_error_stack *file_directory_usage(dirpath *path, ml_log *log, uint64_t *bytes) {
    return size_tree(path, log, true, bytes);
}

// Makes each missing directory on the way to a path, from the root downwards. Directories made
// before a failure are not removed again.
ml_error_stack *file_make_path(const rope *path) {
    rope *absolute = pathname_absolute(rope_cstr(path));
    ml_error_stack *e = nullptr;
    const char *complaint = dirpath_absolute_error(rope_data(absolute), rope_length(absolute));
    bool exists = false;
    if (complaint != nullptr) {
        e = ml_error_stack_create(-1, "Invalid directory specification \"%s\". %s",
                                  rope_cstr(absolute), complaint);
    } else if (file_is_directory(rope_cstr(absolute))) {
        // nothing to do
    } else if (rope_find_char_from(absolute, 1, '/') < 0) {
        // Without a slash after the first character, as in "/x", the loop below would find no
        // prefix to make.
        e = ml_error_stack_create(-1, "Missing root directory \"%s\".", rope_cstr(absolute));
    } else {
        // Starts at 1 to skip the root. For "/a/b/" the slashes at 2 and 4 give the prefixes "/a/"
        // and "/a/b/". Text behind the last slash is not made into a directory.
        for (uint64_t i = 1; e == nullptr && i < rope_length(absolute); ++i) {
            if (rope_byte_at(absolute, i) != '/') continue;
            rope *prefix = rope_substring(absolute, 0, i + 1);
            // Existing prefixes are passed over, because file_create fails on a directory that is
            // already there.
            e = file_directory_exists(rope_cstr(prefix), &exists);
            if (e != nullptr)
                ml_error_stack_push(e, "Unable to create directory \"%s\".", rope_cstr(absolute));
            else if (!exists)
                e = file_create(rope_cstr(prefix), rope_length(prefix), FT_DIRECTORY);
            rope_destroy(prefix);
        }
    }
    rope_destroy(absolute);
    return e;
}

void file_strip_trailing_slashes(rope *r) {
    // The test for emptiness also ends the loop on a rope of slashes only: "/a//" becomes "/a",
    // and "/" becomes empty.
    while (!rope_is_empty(r) && rope_byte_at(r, rope_length(r) - 1) == '/')
        rope_truncate(r, rope_length(r) - 1);
}

// valid = 0 marks the structure as not loaded. The load functions read that field, so this has to
// run before them.
bool ml_fsinfo_init(ml_fsinfo *info) {
    info->valid = 0;
    info->block_size = 0;
    info->available = 0;
    info->fsid = 0;
    return true;
}

bool ml_fsinfo_init_opt(ml_fsinfo *info) { return info != nullptr && ml_fsinfo_init(info); }

// Clearing drops the stored numbers, so the next load asks the system again.
bool ml_fsinfo_clear(ml_fsinfo *info) { return info != nullptr && ml_fsinfo_init(info); }

// The structure owns nothing, so there is nothing to release and only the pointer is checked.
bool ml_fsinfo_fini(ml_fsinfo *info) { return info != nullptr; }

// Works as a cache: a structure that is already loaded is kept as it is, even if it was loaded for
// another path. Clear it first to ask anew.
bool ml_fsinfo_load_path(ml_fsinfo *info, const char *path) {
    // One return for two cases: a null pointer gives false, a loaded structure gives true.
    if (info == nullptr || info->valid) return info != nullptr;
    struct statvfs v;
    if (ml_retry_interrupted([&] { return statvfs(path, &v); }) != 0) return false;
    fill_fsinfo(info, v);
    return true;
}

bool ml_fsinfo_get_path(ml_fsinfo *info, const char *path) {
    if (info == nullptr) return false;
    return info->valid || ml_fsinfo_load_path(info, path);
}

// The same cache rule for an open descriptor: loaded numbers are returned without looking at fd.
bool ml_fsinfo_get_descriptor(ml_fsinfo *info, int fd) {
    if (info == nullptr) return false;
    if (info->valid) return true;
    struct statvfs v;
    if (ml_retry_interrupted([&] { return fstatvfs(fd, &v); }) != 0) return false;
    fill_fsinfo(info, v);
    return true;
}

// Compares file system identifiers, and only if both sides are loaded. Two unloaded structures
// both hold an fsid of 0 and still do not count as the same.
bool ml_fsinfo_same(const ml_fsinfo *a, const ml_fsinfo *b) {
    return a != nullptr && b != nullptr && a->valid && b->valid && a->fsid == b->fsid;
}

bool ml_fsinfo_same_as_path(const ml_fsinfo *info, const char *path) {
    ml_fsinfo other;
    // Needed first: the load reads valid, and with a random value in it might skip the query and
    // leave the other fields unset.
    ml_fsinfo_init(&other);
    return ml_fsinfo_load_path(&other, path) && ml_fsinfo_same(info, &other);
}

uint64_t ml_fsinfo_unsupported() { return 0; }

ml_error_stack *ml_fsinfo_block_size(const char *path, uint64_t *size) {
    *size = 0;
    struct statvfs v;
    if (ml_retry_interrupted([&] { return statvfs(path, &v); }) != 0) {
        // Kept because the number is used for the code and again for the text, with calls in
        // between.
        int saved = errno;
        ml_error_stack *e =
            ml_error_stack_create(ml_os_error_code(saved), "Internal reference %s.", "#27A96FB0");
        ml_error_stack_push(e, "%s", ml_os_error_text(saved));
        ml_error_stack_push(e, "Unable to determine the file system block size.");
        return e;
    }
    *size = v.f_bsize;
    return nullptr;
}

// Gives the bytes this process could still use, with the same rule for root as fill_fsinfo. On
// failure the result is 0 and an error is returned, so 0 without an error means a full file
// system.
ml_error_stack *ml_fsinfo_space_available(const char *directory, uint64_t *bytes) {
    *bytes = 0;
    ml_error_stack *e = nullptr;
    struct statvfs v;
    // statvfs accepts the path of any file, so without this check a regular file would be answered
    // for as if it were a directory.
    if (!file_is_directory(directory)) {
        e = ml_error_stack_create(-1, "No such directory %s.", directory);
    } else if (ml_retry_interrupted([&] { return statvfs(directory, &v); }) != 0) {
        e = ml_error_stack_create(-1, "%s", ml_os_error_text(errno));
    } else {
        *bytes = static_cast<uint64_t>(v.f_frsize) * (geteuid() == 0 ? v.f_bfree : v.f_bavail);
    }
    // Both failures get the same closing sentence, which names the directory.
    if (e != nullptr)
        ml_error_stack_push(e, "Unable to determine space available on file system at %s.",
                            directory);
    return e;
}
