// The local Blockpool object: paths, creation of a new pool on disk, the
// open sequence (the drop of its files' cached pages, lock file, settings,
// states with their backup, statistics, quarantine, master journal,
// integrity, access, components, registry) and
// the accessors; the pool's fence (its domain's notify, the refusal) and
// the process's record of each directory's fences. Flush and close are in
// bp_blockpool_close.cpp.
//
// Process-wide state: g_fence_records, by directory, under g_fence_records_mutex
// (a leaf: taken alone, also from a fencing thread that holds other locks).
#include "blockpool/core/bp_blockpool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "blockpool/core/bp_access.h"
#include "blockpool/core/bp_blockpool_registry.h"
#include "blockpool/core/bp_disk_reserve.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_integrity.h"
#include "blockpool/core/bp_journal.h"
#include "blockpool/core/bp_library.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_settings_file.h"
#include "blockpool/core/bp_states.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_fence.h"
#include "common/disk/ml_page_drop.h"
#include "common/runtime/datetime.h"
#include "common/runtime/mem_thin.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"

namespace {

std::atomic<const bp_blockpool_component *> g_components[BP_COMPONENT_COUNT];

// The directories of a new pool, parents first.
const char *const kDirectories[] = {"admin", "backup", "backup/admin", "journal", "blobs",
                                    "clusters", "index", "quarantine"};

ml_error_stack *os_failure(int number, const char *what, const char *path) {
    ml_error_stack *e = ml_error_stack_create_os_error(number, "Error %s \"%s\".", what, path);
    ml_error_stack_set_code(e, number == ENOSPC || number == EDQUOT ? BP_ERROR_DISK_FULL : BP_ERROR_IO);
    return e;
}

// A folder's sync: refused under a fenced store, and a failure reported to
// the fences (the folder's own path ends in '/' for them).
ml_error_stack *sync_path(const std::string &path) {
    const std::string folder = !path.empty() && path.back() == '/' ? path : path + "/";
    if (ml_error_stack *e = ml_fence_check(folder.c_str())) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_failure(errno, "opening directory", path.c_str());
    int r = fsync(fd);
    int number = errno;
    close(fd);
    if (r != 0 && number != EINVAL) {
        ml_fence_failed(folder.c_str(), "fsync", number);
        return os_failure(number, "syncing directory", path.c_str());
    }
    return nullptr;
}

// The folders under a new pool's directory, deepest first, then the
// directory itself: each with fsync (its entries, not only its data).
thread_local std::vector<std::string> *g_tree_folders = nullptr;

int note_folder(const char *path, const struct stat *, int kind, struct FTW *) {
    if (kind == FTW_DP) g_tree_folders->push_back(path);
    return 0;
}

ml_error_stack *sync_tree(const std::string &root) {
    std::vector<std::string> folders;
    g_tree_folders = &folders;
    const int r = nftw(root.c_str(), note_folder, 16, FTW_DEPTH | FTW_PHYS);
    const int number = errno;
    g_tree_folders = nullptr;
    if (r != 0) return os_failure(number, "listing", root.c_str());
    for (const std::string &folder : folders)
        if (ml_error_stack *e = sync_path(folder)) return e;
    return nullptr;
}

int remove_one(const char *path, const struct stat *, int kind, struct FTW *) {
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes a directory tree left by a creation cut short; absent is fine.
ml_error_stack *remove_tree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? nullptr : os_failure(errno, "examining", path.c_str());
    if (nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) != 0)
        return os_failure(errno, "removing", path.c_str());
    return nullptr;
}

// 1: absent, 0: an empty directory, -1: anything else (errno kept).
int target_state(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 1 : -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return -1;
    int state = 0;
    while (struct dirent *entry = readdir(d)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            state = -1;
            errno = ENOTEMPTY;
            break;
        }
    }
    closedir(d);
    return state;
}

std::string with_slash(const char *directory) {
    std::string d(directory != nullptr ? directory : "");
    if (d.empty() || d.back() != '/') d += '/';
    return d;
}

void set_paths(bp_blockpool_t *p, const std::string &d) {
    p->directory = d;
    p->blobs_directory = d + "blobs/";
    p->clusters_directory = d + "clusters/";
    p->index_directory = d + "index/";
    p->settings_file = bp_blockpool_settings_path(d.c_str());
    p->statistics_file = bp_blockpool_statistics_path(d.c_str());
    p->states_file = bp_blockpool_states_path(d.c_str());
    p->lock_file = d + BP_LOCK_FILE_NAME;
}

