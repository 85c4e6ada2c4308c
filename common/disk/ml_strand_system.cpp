// Strand system: files, creation, opening, closing, flushing, sizes,
// verification, the user-data upgrade and the diagnostic dumps. See
// ml_strand_system.h for the files and the invariants.
#include "common/disk/ml_strand_system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_progress.h"
#include "common/runtime/mutex_shared.h"
#include "common/runtime/o_stream.h"

namespace {

constexpr uint32_t LOCK_LEVEL = 0x7FFFFFFF;

// The parts are joined with nothing between them, so base_dir must bring its own trailing slash or
// name prefix: "/d/" and "blob" give "/d/blob_data.dat".
std::string heap_path_of(const char *base_dir, const char *name) {
    return std::string(base_dir) + name + "_data.dat";
}
// This gives a stem and not a file name. The tree's two files are the stem plus ".dat" and
// "_journal.dat", as own_file_names lists them.
std::string index_name_of(const char *base_dir, const char *name) {
    return std::string(base_dir) + name + "_index";
}
// Files under this stem are what ml_strand_system_open takes as the sign of an unfinished repair,
// so the suffix must stay the one the repair writes under.
std::string repair_name_of(const char *base_dir, const char *name) {
    return std::string(base_dir) + name + "_index_rec";
}
// The prefix plus an entry of own_file_names must spell the same path as the builders above: "/d/"
// + "blob" + "_" + "data.dat" equals heap_path_of. A suffix changed in one place has to change in
// the other, or the fence watches a file nobody uses.
std::string fence_prefix_of(const std::string &base_dir, const std::string &name) {
    return base_dir + name + "_";
}
// The strand system's own files after that prefix: the heap (and the
// bitmap of its repair), the index, the repair's index and the upgrade's
// index, each a stash of a data file and a journal. Nothing else: another
// strand system in the same folder may be named with this one's prefix.
const std::vector<std::string> &own_file_names() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. C++ makes this first initialization safe between threads.
    static const std::vector<std::string> names = {
        "data.dat",
        "data.dat_bitmap.dat",
        "data.dat_bitmap_counts.dat",
        "index.dat",
        "index_journal.dat",
        "index_rec.dat",
        "index_rec_journal.dat",
        "index_user_data_upgrade.dat",
        "index_user_data_upgrade_journal.dat",
    };
    return names;
}
// The result may be null, and both callers test for it before they open any file. A fence that was
// returned belongs to s and is given back with ml_fence_close.
ml_fence *open_fence(const ml_strand_system *s) {
    return ml_fence_open_files(fence_prefix_of(s->base_dir, s->name).c_str(), own_file_names(), nullptr,
                               nullptr);
}
// The suffix goes on the full index name, so the upgraded tree lies in the index's own folder. The
// rename that puts it in place therefore never crosses a file system by way of a different
// directory.
std::string upgrade_name_of(const std::string &index_name) {
    return index_name + "_user_data_upgrade";
}

// Overwrites s->index without closing it, so the caller must hold the lock exclusively and have no
// tree there. On failure the pointer is null, which is how the other methods recognise an index
// that is not there.
ml_error_stack *open_index(ml_strand_system *s, const char *label, ml_log *log) {
    std::string display = s->description + " index";
    bplustree_t *t = nullptr;
    ml_error_stack *e = bplustree_open(&t, s->index_io, label, s->index_name.c_str(),
                                       s->key_width, s->leaf_cache_size, s->internal_cache_size,
                                       display.c_str(), log);
    s->index = e == nullptr ? t : nullptr;
    return e;
}

}  // namespace

// The explicit return after the first assertion keeps the magic tests from reading through a null
// pointer should the assertion come back. Closing overwrites both magics, so a stale pointer is
// likely to be noticed here.
void ml_strand_system_check(const ml_strand_system *s) {
    ML_ASSERT(s != nullptr, "Strand system is NULL.");
    if (s == nullptr) return;
    ML_ASSERT(s->magic1 == ML_STRAND_SYSTEM_MAGIC1, "Strand system MAG1.");
    ML_ASSERT(s->magic2 == ML_STRAND_SYSTEM_MAGIC2, "Strand system MAG2.");
}

// The guard keeps the lock itself and not the system, so its destructor reads nothing from s. The
// mode is remembered because the unlock has to match the lock. The guard must go out of scope
// before the lock is destroyed.
ml_strand_guard::ml_strand_guard(ml_strand_system *s, int32_t mode) : lock_(s->lock), mode_(mode) {
    mutex_shared_lock(lock_, mode_);
}
ml_strand_guard::~ml_strand_guard() { mutex_shared_unlock(lock_, mode_); }

