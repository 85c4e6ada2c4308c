// BLOB queries: whether a BLOB exists, with its reference count and length,
// on a local Blockpool or through the QueryBLOB and QueryBLOBLength
// transactions of a remote server. The local branch queries the BLOB tree
// of the session's pool inside a shared-read operation (store/local).
#pragma once

#include <stdint.h>

#include "blockpool/store/local/bp_query_local.h"  // bp_query_blob_result_t, the local queries

struct bp_session_handle_t;
struct ml_error_stack;
struct ml_log;

ml_error_stack *bp_handle_query_blob(bp_session_handle_t *session, ml_log *log, const void *tag,
                                     uint64_t tag_length, bp_query_blob_result_t *out);
// The tag is the session's tag length long.
ml_error_stack *bp_handle_query_blob_length(bp_session_handle_t *session, ml_log *log,
                                            const void *tag, bool *found, uint64_t *length);
