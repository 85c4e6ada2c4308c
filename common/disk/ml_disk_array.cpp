// Disk arrays: see ml_disk_array.h for the layout and invariants.
#include "common/disk/ml_disk_array.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/containers/file.h"
#include "common/containers/ml_quarantine.h"
#include "common/disk/ml_disk_array_buffer.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/iostat.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"

namespace {

// Rounds v up to a multiple of m, e.g. 5 with m = 4 gives 8. An m of 0 means no rounding and also
// avoids the division by zero.
uint64_t round_up(uint64_t v, uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

// One block of a pass after mapping: where it lies in its file and where its data lies in memory.
// The buffer is null for zeroing, which has no data to move.
struct merge_request {
    uint64_t file_block;
    uint8_t *buffer;
    uint32_t file;
};

// Maps array block b to a file and a block in it. Runs of r blocks go to the files in turn, so b /
// r is the run number and b / (r * f) the full rounds before it. With r = 4 and f = 3, block 14 is
// in run 3, so file 0, at file block 2 + 4 * 1 = 6.
void locate(const ml_disk_array *a, uint64_t b, uint32_t *file, uint64_t *file_block) {
    uint64_t r = a->blocks_per_run;
    uint64_t f = a->file_count;
    *file = static_cast<uint32_t>((b / r) % f);
    *file_block = (b % r) + r * (b / (r * f));
}

// Builds a label of exactly 8 bytes: up to four from the prefix, then four digits of the file
// number. Prefix "data" with k = 12 gives "data0012".
std::string affinity_label(const char *prefix, uint32_t k, ml_log *log) {
    char label[9] = {};
    size_t n = strlen(prefix);
    memcpy(label, prefix, n > 4 ? 4 : n);
    if (k > 9999 && log != nullptr)
        ML_LOG(log, ml_log_level::Information,
               "Affinity with prefix %s for file number %u wrapped around.", prefix, k);
    // The modulo keeps the number at four digits, which with the terminator fill the last five
    // bytes of the label. File 10003 therefore shares the digits 0003 with file 3, which is what
    // the log message above announces.
    snprintf(label + 4, 5, "%04u", k % 10000);
    return std::string(label, 8);
}

// A null prefix means no affinity is wanted. Otherwise it must have one to four characters, the
// room affinity_label has for it.
bool valid_prefix(const char *prefix) {
    return prefix == nullptr || (prefix[0] != 0 && strlen(prefix) <= 4);
}

// An existing path counts as success but leaves *made false, so the caller knows whether the
// parent folder has a new entry to sync. Only the last path component is created, so the parent
// must exist already.
ml_error_stack *make_directory(const std::string &dir, bool *made) {
    *made = false;
    if (mkdir(dir.c_str(), 0755) == 0) {
        *made = true;
        return nullptr;
    }
    if (errno == EEXIST) return nullptr;
    return ml_error_stack_create_os_error(errno, "Error creating directory \"%s\".", dir.c_str());
}

// The folders whose entries an array's creation changed, synced with fsync
// (a file system may keep only what is synced): the folder of each file
// made, and the parent of a folder made.
ml_error_stack *sync_made(const std::string &directory, bool made_directory,
                          const std::vector<std::string> &made_files) {
    std::vector<std::string> folders;
    for (const std::string &path : made_files) {
        std::string folder = std::filesystem::path(path).parent_path().string();
        // A relative path without a slash has an empty parent, which stands for the current
        // directory.
        if (folder.empty()) folder = ".";
        // Files of one array mostly share a folder, so each folder is listed once and synced once.
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    if (made_directory) {
        std::string parent = std::filesystem::path(directory).lexically_normal().parent_path().string();
        // For "x/y/" parent_path only drops the trailing slash and gives "x/y", the new folder
        // itself. Cutting the slash first gives "x", the folder that holds the new entry.
        if (!directory.empty() && directory.back() == '/')
            parent = std::filesystem::path(directory.substr(0, directory.size() - 1)).parent_path().string();
        folders.push_back(parent.empty() ? "." : parent);
    }
    for (const std::string &folder : folders) {
        // A folder's own path ends in '/' for the fences.
        const std::string named = folder.back() == '/' ? folder : folder + "/";
        // The fence is asked before the folder is opened, so a folder already under a refusal is
        // not synced again.
        if (ml_error_stack *e = ml_fence_check(named.c_str())) return e;
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return ml_error_stack_create_os_error(errno, "Error opening directory \"%s\".", folder.c_str());
        uint64_t injected = 0;  // the failure point "DISK_ARRAY_FOLDER_SYNC": the errno value
        // With the failure point set, fsync is not called at all. An injected value from 1 to 4095
        // is taken as the errno, anything else becomes EIO.
        const int failed = ml_failure_point_is_set(&injected, "DISK_ARRAY_FOLDER_SYNC")
                               ? (injected > 0 && injected < 4096 ? static_cast<int>(injected) : EIO)
                           : fsync(fd) != 0 ? errno
                                            : 0;
        // The error number is already in failed at this point, because close may change errno.
        close(fd);
        if (failed != 0) {
            ml_fence_failed(named.c_str(), "fsync", failed);
            return ml_error_stack_create_os_error(failed, "Error synchronising directory \"%s\".", folder.c_str());
        }
    }
    return nullptr;
}

// The refusal of a write, truncation or sync once a truncation or sync
// failed; NULL before.
ml_error_stack *refusal(ml_disk_array *a) {
    std::lock_guard<std::mutex> hold(a->failure_mutex);
    if (a->failure.empty()) return nullptr;
    ml_error_stack *e = ml_fence_refusal(a->failure.c_str(), a->failure_number);
    ml_error_stack_set_code(e, a->failure_code);
    return e;
}

// Keeps the first failure of a truncation or sync; returns e. A file that
// failed keeps its own failure and answers every later call with a refusal
// naming it; the array keeps that first failure's cause (not the refusal's
// text, which would name it wrapped in a second refusal). A refusal of the
// store's fence is the fence's to keep: it holds every file of the array.
ml_error_stack *keep(ml_disk_array *a, ml_error_stack *e) {
    if (e == nullptr) return e;
    std::string cause;
    int number = 0;
    // Looks for a file that has recorded its own failure, since that cause is more exact than the
    // text of e.
    for (ml_array_file *f : a->files) {
        // A file's failure is set once before its flag and not changed
        // until the file is opened again.
        if (f == nullptr || !f->failed.load(std::memory_order_acquire)) continue;
        cause = f->failure;
        number = f->failure_number;
        break;
    }
    if (cause.empty()) {
        // No file recorded a failure, so e may be a refusal by the fence. If the fence holds one
        // of the files, nothing is stored here and the probe's error is destroyed, as only e is
        // returned.
        for (ml_array_file *f : a->files) {
            if (f == nullptr) continue;
            if (ml_error_stack *fenced = ml_fence_check(f->path.c_str())) {
                ml_error_stack_destroy(fenced);
                return e;
            }
        }
        cause = ml_error_stack_text(e, 1);
        number = 0;
    }
    std::lock_guard<std::mutex> hold(a->failure_mutex);
    // The first failure stays: a later one neither replaces the cause nor the code, so refusals
    // keep naming the same origin.
    if (a->failure.empty()) {
        a->failure = cause;
        a->failure_number = number;
        a->failure_code = ml_error_stack_code(e);
    }
    return e;
}

// Sum of the files' used blocks; the caller holds the growth mutex.
uint64_t count_blocks(ml_disk_array *a) {
    uint64_t n = 0;
    for (ml_array_file *f : a->files) {
        ML_ASSERT(f->block_size == a->block_size, "Block size wrong.");
        n += f->used / a->block_size;
    }
    return n;
}

// Brings block_count back in line with the files after a transfer. It locks the growth mutex,
// which is not recursive, so a caller that already holds it must use count_blocks instead.
void recount(ml_disk_array *a) {
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    a->block_count = count_blocks(a);
}

// Makes sure block last exists in the allocation of every file.
ml_error_stack *grow(ml_disk_array *a, io_stat *s, uint64_t last) {
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    if (last < a->allocated) return nullptr;
    uint64_t m = 0;
    // The new size starts from the largest file, so no file is shrunk here.
    for (ml_array_file *f : a->files) m = std::max(m, f->allocated / a->block_size);
    // An even share of the blocks, which alone could fall short of the run that holds last;
    // rounding to whole runs below makes up for it. With 4 files, runs of 8 and last = 100, want
    // is 26, yet block 100 sits at file block 28, which the rounded size of 32 covers.
    uint64_t want = last / a->file_count + 1;
    uint64_t need = want > m ? want - m : 0;
    // A small need is raised to the growth step so that appending block by block does not resize
    // the files each time. Needs at or above the step are taken as they are, and a growth of 0
    // turns the step off.
    if (need != 0 && need < a->growth) need = round_up(need, a->growth);
    uint64_t e = round_up(m + need, a->blocks_per_run);
    for (ml_array_file *f : a->files) {
        // The difference is taken per file, because the files may have different allocations
        // before they are all brought to e blocks.
        int64_t delta = static_cast<int64_t>(e) - static_cast<int64_t>(f->allocated / a->block_size);
        ml_error_stack *err = ml_array_file_resize_blocks(f, s, delta, a->growth != 0);
        if (err != nullptr) return err;
    }
    a->allocated = e * a->file_count;
    return nullptr;
}

// The reservations an open makes (allocation extended to what the files
// already span) only ask the file system for room ahead of writes: on a
// full file system the array opens without them, its files' allocation
// counted as extended, so what is stored stays readable; a later write
// that really needs room fails then. Other errors are returned.
ml_error_stack *unreserved_on_full_disk(ml_error_stack *e, ml_array_file *f, io_stat *s, int64_t delta,
                                        ml_log *log) {
    if (e == nullptr || ml_error_stack_code(e) != ML_ERROR_NO_SPACE) return e;
    if (log != nullptr)
        ML_LOG(log, ml_log_level::Warning, "No room to reserve space for \"%s\"; opened without the reservation.",
               f->path.c_str());
    ml_error_stack_destroy(e);
    return delta > 0 ? ml_array_file_resize_blocks(f, s, delta, false) : nullptr;
}

// What pass does with a block range. Zeroing goes through ml_array_file_preallocate_blocks and
// needs no buffer.
enum class op { read, write, zero };

// One pass of at most 32 blocks: sorted per file and merged into vector
// transfers.
ml_error_stack *pass(ml_disk_array *a, io_stat *s, op kind, uint64_t first, uint32_t n,
                     uint8_t *buffer, bool extend, bool allowed, bool *short_read) {
    // Fixed arrays on the stack, so n must not exceed ML_DISK_ARRAY_MERGE; transfer cuts its range
    // to keep this.
    merge_request req[ML_DISK_ARRAY_MERGE];
    for (uint32_t i = 0; i < n; i++) {
        locate(a, first + i, &req[i].file, &req[i].file_block);
        req[i].buffer = buffer == nullptr ? nullptr : buffer + uint64_t(i) * a->block_size;
    }
    // Sorting brings blocks of one file together. With 2 files and runs of 1, blocks 0 to 3 map to
    // files 0, 1, 0, 1; sorted, they become two transfers of two blocks instead of four single
    // ones.
    std::sort(req, req + n, [](const merge_request &x, const merge_request &y) {
        return x.file != y.file ? x.file < y.file : x.file_block < y.file_block;
    });
    // After the sort, equal targets would be neighbours, so comparing each entry with the one
    // before finds any duplicate.
    for (uint32_t i = 1; i < n; i++)
        ML_ASSERT(!(req[i].file == req[i - 1].file && req[i].file_block == req[i - 1].file_block),
                  "2 same IOs!");
    ml_array_file_vector vec[ML_DISK_ARRAY_MERGE];
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        // Extends the group while the file stays the same and the file blocks follow each other
        // without a gap; j ends one past the group.
        while (j < n && req[j].file == req[i].file &&
               req[j].file_block == req[j - 1].file_block + 1)
            j++;
        ml_array_file *f = a->files[req[i].file];
        uint32_t m = j - i;
        // Each block gets its own vector entry, because blocks adjacent in the file can lie far
        // apart in the caller's buffer.
        for (uint32_t k = 0; k < m; k++) vec[k] = {req[i + k].buffer, 1};
        ml_error_stack *e = nullptr;
        if (kind == op::read) {
            // The flag goes in as permission for a short read and comes back as the outcome. Each
            // transfer starts from a fresh copy, so one outcome does not become the next one's
            // permission.
            bool flag = allowed;
            e = ml_array_file_read_block_vector(f, s, req[i].file_block, vec, m, &flag);
            if (short_read != nullptr) *short_read = flag;
            if (e == nullptr && allowed && flag) return nullptr;
        } else if (kind == op::write) {
            e = ml_array_file_write_block_vector(f, s, req[i].file_block, vec, m);
        } else {
            e = ml_array_file_preallocate_blocks(f, s, req[i].file_block, m, extend);
        }
        if (e != nullptr) return e;
        i = j;
    }
    return nullptr;
}

// Cuts a range of any length into passes, e.g. 70 blocks into 32, 32 and 6. The first error ends
// it, and blocks of earlier passes stay transferred.
ml_error_stack *transfer(ml_disk_array *a, io_stat *s, op kind, uint64_t first, uint64_t count,
                         uint8_t *buffer, bool extend, bool *short_read) {
    // The caller's permission is read before the loop, since pass overwrites *short_read with
    // outcomes.
    bool allowed = short_read != nullptr && *short_read;
    for (uint64_t done = 0; done < count;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ML_DISK_ARRAY_MERGE, count - done));
        ml_error_stack *e =
            pass(a, s, kind, first + done,
                 n, buffer == nullptr ? nullptr : buffer + done * a->block_size, extend, allowed,
                 short_read);
        if (e != nullptr) return e;
        done += n;
    }
    return nullptr;
}

