// Test support: the one place tests make their scratch files and folders.
// Everything goes under $TMPDIR (/tmp when it is unset or empty), so that a
// run given a directory of its own leaves nothing elsewhere; a folder that
// holds a Unix socket falls back to /tmp only when a long TMPDIR would not
// leave the socket's path its 108 bytes. A Dir or File removes what it made
// when it goes, also when its test fails part-way (an ASSERT returns, the
// fixture is torn down); a helper that hands out only a folder's name takes
// make_dir_removed_at_exit, whose folders go when the test program ends.
// Only the process that made a folder removes it, so a forked child never
// takes its parent's folder away. A folder left read-only by a test is made
// writable again before removal.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace test_tmp {

// $TMPDIR without trailing '/', else "/tmp".
inline std::string base() {
    const char *t = getenv("TMPDIR");
    std::string b = t != nullptr && *t != '\0' ? t : "/tmp";
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    return b;
}

// Removes path and everything below it, making folders writable first; an
// absent path is no fault.
inline void remove_tree(const std::string &path) {
    if (path.empty()) return;
    std::error_code ec;
    namespace fs = std::filesystem;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        chmod(path.c_str(), 0700);
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path, ec);
}

// A new folder base()/<prefix>XXXXXX; "" (and a test failure) when it
// cannot be made. The caller removes it; prefer Dir. With socket_room, the
// longest path below the folder that a Unix socket is bound at: under /tmp
// instead when a TMPDIR that long would not leave it the 108 bytes of a
// socket address.
inline std::string make_dir(const std::string &prefix, size_t socket_room = 0) {
    std::string b = base();
    if (socket_room != 0 && b.size() + 1 + prefix.size() + 6 + 1 + socket_room >= sizeof(sockaddr_un{}.sun_path))
        b = "/tmp";
    std::string t = b + "/" + prefix + "XXXXXX";
    if (mkdtemp(t.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder " << t << ": " << strerror(errno);
        return "";
    }
    return t;
}

// make_dir(prefix, socket_room), removed with all in it when the process
// that made it ends by exit (a gtest run's end too, whatever failed): for
// helpers whose callers keep the folder's name only.
inline std::string make_dir_removed_at_exit(const std::string &prefix, size_t socket_room = 0) {
    struct Made {
        std::mutex mutex;
        std::vector<std::pair<pid_t, std::string>> dirs;
    };
    static Made *made = [] {
        auto *m = new Made;  // kept to the end of the process: atexit reads it
        atexit([] {
            std::lock_guard<std::mutex> hold(made->mutex);
            for (const auto &[pid, dir] : made->dirs)
                if (pid == getpid()) remove_tree(dir);
        });
        return m;
    }();
    std::string dir = make_dir(prefix, socket_room);
    if (!dir.empty()) {
        std::lock_guard<std::mutex> hold(made->mutex);
        made->dirs.emplace_back(getpid(), dir);
    }
    return dir;
}

// A folder of its own under base(), removed with all in it when the Dir goes.
// It stands where a folder's name is wanted: as a C string, or path().
class Dir {
public:
    explicit Dir(const std::string &prefix, size_t socket_room = 0)
        : path_(make_dir(prefix, socket_room)), owner_(getpid()) {}
    ~Dir() {
        if (getpid() == owner_) remove_tree(path_);
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    operator const char *() const { return path_.c_str(); }
    // path()/name.
    std::string at(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    pid_t owner_;
};

// Names joined as with the folder's name as a string.
inline std::string operator+(const std::string &a, const Dir &d) { return a + d.path(); }
inline std::string operator+(const char *a, const Dir &d) { return a + d.path(); }
inline std::string operator+(const Dir &d, const std::string &b) { return d.path() + b; }
inline std::string operator+(const Dir &d, const char *b) { return d.path() + b; }

// A new empty file base()/<prefix>XXXXXX, closed, removed when the File goes.
class File {
public:
    explicit File(const std::string &prefix) : path_(base() + "/" + prefix + "XXXXXX"), owner_(getpid()) {
        int fd = mkstemp(path_.data());
        if (fd < 0) {
            ADD_FAILURE() << "cannot make a file " << path_ << ": " << strerror(errno);
            path_.clear();
            return;
        }
        close(fd);
    }
    ~File() {
        if (getpid() == owner_ && !path_.empty()) unlink(path_.c_str());
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    const std::string &path() const { return path_; }
    const char *c_str() const { return path_.c_str(); }
    operator const char *() const { return path_.c_str(); }

private:
    std::string path_;
    pid_t owner_;
};

// Removes, when it goes, a tree a test made elsewhere (a folder that must
// lie on another file system than base()).
class Removal {
public:
    explicit Removal(std::string path) : path_(std::move(path)), owner_(getpid()) {}
    ~Removal() {
        if (getpid() == owner_) remove_tree(path_);
    }
    Removal(const Removal &) = delete;
    Removal &operator=(const Removal &) = delete;

private:
    std::string path_;
    pid_t owner_;
};

}  // namespace test_tmp
