// Disk bitmaps: see ml_disk_bitmap.h for the files and invariants.
#include "common/disk/ml_disk_bitmap.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/containers/ml_bitmap.h"
#include "common/disk/ml_array_file.h"
#include "common/disk/ml_fence.h"
#include "common/runtime/ml_assertion.h"
#include "common/runtime/ml_error_stack.h"
#include "common/runtime/ml_failure_point.h"
#include "common/runtime/ml_log.h"
#include "common/runtime/ml_os_error.h"
#include "common/transforms/sf_md5.h"

namespace {

// Counts files longer than this are not loaded (they are rebuilt).
constexpr uint64_t COUNTS_LIMIT = uint64_t(1) << 30;

std::string runs_path(const char *name) { return std::string(name) + ".dat"; }
std::string counts_path(const char *name) { return std::string(name) + "_counts.dat"; }

// A block is the run followed by its 16-byte MD5: a run of 64 bits takes 8 + 16 = 24 bytes in the
// runs file.
uint64_t block_size(const ml_disk_bitmap *b) { return uint64_t(b->run_bytes) + 16; }

// A zeroed buffer for one block, freed when it goes out of scope. The 512-byte alignment matches
// the block sizes for which ml_disk_bitmap_open allows direct access. It must not be copied, since
// both copies would free p.
struct aligned {
    explicit aligned(uint64_t n) {
        if (posix_memalign(&p, 512, n < 512 ? 512 : n) != 0) abort();
        memset(p, 0, n);
    }
    ~aligned() { free(p); }
    uint8_t *bytes() { return static_cast<uint8_t *>(p); }
    void *p = nullptr;
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The failure points of the counts file's calls ("DISK_BITMAP_WRITE",
// "DISK_BITMAP_SYNC", "DISK_BITMAP_TRUNCATE"): 0 to go on, else the errno
// value to fail with.
int injected_failure(const char *point) {
    uint64_t value = 0;
    // A value outside 1..4095 cannot be used as an errno, so a point armed with 0 or 5000 fails
    // with EIO, while one armed with ENOSPC fails with ENOSPC.
    if (!ml_failure_point_is_set(&value, point)) return 0;
    return value > 0 && value < 4096 ? static_cast<int>(value) : EIO;
}

// A failed call on a counts file: reported to the fences, and its error.
ml_error_stack *failed(const std::string &path, const char *call, int number, const char *format) {
    // The error number comes in as an argument, read by the caller before this call, so the report
    // to the fences cannot change what the returned error says.
    ml_fence_failed(path.c_str(), call, number);
    return ml_error_stack_create_os_error(number, format, path.c_str());
}

// Counts files are written in units of one entry (8 bytes): a write torn
// by a crash test ends between entries.
ml_error_stack *write_all(int fd, const void *data, uint64_t n, uint64_t offset,
                          const std::string &path) {
    // The fence is asked before anything reaches the file, so a refused write leaves the content
    // as it was.
    if (ml_error_stack *e = ml_fence_check(path.c_str())) return e;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // The kill point answers in units of 8 bytes. For three counts and their digest (40 bytes, 5
    // units) an answer of 2 writes 16 bytes and then kills the process; 0 means the write goes
    // through in full.
    const uint64_t torn = ml_disk_kill_point("write", path.c_str(), n / 8) * 8;
    const uint64_t limit = torn != 0 ? torn : n;
    if (const int inject = torn != 0 ? 0 : injected_failure("DISK_BITMAP_WRITE"))
        return failed(path, "pwrite", inject, "Error writing to file \"%s\".");
    // pwrite may write less than asked or be interrupted, so the loop resumes at offset + done
    // until limit is reached.
    for (uint64_t done = 0; done < limit;) {
        ssize_t r = pwrite(fd, p + done, limit - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return failed(path, "pwrite", errno, "Error writing to file \"%s\".");
        done += static_cast<uint64_t>(r);
    }
    if (torn != 0) ml_disk_kill_now();
    return nullptr;
}

// Makes earlier writes to the counts file durable. An injected failure skips the real fdatasync,
// and the caller must pass the error through keep so that the bitmap stops accepting changes.
ml_error_stack *sync_counts(int fd, const std::string &path) {
    if (ml_error_stack *e = ml_fence_check(path.c_str())) return e;
    ml_disk_kill_point("sync", path.c_str(), 1);
    const int inject = injected_failure("DISK_BITMAP_SYNC");
    if (inject != 0 || fdatasync(fd) != 0)
        return failed(path, "fdatasync", inject != 0 ? inject : errno, "Error synchronising file \"%s\".");
    return nullptr;
}

// Makes a counts file with no entries, only the digest of zero bytes. Such a file passes the check
// in ml_disk_bitmap_open, which is right for a bitmap without runs; when runs exist the open has
// to spoil it before rebuilding.
ml_error_stack *new_counts_file(const std::string &path) {
    if (ml_error_stack *e = ml_fence_check(path.c_str())) return e;
    ml_disk_kill_point("unlink", path.c_str(), 1);
    // The result is ignored because the file is often not there; if one does remain, O_TRUNC
    // empties it.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ml_error_stack_create_os_error(errno, "Error creating file \"%s\".", path.c_str());
    uint8_t digest[16];
    sf_md5_digest("", 0, digest);
    ml_error_stack *e = write_all(fd, digest, 16, 0, path);
    // The descriptor is closed whether or not the write worked, and a close error is reported only
    // when there is no earlier one to hide.
    if (close(fd) != 0 && e == nullptr)
        e = ml_error_stack_create_os_error(errno, "Error closing file \"%s\".", path.c_str());
    return e;
}

// Makes a rename durable by syncing the folder that holds path, since the change of name lives in
// the folder and not in the file.
ml_error_stack *sync_parent(const std::string &path) {
    std::string copy = path;
    // dirname may write into its argument and may return a pointer into it, so it gets a copy,
    // which has to live as long as dir is used.
    const char *dir = dirname(copy.data());
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const std::string folder = std::string(dir) + "/";
    ml_error_stack *e = ml_fence_check(folder.c_str());
    if (e == nullptr && fsync(fd) != 0)
        e = failed(folder, "fsync", errno, "Error synchronising directory \"%s\".");
    close(fd);
    return e;
}

// The refusal of a change or a sync once a write, sync or truncation of
// the bitmap's files failed; NULL before.
ml_error_stack *refusal(const ml_disk_bitmap *b) {
    if (b->failure.empty()) return nullptr;
    // Each call builds a new error that the caller owns. It names the first failure and carries
    // that failure's code, so callers can still tell what kind of error it was.
    ml_error_stack *e = ml_fence_refusal(b->failure.c_str(), 0);
    ml_error_stack_set_code(e, b->failure_code);
    return e;
}

// Keeps the first failure of a write, sync or truncation; returns e. A
// write or growth refused for want of space is not kept (write false): the
// file system found no room and wrote nothing the bitmap relies on (the
// run's count in memory stays the old one, the counts file is invalid on
// disk until the next flush), so a pool full of data goes on serving and
// deleting.
ml_error_stack *keep(ml_disk_bitmap *b, ml_error_stack *e, bool write = false) {
    // Both conditions count: a sync or truncation that runs out of space is kept like any other
    // failure, because its callers leave write false.
    if (e != nullptr && write && ml_error_stack_code(e) == ML_ERROR_NO_SPACE) return e;
    if (e != nullptr && b->failure.empty()) {
        // The text is copied into the record, since the caller is free to destroy e afterwards.
        // Later failures do not replace the first one.
        b->failure = ml_error_stack_text(e, 1);
        b->failure_code = ml_error_stack_code(e);
    }
    return e;
}

// Writes all the counts and their digest from the start of the file: 3 counts give 24 + 16 = 40
// bytes. Nothing is synced here; callers that need durability follow with sync_counts.
ml_error_stack *write_counts(ml_disk_bitmap *b) {
    ML_ASSERT(b->counts_fd >= 0, "Counts file not open.");
    if (ml_error_stack *e = refusal(b)) return e;
    std::vector<uint8_t> bytes(b->counts.size() * 8 + 16);
    // Shifting gives little-endian entries whatever the host's byte order: a count of 300 becomes
    // 0x2C, 0x01 and six zero bytes.
    for (size_t i = 0; i < b->counts.size(); i++)
        for (int j = 0; j < 8; j++) bytes[i * 8 + j] = static_cast<uint8_t>(b->counts[i] >> (8 * j));
    sf_md5_digest(bytes.data(), b->counts.size() * 8, bytes.data() + b->counts.size() * 8);
    ml_error_stack *e = keep(b, write_all(b->counts_fd, bytes.data(), bytes.size(), 0,
                                          counts_path(b->name.c_str())),
                             true);
    if (e == nullptr) b->counts_valid_on_disk = true;
    return e;
}

// Spoils the counts file's digest (synced) so that a crash before the next
// flush rebuilds the counts.
ml_error_stack *invalidate_counts(ml_disk_bitmap *b) {
    // Only the first run write after the counts were last valid pays for the write and sync below.
    // The test also stops a second inversion, which would turn the spoiled digest back into the
    // right one.
    if (!b->counts_valid_on_disk || b->counts_fd < 0) return nullptr;
    if (ml_error_stack *e = refusal(b)) return e;
    std::string path = counts_path(b->name.c_str());
    struct stat st;
    if (fstat(b->counts_fd, &st) != 0)
        return ml_error_stack_create_os_error(errno, "Error reading the size of \"%s\".",
                                              path.c_str());
    uint64_t length = static_cast<uint64_t>(st.st_size);
    uint8_t digest[16];
    memset(digest, 0, sizeof digest);
    // If the old digest cannot be read in full, zeros stand in for it and 0xFF bytes get written.
    if (length >= 16 && pread(b->counts_fd, digest, 16, static_cast<off_t>(length - 16)) != 16)
        memset(digest, 0, sizeof digest);
    // Inverting every bit gives a value that must differ from the matching digest, for example
    // 0x3C becomes 0xC3.
    for (uint8_t &c : digest) c = static_cast<uint8_t>(~c);
    // The digest is spoiled in the last 16 bytes of the file because that is where
    // ml_disk_bitmap_open looks for it; the entries before it stay untouched.
    ml_error_stack *e = keep(b, write_all(b->counts_fd, digest, 16, length >= 16 ? length - 16 : 0, path), true);
    // The sync has to finish before the caller writes a run. Otherwise a power cut could keep the
    // new run together with a digest that still vouches for the old count. The flag is cleared
    // only once this has worked.
    if (e == nullptr) e = keep(b, sync_counts(b->counts_fd, path));
    if (e == nullptr) b->counts_valid_on_disk = false;
    return e;
}

// Counts may arrive for a run past the end of the vector: setting run 5 when there are 3 entries
// grows it to 6, with entries 3 and 4 at 0.
void set_count(ml_disk_bitmap *b, uint64_t run, uint64_t n) {
    if (b->counts.size() <= run) b->counts.resize(run + 1, 0);
    b->counts[run] = n;
}

// Writes run r from bytes (run bytes long).
ml_error_stack *put_run(ml_disk_bitmap *b, uint64_t run, const uint8_t *bytes, uint64_t set,
                        io_stat *s) {
    // The caller passes in set the number of bits set in bytes; nothing here checks that they
    // agree. Run writes from ml_disk_bitmap_write_run, ensure and the rebuild all come through
    // this function, so the invalidation below covers them.
    if (ml_error_stack *e = refusal(b)) return e;
    ml_error_stack *e = invalidate_counts(b);
    if (e != nullptr) return e;
    aligned block(block_size(b));
    memcpy(block.bytes(), bytes, b->run_bytes);
    sf_md5_digest(bytes, b->run_bytes, block.bytes() + b->run_bytes);
    e = keep(b, ml_array_file_write_blocks(b->runs, s, run, 1, block.p), true);
    // The count changes only after the block was written, so a refused write leaves the old count
    // in memory.
    if (e == nullptr) set_count(b, run, set);
    return e;
}

// Writes a run in its initial state, all ones or all zeros, with the matching count: for a run of
// 8 bytes that is 64 or 0. It serves both growth and the reset of a damaged run during a rebuild.
ml_error_stack *put_new_run(ml_disk_bitmap *b, uint64_t run, io_stat *s) {
    std::vector<uint8_t> bytes(b->run_bytes, b->initial ? 0xFF : 0);
    return put_run(b, run, bytes.data(), b->initial ? uint64_t(b->run_bytes) * 8 : 0, s);
}

// Makes the file long enough for an access to run. A read needs the run itself to exist, while a
// write needs only the runs before it, as the caller then writes run.
ml_error_stack *ensure(ml_disk_bitmap *b, uint64_t run, bool reading, io_stat *s,
                       uint64_t *grown) {
    if (grown != nullptr) *grown = 0;
    uint64_t allocated = ml_array_file_get_allocated_blocks(b->runs, nullptr);
    // Allocated blocks and used blocks are separate numbers: space up to and including run is
    // asked for in one call, so a lack of space shows before the first filler run is written.
    if (run >= allocated) {
        // A bitmap with a kept failure still reads the runs it has, because then there is nothing
        // to grow; only a read that would extend the file is refused.
        if (ml_error_stack *e = refusal(b)) return e;
        ml_error_stack *e = keep(b, ml_array_file_resize_blocks(
                                        b->runs, s, static_cast<int64_t>(run + 1 - allocated), true),
                                 true);
        if (e != nullptr) return e;
    }
    uint64_t used = ml_array_file_get_block_count(b->runs, nullptr);
    uint64_t end = reading ? run + 1 : run;
    // Runs are filled in ascending order so that the stored runs have no gap. With 3 runs stored,
    // reading run 10 writes runs 3 to 10, and writing run 10 fills 3 to 9.
    for (uint64_t r = used; r < end; r++) {
        ml_error_stack *e = put_new_run(b, r, s);
        if (e != nullptr) return e;
        // Each filler run adds its block and one 8-byte count. For 64-bit runs that is 24 + 8 = 32
        // bytes, so the read of run 10 above reports 8 * 32 = 256.
        if (grown != nullptr) *grown += block_size(b) + 8;
    }
    return nullptr;
}

// Reads and verifies one run. As a side effect it sets the run's count in memory from the bits
// just read, which is how the rebuild in ml_disk_bitmap_open gathers its counts.
ml_error_stack *get_run(ml_disk_bitmap *b, ml_bitmap *bits, uint64_t run, io_stat *s) {
    aligned block(block_size(b));
    bool short_read = true;
    ml_error_stack *e = ml_array_file_read_blocks(b->runs, s, run, 1, &short_read, block.p);
    if (e != nullptr) return e;
    const char *why = nullptr;
    // Shortness is tested first, because the digest of a block that was not fully read says
    // nothing.
    if (short_read)
        why = "short read";
    else if (!sf_md5_verify(block.bytes(), b->run_bytes, block.bytes() + b->run_bytes))
        why = "checksum mismatch";
    // Damage has its own code so that the rebuild can tell it from other read errors and reset the
    // run; ml_disk_bitmap_read_run hands it to the caller instead.
    if (why != nullptr)
        return ml_error_stack_create(ML_DISK_BITMAP_CORRUPT,
                                     "Disk bitmap \"%s\" run %lu is corrupt with \"%s\".",
                                     b->runs->path.c_str(), (unsigned long)run, why);
    ml_bitmap_load_bytes(bits, block.bytes(), b->run_bytes);
    set_count(b, run, ml_bitmap_count_set(bits));
    return nullptr;
}

// The bitmap must hold exactly one run, since loading and storing go by run_bytes and not by the
// bitmap's own size.
void check_bits(const ml_disk_bitmap *b, const ml_bitmap *bits) {
    ML_ASSERT(bits != nullptr, "Bitmap is NULL.");
    ML_ASSERT(bits == nullptr || ml_bitmap_get_bit_count(bits) == uint64_t(b->run_bytes) * 8,
              "Bitmap wrong size.");
}

// Shared by close and a failed open. The runs file and counts_fd must be released by then, because
// deleting the record closes neither.
void free_record(ml_disk_bitmap *b) {
    b->magic1 = ML_DISK_BITMAP_DEAD1;
    b->magic2 = ML_DISK_BITMAP_DEAD2;
    delete b;
}

// The end of a failed open: the counts gathered so far were not checked
// against every run, so nothing is written from them; the counts file is
// left invalid (its digest spoiled, or the file removed when that fails) so
// that the next open rebuilds it.
void discard(ml_disk_bitmap *b, io_stat *s, ml_log *log) {
    if (b->counts_fd >= 0) {
        // This does nothing when the counts file is already known to be invalid. After a kept
        // failure it returns the refusal instead, which leads to the removal below.
        ml_error_stack *e = invalidate_counts(b);
        if (e != nullptr) {
            std::string path = counts_path(b->name.c_str());
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "Unable to invalidate bitmap counts file \"%s\", removing it: %s",
                       path.c_str(), ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
            // Removed even under a fence: a counts file missing is rebuilt
            // from the runs at the next open, which is what the fence's
            // reopen needs; one left in place could be taken as valid.
            ml_disk_kill_point("unlink", path.c_str(), 1);
            unlink(path.c_str());
        }
        close(b->counts_fd);
        b->counts_fd = -1;
    }
    if (b->runs != nullptr) {
        ml_error_stack *e = ml_array_file_destroy(b->runs, s, log);
        // The caller already holds the error that made the open fail, so this one is dropped.
        if (e != nullptr) ml_error_stack_destroy(e);
        b->runs = nullptr;
    }
    free_record(b);
}

}  // namespace

// The magics are the first and last fields of the record, so damage from either end can show.
void ml_disk_bitmap_check(const ml_disk_bitmap *b) {
    ML_ASSERT(b != nullptr, "Disk bitmap is NULL.");
    if (b == nullptr) return;
    ML_ASSERT(b->magic1 == ML_DISK_BITMAP_MAGIC1, "MAG1.");
    ML_ASSERT(b->magic2 == ML_DISK_BITMAP_MAGIC2, "MAG2.");
}

// The inverse of block_size: 4096 gives (4096 - 16) * 8 = 32640 bits. Sizes up to 16 leave no room
// for bits and give 0, a run length that ml_disk_bitmap_open refuses.
uint64_t ml_disk_bitmap_run_bits_for_block_size(uint64_t size) {
    return size < 16 ? 0 : (size - 16) * 8;
}

ml_error_stack *ml_disk_bitmap_create_files(const char *name, io_stat *s, ml_log *log,
                                            uint64_t *bytes) {
    *bytes = 0;
    ml_error_stack *e = ml_array_file_create_file(s, runs_path(name).c_str(), 512, 0, nullptr, log);
    // If this step fails the runs file stays behind. The next open finds it, treats the bitmap as
    // existing and makes the counts file itself.
    if (e == nullptr) e = new_counts_file(counts_path(name));
    // The runs file starts empty, so the new files hold just the 16 bytes of the counts file's
    // digest.
    if (e == nullptr) *bytes = 16;
    return e;
}

ml_error_stack *ml_disk_bitmap_exists(const char *name, io_stat *s, ml_log *, bool *out) {
    // The runs file alone decides whether a bitmap exists, as it does in ml_disk_bitmap_open; the
    // counts can be rebuilt from it.
    return ml_array_file_exists(s, runs_path(name).c_str(), out);
}

// The runs file goes first and the loop stops at the first error. If only the counts file is left,
// the bitmap no longer exists, and creating one under that name replaces the leftover.
ml_error_stack *ml_disk_bitmap_delete(const char *name) {
    ml_error_stack *e = nullptr;
    for (const std::string &p : {runs_path(name), counts_path(name)}) {
        e = ml_io_remove_file(p.c_str());
        if (e != nullptr) return e;
    }
    return e;
}

ml_error_stack *ml_disk_bitmap_rename(const char *old_name, const char *new_name, io_stat *,
                                      ml_log *, bool strict, bool *renamed) {
    *renamed = false;
    std::string o = runs_path(old_name), oc = counts_path(old_name);
    std::string w = runs_path(new_name), wc = counts_path(new_name);
    // A and Ac tell whether the runs and counts files exist under the old name, B and Bc the same
    // for the new name. Together they show how far an earlier rename got.
    bool A = exists(o), Ac = exists(oc), B = exists(w), Bc = exists(wc);
    // Strict mode wants a runs file under one of the names and a counts file under one of them,
    // not necessarily the same one. Without it, finding no files at all counts as success with
    // renamed left false.
    if (strict && !((A && (Ac || Bc)) || (!A && B && (Ac || Bc))))
        return ml_error_stack_create(-1, "No disk bitmap named [%s] or [%s] exists.", old_name,
                                     new_name);
    ml_error_stack *e = nullptr;
    if (A) {
        // Refused before anything moves, so that neither bitmap's files are overwritten. A counts
        // file under the new name alone passes: there only the runs are left to move.
        if (B || (Ac && Bc))
            return ml_error_stack_create(-1, "Disk bitmaps [%s] and [%s] both exist.", old_name,
                                         new_name);
        // The runs move before the counts. A stop between the two leaves B and Ac, which the else
        // branch completes when the rename is called again.
        e = ml_io_array_file_rename(nullptr, o.c_str(), w.c_str());
        if (e != nullptr) {
            ml_error_stack_push(e, "Error renaming disk bitmap data [%s] to [%s].", o.c_str(),
                                w.c_str());
            return e;
        }
        *renamed = true;
        if (Ac) {
            e = ml_io_array_file_rename(nullptr, oc.c_str(), wc.c_str());
            if (e != nullptr) {
                ml_error_stack_push(e, "Error renaming disk bitmap counts [%s] to [%s].",
                                    oc.c_str(), wc.c_str());
                return e;
            }
        }
    } else {
        // Nothing is left under the old name, so an earlier call did all the work: success, with
        // renamed still false.
        if (!Ac) return nullptr;
        if (Bc)
            return ml_error_stack_create(-1, "Disk bitmaps [%s] and [%s] both exist.", old_name,
                                         new_name);
        e = ml_io_array_file_rename(nullptr, oc.c_str(), wc.c_str());
        if (e != nullptr) {
            ml_error_stack_push(e, "Error renaming disk bitmap counts [%s] to [%s].", oc.c_str(),
                                wc.c_str());
            return e;
        }
        *renamed = true;
    }
    return sync_parent(w);
}

// Opens the bitmap, creating its files if there is no runs file, and takes the counts from the
// counts file or, when that cannot be trusted, from reading every run. On success the caller owns
// *out and ends it with ml_disk_bitmap_close; on error *out is NULL and nothing stays open.
ml_error_stack *ml_disk_bitmap_open(const char *name, uint64_t run_bits, bool initial,
                                    bool direct, io_stat *s, ml_log *log, ml_disk_bitmap **out,
                                    bool *created, bool *trimmed, uint64_t *bytes_created) {
    ML_ASSERT(run_bits % 8 == 0, "run_length not byte aligned.");
    ML_ASSERT(run_bits <= 0x7FFFFFFFFull, "run_length too large.");
    *out = nullptr;
    *created = false;
    *trimmed = false;
    *bytes_created = 0;
    // The upper bound keeps run_bits / 8 within the 32 bits of run_bytes: the largest multiple of
    // 8 allowed, 0x7FFFFFFF8, gives 0xFFFFFFFF.
    if (run_bits % 8 != 0 || run_bits == 0 || run_bits > 0x7FFFFFFFFull)
        return ml_error_stack_create(-1, "Invalid run length.");
    auto *b = new ml_disk_bitmap;
    b->magic1 = ML_DISK_BITMAP_MAGIC1;
    b->run_bytes = static_cast<uint32_t>(run_bits / 8);
    b->initial = initial;
    b->name = name;
    b->runs = nullptr;
    b->counts_fd = -1;
    b->counts_valid_on_disk = false;
    b->failure_code = 0;
    b->magic2 = ML_DISK_BITMAP_MAGIC2;
    std::string rp = runs_path(name), cp = counts_path(name);
    // Once the record exists, every error return goes through here, so that the counts file is
    // left invalid and the record is freed.
    auto fail = [&](ml_error_stack *e) {
        discard(b, s, log);
        *out = nullptr;
        return e;
    };
    if (!exists(rp)) {
        ml_error_stack *e = ml_disk_bitmap_create_files(name, s, log, bytes_created);
        if (e != nullptr) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Debug, "Unable to create new disk bitmap file: %s",
                       ml_error_stack_text(e, 3));
            ml_error_stack_destroy(e);
            return fail(ml_error_stack_create(-1, "File %s does not exist.", rp.c_str()));
        }
        *created = true;
    }
    uint64_t S = block_size(b);
    // Direct access is used only when blocks are multiples of 512 bytes: a run of 3968 bits makes
    // a block of 496 + 16 = 512 and qualifies, a 64-bit run with its 24 bytes does not.
    ml_error_stack *e = ml_array_file_create(rp.c_str(), static_cast<uint32_t>(S),
                                             direct && S % 512 == 0, true, s, &b->runs);
    if (e != nullptr) return fail(e);
    uint64_t dropped = 0;
    // Drops a last block that a crash cut short: with blocks of 24 bytes, a file of 91 keeps 3
    // runs and loses 19 bytes. This comes before the runs are counted for a rebuild.
    e = ml_array_file_trim_partial_block(b->runs, s, trimmed, &dropped);
    if (e != nullptr) return fail(e);
    bool fresh = false;
    b->counts_fd = open(cp.c_str(), O_RDWR | O_CLOEXEC);
    if (b->counts_fd < 0) {
        ml_error_stack *first = ml_error_stack_create_os_error(
            errno, "Error opening file \"%s\".", cp.c_str());
        ml_error_stack *again = new_counts_file(cp);
        if (again == nullptr) {
            b->counts_fd = open(cp.c_str(), O_RDWR | O_CLOEXEC);
            if (b->counts_fd < 0)
                again = ml_error_stack_create_os_error(errno, "Error opening file \"%s\".",
                                                       cp.c_str());
        }
        if (again != nullptr) {
            ml_error_stack_destroy(again);
            ml_error_stack_push(first,
                                "Error opening bitmap counts file \"%s\", unable to create new file.",
                                cp.c_str());
            return fail(first);
        }
        ml_error_stack_destroy(first);
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning,
                   "Error opening bitmap counts file \"%s\", new file created.", cp.c_str());
        // The new file has a matching digest but no entries, while the runs file may hold runs.
        // This flag keeps the empty counts from being taken as the truth.
        fresh = true;
    }
    ml_error_stack *remembered = nullptr;
    struct stat st;
    std::vector<uint8_t> content;
    bool valid = false;
    if (fstat(b->counts_fd, &st) != 0) {
        remembered = ml_error_stack_create_os_error(errno, "Error reading the size of \"%s\".",
                                                    cp.c_str());
    } else {
        uint64_t length = static_cast<uint64_t>(st.st_size);
        // The file must hold a digest and whole entries: 40 bytes are 3 counts and a digest, 44
        // bytes cannot be right.
        if (length >= 16 && length % 8 == 0 && length <= COUNTS_LIMIT) {
            content.resize(length);
            uint64_t got = 0;
            while (got < length) {
                ssize_t r = pread(b->counts_fd, content.data() + got, length - got,
                                  static_cast<off_t>(got));
                if (r < 0 && errno == EINTR) continue;
                // An error or an early end of file leaves got below length, which makes the file
                // count as invalid and leads to a rebuild.
                if (r <= 0) break;
                got += static_cast<uint64_t>(r);
            }
            valid = got == length &&
                    sf_md5_verify(content.data(), length - 16, content.data() + length - 16);
        }
    }
    if (remembered == nullptr && !valid) {
        // Keeps the reason why the counts could not be used. It is returned only if the rebuilt
        // counts then cannot be written or synced; otherwise it is destroyed.
        remembered = ml_error_stack_create(-1, "Bitmap counts file \"%s\" corrupt.", cp.c_str());
        if (log != nullptr)
            ML_LOG(log, ml_log_level::Warning, "Bitmap counts file \"%s\" corrupt.", cp.c_str());
    }
    // From here the flag tells what the counts file on disk is known to be.
    b->counts_valid_on_disk = valid;
    // The usual way out. No run is read here, so a damaged run shows up only when it is read
    // later.
    if (valid && !fresh) {
        uint64_t n = (content.size() - 16) / 8;
        b->counts.resize(n);
        for (uint64_t i = 0; i < n; i++) {
            uint64_t v = 0;
            for (int j = 7; j >= 0; j--) v = (v << 8) | content[i * 8 + j];
            b->counts[i] = v;
        }
        b->counts_valid_on_disk = true;
        if (remembered != nullptr) ml_error_stack_destroy(remembered);
        *out = b;
        return nullptr;
    }
    // Rebuild the counts from the runs. A counts file that reads as valid
    // here is a new one (no entries): it is spoiled first, so that a crash
    // during the rebuild does not leave it to be trusted.
    if (valid) {
        e = invalidate_counts(b);
        if (e != nullptr) {
            if (remembered != nullptr) ml_error_stack_destroy(remembered);
            return fail(e);
        }
    }
    uint64_t n = ml_array_file_get_block_count(b->runs, nullptr);
    ml_bitmap *bits = ml_bitmap_create(uint64_t(b->run_bytes) * 8);
    b->counts.clear();
    b->counts.reserve(n);
    for (uint64_t r = 0; r < n && e == nullptr; r++) {
        e = get_run(b, bits, r, s);
        // Only proven damage resets a run. Any other read error ends the open, so a passing I/O
        // fault does not wipe bits that may still be good.
        if (e != nullptr && ml_error_stack_code(e) == ML_DISK_BITMAP_CORRUPT) {
            if (log != nullptr)
                ML_LOG(log, ml_log_level::Warning,
                       "Corruption encountered while recalculating bitmap count. Reset bitmap "
                       "run to default. %s",
                       ml_error_stack_text(e, 3));
            // The bits of the damaged run are lost: it goes back to the initial value, and its
            // count is set to match.
            ml_error_stack *w = put_new_run(b, r, s);
            if (w == nullptr) {
                ml_error_stack_destroy(e);
                e = nullptr;
            } else {
                ml_error_stack_push(e, "%s", ml_error_stack_text(w, 3));
                ml_error_stack_destroy(w);
            }
        }
    }
    ml_bitmap_destroy(bits);
    if (e != nullptr) {
        if (remembered != nullptr) ml_error_stack_destroy(remembered);
        return fail(e);
    }
    // If the sync after this write fails, the failure is kept, so discard cannot spoil the digest
    // and removes the counts file instead.
    e = write_counts(b);
    if (e == nullptr) e = keep(b, sync_counts(b->counts_fd, cp));
    if (e == nullptr) {
        if (remembered != nullptr) ml_error_stack_destroy(remembered);
        *out = b;
        return nullptr;
    }
    // The caller gets the reason for the rebuild in place of the later write or sync error.
    if (remembered != nullptr) {
        ml_error_stack_destroy(e);
        e = remembered;
    }
    return fail(e);
}