// Shared by close and by a failed open, so files may hold fewer entries than file_count and the
// queue may be null. Each file is destroyed even if an earlier one failed, and an error already in
// *first takes precedence.
void destroy_record(ml_disk_array *a, io_stat *s, ml_log *log, ml_error_stack **first) {
    for (ml_array_file *f : a->files) {
        ml_error_stack *e = ml_array_file_destroy(f, s, log);
        *first = ml_error_stack_keep_first(*first, e);
    }
    a->files.clear();
    if (a->queue != nullptr) ml_array_file_queue_destroy(a->queue);
    // From here the magics no longer match what ml_disk_array_check asks for, so the record does
    // not pass as a live array.
    a->magic1 = ML_DISK_ARRAY_DEAD1;
    a->magic2 = ML_DISK_ARRAY_DEAD2;
    delete a;
}

}  // namespace

// A one-file array is a plain file named directory plus suffix, such as "data" and ".tab" giving
// "data.tab". With more files the directory is a real folder, and file 3 is "data/0003.tab". The
// same file_count must therefore be used to create, open, find and delete an array.
std::string ml_disk_array_file_path(const char *directory, const char *suffix,
                                    uint32_t file_count, uint32_t k) {
    char number[16];
    if (file_count == 1) return std::string(directory) + suffix;
    snprintf(number, sizeof number, "%04u", k);
    return std::string(directory) + "/" + number + suffix;
}