// Translates heap codes into strand codes. Only an address error takes dflt, since only the caller
// knows where the address came from: during verification it came from the index, so a bad address
// means a corrupt index. A code not listed becomes the general heap error, so a code must be
// translated only once; a strand code passed in would be read as a heap code.
int32_t ml_strand_system_heap_code(int32_t c, int32_t dflt) {
    switch (c) {
    case ML_DISK_HEAP_ERROR_DATA_CORRUPT: return ML_STRAND_ERROR_DATA_CORRUPT;
    case ML_DISK_HEAP_ERROR_READ: return ML_STRAND_ERROR_HEAP_READ;
    case ML_DISK_HEAP_ERROR_BLOCK_SIZE: return ML_STRAND_ERROR_BLOCK_SIZE;
    case ML_DISK_HEAP_ERROR_WRITE: return ML_STRAND_ERROR_HEAP_WRITE;
    case ML_DISK_HEAP_ERROR_OPEN: return ML_STRAND_ERROR_HEAP_OPEN;
    case ML_DISK_HEAP_ERROR_ADDRESS: return dflt;
    case ML_DISK_HEAP_ERROR_CANCELLED: return ML_STRAND_ERROR_CANCELLED;
    case ML_DISK_HEAP_ERROR_NO_SPACE: return ML_STRAND_ERROR_NO_SPACE;
    case ML_DISK_HEAP_ERROR_NO_MEMORY: return ML_STRAND_ERROR_NO_MEMORY;
    default: return ML_STRAND_ERROR_HEAP;
    }
}

// Changes the code in place and hands the same stack back, so a heap call can be wrapped directly.
// Null, meaning success, passes through.
ml_error_stack *ml_strand_system_recode(ml_error_stack *e, int32_t dflt) {
    if (e != nullptr) ml_error_stack_set_code(e, ml_strand_system_heap_code(ml_error_stack_code(e), dflt));
    return e;
}

// The gate the methods pass before they touch heap or index. It takes no lock, so the caller must
// already hold it, and the answer holds only as long as the caller keeps it. The flags pick the
// tests; with write set, the call may also change the index by undoing a failed write. The tag
// only tells apart the callers in the error text.
ml_error_stack *ml_strand_system_open_check(ml_strand_system *s, bool heap, bool write,
                                            bool index, const char *tag) {
    // For a write, an open heap is not enough, it must be writable too. A heap that is open but
    // not writable still passes for readers.
    if (heap && (s->heap == nullptr || !ml_disk_heap_is_open(s->heap) ||
                 (write && !ml_disk_heap_is_writable(s->heap))))
        return ml_error_stack_create(ML_STRAND_ERROR_HEAP_NOT_OPEN,
                                     "Strand system data not open. %s", tag);
    if (index && !bplustree_is_open(s->index))
        return ml_error_stack_create(ML_STRAND_ERROR_INDEX_NOT_OPEN,
                                     "Strand system index not open. %s", tag);
    // A fenced system refuses changes but goes on serving reads, since this test runs only for
    // writes. The state lasts until ml_strand_system_reopen_files replaces the fence or the system
    // is opened anew.
    if (write && s->fence != nullptr && ml_fence_is_fenced(s->fence)) {
        const std::string cause = ml_fence_cause(s->fence);
        return ml_error_stack_create(ML_STRAND_ERROR_HEAP_WRITE,
                                     "%s takes no change until it is opened again: %s. %s",
                                     s->description.c_str(), cause.c_str(), tag);
    }
    // This comes after the open tests on purpose: undoing works on the index, which must be known
    // to be open by then.
    if (write) {
        // A failed index write not yet undone is undone first.
        ml_error_stack *e = bplustree_settle(s->index);
        if (e != nullptr) {
            ml_error_stack_push(e, "%s takes no changes until a failed index write is undone. %s",
                                s->description.c_str(), tag);
            return e;
        }
    }
    return nullptr;
}

// Syncs the folder itself. On POSIX systems syncing a file does not make its directory entry
// durable, so this is needed after files were created or renamed.
ml_error_stack *ml_strand_system_sync_directory(const std::string &base_dir, const std::string &name) {
    // The directory part of the base (which may carry a name prefix).
    size_t slash = base_dir.rfind('/');
    // Cuts at the last slash: "/d/blob_" gives "/d", "blob_" gives "." and "/blob_" gives "/". The
    // root needs its own case because cutting at position 0 would leave an empty path.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : base_dir.substr(0, slash);
    // Checked and reported under the heap's file too: the strand system's
    // own domain holds its files, not the folder.
    const std::string heap = heap_path_of(base_dir.c_str(), name.c_str());
    ml_error_stack *e = ml_io_sync_folder(dir.c_str(), heap.c_str());
    if (e != nullptr) ml_error_stack_set_code(e, ML_STRAND_ERROR_HEAP_WRITE);
    return e;
}