ml_error_stack *ml_disk_bitmap_read_run(ml_disk_bitmap *b, ml_bitmap *bits, uint64_t run,
                                        io_stat *s, ml_log *, uint64_t *grown) {
    ml_disk_bitmap_check(b);
    check_bits(b, bits);
    // A read can write: a run beyond the end is first created along with those before it, so this
    // call may fail for want of space.
    ml_error_stack *e = ensure(b, run, true, s, grown);
    if (e != nullptr) return e;
    return get_run(b, bits, run, s);
}

ml_error_stack *ml_disk_bitmap_write_run(ml_disk_bitmap *b, const ml_bitmap *bits, uint64_t run,
                                         io_stat *s, uint64_t *grown) {
    ml_disk_bitmap_check(b);
    check_bits(b, bits);
    // The gap before run is filled before run itself is written. A crash in between leaves extra
    // runs at their initial value, never a hole.
    ml_error_stack *e = ensure(b, run, false, s, grown);
    if (e != nullptr) return e;
    std::vector<uint8_t> bytes(b->run_bytes);
    ml_bitmap_store_bytes(bits, bytes.data(), b->run_bytes);
    return put_run(b, run, bytes.data(), ml_bitmap_count_set(bits), s);
}

ml_error_stack *ml_disk_bitmap_truncate_runs(ml_disk_bitmap *b, uint64_t n, io_stat *s) {
    ml_disk_bitmap_check(b);
    uint64_t allocated = ml_array_file_get_allocated_blocks(b->runs, nullptr);
    // This only shortens the file. With 5 blocks allocated, n = 2 resizes by -3, and n = 5 or more
    // changes nothing.
    if (n >= allocated) return nullptr;
    if (ml_error_stack *e = refusal(b)) return e;
    return keep(b, ml_array_file_resize_blocks(
                       b->runs, s, static_cast<int64_t>(n) - static_cast<int64_t>(allocated), true));
}

