// BLOB sub-tree (see the header file): files, creation, opening with the
// directory recovery and the index upgrade, error classification and the
// out-of-service gate, the end of an exclusive section, sequence tags.
#include "blockpool/store/blob/bp_blob_bplus_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "blockpool/store/blob/bp_blob_header.h"
#include "blockpool/core/bp_error.h"
#include "blockpool/core/bp_settings.h"
#include "blockpool/core/bp_statistics.h"
#include "blockpool/core/bp_wrapper.h"
#include "common/containers/filemisc.h"
#include "common/disk/bplustree.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/disk/ml_strand_operations.h"
#include "common/disk/ml_strand_system.h"
#include "common/runtime/filetype.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/runtime/mutex_shared.h"

namespace {

// Runs one BLOB sub-tree, an index and a data file in a directory of its own, on top of the strand
// system. Opening first settles which of the live, defrag and temporary directories to use, then
// opens the files, upgrades an old index and picks up the sequence counter. Errors go through one
// classifier, which records corruption on the sub-tree and so takes it out of service. State
// changes happen under the exclusive lock, and an exclusive section that may have recorded
// corruption ends in the function that calls the handler after unlocking.
constexpr const char *NAME = "blob";

std::atomic<bp_blob_bplus_tree_reported_hook_fn> g_reported_hook{nullptr};
std::atomic<void *> g_reported_hook_context{nullptr};

// The format must take exactly one 32-bit unsigned value. snprintf cuts the result at 63
// characters, which the short texts used here stay below.
std::string format(const char *f, uint32_t n) {
    char b[64];
    snprintf(b, sizeof b, f, n);
    return b;
}

// The strings own the text that one() and two() point to, so a Labels object has to outlive the
// call that receives the pointers. With no labels set both return null instead of an empty string.
struct Labels {
    std::string first, second;
    const char *one() const { return first.empty() ? nullptr : first.c_str(); }
    const char *two() const { return second.empty() ? nullptr : second.c_str(); }
};

// The labels carry the low 16 bits of the number as four hex digits: 0x0012ABCD gives "BPBIABCD"
// and "BPBJABCD". Sub-trees whose numbers differ in the high half alone thus get equal labels.
// With the setting at 0 both stay empty.
Labels labels(const bp_settings_t *settings, uint32_t number) {
    Labels l;
    if (bp_settings_get_integer(settings, BP_SETTINGS_FILE_AFFINITIES) != 0) {
        std::string digits = format("%08X", number).substr(4);
        l.first = "BPBI" + digits;
        l.second = "BPBJ" + digits;
    }
    return l;
}

uint32_t setting(const bp_settings_t *s, uint64_t id) { return uint32_t(bp_settings_get_integer(s, id)); }

// Removes one trailing slash but keeps "/" itself, since an empty path would not name the root.
std::string without_slash(const std::string &d) { return d.size() > 1 && d.back() == '/' ? d.substr(0, d.size() - 1) : d; }
// "/a/b/" gives "/a", "/a" gives "/", and a bare name such as "a" gives ".". The trailing slash
// has to go first, or rfind would stop at it and return the directory itself.
std::string parent_of(const std::string &d) {
    std::string p = without_slash(d);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// A failed stat of whatever kind counts as absent, so a path that cannot be reached looks the same
// as one that is missing. The type is not looked at: a plain file also counts as existing.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Makes a directory entry durable: fsync of the parent of path.
ml_error_stack *sync_parent(const std::string &path) {
    std::string dir = parent_of(path);
    const std::string folder = dir == "/" ? dir : dir + "/";  // a folder's own path for the fences
    // The fence is asked before the directory is touched; if it refuses, nothing is synced and the
    // caller gets an I/O error.
    ml_error_stack *e = ml_fence_check(folder.c_str());
    if (e != nullptr) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    ml_disk_kill_point("sync", dir.c_str(), 0);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ml_error_stack_create_os_error(errno, "Unable to open directory \"%s\".", dir.c_str());
    if (fsync(fd) != 0) {
        // errno is saved at once because the calls that follow may change it. A failed fsync
        // leaves it unknown whether the entry is on disk, so the failure is also passed to the
        // fence and not just returned.
        const int number = errno;
        ml_fence_failed(folder.c_str(), "fsync", number);
        e = ml_error_stack_create_os_error(number, "Unable to sync directory \"%s\".", dir.c_str());
    }
    close(fd);
    if (e != nullptr) ml_error_stack_set_code(e, BP_ERROR_IO);
    return e;
}

// A new directory can be lost in a crash until its parent is synced, so success here means both
// steps worked. If the sync fails the directory exists all the same and the error is returned.
ml_error_stack *make_directory(bp_statistics_t *st, ml_log *log, const std::string &path) {
    ml_error_stack *e = bp_wrap_create_path(st, log, true, without_slash(path).c_str(), FT_DIRECTORY);
    if (e == nullptr) e = sync_parent(path);
    return e;
}

// Gives the last entry of the stack, or "" for null or an empty stack, so the result can go
// straight to a %s. The text belongs to the stack: log it before destroying e.
const char *text_of(const ml_error_stack *e) { return e && e->count ? e->entries[e->count - 1] : ""; }

// This and not_open both answer BP_ERROR_AGAIN, so a caller tells them apart by the text alone.
// The reference marks the place that refused the call.
ml_error_stack *unavailable(const bp_blob_bplus_tree_t *t, const char *reference) {
    return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
                                 t->number, reference);
}

ml_error_stack *not_open(const bp_blob_bplus_tree_t *t, const char *reference) {
    return ml_error_stack_create(BP_ERROR_AGAIN, "BLOB sub-tree 0x%08X files not open. %s", t->number, reference);
}

// The disk statistic moves by a signed change, so a sub-tree that shrinks lowers it. The two I/O
// counters are reset on every call, even when the change is 0 or there are no statistics; several
// callers pass 0 for that effect.
void update_statistics(bp_blob_bplus_tree_t *t, ml_log *log, int64_t change) {
    if (t->statistics != nullptr && change != 0) bp_statistics_add(t->statistics, log, BP_STAT_DISK, change);
    iostat_reset(t->index_io);
    iostat_reset(t->data_io);
}

// Picks a warning text by engine code and leaves e with the caller. Each format must take the
// number and then the text, in that order. A code outside the list is a programming error, so a
// new index code in the classifier needs a case here too.
void log_index_error(bp_blob_bplus_tree_t *t, ml_log *log, int32_t code, const ml_error_stack *e) {
    const char *f = nullptr;
    switch (code) {
        case 201: case 221: case 222: f = "BLOB sub-tree 0x%08X index access error. %s"; break;
        case 211: f = "BLOB sub-tree 0x%08X index reported corruption. %s"; break;
        case 212: f = "BLOB sub-tree 0x%08X index reported too new. Changing to old format. %s"; break;
        case 213: f = "BLOB sub-tree 0x%08X index reported too old. Attempting to update. %s"; break;
        default: ML_FAIL("Inconsistent error code of %u.", unsigned(code)); return;
    }
    if (log != nullptr) ML_LOG(log, ml_log_level::Warning, f, t->number, text_of(e));
}

// Called back by the index upgrade in prepare_index for a stored header block. The target may be
// larger than the source but not smaller, as the newer header needs at least the old space. A
// result of 0 from the header code means that the block could not be converted.
ml_error_stack *convert_header_block(const uint8_t *source, uint32_t source_length, uint8_t *target,
                                     uint32_t target_length, ml_log *) {
    if (target_length < source_length) {
        ML_FAIL("Cannot reserialise into smaller block.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "Cannot reserialise into smaller block.");
    }
    if (bp_blob_header_upgrade_block(source, source_length, target, target_length) == 0)
        return ml_error_stack_create(BP_ERROR_CORRUPT, "Block version invalid.");
    return nullptr;
}

}  // namespace

// The BLOB directory must already end in a slash, because the number is appended directly:
// "/p/blob/" and 0x2A give "/p/blob/0000002A/". The result ends in a slash as well, which the
// functions here strip where a plain path is needed.
std::string bp_blob_bplus_tree_directory(const std::string &blob_directory, uint32_t number) {
    return blob_directory + format("%08X", number) + "/";
}

// Null is tested first because the other tests read the object. The two magic values are compared
// separately, so the report tells which one is damaged.
void bp_blob_bplus_tree_check(const bp_blob_bplus_tree_t *t) {
    if (t == nullptr) ML_FAIL("BLOB B+ tree is NULL.");
    else if (t->magic1 != BP_BLOB_BPLUS_TREE_MAGIC1) ML_FAIL("BLOB B+ tree MAG1.");
    else if (t->magic2 != BP_BLOB_BPLUS_TREE_MAGIC2) ML_FAIL("BLOB B+ tree MAG2.");
}

// Rewrites the code of e in place and returns the same stack, so the caller's ownership does not
// change; null passes through. For example 223 becomes BP_ERROR_DISK_FULL and 301 BP_ERROR_IO. The
// flag matters for codes outside the table: true turns them into BP_ERROR_LOGIC, false leaves them
// to the general mapping.
ml_error_stack *bp_blob_bplus_tree_map_error(ml_error_stack *e, bool logic) {
    if (e == nullptr) return nullptr;
    int32_t c = ml_error_stack_code(e), engine;
    switch (c) {
        case 201: case 202: case 221: case 222: case 301: case 302: case 321: case 322: case 331: case 332: case 333:
            engine = BP_ERROR_IO; break;
        case 203: case 211: case 303: case 311: case 312: case 341: case 351: case 371: case 391:
            engine = BP_ERROR_CORRUPT; break;
        case 212: engine = BP_ERROR_VERSION_TOO_NEW; break;
        case 213: engine = BP_ERROR_VERSION_TOO_OLD; break;
        case 223: engine = BP_ERROR_DISK_FULL; break;
        case 224: engine = BP_ERROR_NO_SYSTEM_RESOURCES; break;
        case 231: engine = BP_ERROR_BLOB_NOT_FOUND; break;
        case 232: engine = BP_ERROR_BAD_SETTINGS; break;
        case 241: case 361: engine = BP_ERROR_INTERNAL; break;
        case 251: engine = BP_ERROR_CANCELLED; break;
        case 214: case 399: engine = BP_ERROR_LOGIC; break;
        default:
            if (logic) engine = BP_ERROR_LOGIC;
            else return bp_wrap_map_error(e, true);
    }
    ml_error_stack_set_code(e, engine);
    return e;
}

// Builds the object in memory without touching the sub-tree's files; bp_blob_bplus_tree_open does
// that later. On failure *out stays null. The settings, states, statistics, space and handler
// object are kept as pointers, so they must outlive the sub-tree.
ml_error_stack *bp_blob_bplus_tree_create(bp_blob_bplus_tree_t **out, ml_log *log, uint32_t number,
                                          const char *blob_directory, bp_settings_t *settings, bp_states_t *states,
                                          bp_statistics_t *statistics, bp_blob_space_t *space, bool read_errors,
                                          bp_blob_bplus_tree_corruption_fn handler, void *handler_object) {
    *out = nullptr;
    // notify_and_release calls the handler without testing it, so a missing one is refused here.
    if (handler == nullptr) {
        ML_FAIL("NULL corruption handler function.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "NULL corruption handler function.");
    }
    if (handler_object == nullptr) {
        ML_FAIL("NULL object for corruption function.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "NULL object for corruption function.");
    }
    mutex_shared *lock = nullptr;
    // The mutex comes before the object: if it cannot be made there is nothing to undo.
    ml_error_stack *e = bp_wrap_shared_mutex_create(&lock, "BLOB B+ tree mutex", 37);
    if (e != nullptr) return e;
    auto *t = new bp_blob_bplus_tree_t();
    t->magic1 = BP_BLOB_BPLUS_TREE_MAGIC1;
    t->number = number;
    t->name = format("BLOB sub-tree 0x%08X", number);
    t->directory = bp_blob_bplus_tree_directory(blob_directory, number);
    // This decides whether opening restores the counter from the index and whether
    // next_sequence_tag may be called at all.
    t->sequence_tags = bp_settings_get_integer(settings, BP_SETTINGS_BLOB_TAG) == 2;
    t->tag_width = bp_settings_get_tag_width(settings);
    t->index_io = iostat_create();
    t->data_io = iostat_create();
    t->log = log;
    t->statistics = statistics;
    t->lock = lock;
    t->settings = settings;
    t->states = states;
    t->repair_report_lines = 1000;
    t->handler = handler;
    t->handler_object = handler_object;
    t->read_errors = read_errors;
    // Both names are siblings of the live directory, for example ".../0000002A_temp/" beside
    // ".../0000002A/". A rename between them therefore stays within one parent, and syncing that
    // parent covers the old and the new entry.
    t->temporary_directory = without_slash(t->directory) + "_temp/";
    t->defrag_directory = without_slash(t->directory) + "_defrag/";
    t->space = space;
    ml_mutex_initialise(&t->defrag_mutex, "BLOB sub-tree defrag mutex", ML_MUTEX_NO_ORDER);
    t->defrag_thread_count = 1;
    t->magic2 = BP_BLOB_BPLUS_TREE_MAGIC2;
    *out = t;
    return nullptr;
}

// Refuses a directory that already exists, so it cannot overwrite a sub-tree. The directory is
// made durable before the files are created in it. Only engine errors go through the mapping, as
// those from the first two steps already have their codes.
ml_error_stack *bp_blob_bplus_tree_create_files_at(const std::string &dir, uint32_t number,
                                                   const bp_settings_t *settings, ml_log *log,
                                                   bp_statistics_t *statistics) {
    io_stat *io = iostat_create();
    Labels l = labels(settings, number);
    ml_error_stack *e = nullptr;
    if (exists(without_slash(dir))) e = ml_error_stack_create(BP_ERROR_EXISTS, "%s already exists.", dir.c_str());
    if (e == nullptr) e = make_directory(statistics, log, dir);
    uint64_t size = 0;
    if (e == nullptr) {
        e = ml_strand_system_create(dir.c_str(), l.one(), l.two(), NAME, uint32_t(bp_settings_get_tag_width(settings)),
                                    uint32_t(bp_blob_header_current_size()),
                                    setting(settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE),
                                    setting(settings, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
                                    setting(settings, BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS),
                                    setting(settings, BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), io, io, log,
                                    &size);
        e = bp_blob_bplus_tree_map_error(e, true);
    }
    // The size reported by the engine is added in full, since a new sub-tree had no share in the
    // disk statistic before.
    if (e == nullptr && statistics != nullptr) bp_statistics_add(statistics, log, BP_STAT_DISK, int64_t(size));
    iostat_destroy(io);
    if (e != nullptr) ml_error_stack_push(e, "Unable to create new BLOB sub-tree 0x%08X.", number);
    return e;
}

ml_error_stack *bp_blob_bplus_tree_create_files(const char *blob_directory, uint32_t number,
                                                const bp_settings_t *settings, ml_log *log,
                                                bp_statistics_t *statistics) {
    std::string parent = without_slash(blob_directory);
    if (!exists(parent)) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB directory [%s] is missing. Recreating...", blob_directory);
        ml_error_stack *e = make_directory(statistics, log, blob_directory);
        // Between the test and the creation someone else may have made the parent. That is the
        // wanted result, so the error is dropped and the sub-tree is created in it.
        if (e != nullptr && ml_error_stack_code(e) == BP_ERROR_EXISTS) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e != nullptr) {
            ml_error_stack_push(e, "Unable to create new BLOB sub-tree 0x%08X.", number);
            return e;
        }
    }
    return bp_blob_bplus_tree_create_files_at(bp_blob_bplus_tree_directory(blob_directory, number), number, settings,
                                              log, statistics);
}

bool bp_blob_bplus_tree_files_absent(const char *directory) { return ml_strand_system_files_absent(directory, NAME); }

namespace {

// The state bits of one directory (1 exists, 2 data file, 4 index file).
uint32_t directory_state(const std::string &dir) {
    if (!exists(without_slash(dir))) return 0;
    uint32_t s = 1;
    bool data = false, index = false;
    // An error while looking for a file is dropped and the file counts as missing. A complete
    // directory gives 7, one without its index 3, and an empty one 1.
    ml_error_stack *e = ml_strand_system_data_exists(dir.c_str(), NAME, nullptr, nullptr, &data, 0);
    if (e != nullptr) ml_error_stack_destroy(e);
    e = ml_strand_system_index_exists(dir.c_str(), NAME, nullptr, nullptr, &index, 0);
    if (e != nullptr) ml_error_stack_destroy(e);
    if (data) s |= 2;
    if (index) s |= 4;
    return s;
}

}  // namespace

// A directory that is not there is a success, so a removal can be repeated. The order matters: the
// fence is asked first, then the tree is deleted, then the parent is synced to make the loss of
// the entry durable.
ml_error_stack *bp_blob_bplus_tree_remove_directory(const std::string &dir) {
    std::string path = without_slash(dir);
    if (!exists(path)) return nullptr;
    if (ml_error_stack *e = ml_fence_check(path.c_str())) {
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    ml_disk_kill_point("unlink", path.c_str(), 0);
    // Cleared so that a value found after the delete comes from the delete. Without this an old
    // errno could be taken for the cause below.
    errno = 0;
    ml_error_stack *e = file_delete(path.c_str(), path.size(), FT_DIRECTORY);
    const int saved = errno;
    if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) {
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    if (e != nullptr) {
        // Part of the tree's files may be gone: the tree is neither there
        // nor not, and the store is fenced.
        const int number = saved != 0 && ml_os_error_code(saved) == ml_error_stack_code(e) ? saved : EIO;
        // The saved errno is used only if it translates to the code the delete returned; otherwise
        // EIO stands in. The path gets its slash back because the fences know a folder in that
        // form.
        ml_fence_failed((path + "/").c_str(), "remove", number);
        ml_error_stack_set_code(e, BP_ERROR_IO);
        return e;
    }
    return sync_parent(dir);
}

// For callers that can go on without the removal: the error is logged and dropped. A failed
// removal still reaches the fence inside remove_directory, so dropping the error here does not
// hide it from later writes.
void bp_blob_bplus_tree_delete_directory(bp_blob_bplus_tree_t *t, ml_log *log, const std::string &dir) {
    if (!exists(without_slash(dir))) return;
    ml_error_stack *e = bp_blob_bplus_tree_remove_directory(dir);
    if (e == nullptr) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Information, "Deleted BLOB sub-tree 0x%08X directory %s.", t->number, dir.c_str());
    } else {
        if (log != nullptr) ML_LOG(log, ml_log_level::Information, "%s", text_of(e));
        ml_error_stack_destroy(e);
    }
}

// After the rename the parent of the target is synced. That is enough for the directories of a
// sub-tree, as source and target share that parent. A failed sync returns an error although the
// rename has already happened.
ml_error_stack *bp_blob_bplus_tree_rename_directory(bp_blob_bplus_tree_t *t, ml_log *log, const std::string &from,
                                                    const std::string &to) {
    std::string a = without_slash(from), b = without_slash(to);
    ml_disk_kill_point("rename", a.c_str(), 0);
    ml_error_stack *e = bp_wrap_file_rename(t->statistics, log, true, a.c_str(), b.c_str());
    if (e == nullptr) e = sync_parent(to);
    return e;
}

// Opens the files in a directory chosen by the caller and hands the strand system back through
// out, leaving t->strands alone. One I/O counter serves index and data alike, unlike open_strands,
// which keeps them apart.
ml_error_stack *bp_blob_bplus_tree_open_strands_at(bp_blob_bplus_tree_t *t, const std::string &directory, io_stat *io,
                                                   ml_log *log, ml_strand_system **out) {
    Labels l = labels(t->settings, t->number);
    return ml_strand_system_open(
        out, directory.c_str(), l.two(), NAME, uint32_t(t->tag_width), t->name.c_str(),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), io, io, log);
}