ml_error_stack *fault(const char *point, const std::string &path) {
    uint64_t value = 0;
    if (!ml_failure_point_is_set(&value, point)) return nullptr;
    if (value & ML_FAILURE_POINT_KILL) raise(SIGKILL);
    return os_failure(value > 0 && value < 4096 ? int(value) : EIO, "renaming", path.c_str());
}

// Builds the pool's files in build (a fresh directory).
ml_error_stack *build_pool(const std::string &build, const bp_settings_t *settings, ml_log *log) {
    if (mkdir(build.c_str(), 0755) != 0) return os_failure(errno, "creating directory", build.c_str());
    for (const char *d : kDirectories) {
        std::string path = build + d;
        if (mkdir(path.c_str(), 0755) != 0) return os_failure(errno, "creating directory", path.c_str());
    }
    bp_blockpool_t *pool = bp_blockpool_create(build.c_str());
    bp_settings_copy(settings, pool->settings);
    if (bp_settings_get_repository_id(pool->settings) == 0)
        bp_settings_set_repository_id(pool->settings, bp_settings_new_repository_id());
    pool->statistics = bp_statistics_create();
    pool->states = bp_states_create();
    bp_states_init_defaults(pool->states);
    bp_states_get_initial_compression_function(pool->states, pool->settings);
    ml_error_stack *e = bp_settings_write_file(pool->statistics, log, pool->settings, pool->settings_file.c_str());
    for (uint32_t slot = BP_COMPONENT_COUNT; e == nullptr && slot-- > 0;) {
        const bp_blockpool_component *c = g_components[slot].load();
        if (c != nullptr && c->create_files != nullptr) e = c->create_files(pool, log);
    }
    // The states after the components made their files (the BLOB tree
    // counts its first sub-tree in them), so that the first open finds a
    // pool as it left it. A new pool has no backup of its states to miss:
    // the first is made without telling of one missing.
    if (e == nullptr) e = bp_states_write(pool->states, pool->statistics, log, pool->states_file.c_str(), true);
    if (e == nullptr) e = bp_states_backup(pool->states, nullptr, pool->statistics, pool->states_file.c_str());
    if (e == nullptr) e = bp_statistics_save(pool->statistics, log, pool->statistics_file.c_str());
    // Every directory entry made here is on disk before the rename publishes
    // it: each folder of the new pool (the components' own among them, such
    // as the cluster table's and the cluster header log's), deepest first,
    // then the pool's own.
    if (e == nullptr) e = sync_tree(build);
    bp_states_destroy(pool->states);
    pool->states = nullptr;
    bp_statistics_destroy(pool->statistics);
    pool->statistics = nullptr;
    bp_blockpool_destroy(pool);
    return e;
}

// Takes apart what the open made and returns the open's error; a failure
// of that close is only logged, the open's error is the one that counts.
ml_error_stack *open_failed(bp_blockpool_t *p, ml_log *log, ml_error_stack *e) {
    if (ml_error_stack *c = bp_blockpool_close(p, false, log)) {
        if (log != nullptr) ml_log_error_stack(log, ml_log_level::Warning, __FILE__, __func__, __LINE__, c);
        ml_error_stack_destroy(c);
    }
    ml_error_stack_push(e, "Error opening the Blockpool \"%s\".", p->directory.c_str());
    return e;
}

// Why a read-only pool refuses what writes, and with which code.
std::string read_only_text(const bp_blockpool_t *p) {
    if (p->read_only_failed)
        return "The Blockpool \"" + p->directory +
               "\" is open read-only: the disk failed while it was recovered after an unclean shutdown. It is "
               "opened again from the disk later.";
    return "The Blockpool \"" + p->directory +
           "\" is open read-only: there was no room on the disk to recover it after an unclean shutdown. Make "
           "room on the disk and open it again.";
}
int32_t read_only_code(const bp_blockpool_t *p) { return p->read_only_failed ? BP_ERROR_IO : BP_ERROR_DISK_FULL; }

std::mutex g_fence_records_mutex;
std::map<std::string, bp_blockpool_fence_record_t> g_fence_records;

// Why a fenced pool refuses what writes.
std::string fence_text(const bp_blockpool_t *p, const std::string &cause) {
    return "The Blockpool \"" + p->directory + "\" is fenced after a failure: " + cause +
           ". It takes no change until it is opened again from the disk.";
}