ml_error_stack *ml_disk_bitmap_flush(ml_disk_bitmap *b, io_stat *, ml_log *) {
    ml_disk_bitmap_check(b);
    if (ml_error_stack *e = refusal(b)) return e;
    ml_error_stack *e = keep(b, ml_array_file_flush(b->runs));
    // If flushing the runs failed, that failure is already kept and write_counts returns the
    // refusal without writing, so the counts file does not vouch for runs in doubt. The counts
    // file is not synced here.
    return ml_error_stack_keep_first(e, write_counts(b));
}

// The runs are synced before the counts file gets a valid digest: a power
// cut then never leaves valid counts over runs that did not reach the disk.
ml_error_stack *ml_disk_bitmap_sync(ml_disk_bitmap *b, io_stat *, ml_log *) {
    ml_disk_bitmap_check(b);
    if (ml_error_stack *e = refusal(b)) return e;
    ml_error_stack *e = keep(b, ml_array_file_flush(b->runs));
    if (e == nullptr) e = keep(b, ml_array_file_sync(b->runs));
    // write_counts passes its own error through keep, with the exemption for lack of space, so it
    // is not wrapped again.
    if (e == nullptr) e = write_counts(b);
    if (e == nullptr) e = keep(b, sync_counts(b->counts_fd, counts_path(b->name.c_str())));
    return e;
}