// Makes the index, then the heap, then syncs the folder; each step runs only if the ones before it
// succeeded. Nothing is left open, so ml_strand_system_open must follow before the system can be
// used.
ml_error_stack *ml_strand_system_create(const char *base_dir, const char *label1,
                                        const char *label2, const char *name,
                                        uint32_t key_width, uint32_t user_data_length,
                                        uint32_t node_size, uint32_t heap_block_size,
                                        uint32_t heap_growth_blocks,
                                        uint32_t heap_free_list_blocks, io_stat *index_io,
                                        io_stat *data_io, ml_log *log, uint64_t *size) {
    ML_ASSERT(size != nullptr, "Size pointer NULL.");
    uint64_t index_size = 0;
    uint64_t heap_size = 0;
    std::string index_name = index_name_of(base_dir, name);
    ml_error_stack *e = bplustree_create(label1, label2, index_name.c_str(), node_size, key_width,
                                         user_data_length, index_io, log, &index_size);
    if (e == nullptr) {
        std::string heap_path = heap_path_of(base_dir, name);
        e = ml_strand_system_recode(
            ml_disk_heap_create(heap_path.c_str(), data_io, heap_block_size, heap_growth_blocks,
                                heap_free_list_blocks, log, &heap_size),
            ML_STRAND_ERROR_HEAP_OPEN);
    }
    if (e == nullptr) e = ml_strand_system_sync_directory(base_dir, name);
    // Both sizes start at zero, so the sum is defined even when a step failed or was skipped. It
    // says nothing about success; the returned error does.
    if (size != nullptr) *size = heap_size + index_size;
    return e;
}

// The repair's index counts as well, because its files alone are enough to make a later open
// refuse the index. A leftover upgrade tree is not looked at; the next upgrade deletes it.
bool ml_strand_system_files_absent(const char *base_dir, const char *name) {
    return bplustree_files_absent(index_name_of(base_dir, name).c_str()) &&
           bplustree_files_absent(repair_name_of(base_dir, name).c_str()) &&
           ml_disk_heap_file_absent(heap_path_of(base_dir, name).c_str());
}

// Only ENOENT counts as a plain "no". With another failure, such as a folder that may not be
// searched, exists is false too but an error comes back, so the error must be tested before the
// flag is believed.
ml_error_stack *ml_strand_system_data_exists(const char *base_dir, const char *name,
                                             io_stat *data_io, ml_log *log, bool *exists,
                                             uint32_t option) {
    (void)data_io;
    (void)log;
    (void)option;
    ML_ASSERT(exists != nullptr, "p_does_exist is NULL.");
    std::string path = heap_path_of(base_dir, name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        *exists = true;
        return nullptr;
    }
    // Saved at once, since later library calls may overwrite errno.
    int err = errno;
    *exists = false;
    if (err == ENOENT) return nullptr;
    ml_error_stack *e = ml_error_stack_create_os_error(err, "Unable to test for \"%s\".", path.c_str());
    ml_error_stack_set_code(e, err == ENOSPC ? ML_STRAND_ERROR_NO_SPACE
                               : err == ENOMEM ? ML_STRAND_ERROR_NO_MEMORY
                                               : ML_STRAND_ERROR_DATA_EXISTS);
    return e;
}

ml_error_stack *ml_strand_system_index_exists(const char *base_dir, const char *name,
                                              io_stat *index_io, ml_log *log, bool *exists,
                                              uint32_t option) {
    (void)log;
    (void)option;
    // Only the index under its regular name is asked for; an unfinished repair index does not
    // count as existing here.
    ml_error_stack *e = bplustree_exists(index_name_of(base_dir, name).c_str(), index_io, exists);
    if (e != nullptr) ml_error_stack_set_code(e, ML_STRAND_ERROR_INDEX_EXISTS);
    return e;
}

// Does something only when the heap file is missing. The index is deleted along with it, because
// its entries hold addresses in a heap that is gone. No new index is made here, so after a call
// that sets created the caller has an empty heap and still needs an index.
ml_error_stack *ml_strand_system_recreate_data(const char *base_dir, const char *name,
                                               uint32_t heap_block_size,
                                               uint32_t heap_growth_blocks,
                                               uint32_t heap_free_list_blocks, io_stat *data_io,
                                               ml_log *log, bool *created, uint32_t option) {
    ML_ASSERT(created != nullptr, "Passed NULL was created pointer.");
    *created = false;
    bool exists = false;
    ml_error_stack *e = ml_strand_system_data_exists(base_dir, name, data_io, log, &exists, option);
    // If it is unknown whether the data exists, nothing may be touched: going on could delete the
    // index of a heap that is still there.
    if (e != nullptr || exists) return e;
    // The index must go before the new heap appears. After a crash between the two steps the heap
    // is still missing and the next call starts over. In the other order the new heap would make
    // that call return early and leave the old index pointing into empty data.
    e = bplustree_delete_files(index_name_of(base_dir, name).c_str());
    if (e != nullptr) return e;
    std::string path = heap_path_of(base_dir, name);
    uint64_t size = 0;
    e = ml_strand_system_recode(ml_disk_heap_create(path.c_str(), data_io, heap_block_size,
                                                    heap_growth_blocks, heap_free_list_blocks,
                                                    log, &size),
                                ML_STRAND_ERROR_HEAP);
    if (e == nullptr) e = ml_strand_system_sync_directory(base_dir, name);
    if (e != nullptr) return e;
    *created = true;
    ML_LOG(log, ml_log_level::Warning, "%s was missing, recreated.", path.c_str());
    return nullptr;
}

