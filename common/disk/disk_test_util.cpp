// Test support for the on-disk structures.
#include "common/disk/disk_test_util.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <vector>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"

#include "common/runtime/ml_error_stack.h"
#include "common/runtime/test_tmp.h"

namespace disk_test {

// Tries the places in order and falls back twice: a request for memory that finds no tmpfs goes on
// to the disk places, and when none of those will do, the last line takes a folder from test_tmp
// whatever its file system. owner is noted first because a forked child inherits a copy of this
// object.
TempDir::TempDir(bool memory) : owner(getpid()) {
    // The first place of the kind asked for where a folder can be made.
    auto make_in = [&](const std::vector<std::string> &bases, bool tmpfs) {
        for (const std::string &b : bases) {
            struct statfs fs;
            // An unset CORVANE_DISK_TMP arrives here as an empty name and is passed over, as is a
            // place statfs cannot read or one of the other kind.
            if (b.empty() || statfs(b.c_str(), &fs) != 0 || (fs.f_type == 0x01021994 /* tmpfs */) != tmpfs) continue;
            std::string t = b + "/ml_disk_XXXXXX";
            // mkdtemp fills in the X's within t itself, so t then holds the name of the folder
            // made. When it fails, the next place is tried.
            if (mkdtemp(t.data()) != nullptr) {
                dir = t;
                return true;
            }
        }
        return false;
    };
    const char *place = getenv("CORVANE_DISK_TMP");
    if (memory && make_in({test_tmp::base(), "/dev/shm"}, true)) return;
    if (make_in({place != nullptr ? place : "", test_tmp::base(), "/var/tmp"}, false)) return;
    dir = test_tmp::make_dir("ml_disk_");
}

TempDir::~TempDir() {
    // A forked child that runs this destructor must leave the folder alone, since the parent still
    // uses it.
    if (getpid() == owner) test_tmp::remove_tree(dir);
}

namespace {

// Once per thread: a private mount namespace, its mounts not shared back
// with the system's. "" when had, else why not.
const std::string &private_mounts() {
    // unshare acts on the calling thread alone, hence one result per thread. A failure is kept as
    // well: later calls on the thread return the same reason without trying again.
    static thread_local std::string unshared = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        // A new namespace starts with the propagation settings of the old one. Where "/" is
        // shared, a mount made here would show up in the system's namespace too, so the whole tree
        // is made private first.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making the mounts private: ") + strerror(errno);
        return std::string();
    }();
    return unshared;
}

}  // namespace

SmallTmpfs::SmallTmpfs(uint64_t bytes) {
    const std::string &unshared = private_mounts();
    if (!unshared.empty()) {
        why_not = "no mount namespace of its own (" + unshared + ")";
        return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", base.dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not = "mount -t tmpfs -o " + options + " " + base.dir + ": " + strerror(errno);
        return;
    }
    // Set last, once the mount holds: a non-empty dir is what callers and the destructor take to
    // mean "mounted".
    dir = base.dir;
}

SmallTmpfs::~SmallTmpfs() {
    // Runs before the member base is destroyed, so the folder is no longer covered by the tmpfs
    // when base removes it. The lazy detach works even with files still open there.
    if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
}

