// Array files: one ordinary file used as an array of fixed-size blocks
// (block n at byte n x block size, no header), on positioned reads and
// writes, fdatasync, ftruncate and optional direct I/O; and the array-file
// queue, a small pool of worker threads that carries out reads, writes and
// syncs of array files and lets a caller wait for a group of them (a job).
//
// Invariants: while open, used size <= allocated size after every write;
// a transfer never reaches past the allocated size (an assertion); blocks
// between the used and the allocated size read as zeros. The array file has
// no lock: changes of the sizes are serialised by the owner.
//
// Fences: a write, sync, truncation or zeroing that fails is reported to
// the fences of stores (common/disk/ml_fence.h) and kept in the object;
// from then on every write, sync, truncation, resize and preallocation of
// the file is refused with an error naming that first failure, until the
// file is opened again, and so is every one of a file whose store's fence
// is up. An extension of the allocation refused for space (fallocate
// keeping the size) changes nothing the file holds and fences nothing.
// A write refused for space before any of its bytes was written changed
// nothing either and fences nothing (a full disk is answered as before;
// a write cut short by it does fence, and so does one whose earlier part,
// a vector's element or a zeroing's chunk, was written).
//
// Room: a reservation, extension or zeroing refused for space, and a write
// cut short, take no room: the blocks they got past the file's end are
// given back at once (a truncation to the file's own length, which frees
// blocks past the end on ext4, where a refused fallocate keeps what it got;
// a zeroing refused past the used length is cut back to the length the
// file had). Giving back never touches a byte inside the file's length; a
// give-back that fails fences. Blocks inside the length that a refused
// reservation put in a hole stay (they read as zeros). The renames,
// removals and folder syncs of the file layers (below) check the fences
// first and report their failures too. The failure is the only state
// shared between threads of the queue: it is taken under a lock of the
// file layer.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

struct io_stat;
struct ml_error_stack;
struct ml_log;
struct rope;

constexpr uint32_t ML_ARRAY_FILE_MAGIC1 = 0xC7957EAC;
constexpr uint32_t ML_ARRAY_FILE_MAGIC2 = 0xAB8A7BEB;
constexpr uint32_t ML_ARRAY_FILE_DEAD1 = 0x386A8153;
constexpr uint32_t ML_ARRAY_FILE_DEAD2 = 0x54758414;
constexpr uint64_t ML_ARRAY_FILE_NONE = ~uint64_t(0);
constexpr uint32_t ML_ARRAY_FILE_ALIGN = 4096;

struct ml_array_file {
    uint32_t magic1;
    uint32_t block_size;
    std::string path;
    int fd;  // -1 while closed
    uint64_t used;
    uint64_t allocated;
    bool direct;
    // The first failed write, sync or truncation since the open (see
    // above): set once, then read; its text and number under the file
    // layer's lock.
    std::atomic<bool> failed;
    int failure_number;
    std::string failure;
    uint32_t magic2;
};

struct ml_array_file_vector {
    void *buffer;
    uint64_t blocks;
};

void ml_array_file_check(const ml_array_file *f);

ml_error_stack *ml_array_file_create(const char *path, uint32_t block_size, bool direct,
                                     bool open_now, io_stat *s, ml_array_file **out);
ml_error_stack *ml_array_file_open(ml_array_file *f, io_stat *s, bool direct);
bool ml_array_file_is_open(const ml_array_file *f);
ml_error_stack *ml_array_file_close(ml_array_file *f, io_stat *s, ml_log *log);
ml_error_stack *ml_array_file_destroy(ml_array_file *f, io_stat *s, ml_log *log);
ml_error_stack *ml_array_file_create_file(io_stat *s, const char *path, uint32_t block_size,
                                          uint64_t block_count, const char *affinity,
                                          ml_log *log);
ml_error_stack *ml_array_file_delete(ml_array_file *f);
ml_error_stack *ml_array_file_exists(io_stat *s, const char *path, bool *exists);
ml_error_stack *ml_array_file_rename(ml_array_file *f, const char *new_path);