// Opens the live directory into t->strands. The caller holds the exclusive lock, as
// bp_blob_bplus_tree_open does, because readers use that pointer under the shared lock.
ml_error_stack *bp_blob_bplus_tree_open_strands(bp_blob_bplus_tree_t *t, ml_log *log) {
    Labels l = labels(t->settings, t->number);
    return ml_strand_system_open(
        &t->strands, t->directory.c_str(), l.two(), NAME, uint32_t(t->tag_width), t->name.c_str(),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS),
        setting(t->settings, BP_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS), t->index_io, t->data_io, log);
}

void bp_blob_bplus_tree_update_statistics(bp_blob_bplus_tree_t *t, ml_log *log, int64_t change) {
    update_statistics(t, log, change);
}

// Makes sure the live directory is the best copy available before the files are opened. States are
// the bit sums of directory_state: 7 is complete, and (s & 3) == 3 has data but perhaps no index.
// For example m = 1, d = 7, tt = 0 deletes the live directory, which has no data, and renames the
// defrag copy into its place.
ml_error_stack *bp_blob_bplus_tree_recover_directories(bp_blob_bplus_tree_t *t, ml_log *log) {
    uint32_t m = directory_state(t->directory), d = directory_state(t->defrag_directory),
             tt = directory_state(t->temporary_directory);
    const std::string *source = nullptr;
    if (m != 0) {
        // With all three present there is no telling which copy counts, so nothing is deleted.
        // BP_ERROR_LOGIC is the one code that bp_blob_bplus_tree_open does not drop after
        // recovery.
        if (d != 0 && tt != 0)
            return ml_error_stack_create(BP_ERROR_LOGIC, "Unknown BLOB sub-tree 0x%08X directory state.", t->number);
        if ((m & 3) == 3) {
            // M is the live copy: a defrag copy or an old copy left by a
            // swap cut short after its rename goes, so that the next swap
            // does not meet all three.
            if (d != 0) bp_blob_bplus_tree_delete_directory(t, log, t->defrag_directory);
            if (tt != 0) bp_blob_bplus_tree_delete_directory(t, log, t->temporary_directory);
            return nullptr;
        }
        // At most one of the two copies exists at this point, so the order of these tests does not
        // choose between them. They decide whether the copy has at least its data file.
        if (tt == 7) source = &t->temporary_directory;
        else if (d == 7) source = &t->defrag_directory;
        else if ((tt & 3) == 3) source = &t->temporary_directory;
        else if ((d & 3) == 3) source = &t->defrag_directory;
        // No copy with a data file exists, so the live directory stays as it is; check_files then
        // reports what it lacks.
        if (source == nullptr) return nullptr;
        std::string path = without_slash(t->directory);
        ml_disk_kill_point("unlink", path.c_str(), 0);
        // The rename below needs the name free, so the unusable directory goes first and its
        // parent is synced. A directory already gone is fine. If the delete or the sync fails the
        // copy is not touched and remains under its own name.
        ml_error_stack *e = file_delete(path.c_str(), path.size(), FT_DIRECTORY);
        if (e != nullptr && ml_error_stack_code(e) == ML_ERROR_NOT_FOUND) {
            ml_error_stack_destroy(e);
            e = nullptr;
        }
        if (e == nullptr) e = sync_parent(t->directory);
        if (e != nullptr) {
            e = bp_wrap_map_error(e, true);
            if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "%s", text_of(e));
            return e;
        }
    } else {
        // Here both copies may exist, so the order decides. A complete copy beats one without an
        // index, whichever it is: d = 3 and tt = 7 takes the temporary one. Among equals the
        // defrag copy wins. The last two tests accept a directory without data too, and
        // check_files then reports the missing file.
        if (d == 7) source = &t->defrag_directory;
        else if (tt == 7) source = &t->temporary_directory;
        else if ((d & 3) == 3) source = &t->defrag_directory;
        else if ((tt & 3) == 3) source = &t->temporary_directory;
        else if (d != 0) source = &t->defrag_directory;
        else if (tt != 0) source = &t->temporary_directory;
        // None of the three directories exists, so an empty sub-tree is created and opening goes
        // on with it. Its former BLOBs are not brought back by this.
        if (source == nullptr) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Information, "BLOB sub-tree 0x%08X directory %s is missing. Recreating...",
                       t->number, t->directory.c_str());
            std::string blob_directory = parent_of(t->directory) + "/";
            return bp_blob_bplus_tree_create_files(blob_directory.c_str(), t->number, t->settings, log, t->statistics);
        }
    }
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Notice, "BLOB sub-tree 0x%08X directory is missing. Recovering from %s...", t->number,
               source->c_str());
    ml_error_stack *e = bp_blob_bplus_tree_rename_directory(t, log, *source, t->directory);
    if (e != nullptr) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Notice, "%s", text_of(e));
        return e;
    }
    // The copy that was not chosen goes only after the rename has succeeded, so a failed rename
    // leaves both in place. The pointers are compared because the chosen copy now carries the live
    // name.
    if (d != 0 && source != &t->defrag_directory) bp_blob_bplus_tree_delete_directory(t, log, t->defrag_directory);
    if (tt != 0 && source != &t->temporary_directory) bp_blob_bplus_tree_delete_directory(t, log, t->temporary_directory);
    return nullptr;
}