// The image goes to tmpfs when there is one; tests see the ext4 mounted from it. Each step that
// fails sets why_not and returns with dir empty, and the destructor undoes just what dir and loop
// say was reached.
SmallExt4::SmallExt4(uint64_t bytes) : base(true) {
    if (geteuid() != 0) {
        why_not = "not root";
        return;
    }
    const std::string &unshared = private_mounts();
    if (!unshared.empty()) {
        why_not = "no mount namespace of its own (" + unshared + ")";
        return;
    }
    const std::string image = base.path("image"), point = base.path("mnt");
    {
        const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate gives the image its size without writing data, so it takes up room only as
        // blocks are written.
        const bool sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0;
        if (fd >= 0) close(fd);
        if (!sized) {
            why_not = "making the image " + image + ": " + strerror(errno);
            return;
        }
    }
    // -F lets mkfs work on a plain file instead of a block device. With lazy initialisation off,
    // the kernel has no inode tables left to zero in the background after the mount.
    const std::string mkfs = "mkfs.ext4 -q -F -b 4096 -m 0 -E lazy_itable_init=0,lazy_journal_init=0 " + image +
                             " >/dev/null 2>&1";
    if (system(mkfs.c_str()) != 0) {
        why_not = "mkfs.ext4 failed or is missing";
        return;
    }
    if (mkdir(point.c_str(), 0700) != 0) {
        why_not = "mkdir " + point + ": " + strerror(errno);
        return;
    }
    // A free loop device bound to the image, detached on the last close
    // after the unmount. Others may take the device found free first: a
    // few tries.
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why_not = std::string("no loop devices (/dev/loop-control: ") + strerror(errno) + ")";
        return;
    }
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    // A backing file that could not be opened skips the loop, and the loop < 0 check below reports
    // it. LOOP_CTL_GET_FREE only names a device and does not reserve it, so a failed open or
    // LOOP_SET_FD asks for another, up to 16 times.
    for (int attempt = 0; attempt < 16 && backing >= 0 && loop < 0; attempt++) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) break;
        device = "/dev/loop" + std::to_string(n);
        const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        if (ioctl(fd, LOOP_SET_FD, backing) != 0) {
            close(fd);
            continue;
        }
        struct loop_info64 info;
        memset(&info, 0, sizeof info);
        // With autoclear the kernel unbinds the device at its last close, which also covers a
        // process that dies without running the destructor.
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
            // Without autoclear a close would leave the image bound to the device, so it is
            // unbound by hand before the next try.
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
            continue;
        }
        // Kept open until the destructor: with autoclear set, closing it before the mount would
        // unbind the image.
        loop = fd;
    }
    // Saved now because the closes below may change errno.
    const int why = errno;
    // The loop device holds its own reference to the image, so this descriptor is no longer
    // needed.
    if (backing >= 0) close(backing);
    close(control);
    if (loop < 0) {
        why_not = std::string("no free loop device (") + strerror(why) + ")";
        return;
    }
    if (mount(device.c_str(), point.c_str(), "ext4", MS_NOSUID | MS_NODEV, "") != 0) {
        why_not = "mount -t ext4 " + device + " " + point + ": " + strerror(errno);
        ioctl(loop, LOOP_CLR_FD, 0);
        close(loop);
        loop = -1;
        return;
    }
    dir = point;
}

SmallExt4::~SmallExt4() {
    // A plain unmount comes first, as it finishes before returning. If something still has the
    // file system in use, it is detached instead. The loop descriptor is closed afterwards, so
    // that the device can clear itself.
    if (!dir.empty() && umount2(dir.c_str(), 0) != 0) umount2(dir.c_str(), MNT_DETACH);
    if (loop >= 0) close(loop);
}

SmallFileSystem::SmallFileSystem(bool ext4, uint64_t tmpfs_bytes, uint64_t ext4_bytes) {
    if (ext4) {
        image = std::make_unique<SmallExt4>(ext4_bytes);
        // dir is a copy of the name; the mount itself lives as long as the image or tmpfs member
        // that made it.
        dir = image->dir;
        if (dir.empty()) why_not = "no ext4 image here: " + image->why_not;
    } else {
        tmpfs = std::make_unique<SmallTmpfs>(tmpfs_bytes);
        dir = tmpfs->dir;
        if (dir.empty()) why_not = "no small tmpfs here: " + tmpfs->why_not;
    }
}

uint64_t free_bytes(const std::string &path) {
    struct statvfs fs;
    if (statvfs(path.c_str(), &fs) != 0) return 0;
    // f_bfree includes blocks reserved for root, unlike f_bavail, and is counted in units of
    // f_frsize.
    return static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
}

uint64_t disk_bytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    // st_blocks counts 512-byte units whatever the block size, so holes are left out: a 1 MiB file
    // with a single 4 KiB block allocated has 8 units and gives 4096.
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