ml_error_stack *ml_array_file_read_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                          uint64_t count, bool *short_read, void *buffer);
ml_error_stack *ml_array_file_read_block_vector(ml_array_file *f, io_stat *s, uint64_t first,
                                                const ml_array_file_vector *v, uint32_t n,
                                                bool *short_read);
ml_error_stack *ml_array_file_read_at(ml_array_file *f, io_stat *s, uint64_t block,
                                      uint32_t offset, bool *short_read, void *buffer,
                                      uint64_t length);
ml_error_stack *ml_array_file_write_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                           uint64_t count, const void *buffer);
ml_error_stack *ml_array_file_write_block_vector(ml_array_file *f, io_stat *s, uint64_t first,
                                                 const ml_array_file_vector *v, uint32_t n);
ml_error_stack *ml_array_file_write_at(ml_array_file *f, io_stat *s, uint64_t block,
                                       uint32_t offset, const void *buffer, uint64_t length);
ml_error_stack *ml_array_file_preallocate_blocks(ml_array_file *f, io_stat *s, uint64_t first,
                                                 uint64_t count, bool extend);
ml_error_stack *ml_array_file_resize_blocks(ml_array_file *f, io_stat *s, int64_t delta,
                                            bool zero);
ml_error_stack *ml_array_file_set_allocated_blocks(ml_array_file *f, io_stat *s,
                                                   uint64_t count);
ml_error_stack *ml_array_file_truncate_blocks(ml_array_file *f, io_stat *s, uint64_t count);
ml_error_stack *ml_array_file_trim_partial_block(ml_array_file *f, io_stat *s, bool *trimmed,
                                                 uint64_t *dropped);
ml_error_stack *ml_array_file_refresh_length(ml_array_file *f, uint64_t *count,
                                             bool *complete);
ml_error_stack *ml_array_file_find_last_used_block(ml_array_file *f, io_stat *s, uint64_t start,
                                                   uint64_t *block);
ml_error_stack *ml_array_file_flush(ml_array_file *f);
ml_error_stack *ml_array_file_sync(ml_array_file *f);
ml_error_stack *ml_array_file_reconstruct(ml_array_file *f, io_stat *s, bool *reconstructed);

uint64_t ml_array_file_get_block_count(const ml_array_file *f, uint64_t *remainder);
uint64_t ml_array_file_get_allocated_blocks(const ml_array_file *f, uint64_t *remainder);
uint64_t ml_array_file_get_length(const ml_array_file *f);
uint64_t ml_array_file_get_allocated_size(const ml_array_file *f);
uint32_t ml_array_file_get_block_size(const ml_array_file *f);
void ml_array_file_set_block_size(ml_array_file *f, uint32_t size);
rope *ml_array_file_get_path(const ml_array_file *f);
ml_error_stack *ml_array_file_get_disk_blocks(const ml_array_file *f, uint64_t *count);
bool ml_array_file_direct_capable(uint32_t block_size);

// Renames, removals and folder syncs of a store's live files. Each is
// refused under a fenced domain holding its path (both paths of a
// rename), changing nothing, and each failure is answered with its OS
// error number.
//
// Renames a file that an array file may hold open: waits for nothing else
// and renames by path; the record (when given) keeps the new path. A
// failure fences (an EIO rename may or may not be in place; the array file
// given keeps it as its own), except one refused for space or whose source
// is missing, which changed nothing.
ml_error_stack *ml_io_array_file_rename(ml_array_file *f, const char *old_path,
                                        const char *new_path);
// Removes a file by path; a file already gone is answered as removed. A
// failure fences: an unlink that failed (EIO) may or may not have removed
// the name, and a file a later open would read as live, or a name the
// store takes as gone, is then unknown.
ml_error_stack *ml_io_remove_file(const char *path);
// Syncs a folder's entries (fsync). A failure fences: the names it was to
// make durable may be lost. The folder is named with a trailing '/' to the
// fences; file (when given) is the file whose name the sync is for, also
// checked and reported, so that a domain of files that does not hold the
// folder (a strand system's) is fenced too. *failure (when given) gets the
// failed sync's error number (0 when the sync was refused or not made).
ml_error_stack *ml_io_sync_folder(const char *folder, const char *file = nullptr, int *failure = nullptr);