// The number of blocks file k holds when the array has n. Each file has the full rounds, files
// before the one holding the last run have one run more, and that file has the rest. With n = 30,
// r = 4 and 3 files there are 7 whole runs, and the shares are 12, 10 and 8.
uint64_t ml_disk_array_file_share(uint64_t n, uint32_t file_count, uint64_t r, uint32_t k) {
    uint64_t c = n / r;
    uint64_t base = r * (c / file_count);
    if (k < c % file_count) return base + r;
    if (k == c % file_count) return base + n % r;
    return base;
}

// Each strength adds to the one before: quick looks at the magics only, the middle level at the
// file list, thorough at the block count. Thorough locks the growth mutex, so it must not be used
// while that is held.
void ml_disk_array_check(ml_disk_array *a, uint32_t strength) {
    ML_ASSERT(a != nullptr, "NULL.");
    if (a == nullptr) return;
    ML_ASSERT(a->magic1 == ML_DISK_ARRAY_MAGIC1, "MAG1");
    ML_ASSERT(a->magic2 == ML_DISK_ARRAY_MAGIC2, "MAG2");
    if (strength == ML_CHECK_QUICK) return;
    // An empty list is accepted; otherwise there must be one entry per file, since locate yields
    // numbers up to file_count - 1.
    ML_ASSERT(a->files.empty() || (a->files.size() == a->file_count &&
                                   a->file_count >= a->fixed_file_count),
              "p_files bad size.");
    if (strength != ML_CHECK_THOROUGH) return;
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    uint64_t n = count_blocks(a);
    // A stored count of 0 is not compared with the files.
    if (a->block_count != 0)
        ML_ASSERT(n == a->block_count,
                  "Block count wrong. Calculated block count = %lu, Stored block count = %lu.\n",
                  (unsigned long)n, (unsigned long)a->block_count);
}

// Makes the files on disk without opening them. The first failure is returned at once, and files
// made before it stay in place.
ml_error_stack *ml_disk_array_create_files(const char *affinity, const char *directory,
                                           const char *suffix, io_stat *s, uint32_t file_count,
                                           uint64_t blocks_per_run, uint32_t block_size,
                                           uint64_t initial_blocks, ml_log *log) {
    ML_ASSERT(file_count != 0, "Not enough files.");
    ML_ASSERT(valid_prefix(affinity), "Invalid arguments.");
    if (file_count == 0) return ml_error_stack_create(-1, "Not enough files.");
    bool made = false;
    if (file_count >= 2) {
        ml_error_stack *e = make_directory(directory, &made);
        if (e != nullptr) return e;
    }
    // The even share, rounded up, then rounded up again to whole runs. For 14 blocks in 3 files
    // with runs of 4 that is 5, then 8 blocks per file.
    uint64_t per_file = round_up((initial_blocks + file_count - 1) / file_count, blocks_per_run);
    std::vector<std::string> made_files;
    for (uint32_t k = 0; k < file_count; k++) {
        std::string path = ml_disk_array_file_path(directory, suffix, file_count, k);
        std::string label = affinity != nullptr ? affinity_label(affinity, k, log) : "";
        ml_error_stack *e = ml_array_file_create_file(
            s, path.c_str(), block_size, per_file, affinity != nullptr ? label.c_str() : nullptr,
            log);
        if (e != nullptr) return e;
        made_files.push_back(path);
    }
    // Done last, so that one sync per folder covers all the new entries.
    return sync_made(directory, made, made_files);
}