bool locked_by_this_process(const std::string &path) {
    // The probe needs another process. A process's own record locks never refuse it, and closing a
    // descriptor of the file here would drop the locks being asked about. A forked child does not
    // inherit them.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Zeroed, so l_start and l_len are 0: with SEEK_SET that covers the file from its start to
        // its end, however long it grows.
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        // Exit status 0 means the lock was refused because another process holds one. A file that
        // cannot be opened, a lock that is granted and other errors give 1, which reads as "not
        // locked".
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &l) != 0 && (errno == EAGAIN || errno == EACCES) ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

DirSnapshot::DirSnapshot(const std::string &live_dir) : live(live_dir) {
    std::filesystem::copy(live, saved.dir, std::filesystem::copy_options::recursive);
}

void DirSnapshot::restore() const {
    // Empties the folder but keeps the folder itself, so files created since the snapshot do not
    // survive into the next run.
    for (const auto &e : std::filesystem::directory_iterator(live)) std::filesystem::remove_all(e.path());
    std::filesystem::copy(saved.dir, live, std::filesystem::copy_options::recursive);
}

std::string take(ml_error_stack *e, int32_t *code) {
    // The code and text are read before the destroy below; e must not be used after this call.
    if (code != nullptr) *code = e == nullptr ? 0 : ml_error_stack_code(e);
    if (e == nullptr) return "";
    std::string t = ml_error_stack_text(e, 1);
    ml_error_stack_destroy(e);
    // An error with no text still has to differ from "", which EXPECT_OK and ASSERT_OK take as
    // success.
    return t.empty() ? "error" : t;
}