// Works from the names alone and needs no open system, which is why ml_strand_system_get_size can
// fall back on it. On failure size stays 0, even if the heap's part was already known.
ml_error_stack *ml_strand_system_get_file_size(const char *base_dir, const char *name,
                                               uint64_t *size, io_stat *data_io, ml_log *log) {
    uint64_t heap_size = 0;
    uint64_t index_size = 0;
    *size = 0;
    ml_error_stack *e = ml_disk_heap_get_size_of_file(heap_path_of(base_dir, name).c_str(),
                                                      &heap_size, data_io, log);
    if (e != nullptr) {
        ml_error_stack_set_code(e, ML_STRAND_ERROR_HEAP_OPEN);
        return e;
    }
    e = bplustree_get_file_size(index_name_of(base_dir, name).c_str(), &index_size);
    if (e != nullptr) return e;
    *size = heap_size + index_size;
    return nullptr;
}

// The handle is set on failure too, except when the lock could not be created. The caller then
// holds a partly open system, with heap or index possibly not open, and has to release it with
// ml_strand_system_close. Methods meet such a system too, hence their tests for open files.
ml_error_stack *ml_strand_system_open(ml_strand_system **out, const char *base_dir,
                                      const char *label, const char *name, uint32_t key_width,
                                      const char *description, uint32_t leaf_cache_size,
                                      uint32_t internal_cache_size, uint32_t heap_block_size,
                                      uint32_t heap_growth_blocks,
                                      uint32_t heap_free_list_blocks, io_stat *index_io,
                                      io_stat *data_io, ml_log *log) {
    ML_ASSERT(out != nullptr, "Passed null handle.");
    *out = nullptr;
    auto *s = new ml_strand_system();
    s->magic1 = ML_STRAND_SYSTEM_MAGIC1;
    s->magic2 = ML_STRAND_SYSTEM_MAGIC2;
    s->description = description;
    s->lock_name = s->description + " mutex";
    s->lock = mutex_shared_create(s->lock_name.c_str(), LOCK_LEVEL);
    if (s->lock == nullptr) {
        delete s;
        return ml_error_stack_create(ML_STRAND_ERROR_NO_MEMORY, "Unable to create BLOB index mutex.");
    }
    s->index = nullptr;
    s->held_index = nullptr;
    s->heap = nullptr;
    s->base_dir = base_dir;
    s->name = name;
    s->heap_path = heap_path_of(base_dir, name);
    s->index_name = index_name_of(base_dir, name);
    s->repair_index_name = repair_name_of(base_dir, name);
    s->heap_block_size = heap_block_size;
    s->heap_growth_blocks = heap_growth_blocks;
    s->heap_free_list_blocks = heap_free_list_blocks;
    s->key_width = key_width;
    s->leaf_cache_size = leaf_cache_size;
    s->internal_cache_size = internal_cache_size;
    s->open_strands = 0;
    s->generation = 0;
    s->repairing = false;
    s->index_io = index_io;
    s->data_io = data_io;
    s->fence = open_fence(s);

    ml_error_stack *e = nullptr;
    if (s->fence == nullptr) {
        // A name over nothing would fence every file or none.
        e = ml_error_stack_create(ML_STRAND_ERROR_HEAP_OPEN, "%s has no folder or name to keep its files in: \"%s\".",
                                  s->description.c_str(), fence_prefix_of(s->base_dir, s->name).c_str());
    } else {
        ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
        std::string heap_name = s->description + " heap";
        s->heap = ml_disk_heap_new(heap_name.c_str(), heap_block_size, heap_growth_blocks,
                                   heap_free_list_blocks, data_io, s->heap_path.c_str());
        e = ml_strand_system_recode(ml_disk_heap_change_state(s->heap, log), ML_STRAND_ERROR_HEAP);
        if (e != nullptr) {
            // A heap failure does not keep the index from being opened, and the heap's error
            // remains the one reported. The search for an unfinished repair is made only when the
            // heap did open.
            e = ml_error_stack_keep_first(e, open_index(s, label, log));
        } else if (bplustree_files_absent(s->repair_index_name.c_str())) {
            e = open_index(s, label, log);
        } else {
            // Neither index is opened: s->index stays null while the heap is open. The files of
            // both are left as they are for a new repair.
            e = ml_error_stack_create(ML_STRAND_ERROR_INDEX_CORRUPT,
                                      "Strand system open detected unfinished index repair.");
        }
    }
    *out = s;
    return e;
}

// Unlike the other methods this one accepts null and answers false. The answer can be out of date
// as soon as the shared lock is released.
bool ml_strand_system_is_open(ml_strand_system *s) {
    if (s == nullptr) return false;
    ml_strand_guard g(s, ML_LOCK_SHARED);
    return s->heap != nullptr && ml_disk_heap_is_open(s->heap) && bplustree_is_open(s->index);
}

