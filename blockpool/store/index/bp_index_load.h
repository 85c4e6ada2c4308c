// The parallel index load: "index_load" worker threads (512 KiB stacks)
// that share the cycles of an index through an atomic counter and load each
// cycle's contents into its cycle cache entry under its cycle lock, joined
// before the load returns. The thread count is the key/value parameter
// "blocklet_index.load_threads" (IndexFileCount x 4 when absent or bad).
//
// Invariants: every cycle is loaded by exactly one worker; the loaded flag
// is set only when every worker ended without an error; no worker outlives
// the call.
#pragma once

#include <stdint.h>

struct bp_index;
struct ml_error_stack;
struct ml_log;

ml_error_stack *bp_index_load_parallel(bp_index *index, ml_log *log);
// The thread count the load uses (logs the Warning for a bad parameter).
uint32_t bp_index_load_thread_count(bp_index *index, ml_log *log);