// Opens the array and creates what is missing, then brings the files back to a valid striping
// before handing out the handle. *out is set only at the very end, and *changed tells the caller
// that something on disk was made or extended.
ml_error_stack *ml_disk_array_open(ml_disk_array **out, const char *affinity,
                                   const char *directory, const char *suffix,
                                   uint32_t max_file_count, uint64_t max_file_size,
                                   uint64_t blocks_per_run, uint32_t block_size,
                                   uint64_t growth_blocks, bool direct, io_stat *s,
                                   bool *changed, ml_log *log) {
    ML_ASSERT(out != nullptr, "NULL handle.");
    ML_ASSERT(max_file_count <= ML_DISK_ARRAY_MAX_FILES, "Maximum files greater than allowed.");
    ML_ASSERT(!(max_file_count == 1 && blocks_per_run != 1),
              "blocks_per_run can't be set if max_file_count is 1");
    ML_ASSERT(valid_prefix(affinity), "Invalid arguments.");
    // With a size limit per file, the run becomes the whole file, so locate fills one file before
    // it uses the next. With max_file_size = 1000, block 2500 is block 500 of file 2. Such an
    // array has no fixed number of files, which fixed_file_count = 0 records.
    uint32_t fixed = max_file_count;
    if (max_file_size != 0) {
        ML_ASSERT(max_file_count == ML_DISK_ARRAY_MAX_FILES,
                  "max_file_count can't be limited if max_file_size is.");
        ML_ASSERT(blocks_per_run == 1, "blocks_per_run not ignored when it ought.");
        fixed = 0;
        blocks_per_run = max_file_size;
    } else {
        ML_ASSERT(max_file_count != ML_DISK_ARRAY_MAX_FILES,
                  "max_file_count can't be unlimited if max_file_size is not.");
    }
    *out = nullptr;
    *changed = false;
    // Unlike the assertions, this returns an error to the caller. A block_size or blocks_per_run
    // of 0 would lead to a division by zero in locate and count_blocks.
    if (blocks_per_run == 0 || block_size == 0 || max_file_count > ML_DISK_ARRAY_MAX_FILES)
        return ml_error_stack_create(-1, "Invalid arguments.");
    auto *a = new ml_disk_array;
    a->magic1 = ML_DISK_ARRAY_MAGIC1;
    a->growth = growth_blocks;
    a->allocated = 0;
    a->queue = nullptr;
    a->failure_code = 0;
    a->failure_number = 0;
    a->directory = directory;
    a->suffix = suffix;
    a->file_count = max_file_count;
    a->fixed_file_count = fixed;
    a->max_file_size = max_file_size;
    a->blocks_per_run = blocks_per_run;
    a->block_count = 0;
    a->block_size = block_size;
    a->direct = direct;
    a->magic2 = ML_DISK_ARRAY_MAGIC2;
    a->files.reserve(max_file_count);
    ml_error_stack *e = nullptr;
    // Closes whatever was opened so far and frees the record. The error passed in counts as the
    // first, so errors from closing do not hide it.
    auto fail = [&](ml_error_stack *err) {
        destroy_record(a, s, log, &err);
        *out = nullptr;
        return err;
    };
    bool made = false;
    if (max_file_count >= 2) {
        e = make_directory(directory, &made);
        if (e != nullptr) return fail(e);
        if (made) *changed = true;
    }
    std::vector<std::string> made_files;
    const uint32_t F = max_file_count;
    const uint64_t R = blocks_per_run;
    for (uint32_t k = 0; k < F; k++) {
        std::string path = ml_disk_array_file_path(directory, suffix, F, k);
        bool exists = false;
        e = ml_array_file_exists(s, path.c_str(), &exists);
        if (e != nullptr) return fail(e);
        // A missing file is created empty, with no blocks; the repair further down then extends it
        // if the others show that it should hold data.
        if (!exists) {
            std::string label = affinity != nullptr ? affinity_label(affinity, k, log) : "";
            e = ml_array_file_create_file(s, path.c_str(), block_size, 0,
                                          affinity != nullptr ? label.c_str() : nullptr, log);
            if (e != nullptr) return fail(e);
            *changed = true;
            made_files.push_back(path);
        }
        ml_array_file *f = nullptr;
        e = ml_array_file_create(path.c_str(), block_size, direct, true, s, &f);
        if (e != nullptr) return fail(e);
        a->files.push_back(f);
    }
    // What was made here is in its folders before the array is used.
    if (made || !made_files.empty()) {
        e = sync_made(directory, made, made_files);
        if (e != nullptr) return fail(e);
    }
    // Repair the striping: find the last-written file and its end.
    std::vector<uint64_t> used(F);
    // partial[k] notes that file k ends in an incomplete block, which is not included in used[k].
    std::vector<bool> partial(F);
    // The end of the array is in file w: it has the most runs, most_runs, and its last used block
    // is end - 1.
    uint64_t most_runs = 0, end = 0;
    uint32_t w = 0;
    bool any = false;
    for (uint32_t k = 0; k < F; k++) {
        ml_array_file *f = a->files[k];
        bool complete = true;
        e = ml_array_file_refresh_length(f, &used[k], &complete);
        if (e != nullptr) return fail(e);
        partial[k] = !complete;
        // The search for the last used block must also cover an incomplete block at the end.
        uint64_t v = used[k] + (complete ? 0 : 1);
        // The incomplete block may lie outside the allocation, so that is extended by one block
        // before the block is read.
        if (!complete && f->allocated / block_size <= used[k]) {
            e = unreserved_on_full_disk(ml_array_file_resize_blocks(f, s, 1, growth_blocks != 0), f, s, 1, log);
            if (e != nullptr) return fail(e);
        }
        uint64_t last = ML_ARRAY_FILE_NONE;
        if (v != 0) {
            e = ml_array_file_find_last_used_block(f, s, v - 1, &last);
            if (e != nullptr) return fail(e);
        }
        // Runs begun in this file, rounded up: with R = 4, a last used block of 6 gives (6 + 1 +
        // 3) / 4 = 2.
        uint64_t runs = last == ML_ARRAY_FILE_NONE ? 0 : (last + 1 + R - 1) / R;
        // On a tie the later file wins, because within one round the runs are written in file
        // order. With R = 4 and last used blocks 7, 6 and 3, the runs are 2, 2 and 1, so w = 1 and
        // end = 7.
        if (!any || runs >= most_runs) {
            any = true;
            most_runs = runs;
            w = k;
            if (last != ML_ARRAY_FILE_NONE) end = last + 1;
        }
    }
    std::vector<uint8_t> zero;
    void *block = nullptr;
    // An aligned buffer for the one incomplete block that is rewritten below. posix_memalign
    // reports failure by its return value, not through errno.
    if (posix_memalign(&block, ML_ARRAY_FILE_ALIGN, block_size) != 0)
        return fail(ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of memory."));
    for (uint32_t k = 0; k < F && e == nullptr; k++) {
        ml_array_file *f = a->files[k];
        // Files before w have their last run full, files after w lack that run, and w ends where
        // its data ends. For last used blocks 7, 6 and 3 with R = 4 the targets are 8, 7 and 4
        // blocks, 19 in all.
        uint64_t target = k < w ? most_runs * R : (k > w ? (most_runs ? most_runs - 1 : 0) * R : end);
        uint64_t have = f->used / block_size;
        // The file goes beyond its target, by whole blocks or by an incomplete one, so it is cut
        // back. The loop condition ends the repair if the cut failed.
        if (have > target || (have == target && partial[k])) {
            e = ml_array_file_truncate_blocks(f, s, target);
            if (e == nullptr && f->used > target * block_size) {
                // A partial block beyond the target.
                e = ml_array_file_resize_blocks(
                    f, s, static_cast<int64_t>(target) - static_cast<int64_t>(f->allocated / block_size), false);
            }
            continue;
        }
        if (have == target && !partial[k]) continue;
        if (f->allocated / block_size < target)
            e = ml_array_file_set_allocated_blocks(f, s, target);
        if (e != nullptr) break;
        uint64_t from = have;
        // In the last-written file the incomplete block holds the end of the data, so it is read
        // with a short read allowed and written back as a whole block. Zeroing then starts behind
        // it.
        if (k == w && partial[k]) {
            bool sr = true;
            e = ml_array_file_read_blocks(f, s, have, 1, &sr, block);
            if (e == nullptr) e = ml_array_file_write_blocks(f, s, have, 1, block);
            from = have + 1;
        }
        // Fills the gap up to the target, so that the file's length again agrees with its place in
        // the striping.
        if (e == nullptr && target > from)
            e = ml_array_file_preallocate_blocks(f, s, from, target - from, true);
        *changed = true;
    }
    free(block);
    if (e != nullptr) return fail(e);
    {
        // All files are asked for the same allocation in whole runs, since a->allocated is stored
        // as that figure times the number of files and grow relies on it. Allocations of 19 and 16
        // blocks with R = 8 give m = 16.
        std::lock_guard<std::mutex> lock(a->growth_mutex);
        uint64_t m = 0;
        for (ml_array_file *f : a->files)
            m = std::max(m, f->allocated / block_size / R * R);
        for (ml_array_file *f : a->files) {
            const int64_t delta = static_cast<int64_t>(m) - static_cast<int64_t>(f->allocated / block_size);
            e = unreserved_on_full_disk(ml_array_file_set_allocated_blocks(f, s, m), f, s, delta, log);
            if (e != nullptr) break;
        }
        a->allocated = m * F;
        a->block_count = count_blocks(a);
    }
    if (e != nullptr) return fail(e);
    if (F >= 2) {
        // F - 1 is enough because merged does one file's transfer on the calling thread. A
        // one-file array has no queue, and merged tests for that.
        e = ml_array_file_queue_create(nullptr, F - 1, directory, &a->queue);
        if (e != nullptr) return fail(e);
    }
    ml_disk_array_check(a, ML_CHECK_THOROUGH);
    *out = a;
    return nullptr;
}

// The record is gone after this call even if an error is returned, so the handle must not be used
// again. The error is the first one met while closing the files.
ml_error_stack *ml_disk_array_close(ml_disk_array *a, io_stat *s, ml_log *log) {
    ml_disk_array_check(a, ML_CHECK_THOROUGH);
    ml_error_stack *e = nullptr;
    destroy_record(a, s, log, &e);
    return e;
}

// True only if the folder, where there is one, and each of the files exist. The first missing file
// or error ends the search, so *exists then describes that one.
ml_error_stack *ml_disk_array_exists(const char *directory, const char *suffix,
                                     uint32_t file_count, io_stat *s, bool *exists) {
    *exists = false;
    if (file_count >= 2) {
        ml_error_stack *e = ml_array_file_exists(s, directory, exists);
        if (e != nullptr || !*exists) return e;
    }
    for (uint32_t k = 0; k < file_count; k++) {
        std::string p = ml_disk_array_file_path(directory, suffix, file_count, k);
        ml_error_stack *e = ml_array_file_exists(s, p.c_str(), exists);
        if (e != nullptr || !*exists) return e;
    }
    return nullptr;
}

ml_error_stack *ml_disk_array_delete(const char *directory, const char *suffix,
                                     uint32_t file_count, io_stat *s, ml_log *log) {
    // A one-file array has no folder of its own, so only its file may be removed here.
    if (file_count == 1) {
        std::string p = ml_disk_array_file_path(directory, suffix, 1, 0);
        return ml_io_remove_file(p.c_str());
    }
    // Trailing slashes are cut because lstat on "link/" follows the link, and the test for a
    // symbolic link below would then miss it.
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st;
    // lstat describes the link itself, not its target. An array whose directory is not there
    // counts as deleted.
    if (lstat(dir.c_str(), &st) != 0) return nullptr;
    // Only the link is removed; the directory it points to and the files in it stay.
    if (S_ISLNK(st.st_mode)) {
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Deleting symbolic link rather than the directory: %s.", dir.c_str());
        return ml_io_remove_file(dir.c_str());
    }
    // The folder's own path ends in '/' for the fences.
    const std::string folder = dir + "/";
    if (ml_error_stack *e = ml_fence_check(folder.c_str())) return e;
    std::error_code ec;
    // Removes everything below the directory, not just files with the array's suffix. The overload
    // with an error code reports failures through ec instead of throwing.
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        // Part of the files may be gone: the array is neither there nor not.
        ml_fence_failed(folder.c_str(), "remove", ec.value());
        return ml_error_stack_create_os_error(ec.value(), "Error deleting directory \"%s\".",
                                              dir.c_str());
    }
    return nullptr;
}