// Goes from the outside in, so a missing directory is reported as 333 and not as a missing file.
// During opening the classifier stores these codes unchanged, which keeps the kind of loss known.
ml_error_stack *bp_blob_bplus_tree_check_files(bp_blob_bplus_tree_t *t) {
    if (!exists(without_slash(t->directory)))
        return ml_error_stack_create(333, "BLOB sub-tree 0x%08X directory %s is missing.", t->number, t->directory.c_str());
    uint32_t s = directory_state(t->directory);
    if (!(s & 2)) return ml_error_stack_create(332, "BLOB sub-tree 0x%08X data file is missing.", t->number);
    if (!(s & 4)) return ml_error_stack_create(331, "BLOB sub-tree 0x%08X index file is missing.", t->number);
    return nullptr;
}

ml_error_stack *bp_blob_bplus_tree_prepare_index(bp_blob_bplus_tree_t *t, ml_log *log) {
    // A header shorter than the current one marks an index written in an older layout. The upgrade
    // passes the blocks through convert_header_block and returns the node size, which goes back
    // into the settings so that they match the new index.
    if (ml_strand_system_get_user_data_length(t->strands) < bp_blob_header_current_size()) {
        Labels l = labels(t->settings, t->number);
        uint32_t node_size = 0;
        std::string text = format("Upgrading BLOB sub-tree 0x%08X index", t->number);
        ml_error_stack *e = ml_strand_system_upgrade_user_data(
            t->strands, l.one(), l.two(), &node_size, uint32_t(bp_blob_header_current_size()),
            setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE),
            setting(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE), log, text.c_str(),
            convert_header_block);
        if (e != nullptr) {
            update_statistics(t, log, 0);
            return e;
        }
        bp_settings_set_integer(t->settings, BP_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE, node_size);
    }
    if (t->sequence_tags) {
        std::vector<uint8_t> key;
        // The counter continues from the last key in the index, so tags issued before the restart
        // are not issued again. An empty index gives an empty key, the counter stays 0 and the
        // first tag gets 1.
        ml_error_stack *e = ml_strand_system_get_root_last_key(t->strands, log, &key);
        if (e != nullptr) return e;
        t->sequence_counter = 0;
        if (!key.empty()) {
            if (key.size() != 16) {
                // A stored key of another width: the index is not what
                // this pool's settings describe.
                return ml_error_stack_create(211, "Sequence tag wrong length.");
            }
            // The last eight bytes hold the counter, highest byte first. Bytes ending in 01 02
            // give 258, so the next tag carries 259.
            for (int i = 8; i < 16; i++) t->sequence_counter = t->sequence_counter << 8 | key[i];
        }
    }
    update_statistics(t, log, 0);
    return nullptr;
}