// Destroys s whatever happens, so the pointer must not be used again even when an error comes
// back. The caller must see to it that no strand is open, no repair still holds the old index, and
// no other thread is using or waiting for the lock, which is destroyed here too.
ml_error_stack *ml_strand_system_close(ml_strand_system *s, ml_log *log, uint64_t *final_size) {
    ml_strand_system_check(s);
    ML_ASSERT(final_size != nullptr, "Pointer p_final_size is NULL.");
    ML_ASSERT(s->held_index == nullptr, "Strand system still refers to a corrupt index.");
    ML_ASSERT(s->open_strands.load() == 0, "Attempting to close strand system with open strands.");
    ml_error_stack *index_error = nullptr;
    ml_error_stack *heap_error = nullptr;
    uint64_t index_size = 0;
    uint64_t heap_size = 0;
    {
        ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
        // The heap is synced before the index's last write, as at a flush:
        // an index entry reaching the disk never names data that has not.
        // When that sync fails, the index's changes since its last write
        // are dropped unwritten (what the heap holds for them is then named
        // by nothing durable).
        if (s->heap != nullptr && ml_disk_heap_is_writable(s->heap))
            heap_error = ml_strand_system_recode(ml_disk_heap_flush(s->heap, log, false),
                                                 ML_STRAND_ERROR_HEAP);
        if (s->index != nullptr) {
            // Closing the files first is what drops the changes: the close below then has nothing
            // it could write. The size is read before that, while the files are still open.
            if (heap_error != nullptr) {
                index_size = bplustree_get_size(s->index);
                bplustree_close_files(s->index, log);
                ml_error_stack_push(heap_error,
                                    "%s index closed without its last write: the heap's sync "
                                    "failed.",
                                    s->description.c_str());
            }
            uint64_t closed_size = 0;
            // Runs in both cases, because the tree itself has to be released even if its files are
            // already closed. After a failed heap sync the size it gives is ignored in favour of
            // the one read earlier.
            index_error = bplustree_close(s->index, log, &closed_size);
            if (heap_error == nullptr) index_size = closed_size;
        }
        s->index = nullptr;
        if (s->heap != nullptr) {
            // After a failed open the heap object can exist without an open file; then it is only
            // destroyed and its size counts as 0.
            if (ml_disk_heap_is_open(s->heap)) {
                heap_size = ml_disk_heap_get_file_size(s->heap);
                heap_error = ml_error_stack_keep_first(
                    heap_error, ml_strand_system_recode(ml_disk_heap_close(s->heap, log),
                                                        ML_STRAND_ERROR_HEAP_CLOSE));
            }
            ml_disk_heap_destroy(s->heap, log);
            s->heap = nullptr;
        }
        s->magic1 = ML_STRAND_SYSTEM_DEAD1;
    }
    // The guard's scope has ended by here, so the lock is free. Destroying it inside that scope
    // would make the guard unlock something that no longer exists.
    ml_fence_close(s->fence);
    s->fence = nullptr;
    mutex_shared_destroy(s->lock);
    s->magic2 = ML_STRAND_SYSTEM_DEAD2;
    delete s;
    if (final_size != nullptr) *final_size = heap_size + index_size;
    // If both failed, the index's error is the one kept.
    return ml_error_stack_keep_first(index_error, heap_error);
}

// Writes pending changes of both files while readers and writers are kept out. If the system fails
// the write check, new_size is not set; after that point it is, even when the flush itself failed.
ml_error_stack *ml_strand_system_flush(ml_strand_system *s, bool write_free_list, ml_log *log,
                                       uint64_t *new_size) {
    ml_strand_system_check(s);
    ML_ASSERT(new_size != nullptr, "Pointer p_new_size is NULL.");
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(s, true, true, true, "Internal reference #3BD16CDE.");
    if (e != nullptr) return e;
    // The heap first: an index entry reaching the disk never names data
    // that has not.
    uint64_t index_size = 0;
    // When the heap's flush fails the index is not written at all. Its changes stay in memory, and
    // the size is then taken from the open tree.
    e = ml_strand_system_recode(ml_disk_heap_flush(s->heap, log, write_free_list),
                                ML_STRAND_ERROR_HEAP);
    if (e == nullptr)
        e = bplustree_flush(s->index, log, &index_size);
    else
        index_size = bplustree_get_size(s->index);
    if (new_size != nullptr) *new_size = ml_disk_heap_get_file_size(s->heap) + index_size;
    return e;
}

// Closes the files but keeps the system, its lock and both objects, so that
// ml_strand_system_reopen_files can go on with them. Index changes not yet written are dropped
// here, so a caller who wants them kept must call ml_strand_system_flush first.
ml_error_stack *ml_strand_system_close_files(ml_strand_system *s, ml_log *log) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e = nullptr;
    if (s->index != nullptr) bplustree_close_files(s->index, log);
    if (s->heap != nullptr)
        e = ml_strand_system_recode(ml_disk_heap_close(s->heap, log), ML_STRAND_ERROR_HEAP);
    // Moves on even when the heap's close failed, since the index files are closed by then in
    // either case.
    s->generation++;
    return e;
}