// The notify of the pool's fence domain: on the thread whose call failed,
// which may hold any lock; only leaf locks are taken here.
void on_fenced(void *context, const char *cause) {
    auto *p = static_cast<bp_blockpool_t *>(context);
    // The first failure's OS error: a full disk keeps its own code.
    ml_error_stack *probe = ml_fence_check(p->directory.c_str());
    const int32_t code =
        probe != nullptr && ml_error_stack_code(probe) == ML_ERROR_NO_SPACE ? BP_ERROR_DISK_FULL : BP_ERROR_IO;
    ml_error_stack_destroy(probe);
    const std::string text = fence_text(p, cause);
    ml_log *log = nullptr;
    {
        std::lock_guard<std::mutex> hold(p->fence_mutex);
        p->fence_cause = cause;
        p->fence_code = code;
        if (p->access != nullptr) bp_access_set_fenced(p->access, text.c_str(), code);
        p->fenced.store(true);
        log = p->log;
        // Logged under the lock: the log is not changed meanwhile.
        if (log != nullptr) ML_LOG(log, ml_log_level::Error, "%s", text.c_str());
    }
    dt_t now = dt_now();
    std::lock_guard<std::mutex> hold(g_fence_records_mutex);
    bp_blockpool_fence_record_t &r = g_fence_records[p->directory];
    r.fences++;
    r.cause = cause;
    r.fence_time = now;
    r.reopen_time = 0;
    r.reopened = false;
    r.reopen_failure.clear();
    r.next_try_time = 0;
}

// From now on the open writes nothing, nor do the sessions of the pool.
void go_read_only(bp_blockpool_t *p) {
    p->read_only = true;
    if (p->master_journal != nullptr) bp_master_journal_set_read_only(p->master_journal);
}

}  // namespace

void bp_blockpool_set_component(uint32_t slot, const bp_blockpool_component *component) {
    ML_ASSERT(slot < BP_COMPONENT_COUNT, "Unknown component slot %u.", slot);
    if (slot < BP_COMPONENT_COUNT) g_components[slot].store(component);
}

const bp_blockpool_component *bp_blockpool_get_component(uint32_t slot) {
    return slot < BP_COMPONENT_COUNT ? g_components[slot].load() : nullptr;
}

bp_blockpool_t *bp_blockpool_create(const char *directory) {
    auto *p = new bp_blockpool_t{};
    p->magic1 = BP_BLOCKPOOL_MAGIC1;
    p->magic2 = BP_BLOCKPOOL_MAGIC2;
    set_paths(p, with_slash(directory));
    p->settings = bp_settings_create();
    p->pending_settings = bp_settings_create();
    p->reserve = BP_BLOCKPOOL_RESERVE;
    p->reserve_short.store(false);  // none kept until an open
    // The static bank may be the default bank itself: counted once then.
    mb_bank *banks[2] = {mb_default_bank(), mb_static_bank()};
    p->memory_baseline = mb_bytes_allocated(banks[0]) + (banks[1] != banks[0] ? mb_bytes_allocated(banks[1]) : 0);
    return p;
}

void bp_blockpool_check(const bp_blockpool_t *p) {
    ML_ASSERT(p != nullptr, "NULL!");
    if (p == nullptr) return;
    ML_ASSERT(p->magic1 == BP_BLOCKPOOL_MAGIC1, "Mag1.");
    ML_ASSERT(p->magic2 == BP_BLOCKPOOL_MAGIC2, "Mag2.");
    ML_ASSERT(!p->directory.empty(), "Root dir.");
    ML_ASSERT(!p->settings_file.empty(), "Settings file.");
    ML_ASSERT(!p->lock_file.empty(), "Lock file.");
    ML_ASSERT(!p->states_file.empty(), "States file.");
    ML_ASSERT(!p->statistics_file.empty(), "Statistic file.");
    bp_settings_check(p->settings);
    bp_settings_check(p->pending_settings);
}

void bp_blockpool_destroy(bp_blockpool_t *p) {
    if (p == nullptr) return;
    bp_blockpool_check(p);
    ML_ASSERT(p->open_time == 0 && p->lock == nullptr, "Blockpool destroyed while open.");
    bp_settings_destroy(p->settings);
    bp_settings_destroy(p->pending_settings);
    p->magic1 = BP_BLOCKPOOL_DEAD1;
    p->magic2 = BP_BLOCKPOOL_DEAD2;
    delete p;
}