void bp_blob_bplus_tree_lock(bp_blob_bplus_tree_t *t, bool exclusive) {
    mutex_shared_lock(t->lock, exclusive ? ML_LOCK_EXCLUSIVE : ML_LOCK_SHARED);
}

void bp_blob_bplus_tree_unlock(bp_blob_bplus_tree_t *t, bool exclusive) {
    // Refreshed while the lock is still held, so that is_open can answer from the atomic without
    // taking the lock. Code that opens or closes the strands must therefore leave through this
    // function, or the answer goes stale.
    if (exclusive) t->strands_open.store(t->strands != nullptr && ml_strand_system_is_open(t->strands));
    mutex_shared_unlock(t->lock, exclusive ? ML_LOCK_EXCLUSIVE : ML_LOCK_SHARED);
}

// The caller holds the lock, since corruption_code and strands may change without it. Corruption
// is tested first: a corrupt sub-tree gets that message even if its files are closed too.
ml_error_stack *bp_blob_bplus_tree_check_available(bp_blob_bplus_tree_t *t, const char *reference) {
    bp_blob_bplus_tree_check(t);
    if (t->corruption_code != 0) return unavailable(t, reference);
    return t->strands != nullptr && ml_strand_system_is_open(t->strands) ? nullptr : not_open(t, reference);
}