// The counterpart of ml_strand_system_close_files. Heap and index are both tried even if the first
// fails, and the first error is reported, so after an error one of them may still be open.
ml_error_stack *ml_strand_system_reopen_files(ml_strand_system *s, const char *label,
                                              ml_log *log) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    // Opened again from what the disk holds: the fence starts anew.
    ml_fence_close(s->fence);
    s->fence = open_fence(s);
    if (s->fence == nullptr)
        return ml_error_stack_create(ML_STRAND_ERROR_HEAP_OPEN, "%s has no folder to keep its files in.",
                                     s->description.c_str());
    ml_error_stack *e =
        ml_strand_system_recode(ml_disk_heap_change_state(s->heap, log), ML_STRAND_ERROR_HEAP);
    // A tree that still exists is reopened in place. There is none if an earlier open or upgrade
    // ended without an index; then a new one is opened with the cache sizes kept in s.
    if (s->index != nullptr)
        e = ml_error_stack_keep_first(e, bplustree_reopen(s->index, label, log));
    else
        e = ml_error_stack_keep_first(e, open_index(s, label, log));
    s->generation++;
    return e;
}

ml_error_stack *ml_strand_system_get_size(ml_strand_system *s, uint64_t *size) {
    ml_strand_system_check(s);
    ML_ASSERT(size != nullptr, "NULL p_size.");
    ml_strand_guard g(s, ML_LOCK_SHARED);
    // The open objects give the answer only outside a repair. During a repair the live index is
    // the repair's, so its size would not be that of the named index; the files are measured by
    // name instead.
    if (ml_disk_heap_is_open(s->heap) && bplustree_is_open(s->index) && !s->repairing) {
        *size = bplustree_get_size(s->index) + ml_disk_heap_get_file_size(s->heap);
        return nullptr;
    }
    return ml_strand_system_get_file_size(s->base_dir.c_str(), s->name.c_str(), size, s->data_io,
                                          nullptr);
}

uint64_t ml_strand_system_get_initial_data_list_count(ml_strand_system *s) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    // Zero also stands for a heap that is not writable, so it does not prove that the heap is
    // empty.
    return ml_disk_heap_is_writable(s->heap) ? ml_disk_heap_get_initial_data_list_count(s->heap)
                                             : 0;
}

uint32_t ml_strand_system_get_user_data_length(ml_strand_system *s) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    // Asked of the tree because an upgrade can change the length while the system lives. 0 can
    // also mean that there is no index.
    return s->index == nullptr ? 0 : bplustree_get_user_data_length(s->index);
}

uint32_t ml_strand_system_get_key_width(ml_strand_system *s) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    // The tree is asked here too, so without an index the answer is 0 although s->key_width still
    // holds the width given at open.
    return s->index == nullptr ? 0 : bplustree_get_key_width(s->index);
}

ml_error_stack *ml_strand_system_count_keys(ml_strand_system *s, ml_log *log, uint64_t *count) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    *count = 0;
    ml_error_stack *e =
        ml_strand_system_open_check(s, false, false, true, "Internal reference #1D97F7B2.");
    if (e != nullptr) return e;
    return bplustree_count_elements(s->index, log, count);
}

// The key is emptied first, so an old value in the caller's vector cannot pass for a result. The
// has_key flag is not handed on; the caller has only the vector and the error to go by.
ml_error_stack *ml_strand_system_get_root_last_key(ml_strand_system *s, ml_log *log,
                                                   std::vector<uint8_t> *key) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    key->clear();
    ml_error_stack *e =
        ml_strand_system_open_check(s, false, false, true, "Internal reference #CE8DE5DC.");
    if (e != nullptr) return e;
    bool has_key = false;
    return bplustree_get_last_key(s->index, log, key, &has_key);
}

// Cleared before the test, so without an index the caller gets zeros and not leftovers.
void ml_strand_system_get_statistics(ml_strand_system *s, bplustree_statistics_t *stats) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    *stats = bplustree_statistics_t{};
    if (s->index != nullptr) bplustree_get_statistics(s->index, stats);
}

// Takes the lock exclusively although nothing changes in the data: readers holding it shared could
// be using the nodes being thrown out.
ml_error_stack *ml_strand_system_empty_caches(ml_strand_system *s, ml_log *log) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(s, false, false, true, "Internal reference #95F97FC2.");
    if (e != nullptr) return e;
    bplustree_empty_node_caches(s->index, log);
    return nullptr;
}