ml_error_stack *bp_blockpool_validate_directory(const char *path) {
    if (path == nullptr || path[0] != '/') {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "The path is not absolute.");
        ml_error_stack_push(e, "The string \"%s\" is not a syntactically valid directory specification.",
                            path != nullptr ? path : "");
        return e;
    }
    bool exists = false;
    if (ml_error_stack *e = bp_wrap_path_exists(nullptr, nullptr, path, &exists)) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    if (!exists) return ml_error_stack_create(BP_ERROR_BLOCKPOOL_NOT_FOUND, "No directory found at \"%s\".", path);
    std::string admin = path;
    if (admin.back() == '/') admin.pop_back();
    admin += "/admin";
    if (ml_error_stack *e = bp_wrap_path_exists(nullptr, nullptr, admin.c_str(), &exists)) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    if (!exists) return ml_error_stack_create(BP_ERROR_IO, "Critical files were not found in \"%s\".", path);
    return nullptr;
}

ml_error_stack *bp_blockpool_create_new(const char *directory, const bp_settings_t *settings, ml_log *log) {
    if (directory == nullptr || directory[0] != '/') {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "The path is not absolute.");
        ml_error_stack_push(e, "The string \"%s\" is not a syntactically valid directory specification.",
                            directory != nullptr ? directory : "");
        return e;
    }
    std::string target(directory);
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    size_t slash = target.find_last_of('/');
    std::string parent = slash == 0 ? "/" : target.substr(0, slash);
    std::string name = target.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        ml_error_stack *e = ml_error_stack_create(BP_ERROR_BAD_DIRECTORY, "The path names no directory.");
        ml_error_stack_push(e, "The string \"%s\" is not a syntactically valid directory specification.", directory);
        return e;
    }
    uint64_t id = 0;
    if (ml_error_stack *e = bp_settings_verify_all(settings, &id)) {
        ml_error_stack_push(e, "The settings provided are invalid.");
        return e;
    }
    int state = target_state(target);
    if (state < 0 && errno == ENOTEMPTY)
        return ml_error_stack_create(BP_ERROR_EXISTS, "The directory \"%s\" is not empty; no Blockpool was created.",
                                     target.c_str());
    if (state < 0) return os_failure(errno, "examining", target.c_str());
    if (target_state(parent) == 1)
        return ml_error_stack_create(BP_ERROR_BLOCKPOOL_NOT_FOUND, "No directory found at \"%s\".", parent.c_str());
    // The pool is built under a fixed name beside the target and renamed into
    // place, so a creation cut short leaves the target as it was; the next
    // creation removes what it left.
    std::string build = (parent == "/" ? std::string() : parent) + "/." + name + ".creating";
    ml_error_stack *e = remove_tree(build);
    if (e == nullptr) e = build_pool(build + "/", settings, log);
    if (e == nullptr) e = fault("BLOCKPOOL_CREATE_RENAME", target);
    if (e == nullptr && rename(build.c_str(), target.c_str()) != 0) e = os_failure(errno, "renaming", build.c_str());
    if (e == nullptr) e = sync_path(parent);
    if (e != nullptr) {
        ml_error_stack_drop(remove_tree(build));
        ml_error_stack_push(e, "Error creating the Blockpool \"%s\".", target.c_str());
        return e;
    }
    if (log) ML_LOG(log, ml_log_level::Information, "Created the Blockpool \"%s\".", target.c_str());
    return nullptr;
}

namespace {

ml_error_stack *open_steps(bp_blockpool_t *p, uint32_t recovery_mode, ml_log *log);

// After an open of a directory this process saw fenced and not yet opened
// again: the record notes the outcome and the log tells it.
void note_open_after_fence(const bp_blockpool_t *p, const ml_error_stack *e, ml_log *log) {
    bp_blockpool_fence_record_t r;
    if (!bp_blockpool_fence_record(p->directory.c_str(), &r) || r.reopened) return;
    // Fenced again during the open, or open read-only for want of room to
    // recover: no success (the record names the new fence's cause, or the
    // read-only refusal).
    ml_error_stack *again = e == nullptr ? bp_blockpool_refuse_read_only(p) : nullptr;
    const bool read_only = again != nullptr && !bp_blockpool_is_fenced(p);
    if (again != nullptr) e = again;
    bp_blockpool_note_reopen(p->directory.c_str(), e);
    if (log == nullptr) {
        ml_error_stack_drop(again);
        return;
    }
    if (read_only)
        ML_LOG(log, ml_log_level::Error,
               "The fenced Blockpool \"%s\" was opened again from the disk read-only: %s It serves reads, refuses "
               "every change, and is opened again after a pause (it was fenced after: %s).",
               p->directory.c_str(),
               p->read_only_failed ? "the disk failed its recovery." : "there was no room on the disk to recover it.",
               r.cause.c_str());
    else if (e != nullptr)
        ml_log_printf_error(log, ml_log_level::Error, const_cast<ml_error_stack *>(e), __FILE__, __func__, __LINE__,
                            "Opening the fenced Blockpool \"%s\" again from the disk failed (it was fenced after: "
                            "%s).",
                            p->directory.c_str(), r.cause.c_str());
    else
        ML_LOG(log, ml_log_level::Warning,
               "The fenced Blockpool \"%s\" was opened again from the disk and takes changes again (it was fenced "
               "after: %s).",
               p->directory.c_str(), r.cause.c_str());
    ml_error_stack_drop(again);
}

}  // namespace