// Ends an exclusive section and must be called with that lock held. The reported flag is set under
// the lock, so of several threads that meet the same corruption just one calls the handler. The
// hook and the handler run after the unlock and may take the lock themselves; the sub-tree must
// stay alive until they return.
void bp_blob_bplus_tree_notify_and_release(bp_blob_bplus_tree_t *t, ml_log *log) {
    bool call = t->corruption_code != 0 && !t->corruption_reported;
    if (call) t->corruption_reported = true;
    // Counted out of service before anyone else can see the sub-tree so.
    if (call && t->out_of_service != nullptr) t->out_of_service(t->handler_object, t->number);
    bp_blob_bplus_tree_unlock(t, true);
    if (!call) return;
    if (bp_blob_bplus_tree_reported_hook_fn hook = g_reported_hook.load())
        hook(g_reported_hook_context.load(), t->number);
    t->handler(t->handler_object, t->number, log);
}

void bp_blob_bplus_tree_set_reported_hook(bp_blob_bplus_tree_reported_hook_fn hook, void *context) {
    // The context goes in before the hook, so a thread that already sees the new hook also finds
    // its context.
    g_reported_hook_context.store(context);
    g_reported_hook.store(hook);
}

// Decides whether an engine error takes the sub-tree out of service, and sets the code the caller
// sees. The phase matters: 221 while opening is stored as corruption 211 and answered with
// BP_ERROR_AGAIN, but in another phase it becomes a plain BP_ERROR_IO. The caller holds the
// exclusive lock and must end with notify_and_release, or the handler does not hear of the
// corruption.
ml_error_stack *bp_blob_bplus_tree_classify_error(bp_blob_bplus_tree_t *t, ml_log *log, bp_blob_bplus_tree_phase phase,
                                                  const char *reference, ml_error_stack *e) {
    if (e == nullptr) return nullptr;
    int32_t code = ml_error_stack_code(e);
    uint32_t before = t->corruption_code;
    // Keeps the first corruption: with 331 already recorded, a later 311 changes the error code
    // but not the stored one. The opening branch below overwrites it instead.
    auto record = [&](uint32_t c) {
        if (before == 0) t->corruption_code = c;
        ml_error_stack_set_code(e, BP_ERROR_AGAIN);
    };
    if (phase == bp_blob_bplus_tree_phase::open) {
        if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "Error opening BLOB sub-tree 0x%08X. %s", t->number, text_of(e));
        switch (code) {
            // While opening, even an index access error counts as index corruption, because the
            // sub-tree cannot be used without its index. The warning still names the original
            // kind, as it is logged with the engine code.
            case 201: case 211: case 212: case 213: case 221: case 222:
                log_index_error(t, log, code == 211 ? 211 : code, e);
                t->corruption_code = 211;
                ml_error_stack_set_code(e, BP_ERROR_AGAIN);
                break;
            // Read and open errors of the data file are treated the same way and all stored as
            // 311.
            case 301: case 311: case 321: case 322:
                t->corruption_code = 311;
                ml_error_stack_set_code(e, BP_ERROR_AGAIN);
                break;
            case 331: case 332: case 333:
                t->corruption_code = uint32_t(code);
                ml_error_stack_set_code(e, BP_ERROR_AGAIN);
                break;
            default: e = bp_blob_bplus_tree_map_error(e, true);
        }
    } else {
        const char *d = t->directory.c_str();
        switch (code) {
            case 203: case 351:
                if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X files not open. %s", t->number, text_of(e));
                record(uint32_t(code));
                break;
            // The one code here answered with BP_ERROR_AGAIN without recording corruption, so the
            // sub-tree stays in service and the caller can repeat the call.
            case 371: ml_error_stack_set_code(e, BP_ERROR_AGAIN); break;
            case 211: case 212: case 213:
                log_index_error(t, log, code, e);
                record(211);
                break;
            case 311: case 341:
                if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X reported corruption. %s", t->number, text_of(e));
                record(311);
                break;
            case 331:
                if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X index file is missing. %s", t->number, text_of(e));
                record(331);
                break;
            case 332:
                if (log != nullptr) ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X data file is missing. %s", t->number, text_of(e));
                record(332);
                break;
            case 333:
                if (log != nullptr)
                    ML_LOG(log, ml_log_level::Warning, "BLOB sub-tree 0x%08X directory %s is missing. %s", t->number, d, text_of(e));
                record(333);
                break;
            default:
                if (log != nullptr) ML_LOG(log, ml_log_level::Information, "BLOB sub-tree 0x%08X error: %s", t->number, text_of(e));
                e = bp_blob_bplus_tree_map_error(e, true);
        }
        // The sub-tree was out of service before this error, so the usual message is put on top of
        // it. The first error that records corruption is returned without it.
        if (before != 0 && ml_error_stack_code(e) == BP_ERROR_AGAIN)
            ml_error_stack_push(e, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s", t->number, reference);
    }
    // Earlier verification results no longer hold once corruption is recorded, whether by this
    // error or by a previous one.
    if (t->corruption_code != 0) {
        t->index_verified = false;
        t->fully_verified = false;
    }
    return e;
}