// Checks in three stages: the heap, the index's own structure, and then that each index entry
// points at the start of a data list. A light run ends after the heap. The write check at the
// start makes sure a failed index write is undone before the index is judged. The exclusive lock
// is held throughout, so a full run blocks the system for its whole length.
ml_error_stack *ml_strand_system_verify(ml_strand_system *s, bool read_errors_are_corruption,
                                        bool light, ml_log *log) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(s, true, true, true, "Internal reference #01F2570F.");
    if (e == nullptr) e = ml_disk_heap_verify(s->heap, read_errors_are_corruption, log);
    if (e != nullptr) {
        // With read errors counted as corruption the heap's own codes are
        // kept (a read error becomes 311); otherwise the recoding table.
        if (read_errors_are_corruption) {
            if (ml_error_stack_code(e) == ML_DISK_HEAP_ERROR_READ)
                ml_error_stack_set_code(e, ML_STRAND_ERROR_HEAP);
        } else {
            ml_strand_system_recode(e, ML_STRAND_ERROR_HEAP);
        }
        return e;
    }
    if (light) return nullptr;
    uint64_t count = 0;
    e = bplustree_verify(s->index, log, &count);
    if (e != nullptr) return e;
    // The count found by the tree's verification is the total for the progress, one step per index
    // entry.
    ml_progress *p = ml_progress_create_printf(log, count, nullptr, "Verifying %s index references",
                                               s->description.c_str());
    ml_progress_start(p);
    bplustree_iterator_t *it = nullptr;
    e = bplustree_iterator_create(s->index, BPLUSTREE_STYLE_ALL, BPLUSTREE_FORWARD, nullptr, 0,
                                  log, &it);
    uint64_t done = 0;
    while (e == nullptr && it != nullptr && !bplustree_iterator_is_at_end(it)) {
        // The value of an entry is the heap address of its first data list. An address error here
        // becomes a corrupt index, while a read error still comes out as a heap read error. The
        // loop goes only from index to heap; it does not look for chains that no key names.
        e = ml_strand_system_recode(
            ml_disk_heap_verify_data_list_start(s->heap, log, bplustree_iterator_get_value(it)),
            ML_STRAND_ERROR_INDEX_CORRUPT);
        if (e != nullptr) break;
        // An error from the progress update is how a cancel arrives, so it gets the cancelled code
        // and ends the walk.
        e = ml_progress_update_check(p, ++done);
        if (e != nullptr) {
            ml_error_stack_set_code(e, ML_STRAND_ERROR_CANCELLED);
            break;
        }
        e = bplustree_iterator_next(it, log);
    }
    // Reached on success, failure and cancel alike, so the progress is told the outcome before it
    // is destroyed. The iterator is released while the lock is still held.
    ml_progress_finish(p, e);
    ml_progress_destroy(p);
    if (it != nullptr) bplustree_iterator_destroy(it);
    return e;
}

// Copies the index into a new tree with longer user data and renames that over the old one. The
// lock is held exclusively to the end, so no change can slip in between copy and rename. Only the
// index is touched; the heap need not be open. An error does not mean the index is lost: s->index
// tells whether one is open.
ml_error_stack *ml_strand_system_upgrade_user_data(ml_strand_system *s, const char *label1,
                                                   const char *label2, uint32_t *node_size,
                                                   uint32_t new_user_data_length,
                                                   uint32_t leaf_cache_size,
                                                   uint32_t internal_cache_size, ml_log *log,
                                                   const char *name,
                                                   bplustree_convert_fn convert) {
    ml_strand_system_check(s);
    ML_ASSERT(node_size != nullptr, "Invalid node size pointer.");
    ml_strand_guard g(s, ML_LOCK_EXCLUSIVE);
    ml_error_stack *e =
        ml_strand_system_open_check(s, false, false, true, "Internal reference #3683B47C.");
    if (e != nullptr) return e;
    const uint32_t key_width = bplustree_get_key_width(s->index);
    const uint32_t old_length = bplustree_get_user_data_length(s->index);
    std::string upgrade = upgrade_name_of(s->index_name);
    bool exists = false;
    e = bplustree_exists(upgrade.c_str(), s->index_io, &exists);
    if (e != nullptr) {
        *node_size = bplustree_suggest_node_size(s->index, key_width, new_user_data_length);
        return e;
    }
    // The length must really grow: from 8 to 12 is accepted, from 8 to 8 is not.
    ML_ASSERT(new_user_data_length > old_length, "User data length must grow.");
    *node_size = bplustree_suggest_node_size(s->index, key_width, new_user_data_length);
    // A tree left by an interrupted upgrade may hold only part of the keys, so it is deleted and
    // never continued.
    if (exists || !bplustree_files_absent(upgrade.c_str())) {
        e = bplustree_delete_files(upgrade.c_str());
        if (e != nullptr) return e;
    }
    uint64_t bytes = 0;
    e = bplustree_create(label1, label2, upgrade.c_str(), *node_size, key_width,
                         new_user_data_length, s->index_io, log, &bytes);
    bplustree_t *t = nullptr;
    // The copy runs with caches 32 times as large, so 1000 becomes 32000. The product is formed in
    // 32 bits, so the sizes passed in must be below 134217728 (2 to the power 27). The final open
    // uses the plain sizes again.
    if (e == nullptr)
        e = bplustree_open(&t, s->index_io, label2, upgrade.c_str(), key_width,
                           leaf_cache_size * 32, internal_cache_size * 32, name, log);
    if (e == nullptr) {
        // Batched flushing is acceptable for this tree because nothing depends on it yet: if the
        // upgrade breaks off, it is thrown away and the old index is still complete.
        bplustree_set_flush_mode(t, BPLUSTREE_FLUSH_BATCHED);
        std::string what = s->description + " user data upgrade";
        e = bplustree_rebuild(s->index, t, log, what.c_str(), convert);
    }
    // Closed after a failure too, to release it. Its error counts like one of the copy, because
    // the upgrade must not be renamed into place unless its close succeeded.
    if (t != nullptr) e = ml_error_stack_keep_first(e, bplustree_close(t, log, &bytes));
    if (e != nullptr) {
        // So far the old index has only been read, so deleting the copy is enough and s->index
        // stays open and usable. An error of the deletion is dropped in favour of the one that
        // caused it.
        ml_error_stack_drop(bplustree_delete_files(upgrade.c_str()));
        return e;
    }
    // Both trees are closed with everything in place, so neither needs its
    // journal: the journals go, then the upgraded data file is renamed over
    // the index's. A crash leaves the old index (and a stranded upgrade
    // tree, deleted by the next upgrade) or the upgraded one.
    e = bplustree_close(s->index, log, &bytes);
    // The tree is gone after the close even if that failed, so the pointer is cleared before
    // anything else can return.
    s->index = nullptr;
    if (e != nullptr) ml_error_stack_drop(bplustree_delete_files(upgrade.c_str()));
    if (e == nullptr) e = bplustree_replace_files(upgrade.c_str(), s->index_name.c_str());
    // Makes the rename durable; without it a crash could still bring the old directory entry back.
    if (e == nullptr) e = ml_strand_system_sync_directory(s->base_dir, s->name);
    bplustree_t *reopened = nullptr;
    // Opened again whether or not the steps above worked, since either the old or the upgraded
    // tree should now be under this name. If this fails, s->index stays null and later calls
    // report the index as not open.
    ml_error_stack *oe = bplustree_open(&reopened, s->index_io, label2, s->index_name.c_str(),
                                        s->key_width, leaf_cache_size, internal_cache_size, name, log);
    if (oe == nullptr) {
        // The new cache sizes are stored only along with an open tree, for a later
        // ml_strand_system_reopen_files that has to open the index from scratch.
        s->index = reopened;
        s->leaf_cache_size = leaf_cache_size;
        s->internal_cache_size = internal_cache_size;
    }
    e = ml_error_stack_keep_first(e, oe);
    // Counts on failure as well, because the tree object from before the upgrade no longer exists.
    s->generation++;
    return e;
}

