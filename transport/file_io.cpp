// Local file I/O: see file_io.h.
#include "transport/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "transport/pthread_locks.h"

// Every line of this module is a warning.
#define FLOG(...) stdmsg_log(__FILE__, __LINE__, 4, __VA_ARGS__)

namespace {

// Opens local files as file_t records and moves data by blocking calls or through sets of POSIX
// AIO slots. An open builds the record, gets a descriptor and joins the two in file_attach; shadow
// files take the same path after a checked walk to their directory. A slot goes from the free list
// to its caller, through submission to the pending list, and back to the free list once
// file_aio_wait_done has run the completion callback. The set's mutex guards both lists, and each
// file counts its unfinished requests. Closing a file does not wait for them, so file_aio_sync has
// to come first.
uint32_t g_file_id = 0;
char g_shadow_dir[FILE_PATH_MAX] = FILE_SHADOW_DIR;
pthread_mutex_t g_shadow_dir_mutex = PTHREAD_MUTEX_INITIALIZER;

// Returns buf so that the call can stand as an argument inside FLOG.
char *err_text(int err, char *buf, size_t size) {
    ost_strerror_r(err, buf, size);
    return buf;
}

// Allocates the record with its header area and fills what does not need
// the descriptor.
file_t *file_alloc(const char *path, int hdr_sz, int flags, int *rc) {
    // A negative header size would turn into a huge one in the size_t cast below. The longest path
    // accepted is FILE_PATH_MAX - 1 characters, which leaves room for the closing zero.
    if (hdr_sz < 0 || strlen(path) >= FILE_PATH_MAX) {
        *rc = FILE_ERR_OPEN;
        return nullptr;
    }
    // Record and header area are one zeroed block, with the header right behind the struct, so a
    // single free releases both and f->hdr must never be freed by itself.
    file_t *f = (file_t *)calloc(1, sizeof(file_t) + (size_t)hdr_sz);
    if (f == nullptr) {
        *rc = FILE_ERR_NOMEM;
        return nullptr;
    }
    // Zero is a valid descriptor, so the zeroes from calloc would not mean "not open".
    // file_io_close relies on the -1 to know that there is no second descriptor to close.
    f->fd = -1;
    f->anon_fd = -1;
    f->magic = FILE_MAGIC;
    ost_strlcpy(f->path, path, sizeof f->path);
    // The digest covers the path as the caller wrote it. Two spellings of one file give different
    // digests, while st_ino, stored later, is the same.
    ost_md5(f->path, (long)strlen(f->path), f->path_md5);
    f->hdr_sz = hdr_sz;
    f->hdr = (unsigned char *)(f + 1);
    f->flags = flags;
    return f;
}

// Closes nothing: the descriptors have to be closed, or never opened, before this runs.
void file_free(file_t *f) {
    f->magic = 0;
    free(f);
}

// Takes over fd: identity, type check and header. On failure closes fd and
// frees the record.
file_t *file_attach(file_t *f, int fd, int *rc) {
    char eb[128];
    f->fd = fd;
    if (fstat(fd, &f->st) != 0) {
        FLOG("%s: fstat(%s) failed - %s\n", __func__, f->path, err_text(0, eb, sizeof eb));
        *rc = FILE_ERR_STAT;
        goto fail;
    }
    f->inode = (uint64_t)f->st.st_ino;
    // Numbers files across the whole process. Relaxed order is enough because only the distinct
    // value matters, not what other threads wrote around it. A file refused by the type check
    // below has already used up a number.
    f->file_id = __atomic_fetch_add(&g_file_id, 1, __ATOMIC_RELAXED);
    if (!S_ISREG(f->st.st_mode) && !S_ISBLK(f->st.st_mode)) {
        *rc = FILE_ERR_NOTFILE;
        goto fail;
    }
    if (f->hdr_sz > 0) (void)file_io_rdhdr(f);  // a short header (a new file) stays zeroed
    // Failures store their code here and later successes leave it in place, so the field still
    // reports an earlier error after I/O has recovered.
    f->error = 0;
    *rc = 0;
    return f;
fail:
    ost_close(fd);
    file_free(f);
    return nullptr;
}

// Writes all of buf at off, repeating after interruptions and short writes.
// Returns the bytes written; fewer than len means failure with errno set.
size_t pwrite_full(int fd, const void *buf, size_t len, off_t off) {
    // With 100 bytes to write and 60 taken by the first call, the second call writes the last 40
    // at off + 60.
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, (const char *)buf + done, len - done, off + (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            // A write of zero bytes sets no errno. Setting one here keeps the promise to the
            // caller, and file_io_wrhdr turns it into FILE_ERR_NOSPC.
            errno = ENOSPC;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

bool is_dotdot(const char *comp, size_t len) { return len == 2 && comp[0] == '.' && comp[1] == '.'; }

}  // namespace

file_t *file_io_open(const char *name, int hdr_sz, int flags, int *rc) {
    OST_ASSERT(name != nullptr && rc != nullptr);
    char eb[128];
    file_t *f = file_alloc(name, hdr_sz, flags, rc);
    if (f == nullptr) {
        // No system call has failed at this point, so errno holds nothing useful and the text is
        // made from a fixed code. Lack of memory is reported through *rc alone.
        if (*rc == FILE_ERR_OPEN)
            FLOG("%s: open(%s) failed - %s\n", __func__, name, err_text(ENAMETOOLONG, eb, sizeof eb));
        return nullptr;
    }
    int fd;
    do {
        // The mode counts only when flags contain O_CREAT, and the umask narrows it. O_CLOEXEC is
        // added here but not kept in f->flags, which is why file_io_anon_open adds it again.
        fd = open(name, flags | O_CLOEXEC, 0700);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        FLOG("%s: open(%s) failed - %s\n", __func__, name, err_text(0, eb, sizeof eb));
        file_free(f);
        *rc = FILE_ERR_OPEN;
        return nullptr;
    }
    // From here file_attach owns both the descriptor and the record, and releases them itself if
    // it fails.
    return file_attach(f, fd, rc);
}

int file_io_close(file_t *f) {
    OST_ASSERT(f != nullptr);
    OST_ASSERT(f->magic == FILE_MAGIC);
    int hrc = 0;
    // The header in memory goes back to the file before the descriptor closes, so changes made
    // through f->hdr are saved here without a separate call.
    if ((f->flags & (O_RDWR | O_CREAT)) != 0 && f->hdr_sz > 0) hrc = file_io_wrhdr(f);
    int crc = ost_close(f->fd);
    f->fd = -1;
    if (f->anon_fd >= 0) {
        ost_close(f->anon_fd);
        f->anon_fd = -1;
    }
    file_free(f);
    // A header error takes precedence over a close error. The record is gone in either case, so
    // the caller must not try the close again.
    return hrc != 0 ? hrc : crc;
}

// The header fills the first hdr_sz bytes of the file. The data calls use their offset unchanged,
// so a caller with a header has to start its data behind it. A short read counts as failure even
// though the bytes that did arrive are already in f->hdr.
int file_io_rdhdr(file_t *f) {
    OST_ASSERT(f != nullptr);
    OST_ASSERT(f->magic == FILE_MAGIC);
    ssize_t n;
    do {
        n = pread(f->fd, f->hdr, (size_t)f->hdr_sz, 0);
    } while (n < 0 && errno == EINTR);
    return n == f->hdr_sz ? 0 : FILE_ERR_HDRIO;
}

int file_io_wrhdr(file_t *f) {
    OST_ASSERT(f != nullptr);
    OST_ASSERT(f->magic == FILE_MAGIC);
    // With hdr_sz 0 nothing is written and 0 equals 0, so a file without a header succeeds.
    if (pwrite_full(f->fd, f->hdr, (size_t)f->hdr_sz, 0) == (size_t)f->hdr_sz) return 0;
    f->error = errno == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_HDRIO;
    return f->error;
}

// Makes one read and returns its count, which may be less than size and is 0 at the end of the
// file. Only an interrupted call is repeated.
long file_io_rd(file_t *f, void *buf, dmoff_t off, size_t size) {
    OST_ASSERT(f != nullptr && buf != nullptr);
    ssize_t n;
    do {
        n = pread(f->fd, buf, size, (off_t)off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        f->error = FILE_ERR_IO;
        return FILE_ERR_IO;
    }
    return (long)n;
}

namespace {

// The descriptor is passed apart from the record because it may be f->fd or f->anon_fd; errors
// land on the record either way. A short write is returned as its count, and the caller has to
// send the rest.
long wrt_fd(file_t *f, int fd, const void *buf, dmoff_t off, size_t len) {
    ssize_t n;
    do {
        n = pwrite(fd, buf, len, (off_t)off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Saved at once, since the calls that build and write the log line may change errno.
        int err = errno;
        char eb[128];
        f->error = err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_IO;
        FLOG("%s: pwrite64 failed (%s) - %s\n", __func__, f->path, err_text(err, eb, sizeof eb));
        return f->error;
    }
    return (long)n;
}

long rd_fd(file_t *f, int fd, void *buf, dmoff_t off, size_t size) {
    ssize_t n;
    do {
        n = pread(fd, buf, size, (off_t)off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        f->error = FILE_ERR_IO;
        return FILE_ERR_IO;
    }
    return (long)n;
}

}  // namespace

long file_io_wrt(file_t *f, const void *buf, dmoff_t off, size_t len) {
    OST_ASSERT(f != nullptr && buf != nullptr);
    OST_ASSERT(f->magic == FILE_MAGIC);
    return wrt_fd(f, f->fd, buf, off, len);
}

// Returns what fsync returns, 0 or -1, not one of the FILE_ERR codes. Writes still in flight are
// not covered, so run file_aio_sync first, and f->anon_fd is not flushed here.
int file_io_sync(file_t *f) {
    OST_ASSERT(f != nullptr);
    return fsync(f->fd);
}

int file_io_delete(const char *path) {
    OST_ASSERT(path != nullptr);
    if (unlink(path) != 0) {
        char eb[128];
        FLOG("%s: unlink(%s) failed - %s\n", __func__, path, err_text(0, eb, sizeof eb));
        return FILE_ERR_DELETE;
    }
    return 0;
}

// Opens a companion named after the file, "/d/a.swp" for "/d/a", with the flags of the main file.
// It is created only if those flags hold O_CREAT. The descriptor is closed by file_io_close, but
// the name stays on disk.
int file_io_anon_open(file_t *f) {
    OST_ASSERT(f != nullptr);
    char name[FILE_PATH_MAX];
    int n = snprintf(name, sizeof name, "%s.swp", f->path);
    if (n < 0 || n > FILE_PATH_MAX - 2) return FILE_ERR_ANON_NAME;
    int fd;
    do {
        fd = open(name, f->flags | O_CLOEXEC, 0700);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FILE_ERR_AOPEN;
    f->anon_fd = fd;
    return 0;
}

// Works without a slot set. For a request that is not synchronous the caller owns cb and must keep
// it and buf alive until the request ends. Such a request is not added to aio_pend_cnt, so
// file_aio_sync does not wait for it.
long file_iosubmit(struct aiocb64 *cb, file_t *f, int type, void *buf, dmoff_t off, size_t size) {
    OST_ASSERT(f != nullptr);
    OST_ASSERT(f->magic == FILE_MAGIC);
    int fd = (type & FILE_IO_ANON) ? f->anon_fd : f->fd;
    int op = type & ~(FILE_IO_ANON | FILE_IO_SYNC);
    char eb[128];
    // The synchronous path never touches cb, so it may be null here, and the result is a byte
    // count. Further down, 0 means only that the request was queued.
    if (type & FILE_IO_SYNC) {
        if (op == FILE_IO_WRITE) return wrt_fd(f, fd, buf, off, size);
        if (op == FILE_IO_READ) return rd_fd(f, fd, buf, off, size);
        FLOG("%s: unknown type[%0x]\n", __func__, type);
        return FILE_ERR_IO;
    }
    OST_ASSERT(cb != nullptr);
    if (op != FILE_IO_WRITE && op != FILE_IO_READ) {
        FLOG("%s: unknown type[%0x]\n", __func__, type);
        return FILE_ERR_IO;
    }
    memset(cb, 0, sizeof *cb);
    cb->aio_fildes = fd;
    cb->aio_buf = buf;
    cb->aio_nbytes = size;
    cb->aio_offset = off;
    // Nothing announces completion, so it has to be polled with aio_error64 or awaited with
    // aio_suspend64.
    cb->aio_sigevent.sigev_notify = SIGEV_NONE;
    if (op == FILE_IO_WRITE) {
        if (aio_write64(cb) != 0) {
            FLOG("%s: aio_write(%s) failed - %s\n", __func__, f->path, err_text(0, eb, sizeof eb));
            return FILE_ERR_IO;
        }
    } else if (aio_read64(cb) != 0) {
        FLOG("%s: aio_read(%s) failed - %s\n", __func__, f->path, err_text(0, eb, sizeof eb));
        return FILE_ERR_IO;
    }
    return 0;
}

// ---- Shadow files ----

const char *file_io_shadow_dir() { return g_shadow_dir; }

// Null brings back the built-in directory. A relative or overlong path is refused and the current
// setting stays. Nothing is created or checked on disk until file_io_shadow_dir_open runs.
int file_io_set_shadow_dir(const char *dir) {
    if (dir == nullptr) dir = FILE_SHADOW_DIR;
    if (dir[0] != '/' || strlen(dir) >= sizeof g_shadow_dir) return FILE_ERR_OPEN;
    pthread_mutex_lock(&g_shadow_dir_mutex);
    ost_strlcpy(g_shadow_dir, dir, sizeof g_shadow_dir);
    pthread_mutex_unlock(&g_shadow_dir_mutex);
    return 0;
}

// Walks from the root one component at a time, each opened relative to its parent with O_NOFOLLOW,
// so a symbolic link anywhere in the path ends the walk. Missing directories are created with mode
// 0700. The caller closes the returned descriptor.
int file_io_shadow_dir_open(const char *dir) {
    char eb[128];
    if (dir == nullptr || dir[0] != '/') {
        FLOG("%s: shadow directory must be absolute\n", __func__);
        return FILE_ERR_OPEN;
    }
    int fd = open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FILE_ERR_OPEN;
    const char *p = dir;
    while (*p != '\0') {
        while (*p == '/') ++p;
        const char *end = strchr(p, '/');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // Reached with a trailing slash: "/var//x/" gives "var" and "x", then an empty rest that
        // ends the loop.
        if (len == 0) break;
        char comp[FILE_PATH_MAX];
        if (len >= sizeof comp || is_dotdot(p, len)) {
            FLOG("%s: bad shadow directory %s\n", __func__, dir);
            ost_close(fd);
            return FILE_ERR_OPEN;
        }
        memcpy(comp, p, len);
        comp[len] = '\0';
        p += len;
        if (strcmp(comp, ".") == 0) continue;
        int nfd = openat(fd, comp, O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        if (nfd < 0 && errno == ENOENT) {
            // EEXIST means that another process made the directory since the failed open. That is
            // fine, as the second open decides whether it can be used.
            if (mkdirat(fd, comp, 0700) != 0 && errno != EEXIST) {
                FLOG("%s: mkdir(%s) failed - %s\n", __func__, dir, err_text(0, eb, sizeof eb));
                ost_close(fd);
                return FILE_ERR_OPEN;
            }
            nfd = openat(fd, comp, O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        }
        if (nfd < 0) {
            FLOG("%s: open(%s) failed - %s\n", __func__, dir, err_text(0, eb, sizeof eb));
            ost_close(fd);
            return FILE_ERR_OPEN;
        }
        // The parent is closed only after the child is open, so the loop holds one descriptor
        // between rounds.
        ost_close(fd);
        fd = nfd;
    }
    struct stat st;
    // Only the last directory has to belong to this user; those above it, such as the root, may
    // have other owners. Asking through the descriptor checks the very directory that is handed
    // back.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        FLOG("%s: %s is not a directory of this user\n", __func__, dir);
        ost_close(fd);
        return FILE_ERR_OPEN;
    }
    // Our own directory: make it private if it is not (no one else may have
    // entered it since, as the names made in it are unpredictable).
    if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        FLOG("%s: chmod(%s) failed - %s\n", __func__, dir, err_text(0, eb, sizeof eb));
        ost_close(fd);
        return FILE_ERR_OPEN;
    }
    return fd;
}

// Creates a file under a random name and removes the name at once, so the data lives only as long
// as the descriptor. A crash then leaves nothing behind once the unlink has succeeded.
file_t *file_io_shadow_open(const char *dir, int hdr_sz, int *rc) {
    OST_ASSERT(dir != nullptr && rc != nullptr);
    char eb[128];
    int dfd = file_io_shadow_dir_open(dir);
    if (dfd < 0) {
        *rc = dfd;
        return nullptr;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char rnd[8];
        if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd) {
            if (errno == EINTR) continue;
            break;
        }
        char name[32];
        // Eight random bytes make 16 digits, so with the prefix and the closing zero the name
        // takes 24 of the 32 bytes.
        snprintf(name, sizeof name, "shadow.%02x%02x%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1],
                 rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
        char path[FILE_PATH_MAX + 32];
        snprintf(path, sizeof path, "%s/%s", dir, name);
        // These flags make file_io_close write the header back. The path serves the record and the
        // log, while the open below goes through dfd.
        file_t *f = file_alloc(path, hdr_sz, O_RDWR | O_CREAT, rc);
        if (f == nullptr) break;
        int fd = openat(dfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            int err = errno;
            file_free(f);
            // A taken name or an interruption uses up one of the 64 attempts and the next round
            // draws a new name.
            if (err == EEXIST || err == EINTR) continue;
            FLOG("%s: open(%s) failed - %s\n", __func__, path, err_text(err, eb, sizeof eb));
            *rc = FILE_ERR_OPEN;
            ost_close(dfd);
            return nullptr;
        }
        if (unlinkat(dfd, name, 0) != 0)
            FLOG("%s: unlink(%s) failed - %s\n", __func__, path, err_text(0, eb, sizeof eb));
        ost_close(dfd);
        return file_attach(f, fd, rc);
    }
    if (*rc == 0 || *rc == FILE_ERR_OPEN) *rc = FILE_ERR_OPEN;
    ost_close(dfd);
    return nullptr;
}

int file_io_shadow_cleanup(const char *dir, const char *name) {
    OST_ASSERT(dir != nullptr && name != nullptr);
    char eb[128];
    char rel[FILE_PATH_MAX];
    // The process id is put directly before name. For process 1234, "/a/b" becomes "1234/a/b",
    // while "x" becomes "1234x" in the shadow directory itself.
    int n = snprintf(rel, sizeof rel, "%lu%s", (unsigned long)getpid(), name);
    size_t dlen = strlen(dir);
    // The joined path may have at most 253 characters: a directory of 20 leaves 232 for the rest,
    // after one slash.
    if (n < 0 || (size_t)n >= sizeof rel || dlen + 1 + (size_t)n > 253) {
        FLOG("%s: shadow name for %s is too long\n", __func__, name);
        return FILE_ERR_DELETE;
    }
    // Split into components; a ".." anywhere would leave the directory.
    enum { kMaxDepth = 128 };
    char *comps[kMaxDepth];
    int ncomp = 0;
    for (char *save = nullptr, *c = strtok_r(rel, "/", &save); c != nullptr;
         c = strtok_r(nullptr, "/", &save)) {
        if (strcmp(c, ".") == 0) continue;
        if (strcmp(c, "..") == 0) {
            FLOG("%s: refusing shadow name %s\n", __func__, name);
            return FILE_ERR_DELETE;
        }
        if (ncomp == kMaxDepth) return FILE_ERR_DELETE;
        // The pointers lead into rel, which strtok_r has cut up in place, so rel must stay
        // unchanged until the end.
        comps[ncomp++] = c;
    }
    if (ncomp == 0) return FILE_ERR_DELETE;
    int fds[kMaxDepth];  // fds[i]: the directory that holds comps[i]
    fds[0] = file_io_shadow_dir_open(dir);
    if (fds[0] < 0) return FILE_ERR_DELETE;
    int opened = 1;
    int rc = 0;
    // A shadow file (or directory) that is not there is no failure to warn of.
    bool absent = false;
    // For "1234/a/b" this opens 1234 as fds[1] and a as fds[2], and the unlink below then removes
    // b from fds[2].
    for (int i = 1; i < ncomp; ++i) {
        int fd = openat(fds[i - 1], comps[i - 1], O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            absent = errno == ENOENT;
            rc = FILE_ERR_DELETE;
            break;
        }
        fds[opened++] = fd;
    }
    if (rc == 0 && unlinkat(fds[ncomp - 1], comps[ncomp - 1], 0) != 0) {
        absent = errno == ENOENT;
        rc = FILE_ERR_DELETE;
    }
    if (rc != 0 && !absent)
        FLOG("%s: unlink(%s/%s) failed - %s\n", __func__, dir, name, err_text(0, eb, sizeof eb));
    // Parent directories, innermost first, while they can be removed; the
    // shadow directory itself (fds[0]) is never removed.
    for (int i = opened - 1; i >= 1; --i) {
        // A directory that still has entries refuses removal, and then its parents are not empty
        // either, so the loop can stop. That is normal and leaves rc alone.
        if (unlinkat(fds[i - 1], comps[i - 1], AT_REMOVEDIR) != 0) break;
    }
    for (int i = 0; i < opened; ++i) ost_close(fds[i]);
    return rc;
}

// ---- AIO slot sets ----

namespace {

// Both lists use the same two links, so a slot may be on one list at a time. Once the set is in
// use, callers hold its mutex.
void slot_append(file_aio_t **head, file_aio_t **tail, file_aio_t *s) {
    s->next = nullptr;
    s->prev = *tail;
    if (*tail) (*tail)->next = s;
    else *head = s;
    *tail = s;
}

void slot_unlink(file_aio_t **head, file_aio_t **tail, file_aio_t *s) {
    if (s->prev) s->prev->next = s->next;
    else *head = s->next;
    if (s->next) s->next->prev = s->prev;
    else *tail = s->prev;
    s->prev = s->next = nullptr;
}

// Records a failed request on its file.
void slot_failed(file_aio_cb_t *set, file_aio_t *slot, int err) {
    char eb[128];
    set->stats.failures++;
    FLOG("%s: aio failed [%s] - %s\n", "file_aio_wait_done", slot->f->path,
         err_text(err, eb, sizeof eb));
    slot->f->error = err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO;
}

}  // namespace

// Returns null when memory runs out, with nothing left allocated. Slots are taken from the head
// and returned at the tail, so they are used in rotation.
file_aio_cb_t *file_aio_init(int cnt, file_io_done_fn io_is_done) {
    OST_ASSERT_MSG(io_is_done != nullptr, "io_is_done");
    OST_ASSERT_MSG(cnt > 0, "cnt");
    file_aio_cb_t *set = (file_aio_cb_t *)calloc(1, sizeof *set);
    if (set == nullptr) return nullptr;
    set->slots = (file_aio_t *)calloc((size_t)cnt, sizeof(file_aio_t));
    if (set->slots == nullptr) {
        free(set);
        return nullptr;
    }
    ost_mutex_init(&set->mutex);
    set->aio_cnt = cnt;
    set->io_is_done = io_is_done;
    for (int i = 0; i < cnt; ++i) {
        set->slots[i].state = FILE_AIO_FREE;
        slot_append(&set->free_head, &set->free_tail, &set->slots[i]);
    }
    set->aio_free_cnt = cnt;
    return set;
}

// Blocks until a slot is free, finishing pending requests itself meanwhile. Completion callbacks
// can therefore run on the calling thread, which must not hold a lock they need. Only pending
// slots can be won back this way, so slots taken must be submitted or released.
file_aio_t *file_get_aio(file_aio_cb_t *set, file_t *f) {
    OST_ASSERT(set != nullptr && f != nullptr);
    for (;;) {
        ost_mutex_lock(&set->mutex);
        file_aio_t *s = set->free_head;
        if (s != nullptr) {
            OST_ASSERT((s->state & FILE_AIO_FREE) && !(s->state & FILE_AIO_PENDING));
            slot_unlink(&set->free_head, &set->free_tail, s);
            s->state &= ~FILE_AIO_FREE;
            s->f = f;
            set->aio_free_cnt--;
            ost_mutex_unlock(&set->mutex);
            return s;
        }
        // Unlocked before waiting, because file_aio_wait_done takes the same mutex.
        ost_mutex_unlock(&set->mutex);
        file_aio_wait_done(set, set->aio_cnt);
    }
}

int file_aio_setup(file_aio_t *slot, int type, void *buf, dmoff_t off, size_t size) {
    OST_ASSERT_MSG(slot != nullptr, "aio");
    OST_ASSERT_MSG(slot->f != nullptr, "aiop->f");
    OST_ASSERT_MSG(buf != nullptr, "buf");
    int op = type & ~(FILE_IO_ANON | FILE_IO_SYNC);
    memset(&slot->cb, 0, sizeof slot->cb);
    slot->cb.aio_fildes = (type & FILE_IO_ANON) ? slot->f->anon_fd : slot->f->fd;
    slot->cb.aio_buf = buf;
    slot->cb.aio_nbytes = size;
    slot->cb.aio_offset = off;
    slot->cb.aio_sigevent.sigev_notify = SIGEV_NONE;
    if (op == FILE_IO_WRITE) slot->cb.aio_lio_opcode = LIO_WRITE;
    else if (op == FILE_IO_READ) slot->cb.aio_lio_opcode = LIO_READ;
    else FLOG("%s: unknown type[%0x]\n", __func__, type);
    return 0;
}

int file_pend_aio(file_aio_cb_t *set, file_aio_t *slot) {
    ost_mutex_lock(&set->mutex);
    OST_ASSERT((slot->state & (FILE_AIO_FREE | FILE_AIO_PENDING)) == 0);
    slot->state |= FILE_AIO_PENDING;
    slot_append(&set->pend_head, &set->pend_tail, slot);
    // Changed atomically even under the mutex, because file_aio_cleanup reads the counter without
    // taking it.
    ost_atomic_inc(&set->pend_cnt);
    ost_mutex_unlock(&set->mutex);
    return 0;
}

int file_release_aio(file_aio_cb_t *set, file_aio_t *slot) {
    ost_mutex_lock(&set->mutex);
    OST_ASSERT((slot->state & (FILE_AIO_FREE | FILE_AIO_PENDING)) == 0);
    slot->state |= FILE_AIO_FREE;
    slot->f = nullptr;
    slot_append(&set->free_head, &set->free_tail, slot);
    int n = ++set->aio_free_cnt;
    ost_mutex_unlock(&set->mutex);
    return n;
}

long file_aio_submit(file_aio_cb_t *set, file_aio_t *slot, int type, void *buf, dmoff_t off,
                     size_t size) {
    OST_ASSERT(set != nullptr && slot != nullptr && slot->f != nullptr);
    char eb[128];
    int op = type & ~(FILE_IO_ANON | FILE_IO_SYNC);
    if (op != FILE_IO_WRITE && op != FILE_IO_READ) {
        FLOG("%s: unknown type[%0x]\n", __func__, type);
        return FILE_ERR_IO;
    }
    file_aio_setup(slot, type, buf, off, size);
    if (type & FILE_IO_SYNC) set->stats.sync_submits++;
    else set->stats.async_submits++;
    file_t *f = slot->f;
    // Counted before the request starts, so that file_aio_sync on another thread cannot see zero
    // while the request is already running. A failed start takes the count back.
    ost_atomic_inc(&f->aio_pend_cnt);
    int r = op == FILE_IO_WRITE ? aio_write64(&slot->cb) : aio_read64(&slot->cb);
    if (r != 0) {
        int err = errno;
        FLOG(op == FILE_IO_WRITE ? "%s: aio_write(%s) failed - %s\n"
                                 : "%s: aio_read(%s) failed - %s\n",
             __func__, f->path, err_text(err, eb, sizeof eb));
        // The slot is on neither list now and still belongs to the caller, who has to release it
        // or submit it again.
        ost_atomic_dec(&f->aio_pend_cnt);
        set->stats.failures++;
        return FILE_ERR_IO;
    }
    if (!(type & FILE_IO_SYNC)) return file_pend_aio(set, slot);
    // Synchronous: this caller waits for its own request and completes it,
    // so the slot is free again on return.
    const struct aiocb64 *list[1] = {&slot->cb};
    while (aio_error64(&slot->cb) == EINPROGRESS) {
        set->stats.suspends++;
        if (aio_suspend64(list, 1, nullptr) != 0 && errno != EINTR && errno != EAGAIN) break;
    }
    int err = aio_error64(&slot->cb);
    long res = aio_return64(&slot->cb);
    ost_atomic_dec(&f->aio_pend_cnt);
    // The callback runs before the release, while the slot still names its file. The result has
    // already been collected by aio_return64 here, whereas file_aio_wait_done calls back without
    // collecting it.
    set->io_is_done(set, slot, err);
    set->stats.completions++;
    if (err != 0) slot_failed(set, slot, err);
    file_release_aio(set, slot);
    if (err != 0) return err == ENOSPC ? FILE_ERR_NOSPC : FILE_ERR_AIO;
    return res;
}

int file_aio_wait_done(file_aio_cb_t *set, int max) {
    OST_ASSERT(set != nullptr);
    if (max <= 0) return 0;
    file_aio_t **batch = (file_aio_t **)calloc((size_t)max, sizeof *batch);
    const struct aiocb64 **list = (const struct aiocb64 **)calloc((size_t)max, sizeof *list);
    if (batch == nullptr || list == nullptr) {
        free(batch);
        free(list);
        return 0;
    }
    int n = 0;
    bool any_done = false;
    ost_mutex_lock(&set->mutex);
    // Requests leave the pending list under the mutex, so two threads waiting at once never handle
    // the same one.
    while (n < max && set->pend_head != nullptr) {
        file_aio_t *s = set->pend_head;
        OST_ASSERT((s->state & FILE_AIO_PENDING) && !(s->state & FILE_AIO_FREE));
        slot_unlink(&set->pend_head, &set->pend_tail, s);
        s->state &= ~FILE_AIO_PENDING;
        ost_atomic_dec(&set->pend_cnt);
        if (aio_error64(&s->cb) != EINPROGRESS) any_done = true;
        list[n] = &s->cb;
        batch[n++] = s;
    }
    if (n == 0) set->stats.empty_waits++;
    // Released before sleeping and before the callbacks, since file_pend_aio and file_release_aio
    // lock the mutex themselves.
    ost_mutex_unlock(&set->mutex);
    int done = 0;
    if (n > 0) {
        // One finished request is enough to skip the sleep. Otherwise aio_suspend64 returns when
        // at least one ends, so the loop below may still meet running ones.
        if (!any_done) {
            set->stats.suspends++;
            while (aio_suspend64(list, n, nullptr) != 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                char eb[128];
                FLOG("%s: aio_suspend failed - %s\n", __func__, err_text(0, eb, sizeof eb));
                break;
            }
        }
        for (int i = 0; i < n; ++i) {
            file_aio_t *s = batch[i];
            int err = aio_error64(&s->cb);
            if (err == EINPROGRESS) {
                // Back to the tail of the list, with the file's counter untouched. If two of three
                // requests have ended, the third returns here and the result is 2.
                file_pend_aio(set, s);
                continue;
            }
            OST_ASSERT_MSG(s->f != nullptr, "aiop->f");
            // Swapping 0 for 0 changes nothing and serves as an atomic read of the counter.
            OST_ASSERT_MSG(ost_atomic_cas(&s->f->aio_pend_cnt, 0, 0) != 0, "aiop->f->aio_pend_cnt");
            ost_atomic_dec(&s->f->aio_pend_cnt);
            set->io_is_done(set, s, err);
            if (err != 0) slot_failed(set, s, err);
            // Comes after slot_failed, which still needs s->f; the release clears it.
            file_release_aio(set, s);
            set->stats.completions++;
            ++done;
        }
    }
    free(batch);
    free(list);
    return done;
}

long file_iodone(file_aio_cb_t *set, file_aio_t *slot) {
    OST_ASSERT(set != nullptr && slot != nullptr);
    while (aio_error64(&slot->cb) == EINPROGRESS) file_aio_wait_done(set, set->aio_cnt);
    return aio_return64(&slot->cb);
}

// Waits until no request of this file is left, finishing those of other files in the set on the
// way. It returns 0 even if some failed, so check f->error. Flushing to disk is left to
// file_io_sync.
int file_aio_sync(file_aio_cb_t *set, file_t *f) {
    OST_ASSERT(set != nullptr && f != nullptr);
    while (ost_atomic_cas(&f->aio_pend_cnt, 0, 0) != 0) file_aio_wait_done(set, set->aio_cnt);
    return 0;
}

int file_aio_cleanup(file_aio_cb_t *set) {
    OST_ASSERT(set != nullptr);
    while (ost_atomic_cas(&set->pend_cnt, 0, 0) != 0) file_aio_wait_done(set, set->aio_cnt);
    // A slot that was taken but neither submitted nor released trips this check. No other thread
    // may use the set any more, as its mutex and memory go next.
    OST_ASSERT_MSG(set->aio_free_cnt == set->aio_cnt, "cb->aio_free_cnt == cb->aio_cnt");
    ost_mutex_destroy(&set->mutex);
    free(set->slots);
    free(set);
    return 0;
}