// With several files only the directory is renamed, as the names inside hold just a number and the
// suffix. A one-file array has the directory name in its file name, so the file itself is renamed.
ml_error_stack *ml_disk_array_rename(const char *old_directory, const char *new_directory,
                                     const char *suffix, uint32_t file_count) {
    std::string from = file_count == 1 ? std::string(old_directory) + suffix : old_directory;
    std::string to = file_count == 1 ? std::string(new_directory) + suffix : new_directory;
    return ml_io_array_file_rename(nullptr, from.c_str(), to.c_str());
}

// On entry *short_read says whether a short read is acceptable; a null pointer means it is not. On
// an error *bytes stays 0, even if earlier passes have filled part of the buffer.
ml_error_stack *ml_disk_array_read_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer,
                                          uint64_t *bytes) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    if (bytes != nullptr) *bytes = 0;
    ml_error_stack *e = transfer(a, s, op::read, first, count, static_cast<uint8_t *>(buffer),
                                 false, short_read);
    if (e == nullptr && bytes != nullptr) *bytes = count * a->block_size;
    return e;
}

// Works in a fixed order: refuse after an earlier failure, make room, close the gap before first,
// zero the range, then recount.
ml_error_stack *ml_disk_array_zero_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                          uint64_t count, bool extend) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    // Must come before the subtraction below, since first = 0 and count = 0 would wrap round to
    // the largest block number.
    if (count == 0) return nullptr;
    if (ml_error_stack *r = refusal(a)) return r;
    ml_error_stack *e = grow(a, s, first + count - 1);
    if (e != nullptr) return e;
    uint64_t have = ml_disk_array_get_block_count(a);
    // The blocks between the present end and first are zeroed too, or the files would be left with
    // holes that break the striping. With 10 blocks present and first = 15, blocks 10 to 14 are
    // written before the range itself.
    if (have < first) {
        e = transfer(a, s, op::zero, have, first - have, nullptr, true, nullptr);
        if (e == nullptr) recount(a);
        if (e != nullptr) return e;
    }
    e = transfer(a, s, op::zero, first, count, nullptr, extend, nullptr);
    // Recounted even after an error, because earlier passes may already have extended the files.
    recount(a);
    return e;
}