// The record is freed whatever happens, so b must not be used afterwards even when an error is
// returned. The first error is the one the caller gets.
ml_error_stack *ml_disk_bitmap_close(ml_disk_bitmap *b, io_stat *s, ml_log *log) {
    ml_disk_bitmap_check(b);
    ml_error_stack *e = nullptr;
    if (b->runs != nullptr && b->counts_fd >= 0) e = ml_disk_bitmap_sync(b, s, log);
    if (b->runs != nullptr) e = ml_error_stack_keep_first(e, ml_array_file_destroy(b->runs, s, log));
    if (b->counts_fd >= 0) {
        // The counts file is cut to its entries only while it holds them
        // and nothing failed.
        const std::string path = counts_path(b->name.c_str());
        if (b->counts_valid_on_disk && b->failure.empty() && e == nullptr) {
            e = ml_fence_check(path.c_str());
            if (e == nullptr) {
                ml_disk_kill_point("truncate", path.c_str(), 1);
                const int inject = injected_failure("DISK_BITMAP_TRUNCATE");
                // The open looks for the digest in the last 16 bytes, so nothing may follow it: 11
                // counts leave a file of 11 * 8 + 16 = 104 bytes.
                if (inject != 0 || ftruncate(b->counts_fd, static_cast<off_t>(b->counts.size() * 8 + 16)) != 0)
                    e = failed(path, "ftruncate", inject != 0 ? inject : errno, "Error truncating file \"%s\".");
            }
        }
        close(b->counts_fd);
    }
    free_record(b);
    return e;
}

uint64_t ml_disk_bitmap_get_run_length(const ml_disk_bitmap *b) {
    return uint64_t(b->run_bytes) * 8;
}

uint64_t ml_disk_bitmap_get_stored_run_count(const ml_disk_bitmap *b, uint64_t *remainder) {
    return ml_array_file_get_block_count(b->runs, remainder);
}

// Answers from memory without touching the disk; a run that has no count yet gives 0.
uint64_t ml_disk_bitmap_get_run_population(const ml_disk_bitmap *b, uint64_t run) {
    return run < b->counts.size() ? b->counts[run] : 0;
}

uint64_t ml_disk_bitmap_get_disk_size(const ml_disk_bitmap *b) {
    // The size of the counts file is computed from the counts in memory, not measured: 11 runs of
    // 24 bytes in a runs file of 264 give 264 + 88 + 16 = 368.
    return ml_array_file_get_length(b->runs) + 8 * b->counts.size() + 16;
}