ml_error_stack *bp_blob_bplus_tree_open(bp_blob_bplus_tree_t *t, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    bp_blob_bplus_tree_lock(t, true);
    // A second open does not reopen anything; it reports whether the sub-tree can be used. This
    // includes one whose strands were kept after corruption, which gets the unavailable error.
    if (t->strands != nullptr) {
        ml_error_stack *e = bp_blob_bplus_tree_check_available(t, "Internal reference #4E4CBFAF");
        bp_blob_bplus_tree_unlock(t, true);
        return e;
    }
    ml_error_stack *e = bp_blob_bplus_tree_recover_directories(t, log);
    // Only the undecidable directory state stops the opening. Other recovery errors are dropped
    // because the file check that follows finds out whether the live directory is usable after
    // all.
    if (e != nullptr && ml_error_stack_code(e) != BP_ERROR_LOGIC) {
        ml_error_stack_destroy(e);
        e = nullptr;
    }
    ml_error_stack *files = bp_blob_bplus_tree_check_files(t);
    ml_error_stack *opened = bp_blob_bplus_tree_open_strands(t, log);
    // The strands are opened even if a file is missing. The arguments are ordered so that the
    // recovery error comes first, then the missing file and last the engine's own error, which
    // lets the classifier see 331 to 333 and not a follow-up error.
    e = ml_error_stack_keep_first(e, ml_error_stack_keep_first(files, opened));
    if (e == nullptr) e = bp_blob_bplus_tree_prepare_index(t, log);
    // The size is taken even if preparing the index failed, since the files are open then as well.
    // It is the base for later changes to the disk statistic. Failing to read it is logged and
    // does not fail the opening.
    if (t->strands != nullptr && ml_strand_system_is_open(t->strands)) {
        uint64_t size = 0;
        ml_error_stack *s = ml_strand_system_get_size(t->strands, &size);
        if (s == nullptr) {
            t->size = size;
        } else {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning, "Unable to retrieve BLOB sub-tree 0x%08X on-disk size. %s", t->number, text_of(s));
            ml_error_stack_destroy(s);
        }
    }
    if (e != nullptr) {
        e = bp_blob_bplus_tree_classify_error(t, log, bp_blob_bplus_tree_phase::open, "Internal reference #4441AD3B.", e);
        ml_error_stack_push(e, "Error opening BLOB sub-tree 0x%08X.", t->number);
        // Without corruption the strands are closed and the pointer cleared, so a later open
        // starts from the beginning. With corruption they are kept if present, and the next open
        // answers that the sub-tree is unavailable.
        if (t->corruption_code == 0 && t->strands != nullptr) {
            uint64_t ignored = 0;
            ml_error_stack *c = ml_strand_system_close(t->strands, log, &ignored);
            if (c != nullptr) ml_error_stack_destroy(c);
            t->strands = nullptr;
        }
    }
    update_statistics(t, log, 0);
    bp_blob_bplus_tree_notify_and_release(t, log);
    return e;
}