// Takes no data: the run is filled by zeroing, under the same rules for refusal, growth and gaps.
ml_error_stack *ml_disk_array_write_run(ml_disk_array *a, io_stat *s, uint64_t first,
                                        uint64_t count, bool extend) {
    return ml_disk_array_zero_blocks(a, s, first, count, extend);
}

ml_error_stack *ml_disk_array_write_blocks(ml_disk_array *a, io_stat *s, uint64_t first,
                                           uint64_t count, const void *buffer) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    if (count == 0) return nullptr;
    if (ml_error_stack *r = refusal(a)) return r;
    ml_error_stack *e = grow(a, s, first + count - 1);
    if (e != nullptr) return e;
    uint64_t have = ml_disk_array_get_block_count(a);
    if (have < first) {
        // Fills the gap up to first and recounts, so the write that follows starts at or before
        // the array's end.
        e = ml_disk_array_zero_blocks(a, s, have, first - have, true);
        if (e != nullptr) return e;
    }
    // The const is dropped only because transfer has one buffer type for reads and writes; with
    // op::write the buffer is handed on to the write call alone.
    e = transfer(a, s, op::write, first, count,
                 const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), false, nullptr);
    recount(a);
    return e;
}

ml_error_stack *ml_disk_array_read_partial(ml_disk_array *a, io_stat *s, uint64_t block,
                                           uint32_t offset, bool *short_read, void *buffer,
                                           uint64_t length) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    // A partial read must stay inside its block, since the next array block may be in another
    // file. With 4096-byte blocks, offset 4000 allows a length of up to 96.
    if (uint64_t(offset) + length > a->block_size) {
        ML_FAIL("Attempt to read outside block.");
        return ml_error_stack_create(-1, "Attempt to read outside block.");
    }
    uint32_t k;
    uint64_t fb;
    locate(a, block, &k, &fb);
    return ml_array_file_read_at(a->files[k], s, fb, offset, short_read, buffer, length);
}

ml_error_stack *ml_disk_array_write_partial(ml_disk_array *a, io_stat *s, uint64_t block,
                                            uint32_t offset, const void *buffer,
                                            uint64_t length) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    if (uint64_t(offset) + length > a->block_size) {
        ML_FAIL("Attempt to write outside single block.");
        return ml_error_stack_create(-1, "Attempt to write outside single block.");
    }
    if (ml_error_stack *r = refusal(a)) return r;
    ml_error_stack *e = grow(a, s, block);
    if (e != nullptr) return e;
    uint64_t have = ml_disk_array_get_block_count(a);
    // Zeroes the blocks before this one, but not the block itself: if it is new, only the bytes
    // written below are supplied here.
    if (have < block) {
        e = ml_disk_array_zero_blocks(a, s, have, block - have, true);
        if (e != nullptr) return e;
    }
    uint32_t k;
    uint64_t fb;
    locate(a, block, &k, &fb);
    e = ml_array_file_write_at(a->files[k], s, fb, offset, buffer, length);
    recount(a);
    return e;
}

