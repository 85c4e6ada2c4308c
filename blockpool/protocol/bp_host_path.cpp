// Server-host paths: the open beneath a directory and the path policy of
// the server's file transactions (see the header for the invariants).
#include "blockpool/protocol/bp_host_path.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "blockpool/core/bp_error.h"
#include "blockpool/protocol/bp_credential.h"
#include "common/containers/file.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_error_stack_ptr.h"
#include "common/runtime/rope.h"

namespace {

// Process-wide switch read by each bp_host_path_open_beneath; atomic because opens may run on
// other threads than the one that sets it.
std::atomic<bool> g_force_walk{false};

// Splits at slashes and drops empty and "." parts: "sub//./g" gives "sub" and "g". A ".." is kept
// for the callers to refuse. The parts are views into path and must not outlive its text.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(at, end - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    return parts;
}

// Compares whole components, so a name such as "a..b" passes while "a/../b" does not.
bool has_parent_component(std::string_view path) {
    for (std::string_view part : components(path))
        if (part == "..") return true;
    return false;
}

// close may overwrite errno, so the caller's value comes in as number and is put back last.
// Returns -1 so that a failing caller can return it directly.
int close_keeping_errno(int fd, int number) {
    close(fd);
    errno = number;
    return -1;
}

// The walk for kernels without openat2: every component opened without
// following a symbolic link, each directory only as a path.
int walk_beneath(int dir_fd, const char *relative, int flags, mode_t mode) {
    // openat ignores its directory for an absolute path, and components would drop the leading
    // slash unnoticed, so this has to be refused before the split.
    if (relative[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    const std::vector<std::string_view> parts = components(relative);
    // "" and "." both end up here, as neither leaves a component to open.
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Looks at every part before opening the first, so a ".." is EXDEV even when an earlier
    // directory does not exist.
    for (std::string_view part : parts) {
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
    }
    int current = dir_fd;
    // current is first the caller's dir_fd, which stays open, and later a descriptor owned by this
    // walk; only the latter is closed.
    auto release = [&] {
        if (current != dir_fd) close(current);
    };
    // Stops before the last component: for "a/b/c" the loop opens a and b, and c is opened below
    // with the caller's flags.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        int next;
        do next = openat(current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        if (next < 0) {
            int number = errno;
            release();
            errno = number;
            return -1;
        }
        // With O_PATH and O_NOFOLLOW a symbolic link opens successfully as the link itself, so the
        // kind has to be asked of the descriptor.
        struct stat st;
        int number = 0;
        if (fstat(next, &st) != 0)
            number = errno;
        else if (S_ISLNK(st.st_mode))
            number = ELOOP;
        else if (!S_ISDIR(st.st_mode))
            number = ENOTDIR;
        // The parent is needed until next is open. From here on one descriptor is held, and it is
        // either closed with the error or becomes current.
        release();
        if (number != 0) return close_keeping_errno(next, number);
        current = next;
    }
    const std::string last(parts.back());
    int fd;
    do fd = openat(current, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    // Saved before release, whose close may change errno.
    int number = errno;
    release();
    if (fd < 0) {
        errno = number;
        return -1;
    }
    if ((flags & O_PATH) != 0) {
        // O_PATH with O_NOFOLLOW hands back the link itself.
        struct stat st;
        if (fstat(fd, &st) != 0) return close_keeping_errno(fd, errno);
        if (S_ISLNK(st.st_mode)) return close_keeping_errno(fd, ELOOP);
    }
    return fd;
}

// The view need not end in a NUL, hence the copy. %s stops at the first NUL, so a path "f", NUL,
// "x" is shown as "f".
ml_error_stack *not_allowed(std::string_view path) {
    const std::string shown(path);
    return ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The path \"%s\" is not allowed.", shown.c_str());
}

// Turns an errno into the peer's error: leaving the directory or meeting a link reads as a refused
// path, anything else as a file error with the system's text.
ml_error_stack *open_failure(std::string_view path, int number) {
    if (number == EXDEV || number == ELOOP) return not_allowed(path);
    const std::string shown(path);
    return ml_error_stack_create(BP_ERROR_FILE_IO, "Unable to open file \"%s\": %s.", shown.c_str(),
                                 strerror(number));
}

// Judges the mode of a descriptor already held. Directories, devices and links fall through to
// false even when non-regular files are allowed.
bool kind_allowed(mode_t mode, bool non_regular_allowed) {
    if (S_ISREG(mode)) return true;
    return non_regular_allowed && (S_ISFIFO(mode) || S_ISSOCK(mode));
}

// Opens for access the object the path descriptor probe holds, through
// the descriptor (never by name): a socket is connected, a FIFO opened
// without waiting for its other end. -1 with errno on failure.
int open_through(int probe, const struct stat &st, const bp_host_path_access_t *access) {
    // The prefix has 14 characters and an int at most 11, so 64 bytes hold it with its NUL, and so
    // does sun_path.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", probe);
    if (S_ISSOCK(st.st_mode)) {
        // A socket cannot be opened with open, so it is connected; the result carries data both
        // ways whatever access asks for.
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, link, strlen(link) + 1);
        int rc;
        do rc = connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return close_keeping_errno(s, errno);
        return s;
    }
    int flags = (access->write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
    // Without this, opening a FIFO would block until the other end is opened. With it, reading
    // opens at once and writing without a reader fails with ENXIO.
    if (S_ISFIFO(st.st_mode)) flags |= O_NONBLOCK;
    if (S_ISREG(st.st_mode) && access->direct) flags |= O_DIRECT;
    int fd;
    do fd = open(link, flags);
    while (fd < 0 && errno == EINTR);
    // EINVAL is how a file system without direct I/O answers O_DIRECT, so the open is repeated
    // once without it.
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT) != 0) {
        flags &= ~O_DIRECT;
        do fd = open(link, flags);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    struct stat now;
    if (fstat(fd, &now) != 0) return close_keeping_errno(fd, errno);
    // The kind was checked on probe, so the descriptor opened must be the same inode on the same
    // device; otherwise that check would say nothing about it. EXDEV makes it a refused path.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return close_keeping_errno(fd, EXDEV);
    // O_NONBLOCK was wanted for the open alone; later reads and writes are to wait as usual.
    if ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return close_keeping_errno(fd, errno);
    return fd;
}

// Passes fd to a file handle. On failure fd is closed here, so callers do not touch it again in
// either case.
ml_error_stack *adopt(int fd, std::string_view shown, ml_file_handle **out) {
    const std::string name(shown);
    ml_error_stack *e = file_adopt_descriptor(fd, name.c_str(), out);
    if (e != nullptr) close(fd);
    return e;
}

// relative (within the root) opened as asked; shown names it in messages.
ml_error_stack *open_confined(const bp_host_path_policy_t *policy, std::string_view shown,
                              const std::string &relative, const bp_host_path_access_t *access,
                              ml_file_handle **out) {
    // Links in the root's own path are followed here; the ban on links covers what lies beneath
    // it.
    int dir;
    do dir = open(policy->root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0)
        return ml_error_stack_create(BP_ERROR_FILE_IO, "Unable to open directory \"%s\": %s.", policy->root,
                                     strerror(errno));
    ml_error_stack *e = nullptr;
    // A file created or removed by someone else between the steps sends
    // the open round again; a few rounds are plenty.
    for (int round = 0; round < 8 && e == nullptr && *out == nullptr; ++round) {
        int probe = bp_host_path_open_beneath(dir, relative.c_str(), O_PATH, 0);
        if (probe < 0 && errno == ENOENT && access->write) {
            // O_EXCL means that this open either makes a new file or fails with EEXIST. An object
            // already there is thus never opened for writing before its kind has been checked
            // through a probe.
            int flags = O_WRONLY | O_CREAT | O_EXCL | (access->direct ? O_DIRECT : 0);
            // When a parent directory is missing this fails with ENOENT as well, which ends the
            // loop as a file error.
            int fd = bp_host_path_open_beneath(dir, relative.c_str(), flags, 0666);
            if (fd < 0 && errno == EINVAL && access->direct)  // no direct I/O on this file system
                fd = bp_host_path_open_beneath(dir, relative.c_str(), flags & ~O_DIRECT, 0666);
            if (fd >= 0) {
                e = adopt(fd, shown, out);
            } else if (errno != EEXIST) {
                e = open_failure(shown, errno);
            }
            continue;  // created, failed, or there now: open it as found
        }
        if (probe < 0) {
            e = open_failure(shown, errno);
            break;
        }
        struct stat st;
        if (fstat(probe, &st) != 0) {
            e = open_failure(shown, errno);
        } else if (!kind_allowed(st.st_mode, policy->non_regular_allowed)) {
            e = not_allowed(shown);
        } else {
            int fd = open_through(probe, st, access);
            if (fd >= 0)
                e = adopt(fd, shown, out);
            else if (errno != ENOENT)
                e = open_failure(shown, errno);
        }
        // Closed only now because open_through reaches the object through this descriptor's entry
        // in /proc/self/fd.
        close(probe);
    }
    close(dir);
    // Eight rounds went by without a handle or an error, because the file kept appearing and
    // vanishing.
    if (e == nullptr && *out == nullptr) e = open_failure(shown, EAGAIN);
    return e;
}

ml_error_stack *no_root() {
    return ml_error_stack_create(BP_ERROR_UNSUPPORTED, "No directory is configured for server-host files.");
}

}  // namespace