// Null is accepted. The exclusive lock waits for running operations, but the caller has to make
// sure that no new one starts, because the lock itself is destroyed next. The handler is not
// called from here, even for corruption that is still outstanding.
void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree_t *t, ml_log *log) {
    if (t == nullptr) return;
    bp_blob_bplus_tree_check(t);
    if (t->defrag != nullptr)
        ML_FAIL("Destroying the BLOB B+ tree object with outstanding defragmentation operation.");
    bp_blob_bplus_tree_lock(t, true);
    if (t->corruption_code != 0 && log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.", t->number);
    if (t->strands != nullptr) {
        // Starts at the known size, so if the close does not supply a new one the change passed to
        // the statistics is 0.
        uint64_t final_size = t->size;
        ml_error_stack *c = ml_strand_system_close(t->strands, log, &final_size);
        t->strands = nullptr;
        t->corruption_code = 0;
        if (c != nullptr) {
            if (log != nullptr) {
                ML_LOG(log, ml_log_level::Warning, "Failed to close BLOB sub-tree 0x%08X files.", t->number);
                ML_LOG(log, ml_log_level::Debug, "BLOB sub-tree 0x%08X error: %s", t->number, text_of(c));
            }
            ml_error_stack_destroy(c);
        }
        update_statistics(t, log, int64_t(final_size) - int64_t(t->size));
    } else if (log != nullptr) {
        ML_LOG(log, ml_log_level::Information, "BLOB sub-tree 0x%08X files not open. %s", t->number, "Internal reference #C066AE82.");
    }
    bp_blob_bplus_tree_unlock(t, true);
    mutex_shared_destroy(t->lock);
    ml_mutex_finalise(&t->defrag_mutex);
    iostat_destroy(t->index_io);
    iostat_destroy(t->data_io);
    // Other magic values are written before the memory is freed, so a check through an old pointer
    // does not find the valid ones there.
    t->magic1 = BP_BLOB_BPLUS_TREE_DEAD1;
    t->magic2 = BP_BLOB_BPLUS_TREE_DEAD2;
    delete t;
}

uint32_t bp_blob_bplus_tree_get_id(const bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    return t->number;
}
bool bp_blob_bplus_tree_is_corrupt(const bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    return t->corruption_code != 0;
}
// Reads the atomic without the lock, so the answer may be out of date as soon as it is returned.
// Code that goes on to use the strands should hold the lock while it asks, as get_blob_count does.
bool bp_blob_bplus_tree_is_open(const bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    return t->strands_open.load();
}
bool bp_blob_bplus_tree_is_usable(const bp_blob_bplus_tree_t *t) {
    return !bp_blob_bplus_tree_is_corrupt(t) && bp_blob_bplus_tree_is_open(t);
}
bool bp_blob_bplus_tree_is_scanned(const bp_blob_bplus_tree_t *t) {
    bp_blob_bplus_tree_check(t);
    return t->scan_count > 0;
}

ml_error_stack *bp_blob_bplus_tree_get_size(bp_blob_bplus_tree_t *t, uint64_t *size) {
    bp_blob_bplus_tree_check(t);
    if (size == nullptr) {
        ML_FAIL("NULL p_size.");
        return ml_error_stack_create(BP_ERROR_LOGIC, "NULL p_size.");
    }
    bp_blob_bplus_tree_lock(t, true);
    // If the strands are not open the size comes from the files in the directory, so a size can be
    // given for a closed sub-tree too.
    ml_error_stack *e = t->strands != nullptr && ml_strand_system_is_open(t->strands)
                            ? ml_strand_system_get_size(t->strands, size)
                            : ml_strand_system_get_file_size(t->directory.c_str(), NAME, size, nullptr, t->log);
    bp_blob_bplus_tree_unlock(t, true);
    return bp_blob_bplus_tree_map_error(e, true);
}

// Returns 0 both for an empty sub-tree and for one that cannot be used; the log entry is the only
// sign of the difference. The shared lock keeps the strands open between the test and the count.
uint64_t bp_blob_bplus_tree_get_blob_count(bp_blob_bplus_tree_t *t, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    bp_blob_bplus_tree_lock(t, false);
    uint64_t n = 0;
    if (bp_blob_bplus_tree_is_usable(t)) {
        n = ml_strand_system_get_initial_data_list_count(t->strands);
    } else {
        ml_error_stack *e = t->corruption_code != 0 ? unavailable(t, "Internal reference #93EB77AB")
                                                    : not_open(t, "Internal reference #93EB77AB");
        if (log != nullptr) ML_LOG(log, ml_log_level::Information, "%s", text_of(e));
        ml_error_stack_destroy(e);
    }
    bp_blob_bplus_tree_unlock(t, false);
    return n;
}

// Call it with the exclusive lock held and the strands open; it releases the lock on every path,
// so the caller must not unlock again. It brings the stored size and the disk statistic up to
// date. A new strand may be passed only together with a flush.
ml_error_stack *bp_blob_bplus_tree_finish(bp_blob_bplus_tree_t *t, bool flush, bool sync, ml_strand *new_strand,
                                          ml_log *log) {
    uint64_t size = 0;
    ml_error_stack *e = nullptr;
    if (flush) {
        e = ml_strand_system_flush(t->strands, sync, log, &size);
        if (e != nullptr) {
            if (new_strand != nullptr) {
                bool closed = false;
                // The flush failed, so the strand made in this section is taken back. The delete
                // reports through closed whether the object has gone as well; if not, it is closed
                // separately. An error from the delete is dropped in favour of the flush error.
                ml_error_stack *d = ml_strand_delete(new_strand, log, &closed);
                if (d != nullptr) ml_error_stack_destroy(d);
                if (!closed) ml_strand_close(new_strand);
            }
            // Classified before the release, so that corruption found by the flush reaches the
            // handler in the same call.
            e = bp_blob_bplus_tree_classify_error(t, log, bp_blob_bplus_tree_phase::write, "Internal reference #544F54D5.", e);
            bp_blob_bplus_tree_notify_and_release(t, log);
            return e;
        }
    } else {
        if (new_strand != nullptr) ML_FAIL("Must not supply strand object if not flushing.");
        e = ml_strand_system_get_size(t->strands, &size);
        if (e != nullptr) {
            bp_blob_bplus_tree_notify_and_release(t, log);
            return bp_blob_bplus_tree_map_error(e, true);
        }
    }
    // Growth from 1000 to 1500 adds 500 and the way back subtracts it. The casts come first
    // because the sizes are unsigned and a smaller new size would wrap. t->size changes after
    // this, since it is the old value needed here.
    update_statistics(t, log, int64_t(size) - int64_t(t->size));
    t->size = size;
    bp_blob_bplus_tree_notify_and_release(t, log);
    return nullptr;
}

ml_error_stack *bp_blob_bplus_tree_flush(bp_blob_bplus_tree_t *t, ml_log *log, bool sync) {
    bp_blob_bplus_tree_check(t);
    bp_blob_bplus_tree_lock(t, true);
    if (t->corruption_code != 0) {
        bp_blob_bplus_tree_unlock(t, true);
        return unavailable(t, "Internal reference #48B8085F.");
    }
    if (t->strands == nullptr || !ml_strand_system_is_open(t->strands)) {
        bp_blob_bplus_tree_unlock(t, true);
        return not_open(t, "Internal reference #48B8085F.");
    }
    // Hands the lock over to finish, which releases it. The two refusals above unlock for
    // themselves.
    return bp_blob_bplus_tree_finish(t, true, sync, nullptr, log);
}

ml_error_stack *bp_blob_bplus_tree_empty_caches(bp_blob_bplus_tree_t *t, ml_log *log) {
    bp_blob_bplus_tree_check(t);
    bp_blob_bplus_tree_lock(t, true);
    if (!bp_blob_bplus_tree_is_usable(t)) {
        ml_error_stack *e = t->corruption_code != 0 ? unavailable(t, "Internal reference #38BF085A")
                                                    : not_open(t, "Internal reference #38BF085A");
        bp_blob_bplus_tree_unlock(t, true);
        return e;
    }
    ml_error_stack *e = ml_strand_system_empty_caches(t->strands, log);
    if (e != nullptr) {
        bp_blob_bplus_tree_unlock(t, true);
        return bp_blob_bplus_tree_map_error(e, true);
    }
    // Emptying the caches may change the size on disk, so finish reads it again without flushing.
    return bp_blob_bplus_tree_finish(t, false, false, nullptr, log);
}

// Writes 16 bytes to tag: four zero bytes, the sub-tree number and the counter, both highest byte
// first. Number 0x12 and counter 258 give 00 00 00 00, 00 00 00 12, 00 00 00 00 00 00 01 02. In
// this order a byte-wise comparison follows the order of issue, and prepare_index reads the same
// eight bytes back.
void bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree_t *t, uint8_t *tag) {
    bp_blob_bplus_tree_check(t);
    if (!t->sequence_tags) {
        ML_FAIL("BLOB tag is not the sequence tag.");
        return;
    }
    bp_blob_bplus_tree_lock(t, true);
    // Raised before use, under the exclusive lock, so two threads cannot get the same value. The
    // bytes are written after the unlock from the local copy.
    uint64_t n = ++t->sequence_counter;
    bp_blob_bplus_tree_unlock(t, true);
    for (int i = 0; i < 4; i++) tag[i] = 0;
    for (int i = 0; i < 4; i++) tag[4 + i] = uint8_t(t->number >> (24 - 8 * i));
    for (int i = 0; i < 8; i++) tag[8 + i] = uint8_t(n >> (56 - 8 * i));
}