ml_error_stack *bp_blockpool_open(bp_blockpool_t *p, uint32_t recovery_mode, ml_log *log) {
    bp_blockpool_check(p);
    if (p->open_time != 0 || p->lock != nullptr)
        return ml_error_stack_create(BP_ERROR_SESSION, "The Blockpool \"%s\" is already open.", p->directory.c_str());
    ml_error_stack *e = open_steps(p, recovery_mode, log);
    // The reserve the open held (for its recovery) made whole again.
    if (p->reserve_open_hold) {
        p->reserve_open_hold = false;
        bp_disk_reserve_give(p, log);
    }
    note_open_after_fence(p, e, log);
    return e;
}

namespace {

ml_error_stack *open_steps(bp_blockpool_t *p, uint32_t recovery_mode, ml_log *log) {
    if (ml_error_stack *e = bp_blockpool_validate_directory(p->directory.c_str())) return e;
    // What the open reads is what the disk holds: the pages of its files
    // that the system keeps cached are dropped first, those a failed sync
    // left (clean, with bytes the disk never took) among them. On every
    // open: a start after a kill knows of no failure before it. A fenced
    // pool that is still open writes nothing.
    // The lock file holds only the owner's process number; a fenced object
    // of this directory that lent its handle (bp_blockpool_lend_lock) keeps
    // its lock, which a descriptor opened and closed here would let go.
    uint64_t dropped = 0;
    if (ml_error_stack *e = ml_page_drop_folder(p->directory.c_str(), &dropped, BP_LOCK_FILE_NAME)) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        ml_error_stack_push(e, "Error dropping the cached pages of the files of the Blockpool \"%s\" before its open.",
                            p->directory.c_str());
        return e;
    }
    p->recovery_mode = recovery_mode;
    p->read_only = false;
    p->read_only_failed = false;
    // The fence domain first, so that every write of the open is under it.
    {
        std::lock_guard<std::mutex> hold(p->fence_mutex);
        p->fenced.store(false);
        p->fence_cause.clear();
        p->fence_code = 0;
        p->log = log;
    }
    p->fence = ml_fence_open(p->directory.c_str(), on_fenced, p);
    if (p->fence == nullptr)
        return ml_error_stack_create(BP_ERROR_BAD_DIRECTORY,
                                     "The Blockpool directory \"%s\" names no folder to keep its files in.",
                                     p->directory.c_str());
    // A lock file left behind means the last open never closed.
    bool unclean = false;
    ml_error_stack *e = bp_wrap_file_exists(nullptr, log, true, p->lock_file.c_str(), &unclean);
    if (e == nullptr && p->lent_lock != nullptr) {
        // The fenced lender's: it never closed, so the pool is unclean.
        p->lock = p->lent_lock;
        unclean = true;
    } else if (e == nullptr) {
        e = bp_wrap_lock_file_create(nullptr, true, p->lock_file.c_str(), log, &p->lock);
    }
    if (e != nullptr) {
        ml_fence_close(p->fence);
        p->fence = nullptr;
        return e;
    }
    p->keep_lock_file = unclean;
    p->statistics = bp_statistics_create();
    if (ml_error_stack *e = bp_statistics_load(p->statistics, log, p->statistics_file.c_str()))
        return open_failed(p, log, e);
    if (ml_error_stack *e = bp_settings_read_file(p->statistics, log, p->settings, p->settings_file.c_str())) {
        ml_error_stack_push(e, "Error reading the settings file \"%s\".", p->settings_file.c_str());
        return open_failed(p, log, e);
    }
    uint64_t id = 0;
    if (ml_error_stack *e = bp_settings_verify_all(p->settings, &id)) return open_failed(p, log, e);
    bp_settings_copy(p->settings, p->pending_settings);
    // The open may recover: it holds the disk reserve (released when the
    // disk is short) until it is over.
    p->reserve = bp_disk_reserve_size(uint64_t(bp_settings_get_integer(p->settings, BP_SETTINGS_CLUSTER_BODY_SIZE)));
    p->reserve_short.store(true);
    bp_disk_reserve_take(p, log);
    p->reserve_open_hold = true;
    if (ml_error_stack *e = bp_blockpool_load_extra_parameters(log, p->directory.c_str(), p->settings))
        return open_failed(p, log, e);
    p->hash_width = bp_settings_get_hash_width(p->settings);
    p->signature_id = bp_settings_get_signature_id(p->settings);
    p->states = bp_states_create();
    if (ml_error_stack *e = bp_states_read(p->states, p->statistics, log, p->states_file.c_str(), false))
        return open_failed(p, log, e);
    // The backup copies states that were just read whole; on a full disk
    // the pool opens without refreshing it (the last copy stays), so what
    // it holds can still be read, deleted and compacted.
    // So it does when the disk failed the refresh (a failed write of the
    // new copy before its rename changed nothing; one that fenced the pool
    // opens it read-only and fenced, serving what it holds).
    if (ml_error_stack *e = bp_states_backup(p->states, log, p->statistics, p->states_file.c_str())) {
        const int32_t code = ml_error_stack_code(e);
        if (code != BP_ERROR_DISK_FULL && code != BP_ERROR_IO && !p->fenced.load()) return open_failed(p, log, e);
        if (log != nullptr)
            ml_log_printf_error(log, ml_log_level::Warning, e, __FILE__, __func__, __LINE__,
                                "The backup of the states could not be refreshed (no room on the disk, or the disk "
                                "failed); the last backup stays.");
        ml_error_stack_destroy(e);
        if (p->fenced.load()) {
            p->keep_lock_file = true;
            p->read_only = true;
            p->read_only_failed = true;
        }
    }
    std::string quarantine = bp_blockpool_quarantine_path(p->directory.c_str());
    if (ml_error_stack *e = ml_quarantine_create(
            log, nullptr, quarantine.c_str(),
            uint64_t(bp_settings_get_integer(p->settings, BP_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA)),
            bp_settings_get_integer(p->settings, BP_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT), &p->quarantine))
        return open_failed(p, log, e);
    if (ml_error_stack *e = bp_master_journal_open(log, p->directory.c_str(), p->settings, p->statistics, p->states,
                                                   p->states_file.c_str(), p->quarantine, &p->master_journal))
        return open_failed(p, log, e);
    if (p->read_only) go_read_only(p);
    if (ml_error_stack *e = bp_integrity_create(p->master_journal, log, p->statistics, p->states,
                                                p->states_file.c_str(), unclean, &p->integrity))
        return open_failed(p, log, e);
    // A tag not on disk must stamp no cluster: nothing is written.
    if (bp_integrity_tag_is_unsaved(p->integrity)) {
        if (bp_integrity_unsaved_code(p->integrity) != BP_ERROR_DISK_FULL) p->read_only_failed = true;
        go_read_only(p);
    }
    {
        bp_access_t *access = nullptr;
        if (ml_error_stack *e = bp_access_create(&access, log)) return open_failed(p, log, e);
        std::lock_guard<std::mutex> hold(p->fence_mutex);
        p->access = access;
        // Fenced by a failure earlier in the open.
        if (p->fenced.load()) bp_access_set_fenced(access, fence_text(p, p->fence_cause).c_str(), p->fence_code);
    }
    for (uint32_t slot = BP_COMPONENT_COUNT; slot-- > 0;) {
        const bp_blockpool_component *c = g_components[slot].load();
        if (c == nullptr) continue;
        void *state = nullptr;
        if (c->open != nullptr)
            if (ml_error_stack *e = c->open(p, log, &state)) return open_failed(p, log, e);
        p->components[slot] = c;
        p->component_state[slot] = state;
    }
    bp_blockpool_registry_t *registry = bp_library_registry();
    if (registry != nullptr && bp_blockpool_registry_is_started(registry)) bp_blockpool_registry_add(registry, p);
    // A pool open read-only keeps its lock file: the next open recovers
    // what this one could not.
    if (p->read_only) {
        const std::string why = read_only_text(p);
        bp_access_set_read_only(p->access, why.c_str(), read_only_code(p));
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "%s", why.c_str());
    }
    p->keep_lock_file = p->read_only;
    dt_t now = dt_now();
    p->open_time = now != 0 ? now : 1;
    return nullptr;
}

}  // namespace