namespace {

// One file's part of a merged transfer; reads beyond the allocation are
// zeros in memory.
ml_error_stack *merged_one(ml_disk_array *a, io_stat *s, bool write, uint32_t k, uint8_t *m,
                           uint64_t offset, uint64_t length, bool *short_read) {
    ml_array_file *f = a->files[k];
    uint64_t bs = a->block_size;
    if (!write) {
        uint64_t limit = f->allocated;
        // Only the part inside the allocation is read. With 8192 bytes allocated, offset 4096 and
        // length 8192, n is 4096: the first half is read and the second is zeroed in memory.
        uint64_t n = offset >= limit ? 0 : std::min(length, limit - offset);
        if (n < length) memset(m + n, 0, length - n);
        length = n;
        if (length == 0) return nullptr;
        return ml_array_file_read_at(f, s, offset / bs, static_cast<uint32_t>(offset % bs),
                                     short_read, m, length);
    }
    if (length == 0) return nullptr;
    // The byte offset is split into a block and a rest, e.g. 10000 with 4096-byte blocks into
    // block 2 and offset 1808.
    return ml_array_file_write_at(f, s, offset / bs, static_cast<uint32_t>(offset % bs), m,
                                  length);
}

// Transfers a buffer that is laid out by file, with at most one stretch of bytes per file. Room is
// made first, then the files are transferred in parallel if there are several, and a write ends
// with a recount.
ml_error_stack *merged(ml_disk_array *a, io_stat *s, ml_disk_array_buffer *b, bool write,
                       bool *short_read) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    ml_disk_array_buffer_check(b);
    ML_ASSERT(b->taking_part.size() == a->file_count, "Bit count is not same as file count.");
    if (write) {
        uint64_t most = 0;
        for (uint32_t k = 0; k < a->file_count; k++) {
            if (!b->taking_part[k]) continue;
            uint64_t off = 0, len = 0;
            ml_disk_array_buffer_get_file_io(b, k, &off, &len);
            // The end of this file's stretch in blocks, rounded up; the largest end decides how
            // far all the files must grow.
            most = std::max(most, (off + len + a->block_size - 1) / a->block_size);
        }
        if (most != 0) {
            // grow takes an array block, so the size per file is turned into the block number that
            // yields it. With most = 5 and 3 files this is block 14, and 14 / 3 + 1 is 5 again.
            ml_error_stack *e = grow(a, s, most * a->file_count - 1);
            if (e != nullptr) return e;
        }
    }
    std::vector<uint32_t> files;
    for (uint32_t k = 0; k < a->file_count; k++)
        if (b->taking_part[k]) files.push_back(k);
    if (files.empty()) return nullptr;
    bool allowed = short_read != nullptr && *short_read;
    ml_error_stack *e = nullptr;
    // One file gains nothing from the queue, so its transfer runs directly on this thread.
    if (files.size() == 1 || a->queue == nullptr) {
        for (uint32_t k : files) {
            uint64_t off = 0, len = 0;
            uint8_t *m = ml_disk_array_buffer_get_file_io(b, k, &off, &len);
            ML_ASSERT(len != 0, "Length is 0.");
            bool flag = allowed;
            e = merged_one(a, s, write, k, m, off, len, write ? nullptr : &flag);
            if (short_read != nullptr && flag) *short_read = true;
            if (e != nullptr) break;
        }
    } else {
        size_t n = files.size();
        // Each queued transfer counts into its own io_stat, so s is not updated by several threads
        // at once; the figures are added to s after the wait.
        std::vector<io_stat *> stats(n - 1, nullptr);
        // A plain bool array, because std::vector<bool> packs its bits and could not give each
        // transfer a bool pointer of its own.
        std::unique_ptr<bool[]> flags(new bool[n]);
        uint64_t job = ml_array_file_queue_new_job(a->queue);
        if (short_read != nullptr) *short_read = false;
        // All files but the last go to the queue; the last is done below by this thread, which
        // would otherwise only wait.
        for (size_t i = 0; i + 1 < n; i++) {
            uint32_t k = files[i];
            uint64_t off = 0, len = 0;
            uint8_t *m = ml_disk_array_buffer_get_file_io(b, k, &off, &len);
            if (s != nullptr) stats[i] = iostat_create();
            flags[i] = allowed;
            ml_array_file *f = a->files[k];
            uint64_t bs = a->block_size;
            if (write) {
                ml_array_file_queue_write(a->queue, job, f, stats[i], off / bs,
                                          static_cast<uint32_t>(off % bs), m, len);
            } else {
                // The same limit as in merged_one: bytes beyond the allocation are zeroed here,
                // and nothing is queued if no byte is left to read.
                uint64_t limit = f->allocated;
                uint64_t cut = off >= limit ? 0 : std::min(len, limit - off);
                if (cut < len) memset(m + cut, 0, len - cut);
                if (cut != 0)
                    ml_array_file_queue_read(a->queue, job, f, stats[i], off / bs,
                                             static_cast<uint32_t>(off % bs), &flags[i], m, cut);
            }
        }
        uint32_t k = files[n - 1];
        uint64_t off = 0, len = 0;
        uint8_t *m = ml_disk_array_buffer_get_file_io(b, k, &off, &len);
        flags[n - 1] = allowed;
        ml_error_stack *mine = merged_one(a, s, write, k, m, off, len, write ? nullptr : &flags[n - 1]);
        // The wait must happen even if this thread's own transfer failed, since the queued ones
        // still use the buffer, the flags and the stats. Of two errors, the queue's is put first.
        e = ml_error_stack_keep_first(ml_array_file_queue_wait(a->queue, job), mine);
        for (size_t i = 0; i + 1 < n; i++)
            if (stats[i] != nullptr) {
                iostat_merge(s, stats[i]);
                iostat_destroy(stats[i]);
            }
        if (!write && short_read != nullptr)
            for (size_t i = 0; i < n; i++)
                if (flags[i]) *short_read = true;
    }
    // After a failed write some files may have grown all the same, so the count is taken from the
    // files again.
    if (write) recount(a);
    return e;
}

}  // namespace

ml_error_stack *ml_disk_array_read_merged(ml_disk_array *a, io_stat *s, ml_disk_array_buffer *b,
                                          bool *short_read) {
    return merged(a, s, b, false, short_read);
}

ml_error_stack *ml_disk_array_write_merged(ml_disk_array *a, io_stat *s,
                                           ml_disk_array_buffer *b) {
    // Asked before merged, whose first step for a write is to grow the files.
    if (ml_error_stack *r = refusal(a)) return r;
    return merged(a, s, b, true, nullptr);
}

void ml_disk_array_trim_buffer_padding(ml_disk_array *a, ml_disk_array_buffer *b) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    for (uint32_t k = 0; k < b->file_count; k++) {
        if (!b->taking_part[k]) continue;
        ML_ASSERT(k < a->file_count, "File number must be less than file count.");
        ml_array_file *f = a->files[k];
        // The used size is rounded down to whole blocks, e.g. from 10000 to 8192 bytes with
        // 4096-byte blocks, and passed on as the limit for trimming file k.
        ml_disk_array_buffer_trim_padding(b, k, f->used / a->block_size * a->block_size);
    }
}

// Shortens the array to n blocks or, if it holds no more than n, only gives back allocation beyond
// n. *released counts the used blocks dropped, not the spare allocation.
ml_error_stack *ml_disk_array_truncate(ml_disk_array *a, io_stat *s, uint64_t n,
                                       uint64_t *released) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    *released = 0;
    // Held to the end, so nothing below may call recount or ml_disk_array_get_block_count, which
    // lock it too. The failure mutex is taken inside it by refusal and keep; no code may take the
    // two in the opposite order.
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    if (n >= a->allocated) return nullptr;
    if (ml_error_stack *r = refusal(a)) return r;
    ml_error_stack *e = nullptr;
    bool cut = n < a->block_count;
    // From the last file to the first, so that a stop midway leaves the lower-numbered files the
    // longer ones, as in the striping. Cutting 30 blocks to 19 with 3 files and runs of 4 takes
    // the files from 12, 10 and 8 to 8, 7 and 4.
    for (uint32_t k = a->file_count; k-- > 0;) {
        ml_array_file *f = a->files[k];
        uint64_t share = ml_disk_array_file_share(n, a->file_count, a->blocks_per_run, k);
        if (cut) {
            uint64_t before = f->used / a->block_size;
            e = ml_array_file_truncate_blocks(f, s, share);
            if (e != nullptr) break;
            uint64_t after = f->used / a->block_size;
            *released += before - after;
        } else if (f->allocated / a->block_size > share) {
            e = ml_array_file_resize_blocks(
                f, s, static_cast<int64_t>(share) - static_cast<int64_t>(f->allocated / a->block_size),
                a->growth != 0);
            if (e != nullptr) break;
        }
    }
    // Summed from the files rather than computed from n, so that the figure is right even if the
    // loop stopped at an error.
    uint64_t total = 0;
    for (ml_array_file *f : a->files) total += f->allocated / a->block_size;
    a->allocated = total;
    // The minimum keeps the unsigned count from wrapping below 0.
    a->block_count -= std::min(a->block_count, *released);
    // A failure here is remembered, and later writes, truncations and syncs are refused because of
    // it.
    return keep(a, e);
}