// Gives back the blocks a refused or cut-short allocation left past the
// end of the file open as fd: a truncation to the length it has now (ext4
// keeps what a refused fallocate got and frees blocks past the end only on
// a truncation, to the same length too). No byte and no length changes,
// so it is safe whatever the failure was, as long as no other thread
// changes the file's size meanwhile. 0, or an errno value.
int ml_io_give_back_past_end(int fd);
// Cuts the file open as fd back to length (what it had before a growth or
// zeroing refused for space lengthened it in part), freeing every block
// past it; never lengthens it. 0, or an errno value.
int ml_io_cut_back(int fd, uint64_t length);

// Fault injection for tests: when set, consulted before every write, sync,
// truncation, rename, removal and folder sync of the file layer with the
// operation's name ("write", "sync", "truncate", "rename", "remove",
// "dirsync"). It returns 0 to go on, an errno
// value to fail the call with, or -1 to make a write short (half its bytes).
// Product code never sets it. The failure point "ARRAY_FILE_READ" (an errno
// value) fails a read.
typedef int (*ml_array_file_fault_fn)(const char *operation, const char *path);
void ml_array_file_set_fault(ml_array_file_fault_fn fn);

// Kill points for crash tests: when set, the hook is consulted before every
// write, sync, truncation, rename and removal that the on-disk structures
// make (array files, disk heap files, disk bitmap counts files), with the
// operation's name ("write", "sync", "truncate", "rename", "unlink"), the
// path and, for a write, its length in units (the file's blocks; a write
// shorter than two units cannot tear). It answers ML_DISK_KILL_GO_ON,
// ML_DISK_KILL_NOW (the process dies by SIGKILL before the call) or
// ML_DISK_KILL_TEAR (a write of two or more units writes its first half,
// whole units, and then the process dies; any other call dies before).
// Product code never sets it.
constexpr int ML_DISK_KILL_GO_ON = 0;
constexpr int ML_DISK_KILL_NOW = 1;
constexpr int ML_DISK_KILL_TEAR = 2;
typedef int (*ml_disk_kill_fn)(const char *operation, const char *path, uint64_t units);
void ml_disk_set_kill_hook(ml_disk_kill_fn fn);
// For the file code of the on-disk structures: asks the hook about one
// call. Returns 0 to go on, or the number of units to write before calling
// ml_disk_kill_now() (a torn write); does not return when the answer is to
// die before the call.
uint64_t ml_disk_kill_point(const char *operation, const char *path, uint64_t units);
[[noreturn]] void ml_disk_kill_now();

// The queue.
constexpr uint32_t ML_ARRAY_FILE_QUEUE_MAGIC1 = 0xEB6B825C;
constexpr uint32_t ML_ARRAY_FILE_QUEUE_MAGIC2 = 0xDDEDCE9B;
constexpr uint32_t ML_ARRAY_FILE_QUEUE_DEAD1 = 0x14947DA3;
constexpr uint32_t ML_ARRAY_FILE_QUEUE_DEAD2 = 0x22123164;

struct ml_array_file_queue;

ml_error_stack *ml_array_file_queue_create(void *context, uint32_t threads, const char *name,
                                           ml_array_file_queue **out);
uint64_t ml_array_file_queue_new_job(ml_array_file_queue *q);
void ml_array_file_queue_write(ml_array_file_queue *q, uint64_t job, ml_array_file *f,
                               io_stat *s, uint64_t block, uint32_t offset, const void *buffer,
                               uint64_t length);
void ml_array_file_queue_read(ml_array_file_queue *q, uint64_t job, ml_array_file *f,
                              io_stat *s, uint64_t block, uint32_t offset, bool *short_read,
                              void *buffer, uint64_t length);
void ml_array_file_queue_sync(ml_array_file_queue *q, uint64_t job, ml_array_file *f);
ml_error_stack *ml_array_file_queue_wait(ml_array_file_queue *q, uint64_t job);
void ml_array_file_queue_destroy(ml_array_file_queue *q);