void bp_host_path_force_walk(bool on) { g_force_walk = on; }

int bp_host_path_open_beneath(int dir_fd, const char *relative, int flags, mode_t mode) {
    if (!g_force_walk.load()) {
        struct open_how how;
        // The kernel refuses set bytes in fields it does not know, so the whole structure is
        // cleared first.
        memset(&how, 0, sizeof how);
        how.flags = uint64_t(flags | O_CLOEXEC);
        // Unlike openat, openat2 fails with EINVAL when a mode is given without O_CREAT.
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        // EAGAIN: a rename or mount raced the lookup; it is safe to repeat.
        int rounds = 0;
        // EINTR repeats without limit, EAGAIN for at most 16 attempts in all, after which it is
        // returned.
        do fd = syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
        while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++rounds < 16)));
        // Only a missing system call leads to the walk. A refusal such as EXDEV is final and is
        // not tried again the other way.
        if (fd >= 0 || errno != ENOSYS) return int(fd);
    }
    return walk_beneath(dir_fd, relative, flags, mode);
}

ml_error_stack *bp_host_path_open(const bp_host_path_policy_t *policy, const char *path, size_t length,
                                  const bp_host_path_access_t *access, ml_file_handle **out) {
    *out = nullptr;
    if (policy->root == nullptr) return no_root();
    const std::string_view p(path, length);
    const std::string_view root(policy->root);
    // The root's final "/" keeps siblings out: with root "/srv/bp/", "/srv/bpx/f" does not match.
    // The size test refuses the root itself, and the empty tests come before p[0] and root.back(),
    // which need a character.
    if (p.find('\0') != std::string_view::npos || p.empty() || p[0] != '/' || has_parent_component(p) ||
        root.empty() || root.back() != '/' || p.size() <= root.size() || p.substr(0, root.size()) != root)
        return not_allowed(p);
    // "/srv/bp/a/f" goes on as "a/f". A doubled slash after the root leaves "/f", which is
    // absolute and so refused by the open.
    return open_confined(policy, p, std::string(p.substr(root.size())), access, out);
}