void bp_blockpool_recover_later(bp_blockpool_t *p, ml_log *log, ml_error_stack *cause) {
    bp_blockpool_check(p);
    const bool fenced = p->fenced.load();
    ML_ASSERT(p->open_time == 0 && (p->keep_lock_file || fenced),
              "Recovery left for later outside the open of an unclean or fenced pool.");
    if (log != nullptr && cause != nullptr)
        ml_log_printf_error(log, ml_log_level::Warning, cause, __FILE__, __func__, __LINE__,
                            fenced ? "The disk failed during the open of the Blockpool, which fenced it; it opens "
                                     "read-only and fenced: it serves reads and is opened again later."
                                   : "No room on the disk to recover the Blockpool; it opens read-only.");
    ml_error_stack_destroy(cause);
    // The next open recovers (a fenced pool keeps its lock file too).
    p->keep_lock_file = true;
    if (fenced) p->read_only_failed = true;
    go_read_only(p);
}

void bp_blockpool_lend_lock(bp_blockpool_t *from, bp_blockpool_t *to) {
    bp_blockpool_check(from);
    bp_blockpool_check(to);
    ML_ASSERT(from->open_time != 0 && from->fenced.load(), "A lock lent by a pool that is not open and fenced.");
    ML_ASSERT(to->open_time == 0 && to->lock == nullptr && to->lent_lock == nullptr, "A lock lent to an open pool.");
    to->lent_lock = from->lock;
    from->lock = nullptr;
}

