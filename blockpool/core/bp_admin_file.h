// Crash-safe whole-file writes of a Blockpool's small files (settings,
// states and its backup, journals): the image goes to "<path>.tmp", is
// synced, renamed over the path, and the directory is synced.
//
// Invariant: at every instant the path holds either the previous complete
// file or the new complete file; a write that fails or is cut short leaves
// the previous file and at most a stray "<path>.tmp", which the next write
// replaces. Test builds inject failures at each step through the failure
// points "ADMIN_FILE_WRITE", "ADMIN_FILE_SYNC", "ADMIN_FILE_RENAME" and
// "ADMIN_FILE_DIRECTORY_SYNC" (an errno value, a half write or a kill; see
// common/runtime/ml_failure_point.h; at "ADMIN_FILE_WRITE" the kill and
// half-write values together kill the process after half the bytes).
#pragma once

#include <stdint.h>

struct bp_statistics_t;
struct ml_error_stack;
struct ml_log;

// Failures carry 10014 for a full disk and 10007 otherwise. statistics and
// log may be NULL.
ml_error_stack *bp_admin_file_save(bp_statistics_t *statistics, ml_log *log, const char *path, const void *data,
                                   uint64_t length);

// Copies source over destination the same way (the source is read whole, at
// most maximum bytes). A missing source is code 10007 with the OS text.
ml_error_stack *bp_admin_file_copy(bp_statistics_t *statistics, ml_log *log, const char *source,
                                   const char *destination, uint64_t maximum);