namespace {

// The state of the kill hook, set by kill_run in the child after the fork, so the parent's copies
// stay as they are. g_calls is atomic because hooked calls may come from several threads.
std::atomic<uint64_t> g_calls{0};
uint64_t g_at = 0;
bool g_tear = false;
int g_fd = -1;

// Records go to the parent as (tag, value, text length, text): 0 a report,
// 1 a tearable call, 2 the number of calls at the end, 3 a call's name.
// One write per record, so that records sent by the child's threads (the
// cluster queue's writers, say) never interleave: a pipe write of up to
// PIPE_BUF bytes is atomic.
void send(uint64_t tag, uint64_t value, const std::string &text = "") {
    uint64_t r[3] = {tag, value, text.size()};
    std::string record(reinterpret_cast<const char *>(r), sizeof r);
    // Text that would push the record past PIPE_BUF is cut. With a PIPE_BUF of 4096 and the
    // 24-byte header, 4072 bytes of text remain. The length is then corrected in the header, or
    // the parent would wait for bytes that were not sent.
    record += text.substr(0, PIPE_BUF - sizeof r);
    r[2] = record.size() - sizeof r;
    memcpy(record.data(), r, sizeof r);
    // A record that cannot be sent ends the child with status 120, so the parent sees a failed run
    // and not a shorter list.
    if (write(g_fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) _exit(120);
}

int hook(const char *operation, const char *path, uint64_t units) {
    // Counts from 1, which leaves g_at = 0 free to mean the listing run.
    uint64_t n = ++g_calls;
    if (g_at == 0) {
        send(3, n, std::string(operation) + " " + path);
        // A write of one unit has no first half to leave behind, so it is not listed as tearable.
        if (strcmp(operation, "write") == 0 && units >= 2) send(1, n);
        return ML_DISK_KILL_GO_ON;
    }
    if (n != g_at) return ML_DISK_KILL_GO_ON;
    return g_tear ? ML_DISK_KILL_TEAR : ML_DISK_KILL_NOW;
}

}  // namespace

// Forks, then collects the child's records until the pipe closes. If the pipe or the fork fails,
// the result keeps its defaults: not killed, exit_code -1. When `at` lies beyond the last call,
// the child ends by itself, with killed false and exit_code 0.
KillRun kill_run(uint64_t at, bool tear, const std::function<void(const Report &)> &work) {
    KillRun out;
    int p[2];
    if (pipe(p) != 0) return out;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        g_fd = p[1];
        g_calls = 0;
        g_at = at;
        g_tear = tear;
        ml_disk_set_kill_hook(hook);
        work([](uint64_t v) { send(0, v); });
        ml_disk_set_kill_hook(nullptr);
        if (at == 0) send(2, g_calls.load());
        // _exit skips the exit handlers and static destructors inherited from the parent, and
        // leaves objects such as its TempDirs alone.
        _exit(0);
    }
    // While the parent held the write end open, the read loop below would see no end of file after
    // the child's death and would hang.
    close(p[1]);
    auto read_all = [&](void *to, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = read(p[0], static_cast<char *>(to) + got, n - got);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    };
    uint64_t r[3];
    // The pipe is drained before waitpid: a child with more records than the pipe holds would
    // block in write while the parent waited for it to end. A record cut short by the end of the
    // pipe is dropped.
    while (read_all(r, sizeof r)) {
        std::string text(r[2], '\0');
        if (r[2] != 0 && !read_all(text.data(), r[2])) break;
        if (r[0] == 0) out.reports.push_back(r[1]);
        if (r[0] == 1) out.tearable.push_back(r[1]);
        if (r[0] == 2) out.calls = r[1];
        if (r[0] == 3) out.names.push_back(text);
    }
    close(p[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        // Death by another signal, a crash for instance, leaves killed false and exit_code -1, so
        // it is not taken for the planned kill.
        out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    }
    return out;
}

// Needs the result of a run with at = 0, since other runs leave calls and tearable empty. With
// calls = 3 and tearable = {2} the points are kill 1, kill 2, kill 3, tear 2.
std::vector<KillPoint> all_kill_points(const KillRun &full) {
    std::vector<KillPoint> points;
    for (uint64_t at = 1; at <= full.calls; at++) points.push_back({at, false});
    for (uint64_t at : full.tearable) points.push_back({at, true});
    return points;
}

namespace {

// This process's share of the points (all of them unless the kill loop
// runs in shares).
std::vector<KillPoint> share_of(const std::vector<KillPoint> &points) {
    const char *count = getenv("CORVANE_KILL_SHARDS");
    const char *index = getenv("CORVANE_KILL_SHARD_INDEX");
    const unsigned long n = count != nullptr ? strtoul(count, nullptr, 10) : 1;
    const unsigned long i = index != nullptr ? strtoul(index, nullptr, 10) : 0;
    if (n <= 1) return points;
    // A wrong index would select points that belong to no share or none at all, and the test would
    // pass for nothing, so it stops here.
    if (i >= n) {
        fprintf(stderr, "disk_test: kill shard %lu of %lu is not valid\n", i, n);
        abort();
    }
    std::vector<KillPoint> mine;
    // With 10 points, n = 4 and i = 1 this takes indices 1, 5 and 9.
    for (size_t p = i; p < points.size(); p += n) mine.push_back(points[p]);
    return mine;
}

}  // namespace

std::vector<KillPoint> kill_points(const KillRun &full) { return share_of(all_kill_points(full)); }

bool full_kill_loop() {
    const char *v = getenv("CORVANE_FULL_KILL_LOOP");
    return v != nullptr && *v != '\0' && strcmp(v, "0") != 0;
}

std::vector<KillPoint> sampled_kill_points(const KillRun &full, size_t share, bool tears) {
    std::vector<KillPoint> all;
    for (const KillPoint &k : all_kill_points(full))
        if (tears || !k.tear) all.push_back(k);
    // 100 points with share = 30 give a step of 3 and so 34 points. The inner max guards against
    // division by zero, the outer one against a step of 0 when there are fewer points than share.
    const size_t step = full_kill_loop() ? 1 : std::max<size_t>(1, all.size() / std::max<size_t>(1, share));
    std::vector<KillPoint> out;
    for (size_t p = 0; p < all.size(); p += step) out.push_back(all[p]);
    return share_of(out);
}

namespace {

// The hooks are plain functions with no argument for an owner, so they find the recording here.
// One recording can watch at a time.
CallRecording *g_recording = nullptr;

std::string read_whole(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string out;
    char b[65536];
    size_t n = 0;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
    return out;
}

std::string page_of(const std::string &file, uint64_t page) {
    // Pads with zeros, so that files of different sizes compare page by page: page 1 of a
    // 5000-byte file is its last 904 bytes and 3192 zeros, and a page past the end is all zeros.
    const uint64_t at = page * CallRecording::PAGE;
    std::string out = at < file.size() ? file.substr(at, CallRecording::PAGE) : std::string();
    out.resize(CallRecording::PAGE, '\0');
    return out;
}

// Reads the effect of the last write into the recording.
void observe(CallRecording *r) {
    // The hook runs before the call it announces, so a write's effect can only be read at the next
    // hooked call, mark or stop. Until then its path waits in pending_path.
    if (r->pending_path.empty()) return;
    const std::string path = r->pending_path;
    r->pending_path.clear();
    std::string &was = r->live[path];
    std::string now = read_whole(path);
    if (now == was) return;
    const size_t common = std::min(was.size(), now.size());
    size_t first = 0;
    while (first < common && was[first] == now[first]) first++;
    size_t last = std::max(was.size(), now.size());
    // Trimming the common tail makes sense only at equal sizes; otherwise the range runs to the
    // end of the longer version. Growing from 4096 to 12288 bytes gives first_page 1 and last_page
    // 2.
    if (was.size() == now.size())
        while (last > first && was[last - 1] == now[last - 1]) last--;
    CallRecording::Call c;
    c.path = path;
    c.first_page = first / CallRecording::PAGE;
    c.last_page = last == 0 ? 0 : (last - 1) / CallRecording::PAGE;
    // Pages inside the range that did not change are left out. An extension by zeros lists no page
    // at all, and resized alone records it.
    for (uint64_t p = c.first_page; p <= c.last_page && p * CallRecording::PAGE < std::max(was.size(), now.size()); p++)
        if (page_of(was, p) != page_of(now, p)) c.pages.push_back(p);
    c.resized = was.size() != now.size();
    c.after = now;
    was = std::move(now);
    r->calls.push_back(std::move(c));
}

// A failed sync reported by a file layer.
void record_failure(const char *path, const char *call, int) {
    if (g_recording != nullptr && strstr(call, "sync") != nullptr) g_recording->sync_failed(path);
}

int record_hook(const char *operation, const char *path, uint64_t) {
    CallRecording *r = g_recording;
    if (r == nullptr) return ML_DISK_KILL_GO_ON;
    // Reads the previous write first, so that it stands in calls before whatever this call adds.
    observe(r);
    const std::string p = path;
    // Follows only files present when the recording began, under the same spelling of the path;
    // calls on others are passed over.
    if (r->live.count(p) == 0) return ML_DISK_KILL_GO_ON;
    const std::string op = operation;
    if (op == "write" || op == "truncate") {
        r->pending_path = p;
    } else if (op == "sync") {
        CallRecording::Call c;
        // Noted before the sync runs and taken as successful until sync_failed marks it.
        c.sync = true;
        c.path = p;
        r->calls.push_back(std::move(c));
    } else {
        r->unsupported.push_back(op + " " + p);
    }
    return ML_DISK_KILL_GO_ON;
}

}  // namespace

CallRecording::CallRecording(const std::string &dir) {
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) initial[e.path().string()] = read_whole(e.path().string());
    live = initial;
    g_recording = this;
    ml_disk_set_kill_hook(record_hook);
    ml_fence_set_observer(record_failure);
}

