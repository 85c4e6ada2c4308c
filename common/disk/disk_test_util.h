// Test support for the on-disk structures: a scratch directory on a
// disk-backed file system (direct I/O is refused by tmpfs) and helpers.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/ml_error_stack.h"

namespace disk_test {

// A fresh directory, removed with its content when the object goes. By
// default on a disk-backed file system (direct I/O is refused by tmpfs);
// kill tests ask for memory (tmpfs when there is one): a killed process
// leaves what it wrote in the page cache either way, and their many syncs
// then cost nothing. $TMPDIR is taken first when it is of the kind asked
// for; otherwise /dev/shm for memory, and CORVANE_DISK_TMP or /var/tmp for
// a disk (/tmp when no place of the kind is found).
struct TempDir {
    explicit TempDir(bool memory = false);
    ~TempDir();
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
    pid_t owner;  // only the process that made it removes it
};

// A small file system that fills up for real: a tmpfs of `bytes` mounted
// over a fresh folder, in a mount namespace of the calling thread's own
// (so that nothing is left mounted when the process ends, whatever way it
// ends). Needs the right to mount (root); where it cannot be had, dir is
// empty and why_not says why (a test skips, naming it). Unmounted and
// removed when the object goes.
struct SmallTmpfs {
    explicit SmallTmpfs(uint64_t bytes);
    ~SmallTmpfs();
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
    std::string why_not;
    TempDir base;
};

// A small ext4 that fills up for real, as the file systems a store runs on
// do (ext4 keeps what a refused fallocate got; tmpfs gives it back): an
// image of `bytes` made by mkfs.ext4 (4 KiB blocks, no blocks reserved
// for root, its tables written at once) on a loop device of its own
// (detached when unmounted), mounted over a fresh folder in the calling
// thread's own mount namespace (as SmallTmpfs). Needs root, a loop device
// and mkfs.ext4; where one is missing, dir is empty and why_not says which
// (a test skips, naming it). Unmounted and removed when the object goes.
struct SmallExt4 {
    explicit SmallExt4(uint64_t bytes);
    ~SmallExt4();
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
    std::string why_not;
    TempDir base;
    int loop = -1;  // the loop device, open while mounted
};

// A small file system that fills up for real, of either kind a full-disk
// test runs on: ext4 (a loop image of ext4_bytes) or tmpfs (of
// tmpfs_bytes). dir is empty where it cannot be made, and why_not says
// which kind and why (a test skips that kind, naming it).
struct SmallFileSystem {
    SmallFileSystem(bool ext4, uint64_t tmpfs_bytes, uint64_t ext4_bytes);
    std::string dir;
    std::string why_not;
    std::unique_ptr<SmallTmpfs> tmpfs;
    std::unique_ptr<SmallExt4> image;
};

// The free room of the file system holding path (statvfs: free blocks x
// block size, as root may use them), and the bytes a file holds on disk
// (st_blocks x 512; 0 for a file that is not there).
uint64_t free_bytes(const std::string &path);
uint64_t disk_bytes(const std::string &path);

// Whether this process holds a record lock on the file at path: a child
// process is refused a write lock of it.
bool locked_by_this_process(const std::string &path);

// A copy of the directory `live` taken when made; restore() empties `live`
// and copies the saved files back, so every run of a kill loop starts from
// the same files.
struct DirSnapshot {
    explicit DirSnapshot(const std::string &live);
    void restore() const;
    std::string live;
    TempDir saved;
};

// The error's text and code, then destroys it; "" for NULL.
std::string take(ml_error_stack *e, int32_t *code = nullptr);

// Kill points. kill_run(at, tear, work) forks a child that arms the kill
// hook of the file layer (ml_disk_set_kill_hook) and runs work. The child
// counts every hooked call (write, sync, truncation, rename, removal of
// any file of the on-disk structures) and dies by SIGKILL before call
// number `at`; with tear set, a write of two or more units at that call
// writes its first half and then dies. work reports its progress through
// the function it is given (values the parent gets in order) and ends the
// child with _exit(nonzero) when something fails; returning ends it with
// 0. With at = 0 nothing is armed: the child runs to its end and the
// result lists how many hooked calls it made and which of them were writes
// that can tear. Workloads are single-threaded so that every run makes the
// same calls.
using Report = std::function<void(uint64_t)>;
struct KillRun {
    bool killed = false;  // died by SIGKILL
    int exit_code = -1;   // else its exit status
    std::vector<uint64_t> reports;
    uint64_t calls = 0;             // at = 0: hooked calls made
    std::vector<uint64_t> tearable;  // at = 0: the calls that can tear
    std::vector<std::string> names;  // at = 0: "operation path" of call i + 1
};
KillRun kill_run(uint64_t at, bool tear, const std::function<void(const Report &)> &work);

// A point to visit: kill before call `at`, or tear it.
struct KillPoint {
    uint64_t at;
    bool tear;
};
// Every point of a workload: each call killed before, each tearable write
// torn. A kill loop may run in shares, one process each (CTest entries of
// a sharded kill test): with CORVANE_KILL_SHARDS=N and
// CORVANE_KILL_SHARD_INDEX=I set, only the I-th of every N points is
// returned, so that the N processes together visit each point once.
std::vector<KillPoint> kill_points(const KillRun &full);
// Every point of the workload, whatever the share (for checks on the
// workload as a whole).
std::vector<KillPoint> all_kill_points(const KillRun &full);
// Whether the long workloads are asked for (CORVANE_FULL_KILL_LOOP set):
// tests run a short workload by default, every point of it either way.
bool full_kill_loop();
// The points a kill loop visits: those of kill_points(full), tears left
// out unless `tears`; all of them when the long workloads are asked for,
// else every (count / share)th from the first, so about `share` of them.
// The sample is taken from every point, then shared out as kill_points.
std::vector<KillPoint> sampled_kill_points(const KillRun &full, size_t share, bool tears = true);

// Power cuts. A CallRecording watches the file calls of a workload run in
// this process, single-threaded, through the kill hook of the file layer:
// for the regular files under a folder, each write (the file as it left
// it; an extension or a truncation is a write too) and each sync, and
// through the fences' observer (ml_fence_set_observer) which syncs failed:
// a file layer reports each failed sync with ml_fence_failed. A power cut
// after the first `count` calls leaves every file as of its last sync
// among them, with each 4 KiB page that later writes changed either as
// synced or as any one of those writes left it, pages independently (the
// page cache writes pages back in any order, each as it is at that time),
// and the file's size, apart from the pages, the synced one or the last one
// (a page past the synced size is lost with it).
// A failed sync drops what it could not write, as Linux does: the pages
// written since the file's last successful sync, and a size changed since,
// are marked clean and keep what the disk had (the last synced content and
// size) through every later sync and cut, until a write changes them again.
// (A page is seen as written when its content changed: a write of the same
// bytes over a dropped page leaves it dropped.)
// cut_images lists such
// images: every combination when there are at most `every_combination`,
// else all pages (and sizes) synced, all as last written, and each page or
// size in each of its versions with the others synced and with the others
// as last written.
// Renames and removals are not modelled: the recording lists them in
// `unsupported`.
struct CallRecording {
    static constexpr uint64_t PAGE = 4096;
    struct Call {
        bool sync = false;
        bool failed = false;  // a sync that failed
        std::string path;
        std::string after;  // a write: the file as it left it
        uint64_t first_page = 0, last_page = 0;  // the first and last page it changed
        std::vector<uint64_t> pages;             // every page it changed
        bool resized = false;                    // it changed the file's size
    };
    using Image = std::map<std::string, std::string>;  // path -> content