ml_error_stack *bp_host_path_open_relative(const bp_host_path_policy_t *policy, const char *path,
                                           size_t length, const bp_host_path_access_t *access,
                                           ml_file_handle **out) {
    *out = nullptr;
    if (policy->root == nullptr) return no_root();
    const std::string_view p(path, length);
    // The last test refuses paths such as "." or "./", which name the root itself.
    if (p.empty() || p[0] == '/' || p.find('\0') != std::string_view::npos || has_parent_component(p) ||
        components(p).empty())
        return not_allowed(p);
    return open_confined(policy, p, std::string(p), access, out);
}

ml_error_stack *bp_host_path_read(const bp_host_path_policy_t *policy, const char *path, size_t length,
                                  uint64_t limit, rope *content) {
    // Emptied first, so that after any error the caller finds no bytes in it.
    rope_set_bytes(content, "", 0);
    bp_host_path_access_t access;
    ml_file_handle *f = nullptr;
    ml_error_stack *e = bp_host_path_open(policy, path, length, &access, &f);
    if (e != nullptr) return e;
    // The descriptor still belongs to f and is closed with it.
    const int fd = file_get_descriptor(f);
    // Room for the whole limit at once: a growing string would leave
    // copies of a key's bytes behind in freed memory.
    std::string bytes;
    bytes.reserve(size_t(limit));
    char buffer[16384];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e = ml_error_stack_create_os_error(errno, "Error reading file \"%s\".", std::string(path, length).c_str());
            // Replaces the code that came with the errno, so that a read failure has the same code
            // as a failure to open.
            ml_error_stack_set_code(e, BP_ERROR_FILE_IO);
            break;
        }
        if (n == 0) break;
        // Checked before the append, so bytes never outgrows its reservation. The limit itself is
        // allowed: with 1 MiB, 64 full buffers pass and one byte more is refused.
        if (bytes.size() + uint64_t(n) > limit) {
            e = ml_error_stack_create(BP_ERROR_INVALID_ARGUMENT, "The file \"%s\" is larger than %llu bytes.",
                                      std::string(path, length).c_str(), static_cast<unsigned long long>(limit));
            break;
        }
        bytes.append(buffer, size_t(n));
    }
    ml::ErrorStackPtr(file_close(f));
    if (e == nullptr) rope_set_bytes(content, bytes.data(), bytes.size());
    // Both copies may hold a private key. explicit_bzero is used because a plain memset of memory
    // about to be released may be optimised away; it has to follow the hand-over to content.
    explicit_bzero(bytes.data(), bytes.size());
    explicit_bzero(buffer, sizeof buffer);
    return e;
}

ml_error_stack *bp_host_path_tls_credential(const bp_host_path_policy_t *policy, const char *list,
                                            bp_credential_t **out) {
    // Reader called for a file of the list; context carries the policy, whose const is taken off
    // below only to fit the void pointer and is put back here.
    auto read = [](void *context, const char *name, rope *content) {
        return bp_host_path_read(static_cast<const bp_host_path_policy_t *>(context), name, strlen(name),
                                 BP_HOST_PATH_CREDENTIAL_FILE_MAX, content);
    };
    return bp_credential_create_from_file_list_read(BP_SECURITY_METHOD_TLS_SHA256_AES256, BP_CREDENTIAL_FORMAT_FILES,
                                                    list, read, const_cast<bp_host_path_policy_t *>(policy), out);
}
