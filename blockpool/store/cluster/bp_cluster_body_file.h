// File steps of the cluster body tree: writes, syncs, truncations,
// deletions, renames, pre-allocations and directory syncs of body files,
// each passing through a named failure point and the on-disk structures'
// kill hook first, so that tests can fail or kill any step.
//
// Failure points (values as in common/runtime/ml_failure_point.h): an errno
// value fails the step with it; ML_FAILURE_POINT_SHORT_WRITE writes half the
// bytes and fails with EIO; ML_FAILURE_POINT_KILL kills the process before
// the step; both bits at a write write half and then kill. Points:
// "CLUSTER_BODY_WRITE", "CLUSTER_BODY_SYNC", "CLUSTER_BODY_TRUNCATE",
// "CLUSTER_BODY_DELETE", "CLUSTER_BODY_RENAME", "CLUSTER_BODY_ALLOCATE" and
// "CLUSTER_BODY_DIRECTORY_SYNC".
//
// Failures are error stacks of code 10014 for a full disk and 10007
// otherwise (the engine's pool-file codes); missing, where given, is set
// when the step failed because the file or a directory on its path does not
// exist (ENOENT). The statistics (may be NULL) count opens, writes, bytes,
// renames, deletes and truncations. Nothing here keeps state: a step that
// may have changed a file and failed (a write, sync, truncation, rename,
// directory sync; a write or a reservation refused for space before it
// changed anything excepted, ml_fence_changed_nothing) is reported to
// the fences (common/disk/ml_fence.h), and every step that changes a file
// or a directory under a fenced store is refused with the fence's error.
//
// Room: a reservation refused for space (a save's or a pre-allocation's)
// and a write cut short take no room: the blocks they got past the file's
// end are given back at once (a truncation to the file's own length, which
// frees them on ext4, where a refused fallocate keeps what it got), never
// a byte inside the length; a give-back that fails is a failure that may
// have changed the file. A pre-allocation refused for space wrote no byte:
// its file is removed and it fences nothing.
#pragma once

#include <stdint.h>

#include <string>

struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

// Writes length bytes from the start of the file, creating it when needed;
// cut empties an existing file first, otherwise the file is not shortened.
// With direct the file is opened O_DIRECT (data, length must suit it). The
// data are synced (fdatasync) before the file is closed. written gets the
// bytes written, also on failure. Refused for space before any byte was
// written: a file the call made is removed again, nothing is fenced.
ml_error_stack *bp_cluster_body_file_save(bp_statistics_t *st, ml_log *log, const std::string &path,
                                          const void *data, uint64_t length, bool direct, bool cut,
                                          uint64_t *written, bool *missing);
// Creates the file empty (an existing one is cut to zero) and reserves
// length bytes of disk for it without changing its logical size. Refused
// for space: the file is removed, nothing is fenced.
ml_error_stack *bp_cluster_body_file_allocate(bp_statistics_t *st, ml_log *log, const std::string &path,
                                              uint64_t length, bool *missing);
// Sets the file's length and syncs it.
ml_error_stack *bp_cluster_body_file_truncate(bp_statistics_t *st, ml_log *log, const std::string &path,
                                              uint64_t length, bool *missing);
ml_error_stack *bp_cluster_body_file_delete(bp_statistics_t *st, ml_log *log, const std::string &path,
                                            bool *missing);
ml_error_stack *bp_cluster_body_file_rename(bp_statistics_t *st, ml_log *log, const std::string &from,
                                            const std::string &to, bool *missing);
ml_error_stack *bp_cluster_body_directory_sync(bp_statistics_t *st, ml_log *log, const std::string &directory,
                                               bool *missing);
// Makes one directory; an existing directory is success.
ml_error_stack *bp_cluster_body_directory_make(bp_statistics_t *st, ml_log *log, const std::string &directory,
                                               bool *missing);
// The path less its last component ("a/b/c" -> "a/b", "a/b/" -> "a").
std::string bp_cluster_body_parent(const std::string &path);