    // Takes the files under dir as they are and starts watching.
    explicit CallRecording(const std::string &dir);
    ~CallRecording();
    // The calls made so far (the last one's effect included).
    uint64_t mark();
    // Stops watching (at the latest when the object goes).
    void stop();
    std::vector<Image> cut_images(uint64_t count, size_t every_combination = 64) const;
    // Marks the last call as a failed sync when it is a sync of path (the
    // fences' observer calls it for each failed sync a file layer reports,
    // right after the sync's call to the kill hook; a failure injected
    // before that call made no sync, and marks nothing).
    void sync_failed(const std::string &path);
    // "sync path", "failed sync path" or "write path pages a-b" of call i.
    std::string name(uint64_t i) const;

    Image initial;
    std::vector<Call> calls;
    std::vector<std::string> unsupported;
    Image live;                // every file as the calls so far left it
    std::string pending_path;  // a write whose effect is not yet read
};

// Puts an image's files in place (each file rewritten whole).
void write_image(const CallRecording::Image &image);

}  // namespace disk_test

#define EXPECT_OK(expr)                                           \
    do {                                                          \
        std::string t_ = disk_test::take(expr);                   \
        EXPECT_EQ(t_, "") << #expr;                               \
    } while (0)
#define ASSERT_OK(expr)                                           \
    do {                                                          \
        std::string t_ = disk_test::take(expr);                   \
        ASSERT_EQ(t_, "") << #expr;                               \
    } while (0)