void bp_blockpool_settle_lock(bp_blockpool_t *to, bp_blockpool_t *from, bool opened) {
    bp_blockpool_check(to);
    bp_blockpool_check(from);
    if (!opened) {
        ML_ASSERT(to->lock == nullptr, "A failed open kept a lent lock.");
        from->lock = to->lent_lock;
    }
    to->lent_lock = nullptr;
}

bool bp_blockpool_is_read_only(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->read_only;
}

ml_error_stack *bp_blockpool_refuse_read_only(const bp_blockpool_t *p) {
    if (ml_error_stack *e = bp_blockpool_refuse_fenced(p)) return e;
    if (!bp_blockpool_is_read_only(p)) return nullptr;
    return ml_error_stack_create(read_only_code(p), "%s", read_only_text(p).c_str());
}

bool bp_blockpool_is_fenced(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->fenced.load();
}

std::string bp_blockpool_fence_cause(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    std::lock_guard<std::mutex> hold(p->fence_mutex);
    return p->fenced.load() ? p->fence_cause : std::string();
}

ml_error_stack *bp_blockpool_refuse_fenced(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    if (!p->fenced.load()) return nullptr;
    std::lock_guard<std::mutex> hold(p->fence_mutex);
    return ml_error_stack_create(p->fence_code, "%s", fence_text(p, p->fence_cause).c_str());
}

void bp_blockpool_set_log(bp_blockpool_t *p, ml_log *log) {
    bp_blockpool_check(p);
    std::lock_guard<std::mutex> hold(p->fence_mutex);
    p->log = log;
}

bool bp_blockpool_fence_record(const char *directory, bp_blockpool_fence_record_t *out) {
    std::lock_guard<std::mutex> hold(g_fence_records_mutex);
    auto it = g_fence_records.find(with_slash(directory));
    if (it == g_fence_records.end()) return false;
    *out = it->second;
    return true;
}

void bp_blockpool_note_reopen(const char *directory, const ml_error_stack *failure) {
    const dt_t now = dt_now();
    std::lock_guard<std::mutex> hold(g_fence_records_mutex);
    bp_blockpool_fence_record_t &r = g_fence_records[with_slash(directory)];
    r.reopen_time = now != 0 ? now : 1;
    r.reopened = failure == nullptr;
    r.reopen_failure = failure != nullptr ? ml_error_stack_text(const_cast<ml_error_stack *>(failure), 3) : "";
    r.next_try_time = 0;
}

void bp_blockpool_note_next_try(const char *directory, uint32_t when) {
    std::lock_guard<std::mutex> hold(g_fence_records_mutex);
    auto it = g_fence_records.find(with_slash(directory));
    if (it != g_fence_records.end() && !it->second.reopened) it->second.next_try_time = when;
}