ml_error_stack *ml_disk_array_sync(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    if (ml_error_stack *r = refusal(a)) return r;
    ml_error_stack *e = nullptr;
    // An error does not end the loop: the remaining files are still synced, and the first error is
    // the one returned and kept.
    for (uint32_t k = 0; k < a->fixed_file_count && k < a->files.size(); k++)
        e = ml_error_stack_keep_first(e, ml_array_file_sync(a->files[k]));
    return keep(a, e);
}

// Stops at the first file that fails or is not done, so *all is true only if each of the fixed
// files was reconstructed. Without fixed files it stays false.
ml_error_stack *ml_disk_array_reconstruct_files(ml_disk_array *a, io_stat *s, bool *all) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    *all = false;
    uint32_t n = a->fixed_file_count;
    if (n == 0) return nullptr;
    for (uint32_t k = 0; k < n; k++) {
        bool done = false;
        ml_error_stack *e = ml_array_file_reconstruct(a->files[k], s, &done);
        if (e != nullptr) return e;
        if (!done) return nullptr;
    }
    *all = true;
    return nullptr;
}

// Room in the files, including blocks not yet written; ml_disk_array_get_block_count gives the
// blocks in use.
uint64_t ml_disk_array_get_allocated_blocks(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    return a->allocated;
}

uint64_t ml_disk_array_get_block_count(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    std::lock_guard<std::mutex> lock(a->growth_mutex);
    return a->block_count;
}

// The size in bytes of the whole blocks in use; spare allocation and an incomplete block at a
// file's end are not included.
uint64_t ml_disk_array_get_size(ml_disk_array *a) {
    return ml_disk_array_get_block_count(a) * a->block_size;
}

uint32_t ml_disk_array_get_block_size(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    return a->block_size;
}

// The pointer belongs to the array and is valid only until it is closed.
const char *ml_disk_array_get_directory(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    return a->directory.c_str();
}

const char *ml_disk_array_get_suffix(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    return a->suffix.c_str();
}

uint32_t ml_disk_array_get_file_count(ml_disk_array *a) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    return static_cast<uint32_t>(a->files.size());
}

// Pure arithmetic: it does not check that the block exists. With 3 files, runs of 4 and 4096-byte
// blocks, block 14 gives file 0 and offset 24576.
uint32_t ml_disk_array_locate_block(ml_disk_array *a, uint64_t block, uint64_t *offset) {
    ml_disk_array_check(a, ML_CHECK_QUICK);
    uint32_t k;
    uint64_t fb;
    locate(a, block, &k, &fb);
    *offset = fb * a->block_size;
    return k;
}

std::string ml_disk_array_get_file_name(ml_disk_array *a, uint64_t block, uint64_t *offset) {
    uint32_t k = ml_disk_array_locate_block(a, block, offset);
    return ml_disk_array_file_path(a->directory.c_str(), a->suffix.c_str(), a->file_count, k);
}

// Attaches a block to a quarantine event together with its surroundings: the whole run it lies in,
// plus one block on either side where there is one.
ml_error_stack *ml_disk_array_report_block(ml_disk_array *a, ml_quarantine_event *event,
                                           uint64_t block, const char *description,
                                           ml_log *log) {
    ml_disk_array_check(a, ML_CHECK_NORMAL);
    uint32_t k;
    uint64_t f;
    locate(a, block, &k, &f);
    if (k >= a->files.size() || a->files[k] == nullptr)
        return ml_error_stack_create(ML_ERROR_INVALID, "Disk array file %u is not open.", k);
    ml_array_file *file = a->files[k];
    uint64_t R = a->blocks_per_run, B = a->block_size;
    uint64_t used = ml_array_file_get_block_count(file, nullptr);
    std::string path = ml_disk_array_file_path(a->directory.c_str(), a->suffix.c_str(),
                                               a->file_count, k);
    // Without this check, last could come out below the block asked for.
    if (f >= used)
        return ml_error_stack_create(ML_ERROR_INVALID,
                                     "Block %lu lies beyond the %lu blocks of file %s.",
                                     (unsigned long)f, (unsigned long)used, path.c_str());
    // The first block of the run within the file. With R = 4, f = 6 and 20 blocks used, the run
    // starts at 4, and blocks 3 to 8 are read, 6 in all.
    uint64_t s = f - f % R;
    uint64_t first = s == 0 ? 0 : s - 1;
    // At the end of the file the range stops at the last used block: with only 7 blocks used, the
    // example above ends at block 6.
    uint64_t last = s + R < used ? s + R : used - 1;
    uint64_t n = last - first + 1;
    void *buffer = nullptr;
    if (posix_memalign(&buffer, 4096, n * B) != 0)
        return ml_error_stack_create(ML_ERROR_NO_MEMORY, "Out of memory.");
    // Short reads are not permitted here, and one reported all the same is turned into an error,
    // so no half-filled buffer is attached.
    bool short_read = false;
    ml_error_stack *e = ml_array_file_read_blocks(file, nullptr, first, n, &short_read, buffer);
    if (e == nullptr && short_read)
        e = ml_error_stack_create(ML_ERROR_INVALID, "Short read from file %s.", path.c_str());
    if (e == nullptr) {
        char command[160];
        // The skip counts from the start of the attachment, not of the file: block 6 in a range
        // that starts at 3 needs skip=3.
        snprintf(command, sizeof command,
                 "Command to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=%u "
                 "count=1 skip=%lu",
                 static_cast<uint32_t>(B), (unsigned long)(f - first));
        std::string text = std::string(description != nullptr ? description : "") + "\nBlocks " +
                           std::to_string(first) + " through " + std::to_string(last) +
                           " of size " + std::to_string(B) + " from file " + path + "\n" +
                           command;
        e = ml_quarantine_event_attach(event, log, nullptr, text.c_str(), buffer, n * B);
    }
    free(buffer);
    return e;
}
