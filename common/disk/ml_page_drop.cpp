// Dropping the cached pages of a store's files: a walk of its folder by
// descriptors (openat, no link followed below the folder), one
// posix_fadvise(POSIX_FADV_DONTNEED) per regular file. See ml_page_drop.h.
//
// Process-wide state: the test observer (an atomic pointer); no lock.
#include "common/disk/ml_page_drop.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/runtime/ml_error_stack.h"

namespace {

std::atomic<ml_page_drop_observer> g_observer{nullptr};

struct Walk {
    std::string keep;  // a file passed over, relative to the folder ("" none)
    uint64_t files = 0;
    ml_error_stack *first = nullptr;
};

// The first failure is kept; the walk goes on.
void failed(Walk *w, int number, const char *call, const std::string &path) {
    if (w->first == nullptr)
        w->first = ml_error_stack_create_os_error(number, "Error %s \"%s\" to drop its cached pages.", call,
                                                  path.c_str());
}

// A name's kind, without following it: DT_DIR, DT_REG or anything else;
// DT_UNKNOWN when it is gone.
unsigned char kind_of(int dir, const char *name, unsigned char hint, Walk *w, const std::string &path) {
    if (hint != DT_UNKNOWN) return hint;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) failed(w, errno, "looking at", path);
        return DT_UNKNOWN;
    }
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_LNK;  // any other kind: left alone
}

void drop_file(int dir, const char *name, Walk *w, const std::string &path) {
    // Not followed should it have become a link; a pipe that took its
    // name does not block the open.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ELOOP) failed(w, errno, "opening", path);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        failed(w, errno, "looking at", path);
    } else if (S_ISREG(st.st_mode)) {
        const int r = ml_page_drop_fd(fd);
        if (r != 0)
            failed(w, r, "dropping the pages of", path);
        else
            w->files++;
    }
    close(fd);
}

// Walks the folder open at dir (taken over: closed here), at relative
// (from the walk's folder: "" for itself).
void walk(int dir, const std::string &path, const std::string &relative, Walk *w) {
    DIR *d = fdopendir(dir);
    if (d == nullptr) {
        failed(w, errno, "reading the folder", path);
        close(dir);
        return;
    }
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr) {
            if (errno != 0) failed(w, errno, "reading the folder", path);
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        const std::string child_relative = relative.empty() ? name : relative + "/" + name;
        if (child_relative == w->keep) continue;
        const unsigned char kind = kind_of(dirfd(d), e->d_name, e->d_type, w, child);
        if (kind == DT_REG) {
            drop_file(dirfd(d), e->d_name, w, child);
        } else if (kind == DT_DIR) {
            const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                walk(sub, child, child_relative, w);
            else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
                failed(w, errno, "opening the folder", child);
        }
    }
    closedir(d);
}

}  // namespace

int ml_page_drop_fd(int fd) { return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

ml_error_stack *ml_page_drop_folder(const char *folder, uint64_t *files, const char *keep) {
    Walk w;
    if (keep != nullptr) w.keep = keep;
    std::string path = folder != nullptr ? folder : "";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int dir = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        failed(&w, path.empty() ? ENOENT : errno, "opening the folder", path);
    else
        walk(dir, path, "", &w);
    if (files != nullptr) *files = w.files;
    if (ml_page_drop_observer fn = g_observer.load()) fn(path.c_str(), w.files);
    return w.first;
}

void ml_page_drop_set_observer(ml_page_drop_observer fn) { g_observer.store(fn); }