std::string bp_blockpool_fence_record_text(const char *directory) {
    bp_blockpool_fence_record_t r;
    if (!bp_blockpool_fence_record(directory, &r)) return "";
    char when[DT_TEXT_SIZE];
    std::string text = "Fenced " + std::to_string(r.fences) + (r.fences == 1 ? " time" : " times") +
                       " since this process started; last at " + dt_text(r.fence_time, when) +
                       " after a failure: " + r.cause + ". ";
    if (r.reopen_time == 0)
        text += "Not opened again yet.";
    else if (r.reopened)
        text += std::string("Opened again from the disk at ") + dt_text(r.reopen_time, when) + ": succeeded.";
    else {
        text += std::string("Opening it again from the disk at ") + dt_text(r.reopen_time, when) +
                " failed: " + r.reopen_failure;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (r.next_try_time != 0) {
            if (text.back() != '.') text += '.';
            text += std::string(" Next try at ") + dt_text(r.next_try_time, when) + " or later.";
        }
    }
    return text;
}

bool bp_blockpool_is_open(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->open_time != 0;
}

bp_settings_t *bp_blockpool_get_settings(const bp_blockpool_t *p) { return p->settings; }
bp_states_t *bp_blockpool_get_states(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->states; }
bp_statistics_t *bp_blockpool_get_statistics(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->statistics; }
bp_access_t *bp_blockpool_get_access(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->access; }
bp_integrity_t *bp_blockpool_get_integrity(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->integrity; }
ml_quarantine *bp_blockpool_get_quarantine(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->quarantine; }
bp_master_journal_t *bp_blockpool_get_master_journal(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->master_journal;
}
void *bp_blockpool_get_component_state(const bp_blockpool_t *p, uint32_t slot) {
    bp_blockpool_check(p);
    return slot < BP_COMPONENT_COUNT ? p->component_state[slot] : nullptr;
}
uint32_t bp_blockpool_get_flags(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->flags; }
bool bp_blockpool_is_flagged(const bp_blockpool_t *p) { return bp_blockpool_get_flags(p) != 0; }
uint32_t bp_blockpool_get_signature_id(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->signature_id; }
uint64_t bp_blockpool_get_hash_width(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->hash_width; }
uint64_t bp_blockpool_get_tag_width(const bp_blockpool_t *p) { return bp_settings_get_tag_width(p->settings); }
bp_blocklet_filter_t *bp_blockpool_get_blocklet_filter(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->blocklet_filter.load();
}
bool bp_blockpool_set_blocklet_filter(bp_blockpool_t *p, bp_blocklet_filter_t *filter) {
    bp_blockpool_check(p);
    if (filter == nullptr) {
        p->blocklet_filter.store(nullptr);
        return true;
    }
    bp_blocklet_filter_t *none = nullptr;
    return p->blocklet_filter.compare_exchange_strong(none, filter);
}
uint32_t bp_blockpool_get_open_time(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->open_time; }
uint32_t bp_blockpool_get_recovery_mode(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->recovery_mode; }
uint32_t bp_blockpool_get_verbose(const bp_blockpool_t *p) { bp_blockpool_check(p); return p->verbose; }
const char *bp_blockpool_get_settings_file(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->settings_file.c_str();
}
const char *bp_blockpool_get_root_directory(const bp_blockpool_t *p) {
    bp_blockpool_check(p);
    return p->directory.c_str();
}
int64_t bp_blockpool_get_setting(const bp_blockpool_t *p, uint64_t id) {
    bp_blockpool_check(p);
    return bp_settings_get_integer(p->settings, id);
}

std::string bp_blockpool_settings_path(const char *d) { return std::string(d) + "admin/settings.dat"; }
std::string bp_blockpool_statistics_path(const char *d) { return std::string(d) + "admin/statistics.dat"; }
std::string bp_blockpool_states_path(const char *d) { return std::string(d) + "admin/states.dat"; }
std::string bp_blockpool_disk_reserve_path(const char *d) { return std::string(d) + "admin/disk_reserve.dat"; }
std::string bp_blockpool_clusters_path(const char *d) { return std::string(d) + "clusters/"; }
std::string bp_blockpool_quarantine_path(const char *d) { return std::string(d) + "quarantine/"; }

ml_error_stack *bp_blockpool_check_disk_usage(bp_blockpool_t *p) {
    bp_blockpool_check(p);
    int64_t limit = bp_settings_get_integer(p->settings, BP_SETTINGS_MAX_DISK);
    if (limit == 0 || p->statistics == nullptr) return nullptr;
    int64_t usage = bp_statistics_get(p->statistics, BP_STAT_DISK);
    if (usage < limit) return nullptr;
    return ml_error_stack_create(BP_ERROR_DISK_LIMIT,
                                 "Blockpool disk usage limit exceeded:\nCurrent usage = %ld bytes, MaxDisk = %ld bytes.",
                                 (long)usage, (long)limit);
}