// Registers memory for a range of the heap. The shared lock is enough to keep the heap from being
// closed meanwhile. The buffer is later removed by its memory pointer, not by its address in the
// heap, so the caller has to keep that pointer.
ml_error_stack *ml_strand_system_add_read_buffer(ml_strand_system *s, ml_log *log,
                                                 uint64_t address, void *memory,
                                                 uint64_t length) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    return ml_strand_system_recode(ml_disk_heap_add_buffer(s->heap, log, address, length, memory),
                                   ML_STRAND_ERROR_HEAP);
}

ml_error_stack *ml_strand_system_remove_read_buffer(ml_strand_system *s, void *memory,
                                                    uint64_t *hits, uint64_t *served) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    return ml_strand_system_recode(ml_disk_heap_remove_buffer(s->heap, memory, hits, served),
                                   ML_STRAND_ERROR_HEAP);
}

// Needs the index open too, although only the heap's figures are printed.
ml_error_stack *ml_strand_system_print_statistics(ml_strand_system *s, ml_log *log,
                                                  o_stream *out) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    ml_error_stack *e =
        ml_strand_system_open_check(s, true, false, true, "Internal reference #E05D7159.");
    if (e != nullptr) return e;
    ml_disk_heap_print_statistics(s->heap, log, out);
    return nullptr;
}

ml_error_stack *ml_strand_system_dump_free_list(ml_strand_system *s, ml_log *log, o_stream *out) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    ml_error_stack *e =
        ml_strand_system_open_check(s, true, false, true, "Internal reference #CB09C56E.");
    if (e != nullptr) return e;
    os_write_str(out, "DUMPING DATA FREE LIST\n");
    os_write_str(out, "----------------------\n\n");
    // A bad address in the free lists is reported as a heap read error here, not as a wrong
    // argument, since the caller passed none.
    return ml_strand_system_recode(ml_disk_heap_dump_free_lists(s->heap, log, out),
                                   ML_STRAND_ERROR_HEAP_READ);
}

// Writes the index first and the heap after it, under one shared lock, so both parts show the same
// state. If the index part fails, the heap is left out and what was already written stays in the
// stream. Index errors keep their own codes; heap errors are translated.
ml_error_stack *ml_strand_system_dump(ml_strand_system *s, ml_log *log, o_stream *out,
                                      bool index_dump) {
    ml_strand_system_check(s);
    ml_strand_guard g(s, ML_LOCK_SHARED);
    ml_error_stack *e =
        ml_strand_system_open_check(s, true, false, true, "Internal reference #69001D56.");
    if (e != nullptr) return e;
    os_write_str(out, "STRAND SYSTEM INDEX\n-------------------\n\n");
    e = bplustree_dump(s->index, log, out, index_dump);
    if (e != nullptr) return e;
    os_write_str(out, "\nSTRAND SYSTEM DATA HEAP\n-----------------------\n\n");
    return ml_strand_system_recode(ml_disk_heap_dump(s->heap, log, out), ML_STRAND_ERROR_HEAP_READ);
}