// The report is cleared first, so fields that cannot be filled are 0. A corrupt sub-tree whose
// files are still open gets complete = 0 but statistics_present = 1, because the counters depend
// on open strands alone.
void bp_blob_bplus_tree_get_report(bp_blob_bplus_tree_t *t, bp_blob_bplus_tree_report_t *r) {
    bp_blob_bplus_tree_check(t);
    if (r == nullptr) {
        ML_FAIL("Report information pointer NULL.");
        return;
    }
    *r = bp_blob_bplus_tree_report_t{};
    bp_blob_bplus_tree_lock(t, true);
    if (bp_blob_bplus_tree_is_usable(t)) {
        r->complete = 1;
    } else {
        ml_error_stack *e = t->corruption_code != 0 ? unavailable(t, "Internal reference #04BBE8AE")
                                                    : not_open(t, "Internal reference #04BBE8AE");
        if (t->log != nullptr)
            ML_LOG(t->log, ml_log_level::Information, "BLOB sub-tree 0x%08X report is incomplete. %s", t->number, text_of(e));
        ml_error_stack_destroy(e);
    }
    if (t->strands != nullptr && ml_strand_system_is_open(t->strands)) {
        bplustree_statistics_t st{};
        ml_strand_system_get_statistics(t->strands, &st);
        r->statistics_present = 1;
        r->index_depth = st.depth;
        // The position in this array is the position in r->counters: 0 to 3 cache memory, 4 to 6
        // leaf nodes, 7 to 9 internal nodes. A reader of the report relies on that order, so new
        // values belong at the end.
        const uint64_t values[10] = {st.max_node_cache_memory, st.node_cache_memory, st.max_journal_cache_memory,
                                     st.journal_cache_memory, st.leaf_hits, st.leaf_misses, st.leaf_churns,
                                     st.internal_hits, st.internal_misses, st.internal_churns};
        for (int i = 0; i < 10; i++) r->counters[i] = values[i];
    }
    bp_blob_bplus_tree_unlock(t, true);
}

// Tests for a null strand pointer and nothing more, so corruption does not stop the call here. The
// buffer stays the caller's; remove_read_buffer finds it again by the same memory pointer and
// returns its hit figures.
ml_error_stack *bp_blob_bplus_tree_add_read_buffer(bp_blob_bplus_tree_t *t, ml_log *log, uint64_t address, void *memory,
                                                   uint64_t size) {
    bp_blob_bplus_tree_check(t);
    if (t->strands == nullptr) return not_open(t, "Internal reference #A3D0B2C1.");
    return ml_strand_system_add_read_buffer(t->strands, log, address, memory, size);
}

ml_error_stack *bp_blob_bplus_tree_remove_read_buffer(bp_blob_bplus_tree_t *t, void *memory, uint64_t *hits,
                                                      uint64_t *served) {
    bp_blob_bplus_tree_check(t);
    if (t->strands == nullptr) return not_open(t, "Internal reference #5B71E0D4.");
    return ml_strand_system_remove_read_buffer(t->strands, memory, hits, served);
}

ml_error_stack *bp_blob_bplus_tree_dump(bp_blob_bplus_tree_t *t, ml_log *) {
    bp_blob_bplus_tree_check(t);
    return nullptr;
}
ml_error_stack *bp_blob_bplus_tree_dump_free_list(bp_blob_bplus_tree_t *t, ml_log *) {
    bp_blob_bplus_tree_check(t);
    return nullptr;
}
ml_error_stack *bp_blob_bplus_tree_dump_statistics(bp_blob_bplus_tree_t *t, ml_log *) {
    bp_blob_bplus_tree_check(t);
    return nullptr;
}
