// Index-private I/O helpers: the plain-file helpers of index_tree.dat and
// index_cache.dat, each write, sync, rename and delete passing through a
// named failure point first.
//
// Failure-point values: an errno value fails the call with it;
// ML_FAILURE_POINT_SHORT_WRITE writes half the bytes and fails with EIO;
// ML_FAILURE_POINT_KILL kills the process before the call; both bits
// together write half the bytes and then kill. Crash tests reach the same
// calls through the file layer's kill hook (ml_disk_set_kill_hook): a write
// tears after half its bytes. Nothing here keeps state: a failed write,
// sync or rename is reported to the fences (common/disk/ml_fence.h; a failed
// write or sync of the temporary file of a replacement excepted: it is
// removed, never put in place), and a
// write, sync, rename or delete of a file under a fenced store is refused
// with the fence's error; the disk cache keeps its own failure.
#pragma once

#include <stdint.h>

struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

// Plain files. point is the failure-point prefix ("INDEX_TREE",
// "INDEX_DISK_CACHE"); the points are prefix + "_WRITE", "_SYNC", "_RENAME"
// and "_DELETE".

// Replaces the file at path by the bytes as one step: a temporary file
// beside it is written and synced, renamed over the path and the directory
// synced. A failure leaves the old file and removes the temporary one.
ml_error_stack *bp_index_file_replace(bp_statistics_t *st, ml_log *log, const char *point, const char *path,
                                      const void *data, uint64_t length);
// Opens (creating when asked, truncating when asked) for reading and writing.
ml_error_stack *bp_index_file_open(bp_statistics_t *st, ml_log *log, const char *path, bool create, bool truncate,
                                   int *fd);
void bp_index_file_close(int fd);
// Reads up to length bytes at offset; *done gets what was there.
ml_error_stack *bp_index_file_pread(bp_statistics_t *st, ml_log *log, int fd, const char *path, uint64_t offset,
                                    void *buffer, uint64_t length, uint64_t *done);
ml_error_stack *bp_index_file_pwrite(bp_statistics_t *st, ml_log *log, const char *point, int fd, const char *path,
                                     uint64_t offset, const void *data, uint64_t length);
ml_error_stack *bp_index_file_size(int fd, const char *path, uint64_t *size);
ml_error_stack *bp_index_file_sync(const char *point, int fd, const char *path);
// Syncs the directory that holds path.
ml_error_stack *bp_index_file_sync_directory(const char *point, const char *path);
// Deletes the file (a missing file is no error) and syncs its directory.
ml_error_stack *bp_index_file_delete(bp_statistics_t *st, ml_log *log, const char *point, const char *path);