CallRecording::~CallRecording() { stop(); }

uint64_t CallRecording::mark() {
    observe(this);
    return calls.size();
}

void CallRecording::stop() {
    // Makes a second stop harmless, and keeps an older recording from disarming the hooks of a
    // newer one.
    if (g_recording != this) return;
    observe(this);
    ml_disk_set_kill_hook(nullptr);
    ml_fence_set_observer(nullptr);
    g_recording = nullptr;
}

// Replays the first `count` calls into a state per file, lists the pages and sizes that could have
// reached the disk in more than one form, picks combinations of them and builds an image for each.
// The content in `initial` counts as synced.
std::vector<CallRecording::Image> CallRecording::cut_images(uint64_t count,
                                                            size_t every_combination) const {
    // Per file: the content as of its last sync, the versions written
    // since, the pages and size written since, and the pages a failed sync
    // dropped (clean in the page cache, never written back until written
    // again).
    struct FileState {
        std::string durable;
        // Points into calls, which this const method does not change.
        std::vector<const std::string *> versions;
        std::set<uint64_t> written, dropped;
        bool resized = false;
    };
    std::map<std::string, FileState> files;
    for (const auto &[path, content] : initial) files[path].durable = content;
    for (uint64_t i = 0; i < count && i < calls.size(); i++) {
        const Call &c = calls[i];
        FileState &f = files[c.path];
        if (c.sync && c.failed) {
            // The written pages move to dropped and the versions are forgotten, so durable stays
            // as it was and is what later cuts show.
            f.dropped.insert(f.written.begin(), f.written.end());
            f.written.clear();
            f.versions.clear();
            f.resized = false;
        } else if (c.sync) {
            if (!f.versions.empty()) {
                std::string now = *f.versions.back();
                // A size change lost to a failed sync does not come back with a later good one: if
                // a growth from 4096 to 8192 was dropped and page 0 then rewritten, the file stays
                // at 4096 here.
                now.resize(f.resized ? now.size() : f.durable.size(), '\0');
                // The last version still contains what a failed sync dropped, so those pages are
                // put back to their durable content. If page 0 went from A to B, its sync failed
                // and page 1 was then written and synced, page 0 remains A.
                for (uint64_t p : f.dropped) {
                    const uint64_t at = p * PAGE;
                    if (at < now.size())
                        now.replace(at, std::min<uint64_t>(PAGE, now.size() - at), page_of(f.durable, p), 0,
                                    std::min<uint64_t>(PAGE, now.size() - at));
                }
                f.durable = std::move(now);
            }
            f.versions.clear();
            f.written.clear();
            f.resized = false;
        } else {
            f.versions.push_back(&c.after);
            for (uint64_t p : c.pages) {
                f.written.insert(p);
                f.dropped.erase(p);
            }
            f.resized = f.resized || c.resized;
        }
    }
    // Each page written since the last sync that differs in a version: its
    // distinct contents, synced first. A file whose size changed since has
    // one more choice, its size (0 the
    // synced one, 1 the last one): the size is the file system's record,
    // written back apart from the pages (a page past the synced end is lost
    // with the synced size; a page within the last size that was never
    // written back reads as synced, or as zeros past the synced end).
    struct Page {
        std::string path;
        uint64_t index;
        std::vector<std::string> contents;
        bool size = false;
    };
    std::vector<Page> pages;
    for (const auto &[path, f] : files) {
        if (f.versions.empty()) continue;
        for (uint64_t p : f.written) {
            Page page{path, p, {page_of(f.durable, p)}};
            for (const std::string *v : f.versions) {
                std::string c = page_of(*v, p);
                if (std::find(page.contents.begin(), page.contents.end(), c) == page.contents.end())
                    page.contents.push_back(std::move(c));
            }
            // A page changed and then changed back through equal contents offers no choice and
            // would only multiply equal images.
            if (page.contents.size() > 1) pages.push_back(std::move(page));
        }
        if (f.resized && f.versions.back()->size() != f.durable.size())
            pages.push_back(Page{path, 0, {"", ""}, true});
    }
    // A choice: the version of each page.
    const size_t n = pages.size();
    std::vector<std::vector<size_t>> choices;
    uint64_t combinations = 1;
    for (const Page &p : pages) {
        combinations *= p.contents.size();
        // Stops once the limit is passed, so the product does not go on growing with the number of
        // pages. With a limit of 64, six pages of two contents fit and seven do not.
        if (combinations > every_combination) break;
    }
    if (combinations <= every_combination) {
        std::vector<size_t> c(n, 0);
        // Counts like an odometer with the first page fastest: for pages with 2 and 3 contents,
        // (0,0), (1,0), (0,1), (1,1), (0,2), (1,2). A carry out of the last page ends it. With no
        // pages, one empty choice gives the synced image.
        for (;;) {
            choices.push_back(c);
            size_t k = 0;
            while (k < n && ++c[k] == pages[k].contents.size()) c[k++] = 0;
            if (k == n) break;
        }
    } else {
        // Grows with the sum of the versions and not their product: seven pages of two contents
        // give 2 + 2 x 14 = 30 choices instead of 128. Some repeat, and the check on out removes
        // their images.
        std::vector<size_t> synced(n, 0), last(n);
        for (size_t k = 0; k < n; k++) last[k] = pages[k].contents.size() - 1;
        choices.push_back(synced);
        choices.push_back(last);
        for (size_t k = 0; k < n; k++) {
            for (size_t v = 0; v < pages[k].contents.size(); v++) {
                std::vector<size_t> a = synced, b = last;
                a[k] = v;
                b[k] = v;
                choices.push_back(a);
                choices.push_back(b);
            }
        }
    }
    std::vector<Image> out;
    for (const std::vector<size_t> &c : choices) {
        // The size: as chosen where it changed, else the synced one while
        // every page of the file is as synced and the last one otherwise.
        Image image;
        for (const auto &[path, f] : files) {
            bool any = false, chosen = false, last_size = false;
            for (size_t k = 0; k < n; k++) {
                if (pages[k].path != path) continue;
                if (pages[k].size) {
                    chosen = true;
                    last_size = c[k] != 0;
                } else {
                    any = any || c[k] != 0;
                }
            }
            std::string content = f.durable;
            // The size is settled before any page is placed, as it decides which pages fit.
            // resized is cleared together with versions, so back() has an element here.
            if (f.resized && (chosen ? last_size : any)) content.resize(f.versions.back()->size(), '\0');
            image[path] = std::move(content);
        }
        for (size_t k = 0; k < n; k++) {
            if (c[k] == 0 || pages[k].size) continue;
            std::string &content = image[pages[k].path];
            const uint64_t at = pages[k].index * PAGE;
            // A page beyond the chosen size is lost, and one that straddles the end is cut to fit.
            if (at >= content.size()) continue;
            const uint64_t len = std::min<uint64_t>(PAGE, content.size() - at);
            content.replace(at, len, pages[k].contents[c[k]], 0, len);
        }
        if (std::find(out.begin(), out.end(), image) == out.end()) out.push_back(std::move(image));
    }
    return out;
}

void CallRecording::sync_failed(const std::string &path) {
    observe(this);
    if (calls.empty()) return;
    Call &c = calls.back();
    // The file layer may spell the path differently from the recording, "a/./b" for "a/b", so both
    // are normalised before comparing.
    if (c.sync && std::filesystem::path(c.path).lexically_normal() == std::filesystem::path(path).lexically_normal())
        c.failed = true;
}

std::string CallRecording::name(uint64_t i) const {
    // A cut after all the calls has no next call to name.
    if (i >= calls.size()) return "end";
    const Call &c = calls[i];
    if (c.sync) return std::string(c.failed ? "failed sync " : "sync ") + c.path;
    return "write " + c.path + " pages " + std::to_string(c.first_page) + "-" + std::to_string(c.last_page);
}

void write_image(const CallRecording::Image &image) {
    for (const auto &[path, content] : image) {
        // Opening with "wb" empties the file first, so a shorter image leaves no tail of the old
        // content. Files that the image does not name are left as they are.
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) continue;
        if (!content.empty()) fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
}

}  // namespace disk_test
